/*
 * Finds a free report folder name for an image job, creates its progress and report files and
 * writes their lines. MakeImageReportPath picks the name, CreateReportFiles opens both files in
 * that folder, and the line writers then append at the file position, so the order of calls is the
 * order of the text. Lines end up in WriteText, which skips an unusable handle and drops the
 * outcome of the write. The functions keep no state between calls; what must be remembered, such
 * as the last percent written, belongs to the caller.
 */
#include "imgcore/ImageReport.h"

#include "common/AdminAccess.h"
#include "common/ConsoleUser.h"
#include "common/JobLog.h"
#include "common/ReportFolders.h"
#include "common/ReportName.h"
#include "imgcore/EngineSupport.h"
#include "platform/files/Files.h"
#include "platform/host/HostName.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <unistd.h>

#include <algorithm>
#include <bit>

namespace imgcore {

namespace {

// Counted without the closing zero, so a caller's buffer needs one character more.
constexpr int kReportPathChars = 259;
// Numbered report folders of one job looked at before the search gives up.
constexpr int kMaxReportSuffix = 99999;

// A plain file counts as taken just as a folder does.
bool Exists(const CString& path) { return platform::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

void WriteText(platform::FileHandle* handle, const CString& text) {
  if (handle == nullptr || !handle->IsValid()) return;
  // The characters are written as they lie in memory, so only a little-endian machine gives the
  // byte order that the FF FE mark announces.
  static_assert(std::endian::native == std::endian::little);
  DWORD written = 0;
  platform::WriteFile(*handle, text.GetString(), static_cast<DWORD>(text.GetLength()) * sizeof(char16_t), &written);
}

void WriteFormatted(platform::FileHandle* handle, const char16_t* format, ULONGLONG value) {
  CString text;
  text.Format(format, static_cast<long long>(value));
  SendStatusLine(handle, text);
}

// Rounds down and stops at 99: 50 of 200 gives 25, 200 of 200 gives 99. The 100 is left to
// WriteReportResult, so it appears only once the job has succeeded.
ULONGLONG CappedPercent(ULONGLONG done, ULONGLONG total) {
  if (total == 0) return 99;
  // done * 100 stays in range for any size a volume can have.
  ULONGLONG percent = done > ~0ull / 100 ? done / total * 100 : done * 100 / total;
  return std::min<ULONGLONG>(percent, 99);
}

platform::FileHandle CreateReportFile(const CString& path) {
  platform::FileHandle file = platform::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  // Access is set while the file is still empty, before the mark or any report line is in it.
  ShareImageReport(file);
  if (file.IsValid()) WriteUnicodeMark(&file);
  return file;
}

}  // namespace

void ShareImageReport(const platform::FileHandle& file) {
  // Without root the file keeps the owner and mode it was created with.
  if (!file.IsValid() || ::geteuid() != 0) return;
  // Stays empty when there is no job user; the file is then shared without an extra reader.
  std::optional<uid_t> reader;
  if (const std::optional<platform::UserAccount> jobUser = CurrentJobUser()) reader = jobUser->uid;
  ShareAsService(file.Fd(), reader);
}

CString ReportNameOfJob(const CString& jobName) { return ReportNameOfJobName(jobName); }

// Tries suffixes from 0 upwards and takes the first path that names nothing. Nothing is created
// here, so the folder is still to be made by the caller.
int MakeImageReportPath(DWORD jobId, const CString& jobName, char16_t* buffer, bool restore) {
  CString data = GetAppDataFolder();
  CString head;
  head.Format(u"%s\\%s\\", data.GetString(), restore ? kRestoreImageReports : kBackupImageReports);
  const CString name = ReportNameOfJob(jobName);
  // The job name is what gets cut, so that every number still gives a path
  // of its own; a path cut after the number would name the same folder for
  // every number and the search would never end.
  for (int suffix = 0; suffix <= kMaxReportSuffix; ++suffix) {
    CString tail;
    tail.Format(u"_%u_report", jobId);
    if (suffix > 0) tail.AppendFormat(u".%d", suffix);
    // The number is part of the tail, so the room shrinks as it gets longer. For job 7 and suffix
    // 2 the tail "_7_report.2" has 11 characters; with a head of 40 the name may keep 208. A head
    // that leaves no room gives 0, not a negative length.
    const int room = std::max(0, kReportPathChars - head.GetLength() - tail.GetLength());
    const CString candidate = (head + name.Left(room) + tail).Left(kReportPathChars);
    if (!Exists(candidate)) {
      platform::CopyString16(buffer, kReportPathChars + 1, candidate.str());
      return suffix;
    }
  }
  buffer[0] = 0;
  platform::SetLastError(ERROR_ALREADY_EXISTS);
  return -1;
}

CString ReportComputerName() {
  CString name;
  if (!platform::GetComputerNameString(name)) return CString(u"localhost");
  // Keeps only the host part: "node7.office" becomes "node7". A name that starts with a dot
  // becomes empty and falls back to "localhost".
  if (const int dot = name.Find(u'.'); dot >= 0) name = name.Left(dot);
  return name.IsEmpty() ? CString(u"localhost") : name;
}

bool CreateReportFiles(const CString& folder, char16_t letter, platform::FileHandle& progress,
                       platform::FileHandle& report) {
  // Handles passed in open are closed first, so the caller loses them even when creating the new
  // files fails.
  progress.Close();
  report.Close();
  CString computer = ReportComputerName();
  CString first, second;
  if (letter != 0) {
    first.Format(u"%s\\%s_%c.txt", folder.GetString(), computer.GetString(), letter);
    second.Format(u"%s\\%s_%c_report.txt", folder.GetString(), computer.GetString(), letter);
  } else {
    first.Format(u"%s\\%s.txt", folder.GetString(), computer.GetString());
    second.Format(u"%s\\%s_report.txt", folder.GetString(), computer.GetString());
  }
  progress = CreateReportFile(first);
  if (!progress.IsValid()) return false;
  report = CreateReportFile(second);
  if (!report.IsValid()) {
    // Saved before the close, which could overwrite the error the caller is to read.
    DWORD error = platform::GetLastError();
    progress.Close();
    platform::SetLastError(error);
    return false;
  }
  return true;
}

void WriteUnicodeMark(platform::FileHandle* handle) {
  if (handle == nullptr || !handle->IsValid()) return;
  // The mark has to be the first two bytes; afterwards the position is 2, where the first line
  // follows.
  SeekFile64(*handle, 0, FILE_BEGIN);
  static const BYTE kMark[2] = {0xFF, 0xFE};
  DWORD written = 0;
  platform::WriteFile(*handle, kMark, sizeof kMark, &written);
}

void SendStatusLine(platform::FileHandle* handle, const CString& text) { WriteText(handle, text + u" \r\n"); }

void SendStatusString(platform::FileHandle* handle, UINT id) { WriteText(handle, LoadImgcoreString(id) + u"\r\n"); }

// Writes a line on each call, even for an unchanged value; SendFilePercent is the one that leaves
// out repeats.
void SendPercent(platform::FileHandle* handle, ULONGLONG, ULONGLONG done, ULONGLONG total) {
  WriteFormatted(handle, u"KPL024; Percent: %I64d", CappedPercent(done, total));
}

// With a last value of 41, an item at 42.9 percent writes 42 and stores it; the next call at 42
// writes nothing. The caller has to reset the item value for each new file, or its lines stay out
// until they pass the old one. A null pointer turns off that line alone.
int SendFilePercent(platform::FileHandle* handle, ULONGLONG itemTotal, ULONGLONG itemDone, ULONGLONG jobTotal,
                    ULONGLONG jobDone, ULONGLONG* lastItemPercent, ULONGLONG* lastJobPercent) {
  // One total of 0 suppresses both lines, so an empty item does not report job progress either.
  if (itemTotal == 0 || jobTotal == 0 || handle == nullptr || !handle->IsValid()) return 0;
  ULONGLONG item = CappedPercent(itemDone, itemTotal);
  if (lastItemPercent && item > *lastItemPercent) {
    WriteFormatted(handle, u"KPL027; File percent: %I64d", item);
    *lastItemPercent = item;
  }
  ULONGLONG job = CappedPercent(jobDone, jobTotal);
  if (lastJobPercent && job > *lastJobPercent) {
    WriteFormatted(handle, u"KPL024; Percent: %I64d", job);
    *lastJobPercent = job;
  }
  return 0;
}

void SendFileNumberAndName(platform::FileHandle* handle, ULONGLONG number, const CString& name) {
  WriteFormatted(handle, u"KPL020; The File No.: %I64d", number);
  CString text;
  text.Format(u"KPL021; The File name: %s", name.GetString());
  SendStatusLine(handle, text);
}

void WriteReportOpening(platform::FileHandle* handle, const CString& jobName, const CString& startDate,
                        const CString& startTime) {
  SendStatusString(handle, kImgIdsStartJobReport);
  SendStatusLine(handle, LoadImgcoreString(kImgIdsProductLine) + u" " + LoadImgcoreString(kImgIdsVersion));
  SendStatusString(handle, kImgIdsBackupFormat);
  SendStatusLine(handle, LoadImgcoreString(kImgIdsBackupType) + LoadImgcoreString(kImgIdsImageBackup));
  SendStatusLine(handle, LoadImgcoreString(kImgIdsJobName) + jobName);
  SendStatusLine(handle, LoadImgcoreString(kImgIdsJobStarted) + startDate + u" " + startTime);
  SendStatusLine(handle, LoadImgcoreString(kImgIdsBackupToDisk) + LoadImgcoreString(kImgIdsDisk));
}

void WriteReportHeader(platform::FileHandle* handle, const CString& jobName, const CString& startDate,
                       const CString& startTime, DWORD compression, DWORD password, const CString& sizeText,
                       int withOptions) {
  WriteReportOpening(handle, jobName, startDate, startTime);
  if (withOptions == 1) {
    // A compression value of 1 means none; any other value is reported as compressed.
    SendStatusLine(handle, LoadImgcoreString(kImgIdsCompression) +
                               LoadImgcoreString(compression == 1 ? kImgIdsNo : kImgIdsYes));
    SendStatusLine(handle, LoadImgcoreString(kImgIdsEncryption) + LoadImgcoreString(password ? kImgIdsYes : kImgIdsNo));
    SendStatusLine(handle, LoadImgcoreString(kImgIdsSizeCount) + sizeText);
  }
  SendStatusLine(handle, CString());
}

// The result doubles as a string id: apart from 0, the cancel id and -1, it is loaded as the
// failure's message.
void WriteReportResult(platform::FileHandle* handle, int result, ULONGLONG totalBytes, const CString& endText,
                       BOOL segmentList, const std::vector<CString>& segmentNames, const CString& detail) {
  if (result == 0) {
    SendStatusLine(handle, LoadImgcoreString(kImgIdsPercent) + u"100");
    CString total;
    total.Format(u"%I64d", static_cast<long long>(totalBytes));
    SendStatusLine(handle, LoadImgcoreString(kImgIdsTotalBytes) + total);
    if (segmentList) {
      CString names;
      for (std::size_t i = 0; i < segmentNames.size(); ++i) {
        // Names are joined without blanks, as in "a,b"; an empty list still writes the line, with
        // nothing after its label.
        if (i) names += u",";
        names += segmentNames[i];
      }
      SendStatusLine(handle, LoadImgcoreString(kImgIdsMultiFiles) + names);
    }
    SendStatusLine(handle, LoadImgcoreString(kImgIdsJobEnded) + endText);
  } else if (result == static_cast<int>(kImgIdsUserCancelled)) {
    SendStatusLine(handle, LoadImgcoreString(kImgIdsUserCancelled) + endText);
  } else {
    // -1 has no message of its own, so `detail` is dropped with it and only the error ending is
    // written.
    if (result != -1) SendStatusLine(handle, LoadImgcoreString(static_cast<UINT>(result)) + detail);
    SendStatusLine(handle, LoadImgcoreString(kImgIdsErrorEnd) + endText);
  }
  // Written for every outcome, as the last line.
  SendStatusLine(handle, LoadImgcoreString(kImgIdsEndJobReport));
}

void OpenImageJobLog(CJobLog& log, CLogLock* lock, DWORD jobId) { log.Open(lock, platform::FileHandle(), jobId); }

}  // namespace imgcore
