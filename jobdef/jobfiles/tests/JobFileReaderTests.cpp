// The reader back into the job document: the edge cases of reading a job
// file as a table, hostile files refused with message 57719 and the
// document left as it was, a job without what its kind needs loaded with a
// warning, and a continuous job read from the service's job object.
#include "jobdef/jobfiles/JobFileReader.h"

#include "jobdef/JobPassword.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using keepline::testing::WriteWholeFile;

// Job puts this declaration in front of the text it builds. The "no root" case below loads it
// alone, which gives the reader a file with an XML declaration and no element at all.
constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Both arguments are pasted in as they are, with no escaping, so a caller has to pass valid XML:
// attribute values already quoted, child elements already closed. Empty children still give a
// start tag and an end tag around nothing.
std::string Job(const std::string& rootAttributes, const std::string& children) {
  return std::string(kHeader) + "<job_def " + rootAttributes + ">" + children + "</job_def>\n";
}

// Fixture that turns a text into a real file and loads it. The reader belongs to the fixture while
// the kit belongs to the test, so a pointer taken through readerOut is good only until the next
// Load, and should be used only while the kit it was loaded into is alive.
class JobFileReaderTest : public keepline::testing::MachineRootTest {
 protected:
  // The base class comes first because HOME is pointed at the private root, which has to exist
  // before its path can be asked for.
  void SetUp() override {
    MachineRootTest::SetUp();
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
  }
  // The reverse order of SetUp: the HOME guard goes before the base class tears down the root
  // whose path it carries.
  void TearDown() override {
    m_home.reset();
    MachineRootTest::TearDown();
  }
  // Loads `text` into the kit's document; answers LoadJobFile's result.
  int Load(CSampleKit& kit, const std::string& text, CJobFileReader** readerOut = nullptr) {
    // The running number gives every load of one test its own file, job0.bjf, job1.bjf and so on,
    // so no case reads what an earlier one wrote.
    const std::string path = Root().Under("job" + std::to_string(m_files++) + ".bjf");
    WriteWholeFile(path, text);
    m_reader = std::make_unique<CJobFileReader>(kit.Doc(), kit.Environment());
    // Handed out before the load, so the caller has a usable reader even when LoadJobFile answers
    // 0.
    if (readerOut) *readerOut = m_reader.get();
    return m_reader->LoadJobFile(CString(platform::FromUtf8(path)));
  }

  // Held by pointer so that its life can start after the base SetUp and end before the base
  // TearDown; a plain member would fit neither.
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::unique_ptr<CJobFileReader> m_reader;
  int m_files = 0;
};

// Each case loads one small file into a fresh kit and then checks only the fields its text is
// about. With a kit per case, a value left in the document by one file cannot make the next case
// pass.
TEST_F(JobFileReaderTest, EdgeCasesOfReading) {
  const std::string source = "<source><host name=\"PC\" ip=\"1.2.3.4\"><filesystem><node path=\"C:\\Data\\\"/>"
                             "</filesystem></host></source>";
  // The destination names the set file, not just its folder. The share cases below show what
  // becomes of that last part.
  const std::string local = "<destination host=\"PC\" ip=\"1.2.3.4\"><path value=\"G:\\Sets\\Job.QBS\"/></destination>";
  struct Case {
    const char* what;
    std::string file;
    std::function<void(CSampleKit&)> check;
  };
  const Case cases[] = {
      {"no minor_type: a file backup of type 0", Job("major_type=\"standard\"", source + local),
       [](CSampleKit& k) {
         EXPECT_EQ(k.Doc().m_jobKind, kJobKindFileBackup);
         EXPECT_EQ(k.Doc().m_backupType, 0u);
       }},
      {"three recipients", Job("major_type=\"standard\"", source + local + "<notification email=\"a@x;b@x;c@x\"/>"),
       [](CSampleKit& k) {
         // Only the first semicolon splits: a@x goes into the first field and everything behind it
         // stays joined as b@x;c@x in the second.
         EXPECT_EQ(k.Doc().m_options.recipients1, u"a@x");
         EXPECT_EQ(k.Doc().m_options.recipients2, u"b@x;c@x");
       }},
      {"no key_size: not encrypted",
       Job("major_type=\"standard\" password=\"" + platform::ToUtf8(EncodePassword(u"pw").str()) + "\"", source + local),
       [](CSampleKit& k) {
         // The key size alone turns encryption on. A password without one still sets usePassword,
         // and the encoded text from the file comes back as the plain pw.
         EXPECT_EQ(k.Doc().m_options.encrypt, 0);
         EXPECT_EQ(k.Doc().m_options.usePassword, 1u);
         EXPECT_EQ(k.Doc().m_options.password, u"pw");
       }},
      {"key_size 128", Job("major_type=\"standard\" key_size=\"128\"", source + local),
       [](CSampleKit& k) {
         EXPECT_EQ(k.Doc().m_options.encrypt, 1);
         // The document keeps a code for the size, not the size: key_size 128 is code 0. That is
         // why encrypt is checked as well, since a code of 0 does not mean that encryption is off.
         EXPECT_EQ(k.Doc().m_options.keySizeCode, 0u);
       }},
      {"contain_data compared as written",
       Job("major_type=\"standard\"", source + local + "<optical_disk contain_data=\"Overwrite\"/>"),
       [](CSampleKit& k) { EXPECT_EQ(k.Doc().m_options.fileDisc.containData, kContainDataAppend); }},
      {"prompt is ask", Job("major_type=\"standard\"", source + local + "<optical_disk contain_data=\"prompt\"/>"),
       [](CSampleKit& k) { EXPECT_EQ(k.Doc().m_options.fileDisc.containData, kContainDataAsk); }},
      {"an FTP path goes to the FTP reader",
       Job("major_type=\"standard\"", source +
                                          "<destination><path value=\"/up/sets\\Job.QBS\"/></destination>"
                                          "<ftp host=\"ftp.x\" user=\"u\" password=\"" +
                                          platform::ToUtf8(EncodePassword(u"fp").str()) + "\" port=\"2100\"/>"),
       [](CSampleKit& k) {
         // The path /up/sets\Job.QBS has to land in the FTP site and leave the ordinary
         // destinations empty. The part after the backslash is the set file and is cut off, which
         // leaves /up/sets as the site's only child.
         CLoadedJobItems& items = *k.Doc().GetLoadedJobItems();
         EXPECT_TRUE(items.GetBackupDestinations().empty());
         // An assertion that stops the check here, because the lines below dereference the site
         // and then index its children.
         ASSERT_TRUE(items.m_ftpSite);
         EXPECT_EQ(k.Doc().m_options.ftpPassword, u"fp");
         EXPECT_EQ(k.Doc().m_options.ftpPort, 2100u);
         ASSERT_EQ(items.m_ftpSite->Children().size(), 1u);
         EXPECT_EQ(items.m_ftpSite->Children()[0]->GetPath(), u"/up/sets");
       }},
      {"an unmapped share stays a share",
       Job("major_type=\"standard\"", source + "<destination><path value=\"\\\\SRV\\Sets\\Job.QBS\"/></destination>"),
       [](CSampleKit& k) {
         CLoadedJobItems& items = *k.Doc().GetLoadedJobItems();
         EXPECT_FALSE(items.m_ftpSite);
         ASSERT_EQ(items.GetBackupDestinations().size(), 1u);
         // The file name is dropped and the UNC form kept: \\SRV\Sets\Job.QBS becomes \\SRV\Sets,
         // with the kind of a network drive although no drive letter is involved.
         EXPECT_EQ(items.GetBackupDestinations()[0]->GetPath(), u"\\\\SRV\\Sets");
         EXPECT_EQ(items.GetBackupDestinations()[0]->GetKind(), CLocationNode::kKindNetworkDrive);
       }},
      {"a mapped share is its drive again",
       Job("major_type=\"standard\"", source + "<destination><path value=\"\\\\NAS\\Backups\\W\\Job.QBS\"/></destination>"),
       [](CSampleKit& k) {
         CLoadedJobItems& items = *k.Doc().GetLoadedJobItems();
         ASSERT_EQ(items.GetBackupDestinations().size(), 1u);
         // This rests on the kit mapping \\NAS\Backups to Z:. The share part is replaced by the
         // drive, W stays as the folder and Job.QBS is dropped, which gives Z:\W.
         EXPECT_EQ(items.GetBackupDestinations()[0]->GetPath(), u"Z:\\W");
       }},
      {"monthly day", Job("major_type=\"standard\"", source + local + "<schedule category=\"monthly\" day=\"31\" weekday=\"65\"/>"),
       [](CSampleKit& k) {
         EXPECT_EQ(k.Doc().m_backupSchedule.category, kScheduleMonthly);
         // The one day attribute fills both day and monthlyDay.
         EXPECT_EQ(k.Doc().m_backupSchedule.day, 31u);
         EXPECT_EQ(k.Doc().m_backupSchedule.monthlyDay, 31u);
         // The weekday attribute is a bit mask with one bit for each entry of the array: 65 is 1 +
         // 64, so bits 0 and 6 are set and entry 1 stays 0.
         EXPECT_EQ(k.Doc().m_backupSchedule.weekdays[0], 1u);
         EXPECT_EQ(k.Doc().m_backupSchedule.weekdays[6], 1u);
         EXPECT_EQ(k.Doc().m_backupSchedule.weekdays[1], 0u);
       }},
      {"image restore of a disk",
       Job("major_type=\"image\" minor_type=\"restore\" name=\"R\"",
           "<source><host name=\"L\" ip=\"L\"><filesystem><node path=\"G:\\D.QPS\"/></filesystem></host></source>"
           "<destination ip=\"L\"><path hd_number=\"2\"/><path value=\"\\Device\\Harddisk0\\Partition1\"/></destination>"),
       [](CSampleKit& k) {
         CLoadedJobItems& items = *k.Doc().GetLoadedJobItems();
         // The destination holds two paths, a disk number and a partition device. The disk number
         // wins, so the target disk is 2 and the target path stays empty.
         EXPECT_EQ(items.m_targetDiskNumber, 2);
         EXPECT_TRUE(items.m_restoreTargetPath.IsEmpty());
         // Unlike the destination of a backup, the source of an image restore keeps its file name,
         // because the image file itself is what gets restored.
         EXPECT_EQ(items.m_restoreSetPath, u"G:\\D.QPS");
         EXPECT_EQ(k.Doc().m_restoreKind, 1u);
         EXPECT_EQ(k.Doc().m_restoreJobName, u"R");
       }},
      {"restore to the original place",
       Job("major_type=\"standard\" minor_type=\"restore\" replace=\"0\"", source + "<destination ip=\"\" host=\"\"/>"
           "<schedule category=\"once\" year=\"2024\" month=\"6\" day=\"30\" hour=\"8\"/>"),
       [](CSampleKit& k) {
         // A destination whose ip and host are both empty and which has no path means the original
         // place.
         EXPECT_FALSE(k.Doc().m_restoreToOtherLocation);
         EXPECT_EQ(k.Doc().m_restore.replace, 0u);
         // The schedule of a restore job is read into m_restoreSchedule, not into the backup
         // schedule that the monthly case looks at.
         EXPECT_EQ(k.Doc().m_restoreSchedule.hour, 8u);
         EXPECT_EQ(k.Doc().m_restoreSchedule.category, kScheduleOnce);
       }},
      {"restore elsewhere",
       Job("major_type=\"standard\" minor_type=\"restore\"",
           source + "<destination host=\"LAPTOP\" ip=\"10.0.0.4\"><path value=\"D:\\Out\"/></destination>"),
       [](CSampleKit& k) {
         EXPECT_TRUE(k.Doc().m_restoreToOtherLocation);
         // The target computer is taken from host, not from ip. The path is used whole as a
         // folder, so its last part, Out, is not cut off like the set file of a backup.
         EXPECT_EQ(k.Doc().m_restoreTargetComputer, u"LAPTOP");
         EXPECT_EQ(k.Doc().m_restoreTargetFolder, u"D:\\Out");
       }},
      {"migration of low priority",
       Job("major_type=\"migrate\" name=\"M\"",
           "<source><host ip=\"127.0.0.1\" name=\"PC\"><filesystem><node path=\"Z:\\Sets\"/></filesystem></host></source>"
           "<destination ip=\"127.0.0.1\"><path value=\"E:\\\"/></destination>"
           "<migration action=\"copy\" mode=\"low\" idle_time=\"5\" retry_time=\"7\" priority=\"1\"/>"),
       [](CSampleKit& k) {
         EXPECT_EQ(k.Doc().m_options.migrationAction, 1u);
         // The word low is stored as mode 1. Idle time and retry time have different numbers, 5
         // and 7, so a mix-up of the two would show.
         EXPECT_EQ(k.Doc().m_migration.mode, 1u);
         EXPECT_EQ(k.Doc().m_migration.idleTime, 5u);
         EXPECT_EQ(k.Doc().m_migration.retryTime, 7u);
         EXPECT_EQ(k.Doc().GetLoadedJobItems()->m_migrationSourceKind, 6);
       }},
  };
  for (const Case& c : cases) {
    CSampleKit kit;
    // The case is named by hand here because the trace starts only on the next line. A failure
    // ends the whole test, while a failed assertion inside check leaves only that lambda and the
    // loop goes on.
    ASSERT_EQ(Load(kit, c.file), 1) << c.what;
    SCOPED_TRACE(c.what);
    c.check(kit);
  }
}

// Loading a restore job must call the restore page's job-loaded hook exactly once, with true for a
// file restore and false for an image restore. A backup job must not call it.
TEST_F(JobFileReaderTest, ARestoreJobIsHandedToTheRestorePageAfterItIsShown) {
  const std::string source = "<source><host name=\"PC\" ip=\"1.2.3.4\"><filesystem><node path=\"C:\\Data\\\"/>"
                             "</filesystem></host></source>";
  const struct {
    const char* what;
    std::string file;
    // The expected arguments of the calls, in order; an empty list means that no call may come.
    std::vector<bool> loaded;
  } cases[] = {
      {"file restore", Job("major_type=\"standard\" minor_type=\"restore\"", source + "<destination ip=\"\" host=\"\"/>"),
       {true}},
      {"image restore",
       Job("major_type=\"image\" minor_type=\"restore\" name=\"R\"",
           "<source><host name=\"L\" ip=\"L\"><filesystem><node path=\"G:\\D.QPS\"/></filesystem></host></source>"
           "<destination ip=\"L\"><path hd_number=\"2\"/></destination>"),
       {false}},
      {"a backup job is none of its business", Job("major_type=\"standard\" name=\"B\"", source), {}},
  };
  for (const auto& c : cases) {
    CSampleKit kit;
    CJobFileReader* reader = nullptr;
    ASSERT_EQ(Load(kit, c.file, &reader), 1) << c.what;
    EXPECT_EQ(c.loaded, kit.restoreView.jobLoadedCalls) << c.what;
    // The hook is the only call wanted: a refresh of the page on top of it would fail here.
    EXPECT_EQ(0, kit.restoreView.refreshCalls) << c.what;
    // A restore job's kind is a backup kind; the reader says which it was,
    // so a save replaces a job of the same sort only.
    EXPECT_EQ(reader->LoadedRestoreJob(), !c.loaded.empty()) << c.what;
    // A file that does not load is no restore job either.
    EXPECT_EQ(reader->LoadJobFile(CString(u"C:\\no-such-folder\\job.bjf")), 0) << c.what;
    EXPECT_FALSE(reader->LoadedRestoreJob()) << c.what;
  }
}

// Each text breaks one limit or is no job at all, and each must give 0, a single message and an
// unchanged document. Values read before the bad one was met must therefore not reach the
// document.
TEST_F(JobFileReaderTest, HostileFilesAreRefusedWith57719AndTheDocumentIsLeftAsItWas) {
  // Port 99999 is above 65535, there is no month 13, and the span size 8589934592 is 2 to the
  // power of 33, too large for 32 bits. The last text passes its length of 16 because it contains
  // zero bytes; without the length the string would end at the first of them.
  const std::map<std::string, std::string> files = {
      {"port", Job("major_type=\"standard\" name=\"Hostile\"", "<ftp port=\"99999\"/>")},
      {"month", Job("major_type=\"standard\" name=\"Hostile\"", "<schedule month=\"13\"/>")},
      {"span", Job("major_type=\"standard\" name=\"Hostile\" span_size=\"8589934592\"", "")},
      {"attribute", Job("major_type=\"standard\" description=\"" + std::string(40000, 'd') + "\"", "")},
      {"no root", kHeader},
      {"garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
  };
  for (const auto& [what, text] : files) {
    CSampleKit kit;
    // A name that none of the files uses. Several of them call their job Hostile, so a partial
    // load would replace it.
    kit.Doc().m_backupJobName = u"Before";
    // Copies, not references: they have to keep the state from before the load to be worth
    // comparing afterwards.
    const BackupOptions options = kit.Doc().m_options;
    const JobSchedule schedule = kit.Doc().m_backupSchedule;
    const DWORD kind = kit.Doc().m_jobKind;
    EXPECT_EQ(Load(kit, text), 0) << what;
    EXPECT_EQ(kit.Ui().MessageIds(), std::vector<UINT>{kMsgJobFileNotLoaded}) << what;
    EXPECT_EQ(kit.Doc().m_backupJobName, u"Before") << what;
    EXPECT_TRUE(kit.Doc().m_options == options) << what;
    EXPECT_TRUE(kit.Doc().m_backupSchedule == schedule) << what;
    EXPECT_EQ(kit.Doc().m_jobKind, kind) << what;
    // Even an empty set of loaded items counts as a trace of the failed load.
    EXPECT_FALSE(kit.Doc().HasLoadedJobItems()) << what;
  }
}

// A missing source or destination is no reason to refuse a file: the load answers 1, and the
// reader's warning says what is absent.
TEST_F(JobFileReaderTest, AJobWithoutWhatItsKindNeedsLoadsWithAWarningNamingIt) {
  struct Case {
    const char* what;
    std::string file;
    // Only a part of the warning, found by search, so the wording around it may change without
    // breaking the test.
    const char* warning;
  };
  const Case cases[] = {
      {"file backup without sources", Job("major_type=\"standard\"", "<destination><path value=\"G:\\S\\J.QBS\"/></destination>"),
       "names no source"},
      {"file backup without a destination",
       Job("major_type=\"standard\"", "<source><host name=\"PC\"><filesystem><node path=\"C:\\\"/></filesystem></host></source>"),
       "names no destination path"},
      {"image restore without a target", Job("major_type=\"image\" minor_type=\"restore\"", ""), "names no image file"},
      {"migration without a destination",
       Job("major_type=\"migrate\"", "<source><host name=\"PC\"><filesystem><node path=\"G:\\S\"/></filesystem></host></source>"),
       "names no destination path"},
  };
  for (const Case& c : cases) {
    CSampleKit kit;
    CJobFileReader* reader = nullptr;
    ASSERT_EQ(Load(kit, c.file, &reader), 1) << c.what;
    EXPECT_NE(platform::ToUtf8(reader->Warning().str()).find(c.warning), std::string::npos)
        << c.what << ": " << platform::ToUtf8(reader->Warning().str());
    // Stops the test before messages[0] is read from an empty list.
    ASSERT_FALSE(kit.Ui().messages.empty()) << c.what;
    EXPECT_EQ(kit.Ui().messages[0].style, kMbIconWarning) << c.what;
  }
}

// A continuous job object as the service's proxy would answer.
class FakeFiles : public IFileCollection {
 public:
  std::vector<CString> names;
  LONG Count() override { return static_cast<LONG>(names.size()); }
  // Positions count from 1, as in automation collections. Position 0 or one past the end makes
  // at() throw, so a reader that counts wrongly fails loudly.
  CString Item(LONG i) override { return names.at(static_cast<size_t>(i - 1)); }
};
class FakeDirectory : public IDirectorySource {
 public:
  CString path;
  FakeFiles files;
  CString Path() override { return path; }
  // The pointer leads into this object, which stays the owner; the reader must not free it.
  IFileCollection* Files() override { return &files; }
};
class FakeDirectories : public IDirectoryCollection {
 public:
  // The directories are held by value, so resizing this vector invalidates pointers that Item
  // handed out. The test sizes it once, before the reader sees it.
  std::vector<FakeDirectory> items;
  LONG Count() override { return static_cast<LONG>(items.size()); }
  // Also counted from 1, but a position out of range gives null here instead of an exception.
  IDirectorySource* Item(LONG i) override { return i >= 1 && i <= Count() ? &items[static_cast<size_t>(i - 1)] : nullptr; }
};
class FakeSchedule : public ISchedule {
 public:
  LONG category = 4;
  DATE start = 0;
  // Hours in the upper 16 bits, minutes in the lower 16.
  LONG every = 0;
  BYTE weekday = 0;
  WORD day = 0;
  LONG Category() override { return category; }
  DATE StartAt() override { return start; }
  LONG EveryTime() override { return every; }
  BYTE Weekday() override { return weekday; }
  WORD Day() override { return day; }
};
// Most answers are fixed; revision, directories and schedule are open for a test to set.
class FakeJob : public IJob {
 public:
  LONG revision = 0;
  FakeDirectories directories;
  FakeSchedule schedule;
  CString Name() override { return u"Watch"; }
  CString Description() override { return u"Documents as they change"; }
  LONG Revision() override { return revision; }
  // Blanks only: the reader has to treat this as no script, which the test sees as a script switch
  // of 0.
  CString PreJobScript() override { return u"  "; }
  CString PostJobScript() override { return u"C:\\after.cmd"; }
  VARIANT_BOOL RetainFullPath() override { return kVariantFalse; }
  VARIANT_BOOL SynchDeletion() override { return kVariantTrue; }
  void GetFilterPattern(VARIANT_BOOL& include, CString& pattern) override {
    include = kVariantTrue;
    pattern = u"*.doc";
  }
  CString Destination() override { return u"G:\\Mirror"; }
  IDirectoryCollection* Directories() override { return &directories; }
  ISchedule* Schedule() override { return &schedule; }
};

// No file is involved: the reader is built directly and takes its values from the fake object,
// with the results landing in the same document fields that a file backup uses.
TEST_F(JobFileReaderTest, AContinuousJobIsReadFromItsJobObject) {
  FakeJob job;
  job.revision = 5;
  // One directory with files and one without, because the two are listed differently: the first
  // gives a source for each file, the second a single source for itself.
  job.directories.items.resize(2);
  job.directories.items[0].path = u"C:\\Docs";
  job.directories.items[0].files.names = {CString(u"a.txt"), CString(u"b.txt")};
  job.directories.items[1].path = u"C:\\Mail";
  // 2024-03-07 09:00:00, a start on the full hour.
  job.schedule.start = 45358.375;
  // This is 131102, which has to come apart again as 2 hours and 30 minutes.
  job.schedule.every = (2 << 16) | 30;
  job.schedule.weekday = 0;
  // Differs on purpose from the 7th in the start date, so the check can tell monthlyDay, which
  // takes this 12, from day, which takes the 7.
  job.schedule.day = 12;
  CSampleKit kit;
  CJobFileReader reader(kit.Doc(), kit.Environment());
  reader.ReadContinuousJob(&job);
  CTarvik32Doc& doc = kit.Doc();
  EXPECT_EQ(doc.m_backupJobName, u"Watch");
  // An ordinary revision number gives mode 2 and is itself the count.
  EXPECT_EQ(doc.m_revisionMode, 2u);
  EXPECT_EQ(doc.m_revisionCount, 5u);
  EXPECT_EQ(doc.m_options.scriptSwitch[kScriptPreContinuous], 0u);
  EXPECT_EQ(doc.m_options.scriptSwitch[kScriptPostContinuous], 1u);
  EXPECT_EQ(doc.m_options.retainFullPath, 0u);
  EXPECT_EQ(doc.m_options.syncDeletion, 1u);
  EXPECT_EQ(doc.m_options.filterAction, 1u);
  EXPECT_EQ(doc.m_options.filterTypes, u"*.doc");
  EXPECT_EQ(doc.m_continuousDestination, u"G:\\Mirror");
  CStringList& sources = doc.GetLoadedJobItems()->m_continuousSources;
  // Two files and one whole directory make three. The count is asserted first because the
  // positions below would otherwise not exist.
  ASSERT_EQ(sources.GetCount(), 3);
  EXPECT_EQ(sources.GetAt(sources.FindIndex(0)), u"C:\\Docs\\a.txt");
  // A directory without files is listed as itself, with a backslash added at its end.
  EXPECT_EQ(sources.GetAt(sources.FindIndex(2)), u"C:\\Mail\\");
  const JobSchedule& s = doc.m_backupSchedule;
  EXPECT_EQ(s.category, 4u);
  EXPECT_EQ(s.year, 2024u);
  EXPECT_EQ(s.month, 3u);
  EXPECT_EQ(s.day, 7u);
  EXPECT_EQ(s.hour, 9u);
  EXPECT_EQ(s.minute, 0u);
  EXPECT_EQ(s.everyHour, 2u);
  EXPECT_EQ(s.everyMinute, 30u);
  EXPECT_EQ(s.monthlyDay, 12u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(s.weekdays[i], 1u) << i;  // Weekday 0 is every day

  // Revisions 255 and 0 are the two special modes; a job without its
  // object reads nothing.
  for (const auto& [revision, mode] : {std::pair{255, 1u}, std::pair{0, 3u}}) {
    // The same job and document are used again, so the mode from the round before has to be
    // overwritten.
    job.revision = revision;
    reader.ReadContinuousJob(&job);
    EXPECT_EQ(doc.m_revisionMode, mode) << revision;
  }
  doc.m_backupJobName = u"kept";
  reader.ReadContinuousJob(nullptr);
  EXPECT_EQ(doc.m_backupJobName, u"kept");
}

// An automation date counts days from 1899-12-30, with the time of day as the fraction. The table
// covers that zero day, both sides of it, a leap day, and two values that have no date.
TEST(AutomationDateTest, DatesConvertAndImpossibleOnesAreRefused) {
  struct Case {
    DATE date;
    bool valid;
    int year, month, day, hour, minute, second;
  };
  // For a negative date the fraction still counts forward from midnight: -1.25 is one day back,
  // 1899-12-29, and then a quarter of a day on, so 06:00 and not 18:00 of the day before. In
  // 45358.375 the fraction is 9 of 24 hours.
  const Case cases[] = {
      {0.0, true, 1899, 12, 30, 0, 0, 0},
      {2.5, true, 1900, 1, 1, 12, 0, 0},
      {45358.375, true, 2024, 3, 7, 9, 0, 0},
      {45351.0, true, 2024, 2, 29, 0, 0, 0},
      {-1.25, true, 1899, 12, 29, 6, 0, 0},
      {1e12, false, 0, 0, 0, 0, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SYSTEMTIME t{};
    ASSERT_EQ(DateToSystemTime(c.date, t), c.valid) << c.date;
    // The zeros in the table for refused dates are only fillers; what t holds after a refusal is
    // not checked.
    if (!c.valid) continue;
    EXPECT_EQ(t.wYear, c.year) << c.date;
    EXPECT_EQ(t.wMonth, c.month) << c.date;
    EXPECT_EQ(t.wDay, c.day) << c.date;
    EXPECT_EQ(t.wHour, c.hour) << c.date;
    EXPECT_EQ(t.wMinute, c.minute) << c.date;
    EXPECT_EQ(t.wSecond, c.second) << c.date;
  }
}

}  // namespace
