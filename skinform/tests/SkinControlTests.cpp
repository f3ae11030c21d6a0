// The skinned controls' behaviour without a display: the progress bar's
// message table and paint plan, the push button's gradient and borders,
// the group box's title, the hyperlink's colours and its opener.
#include "skinform/core/SkinControls.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace skinform;

TEST(TVProgress, PercentTextRangesAndRepaints) {
  struct Case {
    int low, high, pos;
    const char16_t* text;
  };
  // The last case shows that the low end is subtracted first: (10 - 10) of (20 - 10) is 0%, not
  // 50%.
  const Case cases[] = {{0, 200, 50, u"25%"}, {0, 3, 1, u"33%"}, {0, 100, 100, u"100%"}, {10, 20, 10, u"0%"}};
  for (const auto& c : cases) {
    CTVProgressModel bar;
    // The window has to be set before the position, as a bar without one answers SetPos with -1.
    bar.SetWindow(true, 200, 20, false);
    bar.SetRange32(c.low, c.high);
    bar.SetPos(c.pos);
    const auto plan = bar.PaintPlan(Rgb(0, 0, 255));
    ASSERT_TRUE(plan.draw);
    EXPECT_EQ(plan.caption, CString(c.text)) << c.pos << " of " << c.low << "-" << c.high;
    EXPECT_EQ(plan.background, Rgb(241, 241, 241));
    EXPECT_EQ(plan.textOnFilled, Rgb(241, 241, 241)) << "default text colour over the bar";
    // The colour handed to PaintPlan is used for the text beside the bar as long as no text colour
    // has been set; further down a set colour replaces it.
    EXPECT_EQ(plan.textOnEmpty, Rgb(0, 0, 255));
  }

  CTVProgressModel bar;
  int immediate = 0, later = 0;
  // The hook's flag tells an immediate repaint from one that can wait, and the two are counted
  // apart.
  bar.redraw = [&](bool now) { ++(now ? immediate : later); };
  // The answer is -1, yet the 5 is kept: the first SetPos after the window is set returns it as
  // the previous position.
  EXPECT_EQ(bar.SetPos(5), -1) << "no window yet";
  bar.SetWindow(true, 100, 10, false);
  // Both limits are packed into one value, the low one in the lower 16 bits and the high one above
  // it, so this is 0 to 1000.
  bar.SetRange(static_cast<DWORD>(1000) << 16);
  EXPECT_EQ(bar.GetRange(true, nullptr), 0);
  ProgressRange range;
  EXPECT_EQ(bar.GetRange(false, &range), 1000);
  EXPECT_EQ(range.high, 1000);
  EXPECT_EQ(bar.SetPos(100), 5);
  EXPECT_EQ(immediate, 1);
  EXPECT_EQ(bar.SetPos(105), 100);
  // On 100 pixels for a range of 1000, positions 100 and 105 both fill 10 pixels, so nothing
  // visible changes.
  EXPECT_EQ(immediate, 1) << "the same pixel width asks no repaint";
  EXPECT_EQ(bar.SetStep(20), 1);
  EXPECT_EQ(bar.StepIt(), 105);
  EXPECT_EQ(bar.DeltaPos(-25), 125);
  EXPECT_EQ(bar.GetPos(), 100);
  // The step to 125 fills 12 pixels and the move back to 100 fills 10 again. Each changes the
  // width, which adds two repaints to the first.
  EXPECT_EQ(immediate, 3);
  bar.OnSize(100, 10);
  EXPECT_EQ(bar.SetPos(100), 100);
  EXPECT_EQ(immediate, 4) << "a new size forgets the cached width";

  // Colours answer the previous one; a background set has no effect.
  EXPECT_EQ(bar.SetBarColour(Rgb(1, 2, 3)), kClrDefault);
  EXPECT_EQ(bar.SetBgColour(Rgb(9, 9, 9)), kClrDefault);
  EXPECT_EQ(bar.SetTextColour(Rgb(4, 5, 6)), kClrDefault);
  EXPECT_EQ(bar.PaintPlan(0).background, Rgb(241, 241, 241));
  EXPECT_EQ(bar.PaintPlan(0).textOnEmpty, Rgb(4, 5, 6));
  // The count runs from the moment the hook was set, so any earlier call that begins asking for a
  // later repaint changes it.
  EXPECT_EQ(later, 3);
  EXPECT_EQ(bar.PaintPlan(0).filled, (CRect{0, 0, 10, 10}));

  // A text of its own in place of the percentage; cut by the asker's count.
  bar.SetText(CString(u"Writing"));
  EXPECT_EQ(bar.PaintPlan(0).caption, CString(u"Writing"));
  char16_t buffer[8] = {};
  // The buffer starts zeroed, so the text read back ends after the three characters whether or not
  // a terminator is written.
  EXPECT_EQ(bar.GetText(buffer, 3), 3);
  EXPECT_EQ(std::u16string(buffer), u"Wri");
  EXPECT_FALSE(bar.AlignText(3));
  EXPECT_TRUE(bar.AlignText(2));
  EXPECT_EQ(bar.TextFormat(), kDtRight | kDtVCenter | kDtSingleLine);
  bar.SetShowText(false);
  EXPECT_FALSE(bar.PaintPlan(0).text);

  // An empty range draws nothing; a vertical bar no text.
  CTVProgressModel empty;
  empty.SetWindow(true, 100, 10, false);
  // With equal ends there is no span to divide by, so the plan says not to draw at all.
  empty.SetRange32(5, 5);
  EXPECT_FALSE(empty.PaintPlan(0).draw);
  CTVProgressModel vertical;
  vertical.SetWindow(true, 10, 100, true);
  vertical.SetPos(30);
  const auto plan = vertical.PaintPlan(0);
  EXPECT_TRUE(plan.draw);
  EXPECT_FALSE(plan.text);
  // A vertical bar fills from the bottom: 30 of 100 pixels start at 100 - 30 = 70.
  EXPECT_EQ(plan.filled, (CRect{0, 70, 10, 100}));
}

TEST(TVButton, GradientRowsForTheFourLooksAndTheInnerBorder) {
  // A 100 x 28 button shrunk by the edge: rows 2 to 25.
  const CRect rc{2, 2, 98, 26};
  struct Case {
    bool hovered, pressed;
    COLORREF first, middle, last;
  };
  // Each look starts at the same near-white. Red and green depend on hovered alone, ending at 240
  // with it and 234 without. Blue depends on both flags: it ends at 243 unless pressed, and then
  // at 234 when hovered and 240 when not.
  const Case cases[] = {
      {false, false, Rgb(254, 254, 254), Rgb(243, 243, 248), Rgb(234, 234, 243)},
      {true, true, Rgb(254, 254, 254), Rgb(246, 246, 243), Rgb(240, 240, 234)},
      {true, false, Rgb(254, 254, 254), Rgb(246, 246, 248), Rgb(240, 240, 243)},
      {false, true, Rgb(254, 254, 254), Rgb(243, 243, 246), Rgb(234, 234, 240)},
  };
  EXPECT_EQ(CTVButtonModel::FillRowEnd(rc), 26);
  for (const auto& c : cases) {
    EXPECT_EQ(CTVButtonModel::RowColour(2, rc, c.hovered, c.pressed), c.first) << c.hovered << c.pressed;
    EXPECT_EQ(CTVButtonModel::RowColour(14, rc, c.hovered, c.pressed), c.middle) << c.hovered << c.pressed;
    EXPECT_EQ(CTVButtonModel::RowColour(25, rc, c.hovered, c.pressed), c.last) << c.hovered << c.pressed;
  }
  CTVButtonModel button;
  // The four flags are given by position, here and in the calls below, so reordering the fields of
  // ItemState would change what these cases test without a compile error.
  CTVButtonModel::ItemState focused{true, false, false, false}, plain{};
  EXPECT_EQ(button.Border(plain), InnerBorder::None);
  EXPECT_EQ(button.Border(focused), InnerBorder::Blue);
  button.OnMouseMove();
  EXPECT_TRUE(button.OnMouseHover());
  // Hovering wins over focus, and a button without focus gets the orange border too.
  EXPECT_EQ(button.Border(focused), InnerBorder::Orange);
  EXPECT_EQ(button.Border(plain), InnerBorder::Orange);
  EXPECT_TRUE(button.OnMouseLeave());
  EXPECT_EQ(button.Border(plain), InnerBorder::None);
  EXPECT_EQ(CTVButtonModel::TextShift({false, true, false, false}), (CPoint{1, 1}));
  EXPECT_TRUE(CTVButtonModel::PressedLook({false, false, true, false}));
}

TEST(TVGroupBox, TitleSpacesAndPlaces) {
  CTVGroupBoxModel box;
  // The title is padded with a space on each side. Once SetText has been called, its text replaces
  // the one passed in.
  EXPECT_EQ(box.Title(CString(u"From window")), CString(u" From window "));
  box.SetText(CString(u"Options"));
  EXPECT_EQ(box.Title(CString(u"ignored")), CString(u" Options "));
  const CRect rc{1, 1, 199, 99};
  // The title starts 10 in from the left edge, 1 + 10 = 11, and is 50 wide. Right-aligned below,
  // it ends 10 short of the other edge: 199 - 10 - 50 = 139.
  EXPECT_EQ(box.TitleRect(rc, {50, 12}), (CRect{11, 1, 61, 13}));  // frame style, left
  // The border's top runs through the middle of the title: 1 + 12 / 2 = 7.
  EXPECT_EQ(box.BorderRect(rc, {50, 12}), (CRect{1, 7, 199, 99}));
  box.SetAlignment(2);
  EXPECT_EQ(box.TitleRect(rc, {50, 12}), (CRect{139, 1, 189, 13}));
  box.SetStyle(1);
  box.SetAlignment(1);
  // Centred, the left is (1 + 199) / 2 - 25 = 75. This style also sets the title 2 lower, and the
  // fill below starts 2 under its end, at 15 + 2 = 17.
  EXPECT_EQ(box.TitleRect(rc, {50, 12}), (CRect{75, 3, 125, 15}));  // window style, centred
  EXPECT_EQ(box.ClientFill(rc, {50, 12}), (CRect{1, 17, 199, 99}));
  box.SetAlignment(7);
  // An unknown alignment falls back to 0 and does not keep the 1 set before.
  EXPECT_EQ(box.Alignment(), 0u);
}

// The opener is a recording stand-in for xdg-open: it writes its argument
// count and arguments, one a line.
class HyperLinkOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = (fs::temp_directory_path() / ("skinform-link-" + std::to_string(getpid()))).string();
    fs::create_directories(m_dir);
    m_record = m_dir + "/record";
    m_stub = m_dir + "/xdg-open";
    // The first line recorded is the argument count, so an address split in two would show as 2.
    // Each call overwrites the record, which therefore holds the latest call.
    keepline::testing::WriteWholeFile(m_stub, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + m_record + "'\nexit 0\n");
    chmod(m_stub.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string m_dir, m_record, m_stub;
};

TEST_F(HyperLinkOpener, TheOpenerGetsExactlyTheAddressAndOnlyWebAndFileAddresses) {
  // The space, semicolon, command substitution, ampersand and quotes would each be taken apart by
  // a shell. The record must show them unchanged in a single argument. It is read straight after
  // the call, so OpenAddress has to wait for the opener to finish.
  const std::string address = "http://127.0.0.1/a b;$(touch x)&c='1'";
  EXPECT_TRUE(OpenAddress(address, m_stub));
  EXPECT_EQ(keepline::testing::ReadWholeFile(m_record), "1\n" + address + "\n");
  EXPECT_TRUE(OpenAddress("HTTPS://127.0.0.1/", m_stub));
  EXPECT_TRUE(OpenAddress("file:///usr/share/doc", m_stub));
  // With the old record gone, a record found in the loop can only mean that the opener was started
  // for a refused address.
  fs::remove(m_record);
  for (const char* refused : {"javascript:alert(1)", "ftp://127.0.0.1/", "-help", "http:", "/etc/passwd",
                              "http://127.0.0.1/\nsecond"}) {
    EXPECT_FALSE(OpenAddress(refused, m_stub)) << refused;
    EXPECT_FALSE(fs::exists(m_record)) << refused;
  }
  // Found on PATH by name, as xdg-open is.
  keepline::testing::ScopedEnvVar path("PATH", (m_dir + ":" + getenv("PATH")).c_str());
  // Without a second argument the opener is looked up by name; the stub's folder stands first in
  // PATH so that a real xdg-open is not started.
  EXPECT_TRUE(OpenAddress("https://127.0.0.1/x"));
  EXPECT_FALSE(OpenAddress("https://127.0.0.1/x", m_dir + "/none-such"));
}

TEST_F(HyperLinkOpener, ALinkIsVisitedOnlyWhenTheOpenerSucceededAndColoursFollow) {
  CTVHyperLinkModel link;
  link.SetURL(CString(u"https://127.0.0.1/help"));
  EXPECT_EQ(link.TextColour(), Rgb(0, 0, 238));
  EXPECT_TRUE(link.OnMouseMove());
  EXPECT_FALSE(link.OnMouseMove()) << "the timer starts once";
  EXPECT_EQ(link.TextColour(), Rgb(255, 0, 0));
  // The timer is told whether the pointer is still over the link. While it is, nothing changes;
  // the first tick without it ends the hover and brings the normal colour back.
  EXPECT_FALSE(link.OnTimer(true));
  EXPECT_TRUE(link.OnTimer(false));
  EXPECT_EQ(link.TextColour(), Rgb(0, 0, 238));
  const std::string stub = m_stub;
  EXPECT_TRUE(link.OnClick([&](const std::string& a) { return OpenAddress(a, stub); }));
  EXPECT_EQ(link.TextColour(), Rgb(85, 26, 139));
  link.SetURL(CString(u"javascript:void(0)"));
  EXPECT_FALSE(link.OnClick([&](const std::string& a) { return OpenAddress(a, stub); }));
  // The link was visited under its former address, so the mark must not survive the new address
  // and its refused click.
  EXPECT_FALSE(link.GetVisited());
  link.SetColours(Rgb(1, 1, 1), Rgb(2, 2, 2), static_cast<COLORREF>(-1), Rgb(3, 3, 3));
  EXPECT_EQ(link.hover, Rgb(3, 3, 3));
  // Auto-size keeps the left, the centre or the right of the old place.
  const CRect old{10, 10, 110, 30};
  // The new size is the text plus the extra, 42 by 14. It stays at the left, is centred in both
  // directions around (60, 20), giving 39 and 13, or ends at the old right edge, 110 - 42 = 68.
  EXPECT_EQ(CTVHyperLinkModel::AutoSizeRect(old, {40, 12}, {2, 2}, false, false, false), (CRect{10, 10, 52, 24}));
  EXPECT_EQ(CTVHyperLinkModel::AutoSizeRect(old, {40, 12}, {2, 2}, true, false, true), (CRect{39, 13, 81, 27}));
  EXPECT_EQ(CTVHyperLinkModel::AutoSizeRect(old, {40, 12}, {2, 2}, false, true, false), (CRect{68, 10, 110, 24}));
}

}  // namespace
