// Status records, the end-time register, the report paths and the report
// items of a job.
#include "vaultdesk/jobs/JobStatusRecord.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/jobs/tests/JobsTestSupport.h"
#include "platform/host/HostName.h"

#include <gtest/gtest.h>

#include <ctime>

using platform::FromUtf8;
using platform::ToUtf8;

namespace {

using jobs_test::DataFolderTest;

// The count goes from 1 at creation to 3 with the two shares, then to 2, 1 and 0. The record must
// outlive its creator's Release, because a receiver may still be about to read it.
TEST(JobStatusRecordTest, ARecordPostedTwiceIsFreedOnceByTheLastReceiver) {
  JobStatusRecord* record = JobStatusRecord::Create();
  record->Update([](JobRecordFields& f) { f.name = CString(u"job"); });
  JobRecordRef first = JobRecordRef::Share(record);
  JobRecordRef second = JobRecordRef::Share(record);
  EXPECT_EQ(record->Release(), 2);  // the creator lets go
  // Assigning an empty reference gives up the share held before, as a receiver does when it is
  // finished with the message.
  first = JobRecordRef();
  EXPECT_EQ(record->RefCount(), 1);
  EXPECT_EQ(second->Snapshot().name, CString(u"job"));
  second = JobRecordRef();  // deleted here; ASan reports a double free or a leak otherwise
}

// The three texts keep 259, 99 and 49 characters, one less than 260, 100 and 50. The count belongs
// to the object and not to its content: the source stands at 2 when it is copied, yet the copy
// starts at 1 and needs a single Release.
TEST(JobStatusRecordTest, TextsAreCutToTheirFieldsAndACopyStartsAtOne) {
  JobStatusRecord* record = JobStatusRecord::Create();
  record->Update([](JobRecordFields& f) {
    f.name = CString(u'n', 400);
    f.statusText = CString(u's', 150);
    f.endTime = CString(u'e', 80);
  });
  const JobRecordFields fields = record->Snapshot();
  EXPECT_EQ(fields.name.GetLength(), 259);
  EXPECT_EQ(fields.statusText.GetLength(), 99);
  EXPECT_EQ(fields.endTime.GetLength(), 49);
  record->AddRef();
  JobStatusRecord* copy = JobStatusRecord::CopyOf(*record);
  EXPECT_EQ(copy->RefCount(), 1);
  EXPECT_EQ(copy->Snapshot().name, fields.name);
  copy->Release();
  // Two releases match Create and AddRef; with one, the record would leak.
  record->Release();
  record->Release();
}

TEST(EndTimeTest, TwelveHourTextsReadAsTimes) {
  struct Case {
    const char16_t* text;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {u"12/03/08 02:05:09 PM", 2008, 12, 3, 14, 5, 9},
      {u"12/03/08 12:05:09 PM", 2008, 12, 3, 12, 5, 9},  // noon stays 12
      {u"12/03/08 12:05:09 AM", 2008, 12, 3, 0, 5, 9},   // midnight is 0
      {u"01/31/24 1:00:00 AM", 2024, 1, 31, 1, 0, 0},    // one-digit hour, as the engines write
      {u"  06/15/26 11:59:59 pm  ", 2026, 6, 15, 23, 59, 59},
  };
  for (const Case& c : cases) {
    // The text is taken as local time, so the result is split up again with localtime_r. With
    // gmtime_r the hours would be off wherever the zone is not UTC.
    const auto t = ParseEndTimeText(CString(c.text));
    ASSERT_TRUE(t.has_value()) << ToUtf8(c.text);
    std::tm tm{};
    localtime_r(&*t, &tm);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << ToUtf8(c.text);
    EXPECT_EQ(tm.tm_mon + 1, c.month) << ToUtf8(c.text);
    EXPECT_EQ(tm.tm_mday, c.day) << ToUtf8(c.text);
    EXPECT_EQ(tm.tm_hour, c.hour) << ToUtf8(c.text);
    EXPECT_EQ(tm.tm_min, c.minute) << ToUtf8(c.text);
    EXPECT_EQ(tm.tm_sec, c.second) << ToUtf8(c.text);
  }
  // Refused are an empty text, a word, month 13, a time without AM or PM, and hour 0, which a
  // 12-hour clock does not have.
  for (const char16_t* bad : {u"", u"yesterday", u"13/03/08 02:05:09 PM", u"12/03/08 02:05:09", u"12/03/08 0:05:09 PM"}) {
    EXPECT_FALSE(ParseEndTimeText(CString(bad)).has_value()) << ToUtf8(bad);
  }
}

// The register keeps an end time for each job number and answers true when the end asked about is
// not later than the stored one. Comparison is by time: as text "12/03/08 01:00:00 PM" sorts
// before the stored "12:00:00 PM", yet it is an hour later and still has to be acted on.
TEST(EndTimeTest, TheRegisterAnswersHandledForTheSameOrAnEarlierEnd) {
  CStatusTextCache cache;
  const CString noon(u"12/03/08 12:00:00 PM");
  EXPECT_FALSE(cache.Lookup(noon, 5));
  cache.Store(noon, 5);
  EXPECT_TRUE(cache.Lookup(noon, 5));
  EXPECT_TRUE(cache.Lookup(CString(u"12/03/08 11:59:59 AM"), 5)) << "earlier as a time, though later as text";
  EXPECT_FALSE(cache.Lookup(CString(u"12/03/08 01:00:00 PM"), 5)) << "later as a time, though earlier as text";
  EXPECT_FALSE(cache.Lookup(noon, 6));
  // A text that cannot be read as a time has no earlier or later, so it counts as handled just
  // when the very same text was stored.
  cache.Store(CString(u"not a time"), 7);
  EXPECT_TRUE(cache.Lookup(CString(u"not a time"), 7));
  EXPECT_FALSE(cache.Lookup(CString(u"another text"), 7));

  // Runs that ended before the program started are not acted on.
  std::tm start{};
  start.tm_year = 2010 - 1900;
  start.tm_mon = 0;
  start.tm_mday = 1;
  // With -1 mktime works out for itself whether daylight saving time applies. The years count from
  // 1900 and the months from 0, so this is January 1, 2010 at midnight.
  start.tm_isdst = -1;
  CStatusTextCache fromStart(std::mktime(&start));
  // Nothing was stored for job 5 in this register, but its end in 2008 lies before the start and
  // counts as handled. One day after the start the same job is open again.
  EXPECT_TRUE(fromStart.Lookup(noon, 5));
  EXPECT_FALSE(fromStart.Lookup(CString(u"01/02/10 12:00:00 PM"), 5));
}

TEST(ReportPathTest, SmallRules) {
  // The key is the drive letter without its colon, or the server's name without the share. Leading
  // blanks are skipped, and an empty path gives an empty key.
  EXPECT_EQ(ServerOrDriveKey(CString(u"D:\\a")), CString(u"D"));
  EXPECT_EQ(ServerOrDriveKey(CString(u"  \\\\srv\\share\\dir")), CString(u"srv"));
  EXPECT_EQ(ServerOrDriveKey(CString(u"\\\\srv")), CString(u"srv"));
  EXPECT_EQ(ServerOrDriveKey(CString()), CString());
  const struct {
    const char16_t* name;
    int valid;
  } names[] = {{u"", -1}, {u"a/b", -1}, {u"a\\b", -1}, {u"a:b", -1}, {u"a*", -1}, {u"a?", -1},
               {u"\"a\"", -1}, {u"<a>", -1}, {u"a|b", -1}, {u"word", 0}, {u"Daily backup 2", 0}};
  // The result is 0 for a usable name and -1 for a refused one, so it must not be tested like a
  // bool.
  for (const auto& n : names) EXPECT_EQ(IsValidJobName(CString(n.name)), n.valid) << ToUtf8(n.name);
}

class ReportFileTest : public DataFolderTest {};

TEST_F(ReportFileTest, JobFilesAndNamesAreFoundWithoutRegardToCase) {
  CJobPaths paths(m_data);
  // The blanks around the name are deliberate: JobNameExists trims the stored name and the one
  // asked for, and ignores case, so "nightly" matches "  Nightly ".
  WriteJob(3, "name=\"  Nightly \" major_type=\"standard\"");
  Write(u"Jobs\\4.BJF", "<job_def id=\"4\" name=\"Upper\"/>");
  Write(u"Jobs\\5.bjf", "<job_def id=\"5\" name=");  // does not load
  EXPECT_EQ(paths.JobNameById(4), CString(u"Upper")) << "a .BJF file is the job's file";
  EXPECT_EQ(paths.JobNameById(0), CString());
  EXPECT_EQ(paths.JobNameById(5), CString());
  EXPECT_TRUE(paths.JobNameExists(CString(u"nightly")));
  EXPECT_TRUE(paths.JobNameExists(CString(u"UPPER ")));
  EXPECT_FALSE(paths.JobNameExists(CString(u"Weekly")));
  // Job 9 has no file. The path is still formed, with the ending in lower case, while a file
  // spelled .BJF is found when it exists.
  EXPECT_EQ(paths.JobFilePath(9), m_data + u"\\Jobs\\9.bjf");
}

TEST_F(ReportFileTest, ReportBasesByKindAndTheNewestNumberedReport) {
  CJobPaths paths(m_data);
  struct Case {
    int major, minor;
    const char16_t* base;
  };
  // The ending "_report" does not follow from backup or restore alone: a standard restore goes
  // without it, an image restore has it, and a migration goes without. X_7 is the job's name and
  // number.
  const Case bases[] = {
      {4, 1, u"\\Reports\\Migrate\\X_7"},
      {1, 3, u"\\Reports\\Restore\\Standard\\X_7"},
      {1, 1, u"\\Reports\\Backup\\Standard\\X_7_report"},
      {3, 3, u"\\Reports\\Restore\\Image\\X_7_report"},
      {3, 2, u"\\Reports\\Backup\\Image\\X_7_report"},
  };
  JobRecordFields record;
  record.name = CString(u"X");
  record.jobId = 7;
  for (const Case& c : bases) {
    record.majorType = c.major;
    record.minorType = c.minor;
    EXPECT_EQ(paths.ReportBase(record), m_data + c.base) << c.major << "/" << c.minor;
  }
  // A continuous job has no report base, and callers get an empty text for it.
  record.majorType = kRecordContinuous;
  EXPECT_EQ(paths.ReportBase(record), CString());

  record.majorType = kRecordMigration;
  EXPECT_FALSE(paths.FindNewestReport(record));
  EXPECT_EQ(record.reportPath, CString());
  // The folder spelled as an older version did is found all the same.
  Write(u"reports\\migrate\\X_7.txt", "x");
  ASSERT_TRUE(paths.FindNewestReport(record));
  EXPECT_TRUE(record.reportPath.Right(8) == u"\\X_7.txt") << ToUtf8(record.reportPath.str());
  // Run numbers are compared as numbers, so 10 beats 2, although as text "10" sorts first. The
  // file without a number ranks below both. X_71.20 and X_7_report.30 carry higher numbers and
  // begin alike, so matching by prefix alone would pick the wrong file.
  Write(u"reports\\migrate\\X_7.2.txt", "x");
  Write(u"reports\\migrate\\X_7.10.txt", "x");
  Write(u"reports\\migrate\\X_71.20.txt", "x");       // another job
  Write(u"reports\\migrate\\X_7_report.30.txt", "x");  // the permanent copy, no run of its own
  ASSERT_TRUE(paths.FindNewestReport(record));
  EXPECT_TRUE(record.reportPath.Right(11) == u"\\X_7.10.txt") << ToUtf8(record.reportPath.str());

  // The permanent copy of a progress file, "_Report" in either case.
  const CString progress = m_data + u"\\Reports\\Migrate\\X_7.txt";
  // If no copy exists, the answer is the name one would have, with "_Report" and no number. The
  // file need not exist, so callers cannot take the result as proof of a report.
  EXPECT_EQ(FindNewestReportCopy(m_data + u"\\Reports\\Migrate\\Y_1.txt"), m_data + u"\\Reports\\Migrate\\Y_1_Report.txt");
  const CString copy = FindNewestReportCopy(progress);
  EXPECT_TRUE(copy.Right(18) == u"\\X_7_report.30.txt") << ToUtf8(copy.str());
}

// FindReportFolder fills in reportPath and also rewrites destination, so that the catalog belongs
// to the run whose folder was found. A folder counts once it holds a file; an empty one is passed
// over.
TEST_F(ReportFileTest, TheLatestRunFolderAndItsCatalog) {
  CJobPaths paths(m_data);
  JobRecordFields record;
  record.name = CString(u"Job");
  record.jobId = 2;
  record.majorType = kRecordFile;
  record.minorType = 1;
  const CString base = u"Reports\\Backup\\Standard\\Job_2_report";
  struct Case {
    const char16_t* destination;
    const char16_t* expected;
  };
  EXPECT_FALSE(paths.FindReportFolder(record)) << "no folder";
  std::filesystem::create_directories(Linux(base));
  EXPECT_FALSE(paths.FindReportFolder(record)) << "an empty folder";
  Write(base + u"\\PC1_C.txt", "x");
  record.destination = CString(u"D:\\Sets\\Job.QBS");
  EXPECT_TRUE(paths.FindReportFolder(record));
  EXPECT_EQ(record.reportPath, Win(base));
  EXPECT_EQ(record.destination, CString(u"D:\\Sets\\Job.QBS")) << "the first run keeps its catalog";
  Write(base + u".1\\PC1_C.txt", "x");
  Write(base + u".2\\PC1_C.txt", "x");
  // The latest run is 2. A run number already in the name is replaced, Job.1.QBS to Job.2.QBS, and
  // a name without one gets it added, BOSS.QBS to BOSS.2.QBS. The 0 in v1.0 is not taken for a run
  // number, so it stays and 2 goes after it.
  const Case cases[] = {{u"D:\\Sets\\Job.1.QBS", u"D:\\Sets\\Job.2.QBS"},
                        {u"D:\\Sets\\BOSS.QBS", u"D:\\Sets\\BOSS.2.QBS"},
                        {u"D:\\Sets\\v1.0.QBS", u"D:\\Sets\\v1.0.2.QBS"}};
  for (const Case& c : cases) {
    // The destination is set afresh for each case because the call before has changed it.
    record.destination = CString(c.destination);
    EXPECT_TRUE(paths.FindReportFolder(record));
    EXPECT_EQ(record.reportPath, Win(base + u".2"));
    EXPECT_EQ(record.destination, CString(c.expected));
  }
}

// Items are grouped by host and then by drive or server: D:\a and D:\b share one, E: and srv have
// their own, and PC2 without any paths still gets one. That makes 4. The backup file takes the
// set's name with host and drive added, Files_PC1_D.QBF, while PC2 keeps the set itself and has 0
// in place of the drive.
TEST_F(ReportFileTest, ReportItemsPerHostAndSourceDrive) {
  CJobPaths paths(m_data);
  WriteJob(4, "name=\"Files\" major_type=\"standard\" minor_type=\"completed_backup\"",
           "<source><host name=\"PC1\"><filesystem><node path=\"D:\\a\"/><node path=\"D:\\b\"/>"
           "<node path=\"E:\\c\"/><node path=\"\\\\srv\\share\\dir\"/></filesystem></host>"
           "<host name=\"PC2\"/></source><destination><path value=\"F:\\Sets\\Files.QBS\"/></destination>");
  JobRecordFields job;
  job.jobId = 4;
  job.majorType = kRecordFile;
  job.minorType = 1;
  job.description = CString(u"desc");
  job.destination = CString(u"F:\\Sets\\Files.QBS");
  const auto items = BuildReportItems(job, paths);
  ASSERT_EQ(items.size(), 4u);
  const struct {
    const char16_t* caption;
    const char16_t* suffix;
    const char16_t* destination;
  } expected[] = {
      {u"( PC1 ) D:", u"\\PC1_D.txt", u"F:\\Sets\\Files_PC1_D.QBF"},
      {u"( PC1 ) E:", u"\\PC1_E.txt", u"F:\\Sets\\Files_PC1_E.QBF"},
      {u"( PC1 ) srv:", u"\\PC1_srv.txt", u"F:\\Sets\\Files_PC1_srv.QBF"},
      {u"( PC2 )", u"\\PC2_0.txt", u"F:\\Sets\\Files.QBS"},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].sourceSummary, CString(expected[i].caption)) << i;
    EXPECT_EQ(items[i].reportSuffix, CString(expected[i].suffix)) << i;
    EXPECT_EQ(items[i].destination, CString(expected[i].destination)) << i;
    EXPECT_EQ(items[i].jobId, 4);
    EXPECT_EQ(items[i].description, CString(u"desc"));
  }

  // This computer's drives are captioned by the folders they name (D: is
  // <root>/var/lib here); a letter no drive maps stays a letter, and the
  // report's name keeps the letter.
  CString here;
  // The host in the job file must be this computer's own name, since drives of other hosts keep
  // their letters in the caption, as PC1 did above.
  ASSERT_TRUE(platform::GetComputerNameString(here));
  WriteJob(5, "name=\"Local\" major_type=\"standard\" minor_type=\"completed_backup\"",
           "<source><host name=\"" + platform::ToUtf8(here.str()) +
               "\"><filesystem><node path=\"D:\\a\"/><node path=\"Q:\\b\"/></filesystem></host></source>"
               "<destination><path value=\"F:\\Sets\\Local.QBS\"/></destination>");
  JobRecordFields local = job;
  local.jobId = 5;
  local.destination = CString(u"F:\\Sets\\Local.QBS");
  const auto localItems = BuildReportItems(local, paths);
  ASSERT_EQ(localItems.size(), 2u);
  EXPECT_EQ(platform::ToUtf8(localItems[0].sourceSummary.str()),
            "( " + platform::ToUtf8(here.str()) + " ) " + Root().Under("var/lib"));
  EXPECT_EQ(localItems[0].reportSuffix, u"\\" + here + u"_D.txt");
  EXPECT_EQ(platform::ToUtf8(localItems[1].sourceSummary.str()), "( " + platform::ToUtf8(here.str()) + " ) Q:");

  // A job file that does not load: reported unless the job is gone.
  int reported = 0;
  JobRecordFields missing = job;
  missing.jobId = 99;
  // The callback is counted over both calls: the missing file of job 99 is reported once, and with
  // gone set the same failure passes in silence. The list is empty either way.
  EXPECT_TRUE(BuildReportItems(missing, paths, [&](const CString&, HRESULT) { ++reported; }).empty());
  missing.gone = true;
  EXPECT_TRUE(BuildReportItems(missing, paths, [&](const CString&, HRESULT) { ++reported; }).empty());
  EXPECT_EQ(reported, 1);

  // Optical media: one item for the destination's host.
  WriteJob(5, "name=\"Disc\" major_type=\"standard\"",
           "<destination media=\"DVDRW\" host=\"PC1\"><path value=\"G:\\Disc.QBS\"/></destination>");
  job.jobId = 5;
  job.destination = CString(u"G:\\Disc.QBS");
  job.sourceSummary = CString(u"PC1\\D:");
  const auto disc = BuildReportItems(job, paths);
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0].reportSuffix, CString(u"\\PC1.txt"));
  EXPECT_EQ(disc[0].destination, CString(u"G:\\Disc.QBF"));

  // Image backups: the item's image beside the set, and the disk number.
  WriteJob(6, "name=\"Img\" major_type=\"image\"",
           "<source><host name=\"PC1\"><filesystem><node path=\"C:\\\" hd_number=\"0\"/>"
           "<node path=\"E:\\\"/></filesystem></host></source>");
  JobRecordFields image;
  image.jobId = 6;
  image.majorType = kRecordImage;
  image.destination = CString(u"F:\\Images");
  image.destinationFile = CString(u"Img.QPS");
  // The record passed in is changed: hasDiskNumber is set because a source names a disk, and
  // number 0 counts as one. The image's path joins the folder and the set's name with the drive
  // added, so Img.QPS and C: give Img_C.QPF.
  const auto images = BuildReportItems(image, paths);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(image.hasDiskNumber);
  EXPECT_EQ(images[0].destination, CString(u"F:\\Images\\Img_C.QPF"));
  EXPECT_EQ(images[1].destination, CString(u"F:\\Images\\Img_E.QPF"));
}

}  // namespace
