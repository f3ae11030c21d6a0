// Which volume is which, whatever letter it has today. Every volume the
// service sees carries an identity file "kpl5\.uid_xxx" (36 characters of
// a uuid, lower-case, no line end) at its root; the monitor maps drives
// ("d:", or a share root a lookup passed) to those uuids, follows the
// letters of the drive table coming and going with the mount table
// (/proc/self/mountinfo, or the file the [mounts] "mountinfo" setting of
// platform.ini names), and tells its listeners which drive came or went.
// A drive is there when its folder is a mount point of the table, or, for
// a drive the table does not mark removable, when its folder exists.
// One per process; a lock guards the listeners and the map, and listeners
// are called under it (they may call uuid_of and root_of again).
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace twinsvc {

class Volume_Listener {
 public:
  virtual ~Volume_Listener() = default;
  virtual void on_volume(const char16_t* drive, bool arrived) = 0;
};

class Disk_Monitor {
 public:
  static Disk_Monitor& instance();

  Disk_Monitor() = default;
  ~Disk_Monitor();
  Disk_Monitor(const Disk_Monitor&) = delete;
  Disk_Monitor& operator=(const Disk_Monitor&) = delete;

  // Scans the drives and starts following the mount table (re-read when
  // the kernel says it changed, and every pollMs in any case). 0 or -1.
  int start(DWORD pollMs = 2000);
  void stop();

  void add_listener(Volume_Listener* listener);
  void remove_listener(Volume_Listener* listener);

  // 0 with the uuid of the volume at `root` (read from its identity file,
  // which is made when missing), or -1.
  int uuid_of(const char16_t* root, GUID& out);
  // 0 with the first drive (in drive order) whose volume has `id`, or -1.
  int root_of(const GUID& id, CString& out);

  // Reads the mount table again and reports every drive that came or went.
  void check_mounts();
  // A change as the system reports it: bit 0 drive a .. bit 25 drive z.
  void on_device_change(bool arrived, DWORD unitMask);

  // The mount points the table lists (escapes decoded, lines that do not
  // parse left out, as MountTable reads them); empty when it cannot be read.
  static std::set<std::string> read_mount_points(const std::string& table);
  static std::string mount_table_path();

 private:
  void Scan();
  bool DrivePresent(char16_t letter, const std::set<std::string>& mounts);
  int ReadIdentity(const CString& root, GUID& out);
  void Run(DWORD pollMs);

  std::recursive_mutex m_lock;
  std::set<Volume_Listener*> m_listeners;
  std::map<std::u16string, GUID> m_drives;  // lower-case root -> uuid
  std::map<char16_t, bool> m_present;       // drive letter -> there
  std::thread m_thread;
  int m_stopFd = -1;
  bool m_started = false;
};

}  // namespace twinsvc
