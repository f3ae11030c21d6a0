// Whole-disk backups onto the simulated writer E:, run in this process with
// the stand-in prompt program beside it (it loads the next queued disc,
// answers the write-mode questions and the message boxes from a script).
// Every disc is listed by xorriso and isoinfo and extracted by xorriso; the
// extracted images are read by the independent set reader and every stream
// compared with what mcopy and ntfscat read from the partitions.
#include "imgcore/disk/tests/WholeDiskFixture.h"
#include "imgcore/EngineSupport.h"
#include "platform/identity/UserAccount.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"
#include "platform/optical/SimulatedDrive.h"

#include <deque>

namespace {

constexpr DWORD kLargeDisc = 30000;  // blocks: 60 MB, sparse
constexpr ULONGLONG kRoomy = 40000000;
constexpr char kJobXmlHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

class OpticalDiskTest : public WholeDiskTest {
 protected:
  static inline std::string s_spanDisk;
  static inline std::map<std::string, std::string> s_spanFiles;

  // A second disk, one FAT16 partition holding 13 MB that do not shrink:
  // enough for cuts on discs whose smallest segment takes 4.8 MB.
  static void SetUpTestSuite() {
    WholeDiskTest::SetUpTestSuite();
    s_spanDisk = s_folder + "/span.img";
    s_spanFiles = {{"/BIG1.BIN", Noise(6500000, 21)}, {"/BIG2.BIN", Noise(6500000, 22)},
                   {"/NOTE.TXT", Text(100000, 23)}};
    const int lock = ::open((s_folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    if (!fs::exists(s_folder + "/span.ready")) {
      disktest::MakeSparseFile(s_spanDisk, 64ull << 20);
      disktest::Sfdisk(s_spanDisk, "label: dos\nstart=2048, size=120832, type=6\n");
      disktest::MakeFat(s_spanDisk, 2048, 120832, 16, "SPAN", {"-s", "8"});
      for (const auto& [name, content] : s_spanFiles) {
        WriteWholeFile(s_folder + "/span-put.bin", content);
        disktest::Run({"/usr/bin/mcopy", "-i", s_spanDisk + "@@" + std::to_string(2048 * 512),
                       s_folder + "/span-put.bin", "::" + name});
      }
      WriteWholeFile(s_folder + "/span.ready", "1\n");
    }
    ::close(lock);
  }

  void SetUp() override {
    WholeDiskTest::SetUp();
    UseOpticalTable(false);
    fs::create_directories(Root().Under("shared"));
    ASSERT_EQ(Drive().Create(), 0u);
    ASSERT_FALSE(keepline::testing::FindProgram("xorriso").empty());
    ASSERT_FALSE(keepline::testing::FindProgram("isoinfo").empty());
  }

  // Disk 0 lettered as in the folder tests (D: NTFS, F: FAT12, G: FAT16,
  // H: FAT32 when asked), or the span disk as G:; E: is the writer. The
  // console user is the one logind names.
  void UseOpticalTable(bool fat32Lettered, bool spanDisk = false) {
    WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
    WriteWholeFile(Root().Under("fixture/logind/sessions/c1"), "UID=" + std::to_string(m_consoleUid) + "\nUSER=" +
                                                                   m_consoleName +
                                                                   "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    fs::create_directories(Root().Under("fixture/proc"));
    std::string ini = "[drives]\nC=c\nV=var/lib\nE=;optical=var/lib/optical/e" +
                      std::string(m_pseudo ? ";burn=stdio:discs/tray.img" : "") + "\n";
    if (spanDisk) {
      ini += "G=;disk=0;partition=1\n[disks]\n0=" + s_spanDisk + "\n";
    } else {
      ini += "D=;disk=0;partition=1\nF=;disk=0;partition=5\nG=;disk=0;partition=6\n";
      if (fat32Lettered) ini += "H=;disk=0;partition=3\n";
      ini += "[disks]\n0=" + s_disk + "\n";
    }
    ini += "[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n";
    Root().WritePlatformIni(ini);
  }

  void TearDown() override {
    if (!m_madeUser.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", "-r", m_madeUser});
    WholeDiskTest::TearDown();
  }

  // An ordinary user made for the test becomes the console user (oneself
  // when not root). Whoever sits at the console handles the discs: the
  // drive's folder, its discs and the prompt program's notes are theirs.
  void OrdinaryUserAtTheConsole() {
    if (::geteuid() == 0) {
      m_madeUser = "klo" + std::to_string(::getpid());
      ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/useradd", "-m", "-d", Root().Under("home/" + m_madeUser),
                                               "-s", "/bin/sh", m_madeUser})
                    .exitCode,
                0);
    }
    auto account = ::geteuid() == 0 ? platform::LookUpUser(m_madeUser) : platform::LookUpUser(::geteuid());
    ASSERT_TRUE(account.has_value());
    m_consoleUid = account->uid;
    m_consoleGid = account->gid;
    m_consoleName = account->name;
    ::chmod(Root().Path().c_str(), 0755);  // the console user walks through it
  }
  void GiveDrivesToTheConsoleUser() {
    if (::geteuid() != 0) return;
    for (const std::string& folder : {Drive().folder(), Root().Under("shared")}) {
      ASSERT_EQ(::lchown(folder.c_str(), m_consoleUid, m_consoleGid), 0) << folder;
      for (const auto& e : fs::directory_iterator(folder))
        ASSERT_EQ(::lchown(e.path().c_str(), m_consoleUid, m_consoleGid), 0) << e.path();
    }
  }
  uid_t m_consoleUid = 0;
  gid_t m_consoleGid = 0;
  std::string m_consoleName = "root";
  std::string m_madeUser;

  platform::SimulatedDrive Drive() { return platform::SimulatedDrive(Root().Under("var/lib/optical/e")); }
  void Discs(int count, platform::MediumKind kind = platform::MediumKind::DvdPlusR, DWORD blocks = kLargeDisc) {
    for (int i = 1; i <= count; ++i) {
      const std::string name = "d" + std::to_string(i);
      ASSERT_EQ(Drive().CreateDisc(name, kind, blocks), 0u);
      ASSERT_EQ(i == 1 ? Drive().InsertDisc(name) : Drive().QueueDisc(name), 0u);
    }
  }
  void Script(const std::string& lines) { WriteWholeFile(Root().Under("fixture/disc_script"), lines); }
  std::string Asked() {
    const std::string path = Root().Under("shared/asked");
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }
  std::string Image(const std::string& disc) {
    return m_pseudo ? Root().Under("discs/" + disc + ".img") : Drive().ImagePath(disc);
  }
  // E: as a real drive through libburn on its stdio pseudo drive (set before
  // UseOpticalTable): the disc d1 is a file of that many blocks in it.
  void PseudoDisc(DWORD blocks) {
    m_pseudo = true;
    fs::create_directories(Root().Under("discs"));
    std::ofstream(Image("d1"), std::ios::binary).close();
    fs::resize_file(Image("d1"), uint64_t(blocks) * 2048);
    fs::create_symlink(Image("d1"), Root().Under("discs/tray.img"));
  }
  // The sessions of the disc in E: as the drive library reads them.
  size_t SessionsInTheDrive() {
    platform::CDReader_Init(128, nullptr);
    int count = -1;
    auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
    for (int i = 0; i < platform::CDReader_GetNumDevices(); ++i) {
      platform::DRIVE_INFO drive{};
      platform::CDrive* d = platform::CDReader_GetDrive(i);
      if (d && d->GetDriveInfo(&drive) == 0 && drive.driveLetter == 'E')
        d->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 0);
    }
    platform::CDReader_Deinit();
    return static_cast<size_t>(count);
  }
  bool m_pseudo = false;
  void OneLargeDisc();
  platform::DiscInfo Disc(const std::string& name) {
    platform::DiscInfo disc;
    EXPECT_EQ(Drive().ReadDisc(name, disc), 0u);
    return disc;
  }

  struct OpticalJob : Job {
    OpticalJob() { destinations = {"E:\\Disk0.QPS"}; }
    std::string containData = "append";
    std::string method = "track-at-once";
  };
  void WriteOpticalJob(const OpticalJob& job) {
    std::string xml = std::string(kJobXmlHead) + "<job_def id=\"" + std::to_string(job.id) + "\" name=\"" + job.name +
                      "\" major_type=\"image\" minor_type=\"completed_backup\"" +
                      (job.bootable ? " image_type=\"emergency\"" : "") + " compression=\"" +
                      (job.compression ? "1" : "0") + "\" verification=\"" + (job.verify ? "1" : "0") +
                      "\"><source><host name=\"local\"><filesystem><node hd_number=\"" + job.hdNumber +
                      "\"/></filesystem></host></source><destination media=\"optical\">";
    for (const auto& d : job.destinations) xml += "<path value=\"" + d + "\"/>";
    xml += "</destination><optical_disk eject=\"0\" contain_data=\"" + job.containData + "\" method=\"" +
           job.method + "\" name=\"KEEPLINE\" speed=\"8\"/></job_def>\n";
    WriteWholeFile(Data("jobs/" + std::to_string(job.id) + ".bjf"), xml);
  }

  // Runs the job in this process without the waits; `free` answers the
  // disc measures in order (then the drive's own measure: roomy discs).
  int RunOptical(const OpticalJob& job, std::deque<ULONGLONG> free = {}) {
    WriteOpticalJob(job);
    CFerrow32Doc doc;
    JobCommandWord own{0};
    doc.m_disc.sleep = [this, &own](DWORD ms) {
      m_slept.push_back(ms);
      if (m_onSleep) m_onSleep(ms, own);
    };
    if (!free.empty()) {
      doc.m_disc.measureFree = [free](ULONGLONG* bytes) mutable -> DWORD {
        *bytes = free.empty() ? kRoomy : free.front();
        if (!free.empty()) free.pop_front();
        return 0;
      };
    }
    CLogLock lock;
    JobRunControl context;
    context.commandWord = &own;
    context.logLock = &lock;
    int result = -2;
    EXPECT_EQ(imgcore::RunDiskBackupJob(doc, &context, static_cast<DWORD>(job.id), &result), 0);
    return result;
  }

  std::string Xorriso(const std::string& disc) {
    return keepline::testing::RunProgram({"/usr/bin/xorriso", "-indev", "stdio:" + Image(disc), "-ls", "/"}, 60).output;
  }
  std::string Isoinfo(const std::string& disc) {
    return keepline::testing::RunProgram({"/usr/bin/isoinfo", "-i", Image(disc), "-R", "-f"}, 60).output;
  }
  // The disc's files as xorriso extracts them, in a folder of their own.
  std::string Extract(const std::string& disc) {
    const std::string out = Root().Under("extract-" + disc);
    fs::remove_all(out);
    auto r = keepline::testing::RunProgram(
        {"/usr/bin/xorriso", "-osirrox", "on", "-indev", "stdio:" + Image(disc), "-extract", "/", out}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return out;
  }
  static bool Lists(const std::string& listing, const std::string& name) {
    std::string a = listing, b = name;
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return a.find(b) != std::string::npos;
  }

  // Reads the span disk's image G from the folders and compares its streams with the files.
  Json CheckSpanImage(const std::vector<std::string>& folders, const std::string& last) {
    const std::string out = Root().Under("decoded-span");
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> args = {"qpf", last, out};
    args.insert(args.end(), folders.begin(), folders.end());
    const Json image = Reader(args);
    std::multiset<std::string> decoded, expected;
    for (const std::string& record : image.All("record")) decoded.insert(ReadWholeFile(out + "/" + record + ".bin"));
    for (const auto& [name, content] : s_spanFiles) {
      EXPECT_TRUE(disktest::Run({"/usr/bin/mcopy", "-n", "-i", s_spanDisk + "@@" + std::to_string(2048 * 512),
                                 "::" + name, "-"}) == content)
          << name;
      expected.insert(content);
    }
    EXPECT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected) << "the decoded streams differ from the partition's files";
    return image;
  }

  // The disc's last session boots the image: xorriso reports its El Torito
  // catalog and a no-emulation boot image whose blocks hold `boot`, and
  // isoinfo finds the boot record in the descriptors a reader looks at first.
  void CheckBootImage(const std::string& disc, const std::string& boot) {
    const auto report = keepline::testing::RunProgram(
        {"/usr/bin/xorriso", "-indev", "stdio:" + Image(disc), "-report_el_torito", "plain"}, 60);
    EXPECT_EQ(report.exitCode, 0) << report.output;
    EXPECT_NE(report.output.find("El Torito catalog"), std::string::npos) << report.output;
    EXPECT_NE(report.output.find("El Torito cat path : /BOOT.CAT"), std::string::npos) << report.output;
    EXPECT_NE(report.output.find("El Torito img path :   1  /Winpex86.iso"), std::string::npos) << report.output;
    // "El Torito boot img :   1  BIOS  y   none  0x0000  0x00      4   <lba>"
    const size_t at = report.output.find("El Torito boot img :");
    ASSERT_NE(at, std::string::npos) << report.output;
    std::istringstream line(report.output.substr(at + 20, report.output.find('\n', at) - at - 20));
    std::vector<std::string> fields;
    for (std::string f; line >> f;) fields.push_back(f);
    ASSERT_EQ(fields.size(), 8u) << report.output;
    EXPECT_EQ(fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[6], "BIOS y none 4") << report.output;
    const unsigned long lba = std::stoul(fields[7]);
    const std::string image = ReadWholeFile(Image(disc));
    ASSERT_GE(image.size(), lba * 2048 + boot.size());
    EXPECT_TRUE(image.compare(lba * 2048, boot.size(), boot) == 0) << "the boot image's blocks differ";
    const std::string out = Extract(disc);
    EXPECT_EQ(ReadWholeFile(out + "/Winpex86.iso"), boot);
    const auto info = keepline::testing::RunProgram({"/usr/bin/isoinfo", "-d", "-i", Image(disc)}, 60);
    EXPECT_NE(info.output.find("El Torito VD version 1 found"), std::string::npos) << info.output;
  }

  // Every wait of the job, and what a test does at each.
  std::vector<DWORD> m_slept;
  std::function<void(DWORD, JobCommandWord&)> m_onSleep;

  std::string TempFolder() { return Data("HDTEMP"); }
  // What went wrong, for a failing check: the questions asked.
  std::string Why() { return "\nasked:\n" + Asked(); }
};

// One large disc: every image and the set file, each in a session of its
// own; on the simulated writer and on a real drive of libburn's stdio kind.
TEST_F(OpticalDiskTest, OneLargeDiscHoldsEveryImageAndTheSetFileBurntLast) {
  UseOpticalTable(true);
  Discs(1);
  OneLargeDisc();
}

TEST_F(OpticalDiskTest, OneLargeDiscThroughLibburnHoldsEveryImageAndTheSetFileBurntLast) {
  PseudoDisc(kLargeDisc);
  UseOpticalTable(true);
  OneLargeDisc();
}

void OpticalDiskTest::OneLargeDisc() {
  // A crashed earlier run of this job left its temporary set file.
  fs::create_directories(TempFolder());
  WriteWholeFile(TempFolder() + "/1.QPS", "stale");
  OpticalJob job;
  job.verify = true;
  ASSERT_EQ(RunOptical(job), 0) << ReportText() << Why();
  const std::string report = ReportText();
  EXPECT_NE(report.find("KPL133; verify completed"), std::string::npos) << report;
  EXPECT_EQ(report.find("KPL134"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL040; Backup Job Ended:"), std::string::npos) << report;
  EXPECT_EQ(Asked().find("next"), std::string::npos) << Asked();

  // The temporary folder is the job's alone, and empty again.
  struct stat st {};
  ASSERT_EQ(::stat(TempFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(TempFolder()));

  const std::string listing = Xorriso("d1"), iso = Isoinfo("d1");
  for (const char* name : {"Disk0_D.QPF", "Disk0_F.QPF", "Disk0_G.QPF", "Disk0_H.QPF", "Disk0.QPS"}) {
    EXPECT_TRUE(Lists(listing, name)) << name << "\n" << listing;
    EXPECT_TRUE(Lists(iso, name)) << name << "\n" << iso;
  }
  // The set file is the disc's last session.
  EXPECT_EQ(m_pseudo ? SessionsInTheDrive() : Disc("d1").sessions.size(), 5u);

  const std::string out = Extract("d1");
  const Json set = Reader({"qps", out + "/Disk0.QPS"});
  EXPECT_EQ(set.All("imaged"), (std::vector<std::string>{"1", "0", "1", "1", "1"}));
  const auto names = set.All("name");
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "E:\\\\Disk0_D.QPF");
  EXPECT_EQ(names[2], "E:\\\\Disk0_H.QPF");
  for (const auto& [letter, partition] : std::vector<std::pair<std::string, std::string>>{
           {"D", "ntfs"}, {"F", "fat12"}, {"G", "fat16"}, {"H", "fat32"}}) {
    SCOPED_TRACE(partition);
    const Json image = CheckImage(out + "/Disk0_" + letter + ".QPF", partition, {out});
    EXPECT_EQ(image.One("multi"), "0");
    EXPECT_EQ(image.One("disk_record_bytes"), "164");
  }
}

TEST_F(OpticalDiskTest, CutsGoOnTheSameDiscWhileItHasRoomAndOntoNewDiscsWhenFull) {
  UseOpticalTable(false, true);
  Discs(3);
  OpticalJob job;
  job.verify = true;
  // d1 with exactly 6 MiB is refused; d2 with one byte more is taken. After
  // the first cut 6,293,505 bytes keep the next segment on d2; after the
  // second, 6,293,504 do not, and d3 takes the rest.
  const int result = RunOptical(job, {6291456, 6291457, 6293505, 6291457, 6293504});
  ASSERT_EQ(result, 0) << ReportText() << Why() << Asked();
  const std::string asked = Asked();
  EXPECT_NE(asked.find("1 full"), std::string::npos) << asked;
  EXPECT_NE(asked.find("1 next"), std::string::npos) << asked;
  EXPECT_EQ(Disc("d1").state, platform::DiscState::Blank);
  EXPECT_EQ(Disc("d2").sessions.size(), 2u);
  EXPECT_EQ(Disc("d3").sessions.size(), 2u);
  const std::string two = Xorriso("d2"), three = Xorriso("d3");
  EXPECT_TRUE(Lists(two, "Disk0_G_001.QPF") && Lists(two, "Disk0_G_002.QPF")) << two;
  EXPECT_TRUE(Lists(three, "Disk0_G.QPF") && Lists(three, "Disk0.QPS")) << three;
  EXPECT_TRUE(Lists(Isoinfo("d2"), "Disk0_G_002.QPF"));
  EXPECT_NE(ReportText().find("KPL133; verify completed"), std::string::npos) << ReportText() << Why();

  // Each disc reads alone: its segments' tails carry their numbers.
  const std::string a = Extract("d2"), b = Extract("d3");
  for (const std::string& segment : {a + "/Disk0_G_001.QPF", a + "/Disk0_G_002.QPF"}) {
    EXPECT_TRUE(fs::exists(segment)) << segment;
  }
  const Json image = CheckSpanImage({a, b}, b + "/Disk0_G.QPF");
  EXPECT_EQ(image.All("number"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(image.One("multi"), "1");
}

// BD-R in random recording, written by packets: each segment's data go to
// the session's virtual file, whose writes skip the drive's link blocks, and
// the file of the segment's name holds only its tail, with a DLBA record and
// one LINK record per skipped range. The independent reader takes the data
// from the disc image through those records alone.
TEST_F(OpticalDiskTest, RandomWriteDiscsKeepTheDataInTheVirtualFileAndItsLinksInTheTail) {
  UseOpticalTable(false, true);
  platform::DriveState state;
  ASSERT_EQ(Drive().ReadState(state), 0u);
  state.randomLinks = platform::BlockLayout{240, 7};
  ASSERT_EQ(Drive().WriteState(state), 0u);
  Discs(2, platform::MediumKind::BdRRrm);
  OpticalJob job;
  job.verify = true;
  job.method = "packet-Writing";
  // d1 takes two segments, d2 the last one and the set file.
  ASSERT_EQ(RunOptical(job, {6291457, 6293505, 6291457, 6293504}), 0) << ReportText() << Why();
  EXPECT_NE(ReportText().find("KPL133; verify completed"), std::string::npos) << ReportText() << Why();
  EXPECT_EQ(ReportText().find("KPL134"), std::string::npos) << ReportText();
  const std::string one = Xorriso("d1"), two = Xorriso("d2");
  EXPECT_TRUE(Lists(one, "Disk0_G_001.QPF") && Lists(one, "Disk0_G_002.QPF")) << one;
  EXPECT_TRUE(Lists(two, "Disk0_G.QPF") && Lists(two, "Disk0.QPS")) << two;
  EXPECT_TRUE(Lists(Isoinfo("d1"), "Disk0_G_002.QPF"));
  const std::string a = Extract("d1"), b = Extract("d2");
  // The files hold tails only: the 13 MB lie outside the directory.
  for (const std::string& f : {a + "/Disk0_G_001.QPF", a + "/Disk0_G_002.QPF", b + "/Disk0_G.QPF"}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_LT(fs::file_size(f), 200000u) << f;
  }
  const Json image = CheckSpanImage({a + "@" + Image("d1"), b + "@" + Image("d2")}, b + "/Disk0_G.QPF");
  EXPECT_EQ(image.All("number"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(image.All("random"), (std::vector<std::string>{"1", "1", "1"}));
  for (const std::string& links : image.All("links")) EXPECT_GT(std::stoi(links), 2) << links;
  // The set file stays a plain file.
  const Json set = Reader({"qps", b + "/Disk0.QPS"});
  EXPECT_EQ(set.All("imaged"), (std::vector<std::string>{"1"}));

  // A changed block of the virtual file's data on a BD-RE fails the read-back.
  fs::remove_all(Root().Under("var/lib/optical/e"));
  fs::remove_all(Data("Reports"));
  ASSERT_EQ(Drive().Create(state), 0u);
  Discs(1, platform::MediumKind::BdRe);
  platform::DriveFaults faults;
  faults.changedBlock = 64;  // the session's first block after its 32 header blocks
  ASSERT_EQ(Drive().SetFaults(faults), 0u);
  EXPECT_EQ(RunOptical(job), 1135) << ReportText() << Why();
  EXPECT_NE(ReportText().find("KPL135; File check failed :"), std::string::npos) << ReportText();
}

TEST_F(OpticalDiskTest, AWriteFaultAnsweredRetryResumesOnAFreshDisc) {
  UseOpticalTable(false, true);
  Discs(3);
  // d2 fails at its 300th block; Retry takes d3 without the fault.
  Script("next fault-write=300\nmessage retry\nbusy insert-clear\n");
  OpticalJob job;
  job.verify = true;
  ASSERT_EQ(RunOptical(job, {6291457, 6293504}), 0) << ReportText() << Why() << Asked();
  EXPECT_EQ(Disc("d1").sessions.size(), 1u) << "the first disc is not written again";
  EXPECT_EQ(Disc("d2").state, platform::DiscState::Blank);
  EXPECT_TRUE(Disc("d2").sessions.empty());
  const std::string one = Extract("d1"), three = Extract("d3");
  EXPECT_TRUE(fs::exists(one + "/Disk0_G_001.QPF"));
  const Json image = CheckSpanImage({one, three}, three + "/Disk0_G.QPF");
  EXPECT_EQ(image.All("number"), (std::vector<std::string>{"1", "2"}));
  EXPECT_NE(ReportText().find("KPL133; verify completed"), std::string::npos) << ReportText() << Why();
}

// A stream cut across two discs is read back piece by piece: its first
// piece when the first disc is verified, the rest from where that check
// stopped once the next disc holds it. A block changed in the continued
// piece on the later disc fails the job and names the stream, for stored
// and imploded streams alike. A block changed in its first piece fails the
// first disc's verification: the job still burns the rest of the image,
// and then fails.
TEST_F(OpticalDiskTest, AStreamCutAcrossDiscsIsReadBackOnEach) {
  UseOpticalTable(false, true);
  struct Case {
    const char* what;
    bool compressed;
    bool firstDisc;  // the changed block lies on the first disc, else on the second
  };
  for (const Case& k : {Case{"stored, second disc", false, false}, Case{"imploded, second disc", true, false},
                        Case{"imploded, first disc", true, true}}) {
    SCOPED_TRACE(k.what);
    fs::remove_all(Root().Under("var/lib/optical/e"));
    fs::remove_all(Data("Reports"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(2);
    // Block 64 is a disc's first data block (after the session's 32 header
    // blocks from block 32): on the first disc the cut stream's first
    // block, on the second the first block of the piece that continues it.
    // The fault is the drive's: it is set or cleared when the second disc is
    // asked for.
    platform::DriveFaults faults;
    faults.changedBlock = 64;
    if (k.firstDisc) {
      ASSERT_EQ(Drive().SetFaults(faults), 0u);
    }
    m_onSleep = [&](DWORD ms, JobCommandWord&) {
      if (ms == imgcore::kDiscWaitAfterNewDiscMs) {
        ASSERT_EQ(Drive().SetFaults(k.firstDisc ? platform::DriveFaults{} : faults), 0u);
      }
    };
    OpticalJob job;
    job.verify = true;
    job.compression = k.compressed;
    EXPECT_EQ(RunOptical(job, {6291457, 6293504}), 1135) << ReportText() << Why();
    m_onSleep = nullptr;
    const std::string report = ReportText();
    // The rest of the image, and no set file after the failure.
    EXPECT_EQ(Disc("d2").sessions.size(), 1u);
    // The one stream that differs is the cut one, on the disc that holds the block.
    const size_t failed = report.find("File check failed :G:\\BIG1.BIN");
    ASSERT_NE(failed, std::string::npos) << report;
    EXPECT_EQ(report.find("File check failed :G:"), failed) << report;
    EXPECT_EQ(report.find("File check failed :G:", failed + 1), std::string::npos) << report;
    const size_t completed = report.find("KPL133; verify completed");
    ASSERT_NE(completed, std::string::npos) << report;
    EXPECT_EQ(completed < failed, !k.firstDisc) << report;
    EXPECT_NE(report.find("KPL134; verify failed!", failed), std::string::npos) << report;
  }
}

// The same with an ordinary user at the console, who changes the discs and
// answers the questions in their own session; the job writes as the
// service.
TEST_F(OpticalDiskTest, AnOrdinaryUserAtTheConsoleChangesTheDiscsAndAnswers) {
  OrdinaryUserAtTheConsole();
  UseOpticalTable(false, true);
  Discs(3);
  GiveDrivesToTheConsoleUser();
  Script("next fault-write=300\nmessage retry\nbusy insert-clear\n");
  OpticalJob job;
  job.verify = true;
  ASSERT_EQ(RunOptical(job, {6291457, 6293504}), 0) << ReportText() << Why() << Asked();
  // The prompt program ran as the console user.
  struct stat st {};
  ASSERT_EQ(::stat(Root().Under("shared/asked").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, m_consoleUid);
  EXPECT_NE(Asked().find("next"), std::string::npos) << Asked();
  EXPECT_EQ(Disc("d1").sessions.size(), 1u);
  EXPECT_TRUE(Disc("d2").sessions.empty());
  const std::string one = Extract("d1"), three = Extract("d3");
  const Json image = CheckSpanImage({one, three}, three + "/Disk0_G.QPF");
  EXPECT_EQ(image.All("number"), (std::vector<std::string>{"1", "2"}));
  EXPECT_NE(ReportText().find("KPL133; verify completed"), std::string::npos) << ReportText() << Why();
}

TEST_F(OpticalDiskTest, AWriteFaultAnsweredCancelEndsTheJobWithNothingMoreWritten) {
  UseOpticalTable(false, true);
  Discs(3);
  Script("next fault-write=300\nmessage cancel\n");
  OpticalJob job;
  ASSERT_EQ(RunOptical(job, {6291457, 6293504}), 1121) << ReportText() << Why();
  EXPECT_NE(ReportText().find("KPL121"), std::string::npos) << ReportText() << Why();
  EXPECT_EQ(Disc("d1").sessions.size(), 1u);
  EXPECT_TRUE(Disc("d2").sessions.empty());
  EXPECT_EQ(Disc("d3").state, platform::DiscState::Blank);
  EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(OpticalDiskTest, ADiscThatDoesNotReadBackFailsTheJob) {
  struct Case {
    const char* what;
    bool changed;
    int result;
  };
  for (const Case& c : {Case{"changed block", true, 1135}, Case{"read fault", false, 1132}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Root().Under("var/lib/optical/e"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1);
    // Block 64 is the first data block of the first segment (after the
    // session's 32 header blocks from block 32).
    platform::DriveFaults faults;
    (c.changed ? faults.changedBlock : faults.readBlock) = 64;
    ASSERT_EQ(Drive().SetFaults(faults), 0u);
    OpticalJob job;
    job.verify = true;
    EXPECT_EQ(RunOptical(job), c.result) << ReportText() << Why();
    const std::string report = ReportText();
    EXPECT_NE(report.find("KPL135; File check failed :"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL134; verify failed!"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL100; Error end"), std::string::npos) << report;
    fs::remove_all(Data("Reports"));
  }
}

// A disc that holds data: append writes after it without asking, ask mode
// answered Cancel ends before anything is written, overwrite confirms and
// erases the disc first. With nobody at the console to answer, ask mode
// appends and overwrite ends asking for a blank disc: an unanswered
// question never erases a disc.
TEST_F(OpticalDiskTest, WriteModesOnADiscWithData) {
  struct Case {
    const char* mode;
    const char* script;
    int result;
    bool oldKept;
    const char* asked;
    bool nobody = false;
  };
  const Case cases[] = {
      {"APPEND", "", 0, true, nullptr},
      {"ask", "overwrite 2\n", 1121, true, "4 overwrite"},
      {"OVERWRITE", "", 0, false, "6 warning"},
      {"ask", "", 0, true, nullptr, true},
      {"OVERWRITE", "", 1150, true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(Root().Under("var/lib/optical/e"));
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1, platform::MediumKind::DvdPlusRw);
    disktest::BurnOldFile();
    Script(c.script);
    OpticalJob job;
    job.containData = c.mode;
    const std::string logind = Root().Under("fixture/logind"), away = Root().Under("fixture/logind.away");
    if (c.nobody) fs::rename(logind, away);
    EXPECT_EQ(RunOptical(job), c.result) << ReportText() << Why();
    if (c.nobody) fs::rename(away, logind);
    const std::string asked = Asked();
    if (c.asked) {
      EXPECT_NE(asked.find(c.asked), std::string::npos) << asked;
    }
    if (!c.asked) {
      EXPECT_EQ(asked.find("overwrite"), std::string::npos) << asked;
    }
    if (c.nobody) {
      EXPECT_TRUE(asked.empty()) << asked;
    }
    if (c.result == 1150) {
      const std::string report = ReportText();
      const std::size_t why = report.find("KPL150; Please insert a blank disc.");
      EXPECT_NE(why, std::string::npos) << report;
      EXPECT_NE(report.find("KPL100; Error end: ", why), std::string::npos) << report;
    }
    const std::string listing = Xorriso("d1");
    EXPECT_EQ(Lists(listing, "OLD.TXT"), c.oldKept) << listing;
    EXPECT_EQ(Lists(listing, "Disk0.QPS"), c.result == 0) << listing;
    fs::remove_all(Data("Reports"));
  }
}

// A DVD-RW is formatted on the job's thread before it is written: a blank
// one through the format dialog, its waits the job's; one with data taken
// for appending keeps its data and is not erased. A cancelled job ends the
// format with 1121 and writes nothing.
TEST_F(OpticalDiskTest, ADvdRwIsFormattedBeforeUseAndNeverErasedWithoutAnAnswer) {
  struct Case {
    const char* what;
    bool withData;
    bool cancel;
    int result;
  };
  for (const Case& c : {Case{"blank", false, false, 0}, Case{"with data, append", true, false, 0},
                        Case{"cancelled while formatting", false, true, 1121}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Root().Under("var/lib/optical/e"));
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    fs::remove_all(Data("Reports"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1, platform::MediumKind::DvdMinusRw);
    if (c.withData) disktest::BurnOldFile();
    ASSERT_FALSE(Disc("d1").formatted);
    m_slept.clear();
    // The job is cancelled during the wait after FORMAT UNIT.
    m_onSleep = [&](DWORD ms, JobCommandWord& word) {
      if (c.cancel && ms == 5000) word.store(kJobCommandCancel);
    };
    OpticalJob job;
    job.verify = true;
    EXPECT_EQ(RunOptical(job), c.result) << ReportText() << Why();
    m_onSleep = nullptr;
    const bool formatWait = std::count(m_slept.begin(), m_slept.end(), 5000u) == 1;
    EXPECT_EQ(formatWait, !c.withData);
    EXPECT_EQ(Disc("d1").formatted, !c.withData);
    EXPECT_TRUE(Asked().empty()) << "nothing was asked of the console: " << Asked();
    const std::string listing = Xorriso("d1");
    EXPECT_EQ(Lists(listing, "OLD.TXT"), c.withData) << listing;
    EXPECT_EQ(Lists(listing, "Disk0.QPS"), c.result == 0) << listing;
    if (c.result == 0) {
      EXPECT_NE(ReportText().find("KPL133; verify completed"), std::string::npos) << ReportText();
    }
  }
}

// An emergency job's discs boot: the first session places the recovery
// environment's boot image behind an El Torito catalog, and every later
// session (the segments, the set file) carries the boot record on.
TEST_F(OpticalDiskTest, AnEmergencyJobsDiscBootsTheRecoveryImage) {
  const std::string boot = Noise(300000, 31);
  WriteWholeFile(Data("Boot/Winpex86.iso"), boot);
  Discs(1);
  OpticalJob job;
  job.bootable = true;
  ASSERT_EQ(RunOptical(job), 0) << ReportText() << Why();
  EXPECT_GT(Disc("d1").sessions.size(), 1u);
  const std::string listing = Xorriso("d1");
  EXPECT_TRUE(Lists(listing, "Disk0.QPS") && Lists(listing, "Disk0_D.QPF")) << listing;
  CheckBootImage("d1", boot);
  EXPECT_FALSE(Lists(listing, "Winpex86~")) << "the boot image is on the disc once\n" << listing;
  // The image's room was kept free: the budget left it out.
  EXPECT_EQ(ReportText().find("KPL134"), std::string::npos) << ReportText();
}

// A bootable disc without an image: the boot image alone, percent lines 1
// to 99 and one more 99, and the report's two lines.
TEST_F(OpticalDiskTest, ABootOnlyDiscHoldsTheBootImageAlone) {
  const std::string boot = Noise(70000, 32);
  WriteWholeFile(Data("Boot/Winpex86.iso"), boot);
  Discs(1, platform::MediumKind::CdR);
  const std::string reportPath = Data("boot-report.txt");
  {
    CFerrow32Doc doc;
    doc.m_disc.sleep = [](DWORD) {};
    doc.m_disc.letter = u'E';
    doc.m_disc.bootable = true;
    doc.m_disc.bootImage = imgcore::GetAppDataFolder() + u"\\Boot\\Winpex86.iso";
    doc.m_progressReport = platform::CreateFileW(imgcore::GetAppDataFolder() + u"\\boot-report.txt",
                                                 GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(doc.m_progressReport.IsValid());
    EXPECT_EQ(doc.ImagePartitionToDisc(nullptr, CString(), 1, nullptr, nullptr), 0);
    doc.m_progressReport.Close();
    doc.m_disc.Release();
  }
  const std::string report = disktest::Utf16FileText(ReadWholeFile(reportPath));
  EXPECT_NE(report.find("Create bootable CD/DVD..."), std::string::npos) << report;
  EXPECT_NE(report.find("Create bootable CD/DVD successfull."), std::string::npos) << report;
  std::vector<int> percents;
  for (size_t at = report.find("KPL024; Percent: "); at != std::string::npos;
       at = report.find("KPL024; Percent: ", at + 1)) {
    percents.push_back(std::stoi(report.substr(at + 17)));
  }
  std::vector<int> expected;
  for (int p = 1; p <= 99; ++p) expected.push_back(p);
  expected.push_back(99);
  EXPECT_EQ(percents, expected);
  const platform::DiscInfo disc = Disc("d1");
  EXPECT_EQ(disc.sessions.size(), 1u);
  CheckBootImage("d1", boot);
  const std::string listing = Xorriso("d1");
  EXPECT_FALSE(Lists(listing, ".QPF")) << listing;
}

TEST_F(OpticalDiskTest, DestinationsThatNameNoOpticalDriveOrNoWriterAreRefused) {
  Discs(1);
  for (const char* destination : {"C:\\sets\\Disk0.QPS", "E:\\..\\Disk0.QPS", "E:\\a/b.QPS", "E:\\sub\\Disk0.QPS",
                                  "E:", "Q:\\Disk0.QPS"}) {
    SCOPED_TRACE(destination);
    OpticalJob job;
    job.destinations = {destination};
    EXPECT_EQ(RunOptical(job), 1124) << ReportText() << Why();
    fs::remove_all(Data("Reports"));
  }
  EXPECT_EQ(Disc("d1").state, platform::DiscState::Blank);

  // A drive of the table that cannot write: one message, 1107.
  platform::DriveState state;
  ASSERT_EQ(Drive().ReadState(state), 0u);
  state.writer = false;
  ASSERT_EQ(Drive().WriteState(state), 0u);
  OpticalJob job;
  EXPECT_EQ(RunOptical(job), 1107) << ReportText() << Why();
  const std::string asked = Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
  EXPECT_NE(asked.find("1 message:No supported"), std::string::npos) << asked;
  EXPECT_NE(ReportText().find("KPL107"), std::string::npos) << ReportText() << Why();
  EXPECT_TRUE(fs::is_empty(TempFolder()));
}

}  // namespace
