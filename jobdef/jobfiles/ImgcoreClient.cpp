/*
 * Reads facts about image files through libImgcore.so, which is loaded at run time from the
 * program folder. Each reader gets the library from Library, looks up one export by name, calls it
 * and turns its raw record into the program's own types. A missing library, a missing export and a
 * failed call are told apart, except in ReadImageFactsThroughImgcore, which answers only true or
 * false. The loaded handles are shared by all callers under a lock.
 */
#include "jobdef/jobfiles/ImgcoreClient.h"

#include "imgcore/SetLocation.h"
#include "platform/files/FileSystem.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr char kImgcoreLibrary[] = "libImgcore.so";
constexpr std::size_t kInfoRecordBytes = 107;

using GetInfoFn = int (*)(const char16_t*, BYTE*);
using GetQpsInfoFn = int (*)(const char16_t*, DiskSetInfo**);

// "/opt/app/bin" gives "/opt/app". A path without a slash gives an empty string, which Library
// turns down.
std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// The library of a folder, loaded once for the process.
void* Library(const std::string& programFolder, ImgcoreLoadError* error = nullptr) {
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  const std::string folder = programFolder.empty() ? ProgramFolder() : programFolder;
  // The folder must be absolute, so that the load does not depend on the current directory.
  if (folder.empty() || folder[0] != '/') {
    if (error) *error = {ENOENT, CString(u"no absolute program folder")};
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  // The reference points into the map, so a successful load is kept for later calls. A failed one
  // leaves null, and the next call tries again.
  void*& handle = loaded[folder];
  if (!handle) {
    // Cleared so that an old error is not reported as the cause; ENOEXEC stands in when the loader
    // sets no number.
    errno = 0;
    handle = ::dlopen((folder + "/" + kImgcoreLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
      const char* text = ::dlerror();
      error->number = errno != 0 ? errno : ENOEXEC;
      error->text = CString(platform::FromUtf8(text ? text : "").c_str());
    }
  }
  return handle;
}

using GetFilePasswordFn = int (*)(const char16_t*, char16_t*, DWORD*);

// Frees what GetQpsInfo handed out, whichever way the caller leaves.
struct DiskSetGuard {
  DiskSetInfo* record = nullptr;
  ~DiskSetGuard() {
    if (!record) return;
    // The caller owns the partition entries as well as the record, so they are deleted first,
    // while the list still exists.
    while (!record->partitions.empty()) {
      delete record->partitions.front();
      record->partitions.pop_front();
    }
    delete record;
  }
};

ULONGLONG Le64(const BYTE* p) {
  ULONGLONG v = 0;
  // Runs from the last byte down because the lowest byte is stored first: 05 01 followed by zeros
  // gives 1 * 256 + 5 = 261.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool EndsWithNoCase(const CString& text, const char16_t* tail) {
  const int n = static_cast<int>(std::char_traits<char16_t>::length(tail));
  return text.GetLength() >= n && text.Right(n).CompareNoCase(tail) == 0;
}

}  // namespace

// Fills only the facts that fit the kind of image: the disk size for a .QPS set, file system code
// and used bytes for the rest. On failure the facts stay untouched.
bool ReadImageFactsThroughImgcore(const std::string& programFolder, const CString& imagePath, ImageFileFacts& facts) {
  void* library = Library(programFolder);
  if (!library || imagePath.IsEmpty()) return false;
  if (EndsWithNoCase(imagePath, u".QPS")) {
    auto getQpsInfo = reinterpret_cast<GetQpsInfoFn>(::dlsym(library, "GetQpsInfo"));
    if (!getQpsInfo) return false;
    DiskSetInfo* record = nullptr;
    const int result = getQpsInfo(imagePath.GetString(), &record);
    const ULONGLONG diskBytes = record ? record->diskBytes : 0;
    delete record;
    if (result != 0) return false;
    facts.diskBytes = diskBytes;
    return true;
  }
  auto getInfo = reinterpret_cast<GetInfoFn>(::dlsym(library, "GetInfo"));
  if (!getInfo) return false;
  BYTE record[kInfoRecordBytes] = {};
  if (getInfo(imagePath.GetString(), record) != 0) return false;
  facts.fileSystemCode = record[4];
  facts.dataBytes = Le64(record + 26);  // the imaged volume's used bytes
  return true;
}

// Only a failed load fills the error; a missing export is reported by the answer alone.
ImgcoreAnswer CheckImgcoreExports(const std::string& programFolder, std::initializer_list<const char*> names,
                                  ImgcoreLoadError* error) {
  void* library = Library(programFolder, error);
  if (!library) return ImgcoreAnswer::kNotLoaded;
  for (const char* name : names)
    if (!::dlsym(library, name)) return ImgcoreAnswer::kMissingExport;
  return ImgcoreAnswer::kOk;
}

ImgcoreAnswer ReadImageInfoThroughImgcore(const std::string& programFolder, const CString& imagePath,
                                          BYTE (&record)[107]) {
  void* library = Library(programFolder);
  if (!library) return ImgcoreAnswer::kNotLoaded;
  auto getInfo = reinterpret_cast<GetInfoFn>(::dlsym(library, "GetInfo"));
  if (!getInfo) return ImgcoreAnswer::kMissingExport;
  // Cleared first, so that bytes the library does not write read as zero.
  std::memset(record, 0, sizeof record);
  return getInfo(imagePath.GetString(), record) == 0 ? ImgcoreAnswer::kOk : ImgcoreAnswer::kFailed;
}

ImgcoreAnswer ReadFilePasswordThroughImgcore(const std::string& programFolder, const CString& imagePath,
                                             CString& password) {
  void* library = Library(programFolder);
  if (!library) return ImgcoreAnswer::kNotLoaded;
  auto getFilePassword = reinterpret_cast<GetFilePasswordFn>(::dlsym(library, "GetFilePassword"));
  if (!getFilePassword) return ImgcoreAnswer::kMissingExport;
  constexpr DWORD kCharacters = 100;
  char16_t buffer[kCharacters + 1] = {};
  // The library is told 100 characters while the buffer holds 101, which leaves room for the
  // closing zero set below.
  DWORD size = kCharacters;
  const int copied = getFilePassword(imagePath.GetString(), buffer, &size);
  // Only a negative result is a failure, and it leaves the password as it was.
  if (copied < 0) return ImgcoreAnswer::kFailed;
  buffer[kCharacters] = 0;
  password = CString(buffer);
  return ImgcoreAnswer::kOk;
}

ImgcoreAnswer ReadDiskSetThroughImgcore(const std::string& programFolder, const CString& setPath,
                                        std::vector<DiskSetPartition>& partitions, ULONGLONG* diskBytes) {
  // Emptied before anything can fail, so the caller never sees entries of an earlier set.
  partitions.clear();
  void* library = Library(programFolder);
  if (!library) return ImgcoreAnswer::kNotLoaded;
  auto getQpsInfo = reinterpret_cast<GetQpsInfoFn>(::dlsym(library, "GetQpsInfo"));
  if (!getQpsInfo) return ImgcoreAnswer::kMissingExport;
  DiskSetGuard guard;
  const int result = getQpsInfo(setPath.GetString(), &guard.record);
  // A success without a record counts as failed too. The guard frees whatever was handed out on
  // this return as well.
  if (result != 0 || !guard.record) return ImgcoreAnswer::kFailed;
  if (diskBytes) *diskBytes = guard.record->diskBytes;
  for (const PartitionImageInfo* p : guard.record->partitions) {
    if (!p) continue;
    DiskSetPartition part;
    part.present = p->imaged != 0;
    part.driveLetter = p->driveLetter;
    part.totalBytes = p->totalBytes;
    part.usedBytes = p->usedBytes;
    // The path field may be filled to its end without a closing zero, so the count stops at the
    // size of the array.
    std::size_t length = 0;
    while (length < std::size(p->path) && p->path[length] != 0) ++length;
    part.imagePath = CString(std::u16string(p->path, length).c_str());
    part.fileSystem = p->fileSystem;
    partitions.push_back(std::move(part));
  }
  return ImgcoreAnswer::kOk;
}
