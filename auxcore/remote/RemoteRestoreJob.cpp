#include "auxcore/remote/RemoteRestoreJob.h"

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/LocalBackupSet.h"
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetReader.h"
#include "auxcore/restore/RestoreCatalogWalk.h"
#include "auxcore/restore/RestoreDataPath.h"
#include "auxcore/restore/RestoreSetOpening.h"
#include "auxcore/remote/RemoteRun.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/RemoteSocket.h"
#include "common/ReportName.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/identity/Impersonation.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <chrono>
#include <ctime>
#include <new>

std::vector<BYTE> FillRemoteEntryRecord(const CCatalogEntry& entry, DWORD flags, DWORD attributes) {
  RemoteEntryRecord record;
  record.attributes = attributes;
  record.creationTime = entry.GetCreationTime();
  record.lastAccessTime = entry.GetLastAccessTime();
  record.lastWriteTime = entry.GetLastWriteTime();
  record.fileSize = entry.GetFileSize();
  record.flags = flags;
  record.name = entry.GetName();
  CommandHeader header;
  header.code = entry.GetKind();
  header.checksum = entry.GetChecksumFlag() == 1 ? entry.GetChecksum() : 0;
  return EncodeRemoteMessage(header, EncodeRemoteEntry(record));
}

namespace {

CString DateAndTime(const FILETIME& time) {
  CString date, clock;
  FormatDateText(date, time);
  FormatTimeText(clock, time);
  return date + u" " + clock;
}

// Sends the selected entries and their stored pieces. The last data message
// of an entry's part is kept back until it is known whether the entry goes
// on in the next volume: it is then sent once, with the last-piece bit only
// at the entry's real end (an agent appends every piece it gets).
class CRemoteRestoreSender : public IRestoreEntrySink {
 public:
  CRemoteRestoreSender(int socket, RestoreJobState& job, CRestoreDataPath& data, WORD compression)
      : m_socket(socket), m_job(job), m_data(data), m_compression(compression), m_piece(CRestoreDataPath::kMaxChunk) {}

  bool TakeEntry(CSetFile& volume, CCatalogEntry& entry) override {
    Flush(true);
    if (m_error != 0) return false;
    const CString path = entry.GetPath();
    if (path.GetLength() > MAX_PATH) {
      WriteNameTooLongLine(m_job.statusFile, path);
      WriteNameTooLongLine(m_job.reportFile, path);
      ++m_job.failureCount;
      return false;
    }
    // A folder recorded only as the way to named files (a set of single
    // files) has no piece of its own: it is still the folder they go in.
    if (entry.GetKind() != kEntryKindFolder && (entry.GetFlags() & kEntryPieceComplete) == 0) return false;
    DWORD flags = entry.GetFlags();
    DWORD attributes = entry.GetAttributes();
    const CString name = entry.GetName();
    if (entry.GetKind() == kEntryKindFolder && name.GetLength() <= 3 && name.GetLength() >= 2 && name[1] == u':') {
      flags = 3;
      attributes = 0x80;
    }
    const std::vector<BYTE> message = FillRemoteEntryRecord(entry, flags, attributes);
    if (SendWithRetry(message.data(), message.size(), m_socket) != static_cast<int>(message.size())) {
      Failed();
      return false;
    }
    if (entry.GetStoredSize() == 0) return true;
    ++m_job.fileNumber;
    CString number;
    number.Format(u"%I64d", m_job.fileNumber);
    SendStatusString(m_job.statusFile, kIdsFileNumber, number);
    SendStatusString(m_job.statusFile, kIdsFileName, entry.GetName());
    m_job.restoredBytes += entry.GetFileSize();
    Pump(volume, entry);
    return true;
  }

  void TakeContinuation(CSetFile& volume, CCatalogEntry& entry) override {
    Flush(false);
    if (m_error == 0) Pump(volume, entry);
  }

  // Sends the kept message: with the last-piece bit when the entry ends.
  void Flush(bool last) {
    if (!m_kept) return;
    m_kept = false;
    if (m_error != 0) return;
    CommandHeader header;
    header.code = m_keptCode;
    header.flags = kRemoteBlockData | (last ? kRemoteBlockLast : 0) | m_keptBits;
    header.length = static_cast<DWORD>(m_keptBytes.size());
    Send(header, m_keptBytes.data(), m_keptBytes.size());
  }

  DWORD Error() const { return m_error; }

 private:
  void Failed() {
    m_job.log->WriteLine(u"Can not send data!", platform::GetLastError());
    SendStatusString(m_job.statusFile, kIdsSendFailed);
    m_error = kIdsConnectionReset;
  }

  void Send(const CommandHeader& header, const BYTE* data, size_t size) {
    BYTE raw[kCommandHeaderBytes];
    EncodeCommandHeader(header, raw);
    if (SendWithRetry(raw, sizeof raw, m_socket) != static_cast<int>(sizeof raw) ||
        (size != 0 && SendWithRetry(data, size, m_socket) != static_cast<int>(size)))
      Failed();
  }

  // The pieces of one part, as they lie in the volume: one codec chunk
  // each for an LZ set, at most 64 KiB otherwise.
  void Pump(CSetFile& volume, CCatalogEntry& entry) {
    RestoreStreamContext& context = m_data.Context();
    context.volume = &volume;
    context.entry = &entry;
    context.blockMode = m_compression == kCompressionLz ? 10 : 0;
    context.chunkSize = 65536;
    context.errorCode = 0;
    context.position = entry.GetVolumePosition();
    context.bytesRead = 0;
    context.lastPercent = 0;
    QWORD remaining = entry.GetStoredSize();
    const DWORD code = entry.GetKind() == kEntryKindFile ? kRemoteFileData : kRemoteFolderData;
    const DWORD bits = entry.GetFlags() & (kRemoteBlockCompressed | kRemoteBlockEnciphered);
    while (remaining > 0 && m_error == 0) {
      if (m_job.Cancelled()) break;
      const size_t n = m_data.ReadDataPiece(m_piece.data(), remaining);
      if (n == 0) {
        WriteRestoreFailedLine(m_job.statusFile, entry.GetName(), kIdsCannotReadFile, FALSE);
        WriteRestoreFailedLine(m_job.reportFile, entry.GetName(), kIdsCannotReadFile, FALSE);
        ++m_job.failureCount;
        break;
      }
      // The piece before this one is not the last: it goes now.
      Flush(false);
      m_kept = true;
      m_keptCode = code;
      m_keptBits = bits;
      m_keptBytes.assign(m_piece.begin(), m_piece.begin() + static_cast<std::ptrdiff_t>(n));
      WritePercentLine(m_job.statusFile, static_cast<std::int64_t>(entry.GetStoredSize()),
                       static_cast<std::int64_t>(context.bytesRead), &context.lastPercent);
    }
    CCatalogEntry progress(entry);
    WriteProgressLine(m_job.statusFile, 0, &m_job.storedDone, &m_job.sizeDone, &m_job.plannedTotal, &progress,
                      &m_job.startTime);
  }

  int m_socket;
  RestoreJobState& m_job;
  CRestoreDataPath& m_data;
  WORD m_compression;
  std::vector<BYTE> m_piece;
  bool m_kept = false;
  DWORD m_keptCode = 0;
  DWORD m_keptBits = 0;
  std::vector<BYTE> m_keptBytes;
  DWORD m_error = 0;
};

// Reads the agent's answers to TransferEnd until its reply: error texts
// become status lines, other payloads are dropped; bounded by the remote
// wait so that an agent that keeps talking cannot hold the job.
void AwaitTransferEndReply(int socket, RestoreJobState& job, DWORD waitSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (std::chrono::steady_clock::now() < until) {
    BYTE raw[kCommandHeaderBytes];
    if (ReceiveWithRetry(sizeof raw, raw, socket) != static_cast<int>(sizeof raw)) return;
    const CommandHeader h = DecodeCommandHeader(raw);
    if (h.code == kRemoteTransferEndReply) return;
    if (h.code == kRemoteErrorText) {
      const size_t keep = std::min<size_t>(h.length, kRestoreErrorTextRoom - 2);
      std::vector<BYTE> room(kRestoreErrorTextRoom, 0);
      if (ReceiveWithRetry(keep, room.data(), socket) != static_cast<int>(keep) && keep != 0) return;
      if (!DrainWithRetry(h.length - keep, socket, kRemoteDrainChunk)) return;
      SendStatusString(job.statusFile, kIdsUnknownError, DecodeUtf16Text(room.data(), keep));
      continue;
    }
    if (!DrainWithRetry(h.length, socket, kRemoteDrainChunk)) return;
  }
}

// Tells the agent why nothing is sent and the service what to count.
void RefuseRestoreAgent(int socket, RemoteStartRecord* request, DWORD reason) {
  WriteLe32(request->bytes + kRestoreRefusalWordOffset, reason);
  // A delayed address learns no more of a wrong try than that it waits.
  const bool delayed = ReadLe32(request->bytes + kRestoreDelayWordOffset) == kRestoreTriesDelayed;
  CommandHeader header;
  header.code = kRemoteRefused;
  header.flags = delayed && (reason == kRefusedWrongPassword || reason == kRefusedNoPassword)
                     ? static_cast<DWORD>(kRefusedTooManyGuesses)
                     : reason;
  BYTE raw[kCommandHeaderBytes];
  EncodeCommandHeader(header, raw);
  SendWithRetry(raw, sizeof raw, socket);
}

}  // namespace

DWORD JudgeRestoreOffer(const CString& offered, const CString& setPassword, const CString& jobPassword,
                        bool peerIsOwner) {
  if (!setPassword.IsEmpty()) {
    if (offered.IsEmpty()) return kRefusedNoPassword;
    return SamePassword(offered, setPassword) ? DWORD{0} : DWORD{kRefusedWrongPassword};
  }
  // No password guards the set: the restore job's, when it has one (the
  // service and the run have compared it already), else only the owner
  // whom the service named on its own machine.
  if (!jobPassword.IsEmpty()) return SamePassword(offered, jobPassword) ? DWORD{0} : DWORD{kRefusedWrongPassword};
  return peerIsOwner ? DWORD{0} : DWORD{kRefusedNoPassword};
}

DWORD CBackupSetEngine::RunRemoteRestore(void* owner, void* connection, RemoteStartRecord* request,
                                         JobRunControl* context) {
  (void)owner;
  m_password.Empty();
  if (!request || !connection || RemoteStartCode(*request) != kRemoteRestoreRequest) return kIdsInitializeFailed;
  const int socket = *static_cast<int*>(connection);
  const DWORD jobId = ReadLe32(request->bytes + kRemoteStartPayloadOffset);
  SetCommandWord(context ? context->commandWord : nullptr);
  JobLog().Open(context ? context->logLock : nullptr, platform::FileHandle(), jobId);
  const RemoteSettings remote = ReadRemoteSettings();
  SetRemoteRetryLimit(remote.retryLimit);

  CJobUserScope jobUser(jobId);
  const bool impersonated = ImpersonateConsoleUser() == 0;
  const CString dataFolder = GetAppDataFolder();
  CString jobFile;
  jobFile.Format(u"%s\\Jobs\\%d.bjf", dataFolder.GetString(), static_cast<int>(jobId));
  CJobDefXml xml;
  EngineJobSettings settings;
  {
    CServiceIdentitySwitch asService;
    asService.Leave();
    if (LoadEngineJobSettings(jobFile, xml, settings) != 0) {
      JobLog().WriteLine(u"Load xml error!", platform::GetLastError());
      platform::RevertToSelf();
      return kIdsInitializeFailed;
    }
  }
  // The set's files and its stored password go only to a source host of
  // the restore job
  CString peer;
  if (!PeerIsJobHost(socket, settings, &peer)) {
    JobLog().WriteLine(u"Remote agent refused: " + peer + u" is no source host of the job! ", 0);
    platform::RevertToSelf();
    return kIdsInitializeFailed;
  }
  // and that knows the restore job's password when it has one; the set's
  // own is checked when the set is opened, before anything is sent.
  DWORD requested = 0;
  CString offered;
  DecodeRestoreRequest(request->bytes + kRemoteStartPayloadOffset, kMaxRemoteStartPayload, &requested, &offered);
  struct WipeOffer {
    CString& text;
    ~WipeOffer() { std::fill(text.str().begin(), text.str().end(), u'\0'); }
  } wipeOffer{offered};
  if (!settings.password.IsEmpty() && !SamePassword(offered, settings.password)) {
    JobLog().WriteLine(u"Remote agent refused: " + peer + u" did not give the job's password! ", 0);
    RefuseRestoreAgent(socket, request, kRefusedWrongPassword);
    platform::RevertToSelf();
    return kIdsPasswordError;
  }
  const bool peerIsOwner = ReadLe32(request->bytes + kRestorePeerWordOffset) == kRestorePeerIsOwner;

  RestoreJobState job;
  job.log = &JobLog();
  job.commandWord = CommandWord();
  for (const EngineJobHost& host : settings.sources) {
    job.hosts.push_back(host.name);
    for (const EngineJobNode& node : host.nodes) job.selectedPaths.push_back(node.path);
  }

  CString statusPath, reportPath;
  {
    CServiceIdentitySwitch identity;
    identity.Leave();
    MakeRestoreReportPaths(dataFolder, settings.name, static_cast<unsigned>(jobId), &statusPath, &reportPath);
    job.statusFile = CreateSharedReportFile(statusPath);
    if (job.statusFile.IsValid()) job.reportFile = CreateSharedReportFile(reportPath);
    if (!job.reportFile.IsValid()) {
      const DWORD error = platform::GetLastError();
      const CString failure = SystemFailureText(job.statusFile.IsValid() ? reportPath : statusPath);
      JobLog().WriteLine(u"Create file error! " + failure + u" ", error);
      job.statusFile.Close();
      identity.Return();
      platform::RevertToSelf();
      return kIdsCannotCreateFile;
    }
  }
  WriteUnicodeMark(&job.statusFile);
  WriteUnicodeMark(&job.reportFile);

  FILETIME start{};
  platform::GetSystemTimeAsFileTime(&start);
  CString startDate, startTime;
  FormatDateText(startDate, start);
  FormatTimeText(startTime, start);
  job.startTime = static_cast<std::int64_t>(std::time(nullptr));
  WriteRestoreOpeningLines(job.statusFile, settings.name, startDate + u" " + startTime, true);
  const CString setPath = settings.backupFilePath;
  LONGLONG count = 0;
  QWORD bytes = 0, fileBytes = 0;
  {
    CCatalogEntryList counted;
    CSetCatalogReader reader(counted);
    reader.SetSelectedPaths(job.selectedPaths);
    reader.CountRestoreCatalog(setPath, settings.accumulativeRestore, &count, &bytes, &fileBytes);
  }
  // The progress runs on the stored bytes; the report shows what the
  // restore writes, the files' sizes.
  job.plannedTotal = bytes;
  const CString sizeText = WriteRestoreCountLines(job.statusFile, count, fileBytes);
  WriteFileReportHeader(job.reportFile, settings.name, startDate, startTime, 0, 0, count, sizeText, 0);

  DWORD result = 0;
  CRestoreDataPath data(&JobLog(), &job.statusFile);
  CRestoreCatalogWalk walk(job, data, nullptr);
  std::vector<CString> setVolumeNames;
  if (!impersonated) {
    result = kIdsNetworkDrivesFailed;
  } else if (job.selectedPaths.empty()) {
    result = kIdsInitializeFailed;
  } else {
    try {
      std::vector<CString> sets;
      result = ListRestoreVolumes(setPath, settings.accumulativeRestore, job, JobLog(), &sets);
      // Every set of the restore is proven before the first byte of any
      // goes out: its password is the agent's key, so a right agent has it.
      for (size_t i = 0; i < sets.size() && result == 0; ++i) {
        CSetFile volume;
        CString located;
        VolumeTrailer trailer;
        std::vector<CString> following;
        result = OpenRestoreSetAtFirstVolume(sets[i], nullptr, volume, &located, &trailer, &following, JobLog(), job);
        if (result != 0) break;
        CString stored = trailer.hasPassword ? trailer.Password() : CString();
        const DWORD refusal = JudgeRestoreOffer(offered, stored, settings.password, peerIsOwner);
        std::fill(stored.str().begin(), stored.str().end(), u'\0');
        std::fill(trailer.passwordBytes.begin(), trailer.passwordBytes.end(), BYTE{0});
        if (refusal != 0) {
          JobLog().WriteLine(u"Remote agent refused: " + peer + u" did not give the set's password! ", 0);
          RefuseRestoreAgent(socket, request, refusal);
          result = kIdsPasswordError;
        }
      }
      bool announced = false;
      std::unique_ptr<CRemoteRestoreSender> sender;
      for (const CString& name : sets) {
        if (result != 0) break;
        if (job.Cancelled()) {
          result = kIdsUserCancelled;
          break;
        }
        CSetFile volume;
        CString located;
        VolumeTrailer trailer;
        std::vector<CString> following;
        result = OpenRestoreSetAtFirstVolume(name, nullptr, volume, &located, &trailer, &following, JobLog(), job);
        if (result != 0) break;
        setVolumeNames = trailer.volumeNames;
        std::fill(trailer.passwordBytes.begin(), trailer.passwordBytes.end(), BYTE{0});
        if (!announced) {
          RemoteStart opening;
          opening.compression = trailer.sset.compression;
          opening.encryptionKind = trailer.sset.encryptionKind;
          // Text 1 stays empty: the stored password never goes on the wire;
          // the agent keys the set with the password it proved.
          CommandHeader header;
          header.code = kRemoteTransferStart;
          header.flags = 1;
          std::vector<BYTE> payload = EncodeRemoteStart(opening);
          const std::vector<BYTE> message = EncodeRemoteMessage(header, payload);
          std::fill(payload.begin(), payload.end(), BYTE{0});
          const int sent = SendWithRetry(message.data(), message.size(), socket);
          if (sent != static_cast<int>(message.size())) {
            JobLog().WriteLine(u"Can not send data!", platform::GetLastError());
            SendStatusString(job.statusFile, kIdsSendFailed);
            result = platform::GetLastError() == kRemoteConnectionReset ? kIdsConnectionReset : kIdsFatalError;
            break;
          }
          announced = true;
          sender = std::make_unique<CRemoteRestoreSender>(socket, job, data, trailer.sset.compression);
          walk.SetEntrySink(sender.get());
        }
        const int rc = walk.RestoreSet(volume, located, trailer, following);
        if (rc != 0) {
          if (rc == kSetResultReadError) JobLog().WriteLine(u"Read file error!!", platform::GetLastError());
          if (rc != kSetResultCancelled) SendStatusString(job.statusFile, static_cast<UINT>(rc));
          result = static_cast<DWORD>(rc);
        }
        if (sender->Error() != 0 && result == 0) result = sender->Error();
      }
      if (sender) {
        sender->Flush(true);
        if (sender->Error() != 0 && result == 0) result = sender->Error();
      }
      if (announced && result != kIdsConnectionReset) {
        CommandHeader end;
        end.code = kRemoteTransferEnd;
        BYTE raw[kCommandHeaderBytes];
        EncodeCommandHeader(end, raw);
        if (SendWithRetry(raw, sizeof raw, socket) != static_cast<int>(sizeof raw)) {
          JobLog().WriteLine(u"Can not send data!!", platform::GetLastError());
          if (result == 0) result = kIdsConnectionReset;
        } else {
          AwaitTransferEndReply(socket, job, remote.waitSeconds);
        }
      }
    } catch (const std::bad_alloc&) {
      JobLog().WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
      SendStatusString(job.statusFile, kIdsMemoryFailed);
      result = kIdsMemoryFailed;
    }
    // The volumes that were gone: the agent got what the others hold.
    if (result == 0 && job.volumeError != 0) result = job.volumeError;
    if (result == 0) {
      SendStatusString(job.statusFile, kIdsPercent, u"100");
      CString total;
      total.Format(u"%I64d", static_cast<long long>(job.restoredBytes));
      SendStatusString(job.statusFile, kIdsTotalBytes, total);
    }
  }
  walk.Finish();

  FILETIME end{};
  platform::GetSystemTimeAsFileTime(&end);
  const CString endText = DateAndTime(end);
  // Entries that could not be sent make the run one that restored some files only.
  if (job.failureCount > 0 && result == 0) result = kIdsCompletedNotRestored;
  // A set that a system call kept from opening names its file and the
  // system's reason on the closing line too, which the job manager shows.
  const bool systemFailure =
      result == kIdsCannotCreateFile || result == kIdsCannotReadFile || result == kIdsCannotOpenFile;
  const CString detail = systemFailure && !job.failureText.IsEmpty() ? u" " + job.failureText : CString();
  if (result == 0) {
    SendStatusString(job.statusFile, kIdsJobEnded, endText);
  } else if (result == kIdsUserCancelled) {
    SendStatusString(job.statusFile, kIdsUserCancelled, endText);
  } else {
    SendStatusString(job.statusFile, static_cast<UINT>(result), detail);
    SendStatusString(job.statusFile, kIdsErrorEnd, endText);
  }
  SendStatusString(job.statusFile, kIdsEndJobReport);
  job.statusFile.Close();
  WriteFileReportFooter(&job.reportFile, static_cast<int>(result), static_cast<std::int64_t>(job.restoredBytes),
                        endText, FALSE, setVolumeNames, detail);
  if (!settings.email.IsEmpty()) LaunchMailNotifier(settings.email, settings.from, reportPath, &JobLog());
  platform::RevertToSelf();
  return result;
}
