/*
 * Keeps the rows of the profile list and the nodes of the folder tree, both fed by the shell
 * helper passed in. Rows come either from the standard locators or from a document's saved paths,
 * and both routes drop folders that don't exist before inserting. The tree starts at the desktop
 * root and grows one level at a time, as Initialize and then Expand hand nodes to Fill.
 */
#include "vaultdesk/backup/options/ProfileItemControls.h"

#include <algorithm>

namespace vaultdesk::options {

size_t CProfileItemList::InsertProfileItem(size_t index, const ProfileItemRecord& record) {
  index = std::min(index, m_rows.size());
  m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(index), record);
  return index;
}

void CProfileItemList::DeleteRow(size_t index) {
  if (index < m_rows.size()) m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(index));
}

void CProfileItemList::CollectStandardItems(CShellHelper& helper, std::vector<ProfileItemRecord>& out) {
  for (ProfileKey key : {ProfileKey::Outlook, ProfileKey::ProfileFolder, ProfileKey::MailStore, ProfileKey::Favorites,
                         ProfileKey::Fonts, ProfileKey::AddressBook, ProfileKey::Desktop}) {
    ProfileItemRecord r;
    LocateProfileItem(key, helper, r);
    out.push_back(std::move(r));
  }
}

void CProfileItemList::AddStandardProfileItems() {
  std::vector<ProfileItemRecord> found;
  // A record is pushed for each key even when nothing was located, so the rotation below has a
  // first element to move.
  CollectStandardItems(m_helper, found);
  // Outlook data is asked first but listed last.
  std::rotate(found.begin(), found.begin() + 1, found.end());
  for (const ProfileItemRecord& r : found)
    if (!r.path.IsEmpty() && IsExistingFolder(r.path)) InsertProfileItem(m_rows.size(), r);
}

void CProfileItemList::FillFromPathList(const std::vector<MyProfileItem>& items) {
  if (items.empty()) return;
  std::vector<ProfileItemRecord> standard;
  CollectStandardItems(m_helper, standard);
  for (size_t i = 0; i < items.size(); ++i) {
    const MyProfileItem& item = items[i];
    if (!IsExistingFolder(item.path)) continue;
    ProfileItemRecord r;
    r.displayName = item.displayName;
    r.path = item.path;
    r.icon = m_helper.GetFileIconIndex(item.path);
    for (const ProfileItemRecord& s : standard)
      if (!s.displayName.IsEmpty() && s.displayName.CompareNoCase(item.displayName) == 0) {
        r.icon = s.icon;
        break;
      }
    // Skipped items still count in i, so it can pass the row count and is then clamped. On an
    // empty list where only items 0 and 2 exist, item 2 asks for index 2 and lands at 1, so the
    // order holds.
    InsertProfileItem(i, r);
  }
}

CFolderTreeModel::~CFolderTreeModel() { Clear(); }

void CFolderTreeModel::Clear() {
  // Iterative, whatever the depth the user opened.
  std::vector<std::unique_ptr<Node>> pending;
  if (m_root) pending.push_back(std::move(m_root));
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    // The children are moved out before n is destroyed at the end of the pass, so no destructor
    // recurses down the tree.
    for (auto& c : n->children) pending.push_back(std::move(c));
  }
  m_nodes = 0;
}

void CFolderTreeModel::Fill(Node* node) {
  // Set before the enumeration, so a folder that fails to list stays empty and Expand won't ask
  // for it again.
  node->expandedOnce = true;
  ++m_enumerations;
  if (m_helper.EnumChildren(node->record) != 0) return;
  while (const ShellItemRecord* r = m_helper.NextRecord()) {
    auto child = std::make_unique<Node>();
    child->record = *r;
    // A plain pointer is enough: each node has its own heap allocation, so growth of a children
    // vector doesn't move it.
    child->parent = node;
    node->children.push_back(std::move(child));
    ++m_nodes;
  }
}

void CFolderTreeModel::Initialize() {
  Clear();
  const ShellItemRecord* desktop = m_helper.AddDesktopRoot();
  m_root = std::make_unique<Node>();
  m_root->record = *desktop;
  m_nodes = 1;
  Fill(m_root.get());
}

void CFolderTreeModel::Expand(Node* node) {
  if (!node || node->expandedOnce || node == m_root.get()) return;
  Fill(node);
}

}  // namespace vaultdesk::options
