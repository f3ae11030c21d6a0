/*
 * Loads job files, and continuous jobs handed over as objects, into the desktop document so that
 * its pages can show them. A file is loaded, checked against the limits, then read in order: kind,
 * schedule, and the body for its kind, which fills options, sources and destinations and finally
 * shows the page. Load and limit failures stop before the document is changed; a missing source or
 * target only warns and reading goes on. The file path and the collected warnings are kept between
 * the methods and reset at each load.
 */
#include "jobdef/jobfiles/JobFileReader.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobPassword.h"
#include "jobdef/document/DeskStrings.h"
#include "jobdef/jobfiles/JobFileLimits.h"
#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include <cmath>

namespace {

// The result code is dropped on purpose: callers treat a missing attribute and an empty one alike.
CString Text(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  GetAttributeString(element, name, value);
  return value;
}

// A flag into a document word: 1 when not 0; a missing attribute leaves it.
template <class T>
void ReadFlag(const CJobXmlElement& element, const char16_t* name, T& out) {
  LONG value = 0;
  if (GetAttributeInt(element, name, value) == S_OK) out = value != 0 ? 1 : 0;
}

// Like ReadFlag but keeps the number itself; when the attribute cannot be read, the document's
// present value stays.
template <class T>
void ReadNumber(const CJobXmlElement& element, const char16_t* name, T& out) {
  LONG value = 0;
  if (GetAttributeInt(element, name, value) == S_OK) out = static_cast<T>(value);
}

// An unknown or missing word falls to append, the choice that does not overwrite.
BYTE ContainDataLetter(const CString& word) {
  // Compared as written: "Overwrite" is no word of the file.
  if (word == kContainDataWordOverwrite) return kContainDataOverwrite;
  if (word == kContainDataWordPrompt) return kContainDataAsk;
  return kContainDataAppend;
}

// "<folder>\<name>" split at the last "\".
void SplitAtLastBackslash(const CString& value, CString& folder, CString& name) {
  // "C:\Backups\Weekly" gives "C:\Backups" and "Weekly". Without a backslash the whole value is
  // the name and the folder is empty.
  const int at = value.ReverseFind(u'\\');
  if (at < 0) {
    folder.Empty();
    name = value;
    return;
  }
  folder = value.Left(at);
  name = value.Mid(at + 1);
}

}  // namespace

// Turns an automation date, whole days since 1899-12-30 with the time as a fraction, into calendar
// fields. `out` is written only on success, so a caller's earlier values survive a refused date.
bool DateToSystemTime(DATE date, SYSTEMTIME& out) {
  // The bounds are the days of 0100-01-01 and 10000-01-01. Testing for a finite number first also
  // keeps NaN away from the conversion to integer, which would be undefined.
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  double whole = std::trunc(date);
  // The fraction counts forward from midnight even when the day is negative: -1.25 is 06:00 on
  // 1899-12-29, not 18:00 on the day before.
  double fraction = std::fabs(date - whole);
  // Rounded, not cut: most times have no exact binary fraction, and cutting could show 09:59:59
  // for a job set to 10:00:00.
  long long seconds = std::llround(fraction * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += date < 0 ? -1 : 1;
  }
  // Days from 1899-12-30 to a civil date (days from 1970-01-01 is -25569).
  long long z = static_cast<long long>(whole) - 25569 + 719468;
  // Eras are blocks of 400 years with 146097 days each. The correction for a negative `z` makes
  // the division round down, so `doe` stays within 0 to 146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Years are counted from 1 March here, which puts the leap day at the end and gives the months a
  // regular pattern. For 45292, `doe` is 8706, `yoe` 23, `doy` 306 and `mp` 10, which gives
  // 2024-01-01 after the January correction of the year.
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Still needed after the range test above, because rounding can add a day: 2958465.999999
  // becomes midnight of 10000-01-01 and is refused here.
  if (year < 100 || year > 9999) return false;
  const long long days = static_cast<long long>(whole) - 25569;
  out = SYSTEMTIME{};
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDay = static_cast<WORD>(day);
  // The remainder is negative for days before 1970, so 7 is added before the shift. Day -1 gives
  // (-1 + 7 + 4) % 7 = 3, a Wednesday.
  out.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  out.wHour = static_cast<WORD>(seconds / 3600);
  out.wMinute = static_cast<WORD>(seconds / 60 % 60);
  out.wSecond = static_cast<WORD>(seconds % 60);
  return true;
}

CJobFileReader::CJobFileReader(CTarvik32Doc& document, JobFileEnvironment environment)
    : m_document(document), m_environment(std::move(environment)), m_key(JobPasswordKey()) {}

// The leading "::" is needed: without it the name would find this one-argument method and the call
// would not compile.
CString CJobFileReader::DecodePassword(const CString& stored) const { return ::DecodePassword(stored, m_key.str()); }

// `what` completes a sentence that starts with the file's path, as in "names no source". The
// message is shown at once and also appended to `m_warning`, one line for each, and the load
// continues.
void CJobFileReader::Warn(const CString& what) {
  CString text;
  text.Format(u"The job file %s %s.", m_path.GetString(), what.GetString());
  if (!m_warning.IsEmpty()) m_warning += u"\n";
  m_warning += text;
  SkinMessageBox(m_document.Ui(), text, kMbIconWarning);
}

// Returns 1 when the job was read, warnings included, and 0 when the file was refused after an
// error message.
int CJobFileReader::LoadJobFile(const CString& path) {
  // Cleared before anything can fail, so a refused file does not leave the answers of the file
  // loaded before it.
  m_loadedRestoreJob = false;
  m_path = path;
  m_warning.Empty();
  CString reason;
  HRESULT hr = S_OK;
  if (!m_xml.Load(path)) {
    hr = m_xml.GetLastResult();
    reason = GetHResultText(hr);
  } else if (!CheckJobFileLimits(m_xml, reason)) {
    hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  // Both are tested because a failed load may come without a text, while a limit failure brings
  // its own.
  if (!reason.IsEmpty() || FAILED(hr)) {
    // The path as the user knows it, and what to do about it.
    const std::optional<std::string> linux = platform::ToLinuxPath(path.str());
    const CString shown = linux ? CString(platform::FromUtf8(*linux)) : path;
    CString text;
    // The system's message, never the bare result code.
    if (reason.IsEmpty()) reason = CString(platform::HResultText(hr));
    reason.Trim();
    text.Format(u"%s\n%s: %s\n%s", LoadDeskString(kMsgJobFileNotLoaded).GetString(), shown.GetString(),
                reason.GetString(),
                u"Open a complete job file, or make the job again in its wizard and save it.");
    m_document.Ui().MessageBox(text, kMbIconError, kMsgJobFileNotLoaded);
    return 0;
  }
  CJobXmlElement root = m_xml.GetRoot();
  LONG major = 0, minor = 0;
  GetAttributeEnum(JobMajorType, root, kAttrMajorType, major);
  GetAttributeEnum(JobMinorType, root, kAttrMinorType, minor);
  m_document.m_jobKind = static_cast<DWORD>(major);
  // Set for file and image restores only; a migration leaves it false whatever its minor type
  // says.
  m_loadedRestoreJob = (major == kMajorTypeStandard || major == kMajorTypeImage) && minor == kMinorTypeRestore;
  // The schedule goes in before the body, because the body's methods end by showing or reloading a
  // page from the document.
  ReadJobHeader(major, minor);
  if (major == kMajorTypeStandard || major == kMajorTypeImage) {
    if (minor == kMinorTypeRestore)
      ReadRestoreJob(major);
    else
      ReadBackupJob(minor);
  } else if (major == kMajorTypeMigrate) {
    ReadMigrationJob();
  }
  return 1;
}

// Copies the schedule into one of three records of the document. The major type is tested first,
// so a migration gets its own record whatever its minor type; what is neither migration nor
// restore counts as a backup.
void CJobFileReader::ReadJobHeader(LONG major, LONG minor) {
  const JobScheduleValues values = ReadJobSchedule(m_xml.GetSchedule());
  JobSchedule record{};
  record.category = static_cast<DWORD>(values.category);
  record.year = static_cast<DWORD>(values.year);
  record.month = static_cast<DWORD>(values.month);
  record.day = static_cast<DWORD>(values.day);
  record.hour = static_cast<DWORD>(values.hour);
  record.minute = static_cast<DWORD>(values.minute);
  record.second = static_cast<DWORD>(values.second);
  for (size_t i = 0; i < 7; ++i) record.weekdays[i] = values.weekdays[i] ? 1 : 0;
  record.everyHour = static_cast<DWORD>(values.everyHour);
  record.everyMinute = static_cast<DWORD>(values.everyMinute);
  record.monthlyDay = static_cast<DWORD>(values.monthlyDay);
  if (major == kMajorTypeMigrate)
    m_document.m_migrationSchedule = record;
  else if (minor == kMinorTypeRestore)
    m_document.m_restoreSchedule = record;
  else
    m_document.m_backupSchedule = record;
}

void CJobFileReader::ReadBackupJob(LONG minor) {
  m_document.Ui().SetShowingLoadedJob(TRUE);
  CJobXmlElement root = m_xml.GetRoot();
  m_document.m_backupJobName = Text(root, kAttrName);
  Items().m_jobName = m_document.m_backupJobName;
  m_document.m_description = Text(root, kAttrDescription);
  if (m_document.m_jobKind == kJobKindContinuous) return;
  if (m_document.m_jobKind == kJobKindFileBackup) ReadFileBackupJob(minor);
  if (m_document.m_jobKind == kJobKindImage) ReadImageBackupJob(minor);
  // A page still on a new job would reset the document to the defaults.
  const int mode = m_document.m_jobKind == kJobKindImage ? 6 : 5;
  // An existing page gets its mode before it reloads, while a page not yet made finds the mode
  // waiting when ShowPage below brings it up.
  if (CBackupView* view = m_document.GetBackupView()) {
    view->SetWizardMode(mode);
    view->ReloadFromDocument();
  } else {
    // The backup page is made when first shown: it starts on this job.
    m_document.m_pendingWizardMode = mode;
  }
  m_document.Ui().ShowPage(kCmdBackupPage);
}

// Destinations are read in two passes over the same path list: the first takes drive and share
// paths, the second the FTP path. A warning is due only when neither yields a target.
void CJobFileReader::ReadFileBackupJob(LONG minor) {
  m_document.Ui().SetBackupStepIndex(5);
  // Only incremental needs translating; for the other types the number in the file is also the
  // document's number.
  m_document.m_backupType = minor == kMinorTypeIncrementalBackup ? kBackupTypeIncremental : static_cast<DWORD>(minor);
  ReadFileBackupOptions();
  LocationItemList sources = ReadSources();
  if (sources.empty()) Warn(u"names no source");
  Items().SetFileSources(std::move(sources));
  LocationItemList destinations;
  const int local = ReadBackupDestinations(destinations);
  Items().SetBackupDestinations(std::move(destinations));
  ReadFileBackupDestinations();
  if (!local && !Items().m_ftpSite) Warn(u"names no destination path");
}

void CJobFileReader::ReadFileBackupOptions() {
  CJobXmlElement root = m_xml.GetRoot();
  BackupOptions& options = m_document.m_options;
  options.scriptText[kScriptPreFile] = Text(root, kAttrPreJobScript);
  // The switch follows from the text: a script that is named is on, an empty one is off.
  options.scriptSwitch[kScriptPreFile] = options.scriptText[kScriptPreFile].IsEmpty() ? 0 : 1;
  options.scriptText[kScriptPostFile] = Text(root, kAttrPostJobScript);
  options.scriptSwitch[kScriptPostFile] = options.scriptText[kScriptPostFile].IsEmpty() ? 0 : 1;
  ReadFlag(root, kAttrOpenFile, options.openFiles);
  ReadFlag(root, kAttrCoverForge, options.coverPrinting);
  LONG workers = 0;
  // A missing, zero or negative count all become 0, so a negative number cannot turn into a huge
  // DWORD.
  options.workers = GetAttributeInt(root, kAttrWorkers, workers) == S_OK && workers > 0 ? static_cast<DWORD>(workers) : 0;
  CJobXmlNodeList snapshots = m_xml.GetSnapshotGroup().GetPathList();
  for (LONG i = 0; i < snapshots.GetCount(); ++i) options.snapshotGroup.push_back(Text(snapshots.GetItem(i), kAttrValue));

  CJobXmlElement notification = m_xml.GetNotification();
  options.sender = Text(notification, kAttrFrom);
  const CString email = Text(notification, kAttrEmail);
  const int split = email.Find(u';');
  // Split at the first ";" only: "a;b;c" gives "a" and "b;c", and without a ";" everything goes to
  // the first list.
  options.recipients1 = split < 0 ? email : email.Left(split);
  options.recipients2 = split < 0 ? CString() : email.Mid(split + 1);

  const CString password = Text(root, kAttrPassword);
  if (!password.IsEmpty()) {
    options.password = DecodePassword(password);
    options.usePassword = 1;
  } else {
    options.usePassword = 0;
  }
  ReadFlag(root, kAttrTone, options.tone);
  ReadFlag(root, kAttrCompare, options.compare);
  LONG compression = 0;
  // The file's flag becomes one of two levels: 0 gives 1 and any other number gives 3. A missing
  // attribute keeps the document's level.
  if (GetAttributeInt(root, kAttrCompression, compression) == S_OK) options.compression = compression != 0 ? 3 : 1;
  ULONGLONG span = 0;
  // Beyond 32 bits was refused before the read began.
  if (GetAttributeUInt64(root, kAttrSpanSize, span) == S_OK) options.spanSize = static_cast<DWORD>(span);
  LONG bits = 0;
  options.encrypt = ReadDesktopKeySize(root, bits) ? 1 : 0;
  // 128 bits is code 0, 192 bits code 1, and every other size that was accepted becomes 2. Without
  // encryption the code is left as it was.
  if (options.encrypt) options.keySizeCode = bits == kKeySize128 ? 0 : bits == kKeySize192 ? 1 : 2;
  ReadDiscOptions(options.fileDisc);
  CJobXmlElement filter = m_xml.GetFilter();
  options.filterTypes = Text(filter, kAttrTypes);
  ReadFlag(filter, kAttrAction, options.filterAction);
}

// File backup, image backup and migration each pass their own record, and all are filled from the
// same element. A missing eject flag keeps its value, while a missing data word sets append.
void CJobFileReader::ReadDiscOptions(DiscOptions& disc) {
  CJobXmlElement optical = m_xml.GetOpticalDisk();
  ReadFlag(optical, kAttrEject, disc.eject);
  disc.containData = ContainDataLetter(Text(optical, kAttrContainData));
  disc.discName = Text(optical, kAttrName);
}

void CJobFileReader::ReadImageBackupJob(LONG minor) {
  m_document.Ui().SetBackupStepIndex(6);
  m_document.m_imageBackupType = minor == kMinorTypeIncrementalBackup ? kBackupTypeIncremental : static_cast<DWORD>(minor);
  const CString imageType = Text(m_xml.GetRoot(), kAttrImageType);
  // Two separate tests without a default: an unknown or missing word leaves the document's image
  // type alone.
  if (imageType == kImageTypeDrive) m_document.m_imageType = 0;
  if (imageType == kImageTypeEmergency) m_document.m_imageType = 1;
  ReadImageOptions();
  // -1 stands for no disk and survives when the file has no source node at all.
  int disk = -1;
  LocationItemList sources = ReadSources(&disk);
  LocationItemList volumes;
  if (!sources.empty()) {
    if (auto* host = dynamic_cast<CHostNode*>(sources.front().get())) {
      // Only the first host counts for an image. Nodes without a path are skipped, so a source
      // given by disk number alone leaves the volume list empty.
      for (CLocationNode* item : host->GetSelected())
        if (!item->GetPath().IsEmpty()) volumes.push_back(std::make_unique<CFileSystemNode>(item->GetPath()));
    }
  }
  Items().m_imageSourceDiskNumber = disk;
  // Either volumes or a disk number will do as a source, and image type 1 may go without both.
  if (volumes.empty() && disk < 0 && m_document.m_imageType != 1) Warn(u"names no source");
  Items().SetImageSources(std::move(volumes));
  LocationItemList destinations;
  if (!ReadBackupDestinations(destinations)) Warn(u"names no destination path");
  Items().SetBackupDestinations(std::move(destinations));
}

// Reads the same attributes as a file backup but into the image fields, so the two wizards do not
// overwrite each other's scripts, password and span size.
void CJobFileReader::ReadImageOptions() {
  CJobXmlElement root = m_xml.GetRoot();
  BackupOptions& options = m_document.m_options;
  options.scriptText[kScriptPreImage] = Text(root, kAttrPreJobScript);
  options.scriptSwitch[kScriptPreImage] = options.scriptText[kScriptPreImage].IsEmpty() ? 0 : 1;
  options.scriptText[kScriptPostImage] = Text(root, kAttrPostJobScript);
  options.scriptSwitch[kScriptPostImage] = options.scriptText[kScriptPostImage].IsEmpty() ? 0 : 1;
  const CString password = Text(root, kAttrPassword);
  if (!password.IsEmpty()) {
    options.imagePassword = DecodePassword(password);
    options.imagePasswordFlag = 1;
  } else {
    options.imagePasswordFlag = 0;
  }
  ReadFlag(root, kAttrCompression, options.imageCompression);
  ReadFlag(root, kAttrVerification, options.imageVerification);
  ULONGLONG span = 0;
  // The cast loses nothing, since CheckJobFileLimits has already refused values above 32 bits.
  if (GetAttributeUInt64(root, kAttrSpanSize, span) == S_OK) options.imageSpanSize = static_cast<DWORD>(span);
  ReadDiscOptions(options.imageDisc);
}

void CJobFileReader::ReadMigrationJob() {
  CJobXmlElement root = m_xml.GetRoot();
  m_document.m_migrationJobName = Text(root, kAttrName);
  Items().m_jobName = m_document.m_migrationJobName;
  CJobXmlElement migration = m_xml.GetMigration();
  m_document.m_options.migrationAction = Text(migration, kAttrAction) == u"copy" ? 1 : 0;
  ReadDiscOptions(m_document.m_options.migrationDisc);
  const CString mode = Text(migration, kAttrMode);
  if (mode == u"standard") m_document.m_migration.mode = 0;
  // The timing values are read only for this mode; in the other cases the document keeps its own.
  if (mode == u"low") {
    m_document.m_migration.mode = 1;
    ReadNumber(migration, kAttrIdleTime, m_document.m_migration.idleTime);
    ReadNumber(migration, kAttrRetryTime, m_document.m_migration.retryTime);
    ReadNumber(migration, kAttrPriority, m_document.m_migration.priority);
  }
  LocationItemList sources = ReadSources();
  CString first;
  if (!sources.empty()) {
    // The first path of the first host stands for the whole source, both for the warning and for
    // the drive kind below. It is taken now because the list is moved away afterwards.
    if (auto* host = dynamic_cast<CHostNode*>(sources.front().get()); host && !host->GetSelected().empty())
      first = host->GetSelected().front()->GetPath();
  }
  if (first.IsEmpty()) Warn(u"names no source");
  Items().SetMigrationSources(std::move(sources));
  LocationItemList destinations = ReadTargetDestinations(true);
  bool anyTarget = false;
  // ReadTargetDestinations returns one host even when the file names no path, so the list is never
  // empty and the entries inside the host must be counted.
  for (const auto& item : destinations)
    if (auto* host = dynamic_cast<CHostNode*>(item.get())) anyTarget = anyTarget || !host->GetSelected().empty();
  if (!anyTarget) Warn(u"names no destination path");
  Items().SetMigrationDestinations(std::move(destinations));
  // The first three characters are the drive root: "Z:\Old" asks about "Z:\". A network drive
  // gives 6 and everything else 7, an empty path included unless it is reported as remote.
  Items().m_migrationSourceKind = m_environment.DriveType(first.Left(3)) == DRIVE_REMOTE ? 6 : 7;
  m_document.Ui().ShowPage(kCmdMigratePage);
}

// An image restore takes the set's path and one target; a file restore takes a backup file, a list
// of sources and, when one is named, another location. Both end on the restore page.
void CJobFileReader::ReadRestoreJob(LONG major) {
  CJobXmlElement root = m_xml.GetRoot();
  m_document.m_restoreJobName = Text(root, kAttrName);
  Items().m_jobName = m_document.m_restoreJobName;
  ReadNumber(root, kAttrReplace, m_document.m_restore.replace);
  ReadFlag(root, kAttrAccumulativeRestore, m_document.m_accumulativeRestore);
  CJobXmlElement destination = m_xml.GetDestination();
  CJobXmlNodeList paths = destination.GetPathList();
  if (major == kMajorTypeImage) {
    m_document.m_restoreKind = 1;
    CJobXmlNodeList hosts = m_xml.GetSource().GetHostList();
    CString set;
    if (hosts.GetCount() > 0) {
      CJobXmlNodeList nodes = hosts.GetItem(0).GetFilesystem().GetNodeList();
      if (nodes.GetCount() > 0) set = Text(nodes.GetItem(0), kAttrPath);
    }
    if (set.IsEmpty()) Warn(u"names no image file");
    m_document.m_backupSetPath = set;
    Items().m_restoreSetPath = set;
    if (paths.GetCount() > 0) {
      CJobXmlElement first = paths.GetItem(0);
      // Only the first target path is used. A disk number other than -1 means a whole disk is the
      // target, and the path text is then not read.
      const LONG disk = first.GetHdNumber();
      if (disk == -1)
        Items().m_restoreTargetPath = Text(first, kAttrValue);
      else
        Items().m_targetDiskNumber = disk;
    } else {
      Warn(u"names no restore target");
    }
  } else {
    m_document.m_restoreKind = 0;
    m_document.m_backupSetPath = Text(m_xml.GetBackupFile(), kAttrPath);
    LocationItemList sources = ReadSources();
    if (sources.empty()) Warn(u"names no source");
    Items().SetRestoreSources(std::move(sources));
    // Empty host and no path: back to where the files came from.
    const CString host = Text(destination, kAttrHost);
    // A host or a path alone is enough to make it another location; only when both are missing do
    // the files go back to their origin.
    m_document.m_restoreToOtherLocation = !(host.IsEmpty() && paths.GetCount() == 0);
    if (m_document.m_restoreToOtherLocation) {
      m_document.m_restoreTargetComputer = host;
      m_document.m_restoreTargetAddress = Text(destination, kAttrIp);
      m_document.m_restoreTargetFolder = paths.GetCount() > 0 ? Text(paths.GetItem(0), kAttrValue) : CString();
    }
    Items().SetRestoreTargets(ReadTargetDestinations(false));
  }
  // The page is made when first shown; after that it takes the job, so that
  // its next refresh keeps it instead of the defaults.
  m_document.Ui().ShowPage(kCmdRestorePage);
  if (CRestoreView* view = m_document.GetRestoreView()) view->OnJobLoaded(m_document.m_restoreKind == 0);
}

// Builds one computer node for each host, with a file-system node for each source path. A host
// without paths is still added, so an empty result means that the file names no host.
LocationItemList CJobFileReader::ReadSources(int* firstDiskNumber) {
  LocationItemList out;
  CJobXmlNodeList hosts = m_xml.GetSource().GetHostList();
  for (LONG i = 0; i < hosts.GetCount(); ++i) {
    CJobXmlElement host = hosts.GetItem(i);
    auto computer = std::make_unique<CHostNode>(Text(host, kAttrName), Text(host, kAttrIp));
    // Only an existing filesystem: the reader adds nothing to a boot disc's host.
    CJobXmlNodeList nodes;
    CJobXmlElement filesystem;
    if (GetOrCreateChildElement(host, kTagFilesystem, filesystem) == S_OK) nodes = filesystem.GetNodeList();
    for (LONG n = 0; n < nodes.GetCount(); ++n) {
      CJobXmlElement node = nodes.GetItem(n);
      // Only the first node of the first host supplies the number. Without such a node the
      // caller's starting value stays.
      if (i == 0 && n == 0 && firstDiskNumber) *firstDiskNumber = node.GetHdNumber();
      computer->AddSelected(std::make_unique<CFileSystemNode>(Text(node, kAttrPath)));
    }
    out.push_back(std::move(computer));
  }
  return out;
}

// Collects the drive and share targets and returns 1 when it reaches the end with at least one. An
// empty or FTP value ends the walk at once with 0.
int CJobFileReader::ReadBackupDestinations(LocationItemList& out) {
  CJobXmlNodeList paths = m_xml.GetDestination().GetPathList();
  int result = 0;
  for (LONG i = 0; i < paths.GetCount(); ++i) {
    // Mapped before the split, so that a share with a drive letter is judged by its drive root, as
    // local paths are.
    CString value = m_environment.MapUncToDrive(Text(paths.GetItem(i), kAttrValue));
    // Only an FTP folder starts with "/"; "\\server\share" is a share.
    if (value.IsEmpty() || value[0] == u'/') return 0;
    CString folder, name;
    SplitAtLastBackslash(value, folder, name);
    // The last part of the path is the backup's name, not a folder. With several paths the last
    // one decides.
    m_document.m_options.backupFileName = name;
    auto item = std::make_unique<CFileSystemNode>(folder);
    const UINT type = m_environment.DriveType(folder.Left(3));
    item->SetKind(type == DRIVE_CDROM || type == DRIVE_REMOVABLE ? CLocationNode::kKindOpticalDrive
                  : type == DRIVE_REMOTE                         ? CLocationNode::kKindNetworkDrive
                                                                 : CLocationNode::kKindLocalDrive);
    out.push_back(std::move(item));
    result = 1;
  }
  return result;
}

// Takes the first path that starts with "/" and ignores any later ones. The name it stores
// replaces one set by ReadBackupDestinations, which must therefore run earlier.
void CJobFileReader::ReadFileBackupDestinations() {
  CJobXmlNodeList paths = m_xml.GetDestination().GetPathList();
  for (LONG i = 0; i < paths.GetCount(); ++i) {
    CString value = Text(paths.GetItem(i), kAttrValue);
    value.Trim();
    if (value.IsEmpty() || value[0] != u'/') continue;
    CJobXmlElement ftp = m_xml.GetFtp();
    const CString host = Text(ftp, kAttrHost);
    // Without a server the path is of no use, so nothing is stored and the caller can warn.
    if (host.IsEmpty()) return;
    const CString password = DecodePassword(Text(ftp, kAttrPassword));
    const CString user = Text(ftp, kAttrUser);
    LONG port = 0;
    GetAttributeInt(ftp, kAttrPort, port);
    BackupOptions& options = m_document.m_options;
    options.ftpServer = host;
    options.ftpPort = static_cast<DWORD>(port);
    options.ftpUser = user;
    options.ftpPassword = password;
    auto site = std::make_unique<CFtpSiteNode>(host, user, password, static_cast<DWORD>(port));
    CString folder, name;
    // The folder uses "/" but the name follows a backslash: "/backups\Weekly" gives "/backups" and
    // "Weekly".
    SplitAtLastBackslash(value, folder, name);
    options.backupFileName = name;
    site->AddFolder(folder);
    // The finished site moves into the document's items; `site` is empty from here on.
    Items().m_ftpSite = std::move(site);
    return;
  }
}

// The result is always a single host holding the target paths, possibly none. Migration asks for
// shares to be turned into drive letters; restore keeps the paths as they are written.
LocationItemList CJobFileReader::ReadTargetDestinations(bool mapUnc) {
  CJobXmlElement destination = m_xml.GetDestination();
  auto computer = std::make_unique<CHostNode>(Text(destination, kAttrHost), Text(destination, kAttrIp));
  CJobXmlNodeList paths = destination.GetPathList();
  for (LONG i = 0; i < paths.GetCount(); ++i) {
    CString value = Text(paths.GetItem(i), kAttrValue);
    if (mapUnc) value = m_environment.MapUncToDrive(value);
    computer->AddSelected(std::make_unique<CFileSystemNode>(value));
  }
  LocationItemList out;
  out.push_back(std::move(computer));
  return out;
}

// ---- continuous jobs ----

void CJobFileReader::ReadContinuousJob(IJob* job) {
  // Nothing in the document changes for a null job.
  if (!job) return;
  m_document.m_backupJobName = job->Name();
  m_document.m_description = job->Description();
  const LONG revision = job->Revision();
  // One number carries both mode and count: 255 is mode 1, 0 is mode 3, and a number such as 5 is
  // mode 2 with a count of 5. In the first two cases the old count stays.
  if (revision == 255) {
    m_document.m_revisionMode = 1;
  } else if (revision == 0) {
    m_document.m_revisionMode = 3;
  } else {
    m_document.m_revisionMode = 2;
    m_document.m_revisionCount = static_cast<DWORD>(revision);
  }
  ReadContinuousScripts(*job);
  VARIANT_BOOL include = kVariantFalse;
  CString pattern;
  job->GetFilterPattern(include, pattern);
  m_document.m_options.filterAction = include == kVariantTrue ? 1 : 0;
  m_document.m_options.filterTypes = pattern;
  m_document.m_continuousDestination = job->Destination();
  CStringList sources(10);
  if (IDirectoryCollection* directories = job->Directories()) {
    // These collections count from 1, so the loop includes Count() itself.
    for (LONG i = 1; i <= directories->Count(); ++i) {
      IDirectorySource* directory = directories->Item(i);
      if (!directory) continue;
      const CString path = directory->Path();
      IFileCollection* files = directory->Files();
      if (files && files->Count() > 0) {
        for (LONG f = 1; f <= files->Count(); ++f) {
          CString entry;
          // Chosen files are listed one by one: "C:\Data" with "a.txt" gives "C:\Data\a.txt".
          entry.Format(u"%s\\%s", path.GetString(), files->Item(f).GetString());
          sources.AddTail(entry);
        }
      } else {
        // A directory without chosen files stands for itself, and the closing backslash marks it
        // as a folder: "C:\Data\".
        sources.AddTail(path + u"\\");
      }
    }
  }
  AssignStringList(Items().m_continuousSources, sources);
  ReadContinuousSchedule(*job);
}

void CJobFileReader::OpenContinuousJob(IJob* job) {
  // The document is filled before the page appears. The view is asked for only after ShowPage,
  // then put into its mode and reloaded, so that it shows this job.
  ReadContinuousJob(job);
  m_document.Ui().ShowPage(kCmdBackupPage);
  if (CBackupView* view = m_document.GetBackupView()) {
    view->SetWizardMode(4);
    view->ReloadFromDocument();
  }
}

void CJobFileReader::ReadContinuousScripts(IJob& job) {
  BackupOptions& options = m_document.m_options;
  options.scriptText[kScriptPreContinuous] = job.PreJobScript();
  options.scriptText[kScriptPostContinuous] = job.PostJobScript();
  for (int slot : {kScriptPreContinuous, kScriptPostContinuous}) {
    // Trimming happens on a copy: a script of blanks counts as switched off, but its text is kept
    // as it came.
    CString trimmed = options.scriptText[static_cast<size_t>(slot)];
    trimmed.Trim();
    options.scriptSwitch[static_cast<size_t>(slot)] = trimmed.IsEmpty() ? 0 : 1;
  }
  options.retainFullPath = job.RetainFullPath() == kVariantTrue ? 1 : 0;
  options.syncDeletion = job.SynchDeletion() == kVariantTrue ? 1 : 0;
}

// Starts from the present time and replaces only what the job really states, so the page gets
// usable values even from a job without a schedule.
void CJobFileReader::ReadContinuousSchedule(IJob& job) {
  JobSchedule record{};
  const SYSTEMTIME now = m_document.LocalNow();
  record.year = now.wYear;
  record.month = now.wMonth;
  record.day = now.wDay;
  record.hour = now.wHour;
  record.minute = now.wMinute;
  record.second = now.wSecond;
  record.monthlyDay = now.wDay;
  record.everyHour = now.wHour;
  record.everyMinute = now.wMinute;
  ISchedule* schedule = job.Schedule();
  if (!schedule) {
    m_document.m_backupSchedule = record;
    return;
  }
  record.category = static_cast<DWORD>(schedule->Category());
  // Any valid date sets the start, a start on the full hour included.
  SYSTEMTIME start{};
  // A date that cannot be converted leaves the present time in place as the start.
  if (DateToSystemTime(schedule->StartAt(), start)) {
    record.year = start.wYear;
    record.month = start.wMonth;
    record.day = start.wDay;
    record.hour = start.wHour;
    record.minute = start.wMinute;
    record.second = start.wSecond;
  }
  const DWORD every = static_cast<DWORD>(schedule->EveryTime());
  if (every != 0) {
    // The hours are in the upper 16 bits and the minutes in the lowest byte: 0x0002001E means
    // every 2 hours and 30 minutes. A value of 0 keeps the defaults set above.
    record.everyHour = every >> 16;
    record.everyMinute = every & 0xFF;
  }
  const BYTE weekday = schedule->Weekday();
  // Bit 0 is the first weekday slot and bit 6 the last: 5 sets slots 0 and 2. A mask of 0 selects
  // all seven days.
  for (size_t i = 0; i < 7; ++i) record.weekdays[i] = weekday == 0 || (weekday & (1u << i)) ? 1 : 0;
  // Day 0 means that none is given, and today's day of the month stays.
  if (const WORD day = schedule->Day()) record.monthlyDay = day;
  m_document.m_backupSchedule = record;
}
