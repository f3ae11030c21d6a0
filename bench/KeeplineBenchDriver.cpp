// The benchmark's way into the file engine: in the machine root named by
// KEEPLINE_ROOT it writes a file-backup or a file-restore job file, loads
// libAuxcore.so from the driver's own folder, runs the job through
// StartLocalBackup or StartLocalRestore with a job context of its own (a
// command word and a log lock, as the backup service hands them over) and
// prints the elapsed time and the job's result line from its status file.
// One job per run, so that a process's peak memory is that job's.
//
//   KeeplineBenchDriver backup  --id N --name NAME --source DIR --dest DIR
//                               [--volume-mib N] [--key-size 128|192|256]
//                               [--no-compression] [--verify] [--workers N]
//   KeeplineBenchDriver incremental  (the same options as backup)
//   KeeplineBenchDriver restore --id N --name NAME --set FILE.QBS --select DIR
//                               --target DIR [--chain] [--workers N]
//   KeeplineBenchDriver disc-backup --id N --name NAME --source DIR --drive E
//                               --discs N --disc-mib N [--medium KIND]
//                               [--span-mib N] [--verify] [--key-size ...]
//                               [--no-compression]
//   KeeplineBenchDriver image-backup --id N --name NAME --drive L --dest FILE.qpf
//                               [--no-compression] [--span-mib N] [--verify]
//   KeeplineBenchDriver image-restore --id N --name NAME --image FILE.QPF --drive L
//
// "image-backup" images the volume of drive L (a raw volume of the drive
// table) into a set beside FILE.qpf through libImgcore.so's StartBackup and
// prints the set's files with their sizes. Run again with the same id, name
// and destination, it writes the next chained image of the volume.
//
// "image-restore" writes the image set of FILE.QPF (its last segment, or
// the newest image of a chain) back onto the volume of drive L through
// StartRestore.
//
// "disc-backup" writes onto the simulated writer drive of the letter (marked
// optical in the drive table): it creates N blank discs of that size and
// kind (CD-R when not given), loads the first, queues the others, writes a
// job with destination "<letter>:\NAME.QBS" and runs it through
// StartBackupToCD. The disc changes are answered from the queue by the
// scripted prompt program built beside the driver (KeeplineBenchPromptbox):
// the driver runs from a private folder of the machine root that holds
// itself, the library and that program under the prompt program's name.
//
// "incremental" writes the job as an incremental one: run with the same id
// and name after a backup, it stores what changed since that set and chains
// it. "--chain" restores the newest state of a chain (the accumulative
// restore) from the newest descriptor.
//
// Folders are Linux paths that the drive table covers. The password comes
// from $KEEPLINE_BENCH_PASSWORD (never from the command line, which other
// users can read); empty means no encryption.
//
//   KeeplineBenchDriver migrate --id N --name NAME --source DIR --dest DIR
//                               [--action copy|move]
//   KeeplineBenchDriver migrate --id N --name NAME --source DIR --drive E
//                               --discs 1 --disc-mib N [--medium KIND] [--action copy|move]
//
// "migrate" writes a migration job of the backup-set files in DIR and runs
// it through Migrate of libMigrate.so, as the scheduler does: into the
// destination folder, or onto a new blank disc in the simulated writer.
//
// Exit codes: 0 the job ended with "KPL040", 1 the job ran but ended
// otherwise, 2 bad arguments or a set-up failure.
#include "auxcore/AuxcoreExports.h"
#include "imgcore/ImgcoreExports.h"
#include "common/DataFolder.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobPassword.h"
#include "platform/optical/SimulatedDrive.h"
#include "platform/paths/PathMap.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string mode;
  std::map<std::string, std::string> values;
  bool noCompression = false;
  bool verify = false;
  bool chain = false;

  std::string Get(const std::string& key, const std::string& fallback = std::string()) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "KeeplineBenchDriver: %s\n", message.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) Fail("usage: KeeplineBenchDriver backup|incremental|restore --option value ...");
  Options o;
  o.mode = argv[1];
  if (o.mode != "backup" && o.mode != "incremental" && o.mode != "restore" && o.mode != "disc-backup" &&
      o.mode != "image-backup" && o.mode != "image-restore" && o.mode != "migrate")
    Fail("usage: KeeplineBenchDriver backup|incremental|restore|disc-backup|image-backup|image-restore|migrate "
         "--option value ... (unknown mode " + o.mode + ")");
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-compression") o.noCompression = true;
    else if (arg == "--verify") o.verify = true;
    else if (arg == "--chain") o.chain = true;
    else if (arg.rfind("--", 0) == 0 && i + 1 < argc) o.values[arg.substr(2)] = argv[++i];
    else Fail("unknown or incomplete option " + arg);
  }
  return o;
}

std::string Required(const Options& o, const std::string& key) {
  std::string value = o.Get(key);
  if (value.empty()) Fail("--" + key + " is required");
  return value;
}

LONG Number(const std::string& text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 0x7FFFFFFF) Fail(std::string("bad ") + what + ": " + text);
  return static_cast<LONG>(value);
}

// The Windows form of a Linux folder through the drive table.
CString WindowsForm(const std::string& linuxPath) {
  std::error_code ec;
  const std::string absolute = fs::absolute(linuxPath, ec).lexically_normal().string();
  std::optional<CString> windows = platform::ToWindowsPath(absolute);
  if (!windows) Fail("no drive of the machine root covers " + absolute);
  CString value = *windows;
  while (value.GetLength() > 3 && value[value.GetLength() - 1] == u'\\') value = value.Left(value.GetLength() - 1);
  return value;
}

std::string LinuxForm(const CString& windowsPath) {
  std::optional<std::string> linux = platform::ToLinuxPath(windowsPath.str());
  if (!linux) Fail("cannot map " + platform::ToUtf8(windowsPath.str()));
  return *linux;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) Fail(std::string("cannot write the job file's ") + what);
}

void WriteSchedule(CJobDefXml& job) {
  CJobXmlElement schedule = job.GetSchedule();
  Check(SetAttributeEnum(JobCategory, schedule, kAttrCategory, kCategoryNow), "schedule");
}

// The source host with one folder node; the host's name is this machine's.
void WriteSource(CJobDefXml& job, const CString& folder, const char16_t* folderEnd = u"\\") {
  CJobXmlNodeList hosts;
  hosts.InitHosts(job.GetSource());
  CJobXmlElement host = hosts.AppendHost();
  Check(SetAttributeString(host, kAttrName, CString(HostName().c_str())), "host");
  Check(SetAttributeString(host, kAttrIp, CString(kLocalHostIp)), "host");
  CJobXmlNodeList nodes;
  nodes.InitNodes(host.GetFilesystem());
  CJobXmlElement node = nodes.AppendNode();
  Check(SetAttributeString(node, kAttrPath, folder + folderEnd), "source node");
}

void WriteDestination(CJobDefXml& job, const CString& value) {
  CJobXmlElement destination = job.GetDestination();
  Check(SetAttributeString(destination, kAttrHost, CString(HostName().c_str())), "destination");
  Check(SetAttributeString(destination, kAttrIp, CString(kLocalHostIp)), "destination");
  CJobXmlNodeList paths;
  paths.InitPaths(destination);
  Check(SetAttributeString(paths.AppendPath(), kAttrValue, value), "destination path");
}

CString JobFilePath(const CString& dataFolder, LONG id) {
  CString path;
  path.Format(u"%s\\Jobs\\%d.bjf", dataFolder.GetString(), static_cast<int>(id));
  return path;
}

void SaveJob(CJobDefXml& job, const CString& dataFolder, LONG id, const CString& name) {
  CJobXmlElement root = job.GetRoot();
  Check(job.SetName(name), "name");
  Check(SetAttributeInt(root, kAttrId, id), "id");
  std::error_code ec;
  fs::create_directories(LinuxForm(dataFolder + u"\\Jobs"), ec);
  if (!job.Save(JobFilePath(dataFolder, id))) Fail("cannot save the job file");
}

void WriteBackupJob(const Options& o, const CString& dataFolder, LONG id, const CString& name) {
  const CString source = WindowsForm(Required(o, "source"));
  const std::string destFolder = Required(o, "dest");
  std::error_code ec;
  fs::create_directories(destFolder, ec);
  const CString destination = WindowsForm(destFolder) + u"\\" + name + u".QBS";
  const char* password = std::getenv("KEEPLINE_BENCH_PASSWORD");

  CJobDefXml job;
  CJobXmlElement root = job.GetRoot();
  Check(SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard), "type");
  Check(SetAttributeEnum(JobMinorType, root, kAttrMinorType,
                         o.mode == "incremental" ? kMinorTypeIncrementalBackup : kMinorTypeCompletedBackup),
        "type");
  Check(SetAttributeInt(root, kAttrState, 1), "state");
  Check(SetAttributeUInt64(root, kAttrSpanSize, static_cast<ULONGLONG>(Number(o.Get("volume-mib", "0"), "volume size"))),
        "span size");
  Check(SetAttributeInt(root, kAttrCompression, o.noCompression ? 0 : 1), "compression");
  Check(SetAttributeInt(root, kAttrCompare, o.verify ? 1 : 0), "compare");
  Check(SetAttributeInt(root, kAttrOpenFile, 0), "open file");
  // The job's threads; 0 (the default) leaves the count to the engine.
  const LONG workers = Number(o.Get("workers", "0"), "worker count");
  if (workers < 0) Fail("--workers takes 0 (automatic) or a count of threads");
  if (workers > 0) Check(SetAttributeInt(root, kAttrWorkers, workers), "workers");
  if (password && *password) {
    if (std::strlen(password) > static_cast<size_t>(kJobPasswordMaxChars)) Fail("the password is longer than 34 characters");
    Check(SetAttributeString(root, kAttrPassword, EncodePassword(CString(password))), "password");
    Check(SetAttributeInt(root, kAttrKeySize, Number(o.Get("key-size", "256"), "key size")), "key size");
  }
  WriteSource(job, source);
  WriteSchedule(job);
  WriteDestination(job, destination);
  SaveJob(job, dataFolder, id, name);
}

// The simulated writer of the letter, with N new blank discs: the first
// loaded, the others queued.
void PrepareDiscs(const Options& o, char16_t letter) {
  auto drive = platform::FindOpticalDrive(letter);
  if (!drive) Fail("the drive table marks no optical drive " + std::string(1, static_cast<char>(letter)));
  platform::SimulatedDrive sim(drive->folder);
  std::error_code ec;
  fs::remove_all(drive->folder, ec);
  if (sim.Create() != 0) Fail("cannot create the drive folder " + drive->folder);
  const auto medium = platform::ParseMediumKind(o.Get("medium", "CD-R"));
  if (!medium) Fail("unknown medium " + o.Get("medium"));
  const LONG discs = Number(Required(o, "discs"), "disc count");
  const LONG mib = Number(Required(o, "disc-mib"), "disc size");
  if (discs < 1 || mib < 1) Fail("at least one disc of at least 1 MiB");
  for (LONG i = 1; i <= discs; ++i) {
    const std::string disc = "bench" + std::to_string(i);
    if (sim.CreateDisc(disc, *medium, static_cast<DWORD>(mib) * 512) != 0) Fail("cannot create disc " + disc);
    if ((i == 1 ? sim.InsertDisc(disc) : sim.QueueDisc(disc)) != 0) Fail("cannot load disc " + disc);
  }
}

void WriteDiscJob(const Options& o, const CString& dataFolder, LONG id, const CString& name, char16_t letter) {
  const CString source = WindowsForm(Required(o, "source"));
  const char* password = std::getenv("KEEPLINE_BENCH_PASSWORD");
  CJobDefXml job;
  CJobXmlElement root = job.GetRoot();
  Check(SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard), "type");
  Check(SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeCompletedBackup), "type");
  Check(SetAttributeInt(root, kAttrState, 1), "state");
  Check(SetAttributeUInt64(root, kAttrSpanSize, static_cast<ULONGLONG>(Number(o.Get("span-mib", "0"), "span size"))),
        "span size");
  Check(SetAttributeInt(root, kAttrCompression, o.noCompression ? 0 : 1), "compression");
  Check(SetAttributeInt(root, kAttrCompare, o.verify ? 1 : 0), "compare");
  Check(SetAttributeInt(root, kAttrOpenFile, 0), "open file");
  if (password && *password) {
    if (std::strlen(password) > static_cast<size_t>(kJobPasswordMaxChars)) Fail("the password is longer than 34 characters");
    Check(SetAttributeString(root, kAttrPassword, EncodePassword(CString(password))), "password");
    Check(SetAttributeInt(root, kAttrKeySize, Number(o.Get("key-size", "256"), "key size")), "key size");
  }
  WriteSource(job, source);
  WriteSchedule(job);
  CString destination;
  destination.Format(u"%c:\\%s.QBS", letter, name.GetString());
  WriteDestination(job, destination);
  CJobXmlElement disc = job.GetOpticalDisk();
  Check(SetAttributeInt(disc, kAttrEject, 0), "optical disc");
  Check(SetAttributeString(disc, kAttrContainData, CString(u"append")), "optical disc");
  Check(SetAttributeString(disc, kAttrMethod, CString(u"track-at-once")), "optical disc");
  Check(SetAttributeString(disc, kAttrName, name), "optical disc");
  SaveJob(job, dataFolder, id, name);
}

// A migration job of the sets in --source to --dest, or onto the disc in
// the writer of the letter.
void WriteMigrationJob(const Options& o, const CString& dataFolder, LONG id, const CString& name, char16_t letter) {
  CJobDefXml job;
  CJobXmlElement root = job.GetRoot();
  Check(SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeMigrate), "type");
  Check(SetAttributeInt(root, kAttrState, 1), "state");
  WriteSource(job, WindowsForm(Required(o, "source")), u"");
  WriteSchedule(job);
  if (letter) {
    CString drive;
    drive.Format(u"%c:\\", letter);
    WriteDestination(job, drive);
    Check(SetAttributeString(job.GetDestination(), kAttrMedia, CString(u"optical")), "destination");
    CJobXmlElement disc = job.GetOpticalDisk();
    Check(SetAttributeInt(disc, kAttrEject, 0), "optical disc");
    Check(SetAttributeString(disc, kAttrContainData, CString(u"append")), "optical disc");
    Check(SetAttributeString(disc, kAttrName, name), "optical disc");
  } else {
    const std::string destFolder = Required(o, "dest");
    std::error_code ec;
    fs::create_directories(destFolder, ec);
    WriteDestination(job, WindowsForm(destFolder));
  }
  const std::string action = o.Get("action", "copy");
  if (action != "copy" && action != "move") Fail("bad action " + action);
  Check(SetAttributeString(job.GetMigration(), kAttrAction, CString(action.c_str())), "action");
  SaveJob(job, dataFolder, id, name);
}

// The destination's Windows form: its folder (created) and its file name.
CString ImageDestination(const Options& o) {
  const fs::path dest = fs::absolute(Required(o, "dest")).lexically_normal();
  if (!dest.has_filename()) Fail("--dest must name a file");
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  return WindowsForm(dest.parent_path().string()) + u"\\" + CString(dest.filename().string().c_str());
}

void WriteImageJob(const Options& o, const CString& dataFolder, LONG id, const CString& name, char16_t letter) {
  const CString destination = ImageDestination(o);
  const char* password = std::getenv("KEEPLINE_BENCH_PASSWORD");
  CJobDefXml job;
  CJobXmlElement root = job.GetRoot();
  Check(SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeImage), "type");
  Check(SetAttributeInt(root, kAttrState, 1), "state");
  Check(SetAttributeInt(root, kAttrCompression, o.noCompression ? 0 : 1), "compression");
  Check(SetAttributeUInt64(root, kAttrSpanSize, static_cast<ULONGLONG>(Number(o.Get("span-mib", "0"), "span size"))),
        "span size");
  Check(SetAttributeInt(root, kAttrVerification, o.verify ? 1 : 0), "verification");
  if (password && *password) Check(SetAttributeString(root, kAttrPassword, EncodePassword(CString(password))), "password");
  CString drive;
  drive.Format(u"%c:", letter);
  WriteSource(job, drive);
  WriteSchedule(job);
  WriteDestination(job, destination);
  SaveJob(job, dataFolder, id, name);
}

void WriteImageRestoreJob(const Options& o, const CString& dataFolder, LONG id, const CString& name, char16_t letter) {
  const CString image = WindowsForm(Required(o, "image"));
  const char* password = std::getenv("KEEPLINE_BENCH_PASSWORD");
  CJobDefXml job;
  CJobXmlElement root = job.GetRoot();
  Check(SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeImage), "type");
  Check(SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeRestore), "type");
  Check(SetAttributeInt(root, kAttrState, 1), "state");
  if (password && *password) Check(SetAttributeString(root, kAttrPassword, EncodePassword(CString(password))), "password");
  CJobXmlNodeList hosts;
  hosts.InitHosts(job.GetSource());
  CJobXmlElement host = hosts.AppendHost();
  Check(SetAttributeString(host, kAttrName, CString(HostName().c_str())), "host");
  CJobXmlNodeList nodes;
  nodes.InitNodes(host.GetFilesystem());
  Check(SetAttributeString(nodes.AppendNode(), kAttrPath, image), "source node");
  CString drive;
  drive.Format(u"%c:\\", letter);
  WriteDestination(job, drive);
  WriteSchedule(job);
  SaveJob(job, dataFolder, id, name);
}

void WriteRestoreJob(const Options& o, const CString& dataFolder, LONG id, const CString& name) {
  const CString set = WindowsForm(Required(o, "set"));
  const CString select = WindowsForm(Required(o, "select"));
  const std::string targetFolder = Required(o, "target");
  std::error_code ec;
  fs::create_directories(targetFolder, ec);

  CJobDefXml job;
  CJobXmlElement root = job.GetRoot();
  Check(SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard), "type");
  Check(SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeRestore), "type");
  Check(SetAttributeInt(root, kAttrState, 1), "state");
  Check(SetAttributeInt(root, kAttrAccumulativeRestore, o.chain ? 1 : 0), "accumulative restore");
  Check(SetAttributeInt(root, kAttrReplace, 0), "replace");  // always: the target starts empty
  // The restore's threads, as for the backup; 0 (the default) leaves the count to the engine.
  const LONG workers = Number(o.Get("workers", "0"), "worker count");
  if (workers < 0) Fail("--workers takes 0 (automatic) or a count of threads");
  if (workers > 0) Check(SetAttributeInt(root, kAttrWorkers, workers), "workers");
  WriteSource(job, select);
  WriteDestination(job, WindowsForm(targetFolder));
  WriteSchedule(job);
  CJobXmlElement backupFile = job.GetBackupFile();
  Check(SetAttributeString(backupFile, kAttrPath, set), "backup file");
  Check(SetAttributeString(backupFile, kAttrHost, CString(HostName().c_str())), "backup file");
  Check(SetAttributeString(backupFile, kAttrIp, CString(kLocalHostIp)), "backup file");
  SaveJob(job, dataFolder, id, name);
}

// Hands each line of a status file (UTF-16LE after FF FE, CR LF between
// lines) to `take`. Read in pieces: a status file holds several lines per
// file backed up, and holding it whole would make the driver's own memory,
// not the engine's, grow with the tree.
template <typename Take>
void ForEachStatusLine(const fs::path& path, Take take) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(64 * 1024);
  std::u16string line;
  bool bomSkipped = false;
  int low = -1;  // the first byte of a unit cut by the end of a piece
  auto emit = [&] {
    while (!line.empty() && (line.back() == u'\r' || line.back() == u'\n')) line.pop_back();
    take(platform::ToUtf8(line));
    line.clear();
  };
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < got; ++i) {
      const int byte = static_cast<unsigned char>(piece[i]);
      if (low < 0) {
        low = byte;
        continue;
      }
      const char16_t unit = static_cast<char16_t>(low | (byte << 8));
      low = -1;
      if (!bomSkipped) {
        bomSkipped = true;
        continue;
      }
      if (unit == u'\n')
        emit();
      else
        line.push_back(unit);
    }
  }
  if (!line.empty()) emit();
}

bool IsEndLine(const std::string& line) {
  return line.rfind("KPL040", 0) == 0 || line.rfind("KPL100", 0) == 0 || line.rfind("KPL121", 0) == 0;
}

// Error lines ("KPL101".."KPL199" other than the end codes) and the last end
// line of the status files that the job wrote (those changed since it
// started) under the report area.
struct JobOutcome {
  std::string endLine;
  std::vector<std::string> errorLines;
};

JobOutcome ReadOutcome(const std::string& reportArea, fs::file_time_type since) {
  JobOutcome outcome;
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(reportArea, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".txt") continue;
    const std::string stem = it->path().stem().string();
    if (stem.find("_report") != std::string::npos || stem.find("_Report") != std::string::npos) continue;
    if (it->last_write_time(ec) < since) continue;
    files.push_back(it->path());
  }
  for (const fs::path& file : files) {
    ForEachStatusLine(file, [&](const std::string& line) {
      if (IsEndLine(line)) {
        // A failure end in any group outweighs a plain end elsewhere.
        if (outcome.endLine.empty() || line.rfind("KPL040", 0) != 0) outcome.endLine = line;
      } else if (line.size() >= 6 && line.rfind("KPL1", 0) == 0) {
        if (outcome.errorLines.size() < 10) outcome.errorLines.push_back(line);
      }
    });
  }
  return outcome;
}

std::string OwnFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("cannot find the driver's own folder");
  return self.parent_path().string();
}

// The prompt program is looked for beside the running program: a disc job
// runs from a folder of the machine root where the scripted one is
// "Promptbox", whatever else the build folder holds.
void RunFromDiscFolder(char** argv, const char* library) {
  const std::string own = OwnFolder();
  const std::string staged = platform::UnderMachineRoot("var/lib/keepline-bench/disc-driver");
  if (own == staged) return;
  std::error_code ec;
  fs::create_directories(staged, ec);
  const std::pair<const char*, const char*> files[] = {
      {"KeeplineBenchDriver", "KeeplineBenchDriver"}, {library, library}, {"KeeplineBenchPromptbox", "Promptbox"}};
  for (const auto& [from, to] : files) {
    fs::copy_file(own + "/" + from, staged + "/" + to, fs::copy_options::overwrite_existing, ec);
    if (ec) Fail("cannot stage " + std::string(from) + ": " + ec.message());
  }
  const std::string program = staged + "/KeeplineBenchDriver";
  ::execv(program.c_str(), argv);
  Fail("cannot run " + program);
}

// Runs StartBackup (StartRestore for a restore) of the image engine beside
// the driver, as the backup service does, and prints the set's files.
int RunImageJob(const Options& o, const CString& dataFolder, LONG id) {
  const bool restore = o.mode == "image-restore";
  const std::string library = OwnFolder() + "/libImgcore.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) Fail(std::string("cannot load ") + library + ": " + ::dlerror());
  const char* entry = restore ? "StartRestore" : "StartBackup";
  auto start = reinterpret_cast<ImgcoreJobEntry>(::dlsym(handle, entry));
  if (!start) Fail(std::string("libImgcore.so has no ") + entry);
  JobCommandWord commandWord{0};
  CLogLock logLock;
  JobRunControl context;
  context.commandWord = &commandWord;
  context.logLock = &logLock;
  const std::string reportArea =
      LinuxForm(dataFolder + (restore ? u"\\Reports\\Restore\\Image" : u"\\Reports\\Backup\\Image"));
  const fs::file_time_type since = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = start(&context, static_cast<DWORD>(id));
  const auto t1 = std::chrono::steady_clock::now();
  const JobOutcome outcome = ReadOutcome(reportArea, since);
  std::printf("job: %s %d\n", o.mode.c_str(), static_cast<int>(id));
  std::printf("export_result: %d\n", rc);
  std::printf("elapsed_seconds: %.3f\n", std::chrono::duration<double>(t1 - t0).count());
  if (restore) {
    for (const std::string& line : outcome.errorLines) std::printf("error_line: %s\n", line.c_str());
    std::printf("result: %s\n", outcome.endLine.empty() ? "(no end line)" : outcome.endLine.c_str());
    std::fflush(stdout);
    return rc == 0 && outcome.endLine.rfind("KPL040", 0) == 0 ? 0 : 1;
  }
  // The set's files: those of the destination's folder written by this run.
  const fs::path dest = fs::absolute(Required(o, "dest")).lexically_normal();
  std::error_code ec;
  std::vector<fs::path> written;
  for (auto it = fs::directory_iterator(dest.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->last_write_time(ec) >= since) written.push_back(it->path());
  }
  std::sort(written.begin(), written.end());
  ULONGLONG total = 0;
  for (const fs::path& file : written) {
    const auto size = fs::file_size(file, ec);
    total += size;
    std::printf("set_file: %s %llu\n", file.string().c_str(), static_cast<unsigned long long>(size));
  }
  std::printf("set_bytes: %llu\n", static_cast<unsigned long long>(total));
  for (const std::string& line : outcome.errorLines) std::printf("error_line: %s\n", line.c_str());
  std::printf("result: %s\n", outcome.endLine.empty() ? "(no end line)" : outcome.endLine.c_str());
  std::fflush(stdout);
  return rc == 0 && outcome.endLine.rfind("KPL040", 0) == 0 ? 0 : 1;
}

// Runs Migrate of libMigrate.so beside the driver, as the scheduler's job
// thread does, and prints its result and the report's end line.
int RunMigration(const Options& o, const CString& dataFolder, LONG id, const CString& name, char** argv) {
  char16_t letter = 0;
  if (!o.Get("drive").empty()) {
    RunFromDiscFolder(argv, "libMigrate.so");
    letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(o.Get("drive")[0])));
    if (letter < u'A' || letter > u'Z') Fail("bad drive letter " + o.Get("drive"));
    PrepareDiscs(o, letter);
  }
  WriteMigrationJob(o, dataFolder, id, name, letter);
  const std::string library = OwnFolder() + "/libMigrate.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) Fail(std::string("cannot load ") + library + ": " + ::dlerror());
  using MigrateFn = int (*)(const char16_t*, LONG*);
  auto migrate = reinterpret_cast<MigrateFn>(::dlsym(handle, "Migrate"));
  if (!migrate) Fail("libMigrate.so has no Migrate");
  LONG stop = 0;
  const CString jobFile = JobFilePath(dataFolder, id);
  const std::string reportArea = LinuxForm(dataFolder + u"\\Reports\\Migrate");
  const fs::file_time_type since = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = migrate(jobFile.GetString(), &stop);
  const auto t1 = std::chrono::steady_clock::now();
  const JobOutcome outcome = ReadOutcome(reportArea, since);
  std::printf("job: migrate %d\n", static_cast<int>(id));
  std::printf("export_result: %d\n", rc);
  std::printf("elapsed_seconds: %.3f\n", std::chrono::duration<double>(t1 - t0).count());
  for (const std::string& line : outcome.errorLines) std::printf("error_line: %s\n", line.c_str());
  std::printf("result: %s\n", outcome.endLine.empty() ? "(no end line)" : outcome.endLine.c_str());
  std::fflush(stdout);
  (void)name;
  return rc == 0 && outcome.endLine.rfind("KPL040", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (!std::getenv("KEEPLINE_ROOT")) Fail("KEEPLINE_ROOT must name the machine root");
  platform::ReloadPathTables();
  const LONG id = Number(Required(o, "id"), "job id");
  if (id == 0) Fail("the job id must be positive");
  const CString name(Required(o, "name").c_str());
  const CString dataFolder = GetAppDataFolder();
  if (dataFolder.IsEmpty()) Fail("no data folder in the machine root");

  const bool backup = o.mode != "restore";
  const bool disc = o.mode == "disc-backup";
  const bool image = o.mode == "image-backup" || o.mode == "image-restore";
  if (image) {
    const std::string drive = Required(o, "drive");
    const char16_t letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (drive.size() != 1 || letter < u'A' || letter > u'Z') Fail("bad drive letter " + drive);
    if (o.mode == "image-restore") {
      WriteImageRestoreJob(o, dataFolder, id, name, letter);
    } else {
      WriteImageJob(o, dataFolder, id, name, letter);
    }
    return RunImageJob(o, dataFolder, id);
  }
  if (o.mode == "migrate") return RunMigration(o, dataFolder, id, name, argv);
  if (disc) {
    RunFromDiscFolder(argv, "libAuxcore.so");
    const std::string drive = Required(o, "drive");
    char16_t letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (letter < u'A' || letter > u'Z') Fail("bad drive letter " + drive);
    PrepareDiscs(o, letter);
    WriteDiscJob(o, dataFolder, id, name, letter);
  } else if (backup) {
    WriteBackupJob(o, dataFolder, id, name);
  } else {
    WriteRestoreJob(o, dataFolder, id, name);
  }

  const std::string library = OwnFolder() + "/libAuxcore.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) Fail(std::string("cannot load ") + library + ": " + ::dlerror());
  const char* exportName = disc ? "StartBackupToCD" : backup ? "StartLocalBackup" : "StartLocalRestore";
  auto start = reinterpret_cast<StartLocalBackupFn>(::dlsym(handle, exportName));
  static_assert(std::is_same_v<StartLocalBackupFn, StartLocalRestoreFn>);
  static_assert(std::is_same_v<StartLocalBackupFn, StartBackupToCDFn>);
  if (!start) Fail(std::string("libAuxcore.so has no ") + exportName);

  JobCommandWord commandWord{0};
  CLogLock logLock;
  JobRunControl context;
  context.commandWord = &commandWord;
  context.logLock = &logLock;

  const std::string reportArea = LinuxForm(dataFolder + (backup ? u"\\Reports\\Backup" : u"\\Reports\\Restore"));
  const fs::file_time_type since = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = start(static_cast<int>(id), &context);
  const auto t1 = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();

  const JobOutcome outcome = ReadOutcome(reportArea, since);
  std::printf("job: %s %d\n", o.mode.c_str(), static_cast<int>(id));
  std::printf("export_result: %d\n", rc);
  std::printf("elapsed_seconds: %.3f\n", seconds);
  for (const std::string& line : outcome.errorLines) std::printf("error_line: %s\n", line.c_str());
  std::printf("result: %s\n", outcome.endLine.empty() ? "(no end line)" : outcome.endLine.c_str());
  std::fflush(stdout);
  // The library stays loaded: its threads and statics end with the process.
  return rc == 0 && outcome.endLine.rfind("KPL040", 0) == 0 ? 0 : 1;
}
