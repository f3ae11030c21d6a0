// The file search dialog's behaviour without a toolkit: the job
// document's file nodes searched by a name pattern (the file-node list's
// own FindListNode), the hits as rows with their check states, the column
// sort, the check toggle and the restore target (the files' own place or
// another folder). The rows point at the document's nodes and own none.
// Main thread only.
#pragma once

#include "jobdef/document/DesktopNodes.h"
#include "platform/core/String.h"

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

class CTarvik32Doc;

namespace vaultdesk::tools {

// Control ids of the dialog.
inline constexpr int kIdSearchList = 1011;
inline constexpr int kIdSearchPattern = 1099;
inline constexpr int kIdSearchClear = 1101;
inline constexpr int kIdSearchOwnPlace = 1023;
inline constexpr int kIdSearchOtherFolder = 1024;
inline constexpr int kIdSearchFolderEdit = 1025;
inline constexpr int kIdSearchBrowse = 1022;
inline constexpr int kIdSearchApplyFolder = 1002;
inline constexpr int kIdSearchRestoreOptions = 1048;
inline constexpr int kIdSearchCount = 1237;

// Row check states (the list's state images).
enum class RowCheck { kUnchecked = 3, kChecked = 4, kPartly = 5 };

// What the dialog asks of the job document.
class IFileSearchHost {
 public:
  virtual ~IFileSearchHost() = default;
  // The document's file node list (searched, never changed).
  virtual filenode::wide::CFileNodeList* NodeList() = 0;
  // 1 checked, 2 partly checked, other values unchecked.
  virtual int PathCheck(const CString& fullPath) = 0;
  virtual void OnItemCheckChanged(const CString& sourceName, bool checked) = 0;
  // The same two by the row's node: a host whose nodes stand for others
  // (a catalogue's) answers for the node itself, whatever its path says.
  virtual int NodeCheck(filenode::wide::CFileNode& node) { return PathCheck(node.GetFullPathName()); }
  virtual void OnNodeCheckChanged(filenode::wide::CFileNode& node, bool checked) {
    OnItemCheckChanged(node.GetSourceFileName(), checked);
  }
  // True when the host keeps the marks itself: after a toggle every row is
  // read again (a folder's mark changes the files inside it).
  virtual bool KeepsChecks() const { return false; }
  virtual void SetRestoreToOtherFolder(bool other) = 0;
  virtual void SetRestoreFolder(const CString& folder) = 0;
  virtual void ShowRestoreOptions() = 0;
  // The main frame's page type (the compare page has no restore options).
  virtual int PageType() = 0;
};

// The job document as the dialog's host: its first file node list, the
// restore target fields and its restore options command. Every path is
// answered checked: the document keeps no per-path check.
std::unique_ptr<IFileSearchHost> MakeDocumentSearchHost(CTarvik32Doc& document);

struct FileSearchRow {
  filenode::wide::CFileNode* node = nullptr;
  CString name;
  CString folder;
  CString size;
  CString type;
  CString modified;
  CString state;
  RowCheck check = RowCheck::kUnchecked;
};

using SearchLocalTime = std::function<std::tm(std::time_t)>;
using SearchTypeName = std::function<CString(const CString& name, bool folder)>;

class CFileSearchModel {
 public:
  CFileSearchModel(IFileSearchHost& host, SearchLocalTime localTime, SearchTypeName typeName);

  // The dialog's start: own place chosen, count 0.
  void Start();
  // OK: the hits of `pattern` as rows; the pattern is remembered when it found any.
  void Search(const CString& pattern);
  // 1101: no rows, count 0.
  void ClearResults();
  // A click left of a row's label.
  void ToggleCheck(std::size_t row);
  void OnColumnClick(int column);
  void ChooseOwnPlace();
  void ChooseOtherFolder();
  // 1002, or a folder chosen by browsing: the document's restore folder
  // with a backslash at its end.
  void ApplyFolder(const CString& folder);
  void ShowRestoreOptions() { m_host.ShowRestoreOptions(); }

  const std::vector<FileSearchRow>& Rows() const { return m_rows; }
  const std::vector<CString>& Patterns() const { return m_patterns; }
  int Count() const { return m_count; }
  CString CountText() const;
  int SortMode() const { return m_sortMode; }
  bool FolderControlsShown() const { return m_folderShown; }
  bool RestoreOptionsShown() const { return m_optionsShown; }
  static std::vector<std::pair<int, CString>> Columns();

 private:
  FileSearchRow RowOf(filenode::wide::CFileNode* node);
  RowCheck CheckOf(filenode::wide::CFileNode& node);
  void Sort();

  IFileSearchHost& m_host;
  SearchLocalTime m_localTime;
  SearchTypeName m_typeName;
  std::vector<FileSearchRow> m_rows;
  std::vector<CString> m_patterns;
  int m_count = 0;
  int m_sortMode = 0;
  bool m_folderShown = false;
  bool m_optionsShown = true;
};

}  // namespace vaultdesk::tools
