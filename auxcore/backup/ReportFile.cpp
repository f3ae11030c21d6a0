#include "auxcore/backup/ReportFile.h"

#include "auxcore/backup/CatalogEntry.h"
#include "common/AdminAccess.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/ReportName.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>

#include <unistd.h>

namespace {

constexpr char16_t kLineEnd[] = u"\r\n";

thread_local CStatusLineBatch* t_batch = nullptr;

void WriteNow(platform::FileHandle& handle, const char16_t* text, size_t length) {
  static_assert(std::endian::native == std::endian::little, "reports are UTF-16LE");
  DWORD written = 0;
  platform::WriteFile(handle, text, static_cast<DWORD>(length * sizeof(char16_t)), &written);
}

void WriteText(platform::FileHandle& handle, const CString& text) {
  if (!handle.IsValid() || text.IsEmpty()) return;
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
  WriteText(handle, LoadAuxcoreString(kIdsFileName) + path + kLineEnd + LoadAuxcoreString(kIdsStatus) + reason +
                        kLineEnd + kLineEnd);
}

bool PathExists(const CString& windowsPath) {
  return platform::GetFileAttributesW(windowsPath) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

CStatusLineBatch::CStatusLineBatch(platform::FileHandle& handle) : m_handle(handle), m_outer(t_batch) { t_batch = this; }

CStatusLineBatch::~CStatusLineBatch() {
  Flush();
  t_batch = m_outer;
}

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
  for (CStatusLineBatch* batch = t_batch; batch; batch = batch->m_outer) {
    if (&batch->m_handle == &handle) found = batch;
  }
  return found;
}

void CStatusLineBatch::Append(const CString& text) {
  m_pending += text.str();
  // A batch never grows without bound.
  if (m_pending.size() > 32768) Flush();
}

int MakeReportFolderName(DWORD jobId, const CString& jobName, CString& folder) {
  CString base;
  base.Format(u"%s\\Reports\\Backup\\Standard\\%s_%u_report", GetAppDataFolder().GetString(),
              ReportNameOfJobName(jobName).GetString(),
              static_cast<unsigned>(jobId));
  folder = base;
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

void WriteUnicodeMark(platform::FileHandle* handle) {
  if (handle == nullptr || !handle->IsValid()) return;
  LARGE_INTEGER zero{};
  if (!platform::SetFilePointerEx(*handle, zero, nullptr, FILE_BEGIN)) return;
  static const BYTE kMark[2] = {0xFF, 0xFE};
  DWORD written = 0;
  platform::WriteFile(*handle, kMark, sizeof kMark, &written);
}

void SendStatusLine(platform::FileHandle& handle, const CString& text) { WriteText(handle, text + kLineEnd); }

void SendStatusString(platform::FileHandle& handle, UINT id) { SendStatusLine(handle, LoadAuxcoreString(id)); }

void SendStatusString(platform::FileHandle& handle, UINT id, const CString& value) {
  SendStatusLine(handle, LoadAuxcoreString(id) + value);
}

void WriteFileReportHeader(platform::FileHandle& handle, const CString& jobName, const CString& startDate,
                           const CString& startTime, DWORD compression, DWORD encryption, std::int64_t fileCount,
                           const CString& sizeText, int optionsFlag) {
  if (!handle.IsValid()) return;
  SendStatusString(handle, kIdsStartJobReport);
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
  if (!handle.IsValid()) return;

  const std::uint64_t stored = *storedTotal;
  const std::uint64_t planned = *plannedTotal;
  std::int64_t percent = 99;
  if (planned != 0) {
    // 128 bits, so that very large totals cannot wrap the product.
    unsigned __int128 p = static_cast<unsigned __int128>(stored) * 100 / planned;
    if (p < 100) percent = static_cast<std::int64_t>(p);
  }
  const std::int64_t now = nowSeconds != 0 ? nowSeconds : static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t elapsed = now - *startTime;
  if (elapsed <= 0) elapsed = 1;
  std::int64_t speed = static_cast<std::int64_t>(stored / static_cast<std::uint64_t>(elapsed));
  if (speed <= 0) speed = 1;
  std::int64_t remaining = 0;
  if (planned > stored) remaining = static_cast<std::int64_t>((planned - stored) / static_cast<std::uint64_t>(speed));

  CString speedText;
  if (speed > 1048576) {
    speedText.Format(u"%I64d MB/s", speed / 1048576);
  } else {
    speedText.Format(u"%I64d KB/s", speed / 1024);
  }
  CString remainingText;
  remainingText.Format(u"%I64d hours %d minutes %d seconds", remaining / 3600, static_cast<int>(remaining / 60 % 60),
                       static_cast<int>(remaining % 60));
  SendStatusString(handle, kIdsPercent, Number(percent));
  SendStatusString(handle, kIdsSpeed, speedText);
  SendStatusString(handle, kIdsRemaining, remainingText);
  SendStatusLine(handle, CString());
}

void WritePercentLine(platform::FileHandle& handle, std::int64_t total, std::int64_t done, int* lastPercent) {
  if (total == 0 || !handle.IsValid() || lastPercent == nullptr || *lastPercent == 100) return;
  __int128 p = static_cast<__int128>(done) * 100 / total;
  int percent;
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

void WriteNameTooLongLine(platform::FileHandle& handle, const CString& path) {
  if (!handle.IsValid()) return;
  WriteText(handle, LoadAuxcoreString(kIdsFileName) + path + kLineEnd + LoadAuxcoreString(kIdsNameTooLong) + kLineEnd +
                        kLineEnd);
}

void WriteFileReportFooter(platform::FileHandle* handle, int result, std::int64_t byteTotal, const CString& endTime,
                           BOOL multiVolume, const std::vector<CString>& volumeNames) {
  if (handle == nullptr || !handle->IsValid()) return;
  platform::FileHandle& h = *handle;
  auto totals = [&] {
    SendStatusString(h, kIdsPercent, u"100");
    SendStatusString(h, kIdsTotalBytes, Number(byteTotal));
    if (multiVolume) {
      CString names;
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
    case kIdsUserCancelled:
      SendStatusString(h, kIdsUserCancelled, endTime);
      break;
    case kIdsNetworkDrivesFailed:
      SendStatusString(h, kIdsNetworkDrivesFailed, StoredLogonUserName());
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
    case -1:
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
    default:
      SendStatusString(h, static_cast<UINT>(result));
      SendStatusString(h, kIdsErrorEnd, endTime);
      break;
  }
  SendStatusString(h, kIdsEndJobReport);
  h.Close();
}

void PrintConsolePair(const CString& label, const CString& value) {
  const char* format = label == u"Process name: " ? "%s%s \r\n" : "%s%s";
  std::printf(format, CStringA(label).GetString(), CStringA(value).GetString());
}

void PrintLastErrorLine() {
  std::printf("%d %s\n", 201, platform::ToUtf8(platform::Win32ErrorText(platform::GetLastError())).c_str());
}
