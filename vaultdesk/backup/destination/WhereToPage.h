// Step 2 of file and image jobs without a GUI toolkit: where the backup set
// or image goes, and the job's name and description. A combo chooses the
// destination type (local folder, network, optical drive, FTP server); the
// tree of that type is filled anew each time it is chosen, so what was
// chosen in another tree is dropped; the properties panel beside it lists
// the chosen destinations in order and tells of the selected item.
//
// The page and its panel reach their controls by id through
// IOptionPageControls; the trees are the location models of
// vaultdesk/locations, drawn by the view, which hears through
// IDestinationTreesView when a tree was filled again or an item opened.
// Main thread only.
#pragma once

#include "jobdef/document/PageViews.h"
#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/destination/ComputerFacts.h"
#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestTreeModel.h"
#include "vaultdesk/locations/FtpTreeModel.h"
#include "vaultdesk/locations/PathSelectors.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class CTarvik32Doc;

namespace platform {
class CDrive;
}

namespace vaultdesk::backup {

using options::IOptionPageControls;

// Controls of the destination page.
inline constexpr int kIdDestinationType = 6003;
inline constexpr int kIdWhereFileName = 1102;
inline constexpr int kIdWhereJobName = 1021;
inline constexpr int kIdJobDescription = 1446;
inline constexpr int kIdWhereNameLabel = 5783;
inline constexpr int kIdWhereDescriptionLabel = 5784;
inline constexpr int kIdWhereNoteLabel = 5846;
inline constexpr int kIdWhereJobGroup = 6028;
inline constexpr int kWhereJobNameLimit = 130;
inline constexpr int kDescriptionLimit = 256;

// Controls of the properties panel.
inline constexpr int kIdCaptionFirst = 1373;  // to 1377
inline constexpr int kIdValueFirst = 1378;    // to 1382
inline constexpr int kIdLegendFree = 1383;
inline constexpr int kIdLegendUsed = 1384;
inline constexpr int kIdUsageBar = 1392;
inline constexpr int kIdChosenTitle = 1372;
inline constexpr int kIdPropertiesTitle = 1475;
inline constexpr int kIdChosenList = 1476;
inline constexpr int kIdMoveUp = 6000;
inline constexpr int kIdMoveDown = 5999;
inline constexpr int kIdEmergencyImage = 1467;
inline constexpr int kPanelRows = 5;

// The usage bar's two colours (0xBBGGRR).
inline constexpr unsigned kUsageBarColour = 0xF29DF2;
inline constexpr unsigned kUsageBackColour = 0xFF7D7D;

// The properties panel beside the tree.
class CBackupWhereProperties {
 public:
  enum class Layout { kCompact, kWide };

  explicit CBackupWhereProperties(IOptionPageControls& controls) : m_controls(controls) {}

  void SetCaptions(const std::array<CString, kPanelRows>& captions);
  void SetValues(const std::array<CString, kPanelRows>& values);
  // The values emptied and the usage bar hidden.
  void ClearValues();
  void ShowUsageLegend(bool shown);
  void ShowUsageBar(bool shown);
  // The bar's range is 0 to 100.
  void SetUsage(int percent);
  void EnableMoveUp(bool enabled) { m_controls.Enable(kIdMoveUp, enabled); }
  void EnableMoveDown(bool enabled) { m_controls.Enable(kIdMoveDown, enabled); }
  // The selected row of the chosen list moved: its new row, or -1 when it
  // cannot move.
  int OnMoveUp(int row);
  int OnMoveDown(int row);
  // The chosen list shows the selection of the tree shown from now on.
  CDestSelection* AttachTree(CDestSelection& selection);
  CDestSelection* Selection() const { return m_selection; }
  void SetEmergencyCheck(bool checked);
  void EnableEmergencyCheck(bool enabled) { m_controls.Enable(kIdEmergencyImage, enabled); }
  bool EmergencyChecked() const { return m_controls.GetCheck(kIdEmergencyImage) == options::kChecked; }
  void LayoutFields(Layout layout);
  // This computer's facts in the wide layout, legend and bar hidden.
  void ShowComputerInfo(const ComputerFacts& facts);

  // What the view draws beyond the controls.
  int Usage() const { return m_usage; }
  Layout GetLayout() const { return m_layout; }
  const std::array<CString, kPanelRows>& Captions() const { return m_captions; }
  const std::array<CString, kPanelRows>& Values() const { return m_values; }
  // Called after the usage, the layout or the attached selection changed.
  std::function<void()> changed;

 private:
  void Changed() {
    if (changed) changed();
  }

  IOptionPageControls& m_controls;
  std::array<CString, kPanelRows> m_captions, m_values;
  CDestSelection* m_selection = nullptr;
  int m_usage = 0;
  Layout m_layout = Layout::kCompact;
};

// The tree pane as the page sees it.
class IDestinationTreesView {
 public:
  virtual ~IDestinationTreesView() = default;
  // The tree of `type` was filled anew: it shows in the left pane, the
  // other three are hidden.
  virtual void ShowTree(int type) = 0;
  // The page listed the children of `node` (putting a stored destination
  // back): the tree opens its item.
  virtual void NodeExpanded(int type, CLocationNode* node) {
    (void)type;
    (void)node;
  }
  virtual void FocusTree(int type) { (void)type; }
};

// What the page takes from the application.
struct WhereToEnvironment {
  // The optical drives, looked for again (drives attached since are found);
  // asked each time the optical type is chosen. Null: none.
  std::function<std::vector<platform::CDrive*>()> opticalDrives;
  OpticalProbe probe;
  // Null: ReadComputerFacts.
  std::function<ComputerFacts()> computerFacts;
  // The name of the job file of an id; null: the loaded job's name.
  std::function<CString(DWORD jobId)> jobNameById;
};

class CBackupWhereToPage : public CBackupWhereToView, private IPathSelectorTree, private ILocationMessages {
 public:
  CBackupWhereToPage(const BackupStepContext& context, IOptionPageControls& controls,
                     IOptionPageControls& panelControls, IDestinationTreesView& trees, WhereToEnvironment environment = {});
  ~CBackupWhereToPage() override;
  CBackupWhereToPage(const CBackupWhereToPage&) = delete;
  CBackupWhereToPage& operator=(const CBackupWhereToPage&) = delete;

  // ---- the document's questions ----
  int GetDestinationType() override { return m_treeType; }
  void GetChosenDestinations(std::vector<CLocationNode*>& out) override;
  void LoadFromDocument() override;

  // ---- the view's events ----
  void OnInitDialog();
  // The page is shown (again).
  void OnShowWindow();
  // Command 32786.
  void OnRefresh();
  // A control's command (`code` one of the kNotify values of OptionPage.h).
  void OnCommand(int id, int code);
  // A command of the properties panel's controls (the emergency box).
  void OnPanelCommand(int id, int code);
  // The chosen list's move buttons with the list's selected row: the row
  // to select afterwards, or -1.
  int OnMoveUp(int row) { return m_panel.OnMoveUp(row); }
  int OnMoveDown(int row) { return m_panel.OnMoveDown(row); }
  // A click on an item's box in the tree shown; false when it takes none.
  bool ToggleItem(CLocationNode* node);
  // The tree's current item changed: the panel tells of it.
  void OnTreeSelection(CLocationNode* node);
  // A command of the FTP tree's menu ran and `selected` is the item now
  // selected: the panel tells of it, and of nothing for the root (a
  // deleted site's facts go).
  void OnFtpSitesChanged(CLocationNode* selected);

  void OnDestinationTypeChange();
  void SelectDestinationType();
  void ShowLocalTree();
  void ShowNetworkTree();
  void ShowOpticalTree();
  void ShowFtpTree();
  void ShowStoredDestination();

  // ---- for the view ----
  CBackupWhereProperties& Properties() { return m_panel; }
  CDestSelection& SelectionOf(int type);
  CDestTreeModel* DestModelOf(int type);
  CFtpTreeModel& FtpModel() { return m_ftp; }

 private:
  // IPathSelectorTree: the selectors list children through the models.
  void ExpandNode(CLocationNode* node) override;
  void ShowMessage(const CString& text) override;

  bool IsImageJob() const;
  bool EmergencyChosen() const;
  void FillDestinationTypes();
  void SetTypeItems(const std::vector<UINT>& ids, int select);
  void ShowDestTree(int type);
  void ShowNameAndDescription();
  CString LoadedJobName() const;

  CTarvik32Doc& m_document;
  IBackupPageHost* m_host;
  IUiServices& m_ui;
  IOptionPageControls& m_controls;
  CBackupWhereProperties m_panel;
  IDestinationTreesView& m_trees;
  WhereToEnvironment m_environment;

  CDestSelection m_localSelection, m_networkSelection, m_opticalSelection, m_ftpSelection;
  CDestTreeModel m_local, m_network, m_optical;
  CFtpTreeModel m_ftp;
  FtpDestinationFields m_ftpFields;

  int m_chosenType = 4;  // none yet
  int m_treeType = kDestinationLocal;
  bool m_firstShow = false;
  DWORD m_emergencySeen = 0;
};

// The optical discs a backup of `totalBytes` needs on discs of the drive
// table's capacity text ("700 MB": blanks and the letters M and B trimmed,
// megabytes): rounded up, at least 1; a capacity of 0 gives 1.
std::uint64_t DiscCapacityBytes(const CString& capacityText);
int CountDiscs(std::uint64_t totalBytes, std::uint64_t capacityBytes);
// "%d" of CountDiscs.
CString DiscCountText(std::uint64_t totalBytes, const CString& capacityText);

}  // namespace vaultdesk::backup
