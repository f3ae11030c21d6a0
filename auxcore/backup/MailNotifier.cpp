#include "auxcore/backup/MailNotifier.h"

#include "common/ConsoleUser.h"
#include "common/JobLog.h"
#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserProcess.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<DWORD> g_waitLimit{kDefaultMailWaitLimitMs};

constexpr std::size_t kMaxSecret = 4096;
constexpr std::size_t kMaxReport = 8192;
constexpr int kMaxReportLines = 20;

std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

bool HasControlCharacter(const CString& text) {
  for (char16_t unit : text.str()) {
    if (unit < 0x20 || unit == 0x7F) return true;
  }
  return false;
}

bool HasNul(const CString& text) { return text.str().find(u'\0') != std::u16string::npos; }

void Log(CJobLog* log, const CString& line, DWORD error = 0) {
  if (log) log->WriteLine(line, error);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// The password of the mail login: only from a secret that is the service's
// alone (a regular file of root or of the service's user, no rights for
// anyone else), as a secret others can read is no secret.
// None: there is no secret (a server without a login).
enum class Secret { None, Read, Exposed, Unreadable };
Secret ReadMailSecret(std::string* password, DWORD* error) {
  const std::string path = platform::ConfigFolder() + "/mail.secret";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) {
    *error = platform::Win32FromErrno(errno);
    return errno == ENOENT ? Secret::None : Secret::Unreadable;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & 077) != 0)
    return Secret::Exposed;
  char buffer[kMaxSecret];
  const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
  if (n < 0) {
    *error = platform::Win32FromErrno(errno);
    return Secret::Unreadable;
  }
  if (n == 0) return Secret::None;
  password->assign(buffer, static_cast<std::size_t>(n));
  std::memset(buffer, 0, sizeof buffer);
  while (!password->empty() && (password->back() == '\n' || password->back() == '\r')) password->pop_back();
  return Secret::Read;
}

// The secret is the service's alone, and the job's thread acts as the
// job's user: it is read on a thread of its own that has the service's
// identity, so the job's thread never leaves the user's.
Secret ReadMailSecretAsService(std::string* password, DWORD* error) {
  Secret secret = Secret::None;
  *error = 0;
  std::thread reader([&] {
    // A process that is not root cannot switch, and is the service itself.
    (void)platform::BeginServiceThread();
    secret = ReadMailSecret(password, error);
  });
  reader.join();
  return secret;
}

// A line at the end of the report that the mail carries, appended with the
// service's rights (the report is the service's own file), so that whoever
// reads the mail learns why it may not arrive elsewhere.
void AppendReportLine(const CString& attachments, const char16_t* line) {
  CString first = attachments;
  const int semicolon = first.Find(u';');
  if (semicolon >= 0) first = first.Left(semicolon);
  const std::optional<std::string> path = platform::ToLinuxPath(first.str());
  if (!path) return;
  std::thread writer([&] {
    (void)platform::BeginServiceThread();
    Fd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string bytes;
    for (const char16_t* p = line; *p; ++p) {
      bytes += static_cast<char>(*p & 0xFF);
      bytes += static_cast<char>(*p >> 8);
    }
    for (char16_t c : {u'\r', u'\n'}) {
      bytes += static_cast<char>(c);
      bytes += '\0';
    }
    (void)!::write(fd.Get(), bytes.data(), bytes.size());
  });
  writer.join();
}

// Reads what the program says on its standard error until it closes it or
// the deadline passes; false at the deadline.
bool ReadReport(int fd, std::chrono::steady_clock::time_point deadline, bool unlimited, std::string* text) {
  char buffer[1024];
  for (;;) {
    int wait = -1;
    if (!unlimited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (text->size() < kMaxReport) text->append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, kMaxReport - text->size())));
  }
}

}  // namespace

void SetMailWaitLimit(DWORD milliseconds) { g_waitLimit.store(milliseconds); }
DWORD MailWaitLimit() { return g_waitLimit.load(); }

int LaunchMailNotifier(const CString& recipients, const CString& attachments, CJobLog* log) {
  // A recipient with a line break could add mail headers; a NUL would cut
  // an argument short. Neither belongs in a job's address list.
  if (HasControlCharacter(recipients) || HasNul(attachments)) {
    Log(log, u"The report mail was not sent: the recipient or attachment list holds control characters! ");
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const std::string folder = ProgramFolder();
  if (folder.empty()) return -1;
  const std::optional<platform::ConsoleUser> user = JobUserForStart();
  if (!user) {
    Log(log, kNoMailUserLine, platform::GetLastError());
    return -1;
  }

  std::string password;
  DWORD secretError = 0;
  const Secret secret = ReadMailSecretAsService(&password, &secretError);
  if (secret == Secret::Exposed)
    Log(log, u"mail.secret may be read by others than the service: the report mail goes without a password! ");
  if (secret == Secret::Unreadable) {
    Log(log, kMailSecretUnreadableLine, secretError);
    AppendReportLine(attachments, kMailSecretUnreadableLine);
  }
  // The password waits in the pipe before the program starts: nothing can
  // block on it, and a program that ends unread cannot break the write.
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return -1;
  Fd errRead(err[0]), errWrite(err[1]);
  if (!password.empty() && ::write(inWrite.Get(), password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
    password.assign(password.size(), '\0');
    return -1;
  }
  password.assign(password.size(), '\0');
  inWrite.Reset();

  platform::ProcessStart start;
  start.argv = {folder + "/" + kReportMailProgram, platform::ToUtf8(recipients.str()), platform::ToUtf8(attachments.str())};
  if (!user->display.empty()) start.environment.push_back("DISPLAY=" + user->display);
  start.stdinFd = inRead.Get();
  start.stderrFd = errWrite.Get();
  const pid_t pid = platform::StartProcessAsUser(user->account, start);
  const DWORD startError = platform::GetLastError();
  inRead.Reset();
  errWrite.Reset();
  if (pid < 0) {
    Log(log, u"The report mail program could not be started! ", startError);
    return -1;
  }

  const DWORD limit = MailWaitLimit();
  const bool unlimited = limit == INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(unlimited ? 0 : limit);
  std::string report;
  DWORD code = 0;
  DWORD waited = WAIT_TIMEOUT;
  if (ReadReport(errRead.Get(), deadline, unlimited, &report)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    waited = platform::WaitForProcess(pid, unlimited ? INFINITE : static_cast<DWORD>(std::max<long long>(left.count(), 0)), &code);
  }
  if (waited == WAIT_TIMEOUT) {
    // The mail may still go out; the program is left to finish and is
    // reaped when it does, so it never lingers as a zombie.
    std::thread([pid] { platform::WaitForProcess(pid, INFINITE, nullptr); }).detach();
    Log(log, u"The report mail program did not end in time; it goes on on its own. ");
    return 0;
  }
  if (waited == WAIT_OBJECT_0 && code == 0) return 0;
  std::istringstream lines(report);
  int written = 0;
  for (std::string line; std::getline(lines, line) && written < kMaxReportLines; ++written)
    Log(log, CString(platform::FromUtf8(line).c_str()) + u" ");
  if (written == 0 || waited != WAIT_OBJECT_0) {
    CString text;
    text.Format(u"The report mail was not sent: the mail program ended with code %u! ", static_cast<unsigned>(code));
    Log(log, text);
  }
  return -1;
}

int LaunchMailNotifier(const CString& recipients, const CString& sender, const CString& attachment, CJobLog* log) {
  (void)sender;
  return LaunchMailNotifier(recipients, attachment, log);
}
