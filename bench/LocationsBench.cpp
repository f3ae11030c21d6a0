// The client of locations.sh. Two measures, each printed as "<name> <ms>":
//   ftp <port> <folder> <rounds>   a folder of an FTP server on 127.0.0.1
//                                  listed into entries (the best round)
//   expand <C: folder> <rounds>    a drive folder of many sub-folders opened
//                                  in the local destination tree: the
//                                  sub-folders listed and each one asked
//                                  whether it holds a folder (what the view
//                                  asks for its expand buttons)
// User and password of the FTP server come from BENCH_FTP_USER and
// BENCH_FTP_PASSWORD.
#include "platform/inet/FtpConnection.h"
#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestTreeModel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Ftp(int port, const char* folder, int rounds) {
  double best = 1e30;
  std::size_t count = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    FtpConnectSettings settings;
    settings.server = u"127.0.0.1";
    settings.port = port;
    settings.passive = true;
    settings.user = platform::FromUtf8(std::getenv("BENCH_FTP_USER") ? std::getenv("BENCH_FTP_USER") : "");
    settings.password = platform::FromUtf8(std::getenv("BENCH_FTP_PASSWORD") ? std::getenv("BENCH_FTP_PASSWORD") : "");
    CString why;
    auto connection = CFtpConnection::Connect(settings, &why);
    if (!connection) {
      std::fprintf(stderr, "connect: %s\n", platform::ToUtf8(why.str()).c_str());
      return 1;
    }
    std::vector<FtpEntry> entries;
    if (!connection->ListFolderEntries(platform::FromUtf8(folder), &entries)) {
      std::fprintf(stderr, "list: %s\n", platform::ToUtf8(connection->LastErrorMessage().str()).c_str());
      return 1;
    }
    connection.reset();
    best = std::min(best, Ms(std::chrono::steady_clock::now() - start));
    count = entries.size();
  }
  std::printf("ftp %.1f %zu\n", best, count);
  return 0;
}

int Expand(int rounds) {
  double best = 1e30;
  int count = 0;
  for (int r = 0; r < rounds; ++r) {
    CDestSelection selection;
    CDestTreeModel model(CDestTreeModel::Kind::kLocal, selection);
    model.Populate();
    CLocationNode* drive = nullptr;
    for (const auto& c : selection.GetRoot()->Children())
      if (c->GetPath() == u"c:") drive = c.get();
    if (!drive) return 1;
    const auto start = std::chrono::steady_clock::now();
    if (model.Expand(drive) != 0) return 1;
    count = 0;
    for (const auto& child : drive->Children()) count += model.HasChildren(child.get()) ? 0 : 1;
    best = std::min(best, Ms(std::chrono::steady_clock::now() - start));
    count = drive->GetChildCount();
  }
  std::printf("expand %.1f %d\n", best, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "ftp" && argc == 5) return Ftp(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  if (what == "expand" && argc == 3) return Expand(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: locations_bench ftp <port> <folder> <rounds> | expand <rounds>\n");
  return 2;
}
