#include "vaultdesk/tools/files/CatalogSearch.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/UiServices.h"
#include "platform/core/FileTime.h"
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/LocationNode.h"

#include <utility>
#include <vector>

namespace vaultdesk::tools {
namespace {

using Node = filenode::wide::CFileNode;

constexpr DWORD kAttributeFolder = 0x10;
constexpr DWORD kAttributeArchive = 0x20;

}  // namespace

CString NoOpenSetText() {
  return u"No backup set is open. Choose a set on the restore page and open it first: the search looks through "
         u"the files of the opened set.";
}

CCatalogSearchHost::CCatalogSearchHost(CTarvik32Doc& document, CBakDirView& tree) : m_document(document), m_tree(tree) {
  try {
    Mirror();
  } catch (...) {
    m_catalog.clear();
    m_nodes.FreeSubtrees();
    throw;
  }
}

CCatalogSearchHost::~CCatalogSearchHost() {
  // Every copy sits in the flat list alone (none in a child list), so this
  // frees each exactly once.
  m_nodes.FreeSubtrees();
}

bool CCatalogSearchHost::HasOpenSet(CBakDirView& tree) {
  return tree.GetCheckModel() && !tree.TreeChildren(nullptr).empty();
}

void CCatalogSearchHost::Mirror() {
  if (!HasOpenSet(m_tree)) return;
  // Depth first, in the catalogue's own order: a folder before what it
  // holds, so the copies' parents exist when their children are made.
  struct Step {
    const CLocationNode* node;
    Node* parent;
  };
  std::vector<Step> pending;
  const std::vector<CLocationNode*>& computers = m_tree.TreeChildren(nullptr);
  for (auto it = computers.rbegin(); it != computers.rend(); ++it)
    for (auto child = (*it)->Children().rbegin(); child != (*it)->Children().rend(); ++child)
      pending.push_back({child->get(), nullptr});
  DWORD number = 0;
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    const auto* entry = dynamic_cast<const CCatalogNode*>(step.node);
    if (!entry) continue;
    const bool folder = entry->GetTypeCode() != CCatalogNode::kTypeFile;
    auto* copy = new CFileNodeEx1();
    // Listed at once: the list frees it whatever follows.
    m_nodes.AddTail(copy);
    copy->SetFileName(entry->GetDisplayName());
    copy->SetSourceFileName(entry->GetPath());
    copy->SetFileAttributes(folder ? kAttributeFolder : kAttributeArchive);
    copy->SetFileSize(entry->GetSize());
    copy->SetLastWriteTime(platform::U64ToFileTime(entry->GetTime()));
    copy->SetSelectState(static_cast<BYTE>(entry->GetCheckState()));
    // Numbered in order: the found list's priority order then appends.
    copy->SetNodeNum(++number);
    // The parent link only (no child list): the search's sort reads it.
    copy->SetParent(step.parent);
    m_catalog.emplace(copy, const_cast<CLocationNode*>(step.node));
    for (auto child = entry->Children().rbegin(); child != entry->Children().rend(); ++child)
      pending.push_back({child->get(), copy});
  }
}

CLocationNode* CCatalogSearchHost::CatalogNodeOf(const Node* node) const {
  const auto found = m_catalog.find(node);
  return found == m_catalog.end() ? nullptr : found->second;
}

Node* CCatalogSearchHost::FindBySource(const CString& sourcePath) const {
  for (POSITION pos = m_nodes.GetHeadPosition(); pos;) {
    Node* node = m_nodes.NodeAt(pos);
    m_nodes.GetNext(pos);
    if (node && node->GetSourceFileName().CompareNoCase(sourcePath.GetString()) == 0) return node;
  }
  return nullptr;
}

int CCatalogSearchHost::NodeCheck(Node& node) {
  const CLocationNode* entry = CatalogNodeOf(&node);
  if (!entry) return 0;
  const int state = entry->GetCheckState();
  // The state column shows the mark as it is now.
  if (auto* extended = dynamic_cast<CFileNodeEx1*>(&node)) extended->SetSelectState(static_cast<BYTE>(state));
  return state;
}

void CCatalogSearchHost::OnNodeCheckChanged(Node& node, bool checked) {
  CLocationNode* entry = CatalogNodeOf(&node);
  if (!entry) return;
  // As a click in the contents tree: its rules for the folders above, the
  // files inside and one computer's marks at a time.
  // A click turns a partly marked node unmarked, so reaching checked from
  // there takes two.
  const int wanted = checked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  for (int clicks = 0; clicks < 2 && entry->GetCheckState() != wanted; ++clicks) m_tree.ToggleItem(entry);
}

int CCatalogSearchHost::PathCheck(const CString& sourcePath) {
  Node* node = FindBySource(sourcePath);
  return node ? NodeCheck(*node) : 0;
}

void CCatalogSearchHost::OnItemCheckChanged(const CString& sourcePath, bool checked) {
  if (Node* node = FindBySource(sourcePath)) OnNodeCheckChanged(*node, checked);
}

void CCatalogSearchHost::SetRestoreToOtherFolder(bool other) { m_document.m_restoreToOtherLocation = other ? TRUE : FALSE; }

void CCatalogSearchHost::SetRestoreFolder(const CString& folder) { m_document.m_restoreTargetFolder = folder; }

void CCatalogSearchHost::ShowRestoreOptions() { m_document.ShowRestoreOptions(); }

int CCatalogSearchHost::PageType() { return m_document.Ui().GetPageType(); }

}  // namespace vaultdesk::tools
