// Counts the reads of this process's mount table that go through the file
// layer: each rewind of an open /proc/<pid>/mountinfo is one read of the
// whole table. Installed for its lifetime. A read around the file layer
// shows only in the process's count of read calls (ProcessReadCalls).
#pragma once

#include "platform/files/Env.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <string>

namespace keepline::testing {

class MountTableReads : public platform::EnvWrapper {
 public:
  MountTableReads() : platform::EnvWrapper(&platform::CurrentEnv()), m_scope(*this) {}

  int Count() const { return m_count.load(); }

  // The read system calls of the whole process so far (/proc/self/io's
  // "syscr"; asking costs a read or two itself); -1 when not told.
  static long ProcessReadCalls() {
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
      long value = -1;
      if (!(in >> value)) break;
      if (key == "syscr:") return value;
    }
    return -1;
  }

  int Seek(int fd, std::int64_t offset, int whence, std::int64_t* position) override {
    if (offset == 0 && whence == SEEK_SET && IsMountTable(fd)) ++m_count;
    return Target()->Seek(fd, offset, whence, position);
  }

 private:
  static bool IsMountTable(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string name(target, static_cast<size_t>(n));
    return name.size() > 10 && name.compare(name.size() - 10, 10, "/mountinfo") == 0;
  }

  std::atomic<int> m_count{0};
  platform::ScopedEnv m_scope;
};

}  // namespace keepline::testing
