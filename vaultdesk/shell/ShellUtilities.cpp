#include "vaultdesk/shell/ShellUtilities.h"
#include "vaultdesk/shell/DisplayFormat.h"

#include "auxcore/backup/SetDescriptor.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/files/FileHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace vaultdesk {

namespace {

CString Unit(const CString& unit) { return unit.IsEmpty() ? CString(u"KB/sec") : unit; }

bool EndsWithNoCase(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  return std::equal(end.rbegin(), end.rend(), text.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

bool StartsWithNoCase(const std::string& text, const std::string& start) {
  if (text.size() < start.size()) return false;
  return std::equal(start.begin(), start.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The regular files of one folder, never through a link.
std::vector<std::string> RegularFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The first bytes of a regular file (no link followed); false when shorter.
bool ReadHead(const std::string& path, void* buffer, size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, count - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == count;
}

bool ReadTail(const std::string& path, SegmentTail& tail) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (!file) return false;
  return ReadSegmentTail(file, tail, TailDepth::Header) == 0 && tail.trailer.one18 == 1;
}

std::uint64_t SizeBelow(int folderFd, int depth) {
  // Deeper than any real tree: damage, not data.
  if (depth > 512) return 0;
  DIR* dir = ::fdopendir(folderFd);
  if (!dir) {
    ::close(folderFd);
    return 0;
  }
  std::uint64_t total = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) total += SizeBelow(child, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace

CString FormatSizeString(std::uint64_t bytes) { return FormatSize(bytes); }

CString InsertThousandsSeparators(const CString& digits) {
  const std::u16string& in = digits.str();
  std::u16string out;
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += u',';
    out += in[i];
  }
  return CString(out);
}

std::uint64_t DivideRoundUp64(std::uint64_t dividend, std::uint64_t divisor) {
  if (divisor == 0) return 0;
  return dividend / divisor + (dividend % divisor ? 1 : 0);
}

CString FormatCdSpeed(int factor, const CString& unit) {
  CString text;
  text.Format(u"%dx (%d %s)", factor, factor * 150, Unit(unit).GetString());
  return text;
}

CString FormatDvdSpeed(double factor, const CString& unit) {
  CString text;
  const int rate = static_cast<int>(factor * 1385);
  if (factor - std::floor(factor) >= 0.1)
    text.Format(u"%.1fx (%d %s)", factor, rate, Unit(unit).GetString());
  else
    text.Format(u"%dx (%d %s)", static_cast<int>(factor), rate, Unit(unit).GetString());
  return text;
}

CString FormatBdSpeed(int factor, const CString& unit) {
  CString text;
  text.Format(u"%dx (%d %s)", factor, factor * 4495, Unit(unit).GetString());
  return text;
}

double CdSpeedFromKBps(double kbps) { return kbps / 176; }
double DvdSpeedFromKBps(double kbps) {
  return static_cast<long long>(kbps / 1385) < static_cast<long long>(kbps / 1350) ? kbps / 1350 : kbps / 1385;
}
double BdSpeedFromKBps(double kbps) { return kbps / 4495; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0))) return 29;
  return kDays[month - 1];
}

CString FormatFileDateTime(const std::tm& local) {
  if (local.tm_year + 1900 < 1900) return CString();
  return FormatDateTime(local);
}

void SplitRootAndRest(const CString& path, CString& root, CString& rest) {
  if (path.Left(2) == CString(u"\\\\")) {
    const int slash = path.Find(u'\\', 2);
    if (slash < 0) {
      root = path;
      rest.Empty();
    } else {
      root = path.Left(slash);
      rest = path.Mid(slash + 1);
    }
    return;
  }
  const int slash = path.Find(u'\\');
  if (slash <= 0) {
    rest = path;
    return;
  }
  root = path.Left(slash);
  rest = path.Mid(slash + 1);
}

void UpperCaseDriveLetter(CString& path) {
  const int colon = path.Find(u':');
  if (colon < 1) return;
  CString letter = path.Mid(colon - 1, 1);
  letter.MakeUpper();
  path = letter + path.Mid(colon);
}

std::uint64_t GetFolderSize(const std::string& linuxPath) {
  std::string path = linuxPath;
  while (path.size() > 1 && (path.back() == '/' || path.back() == ' ')) path.pop_back();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? 0 : SizeBelow(fd, 0);
}

bool GetErrorTextId(int code, UINT& id) {
  struct Range {
    int first, last;
    int firstId;
  };
  static constexpr Range kRanges[] = {{0, 0, 452},     {1, 19, 400},     {24, 24, 453},    {26, 26, 339},
                                      {28, 28, 347},   {29, 29, 335},    {30, 30, 344},    {100, 100, 419},
                                      {102, 113, 420}, {200, 203, 432},  {204, 204, 375},  {206, 206, 329},
                                      {411, 411, 463}, {1000, 1015, 436}};
  id = 454;
  for (const Range& r : kRanges)
    if (code >= r.first && code <= r.last) id = static_cast<UINT>(r.firstId + (code - r.first));
  return code != 2 && code != 201 && code != 204 && code != 1002 && code != 1015;
}

int CompareFirmware(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    auto part = [](const std::string& s, size_t& at) {
      unsigned long value = 0;
      while (at < s.size() && s[at] != '.') {
        if (s[at] >= '0' && s[at] <= '9' && value < 100000000) value = value * 10 + static_cast<unsigned>(s[at] - '0');
        ++at;
      }
      if (at < s.size()) ++at;
      return value;
    };
    const unsigned long x = part(a, i), y = part(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int FindBackupSets(const std::string& catalog, std::vector<std::string>& out) {
  out.clear();
  const std::string folder = FolderOf(catalog);
  std::string base = NameOf(catalog);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  std::string ending = ".QBS";
  if (EndsWithNoCase(base, "_map")) {
    base.resize(base.size() - 4);
    ending = "_map.QBS";
  }
  static const char16_t kSignature[8] = u"KPLV500";
  std::vector<std::string> head, tail;
  for (const std::string& name : RegularFilesIn(folder)) {
    if (!StartsWithNoCase(name, base) || !EndsWithNoCase(name, ending) || name.size() < base.size() + ending.size())
      continue;
    const std::string path = folder + "/" + name;
    unsigned char bytes[24];
    if (!ReadHead(path, bytes, sizeof bytes) || std::memcmp(bytes, kSignature, kDescriptorSignatureBytes) != 0)
      continue;
    DWORD minor = 0;
    std::memcpy(&minor, bytes + 20, sizeof minor);
    (minor == kMinorTypeIncremental ? tail : head).push_back(path);
  }
  out = std::move(head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out.empty() ? -1 : 1;
}

int FindImageBackups(const std::string& segment, std::vector<std::string>& out) {
  out.clear();
  SegmentTail own;
  if (!ReadTail(segment, own)) return -1;
  if (own.trailer.segmentNumber == 1 && own.trailer.last) {
    out.push_back(segment);
    return 1;
  }
  const std::string folder = FolderOf(segment);
  std::map<WORD, std::string> bySegment;
  for (const std::string& name : RegularFilesIn(folder)) {
    if (!EndsWithNoCase(name, ".QPF")) continue;
    const std::string path = folder + "/" + name;
    SegmentTail tail;
    if (!ReadTail(path, tail) || tail.header.creationTime != own.header.creationTime) continue;
    const WORD number = tail.trailer.segmentNumber;
    if (number < 1 || number > kMaxSegments) continue;
    bySegment.emplace(number, path);
  }
  for (const auto& [number, path] : bySegment) out.push_back(path);
  return out.empty() ? -1 : 1;
}

}  // namespace vaultdesk

namespace vaultdesk {

bool IsUsableWriter(int driveClass, int modelCode, const std::string& firmware) {
  if (driveClass != 1 && driveClass != 2) return false;
  switch (modelCode) {
    case 10: return false;
    case 60: return CompareFirmware(firmware, "1.23") >= 0;
    case 61: return CompareFirmware(firmware, "1.09") >= 0;
    case 3: return CompareFirmware(firmware, "2.21") >= 0;
    case 4: return CompareFirmware(firmware, "1.20") >= 0;
    default: return true;
  }
}

}  // namespace vaultdesk
