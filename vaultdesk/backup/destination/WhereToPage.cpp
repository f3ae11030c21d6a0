/*
 * Drives the page that chooses where a backup goes, together with its properties panel. One tree
 * is current at a time: ShowDestTree attaches that type's selection to the panel, builds the
 * tree's model and records the type in m_treeType, by which later toggles, selections and
 * expansions are routed. LoadFromDocument sets up the name and the type list, shows a tree and,
 * for a job being changed, toggles its stored places in that tree. The functions at the end work
 * out how many discs a backup needs.
 */
#include "vaultdesk/backup/destination/WhereToPage.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/backup/destination/DestinationStrings.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/LocationTree.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <algorithm>

namespace vaultdesk::backup {

using options::kChecked;
using options::kNotifyChanged;
using options::kNotifyClicked;
using options::kNotifySelChange;
using options::kUnchecked;

namespace {

// Indexed by destination type, so the order must follow the kDestination constants.
constexpr UINT kTypeTexts[] = {480, 481, 482, 483};

CString WhereTrimmed(CString text) {
  text.Trim();
  return text;
}

// The stored folders of an FTP destination under the site the tree lists
// for the stored server. The tree names every site by its server (the
// site's own node name is not shown), so the site is found by its server,
// one on the stored port first.
class CStoredFtpSelector : public CFtpPathSelector {
 public:
  using CFtpPathSelector::CFtpPathSelector;
  // Marks each stored folder under `site` and reports those not found in one go at the end. With
  // no site every stored path counts as missing.
  void SelectUnder(CFtpSiteNode* site) {
    m_missing.clear();
    for (const CString& stored : m_paths) {
      const CString path = Prepare(stored);
      if (!site) {
        Missing(stored);
      } else if (path.IsEmpty()) {
        // An empty path stands for the site itself rather than a folder on it.
        MarkFound(site);
      } else {
        // The site's folders have to be listed before SelectPath can walk down them; ExpandNode
        // lists a site only if that has not been done yet.
        m_tree.ExpandNode(site);
        if (!SelectPath(path, site, 0)) Missing(stored);
      }
    }
    ReportMissing();
  }
  // Returns the site with the same server and port, else the first one with the same server, else
  // null. With sites on ports 21 and 2121, a stored 2121 finds the second one, and a stored 990
  // falls back to the first.
  static CFtpSiteNode* FindSite(CLocationNode* root, const CString& server, DWORD port) {
    if (!root) return nullptr;
    CFtpSiteNode* sameServer = nullptr;
    for (const auto& child : root->Children()) {
      // The cast below is valid only for nodes of this kind.
      if (child->GetKind() != CLocationNode::kKindFtpSite) continue;
      auto* site = static_cast<CFtpSiteNode*>(child.get());
      CString s, user, password;
      DWORD p = 0;
      site->GetConnection(s, p, user, password);
      // Blanks around the server name and its letter case do not matter.
      if (!platform::EqualsNoCase(WhereTrimmed(s).str(), WhereTrimmed(server).str())) continue;
      if (p == port) return site;
      if (!sameServer) sameServer = site;
    }
    return sameServer;
  }
};

// Looks in the locations' table first and in this page's own table when that gives nothing. Id 0
// gives an empty caption, for rows the panel does not use.
std::array<CString, kPanelRows> PanelTexts(UINT a, UINT b, UINT c, UINT d, UINT e) {
  auto text = [](UINT id) { return id ? LocationText(id).IsEmpty() ? DestinationText(id) : LocationText(id) : CString(); };
  return {text(a), text(b), text(c), text(d), text(e)};
}

}  // namespace

// ---------------------------------------------------------------- panel

void CBackupWhereProperties::SetCaptions(const std::array<CString, kPanelRows>& captions) {
  m_captions = captions;
  for (int i = 0; i < kPanelRows; ++i) m_controls.SetText(kIdCaptionFirst + i, captions[static_cast<std::size_t>(i)]);
}

void CBackupWhereProperties::SetValues(const std::array<CString, kPanelRows>& values) {
  m_values = values;
  for (int i = 0; i < kPanelRows; ++i) m_controls.SetText(kIdValueFirst + i, values[static_cast<std::size_t>(i)]);
}

// Hides the usage bar too, so a caller that wants the bar must show it afterwards.
void CBackupWhereProperties::ClearValues() {
  SetValues({});
  ShowUsageBar(false);
}

void CBackupWhereProperties::ShowUsageLegend(bool shown) {
  m_controls.Show(kIdLegendFree, shown);
  m_controls.Show(kIdLegendUsed, shown);
  Changed();
}

void CBackupWhereProperties::ShowUsageBar(bool shown) {
  m_controls.Show(kIdUsageBar, shown);
  Changed();
}

void CBackupWhereProperties::SetUsage(int percent) {
  m_usage = std::clamp(percent, 0, 100);
  Changed();
}

// Returns the item's new row, or -1 when no tree is attached or the selection refuses the move, so
// the caller can let its highlight follow. OnMoveDown works the same way.
int CBackupWhereProperties::OnMoveUp(int row) {
  if (!m_selection || m_selection->MoveUp(row) != 0) return -1;
  return row - 1;
}

int CBackupWhereProperties::OnMoveDown(int row) {
  if (!m_selection || m_selection->MoveDown(row) != 0) return -1;
  return row + 1;
}

// Keeps a pointer to the page's selection, not a copy. From here on moves and
// GetChosenDestinations work on this selection.
CDestSelection* CBackupWhereProperties::AttachTree(CDestSelection& selection) {
  m_selection = &selection;
  Changed();
  return m_selection;
}

void CBackupWhereProperties::SetEmergencyCheck(bool checked) {
  m_controls.SetCheck(kIdEmergencyImage, checked ? kChecked : kUnchecked);
}

void CBackupWhereProperties::LayoutFields(Layout layout) {
  m_layout = layout;
  Changed();
}

// Replaces captions, layout and values together. The old values are cleared and the usage parts
// hidden first, since a computer has no usage to show.
void CBackupWhereProperties::ShowComputerInfo(const ComputerFacts& facts) {
  SetCaptions(PanelTexts(610, 611, 612, 613, 614));
  LayoutFields(Layout::kWide);
  ClearValues();
  ShowUsageLegend(false);
  ShowUsageBar(false);
  // Puts the memory on a second line of the processor's row, for example "8000 MB RAM" under the
  // model name; that row is the taller last one of the panel.
  CString processor = facts.processor + u"\t\r\n" + facts.memory + u" " + DestinationText(615);
  SetValues({WhereTrimmed(facts.name), WhereTrimmed(facts.workgroup), WhereTrimmed(facts.owner), WhereTrimmed(facts.system),
             WhereTrimmed(processor)});
}

// ---------------------------------------------------------------- page

CBackupWhereToPage::CBackupWhereToPage(const BackupStepContext& context, IOptionPageControls& controls,
                                       IOptionPageControls& panelControls, IDestinationTreesView& trees,
                                       WhereToEnvironment environment)
    : m_document(*context.document),
      m_host(context.host),
      m_ui(context.ui ? *context.ui : context.document->Ui()),
      m_controls(controls),
      m_panel(panelControls),
      m_trees(trees),
      m_environment(std::move(environment)),
      m_local(CDestTreeModel::Kind::kLocal, m_localSelection),
      m_network(CDestTreeModel::Kind::kNetwork, m_networkSelection),
      m_optical(CDestTreeModel::Kind::kOptical, m_opticalSelection),
      m_ftp(m_ftpSelection, this, SiteEditorOf(m_ui), &m_ui) {}

// Takes the page off the document's views before it goes away, if it still has a document.
CBackupWhereToPage::~CBackupWhereToPage() {
  if (GetDocument()) GetDocument()->RemoveView(this);
}

bool CBackupWhereToPage::IsImageJob() const { return m_document.m_jobKind == kJobKindImage; }

// The emergency image goes to an optical disc only; the flag means nothing
// to a file job (it may be left over from an image job the user switched
// away from, and would hide every other type).
bool CBackupWhereToPage::EmergencyChosen() const { return IsImageJob() && m_document.m_imageType == 1; }

CDestSelection& CBackupWhereToPage::SelectionOf(int type) {
  switch (type) {
    case kDestinationNetwork: return m_networkSelection;
    case kDestinationOptical: return m_opticalSelection;
    case kDestinationFtp: return m_ftpSelection;
    default: return m_localSelection;
  }
}

// Null for FTP, which has a model of another type. Callers that use the result unchecked must have
// dealt with FTP before.
CDestTreeModel* CBackupWhereToPage::DestModelOf(int type) {
  switch (type) {
    case kDestinationLocal: return &m_local;
    case kDestinationNetwork: return &m_network;
    case kDestinationOptical: return &m_optical;
    default: return nullptr;
  }
}

// Reports only the selection attached to the panel, which is that of the tree shown last. Places
// chosen in another tree are left out, and the result is empty before a first tree is shown.
void CBackupWhereToPage::GetChosenDestinations(std::vector<CLocationNode*>& out) {
  out.clear();
  if (CDestSelection* selection = m_panel.Selection()) out = selection->GetChosen();
}

void CBackupWhereToPage::SetTypeItems(const std::vector<UINT>& ids, int select) {
  std::vector<CString> items;
  for (UINT id : ids) items.push_back(DestinationText(id));
  m_controls.SetItems(kIdDestinationType, items);
  m_controls.SetSelection(kIdDestinationType, select);
}

// An image job gets no FTP entry. The selected index is kept as it was.
void CBackupWhereToPage::FillDestinationTypes() {
  std::vector<UINT> ids{480, 481, 482};
  if (!IsImageJob()) ids.push_back(483);
  SetTypeItems(ids, m_controls.GetSelection(kIdDestinationType));
}

// The types are filled before loading, which searches and selects among them. m_firstShow then
// keeps the first OnShowWindow from loading a second time.
void CBackupWhereToPage::OnInitDialog() {
  m_controls.SetLimitText(kIdWhereJobName, kWhereJobNameLimit);
  m_controls.SetLimitText(kIdJobDescription, kDescriptionLimit);
  FillDestinationTypes();
  LoadFromDocument();
  m_firstShow = true;
  m_controls.Show(kIdWhereFileName, false);
}

void CBackupWhereToPage::ShowNameAndDescription() {
  m_controls.SetText(kIdWhereJobName, m_document.m_backupJobName);
  m_controls.SetText(kIdJobDescription, m_document.m_description);
}

// Empty when the document holds no loaded job.
CString CBackupWhereToPage::LoadedJobName() const {
  if (!m_document.HasLoadedJobItems()) return CString();
  return const_cast<CTarvik32Doc&>(m_document).GetLoadedJobItems()->m_jobName;
}

// Only the two change modes take the name from the loaded job and keep the description; any other
// mode starts with an empty description and a default name.
void CBackupWhereToPage::LoadFromDocument() {
  m_panel.EnableEmergencyCheck(IsImageJob());
  const int mode = m_host ? m_host->wizardMode : kModeNewJob;
  if (mode == kModeChangeFile || mode == kModeChangeImage) {
    m_document.m_backupJobName = LoadedJobName();
  } else {
    m_document.m_description.Empty();
    m_document.m_backupJobName = m_document.MakeDefaultJobName();
  }
  ShowNameAndDescription();
  // Empties the list of the tree attached so far; on the first load there is none yet.
  if (CDestSelection* selection = m_panel.Selection()) selection->ClearChosen();
  SelectDestinationType();
  // The stored places can be looked up only now, because SelectDestinationType has just built a
  // tree to find them in.
  if (mode == kModeNewJob || mode == kModeNewFile || mode == kModeNewImage) m_trees.FocusTree(m_treeType);
  else ShowStoredDestination();
  // Without this the next OnShowWindow would take the kind as changed and load again, dropping the
  // user's choices.
  if (m_host) m_host->destinationKindSeen = static_cast<int>(m_document.m_jobKind);
}

// Resets the type list to what the job allows and shows the matching tree: only the optical entry
// for an emergency image, three entries for other images, four for file jobs. Except for the
// emergency image it starts on the local folder.
void CBackupWhereToPage::SelectDestinationType() {
  if (EmergencyChosen()) {
    SetTypeItems({482}, 0);
    ShowOpticalTree();
    return;
  }
  if (IsImageJob()) {
    SetTypeItems({480, 481, 482}, 0);
  } else {
    // Fewer than four entries are left over from an image job, so the full list is put back.
    if (m_controls.GetItems(kIdDestinationType).size() < 4) SetTypeItems({480, 481, 482, 483}, -1);
    const std::vector<CString> items = m_controls.GetItems(kIdDestinationType);
    const auto local = std::find(items.begin(), items.end(), DestinationText(480));
    m_controls.SetSelection(kIdDestinationType, local == items.end() ? -1 : static_cast<int>(local - items.begin()));
  }
  ShowLocalTree();
}

void CBackupWhereToPage::OnDestinationTypeChange() {
  if (EmergencyChosen()) {
    m_chosenType = kDestinationOptical;
  } else {
    // The entries keep their order, but one may be missing: the type is
    // the entry's text.
    const int selected = m_controls.GetSelection(kIdDestinationType);
    const std::vector<CString> items = m_controls.GetItems(kIdDestinationType);
    // 4 stands for no type: with nothing selected or an unknown text the switch below does nothing
    // and the current tree stays.
    m_chosenType = 4;
    if (selected >= 0 && selected < static_cast<int>(items.size()))
      for (int type = 0; type < 4; ++type)
        if (items[static_cast<std::size_t>(selected)] == DestinationText(kTypeTexts[type])) m_chosenType = type;
  }
  switch (m_chosenType) {
    case kDestinationLocal: ShowLocalTree(); break;
    case kDestinationNetwork: ShowNetworkTree(); break;
    case kDestinationOptical: ShowOpticalTree(); break;
    case kDestinationFtp: ShowFtpTree(); break;
    default: break;
  }
}

// Makes `type` the current tree. The document's optical and FTP flags are set on every switch, so
// they follow the tree shown; for a local or network tree both are 0.
void CBackupWhereToPage::ShowDestTree(int type) {
  m_document.m_options.opticalDestination = type == kDestinationOptical ? 1 : 0;
  m_document.m_options.ftpDestination = type == kDestinationFtp ? 1 : 0;
  CDestSelection& selection = *m_panel.AttachTree(SelectionOf(type));
  if (type == kDestinationFtp) {
    // Forgets the connection of a site checked earlier, before the site list is built anew.
    m_ftpFields = {};
    m_ftp.BuildRoot();
  } else if (type == kDestinationOptical) {
    // Drives attached since the last look are found: the list is asked for
    // again every time.
    const std::vector<platform::CDrive*> drives =
        m_environment.opticalDrives ? m_environment.opticalDrives() : std::vector<platform::CDrive*>{};
    m_optical.Populate(drives, m_environment.probe);
  } else {
    DestModelOf(type)->Populate();
  }
  // The list is refreshed only after the model has been built again.
  selection.RefreshList();
  // Set before the view shows the tree, so that events raised while it appears reach the right
  // model.
  m_treeType = type;
  m_trees.ShowTree(type);
  switch (type) {
    case kDestinationFtp:
      m_panel.SetCaptions(PanelTexts(607, 608, 609, 0, 0));
      m_panel.LayoutFields(CBackupWhereProperties::Layout::kWide);
      m_panel.ClearValues();
      m_panel.ShowUsageLegend(false);
      m_panel.ShowUsageBar(false);
      break;
    case kDestinationOptical:
      m_panel.SetCaptions(PanelTexts(604, 605, 602, 603, 606));
      m_panel.LayoutFields(CBackupWhereProperties::Layout::kCompact);
      m_panel.ClearValues();
      m_panel.ShowUsageLegend(true);
      m_panel.ShowUsageBar(false);
      // ShowComputerInfo brings its own captions and the wide layout and hides the legend, so the
      // computer's facts are what stands here until a node is selected.
      m_panel.ShowComputerInfo(m_environment.computerFacts ? m_environment.computerFacts() : ReadComputerFacts());
      break;
    default:
      m_panel.SetCaptions(PanelTexts(600, 601, 602, 603, 0));
      m_panel.LayoutFields(CBackupWhereProperties::Layout::kCompact);
      m_panel.ClearValues();
      m_panel.ShowUsageLegend(true);
      // A network tree starts with the drive captions and empty values instead; ClearValues has
      // already hidden its bar.
      if (type == kDestinationLocal) {
        m_panel.ShowUsageBar(false);
        m_panel.ShowComputerInfo(m_environment.computerFacts ? m_environment.computerFacts() : ReadComputerFacts());
      }
      break;
  }
}

void CBackupWhereToPage::ShowLocalTree() { ShowDestTree(kDestinationLocal); }
void CBackupWhereToPage::ShowNetworkTree() { ShowDestTree(kDestinationNetwork); }
void CBackupWhereToPage::ShowOpticalTree() { ShowDestTree(kDestinationOptical); }
void CBackupWhereToPage::ShowFtpTree() { ShowDestTree(kDestinationFtp); }

// Checks or unchecks a node in the current tree, for the user's clicks as well as for restoring a
// stored job. Returns false when there is no node or the model refuses.
bool CBackupWhereToPage::ToggleItem(CLocationNode* node) {
  if (!node) return false;
  if (m_treeType != kDestinationFtp) return DestModelOf(m_treeType)->ToggleItem(node);
  if (!m_ftp.ToggleNodeCheck(node, &m_ftpFields)) return false;
  // The checked site's connection goes with the job.
  if (!m_ftpSelection.GetChosen().empty()) {
    BackupOptions& options = m_document.m_options;
    options.ftpServer = m_ftpFields.server;
    options.ftpPort = m_ftpFields.port;
    options.ftpUser = m_ftpFields.user;
    options.ftpPassword = m_ftpFields.password;
  }
  return true;
}

// Clears the values first, because OnTreeSelection leaves the panel alone for a null node or one
// outside a site, and the facts of a site that is gone would stay visible.
void CBackupWhereToPage::OnFtpSitesChanged(CLocationNode* selected) {
  if (m_treeType != kDestinationFtp) return;
  m_panel.SetValues({});
  OnTreeSelection(selected);
}

// Shows the node's facts in the panel. A node without known properties, or an FTP node that
// belongs to no site, leaves the panel unchanged.
void CBackupWhereToPage::OnTreeSelection(CLocationNode* node) {
  if (!node) return;
  if (m_treeType == kDestinationFtp) {
    if (CFtpTreeModel::FindSite(node)) m_panel.SetValues(m_ftp.GetSiteInfo(node));
    return;
  }
  const DriveProperties p = DestModelOf(m_treeType)->GetProperties(node);
  if (!p.known) return;
  if (p.thisComputer) {
    m_panel.ShowComputerInfo(m_environment.computerFacts ? m_environment.computerFacts() : ReadComputerFacts());
    return;
  }
  m_panel.SetCaptions(p.captions);
  m_panel.LayoutFields(CBackupWhereProperties::Layout::kCompact);
  m_panel.SetValues(p.values);
  m_panel.ShowUsageLegend(p.showUsage);
  // The percentage is set before the bar is shown, so the bar does not appear with the previous
  // drive's usage.
  if (p.showUsage) m_panel.SetUsage(p.usage);
  m_panel.ShowUsageBar(p.showUsage);
}

// Fills a node's children the first time only, then tells the view in every case, so a node listed
// before still opens. The path selectors come through here as well.
void CBackupWhereToPage::ExpandNode(CLocationNode* node) {
  if (!node) return;
  if (m_treeType == kDestinationFtp) {
    if (!m_ftp.IsListed(node)) {
      if (node->GetKind() == CLocationNode::kKindFtpSite) m_ftp.OpenSite(static_cast<CFtpSiteNode*>(node));
      else if (node != m_ftpSelection.GetRoot()) m_ftp.ListFolder(node);
    }
  } else if (CDestTreeModel* model = DestModelOf(m_treeType); model && !model->IsExpanded(node)) {
    model->Expand(node);
  }
  m_trees.NodeExpanded(m_treeType, node);
}

void CBackupWhereToPage::ShowMessage(const CString& text) { m_ui.MessageBox(text, kMbOk | kMbIconWarning, 0); }

// Restores the destination of a loaded job: finds its type, shows that type's tree and lets a path
// selector toggle the stored places. Without a loaded job only the emergency check box is set.
void CBackupWhereToPage::ShowStoredDestination() {
  if (IsImageJob()) m_panel.SetEmergencyCheck(m_document.m_imageType == 1);
  CLoadedJobItems* loaded = m_document.HasLoadedJobItems() ? m_document.GetLoadedJobItems() : nullptr;
  if (!loaded) return;
  if (loaded->m_ftpSite && !IsImageJob()) {
    const std::vector<CString> items = m_controls.GetItems(kIdDestinationType);
    const auto ftp = std::find(items.begin(), items.end(), DestinationText(483));
    // Without the FTP entry in the list the stored site cannot be shown, and nothing is restored.
    if (ftp == items.end()) return;
    m_controls.SetSelection(kIdDestinationType, static_cast<int>(ftp - items.begin()));
    // Setting the selection from code is followed by an explicit call, which builds the FTP tree
    // whose root is needed below.
    OnDestinationTypeChange();
    CString server, user, password;
    DWORD port = 21;
    loaded->m_ftpSite->GetConnection(server, port, user, password);
    // The stored connection goes into the options even when no listed site matches it. If one
    // does, ToggleItem then writes that site's own connection over it.
    BackupOptions& options = m_document.m_options;
    options.ftpServer = server;
    options.ftpUser = user;
    options.ftpPassword = password;
    options.ftpPort = port;
    CLocationNode* root = m_ftpSelection.GetRoot();
    if (!root) return;
    std::vector<CString> folders;
    for (const auto& folder : loaded->m_ftpSite->Children()) folders.push_back(folder->GetPath());
    CStoredFtpSelector selector(*this, root, [this](CLocationNode* n) { ToggleItem(n); });
    selector.SetStoredPaths(folders);
    selector.SelectUnder(CStoredFtpSelector::FindSite(root, server, port));
    return;
  }
  const LocationItemList& nodes = loaded->GetBackupDestinations();
  if (nodes.empty()) return;
  std::vector<CString> paths;
  for (const auto& node : nodes) paths.push_back(node->GetPath());
  // The first destination decides the tree for all of them; the other paths are looked for in the
  // same tree.
  const DWORD kind = nodes.front()->GetKind();
  int type = kDestinationLocal;
  if (kind == CLocationNode::kKindOpticalDrive && !EmergencyChosen()) type = kDestinationOptical;
  else if (kind == CLocationNode::kKindNetwork || kind == CLocationNode::kKindNetworkDrive) type = kDestinationNetwork;
  // An emergency image overrides whatever kind was stored.
  if (EmergencyChosen()) type = kDestinationOptical;
  if (type != m_treeType || type == kDestinationOptical) {
    const std::vector<CString> items = m_controls.GetItems(kIdDestinationType);
    const auto entry = std::find(items.begin(), items.end(), DestinationText(kTypeTexts[type]));
    if (entry != items.end()) m_controls.SetSelection(kIdDestinationType, static_cast<int>(entry - items.begin()));
    // A tree that SelectDestinationType has just built is not built a second time.
    if (type != m_treeType) ShowDestTree(type);
  }
  switch (type) {
    case kDestinationOptical: {
      CCdrPathSelector selector(*this, m_optical);
      selector.SetStoredPaths(paths);
      selector.SelectStoredPaths();
      break;
    }
    case kDestinationNetwork: {
      CNetworkPathSelector selector(*this, m_network);
      selector.SetStoredPaths(paths);
      selector.SelectStoredPaths();
      break;
    }
    default: {
      CLocalPathSelector selector(*this, m_localSelection.GetRoot(), [this](CLocationNode* n) { ToggleItem(n); });
      selector.SetStoredPaths(paths);
      selector.SelectStoredPaths();
      break;
    }
  }
}

// Loads again when the job kind, or the emergency flag of an image job, has changed since the last
// look, then makes the FTP entry fit the job.
void CBackupWhereToPage::OnShowWindow() {
  if (m_firstShow) {
    m_firstShow = false;
  } else if (m_host && static_cast<int>(m_document.m_jobKind) != m_host->destinationKindSeen) {
    LoadFromDocument();
  } else if (IsImageJob() && m_document.m_imageType != m_emergencySeen) {
    LoadFromDocument();
    m_emergencySeen = m_document.m_imageType;
  }
  std::vector<CString> items = m_controls.GetItems(kIdDestinationType);
  const CString ftpText = DestinationText(483);
  const auto ftp = std::find(items.begin(), items.end(), ftpText);
  const int selected = m_controls.GetSelection(kIdDestinationType);
  if (IsImageJob() && ftp != items.end()) {
    const int at = static_cast<int>(ftp - items.begin());
    items.erase(ftp);
    m_controls.SetItems(kIdDestinationType, items);
    // Removing an entry shifts those after it. With FTP at 3, a selected 3 becomes -1 and a
    // selected 2 stays; were FTP at 1, a selected 2 would become 1.
    m_controls.SetSelection(kIdDestinationType, selected == at ? -1 : selected > at ? selected - 1 : selected);
  } else if (!IsImageJob() && !EmergencyChosen() && ftp == items.end()) {
    // Added at the end, so the index selected before still means the same entry.
    items.push_back(ftpText);
    m_controls.SetItems(kIdDestinationType, items);
    m_controls.SetSelection(kIdDestinationType, selected);
  }
}

// Starts the page over with the name and the first tree for the mode. Unlike LoadFromDocument it
// does not toggle the stored places.
void CBackupWhereToPage::OnRefresh() {
  m_panel.EnableEmergencyCheck(IsImageJob());
  const int mode = m_host ? m_host->wizardMode : kModeNewJob;
  // Asks the environment for the name by job id if it offers that, else takes the loaded job's
  // name.
  auto nameById = [this] {
    return m_environment.jobNameById ? m_environment.jobNameById(m_document.m_jobId) : LoadedJobName();
  };
  if (mode == kModeChangeFile) {
    m_panel.EnableEmergencyCheck(false);
    m_document.m_backupJobName = nameById();
  } else if (mode == kModeChangeImage) {
    // Must come before SelectDestinationType, which would otherwise still see an emergency image
    // and offer only the optical entry.
    m_document.m_imageType = 0;
    m_panel.SetEmergencyCheck(false);
    m_panel.EnableEmergencyCheck(true);
    m_document.m_backupJobName = nameById();
  } else {
    m_document.m_description.Empty();
    m_document.m_backupJobName = m_document.MakeDefaultJobName();
  }
  ShowNameAndDescription();
  SelectDestinationType();
}

void CBackupWhereToPage::OnCommand(int id, int code) {
  switch (id) {
    case kIdDestinationType:
      if (code == kNotifySelChange) OnDestinationTypeChange();
      break;
    case kIdWhereJobName:
      // Stored as typed; blanks are trimmed only in the name handed to the file name dialog.
      if (code == kNotifyChanged) m_document.m_backupJobName = m_controls.GetText(kIdWhereJobName);
      break;
    case kIdJobDescription:
      if (code == kNotifyChanged) m_document.m_description = m_controls.GetText(kIdJobDescription);
      break;
    case kIdWhereFileName:
      if (code == kNotifyClicked) {
        CString chosen;
        if (m_ui.RunBackupFileNameDialog(WhereTrimmed(m_controls.GetText(kIdWhereJobName)), chosen) == kIdOk) {
          m_controls.SetText(kIdWhereJobName, chosen);
          m_document.m_backupJobName = chosen;
        }
      }
      break;
    default: break;
  }
}

void CBackupWhereToPage::OnPanelCommand(int id, int code) {
  // Changes the flag only. The type list and the tree follow in the next OnShowWindow, which
  // compares the flag with the one it saw last.
  if (id == kIdEmergencyImage && code == kNotifyClicked) m_document.m_imageType = m_panel.EmergencyChecked() ? 1 : 0;
}

// ---------------------------------------------------------------- discs

std::uint64_t DiscCapacityBytes(const CString& capacityText) {
  CString text = capacityText;
  // Strips blanks and the unit, so "700 MB" becomes "700" and the result is 700 * 1048576 =
  // 734003200 bytes. Leading blanks must go because the loop stops at the first character that is
  // no digit.
  text.Trim(u" MB");
  std::uint64_t megabytes = 0;
  for (int i = 0; i < text.GetLength(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') break;
    megabytes = megabytes * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  // A text without leading digits gives 0, which CountDiscs takes as an unknown capacity.
  return megabytes * 1048576ull;
}

// At least one disc, even for an empty backup or a capacity of 0, which must not reach the
// division. 1500000000 bytes on discs of 734003200 need 3, since two hold only 1468006400.
int CountDiscs(std::uint64_t totalBytes, std::uint64_t capacityBytes) {
  if (capacityBytes == 0) return 1;
  return static_cast<int>(std::max<std::uint64_t>(1, DivideRoundUp64(totalBytes, capacityBytes)));
}

CString DiscCountText(std::uint64_t totalBytes, const CString& capacityText) {
  CString text;
  text.Format(u"%d", CountDiscs(totalBytes, DiscCapacityBytes(capacityText)));
  return text;
}

}  // namespace vaultdesk::backup
