#include "platform/paths/ShownPaths.h"

#include "platform/paths/DiskDiscovery.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"

#include <sys/stat.h>

#include <algorithm>

namespace platform {
namespace {

constexpr std::u16string_view kSmb = u"smb://";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveForm(std::u16string_view p) {
  if (p.size() < 2 || p[1] != u':') return false;
  const char16_t letter = UpcaseUnit(p[0]);
  return letter >= u'A' && letter <= u'Z' && (p.size() == 2 || IsSeparator(p[2]));
}

bool IsShareForm(std::u16string_view p) { return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\'; }

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// `folder` (a Linux folder of the tables), then `rest` with its separators
// made '/'.
CString Below(const std::string& folder, std::u16string_view rest) {
  std::u16string out = FileNameFromBytes(folder);
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return CString(out);
  if (out.empty() || out.back() != u'/') out += u'/';
  for (char16_t c : rest) out += c == u'\\' ? u'/' : c;
  return CString(out);
}

CString ShownShare(std::u16string_view stored) {
  // "\\host\share\rest", "\\?\UNC\host\share\rest"
  std::u16string p(stored);
  std::replace(p.begin(), p.end(), u'/', u'\\');
  if (StartsWithNoCase(p, u"\\\\?\\UNC\\")) p = u"\\\\" + p.substr(8);
  const std::u16string_view tail = std::u16string_view(p).substr(2);
  const size_t hostEnd = tail.find(u'\\');
  if (hostEnd == 0 || hostEnd == std::u16string_view::npos) return CString(stored);
  const std::u16string_view host = tail.substr(0, hostEnd);
  if (host == u"." || host == u"?") return CString(stored);
  const std::u16string_view afterHost = tail.substr(hostEnd + 1);
  const size_t shareEnd = afterHost.find(u'\\');
  const std::u16string_view share = afterHost.substr(0, shareEnd);
  if (share.empty()) return CString(stored);
  const std::u16string_view rest =
      shareEnd == std::u16string_view::npos ? std::u16string_view() : afterHost.substr(shareEnd);
  for (const UncEntry& entry : UncTable()) {
    const std::u16string& name = entry.share.str();  // "\\host\share"
    const size_t sep = name.find(u'\\', 2);
    if (sep == std::u16string::npos) continue;
    if (EqualsNoCase(std::u16string_view(name).substr(2, sep - 2), host) &&
        EqualsNoCase(std::u16string_view(name).substr(sep + 1), share))
      return Below(entry.folder, rest);
  }
  std::u16string out = std::u16string(kSmb) + std::u16string(host) + u"/" + std::u16string(share);
  for (char16_t c : rest) out += c == u'\\' ? u'/' : c;
  return CString(out);
}

// "smb://host/share/rest" as "\\host\share\rest"; nullopt without a host and a share.
std::optional<CString> StoredShare(std::u16string_view typed) {
  std::u16string rest(typed.substr(kSmb.size()));
  const size_t hostEnd = rest.find(u'/');
  if (hostEnd == 0 || hostEnd == std::u16string::npos) return std::nullopt;
  const size_t shareEnd = rest.find(u'/', hostEnd + 1);
  if (shareEnd == hostEnd + 1) return std::nullopt;
  if (hostEnd + 1 == rest.size()) return std::nullopt;
  std::replace(rest.begin(), rest.end(), u'/', u'\\');
  return CString(u"\\\\" + rest);
}

bool IsBlockDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// "/dev/sdb" and 1 as "/dev/sdb1", "/dev/loop3" or "/dev/nvme0n1" as
// "...p1", as the kernel names a disk's partitions.
std::string PartitionDeviceName(const std::string& disk, int partition) {
  const bool endsInDigit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return disk + (endsInDigit ? "p" : "") + std::to_string(partition);
}

// A device or file and its file system's label, as "/dev/sdb1 (SYSTEM)".
CString DeviceAndLabel(const std::string& device, const std::string& label) {
  std::u16string out = FileNameFromBytes(device);
  if (!label.empty()) out += (out.empty() ? u"" : u" (") + FromUtf8(label) + (out.empty() ? u"" : u")");
  return CString(out);
}

// A drive with no folder reached raw (a partition window, a device, an
// image file): the partition or file as Linux names it, with its label;
// nullopt for any other drive without a folder (an optical drive).
std::optional<CString> ShownRawDrive(const DriveEntry& drive) {
  if (drive.disk >= 0 && drive.partition > 0) {
    const std::optional<DiskEntry> disk = FindDisk(drive.disk);
    if (!disk) return std::nullopt;
    for (const DiskPartitionEntry& part : disk->partitions)
      if (part.number == drive.partition && (!part.device.empty() || !part.label.empty()))
        return DeviceAndLabel(part.device, part.label);
    // A disk of [disks]: its partitions are read now.
    const std::string label = FileSystemLabelOf(disk->path, drive.partition);
    if (IsBlockDevice(disk->path)) return DeviceAndLabel(PartitionDeviceName(disk->path, drive.partition), label);
    // A partition of an image file has no name of its own.
    if (!label.empty()) return CString(FromUtf8(label));
    const std::string number = std::to_string(drive.partition);
    return CString(u"partition " + std::u16string(number.begin(), number.end()) + u" of " +
                   FileNameFromBytes(disk->path));
  }
  const std::string& file = !drive.device.empty() ? drive.device : drive.image;
  if (file.empty()) return std::nullopt;
  return DeviceAndLabel(file, FileSystemLabelOf(file, 0));
}

}  // namespace

CString ShownPath(std::u16string_view stored) {
  if (IsShareForm(stored)) {
    // "\\?\C:\..." is a drive path in its long form.
    if (stored.size() >= 4 && stored[2] == u'?' && stored[3] == u'\\' && IsDriveForm(stored.substr(4)))
      return ShownPath(stored.substr(4));
    return ShownShare(stored);
  }
  if (!IsDriveForm(stored)) return CString(stored);
  const std::optional<DriveEntry> drive = FindDrive(stored[0]);
  if (!drive) return CString(stored);
  if (drive->folder.empty()) {
    // A drive of raw access only has no folder a person could open: its
    // root is the partition or file it reaches, and nothing lies below it.
    const std::u16string_view rest = stored.substr(2);
    if (rest.size() > 1) return CString(stored);
    return ShownRawDrive(*drive).value_or(CString(stored));
  }
  return Below(drive->folder, stored.substr(2));
}

CString TypedLinuxPath(std::u16string_view typed) {
  if (typed.empty() || IsDriveForm(typed) || IsShareForm(typed) || StartsWithNoCase(typed, kSmb))
    return CString(typed);
  if (typed.front() == u'/') return CString(typed);
  const std::u16string home = FileNameFromBytes(UserHomeFolder());
  if (typed == u"~") return CString(home.empty() ? std::u16string(typed) : home);
  std::u16string_view rest = typed;
  if (typed.size() >= 2 && typed[0] == u'~' && typed[1] == u'/') rest.remove_prefix(2);
  if (home.empty()) return CString(typed);
  return CString(home + (home == u"/" ? u"" : u"/") + std::u16string(rest));
}

std::optional<CString> StoredPath(std::u16string_view typed) {
  if (typed.empty() || IsDriveForm(typed) || IsShareForm(typed)) return CString(typed);
  if (StartsWithNoCase(typed, kSmb)) return StoredShare(typed);
  const CString linux = TypedLinuxPath(typed);
  if (linux.IsEmpty() || linux[0] != u'/') return std::nullopt;  // no home folder to lie under
  std::optional<CString> stored = ToWindowsPath(FileNameToBytes(linux.str()));
  if (!stored) return std::nullopt;
  // "/a/b/" names the folder as "C:\a\b\" does; a drive's root already ends so.
  if (IsSeparator(typed.back()) && stored->GetLength() > 0 && stored->GetAt(stored->GetLength() - 1) != u'\\')
    *stored += u'\\';
  return stored;
}

std::vector<std::string> UsableFolders() {
  std::vector<std::string> folders;
  for (const DriveEntry& drive : DriveTable())
    if (!drive.folder.empty()) folders.push_back(drive.folder);
  for (const UncEntry& share : UncTable())
    if (!share.folder.empty()) folders.push_back(share.folder);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

CString UsableFolderList() {
  std::u16string out;
  for (const std::string& folder : UsableFolders()) {
    if (!out.empty()) out += u", ";
    out += FileNameFromBytes(folder);
  }
  return CString(out);
}

}  // namespace platform
