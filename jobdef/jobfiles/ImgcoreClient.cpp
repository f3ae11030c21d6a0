#include "jobdef/jobfiles/ImgcoreClient.h"

#include "imgcore/SetLocation.h"
#include "platform/files/FileSystem.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr char kImgcoreLibrary[] = "libImgcore.so";
constexpr std::size_t kInfoRecordBytes = 107;

using GetInfoFn = int (*)(const char16_t*, BYTE*);
using GetQpsInfoFn = int (*)(const char16_t*, DiskSetInfo**);

std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// The library of a folder, loaded once for the process.
void* Library(const std::string& programFolder) {
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  const std::string folder = programFolder.empty() ? ProgramFolder() : programFolder;
  if (folder.empty() || folder[0] != '/') return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  void*& handle = loaded[folder];
  if (!handle) handle = ::dlopen((folder + "/" + kImgcoreLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle;
}

ULONGLONG Le64(const BYTE* p) {
  ULONGLONG v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool EndsWithNoCase(const CString& text, const char16_t* tail) {
  const int n = static_cast<int>(std::char_traits<char16_t>::length(tail));
  return text.GetLength() >= n && text.Right(n).CompareNoCase(tail) == 0;
}

}  // namespace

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
