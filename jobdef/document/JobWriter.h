// The writer interface of the job document's Save command: the document
// makes one writer per command through the factory the application sets
// (the job file writers implement it) and calls the write of the job kind
// on the path the user chose. Each write answers 1 when the job was handed
// to the store, 0 when a step refused (nothing is saved then).
//
// A writer lives for one command, on the user-interface thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <memory>

class CTarvik32Doc;

class IDocumentJobWriter {
 public:
  virtual ~IDocumentJobWriter() = default;
  virtual BOOL WriteFileBackupJob(const CString& path) = 0;
  virtual BOOL WriteImageBackupJob(const CString& path) = 0;
  virtual BOOL WriteMigrationJob(const CString& path) = 0;
  virtual BOOL WriteRestoreJob(const CString& path) = 0;
  // The Save As path (empty for a new job) is the writer's target.
  virtual BOOL WriteImageRestoreJob(const CString& path) = 0;
};

using JobWriterFactory = std::function<std::unique_ptr<IDocumentJobWriter>(CTarvik32Doc& document)>;
