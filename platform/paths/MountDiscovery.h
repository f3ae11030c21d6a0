// The machine's mounted local file systems as drive letters, for the drive
// table where platform.ini does not pin them. The kernel's views are read
// under the machine root ("<root>/proc/self/mountinfo", "<root>/sys",
// "<root>/dev"), so a private root sees only the mounts its owner wrote
// there. The letters given are kept in "<state>/keepline/drive-letters"
// (StateFolder()), keyed by the file system's UUID and its mount point, so
// that a volume keeps its letter across runs and reboots and the letter of a
// volume that is gone stays its own. Called by the path tables when they are
// loaded (once per process and after ReloadPathTables); not thread-safe on
// its own (the tables hold their lock around it).
#pragma once

#include "platform/paths/PathMap.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A mounted local file system.
struct MountedVolume {
  std::string point;      // mount point as mountinfo names it, unescaped ("/media/ann/USB STICK")
  std::string folder;     // that folder on this machine (under a private root, inside it)
  std::string type;       // "ext4", "vfat", ...
  std::string device;     // its block device ("<root>/dev/sdb1"); empty when none is known
  std::string uuid;       // the file system's UUID; empty when it cannot be read
  bool removable = false;  // the disk it lies on holds removable media
  // 0 for a mounted volume; for a partition that is not mounted, its place
  // among those (from 1, in disk and partition order), which come after the
  // mounted ones when new letters are given.
  int unmountedOrder = 0;
};

// The local file systems of mountinfo text: those a block device holds
// (btrfs through the device it names), mounted at the root of the file
// system (not a bind of one of its folders), the one visible at each mount
// point, each file system once. Left out: pseudo and memory file systems
// (proc, sysfs, tmpfs, ...), overlays, network and FUSE file systems other
// than fuseblk, squashfs images (packages mounted read-only) and optical
// drives (sr), which are drives of their own kind. `root` is where /sys and
// /dev are read ("/" on the machine itself); device, UUID and the removable
// flag come from there (libblkid, else udev's /dev/disk/by-uuid).
std::vector<MountedVolume> ParseMountedVolumes(std::string_view mountinfo, const std::string& root);

// A letter given to a file system, as the state file keeps it.
struct DriveLetterRecord {
  char16_t letter = 0;
  std::string uuid;   // empty when the process that gave it could not read one
  std::string point;  // mount point when last seen
};

// Letters for `volumes` (none of them at "/", which is C:), given the
// `records` kept so far and the letters `pinned` by platform.ini:
//  - a volume takes the letter of its record: the one with its UUID (and
//    point, when two have that UUID), else, when one side knows no UUID,
//    the one of its mount point;
//  - the others, fixed before removable and each in mount point order (the
//    partitions that are not mounted after the mounted, in their order), take
//    the first letter from D to Z that is neither pinned nor kept for any
//    file system, present or not; with none left a volume gets no letter
//    (its files stay reachable through the drive whose folder holds it);
//  - a record whose letter is now pinned moves to the new letter.
// `letters[i]` is the letter of volumes[i] (0 for none); `records` is
// updated (new UUIDs and mount points seen); answers whether it changed.
bool AssignDriveLetters(const std::vector<MountedVolume>& volumes, const std::vector<char16_t>& pinned,
                        std::vector<DriveLetterRecord>* records, std::vector<char16_t>* letters);

// The state file's text and back. One line per letter:
// "<letter>\t<uuid or ->\t<mount point escaped as mountinfo does>"; lines
// that do not parse are left out.
std::vector<DriveLetterRecord> ParseDriveLetterRecords(std::string_view text);
std::string FormatDriveLetterRecords(const std::vector<DriveLetterRecord>& records);

// "<StateFolder()>/keepline/drive-letters".
std::string DriveLetterStatePath();

// A text with "\\ooo" octal escapes, as mountinfo and the state files write
// the bytes they escape, back to its bytes.
std::string UnescapeOctal(std::string_view s);

// Reads the state file `path` ("" when missing) and, when `update` answers
// a new text, replaces the file with it; the read, `update` and the write
// are one step among processes under "<path>.lock". A process that may not
// write the state folder still gets the text read, and writes nothing.
void UpdateStateFile(const std::string& path, const std::function<std::optional<std::string>(const std::string&)>& update);

// The drive table's entries for the machine's file systems beside the
// `pinned` ones of platform.ini: the volume at "/" as C: (its device and
// removable flag; only when C is not pinned), a letter for each other
// mounted volume that no pinned entry holds (same folder or device, or a
// window onto its partition of `disks`), and a window ";disk=N;partition=P"
// for each partition of `disks` with a file system the image engine reads
// (FAT, NTFS) or with none at all (a restore target) that is neither
// mounted nor held, keyed in the state file by
// its UUID and its device (in the mount point's place). A pinned window
// onto a mounted partition takes that mount point as its folder when it
// names none. Reads and, when letters changed, rewrites the state file
// under a lock, so that processes starting together agree; a process that
// may not write it still answers the same letters for the volumes it knows.
std::vector<DriveEntry> DiscoveredDriveEntries(std::vector<DriveEntry>& pinned, const std::vector<DiskEntry>& disks);

}  // namespace platform
