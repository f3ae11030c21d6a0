// The scheduler command channel as both sides see it: the object names, the
// 1024-byte command block, and the channel's lock file. The scheduler makes
// every object itself at start (CSchedulerChannelServer) and removes them at
// stop; clients only open them. Free functions are thread-safe; one server
// object per process, used by the command server thread and the stop path.
//
// Lock file "<ipc folder>/{2F37666F-28CD-4dd9-959B-A3F53A80F3FD}.lock"
// (owner the scheduler, group the channel group, mode of the channel):
//   byte 0  the clients' lock: a POSIX record lock (F_SETLK, write) held by a
//           client from writing the block until its reply. The scheduler asks
//           the kernel who holds it (F_GETLK) and so learns, without trusting
//           anything the client wrote, which process and therefore which user
//           posted the command in the block.
//   byte 1  held (write lock) by the scheduler while it serves: a client that
//           finds it free knows the objects are left over and no one answers.
//   8..15   the number of the latest command (u64, little-endian), counted
//           up and written by the client that holds byte 0 before it signals;
//   16..23  the number of the command the scheduler answered last, written
//           before it sets the reply event. A client takes a reply only when
//           this is its own number: the late reply of a command whose client
//           gave up never answers the next one.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/ipc/NamedEvent.h"
#include "platform/ipc/SharedMapping.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr char16_t kCommandBlockName[] = u"Global\\{2F37666F-28CD-4dd9-959B-A3F53A80F3FD}";
inline constexpr char16_t kRequestEventName[] = u"Global\\{D0DCDFEF-B05C-4ce5-AED5-B11018C3DE0D}";
inline constexpr char16_t kReplyEventName[] = u"Global\\{8C236A48-CAD9-4d80-A858-8A6FD0587A22}";

inline constexpr std::size_t kCommandBlockSize = 1024;
inline constexpr off_t kClientLockByte = 0;
inline constexpr off_t kServerLockByte = 1;
inline constexpr off_t kRequestNumberOffset = 8;
inline constexpr off_t kAnsweredNumberOffset = 16;
inline constexpr off_t kLockFileSize = 24;

// The command numbers of the lock file; false when the file cannot be read
// or written.
bool ReadCommandNumber(int lockFd, off_t offset, std::uint64_t& number);
bool WriteCommandNumber(int lockFd, off_t offset, std::uint64_t number);

// Command text in the ANSI code page, ended by a zero byte inside the block.
struct SchedulerCommandBlock {
  char text[kCommandBlockSize];
};
static_assert(sizeof(SchedulerCommandBlock) == 1024);

// The Linux path of the channel's lock file.
std::string CommandLockPath();

// Who may open the channel: the mode of every object and the group given to
// them. The group comes from `channel_group` of [scheduler] in platform.ini
// (default "keepline"); when that group does not exist the objects keep the
// scheduler's own group, so only root and that group's members reach them.
struct ChannelSecurity {
  mode_t mode = 0660;
  std::optional<gid_t> group;
};
ChannelSecurity ReadChannelSecurity();

// The process that holds the clients' lock byte of `lockFd`, if any, and
// the effective uid of that process. Asked twice around the look-up of the
// uid, so a holder that ended in between gives no answer.
std::optional<uid_t> ClientLockHolderUid(int lockFd);
// The effective uid from /proc/<pid>/status.
std::optional<uid_t> ProcessEffectiveUid(pid_t pid);

// One parsed command: the fields of the text split at ";" with empty fields
// dropped; `jobId` is the value of the leading digits of the second field.
struct SchedulerCommand {
  std::vector<CString> fields;
  CString verb;
  DWORD jobId = 0;
  bool executable = false;  // at least two fields
};
SchedulerCommand ParseSchedulerCommand(const CString& text);
// The text of the block's bytes up to the first zero, from the ANSI code page.
CString DecodeCommandBlock(const char* bytes, std::size_t size);

class CSchedulerChannelServer {
 public:
  // Creates the lock file (taking the server byte), the block and both
  // events, replacing objects of an earlier run of ours and refusing (with
  // ERROR_ACCESS_DENIED) any that another user made. Null with `error` set.
  static std::shared_ptr<CSchedulerChannelServer> Create(const ChannelSecurity& security, DWORD& error);
  ~CSchedulerChannelServer();
  CSchedulerChannelServer(const CSchedulerChannelServer&) = delete;
  CSchedulerChannelServer& operator=(const CSchedulerChannelServer&) = delete;

  platform::NamedEvent& RequestEvent() { return *m_request; }
  platform::NamedEvent& ReplyEvent() { return *m_reply; }
  // A copy of the block's command text.
  CString ReadCommand() const;
  // The number the posting client gave its command; read with the text.
  std::uint64_t RequestNumber() const;
  // Sets the reply event for the command of that number.
  void Answer(std::uint64_t requestNumber);
  // The uid of the client that holds the clients' lock now.
  std::optional<uid_t> RequesterUid() const { return ClientLockHolderUid(m_lockFd); }
  // Takes the names away and gives up the server byte, so clients see no
  // scheduler; the objects stay usable by threads that still hold them.
  void Withdraw();

 private:
  CSchedulerChannelServer() = default;

  int m_lockFd = -1;
  std::string m_lockPath;
  std::optional<platform::SharedMapping> m_block;
  std::optional<platform::MappedView> m_view;
  std::optional<platform::NamedEvent> m_request;
  std::optional<platform::NamedEvent> m_reply;
  bool m_withdrawn = false;
};

// The diagnostic channel in place of the debugger output: standard error
// when KEEPLINE_DEBUG_OUTPUT is set, else nowhere.
void SchedulerDebugOutput(const CString& text);
