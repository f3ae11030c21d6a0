// The backup sets the user's own backup jobs wrote, found from the job
// files of the data folder's "Jobs" folder (any case of ".bjf"): one
// record per job of the wanted kind with its set path, size and date texts,
// and the path routines of numbered set files. Reads files only; keeps
// nothing between uses. Main thread only.
#pragma once

#include "vaultdesk/jobs/JobStatusRecord.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

namespace vaultdesk::restore {

class CBackupSetLocator {
 public:
  // `kind` is the job_def major type to list (1 file backups, 3 image
  // backups); `dataFolder` in Windows form, empty for the machine's.
  explicit CBackupSetLocator(int kind, CString dataFolder = {});
  ~CBackupSetLocator();
  CBackupSetLocator(const CBackupSetLocator&) = delete;
  CBackupSetLocator& operator=(const CBackupSetLocator&) = delete;

  // Rereads every job file and hands out the records (owned by the
  // locator) in ascending job id order; answers their number.
  int Enumerate(std::vector<JobStatusRecord*>& out);
  void Clear();

 private:
  JobStatusRecord* ReadJob(int jobId) const;

  int m_kind;
  CString m_dataFolder;
  std::vector<JobStatusRecord*> m_records;
};

// The highest-numbered file of the set `setPath` names ("D:\Sets\Docs.QBS"
// -> "D:\Sets\Docs.10.QBS"; a "_map" set -> its newest map catalog); the
// path unchanged when none exists, empty without a folder part.
CString LatestNumberedPath(const CString& setPath);
// "D:\Sets\Docs.3.QBS" -> "D:\Sets\Docs.QBS"; a part after the last dot
// that is not all digits stays.
CString SetPathWithoutVolumeNumber(const CString& catalogPath);

// When job `jobId`'s set lies on an FTP server: true with its host, user
// and port (0 when the job names none).
bool JobFtpLocation(const CString& dataFolder, int jobId, CString& host, CString& user, WORD& port);

// The desktop's one size text (vaultdesk::FormatSize).
CString SetSizeText(ULONGLONG bytes);
// The set's total bytes: the newest run's volumes of a file set, the one
// file of an image set.
ULONGLONG SetSizeOf(const CString& setPath);
// The file's last write in the desktop's one date style
// (vaultdesk::FormatDateTime); empty when the file is not there.
CString SetDateText(const CString& setPath);
// A twelve-hour form of "yyyy-mm-dd hh:mm": "2006-05-17 2:05PM",
// "2006-05-17 09:30AM", noon "12:30PM", midnight "12:05AM". Other texts
// come back unchanged.
CString TwelveHourDateText(const CString& text);
// 1 when the user's time locale is en_US ("ENU"), 0 for another language,
// -1 when none can be read. `localeName` overrides the environment's.
int TwelveHourFlag(const char* localeName = nullptr);

}  // namespace vaultdesk::restore
