// What a right-click on files or folders inside continuous jobs'
// destinations can restore: the restore items (one per selected path and
// job whose catalog knows it), the menu they earn, the command a chosen
// entry runs, and the state the restore window and its worker share.
// Paths are Windows-form; the file manager's side turns its selection into
// them with ToWindowsPath.
#pragma once

#include "twinext/ShadowJobs.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace twinext {

struct RestoreItem {
  int jobId = 0;
  bool folder = false;
  std::u16string selected;  // the path inside the job's destination
  std::u16string copy;      // the catalog's name of a file's copy (without a ".gz" the job added)
  std::u16string original;  // where a file came from; empty for a folder
};

class IRestoreSink;

class RestoreContext {
 public:
  explicit RestoreContext(IShadowJobs& jobs) : m_jobs(jobs) {}
  RestoreContext(const RestoreContext&) = delete;
  RestoreContext& operator=(const RestoreContext&) = delete;

  // Items of `path` for every job whose destination holds it and whose
  // catalog knows it; a failure only means fewer items.
  void AddPath(const std::u16string& path);
  const std::vector<RestoreItem>& items() const { return m_items; }
  IShadowJobs& jobs() { return m_jobs; }
  // Catalog reads give up at this time too (CollectItems sets it).
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Empty: restore to the original locations.
  std::u16string otherFolder;
  // Raised by Cancel and by the signals that end the window; read by the
  // worker between chunks, files and rows.
  std::atomic<int> stop{0};
  // The open window's sink, or null once the window let go of the restore.
  std::atomic<IRestoreSink*> sink{nullptr};

 private:
  IShadowJobs& m_jobs;
  std::vector<RestoreItem> m_items;
};

// The collection the file manager runs on its own thread: AddPath for each
// path within `budget` in all; past it, no items at all (the menu is not
// shown rather than shown late or half).
inline constexpr std::chrono::milliseconds kCollectBudget{300};
bool CollectItems(RestoreContext& context, const std::vector<std::u16string>& paths,
                  std::chrono::milliseconds budget = kCollectBudget);

// The menu a non-empty item list earns: one submenu (text 107) with the
// two commands; empty for no items.
enum RestoreCommand { kRestoreOriginal = 0, kRestoreOther = 1 };
struct MenuEntry {
  std::u16string text;
  int command = -1;  // -1 for the submenu
  std::vector<MenuEntry> children;
};
std::vector<MenuEntry> BuildRestoreMenu(const RestoreContext& context);
// The help text both commands show (text 106).
std::u16string RestoreCommandHelp();

// The argument vector that starts the restore window for a command: the
// program's absolute path, "--original" or "--other", then the selected
// Linux paths; empty for an unknown command.
std::vector<std::string> RestoreCommandLine(const std::string& program, int command,
                                            const std::vector<std::string>& linuxPaths);

}  // namespace twinext
