/*
 * Runs one backup job to an optical disc, from its job file to its final result. RunDiscBackupJob
 * loads the settings, takes on the console user, counts the sources and then has SetUpDiscBackup
 * open the reports, find the drive and open the first volume. The source trees are then walked,
 * and their blocks reach the disc through the walk's block sink. State is shared through one
 * CDiscJobContext, whose totals, codes and report folder must be filled in before set-up, which
 * prints and checks them. FinishDiscBackup ends the job once: set-up calls it itself when it fails
 * after reaching the report files, otherwise RunDiscBackupJob does.
 */
#include "auxcore/disc/DiscBackupJob.h"

#include "auxcore/backup/BackupFileData.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/JobFile.h"
#include "auxcore/backup/LocalBackupSet.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/MailShutdown.h"
#include "auxcore/backup/OpenFileAgent.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SourceWalk.h"
#include "auxcore/disc/DiscBackupCompletion.h"
#include "auxcore/disc/DiscDataSink.h"
#include "auxcore/disc/DiscVolumeWriter.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/PromptClient.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/identity/Impersonation.h"
#include "platform/paths/PathMap.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <new>
#include <string>

namespace {

// One less than MAX_PATH, so that the host string and its terminating null fit the cFileName field
// of the computer entry.
constexpr int kHostChars = 259;

// Owns the working buffers of one job. The walk state gets bare pointers to them, so this object
// must live until the walk is over.
struct PipelineBuffers {
  std::unique_ptr<BYTE[]> read, cipherOut, lzOut, lzWork;
  // Uses nothrow allocation, so a shortage comes back as false; the caller runs this outside its
  // try block, where a bad_alloc would escape. Only lzWork is zeroed, by its trailing parentheses.
  bool Allocate() {
    read.reset(new (std::nothrow) BYTE[kReadBufferSize]);
    cipherOut.reset(new (std::nothrow) BYTE[kCipherOutSize]);
    lzOut.reset(new (std::nothrow) BYTE[kLzOutSize]);
    lzWork.reset(new (std::nothrow) BYTE[kLzWorkSize]());
    return read && cipherOut && lzOut && lzWork;
  }
};

// A script's failure is logged and goes no further: nothing is returned, so the job carries on.
// The logged number is the system error when RunJobScript itself reports failure, otherwise the
// script's exit code.
void RunScriptReported(const CString& script, const char16_t* which, CJobLog& log) {
  DWORD exitCode = 0;
  const int rc = RunJobScript(script, &exitCode);
  // Read before the failure text is built, since later calls may change the last error.
  const DWORD error = rc != 0 ? platform::GetLastError() : exitCode;
  const CString failure = JobScriptFailureText(which, rc, exitCode);
  if (!failure.IsEmpty()) log.WriteLine(failure, error);
}

// "C:\src\" names the same folder as "C:\src"; drive roots keep theirs.
CString WithoutTrailingSeparator(CString path) {
  // The length test keeps "C:\" whole, and a path that starts with two backslashes is returned as
  // it came. "C:\src\" has 7 characters, loses one and stops at "C:\src"; doubled separators at
  // the end go one by one.
  while (path.GetLength() > 3 && path[path.GetLength() - 1] == u'\\' && !(path[0] == u'\\' && path[1] == u'\\')) {
    path = path.Left(path.GetLength() - 1);
  }
  return path;
}

// Ends a set-up that failed once the report files were attempted. The code is stored first because
// FinishDiscBackup starts from base.result: a nonzero value makes it skip the trailer and the
// catalog descriptor and write the failure lines. The caller must not finish the job again.
int EndSetUp(DiscSinkState* state, CDiscJobContext* job, int code) {
  job->base.result = code;
  FinishDiscBackup(state, job);
  return code;
}

// Empties an open folder but leaves the folder itself and its descriptor to the caller. Everything
// is addressed relative to descriptors, not by full path, so a folder renamed higher up does not
// redirect the removal. An entry that cannot be removed turns the result false, and the rest is
// still tried.
bool RemoveTreeAt(int folder, dev_t device) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // stays usable for the calls below.
  DIR* listing = ::fdopendir(::dup(folder));
  if (!listing) return false;
  bool ok = true;
  while (dirent* d = ::readdir(listing)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a folder counts as a plain entry: the link is unlinked
    // and its target stays untouched.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A file system mounted inside is not ours to empty.
      if (st.st_dev != device) {
        ok = false;
        continue;
      }
      // The entry may have changed since fstatat; with O_NOFOLLOW a link now in its place makes
      // the open fail instead of leading out of the tree.
      const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ok = false;
        continue;
      }
      // The recursion stands left of && so that it still runs after an earlier failure; the other
      // way round, one failure would leave all later subfolders full.
      ok = RemoveTreeAt(sub, device) && ok;
      ::close(sub);
      // AT_REMOVEDIR takes only an empty folder, so this must follow the recursion, and it fails
      // too when something was left inside.
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  ::closedir(listing);
  return ok;
}

}  // namespace

// Cuts only the last extension: "Daily.old.QBF" gives "Daily.old". A name whose only dot comes
// first, such as ".QBF", stays whole, so the base does not become empty.
CString DiscVolumeBase(const CString& destinationPath) {
  CString name = FileNamePart(destinationPath);
  const int dot = name.ReverseFind(u'.');
  return dot > 0 ? name.Left(dot) : name;
}

// For base "Daily", append mode gives "Daily.QBF" in run 0 and "Daily.3.QBF" in run 3. An
// incremental set in overwrite mode gets "Daily.1.QBF" whatever the run number; the remaining
// cases give "Daily.QBF".
CString DiscFirstVolumeName(const CString& base, DWORD setKind, char16_t writeMode, DWORD runNumber) {
  CString name;
  if (writeMode == kDiscModeAppend) {
    if (runNumber != 0) {
      name.Format(u"%s.%u.QBF", base.GetString(), runNumber);
    } else {
      name.Format(u"%s.QBF", base.GetString());
    }
  } else if (setKind == kRunModeIncremental && writeMode == kDiscModeOverwrite) {
    name.Format(u"%s.%d.QBF", base.GetString(), 1);
  } else {
    name.Format(u"%s.QBF", base.GetString());
  }
  return name;
}

// Case is ignored, and any other text, including none, falls back to asking.
char16_t DiscWriteModeOf(const CString& containData) {
  if (containData.CompareNoCase(u"APPEND") == 0) return kDiscModeAppend;
  if (containData.CompareNoCase(u"OVERWRITE") == 0) return kDiscModeOverwrite;
  return kDiscModeAsk;
}

// Removes the folder's contents, or creates the folder when it is absent. The result tells whether
// the folder could be provided, not whether every entry in it was removed.
bool EmptyServiceFolder(const CString& folder) {
  CServiceIdentitySwitch identity;
  identity.Leave();
  const auto linux = platform::ToLinuxPath(folder.str());
  if (!linux) return false;
  // A link in place of the folder itself makes this open fail, so the link's target is not
  // emptied.
  const int fd = ::open(linux->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // The device of the top folder is the limit for the whole recursion, which leaves other
    // mounted file systems alone.
    if (::fstat(fd, &st) == 0) RemoveTreeAt(fd, st.st_dev);
    ::close(fd);
  }
  return CreateDirectoryTree(folder) == 0;
}

// Returns 0 with the first volume open and the computer entry in the catalog. An unloadable job
// file or an empty destination returns directly, before any report exists; from the status file
// on, failures go through EndSetUp.
int SetUpDiscBackup(DiscSinkState* state, CDiscJobContext* job, const CString& jobFilePath) {
  if (!state || !job) return kDiscResultMissing;
  CJobDefXml document;
  EngineJobSettings settings;
  {
    CServiceIdentitySwitch asService;
    asService.Leave();
    const int loaded = LoadEngineJobSettings(jobFilePath, document, settings);
    // Saved before Return, because switching the identity back may change the last error.
    const DWORD loadError = platform::GetLastError();
    asService.Return();
    if (loaded != 0) {
      job->Log().WriteLine(u"Load xml error!", loadError);
      return kResultJobFileNotLoaded;
    }
  }
  job->coverPrinting = document.GetCoverPrinting();
  job->base.jobName = settings.name;
  job->base.hasMail = !settings.email.IsEmpty();
  if (job->base.hasMail) {
    job->base.mailTo = settings.email.Left(259);
    job->base.mailFrom = settings.from.Left(259);
  }
  CJobXmlElement disc = document.GetOpticalDisk();
  job->eject = disc.GetEject();
  // Only "track-at-once", in any case, turns packet writing off; an empty or unknown method leaves
  // it on.
  job->packetWriting = settings.method.CompareNoCase(u"track-at-once") == 0 ? 0 : 1;
  job->writeSpeed = 0;
  // Takes the leading digits only: "16x" gives 16, and text without a leading digit gives 0.
  // Stopping above 0xFFFF keeps the value from overflowing: at most 65535 * 10 + 9 is ever
  // computed.
  for (int i = 0; i < settings.speed.GetLength() && settings.speed[i] >= u'0' && settings.speed[i] <= u'9'; ++i) {
    job->writeSpeed = job->writeSpeed * 10 + static_cast<DWORD>(settings.speed[i] - u'0');
    if (job->writeSpeed > 0xFFFF) break;
  }
  job->discLabel = settings.discName;
  job->writeMode = DiscWriteModeOf(settings.containData);
  job->Engine().m_writeMode = job->writeMode;

  if (!settings.sources.empty()) job->hostString = settings.sources.front().name + u";" + settings.sources.front().ip;
  job->hostString = job->hostString.Left(kHostChars);
  job->base.destinationList = settings.destinationPaths;
  job->base.jobId = static_cast<DWORD>(settings.id);
  job->base.password = settings.password;
  job->spanSizeMiB = settings.spanSize;
  job->spanFlag = settings.spanSize != 0;
  // The kind set in the job file, used for volume names and descriptors. The walk uses backupKind
  // of RunDiscBackupJob instead, which also depends on whether this is run 0.
  job->setKind = settings.minorType == 1 ? kRunModeFull : kRunModeIncremental;
  job->verify = settings.compare;

  job->volumeNumber = 1;
  job->discCount = 1;
  job->fileNumber = 0;
  job->base.errorCount = 0;
  job->base.crc = 0;
  const CString destination = job->base.destinationList.empty() ? CString() : job->base.destinationList.front();
  if (destination.IsEmpty()) return kDiscResultMissing;
  // Upper case, as the drive search below compares letters exactly: 'd' (100) becomes 'D' (68).
  job->driveLetter = destination[0] >= u'a' && destination[0] <= u'z' ? static_cast<char16_t>(destination[0] - 32)
                                                                       : destination[0];
  job->freeOnDisc = job->writtenOnDisc = job->roomLeft = 0;
  job->catalogBytes = 0;
  job->processedBytes = job->doneBytes = 0;
  *state = DiscSinkState{};
  state->mode = 1;
  job->writer = std::make_unique<CDiscVolumeWriter>(*job);
  // A borrowed pointer; the context owns the writer, and the state was reset just before so that
  // nothing of it is lost.
  state->writer = job->writer.get();
  job->writer->SetSpillThreshold(kCatalogSpillEntries);
  const CString base = DiscVolumeBase(destination);

  const FILETIME start = platform::Now();
  CString startDate, startTime;
  FormatDateText(startDate, start);
  FormatTimeText(startTime, start);
  job->base.startTime = static_cast<std::int64_t>(std::time(nullptr));
  // Each job works in a folder of its own, so that jobs running at the same
  // time never empty each other's working files.
  job->tempFolder.Format(u"%s\\temp\\%u\\", GetAppDataFolder().GetString(), job->base.jobId);
  EmptyServiceFolder(job->tempFolder.Left(job->tempFolder.GetLength() - 1));

  const CString statusPath = job->reportFolder + u"\\" + job->base.computerName + u".txt";
  job->StatusFile() = CreateServiceReportFile(statusPath);
  if (!job->StatusFile().IsValid()) {
    LogSystemFailure(&job->base, u"Create file error!", SystemFailureText(statusPath));
    job->reportsOpen = true;
    return EndSetUp(state, job, kIdsCannotCreateFile);
  }
  WriteUnicodeMark(&job->StatusFile());
  const CString reportPath = job->reportFolder + u"\\" + job->base.computerName + u"_Report.txt";
  job->ReportFile() = CreateServiceReportFile(reportPath);
  // From here on RunDiscBackupJob also ends the job through FinishDiscBackup when memory runs out,
  // provided the status file is valid.
  job->reportsOpen = true;
  if (!job->ReportFile().IsValid()) {
    LogSystemFailure(&job->base, u"Create file error!", SystemFailureText(reportPath));
    return EndSetUp(state, job, kIdsCannotCreateFile);
  }
  WriteUnicodeMark(&job->ReportFile());

  // Kept apart from volumeFileName, which names the current volume and changes as volumes are
  // opened.
  job->requestedVolumeName = DiscFirstVolumeName(base, job->setKind, job->writeMode, job->base.reportNumber);
  job->volumeFileName = job->requestedVolumeName;
  job->base.description = job->volumeFileName + u" on " + startDate + u" at " + startTime;

  platform::FileHandle& status = job->StatusFile();
  const CString yes = LoadAuxcoreString(kIdsYes), no = LoadAuxcoreString(kIdsNo);
  SendStatusString(status, kIdsStartJobReport);
  SendStatusString(status, kIdsProductLine, u" " + LoadAuxcoreString(kIdsVersion));
  SendStatusString(status, kIdsBackupFormat);
  SendStatusString(status, kIdsBackupType, LoadAuxcoreString(kIdsStandard));
  SendStatusString(status, kIdsJobName, job->base.jobName);
  SendStatusString(status, kIdsJobStarted, startDate + u" " + startTime);
  SendStatusString(status, kIdsBackupToDisk, LoadAuxcoreString(kIdsDisk));
  SendStatusString(status, kIdsCompression, job->base.compressionCode != 0 ? yes : no);
  SendStatusString(status, kIdsEncryption, job->base.keyCode != 0 ? yes : no);
  CString count;
  count.Format(u"%I64d", static_cast<long long>(job->base.entryTotal));
  SendStatusString(status, kIdsFileCount, count);
  const CString sizeText = FormatSizeText(job->base.byteTotal);
  SendStatusString(status, kIdsSizeCount, sizeText);
  SendStatusLine(status, CString());
  WriteFileReportHeader(job->ReportFile(), job->base.jobName, startDate, startTime, job->base.compressionCode,
                        job->base.keyCode, static_cast<std::int64_t>(job->base.entryTotal), sizeText, 1);

  // A console user that could not be taken on ends the job here, once.
  if (job->base.result != 0) return EndSetUp(state, job, job->base.result);

  // Below the trailer reserve and one block, every buffer would open a
  // volume of its own, without end.
  if (!DiscSpanSizeUsable(job->spanSizeMiB)) {
    CString line;
    line.Format(u"The span size of %I64d MB leaves no room for data beside the catalog.",
                static_cast<long long>(job->spanSizeMiB));
    SendStatusLine(status, line);
    job->Log().WriteLine(line, 0);
    return EndSetUp(state, job, kDiscResultNoSpace);
  }
  // Data stored whole needs its volumes whatever the discs: a set that
  // cannot number them is refused before a disc is touched.
  if (job->spanFlag && job->base.compressionCode == 0 &&
      NeedsTooManyVolumes(job->base.wholeFileBytes, job->spanSizeMiB, job->base.description.GetLength())) {
    const CString why = TooManyVolumesText(job->spanSizeMiB);
    job->Log().WriteLine(u"The set needs more than 255 volumes!", 0);
    SendStatusLine(status, why);
    SendStatusLine(job->ReportFile(), why);
    return EndSetUp(state, job, kDiscResultTooManyVolumes);
  }

  platform::CDReader_Init(128, nullptr);
  platform::CDWriterEx_Init(128, 0);
  // Tells FinishDiscBackup to release both libraries, which it does after dropping the writer.
  job->libraryOpen = true;
  platform::CDrive* drive = nullptr;
  const int devices = platform::CDWriter_GetNumDevices();
  for (int i = 0; i < devices && !drive; ++i) {
    platform::CDrive* candidate = platform::CDWriter_GetDrive(i);
    if (!candidate) continue;
    platform::DRIVE_INFO info{};
    candidate->GetDriveInfo(&info);
    // Through unsigned char, so that a negative char is not sign-extended into a different 16-bit
    // letter.
    char16_t letter = static_cast<unsigned char>(info.driveLetter);
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    if (letter == job->driveLetter) drive = candidate;
  }
  if (!drive) {
    PromptMessage(LoadAuxcoreString(kIdsNoWriterDrive), LoadAuxcoreString(kIdsCaption), kMbTopmost);
    return EndSetUp(state, job, kDiscResultMissing);
  }
  job->writer->SetDrive(drive);

  bool cancelled = false;
  if (int prepared = job->writer->PrepareDisc(&cancelled)) return EndSetUp(state, job, prepared);
  SendStatusString(status, kIdsFileName, LoadAuxcoreString(kIdsFormattingDisc));
  // Kept for WriteDiscCatalogDescriptor, which decides by it whether an open session must be
  // closed first.
  job->mediumType = job->writer->GetMediumType();
  if (PromptEraseDisc(job->driveLetter) != 0) return EndSetUp(state, job, kDiscResultPrepareFailed);

  CString created;
  const int opened = job->writer->OpenFirstDiscVolume(job->requestedVolumeName, &created, job->packetWriting,
                                                      job->writeSpeed, true);
  if (opened != 0) return EndSetUp(state, job, opened);

  QWORD free = 0;
  job->writer->GetDiscFreeSpace(free, job->packetWriting);
  // The span size lowers the room but never raises it: 700 MiB gives 734003200 bytes, or less if
  // the disc has less. The limit of 2^43 - 1 MiB keeps the product below 2^63; a larger span size
  // leaves the disc's own free space as the limit.
  if (job->spanFlag && job->spanSizeMiB <= (~0ull >> 21)) free = std::min<QWORD>(free, job->spanSizeMiB * 1048576);
  job->writer->SetFreeSpace(free);
  job->freeOnDisc = free;

  WIN32_FIND_DATAW computer{};
  const int chars = std::min(job->hostString.GetLength(), MAX_PATH - 1);
  std::copy_n(job->hostString.GetString(), chars, computer.cFileName);
  // The computer entry comes before any source entry, since the trees are walked only after set-up
  // has returned 0.
  if (int rc = AddDiscCatalogEntry(state, job, &computer, job->hostString, kEntryKindComputer)) {
    return EndSetUp(state, job, rc);
  }
  return 0;
}

// Returns 0 or -1 only. Any nonzero result of FinishDiscBackup, including a run completed with
// skipped files, becomes -1; the exact code stays in the log.
int RunDiscBackupJob(int jobId, JobRunControl* context) {
  COpenFileAgent openFileAgent;
  // Stands in when the caller gives no command word, so the pointer is never null. It is declared
  // before the job and so outlives it.
  JobCommandWord idleWord{0};
  JobCommandWord* commandWord = context && context->commandWord ? context->commandWord : &idleWord;
  CLogLock* logLock = context ? context->logLock : nullptr;
  CJobUserScope jobUser(static_cast<DWORD>(jobId));

  CString jobFilePath;
  jobFilePath.Format(u"%s\\Jobs\\%d.bjf", GetAppDataFolder().GetString(), jobId);
  CJobDefXml document;
  EngineJobSettings settings;
  if (LoadEngineJobSettings(jobFilePath, document, settings) != 0) return -1;

  auto job = std::make_unique<CDiscJobContext>();
  const int reportNumber = MakeReportFolderName(static_cast<DWORD>(jobId), settings.name, job->reportFolder);
  if (CreateDirectoryTree(job->reportFolder) != 0) return -1;
  const LONG backupKind = GetEffectiveMinorType(document, reportNumber != 0);

  job->mapPath = settings.cdMapFile.IsEmpty() ? DefaultDiscMapPath(settings.name) : settings.cdMapFile;
  FILETIME previousSetTime{};
  // Looked up for incremental runs only, and before FinishDiscBackup writes this run's own map.
  // Without an earlier run the walk gets no time to compare with.
  const bool havePrevious = backupKind == kRunModeIncremental && FindPreviousDiscSetTime(job->mapPath, &previousSetTime);

  if (!settings.openFile && settings.outlook) ShutDownMailClient();
  const BYTE noDrives[27] = {};
  // A failure does not return here: it is kept in base.result, so that set-up can still open the
  // reports and end the job through them.
  if (ImpersonateConsoleUser(noDrives) != 0) job->base.result = kIdsNetworkDrivesFailed;

  job->base.commandWord = commandWord;
  job->Engine().SetCommandWord(commandWord);
  job->Log().Open(logLock, platform::FileHandle(), static_cast<DWORD>(jobId));
  if (job->base.result != 0) job->Log().WriteLine(kNoJobUserLine, platform::GetLastError());
  if (!settings.preJobScript.IsEmpty()) RunScriptReported(settings.preJobScript, u"Pre-job", job->Log());

  PipelineBuffers buffers;
  if (!buffers.Allocate()) {
    platform::RevertToSelf();
    return -1;
  }
  BackupWalkState walk;
  walk.readBuffer = buffers.read.get();
  walk.cipherOut = buffers.cipherOut.get();
  walk.lzOut = buffers.lzOut.get();
  walk.lzWork = buffers.lzWork.get();
  walk.job = &job->base;
  walk.sink = &job->baseSink;
  CDiscJobContext* raw = job.get();
  // Captures the bare pointer because the unique_ptr keeps ownership; it holds until job.reset(),
  // after the walk.
  walk.blockSink = [raw](const BYTE* data, DWORD length, DWORD flags) {
    return WriteDiscDataBlock(&raw->sink, raw, data, length, flags);
  };
  for (const EngineJobHost& host : settings.sources) {
    for (const EngineJobNode& node : host.nodes) {
      walk.pathList.push_back(WithoutTrailingSeparator(node.sharePath.IsEmpty() ? node.path : node.sharePath));
    }
  }
  if (!settings.sources.empty()) job->base.computerName = settings.sources.front().name;
  // One list serves both ways: filterAction decides whether its types are the ones taken or the
  // ones left out.
  SplitTypeList(settings.filterTypes, settings.filterAction ? walk.includeTypes : walk.excludeTypes);
  walk.openFile = 0;
  walk.compressionCode = settings.compression ? kCompressionLz : 0;
  CAesStream cipher;
  if (!settings.password.IsEmpty()) {
    // Any key size other than 192 or 256 counts as 128.
    const int bits = settings.keySize == 192 ? 192 : settings.keySize == 256 ? 256 : 128;
    walk.keyCode = bits == 192 ? kKeyCode192 : bits == 256 ? kKeyCode256 : kKeyCode128;
    // The stored form of the password, as the set stores it, is the key.
    cipher.SetKey(settings.password.GetString(), static_cast<size_t>(settings.password.GetLength()) * 2, bits);
    cipher.Init();
    walk.cipher = &cipher;
  }
  if (havePrevious) walk.previousSetTime = &previousSetTime;

  SourceWalkCounts counts;
  // Counts with the same type filters and previous set time as the walk, so that the reported
  // totals match what it will select. Without a job user the sources are not read and the totals
  // keep their initial values.
  if (job->base.result == 0) {
    SourceSelection selection;
    selection.includeTypes = walk.includeTypes;
    selection.excludeTypes = walk.excludeTypes;
    selection.previousSetTime = walk.previousSetTime;
    CSourceWalker counter(selection, nullptr);
    for (const CString& path : walk.pathList) counter.CountSourceTree(path, backupKind, &counts);
  }
  job->base.entryTotal = static_cast<QWORD>(counts.fileCount) + counts.folderCount;
  job->base.byteTotal = counts.byteTotal;
  job->base.wholeFileBytes = counts.wholeFileBytes;
  job->base.keyCode = static_cast<WORD>(walk.keyCode);
  job->base.compressionCode = walk.compressionCode;
  job->base.reportNumber = static_cast<DWORD>(reportNumber);
  job->base.reportFolder = &job->reportFolder;

  int result = 0;
  bool failed = false;
  try {
    // A failed set-up has already finished the job wherever reports were begun, so only the flag
    // is set here.
    if (SetUpDiscBackup(&job->sink, job.get(), jobFilePath) != 0) {
      failed = true;
    } else {
      int rc = 0;
      for (const CString& path : walk.pathList) {
        rc = BackupDiscSourceTree(path, &walk, backupKind, job.get());
        if (rc != 0) break;
      }
      // Must precede FinishDiscBackup, which reads it: the code of a failed tree keeps it from
      // writing a trailer and map files for an incomplete set.
      job->base.result = rc;
      result = rc;
      if (FinishDiscBackup(&job->sink, job.get()) != 0) failed = true;
    }
  } catch (const std::bad_alloc&) {
    job->Log().WriteLine(u"Memory locate error!", 0);
    job->base.result = kIdsMemoryFailed;
    if (job->reportsOpen && job->StatusFile().IsValid()) FinishDiscBackup(&job->sink, job.get());
    failed = true;
  }
  // The service only learns that the job ran; the log keeps what it gave.
  if (job->base.result != 0) {
    CString line;
    line.Format(u"Disc backup ended with result %d ", job->base.result);
    job->Log().WriteLine(line, 0);
  }
  // Releases the writer, the report files and the job's log before the post-job script runs, which
  // is why that script gets a log of its own.
  job.reset();
  // A failed job skips the post-job script, but still gives up the user's identity.
  if (failed) {
    platform::RevertToSelf();
    return -1;
  }
  if (!settings.postJobScript.IsEmpty()) {
    CJobLog log;
    log.Open(logLock, platform::FileHandle(), static_cast<DWORD>(jobId));
    RunScriptReported(settings.postJobScript, u"Post-job", log);
  }
  if (settings.openFile) openFileAgent.Stop();
  platform::RevertToSelf();
  return result;
}
