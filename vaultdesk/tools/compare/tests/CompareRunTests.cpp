// The compare run on real folders: the walk against a live folder (read back
// from "Compare.log" through iconv), the engine's extra findings, the
// original location's agent (logged on before any listing), crafted
// catalogue paths that must not reach outside the compare folder, and the
// log's private folder and link-proof creation.
#include "vaultdesk/tools/compare/CompareRun.h"
#include "vaultdesk/tools/compare/ComparePage.h"

#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/core/FileTime.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vaultdesk::compare {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

constexpr std::int64_t kBaseSeconds = 1700000000;  // the catalogue's time of every file

// The value-initialised timespec leaves the nanoseconds at 0, so the result is a whole second and
// can be compared exactly.
FILETIME FileTimeOfUnix(std::int64_t seconds) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(seconds);
  return platform::TimespecToFileTime(ts);
}

// Stores the path exactly as given and does not update it from the parent, which lets a test plant
// a path such as C:\data\..\outside. The parent owns the node; the returned pointer lasts as long
// as the tree.
CLocationNode* AddFolder(CLocationNode& parent, const char16_t* path) {
  CatalogNodeEntry entry;
  entry.type = CCatalogNode::kTypeFolder;
  entry.path = path;
  return parent.AddChild(std::make_unique<CCatalogNode>(entry));
}

// Takes a bare name, unlike AddFolder. The path is updated after the node is added, since it is
// built from the parent: a.txt below C:\data becomes C:\data\a.txt.
CLocationNode* AddFile(CLocationNode& parent, const char16_t* name, std::uint64_t size,
                       std::int64_t seconds = kBaseSeconds) {
  CatalogNodeEntry entry;
  entry.type = CCatalogNode::kTypeFile;
  entry.path = name;
  entry.fileSize = size;
  entry.fileTime = FileTimeOfUnix(seconds);
  CLocationNode* node = parent.AddChild(std::make_unique<CCatalogNode>(entry));
  node->UpdatePath();
  return node;
}

// Sets the time after the write, because writing would replace it. A failed assertion leaves just
// this helper, not the test that called it.
void WriteLive(const std::string& path, const std::string& bytes, std::int64_t seconds = kBaseSeconds) {
  fs::create_directories(fs::path(path).parent_path());
  WriteWholeFile(path, bytes);
  const struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// The log as text, through iconv (an independent reader of UTF-16).
std::string LogText(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  EXPECT_GE(bytes.size(), 2u);
  // FF FE is the byte order mark of little-endian UTF-16. iconv reads it to choose the byte order
  // and drops it, so the returned text starts with the log's first character.
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
  const auto result = RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

// Stands in for the engine with ten steps: step i first reports progress and then hands over
// finding i, so a cancel at step 3 leaves exactly two findings. Each call is kept as
// "set|root|folder|computer" to check what the run passed on. More than ten findings would not all
// be reported.
class FakeEngine : public ISetComparison {
 public:
  int Run(const CString& setPath, const CString& rootPath, const CString& folder, const CString& computer,
          IUiServices::IProgress* progress, std::vector<CString>& reported) override {
    calls.push_back(platform::ToUtf8(setPath.GetString()) + "|" + platform::ToUtf8(rootPath.GetString()) + "|" +
                    platform::ToUtf8(folder.GetString()) + "|" + platform::ToUtf8(computer.GetString()));
    // The engine's progress: a cancelled dialog stops it at once.
    for (int i = 1; i <= 10; ++i) {
      if (progress && !progress->SetProgress(static_cast<QWORD>(i), 10)) {
        stoppedAt = i;
        // A result other than 0, as for a run that did not finish; the log must get its footer all
        // the same.
        return 201;
      }
      if (i <= static_cast<int>(findings.size())) reported.push_back(findings[static_cast<size_t>(i - 1)]);
    }
    return 0;
  }
  std::vector<CString> findings;
  std::vector<std::string> calls;
  int stoppedAt = 0;
};

// Points XDG_RUNTIME_DIR at a fresh 0700 folder, so the default CCompareLog writes below it and
// not in the real user's folder.
class CompareRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/compare-run-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    fs::create_directories(m_dir + "/runtime");
    ::chmod((m_dir + "/runtime").c_str(), 0700);
    m_runtime = std::make_unique<keepline::testing::ScopedEnvVar>("XDG_RUNTIME_DIR", (m_dir + "/runtime").c_str());
  }
  void TearDown() override {
    m_runtime.reset();
    fs::remove_all(m_dir);
  }
  std::string m_dir;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_runtime;
};

// Compares the whole log character by character, which fixes the header, the order of the lines
// and the absence of everything that matches.
TEST_F(CompareRunTest, OtherLocationNamesChangedAndMissingFilesOnly) {
  // The catalogue of C:\data: a.txt same, b.txt changed, c.txt removed,
  // Doc.txt renamed to DOC.TXT in case only, sub\e.txt same, sub\f.txt
  // changed by size alone (the other location looks at times only).
  CLocationNode root;
  CLocationNode* data = AddFolder(root, u"C:\\data");
  AddFile(*data, u"a.txt", 1);
  AddFile(*data, u"b.txt", 1);
  AddFile(*data, u"c.txt", 1);
  AddFile(*data, u"Doc.txt", 1);
  CLocationNode* sub = AddFolder(*data, u"C:\\data\\sub");
  AddFile(*sub, u"e.txt", 1);
  AddFile(*sub, u"f.txt", 1);
  const std::string live = m_dir + "/live";
  WriteLive(live + "/a.txt", "a");
  // One hour later than the catalogue's time, with the size unchanged: the time alone makes it
  // "Changed".
  WriteLive(live + "/b.txt", "b", kBaseSeconds + 3600);
  WriteLive(live + "/DOC.TXT", "d");
  WriteLive(live + "/sub/e.txt", "e");
  // Six bytes against one in the catalogue, at the same time. The other location does not look at
  // sizes, so no line may appear.
  WriteLive(live + "/sub/f.txt", "longer");

  FakeUiServices ui;
  FakeEngine engine;
  // c.txt is reported by both: one line. x.bin only by the engine.
  engine.findings = {u"C:\\data\\c.txt", u"C:\\data\\x.bin"};
  COtherLocationComparer comparer;
  CCompareLog log;
  // A trailing separator gives the same live paths.
  CompareRequest request{data, CString(platform::FromUtf8(live + "/").c_str()), u'/', u"/sets/s.QBF", u"PC1", {}};
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(log.Path(), m_dir + "/runtime/vaultdesk/Compare.log");
  const std::string text = LogText(log.Path());
  // The walk's lines come first and the engine's follow. The header shows the compare folder as it
  // was given, with its trailing slash, although the walk trims it to build its paths.
  EXPECT_EQ(text,
            "\r\nCompare report\r\n========================================\r\n"
            "Backup set folder: C:\\data\r\nCompared with: " + live + "/\r\n\r\nDifferences:\r\n"
            "Changed:C:\\data\\b.txt\r\n"
            "Missing:C:\\data\\c.txt\r\n"
            "Differs from the backup set: C:\\data\\x.bin\r\n"
            "\r\nEnd of report.\r\n");
  // With no engine folder in the request, the engine gets the compare folder unchanged; the root
  // path is the checked node's.
  EXPECT_EQ(engine.calls, std::vector<std::string>{"/sets/s.QBF|C:\\data|" + live + "/|PC1"});
  struct stat st {};
  ASSERT_EQ(::stat(log.Path().c_str(), &st), 0);
  // The folder vaultdesk did not exist before the run, so both modes are those the log gave: 0600
  // for the file, 0700 for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((m_dir + "/runtime/vaultdesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The compare folder does not exist. It lists nothing, so gone.txt is missing by the walk before
// the engine even starts.
TEST_F(CompareRunTest, CancelStillFinishesTheLog) {
  CLocationNode root;
  CLocationNode* data = AddFolder(root, u"C:\\data");
  AddFile(*data, u"gone.txt", 1);
  FakeUiServices ui;
  // The engine's third report is refused. Findings one and two were handed over at steps 1 and 2
  // and stay in the log; three is never reached.
  ui.progressCancelAt = 3;
  FakeEngine engine;
  engine.findings = {u"C:\\data\\one", u"C:\\data\\two", u"C:\\data\\three"};
  COtherLocationComparer comparer;
  CCompareLog log;
  CompareRequest request{data, CString(platform::FromUtf8(m_dir + "/empty").c_str()), u'/', u"s.QBF", u"PC1", {}};
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  EXPECT_EQ(engine.stoppedAt, 3);
  const std::string text = LogText(log.Path());
  EXPECT_NE(text.find("Missing:C:\\data\\gone.txt\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Differs from the backup set: C:\\data\\two\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("three"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nEnd of report.\r\n"), std::string::npos) << text;
}

// Tests the path rule by itself, without any files: either the exact live path or none.
TEST(CompareLiveFolder, NoCataloguePathLeavesTheCompareFolder) {
  struct Case {
    const char16_t* compare;
    const char16_t* checked;
    const char16_t* node;
    std::optional<CString> live;
  };
  // The part below the checked node is moved under the compare folder: C:\data\a\b under C:\data
  // leaves \a\b, which gives /srv/cmp/a/b. Letter case and a trailing separator of the checked
  // path do not matter. C:\data2\x begins with the same letters as C:\data but does not lie below
  // it, so it has no live path. The last case shows that a compare folder of "/" yields /etc with
  // a single slash.
  const Case cases[] = {
      {u"/srv/cmp", u"C:\\data", u"C:\\data", CString(u"/srv/cmp")},
      {u"/srv/cmp//", u"C:\\data", u"C:\\data\\a\\b", CString(u"/srv/cmp/a/b")},
      {u"/srv/cmp", u"C:\\data\\", u"c:\\DATA\\a", CString(u"/srv/cmp/a")},
      {u"/srv/cmp", u"C:\\data", u"C:\\data\\..", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"C:\\data\\a\\..\\..\\etc", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"C:\\data\\.", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"C:\\data\\a\\\\b", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"C:\\data\\a/../../etc", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"C:\\data\\D:\\x", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"C:\\data2\\x", std::nullopt},
      {u"/srv/cmp", u"C:\\data", u"D:\\other", std::nullopt},
      {u"/", u"C:\\", u"C:\\etc", CString(u"/etc")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(platform::ToUtf8(tc.node));
    EXPECT_EQ(LiveFolderOf(tc.compare, tc.checked, tc.node, u'/'), tc.live);
  }
}

// A comparer that records every folder the walk asks for.
class RecordingComparer : public COtherLocationComparer {
 public:
  // Notes the folder and then lists it as the base class does, so the walk runs just as it would
  // for another location.
  int ListFolder(const CString& folder, std::vector<LiveEntry>& out) override {
    asked.push_back(platform::ToUtf8(folder.GetString()));
    return COtherLocationComparer::ListFolder(folder, out);
  }
  std::vector<std::string> asked;
};

// Plants a catalogue folder whose path climbs out of the checked node, and puts a matching file
// where that path would lead.
TEST_F(CompareRunTest, ACraftedDotDotCatalogueListsNothingOutside) {
  CLocationNode root;
  CLocationNode* data = AddFolder(root, u"C:\\data");
  CLocationNode* up = AddFolder(*data, u"C:\\data\\..\\outside");
  AddFile(*up, u"secret.txt", 1);
  const std::string compareFolder = m_dir + "/cmp";
  fs::create_directories(compareFolder);
  WriteLive(m_dir + "/outside/secret.txt", "s");  // what a ".." would reach
  FakeUiServices ui;
  FakeEngine engine;
  RecordingComparer comparer;
  CCompareLog log;
  CompareRequest request{data, CString(platform::FromUtf8(compareFolder).c_str()), u'/', u"s.QBF", u"PC1", {}};
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  // The walk asked for the compare folder and nothing else; the crafted folder was dropped before
  // any listing.
  EXPECT_EQ(comparer.asked, std::vector<std::string>{compareFolder});
  // The file outside has the catalogue's name, size and time. Had the walk looked at it there
  // would be no line, so "Missing" shows that it did not.
  EXPECT_NE(LogText(log.Path()).find("Missing:C:\\data\\..\\outside\\secret.txt\r\n"), std::string::npos);
}

// Answers each listing with the same entries, whatever the path and even without a logon. It
// enforces no order itself; the tests read the order from the recorded calls.
class FakeAgent : public IAgentFileSystem {
 public:
  int LogOn() override {
    calls.push_back("logon");
    return logOn;
  }
  int ListFolder(const CString& path, std::vector<LiveEntry>& out) override {
    calls.push_back("ls " + platform::ToUtf8(path.GetString()));
    out = entries;
    return 0;
  }
  int logOn = 0;
  std::vector<LiveEntry> entries;
  std::vector<std::string> calls;
};

TEST_F(CompareRunTest, OriginalLocationLogsOnFirstAndComparesSizes) {
  // Joins the two 32-bit halves of the FILETIME into one count of 100-nanosecond ticks, the form
  // LiveEntry keeps.
  const std::uint64_t base = (static_cast<std::uint64_t>(FileTimeOfUnix(kBaseSeconds).dwHighDateTime) << 32) |
                             FileTimeOfUnix(kBaseSeconds).dwLowDateTime;
  CLocationNode root;
  // Without the escapes this is \\pc1\\, a server root that ends in two separators.
  CLocationNode* data = AddFolder(root, u"\\\\pc1\\\\");
  AddFile(*data, u"same.txt", 5);
  AddFile(*data, u"size.txt", 5);
  AddFile(*data, u"time.txt", 5);
  FakeAgent agent;
  // Against a catalogue of 5 bytes at the base time: SAME.TXT differs in letter case only,
  // size.txt has 6 bytes, and time.txt is 20000000 ticks, or two seconds, later.
  agent.entries = {{u"SAME.TXT", 5, base, false}, {u"size.txt", 6, base, false},
                   {u"time.txt", 5, base + 20000000, false}};
  COriginalLocationComparer comparer(agent);
  FakeUiServices ui;
  FakeEngine engine;
  CCompareLog log;
  CompareRequest request{data, data->GetPath(), u'\\', u"s.QBF", u"PC1", {}};
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  // The server root "\\pc1\\" is listed as "\\pc1", after the logon.
  EXPECT_EQ(agent.calls, (std::vector<std::string>{"logon", "ls \\\\pc1"}));
  const std::string text = LogText(log.Path());
  // The file's path has a single separator after the server's name, although the folder's own path
  // ends in two.
  EXPECT_NE(text.find("Size differs:\\\\pc1\\size.txt\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Changed:\\\\pc1\\time.txt\r\n"), std::string::npos) << text;
  // The log uses the catalogue's spelling, so the search is for the lower-case name and not for
  // the agent's SAME.TXT.
  EXPECT_EQ(text.find("same.txt"), std::string::npos) << text;

  // Without a logon nothing is listed and no log is written.
  FakeAgent refusing;
  refusing.logOn = -1;
  COriginalLocationComparer refused(refusing);
  CCompareLog second;
  // The refused logon must end the run by itself; the recorded calls then show that no listing
  // followed.
  EXPECT_FALSE(CompareToFolder(ui, request, refused, engine, second));
  EXPECT_EQ(refusing.calls, std::vector<std::string>{"logon"});
}

// Three things planted where the log belongs: a link in place of the file, a folder that others
// may enter, and a link in place of the folder. The first is replaced, the other two are refused.
TEST_F(CompareRunTest, TheLogIsNeverWrittenThroughALinkOrAnOpenFolder) {
  const std::string victim = m_dir + "/victim.txt";
  WriteWholeFile(victim, "keep");
  fs::create_directories(m_dir + "/runtime/vaultdesk");
  ::chmod((m_dir + "/runtime/vaultdesk").c_str(), 0700);
  ASSERT_EQ(::symlink(victim.c_str(), (m_dir + "/runtime/vaultdesk/Compare.log").c_str()), 0);
  CCompareLog log;
  std::string error;
  // Open has to succeed here. O_EXCL fails on a name that exists, a link included, so the planted
  // link must be taken away before the file is created.
  ASSERT_TRUE(log.Open(error)) << error;
  log.Write(u"x");
  ASSERT_TRUE(log.Close());
  // The write went to the new file and not through the link, and the log's path is no longer a
  // link.
  EXPECT_EQ(ReadWholeFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(log.Path()));

  // A private folder others may enter is refused, and says what to do.
  ::chmod((m_dir + "/runtime/vaultdesk").c_str(), 0755);
  CCompareLog refused;
  EXPECT_FALSE(refused.Open(error));
  EXPECT_NE(error.find("remove it"), std::string::npos) << error;
  // So is a link in its place.
  fs::remove_all(m_dir + "/runtime/vaultdesk");
  fs::create_directories(m_dir + "/elsewhere");
  ::chmod((m_dir + "/elsewhere").c_str(), 0700);
  // The link's target is the user's own and has mode 0700, so the link itself is the one ground
  // for refusing it.
  ASSERT_EQ(::symlink((m_dir + "/elsewhere").c_str(), (m_dir + "/runtime/vaultdesk").c_str()), 0);
  CCompareLog linked;
  EXPECT_FALSE(linked.Open(error));
  // The refusal has to come before the file is created, or a log would appear behind the link.
  EXPECT_FALSE(fs::exists(m_dir + "/elsewhere/Compare.log"));
}

// The run's progress window is of kind 8 when the compared folder lies on a
// fixed drive of the drive table, else of kind 3 (an optical drive, a
// server, a folder no drive holds); with no folder the catalogue's root
// decides.
TEST(CompareRunProgress, TheWindowsKindFollowsTheDriveOfTheFolder) {
  keepline::testing::TempMachineRoot machine;
  fs::create_directories(machine.Under("c/data"));
  fs::create_directories(machine.Under("e"));
  // C is entered as the folder c below the machine root and E as an optical drive, so the table
  // holds one drive of each kind under test.
  machine.WritePlatformIni("[drives]\nC=c\nE=;optical=var/lib/optical/e\n");
  // The Linux path of C:\data. The first two cases expect the same kind for both spellings.
  const std::string onC = machine.Under("c/data");
  struct Case {
    std::u16string folder, root;
    int kind;
  } cases[] = {{u"C:\\data", u"", kCompareProgressFixedDrive},
               {platform::FromUtf8(onC), u"", kCompareProgressFixedDrive},
               {u"E:\\disc", u"", kCompareProgressElsewhere},
               {u"\\\\server\\share", u"", kCompareProgressElsewhere},
               {u"/nowhere/else", u"", kCompareProgressElsewhere},
               {u"", u"C:\\data", kCompareProgressFixedDrive},
               {u"", u"E:\\", kCompareProgressElsewhere}};
  // In the last two cases the folder is empty, so the root path is what decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.folder) + " | " + platform::ToUtf8(c.root));
    EXPECT_EQ(CompareProgressKind(CString(c.folder.c_str()), CString(c.root.c_str())), c.kind);
  }
  // The run opens its window of that kind.
  CLocationNode root;
  CLocationNode* data = AddFolder(root, u"C:\\data");
  AddFile(*data, u"a.txt", 1);
  // The run below opens a real log, so it needs a private runtime folder, made in the next steps
  // before the run starts.
  keepline::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", machine.Under("run").c_str());
  fs::create_directories(machine.Under("run"));
  ::chmod(machine.Under("run").c_str(), 0700);
  FakeUiServices ui;
  FakeEngine engine;
  COtherLocationComparer comparer;
  CCompareLog log;
  CompareRequest request{data, CString(platform::FromUtf8(onC).c_str()), u'/', u"s.QBF", u"PC1", {}};
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  // Comparing the whole list also shows that the run opens a single progress window.
  EXPECT_EQ(ui.progressKinds, std::vector<int>{kCompareProgressFixedDrive});
}

TEST(CompareRunChecks, NothingCheckedAndAMissingLibrary) {
  FakeUiServices ui;
  FakeEngine engine;
  COtherLocationComparer comparer;
  CCompareLog log;
  // An empty request has a null checked node. The run must stop on it with its message before it
  // reads the node or opens the log.
  EXPECT_FALSE(CompareToFolder(ui, CompareRequest{}, comparer, engine, log));
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgNothingChecked});

  // The engine library is taken from the given folder only, never the search path.
  FakeUiServices ui2;
  CAuxcoreCompare auxcore("/nonexistent-folder");
  EXPECT_FALSE(auxcore.Load(ui2));
  EXPECT_EQ(ui2.MessageIds(), std::vector<UINT>{kMsgLibrary});
  // A relative folder must not load either: the loader would resolve it against the current
  // directory, which can be anything.
  CAuxcoreCompare relative("lib");
  FakeUiServices ui3;
  EXPECT_FALSE(relative.Load(ui3));
}

}  // namespace
}  // namespace vaultdesk::compare


namespace vaultdesk::compare {
namespace {

// The two steps share one set of controls, so each change of step or target has to set again what
// is hidden and what is enabled.
TEST(ComparePageSteps, ControlsFollowTheStepAndTheTargetChoice) {
  options::FakeOptionPageControls controls;
  FakeUiServices ui;
  CCheckTreeModel model;
  CBakDirView tree;
  tree.SetCheckModel(&model);
  model.SetObserver(&tree);
  // The services are left empty, so moving between the steps and choosing a target must not need
  // an engine or an agent.
  CComparePage page(controls, ui, tree, {});
  page.GoToStep(1);
  EXPECT_FALSE(controls.hidden.count(kIdSetPath));
  EXPECT_TRUE(controls.hidden.count(kIdFolder));
  page.GoToStep(2);
  EXPECT_TRUE(controls.hidden.count(kIdSetPath));
  EXPECT_FALSE(controls.hidden.count(kIdFolder));
  // The original location is the first choice: no folder to type.
  EXPECT_FALSE(controls.IsEnabled(kIdFolder));
  // The browse button serves both steps. In step 2 it follows the folder field, which is off while
  // the original location is chosen.
  EXPECT_FALSE(controls.IsEnabled(kIdBrowse));
  page.OnCommand(kIdOther, options::kNotifyClicked);
  EXPECT_TRUE(controls.IsEnabled(kIdFolder));
  EXPECT_TRUE(controls.IsEnabled(kIdBrowse));
  // The page itself has to clear the other choice, as the fake gets just the one click.
  EXPECT_EQ(controls.GetCheck(kIdOriginal), options::kUnchecked);
  page.GoToStep(1);
  EXPECT_TRUE(controls.IsEnabled(kIdBrowse));  // the set's browse button
}

// Each case has one thing wrong and must end with exactly its own message, no run and no log.
TEST(ComparePageSteps, TheRunsChecks) {
  struct Case {
    const char* name;
    bool checkNode;
    bool other;
    const char16_t* folder;
    bool agentFound;
    UINT message;
  };
  // The first case has a folder and an agent, so the missing check is its sole fault. The second
  // types two blanks, which count as no folder. In the third the agent maker returns null.
  const Case cases[] = {
      {"nothing checked", false, true, u"/srv", true, kMsgNothingChecked},
      {"other location without a folder", true, true, u"  ", true, kMsgNoFolder},
      {"original location, computer not among the agent hosts", true, false, u"", false, kMsgNoAgentHost},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    options::FakeOptionPageControls controls;
    FakeUiServices ui;
    CCheckTreeModel model;
    CBakDirView tree;
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    auto host = std::make_unique<CHostNode>(u"PC1", u"");
    // The tree takes over the host node; the pointer that comes back is borrowed and stays good
    // while the model lives.
    CLocationNode* computer = model.GetRoot()->AddChild(std::move(host));
    CLocationNode* data = AddFolder(*computer, u"C:\\data");
    if (tc.checkNode) {
      // The node is both checked and made the current one, so neither can be the reason for a
      // refusal in the cases that need a checked folder.
      model.SetCheck(data, CLocationNode::kChecked);
      model.SetCurrent(data);
    }
    ComparePageServices services;
    services.engine = [] { return std::make_unique<CAuxcoreCompare>(fs::path(AUXCORE_LIBRARY).parent_path().string()); };
    // Captures the case by reference, which holds because the page and its services end with this
    // turn of the loop. The return type is spelled out since the conditional yields a pointer to
    // FakeAgent, which is then converted.
    services.agentFor = [&](const CString&) -> std::unique_ptr<IAgentFileSystem> {
      return tc.agentFound ? std::make_unique<FakeAgent>() : nullptr;
    };
    CComparePage page(controls, ui, tree, services);
    if (tc.other) page.OnCommand(kIdOther, options::kNotifyClicked);
    controls.SetText(kIdFolder, tc.folder);
    EXPECT_FALSE(page.Run());
    EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{tc.message});
    // The checks come before the log is made, so there is no path to show.
    EXPECT_TRUE(page.LastLog().empty());
  }
}

}  // namespace
}  // namespace vaultdesk::compare

namespace vaultdesk::compare {
namespace {

// The viewer is a script that writes down how many arguments it got and the first of them, which
// shows whether the path arrived in one piece.
TEST_F(CompareRunTest, TheViewerGetsTheLogAsOneArgumentNeverAShellLine) {
  const std::string viewer = m_dir + "/viewer.sh";
  // $0 is the script's own path, so the result lands beside it in viewer.sh.out, as "1|" and the
  // path when all is right.
  WriteWholeFile(viewer, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.out\"\n");
  ::chmod(viewer.c_str(), 0755);
  // Blanks and a semicolon in the name: a shell would split it and run the touch, which would
  // leave the file "injected". The log need not exist, as the script never opens it.
  const std::string log = m_dir + "/a log; touch " + m_dir + "/injected";
  FakeUiServices ui;
  ASSERT_TRUE(ShowLog(ui, log, viewer));
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(viewer + ".out"); }, 10));
  // A second wait, because the shell creates the output file before printf fills it; reading right
  // after the first wait could find it empty.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ReadWholeFile(viewer + ".out") == "1|" + log; }, 10))
      << ReadWholeFile(viewer + ".out");
  EXPECT_FALSE(fs::exists(m_dir + "/injected"));
  EXPECT_TRUE(ui.messages.empty());

  FakeUiServices failing;
  // A viewer that does not exist must be noticed by ShowLog itself, as false and message 272, and
  // not be lost in a started child process.
  EXPECT_FALSE(ShowLog(failing, log, m_dir + "/no-such-viewer"));
  EXPECT_EQ(failing.MessageIds(), std::vector<UINT>{kMsgViewerFailed});
}

}  // namespace
}  // namespace vaultdesk::compare
