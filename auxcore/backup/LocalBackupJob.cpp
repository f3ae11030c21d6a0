#include "auxcore/backup/LocalBackupJob.h"

#include "auxcore/backup/BackupFileData.h"
#include "auxcore/backup/BackupPipeline.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/FtpConnection.h"
#include "auxcore/backup/FtpDestination.h"
#include "auxcore/backup/JobFile.h"
#include "auxcore/backup/LocalBackupSet.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/MailShutdown.h"
#include "auxcore/backup/OpenFileAgent.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetDescriptorWriter.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SourceWalk.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/identity/Impersonation.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <atomic>
#include <climits>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace {

std::atomic<BackupFaultHook> g_faultHook{nullptr};

const CString kRemovedUnfinishedText(u"Removed the unfinished file of an earlier run: ");

// Connects the walk to the set: bookings go to the engine's entry list,
// items through the per-file pipeline into the sink.
class CGroupWalkTarget : public ISourceWalkTarget {
 public:
  CGroupWalkTarget(BackupWalkState* walk) : m_walk(walk) {}
  int BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) override {
    BackupFaultPointReached(BackupFaultPoint::kBookEntry);
    return AddCatalogEntry(&m_walk->sink->booking, &m_walk->job->booking, &record, path, kind);
  }
  int BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) override {
    BackupFaultPointReached(BackupFaultPoint::kBookEntry);
    return AddCatalogEntryFromRecord(&m_walk->sink->booking, &m_walk->job->booking, &record, name, kind);
  }
  int BackupItem(const CString& path) override { return BackupFileData(path, m_walk); }
  int BackupHardLink(const CString& path, const CString& first) override {
    (void)path;
    return BackupHardLinkData(first, m_walk);
  }

 private:
  BackupWalkState* m_walk;
};

// The group's buffers, allocated once.
struct GroupBuffers {
  PageBuffer read;
  std::unique_ptr<BYTE[]> cipherOut;
  std::unique_ptr<BYTE[]> lzOut;
  std::unique_ptr<BYTE[]> lzWork;
  bool Allocate() {
    read = NewPageBuffer(kReadBufferSize, kReadBufferPlace);
    cipherOut.reset(new (std::nothrow) BYTE[kCipherOutSize]);
    lzOut.reset(new (std::nothrow) BYTE[kLzOutSize]);
    lzWork.reset(new (std::nothrow) BYTE[kLzWorkSize]());
    return read && cipherOut && lzOut && lzWork;
  }
};

bool StartsWith(const CString& text, const CString& prefix) {
  return text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()) == prefix;
}

// "C:\src\" names the same folder as "C:\src"; the walk joins names to the
// path as given, so a kept separator would store "C:\src\\a.txt", which no
// restore accepts. Drive roots ("C:\") and share roots keep theirs.
CString WithoutTrailingSeparator(CString path) {
  const bool share = path.GetLength() > 1 && path[0] == u'\\' && path[1] == u'\\';
  while (path.GetLength() > 3 && path[path.GetLength() - 1] == u'\\') {
    CString shorter = path.Left(path.GetLength() - 1);
    if (share) {
      int separators = 0;
      for (int i = 2; i < shorter.GetLength(); ++i) separators += shorter[i] == u'\\' ? 1 : 0;
      if (separators < 2) break;  // "\\host\share\" is a root
    }
    path = shorter;
  }
  return path;
}

// A script runs as the job's user; one that could not run is said in the log.
void RunScriptReported(const CString& script, const char16_t* which, CJobLog& log) {
  DWORD exitCode = 0;
  const int rc = RunJobScript(script, &exitCode);
  const DWORD error = rc != 0 ? platform::GetLastError() : exitCode;
  const CString failure = JobScriptFailureText(which, rc, exitCode);
  if (!failure.IsEmpty()) log.WriteLine(failure, error);
}

// A group whose set is complete waits here for the runner's descriptor
// before its report says how it ended.
struct PendingSetEnd {
  std::unique_ptr<CBackupJobContext> job;
  std::unique_ptr<LocalSinkState> sink;
  SetCompletion completion;
  bool waiting = false;
};

// Files of unfinished earlier runs that the runner removed, for the first
// group's status file.
struct GroupExtras {
  PendingSetEnd* pending = nullptr;
  const std::vector<CString>* removed = nullptr;
};

void EndGroupReport(BackupGroupParams* params, CBackupJobContext* job, const SetCompletion& completion) {
  EndLocalSetReport(job, completion);
  params->result = job->result;
  if (params->result != 0) {
    CString line;
    line.Format(u"Backup of %s ended with result %d ", job->groupName.GetString(), params->result);
    job->Log().WriteLine(line, 0);
  }
}

// The same, for a set whose completion threw: nothing of it stays.
void EndGroupReportSafely(BackupGroupParams* params, CBackupJobContext* job, const SetCompletion& completion) {
  try {
    EndGroupReport(params, job, completion);
  } catch (const std::exception&) {
    // The writer is gone with the completion: its volumes are named there.
    for (const CString& name : completion.writtenVolumes) CSetFile::Delete(name);
    AbandonLocalBackup(job);
    params->result = job->result == 0 ? static_cast<decltype(job->result)>(kIdsFatalError) : job->result;
  }
}

void RunGroup(BackupGroupParams* params, GroupExtras extras) {
  CJobDefXml document;
  EngineJobSettings settings;
  if (!params->jobFilePath || LoadEngineJobSettings(*params->jobFilePath, document, settings) != 0) {
    params->result = -1;
    return;
  }
  CJobUserScope jobUser(static_cast<DWORD>(settings.id));
  auto job = std::make_unique<CBackupJobContext>();
  auto sink = std::make_unique<LocalSinkState>();
  BackupWalkState walk;
  job->jobName = settings.name;
  const LONG runMode = GetEffectiveMinorType(document, params->reportNumber != 0);

  BYTE driveTable[27] = {};
  for (const CString& value : settings.destinationPaths) {
    if (!value.IsEmpty() && value[0] != u'\\') {
      const char16_t c = value[0] >= u'a' && value[0] <= u'z' ? static_cast<char16_t>(value[0] - 32) : value[0];
      if (c >= u'A' && c <= u'Z') driveTable[c - u'A' + 1] = 1;
    }
  }
  if (params->groupKey.GetLength() == 1) {
    char16_t c = params->groupKey[0];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c >= u'A' && c <= u'Z') driveTable[c - u'A' + 1] = 1;
  }
  // Without a user the group acts for nobody: it reads no source and ends
  // with the set-up's report of the missing user.
  const bool noUser = ImpersonateConsoleUser(driveTable) != 0;
  if (noUser) job->result = kIdsNetworkDrivesFailed;

  GroupBuffers buffers;
  if (!buffers.Allocate()) {
    params->result = -1;
    return;
  }
  walk.readBuffer = buffers.read.get();
  walk.cipherOut = buffers.cipherOut.get();
  walk.lzOut = buffers.lzOut.get();
  walk.lzWork = buffers.lzWork.get();
  walk.job = job.get();
  walk.sink = sink.get();

  if (!settings.sources.empty()) {
    job->computerName = settings.sources.front().name;
    job->computerIp = settings.sources.front().ip;
  }
  for (const EngineJobHost& host : settings.sources) {
    for (const EngineJobNode& node : host.nodes) {
      if (SourceGroupKey(node.path) == params->groupKey) {
        walk.pathList.push_back(WithoutTrailingSeparator(node.sharePath.IsEmpty() ? node.path : node.sharePath));
      }
    }
  }
  CString groupName = params->groupKey;
  while (!groupName.IsEmpty() && groupName[0] == u'\\') groupName = groupName.Mid(1);
  job->groupName = groupName;

  SplitTypeList(settings.filterTypes, settings.filterAction ? walk.includeTypes : walk.excludeTypes);

  walk.openFile = settings.openFile ? 1 : 0;
  walk.compressionCode = settings.compression ? kCompressionLz : 0;
  CAesStream cipher;
  if (!settings.password.IsEmpty()) {
    const int bits = settings.keySize == 192 ? 192 : settings.keySize == 256 ? 256 : 128;
    walk.keyCode = bits == 192 ? kKeyCode192 : bits == 256 ? kKeyCode256 : kKeyCode128;
    // The stored form of the password, as the set stores it, is the key.
    cipher.SetKey(settings.password.GetString(), static_cast<size_t>(settings.password.GetLength()) * 2, bits);
    cipher.Init();
    walk.cipher = &cipher;
  }
  if (runMode == kRunModeIncremental) walk.previousSetTime = params->previousSetTime;

  SourceSelection selection;
  selection.includeTypes = walk.includeTypes;
  selection.excludeTypes = walk.excludeTypes;
  selection.previousSetTime = walk.previousSetTime;
  CGroupWalkTarget target(&walk);
  // Several threads read and encode the items; the group's thread books and
  // writes them in the walk's order. A job that reads through the open-file
  // component keeps to one thread, as its sessions share that component.
  const int workers = settings.openFile ? 1 : ResolveWorkerCount(settings.workers);
  std::unique_ptr<CBackupPipeline> pipeline;
  if (workers > 1 && !noUser) {
    pipeline = std::make_unique<CBackupPipeline>(&walk, &target, workers, static_cast<DWORD>(settings.id));
    if (pipeline->Started() == 0) pipeline.reset();
  }
  SourceWalkReports reports{&job->StatusFile(), &job->ReportFile(), &job->errorCount};
  CSourceWalker walker(selection, pipeline ? static_cast<ISourceWalkTarget*>(pipeline.get()) : &target, reports);
  if (pipeline) {
    walker.SetReportOrder([p = pipeline.get()](std::function<void()> step) { p->Report(std::move(step)); });
  }
  SourceWalkCounts counts;
  if (pipeline) {
    // The workers wait until the walk starts: the count lists as many
    // folders at once meanwhile.
    walker.SetCountThreads(pipeline->Started(),
                           [p = pipeline.get()](const std::function<void()>& body) { p->ActAsItsThread(body); });
  }
  if (!noUser) {
    for (const CString& path : walk.pathList) walker.CountSourceTree(path, runMode, &counts);
  }
  walk.fileCount = counts.fileCount;
  walk.folderCount = counts.folderCount;
  walk.byteTotal = counts.byteTotal;
  job->entryTotal = static_cast<QWORD>(counts.fileCount) + counts.folderCount;
  job->byteTotal = counts.byteTotal;
  job->wholeFileBytes = counts.wholeFileBytes;

  job->keyCode = static_cast<WORD>(walk.keyCode);
  job->compressionCode = walk.compressionCode;
  job->reportNumber = params->reportNumber;
  job->volumePath = params->volumePath;
  job->reportFolder = params->reportFolder;
  job->ftpConnection = params->ftpConnection;
  job->commandWord = params->commandWord;
  job->engine.SetCommandWord(params->commandWord);
  job->freeSpace = params->sharedFreeSpace;
  job->freeSpaceSet = params->sharedFreeSpaceSet;
  job->lock = params->sharedLock;
  job->logLock = params->logLock;
  job->Log().Open(params->logLock, platform::FileHandle(), static_cast<DWORD>(settings.id));
  if (noUser) job->Log().WriteLine(kNoJobUserLine, platform::GetLastError());

  // Set-up and walk may fail in ways that no result code reports (memory,
  // a library throwing); the set is ended all the same, so that no volume
  // is left without its trailer and the status file gets its end lines.
  bool finished = false;
  try {
    const int setUp = SetUpLocalBackup(sink.get(), job.get(), *params->jobFilePath);
    if (setUp != 0) {
      params->result = setUp;
      finished = true;
    } else {
      if (extras.removed) {
        for (const CString& name : *extras.removed) {
          SendStatusLine(job->StatusFile(), kRemovedUnfinishedText + name);
        }
      }
      // While the walk runs the status file holds the job's state, which
      // ends with the last file's progress, whichever way the walk ends.
      CStatusState state(job->StatusFile());
      struct ProgressAtEnd {
        CBackupJobContext* job;
        ~ProgressAtEnd() {
          try {
            FlushJobProgress(job);
          } catch (...) {
          }
        }
      } progressAtEnd{job.get()};
      auto walkAll = [&] {
        int rc = 0;
        for (const CString& path : walk.pathList) {
          rc = walker.BackupSourceTree(path, runMode);
          if (rc != 0) break;
        }
        return rc;
      };
      job->result = pipeline ? pipeline->Run(walkAll) : walkAll();
    }
  } catch (const std::bad_alloc&) {
    job->Log().WriteLine(u"Memory locate error!", 0);
    job->result = kIdsMemoryFailed;
  } catch (const std::exception&) {
    job->Log().WriteLine(u"Fatal error!", 0);
    job->result = kIdsFatalError;
  }
  // The workers end before the set does: nothing reads a source after this.
  pipeline.reset();
  if (!finished) {
    bool completed = false;
    SetCompletion completion;
    try {
      completion = CompleteLocalSet(sink.get(), job.get());
      completed = true;
    } catch (const std::exception&) {
      AbandonLocalBackup(job.get());
      if (job->result == 0) job->result = kIdsFatalError;
    }
    params->result = job->result;
    if (completed) {
      job->engine.Entries().DeleteAll();
      // The report ends once the runner has put the descriptor in place.
      if (extras.pending) {
        extras.pending->completion = std::move(completion);
        extras.pending->job = std::move(job);
        extras.pending->sink = std::move(sink);
        extras.pending->waiting = true;
        return;
      }
      EndGroupReportSafely(params, job.get(), completion);
      return;
    }
  }
  // The service only learns that the job ran; the log keeps what it gave.
  if (params->result != 0) {
    CString line;
    line.Format(u"Backup of %s ended with result %d ", job->groupName.GetString(), params->result);
    job->Log().WriteLine(line, 0);
  }
  job->engine.Entries().DeleteAll();
}

void RunGroupThread(BackupGroupParams* params, GroupExtras extras) {
  // The runner impersonates while it starts the groups; each group takes
  // the job user's identity itself and returns to the service's.
  platform::BeginServiceThread();
  // Whatever escapes the group before its set exists: a thread must not
  // end the service by letting it go.
  try {
    RunGroup(params, extras);
  } catch (const std::bad_alloc&) {
    params->result = kIdsMemoryFailed;
  } catch (...) {
    params->result = kIdsFatalError;
  }
}

// The run number of this run: the report folder's, raised past every run
// number that a set file of the job at its destination carries, so that a
// run never writes over a set whose report folder is gone. The report
// folder follows the number.
int ChooseRunNumber(int reportNumber, int highestAtDestination, CString* reportFolder) {
  if (reportNumber < 0 || highestAtDestination < reportNumber) return reportNumber;
  CString base = *reportFolder;
  if (reportNumber > 0) base = base.Left(base.ReverseFind(u'.'));
  int number = highestAtDestination + 1;
  CString folder;
  for (; number < INT_MAX; ++number) {
    folder.Format(u"%s.%d", base.GetString(), number);
    if (platform::GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) break;
  }
  *reportFolder = folder;
  return number;
}

}  // namespace

CString SourceGroupKey(const CString& path) {
  if (path.IsEmpty()) return CString();
  if (path[0] != u'\\') return path.Left(1);
  int i = 0;
  while (i < path.GetLength() && path[i] == u'\\') ++i;
  const int next = path.Find(u'\\', i);
  return next < 0 ? path : path.Left(next);
}

std::vector<CString> SourceGroupKeys(const std::vector<CString>& paths) {
  std::vector<CString> keys;
  for (const CString& path : paths) {
    const CString key = SourceGroupKey(path);
    if (key.IsEmpty()) continue;
    bool known = false;
    for (const CString& k : keys) known = known || k == key;
    if (!known) keys.push_back(key);
  }
  return keys;
}

void BackupGroupThread(BackupGroupParams* params) { RunGroupThread(params, GroupExtras{}); }

void SetBackupFaultHook(BackupFaultHook hook) { g_faultHook.store(hook); }

void BackupFaultPointReached(BackupFaultPoint point) {
  if (BackupFaultHook hook = g_faultHook.load(std::memory_order_relaxed)) hook(point);
}

int RunLocalBackupJob(int jobId, JobRunControl* context) {
  COpenFileAgent openFileAgent;
  std::mutex sharedLock;
  LONGLONG sharedFreeSpace = 0;
  DWORD sharedFreeSpaceSet = 0;
  JobCommandWord idleWord{0};
  JobCommandWord* commandWord = context && context->commandWord ? context->commandWord : &idleWord;
  CLogLock* logLock = context ? context->logLock : nullptr;

  CJobUserScope jobUser(static_cast<DWORD>(jobId));
  CJobLog jobLog;
  jobLog.Open(logLock, platform::FileHandle(), static_cast<DWORD>(jobId));
  CString jobFilePath;
  jobFilePath.Format(u"%s\\Jobs\\%d.bjf", GetAppDataFolder().GetString(), jobId);
  CJobDefXml document;
  EngineJobSettings settings;
  if (LoadEngineJobSettings(jobFilePath, document, settings) != 0) return -1;

  CString reportFolder;
  int reportNumber = MakeReportFolderName(static_cast<DWORD>(jobId), settings.name, reportFolder);
  // The report folders of this job's runs: the base, then ".<N>".
  const CString reportBase =
      reportNumber > 0 ? reportFolder.Left(reportFolder.ReverseFind(u'.')) : CString(reportFolder);

  std::vector<CString> paths;
  for (const EngineJobHost& host : settings.sources) {
    for (const EngineJobNode& node : host.nodes) paths.push_back(node.path);
  }
  const bool ftp = !settings.ftpHost.IsEmpty();
  const CString destinationValue = settings.destinationPaths.empty() ? CString() : settings.destinationPaths.front();

  // A run killed before its end left a volume without its trailer or a
  // descriptor's temporary file under the job's names: no reader takes
  // them, and nothing else removes them. Volumes with a whole trailer stay.
  std::vector<CString> removed;
  const CString computer = settings.sources.empty() ? CString() : settings.sources.front().name;
  std::vector<CString> tails;
  for (const CString& key : SourceGroupKeys(paths)) {
    CString group = key;
    while (!group.IsEmpty() && group[0] == u'\\') group = group.Mid(1);
    tails.push_back(u"_" + computer + u"_" + group + u".QBF");
  }
  if (!ftp) {
    JobSetFiles files = FindJobSetFiles(destinationValue, tails);
    for (const CString& name : files.unfinished) {
      if (CSetFile::Delete(name)) removed.push_back(name);
    }
    if (!files.unfinished.empty()) files = FindJobSetFiles(destinationValue, tails);
    reportNumber = ChooseRunNumber(reportNumber, files.highestRun, &reportFolder);
  }
  CreateDirectoryTree(reportFolder);
  for (const CString& name : removed) jobLog.WriteLine(kRemovedUnfinishedText + name, 0);

  if (!settings.openFile && settings.outlook) ShutDownMailClient();
  const BYTE noDrives[27] = {};
  ImpersonateConsoleUser(noDrives);
  if (!settings.preJobScript.IsEmpty()) RunScriptReported(settings.preJobScript, u"Pre-job", jobLog);

  std::unique_ptr<CFtpConnection> connection;
  if (ftp) {
    FtpConnectSettings ftpSettings;
    ftpSettings.server = settings.ftpHost;
    ftpSettings.user = settings.ftpUser;
    ftpSettings.password = settings.ftpPassword;
    ftpSettings.port = settings.ftpPort;
    // A transfer waiting on a slow or silent server still sees a cancel.
    ftpSettings.cancelled = [commandWord] { return IsJobCancelled(commandWord); };
    CString message;
    connection = CFtpConnection::Connect(ftpSettings, &message);
    std::fill(ftpSettings.password.str().begin(), ftpSettings.password.str().end(), u'\0');
    std::fill(settings.ftpPassword.str().begin(), settings.ftpPassword.str().end(), u'\0');
  }
  // Another job of the same name may write to the same server folder at the
  // same time: the run number is the one this run claims there, and the
  // report folder follows it.
  CString runClaim;
  if (connection && reportNumber >= 0) {
    const CString firstFolder = reportFolder;
    const int firstNumber = reportNumber;
    int wanted = reportNumber;
    for (int round = 0; round < 100; ++round) {
      const int claimed = ClaimFtpRunNumber(connection.get(), destinationValue, wanted, &runClaim);
      CString folder = firstFolder;
      const int chosen = claimed == firstNumber ? firstNumber : ChooseRunNumber(firstNumber, claimed - 1, &folder);
      if (chosen == claimed) {
        if (folder != reportFolder) {
          // The report folders are the service's, as when the first was made.
          CServiceIdentitySwitch asService;
          asService.Leave();
          platform::RemoveDirectoryW(reportFolder.GetString());
          CreateDirectoryTree(folder);
          asService.Return();
          reportFolder = folder;
        }
        reportNumber = claimed;
        break;
      }
      // A report folder of that number is left on this machine: the next.
      ReleaseFtpRunClaim(connection.get(), runClaim);
      runClaim.Empty();
      wanted = chosen;
    }
  }
  // A run of this job that was killed (at its descriptor, say) left files on
  // the server that no descriptor names: no restore finds them and nothing
  // else removes them. Only runs whose report folder this machine holds are
  // this job's (a namesake job's runs claim numbers of their own), and as
  // the service runs a job once at a time, every one but this run is over.
  if (connection && reportNumber >= 0) {
    const auto ownRun = [&](int run) {
      if (run == reportNumber) return false;
      CString folder = reportBase;
      if (run > 0) folder.Format(u"%s.%d", reportBase.GetString(), run);
      return platform::GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES;
    };
    const FtpLeftovers leftovers = FindFtpLeftovers(connection.get(), destinationValue, tails, ownRun);
    for (const CString& name : leftovers.files) {
      if (connection->Remove(name)) removed.push_back(name);
    }
    for (const CString& claim : leftovers.claims) connection->RemoveDirectory(claim);
    for (const CString& name : removed) jobLog.WriteLine(kRemovedUnfinishedText + name, 0);
  }

  FILETIME previousSetTime{};
  if (settings.minorType == kRunModeIncremental && !ftp) FindPreviousSetTime(destinationValue, &previousSetTime);

  if (settings.openFile) {
    openFileAgent.Start();
    for (const CString& value : settings.snapshotPaths) openFileAgent.AddPath(value, true);
  }

  std::vector<std::unique_ptr<BackupGroupParams>> groups;
  std::vector<std::unique_ptr<PendingSetEnd>> pending;
  // Joined on every way out, so that no running group is left behind.
  std::vector<std::jthread> threads;
  for (const CString& key : SourceGroupKeys(paths)) {
    auto params = std::make_unique<BackupGroupParams>();
    params->jobFilePath = &jobFilePath;
    params->reportFolder = &reportFolder;
    params->reportNumber = static_cast<DWORD>(reportNumber);
    params->commandWord = commandWord;
    params->sharedFreeSpace = &sharedFreeSpace;
    params->sharedFreeSpaceSet = &sharedFreeSpaceSet;
    params->sharedLock = &sharedLock;
    params->ftpConnection = connection.get();
    params->logLock = logLock;
    params->groupKey = key;
    if (settings.minorType == kRunModeIncremental) params->previousSetTime = &previousSetTime;
    BackupGroupParams* raw = params.get();
    pending.push_back(std::make_unique<PendingSetEnd>());
    GroupExtras extras{pending.back().get(), groups.empty() && !removed.empty() ? &removed : nullptr};
    groups.push_back(std::move(params));
    bool started = false;
    try {
      BackupFaultPointReached(BackupFaultPoint::kStartGroupThread);
      threads.emplace_back(RunGroupThread, raw, extras);
      started = true;
    } catch (const std::system_error& e) {
      // No thread to be had: the group runs here, after those started.
      jobLog.WriteLine(u"Create thread error!", static_cast<DWORD>(e.code().value()));
    }
    if (!started) {
      RunGroupThread(raw, extras);
      continue;
    }
    // The groups of an FTP destination share the one connection.
    if (ftp) threads.back().join();
  }
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }

  ImpersonateConsoleUser();
  // Sets completed with items left out, or whose check found files that
  // differ, are kept, so they are also described: without its descriptor
  // every later incremental run would lose its chain.
  const bool cancelledBefore = IsJobCancelled(commandWord);
  bool describe = !cancelledBefore && !groups.empty();
  std::vector<CString> volumes;
  for (const auto& g : groups) {
    describe = describe && (g->result == 0 || g->result == kIdsCompletedWithSkipped ||
                            g->result == kIdsCompletedNotBackedUp);
    volumes.push_back(CString(g->volumePath));
  }
  int described = 0;
  int describedResult = 0;
  CString describedFailure;
  if (describe) {
    std::unique_ptr<CFtpSetStore> store;
    if (connection) store = std::make_unique<CFtpSetStore>(connection.get());
    described = WriteSetDescriptor(volumes, destinationValue, reportNumber, static_cast<DWORD>(settings.majorType),
                                   static_cast<DWORD>(settings.minorType), store.get());
    if (described != 0) {
      const DWORD error = platform::GetLastError();
      if (store && (IsJobCancelled(commandWord) || connection->LastFailure() == FtpFailure::kCancelled)) {
        // The user stopped the job while the server had the descriptor.
        describedResult = kIdsUserCancelled;
      } else if (store) {
        // Whether the server refused the descriptor, took it only in part
        // or never answered, its reply says why.
        describedResult = kIdsFtpError;
        describedFailure = FtpReasonText(store->LastErrorMessage());
        ReportFtpFailure(&jobLog, nullptr, describedFailure);
      } else {
        describedResult = kSinkResultWriteError;
        describedFailure = SystemFailureText(MakeDescriptorName(destinationValue, reportNumber));
        jobLog.WriteLine(u"Write file error! " + describedFailure + u" ", error);
      }
      jobLog.WriteLine(u"Cannot write the set's descriptor " + MakeDescriptorName(destinationValue, reportNumber), 0);
    }
  } else if (cancelledBefore) {
    // Cancelled once the sets were whole: without a descriptor they are
    // not kept.
    described = -1;
    describedResult = kIdsUserCancelled;
  }
  // A set that no descriptor names is not found by a restore of the job
  // nor chained by its next run: its groups end failed.
  for (size_t i = 0; i < groups.size(); ++i) {
    PendingSetEnd& end = *pending[i];
    if (!end.waiting) continue;
    if (described != 0) {
      end.job->result = describedResult;
      if (describedResult == kIdsFtpError) {
        ReportFtpFailure(nullptr, &end.job->StatusFile(), describedFailure);
        end.job->ftpFailureText = describedFailure;
      } else if (describedResult == kSinkResultWriteError) {
        end.job->failureText = describedFailure;
      }
    }
    EndGroupReportSafely(groups[i].get(), end.job.get(), end.completion);
    end.job.reset();
    end.sink.reset();
  }
  ReleaseFtpRunClaim(connection.get(), runClaim);
  connection.reset();
  pending.clear();
  groups.clear();
  if (settings.openFile) openFileAgent.Stop();
  if (!settings.postJobScript.IsEmpty()) RunScriptReported(settings.postJobScript, u"Post-job", jobLog);
  platform::RevertToSelf();
  return 0;
}
