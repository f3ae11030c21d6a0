// Writes a folder tree as one volume of an older (version-4) set, so that the
// restore of such sets can be timed on the benchmark's tree: every file's
// data DCL-imploded (binary literals, 4 KiB dictionary) in the data area,
// then the SSET with its strings, a DIRB record per folder, a FILE record
// per file and the ESET, in the layout the readers document
// (auxcore/legacy/V4Records.h). The product itself never writes this format.
// Files are coded on several threads; the volume is written in order.
//
//   v4_set_writer FOLDER STORED-NAME VOLUME [THREADS]
//
// STORED-NAME is the folder's name as the set stores it ("C:\tree"); files
// below it are stored as "C:\tree\sub\name".
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/legacy/V4Records.h"
#include "common/DclCodec.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "v4_set_writer: %s\n", what.c_str());
  std::exit(2);
}

// Packs the file's last write time, as local time, into the six bytes the records hold. struct tm
// counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
void Time6(const fs::path& path, BYTE out[6]) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("cannot stat " + path.string());
  struct tm local {};
  localtime_r(&st.st_mtime, &local);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(local.tm_year + 1900);
  t.wMonth = static_cast<WORD>(local.tm_mon + 1);
  t.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  t.wDay = static_cast<WORD>(local.tm_mday);
  t.wHour = static_cast<WORD>(local.tm_hour);
  t.wMinute = static_cast<WORD>(local.tm_min);
  t.wSecond = static_cast<WORD>(local.tm_sec);
  PackSetTime(t, out);
}

// Codes one file wholly into memory. The codec pulls its input through read and hands its output
// to write, and both find the stream and the buffer through the pointer to io. The function shares
// nothing with other calls, so several threads can run it at once.
Bytes Implode(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  struct Io {
    std::ifstream* in;
    Bytes out;
  } io{&in, {}};
  // Returns the number of bytes really read: less than asked for at the end of the file, then 0,
  // which tells the codec that the input is over.
  auto read = [](char* b, unsigned* size, void* p) -> unsigned {
    auto* s = static_cast<Io*>(p);
    s->in->read(b, *size);
    return static_cast<unsigned>(s->in->gcount());
  };
  auto write = [](char* b, unsigned* size, void* p) {
    auto* s = static_cast<Io*>(p);
    s->out.insert(s->out.end(), b, b + *size);
  };
  const unsigned type = dcl::kBinary, dict = 4096;
  if (dcl::implode(read, write, &io, &type, &dict) != dcl::kOk) Fail("implode failed for " + path.string());
  // The explicit move is needed because out is a member of io; a plain return would copy the
  // buffer.
  return std::move(io.out);
}

// With base C:\tree and top /t, the path /t/sub/name becomes C:\tree\sub\name. The top folder
// itself has the relative path "." and gets the base alone.
std::string Stored(const std::string& base, const fs::path& top, const fs::path& p) {
  std::string rel = fs::relative(p, top).string();
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel == "." ? base : base + "\\" + rel;
}

void Put(std::ofstream& out, const void* p, size_t n) { out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
// Writes the terminating zero too, which is why the byte counts in the records are size() + 1.
void PutText(std::ofstream& out, const std::string& s) { out.write(s.c_str(), static_cast<std::streamsize>(s.size() + 1)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || argv[1][0] == '-') Fail("usage: v4_set_writer FOLDER STORED-NAME VOLUME [THREADS]");
  const fs::path top = fs::absolute(argv[1]);
  const std::string base = argv[2];
  // atoi gives 0 for text that is no number; that and negative values become one thread.
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::max(1, std::atoi(argv[4]))) : 4u;

  // The iterator does not return the folder it starts from, so the top is put in by hand.
  std::vector<fs::path> folders = {top}, files;
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    if (item.is_directory()) folders.push_back(item.path());
    else if (item.is_regular_file()) files.push_back(item.path());
  }
  // Directory order is arbitrary; sorting makes it repeatable and puts each folder ahead of those
  // inside it.
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  // Checked before the volume is opened, so a name that is too long does not cost an existing file
  // its contents. The limit includes the terminating zero.
  for (const fs::path& f : files)
    if (Stored(base, top, f).size() > kV4MaxFileName - 1) Fail("name too long for the set: " + f.string());

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  if (!out) Fail(std::string("cannot create ") + argv[3]);

  // Coded in batches on the threads, written in name order.
  std::vector<QWORD> positions(files.size()), storedSizes(files.size()), fileSizes(files.size());
  // The offset in the volume of the next byte to be written. It has to grow by exactly what each
  // write adds, since the records store it.
  QWORD position = 0;
  // Limits memory to the coded data of 64 files at a time.
  const size_t batch = 64;
  for (size_t from = 0; from < files.size(); from += batch) {
    const size_t to = std::min(files.size(), from + batch);
    std::vector<Bytes> coded(to - from);
    // Each increment hands an index to one thread only, and that thread fills only its own slot of
    // coded, so no lock is needed. With files 64 to 127 in a batch, file 70 goes to slot 6.
    std::atomic<size_t> next{from};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < to;) coded[i - from] = Implode(files[i]);
      });
    // All slots must be filled before the loop below writes them in order.
    for (std::thread& t : pool) t.join();
    for (size_t i = from; i < to; ++i) {
      positions[i] = position;
      storedSizes[i] = coded[i - from].size();
      fileSizes[i] = fs::file_size(files[i]);
      Put(out, coded[i - from].data(), coded[i - from].size());
      position += coded[i - from].size();
    }
  }

  // The drive part of the stored name: C:\tree gives C:\.
  const std::string string1 = base.substr(0, 2) + "\\", string2 = "benchmark tree";
  // The data area starts at 0, so this is also its length, which the closing message prints.
  const QWORD ssetPosition = position;
  SsetBlock sset{};
  std::memcpy(sset.header.type, "SSET", 4);
  sset.pathBytes2 = static_cast<WORD>(string1.size() + 1);
  sset.labelBytes = static_cast<WORD>(string2.size() + 1);
  sset.version = 2;  // plain file contents
  Put(out, &sset, sizeof sset);
  PutText(out, string1);
  PutText(out, string2);
  position += sizeof sset + string1.size() + 1 + string2.size() + 1;

  for (const fs::path& d : folders) {
    const std::string name = Stored(base, top, d);
    V4FolderRecord r{};
    std::memcpy(r.header.type, "DIRB", 4);
    r.attributes = 0x10;
    Time6(d, r.lastWriteTime);
    // The one time read from disk serves as creation and access time as well.
    std::memcpy(r.creationTime, r.lastWriteTime, 6);
    std::memcpy(r.lastAccessTime, r.lastWriteTime, 6);
    r.nameBytes = static_cast<WORD>(name.size() + 1);
    Put(out, &r, sizeof r);
    PutText(out, name);
    position += sizeof r + name.size() + 1;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = Stored(base, top, files[i]);
    V4FileRecord r{};
    std::memcpy(r.header.type, "FILE", 4);
    // The offset just past this record and its name; position takes this value below. It counts
    // the record as kV4FileRecordSize while sizeof r bytes are written, so the two must be equal.
    r.header.nextPosition = position + kV4FileRecordSize + name.size() + 1;
    r.header.fileSize = fileSizes[i];
    // Points back into the data area, where this file's coded bytes were written earlier.
    r.header.volumePosition = positions[i];
    r.header.storedSize = storedSizes[i];
    r.header.volumeNumber = 1;
    r.attributes = 0x20;
    Time6(files[i], r.lastWriteTime);
    std::memcpy(r.creationTime, r.lastWriteTime, 6);
    std::memcpy(r.lastAccessTime, r.lastWriteTime, 6);
    r.nameBytes = static_cast<WORD>(name.size() + 1);
    Put(out, &r, sizeof r);
    PutText(out, name);
    position = r.header.nextPosition;
  }
  EsetBlock eset{};
  std::memcpy(eset.header.type, "ESET", 4);
  eset.compression = 0;  // DCL
  eset.ssetPosition = ssetPosition;
  eset.volumeNumber = 1;
  eset.lastVolume = 1;
  Put(out, &eset, sizeof eset);
  // Closing flushes what is still buffered. Stream errors stick, so the one test after it covers
  // every write above.
  out.close();
  if (!out) Fail(std::string("cannot write ") + argv[3]);
  std::printf("v4 set: %zu folders, %zu files, %llu data bytes\n", folders.size(), files.size(),
              static_cast<unsigned long long>(ssetPosition));
  return 0;
}
