// What the agent's tests share: the agent program copied into a program
// folder with its Vaultcmd.ini, job files for it, source trees owned by an
// ordinary user with modes, an ACL and an extended attribute, and the
// comparison of a restored tree with its source (diff -r, stat, getfacl,
// getfattr). Included by one test source each.
#pragma once

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace agent_test {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

// The owner the source trees are given: an ordinary user's ids.
inline constexpr unsigned kOwner = 4242;

inline std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Copies the agent into `bin` and writes its settings beside it.
inline void InstallAgent(const std::string& bin, int port, int retryLimit = 50) {
  fs::create_directories(bin);
  fs::copy_file(VAULTCMD_PROGRAM, bin + "/Vaultcmd", fs::copy_options::overwrite_existing);
  WriteWholeFile(bin + "/Vaultcmd.ini", "[Vaultcmd]\nport=" + std::to_string(port) +
                                            "\nRemoteRetryLimit=" + std::to_string(retryLimit) + "\n");
}

struct AgentJob {
  int id = 41;
  std::string name = "Remote";
  std::string minorType = "completed_backup";
  std::vector<std::string> paths;
  std::string hostName = HostName();
  std::string destination = "C:\\dest\\Remote.QBS";
  std::string password;  // stored form; empty for none
  int keySize = 0;
  bool compression = false;
  int replace = 0;
  std::string backupFile;  // restore: the set
  std::string filterTypes;
  bool filterInclude = false;
  bool accumulative = false;  // restore: the whole chain up to the set
};

// The job definition the agent and the service both read.
inline std::string JobXml(const AgentJob& job) {
  std::string nodes;
  for (const std::string& p : job.paths) nodes += "<node path=\"" + p + "\" hd_number=\"-1\"/>";
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(job.id) + "\" name=\"" +
                    job.name + "\" major_type=\"standard\" minor_type=\"" + job.minorType +
                    "\" state=\"1\" span_size=\"0\" compare=\"0\" open_file=\"0\" compression=\"" +
                    (job.compression ? "1" : "0") + "\" replace=\"" + std::to_string(job.replace) + "\"";
  if (job.accumulative) xml += " accumulative_restore=\"1\"";
  if (!job.password.empty()) xml += " password=\"" + job.password + "\" key_size=\"" + std::to_string(job.keySize) + "\"";
  xml += ">\n<schedule category=\"now\"/>\n<source><host name=\"" + job.hostName +
         "\" ip=\"127.0.0.1\"><filesystem>" + nodes + "</filesystem></host></source>\n" +
         "<destination host=\"127.0.0.1\" ip=\"127.0.0.1\"><path value=\"" + job.destination + "\"/></destination>\n";
  if (!job.filterTypes.empty())
    xml += "<filter types=\"" + job.filterTypes + "\" action=\"" + (job.filterInclude ? "1" : "0") + "\"/>\n";
  if (!job.backupFile.empty()) xml += "<backup_file path=\"" + job.backupFile + "\" ip=\"127.0.0.1\"/>\n";
  return xml + "<notification/>\n</job_def>\n";
}

// A small tree of an ordinary user: files across the 128 KiB piece size, an
// empty file, a subfolder, modes, an ACL entry and an extended attribute.
inline void MakeTree(const std::string& top, unsigned seed) {
  fs::create_directories(top + "/sub/deeper");
  WriteWholeFile(top + "/a.txt", "alpha " + std::to_string(seed) + "\n");
  WriteWholeFile(top + "/empty.bin", "");
  WriteWholeFile(top + "/piece.bin", RandomBytes(131072, seed + 1));
  WriteWholeFile(top + "/sub/big.bin", RandomBytes(300000, seed));
  WriteWholeFile(top + "/sub/deeper/text.txt", std::string(200000, 'x') + "end\n");
  ::chmod((top + "/a.txt").c_str(), 0640);
  ::chmod((top + "/sub").c_str(), 0750);
  EXPECT_EQ(RunProgram({"/usr/bin/setfacl", "-m", "u:4243:r", top + "/sub/big.bin"}).exitCode, 0);
  EXPECT_EQ(RunProgram({"/usr/bin/setfattr", "-n", "user.note", "-v", "kept", top + "/a.txt"}).exitCode, 0);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top))
    EXPECT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0);
  EXPECT_EQ(::lchown(top.c_str(), kOwner, kOwner), 0);
}

// The lines of a tool's report over a tree with the tree's own path taken out.
inline std::string TreeReport(const std::vector<std::string>& tool, const std::string& top) {
  std::vector<std::string> argv = tool;
  argv.push_back(top);
  std::string out = RunProgram(argv).output;
  for (size_t at = out.find(top); at != std::string::npos; at = out.find(top, at)) out.replace(at, top.size(), "TOP");
  return out;
}

// Restored as the source is: the same bytes, owners, modes, write times,
// ACLs and extended attributes.
inline void ExpectSameTree(const std::string& source, const std::string& restored) {
  const auto diff = RunProgram({"/usr/bin/diff", "-r", source, restored});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(source)) {
    const std::string relative = e.path().string().substr(source.size());
    struct stat a {}, b {};
    ASSERT_EQ(::lstat(e.path().c_str(), &a), 0);
    ASSERT_EQ(::lstat((restored + relative).c_str(), &b), 0) << relative;
    EXPECT_EQ(a.st_mode, b.st_mode) << relative;
    EXPECT_EQ(a.st_uid, b.st_uid) << relative;
    EXPECT_EQ(a.st_gid, b.st_gid) << relative;
    EXPECT_EQ(a.st_size, b.st_size) << relative;
    // The set keeps times to the second.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << relative;
  }
  EXPECT_EQ(TreeReport({"/usr/bin/getfacl", "-R", "-p"}, source), TreeReport({"/usr/bin/getfacl", "-R", "-p"}, restored));
  EXPECT_EQ(TreeReport({"/usr/bin/getfattr", "-R", "-d", "-m", "user\\.", "--absolute-names"}, source),
            TreeReport({"/usr/bin/getfattr", "-R", "-d", "-m", "user\\.", "--absolute-names"}, restored));
}

// Names below `folder` that a restore leaves only while it writes (its
// temporary files).
inline std::vector<std::string> LeftOvers(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.find("~") != std::string::npos || name.rfind(".", 0) == 0)
      names.push_back(it->path().string());
  }
  return names;
}

}  // namespace agent_test
