// KeeplineDemo: the main job of the system on the machine root named by
// KEEPLINE_ROOT, with the programs of its own folder. It installs and starts
// both services, backs a small sample tree up and restores it over the road
// a job of the desktop application takes, compares the restored tree with
// the source, shows the report's coded lines and stops and removes both
// services. Any step that fails is named and the program exits 1.
//
//   KeeplineDemo [--console-user NAME] [--desktop]
//                                        the demo; with NAME that user sits
//                                        at the console and owns the sample
//                                        tree, the set and the restored tree;
//                                        with --desktop the same job is then
//                                        made and restored again through
//                                        Vaultdesk's windows on a desktop of
//                                        the demo's own, screenshots in
//                                        <build>/artefacts/desktop-demo/
//   KeeplineDemo --bench TREE [RUNS]     backups of TREE over the road, timed
//   KeeplineDemo --desktop-bench RUNS FILES [--console-user NAME]
//                                        Vaultdesk's start-up, page switches,
//                                        Start Now and following a backup of
//                                        a tree of MEGABYTES, timed
#include "demo/DesktopWalk.h"
#include "demo/Road.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string OwnFolder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void Say(const std::string& text) {
  std::printf("demo: %s\n", text.c_str());
  std::fflush(stdout);
}

int Failed(CKeeplineRoad& road, const std::string& missing = {}) {
  std::printf("demo: FAILED: %s\n", road.Failure().c_str());
  if (!missing.empty()) std::printf("demo: missing: %s\n", missing.c_str());
  if (!road.StopAndRemoveServices()) std::printf("demo: also failed: %s\n", road.Failure().c_str());
  std::fflush(stdout);
  return 1;
}

void WriteSampleTree(const std::string& folder) {
  fs::create_directories(folder + "/docs/letters");
  fs::create_directories(folder + "/photos");
  fs::create_directories(folder + "/empty folder");
  std::ofstream(folder + "/readme.txt") << "A small sample tree for the Keepline demo.\n";
  std::ofstream(folder + "/docs/notes.txt") << "Backed up by the backup service, restored over the same road.\n";
  std::ofstream(folder + "/docs/letters/Brief an Anna.txt") << "Liebe Anna,\nbis bald.\n";
  std::ofstream(folder + "/empty.dat");
  std::mt19937 random(5);
  std::string bytes(3 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0x3F);  // compressible, not trivially
  std::ofstream(folder + "/photos/holiday.raw", std::ios::binary) << bytes;
}

// The report file's coded lines; the status file beside it repeats them
// with the progress lines in between.
void ShowReport(const RoadReport& report) {
  std::printf("demo: report %s\n", report.folder.c_str());
  for (const std::string& line : report.kplLines) {
    const size_t colon = line.find(": ");
    const std::string file = line.substr(0, colon);
    if (file.find("_Report") != std::string::npos || file.find("_report") != std::string::npos)
      std::printf("  %s\n", line.substr(colon + 2).c_str());
  }
}

// The set's files: volumes (.QBF) and the descriptor (.QBS).
void ShowSet(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    std::printf("demo: set file %s (%llu bytes)\n", entry.path().c_str(),
                static_cast<unsigned long long>(entry.file_size(ec)));
}

// The tree becomes the user's own, as a user's files are.
bool GiveToUser(const std::string& path, const passwd& user) {
  std::error_code ec;
  if (::lchown(path.c_str(), user.pw_uid, user.pw_gid) != 0) return false;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (::lchown(it->path().c_str(), user.pw_uid, user.pw_gid) != 0) return false;
  return !ec;
}

int RunDemo(CKeeplineRoad& road, const std::string& consoleUser, bool desktop) {
  Say("machine root " + road.Root());
  passwd user{};
  if (!consoleUser.empty()) {
    const passwd* found = ::getpwnam(consoleUser.c_str());
    if (!found) {
      std::printf("demo: FAILED: no user named %s\n", consoleUser.c_str());
      return 1;
    }
    user = *found;
    road.SetConsoleUser(consoleUser);
  }
  if (!road.Prepare()) return Failed(road);
  Say("programs copied to " + road.Bin() + ", drive table C=c D=var/lib T=tmp");
  if (desktop) {
    // Vaultdesk speaks to the scheduler for the members of its channel's
    // group: here the console user's own group.
    std::string failure;
    if (!AllowDesktopUser(road, consoleUser.empty() ? ::getgid() : user.pw_gid, failure)) {
      std::printf("demo: FAILED: %s\n", failure.c_str());
      return 1;
    }
  }
  if (!road.StartServices()) return Failed(road);
  Say("services QvrVaultsvc and QvrAgendasvc installed and running");

  const std::string sample = road.Root() + "/c/sample";
  const std::string sets = road.Root() + "/c/sets";
  const std::string restored = road.Root() + "/c/restored";
  WriteSampleTree(sample);
  if (!consoleUser.empty()) {
    fs::create_directories(sets);
    fs::create_directories(restored);
    if (!GiveToUser(sample, user) || !GiveToUser(sets, user) || !GiveToUser(restored, user)) {
      std::printf("demo: FAILED: cannot give the sample tree, set and restore folders to %s\n", consoleUser.c_str());
      road.StopAndRemoveServices();
      return 1;
    }
    Say("console user " + consoleUser + " (uid " + std::to_string(user.pw_uid) +
        "), who owns the sample tree, the set folder and the restore folder; the jobs run with that user's rights");
  }
  Say("sample tree " + sample);

  RoadBackupJob backup;
  backup.id = 1;
  backup.name = "DemoBackup";
  backup.source = sample;
  backup.destination = sets;
  if (!road.WriteBackupJob(backup)) return Failed(road);
  const auto knownBackups = road.ReportFolders(backup.id, backup.name, "Backup");
  if (!road.HandOver(backup.id)) return Failed(road);
  Say("job 1 handed to the scheduler (move_jobfile, send_jobid)");
  const auto backupFolder = road.WaitForEngineStart(backup.id, backup.name, "Backup", knownBackups, 60);
  if (!backupFolder) return Failed(road);
  const auto backupReport = road.WaitForReport(*backupFolder, 120);
  if (!backupReport) return Failed(road);
  if (!road.WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) return Failed(road);
  ShowReport(*backupReport);
  if (backupReport->endLine.rfind("KPL040", 0) != 0) {
    std::printf("demo: FAILED: backup job 1 ended with %s\n", backupReport->endLine.c_str());
    road.StopAndRemoveServices();
    return 1;
  }
  const std::string setFile = sets + "/DemoBackup.QBS";
  if (!fs::exists(setFile)) {
    std::printf("demo: FAILED: the set descriptor %s is missing\n", setFile.c_str());
    road.StopAndRemoveServices();
    return 1;
  }
  ShowSet(sets);

  RoadRestoreJob restore;
  restore.id = 2;
  restore.name = "DemoRestore";
  restore.set = setFile;
  restore.select = sample;
  restore.target = restored;
  if (!road.WriteRestoreJob(restore)) return Failed(road);
  const auto knownRestores = road.ReportFolders(restore.id, restore.name, "Restore");
  if (!road.HandOver(restore.id)) return Failed(road);
  Say("job 2 (restore) handed to the scheduler");
  const auto restoreFolder = road.WaitForEngineStart(restore.id, restore.name, "Restore", knownRestores, 60);
  if (!restoreFolder) return Failed(road, "the file engine's StartLocalRestore did not start a report");
  const auto restoreReport = road.WaitForReport(*restoreFolder, 120);
  if (!restoreReport) return Failed(road);
  if (!road.WaitForLogLine("Restore local job end. Job id is: 2 \r\n", 30)) return Failed(road);
  ShowReport(*restoreReport);
  if (restoreReport->endLine.rfind("KPL040", 0) != 0) {
    std::printf("demo: FAILED: restore job 2 ended with %s\n", restoreReport->endLine.c_str());
    road.StopAndRemoveServices();
    return 1;
  }
  const TreeComparison comparison = CompareRestoredTree(sample, restored);
  if (!comparison.same) {
    std::printf("demo: FAILED: the restored tree differs from the source: %s\n", comparison.difference.c_str());
    road.StopAndRemoveServices();
    return 1;
  }
  if (!consoleUser.empty()) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(restored, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != user.pw_uid) {
        std::printf("demo: FAILED: %s is not %s's own\n", it->path().c_str(), consoleUser.c_str());
        road.StopAndRemoveServices();
        return 1;
      }
    }
    Say("every restored file and folder is owned by " + consoleUser);
  }
  // Counted as the report's "Processed File Count" counts: folders too, the sample folder included.
  Say("restored tree " + comparison.restoredRoot + " equals the source (" +
      std::to_string(comparison.files + comparison.folders) + " files and folders as the report counts them: " +
      std::to_string(comparison.files) + " files, " + std::to_string(comparison.folders) + " folders)");

  std::vector<std::string> screenshots;
  if (desktop) {
    const fs::path artefacts = fs::path(OwnFolder()).parent_path() / "artefacts" / "desktop-demo";
    std::error_code ec;
    fs::remove_all(artefacts, ec);
    DesktopWalkSetup setup;
    setup.programs = OwnFolder();
    setup.artefacts = artefacts.string();
    setup.user = consoleUser;
    setup.uid = consoleUser.empty() ? ::getuid() : user.pw_uid;
    setup.gid = consoleUser.empty() ? ::getgid() : user.pw_gid;
    setup.source = sample;
    setup.destination = sets;
    setup.jobName = "DesktopBackup";
    Say("Vaultdesk on a desktop of its own: the same folder backed up from the backup wizard and restored from "
        "the restore wizard");
    const DesktopWalkResult walk = WalkDesktop(road, setup);
    for (const std::string& shot : walk.screenshots) Say("screenshot " + shot);
    if (!walk.ok) {
      std::printf("demo: FAILED: desktop walk: %s\n", walk.failure.c_str());
      std::printf("demo: Vaultdesk's output: %s/vaultdesk.log\n", setup.artefacts.c_str());
      road.StopAndRemoveServices();
      return 1;
    }
    Say("desktop: backup report " + walk.backupReport + ", restore report " + walk.restoreReport);
    Say("desktop: restored tree " + walk.restored + " equals the source; Vaultdesk and its display ended");
    screenshots = walk.screenshots;
  }

  if (!road.StopAndRemoveServices()) return Failed(road);
  Say("services stopped and removed");
  Say("jobs folder:   " + road.JobsFolder());
  Say("set:           " + setFile);
  Say("reports:       " + *backupFolder + " and " + *restoreFolder);
  Say("service log:   " + road.ServiceLog());
  Say("scheduler log: " + road.SchedulerLog() + ", job table " + road.JobTable());
  if (!screenshots.empty())
    Say("screenshots:   " + fs::path(screenshots.front()).parent_path().string() + " (" +
        std::to_string(screenshots.size()) + " steps)");
  Say("done");
  return 0;
}

// `runs` backups of `tree` (covered by drive S:) over the road, each a job
// of its own into a fresh destination: the hand-over latency (from
// "move_jobfile" until the engine made the job's report folder) and the
// whole road (until the end line and the descriptor are on disk). The tick
// and the service's poll of its channel each wait up to a second, so the
// latency varies from run to run; the means and the worst are printed.
int RunBench(CKeeplineRoad& road, const std::string& tree, int runs) {
  if (!road.Prepare() || !road.StartServices()) return Failed(road);
  double latencySum = 0, latencyMax = 0, roadSum = 0, roadMax = 0;
  std::string endLine;
  bool ok = true;
  for (int run = 1; run <= runs && ok; ++run) {
    RoadBackupJob backup;
    backup.id = run;
    backup.name = "RoadBench" + std::to_string(run);
    backup.source = tree;
    backup.destination = road.Root() + "/c/sets" + std::to_string(run);
    if (!road.WriteBackupJob(backup)) return Failed(road);
    const auto known = road.ReportFolders(backup.id, backup.name, "Backup");
    const auto t0 = std::chrono::steady_clock::now();
    if (!road.HandOver(backup.id)) return Failed(road);
    const auto sent = std::chrono::steady_clock::now();
    const auto folder = road.WaitForEngineStart(backup.id, backup.name, "Backup", known, 60);
    if (!folder) return Failed(road);
    const auto t1 = std::chrono::steady_clock::now();
    const auto report = road.WaitForReport(*folder, 3600);
    if (!report) return Failed(road);
    const std::string setFile = backup.destination + "/" + backup.name + ".QBS";
    while (!fs::exists(setFile) && std::chrono::steady_clock::now() - t1 < std::chrono::seconds(60)) ::usleep(1000);
    const auto t2 = std::chrono::steady_clock::now();
    if (!road.WaitForLogLine("Backup local job end. Job id is: " + std::to_string(run) + " \r\n", 60))
      return Failed(road);
    const double latency = std::chrono::duration<double>(t1 - t0).count();
    const double whole = std::chrono::duration<double>(t2 - t0).count();
    std::printf("run %d: handover %.3f s (commands %.3f s), road %.3f s, %s\n", run, latency,
                std::chrono::duration<double>(sent - t0).count(), whole, report->endLine.c_str());
    latencySum += latency;
    roadSum += whole;
    latencyMax = std::max(latencyMax, latency);
    roadMax = std::max(roadMax, whole);
    endLine = report->endLine;
    ok = report->endLine.rfind("KPL040", 0) == 0 && fs::exists(setFile);
  }
  std::printf("handover_latency_seconds: %.3f\n", latencySum / runs);
  std::printf("handover_latency_worst_seconds: %.3f\n", latencyMax);
  std::printf("road_seconds: %.3f\n", roadSum / runs);
  std::printf("road_worst_seconds: %.3f\n", roadMax);
  std::printf("result: %s\n", endLine.c_str());
  std::fflush(stdout);
  if (!road.StopAndRemoveServices()) return Failed(road);
  return ok ? 0 : 1;
}

void PrintFigures(const char* what, std::vector<double> values, double scale, const char* unit, const char* target) {
  std::sort(values.begin(), values.end());
  std::printf("%s over %zu runs (%s):", what, values.size(), unit);
  for (double v : values) std::printf(" %.1f", v * scale);
  const size_t n = values.size();
  const double median = n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
  std::printf("\n  median %.1f %s%s%s\n", median * scale, unit, *target ? ", target " : "", target);
}

// `runs` rounds through Vaultdesk's windows on a desktop of its own, as the
// console user: start-up, page switches, a backup of a tree of `files`
// files of 8 KiB defined and started in the backup wizard and followed to
// its end on the jobs page.
int RunDesktopBench(CKeeplineRoad& road, const std::string& consoleUser, int runs, int files) {
  passwd user{};
  if (!consoleUser.empty()) {
    const passwd* found = ::getpwnam(consoleUser.c_str());
    if (!found) {
      std::printf("desktop bench: FAILED: no user named %s\n", consoleUser.c_str());
      return 1;
    }
    user = *found;
    road.SetConsoleUser(consoleUser);
  }
  if (!road.Prepare()) return Failed(road);
  std::string failure;
  if (!AllowDesktopUser(road, consoleUser.empty() ? ::getgid() : user.pw_gid, failure)) {
    std::printf("desktop bench: FAILED: %s\n", failure.c_str());
    return 1;
  }
  if (!road.StartServices()) return Failed(road);
  const std::string source = road.Root() + "/c/benchsource";
  const std::string sets = road.Root() + "/c/benchsets";
  fs::create_directories(sets);
  // Small files of pseudo-random bytes, 500 to a folder: a job that runs
  // for seconds, with a file count to show.
  std::mt19937_64 random(74);
  std::string bytes(8192, '\0');
  for (int file = 0; file < files; ++file) {
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(&bytes[at], &word, 8);
    }
    const std::string folder = source + "/part" + std::to_string(file / 500);
    if (file % 500 == 0) fs::create_directories(folder);
    std::ofstream(folder + "/file" + std::to_string(file) + ".bin", std::ios::binary) << bytes;
  }
  if (!consoleUser.empty() && (!GiveToUser(source, user) || !GiveToUser(sets, user))) {
    std::printf("desktop bench: FAILED: cannot give the tree to %s\n", consoleUser.c_str());
    road.StopAndRemoveServices();
    return 1;
  }
  DesktopWalkSetup setup;
  setup.programs = OwnFolder();
  setup.artefacts = (fs::path(OwnFolder()).parent_path() / "artefacts" / "desktop-bench").string();
  setup.user = consoleUser;
  setup.uid = consoleUser.empty() ? ::getuid() : user.pw_uid;
  setup.gid = consoleUser.empty() ? ::getgid() : user.pw_gid;
  setup.source = source;
  setup.destination = sets;
  const DesktopBenchFigures figures = BenchDesktop(road, setup, runs);
  PrintFigures("start-up to the first drawn main frame", figures.startup, 1000, "ms", "under 1000 ms");
  PrintFigures("page switch to the jobs page until drawn", figures.toJobsPage, 1000, "ms", "under 100 ms");
  PrintFigures("page switch back to the backup page until drawn", figures.toBackupPage, 1000, "ms", "under 100 ms");
  PrintFigures("Start Now on the backup wizard until the engine started the job", figures.startToEngine, 1000, "ms",
               "under 1000 ms");
  PrintFigures("the job's run, engine start to end line", figures.jobSeconds, 1, "s", "");
  PrintFigures("Vaultdesk's CPU while it follows the running job", figures.followCpu, 100, "% of one core",
               "under 5%");
  if (!figures.followedRow.empty()) std::printf("the jobs page during a run: %s\n", figures.followedRow.c_str());
  std::fflush(stdout);
  if (!figures.ok) std::printf("desktop bench: FAILED: %s\n", figures.failure.c_str());
  if (!road.StopAndRemoveServices()) return Failed(road);
  return figures.ok ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: KeeplineDemo [--console-user NAME] [--desktop] | --bench TREE [RUNS] | "
                       "--desktop-bench RUNS FILES [--console-user NAME]   (KEEPLINE_ROOT names a private "
                       "machine root; scripts/demo sets it)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bench = (argc == 3 || argc == 4) && std::string(argv[1]) == "--bench";
  const bool desktopBench = (argc == 4 || (argc == 6 && std::string(argv[4]) == "--console-user")) &&
                            std::string(argv[1]) == "--desktop-bench";
  // The desktop walk's switch comes last.
  const bool desktop = !bench && !desktopBench && argc >= 2 && std::string(argv[argc - 1]) == "--desktop";
  const int rest = desktop ? argc - 1 : argc;
  const bool console = rest == 3 && std::string(argv[1]) == "--console-user";
  if (rest != 1 && !bench && !console && !desktopBench) return Usage();
  const int desktopRuns = desktopBench ? std::atoi(argv[2]) : 0, desktopFiles = desktopBench ? std::atoi(argv[3]) : 0;
  if (desktopBench && (desktopRuns < 1 || desktopRuns > 100 || desktopFiles < 1 || desktopFiles > 1000000)) {
    std::fprintf(stderr, "KeeplineDemo: the number of runs is 1 to 100, of files 1 to 1000000\n");
    return 2;
  }
  const char* root = std::getenv("KEEPLINE_ROOT");
  if (!root || !*root || std::string(root) == "/") {
    std::fprintf(stderr, "KeeplineDemo: KEEPLINE_ROOT must name a private machine root (scripts/demo sets it)\n");
    return 2;
  }
  CKeeplineRoad road(root, OwnFolder());
  if (bench) {
    std::error_code ec;
    const std::string tree = fs::absolute(argv[2], ec).lexically_normal().string();
    const int runs = argc == 4 ? std::atoi(argv[3]) : 1;
    if (runs < 1 || runs > 100) {
      std::fprintf(stderr, "KeeplineDemo: the number of runs is 1 to 100\n");
      return 2;
    }
    road.AddDrive('S', tree);
    return RunBench(road, tree, runs);
  }
  if (desktopBench) return RunDesktopBench(road, argc == 6 ? argv[5] : std::string(), desktopRuns, desktopFiles);
  if (console) return RunDemo(road, argv[2], desktop);
  return RunDemo(road, std::string(), desktop);
}
