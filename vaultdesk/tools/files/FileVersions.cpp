/*
 * Lists a folder's programs, libraries and data files with their versions and keeps the list
 * sorted by the clicked column. Load picks the reader for each file by its name, or by its first
 * bytes when the name tells nothing, then calls Sort. OnColumnClick changes m_sortMode and the
 * header images and calls Sort too. The mode outlives a reload, so a fresh Load comes up in the
 * order last chosen.
 */
#include "vaultdesk/tools/files/FileVersions.h"

#include "jobdef/document/DeskStrings.h"
#include "platform/core/FileTime.h"
#include "vaultdesk/shell/ShellUtilities.h"
#include "vaultdesk/tools/files/FileVersionInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vaultdesk::tools {
namespace {

// The built-in text stands in when the string resource gives an empty one.
CString ToolText(UINT id, const char16_t* fallback) {
  CString text = LoadDeskString(id);
  return text.IsEmpty() ? CString(fallback) : text;
}

// Looks at the first occurrence only, anywhere past the start: "setup.exe.bak" counts, ".exe" does
// not.
bool HoldsPast0(const std::string& lowered, const char* what) {
  const auto at = lowered.find(what);
  return at != std::string::npos && at != 0;
}

// "libx.so" and "libx.so.5", not "notes.sorted".
bool IsLibraryName(const std::string& lowered) {
  // The size test keeps out a file named just ".so".
  if (lowered.size() > 3 && lowered.ends_with(".so")) return true;
  const auto at = lowered.find(".so.");
  return at != std::string::npos && at != 0;
}

// Opened relative to the folder already being listed. O_NONBLOCK keeps the open from waiting
// should the name have become a fifo; a file under 4 bytes is no ELF file.
bool StartsAsElf(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[4] = {};
  const bool elf = ::pread(fd, magic, 4, 0) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  ::close(fd);
  return elf;
}

}  // namespace

std::tm SystemLocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

CString CFileVersionsModel::TitleText(const CString& title, const CString& version) { return title + u" " + version; }

std::vector<std::pair<int, CString>> CFileVersionsModel::Columns() {
  return {{120, ToolText(37, u"File name")}, {120, ToolText(38, u"Version")}, {150, ToolText(140, u"Modified")}};
}

bool CFileVersionsModel::Load(const std::string& programFolder) {
  // Emptied before the folder is opened, so a failure leaves no rows of an earlier folder.
  m_rows.clear();
  DIR* dir = ::opendir(programFolder.c_str());
  if (!dir) return false;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Followed: a library's usual name is a link to its versioned file.
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string lowered = name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string path = programFolder + (programFolder.ends_with('/') ? "" : "/") + name;
    std::optional<std::string> version;
    // The order matters: a file known by its name stays listed with an empty version when none can
    // be read. Only names that match nothing are opened to look for the ELF mark, and without it
    // they are left out.
    if (HoldsPast0(lowered, ".exe") || HoldsPast0(lowered, ".dll") || IsLibraryName(lowered)) {
      version = ReadProgramVersion(path).value_or(std::string());
    } else if (lowered.find(".bdb") != std::string::npos) {
      version = ReadDataFileVersion(path).value_or(std::string());
    } else if (StartsAsElf(dirFd, name.c_str())) {
      version = ReadProgramVersion(path).value_or(std::string());
    } else {
      continue;
    }
    FileVersionRow row;
    row.name = CString(platform::FromUtf8(name));
    row.version = *version;
    row.lastWrite = platform::TimespecToFileTime(st.st_mtim);
    row.dateText = vaultdesk::FormatFileDateTime(m_localTime(st.st_mtim.tv_sec));
    m_rows.push_back(std::move(row));
  }
  ::closedir(dir);
  if (!m_rows.empty()) Sort();
  return true;
}

void CFileVersionsModel::OnColumnClick(int column) {
  bool ascending = false;
  switch (column) {
    // A second click on a column reverses it. Coming from another column, name and date start
    // ascending (0 and 6) but version starts descending (9). As the initial mode is 7, a first
    // click on the date gives 6.
    case 0: m_sortMode = m_sortMode == 0 ? 1 : 0; break;
    case 1: m_sortMode = m_sortMode == 9 ? 8 : 9; break;
    case 2: m_sortMode = m_sortMode == 6 ? 7 : 6; break;
    default: return;
  }
  ascending = m_sortMode == 0 || m_sortMode == 6 || m_sortMode == 8;
  // All three are reset first, so only the clicked column carries an arrow.
  m_headerImages.fill(kHeaderImageNone);
  m_headerImages[static_cast<std::size_t>(column)] = ascending ? kHeaderImageAscending : kHeaderImageDescending;
  Sort();
}

void CFileVersionsModel::Sort() {
  const int mode = m_sortMode;
  // Every version part counts, so that 9.10 comes after 9.5.
  auto compare = [mode](const FileVersionRow& a, const FileVersionRow& b) -> int {
    switch (mode) {
      case 0: case 1: return a.name.CompareNoCase(b.name.GetString());
      case 8: case 9: return CompareVersions(a.version, b.version);
      case 6: case 7: {
        const auto x = platform::FileTimeToU64(a.lastWrite), y = platform::FileTimeToU64(b.lastWrite);
        return x < y ? -1 : x > y ? 1 : 0;
      }
      default: return 0;
    }
  };
  const bool descending = mode == 1 || mode == 7 || mode == 9;
  // Stable, so rows that compare equal keep the order of the previous sort. Descending tests c > 0
  // instead of negating the ascending answer, because equal rows must answer false both ways for a
  // valid ordering.
  std::stable_sort(m_rows.begin(), m_rows.end(), [&](const FileVersionRow& a, const FileVersionRow& b) {
    const int c = compare(a, b);
    return descending ? c > 0 : c < 0;
  });
}

}  // namespace vaultdesk::tools
