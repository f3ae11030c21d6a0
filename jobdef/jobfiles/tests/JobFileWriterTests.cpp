// The writers of every job kind over the built-in sample documents: the
// tool's files equal the hand-written ones byte for byte and xmllint takes
// them; each comes back through the reader and a second pass gives the same
// bytes; the engines' and the scheduler's readers find the document's
// values in them; and the refusals stop a write before anything is saved.
#include "jobdef/jobfiles/tools/SampleJobs.h"

#include "agendasvc/JobDefinitionLoader.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "common/DataFolder.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "jobdef/JobPassword.h"
#include "jobdef/jobfiles/JobFileWriter.h"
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

}  // namespace
