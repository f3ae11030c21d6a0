// The remote-receive benchmark's agent side (bench/remote_receive.sh):
//
//   remote_receive_bench record --tree DIR --windows-path E:\X --out FILE
//                               --id N --destination C:\...\NAME.QBS
//     runs the test agent's full backup of DIR (LZ chunks and the AES-256
//     stream, as the engine encodes them) into a listener of its own on
//     loopback and keeps every byte the agent sent, TransferEnd included, in
//     FILE: the recorded transfer.
//   remote_receive_bench configure --ini FILE --jobs DIR --port N --id N
//                               --windows-path E:\X --destination ...
//     writes the service's settings (its port, loopback as the one agent) and
//     the remote backup job the recorded transfer names.
//   remote_receive_bench replay --port N --file FILE [--no-reply]
//     sends the recorded bytes to 127.0.0.1:N and, unless --no-reply, waits
//     for the service's TransferEnd reply; prints the bytes and the seconds
//     from connecting to the reply (or to the last byte sent and the peer's
//     close with --no-reply, which is how socat is timed).
//
// The password (the agent's key and the job's stored password) comes from
// $KEEPLINE_BENCH_PASSWORD. Loopback only.
#include "auxcore/remote/tests/RemoteTestPeer.h"

#include "common/RemoteTransfer.h"
#include "vaultsvc/ServiceSettings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "remote_receive_bench: %s\n", why.c_str());
  std::exit(2);
}

std::map<std::string, std::string> ParseOptions(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) Fail("unexpected argument " + key);
    key = key.substr(2);
    if (key == "no-reply") {
      o[key] = "1";
      continue;
    }
    if (i + 1 >= argc) Fail("--" + key + " needs a value");
    o[key] = argv[++i];
  }
  return o;
}

std::string Required(const std::map<std::string, std::string>& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) Fail("--" + key + " is required");
  return it->second;
}

std::string Password() {
  const char* p = std::getenv("KEEPLINE_BENCH_PASSWORD");
  if (!p || !*p) Fail("KEEPLINE_BENCH_PASSWORD must hold the password");
  return p;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int Record(const std::map<std::string, std::string>& o) {
  const std::string out = Required(o, "out");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
    Fail("cannot listen on loopback");
  socklen_t n = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin_port);

  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) Fail("cannot create " + out);
  bool written = true;
  long long total = 0;
  std::thread keeper([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) {
      written = false;
      return;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::recv(c, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      for (ssize_t done = 0; done < got;) {
        const ssize_t w = ::write(file, buffer.data() + done, static_cast<size_t>(got - done));
        if (w <= 0) {
          written = false;
          break;
        }
        done += w;
      }
      total += got;
    }
    ::close(c);
  });

  CRemoteTestPeer::Options options;
  options.compression = 0xC10A;
  options.encryptionKind = 257;
  options.password = CString(Password().c_str());
  options.destination = CString(Required(o, "destination").c_str());
  options.jobId = static_cast<DWORD>(std::stoul(Required(o, "id")));
  const std::string tree = Required(o, "tree");
  const CString windowsPath(Required(o, "windows-path").c_str());
  bool sent = false;
  {
    CRemoteTestPeer peer(port, options);
    if (!peer.Connected()) Fail("the agent cannot connect to the recorder");
    QWORD files = 0, bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
      if (e.is_regular_file()) {
        ++files;
        bytes += e.file_size();
      }
    }
    // No reply comes from the recorder: TransferEnd goes out on its own.
    sent = peer.SendStart() && peer.SendPreamble(files, bytes) && peer.SendTree(tree, windowsPath) &&
           peer.SendHeaderOnly(kRemoteTransferEnd, 0);
  }
  keeper.join();
  ::close(listener);
  if (::close(file) != 0) written = false;
  if (!sent || !written) Fail("the recording failed");
  std::printf("recorded_bytes: %lld\n", total);
  return 0;
}

int Configure(const std::map<std::string, std::string>& o) {
  const std::string ini = Required(o, "ini");
  const std::string port = Required(o, "port");
  const std::pair<const char16_t*, std::string> settings[] = {
      {u"port", port}, {u"RemoteAgents", "127.0.0.1"}, {u"RemoteRetryLimit", "600"}, {u"RemoteWaitSeconds", "600"},
      {u"RemoteJoinWaitSeconds", "4"}};
  for (const auto& [key, value] : settings)
    if (!WriteServiceSetting(ini, key, CString(value.c_str()).GetString())) Fail("cannot write " + ini);
  const std::string id = Required(o, "id");
  const std::string job = Required(o, "jobs") + "/" + id + ".bjf";
  std::ofstream f(job, std::ios::binary);
  f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" << id
    << "\" name=\"Remote\" major_type=\"standard\" minor_type=\"completed_backup\" state=\"1\" span_size=\"0\" "
       "compression=\"0\" compare=\"0\" open_file=\"0\" password=\""
    << Password() << "\">\n<schedule category=\"now\"/>\n<source><host name=\"PC1\" ip=\"127.0.0.1\"><filesystem>"
    << "<node path=\"" << Required(o, "windows-path") << "\" hd_number=\"-1\"/></filesystem></host></source>\n"
    << "<destination host=\"PC1\" ip=\"10.0.0.1\"><path value=\"" << Required(o, "destination")
    << "\"/></destination>\n<notification/>\n</job_def>\n";
  f.close();
  if (!f) Fail("cannot write " + job);
  return 0;
}

int Replay(const std::map<std::string, std::string>& o) {
  const std::string path = Required(o, "file");
  const bool reply = o.count("no-reply") == 0;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) Fail("cannot open " + path);
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0);
  if (map == MAP_FAILED) Fail("cannot map " + path);
  const char* bytes = static_cast<const char*>(map);

  // The receiver may still be starting: connect within a bounded time.
  int s = -1;
  const sockaddr_in a = Loopback(std::stoi(Required(o, "port")));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
    ::close(s);
    if (std::chrono::steady_clock::now() > giveUp) Fail("cannot connect to the receiver");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::send(s, bytes + done, std::min<size_t>(size - done, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) Fail("the receiver closed the connection after " + std::to_string(done) + " bytes");
    done += static_cast<size_t>(n);
  }
  bool ok = true;
  if (reply) {
    // Messages until the TransferEnd reply (bounded).
    ok = false;
    std::vector<BYTE> in;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (!ok && std::chrono::steady_clock::now() < until) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      BYTE buffer[65536];
      const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.insert(in.end(), buffer, buffer + n);
      size_t at = 0;
      while (in.size() - at >= kCommandHeaderBytes) {
        BYTE raw[kCommandHeaderBytes];
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + sizeof raw), raw);
        const CommandHeader h = DecodeCommandHeader(raw);
        if (in.size() - at < kCommandHeaderBytes + h.length) break;
        if (h.code == kRemoteTransferEndReply) ok = true;
        at += kCommandHeaderBytes + h.length;
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    }
  } else {
    // socat has the bytes once it closes its end after our shutdown.
    ::shutdown(s, SHUT_WR);
    char c;
    while (::recv(s, &c, 1, 0) > 0) {
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(s);
  std::printf("bytes: %zu\nelapsed_seconds: %.3f\nreply: %s\n", size, seconds, reply ? (ok ? "600" : "none") : "-");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: remote_receive_bench record|configure|replay --options");
  const std::string mode = argv[1];
  const auto o = ParseOptions(argc, argv);
  if (mode == "record") return Record(o);
  if (mode == "configure") return Configure(o);
  if (mode == "replay") return Replay(o);
  Fail("usage: remote_receive_bench record|configure|replay --options (unknown mode " + mode + ")");
}
