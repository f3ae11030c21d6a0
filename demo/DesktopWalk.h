// The demo's walk through the desktop application: on a desktop of its own
// (CDesktopDisplay), Vaultdesk run as the console user defines a file
// backup of a folder in the backup wizard and starts it now, then restores
// the set in the restore wizard into another folder; the steps are driven
// with xdotool on the real controls and read back through Vaultdesk's test
// hook, each wait with a time-out. A screenshot of every step is left in
// the artefact folder. The services of `road` must be running.
#pragma once

#include "demo/Road.h"

#include <sys/types.h>

#include <string>
#include <vector>

struct DesktopWalkSetup {
  std::string programs;   // the folder holding Vaultdesk
  std::string artefacts;  // where the screenshots and Vaultdesk's output go
  // The console user (empty: whoever runs the walk); who owns `source`.
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string source;       // Linux folder directly on drive C:, backed up
  std::string destination;  // Linux folder directly on drive C:, gets the set
  std::string jobName;      // the job's name typed in the wizard
};

struct DesktopWalkResult {
  bool ok = false;
  std::string failure;                  // the step that failed and why
  std::vector<std::string> screenshots; // in step order
  std::string restored;                 // the restored tree's root
  std::string backupReport, restoreReport;
};

// Appends "[scheduler] channel_group" to the machine root's platform.ini
// and names the group the backup service's operator group, so that the
// user of `primaryGroup` may speak to the scheduler and ask the service
// whether a job runs; after Prepare, before the services start.
bool AllowDesktopUser(const CKeeplineRoad& road, gid_t primaryGroup, std::string& failure);

DesktopWalkResult WalkDesktop(CKeeplineRoad& road, const DesktopWalkSetup& setup);

// Seconds (and CPU shares) per round.
struct DesktopBenchFigures {
  bool ok = false;
  std::string failure;
  std::vector<double> startup;        // start until the main frame was painted
  std::vector<double> toJobsPage;     // the jobs page's command until the frame painted it
  std::vector<double> toBackupPage;   // and back to the backup page
  std::vector<double> startToEngine;  // "Start Now" pressed until the engine made the job's report
  std::vector<double> jobSeconds;     // the engine's start until the report's end line
  std::vector<double> followCpu;      // Vaultdesk's CPU time over that span, per second
  std::string followedRow;            // the running job's row as the jobs page showed it
};

// `runs` rounds on the desktop of the walk: Vaultdesk started afresh, the
// jobs page and the backup page shown, a backup of `source` defined and
// started from the backup wizard and followed to its end; then a round not
// counted that reads the jobs page while the job runs.
DesktopBenchFigures BenchDesktop(CKeeplineRoad& road, const DesktopWalkSetup& setup, int runs);
