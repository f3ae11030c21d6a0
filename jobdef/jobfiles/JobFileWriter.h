// CJobFileWriter turns the job being edited in the job document into a job
// file of a file backup or a file restore, writes the options every backup
// kind shares, holds the job-password key for the stored passwords, and
// hands the finished file to the store (the scheduler, or the Save As path).
// It is also the document's writer for the Save command: the image,
// migration and image-restore writes go to their own writer classes
// (ImageJobWriters.h). One writer per write, on the user-interface thread.
#pragma once

#include "jobdef/JobDefXml.h"
#include "jobdef/document/JobWriter.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/JobFileEnvironment.h"

#include <string_view>
#include <vector>

class CHostNode;
class CCheckTreeModel;

// String ids of the texts the writers show.
inline constexpr UINT kMsgIntervalZero = 1413;
inline constexpr UINT kMsgDestinationInSource = 503;
inline constexpr UINT kMsgMediumTooSmall = 857;
inline constexpr UINT kMsgFileSystemsDiffer = 854;
inline constexpr UINT kMsgImageFileText = 488;

// The kind argument of SaveJobFile.
inline constexpr int kSaveKindFileBackup = 0;
inline constexpr int kSaveKindFileRestore = 1;
inline constexpr int kSaveKindMigration = 2;
inline constexpr int kSaveKindImage = 3;

// The job kinds WriteJobOptions tells apart (the document's job kinds).
inline constexpr int kOptionsFileBackup = 1;
inline constexpr int kOptionsImage = 3;

class CJobFileWriter : public IDocumentJobWriter {
 public:
  explicit CJobFileWriter(CTarvik32Doc& document, JobFileEnvironment environment = {});

  // 1 when the job file was saved (handed to the scheduler, or written to
  // the Save As path); 0 when a step refused (nothing is saved then) or the
  // save failed (the store has said why). An empty path is a new job, which
  // goes to the scheduler; any other path is the Save As target.
  BOOL WriteFileBackupJob(const CString& path) override;
  BOOL WriteRestoreJob(const CString& path) override;
  BOOL WriteImageBackupJob(const CString& path) override;
  BOOL WriteMigrationJob(const CString& path) override;
  BOOL WriteImageRestoreJob(const CString& path) override;
  // The utilities page's boot disc, burnt to the drive `drivePath`
  // ("F:\"); `path` as for the others.
  BOOL WriteBootDiscJob(const CString& drivePath, const CString& path = {});

  // The stored-password form with this writer's key.
  void ScramblePassword(char16_t* units, size_t count) const;
  void UnscramblePassword(char16_t* units, size_t count) const;
  CString EncodePassword(const CString& text) const;

  // The steps, each on `xml`; those that can refuse answer 0 after their
  // message.
  void WriteJobOptions(CJobDefXml& xml, int kind);
  int WriteMediaOptions(CJobDefXml& xml);
  // The backup schedule steps: the category, date, time and interval, a
  // refusal (1413) when both interval fields are 0, the monthly day and the
  // weekdays. `category` overrides the record's when not 0 (boot discs).
  int WriteBackupSchedule(CJobDefXml& xml, const JobSchedule& schedule, bool monthlyDay = true, DWORD category = 0);
  int WriteBackupDestination(CJobDefXml& xml);
  void WriteBackupSources(CJobDefXml& xml);
  void WriteRestoreSources(CJobDefXml& xml);
  void WriteSourceHost(CHostNode& node, CJobXmlElement& host);
  void WriteSourceNodes(CHostNode& node, CJobXmlElement& filesystem);
  void WriteRestoreDestination(CJobDefXml& xml);
  void WriteRestoreSchedule(CJobDefXml& xml);
  void WriteBackupFile(CJobDefXml& xml);
  void WriteAccumulativeRestore(CJobDefXml& xml);
  void WriteNotification(CJobDefXml& xml);
  void WriteFtp(CJobDefXml& xml);
  // The optical disc options of a file, image or migration job: 0 when the
  // user cancelled a disc dialog.
  int WriteOpticalDiscOptions(CJobDefXml& xml, DiscOptions& disc, bool emergency);
  bool IsIpAmongSourceHosts(CJobDefXml& xml, const CString& ip);
  CString GetBackupMapFilePath();
  CString GetImageMapFilePath();

  // Gives the job its name and id attributes by `kind` and stores it; 1
  // when it was saved or handed over.
  int SaveJobFile(CJobDefXml& xml, int kind);

  CTarvik32Doc& Document() const { return m_document; }
  const JobFileEnvironment& Environment() const { return m_environment; }
  IUiServices& Ui() const { return m_document.Ui(); }
  const CString& TargetPath() const { return m_targetPath; }
  void SetTargetPath(const CString& path) { m_targetPath = path; }
  // The optical drive list entry whose drive path is `path` (trimmed,
  // without regard to case and a trailing "\"), or null.
  const COpticalDriveEntry* FindOpticalDrive(const CString& path);

 private:
  void WriteSourceHosts(CJobDefXml& xml, CCheckTreeModel* selection);

  CTarvik32Doc& m_document;
  JobFileEnvironment m_environment;
  CString m_key;
  CString m_targetPath;
  std::vector<CString> m_writtenSources;
  std::vector<COpticalDriveEntry> m_drives;
  bool m_drivesTaken = false;
};

// The factory the application gives the document for its Save command.
JobWriterFactory MakeJobFileWriterFactory(JobFileEnvironment environment = {});

// `path` lies inside `folder`, or is it: whole components, without regard
// to case ("C:\Data2\" is not inside "C:\Data").
bool PathInside(const CString& path, const CString& folder);
