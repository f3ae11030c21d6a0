// The compare run over a set the real engine wrote: the set is opened
// through libAuxcore.so (its catalogue loaded into the contents tree), then
// a file is changed, one removed and one renamed in letter case only; the
// log names the first two, once each. A set with a password asks for it,
// and a wrong one is message 475.
#include "vaultdesk/tools/compare/CompareRun.h"

#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "common/LogLock.h"
#include "jobdef/JobPassword.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vaultdesk::compare {
namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;

// CAuxcoreCompare takes the folder and finds the library in it, so the file name is cut from the
// build's path.
std::string AuxcoreFolder() { return fs::path(AUXCORE_LIBRARY).parent_path().string(); }

// Walks the tree with its own stack and compares whole paths without regard to letter case. The
// root itself is never a match. The last child pushed is visited first, so of two nodes with the
// same path among siblings the later one is returned; null when there is none.
CLocationNode* FindByPath(CLocationNode* root, const char16_t* path) {
  std::vector<CLocationNode*> stack{root};
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    if (at != root && at->GetPath().CompareNoCase(path) == 0) return at;
    for (const auto& child : at->Children()) stack.push_back(child.get());
  }
  return nullptr;
}

// Gives each test a machine root of its own whose C: is the folder m_machine, so C:\src and
// m_machine/src are the same place. BackUp writes a set with the real engine, and the tests then
// alter the live files and compare.
class CompareEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; what an earlier process with
    // the same id left is removed first.
    m_work = (fs::temp_directory_path() / ("compare-engine-" + std::to_string(::getpid()))).string();
    fs::remove_all(m_work);
    m_machine = m_work + "/machine";
    fs::create_directories(m_work + "/runtime");
    ::chmod((m_work + "/runtime").c_str(), 0700);
    backupjob_test::WriteTestPlatformIni(m_machine);
    m_rootVar = std::make_unique<keepline::testing::ScopedEnvVar>("KEEPLINE_ROOT", m_machine.c_str());
    m_runtimeVar = std::make_unique<keepline::testing::ScopedEnvVar>("XDG_RUNTIME_DIR", (m_work + "/runtime").c_str());
  }
  void TearDown() override {
    // The variables are put back before the folder they point to is deleted.
    m_runtimeVar.reset();
    m_rootVar.reset();
    fs::remove_all(m_work);
  }

  // Backs `source` (below the machine root's C:) up into a set; its volume.
  std::string BackUp(int id, const std::string& source, const std::string& password = {}) {
    // RTLD_NOW makes an unresolved symbol fail here, where dlerror can tell why. RTLD_NODELETE
    // keeps the library mapped for the life of the process, even after another user of it closes
    // its handle.
    void* engine = ::dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    EXPECT_NE(engine, nullptr) << ::dlerror();
    if (!engine) return {};
    auto backup = reinterpret_cast<StartLocalBackupFn>(::dlsym(engine, "StartLocalBackup"));
    backupjob_test::JobSpec job;
    job.id = id;
    job.name = "Cmp" + std::to_string(id);
    // The job takes the password in its encoded form; without one, neither the password nor the
    // key size is set.
    if (!password.empty()) {
      job.password = platform::ToUtf8(EncodePassword(CString(platform::FromUtf8(password).c_str())).str());
      job.keySize = 128;
    }
    job.sources = {"C:\\" + source};
    fs::create_directories(m_machine + "/dest" + std::to_string(id));
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    backupjob_test::WriteJob(m_machine, job);
    JobCommandWord word{0};
    CLogLock lock;
    JobRunControl control;
    control.commandWord = &word;
    control.logLock = &lock;
    EXPECT_EQ(backup(id, &control), 0);
    // The volume's name is built from the job's name, the computer and the drive: id 51 gives
    // C:\dest51\Cmp51_PC1_C.QBF, while the job itself names Cmp51.QBS.
    return "C:\\dest" + std::to_string(id) + "\\" + job.name + "_PC1_C.QBF";
  }

  std::string m_work, m_machine;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_rootVar, m_runtimeVar;
};

// One file for each outcome: unchanged, rewritten, removed, renamed in case, and unchanged in a
// subfolder. Only the second and third may reach the log.
TEST_F(CompareEngineTest, ChangedAndRemovedFilesAreNamedACaseRenameIsNot) {
  const std::string src = m_machine + "/src";
  backupjob_test::WriteAll(src + "/same.txt", "same");
  backupjob_test::WriteAll(src + "/changed.txt", "before");
  backupjob_test::WriteAll(src + "/removed.txt", "removed");
  backupjob_test::WriteAll(src + "/Letter.txt", "letter");
  backupjob_test::WriteAll(src + "/deep/inner.txt", "inner");
  // Sets one known time before the backup, so the catalogue records it. A file written afterwards
  // gets the current time and stands out, while the untouched ones still match.
  ASSERT_EQ(RunProgram({"/usr/bin/find", src, "-exec", "/usr/bin/touch", "-d", "2024-03-05T10:20:00Z", "{}", "+"}).exitCode, 0);
  const std::string set = BackUp(51, "src");
  ASSERT_TRUE(fs::exists(m_machine + "/dest51/Cmp51_PC1_C.QBF"));

  backupjob_test::WriteAll(src + "/changed.txt", "after, and longer");
  fs::remove(src + "/removed.txt");
  // A rename keeps the file's time and bytes, so the letter case of the name is the sole
  // difference.
  fs::rename(src + "/Letter.txt", src + "/LETTER.TXT");

  FakeUiServices ui;
  CAuxcoreCompare engine(AuxcoreFolder());
  CCheckTreeModel model;
  CBakDirView tree;
  // The view and the model are joined in both directions before OpenSet, which loads the catalogue
  // through the view; the test then reads the nodes from the model.
  tree.SetCheckModel(&model);
  model.SetObserver(&tree);
  ASSERT_EQ(engine.OpenSet(ui, CString(platform::FromUtf8(set).c_str()), &tree), 1)
      << ::testing::PrintToString(ui.MessageIds());
  EXPECT_TRUE(ui.setPasswordRequests.empty()) << "a set without a password asks for none";
  CLocationNode* checked = FindByPath(model.GetRoot(), u"C:\\src");
  ASSERT_NE(checked, nullptr);

  COtherLocationComparer comparer;
  CCompareLog log;
  CompareRequest request;
  request.checked = checked;
  // The same folder is given in two spellings: the Linux path for the walk, and C:\src for the
  // engine, which takes Windows paths.
  request.compareFolder = CString(platform::FromUtf8(src).c_str());
  request.engineFolder = u"C:\\src";
  request.setPath = CString(platform::FromUtf8(set).c_str());
  request.computer = u"PC1";
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  const auto text = RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", log.Path()});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so every occurrence is counted.
    for (size_t at = text.output.find(what); at != std::string::npos; at = text.output.find(what, at + 1)) ++n;
    return n;
  };
  // The walk sees the new time; the engine sees the new bytes as well.
  EXPECT_NE(text.output.find("Changed:C:\\src\\changed.txt\r\n"), std::string::npos) << text.output;
  // Missing by the walk and by the engine: one line.
  EXPECT_EQ(count("removed.txt"), 1u) << text.output;
  EXPECT_NE(text.output.find("Missing:C:\\src\\removed.txt\r\n"), std::string::npos) << text.output;
  // The search minds letter case and looks for the catalogue's spelling, the one a false "Missing"
  // line would carry.
  EXPECT_EQ(count("Letter"), 0u) << text.output;
  EXPECT_EQ(count("same.txt"), 0u) << text.output;
  EXPECT_EQ(count("inner.txt"), 0u) << text.output;
  EXPECT_NE(text.output.find("End of report."), std::string::npos) << text.output;
}

// The engine has fifty differences to find and is stopped at its first progress report, so the log
// must close with the footer and hold none of its findings.
TEST_F(CompareEngineTest, ACancelStopsTheEngineAndStillFinishesTheLog) {
  const std::string src = m_machine + "/many";
  for (int i = 0; i < 50; ++i) backupjob_test::WriteAll(src + "/f" + std::to_string(i) + ".txt", std::string(4000, 'c'));
  const std::string set = BackUp(53, "many");
  // Same names and same length, other bytes: a size check would see nothing, but the engine has to
  // find every file.
  for (int i = 0; i < 50; ++i) backupjob_test::WriteAll(src + "/f" + std::to_string(i) + ".txt", std::string(4000, 'd'));
  FakeUiServices ui;
  ui.progressCancelAt = 1;  // the first progress report finds the dialog cancelled
  CAuxcoreCompare engine(AuxcoreFolder());
  CCheckTreeModel model;
  CBakDirView tree;
  tree.SetCheckModel(&model);
  model.SetObserver(&tree);
  ASSERT_EQ(engine.OpenSet(ui, CString(platform::FromUtf8(set).c_str()), &tree), 1);
  CompareRequest request;
  request.checked = FindByPath(model.GetRoot(), u"C:\\many");
  ASSERT_NE(request.checked, nullptr);
  request.compareFolder = CString(platform::FromUtf8(src).c_str());
  request.engineFolder = u"C:\\many";
  request.setPath = CString(platform::FromUtf8(set).c_str());
  request.computer = u"PC1";
  COtherLocationComparer comparer;
  CCompareLog log;
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  EXPECT_EQ(ui.progressSteps.size(), 1u) << "the engine went on after the cancel";
  const auto text = RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", log.Path()});
  // Checks the engine's lines alone. What the walk writes here is left open, because it compares
  // times to the second and the files may have been rewritten within the second of their backup.
  EXPECT_EQ(text.output.find("Differs from the backup set"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("\r\nEnd of report.\r\n"), std::string::npos) << text.output;
}

TEST_F(CompareEngineTest, AVersionFourSetComparesAndItsStoredPasswordIsAsked) {
  const std::string src = m_machine + "/old";
  backupjob_test::WriteAll(src + "/a.txt", "alpha");
  backupjob_test::WriteAll(src + "/b.txt", "bravo");
  v4test::Volume volume;
  volume.hasPassword = true;
  volume.password = std::string(64, 'f');
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    v4test::File file;
    file.name = std::string("C:\\old\\") + name;
    // Picks the contents by the first letter of the name. All three are 5 or 7 bytes of plain
    // text, stored as they stand.
    const std::string bytes = name[0] == 'a' ? "alpha" : name[0] == 'b' ? "bravo" : "charlie";
    file.stored.assign(bytes.begin(), bytes.end());
    file.fileSize = bytes.size();
    // The same moment as the touch below, in UTC; if the two drift apart, the walk reports a.txt
    // and b.txt as changed.
    v4test::Time6(2024, 3, 5, 10, 20, 0, file.lastWrite);
    volume.files.push_back(file);
  }
  const v4test::Bytes bytes = volume.Build();
  backupjob_test::WriteAll(m_machine + "/sets/old.qbf", std::string(bytes.begin(), bytes.end()));
  // b.txt changed in its bytes, not in its time; c.txt is gone.
  backupjob_test::WriteAll(src + "/b.txt", "BRAVO");
  // Comes after b.txt is rewritten and gives it back the catalogue's time. "bravo" and "BRAVO" are
  // also equally long, so just the engine's look at the bytes can tell them apart.
  ASSERT_EQ(RunProgram({"/usr/bin/find", src, "-exec", "/usr/bin/touch", "-d", "2024-03-05T10:20:00Z", "{}", "+"}).exitCode, 0);

  FakeUiServices ui;
  CAuxcoreCompare engine(AuxcoreFolder());
  CCheckTreeModel model;
  CBakDirView tree;
  tree.SetCheckModel(&model);
  model.SetObserver(&tree);
  ASSERT_EQ(engine.OpenSet(ui, u"C:\\sets\\old.qbf", &tree), 1) << ::testing::PrintToString(ui.MessageIds());
  ASSERT_EQ(ui.setPasswordRequests.size(), 1u);
  EXPECT_LT(ui.setPasswordRequests[0].first, 5);
  // The dialog is handed the password as the volume stores it, the 64 letters put in above.
  EXPECT_EQ(platform::ToUtf8(ui.setPasswordRequests[0].second.str()), std::string(64, 'f'));
  CompareRequest request;
  request.checked = FindByPath(model.GetRoot(), u"C:\\old");
  ASSERT_NE(request.checked, nullptr);
  request.compareFolder = CString(platform::FromUtf8(src).c_str());
  request.engineFolder = u"C:\\old";
  request.setPath = u"C:\\sets\\old.qbf";
  // The computer's name is read from the loaded tree, where the parent of C:\old is taken as the
  // computer; empty when the node has no parent.
  request.computer = request.checked->GetParent() ? request.checked->GetParent()->Name() : CString();
  COtherLocationComparer comparer;
  CCompareLog log;
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  const auto text = RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", log.Path()});
  EXPECT_NE(text.output.find("Missing:C:\\old\\c.txt\r\n"), std::string::npos) << text.output;
  // The engine's lines have a blank after the colon and the walk's lines have none, so this text
  // also proves which of the two found the file.
  EXPECT_NE(text.output.find("Differs from the backup set: C:\\old\\b.txt\r\n"), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("a.txt"), std::string::npos) << text.output;
}

TEST_F(CompareEngineTest, ASetsPasswordIsAskedAndAWrongOneRefused) {
  backupjob_test::WriteAll(m_machine + "/secret/a.txt", "a");
  const std::string set = BackUp(52, "secret", "open sesame");
  ASSERT_TRUE(fs::exists(m_machine + "/dest52/Cmp52_PC1_C.QBF"));
  struct Case {
    int answer;
    int shown;
    std::vector<UINT> messages;
  };
  // OK shows the catalogue, a cancel ends quietly with 0, and the answer 3 ends with 0 and the
  // wrong-password message.
  for (const Case& tc : {Case{kIdOk, 1, {}}, Case{kIdCancel, 0, {}}, Case{3, 0, {kMsgWrongPassword}}}) {
    SCOPED_TRACE(tc.answer);
    FakeUiServices ui;
    ui.setPasswordAnswers.push_back(tc.answer);
    CAuxcoreCompare engine(AuxcoreFolder());
    CCheckTreeModel model;
    CBakDirView tree;
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    EXPECT_EQ(engine.OpenSet(ui, CString(platform::FromUtf8(set).c_str()), &tree), tc.shown);
    ASSERT_EQ(ui.setPasswordRequests.size(), 1u);
    // The set's stored password must reach the dialog, which needs it to check what the user
    // types.
    EXPECT_FALSE(ui.setPasswordRequests[0].second.IsEmpty());
    EXPECT_EQ(ui.MessageIds(), tc.messages);
  }
  // A set that is not there is no set: nothing is asked.
  FakeUiServices ui;
  CAuxcoreCompare engine(AuxcoreFolder());
  // No tree is needed, since without a set there is no catalogue to load.
  EXPECT_EQ(engine.OpenSet(ui, u"C:\\dest52\\gone.QBF", nullptr), 0);
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace vaultdesk::compare
