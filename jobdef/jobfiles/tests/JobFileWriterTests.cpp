// The writers of every job kind over the built-in sample documents: the
// tool's files equal the hand-written ones byte for byte and xmllint takes
// them; each comes back through the reader and a second pass gives the same
// bytes; the engines' and the scheduler's readers find the document's
// values in them; the refusals stop a write before anything is saved; and
// image restores take their facts from real images and volumes.
#include "jobdef/jobfiles/tools/SampleJobs.h"

#include "agendasvc/JobDefinitionLoader.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "common/DataFolder.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "jobdef/JobPassword.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "platform/files/FileHandle.h"
#include "jobdef/jobfiles/tests/JobFileTestSupport.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

CString W(const std::string& utf8) { return CString(platform::FromUtf8(utf8)); }

// The element of `tag` with everything inside it, or the empty element.
std::string Element(const std::string& file, const std::string& tag) {
  const size_t open = file.find("<" + tag);
  if (open == std::string::npos) return {};
  const size_t selfClose = file.find("/>", open);
  const size_t tagEnd = file.find('>', open);
  if (selfClose != std::string::npos && selfClose + 1 == tagEnd) return file.substr(open, tagEnd + 1 - open);
  const size_t close = file.find("</" + tag + ">", open);
  return close == std::string::npos ? std::string() : file.substr(open, close + tag.size() + 3 - open);
}

class JobFileWriterTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The data folder is D:\..., as the hand-written files say.
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
    m_out = Root().Under("out");
    fs::create_directories(m_out);
  }
  void TearDown() override {
    m_home.reset();
    MachineRootTest::TearDown();
  }
  std::string Out(const std::string& name) const { return m_out + "/" + name; }
  std::string Expected(const std::string& name) const {
    return ReadWholeFile(std::string(JOBFILES_EXPECTED_DIR) + "/" + name + ".bjf");
  }
  // Writes sample `name` in this process, as the tool does.
  void WriteSample(const std::string& name, const std::string& path) {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, name)) << name;
    const int result = name == "boot_disc" ? kit.SaveBootDisc(u"f:\\", W(path)) : kit.Save(W(path));
    ASSERT_EQ(result, 1) << name << " " << jobfiles_test::MessageText(kit.Ui(), 0);
  }

  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::string m_out;
};

TEST_F(JobFileWriterTest, TheToolWritesEveryKindAsTheHandWrittenFilesSay) {
  const auto run = keepline::testing::RunProgram({KEEPLINE_JOBFILES_TOOL, "samples", m_out});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string xmllint = keepline::testing::FindProgram("xmllint");
  ASSERT_FALSE(xmllint.empty()) << "xmllint (libxml2-utils) is not installed";
  for (const std::string& name : SampleJobNames()) {
    const std::string path = Out(name + ".bjf");
    EXPECT_EQ(ReadWholeFile(path), Expected(name)) << name;
    const auto lint = keepline::testing::RunProgram({xmllint, "--noout", path});
    EXPECT_EQ(lint.exitCode, 0) << name << "\n" << lint.output;
  }
  // No Save As reaches the jobs folder.
  EXPECT_FALSE(fs::exists(*platform::ToLinuxPath((GetAppDataFolder() + u"\\Jobs\\1.bjf").str())));
}

TEST_F(JobFileWriterTest, TheToolRereadsAFileAndRefusesOneItCannotReadWithoutWritingAnything) {
  WriteSample("file_full_share", Out("share.bjf"));
  auto run = keepline::testing::RunProgram({KEEPLINE_JOBFILES_TOOL, "reread", Out("share.bjf"), Out("again.bjf")});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Element(ReadWholeFile(Out("again.bjf")), "destination"), Element(Expected("file_full_share"), "destination"));

  WriteWholeFile(Out("bad.bjf"), "<job_def><ftp port=\"99999\"/></job_def>");
  run = keepline::testing::RunProgram({KEEPLINE_JOBFILES_TOOL, "reread", Out("bad.bjf"), Out("never.bjf")});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find("57719"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("port of ftp holds 99999"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(Out("never.bjf")));
}

TEST_F(JobFileWriterTest, EveryKindComesBackThroughTheReaderAndASecondPassGivesTheSameBytes) {
  for (const std::string& name : SampleJobNames()) {
    const std::string first = Out(name + ".bjf"), second = Out(name + ".2.bjf"), third = Out(name + ".3.bjf");
    WriteSample(name, first);
    for (const auto& [from, to] : {std::pair{first, second}, std::pair{second, third}}) {
      CSampleKit kit;
      std::string error;
      ASSERT_EQ(RereadJobFile(kit, W(from), W(to), error), 1) << name << ": " << error;
      EXPECT_TRUE(kit.Ui().messages.empty()) << name << ": " << jobfiles_test::MessageText(kit.Ui(), 0);
    }
    const std::string a = ReadWholeFile(first), b = ReadWholeFile(second), c = ReadWholeFile(third);
    EXPECT_EQ(c, b) << name;
    EXPECT_EQ(Element(b, "schedule"), Element(a, "schedule")) << name;
    if (name.rfind("file_", 0) == 0 || name.rfind("restore_", 0) == 0) {
      EXPECT_EQ(Element(b, "source"), Element(a, "source")) << name;
      EXPECT_EQ(Element(b, "destination"), Element(a, "destination")) << name;
    }
  }
}

TEST_F(JobFileWriterTest, TheEnginesAndTheSchedulerReadTheDocumentsValues) {
  for (const char* name : {"file_incremental_folder", "file_ftp", "restore_elsewhere", "file_full_folder",
                           "migration_disc", "image_disc", "image_volumes_disk"})
    WriteSample(name, Out(std::string(name) + ".bjf"));

  EngineJobSettings incremental;
  CJobDefXml job;
  ASSERT_EQ(LoadEngineJobSettings(W(Out("file_incremental_folder.bjf")), job, incremental), 0);
  ASSERT_EQ(incremental.sources.size(), 1u);
  ASSERT_EQ(incremental.sources[0].nodes.size(), 2u);
  EXPECT_EQ(incremental.sources[0].name, u"WORKSTATION7");
  EXPECT_EQ(incremental.sources[0].nodes[1].path, u"D:\\Projects\\plan.txt");
  EXPECT_EQ(incremental.destinationPaths, std::vector<CString>{u"G:\\Backups\\Daily Docs Incr.QBS"});
  EXPECT_EQ(incremental.schedule.category, kCategoryMonthly);
  EXPECT_EQ(incremental.schedule.monthlyDay, 31);
  EXPECT_EQ(incremental.password, EncodePassword(u"Secret#1"));  // the stored form is the key material
  EXPECT_EQ(incremental.engineKeySize, 256);
  EXPECT_EQ(incremental.spanSize, 700u);
  EXPECT_TRUE(incremental.compare);
  EXPECT_TRUE(incremental.outlook);

  EngineJobSettings ftp;
  CJobDefXml ftpJob;
  ASSERT_EQ(LoadEngineJobSettings(W(Out("file_ftp.bjf")), ftpJob, ftp), 0);
  EXPECT_EQ(ftp.ftpHost, u"ftp.example.com");
  EXPECT_EQ(ftp.ftpPassword, u"ftp-pass");
  EXPECT_EQ(ftp.ftpPort, 2121);
  EXPECT_EQ(ftp.destinationPaths, std::vector<CString>{u"/backups/ann\\FTP Job.QBS"});

  EngineJobSettings restore;
  CJobDefXml restoreJob;
  ASSERT_EQ(LoadEngineJobSettings(W(Out("restore_elsewhere.bjf")), restoreJob, restore), 0);
  EXPECT_EQ(restore.backupFilePath, u"G:\\Backups\\Daily Docs.QBS");
  EXPECT_EQ(restore.destinationHost, u"LAPTOP2");
  EXPECT_EQ(restore.destinationPaths, std::vector<CString>{u"D:\\Restored"});
  EXPECT_EQ(restore.replace, 2);
  EXPECT_TRUE(restore.accumulativeRestore);

  // The scheduler, from its jobs folder.
  const CString data = GetAppDataFolder() + u"\\";
  const std::string jobs = *platform::ToLinuxPath((data + u"Jobs").str());
  fs::create_directories(jobs);
  fs::copy_file(Out("file_full_folder.bjf"), jobs + "/1.bjf");
  // Saved with Save As into an empty jobs folder, each sample is job 1.
  std::string migrationFile = ReadWholeFile(Out("migration_disc.bjf"));
  migrationFile.replace(migrationFile.find("id=\"1\""), 6, "id=\"2\"");
  WriteWholeFile(jobs + "/2.bjf", migrationFile);
  CSchedulerLog log(data);
  CJobDefinitionLoader loader(data, log, LocalHostIdentity{u"WORKSTATION7", {u"192.168.10.21"}});
  std::shared_ptr<CScheduledJob> weekly, migration;
  ASSERT_EQ(loader.LoadJobDefinition(1, weekly), 0);
  EXPECT_EQ(weekly->GetCategory(), kCategoryWeekly);
  EXPECT_EQ(weekly->GetJobName(), u"Daily Docs");
  EXPECT_EQ(weekly->GetHour(), 21);
  EXPECT_EQ(weekly->GetMinute(), 30);
  EXPECT_TRUE(weekly->GetWeekdays()[0] && weekly->GetWeekdays()[6] && !weekly->GetWeekdays()[1]);
  ASSERT_EQ(loader.LoadJobDefinition(2, migration), 0);
  EXPECT_TRUE(migration->IsLowPriority());
  EXPECT_EQ(migration->GetIdleTime(), 10);
  EXPECT_EQ(migration->GetRetryTime(), 60);

  // The image engine frame, from the same folder.
  fs::copy_file(Out("image_disc.bjf"), jobs + "/3.bjf");
  fs::copy_file(Out("image_volumes_disk.bjf"), jobs + "/4.bjf");
  {
    CFerrow32Doc doc;
    imgcore::RunImageBackupJob(doc, 3);
    EXPECT_EQ(doc.m_destinationPaths, std::vector<CString>{u"E:\\Disc Image.QPF"});
    EXPECT_EQ(doc.m_opticalDestination, 1u);
    EXPECT_EQ(doc.m_discWriteMode, 'f');
    EXPECT_EQ(doc.m_spanSizeMiB, 650u);
    EXPECT_EQ(doc.m_opticalDriveName, u"SYS_DISC");
  }
  {
    CFerrow32Doc doc;
    imgcore::RunImageBackupJob(doc, 4);
    EXPECT_EQ(doc.m_destinationPaths, std::vector<CString>{u"G:\\Images\\System Image.QPS"});
    EXPECT_EQ(doc.m_password, u"Img@2024");
    EXPECT_EQ(doc.m_verification, 1u);
  }
}

// A write that a step refuses shows its message and saves nothing.
TEST_F(JobFileWriterTest, RefusalsShowTheirMessageAndSaveNothing) {
  struct Case {
    const char* what;
    const char* sample;
    std::function<void(CSampleKit&)> change;
    UINT message;  // 0: the write goes through
  };
  std::vector<Case> cases;
  for (DWORD category = kScheduleNow; category <= kScheduleContinuous; ++category) {
    cases.push_back({"file backup, zero interval", "file_full_folder",
                     [category](CSampleKit& kit) {
                       kit.Doc().m_backupSchedule.category = category;
                       kit.Doc().m_backupSchedule.everyHour = kit.Doc().m_backupSchedule.everyMinute = 0;
                     },
                     kMsgIntervalZero});
  }
  auto zero = [](JobSchedule& s) { s.everyHour = s.everyMinute = 0; };
  cases.push_back({"image, zero interval", "image_volumes_disk", [&](CSampleKit& k) { zero(k.Doc().m_backupSchedule); }, kMsgIntervalZero});
  cases.push_back({"boot disc, zero interval", "boot_disc", [&](CSampleKit& k) { zero(k.Doc().m_backupSchedule); }, kMsgIntervalZero});
  cases.push_back({"migration, zero interval", "migration_disc", [&](CSampleKit& k) { zero(k.Doc().m_migrationSchedule); }, kMsgIntervalZero});
  cases.push_back({"destination inside a source", "file_full_folder",
                   [](CSampleKit& k) { k.whereTo.destinations = {k.Item(u"c:\\Data\\Sets")}; }, kMsgDestinationInSource});
  cases.push_back({"destination is the source", "file_full_folder",
                   [](CSampleKit& k) { k.whereTo.destinations = {k.Item(u"C:\\Data")}; }, kMsgDestinationInSource});
  cases.push_back({"destination beside a source", "file_full_folder",
                   [](CSampleKit& k) { k.whereTo.destinations = {k.Item(u"C:\\Data2\\")}; }, 0});
  cases.push_back({"whole drive selected", "file_full_share",
                   [](CSampleKit& k) {
                     k.Doc().GetSelectionRoot()->GetRoot()->RemoveChildren();
                     k.AddSource(*k.Doc().GetSelectionRoot(), kSampleComputer, CString(), {CString(u"D:\\")});
                     k.whereTo.destinationType = kDestinationLocal;
                     k.whereTo.destinations = {k.Item(u"D:\\Backups")};
                   },
                   kMsgDestinationInSource});
  cases.push_back({"only a remote computer's sources", "file_full_share",
                   [](CSampleKit& k) {
                     k.Doc().GetSelectionRoot()->GetRoot()->RemoveChildren();
                     k.AddSource(*k.Doc().GetSelectionRoot(), u"AGENT9", u"10.0.0.9", {CString(u"D:\\")});
                     k.whereTo.destinationType = kDestinationLocal;
                     k.whereTo.destinations = {k.Item(u"D:\\Backups")};
                   },
                   0});
  cases.push_back({"image destination on an imaged volume", "image_volumes_disk",
                   [](CSampleKit& k) { k.whereTo.destinations = {k.Item(u"D:\\Images")}; }, kMsgDestinationInSource});
  cases.push_back({"disc smaller than the sets", "migration_disc",
                   [&](CSampleKit& k) {
                     WriteWholeFile(Root().OnC("sets/Daily.qbf"), std::string(4096, 'x'));
                     k.migrateSource.folder = k.Item(u"C:\\sets");
                     k.Ui().opticalDrives[0].capacity = 1000;
                   },
                   kMsgMediumTooSmall});
  cases.push_back({"disc of unknown capacity", "migration_disc",
                   [&](CSampleKit& k) {
                     WriteWholeFile(Root().OnC("sets/Daily.qbf"), std::string(4096, 'x'));
                     k.migrateSource.folder = k.Item(u"C:\\sets");
                   },
                   0});
  cases.push_back({"partition smaller than the image", "image_restore_partition",
                   [](CSampleKit& k) {
                     k.Environment().volumeFacts = [](const CString&, VolumeFacts& f) {
                       f.fileSystem = u"NTFS";
                       f.totalBytes = 1ull << 30;
                       return true;
                     };
                   },
                   kMsgMediumTooSmall});
  cases.push_back({"disk smaller than the image", "image_restore_disk",
                   [](CSampleKit& k) { k.diskTarget.diskSize = 100ull << 30; }, kMsgMediumTooSmall});
  cases.push_back({"image on the target partition", "image_restore_partition",
                   [](CSampleKit& k) { k.partitionTarget.partition = u"G:\\"; }, kMsgDestinationInSource});
  cases.push_back({"file systems differ, answered No", "image_restore_partition",
                   [](CSampleKit& k) {
                     k.Environment().volumeFacts = [](const CString&, VolumeFacts& f) {
                       f.fileSystem = u"FAT32";
                       f.totalBytes = 100ull << 30;
                       return true;
                     };
                     k.Ui().messageAnswers.push_back(kIdNo);
                   },
                   kMsgFileSystemsDiffer});
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Out("refused" + std::to_string(n++) + ".bjf");
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, c.sample));
    c.change(kit);
    const int result = std::string(c.sample) == "boot_disc" ? kit.SaveBootDisc(u"F:\\", W(path)) : kit.Save(W(path));
    if (c.message == 0) {
      EXPECT_EQ(result, 1) << c.what << " " << jobfiles_test::MessageText(kit.Ui(), 0);
      EXPECT_TRUE(kit.Ui().messages.empty()) << c.what;
      EXPECT_TRUE(fs::exists(path)) << c.what;
    } else {
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_EQ(kit.Ui().MessageIds(), std::vector<UINT>{c.message}) << c.what;
      EXPECT_FALSE(fs::exists(path)) << c.what;
    }
  }

  // Answered Yes, the image restore is saved.
  CSampleKit kit;
  ASSERT_TRUE(BuildSampleJob(kit, "image_restore_partition"));
  kit.Environment().volumeFacts = [](const CString&, VolumeFacts& f) {
    f.fileSystem = u"FAT32";
    f.totalBytes = 100ull << 30;
    return true;
  };
  kit.Ui().messageAnswers.push_back(kIdYes);
  EXPECT_EQ(kit.Save(W(Out("yes.bjf"))), 1);
  EXPECT_EQ(kit.Ui().MessageIds(), std::vector<UINT>{kMsgFileSystemsDiffer});
  EXPECT_TRUE(fs::exists(Out("yes.bjf")));
}

TEST_F(JobFileWriterTest, TheDiscQuestionsOfAJobThatAsksFollowTheSaveFlagAndTheAnswers) {
  struct Case {
    const char* what;
    BYTE choice;
    bool saveCommand;
    std::pair<int, int> eraseChoice;  // (result, choice)
    int eraseMedia;                   // 2 cancels
    const char* written;              // nullptr: refused
  };
  const Case cases[] = {
      {"Save with ask", kContainDataAsk, true, {0, 0}, 1, "contain_data=\"overwrite\""},
      {"ask, append chosen", kContainDataAsk, false, {1, 1}, 1, "contain_data=\"append\""},
      {"ask, erase chosen", kContainDataAsk, false, {1, 2}, 1, "contain_data=\"overwrite\""},
      {"ask, erase cancelled", kContainDataAsk, false, {1, 2}, 2, nullptr},
      {"ask, not confirmed", kContainDataAsk, false, {0, 0}, 1, nullptr},
      {"overwrite, erase cancelled", kContainDataOverwrite, false, {0, 0}, 2, nullptr},
      {"overwrite after Save", kContainDataOverwrite, true, {0, 0}, 2, "contain_data=\"overwrite\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, "file_full_disc"));
    kit.Doc().m_options.fileDisc.containData = c.choice;
    kit.Ui().eraseChoiceAnswers.push_back(c.eraseChoice);
    kit.Ui().eraseMediaAnswers.push_back(c.eraseMedia);
    // The wizard's last step: no Save command, so the disc (null: one that
    // holds data) is asked about.
    CJobFileWriter writer(kit.Doc(), kit.Environment());
    kit.Doc().SetSaveCommand(c.saveCommand ? 1 : 0);
    const std::string path = Out("disc" + std::to_string(n++) + ".bjf");
    const int result = writer.WriteFileBackupJob(W(path));
    if (!c.written) {
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_FALSE(fs::exists(path)) << c.what;
      continue;
    }
    ASSERT_EQ(result, 1) << c.what;
    EXPECT_NE(ReadWholeFile(path).find(c.written), std::string::npos) << c.what << "\n" << ReadWholeFile(path);
    // The flag is consumed by the first write that uses it.
    EXPECT_FALSE(kit.Doc().IsSaveCommand()) << c.what;
  }
}

// The shell's path helpers over the machine's own tables.
TEST(ShellPathsTest, MappedDrivesAndUniversalNamesFollowThePathTables) {
  keepline::testing::TempMachineRoot root;
  root.WritePlatformIni("[drives]\nC=c\nZ=nas\nY=nas/weekly\n[unc]\n\\\\NAS\\Backups=nas\n");
  struct Case {
    const char16_t* path;
    const char16_t* universal;
  };
  const Case cases[] = {
      {u"Z:\\Weekly\\Job.QBS", u"\\\\NAS\\Backups\\Weekly\\Job.QBS"},
      {u"Z:\\", u"\\\\NAS\\Backups"},
      {u"Y:\\Job.QBS", u"\\\\NAS\\Backups\\weekly\\Job.QBS"},
      {u"C:\\Data\\Job.QBS", u"C:\\Data\\Job.QBS"},
      {u"/backups/ann", u"/backups/ann"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetUniversalName(c.path), CString(c.universal)) << platform::ToUtf8(c.path);
  EXPECT_EQ(MapUncPathToDrive(u"\\\\nas\\backups\\Weekly\\Job.QBS"), u"Z:\\Weekly\\Job.QBS");
  EXPECT_EQ(MapUncPathToDrive(u"\\\\NAS\\Backups"), u"Z:\\");
  EXPECT_EQ(MapUncPathToDrive(u"\\\\NAS\\BackupsOld\\x"), u"\\\\NAS\\BackupsOld\\x");
  EXPECT_EQ(MapUncPathToDrive(u"\\\\SRV\\Sets\\x"), u"\\\\SRV\\Sets\\x");
  EXPECT_EQ(UpperCaseDriveLetter(u"d:\\Restored"), u"D:\\Restored");
  EXPECT_EQ(UpperCaseDriveLetter(u"\\\\srv\\x"), u"\\\\srv\\x");
  // Whole components: C:\Data2 is not inside C:\Data.
  EXPECT_TRUE(PathInside(u"C:\\Data\\Sets", u"C:\\Data"));
  EXPECT_TRUE(PathInside(u"c:\\data", u"C:\\Data\\"));
  EXPECT_FALSE(PathInside(u"C:\\Data2\\", u"C:\\Data"));
  EXPECT_TRUE(PathInside(u"D:\\Backups", u"D:\\"));
}


// ---- image restores over real images and volumes ----


// The numbers fsck.fat or ntfsinfo report of a volume image: its total and
// used bytes.
struct ToolFigures {
  ULONGLONG total = 0, used = 0;
};

ULONGLONG NumberAfter(const std::string& text, const std::string& before, const std::string& label) {
  const std::regex pattern(before + "([0-9]+)" + label);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, pattern)) << label << "\n" << text;
  return m.empty() ? 0 : std::stoull(m[1]);
}

ToolFigures FatFigures(const std::string& image) {
  const std::string out = disktest::Run({"/usr/sbin/fsck.fat", "-n", "-v", image});
  const ULONGLONG cluster = NumberAfter(out, "\\s", " bytes per cluster");
  ToolFigures f;
  f.total = NumberAfter(out, "\\(", " bytes\\)");
  f.used = NumberAfter(out, "files, ", "/[0-9]+ clusters") * cluster;
  return f;
}

ToolFigures NtfsFigures(const std::string& image) {
  const std::string out = disktest::Run({"/usr/bin/ntfsinfo", "-m", image});
  const ULONGLONG cluster = NumberAfter(out, "Cluster Size: ", "");
  const ULONGLONG clusters = NumberAfter(out, "Volume Size in Clusters: ", "");
  const ULONGLONG free = NumberAfter(out, "Free Clusters: ", " ");
  return ToolFigures{clusters * cluster, (clusters - free) * cluster};
}

// A partition image of drive `drive` written by the image engine's own
// walkers and tail writer, one segment.
void ImagePartition(int drive, const std::string& setPath) {
  CFerrow32Doc doc;
  imgcore::CVolumeAccess volume(static_cast<UINT>(drive));
  ASSERT_EQ(volume.m_valid, 1u);
  ASSERT_EQ(doc.SetVolumeGeometry(&volume), 0);
  imgcore::ImageStreamJob job;
  job.geometry = doc.m_geometry;
  job.driveLetter = static_cast<char16_t>(u'A' + drive - 1);
  job.compression = 3;
  job.segmentCapacity = 1ull << 40;
  job.progressTotal = 1ull << 30;
  job.setName = u"set";
  platform::FileHandle segment = platform::CreateFileLinux(setPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_TRUE(segment.IsValid());
  CMappedFile tableA, tableB, records;
  if (job.geometry.fileSystemCode == 3) {
    volume.Initial(32768);
    imgcore::ImageStreamOutput output{&segment, &tableA, &records, &tableB};
    ASSERT_EQ(imgcore::BackupNtfsVolume(job, output, &volume), 0u);
  } else {
    ASSERT_EQ(job.geometry.fileSystemCode, 1) << "the test images FAT16 volumes";
    imgcore::PrepareFatWalk(job, volume);
    imgcore::CVolumeAccess data(static_cast<UINT>(drive)), fat(static_cast<UINT>(drive));
    data.Initial(job.geometry.clusterBytes);
    fat.Initial(512);
    ASSERT_EQ(imgcore::MapFat16Directory(job, 0, nullptr, nullptr, &data), 0u);
    ASSERT_EQ(tableA.Create(job.directoryStreamBytes), 1);
    ASSERT_EQ(tableB.Create(job.tableBytes), 1);
    const DWORD files = job.fileOrdinal;
    job.ResetWalk();
    ASSERT_EQ(imgcore::MapFat16Directory(job, 0, &tableA, &tableB, &data), 0u);
    job.dataTotal = job.fileBytes;
    job.fileCount = files;
    job.tableABytes = static_cast<DWORD>(tableA.GetSize());
    job.tableBBytes = static_cast<DWORD>(tableB.GetSize());
    job.tailReserve = 200;
    ASSERT_EQ(records.Create(60ull * files), 1);
    imgcore::ImageStreamOutput output{&segment, &tableA, &records, &tableB};
    job.ResetWalk();
    ASSERT_EQ(imgcore::BackupFat16Directory(job, CString(), 0, output, &fat, &data), 0u);
  }
  ASSERT_EQ(imgcore::WriteWholeDiskTail(job, segment, &records, &tableA, &tableB, true), 0u);
}

// A whole-disk set file of a disk of `diskBytes` with no partitions: the
// header's disk size between the set name and the trailer.
std::string DiskSetFile(ULONGLONG diskBytes) {
  std::string file(64, '\x11');
  const size_t headerAt = file.size();
  std::string header(68, '\0');
  header.replace(0, 4, "SSEH");
  const std::u16string name = u"Disk 0";
  header[18] = static_cast<char>(name.size() * 2);
  for (int i = 0; i < 8; ++i) header[43 + i] = static_cast<char>(diskBytes >> (8 * i));
  file += header;
  for (char16_t c : name) file += std::string{static_cast<char>(c), '\0'};
  std::string trailer(52, '\0');
  trailer.replace(0, 4, "ESEH");
  for (int i = 0; i < 4; ++i) trailer[8 + i] = static_cast<char>(headerAt >> (8 * i));
  return file + trailer;
}


TEST_F(JobFileWriterTest, ImageRestoresCheckTheImagesAndTheTargetVolumesThemselves) {
  // Volumes made by mkfs.fat and mkntfs, and a FAT16 and an NTFS volume
  // with files, imaged by the image engine into G:\Images.
  const std::string volumes = Root().Under("volumes");
  fs::create_directories(volumes);
  fs::create_directories(Root().Under("g/Images"));
  auto put = [&](const std::string& path, size_t bytes, char fill) {
    std::string data(bytes, fill);
    for (size_t i = 0; i < bytes; i += 7) data[i] = static_cast<char>(i / 7);
    WriteWholeFile(path, data);
  };
  const std::string fat16 = volumes + "/fat16.img", small = volumes + "/small.img", fat32 = volumes + "/fat32.img",
                    ntfs = volumes + "/ntfs.img", ntfsTarget = volumes + "/ntfs2.img";
  disktest::MakeSparseFile(fat16, 16ull << 20);
  disktest::MakeFat(fat16, 0, (16ull << 20) / 512, 16, "DATA");
  put(volumes + "/put.bin", 3u << 20, 'a');
  disktest::Run({"/usr/bin/mmd", "-i", fat16, "::/DATA"});
  disktest::Run({"/usr/bin/mcopy", "-i", fat16, volumes + "/put.bin", "::/DATA/BIG.BIN"});
  disktest::MakeSparseFile(small, 3ull << 20);
  disktest::MakeFat(small, 0, (3ull << 20) / 512, 16, "SMALL", {"-s", "1"});
  disktest::MakeSparseFile(fat32, 40ull << 20);
  disktest::MakeFat(fat32, 0, (40ull << 20) / 512, 32, "WIDE");
  disktest::MakeSparseFile(ntfs, 12ull << 20);
  disktest::MakeNtfs(volumes, ntfs, 0, (12ull << 20) / 512, "SYS");
  put(volumes + "/put.bin", 1u << 20, 'n');
  disktest::Run({"/usr/sbin/ntfscp", ntfs, volumes + "/put.bin", "/big.bin"});
  disktest::MakeSparseFile(ntfsTarget, 12ull << 20);
  disktest::MakeNtfs(volumes, ntfsTarget, 0, (12ull << 20) / 512, "TARGET");
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nG=g\nF=;image=" + fat16 + "\nH=;image=" + small +
                          "\nI=;image=" + fat32 + "\nJ=;image=" + ntfs + "\nK=;image=" + ntfsTarget + "\n");
  ImagePartition(6, Root().Under("g/Images/Data_F.QPF"));
  ImagePartition(10, Root().Under("g/Images/Sys_J.QPF"));
  WriteWholeFile(Root().Under("g/Images/Disk0.QPS"), DiskSetFile(300ull << 30));
  const std::string library = IMGCORE_LIBRARY;
  const std::string libraryFolder = library.substr(0, library.rfind('/'));
  // The engine reads an image as the job's user: with nobody at the
  // console, the machine's default one, here the test's own.
  disktest::SetDefaultJobUser();

  // What the machine's own answers say of the images and the volumes.
  JobFileEnvironment machine;
  machine.store.programFolder = libraryFolder;
  const ToolFigures fat16Figures = FatFigures(fat16), ntfsFigures = NtfsFigures(ntfs);
  ImageFileFacts image;
  ASSERT_TRUE(machine.ImageFacts(u"G:\\Images\\Data_F.QPF", image));
  EXPECT_EQ(image.fileSystemCode, 1);
  EXPECT_EQ(image.dataBytes, fat16Figures.used);
  EXPECT_GT(image.dataBytes, 3ull << 20);
  image = {};
  ASSERT_TRUE(machine.ImageFacts(u"g:\\images\\sys_j.qpf", image));
  EXPECT_EQ(image.fileSystemCode, 3);
  EXPECT_EQ(image.dataBytes, ntfsFigures.used);
  image = {};
  ASSERT_TRUE(machine.ImageFacts(u"G:\\Images\\Disk0.QPS", image));
  EXPECT_EQ(image.diskBytes, 300ull << 30);
  EXPECT_FALSE(machine.ImageFacts(u"G:\\Images\\None.QPF", image));
  struct VolumeCase {
    const char16_t* root;
    const char16_t* fileSystem;
    ULONGLONG total;
  };
  const VolumeCase volumeCases[] = {{u"F:\\", u"FAT", fat16Figures.total},
                                    {u"h:\\", u"FAT", FatFigures(small).total},
                                    {u"I:\\", u"FAT32", FatFigures(fat32).total},
                                    {u"J:\\", u"NTFS", ntfsFigures.total},
                                    {u"K:\\", u"NTFS", NtfsFigures(ntfsTarget).total}};
  for (const VolumeCase& c : volumeCases) {
    VolumeFacts facts;
    ASSERT_TRUE(machine.VolumeFactsOf(c.root, facts)) << platform::ToUtf8(c.root);
    EXPECT_EQ(facts.fileSystem, CString(c.fileSystem)) << platform::ToUtf8(c.root);
    EXPECT_EQ(facts.totalBytes, c.total) << platform::ToUtf8(c.root);
    EXPECT_GT(facts.totalBytes, 0u);
  }

  // The image restore writer with the machine's answers.
  struct Case {
    const char* what;
    const char16_t* image;
    const char16_t* target;
    ULONGLONG diskSize;  // whole-disk images
    UINT message;        // 0: saved without a question
  };
  const Case cases[] = {
      {"NTFS image onto an NTFS volume", u"G:\\Images\\Sys_J.QPF", u"K:\\", 0, 0},
      {"FAT16 image onto a FAT32 volume, answered No", u"G:\\Images\\Data_F.QPF", u"I:\\", 0, kMsgFileSystemsDiffer},
      {"NTFS image onto a FAT16 volume, answered No", u"G:\\Images\\Sys_J.QPF", u"F:\\", 0, kMsgFileSystemsDiffer},
      {"FAT16 image larger than the FAT16 volume", u"G:\\Images\\Data_F.QPF", u"H:\\", 0, kMsgMediumTooSmall},
      {"disk image onto a larger disk", u"G:\\Images\\Disk0.QPS", nullptr, 500ull << 30, 0},
      {"disk image onto a smaller disk", u"G:\\Images\\Disk0.QPS", nullptr, 250ull << 30, kMsgMediumTooSmall},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Out("restore" + std::to_string(n++) + ".bjf");
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, c.target ? "image_restore_partition" : "image_restore_disk"));
    kit.Environment().imageFacts = nullptr;
    kit.Environment().volumeFacts = nullptr;
    kit.Environment().store.programFolder = libraryFolder;
    kit.restoreImage.imagePath = c.image;
    if (c.target) kit.partitionTarget.partition = c.target;
    kit.diskTarget.diskSize = c.diskSize;
    const int result = kit.Save(W(path));
    if (c.message == 0) {
      EXPECT_EQ(result, 1) << jobfiles_test::MessageText(kit.Ui(), 0);
      EXPECT_TRUE(kit.Ui().messages.empty());
      EXPECT_NE(ReadWholeFile(path).find(platform::ToUtf8(c.image)), std::string::npos);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(kit.Ui().MessageIds(), std::vector<UINT>{c.message});
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

}  // namespace
