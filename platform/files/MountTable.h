// The mount table of this process (/proc/self/mountinfo), parsed: which
// mount a folder lies on, with its file-system type and source. The current
// table is read through the file layer (CurrentEnv) once and kept; it is
// read again only after the kernel marks the open table as changed (poll()
// gives POLLPRI when a mount comes or goes), so a listing of many drives
// reads it once, and a lookup costs a walk of the mounts, not of the drives.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MountEntry {
  std::string point;   // where it is mounted, unescaped ("/mnt/my share")
  std::string type;    // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;  // "/dev/sda1", "fs1:/export", "//fs1/share", ...
  std::string devices;  // the file system's st_dev as "major:minor" ("8:1")
};

class MountTable {
 public:
  // The table of mountinfo text; lines that do not parse are left out.
  static MountTable Parse(std::string_view mountinfo);

  // The mount mounted at exactly `point` (the last one when several are
  // stacked there); null when none is.
  const MountEntry* At(const std::string& point) const;
  // The mount that holds `linuxPath`: the one at the longest mount point
  // above the path resolved (links followed; the nearest existing folder on
  // the way when the path does not exist), the last of those stacked there;
  // null when it cannot be told.
  const MountEntry* Holding(const std::string& linuxPath) const;

  const std::vector<MountEntry>& Entries() const { return m_entries; }

 private:
  std::vector<MountEntry> m_entries;
};

// The table as it stands now; empty when /proc/self/mountinfo cannot be
// read (then asked again on the next call).
std::shared_ptr<const MountTable> CurrentMountTable();

// Whether a file-system type (as the mount table names it) is one of the
// kernel's pseudo file systems: proc, sysfs, devtmpfs, devpts, cgroup,
// debugfs, tracefs, securityfs and the like. Their entries are the
// kernel's state, not files, and hold links that loop (/proc/self/root):
// a walk of folders never enters them. tmpfs is no such type.
bool IsPseudoFileSystemType(std::string_view type);
// Whether the folder lies on such a file system: the mount holding it in
// the current table, or, when the table cannot tell, statfs's f_type
// (links on the way are followed). False when neither can tell.
bool LiesOnPseudoFileSystem(const std::string& linuxPath);

}  // namespace platform
