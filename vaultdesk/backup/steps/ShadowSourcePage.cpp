/*
 * Fills and checks the source selection of a continuous job. LoadSources rebuilds the shared
 * selection model and checks either the stored sources of the job being changed or the documents
 * folder; HasNonLocalSource later reads the checked paths back from the same model. Drive types
 * and the documents folder come through replaceable functions.
 */
#include "vaultdesk/backup/steps/ShadowSourcePage.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"
#include "vaultdesk/jobs/LoadedJobItems.h"

#include <filesystem>
#include <system_error>

namespace vaultdesk::backup {

namespace {

// The value GetDriveTypeW returns for a network drive.
constexpr UINT kDriveRemote = 4;

}  // namespace

CShadowSourcePage::CShadowSourcePage(const BackupStepContext& context, CCheckTreeModel& selection,
                                     ShadowSourceEnvironment environment)
    : m_context(context), m_selection(selection), m_environment(std::move(environment)) {
  // Empty members are filled here, so the other methods call them without a test.
  if (!m_environment.driveType)
    m_environment.driveType = [](const CString& root) { return platform::GetDriveTypeW(root.GetString()); };
  if (!m_environment.documentsFolder)
    m_environment.documentsFolder = [] { return platform::SpecialFolderPath(platform::kCsidlPersonal); };
}

void CShadowSourcePage::OnShowFilter() {
  if (!m_context.host) return;
  m_context.host->showShadowSources = 0;
  m_context.host->ShowFilterPage();
}

void CShadowSourcePage::OnCommand(int id, int code) {
  if (id == kCmdRefreshPage) OnRefresh();
  else if (id == shadow_ids::kShowFilter && code == options::kNotifyClicked) OnShowFilter();
}

bool CShadowSourcePage::HasNonLocalSource() {
  for (CString path : m_selection.CollectCheckedPaths()) {
    path.Trim();
    // A path such as \\server\share has no colon in second place and counts as not local without a
    // drive query. For C:\Data the root asked about is C:\.
    if (path.GetLength() < 2 || path[1] != u':') return true;
    CString root = path.Left(1);
    root += u":\\";
    if (m_environment.driveType(root) == kDriveRemote) return true;
  }
  return false;
}

void CShadowSourcePage::LoadSources() {
  m_selection.Refresh(true);
  // Comes after the rebuild, since the former root item may be gone.
  if (onSelectFirstRoot) onSelectFirstRoot();
  // This branch returns even when no job items are loaded; the empty list then leaves nothing
  // checked, and the documents folder is not put in its place.
  if (m_context.host && m_context.host->wizardMode == kModeChangeContinuous) {
    std::vector<CString> paths;
    if (m_context.document && m_context.document->HasLoadedJobItems()) {
      CStringList& sources = m_context.document->GetLoadedJobItems()->m_continuousSources;
      for (POSITION pos = sources.GetHeadPosition(); pos;) paths.push_back(sources.GetNext(pos));
    }
    m_selection.SetCheckedPaths(paths);
    return;
  }
  const std::string folder = m_environment.documentsFolder();
  if (folder.empty()) return;
  // Asked for with "create": a documents folder the user has named but not
  // made yet is made.
  std::error_code error;
  // The error code form does not throw for a file system failure; the result is ignored and the
  // path is still checked in the selection.
  std::filesystem::create_directories(folder, error);
  std::optional<CString> path = platform::ToWindowsPath(folder);
  if (!path) return;
  if (!path->IsEmpty() && (*path)[path->GetLength() - 1] != u'\\') *path += u"\\";
  m_selection.SetCheckedPaths({*path});
}

CShadowSourcePage::~CShadowSourcePage() {
  if (GetDocument()) GetDocument()->RemoveView(this);
}

}  // namespace vaultdesk::backup
