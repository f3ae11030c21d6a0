/*
 * Serves one agent connection of a remote backup run: it checks the agent, takes file records and
 * data off the socket, stores them in a volume on disk or an FTP server, and answers whether the
 * set is kept. After authentication, Exchange opens the reports and the volume, ReceiveLoop
 * handles messages up to the transfer end, and Complete closes the set. The run's connections
 * share a control block with the volume names, a disk budget and verdict bits, used under its lock
 * if it has one. The last connection waits for the others, writes the set descriptor and posts the
 * verdict.
 */
#include "auxcore/remote/RemoteBackupJob.h"

#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/FtpDestination.h"
#include "auxcore/backup/LocalBackupSet.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/SetVerifier.h"
#include "auxcore/backup/VolumeInfo.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/RemoteSocket.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/identity/Impersonation.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <system_error>
#include <thread>

namespace {

// Bytes of free space that the shared budget leaves unused, 10 MiB: a disk with 100 MiB free gives
// the run a budget of 90 MiB, and one with less than the margin gives 0.
constexpr LONGLONG kBudgetMargin = 10485760;
constexpr int kReplySends = 3;

CString EndTimeText() {
  // Date and time are both formatted from one reading of the clock, so the pair cannot straddle
  // midnight.
  const FILETIME now = platform::Now();
  CString date, time;
  FormatDateText(date, now);
  FormatTimeText(time, now);
  return date + u" " + time;
}

CString Number(long long value) {
  CString text;
  text.Format(u"%I64d", value);
  return text;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr auto kStillWorkingEvery = std::chrono::seconds(1);

}  // namespace

// Sends kRemoteStillWorking every second from a thread of its own while the
// set is completed, so that the agent waiting for the answer to its
// TransferEnd does not give up; nothing else writes to the connection then.
class CAgentWaitSignal {
 public:
  explicit CAgentWaitSignal(int socket) : m_socket(socket), m_thread([this] { Run(); }) {}
  // Once the destructor returns, no further signal can enter the stream, so the caller may write
  // its own answer. The stop flag is set under the lock, and the join waits for a send that is
  // still under way.
  ~CAgentWaitSignal() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  // The thread works through this object's address, so a copy would leave it tied to the wrong
  // object.
  CAgentWaitSignal(const CAgentWaitSignal&) = delete;
  CAgentWaitSignal& operator=(const CAgentWaitSignal&) = delete;

 private:
  void Run() {
    CommandHeader header;
    header.code = kRemoteStillWorking;
    BYTE raw[kCommandHeaderBytes];
    EncodeCommandHeader(header, raw);
    std::unique_lock<std::mutex> hold(m_lock);
    // wait_for returns false when a second passed without a stop, and then one signal goes out; it
    // returns true as soon as m_stop is set, which ends the loop. The lock stays held during the
    // send, so the destructor cannot set the flag in the middle of a message.
    while (!m_wake.wait_for(hold, kStillWorkingEvery, [this] { return m_stop; })) {
      // An agent that is gone is not written to again.
      if (SendWithRetry(raw, sizeof raw, m_socket) != static_cast<int>(sizeof raw)) return;
    }
  }

  int m_socket;
  std::mutex m_lock;
  std::condition_variable m_wake;
  // Guarded by m_lock; the condition variable is only the wake-up, this flag is what ends the
  // thread.
  bool m_stop = false;
  // Declared last because members are built in order of declaration: the thread starts at once and
  // uses the lock, the condition variable and the flag, which have to exist by then.
  std::thread m_thread;
};

CRemoteBackupJob::CRemoteBackupJob(CBackupSetEngine& engine, void* connection, const RemoteStartRecord* start,
                                   JobRunControl* control)
    : m_engine(engine), m_start(start), m_control(control) {
  if (connection) m_socket = *static_cast<int*>(connection);
}

// The signal thread is ended here too, for the case that an exception left the job before
// AnswerAgent could do it.
CRemoteBackupJob::~CRemoteBackupJob() {
  m_waitSignal.reset();
  m_engine.Entries().DeleteAll();
}

// With 3 connections, index 2 is the last (2 + 1 == 3). A count of 0 marks a call outside a run,
// which is never the last; EndsRun covers that case.
bool CRemoteBackupJob::IsLast() const {
  return m_control->connectionCount > 0 && m_control->connectionIndex + 1 == m_control->connectionCount;
}

// Offset in the current volume at which the next stored byte lands. Over FTP it is a plain count
// of the bytes sent, and without a writer that same count is returned.
QWORD CRemoteBackupJob::Position() const { return m_ftpFile || !m_writer ? m_ftpBytes : m_writer->Position(); }

// Runs the body under the run's mutex, or directly when the control block has none. The mutex is
// not recursive, so a body must not call LockShared or PostVerdict again.
void CRemoteBackupJob::LockShared(const std::function<void()>& body) {
  if (auto* lock = static_cast<std::mutex*>(m_control->sharedLock)) {
    std::lock_guard<std::mutex> hold(*lock);
    body();
  } else {
    body();
  }
}

void CRemoteBackupJob::PostVerdict(DWORD verdict) {
  LockShared([&] {
    // The verdict is or-ed in, because the same word also holds the bits for the budget and the
    // FTP claim.
    if (m_control->sharedCount) *m_control->sharedCount |= verdict;
  });
}

// Returns 0 when the set is kept, otherwise a code that also goes to the agent. The steps depend
// on their order: the job file is needed to authenticate, and only an authenticated agent gets an
// exchange or an answer.
int CRemoteBackupJob::RunRemoteBackup() {
  if (!m_start || RemoteStartCode(*m_start) != kRemoteTransferStart || !m_control || m_socket < 0)
    return kIdsInitializeFailed;
  DecodeRemoteStartRecord(*m_start, &m_startFields);
  m_jobId = ReadLe32(m_start->bytes + 36);
  m_runNumber = static_cast<int>(m_control->reportNumber);
  m_engine.SetCommandWord(m_control->commandWord);
  m_engine.JobLog().Open(m_control->logLock, platform::FileHandle(), m_jobId);
  m_remote = ReadRemoteSettings();
  SetRemoteRetryLimit(m_remote.retryLimit);

  int result = kIdsInitializeFailed;
  {
    CJobUserScope scope(m_jobId);
    // A failed impersonation does not end the job here: Exchange turns it into an error once the
    // report files are open and can show it.
    m_noUser = ImpersonateConsoleUser() != 0;
    CString jobFile;
    // The agent's start record picks the job by number, so job 12 is read from Jobs\12.bjf.
    // Whether the agent may use that job is decided afterwards, in Authenticate.
    jobFile.Format(u"%s\\Jobs\\%d.bjf", GetAppDataFolder().GetString(), static_cast<int>(m_jobId));
    CServiceIdentitySwitch asService;
    asService.Leave();
    const int loaded = LoadEngineJobSettings(jobFile, m_document, m_settings);
    // Read before Return, whose own calls could replace the error that belongs to the load.
    const DWORD loadError = platform::GetLastError();
    asService.Return();
    if (loaded != 0) {
      m_engine.JobLog().WriteLine(u"Load xml error!", loadError);
    } else {
      result = Authenticate();
      m_authenticated = result == 0;
      if (result == 0) result = m_settings.ftpHost.IsEmpty() ? Exchange(false) : RunRemoteBackupToFtp();
      // Over FTP the run's earlier connections have ended and kept their
      // volumes: a last connection that fails, at any point, takes them away.
      if (result != 0 && IsLast() && m_ftp) RemoveRunFtpVolumes();
      // The claim is released after the volumes were removed above, so that the run number stays
      // taken while files under it still exist on the server.
      ReleaseFtpRun();
    }
    platform::RevertToSelf();
  }
  // An agent that was taken learns whether its set is kept, and if not, why
  // (also when the failure came after its last data).
  if (m_authenticated) AnswerAgent(result);
  // Every way out says that this connection is done, so that the run's last
  // connection never waits for it in vain; a last connection that did not
  // get to its descriptor tells the others that the run leaves no set.
  if (!m_finishedSet) {
    RemoteFlagStore(&m_control->finished, 1);
    if (IsLast()) PostVerdict(kRunFailed);
  }
  return result;
}

// The signal is stopped before anything is sent, as its thread writes to the same socket and could
// put a message into the answer.
void CRemoteBackupJob::AnswerAgent(int result) {
  m_waitSignal.reset();
  if (result != 0) {
    TellAgentNoSet(result);
  } else if (m_ended && !SendReplyBounded(kRemoteTransferEndReply, {})) {
    // The set is kept; only the agent does not hear it.
    m_engine.JobLog().WriteLine(u"Can not send data!", platform::GetLastError());
  }
}

// The refusal header with the result, then what the agent still sends is
// taken off the connection for a moment, so that the close does not reset
// the connection before the agent read it.
void CRemoteBackupJob::TellAgentNoSet(int result) {
  CommandHeader header;
  header.code = kRemoteRefused;
  // The result travels in the low 16 bits of the flags; the mask keeps a negative or larger value
  // out of the upper half.
  header.flags = kRefusedNoSet | (static_cast<DWORD>(result) & 0xFFFFu);
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(header, raw);
  // The send neither waits for a full socket buffer nor raises SIGPIPE when the agent is gone. If
  // the header does not go out whole, there is nothing for the agent to read and the draining is
  // skipped.
  if (::send(m_socket, raw, sizeof raw, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof raw)) return;
  ::shutdown(m_socket, SHUT_WR);
  BYTE sink[16384];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Draining ends after 500 ms or about 4 MiB, whichever comes first, so an agent that keeps
  // sending cannot hold the job. Each poll gets only the time that is left, and a receive of 0
  // means that the agent closed its side.
  for (size_t drained = 0; drained < (4u << 20);) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{m_socket, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::recv(m_socket, sink, sizeof sink, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

// The agent must be one of the job's source hosts, know the job's password
// and name the job's own destination: an agent cannot pick a job or a place
// where the service creates files.
int CRemoteBackupJob::Authenticate() {
  CString peer;
  if (!PeerIsJobHost(m_socket, m_settings, &peer)) {
    m_engine.JobLog().WriteLine(u"Remote agent refused: " + peer + u" is no source host of the job! ", 0);
    return kIdsInitializeFailed;
  }
  // The start record keeps 49 characters of the agent's text.
  if (!SamePassword(m_startFields.text1, m_settings.password.Left(kStartPasswordChars))) {
    m_engine.JobLog().WriteLine(u"Remote agent refused: " + peer + u" did not give the job's password! ", 0);
    return kIdsPasswordError;
  }
  const CString destination = m_settings.destinationPaths.empty() ? CString() : m_settings.destinationPaths.front();
  // Compared without regard to case. Refusing an empty destination here is also what lets the
  // later code take destinationPaths.front() without a test of its own.
  if (destination.IsEmpty() || m_startFields.text2.CompareNoCase(destination) != 0) {
    m_engine.JobLog().WriteLine(u"Remote agent refused: " + peer + u" named another destination than the job's! ", 0);
    return kIdsInitializeFailed;
  }
  return 0;
}

int CRemoteBackupJob::RunRemoteBackupToFtp() { return Exchange(true); }

// Header and payload go out as one encoded message, tried up to three times; any positive return
// from the send counts as delivered. The caller logs a failure, so the system error is still there
// for it to read.
bool CRemoteBackupJob::SendReplyBounded(DWORD code, const std::vector<BYTE>& payload) {
  CommandHeader header;
  header.code = code;
  const std::vector<BYTE> message = EncodeRemoteMessage(header, payload);
  // A dead connection is given up after a few whole tries.
  for (int i = 0; i < kReplySends; ++i) {
    if (SendWithRetry(message.data(), message.size(), m_socket) > 0) return true;
  }
  return false;
}

// Has to be called directly after the failed receive, because it logs the system's last error and
// another call in between could change it.
int CRemoteBackupJob::ReceiveFailed() {
  m_engine.JobLog().WriteLine(u"Get data error!", platform::GetLastError());
  return kIdsConnectionReset;
}

// Takes the agent's first message, which should be its name. Another message is handed back
// through pending, and the job goes on with the default fields of RemoteClientName, which still
// have to pass the same checks as a name that was sent.
int CRemoteBackupJob::ReceiveClientName(bool ftp, CommandHeader* pending, bool* hasPending) {
  BYTE raw[kCommandHeaderBytes];
  if (ReceiveWithRetry(sizeof raw, raw, m_socket) != static_cast<int>(sizeof raw)) return ReceiveFailed();
  const CommandHeader header = DecodeCommandHeader(raw);
  RemoteClientName client;
  if (header.code == kRemoteClientName) {
    // Tested before the receive, since the length comes from the agent and the buffer holds only
    // kClientNameRoom bytes.
    if (header.length > kClientNameRoom) {
      m_engine.JobLog().WriteLine(u"The client name is too long! ", 0);
      return kIdsFatalError;
    }
    std::vector<BYTE> room(kClientNameRoom, 0);
    // An empty name is no receive error: with a length of 0, whatever the call returns is ignored.
    if (ReceiveWithRetry(header.length, room.data(), m_socket) != static_cast<int>(header.length) && header.length != 0)
      return ReceiveFailed();
    client = DecodeRemoteClientName(room.data(), header.length);
  } else {
    // The message is not lost: the receive loop takes it first.
    m_engine.JobLog().WriteLine(ftp ? u"Unknown pack!" : u"Get dirty data!", 0);
    *pending = header;
    *hasPending = true;
  }
  // The name and the letter become parts of file names, so only their sanitized forms are kept.
  const std::optional<CString> name = SanitizeClientName(client.name);
  if (!name) {
    m_engine.JobLog().WriteLine(u"The client name is refused! ", 0);
    return kIdsInitializeFailed;
  }
  m_client = *name;
  m_letter = SanitizeDriveLetter(client.letter);
  return 0;
}

// Builds the volume name from destination, run number, client and letter, and publishes it in the
// control block. Returns false when it does not fit the buffer there. ClaimFtpRun calls it a
// second time when the run number changes.
bool CRemoteBackupJob::NameVolume() {
  const CString destination = m_settings.destinationPaths.front();
  const CString letter = m_letter ? CString(m_letter) : CString();
  RemoteClientRecord* records = RunRecords(m_control);
  // The run's record table is read for at most 20 connections, whatever count the control block
  // gives.
  const size_t count = std::min<size_t>(m_control->connectionCount, 20);
  const size_t self = m_control->connectionIndex;
  bool fits = true;
  LockShared([&] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      m_volumeName = MakeVolumeName(MakeVolumeBase(destination), m_runNumber, {m_client, letter});
      bool taken = false;
      for (size_t i = 0; records && i < count && !taken; ++i) {
        // The own record may still hold the name from an earlier call, which would otherwise look
        // like a clash.
        if (i == self) continue;
        taken = ReadVolumeBuffer(records[i].control).CompareNoCase(m_volumeName) == 0;
      }
      if (!taken) break;
      // The client name itself is changed, not just the volume name, so the report files that
      // OpenReports names after it become distinct too. If connection 2 finds the name for client
      // PC taken, it goes on as PC_2.
      m_client.AppendFormat(u"_%d", static_cast<int>(self));
    }
    // Search and entry happen under one hold of the lock; otherwise two connections could both
    // find the same name free.
    fits = WriteVolumeBuffer(*m_control, m_volumeName);
  });
  return fits;
}

// Unlike IsLast, this is also true for a call outside a run, which has to release its own FTP
// claim.
bool CRemoteBackupJob::EndsRun() const { return IsLast() || m_control->connectionCount == 0; }

// The run's number in its set's names is its first connection's: the
// number the service gave counts only this machine's report folders, and
// the destination may hold sets under it already (a job of the same name,
// or this job's own whose report folder is gone). The first connection
// raises it past every run number of the set's files in a destination
// folder, and over FTP claims it on the server (ClaimFtpRun); the later
// connections take it once the first named its volume or ended (over FTP
// they start only then).
void CRemoteBackupJob::TakeRunNumber(bool ftp) {
  RemoteClientRecord* records = RunRecords(m_control);
  if (m_control->connectionIndex != 0 && records) {
    // The first connection has published its number by now, unless it ended early or the wait in
    // OpenReports ran out; then the number given at the start is taken.
    LockShared([&] { m_runNumber = static_cast<int>(records[0].control.reportNumber); });
    return;
  }
  // There is no server connection yet at this point, so the number is settled later, in
  // ClaimFtpRun.
  if (ftp) return;
  const int highest = FindJobSetFiles(m_settings.destinationPaths.front(), {}).highestRun;
  // With a given number of 5, a highest run of 4 leaves it at 5, while a highest run of 7 makes it
  // 8. An equal number counts as used: 5 becomes 6.
  if (highest < m_runNumber) return;
  m_runNumber = highest + 1;
  // Published for the later connections, which read it from the first record.
  LockShared([&] { m_control->reportNumber = static_cast<std::uintptr_t>(m_runNumber); });
}

int CRemoteBackupJob::ClaimFtpRun() {
  // Later connections already took the first one's number in TakeRunNumber; a second claim would
  // split the run over two numbers.
  if (m_control->connectionIndex != 0) return 0;
  const int claimed = ClaimFtpRunNumber(m_ftp.get(), m_settings.destinationPaths.front(), m_runNumber, &m_ftpClaim);
  LockShared([&] {
    m_control->reportNumber = static_cast<std::uintptr_t>(claimed);
    // Tells the last connection, which does not hold the claim's name itself, that there is a
    // claim to release.
    if (!m_ftpClaim.IsEmpty() && m_control->sharedCount) *m_control->sharedCount |= kRunFtpClaimed;
  });
  // Tested only after the claim was recorded, so that a cancelled run still releases it.
  if (IsJobCancelled(m_engine.CommandWord())) return kIdsUserCancelled;
  if (claimed == m_runNumber) return 0;
  m_runNumber = claimed;
  // The volume name contains the run number and the label contains the volume name, so both are
  // built again when the server gave another number. This has to happen before the upload is
  // opened.
  if (!NameVolume()) {
    m_engine.JobLog().WriteLine(u"The volume name is too long! ", 0);
    return kIdsFatalError;
  }
  m_label = m_volumeName + u" on " + m_startDate + u" at " + m_startTime;
  return 0;
}

// The run's claim goes once its last connection has placed the descriptor
// (or failed): its names on the server hold the number from then on.
void CRemoteBackupJob::ReleaseFtpRun() {
  if (!m_ftp || !EndsRun()) return;
  // The claim's name is held here when this same connection made it, as in a run of one. Otherwise
  // the shared bit says whether there is a claim, and it is found again by destination and run
  // number.
  if (!m_ftpClaim.IsEmpty()) {
    ReleaseFtpRunClaim(m_ftp.get(), m_ftpClaim);
    return;
  }
  bool claimed = false;
  LockShared([&] { claimed = m_control->sharedCount && (*m_control->sharedCount & kRunFtpClaimed) != 0; });
  if (claimed) ReleaseFtpRunClaim(m_ftp.get(), m_settings.destinationPaths.front(), m_runNumber);
}

// Waits for the earlier names, settles the run number and the volume name, then opens the status
// and the report file. Returns 0, kIdsCannotCreateFile with neither file left open, or a negative
// code with both open, which Exchange must still close through EndReports.
int CRemoteBackupJob::OpenReports(bool ftp) {
  // Two connections of one run with the same client and letter (E:\a,
  // F:\x, E:\b) would write the same volume and reports: a name already
  // taken in the run gets the connection's index.
  const CString letter = m_letter ? CString(m_letter) : CString();
  RemoteClientRecord* records = RunRecords(m_control);
  const size_t count = std::min<size_t>(m_control->connectionCount, 20);
  const size_t self = m_control->connectionIndex;
  // The connections before this one name their volumes first, so that which
  // of two alike gets the index does not depend on who is quicker.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_remote.waitSeconds);
  // An earlier connection counts as settled when it has a name or has finished, since one that
  // failed early may never name a volume. When the time is up the loop ends and the naming goes
  // ahead anyway.
  for (bool named = false; records && !named && !m_engine.IsCancelled() && std::chrono::steady_clock::now() < until;) {
    named = true;
    LockShared([&] {
      for (size_t i = 0; i < self && i < count; ++i) {
        if (ReadVolumeBuffer(records[i].control).IsEmpty() && RemoteFlagLoad(&records[i].control.finished) == 0)
          named = false;
      }
    });
    if (!named) SleepMs(50);
  }
  TakeRunNumber(ftp);
  // The result is kept and looked at only after the report files are open, so that a name that is
  // too long can be reported in them.
  const bool fits = NameVolume();
  const CString folder = m_control->reportPath ? CString(m_control->reportPath) : CString();
  // Built after NameVolume, which may have added an index to the client. Client PC with letter E
  // gives PC_E.txt for the status and PC_E_Report.txt for the report.
  const CString stem = folder + u"\\" + m_client + u"_" + letter;
  m_statusPath = stem + u".txt";
  m_reportPath = stem + u"_Report.txt";
  m_engine.m_statusFile = CreateServiceReportFile(m_statusPath);
  if (!m_engine.m_statusFile.IsValid()) {
    LogSystemFailure(u"Create file error!", SystemFailureText(m_statusPath));
    return kIdsCannotCreateFile;
  }
  WriteUnicodeMark(&m_engine.m_statusFile);
  m_engine.m_reportFile = CreateServiceReportFile(m_reportPath);
  if (!m_engine.m_reportFile.IsValid()) {
    LogSystemFailure(u"Create file error!", SystemFailureText(m_reportPath));
    // Closed here because Exchange returns at once on this code and does not reach EndReports.
    m_engine.m_statusFile.Close();
    return kIdsCannotCreateFile;
  }
  WriteUnicodeMark(&m_engine.m_reportFile);
  if (!fits) {
    m_engine.JobLog().WriteLine(u"The volume name is too long! ", 0);
    return -kIdsFatalError;
  }
  return 0;
}

void CRemoteBackupJob::WriteHeaderLines(bool ftp) {
  const CString yes = LoadAuxcoreString(kIdsYes), no = LoadAuxcoreString(kIdsNo);
  for (platform::FileHandle* file : {&m_engine.m_statusFile, &m_engine.m_reportFile}) {
    platform::FileHandle& f = *file;
    SendStatusString(f, kIdsStartJobReport);
    SendStatusString(f, kIdsProductLine, u" " + LoadAuxcoreString(kIdsVersion));
    SendStatusString(f, kIdsBackupFormat);
    SendStatusString(f, kIdsBackupType, LoadAuxcoreString(kIdsStandard));
    // The job name sent by the agent wins; the one in the job file is used only when the agent
    // sent none.
    SendStatusString(f, kIdsJobName, m_startFields.text3.IsEmpty() ? m_settings.name : m_startFields.text3);
    SendStatusString(f, kIdsJobStarted, m_startDate + u" " + m_startTime);
    SendStatusString(f, kIdsBackupToDisk, LoadAuxcoreString(kIdsDisk));
    SendStatusString(f, kIdsCompression, m_startFields.compression != 0 ? yes : no);
    SendStatusString(f, kIdsEncryption, m_startFields.encryptionKind != 0 ? yes : no);
    // For a set on disk only the status file gets these lines; its report file starts with the
    // header from WriteFileReportHeader instead.
    if (!ftp) break;
  }
}

// Runs the transfer from the client name to the closed reports, for disk and FTP alike. Once
// OpenReports has left the files open, each return goes through EndReports, which finishes them
// and removes the volume of a failed set; a new way out has to do the same.
int CRemoteBackupJob::Exchange(bool ftp) {
  const CString destination = m_settings.destinationPaths.front();
  // The agent of an incremental job waits for the previous set's time
  // before it names itself, whatever the destination; over FTP no earlier
  // set is looked up, so the agent takes every file.
  if (m_startFields.minorType == kMinorTypeIncremental) {
    FILETIME previous{};
    // A failed search sets the time back to zero, the same value that is sent over FTP, so a
    // half-filled result never reaches the agent.
    if (!ftp && !FindPreviousSetTime(destination, &previous)) previous = FILETIME{};
    std::vector<BYTE> payload(8);
    WriteLe64(payload.data(), platform::FileTimeToU64(previous));
    if (!SendReplyBounded(kRemotePreviousSetTime, payload)) {
      m_engine.JobLog().WriteLine(u"Can not send data!", platform::GetLastError());
      return kIdsConnectionReset;
    }
  }
  CommandHeader pending;
  bool hasPending = false;
  int rc = ReceiveClientName(ftp, &pending, &hasPending);
  if (rc != 0) return rc;

  const FILETIME start = platform::Now();
  FormatDateText(m_startDate, start);
  FormatTimeText(m_startTime, start);
  m_startSeconds = static_cast<std::int64_t>(std::time(nullptr));

  rc = OpenReports(ftp);
  if (rc == kIdsCannotCreateFile) return rc;
  m_label = m_volumeName + u" on " + m_startDate + u" at " + m_startTime;
  WriteHeaderLines(ftp);
  if (rc != 0) {
    // The negative code only meant that the files are open; the sign is turned back so that the
    // reports and the agent get the real code.
    EndReports(-rc);
    return -rc;
  }

  int result = 0;
  if (m_noUser) {
    result = kIdsNetworkDrivesFailed;
  } else if (!m_settings.destinationMedia.IsEmpty()) {
    m_engine.JobLog().WriteLine(u"The destination of a remote backup cannot be a medium! ", 0);
    result = kIdsFatalError;
  }
  if (result != 0) {
    // The header is otherwise written when the totals arrive. This way out comes before the
    // transfer, so it is written here with no files and no size.
    if (!ftp)
      WriteFileReportHeader(m_engine.m_reportFile, m_startFields.text3, m_startDate, m_startTime,
                            m_startFields.compression, m_startFields.encryptionKind, 0, CString(), 1);
    EndReports(result);
    return result;
  }

  try {
    // One buffer serves the whole transfer, as ReceiveData never takes more than kRemoteDataChunk
    // bytes at a time. It is allocated before the volume is created, so running out of memory here
    // leaves no volume behind.
    m_buffer.assign(kRemoteDataChunk, 0);
  } catch (const std::bad_alloc&) {
    m_engine.JobLog().WriteLine(u"Memory locate error!", platform::GetLastError());
    EndReports(kIdsMemoryFailed);
    return kIdsMemoryFailed;
  }

  if (ftp) {
    CString message;
    FtpConnectSettings ftpSettings;
    ftpSettings.server = m_settings.ftpHost;
    ftpSettings.user = m_settings.ftpUser;
    ftpSettings.password = m_settings.ftpPassword;  // decoded when the job file was read
    ftpSettings.port = m_settings.ftpPort;
    JobCommandWord* commandWord = m_engine.CommandWord();
    ftpSettings.cancelled = [commandWord] { return IsJobCancelled(commandWord); };
    m_ftp = CFtpConnection::Connect(ftpSettings, &message);
    // Both copies of the password are overwritten whether or not the connection was made. From
    // here on m_settings can no longer be used to connect again.
    std::fill(ftpSettings.password.str().begin(), ftpSettings.password.str().end(), u'\0');
    std::fill(m_settings.ftpPassword.str().begin(), m_settings.ftpPassword.str().end(), u'\0');
    if (!m_ftp) {
      ReportFtpFailure(&m_engine.JobLog(), &m_engine.m_statusFile, message);
      EndReports(kIdsFtpError);
      return kIdsFtpError;
    }
    // Comes before the upload is opened, because the claim may change the run number and with it
    // m_volumeName.
    rc = ClaimFtpRun();
    if (rc != 0) {
      EndReports(rc);
      return rc;
    }
    // Uploaded under a name of its own, and renamed at the end only onto a
    // name still free: a namesake's volume there is never written over.
    rc = OpenFtpVolume(m_ftp.get(), FtpUploadName(m_volumeName), &m_ftpFile, &message);
    if (rc != 0) {
      if (rc == kFtpResultError) ReportFtpFailure(&m_engine.JobLog(), &m_engine.m_statusFile, message);
      EndReports(rc);
      return rc;
    }
    m_volumeCreated = true;
  } else {
    const ULONGLONG free = GetFreeSpaceForPath(FolderPart(m_volumeName));
    if (free == 0) {
      EndReports(kIdsNotEnoughSpace);
      return kIdsNotEnoughSpace;
    }
    // The first connection to get here sets the budget for all, and the bit, tested and set under
    // one lock, keeps the others from resetting it. With 1 GiB free it is 1073741824 - 10485760 =
    // 1063256064 bytes; with unknown free space it is the largest value, so it sets no limit.
    LockShared([&] {
      if (m_control->sharedCount && m_control->sharedBytes && (*m_control->sharedCount & kRunBudgetSet) == 0) {
        const LONGLONG budget = free == kFreeSpaceUnknown
                                    ? LLONG_MAX
                                    : std::max<LONGLONG>(static_cast<LONGLONG>(std::min<ULONGLONG>(free, LLONG_MAX)) -
                                                             kBudgetMargin,
                                                         0);
        *m_control->sharedBytes = static_cast<ULONGLONG>(budget);
        *m_control->sharedCount |= kRunBudgetSet;
      }
    });
    SetWriterOptions options;
    options.label = m_label;
    if (m_startFields.encryptionKind != 0) options.password = m_settings.password;
    options.compression = m_startFields.compression;
    options.encryptionKind = m_startFields.encryptionKind;
    options.encryptionCopy = m_startFields.encryptionKind;
    options.spanSizeMiB = static_cast<DWORD>(std::min<ULONGLONG>(m_settings.spanSize, 0xFFFFFFFFu));
    // The writer asks for free space through this callback; false tells it that the figure is
    // unknown, not that the disk is full.
    m_writer = std::make_unique<CSetVolumeWriter>(std::move(options), [](const CString& f, QWORD* bytes) {
      const ULONGLONG space = GetFreeSpaceForPath(f);
      if (space == kFreeSpaceUnknown) return false;
      *bytes = space;
      return true;
    });
    bool created = m_writer->Create(m_volumeName) == 0;
    // The second try is made after the identity switch, and an error is logged only if that fails
    // as well.
    if (!created && MayRetryAsService()) {
      CServiceIdentitySwitch identity;
      if (identity.Leave()) created = m_writer->Create(m_volumeName) == 0;
    }
    if (!created) {
      LogSystemFailure(u"Create file error!", m_writer->FailureText());
      EndReports(kIdsCannotCreateFile);
      return kIdsCannotCreateFile;
    }
    m_volumeCreated = true;
  }
  // The catalog starts empty, so the trailer lists only what arrives on this connection.
  m_engine.Entries().DeleteAll();

  result = ReceiveLoop(ftp, hasPending ? &pending : nullptr);
  // A storage error does not stop the receive loop, which reads the transfer to its end; only here
  // does the error become the result, and Complete is skipped.
  if (result == 0 && m_storeError != 0) result = m_storeError;
  if (result == 0) result = Complete(ftp);
  EndReports(result);
  return result;
}

// Reads one header at a time and returns 0 only at the transfer end; any other return is the code
// that ends the job. A message that ReceiveClientName read too early is handled first, and only
// once.
int CRemoteBackupJob::ReceiveLoop(bool ftp, const CommandHeader* pending) {
  platform::FileHandle& status = m_engine.m_statusFile;
  for (;;) {
    if (m_engine.IsCancelled()) return kIdsUserCancelled;
    CommandHeader h;
    if (pending) {
      h = *pending;
      pending = nullptr;
    } else {
      BYTE raw[kCommandHeaderBytes];
      if (ReceiveWithRetry(sizeof raw, raw, m_socket) != static_cast<int>(sizeof raw)) {
        const int rc = ReceiveFailed();
        SendStatusString(status, kIdsFatalError);
        return rc;
      }
      h = DecodeCommandHeader(raw);
    }
    int rc = 0;
    switch (h.code) {
      case kRemoteFileEntry:
      case kRemoteFolderEntry:
      case kRemoteComputerEntry:
        rc = ReceiveEntry(h);
        break;
      case kRemoteFileData:
      case kRemoteFolderData:
        rc = ReceiveData(h, ftp);
        break;
      case kRemoteTotals: {
        // Checked before the receive, as totals is a fixed buffer. The file count comes first and
        // the total size 8 bytes after it; the size is later the base of the percentages.
        if (h.length != kTotalsBytes) {
          m_engine.JobLog().WriteLine(u"Get dirty data!", 0);
          SendStatusString(status, kIdsFatalError);
          return kIdsFatalError;
        }
        BYTE totals[kTotalsBytes];
        if (ReceiveWithRetry(sizeof totals, totals, m_socket) != static_cast<int>(sizeof totals)) return ReceiveFailed();
        const QWORD files = ReadLe64(totals);
        m_expectedTotal = ReadLe64(totals + 8);
        const CString sizeText = FormatSizeText(m_expectedTotal);
        for (platform::FileHandle* f : {&status, &m_engine.m_reportFile}) {
          SendStatusString(*f, kIdsFileCount, Number(static_cast<long long>(files)));
          SendStatusString(*f, kIdsSizeCount, sizeText);
          SendStatusLine(*f, CString());
          if (!ftp) break;
        }
        // The disk report's header waits for this message because it shows the file count and
        // size.
        if (!ftp)
          WriteFileReportHeader(m_engine.m_reportFile, m_startFields.text3, m_startDate, m_startTime,
                                m_startFields.compression, m_startFields.encryptionKind,
                                static_cast<std::int64_t>(files), sizeText, 1);
        break;
      }
      case kRemoteValueList: {
        // Only as much as the buffer holds is kept; the rest is read off the socket below, so that
        // the next header is found where it starts.
        const size_t keep = std::min<size_t>(h.length, kValueListRoom);
        std::vector<BYTE> room(kValueListRoom + 2, 0);
        if (ReceiveWithRetry(keep, room.data(), m_socket) != static_cast<int>(keep) && keep != 0) return ReceiveFailed();
        if (!DrainWithRetry(h.length - keep, m_socket, kRemoteDrainChunk)) return ReceiveFailed();
        // The text starts after four bytes, so a payload of 4 bytes or fewer holds no name and is
        // dropped.
        if (keep > 4) m_engine.VolumeNames().push_back(DecodeUtf16Text(room.data() + 4, keep - 4));
        break;
      }
      case kRemoteResetEntries:
        m_engine.Entries().DeleteAll();
        // The pointer would otherwise refer to an entry that is gone. What was already written
        // stays in the volume, so entries that follow continue at the current position.
        m_entry = nullptr;
        break;
      case kRemoteTransferEnd:
        if (!DrainWithRetry(h.length, m_socket, kRemoteDrainChunk)) return ReceiveFailed();
        // The reply waits until the set is kept or known lost, so that the
        // agent learns what became of it (AnswerAgent).
        m_ended = true;
        try {
          m_waitSignal = std::make_unique<CAgentWaitSignal>(m_socket);
        } catch (const std::system_error&) {
          // Without the signal a long completion may outlast the agent's wait; the set is still made.
        }
        return 0;
      case kRemoteErrorText: {
        if (h.length == 0) break;
        // The room keeps 1023 characters and the terminator; the rest is dropped.
        const size_t keep = std::min<size_t>(h.length, kBackupErrorTextRoom - 2);
        std::vector<BYTE> room(kBackupErrorTextRoom, 0);
        if (ReceiveWithRetry(keep, room.data(), m_socket) != static_cast<int>(keep)) return ReceiveFailed();
        if (!DrainWithRetry(h.length - keep, m_socket, kRemoteDrainChunk)) return ReceiveFailed();
        SendStatusLine(status, DecodeUtf16Text(room.data(), keep));
        break;
      }
      default:
        // An unknown message is read off and ignored; if its payload stayed in the socket, those
        // bytes would be taken for the next header.
        if (!DrainWithRetry(h.length, m_socket, kRemoteDrainChunk)) return ReceiveFailed();
        if (!ftp) m_engine.JobLog().WriteLine(u"Get unkown pack!", 0);
        break;
    }
    if (rc != 0) return rc;
  }
}

// Starts a new catalog entry at the volume's current position and makes it the target of the data
// messages that follow. The record is read even after a storage error, to keep the stream in step,
// but then no entry is made.
int CRemoteBackupJob::ReceiveEntry(const CommandHeader& h) {
  platform::FileHandle& status = m_engine.m_statusFile;
  if (h.length > kEntryRecordRoom || h.length < kEntryFixedBytes) {
    // A name beyond the room would be cut into another file's name.
    m_engine.JobLog().WriteLine(h.length > kEntryRecordRoom ? u"The entry's name is too long! " : u"Get dirty data!", 0);
    SendStatusString(status, kIdsFatalError);
    return kIdsFatalError;
  }
  std::vector<BYTE> room(kEntryRecordRoom, 0);
  if (ReceiveWithRetry(h.length, room.data(), m_socket) != static_cast<int>(h.length)) return ReceiveFailed();
  RemoteEntryRecord record;
  DecodeRemoteEntry(room.data(), h.length, &record);
  m_fileSourceBytes = 0;
  m_lastPercent = 0;
  m_extraFlags = 0;
  m_entryBytes = 0;
  if (m_storeError != 0) {
    // No entry is needed any more: with m_storeError set, ReceiveData accepts data without one and
    // drops it.
    m_entry = nullptr;
    return 0;
  }
  auto* entry = new CCatalogEntry();
  entry->SetAttributes(record.attributes);
  entry->SetCreationTime(record.creationTime);
  entry->SetLastAccessTime(record.lastAccessTime);
  entry->SetLastWriteTime(record.lastWriteTime);
  entry->SetFileSize(record.fileSize);
  // The size is stored whole and in halves: 5 GiB, 0x140000000, gives a high part of 1 and a low
  // part of 0x40000000.
  entry->SetSizeHigh(static_cast<DWORD>(record.fileSize >> 32));
  entry->SetSizeLow(static_cast<DWORD>(record.fileSize));
  entry->SetPath(record.name);
  // The name is cut to MAX_PATH - 1 characters; the path set above keeps the full text.
  entry->SetName(record.name.Left(MAX_PATH - 1));
  entry->SetKind(h.code);
  // An FTP set has no writer and consists of a single volume, so its entries carry number 1.
  entry->SetVolumeNumber(static_cast<BYTE>(m_writer ? m_writer->VolumeNumber() : 1));
  entry->SetVolumePosition(Position());
  entry->SetFlags(kRemoteBlockData);
  m_engine.Entries().AddEntry(entry);
  // The list owns the entry and m_entry only points into it, so it must not be used after
  // DeleteAll.
  m_entry = entry;
  // Room for this entry's record in the trailer, set aside now because the trailer is written
  // last. A name of 20 characters reserves 40 bytes plus the fixed part, and the shared budget
  // shrinks by the same amount.
  const LONGLONG reserve = static_cast<LONGLONG>(record.name.GetLength()) * 2 + kRecordReserveBytes;
  if (m_writer) {
    m_writer->AddRecordReserve(record.name.GetLength());
    LockShared([&] {
      if (m_control->sharedBytes) {
        const LONGLONG budget = static_cast<LONGLONG>(*m_control->sharedBytes);
        *m_control->sharedBytes = static_cast<ULONGLONG>(std::max<LONGLONG>(budget - reserve, 0));
      }
    });
  }
  if (h.code != kRemoteComputerEntry) {
    // m_fileCount rises only with a file's last block, so the file that is now starting is one
    // more than the count.
    SendStatusString(status, kIdsFileNumber, Number(static_cast<long long>(m_fileCount) + 1));
    SendStatusString(status, kIdsFileName, record.name);
  }
  return 0;
}

// Closes the current volume and goes on in the next one, in the middle of a file if need be. The
// open entry gets its final size and flags first, since the old volume's trailer is written from
// the list, and only then is a follow-up entry added for the new volume.
int CRemoteBackupJob::SwitchVolume() {
  CSetVolumeWriter& writer = *m_writer;
  CCatalogEntry* entry = m_entry;
  if (entry) {
    // Bytes since the entry began: a start of 1000 and a position of 5000 give 4000. The minimum
    // keeps the unsigned difference from wrapping below zero.
    entry->SetStoredSize(writer.Position() - std::min(entry->GetVolumePosition(), writer.Position()));
    entry->SetPieceCount(writer.PieceCount());
    // In the old volume this piece is the entry's end, so it is marked as last. Whether the data
    // is compressed or enciphered comes from the block being received, as its flags reach the
    // entry only at the file's last block.
    entry->SetFlags(entry->GetFlags() | kRemoteBlockLast |
                    (m_extraFlags & (kRemoteBlockCompressed | kRemoteBlockEnciphered)));
  }
  const int rc = writer.SwitchVolume(MakeTrailerEntries(m_engine.Entries()));
  if (rc != 0) {
    if (rc == kSetResultCreateError) LogSystemFailure(u"Create file error!", writer.FailureText());
    if (rc == kSetResultWriteError) LogSystemFailure(u"Write file error!", writer.FailureText());
    if (rc == kSetResultTooManyVolumes) m_engine.JobLog().WriteLine(u"The set needs more than 255 volumes!", 0);
    return rc;
  }
  if (entry) {
    // The rest of the entry's data is a piece of its own in the new volume,
    // under the same name, as a reader joins them.
    auto* next = new CCatalogEntry(*entry);
    next->SetVolumeNumber(static_cast<BYTE>(writer.VolumeNumber()));
    next->SetPieceCount(writer.PieceCount());
    next->SetVolumePosition(0);
    next->SetStoredSize(0);
    next->SetBlockOffset(0);
    next->SetFlags(kRemoteBlockData);
    next->SetChecksum(0);
    next->SetChecksumFlag(0);
    m_engine.Entries().AddEntry(next);
    writer.AddRecordReserve(next->GetPath().GetLength());
    // From here on the stored size, flags and checksum of the file's last block go to the new
    // piece, not to the one already in the old trailer.
    m_entry = next;
  }
  // The shared budget is replaced by a fresh measurement, not reduced: 200 MiB free gives 190 MiB.
  // If the free space is unknown, the old figure stays.
  const ULONGLONG free = GetDiskFreeBytes(FolderPart(writer.VolumePath()));
  LockShared([&] {
    if (m_control->sharedBytes && free != kFreeSpaceUnknown)
      *m_control->sharedBytes = static_cast<ULONGLONG>(
          std::max<LONGLONG>(static_cast<LONGLONG>(std::min<ULONGLONG>(free, LLONG_MAX)) - kBudgetMargin, 0));
  });
  return 0;
}

// Writes one received piece to the upload or the disk volume and turns a failure into a report
// code. A full FTP store or disk becomes kIdsNotEnoughSpace, so that users see the same reason for
// both.
int CRemoteBackupJob::StorePiece(const BYTE* data, size_t size, bool ftp) {
  if (ftp) {
    if (!m_ftpFile->Write(data, size)) {
      if (m_ftpFile->LastFailure() == FtpFailure::kCancelled) return kIdsUserCancelled;
      ReportFtpFailure(&m_engine.JobLog(), &m_engine.m_statusFile, m_ftpFile->LastErrorMessage());
      return m_ftpFile->LastFailure() == FtpFailure::kStorageFull ? kIdsNotEnoughSpace : kIdsFtpError;
    }
    m_ftpBytes += size;
    return 0;
  }
  // The room is the smaller of the writer's own limit and what the run's connections have left
  // together.
  LONGLONG room = m_writer->Budget();
  LockShared([&] {
    if (m_control->sharedBytes) room = std::min(room, static_cast<LONGLONG>(*m_control->sharedBytes));
  });
  // A piece is never split: the volume changes before one that does not fit.
  if (static_cast<LONGLONG>(size) >= room) {
    const int rc = SwitchVolume();
    if (rc != 0) return rc;
  }
  if (m_writer->Write(data, size) != 0) {
    // Kept before the logging, which could change it, as it decides between a full disk and
    // another write error.
    const DWORD error = platform::GetLastError();
    LogSystemFailure(u"Write file error!", m_writer->FailureText());
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? kIdsNotEnoughSpace : kIdsCannotWriteFile;
  }
  // Each piece written lowers the common budget, so the other connections see the space as used.
  // It stops at 0 because the field is unsigned and a negative value would turn into a huge one.
  LockShared([&] {
    if (m_control->sharedBytes) {
      const LONGLONG budget = static_cast<LONGLONG>(*m_control->sharedBytes);
      *m_control->sharedBytes = static_cast<ULONGLONG>(std::max<LONGLONG>(budget - static_cast<LONGLONG>(size), 0));
    }
  });
  return 0;
}

// Reads one data block, stores it piece by piece and updates the progress; the flags in its header
// say whether it ends the file. After a storage error it still returns 0, so that the agent can
// send to the end and then get its answer.
int CRemoteBackupJob::ReceiveData(const CommandHeader& h, bool ftp) {
  platform::FileHandle& status = m_engine.m_statusFile;
  if (!m_entry && m_storeError == 0) {
    // Data that belongs to no entry cannot be recorded in the catalog.
    m_engine.JobLog().WriteLine(u"Get dirty data!", 0);
    SendStatusString(status, kIdsFatalError);
    return kIdsFatalError;
  }
  // Progress is measured by the header's sourceBytes, compared with the file size, and not by the
  // bytes received.
  m_fileSourceBytes += h.sourceBytes;
  // Kept in a member for SwitchVolume, which may close a piece while this block is still being
  // stored.
  m_extraFlags = h.flags;
  QWORD remaining = h.length;
  while (remaining > 0) {
    // A block of two and a half chunks arrives as three pieces, the last one half full.
    const size_t take = static_cast<size_t>(std::min<QWORD>(remaining, kRemoteDataChunk));
    if (ReceiveWithRetry(take, m_buffer.data(), m_socket) != static_cast<int>(take)) return ReceiveFailed();
    remaining -= take;
    // The bytes are still received, only no longer stored; leaving them in the socket would break
    // the reading of the next header.
    if (m_storeError != 0) continue;
    const int rc = StorePiece(m_buffer.data(), take, ftp);
    if (rc != 0) {
      // The rest of the transfer is read and dropped: the set is not kept.
      // An FTP failure wrote its line with the server's reason already.
      m_storeError = rc;
      if (rc != kIdsFtpError && rc != kIdsUserCancelled) SendStatusString(status, static_cast<UINT>(rc));
    }
  }
  // Has to come before m_entry is used, which may be null after a storage error.
  if (m_storeError != 0) return 0;
  // Read only now, because storing the block may have changed the volume and put a new entry in
  // its place.
  CCatalogEntry* entry = m_entry;
  WritePercentLine(status, static_cast<std::int64_t>(entry->GetFileSize()), static_cast<std::int64_t>(m_fileSourceBytes),
                   &m_lastPercent);
  // An unreadable file only gets its flags marked: it adds nothing to the file count or the
  // completed bytes.
  if (h.flags & kRemoteBlockUnreadable) {
    entry->SetFlags(entry->GetFlags() | h.flags);
  } else if (h.flags & kRemoteBlockLast) {
    ++m_fileCount;
    WritePercentLine(status, static_cast<std::int64_t>(entry->GetFileSize()),
                     static_cast<std::int64_t>(entry->GetFileSize()), &m_lastPercent);
    if (entry->GetKind() == kRemoteFileEntry) m_completedBytes += entry->GetFileSize();
    entry->SetStoredSize(Position() - std::min(entry->GetVolumePosition(), Position()));
    // 99 is the ceiling while files arrive, as EndReports writes the 100. With 300 of 400 bytes
    // done the line says 75; with 400 of 400, or with a total of 0, it stays at 99.
    std::int64_t percent = 99;
    if (m_expectedTotal != 0) {
      // The product is formed in 128 bits, since a large byte count times 100 could overflow 64.
      const unsigned __int128 p = static_cast<unsigned __int128>(m_completedBytes) * 100 / m_expectedTotal;
      if (p < 100) percent = static_cast<std::int64_t>(p);
    }
    SendStatusString(status, kIdsPercent, Number(percent));
    if (ftp) {
      const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr)) - m_startSeconds;
      // During the first second the elapsed time is 0, and the speed is given as 0 instead of
      // dividing by it.
      const std::int64_t speed =
          seconds > 0 ? static_cast<std::int64_t>(m_completedBytes / static_cast<QWORD>(seconds)) : 0;
      CString text;
      // 3145728 bytes a second shows as 3 MB/s and 524288 as 512 KB/s; exactly 1048576 still shows
      // as 1024 KB/s.
      if (speed > 1048576) {
        text.Format(u"%I64d MB/s", speed >> 20);
      } else {
        text.Format(u"%I64d KB/s", speed >> 10);
      }
      SendStatusString(status, kIdsSpeed, text);
      SendStatusString(status, kIdsRemaining,
                       RemainingTimeText(m_expectedTotal > m_completedBytes ? m_expectedTotal - m_completedBytes : 0, speed));
    }
    SendStatusLine(status, CString());
    entry->SetFlags(entry->GetFlags() | h.flags);
    if (h.flags & kRemoteBlockChecksum) {
      entry->SetChecksum(h.checksum);
      entry->SetChecksumFlag(1);
    } else {
      entry->SetChecksum(0);
      entry->SetChecksumFlag(0);
      // The flag goes together with the value, so the entry does not claim a checksum that its
      // last block did not bring.
      entry->SetFlags(entry->GetFlags() & ~kRemoteBlockChecksum);
    }
    entry->SetDataOffset(0);
  }
  return 0;
}

// Writes the trailer, puts the volume in its final place, marks this connection as whole and then
// settles the run: the last connection writes the descriptor, the others on disk wait for its
// verdict. A nonzero return makes EndReports remove the volume.
int CRemoteBackupJob::Complete(bool ftp) {
  int result = 0;
  m_totalStored = 0;
  for (const CCatalogEntry* e : m_engine.Entries()) {
    if (e->GetFlags() != 0) m_totalStored += e->GetStoredSize();
  }
  if (m_engine.IsCancelled()) return kIdsUserCancelled;
  if (ftp) {
    TrailerContent c;
    c.compression = m_startFields.compression;
    c.encryptionKind = m_startFields.encryptionKind;
    c.encryptionCopy = m_startFields.encryptionKind;
    c.volumeNumber = 1;
    SYSTEMTIME utc{};
    const FILETIME now = platform::Now();
    platform::FileTimeToSystemTime(&now, &utc);
    c.bias = platform::TimeZoneBiasMinutes(now);
    PackSetTime(utc, c.setTime);
    c.volumePath = m_volumeName;
    c.label = m_label;
    if (m_startFields.encryptionKind != 0) c.password = m_settings.password;
    for (const TrailerEntry& e : MakeTrailerEntries(m_engine.Entries())) {
      // Entries without flags are left out of the trailer, just as they were left out of the
      // stored total above.
      if (e.fields.flags != 0) c.entries.push_back(e);
    }
    // Sets of the remote backup carry no job counts in their set end.
    c.fileCounter = 0;
    c.totalStored = 0;
    std::vector<BYTE> bytes;
    // The three steps run in order and stop at the first that fails. The trailer is built for the
    // offset where the data ends, and the upload counts as done only when Close returns 0.
    if (!BuildTrailer(c, m_ftpBytes, &bytes) || !m_ftpFile->Write(bytes.data(), bytes.size()) ||
        m_ftpFile->Close() != 0) {
      if (m_ftpFile->LastFailure() == FtpFailure::kCancelled) return kIdsUserCancelled;
      ReportFtpFailure(&m_engine.JobLog(), &m_engine.m_statusFile, m_ftpFile->LastErrorMessage());
      return m_ftpFile->LastFailure() == FtpFailure::kStorageFull ? kIdsNotEnoughSpace : kIdsFtpError;
    }
    CString placeFailure;
    if (PlaceFtpVolume(m_ftp.get(), m_ftpFile->Path(), m_volumeName, &placeFailure) != 0) {
      if (IsJobCancelled(m_engine.CommandWord())) return kIdsUserCancelled;
      ReportFtpFailure(&m_engine.JobLog(), &m_engine.m_statusFile, placeFailure);
      return kIdsFtpError;
    }
    // From now on the file has its final name, and RemoveOwnVolumes has to delete that one instead
    // of the upload name.
    m_ftpVolumePlaced = true;
  } else {
    if (m_writer->Complete(MakeTrailerEntries(m_engine.Entries()), 0, 0) != 0) {
      LogSystemFailure(u"Write file error!", m_writer->FailureText());
      return kIdsCannotWriteFile;
    }
    // Verification reads the finished volumes from disk, so it follows the trailer. A set that
    // fails it returns before the success flag is set, and the run then writes no descriptor.
    if (m_settings.compare) {
      SetVerifyContext context;
      context.lastVolumePath = m_writer->VolumePath();
      context.statusFile = &m_engine.m_statusFile;
      context.reportFile = &m_engine.m_reportFile;
      context.log = &m_engine.JobLog();
      CSetVerifier verifier(std::move(context));
      result = verifier.VerifySet();
      if (result != 0) return result;
    }
    // The buffer names the set's last volume, whose trailer lists the others.
    LockShared([&] { WriteVolumeBuffer(*m_control, m_writer->VolumePath()); });
  }

  // This connection's set is whole: the run's last connection may count it.
  if (RemoteClientRecord* records = RunRecords(m_control)) {
    if (m_control->connectionIndex < 20) RemoteFlagStore(&records[m_control->connectionIndex].success, 1);
  }
  // Stored after the success flag, because the last connection waits for this one and then reads
  // success; in the other order a whole set could be counted as failed.
  RemoteFlagStore(&m_control->finished, 1);
  // Keeps RunRemoteBackup from posting a failure of its own, since the verdict is now settled
  // below.
  m_finishedSet = true;

  if (IsLast()) {
    std::unique_ptr<CFtpSetStore> store;
    if (ftp) store = std::make_unique<CFtpSetStore>(m_ftp.get());
    result = WriteRemoteCatalog(store.get());
    PostVerdict(result == 0 ? kRunComplete : kRunFailed);
    return result;
  }
  if (m_control->connectionCount == 0) {
    // A call outside a run: its set stands alone, without a descriptor.
    return 0;
  }
  // Over FTP the connections run one after another: this one cannot wait,
  // and the last removes the run's volumes when the run fails.
  return ftp ? 0 : WaitForVerdict();
}

// Holds a finished disk set until the last connection says whether the run is complete. A failure,
// a cancel or the end of the waiting time returns nonzero, and the caller then deletes the volume.
int CRemoteBackupJob::WaitForVerdict() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_remote.waitSeconds);
  for (;;) {
    DWORD state = 0;
    // Without a shared word no verdict can arrive, so the set counts as complete at once.
    LockShared([&] { state = m_control->sharedCount ? *m_control->sharedCount : kRunComplete; });
    // The verdict is looked at before the cancel, so a set whose run is already complete is kept
    // even if a cancel comes at the same moment.
    if (state & kRunComplete) return 0;
    if (state & kRunFailed) break;
    if (m_engine.IsCancelled()) return kIdsUserCancelled;
    if (std::chrono::steady_clock::now() >= until) break;
    SleepMs(100);
  }
  m_engine.JobLog().WriteLine(u"Another connection of the run did not complete: the set is not kept! ", 0);
  return kIdsInitializeFailed;
}

// Gathers the run's volume names in the order of the connections and succeeds only if each one
// made a whole set. The waits share one deadline, so several slow connections do not add up their
// times.
int CRemoteBackupJob::CollectClientVolumes(std::vector<CString>* names) {
  RemoteClientRecord* records = RunRecords(m_control);
  names->clear();
  if (!records || m_control->connectionCount > 20) return kIdsInitializeFailed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_remote.waitSeconds);
  bool allWhole = true;
  for (size_t i = 0; i < m_control->connectionCount; ++i) {
    RemoteClientRecord& record = records[i];
    // The own record needs no wait, as Complete marked this connection finished before it came
    // here.
    if (i != m_control->connectionIndex) {
      while (RemoteFlagLoad(&record.control.finished) == 0) {
        if (m_engine.IsCancelled()) return kIdsUserCancelled;
        if (std::chrono::steady_clock::now() >= until) {
          m_engine.JobLog().WriteLine(u"A connection of the run did not end in time! ", 0);
          return kIdsInitializeFailed;
        }
        SleepMs(100);
      }
    }
    CString name;
    LockShared([&] { name = ReadVolumeBuffer(record.control); });
    // The loop goes on after a failed connection, so the others are still waited for before the
    // run is given up.
    if (RemoteFlagLoad(&record.success) == 0 || name.IsEmpty()) allWhole = false;
    names->push_back(name);
  }
  if (!allWhole) {
    m_engine.JobLog().WriteLine(u"A connection of the run failed: the run writes no descriptor! ", 0);
    return kIdsInitializeFailed;
  }
  return 0;
}

int CRemoteBackupJob::WriteRemoteCatalog(ISetRemoteStore* remote) {
  std::vector<CString> names;
  int rc = CollectClientVolumes(&names);
  if (rc != 0) return rc;
  // A cancel may have come during the wait; this is the last test before the descriptor is
  // written.
  if (m_engine.IsCancelled()) return kIdsUserCancelled;
  const CString destination = m_settings.destinationPaths.front();
  // The store is null for a set on disk and the FTP store otherwise; all names belong to the one
  // run number.
  rc = WriteSetDescriptor(names, destination, m_runNumber,
                          static_cast<DWORD>(m_settings.majorType), static_cast<DWORD>(m_settings.minorType), remote);
  if (rc == kDescriptorFtpError) {
    m_engine.JobLog().WriteLine(u"Open file error!", platform::GetLastError());
    return kIdsCannotOpenFile;
  }
  if (rc != 0) {
    m_engine.JobLog().WriteLine(u"Write file error!", platform::GetLastError());
    return kIdsCannotWriteFile;
  }
  return 0;
}

void CRemoteBackupJob::RemoveOwnVolumes() {
  // Set only after a volume was really created, so a failed create never deletes a file of that
  // name that was there before.
  if (!m_volumeCreated) return;
  if (m_ftpFile) {
    // A volume the server confirmed is removed by name; a half-sent one
    // is discarded.
    // Once placed it goes by the set's name, in the folder the upload was made in.
    CString path = m_ftpFile->Path();
    if (m_ftpVolumePlaced) {
      CString folder;
      SplitFtpServerPath(ToFtpServerPath(m_volumeName), folder, path);
    }
    // The path was copied first because the upload object is destroyed here; the removal then goes
    // through the connection.
    m_ftpFile->Discard();
    m_ftpFile.reset();
    if (m_ftp) m_ftp->Remove(path);
    return;
  }
  if (!m_writer) return;
  // The names are copied out before the writer is released, and the files are deleted only after
  // that. The current volume is not in the writer's list and is added by hand.
  std::vector<CString> names = m_writer->VolumeNames();
  names.push_back(m_writer->VolumePath());
  m_writer.reset();
  for (const CString& name : names) CSetFile::Delete(name);
}

// Over FTP the run's earlier connections have ended: their volumes, in the
// folder this connection works in, are removed by name.
void CRemoteBackupJob::RemoveRunFtpVolumes() {
  RemoteClientRecord* records = RunRecords(m_control);
  if (!records || !m_ftp) return;
  for (size_t i = 0; i < m_control->connectionCount && i < 20; ++i) {
    if (i == m_control->connectionIndex) continue;
    CString name;
    LockShared([&] { name = ReadVolumeBuffer(records[i].control); });
    if (name.IsEmpty()) continue;
    CString folder, file;
    SplitFtpServerPath(ToFtpServerPath(name), folder, file);
    m_ftp->Remove(file);
  }
}

void CRemoteBackupJob::LogSystemFailure(const CString& text, const CString& failure) {
  // Read first, before the string and log work that could change it.
  const DWORD error = platform::GetLastError();
  if (failure.IsEmpty()) {
    m_engine.JobLog().WriteLine(text, error);
    return;
  }
  // Only the first failure is kept for the reports, as later ones often follow from it; each still
  // gets its own log line.
  if (m_failureText.IsEmpty()) m_failureText = failure;
  m_engine.JobLog().WriteLine(text + u" " + failure + u" ", error);
}

CString CRemoteBackupJob::FailureDetail(int result) const {
  // Only the codes of a failed system call; a cancel or an FTP reply has
  // lines of its own.
  const bool system = result == kIdsCannotCreateFile || result == kIdsCannotWriteFile ||
                      result == kIdsCannotOpenFile || result == kIdsNotEnoughSpace;
  return system && !m_failureText.IsEmpty() ? u" " + m_failureText : CString();
}

// Finishes both reports, removes the volumes of a failed set and starts the mail. It is called
// once the files are open and leaves the status file closed.
void CRemoteBackupJob::EndReports(int result) {
  platform::FileHandle& status = m_engine.m_statusFile;
  const bool spanning = m_writer && m_writer->Spanning();
  // The names are collected before RemoveOwnVolumes releases the writer, since the report's footer
  // still needs them for a failed set.
  std::vector<CString> volumeNames = spanning ? m_writer->VolumeNames() : std::vector<CString>();
  if (spanning) volumeNames.push_back(m_writer->VolumePath());
  if (result == 0) {
    SendStatusString(status, kIdsPercent, u"100");
    SendStatusString(status, kIdsTotalBytes, Number(static_cast<long long>(m_totalStored)));
    if (spanning) {
      CString joined;
      for (size_t i = 0; i < volumeNames.size(); ++i) {
        if (i) joined += u",";
        joined += volumeNames[i];
      }
      SendStatusString(status, kIdsMultiFiles, joined);
    }
  }
  const CString endTime = EndTimeText();
  if (result == kIdsUserCancelled) {
    SendStatusString(status, kIdsUserCancelled, endTime);
  } else if (result != 0) {
    // An FTP failure wrote its line with the server's reason when it happened.
    if (result != kIdsFtpError) SendStatusString(status, static_cast<UINT>(result), FailureDetail(result));
    SendStatusString(status, kIdsErrorEnd, endTime);
  }
  // A failed or cancelled connection leaves none of its volumes behind.
  if (result != 0) RemoveOwnVolumes();
  if (result == 0) SendStatusString(status, kIdsJobEnded, endTime);
  SendStatusString(status, kIdsEndJobReport);
  status.Close();
  WriteFileReportFooter(&m_engine.m_reportFile, result, static_cast<std::int64_t>(m_totalStored), endTime,
                        spanning ? TRUE : FALSE, volumeNames, FailureDetail(result));
  // Comes last, so that the mailed report already has its footer.
  if (!m_settings.email.IsEmpty()) LaunchMailNotifier(m_settings.email, m_settings.from, m_reportPath, &m_engine.JobLog());
}

int CBackupSetEngine::RunRemoteBackup(void* mainWindow, void* connection, RemoteStartRecord* startRecord,
                                      JobRunControl* control) {
  try {
    // The job lives inside the try block: when an exception leaves it, its destructor has already
    // ended the signal thread and emptied the catalog before the handler runs.
    CRemoteBackupJob job(*this, connection, startRecord, control);
    return job.RunRemoteBackup();
  } catch (...) {
    JobLog().WriteLine(u"Unknown error!", platform::GetLastError());
    // An exception skips the usual marking at the end of the job; without this store the run's
    // last connection would wait until its time is up.
    if (control) RemoteFlagStore(&control->finished, 1);
    return kIdsFatalError;
  }
}
