// The contents views over real sets: a tree with blanks, UTF-8 names, an
// empty file, an empty folder and a 4 GiB sparse file, backed up by the real
// libAuxcore.so (loaded by path, as the desktop loads it), read back with
// ExportGetCatalog and shown: every file once, under its folder, with the
// size and time `find -printf` gives for the source. An older (version 4)
// set goes through the old reader, which needs no engine.
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/NodeFormat.h"

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "platform/core/FileTime.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using backupjob_test::JobSpec;
using backupjob_test::WriteAll;

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

// One machine root and one load of the engine for the whole program (the
// library reads its path tables once); the root's folder goes at exit.
struct Engine {
  keepline::testing::TempMachineRoot root;
  AuxcoreCatalogCalls calls;
  CString why;
  StartLocalBackupFn backup = nullptr;
  Engine() {
    backupjob_test::WriteTestPlatformIni(root.Path());
    if (!LoadAuxcoreCatalogCalls(AUXCORE_LIBRARY, &calls, &why)) return;
    void* handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    backup = handle ? reinterpret_cast<StartLocalBackupFn>(dlsym(handle, "StartLocalBackup")) : nullptr;
  }
};
std::string g_rootToRemove;
Engine& TheEngine() {
  static Engine* engine = [] {
    auto* e = new Engine();
    g_rootToRemove = e->root.Path();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_rootToRemove, ec);
    });
    return e;
  }();
  return *engine;
}

int RunBackup(int id) {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &word;
  control.logLock = &lock;
  return TheEngine().backup(id, &control);
}

struct NullTree : IBakTreeControl {
  void DeleteAllItems() override {}
  void InsertRootItems(const std::vector<CLocationNode*>&) override {}
  void InsertChildItems(CLocationNode*, const std::vector<CLocationNode*>&) override {}
  void ExpandItem(CLocationNode*) override {}
  void SelectItem(CLocationNode*) override {}
  void RefreshItem(CLocationNode*) override {}
};

struct Pane {
  CCheckTreeModel model;
  CBakDirView tree;
  CBakFileView list;
  NullTree control;
  Pane() {
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    tree.SetFileView(&list);
    tree.SetControl(&control);
    list.SetDirView(&tree);
  }
};

// "C:\src\a b\x" of "a b/x".
std::string WindowsOf(const std::string& top, const std::string& rel) {
  std::string w = top;
  if (!rel.empty()) w += "\\" + rel;
  for (char& c : w) c = c == '/' ? '\\' : c;
  return w;
}

// find's "%T@" (seconds.nanoseconds) as FILETIME ticks.
std::uint64_t TicksOfFindTime(const std::string& text) {
  const std::size_t dot = text.find('.');
  const std::int64_t seconds = std::stoll(text.substr(0, dot));
  std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  fraction.resize(9, '0');
  return platform::FileTimeToU64(platform::UnixToFileTime(seconds, std::stoll(fraction)));
}

TEST(BackupContentsSets, EveryFileOfARealSetShowsOnceUnderItsFolderAsFindSeesIt) {
  Engine& engine = TheEngine();
  ASSERT_TRUE(engine.calls.Complete()) << U8(engine.why);
  ASSERT_NE(nullptr, engine.backup);
  const std::string root = engine.root.Path();
  const std::string src = root + "/src";
  WriteAll(src + "/plain.txt", "plain");
  WriteAll(src + "/a folder/with  two blanks.txt", "blanks");
  WriteAll(src + "/a folder/ leading blank", "lead");
  WriteAll(src + "/Grüße/日本語 ✓.txt", "utf-8");
  WriteAll(src + "/Grüße/deeper/more/leaf.bin", std::string(70000, 'x'));
  WriteAll(src + "/empty.dat", "");
  fs::create_directories(src + "/empty folder");
  {
    // 4 GiB with a few bytes in the middle: holes everywhere else.
    const int fd = ::open((src + "/sparse 4G.img").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::pwrite(fd, "holes", 5, 1LL << 31));
    ASSERT_EQ(0, ::ftruncate(fd, 4LL << 30));
    ::close(fd);
  }
  JobSpec job;
  job.id = 31;
  job.name = "Browse";
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Browse.QBS";
  backupjob_test::WriteJob(root, job);
  fs::create_directories(root + "/dest");
  ASSERT_EQ(0, RunBackup(job.id));
  const std::string status = backupjob_test::ReadUtf16(backupjob_test::ReportFolder(root, job, 0) / "PC1_C.txt");
  ASSERT_NE(std::string::npos, status.find("KPL040; Backup Job Ended: ")) << status;

  Pane pane;
  ASSERT_EQ(0, OpenSetContents(engine.calls, CString(u"C:\\dest\\Browse.QBS"), pane.tree));

  // What find says of the source.
  const auto files = keepline::testing::RunProgram({"/usr/bin/find", src, "-type", "f", "-printf", "%P\t%s\t%T@\n"});
  ASSERT_EQ(0, files.exitCode) << files.output;
  const auto folders = keepline::testing::RunProgram({"/usr/bin/find", src, "-mindepth", "1", "-type", "d", "-printf", "%P\n"});
  ASSERT_EQ(0, folders.exitCode) << folders.output;

  std::map<std::string, CLocationNode*> shown;
  std::map<std::string, int> times;
  for (CLocationNode* node : pane.tree.GetCatalogNodes()) ++times[U8(node->GetPath())], shown[U8(node->GetPath())] = node;
  std::istringstream lines(files.output);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string rel, size, when;
    std::getline(fields, rel, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, when, '\t');
    SCOPED_TRACE(rel);
    ++count;
    const std::string path = WindowsOf("C:\\src", rel);
    ASSERT_EQ(1, times[path]);
    auto* node = dynamic_cast<CCatalogNode*>(shown[path]);
    ASSERT_NE(nullptr, node);
    // Under its folder: the folder item's path is the file's folder.
    const std::size_t slash = rel.rfind('/');
    EXPECT_EQ(WindowsOf("C:\\src", slash == std::string::npos ? std::string() : rel.substr(0, slash)),
              U8(node->GetParent()->GetPath()));
    EXPECT_EQ(std::stoull(size), node->GetSize());
    // The set keeps times to the second.
    const std::uint64_t second = TicksOfFindTime(when) / platform::kTicksPerSecond * platform::kTicksPerSecond;
    EXPECT_EQ(second, node->GetTime());
    // The list row of the file, as its folder shows it.
    pane.tree.OnSelectionChanged(node->GetParent());
    const auto row = static_cast<std::size_t>(node->GetIndexInParent());
    EXPECT_EQ(rel.substr(slash == std::string::npos ? 0 : slash + 1), U8(pane.list.RowText(row, 0)));
    EXPECT_EQ(U8(FormatByteSize(std::stoull(size))), U8(pane.list.RowText(row, 1)));
    EXPECT_EQ(U8(FormatFileTimeDate(second)), U8(pane.list.RowText(row, 3)));
    EXPECT_FALSE(pane.list.RowText(row, 3).IsEmpty());
  }
  EXPECT_EQ(7u, count);
  EXPECT_EQ(count, pane.tree.GetCatalogNodes().size());
  EXPECT_EQ("4.0 GB", U8(static_cast<CCatalogNode*>(shown["C:\\src\\sparse 4G.img"])->GetSizeText()));

  // Every folder once, the empty one too, and nothing else below the source.
  std::set<std::string> expectedFolders;
  std::istringstream folderLines(folders.output);
  for (std::string rel; std::getline(folderLines, rel);) expectedFolders.insert(WindowsOf("C:\\src", rel));
  ASSERT_EQ(1, pane.model.GetRoot()->GetChildCount());
  std::multiset<std::string> treeFolders;
  CLocationNode* top = nullptr;
  std::vector<CLocationNode*> stack{pane.model.GetRoot()->GetChild(0)};
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    for (const auto& child : at->Children()) {
      if (child->GetKind() == CLocationNode::kKindFile) continue;
      stack.push_back(child.get());
      if (child->GetPath() == u"C:\\src") top = child.get();
      else if (U8(child->GetPath()).rfind("C:\\src\\", 0) == 0) treeFolders.insert(U8(child->GetPath()));
    }
  }
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(std::multiset<std::string>(expectedFolders.begin(), expectedFolders.end()), treeFolders);
  // The tree's items of the source folder, sorted, folders only.
  pane.tree.RevealNode(top->GetChild(0));
  std::vector<std::string> items;
  for (CLocationNode* n : pane.tree.TreeChildren(top)) items.push_back(U8(static_cast<CCatalogNode*>(n)->GetDisplayName()));
  EXPECT_EQ((std::vector<std::string>{"a folder", "empty folder", "Grüße"}), items);
}

TEST(BackupContentsSets, AnOlderSetIsReadWithoutAnEngine) {
  Engine& engine = TheEngine();
  ASSERT_TRUE(engine.calls.Complete()) << U8(engine.why);
  v4test::Volume volume;
  v4test::Folder folder;
  folder.name = "E:\\old docs";
  v4test::Time6(2004, 5, 6, 7, 8, 9, folder.lastWrite);
  volume.folders = {folder};
  v4test::File file;
  file.name = "E:\\old docs\\note.txt";
  file.stored = {'h', 'i'};
  file.fileSize = 2;
  v4test::Time6(2004, 5, 6, 7, 8, 9, file.lastWrite);
  volume.files = {file};
  const auto bytes = volume.Build();
  WriteAll(engine.root.Path() + "/old/old.qbf", std::string(bytes.begin(), bytes.end()));
  Pane pane;
  ASSERT_EQ(0, OpenSetContents(engine.calls, CString(u"C:\\old\\old.qbf"), pane.tree));
  ASSERT_EQ(1, pane.model.GetRoot()->GetChildCount());
  ASSERT_EQ(1u, pane.tree.GetCatalogNodes().size());
  CLocationNode* note = pane.tree.GetCatalogNodes().front();
  EXPECT_EQ("E:\\old docs\\note.txt", U8(note->GetPath()));
  EXPECT_EQ(2u, static_cast<CCatalogNode*>(note)->GetSize());
  // A file that is no set leaves an empty tree and says so.
  WriteAll(engine.root.Path() + "/old/none.qbf", "no set at all");
  Pane other;
  EXPECT_EQ(-1, OpenSetContents(engine.calls, CString(u"C:\\old\\none.qbf"), other.tree));
  EXPECT_EQ(-1, OpenSetContents(engine.calls, CString(u"C:\\old\\missing.QBS"), other.tree));
  EXPECT_EQ(0, other.model.GetRoot()->GetChildCount());
}

}  // namespace
