// libFuzzer target: job names through the report-name cleaning, and stored
// paths through the restore target routine, in a private machine root whose
// C: is a folder of its own. The first input byte picks the routine and the
// rest is UTF-16LE, so every code unit (separators, dots, surrogates,
// control characters) can be tried. Any answer that would place a file
// outside its folder aborts.
#include "auxcore/restore/RestoreTargetPath.h"
#include "common/ReportName.h"
#include "fuzz/FuzzSupport.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string g_drive;  // the Linux folder of C:
std::string g_share;  // the Linux folder of \\srv\share

bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

void Check(bool condition) {
  if (!condition) std::abort();
}

// A cleaned name followed by what the writers add is one entry of the
// reports folder, and its Linux path has no separator below that folder.
void FuzzReportName(const CString& jobName) {
  const CString cleaned = ReportNameOfJobName(jobName);
  Check(cleaned.GetLength() == jobName.GetLength());
  bool dotsOnly = !cleaned.IsEmpty();
  for (int i = 0; i < cleaned.GetLength(); ++i) {
    const char16_t ch = cleaned[i];
    Check(ch >= 0x20 && ch != 0x7F && std::u16string_view(u"\\/:*?\"<>|").find(ch) == std::u16string_view::npos);
    dotsOnly = dotsOnly && ch == u'.';
  }
  Check(!dotsOnly);
  for (const char16_t* tail : {u"_7_report", u"_7.txt", u"_7_report.txt"}) {
    const CString leaf = cleaned + tail;
    const auto linux = platform::ToLinuxPath((u"C:\\Reports\\" + leaf).str());
    if (!linux) continue;
    const std::string folder = g_drive + "/Reports";
    Check(Below(*linux, folder));
    Check(linux->find('/', folder.size() + 1) == std::string::npos);
  }
}

// A stored path that the restore accepts lands inside the target folder
// (or, restored to its own place, under the drive or share it names).
void FuzzRestorePath(const CString& stored, bool toFolder) {
  const CString folder = toFolder ? CString(u"C:\\Restore\\") : CString();
  CString target;
  if (MakeRestoreTarget(folder, stored, &target) != RestorePathResult::kOk) return;
  const auto linux = platform::ToLinuxPath(target.str());
  Check(!linux || linux->size() <= kMaxRestorePathBytes);
  if (toFolder) {
    // A root entry (C: with its backslash) is the target folder itself.
    Check(LiesInsideTarget(folder, target));
    Check(linux && (*linux == g_drive + "/Restore" || Below(*linux, g_drive + "/Restore")));
  } else {
    Check(IsPlainStoredPath(target));
    if (linux) Check(*linux == g_drive || Below(*linux, g_drive) || *linux == g_share || Below(*linux, g_share));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool ready = [] {
    g_drive = FuzzRoot().Under("c");
    g_share = FuzzRoot().Under("share");
    for (const std::string& dir : {g_drive, g_drive + "/Restore", g_share}) mkdir(dir.c_str(), 0755);
    FuzzRoot().WritePlatformIni("[drives]\nC=c\n[unc]\n\\\\srv\\share=share\n");
    return true;
  }();
  (void)ready;
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  const CString value(text);
  switch (data[0] % 3) {
    case 0: FuzzReportName(value); break;
    case 1: FuzzRestorePath(value, true); break;
    default: FuzzRestorePath(value, false); break;
  }
  return 0;
}
