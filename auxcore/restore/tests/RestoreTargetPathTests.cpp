// Target paths of restored entries: where a stored path goes under a target
// folder, and which stored paths are refused or too long.
#include "auxcore/restore/RestoreTargetPath.h"

#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

namespace {

struct MapCase {
  const char16_t* folder;
  const char16_t* entry;
  RestorePathResult result;
  const char16_t* target;
};

TEST(RestoreTargetPath, MapsStoredPathsUnderTheTargetOrRefusesThem) {
  const std::u16string long259(259 - 3, u'x');  // "C:\" + 256 characters: a 259-character target
  const MapCase cases[] = {
      {u"D:\\Restore\\", u"E:\\Data\\a.txt", RestorePathResult::kOk, u"D:\\Restore\\Data\\a.txt"},
      {u"D:\\Restore", u"E:\\Data\\a.txt", RestorePathResult::kOk, u"D:\\Restore\\Data\\a.txt"},
      {u"D:\\Restore\\", u"\\\\server\\share\\a.txt", RestorePathResult::kOk, u"D:\\Restore\\server\\share\\a.txt"},
      {u"\\\\nas\\r\\", u"E:\\Data", RestorePathResult::kOk, u"\\\\nas\\r\\Data"},
      {u"", u"E:\\Data\\a.txt", RestorePathResult::kOk, u"E:\\Data\\a.txt"},
      {u"D:\\R\\", u"E:\\Data\\..\\..\\..\\etc\\passwd", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"E:\\Data\\a/../../b", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"E:\\Data\\.\\a", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"/etc/passwd", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"..\\x", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"E:x", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"\\\\?\\C:\\x", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"\\\\..\\share\\x", RestorePathResult::kRefused, nullptr},
      {u"D:\\R\\", u"E:\\a\\\\b", RestorePathResult::kRefused, nullptr},
      {u"", u"E:\\Data\\..\\x", RestorePathResult::kRefused, nullptr},
  };
  for (const MapCase& c : cases) {
    CString target;
    EXPECT_EQ(MakeRestoreTarget(c.folder, c.entry, &target), c.result) << platform::ToUtf8(c.entry);
    if (c.target) {
      EXPECT_EQ(target.str(), c.target) << platform::ToUtf8(c.entry);
    }
  }
}

// The limits are Linux's, counted in UTF-8 bytes of the Linux path the
// target maps to: a name of up to 255 bytes, a path of up to 4,095 bytes
// (so far more than Windows' 260 characters); a target folder that makes
// the path longer can push it over.
TEST(RestoreTargetPath, TheLimitsAreTheSystemsNamesOf255BytesAndPathsOf4095) {
  keepline::testing::TempMachineRoot root;
  const std::string drive = root.OnC("");  // C: in Linux form
  auto units = [](const char16_t ch, size_t n) { return CString(std::u16string(n, ch)); };
  // A chain of 200-byte folders below C:\ whose Linux path is `bytes` long.
  auto pathOf = [&](size_t bytes) {
    CString path = u"C:";
    size_t linux = drive.size();
    while (bytes - linux > 201) {
      path += u"\\" + units(u'd', 200);
      linux += 201;
    }
    return path + u"\\" + units(u'f', bytes - linux - 1);
  };
  ASSERT_EQ(platform::ToLinuxPathExact(pathOf(4095).str())->size(), 4095u);
  CString pictographs;
  for (int i = 0; i < 63; ++i) pictographs += u"\U0001F600";

  struct LimitCase {
    const char* what;
    CString folder;
    CString entry;
    RestorePathResult result;
  };
  const LimitCase cases[] = {
      {"a 255-byte ASCII name", u"", u"C:\\src\\" + units(u'x', 255), RestorePathResult::kOk},
      {"a 256-byte ASCII name", u"", u"C:\\src\\" + units(u'x', 256), RestorePathResult::kTooLong},
      {"85 characters of 3 bytes", u"", u"C:\\src\\" + units(u'\u4E2D', 85), RestorePathResult::kOk},
      {"86 characters of 3 bytes", u"", u"C:\\src\\" + units(u'\u4E2D', 86), RestorePathResult::kTooLong},
      {"128 characters of 2 bytes", u"", u"C:\\src\\" + units(u'\u00E9', 128), RestorePathResult::kTooLong},
      {"63 pictographs of 4 bytes and 3 ASCII", u"", u"C:\\src\\" + pictographs + u"abc", RestorePathResult::kOk},
      {"64 pictographs of 4 bytes", u"", u"C:\\src\\" + pictographs + u"\U0001F600", RestorePathResult::kTooLong},
      {"a path of 261 characters", u"", u"C:\\" + units(u'a', 200) + u"\\" + units(u'b', 57), RestorePathResult::kOk},
      {"a Linux path of 4,095 bytes", u"", pathOf(4095), RestorePathResult::kOk},
      {"a Linux path of 4,096 bytes", u"", pathOf(4096), RestorePathResult::kTooLong},
      {"4,091 bytes under C:\\out\\", u"C:\\out\\", pathOf(4091), RestorePathResult::kOk},
      {"4,092 bytes under C:\\out\\", u"C:\\out\\", pathOf(4092), RestorePathResult::kTooLong},
      {"4,095 bytes on a drive that is not mapped", u"", u"Q" + pathOf(4095).Mid(1), RestorePathResult::kOk},
  };
  for (const LimitCase& c : cases) {
    CString target;
    EXPECT_EQ(MakeRestoreTarget(c.folder, c.entry, &target), c.result) << c.what;
    EXPECT_EQ(FitsRestoreLimits(target), c.result == RestorePathResult::kOk) << c.what;
  }
}

}  // namespace
