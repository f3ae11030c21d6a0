/*
 * Builds the job XML for image backups, boot discs, backup-set migrations and image restores, and
 * hands it over to be stored. Each writer fills its own m_xml from the pages and options of the
 * shared CTarvik32Doc, taking the source first, then the schedule, then the destination. A step
 * that returns 0 ends the run before the save. Earlier steps leave facts in members for later
 * ones, such as the source volumes, the set size or the image path that a destination is checked
 * against. Except for restores, the destination step also sets the document's optical fields,
 * which the disc options depend on.
 */
#include "jobdef/jobfiles/ImageJobWriters.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FindFile.h"
#include "vaultdesk/locations/LocationNode.h"

namespace {

CString EndingInBackslash(CString folder) {
  // The empty test has to come first, because the index would otherwise be -1. "D:" becomes "D:\",
  // "D:\" stays as it is, and an empty folder becomes a lone backslash.
  if (folder.IsEmpty() || folder[folder.GetLength() - 1] != u'\\') folder += u"\\";
  return folder;
}

// Any code other than 0, 1 or 2 gives 0, which the callers take as the sign to write no key size
// at all.
LONG KeyBits(DWORD code) {
  switch (code) {
    case 0: return kKeySize128;
    case 1: return kKeySize192;
    case 2: return kKeySize256;
    default: return 0;
  }
}

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString end(suffix);
  // A text shorter than the suffix is turned down by length before its tail is cut and compared.
  return text.GetLength() >= end.GetLength() &&
         platform::EqualsNoCase(text.Right(end.GetLength()).str(), end.str());
}

}  // namespace

// ---- image backup ----

BOOL CImageJobWriter::WriteImageBackupJob() {
  // Saving comes last, so a refused job does not reach SaveJobFile. The parts add to m_xml and
  // m_volumes without clearing them, so a second call on the same object would repeat entries.
  if (!Write()) return 0;
  m_writer.WriteJobOptions(m_xml, kOptionsImage);
  return m_writer.SaveJobFile(m_xml, kSaveKindImage);
}

// The order matters: WriteDestination needs the m_volumes and m_wholeDisk that WriteSource fills,
// and WriteOptions needs the optical flag that WriteDestination sets.
int CImageJobWriter::Write() {
  CTarvik32Doc& doc = m_writer.Document();
  CJobXmlElement root = m_xml.GetRoot();
  SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeImage);
  // A type that is neither full nor incremental leaves the minor type attribute unwritten.
  if (doc.m_imageBackupType == kBackupTypeFull)
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeCompletedBackup);
  else if (doc.m_imageBackupType == kBackupTypeIncremental)
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeIncrementalBackup);
  SetAttributeInt(root, kAttrState, 1);
  WriteSource();
  if (!m_writer.WriteBackupSchedule(m_xml, doc.m_backupSchedule)) return 0;
  if (!WriteDestination()) return 0;
  return WriteOptions();
}

void CImageJobWriter::WriteSource() {
  const JobFileEnvironment& env = m_writer.Environment();
  CJobXmlElement host = m_xml.GetSource().GetHostList().AppendHost();
  SetAttributeString(host, kAttrName, env.ComputerName());
  SetAttributeString(host, kAttrIp, env.FirstAddress());
  CJobXmlNodeList nodes = host.GetFilesystem().GetNodeList();
  std::vector<int> disks;
  std::vector<CLocationNode*> volumes;
  // Without the page both lists stay empty and the host gets no nodes.
  if (CWhatToBackupImgView* page = m_writer.Document().GetWhatToBackupImgView()) {
    page->GetSelectedDisks(disks);
    page->GetSelectedVolumes(volumes);
  }
  // One selected disk is enough to turn the whole job into a disk image, which decides the file
  // extension in WriteDestination even if volumes are selected too.
  m_wholeDisk = !disks.empty();
  for (int disk : disks) SetAttributeInt(nodes.AppendNode(), kAttrHdNumber, disk);
  for (CLocationNode* volume : volumes) {
    // The same upper-cased path goes into the XML and into m_volumes, so the later destination
    // check compares against what the job file says.
    const CString path = UpperCaseDriveLetter(volume->GetPath());
    SetAttributeString(nodes.AppendNode(), kAttrPath, path);
    m_volumes.push_back(path);
  }
}

// Writes one path for each chosen destination and gives up the whole job at the first one that
// lies inside a source volume.
int CImageJobWriter::WriteDestination() {
  CTarvik32Doc& doc = m_writer.Document();
  CJobXmlElement destination = m_xml.GetDestination();
  SetAttributeString(destination, kAttrIp, kLocalHostIp);
  CBackupWhereToView* page = doc.GetBackupWhereToView();
  std::vector<CLocationNode*> chosen;
  if (page) page->GetChosenDestinations(chosen);
  const bool network = page && page->GetDestinationType() == kDestinationNetwork;
  CJobXmlNodeList paths = destination.GetPathList();
  for (CLocationNode* node : chosen) {
    const CString folder = EndingInBackslash(node->GetPath());
    for (const CString& volume : m_volumes) {
      if (PathInside(folder, volume)) {
        SkinMessageBoxId(m_writer.Ui(), kMsgDestinationInSource, kMbIconWarning);
        return 0;
      }
    }
    // For the folder E:\Images and the file name Monday this gives E:\Images\Monday.QPF for
    // volumes, and Monday.QPS in the same folder once a disk is selected.
    CString path = folder + doc.GetBackupFileName() + (m_wholeDisk ? u".QPS" : u".QPF");
    if (network) path = m_writer.Environment().UniversalName(path);
    // The lookup takes the node's own path, because the local path already carries the file name
    // and perhaps the network form.
    if (const COpticalDriveEntry* drive = m_writer.FindOpticalDrive(node->GetPath())) {
      const CString media = drive->mediaWord.IsEmpty() ? CString(kMediaCdrw) : drive->mediaWord;
      SetAttributeString(destination, kAttrMedia, media);
      // A drive without a media word was given kMediaCdrw just above, so it gets a map file as
      // well.
      if (media == kMediaCdrw || media == kMediaDvdrw)
        SetAttributeString(destination, kAttrCdMapFile, m_writer.GetImageMapFilePath());
      doc.m_destinationDrive = drive->drive;
      doc.m_destinationOptical = TRUE;
    } else {
      // The flag is rewritten on each pass, so after the loop it describes the last destination.
      doc.m_destinationOptical = FALSE;
    }
    SetAttributeString(paths.AppendPath(), kAttrValue, UpperCaseDriveLetter(path));
  }
  return 1;
}

// Relies on m_destinationOptical as WriteDestination left it. Only the optical disc options can
// refuse here; the other settings are simply written.
int CImageJobWriter::WriteOptions() {
  CTarvik32Doc& doc = m_writer.Document();
  BackupOptions& options = doc.m_options;
  CJobXmlElement root = m_xml.GetRoot();
  SetAttributeUInt64(root, kAttrSpanSize, options.imageSpanSize);
  SetAttributeInt(root, kAttrVerification, options.imageVerification ? 1 : 0);
  SetAttributeInt(root, kAttrCompression, options.imageCompression ? 1 : 0);
  SetAttributeInt(root, kAttrTone, options.tone ? 1 : 0);
  SetAttributeString(root, kAttrDeviceInterface,
                     options.imageDisc.deviceInterface == 'h' ? kDeviceInterfaceIde : kDeviceInterfaceScsi);
  const bool emergency = doc.m_imageType == 1;
  SetAttributeString(root, kAttrImageType, emergency ? kImageTypeEmergency : kImageTypeDrive);
  if (doc.m_destinationOptical && !m_writer.WriteOpticalDiscOptions(m_xml, options.imageDisc, emergency)) return 0;
  if (options.imagePasswordFlag)
    SetAttributeString(root, kAttrPassword, m_writer.EncodePassword(options.imagePassword));
  if (options.imageEncrypt) {
    // A code that KeyBits does not know leaves the attribute out instead of writing a size of 0.
    if (const LONG bits = KeyBits(options.imageKeySizeCode)) SetAttributeInt(root, kAttrKeySize, bits);
  }
  // The switch decides, not the text: a script text that is still filled in is ignored while its
  // switch is off.
  if (options.scriptSwitch[kScriptPreImage])
    SetAttributeString(root, kAttrPreJobScript, options.scriptText[kScriptPreImage]);
  if (options.scriptSwitch[kScriptPostImage])
    SetAttributeString(root, kAttrPostJobScript, options.scriptText[kScriptPostImage]);
  return 1;
}

// ---- boot disc ----

BOOL CBootDiscJobWriter::WriteBootDiscJob(const CString& drivePath) {
  // The boot disc is stored under the same option and save kinds as an image backup; what sets it
  // apart is the XML that Write builds.
  if (!Write(drivePath)) return 0;
  m_writer.WriteJobOptions(m_xml, kOptionsImage);
  return m_writer.SaveJobFile(m_xml, kSaveKindImage);
}

// Does in one pass what CImageJobWriter splits into steps. The source names the host but no disks
// or volumes, the destination is the given drive alone, and only the schedule can refuse.
int CBootDiscJobWriter::Write(const CString& drivePath) {
  CTarvik32Doc& doc = m_writer.Document();
  const JobFileEnvironment& env = m_writer.Environment();
  BackupOptions& options = doc.m_options;
  CJobXmlElement root = m_xml.GetRoot();
  SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeImage);
  SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeCompletedBackup);
  SetAttributeInt(root, kAttrState, 1);

  const CString name = env.ComputerName();
  CJobXmlElement host = m_xml.GetSource().GetHostList().AppendHost();
  SetAttributeString(host, kAttrName, name);
  SetAttributeString(host, kAttrIp, env.ResolveAddress(name));

  if (!m_writer.WriteBackupSchedule(m_xml, doc.m_backupSchedule, false, kScheduleNow)) return 0;

  CJobXmlElement destination = m_xml.GetDestination();
  SetAttributeString(destination, kAttrIp, kLocalHostIp);
  CJobXmlElement path = destination.GetPathList().AppendPath();
  SetAttributeString(destination, kAttrMedia, kMediaCdrw);
  doc.m_destinationOptical = TRUE;
  // The disc probed below is the one in this drive.
  const COpticalDriveEntry* entry = m_writer.FindOpticalDrive(drivePath);
  // A drive that is not in the list leaves null here, which also replaces any drive an earlier job
  // left in the document.
  doc.m_destinationDrive = entry ? entry->drive : nullptr;
  // The value is the root of the drive with no file name added, so "E:" is written as "E:\".
  SetAttributeString(path, kAttrValue, UpperCaseDriveLetter(EndingInBackslash(drivePath)));

  SetAttributeUInt64(root, kAttrSpanSize, options.imageSpanSize);
  SetAttributeInt(root, kAttrVerification, options.imageVerification == 1 ? 1 : 0);
  SetAttributeInt(root, kAttrCompression, options.imageCompression == 1 ? 1 : 0);
  SetAttributeInt(root, kAttrTone, options.tone ? 1 : 0);
  SetAttributeString(root, kAttrDeviceInterface,
                     options.imageDisc.deviceInterface == 'h' ? kDeviceInterfaceIde : kDeviceInterfaceScsi);
  // The image type is fixed to emergency here and does not depend on the document's m_imageType,
  // which CImageJobWriter::WriteOptions consults.
  SetAttributeString(root, kAttrImageType, kImageTypeEmergency);

  DiscOptions& disc = options.imageDisc;
  CJobXmlElement optical = m_xml.GetOpticalDisk();
  SetAttributeInt(optical, kAttrEject, disc.eject ? 1 : 0);
  // No dialog here: a disc that holds data and a job that asks leave the
  // choice to the engine, which asks when it writes.
  if (disc.containData == kContainDataAppend) {
    optical.SetContainData(kContainDataWordAppend);
  } else if (disc.containData == kContainDataOverwrite) {
    doc.SetSaveCommand(0);
    optical.SetContainData(kContainDataWordOverwrite);
  } else if (disc.containData == kContainDataAsk) {
    // A set save command counts as the answer to the question and means overwrite. It is cleared
    // at once so that it serves a single write.
    if (doc.IsSaveCommand()) {
      doc.SetSaveCommand(0);
      optical.SetContainData(kContainDataWordOverwrite);
    } else if (IsDiscEmpty(doc.m_destinationDrive)) {
      optical.SetContainData(kContainDataWordPrompt);
    }
  }
  SetAttributeString(optical, kAttrSpeed, disc.writeSpeedText);
  SetAttributeString(optical, kAttrMethod, disc.method ? CString(kMethodPacketWriting) : CString(kMethodTrackAtOnce));
  SetAttributeString(optical, kAttrName, disc.discName);
  // Password and key size come from the general options here, not from the image-specific ones
  // that CImageJobWriter::WriteOptions reads.
  if (options.usePassword) SetAttributeString(root, kAttrPassword, m_writer.EncodePassword(options.password));
  if (options.encrypt) {
    if (const LONG bits = KeyBits(options.keySizeCode)) SetAttributeInt(root, kAttrKeySize, bits);
  }
  return 1;
}

// ---- migration ----

ULONGLONG CMigrationJobWriter::GetBackupSetSize(const CString& folder) {
  // Besides giving the size of nothing, this return protects the look at the last character below,
  // which needs at least one.
  if (folder.IsEmpty()) return 0;
  CString base = folder;
  if (base[base.GetLength() - 1] != u'\\') base += u"\\";
  ULONGLONG total = 0;
  std::vector<CString> seen;
  for (const char16_t* pattern : {u"*.qbf", u"*.qpf", u"*.QBS"}) {
    WIN32_FIND_DATAW data{};
    platform::FindHandle find = platform::FindFirstFileW((base + pattern).GetString(), &data);
    // A pattern without a match is no error; the search goes on with the next one.
    if (!find) continue;
    do {
      // In a do-while loop continue jumps to the condition, so a skipped entry still moves the
      // search forward. Subfolders are not descended into.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const CString name(data.cFileName);
      // The patterns match without regard to case, so one file may answer
      // to two of them; it counts once.
      bool counted = false;
      for (const CString& s : seen) counted = counted || platform::EqualsNoCase(s.str(), name.str());
      if (counted) continue;
      seen.push_back(name);
      // The size arrives in two 32-bit halves. A high part of 1 and a low part of 5 make
      // 4294967296 + 5 = 4294967301 bytes; without the cast the shift would lose the high part.
      total += (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    } while (platform::FindNextFileW(find, &data));
  }
  return total;
}

// WriteJobOptions is not called for migrations; Write sets the tone and compare attributes itself.
BOOL CMigrationJobWriter::WriteMigrationJob() {
  if (!Write()) return 0;
  return m_writer.SaveJobFile(m_xml, kSaveKindMigration);
}

int CMigrationJobWriter::Write() {
  CTarvik32Doc& doc = m_writer.Document();
  const JobFileEnvironment& env = m_writer.Environment();
  CJobXmlElement root = m_xml.GetRoot();
  SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeMigrate);
  SetAttributeInt(root, kAttrState, 1);

  CJobXmlElement host = m_xml.GetSource().GetHostList().AppendHost();
  SetAttributeString(host, kAttrIp, kLocalHostIp);
  SetAttributeString(host, kAttrName, env.ComputerName());
  CJobXmlNodeList nodes = host.GetFilesystem().GetNodeList();
  CString folder;
  if (CWhatToMigrateView* page = doc.GetWhatToMigrateView()) {
    if (CLocationNode* node = page->GetSelectedFolderNode()) folder = node->GetPath();
  }
  SetAttributeString(nodes.AppendNode(), kAttrPath, UpperCaseDriveLetter(folder));
  // The size must be known before the destination loop, which compares it with the capacity of
  // each disc. With no folder selected it is 0.
  m_setSize = GetBackupSetSize(folder);

  // Migrations keep a schedule of their own in the document, separate from the backup schedule.
  if (!m_writer.WriteBackupSchedule(m_xml, doc.m_migrationSchedule)) return 0;

  CJobXmlElement destination = m_xml.GetDestination();
  SetAttributeString(destination, kAttrIp, kLocalHostIp);
  CMigrateDestView* page = doc.GetMigrateDestView();
  std::vector<CLocationNode*> chosen;
  if (page) page->GetChosenDestinations(chosen);
  const bool optical = page && page->GetDestinationKind() == 1;
  CJobXmlNodeList paths = destination.GetPathList();
  for (CLocationNode* node : chosen) {
    CString path = node->GetPath();
    if (optical) {
      const COpticalDriveEntry* drive = m_writer.FindOpticalDrive(path);
      SetAttributeString(destination, kAttrMedia,
                         drive && !drive->mediaWord.IsEmpty() ? drive->mediaWord : CString(kMediaCdrw));
      m_capacity = drive ? drive->capacity : 0;
      // An unknown capacity (0) takes any set.
      if (m_capacity != 0 && m_capacity < m_setSize) {
        SkinMessageBoxId(m_writer.Ui(), kMsgMediumTooSmall, kMbIconWarning);
        return 0;
      }
      doc.m_destinationDrive = drive ? drive->drive : nullptr;
      doc.m_destinationOptical = TRUE;
    } else {
      doc.m_destinationOptical = FALSE;
      // Only destinations that are not optical are turned into their universal name; an optical
      // one keeps the drive path by which it was looked up.
      path = env.UniversalName(path);
    }
    SetAttributeString(paths.AppendPath(), kAttrValue, UpperCaseDriveLetter(path));
  }

  CJobXmlElement migration = m_xml.GetMigration();
  SetAttributeEnum(MigrationAction, migration, kAttrAction,
                   doc.m_options.migrationAction ? kMigrationActionCopy : kMigrationActionMove);
  // Idle time, retry time and priority belong to mode 1 alone; for every other value the job is
  // written as standard without them.
  if (doc.m_migration.mode == 1) {
    SetAttributeEnum(MigrationMode, migration, kAttrMode, kMigrationModeLow);
    SetAttributeInt(migration, kAttrIdleTime, static_cast<LONG>(doc.m_migration.idleTime));
    SetAttributeInt(migration, kAttrRetryTime, static_cast<LONG>(doc.m_migration.retryTime));
    SetAttributeInt(migration, kAttrPriority, static_cast<LONG>(doc.m_migration.priority));
  } else {
    SetAttributeEnum(MigrationMode, migration, kAttrMode, kMigrationModeStandard);
  }
  SetAttributeInt(root, kAttrTone, doc.m_options.tone ? 1 : 0);
  SetAttributeInt(root, kAttrCompare, doc.m_options.compare ? 1 : 0);
  // This has to follow the destination loop, which sets the optical flag and the drive. A refusal
  // here still stops the job before it is saved.
  if (doc.m_destinationOptical && !m_writer.WriteOpticalDiscOptions(m_xml, doc.m_options.migrationDisc, false))
    return 0;
  return 1;
}

// ---- image restore ----

BOOL CImageRestoreJobWriter::WriteImageRestoreJob() {
  // The source part fills m_imagePath and m_imageFileSystem, WriteDestination checks the target
  // against the image and fills m_targetFileSystem, and SaveJobFile compares the two file systems,
  // so the three must run in this order.
  CTarvik32Doc& doc = m_writer.Document();
  const CString local = LoadDeskString(kMsgImageFileText);
  CJobXmlElement root = m_xml.GetRoot();
  SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeImage);
  SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeRestore);
  SetAttributeInt(root, kAttrState, 1);

  CJobXmlElement host = m_xml.GetSource().GetHostList().AppendHost();
  SetAttributeString(host, kAttrName, local);
  SetAttributeString(host, kAttrIp, local);
  CRestoreSourceView* source = nullptr;
  // The cast gives null when the image source page is of another type; m_imagePath then stays
  // empty.
  if (CRestoreView* view = doc.GetRestoreView()) source = dynamic_cast<CRestoreSourceView*>(view->GetImageSourcePage());
  if (source) source->GetSelectedImagePath(m_imagePath);
  m_imagePath = UpperCaseDriveLetter(m_imagePath);
  SetAttributeString(host.GetFilesystem().GetNodeList().AppendNode(), kAttrPath, m_imagePath);
  ImageFileFacts image;
  const bool known = m_writer.Environment().ImageFacts(m_imagePath, image);
  if (EndsWithNoCase(m_imagePath, u"QPF")) {
    // Code 1 gives FAT and 3 gives NTFS; any other code, or an image whose facts cannot be read,
    // counts as FAT32. For a disk image the name stays empty, and so does the target's, so
    // SaveJobFile has nothing to ask about.
    const int code = known ? image.fileSystemCode : 0;
    m_imageFileSystem = code == 1 ? u"FAT" : code == 3 ? u"NTFS" : u"FAT32";
  }

  const JobSchedule& record = doc.m_restoreSchedule;
  // The record is copied field by field and passed straight to WriteJobSchedule. No result is
  // checked, so this step cannot refuse as WriteBackupSchedule can in the other writers.
  JobScheduleValues values;
  values.category = static_cast<LONG>(record.category);
  values.year = static_cast<LONG>(record.year);
  values.month = static_cast<LONG>(record.month);
  values.day = static_cast<LONG>(record.day);
  values.hour = static_cast<LONG>(record.hour);
  values.minute = static_cast<LONG>(record.minute);
  values.second = static_cast<LONG>(record.second);
  values.everyHour = static_cast<LONG>(record.everyHour);
  values.everyMinute = static_cast<LONG>(record.everyMinute);
  for (int i = 0; i < 7; ++i) values.weekdays[i] = record.weekdays[static_cast<size_t>(i)] != 0;
  WriteJobSchedule(m_xml.GetSchedule(), values, kScheduleImageRestore);

  if (!WriteDestination()) return 0;
  return SaveJobFile();
}

// The extension picks one of two forms. A partition image writes the target partition as the only
// path; a .QPS disk image writes the disk number first and then one path for each selected
// partition.
int CImageRestoreJobWriter::WriteDestination() {
  CTarvik32Doc& doc = m_writer.Document();
  const JobFileEnvironment& env = m_writer.Environment();
  CJobXmlElement destination = m_xml.GetDestination();
  SetAttributeString(destination, kAttrIp, LoadDeskString(kMsgImageFileText));
  CJobXmlNodeList paths = destination.GetPathList();
  CJobXmlElement first = paths.AppendPath();
  ImageFileFacts image;
  env.ImageFacts(m_imagePath, image);
  if (!EndsWithNoCase(m_imagePath, u".QPS")) {
    if (CRestoreImageTargetView* target = doc.GetRestoreImageTargetView()) target->GetTargetPartition(m_targetPartition);
    VolumeFacts volume;
    if (env.VolumeFactsOf(m_targetPartition, volume)) m_targetFileSystem = volume.fileSystem;
    // An image lying on E: cannot be restored to E:, because the restore would overwrite the file
    // it is reading.
    if (!m_targetPartition.IsEmpty() && PathInside(m_imagePath, m_targetPartition)) {
      SkinMessageBoxId(m_writer.Ui(), kMsgDestinationInSource, kMbIconWarning);
      return 0;
    }
    // The image's data must fit the whole partition: 30 GB of data is refused on a 20 GB target,
    // an equal size passes. A total of 0 skips the check, as when the volume's facts could not be
    // read.
    if (image.dataBytes > volume.totalBytes && volume.totalBytes != 0) {
      SkinMessageBoxId(m_writer.Ui(), kMsgMediumTooSmall, kMbIconWarning);
      return 0;
    }
    SetAttributeString(first, kAttrValue, UpperCaseDriveLetter(m_targetPartition));
    return 1;
  }
  int disk = -1;
  ULONGLONG diskSize = 0;
  if (CRestoreImageTargetHDView* target = doc.GetRestoreImageTargetHDView()) {
    disk = target->GetTargetDiskNumber();
    diskSize = target->GetTargetDiskSize();
  }
  // Without the target page the size is still 0, so an image with a disk size above 0 is refused.
  // A disk exactly as large as the imaged one is enough.
  if (diskSize < image.diskBytes) {
    SkinMessageBoxId(m_writer.Ui(), kMsgMediumTooSmall, kMbIconWarning);
    return 0;
  }
  SetAttributeInt(first, kAttrHdNumber, disk);
  std::vector<CString> partitions;
  if (CRestoreView* view = doc.GetRestoreView()) {
    if (auto* source = dynamic_cast<CRestoreSourceView*>(view->GetImageSourcePage())) source->GetSelectedPartitions(partitions);
  }
  for (CString partition : partitions) {
    // The text is trimmed first so that the brackets are at its ends: " (C:) " becomes "(C:)" and
    // then "C:". A name without both brackets is kept whole.
    partition.Trim();
    if (partition.GetLength() >= 2 && partition[0] == u'(' && partition[partition.GetLength() - 1] == u')')
      partition = partition.Mid(1, partition.GetLength() - 2);
    SetAttributeString(paths.AppendPath(), kAttrValue, partition);
  }
  return 1;
}

int CImageRestoreJobWriter::SaveJobFile() {
  CTarvik32Doc& doc = m_writer.Document();
  CString image = m_imageFileSystem, target = m_targetFileSystem;
  image.Trim();
  target.Trim();
  // The question appears only when the names differ, and only the answer No stops the save;
  // nothing has been stored at that point.
  if (image != target && SkinMessageBoxId(m_writer.Ui(), kMsgFileSystemsDiffer, kMbYesNo | kMbIconWarning) == kIdNo)
    return 0;
  // The same road as every other kind: a desktop user cannot write the
  // service's jobs folder, so a new job goes through the scheduler.
  CJobFileStore store(m_writer.Ui(), m_writer.Environment().store);
  CString jobFilePath;
  const int result = store.Store(
      m_xml, 0, m_saveAsPath,
      [&](DWORD id, bool saveAs) {
        CJobXmlElement root = m_xml.GetRoot();
        // The id is known only once the store supplies it, so it is written in this callback. A
        // job saved under another path gets its name but no id.
        if (!saveAs) SetAttributeInt(root, kAttrId, static_cast<LONG>(id));
        SetAttributeString(root, kAttrName, doc.m_restoreJobName);
      },
      jobFilePath);
  // The path is handed to the document whatever the result, so callers must judge success by the
  // return value.
  doc.m_jobFilePath = jobFilePath;
  return result;
}
