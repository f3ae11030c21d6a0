// Linux trees through a file backup and restore of the real libAuxcore.so:
// names that differ only in case, symbolic links, hard links, sparse files
// and special files come back as `rsync -aHS --numeric-ids` copies them.
// Each restored tree is compared with a real rsync copy of its source by an
// independent walk (lstat, readlink, inode groups, data ranges, blocks).
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/backup/tests/FtpServerSupport.h"
#include "auxcore/restore/tests/LinuxTreeSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"
#include "jobdef/JobPassword.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <set>

using namespace backupjob_test;
using namespace linuxtree_test;
using keepline::testing::RunProgram;
using roundtrip_test::Call;
using roundtrip_test::Lib;
using roundtrip_test::WriteRestoreJob;

namespace {

// Names the restore leaves behind when it fails midway (its temporary files).
std::vector<std::string> Leftovers(const std::string& top) {
  std::vector<std::string> left;
  for (const auto& [rel, seen] : Walk(top, false)) {
    const std::string name = fs::path(rel).filename().string();
    if (name.rfind(".kl", 0) == 0) left.push_back(rel);
  }
  return left;
}

std::vector<std::string> CompareDifferences(const std::string& set, const std::string& folder,
                                            const std::string& diskFolder);

class LinuxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().restore, nullptr);
    m_root = Lib().root.Path();
  }

  // Backs `name` (a folder of the machine root) up with a compare after the
  // backup and restores it below "out<id>"; the restore's report text.
  std::string BackUpAndRestore(int id, const std::string& name, std::string* backupStatus = nullptr) {
    fs::create_directories(m_root + "/dest" + std::to_string(id));
    JobSpec job;
    job.id = id;
    job.name = "Linux" + std::to_string(id);
    job.compare = true;
    job.sources = {"C:\\" + name};
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    EXPECT_EQ(Call(Lib().backup, id), 0);
    const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
    EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
    if (backupStatus) *backupStatus = status;
    WriteRestoreJob(m_root, id + 100, job.destination, "C:\\out" + std::to_string(id) + "\\", "C:\\" + name, false);
    const int rc = Call(Lib().restore, id + 100);
    const std::string report = ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard" /
                                         ("Restore_" + std::to_string(id + 100) + ".txt"));
    EXPECT_EQ(rc, 0) << report;
    return report;
  }

  std::string m_root;
};

// Names that differ only in case are different files on Linux: each keeps
// its own bytes through the backup, its compare and the restore, in a
// folder and beside a folder of the other case.
TEST_F(LinuxFiles, NamesThatDifferOnlyInCaseComeBackWithTheirOwnBytes) {
  const std::string src = m_root + "/srcCase";
  WriteAll(src + "/X.h", "upper");
  WriteAll(src + "/x.h", "lower-longer");
  WriteAll(src + "/X.H", "both upper, longer still");
  WriteAll(src + "/Dir/a.txt", "in Dir");
  WriteAll(src + "/dir/a.txt", "in dir, another file");
  WriteAll(src + "/dir/only-lower.txt", "only in dir");
  const std::string report = BackUpAndRestore(301, "srcCase");
  EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
  ExpectSameAs(Walk(src), Walk(m_root + "/out301/srcCase"));
  ExpectRsyncClean(src, m_root + "/out301/srcCase");

  // Restored once more over the tree: each name is still its own file.
  WriteRestoreJob(m_root, 402, "C:\\dest301\\Linux301.QBS", "C:\\out301\\", "C:\\srcCase", false);
  EXPECT_EQ(Call(Lib().restore, 402), 0);
  ExpectSameAs(Walk(src), Walk(m_root + "/out301/srcCase"));
}

// The same restored to the paths the set records (no target folder), into
// a folder where one of the case pair already stands.
TEST_F(LinuxFiles, NamesThatDifferOnlyInCaseComeBackInTheirRecordedPlace) {
  const std::string src = m_root + "/srcCaseHome";
  WriteAll(src + "/Sub/X.h", "upper");
  WriteAll(src + "/sub/x.h", "lower-longer");
  fs::create_directories(m_root + "/dest302");
  JobSpec job;
  job.id = 302;
  job.name = "Linux302";
  job.sources = {"C:\\srcCaseHome"};
  job.destination = "C:\\dest302\\Linux302.QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  const std::string copy = RsyncCopy(src, m_root + "/copy302");
  fs::remove_all(src + "/sub");
  WriteRestoreJob(m_root, 403, job.destination, "", "C:\\srcCaseHome", false);
  EXPECT_EQ(Call(Lib().restore, 403), 0);
  ExpectSameAs(Walk(copy), Walk(src));
}

// A job file's path is a name a person typed: it selects every name of its
// folder that matches it without regard to case, and no other.
TEST_F(LinuxFiles, AJobPathSelectsEveryNameThatMatchesItWithoutCase) {
  const std::string src = m_root + "/srcSel";
  WriteAll(src + "/X.h", "upper");
  WriteAll(src + "/x.h", "lower-longer");
  WriteAll(src + "/X.H", "both upper, longer still");
  WriteAll(src + "/other.h", "not selected");
  fs::create_directories(m_root + "/dest303");
  JobSpec job;
  job.id = 303;
  job.name = "Linux303";
  job.sources = {"C:\\srcSel\\x.h"};
  job.destination = "C:\\dest303\\Linux303.QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  WriteRestoreJob(m_root, 404, job.destination, "C:\\out303\\", "C:\\srcSel", false);
  EXPECT_EQ(Call(Lib().restore, 404), 0);
  std::map<std::string, Seen> expected = Walk(src);
  expected.erase("other.h");
  ExpectSameAs(expected, Walk(m_root + "/out303/srcSel"));
}

// Symbolic links are kept as links with their text as it was, whatever
// they name: files and folders, relative and absolute, nothing at all, a
// file outside the tree, themselves; none is followed by the backup.
TEST_F(LinuxFiles, SymbolicLinksComeBackAsTheSameLinks) {
  const std::string src = m_root + "/srcLinks";
  WriteAll(src + "/data/file.txt", "the file\n");
  WriteAll(src + "/data/deep/inner.txt", "inner\n");
  WriteAll(src + "/caf\xE9.txt", "latin-1 name\n");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"rel-file", "data/file.txt"},
      {"rel-folder", "data/deep"},
      {"data/up", "../caf\xE9.txt"},
      {"abs-file", src + "/data/file.txt"},
      {"abs-folder", src + "/data"},
      {"dangling", "no/such/thing"},
      {"passwd", "/etc/passwd"},
      {"loop", "loop"},
      {"data/deep/back", "../.."},
  };
  for (const auto& [name, text] : links) ASSERT_EQ(::symlink(text.c_str(), (src + "/" + name).c_str()), 0) << name;
  // Links of another owner and group come back theirs (the walk compares
  // each link's own owner), never changing what they name.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((src + "/rel-file").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::lchown((src + "/passwd").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::lchown((src + "/data/up").c_str(), 0, 4343), 0);
  }
  const std::string copy = RsyncCopy(src, m_root + "/copyLinks");
  std::string status;
  const std::string report = BackUpAndRestore(304, "srcLinks", &status);
  EXPECT_EQ(status.find("KPL022"), std::string::npos) << status;
  EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
  const std::string out = m_root + "/out304/srcLinks";
  ExpectSameAs(Walk(copy), Walk(out));
  ExpectRsyncClean(src, out);
  // The linked folders were not entered: their files are there once.
  EXPECT_FALSE(fs::exists(m_root + "/out304/srcLinks/rel-folder/inner.txt") &&
               !fs::is_symlink(m_root + "/out304/srcLinks/rel-folder"));

  // Restored again over itself: the links are replaced, not followed.
  WriteRestoreJob(m_root, 405, "C:\\dest304\\Linux304.QBS", "C:\\out304\\", "C:\\srcLinks", false);
  EXPECT_EQ(Call(Lib().restore, 405), 0);
  ExpectSameAs(Walk(copy), Walk(out));
  EXPECT_EQ(ReadAll("/etc/passwd").find("the file"), std::string::npos);
  struct stat passwd {};
  ASSERT_EQ(::stat("/etc/passwd", &passwd), 0);
  EXPECT_EQ(passwd.st_uid, 0u);
}

// A restore whose target already holds a link in a folder's place, to a
// folder outside the target: the folder's entries are refused, each with
// its line, and nothing is written through the link.
TEST_F(LinuxFiles, NothingIsWrittenThroughALinkInAFoldersPlace) {
  const std::string src = m_root + "/srcSwap";
  WriteAll(src + "/inner/a.txt", "a");
  WriteAll(src + "/top.txt", "top");
  fs::create_directories(m_root + "/outside");
  fs::create_directories(m_root + "/out306/srcSwap");
  ASSERT_EQ(::symlink((m_root + "/outside").c_str(), (m_root + "/out306/srcSwap/inner").c_str()), 0);
  fs::create_directories(m_root + "/dest306");
  JobSpec job;
  job.id = 306;
  job.name = "Linux306";
  job.sources = {"C:\\srcSwap"};
  job.destination = "C:\\dest306\\Linux306.QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  WriteRestoreJob(m_root, 406, job.destination, "C:\\out306\\", "C:\\srcSwap", false);
  Call(Lib().restore, 406);
  const std::string report = ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard/Restore_406.txt");
  EXPECT_NE(report.find("inner"), std::string::npos) << report;
  EXPECT_TRUE(fs::is_empty(m_root + "/outside"));
  EXPECT_EQ(ReadAll(m_root + "/out306/srcSwap/top.txt"), "top");
}

// A sparse file is stored as its data ranges and comes back with the same
// ranges and holes, whatever its size: 1 GiB with three ranges, one that is
// a hole from end to end, one whose last range runs to its end.
TEST_F(LinuxFiles, SparseFilesComeBackWithTheirHoles) {
  const std::string src = m_root + "/srcSparse";
  fs::create_directories(src);
  auto make = [&](const std::string& name, long long size, const std::vector<std::pair<long long, std::string>>& data) {
    const int fd = ::open((src + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : data)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  const long long gib = 1ll << 30;
  make("big.img", gib, {{0, RandomBytes(8192, 1)}, {300ll << 20, RandomBytes(65536, 2)}, {gib - (1 << 20), RandomBytes(4096, 3)}});
  make("empty.img", 100ll << 20, {});
  make("tail.img", 8ll << 20, {{(8ll << 20) - 16384, RandomBytes(16384, 4)}});
  WriteAll(src + "/plain.txt", "no holes here");
  const auto source = Walk(src);
  ASSERT_TRUE(source.at("big.img").holes) << "the file system keeps no holes";
  std::string status;
  const std::string report = BackUpAndRestore(307, "srcSparse", &status);
  EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
  // Only the data went into the set.
  std::uintmax_t stored = 0;
  for (const auto& item : fs::directory_iterator(m_root + "/dest307")) stored += fs::file_size(item.path());
  EXPECT_LT(stored, 4u << 20);
  const std::string out = m_root + "/out307/srcSparse";
  ExpectSameAs(source, Walk(out));
  EXPECT_EQ(ReadAll(out + "/plain.txt"), "no holes here");
  const auto cmp = RunProgram({"/usr/bin/cmp", src + "/big.img", out + "/big.img"}, 300);
  EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
}

// A file of several names is stored once and comes back as one file of
// the same names: a group of three across two folders, and a group with
// one name outside the selection, whose data is stored under the other.
TEST_F(LinuxFiles, HardLinkGroupsComeBackAsOneFileOfTheSameNames) {
  const std::string src = m_root + "/srcHard";
  WriteAll(src + "/a/one.bin", RandomBytes(300000, 7));
  WriteAll(src + "/b/solo.txt", "alone");
  ASSERT_EQ(::link((src + "/a/one.bin").c_str(), (src + "/a/two.bin").c_str()), 0);
  ASSERT_EQ(::link((src + "/a/one.bin").c_str(), (src + "/b/three.bin").c_str()), 0);
  ASSERT_EQ(::link((src + "/a/one.bin").c_str(), (src + "/b/four.bin").c_str()), 0);
  WriteAll(src + "/b/shared.txt", "one name outside the tree");
  ASSERT_EQ(::link((src + "/b/shared.txt").c_str(), (m_root + "/outside-name.txt").c_str()), 0);
  std::string status;
  const std::string report = BackUpAndRestore(308, "srcHard", &status);
  EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
  // The group's data is stored once.
  std::uintmax_t stored = 0;
  for (const auto& item : fs::directory_iterator(m_root + "/dest308")) stored += fs::file_size(item.path());
  EXPECT_LT(stored, 2 * 300000u);
  const std::string copy = RsyncCopy(src, m_root + "/copy308");
  const std::string out = m_root + "/out308/srcHard";
  ExpectSameAs(Walk(copy), Walk(out));
  ExpectRsyncClean(src, out);

  // Restored again over itself: still one file of three names.
  WriteRestoreJob(m_root, 408, "C:\\dest308\\Linux308.QBS", "C:\\out308\\", "C:\\srcHard", false);
  EXPECT_EQ(Call(Lib().restore, 408), 0);
  ExpectSameAs(Walk(copy), Walk(out));
  EXPECT_TRUE(Leftovers(out).empty());

  // Later names restored without the entry that holds their data (the
  // first name, in a folder not selected): they take its data, as one file
  // of both names, as rsync copies the folder alone.
  WriteRestoreJob(m_root, 409, "C:\\dest308\\Linux308.QBS", "C:\\out309\\", "C:\\srcHard\\b", false);
  EXPECT_EQ(Call(Lib().restore, 409), 0);
  const std::string alone = ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard/Restore_409.txt");
  EXPECT_EQ(alone.find("KPL022"), std::string::npos) << alone;
  EXPECT_FALSE(fs::exists(m_root + "/out309/srcHard/a"));
  const std::string copyB = RsyncCopy(src + "/b", m_root + "/copy309");
  ExpectSameAs(Walk(copyB), Walk(m_root + "/out309/srcHard/b"));
  EXPECT_TRUE(Leftovers(m_root + "/out309").empty());
  // The compare of that folder with the set finds each later name holding
  // the data of the entry its record names, and a changed byte.
  const std::string set = "C:\\dest308\\Linux308_PC1_C.QBF";
  EXPECT_EQ(CompareDifferences(set, "C:\\srcHard\\b", "C:\\out309\\srcHard\\b"), std::vector<std::string>());
  {
    const int fd = ::open((m_root + "/out309/srcHard/b/four.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "?", 1, 1000), 1);
    ::close(fd);
  }
  std::vector<std::string> differs = CompareDifferences(set, "C:\\srcHard\\b", "C:\\out309\\srcHard\\b");
  std::sort(differs.begin(), differs.end());
  EXPECT_EQ(differs, (std::vector<std::string>{"C:\\out309\\srcHard\\b\\four.bin", "C:\\out309\\srcHard\\b\\three.bin"}));

  // The same later names alone, from a set restored again over them.
  WriteRestoreJob(m_root, 410, "C:\\dest308\\Linux308.QBS", "C:\\out309\\", "C:\\srcHard\\b\\three.bin", false);
  EXPECT_EQ(Call(Lib().restore, 410), 0);
  EXPECT_EQ(ReadAll(m_root + "/out309/srcHard/b/three.bin"), ReadAll(src + "/a/one.bin"));
  EXPECT_EQ(Leftovers(m_root + "/out309"), std::vector<std::string>());
}

// FIFOs and devices are kept as entries of their kind, with their numbers,
// mode and owner; they are never opened, so a FIFO with no writer does not
// stop the job. A socket is left out with a line that names it.
TEST_F(LinuxFiles, FifosAndDevicesComeBackAndASocketIsLeftOutWithALine) {
  ASSERT_EQ(::geteuid(), 0u) << "devices are made by root";
  const std::string src = m_root + "/srcSpecial";
  WriteAll(src + "/plain.txt", "plain");
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0620), 0);
  ASSERT_EQ(::mknod((src + "/null-like").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((src + "/loop-like").c_str(), S_IFBLK | 0640, makedev(7, 200)), 0);
  ASSERT_EQ(::chown((src + "/pipe").c_str(), 4242, 4343), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = src + "/listening.sock";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string copy = RsyncCopy(src, m_root + "/copy310");
  std::string status;
  BackUpAndRestore(310, "srcSpecial", &status);
  ::close(sock);
  EXPECT_NE(status.find("listening.sock"), std::string::npos) << status;
  std::map<std::string, Seen> expected = Walk(copy);
  ASSERT_EQ(expected.count("listening.sock"), 1u);
  expected.erase("listening.sock");
  ExpectSameAs(expected, Walk(m_root + "/out310/srcSpecial"));
}

// What a set records of each file entry, by name: the "file_kind" the set
// format parser reads from its FILE record.
std::map<std::string, int> RecordedKinds(const std::string& volume) {
  const auto parsed = RunProgram({"/usr/bin/python3", SETFORMAT_PARSER, "volume", volume});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
  std::map<std::string, std::string> paths, kinds;
  std::istringstream lines(parsed.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t dot = line.find('.', 8), equals = line.find('=');
    if (line.rfind("records.", 0) != 0 || dot == std::string::npos || equals == std::string::npos) continue;
    const std::string index = line.substr(8, dot - 8), field = line.substr(dot + 1, equals - dot - 1);
    if (field == "path") paths[index] = line.substr(equals + 1);
    if (field == "file_kind") kinds[index] = line.substr(equals + 1);
  }
  std::map<std::string, int> out;
  for (const auto& [index, path] : paths) out[path] = std::stoi(kinds[index]);
  return out;
}

// The set says what each entry is (a link, a later name of a file, a sparse
// file, a FIFO, a plain file: the catalog's file kind, 0 for plain files as
// in every older set), and the report counts each kind kept.
TEST_F(LinuxFiles, TheSetAndTheReportSayWhatEachEntryIs) {
  const std::string src = m_root + "/srcKinds";
  WriteAll(src + "/plain.txt", "plain");
  ASSERT_EQ(::symlink("plain.txt", (src + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (src + "/dangling").c_str()), 0);
  WriteAll(src + "/first.bin", "one file of two names");
  ASSERT_EQ(::link((src + "/first.bin").c_str(), (src + "/second.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  {
    const int fd = ::open((src + "/holes.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, 32 << 20), 4);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  std::string status;
  const std::string report = BackUpAndRestore(312, "srcKinds", &status);
  // File entries only: the computer and folder records say nothing of it.
  std::map<std::string, int> kinds = RecordedKinds(m_root + "/dest312/Linux312_PC1_C.QBF");
  for (auto it = kinds.begin(); it != kinds.end();)
    it = it->first.find_first_of("\\;") != std::string::npos ? kinds.erase(it) : std::next(it);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"plain.txt", 0}, {"link", 1}, {"dangling", 1}, {"first.bin", 0},
                                               {"second.bin", 2}, {"holes.img", 3}, {"pipe", 4}}));
  JobSpec job;
  job.id = 312;
  job.name = "Linux312";
  const std::string reportText = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C_Report.txt");
  // The restore's report counts what it made of each kind.
  for (const std::string& text : {status, reportText, report}) {
    EXPECT_NE(text.find("KPL035; Symbolic links kept as links: 2\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("KPL036; Further names of files kept as names of one file: 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("KPL037; Sparse files kept with their holes: 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("KPL038; FIFOs and devices kept: 1\r\n"), std::string::npos);
  }
  ExpectSameAs(Walk(src), Walk(m_root + "/out312/srcKinds"));
}

// The paths a compare of the set with the disk finds different.
std::vector<std::string> CompareDifferences(const std::string& set, const std::string& folder,
                                            const std::string& diskFolder) {
  std::vector<std::string> differs;
  auto callback = [](DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD event, DWORD,
                     const char16_t* text, void* context) -> int {
    if (event == 2 || event == 3)
      static_cast<std::vector<std::string>*>(context)->push_back(text ? platform::ToUtf8(text) : "(no text)");
    return 0;
  };
  const std::u16string setW = platform::FromUtf8(set), folderW = platform::FromUtf8(folder),
                       diskW = platform::FromUtf8(diskFolder);
  EXPECT_EQ(Lib().compare(setW.c_str(), 0, folderW.c_str(), diskW.c_str(), u"PC1", callback, &differs), 0);
  return differs;
}

// The compare of a set with the disk takes each kind for what it is: links
// by their text, FIFOs and devices by their kind and numbers, later names
// by being the same file, holes by reading as zeros.
TEST_F(LinuxFiles, TheCompareTakesEachKindForWhatItIs) {
  const std::string src = m_root + "/srcCompare";
  WriteAll(src + "/file.txt", "a file");
  ASSERT_EQ(::symlink("file.txt", (src + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(::link((src + "/file.txt").c_str(), (src + "/second.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  {
    const int fd = ::open((src + "/holes.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 64 << 20), 6);
    ASSERT_EQ(::ftruncate(fd, 128 << 20), 0);
    ::close(fd);
  }
  fs::create_directories(m_root + "/dest311");
  JobSpec job;
  job.id = 311;
  job.name = "Linux311";
  job.sources = {"C:\\srcCompare"};
  job.destination = "C:\\dest311\\Linux311.QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  const std::string set = "C:\\dest311\\Linux311_PC1_C.QBF";
  EXPECT_EQ(CompareDifferences(set, "C:\\srcCompare", ""), std::vector<std::string>());

  // Each kind changed in its own way is found.
  fs::remove(src + "/link");
  ASSERT_EQ(::symlink("other.txt", (src + "/link").c_str()), 0);
  fs::remove(src + "/second.txt");
  WriteAll(src + "/second.txt", "a file");
  fs::remove(src + "/pipe");
  WriteAll(src + "/pipe", "");
  {
    const int fd = ::open((src + "/holes.img").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "x", 1, 100 << 20), 1);
    ::close(fd);
  }
  const std::vector<std::string> expected = {"C:\\srcCompare\\holes.img", "C:\\srcCompare\\link",
                                             "C:\\srcCompare\\pipe", "C:\\srcCompare\\second.txt"};
  std::vector<std::string> differs = CompareDifferences(set, "C:\\srcCompare", "");
  std::sort(differs.begin(), differs.end());
  EXPECT_EQ(differs, expected);
}

}  // namespace

namespace {

// The tree backed up to the FTP test server on loopback and restored from
// the set it received: it comes back as rsync -aHS copies it.
TEST_F(LinuxFiles, ATreeBackedUpOverFtpComesBackAsRsyncCopiesIt) {
  FtpServer server;
  ASSERT_TRUE(server.Start(m_root + "/ftp311"));
  const std::string src = m_root + "/srcFtpTree";
  MakeLinuxTree(src, m_root + "/outside-ftp.txt");
  const std::string copy = RsyncCopy(src, m_root + "/copy311");
  JobSpec job;
  job.id = 311;
  job.name = "LinuxFtp";
  job.sources = {"C:\\srcFtpTree"};
  job.destination = "/backup/LinuxFtp.QBS";
  job.ftpHost = "127.0.0.1";
  job.ftpUser = "backup";
  job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
  job.ftpPort = server.Port();
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  // Only the data crossed: the big file's holes did not.
  std::uintmax_t stored = 0;
  for (const auto& item : fs::directory_iterator(server.Root() / "backup")) stored += fs::file_size(item.path());
  EXPECT_LT(stored, 4u << 20);
  WriteRestoreJob(m_root, 411, "C:\\ftp311\\served\\backup\\LinuxFtp.QBS", "C:\\out311\\", "C:\\srcFtpTree", false);
  const int rc = Call(Lib().restore, 411);
  const std::string report =
      ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard" / "Restore_411.txt");
  EXPECT_EQ(rc, 0) << report;
  const std::string out = m_root + "/out311/srcFtpTree";
  ExpectSameAs(Walk(copy), Walk(out));
  ExpectRsyncClean(src, out);
  EXPECT_EQ(ReadAll("/etc/passwd").find("the file"), std::string::npos);
}

}  // namespace
