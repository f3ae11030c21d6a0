#include "twinsvc/implementation/BackupPass.h"

#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/paths/PathMap.h"
#include "resources/twinsvc/TwinsvcStrings.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/implementation/ConsoleUserToken.h"
#include "twinsvc/implementation/EngineUtilities.h"
#include "twinsvc/implementation/Job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace twinsvc {

namespace {

bool IsUnc(const char16_t* p) { return p && p[0] == u'\\' && p[1] == u'\\'; }

}  // namespace

Asynch_Backup_Transfer_T::Asynch_Backup_Transfer_T(Job& job, Completion_Port_Dispatcher& dispatcher,
                                                   Transfer_Manager& manager)
    : m_job(job), m_dispatcher(dispatcher), m_manager(manager) {
  RegisterTwinsvcStrings();
  for (size_t i = 0; i < kLanes; ++i)
    m_lanes.push_back(std::make_unique<Lane>(*this, job.definition().compression, dispatcher));
  CString path = LogPath(static_cast<DWORD>(job.definition().id));
  // The job's log tells the names of its files: its readers' alone.
  m_log.set_on_open([readers = job.readers()](int fd) { share_job_file(fd, readers); });
  if (path.IsEmpty() || m_log.open(path) != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Failed to open job(id=%d) log file '%s', err=%u, %m\n",
                job.definition().id, path.GetString(), platform::GetLastError());
  } else {
    m_hasLog = true;
  }
  m_log.set_verbose(1);
}

Asynch_Backup_Transfer_T::~Asynch_Backup_Transfer_T() {
  if (m_batchTimer.timer_id >= 0) m_dispatcher.cancel_timer(&m_batchTimer);
  // The manager never keeps a lane that is gone.
  for (auto& lane : m_lanes) m_manager.pass_copy_ended(lane.get());
  m_log.close();
}

void Asynch_Backup_Transfer_T::Batch_Timer::handle_timeout(DWORD, DWORD) {
  timer_id = -1;
  m_pass.m_job.catalog().CommitBatch();
}

void Asynch_Backup_Transfer_T::CountMirrored(const CString& source, const CString& copy, DWORD e) {
  if (e == 0) {
    ++m_fileCount;
    RecordPair(source, copy);
    return;
  }
  ++m_failures;
  if (m_hasLog) m_log.log_resource(LM_ERROR, kIdsFileFailed, source.GetString(), copy.GetString(), e);
  m_job.status().set_error(e);
}

void Asynch_Backup_Transfer_T::RecordPair(const CString& source, const CString& copy) {
  JobCatalog& catalog = m_job.catalog();
  const bool opened = !catalog.batch_open();
  catalog.AddFilePairBatched(source, copy);
  // A batch that a long copy follows is not held open past its time.
  if (opened && catalog.batch_open() && m_batchTimer.timer_id < 0)
    m_dispatcher.add_timer(&m_batchTimer, JobCatalog::kBatchMs,
                           local_now_u64() + static_cast<ULONGLONG>(JobCatalog::kBatchMs) * 10000ull);
}

void Asynch_Backup_Transfer_T::CloseBatch() {
  if (m_batchTimer.timer_id >= 0) m_dispatcher.cancel_timer(&m_batchTimer);
  m_job.catalog().CommitBatch();
}

// What the listing of one folder of a whole-tree source gives.
struct Asynch_Backup_Transfer_T::FolderListing {
  int error = 0;        // errno when the folder could not be opened
  bool usable = false;  // opened and its identity read
  std::pair<dev_t, ino_t> identity{};
  std::vector<Item> items;           // its selected files, in listing order
  std::vector<std::string> subdirs;  // relative to the record's folder, in listing order
  std::uint64_t bytes = 0;
};

void Asynch_Backup_Transfer_T::ListFolder(const DirectoryEntry& record, bool unc, const std::string& top,
                                          const std::string& rel, FolderListing& out) const {
  std::string folder = rel.empty() ? top : top + "/" + rel;
  // A subfolder was listed as a folder: a link swapped in since is not
  // entered; nor is an owner's source that has become a link.
  const bool follow = rel.empty() && !m_owner;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    out.error = errno;
    if (fd >= 0) ::close(fd);
    return;
  }
  struct stat self {};
  if (::fstat(::dirfd(dir), &self) != 0) {
    ::closedir(dir);
    return;
  }
  out.usable = true;
  out.identity = {self.st_dev, self.st_ino};
  while (dirent* e = ::readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    if (S_ISDIR(st.st_mode)) {
      out.subdirs.push_back(std::move(child));
    } else if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && !unc)) {
      // A link is listed as itself, never followed.
      std::u16string name = platform::FileNameFromBytes(child);
      for (char16_t& c : name)
        if (c == u'/') c = u'\\';
      if (!m_job.passes_filter(name.c_str())) continue;
      const bool link = S_ISLNK(st.st_mode);
      const std::uint64_t size = link ? 0 : static_cast<std::uint64_t>(st.st_size);
      Item item{record.path, CString(std::move(name)), size, unc ? std::string() : folder + "/" + e->d_name};
      item.link = link;
      item.identity = {st.st_dev, st.st_ino};
      item.names = link ? 1 : st.st_nlink;
      out.items.push_back(std::move(item));
      out.bytes += size;
    }
  }
  ::closedir(dir);
}

void Asynch_Backup_Transfer_T::Collect() {
  m_items.clear();
  m_folders.clear();
  m_byteTotal = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  // Every source is read with the owner's rights, as they are now.
  Owner_Scope asOwner(m_owner);
  if (!asOwner.ok()) {
    m_collectError = ERROR_ACCESS_DENIED;
    return;
  }
  for (const DirectoryEntry& record : m_job.definition().directories) {
    ConsoleUserScope asUser(record.path);
    const bool unc = IsUnc(record.path);
    auto linuxTop = platform::ToLinuxPath(record.path.str());
    if (!linuxTop) continue;
    std::string top = *linuxTop;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    if (!record.files.empty()) {
      for (const CString& name : record.files) {
        if (!m_job.passes_filter(name)) continue;
        auto linux = platform::ToLinuxPath(join_path(record.path, name).str());
        struct stat st {};
        // A listed name that is a link is not followed: it is copied as a link.
        if (!linux || ::lstat(linux->c_str(), &st) != 0) continue;
        const bool link = S_ISLNK(st.st_mode) && !unc;
        if (!S_ISREG(st.st_mode) && !link) continue;
        Item item{record.path, name, link ? 0 : static_cast<std::uint64_t>(st.st_size), unc ? std::string() : *linux};
        item.link = link;
        m_items.push_back(std::move(item));
        m_byteTotal += m_items.back().size;
      }
      continue;
    }
    if (in_system_volume_information(record.path)) continue;
    // Files of a folder first, then its subfolders, level by level: the
    // folders of one level are listed side by side on the cores the
    // service may use, and their results taken in the order one walk
    // would take them. No link is entered and no folder twice (by device
    // and inode, the first in that order), so a loop of junctions cannot
    // make the walk endless.
    std::vector<std::string> level{""};
    while (!level.empty()) {
      std::vector<FolderListing> listings(level.size());
      ForEachInParallel(level.size(), record.path, m_owner,
                        [&](size_t i) { ListFolder(record, unc, top, level[i], listings[i]); });
      std::vector<std::string> next;
      for (size_t i = 0; i < level.size(); ++i) {
        FolderListing& listing = listings[i];
        if (!listing.usable && listing.error != 0) {
          errno = listing.error;
          platform::SetLastErrorFromErrno();
          const std::string folder = level[i].empty() ? top : top + "/" + level[i];
          TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to iterate directory '%hs': %m\n", folder.c_str());
          if (m_owner) m_collectError = platform::GetLastError();
          continue;
        }
        if (!listing.usable || !seen.insert(listing.identity).second) continue;
        for (Item& item : listing.items) m_items.push_back(std::move(item));
        m_byteTotal += listing.bytes;
        for (std::string& sub : listing.subdirs) {
          std::u16string name = platform::FileNameFromBytes(sub);
          for (char16_t& c : name)
            if (c == u'/') c = u'\\';
          m_folders.emplace_back(record.path, CString(std::move(name)));
          next.push_back(std::move(sub));
        }
      }
      level = std::move(next);
    }
  }
  // A file of several names is copied once, at the first name met; each
  // later name becomes another name of that copy.
  std::map<std::pair<dev_t, ino_t>, const Item*> firsts;
  std::deque<Item> kept;
  m_laterLinks.clear();
  for (Item& item : m_items) {
    if (item.names <= 1 || item.link || item.linux.empty()) {
      kept.push_back(std::move(item));
      continue;
    }
    auto found = firsts.find(item.identity);
    if (found == firsts.end()) {
      kept.push_back(std::move(item));
      firsts.emplace(kept.back().identity, &kept.back());
    } else {
      m_byteTotal -= item.size;
      item.first = found->second;
      m_laterLinks.push_back(std::move(item));
    }
  }
  m_items = std::move(kept);
}

void Asynch_Backup_Transfer_T::ForEachInParallel(size_t count, const CString& path,
                                                 const std::shared_ptr<const Job_Owner>& owner,
                                                 const std::function<void(size_t)>& work) {
  // Only a level of many folders is worth more threads.
  constexpr size_t kFoldersPerThread = 16;
  constexpr size_t kMaxThreads = 4;
  size_t threads = 1;
  if (count >= 2 * kFoldersPerThread) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const size_t usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
    threads = std::min({usable, kMaxThreads, count / kFoldersPerThread});
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] {
        // A helper starts as the service and acts as the owner, or as the
        // caller does for this path.
        platform::BeginServiceThread();
        Owner_Scope asOwner(owner);
        if (!asOwner.ok()) return;
        ConsoleUserScope asUser(path);
        run();
      });
    } catch (const std::system_error&) {
      break;  // the threads there are do all of it
    }
  }
  run();
  for (auto& helper : helpers) helper.join();
}

int Asynch_Backup_Transfer_T::begin() {
  // What each copy learns of its destination before it opens anything, on
  // the I/O thread: an unchanged copy stays (a pass of nothing new pushes
  // out no revision; its pair is made again when a crash lost it), and an
  // old copy that a revision may move away is left to the dispatcher. For
  // local paths the copy's name is resolved once, for the test and for the
  // copy; the source's is the one the walk listed.
  const bool compressed = m_job.definition().compression;
  const bool revisions = m_job.definition().revision != 0;
  std::shared_ptr<const Destination_Root> root = m_job.reopen_destination();
  auto check = [compressed, revisions, root](const CString& src, const std::string& srcLinux, const CString& dst,
                                             const CString& real, std::string& realLinux) -> int {
    std::optional<std::string> linux;
    bool noEntry = false;  // not even a link of that name, in any case
    if (!srcLinux.empty() && !IsUnc(real)) {
      // The copy's own name, exactly: never another file's of another case.
      if (root) {
        linux = root->map(real);
        struct stat st {};
        noEntry = linux && ::lstat(linux->c_str(), &st) != 0 && errno == ENOENT;
      } else {
        linux = platform::ToLinuxPath(real.str(), &noEntry);
      }
    }
    if (linux ? !noEntry && Job::unchanged_copy(compressed, real, *linux, src, &srcLinux)
              : Job::unchanged_copy(compressed, dst, src, root.get())) {
      // A copy made wider than its source before is tightened now.
      if (linux && root) root->match_source(*linux, srcLinux);
      return Lane::kCheckUnchanged;
    }
    if (!noEntry && revisions) return Lane::kCheckRevise;
    if (linux) realLinux = std::move(*linux);
    return Lane::kCheckCopy;
  };
  // Every copy of the pass is made from inside the destination, opened
  // anew for the pass (above) with the owner's rights as they are now.
  m_owner = m_job.file_owner();
  for (auto& lane : m_lanes) {
    lane->set_root(root);
    lane->set_checker(check);
  }
  m_collectError = 0;
  if (m_owner && !root) {
    // Nothing is copied without a destination held as its owner's.
    m_items.clear();
    m_byteTotal = 0;
    m_collectError = ERROR_ACCESS_DENIED;
  } else {
    Collect();
    SetAsideLinksInFolderPlaces();
  }
  m_next = 0;
  if (m_job.status().is_open()) m_job.status().begin_pass(m_byteTotal, local_now_u64());
  if (m_hasLog) m_log.log_resource(LM_INFO, kIdsPassBegins);
  if (m_collectError) {
    ++m_failures;
    if (m_job.status().is_open()) m_job.status().set_error(m_collectError);
  }
  Walk();
  // Nothing under way: the manager's stop ends the pass.
  return AnyBusy() ? 0 : -1;
}

bool Asynch_Backup_Transfer_T::AnyBusy() const {
  for (const auto& lane : m_lanes)
    if (lane->busy) return true;
  return false;
}

void Asynch_Backup_Transfer_T::Walk() {
  // A copy that ends inside its own start comes back here: the loop below
  // refills its lane.
  if (m_walking) return;
  m_walking = true;
  const JobDefinition& def = m_job.definition();
  while (!m_stop && m_next < m_items.size()) {
    Lane* lane = nullptr;
    for (auto& l : m_lanes)
      if (!l->busy) {
        lane = l.get();
        break;
      }
    if (!lane) break;
    const Item& item = m_items[m_next++];
    const CString src = join_path(item.directory, item.name);
    CString dst;
    if (!m_job.mapper().map(item.directory, item.name, def.destination, dst)) continue;
    // A destination the mapper put outside the job's (it never does) fails
    // at its start, as does one behind a link: each copy walks from the
    // destination's root.
    // A continuous copy of this file under way is the newer one: no
    // second copy runs beside it (and it records the pair).
    if (m_manager.holds(dst)) continue;
    if (item.link) {
      // A link's copy is a link of the same text, made at once.
      CountMirrored(src, dst, m_job.MirrorLink(src, dst, item.directory, item.name, item.linux));
      continue;
    }
    lane->item = &item;
    lane->set_source(src, item.linux);
    lane->set_destination(dst);
    lane->set_check(true);
    lane->busy = true;
    m_manager.pass_copy_started(lane);
    if (lane->start() != 0) {
      lane->busy = false;
      m_manager.pass_copy_ended(lane);
    }
  }
  m_walking = false;
}

void Asynch_Backup_Transfer_T::EndIfDone() {
  if (m_walking || AnyBusy()) return;
  if (m_stop || m_next >= m_items.size()) End();
}

void Asynch_Backup_Transfer_T::OnProgress(Lane& lane, DWORD error, DWORD bytes) {
  if (error != 0) {
    ++m_failures;
    if (m_hasLog)
      m_log.log_resource(LM_ERROR, kIdsFileFailed, lane.source().GetString(), lane.target().GetString(), error);
    m_job.status().set_error(error);
    // An owner who has lost the right to a folder of the job stops the
    // pass: nothing more starts, what is under way ends, every copy made
    // stays.
    if (error == ERROR_ACCESS_DENIED && m_owner && !m_stop && !OwnerKeepsRights(lane)) {
      m_stop = true;
      TWINSVC_LOG(service_logger(), LM_ERROR,
                  u"Job(id=%u) may no longer use its folders; its pass stops.\n", m_job.definition().id);
    }
    return;
  }
  // Another copy's bytes count in the pass's total only. What its
  // destination holds so far is counted again from 0 when a copy starts over.
  if (&lane == m_shown) m_job.status().add_progress(bytes, lane.source_size(), lane.destination_written());
  else m_job.status().add_progress(bytes);
}

bool Asynch_Backup_Transfer_T::OwnerKeepsRights(const Lane& lane) const {
  if (!lane.root() || !lane.root()->writable()) return false;
  Owner_Scope asOwner(m_owner);
  if (!asOwner.ok()) return false;
  for (const DirectoryEntry& record : m_job.definition().directories) {
    auto top = platform::ToLinuxPath(record.path.str());
    if (!top) continue;
    const int fd = ::open(top->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

void Asynch_Backup_Transfer_T::OnOpened(Lane& lane) {
  // The block shows the file started last, with that file's counts.
  m_shown = &lane;
  m_job.status().set_path(lane.source());
  m_job.status().set_file(lane.source_size(), 0);
}

void Asynch_Backup_Transfer_T::OnFinished(Lane& lane) {
  const int check = lane.check_result();
  if (check == Lane::kCheckRevise && !m_stop) {
    // The old copy goes to its revision here, ordered with the job's other
    // work, and the copy is made as any other (its name looked up again).
    m_job.Revise(lane.destination(), lane.item->directory, lane.item->name);
    lane.set_check(false);
    if (lane.start() == 0) return;
  }
  // The pair is recorded once the lane's next copy is under way, so that
  // the catalog's work overlaps that copy's I/O.
  const bool whole = lane.succeeded();
  const bool pair = whole || check == Lane::kCheckUnchanged;
  const CString source = pair ? lane.source() : CString();
  const CString copy = pair ? lane.destination() : CString();
  lane.busy = false;
  m_manager.pass_copy_ended(&lane);
  if (whole) ++m_fileCount;
  Walk();
  if (pair) RecordPair(source, copy);
  EndIfDone();
}

void Asynch_Backup_Transfer_T::stop(bool finish) {
  m_stop = true;
  // Each copy's end comes back through OnFinished; the last one ends the
  // pass (or it ends here when none runs).
  m_walking = true;
  for (auto& lane : m_lanes)
    if (lane->busy) lane->cancel(finish);
  m_walking = false;
  EndIfDone();
}

void Asynch_Backup_Transfer_T::SetAsideLinksInFolderPlaces() {
  // A link's copy where a source folder's copy goes (the source was a link
  // once) would stop every copy into that folder: it is set aside, as a
  // change of the source does.
  const JobDefinition& def = m_job.definition();
  for (const auto& [directory, name] : m_folders) {
    CString dst;
    if (m_job.mapper().map(directory, name, def.destination, dst)) m_job.SetAsideLinkCopy(dst, directory, name);
  }
  m_folders.clear();
}

void Asynch_Backup_Transfer_T::LinkLaterNames() {
  const JobDefinition& def = m_job.definition();
  // The names of each file of several names, for the changes until the next pass.
  std::map<std::pair<dev_t, ino_t>, Job::NameGroup> groups;
  for (const Item& later : m_laterLinks) {
    Job::NameGroup& group = groups[later.identity];
    if (group.empty()) group.emplace_back(later.first->directory, later.first->name);
    group.emplace_back(later.directory, later.name);
  }
  m_job.SetNameGroups(std::move(groups));
  for (const Item& later : m_laterLinks) {
    const CString src = join_path(later.directory, later.name);
    CString firstDst, dst;
    if (!m_job.mapper().map(later.first->directory, later.first->name, def.destination, firstDst) ||
        !m_job.mapper().map(later.directory, later.name, def.destination, dst))
      continue;
    if (m_manager.holds(dst)) continue;
    CountMirrored(src, dst, m_job.MirrorHardLink(firstDst, dst, later.directory, later.name));
  }
  m_laterLinks.clear();
}

void Asynch_Backup_Transfer_T::End() {
  if (m_ended) return;
  m_ended = true;
  // Every copy has ended: each later name of a file is linked to its copy.
  if (!m_stop) LinkLaterNames();
  CloseBatch();
  m_manager.pass_finished(this);
  if (m_job.status().is_open()) m_job.status().end_pass(local_now_u64());
  if (m_hasLog) m_log.log_resource(LM_INFO, kIdsPassEnded);
  m_job.EndOfPass(this);
}

}  // namespace twinsvc
