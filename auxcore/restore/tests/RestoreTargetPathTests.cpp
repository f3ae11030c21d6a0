// Target paths of restored entries: where a stored path goes under a target
// folder, and which stored paths are refused or too long.
#include "auxcore/restore/RestoreTargetPath.h"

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

TEST(RestoreTargetPath, TwoHundredSixtyCharactersRestoreAndOneMoreIsTooLong) {
  CString target;
  const CString at260 = CString(u"C:\\") + CString(u'x', 257);
  EXPECT_EQ(MakeRestoreTarget(u"", at260, &target), RestorePathResult::kTooLong) << "a component over 255 bytes";
  const CString nested260 = CString(u"C:\\") + CString(u'a', 200) + u"\\" + CString(u'b', 56);
  ASSERT_EQ(nested260.GetLength(), 260);
  EXPECT_EQ(MakeRestoreTarget(u"", nested260, &target), RestorePathResult::kOk);
  EXPECT_EQ(MakeRestoreTarget(u"", nested260 + u"c", &target), RestorePathResult::kTooLong);
}

}  // namespace
