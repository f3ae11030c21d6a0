/*
 * Puts an empty file system on a volume by building an argument vector for mkntfs or mkfs.fat and
 * running it as a child process. FormatVolume chooses the route: a partition of a disk goes to
 * FormatPartitionRange, which formats a scratch file and copies its written extents onto the disk,
 * while another drive has its raw volume formatted in place. Both routes take an empty vector or a
 * nonzero exit status as failure. The list of search folders is shared between calls and guarded
 * by a mutex.
 */
#include "imgcore/VolumeFormatter.h"

#include "imgcore/VolumeAccess.h"
#include "imgcore/disk/DiskDevice.h"
#include "platform/core/Errors.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace imgcore {

namespace {

std::mutex g_foldersLock;
std::vector<std::string> g_folders;  // empty: the system's

// The first folder holding an executable of that name wins; an empty string means none does.
std::string FindSystemProgram(const char* name) {
  std::vector<std::string> folders;
  {
    // The list is copied under the lock, so the file checks below run without holding it.
    std::lock_guard<std::mutex> lock(g_foldersLock);
    folders = g_folders;
  }
  if (folders.empty()) folders = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  for (const std::string& folder : folders) {
    std::string path = folder + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 6144 &
// 6143 is 4096.
bool IsClusterSize(DWORD size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// Whole-file copies of a scratch file's written extents onto the disk.
DWORD CopyWrittenExtents(int scratch, ULONGLONG bytes, int disk, ULONGLONG start) {
  constexpr std::size_t kChunk = 1 << 20;
  AlignedBuffer buffer(kChunk);
  DeviceFile target;
  if (!buffer) return kImgIdsMemoryFailed;
  if (!OpenPhysicalDrive(disk, target, true)) return kImgIdsCannotWriteFile;
  off_t at = 0;
  while (static_cast<ULONGLONG>(at) < bytes) {
    // Holes are skipped, so the disk keeps its old bytes there. A file system that does not track
    // holes reports the whole file as data, and then all of it is copied.
    off_t data = ::lseek(scratch, at, SEEK_DATA);
    if (data < 0) break;  // no data after `at` (ENXIO)
    off_t hole = ::lseek(scratch, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(bytes);
    hole = std::min<off_t>(hole, static_cast<off_t>(bytes));
    for (off_t piece = data; piece < hole;) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(hole - piece, kChunk));
      const ssize_t got = ::pread(scratch, buffer.data(), n, piece);
      // A short read counts as a failure, since the extent was clamped to the volume's size and
      // should be there in full.
      if (got != static_cast<ssize_t>(n)) return kImgIdsCannotReadFile;
      // Whole sectors, and never past the partition's last one.
      const std::size_t sectors = (n + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
      if (static_cast<ULONGLONG>(piece) + sectors > bytes) return kImgIdsCannotWriteFile;
      std::size_t done = 0;
      // The partition's start is in sectors while the position in the scratch file is in bytes, so
      // only the start is multiplied.
      if (!target.WriteAt(start * kSectorBytes + static_cast<ULONGLONG>(piece), buffer.data(), sectors, &done) ||
          done != sectors)
        return kImgIdsCannotWriteFile;
      piece += static_cast<off_t>(n);
    }
    at = hole;
  }
  return 0;
}

}  // namespace

int RunFormatterProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the exec. The array
  // is built before the fork because a child of a threaded process should not allocate memory.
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
    // The child gets this fixed environment instead of the caller's, so neither the caller's PATH
    // nor its locale affects the formatter.
    static char* const kEnvironment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                         const_cast<char*>("LC_ALL=C"), nullptr};
    ::execve(args[0], args.data(), kEnvironment);
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A failed exec shows up here as status 127, and a child killed by a signal as -1; callers treat
  // both as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> FormatterCommand(const std::string& volumePath, DWORD code, DWORD clusterSize,
                                          const CString& label, const VolumePlacement* placement, DWORD fatCount,
                                          DWORD fatBits, DWORD rootEntries) {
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
    // Code 1 gives FAT16 unless fatBits is 12, kFormatFat12 gives FAT12, and the remaining codes
    // give FAT32.
    argv = {program, "-F",
            code == kFileSystemFat16 ? (fatBits == 12 ? "12" : "16") : code == kFormatFat12 ? "12" : "32"};
    // mkfs.fat counts a cluster in sectors, where mkntfs takes bytes: 4096 becomes 8.
    if (clusterSize != 0) argv.insert(argv.end(), {"-s", std::to_string(clusterSize / 512)});
    if (fatCount == 1 || fatCount == 2) argv.insert(argv.end(), {"-f", std::to_string(fatCount)});
    // A FAT32 root directory is an ordinary cluster chain without a fixed entry count, so the
    // option is left out there.
    if (rootEntries != 0 && rootEntries <= 0xFFF0 && (code == kFileSystemFat16 || code == kFormatFat12))
      argv.insert(argv.end(), {"-r", std::to_string(rootEntries)});
    if (!label.IsEmpty()) argv.insert(argv.end(), {"-n", platform::ToUtf8(label.str())});
    // Only the hidden sectors: with a geometry mkfs.fat would round the
    // volume down to whole tracks.
    if (placement) argv.insert(argv.end(), {"-h", std::to_string(placement->hiddenSectors)});
  }
  argv.push_back(volumePath);
  return argv;
}

DWORD FormatPartitionRange(int disk, ULONGLONG start, ULONGLONG count, DWORD code, DWORD clusterBytes,
                           const CString& label, DWORD fatCount, DWORD fatBits, DWORD rootEntries) {
  // An unusable size falls back to the formatter's default here, whereas FormatVolume refuses it.
  if (clusterBytes < 512 || clusterBytes > 65536 || (clusterBytes & (clusterBytes - 1)) != 0) clusterBytes = 0;
  std::error_code ec;
  // mkdtemp replaces the X characters in this string itself, so afterwards it holds the real
  // folder name.
  std::string folder = (std::filesystem::temp_directory_path(ec) / "keepline-format-XXXXXX").string();
  if (ec || ::mkdtemp(folder.data()) == nullptr) return kImgIdsCannotCreateFile;
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeFolder{folder};
  const std::string scratchPath = folder + "/volume";
  const ULONGLONG bytes = count * kSectorBytes;
  const int scratch = ::open(scratchPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (scratch < 0) return kImgIdsCannotCreateFile;
  // Declared after removeFolder and so destroyed first: on each return from here on, the file is
  // closed before its folder is removed.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeScratch{scratch};
  // Extending the empty file gives the formatter the partition's full size without writing data,
  // which lets CopyWrittenExtents tell written parts from untouched ones.
  if (::ftruncate(scratch, static_cast<off_t>(bytes)) != 0) return kImgIdsCannotCreateFile;
  VolumePlacement place;
  place.hiddenSectors = start;
  place.heads = kGeometryHeads;
  place.sectorsPerTrack = kGeometrySectorsPerTrack;
  const auto argv = FormatterCommand(scratchPath, code, clusterBytes, label, &place, fatCount, fatBits, rootEntries);
  // The disk is not opened for writing until the formatter has succeeded, so a failure up to here
  // leaves the partition as it was.
  if (argv.empty() || RunFormatterProgram(argv) != 0) return kImgIdsInitializeFailed;
  return CopyWrittenExtents(scratch, bytes, disk, start);
}

std::string MissingFormatterLine(DWORD code) {
  const bool ntfs = code == kFileSystemNtfs;
  const char* program = ntfs ? "mkntfs" : "mkfs.fat";
  // This is the same search FormatterCommand makes, so both agree on whether the program is
  // installed.
  if (!FindSystemProgram(program).empty()) return std::string();
  const char* package = ntfs ? "ntfs-3g" : "dosfstools";
  const char* system = ntfs ? "NTFS" : code == kFileSystemFat16 || code == kFormatFat12 ? "FAT" : "FAT32";
  return std::string("Formatting the target as ") + system + " needs " + program +
         ", which is not installed: install the " + package + " package (apt-get install " + package +
         ") and run the job again.";
}

void SetFormatterFolders(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> lock(g_foldersLock);
  g_folders = std::move(folders);
}

int FormatVolume(VolumeFormatRecord& volume, DWORD code, DWORD clusterSize, DWORD fatCount, DWORD fatBits,
                 DWORD rootEntries) {
  // kFormatFat12 would also become FAT32 here; a FAT12 volume is requested with code 1 and fatBits
  // 12, and is still named FAT16 in the record.
  if (code != kFileSystemFat16 && code != kFileSystemNtfs) code = kFileSystemFat32;
  const char* name = code == kFileSystemFat16 ? "FAT16   " : code == kFileSystemNtfs ? "NTFS    " : "FAT32   ";
  // Exactly eight characters are copied, without a terminating NUL. The name is set before the
  // checks below, so it does not show that the format succeeded.
  std::memcpy(volume.fileSystemName, name, sizeof volume.fileSystemName);
  if (clusterSize != 0 && !IsClusterSize(clusterSize)) return 0;
  // A partition of a disk: the formatter would take the whole disk for the
  // volume, so it writes a scratch file of the partition's size instead.
  if (const auto window = DriveVolumeWindow(volume.driveNumber); window && window->disk >= 0) {
    return FormatPartitionRange(window->disk, window->offset / kSectorBytes, window->length / kSectorBytes, code,
                                clusterSize, volume.label, fatCount, fatBits, rootEntries) == 0
               ? 1
               : 0;
  }
  auto raw = RawVolumePath(volume.driveNumber);
  if (!raw) return 0;
  // No placement is passed, so the hidden-sector and geometry options are left out.
  std::vector<std::string> argv =
      FormatterCommand(*raw, code, clusterSize, volume.label, nullptr, fatCount, fatBits, rootEntries);
  if (argv.empty()) return 0;
  return RunFormatterProgram(argv) == 0 ? 1 : 0;
}

}  // namespace imgcore
