// A job definition document (root `job_def`) for one write or one read:
// created with the UTF-8 declaration, filled or loaded, saved or read.
// Copies share the document until one of them loads another file; elements
// taken from it keep their document alive. One thread at a time.
#pragma once

#include "jobdef/JobXmlElement.h"
#include "jobdef/JobXmlNodeList.h"

#include <memory>
#include <string>

class CJobDefXml {
 public:
  CJobDefXml();

  // The document element; `job_def` is created when the document has none.
  CJobXmlElement GetRoot();
  // The root's children, created on demand.
  CJobXmlElement GetSchedule();
  CJobXmlElement GetSource();
  CJobXmlElement GetDestination();
  CJobXmlElement GetOpticalDisk();
  CJobXmlElement GetMigration();
  CJobXmlElement GetFilter();
  CJobXmlElement GetFtp();
  CJobXmlElement GetBackupFile();
  CJobXmlElement GetNotification();
  CJobXmlElement GetSnapshotGroup();

  HRESULT SetName(const CString& name);
  // The root's `cover_forge` is non-zero.
  bool GetCoverPrinting();

  // Paths in Windows form ("C:\...\Jobs\12.bjf"); an absolute Linux path is
  // taken as it is. True only when the whole file was read and parsed; after
  // a failure the document is empty and GetLastResult says why.
  bool Load(const CString& path);
  // Writes through a temporary file in the same folder renamed into place,
  // so a failed save leaves the previous file intact.
  bool Save(const CString& path);
  // The bytes Save writes, for callers that create the file themselves.
  bool SaveToText(std::string& text);

  HRESULT GetLastResult() const { return m_hr; }
  void SetLastResult(HRESULT hr) { m_hr = hr; }
  // After a Load that found no XML: where and what ("line 4, column 3:
  // start-end tags mismatch"); empty otherwise.
  const std::string& GetParseError() const { return m_parseError; }

 private:
  CJobXmlElement GetRootChild(const char16_t* tag);

  std::shared_ptr<CJobXmlDocument> m_document;
  CJobXmlElement m_root;
  HRESULT m_hr = S_OK;
  std::string m_parseError;
};
