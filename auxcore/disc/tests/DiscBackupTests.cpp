// The disc backup job end to end through the real libAuxcore.so, loaded by
// path and run through StartBackupToCD on a private machine root whose E:
// is a simulated writer drive. The user's answers come from the stand-in
// prompt program beside this test, which works the drive (next disc, erase,
// medium check, write-mode question) from a script. Every disc image is
// listed and extracted by xorriso and listed by isoinfo; the extracted sets
// are checked by the independent set parser (every CRC), and spanned sets
// are restored by StartLocalRestore and compared with their source.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/LinuxTreeSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "platform/optical/SimulatedDrive.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace backupjob_test;
using keepline::testing::RunProgram;
using roundtrip_test::ExpectSameTree;
using roundtrip_test::ToolOutput;
using roundtrip_test::WriteRestoreJob;

namespace {

constexpr DWORD kCdBlocks = 80 * 512;  // 80 MiB

struct Library {
  keepline::testing::TempMachineRoot root;
  void* handle = nullptr;
  StartBackupToCDFn backup = nullptr;
  StartLocalRestoreFn restore = nullptr;

  Library() {
    WriteTestPlatformIni(root.Path());
    std::string ini = ReadAll(root.Path() + "/etc/keepline/platform.ini");
    ini.replace(ini.find("[unc]"), 5, "E=;optical=var/lib/optical/e\n[unc]");
    WriteAll(root.Path() + "/etc/keepline/platform.ini", ini);
    handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    backup = reinterpret_cast<StartBackupToCDFn>(dlsym(handle, "StartBackupToCD"));
    restore = reinterpret_cast<StartLocalRestoreFn>(dlsym(handle, "StartLocalRestore"));
  }
};

Library& Lib() {
  static Library* library = [] {
    auto* made = new Library();
    keepline::testing::RemoveFolderAtExit(made->root.Path());
    return made;
  }();
  return *library;
}

struct Service {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  Service() {
    control.commandWord = &word;
    control.logLock = &lock;
  }
  int Backup(int id) { return Lib().backup(id, &control); }
  int Restore(int id) { return Lib().restore(id, &control); }
};

struct DiscJob {
  int id = 0;
  std::string name = "Daily";
  std::string minorType = "completed_backup";
  std::string containData = "append";
  std::string method = "track-at-once";
  std::string destination;  // default E:\<name>.QBS
  std::string mapFile;      // default the job's map path in the report area
  std::vector<std::string> sources;
  int spanMiB = 0;
  bool compare = false;
  bool eject = true;
  bool cover = false;
  bool compression = false;
  std::string password;
  int keySize = 0;
};

std::string DiscJobXml(const std::string& root, const DiscJob& j) {
  const std::string destination = j.destination.empty() ? "E:\\" + j.name + ".QBS" : j.destination;
  std::string map = j.mapFile;
  if (map.empty()) {
    map = "C:" + DataFolder(root).substr(root.size()) + "/Reports/Backup/Standard/" + j.name + "_map.QBS";
    for (char& c : map) c = c == '/' ? '\\' : c;
  }
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" << j.id << "\" name=\"" << j.name
    << "\" major_type=\"standard\" minor_type=\"" << j.minorType << "\" state=\"1\" span_size=\"" << j.spanMiB
    << "\" compression=\"" << (j.compression ? 1 : 0) << "\" compare=\"" << (j.compare ? 1 : 0)
    << "\" cover_forge=\"" << (j.cover ? 1 : 0) << "\" open_file=\"0\"";
  if (!j.password.empty()) x << " password=\"" << j.password << "\" key_size=\"" << j.keySize << "\"";
  x << ">\n<schedule category=\"now\"/>\n<source><host name=\"PC1\" ip=\"10.0.0.1\"><filesystem>";
  for (const std::string& s : j.sources) x << "<node path=\"" << XmlEscape(s) << "\" hd_number=\"-1\"/>";
  x << "</filesystem></host></source>\n<destination host=\"PC1\" ip=\"10.0.0.1\" media=\"optical\" cdmapfile=\""
    << XmlEscape(map) << "\"><path value=\"" << XmlEscape(destination) << "\"/></destination>\n"
    << "<optical_disk eject=\"" << (j.eject ? 1 : 0) << "\" contain_data=\"" << j.containData << "\" method=\""
    << j.method << "\" name=\"KEEPLINE\" speed=\"8\"/>\n<notification/>\n</job_def>\n";
  return x.str();
}

std::string Windows(const std::string& rel) {
  std::string w = rel;
  for (char& c : w) c = c == '/' ? '\\' : c;
  return w;
}

class DiscBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().backup, nullptr);
    m_root = Lib().root.Path();
    m_drive = m_root + "/var/lib/optical/e";
    fs::remove_all(m_drive);
    for (const char* f : {"/fixture/disc_script", "/shared/asked", "/shared/go", "/shared/waiting"}) {
      fs::remove(m_root + f);
    }
    fs::create_directories(m_root + "/shared");
    for (const auto& item : fs::directory_iterator(m_root + "/shared")) {
      const std::string name = item.path().filename().string();
      if (name.rfind("script.", 0) == 0 || name.rfind("cover.", 0) == 0) fs::remove(item.path());
    }
    ASSERT_EQ(Drive().Create(), 0u);
    ASSERT_FALSE(keepline::testing::FindProgram("xorriso").empty()) << "xorriso is needed to read the discs";
    ASSERT_FALSE(keepline::testing::FindProgram("isoinfo").empty()) << "isoinfo is needed to read the discs";
  }

  platform::SimulatedDrive Drive() const { return platform::SimulatedDrive(m_drive); }

  // Blank discs d1.. of the kind: the first loaded, the others queued.
  void Discs(int count, platform::MediumKind kind = platform::MediumKind::CdR, DWORD blocks = kCdBlocks) {
    for (int i = 1; i <= count; ++i) {
      const std::string name = "d" + std::to_string(i);
      ASSERT_EQ(Drive().CreateDisc(name, kind, blocks), 0u);
      ASSERT_EQ(i == 1 ? Drive().InsertDisc(name) : Drive().QueueDisc(name), 0u);
    }
  }

  void Script(const std::string& lines) { WriteAll(m_root + "/fixture/disc_script", lines); }
  std::string Asked() const { return ReadAll(m_root + "/shared/asked"); }

  void Write(const DiscJob& j) {
    WriteAll(DataFolder(m_root) + "/Jobs/" + std::to_string(j.id) + ".bjf", DiscJobXml(m_root, j));
  }
  std::string Status(const DiscJob& j, int n = 0) {
    JobSpec spec;
    spec.id = j.id;
    spec.name = j.name;
    return ReadUtf16(ReportFolder(m_root, spec, n) / "PC1.txt");
  }
  std::string Report(const DiscJob& j, int n = 0) {
    JobSpec spec;
    spec.id = j.id;
    spec.name = j.name;
    return ReadUtf16(ReportFolder(m_root, spec, n) / "PC1_Report.txt");
  }
  std::string Image(const std::string& disc) const {
    return m_pseudo ? m_root + "/discs/" + disc + ".img" : m_drive + "/" + disc + ".iso";
  }

  // E: becomes a real drive through libburn on its stdio pseudo drive: the
  // discs d1.. are files of the given blocks, d1 in the drive (the file its
  // address names links to it), the others queued for the prompt program.
  void PseudoDiscs(int count, DWORD blocks) {
    m_pseudo = true;
    const std::string ini = m_root + "/etc/keepline/platform.ini";
    m_savedIni = ReadAll(ini);
    std::string text = m_savedIni;
    const std::string line = "E=;optical=var/lib/optical/e";
    text.replace(text.find(line), line.size(), line + ";burn=stdio:discs/tray.img");
    WriteAll(ini, text);
    fs::remove_all(m_root + "/discs");
    fs::create_directories(m_root + "/discs");
    std::string queue;
    for (int i = 1; i <= count; ++i) {
      const std::string image = Image("d" + std::to_string(i));
      std::ofstream(image, std::ios::binary).close();
      fs::resize_file(image, uint64_t(blocks) * 2048);
      if (i > 1) queue += image + "\n";
    }
    fs::create_symlink(Image("d1"), m_root + "/discs/tray.img");
    WriteAll(m_root + "/discs/tray.img.queue", queue);
  }

  void TearDown() override {
    if (m_pseudo) WriteAll(m_root + "/etc/keepline/platform.ini", m_savedIni);
  }

  // The files of a disc by xorriso and by isoinfo, which must agree; the
  // whole disc extracted into `into`.
  std::vector<std::string> DiscFiles(const std::string& disc, const std::string& into = std::string()) {
    const std::string image = Image(disc);
    if (!fs::exists(image) || fs::file_size(image) == 0) return {};
    ToolOutput({"xorriso", "-indev", "stdio:" + image, "-toc"});
    const std::string found = ToolOutput({"xorriso", "-indev", "stdio:" + image, "-find", "/", "-type", "f"});
    std::vector<std::string> files;
    std::istringstream in(found);
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 3 && line[0] == '\'' && line.back() == '\'') files.push_back(line.substr(2, line.size() - 3));
    }
    std::sort(files.begin(), files.end());
    const std::string listed = ToolOutput({"isoinfo", "-i", image, "-R", "-f"});
    for (const std::string& f : files) EXPECT_NE(listed.find("/" + f), std::string::npos) << f << " in " << listed;
    if (!into.empty()) {
      fs::create_directories(into);
      ToolOutput({"xorriso", "-osirrox", "on", "-indev", "stdio:" + image, "-extract", "/", into});
    }
    return files;
  }
  int Sessions(const std::string& disc) {
    platform::DiscInfo info;
    EXPECT_EQ(Drive().ReadDisc(disc, info), 0u);
    return static_cast<int>(info.sessions.size());
  }
  // The files of one session (from 1) as the disc's tree stood after it, joined with ','.
  std::string SessionFilesText(const std::string& disc, int session) {
    const std::string found = ToolOutput({"xorriso", "-load", "session", std::to_string(session), "-indev",
                                          "stdio:" + Image(disc), "-find", "/", "-type", "f"});
    std::vector<std::string> files;
    std::istringstream in(found);
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 3 && line[0] == '\'' && line.back() == '\'') files.push_back(line.substr(2, line.size() - 3));
    }
    std::sort(files.begin(), files.end());
    std::string joined;
    for (const std::string& f : files) joined += (joined.empty() ? "" : ",") + f;
    return joined;
  }
  platform::DriveState DriveState() {
    platform::DriveState state;
    platform::SimulatedDrive drive = Drive();
    platform::SimulatedDrive::Lock lock(drive);
    EXPECT_EQ(drive.ReadState(state), 0u);
    return state;
  }

  std::string m_root;
  std::string m_drive;
  bool m_pseudo = false;
  std::string m_savedIni;
};

bool Has(const std::vector<std::string>& files, const std::string& name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// A small tree on one disc: the volume and the descriptor in one session;
// on a BD-R the session of the volume is burned first and the descriptor
// goes alone into a session of its own.
TEST_F(DiscBackup, ASmallTreeGoesOntoOneDisc) {
  const std::string src = m_root + "/discSmall";
  WriteAll(src + "/a.txt", TextBytes(40000, 1));
  WriteAll(src + "/sub/b.bin", RandomBytes(300000, 2));
  WriteAll(src + "/empty.txt", "");
  struct Case {
    const char* label;
    platform::MediumKind medium;
    int sessions;
  } cases[] = {{"CD-R", platform::MediumKind::CdR, 1}, {"BD-R", platform::MediumKind::BdR, 2}};
  int id = 401;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    Discs(1, c.medium);
    DiscJob job;
    job.id = id++;
    job.sources = {"C:\\discSmall"};
    Write(job);
    Service service;
    EXPECT_EQ(service.Backup(job.id), 0);
    const std::string status = Status(job);
    EXPECT_NE(status.find("KPL040; Backup Job Ended: "), std::string::npos) << status;
    EXPECT_EQ(status.find("KPL100"), std::string::npos) << status;
    EXPECT_NE(Report(job).find("Daily"), std::string::npos);

    const std::string out = m_root + "/discSmallOut" + std::to_string(job.id);
    const auto files = DiscFiles("d1", out);
    EXPECT_EQ(files, (std::vector<std::string>{"Daily.QBF", "Daily.QBS"}));
    EXPECT_EQ(Sessions("d1"), c.sessions);
    // The first session holds the volume, whatever follows it.
    EXPECT_EQ(SessionFilesText("d1", 1), c.sessions == 1 ? "Daily.QBF,Daily.QBS" : "Daily.QBF");
    const Fields descriptor = ParseSetFile("descriptor", out + "/Daily.QBS");
    EXPECT_EQ(Get(descriptor, "bad"), "");
    EXPECT_EQ(Get(descriptor, "own.0"), "E:\\Daily.QBF");
    const SetReadBack set = ReadBackSet(out + "/Daily.QBF", false, false, u"", 0);
    EXPECT_EQ(set.problem, "");
    ASSERT_NE(FindFile(set, "C:\\discSmall\\sub\\b.bin"), nullptr);
    EXPECT_EQ(FindFile(set, "C:\\discSmall\\sub\\b.bin")->data, ReadAll(src + "/sub/b.bin"));
    EXPECT_EQ(set.computerEntries, 1);
    // Ejected at the end, and the drive given free.
    EXPECT_TRUE(DriveState().trayOpen);
    EXPECT_FALSE(DriveState().locked);
  }
}

// The whole Linux tree through a disc (names of every case, links of every
// kind, hard links with a name outside the selection, a 1 GiB file of three
// data ranges, a file that is one hole, a FIFO, a name that is not UTF-8):
// it comes back as rsync -aHS copies it, and only its data was written.
TEST_F(DiscBackup, ALinuxTreeComesBackFromTheDiscAsRsyncCopiesIt) {
  const std::string src = m_root + "/discLinux";
  linuxtree_test::MakeLinuxTree(src, m_root + "/outside-disc.txt");
  const std::string copy = linuxtree_test::RsyncCopy(src, m_root + "/copyLinux");
  Discs(1);
  DiscJob job;
  job.id = 421;
  job.name = "Linux";
  job.sources = {"C:\\discLinux"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  const std::string folder = m_root + "/setLinux";
  EXPECT_EQ(DiscFiles("d1", folder), (std::vector<std::string>{"Linux.QBF", "Linux.QBS"}));
  EXPECT_LT(fs::file_size(folder + "/Linux.QBF"), 4u << 20);
  WriteRestoreJob(m_root, 521, "C:\\setLinux\\Linux.QBS", "C:\\outLinux\\", "C:\\discLinux", false);
  EXPECT_EQ(service.Restore(521), 0)
      << ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard/Restore_521.txt");
  const std::string out = m_root + "/outLinux/discLinux";
  linuxtree_test::ExpectSameAs(linuxtree_test::Walk(copy), linuxtree_test::Walk(out));
  linuxtree_test::ExpectRsyncClean(src, out);
}

struct SpanCase {
  const char* label;
  int id;
  bool lz;
  int bits;
  bool pseudo = false;  // burnt through libburn onto its stdio pseudo drive
};

class DiscSpanning : public DiscBackup, public ::testing::WithParamInterface<SpanCase> {};

// Three discs, one volume each (the span size keeps volumes small), then
// the volumes in one folder restored and compared with the source; once on
// the simulated writer, once on a real drive of libburn's stdio kind.
TEST_P(DiscSpanning, ASetOverThreeDiscsRestoresWhole) {
  const SpanCase c = GetParam();
  const std::string name = std::string("Span") + c.label;
  const std::string src = m_root + "/src" + name;
  WriteAll(src + "/big.bin", RandomBytes(4000000, 7));
  WriteAll(src + "/notes.txt", TextBytes(300000, 8));
  WriteAll(src + "/deep/er/leaf.txt", "leaf\n");
  WriteAll(src + "/empty.txt", "");
  ASSERT_EQ(RunProgram({"/usr/bin/setfattr", "-n", "user.origin", "-v", "disc", src + "/notes.txt"}).exitCode, 0);
  chmod((src + "/notes.txt").c_str(), 0600);
  for (const auto& item : fs::recursive_directory_iterator(src))
    ASSERT_EQ(RunProgram({"/usr/bin/touch", "-h", "-d", "2023-03-04 05:06:07", item.path().string()}).exitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/touch", "-d", "2023-03-04 05:06:07", src}).exitCode, 0);
  if (c.pseudo) {
    PseudoDiscs(3, 100 * 512);  // a pseudo drive's disc is a DVD+RW: room for a packet-written session
  } else {
    Discs(3);
  }
  DiscJob job;
  job.id = c.id;
  job.name = name;
  job.method = "packet-writing";
  job.spanMiB = 15;
  job.compare = true;
  job.compression = c.lz;
  if (c.bits) {
    job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
    job.keySize = c.bits;
  }
  job.sources = {"C:\\src" + name};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status << Asked();
  EXPECT_EQ(status.find("KPL135"), std::string::npos) << status;
  const std::string list = name + "_001.QBF," + name + "_002.QBF," + name + ".QBF";
  EXPECT_NE(status.find("KPL031; Backup complete with multi-files:" + list), std::string::npos) << status;
  EXPECT_NE(Report(job).find("KPL133; verify completed"), std::string::npos);

  const std::string folder = m_root + "/set" + name;
  EXPECT_EQ(DiscFiles("d1", folder), std::vector<std::string>{name + "_001.QBF"});
  EXPECT_EQ(DiscFiles("d2", folder), std::vector<std::string>{name + "_002.QBF"});
  EXPECT_EQ(DiscFiles("d3", folder), (std::vector<std::string>{name + ".QBF", name + ".QBS"}));
  EXPECT_NE(Asked().find("1 next"), std::string::npos);

  const SetReadBack set = ReadBackSet(folder + "/" + name + ".QBF", c.lz, c.bits != 0,
                                      u"c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk", c.bits);
  EXPECT_EQ(set.problem, "");
  EXPECT_EQ(set.volumes.size(), 3u);
  const StoredFile* big = FindFile(set, "C:\\src" + name + "\\big.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->pieces, 1);
  EXPECT_EQ(big->data, ReadAll(src + "/big.bin"));
  // The last volume's set end: the job's file counter (its last "File No."
  // line) and its stored bytes.
  const std::string fileNo = "KPL020; The File No.: ";
  const size_t lastNo = status.rfind(fileNo);
  ASSERT_NE(lastNo, std::string::npos) << status;
  EXPECT_EQ(set.fileCounter, std::stoll(status.substr(lastNo + fileNo.size())));
  EXPECT_GE(set.fileCounter, 3);
  EXPECT_EQ(set.totalStored, set.recordedStored);

  WriteRestoreJob(m_root, c.id + 100, "C:\\set" + name + "\\" + name + ".QBS", "C:\\out" + name + "\\",
                  "C:\\src" + name, false);
  EXPECT_EQ(service.Restore(c.id + 100), 0)
      << ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard" /
                   ("Restore_" + std::to_string(c.id + 100) + ".txt"));
  ExpectSameTree(src, m_root + "/out" + name + "/src" + name);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DiscSpanning,
                         ::testing::Values(SpanCase{"Plain", 411, false, 0}, SpanCase{"LzAes256", 412, true, 256},
                                           SpanCase{"PseudoDrive", 413, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Without a span size the volumes are as large as the discs allow (discs
// just large enough for a packet-written session). With cover printing on,
// each disc's cover is asked for when it is done: the closed volume's at the
// change, the last one's at the end.
TEST_F(DiscBackup, FullDiscsSpanTheSetInWritingOrder) {
  const std::string src = m_root + "/discFull";
  WriteAll(src + "/one.bin", RandomBytes(12000000, 11));
  WriteAll(src + "/two.bin", RandomBytes(12000000, 12));
  Discs(2, platform::MediumKind::CdR, 37600);
  DiscJob job;
  job.id = 421;
  job.name = "Full";
  job.method = "packet-writing";
  job.cover = true;
  job.sources = {"C:\\discFull"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL031; Backup complete with multi-files:Full_001.QBF,Full.QBF\r\n"), std::string::npos)
      << status;
  const std::string folder = m_root + "/setFull";
  EXPECT_EQ(DiscFiles("d1", folder), std::vector<std::string>{"Full_001.QBF"});
  EXPECT_EQ(DiscFiles("d2", folder), (std::vector<std::string>{"Full.QBF", "Full.QBS"}));
  EXPECT_GT(fs::file_size(folder + "/Full_001.QBF"), 19000000u) << "the first volume fills its disc";
  const SetReadBack set = ReadBackSet(folder + "/Full.QBF", false, false, u"", 0);
  EXPECT_EQ(set.problem, "");
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(FindFile(set, "C:\\discFull\\two.bin")->data, ReadAll(src + "/two.bin"));

  size_t covers = 0;
  for (size_t at = Asked().find("7 cover"); at != std::string::npos; at = Asked().find("7 cover", at + 1)) ++covers;
  EXPECT_EQ(covers, 2u) << Asked();
  for (int disc = 1; disc <= 2; ++disc) {
    SCOPED_TRACE(disc);
    std::string cover = ReadAll(m_root + "/shared/cover." + std::to_string(disc));
    cover.erase(std::remove(cover.begin(), cover.end(), '\0'), cover.end());
    EXPECT_NE(cover.find("title=Full"), std::string::npos) << cover;
    EXPECT_NE(cover.find("disknumber=Disk " + std::to_string(disc)), std::string::npos) << cover;
    EXPECT_NE(cover.find("description1=Full.QBF on "), std::string::npos) << cover;
  }
}

// A span size below the disc's room puts several volumes into one session
// while the disc has room to spare, then the set goes on on the next disc.
TEST_F(DiscBackup, SeveralVolumesShareASessionThenTheNextDiscFollows) {
  const std::string src = m_root + "/discShare";
  for (int i = 0; i < 12; ++i) WriteAll(src + "/part" + std::to_string(i) + ".bin", RandomBytes(800000, 21 + i));
  Discs(2, platform::MediumKind::DvdPlusR, 43100);
  DiscJob job;
  job.id = 431;
  job.name = "Share";
  job.spanMiB = 16;
  job.sources = {"C:\\discShare"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  const std::string folder = m_root + "/setShare";
  const auto first = DiscFiles("d1", folder);
  const auto second = DiscFiles("d2", folder);
  EXPECT_GE(first.size(), 2u) << "volumes in the first disc's session";
  EXPECT_EQ(Sessions("d1"), 1);
  EXPECT_TRUE(Has(second, "Share.QBF") && Has(second, "Share.QBS"));
  EXPECT_EQ(Sessions("d2"), 1);
  const SetReadBack set = ReadBackSet(folder + "/Share.QBF", false, false, u"", 0);
  EXPECT_EQ(set.problem, "");
  EXPECT_EQ(set.volumes.size(), first.size() + 1);
}

TEST_F(DiscBackup, ASecondRunAppendsToTheDiscWithItsRunNumber) {
  const std::string src = m_root + "/discAppend";
  WriteAll(src + "/a.txt", "first run");
  Discs(1);
  DiscJob job;
  job.id = 441;
  job.name = "Append";
  job.eject = false;
  job.sources = {"C:\\discAppend"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  WriteAll(src + "/b.txt", "second run");
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job, 1);
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  const std::string folder = m_root + "/setAppend";
  EXPECT_EQ(DiscFiles("d1", folder),
            (std::vector<std::string>{"Append.1.QBF", "Append.1.QBS", "Append.QBF", "Append.QBS"}));
  EXPECT_EQ(Sessions("d1"), 2);
  EXPECT_EQ(ReadBackSet(folder + "/Append.QBF", false, false, u"", 0).problem, "");
  const SetReadBack second = ReadBackSet(folder + "/Append.1.QBF", false, false, u"", 0);
  EXPECT_EQ(second.problem, "");
  EXPECT_NE(FindFile(second, "C:\\discAppend\\b.txt"), nullptr);
  // The disc held data: the medium check was asked, no erase.
  EXPECT_NE(Asked().find("10 medium"), std::string::npos);
  EXPECT_EQ(Asked().find("5 erase"), std::string::npos);
}

// A rewritable disc holding data: the write mode decides, through the
// prompt program, whether it is erased, appended to, or the job ends.
TEST_F(DiscBackup, ARewritableDiscWithDataIsErasedAppendedOrLeftByTheAnswer) {
  struct Case {
    const char* label;
    const char* mode;
    const char* answer;  // to the write-mode question
    const char* end;
    bool erased;
  } cases[] = {
      {"overwrite", "overwrite", "", "KPL040", true},
      {"ask 102", "prompt", "102", "KPL040", true},
      {"ask 2", "prompt", "2", "KPL121; User cancelled: ", false},
      {"ask other", "prompt", "1", "KPL040", false},
  };
  const std::string src = m_root + "/discRw";
  WriteAll(src + "/a.txt", "rewritable");
  const std::string saved = m_root + "/discRwSaved";
  int id = 451;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    Discs(1, platform::MediumKind::CdRw);
    Service service;
    if (!fs::exists(saved)) {
      // An earlier set on the disc, written once and put back for each case.
      DiscJob earlier;
      earlier.id = 459;
      earlier.name = "Old";
      earlier.eject = false;
      earlier.sources = {"C:\\discRw"};
      Write(earlier);
      ASSERT_EQ(service.Backup(earlier.id), 0);
      fs::create_directories(saved);
      for (const char* f : {"/d1.iso", "/d1.disc"}) fs::copy_file(m_drive + f, saved + f);
    } else {
      for (const char* f : {"/d1.iso", "/d1.disc"})
        fs::copy_file(saved + f, m_drive + f, fs::copy_options::overwrite_existing);
      fs::remove(m_root + "/shared/asked");
    }
    ASSERT_EQ(DiscFiles("d1"), (std::vector<std::string>{"Old.QBF", "Old.QBS"}));

    DiscJob job;
    job.id = id++;
    job.name = "Rw";
    job.containData = c.mode;
    job.sources = {"C:\\discRw"};
    Write(job);
    if (*c.answer) Script(std::string("overwrite ") + c.answer + "\n");
    EXPECT_EQ(service.Backup(job.id), 0);
    const std::string status = Status(job);
    EXPECT_NE(status.find(c.end), std::string::npos) << status;
    const auto files = DiscFiles("d1");
    EXPECT_EQ(Has(files, "Old.QBF"), !c.erased);
    EXPECT_EQ(Has(files, "Rw.QBF"), std::string(c.end) == "KPL040");
    EXPECT_EQ(Asked().find("5 erase") != std::string::npos, c.erased) << Asked();
  }
}

// The prompt program answers a failed erase with a drive code: the job
// ends with a write error and leaves the old set on the disc.
TEST_F(DiscBackup, AFailedEraseEndsTheJobWithAWriteError) {
  const std::string src = m_root + "/discErase";
  WriteAll(src + "/a.txt", "rewritable");
  Discs(1, platform::MediumKind::CdRw);
  Service service;
  DiscJob earlier;
  earlier.id = 471;
  earlier.name = "Old";
  earlier.eject = false;
  earlier.sources = {"C:\\discErase"};
  Write(earlier);
  ASSERT_EQ(service.Backup(earlier.id), 0);
  fs::remove(m_root + "/shared/asked");

  DiscJob job;
  job.id = 472;
  job.name = "Rw";
  job.containData = "overwrite";
  job.sources = {"C:\\discErase"};
  Write(job);
  Script("erase 1003\n");
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL133"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
  EXPECT_NE(Asked().find("5 erase"), std::string::npos) << Asked();
  const auto files = DiscFiles("d1");
  EXPECT_TRUE(Has(files, "Old.QBF"));
  EXPECT_FALSE(Has(files, "Rw.QBF"));
}

TEST_F(DiscBackup, AWriteFaultOnTheSecondDiscEndsWith1133AndLeavesTheFirstIntact) {
  const std::string src = m_root + "/discFault";
  WriteAll(src + "/data.bin", RandomBytes(1200000, 31));
  Discs(2);
  Script("next fault-write=100\n");
  DiscJob job;
  job.id = 461;
  job.name = "Fault";
  job.method = "packet-writing";
  job.spanMiB = 14;
  job.sources = {"C:\\discFault"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL133"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
  EXPECT_NE(status.find("End Job Report"), std::string::npos) << status;
  const std::string folder = m_root + "/setFault";
  EXPECT_EQ(DiscFiles("d1", folder), std::vector<std::string>{"Fault_001.QBF"});
  const Fields first = ParseSetFile("volume", folder + "/Fault_001.QBF");
  EXPECT_EQ(Get(first, "bad"), "");
  EXPECT_EQ(Num(first, "eset.last"), 0);
  // The second disc stays as it was: no partial volume, no descriptor.
  EXPECT_TRUE(DiscFiles("d2").empty());
  EXPECT_EQ(Sessions("d2"), 0);
}

TEST_F(DiscBackup, AReadFaultWhileVerifyingEndsCompletedWithErrorsAndKeepsTheSet) {
  const std::string src = m_root + "/discVerify";
  WriteAll(src + "/data.bin", RandomBytes(500000, 41));
  Discs(1);
  platform::DriveFaults faults;
  faults.readBlock = 70;
  ASSERT_EQ(Drive().SetFaults(faults), 0u);
  DiscJob job;
  job.id = 471;
  job.name = "Verify";
  job.compare = true;
  job.sources = {"C:\\discVerify"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL135; File check failed :data.bin"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL141"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
  EXPECT_NE(Report(job).find("KPL135"), std::string::npos);
  const std::string folder = m_root + "/setVerify";
  EXPECT_EQ(DiscFiles("d1", folder), (std::vector<std::string>{"Verify.QBF", "Verify.QBS"}));
  EXPECT_EQ(ReadBackSet(folder + "/Verify.QBF", false, false, u"", 0).problem, "");
}

TEST_F(DiscBackup, ACancelDuringTheWalkEndsWith1121WithoutDescriptorOrEject) {
  const std::string src = m_root + "/discCancel";
  WriteAll(src + "/a.bin", RandomBytes(500000, 51));
  WriteAll(src + "/b.bin", RandomBytes(500000, 52));
  Discs(3);
  Script("next wait\n");
  DiscJob job;
  job.id = 481;
  job.name = "Cancel";
  job.method = "packet-writing";
  job.spanMiB = 14;
  job.sources = {"C:\\discCancel"};
  Write(job);
  Service service;
  std::thread canceller([&] {
    // The job waits on the next-disc question: the cancel comes in then.
    keepline::testing::WaitUntil([&] { return fs::exists(m_root + "/shared/waiting"); }, 60);
    service.word.store(kJobCommandCancel);
    WriteAll(m_root + "/shared/go", "1");
  });
  EXPECT_EQ(service.Backup(job.id), 0);
  canceller.join();
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL121; User cancelled: "), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL100"), std::string::npos) << status;
  for (const char* disc : {"d1", "d2", "d3"}) {
    for (const std::string& f : DiscFiles(disc)) EXPECT_EQ(f.find(".QBS"), std::string::npos) << disc << " " << f;
  }
  EXPECT_FALSE(DriveState().trayOpen);
}

// Nobody at the console to act for: the job ends once, at set-up, with the
// line that says so, before a file is read or the drive is touched.
TEST_F(DiscBackup, WithoutAConsoleUserTheJobEndsOnceWith1034) {
  const std::string src = m_root + "/discNoUser";
  WriteAll(src + "/a.txt", "nobody");
  Discs(1);
  DiscJob job;
  job.id = 493;
  job.name = "NoUser";
  job.sources = {"C:\\discNoUser"};
  Write(job);
  // The seat and its session leave for this job.
  const std::string logind = m_root + "/fixture/logind";
  const std::string away = m_root + "/fixture/logind.away";
  fs::rename(logind, away);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  fs::rename(away, logind);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL034; Network drives could not be reconnected for the user: \r\nKPL100; Error end: "),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("KPL100"), status.rfind("KPL100")) << "one end: " << status;
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  EXPECT_EQ(status.find("a.txt"), std::string::npos) << status;
  EXPECT_TRUE(DiscFiles("d1").empty());
  EXPECT_EQ(Sessions("d1"), 0);
  EXPECT_FALSE(DriveState().trayOpen);
  EXPECT_FALSE(DriveState().locked);
}

TEST_F(DiscBackup, NoWriterWithTheLetterEndsWith1107) {
  const std::string src = m_root + "/discNoWriter";
  WriteAll(src + "/a.txt", "x");
  Discs(1);
  DiscJob job;
  job.id = 491;
  job.name = "NoWriter";
  job.destination = "D:\\NoWriter.QBS";
  job.sources = {"C:\\discNoWriter"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  EXPECT_NE(status.find("KPL107"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL100"), std::string::npos) << status;
  EXPECT_NE(Asked().find("1 message:No supported CD-R/RW or DVD"), std::string::npos) << Asked();
  EXPECT_TRUE(DiscFiles("d1").empty());
}

// A span size that leaves no room beside the trailer reserve would make one
// volume per buffer without end: refused before the drive is touched.
TEST_F(DiscBackup, ASpanSizeBelowTheTrailerReserveIsRefusedWith1101) {
  const std::string src = m_root + "/discTinySpan";
  WriteAll(src + "/a.txt", "tiny");
  Discs(1);
  DiscJob job;
  job.id = 492;
  job.name = "TinySpan";
  job.spanMiB = 13;
  job.sources = {"C:\\discTinySpan"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  const std::string status = Status(job);
  EXPECT_NE(status.find("The span size of 13 MB leaves no room for data beside the catalog."), std::string::npos)
      << status;
  EXPECT_NE(status.find("KPL101"), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  EXPECT_TRUE(Asked().empty()) << Asked();
  EXPECT_TRUE(DiscFiles("d1").empty());
  EXPECT_EQ(Sessions("d1"), 0);
  EXPECT_FALSE(DriveState().trayOpen);
}

// Files stored whole that need more volumes of the span size than a set can
// number (each 14 MiB volume takes about 4 MB besides its trailer's room)
// are refused before a disc is touched, with the reason and what to do.
// The large file's blocks are allocated, not written.
TEST_F(DiscBackup, ASetThatWouldNeedMoreThan255VolumesIsRefusedBeforeADiscIsWritten) {
  const std::string src = m_root + "/discManyVolumes";
  WriteAll(src + "/a.txt", "small");
  {
    struct statfs where {};
    ASSERT_EQ(::statfs(src.c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the allocation would take the machine's memory";
    const int fd = ::open((src + "/large.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int allocated = ::posix_fallocate(fd, 0, 1100000000);
    ::close(fd);
    if (allocated == EOPNOTSUPP) GTEST_SKIP() << "the test folder's file system allocates no blocks ahead";
    ASSERT_EQ(allocated, 0);
  }
  Discs(1);
  DiscJob job;
  job.id = 494;
  job.name = "ManyVolumes";
  job.spanMiB = 14;
  job.sources = {"C:\\discManyVolumes"};
  Write(job);
  Service service;
  EXPECT_EQ(service.Backup(job.id), 0);
  fs::remove(src + "/large.bin");
  const std::string why =
      "The set would need more than 255 volumes of 14 MB: choose a larger span size and run the job again.\r\n";
  const std::string status = Status(job);
  EXPECT_NE(status.find(why), std::string::npos) << status;
  EXPECT_NE(status.find("KPL122; Fatal Error!\r\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  EXPECT_NE(Report(job).find(why), std::string::npos) << Report(job);
  EXPECT_TRUE(Asked().empty()) << Asked();
  EXPECT_TRUE(DiscFiles("d1").empty());
  EXPECT_EQ(Sessions("d1"), 0);
}

TEST_F(DiscBackup, AFullDiscIsReplacedOnRetryOrEndsTheJobOnCancel) {
  for (const char* answer : {"insert", "cancel"}) {
    SCOPED_TRACE(answer);
    SetUp();
    const std::string src = m_root + "/discRetry";
    WriteAll(src + "/a.txt", "retry");
    ASSERT_EQ(Drive().CreateDisc("small", platform::MediumKind::CdR, 30000), 0u);
    ASSERT_EQ(Drive().InsertDisc("small"), 0u);
    ASSERT_EQ(Drive().CreateDisc("d2", platform::MediumKind::CdR, kCdBlocks), 0u);
    ASSERT_EQ(Drive().QueueDisc("d2"), 0u);
    Script(std::string("full ") + answer + "\n");
    DiscJob job;
    job.id = std::string(answer) == "insert" ? 495 : 496;
    job.name = "Retry";
    job.sources = {"C:\\discRetry"};
    Write(job);
    Service service;
    EXPECT_EQ(service.Backup(job.id), 0);
    const std::string status = Status(job);
    EXPECT_NE(Asked().find("1 full"), std::string::npos);
    if (std::string(answer) == "insert") {
      EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
      EXPECT_EQ(DiscFiles("d2"), (std::vector<std::string>{"Retry.QBF", "Retry.QBS"}));
    } else {
      EXPECT_NE(status.find("KPL121; User cancelled: "), std::string::npos) << status;
    }
    EXPECT_TRUE(DiscFiles("small").empty());
  }
}

TEST_F(DiscBackup, IncrementalRunsFindThePreviousMapAndChainInOrder) {
  const std::string src = m_root + "/discChain";
  WriteAll(src + "/a.txt", "first");
  WriteAll(src + "/b.txt", "stays");
  Discs(1);
  DiscJob job;
  job.id = 501;
  job.name = "Chain";
  job.minorType = "incremental_backup";
  job.eject = false;
  job.sources = {"C:\\discChain"};
  Write(job);
  Service service;
  const fs::path maps = fs::path(DataFolder(m_root)) / "Reports/Backup/Standard";
  std::vector<std::string> chain;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                  std::chrono::milliseconds(1100));
    if (run > 0) WriteAll(src + "/a.txt", "changed in run " + std::to_string(run));
    EXPECT_EQ(service.Backup(job.id), 0);
    EXPECT_NE(Status(job, run).find("KPL040"), std::string::npos) << Status(job, run);
    const std::string stem = run == 0 ? "Chain" : "Chain." + std::to_string(run);
    chain.push_back("E:\\" + stem + ".QBF");
    const Fields map = ParseSetFile("descriptor", maps / (stem + "_map.QBS"));
    ASSERT_EQ(Get(map, "bad"), "");
    ASSERT_EQ(Num(map, "chain.count"), static_cast<long long>(chain.size()));
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(Get(map, "chain." + std::to_string(i)), chain[i]);
    EXPECT_EQ(Get(ParseSetFile("volume", maps / (stem + "_map.QBF")), "bad"), "");
    const std::string folder = m_root + "/setChain" + std::to_string(run);
    DiscFiles("d1", folder);
    const SetReadBack set = ReadBackSet(folder + "/" + stem + ".QBF", false, false, u"", 0);
    EXPECT_EQ(set.problem, "");
    EXPECT_NE(FindFile(set, "C:\\discChain\\a.txt"), nullptr);
    // Later runs store only what changed since the run before.
    EXPECT_EQ(FindFile(set, "C:\\discChain\\b.txt") != nullptr, run == 0);
  }
}

// A system call on the job's own files that fails names the file and the
// system's reason in the job log, with the code, and on the status file's
// and the report's failure lines, where the job manager reads them: a map
// file in a folder that is gone or under a file, and a catalog spill file
// whose working folder is a file.
TEST_F(DiscBackup, AFailedSystemCallOnTheJobsFilesNamesTheFileAndTheSystemsReason) {
  const std::string temp = DataFolder(m_root) + "/temp";
  struct Case {
    const char* what;
    int id;
    int files;            // in the source
    const char* mapFile;  // of the job, empty for the default
    std::string named;    // the file and the reason
    bool onTheLines;      // also on the status file's and the report's lines
  };
  const Case cases[] = {
      {"a map in a folder that is gone", 521, 2, "C:\\gone\\Gone_map.QBS",
       "C:\\gone\\Gone_map.QBS.tmp: No such file or directory", false},
      {"a map under a file", 522, 2, "C:\\plainMap\\Under_map.QBS", "C:\\plainMap\\Under_map.QBS.tmp: Not a directory",
       false},
      // One entry more than the catalog holds in memory.
      {"a spill file whose folder is a file", 523, 4097, "",
       "C:" + Windows(DataFolder(m_root).substr(m_root.size())) + "\\temp\\523\\catalog.spill: Not a directory", true},
  };
  WriteAll(m_root + "/plainMap", "a file");
  fs::create_directories(DataFolder(m_root) + "/Logs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = m_root + "/discSystem" + std::to_string(c.id);
    for (int i = 0; i < c.files; ++i) WriteAll(src + "/f" + std::to_string(i), std::to_string(i));
    // The job's working folder, which it empties and makes again, a file.
    fs::create_directories(temp);
    if (c.files > 4096) WriteAll(temp + "/" + std::to_string(c.id), "a file");
    fs::remove_all(m_drive);
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1);
    DiscJob job;
    job.id = c.id;
    job.name = "System" + std::to_string(c.id);
    job.minorType = "incremental_backup";
    job.eject = false;
    job.mapFile = c.mapFile;
    job.sources = {"C:\\discSystem" + std::to_string(c.id)};
    Write(job);
    Service service;
    EXPECT_EQ(service.Backup(job.id), 0);
    fs::remove(temp + "/" + std::to_string(c.id));
    const std::string status = Status(job);
    EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
    EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
    const std::string log = ReadUtf16(DataFolder(m_root) + "/Logs/Vaultsvc.log");
    EXPECT_NE(log.find(c.named + " [LastError = "), std::string::npos) << c.named << " in\n" << log;
    if (c.onTheLines) {
      const std::string line = "KPL133; Cannot write file! " + c.named + "\r\n";
      EXPECT_NE(status.find(line + "KPL100; Error end: "), std::string::npos) << status;
      EXPECT_NE(Report(job).find(line), std::string::npos) << Report(job);
    }
  }
}

}  // namespace
