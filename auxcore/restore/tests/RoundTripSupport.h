// What the tests that back a tree up and restore it share: the restore job
// file, and the comparison of a restored tree with its source by diff, stat,
// getfacl and getfattr. Uses the backup job tests' machine root helpers.
#pragma once

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"

#include <dlfcn.h>

#include <string>
#include <vector>

namespace roundtrip_test {

using backupjob_test::DataFolder;
using backupjob_test::WriteAll;
using backupjob_test::XmlEscape;
namespace fs = std::filesystem;

// A restore job: `set` (descriptor or volume) into `target` (empty: the
// recorded paths), the selection `node`, accumulative or not.
// workers >= 0: the job's "workers" setting.
inline void WriteRestoreJob(const std::string& root, int id, const std::string& set, const std::string& target,
                            const std::string& node, bool accumulative, int workers = -1) {
  WriteAll(DataFolder(root) + "/Jobs/" + std::to_string(id) + ".bjf",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
               "\" name=\"Restore\" major_type=\"standard\" minor_type=\"restore\" replace=\"0\" " +
               (workers >= 0 ? "workers=\"" + std::to_string(workers) + "\" " : std::string()) +
               "accumulative_restore=\"" + (accumulative ? "1" : "0") +
               "\"><source><host name=\"PC1\" ip=\"10.0.0.1\"><filesystem><node path=\"" + XmlEscape(node) +
               "\"/></filesystem></host></source><destination host=\"\" ip=\"\"><path value=\"" + XmlEscape(target) +
               "\"/></destination><backup_file path=\"" + XmlEscape(set) +
               "\" host=\"PC1\" ip=\"10.0.0.1\"/><notification email=\"\" from=\"\"/></job_def>\n");
}

// The output of a tool that must succeed: a missing or failing tool would
// give both sides of a comparison the same empty text.
inline std::string ToolOutput(const std::vector<std::string>& argv, int timeoutSeconds = 120) {
  const auto result = keepline::testing::RunProgram(argv, timeoutSeconds);
  EXPECT_EQ(result.exitCode, 0) << argv.front() << " " << argv.back() << ": " << result.output;
  return result.output;
}

// Kind, mode, owner, group, size and modification time, the ACL and the
// user attributes of one item, without its name.
inline std::string Metadata(const std::string& path) {
  std::string out = ToolOutput({"/usr/bin/stat", "-c", "%F %a %U %G %s %Y", path});
  for (auto tool : {std::vector<std::string>{"/usr/bin/getfacl", "-p", "--omit-header", path},
                    std::vector<std::string>{"/usr/bin/getfattr", "-d", "-m", "^user\\.", "--absolute-names", path}}) {
    std::string text = ToolOutput(tool);
    const size_t header = text.find("# file:");
    if (header != std::string::npos) text.erase(header, text.find('\n', header) - header + 1);
    out += text;
  }
  return out;
}

// The restored tree holds the same bytes as the source, and every item
// below it (links aside) the same metadata.
inline void ExpectSameTree(const std::string& source, const std::string& restored) {
  const auto diff = keepline::testing::RunProgram({"/usr/bin/diff", "-r", "--no-dereference", source, restored});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  for (const auto& item : fs::recursive_directory_iterator(source)) {
    if (item.is_symlink()) continue;
    const std::string rel = fs::relative(item.path(), source).string();
    EXPECT_EQ(Metadata(item.path().string()), Metadata(restored + "/" + rel)) << rel;
  }
}

#ifdef AUXCORE_LIBRARY
// The real libAuxcore.so, loaded by path as the backup service loads it, over
// one machine root for the whole test program.
struct LoadedAuxcore {
  keepline::testing::TempMachineRoot root;
  void* handle = nullptr;
  StartLocalBackupFn backup = nullptr;
  StartLocalRestoreFn restore = nullptr;
  CompareFileFn compare = nullptr;

  LoadedAuxcore() {
    backupjob_test::WriteTestPlatformIni(root.Path());
    handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    backup = reinterpret_cast<StartLocalBackupFn>(dlsym(handle, "StartLocalBackup"));
    restore = reinterpret_cast<StartLocalRestoreFn>(dlsym(handle, "StartLocalRestore"));
    compare = reinterpret_cast<CompareFileFn>(dlsym(handle, "CompareFile"));
  }
};

inline LoadedAuxcore& Lib() {
  // Never destroyed (the library may still run while the program ends); its
  // root goes at exit.
  static LoadedAuxcore* library = [] {
    auto* made = new LoadedAuxcore();
    made->root.RemoveAtExit();
    return made;
  }();
  return *library;
}

// Runs job `id` through an entry point with a fresh command word and log lock.
inline int Call(StartLocalBackupFn fn, int id) {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &word;
  control.logLock = &lock;
  return fn(id, &control);
}
#endif

}  // namespace roundtrip_test
