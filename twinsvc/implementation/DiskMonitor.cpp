/*
 * Keeps two maps under one lock: which drive letters are present, and which uuid belongs to each
 * root already read. start fills both by a scan, then runs a thread that wakes on a mount table
 * change or at the end of the period and compares the table with the last known state. Differences
 * become bit masks for on_device_change, which refreshes the uuids and calls the listeners on that
 * thread. uuid_of goes to the disk for a root the map does not hold; root_of searches the map
 * alone. The lock is recursive because these methods call one another while holding it.
 */
#include "twinsvc/implementation/DiskMonitor.h"

#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/MountTable.h"
#include "platform/identity/Impersonation.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/ConsoleUserToken.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace twinsvc {

namespace {

std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = platform::DowncaseUnit(c);
  return out;
}

// "/mnt/d/" and "/mnt/d" must compare equal in DrivePresent; the root "/" keeps its slash.
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Fills the uuid from the kernel's random source, then forces the version 4 and variant bits: a
// Data3 of 0xABCD becomes 0x4BCD, a Data4[0] of 0xFF becomes 0xBF. False when fewer than 16 bytes
// came; out is then untouched.
bool NewUuid(GUID& out) {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  std::memcpy(&out, bytes, sizeof bytes);
  out.Data3 = static_cast<WORD>((out.Data3 & 0x0FFF) | 0x4000);
  out.Data4[0] = static_cast<BYTE>((out.Data4[0] & 0x3F) | 0x80);
  return true;
}

}  // namespace

Disk_Monitor& Disk_Monitor::instance() {
  static Disk_Monitor monitor;
  return monitor;
}

Disk_Monitor::~Disk_Monitor() { stop(); }

std::string Disk_Monitor::mount_table_path() {
  CString value = platform::ReadProfileString(u"mounts", u"mountinfo", u"", platform::PlatformIniPath());
  value.Trim();
  if (value.IsEmpty()) return "/proc/self/mountinfo";
  std::string path = platform::ToUtf8(value.str());
  // A relative setting is taken below the machine root, an absolute one as it stands.
  return path[0] == '/' ? path : platform::UnderMachineRoot(path);
}

std::set<std::string> Disk_Monitor::read_mount_points(const std::string& table) {
  std::ifstream in(table);
  std::ostringstream text;
  text << in.rdbuf();
  // A table that cannot be read gives empty text and so no mount points; drives not marked
  // removable can still be found by their folder.
  const platform::MountTable parsed = platform::MountTable::Parse(text.str());
  std::set<std::string> out;
  for (const platform::MountEntry& mount : parsed.Entries()) out.insert(Trimmed(mount.point));
  return out;
}

bool Disk_Monitor::DrivePresent(char16_t letter, const std::set<std::string>& mounts) {
  auto drive = platform::FindDrive(letter);
  if (!drive || drive->folder.empty()) return false;
  const std::string folder = Trimmed(drive->folder);
  if (mounts.count(folder)) return true;
  // The empty folder of an unplugged removable disk may remain, so for such a drive a folder
  // without a mount is no proof.
  if (drive->removable) return false;
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Records the state without calling listeners: drives already there at the start are not reported
// as arrivals.
void Disk_Monitor::Scan() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const auto mounts = read_mount_points(mount_table_path());
  for (const auto& drive : platform::DriveTable()) {
    bool present = DrivePresent(drive.letter, mounts);
    m_present[drive.letter] = present;
    if (!present) continue;
    GUID id;
    char16_t root[3] = {drive.letter, u':', 0};
    uuid_of(root, id);  // a drive without identity is simply left out
  }
}

// A second call while the monitor runs returns 0 and keeps the first period.
int Disk_Monitor::start(DWORD pollMs) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_started) return 0;
  // Must come before the thread: its first check compares with m_present, and an empty map would
  // report each present drive as new.
  Scan();
  m_stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (m_stopFd < 0) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  try {
    m_thread = std::thread([this, pollMs] { Run(pollMs); });
  } catch (const std::system_error&) {
    ::close(m_stopFd);
    m_stopFd = -1;
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  m_started = true;
  return 0;
}

// Must not be called from a listener that runs on the monitor's thread, since that thread would
// then join itself.
void Disk_Monitor::stop() {
  std::thread thread;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_started) return;
    // The counter is never read back, so the descriptor stays readable and the thread sees the
    // stop even if it is busy now.
    std::uint64_t one = 1;
    if (::write(m_stopFd, &one, sizeof one) < 0) {
    }
    thread = std::move(m_thread);
    m_started = false;
  }
  // Joined without the lock: the thread may be waiting for it in check_mounts and could otherwise
  // never finish.
  thread.join();
  ::close(m_stopFd);
  m_stopFd = -1;
}

void Disk_Monitor::Run(DWORD pollMs) {
  platform::BeginServiceThread();
  // The kernel flags a change of the mount table as an exceptional
  // condition of the open table; a fixture file never does, and the
  // period covers it.
  int table = ::open(mount_table_path().c_str(), O_RDONLY | O_CLOEXEC);
  // When the table could not be opened, poll gets the stop descriptor alone and the period drives
  // the checks.
  for (;;) {
    pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {table, POLLPRI, 0}};
    int n = ::poll(fds, table >= 0 ? 2 : 1, static_cast<int>(pollMs));
    if (n > 0 && (fds[0].revents & POLLIN)) break;
    if (table >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
      // Reading the table through re-arms the notice.
      char buffer[4096];
      ::lseek(table, 0, SEEK_SET);
      while (::read(table, buffer, sizeof buffer) > 0) {
      }
    }
    // Reached on a notice, on a timeout and on an interrupted poll alike; a check without
    // differences calls nobody.
    check_mounts();
  }
  if (table >= 0) ::close(table);
}

void Disk_Monitor::check_mounts() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const auto mounts = read_mount_points(mount_table_path());
  DWORD arrived = 0, removed = 0;
  for (const auto& drive : platform::DriveTable()) {
    if (drive.letter < u'A' || drive.letter > u'Z') continue;
    bool present = DrivePresent(drive.letter, mounts);
    // A letter not seen before counts as absent, so a drive added to the drive table later is
    // reported when it appears.
    bool before = m_present.count(drive.letter) ? m_present[drive.letter] : false;
    m_present[drive.letter] = present;
    if (present == before) continue;
    (present ? arrived : removed) |= 1u << (drive.letter - u'A');
  }
  // Removals go first. If one volume moves from d: to e: between two readings, the masks are 0x08
  // and 0x10; d: must leave m_drives before e: is read, or uuid_of would reject e: as a duplicate.
  if (removed) on_device_change(false, removed);
  if (arrived) on_device_change(true, arrived);
}

// Turns each set bit into a lower-case root, so 0x08 gives "d:"; bits above 25 are ignored.
// m_present is not changed here, as check_mounts has already updated it for its own calls.
void Disk_Monitor::on_device_change(bool arrived, DWORD unitMask) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (int bit = 0; bit < 26; ++bit) {
    if (!(unitMask & (1u << bit))) continue;
    char16_t drive[3] = {static_cast<char16_t>(u'a' + bit), u':', 0};
    // An arriving volume brings its own identity, whatever the letter held.
    if (arrived) {
      m_drives.erase(drive);
      GUID id;
      uuid_of(drive, id);  // read now, as the start's scan does; a failure leaves no entry
    }
    // Works on a copy, because a listener may add or remove listeners during the call and change
    // the set.
    std::vector<Volume_Listener*> listeners(m_listeners.begin(), m_listeners.end());
    for (Volume_Listener* l : listeners) l->on_volume(drive, arrived);
    // Erased after the calls, so that listeners can still ask uuid_of for the known identity of
    // the volume that left.
    if (!arrived) m_drives.erase(drive);
  }
}

// The pointer is not owned: the listener has to be removed before it is destroyed. Adding it twice
// has no further effect, and null is ignored.
void Disk_Monitor::add_listener(Volume_Listener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (listener) m_listeners.insert(listener);
}

// Called from another thread, this waits for a notification in progress, since on_device_change
// holds the lock during its calls.
void Disk_Monitor::remove_listener(Volume_Listener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_listeners.erase(listener);
}

// Checks folder and file for links, reads an existing identity, or else creates one. A file that
// opens but holds no valid uuid is an error and is left as it is, not replaced.
int Disk_Monitor::ReadIdentity(const CString& root, GUID& out) {
  ConsoleUserScope asUser(root);
  const CString folder = join_path(root, u"kpl5");
  const CString file = join_path(folder, u".uid_xxx");
  // Whoever owns a volume's root (a removable disk of a user's) could make
  // the folder or the file a link: the service never reads or writes
  // through one.
  for (const CString& part : {folder, file}) {
    auto linux = platform::ToLinuxPath(part.str());
    struct stat st {};
    if (linux && ::lstat(linux->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Volume identity '%s' is a link; the volume is left without identity.\n",
                  part.GetString());
      platform::SetLastError(ERROR_ACCESS_DENIED);
      return -1;
    }
  }
  platform::FileHandle in = platform::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                  nullptr, OPEN_EXISTING, 0);
  if (in.IsValid()) {
    // Takes up to 37 bytes, one more than the uuid's 36 characters; the bytes are widened one by
    // one to UTF-16.
    char text[38] = {};
    DWORD n = 0;
    if (!platform::ReadFile(in, text, 37, &n)) return -1;
    std::u16string t;
    for (DWORD i = 0; i < n; ++i) t += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    out = GuidFromString(t);
    if (IsZeroGuid(out)) {
      platform::SetLastError(ERROR_INVALID_DATA);
      return -1;
    }
    return 0;
  }
  if (make_directory_chain(folder) != ERROR_SUCCESS) return -1;
  GUID id{};
  if (!NewUuid(id)) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  const std::string text = platform::ToUtf8(GuidToString(id).str());
  // The inner block ends the handle's life before the file is deleted below. Closing is checked
  // too, because a write error may show up only then.
  DWORD error = 0;
  {
    platform::FileHandle outFile = platform::CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0);
    DWORD written = 0;
    if (!outFile.IsValid() || !platform::WriteFile(outFile, text.data(), static_cast<DWORD>(text.size()), &written) ||
        written != text.size()) {
      error = platform::GetLastError();
    } else if (!platform::CloseHandle(outFile)) {
      error = platform::GetLastError();
    }
  }
  if (error) {
    // A uuid that is not on the volume would not be found again after a
    // restart: the volume stays without identity instead.
    platform::DeleteFileW(file);
    // Deleting may have changed the last error; the caller is to see the cause of the failed
    // write.
    platform::SetLastError(error);
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to write volume identity file '%s'. err=%u, %m\n",
                file.GetString(), error);
    return -1;
  }
  out = id;
  return 0;
}

// Failures are not remembered, so the next call tries the disk again. A success stays in the map
// until the volume is reported as removed or newly arrived.
int Disk_Monitor::uuid_of(const char16_t* root, GUID& out) {
  if (!root || !*root) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const std::u16string key = Lower(root);
  auto it = m_drives.find(key);
  if (it != m_drives.end()) {
    out = it->second;
    return 0;
  }
  GUID id{};
  if (ReadIdentity(CString(root), id) != 0) return -1;
  // Just drive letters are compared with one another; a share root may carry the same uuid as a
  // drive.
  const bool isDrive = key.size() == 2 && key[1] == u':';
  if (isDrive) {
    for (const auto& [other, otherId] : m_drives) {
      if (other.size() == 2 && other[1] == u':' && otherId == id) {
        // A copied identity file must not let a second disk pass for the
        // destination: the first volume keeps the identity.
        TWINSVC_LOG(service_logger(), LM_ERROR,
                    u"Volume '%s' carries the identity of volume '%s'; it is ignored.\n", key.c_str(), other.c_str());
        platform::SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
      }
    }
  }
  m_drives[key] = id;
  out = id;
  return 0;
}

// Finds a volume only if its root was read before, by the scan, an arrival or a call of uuid_of.
// The search follows the sorted keys, so "c:" wins over "d:".
int Disk_Monitor::root_of(const GUID& id, CString& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const auto& [root, value] : m_drives) {
    if (value == id) {
      out = CString(root);
      return 0;
    }
  }
  platform::SetLastError(ERROR_NOT_FOUND);
  return -1;
}

}  // namespace twinsvc
