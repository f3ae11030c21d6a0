/*
 * Keeps a tree of FTP sites and their folders in step with the selection, the site file and the
 * servers. BuildRoot hands the sites to the selection object, which owns the nodes from then on;
 * opening a node goes through ListFolder and a short-lived connection. m_listed remembers opened
 * nodes by bare pointer, so Forget has to run before nodes are destroyed. Methods that change a
 * site write the whole site list back through SaveSites.
 */
#include "vaultdesk/locations/FtpTreeModel.h"

#include "jobdef/document/OptionFiles.h"
#include "jobdef/document/UiServices.h"

#include <algorithm>

// The editor holds a reference to `ui`, which must outlive it. The new-site flag makes no
// difference here.
FtpSiteEditor SiteEditorOf(IUiServices& ui) {
  return [&ui](CFtpSiteNode& site, bool) { return ui.RunFtpSiteEditor(850, site) == kIdOk; };
}

CFtpTreeModel::CFtpTreeModel(CDestSelection& selection, ILocationMessages* messages, FtpSiteEditor editor,
                             IUiServices* ui)
    : m_selection(selection), m_messages(messages), m_editor(std::move(editor)), m_ui(ui) {}

CLocationNode* CFtpTreeModel::BuildRoot() {
  // These pointers belong to the tree about to be replaced, so they are dropped first.
  m_listed.clear();
  auto root = std::make_unique<CLocationNode>(CLocationNode::kKindNone, LocationText(851), CString());
  root->SetHasCheckBox(false);
  CLocationNode* r = m_selection.SetRoot(std::move(root));
  FtpSiteList sites;
  LoadFtpSites(sites);
  if (sites.empty() && m_messages) m_messages->ShowMessage(LocationText(1391));
  for (auto& site : sites) {
    site->SetHasCheckBox(true);
    site->SetCheckState(CLocationNode::kUnchecked);
    r->AddChild(std::move(site));
  }
  m_listed.push_back(r);
  return r;
}

CString CFtpTreeModel::DisplayText(const CLocationNode* node) {
  if (!node) return CString();
  if (node->GetKind() == CLocationNode::kKindFtpSite) {
    CString server, user, password;
    DWORD port = 0;
    static_cast<const CFtpSiteNode*>(node)->GetConnection(server, port, user, password);
    return server;
  }
  return node->Name();
}

// The node itself counts as well as its ancestors. The root lies above the sites and gives null.
CFtpSiteNode* CFtpTreeModel::FindSite(CLocationNode* node) {
  for (; node; node = node->GetParent())
    if (node->GetKind() == CLocationNode::kKindFtpSite) return static_cast<CFtpSiteNode*>(node);
  return nullptr;
}

std::unique_ptr<CFtpConnection> CFtpTreeModel::Connect(CFtpSiteNode* site) {
  if (!site) return nullptr;
  FtpConnectSettings settings;
  DWORD port = 0;
  site->GetConnection(settings.server, port, settings.user, settings.password);
  // A server name of blanks only becomes empty and is reported without a connection attempt.
  settings.server.Trim();
  if (settings.server.IsEmpty()) {
    if (m_messages) m_messages->ShowMessage(LocationText(51));
    return nullptr;
  }
  settings.port = static_cast<int>(port);
  settings.passive = m_passive;
  // Browsing waits on the user: short bounds, so a silent server is
  // reported soon.
  settings.connectTimeoutMs = 10000;
  settings.responseTimeoutMs = 15000;
  settings.stallTimeoutMs = 15000;
  CString why;
  std::unique_ptr<CFtpConnection> connection = CFtpConnection::Connect(settings, &why);
  // The settings' copy of the password goes with them; the client's text
  // never holds it.
  std::fill(settings.password.str().begin(), settings.password.str().end(), u'\0');
  if (!connection && m_messages) m_messages->ShowMessage(why.Left(1024));
  return connection;
}

bool CFtpTreeModel::IsListed(const CLocationNode* node) const {
  return std::find(m_listed.begin(), m_listed.end(), node) != m_listed.end();
}

// A node already listed returns 0 without touching the network. A failure leaves the node out of
// m_listed, so opening it again makes a new attempt.
int CFtpTreeModel::ListFolder(CLocationNode* node) {
  CFtpSiteNode* site = FindSite(node);
  if (!node || !site) return -1;
  if (IsListed(node)) return 0;
  std::unique_ptr<CFtpConnection> connection = Connect(site);
  if (!connection) return -1;
  std::vector<FtpEntry> entries;
  // A site node's name is not a folder, so its listing starts at "/"; folders use the path stored
  // when they were added.
  const CString folder = node == site ? CString(u"/") : node->GetPath();
  if (!connection->ListFolderEntries(folder, &entries)) {
    if (m_messages) m_messages->ShowMessage(connection->LastErrorMessage());
    return -1;
  }
  connection.reset();  // closed after each operation
  // Servers list in any order: the tree shows names in order.
  std::stable_sort(entries.begin(), entries.end(), [](const FtpEntry& x, const FtpEntry& y) {
    return platform::CompareNoCase(x.name.str(), y.name.str()) < 0;
  });
  for (const FtpEntry& entry : entries) {
    if (!entry.folder) continue;  // backup files are not shown here
    auto child = CFileSystemNode::FromFtpFolder(entry.name);
    child->SetDate(entry.time);
    CFileSystemNode* added = static_cast<CFileSystemNode*>(node->AddChild(std::move(child)));
    // The path is worked out once the child hangs under its parent; a later listing of this folder
    // reads it through GetPath.
    added->UpdateFtpPath();
    // One item is chosen at a time, so folders found below a checked node start unchecked.
    if (node->GetCheckState() == CLocationNode::kChecked) added->SetCheckState(CLocationNode::kUnchecked);
  }
  m_listed.push_back(node);
  return 0;
}

// ListFolder has already shown why it failed when the editor opens. There is one retry, and its
// result is final.
int CFtpTreeModel::OpenSite(CFtpSiteNode* site) {
  if (!site) return -1;
  if (ListFolder(site) == 0) return 0;
  if (!m_editor || !m_editor(*site, false)) return -1;
  SaveSites();
  return ListFolder(site);
}

// The whole tree is cleared before the new mark is set, which keeps the choice to one item. A
// partly checked node takes the other branch: clicking a site whose folder is chosen clears that
// folder and chooses nothing.
bool CFtpTreeModel::ToggleNodeCheck(CLocationNode* node, FtpDestinationFields* chosen) {
  if (!node || node == m_selection.GetRoot() || !node->HasCheckBox()) return false;
  CLocationNode* root = m_selection.GetRoot();
  const int state = node->GetCheckState();
  if (state == CLocationNode::kUnchecked) {
    m_selection.SetStateRecursive(root, CLocationNode::kUnchecked);
    m_selection.SetNodeState(node, CLocationNode::kChecked);
    m_selection.UpdateParentStates(node);
    // Filled only when something becomes chosen; clearing the choice leaves the caller's fields as
    // they were.
    if (chosen) {
      if (CFtpSiteNode* site = FindSite(node)) site->GetConnection(chosen->server, chosen->port, chosen->user, chosen->password);
    }
  } else {
    m_selection.SetStateRecursive(root, CLocationNode::kUnchecked);
  }
  // The chosen list is built anew from the marks, so this has to follow the changes above.
  m_selection.ClearChosen();
  m_selection.CollectChosen(root);
  return true;
}

std::array<CString, 5> CFtpTreeModel::GetSiteInfo(CLocationNode* node) const {
  std::array<CString, 5> values;
  CFtpSiteNode* site = FindSite(node);
  if (!site) return values;
  // The password is fetched because GetConnection hands out the four values together; it does not
  // enter the result. The fifth value stays empty.
  CString server, user, password;
  DWORD port = 0;
  site->GetConnection(server, port, user, password);
  values[0] = server;
  values[1] = user;
  values[2].Format(u"%u", static_cast<unsigned>(port));
  values[3] = site->Name();
  return values;
}

bool CFtpTreeModel::SaveSites() {
  // The site file takes copies: the tree keeps owning its nodes.
  FtpSiteList sites;
  for (const auto& child : m_selection.GetRoot()->Children()) {
    if (child->GetKind() != CLocationNode::kKindFtpSite) continue;
    const auto* site = static_cast<const CFtpSiteNode*>(child.get());
    CString server, user, password;
    DWORD port = 0;
    site->GetConnection(server, port, user, password);
    auto copy = std::make_unique<CFtpSiteNode>(server, user, password, port);
    copy->SetName(site->Name());
    // A stored password that could not be read is carried into the copy, so saving another site's
    // change does not lose it.
    if (!site->GetUnreadablePassword().IsEmpty()) copy->SetUnreadablePassword(site->GetUnreadablePassword());
    sites.push_back(std::move(copy));
  }
  return SaveFtpSites(sites, m_ui) != FALSE;
}

int CFtpTreeModel::NewSite() {
  // The site stays outside the tree until the editor is confirmed, so cancelling leaves the tree
  // and the file unchanged.
  auto site = std::make_unique<CFtpSiteNode>();
  if (!m_editor || !m_editor(*site, true)) return -1;
  site->SetHasCheckBox(true);
  site->SetCheckState(CLocationNode::kUnchecked);
  m_selection.GetRoot()->AddChild(std::move(site));
  SaveSites();
  return 0;
}

// Must run while the nodes are still attached, since it climbs their parent links to find what
// lies below `node`. With `itself` false the node keeps its place in m_listed.
void CFtpTreeModel::Forget(CLocationNode* node, bool itself) {
  // Nodes about to go: no mark, no place in the chosen list, not listed.
  if (itself) m_selection.SetNodeState(node, CLocationNode::kUnchecked);
  m_selection.SetStateRecursive(node, CLocationNode::kUnchecked);
  m_selection.CollectChosen(m_selection.GetRoot());
  m_listed.erase(std::remove_if(m_listed.begin(), m_listed.end(),
                                [node, itself](const CLocationNode* n) {
                                  if (n == node) return itself;
                                  for (const CLocationNode* p = n->GetParent(); p; p = p->GetParent())
                                    if (p == node) return true;
                                  return false;
                                }),
                 m_listed.end());
}

int CFtpTreeModel::EditSite(CFtpSiteNode* site) {
  if (!site || !m_editor || !m_editor(*site, false)) return -1;
  Forget(site, false);
  // While the site counts as listed, the ListFolder call below would return 0 at once and leave it
  // empty.
  m_listed.erase(std::remove(m_listed.begin(), m_listed.end(), site), m_listed.end());
  site->ClearChildList();
  SaveSites();
  return ListFolder(site);
}

// A null node gives the same three items, all disabled.
std::vector<FtpTreeMenuItem> CFtpTreeModel::MenuOf(const CLocationNode* node) {
  const bool site = node && node->GetKind() == CLocationNode::kKindFtpSite;
  return {{kFtpMenuNewSite, LocationText(1369), node != nullptr},
          {kFtpMenuChangeSite, LocationText(1368), site},
          {kFtpMenuDeleteSite, LocationText(1396), site}};
}

int CFtpTreeModel::RunMenuCommand(int command, CLocationNode* node) {
  for (const FtpTreeMenuItem& item : MenuOf(node)) {
    if (item.command != command) continue;
    if (!item.enabled) return -1;
    if (command == kFtpMenuNewSite) return NewSite();
    // The cast holds because change and delete are enabled on site nodes only.
    auto* site = static_cast<CFtpSiteNode*>(node);
    return command == kFtpMenuChangeSite ? EditSite(site) : DeleteSite(site);
  }
  return -1;
}

// Marks and listed entries go first, then the node, then the file. A failed save also gives -1,
// with the site already out of the tree.
int CFtpTreeModel::DeleteSite(CFtpSiteNode* site) {
  CLocationNode* root = m_selection.GetRoot();
  if (!site || !root || site->GetParent() != root) return -1;
  // Taken out of the tree as well as the file.
  Forget(site, true);
  std::unique_ptr<CLocationNode> gone = root->TakeChild(site);
  gone.reset();
  return SaveSites() ? 0 : -1;
}
