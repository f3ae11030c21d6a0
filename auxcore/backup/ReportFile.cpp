/*
 * Composes the coded lines of status and report files and sends them through WriteText, which
 * picks one of three ways out: the CStatusState registered for the handle, else this thread's
 * batch for it, else a direct write. States are found process-wide under a mutex, batches through
 * a per-thread chain, and both by the address of the handle object, so that object must stay in
 * place while either lives. Direct writes go to the file's current position, while a state writes
 * at offsets it tracks itself and sets the position again when it ends. The footer closes the
 * handle, so it comes last.
 */
#include "auxcore/backup/ReportFile.h"

#include "auxcore/backup/CatalogEntry.h"
#include "common/AdminAccess.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/ReportFolders.h"
#include "common/ReportName.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char16_t kLineEnd[] = u"\r\n";

// The innermost batch of this thread; m_outer links it to the ones around it.
thread_local CStatusLineBatch* t_batch = nullptr;

// `length` counts UTF-16 units and is turned into bytes here. The text lands at the handle's
// current position.
void WriteNow(platform::FileHandle& handle, const char16_t* text, size_t length) {
  static_assert(std::endian::native == std::endian::little, "reports are UTF-16LE");
  DWORD written = 0;
  platform::WriteFile(handle, text, static_cast<DWORD>(length * sizeof(char16_t)), &written);
}

// lasting: an entry's failure, kept in the status file as it always was
// (a job's failures are few; its entries are not).
void WriteText(platform::FileHandle& handle, const CString& text, bool lasting = false) {
  if (!handle.IsValid() || text.IsEmpty()) return;
  // The state is asked before the batch: it has to see each line to sort it, and it limits its
  // writes by itself.
  if (CStatusState* state = CStatusState::For(handle)) {
    state->Take(text.str(), lasting);
    return;
  }
  if (CStatusLineBatch* batch = CStatusLineBatch::For(handle)) {
    batch->Append(text);
    return;
  }
  WriteNow(handle, text.GetString(), static_cast<size_t>(text.GetLength()));
}

CString Number(std::int64_t value) {
  CString s;
  s.Format(u"%I64d", value);
  return s;
}

// The user that the job-user setting names, shown after the text of 1034.
// Only a name is kept: no logon password exists on this system.
CString StoredLogonUserName() {
  CString name;
  GetStoredCredentials(name);
  return name;
}

// One line per line: the system texts end in CR LF of their own.
CString SystemMessage(DWORD error) {
  CString text(platform::Win32ErrorText(error));
  text.TrimRight(u"\r\n");
  return text;
}

// Error 0 gives the caller's default reason; otherwise systemError decides whether errorId is a
// system error or a string id. The text is passed as lasting, so that a state keeps all of it and
// does not fold its lines into the block by code.
void WriteFailedLines(platform::FileHandle& handle, const CString& path, DWORD errorId, BOOL systemError,
                      UINT defaultReason) {
  if (!handle.IsValid()) return;
  CString reason;
  if (errorId == 0) {
    reason = LoadAuxcoreString(defaultReason);
  } else if (systemError) {
    reason = SystemMessage(errorId);
  } else {
    reason = LoadAuxcoreString(errorId);
  }
  WriteText(handle,
            LoadAuxcoreString(kIdsFileName) + path + kLineEnd + LoadAuxcoreString(kIdsStatus) + reason + kLineEnd +
                kLineEnd,
            true);
}

// Files count as well as folders, and a failure to read the attributes counts as absent.
bool PathExists(const CString& windowsPath) {
  return platform::GetFileAttributesW(windowsPath) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Puts itself at the head of the thread's chain. Batches must therefore end on the thread that
// made them and in reverse order, because the destructor simply restores m_outer as the head.
CStatusLineBatch::CStatusLineBatch(platform::FileHandle& handle) : m_handle(handle), m_outer(t_batch) { t_batch = this; }

CStatusLineBatch::~CStatusLineBatch() {
  Flush();
  t_batch = m_outer;
}

// Lines held for a handle that has been closed meanwhile are dropped. A batch that joined an outer
// one holds nothing itself, so flushing it writes nothing; the lines wait in the outer one.
void CStatusLineBatch::Flush() {
  if (m_pending.empty()) return;
  if (m_handle.IsValid()) WriteNow(m_handle, m_pending.data(), m_pending.size());
  m_pending.clear();
}

void CStatusLineBatch::FlushCurrent() {
  for (CStatusLineBatch* batch = t_batch; batch; batch = batch->m_outer) batch->Flush();
}

CStatusLineBatch* CStatusLineBatch::For(const platform::FileHandle& handle) {
  // The outermost batch of the file takes its lines: a batch inside another
  // for the same file joins it, so that the lines of both go out in one write.
  CStatusLineBatch* found = nullptr;
  // The chain runs from the innermost batch outwards, so the walk goes on after a match and the
  // last match is the outermost.
  for (CStatusLineBatch* batch = t_batch; batch; batch = batch->m_outer) {
    if (&batch->m_handle == &handle) found = batch;
  }
  return found;
}

void CStatusLineBatch::Append(const CString& text) {
  // The limit below counts characters: above 32768 of them, 64 KB, the text goes out at once.
  m_pending += text.str();
  // A batch never grows without bound.
  if (m_pending.size() > 32768) Flush();
}

namespace {

// Guards only the list and is released before a state's own mutex is taken. The pointer that For
// answers is used after the release, so a state may end only when no other thread is still writing
// through it.
std::mutex g_statesMutex;
std::vector<std::pair<const platform::FileHandle*, CStatusState*>> g_states;

// The steady clock, so that setting the system time cannot stall or hurry the rewrites.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The lines of the entry in progress: the state keeps the newest of each.
bool IsStateCode(std::u16string_view code) {
  // KPL023 is not among them, so a line with that code is kept ahead of the block like other
  // lines.
  static constexpr std::u16string_view kCodes[] = {u"KPL020", u"KPL021", u"KPL022", u"KPL024",
                                                   u"KPL025", u"KPL026", u"KPL027"};
  for (const auto c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

CStatusState::CStatusState(platform::FileHandle& handle, int intervalMs) : m_handle(handle), m_intervalMs(intervalMs) {
  // Lines kept for a batch go out first, in their place.
  if (CStatusLineBatch* batch = CStatusLineBatch::For(handle)) batch->Flush();
  if (m_handle.IsValid()) {
    // The block starts where the lines written so far end, which is why the batch had to be
    // flushed first. A failed seek gives 0.
    const off_t at = ::lseek(m_handle.Fd(), 0, SEEK_CUR);
    m_end = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  // Registered last, so that other threads find the state only once m_end is set.
  std::lock_guard<std::mutex> lock(g_statesMutex);
  g_states.emplace_back(&handle, this);
}

CStatusState::~CStatusState() {
  {
    // Leaves the list first, so that new lines no longer come here; the lock below then waits for
    // a Take or Flush in progress before the last write.
    std::lock_guard<std::mutex> lock(g_statesMutex);
    for (auto it = g_states.begin(); it != g_states.end(); ++it) {
      if (it->second == this) {
        g_states.erase(it);
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  WriteLocked(true);
}

CStatusState* CStatusState::For(const platform::FileHandle& handle) {
  std::lock_guard<std::mutex> lock(g_statesMutex);
  for (const auto& [h, state] : g_states) {
    if (h == &handle) return state;
  }
  return nullptr;
}

// Splits the text into lines and sorts them by their first six characters: state codes replace
// their older line in m_lines, others are collected in `kept`. For "KPL021; a", "KPL021; b" and an
// empty line, only "KPL021; b" stays, in the block. A lasting text skips the loop and is kept
// whole, its empty line included.
void CStatusState::Take(const std::u16string& text, bool lasting) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::u16string kept;
  if (lasting) kept = text;
  size_t start = lasting ? text.size() : 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    // The 2 keeps the CR LF with its line; a last line without one runs to the end of the text.
    end = end == std::u16string::npos ? text.size() : end + 2;
    const std::u16string_view line(text.data() + start, end - start);
    start = end;
    const std::u16string_view code = line.substr(0, std::min<size_t>(6, line.size()));
    if (line == u"\r\n") {
      continue;  // the gap after an entry's lines
    }
    if (IsStateCode(code)) {
      bool found = false;
      for (auto& [c, l] : m_lines) {
        if (c == code) {
          l.assign(line);
          found = true;
          break;  // each code is kept once
        }
      }
      if (!found) m_lines.emplace_back(std::u16string(code), std::u16string(line));
      m_dirty = true;
    } else {
      kept.append(line);
    }
  }
  if (!kept.empty() && m_handle.IsValid()) {
    // A lasting line goes where the block was; the block follows it.
    const ssize_t n = ::pwrite(m_handle.Fd(), kept.data(), kept.size() * sizeof(char16_t), static_cast<off_t>(m_end));
    // With m_end at 100 bytes and a block of 40 characters, the old text ends at byte 180. After
    // 10 kept characters m_end is 120 and m_highWater 30, which still ends at 180, so the padding
    // covers exactly what is left of the old block.
    if (n > 0) m_end += static_cast<std::uint64_t>(n);
    m_highWater = m_highWater > kept.size() ? m_highWater - kept.size() : 0;
    // The kept text has overwritten the start of the block, so the block is written again at once,
    // whatever the interval.
    m_dirty = true;
    WriteLocked(false);
    return;
  }
  // No timer runs: a change that comes too early waits for a later Take, a Flush or the
  // destructor.
  if (m_dirty && SteadyMs() - m_lastWrite >= m_intervalMs) WriteLocked(false);
}

void CStatusState::Flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  WriteLocked(false);
}

// The caller holds m_mutex. The block is built from m_lines in the order in which their codes
// first came.
void CStatusState::WriteLocked(bool final) {
  if (!m_handle.IsValid()) return;
  std::u16string block;
  for (const auto& line : m_lines) block += line.second;
  if (!final && block.size() < m_highWater) {
    // A shorter block than the last is filled out with a blank line, so
    // that no end of an older line stays behind it.
    size_t gap = m_highWater - block.size();
    // The filler needs two characters for its own CR LF. With m_highWater 50, a block of 44 gets
    // four blanks and CR LF; a block of 49 has room for one character only, so the mark grows to
    // 52 and it gets one blank and CR LF.
    if (gap < 2) {
      m_highWater += 2;
      gap += 2;
    }
    block.append(gap - 2, u' ');
    block += u"\r\n";
  }
  // The final write happens even without a change, since the block is now written without filler.
  if (m_dirty || final) {
    ssize_t n = 0;
    if (!block.empty())
      n = ::pwrite(m_handle.Fd(), block.data(), block.size() * sizeof(char16_t), static_cast<off_t>(m_end));
    (void)n;
    m_highWater = std::max(m_highWater, block.size());
    m_dirty = false;
    m_lastWrite = SteadyMs();
  }
  if (final) {
    // The file ends with the block; the lines after it follow it.
    const off_t end = static_cast<off_t>(m_end + block.size() * sizeof(char16_t));
    // The cut removes filler and older remains. pwrite does not move the file position, so the
    // seek is needed for the direct writes that follow to continue after the block.
    if (::ftruncate(m_handle.Fd(), end) == 0) ::lseek(m_handle.Fd(), end, SEEK_SET);
  }
}

int MakeReportFolderName(DWORD jobId, const CString& jobName, CString& folder) {
  CString base;
  base.Format(u"%s\\%s\\%s_%u_report", GetAppDataFolder().GetString(), kBackupStandardReports,
              ReportNameOfJobName(jobName).GetString(),
              static_cast<unsigned>(jobId));
  folder = base;
  // The number answered is one behind the counter: the plain name is tried at n = 1 and answers 0,
  // ".1" is tried at n = 2 and answers 1.
  for (int n = 1; n < INT_MAX; ++n) {
    if (!PathExists(folder)) return n - 1;
    folder.Format(u"%s.%d", base.GetString(), n);
  }
  return -1;
}

platform::FileHandle CreateSharedReportFile(const CString& path) {
  platform::FileHandle file = platform::CreateFileW(path.GetString(), GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  ShareReportFile(file);
  return file;
}

void ShareReportFile(const platform::FileHandle& handle) {
  // Also covers a failed creation, so callers may pass the handle on unchecked.
  if (!handle.IsValid() || ::geteuid() != 0) return;
  // The job's user, also while the thread acts as the service for a moment;
  // else the user the thread works as.
  std::optional<uid_t> reader;
  if (const std::optional<platform::UserAccount> jobUser = CurrentJobUser()) {
    reader = jobUser->uid;
  } else if (platform::IsImpersonating()) {
    reader = platform::CurrentThreadIdentity().fsuid;
  }
  ShareAsService(handle.Fd(), reader);
}

// Goes straight to the file, past any state or batch, and leaves the position at byte 2. It
// belongs before the first line and before a CStatusState is made, which takes its start from that
// position.
void WriteUnicodeMark(platform::FileHandle* handle) {
  if (handle == nullptr || !handle->IsValid()) return;
  LARGE_INTEGER zero{};
  if (!platform::SetFilePointerEx(*handle, zero, nullptr, FILE_BEGIN)) return;
  static const BYTE kMark[2] = {0xFF, 0xFE};
  DWORD written = 0;
  platform::WriteFile(*handle, kMark, sizeof kMark, &written);
}

// An empty text gives a bare CR LF, which a CStatusState drops.
void SendStatusLine(platform::FileHandle& handle, const CString& text) { WriteText(handle, text + kLineEnd); }

void SendStatusString(platform::FileHandle& handle, UINT id) { SendStatusString(handle, id, CString()); }

void SendStatusString(platform::FileHandle& handle, UINT id, const CString& value) {
  // One string grown in place: a job sends a few of these per file.
  CString line = LoadAuxcoreString(id);
  line += value;
  line += kLineEnd;
  WriteText(handle, line);
}

void WriteFileReportHeader(platform::FileHandle& handle, const CString& jobName, const CString& startDate,
                           const CString& startTime, DWORD compression, DWORD encryption, std::int64_t fileCount,
                           const CString& sizeText, int optionsFlag) {
  if (!handle.IsValid()) return;
  SendStatusString(handle, kIdsStartJobReport);
  // Text and value are joined with nothing between them, so the blank before the version is added
  // here.
  SendStatusString(handle, kIdsProductLine, u" " + LoadAuxcoreString(kIdsVersion));
  SendStatusString(handle, kIdsBackupFormat);
  SendStatusString(handle, kIdsBackupType, LoadAuxcoreString(kIdsStandard));
  SendStatusString(handle, kIdsJobName, jobName);
  SendStatusString(handle, kIdsJobStarted, startDate + u" " + startTime);
  SendStatusString(handle, kIdsBackupToDisk, LoadAuxcoreString(kIdsDisk));
  if (optionsFlag == 1) {
    SendStatusString(handle, kIdsCompression, LoadAuxcoreString(compression ? kIdsYes : kIdsNo));
    SendStatusString(handle, kIdsEncryption, LoadAuxcoreString(encryption ? kIdsYes : kIdsNo));
  }
  SendStatusString(handle, kIdsFileCount, Number(fileCount));
  SendStatusString(handle, kIdsSizeCount, sizeText);
  SendStatusLine(handle, CString());
}

void WriteProgressLine(platform::FileHandle& handle, DWORD, std::uint64_t* storedTotal, std::uint64_t* sizeTotal,
                       const std::uint64_t* plannedTotal, const CCatalogEntry* entry, const std::int64_t* startTime,
                       std::int64_t nowSeconds) {
  if (!storedTotal || !sizeTotal || !plannedTotal || !entry || !startTime) return;
  *storedTotal += entry->GetStoredSize();
  *sizeTotal += entry->GetFileSize();
  // The totals above are added before this test, so they stay right for a job without a status
  // file.
  if (!handle.IsValid()) return;

  const std::uint64_t stored = *storedTotal;
  const std::uint64_t planned = *plannedTotal;
  // 99 is the ceiling here, also when nothing was planned or more was stored than planned; the
  // footer writes the 100. For example, 250 of 1000 bytes gives 25, and 1000 of 1000 stays at 99.
  std::int64_t percent = 99;
  if (planned != 0) {
    // 128 bits, so that very large totals cannot wrap the product.
    unsigned __int128 p = static_cast<unsigned __int128>(stored) * 100 / planned;
    if (p < 100) percent = static_cast<std::int64_t>(p);
  }
  const std::int64_t now = nowSeconds != 0 ? nowSeconds : static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t elapsed = now - *startTime;
  // Within the first second, or after the clock was set back, one second is assumed; this also
  // keeps the division below from dividing by zero.
  if (elapsed <= 0) elapsed = 1;
  // The average since the job's start, not the speed of the last entry.
  const std::int64_t speed = static_cast<std::int64_t>(stored / static_cast<std::uint64_t>(elapsed));

  CString speedText;
  // Exactly 1048576 still shows as "1024 KB/s". Fractions are cut, so 1572864 shows as "1 MB/s".
  if (speed > 1048576) {
    speedText.Format(u"%I64d MB/s", speed / 1048576);
  } else {
    speedText.Format(u"%I64d KB/s", speed / 1024);
  }
  SendStatusString(handle, kIdsPercent, Number(percent));
  SendStatusString(handle, kIdsSpeed, speedText);
  // More stored than planned counts as nothing left; the unsigned difference would wrap otherwise.
  SendStatusString(handle, kIdsRemaining, RemainingTimeText(planned > stored ? planned - stored : 0, speed));
  SendStatusLine(handle, CString());
}

void WriteFileKindLines(platform::FileHandle& handle, const QWORD* kinds, size_t count) {
  if (!handle.IsValid() || !kinds) return;
  // Kinds beyond `count` read as 0, so a shorter array is allowed.
  auto at = [&](size_t kind) { return kind < count ? kinds[kind] : 0; };
  // By kFileKind*: 1 links, 2 later names, 3 sparse files, 4 to 6 FIFOs and devices.
  const std::pair<UINT, QWORD> lines[] = {{kIdsLinksKept, at(1)},
                                          {kIdsLaterNamesKept, at(2)},
                                          {kIdsSparseFilesKept, at(3)},
                                          {kIdsSpecialFilesKept, at(4) + at(5) + at(6)}};
  for (const auto& [id, n] : lines)
    if (n != 0) SendStatusString(handle, id, Number(static_cast<std::int64_t>(n)));
}

CString RemainingTimeText(std::uint64_t left, std::int64_t speed) {
  CString text;
  if (speed <= 0) return text;
  const std::uint64_t remaining = left / static_cast<std::uint64_t>(speed);
  // 7384000 bytes left at 1000 a second are 7384 seconds: "2 hours 3 minutes 4 seconds".
  text.Format(u"%I64d hours %d minutes %d seconds", static_cast<std::int64_t>(remaining / 3600),
              static_cast<int>(remaining / 60 % 60), static_cast<int>(remaining % 60));
  return text;
}

void WritePercentLine(platform::FileHandle& handle, std::int64_t total, std::int64_t done, int* lastPercent) {
  if (total == 0 || !handle.IsValid() || lastPercent == nullptr || *lastPercent == 100) return;
  // Whole percents, rounded down: of 300 bytes, 100 done gives 33, 101 gives 33 again and writes
  // nothing, 102 gives 34.
  __int128 p = static_cast<__int128>(done) * 100 / total;
  int percent;
  // More done than the total, as with a file that grew, still gives 100. It is written once,
  // because the test at the top stops at a *lastPercent of 100.
  if (p >= 100) {
    percent = 100;
  } else if (p > *lastPercent) {
    percent = static_cast<int>(p);
  } else {
    return;
  }
  *lastPercent = percent;
  CString line;
  line.Format(u"KPL027; File percent: %d", percent);
  SendStatusLine(handle, line);
}

void WriteBackupFailedLine(platform::FileHandle& handle, const CString& path, DWORD errorId, BOOL systemError) {
  WriteFailedLines(handle, path, errorId, systemError, kIdsCannotReadFile);
}

void WriteRestoreFailedLine(platform::FileHandle& handle, const CString& path, DWORD errorId, BOOL systemError) {
  WriteFailedLines(handle, path, errorId, systemError, kIdsRestoreFailed);
}

// Unlike the other failure lines, the reason stands on its line without the kIdsStatus text before
// it.
void WriteNameTooLongLine(platform::FileHandle& handle, const CString& path) {
  if (!handle.IsValid()) return;
  WriteText(handle,
            LoadAuxcoreString(kIdsFileName) + path + kLineEnd + LoadAuxcoreString(kIdsNameTooLong) + kLineEnd + kLineEnd,
            true);
}

// `result` is 0, -1 or a string id whose text is itself written as the outcome. Totals are given
// only for jobs that ran to their end, with or without skipped entries. Lines still held in a
// batch when the handle closes are lost, so no batch for it may be open here.
void WriteFileReportFooter(platform::FileHandle* handle, int result, std::int64_t byteTotal, const CString& endTime,
                           BOOL multiVolume, const std::vector<CString>& volumeNames, const CString& resultDetail) {
  if (handle == nullptr || !handle->IsValid()) return;
  platform::FileHandle& h = *handle;
  auto totals = [&] {
    SendStatusString(h, kIdsPercent, u"100");
    SendStatusString(h, kIdsTotalBytes, Number(byteTotal));
    if (multiVolume) {
      CString names;
      // Each name brings its own comma, the first too: a and b give ",a,b".
      for (const CString& name : volumeNames) names += u"," + name;
      SendStatusString(h, kIdsMultiFiles, names);
    }
  };
  switch (result) {
    case 0:
      totals();
      SendStatusString(h, kIdsJobEnded, endTime);
      break;
    case kIdsCompletedWithSkipped:
    case kIdsCompletedNotBackedUp:
    case kIdsCompletedNotRestored:
      totals();
      SendStatusString(h, static_cast<UINT>(result));
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
    // A cancelled job has its own closing line with the time and gets no kIdsErrorEnd line.
    case kIdsUserCancelled:
      SendStatusString(h, kIdsUserCancelled, endTime);
      break;
    case kIdsNetworkDrivesFailed:
      SendStatusString(h, kIdsNetworkDrivesFailed, StoredLogonUserName());
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
    // -1 is no string id, so it must not reach the default case, which would look it up as one.
    case -1:
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
    default:
      SendStatusString(h, static_cast<UINT>(result), resultDetail);
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
  }
  SendStatusString(h, kIdsEndJobReport);
  h.Close();
}

void PrintConsolePair(const CString& label, const CString& value) {
  // Only this label ends the console line; after others the next output continues on the same
  // line.
  const char* format = label == u"Process name: " ? "%s%s \r\n" : "%s%s";
  std::printf(format, CStringA(label).GetString(), CStringA(value).GetString());
}

// Reads the thread's last error itself, so it must directly follow the call that failed.
void PrintLastErrorLine() {
  std::printf("%d %s\n", 201, platform::ToUtf8(platform::Win32ErrorText(platform::GetLastError())).c_str());
}
