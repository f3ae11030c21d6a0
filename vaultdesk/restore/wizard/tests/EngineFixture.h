// The engine the restore page's tests share: one private machine root and
// one load of the real libAuxcore.so for the whole program (the library
// reads its path tables once); sets made by running real backup jobs. The
// root's folder goes at exit.
#pragma once

#include "vaultdesk/locations/BackupContents.h"

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "jobdef/JobPassword.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace restore_test {

namespace fs = std::filesystem;
using backupjob_test::JobSpec;
using backupjob_test::WriteAll;

// One machine root and one load of the engine for the whole program (the
// library reads its path tables once); the root's folder goes at exit.
struct Engine {
  keepline::testing::TempMachineRoot root;
  StartLocalBackupFn backup = nullptr;
  Engine() {
    backupjob_test::WriteTestPlatformIni(root.Path());
    void* handle = dlopen(AUXCORE_LIBRARY_FOLDER "/libAuxcore.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    backup = handle ? reinterpret_cast<StartLocalBackupFn>(dlsym(handle, "StartLocalBackup")) : nullptr;
  }
};
inline std::string g_openingRoot;
inline Engine& TheEngine() {
  static Engine* engine = [] {
    auto* e = new Engine();
    g_openingRoot = e->root.Path();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_openingRoot, ec);
    });
    return e;
  }();
  return *engine;
}

// Runs backup job `id` of the machine root once more.
inline int RunJob(int id) {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &word;
  control.logLock = &lock;
  return TheEngine().backup(id, &control);
}

// Backs up a small tree into "C:\dest<id>\<name>.QBS"; answers the set path.
inline CString MakeSet(int id, const std::string& password, const std::string& minor = "completed_backup") {
  Engine& engine = TheEngine();
  const std::string root = engine.root.Path();
  const std::string src = "src" + std::to_string(id);
  WriteAll(root + "/" + src + "/top.txt", "top");
  WriteAll(root + "/" + src + "/inner/deep.txt", "deep");
  JobSpec job;
  job.id = id;
  job.name = "Set" + std::to_string(id);
  job.minorType = minor;
  if (!password.empty()) {
    job.password = platform::ToUtf8(EncodePassword(CString(password.c_str())).str());
    job.keySize = 128;
  }
  job.sources = {"C:\\" + src};
  job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
  backupjob_test::WriteJob(root, job);
  fs::create_directories(root + "/dest" + std::to_string(id));
  EXPECT_EQ(0, RunJob(id));
  return CString(job.destination.c_str());
}

// Backs up `files` small files into "C:\dest<id>\Set<id>.QBS": a hundred a
// folder under C:\src<id>\many\dNNN, so that each folder's list is as long
// as a real one and the tree as wide; answers the set path.
inline CString MakeLargeSet(int id, int files) {
  const std::string root = TheEngine().root.Path();
  const std::string src = root + "/src" + std::to_string(id) + "/many";
  for (int i = 0; i < files; ++i) {
    char folder[16], file[32];
    std::snprintf(folder, sizeof folder, "d%03d", i / 100);
    std::snprintf(file, sizeof file, "file%05d.txt", i);
    WriteAll(src + "/" + folder + "/" + file, std::to_string(i));
  }
  JobSpec job;
  job.id = id;
  job.name = "Set" + std::to_string(id);
  job.sources = {"C:\\src" + std::to_string(id)};
  job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
  backupjob_test::WriteJob(root, job);
  fs::create_directories(root + "/dest" + std::to_string(id));
  EXPECT_EQ(0, RunJob(id));
  return CString(job.destination.c_str());
}

// A saved restore job "restore<id>.bjf" in the engine's root, named `name`,
// of the folder `node` (a Windows path with its closing backslash) of the
// set "C:\dest<set>\Set<set>.QBS" backed up from PC1; answers its path.
inline std::string WriteRestoreJob(int id, const std::string& name, const std::string& node, int set) {
  const std::string path = TheEngine().root.Path() + "/restore" + std::to_string(id) + ".bjf";
  const std::string setId = std::to_string(set);
  WriteAll(path,
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<job_def major_type=\"standard\" minor_type=\"restore\" state=\"1\" accumulative_restore=\"0\""
           " replace=\"1\" name=\"" + name + "\" id=\"" + std::to_string(id) +
           "\"><source><host name=\"PC1\" ip=\"127.0.0.1\"><filesystem><node path=\"" + node +
           "\" /></filesystem></host></source><destination ip=\"\" host=\"\" /><backup_file path=\"C:\\dest" +
           setId + "\\Set" + setId + ".QBS\" host=\"PC1\" ip=\"127.0.0.1\" /></job_def>\n");
  return path;
}

struct NullTree : IBakTreeControl {
  void DeleteAllItems() override {}
  void InsertRootItems(const std::vector<CLocationNode*>&) override {}
  void InsertChildItems(CLocationNode*, const std::vector<CLocationNode*>&) override {}
  void ExpandItem(CLocationNode*) override {}
  void SelectItem(CLocationNode*) override {}
  void RefreshItem(CLocationNode*) override {}
};

}  // namespace restore_test
