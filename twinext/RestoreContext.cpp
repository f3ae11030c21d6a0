/*
 * Finds what the selected paths can restore and turns the result into a menu and a command line.
 * Each path is compared with the destination of each job; where it lies inside, that job's catalog
 * decides whether it becomes an item. CollectItems sets one deadline on both the job connection
 * and the context, so bus calls and catalog waits share the same budget, and clears it on each way
 * out. The menu is built from the items AddPath left in the context.
 */
#include "twinext/RestoreContext.h"

#include "platform/paths/PathMap.h"
#include "platform/resources/StringResources.h"
#include "resources/twinext/TwinextStrings.h"
#include "twinext/ShadowCatalog.h"
#include "twinext/ShadowPaths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace twinext {

namespace {

std::u16string Text(unsigned id) {
  RegisterTwinextStrings();
  return platform::LoadResourceString("Twinext", id).str();
}

// At least one unit must stand before the suffix, so cutting three units off never leaves an empty
// string.
bool EndsWithGz(std::u16string_view name) {
  if (name.size() < 4) return false;
  std::u16string_view tail = name.substr(name.size() - 3);
  return tail[0] == u'.' && (tail[1] == u'g' || tail[1] == u'G') && (tail[2] == u'z' || tail[2] == u'Z');
}

}  // namespace

void RestoreContext::AddPath(const std::u16string& given) {
  std::u16string path;
  if (!IsPlainRootedPath(given, &path)) return;
  const std::optional<int> count = m_jobs.Count();
  if (!count) return;
  for (int index = 1; index <= *count; ++index) {
    std::unique_ptr<IShadowJob> job = m_jobs.Item(index);
    if (!job) continue;
    const std::optional<std::u16string> destination = job->Destination();
    if (!destination || destination->empty()) continue;
    // Trailing backslashes go, so "D:\Copies\" is compared as "D:\Copies"; a root such as "D:\"
    // has three units and keeps its own.
    std::u16string dest = *destination;
    while (dest.size() > 3 && dest.back() == u'\\') dest.pop_back();
    if (!PathIsUnder(path, dest)) continue;
    RestoreItem item;
    const std::optional<int> id = job->Id();
    // An unreadable id gives up the path for the remaining jobs too, while the other failures here
    // pass on to the next job.
    if (!id) return;
    item.jobId = *id;
    ShadowCatalog catalog;
    if (!catalog.OpenDescriptor(job->OpenCatalog())) continue;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Once the deadline has passed the difference is zero or negative, which SQLite takes as no
      // busy handler at all; the floor keeps it at 1 ms.
      catalog.SetBusyTimeout(static_cast<int>(std::max<std::int64_t>(1, left.count())));
    }
    const std::optional<std::string> linux = platform::ToLinuxPath(path);
    struct stat st {};
    if (!linux || ::stat(linux->c_str(), &st) != 0) continue;
    item.selected = path;
    if (S_ISDIR(st.st_mode)) {
      item.folder = true;
      // A catalog that cannot answer counts as one without files.
      if (catalog.FolderHasFiles(path).value_or(false)) m_items.push_back(std::move(item));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::optional<std::u16string> original = catalog.OriginalPath(path);
    item.copy = path;
    // A compressing job keeps the copy as "<name>.gz" and the catalog the
    // name without it.
    if (!original && EndsWithGz(path)) {
      // "D:\Copies\a.txt.gz" is looked up again as "D:\Copies\a.txt". The item keeps the short
      // name, and CopyBack finds the packed file from it.
      item.copy = path.substr(0, path.size() - 3);
      original = catalog.OriginalPath(item.copy);
    }
    if (!original) continue;
    item.original = std::move(*original);
    m_items.push_back(std::move(item));
  }
}

bool CollectItems(RestoreContext& context, const std::vector<std::u16string>& paths, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  context.jobs().SetDeadline(deadline);
  context.deadline = deadline;
  for (const std::u16string& path : paths) {
    context.AddPath(path);
    // Checked after the last path as well, so a collection that finishes late still answers false.
    if (std::chrono::steady_clock::now() > deadline) {
      context.jobs().SetDeadline(std::nullopt);
      context.deadline.reset();
      return false;
    }
  }
  context.jobs().SetDeadline(std::nullopt);
  context.deadline.reset();
  return !context.items().empty();
}

std::vector<MenuEntry> BuildRestoreMenu(const RestoreContext& context) {
  if (context.items().empty()) return {};
  MenuEntry top{Text(kIdsShadowRestore), -1, {}};
  top.children.push_back(MenuEntry{Text(kIdsOriginalLocation), kRestoreOriginal, {}});
  top.children.push_back(MenuEntry{Text(kIdsOtherLocation), kRestoreOther, {}});
  return {std::move(top)};
}

std::u16string RestoreCommandHelp() { return Text(kIdsUtilityTitle); }

std::vector<std::string> RestoreCommandLine(const std::string& program, int command,
                                            const std::vector<std::string>& linuxPaths) {
  if (program.empty() || program[0] != '/') return {};
  if (command != kRestoreOriginal && command != kRestoreOther) return {};
  std::vector<std::string> argv{program, command == kRestoreOriginal ? "--original" : "--other"};
  // Only absolute paths are passed on, so a selected name beginning with "-" cannot be read as an
  // option.
  for (const std::string& p : linuxPaths)
    if (!p.empty() && p[0] == '/') argv.push_back(p);
  return argv;
}

}  // namespace twinext
