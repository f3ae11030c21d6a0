// Writes seed inputs for every fuzz target into "<out>/<target>/", made with
// the system's own writers where it has them (codec chunks, descriptors,
// volume trailers, backup streams) and from the test fixtures of the source
// tree (job files); the channel blocks and text files are written as their
// writers write them. Each input carries the selector bytes its target reads
// first. Usage: fuzz_make_seeds <out> <source tree>
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "common/AesStream.h"
#include "common/DclCodec.h"
#include "common/LzCodec.h"
#include "common/RemoteTransfer.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "filenode/FileNode.h"
#include "jobconv/fixtures/LegacyFixtures.h"
#include "platform/files/FileHandle.h"
#include "platform/streams/BackupStream.h"
#include "testing/TestSupport.h"
#include "twinsvc/jobdefinition/JobDefinitionWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Set once by main before any seeds are made. The writers, the job file copies and the temporary
// disk image all build their paths from it, so no seed function may run earlier.
std::string g_out;

// The other two overloads end here. The prefix goes out first because targets with a selector take
// it from byte 0 and treat the rest as the real input. A seed of the same name from an earlier run
// is replaced.
void Write(const std::string& target, const std::string& name, const std::vector<BYTE>& prefix, const BYTE* data,
           size_t n) {
  // This form of create_directories throws on failure, so an output folder that can't be made ends
  // the run. A single file that can't be opened below is skipped without a message.
  fs::create_directories(g_out + "/" + target);
  FILE* f = std::fopen((g_out + "/" + target + "/" + name).c_str(), "wb");
  if (!f) return;
  if (!prefix.empty()) std::fwrite(prefix.data(), 1, prefix.size(), f);
  if (n) std::fwrite(data, 1, n, f);
  std::fclose(f);
}

void Write(const std::string& target, const std::string& name, const std::vector<BYTE>& prefix,
           const std::vector<BYTE>& bytes) {
  Write(target, name, prefix, bytes.data(), bytes.size());
}

// For inputs without selector bytes. The length comes from the string object, so a zero byte
// inside the text is kept, provided the caller built the string with it: a plain literal stops at
// its first zero.
void Write(const std::string& target, const std::string& name, const std::string& text) {
  Write(target, name, {}, reinterpret_cast<const BYTE*>(text.data()), text.size());
}

// Writes the code units low byte first whatever the host's byte order: u'K' becomes 4B 00. With
// mark, FF FE goes ahead. No terminator is added, so fixed-size fields have to be padded by the
// caller.
std::vector<BYTE> Utf16(const std::u16string& text, bool mark) {
  std::vector<BYTE> out;
  if (mark) out = {0xFF, 0xFE};
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

// Appends four bytes, lowest first: 613 is 0x265 and becomes 65 02 00 00. This is the order in
// which Le in CommandHeaderFuzz.cpp reads the words back.
void PutWord(std::vector<BYTE>* out, DWORD value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Makes four plain inputs (200 and 5040 bytes of repeated text, 3000 zeros, 600 bytes of noise)
// and runs them through the LZ, DCL and AES writers, so the decoders start from chunks that
// decode.
void CodecSeeds() {
  std::vector<std::vector<BYTE>> inputs;
  std::string text;
  while (text.size() < 5000) text += "the backup set keeps its catalog at the end of each volume; ";
  inputs.emplace_back(text.begin(), text.begin() + 200);
  inputs.emplace_back(text.begin(), text.end());
  inputs.emplace_back(3000, 0);
  std::vector<BYTE> noise(600);
  unsigned x = 12345;
  // A linear congruential generator with a fixed start, so the seeds come out the same on each
  // run. The byte is taken from bit 16 up because the low bits of such a generator repeat after
  // short periods.
  for (auto& b : noise) b = static_cast<BYTE>((x = x * 1103515245u + 12345u) >> 16);
  inputs.push_back(noise);

  std::vector<BYTE> work(kLzWorkMemorySize);
  int k = 0;
  // Varied words: a long stream of short literal runs and matches, the kind
  // of chunk the decoder's fast loop takes, which repeated text hardly gives.
  std::vector<BYTE> varied;
  static const char* const kWords[] = {"volume ", "catalog ", "set ", "the ", "file ", "of ", "\r\n", "2010-03-31 "};
  // Runs until at least 4000 bytes are there. The last word may overshoot, which the resize after
  // the loop cuts off.
  for (unsigned y = 777; varied.size() < 4000;) {
    y = y * 1103515245u + 12345u;
    const char* w = kWords[(y >> 16) % 8];
    varied.insert(varied.end(), w, w + std::strlen(w));
    // Uses other bits of y than the word choice does. A capital letter follows roughly one word in
    // three and breaks up matches that would otherwise run on.
    if ((y >> 24) % 3 == 0) varied.push_back(static_cast<BYTE>('A' + (y >> 8) % 26));
  }
  varied.resize(4000);
  std::vector<std::vector<BYTE>> lzInputs = inputs;
  lzInputs.push_back(varied);
  for (const auto& in : lzInputs) {
    // Input that doesn't compress, such as the noise, can come out longer than it went in, so the
    // buffer has the codec's worst-case overhead on top.
    std::vector<BYTE> chunk(in.size() + kLzWorstCaseOverhead);
    const size_t n = LzCompressBlock(in.data(), chunk.data(), in.size(), work.data());
    // The first byte picks the output room: 4096, or 65536 for the larger input.
    const BYTE room = in.size() <= 4096 ? 5 : 6;
    // In the target's capacity table, 5 gives exactly 4096 bytes and 6 gives 65536, as data[0] >>
    // 3 adds nothing for either. The 5040-byte text is the one input that needs 6.
    Write("lz_decompress_fuzz", "seed" + std::to_string(k++), {room}, chunk.data(), n);
  }

  // Four inputs, two modes and two dictionary sizes give 16 seeds. The varied words are left out
  // here, since they were added to lzInputs and not to inputs.
  k = 0;
  for (const auto& in : inputs) {
    for (unsigned mode : {dcl::kBinary, dcl::kAscii}) {
      for (unsigned dict : {1024u, 4096u}) {
        // The state behind implode's two callbacks: pos is how much of the input has been handed
        // over, and out collects the compressed stream.
        struct Io {
          const std::vector<BYTE>* in;
          size_t pos;
          std::vector<BYTE> out;
        } io{&in, 0, {}};
        // Hands over at most what is asked for and what is left. Once pos reaches the end it
        // answers 0, which tells implode that the input is finished.
        auto read = [](char* b, unsigned* size, void* p) -> unsigned {
          auto* s = static_cast<Io*>(p);
          const size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
          std::copy_n(s->in->data() + s->pos, n, b);
          s->pos += n;
          return static_cast<unsigned>(n);
        };
        auto write = [](char* b, unsigned* size, void* p) {
          auto* s = static_cast<Io*>(p);
          s->out.insert(s->out.end(), b, b + *size);
        };
        dcl::implode(read, write, &io, &mode, &dict);
        // An index into the target's table of read sizes, not a size itself. Over the 16 seeds
        // each of the eight choices comes up twice; 7 selects the entry 0, which leaves reads
        // unlimited.
        const BYTE step = static_cast<BYTE>(k % 8);
        Write("dcl_explode_fuzz", "seed" + std::to_string(k++), {step}, io.out);
      }
    }
  }

  // Must stay equal to kPassword in DecryptChunkFuzz.cpp, as must the 128 below, or the target's
  // reader could not decrypt these chunks. The sizeof - 1 drops the literal's own closing zero and
  // leaves 8 bytes.
  const BYTE password[] = "f\0u\0z\0z\0";
  CAesStream s;
  s.SetKey(password, sizeof password - 1, 128);
  s.Init();
  k = 0;
  for (const auto& in : inputs) {
    std::vector<BYTE> chunk(CAesStream::ChunkLengthBound(in.size()));
    // EncryptChunk takes n as the room in the buffer and leaves the chunk's real length in it, so
    // the seed is written with n bytes and not with the whole bound.
    size_t n = chunk.size();
    s.EncryptChunk(in.data(), in.size(), true, chunk.data(), n);
    // Selector 3 sets both low bits in the target: the chunk is read as final, matching the true
    // given to EncryptChunk, and the output room is the full input size.
    Write("decrypt_chunk_fuzz", "seed" + std::to_string(k++), {3}, chunk.data(), n);
  }
}

void SetSeeds() {
  SetDescriptor full;
  full.ownNames = {u"C:\\dest\\set.QBF", u"C:\\dest\\set_002.QBF"};
  Write("set_descriptor_fuzz", "full", {}, EncodeSetDescriptor(full));
  SetDescriptor incremental;
  incremental.minorType = kMinorTypeIncremental;
  incremental.ownNames = {u"C:\\dest\\set.1.QBF"};
  // The set's own volume also stands last in the chain, after the full set it builds on.
  incremental.chainNames = {u"C:\\dest\\set.QBF", u"C:\\dest\\set.1.QBF"};
  Write("set_descriptor_fuzz", "incremental", {}, EncodeSetDescriptor(incremental));

  // Volumes: a little data, then the trailer, as the volume writer ends one.
  int k = 0;
  // The first round makes volume 2, marked last, with LZ, AES and a password; the second makes
  // volume 1, not last, with none of these.
  for (const bool last : {true, false}) {
    TrailerContent content;
    content.compression = last ? kCompressionLz : kCompressionNone;
    content.encryptionKind = last ? kEncryptionAes128 : kEncryptionNone;
    content.encryptionCopy = content.encryptionKind;
    content.volumeNumber = last ? 2 : 1;
    content.lastVolume = last;
    content.volumePath = u"C:\\dest\\set.QBF";
    content.label = u"label";
    if (last) content.password = u"c3RvcmVk";
    content.volumeNames = {u"set.QBF", u"set_002.QBF"};
    // Read in step with paths: row i of one belongs to row i of the other. The two a.txt rows
    // stand next to each other on purpose, because the catalog target's selector decides whether
    // consecutive records of one path stay separate.
    const DWORD kinds[] = {102, 101, 100, 100, 101, 100};
    const char16_t* paths[] = {u"PC01;10.1.2.3", u"C:\\data", u"a.txt", u"a.txt", u"C:\\data\\sub", u"b.bin"};
    QWORD position = 0;
    for (int i = 0; i < 6; ++i) {
      TrailerEntry entry;
      entry.fields.kind = kinds[i];
      entry.fields.flags = kinds[i] == 100 ? 0x23 : 0x01;
      entry.fields.volumeNumber = 1;
      // Row 3 is the second a.txt record and counts two pieces where the first counts one.
      entry.fields.pieceCount = i == 3 ? 2 : 1;
      entry.path = paths[i];
      entry.fileSize = kinds[i] == 100 ? 40 : 0;
      // Rows of kind 100 hold 40 bytes and the others none, so the three files start at 0, 40 and
      // 80, and position ends at 120. That total sizes the data placed before the trailer.
      entry.volumePosition = position;
      entry.storedSize = entry.fileSize;
      position += entry.storedSize;
      content.entries.push_back(entry);
    }
    // Matches the three rows of kind 100; change it together with the table above.
    content.fileCounter = 3;
    content.totalStored = position;
    std::vector<BYTE> volume(position, 'd');
    std::vector<BYTE> trailer;
    // The trailer is built for the length of the data it will follow, here 120 bytes, so nothing
    // may be added to volume between this call and the insert.
    if (!BuildTrailer(content, volume.size(), &trailer)) continue;
    volume.insert(volume.end(), trailer.begin(), trailer.end());
    const std::string name = "volume" + std::to_string(k++);
    Write("volume_trailer_fuzz", name, {}, volume);
    // The same volume goes out under both selector values, so that both ways of treating
    // consecutive records of one path are tried. The trailer target gets the volume without a
    // prefix.
    Write("catalog_entries_fuzz", name, {0}, volume);
    Write("catalog_entries_fuzz", name + "-all", {1}, volume);
  }
}

// Encodes real files from a private root: an ordinary file with an extended attribute, with and
// without security data, then a sparse file, a symbolic link and a FIFO. The link is encoded once
// more with security data.
void StreamSeeds() {
  keepline::testing::TempMachineRoot root;
  const std::string path = root.Under("c/file");
  keepline::testing::WriteWholeFile(path, "the data of a file, stored with its attributes\n");
  ::setxattr(path.c_str(), "user.comment", "kept", 4, 0);
  for (const bool security : {false, true}) {
    platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING);
    if (!file.IsValid()) return;
    platform::BackupStreamEncoder encoder(file, security);
    std::vector<BYTE> stream;
    BYTE buffer[4096];
    for (;;) {
      std::size_t done = 0;
      // Zero bytes mark the end of the stream. An error ends the loop too, and what had been read
      // until then still becomes the seed.
      if (encoder.Read(buffer, sizeof buffer, &done) != 0 || done == 0) break;
      stream.insert(stream.end(), buffer, buffer + done);
    }
    platform::CloseHandle(file);
    // Gives 3 without security data and 11 with it. The link-with-owner seed at the end uses the
    // same 11 for an encoder opened with security.
    const BYTE selector = static_cast<BYTE>((security ? 8 : 0) | 3);
    Write("backup_stream_fuzz", security ? "with-security" : "data-and-attributes", {selector}, stream);
  }
  // The records of a file with holes, a symbolic link and a FIFO.
  const std::string sparse = root.Under("c/sparse");
  const std::string link = root.Under("c/link");
  const std::string fifo = root.Under("c/fifo");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Six bytes at 1 MiB, then the length is set to 4 MiB. On a file system that supports holes
    // this leaves one before the data and one after it.
    const bool written = ::pwrite(fd, "middle", 6, 1 << 20) == 6 && ::ftruncate(fd, 4 << 20) == 0;
    ::close(fd);
    if (!written || ::symlink("../a/target", link.c_str()) != 0 || ::mkfifo(fifo.c_str(), 0640) != 0) return;
  }
  // O_PATH with O_NOFOLLOW yields a descriptor for the link itself, so its target need not exist,
  // and it doesn't wait for a writer on the FIFO as an ordinary read-only open would.
  for (const auto& [name, item] : {std::pair<const char*, std::string>{"sparse-blocks", sparse}, {"link-text", link},
                                   {"special-file", fifo}}) {
    // A link or a FIFO is read through a descriptor of its own, as the backup holds it.
    platform::FileHandle file = item == sparse ? platform::CreateFileLinux(item, GENERIC_READ, OPEN_EXISTING)
                                               : platform::FileHandle::Adopt(::open(item.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC),
                                                                             item, true, false, false);
    if (!file.IsValid()) continue;
    platform::BackupStreamEncoder encoder(file, false);
    std::vector<BYTE> stream;
    BYTE buffer[4096];
    for (;;) {
      std::size_t done = 0;
      if (encoder.Read(buffer, sizeof buffer, &done) != 0 || done == 0) break;
      stream.insert(stream.end(), buffer, buffer + done);
    }
    Write("backup_stream_fuzz", name, {3}, stream);
  }
  // A link's text followed by its owner's record.
  platform::FileHandle file =
      platform::FileHandle::Adopt(::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), link, true, false, false);
  if (!file.IsValid()) return;
  platform::BackupStreamEncoder encoder(file, true);
  std::vector<BYTE> stream;
  BYTE buffer[4096];
  for (;;) {
    std::size_t done = 0;
    if (encoder.Read(buffer, sizeof buffer, &done) != 0 || done == 0) break;
    stream.insert(stream.end(), buffer, buffer + done);
  }
  Write("backup_stream_fuzz", "link-with-owner", {11}, stream);
}

// Copies fixtures unchanged and without a selector, because both targets write their whole input
// to the job file. With ec passed, a missing fixture folder gives an empty range and a failed copy
// is passed over.
void JobFileSeeds(const std::string& source) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(source + "/jobdef/tests/golden", ec)) {
    if (entry.path().extension() != ".bjf") continue;
    fs::create_directories(g_out + "/job_file_fuzz");
    fs::copy_file(entry.path(), g_out + "/job_file_fuzz/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing, ec);
  }
  // The desktop reader starts from every kind of job the writers make.
  for (const auto& entry : fs::directory_iterator(source + "/jobdef/jobfiles/tests/expected", ec)) {
    if (entry.path().extension() != ".bjf") continue;
    fs::create_directories(g_out + "/job_file_reader_fuzz");
    fs::copy_file(entry.path(), g_out + "/job_file_reader_fuzz/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing, ec);
  }
}

void ChannelSeeds() {
  Write("agent_request_fuzz", "session",
        "\x07logon user \"pass word\"\nls -tjob\nls \"C:\\Program Files\"\r\nLIST -t fs /\nbackup\n<job_def id=\"7\"/>\n.\nkill 7 8\nquit\n");
  // Both lines end in CR LF. The target counts each CR and each LF, so it allows up to five
  // records here where the table has two.
  Write("job_table_fuzz", "table",
        "job id[1]  job name[daily files] nStatus[0] nType[4]    startTime[2024-05-06 07:08:09]  nFlag[0] \r\n"
        "job id[2]  job name[now] nStatus[4] nType[1]    startTime[2024-05-06 07:08:09]  nFlag[1] \r\n");

  struct Header {
    DWORD code, length;
  };
  int k = 0;
  // Builds the 24-byte header as code, flags, length and three zero words, then a payload of
  // exactly the announced length: 28 bytes in all for length 4, and 88 for length 64. Lengths must
  // be multiples of 4, since the payload is made of whole words.
  for (const Header h : {Header{613, 4}, Header{621, 4}, Header{612, 4}, Header{0x1F, 64}}) {
    std::vector<BYTE> message;
    PutWord(&message, h.code);
    PutWord(&message, 0);
    PutWord(&message, h.length);
    for (int i = 0; i < 3; ++i) PutWord(&message, 0);
    for (DWORD i = 0; i < h.length / 4; ++i) PutWord(&message, 7);
    Write("command_header_fuzz", "message" + std::to_string(k++), {}, message);
  }

  k = 0;
  for (const DWORD code : {613u, 612u, 621u}) {
    std::vector<BYTE> block;
    // The leading 3 is the state in which a request starts; from any other state the target takes
    // no request and returns early.
    for (const DWORD word : {3u, 0u, code, 7u, 0u}) PutWord(&block, word);
    // One byte past the five words: the target reads a byte beyond the block and uses its low bit
    // as the answer to a query.
    block.push_back(1);
    Write("job_state_block_fuzz", "request" + std::to_string(k++), {}, block);
  }

  // Joined from a std::string so that the zero byte and what follows are kept. The target reads
  // the text up to that zero, so "tail" must not show up in the command.
  Write("command_block_fuzz", "send", std::string("send_jobid;12") + '\0' + "tail");
  Write("command_block_fuzz", "move", "move_jobfile;12;C:\\Windows\\Temp\\;C:\\data\\Jobs\\");
  // Ends in empty fields, which the parser has to drop: the target aborts if a field is empty. The
  // two that remain still make the command executable.
  Write("command_block_fuzz", "cancel", "cancel_jobid;3;;");

  // Written with the FF FE mark, unlike the restore paths below, which go out as bare UTF-16LE
  // behind their routine byte.
  Write("report_lines_fuzz", "report", {},
        Utf16(u"KPL006; Job Started: files\r\nKPL020; File No.: 1\r\nKPL021; The File name: C:\\src\\a.txt\r\n"
              u"KPL024; 50%\r\nKPL040; Backup Job Ended: 2024-05-06 07:08:09\r\n",
              true));
  Write("report_lines_fuzz", "failed", {},
        Utf16(u"KPL021; The File name: C:\\src\\b\r\nKPL022; Status: KPL135; File check failed :\r\nKPL100; x\r\n", true));

  // A routine byte (0 job name, 1 stored path into a folder, 2 to its own
  // place), then UTF-16LE text.
  Write("report_restore_path_fuzz", "name", {0}, Utf16(u"..\\..\\Logs\\x:*?", false));
  Write("report_restore_path_fuzz", "into-folder", {1}, Utf16(u"C:\\src\\..\\b\\c.txt", false));
  Write("report_restore_path_fuzz", "share", {1}, Utf16(u"\\\\srv\\share\\d\\e.txt", false));
  Write("report_restore_path_fuzz", "own-place", {2}, Utf16(u"\\\\srv\\share\\", false));
}

// FAT12, FAT16 and FAT32 volumes made by mkfs.fat with a label, cut after
// their tables and root directories.
void VolumeSeeds() {
  const std::string image = g_out + "/volume.tmp";
  struct {
    const char* name;
    const char* bits;
    const char* kib;
    std::size_t keep;
  } kinds[] = {{"fat12", "12", "400", 16384}, {"fat16", "16", "8192", 65536}, {"fat32", "32", "34000", 600000}};
  for (const auto& k : kinds) {
    // The -C option has mkfs.fat create the image file itself, so one left by the round before, or
    // by an interrupted run, has to go first.
    fs::remove(image);
    // One sector per cluster keeps the images small while the cluster count still fits the type.
    // FAT32 needs at least 65525 clusters, and 34000 KiB is 68000 sectors of 512 bytes, which
    // leaves enough after the tables.
    auto r = keepline::testing::RunProgram(
        {"/usr/sbin/mkfs.fat", "-C", "-F", k.bits, "-s", "1", "-n", "SEEDLABEL", image, k.kib});
    // Without a working mkfs.fat these seeds are left out and the run goes on with the others.
    if (r.exitCode != 0) continue;
    std::string bytes = keepline::testing::ReadWholeFile(image);
    // Taking the smaller size matters because resize would fill a shorter image up with zeros.
    bytes.resize(std::min(bytes.size(), k.keep));
    Write("volume_probe_fuzz", k.name, {}, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
  }
  fs::remove(image);
}

// Node list archives of both builds: a small tree of each node class.
template <class Ch>
void NodeTreeSeed(BYTE selector, const char* name, bool extended) {
  using namespace filenode;
  // The unique_ptr owns the root alone. The nodes below it are made with plain new and handed to
  // AddChild, and FreeChildren releases them at the end.
  std::unique_ptr<CFileNodeT<Ch>> root(extended ? new CFileNodeEx1T<Ch> : new CFileNodeT<Ch>);
  auto text = [](const char* ascii) { return std::basic_string<Ch>(ascii, ascii + std::char_traits<char>::length(ascii)); };
  root->SetFileName(text("Data").c_str());
  // 0x10 is the Windows directory attribute. The root and Sub carry it; the three files don't.
  root->SetFileAttributes(0x10);
  CFileNodeT<Ch>* sub = extended ? new CFileNodeEx1T<Ch> : new CFileNodeT<Ch>;
  sub->SetFileName(text("Sub").c_str());
  sub->SetFileAttributes(0x10);
  root->AddChild(sub);
  for (const char* file : {"a.txt", "Program Files", "b.dat"}) {
    CFileNodeT<Ch>* n = extended ? new CFileNodeEx1T<Ch> : new CFileNodeT<Ch>;
    n->SetFileName(text(file).c_str());
    n->SetFileSize(4097);
    (file[0] == 'b' ? sub : root.get())->AddChild(n);
  }
  CFileNodeListExT<Ch> list;
  // The list is given a plain pointer to a node that root owns, so it is emptied again before the
  // tree is freed. By then the archive holds the bytes that are written out.
  list.AddTail(root.get());
  CArchive ar;
  list.Serialize(ar);
  list.RemoveAll();
  root->FreeChildren();
  Write("node_archive_fuzz", name, {selector}, reinterpret_cast<const BYTE*>(ar.Bytes().data()), ar.Bytes().size());
}

// The selector goes with the character type, 0 for char and 1 for char16_t, and must match the
// template argument. Each type is written with both node classes.
void NodeArchiveSeeds() {
  NodeTreeSeed<char>(0, "ansi-nodes", false);
  NodeTreeSeed<char>(0, "ansi-ex1", true);
  NodeTreeSeed<char16_t>(1, "wide-nodes", false);
  NodeTreeSeed<char16_t>(1, "wide-ex1", true);
}

}  // namespace

// Image segments as the tail writer writes them: one stored block of a
// small volume with its tables, last and cut, with and without password.
// What a remote agent sends: the start, client-name and entry records (the
// first byte picks the decoder: 0 start, 1 kept start record, 2 client name,
// 3 entry).
void RemoteSeeds() {
  RemoteStart start;
  start.majorType = 1;
  start.minorType = 2;
  start.compression = 0xC10A;
  start.encryptionKind = 257;
  start.jobId = 41;
  start.text1 = u"agent password";
  start.text2 = u"C:\\dest\\Remote.QBS";
  start.text3 = u"Remote";
  Write("remote_records_fuzz", "start", {0}, EncodeRemoteStart(start));
  // The same bytes as the seed before, sent to the other decoder of a start record.
  Write("remote_records_fuzz", "start-record", {1}, EncodeRemoteStart(start));
  start.text1 = CString();
  Write("remote_records_fuzz", "start-no-password", {0}, EncodeRemoteStart(start));
  Write("remote_records_fuzz", "client", {2}, EncodeRemoteClientName({u'E', u"PC1"}));
  RemoteEntryRecord entry;
  entry.attributes = 0x20;
  entry.creationTime = {0x12345678, 0x01D9ABCD};
  entry.lastAccessTime = entry.creationTime;
  entry.lastWriteTime = entry.creationTime;
  entry.fileSize = 700000;
  entry.name = u"big.bin";
  Write("remote_records_fuzz", "file-entry", {3}, EncodeRemoteEntry(entry));
  // Reuses the file's record with its three times. A folder has the directory attribute, no size
  // and, unlike the file's bare name, a full path.
  entry.attributes = 0x10;
  entry.fileSize = 0;
  entry.name = u"E:\\a\\sub";
  Write("remote_records_fuzz", "folder-entry", {3}, EncodeRemoteEntry(entry));
}

// Builds a segment in memory: one stored block is queued in the document's page ring,
// WriteSegmentTail adds the tables and trailer, and the pages are then read back. Variant 1 sets
// the password flag and variant 2 the segment list flag.
void ImageSeeds() {
  int k = 0;
  for (int variant = 0; variant < 3; ++variant) {
    auto doc = std::make_unique<CFerrow32Doc>();
    doc->m_setName = u"C:\\seed.QPF on 12/17/26 at 5:00:00 AM";
    doc->m_imagePath = u"C:\\seed.QPF";
    doc->m_compression = 1;
    doc->m_backupType = 1;
    doc->m_chainPosition = 1;
    doc->m_passwordPresent = variant == 1;
    doc->m_password = u"pw";
    doc->m_segmentList = variant == 2;
    // Both flags are set by hand because no writer thread runs here. Queueing and draining happen
    // one after the other on this thread, so nothing empties the ring until the tail is complete.
    doc->m_ring.m_writerAlive = 1;
    doc->m_ring.m_moreData = 1;
    std::vector<BYTE> volume(64 * 1024);
    for (std::size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<BYTE>(i * 7);
    // Overwrites the fill pattern with boot sector fields. The sector size is little-endian, 00 02
    // for 512, and 0xF6 read as a signed byte is -10, which stands for 2 to the power of 10 bytes.
    volume[0x0B] = 0;
    volume[0x0C] = 2;     // 512 bytes per sector
    volume[0x0D] = 8;     // 8 sectors per cluster
    volume[0x40] = 0xF6;  // 1024-byte records
    // The table sizes follow from the volume: 65536 bytes in clusters of 4096 are 16 clusters, so
    // 2 bytes of bitmap and 16 digests of 16 bytes, 256 in all. Changing the volume size means
    // changing these, the ranks and m_imageClusters.
    CMappedFile bitmap, rank, blocks, md5, boot;
    bitmap.Create(2);
    rank.Create(8);
    blocks.Create(4096);
    md5.Create(256);
    boot.Create(1);
    const BYTE bits[2] = {0xFF, 0xFF};
    bitmap.Write(bits, 2);
    // One entry per bitmap byte: how many clusters are in use before it. All 16 bits are set, so
    // the second byte starts at 8.
    const DWORD ranks[2] = {0, 8};
    rank.Write(ranks, 8);
    ImageBlockRecord r{};
    r.number = 1;
    r.segment = 1;
    // Raw and stored length are equal because the block goes into the ring as it is.
    r.rawLength = volume.size();
    r.storedLength = volume.size();
    // Has to come before WriteSegmentTail, so that the block's data precedes the tail in the
    // stream.
    doc->QueueBytes(volume.data(), static_cast<DWORD>(volume.size()));
    blocks.Write(&r, sizeof r);
    BYTE digest[16] = {};
    for (int c = 0; c < 16; ++c) md5.Write(digest, 16);
    doc->m_imageBytes = volume.size();
    doc->m_imageClusters = 16;
    ImageVolumeFacts facts;
    facts.fileSystem = 3;
    facts.drive = 3;
    facts.clusterSize = 4096;
    facts.totalBytes = volume.size();
    std::vector<BYTE> scratch(65536);
    doc->WriteSegmentTail(facts, bitmap, rank, blocks, md5, nullptr, scratch.data(), boot, 1);
    std::vector<BYTE> bytes;
    std::vector<BYTE> page(CPageRing::kPageBytes);
    // The ring hands out whole pages. Checking the length first avoids asking for a page after the
    // last one, and the resize below cuts off what the last page holds beyond the stream.
    while (bytes.size() < doc->m_streamLength && doc->m_ring.RingGetPage(page.data()) == 1) {
      bytes.insert(bytes.end(), page.begin(), page.end());
    }
    bytes.resize(doc->m_streamLength);
    // The variant doubles as selector: the target reads variant 0 to the trailer, 1 to the header
    // and 2 in full, and seeks its stream reader to 0, 4093 and 8186.
    Write("image_segment_fuzz", "segment" + std::to_string(k++), {static_cast<BYTE>(variant)}, bytes);
  }
}

// The desktop application's option files: a record with two path entries
// and a My Profile item (selector 0), and a site file of two sites
// (selector 1), laid out by hand from the stored form.
void OptionFileSeeds() {
  // A fixed part of 7376 bytes, followed by two path entries of 260 bytes and one item of 524 +
  // 520 bytes, 8940 in all. The path count at 6744 must agree with the number of entries appended.
  std::vector<BYTE> record(7376, 0);
  record[6744] = 2;  // first path count
  const std::vector<BYTE> sender = Utf16(u"backup@example.org", false);
  std::copy(sender.begin(), sender.end(), record.begin() + 2504);
  for (const char16_t* path : {u"C:\\Data\\", u"D:\\Work\\"}) {
    std::vector<BYTE> entry = Utf16(path, false);
    // Pads with zeros to the fixed entry size, which also ends the text.
    entry.resize(260, 0);
    record.insert(record.end(), entry.begin(), entry.end());
  }
  std::vector<BYTE> item = Utf16(u"Mail", false);
  item.resize(524, 0);
  std::vector<BYTE> itemPath = Utf16(u"C:\\Mail\\", false);
  itemPath.resize(520, 0);
  item.insert(item.end(), itemPath.begin(), itemPath.end());
  record.insert(record.end(), item.begin(), item.end());
  Write("option_files_fuzz", "backup_options", {0}, record);
  Write("option_files_fuzz", "backup_options_on_disk", {2}, record);

  std::vector<BYTE> sites;
  // The number of sites, which must match the loop below.
  PutWord(&sites, 2);
  // The length goes in as code units, not bytes: "anna" is written as 4 followed by 8 bytes.
  auto putString = [&sites](const std::u16string& s) {
    PutWord(&sites, static_cast<DWORD>(s.size()));
    const std::vector<BYTE> units = Utf16(s, false);
    sites.insert(sites.end(), units.begin(), units.end());
  };
  for (const char16_t* server : {u"ftp.example", u"other.example"}) {
    putString(server);
    PutWord(&sites, 21);
    putString(u"anna");
    putString(u"kpl-protected:AQID");
    putString(u"Site name");
  }
  Write("option_files_fuzz", "ftp_sites", {1}, sites);
  Write("option_files_fuzz", "ftp_sites_on_disk", {3}, sites);
}

// Old job files of both readers, from the converter's fixture generator.
void LegacyJobSeeds() {
  using namespace jobconv_fixtures;
  LegacyArchive v40;
  v40.ftpHost = "ftp.example.test";
  v40.ftpUser = "user";
  v40.ftpPassword = "password";
  v40.optionByte = 0xA1;
  v40.marker = 0x80000000u;
  v40.markerValue = 1;
  v40.selected = {"C:\\data\\", "C:\\data\\one.txt"};
  v40.excluded = {"C:\\data\\tmp"};
  v40.auxiliary = {"aux"};
  v40.filterTypes = {"*.doc;"};
  LegacyArchive v30;
  v30.version = 30;
  v30.opticalDestination = 1;
  v30.selected = {"C:\\"};
  // The two job files for the converter's own reader. The selector 0 below is even and picks that
  // reader; the odd 1 on the last seed picks the reader for the older product.
  const std::string files[] = {PlaceTrailer(LegacyTrailer(v40), 1), PlaceTrailer(LegacyTrailer(v30), 2)};
  int k = 0;
  for (const std::string& file : files)
    Write("legacy_job_archive_fuzz", "own" + std::to_string(k++), {0}, reinterpret_cast<const BYTE*>(file.data()),
          file.size());
  const std::string fw = PlaceTrailer(FwTrailer(FwArchive{}), 1);
  Write("legacy_job_archive_fuzz", "older-product", {1}, reinterpret_cast<const BYTE*>(fw.data()), fw.size());
}

// Continuous jobs as the service writes them: a whole tree, single files,
// a filter, a schedule and scripts.
void ContinuousJobSeeds() {
  twinsvc::JobDefinition plain;
  plain.id = 1;
  plain.name = u"Documents";
  plain.destination = u"D:\\Copies";
  plain.directories.push_back(twinsvc::DirectoryEntry{u"C:\\Users\\anna\\Documents", GUID{}, {}});
  plain.active = true;
  Write("continuous_job_fuzz", "tree", twinsvc::Job_Definition_Writer::Serialize(plain));
  // Starts as a copy of plain, so it keeps the whole-tree directory and gains a second one that
  // names single files and carries a volume GUID.
  twinsvc::JobDefinition full = plain;
  full.id = 7;
  full.description = u"Reports, hourly";
  const GUID volume{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  full.directories.push_back(
      twinsvc::DirectoryEntry{u"\\\\server\\share\\reports", volume, {u"a.txt", u"sub\\b.doc"}});
  full.set_filter(true, u".DOC;.txt");
  full.pre_job_script = u"/usr/bin/true --before";
  full.post_job_script = u"/usr/bin/true";
  full.revision = 3;
  full.compression = true;
  full.retain_full_path = false;
  full.synch_deletion = false;
  full.set_category(twinsvc::SC_HOURLY);
  full.schedule.every_hours = 2;
  full.schedule.start_time.wYear = 2026;
  full.schedule.start_time.wMonth = 3;
  full.schedule.start_time.wDay = 1;
  full.schedule.start_time.wHour = 9;
  Write("continuous_job_fuzz", "full", twinsvc::Job_Definition_Writer::Serialize(full));
}

// Needs exactly two arguments and otherwise ends with 2. The seed functions share nothing but
// g_out and write under different target names, so their order doesn't matter.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <out> <source tree>\n");
    return 2;
  }
  g_out = argv[1];
  fs::create_directories(g_out);
  CodecSeeds();
  SetSeeds();
  StreamSeeds();
  JobFileSeeds(argv[2]);
  ChannelSeeds();
  RemoteSeeds();
  ImageSeeds();
  VolumeSeeds();
  NodeArchiveSeeds();
  OptionFileSeeds();
  LegacyJobSeeds();
  ContinuousJobSeeds();
  return 0;
}
