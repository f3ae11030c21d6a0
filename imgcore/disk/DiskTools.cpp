/*
 * Answers what file system and label a drive has, and runs a file-system check program on its raw
 * volume. The two queries read the boot sector through the drive's volume window and turn to the
 * mounted folder when the drive has no window. For a check, CheckCommand turns the drive into a
 * program path and arguments, and RunCheck forks, executes that vector without a shell, waits and
 * logs the exit status. The two public check calls differ only in what the child finds on standard
 * input.
 */
#include "imgcore/disk/DiskTools.h"

#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace imgcore {

const char16_t kDiskToolsKey[] = u"SOFTWARE\\Morvane Holdwerks\\Qvr Ferrowell! 4\\Disk tools";

namespace {

// File-system type numbers as Linux statfs reports them in f_type, compared in GetFileSystemCode.
constexpr long kMsdosMagic = 0x4d44;
constexpr long kNtfsMagic = 0x5346544e;

// Clearing bit 0x20 folds lower case to upper, so "c:\" gives 'C' and 3; 0 means no drive letter.
int DriveOfRoot(const CString& root) {
  if (root.GetLength() < 2 || root[1] != u':') return 0;
  const char16_t letter = static_cast<char16_t>(root[0] & ~0x20);
  return letter >= u'A' && letter <= u'Z' ? letter - u'A' + 1 : 0;
}

// The block device of partition `number` of the disk device `disk`, from sysfs.
std::string PartitionDeviceOf(const std::string& disk, int number) {
  // Only a block device has partition nodes in sysfs, so a disk backed by an image file yields an
  // empty string.
  struct stat st {};
  if (::stat(disk.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
  std::string base = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::error_code ec;
  for (const auto& child : std::filesystem::directory_iterator(base, ec)) {
    // Entries that are no partition have no "partition" file; n then stays 0 and they are passed
    // over. An unreadable directory sets ec and the loop runs zero times.
    int n = 0;
    std::ifstream(child.path() / "partition") >> n;
    if (n != number) continue;
    // The "dev" file holds "major:minor", so 8:1 becomes /dev/block/8:1.
    std::string dev;
    std::ifstream(child.path() / "dev") >> dev;
    if (!dev.empty()) return "/dev/block/" + dev;
  }
  return std::string();
}

// A configured path wins and is returned unchecked; otherwise the first folder with an executable
// of the fallback name decides. Empty when none has it.
std::string SettingPath(const char16_t* name, const char* fallbackName) {
  CString value = platform::ReadRegistryString(platform::Hive::LocalMachine, kDiskToolsKey, name, CString());
  if (!value.IsEmpty()) return platform::ToUtf8(value.str());
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + fallbackName;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

int RunCheck(int drive, const char* answer) {
  std::vector<std::string> argv = CheckCommand(drive);
  if (argv.empty()) {
    DiskLogLine("Check of drive " + std::string(1, static_cast<char>('A' + drive - 1)) +
                ": no raw volume a check program can take");
    return -1;
  }
  int in[2] = {-1, -1};
  // Close-on-exec matters here: dup2 clears the flag on descriptor 0 alone, so the tool does not
  // inherit the pipe's write end and sees end of file once the parent closes its own.
  if (answer && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must stay unchanged until execve. Building
  // them before the fork keeps allocation out of the child.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    if (answer) ::close(in[0]), ::close(in[1]);
    platform::SetLastErrorFromErrno();
    return -1;
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(answer ? in[0] : null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    static char* const kEnvironment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                         const_cast<char*>("LC_ALL=C"), nullptr};
    ::execve(args[0], args.data(), kEnvironment);
    ::_exit(127);
  }
  if (answer) {
    ::close(in[0]);
    // The tool may never read its answer; a closed pipe must not end us.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    ssize_t ignored = ::write(in[1], answer, std::strlen(answer));
    (void)ignored;
    ::close(in[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  int status = 0;
  // A signal handler can interrupt the wait; it is resumed so that the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A tool ended by a signal has no exit status and counts as -1.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  DiskLogLine("Check of drive " + std::string(1, static_cast<char>('A' + drive - 1)) + " with " + argv[0] +
              " ended with exit status " + std::to_string(code));
  return code;
}

}  // namespace

int GetFileSystemCode(const CString& rootPath) {
  const int drive = DriveOfRoot(rootPath);
  if (drive == 0) return 0;
  // A drive with a window is judged by its boot sector alone; a failed read gives 0 and does not
  // fall back to the folder.
  if (auto window = DriveVolumeWindow(drive)) {
    DeviceFile file;
    BYTE boot[kSectorBytes];
    if (!file.Open(window->path, false, true) || !ReadWindowSectors(*window, file, 0, 1, boot)) return 0;
    return static_cast<int>(FileSystemCodeOfName(platform::FromUtf8(FileSystemNameOfBootSector(boot))));
  }
  auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  if (!entry || entry->folder.empty()) return 0;
  struct statfs fs {};
  if (::statfs(entry->folder.c_str(), &fs) != 0) return 0;
  // The type number does not tell the FAT width, so a mounted FAT folder answers 2 whatever its
  // width.
  if (fs.f_type == kMsdosMagic) return 2;
  if (fs.f_type == kNtfsMagic) return 3;
  return 0;
}

BOOL GetVolumeLabel(int drive, char16_t* buffer) {
  if (auto window = DriveVolumeWindow(drive)) {
    DeviceFile file;
    BYTE boot[kSectorBytes];
    if (!file.Open(window->path, false, true) || !ReadWindowSectors(*window, file, 0, 1, boot)) return FALSE;
    // Holds window and file by reference, so it may be used only within this block. Sector numbers
    // count from the start of the volume, not of the disk.
    VolumeSectorReader reader = [&](ULONGLONG sector, DWORD count, BYTE* out) {
      return ReadWindowSectors(*window, file, sector, count, out);
    };
    std::u16string label = VolumeLabelOf(boot, reader);
    // At most 259 units are copied, which leaves the last of the caller's 260 zeroed units as the
    // terminator.
    if (label.size() > 259) label.resize(259);
    std::copy(label.begin(), label.end(), buffer);
    return TRUE;
  }
  auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  struct stat st {};
  if (!entry || entry->folder.empty() || ::stat(entry->folder.c_str(), &st) != 0) {
    platform::SetLastError(ERROR_INVALID_DRIVE);
    return FALSE;
  }
  return TRUE;  // a mounted folder names no label
}

std::vector<std::string> CheckCommand(int drive) {
  auto window = DriveVolumeWindow(drive);
  if (!window) return {};
  std::string volume = window->path;
  // The check programs get no offset, so a partition needs a device node of its own; a whole image
  // or device is passed by its path.
  if (window->disk >= 0) volume = PartitionDeviceOf(window->path, static_cast<int>(window->info.PartitionNumber));
  if (volume.empty() || volume.front() != '/') return {};
  CString root;
  root.Format(u"%c:\\", static_cast<char16_t>(u'A' + drive - 1));
  const int code = GetFileSystemCode(root);
  std::string program;
  std::vector<std::string> argv;
  if (code == 1 || code == 2) {
    program = SettingPath(u"FatCheckProgram", "fsck.fat");
    // -a repairs without asking and -w writes each change at once.
    argv = {program, "-a", "-w", volume};
  } else if (code == 3 || code == 4) {
    program = SettingPath(u"NtfsCheckProgram", "ntfsfix");
    argv = {program, volume};
  }
  // execve searches no PATH, so only an absolute program path will do. This also turns away file
  // systems that matched neither branch, whose program is still empty.
  if (program.empty() || program.front() != '/') return {};
  return argv;
}

int RunChkdsk(int drive) { return RunCheck(drive, nullptr); }

int RunChkdskScript(int drive) { return RunCheck(drive, "Y\r\n\r\n"); }

BOOL RunDiskpartAutomount() { return TRUE; }

}  // namespace imgcore
