// Start-up and exit in their order, over seams, so that every step runs in
// a test without a display: settings (message 316 ends), the switches, the
// "i" import (before any window: the file loses its read-only mode, is
// opened through the document, and the program ends), the administrator
// test (message 264 ends), the optical drives, the services that are not
// running (named in a notice line and the log; nothing modal), the probe of
// the outside open-file component; then the frame shows the backup page.
#pragma once

#include "jobdef/document/UiServices.h"
#include "vaultdesk/shell/AppSettings.h"
#include "vaultdesk/shell/CommandLine.h"

#include <functional>
#include <string>
#include <vector>

namespace vaultdesk {

class IStartupSeams {
 public:
  virtual ~IStartupSeams() = default;
  virtual void ShowMessageId(UINT id) = 0;
  // A message of its own text (a refused file argument), shown as the
  // message ids are.
  virtual void ShowMessage(const CString& text) = 0;
  virtual void Log(const std::string& line) = 0;
  virtual bool IsAdministrator() = 0;
  // Opens the job file through a document of its own ("i" only: with
  // windows the file goes into the frame's document); false when it cannot.
  virtual bool OpenThroughDocument(const std::string& file) = 0;
  virtual void BuildDriveLists() = 0;
  virtual bool IsServiceRunning(const char16_t* name) = 0;
  virtual bool BusNameHasOwner(const std::string& name) = 0;
  // The outside open-file component: true when an instance could be made.
  virtual bool ProbeOutsideComponent() = 0;
};

struct StartupResult {
  bool showFrame = false;
  int exitCode = 0;
  CommandLine line;
  AppSettings settings;
  bool probe = false;
  std::vector<std::string> missingServices;
  // The frame's notice line; empty when every service runs.
  std::string notice;
};

// The services whose absence start-up names.
inline constexpr char16_t kSchedulerService[] = u"QvrAgendasvc";
inline constexpr char16_t kBackupService[] = u"QvrVaultsvc";
inline constexpr char kContinuousBusName[] = "Keepline.Twinsvc";

StartupResult RunStartup(const std::vector<std::string>& argv, const std::string& programFolder,
                         const CString& builtVersion, IStartupSeams& seams);

// Message 264 with the administrators' group `group` in its places (the
// group to join and the command that joins it).
CString NotAdministratorText(const CString& group);

// The systemd unit of a service start-up names ("twinsvc" for the bus name).
std::string ServiceUnit(const std::string& name);

// The notice for the services that are missing: a line of their names and
// one of the command that starts them.
std::string MissingServicesNotice(const std::vector<std::string>& missing);

// Why the job file argument cannot be a job file without opening it (it is
// a FIFO, a device, a folder): a sentence naming the path and what to do;
// empty for a regular file or a path that does not exist (the reader then
// says why). Opening a FIFO would wait for a writer before any window.
std::string JobFileArgumentProblem(const std::string& file);

// Why the file argument of a start with windows cannot be read (missing,
// no right to read it): a sentence naming the path, the reason and what to
// do; empty when it can be read.
std::string FileArgumentUnreadable(const std::string& file);

// The job document's windows without a display (the "i" import): every
// message is one log line (its lines joined), and a question takes its
// cautious answer (No, Cancel); the toolkit is never touched.
class HeadlessUiServices : public NullUiServices {
 public:
  explicit HeadlessUiServices(std::function<void(const std::string&)> log) : m_log(std::move(log)) {}
  int MessageBox(const CString& text, UINT style, UINT id) override;

 private:
  std::function<void(const std::string&)> m_log;
};

// Clears the write protection of a job file the user owns (what "i" does
// before opening it); false when the file is missing or not the user's.
bool MakeWritable(const std::string& file);

}  // namespace vaultdesk
