// The report files of an image job and their lines: the report folder's
// name, and the writers of opening, progress and closing lines. The files
// are UTF-16LE with FF FE and CR LF; the desktop application's job monitor
// parses them, so texts, codes and order are an interface. A null or
// invalid handle writes nothing; write errors are ignored. One thread per
// file at a time.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <vector>

class CJobLog;
class CLogLock;

namespace imgcore {

// "<data>\Reports\Backup\Image\<name>_<id>_report" (restore:
// "...\Reports\Restore\Image\..."), or the first of ".1", ".2", ... appended
// that names nothing yet, into `buffer` of at least 260 characters (cut at
// 259). Characters that cannot stand in a file name, control characters and
// a name of dots only are replaced by "_" in the job name, so the folder
// stays inside the reports folder. A name too long for the buffer is cut
// before "_<id>_report" and the suffix. Answers the suffix used (0: none),
// or -1 with an empty buffer when the first 100,000 are all taken.
int MakeImageReportPath(DWORD jobId, const CString& jobName, char16_t* buffer, bool restore);
// The job name as it stands in a report folder's name.
CString ReportNameOfJob(const CString& jobName);

// A report file of the image engine: owner root, the administrators' group,
// mode 0640 and read access for the job's user, so no other user reads it.
void ShareImageReport(const platform::FileHandle& file);

// The report files of one job: "<folder>\<computer>_<letter>.txt" and
// "<folder>\<computer>_<letter>_report.txt" (without a letter when it is
// 0), created anew, read and write, each starting with FF FE. False, with
// the last error, when one cannot be created (neither is left open).
bool CreateReportFiles(const CString& folder, char16_t letter, platform::FileHandle& progress,
                       platform::FileHandle& report);
// The local computer name as it names report files.
CString ReportComputerName();

// Rewinds the file and writes FF FE.
void WriteUnicodeMark(platform::FileHandle* handle);
// The text, one blank and CR LF.
void SendStatusLine(platform::FileHandle* handle, const CString& text);
// The text of the string id and CR LF.
void SendStatusString(platform::FileHandle* handle, UINT id);

// "KPL024; Percent: n": done * 100 / total, 99 for a total of 0 and at most 99.
void SendPercent(platform::FileHandle* handle, ULONGLONG unused, ULONGLONG done, ULONGLONG total);
// "KPL027; File percent: n" and "KPL024; Percent: n" (each at most 99), each
// only when it grew past the last value written. Answers 0.
int SendFilePercent(platform::FileHandle* handle, ULONGLONG itemTotal, ULONGLONG itemDone, ULONGLONG jobTotal,
                    ULONGLONG jobDone, ULONGLONG* lastItemPercent, ULONGLONG* lastJobPercent);
// "KPL020; The File No.: n" and "KPL021; The File name: name".
void SendFileNumberAndName(platform::FileHandle* handle, ULONGLONG number, const CString& name);

// The seven opening lines, from "KPL001" to "KPL007".
void WriteReportOpening(platform::FileHandle* handle, const CString& jobName, const CString& startDate,
                        const CString& startTime);
// The opening lines and an empty line; the options (compression, encryption, size) only when
// withOptions is 1.
void WriteReportHeader(platform::FileHandle* handle, const CString& jobName, const CString& startDate,
                       const CString& startTime, DWORD compression, DWORD password, const CString& sizeText,
                       int withOptions);
// The closing lines for `result`: 0 success, 1121 cancelled, -1 or a report
// message id for a failure, whose line then ends with `detail` (" <path>:
// <reason>" of a failed system call) when there is one.
void WriteReportResult(platform::FileHandle* handle, int result, ULONGLONG totalBytes, const CString& endText,
                       BOOL segmentList, const std::vector<CString>& segmentNames,
                       const CString& detail = CString());

// Opens the image engine's job log channel: "Vaultsvc.log" in "Logs" beside
// the running program, under the service's lock.
void OpenImageJobLog(CJobLog& log, CLogLock* lock, DWORD jobId);

}  // namespace imgcore
