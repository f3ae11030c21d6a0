#include "auxcore/restore/LocalRestoreJob.h"

#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/restore/RestoreCatalogWalk.h"
#include "auxcore/restore/RestoreDataPath.h"
#include "auxcore/restore/RestoreFallback.h"
#include "auxcore/restore/RestoreSetOpening.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/ReportName.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <ctime>
#include <new>
#include <optional>

namespace {

constexpr DWORD kResultOk = 0;

CString DateAndTime(const FILETIME& time) {
  CString date, clock;
  FormatDateText(date, time);
  FormatTimeText(clock, time);
  return date + u" " + clock;
}

}  // namespace

DWORD CLocalRestoreJob::Run(void* owner, int jobId) {
  (void)owner;
  CJobUserScope jobUser(static_cast<DWORD>(jobId));
  const CString dataFolder = GetAppDataFolder();
  CString jobFile;
  jobFile.Format(u"%s\\Jobs\\%d.bjf", dataFolder.GetString(), jobId);
  CJobDefXml xml;
  EngineJobSettings settings;
  if (LoadEngineJobSettings(jobFile, xml, settings) != 0) {
    m_log.WriteLine(u"Load xml error!", platform::GetLastError());
    return kIdsInitializeFailed;
  }
  const CString setPath = settings.backupFilePath;
  // A set that cannot be opened at all is no older set: this job says in
  // its own report that it cannot be found.
  DWORD setError = ERROR_SUCCESS;
  // The set and the system's reason, for the lines of a set not opened.
  CString setFailure;
  {
    CSetFile probe;
    if (!probe.Open(setPath, CSetFile::Mode::kRead)) {
      setError = platform::GetLastError();
      if (setError == ERROR_SUCCESS) setError = ERROR_FILE_NOT_FOUND;
      setFailure = SystemFailureText(setPath);
    }
  }
  // Only a readable volume of an older format goes to the older restore; a
  // file that is no volume at all is this job's to report.
  const int version = setError == ERROR_SUCCESS ? ReadSetFormatVersion(setPath) : 0;
  if (version >= 1 && version < 5) {
    return m_legacy ? static_cast<DWORD>(m_legacy(jobId)) : static_cast<DWORD>(kIdsNotBackupVolume);
  }

  RestoreJobState job;
  job.log = &m_log;
  job.commandWord = m_commandWord;
  job.replaceMode = settings.replace;
  if (!settings.destinationPaths.empty()) job.targetFolder = settings.destinationPaths.front();
  const CString& target = job.targetFolder;
  if (target.GetLength() >= 2 && target[1] == u':') {
    char16_t letter = target[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter >= u'A' && letter <= u'Z') job.driveTable[letter - u'A' + 1] = 1;
  }
  const bool impersonated = ImpersonateConsoleUser(job.driveTable) == 0;
  if (!impersonated) m_log.WriteLine(kNoJobUserLine, platform::GetLastError());
  for (const EngineJobHost& host : settings.sources) {
    job.hosts.push_back(host.name);
    for (const EngineJobNode& node : host.nodes) job.selectedPaths.push_back(node.path);
  }

  // The report folder and files are the service's own: they are made with
  // its identity, whoever the job's user is.
  CString statusPath, reportPath;
  {
    CServiceIdentitySwitch identity;
    identity.Leave();
    MakeRestoreReportPaths(dataFolder, settings.name, static_cast<unsigned>(settings.id), &statusPath, &reportPath);
    job.statusFile = CreateSharedReportFile(statusPath);
    if (job.statusFile.IsValid()) job.reportFile = CreateSharedReportFile(reportPath);
    if (!job.reportFile.IsValid()) {
      m_log.WriteLine(u"Create file error!", platform::GetLastError());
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

  LONGLONG count = 0;
  QWORD bytes = 0, fileBytes = 0;
  {
    CCatalogEntryList counted;
    CSetCatalogReader reader(counted, m_locator);
    reader.SetSelectedPaths(job.selectedPaths);
    reader.CountRestoreCatalog(setPath, settings.accumulativeRestore, &count, &bytes, &fileBytes);
  }
  // The progress runs on the stored bytes; the report shows what the
  // restore writes, the files' sizes, as the closing total does.
  job.plannedTotal = bytes;
  const CString sizeText = WriteRestoreCountLines(job.statusFile, count, fileBytes);
  WriteFileReportHeader(job.reportFile, settings.name, startDate, startTime, 0, 0, count, sizeText, 0);

  // From here to the closing lines the status file holds the job's state.
  std::optional<CStatusState> state;
  state.emplace(job.statusFile);
  DWORD result = kResultOk;
  std::vector<CString> setVolumeNames;
  CRestoreDataPath data(&m_log, &job.statusFile);
  data.SetWorkers(settings.workers);
  CRestoreCatalogWalk walk(job, data, m_locator);
  if (!impersonated) {
    result = kIdsNetworkDrivesFailed;
  } else if (job.selectedPaths.empty()) {
    // Nothing is selected: there is nothing the walk could match.
    result = kIdsInitializeFailed;
  } else if (setError != ERROR_SUCCESS) {
    m_log.WriteLine(u"Read file error! " + setFailure + u" ", setError);
    SendStatusString(job.statusFile, kIdsCannotOpenFile, u" " + setFailure);
    WriteRestoreFailedLine(job.statusFile, setPath, setError, TRUE);
    WriteRestoreFailedLine(job.reportFile, setPath, setError, TRUE);
    result = kIdsCannotCreateFile;
  } else {
    try {
      std::vector<CString> sets;
      result = ListRestoreVolumes(setPath, settings.accumulativeRestore, job, m_log, &sets);
      // A chain is restored newest set first, each item once, from the
      // newest set that holds it; the older sets only give what the newer
      // ones lack.
      job.newestFirst = sets.size() > 1;
      if (job.newestFirst) std::reverse(sets.begin(), sets.end());
      for (const CString& name : sets) {
        if (result != kResultOk) break;
        if (job.Cancelled()) {
          result = kIdsUserCancelled;
          break;
        }
        CSetFile volume;
        CString located;
        VolumeTrailer trailer;
        std::vector<CString> following;
        result = OpenRestoreSetAtFirstVolume(name, m_locator, volume, &located, &trailer, &following, m_log, job);
        if (result != kResultOk) break;
        // The newest set's volumes, as when the sets came oldest first.
        if (!job.newestFirst || &name == &sets.front()) setVolumeNames = trailer.volumeNames;
        job.olderSetsFollow = job.newestFirst && &name != &sets.back();
        data.SetUpSet(trailer.sset.encryptionKind, trailer.eset.compression, trailer.Password());
        const int rc = walk.RestoreSet(volume, located, trailer, following);
        if (rc != 0) {
          if (rc == kSetResultReadError) m_log.WriteLine(u"Read file error!", platform::GetLastError());
          if (rc != kSetResultCancelled) SendStatusString(job.statusFile, static_cast<UINT>(rc));
          result = static_cast<DWORD>(rc);
        }
      }
    } catch (const std::bad_alloc&) {
      m_log.WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
      SendStatusString(job.statusFile, kIdsMemoryFailed);
      result = kIdsMemoryFailed;
    }
    state.reset();
    // The volumes that were gone: the job restored what the others hold.
    if (result == kResultOk && job.volumeError != 0) result = job.volumeError;
    if (result == kResultOk) {
      CString total;
      total.Format(u"%I64d", static_cast<long long>(job.restoredBytes));
      SendStatusString(job.statusFile, kIdsTotalBytes, total);
      SendStatusString(job.statusFile, kIdsPercent, u"100");
    }
  }

  state.reset();
  walk.Finish();
  WriteFileKindLines(job.statusFile, job.fileKinds.data(), job.fileKinds.size());
  WriteFileKindLines(job.reportFile, job.fileKinds.data(), job.fileKinds.size());
  if (job.ownershipKept > 0) {
    // Said once for the job; the files themselves are whole.
    CString kept;
    kept.Format(u"%u", static_cast<unsigned>(job.ownershipKept));
    SendStatusString(job.statusFile, kIdsOwnershipKept, kept);
    SendStatusString(job.reportFile, kIdsOwnershipKept, kept);
  }
  FILETIME end{};
  platform::GetSystemTimeAsFileTime(&end);
  const CString endText = DateAndTime(end);
  const bool setNotOpened = setError != ERROR_SUCCESS && result == kIdsCannotCreateFile;
  if (job.failureCount > 0 && result == kResultOk) result = kIdsCompletedWithSkipped;
  if (result == kResultOk) {
    SendStatusString(job.statusFile, kIdsJobEnded, endText);
  } else if (result == kIdsUserCancelled) {
    SendStatusString(job.statusFile, kIdsUserCancelled, endText);
  } else {
    // The job manager shows the last failure line: a set not opened names
    // itself and the reason there too.
    SendStatusString(job.statusFile, static_cast<UINT>(result), setNotOpened ? u" " + setFailure : CString());
    SendStatusString(job.statusFile, kIdsErrorEnd, endText);
  }
  SendStatusString(job.statusFile, kIdsEndJobReport);
  job.statusFile.Close();
  WriteFileReportFooter(&job.reportFile, static_cast<int>(result), static_cast<std::int64_t>(job.restoredBytes),
                        endText, FALSE, setVolumeNames,
                        setNotOpened ? u" " + setFailure : CString());

  if (!settings.email.IsEmpty()) LaunchMailNotifier(settings.email, settings.from, reportPath, &m_log);
  platform::RevertToSelf();
  return result;
}
