// The whole disks of the machine as the kernel shows them in sysfs: SCSI
// and SATA (sd), virtio (vd), NVMe, MMC cards, Xen (xvd) and loop devices
// that have a backing file; never RAM disks, zram, device-mapper targets,
// optical drives, an NVMe path hidden behind its multipath disk, the boot
// and replay areas of an MMC card, or a drive without a medium (size 0).
// Their partitions, file system types and UUIDs (which key the drive
// letters) come from libblkid's probe of the device. Disks and partitions
// are opened read-only and only read. A disk that this process may not open
// (an ordinary user, /dev/sd* being root's and the disk group's) has the
// partitions sysfs shows everyone (number, start, size, device), their file
// systems from libblkid where the partition can be read, else from udev's
// database ("E:ID_FS_TYPE=", "E:ID_FS_UUID=", "E:ID_PART_ENTRY_TYPE="); a
// disk that cannot be opened for another reason is listed without any.
#pragma once

#include "platform/paths/PathMap.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the kernel's view lies: "/sys" and "/dev" for the machine root "/",
// else "<root>/sys" and "<root>/dev", so a private machine root sees only
// the disks its test put there.
struct KernelView {
  std::string sys;
  std::string dev;
  std::string udev{};  // udev's database, "<root>/run/udev/data"
};
KernelView KernelViewOfRoot(const std::string& machineRoot);

struct DiskNumberRecord;

// The disks under `view` in a stable order: fixed disks, then removable
// ones, then loop devices; within each by family (nvme, sd, vd, xvd,
// mmcblk), then by name with numbers compared as numbers and shorter names
// first (sda, sdb, ..., sdz, sdaa; loop2 before loop10), as the kernel
// hands the names out. Numbers are left 0
// and `discovered` is set; `path` is "<view.dev>/<name>".
std::vector<DiskEntry> DiscoverDisks(const KernelView& view);

// The [disks] entries, then the discovered disks under the numbers the
// entries leave free (lowest first), leaving out a discovered disk whose
// device an entry already names. `pinned` is sorted by number. A disk of
// `held` (its number and path as a job took it) keeps that number on that
// device, and no other disk gets it: a disk found before it that comes or
// goes does not move it, a [disks] entry under its number that names
// another device gives way, and a held device no longer found stays listed
// by its path, so that opening it fails with its own error.
//
// With `records` (and `identities`, parallel to `discovered`), the
// discovered disks not held keep the numbers they were given before: each
// takes its identity's record when no entry or held disk has that number,
// and the others take the lowest number that no present disk holds and no
// record keeps for a gone disk, below kKeptDiskNumbers (the lowest that no
// present disk holds, when none is left there). `records` is updated to
// the numbers given (a number given to another disk drops the gone disk's
// record).
std::vector<DiskEntry> MergeDiscoveredDisks(std::vector<DiskEntry> pinned, std::vector<DiskEntry> discovered,
                                            const std::vector<DiskEntry>& held = {},
                                            std::vector<DiskNumberRecord>* records = nullptr,
                                            const std::vector<std::string>& identities = {});

// The [disks] entries `pinned` with the disks found under `view` merged in
// under the numbers kept in DiskNumberStatePath(), read and, when numbers
// changed, rewritten under its lock, so that processes agree and a disk
// keeps its number while others come and go; a process that may not write
// the state answers the same numbers for the disks it knows.
std::vector<DiskEntry> NumberMachineDisks(std::vector<DiskEntry> pinned, const KernelView& view,
                                          const std::vector<DiskEntry>& held);

// What a disk is known by across reloads, processes and boots, so that it
// keeps its number: for a loop device its backing file and offset; else
// udev's ID_WWN, ID_SERIAL or ID_PATH of the device; else its name under
// "<view.dev>/disk/by-path"; else its kernel name. `name` is the kernel's
// ("sda", "loop3").
std::string DiskIdentity(const KernelView& view, const std::string& name);

// A number given to a disk found on the machine, as the state file keeps it.
struct DiskNumberRecord {
  int number = 0;
  std::string identity;
};

// Numbers below this stay with a disk that is gone, so that a number a job
// took is not given to another disk. The engine's disk walks reach only the
// first dozen numbers: when none of them is free otherwise, a new disk
// takes a gone disk's number rather than one above them, where it would be
// hidden.
inline constexpr int kKeptDiskNumbers = 12;

// The state file's text and back: one line per number,
// "<number>\t<identity, space, tab, newline and backslash as \ooo>";
// lines that do not parse, and a second line of one number or identity,
// are left out.
std::vector<DiskNumberRecord> ParseDiskNumberRecords(std::string_view text);
std::string FormatDiskNumberRecords(const std::vector<DiskNumberRecord>& records);

// "<StateFolder()>/keepline/disk-numbers".
std::string DiskNumberStatePath();

// Whether two paths name one device: equal, the same block device number,
// or the same file. False when either is empty or cannot be seen.
bool SameDevice(const std::string& a, const std::string& b);

// The label of the file system on the disk or image `path` (partition
// `partition` of its table, numbered as the kernel numbers it; the whole of
// it for 0), read through libblkid; empty when it has none or cannot be read.
std::string FileSystemLabelOf(const std::string& path, int partition);

// The partition of `disks` whose block device is `device`, with its disk's
// number in *disk; nullptr when no listed partition has that device.
const DiskPartitionEntry* FindPartitionOfDevice(const std::vector<DiskEntry>& disks, const std::string& device,
                                                int* disk);

}  // namespace platform
