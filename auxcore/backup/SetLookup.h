// Questions asked of existing sets on a folder destination: the newest
// descriptor of a job, the time of the previous set, a volume's end time and
// a file's format version. Each call opens, reads and closes its files;
// safe on any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

// Given a job's descriptor "x.QBS" (or map descriptor "x_map.QBS"), the one
// with the highest run number beside it ("x.3.QBS", "x.3_map.QBS"), or the
// given path when there is none. FALSE when the given descriptor does not exist.
BOOL FindLatestDescriptor(const CString& path, CString* latest);

// The set time of a descriptor's set: the last own volume's for an
// incremental set, the first own volume's otherwise.
BOOL ReadDescriptorSetTime(const CString& descriptor, FILETIME* time);

// The set time in a volume's ESET, as UTC; a value that is no valid date
// gives 0. FALSE when the file is not a volume or cannot be read.
BOOL ReadSetEndTime(const CString& volume, FILETIME* time);

// When the walk of a volume's set began, as UTC: the date and time that the
// set label ends with (" on mm/dd/yy at h:mm:ss AM", local time of the
// writer, whose bias the SSET keeps), never later than the ESET's time.
// FALSE when the file is no volume or its label ends otherwise.
BOOL ReadSetStartTime(const CString& volume, FILETIME* time);

// The time that an incremental run compares files with: for the newest
// descriptor (FindLatestDescriptor), the earliest start of its own volumes'
// sets (ReadSetStartTime), or ReadDescriptorSetTime when no label tells it.
// TRUE when a previous set was found.
BOOL FindPreviousSetTime(const CString& path, FILETIME* time);

// 5 for a descriptor with the "KPLV500" signature or a volume whose SSET
// says 5 (or whose first FILE record is a computer entry); 0 when unreadable.
int ReadSetFormatVersion(const CString& path);

// A name read from a descriptor, as a path to open: a name beginning with
// "\" or "/" stays when that file exists, else its last component is taken
// in the descriptor's folder; any other name stays as written.
CString ResolveDescriptorVolume(const CString& descriptor, const CString& name);

// The files of a job's own sets in its destination folder: the volumes
// named "<base>[.<N>]_..." and the descriptors "<stem>[.<N>].QBS" (and their
// temporary ".QBS.tmp"), where the base is the destination value without its
// extension and the stem is the descriptor name's.
struct JobSetFiles {
  int highestRun = -1;  // the highest run number any of them carries; -1: none
  // Volumes under one of the job's first-volume names whose trailer is not
  // whole (a run that never completed), and left descriptor temporaries.
  std::vector<CString> unfinished;
};

// `volumeTails` are the tails of the job's first-volume names after the run
// number ("_PC1_C.QBF" for each group); only volumes with one of them are
// judged unfinished, so a volume that spanning closed or another job's file
// is never among them.
JobSetFiles FindJobSetFiles(const CString& destinationValue, const std::vector<CString>& volumeTails);

// True when the volume ends with an ESET that points at an SSET.
bool HasWholeTrailer(const CString& volume);
