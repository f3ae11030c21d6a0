/*
 * Runs the file search behind the dialog: it finds nodes by pattern, turns them into display rows,
 * and handles their sorting, their marks and the restore target. CFileSearchModel reaches the job
 * solely through IFileSearchHost, and DocumentSearchHost is the implementation that forwards to a
 * CTarvik32Doc. Search fills the rows through RowOf, and ToggleCheck and Sort then work on those
 * rows and the nodes they point to. Those nodes belong to the host's list, so they must outlive
 * the rows.
 */
#include "vaultdesk/tools/files/FileSearch.h"

#include "platform/paths/ShownPaths.h"
#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/UiServices.h"
#include "platform/core/FileTime.h"
#include "vaultdesk/shell/DisplayFormat.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <algorithm>

namespace vaultdesk::tools {
namespace {

using Node = filenode::wide::CFileNode;

// The fallback is used when the string table gives no text for the id.
CString SearchText(UINT id, const char16_t* fallback) {
  CString text = LoadDeskString(id);
  return text.IsEmpty() ? CString(fallback) : text;
}

class DocumentSearchHost : public IFileSearchHost {
 public:
  explicit DocumentSearchHost(CTarvik32Doc& document) : m_document(document) {}
  filenode::wide::CFileNodeList* NodeList() override { return m_document.m_nodeLists[0].get(); }
  int PathCheck(const CString&) override { return 1; }
  void OnItemCheckChanged(const CString& sourceName, bool checked) override {
    m_document.OnItemCheckChanged(nullptr, sourceName, checked ? TRUE : FALSE);
  }
  void SetRestoreToOtherFolder(bool other) override { m_document.m_restoreToOtherLocation = other ? TRUE : FALSE; }
  void SetRestoreFolder(const CString& folder) override { m_document.m_restoreTargetFolder = folder; }
  void ShowRestoreOptions() override { m_document.ShowRestoreOptions(); }
  int PageType() override { return m_document.Ui().GetPageType(); }

 private:
  CTarvik32Doc& m_document;
};

// Exactly two levels: a direct parent does not count. `older` must not be null, or a node whose
// parent is at the top would match it; Sort rules nulls out first.
bool IsGrandparentOf(const Node* older, const Node* younger) {
  const Node* parent = younger->GetParent();
  return parent && parent->GetParent() == older;
}

}  // namespace

// The host keeps a reference, so the document must outlive it.
std::unique_ptr<IFileSearchHost> MakeDocumentSearchHost(CTarvik32Doc& document) {
  return std::make_unique<DocumentSearchHost>(document);
}

// typeName may be empty, which leaves the type column blank; localTime is called unchecked and
// must be set.
CFileSearchModel::CFileSearchModel(IFileSearchHost& host, SearchLocalTime localTime, SearchTypeName typeName)
    : m_host(host), m_localTime(std::move(localTime)), m_typeName(std::move(typeName)) {}

// OnColumnClick goes by these positions, so a reordered column needs its sort mode moved too.
std::vector<std::pair<int, CString>> CFileSearchModel::Columns() {
  return {{150, SearchText(137, u"Name")},  {230, SearchText(286, u"Folder")},   {70, SearchText(138, u"Size")},
          {100, SearchText(139, u"Type")},  {150, SearchText(140, u"Modified")}, {70, SearchText(141, u"Selection")}};
}

void CFileSearchModel::Start() {
  m_count = 0;
  m_optionsShown = m_host.PageType() != kPageCompare;
  ChooseOwnPlace();
}

CString CFileSearchModel::CountText() const {
  CString format = LoadDeskString(289);
  if (format.IsEmpty()) format = u"%d file(s) found";
  CString text;
  text.Format(format.GetString(), m_count);
  return text;
}

// Rows come in the found list's order; the current sort mode is not applied here. A pattern that
// found something is remembered once, however often it is searched.
void CFileSearchModel::Search(const CString& pattern) {
  m_rows.clear();
  filenode::wide::CFileNodeList found;
  filenode::wide::CFileNodeList* list = m_host.NodeList();
  const BOOL any = list && list->FindListNode(&found, pattern, TRUE);
  if (any && std::find(m_patterns.begin(), m_patterns.end(), pattern) == m_patterns.end()) m_patterns.push_back(pattern);
  m_rows.reserve(static_cast<std::size_t>(found.GetCount()));
  for (POSITION pos = found.GetHeadPosition(); pos;) {
    Node* node = found.NodeAt(pos);
    found.GetNext(pos);
    if (node) m_rows.push_back(RowOf(node));
  }
  // The found list only borrows the document's nodes.
  found.RemoveAll();
  m_count = static_cast<int>(m_rows.size());
}

FileSearchRow CFileSearchModel::RowOf(Node* node) {
  FileSearchRow row;
  row.node = node;
  row.name = node->GetFileName();
  const CString source = node->GetSourceFileName();
  // "C:\docs\a.txt" gives the folder "C:\docs"; a source without a backslash gives an empty one.
  const int slash = source.ReverseFind(u'\\');
  row.folder = slash >= 0 ? source.Left(slash) : CString();
  row.size = vaultdesk::FormatSize(node->GetFileSize());
  row.type = m_typeName ? m_typeName(row.name, node->IsDirNode() != FALSE) : CString();
  // The type name is what the type column sorts by.
  node->SetShortFileName(row.type);
  std::int64_t nanoseconds = 0;
  row.modified = vaultdesk::FormatFileDateTime(
      m_localTime(static_cast<std::time_t>(platform::FileTimeToUnix(node->GetLastWriteTime(), &nanoseconds))));
  // The host may bring the node's selection byte up to date as it answers.
  row.check = CheckOf(*node);
  const auto* extended = dynamic_cast<const CFileNodeEx1*>(node);
  row.state.Format(u"%u", static_cast<unsigned>(extended ? extended->GetSelectState() : 0));
  return row;
}

RowCheck CFileSearchModel::CheckOf(Node& node) {
  const int check = m_host.NodeCheck(node);
  return check == 1 ? RowCheck::kChecked : check == 2 ? RowCheck::kPartly : RowCheck::kUnchecked;
}

void CFileSearchModel::ClearResults() {
  m_rows.clear();
  m_count = 0;
}

void CFileSearchModel::ToggleCheck(std::size_t index) {
  if (index >= m_rows.size()) return;
  FileSearchRow& row = m_rows[index];
  // A partly marked row becomes unchecked, not checked, so fully marking it takes a second toggle.
  row.check = row.check == RowCheck::kUnchecked ? RowCheck::kChecked : RowCheck::kUnchecked;
  m_host.OnNodeCheckChanged(*row.node, row.check != RowCheck::kUnchecked);
  // For a host that keeps no marks the row's own state must stand: DocumentSearchHost answers 1
  // for every path, so reading the rows again would undo the toggle.
  if (!m_host.KeepsChecks()) return;
  // The host's marks are the truth: a folder's mark reaches the files
  // found inside it, and the state column follows.
  for (FileSearchRow& each : m_rows) {
    each.check = CheckOf(*each.node);
    const auto* extended = dynamic_cast<const CFileNodeEx1*>(each.node);
    each.state.Format(u"%u", static_cast<unsigned>(extended ? extended->GetSelectState() : 0));
  }
}

// Even modes ascend and the odd one after each descends. Column 2 goes to mode 2, then 3, then 2
// again. The mode starts at 0, so a first click on the name column already gives 1, descending.
// Column 5 does not sort.
void CFileSearchModel::OnColumnClick(int column) {
  if (column == 0) {
    m_sortMode = m_sortMode == 0 ? 1 : 0;
  } else if (column >= 1 && column <= 4) {
    static constexpr int kEven[] = {0, 10, 2, 4, 6};
    const int even = kEven[column];
    m_sortMode = m_sortMode == even ? even + 1 : even;
  } else {
    return;
  }
  Sort();
}

void CFileSearchModel::Sort() {
  const int mode = m_sortMode;
  const bool descending = mode % 2 == 1;
  auto keyCompare = [mode](Node* a, Node* b) -> int {
    switch (mode) {
      case 0: case 1: case 10: case 11: return a->GetFileName().CompareNoCase(b->GetFileName().GetString());
      case 2: case 3: {
        const auto x = a->GetFileSize(), y = b->GetFileSize();
        // Compared rather than subtracted, since a difference of large sizes might not fit the int
        // result.
        return x < y ? -1 : x > y ? 1 : 0;
      }
      // RowOf stored the type name in this field when it made the row.
      case 4: case 5: return a->GetShortFileName().CompareNoCase(b->GetShortFileName().GetString());
      case 6: case 7: {
        const auto x = platform::FileTimeToU64(a->GetLastWriteTime()), y = platform::FileTimeToU64(b->GetLastWriteTime());
        return x < y ? -1 : x > y ? 1 : 0;
      }
      default: return 0;
    }
  };
  // A merge sort: the grandparent rule is no strict order, and a merge
  // never reads past the rows whatever the comparison answers.
  std::stable_sort(m_rows.begin(), m_rows.end(), [&](const FileSearchRow& ra, const FileSearchRow& rb) {
    Node* a = ra.node;
    Node* b = rb.node;
    if (!a || !b) return a && !b;
    // Tested before the sort direction is looked at, so a grandparent precedes its grandchild in
    // descending order too.
    if (IsGrandparentOf(a, b)) return true;
    if (IsGrandparentOf(b, a)) return false;
    const bool da = a->IsDirNode() != FALSE, db = b->IsDirNode() != FALSE;
    // Folders come first when ascending and last when descending.
    if (da != db) return descending ? db : da;
    const int c = keyCompare(a, b);
    return descending ? c > 0 : c < 0;
  });
}

void CFileSearchModel::ChooseOwnPlace() {
  m_host.SetRestoreToOtherFolder(false);
  m_folderShown = false;
}

// Sets the host's flag and shows the folder controls; the folder itself arrives separately through
// ApplyFolder, which leaves the flag alone.
void CFileSearchModel::ChooseOtherFolder() {
  m_host.SetRestoreToOtherFolder(true);
  m_folderShown = true;
}

void CFileSearchModel::ApplyFolder(const CString& folder) {
  // Typed or chosen as a Linux path, the folder goes into the job in its
  // Windows form; one no drive holds stays as typed, for the restore's
  // start to refuse by name.
  const std::optional<CString> stored = platform::StoredPath(folder.str());
  if (!stored) {
    m_host.SetRestoreFolder(folder);
    return;
  }
  CString target = *stored;
  // A stored "D:\data" becomes "D:\data\", while "D:\" stays as it is. The empty test comes first
  // because the index would otherwise be -1.
  if (target.IsEmpty() || target[target.GetLength() - 1] != u'\\') target += u"\\";
  m_host.SetRestoreFolder(target);
}

}  // namespace vaultdesk::tools
