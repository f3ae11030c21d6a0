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

#include <ctime>
#include <new>

namespace {

constexpr DWORD kResultOk = 0;

CString SizeText(QWORD bytes) {
  CString text;
  if (bytes > 1048576) text.Format(u"%.2f Mb", static_cast<double>(bytes) / 1048576.0);
  else if (bytes > 1024) text.Format(u"%.2f Kb", static_cast<double>(bytes) / 1024.0);
  else text.Format(u"%I64d Bytes", static_cast<long long>(bytes));
  return text;
}

CString DateAndTime(const FILETIME& time) {
  CString date, clock;
  FormatDateText(date, time);
  FormatTimeText(clock, time);
  return date + u" " + clock;
}

// A stored volume name as a file to open: the file beside the set's other
// volumes when it is there (a set may have been moved since it was written).
CString NextTo(const CString& reference, const CString& name) {
  CString resolved;
  ResolveSiblingPath(reference, name, resolved);
  return resolved;
}

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString tail(suffix);
  return text.GetLength() >= tail.GetLength() && text.Right(tail.GetLength()).CompareNoCase(tail) == 0;
}

}  // namespace

// The volumes of the job's set or chain, from the descriptor or the path.
DWORD ListRestoreVolumes(const CString& setPath, bool accumulative, RestoreJobState& job, CJobLog& log,
                  std::vector<CString>* names) {
  if (!EndsWithNoCase(setPath, u".QBS")) {
    names->push_back(setPath);
    return kResultOk;
  }
  // Existing only: a missing descriptor is an error, never a new empty file.
  CSetFile file;
  if (!WithServiceFallback([&] { return file.Open(setPath, CSetFile::Mode::kRead); })) {
    log.WriteLine(u"Read file error!", platform::GetLastError());
    SendStatusString(job.statusFile, kIdsCannotOpenFile);
    return kIdsCannotCreateFile;
  }
  const QWORD size = file.Size();
  std::vector<BYTE> bytes;
  SetDescriptor descriptor;
  bool ok = size <= kMaxDescriptorBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    ok = (size == 0 || file.ReadAt(0, bytes.data(), bytes.size())) &&
         ParseSetDescriptor(bytes.data(), bytes.size(), &descriptor) == 0;
  }
  if (!ok) {
    log.WriteLine(u"Read file error!", platform::GetLastError());
    SendStatusString(job.statusFile, kIdsCannotReadFile);
    return kIdsCannotReadFile;
  }
  const bool chain = accumulative && descriptor.minorType == kMinorTypeIncremental;
  for (const CString& name : chain ? descriptor.chainNames : descriptor.ownNames) names->push_back(NextTo(setPath, name));
  return kResultOk;
}

DWORD OpenRestoreSetAtFirstVolume(const CString& name, IVolumeLocator* locator, CSetFile& volume, CString* located,
                           VolumeTrailer* trailer, std::vector<CString>* following, CJobLog& log,
                           RestoreJobState& job) {
  auto fail = [&](int rc) -> DWORD {
    if (rc == kSetResultReadError) log.WriteLine(u"Read file error!", platform::GetLastError());
    SendStatusString(job.statusFile, static_cast<UINT>(rc));
    return static_cast<DWORD>(rc);
  };
  int rc = CheckLastVolume(name, located, &volume, true, locator);
  if (rc == kSetResultCancelled) return kIdsUserCancelled;
  if (rc == kSetResultReadError || rc == kSetResultNotVolume) return fail(rc);
  if (rc != 0) {
    log.WriteLine(u"Create file error!", platform::GetLastError());
    SendStatusString(job.statusFile, kIdsCannotOpenFile);
    return kIdsCannotCreateFile;
  }
  rc = ReadCheckedTrailer(volume, trailer);
  if (rc != 0) return fail(rc);

  if (!trailer->IsLastVolume()) {
    // Only the last volume knows every volume of the set.
    const CString last = trailer->volumeNames.empty() ? CString() : LastVolumeFromListName(trailer->volumeNames.front());
    if (last.IsEmpty()) return fail(kSetResultNotVolume);
    volume.Close();
    const CString lastPath = NextTo(*located, last);
    rc = CheckLastVolume(lastPath, located, &volume, false, locator);
    if (rc != 0) return fail(rc);
    rc = ReadCheckedTrailer(volume, trailer);
    if (rc != 0) return fail(rc);
    if (!trailer->IsLastVolume()) return fail(kSetResultNotVolume);
  }
  std::vector<CString> names = trailer->eset.spansVolumes == 1 ? trailer->volumeNames : std::vector<CString>();
  if (trailer->eset.volumeNumber != 1) {
    if (names.empty()) return fail(kSetResultNotVolume);
    volume.Close();
    CString first;
    rc = CheckLastVolume(NextTo(*located, names.front()), &first, &volume, false, locator);
    if (rc != 0) return fail(rc);
    rc = ReadCheckedTrailer(volume, trailer);
    if (rc != 0) return fail(rc);
    if (trailer->eset.volumeNumber != 1) return fail(kSetResultNotVolume);
    for (size_t i = 1; i < names.size(); ++i) following->push_back(NextTo(*located, names[i]));
    following->push_back(*located);
  }
  return kResultOk;
}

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
  {
    CSetFile probe;
    if (!probe.Open(setPath, CSetFile::Mode::kRead)) {
      setError = platform::GetLastError();
      if (setError == ERROR_SUCCESS) setError = ERROR_FILE_NOT_FOUND;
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
  CString base;
  base.Format(u"%s\\Reports\\Restore\\Standard", dataFolder.GetString());
  CString statusPath, reportPath;
  {
    CServiceIdentitySwitch identity;
    identity.Leave();
    CreateDirectoryTree(base);
    base.AppendFormat(u"\\%s_%u", ReportNameOfJobName(settings.name).GetString(), static_cast<unsigned>(settings.id));
    statusPath = base + u".txt";
    reportPath = base + u"_report.txt";
    for (int n = 1; FileExists(reportPath) != 0 && n < 100000; ++n) {
      statusPath.Format(u"%s.%d.txt", base.GetString(), n);
      reportPath.Format(u"%s_report.%d.txt", base.GetString(), n);
    }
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
  SendStatusString(job.statusFile, kIdsStartJobReport);
  SendStatusString(job.statusFile, kIdsProductLine);
  SendStatusString(job.statusFile, kIdsBackupFormat);
  SendStatusString(job.statusFile, kIdsBackupType, LoadAuxcoreString(kIdsStandard));
  SendStatusString(job.statusFile, kIdsJobName, settings.name);
  SendStatusString(job.statusFile, kIdsJobStarted, startDate + u" " + startTime);
  SendStatusString(job.statusFile, kIdsBackupToDisk, LoadAuxcoreString(kIdsDisk));

  LONGLONG count = 0;
  QWORD bytes = 0;
  {
    CCatalogEntryList counted;
    CSetCatalogReader reader(counted, m_locator);
    reader.SetSelectedPaths(job.selectedPaths);
    reader.CountRestoreCatalog(setPath, settings.accumulativeRestore, &count, &bytes);
  }
  job.plannedTotal = bytes;
  CString countText;
  countText.Format(u"%I64d", static_cast<long long>(count));
  const CString sizeText = SizeText(bytes);
  SendStatusString(job.statusFile, kIdsFileCount, countText);
  SendStatusString(job.statusFile, kIdsSizeCount, sizeText);
  SendStatusLine(job.statusFile, CString());
  WriteFileReportHeader(job.reportFile, settings.name, startDate, startTime, 0, 0, count, sizeText, 0);

  DWORD result = kResultOk;
  std::vector<CString> setVolumeNames;
  CRestoreDataPath data(&m_log, &job.statusFile);
  CRestoreCatalogWalk walk(job, data, m_locator);
  if (!impersonated) {
    result = kIdsNetworkDrivesFailed;
  } else if (job.selectedPaths.empty()) {
    // Nothing is selected: there is nothing the walk could match.
    result = kIdsInitializeFailed;
  } else if (setError != ERROR_SUCCESS) {
    m_log.WriteLine(u"Read file error!", setError);
    SendStatusString(job.statusFile, kIdsCannotOpenFile);
    WriteRestoreFailedLine(job.statusFile, setPath, setError, TRUE);
    WriteRestoreFailedLine(job.reportFile, setPath, setError, TRUE);
    result = kIdsCannotCreateFile;
  } else {
    try {
      std::vector<CString> sets;
      result = ListRestoreVolumes(setPath, settings.accumulativeRestore, job, m_log, &sets);
      job.trackRestoredFiles = job.replaceMode == kReplaceNever && sets.size() > 1;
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
        setVolumeNames = trailer.volumeNames;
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
    if (result == kResultOk) {
      CString total;
      total.Format(u"%I64d", static_cast<long long>(job.restoredBytes));
      SendStatusString(job.statusFile, kIdsTotalBytes, total);
      SendStatusString(job.statusFile, kIdsPercent, u"100");
    }
  }

  walk.Finish();
  FILETIME end{};
  platform::GetSystemTimeAsFileTime(&end);
  const CString endText = DateAndTime(end);
  if (job.failureCount > 0 && result == kResultOk) result = kIdsCompletedWithSkipped;
  if (result == kResultOk) {
    SendStatusString(job.statusFile, kIdsJobEnded, endText);
  } else if (result == kIdsUserCancelled) {
    SendStatusString(job.statusFile, kIdsUserCancelled, endText);
  } else {
    SendStatusString(job.statusFile, static_cast<UINT>(result));
    SendStatusString(job.statusFile, kIdsErrorEnd, endText);
  }
  SendStatusString(job.statusFile, kIdsEndJobReport);
  job.statusFile.Close();
  WriteFileReportFooter(&job.reportFile, static_cast<int>(result), static_cast<std::int64_t>(job.restoredBytes),
                        endText, FALSE, setVolumeNames);

  if (!settings.email.IsEmpty()) LaunchMailNotifier(settings.email, settings.from, reportPath);
  platform::RevertToSelf();
  return result;
}
