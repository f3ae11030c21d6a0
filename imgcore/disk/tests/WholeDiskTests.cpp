// Whole-disk backups of a disk image made by sfdisk, mkfs.fat (FAT12, 16
// and 32) and mkntfs, filled with mtools and ntfscp, into folders and a
// network place. Every set is read back by the reader of the test tree
// (wholedisk_reader.py, written from the format tables alone): the set file
// from its end, each partition image segment by segment, every stream
// decoded and found among the files that mcopy and ntfscat read from the
// partitions.
#include "imgcore/disk/tests/WholeDiskFixture.h"

namespace {

// A default Job runs with compression and without a password, which the first two report lines and
// the password fields of the set file both confirm.
TEST_F(WholeDiskTest, OnlyLetteredPartitionsAreImagedAndTheSetFileListsThemAll) {
  ASSERT_EQ(RunInProcess(Job{}), 0) << ReportText();
  const std::string report = ReportText();
  EXPECT_NE(report.find("KPL008; Compression : YES"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL009; Data Encryption: NO"), std::string::npos);
  EXPECT_NE(report.find("KPL040; Backup Job Ended:"), std::string::npos) << report;
  EXPECT_NE(report.find("End Job Report"), std::string::npos);

  const Json set = Reader({"qps", Sets("Disk.QPS")});
  EXPECT_EQ(set.One("disk_bytes"), std::to_string(1ull << 30)) << "rounded down to whole GiB";
  EXPECT_EQ(set.One("password_bytes"), "0");
  EXPECT_EQ(set.One("password_flag"), "0");
  // The lists run in parallel: the same index in each describes one entry of the set file. 68, 70
  // and 71 are the ASCII codes of D, F and G. The second entry has a space for its letter and the
  // third has zero, and neither is imaged. File system 3 goes with the NTFS partition and 1 with
  // the two FAT ones.
  EXPECT_EQ(set.All("imaged"), (std::vector<std::string>{"1", "0", "0", "1", "1"}));
  EXPECT_EQ(set.All("letter"), (std::vector<std::string>{"68", "32", "0", "70", "71"}));
  EXPECT_EQ(set.All("file_system"), (std::vector<std::string>{"3", "0", "0", "1", "1"}));
  const auto names = set.All("name");
  ASSERT_EQ(names.size(), 5u);
  // Four backslashes in the literal make two in the string: the value is compared in its escaped
  // JSON form, where one path separator takes two characters. An entry that is not imaged has an
  // empty name.
  EXPECT_EQ(names[0], "C:\\\\sets\\\\Disk_D.QPF");
  EXPECT_EQ(names[1], "");
  EXPECT_EQ(names[4], "C:\\\\sets\\\\Disk_G.QPF");
  // The partition-table area starts with the disk's own first sector.
  std::string mbr = disktest::ReadRange(s_disk, 0, 512), hex;
  // The bytes are read as unsigned char because they index the digit table. As a signed char, 0xAA
  // would be -86, and shifting it right by 4 would give a negative index. Unsigned, it yields 10
  // and 10, hence "aa".
  for (unsigned char ch : mbr) {
    const char* digits = "0123456789abcdef";
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  EXPECT_EQ(set.One("mbr"), hex);
  // The sum is 1 + 4 + 2 + 1 = 8, so a change in the layout of the test disk's logical partitions
  // changes this number too.
  EXPECT_EQ(std::stoi(set.One("table_blocks")), 8) << "the MBR, its four entries, then 2 and 1 of the logical tables";

  for (const auto& [letter, partition] :
       std::vector<std::pair<std::string, std::string>>{{"D", "ntfs"}, {"F", "fat12"}, {"G", "fat16"}}) {
    SCOPED_TRACE(partition);
    const Json image = CheckImage(Sets("Disk_" + letter + ".QPF"), partition, {Sets()});
    EXPECT_EQ(image.One("multi"), "0");
    EXPECT_EQ(image.One("compression"), "3");
    // The disk record and the boot area follow DIMG: the boot sector is the
    // partition's own first sector.
    const Part& p = partition == "ntfs" ? kNtfs : partition == "fat12" ? kFat12 : kFat16;
    // The sizes hold for the three images alike except for the boot area, which is 4608 bytes, or
    // nine sectors of 512, on NTFS and a single sector on FAT.
    EXPECT_EQ(image.One("boot_indicator"), "0");
    EXPECT_EQ(image.One("disk_record_bytes"), "164");
    EXPECT_EQ(image.One("boot_bytes"), partition == "ntfs" ? "4608" : "512");
    const std::string boot = image.One("boot_area");
    // Part::start counts sectors, so it is multiplied by 512 to reach the partition's byte offset
    // on the disk.
    std::string first, ours = disktest::ReadRange(s_disk, p.start * 512, 512);
    for (unsigned char ch : ours) {
      const char* digits = "0123456789abcdef";
      first += digits[ch >> 4];
      first += digits[ch & 15];
    }
    // 512 bytes make 1024 hex digits. For FAT that is the whole boot area; for NTFS it is the
    // first of the nine sectors, and the other eight are not compared here.
    EXPECT_EQ(boot.substr(0, 1024), first);
  }
  // H is the partition that the plain disk table leaves without a letter. The matrix test below
  // calls UseTable(true), and there the same third entry is imaged as H.
  EXPECT_FALSE(fs::exists(Sets("Disk_H.QPF")));
}

// The instances below fill this by position, and several neighbours are bools, so reordering the
// fields would still compile and silently change what the cases mean. An empty password means
// none, and a span of 0 means the images are not cut by size.
struct MatrixCase {
  const char* name;
  bool compression;
  const char* password;
  int spanMiB;
  bool second;   // a second destination, the first limited
  bool network;  // the set on the network place
  int expected;
};

class WholeDiskMatrixTest : public WholeDiskTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(WholeDiskMatrixTest, EachSetIsConsistentAndEqualToItsSource) {
  const MatrixCase& c = GetParam();
  // This must come before the job runs: it makes the third partition count as lettered, so that
  // four images are expected instead of three.
  UseTable(true);
  Job job;
  job.compression = c.compression;
  job.password = c.password;
  job.spanMiB = c.spanMiB;
  // The folder is the host's path for the same place that the job names in Windows form just
  // below. Both must be changed together, or the checks would look where the job did not write.
  const std::string folder = c.network ? Root().Under("nas/sets") : Sets();
  job.destinations = {c.network ? "\\\\nas\\share\\sets\\Disk.QPS" : "C:\\sets\\Disk.QPS"};
  if (c.second) job.destinations.push_back("E:\\more\\Disk.QPS");
  // The environment is declared before the scope that installs it. Locals are destroyed in reverse
  // order, so the scope ends while the environment it refers to still exists.
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // The first folder takes 3 MiB, or 3,145,728 bytes, which is less than the images need. That
  // forces the job to go on at E: partway through.
  if (c.second) faults.LimitFolder(folder, 3ull << 20);
  ASSERT_EQ(RunInProcess(job), c.expected) << ReportText();
  const std::string report = ReportText();
  if (c.expected != 0) {
    EXPECT_NE(report.find("KPL101; Not enough space!"), std::string::npos) << report;
    EXPECT_NE(report.find("End Job Report"), std::string::npos);
    Reader({"qps", folder + "/Disk.QPS"}, true);
    return;
  }
  const Json set = Reader({"qps", folder + "/Disk.QPS"});
  EXPECT_EQ(set.All("imaged"), (std::vector<std::string>{"1", "0", "1", "1", "1"}));
  // The first character decides whether there is a password: an empty string starts with its
  // terminator, which is zero.
  EXPECT_EQ(set.One("password_flag"), *c.password ? "1" : "0");
  EXPECT_EQ(set.One("password_bytes") != "0", *c.password != 0);
  // The search runs over the raw bytes of the set file in UTF-16LE, so it would find the password
  // even in a field that the reader does not report.
  EXPECT_EQ(ReadWholeFile(folder + "/Disk.QPS").find(keepline::testing::Utf16LeFromAscii("Secret9")),
            std::string::npos);
  std::vector<std::string> folders = {folder};
  if (c.second) folders.push_back(Root().Under("e/more"));
  bool spanned = false, moved = false;
  for (const auto& [letter, partition] : std::vector<std::pair<std::string, std::string>>{
           {"D", "ntfs"}, {"H", "fat32"}, {"F", "fat12"}, {"G", "fat16"}}) {
    SCOPED_TRACE(partition);
    std::string last = folder + "/Disk_" + letter + ".QPF";
    // The name without a number belongs to the last segment, so where that file lies shows where
    // the image ended. With three segments the files are Disk_D_001, Disk_D_002 and then Disk_D.
    // When the first folder filled up, the last one is looked for at the second destination.
    if (!fs::exists(last)) last = Root().Under("e/more/Disk_" + letter + ".QPF");
    moved = moved || last.find("/e/more/") != std::string::npos;
    const Json image = CheckImage(last, partition, folders);
    EXPECT_EQ(image.One("compression"), c.compression ? "3" : "1");
    EXPECT_EQ(image.One("password_flag"), *c.password ? "1" : "0");
    const auto numbers = image.All("number");
    // Both flags gather over the four partitions: one image that was cut or moved is enough to set
    // them, while false means that none was.
    spanned = spanned || numbers.size() > 1;
    if (numbers.size() > 1) {
      // Every closed segment is named "_00n" and listed in the tails.
      for (size_t n = 1; n < numbers.size(); ++n) {
        const std::string name = "Disk_" + letter + "_00" + std::to_string(n) + ".QPF";
        EXPECT_NE(image.text.find(name), std::string::npos) << name;
      }
    }
  }
  // Compressed, each partition's image fits in one segment of 1 MiB.
  EXPECT_EQ(spanned, (c.spanMiB != 0 && !c.compression) || c.second)
      << "cut by the span size or by a destination that fills";
  EXPECT_EQ(moved, c.second) << "the images go on at the second destination when the first fills";
  EXPECT_NE(report.find("KPL040; Backup Job Ended:"), std::string::npos) << report;
}

// The name of a case becomes part of the test's name, so googletest needs it to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sets, WholeDiskMatrixTest,
    ::testing::Values(MatrixCase{"StoredPasswordSpannedOnANetworkPlace", false, "Secret9", 2, false, true, 0},
                      MatrixCase{"CompressedPasswordOnANetworkPlace", true, "Secret9", 2, false, true, 0},
                      MatrixCase{"CompressedSpannedOverTwoDestinations", true, "", 2, true, false, 0},
                      MatrixCase{"StoredPasswordOverTwoDestinations", false, "Secret9", 0, true, false, 0},
                      // 1 MiB segments: each holds its tail and some data.
                      MatrixCase{"CompressedInOneMiBSegments", true, "", 1, false, false, 0},
                      MatrixCase{"StoredPasswordInOneMiBSegments", false, "Secret9", 1, false, false, 0}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) { return std::string(info.param.name); });

// A span too small for a partition's tail (the records and directory
// entries of 18,000 files, over 1.6 MB) is refused before any image is
// written, with the least span size that holds it; that span then works.
TEST_F(WholeDiskTest, ASpanTooSmallForAPartitionsTailIsRefusedBeforeWritingWithTheLeastSpan) {
  const std::string disk = Root().Under("many-files.img");
  disktest::MakeSparseFile(disk, 80ull << 20);
  // The partition starts at 1 MiB and is 131072 sectors, or 64 MiB, long. It ends at 65 MiB and so
  // fits in the 80 MiB image.
  disktest::Sfdisk(disk, "label: dos\nstart=2048, size=131072, type=6\n");
  disktest::MakeFat(disk, 2048, 131072, 16, "MANY");
  const std::string files = Root().Under("many");
  // The files are empty, so almost the whole image is records and directory entries. They are
  // spread over 18 folders because the root directory of a FAT16 volume has a fixed number of
  // entries.
  for (int d = 1; d <= 18; ++d) {
    const std::string folder = files + "/D" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 1; f <= 1000; ++f) WriteWholeFile(folder + "/F" + std::to_string(f), "");
  }
  // The number after the two at signs is mtools' way to give a byte offset into an image: 2048 *
  // 512 = 1,048,576, the start of the partition. The flag -s copies the folders with their
  // contents.
  std::vector<std::string> copy = {"/usr/bin/mcopy", "-s", "-i", disk + "@@" + std::to_string(2048 * 512)};
  for (int d = 1; d <= 18; ++d) copy.push_back(files + "/D" + std::to_string(d));
  copy.push_back("::/");
  disktest::Run(copy);
  UseTable(false, "", s_bootDisk, disk);

  Job job;
  job.compression = false;
  job.spanMiB = 1;
  // Results are 1000 plus the number of the report message, here 101. A full destination ends with
  // the same 1101, so the text checks below are what tell the two refusals apart.
  EXPECT_EQ(RunInProcess(job), 1101);
  const std::string report = ReportText();
  EXPECT_NE(report.find("The span size of 1 MiB is too small"), std::string::npos) << report;
  EXPECT_NE(report.find("Set a span size of at least 2 MiB."), std::string::npos) << report;
  EXPECT_EQ(report.find("No free space"), std::string::npos) << report;
  for (const auto& entry : fs::directory_iterator(Sets()))
    EXPECT_NE(entry.path().extension(), ".QPF") << entry.path() << " written for a span that cannot hold it";

  // The report's file name carries the job's id, so a new id keeps the second run's report apart
  // from the first.
  job.id = 2;
  job.spanMiB = 2;
  EXPECT_EQ(RunInProcess(job), 0) << ReportText("Disk_2_report");
  // A tail of over 1.6 MB exceeds 1 MiB (1,048,576 bytes) but fits in 2 MiB (2,097,152), and the
  // last segment must stay within that span together with its data.
  EXPECT_LE(fs::file_size(Sets("Disk_D.QPF")), 2ull << 20);
}

// Records the descriptors synced through the file layer; the sync of the
// path that ends in `failing` answers EIO once.
class SyncEnv : public platform::EnvWrapper {
 public:
  // With an empty suffix no sync is refused and the class just records.
  explicit SyncEnv(std::string failing = "") : EnvWrapper(nullptr), m_failing(std::move(failing)) {}
  int Sync(int fd) override {
    char buffer[4096];
    // The link under /proc gives the path behind a bare descriptor. readlink does not terminate
    // its result, so the string is built from the returned length, and a failure is recorded as
    // "?".
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    const std::string path = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("?");
    // The path is recorded before the decision to fail, so a refused sync appears in the list too.
    synced.push_back(path);
    // The length is tested first because the subtraction below is unsigned and would wrap for a
    // path shorter than the suffix. The test for an empty suffix is needed as well, since an empty
    // string would match the end of every path.
    if (!m_failing.empty() && path.size() >= m_failing.size() &&
        path.compare(path.size() - m_failing.size(), m_failing.size(), m_failing) == 0) {
      // Clearing the suffix makes the fault strike once; later syncs of the same file go through
      // to the wrapped layer.
      m_failing.clear();
      return EIO;
    }
    return EnvWrapper::Sync(fd);
  }
  // Paths are kept in the order of the calls, which the check for the folder coming last depends
  // on.
  std::vector<std::string> synced;

 private:
  std::string m_failing;
};

// Each partition's image and the set file are synced when closed, the
// folder after them; a sync the disk refuses is a write failure.
TEST_F(WholeDiskTest, EveryImageAndTheSetFileAreSyncedAndARefusedSyncFailsTheJob) {
  {
    SyncEnv env;
    platform::ScopedEnv scope(env);
    ASSERT_EQ(RunInProcess(Job{}), 0) << ReportText();
    // The links under /proc show resolved paths, so the folder is resolved too. Otherwise a
    // symbolic link in the temporary path would make the counts zero.
    const std::string folder = fs::canonical(Sets()).string();
    auto count = [&](const std::string& p) { return std::count(env.synced.begin(), env.synced.end(), p); };
    for (const char* name : {"/Disk_D.QPF", "/Disk_F.QPF", "/Disk_G.QPF", "/Disk.QPS"})
      EXPECT_EQ(count(folder + name), 1) << name << " " << ::testing::PrintToString(env.synced);
    ASSERT_FALSE(env.synced.empty());
    EXPECT_EQ(env.synced.back(), folder) << "the folder last";
  }
  int id = 20;
  for (const char* failing : {"/sets/Disk_F.QPF", "/sets/Disk.QPS"}) {
    SCOPED_TRACE(failing);
    // A new environment is built for each round, because one instance spends its fault after the
    // first match.
    SyncEnv env(failing);
    platform::ScopedEnv scope(env);
    Job job;
    job.id = id;
    EXPECT_EQ(RunInProcess(job), 1133);
    const std::string report = ReportText("Disk_" + std::to_string(id) + "_report");
    EXPECT_NE(report.find("KPL133; Cannot write file!"), std::string::npos) << report;
    EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
    ++id;
  }
}

TEST_F(WholeDiskTest, FailuresEndTheReportAndLeaveNoTail) {
  struct Fault {
    const char* name;
    int expected;
    const char* line;
  };
  // Cancelled while the second partition is imaged.
  {
    SCOPED_TRACE("cancel");
    platform::FaultEnv faults;
    TriggerEnv trigger(&faults);
    platform::ScopedEnv scope(trigger);
    // The trigger and the job share this one word. The trigger cancels through it when Disk_F.QPF
    // comes up, and the job finds the change there.
    JobCommandWord word{0};
    trigger.word = &word;
    trigger.cancelOn = "/sets/Disk_F.QPF";
    EXPECT_EQ(RunInProcess(Job{}, &word), 1121);
    const std::string report = ReportText();
    EXPECT_NE(report.find("KPL121; User cancelled:"), std::string::npos) << report;
    EXPECT_NE(report.find("End Job Report"), std::string::npos);
    EXPECT_EQ(report.find("KPL040"), std::string::npos);
    Reader({"qps", Sets("Disk.QPS")}, true);
    // The images are made in the order D, F, G, so a cancel during F must leave G not even begun.
    EXPECT_FALSE(fs::exists(Sets("Disk_G.QPF")));
  }
  // The set file's tail cannot be written.
  {
    SCOPED_TRACE("tail");
    platform::FaultEnv faults;
    TriggerEnv trigger(&faults);
    platform::ScopedEnv scope(trigger);
    trigger.failSetTail = "/sets/Disk.QPS";
    Job job;
    job.id = 2;
    EXPECT_EQ(RunInProcess(job), 1133);
    const std::string report = ReportText("Disk_2_report");
    EXPECT_NE(report.find("KPL133; Cannot write file!"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL100; Error end:"), std::string::npos);
    Reader({"qps", Sets("Disk.QPS")}, true);
  }
  // The destination holds the partition-table area and not one byte more.
  const auto area = fs::file_size(Sets("Disk.QPS"));
  {
    SCOPED_TRACE("no free space");
    fs::remove_all(Sets());
    fs::create_directories(Sets());
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    // With the limit equal to that size, the area itself can be written and the first image is
    // what runs out of space.
    faults.LimitFolder(Sets(), area);
    Job job;
    job.id = 3;
    EXPECT_EQ(RunInProcess(job), 1101);
    EXPECT_NE(ReportText("Disk_3_report").find("KPL101; Not enough space!"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(Sets()))
      EXPECT_NE(entry.path().extension(), ".QPF") << entry.path();
  }
  // A restore holds the disk's volumes: none of them is imaged. The disk is
  // a copy of the test's own, since the tests of other processes image the
  // shared one at the same time.
  {
    SCOPED_TRACE("locked by a restore");
    fs::remove_all(Sets());
    fs::create_directories(Sets());
    const std::string held = Root().Under("held-disk0.img");
    disktest::Run({"/bin/cp", "--sparse=always", s_disk, held});
    UseTable(false, "", s_bootDisk, held);
    const int fd = ::open(held.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file, not to the process. This one therefore conflicts with a
    // separate open of the same disk made by the job, although the job runs in this very process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Job job;
    job.id = 5;
    EXPECT_EQ(RunInProcess(job), 1126);
    ::close(fd);
    // The plain table is put back so that the next block images the shared disk again and the copy
    // can be deleted.
    UseTable(false);
    fs::remove(held);
    const std::string report = ReportText("Disk_5_report");
    EXPECT_NE(report.find("Partition D:"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL126; The target volume cannot be locked!"), std::string::npos) << report;
    for (const auto& entry : fs::directory_iterator(Sets()))
      EXPECT_NE(entry.path().extension(), ".QPF") << entry.path();
  }
  // An image name that is taken by a folder cannot be created.
  {
    SCOPED_TRACE("not creatable");
    // D is the first partition to be imaged, so the job stops at its first image.
    fs::create_directories(Sets("Disk_D.QPF"));
    Job job;
    job.id = 4;
    EXPECT_EQ(RunInProcess(job), 1131);
    const std::string report = ReportText("Disk_4_report");
    EXPECT_NE(report.find("Partition D:"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL131; Cannot create file!"), std::string::npos) << report;
  }
}

TEST_F(WholeDiskTest, JobFilesThatNameNoDiskOrNoMappedDestinationAreRefused) {
  struct Case {
    const char* hdNumber;
    const char* destination;
    int expected;
    const char* line;
  };
  // The first four cases fail on the disk number and the last three on the destination: a relative
  // path, a drive that is not mapped, and a path that climbs above the root of its drive.
  const Case cases[] = {
      {"", "C:\\sets\\Disk.QPS", 1125, "KPL125; Wrong image file!"},
      {"15", "C:\\sets\\Disk.QPS", 1125, "KPL125; Wrong image file!"},
      {"-1", "C:\\sets\\Disk.QPS", 1125, "KPL125; Wrong image file!"},
      {"2", "C:\\sets\\Disk.QPS", 1125, "KPL125; Wrong image file!"},  // not in the disk table
      {"0", "relative\\x.QPS", 1124, "KPL124; The destination is empty!"},
      {"0", "Q:\\unmapped\\x.QPS", 1124, "KPL124; The destination is empty!"},
      {"0", "C:\\sets\\..\\..\\x.QPS", 1124, "KPL124; The destination is empty!"},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hdNumber) + " " + c.destination);
    Job job;
    job.id = id++;
    job.hdNumber = c.hdNumber;
    job.destinations = {c.destination};
    EXPECT_EQ(RunInProcess(job), c.expected);
    const std::string report = ReportText("Disk_" + std::to_string(job.id) + "_report");
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    EXPECT_NE(report.find("KPL100; Error end:"), std::string::npos) << report;
  }
  // Nothing was written anywhere but the report folders.
  EXPECT_TRUE(fs::is_empty(Sets()));
  // This is where the last case would land if its two parent steps were followed out of the folder
  // that stands for C:.
  EXPECT_FALSE(fs::exists(Root().Under("x.QPS")));
}

TEST_F(WholeDiskTest, NamesAreCutInsideTheLastComponentOnly) {
  // The folder's dot must not count as the start of an extension: cutting at the last dot of the
  // whole path would give C:\a_D.QPF. In the third case just the final .QPS goes and x.y stays.
  EXPECT_EQ(imgcore::DiskImageName(u"C:\\a.b\\Disk", u'D'), CString(u"C:\\a.b\\Disk_D.QPF"));
  EXPECT_EQ(imgcore::DiskImageName(u"C:\\a.b\\Disk.QPS", u'D'), CString(u"C:\\a.b\\Disk_D.QPF"));
  EXPECT_EQ(imgcore::DiskImageName(u"\\\\nas\\share\\x.y.QPS", u'G'), CString(u"\\\\nas\\share\\x.y_G.QPF"));
  fs::create_directories(Root().OnC("v1.2"));
  Job job;
  job.destinations = {"C:\\v1.2\\Disk"};
  job.compression = false;
  ASSERT_EQ(RunInProcess(job), 0) << ReportText();
  EXPECT_TRUE(fs::exists(Root().OnC("v1.2/Disk_G.QPF")));
  // This is the name that a cut at the dot of the folder v1.2 would have produced.
  EXPECT_FALSE(fs::exists(Root().OnC("v1_G.QPF")));
}

TEST_F(WholeDiskTest, VerificationFailsTheJobWhenAStreamDiffers) {
  Job job;
  job.verify = true;
  ASSERT_EQ(RunInProcess(job), 0) << ReportText();
  std::string report = ReportText();
  // The number 133 also introduces "Cannot write file!", so the words have to be matched along
  // with it. The same goes for 134, which serves both a failed verify and a failed copy.
  EXPECT_NE(report.find("KPL133; verify completed"), std::string::npos) << report;
  EXPECT_EQ(report.find("KPL135"), std::string::npos) << report;

  // A byte of G:'s first stream changes between imaging and verifying.
  platform::FaultEnv faults;
  TriggerEnv trigger(&faults);
  platform::ScopedEnv scope(trigger);
  const std::string image = Sets("Disk_G.QPF");
  trigger.onVerifyOpen = "/sets/Disk_G.QPF";
  // The path is captured by value, so the hook does not depend on the local string when it is
  // called from inside the job.
  trigger.hook = [image] {
    // Opening for both reading and writing keeps the file's content; opening for output alone
    // would truncate it.
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(40);
    char ch = 0;
    file.get(ch);
    // Reading moved the position on to 41, and a stream needs a seek between reading and writing
    // in any case. The XOR with 0x21 flips two bits, so the byte written differs from the old one
    // whatever that was.
    file.seekp(40);
    file.put(static_cast<char>(ch ^ 0x21));
  };
  job.id = 2;
  EXPECT_EQ(RunInProcess(job), 1135);
  report = ReportText("Disk_2_report");
  EXPECT_NE(report.find("KPL135; File check failed :"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL134; verify failed!"), std::string::npos) << report;
  EXPECT_NE(report.find("Partition G:"), std::string::npos) << report;
  EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
  Reader({"qps", Sets("Disk.QPS")}, true);
}

TEST_F(WholeDiskTest, BootableMediaGoOntoTheDestinationDrive) {
  fs::create_directories(Data("Boot"));
  fs::copy_file(s_iso, Data("Boot/Winpex86.iso"));
  // The boot flag goes into a copy of disk 1 of this test's own.
  const std::string bootDisk = Root().Under("disk1.img");
  fs::copy_file(s_bootDisk, bootDisk);
  UseTable(false, "", bootDisk);
  Job job;
  job.bootable = true;
  // W: stands for the folder w under the C: folder, which is where the files of the boot image and
  // the set itself are looked for below.
  job.destinations = {"W:\\Disk.QPS"};
  const int result = RunInProcess(job);
  const std::string table = disktest::Run({"/usr/sbin/sfdisk", "-d", bootDisk});
  ASSERT_EQ(result, 0) << ReportText();
  EXPECT_EQ(ReadWholeFile(Root().OnC("w/README.TXT")), "boot me\n");
  EXPECT_EQ(ReadWholeFile(Root().OnC("w/EFI/BOOT/BOOT.TXT")), "recovery environment\n");
  // sfdisk's dump prints this word for a partition whose active flag is set.
  EXPECT_NE(table.find("bootable"), std::string::npos) << table;
  EXPECT_TRUE(fs::exists(Root().OnC("w/Disk_G.QPF")));

  // Without the image the job goes on and says so.
  fs::remove(Data("Boot/Winpex86.iso"));
  job.id = 2;
  EXPECT_EQ(RunInProcess(job), 0);
  const std::string report = ReportText("Disk_2_report");
  EXPECT_NE(report.find("KPL134; Cannot copy file!"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
}

// The job in a stand-in service process through the library's entry point:
// the scripts run and the sets are written as the job's user (the user at
// the console, else the machine's default job user), never as the service.
TEST_F(WholeDiskTest, TheServiceActsForTheJobsUserAndNeverAsItself) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a console user";
  const disktest::TempUser seatedUser("klwd");
  const disktest::TempUser defaultUser("klwu");
  // Uid 0 is root's own, and with it the ownership checks below could not tell the job's user from
  // the service.
  ASSERT_NE(seatedUser.uid, 0u);
  ASSERT_NE(defaultUser.uid, 0u);
  ::chmod(Root().Path().c_str(), 0755);
  const std::string marks = Root().Under("marks");
  fs::create_directories(marks);
  ::chmod(marks.c_str(), 0777);
  fs::create_directories(Root().OnC("Programs/Logs"));
  const std::string host = Root().OnC("Programs/imgcore_test_host");
  fs::copy_file(IMGCORE_TEST_HOST, host);
  for (const char* folder : {"identity/logind/seats", "identity/logind/sessions", "identity/proc"})
    fs::create_directories(Root().Under(folder));
  // These paths make the product read seats, sessions and processes from folders of the test, so
  // the cases decide who sits at the console.
  const std::string identity = "[identity]\nlogind=identity/logind\nutmp=identity/utmp\nproc=identity/proc\n";
  UseTable(false, identity);

  struct Case {
    const char* name;
    bool seated;
    bool defaultSet;
    bool folderOpen;  // the sets folder is writable by everyone, else root's alone (0755)
    const disktest::TempUser* user;  // whom the scripts and sets belong to; none: the job fails
  };
  const Case cases[] = {
      {"a user at the console", true, true, true, &seatedUser},
      {"nobody at the console: the default job user", false, true, true, &defaultUser},
      {"nobody at the console and no default user", false, false, true, nullptr},
      {"a folder the user may not write", true, true, false, nullptr},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made anew by root for each case, so mode 0755 shuts out the job's user, and
    // files of an earlier case cannot pass for this one's.
    fs::remove_all(Sets());
    fs::create_directories(Sets());
    ::chmod(Sets().c_str(), c.folderOpen ? 0777 : 0755);
    for (const auto& entry : fs::directory_iterator(marks)) fs::remove(entry.path());
    if (c.seated) {
      // The seat names its active session and the session file names the user, so both files are
      // needed for someone to count as seated.
      WriteWholeFile(Root().Under("identity/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("identity/logind/sessions/c1"),
                     "UID=" + std::to_string(seatedUser.uid) + "\nUSER=" + seatedUser.name +
                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    } else {
      // Removing a file that is already gone is no error, so the third case can repeat what the
      // second did.
      fs::remove(Root().Under("identity/logind/seats/seat0"));
      fs::remove(Root().Under("identity/logind/sessions/c1"));
    }
    if (c.defaultSet) {
      disktest::SetDefaultJobUser(defaultUser.name);
    } else {
      fs::remove(JobUserSettingsPath());
    }
    Job job;
    job.id = ++id;
    // The redirection sign is written as its XML entity, so it has to be decoded before the shell
    // sees it; otherwise the marks would not hold the uid.
    job.pre = "/usr/bin/id -u &gt; " + marks + "/pre";
    job.post = "/usr/bin/id -u &gt; " + marks + "/post";
    WriteJob(job);
    auto run =
        keepline::testing::RunProgram({host, IMGCORE_LIBRARY, "StartBackupHD", std::to_string(job.id), "0"}, 120);
    // The host exits with 0 in the failing cases too. The job's own result is what it prints,
    // checked below for the cases that succeed.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string log = Utf16FileText(ReadWholeFile(Root().OnC("Programs/Logs/Vaultsvc.log")));
    const std::string report = ReportText("Disk_" + std::to_string(job.id) + "_report");
    if (c.user != nullptr) {
      EXPECT_EQ(run.output, "0\n");
      const std::string uid = std::to_string(c.user->uid) + "\n";
      EXPECT_EQ(ReadWholeFile(marks + "/pre"), uid);
      EXPECT_EQ(ReadWholeFile(marks + "/post"), uid);
      const Json set = Reader({"qps", Sets("Disk.QPS")});
      EXPECT_EQ(set.All("imaged"), (std::vector<std::string>{"1", "0", "0", "1", "1"}));
      EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
      // The four cases use the same log file, so the id in the line ties the message to this case.
      EXPECT_NE(log.find("[JOB_ID = " + std::to_string(job.id) + "]: Create file error!"), std::string::npos) << log;
    }
    if (!c.seated && !c.defaultSet) {
      EXPECT_FALSE(fs::exists(marks + "/pre")) << "never run as the service";
      EXPECT_FALSE(fs::exists(marks + "/post"));
      EXPECT_NE(log.find("Pre-job script could not be run as the job's user!"), std::string::npos) << log;
      EXPECT_NE(log.find("Post-job script could not be run as the job's user!"), std::string::npos) << log;
    }
    // Told once in the log when, and only when, the job has no user.
    const std::string noUser = "[JOB_ID = " + std::to_string(job.id) + "]: " + platform::ToUtf8(kNoJobUserLine);
    // Comparing the two truth values checks both directions: the line must be there in the third
    // case and absent in the other three.
    EXPECT_EQ(log.find(noUser) != std::string::npos, !c.seated && !c.defaultSet) << log;
    // Every file of the set is the job's user's; a failed job leaves none.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(Sets())) {
      files.push_back(entry.path().filename().string());
      // lstat looks at the entry itself, so a symbolic link would be judged by its own owner and
      // not by that of its target.
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      ASSERT_NE(c.user, nullptr) << "left behind: " << files.back();
      EXPECT_EQ(st.st_uid, c.user->uid) << files.back();
    }
    if (c.user != nullptr) {
      // The set file and at least one image must be there, since an empty folder would pass the
      // ownership loop without a single check.
      EXPECT_GE(files.size(), 2u);
    }
  }
}

}  // namespace
