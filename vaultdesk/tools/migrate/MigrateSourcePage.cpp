/*
 * Keeps two independent folders, the checked one that becomes the migration's source and the
 * selected one whose set files are listed. A listed file shows a mark just when both are the same
 * node, so a change of either one recomputes the marks. Both are plain pointers into the tree and
 * have to be dropped before the tree is built anew.
 */
#include "vaultdesk/tools/migrate/MigrateSourcePage.h"

#include "platform/files/FileAttributes.h"
#include "platform/files/FindFile.h"
#include "vaultdesk/locations/NodeFormat.h"

namespace vaultdesk::migrate {

CMigrateSourcePage::CMigrateSourcePage() : m_model(CDestTreeModel::Kind::kLocal, m_selection) {}

void CMigrateSourcePage::Rebuild() {
  m_checked = nullptr;
  m_selected = nullptr;
  m_files.clear();
  m_model.Populate();
}

// With one checked folder at a time, the ancestors can be cleared outright, without asking whether
// a sibling still needs their partial mark.
void CMigrateSourcePage::Uncheck(CLocationNode* node) {
  m_selection.SetStateRecursive(node, CLocationNode::kUnchecked);
  for (CLocationNode* n = node; n; n = n->GetParent())
    if (n->HasCheckBox()) m_selection.SetNodeState(n, CLocationNode::kUnchecked);
}

bool CMigrateSourcePage::ToggleItem(CLocationNode* node) {
  // Only a drive or a folder on one holds sets; the computer takes no mark.
  if (!node || !node->HasCheckBox() || !CDestTreeModel::FindDriveNode(node)) return false;
  CLocationNode* previous = m_checked;
  if (previous) Uncheck(previous);
  m_checked = nullptr;
  // A click on the folder already checked ends here with nothing checked; another folder takes
  // over the mark.
  if (previous != node) {
    m_selection.SetNodeState(node, CLocationNode::kChecked);
    m_selection.UpdateParentStates(node);
    m_checked = node;
  }
  for (SetFileRow& row : m_files) row.checked = m_checked && m_checked == m_selected;
  return true;
}

CString CMigrateSourcePage::SourceFolder() const {
  if (!m_checked) return CString();
  CString path = m_checked->GetPath();
  path.Trim();
  return path;
}

void CMigrateSourcePage::SelectFolder(CLocationNode* node) {
  m_files.clear();
  m_selected = node && CDestTreeModel::FindDriveNode(node) ? node : nullptr;
  if (!m_selected) return;
  CString folder = m_selected->GetPath();
  folder.Trim();
  if (folder.IsEmpty()) return;
  // "D:\Sets" needs the separator before the pattern, while the root "D:\" already ends in one.
  if (folder.Right(1) != u"\\") folder += u"\\";
  // The three kinds of set file, each kind together, as the engine takes them.
  for (const char16_t* pattern : {u"*.qbf", u"*.QBS", u"*.qpf"}) {
    WIN32_FIND_DATAW data{};
    platform::FindHandle find = platform::FindFirstFileW((folder + pattern).GetString(), &data);
    if (!find.IsValid()) continue;
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const CFileSystemNode file(data);
      SetFileRow row;
      row.name = data.cFileName;
      // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
      row.size = FormatByteSize((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
      row.date = FormatNodeDate(&file);
      row.path = folder + data.cFileName;
      row.checked = m_checked && m_checked == m_selected;
      m_files.push_back(std::move(row));
    } while (platform::FindNextFileW(find, &data));
  }
}

}  // namespace vaultdesk::migrate
