// The writers of a file job's status and report files: UTF-16LE text that
// starts with FF FE, every line ended by CR LF, coded lines "KPLnnn; value"
// with the texts of the engine's string table. The job manager of the
// desktop application parses these files, so codes, texts and order are an
// interface. Each writer takes the open file; an invalid handle (or a null
// pointer) writes nothing, and write failures are ignored: a report never
// changes a job's result. One thread per file at a time.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CCatalogEntry;

// While one lives, the lines this thread writes to its file are kept and
// written together when it ends or is flushed: the several lines of one
// small file cost one write. The file's reader sees them a moment later,
// in the same order. Batches nest: one inside another for the same file
// joins the outer one; a line for another file goes out as before.
class CStatusLineBatch {
 public:
  explicit CStatusLineBatch(platform::FileHandle& handle);
  ~CStatusLineBatch();
  CStatusLineBatch(const CStatusLineBatch&) = delete;
  CStatusLineBatch& operator=(const CStatusLineBatch&) = delete;

  void Flush();
  // Flushes every batch of the thread: for a long transfer whose progress
  // lines must not wait for its end.
  static void FlushCurrent();
  // The batch for `handle`, or null; lines for it go there.
  static CStatusLineBatch* For(const platform::FileHandle& handle);
  void Append(const CString& text);

 private:
  platform::FileHandle& m_handle;
  std::u16string m_pending;
  CStatusLineBatch* m_outer;
};

// While one lives for a status file, the file holds the job's state rather
// than a record per entry: the lines that describe the entry in progress
// (file number, name, status, percents, speed, time left) keep only their
// latest value, in a block at the file's end that is rewritten in place at
// most every `intervalMs` (and when it ends), so the file's size does not
// grow with the number of entries. An entry's failure lines stay, as in
// the report file; every other line is kept as before, ahead of the block. The lines and their forms are those of today; a
// reader of the file's tail sees the newest ones. Any thread may write
// through it; it ends before the file's closing lines.
class CStatusState {
 public:
  static constexpr int kIntervalMs = 250;
  explicit CStatusState(platform::FileHandle& handle, int intervalMs = kIntervalMs);
  ~CStatusState();
  CStatusState(const CStatusState&) = delete;
  CStatusState& operator=(const CStatusState&) = delete;

  // The state for `handle`, or null.
  static CStatusState* For(const platform::FileHandle& handle);
  // Takes the lines of `text` (each ended by CR LF); lasting: all of
  // them are kept ahead of the block (an entry's failure lines).
  void Take(const std::u16string& text, bool lasting = false);
  // Writes the state now.
  void Flush();

 private:
  void WriteLocked(bool final);

  platform::FileHandle& m_handle;
  std::int64_t m_intervalMs;
  std::int64_t m_lastWrite = 0;   // steady clock, ms
  std::uint64_t m_end = 0;        // bytes: where the block starts
  size_t m_highWater = 0;         // characters the block took at most
  bool m_dirty = false;
  std::vector<std::pair<std::u16string, std::u16string>> m_lines;  // code, whole line
  std::mutex m_mutex;
};

// The job's report folder "<data>\Reports\Backup\Standard\<name>_<id>_report",
// or the same with ".1", ".2" ... when that path exists; answers the number
// used (0 for the plain name). The folder is not created here.
int MakeReportFolderName(DWORD jobId, const CString& jobName, CString& folder);

// Status and report files name the job's files: owner root, the
// administrators' group and mode 0640, and read access for the user the
// calling thread works as (the job's own user while it acts for one), so a
// user sees the reports of their own jobs and of no one else's. Called right
// after the file was created; nothing happens unless the process is root.
void ShareReportFile(const platform::FileHandle& handle);

// Creates (or empties) a status or report file and shares it as above.
platform::FileHandle CreateSharedReportFile(const CString& path);

// Rewinds the file and writes FF FE.
void WriteUnicodeMark(platform::FileHandle* handle);
// The text and CR LF.
void SendStatusLine(platform::FileHandle& handle, const CString& text);
// The text of the string id and CR LF.
void SendStatusString(platform::FileHandle& handle, UINT id);
// The text of the string id followed by `value`, and CR LF: one coded line.
void SendStatusString(platform::FileHandle& handle, UINT id, const CString& value);

// The opening lines of a report. Compression and encryption are shown as
// YES or NO (non-zero is YES) only when optionsFlag is 1.
void WriteFileReportHeader(platform::FileHandle& handle, const CString& jobName, const CString& startDate,
                           const CString& startTime, DWORD compression, DWORD encryption, std::int64_t fileCount,
                           const CString& sizeText, int optionsFlag);

// The percent, speed and remaining-time lines after `entry` has been stored:
// adds its stored size to *storedTotal and its file size to *sizeTotal.
// startTime and nowSeconds are seconds since 1970; nowSeconds 0 reads the
// clock. The remaining time shows whole hours without a day limit.
void WriteProgressLine(platform::FileHandle& handle, DWORD unused, std::uint64_t* storedTotal,
                       std::uint64_t* sizeTotal, const std::uint64_t* plannedTotal, const CCatalogEntry* entry,
                       const std::int64_t* startTime, std::int64_t nowSeconds = 0);

// The lines that say what a set keeps besides plain files and folders:
// `kinds` counts the file entries of each kind (kFileKind*, `count` of
// them); a kind of none has no line.
void WriteFileKindLines(platform::FileHandle& handle, const QWORD* kinds, size_t count);

// The text after "KPL026; Remaining: " for `left` bytes at `speed` bytes a
// second: whole hours without a day limit, minutes and seconds. Until a
// speed is known (0 or less: nothing stored yet, or no second elapsed with
// data) no time is shown, rather than the bytes left read as seconds.
CString RemainingTimeText(std::uint64_t left, std::int64_t speed);

// "KPL027; File percent: n" of one entry; only a percent above *lastPercent
// is written, and nothing after 100. *lastPercent starts at 0 per entry.
void WritePercentLine(platform::FileHandle& handle, std::int64_t total, std::int64_t done, int* lastPercent);

// The two failure lines of one entry and an empty line. The reason is the
// text of errorId, or the system message of errorId when systemError is
// set; errorId 0 gives "Cannot read file!" (backup) or "Restore failed!"
// (restore).
void WriteBackupFailedLine(platform::FileHandle& handle, const CString& path, DWORD errorId, BOOL systemError);
void WriteRestoreFailedLine(platform::FileHandle& handle, const CString& path, DWORD errorId, BOOL systemError);
void WriteNameTooLongLine(platform::FileHandle& handle, const CString& path);

// The closing lines for the job's result, "End Job Report", then closes the
// file (the handle is invalid afterwards). volumeNames is listed when
// multiVolume is set; resultDetail follows the text of a failed result (the
// FTP server's reply after "ftp error:").
void WriteFileReportFooter(platform::FileHandle* handle, int result, std::int64_t byteTotal, const CString& endTime,
                           BOOL multiVolume, const std::vector<CString>& volumeNames,
                           const CString& resultDetail = CString());

// Diagnostics on the process's console only, never into a report or the log.
void PrintConsolePair(const CString& label, const CString& value);
void PrintLastErrorLine();
