// The migration tests' machine: a private machine root with C: and D: as
// folder drives (and, for the disc tests, E: as a simulated writer), a
// throw-away ordinary user at the console who owns the sets and the
// destination, job files written through the job XML layer, and readers of
// the UTF-16 log and report.
#pragma once

#include "migrate/MigrationTask.h"

#include "common/tests/SessionTestSupport.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobXmlElement.h"
#include "jobdef/JobXmlNodeList.h"
#include "platform/files/Env.h"
#include "platform/resources/StringResources.h"
#include "resources/migrate/MigrateStrings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace migrate_test {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

inline std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The text of a UTF-16LE file after its mark, as UTF-8 lines.
inline std::vector<std::string> Lines(const std::string& path) {
  const std::string raw = ReadWholeFile(path);
  std::u16string text;
  for (size_t i = 2; i + 1 < raw.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2)
    lines.push_back(platform::ToUtf8(text.substr(start, end - start)));
  return lines;
}

inline bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& line : lines)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

inline std::string Text(UINT id) { return platform::ToUtf8(LoadMigrateString(id).str()); }

// Sets the stop word when the n-th write under a folder happens; flips one
// byte of what reads of one file return.
class JobEnv : public platform::EnvWrapper {
 public:
  JobEnv() : EnvWrapper(nullptr) {}
  std::string writePrefix;
  int stopAtWrite = -1;
  LONG* stop = nullptr;
  std::string flipPath;
  // Sets the stop word at the n-th read of this file.
  std::string stopReadPath;
  int stopAtRead = -1;

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int e = EnvWrapper::Open(path, flags, mode, fd);
    if (e == 0) m_paths[*fd] = path;
    return e;
  }
  int Close(int fd) override {
    m_paths.erase(fd);
    return EnvWrapper::Close(fd);
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (stop && !writePrefix.empty() && m_paths[fd].rfind(writePrefix, 0) == 0 && --stopAtWrite == 0)
      std::atomic_ref<LONG>(*stop).store(1);
    return EnvWrapper::Write(fd, buffer, count, done);
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    if (stop && !stopReadPath.empty() && m_paths[fd] == stopReadPath && --stopAtRead == 0)
      std::atomic_ref<LONG>(*stop).store(1);
    const int e = EnvWrapper::Read(fd, buffer, count, done);
    if (e == 0 && *done > 0 && !flipPath.empty() && m_paths[fd] == flipPath) static_cast<char*>(buffer)[*done / 2] ^= 1;
    return e;
  }

 private:
  std::map<int, std::string> m_paths;
};

// What a job for a disc sets beside the folders.
struct DiscOptions {
  bool eject = false;
  std::string containData = "append";
  bool cover = false;
};

class MigrateTest : public session_test::SessionMachine {
 protected:
  // Further lines of [drives].
  virtual std::string MoreDrives() const { return ""; }
  void SetUp() override {
    SessionMachine::SetUp();
    Root().WritePlatformIni("[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n[drives]\nC=c\nD=var/lib\n" +
                            MoreDrives());
    fs::create_directories(Root().Under("c"));
    fs::create_directories(Root().Under("var/lib"));
    ::chmod(Root().Under("c").c_str(), 0755);
    LogUserOn();
    fs::create_directories(Sets());
    fs::create_directories(Target());
    GiveToUser(Sets());
    GiveToUser(Target());
    platform::ReloadStringResources();
  }
  void TearDown() override {
    platform::ReloadStringResources();
    SessionMachine::TearDown();
  }

  std::string Sets() { return Root().OnC("sets"); }
  std::string Target() { return Root().OnC("target"); }
  void GiveToUser(const std::string& path) {
    if (!AsRoot()) return;
    ASSERT_EQ(::lchown(path.c_str(), m_user.uid, m_user.gid), 0) << path;
  }
  void PutFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, bytes);
    GiveToUser(path);
  }
  // The answer the fake prompt program gives to the existing-target question.
  void AnswerExistingTarget(int button) {
    fs::create_directories(Root().Under("usr/share/keepline"));
    WriteWholeFile(Root().Under("usr/share/keepline/MigrateLOC.strings"),
                   "132 \"answer:" + std::to_string(button) + "\"\n");
    platform::ReloadStringResources();
  }

  // A migration job file; an empty action word writes no action. With disc
  // options the destination is a disc drive ("E:\\").
  CString WriteJob(const std::vector<std::string>& sourceFolders, const std::string& destination,
                   const std::string& action, const std::string& name = "Archive", const DiscOptions* disc = nullptr) {
    CJobDefXml job;
    CJobXmlElement root = job.GetRoot();
    job.SetName(CString(platform::FromUtf8(name)));
    SetAttributeInt(root, kAttrId, 7);
    SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeMigrate);
    CJobXmlNodeList hosts;
    hosts.InitHosts(job.GetSource());
    CJobXmlElement host = hosts.AppendHost();
    CJobXmlNodeList nodes;
    nodes.InitNodes(host.GetFilesystem());
    for (const auto& folder : sourceFolders) SetAttributeString(nodes.AppendNode(), kAttrPath, Windows(folder));
    CJobXmlNodeList paths;
    paths.InitPaths(job.GetDestination());
    const CString first = destination.empty() ? CString() : disc ? CString(platform::FromUtf8(destination)) : Windows(destination);
    SetAttributeString(paths.AppendPath(), kAttrValue, first);
    SetAttributeString(paths.AppendPath(), kAttrValue, u"C:\\never");
    if (!action.empty()) SetAttributeString(job.GetMigration(), kAttrAction, CString(platform::FromUtf8(action)));
    if (disc) {
      SetAttributeString(job.GetDestination(), kAttrMedia, u"optical");
      CJobXmlElement optical = job.GetOpticalDisk();
      SetAttributeInt(optical, kAttrEject, disc->eject ? 1 : 0);
      SetAttributeString(optical, kAttrContainData, CString(platform::FromUtf8(disc->containData)));
      SetAttributeString(optical, kAttrName, u"MIGRATED");
      SetAttributeInt(root, kAttrCoverForge, disc->cover ? 1 : 0);
    }
    const CString path = u"C:\\7.bjf";
    EXPECT_TRUE(job.Save(path));
    return path;
  }
  static CString Windows(const std::string& linux) { return *platform::ToWindowsPath(linux); }

  std::string ReportFolder() { return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Reports/Migrate"); }
  std::vector<std::string> Report(const std::string& suffix = "") {
    return Lines(ReportFolder() + "/Archive_7_report" + suffix + ".txt");
  }
  std::vector<std::string> Log(const std::string& suffix = "") {
    return Lines(ReportFolder() + "/Archive_7" + suffix + ".txt");
  }
  int Run(const CString& job, LONG* stop = nullptr) {
    CMigrationTask task(job, stop);
    return task.Run();
  }
  // Runs the job with the file layer behind `env`, which may set the job's stop word.
  int RunStoppedBy(const CString& job, JobEnv& env) {
    LONG stop = 0;
    env.stop = &stop;
    platform::ScopedEnv scope(env);
    return Run(job, &stop);
  }

  // Entries of the destination whose names are not among `names`.
  std::vector<std::string> Strays(const std::vector<std::string>& names) {
    std::vector<std::string> strays;
    for (const auto& e : fs::directory_iterator(Target())) {
      const std::string name = e.path().filename().string();
      if (std::find(names.begin(), names.end(), name) == names.end()) strays.push_back(name);
    }
    return strays;
  }
};

}  // namespace migrate_test
