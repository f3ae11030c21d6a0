// The skin's geometry without a display: frame parts, margins, buttons and
// their mouse rules read from our skin ini (or the compiled-in defaults),
// the frame composed by block copies, and the window's shape.
#include "skinform/core/SkinFiles.h"
#include "skinform/core/SkinFrame.h"
#include "skinform/core/SkinIni.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace skinform;

const std::string kSkinDir = KEEPLINE_SKIN_DIR;

// The skin ini for the test's lifetime; none again afterwards.
class UseIni {
 public:
  explicit UseIni(const std::string& path) { SetSkinIniFile(platform::FromUtf8(path).c_str()); }
  // Clears the setting instead of restoring the previous one: after a nested instance ends, the
  // outer ini is gone too. Frames loaded earlier keep their geometry, but a new one would load
  // from the compiled-in tables.
  ~UseIni() { SetSkinIniFile(nullptr); }
};

// One copy in the argument order of ISkinCanvas::Copy: destination corner, size, then source
// corner. The defaulted equality lets a whole list be compared at once, order included.
struct Blit {
  int dx, dy, w, h, sx, sy;
  bool operator==(const Blit&) const = default;
};

// GoogleTest finds this by argument lookup, so a failing list prints as readable copies and not as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Blit& b) {
  return os << "{" << b.dx << "," << b.dy << " " << b.w << "x" << b.h << " from " << b.sx << "," << b.sy << "}";
}

// Stands in for a bitmap: it reports a source size and notes each copy in call order without
// touching pixels. The order matters because later copies cover earlier ones.
class RecordingCanvas : public ISkinCanvas {
 public:
  explicit RecordingCanvas(CSize source) : m_source(source) {}
  CSize SourceSize() const override { return m_source; }
  void Copy(int dx, int dy, int w, int h, int sx, int sy) override { blits.push_back({dx, dy, w, h, sx, sy}); }
  std::vector<Blit> blits;

 private:
  CSize m_source;
};

// The process id keeps test programs running at the same time apart. Within one program a repeated
// name overwrites the earlier file, so each caller passes its own.
std::string TempIni(const std::string& name, const std::string& text) {
  const std::string path = (fs::temp_directory_path() / ("skinform-" + std::to_string(getpid()) + "-" + name)).string();
  keepline::testing::WriteWholeFile(path, text);
  keepline::testing::RemoveFolderAtExit(path);
  return path;
}

// Our shipped ini, with one section's key replaced.
std::string IniWith(const std::string& name, const std::string& section, const std::string& key, int value) {
  std::string text = keepline::testing::ReadWholeFile(kSkinDir + "/KPLSkin.ini");
  // The key search starts at the section header but does not stop at the next section, so the key
  // must exist in the named one. If the section or key is missing, keyAt is npos and replace
  // throws.
  const size_t at = text.find("[" + section + "]");
  const size_t keyAt = text.find(key + "=", at);
  // Relies on the ini having CRLF line ends: the old value runs up to the carriage return, which
  // stays in place. Without one, the rest of the text would be replaced.
  const size_t end = text.find('\r', keyAt);
  text.replace(keyAt, end - keyAt, key + "=" + std::to_string(value));
  return TempIni(name, text);
}

// Loads with the 402 x 229 image size that the blit lists below are worked out for. Call it inside
// the scope of the UseIni it should read, or with none for the defaults.
CSkinFrame DialogFrame(DWORD style = kStyleSysMenu, DWORD exStyle = 0) {
  CSkinFrame f;
  f.Load(SkinWindowKind::Dialog, {402, 229}, style, exStyle);
  return f;
}

std::vector<Blit> Draw(const CSkinRect& part, int width, int height) {
  RecordingCanvas canvas({402, 229});
  part.Draw(&canvas, {0, 0, width, height});
  return canvas.blits;
}

// Each part's copies at the sizes that matter, with our ini: the reference
// size, 11 wider, 11 narrower, 100 taller, narrower than the top part's head
// plus tail, and a tile of width or height 0 (head and tail, no loop).
TEST(SkinFrameParts, TheBlitListsFollowTheSteps) {
  UseIni ini(kSkinDir + "/KPLSkin.ini");
  const CSkinFrame f = DialogFrame();
  struct Case {
    const char* what;
    // Refers to a part inside f, so f has to outlive the table.
    const CSkinRect& part;
    int width, height;
    std::vector<Blit> expected;
  };
  // The tail keeps its distance to the far edge, tiles fill from the head up to it, and the tail
  // comes last to cover an overrunning tile. At width 413 the tail starts at 413 - 242 = 171;
  // tiles go to 130 and 160, and the second would reach 190. At width 300 the tail starts at 58,
  // before the first tile position, so there is no tile and the tail overlaps the head.
  const Case cases[] = {
      {"left, reference", f.Left(), 402, 229, {{0, 0, 60, 70, 0, 0}, {0, 70, 60, 20, 0, 70}, {0, 90, 60, 139, 0, 90}}},
      {"left, 100 taller", f.Left(), 402, 329,
       {{0, 0, 60, 70, 0, 0}, {0, 70, 60, 20, 0, 70}, {0, 90, 60, 20, 0, 70}, {0, 110, 60, 20, 0, 70},
        {0, 130, 60, 20, 0, 70}, {0, 150, 60, 20, 0, 70}, {0, 170, 60, 20, 0, 70}, {0, 190, 60, 139, 0, 90}}},
      {"right, reference", f.Right(), 402, 229,
       {{370, 0, 32, 70, 370, 0}, {370, 70, 32, 20, 370, 70}, {370, 90, 32, 139, 370, 90}}},
      {"right, 11 wider", f.Right(), 413, 229,
       {{381, 0, 32, 70, 370, 0}, {381, 70, 32, 20, 370, 70}, {381, 90, 32, 139, 370, 90}}},
      {"right, 11 narrower", f.Right(), 391, 229,
       {{359, 0, 32, 70, 370, 0}, {359, 70, 32, 20, 370, 70}, {359, 90, 32, 139, 370, 90}}},
      {"top, reference", f.Top(), 402, 229, {{0, 0, 130, 40, 0, 0}, {130, 0, 30, 40, 130, 0}, {160, 0, 242, 40, 160, 0}}},
      {"top, 11 wider", f.Top(), 413, 229,
       {{0, 0, 130, 40, 0, 0}, {130, 0, 30, 40, 130, 0}, {160, 0, 30, 40, 130, 0}, {171, 0, 242, 40, 160, 0}}},
      {"top, 11 narrower", f.Top(), 391, 229,
       {{0, 0, 130, 40, 0, 0}, {130, 0, 30, 40, 130, 0}, {149, 0, 242, 40, 160, 0}}},
      {"top, narrower than head and tail", f.Top(), 300, 229, {{0, 0, 130, 40, 0, 0}, {58, 0, 242, 40, 160, 0}}},
      {"bottom, reference", f.Bottom(), 402, 229,
       {{0, 178, 130, 51, 0, 178}, {130, 178, 30, 51, 130, 178}, {160, 178, 242, 51, 160, 178}}},
      {"bottom, 100 taller and 11 wider", f.Bottom(), 413, 329,
       {{0, 278, 130, 51, 0, 178}, {130, 278, 30, 51, 130, 178}, {160, 278, 30, 51, 130, 178},
        {171, 278, 242, 51, 160, 178}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Draw(c.part, c.width, c.height), c.expected) << c.what;

  // Tiles of no size: the head, then the tail; never a loop.
  {
    // The tail begins where the tile ends in the image, here at 130 + 0, and takes the remaining
    // 402 - 130 = 272 columns, placed at 1000 - 272 = 728. A step of 0 would never reach the tail,
    // hence no tiles.
    UseIni zero(IniWith("tile0.ini", "TopFrame_DLG", "TileWidth", 0));
    const CSkinFrame z = DialogFrame();
    EXPECT_EQ(Draw(z.Top(), 1000, 229), (std::vector<Blit>{{0, 0, 130, 40, 0, 0}, {728, 0, 272, 40, 130, 0}}));
  }
  {
    // The negative height moves the tail's start back to 70 - 5 = 65 in the image. It is then 229
    // - 65 = 164 rows high and lands at 2000 - 164 = 1836.
    UseIni negative(IniWith("tileneg.ini", "LeftFrame_DLG", "TileHeight", -5));
    const CSkinFrame z = DialogFrame();
    EXPECT_EQ(Draw(z.Left(), 402, 2000), (std::vector<Blit>{{0, 0, 60, 70, 0, 0}, {0, 1836, 60, 164, 0, 65}}));
  }
  // No image, no copies.
  RecordingCanvas none({0, 0});
  // f was loaded before the nested inis came and went, so its parts are still the shipped ones. A
  // source size of 0 x 0 and a null canvas must both end without a copy.
  f.Left().Draw(&none, {0, 0, 402, 229});
  f.Top().Draw(nullptr, {0, 0, 402, 229});
  EXPECT_TRUE(none.blits.empty());
}

// A frame image whose every pixel names its own place: R = x mod 256,
// G = y, B = x / 256.
RgbImage Coded(int width, int height) {
  // A channel holds 0 to 255, so x is split over two and the height may not exceed 256. Pixel
  // (300, 50) becomes R = 44, G = 50, B = 1.
  RgbImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.Set(x, y, Rgb(x & 0xFF, y, x >> 8));
  return image;
}
// Undoes the coding of Coded: R = 44, G = 50, B = 1 gives 44 + 256 * 1 = 300 and 50.
CPoint Source(COLORREF c) { return {RedOf(c) + 256 * BlueOf(c), GreenOf(c)}; }

// Cannot occur in the coded image: its green would mean row 250 of 229, and its blue of 200 is far
// above the 1 that a width of 402 reaches.
constexpr COLORREF kUnpainted = Rgb(7, 250, 200);

TEST(SkinFrameParts, TheComposedFrameIsTheImageAtItsSizeAndSeamlessLarger) {
  UseIni ini(kSkinDir + "/KPLSkin.ini");
  const CSkinFrame f = DialogFrame();
  const RgbImage source = Coded(402, 229);
  {
    RgbImage window(402, 229, kUnpainted);
    CPixelCanvas canvas(window, source);
    f.DrawFrame(&canvas, {0, 0, 402, 229});
    // The casts give the braced list one common element type, which the loop needs. At the
    // reference size each part must reproduce the image in place, overlaps included.
    for (const CSkinRect* part : {static_cast<const CSkinRect*>(&f.Left()), static_cast<const CSkinRect*>(&f.Top()),
                                  static_cast<const CSkinRect*>(&f.Right()), static_cast<const CSkinRect*>(&f.Bottom())})
      for (int y = part->Rect().top; y < part->Rect().bottom; ++y)
        for (int x = part->Rect().left; x < part->Rect().right; ++x)
          ASSERT_EQ(window.At(x, y), source.At(x, y)) << x << "," << y;
  }
  // Larger: every pixel of the bands comes from the part's head, tile or
  // tail, on the band's own row (top, bottom) or column (sides).
  for (CSize size : {CSize{413, 229}, CSize{391, 229}, CSize{402, 329}, CSize{1920, 1080}}) {
    const int w = size.cx, h = size.cy;
    RgbImage window(w, h, kUnpainted);
    CPixelCanvas canvas(window, source);
    f.DrawFrame(&canvas, {0, 0, w, h});
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Bands overlap in the corners, but the parts agree there, because heads and tails keep
        // their distance to the window's edges. For the right and bottom bands both map column x
        // to x - w + 402, so the checks need not know which part was drawn last.
        const bool right = x >= w - 32, left = x < 60 && !right, top = y < 40, bottom = y >= h - 51;
        if (!(left || right || top || bottom)) continue;
        const COLORREF c = window.At(x, y);
        // Must come before decoding, as the marker would otherwise pass for a place in the image,
        // column 51207.
        ASSERT_NE(c, kUnpainted) << "a seam at " << x << "," << y << " in " << w << "x" << h;
        const CPoint from = Source(c);
        // Worked for width 413: the band starts at 413 - 32 = 381, and that column must come from
        // image column 370.
        if (right) {
          ASSERT_EQ(from.x, x - (w - 32) + 370) << x << "," << y;
        } else if (bottom) {
          ASSERT_EQ(from.y, y - (h - 51) + 178) << x << "," << y;
          // Between the 130 wide head and the 242 wide tail only tile columns may appear. At width
          // 413 that is x from 130 to 170, fed from image columns 130 to 159.
          if (x >= 130 && x < w - 242) {
            ASSERT_TRUE(from.x >= 130 && from.x < 160) << x << "," << y;
          }
        } else if (top) {
          ASSERT_EQ(from.y, y) << x << "," << y;
          if (x >= 130 && x < w - 242) {
            ASSERT_TRUE(from.x >= 130 && from.x < 160) << x << "," << y;
          }
        } else {
          ASSERT_EQ(from.x, x) << x << "," << y;
          // The same for the sides: at height 329, rows 70 to 189 lie between head and tail and
          // repeat image rows 70 to 89.
          if (y >= 70 && y < h - 139) {
            ASSERT_TRUE(from.y >= 70 && from.y < 90) << x << "," << y;
          }
        }
      }
  }
}

// Copies reach only inside both images, whatever rectangle the ini names.
TEST(SkinFrameParts, RectanglesOutsideOrInvertedReadNothingOutside) {
  const RgbImage source = Coded(40, 30);
  RgbImage window(50, 50, kUnpainted);
  CPixelCanvas canvas(window, source);
  // Destination -10 pairs with source -5, so window pixel 0 shows source pixel 5. With a 40 x 30
  // source this paints columns 0 to 34 and rows 0 to 24 and leaves (40, 40) alone.
  canvas.Copy(-10, -10, 100, 100, -5, -5);  // clipped to both
  canvas.Copy(0, 0, -20, 10, 0, 0);         // inverted: nothing
  canvas.Copy(45, 45, 30, 30, 35, 25);      // 5 x 5 left
  canvas.Copy(0, 0, 10, 10, 500, 500);      // outside the source
  EXPECT_EQ(window.At(0, 0), source.At(5, 5));
  EXPECT_EQ(window.At(29, 19), source.At(34, 24));
  EXPECT_EQ(window.At(49, 49), source.At(39, 29));
  EXPECT_EQ(window.At(40, 40), kUnpainted);
}

TEST(SkinFrame, MarginsFromOurIniAndFromTheDefaults) {
  {
    // The block ends this ini's lifetime, so the frames loaded after it come from the defaults.
    UseIni ini(kSkinDir + "/KPLSkin.ini");
    const CSkinFrame dialog = DialogFrame();
    // The rectangle holds four edge widths and not a place: left, top, right, bottom. The client
    // size grows by their sums, 300 + 5 + 6 = 311 and 200 + 33 + 7 = 240.
    EXPECT_EQ(dialog.Margins(), (CRect{5, 33, 6, 7}));
    EXPECT_EQ(dialog.GrownClient({300, 200}), (CSize{311, 240}));
    EXPECT_EQ(dialog.ControlOffset(), (CPoint{5, 33}));
    EXPECT_EQ(dialog.TitlePosition(), (CPoint{14, 5}));  // Title_DLG is not in the file
    CSkinFrame sheet;
    sheet.Load(SkinWindowKind::Sheet, {402, 229}, kStyleSysMenu, 0);
    EXPECT_EQ(sheet.Margins(), (CRect{5, 33, 6, 7}));
    EXPECT_EQ(sheet.TitlePosition(), (CPoint{40, 9}));
  }
  // Before the host hands an ini over: the compiled-in tables.
  const CSkinFrame dialog = DialogFrame();
  EXPECT_EQ(dialog.Margins(), (CRect{7, 33, 7, 9}));
  EXPECT_EQ(dialog.Top().TileRect(), (CRect{98, 0, 128, 40}));
  EXPECT_EQ(dialog.Buttons()[2].Rect(), (CRect{368, 6, 396, 27}));
  CSkinFrame sheet;
  sheet.Load(SkinWindowKind::Sheet, {368, 153}, kStyleSysMenu, 0);
  // A margin may be negative and must keep its sign.
  EXPECT_EQ(sheet.Margins(), (CRect{11, 28, 12, -16}));
  EXPECT_EQ(sheet.Buttons()[2].Rect(), (CRect{333, 5, 352, 24}));
  // A missing frame image: the parts' own extent is the reference size.
  CSkinFrame noImage;
  noImage.Load(SkinWindowKind::Dialog, {0, 0}, kStyleSysMenu, 0);
  EXPECT_EQ(noImage.SkinRect(), (CRect{0, 0, 402, 230}));
}

TEST(SkinButtons, FloatingTipsAndBadValues) {
  const std::string text = keepline::testing::ReadWholeFile(kSkinDir + "/KPLSkin.ini") +
                           "[Float]\r\nLeft=100\r\nTop=50\r\nRight=-3\r\nBottom=-1\r\nXFloating=2\r\nYFloating=2\r\n"
                           "Tip=" + std::string(300, 'x') + "\r\n";
  UseIni ini(TempIni("float.ini", text));
  CButtonRect b(7);
  CPoint image{4, 8};
  // The third and fourth members of the default rectangle are a width and a height, and so are the
  // ini's Right and Bottom. The place comes from the ini, 100, 50; the size falls back to 20 x 10,
  // which ends at 120, 60.
  b.GetCoordinate(u"Float", {1, 2, 20, 10}, image, u"tip", 0, 0);
  EXPECT_EQ(b.Rect(), (CRect{100, 50, 120, 60})) << "a negative width or height takes the default";
  EXPECT_EQ(b.Tip().GetLength(), 255);
  // The state images lie below one another, one button height apart: state 3 starts at 8 + 3 * 10
  // = 38.
  EXPECT_EQ(b.Source(3), (CRect{4, 38, 24, 48}));
  b.SetOrgSize({402, 229});
  // Floating mode 2 moves by half the change in size, in whole pixels: 11 / 2 = 5 each way.
  b.SetNewSize(413, 240);
  EXPECT_EQ(b.Rect(), (CRect{105, 55, 125, 65}));
  // Returns to the reference size first, so the next change is again 11. Halving cuts toward zero,
  // -11 / 2 = -5, which gives 95, 45; rounding down would give 94, 44.
  b.SetNewSize(402, 229);
  b.SetNewSize(391, 218);
  EXPECT_EQ(b.Rect(), (CRect{95, 45, 115, 55}));

  // A patch draws its normal image in every visible state, a button its own.
  CBitmapRect patch(8);
  CPoint at{10, 20};
  patch.GetCoordinate(u"Float", {0, 0, 5, 5}, at, u"", 0, 0);
  patch.SetState(BUTTON_DISABLED);
  RecordingCanvas canvas({48, 84});
  patch.Draw(&canvas);
  b.SetState(BUTTON_CURRENT);
  b.Draw(&canvas);
  b.SetState(BUTTON_HIDDEN);
  b.Draw(&canvas);
  // The disabled patch still reads from its plain image corner 10, 20, while the button in
  // BUTTON_CURRENT reads row 38, its state 3. The hidden button adds no entry.
  EXPECT_EQ(canvas.blits, (std::vector<Blit>{{100, 50, 5, 5, 10, 20}, {95, 45, 20, 10, 4, 38}}));
}

TEST(SkinButtons, WithoutAnIniTheDefaultTipIsCutToo) {
  CButtonRect b(1);
  CPoint image;
  const std::u16string tip(300, u'y');
  b.GetCoordinate(u"Any", {1, 2, 3, 4}, image, tip.c_str(), 1, 0);
  EXPECT_EQ(b.Tip().GetLength(), 255);
  // Without an ini the passed rectangle is used as it is, with width and height turned into edges:
  // 1 + 3 = 4 and 2 + 4 = 6.
  EXPECT_EQ(b.Rect(), (CRect{1, 2, 4, 6}));
}

// Press and release as a table; the window is at the reference size with
// our ini (exit at 375,10 16 x 16; minimise at 359,10).
TEST(SkinCaptionButtons, WhatAPressAndReleaseDo) {
  UseIni ini(kSkinDir + "/KPLSkin.ini");
  const CPoint exitButton{380, 15}, minimize{365, 15}, help{320, 10}, elsewhere{100, 100};
  struct Case {
    const char* what;
    SkinWindowKind kind;
    DWORD style, exStyle;
    CPoint down, up;
    CaptionCommand expected;
  };
  const DWORD sys = kStyleSysMenu;
  // A command needs the press and the release on the same visible button. The styles decide which
  // buttons show; the sheet row sets them all, so its None comes from where the buttons lie and
  // not from hiding.
  const Case cases[] = {
      {"exit pressed and released", SkinWindowKind::Dialog, sys, 0, exitButton, exitButton, CaptionCommand::Close},
      {"exit pressed, released elsewhere", SkinWindowKind::Dialog, sys, 0, exitButton, elsewhere, CaptionCommand::None},
      {"pressed elsewhere, released on exit", SkinWindowKind::Dialog, sys, 0, elsewhere, exitButton,
       CaptionCommand::None},
      {"no system menu, no exit", SkinWindowKind::Dialog, 0, 0, exitButton, exitButton, CaptionCommand::None},
      {"help never reacts", SkinWindowKind::Dialog, sys, kExStyleContextHelp, help, help, CaptionCommand::None},
      {"minimise box minimises", SkinWindowKind::Dialog, sys | kStyleMinimizeBox, 0, minimize, minimize,
       CaptionCommand::Minimize},
      {"the minimised bit shows no minimise", SkinWindowKind::Dialog, sys | kStyleMinimize, 0, minimize, minimize,
       CaptionCommand::None},
      {"a sheet's buttons lie outside it", SkinWindowKind::Sheet, sys | kStyleMinimizeBox, kExStyleContextHelp,
       exitButton, exitButton, CaptionCommand::None},
  };
  for (const auto& c : cases) {
    // A fresh frame for each row, so no pressed button carries over into the next.
    CSkinFrame f;
    f.Load(c.kind, {402, 229}, c.style, c.exStyle);
    f.OnSize(402, 229);
    f.OnLButtonDown(c.down);
    EXPECT_EQ(f.OnLButtonUp(c.up), c.expected) << c.what;
  }
  CSkinFrame sheet;
  sheet.Load(SkinWindowKind::Sheet, {402, 229}, sys | kStyleMinimizeBox, kExStyleContextHelp);
  sheet.OnSize(402, 229);
  for (const auto& b : sheet.Buttons())
    EXPECT_TRUE(b.Rect().left >= 402 || b.Rect().top >= 229) << b.Id() << " at " << b.Rect().left << "," << b.Rect().top;
  EXPECT_EQ(sheet.CaptionBand(), (CRect{0, 0, 775, 32})) << "the whole top band drags a sheet";
}

TEST(SkinCaptionButtons, HoverFollowsThePointerAndTheBandFollowsTheWidth) {
  UseIni ini(kSkinDir + "/KPLSkin.ini");
  CSkinFrame f = DialogFrame(kStyleSysMenu | kStyleMinimizeBox);
  f.OnSize(413, 269);  // a template of 402 x 229 grown by 11 x 40
  // The exit button keeps its distance to the right edge: 375 + 11 = 386, while its top stays at
  // 10.
  EXPECT_EQ(f.Buttons()[2].Rect(), (CRect{386, 10, 402, 26}));
  EXPECT_EQ(f.CaptionBand(), (CRect{0, 0, 368, 32}));
  EXPECT_EQ(f.ContentArea(), (CRect{5, 33, 407, 232}));
  EXPECT_TRUE(f.InCaption({10, 10}));
  EXPECT_FALSE(f.InCaption({390, 12}));
  // The result lists the areas to repaint, so it is filled only when a button's state changes: on
  // entering here, and on leaving further down.
  EXPECT_EQ(f.OnMouseMove({390, 12}), (std::vector<CRect>{{386, 10, 402, 26}}));
  EXPECT_EQ(f.Buttons()[2].State(), BUTTON_HOVER);
  EXPECT_TRUE(f.OnMouseMove({391, 13}).empty()) << "no redraw while it stays hovered";
  EXPECT_EQ(f.OnMouseMove({10, 10}).size(), 1u);
  EXPECT_EQ(f.Buttons()[2].State(), BUTTON_NORMAL);
  EXPECT_EQ(f.Buttons()[1].State(), BUTTON_HIDDEN);
  // A disabled button stays disabled under the pointer and takes no press.
  f.Button(2).SetState(BUTTON_DISABLED);
  // The move comes before the press on purpose: if hovering overwrote the disabled state, the
  // button would then accept the click.
  f.OnMouseMove({390, 12});
  EXPECT_EQ(f.Buttons()[2].State(), BUTTON_DISABLED);
  f.OnLButtonDown({390, 12});
  EXPECT_EQ(f.OnLButtonUp({390, 12}), CaptionCommand::None);
}

// The corners: the opaque pixels of each corner image, as ImageMagick
// counts them (a channel above 16), and the window's shape from them.
int OpaqueByImageMagick(const std::string& file) {
  const auto r = keepline::testing::RunProgram({"convert", file, "-depth", "8", "txt:-"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  int count = 0;
  size_t at = 0;
  // Each pixel line of the text output has the form "x,y: (r,g,b)", so this mark finds the pixels
  // and passes over the header line.
  while ((at = r.output.find(": (", at)) != std::string::npos) {
    int red = 0, green = 0, blue = 0;
    // The limit matches the tolerance given to CreateRegionFromBitmap below: (16,16,16) is still
    // transparent, (17,0,0) is opaque.
    if (std::sscanf(r.output.c_str() + at, ": (%d,%d,%d", &red, &green, &blue) == 3 &&
        (red > 16 || green > 16 || blue > 16))
      ++count;
    at += 3;
  }
  return count;
}

// Equals the number of covered pixels only while the rectangles do not overlap. Comparing it with
// a pixel count therefore also catches doubled ones.
int Area(const std::vector<CRect>& rects) {
  int area = 0;
  for (const auto& r : rects) area += r.Width() * r.Height();
  return area;
}

TEST(SkinRegion, CornersCountWhatImageMagickCountsAndCutTheWindow) {
  RgbImage images[4];
  int transparent = 0;
  const char* names[4] = {"DLEFTTOP", "DRIGHTTOP", "DLEFTBOTTOM", "DRIGHTBOTTOM"};
  for (int i = 0; i < 4; ++i) {
    const std::string file = kSkinDir + "/" + names[i] + ".bmp";
    auto image = ReadBmp24(file);
    ASSERT_TRUE(image) << file;
    images[i] = *image;
    auto region = CreateRegionFromBitmap(*image, Rgb(0, 0, 0), Rgb(16, 16, 16));
    ASSERT_TRUE(region);
    const int opaque = OpaqueByImageMagick(file);
    EXPECT_EQ(Area(*region), opaque) << names[i];
    EXPECT_LT(opaque, image->width * image->height) << names[i] << " cuts something";
    // Regions from a bitmap are runs within a single row; joining equal rows is left to the
    // window's shape.
    for (const auto& r : *region) EXPECT_EQ(r.Height(), 1);
    transparent += image->width * image->height - opaque;
  }
  // The order has to match names: left top, right top, left bottom, right bottom.
  const SkinCorners corners = CornerRegions(images[0], images[1], images[2], images[3]);
  for (CSize size : {CSize{402, 229}, CSize{1920, 1080}}) {
    const auto shape = SkinWindowRegion(size.cx, size.cy, corners);
    // The corners do not overlap at these sizes, so the shape lacks exactly the sum of their
    // transparent pixels.
    EXPECT_EQ(Area(shape), size.cx * size.cy - transparent);
    // Left unjoined, the shape would need at least one rectangle per row, 229 or 1080 of them.
    EXPECT_LT(shape.size(), 40u) << "rows alike are joined";
    // The far corner pixels are cut, the centre is not.
    auto inside = [&](int x, int y) {
      for (const auto& r : shape)
        if (r.Contains({x, y})) return true;
      return false;
    };
    EXPECT_FALSE(inside(0, 0));
    EXPECT_FALSE(inside(size.cx - 1, size.cy - 1));
    EXPECT_TRUE(inside(size.cx / 2, size.cy / 2));
    EXPECT_TRUE(inside(8, 9));
  }
  // A missing corner image cuts its whole box.
  SkinCorners missing = corners;
  missing.leftTop.reset();
  // The full shape already lacks the corner's transparent pixels, so only the opaque rest of the
  // 90 pixel box goes as well. If 20 of the 90 were transparent, the area would shrink by another
  // 70.
  EXPECT_EQ(Area(SkinWindowRegion(402, 229, missing)),
            Area(SkinWindowRegion(402, 229, corners)) - (90 - (images[0].width * images[0].height -
                                                                Area(*corners.leftTop))));
  // An empty image yields no region at all, which differs from a region without rectangles.
  EXPECT_FALSE(CreateRegionFromBitmap(RgbImage(), 0, 0));
}

}  // namespace
