#include "auxcore/backup/ReportFile.h"
#include "common/ReportName.h"

#include "auxcore/backup/CatalogEntry.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "resources/auxcore/AuxcoreStrings.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

// The expected files are spelled out here as ASCII with explicit CR LF and
// turned into UTF-16LE by hand: FF FE, then each character and a zero byte.
Bytes Le(std::string_view ascii) { return keepline::testing::Utf16LeFromAscii(ascii); }
const Bytes kMark("\xFF\xFE", 2);

using keepline::testing::ReadWholeFile;
using keepline::testing::TempMachineRoot;

// An empty root, so that C: is "/" and the report path has a Windows form.
class ReportFileTest : public keepline::testing::MachineRootTest {
 protected:
  ReportFileTest() : MachineRootTest(TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    m_path = m_root / "status.txt";
    m_file = platform::CreateFileW(Windows(m_path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, CREATE_ALWAYS, 0);
    ASSERT_TRUE(m_file.IsValid());
    WriteUnicodeMark(&m_file);
  }
  void TearDown() override {
    m_file.Close();
    MachineRootTest::TearDown();
  }
  static CString Windows(const fs::path& p) { return *platform::ToWindowsPath(p.string()); }
  // The file as written so far, after the mark.
  Bytes Body() {
    Bytes all = ReadWholeFile(m_path);
    EXPECT_EQ(all.substr(0, 2), kMark);
    return all.size() >= 2 ? all.substr(2) : Bytes();
  }
  static CCatalogEntry Entry(std::uint64_t stored, std::uint64_t size) {
    CCatalogEntry e;
    e.SetStoredSize(stored);
    e.SetFileSize(size);
    return e;
  }

  fs::path m_root, m_path;
  platform::FileHandle m_file;
};

TEST_F(ReportFileTest, WholeReportOfASpannedBackupIsByteExact) {
  WriteFileReportHeader(m_file, u"Daily", u"03/07/24", u"9:05:02 AM", 0xC10A, 0, 12, u"1.50 Mb", 1);
  SendStatusString(m_file, 1020, u"1");
  SendStatusString(m_file, 1021, u"C:\\Data\\a.txt");
  CCatalogEntry a = Entry(1048576, 2097152);
  std::uint64_t stored = 0, size = 0, planned = 4194304;
  std::int64_t start = 1000000;
  WriteProgressLine(m_file, 0, &stored, &size, &planned, &a, &start, start + 2);
  WriteBackupFailedLine(m_file, u"C:\\Data\\locked.doc", 0, FALSE);
  WriteBackupFailedLine(m_file, u"C:\\Data\\gone.doc", 2, TRUE);
  WriteRestoreFailedLine(m_file, u"C:\\Data\\b.txt", 1133, FALSE);
  WriteNameTooLongLine(m_file, u"C:\\Deep\\x");
  WriteFileReportFooter(&m_file, 0, 3145728, u"03/07/24 9:07:10 AM", TRUE, {u"D:\\B\\Daily_PC1_C.QBF", u"D:\\B\\Daily_PC1_C_002.QBF"});
  EXPECT_FALSE(m_file.IsValid());
  EXPECT_EQ(stored, 1048576u);
  EXPECT_EQ(size, 2097152u);

  const Bytes expected = Le(
      "KPL001; Start Job Report \r\n"
      "\r\n"
      "KPL002; Qvr Keepline 5 for Linux 5.5.0.116\r\n"
      "KPL003; Backup Format: Binary \r\n"
      "KPL004; Backup Type: Standard\r\n"
      "KPL005; Job Name: Daily\r\n"
      "KPL006; Backup Job Started: 03/07/24 9:05:02 AM\r\n"
      "KPL007; Backup to Disk File: Disk\r\n"
      "KPL008; Compression : YES\r\n"
      "KPL009; Data Encryption: NO\r\n"
      "KPL010; Processed File Count: 12\r\n"
      "KPL011; Processed Size Count: 1.50 Mb\r\n"
      "\r\n"
      "KPL020; The File No.: 1\r\n"
      "KPL021; The File name: C:\\Data\\a.txt\r\n"
      "KPL024; Percent: 25\r\n"
      "KPL025; Speed: 512 KB/s\r\n"
      "KPL026; Remaining: 0 hours 0 minutes 6 seconds\r\n"
      "\r\n"
      "KPL021; The File name: C:\\Data\\locked.doc\r\n"
      "KPL022; Status: KPL132; Cannot read file!\r\n"
      "\r\n"
      "KPL021; The File name: C:\\Data\\gone.doc\r\n"
      "KPL022; Status: The system cannot find the file specified.\r\n"
      "\r\n"
      "KPL021; The File name: C:\\Data\\b.txt\r\n"
      "KPL022; Status: KPL133; Cannot write file!\r\n"
      "\r\n"
      "KPL021; The File name: C:\\Deep\\x\r\n"
      "KPL136; The filename or extension is too long.\r\n"
      "\r\n"
      "KPL024; Percent: 100\r\n"
      "KPL030; Total bytes after backup: 3145728\r\n"
      "KPL031; Backup complete with multi-files:,D:\\B\\Daily_PC1_C.QBF,D:\\B\\Daily_PC1_C_002.QBF\r\n"
      "KPL040; Backup Job Ended: 03/07/24 9:07:10 AM\r\n"
      "End Job Report\r\n");
  EXPECT_EQ(ReadWholeFile(m_path), kMark + expected);
}

TEST_F(ReportFileTest, HeaderWithoutOptionsLeavesOutCompressionAndEncryption) {
  WriteFileReportHeader(m_file, u"Job", u"01/02/03", u"1:02:03 PM", 1, 1, 0, u"0 Bytes", 0);
  EXPECT_EQ(Body(), Le("KPL001; Start Job Report \r\n"
                       "\r\n"
                       "KPL002; Qvr Keepline 5 for Linux 5.5.0.116\r\n"
                       "KPL003; Backup Format: Binary \r\n"
                       "KPL004; Backup Type: Standard\r\n"
                       "KPL005; Job Name: Job\r\n"
                       "KPL006; Backup Job Started: 01/02/03 1:02:03 PM\r\n"
                       "KPL007; Backup to Disk File: Disk\r\n"
                       "KPL010; Processed File Count: 0\r\n"
                       "KPL011; Processed Size Count: 0 Bytes\r\n"
                       "\r\n"));
}

TEST_F(ReportFileTest, FooterLinesFollowTheResult) {
  struct Case {
    int result;
    const char* lines;
  };
  const Case cases[] = {
      {0, "KPL024; Percent: 100\r\nKPL030; Total bytes after backup: 77\r\nKPL040; Backup Job Ended: T\r\n"},
      {1142,
       "KPL024; Percent: 100\r\nKPL030; Total bytes after backup: 77\r\n"
       "KPL141; Operation completed with some files not backed up; please see log for details.\r\n"
       "KPL100; Error end: T\r\n"},
      {1141,
       "KPL024; Percent: 100\r\nKPL030; Total bytes after backup: 77\r\n"
       "KPL141; Work completed with files that cannot be backuped or restored!\r\nKPL100; Error end: T\r\n"},
      {1121, "KPL121; User cancelled: T\r\n"},
      {-1, "KPL100; Error end: T\r\n"},
      {1101, "KPL101; Not enough space!\r\nKPL100; Error end: T\r\n"},
      {8106, "KPL132; The file is not a valid backup volume!\r\nKPL100; Error end: T\r\n"},
      {1034, "KPL034; Network drives could not be reconnected for the user: \r\nKPL100; Error end: T\r\n"},
  };
  for (const Case& c : cases) {
    platform::FileHandle f = platform::CreateFileW(Windows(m_path), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, 0);
    ASSERT_TRUE(f.IsValid());
    WriteUnicodeMark(&f);
    WriteFileReportFooter(&f, c.result, 77, u"T", FALSE, {u"ignored"});
    EXPECT_FALSE(f.IsValid()) << c.result;
    EXPECT_EQ(ReadWholeFile(m_path), kMark + Le(c.lines) + Le("End Job Report\r\n")) << c.result;
  }
}

TEST_F(ReportFileTest, ProgressLines) {
  struct Case {
    std::uint64_t storedBefore, entryStored, planned;
    std::int64_t elapsed;
    const char* lines;
  };
  const Case cases[] = {
      // Nothing planned: always 99.
      {0, 5000, 0, 10, "KPL024; Percent: 99\r\nKPL025; Speed: 0 KB/s\r\nKPL026; Remaining: 0 hours 0 minutes 0 seconds\r\n"},
      // 2,000,000 bytes a second shows as 1 MB/s; at or past the plan, 99.
      {0, 4000000, 4000000, 2, "KPL024; Percent: 99\r\nKPL025; Speed: 1 MB/s\r\nKPL026; Remaining: 0 hours 0 minutes 0 seconds\r\n"},
      // Exactly 1 MiB a second is still KB/s.
      {0, 1048576, 2097152, 1, "KPL024; Percent: 50\r\nKPL025; Speed: 1024 KB/s\r\nKPL026; Remaining: 0 hours 0 minutes 1 seconds\r\n"},
      // 25 hours left: the hours are not cut at a day.
      {0, 100, 100 + 100 * 90000, 1, "KPL024; Percent: 0\r\nKPL025; Speed: 0 KB/s\r\nKPL026; Remaining: 25 hours 0 minutes 0 seconds\r\n"},
      // No time elapsed counts as one second; 3,725 s left.
      {1000, 1048, 2048 + 2048 * 3725, 0, "KPL024; Percent: 0\r\nKPL025; Speed: 2 KB/s\r\nKPL026; Remaining: 1 hours 2 minutes 5 seconds\r\n"},
      // Nothing stored yet: no speed is known, so no time is shown (not
      // the 8 GiB left read as seconds).
      {0, 0, 8ull << 30, 3, "KPL024; Percent: 0\r\nKPL025; Speed: 0 KB/s\r\nKPL026; Remaining: \r\n"},
  };
  for (const Case& c : cases) {
    platform::FileHandle f = platform::CreateFileW(Windows(m_path), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, 0);
    WriteUnicodeMark(&f);
    std::uint64_t stored = c.storedBefore, size = 0;
    CCatalogEntry e = Entry(c.entryStored, 1);
    std::int64_t start = 5000;
    WriteProgressLine(f, 0, &stored, &size, &c.planned, &e, &start, start + c.elapsed);
    f.Close();
    EXPECT_EQ(ReadWholeFile(m_path), kMark + Le(c.lines) + Le("\r\n")) << c.lines;
  }
}

// A batch inside another for the same file joins it: nothing goes out
// until the outer one ends, then every line in the order written; a flush
// of the thread's batches sends what each holds; another file's lines are
// not held by a batch of this one.
TEST_F(ReportFileTest, NestedBatchesOfOneFileWriteTheirLinesTogetherInOrder) {
  platform::FileHandle other = platform::CreateFileW(Windows(m_root / "other.txt"), GENERIC_READ | GENERIC_WRITE,
                                                     0, nullptr, CREATE_ALWAYS, 0);
  ASSERT_TRUE(other.IsValid());
  {
    CStatusLineBatch outer(m_file);
    SendStatusLine(m_file, u"one");
    {
      CStatusLineBatch inner(m_file);
      SendStatusLine(m_file, u"two");
      SendStatusLine(other, u"elsewhere");
    }
    EXPECT_EQ(Body(), "");
    EXPECT_EQ(ReadWholeFile((m_root / "other.txt").string()), Le("elsewhere\r\n"));
    {
      CStatusLineBatch inner(m_file);
      SendStatusLine(m_file, u"three");
      CStatusLineBatch::FlushCurrent();
      EXPECT_EQ(Body(), Le("one\r\ntwo\r\nthree\r\n"));
      SendStatusLine(m_file, u"four");
    }
    SendStatusLine(m_file, u"five");
    EXPECT_EQ(Body(), Le("one\r\ntwo\r\nthree\r\n"));
  }
  EXPECT_EQ(Body(), Le("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n"));
}

// The entries' lines of a job as the restore and the backup write them.
void WriteEntries(platform::FileHandle& file, int from, int to, std::uint64_t* stored, std::uint64_t* size,
                  std::uint64_t planned, std::int64_t start) {
  for (int i = from; i < to; ++i) {
    CStatusLineBatch batch(file);
    CString number, name;
    number.Format(u"%d", i + 1);
    // Names of every length, so that a shorter line follows a longer one.
    name.Format(u"C:\\data\\folder %d\\file %s.txt", i / 1000, CString(std::u16string(i % 37, u'x')).GetString());
    SendStatusString(file, kIdsFileNumber, number);
    SendStatusString(file, kIdsFileName, name);
    int percent = 0;
    WritePercentLine(file, 100, 100, &percent);
    CCatalogEntry entry;
    entry.SetStoredSize(100);
    entry.SetFileSize(100);
    // The progress lines of every hundredth entry: the rest only add up.
    if (i % 100 == 99) {
      WriteProgressLine(file, 0, stored, size, &planned, &entry, &start, start + 1 + i / 1000);
    } else {
      *stored += 100;
      *size += 100;
    }
  }
}

// The status file holds the job's state: after 10,000 entries and after
// 100,000 it has the same size within 4 KiB, and its lines end as the job's do.
TEST_F(ReportFileTest, TheStatusStateStaysTheSizeOfTheJobNotOfItsEntries) {
  std::uint64_t stored = 0, size = 0;
  const std::uint64_t planned = 100u * 100000u;
  const std::int64_t start = 1700000000;
  SendStatusString(m_file, kIdsFileCount, u"100000");
  std::uintmax_t afterTen = 0;
  {
    CStatusState state(m_file);
    WriteEntries(m_file, 0, 10000, &stored, &size, planned, start);
    state.Flush();
    afterTen = fs::file_size(m_path);
    // A failure stays in the file, as before.
    WriteRestoreFailedLine(m_file, u"C:\\data\\locked.txt", ERROR_ACCESS_DENIED, TRUE);
    WriteEntries(m_file, 10000, 100000, &stored, &size, planned, start);
    state.Flush();
    const std::uintmax_t afterHundred = fs::file_size(m_path);
    EXPECT_LE(afterHundred, afterTen + 4096) << afterTen << " " << afterHundred;
    EXPECT_LT(afterHundred, 4096u);
  }
  SendStatusString(m_file, kIdsEndJobReport);
  const std::string body = ReadWholeFile(m_path).substr(2);
  std::string text;
  for (size_t i = 0; i + 1 < body.size(); i += 2) text += body[i];
  // The lasting lines in their order, then the newest state, then what followed it.
  const std::string head =
      "KPL010; Processed File Count: 100000\r\n"
      "KPL021; The File name: C:\\data\\locked.txt\r\nKPL022; Status: Access is denied.\r\n\r\n"
      "KPL020; The File No.: 100000\r\n"
      "KPL021; The File name: C:\\data\\folder 99\\file " + std::string(99999 % 37, 'x') + ".txt\r\n"
      "KPL027; File percent: 100\r\n"
      "KPL024; Percent: ";
  const std::string tail = "\r\nKPL026; Remaining: 0 hours 0 minutes 0 seconds\r\nEnd Job Report\r\n";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(middle.find("\r\nKPL025; Speed: "), middle.find("\r\n")) << text;
  EXPECT_EQ(std::count(middle.begin(), middle.end(), '\n'), 1) << text;
}

TEST_F(ReportFileTest, FilePercentOnlyRisesAndStopsAt100) {
  int last = 0;
  WritePercentLine(m_file, 0, 10, &last);     // no total: nothing
  WritePercentLine(m_file, 1000, 105, &last);  // 10
  WritePercentLine(m_file, 1000, 50, &last);   // dropped: nothing
  WritePercentLine(m_file, 1000, 105, &last);  // same: nothing
  WritePercentLine(m_file, 1000, 999, &last);  // 99
  WritePercentLine(m_file, 1000, 1500, &last); // past the end: 100
  WritePercentLine(m_file, 1000, 1000, &last); // after 100: nothing
  EXPECT_EQ(last, 100);
  EXPECT_EQ(Body(), Le("KPL027; File percent: 10\r\nKPL027; File percent: 99\r\nKPL027; File percent: 100\r\n"));
}

TEST_F(ReportFileTest, InvalidHandlesWriteNothing) {
  platform::FileHandle none;
  WriteUnicodeMark(nullptr);
  WriteUnicodeMark(&none);
  SendStatusLine(none, u"x");
  SendStatusString(none, 1001);
  WriteFileReportHeader(none, u"J", u"d", u"t", 1, 1, 1, u"s", 1);
  int last = 0;
  WritePercentLine(none, 10, 5, &last);
  EXPECT_EQ(last, 0);
  WriteBackupFailedLine(none, u"p", 0, FALSE);
  WriteNameTooLongLine(none, u"p");
  WriteFileReportFooter(nullptr, 0, 0, u"t", FALSE, {});
  WriteFileReportFooter(&none, 0, 0, u"t", FALSE, {});
  // The progress totals still count when the line cannot be written.
  std::uint64_t stored = 0, size = 0, planned = 10;
  std::int64_t start = 1;
  CCatalogEntry e = Entry(4, 6);
  WriteProgressLine(none, 0, &stored, &size, &planned, &e, &start, 2);
  EXPECT_EQ(stored, 4u);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(Body(), Bytes());
}

TEST_F(ReportFileTest, MarkIsWrittenAtTheStartWhereverTheFileStands) {
  platform::FileHandle f = platform::CreateFileW(Windows(m_path), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                 CREATE_ALWAYS, 0);
  SendStatusLine(f, u"abc");
  WriteUnicodeMark(&f);
  f.Close();
  EXPECT_EQ(ReadWholeFile(m_path), kMark + Le("bc\r\n"));
}

TEST_F(ReportFileTest, ReportFolderTakesTheFirstFreeNumber) {
  CString folder;
  fs::path standard = m_root / "var/lib/Morvane Holdwerks/Qvr Keepline 5/Reports/Backup/Standard";
  EXPECT_EQ(MakeReportFolderName(7, u"Daily", folder), 0);
  EXPECT_EQ(folder, Windows(standard / "Daily_7_report"));
  fs::create_directories(standard / "Daily_7_report");
  EXPECT_EQ(MakeReportFolderName(7, u"Daily", folder), 1);
  EXPECT_EQ(folder, Windows(standard / "Daily_7_report.1"));
  fs::create_directories(standard / "Daily_7_report.1");
  EXPECT_EQ(MakeReportFolderName(7, u"Daily", folder), 2);
  EXPECT_EQ(folder, Windows(standard / "Daily_7_report.2"));
  // Another job id is a name of its own.
  EXPECT_EQ(MakeReportFolderName(8, u"Daily", folder), 0);
}

// A job name is outside input: whatever it holds, the report folder is one
// entry of the Standard folder, named as the scheduler's delete of the
// job's reports expects.
TEST_F(ReportFileTest, ReportFolderOfAnyJobNameStaysInTheStandardFolder) {
  const fs::path standard = m_root / "var/lib/Morvane Holdwerks/Qvr Keepline 5/Reports/Backup/Standard";
  struct Case {
    const char16_t* name;
    const char16_t* folder;
  };
  const Case cases[] = {
      {u"..\\..\\..\\Logs\\x", u".._.._.._Logs_x_7_report"},
      {u"../../etc/cron.d/y", u".._.._etc_cron.d_y_7_report"},
      {u"a\\b/c:d*e?f\"g<h>i|j", u"a_b_c_d_e_f_g_h_i_j_7_report"},
      {u"..", u"___7_report"},
      {u"line\nbreak", u"line_break_7_report"},
      {u"Daily", u"Daily_7_report"},
  };
  for (const Case& c : cases) {
    CString folder;
    EXPECT_EQ(MakeReportFolderName(7, c.name, folder), 0);
    EXPECT_EQ(folder, Windows(standard / platform::ToUtf8(c.folder))) << platform::ToUtf8(c.name);
    EXPECT_EQ(CString(c.folder), ReportNameOfJobName(c.name) + u"_7_report");
  }
}

}  // namespace
