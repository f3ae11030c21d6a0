// The machine root and the translation between the Windows-form paths that
// the system keeps everywhere ("C:\Data\a.txt", "\\host\share\x") and the
// Linux paths of the system calls, through the drive, UNC and disk tables of
// "<root>/etc/keepline/platform.ini". Thread-safe; the tables are read once
// per process and again after ReloadPathTables().
//
// platform.ini (UTF-8 or UTF-16LE; names compare without regard to case;
// comments are whole lines starting with ";"):
//
//   [drives]
//   ; letter (or "C:") = Linux folder of the drive's root, then optional
//   ; ";image=<file>" or ";device=<block device>" for raw volume access
//   ; (the whole file or device is the volume), or ";disk=<n>;partition=<p>"
//   ; for a window onto partition p of disk n of [disks], numbered as Linux
//   ; numbers them (1 to 4 the slots of the master boot record, 5 and on the
//   ; logical drives in chain order; its place comes from the disk's tables
//   ; each time the volume is opened); an empty folder gives raw access
//   ; only; ";optical=<folder>" makes the letter a simulated optical drive
//   ; whose discs live in that folder; ";burn=<libburn address>" makes it
//   ; a real optical drive through libburn ("/dev/sr0", or "stdio:<file>"
//   ; for a pseudo drive that writes to that file, a relative file under
//   ; the machine root); ";removable" marks a drive of removable media
//   C=/
//   D=/srv/d;image=/x/d.img
//   E=/mnt/e;device=/dev/sdb1
//   F=;image=/x/f.img
//   G=;optical=/var/lib/discs/g
//   W=;burn=/dev/sr0
//   H=;disk=0;partition=5
//   R=/media/stick;removable
//   [unc]
//   \\host\share=/mnt/x
//   [disks]
//   ; physical disk number = block device or disk image file
//   0=/dev/sda
//
// The disks of the machine itself (DiskDiscovery.h) follow the [disks]
// entries under the numbers they leave free, each keeping the number it was
// given across reloads and processes; a disk that an entry names already is
// not listed twice.
// A folder or file that does not start with "/" lies under the machine root.
// Paths in the table cannot contain ";". Entries that do not parse (a key
// that is no letter, an unknown option) are skipped. C: is "/" unless
// [drives] names it.
//
// The letters [drives] leaves free go to the machine's mounted local file
// systems (MountDiscovery.h: from "<root>/proc/self/mountinfo", so a private
// root has none unless its owner writes one): C: is the one at "/" (its
// device and removable flag) unless pinned, and each other gets a letter
// from D to Z that stays its own across runs, with its mount point as
// folder, its block device for raw access and ";removable" from sysfs.
// Pinned letters win and the discovered fill the rest, rather than a pin
// turning discovery off: a person who pins one stick to R: keeps every
// other volume's letter. A volume whose mount point or device a pinned
// entry names, or whose partition a pinned window is, gets no second
// letter. A FAT or NTFS partition of a disk of the disk table that is not
// mounted gets a letter too, as a window onto that partition with no
// folder, so that the image engine reaches it through its disk.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// $KEEPLINE_ROOT, or "/" when unset; never ends in '/' unless it is "/".
std::string MachineRoot();
// "<root>/<relative>" with exactly one separator between them.
std::string UnderMachineRoot(std::string_view relative);
// "<root>/etc/keepline", "<root>/var/lib", "<root>/run/keepline".
std::string ConfigFolder();
std::string StateFolder();
std::string RuntimeFolder();
// "<root>/etc/keepline/platform.ini".
std::string PlatformIniPath();

struct DriveEntry {
  char16_t letter = 0;      // 'A'..'Z'
  std::string folder;       // Linux folder the letter's root maps to
  std::string device;       // optional block device for raw volume access
  std::string image;        // optional image file for raw volume access
  std::string optical;      // optional folder of a simulated optical drive
  std::string burn;         // optional libburn address of a real optical drive
  int disk = -1;            // with partition: a window onto a partition of this disk
  int partition = 0;        // 1..4 primary slots, 5.. logical drives in chain order
  bool removable = false;   // removable media (GetDriveType answers 2)
};

struct UncEntry {
  CString share;            // "\\host\share", as written in the table
  std::string folder;       // where that share is mounted
};

// A partition of a disk found on the machine, as the kernel numbers it.
struct DiskPartitionEntry {
  int number = 0;               // 1..4 the slots of the master boot record, 5.. logical drives
  std::uint64_t start = 0;      // bytes from the disk's start
  std::uint64_t size = 0;       // bytes
  std::string device;           // its block device ("/dev/sda1"), empty when it has none
  std::string fileSystem;       // "vfat", "ntfs", "ext4", ...; empty when none is recognised
  std::string uuid{};           // the file system's UUID; empty when it has none
  int tableType = 0;            // its type in a master boot record (0x0c, 0x07, ...); 0 when unknown
  std::string label{};          // the file system's label; empty when it has none
};

struct DiskEntry {
  int number = 0;           // physical disk number
  std::string path;         // block device or disk image file
  // Filled for the disks found on the machine; a [disks] entry has none of
  // them. (Every field has an initializer: callers list just the first two.)
  bool discovered = false;
  std::uint64_t size = 0;   // bytes
  std::string model{};      // the kernel's model name, may be empty
  bool removable = false;   // the kernel's removable flag
  std::vector<DiskPartitionEntry> partitions{};  // in the kernel's order
};

// The tables as read from platform.ini ([drives], [unc], [disks]), with the
// discovered drives beside [drives]; C maps to "/" when [drives] does not
// name it; the disk table also holds the disks found on the machine.
std::vector<DriveEntry> DriveTable();
std::vector<UncEntry> UncTable();
std::vector<DiskEntry> DiskTable();
std::optional<DriveEntry> FindDrive(char16_t letter);
std::optional<DiskEntry> FindDisk(int number);
void ReloadPathTables();

// Keeps disk `number` on the device it names when the hold is taken, for
// as long as the hold lives: the tables this process loads meanwhile give
// that number to that device only (see MergeDiscoveredDisks). The disks
// found on the machine keep their numbers, but a [disks] entry written
// meanwhile, or a gone disk's number given to a new one, would otherwise
// move it, and a job that reloads the tables part way would reach another
// disk, or none, under the number it began with. Holds of one number nest.
class DiskHold {
 public:
  explicit DiskHold(int number);
  ~DiskHold();
  DiskHold(const DiskHold&) = delete;
  DiskHold& operator=(const DiskHold&) = delete;
  // The disk's device or image as the table gave it; empty when it had no
  // disk of that number (nothing is held then).
  const std::string& path() const { return m_path; }

 private:
  int m_number;
  std::string m_path;
};

// Windows form to Linux path. Accepts "C:\a\b", "C:/a/b", "\\host\share\a",
// "\\?\C:\a". Components that do not exist with the exact spelling are
// resolved case-insensitively against the directory (the first match in
// directory order wins, FindNameNoCase); components that do not exist at all are kept as
// written, so the answer also serves for files about to be created. Fails
// (nullopt, last error 3 or 123) for an unmapped drive or share, a relative
// path, or a path with a NUL.
std::optional<std::string> ToLinuxPath(std::u16string_view windowsPath);
// The same; *absent tells that no entry of that name exists, in any case
// (the answer is the path as written): a caller need not look again.
std::optional<std::string> ToLinuxPath(std::u16string_view windowsPath, bool* absent);

// The same mapping with every component taken exactly as written, for
// names read from a set, a catalog or a listing: on Linux two names that
// differ only in case are two entries, and such a name means the one it spells.
std::optional<std::string> ToLinuxPathExact(std::u16string_view windowsPath);

// Every entry of the Linux folder `folder` that equals `name` without regard
// to case: the exact one first when it exists, the others in byte order. For
// a name a person or a job file gives, which selects all of them. Lists the
// folder (only asked once per selected name, never per file).
std::vector<std::string> FindNamesNoCase(const std::string& folder, std::u16string_view name);

// The entry of the Linux folder `folder` that equals `name` without regard
// to case (the first in directory order), or nullopt when there is none.
// Answers from a per-folder index of folded names that is checked against
// the folder's stamp (identity, change and write times, size, links), so
// that a lookup costs no listing while the folder is unchanged or changed
// only by this process through the calls below.
std::optional<std::string> FindNameNoCase(const std::string& folder, std::u16string_view name);
// This process made or removed the entry `name` of `folder` (Linux paths):
// the folder's index, when there is one, takes the change and the folder's
// new stamp. Code that creates, renames or removes entries without going
// through the file layer calls these after each change that succeeded.
// `folderFd`, when given, holds the folder (opened from `folder`, e.g. the
// one the change was made in): its stamp is read from it, without a walk.
void NoteNameAdded(const std::string& folder, std::string_view name, int folderFd = -1);
void NoteNameRemoved(const std::string& folder, std::string_view name);
void NotePathAdded(const std::string& linuxPath);
void NotePathRemoved(const std::string& linuxPath);
// The entry `from` of `folder` was renamed to `to` in the same folder
// (replacing any entry of that name): both changes with one new stamp.
void NoteNameRenamed(const std::string& folder, std::string_view from, std::string_view to, int folderFd = -1);
// Folder listings the path layer has made in this process (for tests and
// diagnostics).
std::uint64_t FolderListingCount();

// Linux path to Windows form through the longest matching table folder
// ("/" for C: gives "C:\..."); nullopt when no table entry covers it.
std::optional<CString> ToWindowsPath(std::string_view linuxPath);

// Case-insensitive Windows file-name pattern match ('*', '?'; "*.*" matches
// names without a dot too, as FindFirstFile does).
bool MatchPattern(std::u16string_view pattern, std::u16string_view name);

}  // namespace platform
