// The disc backup job: reads Jobs\<id>.bjf, runs the pre-job script, counts
// the selected sources, opens the report files and the first data volume on
// the disc of the writer drive that the destination names, walks all
// selected sources in order onto as many discs as needed, and ends the set
// (DiscBackupCompletion.h). Everything runs on the caller's thread, which
// blocks on the prompt program whenever the user is asked.
#pragma once

#include "auxcore/disc/DiscJobContext.h"
#include "common/JobContext.h"
#include "platform/core/String.h"

// The first data volume's name on the disc, by set kind (1 full, 2
// incremental), write mode and run number: "<base>.<n>.QBF" for appends
// after the first run and for every incremental overwrite run (n 1), else
// "<base>.QBF".
CString DiscFirstVolumeName(const CString& base, DWORD setKind, char16_t writeMode, DWORD runNumber);

// The base of a disc set's names: the destination path's file title.
CString DiscVolumeBase(const CString& destinationPath);

// 'e' for "append", 'f' for "overwrite" (any case), else 'g' (ask).
char16_t DiscWriteModeOf(const CString& containData);

// Empties a folder of the service's own (files and folders below it,
// read-only ones too) without following links or crossing into another
// file system, then creates it again: false when it cannot be created.
bool EmptyServiceFolder(const CString& folder);

// Opens the set: 0, or the code that ended the job. Every code returned
// once the report files exist has been through the completion already.
int SetUpDiscBackup(DiscSinkState* state, CDiscJobContext* job, const CString& jobFilePath);

// The job (also declared in EngineJobs.h): -1 when the job file or the
// report folder could not be had, or the set-up or the completion failed;
// else 0.
int RunDiscBackupJob(int jobId, JobRunControl* context);
