// The writers of the job kinds CJobFileWriter does not write itself: image
// backups of volumes and whole disks, the boot disc the utilities page
// burns, migrations of backup sets, and image restores of a partition or a
// disk. Each writes its parts in a fixed order and stops at the first that
// refuses; all share the file writer's steps, key and store. One writer
// per write, on the user-interface thread.
#pragma once

#include "jobdef/JobDefXml.h"
#include "jobdef/jobfiles/JobFileWriter.h"

#include <vector>

class CImageJobWriter {
 public:
  explicit CImageJobWriter(CJobFileWriter& writer) : m_writer(writer) {}
  // Write, then the shared job options and the store; 1 when saved.
  BOOL WriteImageBackupJob();
  // 1 when every part was written, 0 at the first refusal.
  int Write();

 private:
  void WriteSource();
  int WriteDestination();
  int WriteOptions();

  CJobFileWriter& m_writer;
  CJobDefXml m_xml;
  std::vector<CString> m_volumes;
  bool m_wholeDisk = false;
};

class CBootDiscJobWriter {
 public:
  explicit CBootDiscJobWriter(CJobFileWriter& writer) : m_writer(writer) {}
  BOOL WriteBootDiscJob(const CString& drivePath);
  int Write(const CString& drivePath);

 private:
  CJobFileWriter& m_writer;
  CJobDefXml m_xml;
};

class CMigrationJobWriter {
 public:
  explicit CMigrationJobWriter(CJobFileWriter& writer) : m_writer(writer) {}
  BOOL WriteMigrationJob();
  int Write();

  // The bytes of the backup sets in `folder`: "*.qbf", "*.qpf" and
  // "*.QBS" (without regard to case); 0 for an empty folder name.
  static ULONGLONG GetBackupSetSize(const CString& folder);

 private:
  CJobFileWriter& m_writer;
  CJobDefXml m_xml;
  ULONGLONG m_setSize = 0;
  ULONGLONG m_capacity = 0;
};

class CImageRestoreJobWriter {
 public:
  explicit CImageRestoreJobWriter(CJobFileWriter& writer) : m_writer(writer) {}
  void SetSaveAsPath(const CString& path) { m_saveAsPath = path; }
  // 1 when the job was saved; 0 when a step refused, the user answered No
  // to 854, or the save failed.
  BOOL WriteImageRestoreJob();

 private:
  int WriteDestination();
  int SaveJobFile();

  CJobFileWriter& m_writer;
  CJobDefXml m_xml;
  CString m_saveAsPath;
  CString m_imageFileSystem;
  CString m_targetFileSystem;
  CString m_imagePath;
  CString m_targetPartition;
};
