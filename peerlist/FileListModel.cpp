/*
 * Produces the listings of drives, folders and network shares as text lines and passes them one at
 * a time to the caller's sink. Each listing sends the 150 line before its entries, and a failed
 * send is logged once and ends the listing with -1. Folder listings run a search first, so that a
 * refusal can take the place of the 150 line. Network listings open nothing: they are answered
 * from the UNC table, with the depth of the path choosing between workgroup, servers and shares.
 */
#include "peerlist/FileListModel.h"

#include "peerlist/Catalog.h"

#include "platform/core/FileTime.h"
#include "platform/core/String.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/Volume.h"
#include "platform/paths/PathMap.h"

#include <ace/Log_Msg.h>

#include <pwd.h>

#include <cinttypes>
#include <map>
#include <cstdio>
#include <vector>

namespace peerlist {

namespace {

// Indexed by the number GetDriveTypeW returns, so the order must stay as it is.
constexpr const char* kTypeWords[] = {"unknown", "no_root_dir", "removable", "fixed", "remote", "cdrom", "ramdisk"};

constexpr char kNotTaken[] = "550 Requested action not taken.\n";

int SendData(const LineSink& send, const char* peer, const std::string& line) {
  if (send(line) == 0) return 0;
  ACE_ERROR((LM_ERROR, LogText("Unable to send list reply to %s: %m\n"), peer));
  return -1;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and an empty path gives no parts.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// "\\host\share" split at its separators.
bool SplitShare(const std::u16string& share, std::u16string& host, std::u16string& name) {
  if (share.size() < 3 || share[0] != u'\\' || share[1] != u'\\') return false;
  const std::size_t sep = share.find(u'\\', 2);
  // For "\\srv\data" the separator is found at index 5, which gives host "srv" and name "data". A
  // separator at index 2 would mean an empty host.
  if (sep == std::u16string::npos || sep == 2) return false;
  host = share.substr(2, sep - 2);
  name = share.substr(sep + 1);
  return true;
}

// An account's name as one word of at most 32 characters (its number when
// it has no name).
std::string OwnerName(uid_t uid) {
  struct passwd entry {}, *found = nullptr;
  char buffer[4096];
  std::string name;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) name = found->pw_name;
  if (name.empty()) name = std::to_string(uid);
  // The owner is one column of a line split at blanks, so a blank inside the name would shift the
  // columns after it.
  for (char& c : name)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
  return name.substr(0, 32);
}

}  // namespace

std::string DriveLine(char letter, unsigned type, unsigned serial, unsigned flags, const std::string& fileSystem,
                      unsigned long long total, unsigned long long free, const std::string& label) {
  char head[96];
  std::snprintf(head, sizeof head, "%c:\\ %s %08x %08x ", letter, kTypeWords[type < 7 ? type : 0], serial, flags);
  char figures[48];
  std::snprintf(figures, sizeof figures, " %llu %llu ", total, free);
  return head + fileSystem + figures + label + "\n";
}

int ListDrives(const LineSink& send, const char* peer) {
  if (SendData(send, peer, "150 File status okay; about to open data connection.\n") != 0) return -1;
  for (char letter = 'c'; letter <= 'z'; ++letter) {
    const char16_t root[] = {static_cast<char16_t>(letter), u':', u'\\', 0};
    char16_t label[36] = {}, fileSystem[64] = {};
    DWORD serial = 0, longest = 0, flags = 0;
    // No network letters here, and none is connected again (nothing is mounted).
    if (!platform::GetVolumeInformationW(root, label, 36, &serial, &longest, &flags, fileSystem, 64)) continue;
    DWORD perCluster = 0, perSector = 0, freeClusters = 0, clusters = 0;
    if (!platform::GetDiskFreeSpaceW(root, &perCluster, &perSector, &freeClusters, &clusters)) continue;
    // Widened before multiplying, as a volume's size soon passes 32 bits: 8 sectors of 512 bytes
    // make a cluster of 4096, and 2,000,000 of those are 8,192,000,000 bytes.
    const unsigned long long cluster = static_cast<unsigned long long>(perCluster) * perSector;
    const std::string line =
        DriveLine(letter, platform::GetDriveTypeW(root), serial, flags, platform::ToUtf8(fileSystem), cluster * clusters,
                  cluster * freeClusters, platform::ToUtf8(label));
    if (SendData(send, peer, line) != 0) return -1;
  }
  return 0;
}

int ListFolder(const LineSink& send, const char* peer, const std::string& path) {
  std::u16string pattern = platform::FromUtf8(path);
  // The search needs a pattern inside the folder: "C:\data" and "C:\data\" both become
  // "C:\data\*".
  if (pattern.empty() || pattern.back() != u'\\') pattern += u'\\';
  pattern += u'*';
  WIN32_FIND_DATAW data;
  platform::FindHandle find = platform::FindFirstFileW(pattern.c_str(), &data);
  // A folder that is missing or may not be read is refused, not listed as
  // empty; only a folder without entries (a drive's empty root) lists nothing.
  if (!find && platform::GetLastError() != ERROR_FILE_NOT_FOUND) return SendData(send, peer, kNotTaken);
  if (SendData(send, peer, "150 File status okay; about to open data connection.\n") != 0) return -1;
  if (!find) return 0;
  // The owner column is each entry's owner (from the search's own look at
  // the entry), named once per account.
  std::map<uid_t, std::string> owners;
  auto ownerOf = [&](DWORD uid) -> const std::string& {
    // A new account is inserted with an empty name that is filled in right after. The returned
    // reference stays valid while more accounts are added, because a std::map does not move its
    // nodes.
    auto [it, fresh] = owners.try_emplace(static_cast<uid_t>(uid));
    if (fresh) it->second = OwnerName(static_cast<uid_t>(uid));
    return it->second;
  };
  int result = 0;
  do {
    const std::u16string_view name(data.cFileName);
    // In a do-while loop, continue goes to the condition, so the search still moves on to the next
    // entry.
    if (name == u"." || name == u"..") continue;
    SYSTEMTIME st{};
    platform::FileTimeToSystemTime(&data.ftLastWriteTime, &st);
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    char head[160];
    std::snprintf(head, sizeof head, "%08x %s administrator %llu %u-%02u-%02u %02u:%02u:%02u ",
                  static_cast<unsigned>(data.dwFileAttributes), ownerOf(data.dwReserved1).c_str(), size, st.wYear,
                  st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    // The name is appended outside the fixed buffer, so a long one is not cut, and it stands last,
    // so blanks in it do no harm.
    if (SendData(send, peer, head + platform::ToUtf8(name) + "\n") != 0) {
      result = -1;
      break;
    }
  } while (platform::FindNextFileW(find, &data));
  return result;
}

int ListNetwork(const LineSink& send, const char* peer, const std::string& path) {
  if (SendData(send, peer, "150 File status okay; about to open data connection.\n") != 0) return -1;
  const std::vector<std::string> parts = SplitPath(path);
  std::vector<std::string> lines;
  // One part names the provider and lists the workgroup, a second part lists its servers, and a
  // third lists the shares of that server. An empty path, an unknown workgroup or an unknown
  // server leaves just the 150 line.
  if (parts.size() == 1) {
    lines.push_back(kWorkgroup);
  } else if (parts.size() == 2) {
    if (platform::CompareNoCase(platform::FromUtf8(parts[1]), platform::FromUtf8(kWorkgroup)) == 0) {
      std::vector<std::u16string> hosts;
      // A server appears in the table once per share, so hosts are compared without case and
      // listed once, in table order and with the spelling met first.
      for (const platform::UncEntry& entry : platform::UncTable()) {
        std::u16string host, name;
        if (!SplitShare(entry.share.str(), host, name)) continue;
        bool seen = false;
        for (const auto& h : hosts) seen = seen || platform::CompareNoCase(h, host) == 0;
        if (!seen) hosts.push_back(host);
      }
      for (const auto& host : hosts) lines.push_back("\\\\" + platform::ToUtf8(host));
    }
  } else if (parts.size() >= 3) {
    // The servers are listed with a leading "\\", and a client may send that form back; the
    // backslashes are stripped to match the bare host from SplitShare.
    std::u16string server = platform::FromUtf8(parts[2]);
    while (!server.empty() && server.front() == u'\\') server.erase(0, 1);
    for (const platform::UncEntry& entry : platform::UncTable()) {
      std::u16string host, name;
      if (SplitShare(entry.share.str(), host, name) && platform::CompareNoCase(host, server) == 0)
        lines.push_back(platform::ToUtf8(entry.share.str()));
    }
  }
  for (const std::string& line : lines)
    if (SendData(send, peer, line + "\n") != 0) return -1;
  return 0;
}

}  // namespace peerlist
