/*
 * Parses the kernel's mount list into entries and answers which mount holds a path.
 * CurrentMountTable keeps the list open in one process-wide TableWatch, polls it for changes under
 * a lock and parses the text again only after one. Callers get a shared pointer to a table that is
 * not altered later, so their entries stay valid while they hold it. LiesOnPseudoFileSystem builds
 * on this and falls back to statfs when no entry matches.
 */
#include "platform/files/MountTable.h"

#include "platform/files/Env.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string UnescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The character after the prefix must be a slash, so "/mnt/ab" does not lie under "/mnt/a". The
// root is handled apart because its own slash is already the end of the prefix.
bool LiesUnder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The whole table from the open file, read from its start.
bool ReadTable(Env& env, int fd, std::string* text) {
  std::int64_t position = 0;
  // The descriptor is kept between calls and stands at the end after the last read.
  if (env.Seek(fd, 0, SEEK_SET, &position) != 0) return false;
  text->clear();
  char buffer[16384];
  for (;;) {
    std::size_t done = 0;
    if (env.Read(fd, buffer, sizeof buffer, &done) != 0) return false;
    if (done == 0) return true;
    text->append(buffer, done);
  }
}

// The open table and what was last read from it.
struct TableWatch {
  std::mutex lock;
  int fd = -1;
  // Replaced as a whole, never changed in place: a caller still holding the old table is not
  // disturbed.
  std::shared_ptr<const MountTable> table;
};

TableWatch& Watch() {
  // Never deleted, so a call made while the process exits still finds a usable lock.
  static TableWatch* watch = new TableWatch;  // lives as long as the process
  return *watch;
}

}  // namespace

MountTable MountTable::Parse(std::string_view mountinfo) {
  MountTable table;
  std::istringstream in{std::string(mountinfo)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, point, field;
    if (!(fields >> id >> parent >> devices >> root >> point)) continue;
    // The number of optional fields before the lone "-" varies, so they are skipped up to it; type
    // and source follow. In "36 25 8:1 / /mnt/a rw shared:1 - ext4 /dev/sda1 rw" the loop passes
    // "rw" and "shared:1".
    while (fields >> field && field != "-") {
    }
    if (field != "-") continue;
    MountEntry entry;
    if (!(fields >> entry.type >> entry.source)) continue;
    // Unescaped only after the split, since a real space in the name would have ended the field
    // early.
    entry.point = UnescapeMountField(point);
    entry.devices = std::move(devices);
    entry.source = UnescapeMountField(entry.source);
    table.m_entries.push_back(std::move(entry));
  }
  return table;
}

const MountEntry* MountTable::At(const std::string& point) const {
  const MountEntry* found = nullptr;
  for (const MountEntry& e : m_entries)
    if (e.point == point) found = &e;
  return found;
}

// The result points into this table and lives no longer than it does.
const MountEntry* MountTable::Holding(const std::string& linuxPath) const {
  std::string existing = linuxPath;
  char resolved[PATH_MAX];
  // Each failure drops the last component: "/mnt/x/new/f" is tried as "/mnt/x/new", then "/mnt/x".
  // A name without a slash has no parent to try and gives null.
  while (!::realpath(existing.c_str(), resolved)) {
    const std::size_t slash = existing.find_last_of('/');
    if (slash == std::string::npos || existing == "/") return nullptr;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  const MountEntry* best = nullptr;
  for (const MountEntry& e : m_entries)
    if (LiesUnder(resolved, e.point) && (!best || e.point.size() >= best->point.size())) best = &e;
  return best;
}

std::shared_ptr<const MountTable> CurrentMountTable() {
  TableWatch& watch = Watch();
  std::lock_guard<std::mutex> hold(watch.lock);
  Env& env = CurrentEnv();
  if (watch.fd >= 0 && watch.table) {
    // The kernel flags the open table once per change since the last look.
    pollfd p{watch.fd, POLLPRI, 0};
    const int ready = ::poll(&p, 1, 0);
    // Only a quiet poll returns the kept table; a failed poll falls through to a new read. The
    // lock is held from the poll to the replacement, because the change is flagged once and
    // another thread would otherwise take the old table as current.
    if (ready == 0 || (ready > 0 && !(p.revents & (POLLPRI | POLLERR)))) return watch.table;
  }
  if (watch.fd < 0 && env.Open(kMountInfo, O_RDONLY | O_CLOEXEC, 0, &watch.fd) != 0) {
    watch.fd = -1;
    return std::make_shared<const MountTable>();
  }
  std::string text;
  if (!ReadTable(env, watch.fd, &text)) {
    env.Close(watch.fd);
    // Dropping both descriptor and table makes the next call open the list anew.
    watch.fd = -1;
    watch.table.reset();
    return std::make_shared<const MountTable>();
  }
  watch.table = std::make_shared<const MountTable>(MountTable::Parse(text));
  return watch.table;
}

namespace {

// The kernel's pseudo file systems by mount table type and by statfs magic.
constexpr std::string_view kPseudoTypes[] = {
    "proc",     "sysfs",      "devtmpfs",  "devpts",   "cgroup",     "cgroup2",     "debugfs",
    "tracefs",  "securityfs", "pstore",    "bpf",      "configfs",   "fusectl",     "mqueue",
    "hugetlbfs", "binfmt_misc", "efivarfs", "nsfs",    "selinuxfs",  "smackfs",     "autofs",
    "rpc_pipefs", "nfsd",     "apparmorfs", "resctrl"};

// devtmpfs answers tmpfs's magic: only the table tells it apart.
constexpr long kPseudoMagics[] = {PROC_SUPER_MAGIC,   SYSFS_MAGIC,     DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC,
                                  CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC,   TRACEFS_MAGIC,      SECURITYFS_MAGIC,
                                  PSTOREFS_MAGIC,     BPF_FS_MAGIC,    0x62656570L /* configfs */,
                                  0x65735543L /* fusectl */, 0x19800202L /* mqueue */, HUGETLBFS_MAGIC,
                                  BINFMTFS_MAGIC,     EFIVARFS_MAGIC,  NSFS_MAGIC,         SELINUX_MAGIC,
                                  SMACK_MAGIC,        AUTOFS_SUPER_MAGIC};

}  // namespace

bool IsPseudoFileSystemType(std::string_view type) {
  return std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), type) != std::end(kPseudoTypes);
}

bool LiesOnPseudoFileSystem(const std::string& linuxPath) {
  if (linuxPath.empty()) return false;
  const std::shared_ptr<const MountTable> table = CurrentMountTable();
  // A mount found here decides alone, also when its type is an ordinary one.
  if (const MountEntry* holding = table->Holding(linuxPath)) return IsPseudoFileSystemType(holding->type);
  struct statfs fs {};
  if (::statfs(linuxPath.c_str(), &fs) != 0) return false;
  const long magic = static_cast<long>(fs.f_type);
  return std::find(std::begin(kPseudoMagics), std::end(kPseudoMagics), magic) != std::end(kPseudoMagics);
}

}  // namespace platform
