// The backup service QvrVaultsvc: its start-up, the main loop over the
// job-state channel and the TCP command port, the request workers that run
// the engines, and the control handler. One object per process, made at the
// first call and never destroyed, because workers and engine calls may still
// run while the process ends. The service lock (a CLogLock, handed to the
// engines as their log lock) guards the connection slots, the job slots and
// every line of the service log; it is never held across an engine call, a
// wait or a sleep.
#pragma once

#include "common/JobContext.h"
#include "common/LogLock.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Win32Types.h"
#include "platform/services/ServiceTypes.h"
#include "vaultsvc/EngineLibraries.h"
#include "vaultsvc/JobStateChannel.h"
#include "vaultsvc/PeerRule.h"
#include "vaultsvc/ServiceLog.h"
#include "vaultsvc/ServiceSettings.h"

#include <pthread.h>

#include <atomic>
#include <vector>
#include <map>
#include <optional>
#include <cstdint>
#include <optional>

inline constexpr char16_t kVaultsvcServiceName[] = u"QvrVaultsvc";
inline constexpr char16_t kVaultsvcDisplayName[] = u"Qvr Keepline 5 Backup Service";
inline constexpr char16_t kVaultsvcDescription[] = u"Qvr Keepline 5 Backup service for backup(restore).  \r\n";

inline constexpr int kConnectionSlotCount = 100;
inline constexpr int kJobSlotCount = 20;
inline constexpr int kRemoteConnectionsPerJob = 20;
// How long a stop lets cancelled jobs wind down before the service reports
// stopped; the "-stop" option waits 5000 ms for that.
inline constexpr int kStopGraceMs = 3000;
// Connections one peer may have in flight (a local peer is its socket's
// owner, any other its address), so that one user cannot hold the slots;
// administrators and the listed remote agents are not counted.
inline constexpr int kConnectionsPerPeer = 8;
// A command port that someone else holds is tried again this often.
inline constexpr int kPortRetrySeconds = 3;

// The opening message of a remote connection as the engine receives it: the
// message code at 0, the payload from 24 (at most 2584 bytes).
using RemoteJobRecord = RemoteStartRecord;
inline constexpr size_t kRemoteJobRecordSize = kRemoteStartRecordBytes;
inline constexpr size_t kRemotePayloadOffset = kRemoteStartPayloadOffset;
inline constexpr DWORD kMaxRemotePayload = static_cast<DWORD>(kMaxRemoteStartPayload);

// One request in flight. socket is -1 for a request from the job-state
// channel (0 is a valid descriptor here).
struct ConnectionSlot {
  ServiceSocket socket = -1;
  DWORD index = 0;
  BYTE busy = 0;
  JobCommandWord* commandWord = nullptr;
  pthread_t thread{};  // for information only
  EngineEntryPoints entries;
  std::uint32_t peer = 0;  // the connection's IPv4 address, host order
  // A request from the job-state channel, as the main loop took it.
  std::optional<CJobStateChannel::Request> channelRequest;
  std::optional<uid_t> owner;  // a loopback peer's socket owner
  std::optional<std::uint64_t> peerKey;  // counted against kConnectionsPerPeer
};

// One running job.
struct JobSlot {
  ServiceSocket sockets[kRemoteConnectionsPerJob] = {};
  RemoteJobRecord records[kRemoteConnectionsPerJob] = {};
  DWORD jobId = 0;
  DWORD busy = 0;
  DWORD expectedCount = 0;
  DWORD lastJoined = 0;
  JobCommandWord commandWord{0};
  AuxcoreRemoteEntry remoteEntry = nullptr;
  DWORD joinedCount = 0;  // connections in sockets and records (remote backup)
};

class CVaultService {
 public:
  static CVaultService& Instance();

  // The service main routine: returns when the service has stopped or could
  // not start (it then reports stopped with the reason as exit code).
  void ServiceMain();
  DWORD ControlHandler(DWORD control);

 private:
  CVaultService() = default;

  void Log(const char16_t* text);
  void LogInt(const char16_t* format, int value);
  void ReportStatus(DWORD state, DWORD exitCode = 0, DWORD waitHint = 0);
  void FailStart(DWORD error);
  bool IsRunning() const;

  void MainLoop();
  void CheckChannel();
  ConnectionSlot* TakeConnectionSlot();
  void StartWorker(ConnectionSlot* slot);
  void JobRequestWorker(ConnectionSlot* slot);
  void ServeJob(ConnectionSlot* slot, DWORD code, DWORD jobId);
  void ServeCancel(ConnectionSlot* slot, DWORD jobId);
  void ServeQuery(ConnectionSlot* slot, DWORD jobId);
  void JoinRemoteBackup(ConnectionSlot* slot, const RemoteJobRecord& record, DWORD jobId);
  void ServeRemoteRestore(ConnectionSlot* slot, const RemoteJobRecord& record, DWORD jobId);
  void RemoteBackupCoordinator(JobSlot* job);
  static int RemoteClientThread(RemoteClientRecord* client);
  JobSlot* TakeJobSlot(ConnectionSlot* slot, DWORD jobId);
  bool AdmitConnection(ConnectionSlot* slot);
  void NoteRefusal(std::uint32_t peer, DWORD code);
  // 0 when the agent may go on; for a restore the try stays open until
  // EndRestoreTry, as the engine still checks the set's password.
  DWORD GateRemoteAgent(const ConnectionSlot* slot, DWORD code, DWORD jobId, const std::vector<BYTE>& payload,
                        bool* delayedOut);
  void EndRestoreTry(const ConnectionSlot* slot, DWORD jobId, DWORD refusal, bool served);
  void RefuseRemoteAgent(ConnectionSlot* slot, DWORD code, DWORD reason);
  void WriteDueRefusals();
  bool ListenOnCommandPort(bool atStart);
  void EndRequest(ConnectionSlot* slot);
  void EndRequestLocked(ConnectionSlot* slot);
  void CancelAllJobs();
  void WaitForJobsToEnd(int timeoutMs);

  CLogLock m_lock;
  CServiceLog m_log;
  CServiceSettings m_settings;
  EngineEntryPoints m_entries;
  CJobStateChannel m_channel;
  int m_listener = -1;
  bool m_portTaken = false;
  std::map<std::uint64_t, int> m_peerConnections;  // under the lock
  CRefusalTally m_refusals;                        // under the lock
  CGuessDelay m_guesses;                           // under the lock
  std::int64_t m_refusalsCheckedAt = 0;
  std::map<uid_t, std::pair<bool, std::int64_t>> m_administrators;  // main thread: answer, when asked
  SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  std::atomic<DWORD> m_state{SERVICE_STOPPED};
  std::atomic<bool> m_stopping{false};
  ConnectionSlot m_connections[kConnectionSlotCount];
  JobSlot m_jobs[kJobSlotCount];
};

// The dispatch-table entry of the service.
void VaultsvcServiceMain(DWORD argc, LPWSTR* argv);
