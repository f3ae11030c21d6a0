// Job files written through the job XML layer and read back as the engine
// reads them: the one-attribute getters, the settings record, the run's
// backup kind and the type-list split; damaged files give 1113.
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/JobFile.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobFileSettings.h"
#include "jobdef/JobPassword.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// The fixture gives each test a machine root whose drive D: is the root's jobs folder. A file is
// placed by its host path and then opened by its Windows path: jobs/1.bjf under the root is
// D:\1.bjf to the loader.
class JobFiles : public keepline::testing::MachineRootTest {
 protected:
  JobFiles() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    std::filesystem::create_directories(m_root + "/jobs");
    // D is the only drive this ini names. The Windows paths in the tests rest on this line, and
    // the damaged-file test uses Q: as a drive with no entry here.
    Root().WritePlatformIni("[drives]\nD=jobs\n");
  }

  // Goes round the XML layer, so a test can store bytes that layer would not write. The stream is
  // a temporary that closes at the end of the statement, so the file is complete before the load
  // that follows.
  void WriteRaw(const std::string& name, const std::string& bytes) {
    std::ofstream(m_root + "/jobs/" + name, std::ios::binary) << bytes;
  }

  // A file backup job with every part the engine reads.
  CString WriteFullJob(const CString& ftpClearPassword) {
    // A job that was never loaded already has a root element to write to, so the file is built up
    // in memory and reaches the disk only with Save.
    CJobDefXml job;
    CJobXmlElement root = job.GetRoot();
    SetAttributeInt(root, kAttrId, 12);
    SetAttributeString(root, kAttrName, u"Daily");
    SetAttributeString(root, kAttrDescription, u"Documents");
    SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard);
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeIncrementalBackup);
    SetAttributeInt(root, kAttrState, 1);
    // The size needs more than 32 bits: cut to 32 bits, 5000000000 would read back as 705032704,
    // so the later compare shows a getter that is too narrow.
    SetAttributeUInt64(root, kAttrSpanSize, 5000000000ULL);
    SetAttributeFlag(root, kAttrCompression, true);
    SetAttributeFlag(root, kAttrCompare, true);
    SetAttributeFlag(root, kAttrOutlook, true);
    SetAttributeFlag(root, kAttrOpenFile, true);
    SetAttributeInt(root, kAttrWorkers, 3);
    // The encoded text is kept in the fixture because the loader hands the job password on without
    // decoding it. The tests need this exact string to compare with, not the clear one.
    m_storedJobPassword = EncodePassword(u"set secret");
    SetAttributeString(root, kAttrPassword, m_storedJobPassword);
    SetAttributeInt(root, kAttrKeySize, 256);
    SetAttributeString(root, kAttrPreJobScript, u"/usr/bin/true");

    JobScheduleValues schedule;
    schedule.category = kCategoryDaily;
    schedule.year = 2024;
    schedule.month = 3;
    schedule.day = 5;
    schedule.hour = 9;
    schedule.minute = 30;
    schedule.second = 15;
    schedule.everyHour = 12;
    WriteJobSchedule(job.GetSchedule(), schedule, kScheduleBackup);

    CJobXmlNodeList hosts = job.GetSource().GetHostList();
    CJobXmlElement host = hosts.AppendHost();
    SetAttributeString(host, kAttrName, u"PC1");
    SetAttributeString(host, kAttrIp, u"10.0.0.5");
    CJobXmlNodeList nodes = host.GetFilesystem().GetNodeList();
    CJobXmlElement node = nodes.AppendNode();
    SetAttributeString(node, kAttrPath, u"C:\\Data\\");
    node = nodes.AppendNode();
    // The second node has a network path and a drive-letter path for the same place. The latter
    // goes into its own attribute and comes back as sharePath.
    SetAttributeString(node, kAttrPath, u"\\\\nas\\docs\\");
    SetAttributeString(node, kAttrSharePath, u"N:\\docs\\");

    CJobXmlElement destination = job.GetDestination();
    SetAttributeString(destination, kAttrHost, u"PC1");
    CJobXmlNodeList paths = destination.GetPathList();
    SetAttributeString(paths.AppendPath(), kAttrValue, u"E:\\Backup\\Daily.QBS");
    SetAttributeString(paths.AppendPath(), kAttrValue, u"F:\\Spill\\Daily.QBS");

    CJobXmlElement filter = job.GetFilter();
    // The closing semicolon matters: the split takes only items that end in one, so without it
    // *.bak would be lost and the list would hold *.tmp alone.
    SetAttributeString(filter, kAttrTypes, u"*.tmp;*.bak;");
    SetAttributeFlag(filter, kAttrAction, true);

    CJobXmlElement ftp = job.GetFtp();
    SetAttributeString(ftp, kAttrHost, u"ftp.example.org");
    SetAttributeString(ftp, kAttrUser, u"backup");
    // Encoded like the job password, but the loader decodes this one, so the settings hold the
    // clear text again. Both are encoded with the key in force at this moment.
    SetAttributeString(ftp, kAttrPassword, EncodePassword(ftpClearPassword));
    SetAttributeInt(ftp, kAttrPort, 2121);

    CJobXmlElement notification = job.GetNotification();
    SetAttributeString(notification, kAttrEmail, u"a@example.org;b@example.org");
    SetAttributeString(notification, kAttrFrom, u"pc1@example.org");

    SetAttributeString(job.GetSnapshotGroup().GetPathList().AppendPath(), kAttrValue, u"C:\\");

    const CString path(u"D:\\12.bjf");
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns the path. A failed save marks the test, and the load in the caller then reports its
    // own failure.
    EXPECT_TRUE(job.Save(path));
    return path;
  }

  std::string m_root;
  // Filled by WriteFullJob and empty until then, so a compare with it means something only after
  // that call.
  CString m_storedJobPassword;
};

// Checks the round trip: what WriteFullJob puts into the elements must come back in the settings
// record. A new attribute the engine reads belongs in both places.
TEST_F(JobFiles, AFullJobReadsBackIntoTheSettings) {
  const CString path = WriteFullJob(u"ftp pass");
  CJobDefXml job;
  EngineJobSettings s;
  ASSERT_EQ(LoadEngineJobSettings(path, job, s), 0);
  EXPECT_EQ(s.id, 12);
  EXPECT_EQ(s.name, CString(u"Daily"));
  EXPECT_EQ(s.description, CString(u"Documents"));
  EXPECT_EQ(s.majorType, kMajorTypeStandard);
  EXPECT_EQ(s.minorType, kMinorTypeIncrementalBackup);
  EXPECT_EQ(s.spanSize, 5000000000ULL);
  EXPECT_TRUE(s.compression);
  EXPECT_TRUE(s.compare);
  EXPECT_TRUE(s.outlook);
  EXPECT_TRUE(s.openFile);
  EXPECT_EQ(s.workers, 3);
  EXPECT_EQ(s.password, m_storedJobPassword) << "the job password stays in its stored form";
  // The stored form has the length kStoredPasswordChars, not that of the ten-character clear
  // password.
  EXPECT_EQ(s.password.GetLength(), kStoredPasswordChars);
  EXPECT_EQ(s.keySize, 256);
  // A stated size of 256 is passed on as it is. The two fields differ when the file gives no
  // usable number: keySize is then 0 and engineKeySize 128.
  EXPECT_EQ(s.engineKeySize, 256);
  EXPECT_EQ(s.preJobScript, CString(u"/usr/bin/true"));
  EXPECT_EQ(s.schedule.category, kCategoryDaily);
  EXPECT_EQ(s.schedule.hour, 9);
  EXPECT_EQ(s.schedule.second, 15);
  // The size is asserted before the list is indexed, so a missing source ends the test here
  // instead of reading past the end.
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources[0].name, CString(u"PC1"));
  EXPECT_EQ(s.sources[0].ip, CString(u"10.0.0.5"));
  ASSERT_EQ(s.sources[0].nodes.size(), 2u);
  EXPECT_EQ(s.sources[0].nodes[0].path, CString(u"C:\\Data\\"));
  // The writer gave this node no such number. Its missing value is -1, unlike the other numbers in
  // the record, which read as 0 when absent.
  EXPECT_EQ(s.sources[0].nodes[0].hdNumber, -1);
  EXPECT_EQ(s.sources[0].nodes[1].sharePath, CString(u"N:\\docs\\"));
  // The order of the paths is part of the check: they must come back as they were appended, E:
  // before F:.
  EXPECT_EQ(s.destinationPaths, (std::vector<CString>{u"E:\\Backup\\Daily.QBS", u"F:\\Spill\\Daily.QBS"}));
  EXPECT_EQ(s.filterTypeList, (std::vector<CString>{u"*.tmp", u"*.bak"}));
  EXPECT_TRUE(s.filterAction);
  EXPECT_EQ(s.ftpHost, CString(u"ftp.example.org"));
  EXPECT_EQ(s.ftpUser, CString(u"backup"));
  EXPECT_EQ(s.ftpPassword, CString(u"ftp pass")) << "the FTP password is decoded";
  EXPECT_EQ(s.ftpPort, 2121);
  EXPECT_EQ(s.email, CString(u"a@example.org;b@example.org"));
  EXPECT_EQ(s.from, CString(u"pc1@example.org"));
  EXPECT_EQ(s.snapshotPaths, (std::vector<CString>{u"C:\\"}));
}

TEST_F(JobFiles, TheFtpPasswordUsesTheConfiguredKey) {
  platform::RegistryKey key;
  // The key has to be in the registry before WriteFullJob runs, since EncodePassword looks up the
  // configured key when it is called without one. Set later, the file would carry passwords made
  // with another key.
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kJobSettingsKey, key), 0u);
  ASSERT_EQ(key.SetString(kJobPasswordKeyValue, u"AnotherKeyOf18Char"), 0u);
  const CString path = WriteFullJob(u"ftp pass");
  CJobDefXml job;
  EngineJobSettings s;
  ASSERT_EQ(LoadEngineJobSettings(path, job, s), 0);
  EXPECT_EQ(s.ftpPassword, CString(u"ftp pass"));
  // The two decodes belong together: the default key must not give the clear text, and the call
  // without a key must. The first alone would also pass if the stored password were damaged.
  EXPECT_NE(DecodePassword(s.password, kDefaultJobPasswordKey), CString(u"set secret"))
      << "the file was written with the configured key";
  EXPECT_EQ(DecodePassword(s.password), CString(u"set secret"));
}

TEST_F(JobFiles, MissingAttributesReadAsZeroAndEmpty) {
  WriteRaw("1.bjf", "<?xml version=\"1.0\" encoding=\"utf-8\"?><job_def/>");
  CJobDefXml job;
  EngineJobSettings s;
  // Old values are put in first to show that a successful load overwrites the whole record. A
  // field that a missing attribute left alone would still read "stale" or 99.
  s.name = u"stale";
  s.ftpPort = 99;
  ASSERT_EQ(LoadEngineJobSettings(u"D:\\1.bjf", job, s), 0);
  EXPECT_EQ(s.id, 0);
  EXPECT_TRUE(s.name.IsEmpty());
  EXPECT_EQ(s.majorType, 0);
  EXPECT_EQ(s.minorType, 0);
  EXPECT_EQ(s.spanSize, 0u);
  EXPECT_FALSE(s.compression);
  EXPECT_FALSE(s.compare);
  EXPECT_TRUE(s.password.IsEmpty());
  EXPECT_EQ(s.keySize, 0);
  // Without a stated key size the engine still gets one to work with, 128, while keySize keeps the
  // 0 that was read.
  EXPECT_EQ(s.engineKeySize, 128);
  EXPECT_EQ(s.schedule.category, 0);
  EXPECT_TRUE(s.sources.empty());
  EXPECT_TRUE(s.destinationPaths.empty());
  EXPECT_TRUE(s.filterTypeList.empty());
  EXPECT_TRUE(s.ftpHost.IsEmpty());
  EXPECT_TRUE(s.ftpPassword.IsEmpty());
  EXPECT_EQ(s.ftpPort, 0);
  EXPECT_TRUE(s.email.IsEmpty());
  EXPECT_EQ(s.workers, 0) << "no setting: as many workers as cores";
}

TEST_F(JobFiles, AWorkerCountBelowOneIsTheAutomaticOne) {
  WriteRaw("3.bjf", "<?xml version=\"1.0\" encoding=\"utf-8\"?><job_def workers=\"-4\"/>");
  CJobDefXml job;
  EngineJobSettings s;
  // A negative count does not fail the load. The -4 becomes 0, the same value a missing attribute
  // gives, so the engine has one automatic case to handle.
  ASSERT_EQ(LoadEngineJobSettings(u"D:\\3.bjf", job, s), 0);
  EXPECT_EQ(s.workers, 0);
}

TEST_F(JobFiles, GettersAnswerValuesAndKeepTheLayersResult) {
  WriteRaw("2.bjf",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<job_def name=\"Weekly\" compare=\"1\" compression=\"0\" outlook=\"7\" key_size=\"192\" span_size=\"0\">"
           "<schedule year=\"2024\" month=\"12\" day=\"31\" hour=\"23\" minute=\"59\"/>"
           "<filter action=\"1\"/><notification email=\"x@example.org\"/><ftp host=\"h\"/></job_def>");
  CJobDefXml job;
  ASSERT_TRUE(job.Load(u"D:\\2.bjf"));
  CJobXmlElement root = job.GetRoot();
  EXPECT_EQ(GetName(root), CString(u"Weekly"));
  EXPECT_EQ(root.GetLastResult(), S_OK);
  // Flags are read as numbers: 1 is true, 0 is false, and the 7 given for outlook counts as true
  // as well.
  EXPECT_TRUE(GetCompare(job));
  EXPECT_FALSE(GetCompression(job));
  EXPECT_TRUE(GetOutlook(job));
  EXPECT_EQ(GetKeySize(job), 192);
  EXPECT_EQ(GetSpanSize(job), 0u);
  EXPECT_EQ(job.GetLastResult(), S_OK);
  // GetLastResult tells about the latest read, so it is checked straight after the getter. An
  // empty password alone does not show whether the attribute was missing or empty; the S_FALSE
  // does.
  EXPECT_TRUE(GetPassword(job).IsEmpty());
  EXPECT_EQ(job.GetLastResult(), S_FALSE) << "a missing attribute is the layer's S_FALSE";

  CJobXmlElement schedule = job.GetSchedule();
  EXPECT_EQ(GetYear(schedule), 2024);
  EXPECT_EQ(GetMonth(schedule), 12);
  EXPECT_EQ(GetDay(schedule), 31);
  // Starting at -1 shows that GetTimeOfDay sets all three outputs. The file has no second, and the
  // 0 expected for it can only come from the call.
  LONG hour = -1, minute = -1, second = -1;
  GetTimeOfDay(schedule, hour, minute, second);
  EXPECT_EQ(hour, 23);
  EXPECT_EQ(minute, 59);
  EXPECT_EQ(second, 0) << "missing second";
  CJobXmlElement filter = job.GetFilter();
  EXPECT_TRUE(GetAction(filter));
  CJobXmlElement notification = job.GetNotification();
  EXPECT_EQ(GetEmail(notification), CString(u"x@example.org"));
  CJobXmlElement ftp = job.GetFtp();
  EXPECT_EQ(GetHost(ftp), CString(u"h"));

  // An element tied to no document still gives empty text and 0, but its result is a failure code.
  // That sets it apart from a missing attribute, whose S_FALSE counts as success under FAILED.
  CJobXmlElement empty;
  EXPECT_TRUE(GetName(empty).IsEmpty());
  EXPECT_TRUE(FAILED(empty.GetLastResult()));
  EXPECT_EQ(GetYear(empty), 0);
}

TEST_F(JobFiles, DamagedFilesGiveTheJobFileResult) {
  WriteRaw("empty.bjf", "");
  WriteRaw("text.bjf", "this is no job file");
  WriteRaw("cut.bjf", "<?xml version=\"1.0\"?><job_def name=\"x\"><schedule ");
  // The length is given because the bytes begin with a zero byte, at which a plain C string would
  // end and leave the file empty.
  WriteRaw("binary.bjf", std::string("\x00\xff\xfe<job_def\x00", 11));
  // This one is well-formed XML and fails only for the name of its root element; the next has two
  // roots, which XML does not allow.
  WriteRaw("other.bjf", "<?xml version=\"1.0\"?><job name=\"x\"/>");
  WriteRaw("twice.bjf", "<job_def/><job_def/>");
  // Besides the damaged files the list holds a file that does not exist, a drive the ini does not
  // name and the folder itself. They give the same result, so a caller cannot tell a missing file
  // from a broken one by it.
  for (const char16_t* name : {u"D:\\missing.bjf", u"D:\\empty.bjf", u"D:\\text.bjf", u"D:\\cut.bjf",
                               u"D:\\binary.bjf", u"D:\\other.bjf", u"D:\\twice.bjf", u"Q:\\1.bjf", u"D:\\"}) {
    CJobDefXml job;
    EngineJobSettings s;
    // A failed load must leave the record as it was, whereas a successful one overwrites it.
    s.name = u"kept";
    EXPECT_EQ(LoadEngineJobSettings(name, job, s), kResultJobFileNotLoaded) << platform::ToUtf8(name);
    EXPECT_EQ(s.name, CString(u"kept"));
  }
}

TEST_F(JobFiles, OddValuesStayWithinTheirTypes) {
  WriteRaw("3.bjf",
           "<job_def id=\"99999999999999\" span_size=\"-1\" key_size=\"abc\" minor_type=\"weird\">"
           "<ftp port=\"-5\" password=\"%%%not base64%%%\"/><filter types=\";;\"/></job_def>");
  CJobDefXml job;
  EngineJobSettings s;
  // Unreadable values do not fail the load, not even a password that is no base64 text. Each
  // attribute falls back by itself.
  ASSERT_EQ(LoadEngineJobSettings(u"D:\\3.bjf", job, s), 0);
  // A number too large for the type stops at the largest LONG instead of wrapping round.
  EXPECT_EQ(s.id, 2147483647);
  EXPECT_EQ(s.keySize, 0);
  EXPECT_EQ(s.engineKeySize, 128);
  EXPECT_EQ(s.minorType, 0) << "an unknown word reads as 0";
  // A negative port is passed on unchanged, so the loader's result of 0 says nothing about the
  // range of the port.
  EXPECT_EQ(s.ftpPort, -5);
  EXPECT_EQ(s.filterTypeList, (std::vector<CString>{u"", u""}));
}

// A schedule of a daily incremental job starting 2024-03-05 09:00:00.
CJobDefXml ScheduledJob(LONG category, LONG minorType) {
  // The job stays in memory, since the minor type is worked out from the document and needs no
  // file. Minute and second are not set here, and the cases below count on a start at exactly
  // 9:00:00.
  CJobDefXml job;
  SetAttributeEnum(JobMinorType, job.GetRoot(), kAttrMinorType, minorType);
  JobScheduleValues schedule;
  schedule.category = category;
  schedule.year = 2024;
  schedule.month = 3;
  schedule.day = 5;
  schedule.hour = 9;
  schedule.everyHour = 1;
  WriteJobSchedule(job.GetSchedule(), schedule, kScheduleBackup);
  return job;
}

SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
  // Zeroing the structure leaves the day of the week at 0 for every date, so these times carry no
  // valid weekday.
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

// An incremental run (2) becomes full (1) when it falls before the end of the first minute of the
// schedule. With a start at 9:00:00, 9:00:59.999 still gives 1 and 9:01:00.000 gives 2; a run
// before the start gives 1 too. Forced runs and the now and once categories keep their type.
TEST(EffectiveMinorType, FirstScheduledRunOfAnIncrementalJobIsFull) {
  struct Case {
    const char* what;
    LONG category;
    LONG minorType;
    bool forced;
    SYSTEMTIME now;
    LONG expected;
  } cases[] = {
      {"30 s after the start", kCategoryDaily, 2, false, At(2024, 3, 5, 9, 0, 30), 1},
      {"a day later", kCategoryDaily, 2, false, At(2024, 3, 6, 9, 0, 30), 2},
      {"forced", kCategoryDaily, 2, true, At(2024, 3, 5, 9, 0, 30), 2},
      {"full stays full", kCategoryDaily, 1, false, At(2024, 3, 6, 9, 0, 30), 1},
      {"now job", kCategoryNow, 2, false, At(2024, 3, 5, 9, 0, 30), 2},
      {"once job", kCategoryOnce, 2, false, At(2024, 3, 5, 9, 0, 30), 2},
      {"before the time of day", kCategoryWeekly, 2, false, At(2024, 3, 5, 8, 59, 0), 1},
      {"59.999 s after", kCategoryHourly, 2, false, At(2024, 3, 5, 9, 0, 59, 999), 1},
      {"a whole minute after", kCategoryHourly, 2, false, At(2024, 3, 5, 9, 1, 0, 0), 2},
      {"next month, earlier day", kCategoryMonthly, 2, false, At(2024, 4, 1, 9, 0, 10), 2},
      {"next year, earlier month", kCategoryDaily, 2, false, At(2025, 1, 1, 9, 0, 10), 2},
  };
  for (const Case& c : cases) {
    CJobDefXml job = ScheduledJob(c.category, c.minorType);
    EXPECT_EQ(GetEffectiveMinorType(job, c.forced, c.now), c.expected) << c.what;
  }
}

TEST(EffectiveMinorType, TheWholeStartDateIsCompared) {
  // Started on 2024-12-20 for a schedule dated 2025-01-15: the run is before
  // the start date although its day and month are greater.
  CJobDefXml job;
  SetAttributeEnum(JobMinorType, job.GetRoot(), kAttrMinorType, kMinorTypeIncrementalBackup);
  JobScheduleValues schedule;
  schedule.category = kCategoryDaily;
  schedule.year = 2025;
  schedule.month = 1;
  schedule.day = 15;
  schedule.hour = 9;
  schedule.everyHour = 1;
  WriteJobSchedule(job.GetSchedule(), schedule, kScheduleBackup);
  // The run comes 26 days before the start date, so it counts as a first run and is full.
  // Comparing month or day without the year would take it for a later one.
  EXPECT_EQ(GetEffectiveMinorType(job, false, At(2024, 12, 20, 9, 0, 0)), 1);
}

// A semicolon ends an item rather than separating two: "*.doc;*.xls" gives only *.doc, and a text
// without a semicolon gives nothing. Empty items are kept, so "a;;b;" gives three.
TEST(TypeList, SplitTypeList) {
  struct Case {
    const char16_t* text;
    std::vector<CString> items;
  } cases[] = {
      {u"*.doc;*.xls;", {u"*.doc", u"*.xls"}},
      {u"*.doc;*.xls", {u"*.doc"}},
      {u";;", {u"", u""}},
      {u"", {}},
      {u"*.doc", {}},
      {u"a;;b;", {u"a", u"", u"b"}},
  };
  for (const Case& c : cases) {
    // The list starts with an entry to show that the split appends. A caller that reuses a list
    // must clear it first.
    std::vector<CString> list{CString(u"kept")};
    SplitTypeList(c.text, list);
    std::vector<CString> expected{CString(u"kept")};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(list, expected) << platform::ToUtf8(c.text);
  }
}

}  // namespace
