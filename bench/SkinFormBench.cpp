// The skinned windows' costs: a 1920 x 1080 frame composed from the shipped
// skin and its shape cut from the corner images (no display), and, on a
// display (bench/skinform.sh makes one), SkinFormDemo from its start to its
// first drawn dialog.
#include "skinform/core/SkinFiles.h"
#include "skinform/core/SkinFrame.h"
#include "skinform/core/SkinIni.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace skinform;
namespace fs = std::filesystem;

const std::string kBin = KEEPLINE_BIN_DIR;
// Uses kBin, so it has to stay below it: globals of one file are initialised from top to bottom.
const std::string kSkin = kBin + "/../share/keepline/skin";

void BM_ComposeAndShape1920x1080(benchmark::State& state) {
  SetSkinIniFile(platform::FromUtf8(kSkin + "/KPLSkin.ini").c_str());
  const auto frameImage = ReadBmp24(kSkin + "/DLG_BASEFRAME.bmp");
  const auto lt = ReadBmp24(kSkin + "/DLEFTTOP.bmp"), rt = ReadBmp24(kSkin + "/DRIGHTTOP.bmp");
  const auto lb = ReadBmp24(kSkin + "/DLEFTBOTTOM.bmp"), rb = ReadBmp24(kSkin + "/DRIGHTBOTTOM.bmp");
  // Each image is dereferenced further down, so one that did not load ends the benchmark here.
  if (!frameImage || !lt || !rt || !lb || !rb) {
    state.SkipWithError("the built skin is missing");
    return;
  }
  const RgbImage buttons(48, 84, Rgb(60, 80, 140));
  for (auto _ : state) {
    // Frame and window are made anew in each iteration, so the time includes loading the frame and
    // filling a 1920 x 1080 buffer, but not reading the bitmaps, which happened once above.
    CSkinFrame frame;
    frame.Load(SkinWindowKind::Dialog, {frameImage->width, frameImage->height}, kStyleSysMenu | kStyleMinimizeBox, 0);
    frame.OnSize(1920, 1080);
    RgbImage window(1920, 1080, kSkinBackground);
    CPixelCanvas frameCanvas(window, *frameImage);
    frame.DrawFrame(&frameCanvas, {0, 0, 1920, 1080});
    // Both canvases draw into the same window from different source images; the buttons come
    // second and so land on top of the frame.
    CPixelCanvas buttonCanvas(window, buttons);
    frame.DrawButtons(&buttonCanvas);
    const auto shape = SkinWindowRegion(1920, 1080, CornerRegions(*lt, *rt, *lb, *rb));
    benchmark::DoNotOptimize(window.rgb.data());
    benchmark::DoNotOptimize(shape.data());
  }
  SetSkinIniFile(nullptr);
}
BENCHMARK(BM_ComposeAndShape1920x1080)->Unit(benchmark::kMillisecond);

// From posix_spawn to the demo's "drawn" line (its first paint done), then
// the demo is ended. Needs DISPLAY.
void BM_DemoStartToFirstDrawnDialog(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run bench/skinform.sh");
    return;
  }
  // The process id in the name keeps two runs at the same time from reading each other's file.
  const std::string hook = (fs::temp_directory_path() / ("skinform-bench-" + std::to_string(getpid()))).string();
  for (auto _ : state) {
    // A file left by the previous iteration already holds the "drawn" line and would end the wait
    // at once.
    fs::remove(hook);
    const std::string env = "SKINFORM_TEST_HOOK=" + hook;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back(env);
    // The pointers are taken only when envs is complete, because a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kBin + "/SkinFormDemo", mode = "dialog";
    char* argv[] = {program.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("SkinFormDemo did not start");
      break;
    }
    bool drawn = false;
    // Reads the whole file again about every 500 microseconds, for at most 20 seconds. A file that
    // does not exist yet gives an empty text, so it simply counts as not drawn.
    while (!drawn && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      std::ifstream in(hook);
      std::stringstream text;
      text << in.rdbuf();
      drawn = text.str().find("drawn\n") != std::string::npos;
      if (!drawn) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Taken before the demo is ended, so that killing and reaping it are not counted.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    kill(pid, SIGKILL);
    // Reaps the child, so no zombie stays and the old demo is gone before the next iteration
    // removes the hook file.
    waitpid(pid, nullptr, 0);
    if (!drawn) {
      state.SkipWithError("no dialog was drawn");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  fs::remove(hook);
}
BENCHMARK(BM_DemoStartToFirstDrawnDialog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
