// The settings the file backup engine takes from a job file (Jobs\<id>.bjf),
// read once into plain values: a missing integer reads as 0, a missing text
// as empty text. The FTP password is decoded with the job-password key; the
// job password stays in its stored form, since its text is the set's key
// material. Plain values; loading uses its own document, any thread.
#pragma once

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

// The engine's result when a job file cannot be used ("KPL113; Failed to
// load job file!").
inline constexpr int kResultJobFileNotLoaded = 1113;

struct EngineJobNode {
  CString path;
  CString sharePath;
  LONG hdNumber = -1;
};

struct EngineJobHost {
  CString name;
  CString ip;
  std::vector<EngineJobNode> nodes;
};

struct EngineJobSettings {
  // job_def
  LONG id = 0;
  CString name;
  CString description;
  LONG majorType = 0;
  LONG minorType = 0;
  LONG state = 0;
  ULONGLONG spanSize = 0;  // MiB, 0 for no span limit
  bool verification = false;
  bool compression = false;
  bool compare = false;
  bool outlook = false;
  bool openFile = false;
  bool coverForge = false;
  CString password;        // stored form, not decoded
  LONG keySize = 0;        // as written
  LONG engineKeySize = 128;  // 128, 192 or 256, as the cipher is set up
  CString preJobScript;
  CString postJobScript;
  LONG replace = 0;
  bool accumulativeRestore = false;
  // Threads of the file backup's and restore's pipeline; 0: the cores the
  // process may run on.
  LONG workers = 0;

  JobScheduleValues schedule;

  std::vector<EngineJobHost> sources;

  CString destinationHost;
  CString destinationIp;
  CString destinationMedia;
  CString cdMapFile;
  std::vector<CString> destinationPaths;

  bool eject = false;
  CString containData;
  CString method;
  CString discName;
  CString speed;

  CString filterTypes;
  std::vector<CString> filterTypeList;
  bool filterAction = false;

  CString ftpHost;
  CString ftpUser;
  CString ftpPassword;     // decoded
  LONG ftpPort = 0;

  CString email;
  CString from;

  std::vector<CString> snapshotPaths;

  CString backupFilePath;
  CString backupFileHost;
  CString backupFileIp;
};

// Reads the settings of a loaded document.
void ReadEngineJobSettings(CJobDefXml& job, EngineJobSettings& settings);

// Loads the job file into `job` and reads it. 0, or kResultJobFileNotLoaded
// when the file cannot be read, is no well-formed XML or its root is not
// `job_def`; `settings` is then left as it was.
int LoadEngineJobSettings(const CString& path, CJobDefXml& job, EngineJobSettings& settings);

// The cores this process may run on (sched_getaffinity), at least 1.
int AvailableCores();

// The threads a job's worker setting gives: the setting, or for 0 (or less)
// the available cores; never more than 64.
int ResolveWorkerCount(LONG setting);
