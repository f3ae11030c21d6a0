/*
 * Watches folder trees with inotify and reports changes to listeners as an action number and a
 * backslash path below the root. One thread waits with epoll on an inotify instance per watched
 * path, turns kernel events into records and posts them in batches to a completion port, whose
 * handler calls the listeners. Subtrees that no kernel watch covers are announced for a rescan at
 * intervals instead. start() must come before add_listener(). Locks nest in the order m_lock,
 * Watch::lock, listenersLock, and on_change is called with none of them held.
 */
#include "twinsvc/implementation/DirectoryChanges.h"

#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace twinsvc {

namespace {

// There is no IN_MODIFY: a file is reported when a writer closes it, not at each write. IN_ONLYDIR
// and IN_DONT_FOLLOW make inotify_add_watch fail on files and links, and IN_EXCL_UNLINK ends
// events for children that are unlinked but still open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

std::u16string WindowsRel(const std::string& rel) {
  std::u16string out = platform::FileNameFromBytes(rel);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

// The slash test keeps siblings apart: with top `a`, both `a` and `a/b` match, but `ab` does not.
bool Under(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

}  // namespace

// State of one watched path, shared by its listeners. It is held by shared_ptr because the thread
// or a queued batch may still use it after remove_listener() has taken it out of the maps;
// `closed` then tells the thread that the descriptor is gone.
struct Directory_Changes_Manager::Watch {
  std::uint64_t id = 0;
  std::u16string path;      // as the first job gave it
  std::string linuxRoot;
  int fd = -1;              // its own inotify instance
  bool closed = false;
  std::mutex lock;          // the thread's bookkeeping and the listener set
  std::mutex listenersLock;  // the dispatcher's side: never held for long
  // Guarded by listenersLock rather than lock, so that a delivery need not wait while the thread
  // walks a large tree.
  std::set<Directory_Changes_Listener*> listeners;
  // wdRel and relWd map kernel watch descriptors to paths below the root and back; the root's path
  // is empty. m_kernelWatches counts the wdRel entries of all watches together.
  std::unordered_map<int, std::string> wdRel;
  std::unordered_map<std::string, int> relWd;
  std::vector<std::string> uncovered;  // subtrees no kernel watch covers
  std::unordered_set<std::string> fresh;  // created, not yet closed
  bool limitLogged = false;
  std::atomic<bool> rescanPending{false};  // a periodic rescan not yet delivered
};

// Carries records from the watching thread to the dispatcher. Once posted it owns itself and
// handle_completion() deletes it; Post() deletes it when the port refuses it. The manager is held
// by reference and has to outlive queued batches.
class Directory_Changes_Manager::Batch : public Completion_Handler {
 public:
  Batch(Directory_Changes_Manager& m, std::shared_ptr<Watch> w, std::vector<Record> r)
      : m_manager(m), m_watch(std::move(w)), m_records(std::move(r)) {}
  void handle_completion(DWORD, DWORD, void*) override {
    m_manager.Deliver(*m_watch, m_records);
    // Cleared only after Deliver() has returned, so that periodic rescans do not pile up behind
    // slow listeners.
    for (const Record& r : m_records)
      if (r.action == kRescan) m_watch->rescanPending = false;
    delete this;
  }

 private:
  Directory_Changes_Manager& m_manager;
  std::shared_ptr<Watch> m_watch;
  std::vector<Record> m_records;
};

Directory_Changes_Manager::Directory_Changes_Manager(Completion_Port_Dispatcher& dispatcher)
    : m_dispatcher(dispatcher) {}

Directory_Changes_Manager::~Directory_Changes_Manager() { stop(); }

Directory_Changes_Manager& Directory_Changes_Manager::instance() {
  static Directory_Changes_Manager manager(Completion_Port_Dispatcher::instance());
  return manager;
}

int Directory_Changes_Manager::start() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_started) return 0;
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll < 0 || m_stopFd < 0) {
    platform::SetLastErrorFromErrno();
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_stopFd >= 0) ::close(m_stopFd);
    m_epoll = m_stopFd = -1;
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Ids 0 and kWakeId mark the two eventfds in the epoll data, so no watch may carry them.
  ev.data.u64 = 0;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stopFd, &ev);
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  m_started = true;
  return 0;
}

// Pauses the thread before its next epoll_wait. Changes meanwhile stay in the kernel's inotify
// queues; a queue that fills up leads to the overflow path of ReadEvents().
void Directory_Changes_Manager::hold(bool held) {
  {
    std::lock_guard<std::mutex> lock(m_holdLock);
    m_held = held;
  }
  m_holdChanged.notify_all();
}

// Ends the thread, closes the watches and resets the state so that start() can be called again.
// m_lock is given up before the join because the thread takes it in its loop: joining with it held
// could deadlock.
void Directory_Changes_Manager::stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_started) return;
    {
      // Set under m_holdLock so that a held thread cannot test the condition, miss the
      // notification and sleep on. The eventfd below reaches a thread that is inside epoll_wait
      // instead.
      std::lock_guard<std::mutex> hold(m_holdLock);
      m_stopping = true;
    }
    m_holdChanged.notify_all();
    std::uint64_t one = 1;
    if (::write(m_stopFd, &one, sizeof one) < 0) {
    }
  }
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [id, w] : m_byId) {
    std::lock_guard<std::mutex> wl(w->lock);
    if (w->fd >= 0) ::close(w->fd);
    w->fd = -1;
    w->closed = true;
    std::lock_guard<std::mutex> ll(w->listenersLock);
    // Batches still queued keep the Watch alive, but Deliver() then finds no listener to call.
    w->listeners.clear();
    m_kernelWatches -= w->wdRel.size();
    w->wdRel.clear();
    w->relWd.clear();
  }
  m_byId.clear();
  m_watches.clear();
  ::close(m_epoll);
  ::close(m_stopFd);
  ::close(m_wakeFd);
  m_epoll = m_stopFd = m_wakeFd = -1;
  m_started = false;
  std::lock_guard<std::mutex> hold(m_holdLock);
  m_stopping = false;
}

size_t Directory_Changes_Manager::watched_paths() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_watches.size();
}

// Walks the tree from `top` depth first, adding a kernel watch per folder; the caller holds
// w.lock. With `report`, what is found below `top`, but not `top` itself, is appended to `out` as
// added (1). The result is false only when `top` could not be watched for a reason other than the
// limit.
bool Directory_Changes_Manager::AddTree(Watch& w, const std::string& top, bool report, std::vector<Record>* out) {
  std::vector<std::string> stack{top};
  std::string firstLeftOut;
  size_t leftOut = 0;
  bool rootOk = true;
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    const std::string full = rel.empty() ? w.linuxRoot : w.linuxRoot + "/" + rel;
    bool watched = false;
    // A folder already watched is still listed: its IN_CREATE can arrive after the walk of its
    // parent has found and watched it.
    if (w.relWd.count(rel)) {
      // An m_cap of 0 leaves the limit to the kernel, which answers ENOSPC. With m_cap 100 and 100
      // watches in use over all paths, the next folder is not tried and goes to `uncovered`.
      watched = true;
    } else if (m_cap.load() == 0 || m_kernelWatches.load() < m_cap.load()) {
      int wd = ::inotify_add_watch(w.fd, full.c_str(), kMask);
      if (wd >= 0) {
        if (!w.wdRel.count(wd)) ++m_kernelWatches;
        w.wdRel[wd] = rel;
        w.relWd[rel] = wd;
        watched = true;
      } else if (errno != ENOSPC) {
        if (rel == top) {
          platform::SetLastErrorFromErrno();
          rootOk = false;
        }
        continue;  // gone meanwhile, or not a folder
      }
    }
    // Listed only after the watch is in place: an entry made between the two steps may be reported
    // twice, by the listing and by its event, but is not missed. In the reverse order it could be.
    DIR* dir = ::opendir(full.c_str());
    if (!watched) {
      // Past the limit: this subtree is looked at periodically instead.
      if (leftOut == 0) firstLeftOut = full;
      ++leftOut;
      if (std::find(w.uncovered.begin(), w.uncovered.end(), rel) == w.uncovered.end()) w.uncovered.push_back(rel);
      // Count the folders below it for the log, watching none of them.
      std::vector<std::string> below;
      if (dir) {
        while (dirent* e = ::readdir(dir)) {
          if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
          if (e->d_type == DT_DIR) below.push_back(full + "/" + e->d_name);
        }
        ::closedir(dir);
      }
      while (!below.empty()) {
        std::string f = std::move(below.back());
        below.pop_back();
        ++leftOut;
        if (DIR* d = ::opendir(f.c_str())) {
          while (dirent* e = ::readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            if (e->d_type == DT_DIR) below.push_back(f + "/" + e->d_name);
          }
          ::closedir(d);
        }
      }
      continue;
    }
    if (!dir) continue;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      unsigned char type = e->d_type;
      // Some file systems give no type in readdir, so it is asked for here without following
      // links. What is neither a folder nor a regular file becomes DT_LNK, which is neither
      // entered nor reported.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const std::string child = Join(rel, e->d_name);
      if (type == DT_DIR) {
        if (report && out) out->push_back(Record{1, WindowsRel(child), {}});
        subdirs.push_back(child);
      } else if (type == DT_REG && report && out) {
        out->push_back(Record{1, WindowsRel(child), {}});
      }
    }
    ::closedir(dir);
    // Folders in listing order, each after its parent's files.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  if (leftOut > 0 && !w.limitLogged) {
    w.limitLogged = true;
    TWINSVC_LOG(service_logger(), LM_ERROR,
                u"Unable to watch folder '%hs' and %u more: the limit of %u watches is reached "
                u"(fs.inotify.max_user_watches). They are rescanned every %u ms.\n",
                firstLeftOut.c_str(), static_cast<unsigned>(leftOut - 1),
                static_cast<unsigned>(m_cap.load() ? m_cap.load() : m_kernelWatches.load()),
                static_cast<unsigned>(m_rescanMs.load()));
  }
  return rootOk;
}

// Forgets the kernel watches and uncovered entries at and below `top`. inotify_rm_watch queues an
// IN_IGNORED for the descriptor; since wdRel no longer knows it, ReadEvents() skips it and the
// count is not lowered twice.
void Directory_Changes_Manager::DropTree(Watch& w, const std::string& top) {
  for (auto it = w.relWd.begin(); it != w.relWd.end();) {
    if (Under(it->first, top)) {
      ::inotify_rm_watch(w.fd, it->second);
      w.wdRel.erase(it->second);
      --m_kernelWatches;
      it = w.relWd.erase(it);
    } else {
      ++it;
    }
  }
  w.uncovered.erase(std::remove_if(w.uncovered.begin(), w.uncovered.end(),
                                   [&](const std::string& r) { return Under(r, top); }),
                    w.uncovered.end());
}

// A kernel watch stays with its folder through a rename, so only names change: from `a` to `b/c`,
// `a/x` becomes `b/c/x` with the same descriptor. The new entries are collected first because
// inserting into relWd during the loop could invalidate the iterator.
void Directory_Changes_Manager::RenameTree(Watch& w, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = w.relWd.begin(); it != w.relWd.end();) {
    if (Under(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = w.relWd.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [rel, wd] : moved) {
    w.relWd[rel] = wd;
    w.wdRel[wd] = rel;
  }
  for (std::string& r : w.uncovered)
    if (Under(r, from)) r = to + r.substr(from.size());
}

// Joins the existing watch of `path` or makes a new one. A listener added twice is held once, so
// one removal ends it. Reaching the watch limit is no failure: the folders left out go to
// `uncovered`.
int Directory_Changes_Manager::add_listener(const char16_t* path, Directory_Changes_Listener* listener) {
  if (!path || !*path) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  if (!listener) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_started) {
    platform::SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return -1;
  }
  auto it = m_watches.find(path);
  if (it != m_watches.end()) {
    std::lock_guard<std::mutex> wl(it->second->listenersLock);
    it->second->listeners.insert(listener);
    return 0;
  }
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return -1;
  struct stat st {};
  if (::lstat(linux->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    platform::SetLastError(errno == ENOENT || !S_ISDIR(st.st_mode) ? ERROR_PATH_NOT_FOUND
                                                                   : platform::Win32FromErrno(errno));
    return -1;
  }
  auto w = std::make_shared<Watch>();
  w->id = m_nextId++;
  w->path = path;
  w->linuxRoot = *linux;
  while (w->linuxRoot.size() > 1 && w->linuxRoot.back() == '/') w->linuxRoot.pop_back();
  w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd < 0) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  {
    std::lock_guard<std::mutex> wl(w->lock);
    if (!AddTree(*w, "", false, nullptr)) {
      DWORD e = platform::GetLastError();
      DropTree(*w, "");
      ::close(w->fd);
      platform::SetLastError(e);
      return -1;
    }
  }
  {
    std::lock_guard<std::mutex> ll(w->listenersLock);
    w->listeners.insert(listener);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = w->id;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, w->fd, &ev) != 0) {
    platform::SetLastErrorFromErrno();
    std::lock_guard<std::mutex> wl(w->lock);
    DropTree(*w, "");
    ::close(w->fd);
    return -1;
  }
  // m_lock has been held since before the epoll_ctl call, so a thread woken by an early event
  // waits at its m_byId lookup until the watch is entered here.
  m_watches[path] = w;
  m_byId[w->id] = w;
  // The thread's wait may need the rescan period now.
  std::uint64_t one = 1;
  if (!w->uncovered.empty() && ::write(m_wakeFd, &one, sizeof one) < 0) {
  }
  return 0;
}

// Takes the listener off and closes the watch when it was the last. m_lock is held throughout, so
// nobody can join the watch between the empty check and its removal from the maps.
int Directory_Changes_Manager::remove_listener(const char16_t* path, Directory_Changes_Listener* listener) {
  if (!path || !*path) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  if (!listener) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_watches.find(path);
  if (it == m_watches.end()) {
    platform::SetLastError(ERROR_NOT_FOUND);
    return -1;
  }
  std::shared_ptr<Watch> w = it->second;
  {
    std::lock_guard<std::mutex> ll(w->listenersLock);
    w->listeners.erase(listener);
    if (!w->listeners.empty()) return 0;
  }
  // Waits for a ReadEvents() or Rescan() at work on this watch; a later one sees `closed` and
  // returns.
  std::lock_guard<std::mutex> wl(w->lock);
  m_watches.erase(it);
  m_byId.erase(w->id);
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, w->fd, nullptr);
  m_kernelWatches -= w->wdRel.size();
  w->wdRel.clear();
  w->relWd.clear();
  ::close(w->fd);
  w->fd = -1;
  w->closed = true;
  return 0;
}

void Directory_Changes_Manager::Post(const std::shared_ptr<Watch>& watch, std::vector<Record>& records) {
  if (records.empty()) return;
  auto* batch = new Batch(*this, watch, std::move(records));
  records.clear();
  if (!m_dispatcher.port().Post(static_cast<DWORD>(1), batch, nullptr)) {
    TWINSVC_LOG(service_logger(), LM_ERROR,
                u"Failed to post directory changes to global I/O completion port dispatcher. err=%u, %m\n",
                platform::GetLastError());
    delete batch;
  }
}

// Works on a copy of the listener set, so that on_change runs without the lock and a listener may
// call remove_listener() from inside it.
void Directory_Changes_Manager::Deliver(Watch& watch, const std::vector<Record>& records) {
  std::vector<Directory_Changes_Listener*> listeners;
  {
    std::lock_guard<std::mutex> lock(watch.listenersLock);
    listeners.assign(watch.listeners.begin(), watch.listeners.end());
  }
  for (const Record& r : records) {
    for (Directory_Changes_Listener* l : listeners) {
      // A listener that left meanwhile hears nothing more.
      {
        std::lock_guard<std::mutex> lock(watch.listenersLock);
        if (!watch.listeners.count(l)) continue;
      }
      // Actions 1 to 4 are added, removed, changed and renamed; only 4 has a new name. kRescan
      // names the subtree to look at, empty for the whole tree. Other values are error codes and
      // come without a name.
      if (r.action >= 1 && r.action <= 4) {
        l->on_change(r.action, watch.path.c_str(), r.name.c_str(), r.action == 4 ? r.newName.c_str() : nullptr);
      } else if (r.action == kRescan) {
        l->on_change(r.action, watch.path.c_str(), r.name.c_str(), nullptr);
      } else {
        l->on_change(r.action, watch.path.c_str(), nullptr, nullptr);
      }
    }
  }
}

void Directory_Changes_Manager::Rescan(const std::shared_ptr<Watch>& watch) {
  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> lock(watch->lock);
    if (watch->closed) return;
    // What the kernel dropped may include new folders: the tree is watched
    // afresh before the listeners look at it again.
    for (auto& [wd, rel] : watch->wdRel) ::inotify_rm_watch(watch->fd, wd);
    m_kernelWatches -= watch->wdRel.size();
    watch->wdRel.clear();
    watch->relWd.clear();
    watch->uncovered.clear();
    // A file still being written loses its mark here, so its close is reported as changed (3); the
    // kRescan record lets listeners find it as new.
    watch->fresh.clear();
    watch->limitLogged = false;
    AddTree(*watch, "", false, nullptr);
  }
  records.push_back(Record{kRescan, u"", {}});
  Post(watch, records);
}

// Drains the inotify queue into records and keeps the maps in step as folders come, go and move.
// Events must be handled in order, because each name is resolved through wdRel as the events
// before it left it.
void Directory_Changes_Manager::ReadEvents(const std::shared_ptr<Watch>& watch) {
  struct Pending {
    uint32_t cookie;
    std::string rel;
    bool dir;
  };
  std::vector<Record> records;
  std::vector<Pending> moves;
  bool overflow = false;
  bool ended = false;
  alignas(inotify_event) char buffer[65536];
  std::unique_lock<std::mutex> lock(watch->lock);
  if (watch->closed) return;
  for (;;) {
    ssize_t n = ::read(watch->fd, buffer, sizeof buffer);
    if (n <= 0) {
      // A rename's second half may follow at once: look once more.
      if (!moves.empty()) {
        pollfd p{watch->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) continue;
      }
      break;
    }
    for (char* at = buffer; at < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto where = watch->wdRel.find(ev->wd);
      if (where == watch->wdRel.end()) continue;
      const std::string dirRel = where->second;
      if (ev->mask & IN_IGNORED) {
        watch->relWd.erase(dirRel);
        watch->wdRel.erase(where);
        --m_kernelWatches;
        if (dirRel.empty()) ended = true;
        continue;
      }
      // Nothing is recorded for a subfolder, since the watch on its parent reports the deletion or
      // move by name. The root has no watched parent, so its going is passed on below as
      // ERROR_FILE_NOT_FOUND.
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (dirRel.empty()) ended = true;
        continue;
      }
      if (ev->len == 0) continue;
      const std::string rel = Join(dirRel, ev->name);
      const bool isDir = ev->mask & IN_ISDIR;
      if (ev->mask & IN_CREATE) {
        if (isDir) {
          records.push_back(Record{1, WindowsRel(rel), {}});
          AddTree(*watch, rel, true, &records);
        } else {
          // A symbolic link, or a new name of a file that has one already
          // (a hard link), is whole when it is made: no write follows.
          struct stat st {};
          if (::lstat((watch->linuxRoot + "/" + rel).c_str(), &st) == 0 &&
              (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)))
            records.push_back(Record{1, WindowsRel(rel), {}});
          else
            watch->fresh.insert(rel);
        }
      } else if (ev->mask & IN_CLOSE_WRITE) {
        // A new file gives IN_CREATE, which marks it fresh, and its first close is reported as
        // added (1). The next write and close finds no mark and is reported as changed (3).
        bool added = watch->fresh.erase(rel) > 0;
        records.push_back(Record{static_cast<DWORD>(added ? 1 : 3), WindowsRel(rel), {}});
      } else if (ev->mask & IN_DELETE) {
        watch->fresh.erase(rel);
        if (isDir) DropTree(*watch, rel);
        records.push_back(Record{2, WindowsRel(rel), {}});
      } else if (ev->mask & IN_MOVED_FROM) {
        moves.push_back(Pending{ev->cookie, rel, isDir});
      } else if (ev->mask & IN_MOVED_TO) {
        // Both halves of a rename carry the same cookie. A match is a rename within the tree (4);
        // without one the name came from outside and counts as added (1), as does the content of a
        // folder moved in.
        auto match = std::find_if(moves.begin(), moves.end(), [&](const Pending& p) { return p.cookie == ev->cookie; });
        if (match != moves.end()) {
          if (match->dir) RenameTree(*watch, match->rel, rel);
          // A file renamed before its first close stays fresh under the new name, so that close
          // still counts as added.
          if (watch->fresh.erase(match->rel)) watch->fresh.insert(rel);
          records.push_back(Record{4, WindowsRel(match->rel), WindowsRel(rel)});
          moves.erase(match);
        } else {
          records.push_back(Record{1, WindowsRel(rel), {}});
          if (isDir) AddTree(*watch, rel, true, &records);
        }
      }
    }
  }
  // Names that left the tree.
  for (const Pending& p : moves) {
    watch->fresh.erase(p.rel);
    // Kernel watches follow a folder that is moved away, and would go on reporting changes outside
    // the tree.
    if (p.dir) DropTree(*watch, p.rel);
    records.push_back(Record{2, WindowsRel(p.rel), {}});
  }
  // Rescan() takes the same lock, and a std::mutex must not be locked twice by one thread.
  lock.unlock();
  if (overflow) {
    TWINSVC_LOG(service_logger(), LM_ERROR,
                u"The change queue of folder '%s' overflowed: changes were lost; the folder is scanned again.\n",
                watch->path.c_str());
    records.clear();  // the rescan covers them
    Rescan(watch);
    return;
  }
  if (ended) records.push_back(Record{ERROR_FILE_NOT_FOUND, {}, {}});
  Post(watch, records);
}

void Directory_Changes_Manager::Run() {
  platform::BeginServiceThread();
  // Changes are taken from the kernel as soon as they come; the work on
  // them waits for the dispatcher.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10) != 0) {
    platform::SetLastErrorFromErrno();
    TWINSVC_LOG(service_logger(), LM_WARNING,
                u"Unable to set directory changes manager thread to highest. err=%u, %m\n", platform::GetLastError());
  }
  auto lastRescan = std::chrono::steady_clock::now();
  for (;;) {
    int timeout = -1;
    std::vector<std::shared_ptr<Watch>> uncovered;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (auto& [id, w] : m_byId) {
        std::lock_guard<std::mutex> wl(w->lock);
        if (!w->uncovered.empty()) uncovered.push_back(w);
      }
    }
    if (!uncovered.empty()) {
      // With a period of 5000 ms and the last rescan 2000 ms ago, `left` is 3000 and becomes the
      // epoll_wait timeout; at 0 or below the rescans are posted now.
      auto due = lastRescan + std::chrono::milliseconds(m_rescanMs.load());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        lastRescan = std::chrono::steady_clock::now();
        for (auto& w : uncovered) {
          // The next look waits until the last one has been taken.
          if (w->rescanPending.exchange(true)) continue;
          std::vector<Record> records;
          {
            std::lock_guard<std::mutex> wl(w->lock);
            for (const std::string& rel : w->uncovered) records.push_back(Record{kRescan, WindowsRel(rel), {}});
          }
          Post(w, records);
        }
        continue;
      }
      timeout = static_cast<int>(left);
    } else {
      // The period counts from the last pass that found nothing uncovered, so after a long idle
      // wait the first rescan can be due at once.
      lastRescan = std::chrono::steady_clock::now();
    }
    {
      std::unique_lock<std::mutex> hold(m_holdLock);
      m_holdChanged.wait(hold, [&] { return !m_held || m_stopping; });
      if (m_stopping) break;
    }
    epoll_event events[16];
    int n = ::epoll_wait(m_epoll, events, 16, timeout);
    bool stopping = false;
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: its 64-bit word is read out by value before
      // anything binds a reference to it.
      const std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        // Reading resets the eventfd's counter; left unread, it would make every following
        // epoll_wait return at once.
        std::uint64_t value = 0;
        if (::read(m_wakeFd, &value, sizeof value) < 0) {
        }
        continue;
      }
      if (id == 0) {
        std::uint64_t value = 0;
        if (::read(m_stopFd, &value, sizeof value) == sizeof value && value > 0) stopping = true;
        continue;
      }
      // Looked up by id because the watch may have been removed since epoll_wait returned. The
      // shared_ptr keeps it alive while ReadEvents() runs without m_lock.
      std::shared_ptr<Watch> w;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_byId.find(id);
        if (it != m_byId.end()) w = it->second;
      }
      if (w) ReadEvents(w);
    }
    if (stopping) break;
  }
}

}  // namespace twinsvc
