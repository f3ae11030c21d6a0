// One connection of the listing service: its request lines assembled from
// non-blocking reads (REACTIVE) or time-limited reads on its own thread
// (THREAD), at most kMaxLineBytes each; the command table; its logon (the
// account whose rights every file-system request runs with), which outside
// THREAD mode runs on a thread of its own while the connection's input
// waits, so that no password check holds the reactor; the upload of a job
// file into the spool. Created by the service's creation strategy,
// deleted by the framework when it closes; the registry tracks the live
// ones so that the service can close them at fini.
#pragma once

#include "peerlist/RequestLine.h"
#include "platform/identity/UserAccount.h"

#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace peerlist {

class List_Control_Handler_T;
struct LogonWork;
class LogonWaiter;

class HandlerRegistry {
 public:
  explicit HandlerRegistry(bool threadMode) : m_threadMode(threadMode) {}
  ~HandlerRegistry();
  // The number of live handlers after adding this one.
  std::size_t Add(List_Control_Handler_T* handler);
  void Remove(List_Control_Handler_T* handler);
  // The number of live handlers of `peer` (a PeerKey) after counting one more.
  unsigned CountPeer(std::uint64_t peer);
  void UncountPeer(std::uint64_t peer);
  bool ThreadMode() const { return m_threadMode; }

 private:
  std::mutex m_lock;
  std::set<List_Control_Handler_T*> m_handlers;
  std::map<std::uint64_t, unsigned> m_perPeer;
  bool m_threadMode;
};

class List_Control_Handler_T : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
 public:
  using Base = ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>;

  List_Control_Handler_T(ACE_Thread_Manager* threads = nullptr, HandlerRegistry* registry = nullptr);
  ~List_Control_Handler_T() override;

  int open(void* acceptor) override;
  int handle_input(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  int svc() override;

  // Sends the whole text; 0, or -1 after the log line.
  int SendReply(const std::string& text);
  // The same without the log line (for pieces of a listing, whose caller logs).
  int SendQuietly(const std::string& text);
  const char* PeerText() const { return m_peer; }
  std::uint32_t PeerAddress() const { return m_peerAddress; }
  // Whose share of the connections this one takes: on loopback, where every
  // local user shares the addresses, the owner of the peer's socket; else
  // the peer's address.
  static std::uint64_t PeerKey(std::uint32_t address, std::optional<uid_t> owner);
  const std::optional<platform::UserAccount>& LoggedOn() const { return m_user; }
  void SetLoggedOn(std::optional<platform::UserAccount> user) { m_user = std::move(user); }
  // The registry lets the handler go (the registry is being torn down).
  void Detach() { m_registry = nullptr; }

 private:
  friend class LogonWaiter;

  enum class UploadMode { kNone, kStore, kNotLoggedOn, kNoRights, kTooBig, kFailed };

  // Takes received bytes; -1 when the connection is to close.
  int Feed(const char* data, std::size_t size);
  int Request(const std::string& line);
  int UploadLine(const std::string& line);
  int EndUpload();
  void DropUpload();
  int Backup();
  int Kill(const std::vector<std::string>& words);
  int List(const std::vector<std::string>& words);
  bool MayRunJobs() const;
  int Logon(const std::vector<std::string>& args);
  // The reply to a checked logon; the logged-on account is kept on success.
  int EndLogon(const std::string& name, bool ok, int error, const std::string& text);
  void StartLogonThread();
  // 0, or -1 when the connection is to close.
  int FinishLogon(LogonWork& work);
  void ScheduleIdleCheck(std::chrono::steady_clock::duration after);

  HandlerRegistry* m_registry;
  char m_peer[29] = {};
  std::uint32_t m_peerAddress = 0;
  std::optional<uid_t> m_peerOwner;  // on loopback, when the kernel names it
  std::uint64_t m_peerKey = 0;
  LineAssembler m_lines;
  std::optional<platform::UserAccount> m_user;
  UploadMode m_upload = UploadMode::kNone;
  int m_uploadFd = -1;
  std::string m_uploadPath;
  std::uint64_t m_uploadBytes = 0;
  std::chrono::steady_clock::time_point m_lastInput;
  bool m_open = false;
  bool m_counted = false;  // in the registry's count of its address
  std::pair<std::uint64_t, std::string> m_logonKey;  // the back-off's key of the last logon
  std::shared_ptr<LogonWork> m_logon;  // a logon under way (REACTIVE)
  LogonWaiter* m_waiter = nullptr;     // its end, while its thread runs
};

}  // namespace peerlist
