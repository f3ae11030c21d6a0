// Continuous jobs from the protection service Twinsvc ("Keepline.Twinsvc" on
// the system bus, DBUS_SYSTEM_BUS_ADDRESS when set): the job controller's
// list as records of the job tree, and the commands of the jobs page as
// controller and job calls. Used from the GUI thread only.
#pragma once

#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobStatusRecord.h"

#include "vaultdesk/jobs/ContinuousJobWrite.h"

#include "jobdef/jobfiles/ContinuousJob.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
}

// The job state in the job's status memory: 0 undefined, 1 deactivated,
// 2 active, 3 backing up, 4 synchronizing; -1 when the memory is not there.
int ContinuousJobState(int jobId);

// The service as the desktop reaches it: by its bus name, and when that has
// no owner, by starting the installed service "Twinsvc" once.
struct ContinuousServiceHooks {
  // True when the installed service "Twinsvc" was started and runs; the
  // default asks the service manager.
  std::function<bool()> startService;
};

class CTwinsvcJobs : public IContinuousJobs, public IContinuousJobService {
 public:
  explicit CTwinsvcJobs(ContinuousServiceHooks hooks = {});
  ~CTwinsvcJobs() override;

  // The controller's jobs in its order (row index = position), each filled
  // from its job object. When the controller does not answer, the service
  // is started once (only when it is installed as a service) and asked
  // again; when it still does not answer nothing is listed and Notice()
  // says the service is not running.
  std::vector<JobRecordRef> Load();
  // Empty after a load that reached the service.
  const CString& Notice() const { return m_notice; }

  bool Backup(JobStatusRecord& record, bool start) override;
  bool Remove(JobStatusRecord& record) override;
  bool Activate(JobStatusRecord& record, bool active) override;
  bool IsEnabled(const JobStatusRecord& record) override;
  // The job's log file as the job object names it; empty when it does not
  // answer.
  CString LogPath(const JobStatusRecord& record);
  // The record's job object as the job file reader reads it (name, scripts,
  // filter, sources with their files, schedule), over this object's
  // connection: use it while this object lives. Null when the service does
  // not answer for the job (it was removed, or the service is down).
  std::unique_ptr<IJob> OpenJob(const JobStatusRecord& record);
  // The last call's failure, for the log.
  const std::string& Error() const { return m_error; }

  // The write side, over this object's connection (the service keeps the
  // objects it handed out while their caller is on the bus): use the jobs
  // while this object lives.
  std::unique_ptr<IContinuousJobWrite> NewJob(HRESULT& hr) override;
  std::unique_ptr<IContinuousJobWrite> OpenJobForWrite(const std::string& jobObject, HRESULT& hr) override;
  HRESULT AddToController(IContinuousJobWrite& job) override;
  const CString& ServiceErrorText() const override { return m_errorText; }

 private:
  sdbus::IConnection* Connection();
  bool Count(int& count);
  void Fill(JobStatusRecord& record, const std::string& job);

  ContinuousServiceHooks m_hooks;
  // One connection for the page's life: the service keeps the job objects
  // it handed out for as long as their caller is on the bus.
  std::unique_ptr<sdbus::IConnection> m_connection;
  CString m_notice;
  std::string m_error;
  CString m_errorText;
};

// The jobs page tells of a service outage once by a message box; while the
// outage lasts, each selection of the continuous category shows only the
// notice line. The next outage (after a load that reached the service) is
// told again.
class CServiceOutageNotice {
 public:
  // After a load with its Notice(): true when the box is to be shown.
  bool BoxDue(const CString& notice) {
    const bool down = !notice.IsEmpty();
    const bool due = down && !m_down;
    m_down = down;
    return due;
  }

 private:
  bool m_down = false;
};

// Starts the installed service "Twinsvc" when it is stopped and waits for
// it; false when it is not installed as a service or does not come up.
bool StartContinuousService();

// The jobs page's edit: a continuous job is read from its job object
// (`openContinuous`, which fills the document and shows the backup page;
// it is told the job's object, so the start page changes that job in the
// service rather than adding another); any other job's file is opened in its page (`openFile`, a Linux path).
// Answers the empty text, or what to tell the user.
CString EditJob(const CJobPaths& paths, CTwinsvcJobs& continuous, const JobStatusRecord& record,
                const std::function<int(const std::string& file)>& openFile,
                const std::function<void(IJob& job, const std::string& jobObject)>& openContinuous);
