// Finding the sets of a restore job and opening each at its first volume,
// shared by the local and the remote restore. Each writes its failure line
// into the job's status file and answers the job's result code. Also the
// names and opening lines of a restore's status and report files, which
// every restore (of either set format) writes alike.
#pragma once

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetReader.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/restore/RestoreCatalogWalk.h"
#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <vector>

// The volumes of the job's set, or of its chain for an accumulative
// restore, from the descriptor (existing only) or the path itself. 0, 1131
// when the descriptor does not open, 1132 when it cannot be read.
DWORD ListRestoreVolumes(const CString& setPath, bool accumulative, RestoreJobState& job, CJobLog& log,
                         std::vector<CString>* names);

// Opens the set of `name` at its first volume that is there: `trailer` is
// that volume's, `following` the set's volumes after it in order, its last
// included (an empty name when the last volume is gone: the set is then
// found through the volumes that spanning closed beside it). Each volume
// that is not there, cut short or unreadable is reported (and the job's
// volume error set) instead of ending the job; 1121 when the user cancels a
// volume request.
DWORD OpenRestoreSetAtFirstVolume(const CString& name, IVolumeLocator* locator, CSetFile& volume, CString* located,
                                  VolumeTrailer* trailer, std::vector<CString>* following, CJobLog& log,
                                  RestoreJobState& job);

// The status and report file names of a restore job,
// "<data>\Reports\Restore\Standard\<name>_<id>.txt" and "<name>_<id>_report.txt",
// or the same with ".1", ".2" ... while a report of that name exists. The
// folder is made; the caller acts as the service.
void MakeRestoreReportPaths(const CString& dataFolder, const CString& jobName, unsigned id, CString* statusPath,
                            CString* reportPath);

// The opening lines of a restore's status or report file, from the report's
// first line to the kind of destination; the restore of the older set
// format writes no product line.
void WriteRestoreOpeningLines(platform::FileHandle& file, const CString& jobName, const CString& startText,
                              bool productLine);

// The file count, the size and the blank line that end the opening;
// answers the size as written.
CString WriteRestoreCountLines(platform::FileHandle& file, LONGLONG count, QWORD bytes);
