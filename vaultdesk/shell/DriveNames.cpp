/*
 * Builds the shown names of drives, mount folders and the computer. A folder's mount is looked up
 * in the mount table, its type decides whether it counts as a network drive, and ParseSource
 * splits its source into server and path. DriveDisplayName then words that share, or falls back to
 * the local name when there is none. A share with an empty server still means a network drive,
 * which differs from nullopt.
 */
#include "vaultdesk/shell/DriveNames.h"

#include "platform/files/FileSystem.h"
#include "platform/files/MountTable.h"
#include "platform/files/Volume.h"
#include "platform/host/HostName.h"
#include "platform/paths/PathMap.h"

#include <array>
#include <string>

namespace vaultdesk {

namespace {

// File systems that only ever reach another machine.
constexpr std::array<std::string_view, 12> kNetworkTypes = {"nfs",   "nfs4", "cifs",      "smb3",   "smbfs", "ncpfs",
                                                            "afs",   "ceph", "glusterfs", "davfs",  "9p",    "lustre"};

CString Text(std::string_view s) { return CString(platform::FromUtf8(std::string(s))); }

// "a/b//c/" as "a\b\c".
CString Folders(std::string_view path) {
  // Empty parts are skipped, so leading, doubled and trailing slashes leave no stray backslashes.
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty()) {
      if (!out.empty()) out += '\\';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return Text(out);
}

// "//server/share/sub" or "[user@]server:path" ("[::1]:/p" for a numeric
// IPv6 address); nullopt for anything else, a local path among them.
std::optional<NetworkShare> ParseSource(std::string_view source) {
  if (source.size() > 2 && source.substr(0, 2) == "//") {
    const std::string_view rest = source.substr(2);
    const size_t slash = rest.find('/');
    // Without a slash, find gives npos and the whole rest is the server.
    const std::string_view server = rest.substr(0, slash);
    if (server.empty()) return std::nullopt;
    return NetworkShare{Text(server), slash == std::string_view::npos ? CString() : Folders(rest.substr(slash + 1))};
  }
  if (source.empty() || source.front() == '/') return std::nullopt;
  std::string_view rest = source;
  // The part before "@" is a user only when no colon comes earlier: "user@fs1:/srv" loses "user@",
  // while "fs1:/a@b" keeps its path whole.
  if (const size_t at = rest.find('@'); at != std::string_view::npos && rest.find(':') > at) rest = rest.substr(at + 1);
  std::string_view server;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    // A bracketed address holds colons itself, so the separator must directly follow the bracket.
    // "[::1]:/p" gives server "::1" and rest "/p".
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    server = rest.substr(1, close - 1);
    rest = rest.substr(close + 2);
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    server = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  // A slash before the colon means the colon belongs to a path, as in "a/b:c", and not to a
  // server.
  if (server.empty() || server.find('/') != std::string_view::npos) return std::nullopt;
  return NetworkShare{Text(server), Folders(rest)};
}

}  // namespace

std::optional<NetworkShare> NetworkShareOfMount(std::string_view type, std::string_view source) {
  bool network = false;
  for (std::string_view t : kNetworkTypes) network = network || type == t;
  if (network) {
    if (auto share = ParseSource(source)) return share;
    // The type alone settles that it is a network drive, so an unreadable source gives an empty
    // share rather than nullopt.
    return NetworkShare{};
  }
  // The drive type calls every FUSE file system a network drive, so its
  // name says so too: after the machine its source names (sshfs, rclone),
  // else a plain network drive (bindfs over a local folder).
  if (type.substr(0, 5) == "fuse." || type == "fuse") {
    if (auto share = ParseSource(source)) return share;
    return NetworkShare{};
  }
  return std::nullopt;
}

// Gives nullopt both when no mount holds the folder and when its mount is local.
std::optional<NetworkShare> NetworkShareOfFolder(const std::string& folder) {
  const auto table = platform::CurrentMountTable();
  const platform::MountEntry* mount = table->Holding(folder);
  if (!mount) return std::nullopt;
  return NetworkShareOfMount(mount->type, mount->source);
}

CString FolderShownName(const std::string& folder) {
  // Trailing slashes go first, so "/media/ann/USB/" gives "USB"; an empty folder is shown like the
  // root.
  std::string_view f = folder;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  if (f.empty() || f == "/") return u"/";
  const size_t slash = f.rfind('/');
  return Text(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

// Tries label, mapped folder and letter in that order.
CString LocalDriveName(const CString& letter, const CString& label) {
  CString trimmed = label;
  // A label of blanks counts as none.
  trimmed.Trim();
  if (!trimmed.IsEmpty()) return trimmed;
  // Guards the access to the first character; an empty letter goes straight to the last form.
  if (letter.GetLength() >= 1) {
    if (const auto drive = platform::FindDrive(letter.str()[0]); drive && !drive->folder.empty())
      return FolderShownName(drive->folder);
  }
  return u"Disk (" + letter.Left(1) + u":)";
}

CString ComputerDisplayName() {
  const CString name = platform::GetLocalComputerName();
  return name.IsEmpty() ? CString(u"Computer") : name;
}

// Path "share\sub\dir" on fs1 as N gives "dir (\\fs1\share\sub) (N:)"; "share" alone gives "share
// (\\fs1) (N:)", and an empty path "fs1 (N:)".
CString DriveDisplayName(const CString& letter, const std::optional<NetworkShare>& share) {
  const CString drive = u"(" + letter + u":)";
  if (!share) return LocalDriveName(letter);
  if (share->server.IsEmpty()) return u"Network Drive " + drive;
  const CString unc = u"\\\\" + share->server;
  const int last = share->path.ReverseFind(u'\\');
  if (share->path.IsEmpty()) return share->server + u" " + drive;
  if (last < 0) return share->path + u" (" + unc + u") " + drive;
  return share->path.Mid(last + 1) + u" (" + unc + u"\\" + share->path.Left(last) + u") " + drive;
}

// Codes not listed, fixed disks among them, take the plain name.
CString DriveTypeText(UINT driveType) {
  switch (driveType) {
    case DRIVE_REMOVABLE: return u"Removable Disk";
    case DRIVE_REMOTE: return u"Network Drive";
    case DRIVE_CDROM: return u"CD Drive";
    case DRIVE_RAMDISK: return u"RAM Disk";
    default: return u"Disk";
  }
}

}  // namespace vaultdesk
