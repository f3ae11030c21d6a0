// The job manager's pictures: which kind picture, banner and tree image a
// record gets, where they go in a cell, and the skin's strips they come
// from (two images a kind, the disabled one grey, magenta around).
#include "vaultdesk/jobs/JobIcons.h"
#include "vaultdesk/jobs/JobTexts.h"

#include "skinform/core/SkinFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

TEST(JobIconsTest, EachRecordGetsTheKindPictureAndTreeImageOfItsTypeAndState) {
  struct Case {
    int majorType;
    bool disabled;
    const char* bitmap;
    int image;
    int treeImage;
  };
  const Case cases[] = {
      {kRecordFile, false, "JOBKIND949", 0, 4},      {kRecordFile, true, "JOBKIND949", 1, 5},
      {kRecordContinuous, false, "JOBKIND927", 0, 4}, {kRecordContinuous, true, "JOBKIND927", 1, 5},
      {kRecordImage, false, "JOBKIND950", 0, 4},     {kRecordImage, true, "JOBKIND950", 1, 5},
      {kRecordMigration, false, "JOBKIND951", 0, 4}, {kRecordMigration, true, "JOBKIND951", 1, 5},
      // Any other kind shows the file jobs' picture.
      {0, false, "JOBKIND949", 0, 4},                {7, true, "JOBKIND949", 1, 5},
      {-1, false, "JOBKIND949", 0, 4},
  };
  for (const Case& c : cases) {
    JobRecordFields record;
    record.majorType = c.majorType;
    record.disabled = c.disabled;
    // What was drawn last does not choose the picture: the state does.
    record.drawnDisabled = !c.disabled;
    const KindIcon icon = KindIconFor(record);
    EXPECT_EQ(std::string(icon.bitmap), c.bitmap) << c.majorType << " " << c.disabled;
    EXPECT_EQ(icon.image, c.image) << c.majorType << " " << c.disabled;
    EXPECT_EQ(JobTreeImage(record), c.treeImage) << c.majorType << " " << c.disabled;
  }
  EXPECT_EQ(CategoryTreeImage(JobTreeCategory::kFile), 0);
  EXPECT_EQ(CategoryTreeImage(JobTreeCategory::kContinuous), 1);
  EXPECT_EQ(CategoryTreeImage(JobTreeCategory::kImage), 2);
  EXPECT_EQ(CategoryTreeImage(JobTreeCategory::kMigration), 3);
}

// The status cell draws the status, and while the job runs its two bars and
// the current file: a screen reader reads all of them in one line.
TEST(JobIconsTest, TheStatusCellReadsItsTextAndWhileRunningItsBarsAndFile) {
  struct Case {
    const char16_t* status;
    int percent, filePercent;
    const char16_t* file;
    const char16_t* read;
  };
  for (const Case& c : {Case{u"Finished", 100, 100, u"C:\\a.txt", u"Finished"}, Case{u"", 0, 0, u"", u""},
                        Case{u"Running", 45, 80, u"C:\\d\\a.txt", u"Running, 45%, C:\\d\\a.txt 80%"},
                        Case{u"Running", 0, 0, u"", u"Running, 0%"},
                        Case{u"Running", 130, -5, u"b", u"Running, 100%, b 0%"}}) {
    JobRecordFields f;
    f.statusText = c.status;
    f.percent = c.percent;
    f.filePercent = c.filePercent;
    f.currentFile = c.file;
    EXPECT_EQ(StatusCellReading(f, u"Running"), CString(c.read)) << platform::ToUtf8(CString(c.read).str());
  }
}

TEST(JobIconsTest, TheBannerShowsOnEveryCategoryRowAndOnlyTheFirstReportRowAndPicturesStayInTheirCell) {
  struct Case {
    int listMode;
    size_t row;
    bool banner;
  };
  for (const Case& c : {Case{1, 0, true}, Case{1, 1, true}, Case{1, 999, true}, Case{0, 0, true},
                        Case{0, 1, false}, Case{0, 5, false}}) {
    EXPECT_EQ(RowShowsBanner(c.listMode, c.row), c.banner) << c.listMode << " " << c.row;
  }
  EXPECT_EQ(JobText(kTextJobBanner), CString(u"Job menu"));
  // A screen reader reads the banner's text where it shows, nothing where not.
  EXPECT_EQ(BannerCellReading(0, 0, u"Job menu"), CString(u"Job menu"));
  EXPECT_EQ(BannerCellReading(0, 3, u"Job menu"), CString());
  EXPECT_EQ(BannerCellReading(1, 3, u"Job menu"), CString(u"Job menu"));

  struct Box {
    int left, top, width;
    IconBox kind, banner;
  };
  const Box boxes[] = {
      {0, 0, 150, {10, 20, 36, 36}, {5, 10, 104, 48}},
      {200, 70, 115, {210, 90, 36, 36}, {205, 80, 104, 48}},
      // Narrow cells cut the pictures, never to less than nothing.
      {0, 0, 30, {10, 20, 20, 36}, {5, 10, 25, 48}},
      {0, 0, 3, {10, 20, 0, 36}, {5, 10, 0, 48}},
  };
  for (const Box& b : boxes) {
    const IconBox kind = KindIconBox(b.left, b.top, b.width);
    const IconBox banner = BannerBox(b.left, b.top, b.width, 104, 48);
    EXPECT_EQ(std::tie(kind.x, kind.y, kind.width, kind.height),
              std::tie(b.kind.x, b.kind.y, b.kind.width, b.kind.height)) << b.width;
    EXPECT_EQ(std::tie(banner.x, banner.y, banner.width, banner.height),
              std::tie(b.banner.x, b.banner.y, b.banner.width, b.banner.height)) << b.width;
  }
}

TEST(JobIconsTest, TheSkinHoldsEachKindEnabledAndGreyedTheBannerAndTheTreeIcons) {
  const std::string skin = KEEPLINE_SKIN_DIR;
  const COLORREF magenta = Rgb(255, 0, 255);
  JobRecordFields record;
  for (int kind : {kRecordFile, kRecordContinuous, kRecordImage, kRecordMigration}) {
    record.majorType = kind;
    const std::string file = skin + "/" + KindIconFor(record).bitmap + ".bmp";
    const auto strip = skinform::ReadBmp24(file);
    ASSERT_TRUE(strip) << file;
    ASSERT_EQ(strip->width, 2 * kKindIconSide) << file;
    ASSERT_EQ(strip->height, kKindIconSide) << file;
    int differing = 0;
    for (int y = 0; y < kKindIconSide; ++y) {
      for (int x = 0; x < kKindIconSide; ++x) {
        const COLORREF on = strip->At(x, y), off = strip->At(x + kKindIconSide, y);
        // The mask is the same in both images, so both keep one outline.
        ASSERT_EQ(on == magenta, off == magenta) << file << " " << x << "," << y;
        if (off != magenta) {
          ASSERT_TRUE(RedOf(off) == GreenOf(off) && GreenOf(off) == BlueOf(off)) << "grey: " << file;
        }
        if (on != off) ++differing;
      }
    }
    EXPECT_EQ(strip->At(0, 0), magenta) << file;
    EXPECT_GT(differing, kKindIconSide * kKindIconSide / 2) << file;
  }
  const auto banner = skinform::ReadBmp24(skin + "/" + kBannerBitmap + ".bmp");
  ASSERT_TRUE(banner);
  // It fits the first column (115 pixels, 5 in) and the 70-pixel row (10 down).
  EXPECT_LE(banner->width, 110);
  EXPECT_LE(banner->height, 60);
  EXPECT_EQ(banner->At(0, 0), magenta);
  EXPECT_NE(banner->At(banner->width / 2, banner->height / 2), magenta);

  const auto tree = skinform::ReadBmp24(skin + "/" + kJobTreeBitmap + ".bmp");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->width, 6 * kTreeIconSide);
  ASSERT_EQ(tree->height, kTreeIconSide);
  for (int a = 0; a < 6; ++a) {
    for (int b = a + 1; b < 6; ++b) {
      int differing = 0;
      for (int y = 0; y < kTreeIconSide; ++y)
        for (int x = 0; x < kTreeIconSide; ++x)
          differing += tree->At(a * kTreeIconSide + x, y) != tree->At(b * kTreeIconSide + x, y);
      EXPECT_GT(differing, 10) << "tree images " << a << " and " << b;
    }
  }
}

}  // namespace
