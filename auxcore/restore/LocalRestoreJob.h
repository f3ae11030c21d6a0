// The local restore job of the file engine: reads the restore job file,
// hands sets of an older format to the legacy restore, and otherwise restores
// the selected entries of a set, or of a job's whole chain of sets, to the
// places recorded in the set or under a chosen folder, with its status and
// report files, log lines and report mail. The engine object that the
// StartLocalRestore export makes runs one per call, on the caller's thread;
// the job keeps its own state and borrows the engine's job log and the job
// slot's command word.
#pragma once

#include "auxcore/backup/SetReader.h"
#include "common/JobContext.h"
#include "common/JobLog.h"
#include "platform/core/Win32Types.h"

#include <functional>

class CLocalRestoreJob {
 public:
  // Restores a set of a format below 5 for the job id: its result is the job's.
  using LegacyRestore = std::function<int(int jobId)>;

  CLocalRestoreJob(CJobLog& log, JobCommandWord* commandWord, LegacyRestore legacy, IVolumeLocator* locator)
      : m_log(log), m_commandWord(commandWord), m_legacy(std::move(legacy)), m_locator(locator) {}
  CLocalRestoreJob(const CLocalRestoreJob&) = delete;
  CLocalRestoreJob& operator=(const CLocalRestoreJob&) = delete;

  // Runs the job of "<data>\Jobs\<id>.bjf". 0 when every selected entry was
  // restored, else the string id of the result's text (1107 job file, 1131
  // report files or first volume, 1034 no console user, 1121 cancelled,
  // 1132, 8106, 1141 some entries not restored) or the legacy restore's result.
  DWORD Run(void* owner, int jobId);

 private:
  CJobLog& m_log;
  JobCommandWord* m_commandWord;
  LegacyRestore m_legacy;
  IVolumeLocator* m_locator;
};
