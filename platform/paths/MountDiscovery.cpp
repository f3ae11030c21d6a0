#include "platform/paths/MountDiscovery.h"

#include "platform/paths/DiskDiscovery.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace platform {
namespace {

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + ((u >> 6) & 7));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// "<root><absolute>", or the path itself on the machine's own root.
std::string Under(const std::string& root, const std::string& absolute) {
  if (root == "/") return absolute;
  if (absolute == "/") return root;
  return root + absolute;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The sysfs folder of a block device (a partition's lies inside its disk's).
struct BlockNode {
  std::string name;  // kernel name: "sdb1", "loop0", "dm-0"
  std::string folder;
};

BlockNode NodeOfDevices(const std::string& root, const std::string& devices) {
  const std::string folder = RealPath(Under(root, "/sys/dev/block/" + devices));
  if (folder.empty()) return {};
  return BlockNode{BaseName(folder), folder};
}

BlockNode NodeOfName(const std::string& root, const std::string& name) {
  const std::string folder = RealPath(Under(root, "/sys/class/block/" + name));
  if (folder.empty()) return {};
  return BlockNode{BaseName(folder), folder};
}

bool RemovableNode(const BlockNode& node) {
  std::string disk = node.folder;
  // A partition's own folder has "partition"; its removable flag is its disk's.
  if (Exists(node.folder + "/partition")) disk = node.folder.substr(0, node.folder.rfind('/'));
  return FirstLine(disk + "/removable") == "1";
}

// The UUID that libblkid reads from the device's superblock; empty when the
// device cannot be opened (an ordinary user may not read a disk) or holds
// none.
std::string ProbedUuid(const std::string& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return {};
  std::string uuid;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value)
    uuid = value;
  blkid_free_probe(probe);
  return uuid;
}

// udev's links "<root>/dev/disk/by-uuid/<uuid>" by the kernel name they
// lead to, readable by every user.
std::map<std::string, std::string> UuidLinks(const std::string& root) {
  std::map<std::string, std::string> byName;
  const std::string folder = Under(root, "/dev/disk/by-uuid");
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return byName;
  while (dirent* ent = ::readdir(dir)) {
    const std::string uuid = ent->d_name;
    if (uuid == "." || uuid == "..") continue;
    const std::string target = RealPath(folder + "/" + uuid);
    if (!target.empty()) byName.emplace(BaseName(target), uuid);
  }
  ::closedir(dir);
  return byName;
}

bool Excluded(const std::string& type) {
  // squashfs: read-only images of packages (snaps), one loop device each.
  return type == "squashfs" || type == "fuse" || type.rfind("fuse.", 0) == 0;
}

// Only these hold a block device yet show an anonymous device number.
bool NamesItsDevice(const std::string& type) { return type == "btrfs" || type == "bcachefs"; }

struct Line {
  std::string devices, fsRoot, point, type, source;
};

std::vector<Line> ParseLines(std::string_view mountinfo) {
  std::vector<Line> lines;
  std::istringstream in{std::string(mountinfo)};
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    std::string id, parent, field;
    Line line;
    if (!(fields >> id >> parent >> line.devices >> line.fsRoot >> line.point)) continue;
    while (fields >> field && field != "-") {
    }
    if (field != "-" || !(fields >> line.type >> line.source)) continue;
    line.fsRoot = UnescapeOctal(line.fsRoot);
    line.point = UnescapeOctal(line.point);
    line.source = UnescapeOctal(line.source);
    if (line.point.empty() || line.point.front() != '/') continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

bool Pinned(const std::vector<char16_t>& pinned, char16_t letter) {
  return std::find(pinned.begin(), pinned.end(), letter) != pinned.end();
}

}  // namespace

std::vector<MountedVolume> ParseMountedVolumes(std::string_view mountinfo, const std::string& root) {
  const std::vector<Line> lines = ParseLines(mountinfo);
  std::vector<MountedVolume> volumes;
  std::vector<std::string> identities;  // parallel: which file system each is
  std::map<std::string, std::string> links;
  bool linksRead = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    // A later mount at the same point hides this one.
    bool hidden = false;
    for (std::size_t j = i + 1; j < lines.size() && !hidden; ++j) hidden = lines[j].point == line.point;
    if (hidden || line.fsRoot != "/" || Excluded(line.type)) continue;
    BlockNode node;
    if (line.devices.rfind("0:", 0) == 0) {
      if (!NamesItsDevice(line.type) || line.source.rfind("/dev/", 0) != 0) continue;
      const std::string resolved = RealPath(Under(root, line.source));
      if (resolved.empty()) continue;
      node = NodeOfName(root, BaseName(resolved));
      if (node.name.empty()) node.name = BaseName(resolved);
    } else {
      node = NodeOfDevices(root, line.devices);
      if (node.name.empty()) continue;  // not a block device the kernel lists
    }
    if (node.name.rfind("sr", 0) == 0) continue;  // an optical drive's disc
    const std::string identity = line.devices + " " + line.source;
    if (std::find(identities.begin(), identities.end(), identity) != identities.end()) continue;
    MountedVolume v;
    v.point = line.point;
    v.folder = Under(root, line.point);
    v.type = line.type;
    v.device = line.devices.rfind("0:", 0) == 0 ? Under(root, line.source) : Under(root, "/dev/" + node.name);
    v.removable = !node.folder.empty() && RemovableNode(node);
    v.uuid = ProbedUuid(v.device);
    if (v.uuid.empty()) {
      if (!linksRead) links = UuidLinks(root);
      linksRead = true;
      if (auto it = links.find(node.name); it != links.end()) v.uuid = it->second;
    }
    volumes.push_back(std::move(v));
    identities.push_back(identity);
  }
  return volumes;
}

bool AssignDriveLetters(const std::vector<MountedVolume>& volumes, const std::vector<char16_t>& pinned,
                        std::vector<DriveLetterRecord>* records, std::vector<char16_t>* letters) {
  bool changed = false;
  letters->assign(volumes.size(), 0);
  std::vector<int> recordOf(volumes.size(), -1);
  std::vector<bool> used(records->size(), false);
  // Fixed volumes first, each kind in mount point order: the order of the
  // kernel's table changes from boot to boot.
  std::vector<std::size_t> order(volumes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (volumes[a].removable != volumes[b].removable) return !volumes[a].removable;
    if (volumes[a].unmountedOrder != volumes[b].unmountedOrder)
      return volumes[a].unmountedOrder < volumes[b].unmountedOrder;
    return volumes[a].point < volumes[b].point;
  });
  auto match = [&](auto&& fits) {
    for (std::size_t i : order) {
      if (recordOf[i] >= 0) continue;
      for (std::size_t r = 0; r < records->size(); ++r) {
        if (used[r] || !fits(volumes[i], (*records)[r])) continue;
        used[r] = true;
        recordOf[i] = static_cast<int>(r);
        break;
      }
    }
  };
  match([](const MountedVolume& v, const DriveLetterRecord& r) {
    return !v.uuid.empty() && r.uuid == v.uuid && r.point == v.point;
  });
  match([](const MountedVolume& v, const DriveLetterRecord& r) { return !v.uuid.empty() && r.uuid == v.uuid; });
  // A process that cannot read the UUID, or a record made by one, goes by
  // the mount point; a known UUID that differs is another file system.
  match([](const MountedVolume& v, const DriveLetterRecord& r) {
    return (v.uuid.empty() || r.uuid.empty()) && r.point == v.point;
  });

  auto taken = [&](char16_t letter) {
    if (Pinned(pinned, letter)) return true;
    for (const DriveLetterRecord& r : *records)
      if (r.letter == letter) return true;
    return false;
  };
  for (std::size_t i : order) {
    DriveLetterRecord* record = recordOf[i] >= 0 ? &(*records)[static_cast<std::size_t>(recordOf[i])] : nullptr;
    if (record && !Pinned(pinned, record->letter)) {
      (*letters)[i] = record->letter;
      if (record->point != volumes[i].point || (record->uuid.empty() && !volumes[i].uuid.empty())) {
        record->point = volumes[i].point;
        if (!volumes[i].uuid.empty()) record->uuid = volumes[i].uuid;
        changed = true;
      }
      continue;
    }
    char16_t free = 0;
    for (char16_t letter = u'D'; letter <= u'Z' && !free; ++letter)
      if (!taken(letter)) free = letter;
    if (!free) continue;  // every letter is some file system's
    (*letters)[i] = free;
    changed = true;
    if (record) {
      *record = DriveLetterRecord{free, volumes[i].uuid.empty() ? record->uuid : volumes[i].uuid, volumes[i].point};
    } else {
      // Appending moves the records: the indexes of recordOf stay valid.
      records->push_back(DriveLetterRecord{free, volumes[i].uuid, volumes[i].point});
      used.push_back(true);
    }
  }
  std::sort(records->begin(), records->end(),
            [](const DriveLetterRecord& a, const DriveLetterRecord& b) { return a.letter < b.letter; });
  return changed;
}

std::vector<DriveLetterRecord> ParseDriveLetterRecords(std::string_view text) {
  std::vector<DriveLetterRecord> records;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t a = line.find('\t');
    const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (a != 1 || b == std::string::npos) continue;
    const char letter = line[0];
    if (letter < 'D' || letter > 'Z') continue;
    DriveLetterRecord r;
    r.letter = static_cast<char16_t>(letter);
    r.uuid = line.substr(a + 1, b - a - 1);
    if (r.uuid == "-") r.uuid.clear();
    r.point = UnescapeOctal(std::string_view(line).substr(b + 1));
    if (r.point.empty() || r.point.front() != '/') continue;
    if (std::any_of(records.begin(), records.end(), [&](const DriveLetterRecord& o) { return o.letter == r.letter; }))
      continue;
    records.push_back(std::move(r));
  }
  return records;
}

std::string FormatDriveLetterRecords(const std::vector<DriveLetterRecord>& records) {
  std::string out =
      "# The drive letters given to this machine's file systems: letter, file system UUID (- when\n"
      "# unknown), mount point when last seen. A letter stays its file system's while it is away;\n"
      "# remove a line to free its letter.\n";
  for (const DriveLetterRecord& r : records) {
    out += static_cast<char>(r.letter);
    out += '\t';
    out += r.uuid.empty() ? std::string("-") : Escape(r.uuid);
    out += '\t';
    out += Escape(r.point);
    out += '\n';
  }
  return out;
}

std::string DriveLetterStatePath() { return StateFolder() + "/keepline/drive-letters"; }

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the state file through a new file renamed over it, so that a
// reader never sees half of it.
void WriteState(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// The state's folder and those above it, made when missing; false when
// they cannot be.
bool MakeStateFolder(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string f = folder.substr(0, slash);
    if (::mkdir(f.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The file systems the image engine reads through a partition window.
bool EngineReads(const std::string& type) { return type == "vfat" || type == "ntfs"; }

// A partition that holds no file system anyone recognises: a place a volume
// image can be restored to (the engine formats it first). The discovery
// leaves extended containers out, so every partition here is a volume's.
// Only a process that may read the disk knows that nothing is there: to one
// that may not (an ordinary user) any partition without a type from udev
// looks the same, and a letter it gave would not be the services' letter.
bool Unformatted(const DiskEntry& disk, const DiskPartitionEntry& p) {
  return p.fileSystem.empty() && ::access(disk.path.c_str(), R_OK) == 0;
}

// The block device of a window onto a partition of `disks`; empty when none.
std::string WindowDevice(const DriveEntry& d, const std::vector<DiskEntry>& disks) {
  if (d.disk < 0) return {};
  for (const DiskEntry& disk : disks)
    if (disk.number == d.disk)
      for (const DiskPartitionEntry& p : disk.partitions)
        if (p.number == d.partition) return p.device;
  return {};
}

}  // namespace

std::string UnescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

void UpdateStateFile(const std::string& path, const std::function<std::optional<std::string>(const std::string&)>& update) {
  const std::string folder = path.substr(0, path.rfind('/'));
  int lock = -1;
  if (MakeStateFolder(folder)) lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock >= 0 && ::flock(lock, LOCK_EX) != 0) {
    ::close(lock);
    lock = -1;
  }
  const std::optional<std::string> text = update(ReadAll(path));
  if (text && lock >= 0) WriteState(path, *text);
  if (lock >= 0) ::close(lock);
}

std::vector<DriveEntry> DiscoveredDriveEntries(std::vector<DriveEntry>& pinned, const std::vector<DiskEntry>& disks) {
  const std::string root = MachineRoot();
  const std::string mountinfo = ReadAll(Under(root, "/proc/self/mountinfo"));
  std::vector<MountedVolume> all = ParseMountedVolumes(mountinfo, root);

  std::vector<DriveEntry> entries;
  std::vector<char16_t> pinnedLetters;
  for (const DriveEntry& d : pinned) pinnedLetters.push_back(d.letter);
  std::vector<MountedVolume> volumes;
  // Parallel to volumes: the partition window of one that is not mounted.
  std::vector<std::pair<int, int>> windows;
  for (const MountedVolume& v : all) {
    if (v.point == "/") {
      if (Pinned(pinnedLetters, u'C')) continue;
      DriveEntry c;
      c.letter = u'C';
      c.folder = "/";
      c.device = v.device;
      c.removable = v.removable;
      entries.push_back(c);
      continue;
    }
    DriveEntry* held = nullptr;
    for (DriveEntry& d : pinned) {
      if ((!d.folder.empty() && d.folder == v.folder) || SameDevice(d.device, v.device) ||
          SameDevice(WindowDevice(d, disks), v.device)) {
        held = &d;
        break;
      }
    }
    // A pinned window onto the partition is this volume: its files are
    // reached through it too, rather than through a second letter.
    if (held && held->disk >= 0 && held->folder.empty()) held->folder = v.folder;
    if (!held) {
      volumes.push_back(v);  // `all` still answers which partitions are mounted
      windows.emplace_back(-1, 0);
    }
  }
  // A partition that is not mounted is still a volume the image engine can
  // back up: a window onto it, keyed by its UUID like a mounted one (by its
  // device while it has none), so that it keeps its letter when it is
  // mounted later, and the other way round.
  for (const DiskEntry& disk : disks) {
    for (const DiskPartitionEntry& p : disk.partitions) {
      if (!EngineReads(p.fileSystem) && !Unformatted(disk, p)) continue;
      const bool mounted = std::any_of(all.begin(), all.end(), [&](const MountedVolume& v) {
        return !v.device.empty() && SameDevice(v.device, p.device);
      });
      const bool held = std::any_of(pinned.begin(), pinned.end(), [&](const DriveEntry& d) {
        return (d.disk == disk.number && d.partition == p.number) || SameDevice(d.device, p.device);
      });
      if (mounted || held) continue;
      MountedVolume v;
      v.point = !p.device.empty() ? p.device : disk.path + "#" + std::to_string(p.number);
      v.type = p.fileSystem;
      v.device = p.device;
      v.uuid = p.uuid;
      v.removable = disk.removable;
      v.unmountedOrder = static_cast<int>(windows.size()) + 1;
      volumes.push_back(std::move(v));
      windows.emplace_back(disk.number, p.number);
    }
  }
  if (volumes.empty()) return entries;
  if (!Pinned(pinnedLetters, u'C')) pinnedLetters.push_back(u'C');

  const std::string path = DriveLetterStatePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  // The lock makes a read, the letters given and the write one step among
  // processes; without it (a user who may not write the state) the letters
  // are worked out the same way and only not kept.
  int lock = -1;
  if (MakeStateFolder(folder)) lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock >= 0 && ::flock(lock, LOCK_EX) != 0) {
    ::close(lock);
    lock = -1;
  }
  std::vector<DriveLetterRecord> records = ParseDriveLetterRecords(ReadAll(path));
  std::vector<char16_t> letters;
  if (AssignDriveLetters(volumes, pinnedLetters, &records, &letters) && lock >= 0)
    WriteState(path, FormatDriveLetterRecords(records));
  if (lock >= 0) ::close(lock);

  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (!letters[i]) continue;
    DriveEntry e;
    e.letter = letters[i];
    e.removable = volumes[i].removable;
    if (windows[i].first >= 0) {
      e.disk = windows[i].first;
      e.partition = windows[i].second;
    } else {
      e.folder = volumes[i].folder;
      e.device = volumes[i].device;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace platform
