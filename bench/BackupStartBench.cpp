// The backup wizard's Start Now until the scheduler has taken the job into
// its table, on a private machine root with the installed services
// (CKeeplineRoad): the start page's whole hand-over (name check, job file
// written by the job file writer, moved by the scheduler, id sent, the file
// awaited, the job manager told) beside the bare hand-over of the road (a
// job file written with the XML layer, moved and sent through libJobkick),
// in alternating rounds. Daily jobs, so that nothing runs. Prints the median
// and the spread of each in milliseconds. Run as root:
//   backup_start_bench <build>/bin [rounds]
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/backup/start/StartBackupPage.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include "demo/Road.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakePageViews.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vaultdesk::backup;
using Clock = std::chrono::steady_clock;

struct PrintingUi : NullUiServices {
  int MessageBox(const CString& text, UINT, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, platform::ToUtf8(text.str()).c_str());
    ++messages;
    return kIdOk;
  }
  int messages = 0;
};

struct NullHost : IBackupPageHost {
  void GoToStep(int) override {}
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }
};

struct NullTimer : ICountdownTimer {
  void Start(UINT) override {}
  void Kill() override {}
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Until the scheduler's table names job `id`; false after 10 s.
bool WaitTaken(const CKeeplineRoad& road, int id) {
  const std::string wanted = "job id[" + std::to_string(id) + "]";
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (ReadAll(road.JobTable()).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <build>/bin [rounds]\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the services are installed on a private machine root\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  char pattern[] = "/tmp/backup-start-bench-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  int status = 0;
  {
    CKeeplineRoad road(root + "/machine", argv[1]);
    if (!road.Prepare() || !road.StartServices()) {
      std::fprintf(stderr, "%s\n", road.Failure().c_str());
      road.StopAndRemoveServices();
      fs::remove_all(root);
      return 1;
    }
    const std::string source = road.Root() + "/c/bench/source";
    const std::string sets = road.Root() + "/c/bench/sets";
    fs::create_directories(source);
    fs::create_directories(sets);
    std::ofstream(source + "/notes.txt") << "notes";

    PrintingUi ui;
    DocumentEnvironment env;
    env.ui = &ui;
    CTarvik32Doc doc(env);
    NullHost host;
    NullTimer timer;
    vaultdesk::options::FakeOptionPageControls controls;
    FakeBackupWhereToView whereTo;
    doc.AddView(&whereTo);
    const CString sourceWindows = *platform::ToWindowsPath(source);
    const CString setsWindows = *platform::ToWindowsPath(sets);
    CLocationNode destination(CLocationNode::kKindFolder, setsWindows, setsWindows);
    whereTo.destinations = {&destination};
    CCheckTreeModel& tree = *doc.GetSelectionRoot();
    auto* pc = static_cast<CHostNode*>(tree.GetRoot()->AddChild(std::make_unique<CHostNode>(u"BENCH", u"")));
    tree.SetCheck(pc->AddChild(std::make_unique<CFileSystemNode>(sourceWindows + u"\\")), CLocationNode::kChecked);
    BackupStepContext context{&doc, &host, &ui, road.Bin()};
    StartPageServices services;
    services.environment.store.programFolder = road.Bin();
    CStartBackupPage page(context, controls, timer, services);
    doc.AddView(&page);

    std::vector<double> pageMs, roadMs;
    int roadId = 100000;
    const auto pageRound = [&](int round) {
      // The page: a new daily file job, Start Now.
      doc.m_jobKind = kJobKindFileBackup;
      doc.m_jobId = 0;
      doc.m_backupJobName.Format(u"Bench page %d", round);
      doc.m_backupSchedule.category = kScheduleDaily;
      doc.m_backupSchedule.year = 2030;
      doc.m_backupSchedule.month = 1;
      doc.m_backupSchedule.day = 2;
      doc.m_backupSchedule.hour = 3;
      doc.m_backupSchedule.weekdays = {1, 1, 1, 1, 1, 1, 1};
      host.wizardMode = kModeNewFile;
      const auto start = Clock::now();
      page.OnStartNow();
      const int id = CJobServiceClient::ReadJobId(doc.m_jobFilePath);
      if (ui.messages != 0 || id <= 0 || !WaitTaken(road, id)) {
        std::fprintf(stderr, "round %d: the page's job was not taken\n", round);
        return false;
      }
      pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return true;
    };
    const auto roadRound = [&](int round) {
      // The road's bare hand-over of a job of the same source.
      RoadBackupJob job;
      job.id = ++roadId;
      job.name = "Bench road " + std::to_string(round);
      job.source = source;
      job.destination = sets;
      job.dailyAt = std::time(nullptr) + 86400;
      const auto bare = Clock::now();
      if (!road.WriteBackupJob(job) || !road.HandOver(job.id) || !WaitTaken(road, job.id)) {
        std::fprintf(stderr, "round %d: %s\n", round, road.Failure().c_str());
        return false;
      }
      roadMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - bare).count());
      return true;
    };
    // Alternating which goes first: a hand-over that follows another at once
    // waits for the scheduler longer.
    for (int round = 0; round < rounds && status == 0; ++round) {
      const bool ok = round % 2 == 0 ? pageRound(round) && roadRound(round) : roadRound(round) && pageRound(round);
      if (!ok) status = 1;
    }
    doc.RemoveView(&page);
    doc.RemoveView(&whereTo);
    if (status == 0) {
      std::printf("start_now_until_taken_ms median %.1f min %.1f max %.1f (target under 200)\n", Median(pageMs),
                  *std::min_element(pageMs.begin(), pageMs.end()), *std::max_element(pageMs.begin(), pageMs.end()));
      std::printf("bare_hand_over_ms        median %.1f min %.1f max %.1f\n", Median(roadMs),
                  *std::min_element(roadMs.begin(), roadMs.end()), *std::max_element(roadMs.begin(), roadMs.end()));
    }
    if (!road.StopAndRemoveServices()) std::fprintf(stderr, "%s\n", road.Failure().c_str());
  }
  fs::remove_all(root);
  return status;
}
