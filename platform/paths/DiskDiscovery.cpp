/*
 * Finds the machine's whole disks and their partitions and gives each disk a number that is
 * remembered in a state file. NumberMachineDisks ties the steps together: DiscoverDisks lists and
 * sorts what sysfs shows, DiskIdentity tells what each disk is known by, and MergeDiscoveredDisks
 * fits the disks in beside the pinned and held entries. Partitions and file systems are read with
 * blkid from the opened device, or from sysfs and udev where opening the disk is denied. The
 * folders read come from a KernelView, so the same code works on the running machine and on a
 * private root.
 */
#include "platform/paths/DiskDiscovery.h"

#include "platform/paths/MountDiscovery.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace platform {
namespace {

// A file that can't be read gives the same empty text as an empty one, so callers treat a missing
// attribute as having no value. Sysfs ends its values with a newline, which would make comparisons
// such as == "1" and AllDigits fail if it stayed.
std::string ReadSysText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool AllLetters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
bool StartsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

std::uint64_t ParseCount(const std::string& text) {
  // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so stoull can't
  // throw. Longer, empty or non-numeric text gives 0, which callers take as no usable value.
  if (!AllDigits(text) || text.size() > 19) return 0;
  return std::stoull(text);
}

// The driver families of whole disks, in the order they are listed; -1
// for a name that is no whole disk.
constexpr int kLoopFamily = 5;
// The result is also the sort key within a group in DiscoverDisks, so changing a value changes the
// order in which new disks are numbered.
int FamilyOfName(const std::string& name) {
  if (StartsWith(name, "nvme")) {
    // nvme<ctrl>n<ns>; nvme<subsys>c<ctrl>n<ns> is a hidden path of a multipath disk.
    const std::string_view rest = std::string_view(name).substr(4);
    // "nvme0n1" leaves "0n1", digits on both sides of the n, and is a disk. "nvme0c1n1" leaves
    // "0c1" before the n and is refused.
    const std::size_t n = rest.find('n');
    return n != std::string_view::npos && AllDigits(rest.substr(0, n)) && AllDigits(rest.substr(n + 1)) ? 0 : -1;
  }
  const std::pair<const char*, int> lettered[] = {{"sd", 1}, {"vd", 2}, {"xvd", 3}};
  for (const auto& [head, family] : lettered)
    if (StartsWith(name, head) && AllLetters(std::string_view(name).substr(std::strlen(head)))) return family;
  // Not mmcblk0boot0 or mmcblk0rpmb: areas of the card, not disks.
  if (StartsWith(name, "mmcblk") && AllDigits(std::string_view(name).substr(6))) return 4;
  if (StartsWith(name, "loop") && AllDigits(std::string_view(name).substr(4))) return kLoopFamily;
  return -1;
}

// Names with their digit runs compared as numbers; a shorter letter run
// first, so sdz comes before sdaa as the kernel hands them out.
bool NaturalLess(const std::string& a, const std::string& b) {
  // Each pass takes one run of digits or of other characters from both names, and the first
  // differing run decides.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    std::size_t ei = i, ej = j;
    while (ei < a.size() && (std::isdigit(static_cast<unsigned char>(a[ei])) != 0) == da) ++ei;
    while (ej < b.size() && (std::isdigit(static_cast<unsigned char>(b[ej])) != 0) == db) ++ej;
    std::string_view ra(a.data() + i, ei - i), rb(b.data() + j, ej - j);
    // Where one name has a digit and the other does not, the one without the digit comes first.
    if (da != db) return da < db;
    if (da) {
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
    }
    // With leading zeros gone, the longer digit run is the larger number, and runs of equal length
    // compare as text in number order. So nvme0n2 comes before nvme0n10, and no run is converted,
    // so none can overflow.
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    i = ei;
    j = ej;
  }
  return a.size() - i < b.size() - j;
}

// The partition entries of sysfs below the disk: number -> its name.
std::vector<std::pair<int, std::string>> SysPartitions(const std::string& diskFolder) {
  // A subfolder counts as a partition if it has a numeric "partition" file; other entries of the
  // disk's folder give empty text there and drop out. The list is in readdir order, which is not
  // sorted.
  std::vector<std::pair<int, std::string>> out;
  DIR* dir = ::opendir(diskFolder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string number = ReadSysText(diskFolder + "/" + name + "/partition");
    // Fewer than six digits means 99999 at most, so stoi can't throw.
    if (AllDigits(number) && number.size() < 6) out.emplace_back(std::stoi(number), name);
  }
  ::closedir(dir);
  return out;
}

// The file system's type, UUID (the key of its drive letter) and label.
void ProbeFileSystem(int fd, DiskPartitionEntry& entry) {
  // Reads only the window of entry.start and entry.size, in bytes from the start of `fd`. On
  // failure, or when blkid finds nothing, the entry's fields stay as they were.
  blkid_probe probe = blkid_new_probe();
  if (!probe) return;
  if (blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(entry.start),
                             static_cast<blkid_loff_t>(entry.size)) == 0) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
    blkid_probe_enable_partitions(probe, 0);
    // The safe probe also fails when several conflicting signatures are found, so an ambiguous
    // file system is left unnamed and not guessed.
    if (blkid_do_safeprobe(probe) == 0) {
      for (auto [name, out] : {std::pair{"TYPE", &entry.fileSystem}, std::pair{"UUID", &entry.uuid},
                               std::pair{"LABEL", &entry.label}}) {
        const char* value = nullptr;
        std::size_t length = 0;
        // The length blkid gives for a text value counts its closing NUL, which strnlen leaves out
        // of the string.
        if (blkid_probe_lookup_value(probe, name, &value, &length) == 0 && value)
          out->assign(value, strnlen(value, length));
      }
    }
  }
  blkid_free_probe(probe);
}

// What udev's database holds for the device "<major>:<minor>": its
// "E:KEY=value" lines by key.
std::map<std::string, std::string> UdevProperties(const std::string& udevFolder, const std::string& devNumbers) {
  // A missing database file gives an empty map, so callers need only look up keys.
  std::map<std::string, std::string> out;
  if (udevFolder.empty() || devNumbers.find('/') != std::string::npos) return out;
  std::ifstream in(udevFolder + "/b" + devNumbers);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("E:", 0) != 0) continue;
    // The first = splits the line, so a value may hold more of them. "E:ID_WWN=0x5" has it at 8
    // and gives the key of 6 characters from position 2, "ID_WWN". A repeated key keeps its first
    // value.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
  }
  return out;
}

// Type 0, an entry whose type is not known, is not among these, which is why SysfsPartitions also
// goes by the size.
bool IsExtendedType(int type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// The partitions as sysfs shows them to everyone, for a disk this process
// may not open; their file systems from the partition itself where it can
// be read, else from udev.
void SysfsPartitions(const std::string& sysFolder, const std::string& devFolder, const std::string& udevFolder,
                     DiskEntry& disk) {
  auto parts = SysPartitions(sysFolder);
  // Sorted by partition number, since the folder's own order is arbitrary.
  std::sort(parts.begin(), parts.end());
  for (const auto& [number, name] : parts) {
    const std::string folder = sysFolder + "/" + name;
    const std::uint64_t start = ParseCount(ReadSysText(folder + "/start"));
    const std::uint64_t sectors = ParseCount(ReadSysText(folder + "/size"));
    // The limit is 2^54 - 1 sectors, so the byte values below stay under 2^63. They then also fit
    // the signed offsets that ProbeFileSystem casts them to.
    if (start == 0 || sectors == 0 || start > (~std::uint64_t{0} >> 10) || sectors > (~std::uint64_t{0} >> 10)) continue;
    DiskPartitionEntry entry;
    entry.number = number;
    entry.start = start * 512;
    entry.size = sectors * 512;
    // The first test makes sure that disk.size - entry.start can't wrap, and the subtraction
    // avoids a sum of start and size. A disk size of 0 means unknown and skips the check.
    if (disk.size != 0 && (entry.start >= disk.size || entry.size > disk.size - entry.start)) continue;
    entry.device = devFolder + "/" + name;
    const auto udev = UdevProperties(udevFolder, ReadSysText(folder + "/dev"));
    // An MBR type is short, such as "0x83", and is read as hex. A GPT type is a long GUID, fails
    // the length test and leaves tableType unset.
    if (auto it = udev.find("ID_PART_ENTRY_TYPE"); it != udev.end() && it->second.size() <= 4)
      entry.tableType = static_cast<int>(std::strtol(it->second.c_str(), nullptr, 16));
    // An extended container shows as 1 KiB, the link to its first logical drive.
    if (IsExtendedType(entry.tableType) || (entry.tableType == 0 && sectors <= 2)) continue;
    const int fd = ::open(entry.device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      DiskPartitionEntry probed = entry;
      // The partition's own device begins at its first byte, so the probe starts at 0. The copy
      // lets `entry` keep its offset on the disk.
      probed.start = 0;
      ProbeFileSystem(fd, probed);
      ::close(fd);
      // Once the partition could be opened, the probe's answer stands even if it is empty; udev is
      // asked only when the open fails.
      entry.fileSystem = probed.fileSystem;
      entry.uuid = probed.uuid;
      entry.label = probed.label;
    } else {
      if (auto it = udev.find("ID_FS_TYPE"); it != udev.end()) entry.fileSystem = it->second;
      if (auto it = udev.find("ID_FS_UUID"); it != udev.end()) entry.uuid = it->second;
      if (auto it = udev.find("ID_FS_LABEL"); it != udev.end()) entry.label = it->second;
    }
    disk.partitions.push_back(std::move(entry));
  }
}

// The partitions of the table on the device, each with its file system.
// Extended containers hold no file system of their own and are left out.
void ProbePartitions(const std::string& sysFolder, const std::string& devFolder, const std::string& udevFolder,
                     DiskEntry& disk) {
  const int fd = ::open(disk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a refusal for lack of rights turns to sysfs. With any other error, such as a device
    // node that is not there, the disk stays without partitions.
    if (errno == EACCES || errno == EPERM) SysfsPartitions(sysFolder, devFolder, udevFolder, disk);
    return;
  }
  blkid_probe probe = blkid_new_probe();
  if (probe && blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    // This probe reads only the partition table; the file systems are probed one by one in the
    // loop below, each within its own range.
    blkid_probe_enable_superblocks(probe, 0);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    const auto sysParts = SysPartitions(sysFolder);
    // Only a whole list answers: an error leaves the disk without partitions.
    if (blkid_partlist list = blkid_do_safeprobe(probe) == 0 ? blkid_probe_get_partitions(probe) : nullptr) {
      const int count = blkid_partlist_numof_partitions(list);
      for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        if (!part || blkid_partition_is_extended(part)) continue;
        const blkid_loff_t start = blkid_partition_get_start(part), size = blkid_partition_get_size(part);
        if (start < 0 || size <= 0) continue;
        DiskPartitionEntry entry;
        entry.number = blkid_partition_get_partno(part);
        // blkid counts in sectors of 512 bytes whatever the disk's own sector size is, so the
        // factor is fixed.
        entry.start = static_cast<std::uint64_t>(start) * 512;
        entry.size = static_cast<std::uint64_t>(size) * 512;
        entry.tableType = blkid_partition_get_type(part);
        // A partition lying past the disk's end has no file system to read.
        if (disk.size != 0 && (entry.start >= disk.size || entry.size > disk.size - entry.start)) continue;
        // The name is looked up by number because its form differs between drivers, as in sda1 and
        // nvme0n1p1. If sysfs has no such number, the device stays unset, but the file system can
        // still be read through the disk's descriptor.
        for (const auto& [number, name] : sysParts)
          if (number == entry.number) entry.device = devFolder + "/" + name;
        ProbeFileSystem(fd, entry);
        disk.partitions.push_back(std::move(entry));
      }
    }
  }
  if (probe) blkid_free_probe(probe);
  ::close(fd);
}

}  // namespace

// stat follows links, so /dev/sda and a link to it under /dev/disk are the same device. Block
// devices compare by device number, since two nodes for one disk can have different inodes; other
// files, such as disk images, compare by inode. An empty path matches nothing, not even another
// empty one, and a path that can't be read matches only its own text.
bool SameDevice(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The result points into `disks` and is valid only while that vector and its partition lists are
// unchanged. `disk` may be null and is written only when a partition is found.
const DiskPartitionEntry* FindPartitionOfDevice(const std::vector<DiskEntry>& disks, const std::string& device,
                                                int* disk) {
  if (device.empty()) return nullptr;
  for (const DiskEntry& d : disks)
    for (const DiskPartitionEntry& p : d.partitions)
      if (SameDevice(p.device, device)) {
        if (disk) *disk = d.number;
        return &p;
      }
  return nullptr;
}

std::string FileSystemLabelOf(const std::string& path, int partition) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  DiskPartitionEntry entry;
  // A partition of 0 or less skips the table search, and the probe runs with the entry's default
  // range. With a positive number that the table doesn't have, nothing is probed and the label
  // comes back empty.
  bool found = partition <= 0;
  if (!found) {
    blkid_probe probe = blkid_new_probe();
    if (probe && blkid_probe_set_device(probe, fd, 0, 0) == 0) {
      blkid_probe_enable_superblocks(probe, 0);
      blkid_probe_enable_partitions(probe, 1);
      if (blkid_partlist list = blkid_do_safeprobe(probe) == 0 ? blkid_probe_get_partitions(probe) : nullptr) {
        const int count = blkid_partlist_numof_partitions(list);
        for (int i = 0; i < count && !found; ++i) {
          blkid_partition part = blkid_partlist_get_partition(list, i);
          if (!part || blkid_partition_is_extended(part) || blkid_partition_get_partno(part) != partition) continue;
          const blkid_loff_t start = blkid_partition_get_start(part), size = blkid_partition_get_size(part);
          if (start < 0 || size <= 0) continue;
          entry.start = static_cast<std::uint64_t>(start) * 512;
          entry.size = static_cast<std::uint64_t>(size) * 512;
          found = true;
        }
      }
    }
    if (probe) blkid_free_probe(probe);
  }
  if (found) ProbeFileSystem(fd, entry);
  ::close(fd);
  return entry.label;
}

KernelView KernelViewOfRoot(const std::string& machineRoot) {
  // An empty root or "/" means the running machine. Any other root has its own trees, so "/tmp/r"
  // is read at "/tmp/r/sys", "/tmp/r/dev" and "/tmp/r/run/udev/data".
  if (machineRoot.empty() || machineRoot == "/") return {"/sys", "/dev", "/run/udev/data"};
  return {machineRoot + "/sys", machineRoot + "/dev", machineRoot + "/run/udev/data"};
}

// Works in two passes: the first collects and sorts the disks from sysfs, the second reads their
// partitions. The entries come back without a final number, but their order matters, as
// MergeDiscoveredDisks gives the lowest free numbers to the first ones.
std::vector<DiskEntry> DiscoverDisks(const KernelView& view) {
  struct Found {
    int group = 0;  // 0 fixed, 1 removable, 2 loop
    int family = 0;
    std::string name;
    DiskEntry entry;
  };
  std::vector<Found> found;
  const std::string block = view.sys + "/block";
  DIR* dir = ::opendir(block.c_str());
  if (!dir) return {};
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const int family = FamilyOfName(name);
    if (family < 0) continue;
    const std::string folder = block + "/" + name;
    // A loop device without a backing file is unattached.
    if (family == kLoopFamily && ReadSysText(folder + "/loop/backing_file").empty()) continue;
    const std::uint64_t sectors = ParseCount(ReadSysText(folder + "/size"));
    // The limit is 2^55 - 1 sectors, the most whose size in bytes still fits in 64 bits.
    if (sectors == 0 || sectors > (~std::uint64_t{0} >> 9)) continue;  // no medium, or nonsense
    Found f;
    f.name = name;
    f.entry.path = view.dev + "/" + name;
    f.entry.discovered = true;
    f.entry.size = sectors * 512;
    f.entry.removable = ReadSysText(folder + "/removable") == "1";
    f.entry.model = ReadSysText(folder + "/device/model");
    if (f.entry.model.empty()) f.entry.model = ReadSysText(folder + "/device/name");  // MMC cards
    // A loop device goes to the last group whatever its removable flag says.
    f.group = family == kLoopFamily ? 2 : f.entry.removable ? 1 : 0;
    f.family = family;
    found.push_back(std::move(f));
  }
  ::closedir(dir);
  // With sda and nvme0n1 fixed, sdb removable and loop0 attached, the order is nvme0n1, sda, sdb,
  // loop0: the group goes first, then the family, then the name.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.family != b.family) return a.family < b.family;
    return NaturalLess(a.name, b.name);
  });
  std::vector<DiskEntry> out;
  out.reserve(found.size());
  for (auto& f : found) {
    ProbePartitions(block + "/" + f.name, view.dev, view.udev, f.entry);
    out.push_back(std::move(f.entry));
  }
  return out;
}

// Pinned entries keep their numbers unless a held disk needs one, held disks keep theirs, and the
// other discovered disks are numbered around them. Without `records`, or if `identities` doesn't
// match `discovered` one to one, the numbers are given by order alone and nothing is remembered.
std::vector<DiskEntry> MergeDiscoveredDisks(std::vector<DiskEntry> pinned, std::vector<DiskEntry> discovered,
                                            const std::vector<DiskEntry>& held, std::vector<DiskNumberRecord>* records,
                                            const std::vector<std::string>& identities) {
  // A held disk that its [disks] entry still names stays that entry; any
  // other entry under a held number gives way for the hold's time.
  std::vector<const DiskEntry*> toPlace;
  for (const auto& h : held) {
    const auto same =
        std::find_if(pinned.begin(), pinned.end(), [&](const DiskEntry& p) { return p.number == h.number; });
    if (same != pinned.end() && (same->path == h.path || SameDevice(same->path, h.path))) continue;
    if (same != pinned.end()) pinned.erase(same);
    // If two holds name the same number, the first one gets the place.
    if (std::none_of(toPlace.begin(), toPlace.end(), [&](const DiskEntry* p) { return p->number == h.number; }))
      toPlace.push_back(&h);
  }
  // The places of the other held disks in `pinned`, each filled by its
  // device as found now.
  std::vector<std::pair<std::size_t, std::string>> heldAt;
  for (const DiskEntry* h : toPlace) {
    // This bare entry stays in the result if the held device is not discovered below, so the
    // number remains taken while the hold lasts.
    DiskEntry entry;
    entry.number = h->number;
    entry.path = h->path;
    // The place is kept as an index because push_back may move the entries. Nothing is erased from
    // `pinned` after this point, so the indexes stay right.
    heldAt.emplace_back(pinned.size(), h->path);
    pinned.push_back(std::move(entry));
  }
  std::set<int> used;
  for (const auto& d : pinned) used.insert(d.number);
  const std::size_t pinnedCount = pinned.size();
  const bool keep = records && identities.size() == discovered.size();
  // The numbers given here by identity, to be kept in `records`.
  std::vector<DiskNumberRecord> given;
  // The discovered disks still to be numbered, by their index.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    DiskEntry& d = discovered[i];
    const auto heldPlace = std::find_if(heldAt.begin(), heldAt.end(), [&](const auto& at) {
      return at.second == d.path || SameDevice(at.second, d.path);
    });
    if (heldPlace != heldAt.end()) {
      d.number = pinned[heldPlace->first].number;
      // The entry keeps the hold's number and path, while its size, model and partitions are those
      // just discovered.
      d.path = heldPlace->second;
      if (keep) given.push_back({d.number, identities[i]});
      pinned[heldPlace->first] = std::move(d);
      // A filled place is taken off the list, so no second disk can overwrite it.
      heldAt.erase(heldPlace);
      continue;
    }
    // A disk that a pinned entry already names is not added again; the pinned entry stands as it
    // is, and no number is given or recorded for it here.
    const bool named = std::any_of(pinned.begin(), pinned.begin() + static_cast<std::ptrdiff_t>(pinnedCount),
                                   [&](const DiskEntry& p) { return SameDevice(p.path, d.path); });
    if (!named) open.push_back(i);
  }
  std::vector<int> numberOf(discovered.size(), -1);
  // A disk seen before takes its number back first, so that a disk that
  // comes earlier in the kernel's order cannot take it.
  if (keep) {
    for (std::size_t i : open) {
      for (const DiskNumberRecord& r : *records) {
        // A remembered number that a pinned, held or earlier disk already uses is passed over. The
        // disk then gets a new number below, and its record changes with it.
        if (r.identity != identities[i] || used.count(r.number)) continue;
        numberOf[i] = r.number;
        used.insert(r.number);
        break;
      }
    }
  }
  std::set<int> kept;
  if (keep)
    for (const DiskNumberRecord& r : *records) kept.insert(r.number);
  for (std::size_t i : open) {
    if (numberOf[i] >= 0) continue;
    // First looks for a number neither in use nor remembered for another disk. With 0 in use and 1
    // kept for an absent disk this gives 2. If 2 already reaches kKeptDiskNumbers, the search
    // starts again without the kept numbers and gives 1, and the absent disk loses its record.
    int next = 0;
    while (used.count(next) || kept.count(next)) ++next;
    if (next >= kKeptDiskNumbers)
      for (next = 0; used.count(next);) ++next;
    numberOf[i] = next;
    used.insert(next);
  }
  for (std::size_t i : open) {
    discovered[i].number = numberOf[i];
    if (keep) given.push_back({numberOf[i], identities[i]});
    pinned.push_back(std::move(discovered[i]));
  }
  if (keep) {
    // A record of a gone disk stays unless its number went to another disk.
    std::vector<DiskNumberRecord> updated = std::move(given);
    for (const DiskNumberRecord& r : *records) {
      // Comparing both fields leaves one record for a number and one for an identity. If a disk
      // known as number 1 is now 3, its old record goes, and so does any other record for 3.
      const bool replaced = std::any_of(updated.begin(), updated.end(), [&](const DiskNumberRecord& g) {
        return g.number == r.number || g.identity == r.identity;
      });
      if (!replaced) updated.push_back(r);
    }
    // A fixed order makes the formatted text depend on the content alone, which the comparison in
    // NumberMachineDisks needs.
    std::sort(updated.begin(), updated.end(),
              [](const DiskNumberRecord& a, const DiskNumberRecord& b) { return a.number < b.number; });
    *records = std::move(updated);
  }
  std::sort(pinned.begin(), pinned.end(), [](const DiskEntry& a, const DiskEntry& b) { return a.number < b.number; });
  return pinned;
}

namespace {

// Space, tab, newline, backslash and other control bytes as \ooo.
std::string EscapeIdentity(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Unsigned, because a byte above 0x7f could be negative as a char and would then pass for a
    // control byte.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') {
      out += '\\';
      // Three octal digits, highest first: a space, 0x20, gives 0, 4, 0 and is written as \040.
      // Tabs and newlines must not stay as they are, since they separate the fields and lines of
      // the state file.
      out += static_cast<char>('0' + ((u >> 6) & 7));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<DiskNumberRecord> ParseDiskNumberRecords(std::string_view text) {
  std::vector<DiskNumberRecord> records;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    // With the tab at position 4 or before, the number has at most four digits, so stoi can't
    // throw. Lines of another form are skipped and are gone once the file is written anew.
    if (tab == std::string::npos || tab == 0 || tab > 4 || !AllDigits(std::string_view(line).substr(0, tab))) continue;
    DiskNumberRecord r;
    r.number = std::stoi(line.substr(0, tab));
    r.identity = UnescapeOctal(std::string_view(line).substr(tab + 1));
    if (r.identity.empty()) continue;
    // For a repeated number or identity the first line wins, so the records returned have neither
    // twice.
    if (std::any_of(records.begin(), records.end(), [&](const DiskNumberRecord& o) {
          return o.number == r.number || o.identity == r.identity;
        }))
      continue;
    records.push_back(std::move(r));
  }
  return records;
}

std::string FormatDiskNumberRecords(const std::vector<DiskNumberRecord>& records) {
  std::string out =
      "# The numbers given to this machine's disks: number, what the disk is known by. A number stays\n"
      "# its disk's while it is away, until a new disk needs it; remove a line to free its number.\n";
  // The reverse of ParseDiskNumberRecords: the header lines begin with #, which the parser skips,
  // and the escaping keeps each record on one line with a single tab.
  for (const DiskNumberRecord& r : records) out += std::to_string(r.number) + "\t" + EscapeIdentity(r.identity) + "\n";
  return out;
}

std::string DiskNumberStatePath() { return StateFolder() + "/keepline/disk-numbers"; }

// Tries what stays with the disk first, its WWN and then its serial number, then where it is
// connected, and last the kernel's name, which may go to another disk at the next start. The
// prefix keeps equal values of different kinds apart.
std::string DiskIdentity(const KernelView& view, const std::string& name) {
  const std::string folder = view.sys + "/block/" + name;
  if (FamilyOfName(name) == kLoopFamily) {
    const std::string backing = ReadSysText(folder + "/loop/backing_file");
    // The offset is part of the identity because two loop devices can show different parts of one
    // backing file.
    if (!backing.empty()) return "loop:" + backing + "@" + ReadSysText(folder + "/loop/offset");
  }
  const auto udev = UdevProperties(view.udev, ReadSysText(folder + "/dev"));
  for (const auto& [key, head] : {std::pair{"ID_WWN_WITH_EXTENSION", "wwn:"}, std::pair{"ID_WWN", "wwn:"},
                                  std::pair{"ID_SERIAL", "serial:"}, std::pair{"ID_PATH", "path:"}}) {
    const auto it = udev.find(key);
    // A key that is present but empty counts as missing, and the next one is tried.
    if (it != udev.end() && !it->second.empty()) return head + it->second;
  }
  const std::string byPath = view.dev + "/disk/by-path";
  if (DIR* dir = ::opendir(byPath.c_str())) {
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
      const std::string link = e->d_name;
      if (link == "." || link == "..") continue;
      char target[PATH_MAX];
      // readlink doesn't end its result with a NUL, so one byte is kept free for the one set
      // below.
      const ssize_t n = ::readlink((byPath + "/" + link).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const std::string_view t(target);
      // The links read like "../../sda", so the last part is compared with the name; a link to
      // sda1 doesn't match sda. Several links can lead to one disk, and taking the smallest name
      // makes the choice independent of readdir order.
      if (t.substr(t.rfind('/') + 1) == name && (found.empty() || link < found)) found = link;
    }
    ::closedir(dir);
    if (!found.empty()) return "by-path:" + found;
  }
  return "name:" + name;
}

std::vector<DiskEntry> NumberMachineDisks(std::vector<DiskEntry> pinned, const KernelView& view,
                                          const std::vector<DiskEntry>& held) {
  std::vector<DiskEntry> discovered = DiscoverDisks(view);
  // No disk found, nothing to number: the state file and its folder are
  // not made (a private root of a test, a container without disks).
  if (discovered.empty()) return MergeDiscoveredDisks(std::move(pinned), {}, held);
  std::vector<std::string> identities;
  for (const DiskEntry& d : discovered) {
    const std::string name = d.path.substr(d.path.rfind('/') + 1);
    // The identities are built in step with `discovered`, as MergeDiscoveredDisks pairs the two by
    // index.
    std::string identity = DiskIdentity(view, name);
    // Two disks that tell the same (sticks of one batch): the later by its name too.
    if (std::find(identities.begin(), identities.end(), identity) != identities.end()) identity += "#" + name;
    identities.push_back(std::move(identity));
  }
  std::vector<DiskEntry> out;
  UpdateStateFile(DiskNumberStatePath(), [&](const std::string& text) -> std::optional<std::string> {
    std::vector<DiskNumberRecord> records = ParseDiskNumberRecords(text);
    const std::string before = FormatDiskNumberRecords(records);
    // `pinned` and `discovered` are moved from here, so the callback can give a full list only the
    // first time it runs. `identities` was built beforehand because it needs the paths of
    // `discovered`.
    out = MergeDiscoveredDisks(std::move(pinned), std::move(discovered), held, &records, identities);
    std::string after = FormatDiskNumberRecords(records);
    // Both texts come from FormatDiskNumberRecords, so a file that differs only in its comments or
    // in skipped lines counts as unchanged.
    if (after == before) return std::nullopt;
    return after;
  });
  return out;
}

}  // namespace platform
