/*
 * Carries one backup or restore job from the command line to an exit code. RunVaultcmd checks the
 * job file's path, takes the backup rights, reads the ini file and the job, and has ReadJob merge
 * them into one AgentJobSettings that the runners only read. The minor type then picks RunBackup,
 * which shares the source paths out to worker threads and joins them, or RunRestore, which
 * requests the set over one socket, takes its opening message and hands the connection to the
 * restore writer. The rights and the retry limit must be set before a runner starts, as both are
 * in force for the transfers.
 */
#include "vaultcmd/AgentJob.h"

#include "auxcore/backup/BackupPrivilege.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/MailShutdown.h"
#include "auxcore/backup/OpenFileAgent.h"
#include "common/RemoteSocket.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/host/HostName.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "vaultcmd/AgentMessages.h"
#include "vaultcmd/BackupTransfer.h"
#include "vaultcmd/RestoreWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

constexpr char16_t kIniSection[] = u"Vaultcmd";
constexpr int kWorkerStartPauseMs = 1000;
// Bounds the wait for the opening message: a peer that keeps sending other messages would
// otherwise hold the restore in its loop without end.
constexpr int kMaxMessagesBeforeOpening = 4096;
// The largest opening message of a restore: the fixed part and three texts.
constexpr size_t kMaxRestoreOpeningPayload = kStartFixedBytes + 3 * 0xFFFF;

// Outside components of the opening message's codes; none is installed, so
// the factory table answers "class not registered" for them.
// {3E1C8C0B-7A55-4D0E-9C4B-2F6B1E9A7D01}
constexpr GUID CLSID_OutsideCompression = {0x3E1C8C0B, 0x7A55, 0x4D0E, {0x9C, 0x4B, 0x2F, 0x6B, 0x1E, 0x9A, 0x7D, 0x01}};
// {3E1C8C0B-7A55-4D0E-9C4B-2F6B1E9A7D02}
constexpr GUID CLSID_OutsideEncryption = {0x3E1C8C0B, 0x7A55, 0x4D0E, {0x9C, 0x4B, 0x2F, 0x6B, 0x1E, 0x9A, 0x7D, 0x02}};
// Both outside classes are asked for this same interface.
constexpr GUID IID_OutsideCodec = {0x3E1C8C0B, 0x7A55, 0x4D0E, {0x9C, 0x4B, 0x2F, 0x6B, 0x1E, 0x9A, 0x7D, 0x03}};

// A set with one of these codes is restored only if the outside encryption component can be made;
// RunRestore asks this before it picks a cipher of its own.
bool IsOutsideCipher(WORD code) {
  return code == 128 || code == 192 || code == 256 || code == 12880 || code == 12881 || code == 12882;
}

// True when the outside component of `clsid` can be made; otherwise the
// restore says which one is missing and why.
bool OutsideComponentAvailable(const GUID& clsid, const char16_t* what) {
  void* object = nullptr;
  const HRESULT hr = CreateComponentInstance(clsid, IID_OutsideCodec, &object);
  if (hr == S_OK && object) return true;
  AgentMessage(CString(u"ERROR: the set needs the outside ") + what +
               (hr == REGDB_E_CLASSNOTREG ? CString(u" component: class not registered") : CString(u" component, which cannot be made")) +
               u"; nothing is restored");
  return false;
}

// Brings the loaded job into the agent's form. Values outside the known ranges are replaced here,
// so the runners need not check them again.
AgentJobSettings ReadJob(const EngineJobSettings& s, const AgentIniSettings& ini) {
  AgentJobSettings job;
  job.name = s.name;
  job.id = static_cast<DWORD>(s.id);
  // The range is tested before the cast, because a BYTE would turn 257 into 1, a valid type. A
  // minor type that becomes 0 ends in the default branch of RunVaultcmd's switch.
  job.majorType = static_cast<BYTE>(s.majorType >= 1 && s.majorType <= 4 ? s.majorType : 0);
  job.minorType = static_cast<BYTE>(s.minorType >= 1 && s.minorType <= 3 ? s.minorType : 0);
  job.password = s.password;
  // Without a password cipherCode keeps its default. With one, a key size other than 192 or 256
  // gives the 128-bit cipher.
  if (!job.password.IsEmpty()) {
    job.cipherCode = s.keySize == 192 ? kAgentCipher192 : s.keySize == 256 ? kAgentCipher256 : kAgentCipher128;
  }
  job.compressionCode = s.compression ? kAgentCompressionLz : kAgentCompressionNone;
  job.openFile = s.openFile;
  job.outlook = s.outlook;
  job.replaceMode = s.replace;
  job.destinationHost = s.destinationHost;
  job.destinationIp = s.destinationIp;
  job.destinationPaths = s.destinationPaths;
  job.backupFileIp = s.backupFileIp;
  job.computerName = platform::GetLocalComputerName();
  // A job may list several computers; only entries with this computer's name, in any case, add
  // their paths. If none matches, sourcePaths stays empty and RunBackup reports it.
  for (const EngineJobHost& host : s.sources) {
    if (host.name.CompareNoCase(job.computerName) != 0) continue;
    job.computerAddress = host.ip;
    for (const EngineJobNode& node : host.nodes) job.sourcePaths.push_back(node.path);
  }
  (s.filterAction ? job.includeTypes : job.excludeTypes) = s.filterTypeList;
  job.port = ini.port;
  return job;
}

// The workers hold pointers to job and to their contexts, so every thread is joined before this
// returns. The mail client is shut down only if the job does not ask for the open-file agent, even
// when that agent fails to start.
int RunBackup(const AgentJobSettings& job) {
  std::unique_ptr<COpenFileAgent> openFiles;
  if (job.openFile) {
    // Without the component the backup goes on; files in use are then read
    // as they can be.
    openFiles = std::make_unique<COpenFileAgent>();
    if (openFiles->Start() != 0) openFiles.reset();
  } else if (job.outlook) {
    // Asked on a thread of its own: the call takes the console user's
    // identity for its thread, which the agent's own threads keep out of.
    std::thread([] { ShutDownMailClient(); }).join();
  }
  if (job.sourcePaths.empty()) {
    AgentMessage(u"ERROR: the job names no source paths of this computer (" + job.computerName + u")");
    return kExitFailed;
  }
  const std::vector<std::vector<CString>> groups = GroupSourcePaths(job.sourcePaths);
  // Each context has its own heap block, so the pointers kept in workers stay valid while this
  // vector grows.
  std::vector<std::unique_ptr<TransferContext>> contexts;
  // Sized once, since the threads keep references to the elements; adding to it later could move
  // them.
  std::vector<WorkerParameter> workers(groups.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < groups.size(); ++i) {
    contexts.push_back(std::make_unique<TransferContext>());
    WorkerParameter& w = workers[i];
    w.context = contexts.back().get();
    w.paths = groups[i];
    w.job = &job;
    // The paths of a group share their first character, so the first path speaks for all. For a
    // network path this is a backslash.
    w.letter = groups[i].front().IsEmpty() ? u'\0' : groups[i].front()[0];
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    // The first worker starts at once, the others one pause apart: three groups start at 0, 1 and
    // 2 seconds.
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerStartPauseMs));
    // The capture binds the element itself, not the index i, which moves on while the thread runs.
    threads.emplace_back([&w = workers[i]] { w.result = RunBackupTransfer(w); });
  }
  int result = kExitRan;
  // One failed worker fails the job, but the loop still waits for the rest. A result may be read
  // only after its join, as the thread writes it last.
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    if (workers[i].result != 0) result = kExitFailed;
  }
  // Stopped after the last join, so the agent serves every worker to its end.
  if (openFiles) openFiles->Stop();
  return result;
}

// Reads messages until the opening message of the restore; its payload must
// be exactly the fixed part and the three texts it announces.
bool ReceiveRestoreOpening(CAgentSocket& socket, RemoteStart* start, CString* password) {
  for (int i = 0; i < kMaxMessagesBeforeOpening; ++i) {
    CommandHeader h;
    if (!ReceiveHeader(socket, &h)) return false;
    if (h.code != kRemoteTransferStart) {
      // The payload of a skipped message has to be taken off the stream, or the next header would
      // be read from its middle.
      if (!socket.Drain(h.length)) return false;
      continue;
    }
    // The length is the peer's claim, so it is bounded before it sets the size of the buffer.
    if (h.length < kStartFixedBytes || h.length > kMaxRestoreOpeningPayload) {
      CString text;
      text.Format(u"ERROR: the backup service sent an opening message of %u bytes", static_cast<unsigned>(h.length));
      AgentMessage(text);
      return false;
    }
    std::vector<BYTE> payload(h.length);
    if (socket.Receive(payload.data(), payload.size()) != static_cast<int>(payload.size())) return false;
    // The three text lengths are 16-bit little-endian byte counts, not character counts. Lengths
    // of 16, 4 and 0 need a payload of kStartFixedBytes + 20; the exact match below also keeps the
    // password's l1 bytes inside the buffer.
    const size_t l1 = ReadLe16(&payload[6]), l2 = ReadLe16(&payload[8]), l3 = ReadLe16(&payload[10]);
    if (kStartFixedBytes + l1 + l2 + l3 != payload.size()) {
      CString text;
      text.Format(u"ERROR: the backup service sent an opening message of %u bytes whose texts need %u",
                  static_cast<unsigned>(payload.size()), static_cast<unsigned>(kStartFixedBytes + l1 + l2 + l3));
      AgentMessage(text);
      // The payload can hold the password, so it is overwritten on this way out as well.
      std::fill(payload.begin(), payload.end(), BYTE{0});
      return false;
    }
    DecodeRemoteStart(payload.data(), payload.size(), start);
    // The whole stored password: it is the key material of the set.
    *password = DecodeUtf16Text(payload.data() + kStartFixedBytes, l1);
    std::fill(payload.begin(), payload.end(), BYTE{0});
    start->text1.Empty();
    return true;
  }
  AgentMessage(u"ERROR: the backup service sent no opening message");
  return false;
}

// The order matters: buffers and target are checked before the connection is made, and the set's
// codes before the writer starts, so a job that cannot succeed stops before anything is written.
int RunRestore(const AgentJobSettings& job) {
  TransferContext context;
  if (!context.AllocateBuffers()) {
    AgentMessage(u"ERROR: not enough memory for the transfer buffers");
    return kExitFailed;
  }
  context.replaceMode = job.replaceMode;
  // Only the first destination path is used; with none, the writer gets an empty target.
  const CString target = job.destinationPaths.empty() ? CString() : job.destinationPaths.front();
  if (target.GetLength() > 260) {
    AgentMessage(u"ERROR: the target folder is longer than 260 characters");
    return kExitFailed;
  }
  CAgentSocket& socket = context.connection;
  // The address is tried first and the host name only if that fails or is empty. The job stops
  // when neither connects.
  if (!(!job.backupFileIp.IsEmpty() && socket.Connect(job.backupFileIp, job.port)) &&
      !(!job.destinationHost.IsEmpty() && socket.Connect(job.destinationHost, job.port))) {
    AgentMessage(u"ERROR: cannot connect to the backup service: " +
                 CString(platform::Win32ErrorText(platform::GetLastError())).TrimRight());
    return kExitFailed;
  }
  // The job's password proves the agent's right to the set, as a backup's does.
  std::vector<BYTE> request = EncodeRestoreRequest(job.id, job.password);
  RemoteStart start;
  CString password;
  // If the request cannot be sent, the opening message is not waited for. The request holds the
  // password and is overwritten below whatever the outcome.
  const bool opened = SendAgentMessage(socket, kRemoteRestoreRequest, request) && ReceiveRestoreOpening(socket, &start, &password);
  std::fill(request.begin(), request.end(), BYTE{0});
  if (!opened) {
    // Kept before TakeRefusal uses the socket, which could replace the last error. A refusal sent
    // by the service is reported in preference to the socket error.
    const DWORD error = platform::GetLastError();
    if (const std::optional<DWORD> reason = TakeRefusal(socket)) {
      AgentMessage(RefusalLine(*reason));
    } else if (error == kRemoteConnectionReset || error == kRemoteTimedOut) {
      AgentMessage(u"ERROR: the connection to the backup service failed: " +
                   CString(platform::Win32ErrorText(error)).TrimRight());
    }
    return kExitFailed;
  }
  // A service that keeps the set's stored password to itself sends none:
  // the set is then keyed with the password this agent proved it knows.
  if (password.IsEmpty()) password = job.password;
  const WORD cipher = start.encryptionKind;
  if (IsOutsideCipher(cipher) && !OutsideComponentAvailable(CLSID_OutsideEncryption, u"encryption")) return kExitFailed;
  if (start.compression == kAgentCompressionOutside &&
      !OutsideComponentAvailable(CLSID_OutsideCompression, u"compression"))
    return kExitFailed;
  // Past the check above, every code but the LZ one is read as uncompressed.
  context.compressionCode = start.compression == kAgentCompressionLz ? kAgentCompressionLz : kAgentCompressionNone;
  // Code 0 means an unencrypted set. hasCipher stays unset then, even if a password is known.
  if (cipher != 0) {
    context.cipherCode = cipher == kAgentCipher192 || cipher == kAgentCipher256 ? cipher : kAgentCipher128;
    context.hasCipher = true;
  }
  DWORD failures = 0;
  const RestoreEnd end = RunRestoreWriter(context, target, password, &failures);
  std::fill(password.str().begin(), password.str().end(), u'\0');
  // Only a complete stream is acknowledged; after any other end the socket is just closed.
  if (end == RestoreEnd::kEndOfData) {
    // The service reads one acknowledgement; the others cover a slow reader.
    CommandHeader ack;
    ack.code = kRemoteTransferEndReply;
    // The pauses add up to 100 ms before the socket closes. Send results are ignored, since the
    // service may be gone after the first acknowledgement.
    for (int pause : {50, 40, 10}) {
      SendAgentMessage(socket, ack, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
  }
  socket.Close();
  if (end != RestoreEnd::kEndOfData) return kExitFailed;
  // Entries can fail in a stream that arrived whole: the service gets its acknowledgement, yet the
  // job counts as failed.
  if (failures != 0) {
    CString text;
    text.Format(u"ERROR: %u entries were not restored", static_cast<unsigned>(failures));
    AgentMessage(text);
    return kExitFailed;
  }
  return kExitRan;
}

// "/opt/agent/Vaultcmd" gives "/opt/agent". For a program directly under "/" the result is empty,
// which still works because the caller appends "/Vaultcmd.ini".
std::string ProgramFolder() {
  const std::string self = platform::ModuleLinuxPath(nullptr);
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// "C:\..." and "\\host\..." name Windows-form paths; anything else is a
// Linux path, made absolute.
CString JobFilePath(const std::string& argument, std::string* linuxPath) {
  // Any first character before the colon counts as a drive, so a Linux file named "a:b" needs a
  // form such as "./a:b".
  const bool windows = (argument.size() >= 2 && argument[1] == ':') || argument.rfind("\\\\", 0) == 0;
  if (windows) {
    *linuxPath = platform::ToLinuxPath(platform::FromUtf8(argument)).value_or(std::string());
    // The caller's spelling is returned for loading, while linuxPath serves the checks on the
    // file. An empty linuxPath means the drive has no mapping.
    return CString(argument.c_str());
  }
  std::error_code ec;
  *linuxPath = std::filesystem::absolute(argument, ec).string();
  return CString(linuxPath->c_str());
}

}  // namespace

// Only neighbours are joined, and case counts: C:\a, C:\b, D:\x, C:\c gives three groups, and c:\d
// after C:\c opens another. No group is ever empty, so front() is valid on each.
std::vector<std::vector<CString>> GroupSourcePaths(const std::vector<CString>& paths) {
  std::vector<std::vector<CString>> groups;
  for (const CString& path : paths) {
    const char16_t first = path.IsEmpty() ? u'\0' : path[0];
    const char16_t previous = groups.empty() || groups.back().front().IsEmpty() ? u'\0' : groups.back().front()[0];
    if (!groups.empty() && first == previous) {
      groups.back().push_back(path);
    } else {
      groups.push_back({path});
    }
  }
  return groups;
}

AgentIniSettings ReadAgentIni(const std::string& iniPath) {
  AgentIniSettings settings;
  const CString port = platform::ReadProfileString(kIniSection, u"port", u"8384", iniPath);
  // An empty port entry in the file keeps the default of the struct.
  if (!port.IsEmpty()) settings.port = port;
  const UINT limit = platform::GetPrivateProfileIntW(kIniSection, u"RemoteRetryLimit", 3000, iniPath);
  // 0 is replaced by 3000, so waiting cannot be switched off; 3000 steps of 100 ms are 300
  // seconds.
  settings.retryLimit = limit == 0 ? 3000 : limit;
  return settings;
}

int RunVaultcmd(int argc, char** argv) {
  static const char kUsage[] = "usage: Vaultcmd JOBFILE   (the agent's job file, e.g. c:\\job.xml)\n";
  if (argc < 2) {
    std::printf("Example: Vaultcmd  c:\\job.xml\n");
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // A job file's path never starts with a dash: such a word is an option.
  const std::string first = argv[1];
  if (first == "--help" || first == "-?" || first == "-h") {
    std::fputs(kUsage, stderr);
    return 0;
  }
  // A lone "-" is not taken as an option and goes on as a file name.
  if (first.size() > 1 && first[0] == '-') {
    std::fprintf(stderr, "Vaultcmd: unknown option %s\n%s", first.c_str(), kUsage);
    return kExitUsage;
  }
  std::string linuxPath;
  const CString jobFile = JobFilePath(argv[1], &linuxPath);
  struct stat st {};
  // Why the job file cannot be read, kept for the line of a failed load.
  CString unreadable;
  if (linuxPath.empty() || ::stat(linuxPath.c_str(), &st) != 0) {
    unreadable = linuxPath.empty() ? CString(u"its path lies on no drive of this computer")
                                   : CString(std::strerror(errno));
    // A missing file in an existing folder goes on and fails when it is read.
    const std::filesystem::path parent = std::filesystem::path(linuxPath).parent_path();
    std::error_code ec;
    // A missing folder or unmapped drive ends here with kExitUsage; a missing file in an existing
    // folder ends with kExitFailed when loading fails.
    if (linuxPath.empty() || !std::filesystem::is_directory(parent, ec)) {
      AgentMessage(u"ERROR: the job file " + jobFile + u" cannot be read: " + unreadable);
      return kExitUsage;
    }
  } else if (::access(linuxPath.c_str(), R_OK) != 0) {
    unreadable = CString(std::strerror(errno));
  }
  // The restore right first; without the backup right nothing can be read.
  EnableBackupPrivilege(FALSE);
  if (!EnableBackupPrivilege(TRUE)) {
    AgentMessage(u"ERROR: Vaultcmd needs the rights to read and write every file: run it as root (or with the backup rights)");
    return kExitNoBackupRights;
  }

  const AgentIniSettings ini = ReadAgentIni(ProgramFolder() + "/Vaultcmd.ini");
  // Set before the first socket is opened, for backup and restore alike.
  SetRemoteRetryLimit(ini.retryLimit);

  CJobDefXml document;
  EngineJobSettings settings;
  if (LoadEngineJobSettings(jobFile, document, settings) != 0) {
    AgentMessage(unreadable.IsEmpty() ? u"ERROR: cannot load the job file " + jobFile + u": it is no readable job definition"
                                      : u"ERROR: the job file " + jobFile + u" cannot be read: " + unreadable);
    return kExitFailed;
  }
  const AgentJobSettings job = ReadJob(settings, ini);
  // Known before any connection: a job that names no backup service to reach.
  const bool restore = job.minorType == 3;
  // The host name serves both kinds of job, but the address differs: destinationIp for a backup,
  // backupFileIp for a restore, as RunRestore uses it. A minor type of 0 passes by and gets its
  // own message below.
  if ((job.minorType == 1 || job.minorType == 2 || restore) && job.destinationHost.IsEmpty() &&
      (restore ? job.backupFileIp.IsEmpty() : job.destinationIp.IsEmpty())) {
    AgentMessage(u"ERROR: the job names no backup service to reach (its destination has no host or address)");
    return kExitFailed;
  }
  switch (job.minorType) {
    case 1:
    case 2:
      return RunBackup(job);
    case 3:
      return RunRestore(job);
    default:
      AgentMessage(u"ERROR: the job is neither a backup nor a restore (minor type)");
      return kExitFailed;
  }
}
