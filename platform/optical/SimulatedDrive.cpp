/*
 * Keeps each optical drive as a folder on disk: drive.ini holds the drive's state, and each disc
 * is a settings file NAME.disc beside its image NAME.iso. The table functions come first in the
 * flow: they turn a drive letter into a folder, from the platform settings and then from the
 * machine's CD devices, and a SimulatedDrive on that folder reads and writes the files. ReadState,
 * WriteState, ReadDisc and WriteDisc take no lock themselves, so whoever reads and then writes
 * must hold one Lock across both steps. Values are checked while reading, and damaged ones mostly
 * answer kOptDeviceIoError instead of being passed on.
 */
#include "platform/optical/SimulatedDrive.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/ini/IniFile.h"
#include "platform/optical/OpticalTypes.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace platform {

namespace {

namespace fs = std::filesystem;

// The division runs first and drops the remainder, giving 1,048,575 * 2048 = 2,147,481,600.
// ReadDisc keeps every session's end within the capacity, so block sums such as UsedBlocks() + 31
// cannot wrap a DWORD either.
constexpr DWORD kMaxCapacityBlocks = 0x7FFFFFFF / 2048 * 2048;  // keeps byte offsets far from overflow

struct MediumName {
  MediumKind kind;
  const char* name;
  BYTE code;
};
// The name, parse and code lookups all scan this one table. The names are also what WriteDisc
// stores, so renaming one makes existing .disc files unreadable, and a kind without a row would be
// stored as "CD-R", the fallback of MediumKindName.
constexpr MediumName kMediumNames[] = {
    {MediumKind::CdR, "CD-R", kMediumCdR},
    {MediumKind::CdRw, "CD-RW", kMediumCdRw},
    {MediumKind::DvdPlusR, "DVD+R", kMediumDvdPlusR},
    {MediumKind::DvdPlusRw, "DVD+RW", kMediumDvdPlusRw},
    {MediumKind::DvdMinusR, "DVD-R", kMediumDvdMinusR},
    {MediumKind::DvdMinusRw, "DVD-RW", kMediumDvdMinusRw},
    {MediumKind::BdR, "BD-R", kMediumBdR},
    {MediumKind::BdRRrm, "BD-R-RRM", kMediumBdRRrm},
    {MediumKind::DvdRam, "DVD-RAM", kMediumDvdRam},
    {MediumKind::BdRe, "BD-RE", kMediumBdRe},
};

// Strips blanks and tabs only; other white space stays and makes a later ParseNumber fail.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Pieces are trimmed but empty ones are kept: "a,,b" gives three pieces and empty text gives one
// empty piece, not none. Callers for which an empty list is valid must skip empty pieces or test
// the text first.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(Trim(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start)));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Accepts decimal digits only, over the whole text: "12x", "-1", " 5" and 4294967296 (one past the
// DWORD range) all give nullopt, never a partial or wrapped value.
std::optional<DWORD> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  DWORD v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing key and an empty value both come back as empty text, which is why the writers below
// can clear an optional setting by storing "".
std::string Get(const IniFile& ini, std::u16string_view section, std::u16string_view key) {
  auto v = ini.GetValue(section, key);
  return v ? ToUtf8(v->str()) : std::string();
}

void Set(IniFile& ini, std::u16string_view section, std::u16string_view key, std::string_view value) {
  ini.SetValue(section, key, FromUtf8(value));
}

// The drive.ini keys of DriveState::speedMasks, in its order.
constexpr std::array<std::u16string_view, 4> kSpeedMaskKeys = {u"speed_mask", u"speed_mask_cdrw", u"speed_mask_dvdr",
                                                               u"speed_mask_dvdrw"};

bool ParseBool(const std::string& s) { return s == "1" || EqualsNoCase(FromUtf8(s), u"yes") || EqualsNoCase(FromUtf8(s), u"true"); }

// "data+link"; empty text is a contiguous layout.
std::optional<BlockLayout> ParseLayout(std::string_view text) {
  BlockLayout layout;
  if (text.empty()) return layout;
  // "32+7" gives data 32 and link 7, while "32" and "32+" are refused. ReadState joins two
  // separate keys with '+' before calling this, so there a data count without its link count is an
  // error too.
  size_t plus = text.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  auto data = ParseNumber(Trim(text.substr(0, plus)));
  auto link = ParseNumber(Trim(text.substr(plus + 1)));
  if (!data || !link || *data > 65536 || *link > 65536) return std::nullopt;
  layout.data = *data;
  layout.link = *link;
  return layout;
}

// A layout that is not linked becomes empty text, which ParseLayout reads back as the default
// layout.
std::string LayoutText(const BlockLayout& layout) {
  return layout.linked() ? std::to_string(layout.data) + "+" + std::to_string(layout.link) : std::string();
}

// A folder of the table: absolute as written, else under the machine root.
std::string TableFolder(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return s;
  // Callers append "/drive.ini" and the like, so trailing slashes are dropped; the size test in
  // the loop keeps a plain "/" from shrinking to nothing.
  std::string path = s.front() == '/' ? s : UnderMachineRoot(s);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Each list is in ascending order, the same order ReadDisc gives to speeds it takes from a file.
// CreateDisc stores these values, and ReadDisc falls back on them when a disc names no speeds.
std::vector<BYTE> DefaultWriteSpeeds(MediumKind kind) {
  switch (kind) {
    case MediumKind::CdR: return {4, 8, 16, 24, 32, 48};
    case MediumKind::CdRw: return {4, 10, 16, 24};
    case MediumKind::DvdPlusR:
    case MediumKind::DvdMinusR: return {2, 4, 8, 16};
    case MediumKind::DvdPlusRw:
    case MediumKind::DvdMinusRw: return {2, 4, 8};
    case MediumKind::BdR:
    case MediumKind::BdRRrm: return {2, 4, 6};
    case MediumKind::DvdRam: return {2, 3, 5};
    case MediumKind::BdRe: return {2};
  }
  return {4};
}

namespace {

const char* StateName(DiscState s) {
  switch (s) {
    case DiscState::Blank: return "blank";
    case DiscState::Appendable: return "appendable";
    case DiscState::Closed: return "closed";
  }
  return "blank";
}

// The counterpart of Split with ','. Nothing is escaped, so a part must not contain a comma;
// IsValidDiscName guarantees that for the queue. An empty part at the front leaves no trace in the
// result.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

// Compares whole names without regard to case, so "bd-r" cannot be taken for "BD-R-RRM" although
// one begins the other.
std::optional<MediumKind> ParseMediumKind(std::string_view text) {
  std::u16string t = FromUtf8(Trim(text));
  for (const auto& m : kMediumNames)
    if (EqualsNoCase(t, FromUtf8(m.name))) return m.kind;
  return std::nullopt;
}

const char* MediumKindName(MediumKind kind) {
  for (const auto& m : kMediumNames)
    if (m.kind == kind) return m.name;
  return "CD-R";
}

BYTE MediumTypeCode(MediumKind kind) {
  for (const auto& m : kMediumNames)
    if (m.kind == kind) return m.code;
  return kMediumNone;
}

bool IsRewritable(MediumKind kind) {
  return kind == MediumKind::CdRw || kind == MediumKind::DvdPlusRw || kind == MediumKind::DvdMinusRw ||
         kind == MediumKind::DvdRam || kind == MediumKind::BdRe;
}

// Also decides whether ReadDisc and WriteDisc handle the background_format and format_reads keys
// at all; for other kinds those keys are ignored.
bool HasBackgroundFormat(MediumKind kind) { return kind == MediumKind::DvdPlusRw || kind == MediumKind::DvdRam; }

// True for the Blu-ray kinds as well: it answers whether the medium is anything other than a CD.
bool IsDvd(MediumKind kind) { return kind != MediumKind::CdR && kind != MediumKind::CdRw; }

// Looks at the last session only, which is right as long as sessions are kept in disc order;
// ReadDisc refuses a file that breaks this.
DWORD DiscInfo::UsedBlocks() const {
  return sessions.empty() ? 0 : sessions.back().start + sessions.back().blocks;
}

// An explicit nextWritable wins over the computed address. Otherwise the end of the last session
// is rounded up to a multiple of 32: a session 32+100 ends at 132, and (132 + 31) / 32 * 32 gives
// 160, while an end of 128 stays 128. The result is not compared with the capacity, so the caller
// has to check that room is left.
std::optional<DWORD> DiscInfo::NextSessionStart() const {
  if (state == DiscState::Closed) return std::nullopt;
  if (nextWritable) return nextWritable;
  if (sessions.empty()) return 32;
  return (UsedBlocks() + 31) / 32 * 32;
}

namespace {

// Returned by reference so that SetCdDriveProbe can replace it. While it is empty, FindCdDevices
// asks the device itself. There is no lock around it, so set it before other threads list drives.
std::function<bool(const std::string&)>& CdDriveProbe() {
  static std::function<bool(const std::string&)> probe;
  return probe;
}

bool AsksAsCdDrive(const std::string& device) {
  // O_NONBLOCK lets the open succeed on a CD drive that holds no disc; without it an empty drive
  // would be missing from the table.
  int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The call answers a capability mask of zero or more on a CD drive and -1 on a device that does
  // not know the request, so only the sign matters.
  const bool cd = ::ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
  ::close(fd);
  return cd;
}

// Where a real drive keeps its lock and the sessions being written when
// its entry names no folder: the user's runtime folder, else a folder of
// the user's own in the temporary folder, taken only when it is a real
// folder owned by the user and closed to others (another user could have
// put a link or a folder of theirs at that name).
std::string BurnFolder(char16_t letter) {
  // Only a path is worked out for the letter's own subfolder; the subfolder itself is created
  // later, when a Lock is taken on the drive.
  const std::string leaf = std::string(1, static_cast<char>(letter));
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    struct stat st {};
    if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      return std::string(runtime) + "/keepline-optical/" + leaf;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const std::string own = (base / ("keepline-optical-" + std::to_string(::getuid()))).string();
  ::mkdir(own.c_str(), 0700);
  struct stat st {};
  // The result of mkdir is not tested because it also fails when the folder is already there; this
  // check decides instead. lstat does not follow links, so a link at that name fails the folder
  // test whatever it points to.
  if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    if ((st.st_mode & 077) != 0) ::chmod(own.c_str(), 0700);  // ours: closed to others from now on
    return own + "/" + leaf;
  }
  // Not ours: one fresh private folder for this process.
  static std::mutex madeMutex;
  // Kept for the life of the process because the drive table is rebuilt on every call: without it
  // each lookup would make another folder, and a drive's lock and sessions would be spread over
  // several. The mutex keeps two threads from each making one.
  static std::string made;
  std::lock_guard<std::mutex> lock(madeMutex);
  if (made.empty()) {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    std::string folder = (base / "keepline-optical-XXXXXX").string();
    if (::mkdtemp(folder.data())) made = folder;
  }
  return made.empty() ? std::string() : made + "/" + leaf;
}

}  // namespace

void SetCdDriveProbe(std::function<bool(const std::string&)> probe) { CdDriveProbe() = std::move(probe); }

std::vector<std::string> FindCdDevices(const std::string& devFolder,
                                       const std::function<bool(const std::string&)>& isCdDrive) {
  // The number is stored beside the path so that the sort is numeric: sr2 comes before sr10, which
  // a sort by name would reverse. Letters are handed out in this order.
  std::vector<std::pair<unsigned long, std::string>> found;
  std::error_code ec;
  // The error code forms of these calls end the loop instead of throwing, so an absent device
  // folder simply yields an empty list.
  for (fs::directory_iterator it(devFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 3 || name.compare(0, 2, "sr") != 0) continue;
    // At most eight characters means at most six digits after "sr", so the stoul below cannot
    // overflow. Names are sorted out before the probe, so unrelated devices are never opened.
    if (!std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; }) || name.size() > 8)
      continue;
    const std::string path = it->path().string();
    if (!(isCdDrive ? isCdDrive(path) : AsksAsCdDrive(path))) continue;
    found.emplace_back(std::stoul(name.substr(2)), path);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Built afresh from the settings file and the device folder on every call, so edits and newly
// attached drives show up without a restart. Pinned entries come first because they claim their
// letters before the machine's own drives are placed.
std::vector<OpticalDriveEntry> OpticalDriveTable() {
  std::vector<OpticalDriveEntry> out;
  IniFile ini;
  ini.Load(PlatformIniPath());  // no file: no pinned optical drives
  for (const auto& key : ini.KeyNames(u"drives")) {
    std::string k = Trim(ToUtf8(key.str()));
    if (k.size() == 2 && k[1] == ':') k.pop_back();
    if (k.size() != 1) continue;
    char16_t letter = UpcaseUnit(static_cast<char16_t>(static_cast<unsigned char>(k[0])));
    if (letter < u'A' || letter > u'Z') continue;
    // Keys "d", "D" and "D:" all mean the same letter; the first usable entry for it wins and
    // later ones are skipped.
    if (std::any_of(out.begin(), out.end(), [&](const OpticalDriveEntry& e) { return e.letter == letter; })) continue;
    OpticalDriveEntry entry{letter, {}, {}};
    auto parts = Split(Get(ini, u"drives", key.str()), ';');
    // The first piece is not an option and is passed over. Options follow as name=value in any
    // order, split at the first '=', so a value may itself contain '='. A repeated option
    // overrides the earlier one, except that an empty burn value is ignored.
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      if (eq == std::string::npos) continue;
      std::u16string name = FromUtf8(Trim(std::string_view(parts[i]).substr(0, eq)));
      std::string value = Trim(std::string_view(parts[i]).substr(eq + 1));
      if (EqualsNoCase(name, u"optical")) {
        entry.folder = TableFolder(value);
      } else if (EqualsNoCase(name, u"burn") && !value.empty()) {
        // The offset 6 is the length of "stdio:". A relative path after it is placed under the
        // machine root, an absolute one is left alone, and the size test guards the look at
        // value[6].
        if (value.rfind("stdio:", 0) == 0 && value.size() > 6 && value[6] != '/')
          value = "stdio:" + UnderMachineRoot(value.substr(6));
        entry.burn = value;
      }
    }
    // An entry with a burn target but no folder still needs a place for its lock and state. An
    // entry with neither is not an optical drive and is left out.
    if (!entry.burn.empty() && entry.folder.empty()) entry.folder = BurnFolder(letter);
    if (!entry.folder.empty()) out.push_back(std::move(entry));
  }
  // The machine's own CD drives take the letters nothing else uses.
  std::vector<char16_t> used;
  // Letters of all configured drives count as taken, not just the optical ones. With D and E in
  // use, the first device found gets F.
  for (const auto& d : DriveTable()) used.push_back(d.letter);
  for (const auto& e : out) used.push_back(e.letter);
  char16_t next = u'D';
  for (const auto& device : FindCdDevices(UnderMachineRoot("dev"), CdDriveProbe())) {
    // A device already named as some entry's burn target would otherwise appear a second time
    // under another letter. The paths are compared as text.
    if (std::any_of(out.begin(), out.end(), [&](const OpticalDriveEntry& e) { return e.burn == device; })) continue;
    while (next <= u'Z' && std::find(used.begin(), used.end(), next) != used.end()) ++next;
    // With no letter left up to Z, the remaining devices are not listed.
    if (next > u'Z') break;
    out.push_back(OpticalDriveEntry{next, BurnFolder(next), device});
    used.push_back(next);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
  return out;
}

std::optional<OpticalDriveEntry> FindOpticalDrive(char16_t letter) {
  letter = UpcaseUnit(letter);
  for (const auto& e : OpticalDriveTable())
    if (e.letter == letter) return e;
  return std::nullopt;
}

// The name becomes part of a file path, so leaving out '/' keeps it inside the drive's folder.
// Leaving out commas and blanks lets it pass unchanged through the queue list, which is joined
// with commas and trimmed on reading.
bool IsValidDiscName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == ".." || name == "drive") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// Only stores the path; nothing is touched on disk until a Lock is taken or a file is written.
SimulatedDrive::SimulatedDrive(std::string folder) : m_folder(std::move(folder)) {}

std::string SimulatedDrive::ImagePath(const std::string& disc) const { return m_folder + "/" + disc + ".iso"; }

// Waits until any other holder lets go; after a failure held() must be tested before going on. An
// flock belongs to one opening of the file, so a second Lock on the same folder waits even within
// one thread. Operations that take a Lock must therefore not be called while one is held.
SimulatedDrive::Lock::Lock(const SimulatedDrive& drive) {
  std::error_code ec;
  fs::create_directories(drive.folder(), ec);
  m_fd = ::open((drive.folder() + "/drive.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) return;
  while (::flock(m_fd, LOCK_EX) != 0) {
    // A signal may interrupt the wait, which is then simply started again; any other error gives
    // up and leaves the lock not held.
    if (errno != EINTR) {
      ::close(m_fd);
      m_fd = -1;
      return;
    }
  }
}

SimulatedDrive::Lock::~Lock() {
  if (m_fd >= 0) ::close(m_fd);  // closing drops the flock
}

DWORD SimulatedDrive::ReadState(DriveState& state) const {
  state = DriveState();
  IniFile ini;
  DWORD rc = ini.Load(m_folder + "/drive.ini");
  // A folder without drive.ini is a drive in its default state, not an error. On every other
  // failure below, the state may be half filled and must not be used.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return kOptOk;
  if (rc != ERROR_SUCCESS) return kOptDeviceIoError;
  auto text = [&](std::u16string_view key, std::string& out) {
    std::string v = Get(ini, u"drive", key);
    // An empty value keeps the default, and longer text is cut at 40 bytes.
    if (!v.empty()) out = v.substr(0, 40);
  };
  text(u"vendor", state.vendor);
  text(u"product", state.product);
  text(u"revision", state.revision);
  std::string writer = Get(ini, u"drive", u"writer");
  // Unlike the other flags, a missing value here means yes, so a drive can write unless the file
  // says otherwise.
  state.writer = writer.empty() || ParseBool(writer);
  state.trayOpen = EqualsNoCase(FromUtf8(Get(ini, u"drive", u"tray")), u"open");
  state.locked = ParseBool(Get(ini, u"drive", u"locked"));
  state.needFullErase = ParseBool(Get(ini, u"drive", u"need_full_erase"));
  if (auto s = ParseNumber(Get(ini, u"drive", u"speed")); s && *s <= 255) state.speed = static_cast<BYTE>(*s);
  state.loaded = Get(ini, u"drive", u"loaded");
  if (!state.loaded.empty() && !IsValidDiscName(state.loaded)) return kOptDeviceIoError;
  std::string queue = Get(ini, u"drive", u"queue");
  if (!queue.empty()) {
    for (auto& name : Split(queue, ',')) {
      if (name.empty()) continue;
      if (!IsValidDiscName(name)) return kOptDeviceIoError;
      state.queue.push_back(name);
    }
  }
  std::string wb = Get(ini, u"faults", u"write_block");
  std::string rb = Get(ini, u"faults", u"read_block");
  if (!wb.empty()) {
    // Text that is present but not a number is refused, so a mistyped fault block does not
    // silently become "no fault". The busy counters further down are lenient and fall back to 0.
    state.faults.writeBlock = ParseNumber(wb);
    if (!state.faults.writeBlock) return kOptDeviceIoError;
  }
  if (!rb.empty()) {
    state.faults.readBlock = ParseNumber(rb);
    if (!state.faults.readBlock) return kOptDeviceIoError;
  }
  std::string cb = Get(ini, u"faults", u"changed_block");
  if (!cb.empty()) {
    state.faults.changedBlock = ParseNumber(cb);
    if (!state.faults.changedBlock) return kOptDeviceIoError;
  }
  state.faults.busy = ParseNumber(Get(ini, u"faults", u"busy")).value_or(0);
  state.faults.sessionBusy = ParseNumber(Get(ini, u"faults", u"session_busy")).value_or(0);
  // Both keys absent keeps the default layout; one alone fails, since ParseLayout then sees text
  // such as "32+".
  auto layout = [&](std::u16string_view dataKey, std::u16string_view linkKey, BlockLayout& out) {
    std::string data = Get(ini, u"drive", dataKey), link = Get(ini, u"drive", linkKey);
    if (data.empty() && link.empty()) return true;
    auto parsed = ParseLayout(data + "+" + link);
    if (!parsed) return false;
    out = *parsed;
    return true;
  };
  // Packet counts are single bytes where the file query reports them.
  if (!layout(u"packet_data", u"packet_link", state.packets) || state.packets.data > 255 || state.packets.link > 255)
    return kOptDeviceIoError;
  if (!layout(u"random_data", u"random_link", state.randomLinks)) return kOptDeviceIoError;
  state.formatReads = ParseNumber(Get(ini, u"drive", u"format_reads")).value_or(0);
  for (size_t i = 0; i < kSpeedMaskKeys.size(); ++i) {
    std::string mask = Get(ini, u"drive", kSpeedMaskKeys[i]);
    if (mask.empty()) continue;
    state.speedMasks[i] = ParseNumber(mask);
    if (!state.speedMasks[i]) return kOptDeviceIoError;
  }
  if (std::string rs = Get(ini, u"drive", u"read_speed"); !rs.empty()) {
    state.readSpeed = ParseNumber(rs);
    // The upper limit is the range of a WORD.
    if (!state.readSpeed || *state.readSpeed > 0xFFFF) return kOptDeviceIoError;
  }
  for (const auto& name : Split(Get(ini, u"drive", u"profiles"), ',')) {
    if (name.empty()) continue;
    auto kind = ParseMediumKind(name);
    if (!kind) return kOptDeviceIoError;
    state.profiles.push_back(*kind);
  }
  return kOptOk;
}

DWORD SimulatedDrive::WriteState(const DriveState& state) const {
  IniFile ini;
  // The result is ignored because a first save has no file to load. Keys not set below are carried
  // over as they were.
  ini.Load(m_folder + "/drive.ini");  // keep comments a tester wrote
  Set(ini, u"drive", u"vendor", state.vendor);
  Set(ini, u"drive", u"product", state.product);
  Set(ini, u"drive", u"revision", state.revision);
  Set(ini, u"drive", u"writer", state.writer ? "1" : "0");
  Set(ini, u"drive", u"tray", state.trayOpen ? "open" : "closed");
  Set(ini, u"drive", u"locked", state.locked ? "1" : "0");
  Set(ini, u"drive", u"need_full_erase", state.needFullErase ? "1" : "0");
  Set(ini, u"drive", u"speed", std::to_string(state.speed));
  Set(ini, u"drive", u"loaded", state.loaded);
  Set(ini, u"drive", u"queue", Join(state.queue));
  Set(ini, u"drive", u"packet_data", std::to_string(state.packets.data));
  Set(ini, u"drive", u"packet_link", std::to_string(state.packets.link));
  Set(ini, u"drive", u"random_data", std::to_string(state.randomLinks.data));
  Set(ini, u"drive", u"random_link", std::to_string(state.randomLinks.link));
  Set(ini, u"drive", u"format_reads", std::to_string(state.formatReads));
  // An unset mask is written as empty text rather than skipped; skipping it would leave the old
  // value from the loaded file in force. The read speed and the fault blocks follow the same rule.
  for (size_t i = 0; i < kSpeedMaskKeys.size(); ++i)
    Set(ini, u"drive", kSpeedMaskKeys[i], state.speedMasks[i] ? std::to_string(*state.speedMasks[i]) : "");
  Set(ini, u"drive", u"read_speed", state.readSpeed ? std::to_string(*state.readSpeed) : "");
  std::vector<std::string> profiles;
  for (MediumKind kind : state.profiles) profiles.push_back(MediumKindName(kind));
  Set(ini, u"drive", u"profiles", Join(profiles));
  Set(ini, u"faults", u"write_block", state.faults.writeBlock ? std::to_string(*state.faults.writeBlock) : "");
  Set(ini, u"faults", u"read_block", state.faults.readBlock ? std::to_string(*state.faults.readBlock) : "");
  Set(ini, u"faults", u"changed_block", state.faults.changedBlock ? std::to_string(*state.faults.changedBlock) : "");
  Set(ini, u"faults", u"busy", std::to_string(state.faults.busy));
  Set(ini, u"faults", u"session_busy", std::to_string(state.faults.sessionBusy));
  return ini.Save(m_folder + "/drive.ini") == ERROR_SUCCESS ? kOptOk : kOptDeviceIoError;
}

DWORD SimulatedDrive::ReadDisc(const std::string& name, DiscInfo& disc) const {
  disc = DiscInfo();
  if (!IsValidDiscName(name)) return kOptDeviceIoError;
  IniFile ini;
  DWORD rc = ini.Load(m_folder + "/" + name + ".disc");
  // Here a missing file means that there is no such disc, whereas ReadState takes a missing file
  // as defaults.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return kOptNoDisc;
  if (rc != ERROR_SUCCESS) return kOptDeviceIoError;
  disc.name = name;
  auto medium = ParseMediumKind(Get(ini, u"disc", u"medium"));
  auto capacity = ParseNumber(Get(ini, u"disc", u"capacity"));
  if (!medium || !capacity || *capacity > kMaxCapacityBlocks) return kOptDeviceIoError;
  disc.medium = *medium;
  disc.capacity = *capacity;
  std::u16string state = FromUtf8(Get(ini, u"disc", u"state"));
  if (state.empty() || EqualsNoCase(state, u"blank")) disc.state = DiscState::Blank;
  else if (EqualsNoCase(state, u"appendable")) disc.state = DiscState::Appendable;
  else if (EqualsNoCase(state, u"closed")) disc.state = DiscState::Closed;
  else return kOptDeviceIoError;
  disc.formatted = ParseBool(Get(ini, u"disc", u"formatted"));
  if (HasBackgroundFormat(disc.medium)) {
    std::string bg = Get(ini, u"disc", u"background_format");
    if (bg.empty()) {
      // Without an explicit status it follows from the formatted flag, so a file that states only
      // formatted=1 counts as completely formatted.
      disc.background = disc.formatted ? BackgroundFormat::Complete : BackgroundFormat::None;
    } else {
      auto v = ParseNumber(bg);
      // The status takes the values 0 to 3, as it occupies two bits of the drive's disc
      // information.
      if (!v || *v > 3) return kOptDeviceIoError;
      disc.background = static_cast<BackgroundFormat>(*v);
    }
    disc.formatReads = ParseNumber(Get(ini, u"disc", u"format_reads")).value_or(0);
  }
  auto packets = ParseLayout(Get(ini, u"disc", u"packets"));
  // The file query reports these counts as single bytes, so larger ones could not be passed on.
  if (!packets || packets->data > 255 || packets->link > 255) return kOptDeviceIoError;
  disc.packets = *packets;
  std::string speeds = Get(ini, u"disc", u"speeds");
  if (speeds.empty()) {
    disc.speeds = DefaultWriteSpeeds(disc.medium);
  } else {
    for (const auto& s : Split(speeds, ',')) {
      auto v = ParseNumber(s);
      if (!v || *v == 0 || *v > 255) return kOptDeviceIoError;
      disc.speeds.push_back(static_cast<BYTE>(*v));
    }
    std::sort(disc.speeds.begin(), disc.speeds.end());
  }
  std::string sessions = Get(ini, u"disc", u"sessions");
  // End of the previous session. For "32+100,160+200" it becomes 132, which 160 clears, and then
  // 360; "32+100,128+50" is refused because 128 lies before 132. In the range test below, blocks
  // is compared with the capacity first so that the subtraction cannot wrap.
  DWORD end = 0;
  if (!sessions.empty()) {
    for (const auto& s : Split(sessions, ',')) {
      size_t plus = s.find('+');
      if (plus == std::string::npos) return kOptDeviceIoError;
      auto start = ParseNumber(Trim(std::string_view(s).substr(0, plus)));
      auto blocks = ParseNumber(Trim(std::string_view(s).substr(plus + 1)));
      // Sessions lie in disc order, inside the capacity, after the superblock area.
      if (!start || !blocks || *start < 32 || *start < end || *blocks < 33 ||
          *blocks > disc.capacity || *start > disc.capacity - *blocks)
        return kOptDeviceIoError;
      disc.sessions.push_back(DiscSession{*start, *blocks});
      end = *start + *blocks;
      // Each session holds one track, and the disc information record has room for 99 of them.
      if (disc.sessions.size() > kMaxDiscTracks) return kOptDeviceIoError;
    }
  }
  // State and sessions must agree: an appendable disc has at least one session and a blank one has
  // none. A closed disc may have either.
  if (disc.sessions.empty() && disc.state == DiscState::Appendable) return kOptDeviceIoError;
  if (!disc.sessions.empty() && disc.state == DiscState::Blank) return kOptDeviceIoError;
  return kOptOk;
}

// The caller must hold the Lock. nextWritable is not among the stored values, so it does not
// survive a round trip through the file.
DWORD SimulatedDrive::WriteDisc(const DiscInfo& disc) const {
  if (!IsValidDiscName(disc.name)) return kOptInvalidParameter;
  IniFile ini;
  ini.Load(m_folder + "/" + disc.name + ".disc");
  Set(ini, u"disc", u"medium", MediumKindName(disc.medium));
  Set(ini, u"disc", u"capacity", std::to_string(disc.capacity));
  Set(ini, u"disc", u"state", StateName(disc.state));
  Set(ini, u"disc", u"formatted", disc.formatted ? "1" : "0");
  if (HasBackgroundFormat(disc.medium)) {
    Set(ini, u"disc", u"background_format", std::to_string(static_cast<int>(disc.background)));
    Set(ini, u"disc", u"format_reads", std::to_string(disc.formatReads));
  }
  Set(ini, u"disc", u"packets", LayoutText(disc.packets));
  std::vector<std::string> speeds, sessions;
  for (BYTE s : disc.speeds) speeds.push_back(std::to_string(s));
  for (const auto& s : disc.sessions) sessions.push_back(std::to_string(s.start) + "+" + std::to_string(s.blocks));
  Set(ini, u"disc", u"speeds", Join(speeds));
  Set(ini, u"disc", u"sessions", Join(sessions));
  return ini.Save(m_folder + "/" + disc.name + ".disc") == ERROR_SUCCESS ? kOptOk : kOptDeviceIoError;
}

DWORD SimulatedDrive::Create(const DriveState& state) {
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  // Tested under the lock, so two creators cannot both write. An existing drive keeps its own
  // state and the call still answers success, with the given state ignored.
  if (fs::exists(m_folder + "/drive.ini")) return kOptOk;
  return WriteState(state);
}

DWORD SimulatedDrive::CreateDisc(const std::string& name, MediumKind medium, DWORD capacityBlocks) {
  if (!IsValidDiscName(name) || capacityBlocks < 128 || capacityBlocks > kMaxCapacityBlocks) return kOptInvalidParameter;
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DiscInfo disc;
  disc.name = name;
  disc.medium = medium;
  disc.capacity = capacityBlocks;
  disc.speeds = DefaultWriteSpeeds(medium);
  // Truncation empties the image of an existing disc of this name, and the record written
  // afterwards lists no sessions, so the call also serves to start a disc over. The disc is not
  // loaded by this.
  int fd = ::open(ImagePath(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kOptDeviceIoError;
  ::close(fd);
  return WriteDisc(disc);
}

DWORD SimulatedDrive::InsertDisc(const std::string& name) {
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = ReadState(state)) return rc;
  // Read only to make sure the disc exists and its file is sound before the drive refers to it;
  // the contents are not used. QueueDisc does the same.
  if (DWORD rc = ReadDisc(name, disc)) return rc;
  state.loaded = name;
  state.trayOpen = false;
  // Removes every occurrence, so a disc inserted by hand does not come up again from the queue.
  std::erase(state.queue, name);
  return WriteState(state);
}

DWORD SimulatedDrive::QueueDisc(const std::string& name) {
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = ReadState(state)) return rc;
  if (DWORD rc = ReadDisc(name, disc)) return rc;
  // Duplicates are allowed: a disc queued twice is loaded twice by InsertNextDisc.
  state.queue.push_back(name);
  return WriteState(state);
}

DWORD SimulatedDrive::InsertNextDisc() {
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DriveState state;
  if (DWORD rc = ReadState(state)) return rc;
  // Nothing is written in this case, so the loaded disc and the tray stay as they were.
  if (state.queue.empty()) return kOptNoDisc;
  state.loaded = state.queue.front();
  state.queue.erase(state.queue.begin());
  state.trayOpen = false;
  return WriteState(state);
}

DWORD SimulatedDrive::SetTray(bool open) {
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DriveState state;
  if (DWORD rc = ReadState(state)) return rc;
  // Only the flag changes; the loaded disc's name is kept, so closing the tray brings the same
  // disc back.
  state.trayOpen = open;
  return WriteState(state);
}

DWORD SimulatedDrive::SetFaults(const DriveFaults& faults) {
  Lock lock(*this);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DriveState state;
  if (DWORD rc = ReadState(state)) return rc;
  // Replaces the whole set, so a fault left unset in the argument is cleared on disk as well.
  state.faults = faults;
  return WriteState(state);
}

}  // namespace platform
