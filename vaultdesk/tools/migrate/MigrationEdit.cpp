/*
 * Turns an opened job file and its loaded items back into the state of the two wizard pages. The
 * file's path yields the id of the job to replace, the loaded items yield the source and
 * destinations, and the path selectors then find those paths in newly built trees. The selectors
 * reach a page through a small adapter that opens nodes on request and passes messages to the
 * user.
 */
#include "vaultdesk/tools/migrate/MigrationEdit.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobXmlElement.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/locations/PathSelectors.h"
#include "platform/paths/PathMap.h"

#include <cctype>
#include <filesystem>

namespace vaultdesk::migrate {
namespace {

constexpr UINT kMsgPathsGone = 493;

// The selectors walk the page's own model; the message goes to the user.
class CEditTree : public IPathSelectorTree {
 public:
  CEditTree(IUiServices& ui, std::function<void(CLocationNode*)> expand) : m_ui(ui), m_expand(std::move(expand)) {}
  void ExpandNode(CLocationNode* node) override {
    if (node && m_expand) m_expand(node);
  }
  void ShowMessage(const CString& text) override { m_ui.MessageBox(text, kMbOk | kMbIconWarning, kMsgPathsGone); }

 private:
  IUiServices& m_ui;
  std::function<void(CLocationNode*)> m_expand;
};

}  // namespace

// "12.bjf" gives 12, while ".bjf" and "12a.bjf" give 0. The name counts up to its first dot, so
// "12.old.bjf" gives 12 too. At most nine digits are taken, which keeps the largest id, 999999999,
// within an int.
int JobIdOfFile(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 9) return 0;
  int id = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

int ScheduledJobIdOf(const std::string& file, const CString& dataFolder) {
  const int id = JobIdOfFile(file);
  if (id <= 0) return 0;
  const std::optional<std::string> scheduled = platform::ToLinuxPath(CJobPaths(dataFolder).JobFilePath(id).str());
  // A leading slash marks a path that is already a Linux one; anything else is mapped first, so
  // that both sides can be compared on the file system.
  const std::optional<std::string> opened =
      !file.empty() && file[0] == '/' ? std::optional<std::string>(file) : platform::ToLinuxPath(platform::FromUtf8(file));
  if (!scheduled || !opened) return 0;
  std::error_code error;
  // The files themselves are compared, not their spelling, so a link to the job file still
  // matches. If the comparison fails, for instance because neither file exists, the answer is 0
  // and no job is replaced.
  return std::filesystem::equivalent(*scheduled, *opened, error) && !error ? id : 0;
}

// A file that cannot be loaded answers 0, the same as a job with network destinations.
int StoredDestinationKind(const CString& jobFile) {
  CJobDefXml xml;
  if (!xml.Load(jobFile)) return 0;
  CString media;
  GetAttributeString(xml.GetDestination(), kAttrMedia, media);
  media.Trim();
  return media.IsEmpty() ? 0 : 1;
}

StoredMigration StoredMigrationOf(const CLoadedJobItems& items, int jobId, int destinationKind) {
  StoredMigration stored;
  stored.loaded = true;
  stored.jobId = jobId;
  stored.destinationKind = destinationKind == 1 ? 1 : 0;
  for (const auto& item : items.GetMigrationSources()) {
    const auto* host = dynamic_cast<const CHostNode*>(item.get());
    if (!host || host->GetSelected().empty()) continue;
    stored.source = host->GetSelected().front()->GetPath();
    stored.source.Trim();
    break;
  }
  // The source search above passes over computers without a selected folder, but here the first
  // computer ends the search even when it has no paths.
  for (const auto& item : items.GetMigrationDestinations()) {
    const auto* host = dynamic_cast<const CHostNode*>(item.get());
    if (!host) continue;
    for (const CLocationNode* path : host->GetSelected()) {
      CString value = path->GetPath();
      value.Trim();
      if (!value.IsEmpty()) stored.destinations.push_back(value);
    }
    break;
  }
  return stored;
}

bool ReselectSource(CMigrateSourcePage& page, IUiServices& ui, const CString& folder) {
  page.Rebuild();
  CString path = folder;
  path.Trim();
  if (path.IsEmpty()) return false;
  CEditTree tree(ui, [&page](CLocationNode* node) { page.Expand(node); });
  // Only the one folder: the first match is checked, as one click does.
  bool marked = false;
  CMigrateSourcePathSelector selector(tree, page.Root(), [&page, &marked](CLocationNode* node) {
    // A second call for the same node would take the mark off again. A node that refuses the mark
    // leaves the flag false, so the next match gets its turn.
    if (!marked) marked = page.ToggleItem(node);
  });
  selector.SetStoredPaths({path});
  selector.SelectStoredPaths();
  if (!page.CheckedFolder()) return false;
  page.SelectFolder(page.CheckedFolder());
  return true;
}

std::vector<CString> ReselectDestinations(CMigrateDestPage& page, IUiServices& ui, int kind,
                                          const std::vector<CString>& paths) {
  page.ChooseKind(kind);
  if (paths.empty()) return {};
  CEditTree tree(ui, [&page](CLocationNode* node) { page.Model().Expand(node); });
  // The page's own kind is asked, not the argument, because ChooseKind turns every value but 1
  // into 0 and the selector has to fit the tree that was built.
  if (page.Kind() == 1) {
    CCdrPathSelector selector(tree, page.Model());
    selector.SetStoredPaths(paths);
    selector.SelectStoredPaths();
    return selector.GetMissing();
  }
  CNetworkPathSelector selector(tree, page.Model());
  selector.SetStoredPaths(paths);
  selector.SelectStoredPaths();
  return selector.GetMissing();
}

}  // namespace vaultdesk::migrate
