/*
 * Turns the page's clicks and dialog answers into one comparison run. Choosing a set stores its
 * path and fills the tree; the target step decides between the original location and another
 * folder. Run then takes the tree's current node, builds a request with the matching comparer and
 * gives both to CompareToFolder. The set's path and the last log's path are kept in members, while
 * a fresh engine is asked for each time a set is opened or a run starts.
 */
#include "vaultdesk/tools/compare/ComparePage.h"

#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/tools/compare/CompareTexts.h"

#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"

namespace vaultdesk::compare {
namespace {

void Warn(IUiServices& ui, UINT id) { ui.MessageBox(CompareText(id), kMbOk | kMbIconWarning, id); }

}  // namespace

CComparePage::CComparePage(options::IOptionPageControls& controls, IUiServices& ui, CBakDirView& tree,
                           ComparePageServices services)
    : m_controls(controls), m_ui(ui), m_tree(tree), m_services(std::move(services)) {
  m_controls.SetCheck(kIdOriginal, options::kChecked);
  m_controls.SetCheck(kIdOther, options::kUnchecked);
}

// Step 4 starts the run and leaves m_step as it is, so the page keeps showing the step it was on.
// Any number other than 2 or 4 shows step 1.
void CComparePage::GoToStep(int step) {
  if (step == 4) {
    Run();
    return;
  }
  m_step = step == 2 ? 2 : 1;
  const bool setShown = m_step == 1;
  for (int id : {kIdSetPath, kIdSetLabel, kIdHint, kIdContents}) m_controls.Show(id, setShown);
  for (int id : {kIdFolder, kIdOriginal, kIdOther}) m_controls.Show(id, !setShown);
  m_controls.Show(kIdBrowse, true);
  if (setShown) {
    m_controls.Enable(kIdBrowse, true);
  } else {
    ApplyTargetChoice();
  }
}

void CComparePage::ApplyTargetChoice() {
  const bool other = m_controls.GetCheck(kIdOther) == options::kChecked;
  m_controls.Enable(kIdFolder, other);
  m_controls.Enable(kIdBrowse, other);
}

void CComparePage::OnCommand(int id, int code) {
  if (code != options::kNotifyClicked) return;
  if (id == kIdOriginal || id == kIdOther) {
    // Both boxes are set by hand so that exactly one stays checked; Run reads kIdOther alone to
    // choose the target.
    m_controls.SetCheck(kIdOriginal, id == kIdOriginal ? options::kChecked : options::kUnchecked);
    m_controls.SetCheck(kIdOther, id == kIdOther ? options::kChecked : options::kUnchecked);
    ApplyTargetChoice();
  }
}

int CComparePage::OnSetChosen(const CString& path) {
  m_controls.SetText(kIdSetPath, platform::ShownPath(path.str()));
  m_setPath = path;
  // The tree is emptied before the new set is opened, so a set that fails to open does not leave
  // the previous one's contents under the new path.
  m_tree.ClearCatalog();
  std::unique_ptr<CAuxcoreCompare> engine = m_services.engine ? m_services.engine() : nullptr;
  if (!engine) return 0;
  return engine->OpenSet(m_ui, path, &m_tree);
}

void CComparePage::OnFolderChosen(const CString& path) { m_controls.SetText(kIdFolder, path); }

bool CComparePage::Run() {
  CLocationNode* node = m_tree.GetCurrentNode();
  if (!node) {
    Warn(m_ui, kMsgNothingChecked);
    return false;
  }
  std::unique_ptr<CAuxcoreCompare> engine = m_services.engine ? m_services.engine() : nullptr;
  if (!engine || !engine->Load(m_ui)) return false;
  // Climbs to the ancestor just below the root: from C in root > A > B > C it stops at A. A node
  // without a parent, or directly below the root, is its own top.
  CLocationNode* top = node;
  while (top->GetParent() && top->GetParent()->GetParent()) top = top->GetParent();
  CompareRequest request;
  request.checked = node;
  request.setPath = m_setPath;
  request.computer = top->Name();
  CCompareLog log(m_services.logFolder);
  bool written = false;
  if (m_controls.GetCheck(kIdOther) == options::kChecked) {
    CString folder = m_controls.GetText(kIdFolder);
    folder.Trim();
    if (folder.IsEmpty()) {
      Warn(m_ui, kMsgNoFolder);
      return false;
    }
    // "~/x" and a relative name lie in the home folder, as on every path field.
    folder = platform::TypedLinuxPath(folder.str());
    // Listing uses the Linux form. Without a Windows form engineFolder stays empty, and
    // CompareToFolder gives the engine this folder instead.
    request.compareFolder = folder;
    request.separator = u'/';
    // The engine takes the folder in the form the set's paths have.
    if (const std::optional<CString> windows = platform::ToWindowsPath(platform::ToUtf8(folder.str())))
      request.engineFolder = *windows;
    COtherLocationComparer comparer;
    written = CompareToFolder(m_ui, request, comparer, *engine, log);
  } else {
    CHostNode* computer = CBakDirView::FindComputerNode(node);
    std::unique_ptr<IAgentFileSystem> agent =
        computer && m_services.agentFor ? m_services.agentFor(computer->Name()) : nullptr;
    if (!agent) {
      Warn(m_ui, kMsgNoAgentHost);
      return false;
    }
    // The checked node's own path is the compare folder, so LiveFolderOf maps "C:\data\a" below
    // "C:\data" back to itself.
    request.compareFolder = node->GetPath();
    request.separator = u'\\';
    COriginalLocationComparer comparer(*agent);
    written = CompareToFolder(m_ui, request, comparer, *engine, log);
  }
  // A failed run keeps the path of the last finished log.
  if (!written) return false;
  m_lastLog = log.Path();
  ShowLog(m_ui, m_lastLog, m_services.viewer);
  return true;
}

}  // namespace vaultdesk::compare
