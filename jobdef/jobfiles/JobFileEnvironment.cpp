/*
 * Answers what the job file code asks of the machine: computer name and addresses, drive kinds,
 * share names, image and volume facts. Each method of the environment uses the replacement
 * function put into it, if there is one, and otherwise falls back to the platform layer, the image
 * library or the path helpers here. Those helpers translate between drive paths and share paths by
 * comparing the Linux folders in the drive and share tables, once both are in one form. A path
 * that cannot be translated comes back unchanged.
 */
#include "jobdef/jobfiles/JobFileEnvironment.h"

#include "common/DataFolder.h"
#include "imgcore/disk/VolumeProbe.h"
#include "jobdef/jobfiles/ImgcoreClient.h"
#include "platform/files/FileSystem.h"
#include "platform/host/HostName.h"
#include "platform/paths/PathMap.h"

#include <string_view>

namespace {

// `folder` is `base` or lies below it; `rest` gets what follows, with "/".
bool FolderUnder(const std::string& folder, const std::string& base, std::string& rest) {
  if (base.empty()) return false;
  // Trailing slashes are dropped, but a lone "/" stays, so that the root folder can still be
  // compared.
  std::string b = base;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (folder == b) {
    rest.clear();
    return true;
  }
  // The prefix ends in "/", so "/mnt/nas2" does not count as lying below "/mnt/nas".
  const std::string prefix = b == "/" ? b : b + "/";
  if (folder.rfind(prefix, 0) != 0) return false;
  rest = folder.substr(prefix.size());
  return true;
}

std::string Normal(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A relative folder from the tables is placed below the machine root, so that it compares equal to
// the same folder written in full.
std::string UnderRootIfRelative(const std::string& folder) {
  if (!folder.empty() && folder[0] != '/') return platform::UnderMachineRoot(folder);
  return folder;
}

CString Backslashed(const std::string& rest) {
  CString text(platform::FromUtf8(rest));
  text.Replace(u'/', u'\\');
  return text;
}

}  // namespace

CString UpperCaseDriveLetter(const CString& path) {
  CString out = path;
  if (out.GetLength() >= 2 && out[1] == u':') out.SetAt(0, platform::UpcaseUnit(out[0]));
  return out;
}

CString GetUniversalName(const CString& path) {
  if (path.GetLength() < 2 || path[1] != u':') return path;
  const std::optional<platform::DriveEntry> drive = platform::FindDrive(path[0]);
  if (!drive || drive->folder.empty()) return path;
  const std::string driveFolder = Normal(UnderRootIfRelative(drive->folder));
  for (const platform::UncEntry& share : platform::UncTable()) {
    std::string rest;
    // The first share holding the drive's folder wins. With Z: on "/mnt/nas/Weekly" and
    // "\\NAS\Backups" on "/mnt/nas", `rest` is "Weekly" and "Z:\Jobs" becomes
    // "\\NAS\Backups\Weekly\Jobs".
    if (!FolderUnder(driveFolder, Normal(UnderRootIfRelative(share.folder)), rest)) continue;
    CString out = share.share;
    if (!rest.empty()) out += CString(u"\\") + Backslashed(rest);
    CString tail = path.Mid(2);
    if (!tail.IsEmpty() && tail[0] != u'\\') tail = CString(u"\\") + tail;
    // A bare drive root adds nothing: "Z:\" gives the share's name without a closing backslash.
    if (tail == u"\\") tail.Empty();
    return out + tail;
  }
  return path;
}

CString MapUncPathToDrive(const CString& path) {
  if (path.GetLength() < 3 || path[0] != u'\\' || path[1] != u'\\') return path;
  for (const platform::UncEntry& share : platform::UncTable()) {
    const int length = share.share.GetLength();
    if (path.GetLength() < length || !platform::EqualsNoCase(path.Left(length).str(), share.share.str())) continue;
    // The match must end at a component border, or "\\NAS\Backups2" would pass for
    // "\\NAS\Backups".
    if (path.GetLength() > length && path[length] != u'\\') continue;
    const std::string shareFolder = Normal(UnderRootIfRelative(share.folder));
    for (const platform::DriveEntry& drive : platform::DriveTable()) {
      // The drive must sit on exactly the share's own folder, because the tail is appended without
      // taking a subfolder off it.
      if (drive.folder.empty() || Normal(UnderRootIfRelative(drive.folder)) != shareFolder) continue;
      CString out;
      out.Format(u"%c:", drive.letter);
      CString tail = path.Mid(length);
      return out + (tail.IsEmpty() ? CString(u"\\") : tail);
    }
  }
  return path;
}

CString JobFileEnvironment::ComputerName() const {
  return computerName ? computerName() : platform::GetLocalComputerName();
}
CString JobFileEnvironment::FirstAddress() const {
  return firstAddress ? firstAddress() : platform::GetLocalIpAddresses();
}
CString JobFileEnvironment::ResolveAddress(const CString& host) const {
  return resolveAddress ? resolveAddress(host) : platform::ResolveFirstIpv4(host);
}
CString JobFileEnvironment::UniversalName(const CString& path) const {
  return universalName ? universalName(path) : GetUniversalName(path);
}
CString JobFileEnvironment::MapUncToDrive(const CString& path) const {
  return mapUncToDrive ? mapUncToDrive(path) : MapUncPathToDrive(path);
}
UINT JobFileEnvironment::DriveType(const CString& root) const {
  return driveType ? driveType(root) : platform::GetDriveTypeW(root.GetString());
}
bool JobFileEnvironment::ImageFacts(const CString& imagePath, ImageFileFacts& facts) const {
  if (imageFacts) return imageFacts(imagePath, facts);
  return ReadImageFactsThroughImgcore(store.programFolder, imagePath, facts);
}
bool JobFileEnvironment::VolumeFactsOf(const CString& volumePath, VolumeFacts& facts) const {
  if (volumeFacts) return volumeFacts(volumePath, facts);
  // A drive with a raw volume answers from its own sectors, as the system's
  // volume queries would; a drive that is only a folder knows its size.
  if (volumePath.GetLength() >= 2 && volumePath[1] == u':') {
    const char16_t letter = platform::UpcaseUnit(volumePath[0]);
    std::u16string name;
    ULONGLONG total = 0;
    // The probe numbers drives from 1, so C: is passed as 3. When it fails, the free space query
    // below answers instead.
    if (letter >= u'A' && letter <= u'Z' && imgcore::ProbeDriveVolume(letter - u'A' + 1, &name, &total)) {
      facts.fileSystem = CString(name);
      facts.totalBytes = total;
      return true;
    }
  }
  ULARGE_INTEGER available{}, total{}, free{};
  if (!platform::GetDiskFreeSpaceExW(volumePath.GetString(), &available, &total, &free)) return false;
  // Only the size is known on this path; `facts.fileSystem` keeps what the caller had in it.
  facts.totalBytes = total.QuadPart;
  return true;
}
CString JobFileEnvironment::DataFolder() const { return dataFolder ? dataFolder() : GetAppDataFolder(); }
