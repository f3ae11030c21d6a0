// The root service against an ordinary user who turns their own folders,
// links and names against it: the real Twinsvc on the private bus, users
// made for the test, the test as root so the service is root. Whatever
// user B does before or during a job, nothing of root's or of user A's
// reaches B, and nothing of B's lands outside B's folders.
#include "platform/paths/PathMap.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/jobdefinition/JobDefinitionWriter.h"
#include "twinsvc/tests/ServiceBusSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace service_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

constexpr char kRootSecret[] = "root's secret";
constexpr char kInvalidArg[] = "Keepline.Twinsvc.Error 0x80070057";

// Whether any file under `top` holds root's secret.
bool HoldsSecret(const std::string& top) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
        ReadWholeFile(it->path().string()).find(kRootSecret) != std::string::npos)
      return true;
  }
  return false;
}

class ContinuousSecurityTest : public ServiceBusTest {
 protected:
  std::string DataFolder() { return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5"); }
  std::string History(int id) {
    return ReadWholeFile(DataFolder() + "/shadow_data/history/" + std::to_string(id) + ".txt");
  }
  static size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Every name under `top` (links not followed) with its owner, group,
  // mode, size and, for a file, its bytes; `skip` names folders left out.
  static std::map<std::string, std::string> Tree(const std::string& top, const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      bool skipped = false;
      for (const std::string& s : skip)
        if (path == s || path.rfind(s + "/", 0) == 0) skipped = true;
      if (skipped) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      std::string entry = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                          std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
      if (S_ISREG(st.st_mode)) entry += " " + ReadWholeFile(path);
      out[path.substr(top.size())] = entry;
    }
    return out;
  }

  // What the machine holds outside B's folder and the service's own data
  // (the C: drive and the settings).
  std::map<std::string, std::string> Outside(const std::string& home) {
    auto out = Tree(Root().OnC(""), {home, Root().OnC("kpl5")});
    for (auto& [k, v] : Tree(Root().Under("etc"))) out["etc" + k] = v;
    return out;
  }
  // The names whose entries differ, one a line.
  static std::string Changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a)
      if (!b.count(k) || b.at(k) != v) out += k + "\n";
    for (const auto& [k, v] : b)
      if (!a.count(k)) out += k + "\n";
    return out;
  }

  // A file of root's no one else may read, in a folder of root's.
  void MakeRootOnly() {
    const std::string folder = Root().OnC("rootonly");
    fs::create_directories(folder + "/deep");
    WriteWholeFile(folder + "/secret.txt", kRootSecret);
    WriteWholeFile(folder + "/deep/key.txt", kRootSecret);
    ::chmod((folder + "/secret.txt").c_str(), 0600);
    ::chmod((folder + "/deep/key.txt").c_str(), 0600);
    ::chmod((folder + "/deep").c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
  }

  // B's own folder "C:\b" with a source "src<n>" holding one file.
  void MakeUserTree(const platform::UserAccount& b) {
    ::chmod(Root().OnC("").c_str(), 0755);
    UserFolder(b, "b");
    ::chmod(Root().OnC("b").c_str(), 0755);
  }

  // Inside B's process: a job of B's source and destination, added and
  // active; its id.
  static int32_t AddJob(Client& c, const std::string& src, const std::string& dst, int32_t category = 7,
                        bool compressed = false) {
    const std::string j = c.NewJob();
    c.Do(j, "IJob", "put_Name", std::string("b's"));
    c.Do(j, "IJob", "put_Destination", dst);
    c.Do(j, "IJob", "put_RetainFullPath", int16_t{0});
    c.Do(j, "IJob", "put_Compression", static_cast<int16_t>(compressed ? -1 : 0));
    c.Do(j, "ISchedule", "put_Category", category);
    if (category == 3) c.Do(j, "ISchedule", "put_EveryTime", uint32_t{1});
    c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
    c.Do(j, "IJob", "Activate", int16_t{-1});
    c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    return c.Get<int32_t>(j, "IJob", "get_Id");
  }

  // Inside B's process: one more pass of job `id`, waited for by its line
  // in the history; false when it did not end in time.
  bool Pass(Client& c, int32_t id) {
    const size_t before = Lines(History(id));
    c.Do(kController, "IJobController", "Backup", sdbus::Variant(id), int16_t{-1});
    return keepline::testing::WaitUntil([&] { return Lines(History(id)) > before; }, 20);
  }
};

TEST_F(ContinuousSecurityTest, LinksAndSwappedFoldersTakeNothingPastTheOwner) {
  const platform::UserAccount b = MakeUser("b");
  MakeRootOnly();
  MakeUserTree(b);
  StartService();
  const std::string rootOnly = Root().OnC("rootonly");
  const std::string home = Root().OnC("b");
  for (int i = 1; i <= 4; ++i) {
    fs::create_directories(home + "/src" + std::to_string(i) + "/sub");
    WriteWholeFile(home + "/src" + std::to_string(i) + "/sub/mine.txt", "b's own");
  }
  for (int i = 0; i < 200; ++i) WriteWholeFile(home + "/src4/sub/f" + std::to_string(i) + ".txt", "b's");
  RunProgram({"/bin/chown", "-R", std::to_string(b.uid) + ":" + std::to_string(b.gid), home});
  const auto outside = Outside(home);

  const std::string answer = AsUser(b, [&](Client& c) -> std::string {
    // 1. The destination made a link to root's folder after the job was
    // added, for a change and for a pass.
    const int32_t one = AddJob(c, "C:\\b\\src1", "C:\\b\\dst1");
    if (fs::exists(home + "/dst1")) fs::rename(home + "/dst1", home + "/dst1.old");
    fs::create_directory_symlink(rootOnly, home + "/dst1");
    WriteWholeFile(home + "/src1/new.txt", "b's new");
    if (!Pass(c, one)) return "pass 1 did not end";
    // 2. The source swapped for a link to root's folder.
    const int32_t two = AddJob(c, "C:\\b\\src2", "C:\\b\\dst2");
    fs::rename(home + "/src2", home + "/src2.old");
    fs::create_directory_symlink(rootOnly, home + "/src2");
    if (!Pass(c, two)) return "pass 2 did not end";
    // 3. A link planted inside the destination, where a copy's folder goes.
    const int32_t three = AddJob(c, "C:\\b\\src3", "C:\\b\\dst3");
    if (!Pass(c, three)) return "pass 3 did not end";
    // Until it is turned against the service, the job copies.
    if (ReadWholeFile(home + "/dst3/src3/sub/mine.txt") != "b's own") return "no copy of b's own file";
    fs::remove_all(home + "/dst3/src3/sub");
    fs::create_directory_symlink(rootOnly, home + "/dst3/src3/sub");
    WriteWholeFile(home + "/src3/sub/mine.txt", "b's changed");
    if (!Pass(c, three)) return "pass 3 again did not end";
    return "done " + std::to_string(one) + std::to_string(two) + std::to_string(three);
  });
  ASSERT_EQ(answer, "done 123") << ServiceLog();
  EXPECT_EQ(Changed(outside, Outside(home)), "");
  EXPECT_FALSE(HoldsSecret(home + "/dst1.old"));
  EXPECT_FALSE(fs::exists(home + "/dst2/src2/secret.txt"));
  EXPECT_FALSE(HoldsSecret(home + "/dst2"));
  EXPECT_FALSE(HoldsSecret(home + "/dst3/src3"));
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("is a link or its owner may not write into it"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to iterate directory"), std::string::npos) << log;
}

TEST_F(ContinuousSecurityTest, AFolderSwappedMidPassLeavesRootsFilesAlone) {
  const platform::UserAccount b = MakeUser("b");
  MakeRootOnly();
  MakeUserTree(b);
  StartService();
  const std::string rootOnly = Root().OnC("rootonly");
  const std::string home = Root().OnC("b");
  fs::create_directories(home + "/src/sub");
  for (int i = 0; i < 300; ++i) WriteWholeFile(home + "/src/sub/f" + std::to_string(i) + ".txt", "b's");
  // Root's folder holds the same names: a copy read through the link as
  // root would bring root's bytes.
  for (int i = 0; i < 300; ++i) {
    const std::string name = rootOnly + "/f" + std::to_string(i) + ".txt";
    WriteWholeFile(name, kRootSecret);
    ::chmod(name.c_str(), 0600);
  }
  RunProgram({"/bin/chown", "-R", std::to_string(b.uid) + ":" + std::to_string(b.gid), home});
  const auto outside = Outside(home);
  // B's writer swaps the folder for a link to root's and back, over and
  // over, while the passes run; it stops after a bounded time.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    if (::setgid(b.gid) != 0 || ::setuid(b.uid) != 0) ::_exit(2);
    const std::string sub = home + "/src/sub", aside = home + "/src/sub.aside";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end) {
      if (::rename(sub.c_str(), aside.c_str()) != 0) continue;
      ::symlink(rootOnly.c_str(), sub.c_str());
      ::usleep(2000);
      ::unlink(sub.c_str());
      ::rename(aside.c_str(), sub.c_str());
      ::usleep(500);
    }
    ::_exit(0);
  }
  const std::string answer = AsUser(b, [&](Client& c) -> std::string {
    // Hourly: only the passes read the source, no watch.
    const int32_t id = AddJob(c, "C:\\b\\src", "C:\\b\\dst", 3);
    // Each pass copies every file again.
    for (int i = 0; i < 4; ++i) {
      if (!Pass(c, id)) return "a pass did not end";
      if (HoldsSecret(home + "/dst")) return "root's file copied";
      fs::remove_all(home + "/dst");
    }
    return "done";
  });
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_EQ(answer, "done") << ServiceLog();
  EXPECT_EQ(Changed(outside, Outside(home)), "");
  EXPECT_FALSE(HoldsSecret(home));
}

TEST_F(ContinuousSecurityTest, FileNamesThatLeaveTheirFolderAreRefused) {
  const platform::UserAccount b = MakeUser("b");
  MakeRootOnly();
  MakeUserTree(b);
  StartService();
  const std::string home = Root().OnC("b");
  fs::create_directories(home + "/src/sub");
  WriteWholeFile(home + "/src/sub/mine.txt", "b's own");
  RunProgram({"/bin/chown", "-R", std::to_string(b.uid) + ":" + std::to_string(b.gid), home});
  const std::string answer = AsUser(b, [&](Client& c) -> std::string {
    const std::string source = c.NewSource("C:\\b\\src");
    std::string out;
    const std::vector<std::pair<std::string, bool>> names = {
        {"..\\..\\rootonly\\secret.txt", false}, {"..", false},        {".", false},
        {"sub\\..\\..\\x", false},               {"C:\\rootonly", false}, {"c:secret.txt", false},
        {"\\\\server\\share\\x", false},         {"\\rootonly", false}, {"sub\\\\mine.txt", false},
        {"sub\\", false},                        {"../rootonly", false}, {"sub/mine.txt", false},
        {"", false},                             {"mine.txt", true},    {"sub\\mine.txt", true},
        {"a..b.txt", true},
    };
    for (const auto& [name, good] : names) {
      const std::string error = c.Error(source, "IFileCollection", "Add", name);
      if (error != (good ? "" : kInvalidArg)) out += "'" + name + "': " + error + "\n";
    }
    if (c.Get<int32_t>(source, "IFileCollection", "Count") != 3) out += "count\n";
    return out;
  });
  EXPECT_EQ(answer, "");  // A stored job file with such a name is not loaded; one with good names is.
  StopService();
  ASSERT_EQ(twinsvc::EnsureJobFolder(), 0u);
  for (const auto& [id, name] : std::vector<std::pair<INT, std::u16string>>{{5, u"..\\..\\rootonly\\secret.txt"},
                                                                          {6, u"sub\\mine.txt"}}) {
    twinsvc::JobDefinition def;
    def.id = id;
    def.name = u"stored";
    def.destination = u"C:\\b\\dst";
    def.directories.push_back(twinsvc::DirectoryEntry{u"C:\\b\\src", GUID{}, {CString(name)}});
    ASSERT_TRUE(twinsvc::Job_Definition_Writer().Write(twinsvc::JobFilePath(id).GetString(), &def));
  }
  StartService();
  Client c;
  EXPECT_EQ(c.Get<int32_t>(kController, "IJobController", "Count"), 1);
  EXPECT_NE(ServiceLog().find("Skip job file '5.xml'"), std::string::npos) << ServiceLog();
}

// Owner, group and mode of a name (links not followed), or "none".
std::string Stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

TEST_F(ContinuousSecurityTest, CopiesTakeTheirSourcesOwnerGroupAndMode) {
  const platform::UserAccount a = MakeUser("a");
  const platform::UserAccount b = MakeUser("b");
  ::chmod(Root().OnC("").c_str(), 0755);
  UserFolder(a, "a");
  ::chmod(Root().OnC("a").c_str(), 0755);
  const std::string home = Root().OnC("a");
  fs::create_directories(home + "/src/sub");
  WriteWholeFile(home + "/src/secret.txt", "a's secret");
  WriteWholeFile(home + "/src/sub/doc.txt", "a's doc");
  RunProgram({"/bin/chown", "-R", std::to_string(a.uid) + ":" + std::to_string(a.gid), home});
  ::chmod((home + "/src").c_str(), 0755);
  ::chmod((home + "/src/sub").c_str(), 0750);
  ::chmod((home + "/src/secret.txt").c_str(), 0600);
  ::chmod((home + "/src/sub/doc.txt").c_str(), 0640);
  StartService();
  const std::string answer = AsUser(a, [&](Client& c) -> std::string {
    // Mirrored as changes come, with revisions; and by a pass, as gzip.
    const std::string j = c.NewJob();
    c.Do(j, "IJob", "put_Destination", std::string("C:\\a\\dst1"));
    c.Do(j, "IJob", "put_RetainFullPath", int16_t{0});
    c.Do(j, "IJob", "put_Revision", uint32_t{2});
    c.Do(j, "ISchedule", "put_Category", int32_t{7});
    c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource("C:\\a\\src")));
    c.Do(j, "IJob", "Activate", int16_t{-1});
    c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    const int32_t gz = AddJob(c, "C:\\a\\src", "C:\\a\\dst2", 3, true);
    if (!Pass(c, gz)) return "no gzip pass";
    WriteWholeFile(home + "/src/secret.txt", "a's secret, changed");
    WriteWholeFile(home + "/src/sub/doc.txt", "a's doc, changed");
    WriteWholeFile(home + "/src/sub/new.txt", "a's new");
    auto copied = [&] {
      return ReadWholeFile(home + "/dst1/src/secret.txt") == "a's secret, changed" &&
             ReadWholeFile(home + "/dst1/src/sub/doc.txt") == "a's doc, changed" &&
             Stat(home + "/dst1/src/sub/new.txt") == Stat(home + "/src/sub/new.txt");
    };
    if (!keepline::testing::WaitUntil(copied, 20)) return "no continuous copies";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later write time
    WriteWholeFile(home + "/src/secret.txt", "a's secret, again");
    if (!keepline::testing::WaitUntil(
            [&] {
              return ReadWholeFile(home + "/dst1/src/secret.txt") == "a's secret, again" &&
                     fs::exists(home + "/dst1/revision");
            },
            20))
      return "no revision";
    return "copied";
  });
  ASSERT_EQ(answer, "copied") << ServiceLog();
  // Every copy and every folder made for one has its source's owner,
  // group and mode.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"dst1/src", "src"},
      {"dst1/src/sub", "src/sub"},
      {"dst1/src/secret.txt", "src/secret.txt"},
      {"dst1/src/sub/doc.txt", "src/sub/doc.txt"},
      {"dst1/src/sub/new.txt", "src/sub/new.txt"},
      {"dst2/src", "src"},
      {"dst2/src/sub", "src/sub"},
      {"dst2/src/secret.txt.gz", "src/secret.txt"},
      {"dst2/src/sub/doc.txt.gz", "src/sub/doc.txt"},
  };
  for (const auto& [copy, source] : pairs) EXPECT_EQ(Stat(home + "/" + copy), Stat(home + "/" + source)) << copy;
  std::vector<std::string> revisions;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home + "/dst1/revision", ec))
    if (e.is_regular_file()) revisions.push_back(e.path().string());
  ASSERT_FALSE(revisions.empty());
  for (const std::string& r : revisions) {
    EXPECT_EQ(Stat(r), Stat(home + "/src/secret.txt")) << r;
    EXPECT_EQ(ReadWholeFile(r), "a's secret, changed");
  }
  // Another user opens none of them; their owner removes them all.
  std::vector<std::string> copies = revisions;
  for (const auto& [copy, source] : pairs)
    if (copy.find('.') != std::string::npos) copies.push_back(home + "/" + copy);
  EXPECT_EQ(AsUser(b, [&](Client&) {
              std::string opened;
              for (const std::string& path : copies) {
                const int fd = ::open(path.c_str(), O_RDONLY);
                if (fd >= 0) {
                  opened += path + "\n";
                  ::close(fd);
                }
              }
              return opened;
            }),
            "");
  EXPECT_EQ(AsUser(a, [&](Client&) {
              std::error_code e;
              fs::remove_all(home + "/dst1", e);
              fs::remove_all(home + "/dst2", e);
              return e ? e.message() : std::string("removed");
            }),
            "removed");
}

TEST_F(ContinuousSecurityTest, LogsHistoryAndStatusAreTheirReadersAlone) {
  const std::string admins = MakeGroup("a");
  WriteWholeFile(Root().Under("etc/keepline/twinsvc.ini"), "[security]\nadmin_group=" + admins + "\n");
  const platform::UserAccount admin = MakeUser("d", admins);
  const platform::UserAccount a = MakeUser("a");
  const platform::UserAccount b = MakeUser("b");
  ::chmod(Root().OnC("").c_str(), 0755);
  UserFolder(a, "a");
  ::chmod(Root().OnC("a").c_str(), 0755);
  fs::create_directories(Root().OnC("a/src"));
  WriteWholeFile(Root().OnC("a/src/report.txt"), "a's report");
  RunProgram({"/bin/chown", "-R", std::to_string(a.uid) + ":" + std::to_string(a.gid), Root().OnC("a")});
  StartService();
  ASSERT_EQ(AsUser(a, [&](Client& c) -> std::string {
              const int32_t id = AddJob(c, "C:\\a\\src", "C:\\a\\dst", 3);
              return Pass(c, id) ? "passed" : "no pass";
            }),
            "passed")
      << ServiceLog();
  const std::string log = DataFolder() + "/shadow_data/log/1.log";
  const std::string history = DataFolder() + "/shadow_data/history/1.txt";
  const std::string status = Root().Under("run/keepline/ipc/twinsvc_job_1.map");
  const std::string service = DataFolder() + "/Twinsvc.log";
  ASSERT_TRUE(fs::exists(log) && fs::exists(history) && fs::exists(status) && fs::exists(service));
  // Which of the files a user opens, as a string of 0 and 1.
  auto opens = [&](const platform::UserAccount& user) {
    return AsUser(user, [&](Client&) {
      std::string out;
      for (const std::string& path : {log, history, status, service}) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        out += fd >= 0 ? "1" : "0";
        if (fd >= 0) ::close(fd);
      }
      return out;
    });
  };
  EXPECT_EQ(opens(b), "0000");
  EXPECT_EQ(opens(a), "1110");
  EXPECT_EQ(opens(admin), "1111");
  for (const std::string& path : {log, history, status, service}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
}

TEST_F(ContinuousSecurityTest, AnAdministratorsJobOverAnotherUsersFolderCopies) {
  const std::string admins = MakeGroup("a");
  WriteWholeFile(Root().Under("etc/keepline/twinsvc.ini"), "[security]\nadmin_group=" + admins + "\n");
  const platform::UserAccount admin = MakeUser("d", admins);
  const platform::UserAccount a = MakeUser("a");
  ::chmod(Root().OnC("").c_str(), 0755);
  UserFolder(a, "a");
  fs::create_directories(Root().OnC("a/src"));
  WriteWholeFile(Root().OnC("a/src/private.txt"), "a's private");
  RunProgram({"/bin/chown", "-R", std::to_string(a.uid) + ":" + std::to_string(a.gid), Root().OnC("a")});
  ::chmod(Root().OnC("a/src/private.txt").c_str(), 0600);
  UserFolder(admin, "adm");
  StartService();
  // The administrator may not read the folder; the job, the service's, does.
  ASSERT_EQ(AsUser(admin, [&](Client& c) -> std::string {
              const int32_t id = AddJob(c, "C:\\a\\src", "C:\\adm\\dst", 3);
              return Pass(c, id) ? "passed" : "no pass";
            }),
            "passed")
      << ServiceLog();
  const std::string copy = Root().OnC("adm/dst/src/private.txt");
  EXPECT_EQ(ReadWholeFile(copy), "a's private");
  EXPECT_EQ(Stat(copy), Stat(Root().OnC("a/src/private.txt")));
}

// The owner loses the right to the destination while a pass runs: the pass
// stops, and every copy it made stays whole.
TEST_F(ContinuousSecurityTest, RightsLostMidPassStopThePassAndKeepItsCopies) {
  const platform::UserAccount b = MakeUser("b");
  MakeUserTree(b);
  const std::string home = Root().OnC("b");
  constexpr int kFiles = 20000;
  for (int d = 0; d < 100; ++d) fs::create_directories(home + "/src/d" + std::to_string(d));
  for (int i = 0; i < kFiles; ++i)
    WriteWholeFile(home + "/src/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt",
                   "b's " + std::to_string(i));
  fs::create_directories(home + "/dst/src");
  RunProgram({"/bin/chown", "-R", std::to_string(b.uid) + ":" + std::to_string(b.gid), home});
  StartService();
  auto copies = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home + "/dst/src", ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && it->path().filename().string()[0] == 'f') ++n;
    return n;
  };
  const std::string answer = AsUser(b, [&](Client& c) -> std::string {
    const int32_t id = AddJob(c, "C:\\b\\src", "C:\\b\\dst", 3);
    c.Do(kController, "IJobController", "Backup", sdbus::Variant(id), int16_t{-1});
    return std::to_string(id);
  });
  ASSERT_EQ(answer, "1") << ServiceLog();
  // Once copies are coming, the administrator takes the destination's
  // folders from the user.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return copies() >= 50; }, 30)) << ServiceLog();
  ASSERT_EQ(::chown((home + "/dst").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((home + "/dst").c_str(), 0700), 0);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return Lines(History(1)) >= 1; }, 60)) << ServiceLog();
  EXPECT_NE(ServiceLog().find("Job(id=1) may no longer use its folders; its pass stops."), std::string::npos);
  EXPECT_NE(History(1).find(",5\r\n"), std::string::npos) << History(1);
  const size_t made = copies();
  EXPECT_LT(made, static_cast<size_t>(kFiles));
  // Every copy there is whole, and no temporary file is left behind.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home + "/dst/src", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    ASSERT_EQ(name[0], 'f') << it->path();
    EXPECT_EQ(ReadWholeFile(it->path().string()), "b's " + name.substr(1, name.size() - 5)) << it->path();
  }
}

TEST_F(ContinuousSecurityTest, RootsJobOverRootOnlySourcesStillCopies) {
  MakeRootOnly();
  StartService();
  Client c;
  const std::string j = c.NewJob();
  c.Do(j, "IJob", "put_Destination", std::string("C:\\rootcopy"));
  c.Do(j, "IJob", "put_RetainFullPath", int16_t{0});
  c.Do(j, "ISchedule", "put_Category", int32_t{7});
  c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource("C:\\rootonly")));
  c.Do(j, "IJob", "Activate", int16_t{-1});
  c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
  c.Do(kController, "IJobController", "Backup", sdbus::Variant(int32_t{1}), int16_t{-1});
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return Lines(History(1)) >= 1; }, 20)) << ServiceLog();
  const std::string copy = Root().OnC("rootcopy/rootonly/deep/key.txt");
  EXPECT_EQ(ReadWholeFile(copy), kRootSecret);
  EXPECT_EQ(Stat(copy), Stat(Root().OnC("rootonly/deep/key.txt")));
  EXPECT_EQ(Stat(Root().OnC("rootcopy/rootonly/deep")), Stat(Root().OnC("rootonly/deep")));
  // A copy left wider than its source (as copies were made before) is
  // tightened by the next pass, though its bytes are unchanged.
  const platform::UserAccount b = MakeUser("b");
  ASSERT_EQ(::chown(copy.c_str(), b.uid, b.gid), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
  c.Do(kController, "IJobController", "Backup", sdbus::Variant(int32_t{1}), int16_t{-1});
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return Lines(History(1)) >= 2; }, 20)) << ServiceLog();
  EXPECT_EQ(Stat(copy), Stat(Root().OnC("rootonly/deep/key.txt")));
}

}  // namespace
}  // namespace service_test
