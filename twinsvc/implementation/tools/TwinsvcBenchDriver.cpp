// Runs one continuous job of the runtime on the machine root, for the
// benchmarks (and by hand):
//
//   TwinsvcBenchDriver watch --source DIR --dest DIR [--gzip] [--revisions N]
//       watches DIR, prints "ready" once the watches stand, mirrors every
//       change into DEST until SIGTERM;
//   TwinsvcBenchDriver pass --source DIR --dest DIR [--gzip]
//       runs one backup pass; exits 0 when no file failed.
//
// DIR/x is copied to DEST/<last component of DIR>/x (".gz" added with
// --gzip). Directories are Linux paths; the drive table of the machine
// root gives them their Windows form.
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/AsynchFileTransfer.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/DirectoryChanges.h"
#include "twinsvc/implementation/EngineUtilities.h"
#include "twinsvc/implementation/Job.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

using namespace twinsvc;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: TwinsvcBenchDriver watch --source DIR --dest DIR [--gzip] [--revisions N]\n"
               "       TwinsvcBenchDriver pass --source DIR --dest DIR [--gzip]\n");
  return 2;
}

// The destination is made when missing; a source must be there already.
bool Windows(const std::string& linux, CString& out, bool make) {
  std::error_code ec;
  if (make) std::filesystem::create_directories(linux, ec);
  auto path = std::filesystem::weakly_canonical(linux, ec).string();
  auto w = platform::ToWindowsPath(path);
  if (!w) return false;
  out = *w;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  std::string source, dest;
  bool gzip = false;
  DWORD revisions = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--source" && i + 1 < argc) source = argv[++i];
    else if (a == "--dest" && i + 1 < argc) dest = argv[++i];
    else if (a == "--gzip") gzip = true;
    else if (a == "--revisions" && i + 1 < argc) revisions = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    else return Usage();
  }
  if ((mode != "watch" && mode != "pass") || source.empty() || dest.empty()) return Usage();

  // SIGTERM is taken by sigwait, so it is blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::error_code ec;
  if (!std::filesystem::is_directory(source, ec)) {
    std::fprintf(stderr, "TwinsvcBenchDriver: the source %s is no folder\n", source.c_str());
    return 1;
  }
  JobDefinition def;
  def.id = 1;
  def.directories.push_back(DirectoryEntry{});
  if (!Windows(source, def.directories[0].path, false) || !Windows(dest, def.destination, true)) {
    std::fprintf(stderr, "TwinsvcBenchDriver: no drive of the machine root holds %s or %s\n", source.c_str(),
                 dest.c_str());
    return 2;
  }
  def.revision = revisions;
  def.compression = gzip;
  def.retain_full_path = false;
  def.active = true;
  def.set_category(mode == "watch" ? SC_CONTINUOUS : SC_DAILY);
  def.schedule.weekday = 0x7F;

  CString log;
  if (Windows(platform::UnderMachineRoot("var/log"), log, true)) service_logger().open(join_path(log, u"Twinsvc.log"));

  if (Completion_Port_Dispatcher::instance().start() != 0 || Directory_Changes_Manager::instance().start() != 0) {
    std::fprintf(stderr, "TwinsvcBenchDriver: cannot start the runtime\n");
    return 1;
  }
  int rc = 0;
  {
    Job job(def);
    std::promise<void> ended;
    job.on_pass_end = [&] { ended.set_value(); };
    if (job.activate() != 0) {
      std::fprintf(stderr, "TwinsvcBenchDriver: the job did not activate (see the service log)\n");
      rc = 1;
    } else if (mode == "watch") {
      std::printf("ready\n");
      std::fflush(stdout);
      int sig = 0;
      sigwait(&signals, &sig);
    } else {
      if (job.start_pass() != 0) {
        rc = 1;
      } else {
        ended.get_future().wait();  // the pass ends on the dispatcher
        rc = job.status().block()->error == 0 ? 0 : 1;
      }
    }
    job.deactivate();
  }
  Directory_Changes_Manager::instance().stop();
  Completion_Port_Dispatcher::instance().stop();
  service_logger().close();
  return rc;
}
