// The write side of the protection service's job objects, as the backup
// wizard's start page makes and changes continuous jobs: a new job object
// or one of the controller's list, its texts, revisions, filter, protected
// directories with their files, schedule and flags, activation, and the
// controller's Add. Every call answers S_OK or the failure's HRESULT;
// ErrorText() then holds the service's own words (the bus error's name and
// message). Abstract: the service's bus proxy (CTwinsvcJobs) implements it.
// One thread.
#pragma once

#include "jobdef/jobfiles/ContinuousJob.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <string>
#include <vector>

class IContinuousJobWrite {
 public:
  virtual ~IContinuousJobWrite() = default;

  enum class Text { kName, kDescription, kPreJobScript, kPostJobScript, kDestination };
  enum class Flag { kRetainFullPath, kSynchDeletion };

  virtual HRESULT PutText(Text field, const CString& value) = 0;
  virtual HRESULT PutRevision(ULONG revisions) = 0;
  virtual HRESULT SetFilterPattern(bool include, const CString& pattern) = 0;
  virtual HRESULT PutFlag(Flag flag, bool on) = 0;
  virtual HRESULT Activate(bool active) = 0;

  // The protected directories, 1-based as the service counts them.
  virtual HRESULT ClearDirectories() = 0;
  virtual LONG DirectoryCount() = 0;
  virtual CString DirectoryPath(LONG index) = 0;
  // The files of directory `index`; none when it is protected whole.
  virtual std::vector<CString> DirectoryFiles(LONG index) = 0;
  // One more file of directory `index`.
  virtual HRESULT AddFile(LONG index, const CString& name) = 0;
  // A new directory source for `path`, with `file` as its one file when not
  // empty (else the directory is protected whole), added to the job.
  virtual HRESULT AddDirectory(const CString& path, const CString& file) = 0;

  virtual HRESULT PutCategory(LONG category) = 0;
  virtual HRESULT PutStartAt(DATE start) = 0;
  virtual HRESULT PutEveryTime(ULONG every) = 0;
  virtual HRESULT PutWeekday(BYTE mask) = 0;
  virtual HRESULT PutDay(WORD day) = 0;

  // The id the service gave the job; 0 before it was listed.
  virtual LONG Id() = 0;
  // The bus object (for the job manager's record).
  virtual std::string ObjectPath() const = 0;
  virtual const CString& ErrorText() const = 0;
};

class IContinuousJobService {
 public:
  virtual ~IContinuousJobService() = default;
  // A new job object (ProgId "Twinsvc.Job"); null with `hr` and ErrorText().
  virtual std::unique_ptr<IContinuousJobWrite> NewJob(HRESULT& hr) = 0;
  // A job of the controller's list by its bus object; null when it does not
  // answer.
  virtual std::unique_ptr<IContinuousJobWrite> OpenJobForWrite(const std::string& jobObject, HRESULT& hr) = 0;
  // The controller's Add.
  virtual HRESULT AddToController(IContinuousJobWrite& job) = 0;
  virtual const CString& ServiceErrorText() const = 0;
};

// The HRESULT a bus error carries ("Keepline.Twinsvc.Error" with
// "0x%08X"); E_FAIL for any other error (access denied, no service).
HRESULT HResultOfBusError(const std::string& name, const std::string& message);
