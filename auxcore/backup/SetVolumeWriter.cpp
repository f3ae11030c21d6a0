#include "auxcore/backup/SetVolumeWriter.h"

#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// The blocks of small files gather before they go to the volume: one write
// for many of them. Every volume is synced before the set is complete.
constexpr size_t kVolumeGatherBytes = 256 * 1024;

}  // namespace

LONGLONG ComputeVolumeBudget(LONGLONG room, int labelCharacters, LONGLONG reserve, QWORD position) {
  const LONGLONG positionBytes = position > static_cast<QWORD>(INT64_MAX) ? INT64_MAX : static_cast<LONGLONG>(position);
  const LONGLONG used = static_cast<LONGLONG>(labelCharacters) * 2 + 2 + reserve + kTrailerSafetyBytes;
  if (room <= used || room - used <= positionBytes) return 0;
  return room - used - positionBytes;
}

bool NeedsTooManyVolumes(QWORD storedAtLeast, QWORD spanSizeMiB, int labelCharacters) {
  if (spanSizeMiB == 0 || spanSizeMiB > (static_cast<QWORD>(INT64_MAX) >> 20)) return false;
  const LONGLONG perVolume = ComputeVolumeBudget(static_cast<LONGLONG>(spanSizeMiB << 20), labelCharacters, 0, 0);
  if (perVolume <= 0) return false;
  return storedAtLeast / static_cast<QWORD>(perVolume) >= kMaxSetVolumes;
}

CString TooManyVolumesText(QWORD spanSizeMiB) {
  CString text;
  if (spanSizeMiB != 0) {
    text.Format(u"The set would need more than %u volumes of %I64u MB: choose a larger span size and run the job "
                u"again.",
                static_cast<unsigned>(kMaxSetVolumes), static_cast<unsigned long long>(spanSizeMiB));
  } else {
    text.Format(u"The set would need more than %u volumes: choose larger volumes and run the job again.",
                static_cast<unsigned>(kMaxSetVolumes));
  }
  return text;
}

// A sync of the open volume, started while the writer goes on.
struct CSetVolumeWriter::Behind {
  ~Behind() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  std::atomic<bool> finished{false};
  int error = 0;
};

// A closed volume on its way to the disk: its descriptor and its folder's,
// synced and closed, after the sync behind its writes that was still under
// way when it closed. Descriptors already open ask no rights of the thread
// that syncs them, so it takes no identity.
struct CSetVolumeWriter::Closing {
  explicit Closing(CSetFile&& closed) : file(std::move(closed)) {}
  ~Closing() {
    if (thread.joinable()) thread.join();
    behind.reset();
    if (folder >= 0) CSetFile::SyncAndCloseFolder(folder);
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

  void Run() noexcept {
    int behindError = 0;
    if (behind) {
      if (behind->thread.joinable()) behind->thread.join();
      behindError = behind->error;
      behind.reset();
    }
    ok = file.Sync();
    if (!ok) error = platform::GetLastError();
    if (ok && behindError != 0) {
      ok = false;
      error = platform::Win32FromErrno(behindError);
    }
    file.Close();
    const int fd = folder;
    folder = -1;
    if (!CSetFile::SyncAndCloseFolder(fd) && ok) {
      ok = false;
      error = platform::GetLastError();
    }
  }

  CSetFile file;
  std::unique_ptr<Behind> behind;
  int folder = -1;
  std::thread thread;
  bool ok = true;
  DWORD error = 0;
};

CSetVolumeWriter::CSetVolumeWriter(SetWriterOptions options, FreeSpaceQuery freeSpace, Clock clock)
    : m_options(std::move(options)), m_freeSpace(std::move(freeSpace)), m_clock(std::move(clock)) {
  // The flag lives with the file across its volumes' openings.
  m_file.HintWriteBehind(m_syncBehindBytes == 0);
}

CSetVolumeWriter::~CSetVolumeWriter() {
  m_behind.reset();
  m_closing.reset();
}

bool CSetVolumeWriter::SyncBehindUnderWay() const {
  return m_behind && !m_behind->finished.load(std::memory_order_acquire);
}

void CSetVolumeWriter::ReapSyncBehind() {
  if (m_behind->thread.joinable()) m_behind->thread.join();
  if (m_behind->error != 0 && m_behindError == 0) m_behindError = m_behind->error;
  m_behind.reset();
}

int CSetVolumeWriter::AnswerEndedSyncBehind() {
  if (m_behind && m_behind->finished.load(std::memory_order_acquire)) ReapSyncBehind();
  if (m_behindError == 0) return 0;
  platform::SetLastError(platform::Win32FromErrno(m_behindError));
  return Failed(kSetResultWriteError, m_volumePath);
}

void CSetVolumeWriter::CloseAfterSyncBehind() {
  // The sync behind holds the descriptor until it ends.
  const DWORD error = platform::GetLastError();
  m_behind.reset();
  m_file.Close();
  platform::SetLastError(error);
}

int CSetVolumeWriter::FinishClosing() {
  if (!m_closing) return 0;
  if (m_closing->thread.joinable()) m_closing->thread.join();
  const bool ok = m_closing->ok;
  const DWORD error = m_closing->error;
  m_closing.reset();
  if (ok) return 0;
  platform::SetLastError(error);
  return Failed(kSetResultWriteError, m_volumeNames.empty() ? m_volumePath : m_volumeNames.back());
}

int CSetVolumeWriter::Failed(int rc, const CString& path) {
  m_failure = SystemFailureText(path);
  return rc;
}

void CSetVolumeWriter::TakeTime(BYTE setTime[6], LONG* bias) const {
  SYSTEMTIME utc{};
  if (m_clock) {
    m_clock(&utc, bias);
  } else {
    FILETIME now = platform::Now();
    platform::FileTimeToSystemTime(&now, &utc);
    *bias = platform::TimeZoneBiasMinutes(now);
  }
  PackSetTime(utc, setTime);
}

LONGLONG CSetVolumeWriter::Budget() const {
  return ComputeVolumeBudget(m_room, m_options.label.GetLength(), m_reserve, Position());
}

void CSetVolumeWriter::AddRecordReserve(int pathCharacters) {
  m_reserve += static_cast<LONGLONG>(pathCharacters) * 2 + kRecordReserveBytes;
}

int CSetVolumeWriter::Create(const CString& volumePath) {
  m_volumePath = volumePath;
  m_firstVolumePath = volumePath;
  m_failure.Empty();
  if (!m_file.Open(volumePath, CSetFile::Mode::kCreateAlways)) return Failed(kSetResultCreateError, volumePath);
  m_file.GatherSmallWrites(kVolumeGatherBytes);
  QWORD freeBytes = 0;
  const bool known = m_freeSpace && m_freeSpace(FolderPart(volumePath), &freeBytes);
  m_room = known ? static_cast<LONGLONG>(std::min<QWORD>(freeBytes, INT64_MAX)) : INT64_MAX;
  if (m_options.spanSizeMiB != 0) {
    m_room = std::min<LONGLONG>(m_room, static_cast<LONGLONG>(m_options.spanSizeMiB) * 1048576);
  }
  return 0;
}

int CSetVolumeWriter::Write(const void* data, size_t count) {
  if (!m_file.Write(data, count)) return Failed(kSetResultWriteError, m_volumePath);
  if (m_syncBehindBytes != 0 && m_file.Position() >= m_behindAt + m_syncBehindBytes) {
    // One at a time: while the last one still runs, the next starts at a
    // later write.
    if (m_behind && !SyncBehindUnderWay()) ReapSyncBehind();
    if (!m_behind) {
      m_behindAt = m_file.Position();
      auto behind = std::make_unique<Behind>();
      try {
        behind->thread = std::thread([b = behind.get(), sync = m_file.SyncWrittenLater()] {
          b->error = sync();
          b->finished.store(true, std::memory_order_release);
        });
        m_behind = std::move(behind);
      } catch (const std::system_error&) {
        // No thread to be had: the sync at the volume's close does it all.
      }
    }
  }
  return 0;
}

bool CSetVolumeWriter::SpillEntries(const std::vector<TrailerEntry>& entries) {
  if (!m_spill) {
    auto spill = std::make_unique<CTrailerSpill>();
    if (!spill->Open(m_firstVolumePath + u".spill")) {
      Failed(kSetResultWriteError, m_firstVolumePath + u".spill");
      return false;
    }
    m_spill = std::move(spill);
  }
  for (const TrailerEntry& e : entries) {
    if (!m_spill->Append(e)) {
      Failed(kSetResultWriteError, m_firstVolumePath + u".spill");
      return false;
    }
    if (e.fields.flags != 0) m_spilledStored += e.storedSize;
  }
  return true;
}

int CSetVolumeWriter::WriteTrailer(const std::vector<TrailerEntry>& entries, bool lastVolume,
                                   const CString& volumeName, DWORD fileCounter, QWORD totalStored) {
  TrailerContent c;
  c.compression = m_options.compression;
  c.encryptionKind = m_options.encryptionKind;
  c.encryptionCopy = m_options.encryptionCopy;
  c.volumeNumber = m_volumeNumber;
  TakeTime(c.setTime, &c.bias);
  c.lastVolume = lastVolume;
  c.volumePath = volumeName;
  c.label = m_options.label;
  c.password = m_options.password;
  if (m_spanning) c.volumeNames = m_volumeNames;
  c.fileCounter = fileCounter;
  c.totalStored = totalStored;
  if (!m_spill) {
    for (const TrailerEntry& e : entries) {
      if (e.fields.flags != 0 && e.fields.volumeNumber <= m_volumeNumber) c.entries.push_back(e);
    }
    std::vector<BYTE> bytes;
    if (!BuildTrailer(c, Position(), &bytes)) {
      platform::SetLastError(ERROR_BUFFER_OVERFLOW);
      return Failed(kSetResultWriteError, m_volumePath);
    }
    return m_file.Write(bytes.data(), bytes.size()) ? 0 : Failed(kSetResultWriteError, m_volumePath);
  }
  // With a spill the records stream from it, then from the caller's list.
  auto records = [&](const TrailerRecordVisitor& each) {
    auto kept = [&](const TrailerEntry& e) {
      return e.fields.flags == 0 || e.fields.volumeNumber > m_volumeNumber || each(e);
    };
    return m_spill->ForEach(kept) && std::all_of(entries.begin(), entries.end(), kept);
  };
  auto write = [&](const BYTE* data, size_t size) { return m_file.Write(data, size); };
  return WriteTrailerStreamed(c, Position(), records, write) ? 0 : Failed(kSetResultWriteError, m_volumePath);
}

int CSetVolumeWriter::FindRoom(LONGLONG* room) {
  for (;;) {
    QWORD freeBytes = 0;
    const bool known = m_freeSpace && m_freeSpace(FolderPart(m_volumePath), &freeBytes);
    if (m_options.spanSizeMiB != 0) {
      const LONGLONG span = static_cast<LONGLONG>(m_options.spanSizeMiB) * 1048576;
      *room = known ? std::min<LONGLONG>(span, static_cast<LONGLONG>(std::min<QWORD>(freeBytes, INT64_MAX))) : span;
      return 0;
    }
    if (known && freeBytes > kMinimumVolumeRoom) {
      *room = static_cast<LONGLONG>(std::min<QWORD>(freeBytes, INT64_MAX));
      return 0;
    }
    if (m_nextFolder >= m_options.destinationFolders.size()) return kSetResultNoSpace;
    CString folder = m_options.destinationFolders[m_nextFolder++];
    if (!folder.IsEmpty() && folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
    m_volumePath = folder + FileNamePart(m_volumePath);
  }
}

int CSetVolumeWriter::SwitchVolume(const std::vector<TrailerEntry>& entries) {
  // A 256th volume would be numbered 0 in its records and could never be
  // restored: the set stops here, and the caller removes it.
  if (m_volumeNumber >= kMaxSetVolumes) return kSetResultTooManyVolumes;
  // The volume closed before is on the disk before this one is closed. A
  // sync behind that has ended answers here; one still under way goes on,
  // and the closing waits for it and answers for it.
  int rc = FinishClosing();
  if (rc == 0) rc = AnswerEndedSyncBehind();
  if (rc != 0) return rc;
  m_spanning = true;
  const CString closedName = MakeClosedVolumeName(m_volumePath, m_volumeNumber);
  m_volumeNames.push_back(closedName);
  rc = WriteTrailer(entries, false, closedName, 0, 0);
  if (rc == 0 && !m_file.Flush()) rc = Failed(kSetResultWriteError, m_volumePath);
  if (rc != 0) {
    CloseAfterSyncBehind();
    return rc;
  }
  // The next volume takes the job's name again: a volume left under it
  // would be overwritten, so a failed rename ends the set.
  if (!CSetFile::Rename(m_volumePath, closedName)) {
    Failed(kSetResultWriteError, m_volumePath);
    CloseAfterSyncBehind();
    return kSetResultWriteError;
  }
  auto closing = std::make_unique<Closing>(std::move(m_file));
  closing->behind = std::move(m_behind);
  if (!CSetFile::OpenFolderOf(closedName, &closing->folder))
    return Failed(kSetResultWriteError, FolderPart(closedName));
  try {
    closing->thread = std::thread([c = closing.get()] { c->Run(); });
  } catch (const std::system_error&) {
    closing->Run();  // no thread to be had: synced here
  }
  m_closing = std::move(closing);
  if (!m_closing->thread.joinable() && (rc = FinishClosing()) != 0) return rc;

  LONGLONG room = 0;
  rc = FindRoom(&room);
  if (rc != 0) return rc;
  if (!m_file.Open(m_volumePath, CSetFile::Mode::kCreateAlways)) return Failed(kSetResultCreateError, m_volumePath);
  m_file.GatherSmallWrites(kVolumeGatherBytes);
  m_behindAt = 0;
  m_room = room;
  ++m_volumeNumber;
  ++m_pieceCount;
  return 0;
}

int CSetVolumeWriter::Complete(const std::vector<TrailerEntry>& entries, DWORD fileCounter, QWORD totalStored) {
  if (const int refused = AnswerEndedSyncBehind()) {
    const CString failure = m_failure;
    CloseAfterSyncBehind();
    FinishClosing();
    m_failure = failure;
    platform::SetLastError(platform::Win32FromErrno(m_behindError));
    return refused;
  }
  // A sync behind still under way goes on beside the closing sync, which
  // waits for the same writes; its answer is taken once that one is done.
  int rc = WriteTrailer(entries, true, m_volumePath, fileCounter, totalStored);
  if (rc == 0 && !m_file.Sync()) rc = Failed(kSetResultWriteError, m_volumePath);
  DWORD error = platform::GetLastError();
  if (m_behind) ReapSyncBehind();
  if (rc == 0 && m_behindError != 0) {
    error = platform::Win32FromErrno(m_behindError);
    platform::SetLastError(error);
    rc = Failed(kSetResultWriteError, m_volumePath);
  }
  m_file.Close();
  const CString failure = m_failure;
  const int closed = FinishClosing();
  if (rc == 0) return closed;
  m_failure = failure;
  platform::SetLastError(error);
  return rc;
}
