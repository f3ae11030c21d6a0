/*
 * Walks an FTP server's folders over one borrowed connection and turns each listing into tree
 * nodes. Init makes the root and lists it at once; deeper folders wait for a ListFolder call.
 * ItemPath derives a server path from the parent links, and both the listing and the shown path
 * build on it.
 */
#include "vaultdesk/locations/FtpBrowse.h"

#include <algorithm>

CFtpBrowseModel::CFtpBrowseModel(CFtpConnection& connection, int kind) : m_connection(connection), m_kind(kind) {}

CLocationNode* CFtpBrowseModel::Init() {
  m_root = std::make_unique<CLocationNode>(CLocationNode::kKindFolder, CString(u"/"), CString(u"/"));
  m_root->SetHasCheckBox(false);
  ListFolder(m_root.get());
  return m_root.get();
}

bool CFtpBrowseModel::HasKindExtension(const CString& name) const {
  const char16_t* ext = m_kind == kFtpKindCatalogue ? u".QBS" : u".QBF";
  if (name.GetLength() < 4) return false;
  return platform::EqualsNoCase(name.Right(4).str(), ext);
}

// Built from the leaf upwards: "a.QBS" becomes "sets/a.QBS", then "/sets/a.QBS". The root's own
// "/" already ends in a slash, so none is added there.
CString CFtpBrowseModel::ItemPath(const CLocationNode* node) {
  if (!node) return CString();
  CString path = node->Name();
  for (const CLocationNode* p = node->GetParent(); p; p = p->GetParent()) {
    const CString& above = p->Name();
    path = (above.GetLength() > 0 && above[above.GetLength() - 1] == u'/' ? above : above + u"/") + path;
  }
  return path;
}

int CFtpBrowseModel::ListFolder(CLocationNode* node) {
  if (!node) return -1;
  std::vector<FtpEntry> entries;
  if (!m_connection.ListFolderEntries(ItemPath(node), &entries)) return -1;
  std::stable_sort(entries.begin(), entries.end(), [](const FtpEntry& a, const FtpEntry& b) {
    return platform::CompareNoCase(a.name.str(), b.name.str()) < 0;
  });
  // Reached only after a good listing, so a refusal leaves the old children in place.
  node->RemoveChildren();
  int folders = 0;
  for (const FtpEntry& entry : entries) {
    if (!entry.folder && !HasKindExtension(entry.name)) continue;  // other files are not offered
    auto child = std::make_unique<CFileSystemNode>(entry.name, entry.folder ? CLocationNode::kKindFolder
                                                                            : CLocationNode::kKindFile);
    child->SetSize(entry.size);
    child->SetDate(entry.time);
    child->SetHasCheckBox(false);
    CLocationNode* added = node->AddChild(std::move(child));
    // The path comes from the parent links, so the child must be attached first.
    added->SetPath(ItemPath(added));
    if (entry.folder) ++folders;
  }
  return folders;
}

// With "/sets/a.QBS" shown and "/old" selected, the result is "/old/a.QBS".
CString CFtpBrowseModel::ShownPathAfter(const CLocationNode* node, const CString& shownBefore) const {
  const int slash = shownBefore.ReverseFind(u'/');
  const CString kept = slash < 0 ? shownBefore : shownBefore.Mid(slash + 1);
  CString shown = ItemPath(node);
  if (!HasKindExtension(shown) && HasKindExtension(kept)) {
    if (shown.IsEmpty() || shown[shown.GetLength() - 1] != u'/') shown += u"/";
    shown += kept;
  }
  return shown;
}
