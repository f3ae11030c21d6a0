/*
 * Serves the commands that clients post on the channel, one after another on the thread that runs
 * Serve. Serve takes the poster's uid, the number and the text of a request and passes the text to
 * Execute, which parses it and picks a handler by its verb. The handlers work on the job table,
 * the job files and the runner, and the table file is written under the table's lock. The reply
 * carries only the request's number, so a client does not learn from it whether the command
 * succeeded.
 */
#include "agendasvc/CommandServer.h"

#include "agendasvc/JobFiles.h"
#include "agendasvc/JobTableFile.h"
#include "common/ConsoleUser.h"
#include "platform/core/Errors.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"

#include <dlfcn.h>

#include <utility>

namespace {

using SendMessageDllFn = int (*)(UINT jobId, UINT code);

// Turns "D:\in\\" into "D:\in", so that a file part starting with a backslash can be appended and
// the folder compared with one written without it.
CString WithoutTrailingBackslash(CString text) {
  while (!text.IsEmpty() && text[text.GetLength() - 1] == u'\\') text = text.Left(text.GetLength() - 1);
  return text;
}

// Line breaks are taken out so that the text stays on one line inside a longer message.
CString SystemText(DWORD error) {
  CString text(platform::Win32ErrorText(error));
  text.Remove(u'\r');
  text.Remove(u'\n');
  return text;
}

// Any failure to read the attributes counts as absent, not only a missing file.
bool Exists(const CString& path) { return platform::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// The value of an optionally signed run of leading digits.
std::optional<LONG> DecimalField(const CString& text) {
  // "-12x" gives -12, while "x" or a sign alone gives nothing. The value is capped at 0x7FFFFFFF
  // after each digit, so a long run of digits neither overflows nor changes sign.
  int i = 0;
  bool negative = false;
  if (i < text.GetLength() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long long value = 0;
  const int first = i;
  for (; i < text.GetLength() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    value = std::min<long long>(value * 10 + (text[i] - u'0'), 0x7FFFFFFF);
  if (i == first) return std::nullopt;
  return static_cast<LONG>(negative ? -value : value);
}

}  // namespace

// Takes the table's lock itself; code that already holds it calls WriteJobTable directly, as
// ChangeStateCommand does.
void CSchedulerCommandServer::WriteTable() {
  auto lock = m_table.Lock();
  WriteJobTable(m_table, m_log);
}

// The next request is not looked at until the current command has returned, so a slow handler
// delays every client behind it.
void CSchedulerCommandServer::Serve(CSchedulerChannelServer& channel, CLocalEvent& exitEvent) {
  m_log.WriteSchedulerLog(u"send recv thread created ");
  while (!exitEvent.IsSet()) {
    // Bounded, so that the exit event is seen within half a second.
    const DWORD wait = channel.RequestEvent().Wait(500);
    // Checked again after the wait, so a command that arrives during the stop is not started.
    if (exitEvent.IsSet()) break;
    if (wait == WAIT_TIMEOUT) continue;
    CString note;
    note.Format(u"%s ,%d", u"waited a accept notify from client", static_cast<int>(wait));
    SchedulerDebugOutput(note);
    if (wait != WAIT_OBJECT_0) {
      // A failed wait may return at once, and without this pause the loop would spin.
      exitEvent.Wait(100);
      continue;
    }
    // Who holds the clients' lock is asked at once, while the poster still
    // waits for its reply.
    const std::optional<uid_t> requester = channel.RequesterUid();
    // The number is kept from before the command runs. If the client gives up and another one
    // posts meanwhile, the reply still bears the old number and is not taken for the new
    // command's.
    const std::uint64_t number = channel.RequestNumber();
    const CString text = channel.ReadCommand();
    CString line;
    line.Format(u"readed data[%s] from client", text.GetString());
    SchedulerDebugOutput(line);
    m_log.WriteSchedulerLog(line);
    bool answered = false;
    // A handler may answer early, and the call after the try block then does nothing. A second
    // Answer would set the reply event again and wake a client whose command is not done.
    const auto answer = [&] {
      if (std::exchange(answered, true)) return;
      channel.Answer(number);
    };
    try {
      // An exception must not end the serving thread; it is logged, and the client still gets its
      // reply.
      Execute(text, requester, answer);
    } catch (...) {
      m_log.WriteSchedulerLog(u"command failed: " + text);
    }
    answer();
  }
  m_log.WriteSchedulerLog(u"notify thread stoped!");
}

// A text with fewer than two fields is dropped without a log line here; Serve answers it all the
// same.
void CSchedulerCommandServer::Execute(const CString& text, std::optional<uid_t> requester,
                                      const std::function<void()>& answer) {
  const SchedulerCommand command = ParseSchedulerCommand(text);
  if (!command.executable) return;
  CString line;
  line.Format(u"the job %u.bjf received!", static_cast<unsigned>(command.jobId));
  m_log.WriteSchedulerLog(line);
  if (command.verb == u"move_jobfile")
    MoveJobFileCommand(command, requester, answer);
  else if (command.verb == u"changestate_jobid")
    ChangeStateCommand(command);
  else
    HandleSchedulerCommand(command.verb, command.jobId);
}

// The fields are the verb, the job id, the source folder and the target folder. The file name is
// built from the parsed number, so an id field of "42x" still means \42.bjf. The target must be
// the table's own jobs folder, compared without regard to case; with another target, or without a
// source, nothing is moved.
void CSchedulerCommandServer::MoveJobFileCommand(const SchedulerCommand& command, std::optional<uid_t> requester,
                                                 const std::function<void()>& answer) {
  CString file;
  file.Format(u"\\%u.bjf", static_cast<unsigned>(command.jobId));
  const CString sourceFolder = command.fields.size() > 2 ? WithoutTrailingBackslash(command.fields[2]) : CString();
  const CString targetFolder = command.fields.size() > 3 ? WithoutTrailingBackslash(command.fields[3]) : CString();
  const CString source = sourceFolder + file;
  const CString target = targetFolder + file;
  // The data folder has to end in a backslash, since "jobs" is appended directly.
  const CString jobsFolder = m_table.GetDataFolder() + u"jobs";
  CString line;
  if (sourceFolder.IsEmpty() || targetFolder.CompareNoCase(jobsFolder) != 0) {
    line.Format(u"unable move %s to %s", source.GetString(), target.GetString());
    m_log.WriteSchedulerLog(line);
    return;
  }
  if (MoveJobFile(source, target, requester) != 0) {
    line.Format(u"unable move %s to %s", source.GetString(), target.GetString());
    m_log.WriteSchedulerLog(line);
    return;
  }
  // The file is in place: the client goes on (to send the job) while its
  // user is recorded; that command is served only after this one.
  if (answer) answer();
  // The one who handed the job over is the job's user when nobody is at
  // the console. The record is rewritten only when it changes: it holds a
  // line for every job, and rewriting it for every job handed in again was
  // a cost that grew with the jobs the machine has.
  if (requester) {
    // For uid 0 having no record counts as up to date. A requester of 1000 with 1000 recorded
    // writes nothing; a requester of 0 with 1000 recorded writes the change.
    const std::optional<uid_t> recorded = RecordedJobOwner(static_cast<DWORD>(command.jobId));
    const bool same = *requester == 0 ? !recorded : recorded == requester;
    if (!same) RecordJobUser(static_cast<DWORD>(command.jobId), *requester);
  }
  line.Format(u"move %s to %s success.", source.GetString(), target.GetString());
  m_log.WriteSchedulerLog(line);
}

// Passes the checked move's error code on, 0 for success. A failure goes to both the event report
// and the scheduler log with its system text.
DWORD CSchedulerCommandServer::MoveJobFile(const CString& source, const CString& target,
                                           std::optional<uid_t> requester) {
  const DWORD error = MoveJobFileChecked(source, target, m_tempFolder, requester);
  if (error == 0) return 0;
  CString message;
  message.Format(u"move job file from %s to %s not success \n error code:%u \nerror message: %s", source.GetString(),
                 target.GetString(), static_cast<unsigned>(error), SystemText(error).GetString());
  m_log.ReportSchedulerEvent(message, 0, true);
  m_log.WriteSchedulerLog(message);
  return error;
}

// "changestate_jobid;42;0" disables job 42, and any other number enables it. A missing or
// non-numeric state changes nothing.
void CSchedulerCommandServer::ChangeStateCommand(const SchedulerCommand& command) {
  if (command.fields.size() < 3) return;
  const std::optional<LONG> state = DecimalField(command.fields[2]);
  if (!state) return;
  // Held from the look-up to the write, so the file shows the enabled value and the flag of the
  // same change.
  auto lock = m_table.Lock();
  if (auto job = m_table.Find(command.jobId)) {
    job->SetEnabled(*state != 0 ? 1 : 0);
    job->SetFlag(*state != 0 ? kJobFlagActive : kJobFlagDisabled);
  }
  WriteJobTable(m_table, m_log);
}

// Execute ignores the result, and an unknown verb gives 0 without doing anything.
int CSchedulerCommandServer::HandleSchedulerCommand(const CString& verb, DWORD jobId) {
  if (verb == u"send_jobid") {
    std::shared_ptr<CScheduledJob> job;
    if (m_loader.LoadJobDefinition(jobId, job) != 0) return -1;
    // The old object of a job sent again goes here, under the table's lock,
    // not at the next tick: waiting for the tick held every client behind
    // it, one replaced job a second.
    m_table.Replace(job);
    WriteTable();
    if (m_jobArrived) m_jobArrived();
    return 0;
  }
  if (verb == u"restart_jobid") return RunJobOnce(jobId);
  if (verb == u"cancel_jobid") {
    CancelJob(jobId);
    return 0;
  }
  if (verb == u"delete_jobid") {
    if (m_table.Find(jobId)) {
      // The entry is marked deleted only once its files are gone. After a failure the job stays in
      // the table, and a later delete can find it again.
      if (DeleteJobFiles(jobId) == 0) {
        m_table.MarkDeleted(jobId);
        m_table.RequestPurge();
      }
      return 0;
    }
    // A job file the table does not hold (handed over but never announced,
    // or refused by the loader) is listed by the job manager all the same:
    // the user's delete removes it and its reports too.
    CJobDefinitionLoader::JobFileWords words;
    if (m_loader.ReadJobFileWords(jobId, words)) {
      DeleteJobFiles(jobId, words);
    } else {
      CString line;
      line.Format(u"delete_jobid: %s is no job file, left in place", m_loader.JobFilePath(jobId).GetString());
      m_log.WriteSchedulerLog(line);
    }
    return 0;
  }
  return 0;
}

// A migration is stopped through its own job object, other types through a message sent by the
// Auxcore library. The cancelled flag is set and the table written even when that library or its
// function cannot be loaded.
void CSchedulerCommandServer::CancelJob(DWORD jobId) {
  auto job = m_table.Find(jobId);
  if (!job) return;
  if (job->GetTypeWord() == u"migrate") {
    job->RequestMigrationStop();
  } else {
    const std::string path = m_runner.LibraryPath("Auxcore");
    if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      if (auto send = reinterpret_cast<SendMessageDllFn>(::dlsym(library, "SendMessageDLL"))) send(jobId, kCodeCancel);
      ::dlclose(library);
    }
  }
  job->SetFlag(kJobFlagCancelled);
  WriteTable();
  CString message;
  message.Format(u"user cancel job %s %u.bjf", m_table.GetDataFolder().GetString(), static_cast<unsigned>(jobId));
  m_log.WriteSchedulerLog(message);
}

// A job that does not load gives -1 and nothing is run. The status is set to running before the
// runner gets the job.
int CSchedulerCommandServer::RunJobOnce(DWORD jobId) {
  std::shared_ptr<CScheduledJob> job;
  if (m_loader.LoadRestartJob(jobId, job) != 0) return -1;
  job->SetStatus(kJobStatusRunning);
  m_runner.RunJob(*job);
  return 0;
}

// Takes the words from the table's entry, and gives -1 when the table does not hold the job.
int CSchedulerCommandServer::DeleteJobFiles(DWORD jobId) {
  auto job = m_table.Find(jobId);
  if (!job) return -1;
  return DeleteJobFiles(jobId, {job->GetJobName(), job->GetTypeWord(), job->GetKindWord()});
}

// The words decide where the reports lie: type standard with kind backup means
// reports\backup\standard, and type migrate means reports\Migrate whatever the kind. The result is
// 0 when no report is left, 1 when some are, and 255 when a report's attributes cannot be read or
// the job file cannot be deleted.
int CSchedulerCommandServer::DeleteJobFiles(DWORD jobId, const CJobDefinitionLoader::JobFileWords& words) {
  const CString& data = m_table.GetDataFolder();
  const CString& type = words.type;
  CString part;
  if (type == u"migrate") {
    part = u"Migrate";
  } else {
    part = words.kind;
    if (type == u"standard" || type == u"image") part += u"\\" + type;
  }
  const CString reportFolder = data + u"reports\\" + part + u"\\";
  CString prefix;
  prefix.Format(u"%s_%u", ReportNameOfJobName(words.name).GetString(), static_cast<unsigned>(jobId));
  CString jobFile;
  jobFile.Format(u"%sjobs\\%u.bjf", data.GetString(), static_cast<unsigned>(jobId));

  // Judges by whether the path still exists and not by what the delete call returned, so a file
  // that was already gone is logged as deleted.
  auto logGone = [this](const CString& path) {
    CString line;
    if (!Exists(path))
      line.Format(u"%s has been deleted by user!", path.GetString());
    else
      line.Format(u"deleted  %s   fail  by user!", path.GetString());
    m_log.WriteSchedulerLog(line);
  };
  // What survives a pass by prefix is tried once more by its own full name.
  auto deleteMatchesAndNewest = [&] {
    DWORD result = DeleteMatchingFiles(reportFolder, prefix);
    const CString left = FindNewestMatch(reportFolder, prefix);
    if (left.IsEmpty()) return DWORD{0};
    result = DeleteMatchingFiles(reportFolder, left);
    return result ? result : DWORD{1};
  };

  // The usual case ends just below: this pass removes the reports, the search finds none, and the
  // job file goes last.
  DeleteMatchingFiles(reportFolder, prefix);
  const CString newest = FindNewestMatch(reportFolder, prefix);
  if (newest.IsEmpty()) {
    platform::DeleteFileW(jobFile);
    logGone(jobFile);
    return 0;
  }
  const CString full = reportFolder + newest;
  const DWORD attributes = platform::GetFileAttributesW(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    CString line;
    line.Format(u"delete %s fail by user\n%s", full.GetString(), SystemText(platform::GetLastError()).GetString());
    m_log.WriteSchedulerLog(line);
    return 255;
  }
  // With the prefix Docs_42, a report folder is expected to be called Docs_42 and a report file
  // Docs_42.txt.
  const CString expected = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? prefix : prefix + u".txt";
  if (newest.CompareNoCase(expected) != 0) {
    deleteMatchesAndNewest();
  } else {
    platform::DeleteFileW(jobFile);
    logGone(jobFile);
    // Stops before the second pass, so the remaining reports are kept along with a job file that
    // could not be removed.
    if (Exists(jobFile)) return 255;
    deleteMatchesAndNewest();
  }
  logGone(full);
  // Searches afresh, so the result tells what is really left after the passes above.
  return FindNewestMatch(reportFolder, prefix).IsEmpty() ? 0 : 1;
}
