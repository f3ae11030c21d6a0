// Opening a file backup set on the restore source page: libAuxcore.so
// loaded by absolute path from the program folder (never through the
// search path) and its exports found by name; the set's format version, its
// stored password checked in the set password dialog, its catalog read and
// shown in the contents tree, and the list of its runs by backup date. Each
// engine call is synchronous; every catalog and engine goes back through
// DelCatalog before an open returns. Main thread only.
#pragma once

#include "auxcore/AuxcoreExports.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

class CTarvik32Doc;
class CBakDirView;
class IUiServices;

namespace vaultdesk::restore {

inline constexpr char kAuxcoreLibraryName[] = "libAuxcore.so";
inline constexpr UINT kMsgWrongPassword = 476;
inline constexpr UINT kMsgPasswordDialogFailed = 475;
inline constexpr UINT kMsgSetReadFailed = 489;
inline constexpr UINT kMsgNotAFileSet = 1353;
inline constexpr UINT kMsgNotAnImageSet = 9023;
inline constexpr UINT kMsgLibraryMissing = 57714;
inline constexpr UINT kMsgExportMissing = 57715;
inline constexpr int kEngineCancelled = 1121;
// Password buffers: older sets keep up to 260 characters, newer ones the
// engine's kFilePasswordBufferBytes.
inline constexpr DWORD kV4PasswordBufferBytes = 520;

// The restore page's exports of the engine library.
struct AuxcoreRestoreCalls {
  GetBackupFileVersionFn getBackupFileVersion = nullptr;
  GetFilePasswordFn getFilePassword = nullptr;
  ExportGetCatalogFn getCatalog = nullptr;
  ExportGetCatalogV4Fn getCatalogV4 = nullptr;
  ExportGetAccumulateRestoreFn getAccumulateRestore = nullptr;
  DelCatalogFn delCatalog = nullptr;
  GetBackupDateAndTimeFn getBackupDateAndTime = nullptr;
  VirifyV4PasswordFn virifyV4Password = nullptr;
};

// libAuxcore.so of `programFolder` (empty: the running program's folder),
// loaded once per process and kept. When it cannot be loaded the user is
// told (57714 with the library's path) and the answer is null.
void* LoadAuxcoreChecked(const std::string& programFolder, IUiServices& ui);
// The library's full path that LoadAuxcoreChecked loads.
std::string AuxcoreLibraryPath(const std::string& programFolder);
// Finds every export; false when one is missing (57715 is shown).
bool FindAuxcoreRestoreCalls(void* library, IUiServices& ui, AuxcoreRestoreCalls& calls);

// The set password dialog's check of a typed password against the stored
// one: version 5 and above in the job files' stored-password form
// (case-sensitive), older sets through VirifyV4Password. A mismatch shows
// 476; an older set whose library or export is missing never matches and
// shows nothing.
bool CheckSetPassword(IUiServices& ui, const std::string& programFolder, const CString& stored, DWORD version,
                      const CString& typed);

// The opening state of one source page.
class CSetOpener {
 public:
  CSetOpener(CTarvik32Doc& document, IUiServices& ui, std::string programFolder, bool filePage)
      : m_document(document), m_ui(ui), m_programFolder(std::move(programFolder)), m_filePage(filePage) {}

  void SetTree(CBakDirView* tree) { m_tree = tree; }
  // Shows or hides the catalog area (tree, list, splitter, date box).
  std::function<void(bool)> showCatalogArea;
  // Hands an image set to the image set panel (mode 1 whole disk, 0 partition).
  std::function<void(const CString& path, int mode)> setImage;

  // Dispatch of a chosen file or list row by its extension.
  void OpenSetFile(const CString& path, bool openDirectly);
  // The set's runs by backup date into the date list; the oldest selected.
  // False when it told the user why the runs could not be read.
  bool FillBackupDates(const CString& path);
  // The selected run's catalog is opened.
  void OnBackupDateChanged(int selectedItem);
  // 1 when the set's catalog was opened and is shown, else 0.
  int OpenBackupSet(const CString& path);

  DWORD SetVersion() const { return m_setVersion; }
  const std::vector<CString>& CatalogPaths() const { return m_catalogPaths; }
  // The date box's items: text and index into CatalogPaths.
  const std::vector<std::pair<CString, int>>& DateItems() const { return m_dateItems; }
  int SelectedDateIndex() const { return m_selectedDate; }

 private:
  CTarvik32Doc& m_document;
  IUiServices& m_ui;
  std::string m_programFolder;
  bool m_filePage;
  CBakDirView* m_tree = nullptr;
  DWORD m_setVersion = 0;
  std::vector<CString> m_catalogPaths;
  std::vector<std::pair<CString, int>> m_dateItems;
  int m_selectedDate = -1;
};

// The date box's text of a backup time: "mm/dd/yy h:mm:ss AM" in local time.
CString BackupDateText(const FILETIME& time);

}  // namespace vaultdesk::restore
