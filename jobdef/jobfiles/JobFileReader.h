// CJobFileReader loads a job file back into the job document so that the
// user can edit or rerun the job: the document's settings and schedules
// from the attributes, the sources and destinations as location items
// handed to the loaded-job items for the wizard pages, then the page of the
// job kind. A file that does not load, or holds what the document cannot
// (CheckJobFileLimits), is refused with message 57719 and its reason before
// anything of the document changes. It also reads a continuous protection
// job from the service's job object. One reader per document, on the
// user-interface thread.
#pragma once

#include "jobdef/JobDefXml.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/ContinuousJob.h"
#include "jobdef/jobfiles/JobFileEnvironment.h"
#include "vaultdesk/jobs/LoadedJobItems.h"

inline constexpr UINT kMsgJobFileNotLoaded = 57719;

class CJobFileReader {
 public:
  explicit CJobFileReader(CTarvik32Doc& document, JobFileEnvironment environment = {});

  // 1 when the file was loaded and read; 0 after message 57719 (the
  // document unchanged). A job that lacks what its kind needs (a source, a
  // destination) loads with a warning that names it.
  int LoadJobFile(const CString& path);
  // The continuous job `job` into the document; nothing for null.
  void ReadContinuousJob(IJob* job);
  // ReadContinuousJob, then the backup page, reloaded from the document.
  void OpenContinuousJob(IJob* job);

  CString DecodePassword(const CString& stored) const;

  // What the last load warned about (empty when nothing was missing).
  const CString& Warning() const { return m_warning; }
  // The last file loaded was a restore job (file or image).
  bool LoadedRestoreJob() const { return m_loadedRestoreJob; }

 private:
  void ReadJobHeader(LONG major, LONG minor);
  void ReadBackupJob(LONG minor);
  void ReadFileBackupJob(LONG minor);
  void ReadImageBackupJob(LONG minor);
  void ReadFileBackupOptions();
  void ReadImageOptions();
  void ReadDiscOptions(DiscOptions& disc);
  void ReadMigrationJob();
  void ReadRestoreJob(LONG major);
  LocationItemList ReadSources(int* firstDiskNumber = nullptr);
  int ReadBackupDestinations(LocationItemList& out);
  void ReadFileBackupDestinations();
  LocationItemList ReadTargetDestinations(bool mapUnc);
  void ReadContinuousScripts(IJob& job);
  void ReadContinuousSchedule(IJob& job);
  void Warn(const CString& what);
  CLoadedJobItems& Items() { return *m_document.GetLoadedJobItems(); }

  CTarvik32Doc& m_document;
  JobFileEnvironment m_environment;
  CJobDefXml m_xml;
  bool m_loadedRestoreJob = false;
  CString m_key;
  CString m_path;
  CString m_warning;
};
