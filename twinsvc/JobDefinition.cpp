/*
 * Places a job's files under the data folder, picks ids for new jobs and converts GUIDs to and
 * from text. Paths are built from a folder and a file name made from the id, and an empty string
 * stands for failure all the way up. The job file's path is only computed, so EnsureJobFolder has
 * to run before the first write there, whereas the log, catalog and history paths create their
 * folder when asked for.
 */
#include "twinsvc/JobDefinition.h"

#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <queue>

namespace twinsvc {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kReadableFolder = 0755;

// "<data>\shadow_data\<sub>", created with its parents and given `mode`;
// shadow_data itself is readable by all and written by root only.
CString ShadowFolder(const char16_t* sub, mode_t mode, bool create) {
  CString data = GetAppDataFolder();
  if (data.IsEmpty()) return CString();
  CString shadow = join_path(data, u"shadow_data");
  CString folder = join_path(shadow, sub);
  if (!create) return folder;
  if (DWORD e = make_directory_chain(folder); e != ERROR_SUCCESS) {
    platform::SetLastError(e);
    return CString();
  }
  // The modes are set every time, so that whatever umask made the folders
  // they end up as the service needs them.
  if (auto linux = platform::ToLinuxPath(shadow.str())) ::chmod(linux->c_str(), kReadableFolder);
  if (auto linux = platform::ToLinuxPath(folder.str())) ::chmod(linux->c_str(), mode);
  return folder;
}

CString FileIn(const CString& folder, DWORD id, const char16_t* extension) {
  // An empty folder must give an empty path: formatting it would yield something like "\7.log".
  if (folder.IsEmpty()) return CString();
  CString path;
  path.Format(u"%s\\%u.%s", folder.GetString(), id, extension);
  return path;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

CString LowerAscii(const CString& text) {
  std::u16string s = text.str();
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return CString(std::move(s));
}

void JobDefinition::set_filter(bool include, const CString& pattern) {
  filter = File_Filter{include, LowerAscii(pattern)};
}

void JobDefinition::set_category(ScheduleCategory category) {
  schedule.category = category == SC_NOW ? SC_CONTINUOUS : category;
}

INT AllocateJobFileName(std::span<const INT> ids, CString* fileName) {
  // The min-heap yields the ids in rising order until the first gap. For {5, 2, 1, 2} the
  // candidate goes 1, 2, 3, the second 2 is dropped as a duplicate, and 5 is above 3, so 3 is the
  // answer. Zero and negative ids are dropped the same way; the upper limit keeps ++candidate from
  // overflowing.
  std::priority_queue<INT, std::vector<INT>, std::greater<INT>> heap(ids.begin(), ids.end());
  INT candidate = 1;
  while (!heap.empty() && candidate >= heap.top() && candidate < 2147483647) {
    if (candidate == heap.top()) ++candidate;
    heap.pop();
  }
  if (fileName) fileName->Format(u"%d.xml", candidate);
  return candidate;
}

CString JobFolder() { return ShadowFolder(u"job", kPrivateFolder, false); }

DWORD EnsureJobFolder() {
  if (ShadowFolder(u"job", kPrivateFolder, true).IsEmpty()) return platform::GetLastError();
  return ERROR_SUCCESS;
}

CString JobFilePath(INT id) {
  CString folder = JobFolder();
  if (folder.IsEmpty()) return CString();
  CString name;
  name.Format(u"%d.xml", id);
  return folder + u"\\" + name;
}

CString LogPath(DWORD id) { return FileIn(ShadowFolder(u"log", kReadableFolder, true), id, u"log"); }
CString CatalogPath(DWORD id) { return FileIn(ShadowFolder(u"catalog", kPrivateFolder, true), id, u"db"); }
CString HistoryPath(DWORD id) { return FileIn(ShadowFolder(u"history", kReadableFolder, true), id, u"txt"); }

CString GuidToString(const GUID& id) {
  CString text;
  text.Format(u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.Data1, id.Data2, id.Data3, id.Data4[0],
              id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

GUID GuidFromString(std::u16string_view text) {
  GUID zero{};
  // With 36 characters and dashes at 8, 13, 18 and 23, the groups between hold even numbers of
  // digits, so a pair never straddles a dash, text[i + 1] stays inside the text and exactly 16
  // bytes are filled.
  if (text.size() != 36) return zero;
  std::uint8_t bytes[16];
  size_t at = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != u'-') return zero;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return zero;
    bytes[at++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  GUID id;
  // The first digits are the highest byte, so "12345678" gives 0x12345678 whatever the machine's
  // byte order. The casts to DWORD keep the shift by 24 out of the sign bit of an int.
  id.Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 | static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
  id.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
  id.Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
  std::memcpy(id.Data4, bytes + 8, 8);
  return id;
}

bool IsZeroGuid(const GUID& id) { return id == GUID{}; }

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 8 bytes, leave no padding.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace twinsvc
