// The job name as report and status file names carry it. Every writer of a
// job's reports and the scheduler's delete of them go through this one
// routine, so the names they build and the names they look for agree.
#pragma once

#include "platform/core/String.h"

// Characters a file name cannot hold (\ / : * ? " < > |), control
// characters and a name of dots only become "_", so a name built on it
// names an entry of one folder only.
CString ReportNameOfJobName(const CString& jobName);
