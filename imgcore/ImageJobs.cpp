#include "imgcore/ImageJobs.h"

#include "common/ConsoleUser.h"
#include "common/ReportFolders.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobOptions.h"
#include "imgcore/ImageReport.h"
#include "imgcore/VolumeAccess.h"
#include "imgcore/VolumeImageBackup.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/vssclient/Util.h"
#include "imgcore/vssclient/VssClient.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobFileSettings.h"
#include "jobdef/JobPassword.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <filesystem>
#include <optional>
#include <string>

namespace imgcore {

namespace {

CString Attribute(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  GetAttributeString(element, name, value);
  return value;
}

void Log(CFerrow32Doc& doc, const char16_t* text) { doc.JobLog().WriteLine(text, platform::GetLastError()); }

// A job file that lacks what the job needs: no system call failed, so the
// line carries no error code.
void LogJobFileFault(CFerrow32Doc& doc, const char16_t* text) { doc.JobLog().WriteLine(text, ERROR_SUCCESS); }

// The date and the time of now, as the report lines show them.
void NowTexts(CString& date, CString& time) {
  FILETIME now = platform::Now();
  FormatDateText(date, now);
  FormatTimeText(time, now);
}

void PrepareFolders(CFerrow32Doc& doc, DWORD jobId) {
  doc.m_dataFolder = GetAppDataFolder();
  // Each job keeps its own scratch folder, as several jobs run at once.
  doc.m_tempFolder.Format(u"%s\\temp\\%u\\", doc.m_dataFolder.GetString(), jobId);
  doc.m_bootFolder = doc.m_dataFolder + u"\\Boot\\";
}

// The error of a job file that did not load: why it cannot be found, or
// ERROR_INVALID_DATA for a file that is there but no job definition.
void SetLoadError(const CString& path) {
  if (platform::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) platform::SetLastError(ERROR_INVALID_DATA);
}

// A job with nobody to act for is told so once in the log, as the file
// engine tells it; each step that needs the user then fails on its own.
void NoteMissingJobUser(CFerrow32Doc& doc) {
  if (!imgcore::HasJobUser()) doc.JobLog().WriteLine(kNoJobUserLine, platform::GetLastError());
}

// Whether the map file lies directly in the service's own image reports
// folder: the desktop names the default file there, and that folder is the
// service's, so its files are the service's too. Compared as the system's
// paths, each made lexically normal ("..", doubled separators).
bool InServiceMapFolder(const CString& mapPath) {
  const int slash = mapPath.ReverseFind(u'\\');
  if (slash <= 0) return false;
  const CString own = GetAppDataFolder() + u"\\" + kBackupImageReports;
  const std::optional<std::string> folder = platform::ToLinuxPath(mapPath.Left(slash).GetString());
  const std::optional<std::string> ownFolder = platform::ToLinuxPath(own.GetString());
  if (!folder || !ownFolder) return false;
  auto normal = [](const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return normal(*folder) == normal(*ownFolder);
}

bool LoadJobFile(CFerrow32Doc& doc, CJobDefXml& job, DWORD jobId) {
  const CString path = JobFilePath(jobId);
  if (job.Load(path)) return true;
  SetLoadError(path);
  Log(doc, u"Load xml error!");
  return false;
}

bool CreateReportFolder(CFerrow32Doc& doc, DWORD jobId, bool restore) {
  char16_t folder[MAX_PATH + 1] = {};
  const bool named = MakeImageReportPath(jobId, doc.m_jobName, folder, restore) >= 0;
  doc.m_reportPath = folder;
  if (named && CreateDirectoryTree(doc.m_reportPath) == 0) return true;
  Log(doc, u"Create report folder failed!");
  return false;
}

// Opens the volume's two report files anew with their opening lines and
// closes them with `result`: a volume that could not be set up, or a job
// cancelled before it started.
int ReportVolumeResult(CFerrow32Doc& doc, char16_t letter, int result) {
  if (!CreateReportFiles(doc.m_reportPath, letter, doc.m_progressReport, doc.m_summaryReport)) {
    Log(doc, u"Create file error!");
    return kImgIdsCannotCreateFile;
  }
  CString date, time;
  NowTexts(date, time);
  for (platform::FileHandle* file : {&doc.m_progressReport, &doc.m_summaryReport}) {
    WriteReportHeader(file, doc.m_jobName, date, time, doc.m_compression, doc.m_passwordPresent, CString(), 0);
  }
  NowTexts(date, time);
  for (platform::FileHandle* file : {&doc.m_progressReport, &doc.m_summaryReport}) {
    WriteReportResult(file, result, 0, date + u" " + time, 0, {});
    file->Close();
  }
  return result;
}


// The script as the job's user, never as the service in its place; a
// script that could not run is a job log line.
void RunImageJobScript(CFerrow32Doc& doc, const CString& script, const char16_t* which) {
  if (script.IsEmpty()) return;
  DWORD exitCode = 0;
  const int rc = ::RunJobScript(script, &exitCode);
  const DWORD error = rc != 0 ? platform::GetLastError() : exitCode;
  const CString failure = JobScriptFailureText(which, rc, exitCode);
  if (!failure.IsEmpty()) doc.JobLog().WriteLine(failure, error);
}

// Both report files get the line.
void ReportLine(CFerrow32Doc& doc, const CString& text) {
  SendStatusLine(&doc.m_progressReport, text);
  SendStatusLine(&doc.m_summaryReport, text);
}

constexpr char16_t kNoSnapshotLine[] = u"No snapshot was taken: the live volume is imaged.";

// Opens the volume of the job's source drive: through a snapshot when the
// drive is a fixed NTFS volume, else the drive's own volume. A snapshot that
// cannot be taken leaves the live volume, and `live` tells the report.
void OpenSourceVolume(CFerrow32Doc& doc, CVolumeAccess& volume, bool& live) {
  CString root;
  root.Format(u"%c:\\", static_cast<char16_t>(u'A' + doc.m_sourceDrive - 1));
  const DWORD code = GetVolumeFileSystemCode(root);
  const bool fixed = platform::GetDriveTypeW(root) == 3 && RawVolumePath(static_cast<int>(doc.m_sourceDrive));
  live = false;
  if (IsWow64() || !fixed || (code != kFileSystemNtfs && code != kFileSystemNtfs5)) {
    volume.Open(doc.m_sourceDrive);
    return;
  }
  std::lock_guard<std::mutex> lock(doc.m_snapshotLock);
  try {
    const CString name = GetUniqueVolumeNameForPath(root);
    doc.m_snapshot = std::make_unique<VssClient>();
    doc.m_snapshot->Initialize(kVssEngineContext, CString(), false);
    doc.m_snapshot->CreateSnapshotSet({name}, CString(), {}, {});
    const CString device = doc.m_snapshot->GetLastSnapshotProperties();
    live = !doc.m_snapshot->SnapshotTaken();
    volume.OpenPath(device, doc.m_sourceDrive);
    return;
  } catch (const CVssFailure& failure) {
    doc.JobLog().WriteLine(u"Create snapshot failed!", static_cast<DWORD>(failure.code));
  }
  doc.m_snapshot.reset();
  live = true;
  volume.Open(doc.m_sourceDrive);
}

// One source volume of a job to a folder or to discs: its volume, the
// job's report files, the image, the closing lines.
int SetUpVolume(CFerrow32Doc& doc, DWORD jobId, bool optical) {
  if (doc.IsCancelled()) return ReportVolumeResult(doc, doc.m_sourceLetter, kImgIdsUserCancelled);
  // A volume that a restore is writing is not imaged.
  CVolumeShareLock hold;
  if (!hold.Take(doc.m_sourceDrive)) {
    Log(doc, u"Lock volume error!");
    return ReportVolumeResult(doc, doc.m_sourceLetter, kImgIdsCannotLockVolume);
  }
  try {
    CVolumeAccess volume;
    bool live = false;
    OpenSourceVolume(doc, volume, live);
    if (live) doc.JobLog().WriteLine(kNoSnapshotLine, ERROR_SUCCESS);
    // The job's span size outlives the report set-up, which starts from none.
    const ULONGLONG span = doc.m_spanSizeMiB;
    const int init = doc.InitImageJob(doc.m_jobName, doc.m_jobName, doc.m_imagePath, &volume);
    doc.m_spanSizeMiB = span;
    if (init != 0) {
      Log(doc, u"Initalize job failed!");
      {
        std::lock_guard<std::mutex> lock(doc.m_snapshotLock);
        doc.m_snapshot.reset();
      }
      // The reports were closed without their end: give them one.
      if (init != static_cast<int>(kImgIdsCannotCreateFile)) ReportVolumeResult(doc, doc.m_sourceLetter, init);
      return init;
    }
    doc.m_setName = doc.m_imageJob.description;
    doc.m_creationTime = (static_cast<ULONGLONG>(doc.m_imageJob.fileTime.dwHighDateTime) << 32) |
                         doc.m_imageJob.fileTime.dwLowDateTime;
    if (live) ReportLine(doc, kNoSnapshotLine);
    const int result = optical ? doc.RunVolumeImageToDisc(nullptr, doc.m_imagePath, jobId, &volume, 0)
                               : doc.RunVolumeImageToFolder(nullptr, doc.m_imagePath, jobId, &volume, 0);
    doc.EndSnapshot();
    doc.CloseReport(result, FALSE);
    return result;
  } catch (const std::bad_alloc&) {
    Log(doc, u"Memory locate error!");
    doc.CloseReport(kImgIdsMemoryFailed, FALSE);
    return kImgIdsMemoryFailed;
  }
}
// A bootable optical job without volumes: a disc with the boot image
// alone, its reports without a volume letter.
int SetUpBootOnlyDisc(CFerrow32Doc& doc, DWORD jobId) {
  if (doc.IsCancelled()) return ReportVolumeResult(doc, 0, kImgIdsUserCancelled);
  const int init = doc.InitImageJob(doc.m_jobName, doc.m_jobName, CString(), nullptr);
  if (init != 0) {
    Log(doc, u"Initalize job failed!");
    if (init != static_cast<int>(kImgIdsCannotCreateFile)) ReportVolumeResult(doc, 0, init);
    return init;
  }
  const int result = doc.RunVolumeImageToDisc(nullptr, CString(), jobId, nullptr, 0);
  doc.CloseReport(result, FALSE);
  return result;
}

// The first `host` of `source` and its `node` elements; false when the
// source names no host.
bool SourceNodes(CJobDefXml& job, CJobXmlNodeList& nodes) {
  CJobXmlNodeList hosts = job.GetSource().GetHostList();
  if (hosts.GetCount() <= 0) return false;
  nodes = hosts.GetItem(0).GetFilesystem().GetNodeList();
  return true;
}

CString CutBeforeLast(const CString& text, char16_t ch) {
  int at = text.ReverseFind(ch);
  return at >= 0 ? text.Left(at) : text;
}

}  // namespace

CString JobFilePath(DWORD jobId) {
  CString path;
  path.Format(u"%s\\jobs\\%d.bjf", GetAppDataFolder().GetString(), static_cast<int>(jobId));
  return path;
}

int RunImageBackupJob(CFerrow32Doc& doc, DWORD jobId) {
  PrepareFolders(doc, jobId);
  CJobDefXml job;
  if (!LoadJobFile(doc, job, jobId)) return -1;
  const ImageJobOptions options = ReadImageJobOptions(job);
  doc.m_jobName = options.name;
  const CString postScript = options.postJobScript;
  NoteMissingJobUser(doc);
  RunImageJobScript(doc, options.preJobScript, u"Pre-job");
  if (!CreateReportFolder(doc, jobId, false)) return -1;

  CJobXmlElement destination = job.GetDestination();
  doc.m_destinationHost = Attribute(destination, u"host");
  CJobXmlNodeList paths = destination.GetPathList();
  doc.m_destinationPaths.clear();
  for (LONG i = 0; i < paths.GetCount(); ++i) doc.m_destinationPaths.push_back(Attribute(paths.GetItem(i), u"value"));
  if (doc.m_destinationPaths.empty() || doc.m_destinationPaths.front().IsEmpty()) {
    LogJobFileFault(doc, u"Destination is empty!");
    return -1;
  }
  const CString target = doc.m_destinationPaths.front();
  doc.m_destinationLetter = target[0];

  doc.m_compression = options.compression ? 5 : 1;
  doc.m_password = options.password;
  doc.m_passwordPresent = doc.m_password.IsEmpty() ? 0 : 1;
  doc.m_passwordPresentByte = doc.m_passwordPresentCopy = static_cast<BYTE>(doc.m_passwordPresent);
  doc.m_spanSizeMiB = options.spanSizeMiB;
  doc.m_verification = options.verification ? 1 : 0;
  doc.m_coverForge = options.coverForge ? 1 : 0;

  const bool optical = options.optical;
  doc.m_opticalDestination = optical ? 1 : 0;
  if (optical) {
    doc.m_bootableDisc = options.bootable ? 1 : 0;
    doc.m_eject = static_cast<BYTE>(options.eject);
    doc.m_deviceInterface = options.scsi ? 2 : 1;
    doc.m_packetWriting = options.packetWriting ? 1 : 0;
    doc.m_writeSpeed = options.writeSpeed;
    doc.m_opticalDriveName = options.discName;
    doc.m_discWriteMode = static_cast<BYTE>(options.containData);
  }

  CJobXmlNodeList nodes;
  if (!SourceNodes(job, nodes)) {
    LogJobFileFault(doc, u"Source is empty!");
    return -1;
  }
  doc.m_volumeDone = doc.m_lastVolume = 0;
  const LONG count = nodes.GetCount();
  int jobResult = 0;
  for (LONG i = 0; i < count; ++i) {
    CString source = Attribute(nodes.GetItem(i), u"path");
    if (!source.IsEmpty()) {
      doc.m_sourceDrive = static_cast<DWORD>(platform::DowncaseUnit(source[0]) - 96);
      doc.m_sourceLetter = source[0];
    }
    doc.m_backupType = 1;
    doc.m_chainPosition = 1;
    CString base;
    if (optical) {
      // The image's name on the disc: the destination's name without its
      // drive, the volume's letter after it.
      base.Format(u"%s_%c", CutBeforeLast(target.Mid(std::min(3, target.GetLength())), u'.').GetString(),
                  doc.m_sourceLetter);
      doc.m_lastVolume = i == count - 1 ? 1 : 0;
      doc.m_firstVolume = i == 0 ? 1 : 0;
      // The map file beside the reports stands for the discs when the next
      // image of the chain is made.
      CString mapBase = Attribute(destination, u"cdmapfile");
      const bool named = !mapBase.IsEmpty();
      if (mapBase.IsEmpty()) {
        mapBase.Format(u"%s\\%s\\%s", GetAppDataFolder().GetString(), kBackupImageReports,
                       doc.m_jobName.GetString());
      } else {
        mapBase = CutBeforeLast(mapBase, u'_');
      }
      doc.m_opticalMapFile.Format(u"%s_%c_map.QPF", mapBase.GetString(), doc.m_sourceLetter);
      doc.m_opticalMapNamed = named && !InServiceMapFolder(doc.m_opticalMapFile);
      CString chained = doc.m_opticalMapFile;
      // The default map file is the service's own and read as the service;
      // one the job names is read as its user.
      FindImageChain(chained, doc.m_sourceDrive, doc.m_backupType, doc.m_chainPosition, doc.m_previousImage,
                     doc.m_chainStamp, true, !doc.m_opticalMapNamed);
      if (doc.m_chainPosition > 1) {
        doc.m_imagePath.Format(u"%s_%d.QPF", base.GetString(), static_cast<int>(doc.m_chainPosition));
        // Only a full image's discs boot.
        if (doc.m_bootableDisc) {
          doc.m_bootableDisc = 0;
          doc.m_discWriteMode = 'g';
        }
      } else {
        doc.m_imagePath = base + u".QPF";
      }
      SetUpVolume(doc, jobId, true);
      doc.m_volumeDone = 1;
      doc.m_firstVolume = 0;
      continue;
    }
    base.Format(u"%s_%c.QPF", CutBeforeLast(target, u'.').GetString(), doc.m_sourceLetter);
    doc.m_imagePath = base;
    FindImageChain(doc.m_imagePath, doc.m_sourceDrive, doc.m_backupType, doc.m_chainPosition, doc.m_previousImage,
                   doc.m_chainStamp);
    jobResult = SetUpVolume(doc, jobId, false);
  }
  if (optical && doc.m_bootableDisc && count == 0) {
    doc.m_imagePath.Empty();
    doc.m_firstVolume = doc.m_lastVolume = 1;
    doc.m_sourceLetter = 0;
    jobResult = SetUpBootOnlyDisc(doc, jobId);
  }
  RunImageJobScript(doc, postScript, u"Post-job");
  return jobResult;
}

int RunImageRestoreJob(CFerrow32Doc& doc, DWORD jobId) {
  PrepareFolders(doc, jobId);
  CJobDefXml job;
  if (!LoadJobFile(doc, job, jobId)) return -1;
  CJobXmlElement root = job.GetRoot();
  doc.m_jobName = Attribute(root, kAttrName);
  const CString postScript = Attribute(root, kAttrPostJobScript);
  NoteMissingJobUser(doc);
  RunImageJobScript(doc, Attribute(root, kAttrPreJobScript), u"Pre-job");
  if (!CreateReportFolder(doc, jobId, true)) return -1;

  CJobXmlNodeList nodes;
  if (!SourceNodes(job, nodes) || nodes.GetCount() <= 0) {
    LogJobFileFault(doc, u"Source is empty!");
    return -1;
  }
  doc.m_imagePath = Attribute(nodes.GetItem(0), u"path");
  CJobXmlElement destination = job.GetDestination();
  doc.m_destinationHost = Attribute(destination, u"host");
  CJobXmlNodeList paths = destination.GetPathList();
  CString target = paths.GetCount() > 0 ? Attribute(paths.GetItem(0), u"value") : CString();
  if (target.IsEmpty()) {
    LogJobFileFault(doc, u"Destination is empty! \r\n");
    return -1;
  }
  doc.m_sourceLetter = target[0];
  doc.m_sourceDrive = static_cast<DWORD>(platform::DowncaseUnit(target[0]) - 96);
  doc.m_password = DecodePassword(GetPassword(job));
  doc.RunVolumeRestore(doc.m_jobName, jobId);
  // The post-job script runs once the target holds the image, not before.
  RunImageJobScript(doc, postScript, u"Post-job");
  return 0;
}

int RunDiskBackupJob(CFerrow32Doc& doc, const JobRunControl* context, DWORD jobId, int* runnerResult) {
  PrepareFolders(doc, jobId);
  CJobDefXml job;
  if (!job.Load(JobFilePath(jobId))) return -1;
  CJobXmlElement root = job.GetRoot();
  const CString preScript = Attribute(root, kAttrPreJobScript);
  const CString postScript = Attribute(root, kAttrPostJobScript);
  doc.AttachJobContext(context, jobId);
  NoteMissingJobUser(doc);
  RunImageJobScript(doc, preScript, u"Pre-job");
  doc.m_volumeDone = doc.m_lastVolume = 0;
  CJobXmlElement destination = job.GetDestination();
  doc.m_destinationHost = Attribute(destination, u"host");
  doc.m_opticalDestination = Attribute(destination, u"media").IsEmpty() ? 0 : 1;
  // A destination with a "media" attribute is an optical drive.
  const int result = doc.m_opticalDestination == 0 ? doc.RunDiskBackup(static_cast<int>(jobId))
                                                   : doc.RunDiskBackupToDisc(static_cast<int>(jobId));
  if (runnerResult != nullptr) *runnerResult = result;
  if (result != 0) {
    CString line;
    line.Format(u"Whole-disk backup ended with result %d", result);
    doc.JobLog().WriteLine(line, ERROR_SUCCESS);
  }
  RunImageJobScript(doc, postScript, u"Post-job");
  return 0;
}

int RunWholeDiskRestoreJob(CFerrow32Doc& doc, DWORD jobId) {
  PrepareFolders(doc, jobId);
  NoteMissingJobUser(doc);
  const int result = doc.RunWholeDiskRestore(static_cast<int>(jobId));
  if (result != 0) {
    CString line;
    line.Format(u"Whole-disk restore ended with result %d", result);
    doc.JobLog().WriteLine(line, ERROR_SUCCESS);
  }
  return 0;
}

}  // namespace imgcore
