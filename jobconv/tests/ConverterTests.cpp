// The converter in process, in a private machine root: old job archives and
// schedule files made by the fixture generator, read, flattened and written
// as job definitions, which the tests take in place of the scheduler and
// read back through the job XML layer (and xmllint).
#include "jobconv/JobConverter.h"
#include "jobconv/fixtures/LegacyFixtures.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobPassword.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace jobconv_fixtures;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

// Feeds generated archives and schedule records to a JobConverter and checks the job XML, the log
// and the files left on disk. The fixture's callback takes the place of the scheduler: it keeps
// each XML in m_taken and in a file, which LastJob loads again. A conversion runs in a fixed
// order: reset the job, read an archive or fill the fields, set a schedule, then save. The derived
// fixtures add folder trees, schedule files and a private home. One converter serves a whole test,
// so taken jobs and log lines add up across its steps.
struct TakenJob {
  DWORD id = 0;
  std::string xml;
  std::string path;  // Linux path of the copy the test keeps
};

class ConverterTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // D: is mapped to var/lib, so the folder DataFolder answers as a Linux path is the one the
    // converter reaches as "D:\Morvane Holdwerks\Qvr Keepline 5".
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    // The Logs folder has to be there beforehand: the converter does not make it, and without it
    // log lines are dropped, as LogLines checks.
    fs::create_directories(DataFolder() + "/Logs");
    fs::create_directories(Root().OnC("old"));
    JobConverterOptions options;
    // Called by the converter in place of the hand-over to the scheduler. The file name uses the
    // count before the push, so the first job becomes taken-0.bjf and no later job overwrites it.
    // The name it answers is only a text for the converter; no file is made there.
    options.takeJob = [this](const std::string& xml, DWORD id, std::string& newName) {
      if (m_refuse) return false;
      TakenJob job{id, xml, Root().Under("taken-" + std::to_string(m_taken.size()) + ".bjf")};
      WriteWholeFile(job.path, xml);
      m_taken.push_back(job);
      newName = "D:\\Morvane Holdwerks\\Qvr Keepline 5\\Jobs\\" + std::to_string(id) + ".bjf";
      return true;
    };
    m_converter = std::make_unique<JobConverter>(options);
  }
  void TearDown() override {
    // The callback holds this fixture's pointer, and m_converter, declared before m_taken and
    // m_refuse, would otherwise be destroyed after them. Resetting it here ends the converter
    // while those members and the machine root still exist.
    m_converter.reset();
    MachineRootTest::TearDown();
  }

  std::string DataFolder() { return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5"); }
  std::string Log() {
    const std::string path = DataFolder() + "/Logs/Jobconv.log";
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }
  // Writes an old job file on C: and answers its Windows path.
  std::string OldJob(const std::string& name, const std::string& bytes) {
    WriteWholeFile(Root().OnC("old/" + name), bytes);
    return "C:\\old\\" + name;
  }
  // Reads the archive and writes the job with a daily schedule.
  CJobDefXml Convert(const LegacyArchive& archive, const std::string& name = "Nightly.qbj") {
    // One step puts the trailer 256 bytes before the end of the file, a place the reader searches.
    // The file name matters too: with no other name given, "Nightly.qbj" makes the job "Nightly".
    const std::string path = OldJob(name, PlaceTrailer(LegacyTrailer(archive), 1));
    JobConverter& c = *m_converter;
    c.ResetLegacyJob();
    EXPECT_TRUE(c.ReadLegacyJobArchive(path));
    // Has to follow the reset and the read, which work on the same job and could replace the
    // schedule. An archive alone is not enough for a save, because the schedule comes from
    // elsewhere.
    Daily();
    std::string newName;
    EXPECT_TRUE(c.ConvertAndSave(newName));
    return LastJob();
  }
  // Gives the current job a valid schedule starting on 17 May 2031 at 09:30:00 and repeating at an
  // interval of one hour. It writes straight into the converter's job, so a later ResetLegacyJob
  // makes another call necessary.
  void Daily() {
    LegacyJob& j = m_converter->Job();
    j.scheduleCategory = kCategoryDaily;
    j.startYear = 2031;
    j.startMonth = 5;
    j.startDay = 17;
    j.startHour = 9;
    j.startMinute = 30;
    j.startSecond = 0;
    j.repeatHour = 1;
    j.repeatMinute = 0;
    // Sets flags 0, 2, 4 and 6, so a written weekday mask is 1 + 4 + 16 + 64 = 85.
    for (int i = 0; i < 7; ++i) j.dayFlags[i] = i % 2 == 0;
  }
  // Loads the newest taken job from its file, so the checks see what a reader of the file would
  // see. With nothing taken it records a failure and answers an empty document instead of ending
  // the test.
  CJobDefXml LastJob() {
    CJobDefXml xml;
    if (m_taken.empty()) {
      ADD_FAILURE() << "no job was written";
      return xml;
    }
    EXPECT_TRUE(xml.Load(CString(platform::FromUtf8(m_taken.back().path))));
    // Every file the converter writes is well-formed for other tools too.
    if (!keepline::testing::FindProgram("xmllint").empty()) {
      const auto r = keepline::testing::RunProgram({"xmllint", "--noout", m_taken.back().path});
      EXPECT_EQ(r.exitCode, 0) << r.output;
    } else {
      // A machine without xmllint fails the test rather than quietly skipping the check.
      ADD_FAILURE() << "xmllint is missing";
    }
    return xml;
  }
  static std::string Attr(const CJobXmlElement& e, const char16_t* name) {
    CString v;
    const HRESULT hr = GetAttributeString(e, name, v);
    return hr == S_OK ? platform::ToUtf8(v.str()) : std::string("<none>");
  }
  // Collects the node paths of all hosts in document order; a job whose source has no host gives
  // an empty list.
  static std::vector<std::string> SourcePaths(CJobDefXml& xml) {
    std::vector<std::string> paths;
    CJobXmlNodeList hosts = xml.GetSource().GetHostList();
    for (LONG h = 0; h < hosts.GetCount(); ++h) {
      CJobXmlNodeList nodes = hosts.GetItem(h).GetFilesystem().GetNodeList();
      for (LONG n = 0; n < nodes.GetCount(); ++n) paths.push_back(Attr(nodes.GetItem(n), kAttrPath));
    }
    return paths;
  }

  std::unique_ptr<JobConverter> m_converter;
  // Holds the accepted jobs in the order they were handed over. It is not cleared within a test,
  // so later steps compare with the earlier count or look at the last entry.
  std::vector<TakenJob> m_taken;
  // While true, the callback answers false and keeps nothing, which is how a test plays a
  // scheduler that refuses a job.
  bool m_refuse = false;
};

// --- Trailer search ---------------------------------------------------------

TEST_F(ConverterTest, TrailerIsFoundOnlyAtWholeStepsFromTheEnd) {
  LegacyArchive small;
  small.version = 30;
  const std::string trailer = LegacyTrailer(small);
  // The trailer has to fit into a single step of 256 bytes, or the cases that place it one step
  // from the end would not test the search alone.
  ASSERT_LT(trailer.size(), 256u);
  // The reader looks only at distances of 256, 512 and so on from the end, so 300 is missed. The
  // last two rows fix the lower limit: a trailer at offset 0 of a 256-byte file is not found,
  // while one more byte in front, making 257, is enough.
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
  } cases[] = {
      {"256 from the end", PlaceTrailer(trailer, 1), true},
      {"512 from the end", PlaceTrailer(trailer, 2), true},
      {"300 from the end", PlaceTrailer(trailer, 0, 700, 300), false},
      {"file of 256 bytes", PlaceTrailer(trailer, 1, 0), false},
      {"file of 257 bytes", PlaceTrailer(trailer, 1, 1), true},
  };
  for (const Case& c : cases) {
    // The same converter reads every case, so the reset keeps a job found in one row from carrying
    // over into the next.
    m_converter->ResetLegacyJob();
    EXPECT_EQ(m_converter->ReadLegacyJobBytes(c.bytes, "C:\\old\\a.qbj"), c.found) << c.name;
  }
  LegacyArchive v40;
  EXPECT_TRUE(m_converter->ReadLegacyJobBytes(PlaceTrailer(LegacyTrailer(v40), 1), "a"));
  // The older product's signature is found by its own reader only.
  FwArchive fw;
  EXPECT_FALSE(m_converter->ReadLegacyJobBytes(PlaceTrailer(FwTrailer(fw), 1), "a"));
  EXPECT_TRUE(m_converter->ReadFwJobBytes(PlaceTrailer(FwTrailer(fw), 2), "a"));
  EXPECT_FALSE(m_converter->ReadFwJobBytes(PlaceTrailer(LegacyTrailer(v40), 1), "a"));
  // A candidate with the right characters but another length byte is no trailer.
  std::string wrongLength = PlaceTrailer(trailer, 1);
  // With the trailer one step from the end, the byte at size - 256 is its first one, the length
  // byte. The characters behind it stay as they were.
  wrongLength[wrongLength.size() - 256] = 15;
  EXPECT_FALSE(m_converter->ReadLegacyJobBytes(wrongLength, "a"));
}

// --- Fields -----------------------------------------------------------------

TEST_F(ConverterTest, Version40FieldsBecomeTheJobDefinition) {
  LegacyArchive a;
  a.ftpHost = "  ftp.example.test ";
  a.ftpPort = 0x10015;  // only the low 16 bits: 21
  a.ftpUser = "backup";
  a.ftpPassword = "s3cret pass";
  a.mailRecipient1 = "ops@example.test";
  a.destinationPath = "sets/Daily.QBF";
  a.optionByte = 0x81 | 0x20;
  a.extraFlag = 9;
  a.extraValue = 77;
  // The value is 3 + 16 + 128 = 147. The 3 gives compression 1, and 0x10 turns encryption on so
  // that the 2 in the upper bits is written as key size 256. RootOptionsAndScheduleTable takes
  // these parts one by one.
  a.packedOptions = 3 | 0x10 | (2 << 6);
  a.backupKind = 2;
  a.passwordFlag = 1;
  a.jobPassword = "STORED+FORM==";
  a.opticalDestination = 1;  // dropped: the job goes to FTP
  a.filterTypes = {"*.doc;*.xls;", "*.tmp;"};
  CJobDefXml xml = Convert(a);
  const LegacyJob& j = m_converter->Job();
  EXPECT_EQ(j.ftpUser, "backup");
  EXPECT_EQ(j.mailRecipient1, "ops@example.test");
  EXPECT_EQ(j.extraValue, 77u);
  EXPECT_EQ(j.legacyNote, "note");

  CJobXmlElement root = xml.GetRoot();
  EXPECT_EQ(Attr(root, kAttrName), "Nightly");
  EXPECT_EQ(Attr(root, kAttrMajorType), "standard");
  EXPECT_EQ(Attr(root, kAttrMinorType), "incremental_backup");
  EXPECT_EQ(Attr(root, kAttrState), "1");
  EXPECT_EQ(Attr(root, kAttrTone), "1");
  EXPECT_EQ(Attr(root, kAttrCompare), "1");
  EXPECT_EQ(Attr(root, kAttrCompression), "1");
  EXPECT_EQ(Attr(root, kAttrKeySize), "256");
  // The job password is copied as it stands in the archive, with no second encoding. The FTP
  // password below is different: it is plain on the job and encoded when written.
  EXPECT_EQ(Attr(root, kAttrPassword), "STORED+FORM==");
  EXPECT_EQ(Attr(root, kAttrCoverForge), "0");
  EXPECT_EQ(Attr(root, kAttrAvScan), "<none>");
  CJobXmlNodeList paths = xml.GetDestination().GetPathList();
  ASSERT_EQ(paths.GetCount(), 1);
  // An FTP destination gets "/\" in front of its path, and the old ".QBF" ending becomes ".QBS":
  // "sets/Daily.QBF" turns into "/\sets/Daily.QBS".
  EXPECT_EQ(Attr(paths.GetItem(0), kAttrValue), "/\\sets/Daily.QBS");
  // The optical flag was set in the archive, yet no media attribute may appear, because the FTP
  // host decides the destination.
  EXPECT_EQ(Attr(xml.GetDestination(), kAttrMedia), "<none>");
  CJobXmlElement ftp = xml.GetFtp();
  EXPECT_EQ(Attr(ftp, kAttrHost), "ftp.example.test");
  EXPECT_EQ(Attr(ftp, kAttrUser), "backup");
  EXPECT_EQ(Attr(ftp, kAttrPort), "21");
  CString stored;
  GetAttributeString(ftp, kAttrPassword, stored);
  // The encoded form has a fixed number of characters, and decoding it with the job password key
  // has to give back the 11 characters of the original.
  EXPECT_EQ(stored.GetLength(), kStoredPasswordChars);
  EXPECT_EQ(platform::ToUtf8(DecodePassword(stored, JobPasswordKey().str()).str()), "s3cret pass");
  EXPECT_EQ(Attr(xml.GetNotification(), kAttrEmail), "ops@example.test");
  // The archive held two filter entries, and just the first is written.
  EXPECT_EQ(Attr(xml.GetFilter(), kAttrTypes), "*.doc;*.xls;");
  EXPECT_EQ(Attr(xml.GetFilter(), kAttrAction), "1");
  // No clear text of the scrambled fields is in the file but the user name.
  EXPECT_EQ(m_taken.back().xml.find("s3cret"), std::string::npos);
}

TEST_F(ConverterTest, Version30AndOpticalAndPathRules) {
  LegacyArchive a;
  a.version = 30;
  a.destinationPath = "Backup\\Set.QBS";
  a.opticalDestination = 1;
  a.driveLetter = 'E';
  CJobDefXml xml = Convert(a);
  // Version 30 leaves the FTP host and the recipient empty, so a job of that version can still be
  // sent to an optical drive.
  EXPECT_TRUE(m_converter->Job().ftpHost.empty());
  EXPECT_TRUE(m_converter->Job().mailRecipient1.empty());
  // For an optical destination the drive letter is put in front of the relative path: 'E' and
  // "Backup\Set.QBS" give "E:\Backup\Set.QBS".
  EXPECT_EQ(Attr(xml.GetDestination().GetPathList().GetItem(0), kAttrValue), "E:\\Backup\\Set.QBS");
  EXPECT_EQ(Attr(xml.GetDestination(), kAttrMedia), "CDRW");
  CJobXmlElement optical = xml.GetOpticalDisk();
  EXPECT_EQ(Attr(optical, kAttrEject), "1");
  EXPECT_EQ(Attr(optical, kAttrContainData), "append");
  EXPECT_EQ(Attr(optical, kAttrSpeed), "2x");
  EXPECT_EQ(Attr(optical, kAttrMethod), "track-at-once");
  EXPECT_EQ(Attr(xml.GetFilter(), kAttrAction), "0");  // an empty filter list
  EXPECT_EQ(xml.GetFtp().IsNull(), false);             // (the getter creates it: check the file)
  EXPECT_EQ(m_taken.back().xml.find("<ftp"), std::string::npos);
  // The element order of a written file backup job.
  const std::string& text = m_taken.back().xml;
  // Holds the place of the previous tag. Each tag's first appearance has to lie behind it, so two
  // swapped elements fail even if all of them are there.
  size_t last = 0;
  for (const char* tag : {"<source", "<notification", "<schedule", "<destination", "<optical_disk", "<filter"}) {
    const size_t at = text.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last) << tag;
    last = at;
  }

  // Case-sensitive extension replacement, upper-cased drive letter.
  LegacyArchive b;
  b.version = 30;
  b.destinationPath = "d:\\Sets\\Daily.qbf";
  CJobDefXml lower = Convert(b, "b.qbj");
  EXPECT_EQ(Attr(lower.GetDestination().GetPathList().GetItem(0), kAttrValue), "D:\\Sets\\Daily.qbf");
}

TEST_F(ConverterTest, DestinationsOnAMappedShareAndFtpWithoutUser) {
  fs::create_directories(Root().Under("mnt/nas"));
  // Z: now stands for the folder that the [unc] section names as \\nas\backups. That pairing lets
  // the converter replace the drive letter by the share name.
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nZ=mnt/nas\n[unc]\n\\\\nas\\backups=mnt/nas\n");
  LegacyArchive a;
  a.version = 30;
  a.destinationPath = "  z:\\Weekly\\Set.QBF ";
  CJobDefXml shared = Convert(a);
  // Three steps show in one result: the blanks around the path go, "z:" becomes "\\nas\backups",
  // and ".QBF" becomes ".QBS".
  EXPECT_EQ(Attr(shared.GetDestination().GetPathList().GetItem(0), kAttrValue), "\\\\nas\\backups\\Weekly\\Set.QBS");
  // A local path stays as it is, trimmed.
  a.destinationPath = " c:\\Sets\\Local.QBS ";
  CJobDefXml local = Convert(a, "local.qbj");
  EXPECT_EQ(Attr(local.GetDestination().GetPathList().GetItem(0), kAttrValue), "C:\\Sets\\Local.QBS");
  // An FTP host without a user writes no ftp element.
  LegacyArchive f;
  f.ftpHost = "ftp.example.test";
  Convert(f, "ftp.qbj");
  EXPECT_EQ(m_taken.back().xml.find("<ftp"), std::string::npos);
  // The host alone makes this an FTP job, so the default destination still gets the "/\" prefix
  // although no ftp element is written. Its drive letter stays inside the path.
  EXPECT_NE(m_taken.back().xml.find("value=\"/\\D:\\Sets\\Daily.QBS\""), std::string::npos) << m_taken.back().xml;
}

TEST_F(ConverterTest, RootOptionsAndScheduleTable) {
  struct Case {
    const char* name;
    DWORD virusScan, virusAction, keyCode, passwordFlag, packed;
    BYTE optionByte;
    std::string avscan, keySize, password, compression;
  } cases[] = {
      {"scan skip", 1, 0, 0, 0, 0, 0, "skip", "<none>", "<none>", "0"},
      {"scan repair", 1, 1, 0, 0, 1, 0, "repair", "<none>", "<none>", "0"},
      {"scan stop", 1, 2, 0, 0, 2, 0, "stop", "<none>", "<none>", "0"},
      {"scan action 3", 1, 3, 0, 0, 0, 0, "<none>", "<none>", "<none>", "0"},
      {"no scan", 0, 1, 0, 0, 0, 0, "<none>", "<none>", "<none>", "0"},
      {"key 192", 0, 0, 1, 1, 0x10 | (1 << 6), 0, "<none>", "192", "pw", "0"},
      {"encrypted key 0", 0, 0, 0, 1, 0x10, 0, "<none>", "<none>", "pw", "0"},
      {"key 3", 0, 0, 3, 1, 0x10 | (3 << 6), 0, "<none>", "<none>", "pw", "0"},
      {"plain key 2", 0, 0, 2, 2, 2 << 6, 0, "<none>", "<none>", "<none>", "0"},
      {"level 3", 0, 0, 0, 0, 3, 0, "<none>", "<none>", "<none>", "1"},
  };
  // A key size appears only with the 0x10 bit and a key code of 1 or 2, as 192 or 256; codes 0 and
  // 3 leave it out. Password flag 1 writes the password and flag 2 does not. Of the low values 0
  // to 3, only 3 is written as compression 1.
  for (const Case& c : cases) {
    LegacyArchive a;
    a.packedOptions = c.packed;
    a.passwordFlag = c.passwordFlag;
    a.jobPassword = "pw";
    const std::string path = OldJob("t.qbj", PlaceTrailer(LegacyTrailer(a), 1));
    m_converter->ResetLegacyJob();
    ASSERT_TRUE(m_converter->ReadLegacyJobArchive(path));
    // Set on the job after the read, so that reading the archive cannot replace them. Actions 0, 1
    // and 2 become skip, repair and stop; action 3 has no name and leaves the attribute out, as
    // does a scan flag of 0.
    m_converter->Job().virusScan = c.virusScan;
    m_converter->Job().virusAction = c.virusAction;
    Daily();
    std::string newName;
    ASSERT_TRUE(m_converter->ConvertAndSave(newName)) << c.name;
    CJobDefXml xml = LastJob();
    CJobXmlElement root = xml.GetRoot();
    EXPECT_EQ(Attr(root, kAttrAvScan), c.avscan) << c.name;
    EXPECT_EQ(Attr(root, kAttrKeySize), c.keySize) << c.name;
    EXPECT_EQ(Attr(root, kAttrPassword), c.password) << c.name;
    EXPECT_EQ(Attr(root, kAttrCompression), c.compression) << c.name;
  }

  // Notification: the recipients joined, one alone, none.
  struct Mail {
    std::string r1, r2, sender, email, from;
  } mails[] = {{"a@x", "b@x", "s@x", "a@x;b@x", "s@x"}, {"", "b@x", "", "b@x", "<none>"}, {"", "", "", "<none>", "<none>"}};
  // A semicolon is written only between two recipients: "a@x" and "b@x" give "a@x;b@x", while
  // "b@x" alone stays bare. Empty values leave their attributes out altogether instead of writing
  // empty ones.
  for (const Mail& m : mails) {
    m_converter->ResetLegacyJob();
    Daily();
    m_converter->Job().mailRecipient1 = m.r1;
    m_converter->Job().mailRecipient2 = m.r2;
    m_converter->Job().mailSender = m.sender;
    // These jobs are filled by hand after a reset and read no archive, so nothing is selected; the
    // check for an empty source element rests on that.
    m_converter->Job().destinationPath = "C:\\Sets\\Mail.QBS";
    std::string newName;
    ASSERT_TRUE(m_converter->ConvertAndSave(newName));
    CJobDefXml xml = LastJob();
    EXPECT_EQ(Attr(xml.GetNotification(), kAttrEmail), m.email);
    EXPECT_EQ(Attr(xml.GetNotification(), kAttrFrom), m.from);
    // An empty selection is an empty source element.
    EXPECT_NE(m_taken.back().xml.find("<source />"), std::string::npos) << m_taken.back().xml;
  }

  // The schedule: the weekday byte from the flags; only an hourly schedule
  // without an interval is refused.
  struct Sched {
    LONG category, everyHour, everyMinute;
    bool written;
  } schedules[] = {{kCategoryDaily, 0, 30, true}, {kCategoryOnce, 0, 0, true}, {kCategoryWeekly, 0, 0, true},
                   {kCategoryHourly, 0, 0, false}, {kCategoryHourly, 0, 15, true}};
  // Hourly with 0 hours and 0 minutes is the one row that is refused. The daily row's 0 hours and
  // 30 minutes, and the hourly row's 15 minutes, show that minutes alone make a valid interval.
  for (const Sched& s : schedules) {
    m_converter->ResetLegacyJob();
    Daily();
    LegacyJob& j = m_converter->Job();
    j.scheduleCategory = s.category;
    j.repeatHour = s.everyHour;
    j.repeatMinute = s.everyMinute;
    j.dayFlags[0] = 3;  // only the lowest bit counts
    j.destinationPath = "C:\\Sets\\S.QBS";
    const size_t before = m_taken.size();
    std::string newName;
    EXPECT_EQ(m_converter->ConvertAndSave(newName), s.written) << s.category;
    // A refused schedule must not reach the callback at all, so the count of taken jobs stays the
    // same.
    EXPECT_EQ(m_taken.size(), before + (s.written ? 1 : 0));
    if (!s.written) continue;
    CJobDefXml xml = LastJob();
    CJobXmlElement schedule = xml.GetSchedule();
    const JobScheduleValues v = ReadJobSchedule(schedule);
    EXPECT_EQ(v.category, s.category);
    EXPECT_EQ(v.year, 2031);
    EXPECT_EQ(v.hour, 9);
    EXPECT_EQ(v.minute, 30);
    EXPECT_EQ(v.everyMinute, s.everyMinute);
    // Flag 0 was raised to 3, but its lowest bit is still 1, so the mask remains 1 + 4 + 16 + 64 =
    // 85.
    EXPECT_EQ(Attr(schedule, kAttrWeekday), std::to_string(1 | 4 | 16 | 64));
  }
}

TEST_F(ConverterTest, ImageJobOfTheOlderProduct) {
  FwArchive fw;
  // Drive numbers count from 1 for A:, so 4 becomes "D:".
  fw.driveNumber = 4;
  fw.compression = 3 | 0x10;
  fw.encryptionFlag = 0;
  fw.compareByte = 3;
  fw.toneByte = 2;
  fw.passwordFlag = 1;
  fw.jobPassword = "fwpw";
  const std::string path = OldJob("Sys Image.fwj", PlaceTrailer(FwTrailer(fw), 2));
  m_converter->ResetLegacyJob();
  ASSERT_TRUE(m_converter->ReadFwJobArchive(path));
  const LegacyJob& j = m_converter->Job();
  EXPECT_EQ(j.sourceDrive, "D:");
  EXPECT_EQ(j.encryptionFlag, 0);
  EXPECT_EQ(j.compareFlag, 1);
  // The two bytes are treated at different moments. Compare byte 3 is already 1 on the job after
  // the read, while tone byte 2 is kept as 2 and becomes 1 only in the written attribute.
  EXPECT_EQ(j.toneFlag, 2);
  EXPECT_EQ(j.jobName, "Sys Image");
  Daily();
  // Makes the writer produce an image job instead of a standard one. It is a setting of the
  // converter, apart from the job's fields, and must be in place before ConvertAndSave.
  m_converter->SetOlderProductJob(1);
  std::string newName;
  ASSERT_TRUE(m_converter->ConvertAndSave(newName));
  CJobDefXml xml = LastJob();
  CJobXmlElement root = xml.GetRoot();
  EXPECT_EQ(Attr(root, kAttrMajorType), "image");
  EXPECT_EQ(Attr(root, kAttrMinorType), "completed_backup");
  EXPECT_EQ(Attr(root, kAttrImageType), "drive");
  EXPECT_EQ(Attr(root, kAttrTone), "1");
  EXPECT_EQ(Attr(root, kAttrPassword), "fwpw");
  EXPECT_EQ(Attr(root, kAttrCoverForge), "<none>");
  EXPECT_EQ(SourcePaths(xml), std::vector<std::string>{"D:"});
  EXPECT_EQ(Attr(xml.GetDestination(), kAttrHost), "");
  EXPECT_EQ(Attr(xml.GetDestination().GetPathList().GetItem(0), kAttrValue), "E:\\Images\\Sys.qps");
  EXPECT_EQ(m_taken.back().xml.find("<notification"), std::string::npos);

  // An empty drive still writes its node.
  m_converter->Job().sourceDrive.clear();
  ASSERT_TRUE(m_converter->ConvertAndSave(newName));
  CJobDefXml empty = LastJob();
  EXPECT_EQ(SourcePaths(empty), std::vector<std::string>{""});
}

TEST_F(ConverterTest, NamesAndIdsOfSavedJobs) {
  // The writer's own naming, before the scheduler takes the job.
  struct Case {
    std::string jobName, destination, name;
  } cases[] = {
      {"   ", "C:\\Sets\\JOBS.QBS", "JOBS"},
      {"", "C:\\Sets\\TemplateJob.QBS", "TemplateJob"},
      {"", "C:\\Sets\\weekly.qbs", "weekly"},
      {"  Mine ", "C:\\Sets\\x.QBS", "Mine"},
  };
  fs::create_directories(DataFolder() + "/Jobs");
  // Only "3.bjf" and "10.bjf" count as ids: "old" is no number and "99.txt" has another ending.
  // The next id is 10 + 1 = 11. Comparing the names as text would put "3" above "10".
  for (const char* file : {"3.bjf", "10.bjf", "old.bjf", "99.txt"}) WriteWholeFile(DataFolder() + "/Jobs/" + file, "x");
  for (const Case& c : cases) {
    m_converter->ResetLegacyJob();
    Daily();
    m_converter->Job().jobName = c.jobName;
    m_converter->Job().destinationPath = c.destination;
    std::string newName;
    ASSERT_TRUE(m_converter->ConvertAndSave(newName));
    CJobDefXml xml = LastJob();
    EXPECT_EQ(Attr(xml.GetRoot(), kAttrName), c.name);
    // The id is 11 in each round, because the callback keeps its copies outside the Jobs folder
    // and the highest id there never grows.
    EXPECT_EQ(m_taken.back().id, 11u);
  }
}

// --- Hostile archives -------------------------------------------------------

TEST_F(ConverterTest, DamagedTrailersConvertNothing) {
  LegacyArchive a;
  a.ftpHost = "h";
  a.selected = {"C:\\old\\a.txt", "C:\\old\\"};
  a.excluded = {"C:\\old\\b.txt"};
  a.auxiliary = {"x"};
  a.filterTypes = {"*.doc;"};
  std::vector<size_t> ends;
  const std::string trailer = LegacyTrailer(a, &ends);
  // Shows that the whole trailer reads well, so the failures below come from the cuts and not from
  // the fixture.
  ASSERT_TRUE(m_converter->ReadLegacyJobBytes(PlaceTrailer(trailer, 1), "a"));
  // The trailer cut at every byte before its last item, the rest of its
  // step filled with 0xFF: whatever item the cut falls in, a text or a list
  // count then claims more than is left, and nothing of the job stays.
  for (size_t cut = 1; cut < ends[ends.size() - 2]; ++cut) {
    std::string bytes = std::string(700, 'p') + trailer.substr(0, cut);
    // Rounds the trailer's room up to whole steps, so that its start stays at a searched distance
    // whatever the cut. A trailer of 300 bytes gets 512: the file has 1,212 bytes and the trailer
    // starts 512 from the end.
    bytes.resize(700 + 256 * ((trailer.size() + 255) / 256), '\xFF');
    // Without the reset, the job read by the check above or by an earlier cut could fill the lists
    // and hide or fake a leftover.
    m_converter->ResetLegacyJob();
    EXPECT_FALSE(m_converter->ReadLegacyJobBytes(bytes, "C:\\old\\a.qbj")) << cut;
    EXPECT_TRUE(m_converter->SelectedItems().IsEmpty()) << cut;
    EXPECT_TRUE(m_converter->ExcludedItems().IsEmpty()) << cut;
    EXPECT_TRUE(m_converter->AuxiliaryList().IsEmpty()) << cut;
    EXPECT_TRUE(m_converter->SourceHost().GetSelected().empty()) << cut;
    EXPECT_TRUE(m_converter->Job().destinationPath.empty()) << cut;
    EXPECT_TRUE(m_converter->Job().ftpHost.empty()) << cut;
  }

  // Lengths, counts and tags that name more than there is.
  auto withTail = [&](const std::string& tail) {
    LegacyArchive b;
    std::string t = LegacyTrailer(b);
    // Replace the four empty lists (4 two-byte counts) by the hostile tail.
    t.resize(t.size() - 8);
    // Four steps leave 1,024 bytes from the trailer's start to the end of the file, so the damaged
    // tail lies within the file.
    return PlaceTrailer(t + tail, 4);
  };
  // Numbers are stored low byte first. A count of 0xFFFF announces a 32-bit count behind it, while
  // 0xFFFE is the plain count 65,534. The next three rows claim one node and then give a bad tag:
  // object 5, class 9 (0x8009) or a new class with a 7-letter name. The last passes two empty
  // lists and claims 65,520 strings. The lengths are spelled out because the texts contain zero
  // bytes.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"count 2^32-1", withTail(std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6))},
      {"count 0xFFFE", withTail(std::string("\xFE\xFF", 2))},
      {"back-reference to nothing", withTail(std::string("\x01\x00\x05\x00", 4))},
      {"class index to nothing", withTail(std::string("\x01\x00\x09\x80", 4))},
      {"unknown class", withTail(std::string("\x01\x00\xFF\xFF\x01\x00\x07\x00" "CWindow", 15))},
      {"string list count past the end", withTail(std::string("\x00\x00\x00\x00\xF0\xFF", 6))},
  };
  for (const Case& c : cases) {
    m_converter->ResetLegacyJob();
    EXPECT_FALSE(m_converter->ReadLegacyJobBytes(c.bytes, "a")) << c.name;
    EXPECT_TRUE(m_converter->SelectedItems().IsEmpty()) << c.name;
  }
  // A text length past the end of the file.
  LegacyArchive longText;
  // At 300 characters the length no longer fits into the single byte used for short texts, so the
  // archive holds the longer form, 0xFF followed by 16 bits.
  longText.destinationPath = std::string(300, 'd');
  std::string t = LegacyTrailer(longText);
  const size_t at = t.find(std::string(300, 'd'));
  ASSERT_NE(at, std::string::npos);
  t[at - 2] = '\xF0';  // 0xFF, then a 16-bit length of 0xF02C
  m_converter->ResetLegacyJob();
  EXPECT_FALSE(m_converter->ReadLegacyJobBytes(PlaceTrailer(t, 2), "a"));

  // Nodes nested deeper than the archive layer allows.
  {
    filenode::ansi::CFileNodeListEx list;
    auto* top = new filenode::ansi::CFileNodeEx1;
    top->SetFileAttributes(0x10);
    list.AddTail(top);
    filenode::ansi::CFileNode* parent = top;
    // Each child hangs below the previous one, which gives a single chain ten levels longer than
    // kMaxDepth rather than a wide tree.
    for (int i = 0; i < CArchive::kMaxDepth + 10; ++i) {
      auto* child = new filenode::ansi::CFileNodeEx1;
      child->SetFileName(CStringA("d" + std::to_string(i)));
      child->SetFileAttributes(0x10);
      parent->AddChild(child);
      parent = child;
    }
    CArchive ar;
    list.Serialize(ar);
    // The nodes were made with new and are released only after Serialize has put their bytes into
    // ar, the one thing used from here on.
    list.FreeSubtrees();
    LegacyArchive b;
    std::string tr = LegacyTrailer(b);
    tr.resize(tr.size() - 8);
    // The nested list takes the place of the first of the four empty lists; the six zero bytes are
    // the two-byte counts of the other three.
    tr += ar.Bytes() + std::string(6, '\0');
    m_converter->ResetLegacyJob();
    EXPECT_FALSE(m_converter->ReadLegacyJobBytes(PlaceTrailer(tr, 1), "a"));
    EXPECT_TRUE(m_converter->SelectedItems().IsEmpty());
  }

  // The older product's reader: a cut trailer converts nothing.
  FwArchive fw;
  std::vector<size_t> fwEnds;
  const std::string fwTrailer = FwTrailer(fw, &fwEnds);
  for (size_t cut = 1; cut < fwEnds[fwEnds.size() - 2]; ++cut) {
    std::string bytes = std::string(300, 'p') + fwTrailer.substr(0, cut);
    // The file has 556 bytes whatever the cut, so the trailer still starts 256 bytes from the end
    // and is found. What fails is its content, where 0xFF bytes follow the cut.
    bytes.resize(300 + 256, '\xFF');
    m_converter->ResetLegacyJob();
    EXPECT_FALSE(m_converter->ReadFwJobBytes(bytes, "a")) << cut;
    EXPECT_TRUE(m_converter->Job().destinationPath.empty()) << cut;
  }
}

// --- Flattening -------------------------------------------------------------

class FlattenTest : public ConverterTest {
 protected:
  void MakeTree() {
    // Some names share text on purpose: Doc is the start of Documents, and DATA lies within Data.
    // A comparison by bare prefix or substring would mix them up.
    for (const char* f : {"Data/Temp/t1", "Data/A/B/b1", "Data/A/keep", "Data/DATA", "Doc/d", "Documents/X"})
      fs::create_directories(Root().OnC(f));
    for (const char* f : {"Data/one.txt", "Data/Temp/t.txt", "Data/A/a.txt", "Data/A/B/b.txt", "Doc/x.txt",
                          "Pagefile.sys", "boot.ini"})
      WriteWholeFile(Root().OnC(f), "x");
  }
  // The expansion happens while the archive is read, against the folders then on the disk, so
  // MakeTree has to run first. Nothing is saved; the answer is the source host's paths in the
  // host's own order.
  std::vector<std::string> Flatten(const std::vector<std::string>& selected, const std::vector<std::string>& excluded) {
    LegacyArchive a;
    a.selected = selected;
    a.excluded = excluded;
    m_converter->ResetLegacyJob();
    EXPECT_TRUE(m_converter->ReadLegacyJobBytes(PlaceTrailer(LegacyTrailer(a), 1), "f"));
    std::vector<std::string> paths;
    for (const CLocationNode* n : m_converter->SourceHost().GetSelected())
      paths.push_back(platform::ToUtf8(n->GetPath().str()));
    return paths;
  }
  // Builds the expected paths from the disk, direct children only, so the tests need not know what
  // else the machine root puts on C:. The directory order is not defined, which is why callers
  // sort the result.
  std::vector<std::string> EntriesOf(const std::string& windowsFolder, const std::string& linux,
                                     const std::vector<std::string>& except) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(linux)) {
      const std::string name = e.path().filename().string();
      if (std::find(except.begin(), except.end(), name) == except.end()) out.push_back(windowsFolder + "\\" + name);
    }
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(FlattenTest, SelectionWithoutExclusions) {
  MakeTree();
  // Without exclusions nothing is expanded. Each path stays as it was selected, the trailing
  // backslash included, and only the order changes: "C:\Data\" moves ahead of "C:\Data\one.txt".
  EXPECT_EQ(Flatten({"C:\\Data\\one.txt", "C:\\Data\\", "C:\\Doc"}, {}),
            (std::vector<std::string>{"C:\\Data\\", "C:\\Data\\one.txt", "C:\\Doc"}));
  // The kinds the nodes take from their paths.
  const auto& nodes = m_converter->SourceHost().GetSelected();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(static_cast<const CFileSystemNode*>(nodes[0])->IsFolder());
  EXPECT_TRUE(static_cast<const CFileSystemNode*>(nodes[1])->IsFile());
}

TEST_F(FlattenTest, ExcludedFoldersAndFilesAreLeftOut) {
  MakeTree();
  // One excluded child replaces the folder by its other entries: C:\Data becomes C:\Data\A,
  // C:\Data\DATA and C:\Data\one.txt.
  EXPECT_EQ(Flatten({"C:\\Data"}, {"C:\\Data\\Temp"}),
            Sorted(EntriesOf("C:\\Data", Root().OnC("Data"), {"Temp"})));
  // Below the excluded folder's parent only its own branch is expanded.
  std::vector<std::string> expected = EntriesOf("C:\\Data", Root().OnC("Data"), {"A"});
  // C:\Data\A itself must not be in the list, since it would bring the excluded B back; its other
  // entries, keep and a.txt, stand in for it.
  for (const std::string& e : EntriesOf("C:\\Data\\A", Root().OnC("Data/A"), {"B"})) expected.push_back(e);
  EXPECT_EQ(Flatten({"C:\\Data"}, {"C:\\Data\\A\\B"}), Sorted(expected));
  // A drive root: one backslash after the colon, the excluded file left out.
  const std::vector<std::string> root = Flatten({"C:\\"}, {"C:\\Pagefile.sys"});
  // EntriesOf adds the backslash to "C:" itself, giving paths such as "C:\boot.ini", so a doubled
  // backslash from the converter would not match.
  EXPECT_EQ(root, Sorted(EntriesOf("C:", Root().OnC(""), {"Pagefile.sys"})));
  // The root as a whole would include the excluded file again, so it has to be gone once it is
  // expanded.
  EXPECT_EQ(std::count(root.begin(), root.end(), std::string("C:\\")), 0);
  // A selected path that is also excluded goes with its twin, twice in a row.
  EXPECT_EQ(Flatten({"C:\\Doc", "C:\\Data\\one.txt", "C:\\boot.ini"}, {"C:\\Doc", "C:\\Data\\one.txt"}),
            std::vector<std::string>{"C:\\boot.ini"});
}

TEST_F(FlattenTest, ExclusionsCompareAsWindowsPaths) {
  MakeTree();
  // Without regard to case: C:\DATA\TEMP excludes C:\Data\Temp.
  EXPECT_EQ(Flatten({"C:\\Data"}, {"C:\\DATA\\TEMP"}), Sorted(EntriesOf("C:\\Data", Root().OnC("Data"), {"Temp"})));
  // A path that merely contains the folder's text is not below it: the
  // folder stays whole (later files in it are backed up too).
  EXPECT_EQ(Flatten({"C:\\Doc"}, {"C:\\Documents\\X"}), std::vector<std::string>{"C:\\Doc"});
  // Nor does a sibling whose name starts with the folder's.
  EXPECT_EQ(Flatten({"C:\\Data\\A"}, {"C:\\Data\\AB\\x"}), std::vector<std::string>{"C:\\Data\\A"});
}

// --- Schedule files ---------------------------------------------------------

class ScheduleTest : public ConverterTest {
 protected:
  // An old job file named by a record, and its Windows path.
  std::string Job(const std::string& name) {
    LegacyArchive a;
    // Gives each job a destination of its own name with the old ".QBF" ending. The job file is
    // written at once, so calling the helper is enough to make the job exist for a record.
    a.destinationPath = "C:\\Sets\\" + name + ".QBF";
    return OldJob(name + ".qbj", PlaceTrailer(LegacyTrailer(a), 1));
  }
  // Each call overwrites the same SCHDLR.DAT, so a file kept by an earlier step does not affect
  // the next one.
  std::string ScheduleFile(const std::string& bytes) {
    WriteWholeFile(Root().OnC("old/SCHDLR.DAT"), bytes);
    return "C:\\old\\SCHDLR.DAT";
  }
};

TEST_F(ScheduleTest, RecordsBecomeSchedules) {
  ScheduleRecord weekly;
  weekly.type = 2;
  // Weekdays count from 1: day 3 sets the third flag, so the mask checked below is 1 << 2 = 4.
  weekly.weekday = 3;
  weekly.path = "  " + Job("weekly") + "  ";
  ScheduleRecord daily;
  daily.type = 1;
  daily.dayFlags[0] = 2;  // only the lowest bit counts
  daily.dayFlags[6] = 1;
  daily.path = Job("daily");
  ScheduleRecord third;
  third.path = Job("third");
  // A record has 2,172 bytes, so 6,515 bytes hold two whole records and a rest of 2,171. The rest
  // is not read as a record, although it lacks only one byte.
  const std::string path = ScheduleFile(ScheduleRecordBytes(weekly) + ScheduleRecordBytes(daily) +
                                        ScheduleRecordBytes(third).substr(0, 2171));  // 6,515: two records
  m_converter->ProcessScheduleFile(path, false);
  ASSERT_EQ(m_taken.size(), 2u);
  CJobDefXml first;
  ASSERT_TRUE(first.Load(CString(platform::FromUtf8(m_taken[0].path))));
  JobScheduleValues w = ReadJobSchedule(first.GetSchedule());
  EXPECT_EQ(w.category, kCategoryWeekly);
  EXPECT_EQ(w.year, 2031);
  EXPECT_EQ(w.hour, 9);
  EXPECT_EQ(w.minute, 30);
  EXPECT_EQ(w.second, 0);
  EXPECT_EQ(w.everyHour, 1);
  EXPECT_EQ(GetAttributeString(first.GetSchedule(), kAttrWeekday, *std::make_unique<CString>()), S_OK);
  CString mask;
  GetAttributeString(first.GetSchedule(), kAttrWeekday, mask);
  EXPECT_EQ(mask, CString(u"4"));  // flags 0,0,1,0,0,0,0
  CJobDefXml second;
  ASSERT_TRUE(second.Load(CString(platform::FromUtf8(m_taken[1].path))));
  EXPECT_EQ(ReadJobSchedule(second.GetSchedule()).category, kCategoryDaily);
  GetAttributeString(second.GetSchedule(), kAttrWeekday, mask);
  // The sum is 4 + 16 + 64 = 84; flag 0 would have added 1, had its value 2 been taken as merely
  // nonzero.
  EXPECT_EQ(mask, CString(u"84"));  // 2 has no lowest bit: flags 0,0,1,0,1,0,1
  // Converted jobs and the schedule file are gone; the third job was in no record.
  EXPECT_FALSE(fs::exists(Root().OnC("old/weekly.qbj")));
  EXPECT_FALSE(fs::exists(Root().OnC("old/daily.qbj")));
  EXPECT_TRUE(fs::exists(Root().OnC("old/third.qbj")));
  EXPECT_FALSE(fs::exists(Root().OnC("old/SCHDLR.DAT")));
  EXPECT_NE(Log().find("Trasformed the old job file: " + Job("x").substr(0, 0)), std::string::npos);
}

TEST_F(ScheduleTest, RecordCountsAndTheOlderProductsRecords) {
  ScheduleRecord r;
  r.path = Job("a");
  // 4,344 bytes: two records (the same job twice: the second finds it gone).
  m_converter->ProcessScheduleFile(ScheduleFile(ScheduleRecordBytes(r) + ScheduleRecordBytes(r)), false);
  EXPECT_EQ(m_taken.size(), 1u);
  // A record whose job file is already gone is passed over and does not count as a failure, so the
  // schedule file is still deleted. That also lets a kept schedule file be processed again.
  EXPECT_FALSE(fs::exists(Root().OnC("old/SCHDLR.DAT")));
  // 4,343 bytes: one record; the second job is never read.
  ScheduleRecord s;
  s.path = Job("b");
  ScheduleRecord t;
  t.path = Job("c");
  m_converter->ProcessScheduleFile(
      ScheduleFile(ScheduleRecordBytes(s) + ScheduleRecordBytes(t).substr(0, 2171)), false);
  // One job from the step before and b from this one; c would have made three.
  EXPECT_EQ(m_taken.size(), 2u);
  EXPECT_TRUE(fs::exists(Root().OnC("old/c.qbj")));
  // Records of 2,176 bytes with image jobs of the older product: each
  // record is found at its own offset.
  FwArchive fw;
  WriteWholeFile(Root().OnC("old/one.fwj"), PlaceTrailer(FwTrailer(fw), 1));
  WriteWholeFile(Root().OnC("old/two.fwj"), PlaceTrailer(FwTrailer(fw), 1));
  ScheduleRecord f1, f2;
  f1.path = "C:\\old\\one.fwj";
  f2.path = "C:\\old\\two.fwj";
  // Two settings go together here: this one makes the saved jobs image jobs, and the true passed
  // below selects the longer records and the older product's reader.
  m_converter->SetOlderProductJob(1);
  // The second record starts at byte 2,176. Stepping by 2,172 would begin four bytes too early and
  // miss the path of two.fwj.
  m_converter->ProcessScheduleFile(ScheduleFile(ScheduleRecordBytes(f1, true) + ScheduleRecordBytes(f2, true)), true);
  // The setting stays with the converter until it is changed, so it is put back before anything
  // else is converted.
  m_converter->SetOlderProductJob(0);
  ASSERT_EQ(m_taken.size(), 4u);
  EXPECT_NE(m_taken[3].xml.find("major_type=\"image\""), std::string::npos);
  EXPECT_FALSE(fs::exists(Root().OnC("old/two.fwj")));
}

TEST_F(ScheduleTest, AFailedRecordKeepsTheScheduleFile) {
  ScheduleRecord good;
  good.path = Job("good");
  ScheduleRecord bad;
  bad.path = OldJob("bad.qbj", std::string(2000, 'z'));  // no trailer
  ScheduleRecord hourly;
  hourly.type = 0;
  hourly.path = Job("once");
  const std::string path =
      ScheduleFile(ScheduleRecordBytes(good) + ScheduleRecordBytes(bad) + ScheduleRecordBytes(hourly));
  m_refuse = false;
  m_converter->ProcessScheduleFile(path, false);
  // The unreadable job in the middle does not end the loop: the first and the third record are
  // still converted. The schedule file stays because one of its jobs is left over.
  EXPECT_EQ(m_taken.size(), 2u);
  EXPECT_TRUE(fs::exists(Root().OnC("old/bad.qbj")));
  EXPECT_TRUE(fs::exists(Root().OnC("old/SCHDLR.DAT")));
  EXPECT_NE(Log().find("Read old Job file: C:\\old\\bad.qbj failed."), std::string::npos) << Log();
  // A refused hand-over keeps the old job too.
  ScheduleRecord again;
  again.path = Job("again");
  // This archive reads well and only the hand-over fails, which leads to a different log line from
  // the one for an unreadable file.
  m_refuse = true;
  m_converter->ProcessScheduleFile(ScheduleFile(ScheduleRecordBytes(again)), false);
  EXPECT_TRUE(fs::exists(Root().OnC("old/again.qbj")));
  EXPECT_TRUE(fs::exists(Root().OnC("old/SCHDLR.DAT")));
  EXPECT_NE(Log().find("Can not trasform the old job file: C:\\old\\again.qbj"), std::string::npos);
  // Only the regular file that was read is deleted: a link to a job stays.
  m_refuse = false;
  const std::string target = Job("linked");
  fs::create_symlink(Root().OnC("old/linked.qbj"), Root().OnC("old/link.qbj"));
  ScheduleRecord link;
  link.path = "C:\\old\\link.qbj";
  // The job is read through the link, but the deletion afterwards is refused for anything other
  // than a regular file. Link and target both stay, and the log names the path.
  m_converter->ProcessScheduleFile(ScheduleFile(ScheduleRecordBytes(link)), false);
  EXPECT_TRUE(fs::is_symlink(Root().OnC("old/link.qbj")));
  EXPECT_TRUE(fs::exists(Root().OnC("old/linked.qbj")));
  EXPECT_NE(Log().find("Unable to delete the file 'C:\\old\\link.qbj'"), std::string::npos);
}

TEST_F(ScheduleTest, ARecordPathEndsWithTheRecord) {
  // A path without a zero byte runs up to the record's end, not into the
  // next record.
  ScheduleRecord r;
  // 1,560 characters from byte 532 on. The loop below then turns every remaining zero byte up to
  // 2,171, the record's last, into 'q', so no terminator is left in the rest of the record.
  r.path = std::string(2092 - 532, 'q');
  std::string bytes = ScheduleRecordBytes(r);
  for (size_t i = 532; i < 2172; ++i)
    if (bytes[i] == '\0') bytes[i] = 'q';
  m_converter->ProcessScheduleFile(ScheduleFile(bytes), false);
  EXPECT_TRUE(m_taken.empty());
  // The overlong path names no existing file, so the record is passed over like one whose job is
  // gone, and the schedule file is deleted.
  EXPECT_FALSE(fs::exists(Root().OnC("old/SCHDLR.DAT")));
}

TEST_F(ScheduleTest, DiscoveryThroughTheMachineKeysAndTheHome) {
  // Versions 2.0 to 4.5 keep their folder in the Directory value of a machine key. Version 4.7 has
  // no key here, because its file is looked for in the user's home.
  const std::map<JobConverter::Version, std::string> keys = {
      {JobConverter::Version::V20, "SoftWare\\Morvane Holdwerks\\Qvr Keepline"},
      {JobConverter::Version::V30, "SoftWare\\Morvane Holdwerks\\Qvr Keepline 3"},
      {JobConverter::Version::V40, "SoftWare\\Morvane Holdwerks\\Qvr Keepline 4"},
      {JobConverter::Version::V45, "SoftWare\\Morvane Holdwerks\\Qvr Scheduler"},
  };
  for (const auto& [version, key] : keys) {
    EXPECT_EQ(m_converter->GetScheduleFilePath(version), "") << key;  // no key: no file, not "\SCHDLR.DAT"
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, CString(platform::FromUtf8(key)), k), 0u);
    ASSERT_EQ(k.SetString(u"Directory", u""), 0u);
    EXPECT_EQ(m_converter->GetScheduleFilePath(version), "") << key;  // an empty directory neither
    // The folder ends with two backslashes. Both have to go before the file name is added, so
    // "C:\Old Qvr Keepline 3\\" gives "C:\Old Qvr Keepline 3\SCHDLR.DAT".
    const std::string folder = "C:\\Old " + key.substr(key.rfind('\\') + 1) + "\\\\";
    ASSERT_EQ(k.SetString(u"Directory", CString(platform::FromUtf8(folder))), 0u);
    EXPECT_EQ(m_converter->GetScheduleFilePath(version), folder.substr(0, folder.size() - 2) + "\\SCHDLR.DAT");
  }
  const std::string home = Root().Under("home/someone");
  fs::create_directories(home);
  keepline::testing::ScopedEnvVar homeVar("HOME", home.c_str());
  // For this version the answer is a Linux path below HOME, not a Windows path as for the others.
  EXPECT_EQ(m_converter->GetScheduleFilePath(JobConverter::Version::V47), home + "/SCHDLR.DAT");

  // The whole mode: every version's file converted, the older product's in
  // place of 4.5 once its key is there.
  struct Placed {
    JobConverter::Version version;
    std::string folder;
  };
  ScheduleRecord r;
  // The keys from the loop above are still in place, so these folders must have the very names
  // that were stored there as Directory.
  for (const auto& [version, key] : keys) {
    const std::string name = key.substr(key.rfind('\\') + 1);
    fs::create_directories(Root().OnC("Old " + name));
    r.path = Job("job " + name);
    WriteWholeFile(Root().OnC("Old " + name + "/SCHDLR.DAT"), ScheduleRecordBytes(r));
  }
  r.path = Job("job home");
  WriteWholeFile(home + "/SCHDLR.DAT", ScheduleRecordBytes(r));
  m_converter->RunUpgradeAll();
  // Four schedule files found through the keys and one in the home, each with one record, make
  // five jobs.
  EXPECT_EQ(m_taken.size(), 5u) << Log();
  EXPECT_NE(Log().find("Start upgrading the job files in the old version...\r\n" + std::string(74, '=')),
            std::string::npos);
  EXPECT_EQ(Log().find("doesn't exist"), std::string::npos) << Log();
  // The first run deleted the schedule files it converted, so this run finds none of them and has
  // to name every version in the log.
  m_converter->RunUpgradeAll();
  for (const char* label : {"2.0", "3.0", "4.0", "4.5", "4.7"})
    EXPECT_NE(Log().find(std::string("The schedule file of the version ") + label + ": '"), std::string::npos) << label;
  platform::RegistryKey older;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, u"SoftWare\\Morvane Holdwerks\\Qvr Ferrowell 4",
                                          older),
            0u);
  // Version 4.5 is already in the log from the second run. Searching from this offset limits both
  // checks to the lines of the third.
  const size_t before = Log().size();
  m_converter->RunUpgradeAll();
  EXPECT_NE(Log().find("The schedule file of the version FW: '", before), std::string::npos);
  EXPECT_EQ(Log().find("The schedule file of the version 4.5: '", before), std::string::npos);

  // Another user than root finds the schedule file in the home; the keys
  // are only read (the machine's store itself is root's own).
  if (keepline::testing::RunningAsRoot()) {
    // The user walks through the root to the machine's store.
    ASSERT_EQ(::chmod(Root().Path().c_str(), 0755), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Giving up root cannot be undone within a process, so the lookup runs in a child, which sends
    // the path back through the pipe. The child leaves by _exit, so it does not run the fixture's
    // cleanup on the root the parent still uses.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      // The group has to change first: once the user id is no longer root's, setgid would be
      // refused. Exit code 2 then shows up in the parent's status check.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string found = m_converter->GetScheduleFilePath(JobConverter::Version::V47);
      (void)!::write(pipeFds[1], found.data(), found.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    char buffer[512] = {};
    // The parent has closed its own write end, so a child that exits without writing gives end of
    // file, not an endless wait. The last byte of the buffer stays free.
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), home + "/SCHDLR.DAT");
  }
}

// --- Log and template -------------------------------------------------------

TEST_F(ConverterTest, LogLines) {
  m_converter->WriteLog("", true);
  m_converter->WriteLog("", false);
  // An empty line is ignored with or without a time stamp, and does not even create the file.
  EXPECT_EQ(Log(), "");
  m_converter->WriteLog("plain", false);
  m_converter->WriteLog("stamped", true);
  const std::string log = Log();
  // The text has 2 + 5 + 2 = 9 characters. The line break in front appears only at the start of
  // the log, since the next entry begins directly at offset 9.
  EXPECT_EQ(log.substr(0, 9), "\r\nplain\r\n");
  ASSERT_GT(log.size(), 9u + 26u);
  EXPECT_EQ(log.substr(9, 2), "[ ");
  // The stamp takes 19 characters, from offset 11 to 29. Asking for 14 characters where 13 are
  // expected also proves that the log ends there.
  EXPECT_EQ(log.substr(9 + 21, 14), " ]  stamped\r\n");
  // Without the Logs folder nothing is written, and nothing fails.
  fs::remove_all(DataFolder() + "/Logs");
  m_converter->WriteLog("lost", true);
  EXPECT_FALSE(fs::exists(DataFolder() + "/Logs"));
}

// Works on a private home and a copy of the shipped configuration, so the tests can change the
// list and fill a desktop folder without touching the real ones.
class TemplateTest : public ConverterTest {
 protected:
  void SetUp() override {
    ConverterTest::SetUp();
    m_home = Root().Under("home/user");
    fs::create_directories(m_home);
    m_homeVar = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", m_home.c_str());
    const std::string shipped = ReadWholeFile(JOBCONV_TEMPLATE_CONFIG);
    WriteWholeFile(Root().Under("etc/keepline/jobconv.ini"), shipped);
  }
  void TearDown() override {
    // HOME is put back before the base class takes down the root that it points into.
    m_homeVar.reset();
    ConverterTest::TearDown();
  }
  // Replaces the line from "system=" up to its line break and leaves the lists alone. The copied
  // file must contain "system=", or replace throws for a position past the end.
  void UseList(const char* system) {
    std::string text = ReadWholeFile(Root().Under("etc/keepline/jobconv.ini"));
    const size_t at = text.find("system=");
    text.replace(at, text.find('\n', at) - at, std::string("system=") + system);
    WriteWholeFile(Root().Under("etc/keepline/jobconv.ini"), text);
  }
  std::string m_home;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_homeVar;
};

TEST_F(TemplateTest, TheTemplateJobOfEachList) {
  // The counts are those of the shipped configuration, so adding or removing a path there means
  // changing them here. The second round must give 21 and not 38 + 21 = 59, which shows that the
  // selection is cleared between jobs.
  for (const auto& [system, count] : std::vector<std::pair<const char*, size_t>>{{"earlier", 38}, {"vista", 21}}) {
    UseList(system);
    EXPECT_EQ(m_converter->CreateTemplateJob(), 1);
    CJobDefXml xml = LastJob();
    const std::vector<std::string> paths = SourcePaths(xml);
    EXPECT_EQ(paths.size(), count) << system;
    const std::string user = jobconv::GetCurrentUserName();
    EXPECT_EQ(paths[0].find("%s"), std::string::npos);
    EXPECT_NE(paths[0].find("\\" + user + "\\"), std::string::npos) << paths[0];
    for (const std::string& p : paths) EXPECT_EQ(p[0], 'C') << p;
    CJobXmlElement root = xml.GetRoot();
    // The job is given no name of its own; this one comes from the destination file
    // TemplateJob.QBS.
    EXPECT_EQ(Attr(root, kAttrName), "TemplateJob");
    EXPECT_EQ(Attr(root, kAttrMinorType), "completed_backup");
    for (const char16_t* flag : {kAttrCoverForge, kAttrTone, kAttrCompare, kAttrCompression, kAttrOutlook})
      EXPECT_EQ(Attr(root, flag), "0");
    const JobScheduleValues s = ReadJobSchedule(xml.GetSchedule());
    EXPECT_EQ(s.category, kCategoryDaily);
    EXPECT_EQ(s.hour, 16);
    EXPECT_EQ(s.minute, 0);
    EXPECT_EQ(s.second, 0);
    // CreateTemplateJob sets the repeat hour to the same 16 as the start hour, so the written
    // interval is 16 as well.
    EXPECT_EQ(s.everyHour, 16);
    // All seven day flags are set: 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127.
    EXPECT_EQ(Attr(xml.GetSchedule(), kAttrWeekday), "127");
    EXPECT_EQ(Attr(xml.GetDestination().GetPathList().GetItem(0), kAttrValue),
              "C:\\Brightvale Backup Template\\TemplateJob.QBS");
    EXPECT_EQ(Attr(xml.GetFilter(), kAttrAction), "1");
    EXPECT_TRUE(fs::is_directory(Root().OnC("Brightvale Backup Template")));
  }
  EXPECT_NE(Log().find("Success to create the template job file: "), std::string::npos);
}

TEST_F(TemplateTest, TheOlderDesktopFolderIsTakenOver) {
  const std::string desktop = m_home + "/Desktop/Brightvale Backup";
  fs::create_directories(desktop + "/sub");
  WriteWholeFile(desktop + "/readme.txt", "r");
  WriteWholeFile(desktop + "/TemplateJob.QBS", "set");
  // Two older template jobs and another job: only the first template goes.
  const std::string jobs = DataFolder() + "/Jobs";
  fs::create_directories(jobs);
  // Writes the least that ReadJobName needs, a root element with a major type and a name.
  auto job = [&](int id, const char* name, const char* major) {
    WriteWholeFile(jobs + "/" + std::to_string(id) + ".bjf",
                   std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><job_def id=\"") + std::to_string(id) +
                       "\" name=\"" + name + "\" major_type=\"" + major + "\"/>");
  };
  job(4, "Other", "standard");
  job(5, "templatejob", "standard");
  job(6, "TemplateJob", "standard");
  job(7, "TemplateJob", "image");
  m_converter->CreateTemplateJob();
  // Both 5 and 6 match, since the name is compared without regard to case. Which of them is
  // deleted depends on the order the folder is read in, so the test counts what is left instead of
  // naming one.
  const int left = fs::exists(jobs + "/5.bjf") + fs::exists(jobs + "/6.bjf");
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(fs::exists(jobs + "/4.bjf"));
  // An image job does not count as a template job even under the same name, because ReadJobName
  // answers a name for standard jobs only.
  EXPECT_TRUE(fs::exists(jobs + "/7.bjf"));
  // The files moved into the template folder, which is made first; the
  // sub-folder keeps the desktop folder in place.
  EXPECT_EQ(ReadWholeFile(Root().OnC("Brightvale Backup Template/readme.txt")), "r");
  EXPECT_EQ(ReadWholeFile(Root().OnC("Brightvale Backup Template/TemplateJob.QBS")), "set");
  EXPECT_FALSE(fs::exists(desktop + "/readme.txt"));
  EXPECT_TRUE(fs::is_directory(desktop + "/sub"));
  // With the sub-folder gone the desktop folder is empty, so the rmdir at the end of the next
  // migration succeeds.
  fs::remove(desktop + "/sub");
  m_converter->CreateTemplateJob();
  EXPECT_FALSE(fs::exists(desktop));
}

}  // namespace
