// Every program as a newcomer meets it: with no arguments, with --help and
// with an option it does not know, each run in a private machine root from
// the build's program folder. What is checked: the line on standard error
// (or the usage text where a program's own text goes to standard output),
// the exit code, that the program ended by itself and that no service was
// left running. Further rows are the failures a person hit by hand, each
// with the one line that says why.
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::TempMachineRoot;
using keepline::testing::WriteWholeFile;

namespace {

constexpr int kAnyNonZero = -1000;
constexpr int kSeconds = 30;

struct UsageCase {
  std::string name;                 // the test's name
  std::string program;              // in the build's program folder
  std::vector<std::string> args;    // "{root}" stands for the machine root
  int exitCode;                     // kAnyNonZero: any code but 0
  std::string errorHas;             // standard error contains this
  std::string outputHas = {};       // standard output contains this
  std::vector<std::string> unset = {};  // variables taken out of the environment
  // Run first, in the same root: what must stand before the case can show.
  std::function<void(const TempMachineRoot&)> prepare = {};
  size_t errorLines = 12;           // at most this many lines on standard error
  std::vector<std::string> set = {};    // NAME=value put into the environment ("{root}" as above)
};

// The test's name stands for the case in ctest's list.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  bool ended = false;   // by itself, within the time
  int exitCode = -1;
  bool groupGone = false;  // nothing it started is left in its process group
  std::string out, err;
};

std::string Substitute(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

Outcome RunOnce(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& unset,
            const std::vector<std::string>& set, const std::string& folder) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool drop = entry.rfind("KEEPLINE_SERVICE_NAME=", 0) == 0;
    for (const std::string& name : unset) drop = drop || entry.rfind(name + "=", 0) == 0;
    for (const std::string& given : set) drop = drop || entry.rfind(given.substr(0, given.find('=') + 1), 0) == 0;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string outFile = folder + "/stdout", errFile = folder + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  Outcome outcome;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return outcome;
  int status = 0;
  outcome.ended = keepline::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kSeconds);
  if (!outcome.ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  outcome.groupGone = ::kill(-pid, 0) != 0;
  if (!outcome.groupGone) ::kill(-pid, SIGKILL);
  outcome.out = ReadWholeFile(outFile);
  outcome.err = ReadWholeFile(errFile);
  return outcome;
}

// The status records the service manager keeps for services it started.
std::vector<std::string> ServiceStatusFiles(const TempMachineRoot& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root.Under("run/keepline/services"), ec))
    if (e.path().extension() == ".status") found.push_back(e.path().filename().string());
  return found;
}

// The three questions every program answers alike.
void AddBasics(std::vector<UsageCase>& cases, const std::string& program, const std::string& usage,
               int noArguments = 2, const std::string& noArgumentsSays = "", int help = 2, int unknown = 2) {
  cases.push_back({program + "_NoArguments", program, {}, noArguments, noArgumentsSays.empty() ? usage : noArgumentsSays});
  cases.push_back({program + "_Help", program, {"--help"}, help, usage});
  cases.push_back({program + "_UnknownOption", program, {"--no-such-option"}, unknown, usage});
}

void RegisterTwinsvc(const TempMachineRoot&) {
  const auto r = keepline::testing::RunProgram({std::string(KEEPLINE_PROGRAMS) + "/Twinsvc", "-RegServer"}, kSeconds);
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// Disk 0 a 64 MiB image whose one partition (type `type`, at sector 2048)
// starts with a boot sector or not, disk 1 of 32 MiB and disk 2 of 1 MiB,
// and disk 0's tables saved to C:\saved.bin.
void MakeDisks(const TempMachineRoot& root, unsigned char type, bool bootSector) {
  const std::string folder = root.Under("disks");
  fs::create_directories(folder);
  const char* names[] = {"big.img", "small.img", "tiny.img"};
  const std::uintmax_t sizes[] = {64u << 20, 32u << 20, 1u << 20};
  for (int i = 0; i < 3; ++i) {
    WriteWholeFile(folder + "/" + names[i], "");
    fs::resize_file(folder + "/" + names[i], sizes[i]);
  }
  std::string sector(512, '\0');
  sector[510] = '\x55';
  sector[511] = '\xAA';
  std::string mbr = sector;
  unsigned char* e = reinterpret_cast<unsigned char*>(mbr.data()) + 446;
  e[4] = type;
  const unsigned start = 2048, count = 40000;
  for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<unsigned char>(start >> (8 * i));
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<unsigned char>(count >> (8 * i));
  {
    std::FILE* f = std::fopen((folder + "/big.img").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(mbr.data(), 1, 512, f);
    if (bootSector) {
      std::fseek(f, 2048L * 512, SEEK_SET);
      std::fwrite(sector.data(), 1, 512, f);
    }
    std::fclose(f);
  }
  root.WritePlatformIni("[drives]\nC=" + root.OnC() + "\n[disks]\n0=" + folder + "/big.img\n1=" + folder +
                        "/small.img\n2=" + folder + "/tiny.img\n");
  const auto saved = keepline::testing::RunProgram(
      {std::string(KEEPLINE_PROGRAMS) + "/KeeplineDiskTool", "save", "0", root.OnC("saved.bin")}, kSeconds);
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
}

std::vector<UsageCase> Cases() {
  std::vector<UsageCase> cases;
  // The services: none of these runs one.
  cases.push_back({"Vaultsvc_NoArguments", "Vaultsvc", {}, kAnyNonZero, "Vaultsvc: not started by the service manager"});
  cases.push_back({"Vaultsvc_Help", "Vaultsvc", {"--help"}, 0, "", "vaultsvc   [option]"});
  cases.push_back({"Vaultsvc_UnknownOption", "Vaultsvc", {"--no-such-option"}, 2,
                   "Vaultsvc: unknown option --no-such-option", "vaultsvc   [option]"});
  cases.push_back({"QvrAgendasvc_NoArguments", "QvrAgendasvc", {}, 0, "QvrAgendasvc: not started by the service manager"});
  cases.push_back({"QvrAgendasvc_Help", "QvrAgendasvc", {"--help"}, 0, "", "QvrAgendasvc   [option]"});
  cases.push_back({"QvrAgendasvc_UnknownOption", "QvrAgendasvc", {"--no-such-option"}, 2,
                   "QvrAgendasvc: unknown option --no-such-option", "QvrAgendasvc   [option]"});
  cases.push_back({"QvrAgendasvc_StartNotInstalled", "QvrAgendasvc", {"-start"}, 1,
                   "did not start: the service is not installed (use -install)"});
  cases.push_back({"Twinsvc_NoArgumentsUnregistered", "Twinsvc", {}, kAnyNonZero, "run Twinsvc -RegServer or -Service first"});
  cases.push_back({"Twinsvc_Help", "Twinsvc", {"--help"}, 2, "usage: Twinsvc"});
  cases.push_back({"Twinsvc_HelpWhenRegistered", "Twinsvc", {"--help"}, 2, "usage: Twinsvc", "", {}, RegisterTwinsvc});
  cases.push_back({"Twinsvc_UnknownOption", "Twinsvc", {"--no-such-option"}, 2, "usage: Twinsvc", "", {}, RegisterTwinsvc});
  cases.push_back({"Twinsvc_Word", "Twinsvc", {"help"}, 2, "usage: Twinsvc", "", {}, RegisterTwinsvc});
  AddBasics(cases, "Peerlisthost", "usage: Peerlisthost", 1, "Peerlisthost: not started by the service manager; use -foreground",
            0);
  AddBasics(cases, "Jobconv", "usage: Jobconv -G | -A | -F <old job file>", 2, "", 0);
  AddBasics(cases, "Vaultcmd", "usage: Vaultcmd JOBFILE", 255, "", 0, 255);
  // The tools.
  AddBasics(cases, "Svcwarden", "usage: Svcwarden -s|-k SERVICE", 1, "", 1, 1);
  cases.push_back({"Svcwarden_UnknownService", "Svcwarden", {"-s", "NoSuchService"}, 0,
                   "Svcwarden: no service is named NoSuchService"});
  AddBasics(cases, "KeeplineDiskTool", "usage: KeeplineDiskTool scan");
  // Each rule of the disk tool named when a request breaks it; Windows paths through the drive table.
  cases.push_back({"KeeplineDiskTool_FormatBelowSmallestRange", "KeeplineDiskTool", {"format-fat32", "0", "0", "10000"}, 1,
                   "10000 sectors (4.9 MiB) are fewer than FAT32 needs: with 32 KiB clusters the smallest range is "
                   "4194656 sectors",
                   "", {}, [](const TempMachineRoot& root) { MakeDisks(root, 0x0C, true); }});
  cases.push_back({"KeeplineDiskTool_ResizeUnknownFileSystem", "KeeplineDiskTool",
                   {"restore", "1", "{root}/c/saved.bin", "--resize"}, 1,
                   "the saved partition of type 83h (start 2048, 40000 sectors) holds no FAT or NTFS volume", "", {},
                   [](const TempMachineRoot& root) { MakeDisks(root, 0x83, false); }});
  cases.push_back({"KeeplineDiskTool_ResizeTargetTooSmall", "KeeplineDiskTool",
                   {"restore", "2", "{root}/c/saved.bin", "--resize"}, 1, "disk 2 is too small", "", {},
                   [](const TempMachineRoot& root) { MakeDisks(root, 0x0C, true); }});
  cases.push_back({"KeeplineDiskTool_RestoreTargetTooSmall", "KeeplineDiskTool", {"restore", "2", "{root}/c/saved.bin"},
                   1, "in the table at sector 0 is left out: it lies past the end of the disk", "", {},
                   [](const TempMachineRoot& root) { MakeDisks(root, 0x0C, true); }});
  cases.push_back({"KeeplineDiskTool_FormatPastTheDisk", "KeeplineDiskTool", {"format-fat32", "1", "0", "5000000"}, 1,
                   "sectors 0 to 4999999 run past the end of disk 1, which has 65536 sectors", "", {},
                   [](const TempMachineRoot& root) { MakeDisks(root, 0x0C, true); }});
  cases.push_back({"KeeplineDiskTool_DiskNotInTable", "KeeplineDiskTool", {"save", "7", "{root}/c/x.bin"}, 1,
                   "disk 7 is not in the disk table"});
  cases.push_back({"KeeplineDiskTool_WindowsPaths", "KeeplineDiskTool", {"save", "0", "C:\\again.bin"}, 0, "", "", {},
                   [](const TempMachineRoot& root) { MakeDisks(root, 0x0C, true); }});
  cases.push_back({"KeeplineDiskTool_RestoreMissingFile", "KeeplineDiskTool", {"restore", "1", "C:\\missing.bin"}, 1,
                   "C:\\missing.bin cannot be read", "", {}, [](const TempMachineRoot& root) { MakeDisks(root, 0x0C, true); }});
  AddBasics(cases, "KeeplineJobFiles", "usage: KeeplineJobFiles samples");
  // One line per failure, and where a file is no XML, the line and column.
  cases.push_back({"KeeplineJobFiles_XmlErrorPosition", "KeeplineJobFiles", {"reread", "{root}/c/bad.bjf", "{root}/c/out.bjf"},
                   1,
                   "{root}/c/bad.bjf: The data is invalid. Open a complete job file, or make the job again in "
                   "its wizard and save it. (line 4, column 3: Start-end tags mismatch)",
                   "",
                   {}, [](const TempMachineRoot& root) {
                     WriteWholeFile(root.OnC("bad.bjf"), "<?xml version=\"1.0\"?>\n<Job>\n  <a>\n</Job>\n");
                   }, 1});
  cases.push_back({"KeeplineJobFiles_MissingFile", "KeeplineJobFiles", {"reread", "{root}/c/none.bjf", "{root}/c/out.bjf"}, 1,
                   "{root}/c/none.bjf: The system cannot find the file specified.", "", {}, {}, 1});
  AddBasics(cases, "KeeplineNodeArchive", "usage: KeeplineNodeArchive store");
  AddBasics(cases, "TwinsvcBenchDriver", "usage: TwinsvcBenchDriver watch");
  cases.push_back({"TwinsvcBenchDriver_PassMissingSource", "TwinsvcBenchDriver",
                   {"pass", "--source", "{root}/c/missing", "--dest", "{root}/c/dest"}, 1,
                   "TwinsvcBenchDriver: the source {root}/c/missing is no folder"});
  AddBasics(cases, "Mailnote", "usage: Mailnote");
  // Promptbox without a display says so; with an argument it starts no toolkit at all.
  cases.push_back({"Promptbox_NoDisplay", "Promptbox", {}, 1, "Promptbox: no display: DISPLAY unset, WAYLAND_DISPLAY unset",
                   "", {"DISPLAY", "WAYLAND_DISPLAY"}});
  cases.push_back({"Promptbox_Help", "Promptbox", {"--help"}, 2, "usage: Promptbox", "", {"DISPLAY", "WAYLAND_DISPLAY"}});
  cases.push_back({"Promptbox_UnknownOption", "Promptbox", {"--no-such-option"}, 2, "usage: Promptbox", "",
                   {"DISPLAY", "WAYLAND_DISPLAY"}});
  // The desktop application without a display says so and ends, in a home and runtime folder of its own (the
  // toolkit's allocations outlive a start that failed: no leak check).
  cases.push_back({"Vaultdesk_NoDisplay", "Vaultdesk", {}, 255,
                   "Vaultdesk: no display: DISPLAY unset, WAYLAND_DISPLAY unset (the toolkit could not open it)", "",
                   {"DISPLAY", "WAYLAND_DISPLAY"},
                   [](const TempMachineRoot& root) {
                     fs::create_directories(root.Under("home"));
                     fs::create_directories(root.Under("runtime"));
                     fs::permissions(root.Under("runtime"), fs::perms::owner_all);
                   },
                   12,
                   {"HOME={root}/home", "XDG_RUNTIME_DIR={root}/runtime",
                    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0"}});
  cases.push_back({"KeeplineDemo_NoMachineRoot", "KeeplineDemo", {}, 2, "KEEPLINE_ROOT must name a private machine root",
                   "", {"KEEPLINE_ROOT"}});
  cases.push_back({"KeeplineDemo_Help", "KeeplineDemo", {"--help"}, 2, "usage: KeeplineDemo"});
  cases.push_back({"KeeplineDemo_UnknownOption", "KeeplineDemo", {"--no-such-option"}, 2, "usage: KeeplineDemo"});
  cases.push_back({"KeeplineDemo_DesktopSwitchNotLast", "KeeplineDemo", {"--desktop", "--console-user", "someone"}, 2,
                   "usage: KeeplineDemo"});
  cases.push_back({"KeeplineDemo_DesktopBenchNoRuns", "KeeplineDemo", {"--desktop-bench", "0", "100"}, 2,
                   "the number of runs is 1 to 100"});
#ifdef KEEPLINE_BENCH_PROGRAMS
  // The bench drivers, when this build has them.
  AddBasics(cases, "KeeplineBenchDriver", "usage: KeeplineBenchDriver");
  AddBasics(cases, "v4_set_writer", "usage: v4_set_writer");
  AddBasics(cases, "agent_list_bench", "usage: agent_list_bench");
  AddBasics(cases, "fs_walk_bench", "usage: fs_walk_bench");
  AddBasics(cases, "node_bench", "usage: node_bench");
  AddBasics(cases, "remote_receive_bench", "usage: remote_receive_bench");
  AddBasics(cases, "wholedisk_bench", "usage: wholedisk_bench");
  AddBasics(cases, "disk_read_bench", "usage: disk_read_bench");
  AddBasics(cases, "diskio32_bench", "usage: diskio32_bench");
  // No arguments runs every benchmark of these: only the unknown option is a wrong use.
  cases.push_back({"codec_bench_UnknownOption", "codec_bench", {"--no-such-option"}, 2, "unrecognized command-line flag"});
  cases.push_back({"dcl_bench_UnknownOption", "dcl_bench", {"--no-such-option"}, 2, "unrecognized command-line flag"});
#endif
  return cases;
}

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, SaysWhatWentWrong) {
  const UsageCase& c = GetParam();
  TempMachineRoot root;
  if (c.prepare) {
    c.prepare(root);
    if (HasFatalFailure()) return;
  }
  const std::string folder = root.Under("usage-run");
  fs::create_directories(folder);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Substitute(a, root.Path()));
  std::vector<std::string> set;
  for (const std::string& entry : c.set) set.push_back(Substitute(entry, root.Path()));
  const Outcome o = RunOnce(std::string(KEEPLINE_PROGRAMS) + "/" + c.program, args, c.unset, set, folder);
  const std::string shown = "standard output:\n" + o.out + "\nstandard error:\n" + o.err;
  ASSERT_TRUE(o.ended) << c.program << " was still running after " << kSeconds << " s\n" << shown;
  EXPECT_TRUE(o.groupGone) << c.program << " left a process behind\n" << shown;
  EXPECT_EQ(ServiceStatusFiles(root), std::vector<std::string>{}) << shown;
  if (c.exitCode == kAnyNonZero) {
    EXPECT_NE(o.exitCode, 0) << shown;
  } else {
    EXPECT_EQ(o.exitCode, c.exitCode) << shown;
  }
  if (!c.errorHas.empty()) {
    EXPECT_NE(o.err.find(Substitute(c.errorHas, root.Path())), std::string::npos) << shown;
  }
  if (!c.outputHas.empty()) {
    EXPECT_NE(o.out.find(c.outputHas), std::string::npos) << shown;
  }
  // Whatever it said on standard error is a few lines a person reads, not a flood.
  EXPECT_LE(static_cast<size_t>(std::count(o.err.begin(), o.err.end(), '\n')), c.errorLines) << shown;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, UsageTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

}  // namespace
