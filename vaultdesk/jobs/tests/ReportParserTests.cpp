// The report parsers over crafted UTF-16 reports: end lines, percents,
// errors, the files a finished or lost run leaves, bounded reading of large
// and damaged reports, and the after-job actions once per run.
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/ReportParser.h"
#include "vaultdesk/jobs/tests/JobsTestSupport.h"

#include "auxcore/backup/ReportFile.h"
#include "platform/files/Env.h"
#include "platform/files/Files.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

namespace {

using jobs_test::DataFolderTest;
using jobs_test::Header;
using jobs_test::ReportBytes;

// Writes crafted reports into a temporary data folder, runs the parsers over them and checks what
// reaches the job record, the callbacks and the disk. The fixture's Parse drives one report to its
// end and gathers posts, slot queries and after-job calls in an Outcome. Other tests fill their
// own ReportParseContext to follow disk reports, items that share a job, or a report that grows
// between passes. The cache of end times must outlive a single parse wherever a test checks that
// the after-job actions run once per run.
std::vector<std::u16string> Lines(std::initializer_list<std::u16string> body) {
  std::vector<std::u16string> lines = Header();
  lines.insert(lines.end(), body);
  return lines;
}

// Counts the bytes read through the Env seam.
class CountingEnv : public platform::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(nullptr) {}
  // Adds *done and not count, as a read near the end of a file can return fewer bytes than were
  // asked for. A failed read adds nothing.
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    const int rc = EnvWrapper::Read(fd, buffer, count, done);
    if (rc == 0) bytes += *done;
    return rc;
  }
  std::atomic<std::uint64_t> bytes{0};
};

// Every path hangs on job 3, and each test starts with an empty data folder and a fresh cache of
// end times. Records made here are reference counted, so a test must Release what NewRecord
// returns.
class ReportParserTest : public DataFolderTest {
 protected:
  // A migration job's report (watched through one report); its progress
  // file and the permanent copy beside it.
  CString Progress() const { return u"Reports\\Migrate\\Mig_3.txt"; }
  CString Copy() const { return u"Reports\\Migrate\\Mig_3_report.txt"; }

  // The record names the progress file even in tests that write only Copy(); the parser then has
  // to find the permanent report beside it by itself. The major type matters: a file job without
  // an end line is asked about through jobState, a migration is not.
  JobStatusRecord* NewRecord(int major = kRecordMigration) {
    JobStatusRecord* record = JobStatusRecord::Create();
    record->Update([&](JobRecordFields& f) {
      f.jobId = 3;
      f.name = CString(u"Mig");
      f.majorType = major;
      f.reportPath = Win(Progress());
    });
    return record;
  }

  // What one parse left behind. fields is the record after the parse returned, while percents
  // holds the value at each post, so steps that were later overwritten can still be checked.
  struct Outcome {
    ParseEnd end;
    JobRecordFields fields;
    std::vector<int> percents;  // as posted
    int afterJob = 0;
    int asked = 0;
  };

  // Runs one parse to its end on the calling thread. Nothing sets stop here, so a report that
  // makes the parser wait, such as a migration without an end line, would never return; such a
  // test needs its own context. The context points at locals, which is fine because it is not used
  // after ParseReport returns.
  Outcome Parse(JobStatusRecord* record, JobSlotState slot = JobSlotState::kNoSlot) {
    Outcome outcome;
    ReportParseContext context;
    CStopEvent stop;
    CJobPaths paths(m_data);
    context.stop = &stop;
    context.paths = &paths;
    context.endTimes = m_endTimes.get();
    context.pollMs = 5;
    context.post = [&](JobStatusRecord& r) { outcome.percents.push_back(r.Snapshot().percent); };
    context.jobState = [&](int) {
      ++outcome.asked;
      return slot;
    };
    context.afterJob = [&](const JobRecordFields&) { ++outcome.afterJob; };
    outcome.end = ParseReport(*record, nullptr, context);
    outcome.fields = record->Snapshot();
    return outcome;
  }

  // Held by the fixture so that two Parse calls in one test share it. A test that needs a parse
  // without memory of earlier runs puts a new one in its place.
  std::unique_ptr<CStatusTextCache> m_endTimes = std::make_unique<CStatusTextCache>();
};

// Each case is one report parsed once for a file job. kCannotAsk lets a report without an end line
// finish as kNoReport instead of waiting for the engine.
TEST_F(ReportParserTest, CraftedReports) {
  const std::u16string start = u"KPL006; Backup Job Started: 12/03/08 02:00:00 PM";
  const std::u16string end = u"KPL040; Backup Job Ended: 12/03/08 02:05:09 PM";
  struct Case {
    const char* what;
    std::vector<std::u16string> lines;
    UINT status;                 // 0: the text below
    const char16_t* statusText;  // when status is 0
    int percent;
    int afterJob;
    const char16_t* endTime;
    ParseEnd end = ParseEnd::kEnded;
    // Left empty, the posted percents are not compared. In the case that sets them, 10 is taken, 5
    // is ignored because it is lower, and 120 is cut to 100.
    std::vector<int> posted = {};
  };
  const Case cases[] = {
      {"finished", Lines({start, u"KPL021; The File name: C:\\a.txt", end}), kTextFinished, nullptr, 0, 1,
       u"12/03/08 02:05:09 PM"},
      {"percents rise only and stop at 100",
       Lines({start, u"KPL024; Percent: 10", u"KPL024; Percent: 5", u"KPL024; Percent: 120"}), kTextNoReport,
       nullptr, 100, 0, u"", ParseEnd::kNoReport, {0, 10, 100, 100}},
      {"a finished report read afresh shows its end, not its percents",
       Lines({start, u"KPL024; Percent: 10", u"KPL100; Error end: 12/03/08 03:00:00 PM"}), kTextFinishedWithErrors,
       nullptr, 0, 1, u"12/03/08 03:00:00 PM"},
      {"an error line keeps its message",
       Lines({start, u"KPL150; Disk full", u"KPL100; Error end: 12/03/08 03:00:00 PM"}), 0, u"Disk full", 0, 1,
       u"12/03/08 03:00:00 PM"},
      {"a failed system call shows its file and the system's reason",
       Lines({start, u"KPL131; Cannot create file! C:\\sets\\big100k_PC1_C.QBF: Permission denied",
              u"KPL100; Error end: 12/03/08 03:00:00 PM"}),
       0, u"Cannot create file! C:\\sets\\big100k_PC1_C.QBF: Permission denied", 0, 1, u"12/03/08 03:00:00 PM"},
      {"cancelled runs no action", Lines({start, u"KPL121; Cancelled: 12/03/08 03:10:00 PM"}), kTextCancelled,
       nullptr, 0, 0, u"12/03/08 03:10:00 PM"},
      {"no start line: the end read in the forward scan", Lines({end}), kTextFinished, nullptr, 0, 1,
       u"12/03/08 02:05:09 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(Progress(), ReportBytes(c.lines));
    JobStatusRecord* record = NewRecord(kRecordFile);
    // Three cases share job 3 and the end time 03:00:00 PM. With one cache for all, a later case
    // could pass for a run already handled and its after-job count would depend on the order of
    // the cases.
    m_endTimes = std::make_unique<CStatusTextCache>();
    const Outcome first = Parse(record, JobSlotState::kCannotAsk);
    EXPECT_EQ(first.end, c.end);
    if (!c.posted.empty()) {
      EXPECT_EQ(first.percents, c.posted);
    }
    EXPECT_EQ(first.fields.statusText, c.status ? JobText(c.status) : CString(c.statusText));
    EXPECT_EQ(first.fields.endTime, CString(c.endTime));
    EXPECT_EQ(first.fields.percent, c.percent);
    EXPECT_EQ(first.afterJob, c.afterJob);
    // The file must be gone exactly when the run ended. The kNoReport case keeps it, since
    // kCannotAsk does not prove that the job is over.
    EXPECT_EQ(Exists(Progress()), c.end != ParseEnd::kEnded) << "a finished run's progress file goes";
    record->Release();
  }
}

TEST_F(ReportParserTest, TheAfterJobActionsRunOncePerRunAndTheCopyStays) {
  const std::vector<std::u16string> lines =
      Lines({u"KPL006; Backup Job Started: 12/03/08 02:00:00 PM", u"KPL040; Backup Job Ended: 12/03/08 02:05:09 PM"});
  // Only the permanent copy exists in this test, though the record names the progress file, so the
  // results below also show that the copy is read when the progress file is missing.
  Write(Copy(), ReportBytes(lines));
  JobStatusRecord* record = NewRecord();
  const Outcome first = Parse(record);
  EXPECT_EQ(first.fields.statusText, JobText(kTextFinished));
  EXPECT_EQ(first.fields.startTime, CString(u"12/03/08 02:00:00 PM"));
  EXPECT_EQ(first.afterJob, 1);
  const Outcome second = Parse(record);
  EXPECT_EQ(second.afterJob, 0) << "the next second's parse of the same run";
  EXPECT_TRUE(Exists(Copy())) << "the permanent report is never deleted";
  // The next run of the job ends later: its actions run.
  Write(Copy(), ReportBytes(Lines({u"KPL006; Backup Job Started: 12/04/08 02:00:00 PM",
                                   u"KPL040; Backup Job Ended: 12/04/08 02:05:09 AM"})));
  EXPECT_EQ(Parse(record).afterJob, 1);
  record->Release();
}

// Without an end line the run may still be going on, so the progress file may go only when
// jobState answers kNoSlot. kCannotAsk gives the same end and status but keeps the file, and the
// permanent copy stays in both cases.
TEST_F(ReportParserTest, ALostRunDeletesOnlyTheProgressFileAndOnlyOnAPositiveNoSlot) {
  const std::vector<std::u16string> running = Lines({u"KPL006; Backup Job Started: 12/03/08 02:00:00 PM",
                                                     u"KPL021; The File name: C:\\data\\x.bin", u"KPL024; Percent: 40"});
  struct Case {
    const char* what;
    int major;
    JobSlotState slot;
    bool progressKept;
    int asked;
  };
  const Case cases[] = {
      {"cannot ask", kRecordFile, JobSlotState::kCannotAsk, true, 1},
      {"no slot", kRecordFile, JobSlotState::kNoSlot, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(Progress(), ReportBytes(running));
    Write(Copy(), ReportBytes(running));
    JobStatusRecord* record = NewRecord(c.major);
    const Outcome outcome = Parse(record, c.slot);
    EXPECT_EQ(outcome.end, ParseEnd::kNoReport);
    EXPECT_EQ(outcome.fields.statusText, JobText(kTextNoReport));
    EXPECT_EQ(outcome.fields.currentFile, CString(u"C:\\data\\x.bin"));
    EXPECT_EQ(outcome.fields.percent, 40);
    EXPECT_EQ(outcome.asked, c.asked);
    EXPECT_EQ(Exists(Progress()), c.progressKept);
    EXPECT_TRUE(Exists(Copy()));
    EXPECT_EQ(outcome.afterJob, 0);
    record->Release();
  }

  // A migration's report without an end line is never deleted: its job is
  // not asked about; the parse waits until stopped.
  Write(Progress(), ReportBytes(running));
  JobStatusRecord* record = NewRecord(kRecordMigration);
  ReportParseContext context;
  CStopEvent stop;
  CJobPaths paths(m_data);
  context.stop = &stop;
  context.paths = &paths;
  context.pollMs = 5;
  int posts = 0;
  int asked = 0;
  context.post = [&](JobStatusRecord&) {
    // Stops at the fifth post, so the parser has made several rounds without an end line by then.
    // This is the one place that sets stop: if the parser posted fewer than five times, the test
    // would hang rather than fail.
    if (++posts == 5) stop.Set();
  };
  context.jobState = [&](int) {
    ++asked;
    return JobSlotState::kNoSlot;
  };
  EXPECT_EQ(ParseReport(*record, nullptr, context), ParseEnd::kStopped);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(Exists(Progress()));
  EXPECT_EQ(record->Snapshot().statusText, JobText(kTextRunning));
  record->Release();
}

TEST_F(ReportParserTest, DamagedAndLargeReportsAreReadInBoundedSteps) {
  // substr(2) drops the FF FE mark that ReportBytes puts first. These pieces are appended behind a
  // header that has its own mark, and a second one would become a character at the start of the
  // line.
  const std::string endLine = ReportBytes({u"KPL040; Backup Job Ended: 12/03/08 02:05:09 PM"}).substr(2);
  const std::string startLine = ReportBytes({u"KPL006; Backup Job Started: 12/03/08 02:00:00 PM"}).substr(2);
  const std::string header = ReportBytes(Header());
  struct Case {
    const char* what;
    std::string bytes;
    ParseEnd end;
    UINT status;
  };
  std::string hugeLine = header + startLine;
  // 10,485,760 bytes of 0x41 read as 5,242,880 characters with no line break among them, so a
  // parser that collects a whole line before judging it would exceed the byte limit below.
  hugeLine.append(10u << 20, 'A');  // a 10 MB line of U+4141
  // The length 4 is given because the text holds zero bytes; without it the string would end after
  // the CR's first byte and every following character would be shifted by one byte.
  hugeLine += std::string("\r\0\n\0", 4) + endLine;
  // The cut lengths are odd on purpose. 21 bytes of the end line are the ten characters "KPL040;
  // Ba" and half of the next, so no end may be reported; 31 bytes of the start line are 15
  // characters and a half.
  const Case cases[] = {
      // An odd length: the lone last byte is no character and shifts nothing.
      {"odd length", header + startLine + endLine + "\x01", ParseEnd::kEnded, kTextFinished},
      {"truncated in its last line", header + startLine + endLine.substr(0, 21), ParseEnd::kNoReport, kTextNoReport},
      {"truncated inside a unit", header + startLine.substr(0, 31), ParseEnd::kNoReport, kTextNoReport},
      {"a 10 MB line", hugeLine, ParseEnd::kEnded, kTextFinished},
      {"only the mark", std::string("\xFF\xFE"), ParseEnd::kNoReport, kTextNoReport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(Progress(), c.bytes);
    JobStatusRecord* record = NewRecord(kRecordFile);
    CountingEnv counting;
    Outcome outcome;
    {
      // The inner block limits the counting Env to the parse itself. counting is declared outside,
      // so it outlives the scope and its total can be read afterwards.
      platform::ScopedEnv scoped(counting);
      outcome = Parse(record, JobSlotState::kCannotAsk);
    }
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.fields.statusText, JobText(c.status));
    // The limit comes to 81,124 bytes plus the header, whatever the report's size. The 10 MB case
    // breaks it at once if the parser reads the file through.
    EXPECT_LT(counting.bytes.load(), 300u + 3000u + 64u * 1024u + 3 * 4096u + header.size());
    record->Release();
  }
}

TEST_F(ReportParserTest, ASparseGibibyteReportCostsAFewKilobytesPerPass) {
  // Header, start line, a 1 GiB hole, a skip marker and the end line.
  const std::string path = Linux(Progress());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (const bool runEnded : {true, false}) {
    SCOPED_TRACE(runEnded ? "ended" : "the end line not written yet, an odd length");
    const std::string head = ReportBytes(Lines({u"KPL006; Backup Job Started: 12/03/08 02:00:00 PM"}));
    // The empty first line puts a CR LF behind the hole, so the marker line does not run on from a
    // gibibyte of zero characters.
    std::string tail =
        ReportBytes({u"", u"KPL026; Remaining: 1", u"KPL040; Backup Job Ended: 12/03/08 02:05:09 PM"}).substr(2);
    // The end line is 96 bytes with its CR LF. Taking off 31 leaves 65: "KPL040; Backup Job Ended:
    // 12/03/" and half a character. The end code is there but the line is not complete, so the run
    // must not count as finished.
    if (!runEnded) tail.resize(tail.size() - 31);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Seeking past the end and writing there leaves a hole that reads as zeros and takes almost no
    // disk space. The offset is even, so the two-byte characters of the tail stay aligned.
    ASSERT_EQ(::lseek(fd, 1LL << 30, SEEK_SET), 1LL << 30);
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
    JobStatusRecord* record = NewRecord(kRecordFile);
    CountingEnv counting;
    Outcome outcome;
    {
      platform::ScopedEnv scoped(counting);
      outcome = Parse(record, JobSlotState::kCannotAsk);
    }
    EXPECT_EQ(outcome.fields.statusText, JobText(runEnded ? kTextFinished : kTextNoReport));
    // At most 85,220 bytes for a file of over 1,073,741,824, so the parser has to skip the hole
    // and find the end line from the back.
    EXPECT_LE(counting.bytes.load(), 300u + 3000u + 64u * 1024u + 4 * 4096u);
    record->Release();
  }
}

// A disk report is read through the disk's record but its result goes into the job's record. A
// normal end leaves the job's status text as it was, an error replaces it, and the percent and
// current file are not taken over.
TEST_F(ReportParserTest, TheWholeDiskReportGivesTheJobItsStartEndAndResult) {
  struct Case {
    const char* what;
    std::vector<std::u16string> lines;
    const char16_t* jobStatusBefore;
    UINT status;
    const char16_t* statusText;
    const char16_t* end;
  };
  const std::u16string start = u"KPL006; Backup Job Started: 12/03/08 02:00:00 PM";
  const Case cases[] = {
      {"finished keeps the job's own status", {start, u"KPL040; Backup Job Ended: 12/03/08 02:05:09 PM"}, u"Busy", 0,
       u"Busy", u"12/03/08 02:05:09 PM"},
      {"an error shows", {start, u"KPL150; Disk full", u"KPL100; Error end: 12/03/08 03:00:00 PM"}, u"Busy", 0,
       u"Disk full", u"12/03/08 03:00:00 PM"},
      {"progress lines are not read", {start, u"KPL024; Percent: 50", u"KPL021; The File name: x"}, u"", kTextNoReport,
       nullptr, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ten lines of 26 bytes and the mark make 262 bytes, which puts the start line past byte 150,
    // as in the engines' own reports.
    std::vector<std::u16string> lines(10, u"header line");
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    Write(u"Reports\\Backup\\Image\\I_4_report\\HOST.txt", ReportBytes(lines));
    JobStatusRecord* job = JobStatusRecord::Create();
    job->Update([&](JobRecordFields& f) {
      f.jobId = 4;
      f.majorType = kRecordImage;
      f.hasDiskNumber = true;
      f.statusText = CString(c.jobStatusBefore);
    });
    JobStatusRecord* disk = JobStatusRecord::Create();
    disk->Update([&](JobRecordFields& f) {
      f.jobId = 4;
      f.majorType = kRecordImage;
      f.reportPath = Win(u"Reports\\Backup\\Image\\I_4_report\\HOST.txt");
    });
    std::mutex lock;
    CJobPaths paths(m_data);
    CStatusTextCache endTimes;
    CStopEvent stop;
    ReportParseContext context;
    context.stop = &stop;
    context.paths = &paths;
    context.endTimes = &endTimes;
    context.jobState = [](int) { return JobSlotState::kCannotAsk; };
    ParseDiskReport(*job, *disk, lock, context);
    const JobRecordFields f = job->Snapshot();
    EXPECT_EQ(f.statusText, c.status ? JobText(c.status) : CString(c.statusText));
    EXPECT_EQ(f.endTime, CString(c.end));
    EXPECT_EQ(f.startTime, CString(u"12/03/08 02:00:00 PM"));
    EXPECT_EQ(f.percent, 0);
    EXPECT_TRUE(f.currentFile.IsEmpty());
    disk->Release();
    job->Release();
  }
}

// Each group pairs an image with a target, and an item takes the target of the group whose image
// it names. Other.QPF belongs to no item and Late.QPF comes after the line that ends the list, so
// two items are completed.
TEST_F(ReportParserTest, TheDiskListGivesRestoreItemsTheirTargets) {
  std::vector<std::u16string> lines(10, u"header line");
  for (const char16_t* line :
       {u"KPL012; Disk", u"KPL013; Image: D:\\Sets\\Sys_C.QPF", u"KPL014; Target: C:\\",
        u"KPL012; Disk", u"KPL013; Image: d:\\sets\\SYS_E.qpf", u"KPL014; Target: E:\\",
        u"KPL012; Disk", u"KPL013; Image: D:\\Sets\\Other.QPF", u"KPL014; Target: F:\\",
        u"KPL099; the end of the list", u"KPL012; Disk", u"KPL013; Image: D:\\Sets\\Late.QPF",
        u"KPL014; Target: G:\\"}) {
    lines.push_back(line);
  }
  Write(u"Reports\\Restore\\Image\\R_2_report\\HOST.txt", ReportBytes(lines));
  std::vector<JobStatusRecord*> items;
  for (const char16_t* image : {u"D:\\Sets\\Sys_C.QPF", u"D:\\Sets\\Sys_E.QPF", u"D:\\Sets\\Late.QPF"}) {
    JobStatusRecord* item = JobStatusRecord::Create();
    item->Update([&](JobRecordFields& f) {
      f.sourceSummary = CString(image);
      f.reportSuffix = CString(u"\\HOST_");
    });
    items.push_back(item);
  }
  EXPECT_EQ(ReadDiskList(Win(u"Reports\\Restore\\Image\\R_2_report\\HOST.txt"), items), 2);
  EXPECT_EQ(items[0]->Snapshot().destination, CString(u"C:\\"));
  // The drive letter of the target completes the suffix: "\HOST_" with target "C:\" becomes
  // "\HOST_C.txt".
  EXPECT_EQ(items[0]->Snapshot().reportSuffix, CString(u"\\HOST_C.txt"));
  EXPECT_EQ(items[1]->Snapshot().destination, CString(u"E:\\")) << "the image name in any case";
  EXPECT_TRUE(items[2]->Snapshot().destination.IsEmpty()) << "after a line that starts no group";
  EXPECT_EQ(ReadDiskList(Win(u"Reports\\Restore\\Image\\R_2_report\\HOST.txt"), items), 0)
      << "a completed item is not taken again";
  for (JobStatusRecord* item : items) item->Release();
}

TEST_F(ReportParserTest, CategoryItemsAddUpIntoTheirJob) {
  // Four items of one job; each item's first percent of 40 adds 10.
  JobStatusRecord* job = JobStatusRecord::Create();
  job->Update([](JobRecordFields& f) {
    f.jobId = 8;
    f.majorType = kRecordFile;
  });
  std::mutex lock;
  CJobPaths paths(m_data);
  CStatusTextCache endTimes;
  int actions = 0;
  // The latest end comes first, so keeping the last item's time would fail. Compared as text,
  // 11:00:00 AM would beat 02:05:09 PM, so that mistake shows too.
  const char16_t* ends[] = {u"12/03/08 02:05:09 PM", u"12/03/08 11:00:00 AM", u"12/03/08 01:00:00 PM",
                            u"12/03/08 09:00:00 AM"};
  // Each call rewrites the four reports and makes new item records; the job, its lock and the
  // cache carry over. The second call thus acts as a later pass in which all four items have
  // ended.
  auto parseAll = [&](bool ended) {
    for (int i = 0; i < 4; ++i) {
      CString name;
      name.Format(u"Reports\\Backup\\Standard\\J_8_report\\PC_%d.txt", i);
      std::vector<std::u16string> lines(10, u"header line");
      lines.push_back(u"KPL006; Backup Job Started: 12/03/08 08:00:00 AM");
      lines.push_back(u"KPL024; Percent: 40");
      if (ended) lines.push_back(std::u16string(u"KPL040; Backup Job Ended: ") + ends[i]);
      Write(name, ReportBytes(lines));
      JobStatusRecord* item = JobStatusRecord::Create();
      item->Update([&](JobRecordFields& f) {
        f.jobId = 8;
        f.majorType = kRecordFile;
        f.reportPath = Win(name);
      });
      ReportParseContext context;
      CStopEvent stop;
      context.stop = &stop;
      context.paths = &paths;
      context.endTimes = &endTimes;
      context.afterJob = [&](const JobRecordFields&) { ++actions; };
      context.jobState = [](int) { return JobSlotState::kCannotAsk; };
      // The 4 is the number of items the job is divided into, so an item at 40 percent is worth 40
      // / 4 = 10 for the job.
      EXPECT_EQ(ParseItemReport(*job, *item, lock, 4, context), ended ? ParseEnd::kEnded : ParseEnd::kNoReport);
      item->Release();
    }
  };
  parseAll(false);
  EXPECT_EQ(job->Snapshot().percent, 10 * 4) << "each item's first 40 adds 10";
  EXPECT_EQ(job->pendingItems.load(), 4);
  EXPECT_EQ(actions, 0);
  parseAll(true);
  const JobRecordFields fields = job->Snapshot();
  EXPECT_EQ(fields.percent, 100);
  EXPECT_EQ(fields.endTime, CString(u"12/03/08 02:05:09 PM")) << "the latest of the items, as a time";
  EXPECT_EQ(fields.statusText, JobText(kTextFinished));
  EXPECT_EQ(actions, 1) << "after the last of the four items";
  job->Release();
  EXPECT_EQ(LaterEndTime(CString(u"12/03/08 02:05:09 PM"), CString(u"12/03/08 11:00:00 AM")),
            CString(u"12/03/08 02:05:09 PM"))
      << "compared as times, not as text";
}

// A file job's status file as the engine writes it, its state block at the
// end rewritten in place so that the file does not grow with its entries:
// the parser follows the job from pass to pass, as the one-report view and
// as an item of its job, and ends with the run.
TEST_F(ReportParserTest, TheStateBlockRewrittenInPlaceIsFollowed) {
  for (const bool asItem : {false, true}) {
    SCOPED_TRACE(asItem ? "an item of its job" : "one report");
    const CString name = u"Reports\\Backup\\Standard\\Big_4_report\\PC1_C.txt";
    // Creates the folders on the way; CREATE_ALWAYS below makes the file but not its parents.
    Write(name, "");
    // The handle stays open for writing while the parser opens the same report, hence the sharing
    // flags.
    platform::FileHandle file = platform::CreateFileW(Win(name), GENERIC_READ | GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0);
    ASSERT_TRUE(file.IsValid());
    WriteUnicodeMark(&file);
    for (const auto& line : Header()) SendStatusLine(file, CString(line));
    SendStatusString(file, kIdsJobStarted, u"12/03/08 02:00:00 PM");
    // Optional so that the state can be destroyed at a chosen moment, before the end line is
    // written and while the file is still open.
    std::optional<CStatusState> state;
    state.emplace(file, 0);
    // Step n: a thousand more entries stored, the job at n * 20 percent.
    int step = 0;
    // Step 2, for example, stores files 2001 to 3000 and 40 percent, so the parser should show
    // file 3000 at 40. Flush comes last so that a pass finds the complete step in the file.
    auto entries = [&] {
      for (int i = 0; i < 1000; ++i) {
        CString number, path;
        number.Format(u"%d", step * 1000 + i + 1);
        path.Format(u"C:\\data\\file %d.txt", step * 1000 + i + 1);
        SendStatusString(file, kIdsFileNumber, number);
        SendStatusString(file, kIdsFileName, path);
      }
      CString percent;
      percent.Format(u"%d", step * 20);
      SendStatusString(file, kIdsPercent, percent);
      SendStatusString(file, kIdsRemaining, u"0 hours 0 minutes 1 seconds");
      state->Flush();
    };
    entries();
    const auto grown = std::filesystem::file_size(Linux(name));

    JobStatusRecord* job = JobStatusRecord::Create();
    JobStatusRecord* item = JobStatusRecord::Create();
    for (JobStatusRecord* r : {job, item}) {
      r->Update([&](JobRecordFields& f) {
        f.jobId = 4;
        f.majorType = kRecordFile;
        f.reportPath = Win(name);
      });
    }
    std::vector<std::pair<int, std::string>> seen;  // percent and file as posted
    ReportParseContext context;
    CStopEvent stop;
    CJobPaths paths(m_data);
    context.stop = &stop;
    context.paths = &paths;
    context.endTimes = m_endTimes.get();
    context.pollMs = 1;
    context.post = [&](JobStatusRecord& r) {
      const JobRecordFields f = r.Snapshot();
      // Repeated posts of the same pair are dropped, which keeps the list short when the parser
      // polls every millisecond.
      const std::pair<int, std::string> now{f.percent, platform::ToUtf8(f.currentFile.str())};
      if (seen.empty() || seen.back() != now) seen.push_back(now);
    };
    // Asked at each pause at the file's end: the engine moves on meanwhile.
    context.jobState = [&](int) {
      // The first four calls each write a step, the fifth ends the run, and later calls change
      // nothing because state is empty by then. The parser's own pauses drive the writer, so no
      // second thread or timing is needed.
      if (++step <= 4) {
        entries();
        // Appending a step instead would add over 40,000 bytes for its thousand paths alone, far
        // beyond the 200 allowed.
        EXPECT_LE(std::filesystem::file_size(Linux(name)), grown + 200) << "the writer keeps its block in place";
      } else if (state) {
        state.reset();
        SendStatusString(file, kIdsJobEnded, u"12/03/08 02:00:24 PM");
        file.Close();
      }
      return JobSlotState::kRunning;
    };
    std::mutex lock;
    // As an item the report is the only one of its job, so a count of 1 passes its percent on
    // undivided and both ways can be checked against the same values in job.
    const ParseEnd end = asItem ? ParseItemReport(*job, *item, lock, 1, context) : ParseReport(*job, nullptr, context);
    EXPECT_EQ(end, ParseEnd::kEnded);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "C:\\data\\file 1000.txt"},  {20, "C:\\data\\file 2000.txt"}, {40, "C:\\data\\file 3000.txt"},
        {60, "C:\\data\\file 4000.txt"}, {80, "C:\\data\\file 5000.txt"}};
    // Looks for each pair anywhere in seen, since the parser may also post states between two
    // steps.
    for (const auto& want : expected) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end())
          << want.first << "% " << want.second << " was never shown";
    }
    const JobRecordFields f = job->Snapshot();
    EXPECT_EQ(f.statusText, JobText(kTextFinished));
    EXPECT_EQ(f.endTime, CString(u"12/03/08 02:00:24 PM"));
    job->Release();
    item->Release();
    // The second round has the same job and end time, so it starts with a cache that knows nothing
    // of the first.
    m_endTimes = std::make_unique<CStatusTextCache>();
  }
}

}  // namespace
