// The splitter bar, the agent machine list, the reports page's tree and
// line reader, and a continuous job's status block.
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/ReportTree.h"
#include "vaultdesk/jobs/SplitterBar.h"
#include "vaultdesk/jobs/tests/JobsTestSupport.h"
#include "vaultdesk/shell/DisplayFormat.h"

#include "platform/protect/DataProtection.h"
#include "platform/ipc/SharedMapping.h"
#include "twinsvc/implementation/JobStatus.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <filesystem>

namespace {

using twinsvc::ContinuousJobStatusBlock;
using jobs_test::DataFolderTest;
using keepline::testing::ReadWholeFile;
using keepline::testing::ScopedEnvVar;
using keepline::testing::WriteWholeFile;

// The bar takes the longer side of its rectangle as its direction and cuts the other to 5 pixels,
// so 180..190 becomes 180..185. Limits are given as distances the bar may travel but kept as
// positions of its middle, 2 pixels in: 180 - 180 + 2 = 2 and 180 + 600 + 2 = 782.
TEST(SplitterBarTest, DragsStopAtTheLimitsAndMoveBothNeighbours) {
  CSplitterBarModel bar({180, 50, 190, 600});
  ASSERT_TRUE(bar.IsVertical());
  EXPECT_EQ(bar.Rect().right, 185) << "5 pixels thick";
  bar.SetLimits(180, 600);
  EXPECT_EQ(bar.Lower(), 2);
  EXPECT_EQ(bar.Upper(), 782);
  bar.Link(1, SplitSide::kLeftOfBar);
  bar.Link(2, SplitSide::kRightOfBar);

  // Release reports a move per linked neighbour, but a press without a drag must give an empty
  // list and not two moves of 0.
  bar.Press();
  EXPECT_TRUE(bar.Release().empty()) << "a click moves nothing";

  // Drag returns the clamped position of the bar's middle, and a later call replaces an earlier
  // one. The last drag, to x 2000, is held at 782, so the middle has gone from 182 to 782 and both
  // deltas are 600, while the left edge lands on 780.
  bar.Press();
  EXPECT_EQ(bar.Drag(1500, 300), 782);
  EXPECT_EQ(bar.Drag(-40, 300), 2);
  EXPECT_EQ(bar.Drag(300, 9999), 300) << "only x counts for a vertical bar";
  bar.Drag(2000, 0);
  const auto moves = bar.Release();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].delta, 600);
  EXPECT_EQ(moves[1].delta, 600);
  EXPECT_EQ(bar.Rect().left, 780);
  // The side stored by Link chooses which edge follows the bar. The left neighbour's right edge
  // goes from 180 to 780 and the right neighbour's left edge from 185 to 785, which leaves the 5
  // pixels between them for the bar itself. The moves come in the order of the Link calls.
  const SplitRect tree = MoveEdge({0, 50, 180, 600}, moves[0].side, moves[0].delta);
  const SplitRect list = MoveEdge({185, 50, 1000, 600}, moves[1].side, moves[1].delta);
  EXPECT_EQ(tree.right, 780);
  EXPECT_EQ(list.left, 785);

  CSplitterBarModel flat({0, 100, 400, 120});
  EXPECT_FALSE(flat.IsVertical());
  // With a third argument the limits are not measured from where the bar lies: the lower one is 50
  // - 10 = 40. The drag to y 0 stops there, and x 999 has no effect on a horizontal bar.
  flat.SetLimits(10, 10, 50);
  flat.Press();
  EXPECT_EQ(flat.Drag(999, 0), 40);
}

// HOME points at a fresh folder during each test, so files looked up below the home folder are
// kept apart from the account that runs the tests.
class AgentListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/agentlist-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_home = std::make_unique<ScopedEnvVar>("HOME", m_dir.c_str());
  }
  void TearDown() override {
    // HOME is put back before the folder goes, so that it does not name a deleted folder in
    // between.
    m_home.reset();
    std::filesystem::remove_all(m_dir);
  }
  std::string m_dir;
  std::unique_ptr<ScopedEnvVar> m_home;
};

TEST_F(AgentListTest, EntriesWithoutGapsPasswordsSealedAndSeparatorsRefused) {
  CAgentMachineList list(m_dir);
  // For an unknown host the lookup answers with the key a new entry would take, so an empty list
  // gives machine1 and not an empty text.
  EXPECT_EQ(list.FindAgentMachineKey(CString(u"pc1")), CString(u"machine1"));
  // The password holds the character that separates the fields. It is accepted because the sealed
  // form is what gets written, whereas the same character in a host or user name is refused
  // further down.
  ASSERT_TRUE(list.SaveAgentMachine(CString(u"pc1"), CString(u"ann"), CString(u"s3cret|pw"), true));
  ASSERT_TRUE(list.SaveAgentMachine(CString(u"PC1"), CString(u"bob"), CString(u"other"), false));
  ASSERT_TRUE(list.SaveAgentMachine(CString(u"pc1"), CString(u"ann"), CString(u"s3cret|pw"), true));
  EXPECT_EQ(list.FindAgentMachineKey(CString(u"PC1")), CString(u"machine2")) << "case-sensitive hosts";
  EXPECT_EQ(list.FindAgentMachineKey(CString(u"new")), CString(u"machine3")) << "saving twice adds no key";
  // The three variables are used again for the second load on purpose: the password left by the
  // first must be emptied and the flag cleared when an entry was saved without its password. The
  // result is 1 for a host that is found and 0 for one that is not.
  CString user, password;
  bool remember = false;
  ASSERT_EQ(list.LoadAgentMachine(CString(u"pc1"), user, password, remember), 1);
  EXPECT_EQ(user, CString(u"ann"));
  EXPECT_EQ(password, CString(u"s3cret|pw"));
  EXPECT_TRUE(remember);
  ASSERT_EQ(list.LoadAgentMachine(CString(u"PC1"), user, password, remember), 1);
  EXPECT_EQ(password, CString());
  EXPECT_FALSE(remember);
  EXPECT_EQ(list.LoadAgentMachine(CString(u"absent"), user, password, remember), 0);

  // Reading the raw file shows what reaches the disk, which a load through the list would hide by
  // unsealing it.
  const std::string text = ReadWholeFile(list.Path());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("other"), std::string::npos) << "not remembered, not written";
  EXPECT_NE(text.find("kpl-protected:"), std::string::npos);
  // The key that seals the passwords must exist after the first save, and be readable and writable
  // by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(platform::DataProtectionKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A bar would shift the fields that follow it, and a line break would cut the entry in two in
  // the ini file. Such a host or user therefore makes the save fail.
  for (const char16_t* bad : {u"a|b", u"a\rb", u"a\nb"}) {
    EXPECT_FALSE(list.SaveAgentMachine(CString(bad), CString(u"u"), CString(u"p"), true)) << "host";
    EXPECT_FALSE(list.SaveAgentMachine(CString(u"h"), CString(bad), CString(u"p"), true)) << "user";
  }
}

// Keys are read upwards from machine1 until a number is missing. Here machine2 is missing, so
// gamma under machine3 is not reached, and the next save uses that free number.
TEST_F(AgentListTest, GapsOldPlainFieldsAndLongValues) {
  const std::string path = m_dir + "/kplconfig.ini";
  WriteWholeFile(path, "[Agent Info]\nmachine1=1|alpha|ann|plainpw|\nmachine3=1|gamma|gus|x|\nmachine4=1|" +
                           std::string(300, 'h') + "|u|p|\n");
  CAgentMachineList list(m_dir);
  CString user, password;
  bool remember = false;
  EXPECT_EQ(list.LoadAgentMachine(CString(u"gamma"), user, password, remember), 0) << "behind a gap";
  // Loading can write as well: an entry with a plain password is rewritten in its sealed form
  // during the load. The second load below then reads the sealed entry and has to give the same
  // password.
  ASSERT_EQ(list.LoadAgentMachine(CString(u"alpha"), user, password, remember), 1);
  EXPECT_EQ(password, CString(u"plainpw")) << "an old plain password still serves";
  EXPECT_EQ(ReadWholeFile(path).find("plainpw"), std::string::npos) << "and is sealed at once";
  ASSERT_EQ(list.LoadAgentMachine(CString(u"alpha"), user, password, remember), 1);
  EXPECT_EQ(password, CString(u"plainpw"));
  ASSERT_TRUE(list.SaveAgentMachine(CString(u"beta"), CString(u"bo"), CString(u"pw"), true));
  EXPECT_NE(ReadWholeFile(path).find("machine2=1|beta|bo|kpl-protected:"), std::string::npos);
  // A 300-character value is read cut to 259 characters.
  WriteWholeFile(path, "[Agent Info]\nmachine1=1|" + std::string(300, 'h') + "|u|p|\n");
  // The cut applies to the whole value and not to the host. The leading "1|" takes 2 of the 259
  // characters, so 257 of the 300 letters are left as the name to look up.
  EXPECT_EQ(list.FindAgentMachineKey(CString(std::u16string(257, u'h'))), CString(u"machine1"));
}

class ReportTreeTest : public DataFolderTest {};

TEST_F(ReportTreeTest, ReportsAndLogsWithTheirRealNames) {
  const std::string bom = "\xFF\xFE";
  // The length is passed because the UTF-16 text holds zero bytes, at the first of which a plain
  // literal would end. The 8 bytes are A, carriage return, line feed and B, with the low byte
  // first as the mark in front says.
  Write(u"Reports\\backup\\standard\\job_1_report.txt", bom + std::string("A\0\r\0\n\0B\0", 8));
  Write(u"Reports\\backup\\standard\\notes.doc", "x");
  Write(u"Reports\\backup\\Compare\\c.txt", "compare");
  Write(u"Reports\\backup\\standard\\zz.TxT", "no final line feed");
  Write(u"Logs\\service.log", "line 1\nline 2\n");
  Write(u"Logs\\empty.log", "");
  Write(u"Logs\\one.log", "x");
  CReportTreeModel tree(m_data);
  tree.Fill();
  ASSERT_NE(tree.Reports(), nullptr);
  ASSERT_NE(tree.Logs(), nullptr);
  ASSERT_EQ(tree.Reports()->children.size(), 1u);
  ReportTreeItem& backup = *tree.Reports()->children[0];
  EXPECT_EQ(backup.text, CString(u"Backup")) << "shown with a capital";
  EXPECT_EQ(backup.realName, CString(u"backup"));
  ASSERT_EQ(backup.children.size(), 2u) << "the listing goes on past \"Compare\"";
  ReportTreeItem* standard = nullptr;
  for (auto& child : backup.children) {
    if (child->realName == u"standard") standard = child.get();
  }
  ASSERT_NE(standard, nullptr);
  ASSERT_EQ(standard->children.size(), 2u) << "the .doc is left out, mixed-case .TxT listed";
  ReportTreeItem* report = nullptr;
  ReportTreeItem* plain = nullptr;
  // The conditional picks the pointer that is assigned, so the test finds both files in whatever
  // order the folder was listed.
  for (auto& child : standard->children) (child->realName == u"zz.TxT" ? plain : report) = child.get();
  ASSERT_NE(report, nullptr);
  ASSERT_NE(plain, nullptr);
  const CString path = tree.FilePath(*report);
  EXPECT_TRUE(FileExistsW(path)) << "the path is built from the real names";
  // Lines are split at the line feed, which is dropped, while a carriage return before it stays on
  // the line. DescribeReportLine takes that one off later. The last line counts even without a
  // line feed.
  EXPECT_EQ(tree.ReadLines(path), (std::vector<CString>{CString(u"A\r"), CString(u"B")}));
  EXPECT_EQ(tree.ReadLines(tree.FilePath(*plain)), (std::vector<CString>{CString(u"no final line feed")}));
  // The root of the reports stands for no file, so its path is empty.
  EXPECT_EQ(tree.FilePath(*tree.Reports()), CString());

  // Counting by name keeps the check free of the listing order. A log of one byte gives no lines,
  // just like an empty one.
  std::map<CString, size_t> logLines;
  for (auto& log : tree.Logs()->children) logLines[log->realName] = tree.ReadLines(tree.FilePath(*log)).size();
  EXPECT_EQ(logLines, (std::map<CString, size_t>{{CString(u"service.log"), 2}, {CString(u"empty.log"), 0},
                                                 {CString(u"one.log"), 0}}));
  EXPECT_TRUE(tree.ReadLines(m_data + u"\\Reports\\backup\\standard\\notes.doc").empty());

  // Deleting: a report leaves the tree, a log stays listed.
  EXPECT_TRUE(tree.DeleteItem(*report));
  EXPECT_FALSE(FileExistsW(path));
  EXPECT_EQ(standard->children.size(), 1u);
  ReportTreeItem& log = *tree.Logs()->children[0];
  const CString logPath = tree.FilePath(log);
  EXPECT_TRUE(tree.DeleteItem(log));
  EXPECT_FALSE(FileExistsW(logPath));
  EXPECT_EQ(tree.Logs()->children.size(), 3u);
  // The folder still holds zz.TxT at this point and stays in the tree.
  EXPECT_FALSE(tree.DeleteItem(*standard)) << "a folder is not deleted";
}

// What the reports page shows of each line: its message without codes and
// frames, its time in the locale's form, its code, and whether it tells of
// an error or a warning.
TEST_F(ReportTreeTest, EachLineReadsAsItsMessageWithItsTimeCodeAndLevel) {
  // The C locale fixes the form of the expected times as month/day/year with a 24-hour clock;
  // under another locale the same moment would read differently.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  using L = ReportLineLevel;
  struct Case {
    const char16_t* line;
    const char16_t* time;
    const char16_t* code;
    const char16_t* text;
    ReportLineLevel level;
  };
  // The code alone does not settle the level: KPL132 is plain information with "starting
  // verify..." but an error with "Cannot read file!". A second code inside a message, as in
  // "Status: KPL135; File check failed :", is dropped from the text while the first is the one
  // reported. "KPL0x" is not a code and stays in the text, and the impossible February 30 gives an
  // empty time but still loses its frame.
  const Case cases[] = {
      {u"KPL005; Job Name: Nightly", u"", u"KPL005", u"Job Name: Nightly", L::kInfo},
      {u"KPL006; Backup Job Started: 12/19/26 2:00:00 PM\r", u"12/19/26 14:00:00", u"KPL006",
       u"Backup Job Started: 12/19/26 2:00:00 PM", L::kInfo},
      {u"KPL040; Backup Job Ended: 12/19/26 2:05:09 PM", u"12/19/26 14:05:09", u"KPL040",
       u"Backup Job Ended: 12/19/26 2:05:09 PM", L::kInfo},
      {u"KPL022; Status: KPL135; File check failed :", u"", u"KPL022", u"Status: File check failed :", L::kError},
      {u"KPL022; Status: Access is denied.", u"", u"KPL022", u"Status: Access is denied.", L::kError},
      {u"KPL131; Cannot create file!", u"", u"KPL131", u"Cannot create file!", L::kError},
      {u"KPL100; Error end: 12/19/26 3:00:00 PM", u"12/19/26 15:00:00", u"KPL100", u"Error end: 12/19/26 3:00:00 PM",
       L::kError},
      {u"KPL132; starting verify...", u"", u"KPL132", u"starting verify...", L::kInfo},
      {u"KPL133; verify completed", u"", u"KPL133", u"verify completed", L::kInfo},
      {u"KPL132; Cannot read file!", u"", u"KPL132", u"Cannot read file!", L::kError},
      {u"KPL121; User cancelled: 12/19/26 3:10:00 PM", u"12/19/26 15:10:00", u"KPL121",
       u"User cancelled: 12/19/26 3:10:00 PM", L::kWarning},
      {u"KPL034; Network drives could not be reconnected for the user: ann", u"", u"KPL034",
       u"Network drives could not be reconnected for the user: ann", L::kWarning},
      {u"End Job Report", u"", u"", u"End Job Report", L::kInfo},
      {u"", u"", u"", u"", L::kInfo},
      {u"KPL0x; not a code", u"", u"", u"KPL0x; not a code", L::kInfo},
      {u"[2026-12-19 14:00:03] [Auxcore][JOB_ID = 3]: Job started [LastError = 0]\r", u"12/19/26 14:00:03", u"",
       u"Job started", L::kInfo},
      {u"[2026-12-19 14:00:04] [Auxcore][JOB_ID = 3]: KPL110; Connection failed![LastError = 111]",
       u"12/19/26 14:00:04", u"KPL110", u"Connection failed!", L::kError},
      {u"[2026-02-30 14:00:04] [Auxcore][JOB_ID = 3]: no such day[LastError = 0]", u"", u"", u"no such day",
       L::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.line));
    const ReportLineView view = DescribeReportLine(CString(c.line));
    EXPECT_EQ(view.time, CString(c.time));
    EXPECT_EQ(view.code, CString(c.code));
    EXPECT_EQ(view.text, CString(c.text));
    EXPECT_EQ(view.level, c.level);
  }
}

// The paths a report keeps in their stored form read as the Linux paths they
// name, wherever the engines put them in a line; what no drive or share of
// this machine holds stays as it is in the file.
TEST_F(ReportTreeTest, PathsInTheMessagesReadAsLinuxPaths) {
  // What follows the semicolon is not part of the folder, so E: leads to /media/ann/USB. F: has an
  // image but no folder, and its paths therefore cannot be turned into Linux ones. The share is
  // mapped to a folder with a blank in its name, which must come through whole.
  Root().WritePlatformIni(
      "[drives]\nC=/\nE=/media/ann/USB;removable\nF=;image=/x/f.img\n"
      "[unc]\n\\\\nas\\Backups=/mnt/nas backups\n");
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"KPL021; The File name: C:\\home\\ann\\Docs\\a b.txt", u"The File name: /home/ann/Docs/a b.txt"},
      {u"KPL007; Backup to Disk File: E:\\Sets\\Daily.QBS", u"Backup to Disk File: /media/ann/USB/Sets/Daily.QBS"},
      {u"KPL114; File restore failed:C:\\home\\ann\\x", u"File restore failed:/home/ann/x"},
      {u"KPL135; File check failed :c:/home/ann/y", u"File check failed :/home/ann/y"},
      {u"KPL031; Backup complete with multi-files:,E:\\Sets\\D_1.QBF,E:\\Sets\\D_2.QBF",
       u"Backup complete with multi-files:,/media/ann/USB/Sets/D_1.QBF,/media/ann/USB/Sets/D_2.QBF"},
      {u"KPL021; Current file: \\\\nas\\Backups\\week 1\\f", u"Current file: /mnt/nas backups/week 1/f"},
      {u"KPL021; Current file: \\\\other\\share\\f", u"Current file: smb://other/share/f"},
      {u"KPL021; The File name: \\\\?\\C:\\long\\path", u"The File name: /long/path"},
      {u"KPL022; Status: KPL135; File check failed :C:\\home\\ann\\z", u"Status: File check failed :/home/ann/z"},
      {u"[2026-12-19 14:00:04] [Auxcore][JOB_ID = 3]: Copy C:\\tmp\\a to E:\\b failed[LastError = 5]",
       u"Copy /tmp/a to /media/ann/USB/b failed"},
      {u"Volume: E:\\Sets\\Daily.QBS", u"Volume: /media/ann/USB/Sets/Daily.QBS"},
      // Kept: a raw-only drive, an unmapped one, no separator after the
      // colon, a drive letter inside a word, a Linux path, a bare name.
      {u"KPL021; The File name: F:\\raw", u"The File name: F:\\raw"},
      {u"KPL021; The File name: Q:\\nowhere", u"The File name: Q:\\nowhere"},
      {u"KPL014; Target drive: C:", u"Target drive: C:"},
      {u"KPL140; ftp error: ftp://host/C:\\x", u"ftp error: ftp://host/C:\\x"},
      {u"KPL005; Job Name: Docs:\\x", u"Job Name: Docs:\\x"},
      {u"KPL021; The File name: /srv/agent/folder", u"The File name: /srv/agent/folder"},
      {u"KPL005; Job Name: Nightly", u"Job Name: Nightly"},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(platform::ToUtf8(line));
    EXPECT_EQ(DescribeReportLine(CString(line)).text, CString(text));
  }
}

// Report folders are listed by the job they belong to and files by date,
// newest first; the names on disk stay what the paths are built from.
TEST_F(ReportTreeTest, RunsAreListedByJobNameAndFilesByDate) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // A folder named by job, number and "_report" is shown as the job alone, and a run number after
  // it goes in brackets: "Nightly_1_report.2" gives "Nightly (2)". The ending is matched in either
  // case. If the number is missing, just the first letter is raised; if the run is not a number or
  // no job name would be left, the folder's name is shown unchanged.
  const std::pair<const char16_t*, const char16_t*> names[] = {
      {u"Nightly_1_report", u"Nightly"},   {u"Nightly_1_report.2", u"Nightly (2)"},
      {u"A b_12_REPORT", u"A b"},          {u"standard", u"Standard"},
      {u"x_report", u"X_report"},          {u"Job_1_report.x", u"Job_1_report.x"},
      {u"_1_report", u"_1_report"},
  };
  for (const auto& [real, shown] : names) EXPECT_EQ(ShownReportFolderName(CString(real)), CString(shown));

  const std::string bom = "\xFF\xFE";
  Write(u"Reports\\Backup\\Standard\\Weekly_2_report\\PC1_C_Report.txt", bom);
  Write(u"Reports\\Backup\\Standard\\Nightly_1_report\\PC1_C_Report.txt", bom);
  Write(u"Reports\\Backup\\Standard\\Nightly_1_report\\PC1_D_Report.txt", bom);
  namespace fs = std::filesystem;
  const fs::path run = Linux(u"Reports\\Backup\\Standard\\Nightly_1_report");
  // Moving the C file two days back makes the order by date the reverse of the order by name, so a
  // listing sorted by name would fail here.
  fs::last_write_time(run / "PC1_C_Report.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  CReportTreeModel tree(m_data);
  tree.Fill();
  ASSERT_NE(tree.Reports(), nullptr);
  // at() throws on a missing child, which fails the test instead of reading past the end.
  ReportTreeItem& standard = *tree.Reports()->children.at(0)->children.at(0);
  ASSERT_EQ(standard.children.size(), 2u);
  EXPECT_EQ(standard.children[0]->text, CString(u"Nightly"));
  EXPECT_EQ(standard.children[1]->text, CString(u"Weekly"));
  const auto& files = standard.children[0]->children;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->realName, CString(u"PC1_D_Report.txt")) << "the newer first";
  EXPECT_EQ(files[1]->realName, CString(u"PC1_C_Report.txt"));
  // The date is part of the shown text alone. FilePath has to use realName, or the file would not
  // be found.
  EXPECT_EQ(files[1]->text, CString(u"PC1_C_Report.txt \u2014 ") + vaultdesk::FormatDateTime(files[1]->modified));
  EXPECT_TRUE(FileExistsW(tree.FilePath(*files[1])));
}

TEST(ContinuousStatusTest, TheBlockIsReadOnlyWithinItselfAndPercentsAreCapped) {
  auto block = std::make_unique<ContinuousJobStatusBlock>();
  // The zeroed block also ends the path, which is copied below without its terminator.
  std::memset(block.get(), 0, sizeof(*block));
  // The offset counts from the start of the block, and 64 is where its path area begins.
  block->path_offset = 64;
  block->state = 3;
  block->total_bytes = 0;
  block->bytes_written = 10;
  block->file_size = 100;
  block->file_written = 250;  // more than the file: still 100
  const std::u16string path = u"/home/ann/doc.txt";
  std::memcpy(block->path, path.data(), path.size() * 2);
  // A start that is set gives a text, while the end left at 0 must give an empty one and not some
  // earliest date.
  block->start = (13'000'000'000ULL) * 10'000'000ULL;
  JobRecordFields record;
  ASSERT_TRUE(ReadContinuousStatus(block.get(), sizeof(*block), record));
  EXPECT_EQ(record.statusText, JobText(kTextRunning));
  EXPECT_EQ(record.currentFile, CString(path));
  EXPECT_EQ(record.percent, 100) << "a total of 0 shows 100";
  EXPECT_EQ(record.filePercent, 100);
  EXPECT_FALSE(record.startTime.IsEmpty());
  EXPECT_TRUE(record.endTime.IsEmpty());

  struct Case {
    std::uint32_t offset;
    bool readable;
  };
  // An offset that is refused leaves the current file empty, but the read as a whole still
  // succeeds. Refused are odd offsets such as 65, those before the path area such as 8, and those
  // too near or past the end; the last is large enough to wrap if a length were added to it in 32
  // bits.
  const Case offsets[] = {{64, true}, {66, true}, {4094, false}, {4096, false}, {65, false}, {8, false},
                          {0xFFFFFFF0u, false}};
  for (const Case& c : offsets) {
    std::memset(block->path, 'x', sizeof(block->path));  // no terminator anywhere
    // This zero ends the text after one character for offset 64. Offset 66 starts right on it, so
    // its text is empty although the offset is allowed, which is why the check below makes an
    // exception for 66.
    block->path[1] = 0;
    block->error = 0x00410041;  // text-like bytes before the path area
    block->path_offset = c.offset;
    JobRecordFields r;
    ASSERT_TRUE(ReadContinuousStatus(block.get(), sizeof(*block), r));
    EXPECT_EQ(!r.currentFile.IsEmpty() || c.offset == 66, c.readable) << c.offset;
  }
  // State 1 marks the job as disabled, and the error adds its own text in brackets after the
  // status.
  block->state = 1;
  block->error = 1;
  JobRecordFields off;
  ASSERT_TRUE(ReadContinuousStatus(block.get(), sizeof(*block), off));
  EXPECT_TRUE(off.disabled);
  EXPECT_EQ(off.statusText, JobText(kTextDisabled) + u"( " + JobText(kTextBusy) + u" )");
  // The size passed in is what bounds the read, so a block of 100 bytes is refused outright,
  // whatever its fields hold.
  EXPECT_FALSE(ReadContinuousStatus(block.get(), 100, off)) << "a short block";
}

}  // namespace

namespace {

class ContinuousBlockTest : public keepline::testing::MachineRootTest {};

TEST_F(ContinuousBlockTest, TheServicesNamedBlockIsReadAndAMissingOneEndsThePoller) {
  // The test plays the service here and creates the block the poller opens by name. The name ends
  // in the job's number, which is how the record with jobId 7 finds it. Both mapping and view live
  // to the end of the test, so the block exists while it is polled.
  auto mapping = platform::SharedMapping::Create(u"Global\\twinsvc_job_7", sizeof(twinsvc::ContinuousJobStatusBlock));
  ASSERT_TRUE(mapping.has_value());
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  ASSERT_TRUE(view.has_value());
  auto* block = view->As<twinsvc::ContinuousJobStatusBlock>();
  block->path_offset = 64;
  block->state = 3;
  block->total_bytes = 400;
  block->bytes_written = 100;
  block->file_size = 10;
  block->file_written = 5;
  const std::u16string path = u"/srv/share/a.doc";
  std::memcpy(block->path, path.data(), path.size() * 2);
  JobStatusRecord* record = JobStatusRecord::Create();
  record->Update([](JobRecordFields& f) { f.jobId = 7; });
  // The poller writes what it reads into the record itself: 100 of 400 bytes give 25 percent, and
  // 5 of 10 give 50 for the file.
  ASSERT_TRUE(PollContinuousStatus(*record));
  const JobRecordFields fields = record->Snapshot();
  EXPECT_EQ(fields.percent, 25);
  EXPECT_EQ(fields.filePercent, 50);
  EXPECT_EQ(fields.currentFile, CString(path));
  // The same record now asks for a name nobody created. The false result is what tells the caller
  // to stop polling.
  record->Update([](JobRecordFields& f) { f.jobId = 8; });
  EXPECT_FALSE(PollContinuousStatus(*record)) << "no block for job 8";
  record->Release();
}

}  // namespace
