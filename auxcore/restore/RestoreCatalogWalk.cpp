#include "auxcore/restore/RestoreCatalogWalk.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/restore/RestoreFallback.h"
#include "auxcore/restore/RestoreTargetPath.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/identity/Impersonation.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

std::unique_ptr<CCatalogEntry> EntryFromRecord(const TrailerRecord& record) {
  const FileBlock& b = record.block;
  auto entry = std::make_unique<CCatalogEntry>();
  // Whole: a folder's name is its full path, as long as the system allows
  // (its record's length field bounds it).
  const CString& name = record.path;
  entry->SetName(name);
  entry->SetAttributes(b.attributes);
  if (b.kind == kEntryKindFile && b.userValue < kFileKindCount) entry->SetUserValue(b.userValue);
  FILETIME time{};
  UnpackSetTime(b.creationTime, &time, 1);
  entry->SetCreationTime(time);
  UnpackSetTime(b.lastAccessTime, &time, 1);
  entry->SetLastAccessTime(time);
  UnpackSetTime(b.lastWriteTime, &time, 1);
  entry->SetLastWriteTime(time);
  entry->SetFileSize(b.header.fileSize);
  entry->SetSizeHigh(static_cast<DWORD>(b.header.fileSize >> 32));
  entry->SetSizeLow(static_cast<DWORD>(b.header.fileSize));
  entry->SetVolumeNumber(b.header.volumeNumber);
  entry->SetStoredSize(b.header.storedSize);
  entry->SetPieceCount(b.header.pieceCount);
  entry->SetVolumePosition(b.header.volumePosition);
  entry->SetKind(b.kind);
  entry->SetFlags(b.flags);
  entry->SetChecksum(b.checksum);
  entry->SetChecksumFlag(b.checksumFlag == 1 && (b.flags & kEntryChecksum) != 0 ? 1 : 0);
  if (b.kind == kEntryKindComputer) {
    const int separator = name.Find(u';');
    entry->SetPath(separator >= 0 ? name.Left(separator) : name);
    entry->SetAddress(separator >= 0 ? name.Mid(separator + 1) : CString(u"0.0.0.0"));
  }
  return entry;
}

}  // namespace

struct CRestoreCatalogWalk::FileTask {
  // Given by the walk: what the file needs of its entry (not the entry,
  // so that a walk holds a few catalog entries whatever is in flight).
  struct Entry {
    DWORD attributes = 0;
    FILETIME creation{}, lastAccess{}, lastWrite{};
    QWORD storedSize = 0;
    QWORD fileSize = 0;
    DWORD checksumFlag = 0;
    DWORD checksum = 0;
    DWORD fileKind = 0;  // kFileKind*: what the backup found
    CString name;
  } entry;
  CString target;
  RestorePlace place;
  bool mayGiveAcl = true;
  std::vector<BYTE> stored;  // the entry's stored bytes, read by the walk
  // A large file: its worker reads it from its own opening of the volume.
  bool streamed = false;
  CSetFile volume;
  QWORD position = 0;  // of its stored bytes in the volume
  size_t budget = 0;   // the bytes in flight it counts for
  // Left by the worker.
  enum class Outcome { kNotMade, kLeftAlone, kMade } outcome = Outcome::kMade;
  DWORD error = 0;
  BOOL systemError = FALSE;
  bool madeKnown = false;
  platform::FileStat made;
  bool inPlace = true;
  std::string temporary;
  bool pumped = false;
  bool ownershipKept = false;
  std::vector<std::pair<CString, DWORD>> lines;  // for the job's log
  // A link, a later name of an earlier file or a special file: the walk
  // gives the name its item, as only it knows the files made before.
  bool linkStream = false;
  bool hardLink = false;
  bool specialStream = false;
  std::string linkText;
  std::optional<std::pair<uid_t, gid_t>> linkOwner;
  std::u16string firstName;
  platform::SpecialFile special;
  bool outOfMemory = false;
  bool ownFile = false;  // made by the worker and not yet finished
  bool done = false;  // under the pool's lock
};

class CRestoreCatalogWalk::CFilePool {
 public:
  CFilePool(CRestoreCatalogWalk& walk, unsigned workers)
      : m_walk(walk),
        m_capacity(std::min<size_t>(64, 16 * static_cast<size_t>(workers))),
        m_budget(kPoolEntryMax * (static_cast<size_t>(workers) + 1)),
        m_decodeThreads(walk.m_data.Workers() > 1 ? 2 : 0),
        m_identity(platform::CurrentThreadIdentity()),
        m_impersonating(platform::IsImpersonating()) {
    m_slots.resize(m_capacity);
    for (auto& slot : m_slots) slot = std::make_unique<FileTask>();
    m_keys.resize(m_capacity);
    m_workers.resize(workers);
    // A large file's percent lines go to the job's state, which any thread
    // may write; to a status file without one only the walk writes.
    platform::FileHandle* status =
        CStatusState::For(walk.m_job.statusFile) != nullptr ? &walk.m_job.statusFile : nullptr;
    for (auto& worker : m_workers) {
      worker.data = std::make_unique<CRestoreDataPath>(nullptr, status);
      worker.chain = std::make_unique<CRestoreFolderChain>(walk.m_job.targetFolder);
      worker.writer = std::make_unique<CSnapshotSession>();
    }
    for (auto& worker : m_workers) worker.thread = std::thread([this, w = &worker] { Run(*w); });
  }
  ~CFilePool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_work.notify_all();
    for (auto& worker : m_workers) worker.thread.join();
  }
  CFilePool(const CFilePool&) = delete;
  CFilePool& operator=(const CFilePool&) = delete;

  // A set starts (nothing in flight): the workers decode as `like` does.
  void SetUp(const CRestoreDataPath& like) {
    for (auto& worker : m_workers) {
      worker.data->SetDecodeThreads(m_decodeThreads);
      worker.data->SetUpLike(like);
    }
  }
  size_t InFlightCount() const { return static_cast<size_t>(m_submitted - m_collected); }
  bool InFlight(const TargetKey& key) const {
    for (std::uint64_t i = m_collected; i < m_submitted; ++i) {
      if (m_keys[i % m_capacity] == key) return true;
    }
    return false;
  }
  // The slot the next file goes into, once there is room for `bytes` more.
  FileTask& Next(size_t bytes) {
    while (InFlightCount() > 0 && (InFlightCount() >= m_capacity || m_bytes + bytes > m_budget))
      TakeDone(InFlightCount() >= m_capacity ? m_capacity / 2 : 1);
    return *m_slots[m_submitted % m_capacity];
  }
  void Submit(const TargetKey& key) {
    const size_t index = static_cast<size_t>(m_submitted % m_capacity);
    m_keys[index] = key;
    m_bytes += m_slots[index]->budget;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots[index]->done = false;
    ++m_submitted;
    // A sleeping worker is woken for a few files at once, not for each;
    // a large file at once.
    if (m_idle > 0 && (m_submitted - m_taken >= kWakeBatch || m_slots[index]->streamed)) m_work.notify_one();
  }
  void Drain() {
    while (InFlightCount() > 0) TakeDone(InFlightCount());
  }

 private:
  static constexpr std::uint64_t kWakeBatch = 4;
  struct Worker {
    std::unique_ptr<CRestoreDataPath> data;
    std::unique_ptr<CRestoreFolderChain> chain;  // its own, for the calls on a place (no walk of folders)
    std::unique_ptr<CSnapshotSession> writer;
    std::thread thread;
  };

  // The files done in a row from the oldest in flight (lock held), counted up to `want`.
  size_t DoneInOrder(size_t want) const {
    size_t n = 0;
    while (n < want && m_collected + n < m_submitted && m_slots[(m_collected + n) % m_capacity]->done) ++n;
    return n;
  }
  // Waits until the `want` oldest files are done, then takes the results
  // of all done in a row, in order.
  void TakeDone(size_t want) {
    size_t n = 0;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_idle > 0 && m_taken < m_submitted) m_work.notify_all();
      m_walkWants = want;
      m_finished.wait(lock, [&] { return DoneInOrder(want) >= want; });
      m_walkWants = 0;
      n = DoneInOrder(InFlightCount());
    }
    for (size_t i = 0; i < n; ++i) {
      FileTask& task = *m_slots[m_collected % m_capacity];
      m_bytes -= task.budget;
      {
        // Taken before its result, which may end the set (no memory).
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_collected;
      }
      m_walk.TakeResult(task);
      // A large file's buffer is not kept for the small ones after it.
      if (task.stored.capacity() > (256u << 10)) std::vector<BYTE>().swap(task.stored);
      if (task.streamed) task.volume.Close();
      task.place = RestorePlace{};
    }
  }
  void Run(Worker& worker) {
    // The job's user, as on the walk's thread.
    platform::BeginServiceThread();
    if (m_impersonating) platform::ImpersonateIdentity(m_identity);
    for (;;) {
      FileTask* task = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop && m_taken == m_submitted) {
          ++m_idle;
          m_work.wait(lock);
          --m_idle;
        }
        if (m_taken == m_submitted) return;
        task = m_slots[m_taken++ % m_capacity].get();
      }
      try {
        m_walk.MakeFile(*task, *worker.data, *worker.chain, *worker.writer);
      } catch (const std::bad_alloc&) {
        // Ends the set when the walk takes the file, as it would in one thread.
        worker.writer->CloseTarget();
        worker.data->CaptureLog(nullptr);
        task->outOfMemory = true;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      task->done = true;
      if (m_walkWants > 0 && DoneInOrder(m_walkWants) >= m_walkWants) m_finished.notify_one();
    }
  }

  CRestoreCatalogWalk& m_walk;
  const size_t m_capacity;
  const size_t m_budget;  // stored bytes in flight
  // Of each worker's data path, for a large file's chunks beside the worker,
  // which writes them: two, as the walk's own path has, so that a large file
  // alone in flight (a chain's older set) decodes as fast as it did there.
  const unsigned m_decodeThreads;
  const platform::ThreadIdentity m_identity;
  const bool m_impersonating;
  std::vector<std::unique_ptr<FileTask>> m_slots;
  std::vector<TargetKey> m_keys;  // the walk's alone
  std::vector<Worker> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_work;
  std::condition_variable m_finished;
  std::uint64_t m_submitted = 0;  // written by the walk under the lock
  std::uint64_t m_taken = 0;
  std::uint64_t m_collected = 0;  // written by the walk under the lock
  size_t m_bytes = 0;             // the walk's alone
  size_t m_walkWants = 0;
  unsigned m_idle = 0;
  bool m_stop = false;
};

void ReportUnreadableVolume(RestoreJobState& job, const CString& path, int code) {
  if (job.log) job.log->WriteLine(u"Cannot read the volume " + path, platform::GetLastError());
  WriteRestoreFailedLine(job.statusFile, path, static_cast<DWORD>(code), FALSE);
  WriteRestoreFailedLine(job.reportFile, path, static_cast<DWORD>(code), FALSE);
  if (job.volumeError == 0) job.volumeError = static_cast<DWORD>(code);
}

int CRestoreCatalogWalk::WalkVolume(CSetFile& volume, const VolumeTrailer& trailer, bool moreVolumes,
                                    bool* walked, BYTE lostFrom) {
  *walked = false;
  const BYTE number = static_cast<BYTE>(trailer.eset.volumeNumber);
  // The records of the volumes that are gone come first, in their volumes'
  // order; the first record of each volume may go on with the file before.
  const auto lostCode = [&](BYTE lostNumber) {
    const DWORD code = m_lostCodes[lostNumber] != 0 ? m_lostCodes[lostNumber] : m_job.volumeError;
    return code != 0 ? code : static_cast<DWORD>(kSetResultOpenError);
  };
  BYTE lostVolume = 0;
  // The records are read one at a time and each entry is restored as it is
  // read: a catalog of any size holds one entry. One record is read ahead,
  // so that the volume's last own entry, whose data may go on in the next
  // volume, is known as such and stays with the walk.
  try {
    CTrailerRecordReader reader(volume, trailer);
    std::vector<CString> previousFolder;
    TrailerRecord record, pending;
    bool hasPending = false;
    const auto walk = [&](const TrailerRecord& r, bool keepOpen, DWORD lost = 0) {
      const FileBlock& b = r.block;
      if (b.kind == kEntryKindFolder) {
        std::vector<CString> parts;
        SplitPathComponents(r.path, parts);
        std::vector<CString> parents(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
        std::vector<CString> parentPaths;
        DiffPathComponents(previousFolder, parents, CString(), parentPaths);
        for (const CString& parent : parentPaths) WalkEntry(volume, *MakePathEntry(parent, number));
        previousFolder = std::move(parts);
      }
      m_lastOfVolume = keepOpen;
      WalkEntry(volume, *EntryFromRecord(r), lost);
      m_lastOfVolume = false;
      if (lost == 0 && b.header.volumeNumber == number) *walked = true;
    };
    // The entry read before a cancel or a failure was restored before it, as
    // when nothing was read ahead, and stays open as the last one would.
    const auto flush = [&] {
      if (hasPending) walk(pending, true);
      hasPending = false;
    };
    while (!reader.AtEnd()) {
      if (m_job.Cancelled()) {
        flush();
        return kSetResultCancelled;
      }
      const int rc = reader.Next(&record);
      if (rc != 0) {
        flush();
        return rc;
      }
      const FileBlock& b = record.block;
      if ((b.flags & kEntryUnreadable) != 0 && b.kind != kEntryKindComputer) continue;
      if (lostFrom != 0 && b.header.volumeNumber >= lostFrom && b.header.volumeNumber < number) {
        if (hasPending) walk(pending, false);
        hasPending = false;
        if (b.header.volumeNumber != lostVolume) {
          // A change of volume, as when the walk opens the next one.
          m_firstAfterChange = true;
          lostVolume = b.header.volumeNumber;
        }
        // A piece that stored nothing needs nothing of its volume: it is
        // walked as any other, and stays open for its rest in the next one.
        const bool empty = b.header.storedSize == 0;
        walk(record, empty, empty ? 0 : lostCode(b.header.volumeNumber));
        if (m_job.Cancelled()) return kSetResultCancelled;
        continue;
      }
      // Only this volume's own pieces; the last volume records the whole set.
      if (b.header.volumeNumber != number) continue;
      if (lostVolume != 0) {
        // This volume's first record may go on with the last of a volume gone.
        m_firstAfterChange = true;
        lostVolume = 0;
      }
      if (hasPending) {
        walk(pending, false);
        // As the walk without the read-ahead, which looks before the next record.
        if (m_job.Cancelled()) return kSetResultCancelled;
      }
      pending = std::move(record);
      hasPending = true;
    }
    if (hasPending) walk(pending, moreVolumes);
  } catch (const std::bad_alloc&) {
    return kSetResultMemory;
  }
  // The last entry stays open: its data may go on in the next volume.
  if (moreVolumes && m_open.active && !m_open.folder) m_open.mayContinue = true;
  return m_job.Cancelled() ? kSetResultCancelled : 0;
}

int CRestoreCatalogWalk::RestoreSet(CSetFile& volume, const CString& located, const VolumeTrailer& trailer,
                                    const std::vector<CString>& volumeNames) {
  m_hostSelected = false;
  m_inside = false;
  m_currentFolder.Empty();
  m_firstAfterChange = false;
  if (!m_sink && m_data.Workers() > 1 && !m_data.NeedsMissingComponent()) {
    if (!m_pool) m_pool = std::make_unique<CFilePool>(*this, std::min(m_data.Workers(), kFileWorkersMax));
    m_pool->SetUp(m_data);
  }
  const int rc = WalkSet(volume, located, trailer, volumeNames);
  // What the job writes after the set comes after the set's own lines.
  Drain();
  return rc;
}

int CRestoreCatalogWalk::WalkSet(CSetFile& volume, const CString& located, const VolumeTrailer& trailer,
                                 const std::vector<CString>& volumeNames) {
  WORD number = trailer.eset.volumeNumber;
  bool walked = false;
  m_laterNames.clear();
  m_lostCodes.fill(0);
  // The volumes before the first one there are gone (the opening reported them).
  BYTE lostFrom = number > 1 ? 1 : 0;
  int rc = WalkVolume(volume, trailer, !volumeNames.empty(), &walked, lostFrom);
  if (rc != 0) return rc;
  lostFrom = 0;
  VolumeTrailer lastTrailer = trailer;
  CString lastPath = located;  // of the last volume walked, to read its records again

  for (size_t index = 0; index < volumeNames.size(); ++index) {
    const CString& name = volumeNames[index];
    const WORD expected = static_cast<WORD>(number + 1);
    number = expected;
    // The next volume's look-up may write lines of its own: after the files of this one.
    Drain();
    volume.Close();
    VolumeTrailer nextTrailer;
    if (name.IsEmpty()) {
      // Known to be gone, and reported with its code.
      rc = m_job.volumeError != 0 ? static_cast<int>(m_job.volumeError) : kSetResultOpenError;
    } else {
      CString next;
      rc = CheckLastVolume(name, &next, &volume, false, m_locator);
      if (rc == 0) rc = ReadCheckedTrailer(volume, &nextTrailer);
      // A file in the list's place that is not the next volume of the set
      // would restore entries of another volume: it counts as gone.
      if (rc == 0 && nextTrailer.eset.volumeNumber != expected) rc = kSetResultNotVolume;
      if (rc == kSetResultCancelled || rc == kSetResultMemory) return rc;
      if (rc != 0) {
        volume.Close();
        ReportUnreadableVolume(m_job, name, rc);
      }
    }
    if (rc != 0) {
      // Its entries are read from the next volume that is there, which
      // records them too.
      if (expected < m_lostCodes.size()) m_lostCodes[expected] = static_cast<DWORD>(rc);
      if (lostFrom == 0) lostFrom = static_cast<BYTE>(expected);
      continue;
    }
    m_firstAfterChange = true;
    rc = WalkVolume(volume, nextTrailer, index + 1 < volumeNames.size(), &walked, lostFrom);
    if (rc != 0) return rc;
    lostFrom = 0;
    lastTrailer = nextTrailer;
    lastPath = name;
    if (!walked) {
      // A volume with no entry of its own: the file still open ends here.
      m_firstAfterChange = false;
      m_open.mayContinue = false;
      FinishOpenTarget();
    }
  }
  m_firstAfterChange = false;
  if (lostFrom != 0) {
    // The set's last volumes are gone, with the only records of their
    // entries: a file still open whose data did not end in the last volume
    // walked is not whole.
    if (m_open.active && !m_open.folder && !m_open.ended) {
      CutOpenTarget(m_lostCodes[lostFrom] != 0 ? m_lostCodes[lostFrom] : static_cast<DWORD>(kSetResultOpenError));
    }
    if (!lastPath.IsEmpty() && !volume.IsOpen()) volume.Open(lastPath, CSetFile::Mode::kRead);
  }
  // The set is done: the file still open has all its data.
  m_open.mayContinue = false;
  FinishOpenTarget();
  // The files in flight are taken first: later names they leave waiting,
  // and the targets they settle, belong to this set.
  Drain();
  ResolveLaterNames(volume, lastTrailer, !volumeNames.empty());
  SettleSet();
  return m_job.Cancelled() ? kSetResultCancelled : 0;
}

bool CRestoreCatalogWalk::PathSelected(const CString& path) const {
  for (const CString& selected : m_job.selectedPaths) {
    if (selected.IsEmpty()) continue;
    if (path == selected || ComparePathPrefix(selected, path) == 0) return true;
  }
  return false;
}

void CRestoreCatalogWalk::ResolveLaterNames(CSetFile& volume, const VolumeTrailer& trailer, bool firstOfSeveral) {
  if (m_laterNames.empty()) return;
  std::vector<LaterName> waiting = std::move(m_laterNames);
  m_laterNames.clear();
  // By the entry that holds the data, in the order the walk met them.
  std::map<std::u16string, std::vector<size_t>> byFirst;
  for (size_t i = 0; i < waiting.size(); ++i) byFirst[waiting[i].first].push_back(i);
  std::vector<bool> done(waiting.size(), false);
  m_resolvingLaterNames = true;
  try {
    const BYTE number = static_cast<BYTE>(trailer.eset.volumeNumber);
    CTrailerRecordReader reader(volume, trailer);
    TrailerRecord record;
    CString folder;
    bool hostSelected = false;
    bool firstRecord = true;
    while (!reader.AtEnd() && !byFirst.empty() && !m_job.Cancelled()) {
      if (reader.Next(&record) != 0) break;
      const FileBlock& b = record.block;
      const bool continuation = firstRecord && firstOfSeveral;
      firstRecord = false;
      if (b.kind == kEntryKindComputer) {
        const int separator = record.path.Find(u';');
        const CString host = separator >= 0 ? record.path.Left(separator) : record.path;
        hostSelected = std::find(m_job.hosts.begin(), m_job.hosts.end(), host) != m_job.hosts.end();
        continue;
      }
      if (b.kind == kEntryKindFolder) {
        folder = record.path;
        continue;
      }
      if (b.kind != kEntryKindFile || !hostSelected || (b.flags & kEntryUnreadable) != 0 ||
          b.header.volumeNumber != number)
        continue;
      const CString path = JoinEntryPath(folder, record.path);
      auto found = byFirst.find(path.str());
      if (found == byFirst.end()) continue;
      const std::vector<size_t> names = std::move(found->second);
      byFirst.erase(found);
      // Only an entry whose data lies whole in this volume: the rest of a
      // file that an earlier volume began is not the whole file.
      if (continuation || (b.flags & kEntryPieceComplete) == 0) continue;
      std::unique_ptr<CCatalogEntry> entry = EntryFromRecord(record);
      entry->SetPath(path);
      // The first later name takes the data; a file of no data is made too.
      const CString& target = waiting[names.front()].target;
      m_open = OpenTarget{};
      m_open.active = true;
      m_open.skipped = true;
      m_open.name = entry->GetName();
      if (!CreateTarget(*entry, target)) {
        m_open = OpenTarget{};
        for (size_t i : names) done[i] = true;  // its line is written
        continue;
      }
      const DWORD failuresBefore = m_job.failureCount;
      DataStep(volume, *entry, false);
      FinishOpenTarget();
      for (size_t i : names) done[i] = true;
      if (m_job.failureCount != failuresBefore) continue;
      RestorePlace made;
      if (m_chain.Locate(target, false, &made) != 0 || !made.exists || !S_ISREG(made.st.st_mode)) continue;
      // The further later names become names of the file just made.
      for (size_t k = 1; k < names.size(); ++k) {
        const CString& other = waiting[names[k]].target;
        RestorePlace place;
        DWORD e = m_chain.Locate(other, true, &place);
        if (e == 0) e = m_chain.CommitHardLink(place, made);
        if (e != 0) ReportFailure(other, e, TRUE);
        else ++m_job.fileKinds[kFileKindLaterName];
      }
    }
  } catch (const std::bad_alloc&) {
    // What is left gets its line below.
  }
  m_resolvingLaterNames = false;
  for (size_t i = 0; i < waiting.size(); ++i)
    if (!done[i]) ReportFailure(waiting[i].target, ERROR_FILE_NOT_FOUND, TRUE);
}

void CRestoreCatalogWalk::SettleSet() {
  if (!m_job.newestFirst) return;
  Drain();
  // The file still open belongs to this set: what it settles counts too.
  FinishOpenTarget();
  if (m_settledNow.empty()) return;
  std::sort(m_settledNow.begin(), m_settledNow.end());
  if (m_settled.empty()) {
    // The newest set's: taken over whole rather than copied.
    m_settled.swap(m_settledNow);
  } else {
    const size_t middle = m_settled.size();
    m_settled.insert(m_settled.end(), m_settledNow.begin(), m_settledNow.end());
    std::inplace_merge(m_settled.begin(), m_settled.begin() + static_cast<std::ptrdiff_t>(middle), m_settled.end());
  }
  m_settledNow.clear();
  m_settledNow.shrink_to_fit();
}

void CRestoreCatalogWalk::WalkEntry(CSetFile& volume, CCatalogEntry& entry, DWORD lost) {
  // The status lines of one entry go out in one write.
  CStatusLineBatch batch(m_job.statusFile);
  const bool first = m_firstAfterChange;
  m_firstAfterChange = false;
  // A file whose last piece recorded its checksum has ended: a file of the
  // same name first in the next volume is another one.
  if (first && m_open.active && !m_open.folder && !m_open.ended && entry.GetKind() == kEntryKindFile &&
      entry.GetName() == m_open.name) {
    // The rest of the file that the previous volume began.
    if (lost != 0) {
      CutOpenTarget(lost);
      return;
    }
    m_open.mayContinue = false;
    m_open.ended = entry.GetChecksumFlag() == 1;
    if (!m_open.skipped) {
      if (m_sink) m_sink->TakeContinuation(volume, entry);
      else DataStep(volume, entry, true);
    }
    return;
  }
  m_open.mayContinue = false;
  FinishOpenTarget();
  RestoreEntry(volume, entry, lost);
}

void CRestoreCatalogWalk::CutOpenTarget(DWORD code) {
  if (!m_open.active || m_open.folder) return;
  const CString name = m_open.name;
  if (!m_open.skipped) {
    const CString path = m_open.target;
    if (m_sink) {
      m_open = OpenTarget{};
      ReportFailure(path, code, FALSE);
    } else {
      // Cut: what was written of it goes, and it gets its line.
      m_open.mayContinue = true;
      m_open.error = code;
      m_open.systemError = FALSE;
      FinishOpenTarget();
    }
  }
  m_open = OpenTarget{};
  m_open.active = true;
  m_open.skipped = true;
  m_open.name = name;
}

bool CRestoreCatalogWalk::Selected(CCatalogEntry& entry) {
  const CString& path = entry.GetPath();
  if (entry.GetKind() == kEntryKindFolder) {
    if (m_inside && ComparePathPrefix(m_prefix, path) == 0) return true;
    m_inside = false;
    // Any selected path, whatever the order of the sets and groups that the
    // job restores: each set of a chain is matched against the whole list.
    for (const CString& selected : m_job.selectedPaths) {
      if (!selected.IsEmpty() && ComparePathPrefix(selected, path) == 0) {
        m_prefix = selected;
        m_inside = true;
        return true;
      }
    }
    return false;
  }
  if (m_inside) return true;
  for (const CString& selected : m_job.selectedPaths) {
    if (path == selected) return true;
  }
  return false;
}

void CRestoreCatalogWalk::RestoreEntry(CSetFile& volume, CCatalogEntry& entry, DWORD lost) {
  const DWORD kind = entry.GetKind();
  if (kind == kEntryKindComputer) {
    m_hostSelected = false;
    for (const CString& host : m_job.hosts) {
      if (host == entry.GetPath()) m_hostSelected = true;
    }
    return;
  }
  if (kind == kEntryKindFolder) {
    m_currentFolder = entry.GetName();
    entry.SetPath(entry.GetName());
  } else if (kind == kEntryKindFile) {
    // A drive or share root already ends with its separator.
    entry.SetPath(JoinEntryPath(m_currentFolder, entry.GetName()));
  } else {
    return;
  }
  if (!m_hostSelected || !Selected(entry)) return;
  if (lost != 0) {
    LoseEntry(entry, lost);
    return;
  }
  if (m_sink) {
    const bool taken = m_sink->TakeEntry(volume, entry);
    if (kind == kEntryKindFile) {
      m_open = OpenTarget{};
      m_open.active = true;
      m_open.skipped = !taken;
      m_open.ended = entry.GetChecksumFlag() == 1;
      m_open.name = entry.GetName();
      m_open.target = entry.GetPath();
    }
    return;
  }
  // A drive root is neither created nor opened.
  if (kind == kEntryKindFolder && entry.GetName().GetLength() < 4) return;

  // Until its target is open, a file counts as skipped, so that a piece of
  // it in the next volume is skipped too.
  if (kind == kEntryKindFile) {
    m_open = OpenTarget{};
    m_open.active = true;
    m_open.skipped = true;
    m_open.ended = entry.GetChecksumFlag() == 1;
    m_open.name = entry.GetName();
  }

  CString target;
  switch (MakeRestoreTarget(m_job.targetFolder, entry.GetPath(), &target)) {
    case RestorePathResult::kOk:
      break;
    case RestorePathResult::kTooLong:
      Drain();
      WriteNameTooLongLine(m_job.statusFile, entry.GetPath());
      WriteNameTooLongLine(m_job.reportFile, entry.GetPath());
      ++m_job.failureCount;
      return;
    case RestorePathResult::kRefused:
      ReportFailure(entry.GetPath(), ERROR_INVALID_NAME, TRUE);
      return;
  }
  // A newer set of the chain restored this item already: its data is not read.
  if (m_job.newestFirst && Settled(target)) return;
  if (kind == kEntryKindFile) {
    if (Offload(volume, entry, target)) {
      m_open = OpenTarget{};
      return;
    }
    // The walk's own file may link to a file in flight, or stand where one goes.
    Drain();
  } else if (m_pool && m_pool->InFlight(KeyOf(target))) {
    Drain();
  }
  if (!CreateTarget(entry, target)) return;
  if (m_job.newestFirst && kind == kEntryKindFolder) Settle(target);
  DataStep(volume, entry, false);
}

void CRestoreCatalogWalk::LoseEntry(CCatalogEntry& entry, DWORD code) {
  const bool file = entry.GetKind() == kEntryKindFile;
  if (file) {
    // Its rest in the next volume is skipped with it.
    m_open = OpenTarget{};
    m_open.active = true;
    m_open.skipped = true;
    m_open.ended = entry.GetChecksumFlag() == 1;
    m_open.name = entry.GetName();
  }
  // A folder that carried no data of its own loses nothing.
  if (!file && entry.GetStoredSize() == 0) return;
  if (!file && entry.GetKind() != kEntryKindFolder) return;
  CString target;
  if (m_sink || MakeRestoreTarget(m_job.targetFolder, entry.GetPath(), &target) != RestorePathResult::kOk)
    target = entry.GetPath();
  // An older set of a chain does not put an older version in its place.
  if (file && !m_sink && m_job.newestFirst) {
    if (Settled(target)) return;
    Settle(target);
  }
  ReportFailure(target, code, FALSE);
}

CRestoreCatalogWalk::TargetKey CRestoreCatalogWalk::KeyOf(const CString& target) {
  const std::u16string& t = target.str();
  std::uint64_t fnv = 1469598103934665603ull;
  for (const char16_t ch : t) {
    fnv ^= static_cast<std::uint64_t>(ch);
    fnv *= 1099511628211ull;
  }
  return {std::hash<std::u16string>{}(t), fnv ^ (static_cast<std::uint64_t>(t.size()) << 48)};
}

bool CRestoreCatalogWalk::Settled(const CString& target) const {
  return std::binary_search(m_settled.begin(), m_settled.end(), KeyOf(target));
}

void CRestoreCatalogWalk::Settle(const CString& target) {
  if (m_job.olderSetsFollow) m_settledNow.push_back(KeyOf(target));
}

bool CRestoreCatalogWalk::CreateTarget(CCatalogEntry& entry, const CString& target) {
  const bool folder = entry.GetKind() == kEntryKindFolder;
  const bool link = !folder && (entry.GetAttributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A plain file is made straight under its name where nothing stands
  // (one call, nothing to rename); only when the name is taken is the item
  // looked at, for the replace mode and for a temporary name.
  const bool inPlace = !folder && !link;
  // Where it goes, through held folders: no link below the target folder
  // is followed and the item itself is never a link. Folders on the way
  // are made only for what is going to be created.
  RestorePlace place;
  DWORD located = 0;
  WithServiceFallback([&] {
    located = m_chain.Locate(target, false, &place, link, !inPlace);
    return located == 0 || located == ERROR_PATH_NOT_FOUND || m_chain.Refused();
  });
  if (located != 0 && located != ERROR_PATH_NOT_FOUND) {
    ReportFailure(target, located, TRUE);
    return false;
  }
  if (located != 0 || !place.folder) {
    // A folder on the way is missing: nothing stands in the item's place.
    DWORD e = 0;
    WithServiceFallback([&] {
      e = m_chain.Locate(target, true, &place, link, !inPlace);
      return e == 0 || m_chain.Refused();
    });
    if (e != 0) {
      if (!folder || (IsUncShareRoot(target) == 0 && FileExists(target) == 0)) ReportFailure(target, e, TRUE);
      return false;
    }
  }

  if (folder) {
    const bool existed = place.exists;
    platform::FileHandle handle;
    bool created = false;
    DWORD e = 0;
    if (!WithServiceFallback([&] { return (e = m_chain.OpenFolder(place, &handle, &created)) == 0; })) {
      if (IsUncShareRoot(target) == 0 && !existed) ReportFailure(target, e, TRUE);
      return false;
    }
    m_writer.AdoptRestoreTarget(std::move(handle));
    m_open = OpenTarget{};
    m_open.active = true;
    m_open.folder = true;
    m_open.created = created;
    m_data.BeginFile();
  } else {
    platform::FileHandle handle;
    std::string temporary;
    DWORD e = 0;
    int tries = 0;
    bool existed = false;
    if (inPlace) {
      WithServiceFallback([&] {
        ++tries;
        e = m_chain.CreateInPlace(place, &handle);
        return e == 0 || e == ERROR_FILE_EXISTS;
      });
      if (e == ERROR_FILE_EXISTS) {
        DWORD x = 0;
        WithServiceFallback([&] {
          x = m_chain.Examine(&place);
          return x == 0 || m_chain.Refused();
        });
        if (x != 0) {
          ReportFailure(target, x, TRUE);
          return false;
        }
        existed = place.exists;
        e = 0;
      } else if (e != 0) {
        ReportFailure(target, e, TRUE);
        return false;
      }
    } else {
      existed = place.exists;
    }
    if (!handle.IsValid()) {
      // The name is taken (or the item is a link): the file is written
      // under a temporary name and replaces what stands there only whole.
      if (SkippedByReplaceMode(entry.GetLastWriteTime(), place, existed)) {
        // Left as it is for this set: an older one does not replace it either.
        if (m_job.newestFirst) Settle(target);
        return false;
      }
      tries = 0;
      if (!WithServiceFallback([&] {
            ++tries;
            return (e = m_chain.CreateTemporary(place, &handle, &temporary)) == 0;
          })) {
        ReportFailure(target, e, TRUE);
        return false;
      }
    }
    // One look at what was made serves the name index of made files, the
    // owner question and the attribute bits.
    m_open.made = platform::FileStat{};
    m_open.madeKnown = platform::CurrentEnv().StatFd(handle.Fd(), &m_open.made) == 0;
    if (m_open.madeKnown) {
      const std::pair<std::uint64_t, std::uint64_t> key{m_open.made.device, m_open.made.inode};
      m_madeFiles.Add(key.first, key.second);
      // The stream's owner and mode go on from what was read, unless the
      // attributes change the mode first.
      if ((m_open.made.mode & 0222) != 0 && (entry.GetAttributes() & FILE_ATTRIBUTE_READONLY) == 0)
        handle.SetKnownOwner(m_open.made.uid, m_open.made.gid, m_open.made.mode, !place.folder->MayGiveAcl());
    }
    m_writer.AdoptRestoreTarget(std::move(handle), tries == 1);
    m_open.skipped = false;
    m_open.created = !existed;
    m_open.fresh = true;
    m_open.inPlace = temporary.empty();
    m_open.temporary = std::move(temporary);
    m_open.link = link;
    m_open.fileKind = entry.GetUserValue() < kFileKindCount ? entry.GetUserValue() : kFileKindPlain;
    m_data.BeginFile();
  }
  m_open.place = std::move(place);
  m_open.name = entry.GetName();
  m_open.target = target;
  m_open.creation = entry.GetCreationTime();
  m_open.lastAccess = entry.GetLastAccessTime();
  m_open.lastWrite = entry.GetLastWriteTime();
  if (m_open.folder && platform::FileTimeToU64(m_open.lastWrite) != 0) {
    FolderTimes& times = m_folders[target.str()];
    times = FolderTimes{target, m_open.creation, m_open.lastAccess, m_open.lastWrite};
  }
  return true;
}

bool CRestoreCatalogWalk::SkippedByReplaceMode(const FILETIME& lastWrite, const RestorePlace& place,
                                               bool existed) const {
  if (!existed) return false;
  const LONG mode = m_job.replaceMode;
  if (mode == kReplaceNever) return true;
  if (mode == kReplaceUnlessSameTime && !S_ISDIR(place.st.st_mode) &&
      platform::FileTimeToU64(platform::TimespecToFileTime(place.st.st_mtim)) ==
          platform::FileTimeToU64(lastWrite))
    return true;
  return false;
}

void CRestoreCatalogWalk::DataStep(CSetFile& volume, CCatalogEntry& entry, bool continuation) {
  if ((entry.GetFlags() & kEntryPieceComplete) == 0) return;
  // Parent folders that the reader adds carry no times or attributes of their own.
  const bool recorded = platform::FileTimeToU64(entry.GetLastWriteTime()) != 0;
  if (!continuation && recorded) {
    const std::string self = CRestoreFolderChain::NameOfHandle(m_writer.Target());
    if (!m_open.folder && m_open.fresh) {
      // A file made new has no stored bits to read; without any, its times
      // need setting only once its data is in (FinishOpenTarget), as the
      // data moves the write time anyway.
      bool stored = false;
      WithServiceFallback([&] {
        return (m_open.madeKnown
                    ? platform::SetNewFileAttributesLinux(self, m_open.made, entry.GetAttributes(), &stored)
                    : platform::SetNewFileAttributesLinux(m_writer.Target().Fd(), self, entry.GetAttributes(),
                                                          &stored)) != FALSE;
      });
      if (stored) m_writer.SetTargetTimes(&m_open.creation, &m_open.lastAccess, &m_open.lastWrite);
      // The backup stream never carries the bits' xattr, so none come later.
      m_open.withoutBits = !stored;
    } else {
      WithServiceFallback([&] { return platform::SetFileAttributesLinux(self, entry.GetAttributes()) != FALSE; });
      m_writer.SetTargetTimes(&m_open.creation, &m_open.lastAccess, &m_open.lastWrite);
    }
  }
  if (entry.GetStoredSize() == 0) return;
  if (!continuation) {
    ++m_job.fileNumber;
    CString number;
    number.Format(u"%I64d", m_job.fileNumber);
    SendStatusString(m_job.statusFile, kIdsFileNumber, number);
    SendStatusString(m_job.statusFile, kIdsFileName, entry.GetName());
    m_job.restoredBytes += entry.GetFileSize();
  }
  m_open.pumped = true;
  m_data.PumpStream(volume, &entry, entry.GetVolumePosition(), entry.GetStoredSize(), m_writer);
  const RestoreStreamContext& result = m_data.Context();

  // A file's size counts once, with its first piece.
  CCatalogEntry progress(entry);
  if (continuation) progress.SetFileSize(0);
  WriteProgressLine(m_job.statusFile, 0, &m_job.storedDone, &m_job.sizeDone, &m_job.plannedTotal, &progress,
                    &m_job.startTime);

  if (m_open.error == 0) {
    if (result.errorCode != 0) m_open.error = result.errorCode;
    else if (result.transformStatus != 0) m_open.error = kIdsRestoreFailed;
  }
  // The CRC runs over every stored byte of the file, across its pieces; a
  // piece that records one is checked against what was read so far.
  if (entry.GetChecksumFlag() == 1 && result.errorCode != 1132 && result.crc != entry.GetChecksum())
    m_open.error = kIdsFileCheckFailed;
}

void CRestoreCatalogWalk::FinishOpenTarget() {
  if (!m_open.active) return;
  if (m_sink) {
    m_open = OpenTarget{};
    return;
  }
  if (!m_open.skipped) {
    // A file whose data may still go on in a volume that the job did not
    // reach (cancelled, or the set ended early) is not whole.
    const bool cut = m_open.mayContinue;
    if (m_open.pumped && !cut && !m_data.EndFile(m_writer) && m_open.error == 0) {
      m_open.error = m_data.Context().errorCode != 0 ? m_data.Context().errorCode : static_cast<DWORD>(kIdsRestoreFailed);
    }
    m_writer.SetTargetTimes(&m_open.creation, &m_open.lastAccess, &m_open.lastWrite, m_open.withoutBits);
    // A link's stream carries its text; the file written meanwhile only
    // took the stream's other records.
    std::string linkText;
    const bool linkStream = !m_open.folder && m_writer.TakeLinkText(&linkText);
    std::optional<std::pair<uid_t, gid_t>> linkOwner;
    if (uid_t uid = 0; linkStream) {
      gid_t gid = 0;
      if (m_writer.TakeLinkOwner(&uid, &gid)) linkOwner = std::make_pair(uid, gid);
    }
    std::u16string firstName;
    const bool hardLink = !m_open.folder && !linkStream && m_writer.TakeHardLinkName(&firstName);
    platform::SpecialFile special;
    const bool specialStream = !m_open.folder && !linkStream && !hardLink && m_writer.TakeSpecialFile(&special);
    // A later name whose first name the job does not restore waits for
    // that entry's data (the set's end), rather than a link to nothing.
    const bool waits = hardLink && !m_resolvingLaterNames && !m_sink && m_open.error == 0 && !cut &&
                       !PathSelected(CString(firstName));
    // A stream cut inside a record is a file not wholly restored.
    if (m_writer.CloseTarget() != 0 && m_open.error == 0 && !cut) m_open.error = kIdsCannotWriteFile;
    if (m_open.link && !linkStream && m_open.error == 0 && !cut) m_open.error = kIdsRestoreFailed;
    if (!m_open.folder && m_open.fresh) {
      // Only a whole file takes the target's name; whatever was there stays
      // as it was when the entry fails. A file made under its own name
      // has it already; when it fails, only what this restore made goes.
      if (waits && m_open.error == 0) {
        m_laterNames.push_back(LaterName{m_open.target, firstName});
      } else if (m_open.error == 0 && !cut) {
        DWORD e = 0;
        if (!WithServiceFallback([&] {
              e = linkStream ? CommitLinkWithOwner(linkText, linkOwner)
                  : hardLink      ? LinkToRestored(firstName)
                  : specialStream ? m_chain.CommitSpecial(m_open.place, special, m_open.lastAccess, m_open.lastWrite)
                  : m_open.inPlace    ? 0
                                  : m_chain.Commit(m_open.place, m_open.temporary);
              return e == 0;
            })) {
          m_open.error = e;
          m_open.systemError = TRUE;
        }
      }
      if (m_open.inPlace) {
        // A link, hard link or special file took the name over the file made.
        if (m_open.error != 0 || cut || waits) m_chain.DiscardInPlace(m_open.place);
      } else if (m_open.error != 0 || cut || linkStream || hardLink || specialStream) {
        m_chain.Discard(m_open.place, m_open.temporary);
      }
    }
    if (m_open.error == 0 && !cut && !waits && !m_open.folder) {
      // Counted by what was made: the stream says so even in older sets.
      const DWORD made = linkStream  ? kFileKindLink
                         : hardLink  ? kFileKindLaterName
                         : specialStream ? (special.kind == S_IFIFO  ? kFileKindFifo
                                            : special.kind == S_IFCHR ? kFileKindCharDevice
                                                                      : kFileKindBlockDevice)
                         : m_open.fileKind == kFileKindSparse ? kFileKindSparse
                                                              : kFileKindPlain;
      ++m_job.fileKinds[made];
    }
    if (m_open.error == 0 && !cut && !waits && m_job.newestFirst && !m_open.folder) Settle(m_open.target);
    if (m_open.error == 0 && !cut && !waits && m_writer.OwnershipKept()) ++m_job.ownershipKept;
    if (m_open.error != 0) {
      ReportFailure(m_open.target, m_open.error, m_open.systemError);
      if (m_open.created && m_open.folder) m_failedFolders.push_back(m_open.target);
    }
  }
  m_open = OpenTarget{};
}

DWORD CRestoreCatalogWalk::CommitLinkWithOwner(const std::string& text,
                                               const std::optional<std::pair<uid_t, gid_t>>& owner) {
  return CommitLinkWithOwner(m_open.place, m_open.lastAccess, m_open.lastWrite, text, owner);
}

DWORD CRestoreCatalogWalk::CommitLinkWithOwner(const RestorePlace& place, const FILETIME& lastAccess,
                                               const FILETIME& lastWrite, const std::string& text,
                                               const std::optional<std::pair<uid_t, gid_t>>& owner) {
  bool kept = false;
  const DWORD e = m_chain.CommitLink(place, text, lastAccess, lastWrite, owner, &kept);
  if (e == 0 && kept) ++m_job.ownershipKept;
  return e;
}

DWORD CRestoreCatalogWalk::LinkToRestored(const std::u16string& first) {
  return LinkToRestored(m_open.place, m_open.madeKnown, m_open.made, first);
}

DWORD CRestoreCatalogWalk::LinkToRestored(const RestorePlace& place, bool madeKnown, const platform::FileStat& made,
                                          const std::u16string& first) {
  CString firstTarget;
  if (MakeRestoreTarget(m_job.targetFolder, CString(first), &firstTarget) != RestorePathResult::kOk) {
    platform::SetLastError(ERROR_INVALID_NAME);
    return ERROR_INVALID_NAME;
  }
  // The entry named must be a file this run made (an earlier entry of the
  // set): a name outside the set, a missing entry or a loop finds none. The
  // entry's own file, made under its name before its streams are read, is
  // no earlier entry: a record naming it is a loop.
  RestorePlace firstPlace;
  DWORD e = m_chain.Locate(firstTarget, false, &firstPlace);
  const bool itself = e == 0 && firstPlace.exists && madeKnown &&
                      static_cast<std::uint64_t>(firstPlace.st.st_dev) == made.device &&
                      static_cast<std::uint64_t>(firstPlace.st.st_ino) == made.inode;
  if (e == 0 && (!firstPlace.exists || !S_ISREG(firstPlace.st.st_mode) || itself ||
                 !m_madeFiles.Has(static_cast<std::uint64_t>(firstPlace.st.st_dev),
                                  static_cast<std::uint64_t>(firstPlace.st.st_ino))))
    e = ERROR_FILE_NOT_FOUND;
  if (e != 0) {
    platform::SetLastError(e);
    return e;
  }
  return m_chain.CommitHardLink(place, firstPlace);
}

bool CRestoreCatalogWalk::CMadeFiles::Has(std::uint64_t device, std::uint64_t inode) {
  const std::pair<std::uint64_t, std::uint64_t> key{device, inode};
  if (m_recent.size() > 4096) {
    std::sort(m_recent.begin(), m_recent.end());
    const size_t middle = m_sorted.size();
    m_sorted.insert(m_sorted.end(), m_recent.begin(), m_recent.end());
    std::inplace_merge(m_sorted.begin(), m_sorted.begin() + static_cast<std::ptrdiff_t>(middle), m_sorted.end());
    m_recent.clear();
  }
  return std::binary_search(m_sorted.begin(), m_sorted.end(), key) ||
         std::find(m_recent.begin(), m_recent.end(), key) != m_recent.end();
}

void CRestoreCatalogWalk::Finish() {
  Drain();
  FinishOpenTarget();
  m_writer.CloseTarget();
  for (const auto& [key, times] : m_folders) {
    CSnapshotSession folder;
    if (folder.OpenRestoreFolder(times.target) == 0) {
      folder.SetTargetTimes(&times.creation, &times.lastAccess, &times.lastWrite);
      folder.CloseTarget();
    }
  }
  m_folders.clear();
  for (auto it = m_failedFolders.rbegin(); it != m_failedFolders.rend(); ++it) platform::RemoveDirectoryW(*it);
  m_failedFolders.clear();
}

void CRestoreCatalogWalk::ReportFailure(const CString& path, DWORD id, BOOL systemError) {
  // After the lines of the files before it.
  Drain();
  WriteFailure(path, id, systemError);
}

void CRestoreCatalogWalk::WriteFailure(const CString& path, DWORD id, BOOL systemError) {
  WriteRestoreFailedLine(m_job.statusFile, path, id, systemError);
  WriteRestoreFailedLine(m_job.reportFile, path, id, systemError);
  ++m_job.failureCount;
}

CRestoreCatalogWalk::CRestoreCatalogWalk(RestoreJobState& job, CRestoreDataPath& data, IVolumeLocator* locator)
    : m_job(job), m_data(data), m_locator(locator), m_chain(job.targetFolder) {
  // A line of the walk's own data path comes after those of the files before it.
  m_data.SetBeforeLog([this] { Drain(); });
}

CRestoreCatalogWalk::~CRestoreCatalogWalk() {
  // Each file that ran out of memory is taken (and its file taken away) as it ends the wait.
  for (;;) {
    try {
      Drain();
      break;
    } catch (const std::bad_alloc&) {
    }
  }
  FinishOpenTarget();
  m_pool.reset();
  m_data.SetBeforeLog(nullptr);
}

void CRestoreCatalogWalk::Drain() {
  if (!m_pool || m_taking) return;
  struct Taking {
    bool& flag;
    ~Taking() { flag = false; }
  } taking{m_taking};
  m_taking = true;
  m_pool->Drain();
}

bool CRestoreCatalogWalk::Offload(CSetFile& volume, CCatalogEntry& entry, const CString& target) {
  // Plain files whose data lies whole in this volume; links (made once
  // their text is in) and files that may go on in the next volume stay
  // with the walk. A large file's worker reads its bytes from the volume
  // as it writes them.
  if (!m_pool || m_lastOfVolume || (entry.GetAttributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (entry.GetFlags() & kEntryPieceComplete) == 0 || m_data.NeedsMissingComponent())
    return false;
  const QWORD storedSize = entry.GetStoredSize();
  const bool streamed = storedSize > kPoolEntryMax;
  const TargetKey key = KeyOf(target);
  // The same name twice: the second waits for the first, as in one thread.
  if (m_pool->InFlight(key)) return false;
  // Its folder must be there already; folders to make and names refused go the walk's way, which reports them.
  RestorePlace place;
  DWORD located = 0;
  WithServiceFallback([&] {
    located = m_chain.Locate(target, false, &place, false, false);
    return located == 0 || located == ERROR_PATH_NOT_FOUND || m_chain.Refused();
  });
  if (located != 0 || !place.folder) return false;
  const size_t budget = streamed ? kStreamBudget : static_cast<size_t>(storedSize);
  FileTask& task = m_pool->Next(budget);
  task.streamed = streamed;
  task.budget = budget;
  if (streamed) {
    task.stored.clear();
    task.position = entry.GetVolumePosition();
    // An opening the walk cannot make goes the walk's way.
    if (!task.volume.OpenSameFile(volume)) return false;
  } else {
    task.stored.resize(static_cast<size_t>(storedSize));
    // A volume that cannot be read here is read again, and reported, the walk's way.
    if (storedSize != 0 &&
        !m_data.ReadStored(volume, entry.GetVolumePosition(), task.stored.data(), static_cast<size_t>(storedSize)))
      return false;
  }
  task.entry.attributes = entry.GetAttributes();
  task.entry.creation = entry.GetCreationTime();
  task.entry.lastAccess = entry.GetLastAccessTime();
  task.entry.lastWrite = entry.GetLastWriteTime();
  task.entry.storedSize = storedSize;
  task.entry.fileSize = entry.GetFileSize();
  task.entry.checksumFlag = entry.GetChecksumFlag();
  task.entry.checksum = entry.GetChecksum();
  task.entry.fileKind = entry.GetUserValue() < kFileKindCount ? entry.GetUserValue() : kFileKindPlain;
  task.target = target;
  task.mayGiveAcl = place.folder->MayGiveAcl();
  task.place = std::move(place);
  task.entry.name = entry.GetName();
  m_pool->Submit(key);
  return true;
}

// On a worker: what CreateTarget, DataStep and FinishOpenTarget do for a
// plain file, with the worker's own data path and writer. Nothing here
// writes a line or touches the walk's state.
void CRestoreCatalogWalk::MakeFile(FileTask& task, CRestoreDataPath& data, CRestoreFolderChain& chain,
                                   CSnapshotSession& writer) const {
  task.outcome = FileTask::Outcome::kMade;
  task.error = 0;
  task.systemError = FALSE;
  task.madeKnown = false;
  task.inPlace = true;
  task.temporary.clear();
  task.pumped = false;
  task.ownFile = false;
  task.ownershipKept = false;
  task.lines.clear();
  task.linkStream = task.hardLink = task.specialStream = false;
  task.linkOwner.reset();
  const FileTask::Entry& entry = task.entry;
  RestorePlace& place = task.place;

  platform::FileHandle handle;
  std::string temporary;
  DWORD e = 0;
  int tries = 0;
  bool existed = false;
  WithServiceFallback([&] {
    ++tries;
    e = chain.CreateInPlace(place, &handle);
    return e == 0 || e == ERROR_FILE_EXISTS;
  });
  if (e == ERROR_FILE_EXISTS) {
    DWORD x = 0;
    WithServiceFallback([&] {
      x = chain.Examine(&place);
      return x == 0 || chain.Refused();
    });
    if (x != 0) {
      task.outcome = FileTask::Outcome::kNotMade;
      task.error = x;
      return;
    }
    existed = place.exists;
  } else if (e != 0) {
    task.outcome = FileTask::Outcome::kNotMade;
    task.error = e;
    return;
  }
  if (!handle.IsValid()) {
    if (SkippedByReplaceMode(entry.lastWrite, place, existed)) {
      task.outcome = FileTask::Outcome::kLeftAlone;
      return;
    }
    tries = 0;
    if (!WithServiceFallback([&] {
          ++tries;
          return (e = chain.CreateTemporary(place, &handle, &temporary)) == 0;
        })) {
      task.outcome = FileTask::Outcome::kNotMade;
      task.error = e;
      return;
    }
  }
  task.inPlace = temporary.empty();
  task.temporary = temporary;
  task.ownFile = true;
  task.made = platform::FileStat{};
  task.madeKnown = platform::CurrentEnv().StatFd(handle.Fd(), &task.made) == 0;
  if (task.madeKnown && (task.made.mode & 0222) != 0 && (entry.attributes & FILE_ATTRIBUTE_READONLY) == 0)
    handle.SetKnownOwner(task.made.uid, task.made.gid, task.made.mode, !task.mayGiveAcl);
  writer.AdoptRestoreTarget(std::move(handle), tries == 1);
  data.CaptureLog(&task.lines);
  data.BeginFile();

  const FILETIME creation = entry.creation;
  const FILETIME lastAccess = entry.lastAccess;
  const FILETIME lastWrite = entry.lastWrite;
  bool withoutBits = false;
  if (platform::FileTimeToU64(lastWrite) != 0) {
    const std::string self = CRestoreFolderChain::NameOfHandle(writer.Target());
    bool stored = false;
    WithServiceFallback([&] {
      return (task.madeKnown ? platform::SetNewFileAttributesLinux(self, task.made, entry.attributes, &stored)
                             : platform::SetNewFileAttributesLinux(writer.Target().Fd(), self, entry.attributes,
                                                                   &stored)) != FALSE;
    });
    if (stored) writer.SetTargetTimes(&creation, &lastAccess, &lastWrite);
    withoutBits = !stored;
  }
  DWORD error = 0;
  if (entry.storedSize != 0) {
    task.pumped = true;
    if (task.streamed) {
      // A large file shows its progress as it goes, as on the walk's way.
      CCatalogEntry progress;
      progress.SetStoredSize(entry.storedSize);
      data.PumpStream(task.volume, &progress, task.position, entry.storedSize, writer);
    } else {
      data.PumpMemory(nullptr, task.stored.data(), task.stored.size(), writer);
    }
    const RestoreStreamContext& result = data.Context();
    if (result.errorCode != 0) error = result.errorCode;
    else if (result.transformStatus != 0) error = kIdsRestoreFailed;
    if (entry.checksumFlag == 1 && result.errorCode != 1132 && result.crc != entry.checksum)
      error = kIdsFileCheckFailed;
  }
  if (task.pumped && !data.EndFile(writer) && error == 0)
    error = data.Context().errorCode != 0 ? data.Context().errorCode : static_cast<DWORD>(kIdsRestoreFailed);
  data.CaptureLog(nullptr);
  writer.SetTargetTimes(&creation, &lastAccess, &lastWrite, withoutBits);
  task.linkStream = writer.TakeLinkText(&task.linkText);
  if (uid_t uid = 0; task.linkStream) {
    gid_t gid = 0;
    if (writer.TakeLinkOwner(&uid, &gid)) task.linkOwner = std::make_pair(uid, gid);
  }
  task.hardLink = !task.linkStream && writer.TakeHardLinkName(&task.firstName);
  task.specialStream = !task.linkStream && !task.hardLink && writer.TakeSpecialFile(&task.special);
  if (writer.CloseTarget() != 0 && error == 0) error = kIdsCannotWriteFile;
  task.ownershipKept = writer.OwnershipKept();
  if (!task.linkStream && !task.hardLink && !task.specialStream) {
    // Only a whole file takes the target's name; when it fails, only what
    // this restore made goes.
    if (error == 0 && !task.inPlace) {
      WithServiceFallback([&] {
        e = chain.Commit(place, task.temporary);
        return e == 0;
      });
      if (e != 0) {
        error = e;
        task.systemError = TRUE;
      }
    }
    if (task.inPlace) {
      if (error != 0) chain.DiscardInPlace(place);
    } else if (error != 0) {
      chain.Discard(place, task.temporary);
    }
  }
  task.ownFile = false;
  task.error = error;
}

// On the walk's thread, in the catalog's order: the lines, the counts and
// the made files of one file of the pool, as FinishOpenTarget gives them.
void CRestoreCatalogWalk::TakeResult(FileTask& task) {
  if (task.outOfMemory) {
    task.outOfMemory = false;
    // Only a file this worker made and had not finished goes.
    if (task.ownFile && task.inPlace) m_chain.DiscardInPlace(task.place);
    else if (task.ownFile) m_chain.Discard(task.place, task.temporary);
    throw std::bad_alloc();
  }
  for (const auto& [text, code] : task.lines) m_data.WriteToJobLog(text, code);
  task.lines.clear();
  if (task.outcome == FileTask::Outcome::kNotMade) {
    WriteFailure(task.target, task.error, TRUE);
    return;
  }
  if (task.outcome == FileTask::Outcome::kLeftAlone) {
    if (m_job.newestFirst) Settle(task.target);
    return;
  }
  if (task.madeKnown) m_madeFiles.Add(task.made.device, task.made.inode);
  if (task.entry.storedSize != 0) {
    // A file made counts, as its data goes in (one that could not be made does not).
    ++m_job.fileNumber;
    CString number;
    number.Format(u"%I64d", m_job.fileNumber);
    SendStatusString(m_job.statusFile, kIdsFileNumber, number);
    SendStatusString(m_job.statusFile, kIdsFileName, task.entry.name);
    m_job.restoredBytes += task.entry.fileSize;
    CCatalogEntry progress;
    progress.SetStoredSize(task.entry.storedSize);
    progress.SetFileSize(task.entry.fileSize);
    WriteProgressLine(m_job.statusFile, 0, &m_job.storedDone, &m_job.sizeDone, &m_job.plannedTotal, &progress,
                      &m_job.startTime);
  }
  DWORD error = task.error;
  BOOL systemError = task.systemError;
  // A later name whose first name the job does not restore waits for that
  // entry's data (the set's end), as on the walk's own way.
  const bool waits = task.hardLink && !m_resolvingLaterNames && !m_sink && error == 0 &&
                     !PathSelected(CString(task.firstName));
  if (waits) {
    if (task.inPlace) m_chain.DiscardInPlace(task.place);
    else m_chain.Discard(task.place, task.temporary);
    m_laterNames.push_back(LaterName{task.target, task.firstName});
    return;
  }
  if (task.linkStream || task.hardLink || task.specialStream) {
    const FILETIME lastAccess = task.entry.lastAccess;
    const FILETIME lastWrite = task.entry.lastWrite;
    if (error == 0) {
      DWORD e = 0;
      if (!WithServiceFallback([&] {
            e = task.linkStream ? CommitLinkWithOwner(task.place, lastAccess, lastWrite, task.linkText, task.linkOwner)
                : task.hardLink ? LinkToRestored(task.place, task.madeKnown, task.made, task.firstName)
                                : m_chain.CommitSpecial(task.place, task.special, lastAccess, lastWrite);
            return e == 0;
          })) {
        error = e;
        systemError = TRUE;
      }
    }
    if (task.inPlace) {
      if (error != 0) m_chain.DiscardInPlace(task.place);
    } else {
      m_chain.Discard(task.place, task.temporary);
    }
  }
  if (error == 0) {
    // Counted by what was made, as on the walk's own way.
    const DWORD made = task.linkStream      ? kFileKindLink
                       : task.hardLink      ? kFileKindLaterName
                       : task.specialStream ? (task.special.kind == S_IFIFO   ? kFileKindFifo
                                               : task.special.kind == S_IFCHR ? kFileKindCharDevice
                                                                              : kFileKindBlockDevice)
                       : task.entry.fileKind == kFileKindSparse ? kFileKindSparse
                                                                : kFileKindPlain;
    ++m_job.fileKinds[made];
  }
  if (error == 0 && m_job.newestFirst) Settle(task.target);
  if (error == 0 && task.ownershipKept) ++m_job.ownershipKept;
  if (error != 0) WriteFailure(task.target, error, systemError);
}
