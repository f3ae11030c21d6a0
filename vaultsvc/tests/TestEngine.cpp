// A stand-in for the engine libraries, built as libAuxcore.so and
// libImgcore.so with the entry points the service resolves. Each job call
// appends "<entry> <job id> ok|bad" to "<machine root>/engine/calls.log"
// ("ok" when the context carries just the command word and the log lock),
// leaves "started-<id>", and, when "block-<id>" exists, runs until the
// command word says cancel ("cancelled-<id>", result -1) or "release-<id>"
// appears; then "done-<id>".
#include "common/JobContext.h"
#include "platform/core/Win32Types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Folder() {
  const char* root = std::getenv("KEEPLINE_ROOT");
  return std::string(root ? root : "/tmp") + "/engine";
}

bool Exists(const std::string& name) { return ::access((Folder() + "/" + name).c_str(), F_OK) == 0; }

void Write(const std::string& name, const std::string& text, bool append) {
  const int fd = ::open((Folder() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

bool IsLocalJobContext(const JobRunControl* c) {
  return c != nullptr && c->commandWord != nullptr && c->logLock != nullptr && c->connectionIndex == 0 &&
         c->connectionCount == 0 && c->reportNumber == 0 && c->finished == 0 && c->reportPath == nullptr &&
         c->connectionBuffer == nullptr && c->sharedBytes == nullptr && c->sharedCount == nullptr &&
         c->sharedLock == nullptr && c->clientRecords == nullptr;
}

int RunJob(const char* entry, DWORD jobId, JobRunControl* context) {
  ::mkdir(Folder().c_str(), 0755);
  const bool shaped = IsLocalJobContext(context);
  if (shaped) {
    // The lock must be the live one the service logs under.
    context->logLock->Enter();
    context->logLock->Leave();
  }
  const std::string id = std::to_string(jobId);
  Write("calls.log", std::string(entry) + " " + id + (shaped ? " ok\n" : " bad\n"), true);
  Write("started-" + id, "", false);
  if (shaped && Exists("block-" + id)) {
    for (int i = 0; i < 6000; ++i) {
      if (IsJobCancelled(context->commandWord)) {
        Write("cancelled-" + id, "", false);
        return -1;
      }
      if (Exists("release-" + id)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Write("done-" + id, "", false);
  return 0;
}

}  // namespace

// The engines' own entry types, parameter for parameter, as the service calls them.
struct RemoteStartRecord;

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef TEST_ENGINE_AUXCORE
ENGINE_EXPORT int StartLocalBackup(int id, JobRunControl* c) { return RunJob("StartLocalBackup", id, c); }
ENGINE_EXPORT int StartLocalRestore(int id, JobRunControl* c) { return RunJob("StartLocalRestore", id, c); }
ENGINE_EXPORT int StartBackupToCD(int id, JobRunControl* c) { return RunJob("StartBackupToCD", id, c); }
ENGINE_EXPORT int StartRemoteBackup(void*, RemoteStartRecord*, JobRunControl* c) {
  ::mkdir(Folder().c_str(), 0755);
  Write("calls.log",
        "StartRemoteBackup " + std::to_string(c->connectionIndex) + "/" + std::to_string(c->connectionCount) + "\n",
        true);
  // Held while the test keeps the file "block-remote".
  for (int i = 0; i < 6000 && Exists("block-remote") && !IsJobCancelled(c->commandWord); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return -1;
}
ENGINE_EXPORT int StartRemoteRestore(void*, RemoteStartRecord*, JobRunControl*) {
  Write("calls.log", "StartRemoteRestore\n", true);
  return -1;
}
#endif

#ifdef TEST_ENGINE_IMGCORE
ENGINE_EXPORT int StartBackup(JobRunControl* c, DWORD id) { return RunJob("StartBackup(image)", id, c); }
ENGINE_EXPORT int StartBackupToCD(JobRunControl* c, DWORD id) { return RunJob("StartBackupToCD(image)", id, c); }
ENGINE_EXPORT int StartRestore(JobRunControl* c, DWORD id) { return RunJob("StartRestore(image)", id, c); }
ENGINE_EXPORT int StartBackupHD(JobRunControl* c, DWORD id) { return RunJob("StartBackupHD(image)", id, c); }
#ifndef TEST_ENGINE_WITHOUT_RESTORE_HD
ENGINE_EXPORT int StartRestoreHD(JobRunControl* c, DWORD id) { return RunJob("StartRestoreHD(image)", id, c); }
#endif
#endif
