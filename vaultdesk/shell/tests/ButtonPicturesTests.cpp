// The toolbar's and the step buttons' pictures: one of the installed icon
// theme for every page command and every caption a page gives its steps,
// and the picture and label placed on a button's face.
#include "vaultdesk/shell/ButtonPictures.h"
#include "vaultdesk/shell/MainFrameModel.h"
#include "vaultdesk/shell/ToolbarModel.h"

#include "jobdef/document/DeskStrings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace vaultdesk {
namespace {

namespace fs = std::filesystem;

// The theme the program finds through GTK when the desktop names none.
bool InTheme(const std::string& name, int size) {
  const fs::path folder = fs::path("/usr/share/icons/Adwaita") / (std::to_string(size) + "x" + std::to_string(size));
  std::error_code error;
  for (const auto& context : fs::directory_iterator(folder, error))
    if (fs::exists(context.path() / (name + ".png")) || fs::exists(context.path() / (name + ".symbolic.png"))) return true;
  return false;
}

class PicturePages : public IPageHost {
 public:
  bool HasContainer() override { return true; }
  void ShowPage(int) override {}
  bool IsPageShown(int) override { return false; }
  int GoToStep(int, int step) override { return step; }
  void SetRestoreHostMode(int) override {}
};

TEST(ButtonPictures, EachToolbarPageHasItsOwnPictureOfTheTheme) {
  std::set<std::string> names;
  for (UINT command : kToolbarCommands) {
    const char* name = ToolbarPictureName(command);
    ASSERT_NE(name, nullptr) << command;
    EXPECT_TRUE(InTheme(name, kToolbarPictureSize)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(kToolbarCommands)) << "two page buttons look alike";
  EXPECT_EQ(ToolbarPictureName(12345), nullptr);
}

TEST(ButtonPictures, EveryStepCaptionOfEveryPageHasAPictureOfTheTheme) {
  // The page commands: backup, restore, compare, migration.
  for (UINT command : {32771u, 32772u, 32773u, 32766u}) {
    PicturePages pages;
    MainFrameModel frame(pages);
    ASSERT_TRUE(frame.OnPageCommand(command));
    const auto captions = frame.StepCaptions();
    std::map<std::string, std::u16string> captionOf;  // by picture
    for (int step = 1; step <= 6; ++step) {
      const UINT caption = step <= 4 ? captions[static_cast<size_t>(step - 1)] : 0;
      if (step <= 4 && caption == 0) continue;  // the compare page's third step has none
      const char* name = StepPictureName(step, caption);
      ASSERT_NE(name, nullptr) << command << " step " << step << " caption " << caption;
      EXPECT_TRUE(InTheme(name, kStepPictureSize)) << name;
      // Steps 5 and 6 are always Reports and Options.
      const std::u16string text = LoadDeskString(step <= 4 ? caption : step == 5 ? 5798u : 5799u).str();
      // On one page two steps look alike only when they say the same.
      const auto [at, added] = captionOf.emplace(name, text);
      EXPECT_TRUE(added || at->second == text) << command << " step " << step << " looks like another: " << name;
    }
  }
  EXPECT_EQ(StepPictureName(1, 9999), nullptr);
  EXPECT_EQ(StepPictureName(7, 22), nullptr);
}

TEST(ButtonPictures, PictureAndLabelLieCentredInsideTheFaceWithoutOverlap) {
  struct Case {
    FaceArrangement arrangement;
    int width, height, picture, textWidth, textHeight;
    FaceBox wantPicture, wantLabel;
    bool fits;
  };
  const Case cases[] = {
      // A toolbar cell: 16 + 4 + 60 = 80 wide, centred in 102.
      {FaceArrangement::Beside, 102, 30, 16, 60, 15, {11, 7, 16, 16}, {31, 7, 60, 15}, true},
      // No picture: the label alone, centred.
      {FaceArrangement::Beside, 102, 30, 0, 60, 15, {}, {21, 7, 60, 15}, true},
      // 16 + 4 + 80 = 100 is more than 102 less both margins.
      {FaceArrangement::Beside, 102, 30, 16, 80, 15, {1, 7, 16, 16}, {21, 7, 80, 15}, false},
      // Too tall for the cell.
      {FaceArrangement::Beside, 102, 20, 16, 40, 16, {21, 2, 16, 16}, {41, 2, 40, 16}, false},
      // A step button: 16 + 2 + 15 = 33 high, centred in 44.
      {FaceArrangement::Above, 76, 44, 16, 50, 15, {30, 5, 16, 16}, {13, 23, 50, 15}, true},
      {FaceArrangement::Above, 76, 44, 0, 50, 15, {}, {13, 14, 50, 15}, true},
      // Wider than 76 less both margins.
      {FaceArrangement::Above, 76, 44, 16, 72, 15, {30, 5, 16, 16}, {2, 23, 72, 15}, false},
      // 16 + 2 + 24 is more than 44 less both margins.
      {FaceArrangement::Above, 47, 44, 16, 30, 24, {15, 1, 16, 16}, {8, 19, 30, 24}, false},
  };
  for (const Case& c : cases) {
    const FaceLayout at = LayOutFace(c.arrangement, c.width, c.height, c.picture, c.textWidth, c.textHeight);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " text " +
                             std::to_string(c.textWidth) + "x" + std::to_string(c.textHeight);
    EXPECT_EQ(at.picture, c.wantPicture) << what;
    EXPECT_EQ(at.label, c.wantLabel) << what;
    EXPECT_EQ(at.fits, c.fits) << what;
    if (!at.fits || at.picture.w == 0) continue;
    // What fits lies inside the margins, the picture clear of the label.
    for (const FaceBox& b : {at.picture, at.label}) {
      EXPECT_GE(b.x, kFaceMargin) << what;
      EXPECT_GE(b.y, kFaceMargin) << what;
      EXPECT_LE(b.x + b.w, c.width - kFaceMargin) << what;
      EXPECT_LE(b.y + b.h, c.height - kFaceMargin) << what;
    }
    const bool apart = at.picture.x + at.picture.w <= at.label.x || at.picture.y + at.picture.h <= at.label.y;
    EXPECT_TRUE(apart) << what;
  }
}

}  // namespace
}  // namespace vaultdesk
