// Continuous jobs as they run: changes of a real source tree mirrored into
// the destination with revisions and catalog pairs, the kernel's queue
// overflowing, the watch limit, links that lead out of the trees, passes
// with their log and history, UNC sources read as the console user, and a
// destination disk that leaves and returns under another letter.
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "twinsvc/implementation/AsynchFileTransfer.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/DirectoryChanges.h"
#include "twinsvc/implementation/EngineUtilities.h"
#include "twinsvc/implementation/Job.h"
#include "twinsvc/implementation/tests/RuntimeTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <thread>

using namespace twinsvc;
using namespace runtime_test;

namespace {

std::u16string W(const std::string& s) { return platform::FromUtf8(s); }

class JobTest : public RuntimeMachine {
 protected:
  void SetUp() override {
    RuntimeMachine::SetUp();
    ASSERT_EQ(Completion_Port_Dispatcher::instance().start(), 0);
    ASSERT_EQ(Directory_Changes_Manager::instance().start(), 0);
    Transfer_Manager::set_retry(5000, 30);
    fs::create_directories(Root().OnC("src"));
    fs::create_directories(Root().OnC("dst"));
    if (::geteuid() == 0 && ::chown(Root().OnC("src").c_str(), m_user.uid, m_user.gid) != 0) ADD_FAILURE();
  }
  void TearDown() override {
    // Copies still under way end before the runtime stops.
    EXPECT_TRUE(keepline::testing::WaitUntil([] { return Transfer_Manager::instance().idle(); }, 60));
    m_jobs.clear();
    Directory_Changes_Manager::instance().stop();
    Completion_Port_Dispatcher::instance().stop();
    RuntimeMachine::TearDown();
  }

  JobDefinition Definition(int id, const std::string& source, const std::string& destination) {
    JobDefinition def;
    def.id = id;
    def.directories.push_back(DirectoryEntry{CString(W("C:\\" + source)), {}, {}});
    def.destination = CString(W("C:\\" + destination));
    def.revision = 2;
    def.retain_full_path = false;
    def.active = true;
    def.set_category(SC_CONTINUOUS);
    return def;
  }
  Job& Start(JobDefinition def) {
    m_jobs.push_back(std::make_unique<Job>(std::move(def)));
    EXPECT_EQ(m_jobs.back()->activate(), 0) << ServiceLog();
    return *m_jobs.back();
  }
  // Every change made before it has been handled once a marker file made
  // now has its copy and no copy runs or waits.
  void Settle(const std::string& source = "src", const std::string& copyFolder = "dst/src") {
    const std::string marker = "marker" + std::to_string(m_markers++);
    UserFile(source + "/" + marker, "m");
    ASSERT_TRUE(keepline::testing::WaitUntil(
        [&] { return Exists(copyFolder + "/" + marker + m_copySuffix) && Transfer_Manager::instance().idle(); }, 60))
        << marker << "\n" << ServiceLog();
    fs::remove(Root().OnC(source + "/" + marker));
    if (m_mirrorDeletes) {
      ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !Exists(copyFolder + "/" + marker + m_copySuffix); }, 60));
    }
  }
  // The tree without the markers.
  std::map<std::string, std::string> Copies(const std::string& onC) {
    auto tree = Tree(onC);
    for (auto it = tree.begin(); it != tree.end();) {
      if (it->first.find("marker") != std::string::npos) it = tree.erase(it);
      else ++it;
    }
    return tree;
  }
  // Faults a test injects: it outlives the I/O thread, which may still
  // close a file opened through it after the pass that opened it is gone.
  platform::FaultEnv m_faults;
  std::vector<std::unique_ptr<Job>> m_jobs;
  int m_markers = 0;
  bool m_mirrorDeletes = true;
  std::string m_copySuffix;  // ".gz" while a compressed job is settled
};

using Tree_t = std::map<std::string, std::string>;

TEST_F(JobTest, ChangesAreMirroredWithRevisionsAndCatalogPairs) {
  Job& job = Start(Definition(1, "src", "dst"));
  EXPECT_EQ(job.status().state(), static_cast<DWORD>(JS_ACTIVE));
  fs::create_directories(Root().OnC("outside/tree/deep"));
  struct Step {
    const char* label;
    std::function<void()> change;
    std::string folder;   // of dst/src, compared whole
    Tree_t copies;
    Tree_t revisions;     // of dst/revision/src/<folder>
  };
  // A folder new to the source is watched before a file is written into
  // it: a writer racing the first listing of a new folder would rightly
  // leave a revision of what the listing's copy read.
  auto put = [&](const std::string& rel, const std::string& text) {
    const fs::path folder = fs::path(Root().OnC("src/" + rel)).parent_path();
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      Settle();
    }
    UserFile("src/" + rel, text);
  };
  auto mv = [&](const std::string& a, const std::string& b) { fs::rename(Root().OnC(a), Root().OnC(b)); };
  const Step steps[] = {
      {"create", [&] { put("create/a.txt", "one"); }, "create", {{"a.txt", "one"}}, {}},
      {"modify twice", [&] { put("modify/a.txt", "1"); Settle(); put("modify/a.txt", "22"); Settle(); put("modify/a.txt", "333"); },
       "modify", {{"a.txt", "333"}}, {{"a(1).txt", "1"}, {"a(2).txt", "22"}}},
      {"third revision prunes the oldest", [&] { put("modify/a.txt", "4444"); }, "modify", {{"a.txt", "4444"}},
       {{"a(1).txt", "22"}, {"a(2).txt", "333"}}},
      {"delete", [&] { put("delete/a.txt", "x"); put("delete/b.txt", "y"); Settle(); fs::remove(Root().OnC("src/delete/a.txt")); },
       "delete", {{"b.txt", "y"}}, {}},
      {"rename", [&] { put("rename/a.txt", "r"); Settle(); mv("src/rename/a.txt", "src/rename/b.txt"); }, "rename",
       {{"b.txt", "r"}}, {}},
      // Written outside and moved in whole: a copy made while a writer still
      // writes would rightly leave a revision of what it had read.
      {"renamed during its copy", [&] {
         UserFile("outside/big", std::string(8 << 20, 'g'));
         fs::create_directories(Root().OnC("src/during"));
         mv("outside/big", "src/during/big");
         mv("src/during/big", "src/during/big2");
       },
       "during", {{"big2", std::string(8 << 20, 'g')}}, {}},
      {"temporary files", [&] { put("temp/x.TMP", "t"); put("temp/y.tmp", "t"); }, "temp", {}, {}},
      {"newer office save", [&] { put("office/r.docx", "v1"); Settle(); mv("src/office/r.docx", "src/office/r.tmp"); },
       "office", {}, {{"r(1).docx", "v1"}}},
      {"saved document arrives", [&] { put("office/s.tmp", "v2"); Settle(); mv("src/office/s.tmp", "src/office/r.docx"); },
       "office", {{"r.docx", "v2"}}, {{"r(1).docx", "v1"}}},
      {"folder created", [&] { put("fold/sub/f.txt", "f"); },
       "fold", {{"sub/", ""}, {"sub/f.txt", "f"}}, {}},
      {"folder moved in", [&] {
         keepline::testing::WriteWholeFile(Root().OnC("outside/tree/t.txt"), "t");
         keepline::testing::WriteWholeFile(Root().OnC("outside/tree/deep/d.txt"), "d");
         fs::create_directories(Root().OnC("src/movein"));
         mv("outside/tree", "src/movein/tree");
       },
       "movein", {{"tree/", ""}, {"tree/t.txt", "t"}, {"tree/deep/", ""}, {"tree/deep/d.txt", "d"}}, {}},
      {"changed inside after moving in", [&] { put("movein/tree/deep/e.txt", "e"); }, "movein",
       {{"tree/", ""}, {"tree/t.txt", "t"}, {"tree/deep/", ""}, {"tree/deep/d.txt", "d"}, {"tree/deep/e.txt", "e"}}, {}},
      {"folder moved out", [&] { mv("src/movein/tree", "outside/back"); }, "movein", {}, {}},
      {"folder renamed then changed inside", [&] {
         put("ren/old/f.txt", "f");
         Settle();
         mv("src/ren/old", "src/ren/new");
         put("ren/new/g.txt", "g");
       },
       "ren", {{"new/", ""}, {"new/f.txt", "f"}, {"new/g.txt", "g"}}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    s.change();
    Settle();
    EXPECT_EQ(Copies("dst/src/" + s.folder), s.copies) << ServiceLog();
    EXPECT_EQ(Copies("dst/revision/src/" + s.folder), s.revisions);
  }
  std::vector<std::string> pairs = job.catalog().is_open() ? CatalogPairs(1) : std::vector<std::string>{};
  auto has = [&](const std::string& row) { return std::find(pairs.begin(), pairs.end(), row) != pairs.end(); };
  EXPECT_TRUE(has("C:\\src\\create\\a.txt -> C:\\dst\\src\\create\\a.txt"));
  EXPECT_TRUE(has("C:\\src\\rename\\b.txt -> C:\\dst\\src\\rename\\b.txt"));
  EXPECT_FALSE(has("C:\\src\\rename\\a.txt -> C:\\dst\\src\\rename\\a.txt"));
  EXPECT_FALSE(has("C:\\src\\delete\\a.txt -> C:\\dst\\src\\delete\\a.txt"));
  EXPECT_TRUE(has("C:\\src\\delete\\b.txt -> C:\\dst\\src\\delete\\b.txt"));
  EXPECT_TRUE(has("C:\\src\\ren\\new\\g.txt -> C:\\dst\\src\\ren\\new\\g.txt"));
  for (const std::string& p : pairs) EXPECT_EQ(p.find("movein\\tree"), std::string::npos) << p;
  // Copies are root's, as the service made them, and readable.
  EXPECT_EQ(fs::status(Root().OnC("dst/src/create/a.txt")).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(JobTest, DeletesStayWhenNotMirroredAndCompressedCopiesFollowEveryChange) {
  JobDefinition keep = Definition(2, "src", "dst");
  keep.synch_deletion = false;
  Job& first = Start(keep);
  m_mirrorDeletes = false;
  UserFile("src/a.txt", "a");
  Settle();
  fs::remove(Root().OnC("src/a.txt"));
  Settle();
  EXPECT_EQ(Copies("dst/src"), (Tree_t{{"a.txt", "a"}}));
  first.deactivate();
  EXPECT_EQ(first.status().state(), static_cast<DWORD>(JS_DEACTIVE));
  m_mirrorDeletes = true;

  // A compressed job: revisions, renames, deletes and the unchanged test
  // work on the ".gz" files, the catalog keeps the mapped names.
  fs::create_directories(Root().OnC("zsrc"));
  JobDefinition z = Definition(3, "zsrc", "zdst");
  z.compression = true;
  Job& job = Start(z);
  m_copySuffix = ".gz";
  auto gunzip = [&](const std::string& onC) {
    return keepline::testing::RunProgram({"/bin/sh", "-c", "gzip -dc '" + Root().OnC(onC) + "'"}).output;
  };
  UserFile("zsrc/b.txt", "first");
  Settle("zsrc", "zdst/zsrc");
  UserFile("zsrc/b.txt", "second");
  Settle("zsrc", "zdst/zsrc");
  EXPECT_EQ(gunzip("zdst/zsrc/b.txt.gz"), "second");
  EXPECT_EQ(gunzip("zdst/revision/zsrc/b.txt(1).gz"), "first");
  // Unchanged (same size, same time): a change event copies nothing new.
  std::atomic<bool> done{false};
  run_on_dispatcher(Completion_Port_Dispatcher::instance(), [&] {
    job.on_change(1, u"C:\\zsrc", u"b.txt", nullptr);
    done = true;
  });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return done.load() && Transfer_Manager::instance().idle(); }, 30));
  EXPECT_FALSE(Exists("zdst/revision/zsrc/b.txt(2).gz"));
  fs::rename(Root().OnC("zsrc/b.txt"), Root().OnC("zsrc/c.txt"));
  Settle("zsrc", "zdst/zsrc");
  EXPECT_EQ(gunzip("zdst/zsrc/c.txt.gz"), "second");
  EXPECT_FALSE(Exists("zdst/zsrc/b.txt.gz"));
  auto pairs = CatalogPairs(3);
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), "C:\\zsrc\\c.txt -> C:\\zdst\\zsrc\\c.txt"), pairs.end());
  fs::remove(Root().OnC("zsrc/c.txt"));
  Settle("zsrc", "zdst/zsrc");
  EXPECT_FALSE(Exists("zdst/zsrc/c.txt.gz"));
  pairs = CatalogPairs(3);
  EXPECT_EQ(std::find(pairs.begin(), pairs.end(), "C:\\zsrc\\c.txt -> C:\\zdst\\zsrc\\c.txt"), pairs.end());
}

TEST_F(JobTest, ActivationRefusesOverlapsAndCollisionsAndNeedsOneWatch) {
  struct Case {
    const char* label;
    std::vector<std::string> sources;
    std::string destination;
    bool ok;
    const char* line;
  };
  fs::create_directories(Root().OnC("a/Docs"));
  fs::create_directories(Root().OnC("b/docs"));
  const Case cases[] = {
      {"destination inside the source", {"src"}, "src\\copies", false, "overlap"},
      {"source inside the destination", {"dst\\inner"}, "dst", false, "overlap"},
      {"two sources, one short name", {"a\\Docs", "b\\docs"}, "dst", false, "would share one destination folder"},
      {"no source can be watched", {"missing1", "missing2"}, "dst", false, "Unable to monitor job (id=9) source"},
      {"one of two can be watched", {"missing1", "src"}, "dst", true, "Activate job(id=9)."},
  };
  fs::create_directories(Root().OnC("dst/inner"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JobDefinition def = Definition(9, c.sources[0], c.destination);
    for (size_t i = 1; i < c.sources.size(); ++i) def.directories.push_back(DirectoryEntry{CString(W("C:\\" + c.sources[i])), {}, {}});
    Job job(def);
    EXPECT_EQ(job.activate(), c.ok ? 0 : -1);
    EXPECT_NE(ServiceLog().find(c.line), std::string::npos) << ServiceLog();
    if (!c.ok) {
      EXPECT_NE(ServiceLog().find("Fail to activate job(id=9)."), std::string::npos);
    }
    job.deactivate();
  }
}

TEST_F(JobTest, LinksLeadNothingOutOfTheTrees) {
  fs::create_directories(Root().OnC("secret/inner"));
  keepline::testing::WriteWholeFile(Root().OnC("secret/inner/s.txt"), "secret");
  fs::create_directories(Root().OnC("victim"));
  keepline::testing::WriteWholeFile(Root().OnC("victim/keep.txt"), "keep");
  // A link in the source to an outside folder, and in the destination a link
  // where a folder's copy would go.
  fs::create_directory_symlink(Root().OnC("secret"), Root().OnC("src/link"));
  fs::create_directories(Root().OnC("dst/src"));
  fs::create_directory_symlink(Root().OnC("victim"), Root().OnC("dst/src/trap"));
  Job& job = Start(Definition(4, "src", "dst"));
  fs::create_directories(Root().OnC("src/trap"));
  UserFile("src/trap/keep.txt", "overwritten?");
  Settle();
  fs::remove_all(Root().OnC("src/trap"));
  Settle();
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("victim/keep.txt")), "keep");
  // The source's link is mirrored as a link of its text; what it names is
  // never copied.
  auto notCopied = [&] {
    EXPECT_FALSE(fs::is_directory(fs::symlink_status(Root().OnC("dst/src/link"))));
    for (const auto& [rel, text] : Tree("dst")) EXPECT_NE(text, "secret") << rel;
  };
  notCopied();
  // A pass neither enters the source's link nor follows the destination's.
  ASSERT_EQ(job.start_pass(), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass(); }, 60));
  notCopied();
  ASSERT_TRUE(fs::is_symlink(Root().OnC("dst/src/link")));
  EXPECT_EQ(fs::read_symlink(Root().OnC("dst/src/link")).string(), Root().OnC("secret"));
  EXPECT_EQ(Tree("victim"), (Tree_t{{"keep.txt", "keep"}}));
  EXPECT_EQ(Tree("secret"), (Tree_t{{"inner/", ""}, {"inner/s.txt", "secret"}}));
}

// What an lstat walk sees below a folder of C: (links never followed):
// "file:<bytes>", "dir", "link:<text>", with each file's hard-link group
// (the other names of its inode) after a "|".
Tree_t LinuxTree(const std::string& top) {
  Tree_t out;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> groups;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    DIR* dir = ::opendir((top + "/" + rel).c_str());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || n.find("marker") != std::string::npos) continue;
      const std::string child = rel.empty() ? n : rel + "/" + n;
      const std::string path = top + "/" + child;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out[child] = "dir";
        pending.push_back(child);
      } else if (S_ISLNK(st.st_mode)) {
        char text[PATH_MAX + 1];
        const ssize_t k = ::readlink(path.c_str(), text, sizeof text);
        out[child] = "link:" + std::string(text, k > 0 ? static_cast<size_t>(k) : 0);
      } else {
        out[child] = "file:" + keepline::testing::ReadWholeFile(path);
        if (st.st_nlink > 1) groups[{st.st_dev, st.st_ino}].push_back(child);
      }
    }
    ::closedir(dir);
  }
  for (auto& [id, names] : groups) {
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += n + ";";
    for (const auto& n : names) out[n] += "|" + all;
  }
  return out;
}

// Symbolic links are mirrored as links of the same text, never followed
// (whatever they name: a file or folder inside or outside, nothing, /etc, a
// loop); the names of one file as names of one copy; names that differ
// only in case as files of their own. A later change of a link leaves the
// old link as its revision.
TEST_F(JobTest, LinksHardLinksAndNamesOfEveryCaseAreMirroredAsTheyAre) {
  fs::create_directories(Root().OnC("outside"));
  keepline::testing::WriteWholeFile(Root().OnC("outside/victim.txt"), "keep");
  UserFile("src/X.h", "upper");
  UserFile("src/x.h", "lower-longer");
  UserFile("src/X.H", "both");
  UserFile("src/Dir/in.txt", "Dir's");
  UserFile("src/dir/in.txt", "dir's");
  UserFile("src/a/one.bin", "one file of three names");
  UserFile("src/b/solo.txt", "alone");
  ASSERT_EQ(::link(Root().OnC("src/a/one.bin").c_str(), Root().OnC("src/a/two.bin").c_str()), 0);
  ASSERT_EQ(::link(Root().OnC("src/a/one.bin").c_str(), Root().OnC("src/b/three.bin").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"src/rel-file", "X.h"},
      {"src/rel-dir", "a"},
      {"src/abs-file", Root().OnC("src/x.h")},
      {"src/abs-dir", Root().OnC("outside")},
      {"src/dangling", "no/such/entry"},
      {"src/passwd", "/etc/passwd"},
      {"src/loop", "loop"},
      {"src/b/up", "../Dir/in.txt"},
      {"src/outside-file", Root().OnC("outside/victim.txt")},
  };
  for (const auto& [at, text] : links) {
    ASSERT_EQ(::symlink(text.c_str(), Root().OnC(at).c_str()), 0) << at;
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(Root().OnC(at).c_str(), m_user.uid, m_user.gid), 0);
    }
  }
  const Tree_t source = LinuxTree(Root().OnC("src"));
  ASSERT_EQ(source.at("a/one.bin"), "file:one file of three names|a/one.bin;a/two.bin;b/three.bin;");
  // Copies stay when their sources go: the replaced link's old copy
  // becomes its revision.
  JobDefinition def = Definition(7, "src", "dst");
  def.synch_deletion = false;
  m_mirrorDeletes = false;
  Job& job = Start(std::move(def));
  // A pass mirrors the whole tree.
  ASSERT_EQ(job.start_pass(), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass(); }, 60)) << ServiceLog();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/src")), source) << ServiceLog();
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("outside/victim.txt")), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(Root().OnC("dst/src/rel-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? m_user.uid : ::geteuid()) << "the link's own owner";

  // Continuous changes: a new link, a link given another text (the old one
  // becomes its revision), and a write through a link in the source, which
  // reaches the file it names and that file's copy only.
  ASSERT_EQ(::symlink("x.h", Root().OnC("src/later").c_str()), 0);
  ASSERT_EQ(::link(Root().OnC("src/x.h").c_str(), Root().OnC("src/x-again.h").c_str()), 0);
  fs::remove(Root().OnC("src/rel-file"));
  ASSERT_EQ(::symlink("X.H", Root().OnC("src/rel-file").c_str()), 0);
  Settle();
  ASSERT_TRUE(keepline::testing::WaitUntil([&] {
    return LinuxTree(Root().OnC("dst/src"))["rel-file"] == "link:X.H";
  }, 60)) << ServiceLog();
  const Tree_t mirrored = LinuxTree(Root().OnC("dst/src"));
  EXPECT_EQ(mirrored.at("later"), "link:x.h");
  // A new name of a file is copied when it is made (no write follows it).
  EXPECT_EQ(mirrored.count("x-again.h"), 1u);
  if (mirrored.count("x-again.h")) {
    EXPECT_EQ(mirrored.at("x-again.h").substr(0, 17), "file:lower-longer");
  }
  EXPECT_EQ(mirrored.at("X.h"), "file:upper");
  EXPECT_EQ(mirrored.at("x.h"), "file:lower-longer");
  EXPECT_EQ(mirrored.at("X.H"), "file:both");
  EXPECT_EQ(LinuxTree(Root().OnC("dst/revision/src")).at("rel-file(1)"), "link:X.h");

  // A link that becomes a folder: its copy becomes the folder's copy, the
  // link kept as its revision.
  fs::remove(Root().OnC("src/rel-dir"));
  fs::create_directories(Root().OnC("src/rel-dir"));
  Settle();
  UserFile("src/rel-dir/inside.txt", "in the new folder");
  Settle();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/src")).at("rel-dir/inside.txt"), "file:in the new folder") << ServiceLog();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/revision/src")).at("rel-dir(1)"), "link:a");
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("outside/victim.txt")), "keep");
}

// The same for an ordinary owner's job, which reads and writes with the
// owner's rights: the links and the names of one file are mirrored as the
// owner's, and a link in the source to a file the owner may not read (or
// to /etc) is copied as its text, never read through.
TEST_F(JobTest, AnOwnersJobMirrorsLinksAndHardLinksWithTheOwnersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "the job's owner is a throw-away user root makes";
  fs::create_directories(Root().OnC("outside"));
  keepline::testing::WriteWholeFile(Root().OnC("outside/root-only.txt"), "root's");
  ::chmod(Root().OnC("outside/root-only.txt").c_str(), 0600);
  UserFile("src/X.h", "upper");
  UserFile("src/x.h", "lower");
  UserFile("src/a/one.bin", "one file of two names");
  ASSERT_EQ(::link(Root().OnC("src/a/one.bin").c_str(), Root().OnC("src/two.bin").c_str()), 0);
  for (const auto& [at, text] : std::vector<std::pair<std::string, std::string>>{
           {"src/secret", Root().OnC("outside/root-only.txt")}, {"src/passwd", "/etc/passwd"}, {"src/rel", "a/one.bin"}}) {
    ASSERT_EQ(::symlink(text.c_str(), Root().OnC(at).c_str()), 0) << at;
    ASSERT_EQ(::lchown(Root().OnC(at).c_str(), m_user.uid, m_user.gid), 0);
  }
  ASSERT_EQ(::chown(Root().OnC("src/a").c_str(), m_user.uid, m_user.gid), 0);
  ASSERT_EQ(::chown(Root().OnC("dst").c_str(), m_user.uid, m_user.gid), 0);
  const Tree_t source = LinuxTree(Root().OnC("src"));
  m_jobs.push_back(std::make_unique<Job>(Definition(8, "src", "dst")));
  Job& job = *m_jobs.back();
  job.set_file_owner(m_user);
  ASSERT_EQ(job.activate(), 0) << ServiceLog();
  ASSERT_EQ(job.start_pass(), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass(); }, 60)) << ServiceLog();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/src")), source) << ServiceLog();
  for (const char* name : {"secret", "passwd", "rel", "two.bin", "a/one.bin", "x.h"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(Root().OnC(std::string("dst/src/") + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, m_user.uid) << name;
  }
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("outside/root-only.txt")), "root's");
}

// The copies of a file's names stay one file through continuous changes:
// a write through one name shows in the copies of all at once, and a new
// name becomes a name of their copy. A pass sets aside a link's copy that
// stands where a folder's copy goes (the source was a link once), so that
// the folder's files are copied into a folder, never through the link.
TEST_F(JobTest, HardLinkedCopiesStayOneFileAndAPassSetsAsideALinkCopyInAFoldersPlace) {
  fs::create_directories(Root().OnC("outside"));
  UserFile("src/a/one.bin", "first version");
  UserFile("src/b/solo.txt", "alone");
  ASSERT_EQ(::link(Root().OnC("src/a/one.bin").c_str(), Root().OnC("src/a/two.bin").c_str()), 0);
  ASSERT_EQ(::link(Root().OnC("src/a/one.bin").c_str(), Root().OnC("src/b/three.bin").c_str()), 0);
  UserFile("src/was-link/inner.txt", "in the folder");
  fs::create_directories(Root().OnC("dst/src"));
  ASSERT_EQ(::symlink(Root().OnC("outside").c_str(), Root().OnC("dst/src/was-link").c_str()), 0);
  JobDefinition def = Definition(9, "src", "dst");
  Job& job = Start(std::move(def));
  ASSERT_EQ(job.start_pass(), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass(); }, 60)) << ServiceLog();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/src")), LinuxTree(Root().OnC("src"))) << ServiceLog();
  EXPECT_TRUE(fs::is_empty(Root().OnC("outside")));

  // Written through its second name: every copy shows it, as one file.
  {
    const int fd = ::open(Root().OnC("src/a/two.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = "second, longer version";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  Settle();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/src")), LinuxTree(Root().OnC("src"))) << ServiceLog();
  // A new name joins the copy at once.
  ASSERT_EQ(::link(Root().OnC("src/a/one.bin").c_str(), Root().OnC("src/b/four.bin").c_str()), 0);
  Settle();
  EXPECT_EQ(LinuxTree(Root().OnC("dst/src")), LinuxTree(Root().OnC("src"))) << ServiceLog();
  EXPECT_TRUE(fs::is_empty(Root().OnC("outside")));
}

TEST_F(JobTest, AnOverflowedQueueIsLoggedAndScannedAgain) {
  for (int i = 0; i < 50; ++i) UserFile("src/old/" + std::to_string(i), "old " + std::to_string(i));
  Job& job = Start(Definition(5, "src", "dst"));
  (void)job;
  Directory_Changes_Manager::instance().hold(true);
  // Far more events than the kernel keeps while nobody reads them: twice
  // its default queue of 16,384 in the renames alone.
  for (int i = 0; i < 400; ++i) UserFile("src/new/" + std::to_string(i % 40) + "/f" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 50; i += 2) fs::remove(Root().OnC("src/old/" + std::to_string(i)));
  UserFile("src/spin", "s");
  for (int i = 0; i < 20000; ++i) fs::rename(Root().OnC(i % 2 ? "src/spin2" : "src/spin"), Root().OnC(i % 2 ? "src/spin" : "src/spin2"));
  Directory_Changes_Manager::instance().hold(false);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ServiceLog().find("overflowed") != std::string::npos; }, 60));
  EXPECT_NE(ServiceLog().find("The change queue of folder 'C:\\src' overflowed"), std::string::npos);
  Settle();
  auto diff = keepline::testing::RunProgram({"/usr/bin/diff", "-r", "-x", "marker*", Root().OnC("src"), Root().OnC("dst/src")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output.substr(0, 2000);
}

TEST_F(JobTest, PastTheWatchLimitDeepChangesStillArrive) {
  Directory_Changes_Manager::instance().set_watch_cap(100);
  Directory_Changes_Manager::instance().set_rescan_period(200);
  for (int i = 0; i < 1000; ++i) fs::create_directories(Root().OnC("src/d" + std::to_string(i / 100) + "/e" + std::to_string(i % 100)));
  Job& job = Start(Definition(6, "src", "dst"));
  (void)job;
  EXPECT_NE(ServiceLog().find("and 910 more: the limit of 100 watches is reached (fs.inotify.max_user_watches)"),
            std::string::npos)
      << ServiceLog();
  EXPECT_EQ(Directory_Changes_Manager::instance().watch_count(), 100u);
  UserFile("src/d9/e99/deep.txt", "deep");
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return Exists("dst/src/d9/e99/deep.txt"); }, 60));
  EXPECT_EQ(Read("dst/src/d9/e99/deep.txt"), "deep");
}

}  // namespace

namespace {

class PassTest : public JobTest {
 protected:
  std::string JobLog(int id) {
    std::string bytes = keepline::testing::ReadWholeFile(
        Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/log/" + std::to_string(id) + ".log"));
    std::string out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) out += bytes[i];
    return out;
  }
  JobDefinition Daily(int id, const std::string& source, const std::string& destination) {
    JobDefinition def = Definition(id, source, destination);
    def.set_category(SC_DAILY);
    def.schedule.weekday = 0x7F;
    def.schedule.start_time.wHour = 3;
    return def;
  }
  void RunPass(Job& job) {
    ASSERT_EQ(job.start_pass(), 0);
    ASSERT_TRUE(keepline::testing::WaitUntil(
        [&] { return !job.has_pass() && job.status().state() == static_cast<DWORD>(JS_ACTIVE); }, 60))
        << ServiceLog();
  }
};

TEST_F(PassTest, PassesCopyWhatChangedWithTheirLogAndHistory) {
  UserFile("src/a.txt", "a");
  UserFile("src/sub/b.txt", std::string(70000, 'b'));
  UserFile("src/sub/c.doc", "c");
  JobDefinition def = Daily(7, "src", "dst");
  def.set_filter(false, u"*.doc;");
  Job& job = Start(def);
  EXPECT_NE(ServiceLog().find("Activate job(id=7). The next run time is "), std::string::npos);
  // A second start while the pass is there is refused. Asked from inside
  // the first start, where the pass certainly is: asked after the first
  // returned, a quick pass can be over already on a busy machine.
  int second = 0;
  DWORD secondError = 0;
  bool asked = false;
  job.on_pass_begin = [&] {
    if (asked) return;
    asked = true;
    second = job.start_pass();
    secondError = platform::GetLastError();
  };
  EXPECT_EQ(job.start_pass(), 0);
  job.on_pass_begin = nullptr;
  EXPECT_EQ(second, -1);
  EXPECT_EQ(secondError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass() && job.status().state() == 2u; }, 60));
  EXPECT_EQ(Copies("dst/src"), (Tree_t{{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", std::string(70000, 'b')}}));
  auto first = read_last_history(7);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error, 0u);
  EXPECT_LE(first->start, first->finish);
  EXPECT_EQ(job.status().block()->total_bytes, 70001u);
  EXPECT_EQ(job.status().block()->bytes_written, 70001u);
  EXPECT_NE(JobLog(7).find("Backup started."), std::string::npos);
  EXPECT_NE(JobLog(7).find("Backup finished."), std::string::npos);
  auto pairs = CatalogPairs(7);
  EXPECT_EQ(pairs, (std::vector<std::string>{"C:\\src\\a.txt -> C:\\dst\\src\\a.txt",
                                             "C:\\src\\sub\\b.txt -> C:\\dst\\src\\sub\\b.txt"}));
  // A second pass over nothing new makes no revision.
  RunPass(job);
  EXPECT_TRUE(Tree("dst/revision").empty());
  UserFile("src/a.txt", "aa");
  RunPass(job);
  EXPECT_EQ(Read("dst/revision/src/a(1).txt"), "a");
  EXPECT_EQ(Read("dst/src/a.txt"), "aa");
  // A file that cannot be read: text 105 in the job log, its error in the block and the history.
  UserFile("src/a.txt", "aaa");
  {
    platform::FaultEnv& faults = m_faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(platform::FaultOp::Read, Root().OnC("src/a.txt"), EIO);
    RunPass(job);
  }
  EXPECT_NE(JobLog(7).find("Unable to back up 'C:\\src\\a.txt' to 'C:\\dst\\src\\a.txt'. err=31"), std::string::npos)
      << JobLog(7);
  EXPECT_EQ(job.status().block()->error, 31u);
  EXPECT_EQ(read_last_history(7)->error, 31u);
  // The copy it would have replaced went to the revisions first.
  EXPECT_EQ(Read("dst/revision/src/a(2).txt"), "aa");
  EXPECT_EQ(job.stop_pass(), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_FOUND);
  job.deactivate();
  EXPECT_EQ(job.start_pass(), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PassTest, PassPairsReachTheCatalogInBatchesHoweverThePassEnds) {
  const int kFiles = JobCatalog::kBatchPairs + 88;
  for (int i = 0; i < kFiles; ++i) UserFile("src/f" + std::to_string(i), std::to_string(i));
  UserFile("src/bad.txt", "unreadable");
  UserFile("src/late/x.txt", "x");  // a subfolder's file comes after all of these
  Job& job = Start(Daily(9, "src", "dst"));
  const std::string db = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/shadow_data/catalog/9.db");
  auto pairCount = [&] {
    size_t n = 0;
    for (const std::string& p : CatalogPairs(9))
      if (p.find("C:\\src\\f") == 0) ++n;
    return n;
  };
  // Another process's reader, as the shell extension opens the file: it is
  // never shut out for longer than its busy time-out while the pass writes.
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0}, refused{0};
  struct Joined {
    std::atomic<bool>& reading;
    std::thread thread;
    ~Joined() {
      reading = false;
      if (thread.joinable()) thread.join();
    }
  } reader{reading, std::thread([&] {
    while (reading) {
      sqlite3* c = nullptr;
      int rc = sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(c, JobCatalog::kBusyTimeoutMs);
        rc = sqlite3_exec(c, "SELECT count(*) FROM backup_restore_file", nullptr, nullptr, nullptr);
      }
      sqlite3_close(c);
      ++(rc == SQLITE_OK ? reads : refused);
      ::usleep(2000);
    }
  })};
  {
    // The last file's destination is busy, so the pass waits there; one
    // file cannot be read.
    platform::FaultEnv& faults = m_faults;
    platform::ScopedEnv scope(faults);
    Transfer_Manager::set_retry(3600000, 30);
    faults.Fail(platform::FaultOp::Open, Root().OnC("dst/src/late"), EACCES);
    faults.Fail(platform::FaultOp::Read, Root().OnC("src/bad.txt"), EIO);
    ASSERT_EQ(job.start_pass(), 0);
    // While it waits, the pairs already made are in the catalog: a batch
    // is closed after its time, not only when full or at the end.
    EXPECT_TRUE(keepline::testing::WaitUntil([&] { return pairCount() == static_cast<size_t>(kFiles); }, 60))
        << pairCount() << "\n" << ServiceLog();
    EXPECT_TRUE(job.has_pass());
    // Stopped while it waits: ended, with every pair of a whole copy.
    EXPECT_EQ(job.stop_pass(), 0);
    ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass(); }, 60));
  }
  EXPECT_EQ(pairCount(), static_cast<size_t>(kFiles));
  auto pairs = CatalogPairs(9);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\bad.txt -> C:\\dst\\src\\bad.txt"), 0);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\late\\x.txt -> C:\\dst\\src\\late\\x.txt"), 0);
  // A whole pass: at its end every pair is there, also one a crash lost
  // (its unchanged copy is not made again, its pair is).
  Transfer_Manager::set_retry(5000, 30);
  ASSERT_EQ(std::system(("/usr/bin/sqlite3 -cmd '.timeout 5000' '" + db + "' \"DELETE FROM backup_restore_file WHERE src_base = 'f7'\"").c_str()), 0);
  RunPass(job);
  reading = false;
  reader.thread.join();
  pairs = CatalogPairs(9);
  EXPECT_EQ(pairCount(), static_cast<size_t>(kFiles));
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\f7 -> C:\\dst\\src\\f7"), 1);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\bad.txt -> C:\\dst\\src\\bad.txt"), 1);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\late\\x.txt -> C:\\dst\\src\\late\\x.txt"), 1);
  EXPECT_TRUE(Tree("dst/revision").empty());
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(refused.load(), 0);
}

TEST_F(PassTest, CopiesInFlightTogetherEachEndOnceWithTheirPairs) {
  // Enough files in enough folders that every lane of the pass is busy;
  // one file cannot be read and one destination is busy for its first tries.
  std::vector<std::string> names;
  for (int d = 0; d < 12; ++d)
    for (int f = 0; f < 25; ++f) {
      names.push_back("d" + std::to_string(d) + "/f" + std::to_string(f));
      UserFile("src/" + names.back(), std::string(static_cast<size_t>(f * 3000 % 90000), 'x') + names.back());
    }
  UserFile("src/bad.txt", "unreadable");
  UserFile("src/busy/late.txt", "late");
  Job& job = Start(Daily(11, "src", "dst"));
  int ends = 0;
  job.on_pass_end = [&] { ++ends; };
  {
    platform::FaultEnv& faults = m_faults;
    platform::ScopedEnv scope(faults);
    Transfer_Manager::set_retry(20, 30);
    const int busy = faults.Fail(platform::FaultOp::Open, Root().OnC("dst/src/busy"), EACCES, 0, 4);
    faults.Fail(platform::FaultOp::Read, Root().OnC("src/bad.txt"), EIO);
    RunPass(job);
    EXPECT_EQ(faults.Hits(busy), 4);
  }
  Transfer_Manager::set_retry(5000, 30);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ends > 0; }, 30));
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(Read("dst/src/busy/late.txt"), "late");
  EXPECT_FALSE(Exists("dst/src/bad.txt"));
  auto pairs = CatalogPairs(11);
  EXPECT_EQ(pairs.size(), names.size() + 1) << ServiceLog();
  for (const std::string& n : names) {
    EXPECT_EQ(Read("dst/src/" + n), std::string(static_cast<size_t>(std::stoi(n.substr(n.find('f') + 1)) * 3000 % 90000), 'x') + n);
    std::string w = n;
    std::replace(w.begin(), w.end(), '/', '\\');
    EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\" + w + " -> C:\\dst\\src\\" + w), 1) << n;
  }
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\busy\\late.txt -> C:\\dst\\src\\busy\\late.txt"), 1);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "C:\\src\\bad.txt -> C:\\dst\\src\\bad.txt"), 0);
  // One failed file in the log, between the pass's first and last lines;
  // no temporary file is left.
  const std::string log = JobLog(11);
  const size_t failed = log.find("Unable to back up 'C:\\src\\bad.txt'");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to back up", failed + 1), std::string::npos) << log;
  EXPECT_LT(log.find("Backup started."), failed);
  EXPECT_GT(log.rfind("Backup finished."), failed);
  EXPECT_EQ(log.find("Backup finished."), log.rfind("Backup finished."));
  EXPECT_EQ(read_last_history(11)->error, 31u);
  EXPECT_EQ(Tree("dst/src").size(), names.size() + 1 + 13);
}

TEST_F(PassTest, TheBlockNamesOneFileWithThatFilesCounts) {
  // Files of sizes no two share, each written in several pieces, so that
  // the copies in flight report their writes interleaved.
  std::map<std::u16string, std::uint64_t> sizes;
  for (int i = 0; i < 48; ++i) {
    const std::string name = "f" + std::to_string(i);
    const size_t size = 150000 + static_cast<size_t>(i) * 4099;
    UserFile("src/" + name, std::string(size, static_cast<char>('a' + i % 26)));
    sizes[W("C:\\src\\" + name)] = size;
  }
  Job& job = Start(Daily(12, "src", "dst"));
  // The block is read between the dispatcher's steps, as the writer leaves
  // it after each; a reader elsewhere may see a step half-done.
  struct Seen {
    std::atomic<int> samples{0}, named{0}, wrong{0};
    std::string first;
  };
  auto seen = std::make_shared<Seen>();
  const ContinuousJobStatusBlock* block = job.status().block();
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(job.start_pass(), 0);
  while (job.has_pass()) {
    run_on_dispatcher(Completion_Port_Dispatcher::instance(), [seen, block, &sizes] {
      ++seen->samples;
      const std::u16string path(block->path);
      auto it = sizes.find(path);
      if (it == sizes.end()) return;
      ++seen->named;
      if (block->file_size != it->second || block->file_written > block->file_size) {
        if (seen->wrong++ == 0)
          seen->first = platform::ToUtf8(path) + " " + std::to_string(block->file_size) + " " +
                        std::to_string(block->file_written);
      }
    });
    ::usleep(300);
  }
  // Every sample has run once the dispatcher has come this far.
  std::promise<void> done;
  run_on_dispatcher(Completion_Port_Dispatcher::instance(), [&done] { done.set_value(); });
  done.get_future().wait();
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return job.status().state() == static_cast<DWORD>(JS_ACTIVE); }, 60));
  // How many samples land inside the pass is the machine's pace (a fast
  // build on a busy one took eleven); each that names a file must be whole.
  EXPECT_GT(seen->named.load(), 0) << seen->samples.load();
  EXPECT_EQ(seen->wrong.load(), 0) << seen->first;
  std::uint64_t total = 0;
  for (auto& [path, size] : sizes) total += size;
  EXPECT_EQ(block->bytes_written, total);
  EXPECT_EQ(block->total_bytes, total);
  // At the end it names the last file with all of it written.
  auto last = sizes.find(std::u16string(block->path));
  ASSERT_NE(last, sizes.end());
  EXPECT_EQ(block->file_size, last->second);
  EXPECT_EQ(block->file_written, last->second);
}

TEST_F(PassTest, AChangeOfAFileAPassCopiesRestartsThatCopy) {
  UserFile("src/a.txt", "a");
  UserFile("src/busy/changed.txt", "old");
  UserFile("src/busy/gone.txt", "gone");
  UserFile("src/busy/renamed.txt", "renamed");
  Job& job = Start(Daily(13, "src", "dst"));
  platform::FaultEnv& faults = m_faults;
  platform::ScopedEnv scope(faults);
  // The pass's copies into the busy folder wait for their destinations
  // while the changes of their sources arrive.
  Transfer_Manager::set_retry(100, 1000);
  const int busy = faults.Fail(platform::FaultOp::Open, Root().OnC("dst/src/busy"), EACCES);
  ASSERT_EQ(job.start_pass(), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return faults.Hits(busy) >= 6; }, 60)) << ServiceLog();
  UserFile("src/busy/changed.txt", "new");
  fs::remove(Root().OnC("src/busy/gone.txt"));
  fs::rename(Root().OnC("src/busy/renamed.txt"), Root().OnC("src/busy/moved.txt"));
  struct Case {
    DWORD action;
    const char16_t* name;
    const char16_t* newName;
  };
  const Case cases[] = {
      {3, u"busy\\changed.txt", nullptr},
      {2, u"busy\\gone.txt", nullptr},
      {4, u"busy\\renamed.txt", u"busy\\moved.txt"},
  };
  std::vector<size_t> running;
  std::promise<void> done;
  run_on_dispatcher(Completion_Port_Dispatcher::instance(), [&] {
    for (const Case& c : cases) {
      job.on_change(c.action, u"C:\\src", c.name, c.newName);
      // No copy of the job's own beside the pass's: it holds the one place.
      running.push_back(Transfer_Manager::instance().running_count());
    }
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(running, (std::vector<size_t>{1, 1, 1}));
  faults.Clear();
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return !job.has_pass(); }, 60)) << ServiceLog();
  ASSERT_TRUE(keepline::testing::WaitUntil([] { return Transfer_Manager::instance().idle(); }, 60));
  // The changed file's copy started over on its new content, the deleted
  // one's was abandoned, the renamed one's followed the new name; nothing
  // went to the revisions and only whole copies have their pairs.
  EXPECT_EQ(Copies("dst/src"), (Tree_t{{"a.txt", "a"}, {"busy/", ""}, {"busy/changed.txt", "new"},
                                       {"busy/moved.txt", "renamed"}}));
  EXPECT_TRUE(Tree("dst/revision").empty());
  EXPECT_EQ(CatalogPairs(13), (std::vector<std::string>{
                                  "C:\\src\\a.txt -> C:\\dst\\src\\a.txt",
                                  "C:\\src\\busy\\changed.txt -> C:\\dst\\src\\busy\\changed.txt",
                                  "C:\\src\\busy\\moved.txt -> C:\\dst\\src\\busy\\moved.txt",
                              }));
  // No copy failed: none was left to find its source gone.
  EXPECT_EQ(read_last_history(13)->error, 0u) << JobLog(13);
  // The other way round: a file whose copy of the job's own is under way
  // is left to it by the pass, which ends while that copy still waits.
  const int own = faults.Fail(platform::FaultOp::Open, Root().OnC("dst/src/own"), EACCES);
  UserFile("src/own/x.txt", "x");
  run_on_dispatcher(Completion_Port_Dispatcher::instance(), [&] { job.on_change(1, u"C:\\src", u"own\\x.txt", nullptr); });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return faults.Hits(own) >= 2; }, 60)) << ServiceLog();
  RunPass(job);
  EXPECT_TRUE(Transfer_Manager::instance().holds(u"C:\\dst\\src\\own\\x.txt"));
  faults.Clear();
  ASSERT_TRUE(keepline::testing::WaitUntil([] { return Transfer_Manager::instance().idle(); }, 60));
  EXPECT_EQ(Read("dst/src/own/x.txt"), "x");
}

TEST_F(PassTest, ScriptsAroundAPassRunAsTheUser) {
  LogUserOn();
  const std::string out = Root().OnC("out");
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  UserFile("src/a.txt", "a");
  JobDefinition def = Daily(8, "src", "dst");
  def.pre_job_script = CString(W("id -u > " + out + "/pre; sleep 0"));
  def.post_job_script = CString(W("test -f " + Root().OnC("dst/src/a.txt") + " && id -u > " + out + "/post"));
  Job& job = Start(def);
  std::atomic<int> ends{0};
  job.on_pass_end = [&] { ++ends; };
  ASSERT_EQ(job.start_pass(), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ends.load() == 1; }, 60)) << ServiceLog();
  EXPECT_EQ(keepline::testing::ReadWholeFile(out + "/pre"), std::to_string(m_user.uid) + "\n");
  EXPECT_EQ(keepline::testing::ReadWholeFile(out + "/post"), std::to_string(m_user.uid) + "\n");
}

TEST_F(PassTest, UncSourcesAreReadAsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LogUserOn();
  WriteIni("[drives]\nC=c\nV=var/lib\n[unc]\n\\\\srv\\share=share\n");
  fs::create_directories(Root().Under("share/dir"));
  const std::string mine = Root().Under("share/dir/mine.txt"), roots = Root().Under("share/dir/roots.txt");
  keepline::testing::WriteWholeFile(mine, "mine");
  keepline::testing::WriteWholeFile(roots, "roots");
  ASSERT_EQ(::chown(mine.c_str(), m_user.uid, m_user.gid), 0);
  ::chmod(mine.c_str(), 0600);
  ::chmod(roots.c_str(), 0600);
  JobDefinition def = Daily(10, "src", "dst");
  def.directories[0].path = u"\\\\srv\\share\\dir";
  Job& job = Start(def);
  RunPass(job);
  EXPECT_EQ(Read("dst/dir/mine.txt"), "mine");
  EXPECT_FALSE(Exists("dst/dir/roots.txt"));
  EXPECT_NE(JobLog(10).find("Unable to back up '\\\\srv\\share\\dir\\roots.txt'"), std::string::npos) << JobLog(10);
}

TEST_F(PassTest, AWideUncTreeIsListedAsTheUserAndTakenInWalkOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LogUserOn();
  WriteIni("[drives]\nC=c\nV=var/lib\n[unc]\n\\\\srv\\share=share\n");
  // Enough folders on one level to be listed side by side: the even ones
  // the user's, the odd ones root's alone.
  const std::string top = Root().Under("share/dir");
  fs::create_directories(top);
  auto userFile = [&](const std::string& path, const std::string& text) {
    keepline::testing::WriteWholeFile(path, text);
    ASSERT_EQ(::chown(path.c_str(), m_user.uid, m_user.gid), 0);
  };
  std::map<std::string, std::string> expected;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 48; ++i) {
    const std::string name = "d" + std::to_string(100 + i);
    const std::string folder = top + "/" + name;
    fs::create_directories(folder + "/in");
    if (i % 2 == 0) {
      ASSERT_EQ(::chown(folder.c_str(), m_user.uid, m_user.gid), 0);
      ASSERT_EQ(::chown((folder + "/in").c_str(), m_user.uid, m_user.gid), 0);
      userFile(folder + "/f.txt", name);
      userFile(folder + "/in/g.txt", name + "/in");
      expected[name + "/"] = expected[name + "/in/"] = "";
      expected[name + "/f.txt"] = name;
      expected[name + "/in/g.txt"] = name + "/in";
      bytes += 2 * name.size() + 3;
    } else {
      keepline::testing::WriteWholeFile(folder + "/secret.txt", "secret");
      ::chmod(folder.c_str(), 0700);
    }
  }
  // The order one walk takes the folders in: as the system lists them.
  std::vector<std::string> order;
  if (DIR* dir = ::opendir(top.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] == 'd') order.push_back(e->d_name);
    ::closedir(dir);
  }
  ASSERT_EQ(order.size(), 48u);
  JobDefinition def = Daily(12, "src", "dst");
  def.directories[0].path = u"\\\\srv\\share\\dir";
  Job& job = Start(def);
  RunPass(job);
  EXPECT_EQ(Tree("dst/dir"), expected);
  EXPECT_EQ(job.status().block()->total_bytes, bytes);
  // Each folder the user may not list is named once, in the walk's order.
  const std::string log = ServiceLog();
  size_t at = 0;
  int named = 0;
  for (const std::string& name : order) {
    const std::string line = "Unable to iterate directory '" + top + "/" + name + "'";
    const size_t found = log.find(line);
    const bool odd = (std::stoi(name.substr(1)) - 100) % 2 == 1;
    EXPECT_EQ(found != std::string::npos, odd) << name;
    if (found == std::string::npos) continue;
    EXPECT_GT(found + 1, at) << name << " out of order";
    EXPECT_EQ(log.find(line, found + 1), std::string::npos) << name;
    at = found + 1;
    ++named;
  }
  EXPECT_EQ(named, 24);
}

TEST_F(PassTest, ADestinationDiskIsFollowedToItsNewLetter) {
  fs::create_directories(Root().Under("mnt/d"));
  fs::create_directories(Root().Under("mnt/e"));
  WriteIni("[mounts]\nmountinfo=fixture/mountinfo\n[drives]\nC=c\nV=var/lib\nD=mnt/d;removable\nE=mnt/e;removable\n");
  auto mount = [&](const std::string& folder) {
    Write("fixture/mountinfo", "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n30 22 8:17 / " + Root().Under(folder) +
                                   " rw - vfat /dev/sdb1 rw\n");
  };
  mount("mnt/d");
  Disk_Monitor monitor;
  ASSERT_EQ(monitor.start(3600000), 0);
  GUID disk{};
  ASSERT_EQ(monitor.uuid_of(u"D:", disk), 0);
  JobDefinition def = Definition(11, "src", "dst");
  def.destination = u"D:\\backup";
  def.destination_volume_id = disk;
  Job::Services services = Job::default_services();
  services.disks = &monitor;
  m_jobs.push_back(std::make_unique<Job>(def, services));
  Job& job = *m_jobs.back();
  monitor.add_listener(&job);
  ASSERT_EQ(job.activate(), 0);
  UserFile("src/a.txt", "a");
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(Root().Under("mnt/d/backup/src/a.txt")); }, 60));
  // The disk leaves: the job is inactive.
  mount("mnt/none");
  monitor.check_mounts();
  EXPECT_EQ(job.status().state(), static_cast<DWORD>(JS_DEACTIVE));
  // It returns as E: the destination follows and the job is active again.
  fs::rename(Root().Under("mnt/d/kpl5"), Root().Under("mnt/e/kpl5"));
  fs::rename(Root().Under("mnt/d/backup"), Root().Under("mnt/e/backup"));
  mount("mnt/e");
  monitor.check_mounts();
  EXPECT_EQ(job.status().state(), static_cast<DWORD>(JS_ACTIVE));
  EXPECT_EQ(platform::ToUtf8(job.definition().destination.str()), "e:\\backup");
  UserFile("src/b.txt", "b");
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(Root().Under("mnt/e/backup/src/b.txt")); }, 60));
  monitor.remove_listener(&job);
  m_jobs.clear();
  monitor.stop();
}

}  // namespace

namespace {

TEST_F(PassTest, SchedulesSetTheirTimersAndATimerRunsOnePass) {
  UserFile("src/a.txt", "a");
  Completion_Port_Dispatcher& d = Completion_Port_Dispatcher::instance();
  // A once job in the future gets its timer; one in the past runs only when asked.
  JobDefinition once = Daily(12, "src", "dst");
  once.set_category(SC_ONCE);
  SYSTEMTIME later{};
  later.wYear = 2999;
  later.wMonth = 1;
  later.wDay = 2;
  later.wHour = 3;
  once.schedule.start_time = later;
  {
    Job job(once);
    ASSERT_EQ(job.activate(), 0);
    EXPECT_GE(job.timer_id, 0);
    EXPECT_NE(ServiceLog().find("Activate job(id=12). The next run time is 2999-01-02 03:00:00."), std::string::npos);
    job.deactivate();
    EXPECT_EQ(job.timer_id, -1);
  }
  once.schedule.start_time.wYear = 2001;
  {
    Job job(once);
    ASSERT_EQ(job.activate(), 0);
    EXPECT_EQ(job.timer_id, -1);
    EXPECT_NE(ServiceLog().find("The run time of job(id=12) has passed"), std::string::npos);
  }
  // A daily job's timer fires: one pass, and the next time is another day's.
  Job& job = Start(Daily(13, "src", "dst"));
  std::atomic<int> ends{0};
  job.on_pass_end = [&] { ++ends; };
  const ULONGLONG due = local_now_u64();
  run_on_dispatcher(d, [&] {
    d.cancel_timer(&job);
    job.handle_timeout(static_cast<DWORD>(due & 0xFFFFFFFFu), static_cast<DWORD>(due >> 32));
  });
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ends.load() == 1; }, 60));
  EXPECT_EQ(Read("dst/src/a.txt"), "a");
  EXPECT_NE(ServiceLog().find("The next run time of job(id=13) is "), std::string::npos);
  EXPECT_GE(job.timer_id, 0);
  // After the clock changed every timer is cancelled; the job sets a new one and runs nothing.
  run_on_dispatcher(d, [&] {
    d.cancel_timer(&job);
    job.handle_timeout(0xFFFFFFFFu, 0xFFFFFFFFu);
  });
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] { return ServiceLog().find("The system time has been changed. The next run time of job(id=13)") != std::string::npos; }, 60));
  EXPECT_EQ(ends.load(), 1);
}

}  // namespace
