#include "resources/imgcore/ImgcoreStrings.h"

#include <gtest/gtest.h>

namespace {

TEST(ImgcoreStrings, ReportTextsKeepTheirCodesBlanksAndLineEnds) {
  const std::pair<UINT, const char16_t*> cases[] = {
      {2, u"5.5.0.116"},
      {200, u"YES"},
      {201, u"NO"},
      {210, u"Disk"},
      {222, u"Imagebackup"},
      {1001, u"KPL001; Start Job Report \r\n"},
      {1003, u"KPL003; Backup Format: Binary "},
      {1008, u"KPL008; Compression : "},
      {1024, u"KPL024; Percent: "},
      {1031, u"KPL031; Backup complete with multi-files:"},
      {1050, u"End Job Report"},
      {1100, u"KPL100; Error end: "},
      {1101, u"KPL101; Not enough space!"},
      {1121, u"KPL121; User cancelled: "},
      {1125, u"KPL125; Wrong image file!"},
      {1150, u"KPL150; Please insert a blank disc."},
      {1226, u"KPL226; The target volume is formatted with the file system and cluster size of the image."},
  };
  // The restore's own texts: the image on its target, the format of a target.
  EXPECT_FALSE(LoadImgcoreString(338).IsEmpty());
  for (auto [id, text] : cases) EXPECT_EQ(LoadImgcoreString(id), text) << id;
}

TEST(ImgcoreStrings, EveryResultIdFrom1101To1126HasItsCode) {
  for (UINT id = 1101; id <= 1126; ++id) {
    CString text = LoadImgcoreString(id);
    // The whole-disk restore's partition, image and drive lines are plain
    // labels: the job monitor reads a coded 11xx line as an error.
    if (text.IsEmpty() || (id >= 1115 && id <= 1117)) continue;
    CString code;
    code.Format(u"KPL%03u; ", id - 1000);
    EXPECT_EQ(text.Left(8), code) << id;
  }
  // The file engine's per-file lines are not the image engine's, but for
  // the file name line the disc writer's status shows.
  EXPECT_EQ(LoadImgcoreString(1021), CString(u"KPL021; The File name: "));
  EXPECT_TRUE(LoadImgcoreString(1022).IsEmpty());
  EXPECT_TRUE(LoadImgcoreString(4242).IsEmpty());
  EXPECT_EQ(LoadImgcoreString(1115), CString(u"Partition: "));
  EXPECT_EQ(LoadImgcoreString(1117), CString(u"Drive: "));
}

TEST(ImgcoreStrings, TheIncompatibleTargetResultSpeaksOfTheTarget) {
  // The file engine's network error shares the id, never the text.
  const CString text = LoadImgcoreString(1123);
  EXPECT_EQ(text.Left(8), CString(u"KPL123; "));
  EXPECT_EQ(text.Find(u"connection"), -1) << platform::ToUtf8(text.str());
  EXPECT_NE(text.Find(u"target volume"), -1) << platform::ToUtf8(text.str());
  EXPECT_NE(text.Find(u"file system"), -1) << platform::ToUtf8(text.str());
}

}  // namespace
