/*
 * Produces the input files for restore tests: backup sets, set descriptors and restore job files.
 * For a set of a real folder, one writer object walks the tree and takes each item's backup stream
 * through block filling, optional compression and encryption, a checksum and the volume writer.
 * The item records pile up in one list, which goes to the volume writer at every volume switch and
 * again at completion. Crafted sets skip the codecs and take their records from the caller, so odd
 * paths and raw streams can be stored. Descriptors and job files are separate steps, and nothing
 * here ties them to a set but the paths the caller passes.
 */
#include "auxcore/restore/tests/RestoreTestSets.h"

#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "auxcore/backup/SnapshotSession.h"
#include "common/AesStream.h"
#include "common/Crc32.h"
#include "common/DataFolder.h"
#include "common/LzCodec.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace restore_test {
namespace {

// Writes one set per instance. The cipher state, the record list and the piece counter all carry
// over from item to item, so a second Run on the same object would continue with the first one's
// records.
class CTestSetWriter {
 public:
  explicit CTestSetWriter(const TestSetOptions& options)
      : m_options(options),
        m_writer(
            SetWriterOptions{u"C:\\dest on 01/01/26 at 1:00:00 AM",
                             options.encryptionKind ? (options.storedPassword.IsEmpty() ? options.password
                                                                                         : options.storedPassword)
                                                    : CString(),
                             options.compression, options.encryptionKind, options.encryptionKind, 0, {}},
            [](const CString&, QWORD* free) {
              *free = 1ull << 40;
              return true;
            }) {
    // The key comes from `password` even when `storedPassword` is given, so a test can make a set
    // whose stored password differs from the one that encrypts its data.
    if (options.encryptionKind) {
      std::vector<BYTE> key;
      // Key bytes are the UTF-16 units, low byte first: "ab" becomes 61 00 62 00, four bytes.
      for (char16_t ch : options.password.str()) {
        key.push_back(static_cast<BYTE>(ch));
        key.push_back(static_cast<BYTE>(ch >> 8));
      }
      // 129 gives a 128-bit key and 193 gives 192; any other nonzero kind, such as 257, gives 256.
      const int bits = options.encryptionKind == 129 ? 128 : options.encryptionKind == 193 ? 192 : 256;
      m_cipher.SetKey(key.data(), key.size(), bits);
      m_cipher.Init();
    }
  }

  // Returns the first nonzero code met. The computer record must be added before the tree so that
  // it heads the list, and Complete comes last because it needs every record and the final write
  // position.
  int Run(const CString& source, const CString& volume) {
    int rc = m_writer.Create(volume);
    if (rc != 0) return rc;
    TrailerEntry computer;
    computer.fields.kind = 102;
    computer.fields.flags = 0x03;
    computer.fields.volumeNumber = 1;
    computer.path = m_options.host + u";127.0.0.1";
    m_entries.push_back(computer);
    rc = AddTree(source);
    if (rc != 0) return rc;
    return m_writer.Complete(m_entries, 0, m_writer.Position());
  }

  std::vector<CString> VolumeNames() const { return m_writer.VolumeNames(); }

 private:
  // Adds the folder, then its files, then recurses into its subfolders. File records hold only a
  // name, so they must follow their own folder's record before a subfolder's record intervenes. A
  // folder C:\data with b.txt, a.txt and sub gives C:\data, a.txt, b.txt, C:\data\sub.
  int AddTree(const CString& folder) {
    int rc = AddItem(folder, folder, 101);
    if (rc != 0) return rc;
    const std::string linux = *platform::ToLinuxPath(folder.str());
    std::vector<std::filesystem::directory_entry> children(std::filesystem::directory_iterator(linux), {});
    // Directory iteration has no defined order; sorting gives the same record order on each run.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      // The link test is needed because is_regular_file follows links and would accept a link to a
      // file.
      if (child.is_symlink() || !child.is_regular_file()) continue;
      const CString name(child.path().filename().string().c_str());
      // Names are matched as full Windows paths, exactly. Folders are not filtered, so a set
      // limited to a few files still records every folder.
      if (!m_options.onlyFiles.empty() &&
          std::find(m_options.onlyFiles.begin(), m_options.onlyFiles.end(), folder + u"\\" + name) ==
              m_options.onlyFiles.end())
        continue;
      rc = AddItem(folder + u"\\" + name, name, 100);
      if (rc != 0) return rc;
    }
    for (const auto& child : children) {
      if (child.is_symlink() || !child.is_directory()) continue;
      rc = AddTree(folder + u"\\" + CString(child.path().filename().string().c_str()));
      if (rc != 0) return rc;
    }
    return 0;
  }

  // `path` is what gets read and `stored` is what the record shows. Returns -1 when the source
  // can't be opened or read, 1133 when a write fails, or the code of a failed volume switch.
  int AddItem(const CString& path, const CString& stored, DWORD kind) {
    struct stat st {};
    lstat(platform::ToLinuxPath(path.str())->c_str(), &st);
    TrailerEntry entry;
    entry.fields.kind = kind;
    entry.fields.attributes = platform::GetFileAttributesW(path);
    entry.fields.creationTime = platform::UnixToFileTime(st.st_ctime);
    entry.fields.lastAccessTime = platform::UnixToFileTime(st.st_atime);
    entry.fields.lastWriteTime = platform::UnixToFileTime(st.st_mtime);
    entry.path = stored;
    entry.fileSize = kind == 100 ? static_cast<QWORD>(st.st_size) : 0;
    // A compressed and encrypted item starts with 0x21 | 0x40 | 0x80 = 0xE1, and its closed record
    // has 0xE3. The base value is kept so that 0x02 can be dropped again after a volume switch.
    const DWORD base = 0x21 | (m_options.compression ? 0x40 : 0) | (m_options.encryptionKind ? 0x80 : 0);
    entry.fields.flags = base;
    StartPiece(entry);

    CSnapshotSession session;
    if (session.OpenSource(path) != 0) return -1;
    std::vector<BYTE> block(m_options.blockSize);
    DWORD crc = 0;
    for (;;) {
      size_t filled = 0;
      bool end = false;
      // A read may return less than asked, so the block is filled by repeated reads; only a return
      // of 0 marks the end. A stream of exactly one block therefore needs a second round with no
      // bytes, where `end` becomes true and a plain cipher stream gets its closing call.
      while (filled < block.size()) {
        const int n = session.ReadStream(block.data() + filled,
                                         static_cast<DWORD>(std::min<size_t>(block.size() - filled, 65536)));
        if (n < 0) return -1;
        if (n == 0) {
          end = true;
          break;
        }
        filled += static_cast<size_t>(n);
      }
      const std::vector<BYTE> stored = Transform(block.data(), filled, end);
      if (!stored.empty()) {
        // The switch happens only when another piece is waiting, so a file never ends in an empty
        // continuation. With piecesPerVolume 2, the third piece of an item triggers it.
        if (m_options.piecesPerVolume > 0 && m_pieces >= m_options.piecesPerVolume) {
          // Close the volume between two pieces, as the data sink does.
          entry.storedSize = m_writer.Position() - entry.volumePosition;
          entry.fields.flags |= 0x02;
          m_entries.push_back(entry);
          const int rc = m_writer.SwitchVolume(m_entries);
          if (rc != 0) return rc;
          // From here the same record describes the part in the new volume. StartPiece must follow
          // SwitchVolume, since it takes the new volume's number and position.
          entry.fields.flags = base;
          StartPiece(entry);
        }
        // The checksum covers the bytes as stored, after compression and encryption, and is not
        // restarted at a volume switch.
        crc = Crc32Update(crc, stored.data(), stored.size());
        if (m_writer.Write(stored.data(), stored.size()) != 0) return 1133;
        ++m_pieces;
      }
      if (end) break;
    }
    session.CloseTarget();
    // storedSize counts just the part in the current volume. The checksum is set here alone, so
    // the records of earlier parts of a split file carry none.
    entry.storedSize = m_writer.Position() - entry.volumePosition;
    entry.fields.flags |= 0x02;
    entry.fields.checksum = crc;
    entry.fields.checksumFlag = 1;
    m_entries.push_back(entry);
    return 0;
  }

  // Also resets the piece counter, so pieces are counted per item: many small files in a row never
  // cause a switch.
  void StartPiece(TrailerEntry& entry) {
    entry.fields.volumeNumber = static_cast<BYTE>(m_writer.VolumeNumber());
    entry.volumePosition = m_writer.Position();
    entry.storedSize = 0;
    m_pieces = 0;
  }

  // With compression, each block becomes one LZ chunk, encrypted as a complete chunk if a cipher
  // is set. With encryption alone, all blocks of an item form one cipher stream, closed by `last`.
  std::vector<BYTE> Transform(const BYTE* data, size_t n, bool last) {
    std::vector<BYTE> lz;
    const BYTE* plain = data;
    size_t plainLength = n;
    if (m_options.compression) {
      if (n == 0) return {};
      // The buffer allows for data that grows under compression; it is then cut to the length the
      // compressor returns.
      lz.resize(n + kLzWorstCaseOverhead);
      std::vector<BYTE> work(kLzWorkMemorySize);
      lz.resize(LzCompressBlock(data, lz.data(), n, work.data()));
      if (!m_options.encryptionKind) return lz;
      plain = lz.data();
      plainLength = lz.size();
    }
    if (!m_options.encryptionKind) return std::vector<BYTE>(data, data + n);
    std::vector<BYTE> out(CAesStream::ChunkLengthBound(plainLength));
    // Passed in as the buffer's capacity and read back as the number of bytes produced.
    size_t outLength = out.size();
    if (m_options.compression) m_cipher.EncryptChunk(plain, plainLength, true, out.data(), outLength);
    else m_cipher.Encrypt(plain, plainLength, last, out.data(), outLength);
    out.resize(outLength);
    return out;
  }

  TestSetOptions m_options;
  CSetVolumeWriter m_writer;
  CAesStream m_cipher;
  std::vector<TrailerEntry> m_entries;
  int m_pieces = 0;
};

// Works for attribute values in double quotes, the only place it is used. Going character by
// character keeps the ampersands it adds from being escaped again.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

}  // namespace

int WriteTestSet(const CString& source, const CString& volumePath, const TestSetOptions& options,
                 std::vector<CString>* volumeNames) {
  CTestSetWriter writer(options);
  const int rc = writer.Run(source, volumePath);
  // The names are handed over even when Run failed.
  if (volumeNames) *volumeNames = writer.VolumeNames();
  return rc;
}

int WriteCraftedSet(const CString& volumePath, const std::vector<CraftedEntry>& entries) {
  CSetVolumeWriter writer(SetWriterOptions{u"crafted", CString(), 0, 0, 0, 0, {}}, [](const CString&, QWORD* free) {
    *free = 1ull << 40;
    return true;
  });
  int rc = writer.Create(volumePath);
  if (rc != 0) return rc;
  std::vector<TrailerEntry> records;
  TrailerEntry computer;
  computer.fields.kind = 102;
  computer.fields.flags = 0x03;
  computer.fields.volumeNumber = 1;
  computer.path = u"TESTHOST;127.0.0.1";
  records.push_back(computer);
  for (const CraftedEntry& item : entries) {
    TrailerEntry entry;
    entry.fields.kind = item.kind;
    // The same value AddItem gives an item stored whole without codecs: 0x21 | 0x02.
    entry.fields.flags = 0x23;
    entry.fields.volumeNumber = 1;
    entry.fields.lastWriteTime = platform::UnixToFileTime(1700000000);
    entry.path = item.path;
    entry.volumePosition = writer.Position();
    // Raw stream bytes win over a source file when both are given. With neither, the record has a
    // stored size of 0 and no checksum.
    if (!item.stream.empty()) {
      if (writer.Write(item.stream.data(), item.stream.size()) != 0) return 1133;
      entry.fields.checksum = Crc32Update(0, item.stream.data(), item.stream.size());
      entry.fields.checksumFlag = 1;
      // A fixed nonzero size, not the real length of the data.
      entry.fileSize = 1;
    } else if (!item.source.IsEmpty()) {
      CSnapshotSession session;
      if (session.OpenSource(item.source) != 0) return -1;
      BYTE buffer[65536];
      DWORD crc = 0;
      for (int n; (n = session.ReadStream(buffer, sizeof buffer)) > 0;) {
        crc = Crc32Update(crc, buffer, static_cast<size_t>(n));
        if (writer.Write(buffer, static_cast<size_t>(n)) != 0) return 1133;
      }
      entry.fields.checksum = crc;
      entry.fields.checksumFlag = 1;
      entry.fileSize = 1;
    }
    entry.storedSize = writer.Position() - entry.volumePosition;
    records.push_back(entry);
  }
  return writer.Complete(records, 0, writer.Position());
}

void WriteTestDescriptor(const CString& path, DWORD minorType, const std::vector<CString>& own,
                         const std::vector<CString>& chain) {
  SetDescriptor descriptor;
  descriptor.signatureValid = true;
  descriptor.minorType = minorType;
  descriptor.ownNames = own;
  descriptor.chainNames = chain;
  const std::vector<BYTE> bytes = EncodeSetDescriptor(descriptor);
  std::ofstream out(*platform::ToLinuxPath(path.str()), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteRestoreJobFile(const TestRestoreJob& job) {
  const std::string data = *platform::ToLinuxPath(GetAppDataFolder().str());
  std::filesystem::create_directories(data + "/Jobs");
  std::string xml = "<?xml version=\"1.0\"?>\n<job_def id=\"" + std::to_string(job.id) + "\" name=\"" +
                    Escape(job.name) + "\" major_type=\"restore\" minor_type=\"restore\" replace=\"" +
                    std::to_string(job.replace) + "\" accumulative_restore=\"" + (job.accumulative ? "1" : "0") +
                    "\">\n<source><host name=\"" + Escape(job.host) + "\" ip=\"127.0.0.1\"><filesystem>";
  for (const auto& node : job.nodes) xml += "<node path=\"" + Escape(node) + "\"/>";
  xml += "</filesystem></host></source>\n<destination host=\"\" ip=\"\">";
  // An empty target leaves the destination element without a path, which stands for a restore to
  // the stored paths.
  if (!job.target.empty()) xml += "<path value=\"" + Escape(job.target) + "\"/>";
  xml += "</destination>\n<backup_file path=\"" + Escape(job.setPath) + "\"/>\n<notification email=\"\" from=\"\"/>\n</job_def>\n";
  // The temporary stream is closed at the end of this statement, so the job file is complete when
  // the function returns.
  std::ofstream(data + "/Jobs/" + std::to_string(job.id) + ".bjf") << xml;
}

}  // namespace restore_test
