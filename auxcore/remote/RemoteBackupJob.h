// One connection of a remote backup run: the engine side of the exchange
// with the remote backup agent after its TransferStart. The agent is
// checked against the job file (password, destination, address), its
// entries and stored pieces go unchanged into data volumes of the set format
// at the job's destination folder (spanning through CSetVolumeWriter) or
// into one volume on the job's FTP site, and the connection with the highest
// client index writes the run's descriptor once every connection's set is
// complete. A run leaves a complete set or none: when any connection fails,
// every connection removes its volumes. One object per engine call, on the
// service's worker thread for the connection.
#pragma once

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/FtpConnection.h"
#include "auxcore/backup/FtpFile.h"
#include "auxcore/backup/SetDescriptorWriter.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "auxcore/remote/RemoteRun.h"
#include "common/JobContext.h"
#include "common/RemoteTransfer.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CAgentWaitSignal;

class CRemoteBackupJob {
 public:
  CRemoteBackupJob(CBackupSetEngine& engine, void* connection, const RemoteStartRecord* start, JobRunControl* control);
  ~CRemoteBackupJob();
  CRemoteBackupJob(const CRemoteBackupJob&) = delete;
  CRemoteBackupJob& operator=(const CRemoteBackupJob&) = delete;

  // The whole call: 0 or the string id of the result.
  int RunRemoteBackup();

 private:
  int Authenticate();
  void TellAgentNoSet(int result);
  // The answer to TransferEnd once the run's outcome is known: 600 when the
  // set is kept, else the refusal with the result.
  void AnswerAgent(int result);
  int RunRemoteBackupToFtp();
  int Exchange(bool ftp);
  int ReceiveClientName(bool ftp, CommandHeader* pending, bool* hasPending);
  bool NameVolume();
  bool EndsRun() const;
  void TakeRunNumber(bool ftp);
  int ClaimFtpRun();
  void ReleaseFtpRun();
  int OpenReports(bool ftp);
  void WriteHeaderLines(bool ftp);
  int ReceiveLoop(bool ftp, const CommandHeader* pending);
  int ReceiveEntry(const CommandHeader& header);
  int ReceiveData(const CommandHeader& header, bool ftp);
  int StorePiece(const BYTE* data, size_t size, bool ftp);
  int SwitchVolume();
  int Complete(bool ftp);
  int WaitForVerdict();
  int CollectClientVolumes(std::vector<CString>* names);
  int WriteRemoteCatalog(ISetRemoteStore* remote);
  void PostVerdict(DWORD verdict);
  void RemoveOwnVolumes();
  void RemoveRunFtpVolumes();
  void EndReports(int result);
  // The log line of a failed system call with its file and the system's
  // reason (`failure`); the first such failure is kept for the closing lines.
  void LogSystemFailure(const CString& text, const CString& failure);
  // " <path>: <reason>" for the closing line of `result`, when a system
  // call's failure ended the job; else empty.
  CString FailureDetail(int result) const;
  bool SendReplyBounded(DWORD code, const std::vector<BYTE>& payload);
  int ReceiveFailed();
  void LockShared(const std::function<void()>& body);
  bool IsLast() const;
  QWORD Position() const;

  CBackupSetEngine& m_engine;
  int m_socket = -1;
  const RemoteStartRecord* m_start;
  JobRunControl* m_control;
  RemoteStart m_startFields;
  DWORD m_jobId = 0;
  int m_runNumber = 0;  // the run's number in its set's names
  RemoteSettings m_remote;
  CJobDefXml m_document;
  EngineJobSettings m_settings;
  bool m_noUser = false;

  CString m_client;
  char16_t m_letter = 0;
  CString m_volumeName;
  CString m_statusPath, m_reportPath;
  // The file and the system's reason of the system call that ended the
  // job ("<path>: <reason>"), for its closing lines; empty for none.
  CString m_failureText;
  CString m_label, m_startDate, m_startTime;
  std::int64_t m_startSeconds = 0;

  std::unique_ptr<CSetVolumeWriter> m_writer;
  std::unique_ptr<CFtpConnection> m_ftp;
  std::unique_ptr<CFtpFile> m_ftpFile;
  QWORD m_ftpBytes = 0;
  bool m_volumeCreated = false;
  bool m_ftpVolumePlaced = false;  // the upload was renamed onto m_volumeName
  CString m_ftpClaim;              // the claim folder of the run's number this connection made

  std::vector<BYTE> m_buffer;
  CCatalogEntry* m_entry = nullptr;  // the entry whose data is arriving
  DWORD m_extraFlags = 0;
  QWORD m_entryBytes = 0;            // stored bytes of the current entry so far, all volumes
  QWORD m_fileSourceBytes = 0;
  int m_lastPercent = 0;
  DWORD m_fileCount = 0;
  QWORD m_completedBytes = 0;
  QWORD m_expectedTotal = 0;
  QWORD m_totalStored = 0;
  int m_storeError = 0;  // a storage failure: later pieces are read and dropped
  bool m_ended = false;  // TransferEnd arrived; its answer waits for the run's outcome
  std::unique_ptr<CAgentWaitSignal> m_waitSignal;  // tells the agent, meanwhile, that the set is on its way
  bool m_authenticated = false;  // the agent proved its right to the job
  bool m_finishedSet = false;  // this connection's done flag is set
};
