// The end of every disc backup job that got as far as its report files:
// the last volume's trailer, the catalog descriptor on the disc, the local
// map files of an incremental set (the map descriptor with the chain of all
// runs, and a copy of the last trailer as the map catalog), the final
// verification, cover and eject; then in every case the end lines, the
// report footer and mail, and the release of the drive libraries. The
// job's thread alone calls it.
#pragma once

#include "auxcore/disc/DiscJobContext.h"
#include "platform/core/String.h"

#include <vector>

// The job's result (0, a report-text id or -1).
int FinishDiscBackup(DiscSinkState* state, CDiscJobContext* job);

// The descriptor "<title>.QBS" beside the last volume on the disc: 0 or the
// library's answer.
int WriteDiscCatalogDescriptor(const CString& discPath, CDiscJobContext* job);

// The map files of an incremental set: 0, 1133 or -1.
int WriteDiscMapFiles(const CString& discPath, CDiscJobContext* job);

// The map files of run n of a job, named after the job's map path cut
// before its last "_" (the job name) and the run number, so that each run
// finds the one of the run before: "<cut>_map.QBS" for run 0,
// "<cut>.<n>_map.QBS" after; the map catalog the same with ".QBF".
CString DiscMapDescriptorName(const CString& mapPath, int runNumber);
CString DiscMapCatalogName(const CString& mapPath, int runNumber);

// The map path a job without one uses: "<data>\Reports\Backup\Standard\<job name>_map.QBS".
CString DefaultDiscMapPath(const CString& jobName);

// The time an incremental disc run compares files with: when the newest
// earlier run of the map chain began its walk, read from its map catalog.
// False when the chain has no earlier run.
bool FindPreviousDiscSetTime(const CString& mapPath, FILETIME* time);

// Reads a previous map descriptor strictly: every count and length against
// the file, every name within its 520-byte room. 0 with the names a new
// chain keeps, or -1.
int ReadDiscMapChain(const CString& path, std::vector<CString>* chain);
