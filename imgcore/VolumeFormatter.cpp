#include "imgcore/VolumeFormatter.h"

#include "imgcore/VolumeAccess.h"
#include "platform/core/Errors.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace imgcore {

namespace {

std::string FindSystemProgram(const char* name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

bool IsClusterSize(DWORD size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

}  // namespace

int RunFormatterProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    static char* const kEnvironment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                         const_cast<char*>("LC_ALL=C"), nullptr};
    ::execve(args[0], args.data(), kEnvironment);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> FormatterCommand(const std::string& volumePath, DWORD code, DWORD clusterSize,
                                          const CString& label, const VolumePlacement* placement) {
  std::vector<std::string> argv;
  // Only an absolute path: it can never read as an option (mkntfs takes no "--").
  if (volumePath.empty() || volumePath.front() != '/') return argv;
  if (code == kFileSystemNtfs) {
    std::string program = FindSystemProgram("mkntfs");
    if (program.empty()) return argv;
    // -F: the volume may be an image file rather than a block device.
    argv = {program, "-Q", "-F"};
    if (clusterSize != 0) argv.insert(argv.end(), {"-c", std::to_string(clusterSize)});
    if (!label.IsEmpty()) argv.insert(argv.end(), {"-L", platform::ToUtf8(label.str())});
    if (placement)
      argv.insert(argv.end(), {"-p", std::to_string(placement->hiddenSectors), "-H", std::to_string(placement->heads),
                               "-S", std::to_string(placement->sectorsPerTrack)});
  } else {
    std::string program = FindSystemProgram("mkfs.fat");
    if (program.empty()) return argv;
    argv = {program, "-F", code == kFileSystemFat16 ? "16" : "32"};
    if (clusterSize != 0) argv.insert(argv.end(), {"-s", std::to_string(clusterSize / 512)});
    if (!label.IsEmpty()) argv.insert(argv.end(), {"-n", platform::ToUtf8(label.str())});
    // Only the hidden sectors: with a geometry mkfs.fat would round the
    // volume down to whole tracks.
    if (placement) argv.insert(argv.end(), {"-h", std::to_string(placement->hiddenSectors)});
  }
  argv.push_back(volumePath);
  return argv;
}

int FormatVolume(VolumeFormatRecord& volume, DWORD code, DWORD clusterSize) {
  if (code != kFileSystemFat16 && code != kFileSystemNtfs) code = kFileSystemFat32;
  const char* name = code == kFileSystemFat16 ? "FAT16   " : code == kFileSystemNtfs ? "NTFS    " : "FAT32   ";
  std::memcpy(volume.fileSystemName, name, sizeof volume.fileSystemName);
  if (clusterSize != 0 && !IsClusterSize(clusterSize)) return 0;
  auto raw = RawVolumePath(volume.driveNumber);
  if (!raw) return 0;
  std::vector<std::string> argv = FormatterCommand(*raw, code, clusterSize, volume.label);
  if (argv.empty()) return 0;
  return RunFormatterProgram(argv) == 0 ? 1 : 0;
}

}  // namespace imgcore
