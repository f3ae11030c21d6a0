/*
 * Connects option values with the controls of four pages: miscellaneous, image advanced,
 * continuous protection and migration. Opening a page copies the values into its controls,
 * commands change just the controls or their enabled state, and applying writes the values back.
 * Until then the options stay unchanged. Controls that depend on a check box are enabled from its
 * current state, so the box has to be set first. Pre-job and post-job commands are handed to
 * CScriptControls, which is told the slots to use.
 */
#include "vaultdesk/backup/options/MiscPages.h"

#include "vaultdesk/backup/options/OptionStrings.h"

#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"

#include <sys/stat.h>

#include <algorithm>

namespace vaultdesk::options {

namespace {

// An unset hook counts as "not available"; calling an empty std::function would throw.
bool Probe(const std::function<bool()>& probe) { return probe && probe(); }
int CheckFrom(DWORD value) { return value ? kChecked : kUnchecked; }
// A state other than kChecked counts as off.
bool IsOn(const IOptionPageControls& controls, int id) { return controls.GetCheck(id) == kChecked; }

// The position in this array is the number kept in virusScanAction, so reordering it would change
// what saved options mean.
constexpr int kScanModes[] = {ids::kScanMode0, ids::kScanMode1, ids::kScanMode2};

void EnableSnapshotControls(IOptionPageControls& controls) {
  const bool on = IsOn(controls, ids::kOpenFile);
  for (int id : {ids::kSnapshotAdd, ids::kSnapshotRemove, ids::kSnapshotList}) controls.Enable(id, on);
}

void EnableScanModes(IOptionPageControls& controls) {
  const bool on = IsOn(controls, ids::kVirusScan);
  for (int id : kScanModes) controls.Enable(id, on);
}

}  // namespace

// ------------------------------------------------------------ miscellaneous

bool IsCoverPrintingInstalled() {
  // The registry gives the folder, and the program file must exist in it: a value left behind
  // without the file gives false.
  const CString folder = platform::ReadRegistryString(platform::Hive::LocalMachine,
                                                      CString(u"SOFTWARE\\Morvane Holdwerks\\Qvr Coverforge"),
                                                      CString(u"Directory"), CString());
  if (folder.IsEmpty() || folder.GetLength() > 260) return false;
  const std::optional<std::string> program = platform::ToLinuxPath((folder + u"\\Coverforge32.exe").str());
  struct stat st;
  // A folder that cannot be mapped to a Linux path gives false, and so does a directory with the
  // program's name.
  return program && ::stat(program->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CPageBkOptStdMisc::CPageBkOptStdMisc(OptionPageContext& context)
    : COptionPage(9042, 845, 135, context.options, context.ui), m_hooks(context.hooks) {}

void CPageBkOptStdMisc::OnInitDialog(IOptionPageControls& controls) {
  const BackupOptions& o = Options();
  // Without the component or the program the value is still shown and kept.
  controls.Enable(ids::kOpenFile, Probe(m_hooks.openFileComponentAvailable));
  // A hook, when set, replaces the registry and file check completely.
  controls.Enable(ids::kCoverPrinting, m_hooks.coverPrintingInstalled ? m_hooks.coverPrintingInstalled()
                                                                      : IsCoverPrintingInstalled());
  controls.SetText(ids::kOpenFile, OptionString(948));
  controls.SetCheck(ids::kOpenFile, CheckFrom(o.openFiles));
  controls.SetCheck(ids::kCoverPrinting, CheckFrom(o.coverPrinting));
  controls.SetCheck(ids::kVirusScan, CheckFrom(o.virusScan));
  for (int i = 0; i < 3; ++i) {
    // With scanning off, mode 0 is shown whatever action is saved. With scanning on, an action
    // outside 0 to 2 checks no mode.
    const bool mode = o.virusScan ? o.virusScanAction == static_cast<DWORD>(i) : i == 0;
    controls.SetCheck(kScanModes[i], mode ? kChecked : kUnchecked);
  }
  EnableScanModes(controls);
  controls.SetItems(ids::kSnapshotList, o.pathList1);
  // One mark for each listed path, in list order, because the control takes them by position. A
  // path in snapshotGroup that pathList1 lacks gets no row, and applying then drops it.
  std::vector<bool> marks;
  for (const CString& path : o.pathList1)
    marks.push_back(std::find(o.snapshotGroup.begin(), o.snapshotGroup.end(), path) != o.snapshotGroup.end());
  controls.SetItemChecks(ids::kSnapshotList, marks);
  EnableSnapshotControls(controls);
  m_scripts.Load(controls, o);
}

void CPageBkOptStdMisc::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  o.openFiles = IsOn(controls, ids::kOpenFile) ? 1 : 0;
  o.coverPrinting = IsOn(controls, ids::kCoverPrinting) ? 1 : 0;
  o.virusScan = IsOn(controls, ids::kVirusScan) ? 1 : 0;
  // The modes are read even when scanning is off: a saved action 2 opened with scanning off shows
  // mode 0, and applying stores 0. With no mode checked, the old action stays.
  for (int i = 0; i < 3; ++i)
    if (IsOn(controls, kScanModes[i])) o.virusScanAction = static_cast<DWORD>(i);
  m_scripts.Store(controls, o);
  // Every listed path, and the marked ones the job snapshots.
  const std::vector<CString> paths = controls.GetItems(ids::kSnapshotList);
  const std::vector<bool> marks = controls.GetItemChecks(ids::kSnapshotList);
  o.pathList1 = paths;
  o.snapshotGroup.clear();
  // The marks may be fewer than the paths; a path without a mark counts as unmarked.
  for (size_t i = 0; i < paths.size(); ++i)
    if (i < marks.size() && marks[i]) o.snapshotGroup.push_back(paths[i]);
}

void CPageBkOptStdMisc::OnCommand(IOptionPageControls& controls, int id, int code) {
  if (code != kNotifyClicked) return;
  // The script controls see the click first; only ids they do not claim reach the switch.
  if (m_scripts.OnCommand(controls, id, m_hooks)) return;
  switch (id) {
    case ids::kOpenFile: EnableSnapshotControls(controls); return;
    case ids::kVirusScan: EnableScanModes(controls); return;
    case ids::kScanMode0:
    case ids::kScanMode1:
    case ids::kScanMode2:
      // The page itself keeps the three modes exclusive by clearing the other two.
      for (int mode : kScanModes) controls.SetCheck(mode, mode == id ? kChecked : kUnchecked);
      return;
    case ids::kSnapshotAdd: {
      CString chosen;
      // An unset hook or a cancelled choice leaves the list and the focus as they are.
      if (!m_hooks.browseFile || !m_hooks.browseFile(CString(), chosen)) return;
      chosen.Trim();
      if (chosen.IsEmpty()) return;
      // A path already listed is selected rather than added twice.
      controls.AddUniqueItem(ids::kSnapshotList, chosen);
      controls.Focus(ids::kSnapshotList);
      return;
    }
    case ids::kSnapshotRemove: {
      controls.DeleteSelected(ids::kSnapshotList);
      controls.Focus(ids::kSnapshotList);
      return;
    }
    default: return;
  }
}

// ----------------------------------------------------------------- advanced

CPageBkOptImgAdv::CPageBkOptImgAdv(OptionPageContext& context)
    : COptionPage(9063, 845, 135, context.options, context.ui), m_hooks(context.hooks), m_jobKind(context.jobKind) {}

// The job kind picks the slot pair. Other kinds have no slots here, so their boxes are cleared and
// the dependent controls follow.
void CPageBkOptImgAdv::OnInitDialog(IOptionPageControls& controls) {
  if (m_jobKind == kJobKindContinuous) {
    CScriptControls(kScriptPreContinuous, kScriptPostContinuous).Load(controls, Options());
  } else if (m_jobKind == kJobKindImage) {
    CScriptControls(kScriptPreImage, kScriptPostImage).Load(controls, Options());
  } else {
    for (int id : {ids::kPreScriptCheck, ids::kPostScriptCheck}) controls.SetCheck(id, kUnchecked);
    CScriptControls::EnableByChecks(controls);
  }
}

// Must use the same pairs as OnInitDialog, or one job kind's commands would land in the other's
// slots. Other job kinds store nothing.
void CPageBkOptImgAdv::OnApply(IOptionPageControls& controls) {
  if (m_jobKind == kJobKindContinuous) CScriptControls(kScriptPreContinuous, kScriptPostContinuous).Store(controls, Options());
  if (m_jobKind == kJobKindImage) CScriptControls(kScriptPreImage, kScriptPostImage).Store(controls, Options());
}

// No options are passed along, so the image slots named here do not decide where a command is
// stored; OnApply does that for continuous jobs too.
void CPageBkOptImgAdv::OnCommand(IOptionPageControls& controls, int id, int code) {
  if (code == kNotifyClicked) CScriptControls(kScriptPreImage, kScriptPostImage).OnCommand(controls, id, m_hooks);
}

// ------------------------------------------------------ continuous protection

CPageBkOptShadow::CPageBkOptShadow(OptionPageContext& context)
    : COptionPage(923, 390, 135, context.options, context.ui), m_hooks(context.hooks) {}

// The open-file box shares its control id with the miscellaneous page but has its own text and is
// kept in optionWord6, not in openFiles.
void CPageBkOptShadow::OnInitDialog(IOptionPageControls& controls) {
  const BackupOptions& o = Options();
  controls.SetCheck(ids::kRetainFullPath, CheckFrom(o.retainFullPath));
  controls.SetCheck(ids::kSyncDeletion, CheckFrom(o.syncDeletion));
  controls.SetText(ids::kOpenFile, OptionString(947));
  controls.SetCheck(ids::kOpenFile, CheckFrom(o.optionWord6));
  controls.Enable(ids::kOpenFile, Probe(m_hooks.openFileComponentAvailable));
}

void CPageBkOptShadow::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  o.retainFullPath = IsOn(controls, ids::kRetainFullPath) ? 1 : 0;
  o.syncDeletion = IsOn(controls, ids::kSyncDeletion) ? 1 : 0;
  // Reads the check, not the enabled state, so a box disabled for lack of the component keeps its
  // saved value.
  o.optionWord6 = IsOn(controls, ids::kOpenFile) ? 1 : 0;
}

// ---------------------------------------------------------------- migration

CPageBkOptMigrate::CPageBkOptMigrate(OptionPageContext& context, DWORD& action)
    : COptionPage(115, 844, 226, context.options, context.ui), m_action(action) {}

// Any nonzero action shows as copy, and zero as move.
void CPageBkOptMigrate::OnInitDialog(IOptionPageControls& controls) {
  controls.SetCheck(ids::kMigrateCopy, m_action ? kChecked : kUnchecked);
  controls.SetCheck(ids::kMigrateMove, m_action ? kUnchecked : kChecked);
}

// Writes through the reference given to the constructor, so that variable must outlive the page.
// Nonzero values become 1: an action of 5 shows as copy and is stored as 1.
void CPageBkOptMigrate::OnApply(IOptionPageControls& controls) { m_action = IsOn(controls, ids::kMigrateCopy) ? 1 : 0; }

}  // namespace vaultdesk::options
