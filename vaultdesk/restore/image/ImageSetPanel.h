// The image set panel of the restore source page, without a GUI toolkit:
// opens an image set through the image engine library (asking the set's
// password when it has one), shows its contents as one whole-disk map (a
// partition image set: one row per image file of the chain; a whole-disk
// set: one row per partition), collects the ticked rows and copies the
// chosen partition image's facts into the job document. Main thread only.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "vaultdesk/restore/image/DiskMaps.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CLocationNode;
class CTarvik32Doc;
class IUiServices;

namespace vaultdesk::restore {

inline constexpr char kImageRestoreStringModule[] = "VaultdeskImageRestore";
inline constexpr UINT kIdsBackupTime = 221;
inline constexpr UINT kMsgPasswordDialogFailed = 475;
inline constexpr UINT kIdsImageSetRoot = 1484;
inline constexpr UINT kIdsPartitionImageName = 1487;
inline constexpr UINT kMsgImgcoreNotLoaded = 57714;
inline constexpr UINT kMsgImgcoreExportMissing = 57715;
CString ImageRestoreString(UINT id);

inline constexpr int kImageSetPartitions = 0;
inline constexpr int kImageSetWholeDisk = 1;

// The facts of the chosen partition image, as the panel copies them into
// the document for the restore checks and the job writer.
struct ImageRestoreFacts {
  int fileSystemCode = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG usedBytes = 0;
  BYTE bootIndicator = 0xFF;
  bool operator==(const ImageRestoreFacts&) const = default;
};

// The readable fields of a 107-byte information record.
struct ImageInfoFields {
  BYTE fileSystem = 0;
  BYTE drive = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG usedBytes = 0;
  BYTE bootIndicator = 0;
  BYTE backupType = 0;
  FILETIME time{};
};
ImageInfoFields ParseImageInfoRecord(const BYTE (&record)[107]);
// "FAT16", "FAT32", "NTFS", "NTFS5", else "UNKNOWN".
CString ImageFileSystemName(DWORD code);
// "Full", "Differential" (2), "Incremental" (3).
CString ImageBackupTypeName(BYTE type);

struct ImageSetPanelEnvironment {
  CTarvik32Doc* document = nullptr;  // receives the chosen image's facts; may be null
  IUiServices* ui = nullptr;         // messages; null: none shown
  std::string programFolder;         // where libImgcore.so is; empty: the program's own
  const ITextMeasurer* measurer = nullptr;
  // The set password dialog over the stored password: kIdOk, kIdCancel,
  // or another result when the dialog failed.
  std::function<int(const CString& storedPassword)> verifyPassword;
  // The image files of the set a file belongs to; <= 0 when none. Empty:
  // the shell's finder over the file's Linux path.
  std::function<int(const CString& path, std::vector<CString>& files)> findImageFiles;
  // Whether a file exists. Empty: through the drive table.
  std::function<bool(const CString& path)> fileExists;
};

class CImageSetPanel {
 public:
  explicit CImageSetPanel(ImageSetPanelEnvironment environment);
  ~CImageSetPanel();
  CImageSetPanel(const CImageSetPanel&) = delete;
  CImageSetPanel& operator=(const CImageSetPanel&) = delete;

  void SetImage(const CString& path, int mode);
  void Refresh();
  void Clear();
  // One selected node: its path; several: the set path; none: empty. In the
  // partition mode the chosen image's facts go into the document.
  void GetSelectedImagePath(CString& out);
  void CollectSelection();
  int GetSelection(std::vector<CLocationNode*>& out) const;
  bool IsWholeSetSelected() const { return m_wholeSet; }
  int GetPartitionNodes(std::vector<CLocationNode*>& out) const;
  // The selected partitions' paths (the source page's answer); their count.
  int GetSelectedPartitions(std::vector<CString>& out);
  void SelectAll();
  void SelectByPath(const CString& path);

  void OnSize(int clientWidth, int clientHeight);
  const DiskMapScrollBars& ScrollBars() const { return m_bars; }
  int ContentHeight() const { return m_contentHeight; }
  ULONGLONG UsedBytes() const { return m_usedBytes; }
  const ImageRestoreFacts& LastFacts() const { return m_facts; }
  bool IsLoaded() const { return m_loaded; }
  int Mode() const { return m_mode; }
  const std::vector<std::unique_ptr<CDiskMapCtrl>>& Maps() const { return m_maps; }
  std::function<void()> onLayoutChanged;  // maps rebuilt: the view makes its windows again

 private:
  void BuildPartitionSet();
  void BuildWholeDiskSet();
  bool OpenImageFile(const CString& path, ImageInfoFields& fields, bool& libraryFailed);
  bool CheckPassword(const CString& path);
  bool LibraryReady(std::initializer_list<const char*> exports);
  void Message(UINT id, const CString& text);
  CDiskMapCtrl& AddMap(CLocationNode* root);
  void UpdateScrollBars();
  bool Exists(const CString& path) const;

  ImageSetPanelEnvironment m_env;
  CString m_path;
  int m_mode = kImageSetPartitions;
  std::unique_ptr<CLocationNode> m_rootNode;
  std::vector<std::unique_ptr<CLocationNode>> m_nodes;
  std::vector<CLocationNode*> m_diskModeNodes;
  std::vector<std::unique_ptr<CDiskMapCtrl>> m_maps;
  std::vector<CLocationNode*> m_selection;
  bool m_wholeSet = false;
  int m_contentHeight = 0, m_contentWidth = 0;
  int m_clientWidth = 0, m_clientHeight = 0;
  int m_scrollX = 0, m_scrollY = 0;
  DiskMapScrollBars m_bars;
  ULONGLONG m_usedBytes = 0;
  ImageRestoreFacts m_facts;
  bool m_loaded = false;
};

}  // namespace vaultdesk::restore
