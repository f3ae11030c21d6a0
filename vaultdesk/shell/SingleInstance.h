// One Vaultdesk per user: an flock on "QVR_KEEPLINE.lock" in the user's
// private runtime folder. The first instance listens on a socket beside it;
// a second start asks it, over that socket, to restore and raise its frame
// and ends. Both ends check the peer's user id (SO_PEERCRED), so another
// user can neither raise nor answer. The lock is per user, so an instance
// of another user is never found: each user has a program of their own.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vaultdesk {

// "$XDG_RUNTIME_DIR/keepline", else "<home>/.cache/keepline-runtime" (never
// the shared temporary folder, where another user could make it first);
// created 0700 when missing, refused (empty, with the reason) unless it is
// a folder of ours, 0700 and no link.
std::string PrivateRuntimeFolder(std::string* error = nullptr);

// A private socket file's listener: accepts clients of our own user and
// hands each line it reads to `answer`, writing back what it returns.
class LocalLineServer {
 public:
  using Answer = std::function<std::string(const std::string& line)>;
  LocalLineServer() = default;
  ~LocalLineServer() { Stop(); }
  LocalLineServer(const LocalLineServer&) = delete;
  LocalLineServer& operator=(const LocalLineServer&) = delete;
  // Binds `path` (a stale file is replaced; the caller holds the lock).
  bool Start(const std::string& path, Answer answer);
  void Stop();

 private:
  void Run();
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::string m_path;
  Answer m_answer;
  std::thread m_thread;
};

// One request line to a LocalLineServer of our own user; the answer line,
// or empty when nobody answered within `timeoutMs`.
std::string AskLocalServer(const std::string& path, const std::string& line, int timeoutMs);

class SingleInstance {
 public:
  enum class Result {
    First,      // this process is the instance; the raise socket listens
    Raised,     // another instance of this user answered and raised itself
    NoAnswer,   // another instance holds the lock but did not answer in 2 s
    Refused,    // no private runtime folder: the reason is in Error()
  };
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // `raise` runs on the listener's thread when a second start asks.
  Result Acquire(std::function<void()> raise, int answerTimeoutMs = 2000);
  const std::string& Folder() const { return m_folder; }
  const std::string& Error() const { return m_error; }

  static constexpr const char* kLockName = "QVR_KEEPLINE.lock";
  static constexpr const char* kSocketName = "QVR_KEEPLINE.sock";

 private:
  int m_lock = -1;
  std::string m_folder;
  std::string m_error;
  LocalLineServer m_server;
};

}  // namespace vaultdesk
