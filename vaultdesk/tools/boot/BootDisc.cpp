/*
 * Makes a boot disc job by borrowing the given document: its job fields are overwritten, the steps
 * write, send and show the file, and the save command and backup options are then set again.
 * Cancelling the drive choice returns before the document is touched.
 */
#include "vaultdesk/tools/boot/BootDisc.h"

#include "jobdef/document/DocumentTypes.h"
#include "jobdef/document/Tarvik32Doc.h"

namespace vaultdesk::tools {

CString BootDiscJobName(const std::tm& local, const std::function<bool(const CString&)>& nameExists) {
  CString name;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 11 stand for December 2024.
  name.Format(u"%s_%d%02d%02d_%02d%02d%02d", u"CreateBoot", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
              local.tm_hour, local.tm_min, local.tm_sec);
  if (!nameExists || !nameExists(name)) return name;
  for (int suffix = 2;; ++suffix) {
    CString candidate;
    candidate.Format(u"%s_%d", name.GetString(), suffix);
    if (!nameExists(candidate)) return candidate;
  }
}

BootDiscResult CreateBootDiscJob(CTarvik32Doc& document, const std::tm& local, const BootDiscSteps& steps) {
  CString drive;
  if (!steps.chooseDrive || !steps.chooseDrive(drive) || drive.IsEmpty()) return BootDiscResult::Cancelled;
  const CString name = BootDiscJobName(local, steps.jobNameExists);
  // The media writer takes the boot disc's fixed contain-data choice.
  document.SetSaveCommand(1);
  document.m_jobKind = kJobKindImage;
  document.m_imageType = 1;
  document.m_backupJobName = name;
  document.m_jobNameCopy = name;
  // A new job: the job being edited, if any, keeps its own file.
  document.m_jobId = 0;
  // Emptied so that a path found after writeJob must come from that call.
  document.m_jobFilePath.Empty();
  BootDiscResult result = BootDiscResult::NotWritten;
  if (steps.writeJob && steps.writeJob(document, drive) && !document.m_jobFilePath.IsEmpty()) {
    const CString jobFile = document.m_jobFilePath;
    result = steps.sendJob && steps.sendJob(jobFile) == 0 ? BootDiscResult::HandedOver : BootDiscResult::NotSent;
    // Runs after a failed handover too, since the file has been written.
    if (steps.showJob) steps.showJob(jobFile);
  }
  document.SetSaveCommand(0);
  document.LoadBackupOptions();
  return result;
}

}  // namespace vaultdesk::tools
