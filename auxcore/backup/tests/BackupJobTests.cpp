// The local backup job end to end through the real libAuxcore.so, loaded by
// its absolute path and run through StartLocalBackup with a job context of
// our own, on real folders of a private machine root: every codec
// combination over several volumes, incremental runs, two source groups to a
// network place, an FTP server on loopback, and a cancel in the middle of a
// large file. Each set is read back through the library's catalog export and
// through the independent set parser, and every stored CRC is checked.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/backup/tests/FtpServerSupport.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "jobdef/JobPassword.h"
#include "testing/SpawnLogged.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

extern char** environ;

using namespace backupjob_test;

namespace {

// One machine root and one load of the library for the whole program: the
// library reads its path tables once.
struct Library {
  keepline::testing::TempMachineRoot root;
  void* handle = nullptr;
  StartLocalBackupFn start = nullptr;
  StartLocalRestoreFn restore = nullptr;
  ExportGetCatalogFn getCatalog = nullptr;
  DelCatalogFn delCatalog = nullptr;
  ExportGetAccumulateRestoreFn accumulate = nullptr;

  Library() {
    WriteTestPlatformIni(root.Path());
    handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    start = reinterpret_cast<StartLocalBackupFn>(dlsym(handle, "StartLocalBackup"));
    restore = reinterpret_cast<StartLocalRestoreFn>(dlsym(handle, "StartLocalRestore"));
    getCatalog = reinterpret_cast<ExportGetCatalogFn>(dlsym(handle, "ExportGetCatalog"));
    delCatalog = reinterpret_cast<DelCatalogFn>(dlsym(handle, "DelCatalog"));
    accumulate = reinterpret_cast<ExportGetAccumulateRestoreFn>(dlsym(handle, "ExportGetAccumulateRestore"));
  }
  const std::string& Root() const { return root.Path(); }
};

Library& Lib() {
  static Library* library = [] {
    auto* made = new Library();
    keepline::testing::RemoveFolderAtExit(made->root.Path());
    return made;
  }();
  return *library;
}

// The service's side of one call: its command word and log lock.
struct Service {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  Service() {
    control.commandWord = &word;
    control.logLock = &lock;
  }
  int Run(int jobId) { return Lib().start(jobId, &control); }
};

class BackupJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().start, nullptr);
    m_root = Lib().Root();
  }

  // Names in the library's catalog of a set, with the accumulate flag.
  std::multiset<std::string> CatalogNames(const std::string& windowsSet, int* accumulate = nullptr) {
    CCatalogEntryList* list = nullptr;
    CBackupSetEngine* engine = nullptr;
    std::multiset<std::string> names;
    const CString path(platform::FromUtf8(windowsSet));
    EXPECT_EQ(Lib().getCatalog(&list, path.GetString(), &engine), 0) << windowsSet;
    if (list) {
      for (CCatalogEntry* e : *list) names.insert(platform::ToUtf8(e->GetPath().str()));
    }
    if (accumulate) *accumulate = Lib().accumulate(&engine);
    EXPECT_EQ(Lib().delCatalog(&list, &engine), 0);
    return names;
  }

  std::string m_root;
};

// The tree every codec run backs up: nested and empty folders, empty,
// block-sized and large files, odd names, and links (to a file, to a
// folder, and one whose target is gone), which are kept as links.
std::map<std::string, std::string> MakeTree(const std::string& top) {
  std::map<std::string, std::string> files;  // relative path -> content
  auto put = [&](const std::string& rel, const std::string& data) {
    WriteAll(top + "/" + rel, data);
    files[rel] = data;
  };
  put("empty.txt", "");
  put("notes.txt", TextBytes(300000, 1));
  put("big.bin", RandomBytes(3300000, 2));
  put("exact.bin", RandomBytes(262144, 3));
  put("sub/deeper/deepest/leaf.txt", "leaf\n");
  fs::create_directories(top + "/sub/emptydir");
  put("odd names/\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9 #1 & (x).txt", TextBytes(5000, 4));
  put("odd names/.hidden", "h");
  put("odd names/semi;colon.txt", "s");
  put("a.b/noext", TextBytes(70000, 5));
  fs::create_symlink("notes.txt", top + "/link-to-notes");
  fs::create_directory_symlink("sub", top + "/link-to-sub");
  fs::create_symlink("missing-target", top + "/dangling");
  return files;
}

std::string Windows(const std::string& rel) {
  std::string w = rel;
  for (char& c : w) c = c == '/' ? '\\' : c;
  return w;
}

struct Codec {
  const char* label;
  bool lz;
  int bits;  // 0: no encryption
};

class BackupJobCodecs : public BackupJob, public ::testing::WithParamInterface<std::pair<int, Codec>> {};

TEST_P(BackupJobCodecs, TreeSpansVolumesAndReadsBackWhole) {
  const int id = GetParam().first;
  const Codec codec = GetParam().second;
  const std::string src = "src" + std::to_string(id);
  const auto files = MakeTree(m_root + "/" + src);
  fs::create_directories(m_root + "/dest" + std::to_string(id));

  JobSpec job;
  job.id = id;
  job.name = std::string("Codec") + codec.label;
  job.compression = codec.lz;
  if (codec.bits) {
    job.password = platform::ToUtf8(EncodePassword(u"s3cret pass").str());
    job.keySize = codec.bits;
  }
  job.spanMiB = 11;  // about 1 MB of data per volume
  job.compare = true;
  job.sources = {"C:\\" + src};
  job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
  WriteJob(m_root, job);

  Service service;
  ASSERT_EQ(service.Run(id), 0);

  const fs::path reports = ReportFolder(m_root, job, 0);
  const std::string status = ReadUtf16(reports / "PC1_C.txt");
  const std::string report = ReadUtf16(reports / "PC1_C_Report.txt");
  // A link whose target is gone is a link like any other, no failure.
  EXPECT_EQ(status.find("KPL132"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL040; Backup Job Ended: "), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL100"), std::string::npos);
  EXPECT_NE(report.find("KPL001"), std::string::npos);
  EXPECT_EQ(status.find("KPL135"), std::string::npos) << "verification found a mismatch";
  EXPECT_NE(status.find("KPL031"), std::string::npos) << "no volume list line";
  EXPECT_EQ(status.substr(status.size() - 16), "End Job Report\r\n");

  const fs::path last = fs::path(m_root) / ("dest" + std::to_string(id)) / (job.name + "_PC1_C.QBF");
  ASSERT_TRUE(fs::exists(last));
  std::u16string password = EncodePassword(u"s3cret pass").str();
  const SetReadBack set = ReadBackSet(last, codec.lz, codec.bits != 0, password, codec.bits);
  ASSERT_EQ(set.problem, "");
  EXPECT_GE(set.volumes.size(), 3u);
  EXPECT_EQ(set.computerEntries, 1);
  const Fields trailer = ParseSetFile("volume", last);
  EXPECT_EQ(Num(trailer, "sset.compression"), codec.lz ? 0xC10A : 0);
  EXPECT_EQ(Num(trailer, "sset.encryption"), codec.bits ? codec.bits + 1 : 0);
  EXPECT_EQ(Get(trailer, "password"), codec.bits ? platform::ToUtf8(password) : "none");
  EXPECT_EQ(Get(trailer, "label").rfind(job.destination + " on ", 0), 0u);

  bool spanned = false;
  for (const auto& [rel, content] : files) {
    const StoredFile* f = FindFile(set, "C:\\" + src + "\\" + Windows(rel));
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_TRUE(f->data == content) << rel;
    EXPECT_EQ(f->flags & 0x23, 0x23) << rel;
    EXPECT_EQ((f->flags & 0x40) != 0, codec.lz) << rel;
    EXPECT_EQ((f->flags & 0x80) != 0, codec.bits != 0) << rel;
    spanned = spanned || f->pieces > 1;
  }
  EXPECT_TRUE(spanned) << "no file crossed a volume";
  // The links are entries of their own whose stream is their text.
  const std::map<std::string, std::string> links = {
      {"link-to-notes", "notes.txt"}, {"link-to-sub", "sub"}, {"dangling", "missing-target"}};
  for (const auto& [rel, text] : links) {
    const StoredFile* f = FindFile(set, "C:\\" + src + "\\" + rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->link, text) << rel;
    EXPECT_EQ(f->data, "") << rel;
  }
  EXPECT_EQ(set.checkedCrcs, static_cast<long long>(files.size() + links.size()));
  // Every folder of the tree has its entry, the empty one too, and a folder
  // link is no folder of the set.
  auto folderEntries = [&](const std::string& rel) {
    const std::string path = rel.empty() ? "C:\\" + src : "C:\\" + src + "\\" + Windows(rel);
    return std::count(set.folders.begin(), set.folders.end(), path);
  };
  for (const char* rel : {"", "sub", "sub/deeper", "sub/deeper/deepest", "sub/emptydir", "odd names", "a.b"})
    EXPECT_EQ(folderEntries(rel), 1) << "folder " << rel;
  EXPECT_EQ(folderEntries("link-to-sub"), 0);
  for (const StoredFile& f : set.files) {
    EXPECT_EQ(f.path.find("link-to-sub\\"), std::string::npos) << "a folder link was entered: " << f.path;
  }

  const fs::path descriptor = fs::path(m_root) / ("dest" + std::to_string(id)) / (job.name + ".QBS");
  const Fields d = ParseSetFile("descriptor", descriptor);
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_EQ(Get(d, "own.0"), "C:\\dest" + std::to_string(id) + "\\" + job.name + "_PC1_C.QBF");
  const auto names = CatalogNames(job.destination);
  for (const char* name :
       {"big.bin", "notes.txt", "empty.txt", "exact.bin", "leaf.txt", "link-to-notes", "link-to-sub", "dangling"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, BackupJobCodecs,
                         ::testing::Values(std::make_pair(11, Codec{"Plain", false, 0}),
                                           std::make_pair(12, Codec{"Lz", true, 0}),
                                           std::make_pair(13, Codec{"Aes128", false, 128}),
                                           std::make_pair(14, Codec{"LzAes256", true, 256})),
                         [](const auto& info) { return std::string(info.param.second.label); });

// Waits until the wall clock has passed into the next second, so that a set
// time (whole seconds) lies after every change made before.
void NextSecond() {
  const auto start = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  while (std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) == start) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The job's progress lines go out on a timer, not per file; the state the
// status file ends with is still the last file's: its number, and the
// job's percent once every file is stored (99 until the completion's 100).
TEST_F(BackupJob, TheStatusEndsWithTheLastFilesProgress) {
  const std::string src = m_root + "/srcProgress";
  for (int i = 0; i < 60; ++i) WriteAll(src + "/f" + std::to_string(100 + i) + ".txt", TextBytes(300, i));
  fs::create_directories(m_root + "/destProgress");
  JobSpec job;
  job.id = 24;
  job.name = "Progress";
  job.sources = {"C:\\srcProgress"};
  job.destination = "C:\\destProgress\\Progress.QBS";
  WriteJob(m_root, job);

  Service service;
  ASSERT_EQ(service.Run(job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL020; The File No.: 60\r\n"), std::string::npos) << status;
  std::vector<std::string> percents;
  for (size_t at = status.find("KPL024; Percent: "); at != std::string::npos;
       at = status.find("KPL024; Percent: ", at + 1)) {
    percents.push_back(status.substr(at, status.find("\r\n", at) - at));
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"KPL024; Percent: 99", "KPL024; Percent: 100"})) << status;
}

TEST_F(BackupJob, IncrementalRunStoresOnlyChangedFilesAndChainsTheFirstSet) {
  const std::string src = m_root + "/srcInc";
  WriteAll(src + "/same.txt", TextBytes(40000, 7));
  WriteAll(src + "/changed.txt", "before");
  WriteAll(src + "/deep/same2.bin", RandomBytes(5000, 8));
  fs::create_directories(m_root + "/destInc");
  JobSpec job;
  job.id = 21;
  job.name = "Inc";
  job.minorType = "incremental_backup";
  job.compression = true;
  job.sources = {"C:\\srcInc"};
  job.destination = "C:\\destInc\\Inc.QBS";
  WriteJob(m_root, job);
  NextSecond();

  Service first;
  ASSERT_EQ(first.Run(job.id), 0);
  ASSERT_NE(ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt").find("KPL040"), std::string::npos);
  const SetReadBack full = ReadBackSet(m_root + "/destInc/Inc_PC1_C.QBF", true, false, u"", 0);
  ASSERT_EQ(full.problem, "");
  EXPECT_EQ(full.files.size(), 3u);

  NextSecond();
  WriteAll(src + "/changed.txt", "after, and longer");
  WriteAll(src + "/deep/new.txt", "new");
  Service second;
  ASSERT_EQ(second.Run(job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(m_root, job, 1) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;

  const SetReadBack inc = ReadBackSet(m_root + "/destInc/Inc.1_PC1_C.QBF", true, false, u"", 0);
  ASSERT_EQ(inc.problem, "");
  std::set<std::string> stored;
  for (const StoredFile& f : inc.files) stored.insert(f.path);
  EXPECT_EQ(stored, (std::set<std::string>{"C:\\srcInc\\changed.txt", "C:\\srcInc\\deep\\new.txt"}));
  EXPECT_EQ(FindFile(inc, "C:\\srcInc\\changed.txt")->data, "after, and longer");

  // The second descriptor chains the first set before its own volume.
  const Fields d = ParseSetFile("descriptor", m_root + "/destInc/Inc.1.QBS");
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_EQ(Num(d, "minor"), 2);
  EXPECT_EQ(Get(d, "chain.0"), "C:\\destInc\\Inc_PC1_C.QBF");
  EXPECT_EQ(Get(d, "chain.1"), "C:\\destInc\\Inc.1_PC1_C.QBF");
  int accumulate = 0;
  const auto names = CatalogNames("C:\\destInc\\Inc.1.QBS", &accumulate);
  EXPECT_EQ(accumulate, 1);
  EXPECT_EQ(names.count("same.txt"), 1u);
  EXPECT_EQ(names.count("changed.txt"), 2u);
}

TEST_F(BackupJob, GroupsPerDriveAndServerToANetworkPlace) {
  WriteAll(m_root + "/srcG/a.txt", "drive group");
  WriteAll(m_root + "/share/data/b.txt", "server group");
  WriteAll(m_root + "/srcG2/c.txt", "drive group again");
  fs::create_directories(m_root + "/share/unc");
  JobSpec job;
  job.id = 31;
  job.name = "Groups";
  // The drive comes back after the server: it still makes one group.
  job.sources = {"C:\\srcG", "\\\\srv1\\share\\data", "C:\\srcG2"};
  job.destination = "\\\\srv1\\share\\unc\\Groups.QBS";
  WriteJob(m_root, job);
  Service service;
  ASSERT_EQ(service.Run(job.id), 0);

  const fs::path reports = ReportFolder(m_root, job, 0);
  EXPECT_NE(ReadUtf16(reports / "PC1_C.txt").find("KPL040"), std::string::npos);
  EXPECT_NE(ReadUtf16(reports / "PC1_srv1.txt").find("KPL040"), std::string::npos);
  const SetReadBack c = ReadBackSet(m_root + "/share/unc/Groups_PC1_C.QBF", false, false, u"", 0);
  ASSERT_EQ(c.problem, "");
  std::set<std::string> stored;
  for (const StoredFile& f : c.files) stored.insert(f.path);
  EXPECT_EQ(stored, (std::set<std::string>{"C:\\srcG\\a.txt", "C:\\srcG2\\c.txt"}));
  const SetReadBack s = ReadBackSet(m_root + "/share/unc/Groups_PC1_srv1.QBF", false, false, u"", 0);
  ASSERT_EQ(s.problem, "");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].path, "\\\\srv1\\share\\data\\b.txt");
  const Fields d = ParseSetFile("descriptor", m_root + "/share/unc/Groups.QBS");
  EXPECT_EQ(Num(d, "own.count"), 2);
}


TEST_F(BackupJob, ToAnFtpServerOnLoopback) {
  FtpServer server;
  ASSERT_TRUE(server.Start(m_root + "/ftpwork"));
  const std::string src = m_root + "/srcFtp";
  WriteAll(src + "/one.txt", TextBytes(100000, 9));
  WriteAll(src + "/two/three.bin", RandomBytes(600000, 10));
  WriteAll(src + "/zero", "");
  JobSpec job;
  job.id = 41;
  job.name = "Ftp";
  job.compression = true;
  job.password = platform::ToUtf8(EncodePassword(u"ftp set").str());
  job.keySize = 192;
  job.sources = {"C:\\srcFtp"};
  job.destination = "/backup/Ftp.QBS";
  job.ftpHost = "127.0.0.1";
  job.ftpUser = "backup";
  job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
  job.ftpPort = server.Port();
  WriteJob(m_root, job);
  Service service;
  ASSERT_EQ(service.Run(job.id), 0);

  const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  const fs::path volume = server.Root() / "backup" / "Ftp_PC1_C.QBF";
  ASSERT_TRUE(fs::exists(volume));
  const SetReadBack set = ReadBackSet(volume, true, true, EncodePassword(u"ftp set").str(), 192);
  ASSERT_EQ(set.problem, "");
  ASSERT_EQ(set.files.size(), 3u);
  EXPECT_EQ(FindFile(set, "C:\\srcFtp\\two\\three.bin")->data, RandomBytes(600000, 10));
  EXPECT_EQ(FindFile(set, "C:\\srcFtp\\zero")->data, "");
  const Fields d = ParseSetFile("descriptor", server.Root() / "backup" / "Ftp.QBS");
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_EQ(Num(d, "own.count"), 1);
}

// Two jobs of one name write to one server folder: each run claims its own
// run number there (the claim at once is the FTP tests'), uploads under a
// name of its own and takes its set's names only while they are free, so
// both sets stay and read back whole. (One after the other: the test
// server's active mode does not serve two uploads at once.)
TEST_F(BackupJob, TwoJobsOfOneNameToOneFtpFolderKeepTwoSets) {
  FtpServer server;
  ASSERT_TRUE(server.Start(m_root + "/ftptwins"));
  std::vector<JobSpec> jobs;
  for (int i = 0; i < 2; ++i) {
    const std::string src = m_root + "/srcTwin" + std::to_string(i);
    WriteAll(src + "/own" + std::to_string(i) + ".bin", RandomBytes(600000, 40 + i));
    JobSpec job;
    job.id = 81 + i;
    job.name = "Twin";
    job.sources = {"C:\\srcTwin" + std::to_string(i)};
    job.destination = "/backup/Twin.QBS";
    job.ftpHost = "127.0.0.1";
    job.ftpUser = "backup";
    job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
    job.ftpPort = server.Port();
    WriteJob(m_root, job);
    jobs.push_back(job);
  }
  // Both started together: each claims its own run number on the server.
  Service services[2];
  int results[2] = {-1, -1};
  {
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i) runs.emplace_back([&, i] { results[i] = services[i].Run(jobs[i].id); });
    for (std::thread& t : runs) t.join();
  }
  ASSERT_EQ(results[0], 0) << server.Commands();
  ASSERT_EQ(results[1], 0) << server.Commands();

  // One run took the plain names, the other the next run number.
  std::set<std::string> served;
  for (const auto& e : fs::directory_iterator(server.Root() / "backup")) served.insert(e.path().filename().string());
  EXPECT_EQ(served, (std::set<std::string>{"Twin.QBS", "Twin.1.QBS", "Twin_PC1_C.QBF", "Twin.1_PC1_C.QBF"}))
      << server.Commands();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::string volumeName = run == 0 ? "Twin_PC1_C.QBF" : "Twin.1_PC1_C.QBF";
    const SetReadBack set = ReadBackSet(server.Root() / "backup" / volumeName, false, false, u"", 0);
    ASSERT_EQ(set.problem, "");
    ASSERT_EQ(set.files.size(), 1u);
    const int owner = set.files[0].path.find("srcTwin0") != std::string::npos ? 0 : 1;
    EXPECT_EQ(set.files[0].data, RandomBytes(600000, 40 + owner));
    const std::string status = ReadUtf16(ReportFolder(m_root, jobs[owner], run) / "PC1_C.txt");
    EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
    const Fields d = ParseSetFile("descriptor", server.Root() / "backup" / (run == 0 ? "Twin.QBS" : "Twin.1.QBS"));
    ASSERT_EQ(Get(d, "bad"), "");
    EXPECT_EQ(Num(d, "own.count"), 1);
    EXPECT_NE(Get(d, "own.0").find(volumeName), std::string::npos) << Get(d, "own.0");

    // Each set restores through the engine, from the server's folder (drive C here).
    const std::string source = "C:\\srcTwin" + std::to_string(owner);
    const std::string back = "twinback" + std::to_string(run);
    WriteAll(DataFolder(m_root) + "/Jobs/" + std::to_string(91 + run) + ".bjf",
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(91 + run) +
                 "\" name=\"TwinBack\" major_type=\"standard\" minor_type=\"restore\" state=\"1\" replace=\"0\">\n"
                 "<schedule category=\"now\"/>\n<source><host name=\"PC1\" ip=\"10.0.0.1\"><filesystem><node path=\"" +
                 source + "\" hd_number=\"-1\"/></filesystem></host></source>\n<destination><path value=\"C:\\" + back +
                 "\"/></destination>\n<backup_file path=\"C:\\ftptwins\\served\\backup\\" +
                 (run == 0 ? "Twin.QBS" : "Twin.1.QBS") + "\"/>\n<notification/>\n</job_def>\n");
    Service restore;
    ASSERT_EQ(Lib().restore(91 + run, &restore.control), 0);
    EXPECT_EQ(ReadAll(m_root + "/" + back + "/srcTwin" + std::to_string(owner) + "/own" + std::to_string(owner) + ".bin"),
              RandomBytes(600000, 40 + owner));
  }
}

// Servers that fail a volume late (at its close, halfway, or by going
// silent while the job is cancelled): the job says why, and nothing of the
// volume stays on the server.
TEST_F(BackupJob, FtpFaultsEndTheJobWithTheirReasonAndLeaveNoPartialVolume) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool cancel;
    std::vector<std::string> lines;  // in the status file, in order
    std::vector<std::string> absent;
    const char* cancelMark = "FAULT stall";  // the server's log line after which the job is cancelled
    bool opened = true;                      // the volume was opened on the server
  } cases[] = {
      // No line of an FTP failure goes without its reason.
      {"552 at the close", {"--close-answer", "552"}, false,
       {"KPL140; ftp error:The FTP server has no room left for the backup (storage full). (552", "KPL101", "KPL100"},
       {"Cannot write file!", "12030", "KPL140; ftp error:\r\n"}},
      {"dropped data connection", {"--drop-after", "100000"}, false, {"KPL140; ftp error:", "KPL133", "KPL100"},
       {"inet_ntop", "KPL140; ftp error:\r\n"}},
      {"552 in mid-transfer", {"--drop-after", "100000", "--drop-answer", "552"}, false,
       {"KPL140; ftp error:The FTP server has no room left for the backup (storage full). (552 Insufficient storage",
        "KPL101", "KPL100"},
       {"Failed sending data", "KPL140; ftp error:\r\n"}},
      {"cancel while the server stalls", {"--stall-after", "0"}, true, {"KPL121"}, {"KPL100", "KPL133"}},
      {"cancel while the server leaves the STOR unanswered", {"--silent", "STOR"}, true, {"KPL121"},
       {"KPL100", "KPL140"}, "FAULT silent STOR", false},
  };
  int id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpServer server;
    ASSERT_TRUE(server.Start(m_root + "/ftpfault" + std::to_string(id), c.faults));
    const std::string src = m_root + "/srcFault" + std::to_string(id);
    // Incompressible and larger than the network holds, so that a stalled
    // server stops the data itself.
    WriteAll(src + "/big.bin", RandomBytes(24 * 1024 * 1024, 12));
    JobSpec job;
    job.id = id++;
    job.name = "Fault";
    job.sources = {"C:\\" + fs::path(src).filename().string()};
    job.destination = "/backup/Fault.QBS";
    job.ftpHost = "127.0.0.1";
    job.ftpUser = "backup";
    job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
    job.ftpPort = server.Port();
    WriteJob(m_root, job);

    Service service;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point cancelledAt{};
    std::thread canceller([&] {
      if (!c.cancel) return;
      for (int i = 0; i < 3000 && !done; ++i) {
        if (server.Commands().find(c.cancelMark) != std::string::npos) {
          // Let the upload wait on the server a while first.
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          cancelledAt = std::chrono::steady_clock::now();
          service.word.store(kJobCommandCancel);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    ASSERT_EQ(service.Run(job.id), 0);
    const auto endedAt = std::chrono::steady_clock::now();
    done = true;
    canceller.join();
    if (c.cancel) {
      ASSERT_EQ(service.word.load(), kJobCommandCancel) << "the job ended before the cancel";
      EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(2)) << "a cancel is asked for at least once a second";
    }

    const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = status.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << status;
    }
    EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
    for (const std::string& text : c.absent) EXPECT_EQ(status.find(text), std::string::npos) << text << "\n" << status;
    EXPECT_FALSE(fs::exists(server.Root() / "backup" / "Fault_PC1_C.QBF"));
    EXPECT_FALSE(fs::exists(server.Root() / "backup" / "Fault.QBS"));
    if (c.opened) {
      EXPECT_NE(server.Commands().find("DELE /backup/Fault_PC1_C.QBF"), std::string::npos);
    }
    fs::remove_all(src);
  }
}

// The names in a folder of the server, empty when it is not there.
std::set<std::string> ServedNames(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The descriptor's upload fails after the volume took its own name: the
// server leaves the STOR unanswered while the job is cancelled, or gives up
// on it with an answer of its own. The job ends as the user or the server
// said, and the volume goes under the name it has by then.
TEST_F(BackupJob, AFailedDescriptorUploadEndsWithItsReasonAndLeavesNothingOnTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool cancel;
    std::vector<std::string> lines;   // in the status file, in order
    std::vector<std::string> absent;  // in the status file
    std::string reportLine;           // in the report file
  } cases[] = {
      {"cancel while the server holds the descriptor", {"--silent", "STOR", "--silent-on", ".QBS"}, true,
       {"KPL121"}, {"KPL040", "KPL140", "KPL100"}, "KPL121"},
      {"the server gives up on the descriptor",
       {"--silent", "STOR", "--silent-on", ".QBS", "--late-answer", "2:451 The descriptor could not be stored here."},
       false,
       {"KPL140; ftp error:451 The descriptor could not be stored here.", "KPL100"},
       {"KPL040", "KPL133", "KPL140; ftp error:\r\n"},
       "KPL140; ftp error:451 The descriptor could not be stored here."},
  };
  int id = 110;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpServer server;
    ASSERT_TRUE(server.Start(m_root + "/ftpdesc" + std::to_string(id), c.faults));
    const std::string src = m_root + "/srcDesc" + std::to_string(id);
    WriteAll(src + "/one.bin", RandomBytes(300000, 70));
    JobSpec job;
    job.id = id++;
    job.name = "Desc";
    job.sources = {"C:\\" + fs::path(src).filename().string()};
    job.destination = "/backup/Desc.QBS";
    job.ftpHost = "127.0.0.1";
    job.ftpUser = "backup";
    job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
    job.ftpPort = server.Port();
    WriteJob(m_root, job);

    Service service;
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      if (!c.cancel) return;
      for (int i = 0; i < 3000 && !done; ++i) {
        // The server holds the descriptor's STOR: the job waits on it.
        if (server.Commands().find("FAULT silent STOR") != std::string::npos) {
          service.word.store(kJobCommandCancel);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    ASSERT_EQ(service.Run(job.id), 0);
    done = true;
    canceller.join();
    if (c.cancel) {
      ASSERT_EQ(service.word.load(), kJobCommandCancel) << "the job ended before the cancel";
    }
    const std::string commands = server.Commands();
    ASSERT_NE(commands.find("FAULT silent STOR"), std::string::npos) << commands;

    const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = status.find(line, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << line << "\n" << status;
        break;
      }
    }
    for (const std::string& text : c.absent) EXPECT_EQ(status.find(text), std::string::npos) << text << "\n" << status;
    const std::string report = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C_Report.txt");
    EXPECT_NE(report.find(c.reportLine), std::string::npos) << report;
    if (c.cancel) {
      const size_t code = report.rfind("KPL");
      EXPECT_TRUE(code != std::string::npos && report.substr(code, 6) == "KPL121") << report;
    }
    // The volume had its name when it went, and nothing of the run stays.
    EXPECT_NE(commands.find("RNTO /backup/Desc_PC1_C.QBF"), std::string::npos) << commands;
    EXPECT_NE(commands.find("DELE /backup/Desc_PC1_C.QBF\n"), std::string::npos) << commands;
    EXPECT_EQ(ServedNames(server.Root() / "backup"), std::set<std::string>{}) << commands;
    fs::remove_all(src);
  }
}

// A run killed at its descriptor left its volume, whole and under its own
// name, with no descriptor naming it, the descriptor's upload and its run
// claim. The next run of the job removes them; its own earlier set, another
// job's and another set's files, and a namesake job's run stay.
TEST_F(BackupJob, TheNextRunRemovesWhatAKilledRunLeftOnTheFtpServerAndNothingElse) {
  FtpServer server;
  ASSERT_TRUE(server.Start(m_root + "/ftpleft"));
  const std::string src = m_root + "/srcLeft";
  WriteAll(src + "/one.bin", RandomBytes(200000, 71));
  JobSpec job;
  job.id = 120;
  job.name = "Left";
  job.sources = {"C:\\srcLeft"};
  job.destination = "/backup/Left.QBS";
  job.ftpHost = "127.0.0.1";
  job.ftpUser = "backup";
  job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
  job.ftpPort = server.Port();
  WriteJob(m_root, job);
  {
    Service first;
    ASSERT_EQ(first.Run(job.id), 0) << server.Commands();
  }
  const fs::path served = server.Root() / "backup";
  ASSERT_EQ(ServedNames(served), (std::set<std::string>{"Left.QBS", "Left_PC1_C.QBF"}));
  const std::string volume = ReadAll(served / "Left_PC1_C.QBF");

  // What the killed second run left: its report folder here, its whole
  // volume, the descriptor's upload and the claim of its number there.
  fs::create_directories(ReportFolder(m_root, job, 1));
  WriteAll((served / "Left.1_PC1_C.QBF").string(), volume);
  WriteAll((served / "Left.1.QBS.4242-1a2b-3.part").string(), "KPL");
  WriteAll((served / "Left.1_PC1_C.QBF.4242-1a2b-2.part").string(), volume.substr(0, 1000));
  fs::create_directories(served / "Left.1.claim");
  // Not this job's: a namesake job's run (no report folder of this job has
  // its number), another group's volume of the run, another job's set and
  // a set whose name begins alike.
  const std::set<std::string> others = {"Left.3_PC1_C.QBF", "Left.3.claim",         "Left.1_PC2_D.QBF",
                                        "Other.1_PC1_C.QBF", "LeftOver.1_PC1_C.QBF", "Left.1_PC1_C.QBF.bak"};
  for (const std::string& name : others) {
    if (name.find(".claim") != std::string::npos) {
      fs::create_directories(served / name);
    } else {
      WriteAll((served / name).string(), volume);
    }
  }

  Service next;
  ASSERT_EQ(next.Run(job.id), 0) << server.Commands();
  std::set<std::string> expected = others;
  expected.insert({"Left.QBS", "Left_PC1_C.QBF", "Left.4.QBS", "Left.4_PC1_C.QBF"});
  EXPECT_EQ(ServedNames(served), expected) << server.Commands();
  EXPECT_EQ(ReadAll(served / "Left_PC1_C.QBF"), volume);
  const std::string status = ReadUtf16(ReportFolder(m_root, job, 4) / "PC1_C.txt");
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_NE(status.find("Removed the unfinished file of an earlier run: /backup/Left.1_PC1_C.QBF"), std::string::npos)
      << status;
  const Fields d = ParseSetFile("descriptor", served / "Left.4.QBS");
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_NE(Get(d, "own.0").find("Left.4_PC1_C.QBF"), std::string::npos) << Get(d, "own.0");
  fs::remove_all(src);
}

TEST_F(BackupJob, CancelInALargeFileEndsWith1121AndKeepsTheEarlierSet) {
  const std::string src = m_root + "/srcCancel";
  WriteAll(src + "/small.txt", "small");
  fs::create_directories(m_root + "/destCancel");
  JobSpec job;
  job.id = 51;
  job.name = "Cancel";
  job.compression = true;
  job.sources = {"C:\\srcCancel"};
  job.destination = "C:\\destCancel\\Cancel.QBS";
  WriteJob(m_root, job);
  Service first;
  ASSERT_EQ(first.Run(job.id), 0);
  const std::string earlierVolume = ReadAll(m_root + "/destCancel/Cancel_PC1_C.QBF");
  const std::string earlierDescriptor = ReadAll(m_root + "/destCancel/Cancel.QBS");
  ASSERT_FALSE(earlierVolume.empty());

  // A large file that reads fast: zeros, allocated but never written (a
  // sparse file would travel as its few data ranges, in no time).
  {
    const int fd = ::open((src + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 512ll << 20), 0);
    ::close(fd);
  }
  Service second;
  const fs::path status = ReportFolder(m_root, job, 1) / "PC1_C.txt";
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    const std::string mark = "large.bin";
    for (int i = 0; i < 60000 && !done; ++i) {
      const std::string text = ReadUtf16(status);
      const size_t at = text.find(mark);
      if (at != std::string::npos && text.find("KPL027", at) != std::string::npos) {
        second.word.store(kJobCommandCancel);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int rc = second.Run(job.id);
  done = true;
  canceller.join();
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(second.word.load(), kJobCommandCancel) << "the job ended before the cancel";

  const std::string text = ReadUtf16(status);
  EXPECT_NE(text.find("KPL121"), std::string::npos) << text;
  EXPECT_EQ(text.find("KPL040"), std::string::npos);
  const std::string report = ReadUtf16(ReportFolder(m_root, job, 1) / "PC1_C_Report.txt");
  const size_t code = report.rfind("KPL");
  ASSERT_NE(code, std::string::npos);
  EXPECT_EQ(report.substr(code, 6), "KPL121") << report;
  // Nothing of the cancelled set stays, and the earlier set is untouched.
  for (const auto& entry : fs::directory_iterator(m_root + "/destCancel")) {
    EXPECT_EQ(entry.path().filename().string().find("Cancel.1"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(ReadAll(m_root + "/destCancel/Cancel_PC1_C.QBF"), earlierVolume);
  EXPECT_EQ(ReadAll(m_root + "/destCancel/Cancel.QBS"), earlierDescriptor);
  fs::remove(src + "/large.bin");
}


// A source folder written with a closing backslash stores the same paths as
// without it; a doubled separator would make the set unrestorable.
TEST_F(BackupJob, SourceWithClosingBackslashStoresPlainPaths) {
  const std::string src = m_root + "/srcSlash";
  WriteAll(src + "/top.txt", "top");
  WriteAll(src + "/sub/inner.txt", "inner");
  fs::create_directories(m_root + "/destSlash");
  JobSpec job;
  job.id = 23;
  job.name = "Slash";
  job.sources = {"C:\\srcSlash\\"};
  job.destination = "C:\\destSlash\\Slash.QBS";
  WriteJob(m_root, job);
  NextSecond();

  Service run;
  ASSERT_EQ(run.Run(job.id), 0);
  const SetReadBack set = ReadBackSet(m_root + "/destSlash/Slash_PC1_C.QBF", false, false, u"", 0);
  ASSERT_EQ(set.problem, "");
  std::set<std::string> stored;
  for (const StoredFile& f : set.files) stored.insert(f.path);
  EXPECT_EQ(stored, (std::set<std::string>{"C:\\srcSlash\\top.txt", "C:\\srcSlash\\sub\\inner.txt"}));
}

}  // namespace
