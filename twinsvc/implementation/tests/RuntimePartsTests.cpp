// The runtime's parts on their own: destination mapping and revisions, the
// status block and history, the disk monitor on a fixture mount table, and
// job scripts as the console user.
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "platform/ipc/SharedMapping.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/ConsoleUserToken.h"
#include "twinsvc/implementation/DestinationMapper.h"
#include "twinsvc/implementation/DiskMonitor.h"
#include "twinsvc/implementation/JobStatus.h"
#include "twinsvc/implementation/tests/RuntimeTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>

using namespace twinsvc;
using namespace runtime_test;

namespace {

// Comparisons are made in UTF-8, so expected values can be plain string literals.
std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

class RuntimeParts : public RuntimeMachine {};

// Each row runs one mapper through both of its paths. For D:\Work\Docs the full mapper keeps the
// whole path behind the computer name and drive, PC1_D\Work\Docs, while the short one keeps just
// the last folder, Docs. The revision folder sits under PC1_D for a full drive path, but directly
// under the destination for a share and for the short mapper.
TEST_F(RuntimeParts, MappersPlaceCopiesAndRevisionFolders) {
  WriteIni("[drives]\nC=c\nF=f\nV=var/lib\n");
  struct Case {
    bool full;
    const char16_t* watched;
    const char16_t* name;
    const char* copy;
    const char* revision;
  };
  // The odd rows fix the edge cases: a drive root has no last folder, so its letter stands in for
  // one; doubled and trailing backslashes collapse; and the dot in sub.d belongs to a folder, so
  // readme has no extension and its number goes at the end.
  const Case cases[] = {
      {true, u"D:\\Work\\Docs", u"a\\b.txt", "F:\\Backup\\PC1_D\\Work\\Docs\\a\\b.txt",
       "F:\\Backup\\PC1_D\\revision\\Work\\Docs\\a\\b(1).txt"},
      {false, u"D:\\Work\\Docs", u"a\\b.txt", "F:\\Backup\\Docs\\a\\b.txt", "F:\\Backup\\revision\\Docs\\a\\b(1).txt"},
      {false, u"D:\\", u"x.doc", "F:\\Backup\\D\\x.doc", "F:\\Backup\\revision\\D\\x(1).doc"},
      {false, u"D:", u"x.doc", "F:\\Backup\\D\\x.doc", "F:\\Backup\\revision\\D\\x(1).doc"},
      {false, u"D:\\Work\\\\Docs\\\\", u"n", "F:\\Backup\\Docs\\n", "F:\\Backup\\revision\\Docs\\n(1)"},
      {true, u"\\\\server\\share\\dir", u"name", "F:\\Backup\\server\\share\\dir\\name",
       "F:\\Backup\\revision\\server\\share\\dir\\name(1)"},
      {true, u"D:\\Work", u"sub.d\\readme", "F:\\Backup\\PC1_D\\Work\\sub.d\\readme",
       "F:\\Backup\\PC1_D\\revision\\Work\\sub.d\\readme(1)"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Destination_Mapper> m;
    if (c.full) m = std::make_unique<Full_Path_Mapper>(CString(u"PC1"));
    else m = std::make_unique<Short_Path_Mapper>();
    CString copy, revision;
    ASSERT_TRUE(m->map(c.watched, c.name, u"F:\\Backup", copy));
    EXPECT_EQ(U8(copy), c.copy);
    // No revision folder yet: the revision is the first.
    ASSERT_TRUE(m->revision_path(c.watched, c.name, u"F:\\Backup", 3, revision)) << U8(copy);
    EXPECT_EQ(U8(revision), c.revision);
  }
  CString out;
  // A watched path that is empty, or for the full mapper neither on a drive nor on a share, cannot
  // be placed. map then returns false and leaves the reason in the thread's last error.
  EXPECT_FALSE(Short_Path_Mapper().map(u"", u"a", u"F:\\x", out));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Full_Path_Mapper(CString(u"PC1")).map(u"relative\\dir", u"a", u"F:\\x", out));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  // Without an argument the mapper finds a computer name by itself.
  Full_Path_Mapper own;
  EXPECT_FALSE(own.computer_name().IsEmpty());
  EXPECT_LE(own.computer_name().GetLength(), 15);
}

// Revisions are ordered by number, lowest being oldest. Once the count is reached, the oldest are
// dropped until count - 1 remain; the rest are renumbered from 1, and the free number after them
// is returned. With 1, 2, 3 and 10 present and a count of 3, files 3 and 10 become 1 and 2, and
// the next number is 3.
TEST_F(RuntimeParts, RevisionsAreRenumberedByNumberAndMatchedLiterally) {
  struct Case {
    const char* label;
    std::vector<std::string> present;  // in the revision folder, with contents = their names
    const char* name;
    DWORD count;
    // "b(1).txt=b(2).txt" means that the file now called b(1).txt was b(2).txt before, so contents
    // show which revision survived and where it went.
    std::set<std::string> after;       // name=content
    const char* next;
  };
  const Case cases[] = {
      {"prune at the count", {"b(1).txt", "b(2).txt"}, "b.txt", 2, {"b(1).txt=b(2).txt"}, "b(2).txt"},
      {"gaps closed", {"b(2).txt", "b(5).txt"}, "b.txt", 10, {"b(1).txt=b(2).txt", "b(2).txt=b(5).txt"}, "b(3).txt"},
      {"numbers, not listing order",
       {"b(1).txt", "b(2).txt", "b(10).txt", "b(3).txt"}, "b.txt", 3,
       {"b(1).txt=b(3).txt", "b(2).txt=b(10).txt"}, "b(3).txt"},
      {"lowered count prunes the oldest", {"b(1).txt", "b(2).txt", "b(3).txt", "b(4).txt"}, "b.txt", 2,
       {"b(1).txt=b(4).txt"}, "b(2).txt"},
      {"not revisions", {"b(x).txt", "b(0).txt", "b().txt", "bar(1).txt", "b(1).txt.bak"}, "b.txt", 5,
       {"b(x).txt=b(x).txt", "b(0).txt=b(0).txt", "b().txt=b().txt", "bar(1).txt=bar(1).txt",
        "b(1).txt.bak=b(1).txt.bak"},
       "b(1).txt"},
      {"a name with pattern characters", {"abc(1).txt", "a*(1).txt", "a?c(2).txt"}, "a*.txt", 5,
       {"abc(1).txt=abc(1).txt", "a*(1).txt=a*(1).txt", "a?c(2).txt=a?c(2).txt"}, "a*(2).txt"},
      {"no extension", {"readme(1)"}, "readme", 3, {"readme(1)=readme(1)"}, "readme(2)"},
      {"case of the name", {"B(1).TXT"}, "b.txt", 3, {"B(1).TXT=B(1).TXT"}, "b(2).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rebuilt for each row, because files left from one row would count as revisions in the next.
    fs::remove_all(Root().OnC("rev"));
    fs::create_directories(Root().OnC("rev"));
    for (const std::string& p : c.present) keepline::testing::WriteWholeFile(Root().OnC("rev/" + p), p);
    CString base, ext;
    std::u16string n = platform::FromUtf8(c.name);
    // The split is at the last dot, and the extension keeps that dot. Without a dot the whole name
    // is the base and the extension is empty, as with readme.
    size_t dot = n.rfind(u'.');
    base = CString(u"C:\\rev\\") + CString(dot == std::u16string::npos ? n : n.substr(0, dot));
    ext = dot == std::u16string::npos ? CString() : CString(n.substr(dot));
    // The base carries the folder as well as the name, so renumber_revisions learns from it where
    // to look.
    int next = renumber_revisions(base, ext, c.count);
    ASSERT_GT(next, 0);
    std::set<std::string> after;
    // A file that was not taken for a revision must still be there under its old name, so the
    // whole folder is compared and not just the revisions.
    for (auto& [name, content] : Tree("rev")) after.insert(name + "=" + content);
    EXPECT_EQ(after, c.after);
    CString expected;
    expected.Format(u"%s(%d)%s", base.GetString(), next, ext.GetString());
    EXPECT_EQ(U8(expected), "C:\\rev\\" + std::string(c.next));
  }
}

// The last two arguments are the revision count and the job id; the id appears in the log line
// when the move fails.
TEST_F(RuntimeParts, MoveToRevisionKeepsOldCopiesAndSkipsNewFiles) {
  Short_Path_Mapper m;
  UserFile("dst/Docs/b.txt", "one");
  ASSERT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\b.txt", u"C:\\src\\Docs", u"b.txt", u"C:\\dst", 2, 7), 0);
  EXPECT_EQ(Read("dst/revision/Docs/b(1).txt"), "one");
  EXPECT_FALSE(Exists("dst/Docs/b.txt"));
  UserFile("dst/Docs/b.txt", "two");
  ASSERT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\b.txt", u"C:\\src\\Docs", u"b.txt", u"C:\\dst", 2, 7), 0);
  UserFile("dst/Docs/b.txt", "three");
  ASSERT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\b.txt", u"C:\\src\\Docs", u"b.txt", u"C:\\dst", 2, 7), 0);
  // Traced with a count of 2: "one" became (1) and "two" became (2). The third call dropped "one",
  // moved "two" down to (1) and stored "three" as (2).
  EXPECT_EQ(Tree("dst/revision/Docs"), (std::map<std::string, std::string>{{"b(1).txt", "two"}, {"b(2).txt", "three"}}));
  // No copy: nothing moves, nothing is logged.
  ASSERT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\new.txt", u"C:\\src\\Docs", u"new.txt", u"C:\\dst", 2, 7), 0);
  EXPECT_EQ(ServiceLog().find("Unable to rename"), std::string::npos);
  // Count 0 keeps none.
  UserFile("dst/Docs/c.txt", "c");
  ASSERT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\c.txt", u"C:\\src\\Docs", u"c.txt", u"C:\\dst", 0, 7), 0);
  // A count of 0 is reported as success and the copy is left in place, so a result of 0 does not
  // by itself mean that the copy has gone.
  EXPECT_TRUE(Exists("dst/Docs/c.txt"));
  // A move that fails is logged with the job.
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // Renames below dst fail with EIO while the scope lives. No revision of c.txt exists yet, so the
  // logged target is c(1).txt.
  faults.Fail(platform::FaultOp::Rename, Root().OnC("dst"), EIO);
  EXPECT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\c.txt", u"C:\\src\\Docs", u"c.txt", u"C:\\dst", 2, 7), -1);
  EXPECT_NE(ServiceLog().find("Unable to rename 'C:\\dst\\Docs\\c.txt' to 'C:\\dst\\revision\\Docs\\c(1).txt'. Job id=7"),
            std::string::npos);
}

// Destination_Root resolves paths below an opened folder and refuses to pass through a symbolic
// link on the way. Its methods return an errno value, 0 for success, unlike move_to_revision,
// which returns -1.
TEST_F(RuntimeParts, TheDestinationRootReachesNothingThroughALink) {
  UserFile("outside/victim.txt", "keep");
  UserFile("outside/sub/deep.txt", "keep too");
  UserFile("dst/real/a.txt", "a");
  UserFile("dst/Docs/b.txt", "b");
  fs::create_directory_symlink(Root().OnC("outside"), Root().OnC("dst/lnk"));
  fs::create_directory_symlink(Root().OnC("outside"), Root().OnC("dst/real/inner"));
  auto root = Destination_Root::open(Root().OnC("dst"));
  ASSERT_TRUE(root);
  const auto in = [&](const std::string& rel) { return Root().OnC(rel); };
  // Shared by the rows that open folders. The one row expected to succeed closes the descriptor
  // itself.
  int fd = -1;
  struct Case {
    const char* what;
    std::function<int()> run;
    // ELOOP means a link was met on the way, EXDEV that the path is not below the root at all. A
    // link as the last component may be removed, since that touches the link and not its target.
    int error;
  } cases[] = {
      {"a folder through a link", [&] { return root->open_folder(in("dst/lnk"), false, &fd); }, ELOOP},
      {"made through a link", [&] { return root->open_folder(in("dst/lnk/made"), true, &fd); }, ELOOP},
      {"outside the root", [&] { return root->open_folder(in("outside"), false, &fd); }, EXDEV},
      {"a file through a link", [&] { return root->remove(in("dst/lnk/victim.txt")); }, ELOOP},
      {"a rename through a link", [&] { return root->rename(in("dst/real/a.txt"), in("dst/lnk/a.txt"), true, true); },
       ELOOP},
      {"a rename out of a link", [&] { return root->rename(in("dst/lnk/victim.txt"), in("dst/v.txt"), true, false); },
       ELOOP},
      {"folders made inside", [&] {
         int e = root->open_folder(in("dst/new/deeper"), true, &fd);
         if (e == 0) ::close(fd);
         return e;
       }, 0},
      {"a tree with a link in it", [&] { return root->remove(in("dst/real")); }, 0},
      {"the link itself", [&] { return root->remove(in("dst/lnk")); }, 0},
  };
  // The order of the rows matters: the last two remove dst/real and dst/lnk, which the earlier
  // ones still need in place.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.error) << c.what;
  EXPECT_TRUE(fs::is_directory(in("dst/new/deeper")));
  EXPECT_FALSE(Exists("dst/real"));
  EXPECT_FALSE(Exists("dst/lnk"));
  // Removing dst/real also removed the link inside it. The target folder must still hold its three
  // entries, which shows that the removal did not descend through the link.
  EXPECT_EQ(Tree("outside"),
            (std::map<std::string, std::string>{{"sub/", ""}, {"sub/deep.txt", "keep too"}, {"victim.txt", "keep"}}));
  // A revision folder that is a link: the copy stays, nothing moves out.
  fs::create_directory_symlink(Root().OnC("outside"), Root().OnC("dst/revision"));
  Short_Path_Mapper m;
  // Passing the root makes the move subject to the same link check. The refusal comes back as -1,
  // with the usual log line.
  EXPECT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\b.txt", u"C:\\src\\Docs", u"b.txt", u"C:\\dst", 2, 7, root.get()), -1);
  EXPECT_EQ(Read("dst/Docs/b.txt"), "b");
  EXPECT_NE(ServiceLog().find("Unable to rename 'C:\\dst\\Docs\\b.txt'"), std::string::npos);
  EXPECT_EQ(Tree("outside").size(), 3u);
  // Through the root a revision is made as before.
  fs::remove(Root().OnC("dst/revision"));
  EXPECT_EQ(move_to_revision(m, u"C:\\dst\\Docs\\b.txt", u"C:\\src\\Docs", u"b.txt", u"C:\\dst", 2, 7, root.get()), 0);
  EXPECT_EQ(Read("dst/revision/Docs/b(1).txt"), "b");
}

// Readers in other processes map this block by name, so its byte layout is a contract: moving a
// field breaks them even if this code still compiles. The test checks offsets first, then the
// rights on the mapping, then a real second process.
TEST_F(RuntimeParts, StatusBlockIsByteExactRootsAndReadOnlyToItsReaders) {
  CContinuousJobStatus reader;
  EXPECT_EQ(reader.Open(5, false), -1);  // never activated: no block
  CContinuousJobStatus status;
  ASSERT_EQ(status.Open(5, true), 0);
  status.set_state(JS_ACTIVE);
  auto* b = status.block();
  // A live view of the same memory, so later setter calls show up here without fetching the block
  // again.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(b);
  EXPECT_EQ(bytes[0], 64);
  EXPECT_EQ(bytes[4], 2);
  // Apart from the two fields just checked, a fresh block must be zero up to 4096 bytes; stale
  // data would look like progress to a reader.
  for (size_t i = 8; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  status.begin_pass(1000, 0x0102030405060708ull);
  // The 64-bit value fills bytes 12 to 19, lowest byte first. Offset 12 is not a multiple of 8, so
  // default alignment would have put the field elsewhere.
  EXPECT_EQ(bytes[12], 0x08);
  EXPECT_EQ(bytes[19], 0x01);
  // A path that is too long is cut to kPathChars and still ends in a null, otherwise the length
  // read back would run past the field.
  std::u16string longPath(3000, u'x');
  status.set_path(longPath.c_str());
  EXPECT_EQ(std::u16string(b->path).size(), CContinuousJobStatus::kPathChars);
  status.add_progress(10, 99, 10);
  status.add_progress(5, 99, 15);
  status.set_error(112);
  EXPECT_EQ(b->bytes_written, 15u);
  EXPECT_EQ(b->file_written, 15u);
  EXPECT_EQ(b->error, 112u);
  // Much shorter than the path before it. The child below must read exactly this text, without a
  // tail of the old x characters.
  status.set_path(u"C:\\src\\a.txt");

  auto mapping = platform::SharedMapping::Open(CContinuousJobStatus::BlockName(5).str(), platform::ObjectAccess::kRead);
  ASSERT_TRUE(mapping.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(mapping->Path().c_str(), &st), 0);
  // Nobody else's until the job names its readers.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Naming a reader adds group read to the mode and nothing more; the owner stays the process that
  // made the block.
  share_job_path(status.path(), Job_Readers{0, m_user.uid});
  ASSERT_EQ(::stat(mapping->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Another process reads the block; the job's user may read but not write it.
  int pipeFd[2];
  // The child reports through this pipe, because a gtest failure recorded in the child would not
  // reach the parent.
  ASSERT_EQ(::pipe(pipeFd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFd[0]);
    // The group has to change first: after setuid the process no longer has the right to call
    // setgid. Each failure has its own exit code, so the parent's check tells which step went
    // wrong.
    if (::geteuid() == 0 && (::setgid(m_user.gid) != 0 || ::setuid(m_user.uid) != 0)) ::_exit(3);
    CContinuousJobStatus other;
    if (other.Open(5, false) != 0) ::_exit(4);
    const auto* ob = other.block();
    std::string report = std::to_string(ob->state) + "," + std::to_string(ob->error) + "," +
                         platform::ToUtf8(ob->path);
    auto writable = platform::SharedMapping::Open(CContinuousJobStatus::BlockName(5).str(),
                                                  platform::ObjectAccess::kReadWrite);
    // Both opening and mapping must succeed to count as writable, so a refusal at either step
    // gives ",read-only".
    report += writable && writable->MapView(platform::ObjectAccess::kReadWrite) ? ",writable" : ",read-only";
    if (::write(pipeFd[1], report.data(), report.size()) < 0) ::_exit(5);
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  // The read loop ends when no write end is left open. That is why the parent closed its own copy
  // first; otherwise it would wait forever.
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // The 2 is JS_ACTIVE and 112 the error set above. Without root the child cannot change user and
  // remains the owner of the block, so it can write; that is expected.
  EXPECT_EQ(got, ::geteuid() == 0 ? "2,112,C:\\src\\a.txt,read-only" : "2,112,C:\\src\\a.txt,writable");
}

TEST_F(RuntimeParts, HistoryRoundTripAndLastLines) {
  EXPECT_FALSE(read_last_history(9).has_value());
  ContinuousJobStatusBlock block{};
  block.start = 133000000000000000ull;
  block.finish = 133000000100000000ull;
  block.total_bytes = 4096;
  block.error = 0;
  ASSERT_TRUE(append_history(9, block));
  // One more than before, so the two records differ and the test can tell that the last one is
  // returned.
  block.start += 1;
  block.error = 32;
  ASSERT_TRUE(append_history(9, block));
  auto last = read_last_history(9);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->start, 133000000000000001ull);
  EXPECT_EQ(last->finish, 133000000100000000ull);
  EXPECT_EQ(last->error, 32u);
  // One line per pass, ended by CR LF: start, finish, total bytes, error.
  const std::string file = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/history/9.txt");
  EXPECT_EQ(keepline::testing::ReadWholeFile(file),
            "133000000000000000,133000000100000000,4096,0\r\n133000000000000001,133000000100000000,4096,32\r\n");
  struct Case {
    const char* text;
    bool found;
    DWORD error;
  };
  // At least two numbers are needed, and a missing error reads as 0. Empty fields are skipped, so
  // "1,,2,,3,,9" has 9 as its fourth value. In the last row the final line "5,6" gives error 0;
  // the 4 of the line before is not used.
  const Case cases[] = {
      {"1,2\r\n", true, 0},         {"1,2,3,7\r\n", true, 7}, {"1,,2,,3,,9", true, 9},
      {"", false, 0},               {"1\r\n", false, 0},      {"x,2,3,4\r\n", false, 0},
      {"1,2,3,4\r\n5,6\r\n", true, 0},
  };
  for (const Case& c : cases) {
    keepline::testing::WriteWholeFile(file, c.text);
    auto entry = read_last_history(9);
    EXPECT_EQ(entry.has_value(), c.found) << c.text;
    if (entry) {
      EXPECT_EQ(entry->error, c.error) << c.text;
    }
  }
}

// Drives are plain folders here, and the mount table is a text file, so a disk comes or goes by
// rewriting that file and calling check_mounts.
class DiskMonitorTest : public RuntimeMachine {
 protected:
  void SetUp() override {
    RuntimeMachine::SetUp();
    for (const char* d : {"mnt/d", "mnt/e", "mnt/f"}) fs::create_directories(Root().Under(d));
    // D and E are marked removable, so they count as present when the table lists them. F has no
    // such mark and is present without an entry.
    WriteIni("[mounts]\nmountinfo=fixture/mountinfo\n[drives]\nC=c\nD=mnt/d;removable\nE=mnt/e;removable\nF=mnt/f\n"
             "V=var/lib\n");
    Mount({"mnt/d"});
  }
  // The fixture mount table lists these folders of the root.
  void Mount(const std::vector<std::string>& folders) {
    // The system root is listed even when no folder is given, so Mount({}) means no removable disk
    // rather than an empty table.
    std::string text = "22 1 0:21 / / rw,relatime - ext4 /dev/sda1 rw\n";
    int id = 30;
    for (const std::string& f : folders)
      text += std::to_string(id++) + " 22 8:17 / " + Root().Under(f) + " rw - vfat /dev/sdb1 rw\n";
    Write("fixture/mountinfo", text);
  }
  // Notes the calls in order, "d:+" for an arrival and "d:-" for a departure.
  struct Recorder : Volume_Listener {
    std::vector<std::string> calls;
    void on_volume(const char16_t* drive, bool arrived) override {
      calls.push_back(platform::ToUtf8(drive) + (arrived ? "+" : "-"));
    }
  };
};

TEST_F(DiskMonitorTest, IdentityFilesFollowDisksAcrossLetters) {
  Disk_Monitor monitor;
  ASSERT_EQ(monitor.start(3600000), 0);
  // D (mounted) and F (fixed) got identity files; E is not there.
  const std::string dId = keepline::testing::ReadWholeFile(Root().Under("mnt/d/kpl5/.uid_xxx"));
  // The text form of a UUID: 32 hex digits in groups of 8-4-4-4-12 and 4 hyphens, 36 characters
  // with no line end. Index 14 starts the third group and holds the version, 4 for a random UUID.
  ASSERT_EQ(dId.size(), 36u);
  EXPECT_EQ(dId.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(dId[14], '4');
  EXPECT_TRUE(fs::exists(Root().Under("mnt/f/kpl5/.uid_xxx")));
  EXPECT_FALSE(fs::exists(Root().Under("mnt/e/kpl5")));
  GUID d{};
  ASSERT_EQ(monitor.uuid_of(u"D:", d), 0);
  EXPECT_EQ(U8(GuidToString(d)), dId);
  CString root;
  ASSERT_EQ(monitor.root_of(d, root), 0);
  // Roots come back in lower case, even though the drive was asked for as "D:".
  EXPECT_EQ(U8(root), "d:");

  Recorder recorder;
  monitor.add_listener(&recorder);
  // The disk leaves D and comes back as E.
  Mount({});
  monitor.check_mounts();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"d:-"});
  EXPECT_EQ(monitor.root_of(d, root), -1);
  // Moving the identity folder plays the same disk mounted elsewhere: the monitor knows a disk by
  // this file and not by its letter.
  fs::rename(Root().Under("mnt/d/kpl5"), Root().Under("mnt/e/kpl5"));
  Mount({"mnt/e"});
  monitor.check_mounts();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"d:-", "e:+"}));
  // The GUID read while the disk was D now leads to E, so a stored id outlives a change of letter.
  ASSERT_EQ(monitor.root_of(d, root), 0);
  EXPECT_EQ(U8(root), "e:");
  // Several drives in one change: a to z.
  recorder.calls.clear();
  // Bit 0 stands for drive a, so bits 4 and 5 are e and f. One call with several bits gives one
  // notification per drive, in letter order.
  monitor.on_device_change(false, (1u << 5) | (1u << 4));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"e:-", "f:-"}));
  // The monitor holds a plain pointer, and the recorder, declared later, is destroyed first, so it
  // has to be taken off the list before the test ends.
  monitor.remove_listener(&recorder);
  monitor.stop();
}

TEST_F(DiskMonitorTest, BadOrCopiedIdentitiesAndFailedWritesGiveNoEntry) {
  Write("mnt/d/kpl5/.uid_xxx", "not a uuid at all, not at all......");
  Disk_Monitor monitor;
  ASSERT_EQ(monitor.start(3600000), 0);
  GUID id{};
  // Text that is not a UUID gives the volume no entry at all; the lookup fails with -1.
  EXPECT_EQ(monitor.uuid_of(u"D:", id), -1);
  // A second disk carrying F's identity file does not pass for F.
  ASSERT_EQ(monitor.uuid_of(u"F:", id), 0);
  fs::create_directories(Root().Under("mnt/e/kpl5"));
  fs::copy_file(Root().Under("mnt/f/kpl5/.uid_xxx"), Root().Under("mnt/e/kpl5/.uid_xxx"));
  Mount({"mnt/d", "mnt/e"});
  monitor.check_mounts();
  GUID e{};
  // F was known first and keeps the identity. If E took it over, root_of could send work for F to
  // the wrong disk.
  EXPECT_EQ(monitor.uuid_of(u"E:", e), -1);
  EXPECT_NE(ServiceLog().find("carries the identity of volume 'f:'"), std::string::npos);
  CString root;
  ASSERT_EQ(monitor.root_of(id, root), 0);
  EXPECT_EQ(U8(root), "f:");
  monitor.stop();

  // An identity that cannot be written is no identity.
  fs::remove_all(Root().Under("mnt/d/kpl5"));
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // The space runs out after 10, well short of the 36 characters of an identity, so the write
  // breaks off in the middle.
  faults.DiskFullAfter(10, Root().Under("mnt/d"));
  Disk_Monitor second;
  ASSERT_EQ(second.start(3600000), 0);
  EXPECT_EQ(second.uuid_of(u"D:", id), -1);
  // A partial file must not stay behind, because a later start would read it as a damaged
  // identity.
  EXPECT_FALSE(fs::exists(Root().Under("mnt/d/kpl5/.uid_xxx")));
  EXPECT_NE(ServiceLog().find("Unable to write volume identity file 'D:\\kpl5\\.uid_xxx'"), std::string::npos);
  second.stop();
}

// A disk whose root its user owns: an identity folder or file made a link
// to a folder of root's is not followed, and nothing is written there.
TEST_F(DiskMonitorTest, IdentityLinksAreNotFollowed) {
  const std::string rootOnly = Root().Under("rootonly");
  fs::create_directories(rootOnly);
  fs::create_directory_symlink(rootOnly, Root().Under("mnt/d/kpl5"));
  fs::create_directories(Root().Under("mnt/f/kpl5"));
  // The target does not exist yet. Following the link when creating the identity file would make
  // "shadow" inside the root-only folder, which the emptiness check below would catch.
  fs::create_symlink(rootOnly + "/shadow", Root().Under("mnt/f/kpl5/.uid_xxx"));
  Disk_Monitor monitor;
  ASSERT_EQ(monitor.start(3600000), 0);
  GUID id{};
  EXPECT_EQ(monitor.uuid_of(u"D:", id), -1);
  EXPECT_EQ(monitor.uuid_of(u"F:", id), -1);
  monitor.stop();
  EXPECT_TRUE(fs::is_empty(rootOnly));
  EXPECT_NE(ServiceLog().find("is a link; the volume is left without identity"), std::string::npos);
}

// The mount point is the fifth field, not the /mnt1 before it. The kernel writes a blank as the
// octal escape \040, which must be decoded to match a real path. A trailing slash is dropped, and
// a line with too few fields is skipped.
TEST(DiskMonitorTable, MountPointsAreUnescaped) {
  keepline::testing::TempMachineRoot root;
  const std::string table = root.Under("mountinfo");
  keepline::testing::WriteWholeFile(table,
                                    "36 35 98:0 /mnt1 /mnt/with\\040blank rw,noatime master:1 - ext3 /dev/root rw\n"
                                    "37 35 98:0 / /media/x/ rw - vfat /dev/sdb1 rw\nshort line\n");
  EXPECT_EQ(Disk_Monitor::read_mount_points(table), (std::set<std::string>{"/mnt/with blank", "/media/x"}));
}

class ScriptTest : public RuntimeMachine {
 protected:
  void SetUp() override {
    RuntimeMachine::SetUp();
    ASSERT_EQ(m_dispatcher.start(), 0);
  }
  // The reverse of SetUp: the dispatcher thread is stopped before the base takes down what its
  // callbacks might still use.
  void TearDown() override {
    m_dispatcher.stop();
    RuntimeMachine::TearDown();
  }
  // Runs a script and waits for its end packet; its exit code, or -1 when
  // it was not started.
  int RunAndWait(const CString& script) {
    std::atomic<bool> done{false};
    std::atomic<DWORD> code{0};
    int started = run_script(3, script,
                             [&](DWORD c) {
                               EXPECT_TRUE(m_dispatcher.on_dispatcher_thread());
                               // Stored before done is set, so once the waiting thread sees done
                               // it reads the final exit code.
                               code = c;
                               done = true;
                             },
                             &m_dispatcher);
    EXPECT_TRUE(keepline::testing::WaitUntil([&] { return done.load(); }, 30));
    return started == 0 ? static_cast<int>(code.load()) : -1;
  }
  Completion_Port_Dispatcher m_dispatcher;
};

TEST_F(ScriptTest, ScriptsRunAsTheConsoleUserNeverAsRoot) {
  const std::string out = Root().OnC("out");
  // Opened to everyone just below, because the redirection is carried out by a shell running as
  // the console user, who must be able to create files here.
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  if (::geteuid() == 0) {
    // Nobody at the console and no job user: the script is skipped.
    EXPECT_EQ(RunAndWait(CString(platform::FromUtf8("id -u > " + out + "/nobody"))), -1);
    EXPECT_FALSE(fs::exists(out + "/nobody"));
    EXPECT_NE(ServiceLog().find("Skip script 'id' of job(id=3): no user is logged on"), std::string::npos);
    // From here on someone is at the console, and the scripts that follow run under m_user's id.
    LogUserOn();
  }
  EXPECT_EQ(RunAndWait(CString(platform::FromUtf8("id -u > " + out + "/uid"))), 0);
  EXPECT_EQ(keepline::testing::ReadWholeFile(out + "/uid"), std::to_string(m_user.uid) + "\n");
  // Blanks and quotes reach the shell as they are, as one argument.
  fs::create_directories(out + "/with blank");
  ::chmod((out + "/with blank").c_str(), 0777);
  EXPECT_EQ(RunAndWait(CString(platform::FromUtf8("printf '%s|' \"a b\" 'c\"d' > \"" + out + "/with blank/q\"; exit 4"))),
            4);
  // printf repeats its format for each argument, so two arguments give two bars. A blank that
  // split "a b" would give three.
  EXPECT_EQ(keepline::testing::ReadWholeFile(out + "/with blank/q"), "a b|c\"d|");
  // The log names the first word only, never the arguments.
  EXPECT_NE(ServiceLog().find("Launch script 'printf' of job(id=3)"), std::string::npos);
  EXPECT_EQ(ServiceLog().find("a b"), std::string::npos);
  // Over-long: refused, not cut.
  std::string longScript = "touch " + out + "/long #" + std::string(kMaxScriptChars, 'x');
  EXPECT_EQ(RunAndWait(CString(platform::FromUtf8(longScript))), -1);
  EXPECT_FALSE(fs::exists(out + "/long"));
  EXPECT_NE(ServiceLog().find("Refused script 'touch' of job(id=3)"), std::string::npos);
}

TEST_F(ScriptTest, TheDefaultJobUserStandsInForNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // LogUserOn is not called in this test, so the console has no user and the default named here is
  // the one the script runs as.
  Write("etc/keepline/jobusers.ini", "[job_user]\ndefault=" + m_user.name + "\n");
  ::chmod(Root().Under("etc/keepline/jobusers.ini").c_str(), 0644);
  const std::string out = Root().OnC("out");
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  EXPECT_EQ(RunAndWait(CString(platform::FromUtf8("id -u > " + out + "/uid"))), 0);
  EXPECT_EQ(keepline::testing::ReadWholeFile(out + "/uid"), std::to_string(m_user.uid) + "\n");
}

}  // namespace
