// libAgentshim.so: the agent client library behind the KPL interfaces.
#include "agentshim/Kpl.h"
#include "agentshim/ReplyParser.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/core/String.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/Volume.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using agentshim::kMaxReplyLine;

// How long a reply may keep the caller waiting between two reads.
constexpr int kReceiveTimeoutSeconds = 60;
// Leading part of the path that the remote list_network sends, where a domain or server name is
// appended to it.
constexpr char kProvider[] = "Microsoft Windows Network";

// Returns -1 so that callers can write "return Fail(...)". It stores the code twice: in the
// platform layer's last error and in errno.
int Fail(int error) {
  platform::SetLastError(static_cast<DWORD>(error));
  errno = error;
  return -1;
}
// Translates the errno of the socket call that just failed, so no other call that may change errno
// can come between the two.
int FailSocket() { return Fail(agentshim::WinsockFromErrno(errno)); }

// Reads one reply line at a time through a 1024-byte buffer; lines longer
// than kMaxReplyLine keep their start and lose the rest.
class ReplyReader {
 public:
  // The reader borrows the descriptor and does not close it.
  explicit ReplyReader(int fd) : m_fd(fd) {}
  // False at the end of the stream or on an error (errno then set).
  bool Line(std::string& line) {
    // The loop first uses up what is left in the buffer and calls recv only when it is empty, so
    // one recv may serve several lines and one line may span several recvs. The caller's string is
    // reused, hence the clear.
    line.clear();
    for (;;) {
      while (m_pos < m_size) {
        const char c = m_buffer[m_pos++];
        if (c == '\n') return true;
        // Bytes over the limit are still consumed up to the newline, so the next call starts at a
        // real line start.
        if (line.size() < kMaxReplyLine) line.push_back(c);
      }
      const ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // Errno tells the caller which end this was: 0 for an orderly close by the peer, ETIMEDOUT
      // when the socket's receive time-out ran out (recv reports that as EAGAIN), otherwise recv's
      // own error. Text that came without a final newline is not reported as a line.
      if (n <= 0) {
        if (n == 0) errno = 0;
        else if (errno == EAGAIN) errno = ETIMEDOUT;
        return false;
      }
      m_pos = 0;
      m_size = static_cast<std::size_t>(n);
    }
  }

 private:
  int m_fd;
  char m_buffer[1024];
  // The unread bytes are those from m_pos up to m_size. They vanish with the reader, so a single
  // reader has to serve a reply from its status line to its end.
  std::size_t m_pos = 0, m_size = 0;
};

// Send may accept part of the data, so the loop goes on from the bytes already taken. MSG_NOSIGNAL
// turns a write to a closed connection into an error return instead of a SIGPIPE, which would by
// default end the process that loaded the library. On false, errno still holds send's error.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a whole reply; `each` gets every data line of a reply below 400.
// The status through `status`. 0, or -1 with the last error set.
template <typename Each>
int ReadReply(int fd, int& status, Each each) {
  ReplyReader reader(fd);
  std::string line;
  errno = 0;
  // Without a status line there is no reply: either recv failed and left errno set, or the stream
  // ended first, which gets a code of its own.
  if (!reader.Line(line)) return errno ? FailSocket() : Fail(10054);
  status = agentshim::ParseStatus(line);
  while (reader.Line(line)) {
    // A line holding just "." ends the reply. Lines before it are read even when the status is a
    // refusal, so that they are not taken for the start of the next reply.
    if (line == ".") return 0;
    if (status < 400) each(line);
  }
  // Line leaves errno at 0 when the peer closed the stream, so a reply ended by the close instead
  // of by "." counts as complete.
  if (errno) return FailSocket();
  platform::SetLastError(0);
  return 0;
}

// Sends one command line and adds its newline. The descriptor is below 0 before a connect and
// after a close, and the request then fails here without touching a socket.
int Request(int fd, const std::string& line) {
  if (fd < 0) return Fail(10057);
  if (!SendAll(fd, line + "\n")) return FailSocket();
  return 0;
}

// The error of a refusal (a status of 400 or more).
int Refused(int status) { return Fail(status == 530 ? ERROR_LOGON_FAILURE : ERROR_GEN_FAILURE); }

// A refused listing (530 before a logon, 550 for a folder that cannot be
// listed) is a failure, not an empty listing.
template <typename Record, typename Parse>
int ListInto(int fd, const std::string& request, KPL::Sink<Record>* sink, Parse parse) {
  // Sends the request, parses each data line into a record and passes it to the sink while the
  // reply is still arriving. If the connection fails halfway, the sink has already received the
  // earlier records although the result is -1.
  if (Request(fd, request) != 0) return -1;
  int status = 0;
  const int read = ReadReply(fd, status, [&](const std::string& line) {
    Record record;
    // A line that is no record (a name cut at its array, one with a path
    // separator) is dropped: the caller never sees a name the agent did not
    // have.
    if (parse(line, record)) sink->put(&record);
  });
  if (read != 0) return -1;
  return status >= 400 ? Refused(status) : 0;
}

// Base for objects created with new and handed to the caller, who ends their life with release.
// The virtual destructor lets "delete this" destroy the derived object.
template <typename Interface>
class Object_i : public Interface {
 public:
  void release() override { delete this; }
  virtual ~Object_i() = default;
};

// Browses the agent's machine over the connection's socket. It lives inside Connection_i, so
// pointers to it are valid as long as that connection object exists.
class Win32_Files_i : public KPL::Win32_Files {
 public:
  explicit Win32_Files_i(const int& fd) : m_fd(fd) {}
  void release() override {}  // the connection owns it

  int logon(const char16_t* user, const char16_t* password) override {
    // An empty password is accepted, a null one is not; the user name must be neither.
    if (!user || !*user || !password) return Fail(ERROR_INVALID_PARAMETER);
    auto u = agentshim::QuotedArgument(user);
    auto p = agentshim::QuotedArgument(password);
    if (!u || !p) return Fail(ERROR_INVALID_PARAMETER);
    // Quoted, a blank or a quote stays inside its word; "--" keeps a word
    // that begins with "-" from being read as an option.
    const bool dash = user[0] == u'-' || password[0] == u'-';
    if (Request(m_fd, std::string("logon ") + (dash ? "-- " : "") + *u + " " + *p) != 0) return -1;
    int status = 0;
    if (ReadReply(m_fd, status, [](const std::string&) {}) != 0) return -1;
    // Any refusal counts as a logon failure here, while the other requests use Refused, which
    // keeps that code for status 530.
    return status >= 400 ? Fail(ERROR_LOGON_FAILURE) : 0;
  }
  int close() override { return Fail(ERROR_NOT_SUPPORTED); }
  int list_network(const char16_t* name, int kind, KPL::Sink<KPL::Network_Entry>* sink) override {
    // Kind 6 lists from the top and ignores the name; kinds 1 and 2 need one, which is checked
    // below.
    if (!sink || (kind != 1 && kind != 2 && kind != 6)) return Fail(ERROR_INVALID_PARAMETER);
    std::string path = kProvider;
    if (kind != 6) {
      if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER);
      auto n = agentshim::SafeArgument(name);
      if (!n) return Fail(ERROR_INVALID_PARAMETER);
      // For a name that stays HOST, kind 1 asks for "Microsoft Windows Network/HOST" and kind 2
      // for "Microsoft Windows Network/./HOST".
      path += (kind == 1 ? "/" : "/./") + *n;
    }
    return ListInto(m_fd, "ls \"" + path + "\"", sink, agentshim::ParseNetworkLine);
  }
  int list_folder(const char16_t* path, KPL::Sink<KPL::File_Entry>* sink) override {
    if (!path || !*path || !sink) return Fail(ERROR_INVALID_PARAMETER);
    auto p = agentshim::SafeArgument(path);
    if (!p) return Fail(ERROR_INVALID_PARAMETER);
    return ListInto(m_fd, "ls \"" + *p + "\"", sink, agentshim::ParseFileLine);
  }
  int list_drives(KPL::Sink<KPL::Drive_Entry>* sink) override {
    if (!sink) return Fail(ERROR_INVALID_PARAMETER);
    return ListInto(m_fd, "ls", sink, agentshim::ParseDriveLine);
  }

 private:
  // A reference to the connection's descriptor, not a copy, so a reconnect or close is seen here
  // at once.
  const int& m_fd;
};

class Job_Controller_i : public KPL::Job_Controller {
 public:
  explicit Job_Controller_i(const int& fd) : m_fd(fd) {}
  void release() override {}

  int list_jobs(KPL::Sink<KPL::Job_Entry>* sink) override {
    if (!sink) return Fail(ERROR_INVALID_PARAMETER);
    return ListInto(m_fd, "ls -tjob", sink, agentshim::ParseJobLine);
  }
  // Uploads a job file as the body of a "backup" command: the file is read and checked, then the
  // command, the content and a closing "." are sent, and one reply is read.
  int start_job(const char16_t* jobFile) override {
    if (!jobFile || !*jobFile) return Fail(ERROR_INVALID_PARAMETER);
    // The whole file first: a line "." would end the upload early, and the
    // protocol has no escape for it.
    std::string bytes;
    DWORD fileError = 0;
    const std::optional<std::string> linux = platform::ToLinuxPath(jobFile);
    const int file = linux ? ::open(linux->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (file < 0) {
      // When the path has no Linux form, open was not called and the reason comes from the
      // platform layer's last error instead of errno. The next line makes sure that a failure has
      // a nonzero code, because 0 means success further down.
      fileError = linux ? platform::Win32FromErrno(errno) : platform::GetLastError();
      if (!fileError) fileError = ERROR_FILE_NOT_FOUND;
    } else {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(file, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error leaves the loop through the next line, as the end of the file does;
        // fileError tells the two apart.
        if (n < 0) fileError = platform::Win32FromErrno(errno);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(file);
    }
    if (!fileError) {
      std::size_t start = 0;
      while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string_view line(bytes.data() + start, end - start);
        // Refused before "backup" is sent, so the connection stays ready for the next request.
        // With "a\n.\nb" the first pass sees "a" and moves start to 2, the second sees "." and
        // returns. The form with "\r" covers files with Windows line ends.
        if (line == "." || line == ".\r") return Fail(ERROR_INVALID_DATA);
        start = end + 1;
      }
      // The closing "." must stand on a line of its own. A file ending in "x" without a newline
      // would otherwise send "x." and the agent would not see the end of the upload.
      if (!bytes.empty() && bytes.back() != '\n') bytes.push_back('\n');
    } else {
      // Drops what was read before the error, so that half a job file is not sent. The exchange
      // below still takes place, with an empty body.
      bytes.clear();
    }
    if (Request(m_fd, "backup") != 0) return -1;
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      if (!SendAll(m_fd, bytes.substr(at, 4096))) return FailSocket();
    }
    if (Request(m_fd, ".") != 0) return -1;
    int status = 0;
    const int read = ReadReply(m_fd, status, [](const std::string&) {});
    // The reply has been read by now, so it cannot be mistaken for the answer to a later request.
    // The local file error takes precedence over both a receive error and the agent's status.
    if (fileError) return Fail(static_cast<int>(fileError));
    if (read != 0) return -1;
    return status >= 400 ? Refused(status) : 0;
  }
  int kill_job(std::uint32_t id) override {
    if (Request(m_fd, "kill " + std::to_string(id)) != 0) return -1;
    int status = 0;
    if (ReadReply(m_fd, status, [](const std::string&) {}) != 0) return -1;
    return status >= 400 ? Refused(status) : 0;
  }

 private:
  const int& m_fd;
};

// Owns the socket and, as plain members, the two objects that query hands out. Connect opens the
// socket, those members send their requests over it, and close or the destructor ends it.
class Connection_i : public KPL::Connection {
 public:
  Connection_i() : m_files(m_fd), m_jobs(m_fd) {}
  ~Connection_i() override { close(); }
  void release() override { delete this; }

  // The address comes in host byte order, as Host_Reply delivers it, so an address found by locate
  // can be passed on unchanged.
  int connect(std::uint32_t address, unsigned short port) override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return Connect(a);
  }
  int connect(const char* host, unsigned short port) override {
    if (!host || !*host) return Fail(ERROR_INVALID_PARAMETER);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return Fail(11001);  // host not found
    // The first IPv4 result is used, and copied because the list is freed next. No service was
    // given to getaddrinfo, so the port is filled in afterwards.
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    a.sin_port = htons(port);
    return Connect(a);
  }
  int close() override {
    if (m_fd >= 0) {
      // A farewell whose result is ignored, since the socket is closed either way.
      SendAll(m_fd, "quit\n");
      ::close(m_fd);
      // Marks the object as unconnected: a second close then does nothing to the socket, and
      // requests through the files and jobs objects fail in Request.
      m_fd = -1;
    }
    m_handedOut = false;
    return 0;
  }
  KPL::Object* query(int kind) override {
    // Null for an unknown kind or when there is no socket. The objects returned belong to the
    // connection, and their release does nothing.
    if (m_fd < 0 || (kind != 1 && kind != 2)) return nullptr;
    m_handedOut = true;
    if (kind == 1) return &m_files;
    return &m_jobs;
  }

 private:
  int Connect(const sockaddr_in& address) {
    // Reusing a connection says "quit" to the former agent and closes its socket first, so the
    // descriptor is not leaked.
    if (m_fd >= 0) close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return FailSocket();
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return FailSocket();
    // The debug option needs privileges on Linux; its failure changes nothing.
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_DEBUG, &one, sizeof one);
    // Applies to each recv, not to a whole reply: a long listing may take longer as long as data
    // keeps coming. ReplyReader reports the expiry as ETIMEDOUT.
    timeval limit{kReceiveTimeoutSeconds, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return 0;
  }

  // -1 means no socket. Both members below hold a reference to this field, so it must stay in the
  // same object as they do.
  int m_fd = -1;
  bool m_handedOut = false;
  Win32_Files_i m_files;
  Job_Controller_i m_jobs;
};

// The broadcast address and interface of the probe are settings
// ([agent] BroadcastAddress, BroadcastInterface of platform.ini).
class Host_Locator_i : public Object_i<KPL::Host_Locator> {
 public:
  int locate(unsigned short port, unsigned timeoutMs, KPL::Sink<KPL::Host_Reply>* sink) override {
    if (!sink) return Fail(ERROR_INVALID_PARAMETER);
    const std::string ini = platform::PlatformIniPath();
    char16_t value[64];
    // The default is the limited broadcast address, used when the setting is absent. An empty
    // interface name, the default below, leaves the choice of interface to the system.
    platform::GetPrivateProfileStringW(u"agent", u"BroadcastAddress", u"255.255.255.255", value, 64, ini);
    const std::string address = platform::ToUtf8(value);
    platform::GetPrivateProfileStringW(u"agent", u"BroadcastInterface", u"", value, 64, ini);
    const std::string device = platform::ToUtf8(value);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailSocket();
    int zero = 0, one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_DEBUG, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (!device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()) != 0) {
      // Close may overwrite errno, so the cause is kept and put back before FailSocket translates
      // it. The other failure exits below do the same.
      const int e = errno;
      ::close(fd);
      errno = e;
      return FailSocket();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
      ::close(fd);
      return Fail(ERROR_INVALID_PARAMETER);
    }
    if (::sendto(fd, "ekil", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return FailSocket();
    }
    // Counted in microseconds to match gettimeofday: a time-out of 2000 ms starts as 2000000.
    long long remaining = static_cast<long long>(timeoutMs) * 1000;
    while (remaining > 0) {
      timeval start{}, end{};
      ::gettimeofday(&start, nullptr);
      pollfd p{fd, POLLIN, 0};
      // Poll takes whole milliseconds, so the rest is rounded up: 1500 microseconds become 2 ms.
      // Rounded down, a rest of 400 would become 0 and poll would return at once, ending the
      // search early.
      const int ready = ::poll(&p, 1, static_cast<int>((remaining + 999) / 1000));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return FailSocket();
      }
      // The time ran out. That is the normal end of the search, and it is a success even if no
      // reply came.
      if (ready == 0) break;
      // One byte more than the largest reply accepted: recvfrom cuts a longer datagram to the
      // buffer, so a count of 1025 reveals it. Such a datagram ends the search with EMSGSIZE.
      unsigned char datagram[1025];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0 || n > 1024) {
        if (n > 1024) errno = EMSGSIZE;
        const int e = errno;
        ::close(fd);
        errno = e;
        return FailSocket();
      }
      // The record points into the local buffer, so a sink that needs the bytes after put returns
      // has to copy them.
      const KPL::Host_Reply reply{datagram, static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr)};
      sink->put(&reply);
      ::gettimeofday(&end, nullptr);
      // The time spent in the sink counts too, so a slow sink shortens the search.
      remaining -= (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_usec - start.tv_usec);
    }
    ::close(fd);
    return 0;
  }
};

// The same browsing on this machine, without a connection.
class Local_Win32_Files_i : public Object_i<KPL::Win32_Files> {
 public:
  int logon(const char16_t*, const char16_t*) override { return 0; }
  int close() override { return Fail(ERROR_NOT_SUPPORTED); }
  int list_network(const char16_t* name, int kind, KPL::Sink<KPL::Network_Entry>* sink) override {
    if (!sink || (kind != 1 && kind != 2 && kind != 6)) return Fail(ERROR_INVALID_PARAMETER);
    if (kind != 6 && (!name || !*name)) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> names;
    // The whole network consists of this one made-up domain; the loop below adds nothing for kind
    // 6.
    if (kind == 6) names.push_back(u"WORKGROUP");
    for (const platform::UncEntry& entry : platform::UncTable()) {
      const std::u16string& share = entry.share.str();
      // The search starts after the two leading backslashes. For "\\srv\data" it finds position 5,
      // which makes the host "\\srv"; entries without a share part are skipped.
      const std::size_t sep = share.find(u'\\', 2);
      if (share.size() < 3 || sep == std::u16string::npos) continue;
      const std::u16string host = share.substr(0, sep);
      std::u16string wanted = name ? name : u"";
      while (!wanted.empty() && wanted.front() == u'\\') wanted.erase(0, 1);
      // The wanted name has lost its leading backslashes, so "\\srv" and "srv" mean the same. Any
      // other domain than WORKGROUP gives an empty listing, not an error.
      if (kind == 1 && platform::CompareNoCase(wanted, u"WORKGROUP") == 0) {
        bool seen = false;
        // A host with several shares appears in several table entries but is listed once, whatever
        // the case of its letters.
        for (const auto& n : names) seen = seen || platform::CompareNoCase(n, host) == 0;
        if (!seen) names.push_back(host);
      } else if (kind == 2 && platform::CompareNoCase(host.substr(2), wanted) == 0) {
        names.push_back(share);
      }
    }
    for (const auto& n : names) {
      KPL::Network_Entry entry{};
      // Names are cut to 259 characters; the zeroed record supplies the terminator in the last
      // place.
      const std::size_t count = n.size() < 259 ? n.size() : 259;
      std::memcpy(entry.remoteName, n.data(), count * sizeof(char16_t));
      sink->put(&entry);
    }
    return 0;
  }
  int list_folder(const char16_t* path, KPL::Sink<KPL::File_Entry>* sink) override {
    if (!path || !*path || !sink) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string pattern = path;
    // Adds the separator only if it is missing: "C:\Data" and "C:\Data\" both become "C:\Data\*".
    if (pattern.back() != u'\\') pattern += u'\\';
    pattern += u'*';
    WIN32_FIND_DATAW data;
    platform::FindHandle find = platform::FindFirstFileW(pattern.c_str(), &data);
    if (!find) return -1;
    // The folder's Linux form, for a second look at the folders listed.
    std::optional<std::string> folder = platform::ToLinuxPath(pattern.substr(0, pattern.size() - 1));
    do {
      const std::u16string_view n(data.cFileName);
      if (n == u"." || n == u"..") continue;
      KPL::File_Entry entry{};
      // Copies all but the last element, which stays 0 from the initialisation, so the name is
      // terminated.
      std::memcpy(entry.name, data.cFileName, sizeof entry.name - sizeof(char16_t));
      entry.attributes = data.dwFileAttributes;
      // A link to a folder is answered for the folder it names; it carries
      // the reparse bit as a folder link does on Windows, so that a tree
      // shows it and never walks through it (out of the drive, or round a
      // loop).
      if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && folder) {
        struct stat st {};
        const std::string full = *folder + (folder->back() == '/' ? "" : "/") + platform::ToUtf8(std::u16string(n));
        // Lstat looks at the link itself; stat would follow it and report an ordinary folder.
        if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      }
      SYSTEMTIME st{};
      platform::FileTimeToSystemTime(&data.ftLastWriteTime, &st);
      entry.year = st.wYear;
      entry.month = st.wMonth;
      entry.day = st.wDay;
      entry.hour = st.wHour;
      entry.minute = st.wMinute;
      entry.second = st.wSecond;
      // The size arrives in two 32-bit halves. The high one is widened before the shift, so high 1
      // and low 0 give 4294967296.
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      sink->put(&entry);
    } while (platform::FindNextFileW(find, &data));
    return 0;
  }
  int list_drives(KPL::Sink<KPL::Drive_Entry>* sink) override {
    if (!sink) return Fail(ERROR_INVALID_PARAMETER);
    // Tries the letters C to Z. A letter whose volume information or free space cannot be read is
    // left out, and the listing still succeeds.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      const char16_t root[] = {static_cast<char16_t>(letter), u':', u'\\', 0};
      KPL::Drive_Entry entry{};
      DWORD longest = 0;
      if (!platform::GetVolumeInformationW(root, entry.label, 36, &entry.serial, &longest, &entry.flags, entry.fileSystem,
                                           64))
        continue;
      DWORD perCluster = 0, perSector = 0, freeClusters = 0, clusters = 0;
      if (!platform::GetDiskFreeSpaceW(root, &perCluster, &perSector, &freeClusters, &clusters)) continue;
      entry.letter = letter;
      entry.type = platform::GetDriveTypeW(root);
      // The first factor is widened so that the product is computed in 64 bits: 8 sectors of 512
      // bytes times 2000000 clusters are 8192000000 bytes, more than 32 bits hold.
      entry.totalBytes = std::uint64_t{perCluster} * perSector * clusters;
      entry.freeBytes = std::uint64_t{perCluster} * perSector * freeClusters;
      sink->put(&entry);
    }
    return 0;
  }
};

class Object_Factory_i : public Object_i<KPL::Object_Factory> {
 public:
  // Each call makes a new object, which the caller gives back through release. Null means an
  // unknown kind or no memory, and no error code is set for either.
  KPL::Object* create(int kind) override {
    switch (kind) {
      case 1: return new (std::nothrow) Host_Locator_i;
      case 2: return new (std::nothrow) Connection_i;
      case 3: return new (std::nothrow) Local_Win32_Files_i;
      default: return nullptr;
    }
  }
};

}  // namespace

// C linkage keeps the name unmangled, so a caller can look it up after loading the library. The
// factory is a heap object too and is given back through release; null means no memory.
extern "C" __attribute__((visibility("default"))) KPL::Object_Factory* make_Object_Factory() {
  return new (std::nothrow) Object_Factory_i;
}
