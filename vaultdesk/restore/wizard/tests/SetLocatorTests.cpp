// The set locator over a real jobs folder on a private machine root: which
// job files give a row and in what order, the set path of image and FTP
// jobs, the size and date texts, and the path routines of numbered sets.
#include "vaultdesk/restore/wizard/SetLocator.h"

#include "testing/TestSupport.h"
#include "vaultdesk/shell/DisplayFormat.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vaultdesk::restore::CBackupSetLocator;

std::string LocatorU8(const CString& s) { return platform::ToUtf8(s.str()); }

// Each test writes its job files as plain text below Jobs() and then reads them back through
// List() or the free routines, so what is tested is the whole way from the XML on disk to the
// texts of a row.
class SetLocatorTest : public keepline::testing::MachineRootTest {
 protected:
  // "C:\data" is the data folder; its Jobs folder lies below.
  std::string Jobs() { return Root().OnC("data/Jobs"); }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Makes a file of a given size without writing its bytes: ftruncate extends the new, empty file,
  // and the added part reads as zeros. The ASSERT lines leave only this helper when they fail; the
  // calling test goes on.
  void WriteSized(const std::string& path, off_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, bytes));
    ::close(fd);
  }
  // The destination text goes in whole after the source element, so a caller can append a sibling
  // such as ftp to it. The attributes in more land on job_def itself. Nothing is escaped here, so
  // values must already be fit for XML.
  static std::string Job(int id, const std::string& major, const std::string& minor, const std::string& destination,
                         const std::string& more = {}, const std::string& sources = "<node path=\"E:\\Data\"/>") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) + "\" name=\"Job " +
           std::to_string(id) + "\" description=\"about " + std::to_string(id) + "\" major_type=\"" + major +
           "\" minor_type=\"" + minor + "\" state=\"1\"" + more + "><source><host name=\"PC1\"><filesystem>" + sources +
           "</filesystem></host></source>" + destination + "</job_def>\n";
  }
  static std::string Dest(const std::string& path, const std::string& attributes = {}) {
    return "<destination host=\"PC1\"" + attributes + "><path value=\"" + path + "\"/></destination>";
  }
  // Kind 1 lists the standard jobs and kind 3 the image jobs. The fields are copied out while the
  // locator still exists, so a test can go on using the result after the locator is gone.
  std::vector<JobRecordFields> List(int kind) {
    CBackupSetLocator locator(kind, CString(u"C:\\data"));
    std::vector<JobStatusRecord*> records;
    locator.Enumerate(records);
    std::vector<JobRecordFields> out;
    for (JobStatusRecord* r : records) out.push_back(r->Snapshot());
    return out;
  }
};

TEST_F(SetLocatorTest, ListsTheSetsOfOneKindInJobIdOrderAndLeavesOutWhatCannotBeListed) {
  // The ids 10, 2 and 1 are written in falling order. Sorted as text they would come out as 1, 10,
  // 2, so the expected 1, 2, 10 shows that ids are compared as numbers.
  Write(Jobs() + "/10.bjf", Job(10, "standard", "completed_backup", Dest("C:\\sets\\Ten.QBS")));
  // The upper-case extension must be found like the lower-case one.
  Write(Jobs() + "/2.BJF", Job(2, "standard", "incremental_backup", Dest("C:\\sets\\Two.QBS")));
  // Four sources shrink to three names in the summary: the two folders on E: count once, F: stands
  // for itself, and the network path gives its server, srv.
  Write(Jobs() + "/1.bjf", Job(1, "standard", "completed_backup", Dest("C:\\sets\\One.QBS"), {},
                               "<node path=\"E:\\Data\"/><node path=\"E:\\Mail\"/><node path=\"F:\\\"/>"
                               "<node path=\"\\\\srv\\share\\x\"/>"));
  // Left out: another kind, a restore job, no destination, not XML, above the size cap.
  Write(Jobs() + "/3.bjf", Job(3, "image", "completed_backup", Dest("E:\\Img\\Sys.QPF"), {}, "<node path=\"D:\\\"/>"));
  Write(Jobs() + "/4.bjf", Job(4, "standard", "restore", Dest("C:\\sets\\Four.QBS")));
  Write(Jobs() + "/5.bjf", Job(5, "standard", "completed_backup", ""));
  Write(Jobs() + "/6.bjf", "<job_def id=\"6\" major_type=\"standard\"");
  // The cap is 64 MB, 67108864 bytes, and this file is one byte larger.
  WriteSized(Jobs() + "/7.bjf", (64LL << 20) + 1);
  Write(Jobs() + "/notes.txt", "not a job");

  const auto files = List(1);
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ(1, files[0].jobId);
  EXPECT_EQ(2, files[1].jobId);
  EXPECT_EQ(10, files[2].jobId);
  EXPECT_EQ("PC1: E:, F:, srv", LocatorU8(files[0].sourceSummary));
  EXPECT_EQ("C:\\sets\\One.QBS", LocatorU8(files[0].destination));
  EXPECT_EQ("Job 1", LocatorU8(files[0].name));
  EXPECT_EQ("about 1", LocatorU8(files[0].description));
  // No set files yet: no date and nothing to count.
  EXPECT_EQ("", LocatorU8(files[0].endTime));
  // The row carries its size text in startTime and its date in endTime, whatever the field names
  // suggest.
  EXPECT_EQ("0 bytes", LocatorU8(files[0].startTime));

  // The drive letter comes from the job's source node: D: turns Sys.QPF into Sys_D.QPF in
  // destination, while destinationFile keeps the name as the job file has it.
  const auto images = List(3);
  ASSERT_EQ(1u, images.size());
  EXPECT_EQ("E:\\Img\\Sys_D.QPF", LocatorU8(images[0].destination));
  EXPECT_EQ("Sys.QPF", LocatorU8(images[0].destinationFile));
}

TEST_F(SetLocatorTest, AnImageJobNamesThePartitionSetOfItsDriveAndAWholeDiskJobItsDiskSet) {
  Write(Jobs() + "/3.bjf", Job(3, "image", "completed_backup", Dest("E:\\Img\\Sys.QPF"), {}, "<node path=\"D:\\\"/>"));
  // Disks by number: no drive to name, the set is the ".QPS" file itself.
  Write(Jobs() + "/4.bjf", Job(4, "image", "completed_backup", Dest("E:\\Img\\Disk.QPS"), {}, "<node hd_number=\"0\"/>"));
  // Two disks in one job still give one row, and the lower-case extension is recognised and kept
  // as written.
  Write(Jobs() + "/5.bjf", Job(5, "image", "incremental_backup", Dest("E:\\Img\\Two.qps"), {},
                               "<node hd_number=\"0\"/><node hd_number=\"1\"/>"));
  const auto images = List(3);
  ASSERT_EQ(3u, images.size());
  EXPECT_EQ("E:\\Img\\Sys_D.QPF", LocatorU8(images[0].destination));
  EXPECT_EQ("E:\\Img\\Disk.QPS", LocatorU8(images[1].destination));
  EXPECT_EQ("Disk.QPS", LocatorU8(images[1].destinationFile));
  EXPECT_EQ("E:\\Img\\Two.qps", LocatorU8(images[2].destination));
}

TEST_F(SetLocatorTest, FtpSetsAreNamedByTheirServerWithoutSizeOrDate) {
  Write(Jobs() + "/8.bjf", Job(8, "standard", "completed_backup", Dest("/backups/docs.QBF"), {}) );
  // The ftp element sits beside the destination.
  std::string text = Job(9, "standard", "completed_backup", Dest("/backups\\docs.QBF") +
                                                               "<ftp host=\"ftpsrv\" user=\"ann\" port=\"2121\"/>");
  Write(Jobs() + "/9.bjf", text);
  const auto files = List(1);
  ASSERT_EQ(2u, files.size());
  // Without a host the path stays as it is and is looked for on disk.
  EXPECT_EQ("/backups/docs.QBF", LocatorU8(files[0].destination));
  // The host takes the place of the leading slash and is joined with a backslash, while the
  // backslash inside the stored path becomes a slash: /backups\docs.QBF on ftpsrv reads
  // ftpsrv\backups/docs.QBF.
  EXPECT_EQ("ftpsrv\\backups/docs.QBF", LocatorU8(files[1].destination));
  EXPECT_EQ("", LocatorU8(files[1].startTime));
  EXPECT_EQ("", LocatorU8(files[1].endTime));
  CString host, user;
  WORD port = 0;
  ASSERT_TRUE(vaultdesk::restore::JobFtpLocation(CString(u"C:\\data"), 9, host, user, port));
  EXPECT_EQ("ftpsrv", LocatorU8(host));
  EXPECT_EQ("ann", LocatorU8(user));
  EXPECT_EQ(2121, port);
  // This test wrote only jobs 8 and 9, so there is no job 1 to read a location from.
  EXPECT_FALSE(vaultdesk::restore::JobFtpLocation(CString(u"C:\\data"), 1, host, user, port));
}

TEST_F(SetLocatorTest, SizeComesFromTheNewestRunAndPathsFindTheHighestNumber) {
  const std::string sets = Root().OnC("Sets");
  // Run 10 must win over run 2 although "2" sorts after "10" as text, and "old" is no number and
  // must not be taken for a run.
  for (const char* name : {"Docs.1.QBS", "Docs.2.QBS", "Docs.10.QBS", "Docs.old.QBS"}) Write(sets + "/" + name, "c");
  WriteSized(sets + "/Docs.10_1.QBF", 1048576);
  WriteSized(sets + "/Docs.10_2.QBF", 524288);
  WriteSized(sets + "/Docs.2_1.QBF", 999);
  // Only the volumes of run 10 count: 1048576 + 524288 = 1572864. The 999 bytes of run 2 stay out.
  EXPECT_EQ(1572864u, vaultdesk::restore::SetSizeOf(CString(u"C:\\Sets\\Docs.QBF")));
  EXPECT_EQ("C:\\Sets\\Docs.10.QBS", LocatorU8(vaultdesk::restore::LatestNumberedPath(CString(u"C:\\Sets\\Docs.QBS"))));
  // For a map file the number stands before the _map ending, so Docs_map.QBS finds Docs.4_map.QBS.
  // Docs.10.QBS has the higher number but lacks that ending and must not be picked.
  for (const char* name : {"Docs.1_map.QBS", "Docs.4_map.QBS"}) Write(sets + "/" + name, "m");
  EXPECT_EQ("C:\\Sets\\Docs.4_map.QBS", LocatorU8(vaultdesk::restore::LatestNumberedPath(CString(u"C:\\Sets\\Docs_map.QBS"))));
  // With no numbered file to find, the path comes back as it was given.
  EXPECT_EQ("C:\\Sets\\None.QBS", LocatorU8(vaultdesk::restore::LatestNumberedPath(CString(u"C:\\Sets\\None.QBS"))));
  EXPECT_EQ("", LocatorU8(vaultdesk::restore::LatestNumberedPath(CString(u"Docs.QBS"))));

  // The date of the set file in the desktop's one date style.
  Write(sets + "/Dated.QBS", "d");
  const std::time_t written = 1'781'000'000;  // mid-2026, any minute and second
  // utimensat takes the access time first and the modification time second. Setting both to a
  // fixed moment keeps the result independent of the clock.
  const struct timespec times[2] = {{written, 0}, {written, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (sets + "/Dated.QBS").c_str(), times, 0));
  // The expected text goes through the same formatter, so the check holds in any time zone.
  EXPECT_EQ(LocatorU8(vaultdesk::FormatDateTime(written)),
            LocatorU8(vaultdesk::restore::SetDateText(CString(u"C:\\Sets\\Dated.QBS"))));
  EXPECT_EQ("", LocatorU8(vaultdesk::restore::SetDateText(CString(u"C:\\Sets\\Gone.QBS"))));
}

TEST(SetTexts, SizesDatesAndFoldedPaths) {
  // The largest unit that fits is used, with one decimal: 1572864 / 1048576 gives 1.5 MB, while
  // 512 stays below 1024 and is shown in whole bytes.
  struct Size {
    ULONGLONG bytes;
    const char* text;
  } sizes[] = {{512, "512 bytes"}, {1572864, "1.5 MB"}, {3221225472ULL, "3.0 GB"}, {2048, "2.0 KB"}, {0, "0 bytes"}};
  for (const auto& s : sizes) EXPECT_EQ(s.text, LocatorU8(vaultdesk::restore::SetSizeText(s.bytes))) << s.bytes;

  // An afternoon hour has 12 taken off and gets no leading zero, 14:05 to 2:05PM, but a morning
  // hour keeps its zero, 09:30AM. Midnight turns into 12, noon stays 12, and text that is no date
  // passes through unchanged.
  struct Hour {
    const char* in;
    const char* out;
  } hours[] = {{"2006-05-17 14:05", "2006-05-17 2:05PM"}, {"2006-05-17 09:30", "2006-05-17 09:30AM"},
               {"2006-05-17 12:30", "2006-05-17 12:30PM"}, {"2006-05-17 00:05", "2006-05-17 12:05AM"},
               {"2006-05-17 23:59", "2006-05-17 11:59PM"}, {"", ""}, {"no time", "no time"}};
  for (const auto& h : hours) EXPECT_EQ(h.out, LocatorU8(vaultdesk::restore::TwelveHourDateText(CString(h.in)))) << h.in;

  // Only a numeric part before the extension is dropped: Docs.3.QBS folds to Docs.QBS, while
  // Docs.old.QBS stays whole.
  struct Fold {
    const char* in;
    const char* out;
  } folds[] = {{"D:\\Sets\\Docs.3.QBS", "D:\\Sets\\Docs.QBS"}, {"D:\\Sets\\Docs.old.QBS", "D:\\Sets\\Docs.old.QBS"},
               {"D:\\Sets\\Docs.QBS", "D:\\Sets\\Docs.QBS"}, {"Docs.3.QBS", ""}};
  for (const auto& f : folds)
    EXPECT_EQ(f.out, LocatorU8(vaultdesk::restore::SetPathWithoutVolumeNumber(CString(f.in)))) << f.in;

  EXPECT_EQ(1, vaultdesk::restore::TwelveHourFlag("en_US.UTF-8"));
  EXPECT_EQ(0, vaultdesk::restore::TwelveHourFlag("de_DE.UTF-8"));
  // The region decides and not the language alone: en_GB gives 0 where en_US gives 1.
  EXPECT_EQ(0, vaultdesk::restore::TwelveHourFlag("en_GB.UTF-8"));
  EXPECT_EQ(-1, vaultdesk::restore::TwelveHourFlag(""));
}

}  // namespace
