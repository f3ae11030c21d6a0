#include "twinsvc/jobdefinition/JobDefinitionReader.h"
#include "twinsvc/jobdefinition/JobDefinitionWriter.h"

#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace twinsvc;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

JobDefinition FixtureJob() {
  JobDefinition d;
  d.name = u"Docs & \"Mail\" <w\u00fcrk>";
  d.description = u"it's mine";
  d.id = 7;
  d.active = true;
  d.revision = 3;
  d.compression = true;
  d.retain_full_path = false;
  d.synch_deletion = false;
  d.pre_job_script = u"C:\\tools\\pre.cmd";
  d.post_job_script = u"";
  d.set_filter(true, u"*.DOC");
  d.directories.push_back({u"C:\\Data", GuidFromString(u"0123abcd-4567-89ef-0123-456789abcdef"), {u"a.txt", u"B.txt"}});
  d.directories.push_back({u"D:\\Mail", GUID{}, {}});
  d.destination = u"E:\\Backup";
  d.destination_volume_id = GuidFromString(u"ffffffff-0000-1111-2222-333344445555");
  d.schedule.category = SC_DAILY;
  d.schedule.start_time.wHour = 8;
  d.schedule.start_time.wMinute = 30;
  d.schedule.weekday = 62;
  return d;
}

void ExpectSame(const JobDefinition& a, const JobDefinition& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.description, b.description);
  ASSERT_EQ(a.directories.size(), b.directories.size());
  for (size_t i = 0; i < a.directories.size(); ++i) {
    EXPECT_EQ(a.directories[i].path, b.directories[i].path);
    EXPECT_TRUE(a.directories[i].volume_id == b.directories[i].volume_id);
    EXPECT_EQ(a.directories[i].files, b.directories[i].files);
  }
  EXPECT_EQ(a.destination, b.destination);
  EXPECT_EQ(a.pre_job_script, b.pre_job_script);
  EXPECT_EQ(a.post_job_script, b.post_job_script);
  EXPECT_TRUE(a.destination_volume_id == b.destination_volume_id);
  ASSERT_EQ(a.filter.has_value(), b.filter.has_value());
  if (a.filter) {
    EXPECT_EQ(a.filter->include, b.filter->include);
    EXPECT_EQ(a.filter->pattern, b.filter->pattern);
  }
  EXPECT_EQ(a.retain_full_path, b.retain_full_path);
  EXPECT_EQ(a.active, b.active);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.revision, b.revision);
  EXPECT_EQ(a.compression, b.compression);
  EXPECT_EQ(a.synch_deletion, b.synch_deletion);
}

class JobFileTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    fs::create_directories(Root().OnC("jobs"));
  }
  void ExpectWellFormed(const std::string& linuxPath) {
    auto r = keepline::testing::RunProgram({"/usr/bin/xmllint", "--noout", linuxPath});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  bool ReadText(const std::string& text, JobDefinition& d) {
    WriteWholeFile(Root().OnC("jobs/in.xml"), text);
    ::chmod(Root().OnC("jobs/in.xml").c_str(), 0600);
    return Job_Definition_Reader().Read(u"C:\\jobs\\in.xml", &d);
  }
};

TEST_F(JobFileTest, FixtureIsWrittenByteForByte) {
  Job_Definition_Writer writer;
  JobDefinition fixture = FixtureJob();
  ASSERT_TRUE(writer.Write(u"C:\\jobs\\7.xml", &fixture));
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
      "<shadow version=\"4.0\">\n"
      "  <job name=\"Docs &amp; &quot;Mail&quot; &lt;w\xC3\xBCrk>\" active=\"true\" id=\"7\" revision=\"3\" "
      "compression=\"true\" retain_full_path=\"false\" synch_deletion=\"false\" description=\"it's mine\" "
      "pre_job_script=\"C:\\tools\\pre.cmd\" post_job_script=\"\">\n"
      "    <filter include=\"true\" pattern=\"*.doc\" />\n"
      "    <directory path=\"C:\\Data\" uuid=\"0123abcd-4567-89ef-0123-456789abcdef\">\n"
      "      <file path=\"a.txt\" />\n"
      "      <file path=\"B.txt\" />\n"
      "    </directory>\n"
      "    <directory path=\"D:\\Mail\" uuid=\"00000000-0000-0000-0000-000000000000\" />\n"
      "    <destination path=\"E:\\Backup\" uuid=\"ffffffff-0000-1111-2222-333344445555\" />\n"
      "    <schedule category=\"daily\" at_hour=\"8\" at_minute=\"30\" at_second=\"0\" weekday=\"62\" />\n"
      "  </job>\n"
      "</shadow>\n";
  EXPECT_EQ(ReadWholeFile(Root().OnC("jobs/7.xml")), expected);
  ExpectWellFormed(Root().OnC("jobs/7.xml"));
  struct stat st {};
  ASSERT_EQ(::stat(Root().OnC("jobs/7.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  JobDefinition back;
  ASSERT_TRUE(Job_Definition_Reader().Read(u"C:\\jobs\\7.xml", &back));
  ExpectSame(FixtureJob(), back);
  EXPECT_EQ(back.schedule.category, SC_DAILY);
  EXPECT_EQ(back.schedule.start_time.wHour, 8);
  EXPECT_EQ(back.schedule.start_time.wMinute, 30);
  EXPECT_EQ(back.schedule.weekday, 62);
}

TEST_F(JobFileTest, EveryCategoryRoundTrips) {
  struct Case {
    INT stored;
    const char* word;
    ScheduleCategory readBack;
    const char* attributes;
  } cases[] = {
      {SC_UNDEFINED, "continuous", SC_CONTINUOUS, ""},
      {SC_NOW, "now", SC_CONTINUOUS, ""},
      {SC_ONCE, "once", SC_ONCE, " at_year=\"2025\" at_month=\"12\" at_day=\"24\" at_hour=\"18\" at_minute=\"5\" at_second=\"9\""},
      {SC_HOURLY, "hourly", SC_HOURLY, " at_hour=\"18\" at_minute=\"5\" at_second=\"9\" every_hour=\"2\" every_minute=\"15\""},
      {SC_DAILY, "daily", SC_DAILY, " at_hour=\"18\" at_minute=\"5\" at_second=\"9\" weekday=\"127\""},
      {SC_WEEKLY, "weekly", SC_WEEKLY, " at_hour=\"18\" at_minute=\"5\" at_second=\"9\" weekday=\"127\""},
      {SC_MONTHLY, "monthly", SC_MONTHLY, " at_hour=\"18\" at_minute=\"5\" at_second=\"9\" at_day=\"24\""},
      {SC_CONTINUOUS, "continuous", SC_CONTINUOUS, ""},
      {42, "continuous", SC_CONTINUOUS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    JobDefinition d = FixtureJob();
    d.schedule.category = static_cast<ScheduleCategory>(c.stored);
    d.schedule.start_time = SYSTEMTIME{2025, 12, 0, 24, 18, 5, 9, 0};
    d.schedule.every_hours = 2;
    d.schedule.every_minutes = 15;
    d.schedule.weekday = 127;
    ASSERT_TRUE(Job_Definition_Writer().Write(u"C:\\jobs\\c.xml", &d));
    std::string text = ReadWholeFile(Root().OnC("jobs/c.xml"));
    EXPECT_NE(text.find(std::string("<schedule category=\"") + c.word + "\"" + c.attributes + " />"), std::string::npos) << text;
    ExpectWellFormed(Root().OnC("jobs/c.xml"));
    JobDefinition back;
    ASSERT_TRUE(Job_Definition_Reader().Read(u"C:\\jobs\\c.xml", &back));
    ExpectSame(d, back);
    EXPECT_EQ(back.schedule.category, c.readBack);
    if (c.stored == SC_ONCE) {
      EXPECT_EQ(back.schedule.start_time.wYear, 2025);
      EXPECT_EQ(back.schedule.start_time.wMonth, 12);
    }
    if (c.stored == SC_HOURLY) {
      EXPECT_EQ(back.schedule.every_hours, 2);
      EXPECT_EQ(back.schedule.every_minutes, 15);
    }
    if (c.stored == SC_MONTHLY) {
      EXPECT_EQ(back.schedule.start_time.wDay, 24);
    }
    if (c.stored == SC_WEEKLY) {
      EXPECT_EQ(back.schedule.weekday, 127);
    }
    EXPECT_EQ(back.schedule.start_time.wSecond, c.attributes[0] ? 9 : 0);
  }
}

TEST_F(JobFileTest, ReaderEdgeCases) {
  JobDefinition d;
  // Another case of the root: nothing is read, and that is a success.
  EXPECT_TRUE(ReadText("<Shadow version=\"4.0\"><job id=\"3\" name=\"x\"/></Shadow>", d));
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(d.name.IsEmpty());

  // A job without "id" reads none of its attributes; a file under job is skipped.
  d = JobDefinition();
  EXPECT_TRUE(ReadText("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<shadow version=\"3.0\">\n\t<job name=\"n\" active=\"true\">"
                       "<file path=\"stray\"/><directory path=\"C:\\a\"><file path=\"f\"></file></directory>"
                       "<destination path=\"E:\\x\" uuid=\"bad\"/></job></shadow>",
                       d));
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(d.name.IsEmpty());
  EXPECT_FALSE(d.active);
  ASSERT_EQ(d.directories.size(), 1u);
  EXPECT_EQ(d.directories[0].files, std::vector<CString>{u"f"});
  EXPECT_TRUE(IsZeroGuid(d.directories[0].volume_id));
  EXPECT_EQ(d.destination, CString(u"E:\\x"));

  // A job without "name": id read, the rest stays as it was (defaults).
  d = JobDefinition();
  EXPECT_TRUE(ReadText("<shadow><job id=\"5\" active=\"TRUE\" description=\"d\"/></shadow>", d));
  EXPECT_EQ(d.id, 5);
  EXPECT_FALSE(d.active);
  EXPECT_TRUE(d.description.IsEmpty());

  // Missing description stops before the scripts; booleans and defaults.
  d = JobDefinition();
  EXPECT_TRUE(ReadText("<shadow><job id=\"5\" name=\"n\" active=\"1\" compression=\"yes\" pre_job_script=\"p\"/></shadow>", d));
  EXPECT_TRUE(d.active);
  EXPECT_FALSE(d.compression);
  EXPECT_TRUE(d.retain_full_path);
  EXPECT_TRUE(d.synch_deletion);
  EXPECT_TRUE(d.pre_job_script.IsEmpty());

  // Repeated elements: directories add up, later filter/destination/schedule win,
  // an empty pattern changes nothing, a file without a directory entry is dropped.
  d = JobDefinition();
  EXPECT_TRUE(ReadText("<shadow><job id=\"1\" name=\"a\"><directory><file path=\"orphan\"/></directory>"
                       "<filter include=\"true\" pattern=\"*.TXT\"/><filter pattern=\"\"/>"
                       "<directory path=\"C:\\one\" uuid=\"0123ABCD-4567-89EF-0123-456789ABCDEF\"/><directory uuid=\"x\"><file path=\"late\"/></directory>"
                       "<directory path=\"C:\\two\"/><schedule category=\"Weekly\" weekday=\"3\"/><schedule category=\"bogus\"/>"
                       "<destination path=\"E:\\1\"/><destination path=\"E:\\2\"/></job>"
                       "<job id=\"9\" name=\"b\"/></shadow>",
                       d));
  EXPECT_EQ(d.id, 9);
  EXPECT_EQ(d.name, CString(u"b"));
  ASSERT_TRUE(d.filter.has_value());
  EXPECT_TRUE(d.filter->include);
  EXPECT_EQ(d.filter->pattern, CString(u"*.txt"));
  ASSERT_EQ(d.directories.size(), 2u);
  EXPECT_EQ(d.directories[0].files, std::vector<CString>{u"late"});
  EXPECT_EQ(GuidToString(d.directories[0].volume_id), CString(u"0123abcd-4567-89ef-0123-456789abcdef"));
  EXPECT_EQ(d.destination, CString(u"E:\\2"));
  EXPECT_EQ(d.schedule.category, SC_UNDEFINED);
  EXPECT_EQ(d.schedule.weekday, 0);
}

TEST_F(JobFileTest, NumbersWrapIntoTheirWidth) {
  JobDefinition d;
  EXPECT_TRUE(ReadText("<shadow><job id=\"  4294967297xyz\" name=\"n\" revision=\"-1\"><schedule category=\"hourly\" "
                       "at_hour=\"65537\" every_hour=\"+12abc\" every_minute=\"none\" weekday=\"300\"/></job></shadow>",
                       d));
  EXPECT_EQ(d.id, 1);
  EXPECT_EQ(d.revision, 4294967295u);
  EXPECT_EQ(d.schedule.start_time.wHour, 1);
  EXPECT_EQ(d.schedule.every_hours, 12);
  EXPECT_EQ(d.schedule.every_minutes, 0);
  EXPECT_EQ(d.schedule.weekday, 44);
  d = JobDefinition();
  EXPECT_TRUE(ReadText("<shadow><job id=\"99999999999999999999999999\" name=\"n\"/></shadow>", d));
  d = JobDefinition();
  EXPECT_TRUE(ReadText("<shadow><job id=\"-2147483648\" name=\"n\"/></shadow>", d));
  EXPECT_EQ(d.id, INT(-2147483647 - 1));
}

TEST_F(JobFileTest, HostileFilesAreRefusedOrBounded) {
  JobDefinition d;
  EXPECT_FALSE(ReadText("<shadow><job id=\"1\" name=\"n\"></shadow>", d));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(kJobFileParseError));
  EXPECT_FALSE(ReadText("", d));

  std::string big = "<shadow><job id=\"1\" name=\"n\" description=\"" + std::string(10u << 20, 'a') + "\"/></shadow>";
  d = JobDefinition();
  EXPECT_FALSE(ReadText(big, d));
  EXPECT_TRUE(d.name.IsEmpty());

  std::string many = "<shadow><job id=\"1\" name=\"n\">";
  for (int i = 0; i < 100000; ++i) many += "<directory path=\"a\"/>";
  many += "</job></shadow>";
  EXPECT_FALSE(ReadText(many, d));  // over the size limit

  std::string counted = "<shadow><job id=\"1\" name=\"n\">";
  for (size_t i = 0; i <= Job_Definition_Reader::kMaxDirectories; ++i) counted += "<directory path=\"\"/>";
  counted += "</job></shadow>";
  ASSERT_LE(counted.size(), Job_Definition_Reader::kMaxFileBytes);
  d = JobDefinition();
  EXPECT_FALSE(Job_Definition_Reader().Parse(counted, &d));

  // Deep nesting inside a skipped element is walked without recursion.
  std::string deep = "<shadow><job id=\"2\" name=\"deep\"><x>";
  for (int i = 0; i < 100000; ++i) deep += "<y>";
  for (int i = 0; i < 100000; ++i) deep += "</y>";
  deep += "</x><destination path=\"E:\\d\" uuid=\"\"/></job></shadow>";
  d = JobDefinition();
  EXPECT_TRUE(Job_Definition_Reader().Parse(deep, &d));
  EXPECT_EQ(d.destination, CString(u"E:\\d"));

  // Entities beyond the five of XML are not expanded.
  d = JobDefinition();
  ReadText("<!DOCTYPE shadow [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><shadow><job id=\"1\" name=\"&e;\"/></shadow>", d);
  EXPECT_EQ(d.name.Find(u"root:"), -1);
}

TEST_F(JobFileTest, FileFailures) {
  JobDefinition d;
  Job_Definition_Reader reader;
  EXPECT_FALSE(reader.Read(u"C:\\jobs\\missing.xml", &d));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(reader.Read(u"", &d));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(reader.Read(u"C:\\jobs\\x.xml", nullptr));
  Job_Definition_Writer writer;
  EXPECT_FALSE(writer.Write(u"", &d));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(writer.Write(u"C:\\jobs\\x.xml", nullptr));

  // A missing folder is made (root's alone) and the write goes through.
  JobDefinition fixture = FixtureJob();
  ASSERT_TRUE(writer.Write(u"C:\\new\\jobs\\1.xml", &fixture));
  struct stat st {};
  ASSERT_EQ(::stat(Root().OnC("new/jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A failing rename leaves the previous file whole and no temporary behind.
  std::string before = ReadWholeFile(Root().OnC("new/jobs/1.xml"));
  JobDefinition changed = FixtureJob();
  changed.name = u"changed";
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(platform::FaultOp::Rename, Root().OnC("new/jobs"), EIO);
    EXPECT_FALSE(writer.Write(u"C:\\new\\jobs\\1.xml", &changed));
    faults.Clear();
    faults.DiskFullAfter(100, Root().OnC("new/jobs"));
    EXPECT_FALSE(writer.Write(u"C:\\new\\jobs\\1.xml", &changed));
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  }
  EXPECT_EQ(ReadWholeFile(Root().OnC("new/jobs/1.xml")), before);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(Root().OnC("new/jobs"))) ++entries, (void)e;
  EXPECT_EQ(entries, 1u);

  // As root, a job file that others may change is refused.
  if (keepline::testing::RunningAsRoot()) {
    ::chmod(Root().OnC("new/jobs/1.xml").c_str(), 0666);
    EXPECT_FALSE(reader.Read(u"C:\\new\\jobs\\1.xml", &d));
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::chmod(Root().OnC("new/jobs/1.xml").c_str(), 0600);
    ::chown(Root().OnC("new/jobs/1.xml").c_str(), 65534, 65534);
    EXPECT_FALSE(reader.Read(u"C:\\new\\jobs\\1.xml", &d));
  }
}

TEST_F(JobFileTest, SaveJobDefinitionWritesTheJobsFile) {
  JobDefinition d = FixtureJob();
  d.id = 12;
  EXPECT_EQ(SaveJobDefinition(d), S_OK);
  CString path = JobFilePath(12);
  JobDefinition back;
  ASSERT_TRUE(Job_Definition_Reader().Read(path, &back));
  ExpectSame(d, back);
}

}  // namespace
