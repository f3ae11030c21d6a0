#include "vaultdesk/restore/wizard/SetOpening.h"

#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/restore/wizard/RestoreStrings.h"
#include "vaultdesk/restore/wizard/SetLocator.h"
#include "vaultdesk/shell/DisplayFormat.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include "jobdef/JobPassword.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>

namespace vaultdesk::restore {

namespace {

std::string RunningProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

template <typename T>
bool FindExport(void* library, const char* name, T& out) {
  out = reinterpret_cast<T>(::dlsym(library, name));
  return out != nullptr;
}

bool EndsWithSetExtension(const CString& path, const char16_t* a, const char16_t* b) {
  CString tail = path.Right(4);
  tail.Trim();
  // Any case: a set copied by hand may carry ".qbs".
  return tail.CompareNoCase(a) == 0 || tail.CompareNoCase(b) == 0;
}

// Frees what a catalog read handed out, on every path. The older reader's
// list object is the caller's once it is emptied.
void FreeCatalog(const AuxcoreRestoreCalls& calls, CCatalogEntryList*& list, CBackupSetEngine*& engine, bool old) {
  calls.delCatalog(&list, &engine);
  if (old) delete list;
  list = nullptr;
  engine = nullptr;
}

}  // namespace

std::string AuxcoreLibraryPath(const std::string& programFolder) {
  const std::string folder = programFolder.empty() ? RunningProgramFolder() : programFolder;
  return folder + "/" + kAuxcoreLibraryName;
}

void* LoadAuxcoreChecked(const std::string& programFolder, IUiServices& ui) {
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  const std::string path = AuxcoreLibraryPath(programFolder);
  void* handle = nullptr;
  if (!path.empty() && path[0] == '/') {
    std::lock_guard<std::mutex> guard(lock);
    void*& kept = loaded[path];
    if (!kept) kept = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    handle = kept;
  }
  if (!handle) ShowRestoreMessageWith(ui, kMsgLibraryMissing, CString(path.c_str()));
  return handle;
}

bool FindAuxcoreRestoreCalls(void* library, IUiServices& ui, AuxcoreRestoreCalls& calls) {
  const bool complete = library && FindExport(library, "GetBackupFileVersion", calls.getBackupFileVersion) &&
                        FindExport(library, "GetFilePassword", calls.getFilePassword) &&
                        FindExport(library, "ExportGetCatalog", calls.getCatalog) &&
                        FindExport(library, "ExportGetCatalogV4", calls.getCatalogV4) &&
                        FindExport(library, "ExportGetAccumulateRestore", calls.getAccumulateRestore) &&
                        FindExport(library, "DelCatalog", calls.delCatalog) &&
                        FindExport(library, "GetBackupDateAndTime", calls.getBackupDateAndTime) &&
                        FindExport(library, "VirifyV4Password", calls.virifyV4Password);
  if (!complete) ShowRestoreMessageWith(ui, kMsgExportMissing, CString(kAuxcoreLibraryName));
  return complete;
}

bool CheckSetPassword(IUiServices& ui, const std::string& programFolder, const CString& stored, DWORD version,
                      const CString& typed) {
  if (version >= 5) {
    if (EncodePassword(typed) == stored) return true;
    ShowRestoreMessage(ui, kMsgWrongPassword);
    return false;
  }
  // The older form is the engine's to compare; without it nothing matches.
  const std::string path = AuxcoreLibraryPath(programFolder);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  VirifyV4PasswordFn verify = nullptr;
  const bool found = FindExport(library, "VirifyV4Password", verify);
  const bool equal = found && verify(stored.GetString(), typed.GetString()) == 0;
  ::dlclose(library);
  if (!found) return false;
  if (!equal) ShowRestoreMessage(ui, kMsgWrongPassword);
  return equal;
}

CString BackupDateText(const FILETIME& time) {
  const std::optional<std::tm> local = vaultdesk::LocalTimeOf(time);
  return local ? FormatFileDateTime(*local) : CString();
}

void CSetOpener::OpenSetFile(const CString& path, bool openDirectly) {
  m_document.m_backupSetPath = LatestNumberedPath(path);
  if (EndsWithSetExtension(path, u".QBS", u".QBF")) {
    if (m_tree) m_tree->ClearCatalog();
    if (openDirectly) {
      OpenBackupSet(path);
    } else {
      if (!FillBackupDates(path)) return;
      // A set none of whose runs gives its backup time (a volume cut
      // short, a damaged catalogue) would open to nothing without a word.
      if (m_dateItems.empty()) {
        ShowRestoreMessage(m_ui, kMsgSetReadFailed);
        return;
      }
      OnBackupDateChanged(m_selectedDate);
    }
    return;
  }
  const bool image = EndsWithSetExtension(path, u".QPS", u".QPF");
  if (!m_filePage && image) {
    if (showCatalogArea) showCatalogArea(false);
    if (setImage) setImage(path, path.Right(4).CompareNoCase(u".QPS") == 0 ? 1 : 0);
    return;
  }
  if (image) return;  // an image set chosen on the file page: nothing to do
  ShowRestoreMessage(m_ui, m_filePage ? kMsgNotAFileSet : kMsgNotAnImageSet);
}

bool CSetOpener::FillBackupDates(const CString& path) {
  // The runs of the set chosen before are not this set's.
  m_dateItems.clear();
  m_selectedDate = -1;
  m_catalogPaths.clear();
  void* library = LoadAuxcoreChecked(m_programFolder, m_ui);
  if (!library) return false;
  GetBackupDateAndTimeFn dateOf = nullptr;
  if (!FindExport(library, "GetBackupDateAndTime", dateOf)) {
    ShowRestoreMessageWith(m_ui, kMsgExportMissing, CString(kAuxcoreLibraryName));
    return false;
  }
  const auto linux = platform::ToLinuxPath(path.str());
  std::vector<std::string> found;
  if (linux) FindBackupSets(*linux, found);
  // Ascending backup time; the whole 64-bit time counts.
  std::vector<ULONGLONG> times;
  for (const std::string& catalog : found) {
    const auto windows = platform::ToWindowsPath(catalog);
    if (!windows) continue;
    FILETIME when{};
    dateOf(windows->GetString(), &when);
    const ULONGLONG ticks = platform::FileTimeToU64(when);
    size_t at = times.size();
    while (at > 0 && times[at - 1] >= ticks) --at;
    times.insert(times.begin() + static_cast<std::ptrdiff_t>(at), ticks);
    m_catalogPaths.insert(m_catalogPaths.begin() + static_cast<std::ptrdiff_t>(at), *windows);
  }
  if (m_catalogPaths.empty()) return true;
  for (size_t i = 0; i < m_catalogPaths.size(); ++i) {
    FILETIME when{};
    dateOf(m_catalogPaths[i].GetString(), &when);
    if (platform::FileTimeToU64(when) == 0) continue;
    m_dateItems.emplace_back(BackupDateText(when), static_cast<int>(i));
  }
  m_selectedDate = m_dateItems.empty() ? -1 : 0;
  return true;
}

void CSetOpener::OnBackupDateChanged(int selectedItem) {
  CString path;
  if (selectedItem >= 0 && static_cast<size_t>(selectedItem) < m_dateItems.size()) {
    const int index = m_dateItems[static_cast<size_t>(selectedItem)].second;
    if (index >= 0 && static_cast<size_t>(index) < m_catalogPaths.size()) path = m_catalogPaths[static_cast<size_t>(index)];
    m_selectedDate = selectedItem;
  }
  m_document.m_backupSetPath = path;
  OpenBackupSet(path);
}

int CSetOpener::OpenBackupSet(const CString& path) {
  if (path.IsEmpty() || !FileExistsW(path)) return 0;
  void* library = LoadAuxcoreChecked(m_programFolder, m_ui);
  if (!library) return 0;
  AuxcoreRestoreCalls calls;
  if (!FindAuxcoreRestoreCalls(library, m_ui, calls)) return 0;

  const int version = calls.getBackupFileVersion(path.GetString());
  m_setVersion = version < 0 ? 0 : static_cast<DWORD>(version);
  const bool old = m_setVersion < 5;
  // The length is the buffer's size in bytes.
  DWORD bytes = old ? kV4PasswordBufferBytes : static_cast<DWORD>(kFilePasswordBufferBytes);
  std::vector<char16_t> buffer(bytes / sizeof(char16_t) + 1, u'\0');
  if (calls.getFilePassword(path.GetString(), buffer.data(), &bytes) == -1) {
    ShowRestoreMessage(m_ui, kMsgSetReadFailed);
    return 0;
  }
  buffer.back() = u'\0';
  // Older sets hand back their 8-bit stored text (ANSI code page, `bytes`
  // long); newer ones UTF-16.
  CString stored;
  if (old) {
    const char* raw = reinterpret_cast<const char*>(buffer.data());
    const size_t size = std::min<size_t>(bytes, kV4PasswordBufferBytes);
    stored = CString(platform::FromCodePage(std::string_view(raw, ::strnlen(raw, size))).c_str());
  } else {
    stored = CString(buffer.data());
  }

  int dialog = kIdOk;
  if (!stored.IsEmpty()) {
    SetPasswordRequest request;
    request.storedPassword = stored;
    request.setVersion = m_setVersion;
    const std::string folder = m_programFolder;
    IUiServices& ui = m_ui;
    const DWORD setVersion = m_setVersion;
    request.accept = [&ui, folder, stored, setVersion](const CString& typed) {
      return CheckSetPassword(ui, folder, stored, setVersion, typed);
    };
    dialog = m_ui.RunSetPasswordDialog(request);
  }

  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  const int read = (old ? calls.getCatalogV4 : calls.getCatalog)(&list, path.GetString(), &engine);
  if (read != 0) {
    FreeCatalog(calls, list, engine, old);
    if (read != kEngineCancelled) ShowRestoreMessage(m_ui, kMsgSetReadFailed);
    return 0;
  }
  m_document.m_accumulativeRestore = engine ? static_cast<DWORD>(calls.getAccumulateRestore(&engine)) : 0;
  if (m_document.m_accumulativeRestore != 0) m_document.m_restore.replace = 3;

  if (dialog == kIdOk) {
    const int built = m_tree && list ? m_tree->LoadCatalogTree(list) : -1;
    FreeCatalog(calls, list, engine, old);
    if (built != 0) {
      if (m_tree) m_tree->ClearCatalog();
      ShowRestoreMessage(m_ui, kMsgSetReadFailed);
      return 0;
    }
    if (showCatalogArea) showCatalogArea(true);
    return 1;
  }
  FreeCatalog(calls, list, engine, old);
  if (dialog != kIdCancel) ShowRestoreMessage(m_ui, kMsgPasswordDialogFailed);
  return 0;
}

}  // namespace vaultdesk::restore
