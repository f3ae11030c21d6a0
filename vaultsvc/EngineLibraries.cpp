#include "vaultsvc/EngineLibraries.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

template <class T>
bool Resolve(void* library, const char* name, T& entry, const char16_t* failure,
             const std::function<void(const char16_t*)>& log) {
  entry = reinterpret_cast<T>(::dlsym(library, name));
  if (entry == nullptr) log(failure);
  return entry != nullptr;
}

}  // namespace

bool LoadEngineLibraries(const std::string& folder, EngineEntryPoints& entries,
                         const std::function<void(const char16_t*)>& log) {
  // An absolute path keeps dlopen off LD_LIBRARY_PATH, the run path and the
  // working folder: only the libraries installed beside the program run.
  void* auxcore = folder.empty() ? nullptr : ::dlopen((folder + "/" + kAuxcoreLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
  void* imgcore = folder.empty() ? nullptr : ::dlopen((folder + "/" + kImgcoreLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loader's reason goes to the program's standard error (the service
  // manager keeps it in the service's output file); the log has its line.
  if (auxcore == nullptr || imgcore == nullptr) std::fprintf(stderr, "Vaultsvc: %s\n", ::dlerror());
  if (auxcore == nullptr) {
    log(u"Load Auxcore.dll failed \r\n");
    return false;
  }
  if (imgcore == nullptr) {
    log(u"Load Imgcore.dll failed \r\n");
    return false;
  }
  bool all = true;
  all &= Resolve(auxcore, "StartRemoteBackup", entries.startRemoteBackup, u"Load StartRemoteBackup failed \r\n", log);
  all &= Resolve(auxcore, "StartRemoteRestore", entries.startRemoteRestore, u"Load StartRemoteRestore failed \r\n", log);
  all &= Resolve(auxcore, "StartLocalBackup", entries.startLocalBackup, u"Load StartLocalBackup failed \r\n", log);
  all &= Resolve(auxcore, "StartLocalRestore", entries.startLocalRestore, u"Load StartLocalRestore failed \r\n", log);
  all &= Resolve(auxcore, "StartBackupToCD", entries.startBackupToCD, u"Load StartBackupToCD failed \r\n", log);
  all &= Resolve(imgcore, "StartBackup", entries.startImageBackup, u"Load StartBackup(image) failed \r\n", log);
  all &= Resolve(imgcore, "StartRestore", entries.startImageRestore, u"Load StartRestore(image) failed \r\n", log);
  all &= Resolve(imgcore, "StartBackupToCD", entries.startImageBackupToCD, u"Load StartBackupToCD(image) failed \r\n", log);
  all &= Resolve(imgcore, "StartBackupHD", entries.startBackupHD, u"Load StartBackupHD(image) failed \r\n", log);
  all &= Resolve(imgcore, "StartRestoreHD", entries.startRestoreHD, u"Load StartRestoreHD(image) failed \r\n", log);
  return all;
}
