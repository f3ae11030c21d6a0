/*
 * Turns the settings of the job document into the XML of a job file and passes it to the store.
 * Each Write...Job method records the Save As path in m_targetPath, which SaveJobFile reads; the
 * file backup and file restore jobs are built here, the others by helper writers that work through
 * this object. The parts of a file backup depend on their order: the destination step reads back
 * the minor type and the source hosts from the XML, and leaves in the document whether the target
 * is an optical drive, which the media step needs. A step that answers 0 ends the job before
 * anything is saved.
 */
#include "jobdef/jobfiles/JobFileWriter.h"

#include "common/ReportFolders.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobPassword.h"
#include "jobdef/document/DeskStrings.h"
#include "jobdef/jobfiles/ImageJobWriters.h"
#include "vaultdesk/locations/CheckTreeModel.h"

namespace {

CString Trimmed(CString text) {
  text.Trim();
  return text;
}

// Strips both kinds of slash and may leave nothing: "C:\" becomes "C:" and "\" becomes empty.
// Callers must therefore test for an empty result.
CString WithoutTrailingBackslash(CString path) {
  while (path.GetLength() > 0 && (path[path.GetLength() - 1] == u'\\' || path[path.GetLength() - 1] == u'/'))
    path = path.Left(path.GetLength() - 1);
  return path;
}

// An unknown code gives 0, on which WriteMediaOptions leaves the key size attribute out.
LONG KeyBits(DWORD code) {
  switch (code) {
    case 0: return kKeySize128;
    case 1: return kKeySize192;
    case 2: return kKeySize256;
    default: return 0;
  }
}

}  // namespace

// True for the folder itself and for what lies below it, without regard to case. An empty folder
// contains nothing.
bool PathInside(const CString& path, const CString& folder) {
  const CString base = WithoutTrailingBackslash(Trimmed(folder));
  const CString inner = Trimmed(path);
  if (base.IsEmpty() || inner.GetLength() < base.GetLength()) return false;
  if (!platform::EqualsNoCase(inner.Left(base.GetLength()).str(), base.str())) return false;
  // The character after the common part must be a separator: "C:\Data\x" is inside "C:\Data",
  // "C:\Database" is not. The length test comes first so that the index stays within the text.
  return inner.GetLength() == base.GetLength() || inner[base.GetLength()] == u'\\' || inner[base.GetLength()] == u'/';
}

CJobFileWriter::CJobFileWriter(CTarvik32Doc& document, JobFileEnvironment environment)
    : m_document(document), m_environment(std::move(environment)), m_key(JobPasswordKey()) {}

// The leading :: reaches the free function, which the member of the same name hides; the member
// adds the key.
void CJobFileWriter::ScramblePassword(char16_t* units, size_t count) const {
  ::ScramblePassword(units, count, m_key.str());
}
void CJobFileWriter::UnscramblePassword(char16_t* units, size_t count) const {
  ::UnscramblePassword(units, count, m_key.str());
}
CString CJobFileWriter::EncodePassword(const CString& text) const { return ::EncodePassword(text, m_key.str()); }

// Compares whole paths, so "d:" finds the drive "D:\" but "D:\Backup" finds none. The pointer
// returned leads into m_drives and holds only while that list is unchanged.
const COpticalDriveEntry* CJobFileWriter::FindOpticalDrive(const CString& path) {
  // A flag of its own, because an empty list is a valid answer that should not be asked for again.
  if (!m_drivesTaken) {
    m_drives = Ui().GetOpticalDrives();
    m_drivesTaken = true;
  }
  const CString wanted = WithoutTrailingBackslash(Trimmed(path));
  if (wanted.IsEmpty()) return nullptr;
  for (const COpticalDriveEntry& entry : m_drives) {
    if (platform::EqualsNoCase(WithoutTrailingBackslash(Trimmed(entry.drivePath)).str(), wanted.str())) return &entry;
  }
  return nullptr;
}

CString CJobFileWriter::GetBackupMapFilePath() {
  return WithoutTrailingBackslash(m_environment.DataFolder()) + u"\\" + kBackupStandardReports + u"\\" +
         m_document.GetBackupFileName() + u"_map.QBS";
}

CString CJobFileWriter::GetImageMapFilePath() {
  return WithoutTrailingBackslash(m_environment.DataFolder()) + u"\\" + kBackupImageReports + u"\\" +
         m_document.GetBackupFileName() + u"_map.QPF";
}

// ---- file backup ----

BOOL CJobFileWriter::WriteFileBackupJob(const CString& path) {
  m_targetPath = path;
  // A writer may be used for more than one job; sources left from the one before would make
  // WriteBackupDestination refuse folders wrongly.
  m_writtenSources.clear();
  CJobDefXml xml;
  CJobXmlElement root = xml.GetRoot();
  SetAttributeInt(root, kAttrState, 1);
  SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard);
  // Written before the destination, which looks up this attribute to decide on the map file. Types
  // other than full and incremental get no minor type.
  if (m_document.m_backupType == kBackupTypeFull)
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeCompletedBackup);
  else if (m_document.m_backupType == kBackupTypeIncremental)
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeIncrementalBackup);
  // Must precede WriteBackupDestination, which checks the chosen folders against the hosts and
  // paths written here.
  WriteBackupSources(xml);
  WriteNotification(xml);
  WriteJobOptions(xml, kOptionsFileBackup);
  SetAttributeUInt64(root, kAttrSpanSize, m_document.m_options.spanSize);
  // The three steps that can fail come before SaveJobFile, so a refused interval, a bad
  // destination or a cancelled dialog leaves no file and uses no id.
  if (!WriteBackupSchedule(xml, m_document.m_backupSchedule)) return 0;
  if (!WriteBackupDestination(xml)) return 0;
  if (!WriteMediaOptions(xml)) return 0;
  if (m_document.m_options.ftpDestination) WriteFtp(xml);
  // The store has shown why a save failed; the caller must not go on (send
  // the job to run) as if it had been saved.
  return SaveJobFile(xml, kSaveKindFileBackup);
}

// Shared by backup and restore, which differ only in the selection tree. Without a tree no host is
// written.
void CJobFileWriter::WriteSourceHosts(CJobDefXml& xml, CCheckTreeModel* selection) {
  CJobXmlElement source = xml.GetSource();
  if (!selection || !selection->GetRoot()) return;
  CJobXmlNodeList hosts = source.GetHostList();
  for (const auto& item : selection->GetRoot()->Children()) {
    CHostNode* host = dynamic_cast<CHostNode*>(item.get());
    if (!host) continue;
    // Brings the host's selected list up to date; HasNoSelection and WriteSourceNodes rely on it.
    selection->CollectChecked(host);
    // Skipped before AppendHost, so a host with nothing checked leaves no empty element.
    if (host->HasNoSelection()) continue;
    CJobXmlElement element = hosts.AppendHost();
    WriteSourceHost(*host, element);
  }
}

void CJobFileWriter::WriteBackupSources(CJobDefXml& xml) { WriteSourceHosts(xml, m_document.GetSelectionRoot()); }

void CJobFileWriter::WriteRestoreSources(CJobDefXml& xml) { WriteSourceHosts(xml, m_document.GetRestoreSelection()); }

void CJobFileWriter::WriteSourceHost(CHostNode& node, CJobXmlElement& host) {
  SetAttributeString(host, kAttrName, node.Name());
  CString address;
  // This computer gets the environment's address and not the node's. WriteBackupDestination
  // compares with that same address to tell whether local files are backed up, so both must come
  // from FirstAddress.
  if (platform::EqualsNoCase(node.Name().str(), m_environment.ComputerName().str()))
    address = m_environment.FirstAddress();
  else
    node.GetAddressText(address);
  SetAttributeString(host, kAttrIp, address);
  if (!node.GetSelected().empty()) {
    CJobXmlElement filesystem = host.GetFilesystem();
    WriteSourceNodes(node, filesystem);
  }
}

void CJobFileWriter::WriteSourceNodes(CHostNode& node, CJobXmlElement& filesystem) {
  CJobXmlNodeList nodes = filesystem.GetNodeList();
  for (CLocationNode* item : node.GetSelected()) {
    const CString path = UpperCaseDriveLetter(item->GetPath());
    CJobXmlElement element = nodes.AppendNode();
    SetAttributeString(element, kAttrPath, path);
    // Kept in the form written to the file, for the check of destinations against sources.
    m_writtenSources.push_back(path);
  }
}

void CJobFileWriter::WriteNotification(CJobDefXml& xml) {
  CJobXmlElement notification = xml.GetNotification();
  const BackupOptions& options = m_document.m_options;
  // Two recipients are joined by a semicolon; if only one field is filled, that one is used. With
  // both empty the text stays empty and the attribute is left out.
  CString email = options.recipients1;
  if (!options.recipients1.IsEmpty() && !options.recipients2.IsEmpty())
    email = options.recipients1 + u";" + options.recipients2;
  else if (options.recipients1.IsEmpty())
    email = options.recipients2;
  if (!email.IsEmpty()) SetAttributeString(notification, kAttrEmail, email);
  if (!options.sender.IsEmpty()) SetAttributeString(notification, kAttrFrom, options.sender);
}

void CJobFileWriter::WriteJobOptions(CJobDefXml& xml, int kind) {
  CJobXmlElement root = xml.GetRoot();
  const BackupOptions& options = m_document.m_options;
  // Actions 0 to 2 are moved up by kAvScanSkip to the values of the enumeration: 0 becomes
  // kAvScanSkip, 2 becomes kAvScanSkip + 2. A larger action writes no attribute.
  if (options.virusScan && options.virusScanAction <= 2)
    SetAttributeEnum(AvScanAction, root, kAttrAvScan, static_cast<LONG>(options.virusScanAction) + kAvScanSkip);
  SetAttributeInt(root, kAttrOpenFile, options.openFiles ? 1 : 0);
  if (options.openFiles) {
    CJobXmlElement group = xml.GetSnapshotGroup();
    // The paths of the group belong to file backups; other kinds ask for the group element without
    // adding paths.
    if (kind == kOptionsFileBackup) {
      CJobXmlNodeList paths = group.GetPathList();
      for (const CString& path : options.snapshotGroup) SetAttributeString(paths.AppendPath(), kAttrValue, path);
    }
  }
  SetAttributeInt(root, kAttrCoverForge, options.coverPrinting ? 1 : 0);
  // Automatic is the absence of the attribute, as in files of earlier versions.
  if (kind == kOptionsFileBackup && options.workers != 0)
    SetAttributeInt(root, kAttrWorkers, static_cast<LONG>(options.workers));
  // -1 marks a kind without scripts of its own and keeps the arrays below from being indexed.
  const int pre = kind == kOptionsFileBackup ? kScriptPreFile : kind == kOptionsImage ? kScriptPreImage : -1;
  const int post = kind == kOptionsFileBackup ? kScriptPostFile : kind == kOptionsImage ? kScriptPostImage : -1;
  if (pre >= 0 && options.scriptSwitch[pre]) SetAttributeString(root, kAttrPreJobScript, options.scriptText[pre]);
  if (post >= 0 && options.scriptSwitch[post]) SetAttributeString(root, kAttrPostJobScript, options.scriptText[post]);
}

// A category other than 0 replaces the one in the record, both in the attribute and in the monthly
// test. Answers 0 when the interval is refused.
int CJobFileWriter::WriteBackupSchedule(CJobDefXml& xml, const JobSchedule& record, bool monthlyDay, DWORD category) {
  CJobXmlElement schedule = xml.GetSchedule();
  SetAttributeEnum(JobCategory, schedule, kAttrCategory, static_cast<LONG>(category ? category : record.category));
  SetAttributeInt(schedule, kAttrYear, static_cast<LONG>(record.year));
  SetAttributeInt(schedule, kAttrMonth, static_cast<LONG>(record.month));
  SetAttributeInt(schedule, kAttrDay, static_cast<LONG>(record.day));
  SetAttributeInt(schedule, kAttrHour, static_cast<LONG>(record.hour));
  SetAttributeInt(schedule, kAttrMinute, static_cast<LONG>(record.minute));
  SetAttributeInt(schedule, kAttrSecond, static_cast<LONG>(record.second));
  SetAttributeInt(schedule, kAttrEveryHour, static_cast<LONG>(record.everyHour));
  SetAttributeInt(schedule, kAttrEveryMinute, static_cast<LONG>(record.everyMinute));
  // An interval of 0 hours and 0 minutes names no time to repeat after. The attributes are already
  // set by now, so the caller must drop the XML on 0, as WriteFileBackupJob does.
  if (record.everyHour == 0 && record.everyMinute == 0) {
    SkinMessageBoxId(Ui(), kMsgIntervalZero, kMbIconWarning);
    return 0;
  }
  // Overwrites the day of the date written above: a start date on the 5th with a monthly day of 20
  // ends up as 20.
  if (monthlyDay && (category ? category : record.category) == kScheduleMonthly)
    SetAttributeInt(schedule, kAttrDay, static_cast<LONG>(record.monthlyDay));
  bool weekdays[7];
  // Each flag is reduced to true or false before the seven are folded into one byte.
  for (int i = 0; i < 7; ++i) weekdays[i] = record.weekdays[static_cast<size_t>(i)] != 0;
  SetAttributeByte(schedule, kAttrWeekday, WeekdayMaskFromFlags(weekdays));
  return 1;
}

// Reads the addresses back from the XML, so it gives a useful answer only after the sources are
// written. The comparison is exact.
bool CJobFileWriter::IsIpAmongSourceHosts(CJobDefXml& xml, const CString& ip) {
  CJobXmlNodeList hosts = xml.GetSource().GetHostList();
  for (LONG i = 0; i < hosts.GetCount(); ++i) {
    CString hostIp;
    GetAttributeString(hosts.GetItem(i), kAttrIp, hostIp);
    if (hostIp == ip) return true;
  }
  return false;
}

// Writes one path for each chosen folder and answers 0 if one of them lies inside a source.
// Without a page there is nothing chosen, and the element gets its host and address but no path.
int CJobFileWriter::WriteBackupDestination(CJobDefXml& xml) {
  CJobXmlElement destination = xml.GetDestination();
  const CString address = m_environment.FirstAddress();
  SetAttributeString(destination, kAttrHost, m_environment.ComputerName());
  SetAttributeString(destination, kAttrIp, address);
  CBackupWhereToView* page = m_document.GetBackupWhereToView();
  std::vector<CLocationNode*> chosen;
  if (page) page->GetChosenDestinations(chosen);
  const bool network = page && page->GetDestinationType() == kDestinationNetwork;
  // Source paths are compared only if this computer is among the source hosts; the same path on
  // another machine is a different folder.
  const bool local = IsIpAmongSourceHosts(xml, address);
  CJobXmlNodeList paths = destination.GetPathList();
  for (CLocationNode* node : chosen) {
    const CString folder = node->GetPath();
    if (local) {
      for (const CString& source : m_writtenSources) {
        // With "C:\Data" as a source, "C:\Data\Backup" is refused, since the backup would take in
        // its own file. The reverse, a source below the destination folder, is allowed.
        if (PathInside(folder, source)) {
          SkinMessageBoxId(Ui(), kMsgDestinationInSource, kMbIconWarning);
          return 0;
        }
      }
    }
    CString path = folder;
    // The root of a drive already ends in a backslash: "D:\" gives "D:\name.QBS" and "D:\Backup"
    // gives "D:\Backup\name.QBS".
    if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') path += u"\\";
    path += m_document.GetBackupFileName() + u".QBS";
    // Looks up the folder and not the path, which by now ends in the file name and would match no
    // drive.
    if (const COpticalDriveEntry* drive = FindOpticalDrive(folder)) {
      SetAttributeString(destination, kAttrMedia, drive->mediaWord.IsEmpty() ? CString(kMediaCdrw) : drive->mediaWord);
      CString minor;
      GetAttributeString(xml.GetRoot(), kAttrMinorType, minor);
      // Only an incremental backup to an optical drive records where the map file of this backup
      // name is.
      if (minor == u"incremental_backup") SetAttributeString(destination, kAttrCdMapFile, GetBackupMapFilePath());
      m_document.m_destinationDrive = drive->drive;
      m_document.m_destinationOptical = TRUE;
    } else {
      // The flag is set anew for each destination, so after several the last one decides what
      // WriteMediaOptions sees.
      m_document.m_destinationOptical = FALSE;
    }
    CJobXmlElement element = paths.AppendPath();
    // Converted before the drive letter is put in upper case, because a network path may replace
    // the letter altogether.
    if (network) path = m_environment.UniversalName(path);
    SetAttributeString(element, kAttrValue, UpperCaseDriveLetter(path));
  }
  return 1;
}

int CJobFileWriter::WriteMediaOptions(CJobDefXml& xml) {
  CJobXmlElement root = xml.GetRoot();
  BackupOptions& options = m_document.m_options;
  SetAttributeInt(root, kAttrTone, options.tone ? 1 : 0);
  SetAttributeInt(root, kAttrCompare, options.compare ? 1 : 0);
  // Of the compression choices only 3 turns the attribute on; the others are written as 0.
  SetAttributeInt(root, kAttrCompression, options.compression == 3 ? 1 : 0);
  SetAttributeInt(root, kAttrOutlook, options.outlook == 1 ? 1 : 0);
  if (options.usePassword) SetAttributeString(root, kAttrPassword, EncodePassword(options.password));
  if (options.encrypt) {
    if (const LONG bits = KeyBits(options.keySizeCode)) SetAttributeInt(root, kAttrKeySize, bits);
  }
  CJobXmlElement filter = xml.GetFilter();
  SetAttributeString(filter, kAttrTypes, options.filterTypes);
  SetAttributeInt(filter, kAttrAction, options.filterAction == 1 ? 1 : 0);
  // Relies on the flag set by WriteBackupDestination and therefore runs after it. A dialog the
  // user cancels comes back as 0 and ends the save.
  if (m_document.m_destinationOptical && !WriteOpticalDiscOptions(xml, options.fileDisc, false)) return 0;
  return 1;
}

// Answers 0 when the user backs out of a dialog, else 1. The emergency case ignores the stored
// choice and overwrites. A choice outside the three known values sets no word for the disc's
// contents.
int CJobFileWriter::WriteOpticalDiscOptions(CJobDefXml& xml, DiscOptions& disc, bool emergency) {
  CJobXmlElement optical = xml.GetOpticalDisk();
  SetAttributeInt(optical, kAttrEject, disc.eject ? 1 : 0);
  const BYTE choice = emergency ? kContainDataOverwrite : disc.containData;
  platform::CDrive* drive = m_document.m_destinationDrive;
  if (choice == kContainDataAppend) {
    optical.SetContainData(kContainDataWordAppend);
  } else if (choice == kContainDataOverwrite) {
    // A plain save asks nothing about the disc. The command is reset here, so it counts for one
    // pass only and a later call asks again.
    if (m_document.IsSaveCommand()) {
      m_document.SetSaveCommand(0);
    } else if (!IsDiscEmpty(drive) && Ui().RunEraseMediaDialog(drive, true) == 2) {
      return 0;
    }
    optical.SetContainData(kContainDataWordOverwrite);
  } else if (choice == kContainDataAsk) {
    if (m_document.IsSaveCommand()) {
      m_document.SetSaveCommand(0);
      optical.SetContainData(kContainDataWordOverwrite);
    } else if (IsDiscEmpty(drive)) {
      // With an empty disc there is nothing to decide yet, so the question is left in the job file
      // as the prompt word.
      optical.SetContainData(kContainDataWordPrompt);
    } else {
      int answer = 0;
      if (Ui().RunEraseChoiceDialog(answer) != 1) return 0;
      // Answer 1 appends. Any other answer means erasing, which needs a second confirmation before
      // the overwrite word is written.
      if (answer == 1) {
        optical.SetContainData(kContainDataWordAppend);
      } else {
        if (Ui().RunEraseMediaDialog(drive, true) == 2) return 0;
        optical.SetContainData(kContainDataWordOverwrite);
      }
    }
  }
  SetAttributeString(optical, kAttrMethod, disc.method ? CString(kMethodPacketWriting) : CString(kMethodTrackAtOnce));
  SetAttributeString(optical, kAttrName, disc.discName);
  return 1;
}

void CJobFileWriter::WriteFtp(CJobDefXml& xml) {
  CJobXmlElement ftp = xml.GetFtp();
  const BackupOptions& options = m_document.m_options;
  SetAttributeString(ftp, kAttrHost, options.ftpServer);
  SetAttributeString(ftp, kAttrUser, options.ftpUser);
  SetAttributeString(ftp, kAttrPassword, EncodePassword(options.ftpPassword));
  // Keeps the low 16 bits, the range of a port: 21 stays 21, and 65557 would become 21 as well.
  SetAttributeInt(ftp, kAttrPort, static_cast<LONG>(options.ftpPort & 0xFFFF));
}

// ---- file restore ----

BOOL CJobFileWriter::WriteRestoreJob(const CString& path) {
  m_targetPath = path;
  m_writtenSources.clear();
  CJobDefXml xml;
  CJobXmlElement root = xml.GetRoot();
  SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard);
  SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeRestore);
  SetAttributeInt(root, kAttrState, 1);
  WriteAccumulativeRestore(xml);
  WriteRestoreSources(xml);
  WriteRestoreDestination(xml);
  WriteRestoreSchedule(xml);
  WriteBackupFile(xml);
  return SaveJobFile(xml, kSaveKindFileRestore);
}

void CJobFileWriter::WriteAccumulativeRestore(CJobDefXml& xml) {
  SetAttributeInt(xml.GetRoot(), kAttrAccumulativeRestore, m_document.m_accumulativeRestore ? 1 : 0);
}

void CJobFileWriter::WriteRestoreDestination(CJobDefXml& xml) {
  CJobXmlElement destination = xml.GetDestination();
  if (!m_document.m_restoreToOtherLocation) {
    // Empty attributes and no path: the files go back where they came from.
    SetAttributeString(destination, kAttrIp, CString());
    SetAttributeString(destination, kAttrHost, CString());
    return;
  }
  CString name = m_document.m_restoreTargetComputer;
  CString address = m_document.m_restoreTargetAddress;
  // For this computer the environment's address replaces the stored one, as in WriteSourceHost.
  if (platform::EqualsNoCase(name.str(), m_environment.ComputerName().str())) address = m_environment.FirstAddress();
  // With no address known, name and address are both taken from the restore selection. The loop
  // does not stop at the first host, so the last one in the tree counts.
  if (address.IsEmpty()) {
    if (CCheckTreeModel* selection = m_document.GetRestoreSelection(); selection && selection->GetRoot()) {
      for (const auto& item : selection->GetRoot()->Children()) {
        if (CHostNode* host = dynamic_cast<CHostNode*>(item.get())) {
          host->GetAddressText(address);
          name = host->Name();
        }
      }
    }
  }
  SetAttributeString(destination, kAttrHost, name);
  SetAttributeString(destination, kAttrIp, address);
  CJobXmlElement path = destination.GetPathList().AppendPath();
  SetAttributeString(path, kAttrValue, UpperCaseDriveLetter(m_document.m_restoreTargetFolder));
}

// Copies only the category, date and time; the remaining values keep the defaults of
// JobScheduleValues. The replace rule is set here too, but on the root and not on the schedule.
void CJobFileWriter::WriteRestoreSchedule(CJobDefXml& xml) {
  JobScheduleValues values;
  const JobSchedule& record = m_document.m_restoreSchedule;
  values.category = static_cast<LONG>(record.category);
  values.year = static_cast<LONG>(record.year);
  values.month = static_cast<LONG>(record.month);
  values.day = static_cast<LONG>(record.day);
  values.hour = static_cast<LONG>(record.hour);
  values.minute = static_cast<LONG>(record.minute);
  values.second = static_cast<LONG>(record.second);
  WriteJobSchedule(xml.GetSchedule(), values, kScheduleRestore);
  SetAttributeInt(xml.GetRoot(), kAttrReplace, static_cast<LONG>(m_document.m_restore.replace));
}

// Names this computer as the host of the backup set, whatever computer the files are restored to.
void CJobFileWriter::WriteBackupFile(CJobDefXml& xml) {
  CJobXmlElement file = xml.GetBackupFile();
  SetAttributeString(file, kAttrPath, m_document.m_backupSetPath);
  SetAttributeString(file, kAttrHost, m_environment.ComputerName());
  SetAttributeString(file, kAttrIp, m_environment.FirstAddress());
}

// ---- the other kinds ----

BOOL CJobFileWriter::WriteImageBackupJob(const CString& path) {
  // Set before the helper runs, since SaveJobFile takes the Save As path from here; an empty path
  // means the jobs folder.
  m_targetPath = path;
  CImageJobWriter writer(*this);
  return writer.WriteImageBackupJob();
}

BOOL CJobFileWriter::WriteBootDiscJob(const CString& drivePath, const CString& path) {
  m_targetPath = path;
  CBootDiscJobWriter writer(*this);
  return writer.WriteBootDiscJob(drivePath);
}

BOOL CJobFileWriter::WriteMigrationJob(const CString& path) {
  m_targetPath = path;
  CMigrationJobWriter writer(*this);
  return writer.WriteMigrationJob();
}

BOOL CJobFileWriter::WriteImageRestoreJob(const CString& path) {
  m_targetPath = path;
  CImageRestoreJobWriter writer(*this);
  // The path is given to this helper directly as well as through m_targetPath.
  writer.SetSaveAsPath(path);
  return writer.WriteImageRestoreJob();
}

// ---- the store ----

int CJobFileWriter::SaveJobFile(CJobDefXml& xml, int kind) {
  CJobFileStore store(Ui(), m_environment.store);
  CString jobFilePath;
  const int result = store.Store(
      xml, m_document.m_jobId, m_targetPath,
      [&](DWORD id, bool) {
        CJobXmlElement root = xml.GetRoot();
        if (kind == kSaveKindFileBackup || kind == kSaveKindImage) {
          SetAttributeString(root, kAttrName, m_document.m_backupJobName);
          SetAttributeString(root, kAttrDescription, m_document.m_description);
        } else if (kind == kSaveKindFileRestore) {
          // Kinds other than file backup, image and file restore take the migration job's name;
          // the description is written for the two backup kinds only.
          SetAttributeString(root, kAttrName, m_document.m_restoreJobName);
        } else {
          SetAttributeString(root, kAttrName, m_document.m_migrationJobName);
        }
        SetAttributeInt(root, kAttrId, static_cast<LONG>(id));
      },
      jobFilePath);
  // Assigned after a failure too: the document then holds the path the job was meant to get, or an
  // empty one if the save stopped before the id was chosen.
  m_document.m_jobFilePath = jobFilePath;
  return result;
}

JobWriterFactory MakeJobFileWriterFactory(JobFileEnvironment environment) {
  // The environment is captured by value, so the factory can outlive the call that made it, and
  // each writer gets its own copy.
  return [environment](CTarvik32Doc& document) -> std::unique_ptr<IDocumentJobWriter> {
    return std::make_unique<CJobFileWriter>(document, environment);
  };
}
