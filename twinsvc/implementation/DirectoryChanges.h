// Changes in the source folders of continuous jobs, from inotify. One watch
// per folder path, shared by every job that watches it; it covers the whole
// tree below the folder (a kernel watch per subfolder, added as folders
// appear). The directory-changes thread reads the kernel's events, keeps
// the watches of each tree right (new folders, folders renamed, moved in
// or out), pairs the two halves of a rename by their cookie and posts each
// read's changes as one batch to the dispatcher, where the listeners are
// called on the dispatcher thread. Names are relative to the watched
// folder, with backslashes between their parts.
//
// A file counts as added or modified when it is closed after writing (a
// copy of a file still being written would only be made again). A rename
// inside the tree is one call with action 4; a folder moved in arrives
// with its whole content as added, one moved out as removed. When the
// kernel's queue overflowed, or past the watch limit (the system's, or a
// cap of our own), the loss is logged and the listeners are asked to look
// at the folder again (kRescan with the subtree's relative name, "" for
// the whole tree): at once for an overflow, periodically for the subtrees
// no kernel watch covers.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace twinsvc {

class Directory_Changes_Listener {
 public:
  virtual ~Directory_Changes_Listener() = default;
  // action 1 added, 2 removed, 3 modified, 4 renamed (name: the old name,
  // new_name: the new one); kRescan: look at the subtree `name` again; any
  // other action is the error that ended the watch, without names.
  virtual void on_change(DWORD action, const char16_t* watched, const char16_t* name, const char16_t* new_name) = 0;
};

class Directory_Changes_Manager {
 public:
  // The system's code for "the buffer overflowed, enumerate the folder".
  static constexpr DWORD kRescan = 1022;

  explicit Directory_Changes_Manager(Completion_Port_Dispatcher& dispatcher);
  ~Directory_Changes_Manager();
  Directory_Changes_Manager(const Directory_Changes_Manager&) = delete;
  Directory_Changes_Manager& operator=(const Directory_Changes_Manager&) = delete;

  static Directory_Changes_Manager& instance();

  int start();
  void stop();

  // 0, or -1 with the last error (ERROR_PATH_NOT_FOUND for an empty path,
  // ERROR_INVALID_PARAMETER for no listener, the open error of the folder).
  int add_listener(const char16_t* path, Directory_Changes_Listener* listener);
  // 0, or -1 (ERROR_NOT_FOUND when the path has no watch).
  int remove_listener(const char16_t* path, Directory_Changes_Listener* listener);

  // At most `cap` kernel watches in all (0: only the system's limit), and
  // the period of the rescans of what no watch covers.
  void set_watch_cap(size_t cap) { m_cap = cap; }
  void set_rescan_period(DWORD ms) { m_rescanMs = ms; }
  size_t watch_count() const { return m_kernelWatches.load(); }
  // While held, the thread takes no events from the kernel, as when the
  // machine is too busy to run it (the kernel's queues fill up meanwhile).
  void hold(bool held);
  size_t watched_paths();

  struct Watch;

 private:
  struct Record {
    DWORD action;
    std::u16string name;
    std::u16string newName;
  };
  class Batch;

  void Run();
  void ReadEvents(const std::shared_ptr<Watch>& watch);
  void Post(const std::shared_ptr<Watch>& watch, std::vector<Record>& records);
  // Adds kernel watches for the tree at `rel` (a Linux relative path, ""
  // for the root); with `report`, every entry below it becomes an added
  // record. False when the root itself could not be watched.
  bool AddTree(Watch& w, const std::string& rel, bool report, std::vector<Record>* out);
  void DropTree(Watch& w, const std::string& rel);
  void RenameTree(Watch& w, const std::string& from, const std::string& to);
  void Rescan(const std::shared_ptr<Watch>& watch);
  void Deliver(Watch& watch, const std::vector<Record>& records);

  Completion_Port_Dispatcher& m_dispatcher;
  std::mutex m_lock;  // the map and the thread's set of watches
  std::map<std::u16string, std::shared_ptr<Watch>> m_watches;
  std::map<std::uint64_t, std::shared_ptr<Watch>> m_byId;
  std::uint64_t m_nextId = 1;
  int m_epoll = -1;
  int m_stopFd = -1;
  int m_wakeFd = -1;
  static constexpr std::uint64_t kWakeId = ~0ull;
  std::thread m_thread;
  bool m_started = false;
  std::atomic<size_t> m_cap{0};
  std::atomic<DWORD> m_rescanMs{30000};
  std::atomic<size_t> m_kernelWatches{0};
  std::mutex m_holdLock;
  std::condition_variable m_holdChanged;
  bool m_held = false;
  bool m_stopping = false;
};

}  // namespace twinsvc
