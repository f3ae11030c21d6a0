/*
 * Holds the choice of where a restore goes. The tree builds a location model, logs on to agent
 * machines and loads children as nodes are opened, while the page moves the choice between its
 * controls and the job document. A selected node travels from OnSelected through onTarget to the
 * page, which writes the computer first and the folder after it, because the folder's form depends
 * on the computer. The set of filled nodes holds raw pointers, so nodes are taken out of it before
 * they are destroyed. The page puts its own callback into the tree, so the tree must outlive the
 * page.
 */
#include "vaultdesk/restore/pages/RestoreTargetPage.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/PathSelectors.h"

namespace vaultdesk::restore {

using options::kChecked;
using options::kNotifyClicked;
using options::kUnchecked;

namespace {

// The agent layer's messages as message boxes, with their ids.
class CUiLocationMessages : public ILocationMessages {
 public:
  explicit CUiLocationMessages(IUiServices& ui) : m_ui(ui) {}
  void ShowMessage(const CString& text) override {
    // Only the text arrives here, so the id is found by comparing it with the texts of 1409 and
    // 1410; any other text is shown with id 0.
    UINT id = 0;
    for (UINT known : {1409u, 1410u})
      if (text == LocationText(known)) id = known;
    m_ui.MessageBox(text, kMbOk | kMbIconWarning, id);
  }

 private:
  IUiServices& m_ui;
};

// The target tree as the path selector walks it: opening an item fills
// it (a logon first on an agent machine), and the view follows.
class CTargetSelectorTree : public IPathSelectorTree {
 public:
  CTargetSelectorTree(CRestoreTargetTree& tree, IUiServices& ui) : m_tree(tree), m_ui(ui) {}
  // The view opens the item only after OnExpanding succeeded, so a failed logon leaves it shut.
  void ExpandNode(CLocationNode* node) override {
    if (m_tree.OnExpanding(node) && m_tree.onExpandNode) m_tree.onExpandNode(node);
  }
  // Only the view is told; should it answer with OnSelected, m_reselecting keeps the node from
  // becoming the target.
  void SelectNode(CLocationNode* node) override {
    if (m_tree.onSelectNode) m_tree.onSelectNode(node);
  }
  void ShowMessage(const CString& text) override { m_ui.MessageBox(text, kMbOk | kMbIconWarning, 0); }

 private:
  CRestoreTargetTree& m_tree;
  IUiServices& m_ui;
};

CString Trimmed(CString text) {
  text.Trim();
  return text;
}

}  // namespace

// ---------------------------------------------------------------- the tree

CRestoreTargetTree::CRestoreTargetTree(IUiServices& ui, CAgentMachineList& machines,
                                       std::function<std::unique_ptr<CLocationTree>()> makeModel)
    : m_ui(ui), m_machines(machines), m_makeModel(std::move(makeModel)) {
  // Each Rebuild calls the factory, so an empty one is replaced here once instead of being tested
  // there.
  if (!m_makeModel) m_makeModel = [] { return std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>()); };
}

CRestoreTargetTree::~CRestoreTargetTree() {
  // The nodes hold the model's agent objects: they go first.
  m_root.reset();
  m_model.reset();
}

// The filled set is cleared before the old root goes: a new node could be given a freed node's
// address and would then pass as already filled. The rebuilding flag is down again before the
// callbacks run, so they see a finished tree.
void CRestoreTargetTree::Rebuild(bool waitForSearch) {
  m_rebuilding = true;
  m_filled.clear();
  m_root.reset();
  m_model = m_makeModel();
  m_root = std::make_unique<CHostNode>(CString(), CString());
  m_rebuilding = false;
  CUiLocationMessages messages(m_ui);
  // With the background search on, waitForSearch false gives a running search and true gives a
  // complete list before onRebuilt.
  m_searching = m_searchInBackground && !waitForSearch;
  if (m_searching)
    m_model->BeginAddAgentMachines(m_root.get(), &messages);
  else
    m_model->AddAgentMachines(m_root.get(), &messages);
  if (onRebuilt) onRebuilt();
  // Comes after onRebuilt, so the view has been told of the new root before it starts to poll for
  // machines to add. The flag is read again because onRebuilt may already have polled.
  if (m_searching && onSearchBegun) onSearchBegun();
}

// A false from AddFoundAgentMachines means the search still runs, which is answered with true. The
// end of the search is reported even when no machine answered, but onMachinesAdded is then not
// called.
bool CRestoreTargetTree::PollAgentSearch(std::chrono::milliseconds wait) {
  if (!m_searching || !m_model || !m_root) {
    m_searching = false;
    return false;
  }
  std::vector<CLocationNode*> added;
  if (!m_model->AddFoundAgentMachines(m_root.get(), wait, &added)) return true;
  m_searching = false;
  if (!added.empty() && onMachinesAdded) onMachinesAdded(added);
  return false;
}

std::vector<CLocationNode*> CRestoreTargetTree::ShownChildren(CLocationNode* node) const {
  std::vector<CLocationNode*> out;
  if (!m_root) return out;
  for (CLocationNode* child : CLocationTree::ShownChildren(node, m_root.get()))
    if (!child->IsFileKind()) out.push_back(child);
  return out;
}

CLocationNode* CRestoreTargetTree::ShownParent(const CLocationNode* node) const {
  return CLocationTree::ShownParent(node, m_root.get());
}

KPL::Win32_Files* CRestoreTargetTree::FindHostConnection(CLocationNode* node) {
  return CLocationTree::GetHostFileSystemAgent(node);
}

// A factory alone is enough, so a machine counts as remote before its first logon. True also
// proves that the node is a CHostNode, which the static_casts in OnExpanding and OnSelected rely
// on.
bool CRestoreTargetTree::IsRemoteComputer(CLocationNode* node) const {
  if (!node || node->GetKind() != CLocationNode::kKindComputer) return false;
  auto* host = dynamic_cast<CHostNode*>(node);
  if (!host || host == m_root.get() || IsThisComputer(*host)) return false;
  // Reached through the agent library (its objects are made when opened).
  return host->GetFileSystemAgent() != nullptr || host->GetAgentFactory() != nullptr;
}

// Loading, saving and the logon dialog share this key, so an entry saved after a logon is found
// again by Logon.
CString CRestoreTargetTree::HostKey(const CHostNode& host) const {
  return host.GetHostName().IsEmpty() ? host.Name() : host.GetHostName();
}

// Must run while the children still exist, since it finds the pointers by walking them. The node's
// own mark stays; DropChildren erases that itself.
void CRestoreTargetTree::ForgetBelow(CLocationNode* node) {
  for (const auto& child : node->Children()) {
    m_filled.erase(child.get());
    ForgetBelow(child.get());
  }
}

void CRestoreTargetTree::DropChildren(CLocationNode* node) {
  ForgetBelow(node);
  m_filled.erase(node);
  node->RemoveChildren();
  if (onChildrenChanged) onChildrenChanged(node);
}

// Takes the user name held by the node, then a remembered entry of the machine list, and asks with
// the dialog only when both are missing.
int CRestoreTargetTree::Logon(CHostNode* host) {
  if (!host || !m_model) return kLogonFailed;
  bool known = !Trimmed(host->GetUserName()).IsEmpty();
  if (!known) {
    CString user, password;
    bool remember = false;
    // An entry without the remember flag counts as unknown, so after LogOff the dialog comes up
    // again.
    if (m_machines.LoadAgentMachine(HostKey(*host), user, password, remember) && remember) {
      host->SetUserName(user);
      host->SetPassword(password);
      known = true;
    }
  }
  if (!known) {
    const int result = LogonDialog(host);
    if (result == kLogonRefused || result == kLogonCancelled) return result;
    // Erases the filled mark too, so after a successful dialog OnExpanding and OnSelected load the
    // machine's children anew.
    DropChildren(host);
    return result;
  }
  CUiLocationMessages messages(m_ui);
  int result = kLogonFailed;
  if (m_model->OpenHost(host) != 0)
    messages.ShowMessage(LocationText(1409));
  else
    result = LogonAgent(*host, host->GetUserName(), host->GetPassword(), &messages);
  // Success keeps the children, so reopening a filled machine does not reload it. Results other
  // than success and refusal drop them and come back as kLogonFailed.
  if (result == kLogonOk || result == kLogonRefused) return result;
  DropChildren(host);
  return kLogonFailed;
}

int CRestoreTargetTree::LogonDialog(CHostNode* host) {
  if (!host || !m_model) return kLogonFailed;
  LogonRequest request;
  request.host = HostKey(*host);
  if (m_ui.RunLogonDialog(request) != kIdOk) return kLogonCancelled;
  // A blank user name, spaces included, ends as cancelled, so the callers leave the machine's
  // children alone.
  if (Trimmed(request.user).IsEmpty()) {
    SkinMessageBoxId(m_ui, 1404, kMbOk | kMbIconWarning);
    return kLogonCancelled;
  }
  CUiLocationMessages messages(m_ui);
  if (m_model->OpenHost(host) != 0) {
    messages.ShowMessage(LocationText(1409));
    return kLogonFailed;
  }
  const int result = LogonAgent(*host, request.user, request.password, &messages);
  // The node and the list take the new logon only once it has succeeded; a wrong password leaves
  // the earlier one in place.
  if (result == kLogonOk) {
    host->SetPassword(request.password);
    host->SetUserName(request.user);
    host->SetRememberLogon(request.remember ? 1 : 0);
    m_machines.SaveAgentMachine(HostKey(*host), request.user, request.password, request.remember);
  }
  return result;
}

void CRestoreTargetTree::Fill(CLocationNode* node) {
  if (!m_model || !node) return;
  ForgetBelow(node);
  node->RemoveChildren();
  const DWORD kind = node->GetKind();
  if (kind == CLocationNode::kKindComputer || CLocationNode::IsFileSystemKind(kind)) m_model->ExpandNode(node);
  // Marked even when nothing was found or the kind cannot be expanded, so an empty folder is not
  // read again at each opening.
  m_filled.insert(node);
  if (onChildrenChanged) onChildrenChanged(node);
}

// A remote computer goes through Logon at every opening, even when filled, while other filled
// nodes return at once. The mark is tested again afterwards because Logon may have dropped the
// children.
bool CRestoreTargetTree::OnExpanding(CLocationNode* node) {
  if (!node) return false;
  if (IsRemoteComputer(node)) {
    const int result = Logon(static_cast<CHostNode*>(node));
    if (result != kLogonOk) return false;
  } else if (WasFilled(node)) {
    return true;
  }
  if (!WasFilled(node)) Fill(node);
  return true;
}

void CRestoreTargetTree::SelectStoredTargets(const std::vector<const CHostNode*>& computers) {
  if (!m_root) return;
  // A target without a computer's name is this computer's folder.
  std::vector<std::unique_ptr<CHostNode>> named;
  // Holds plain pointers, some of them into the copies owned by `named`, which therefore has to
  // live until the selector is done. Moving a unique_ptr into the vector does not move the node it
  // owns.
  std::vector<const CHostNode*> stored;
  for (const CHostNode* computer : computers) {
    if (!computer) continue;
    if (!computer->GetHostName().IsEmpty()) {
      stored.push_back(computer);
      continue;
    }
    for (const auto& child : m_root->Children()) {
      const auto* host = dynamic_cast<const CHostNode*>(child.get());
      if (!host || IsRemoteComputer(child.get())) continue;
      // The copy takes the name of the first host in the tree that is not remote, and its folders
      // are new nodes because the originals belong to the caller. If the tree has no such host,
      // the unnamed target is left out.
      auto copy = std::make_unique<CHostNode>(host->GetHostName(), CString());
      for (const CLocationNode* folder : computer->GetSelected())
        copy->AddSelected(std::make_unique<CFileSystemNode>(folder->GetPath()));
      stored.push_back(copy.get());
      named.push_back(std::move(copy));
      break;
    }
  }
  CTargetSelectorTree tree(*this, m_ui);
  CRestoreTargetPathSelector selector(tree, m_root.get());
  selector.SetStoredComputers(std::move(stored));
  // The items walked through are not targets themselves.
  m_reselecting = true;
  selector.SelectStoredSelections();
  m_reselecting = false;
}

void CRestoreTargetTree::OnSelected(CLocationNode* node) {
  if (!node || m_reselecting) return;
  // Open the item.
  bool open = true;
  // No logon is tried during a rebuild or for a filled machine. A failed one only leaves the node
  // unopened; it is still taken as the target below.
  if (!m_rebuilding && IsRemoteComputer(node) && !WasFilled(node) && Logon(static_cast<CHostNode*>(node)) != kLogonOk)
    open = false;
  if (open && !WasFilled(node)) Fill(node);
  // Take it as the target.
  CString path = node->GetPath();
  if (!path.IsEmpty()) {
    const char16_t first = path.GetAt(0);
    // "d:\data" becomes "D:\data"; a path that starts with a backslash stays as it is.
    if (first >= u'a' && first <= u'z') path.SetAt(0, static_cast<char16_t>(first - u'a' + u'A'));
  }
  CHostNode* host = CLocationTree::GetHost(node);
  CString address, name;
  if (host) {
    host->GetAddressText(address);
    name = host->Name();
  }
  // Called with an empty path as well, which empties the page's folder. Without a host the name is
  // empty, and the page reads that as this computer.
  if (onTarget) onTarget(path, address, name);
}

// Goes straight to the dialog, past any stored logon. A refused or cancelled dialog leaves the
// children as they were, a failed one removes them.
void CRestoreTargetTree::LogOnAgain(CHostNode* host) {
  if (!host) return;
  const int result = LogonDialog(host);
  if (result == kLogonOk) {
    DropChildren(host);
    Fill(host);
  } else if (result == kLogonFailed) {
    DropChildren(host);
  }
}

void CRestoreTargetTree::LogOff(CHostNode* host) {
  if (!host) return;
  host->CloseFileSystemAgent();
  DropChildren(host);
  // Its entry stays, without the remembered password.
  m_machines.SaveAgentMachine(HostKey(*host), host->GetUserName(), CString(), false);
  // Cleared only after the entry was saved with this name. The empty name is what makes the next
  // Logon treat the machine as unknown.
  host->SetUserName(CString());
  host->SetPassword(CString());
  host->SetRememberLogon(0);
}

// ---------------------------------------------------------------- the page

CRestoreTargetPage::CRestoreTargetPage(const RestoreStepContext& context, options::IOptionPageControls& controls,
                                       CRestoreTargetTree& tree, JobFileEnvironment environment)
    : m_context(context), m_controls(controls), m_tree(tree), m_environment(std::move(environment)) {
  // Address and name go in before SetTargetFolder, because ShownFolder and StoreChoice decide by
  // the stored name whether the path is converted.
  m_tree.onTarget = [this](const CString& path, const CString& address, const CString& name) {
    if (CTarvik32Doc* doc = m_context.document) {
      doc->m_restoreTargetAddress = address;
      doc->m_restoreTargetComputer = name;
    }
    SetTargetFolder(path);
  };
  if (m_context.document) m_context.document->AddView(this);
}

CRestoreTargetPage::~CRestoreTargetPage() {
  // The callback captures this page, and the tree is not owned and may go on sending events.
  m_tree.onTarget = nullptr;
  if (m_context.document) m_context.document->RemoveView(this);
}

void CRestoreTargetPage::Refresh() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc) return;
  m_tree.Rebuild(LoadedTargetsOnAgentMachine());
  if (doc->m_restoreToOtherLocation) {
    m_controls.SetText(target_ids::kFolder, ShownFolder(doc->m_restoreTargetFolder));
    m_controls.SetCheck(target_ids::kOriginal, kUnchecked);
    m_controls.SetCheck(target_ids::kOther, kChecked);
    // The radio buttons are set before this call, since OnOther returns at once unless its own
    // button is checked; OnOriginal works the same way.
    OnOther();
  } else {
    m_controls.SetText(target_ids::kFolder, CString());
    m_controls.SetCheck(target_ids::kOther, kUnchecked);
    m_controls.SetCheck(target_ids::kOriginal, kChecked);
    OnOriginal();
  }
  if (m_context.host && m_context.host->jobLoaded) {
    // A loaded job without a destination restores to the original place.
    if (doc->m_restoreTargetFolder.IsEmpty()) {
      doc->m_restoreToOtherLocation = FALSE;
      doc->m_restoreTargetFolder.Empty();
    }
    m_controls.SetText(target_ids::kFolder, ShownFolder(doc->m_restoreTargetFolder));
    if (doc->m_restoreToOtherLocation) SelectLoadedTargets();
  }
}

// SelectLoadedTargets runs right after the rebuild and needs the machines in the tree by then. One
// target on another computer is enough to make the rebuild wait.
bool CRestoreTargetPage::LoadedTargetsOnAgentMachine() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc || !m_context.host || !m_context.host->jobLoaded || !doc->m_restoreToOtherLocation ||
      doc->m_restoreTargetFolder.IsEmpty())
    return false;
  const CLoadedJobItems* items = doc->GetLoadedJobItems();
  if (!items) return false;
  // A target without a computer's name is this computer's.
  for (const auto& node : items->GetRestoreTargets())
    if (const auto* host = dynamic_cast<const CHostNode*>(node.get()))
      if (!host->GetHostName().IsEmpty() && !IsThisComputer(*host)) return true;
  return false;
}

void CRestoreTargetPage::SelectLoadedTargets() {
  CLoadedJobItems* items = m_context.document ? m_context.document->GetLoadedJobItems() : nullptr;
  if (!items) return;
  std::vector<const CHostNode*> computers;
  for (const auto& node : items->GetRestoreTargets())
    if (const auto* host = dynamic_cast<const CHostNode*>(node.get())) computers.push_back(host);
  m_tree.SelectStoredTargets(computers);
}

void CRestoreTargetPage::OnOriginal() {
  if (m_controls.GetCheck(target_ids::kOriginal) != kChecked) return;
  if (m_context.document) m_context.document->m_restoreToOtherLocation = FALSE;
  m_controls.Enable(target_ids::kFolder, false);
  if (enableTree) enableTree(false);
}

void CRestoreTargetPage::OnOther() {
  if (m_controls.GetCheck(target_ids::kOther) != kChecked) return;
  if (m_context.document) m_context.document->m_restoreToOtherLocation = TRUE;
  m_controls.Enable(target_ids::kFolder, true);
  m_controls.Show(target_ids::kFolder, true);
  if (enableTree) enableTree(true);
}

bool CRestoreTargetPage::TargetIsThisComputer() const {
  const CTarvik32Doc* doc = m_context.document;
  // No document or an empty name counts as this computer, and case is ignored: "DESK" matches
  // "desk".
  return !doc || doc->m_restoreTargetComputer.IsEmpty() ||
         doc->m_restoreTargetComputer.CompareNoCase(m_environment.ComputerName()) == 0;
}

void CRestoreTargetPage::StoreChoice() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc) return;
  if (m_controls.GetCheck(target_ids::kOriginal) == kChecked) {
    doc->m_restoreTargetAddress = m_environment.FirstAddress();
    doc->m_restoreTargetComputer = m_environment.ComputerName();
    doc->m_restoreTargetFolder.Empty();
    return;
  }
  // A folder typed before any computer of the tree was chosen is this
  // computer's: the job and the start page's summary name it.
  if (doc->m_restoreTargetComputer.IsEmpty()) {
    doc->m_restoreTargetAddress = m_environment.FirstAddress();
    doc->m_restoreTargetComputer = m_environment.ComputerName();
  }
  // The computer's name is settled above, so TargetIsThisComputer below tests the final one.
  CString folder = m_controls.GetText(target_ids::kFolder);
  // A folder of this computer is typed as a Linux path (absolute, "~/..." or
  // relative to the home folder) and goes into the job in Windows form; one
  // that no drive holds stays as typed, for the start page to refuse by name.
  if (!folder.IsEmpty() && TargetIsThisComputer()) {
    if (std::optional<CString> stored = platform::StoredPath(folder.str())) {
      folder = *stored;
    } else {
      doc->m_restoreTargetFolder = folder;
      return;
    }
  }
  // "D:\Data" becomes "D:\Data\" and "D:\" stays. The test for empty comes first because there is
  // no last character to look at.
  if (!folder.IsEmpty() && folder.GetAt(folder.GetLength() - 1) != u'\\') folder += u"\\";
  doc->m_restoreTargetFolder = folder;
}

// Only this computer's folders are turned into Linux paths; a folder on an agent machine is shown
// as stored.
CString CRestoreTargetPage::ShownFolder(const CString& stored) const {
  return TargetIsThisComputer() ? platform::ShownPath(stored.str()) : stored;
}

// The path goes through the field, so a folder picked in the tree and a typed one are stored by
// the same steps.
void CRestoreTargetPage::SetTargetFolder(const CString& path) {
  m_controls.SetText(target_ids::kFolder, ShownFolder(path));
  StoreChoice();
}

// The button's check must already be set when the click arrives, because both handlers read it.
void CRestoreTargetPage::OnCommand(int id, int code) {
  if (code != kNotifyClicked) return;
  if (id == target_ids::kOriginal) OnOriginal();
  if (id == target_ids::kOther) OnOther();
}

void CRestoreTargetPage::OnDefaults() {
  if (m_context.document) m_context.document->m_restoreToOtherLocation = FALSE;
  // Does not wait for agent machines, as no stored target has to be found.
  m_tree.Rebuild();
  m_controls.SetText(target_ids::kFolder, CString());
  m_controls.SetCheck(target_ids::kOther, kUnchecked);
  m_controls.SetCheck(target_ids::kOriginal, kChecked);
  OnOriginal();
}

}  // namespace vaultdesk::restore
