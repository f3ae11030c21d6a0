// The start page over the sample restore documents: the count-down on a
// fake timer (100 ticks, Stop with No and Yes, the page hidden), the job
// files it saves through the real job file writers (equal to the expected
// restore files, and accepted by xmllint), the refusals, the edited job
// replaced only after the new one is saved, and the job of what was marked
// in a set's contents.
#include "vaultdesk/restore/pages/RestorePageStrings.h"
#include "vaultdesk/restore/pages/RestoreStartPage.h"
#include "vaultdesk/restore/pages/tests/RestorePagesTestSupport.h"

#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "vaultdesk/locations/BackupContents.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"
#include "jobdef/document/DeskStrings.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vaultdesk::restore;
using restore_pages_test::FakeTimer;
using restore_pages_test::OptionControls;
using restore_pages_test::StartControls;
using restore_pages_test::TestHost;
using keepline::testing::ReadWholeFile;

using restore_pages_test::U8;

// The document's writer saving to a Save As path of the test's, so the
// bytes equal what the job file tool writes; records what it was asked.
class SaveAsWriter : public IDocumentJobWriter {
 public:
  SaveAsWriter(CTarvik32Doc& doc, const JobFileEnvironment& env, std::string path, std::vector<std::string>& log,
               bool fail)
      : m_writer(doc, env), m_path(std::move(path)), m_log(log), m_fail(fail) {}
  BOOL WriteFileBackupJob(const CString&) override { return FALSE; }
  BOOL WriteImageBackupJob(const CString&) override { return FALSE; }
  BOOL WriteMigrationJob(const CString&) override { return FALSE; }
  BOOL WriteRestoreJob(const CString& path) override {
    m_log.push_back("write " + U8(path));
    // A store that fails saves nothing and leaves no path.
    if (m_fail) return FALSE;
    const CString windows = *platform::ToWindowsPath(m_path);
    return m_writer.WriteRestoreJob(windows);
  }
  BOOL WriteImageRestoreJob(const CString&) override {
    m_log.push_back("write image");
    return FALSE;
  }

 private:
  CJobFileWriter m_writer;
  std::string m_path;
  std::vector<std::string>& m_log;
  bool m_fail;
};

class RestoreStartPageTest : public keepline::testing::MachineRootTest {
 public:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
    m_out = Root().Under("var/lib/out");
    fs::create_directories(m_out);
  }
  void TearDown() override {
    m_page.reset();
    m_kit.reset();
    m_home.reset();
    MachineRootTest::TearDown();
  }

  // The kit as sample `name`, and the page over it.
  void Make(const std::string& sample, const std::string& file) {
    m_page.reset();
    m_kit = std::make_unique<CSampleKit>();
    m_controls = StartControls();
    ASSERT_TRUE(BuildSampleJob(*m_kit, sample));
    m_file = m_out + "/" + file;
    RestoreStartServices services;
    services.jobNameExists = [this](const CString& name, int exceptId) {
      m_log.push_back("name " + U8(name) + " except " + std::to_string(exceptId));
      return (!takenName.empty() && U8(name) == takenName) || (takenIf && takenIf(U8(name)));
    };
    services.deleteJobAndWait = [this](int id) {
      m_log.push_back("delete " + std::to_string(id));
      return deleteResult;
    };
    services.showJobFile = [this](const CString& path) { m_log.push_back("show " + U8(path)); };
    services.sendJob = [this](const CString& path) {
      m_log.push_back("send " + U8(path));
      return sendResult;
    };
    services.writerFactory = [this](CTarvik32Doc& doc) -> std::unique_ptr<IDocumentJobWriter> {
      m_log.push_back("writer sees id " + std::to_string(doc.m_jobId));
      return std::make_unique<SaveAsWriter>(doc, m_kit->Environment(), m_file, m_log,
                                            failSave);
    };
    services.editedJobId = [this] { return editedId; };
    RestoreStepContext context{&m_kit->Doc(), &m_host, &m_kit->Ui(), {}};
    m_page = std::make_unique<CRestoreStartPage>(context, m_controls, m_timer, std::move(services));
  }
  // Delivers up to `n` ticks while the timer runs; answers how many.
  int Tick(int n) {
    int delivered = 0;
    for (; delivered < n && m_timer.running; ++delivered) m_page->OnTimer();
    return delivered;
  }
  CString Text(int id) const { return m_controls.base.GetText(id); }
  std::string Expected(const std::string& name) { return ReadWholeFile(std::string(JOBFILES_EXPECTED_DIR) + "/" + name); }
  bool Sent() const {
    for (const auto& line : m_log)
      if (line.rfind("send ", 0) == 0) return true;
    return false;
  }

  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::string m_out, m_file;
  std::unique_ptr<CSampleKit> m_kit;
  TestHost m_host;
  StartControls m_controls;
  FakeTimer m_timer;
  std::unique_ptr<CRestoreStartPage> m_page;
  std::vector<std::string> m_log;
  std::string takenName;
  std::function<bool(const std::string&)> takenIf;
  int deleteResult = 1;
  int sendResult = 0;
  int editedId = 0;
  bool failSave = false;
};

// Left alone, the page counts 59 ... 0 over 100 ticks of 600 ms, keeps the
// step buttons still meanwhile, and starts on the tick after; the job file
// is the expected one, listed, the jobs page shown and the job sent.
TEST_F(RestoreStartPageTest, TheCountDownStartsTheJobWhoseFileIsTheExpectedOne) {
  struct Case {
    const char* sample;
    const char* expected;
    std::function<void(CSampleKit&)> change;
  };
  const Case cases[] = {
      {"restore_original", "restore_original.bjf", {}},
      {"restore_elsewhere", "restore_elsewhere.bjf", {}},
      // Once at 2007-01-31 23:15:00, chosen on the options page.
      {"restore_elsewhere", "restore_once.bjf",
       [](CSampleKit& kit) {
         TestHost host;
         OptionControls controls;
         CRestoreOptionPage options(RestoreStepContext{&kit.Doc(), &host, &kit.Ui(), {}}, controls, [] { return false; });
         options.Refresh();
         options.OnCommand(option_ids::kOnce, vaultdesk::options::kNotifyClicked);
         controls.times[option_ids::kDate] = SYSTEMTIME{2007, 1, 0, 31, 0, 0, 0, 0};
         controls.times[option_ids::kTime] = SYSTEMTIME{2024, 5, 0, 2, 23, 15, 0, 0};
         options.OnCommand(option_ids::kDate, vaultdesk::options::kNotifyChanged);
         kit.Doc().m_restoreJobName = u"Restore Once";
       }},
      // An accumulative set forces replace mode 3.
      {"restore_original", "restore_accumulative.bjf",
       [](CSampleKit& kit) {
         kit.Doc().m_accumulativeRestore = 1;
         kit.Doc().m_restore.replace = 3;
         kit.Doc().m_restoreSchedule.category = 1;
         kit.Doc().m_restoreJobName = u"Restore Accumulative";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    m_log.clear();
    m_host.busy = 0;
    Make(c.sample, c.expected);
    if (c.change) c.change(*m_kit);
    m_page->OnShow(true);
    EXPECT_EQ(m_host.busy, 1);
    EXPECT_TRUE(m_timer.running);
    EXPECT_EQ(m_timer.period, 600);
    EXPECT_EQ(m_controls.ranges[start_ids::kCountDownBar], 100);
    EXPECT_EQ(m_controls.progress[start_ids::kCountDownBar], 100);
    EXPECT_EQ(Text(start_ids::kStatus), RestorePageString(kTextCountDownHint));
    EXPECT_EQ(Text(start_ids::kJobName), m_kit->Doc().m_restoreJobName);
    // The summary: one line per chosen entry, with its computer, as the
    // Linux path it names.
    EXPECT_EQ(U8(Text(start_ids::kSummary)), "(WORKSTATION7) " + Root().OnC("Data/Letters/") + "\n");
    EXPECT_EQ(Text(start_ids::kTarget), m_kit->Doc().m_restoreToOtherLocation
                                            ? u"(LAPTOP2) " + m_kit->Doc().m_restoreTargetFolder
                                            : RestorePageString(kTextOriginalPlace));
    EXPECT_EQ(Text(start_ids::kSchedule), RestorePageString(m_kit->Doc().m_restoreSchedule.category == 1
                                                                ? kTextScheduleNow
                                                                : kTextScheduleOnce));
    EXPECT_TRUE(Text(start_ids::kSourceKind).IsEmpty());
    std::vector<int> seconds;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(Tick(1), 1) << i;
      int s = -1;
      sscanf(U8(Text(start_ids::kCountDownText)).c_str(), "The restore starts in %d", &s);
      seconds.push_back(s);
    }
    EXPECT_EQ(seconds.front(), 59);
    EXPECT_EQ(seconds.back(), 0);
    EXPECT_TRUE(std::is_sorted(seconds.rbegin(), seconds.rend()));
    EXPECT_FALSE(fs::exists(m_file)) << "nothing starts before the count-down has run out";
    EXPECT_EQ(Tick(1), 1);
    EXPECT_FALSE(m_timer.running);
    EXPECT_EQ(m_host.busy, 0);
    ASSERT_TRUE(fs::exists(m_file));
    EXPECT_EQ(ReadWholeFile(m_file), Expected(c.expected));
    const std::string windows = U8(m_kit->Doc().m_jobFilePath);
    EXPECT_EQ(m_log.back(), "send " + windows);
    EXPECT_EQ(m_log[m_log.size() - 2], "show " + windows);
    EXPECT_EQ(m_kit->Ui().pagesShown, std::vector<UINT>{kCmdJobsPage});
    const auto lint = keepline::testing::RunProgram({"xmllint", "--noout", m_file});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
  }
}

// Stop and No goes on from where it stood; Stop and Yes stops with the
// time; a hidden page never starts a job by itself.
TEST_F(RestoreStartPageTest, StopAndHidingTheCountDown) {
  Make("restore_original", "stopped.bjf");
  m_page->OnShow(true);
  ASSERT_EQ(Tick(30), 30);
  m_kit->Ui().messageAnswers = {kIdNo};
  m_page->OnCommand(start_ids::kStop, vaultdesk::options::kNotifyClicked);
  EXPECT_EQ(m_kit->Ui().MessageIds(), std::vector<UINT>{kMsgStopCountDown});
  EXPECT_TRUE(m_timer.running);
  EXPECT_EQ(m_host.busy, 1);
  EXPECT_EQ(m_page->Position(), 70) << "the count-down goes on where it stood";
  ASSERT_EQ(Tick(20), 20);
  EXPECT_EQ(m_page->Position(), 50);

  m_kit->Ui().messageAnswers = {kIdYes};
  const SYSTEMTIME before = m_kit->Doc().LocalNow();
  m_page->OnCommand(start_ids::kStop, vaultdesk::options::kNotifyClicked);
  const SYSTEMTIME after = m_kit->Doc().LocalNow();
  EXPECT_FALSE(m_timer.running);
  EXPECT_EQ(m_host.busy, 0);
  EXPECT_FALSE(m_controls.base.IsEnabled(start_ids::kStop));
  auto stopped = [](const SYSTEMTIME& t) {
    CString text;
    text.Format(RestorePageString(kTextStopped).GetString(), t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute);
    return text;
  };
  const CString status = Text(start_ids::kStatus);
  EXPECT_TRUE(status == stopped(before) || status == stopped(after)) << U8(status);
  EXPECT_FALSE(fs::exists(m_file));

  // Shown again: a new count-down; hidden half-way: it stops for good.
  m_page->OnShow(true);
  EXPECT_TRUE(m_controls.base.IsEnabled(start_ids::kStop));
  EXPECT_EQ(m_page->Position(), 100);
  ASSERT_EQ(Tick(60), 60);
  m_page->OnShow(false);
  EXPECT_FALSE(m_timer.running);
  EXPECT_EQ(m_host.busy, 0);
  EXPECT_EQ(Tick(200), 0);
  m_page->OnTimer();  // a tick already queued when the page was hidden
  EXPECT_FALSE(fs::exists(m_file));
  EXPECT_FALSE(Sent());
}

// What stops a start: each shows its message and saves nothing; a save
// that fails leaves the page stopped and sends nothing; a scheduler that
// refuses the job keeps it saved.
TEST_F(RestoreStartPageTest, RefusalsAndFailures) {
  struct Case {
    const char* what;
    std::function<void(RestoreStartPageTest&)> change;
    std::vector<UINT> messages;
    bool saved;
    bool sent;
  };
  const Case cases[] = {
      {"name of another job", [](RestoreStartPageTest& t) { t.takenName = "Restore Letters"; }, {kMsgJobNameTaken},
       false, false},
      {"empty name", [](RestoreStartPageTest& t) { t.m_controls.base.texts[start_ids::kJobName] = u"  "; },
       {kMsgJobNameInvalid}, false, false},
      {"name with a colon", [](RestoreStartPageTest& t) { t.m_controls.base.texts[start_ids::kJobName] = u"a:b"; },
       {kMsgJobNameInvalid}, false, false},
      {"Linux folder no drive maps",
       [](RestoreStartPageTest& t) {
         t.m_kit->Doc().m_restoreToOtherLocation = TRUE;
         t.m_kit->Doc().m_restoreTargetFolder = u"/nowhere/mapped/";
       },
       {kMsgUnmappedPath}, false, false},
      {"another folder, none typed",
       [](RestoreStartPageTest& t) {
         t.m_kit->Doc().m_restoreToOtherLocation = TRUE;
         t.m_kit->Doc().m_restoreTargetFolder.Empty();
       },
       {kMsgChooseTarget}, false, false},
      {"save fails", [](RestoreStartPageTest& t) { t.failSave = true; }, {}, false, false},
      {"scheduler refuses", [](RestoreStartPageTest& t) { t.sendResult = -1; }, {kMsgSchedulerRefused}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    takenName.clear();
    failSave = false;
    sendResult = 0;
    m_log.clear();
    Make("restore_original", std::string("refusal-") + std::to_string(&c - cases) + ".bjf");
    m_page->OnShow(true);
    c.change(*this);
    m_page->OnCommand(start_ids::kStartNow, vaultdesk::options::kNotifyClicked);
    EXPECT_FALSE(m_timer.running);
    EXPECT_EQ(m_host.busy, 0);
    EXPECT_EQ(m_kit->Ui().MessageIds(), c.messages);
    if (c.messages == std::vector<UINT>{kMsgUnmappedPath} && !m_kit->Ui().messages.empty()) {
      // The folder by name, and where a folder can be instead.
      const std::string text = U8(m_kit->Ui().messages.back().text);
      EXPECT_NE(text.find("/nowhere/mapped/"), std::string::npos) << text;
      EXPECT_NE(text.find(platform::ToUtf8(platform::UsableFolderList().str())), std::string::npos) << text;
    }
    EXPECT_EQ(fs::exists(m_file), c.saved);
    EXPECT_EQ(Sent(), c.sent);
    if (!c.saved) {
      EXPECT_TRUE(m_kit->Ui().pagesShown.empty());
    }
    if (std::string(c.what) == "save fails") {
      // The cancelled state, never "started".
      EXPECT_FALSE(m_controls.base.IsEnabled(start_ids::kStop));
      EXPECT_EQ(U8(Text(start_ids::kStatus)).rfind("The count-down was stopped", 0), 0u);
    }
  }
}

// A new job's name is made when the job is begun (at first, when the
// program starts), so a job saved since may have it, one made at that same
// moment. The page proposes a name no job has instead (the stamp of now,
// numbered while taken) and Start takes it. A name the user typed, or a
// loaded job's own, stays as it is.
TEST_F(RestoreStartPageTest, TheProposedNameOfANewJobIsOneNoJobHas) {
  const struct {
    const char* what;
    bool proposed;
    bool loaded;
  } cases[] = {
      {"proposed name of a new job", true, false},
      {"typed name", false, false},
      {"proposed name of a loaded job", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_log.clear();
    Make("restore_original", std::string("proposed-") + std::to_string(&c - cases) + ".bjf");
    CTarvik32Doc& doc = m_kit->Doc();
    if (c.proposed) doc.m_restoreJobName = doc.MakeDefaultJobName();
    const std::string old = U8(doc.m_restoreJobName);
    const std::string stampHead = U8(doc.ComputerName()) + "_";
    // The old name, every bare stamp and every stamp numbered 2 are taken.
    takenIf = [&](const std::string& name) {
      if (name == old) return true;
      if (name.rfind(stampHead, 0) != 0) return false;
      return name.size() == stampHead.size() + 15 || name.substr(name.size() - 2) == "_2";
    };
    m_host.jobLoaded = c.loaded;
    m_page->OnShow(true);
    const std::string shown = U8(Text(start_ids::kJobName));
    if (c.proposed && !c.loaded) {
      EXPECT_EQ(shown.rfind(stampHead, 0), 0u) << shown;
      EXPECT_EQ(shown.size(), stampHead.size() + 17) << shown;
      EXPECT_EQ(shown.substr(shown.size() - 2), "_3");
      EXPECT_EQ(U8(doc.m_restoreJobName), shown);
    } else {
      EXPECT_EQ(shown, old);
    }
    if (!c.loaded) {
      m_page->OnCommand(start_ids::kStartNow, vaultdesk::options::kNotifyClicked);
      EXPECT_EQ(m_kit->Ui().MessageIds(), c.proposed ? std::vector<UINT>{} : std::vector<UINT>{kMsgJobNameTaken});
      EXPECT_EQ(fs::exists(m_file), c.proposed);
    }
    m_page->OnShow(false);
  }
  m_host.jobLoaded = 0;
  takenIf = nullptr;
}

// An edited job is saved as a new one first; the old one is deleted only
// once that worked, and a failed save keeps the old job and its id.
// A restore job opened from the scheduler's own file is replaced: the name
// check leaves it out, the new file goes under the next free id whatever id
// the document holds, and the old job is deleted only once the new one was
// written and the scheduler took it. A job loaded from anywhere else
// replaces nothing, though the document may still hold an id.
TEST_F(RestoreStartPageTest, AnEditedJobIsReplacedOnlyAfterTheNewOneIsSavedAndSent) {
  const struct {
    const char* what;
    int editedId;
    bool failSave;
    int sendResult;
    int deleteResult;
    std::vector<std::string> calls;  // after the name check, "show" and "send" by prefix
    std::vector<UINT> messages;
  } cases[] = {
      {"the edited job is replaced", 7, false, 0, 1, {"writer sees id 0", "write ", "show", "send", "delete 7"}, {}},
      {"the write fails: the old job stays", 7, true, 0, 1, {"writer sees id 0", "write "}, {}},
      {"the scheduler refuses: the old job stays", 7, false, -1, 1, {"writer sees id 0", "write ", "show", "send"},
       {kMsgSchedulerRefused}},
      {"the old job cannot be deleted", 7, false, 0, 0, {"writer sees id 0", "write ", "show", "send", "delete 7"},
       {kMsgOldJobNotDeleted}},
      {"a job file from elsewhere replaces nothing", 0, false, 0, 1, {"writer sees id 0", "write ", "show", "send"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make("restore_original", "edited.bjf");
    fs::remove(m_file);
    m_host.jobLoaded = 1;
    m_kit->Doc().m_jobId = 7;  // what an earlier job left in the document
    editedId = c.editedId;
    failSave = c.failSave;
    sendResult = c.sendResult;
    deleteResult = c.deleteResult;
    m_log.clear();
    m_page->OnShow(true);
    m_page->OnCommand(start_ids::kStartNow, vaultdesk::options::kNotifyClicked);
    ASSERT_FALSE(m_log.empty());
    EXPECT_EQ(m_log[0], "name Restore Letters except " + std::to_string(c.editedId));
    std::vector<std::string> calls;
    for (size_t i = 1; i < m_log.size(); ++i) {
      const std::string& line = m_log[i];
      calls.push_back(line.rfind("show ", 0) == 0 ? "show" : line.rfind("send ", 0) == 0 ? "send" : line);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(m_kit->Ui().MessageIds(), c.messages);
    EXPECT_EQ(fs::exists(m_file), !c.failSave);
  }
  // A job loaded and then let go by a new restore replaces nothing.
  Make("restore_original", "edited.bjf");
  m_host.jobLoaded = 0;
  editedId = 7;
  m_log.clear();
  m_page->OnShow(true);
  m_page->OnCommand(start_ids::kStartNow, vaultdesk::options::kNotifyClicked);
  EXPECT_EQ(m_log.front(), "name Restore Letters except 0");
  for (const auto& line : m_log) EXPECT_NE(line.rfind("delete", 0), 0u) << line;
}

// An image set: its path as the summary, the target disk or partition as
// the target; declining the warning leaves the page stopped, nothing written.
// What is marked in a set's contents tree is what the written job names: a
// drive goes whole only when everything the set holds on it is marked.
TEST_F(RestoreStartPageTest, TheWrittenJobNamesWhatWasMarkedInTheSetsContents) {
  struct Case {
    const char* what;
    std::vector<const char*> marked;  // items clicked, by their path below C:
    int box;                          // the drive's and the computer's box
    const char* nodes;                // the job's node paths, one a line
    const char* shown;                // the summary's, below C:'s folder
  };
  const Case cases[] = {
      {"one of two folders", {"a"}, 4, "C:\\a\\\n", "a/\n"},
      {"both folders, the drive's file not", {"a", "b"}, 4, "C:\\a\\\nC:\\b\\\n", "a/\nb/\n"},
      {"a folder inside a folder", {"a\\inner"}, 4, "C:\\a\\inner\\\n", "a/inner/\n"},
      {"everything on the drive", {"a", "b", "boot.ini"}, 3, "C:\\\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_log.clear();
    Make("restore_original", "marked.bjf");
    // The set's catalogue as the engine lists it: the computer, the drive
    // with a file of its own, two folders with files.
    CCatalogEntryList catalogue;
    auto add = [&](DWORD kind, const char16_t* name) {
      auto* entry = new CCatalogEntry();
      entry->SetKind(kind);
      entry->SetName(name);
      entry->SetPath(name);
      entry->SetFileSize(kind == CCatalogEntry::kKindFile ? 5 : 0);
      catalogue.AddEntry(entry);
    };
    add(CCatalogEntry::kKindComputer, kSampleComputer);
    add(CCatalogEntry::kKindFolder, u"C:\\");
    add(CCatalogEntry::kKindFile, u"boot.ini");
    add(CCatalogEntry::kKindFolder, u"C:\\a");
    add(CCatalogEntry::kKindFile, u"one.txt");
    add(CCatalogEntry::kKindFolder, u"C:\\a\\inner");
    add(CCatalogEntry::kKindFile, u"two.txt");
    add(CCatalogEntry::kKindFolder, u"C:\\b");
    add(CCatalogEntry::kKindFile, u"three.txt");
    CBakDirView tree;
    CCheckTreeModel& model = m_kit->restoreSelection;
    model.Reset();
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    ASSERT_EQ(tree.LoadCatalogTree(&catalogue), 0);
    catalogue.DeleteAll();
    CLocationNode* computer = model.GetRoot()->Children().front().get();
    CLocationNode* drive = computer->Children().front().get();
    // A folder of the tree by its path.
    auto find = [&](const std::string& path) -> CLocationNode* {
      std::vector<CLocationNode*> pending{drive};
      while (!pending.empty()) {
        CLocationNode* at = pending.back();
        pending.pop_back();
        std::string own = U8(at->GetPath());
        if (!own.empty() && own.back() == '\\') own.pop_back();
        if (own == path) return at;
        for (const auto& child : at->Children()) pending.push_back(child.get());
      }
      return nullptr;
    };
    for (const char* name : c.marked) {
      CLocationNode* folder = find(std::string("C:\\") + name);
      ASSERT_NE(folder, nullptr) << name;
      tree.ToggleItem(folder);
    }
    // The drive is partly checked while it holds more than was marked, and
    // the computer row draws the same box.
    EXPECT_EQ(CBakDirView::StateImageOf(drive), c.box);
    EXPECT_EQ(CBakDirView::ShownBoxOf(computer), c.box);
    m_page->OnShow(true);
    std::string summary;
    for (const char* shown = c.shown; *shown;) {
      const char* end = std::strchr(shown, '\n');
      summary += "(WORKSTATION7) " + Root().OnC(std::string(shown, end)) + "\n";
      shown = end + 1;
    }
    EXPECT_EQ(U8(Text(start_ids::kSummary)), summary);
    Tick(101);
    ASSERT_TRUE(fs::exists(m_file));
    const std::string job = ReadWholeFile(m_file);
    std::string nodes;
    for (size_t at = 0; (at = job.find("<node path=\"", at)) != std::string::npos;) {
      at += 12;
      nodes += job.substr(at, job.find('"', at) - at) + "\n";
    }
    EXPECT_EQ(nodes, c.nodes) << job;
    model.SetObserver(nullptr);
    tree.ClearCatalog();
  }
}

TEST_F(RestoreStartPageTest, AnImageRestoreAsksFirst) {
  struct Case {
    std::string image;
    std::string target;
    std::string shown;  // the summary: the set's file as a person reads it
  };
  // G: and E: have no folder here and keep their letters; C: is a folder.
  const Case cases[] = {{"G:\\Images\\Disk.QPS", "Hard Disk2", "G:\\Images\\Disk.QPS"},
                        {"G:\\Images\\Sys_D.QPF", "E:\\", "G:\\Images\\Sys_D.QPF"},
                        {"C:\\Images\\Disk.QPS", "Hard Disk2", Root().OnC("Images/Disk.QPS")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    m_log.clear();
    Make("restore_original", "image.bjf");
    m_host.image = 1;
    m_kit->restoreView.imageRestore = 1;
    m_kit->restoreImage.imagePath = platform::FromUtf8(c.image);
    m_kit->diskTarget.diskNumber = 1;
    m_kit->partitionTarget.partition = u"E:\\";
    m_page->OnShow(true);
    EXPECT_EQ(U8(Text(start_ids::kSummary)), c.shown);
    EXPECT_EQ(U8(Text(start_ids::kTarget)), c.target);
    EXPECT_EQ(Text(start_ids::kSourceKind), RestorePageString(kTextImageSet));
    m_kit->Ui().messageAnswers = {kIdNo};
    m_page->OnCommand(start_ids::kStartNow, vaultdesk::options::kNotifyClicked);
    EXPECT_EQ(m_kit->Ui().MessageIds(), std::vector<UINT>{kMsgConfirmImageRestore});
    EXPECT_EQ(m_log, std::vector<std::string>{"name Restore Letters except 0"}) << "nothing written";
    EXPECT_FALSE(m_controls.base.IsEnabled(start_ids::kStop));
    m_host.image = 0;
  }
}

}  // namespace
