/*
 * Builds fixed job documents and pushes them through the real job file writer and reader, with
 * invented answers in place of a live machine. A table maps each sample name to a function that
 * fills a kit's document and fake pages; saving then runs the document's own save command, whose
 * writer comes from a factory the kit installs. Rereading goes the other way: the reader fills the
 * document and its loaded items, those items are copied into the same fake pages, and the result
 * is saved like a sample. Each kit should carry one job, because sources and destinations pile up
 * in its trees and lists. The kit owns the document and the location items, while the pages hold
 * plain pointers to them.
 */
#include "jobdef/jobfiles/tools/SampleJobs.h"

#include "jobdef/jobfiles/JobFileReader.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "platform/files/FileSystem.h"

#include <functional>
#include <map>

namespace {

// The writer of the Save command, remembering what it answered.
class CRecordingWriter : public IDocumentJobWriter {
 public:
  CRecordingWriter(CTarvik32Doc& doc, const JobFileEnvironment& env, int& result) : m_writer(doc, env), m_result(result) {}
  // Like the four methods below, this forwards to the real writer, stores its answer and returns
  // the same value, so the document sees what it would see without the wrapper.
  BOOL WriteFileBackupJob(const CString& path) override { return m_result = m_writer.WriteFileBackupJob(path); }
  BOOL WriteImageBackupJob(const CString& path) override { return m_result = m_writer.WriteImageBackupJob(path); }
  BOOL WriteMigrationJob(const CString& path) override { return m_result = m_writer.WriteMigrationJob(path); }
  BOOL WriteRestoreJob(const CString& path) override { return m_result = m_writer.WriteRestoreJob(path); }
  BOOL WriteImageRestoreJob(const CString& path) override { return m_result = m_writer.WriteImageRestoreJob(path); }

 private:
  CJobFileWriter m_writer;
  // Refers to the kit's lastResult, so the answer outlives this writer, which the document
  // receives as a unique_ptr. The kit must outlive the writer.
  int& m_result;
};

// The length test comes first, so a text shorter than the prefix is no match. Only the leading
// part is compared: "z:\Weekly" starts with "Z:".
bool StartsWithNoCase(const CString& text, const char16_t* prefix) {
  const CString p(prefix);
  return text.GetLength() >= p.GetLength() && platform::EqualsNoCase(text.Left(p.GetLength()).str(), p.str());
}

// Builds a schedule from plain numbers. Bit i of `weekdays` switches on entry i: 65 is binary
// 1000001 and sets entries 0 and 6, 62 sets entries 1 to 5, and 127 sets all seven. A `monthlyDay`
// of 0 means none was given, and the start day is used instead.
JobSchedule Schedule(DWORD category, DWORD year, DWORD month, DWORD day, DWORD hour, DWORD minute, DWORD second,
                     DWORD everyHour, DWORD everyMinute, BYTE weekdays, DWORD monthlyDay = 0) {
  JobSchedule s{};
  s.category = category;
  s.year = year;
  s.month = month;
  s.day = day;
  s.hour = hour;
  s.minute = minute;
  s.second = second;
  s.everyHour = everyHour;
  s.everyMinute = everyMinute;
  for (size_t i = 0; i < 7; ++i) s.weekdays[i] = (weekdays >> i) & 1u;
  // Day 15 with no monthly day gives 15; day 10 with 31 passed gives 31.
  s.monthlyDay = monthlyDay ? monthlyDay : day;
  return s;
}

// Every option a writer reads, at the samples' baseline.
void Baseline(CSampleKit& kit) {
  // Samples state only what differs from these values, so this has to run before a sample sets its
  // own options; a later call would wipe them. Job names, schedules and the pages are not touched
  // here and remain the caller's task.
  CTarvik32Doc& doc = kit.Doc();
  BackupOptions& o = doc.m_options;
  o.virusScan = 0;
  o.virusScanAction = 0;
  o.openFiles = 0;
  o.snapshotGroup.clear();
  o.coverPrinting = 0;
  o.scriptSwitch.fill(0);
  o.scriptText.fill(CString());
  o.spanSize = 0;
  o.imageSpanSize = 0;
  o.tone = 0;
  o.compare = 0;
  o.compression = 3;
  o.outlook = 0;
  o.usePassword = 0;
  o.password.Empty();
  o.encrypt = 0;
  o.keySizeCode = 0;
  o.filterTypes.Empty();
  o.filterAction = 1;
  o.recipients1.Empty();
  o.recipients2.Empty();
  o.sender.Empty();
  o.ftpDestination = 0;
  o.imageVerification = 0;
  o.imageCompression = 1;
  o.imagePasswordFlag = 0;
  o.imagePassword.Empty();
  o.imageEncrypt = 0;
  o.imageKeySizeCode = 0;
  o.migrationAction = 0;
  // The three disc settings differ only in the third value: image discs ask about data already on
  // the disc, the other two append.
  o.fileDisc = DiscOptions{0, 0, kContainDataAppend, 0, 'h', CString(), CString()};
  o.imageDisc = DiscOptions{0, 0, kContainDataAsk, 0, 'h', CString(), CString()};
  o.migrationDisc = DiscOptions{0, 0, kContainDataAppend, 0, 'h', CString(), CString()};
  doc.m_jobId = 0;
  doc.m_description.Empty();
  doc.m_imageType = 0;
  doc.m_restore.replace = 1;
  doc.m_accumulativeRestore = 0;
  doc.m_restoreToOtherLocation = FALSE;
}

// Resets the options first, then sets the kind, name and type. Callers change options, schedule,
// sources and destination only after this call.
void FileBackup(CSampleKit& kit, const char16_t* name, DWORD type) {
  Baseline(kit);
  CTarvik32Doc& doc = kit.Doc();
  doc.m_jobKind = kJobKindFileBackup;
  doc.m_backupJobName = name;
  doc.m_backupType = type;
  kit.Ui().pageType = kPageBackup;
}

// Checks one folder, or that folder and a single file on another drive. The lower-case drive
// letter in the second path puts mixed case into the samples. The paths go into the document's own
// selection tree, not the one the restore pages use.
void DataSource(CSampleKit& kit, bool two) {
  std::vector<CString> paths{u"C:\\Data\\"};
  if (two) paths.push_back(u"d:\\Projects\\plan.txt");
  kit.AddSource(*kit.Doc().GetSelectionRoot(), kSampleComputer, CString(), paths);
}

// The type is passed in and not worked out from the path, so the caller must keep the two in step.
// An earlier destination list is replaced.
void Destination(CSampleKit& kit, const char16_t* path, int type) {
  kit.whereTo.destinationType = type;
  kit.whereTo.destinations = {kit.Item(path)};
}

// Sets up what both image restores share. The caller then fills either the partition page or the
// disk page, which is what tells the two samples apart.
void ImageRestore(CSampleKit& kit, const char16_t* name, const char16_t* image) {
  Baseline(kit);
  CTarvik32Doc& doc = kit.Doc();
  doc.m_restoreJobName = name;
  doc.m_restoreSchedule = Schedule(kScheduleNow, 2024, 7, 4, 12, 0, 0, 0, 0, 0);
  kit.Ui().pageType = kPageRestore;
  kit.restoreView.imageRestore = 1;
  kit.restoreImage.imagePath = image;
}

// The table is built on the first call and kept for the life of the program. A map sorts its keys,
// so the order in which samples are written is held separately in SampleJobNames; a new sample
// needs an entry in both places.
const std::map<std::string, std::function<void(CSampleKit&)>>& Samples() {
  static const std::map<std::string, std::function<void(CSampleKit&)>> samples = {
      {"file_full_folder",
       [](CSampleKit& kit) {
         FileBackup(kit, u"Daily Docs", kBackupTypeFull);
         BackupOptions& o = kit.Doc().m_options;
         kit.Doc().m_description = u"Documents every week";
         o.virusScan = 1;
         o.virusScanAction = 1;
         o.openFiles = 1;
         o.snapshotGroup = {CString(u"C:\\"), CString(u"D:\\")};
         o.scriptSwitch[kScriptPreFile] = 1;
         o.scriptText[kScriptPreFile] = u"C:\\Scripts\\before.cmd";
         // The switch for this script stays at the baseline's 0, so the sample carries a script
         // text whose switch is off.
         o.scriptText[kScriptPostFile] = u"C:\\Scripts\\unused.cmd";
         o.tone = 1;
         o.filterTypes = u".doc;.xls;";
         o.recipients1 = u"ann@example.com";
         o.sender = u"backup@example.com";
         // Weekday bits 65 select entries 0 and 6. No monthly day is passed, so it becomes the
         // start day, 15.
         kit.Doc().m_backupSchedule = Schedule(kScheduleWeekly, 2024, 3, 15, 21, 30, 0, 12, 0, 65);
         DataSource(kit, true);
         Destination(kit, u"G:\\Backups", kDestinationLocal);
       }},
      {"file_incremental_folder",
       [](CSampleKit& kit) {
         FileBackup(kit, u"Daily Docs Incr", kBackupTypeIncremental);
         BackupOptions& o = kit.Doc().m_options;
         o.coverPrinting = 1;
         o.scriptSwitch[kScriptPostFile] = 1;
         o.scriptText[kScriptPostFile] = u"C:\\Scripts\\after.cmd";
         o.spanSize = 700;
         o.compare = 1;
         o.compression = 1;
         o.outlook = 1;
         o.usePassword = 1;
         o.password = u"Secret#1";
         o.encrypt = 1;
         o.keySizeCode = 2;
         o.filterAction = 0;
         o.recipients1 = u"ann@example.com";
         o.recipients2 = u"ops@example.com";
         // The monthly day 31 is passed explicitly and differs from the start day 10, so a mix-up
         // of the two would show in the saved job.
         kit.Doc().m_backupSchedule = Schedule(kScheduleMonthly, 2025, 1, 10, 2, 0, 0, 12, 0, 127, 31);
         DataSource(kit, true);
         Destination(kit, u"G:\\Backups", kDestinationLocal);
       }},
      {"file_full_share",
       [](CSampleKit& kit) {
         FileBackup(kit, u"Share Job", kBackupTypeFull);
         kit.Doc().m_description = u"To the file server";
         kit.Doc().m_options.filterTypes = u".tmp;";
         kit.Doc().m_options.filterAction = 0;
         // Weekday bits 62 select entries 1 to 5 and leave 0 and 6 off.
         kit.Doc().m_backupSchedule = Schedule(kScheduleDaily, 2024, 6, 1, 6, 0, 0, 1, 30, 62);
         DataSource(kit, false);
         // Z: is the mapped drive of the sample environment, whose universalName turns this path
         // into \\NAS\Backups\Weekly.
         Destination(kit, u"Z:\\Weekly", kDestinationNetwork);
       }},
      {"file_incremental_disc",
       [](CSampleKit& kit) {
         FileBackup(kit, u"Disc Job", kBackupTypeIncremental);
         BackupOptions& o = kit.Doc().m_options;
         o.tone = 1;
         o.fileDisc = DiscOptions{0, 0, kContainDataAppend, 1, 'h', CString(u"8x"), CString(u"DOCS_2024")};
         kit.Doc().m_backupSchedule = Schedule(kScheduleNow, 2024, 7, 4, 12, 0, 0, 12, 0, 127);
         DataSource(kit, false);
         Destination(kit, u"F:\\", kDestinationOptical);
       }},
      {"file_full_disc",
       [](CSampleKit& kit) {
         FileBackup(kit, u"Disc Full", kBackupTypeFull);
         BackupOptions& o = kit.Doc().m_options;
         o.tone = 1;
         o.fileDisc = DiscOptions{1, 0, kContainDataOverwrite, 0, 'h', CString(u"8x"), CString(u"DOCS_2024")};
         kit.Doc().m_backupSchedule = Schedule(kScheduleNow, 2024, 7, 4, 12, 0, 0, 12, 0, 127);
         DataSource(kit, false);
         Destination(kit, u"F:\\", kDestinationOptical);
       }},
      {"file_ftp",
       [](CSampleKit& kit) {
         FileBackup(kit, u"FTP Job", kBackupTypeFull);
         BackupOptions& o = kit.Doc().m_options;
         // An FTP job needs this flag in the document as well as the FTP type on the destination
         // page below. RereadJobFile sets the same pair.
         o.ftpDestination = 1;
         o.ftpServer = u"ftp.example.com";
         o.ftpPort = 2121;
         o.ftpUser = u"ann";
         o.ftpPassword = u"ftp-pass";
         kit.Doc().m_backupSchedule = Schedule(kScheduleHourly, 2024, 2, 29, 0, 15, 0, 2, 0, 127);
         DataSource(kit, false);
         Destination(kit, u"/backups/ann", kDestinationFtp);
       }},
      {"restore_original",
       [](CSampleKit& kit) {
         Baseline(kit);
         CTarvik32Doc& doc = kit.Doc();
         doc.m_restoreJobName = u"Restore Letters";
         doc.m_backupSetPath = u"G:\\Backups\\Daily Docs.QBS";
         doc.m_restoreSchedule = Schedule(kScheduleOnce, 2024, 6, 30, 8, 15, 0, 0, 0, 0);
         kit.Ui().pageType = kPageRestore;
         // Restore sources go into the kit's own restoreSelection tree, which the constructor
         // hands to the restore pages.
         kit.AddSource(kit.restoreSelection, kSampleComputer, CString(), {CString(u"C:\\Data\\Letters\\")});
       }},
      {"restore_elsewhere",
       [](CSampleKit& kit) {
         Baseline(kit);
         CTarvik32Doc& doc = kit.Doc();
         doc.m_restoreJobName = u"Restore To Laptop";
         doc.m_backupSetPath = u"G:\\Backups\\Daily Docs.QBS";
         doc.m_accumulativeRestore = 1;
         doc.m_restore.replace = 2;
         doc.m_restoreToOtherLocation = TRUE;
         doc.m_restoreTargetComputer = u"LAPTOP2";
         doc.m_restoreTargetAddress = u"192.168.10.40";
         doc.m_restoreTargetFolder = u"d:\\Restored";
         doc.m_restoreSchedule = Schedule(kScheduleNow, 2024, 7, 1, 9, 0, 0, 0, 0, 0);
         kit.Ui().pageType = kPageRestore;
         kit.AddSource(kit.restoreSelection, kSampleComputer, CString(), {CString(u"C:\\Data\\Letters\\")});
       }},
      {"image_volumes_disk",
       [](CSampleKit& kit) {
         Baseline(kit);
         CTarvik32Doc& doc = kit.Doc();
         doc.m_jobKind = kJobKindImage;
         doc.m_backupJobName = u"System Image";
         doc.m_description = u"Disk 0 and the data volumes";
         doc.m_imageBackupType = kBackupTypeFull;
         BackupOptions& o = doc.m_options;
         o.imageVerification = 1;
         o.imagePasswordFlag = 1;
         o.imagePassword = u"Img@2024";
         o.imageEncrypt = 1;
         o.imageKeySizeCode = 0;
         o.scriptSwitch[kScriptPreImage] = 1;
         o.scriptText[kScriptPreImage] = u"C:\\Scripts\\stop-db.cmd";
         o.virusScan = 1;
         o.virusScanAction = 2;
         o.openFiles = 1;
         o.snapshotGroup = {CString(u"C:\\")};
         doc.m_backupSchedule = Schedule(kScheduleDaily, 2024, 9, 1, 1, 0, 0, 24, 0, 127);
         kit.Ui().pageType = kPageBackup;
         // This job names a whole disk and two single volumes together, so both source lists are
         // filled.
         kit.imageSource.disks = {0};
         kit.imageSource.volumes = {kit.Item(u"C:\\", CLocationNode::kKindLocalDrive),
                                    kit.Item(u"d:\\", CLocationNode::kKindLocalDrive)};
         Destination(kit, u"G:\\Images", kDestinationLocal);
       }},
      {"image_disc",
       [](CSampleKit& kit) {
         Baseline(kit);
         CTarvik32Doc& doc = kit.Doc();
         doc.m_jobKind = kJobKindImage;
         doc.m_backupJobName = u"Disc Image";
         doc.m_imageBackupType = kBackupTypeFull;
         BackupOptions& o = doc.m_options;
         o.imageSpanSize = 650;
         o.tone = 1;
         o.coverPrinting = 1;
         o.imageDisc = DiscOptions{0, 0, kContainDataAsk, 1, 's', CString(), CString(u"SYS_DISC")};
         doc.m_backupSchedule = Schedule(kScheduleOnce, 2024, 10, 5, 18, 45, 30, 12, 0, 127);
         kit.Ui().pageType = kPageBackup;
         kit.imageSource.volumes = {kit.Item(u"C:\\", CLocationNode::kKindLocalDrive)};
         Destination(kit, u"E:\\", kDestinationOptical);
       }},
      {"boot_disc",
       [](CSampleKit& kit) {
         Baseline(kit);
         CTarvik32Doc& doc = kit.Doc();
         doc.m_jobKind = kJobKindImage;
         // The value 1 makes this image job a boot disc; RereadJobFile tests for the same value.
         // No destination is set here, because the drive is passed to SaveBootDisc.
         doc.m_imageType = 1;
         doc.m_backupJobName = u"CreateBoot_20241201_100559";
         BackupOptions& o = doc.m_options;
         o.imageVerification = 1;
         o.openFiles = 1;
         o.imageDisc = DiscOptions{0, 0, kContainDataAsk, 1, 'h', CString(u"16x"), CString(u"RESCUE")};
         doc.m_backupSchedule = Schedule(kScheduleWeekly, 2024, 12, 1, 10, 5, 59, 12, 0, 127);
         kit.Ui().pageType = kPageUtilities;
       }},
      {"migration_disc",
       [](CSampleKit& kit) {
         Baseline(kit);
         CTarvik32Doc& doc = kit.Doc();
         doc.m_migrationJobName = u"Archive Sets";
         BackupOptions& o = doc.m_options;
         o.tone = 1;
         o.compare = 1;
         o.migrationAction = 1;
         o.migrationDisc = DiscOptions{0, 0, kContainDataAppend, 0, 'h', CString(), CString(u"ARCHIVE")};
         doc.m_migration = MigrationSettings{1, 10, 60, 2};
         // Weekday bits 2 select entry 1 alone.
         doc.m_migrationSchedule = Schedule(kScheduleWeekly, 2024, 11, 11, 23, 0, 0, 12, 0, 2);
         kit.Ui().pageType = kPageMigration;
         kit.migrateSource.folder = kit.Item(u"g:\\Backups");
         // Goes with the optical drive on the next line; RereadJobFile likewise sets 1 when a
         // destination lies on an optical drive.
         kit.migrateDestination.destinationKind = 1;
         kit.migrateDestination.destinations = {kit.Item(u"E:\\", CLocationNode::kKindOpticalDrive)};
       }},
      {"image_restore_partition",
       [](CSampleKit& kit) {
         ImageRestore(kit, u"Restore System", u"g:\\Images\\System.QPF");
         kit.partitionTarget.partition = u"D:\\";
       }},
      {"image_restore_disk",
       [](CSampleKit& kit) {
         ImageRestore(kit, u"Restore Disk", u"G:\\Images\\Disk0.QPS");
         kit.diskTarget.diskNumber = 2;
         // The ull suffix matters, since 500 << 30 would overflow an int. The target's 500 GiB is
         // larger than the 250 GiB disk that the environment reports for an image.
         kit.diskTarget.diskSize = 500ull << 30;
         kit.restoreImage.partitions = {CString(u"(\\Device\\Harddisk0\\Partition1)"),
                                        CString(u"(\\Device\\Harddisk0\\Partition2)")};
       }},
  };
  return samples;
}

}  // namespace

// Answers are fixed and the functions capture nothing, so the environment can be copied freely and
// depends on no kit.
JobFileEnvironment SampleEnvironment() {
  JobFileEnvironment env;
  env.computerName = [] { return CString(kSampleComputer); };
  env.firstAddress = [] { return CString(kSampleAddress); };
  // Only the sample computer's name resolves, in upper or lower case; another host gets an empty
  // address.
  env.resolveAddress = [](const CString& host) {
    return platform::EqualsNoCase(host.str(), kSampleComputer) ? CString(kSampleAddress) : CString();
  };
  // Swaps the two characters "Z:" for the share name and keeps the rest, so Z:\Weekly becomes
  // \\NAS\Backups\Weekly. Other paths come back unchanged. mapUncToDrive is the reverse.
  env.universalName = [](const CString& path) {
    if (StartsWithNoCase(path, u"Z:")) return CString(u"\\\\NAS\\Backups") + path.Mid(2);
    return path;
  };
  env.mapUncToDrive = [](const CString& path) {
    // Accepts the share itself or a path below it. Requiring the backslash keeps a share such as
    // \\NAS\Backups2 from matching. The share name has 13 characters, so Mid(13) keeps the
    // following backslash and \\NAS\Backups\Weekly becomes Z:\Weekly.
    if (StartsWithNoCase(path, u"\\\\NAS\\Backups\\") || platform::EqualsNoCase(path.str(), u"\\\\NAS\\Backups"))
      return CString(u"Z:") + path.Mid(13);
    return path;
  };
  env.driveType = [](const CString& root) -> UINT {
    // The empty case must come first because the switch below reads the first character. Network
    // paths are caught next, and then the drive letter decides, in either case: "f:\" is an
    // optical drive, and a letter not listed is a fixed disk.
    if (root.IsEmpty()) return DRIVE_NO_ROOT_DIR;
    if (root.GetLength() >= 2 && root[0] == u'\\' && root[1] == u'\\') return DRIVE_REMOTE;
    switch (platform::UpcaseUnit(root[0])) {
      case u'E':
      case u'F': return DRIVE_CDROM;
      case u'Z': return DRIVE_REMOTE;
      default: return DRIVE_FIXED;
    }
  };
  // A partition image of an NTFS volume of 20 GiB of data; a disk image of
  // a 250 GiB disk.
  env.imageFacts = [](const CString& image, ImageFileFacts& facts) {
    facts.fileSystemCode = 3;
    facts.dataBytes = 20ull << 30;
    facts.diskBytes = 250ull << 30;
    return true;
  };
  env.volumeFacts = [](const CString& volume, VolumeFacts& facts) {
    facts.fileSystem = u"NTFS";
    facts.totalBytes = 100ull << 30;
    return true;
  };
  return env;
}

// The document gets a pointer to the fake user interface and a factory that captures this kit,
// which is why a kit must stay at one address. The pages are attached once the document exists.
// The same list of pages stands in the destructor, and a page added here must be added there too.
CSampleKit::CSampleKit() : m_environment(SampleEnvironment()) {
  DocumentEnvironment env;
  env.ui = &m_ui;
  env.computerName = [](CString& out) {
    out = kSampleComputer;
    return true;
  };
  m_doc = std::make_unique<CTarvik32Doc>(env);
  for (CView* view : std::initializer_list<CView*>{&backupView, &whereTo, &imageSource, &restoreView, &restoreFiles,
                                                   &restoreImage, &partitionTarget, &diskTarget, &migrateView,
                                                   &migrateDestination, &migrateSource})
    m_doc->AddView(view);
  restoreView.filePage = &restoreFiles;
  restoreView.imagePage = &restoreImage;
  // Both restore pages look at one shared tree, so sources added to it are seen by either page.
  restoreFiles.selection = &restoreSelection;
  restoreImage.selection = &restoreSelection;
  COpticalDriveEntry e;
  e.drivePath = u"E:\\";
  m_ui.opticalDrives.push_back(e);
  COpticalDriveEntry f;
  f.drivePath = u"F:\\";
  f.mediaWord = u"DVDRW";
  f.capacity = 4700000000ull;
  m_ui.opticalDrives.push_back(f);
  // Each writer the document asks for reports into lastResult, which is how Save learns the
  // outcome of a command that returns nothing to it.
  m_doc->SetJobWriterFactory([this](CTarvik32Doc& doc) -> std::unique_ptr<IDocumentJobWriter> {
    return std::make_unique<CRecordingWriter>(doc, m_environment, lastResult);
  });
}

// The pages are declared before the document, so as members they would be destroyed after it.
// Detaching them in the body, while both still exist, keeps the document from holding pages during
// its own teardown.
CSampleKit::~CSampleKit() {
  // The pages go before the document they are attached to.
  for (CView* view : std::initializer_list<CView*>{&backupView, &whereTo, &imageSource, &restoreView, &restoreFiles,
                                                   &restoreImage, &partitionTarget, &diskTarget, &migrateView,
                                                   &migrateDestination, &migrateSource})
    m_doc->RemoveView(view);
}

// Each call adds a new computer node, even when one with the same name is there already. The tree
// owns the nodes, and the returned pointer is only borrowed. With no paths the computer is added
// with nothing checked below it.
CHostNode* CSampleKit::AddSource(CCheckTreeModel& tree, const CString& computer, const CString& address,
                                 const std::vector<CString>& paths) {
  auto host = std::make_unique<CHostNode>(computer, address);
  CHostNode* added = static_cast<CHostNode*>(tree.GetRoot()->AddChild(std::move(host)));
  for (const CString& path : paths) {
    CLocationNode* item = added->AddChild(std::make_unique<CFileSystemNode>(path));
    tree.SetCheck(item, CLocationNode::kChecked);
  }
  return added;
}

// The path serves as both text arguments of the node. The list holds unique_ptrs, so its growth
// moves the pointers and not the nodes, and earlier results stay valid until the kit is destroyed.
CLocationNode* CSampleKit::Item(const CString& path, DWORD kind) {
  m_items.push_back(std::make_unique<CLocationNode>(kind, path, path));
  return m_items.back().get();
}

int CSampleKit::Save(const CString& path) {
  // The -1 remains if the command ends without calling a writer, so an answer from an earlier save
  // can't pass for this one. Callers accept only 1 as saved.
  lastResult = -1;
  // The path has to be queued before the command runs, as the fake user interface supplies it in
  // place of a file dialog.
  m_ui.savePaths.push_back(path);
  m_doc->OnFileSave();
  return lastResult;
}

// Calls the writer directly, without the document's save command or the recording wrapper, and
// therefore stores the result itself.
int CSampleKit::SaveBootDisc(const CString& drive, const CString& path) {
  CJobFileWriter writer(*m_doc, m_environment);
  return lastResult = writer.WriteBootDiscJob(drive, path);
}

std::vector<std::string> SampleJobNames() {
  // The order of the table the tool writes.
  return {"file_full_folder", "file_incremental_folder", "file_full_share", "file_incremental_disc",
          "file_full_disc", "file_ftp", "restore_original", "restore_elsewhere", "image_volumes_disk",
          "image_disc", "boot_disc", "migration_disc", "image_restore_partition", "image_restore_disk"};
}

// Expects a fresh kit: a second sample built into the same one would add its sources beside those
// of the first. An unknown name leaves the kit as it was.
bool BuildSampleJob(CSampleKit& kit, const std::string& name) {
  const auto& samples = Samples();
  const auto it = samples.find(name);
  if (it == samples.end()) return false;
  it->second(kit);
  return true;
}

// The baseline goes in before loading, so an option the reader leaves alone has a known value. The
// page shown during the load and the job kind then decide which fake pages are filled from the
// loaded items, and the normal save follows. Boot discs return early through their own writer
// call.
int RereadJobFile(CSampleKit& kit, const CString& in, const CString& out, std::string& error) {
  CTarvik32Doc& doc = kit.Doc();
  Baseline(kit);
  CJobFileReader reader(doc, kit.Environment());
  if (!reader.LoadJobFile(in)) {
    error = kit.Ui().messages.empty() ? "the job file was not read" : platform::ToUtf8(kit.Ui().messages.back().text.str());
    return 0;
  }
  CLoadedJobItems& items = *doc.GetLoadedJobItems();
  // What each wizard page takes from the loaded-job items.
  auto takeSources = [&](CCheckTreeModel& tree, const LocationItemList& hosts) {
    for (const auto& item : hosts) {
      auto* host = dynamic_cast<CHostNode*>(item.get());
      if (!host) continue;
      std::vector<CString> paths;
      for (CLocationNode* node : host->GetSelected()) paths.push_back(node->GetPath());
      kit.AddSource(tree, host->Name(), host->GetAddress(), paths);
    }
  };
  // The last page shown counts; 0 stands for none.
  const UINT page = kit.Ui().pagesShown.empty() ? 0 : kit.Ui().pagesShown.back();
  const JobFileEnvironment& env = kit.Environment();
  // Returns copies owned by the kit and sets `type` from the item kinds. The type starts as local,
  // and the last network or optical item wins: a network drive followed by an optical one gives
  // optical, while a folder after them changes nothing. An empty list gives local and no
  // destinations.
  auto destinationsOf = [&](const LocationItemList& list, int& type) {
    std::vector<CLocationNode*> out;
    type = kDestinationLocal;
    for (const auto& item : list) {
      if (item->GetKind() == CLocationNode::kKindNetworkDrive) type = kDestinationNetwork;
      if (item->GetKind() == CLocationNode::kKindOpticalDrive) type = kDestinationOptical;
      out.push_back(kit.Item(item->GetPath(), item->GetKind()));
    }
    return out;
  };
  if (page == kCmdRestorePage) {
    kit.Ui().pageType = kPageRestore;
    if (doc.m_restoreKind == 1) {
      kit.restoreView.imageRestore = 1;
      kit.restoreImage.imagePath = items.m_restoreSetPath;
      // Both target pages are filled here, whether the job restores a partition or a disk.
      kit.partitionTarget.partition = items.m_restoreTargetPath;
      kit.diskTarget.diskNumber = items.m_targetDiskNumber;
      // The size is not taken from the loaded items; this is the largest value 64 bits can hold.
      kit.diskTarget.diskSize = ~0ull;
    } else {
      kit.restoreView.imageRestore = 0;
      takeSources(kit.restoreSelection, items.GetRestoreSources());
    }
  } else if (page == kCmdMigratePage) {
    kit.Ui().pageType = kPageMigration;
    for (const auto& item : items.GetMigrationSources()) {
      auto* host = dynamic_cast<CHostNode*>(item.get());
      // The page holds a single folder, so the first selected path of the first computer that has
      // one is taken and the search stops.
      if (host && !host->GetSelected().empty()) {
        kit.migrateSource.folder = kit.Item(host->GetSelected().front()->GetPath());
        break;
      }
    }
    kit.migrateDestination.destinationKind = 0;
    for (const auto& item : items.GetMigrationDestinations()) {
      auto* host = dynamic_cast<CHostNode*>(item.get());
      if (!host) continue;
      for (CLocationNode* node : host->GetSelected()) {
        if (env.DriveType(node->GetPath().Left(3)) == DRIVE_CDROM) kit.migrateDestination.destinationKind = 1;
        kit.migrateDestination.destinations.push_back(kit.Item(node->GetPath()));
      }
    }
  } else if (page == kCmdBackupPage && doc.m_jobKind == kJobKindFileBackup) {
    kit.Ui().pageType = kPageBackup;
    takeSources(*doc.GetSelectionRoot(), items.GetFileSources());
    // Written in both cases, so the flag always agrees with the destination page filled below.
    doc.m_options.ftpDestination = items.m_ftpSite ? 1 : 0;
    if (items.m_ftpSite) {
      kit.whereTo.destinationType = kDestinationFtp;
      for (const auto& folder : items.m_ftpSite->Children()) kit.whereTo.destinations.push_back(kit.Item(folder->GetPath()));
    } else {
      // One call fills both fields: the list is returned and the type is set through the
      // reference.
      kit.whereTo.destinations = destinationsOf(items.GetBackupDestinations(), kit.whereTo.destinationType);
    }
  } else if (page == kCmdBackupPage && doc.m_jobKind == kJobKindImage) {
    kit.Ui().pageType = kPageBackup;
    if (doc.m_imageType == 1) {
      // The emergency image is the utilities page's boot disc.
      const LocationItemList& targets = items.GetBackupDestinations();
      // Tested before front(), which must not be called on an empty list.
      if (targets.empty()) {
        error = "the boot disc names no drive";
        return 0;
      }
      // Adds the closing backslash, so a loaded path F: reaches the writer as the root F:\.
      return kit.SaveBootDisc(targets.front()->GetPath() + u"\\", out);
    }
    // A negative number means the job names no whole disk, and the page's disk list is then left
    // alone.
    if (items.m_imageSourceDiskNumber >= 0) kit.imageSource.disks = {items.m_imageSourceDiskNumber};
    for (const auto& item : items.GetImageSources()) kit.imageSource.volumes.push_back(kit.Item(item->GetPath()));
    kit.whereTo.destinations = destinationsOf(items.GetBackupDestinations(), kit.whereTo.destinationType);
  } else {
    error = "the job file holds no job that can be saved again";
    return 0;
  }
  const int result = kit.Save(out);
  // Comparing with 1 also catches the -1 that Save leaves when no writer ran. The last message
  // shown, if there is one, becomes the reason.
  if (result != 1) {
    error = kit.Ui().messages.empty() ? "the job was not saved" : platform::ToUtf8(kit.Ui().messages.back().text.str());
    return 0;
  }
  return 1;
}
