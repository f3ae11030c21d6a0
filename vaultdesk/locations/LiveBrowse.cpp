/*
 * Drives the tree and list through which the user marks files and folders on this and other
 * computers. Marks live in the document's check model, which reports changes back to
 * CLiveFolderTree as its observer; the views are optional and are told what to redraw. Nodes are
 * listed when first opened, after a logon for remote computers, and m_expandedOnce records which
 * ones were. Several members hold bare node pointers, so Forget runs before children are released.
 * A second pair of profile views is kept in step by path, not by node.
 */
#include "vaultdesk/locations/LiveBrowse.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/UiServices.h"
#include "platform/host/HostName.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/PathSelectors.h"

#include <algorithm>

namespace {

struct SourceString {
  UINT id;
  const char16_t* text;
};

// Fallback texts, used by SourceText when LocationText has nothing for the number.
constexpr SourceString kSourceStrings[] = {
    {47, u"Files and folders"},
    {48, u"My Profile"},
    {137, u"Name"},
    {138, u"Size"},
    {139, u"Type"},
    {140, u"Modified"},
    {803, u"Choose what to back up"},
    {1395, u"At most 5 computers can hold sources of one job. Clear the selection of the others first."},
    {9004, u"Network"},
};

// The messages of the location tree go to the document's message box.
class DocMessages : public ILocationMessages {
 public:
  explicit DocMessages(IUiServices& ui) : m_ui(ui) {}
  void ShowMessage(const CString& text) override { SkinMessageBox(m_ui, text, kMbOk | kMbIconError); }

 private:
  IUiServices& m_ui;
};

// The tree as the source selector walks it: each item opened as the user
// opens it, so a remote machine of the job asks for its logon first.
class SelectorTree : public IPathSelectorTree {
 public:
  SelectorTree(CLiveFolderTree& tree, IUiServices& ui) : m_tree(tree), m_ui(ui) {}
  void ExpandNode(CLocationNode* node) override { m_tree.OpenAlongStoredPath(node); }
  void ShowMessage(const CString& text) override { SkinMessageBox(m_ui, text, kMbOk | kMbIconWarning); }

 private:
  CLiveFolderTree& m_tree;
  IUiServices& m_ui;
};

CString AddressOf(const CHostNode& host) {
  CString address;
  host.GetAddressText(address);
  return address;
}

// The root counts as being within itself, so callers that want strict descendants compare for
// equality first. A null node is within nothing.
bool IsWithin(const CLocationNode* node, const CLocationNode* root) {
  for (; node; node = node->GetParent())
    if (node == root) return true;
  return false;
}

// "c:\Users\ann" gives "ann"; a drive path such as "c:" has no backslash and comes back whole.
CString LastComponent(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? path : path.Mid(slash + 1);
}

}  // namespace

// 1 means no box, 2 unchecked, 3 checked and 4 partly checked. The toggle code tests for 1 and 2,
// so these numbers are more than picture indexes.
int StateImageOf(const CLocationNode* node) {
  if (!node || !node->HasCheckBox()) return 1;
  switch (node->GetCheckState()) {
    case CLocationNode::kChecked: return 3;
    case CLocationNode::kPartlyChecked: return 4;
    default: return 2;
  }
}

CString SourceText(UINT id) {
  CString text = LocationText(id);
  if (!text.IsEmpty()) return text;
  for (const SourceString& s : kSourceStrings)
    if (s.id == id) return CString(s.text);
  return CString();
}

// --- The live folder tree.

CLiveFolderTree::CLiveFolderTree(CTarvik32Doc& doc, std::function<std::unique_ptr<CLocationTree>()> makeTree,
                                 std::unique_ptr<CAgentMachineList> machines)
    : m_doc(doc), m_makeTree(std::move(makeTree)), m_machines(std::move(machines)) {
  if (!m_makeTree) m_makeTree = [] { return std::make_unique<CLocationTree>(); };
  if (!m_machines) m_machines = std::make_unique<CAgentMachineList>();
  Model().SetObserver(this);
}

CLiveFolderTree::~CLiveFolderTree() {
  // Model() dereferences the document's root, so the root is tested first in case the document has
  // already let it go.
  if (m_doc.GetSelectionRoot()) Model().SetObserver(nullptr);
}

// Asked of the document on each call and never cached, because a job reset replaces the model. The
// document must hold one when this is called.
CCheckTreeModel& CLiveFolderTree::Model() const { return *m_doc.GetSelectionRoot(); }

// A true result also proves that the node is a CHostNode, which the static casts in the callers
// rely on.
bool CLiveFolderTree::IsRemoteComputer(const CLocationNode* node) {
  if (!node || node->GetKind() != CLocationNode::kKindComputer) return false;
  const auto* host = dynamic_cast<const CHostNode*>(node);
  return host && !host->GetHostName().IsEmpty() && !IsThisComputer(*host);
}

// Starts the tree over. The bare node pointers are dropped before the model is reset, and
// m_rebuilding makes OnSelChanged ignore selection events the view sends meanwhile. The profile
// checks are synchronised last, against the new tree.
void CLiveFolderTree::Rebuild() {
  if (m_view) m_view->SetRedraw(false);
  m_rebuilding = true;
  for (CHostNode* host : m_tree ? m_tree->GetConnectedHosts() : std::vector<CHostNode*>{}) host->ClearSelection();
  m_expandedOnce.clear();
  m_loggedOn.clear();
  m_selected = m_context = nullptr;
  m_rightClick = m_selectedDuringRightClick = false;
  if (m_list) m_list->EmptyList();
  // A job reset gives the document a new model: this tree observes it.
  Model().SetObserver(this);
  Model().Reset();
  m_tree = m_makeTree();
  DocMessages messages(m_doc.Ui());
  // A job being changed gets the search done in full here, because RebuildTree applies its stored
  // sources right afterwards and needs the computers to be present.
  m_searching = m_searchInBackground && !(m_changingLoadedJob && m_changingLoadedJob());
  if (m_searching) {
    m_tree->BeginAddAgentMachines(Model().GetRoot(), &messages);
    if (m_view) m_view->AgentSearchBegun();
  } else
    m_tree->AddAgentMachines(Model().GetRoot(), &messages);
  // Computers carry no check box.
  for (const auto& host : Model().GetRoot()->Children()) host->SetHasCheckBox(false);
  if (m_view) m_view->ChildrenChanged(nullptr);
  m_rebuilding = false;
  if (m_view) m_view->SetRedraw(true);
  if (m_profile) m_profile->SyncChecks();
}

// True asks the caller to poll again. False means the search is over, or none was running.
bool CLiveFolderTree::PollAgentSearch(std::chrono::milliseconds wait) {
  if (!m_searching || !m_tree) {
    m_searching = false;
    return false;
  }
  std::vector<CLocationNode*> added;
  if (!m_tree->AddFoundAgentMachines(Model().GetRoot(), wait, &added)) return true;
  m_searching = false;
  // Computers carry no check box.
  for (CLocationNode* host : added) host->SetHasCheckBox(false);
  if (added.empty()) return false;
  // Where they show; an item not listed yet shows them once it is.
  CLocationNode* under = ShownParent(added.front());
  // A null `under` is the top level, which is always visible. Below an unopened item the view
  // needs no news, since opening it lists the computers anyway.
  if (m_view && (!under || WasExpanded(under))) m_view->ComputersAdded(under, added);
  if (m_list && under && m_list->Shown() == under) m_list->ShowChildren(under);
  return false;
}

void CLiveFolderTree::ResetTree() {
  Rebuild();
  if (m_list) m_list->EmptyList();
}

// Rebuild leaves the tree without marks, so for a job being changed the stored sources are put
// back afterwards.
void CLiveFolderTree::RebuildTree() {
  Rebuild();
  if (m_changingLoadedJob && m_changingLoadedJob()) {
    ApplyLoadedSelection();
    // The profile views show the job's sources too, not the empty tree.
    if (m_profile) m_profile->SyncChecks();
  }
}

void CLiveFolderTree::ApplyLoadedSelection() {
  std::vector<const CHostNode*> computers;
  // These pointers stay owned by the document's loaded items, which must live until the selector
  // below has finished. Sources that are not computers are passed over.
  for (const auto& item : m_doc.GetLoadedJobItems()->GetFileSources())
    if (const auto* host = dynamic_cast<const CHostNode*>(item.get())) computers.push_back(host);
  SelectorTree tree(*this, m_doc.Ui());
  CSourcePathSelector selector(tree, Model().GetRoot(), Model());
  selector.SetStoredComputers(std::move(computers));
  selector.SelectStoredSelections();
}

int CLiveFolderTree::GetCheckedRoots(std::vector<CHostNode*>& out) const {
  out.clear();
  if (m_tree) out = m_tree->GetConnectedHosts();
  return static_cast<int>(out.size());
}

// Counts the computers that hold at least one marked item. A count equal to kMaxSourceComputers
// still passes.
bool CLiveFolderTree::CheckSourceLimit() {
  int holding = 0;
  for (const auto& item : Model().GetRoot()->Children()) {
    auto* host = dynamic_cast<CHostNode*>(item.get());
    if (!host) continue;
    // Gathers the current marks into the host, so that the HasNoSelection test below sees the tree
    // as it is now.
    Model().CollectChecked(host);
    if (!host->HasNoSelection()) ++holding;
  }
  if (holding <= kMaxSourceComputers) return true;
  SkinMessageBox(m_doc.Ui(), SourceText(1395), kMbOk | kMbIconWarning);
  return false;
}

// Files are left out here; they appear in the list beside the tree.
std::vector<CLocationNode*> CLiveFolderTree::TreeChildren(CLocationNode* node) const {
  std::vector<CLocationNode*> out;
  for (CLocationNode* child : CLocationTree::ShownChildren(node, Model().GetRoot()))
    if (child->GetKind() != CLocationNode::kKindFile) out.push_back(child);
  return out;
}

CLocationNode* CLiveFolderTree::ShownParent(const CLocationNode* node) const {
  return CLocationTree::ShownParent(node, Model().GetRoot());
}

bool CLiveFolderTree::HasTreeChildren(CLocationNode* node) const {
  // A null node stands for the invisible top level.
  if (!node) return true;
  if (node->GetKind() == CLocationNode::kKindFile) return false;
  // Not listed yet: the button stays until the listing says otherwise; a
  // link shows one only once a stored source had it listed.
  if (!WasExpanded(node)) return !CLocationTree::IsLink(node);
  return !TreeChildren(node).empty();
}

// Prepares for the loss of everything below `subtreeRoot` while the parent links can still be
// climbed. A selection or menu target inside moves up to `subtreeRoot`, which itself survives and
// keeps its expanded mark. A list showing any part of the subtree is emptied, even when it shows
// `subtreeRoot`.
void CLiveFolderTree::Forget(CLocationNode* subtreeRoot) {
  for (auto it = m_expandedOnce.begin(); it != m_expandedOnce.end();)
    it = (*it != subtreeRoot && IsWithin(*it, subtreeRoot)) ? m_expandedOnce.erase(it) : std::next(it);
  if (m_selected != subtreeRoot && IsWithin(m_selected, subtreeRoot)) m_selected = subtreeRoot;
  if (m_context != subtreeRoot && IsWithin(m_context, subtreeRoot)) m_context = subtreeRoot;
  if (m_list && m_list->Shown() && IsWithin(m_list->Shown(), subtreeRoot)) m_list->EmptyList();
}

void CLiveFolderTree::DeleteChildren(CLocationNode* node) {
  if (!node) return;
  Forget(node);
  // Without the expanded mark, the next opening lists the node again.
  m_expandedOnce.erase(node);
  Model().ReleaseChildren(node);
  if (m_view) m_view->ChildrenChanged(node);
  if (m_list) m_list->EmptyList();
}

// Lists a node afresh, releasing whatever it held. `throughLink` is passed on so that a link can
// be followed along a stored path. The view hears of it last, when the children are complete.
void CLiveFolderTree::ExpandItem(CLocationNode* node, bool throughLink) {
  if (!node || !m_tree) return;
  Forget(node);
  Model().ReleaseChildren(node);
  // Set before the listing, because FindItemByPath further down starts at this computer's node and
  // would otherwise expand it again without end.
  m_expandedOnce.insert(node);
  if (CLocationTree::GetHostFileSystemAgent(node) || node->GetKind() == CLocationNode::kKindComputer) {
    if (m_tree->ExpandNode(node, false, throughLink) == 0 && node->GetKind() == CLocationNode::kKindComputer) {
      // The network root belongs to this computer alone, under its own name.
      CLocationNode* network = nullptr;
      for (const auto& child : node->Children())
        if (child->GetKind() == CLocationNode::kKindNetwork) network = child.get();
      if (network && IsRemoteComputer(node))
        node->TakeChild(network);
      else if (network)
        network->SetName(SourceText(9004));
      // The home folder shows at the top and inside its drive, as one
      // selection: the drive's folders down to it are listed now, so that
      // a mark set in either place is found in the other.
      std::vector<CString> places;
      for (const auto& child : node->Children())
        if (dynamic_cast<const CPlaceNode*>(child.get())) places.push_back(child->GetPath());
      for (const CString& place : places) FindItemByPath(place);
    } else {
      Model().TakePlaceMarks(node);
    }
  }
  if (m_view) m_view->ChildrenChanged(node);
}

// False tells the view to keep the item closed. The logon is checked even for an item listed
// before, since a logoff or a failed logon may have come in between.
bool CLiveFolderTree::OnItemExpanding(CLocationNode* node) {
  if (!node) return true;
  if (IsRemoteComputer(node)) {
    const int rc = EnsureLogon(static_cast<CHostNode*>(node));
    if (rc != 0) return false;
  }
  if (WasExpanded(node)) return true;
  if (m_view) {
    m_view->SetWaitCursor(true);
    m_view->SetRedraw(false);
  }
  // Redrawing is off while the children are replaced, and comes back on below together with the
  // normal cursor.
  ExpandItem(node);
  if (m_profile && m_profile->Exists()) m_profile->RevealPath(node->GetPath());
  if (m_view) {
    m_view->SetRedraw(true);
    m_view->SetWaitCursor(false);
  }
  return true;
}

// Ordinary items, and links that already show children, take the usual way through
// OnItemExpanding. Any other link is listed with `throughLink` set, which a click by the user does
// not do.
bool CLiveFolderTree::OpenAlongStoredPath(CLocationNode* node) {
  // A link opened before (by the user, listing nothing) is listed now.
  if (!node || !CLocationTree::IsLink(node) || (WasExpanded(node) && node->GetChildCount() > 0))
    return OnItemExpanding(node);
  if (m_view) {
    m_view->SetWaitCursor(true);
    m_view->SetRedraw(false);
  }
  ExpandItem(node, true);
  if (m_profile && m_profile->Exists()) m_profile->RevealPath(node->GetPath());
  if (m_view) {
    m_view->SetRedraw(true);
    m_view->SetWaitCursor(false);
  }
  return true;
}

// A selection caused by a right click only records the node: it neither asks for a logon nor fills
// the list. The flag is used up here, so the next selection is handled normally.
void CLiveFolderTree::OnSelChanged(CLocationNode* node) {
  if (m_rebuilding) return;
  if (m_rightClick) {
    m_rightClick = false;
    m_selectedDuringRightClick = true;
    m_selected = node;
    return;
  }
  m_selected = node;
  if (!m_list || !node) return;
  if (IsRemoteComputer(node)) {
    // Emptied before the logon, so a refused or cancelled one does not leave another node's rows
    // on show.
    m_list->EmptyList();
    if (EnsureLogon(static_cast<CHostNode*>(node)) != 0) return;
  }
  // The list takes its rows from the node's children, so an unopened node is listed first.
  if (!WasExpanded(node)) ExpandItem(node);
  m_list->ShowChildren(node);
  if (m_profile && m_profile->Exists()) m_profile->RevealPath(node->GetPath());
}

// Returns 0 when the computer may be used, 1 when it could not be opened and 3 when the dialog was
// cancelled; other values come from LogonAgent. A computer in m_loggedOn is not asked again.
int CLiveFolderTree::EnsureLogon(CHostNode* host) {
  if (!host) return 1;
  if (m_loggedOn.count(host)) return 0;
  if (!m_tree || m_tree->OpenHost(host) != 0) {
    SkinMessageBox(m_doc.Ui(), LocationText(1409), kMbOk | kMbIconError);
    return 1;
  }
  // A user name already on the host is tried directly. Without one the remembered entry is looked
  // up, and the dialog comes last.
  if (host->GetUserName().IsEmpty()) {
    CString user, password, address;
    bool remember = false;
    // A remembered logon goes out unasked only to the address where the
    // user confirmed it; anywhere else the dialog asks again.
    if (m_machines->LoadAgentMachine(host->GetHostName(), user, password, remember, address) && remember &&
        !address.IsEmpty() && address == AddressOf(*host)) {
      host->SetUserName(user);
      host->SetPassword(password);
      host->SetRememberLogon(1);
    }
  }
  int rc = 0;
  if (!host->GetUserName().IsEmpty()) {
    DocMessages messages(m_doc.Ui());
    rc = LogonAgent(*host, host->GetUserName(), host->GetPassword(), &messages);
  } else {
    rc = LogonDialog(host);
    // A logon through the dialog may be for another user, so children listed earlier are dropped
    // and read again.
    if (rc == 0) DeleteChildren(host);
  }
  if (rc == 0) m_loggedOn.insert(host);
  if (rc == 2) DeleteChildren(host);
  return rc;
}

// The host's own name, password and remember mark change only after the agent accepted the logon,
// so a cancelled or refused try leaves them as they were. The result 3 is kept for a cancelled
// dialog.
int CLiveFolderTree::LogonDialog(CHostNode* host) {
  LogonRequest request;
  // The request goes both ways: host and user are filled in for the dialog, and user, password and
  // the remember choice are read back.
  request.host = host->GetHostName();
  request.user = host->GetUserName();
  if (m_doc.Ui().RunLogonDialog(request) != kIdOk) return 3;
  if (!m_tree || m_tree->OpenHost(host) != 0) {
    SkinMessageBox(m_doc.Ui(), LocationText(1409), kMbOk | kMbIconError);
    return 1;
  }
  DocMessages messages(m_doc.Ui());
  const int rc = LogonAgent(*host, request.user, request.password, &messages);
  if (rc != 0) return rc;
  host->SetUserName(request.user);
  host->SetPassword(request.password);
  host->SetRememberLogon(request.remember ? 1 : 0);
  // The password is kept only when asked to; the entry then also names
  // the address it was confirmed at.
  m_machines->SaveAgentMachine(host->GetHostName(), request.user, request.remember ? request.password : CString(),
                               request.remember, request.remember ? AddressOf(*host) : CString());
  m_loggedOn.insert(host);
  return 0;
}

bool CLiveFolderTree::OnRightClick(CLocationNode* node) {
  if (!IsRemoteComputer(node)) return false;
  // Must be set before SelectItem, whose selection event reaches OnSelChanged and is recognised by
  // this flag.
  m_rightClick = true;
  m_selectedDuringRightClick = false;
  if (m_view) m_view->SelectItem(node);
  // The menu commands act on this node, not on m_selected, which may still be another item.
  m_context = node;
  if (m_view) m_view->ShowHostMenu();
  return true;
}

void CLiveFolderTree::OnLogon() {
  auto* host = IsRemoteComputer(m_context) ? static_cast<CHostNode*>(m_context) : nullptr;
  if (!host) return;
  // Taken out first, so that after a cancelled or refused dialog the next opening goes through
  // EnsureLogon again.
  m_loggedOn.erase(host);
  const int rc = LogonDialog(host);
  if (rc == 0) {
    // The old children go and the computer is listed at once under the new logon, in the tree as
    // well as in the list.
    DeleteChildren(host);
    ExpandItem(host);
    if (m_list) m_list->ShowChildren(host);
    if (m_profile && m_profile->Exists()) m_profile->RevealPath(host->GetPath());
  } else if (rc == 2) {
    DeleteChildren(host);
  } else if (rc == 3 && m_selectedDuringRightClick && m_list) {
    m_list->EmptyList();
  }
}

void CLiveFolderTree::OnLogoff() {
  auto* host = IsRemoteComputer(m_context) ? static_cast<CHostNode*>(m_context) : nullptr;
  if (!host) return;
  // The agent is closed first, then the nodes that came from it are removed.
  host->CloseFileSystemAgent();
  DeleteChildren(host);
  m_loggedOn.erase(host);
  // The entry stays, without the remember mark and without the password.
  m_machines->SaveAgentMachine(host->GetHostName(), host->GetUserName(), CString(), false);
  host->SetUserName(CString());
  host->SetPassword(CString());
  host->SetRememberLogon(0);
}

// Items without a box are ignored, as are kinds outside both ranges. For kinds from 0x20000 up to
// but not including 0x30000 the document is told as well, after the toggle, so that it receives
// the new state.
void CLiveFolderTree::ToggleItem(CLocationNode* node) {
  if (!node || StateImageOf(node) == 1) return;
  const DWORD kind = node->GetKind();
  if (CLocationNode::IsFileSystemKind(kind)) {
    ToggleFileItem(node, true);
  } else if (kind >= 0x20000 && kind < 0x30000) {
    ToggleFileItem(node, true);
    m_doc.OnFolderCheckChanged(kind, node->GetPath(), node->GetCheckState() != CLocationNode::kUnchecked);
    m_doc.SetModifiedFlag(TRUE);
  }
}

// Unchecked becomes checked; checked and partly checked both become unchecked. Without `propagate`
// the model is bypassed, so the observer method is called by hand to get the item redrawn.
void CLiveFolderTree::ToggleFileItem(CLocationNode* node, bool propagate) {
  const int state = StateImageOf(node) == 2 ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  if (propagate) {
    Model().SetCheck(node, state);
  } else {
    node->SetCheckState(state);
    OnCheckStateChanged(node, state);
  }
  if (m_list && m_selected) m_list->ShowChildren(m_selected);
}

void CLiveFolderTree::OnStateImageClick(CLocationNode* node) {
  // A right-click flag still standing would make OnSelChanged swallow the next selection.
  m_rightClick = false;
  if (!node) return;
  ToggleItem(node);
  MirrorToProfile(node);
}

void CLiveFolderTree::OnSpaceKey() {
  if (!m_selected) return;
  ToggleItem(m_selected);
  MirrorToProfile(m_selected);
}

// Call it after the toggle, since it sends the state the node has at that moment.
void CLiveFolderTree::MirrorToProfile(CLocationNode* node) {
  if (!node || !m_profile || !m_profile->Exists()) return;
  m_profile->MirrorState(node->GetPath(), node->GetCheckState());
}

void CLiveFolderTree::ApplyNodeState(CLocationNode* node, int state) { Model().SetCheck(node, state); }

// Finds a path on this computer, listing the levels on the way as needed. "c:\Users\ann\" loses
// its last backslash and is followed as "c:", "Users", "ann", in any letter case. Null when the
// computer is not in the tree, a component is missing or the path is empty.
CLocationNode* CLiveFolderTree::FindItemByPath(const CString& wanted) {
  CString path = wanted;
  if (path.GetLength() > 0 && path[path.GetLength() - 1] == u'\\') path = path.Left(path.GetLength() - 1);
  if (path.IsEmpty()) return nullptr;
  const CString localName = platform::GetLocalComputerName();
  CLocationNode* at = nullptr;
  for (const auto& top : Model().GetRoot()->Children())
    if (platform::EqualsNoCase(top->Name().str(), localName.str())) at = top.get();
  if (!at) return nullptr;
  if (!WasExpanded(at)) ExpandItem(at);
  int start = 0;
  while (start <= path.GetLength()) {
    int end = path.Find(u'\\', start);
    if (end < 0) end = path.GetLength();
    const CString component = path.Mid(start, end - start);
    CLocationNode* next = nullptr;
    for (const auto& child : at->Children()) {
      // A drive's path is "c:", a folder's ends in its own name.
      if (platform::EqualsNoCase(LastComponent(child->GetPath()).str(), component.str())) {
        next = child.get();
        break;
      }
    }
    if (!next) return nullptr;
    at = next;
    // Leaves before the next expansion, so the item found is not itself listed.
    if (end >= path.GetLength()) break;
    if (!WasExpanded(at)) ExpandItem(at);
    start = end + 1;
  }
  // Components are matched by last name alone, so the full path has the final word. A wanted "ann"
  // could stop at a home folder entry whose path is "c:\Users\ann", and this comparison turns it
  // down.
  return platform::EqualsNoCase(at->GetPath().str(), path.str()) ? at : nullptr;
}

// OnSelChanged is called directly as well, so the list is filled even without a view.
void CLiveFolderTree::SelectPath(const CString& path) {
  CLocationNode* node = FindItemByPath(path);
  if (!node) return;
  if (m_view) m_view->SelectItem(node);
  OnSelChanged(node);
}

// Without a list the node is found, and the levels above it listed, but nothing is selected.
CLocationNode* CLiveFolderTree::RevealPath(const CString& path) {
  CLocationNode* node = FindItemByPath(path);
  if (!node || !m_list) return node;
  if (m_view) {
    m_view->ExpandItem(node);
    m_view->SelectItem(node);
  }
  OnSelChanged(node);
  return node;
}

// Opens the parent first, so that the item is visible when it is selected. An item directly below
// the root has no parent to open.
void CLiveFolderTree::OpenNode(CLocationNode* node) {
  if (!node) return;
  CLocationNode* parent = node->GetParent();
  if (parent && parent != Model().GetRoot()) {
    // A parent listed for the first time gets new nodes: find the row's
    // item again by its path.
    const CString path = node->GetPath();
    const bool relists = !WasExpanded(parent);
    // A refused logon stops here, with the selection unchanged.
    if (!OnItemExpanding(parent)) return;
    if (m_view) m_view->ExpandItem(parent);
    if (relists) {
      node = nullptr;
      for (const auto& child : parent->Children())
        if (child->GetPath() == path) node = child.get();
      if (!node) return;
    }
  }
  if (m_view) m_view->SelectItem(node);
  OnSelChanged(node);
}

void CLiveFolderTree::MirrorFromProfile(const CString& path, int state) {
  CLocationNode* node = FindItemByPath(path);
  if (!node || !m_list) return;
  if (m_view) m_view->SelectItem(node);
  m_selected = node;
  // Set, flipped once without propagation, then toggled with it: the item
  // ends in `state` with everything around it.
  node->SetCheckState(state);
  ToggleFileItem(node, false);
  ToggleFileItem(node, true);
}

void CLiveFolderTree::OnCheckStateChanged(CLocationNode* node, int) {
  if (m_view) m_view->NodeChanged(node);
  // Only a redraw: a folder checked with thousands of rows shown costs one
  // cheap call per row, not a new row count each.
  if (m_list && node && m_list->Shown() && node->GetParent() == m_list->Shown()) m_list->RedrawRows();
}

// --- The live file list.

void CLiveFileList::ShowChildren(CLocationNode* node) {
  m_shown = node;
  // Computers that are shown under this node without being its children. They follow the children
  // as extra rows.
  m_computers = CLocationTree::ComputersShownUnder(node, m_tree.Model().GetRoot());
  // The count is stored for the view and as the limit for RowNode, so call this again whenever the
  // node's children change.
  m_rows = node ? node->Children().size() + m_computers.size() : 0;
  if (m_view) {
    m_view->SetRowCount(m_rows);
    m_view->RefreshRows();
  }
}

void CLiveFileList::EmptyList() {
  m_shown = nullptr;
  m_computers.clear();
  m_rows = 0;
  if (m_view) m_view->SetRowCount(0);
}

// With 3 children and 2 computers, rows 0 to 2 are children, rows 3 and 4 are computers, and row 5
// gives null. The child count is read afresh, so a node that has lost children since the count was
// taken does not lead past the end.
CLocationNode* CLiveFileList::RowNode(size_t row) const {
  if (!m_shown || row >= m_rows) return nullptr;
  const size_t children = m_shown->Children().size();
  if (row < children) return m_shown->Children()[row].get();
  return row - children < m_computers.size() ? m_computers[row - children] : nullptr;
}

CString CLiveFileList::CellText(size_t row, int column) const {
  CLocationNode* node = RowNode(row);
  if (!node) return CString();
  const DWORD kind = node->GetKind();
  // Drives, computers and other kinds fill the name column only.
  if (kind != CLocationNode::kKindFile && kind != CLocationNode::kKindFolder) return column == 0 ? node->Name() : CString();
  auto* fs = dynamic_cast<CFileSystemNode*>(node);
  CString text;
  switch (column) {
    case 0: text = node->Name(); break;
    case 1:
      // Folders leave the size column empty.
      if (fs && kind == CLocationNode::kKindFile) text = fs->GetSizeText();
      break;
    case 2:
      if (fs) text = fs->GetTypeText();
      break;
    case 3:
      if (fs) text = fs->GetDateText();
      break;
    default: break;
  }
  // Longer texts are cut to their first 260 characters.
  return text.GetLength() > 260 ? text.Left(260) : text;
}

// Hidden files and folders get the look of cut items; other kinds never do.
bool CLiveFileList::RowIsCut(size_t row) const {
  auto* fs = dynamic_cast<CFileSystemNode*>(RowNode(row));
  return fs && (fs->IsFile() || fs->IsFolder()) && fs->IsHidden();
}

std::string CLiveFileList::RowIcon(size_t row) const {
  CLocationNode* node = RowNode(row);
  return node ? KindIconName(node->GetKind()) : std::string();
}

void CLiveFileList::OnStateImageClick(size_t row) {
  CLocationNode* node = RowNode(row);
  if (!node || StateImageOf(node) == 1) return;
  // A partly checked row becomes unchecked, as in the tree.
  const int state = node->GetCheckState() == CLocationNode::kUnchecked ? CLocationNode::kChecked : CLocationNode::kUnchecked;
  // The change goes through the tree's model, so parents and children follow. The profile list is
  // told by path afterwards, since its nodes are different ones.
  m_tree.ApplyNodeState(node, state);
  if (m_view) m_view->RefreshRows();
  if (m_profile && m_profile->Exists() && m_tree.Selected()) m_profile->SetRowsByPath(node->GetPath(), state);
}

void CLiveFileList::OnKeyDown(const std::vector<size_t>& selectedRows) {
  for (size_t row : selectedRows) {
    CLocationNode* node = RowNode(row);
    if (node && node->HasCheckBox()) m_tree.ApplyNodeState(node, node->GetCheckState());
  }
  if (m_view && !selectedRows.empty()) m_view->RefreshRows();
}

// A double click on the box is left alone, so that it does not also open the row. Files have
// nothing to open.
void CLiveFileList::OnDoubleClick(size_t row, bool onStateImage) {
  if (onStateImage) return;
  CLocationNode* node = RowNode(row);
  if (!node || node->GetKind() == CLocationNode::kKindFile) return;
  m_tree.OpenNode(node);
}

// m_sortState holds column * 2, plus 1 for descending. A first click on column 1 stores 2 and
// sorts ascending; a second finds 2 and sorts descending, storing 3; a third finds no match and
// sorts ascending again.
void CLiveFileList::OnColumnClick(int column) {
  if (!m_shown || column < 0 || column > 3) return;
  const bool descending = m_sortState == column * 2;
  m_sortState = column * 2 + (descending ? 1 : 0);
  static constexpr NodeSortKey kKeys[] = {NodeSortKey::kName, NodeSortKey::kSize, NodeSortKey::kType, NodeSortKey::kDate};
  std::vector<CLocationNode*> order;
  // Each child goes in exactly once, so the reordering neither loses nor repeats a node.
  for (const auto& child : m_shown->Children()) order.push_back(child.get());
  SortNodes(order, kKeys[column], descending);
  // The node's children take the new order in place; computers shown
  // after them stay there.
  m_shown->ReorderChildren(order);
  if (m_view) {
    m_view->SetSortMark(column, descending);
    m_view->SetRowCount(m_rows);
    m_view->RefreshRows();
  }
}

// Goes through all rows without stopping at the first match, comparing in any letter case. It
// takes changes coming from the profile side and does not send them back.
void CLiveFileList::SetRowsByPath(const CString& path, int state) {
  for (size_t row = 0; row < m_rows; ++row) {
    CLocationNode* node = RowNode(row);
    if (node && platform::EqualsNoCase(node->GetPath().str(), path.str())) m_tree.ApplyNodeState(node, state);
  }
  if (m_view) m_view->RefreshRows();
}

// --- The page.

CString CSourcePageController::TabText(int tab) {
  CString text;
  text.Format(u"  %s  ", SourceText(tab == 0 ? 47 : 48).GetString());
  return text;
}

// Records the tab even when no callback is set to move the visible tab.
void CSourcePageController::SelectTab(int tab) {
  m_tab = tab;
  if (m_selectTab) m_selectTab(tab);
}

std::vector<vaultdesk::BrowseMenuItem> CLiveFileList::ContextMenu() {
  using namespace vaultdesk;
  return {{kBrowseCheck, IsCheckCommandEnabled()}, {kBrowseUncheck, IsCheckCommandEnabled()}, {0, false},
          {kBrowseRefresh, true}};
}

void CLiveFileList::OnMenuCommand(UINT command) {
  // Other commands are ignored here.
  if (command == vaultdesk::kBrowseRefresh) OnRefreshCommand();
}

// Choosing the other tab switches to the other page. This page then sets its own tab again, so
// that it shows the right one when the user comes back.
void CSourcePageController::OnTabChange(int tab) {
  m_tab = tab;
  if (tab != m_ownTab && m_pages && m_pages->Exists()) {
    // The flag is set before the page is shown; it is 1 when leaving the files page for the
    // profile page.
    m_pages->SetShowProfileSources(m_ownTab == 0 ? 1 : 0);
    if (m_ownTab == 0)
      m_pages->ShowProfileSourcePage();
    else
      m_pages->ShowFileSourcePage();
  }
  SelectTab(m_ownTab);
}

// On the files page the tree is read anew without marks; on the other page the profile view
// refreshes itself.
void CSourcePageController::OnRefresh() {
  if (m_ownTab == 0) {
    SelectTab(0);
    if (m_tree) m_tree->ResetTree();
  } else if (m_profile) {
    m_profile->Refresh();
  }
}

void CSourcePageController::RefreshPanes() {
  OnRefresh();
  // ResetTree does not restore a loaded job's sources, but RebuildTree does, so the files page
  // needs this further step.
  if (m_ownTab == 0 && m_tree) m_tree->RebuildTree();
}

// The top comes from the header, not from `client`. A header ending at 30 gives 37, then 36 after
// the frame is widened by one on each side. A negative value means no header and gives 55, then
// 54.
PageRect CSourcePageController::SplitterRect(const PageRect& client, int headerItemBottom) {
  PageRect r = client;
  r.top = headerItemBottom >= 0 ? headerItemBottom + 7 : 55;
  r.left -= 1;
  r.top -= 1;
  r.right += 1;
  r.bottom += 1;
  return r;
}
