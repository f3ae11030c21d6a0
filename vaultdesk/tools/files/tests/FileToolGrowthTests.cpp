// The file versions and file search dialogs made larger: their list takes
// all the added room, and no control runs into another or out of the window.
#include "vaultdesk/tools/files/FileToolLayouts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vaultdesk::tools;

struct Placed {
  std::string name;
  CRect place;
};

// Every control of the layout and those its view adds, by window name.
std::vector<Placed> Controls(const FileToolLayout& tool) {
  std::vector<Placed> out;
  for (const DialogControl& c : tool.layout->controls)
    out.push_back({c.id == kNoControlId ? "static" : std::to_string(c.id), {c.x, c.y, c.x + c.width, c.y + c.height}});
  for (const AddedControl& c : tool.added)
    out.push_back({std::to_string(c.id), {c.x, c.y, c.x + c.width, c.y + c.height}});
  return out;
}

bool Overlap(const CRect& a, const CRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

struct Tool {
  const char* name;
  FileToolLayout (*make)();
  int list;
};

// By its name, so that the test's name stays the same from build to build.
void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

class FileToolGrowth : public ::testing::TestWithParam<Tool> {};

TEST_P(FileToolGrowth, TheListTakesTheRoomAndNoControlRunsIntoAnother) {
  const FileToolLayout tool = GetParam().make();
  const CSize layout{tool.layout->dialog.width, tool.layout->dialog.height};
  const std::vector<Placed> controls = Controls(tool);
  const std::string list = std::to_string(GetParam().list);
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 random(seed);
  std::vector<CSize> sizes = {layout, {layout.cx - 40, layout.cy - 40}, {layout.cx + 1, layout.cy}, {layout.cx, layout.cy + 1},
                              {layout.cx * 4, layout.cy * 4}};
  for (int i = 0; i < 40; ++i)
    sizes.push_back({layout.cx - 20 + static_cast<int>(random() % 600), layout.cy - 20 + static_cast<int>(random() % 400)});
  for (const CSize now : sizes) {
    SCOPED_TRACE(std::to_string(now.cx) + " x " + std::to_string(now.cy) + ", seed " + std::to_string(seed));
    const int dx = std::max(0, now.cx - layout.cx), dy = std::max(0, now.cy - layout.cy);
    std::vector<CRect> grown;
    for (const Placed& c : controls)
      grown.push_back(skinform::GrownRect(c.place, layout, now, skinform::EdgesOf(tool.growth, c.name)));
    for (size_t i = 0; i < controls.size(); ++i) {
      const CRect& r = grown[i];
      EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= std::max(now.cx, layout.cx) &&
                  r.bottom <= std::max(now.cy, layout.cy))
          << controls[i].name << " leaves the window";
      if (controls[i].name == list) {
        EXPECT_EQ(r.Width(), controls[i].place.Width() + dx);
        EXPECT_EQ(r.Height(), controls[i].place.Height() + dy);
      }
      if (dx == 0 && dy == 0) {
        EXPECT_EQ(r, controls[i].place) << controls[i].name << " moved at the layout's size";
      }
      // Controls apart in the layout stay apart (a group box holds its
      // radios from the start).
      for (size_t j = i + 1; j < controls.size(); ++j) {
        if (!Overlap(controls[i].place, controls[j].place)) {
          EXPECT_FALSE(Overlap(r, grown[j])) << controls[i].name << " runs into " << controls[j].name;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialogs, FileToolGrowth,
                         ::testing::Values(Tool{"FileVersions", FileVersionsLayout, kIdVersionList},
                                           Tool{"FileSearch", FileSearchLayout, kIdSearchList}),
                         [](const ::testing::TestParamInfo<Tool>& info) { return std::string(info.param.name); });

}  // namespace
