#include "platform/paths/PathMap.h"

#include "platform/core/Errors.h"
#include "platform/ini/IniFile.h"
#include "platform/paths/MountDiscovery.h"
#include "platform/paths/DiskDiscovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct UncKey {
  std::u16string host;
  std::u16string share;
};

struct Tables {
  std::vector<DriveEntry> drives;  // by letter
  std::vector<UncEntry> unc;
  std::vector<UncKey> uncKeys;     // parallel to unc
  std::vector<DiskEntry> disks;
};

std::mutex g_mutex;
// Shared, not copied: a lookup costs no copy of the tables.
std::shared_ptr<const Tables> g_tables;
// The disks jobs hold (DiskHold), one entry a hold; under g_mutex.
std::vector<DiskEntry> g_heldDisks;

std::u16string Trim16(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return std::u16string(s);
}

std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A table path: absolute as written, else under the machine root.
std::string TablePath(std::u16string_view text) {
  std::string s = ToUtf8(Trim16(text));
  if (s.empty()) return s;
  if (s.front() == '/') return StripTrailingSlashes(s);
  return StripTrailingSlashes(UnderMachineRoot(s));
}

std::vector<std::u16string> SplitOn(std::u16string_view s, char16_t sep) {
  std::vector<std::u16string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start));
    if (p == std::u16string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<DriveEntry> ParseDrive(std::u16string_view key, std::u16string_view value) {
  std::u16string k = Trim16(key);
  if (k.size() == 2 && k[1] == u':') k.pop_back();
  if (k.size() != 1) return std::nullopt;
  char16_t letter = UpcaseUnit(k[0]);
  if (letter < u'A' || letter > u'Z') return std::nullopt;
  DriveEntry e;
  e.letter = letter;
  auto parts = SplitOn(value, u';');
  e.folder = TablePath(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::u16string opt = Trim16(parts[i]);
    if (opt.empty()) continue;
    size_t eq = opt.find(u'=');
    if (eq == std::u16string::npos && EqualsNoCase(opt, u"removable")) {
      e.removable = true;
      continue;
    }
    if (eq == std::u16string::npos) return std::nullopt;
    std::u16string name = Trim16(std::u16string_view(opt).substr(0, eq));
    if (EqualsNoCase(name, u"disk") || EqualsNoCase(name, u"partition")) {
      std::u16string n = Trim16(std::u16string_view(opt).substr(eq + 1));
      if (n.empty() || n.size() > 4 || !std::all_of(n.begin(), n.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
      (EqualsNoCase(name, u"disk") ? e.disk : e.partition) = std::stoi(ToUtf8(n));
      continue;
    }
    if (EqualsNoCase(name, u"burn")) {
      e.burn = ToUtf8(Trim16(std::u16string_view(opt).substr(eq + 1)));
      continue;
    }
    std::string path = TablePath(std::u16string_view(opt).substr(eq + 1));
    if (EqualsNoCase(name, u"image")) e.image = path;
    else if (EqualsNoCase(name, u"device")) e.device = path;
    else if (EqualsNoCase(name, u"optical")) e.optical = path;
    else return std::nullopt;
  }
  // A partition window needs both numbers and is the drive's only raw volume.
  if ((e.disk >= 0) != (e.partition > 0)) return std::nullopt;
  if (e.disk >= 0 && (!e.image.empty() || !e.device.empty())) return std::nullopt;
  return e;
}

// "\\host\share" (either slash) into its two names.
std::optional<UncKey> ParseShare(std::u16string_view text) {
  std::u16string s = Trim16(text);
  std::replace(s.begin(), s.end(), u'/', u'\\');
  if (s.size() < 5 || s[0] != u'\\' || s[1] != u'\\') return std::nullopt;
  auto parts = SplitOn(std::u16string_view(s).substr(2), u'\\');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return UncKey{parts[0], parts[1]};
}

Tables LoadTables(const std::vector<DiskEntry>& held) {
  Tables t;
  IniFile ini;
  ini.Load(PlatformIniPath());  // a missing file leaves the defaults

  for (const auto& key : ini.KeyNames(u"disks")) {
    std::u16string k = Trim16(key.str());
    if (k.empty() || k.size() > 4 || !std::all_of(k.begin(), k.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
      continue;
    auto value = ini.GetValue(u"disks", key.str());
    std::string path = value ? TablePath(value->str()) : std::string();
    if (path.empty()) continue;
    int number = std::stoi(ToUtf8(k));
    if (std::none_of(t.disks.begin(), t.disks.end(), [&](const DiskEntry& d) { return d.number == number; })) {
      DiskEntry disk;
      disk.number = number;
      disk.path = path;
      t.disks.push_back(std::move(disk));
    }
  }
  std::sort(t.disks.begin(), t.disks.end(), [](const DiskEntry& a, const DiskEntry& b) { return a.number < b.number; });
  // The machine's own disks under the numbers [disks] leaves free, each
  // under the number it was given before.
  t.disks = NumberMachineDisks(std::move(t.disks), KernelViewOfRoot(MachineRoot()), held);

  for (const auto& key : ini.KeyNames(u"unc")) {
    auto k = ParseShare(key.str());
    auto value = ini.GetValue(u"unc", key.str());
    if (!k || !value) continue;
    std::string folder = TablePath(value->str());
    if (folder.empty()) continue;
    t.unc.push_back(UncEntry{CString(u"\\\\" + k->host + u"\\" + k->share), folder});
    t.uncKeys.push_back(*k);
  }

  for (const auto& key : ini.KeyNames(u"drives")) {
    auto value = ini.GetValue(u"drives", key.str());
    auto e = ParseDrive(key.str(), value ? value->str() : std::u16string());
    if (!e) continue;
    bool seen = std::any_of(t.drives.begin(), t.drives.end(), [&](const DriveEntry& d) { return d.letter == e->letter; });
    if (!seen) t.drives.push_back(*e);
  }
  // The machine's own file systems take the letters [drives] leaves free;
  // the disks come first so that a partition is known by its disk too.
  for (DriveEntry& e : DiscoveredDriveEntries(t.drives, t.disks)) t.drives.push_back(std::move(e));
  if (std::none_of(t.drives.begin(), t.drives.end(), [](const DriveEntry& d) { return d.letter == u'C'; })) {
    DriveEntry c;
    c.letter = u'C';
    c.folder = "/";
    t.drives.push_back(c);
  }
  std::sort(t.drives.begin(), t.drives.end(), [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });
  return t;
}

std::shared_ptr<const Tables> CurrentTables() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_tables) g_tables = std::make_shared<const Tables>(LoadTables(g_heldDisks));
  return g_tables;
}

std::string JoinLinux(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The per-folder index of names folded to upper case, so that a name that
// does not exist with its exact spelling costs no listing of its folder.
// An index holds, for each folded name, the folder's first entry in
// directory order that folds to it, and the stamp the folder had before it
// was listed; it serves only while the folder still has that stamp, or the
// stamp this process saw after a change it made itself and noted
// (NoteNameAdded, NoteNameRemoved). The file system's multigrain change
// times make a change by another process show in the stamp; a case
// variant that another process adds between one of our own changes and
// its note can go unseen until the folder changes again, while an exact
// name is always found. Memory is bounded: at most kMaxIndexedNames names
// over all folders, least recently used folders dropped first; a folder
// with more names than that is listed on each such lookup.
constexpr std::size_t kMaxIndexedNames = 1u << 18;
constexpr std::size_t kMaxIndexedFolders = 4096;

struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  off_t size = 0;
  struct timespec writeTime {};
  struct timespec changeTime {};
  bool operator==(const FolderStamp& o) const {
    return device == o.device && inode == o.inode && links == o.links && size == o.size &&
           writeTime.tv_sec == o.writeTime.tv_sec && writeTime.tv_nsec == o.writeTime.tv_nsec &&
           changeTime.tv_sec == o.changeTime.tv_sec && changeTime.tv_nsec == o.changeTime.tv_nsec;
  }
};

bool StampFrom(const struct stat& st, FolderStamp* stamp) {
  if (!S_ISDIR(st.st_mode)) return false;
  stamp->device = st.st_dev;
  stamp->inode = st.st_ino;
  stamp->links = st.st_nlink;
  stamp->size = st.st_size;
  stamp->writeTime = st.st_mtim;
  stamp->changeTime = st.st_ctim;
  return true;
}

// The folder `folder` names, or with `folderFd` >= 0 the one that
// descriptor holds (opened from that name): should the name have come to
// mean another folder since, the next lookup sees another stamp.
bool StampOf(const std::string& folder, FolderStamp* stamp, int folderFd = -1) {
  struct stat st {};
  const int r = folderFd >= 0 ? ::fstat(folderFd, &st) : ::stat(folder.c_str(), &st);
  return r == 0 && StampFrom(st, stamp);
}

// Names of usual length are folded on the stack: a lookup or a note costs
// no allocation. The hash of a view equals that of the same string.
constexpr std::size_t kFoldOnStack = 256;

std::uint64_t FoldedKey(std::u16string_view name) {
  if (name.size() <= kFoldOnStack) {
    char16_t folded[kFoldOnStack];
    for (std::size_t i = 0; i < name.size(); ++i) folded[i] = UpcaseUnit(name[i]);
    return std::hash<std::u16string_view>{}(std::u16string_view(folded, name.size()));
  }
  std::u16string folded(name);
  for (auto& c : folded) c = UpcaseUnit(c);
  return std::hash<std::u16string>{}(folded);
}

// The key of a name as the file system holds it: an ASCII name's UTF-16
// form is its bytes widened, any other goes through FileNameFromBytes.
std::uint64_t FoldedKeyOfBytes(std::string_view name) {
  if (name.size() <= kFoldOnStack) {
    char16_t folded[kFoldOnStack];
    bool ascii = true;
    for (std::size_t i = 0; i < name.size() && ascii; ++i) {
      const auto byte = static_cast<unsigned char>(name[i]);
      ascii = byte < 0x80;
      folded[i] = UpcaseUnit(byte);
    }
    if (ascii) return std::hash<std::u16string_view>{}(std::u16string_view(folded, name.size()));
  }
  return FoldedKey(FileNameFromBytes(name));
}

struct FolderIndex {
  FolderStamp stamp;
  std::unordered_map<std::uint64_t, std::string> names;  // folded key -> name on disk
  bool ambiguous = false;  // two names share a key: a removal cannot tell which one is left
  std::list<std::string>::iterator use;
};

class FolderIndexCache {
 public:
  // The entry of `folder` equal to `name` without regard to case, or
  // nullopt when it has none (or the folder cannot be read). `known`: the
  // folder's record as the caller has just read it.
  std::optional<std::string> Find(const std::string& folder, std::u16string_view name,
                                  const struct stat* known = nullptr) {
    FolderStamp stamp;
    if (known ? !StampFrom(*known, &stamp) : !StampOf(folder, &stamp)) return std::nullopt;
    const std::uint64_t key = FoldedKey(name);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_folders.find(folder);
      if (it != m_folders.end() && it->second.stamp == stamp) {
        Touch(it->second);
        auto hit = it->second.names.find(key);
        if (hit == it->second.names.end()) return std::nullopt;
        std::string candidate = hit->second;
        if (EqualsNoCase(FileNameFromBytes(candidate), name)) return candidate;
        // Another name with the same key: only a listing can tell.
      }
    }
    return Rebuild(folder, stamp, name);
  }

  void Added(const std::string& folder, std::string_view name, int folderFd = -1) {
    // A folder nobody has looked up has no index to keep: no stamp to take.
    if (!Indexed(folder)) return;
    FolderStamp stamp;
    const bool ok = StampOf(folder, &stamp, folderFd);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_folders.find(folder);
    if (it == m_folders.end()) return;
    if (!ok) {
      Drop(it);
      return;
    }
    PutIn(it->second, name, stamp);
  }

  void Removed(const std::string& folder, std::string_view name) {
    if (!Indexed(folder)) return;
    FolderStamp stamp;
    const bool ok = StampOf(folder, &stamp);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_folders.find(folder);
    if (it == m_folders.end() || !TakeOut(it, name, ok)) return;
    it->second.stamp = stamp;
  }

  // One stamp for a rename within the folder: `from` goes, `to` comes.
  void Renamed(const std::string& folder, std::string_view from, std::string_view to, int folderFd = -1) {
    if (!Indexed(folder)) return;
    FolderStamp stamp;
    const bool ok = StampOf(folder, &stamp, folderFd);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_folders.find(folder);
    if (it == m_folders.end() || !TakeOut(it, from, ok)) return;
    PutIn(it->second, to, stamp);
  }

  // An index made after this answer lists the folder as it is then, the
  // change included.
  bool Indexed(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_folders.find(folder) != m_folders.end();
  }

  void Forget(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_folders.find(folder);
    if (it != m_folders.end()) Drop(it);
  }

  std::uint64_t Listings() const { return m_listings.load(std::memory_order_relaxed); }

 private:
  using Map = std::unordered_map<std::string, FolderIndex>;

  std::optional<std::string> Rebuild(const std::string& folder, const FolderStamp& stamp, std::u16string_view name) {
    // Listed outside the lock; the stamp was taken before the listing, so a
    // change made meanwhile shows as a new stamp at the next lookup.
    m_listings.fetch_add(1, std::memory_order_relaxed);
    FolderIndex index;
    index.stamp = stamp;
    std::optional<std::string> match;
    bool complete = false;
    if (DIR* dir = ::opendir(folder.c_str())) {
      complete = true;
      errno = 0;
      while (dirent* ent = ::readdir(dir)) {
        std::string_view entry(ent->d_name);
        if (entry == "." || entry == "..") continue;
        const std::u16string wide = FileNameFromBytes(entry);
        if (!match && EqualsNoCase(wide, name)) match = std::string(entry);
        if (index.names.size() <= kMaxIndexedNames) {
          auto [slot, inserted] = index.names.try_emplace(FoldedKey(wide), entry);
          if (!inserted) index.ambiguous = true;
        }
        errno = 0;
      }
      if (errno != 0) complete = false;
      ::closedir(dir);
    }
    if (!complete || index.names.size() > kMaxIndexedNames) {
      Forget(folder);
      return match;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_folders.find(folder);
    if (it != m_folders.end()) Drop(it);
    m_total += index.names.size();
    auto [slot, inserted] = m_folders.emplace(folder, std::move(index));
    m_order.push_front(folder);
    slot->second.use = m_order.begin();
    Trim();
    return match;
  }

  void Touch(FolderIndex& index) { m_order.splice(m_order.begin(), m_order, index.use); }

  // Under the lock: `name` joins the index, which takes the new stamp.
  void PutIn(FolderIndex& index, std::string_view name, const FolderStamp& stamp) {
    auto [slot, inserted] = index.names.try_emplace(FoldedKeyOfBytes(name), name);
    if (inserted) ++m_total;
    else if (slot->second != name) index.ambiguous = true;
    index.stamp = stamp;
    Touch(index);
    Trim();
  }

  // Under the lock: `name` leaves the index; false when the index had to go
  // (the folder's stamp is unknown, or a removal cannot tell which name is left).
  bool TakeOut(Map::iterator it, std::string_view name, bool stamped) {
    FolderIndex& index = it->second;
    auto hit = index.names.find(FoldedKeyOfBytes(name));
    if (!stamped || (hit != index.names.end() && index.ambiguous)) {
      Drop(it);
      return false;
    }
    if (hit != index.names.end() && hit->second == name) {
      index.names.erase(hit);
      --m_total;
    }
    return true;
  }

  void Drop(Map::iterator it) {
    m_total -= it->second.names.size();
    m_order.erase(it->second.use);
    m_folders.erase(it);
  }

  // Drops the least recently used folders until the bounds hold again; the
  // folder just used stays.
  void Trim() {
    while ((m_total > kMaxIndexedNames || m_folders.size() > kMaxIndexedFolders) && m_order.size() > 1)
      Drop(m_folders.find(m_order.back()));
  }

  std::mutex m_mutex;
  Map m_folders;
  std::list<std::string> m_order;  // most recently used first
  std::size_t m_total = 0;
  std::atomic<std::uint64_t> m_listings{0};
};

FolderIndexCache& Indexes() {
  static FolderIndexCache* cache = new FolderIndexCache;  // never destroyed: used until the process ends
  return *cache;
}

std::pair<std::string, std::string> SplitLinux(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

// Follows the components below `base`: the exact name when it exists, else
// the first directory entry equal without regard to case, else (and for all
// that follow) the name as written.
std::string ResolveBelow(const std::string& base, const std::vector<std::u16string>& components, bool* absent) {
  // The common cases first: the whole path exists as written (every folder
  // on the way then does too), or its folder does and only the last name
  // is new or of another case. One or two calls instead of one per
  // component, with the same answer as the walk below.
  if (!components.empty()) {
    std::string folder = base;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      if (folder != "/") folder += '/';
      folder += FileNameToBytes(components[i]);
    }
    std::string whole = JoinLinux(folder, FileNameToBytes(components.back()));
    struct stat st {};
    if (::lstat(whole.c_str(), &st) == 0) return whole;
    const bool top = components.size() == 1;
    if (top || (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      // The folder's record just read (a folder, not a link) is the one its
      // index is checked against.
      if (auto found = Indexes().Find(folder, components.back(), top ? nullptr : &st))
        return JoinLinux(folder, *found);
      if (absent) *absent = true;
      return whole;
    }
  }
  std::string current = base;
  bool probing = true;
  for (const auto& comp : components) {
    std::string candidate = JoinLinux(current, FileNameToBytes(comp));
    if (probing) {
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) != 0) {
        auto found = Indexes().Find(current, comp);
        if (found) candidate = JoinLinux(current, *found);
        probing = found.has_value();
      }
    }
    current = std::move(candidate);
  }
  if (absent) *absent = !probing;
  return current;
}

std::optional<std::string> Fail(DWORD error) {
  SetLastError(error);
  return std::nullopt;
}

bool GlobNoCase(std::u16string_view p, std::u16string_view n) {
  size_t pi = 0, ni = 0, starP = std::u16string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == u'*') {
      starP = pi++;
      starN = ni;
    } else if (pi < p.size() && (p[pi] == u'?' || UpcaseUnit(p[pi]) == UpcaseUnit(n[ni]))) {
      ++pi;
      ++ni;
    } else if (starP != std::u16string_view::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

}  // namespace

std::string MachineRoot() {
  const char* env = std::getenv("KEEPLINE_ROOT");
  std::string root = env ? env : "";
  if (root.empty()) return "/";
  if (root.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) root = JoinLinux(cwd, root);
  }
  return StripTrailingSlashes(root);
}

std::string UnderMachineRoot(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string root = MachineRoot();
  if (relative.empty()) return root;
  return JoinLinux(root, std::string(relative));
}

std::string ConfigFolder() { return UnderMachineRoot("etc/keepline"); }
std::string StateFolder() { return UnderMachineRoot("var/lib"); }
std::string RuntimeFolder() { return UnderMachineRoot("run/keepline"); }
std::string PlatformIniPath() { return UnderMachineRoot("etc/keepline/platform.ini"); }

std::vector<DriveEntry> DriveTable() { return CurrentTables()->drives; }
std::vector<UncEntry> UncTable() { return CurrentTables()->unc; }
std::vector<DiskEntry> DiskTable() { return CurrentTables()->disks; }

std::optional<DriveEntry> FindDrive(char16_t letter) {
  letter = UpcaseUnit(letter);
  const auto tables = CurrentTables();
  for (const auto& d : tables->drives)
    if (d.letter == letter) return d;
  return std::nullopt;
}

std::optional<DiskEntry> FindDisk(int number) {
  const auto tables = CurrentTables();
  for (const auto& d : tables->disks)
    if (d.number == number) return d;
  return std::nullopt;
}

void ReloadPathTables() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tables.reset();
}

DiskHold::DiskHold(int number) : m_number(number) {
  const auto tables = CurrentTables();
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& d : tables->disks)
    if (d.number == number && !d.path.empty()) m_path = d.path;
  if (m_path.empty()) return;
  DiskEntry held;
  held.number = number;
  held.path = m_path;
  g_heldDisks.push_back(std::move(held));
}

DiskHold::~DiskHold() {
  if (m_path.empty()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = std::find_if(g_heldDisks.begin(), g_heldDisks.end(),
                               [&](const DiskEntry& d) { return d.number == m_number && d.path == m_path; });
  if (it != g_heldDisks.end()) g_heldDisks.erase(it);
}

std::optional<std::string> ToLinuxPath(std::u16string_view windowsPath) { return ToLinuxPath(windowsPath, nullptr); }

namespace {

// The mapping of ToLinuxPath; `exact`: the components are taken as written.
std::optional<std::string> MapToLinux(std::u16string_view windowsPath, bool* absent, bool exact) {
  if (absent) *absent = false;
  std::u16string p(windowsPath);
  if (p.find(u'\0') != std::u16string::npos) return Fail(ERROR_INVALID_NAME);
  std::replace(p.begin(), p.end(), u'/', u'\\');

  if (p.rfind(u"\\\\?\\UNC\\", 0) == 0 || p.rfind(u"\\\\?\\unc\\", 0) == 0) p = u"\\\\" + p.substr(8);
  else if (p.rfind(u"\\\\?\\", 0) == 0) p = p.substr(4);

  std::string base;
  std::u16string_view rest;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    std::u16string_view tail = std::u16string_view(p).substr(2);
    size_t hostEnd = tail.find(u'\\');
    if (hostEnd == 0 || hostEnd == std::u16string_view::npos) return Fail(ERROR_INVALID_NAME);
    std::u16string_view host = tail.substr(0, hostEnd);
    if (host == u"." || host == u"?") return Fail(ERROR_INVALID_NAME);
    std::u16string_view afterHost = tail.substr(hostEnd + 1);
    size_t shareEnd = afterHost.find(u'\\');
    std::u16string_view share = afterHost.substr(0, shareEnd);
    if (share.empty()) return Fail(ERROR_INVALID_NAME);
    rest = shareEnd == std::u16string_view::npos ? std::u16string_view() : afterHost.substr(shareEnd + 1);
    const auto t = CurrentTables();
    for (size_t i = 0; i < t->uncKeys.size() && base.empty(); ++i)
      if (EqualsNoCase(t->uncKeys[i].host, host) && EqualsNoCase(t->uncKeys[i].share, share)) base = t->unc[i].folder;
    if (base.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  } else if (p.size() >= 2 && p[1] == u':') {
    char16_t letter = UpcaseUnit(p[0]);
    if (letter < u'A' || letter > u'Z') return Fail(ERROR_INVALID_NAME);
    // "C:name" is relative to the drive's current folder, which we do not keep.
    if (p.size() > 2 && p[2] != u'\\') return Fail(ERROR_INVALID_NAME);
    auto drive = FindDrive(letter);
    if (!drive || drive->folder.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    base = drive->folder;
    rest = std::u16string_view(p).substr(p.size() > 2 ? 3 : 2);
  } else {
    return Fail(ERROR_INVALID_NAME);
  }

  // "." and ".." are settled by name and never climb above the root.
  std::vector<std::u16string> components;
  for (auto& c : SplitOn(rest, u'\\')) {
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(std::move(c));
  }
  if (!exact) return ResolveBelow(base, components, absent);
  std::string out = base;
  for (const auto& comp : components) out = JoinLinux(out, FileNameToBytes(comp));
  return out;
}

}  // namespace

std::optional<std::string> ToLinuxPath(std::u16string_view windowsPath, bool* absent) {
  return MapToLinux(windowsPath, absent, false);
}

std::optional<std::string> ToLinuxPathExact(std::u16string_view windowsPath) {
  return MapToLinux(windowsPath, nullptr, true);
}

std::optional<CString> ToWindowsPath(std::string_view linuxPath) {
  if (linuxPath.empty() || linuxPath.front() != '/' || linuxPath.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= linuxPath.size()) {
    size_t p = linuxPath.find('/', start);
    std::string_view c = linuxPath.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.emplace_back(c);
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  std::string normal = "/";
  for (size_t i = 0; i < parts.size(); ++i) normal += (i ? "/" : "") + parts[i];

  // The folder's length in the normal path, or npos when it does not cover it.
  auto covers = [&](const std::string& folder) -> size_t {
    if (folder.empty()) return std::string::npos;
    if (folder == "/") return 0;
    if (normal == folder) return folder.size();
    if (normal.size() > folder.size() && normal.compare(0, folder.size(), folder) == 0 && normal[folder.size()] == '/')
      return folder.size();
    return std::string::npos;
  };

  const auto t = CurrentTables();
  size_t bestLen = 0;
  std::optional<CString> prefix;
  for (const auto& d : t->drives) {
    size_t len = covers(d.folder);
    if (len == std::string::npos || (prefix && len <= bestLen)) continue;
    bestLen = len;
    prefix = CString(std::u16string(1, d.letter) + u":");
  }
  for (const auto& u : t->unc) {
    size_t len = covers(u.folder);
    if (len == std::string::npos || (prefix && len <= bestLen)) continue;
    bestLen = len;
    prefix = u.share;
  }
  if (!prefix) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  std::string rest = normal.substr(bestLen);
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  std::u16string tail = FileNameFromBytes(rest);
  std::replace(tail.begin(), tail.end(), u'/', u'\\');
  CString out = *prefix;
  bool isDrive = out.GetLength() == 2 && out[1] == u':';
  if (isDrive || !tail.empty()) out += u"\\";
  out += CString(tail);
  return out;
}

std::optional<std::string> FindNameNoCase(const std::string& folder, std::u16string_view name) {
  return Indexes().Find(folder, name);
}

std::vector<std::string> FindNamesNoCase(const std::string& folder, std::u16string_view name) {
  std::vector<std::string> names;
  const std::string exact = FileNameToBytes(std::u16string(name));
  struct stat st {};
  if (::lstat(JoinLinux(folder, exact).c_str(), &st) == 0) names.push_back(exact);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view entry(ent->d_name);
    if (entry == "." || entry == ".." || entry == exact) continue;
    if (EqualsNoCase(FileNameFromBytes(entry), name)) names.emplace_back(entry);
  }
  ::closedir(dir);
  std::sort(names.begin() + (names.empty() || names.front() != exact ? 0 : 1), names.end());
  return names;
}

void NoteNameAdded(const std::string& folder, std::string_view name, int folderFd) {
  Indexes().Added(folder, name, folderFd);
}
void NoteNameRemoved(const std::string& folder, std::string_view name) { Indexes().Removed(folder, name); }

void NotePathAdded(const std::string& linuxPath) {
  auto [folder, name] = SplitLinux(linuxPath);
  Indexes().Added(folder, name);
}

void NotePathRemoved(const std::string& linuxPath) {
  auto [folder, name] = SplitLinux(linuxPath);
  Indexes().Removed(folder, name);
  // A removed folder's own index would describe whatever takes its name next.
  Indexes().Forget(linuxPath);
}

void NoteNameRenamed(const std::string& folder, std::string_view from, std::string_view to, int folderFd) {
  Indexes().Renamed(folder, from, to, folderFd);
  Indexes().Forget(JoinLinux(folder, std::string(from)));
}

std::uint64_t FolderListingCount() { return Indexes().Listings(); }

bool MatchPattern(std::u16string_view pattern, std::u16string_view name) {
  if (pattern.empty()) return false;
  if (GlobNoCase(pattern, name)) return true;
  // A trailing ".*" also matches nothing at all ("*.*" takes "README"); a
  // trailing "." asks for names without an extension ("*." takes "README").
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*")
    return GlobNoCase(pattern.substr(0, pattern.size() - 2), name);
  if (pattern.back() == u'.' && name.find(u'.') == std::u16string_view::npos)
    return GlobNoCase(pattern.substr(0, pattern.size() - 1), name);
  return false;
}

}  // namespace platform
