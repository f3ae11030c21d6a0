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

#include <vector>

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

// What the first half of the completion leaves for the second.
struct SetCompletion {
  QWORD totalStored = 0;              // the stored sizes of the entries in the catalog
  bool spanning = false;
  std::vector<CString> volumeNames;   // the closed volumes of a spanning set
  std::vector<CString> writtenVolumes;  // every volume this run made on a folder
};

// The first half of the completion: the set's closing blocks, the
// verification and the total lines; a write or verification failure
// replaces the job result. The volume is closed afterwards.
SetCompletion CompleteLocalSet(LocalSinkState* sink, CBackupJobContext* job);

// The second half: the result and end lines, the removal of a failed set,
// the report footer and the mail. The runner calls it once the set's
// descriptor is in place (or cannot be), so that no report says the set
// was saved before it can be found.
void EndLocalSetReport(CBackupJobContext* job, const SetCompletion& completion);

// Both halves at once, for a set that gets no descriptor.
void FinishLocalBackup(LocalSinkState* sink, CBackupJobContext* job);

// The last resort when FinishLocalBackup itself failed (out of memory): the
// run's own volumes are closed and removed, the status file gets the error
// end line as far as it can, and both report files are closed. Never throws.
void AbandonLocalBackup(CBackupJobContext* job) noexcept;
