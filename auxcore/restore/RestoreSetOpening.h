// Finding the sets of a restore job and opening each at its first volume,
// shared by the local and the remote restore. Each writes its failure line
// into the job's status file and answers the job's result code.
#pragma once

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetReader.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/restore/RestoreCatalogWalk.h"
#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

// The volumes of the job's set, or of its chain for an accumulative
// restore, from the descriptor (existing only) or the path itself. 0, 1131
// when the descriptor does not open, 1132 when it cannot be read.
DWORD ListRestoreVolumes(const CString& setPath, bool accumulative, RestoreJobState& job, CJobLog& log,
                         std::vector<CString>* names);

// Opens the set of `name` at its first volume: `trailer` is volume 1's,
// `following` the set's other volumes in order, its last included.
DWORD OpenRestoreSetAtFirstVolume(const CString& name, IVolumeLocator* locator, CSetFile& volume, CString* located,
                                  VolumeTrailer* trailer, std::vector<CString>* following, CJobLog& log,
                                  RestoreJobState& job);
