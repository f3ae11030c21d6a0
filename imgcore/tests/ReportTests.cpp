#include "imgcore/ImageReport.h"
#include "platform/files/Files.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The bytes a report file holds for `text`: FF FE and UTF-16LE.
std::string ReportBytes(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

class ImgcoreReport : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    Reopen();
  }
  void Reopen() {
    m_file = platform::CreateFileW(u"C:\\r.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
    ASSERT_TRUE(m_file.IsValid());
    imgcore::WriteUnicodeMark(&m_file);
  }
  std::string Written() {
    m_file.Close();
    return keepline::testing::ReadWholeFile(Root().OnC("r.txt"));
  }
  platform::FileHandle m_file;
};

TEST_F(ImgcoreReport, HeaderWithOptions) {
  imgcore::WriteReportHeader(&m_file, u"Daily", u"03/05/07", u"2:30:59 PM", 5, 1, u"1.50 Gb", 1);
  EXPECT_EQ(Written(), ReportBytes(u"KPL001; Start Job Report \r\n\r\n"
                                   u"KPL002; Qvr Keepline 5 for Linux 5.5.0.116 \r\n"
                                   u"KPL003; Backup Format: Binary \r\n"
                                   u"KPL004; Backup Type: Imagebackup \r\n"
                                   u"KPL005; Job Name: Daily \r\n"
                                   u"KPL006; Backup Job Started: 03/05/07 2:30:59 PM \r\n"
                                   u"KPL007; Backup to Disk File: Disk \r\n"
                                   u"KPL008; Compression : YES \r\n"
                                   u"KPL009; Data Encryption: YES \r\n"
                                   u"KPL011; Processed Size Count: 1.50 Gb \r\n"
                                   u" \r\n"));
}

TEST_F(ImgcoreReport, HeaderWithoutOptionsShowsNoCompressionLines) {
  imgcore::WriteReportHeader(&m_file, u"J", u"d", u"t", 1, 0, u"s", 0);
  imgcore::WriteReportHeader(&m_file, u"J", u"d", u"t", 1, 0, u"s", 1);
  std::string bytes = Written();
  EXPECT_EQ(bytes.find(ReportBytes(u"KPL008").substr(2)), bytes.rfind(ReportBytes(u"KPL008").substr(2)));
  EXPECT_NE(bytes.find(ReportBytes(u"KPL008; Compression : NO \r\nKPL009; Data Encryption: NO \r\n").substr(2)),
            std::string::npos);
}

TEST_F(ImgcoreReport, ClosingLinesByResult) {
  struct Case {
    int result;
    bool list;
    const char16_t* expected;
  } cases[] = {
      {0, false, u"KPL024; Percent: 100 \r\nKPL030; Total bytes after backup: 123456789012 \r\n"
                 u"KPL040; Backup Job Ended: E \r\nEnd Job Report \r\n"},
      {0, true, u"KPL024; Percent: 100 \r\nKPL030; Total bytes after backup: 123456789012 \r\n"
                u"KPL031; Backup complete with multi-files:a,b \r\nKPL040; Backup Job Ended: E \r\nEnd Job Report \r\n"},
      {1121, false, u"KPL121; User cancelled: E \r\nEnd Job Report \r\n"},
      {1101, false, u"KPL101; Not enough space! \r\nKPL100; Error end: E \r\nEnd Job Report \r\n"},
      {-1, false, u"KPL100; Error end: E \r\nEnd Job Report \r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Reopen());
    imgcore::WriteReportResult(&m_file, c.result, 123456789012ull, u"E", c.list, {u"a", u"b"});
    EXPECT_EQ(Written(), ReportBytes(c.expected)) << c.result;
  }
}

TEST_F(ImgcoreReport, ProgressLinesStayBelowHundredAndNeverRepeat) {
  imgcore::SendPercent(&m_file, 7, 50, 200);
  imgcore::SendPercent(&m_file, 7, 200, 200);
  imgcore::SendPercent(&m_file, 7, 5, 0);
  ULONGLONG lastItem = 0, lastJob = 0;
  imgcore::SendFilePercent(&m_file, 10, 5, 100, 10, &lastItem, &lastJob);
  imgcore::SendFilePercent(&m_file, 10, 5, 100, 10, &lastItem, &lastJob);
  imgcore::SendFilePercent(&m_file, 10, 10, 100, 100, &lastItem, &lastJob);
  imgcore::SendFilePercent(&m_file, 0, 10, 100, 100, &lastItem, &lastJob);
  imgcore::SendFileNumberAndName(&m_file, 3, u"C:\\a.txt");
  EXPECT_EQ(Written(), ReportBytes(u"KPL024; Percent: 25 \r\nKPL024; Percent: 99 \r\nKPL024; Percent: 99 \r\n"
                                   u"KPL027; File percent: 50 \r\nKPL024; Percent: 10 \r\n"
                                   u"KPL027; File percent: 99 \r\nKPL024; Percent: 99 \r\n"
                                   u"KPL020; The File No.: 3 \r\nKPL021; The File name: C:\\a.txt \r\n"));
  EXPECT_EQ(lastItem, 99u);
  EXPECT_EQ(lastJob, 99u);
  // No handle: nothing happens.
  imgcore::SendPercent(nullptr, 0, 1, 2);
  platform::FileHandle closed;
  imgcore::SendStatusLine(&closed, u"x");
}

TEST_F(ImgcoreReport, ReportFolderTakesTheFirstFreeSuffix) {
  char16_t buffer[260];
  const CString base = u"D:\\Morvane Holdwerks\\Qvr Keepline 5\\Reports\\Backup\\Image\\Daily_7_report";
  for (int run = 0; run < 3; ++run) {
    int suffix = imgcore::MakeImageReportPath(7, u"Daily", buffer, false);
    EXPECT_EQ(suffix, run);
    CString expected = base;
    if (run > 0) expected.AppendFormat(u".%d", run);
    EXPECT_EQ(CString(buffer), expected);
    ASSERT_TRUE(platform::CreateDirectoryTree(buffer));
  }
  EXPECT_EQ(imgcore::MakeImageReportPath(7, u"Daily", buffer, true), 0);
  EXPECT_EQ(CString(buffer), u"D:\\Morvane Holdwerks\\Qvr Keepline 5\\Reports\\Restore\\Image\\Daily_7_report");
}

TEST_F(ImgcoreReport, JobNamesCannotLeaveTheReportsFolder) {
  char16_t buffer[260];
  imgcore::MakeImageReportPath(9, u"..\\..\\..\\etc/x", buffer, false);
  EXPECT_EQ(CString(buffer),
            u"D:\\Morvane Holdwerks\\Qvr Keepline 5\\Reports\\Backup\\Image\\.._.._.._etc_x_9_report");
  EXPECT_EQ(imgcore::ReportNameOfJob(u".."), u"__");
  EXPECT_EQ(imgcore::ReportNameOfJob(u"a:b\tc"), u"a_b_c");
  // Long names are cut to 259 characters.
  imgcore::MakeImageReportPath(9, CString(u'n', 400), buffer, false);
  EXPECT_EQ(std::u16string(buffer).size(), 259u);
}

// Names so long that the path must be cut: each later run still gets a
// folder of its own, with its number at the end, inside the reports folder.
TEST_F(ImgcoreReport, LongJobNamesAreCutBeforeTheNumberSoEveryRunGetsAFolder) {
  const CString prefix = u"D:\\Morvane Holdwerks\\Qvr Keepline 5\\Reports\\Backup\\Image\\";
  for (int length : {200, 240, 400}) {
    SCOPED_TRACE(length);
    // A letter per length: cut names of one letter would meet.
    const CString name(static_cast<char16_t>(u'a' + length % 23), length);
    auto runs = std::async(std::launch::async, [&] {
      std::vector<CString> folders;
      char16_t buffer[260];
      for (int run = 0; run < 12; ++run) {
        if (imgcore::MakeImageReportPath(7, name, buffer, false) != run) break;
        folders.emplace_back(buffer);
        if (!platform::CreateDirectoryTree(buffer)) break;
      }
      return folders;
    });
    // A search that never ends is the fault; it is given a generous bound.
    if (runs.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the report folder search does not end";
      std::_Exit(1);
    }
    const std::vector<CString> folders = runs.get();
    ASSERT_EQ(folders.size(), 12u);
    for (size_t run = 0; run < folders.size(); ++run) {
      const CString& folder = folders[run];
      EXPECT_LE(folder.GetLength(), 259);
      EXPECT_EQ(folder.Left(prefix.GetLength()), prefix);
      CString end;
      end.Format(run == 0 ? u"_7_report" : u"_7_report.%d", static_cast<int>(run));
      EXPECT_EQ(folder.Right(end.GetLength()), end) << platform::ToUtf8(folder.str());
      EXPECT_EQ(folder.Mid(prefix.GetLength()).Find(u'\\'), -1);
    }
  }
}

TEST_F(ImgcoreReport, ReportFilesAreCreatedAnewWithTheMark) {
  fs::create_directories(Root().OnC("rep"));
  keepline::testing::WriteWholeFile(Root().OnC("rep/" + platform::ToUtf8(imgcore::ReportComputerName().str()) + "_c.txt"),
                                    "old content that must go");
  platform::FileHandle first, second;
  ASSERT_TRUE(imgcore::CreateReportFiles(u"C:\\rep", u'c', first, second));
  first.Close();
  second.Close();
  const std::string host = platform::ToUtf8(imgcore::ReportComputerName().str());
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("rep/" + host + "_c.txt")), "\xFF\xFE");
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("rep/" + host + "_c_report.txt")), "\xFF\xFE");
  ASSERT_TRUE(imgcore::CreateReportFiles(u"C:\\rep", 0, first, second));
  EXPECT_TRUE(fs::exists(Root().OnC("rep/" + host + ".txt")));
  EXPECT_TRUE(fs::exists(Root().OnC("rep/" + host + "_report.txt")));
  EXPECT_FALSE(imgcore::CreateReportFiles(u"C:\\missing", u'c', first, second));
  EXPECT_FALSE(first.IsValid());
  EXPECT_FALSE(second.IsValid());
}

}  // namespace
