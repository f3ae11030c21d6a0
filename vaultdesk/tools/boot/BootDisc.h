// The boot disc tool without a window: a drive chosen with the erase
// dialog's compact form, a job of its own name written for it and handed to
// the scheduler, then the jobs page showing it. Each step the tool takes
// outside the document is a member of BootDiscSteps.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <ctime>
#include <functional>

class CTarvik32Doc;

namespace vaultdesk::tools {

// "CreateBoot_YYYYMMDD_hhmmss" of the local time; a name a job already has
// gets "_2", "_3", ... so two boot discs made in one second stay two jobs.
CString BootDiscJobName(const std::tm& local, const std::function<bool(const CString&)>& nameExists);

struct BootDiscSteps {
  // The erase dialog in its compact form: true with the drive ("X:").
  std::function<bool(CString& drive)> chooseDrive;
  std::function<bool(const CString& name)> jobNameExists;
  // Writes the job file for the drive; the document then holds its path.
  std::function<BOOL(CTarvik32Doc& document, const CString& drive)> writeJob;
  // Hands the job file to the scheduler: 0 when it took it.
  std::function<int(const CString& jobFile)> sendJob;
  // The jobs page shows the job, the backup page re-reads the document and
  // the frame turns to the jobs page.
  std::function<void(const CString& jobFile)> showJob;
};

enum class BootDiscResult { Cancelled, NotWritten, NotSent, HandedOver };

// Runs the tool over the document at local time `local`.
BootDiscResult CreateBootDiscJob(CTarvik32Doc& document, const std::tm& local, const BootDiscSteps& steps);

}  // namespace vaultdesk::tools
