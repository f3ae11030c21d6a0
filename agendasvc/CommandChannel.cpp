/*
 * Makes and serves the scheduler's end of the command channel, with the helpers that read its lock
 * file and decode its text. Create sets up the block and the events first and gives the lock file
 * its final name last, so that name is the sign of a server that is ready. For a request, the
 * serving thread reads the lock holder's uid, the command number and the text, and Answer then
 * writes the number back and sets the reply event. Withdraw undoes the set-up, and the destructor
 * calls it too.
 */
#include "agendasvc/CommandChannel.h"

#include "common/AdminAccess.h"
#include "platform/core/Errors.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// With F_SETLK this does not wait: a byte held by another process gives false at once. POSIX
// record locks belong to the process, and closing any descriptor of the file drops them all, so
// the serving process must not open and close the lock file a second time.
bool LockByte(int fd, short type, off_t byte, int command) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, command, &lock) == 0;
}

// F_GETLK describes a lock that would stop this write lock, so it shows other processes' locks and
// never the caller's own. A pid of 0 or below names no process that could be looked up, and counts
// as no holder.
std::optional<pid_t> HolderOf(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0) return std::nullopt;
  return lock.l_pid;
}

}  // namespace

// Builds the number from the highest byte down: 02 01 followed by six zeros gives 0x0102, which is
// 258. A failed or short read leaves the number as the caller set it.
bool ReadCommandNumber(int lockFd, off_t offset, std::uint64_t& number) {
  unsigned char bytes[8] = {};
  if (lockFd < 0 || ::pread(lockFd, bytes, sizeof bytes, offset) != static_cast<ssize_t>(sizeof bytes)) return false;
  number = 0;
  for (int i = 7; i >= 0; --i) number = number << 8 | bytes[i];
  return true;
}

// The reverse of ReadCommandNumber: 258 is stored as 02 01 and six zeros, whatever the machine's
// byte order.
bool WriteCommandNumber(int lockFd, off_t offset, std::uint64_t number) {
  unsigned char bytes[8];
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(number & 0xFF);
    number >>= 8;
  }
  return lockFd >= 0 && ::pwrite(lockFd, bytes, sizeof bytes, offset) == static_cast<ssize_t>(sizeof bytes);
}

// Puts .lock in place of the last four characters of the block's path, so this depends on that
// path ending in a four-character suffix. Without a path the result is empty.
std::string CommandLockPath() {
  auto path = platform::KernelObjectPath(kCommandBlockName, platform::KernelObjectKind::kMapping);
  if (!path) return {};
  return path->substr(0, path->size() - 4) + ".lock";
}

ChannelSecurity ReadChannelSecurity() {
  ChannelSecurity security;
  // The name alone from the administrators' header: this library goes into
  // Jobkick too, which links none of their access code.
  const CString name = platform::ReadProfileString(u"scheduler", u"channel_group", kDefaultAdministratorsGroup,
                                                   platform::PlatformIniPath());
  if (!name.IsEmpty()) {
    const std::string utf8 = platform::ToUtf8(name.str());
    struct group entry {};
    struct group* found = nullptr;
    // A group entry too large for this buffer makes the look-up fail, which leaves the group unset
    // just as an unknown name does.
    std::vector<char> buffer(16384);
    if (::getgrnam_r(utf8.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
      security.group = found->gr_gid;
  }
  return security;
}

// The Uid line lists the real uid first and the effective one second: "1000 0 0 0" gives 0. A
// process that has ended has no such file, so there is no answer.
std::optional<uid_t> ProcessEffectiveUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long real = 0;
    unsigned long effective = 0;
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) return std::nullopt;
    return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

std::optional<uid_t> ClientLockHolderUid(int lockFd) {
  if (lockFd < 0) return std::nullopt;
  const auto before = HolderOf(lockFd, kClientLockByte);
  if (!before) return std::nullopt;
  const auto uid = ProcessEffectiveUid(*before);
  const auto after = HolderOf(lockFd, kClientLockByte);
  if (!uid || !after || *after != *before) return std::nullopt;
  return uid;
}

// "send_jobid;;42" gives the two fields send_jobid and 42. A text with fewer than two fields comes
// back with executable false, and its verb and id are not filled in.
SchedulerCommand ParseSchedulerCommand(const CString& text) {
  SchedulerCommand command;
  int start = 0;
  const int length = text.GetLength();
  while (start <= length) {
    int end = text.Find(u';', start);
    if (end < 0) end = length;
    if (end > start) command.fields.push_back(text.Mid(start, end - start));
    start = end + 1;
  }
  if (command.fields.size() < 2) return command;
  command.executable = true;
  command.verb = command.fields[0];
  unsigned long long value = 0;
  // Stops at the first character that is no digit: "42x" gives 42 and "x42" gives 0. The range is
  // checked after every digit, so the 64-bit value cannot overflow; 4294967296 is one too many and
  // becomes 0.
  for (char16_t c : command.fields[1].str()) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<unsigned>(c - u'0');
    if (value > 0xFFFFFFFFull) {
      value = 0;  // no job carries such an id
      break;
    }
  }
  command.jobId = static_cast<DWORD>(value);
  return command;
}

// The length is bounded by the size, so a block without a zero byte is read to its end and no
// further.
CString DecodeCommandBlock(const char* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return CString();
  const std::size_t length = ::strnlen(bytes, size);
  return CString(platform::FromCodePage(std::string_view(bytes, length)));
}

// On a failure the half-built server is destroyed on return, and its destructor takes away the
// names made so far.
std::shared_ptr<CSchedulerChannelServer> CSchedulerChannelServer::Create(const ChannelSecurity& security,
                                                                         DWORD& error) {
  using platform::CreateDisposition;
  std::shared_ptr<CSchedulerChannelServer> server(new CSchedulerChannelServer());
  const platform::CreateOptions options(CreateDisposition::kCreateAlways, security.mode, security.group);

  // The block first: it also makes and checks the object folder.
  server->m_block = platform::SharedMapping::Create(kCommandBlockName, kCommandBlockSize, options);
  if (!server->m_block) {
    error = platform::GetLastError();
    return nullptr;
  }
  server->m_view = server->m_block->MapView(platform::ObjectAccess::kRead);
  if (!server->m_view) {
    error = platform::GetLastError();
    return nullptr;
  }

  // The events first, and the lock file made whole under a name of its own
  // and then renamed into place: a client that finds the file finds the
  // server serving (its byte locked, the events there), never a file that
  // is still being set up.
  server->m_request = platform::NamedEvent::Create(kRequestEventName, false, false, options);
  if (!server->m_request) {
    error = platform::GetLastError();
    return nullptr;
  }
  server->m_reply = platform::NamedEvent::Create(kReplyEventName, false, false, options);
  if (!server->m_reply) {
    error = platform::GetLastError();
    return nullptr;
  }

  server->m_lockPath = CommandLockPath();
  const std::string& lockPath = server->m_lockPath;
  const std::string building = lockPath + ".new";
  // Both names are checked for their owner, but only the unfinished file is removed. An older lock
  // file of ours stays until the rename replaces it in one step.
  for (const std::string* path : {&lockPath, &building}) {
    struct stat existing {};
    if (::lstat(path->c_str(), &existing) == 0) {
      if (existing.st_uid != ::geteuid()) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      if (path == &building) ::unlink(path->c_str());  // left by a start that failed
    }
  }
  // O_EXCL fails if something has taken the name since the check above, and mode 0600 keeps the
  // group out until the file is complete.
  const int fd = ::open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = platform::Win32FromErrno(errno);
    return nullptr;
  }
  server->m_lockFd = fd;
  // The group is set before the mode lets a group in. The new length is filled with zeros, so both
  // command numbers start at 0. The lock is tied to the file and not to its name, so it is still
  // held after the rename, which must come last.
  if ((security.group && ::fchown(fd, static_cast<uid_t>(-1), *security.group) != 0) ||
      ::fchmod(fd, security.mode & 0777) != 0 || ::ftruncate(fd, kLockFileSize) != 0 ||
      !LockByte(fd, F_WRLCK, kServerLockByte, F_SETLK) || ::rename(building.c_str(), lockPath.c_str()) != 0) {
    // The error is taken before unlink, which may change errno.
    error = platform::Win32FromErrno(errno);
    ::unlink(building.c_str());
    return nullptr;
  }
  error = 0;
  return server;
}

// Withdraw needs the descriptor to compare and unlock the file, so the close comes after it.
CSchedulerChannelServer::~CSchedulerChannelServer() {
  Withdraw();
  if (m_lockFd >= 0) ::close(m_lockFd);
}

// Decodes a private copy: the block is shared memory, and its bytes could change between measuring
// the text and converting it.
CString CSchedulerChannelServer::ReadCommand() const {
  if (!m_view) return CString();
  char copy[kCommandBlockSize];
  std::memcpy(copy, m_view->Data(), kCommandBlockSize);
  return DecodeCommandBlock(copy, kCommandBlockSize);
}

// Gives 0 when the number cannot be read.
std::uint64_t CSchedulerChannelServer::RequestNumber() const {
  std::uint64_t number = 0;
  ReadCommandNumber(m_lockFd, kRequestNumberOffset, number);
  return number;
}

// In the opposite order a client could wake, still find the previous number and reject its own
// reply.
void CSchedulerChannelServer::Answer(std::uint64_t requestNumber) {
  WriteCommandNumber(m_lockFd, kAnsweredNumberOffset, requestNumber);
  if (m_reply) m_reply->Set();
}

// Only the first call acts. The lock file's name is removed only while it still leads to the file
// this server has open, compared by device and inode, so a lock file that has since been renamed
// into place stays. The name goes before the byte is freed.
void CSchedulerChannelServer::Withdraw() {
  if (m_withdrawn) return;
  m_withdrawn = true;
  if (m_lockFd >= 0) {
    struct stat mine {};
    struct stat named {};
    if (::fstat(m_lockFd, &mine) == 0 && ::lstat(m_lockPath.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino)
      ::unlink(m_lockPath.c_str());
    LockByte(m_lockFd, F_UNLCK, kServerLockByte, F_SETLK);
  }
  if (m_request) m_request->Unlink();
  if (m_reply) m_reply->Unlink();
  if (m_block) m_block->Unlink();
}

void SchedulerDebugOutput(const CString& text) {
  if (!std::getenv("KEEPLINE_DEBUG_OUTPUT")) return;
  // Text and newline go out in one write, so lines from several threads are less likely to be
  // mixed.
  const std::string line = platform::ToUtf8(text.str()) + "\n";
  // Debug output only: a closed stderr loses the line and nothing else.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}
