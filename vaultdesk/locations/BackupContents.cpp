/*
 * Turns the flat catalogue of a backup set into a tree of computers, folders and files, and shows
 * it as a folder tree beside a file list, both with check boxes. OpenSetContents reads the
 * catalogue through the calls that LoadAuxcoreCatalogCalls found in the engine library and hands
 * the list to LoadCatalogTree, which makes the model's nodes and fills the control. The tree view
 * keeps bare pointers to those nodes, so it forgets them before the model is reset. The file list
 * stores no rows: it reads the children of the tree's selected node, and its marks go through the
 * tree's SetCheckFrom.
 */
#include "vaultdesk/locations/BackupContents.h"

#include "vaultdesk/locations/NodeFormat.h"

#include "platform/host/HostName.h"
#include "platform/resources/StringResources.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// The texts of the contents views, by message number; a language file of
// the "Vaultdesk" module replaces them.
CString ContentsText(UINT id) {
  CString text;
  if (platform::FindResourceString("Vaultdesk", id, text)) return text;
  switch (id) {
    // ColumnTitle asks for 137 + column, so these five numbers stay consecutive and in column
    // order: column 3 gives 140, "Modified".
    case 137: return CString(u"Name");
    case 138: return CString(u"Size");
    case 139: return CString(u"Type");
    case 140: return CString(u"Modified");
    case 141: return CString(u"Status");
    case 486: return CString(u"Folder");
    default: return CString();
  }
}

// Drives count as folders here, both in the tree and in the list's columns. The node must not be
// null.
bool IsFolderNode(const CLocationNode* node) {
  return node->GetKind() == CLocationNode::kKindFolder || node->GetKind() == CLocationNode::kKindLocalDrive;
}

CatalogNodeEntry CopyOf(const CCatalogEntry& entry) {
  CatalogNodeEntry e;
  e.type = static_cast<int>(entry.GetKind());
  e.path = entry.GetName();
  e.secondText = entry.GetAddress();
  e.fileSize = entry.GetFileSize();
  // An entry has a single modification time, which serves as both the file time and the folder
  // time.
  e.fileTime = entry.GetLastWriteTime();
  e.folderTime = entry.GetLastWriteTime();
  return e;
}

// One computer's folders by their catalogue names: exactly as spelt, and
// lowered (the latest of that name in any letter case), so that an entry
// finds the folder it lies in by its own spelling first.
struct FolderIndex {
  // Both maps hold bare pointers to nodes owned by the tree, and are cleared when the next
  // computer begins.
  std::unordered_map<std::u16string, CCatalogNode*> exact;
  std::unordered_map<std::u16string, CCatalogNode*> lowered;

  void Clear() {
    exact.clear();
    lowered.clear();
  }
  void Add(CCatalogNode* folder, const CString& name) {
    exact[name.str()] = folder;
    CString lower = name;
    lower.MakeLower();
    // A later spelling replaces an earlier one: after "C:\Data" and "C:\DATA", the key "c:\data"
    // leads to the second.
    lowered[lower.str()] = folder;
  }
  // Compares the exact spelling only, so names that differ in letter case remain separate folders.
  CCatalogNode* Same(const CString& name) const {
    auto it = exact.find(name.str());
    return it == exact.end() ? nullptr : it->second;
  }
  // The innermost known folder whose name and a "\" begin `name`.
  CCatalogNode* Container(const CString& name) const {
    const std::u16string& s = name.str();
    CString lowerName = name;
    lowerName.MakeLower();
    const std::u16string& lower = lowerName.str();
    // Cuts the name at its backslashes from the right. For "C:\a\b\c" it tries "C:\a\b", then
    // "C:\a", then "C:", and the first hit is the innermost. At each cut the exact spelling goes
    // before the lowered one, but a deeper folder in another letter case still wins over a
    // shallower exact match. The cut positions come from the original name and are used on the
    // lowered one, so both must have the same length.
    std::size_t at = s.size();
    while (at > 0) {
      at = s.rfind(u'\\', at - 1);
      if (at == std::u16string::npos) break;
      if (auto it = exact.find(s.substr(0, at)); it != exact.end()) return it->second;
      if (auto it = lowered.find(lower.substr(0, at)); it != lowered.end()) return it->second;
    }
    return nullptr;
  }
};

std::string ProgramFolderPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the string takes its length from the result; one byte
  // less than the buffer is offered to it.
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// --- The folder tree ---

CBakDirView::~CBakDirView() {
  // The model must still exist here if it is set; it is told to forget this view, which is about
  // to go.
  if (m_model) m_model->SetObserver(nullptr);
}

// Image numbers of the tree: 1 no check box (also for null), 2 unchecked, 3 checked, 4 partly
// checked. IsCommandEnabled tests these numbers, and the file list uses them shifted by one.
int CBakDirView::StateImageOf(const CLocationNode* node) {
  if (!node || !node->HasCheckBox()) return 1;
  switch (node->GetCheckState()) {
    case CLocationNode::kChecked: return 3;
    case CLocationNode::kPartlyChecked: return 4;
    default: return 2;
  }
}

// Like StateImageOf, but never 1: a node without a check box still shows the state it carries, and
// null shows as unchecked.
int CBakDirView::ShownBoxOf(const CLocationNode* node) {
  if (!node) return 2;
  if (node->HasCheckBox()) return StateImageOf(node);
  switch (node->GetCheckState()) {
    case CLocationNode::kChecked: return 3;
    case CLocationNode::kPartlyChecked: return 4;
    default: return 2;
  }
}

// Drops every node pointer the view keeps. Callers run it before the model's Reset, so that
// nothing here still points to a node the model lets go.
void CBakDirView::ResetViews() {
  m_catalogNodes.clear();
  m_computers.clear();
  m_holdsFolders.clear();
  m_treeChildren.clear();
  m_expanded.clear();
  m_shown.clear();
  m_selected = nullptr;
  m_skipped = 0;
  if (m_control) m_control->DeleteAllItems();
  if (m_list && m_list->m_control) m_list->m_control->SetRowCount(0);
}

int CBakDirView::LoadCatalogTree(const CCatalogEntryList* list) {
  // Without a list or a model the call fails before anything is cleared, so the contents shown so
  // far stay.
  if (!list || !m_model) return -1;
  ResetViews();
  m_model->Reset();
  try {
    // A failed build takes the same way out as exhausted memory: view and model both end up empty,
    // never half filled.
    if (BuildCatalogTree(*list) != 0) throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    ResetViews();
    m_model->Reset();
    return -1;
  }
  if (m_control) m_control->InsertRootItems(m_computers);
  for (CLocationNode* computer : m_computers) m_shown.insert(computer);
  if (!m_computers.empty()) {
    // The child items are inserted first, so that the control has something to open when it is
    // told to expand the computer.
    OnItemExpanding(m_computers.front());
    if (m_control) m_control->ExpandItem(m_computers.front());
  }
  return 0;
}

// The order of the list carries the structure: a file belongs to the folder or computer entry last
// seen. With computer PC, folder "C:\a", file x, folder "C:\a\b", file y, x lands in "C:\a" and y
// in "C:\a\b", which itself hangs below "C:\a".
int CBakDirView::BuildCatalogTree(const CCatalogEntryList& list) {
  CLocationNode* root = m_model->GetRoot();
  FolderIndex folders;
  CHostNode* host = nullptr;
  CLocationNode* folder = nullptr;
  CString computerName;
  bool haveComputer = false;
  bool first = true;
  for (const CCatalogEntry* entry : list) {
    if (!entry) continue;
    CatalogNodeEntry e = CopyOf(*entry);
    // Only the first entry that is not null has its name trimmed and, if nothing is left, replaced
    // by this computer's name.
    if (first) {
      first = false;
      e.path.Trim();
      if (e.path.IsEmpty()) platform::GetComputerNameString(e.path);
    }
    if (e.type == CCatalogNode::kTypeFile) {
      // Null only until the first computer entry, because a computer also becomes the current
      // folder.
      if (!folder) {
        ++m_skipped;
        continue;
      }
      auto node = std::make_unique<CCatalogNode>(e);
      CLocationNode* added = folder->AddChild(std::move(node));
      added->UpdatePath();
      m_catalogNodes.push_back(added);
    } else if (e.type == CCatalogNode::kTypeFolder || e.type == CCatalogNode::kTypeDriveRoot) {
      if (!host) {
        ++m_skipped;
        continue;
      }
      auto node = std::make_unique<CCatalogNode>(e);
      // The same folder again (a set that holds a folder twice): what
      // follows goes into the one already there.
      if (CCatalogNode* same = folders.Same(node->Name())) {
        folder = same;
        continue;
      }
      // A folder whose direct parent is not in the catalogue hangs below the nearest ancestor that
      // is, or else directly below the computer.
      CLocationNode* parent = folders.Container(node->Name());
      if (!parent) parent = host;
      node->SetSize(0);
      auto* added = static_cast<CCatalogNode*>(parent->AddChild(std::move(node)));
      // Noted here so that HasTreeChildren can answer without going through a node's children,
      // which may be very many files.
      m_holdsFolders.insert(parent);
      folders.Add(added, added->Name());
      folder = added;
    } else if (e.type == CCatalogNode::kTypeComputer) {
      // A repeated entry for the current computer changes nothing: its folders stay known and the
      // current folder stays current. Only the last computer's name is compared, so PC1, PC2, PC1
      // gives three computer nodes.
      if (haveComputer && e.path == computerName) continue;
      haveComputer = true;
      computerName = e.path;
      // Folder names such as "C:\a" recur on other computers; with the old index, this computer's
      // folders would be hung below the previous one.
      folders.Clear();
      const CCatalogNode entryNode(e);
      auto computer = std::make_unique<CHostNode>(entryNode);
      host = static_cast<CHostNode*>(root->AddChild(std::move(computer)));
      m_computers.push_back(host);
      // Files before the computer's first folder belong to the computer.
      folder = host;
    } else {
      // Entries of an unknown type are counted and passed over; they do not fail the load.
      ++m_skipped;
    }
  }
  if (m_skipped)
    std::fprintf(stderr, "catalogue: %zu entries before any computer or folder were skipped\n", m_skipped);
  return 0;
}

void CBakDirView::ClearCatalog() {
  if (!m_model) return;
  for (CLocationNode* computer : m_computers) {
    // The cast holds because BuildCatalogTree puts nothing but CHostNode objects into m_computers.
    auto* host = static_cast<CHostNode*>(computer);
    host->ClearSelection();
  }
  ResetViews();
  m_model->Reset();
  m_model->SetLastTopItem(nullptr);
}

CLocationNode* CBakDirView::GetCurrentNode() const {
  if (!m_model) return nullptr;
  CLocationNode* current = m_model->GetCurrent();
  // A current node that is only partly checked, or not checked, counts as none.
  return current && current->GetCheckState() == CLocationNode::kChecked ? current : nullptr;
}

CHostNode* CBakDirView::FindComputerNode(CLocationNode* node) {
  for (; node; node = node->GetParent())
    if (node->GetKind() == CLocationNode::kKindComputer) return dynamic_cast<CHostNode*>(node);
  return nullptr;
}

void CBakDirView::RevealNode(CLocationNode* node) {
  if (!node || !node->GetParent() || !m_model) return;
  CLocationNode* parent = node->GetParent();
  std::vector<CLocationNode*> chain;
  // Collected from the parent upwards and then walked in reverse, because an item gets into the
  // control only when the folder above it is expanded.
  for (CLocationNode* at = parent; at && at != m_model->GetRoot(); at = at->GetParent()) chain.push_back(at);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    OnItemExpanding(*it);
    if (m_control) m_control->ExpandItem(*it);
  }
  // A computer lies directly below the root, which has no item to select, so the selection is left
  // alone.
  if (parent == m_model->GetRoot()) return;
  if (m_control) m_control->SelectItem(parent);
  // Selecting the parent, not the node, makes the file list show the node as one of its rows.
  OnSelectionChanged(parent);
}

const std::vector<CLocationNode*>& CBakDirView::TreeChildren(CLocationNode* node) {
  static const std::vector<CLocationNode*> kNone;
  if (!m_model) return kNone;
  if (!node || node == m_model->GetRoot()) return m_computers;
  // Built at the first request and then kept until ResetViews, so folders added to the node
  // afterwards would not show up.
  auto found = m_treeChildren.find(node);
  if (found != m_treeChildren.end()) return found->second;
  std::vector<CLocationNode*> folders;
  if (m_holdsFolders.count(node)) {
    for (const auto& child : node->Children())
      if (IsFolderNode(child.get())) folders.push_back(child.get());
    // Sorted once, by the names the items show.
    std::vector<std::pair<CString, CLocationNode*>> named;
    named.reserve(folders.size());
    // The display names are fetched once per folder rather than at each comparison. The cast
    // relies on BuildCatalogTree, which makes each folder a CCatalogNode.
    for (CLocationNode* f : folders) named.emplace_back(static_cast<CCatalogNode*>(f)->GetDisplayName(), f);
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
      return platform::CompareNoCase(a.first.str(), b.first.str()) < 0;
    });
    for (std::size_t i = 0; i < named.size(); ++i) folders[i] = named[i].second;
  }
  // The control may draw any of them from now on.
  for (CLocationNode* f : folders) m_shown.insert(f);
  return m_treeChildren.emplace(node, std::move(folders)).first->second;
}

bool CBakDirView::HasTreeChildren(const CLocationNode* node) const {
  if (!m_model) return false;
  if (!node || node == m_model->GetRoot()) return !m_computers.empty();
  return m_holdsFolders.count(node) != 0;
}

void CBakDirView::OnItemExpanding(CLocationNode* node) {
  if (!node || IsExpanded(node) || !m_model || node == m_model->GetRoot()) return;
  // Marked at the first expansion, so that opening the node again does not insert the same child
  // items twice.
  m_expanded.insert(node);
  const std::vector<CLocationNode*>& folders = TreeChildren(node);
  for (CLocationNode* f : folders) m_shown.insert(f);
  if (m_control && !folders.empty()) m_control->InsertChildItems(node, folders);
}

void CBakDirView::OnSelectionChanged(CLocationNode* node) {
  // Set before the refresh, because the list takes its row count from the selected node.
  m_selected = node;
  RefreshList();
}

void CBakDirView::RefreshList() {
  if (m_list) m_list->Refresh();
}

void CBakDirView::SetCheckFrom(CLocationNode* node, int state) {
  // A mark below another computer than the last one clears that one's.
  m_model->KeepSingleRoot(node);
  m_model->SetCheck(node, state);
  // A node just checked becomes the current one. Otherwise the current node is given up if this
  // change left it less than fully checked, as when a file inside the current folder is unchecked.
  if (state == CLocationNode::kChecked) m_model->SetCurrent(node);
  else if (m_model->GetCurrent() && m_model->GetCurrent()->GetCheckState() != CLocationNode::kChecked)
    m_model->SetCurrent(nullptr);
  // The rows are only redrawn: a mark changes their boxes, not their number.
  if (m_list && m_list->m_control) m_list->m_control->RefreshRows();
}

void CBakDirView::ToggleItem(CLocationNode* node) {
  if (!node || !m_model || !node->HasCheckBox()) return;
  // Only an unchecked node becomes checked; a partly checked one is cleared, as a checked one is.
  const int next = node->GetCheckState() == CLocationNode::kUnchecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  SetCheckFrom(node, next);
}

void CBakDirView::OnCommand(UINT id) {
  if (id == kCommandRefresh) {
    if (m_refresh) m_refresh();
    return;
  }
  // Also keeps a missing selection away from SetCheckFrom, since image 0 enables neither command.
  if (!IsCommandEnabled(id)) return;
  // As a click does: the whole subtree, the folders above and one
  // computer's selection at a time.
  SetCheckFrom(m_selected, id == kCommandCheck ? CLocationNode::kChecked : CLocationNode::kUnchecked);
}

bool CBakDirView::IsCommandEnabled(UINT id) const {
  if (id == kCommandRefresh) return true;
  const int image = m_selected ? StateImageOf(m_selected) : 0;
  if (id == kCommandCheck) return image == 2;
  if (id == kCommandUncheck) return image == 3 || image == 4;
  return false;
}

void CBakDirView::OnCheckStateChanged(CLocationNode* node, int) {
  // Only items the control has are drawn again; files and unopened
  // folders have none.
  if (m_control && m_shown.count(node)) m_control->RefreshItem(node);
}

// --- The file list ---

std::size_t CBakFileView::RowCount() const {
  CLocationNode* folder = m_tree ? m_tree->GetSelectedNode() : nullptr;
  return folder ? folder->Children().size() : 0;
}

CLocationNode* CBakFileView::RowNode(std::size_t row) const {
  CLocationNode* folder = m_tree ? m_tree->GetSelectedNode() : nullptr;
  // Rows follow the order of the node's children, files and folders mixed as catalogued, unlike
  // the sorted folders of the tree.
  if (!folder || row >= folder->Children().size()) return nullptr;
  return folder->Children()[row].get();
}

CString CBakFileView::RowText(std::size_t row, int column) const {
  const CLocationNode* node = RowNode(row);
  if (!node) return CString();
  const auto* catalog = dynamic_cast<const CCatalogNode*>(node);
  switch (column) {
    case 0: return catalog ? catalog->GetDisplayName() : node->Name();
    case 1: return IsFolderNode(node) || !catalog ? CString() : catalog->GetSizeText();
    case 2:
      if (IsFolderNode(node)) return ContentsText(486);
      return TypeNameOf(node->Name(), false);
    case 3: return FormatNodeDate(node);
    default: return CString();
  }
}

int CBakFileView::RowStateImage(std::size_t row) const {
  // The list's images are the tree's plus one: 2 no check box, 3 unchecked, 4 checked, 5 partly
  // checked. 0 means there is no such row.
  const CLocationNode* node = RowNode(row);
  return node ? CBakDirView::StateImageOf(node) + 1 : 0;
}

CString CBakFileView::ColumnTitle(int column) {
  return column >= 0 && column < kColumnCount ? ContentsText(static_cast<UINT>(137 + column)) : CString();
}

int CBakFileView::ColumnWidth(int column) {
  static constexpr int kWidths[kColumnCount] = {150, 100, 100, 150, 100};
  return column >= 0 && column < kColumnCount ? kWidths[column] : 0;
}

void CBakFileView::Refresh() {
  if (m_control) m_control->SetRowCount(RowCount());
}

void CBakFileView::ToggleRow(std::size_t row) {
  CLocationNode* node = RowNode(row);
  if (!node || !node->HasCheckBox() || !m_tree || !m_tree->m_model) return;
  const int next = node->GetCheckState() == CLocationNode::kUnchecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  // Goes through the tree, so that a mark made in the list also follows the rule of one computer
  // at a time and updates the current node.
  m_tree->SetCheckFrom(node, next);
}

void CBakFileView::OnStateImageClick(std::size_t row) {
  if (m_checkBoxes) ToggleRow(row);
}

void CBakFileView::OnSpaceKey(const std::vector<std::size_t>& rows) {
  for (std::size_t row : rows)
    if (RowStateImage(row) > 1) ToggleRow(row);
}

void CBakFileView::OnCommand(UINT id) {
  if (id == kCommandRefresh) {
    if (m_tree) m_tree->OnCommand(CBakDirView::kCommandRefresh);
    return;
  }
  if (id != kCommandCheckAll && id != kCommandUncheckAll) return;
  const std::size_t rows = RowCount();
  for (std::size_t row = 0; row < rows; ++row) {
    const int image = RowStateImage(row);
    // ToggleRow only flips, so the image picks the rows whose flip goes the wanted way: 3 for
    // checking, 4 or 5 for unchecking. Flipping a partly checked row would clear it, so checking
    // all passes it over.
    if (id == kCommandCheckAll ? image == 3 : image == 4 || image == 5) ToggleRow(row);
  }
}

bool CBakFileView::IsCommandEnabled(UINT id) const {
  if (id == kCommandRefresh) return true;
  const std::size_t rows = RowCount();
  for (std::size_t row = 0; row < rows; ++row) {
    const int image = RowStateImage(row);
    if (id == kCommandCheckAll && image == 3) return true;
    if (id == kCommandUncheckAll && (image == 4 || image == 5)) return true;
  }
  return false;
}

void CBakFileView::SelectItemByName(const CLocationNode* node) {
  if (!node || !m_control) return;
  const auto* catalog = dynamic_cast<const CCatalogNode*>(node);
  const CString name = catalog ? catalog->GetDisplayName() : node->Name();
  const std::size_t rows = RowCount();
  for (std::size_t row = 0; row < rows; ++row) {
    // Rows are matched by shown name in any letter case, not by node, so two names differing only
    // in case are both selected; all other rows are deselected. The folder holding the node must
    // already be selected in the tree, as RevealNode does.
    const bool same = platform::EqualsNoCase(RowText(row, 0).str(), name.str());
    m_control->SetRowSelected(row, same, same);
  }
  m_control->FocusList();
}

// --- The engine's catalogue ---

bool LoadAuxcoreCatalogCalls(const std::string& libraryPath, AuxcoreCatalogCalls* calls, CString* why) {
  const std::string path = libraryPath.empty() ? ProgramFolderPath() + "/libAuxcore.so" : libraryPath;
  auto fail = [&](const char* what) {
    if (why) why->Format(u"%S: %S", path.c_str(), what);
    return false;
  };
  if (!calls) return fail("no place for the calls");
  // Loaded by absolute path only, never through the library search.
  if (path.empty() || path[0] != '/') return fail("not an absolute path");
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call, and RTLD_LOCAL keeps
  // the library's symbols from serving other libraries. The handle is not closed, so the function
  // pointers stay valid.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // dlerror forgets its message once read, so it is called once and the result kept; it may be
    // null.
    const char* error = ::dlerror();
    return fail(error ? error : "cannot be loaded");
  }
  calls->getBackupFileVersion =
      reinterpret_cast<decltype(calls->getBackupFileVersion)>(::dlsym(handle, "GetBackupFileVersion"));
  calls->getCatalog = reinterpret_cast<decltype(calls->getCatalog)>(::dlsym(handle, "ExportGetCatalog"));
  calls->getCatalogV4 = reinterpret_cast<decltype(calls->getCatalogV4)>(::dlsym(handle, "ExportGetCatalogV4"));
  calls->delCatalog = reinterpret_cast<decltype(calls->delCatalog)>(::dlsym(handle, "DelCatalog"));
  // dlsym gives null for a missing name, so one check after all four lookups is enough. After a
  // failure, `calls` may be partly filled.
  if (!calls->Complete()) return fail("does not offer the catalogue calls");
  return true;
}

int OpenSetContents(const AuxcoreCatalogCalls& calls, const CString& setPath, CBakDirView& tree) {
  if (!calls.Complete()) return -1;
  const int version = calls.getBackupFileVersion(setPath.GetString());
  if (version < 0) return -1;
  // Version 4 and below go to the old reader, version 5 and above to the current one.
  const bool old = version <= 4;
  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  const int read = (old ? calls.getCatalogV4 : calls.getCatalog)(&list, setPath.GetString(), &engine);
  // The tree is built before the list is given back, since it copies from it. If the read fails or
  // gives no list, the tree keeps its contents, and the release below still runs.
  const int built = read == 0 && list ? tree.LoadCatalogTree(list) : -1;
  // The tree holds its own copies: the engine's list goes back at once.
  calls.delCatalog(&list, &engine);
  // The old reader's emptied list object stays with the caller.
  if (old) delete list;
  return built;
}
