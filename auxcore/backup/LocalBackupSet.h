// Opening and completing the backup set of one source group: the group's
// status and report files with their opening lines, the first data volume
// (on a folder, a network place or the FTP server) and the computer entry;
// at the end the set's closing blocks, the verification, the archive
// attributes, the result and end lines, the removal of a failed set's
// volumes, the report footer and the report mail. Runs on the group's
// thread; the shared free-space budget is set under the runner's lock.
#pragma once

#include "auxcore/backup/BackupJobContext.h"
#include "auxcore/backup/LocalDataSink.h"
#include "platform/core/String.h"

inline constexpr int kSetUpMissing = 1107;
inline constexpr int kSetUpJobFile = 1113;
inline constexpr int kSetUpNoBuffer = 1102;
inline constexpr int kSetUpNoSpace = 1101;
inline constexpr int kSetUpNoConnection = 1110;
inline constexpr int kSetUpCreateError = 1131;
inline constexpr int kSetUpFtpError = 1140;

// The first volume's name, e.g. "D:\Backups\Daily_PC1_C.QBF" or, from the
// second run on, "D:\Backups\Daily.1_PC1_C.QBF"; an empty destination value
// stands for "c:\bk".
CString MakeFirstVolumeName(const CString& destinationValue, DWORD reportNumber, const CString& computerName,
                            const CString& groupName);

// "n Bytes", "x.xx Kb" or "x.xx Mb".
CString FormatSizeText(QWORD bytes);

// Opens the group's set: 0, or 1107, 1113, 1102, 1101, 1110, 1131 or 1140.
// A code returned once the report files exist has been through
// FinishLocalBackup already. A job result already set on entry (a failed
// reconnection of the network drives) completes the set at once with it.
int SetUpLocalBackup(LocalSinkState* sink, CBackupJobContext* job, const CString& jobFilePath);

// Completes the set with the job result (which a write or verification
// failure may replace) and writes the closing lines.
void FinishLocalBackup(LocalSinkState* sink, CBackupJobContext* job);

// The last resort when FinishLocalBackup itself failed (out of memory): the
// run's own volumes are closed and removed, the status file gets the error
// end line as far as it can, and both report files are closed. Never throws.
void AbandonLocalBackup(CBackupJobContext* job) noexcept;
