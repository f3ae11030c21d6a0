#include "vaultsvc/VaultService.h"

#include "platform/snapshot/VolumeSnapshot.h"
#include "platform/core/Errors.h"
#include "common/AdminAccess.h"
#include "platform/core/String.h"
#include "platform/identity/Impersonation.h"
#include "platform/eventlog/EventLog.h"
#include "platform/services/ServiceDispatcher.h"
#include "vaultsvc/CommandPort.h"
#include "vaultsvc/PeerRule.h"
#include "common/DataFolder.h"
#include "common/ReportFolders.h"
#include "common/ReportName.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobXmlNodeList.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kCodeRemoteBackup = 203;
constexpr DWORD kCodeRemoteRestore = 204;
constexpr int kIdleTurnsBetweenNotes = 60;

struct JobCodeTexts {
  const char16_t* start;
  const char16_t* end;
};

// Start and end texts of the job codes 613 to 620.
std::optional<JobCodeTexts> TextsOf(DWORD code) {
  switch (code) {
    case kJobCodeFileBackup:
      return JobCodeTexts{u"Get a backup local job. Job id is: %d\r\n", u"Backup local job end. Job id is: %d \r\n"};
    case kJobCodeFileRestore:
      return JobCodeTexts{u"Get a restore local job. Job id is: %d \r\n", u"Restore local job end. Job id is: %d \r\n"};
    case kJobCodeImageBackup:
      return JobCodeTexts{u"Get a image backup job. Job id is: %d \r\n", u"Image backup job end. Job id is: %d \r\n"};
    case kJobCodeImageRestore:
      return JobCodeTexts{u"Get a image restore job. Job id is: %d \r\n", u"Image restore job end. Job id is: %d \r\n"};
    case kJobCodeDiscFileBackup:
    case kJobCodeDiscImageBackup:
      return JobCodeTexts{u"Get a backup to cd job. Job id is: %d \r\n", u"Backup to cd job end. Job id is: %d \r\n"};
    case kJobCodeDiskBackup:
      return JobCodeTexts{u"Get a backup HD job. Job id is: %d \r\n", u"Backup HD job end. Job id is: %d \r\n"};
    case kJobCodeDiskRestore:
      return JobCodeTexts{u"Get a restore hd job. Job id is: %d \r\n", u"Restore HD job end. Job id is: %d \r\n"};
    default:
      return std::nullopt;
  }
}

bool IsKnownCode(DWORD code) {
  return code == kCodeRemoteBackup || code == kCodeRemoteRestore || (code >= kJobCodeCancel && code <= kJobCodeQuery);
}

int CallEngine(const EngineEntryPoints& entries, DWORD code, DWORD jobId, JobRunControl* context) {
  switch (code) {
    case kJobCodeFileBackup: return entries.startLocalBackup(jobId, context);
    case kJobCodeFileRestore: return entries.startLocalRestore(jobId, context);
    case kJobCodeImageBackup: return entries.startImageBackup(context, jobId);
    case kJobCodeImageRestore: return entries.startImageRestore(context, jobId);
    case kJobCodeDiscFileBackup: return entries.startBackupToCD(jobId, context);
    case kJobCodeDiscImageBackup: return entries.startImageBackupToCD(context, jobId);
    case kJobCodeDiskBackup: return entries.startBackupHD(context, jobId);
    case kJobCodeDiskRestore: return entries.startRestoreHD(context, jobId);
    default: return -1;
  }
}

DWORD LittleEndianWord(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

DWORD HandlerEntry(DWORD control, DWORD, LPVOID, LPVOID) { return CVaultService::Instance().ControlHandler(control); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long, and how much, a refused agent's sent bytes are taken off the
// connection before it is closed.
constexpr int kRefusalDrainMs = 500;
constexpr size_t kRefusalDrainBytes = 4u << 20;

std::string DottedAddress(std::uint32_t address) {
  in_addr wire{htonl(address)};
  char dotted[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &wire, dotted, sizeof dotted);
  return dotted;
}

// The header that tells a remote agent why it is not served.
bool SendRefusal(int socket, DWORD reason) {
  CommandHeader header;
  header.code = kRemoteRefused;
  header.flags = reason;
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(header, raw);
  return SendAll(socket, raw, sizeof raw) == static_cast<int>(sizeof raw);
}

void ReportWarningEvent(const CString& text) {
  if (HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, kVaultsvcDisplayName)) {
    const char16_t* strings[1] = {text.GetString()};
    platform::ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    platform::DeregisterEventSource(source);
  }
}

}  // namespace

CVaultService& CVaultService::Instance() {
  static CVaultService* service = new CVaultService;
  return *service;
}

void VaultsvcServiceMain(DWORD, LPWSTR*) { CVaultService::Instance().ServiceMain(); }

void CVaultService::Log(const char16_t* text) {
  std::lock_guard<CLogLock> hold(m_lock);
  m_log.WriteServiceLog(text);
}

void CVaultService::LogInt(const char16_t* format, int value) {
  std::lock_guard<CLogLock> hold(m_lock);
  m_log.WriteServiceLogInt(format, value);
}

bool CVaultService::IsRunning() const { return m_state.load() == SERVICE_RUNNING && !m_stopping.load(); }

void CVaultService::ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
  m_state = state;
  if (m_statusHandle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_START_PENDING || state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = waitHint;
  platform::SetServiceStatus(m_statusHandle, &status);
}

// A start that cannot serve requests says so, instead of staying start pending.
void CVaultService::FailStart(DWORD error) {
  ReportStatus(SERVICE_STOPPED, error == 0 ? static_cast<DWORD>(ERROR_GEN_FAILURE) : error);
}

void CVaultService::ServiceMain() {
  {
    std::lock_guard<CLogLock> hold(m_lock);
    m_log.InitServiceLog();
    m_log.WriteServiceLog(u"Vaultsvc start... \r\n");
  }
  m_settings = CServiceSettings::Read(ServiceIniPath());
  {
    std::lock_guard<CLogLock> hold(m_lock);
    m_log.SetRotationSize(m_settings.logSize);
  }

  m_statusHandle = platform::RegisterServiceCtrlHandlerEx(kVaultsvcServiceName, HandlerEntry, nullptr);
  if (m_statusHandle == nullptr) {
    Log(u"Get Service Control failed! \r\n");
    Log(u"Vaultsvc end... \r\n");
    return;
  }
  ReportStatus(SERVICE_START_PENDING, 0, 5000);

  if (!LoadEngineLibraries(ProgramFolder(), m_entries, [this](const char16_t* text) { Log(text); })) {
    Log(u"Vaultsvc end... \r\n");
    FailStart(ERROR_PROC_NOT_FOUND);
    return;
  }

  if (DWORD error = m_channel.CreateJobStateChannel(GroupNamed(m_settings.operatorGroup))) {
    LogInt(u"Create job state channel failed. Error code is: %d. \r\n", static_cast<int>(error));
    Log(u"Vaultsvc end... \r\n");
    FailStart(error);
    return;
  }

  // Snapshots of image jobs that a service before this one left behind.
  platform::RemoveStaleVolumeSnapshotsOfDrives();

  if (!ListenOnCommandPort(true)) {
    DWORD error = platform::GetLastError();
    LogInt(u"Listen on the command port failed. Port is: %d. \r\n", static_cast<int>(m_settings.port));
    LogInt(u"Error code is: %d. \r\n", static_cast<int>(error));
    Log(u"Vaultsvc end... \r\n");
    m_channel.Release();
    FailStart(error);
    return;
  }
  {
    std::lock_guard<CLogLock> hold(m_lock);
    for (ConnectionSlot& slot : m_connections) slot = ConnectionSlot{};
    for (JobSlot& job : m_jobs) {
      job.jobId = 0;
      job.busy = 0;
      job.commandWord = 0;
    }
  }

  ReportStatus(SERVICE_RUNNING);
  Log(u"Service is listening... \r\n");
  MainLoop();

  // A failed wait ends the loop as a stop does.
  const bool failed = !m_stopping.exchange(true);
  if (failed) ReportStatus(SERVICE_STOP_PENDING, 0, kStopGraceMs + 1000);
  // Jobs get the cancel word and a short while to end with their cancelled
  // report, instead of being cut off in the middle of a write.
  CancelAllJobs();
  WaitForJobsToEnd(kStopGraceMs);
  Log(u"Vaultsvc end... \r\n");
  m_channel.Release();
  CloseSocket(m_listener);
  m_listener = -1;
  ReportStatus(SERVICE_STOPPED, failed ? static_cast<DWORD>(ERROR_GEN_FAILURE) : 0u);
}

DWORD CVaultService::ControlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (m_stopping.exchange(true)) return ERROR_SUCCESS;
      ReportStatus(SERVICE_STOP_PENDING, 0, kStopGraceMs + 1000);
      Log(u"Vaultsvc end... \r\n");
      return ERROR_SUCCESS;
    default:
      ReportStatus(m_state.load());
      return ERROR_SUCCESS;
  }
}

// A job-state block whose header was overwritten is refused by every client:
// made anew here, so the channel serves again from the next request on.
void CVaultService::CheckChannel() {
  DWORD error = 0;
  switch (m_channel.Check(error)) {
    case CJobStateChannel::Health::kIntact:
      return;
    case CJobStateChannel::Health::kRemade:
      Log(u"The job state channel was damaged and has been made again. \r\n");
      return;
    case CJobStateChannel::Health::kRemakeFailed:
      LogInt(u"The job state channel is damaged and cannot be made again. Error code is: %d. \r\n",
             static_cast<int>(error));
      return;
  }
}

// Opens the command port. A port that someone else holds does not keep the
// service from serving local jobs through the job-state channel: the holder
// is logged and reported once, and the main loop tries again every few
// seconds. False only for a failure that no retry mends.
bool CVaultService::ListenOnCommandPort(bool atStart) {
  int failure = 0;
  m_listener = OpenListeningSocket(ListenAddressFor(m_settings.peers), m_settings.port, &failure);
  if (m_listener >= 0) {
    if (m_portTaken) LogInt(u"The command port is free again and listened on. Port is: %d. \r\n", static_cast<int>(m_settings.port));
    m_portTaken = false;
    return true;
  }
  if (failure != EADDRINUSE) return !atStart;
  if (!m_portTaken) {
    m_portTaken = true;
    const std::optional<PortHolder> holder = FindPortHolder(m_settings.port);
    CString text;
    if (holder && holder->pid) {
      text.Format(u"The command port %d is held by uid %d, pid %d; it is tried again every %d seconds.",
                  static_cast<int>(m_settings.port), static_cast<int>(holder->uid), static_cast<int>(*holder->pid),
                  kPortRetrySeconds);
    } else if (holder) {
      text.Format(u"The command port %d is held by uid %d; it is tried again every %d seconds.",
                  static_cast<int>(m_settings.port), static_cast<int>(holder->uid), kPortRetrySeconds);
    } else {
      text.Format(u"The command port %d is taken; it is tried again every %d seconds.", static_cast<int>(m_settings.port),
                  kPortRetrySeconds);
    }
    Log(text + u" \r\n");
    ReportWarningEvent(text);
  }
  return true;
}

void CVaultService::MainLoop() {
  int idleTurns = kIdleTurnsBetweenNotes;
  std::int64_t listenTriedAt = NowSeconds();
  while (IsRunning()) {
    CheckChannel();
    WriteDueRefusals();
    if (m_listener < 0 && NowSeconds() - listenTriedAt >= kPortRetrySeconds) {
      ListenOnCommandPort(false);
      listenTriedAt = NowSeconds();
    }
    ServiceSocket connection = -1;
    std::uint32_t peer = 0;
    std::optional<CJobStateChannel::Request> request = m_channel.TakePostedRequest();
    if (request) {
      // A job code is acknowledged as soon as it is taken: its client, and
      // every client queued behind it, goes on even while all connection
      // slots are busy. The worker still logs it and takes its job slot.
      if (request->code >= kJobCodeCancel && request->code < kJobCodeQuery) m_channel.Acknowledge(*request);
    } else {
      // A client that posted sets the wake-up event, which makes the
      // channel's descriptor readable: no waiting for the second to pass.
      // Without the port (-1, which poll passes over) the channel alone.
      pollfd wait[2] = {{m_listener, POLLIN, 0}, {m_channel.WakeFd(), POLLIN, 0}};
      const int ready = ::poll(wait, 2, 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        if (idleTurns > 0) {
          --idleTurns;
        } else {
          Log(u"Service is listening... \r\n");
          idleTurns = kIdleTurnsBetweenNotes;
        }
        continue;
      }
      if (wait[1].revents & POLLIN) m_channel.DrainWake();
      if (!(wait[0].revents & POLLIN)) continue;
      connection = AcceptConnection(m_listener, &peer);
      if (connection < 0) continue;
    }
    ConnectionSlot candidate;
    candidate.socket = connection;
    candidate.peer = peer;
    if (connection >= 0 && IsLoopbackAddress(peer)) candidate.owner = LocalPeerOwner(connection);
    if (connection >= 0 && !AdmitConnection(&candidate)) {
      // Over its share: closed before it takes a slot or a thread.
      CloseSocket(connection);
      continue;
    }
    ConnectionSlot* slot = TakeConnectionSlot();
    if (slot == nullptr) {
      std::lock_guard<CLogLock> hold(m_lock);
      EndRequestLocked(&candidate);
      break;
    }
    {
      std::lock_guard<CLogLock> hold(m_lock);
      slot->socket = connection;
      slot->peer = peer;
      slot->channelRequest = std::move(request);
      slot->owner = candidate.owner;
      slot->peerKey = candidate.peerKey;
    }
    StartWorker(slot);
  }
}

// Counts the connection against its peer's share; false when the peer has
// its share in flight already and is neither an administrator nor a listed
// agent. Main thread only.
bool CVaultService::AdmitConnection(ConnectionSlot* slot) {
  if (!slot->owner && std::find(m_settings.peers.remoteAgents.begin(), m_settings.peers.remoteAgents.end(),
                                slot->peer) != m_settings.peers.remoteAgents.end())
    return true;
  const std::uint64_t key = slot->owner ? (std::uint64_t{1} << 32) | *slot->owner : slot->peer;
  {
    std::lock_guard<CLogLock> hold(m_lock);
    int& count = m_peerConnections[key];
    if (count < kConnectionsPerPeer) {
      ++count;
      slot->peerKey = key;
      return true;
    }
  }
  if (!slot->owner) return false;
  // A flood asks the same question thousands of times: the answer is kept
  // for a few seconds.
  const std::int64_t now = NowSeconds();
  auto known = m_administrators.find(*slot->owner);
  if (known == m_administrators.end() || now - known->second.second >= kPortRetrySeconds) {
    if (m_administrators.size() > 4096) m_administrators.clear();
    known = m_administrators.insert_or_assign(*slot->owner, std::pair{IsAdministrator(*slot->owner), now}).first;
  }
  return known->second.first;
}

void CVaultService::NoteRefusal(std::uint32_t peer, DWORD code) {
  std::lock_guard<CLogLock> hold(m_lock);
  const CString line = m_refusals.Note(DottedAddress(peer), code, NowSeconds());
  if (!line.IsEmpty()) m_log.WriteServiceLog(line);
}

DWORD CVaultService::GateRemoteAgent(const ConnectionSlot* slot, DWORD code, DWORD jobId,
                                     const std::vector<BYTE>& payload, bool* delayedOut) {
  const std::uint64_t key = CGuessDelay::PeerKey(slot->peer, slot->owner);
  bool delayed = false;
  {
    std::lock_guard<CLogLock> hold(m_lock);
    if (!m_guesses.BeginTry(key, jobId, NowMs(), &delayed)) return kRefusedTooManyGuesses;
  }
  *delayedOut = delayed;
  RemoteOffer offer;
  offer.code = code;
  offer.peer = slot->peer;
  offer.uid = slot->owner;
  offer.serviceUid = ::geteuid();
  if (code == kCodeRemoteBackup) {
    RemoteStart start;
    if (DecodeRemoteStart(payload.data(), payload.size(), &start)) {
      offer.password = start.text1;
      offer.destination = start.text2;
    }
  } else {
    DWORD ignored = 0;
    DecodeRestoreRequest(payload.data(), payload.size(), &ignored, &offer.password);
  }
  const std::optional<RemoteJobCredentials> job = ReadRemoteJobCredentials(jobId);
  const DWORD verdict = job ? JudgeRemoteAgent(offer, *job) : static_cast<DWORD>(kRefusedNoJob);
  std::fill(offer.password.str().begin(), offer.password.str().end(), u'\0');
  // A restore let through is not yet proven: the engine compares the
  // set's password and the try ends after it (EndRestoreTry).
  if (verdict == 0 && code == kCodeRemoteRestore) return 0;
  std::lock_guard<CLogLock> hold(m_lock);
  // A local user who is not the job's is slowed as a guesser is: its flood
  // of tries costs it the wait, not the service a job file read each.
  m_guesses.EndTry(key, jobId, NowMs(),
                   verdict == kRefusedWrongPassword || verdict == kRefusedWrongUser || verdict == kRefusedNoPassword,
                   verdict == 0);
  // A delayed address learns no more of a wrong try than that it waits.
  return verdict != 0 && delayed ? static_cast<DWORD>(kRefusedTooManyGuesses) : verdict;
}

void CVaultService::EndRestoreTry(const ConnectionSlot* slot, DWORD jobId, DWORD refusal, bool served) {
  std::lock_guard<CLogLock> hold(m_lock);
  m_guesses.EndTry(CGuessDelay::PeerKey(slot->peer, slot->owner), jobId, NowMs(),
                   refusal == kRefusedWrongPassword || refusal == kRefusedNoPassword, served && refusal == 0);
}

// The agent learns why, the log counts it; then the connection is closed
// after what the agent already sent was taken off it (so that the close
// does not reset the connection before the reason is read).
void CVaultService::RefuseRemoteAgent(ConnectionSlot* slot, DWORD code, DWORD reason) {
  NoteRefusal(slot->peer, code);
  if (SendRefusal(slot->socket, reason)) {
    ::shutdown(slot->socket, SHUT_WR);
    BYTE sink[16384];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalDrainMs);
    for (size_t drained = 0; drained < kRefusalDrainBytes;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait{slot->socket, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t got = ::recv(slot->socket, sink, sizeof sink, MSG_DONTWAIT);
      if (got <= 0) break;
      drained += static_cast<size_t>(got);
    }
  }
  EndRequest(slot);
}

void CVaultService::WriteDueRefusals() {
  const std::int64_t now = NowSeconds();
  if (now == m_refusalsCheckedAt) return;
  m_refusalsCheckedAt = now;
  std::lock_guard<CLogLock> hold(m_lock);
  for (const CString& line : m_refusals.Due(now)) m_log.WriteServiceLog(line);
}

ConnectionSlot* CVaultService::TakeConnectionSlot() {
  for (;;) {
    for (int i = 0; i < kConnectionSlotCount; ++i) {
      std::lock_guard<CLogLock> hold(m_lock);
      ConnectionSlot& slot = m_connections[i];
      if (slot.busy) continue;
      slot = ConnectionSlot{};
      slot.index = static_cast<DWORD>(i);
      slot.busy = 1;
      slot.entries = m_entries;
      return &slot;
    }
    // Every slot is serving a request; nothing is accepted meanwhile.
    SleepMs(1000);
    if (!IsRunning()) return nullptr;
  }
}

void CVaultService::StartWorker(ConnectionSlot* slot) {
  try {
    std::thread worker([this, slot] {
      platform::BeginServiceThread();
      JobRequestWorker(slot);
    });
    std::lock_guard<CLogLock> hold(m_lock);
    // Only this thread takes slots, so a busy slot is still this request's.
    if (slot->busy) slot->thread = worker.native_handle();
    worker.detach();
  } catch (const std::system_error&) {
    EndRequest(slot);
  }
}

void CVaultService::EndRequestLocked(ConnectionSlot* slot) {
  if (slot->peerKey) {
    auto counted = m_peerConnections.find(*slot->peerKey);
    if (counted != m_peerConnections.end() && --counted->second <= 0) m_peerConnections.erase(counted);
    slot->peerKey.reset();
  }
  CloseSocket(slot->socket);
  slot->socket = -1;
  slot->channelRequest.reset();
  slot->busy = 0;
  slot->thread = pthread_t{};
  slot->commandWord = nullptr;
}

void CVaultService::EndRequest(ConnectionSlot* slot) {
  std::lock_guard<CLogLock> hold(m_lock);
  EndRequestLocked(slot);
}

void CVaultService::JobRequestWorker(ConnectionSlot* slot) {
  const bool fromChannel = slot->socket < 0;
  DWORD code = 0;
  DWORD payloadLength = 0;
  if (fromChannel) {
    code = slot->channelRequest ? slot->channelRequest->code : 0;
    // The remote codes come only over TCP; anything outside the table is
    // never acknowledged, and the client's bounded wait ends the exchange.
    if (code < kJobCodeCancel || code > kJobCodeQuery) {
      EndRequest(slot);
      return;
    }
  } else {
    BYTE raw[sizeof(CommandHeader)];
    if (ReceiveExact(slot->socket, raw, sizeof raw, kHeaderWaitMs) != static_cast<int>(sizeof raw)) {
      EndRequest(slot);
      return;
    }
    const CommandHeader header = DecodeCommandHeader(raw);
    code = header.code;
    payloadLength = header.length;
    if (!IsKnownCode(code)) {
      EndRequest(slot);
      return;
    }
    const PeerVerdict verdict = JudgePeer(code, slot->peer, m_settings.peers);
    const bool served = verdict == PeerVerdict::kServe ||
                        (verdict == PeerVerdict::kServeAdministrator && slot->owner && IsAdministrator(*slot->owner));
    if (!served) {
      if (code == kCodeRemoteBackup || code == kCodeRemoteRestore) {
        RefuseRemoteAgent(slot, code, kRefusedNotListed);
        return;
      }
      NoteRefusal(slot->peer, code);
      EndRequest(slot);
      return;
    }
  }

  if (code == kCodeRemoteBackup || code == kCodeRemoteRestore) {
    // The opening record: the job id is at payload offset 12 for a backup
    // connection and at 0 for a restore; nothing beyond the record is read.
    const DWORD idOffset = code == kCodeRemoteBackup ? 12 : 0;
    if (payloadLength < idOffset + 4 || payloadLength > kMaxRemotePayload) {
      EndRequest(slot);
      return;
    }
    std::vector<BYTE> payload(payloadLength);
    if (ReceiveExact(slot->socket, payload.data(), payload.size(), kPayloadWaitMs) != static_cast<int>(payloadLength)) {
      EndRequest(slot);
      return;
    }
    RemoteJobRecord record;
    WriteLe32(record.bytes, code);
    std::copy(payload.begin(), payload.end(), record.bytes + kRemotePayloadOffset);
    const DWORD jobId = LittleEndianWord(payload.data() + idOffset);
    // Proven before the connection joins a run or takes a job slot: a
    // refused agent takes no run number, makes no report folder and is
    // only counted in the log.
    bool delayed = false;
    if (const DWORD refusal = GateRemoteAgent(slot, code, jobId, payload, &delayed)) {
      RefuseRemoteAgent(slot, code, refusal);
      return;
    }
    if (code == kCodeRemoteBackup) {
      JoinRemoteBackup(slot, record, jobId);
    } else {
      // Past the gate a local agent's socket owner is root, the service's
      // user or the job's owner: the one who may have a set that no
      // password guards.
      if (IsLoopbackAddress(slot->peer) && slot->owner)
        WriteLe32(record.bytes + kRestorePeerWordOffset, kRestorePeerIsOwner);
      if (delayed) WriteLe32(record.bytes + kRestoreDelayWordOffset, kRestoreTriesDelayed);
      ServeRemoteRestore(slot, record, jobId);
    }
    return;
  }

  DWORD jobId = 0;
  if (fromChannel) {
    // The main loop has let the client of a job code go already.
    jobId = slot->channelRequest->jobId;
  } else {
    BYTE word[4];
    if (payloadLength != sizeof word || ReceiveExact(slot->socket, word, sizeof word, kPayloadWaitMs) != 4) {
      EndRequest(slot);
      return;
    }
    jobId = LittleEndianWord(word);
  }

  if (code == kJobCodeCancel) {
    ServeCancel(slot, jobId);
  } else if (code == kJobCodeQuery) {
    ServeQuery(slot, jobId);
  } else {
    ServeJob(slot, code, jobId);
  }
}

JobSlot* CVaultService::TakeJobSlot(ConnectionSlot* slot, DWORD jobId) {
  for (;;) {
    {
      std::lock_guard<CLogLock> hold(m_lock);
      JobSlot* free = nullptr;
      for (JobSlot& job : m_jobs) {
        // Two engines on one job would write the same set at once.
        if (job.busy && job.jobId == jobId) {
          m_log.WriteServiceLogInt(u"The job is running already. Job id is: %d \r\n", static_cast<int>(jobId));
          return nullptr;
        }
        if (!job.busy && free == nullptr) free = &job;
      }
      if (free != nullptr) {
        free->busy = 1;
        free->commandWord = 0;
        free->jobId = jobId;
        slot->commandWord = &free->commandWord;
        return free;
      }
    }
    // All job slots are busy: look again every 5 seconds for as long as the
    // service runs.
    for (int waited = 0; waited < 5000; waited += 100) {
      if (!IsRunning()) return nullptr;
      SleepMs(100);
    }
  }
}

void CVaultService::ServeJob(ConnectionSlot* slot, DWORD code, DWORD jobId) {
  const JobCodeTexts texts = *TextsOf(code);
  LogInt(texts.start, static_cast<int>(jobId));
  JobSlot* job = TakeJobSlot(slot, jobId);
  if (job == nullptr) {
    EndRequest(slot);
    return;
  }
  JobRunControl context{};
  context.commandWord = &job->commandWord;
  context.logLock = &m_lock;
  CallEngine(slot->entries, code, jobId, &context);

  std::lock_guard<CLogLock> hold(m_lock);
  job->busy = 0;
  job->commandWord = 0;
  job->jobId = 0;
  // Closing the connection is how a TCP peer learns that the job has ended.
  EndRequestLocked(slot);
  m_log.WriteServiceLogInt(texts.end, static_cast<int>(jobId));
}

void CVaultService::ServeCancel(ConnectionSlot* slot, DWORD jobId) {
  LogInt(u"Get user cancel message. Job id is: %d \r\n", static_cast<int>(jobId));
  for (JobSlot& job : m_jobs) {
    std::lock_guard<CLogLock> hold(m_lock);
    if (job.busy && job.jobId == jobId) job.commandWord = kJobCommandCancel;
  }
  EndRequest(slot);
}

void CVaultService::ServeQuery(ConnectionSlot* slot, DWORD jobId) {
  DWORD answer = 0;
  for (JobSlot& job : m_jobs) {
    std::lock_guard<CLogLock> hold(m_lock);
    if (job.busy && job.jobId == jobId) {
      answer = 1;
      break;
    }
  }
  if (slot->socket < 0) {
    if (slot->channelRequest) m_channel.Answer(*slot->channelRequest, answer);
  } else {
    const BYTE word[4] = {static_cast<BYTE>(answer), 0, 0, 0};
    if (SendAll(slot->socket, word, sizeof word) != static_cast<int>(sizeof word)) {
      const DWORD error = platform::GetLastError();
      std::lock_guard<CLogLock> hold(m_lock);
      m_log.WriteServiceLogInt(u"Send a job query result failed. Job id is: %d. \r\n", static_cast<int>(jobId));
      m_log.WriteServiceLogInt(u"Error code is: %d. \r\n", static_cast<int>(error));
    }
  }
  EndRequest(slot);
}

void CVaultService::CancelAllJobs() {
  for (JobSlot& job : m_jobs) {
    std::lock_guard<CLogLock> hold(m_lock);
    if (job.busy) job.commandWord = kJobCommandCancel;
  }
}

void CVaultService::WaitForJobsToEnd(int timeoutMs) {
  for (int waited = 0;; waited += 50) {
    bool busy = false;
    {
      std::lock_guard<CLogLock> hold(m_lock);
      for (const JobSlot& job : m_jobs) busy |= job.busy != 0;
    }
    if (!busy || waited >= timeoutMs) return;
    SleepMs(50);
  }
}

// A remote restore takes a job slot like a local job; the engine serves the
// agent over the connection, which is closed when the call returns.
void CVaultService::ServeRemoteRestore(ConnectionSlot* slot, const RemoteJobRecord& record, DWORD jobId) {
  {
    std::lock_guard<CLogLock> hold(m_lock);
    slot->index = jobId;
    m_log.WriteServiceLogInt(u"Get a restore remote job. Job id is: %d\r\n", static_cast<int>(jobId));
  }
  JobSlot* job = TakeJobSlot(slot, jobId);
  if (job == nullptr) {
    EndRestoreTry(slot, jobId, 0, false);
    SendRefusal(slot->socket, kRefusedJobRunning);
    EndRequest(slot);
    return;
  }
  auto kept = std::make_unique<RemoteJobRecord>(record);
  JobRunControl context{};
  context.commandWord = &job->commandWord;
  context.logLock = &m_lock;
  const int result = slot->entries.startRemoteRestore(&slot->socket, kept.get(), &context);
  // The engine's refusal (a wrong or missing password of the set) counts
  // as the gate's would; the offered password in the kept copy goes.
  const DWORD refusal = ReadLe32(kept->bytes + kRestoreRefusalWordOffset);
  EndRestoreTry(slot, jobId, refusal, result == 0);
  std::fill(std::begin(kept->bytes), std::end(kept->bytes), BYTE{0});
  if (refusal != 0) NoteRefusal(slot->peer, kCodeRemoteRestore);

  std::lock_guard<CLogLock> hold(m_lock);
  job->busy = 0;
  job->commandWord = 0;
  job->jobId = 0;
  EndRequestLocked(slot);
  m_log.WriteServiceLogInt(u"Restore remote job end. Job id is: %d \r\n", static_cast<int>(jobId));
}

// A backup connection joins the job slot of its job id (taking a free one
// and starting the job's coordinator when it is the first); from then on the
// slot owns the connection. Joins beyond the job's expected count or the 20
// a slot holds are refused.
void CVaultService::JoinRemoteBackup(ConnectionSlot* slot, const RemoteJobRecord& record, DWORD jobId) {
  {
    std::lock_guard<CLogLock> hold(m_lock);
    slot->index = jobId;
    m_log.WriteServiceLogInt(u"Get a backup remote job. Job id is: %d \r\n", static_cast<int>(jobId));
  }
  for (;;) {
    JobSlot* started = nullptr;
    {
      std::lock_guard<CLogLock> hold(m_lock);
      JobSlot* joined = nullptr;
      JobSlot* free = nullptr;
      bool refused = false;
      for (JobSlot& job : m_jobs) {
        if (job.busy && job.jobId == jobId) {
          if (job.remoteEntry == nullptr) refused = true;  // a local run of the same job
          else joined = &job;
          break;
        }
        if (!job.busy && free == nullptr) free = &job;
      }
      if (joined != nullptr) {
        const DWORD index = joined->joinedCount;
        const bool full = index >= static_cast<DWORD>(kRemoteConnectionsPerJob) ||
                          (joined->expectedCount != 0 && index >= joined->expectedCount) || joined->commandWord != 0;
        if (full) {
          m_log.WriteServiceLogInt(u"A remote connection beyond the job's count is refused. Job id is: %d \r\n",
                                   static_cast<int>(jobId));
          SendRefusal(slot->socket, kRefusedJobRunning);
          EndRequestLocked(slot);
          return;
        }
        joined->lastJoined = index;
        joined->sockets[index] = slot->socket;
        joined->records[index] = record;
        joined->joinedCount = index + 1;
        slot->commandWord = &joined->commandWord;
        slot->socket = -1;  // the job slot closes it
        EndRequestLocked(slot);
        return;
      }
      if (refused) {
        m_log.WriteServiceLogInt(u"The job is running already. Job id is: %d \r\n", static_cast<int>(jobId));
        SendRefusal(slot->socket, kRefusedJobRunning);
        EndRequestLocked(slot);
        return;
      }
      if (free != nullptr) {
        free->busy = 1;
        free->commandWord = 0;
        free->jobId = jobId;
        free->expectedCount = 0;
        free->lastJoined = 0;
        free->joinedCount = 1;
        free->sockets[0] = slot->socket;
        free->records[0] = record;
        free->remoteEntry = slot->entries.startRemoteBackup;
        slot->commandWord = &free->commandWord;
        slot->socket = -1;
        started = free;
        EndRequestLocked(slot);
      }
    }
    if (started != nullptr) {
      try {
        std::thread([this, started] {
          platform::BeginServiceThread();
          RemoteBackupCoordinator(started);
        }).detach();
      } catch (const std::system_error&) {
        std::lock_guard<CLogLock> hold(m_lock);
        for (DWORD i = 0; i < started->joinedCount; ++i) CloseSocket(started->sockets[i]);
        started->joinedCount = 0;
        started->remoteEntry = nullptr;
        started->busy = 0;
        started->jobId = 0;
      }
      return;
    }
    // All job slots are busy: look again every 5 seconds.
    for (int waited = 0; waited < 5000; waited += 100) {
      if (!IsRunning()) {
        EndRequest(slot);
        return;
      }
      SleepMs(100);
    }
  }
}

int CVaultService::RemoteClientThread(RemoteClientRecord* client) {
  platform::BeginServiceThread();
  const int result = client->entry(&client->socket, client->record, &client->control);
  if (result == 0) RemoteFlagStore(&client->success, 1);
  return result;
}

namespace {

// What the coordinator owns for the run, handed to every connection.
struct RemoteRunState {
  std::mutex lock;
  ULONGLONG sharedBytes = 0;
  DWORD sharedCount = 0;
  char16_t reportPath[MAX_PATH] = {};
  RemoteClientRecord clients[kRemoteConnectionsPerJob];
  std::unique_ptr<BYTE[]> buffers[kRemoteConnectionsPerJob];
  std::thread threads[kRemoteConnectionsPerJob];
};

bool PathExists(const CString& path) { return platform::GetFileAttributesW(path.GetString()) != INVALID_FILE_ATTRIBUTES; }

// The agent opens one connection per run of consecutive paths of a host on
// one drive: the prefix up to the first backslash, compared without case.
DWORD ExpectedConnections(CJobDefXml& job) {
  DWORD count = 0;
  CJobXmlNodeList hosts;
  hosts.InitHosts(job.GetSource());
  for (LONG h = 0; h < hosts.GetCount(); ++h) {
    CJobXmlElement host = hosts.GetItem(h);
    CJobXmlNodeList nodes;
    nodes.InitNodes(host.GetFilesystem());
    CString previous = u" ";
    for (LONG n = 0; n < nodes.GetCount(); ++n) {
      CString path;
      GetAttributeString(nodes.GetItem(n), u"path", path);
      const int slash = path.Find(u'\\');
      const CString prefix = slash >= 0 ? path.Left(slash + 1) : path;
      if (prefix.CompareNoCase(previous) != 0) {
        previous = prefix;
        ++count;
      }
    }
  }
  return count;
}

}  // namespace

void CVaultService::RemoteBackupCoordinator(JobSlot* job) {
  auto run = std::make_unique<RemoteRunState>();
  const DWORD jobId = job->jobId;
  DWORD expected = 0;
  bool oneAfterAnother = false;
  DWORD reportNumber = 0;
  bool ready = false;
  {
    CString jobFile;
    jobFile.Format(u"%s\\Jobs\\%d.bjf", GetAppDataFolder().GetString(), static_cast<int>(jobId));
    CJobDefXml document;
    if (document.Load(jobFile)) {
      CString name;
      GetAttributeString(document.GetRoot(), u"name", name);
      CString base;
      base.Format(u"%s\\%s\\%s_%u_report", GetAppDataFolder().GetString(), kBackupStandardReports,
                  ReportNameOfJobName(name).GetString(), static_cast<unsigned>(jobId));
      CString folder = base;
      for (int n = 1; n < 100000 && PathExists(folder); ++n) {
        folder.Format(u"%s.%d", base.GetString(), n);
        reportNumber = static_cast<DWORD>(n);
      }
      if (folder.GetLength() < MAX_PATH && platform::CreateDirectoryTree(folder.GetString())) {
        std::copy_n(folder.GetString(), folder.GetLength(), run->reportPath);
        expected = std::min<DWORD>(ExpectedConnections(document), kRemoteConnectionsPerJob);
        CString ftpHost;
        GetAttributeString(document.GetFtp(), u"host", ftpHost);
        oneAfterAnother = !ftpHost.IsEmpty();
        ready = expected > 0;
      }
    }
  }
  {
    std::lock_guard<CLogLock> hold(m_lock);
    job->expectedCount = expected;
    if (!ready) m_log.WriteServiceLogInt(u"The remote job cannot be run: its job file or report folder is missing. Job id is: %d \r\n", static_cast<int>(jobId));
  }

  DWORD started = 0;
  for (DWORD j = 0; ready && j < expected; ++j) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.remoteJoinWaitSeconds);
    bool go = false;
    for (;;) {
      {
        std::lock_guard<CLogLock> hold(m_lock);
        if (job->commandWord != 0) break;
        if (j < job->joinedCount) {
          RemoteClientRecord& client = run->clients[j];
          run->buffers[j] = std::make_unique<BYTE[]>(kRemoteVolumeBufferBytes);
          std::fill_n(run->buffers[j].get(), kRemoteVolumeBufferBytes, BYTE{0});
          client.record = &job->records[j];
          client.control.connectionIndex = j;
          client.control.connectionCount = expected;
          client.control.reportNumber = reportNumber;
          client.control.commandWord = &job->commandWord;
          client.control.finished = 0;
          client.control.logLock = &m_lock;
          client.control.reportPath = run->reportPath;
          client.control.connectionBuffer = run->buffers[j].get();
          client.control.sharedBytes = &run->sharedBytes;
          client.control.sharedCount = &run->sharedCount;
          client.control.sharedLock = &run->lock;
          client.control.clientRecords = run->clients;
          client.socket = job->sockets[j];
          client.entry = job->remoteEntry;
          go = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= until || !IsRunning()) {
          // A run that cannot be whole is cancelled: the connections that
          // run end with their cancelled report and remove their volumes.
          m_log.WriteServiceLogInt(u"A remote connection did not join in time. Job id is: %d \r\n",
                                   static_cast<int>(jobId));
          job->commandWord = kJobCommandCancel;
          break;
        }
      }
      SleepMs(100);
    }
    if (!go) break;
    try {
      RemoteClientRecord* client = &run->clients[j];
      run->threads[j] = std::thread([client] { RemoteClientThread(client); });
      ++started;
    } catch (const std::system_error&) {
      std::lock_guard<CLogLock> hold(m_lock);
      job->commandWord = kJobCommandCancel;
      break;
    }
    if (oneAfterAnother) {
      run->threads[j].join();
      RemoteFlagStore(&run->clients[j].control.finished, 1);
    }
  }
  for (DWORD j = 0; j < started; ++j) {
    if (run->threads[j].joinable()) run->threads[j].join();
    RemoteFlagStore(&run->clients[j].control.finished, 1);
  }

  std::lock_guard<CLogLock> hold(m_lock);
  for (DWORD i = 0; i < job->joinedCount; ++i) {
    CloseSocket(job->sockets[i]);
    job->sockets[i] = 0;
  }
  m_log.WriteServiceLogInt(u"Backup remote job end. Job id is: %d \r\n", static_cast<int>(jobId));
  job->joinedCount = 0;
  job->expectedCount = 0;
  job->lastJoined = 0;
  job->remoteEntry = nullptr;
  job->commandWord = 0;
  job->jobId = 0;
  job->busy = 0;
}
