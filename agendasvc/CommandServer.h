// The scheduler's command server: the thread that takes one command at a
// time from the scheduler command channel and carries it out on the job
// table (add or replace, run once, cancel, delete, move the job file,
// enable or disable), answering every request on the reply event. A job
// sent again replaces its old object at once; deleting only marks the job,
// and the tick removes it. One object per
// process, used by its server thread (tests call Execute directly).
#pragma once

#include "agendasvc/CommandChannel.h"
#include "agendasvc/JobDefinitionLoader.h"
#include "agendasvc/JobRunner.h"
#include "agendasvc/LocalEvent.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

class CSchedulerCommandServer {
 public:
  // `tempFolder` is the Linux folder from which clients hand in job files.
  CSchedulerCommandServer(CJobScheduler& table, CSchedulerLog& log, CJobDefinitionLoader& loader,
                          CJobRunner& runner, std::string tempFolder)
      : m_table(table), m_log(log), m_loader(loader), m_runner(runner), m_tempFolder(std::move(tempFolder)) {}

  // SchedulerCommandServer: serves until the exit event is set.
  void Serve(CSchedulerChannelServer& channel, CLocalEvent& exitEvent);

  // One command text as it came from the block; `requester` is the uid of
  // the process that posted it, when known. `answer`, when given, lets the
  // client go before the command's own book-keeping is done (the next
  // command is still served after it).
  void Execute(const CString& text, std::optional<uid_t> requester, const std::function<void()>& answer = {});
  // The verbs other than "move_jobfile" and "changestate_jobid": 0 or -1.
  int HandleSchedulerCommand(const CString& verb, DWORD jobId);
  // 0 or the Win32 code; failures are logged with message 132.
  DWORD MoveJobFile(const CString& source, const CString& target, std::optional<uid_t> requester);
  // 0 when the job's files are gone, else not 0 (-1 for a job the table
  // does not hold).
  int DeleteJobFiles(DWORD jobId);
  // The same for a job known by the words of its file.
  int DeleteJobFiles(DWORD jobId, const CJobDefinitionLoader::JobFileWords& words);
  // Runs the job once on this thread, outside the table: 0 or -1.
  int RunJobOnce(DWORD jobId);

  // Called after "send_jobid" put a job into the table, so the main thread
  // can launch it without waiting for its next tick.
  void SetJobArrived(std::function<void()> arrived) { m_jobArrived = std::move(arrived); }

 private:
  void MoveJobFileCommand(const SchedulerCommand& command, std::optional<uid_t> requester,
                          const std::function<void()>& answer);
  void ChangeStateCommand(const SchedulerCommand& command);
  void CancelJob(DWORD jobId);
  void WriteTable();

  CJobScheduler& m_table;
  CSchedulerLog& m_log;
  CJobDefinitionLoader& m_loader;
  CJobRunner& m_runner;
  std::string m_tempFolder;
  std::function<void()> m_jobArrived;
};
