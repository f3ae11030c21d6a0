// The shipped artwork: each role's size and format as ImageMagick reads
// it, every rectangle the ini and the compiled-in defaults name inside its
// image, state images that differ, and the same bytes on a second run.
#include "skinform/core/SkinFiles.h"
#include "skinform/core/SkinFrame.h"
#include "skinform/core/SkinIni.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;
using namespace skinform;

// The build passes this folder in as a macro; each path below adds its own slash after it.
const std::string kSkinDir = KEEPLINE_SKIN_DIR;

// The whole output of identify is compared, so the expected text must match the format string
// exactly: type, width, height, one space between. BMP3 is ImageMagick's name for a bitmap with
// the plain 40-byte info header; the same picture saved with a newer header reads as BMP and
// fails.
TEST(SkinArtwork, EachRoleHasItsSizeAndFormat) {
  struct Role {
    const char* file;
    const char* identified;
  };
  // Two of these sizes are repeated by hand further down: the 48 by 84 button sheet bounds the
  // button rectangles, and 402 by 229 is both the dialog loaded there and the size in the manifest
  // line. Change them together.
  const Role roles[] = {{"DLG_BASEFRAME.bmp", "BMP3 402 229"}, {"DLG_BUTTON.jpg", "JPEG 48 84"},
                        {"DLEFTTOP.bmp", "BMP3 9 10"},         {"DRIGHTTOP.bmp", "BMP3 9 10"},
                        {"DLEFTBOTTOM.bmp", "BMP3 6 6"},       {"DRIGHTBOTTOM.bmp", "BMP3 6 6"},
                        {"BASESKIN.bmp", "BMP3 851 601"}};
  for (const auto& role : roles) {
    const auto r = RunProgram({"identify", "-format", "%m %w %h", kSkinDir + "/" + role.file});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, role.identified) << role.file;
    // 24 bits a pixel in the BMP header.
    if (std::string(role.file).ends_with(".bmp")) {
      EXPECT_TRUE(ReadBmp24(kSkinDir + "/" + role.file)) << role.file;
    }
  }
  // The corners are black (at most 16 a channel) outside the curve, and the
  // content area flat grey.
  const auto frame = ReadBmp24(kSkinDir + "/DLG_BASEFRAME.bmp");
  ASSERT_TRUE(frame);
  // The area spans x 5 to 395 and y 33 to 191, which is 391 x 159 = 62169 pixels. ASSERT ends the
  // test at the first wrong one, where EXPECT could print a message for each.
  for (int y = 33; y < 192; ++y)
    for (int x = 5; x < 396; ++x) ASSERT_EQ(frame->At(x, y), Rgb(241, 241, 241)) << x << "," << y;
  const auto leftTop = ReadBmp24(kSkinDir + "/DLEFTTOP.bmp");
  ASSERT_TRUE(leftTop);
  EXPECT_EQ(leftTop->At(0, 0), Rgb(0, 0, 0));
  // The image is 9 by 10, so this is its last pixel, diagonally opposite the black corner.
  EXPECT_NE(leftTop->At(8, 9), Rgb(0, 0, 0));
}

// Tile strips repeat without a seam: uniform along their direction.
TEST(SkinArtwork, TileStripsAreUniformAlongTheirDirection) {
  // The ini setting belongs to the process and not to an object, so it has to be in place before
  // the pieces work out their coordinates, and it is put back to null at the end for the tests
  // that run after.
  SetSkinIniFile(platform::FromUtf8(kSkinDir + "/KPLSkin.ini").c_str());
  for (const char* suffix : {"DLG", "BASE"}) {
    const auto image = ReadBmp24(kSkinDir + (std::string(suffix) == "DLG" ? "/DLG_BASEFRAME.bmp" : "/BASESKIN.bmp"));
    ASSERT_TRUE(image);
    const std::u16string s = platform::FromUtf8(suffix);
    CLeftFrame left;
    CTopFrame top;
    CRightFrame right;
    CBottomFrame bottom;
    // The size is emptied before each call so that no piece starts from the one before it. What
    // the test checks is kept in the pieces themselves and read back through TileRect and Rect.
    CSize tile;
    left.GetCoordinate(s.c_str(), {}, {}, tile);
    tile = {};
    top.GetCoordinate(s.c_str(), {}, {}, tile);
    tile = {};
    right.GetCoordinate(s.c_str(), {}, {}, tile);
    tile = {};
    bottom.GetCoordinate(s.c_str(), {}, {}, tile);
    // Top and bottom strips repeat sideways, so each pixel is compared with the first one of its
    // own row; rows may differ from each other, which leaves room for a vertical gradient. The
    // side strips below are compared with the first pixel of their column instead.
    for (const CRect& strip : {top.TileRect(), bottom.TileRect()})
      for (int y = strip.top; y < strip.bottom; ++y)
        for (int x = strip.left; x < strip.right; ++x) ASSERT_EQ(image->At(x, y), image->At(strip.left, y)) << suffix;
    for (const CRect& strip : {left.TileRect(), right.TileRect()})
      for (int y = strip.top; y < strip.bottom; ++y)
        for (int x = strip.left; x < strip.right; ++x) ASSERT_EQ(image->At(x, y), image->At(x, strip.top)) << suffix;
    // The casts give the four different classes one element type, without which the braced list
    // could not be looped over.
    for (const CSkinRect* part : {static_cast<const CSkinRect*>(&left), static_cast<const CSkinRect*>(&top),
                                  static_cast<const CSkinRect*>(&right), static_cast<const CSkinRect*>(&bottom)}) {
      EXPECT_GE(part->Rect().left, 0);
      EXPECT_GE(part->Rect().top, 0);
      // Right and bottom are exclusive edges, so a value equal to the image's width or height
      // still lies inside.
      EXPECT_LE(part->Rect().right, image->width);
      EXPECT_LE(part->Rect().bottom, image->height);
    }
  }
  SetSkinIniFile(nullptr);
}

// Mean colour of a rectangle of an image (JPEG pixels vary a little).
struct Mean {
  double r, g, b;
};
// ImageMagick does the averaging: the crop is cut out, +repage drops its offset, and the
// exclamation mark forces one pixel whatever the proportions. The txt output has a header line and
// then a line such as "0,0: (200,198,190)", so the search for a colon, a space and a bracket
// passes the header by. If nothing matches, the mean stays 0, 0, 0.
Mean MeanOf(const std::string& file, const CRect& rect) {
  const auto out = RunProgram({"convert", file, "-crop",
                               std::to_string(rect.Width()) + "x" + std::to_string(rect.Height()) + "+" +
                                   std::to_string(rect.left) + "+" + std::to_string(rect.top),
                               "+repage", "-resize", "1x1!", "-depth", "8", "txt:-"});
  int r = 0, g = 0, b = 0;
  const size_t at = out.output.find(": (");
  if (at != std::string::npos) std::sscanf(out.output.c_str() + at, ": (%d,%d,%d", &r, &g, &b);
  return {double(r), double(g), double(b)};
}

TEST(SkinArtwork, EveryButtonRectangleLiesInsideItsImageAndStatesDiffer) {
  const std::string buttons = kSkinDir + "/DLG_BUTTON.jpg";
  // The ini pass comes first and ends by clearing the ini, so the second pass loads the
  // compiled-in rectangles. The frame is built anew in each pass, after the ini is set.
  for (bool withIni : {true, false}) {
    if (withIni) SetSkinIniFile(platform::FromUtf8(kSkinDir + "/KPLSkin.ini").c_str());
    CSkinFrame dialog;
    dialog.Load(SkinWindowKind::Dialog, {402, 229}, kStyleSysMenu | kStyleMinimizeBox, 0);
    for (const auto& b : dialog.Buttons()) {
      for (int state = 0; state < 4; ++state) {
        const CRect& src = b.Source(state);
        EXPECT_TRUE(src.left >= 0 && src.top >= 0 && src.right <= 48 && src.bottom <= 84)
            << b.Id() << " state " << state << (withIni ? " (ini)" : " (defaults)");
      }
      // The four looks differ for the buttons our ini places.
      if (b.State() == BUTTON_HIDDEN || !withIni) continue;
      // Four states make six pairs, and each pair starts convert twice, so a visible button costs
      // twelve program runs.
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          const Mean a = MeanOf(buttons, b.Source(i)), c = MeanOf(buttons, b.Source(j));
          // The three channel differences are added up and must exceed 30: means of (200,200,200)
          // and (210,210,210) give exactly 30 and fail, one step more in a channel passes.
          EXPECT_GT(std::fabs(a.r - c.r) + std::fabs(a.g - c.g) + std::fabs(a.b - c.b), 30.0)
              << b.Id() << " states " << i << " and " << j;
        }
    }
    SetSkinIniFile(nullptr);
  }
}

TEST(SkinArtwork, TwoRunsWriteTheSameBytesAndTheManifestNamesThem) {
  // The process number keeps two test runs at the same time out of each other's folder.
  const std::string other = (fs::temp_directory_path() / ("skinform-art-" + std::to_string(getpid()))).string();
  const auto run = RunProgram({"/usr/bin/python3", std::string(KEEPLINE_SOURCE_DIR) + "/resources/skin/make-skin.py", other});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The loop goes over what the shipped folder holds, the ini and the manifest included, so the
  // script has to write those identically too.
  for (const auto& entry : fs::directory_iterator(kSkinDir)) {
    const std::string name = entry.path().filename().string();
    const auto mine = RunProgram({"sha256sum", entry.path().string()}).output;
    const auto theirs = RunProgram({"sha256sum", other + "/" + name}).output;
    // sha256sum prints the digest and then the path. The paths differ, so the comparison stops
    // after the 64 hex digits.
    EXPECT_EQ(mine.substr(0, 64), theirs.substr(0, 64)) << name;
  }
  const std::string manifest = keepline::testing::ReadWholeFile(kSkinDir + "/skin-manifest.txt");
  const std::string frameSum = RunProgram({"sha256sum", kSkinDir + "/DLG_BASEFRAME.bmp"}).output.substr(0, 64);
  EXPECT_NE(manifest.find("DLG_BASEFRAME 402x229 BMP " + frameSum), std::string::npos) << manifest;
  fs::remove_all(other);
}

TEST(SkinFiles, ImagesComeFromBesideTheProgramOnlyWithinLimits) {
  const std::string root = (fs::temp_directory_path() / ("skinform-files-" + std::to_string(getpid()))).string();
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/share/keepline/skin");
  fs::create_directories(root + "/prefix/share/keepline/skin");
  keepline::testing::WriteWholeFile(root + "/share/keepline/skin/A.png", "png");
  keepline::testing::WriteWholeFile(root + "/share/keepline/skin/A.bmp", "bmp");
  keepline::testing::WriteWholeFile(root + "/prefix/share/keepline/skin/B.jpg", "jpg");
  // The first folder is found by going up from the program's own folder: root/bin/Program leads to
  // root/share/keepline/skin. The prefix's folder comes second.
  const auto folders = SkinFolders(root + "/bin/Program", root + "/prefix");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], root + "/share/keepline/skin");
  // The bitmap wins over the PNG of the same name, although the PNG was written first.
  EXPECT_EQ(FindSkinFile("A", folders), root + "/share/keepline/skin/A.bmp");
  EXPECT_EQ(FindSkinFile("B", folders), root + "/prefix/share/keepline/skin/B.jpg");
  EXPECT_FALSE(FindSkinFile("C", folders));
  // Joined to the first folder this path would reach the A.bmp that exists, so the refusal comes
  // from the name itself and not from a missing file.
  EXPECT_FALSE(FindSkinFile("../skin/A", folders));
  EXPECT_FALSE(FindSkinFile("", folders));
  // Over 16 MiB counts as missing.
  ASSERT_EQ(RunProgram({"truncate", "-s", "17M", root + "/share/keepline/skin/Big.bmp"}).exitCode, 0);
  // truncate only sets the length, 17 MiB against the limit of 16, so no real data is needed.
  EXPECT_FALSE(FindSkinFile("Big", folders));
  EXPECT_FALSE(ReadBmp24(root + "/share/keepline/skin/Big.bmp"));
  // Over 4096 pixels a side counts as missing.
  EXPECT_TRUE(SkinSizeAcceptable(4096, 1));
  EXPECT_FALSE(SkinSizeAcceptable(4097, 10));
  EXPECT_FALSE(SkinSizeAcceptable(10, 0));
  // TrueColor keeps ImageMagick from writing a palette for the single colour, which leaves the
  // width of 4100 as the reason for the refusal.
  ASSERT_EQ(RunProgram({"convert", "-size", "4100x2", "xc:red", "-type", "TrueColor", "BMP3:" + root + "/wide.bmp"}).exitCode, 0);
  EXPECT_FALSE(ReadBmp24(root + "/wide.bmp"));
  // This is the file the finder accepted above: finding does not look at the content, reading
  // does.
  EXPECT_FALSE(ReadBmp24(root + "/share/keepline/skin/A.bmp")) << "not a bitmap";
  fs::remove_all(root);
}

TEST(SkinFiles, AnInstalledProgramFindsTheInstalledSkinUnderThePrefix) {
  // Installed, the programs sit in <prefix>/lib/keepline, so the folder
  // beside them is <prefix>/lib/share (none) and the prefix's folder serves.
  const std::string root = (fs::temp_directory_path() / ("skinform-installed-" + std::to_string(getpid()))).string();
  fs::create_directories(root + "/usr/lib/keepline");
  fs::create_directories(root + "/usr/share/keepline");
  // Copying a folder without options creates the target and copies the files directly in it, but
  // not the target's parent, which is why that was made first.
  fs::copy(kSkinDir, root + "/usr/share/keepline/skin");
  const auto folders = SkinFolders(root + "/usr/lib/keepline/Vaultdesk", root + "/usr");
  ASSERT_EQ(folders.size(), 2u);
  // The folder is listed though it does not exist here; the finder passes over it to the next one.
  EXPECT_EQ(folders[0], root + "/usr/lib/share/keepline/skin");
  for (const char* role : {"DLG_BASEFRAME", "DLEFTTOP", "DRIGHTTOP", "DLEFTBOTTOM", "DRIGHTBOTTOM", "BASESKIN"})
    EXPECT_EQ(FindSkinFile(role, folders), root + "/usr/share/keepline/skin/" + role + ".bmp");
  EXPECT_EQ(FindSkinFile("DLG_BUTTON", folders), root + "/usr/share/keepline/skin/DLG_BUTTON.jpg");
  fs::remove_all(root);
}

}  // namespace
