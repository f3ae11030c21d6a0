// The main frame's twelve skin buttons from the shipped skin ini and from
// the built-in defaults, their state images inside the button strip, their
// floating at a larger size, the menu's item states, and the menu's and
// the frame's keys.
#include "vaultdesk/shell/FrameButtons.h"
#include "vaultdesk/shell/FrameMenu.h"
#include "vaultdesk/shell/ToolbarModel.h"

#include "skinform/core/SkinIni.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace vaultdesk {
namespace {

struct NoPages : IPageHost {
  bool HasContainer() override { return true; }
  void ShowPage(int) override {}
  bool IsPageShown(int) override { return false; }
  int GoToStep(int, int step) override { return step; }
  void SetRestoreHostMode(int) override {}
};

// The width and height of a BMP file; zeros when it cannot be read.
std::pair<int, int> BmpSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[26] = {};
  if (!in.read(header, sizeof header)) return {0, 0};
  auto at = [&](int o) {
    return static_cast<int>(static_cast<unsigned char>(header[o]) | static_cast<unsigned char>(header[o + 1]) << 8 |
                            static_cast<unsigned char>(header[o + 2]) << 16 |
                            static_cast<unsigned char>(header[o + 3]) << 24);
  };
  return {at(18), std::abs(at(22))};
}

TEST(FrameButtons, ShippedIniAndDefaultsPlaceEveryButtonInsideTheStrip) {
  const std::string skin = KEEPLINE_SKIN_DIR;
  const auto [stripWidth, stripHeight] = BmpSize(skin + "/BASEBUTTON.bmp");
  ASSERT_GT(stripWidth, 0);
  struct Expect {
    int index;
    CRect rect;  // at the reference size
    UINT command;
  };
  for (bool withIni : {true, false}) {
    SetSkinIniFile(withIni ? platform::FromUtf8(skin + "/KPLSkin.ini").c_str() : nullptr);
    FrameButtons buttons;
    const Expect expected[] = {
        {kBtnMinimize, withIni ? CRect{777, 10, 797, 25} : CRect{763, 4, 791, 24}, 57684},
        {kBtnExit, withIni ? CRect{819, 10, 839, 25} : CRect{819, 4, 847, 24}, 57665},
        {kBtnStep1, withIni ? CRect{26, 136, 102, 180} : CRect{26, 136, 102, 174}, 1004},
        {kBtnOptions, {11, 388, 58, 422}, 5801},
        {kBtnTitleName, {0, -5, 370, 30}, 57344},
    };
    for (const Expect& e : expected) {
      if (withIni && e.index == kBtnOptions) continue;  // our ini moves it
      EXPECT_EQ(buttons.At(e.index).Rect(), e.rect) << e.index << (withIni ? " ini" : " defaults");
      EXPECT_EQ(FrameButtons::Command(e.index), e.command);
    }
    EXPECT_EQ(buttons.At(kBtnTitleName).State(), BUTTON_DISABLED);
    EXPECT_EQ(buttons.At(kBtnRestoreDown).State(), BUTTON_DISABLED);
    EXPECT_EQ(buttons.At(kBtnStep1).Tip(), u"Source");
    if (!withIni) continue;
    // Our strip holds all four state images of each operable button.
    for (int i = 0; i < kFrameButtonCount; ++i) {
      if (!FrameButtons::Operable(i)) continue;
      for (int state = 0; state < 4; ++state) {
        const CRect& src = buttons.At(i).Source(state);
        EXPECT_TRUE(src.left >= 0 && src.top >= 0 && src.right <= stripWidth && src.bottom <= stripHeight)
            << i << " state " << state;
      }
    }
    // 100 pixels wider and taller: the caption buttons follow the right
    // edge, the steps stay; RestoreDown stands where Maximize does and only
    // one of them shows.
    const CRect exit = buttons.At(kBtnExit).Rect(), step = buttons.At(kBtnStep1).Rect();
    buttons.SetNewSize(kFrameReferenceWidth + 100, kFrameReferenceHeight + 100);
    EXPECT_EQ(buttons.At(kBtnExit).Rect(), exit.Offset(100, 0));
    EXPECT_EQ(buttons.At(kBtnStep1).Rect(), step);
    EXPECT_EQ(buttons.Place(kBtnRestoreDown).left, buttons.Place(kBtnMaximize).left);
    EXPECT_TRUE(buttons.Shown(kBtnMaximize, false));
    EXPECT_FALSE(buttons.Shown(kBtnRestoreDown, false));
    EXPECT_TRUE(buttons.Shown(kBtnRestoreDown, true));
    EXPECT_FALSE(buttons.Shown(kBtnMaximize, true));
    EXPECT_FALSE(buttons.Shown(kBtnLogo, false));
    EXPECT_EQ(buttons.MaximizeTip(true), u"Restore Down");
    EXPECT_EQ(FrameButtons::StepOf(kBtnStep1), 1);
    EXPECT_EQ(FrameButtons::StepOf(kBtnOptions), 6);
    EXPECT_EQ(FrameButtons::StepOf(kBtnMinimize), 0);
  }
  SetSkinIniFile(nullptr);
}

TEST(FrameMenu, ItemStatesFollowThePageAndDisabledItemsPostNothing) {
  NoPages pages;
  MainFrameModel frame(pages);
  size_t writers = 0;
  FrameMenuModel menu(frame, [&] { return writers; });
  ASSERT_TRUE(frame.OnPageCommand(32771));
  // Column and item of a command in the bar.
  auto find = [](UINT command) {
    const auto& columns = FrameMenuColumns();
    for (size_t c = 0; c < columns.size(); ++c)
      for (size_t i = 0; i < columns[c].items.size(); ++i)
        if (columns[c].items[i].command == command) return std::make_pair(c, i);
    ADD_FAILURE() << command;
    return std::make_pair(size_t{0}, size_t{0});
  };
  struct Case {
    UINT command;
    bool enabled;
  } onBackup[] = {
      {32771, true}, {57601, true}, {57664, true}, {32797, true},
      // Refresh, which the page on show takes.
      {32786, true},
      // Save on the backup page; the write speeds only with a writer.
      {57603, true}, {57604, true}, {32807, false},
      // The file search of a set's files: on the restore page only.
      {32798, false},
  };
  for (const Case& c : onBackup) {
    EXPECT_EQ(menu.State(c.command).enabled, c.enabled) << c.command;
    const auto [column, item] = find(c.command);
    EXPECT_EQ(menu.Choose(column, item), c.enabled ? c.command : 0u) << c.command;
  }
  EXPECT_TRUE(FrameMenuModel::Checkable(32771));
  EXPECT_FALSE(FrameMenuModel::Checkable(57601));
  EXPECT_TRUE(menu.State(32771).checked);
  EXPECT_FALSE(menu.State(32772).checked);
  ASSERT_TRUE(frame.OnPageCommand(32769));
  EXPECT_FALSE(menu.State(32786).enabled) << "the job manager has nothing to refresh";
  ASSERT_TRUE(frame.OnPageCommand(32772));
  EXPECT_TRUE(menu.State(32786).enabled);
  EXPECT_TRUE(menu.State(32798).enabled);
  EXPECT_EQ(menu.Choose(find(32798).first, find(32798).second), 32798u);
  EXPECT_TRUE(menu.State(32772).checked);
  EXPECT_FALSE(menu.State(32771).checked);
  // A separator and places beyond the menu post nothing.
  EXPECT_EQ(menu.Choose(0, 4), 0u);
  EXPECT_EQ(menu.Choose(0, 99), 0u);
  EXPECT_EQ(menu.Choose(99, 0), 0u);
}


TEST(FrameMenu, TitlesAndItemsHaveOneMnemonicEachAndTheirTextsReadPlain) {
  const auto& columns = FrameMenuColumns();
  ASSERT_EQ(columns.size(), 4u);
  // The bar's letters as GTK programs choose them.
  const std::pair<const char*, char> titles[] = {{"File", 'f'}, {"View", 'v'}, {"Tools", 't'}, {"Help", 'h'}};
  for (size_t c = 0; c < columns.size(); ++c) {
    EXPECT_EQ(WithoutMnemonic(columns[c].title), titles[c].first);
    EXPECT_EQ(MnemonicOf(columns[c].title), titles[c].second);
    // Within one menu no two items share a letter, so each letter chooses.
    std::set<char> letters;
    for (const FrameMenuItem& item : columns[c].items) {
      if (!item.command) continue;
      const char letter = MnemonicOf(item.text);
      EXPECT_NE(letter, 0) << item.text;
      EXPECT_TRUE(letters.insert(letter).second) << item.text;
      EXPECT_EQ(WithoutMnemonic(item.text).find('&'), std::string::npos) << item.text;
    }
  }
  EXPECT_EQ(WithoutMnemonic(columns[0].items[5].text), "Exit");
  EXPECT_EQ(WithoutMnemonic(columns[1].items[6].text), "Reports");
  // "&&" is a plain ampersand, never a mnemonic.
  EXPECT_EQ(WithoutMnemonic("Save && &close"), "Save & close");
  EXPECT_EQ(MnemonicOf("Save && &close"), 'c');
  EXPECT_EQ(MnemonicOf("a && b"), 0);
  EXPECT_EQ(MnemonicOf("trailing&"), 0);
}

TEST(FrameMenu, ShortcutsAreDistinctNamedAsGtkWritesThemAndActOnlyWhenTheirTargetDoes) {
  // No key twice, and each targets a command or a step button.
  std::set<std::pair<unsigned, char>> seen;
  for (const FrameShortcut& s : FrameShortcuts()) {
    EXPECT_TRUE(seen.insert({s.key.modifiers, s.key.key}).second) << KeyText(s.key);
    EXPECT_TRUE(s.command || (s.step >= 1 && s.step <= 6)) << KeyText(s.key);
  }
  struct Named {
    FrameKey key;
    const char* text;
  } names[] = {{{kKeyCtrl, 'N'}, "Ctrl+N"}, {{kKeyCtrl | kKeyShift, 'S'}, "Shift+Ctrl+S"},
               {{kKeyAlt, '3'}, "Alt+3"},   {{kKeyCtrl | kKeyShift | kKeyAlt, 'X'}, "Shift+Ctrl+Alt+X"},
               {{}, ""}};
  for (const Named& n : names) EXPECT_EQ(KeyText(n.key), n.text);
  // The menu items' accelerators.
  EXPECT_EQ(KeyText(CommandKey(922)), "Ctrl+N");
  EXPECT_EQ(KeyText(CommandKey(57601)), "Ctrl+O");
  EXPECT_EQ(KeyText(CommandKey(57604)), "Shift+Ctrl+S");
  EXPECT_EQ(KeyText(CommandKey(57665)), "Ctrl+Q");
  EXPECT_EQ(KeyText(CommandKey(57664)), "");
  // Alt and a digit: the toolbar's buttons from the left; the last one
  // (help) has no command here and so no key.
  for (size_t i = 0; i + 1 < std::size(kToolbarCommands); ++i) {
    if (kToolbarCommands[i] == 922) continue;  // its menu key comes first
    EXPECT_EQ(KeyText(CommandKey(kToolbarCommands[i])), "Alt+" + std::to_string(i + 1)) << kToolbarCommands[i];
  }
  EXPECT_EQ(KeyText(CommandKey(57670)), "");
  for (int step = 1; step <= 6; ++step) EXPECT_EQ(KeyText(StepKey(step)), "Ctrl+" + std::to_string(step));
  EXPECT_EQ(TipWithKey("Backup", CommandKey(32771)), "Backup (Alt+2)");
  EXPECT_EQ(TipWithKey("About", CommandKey(57664)), "About");

  NoPages pages;
  MainFrameModel frame(pages);
  FrameMenuModel menu(frame);
  auto acts = [&](FrameKey key) {
    const auto& keys = FrameShortcuts();
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].key == key) return menu.ShortcutActs(i);
    ADD_FAILURE() << KeyText(key);
    return false;
  };
  ASSERT_TRUE(frame.OnPageCommand(32771));
  EXPECT_TRUE(acts({kKeyAlt, '1'}));
  EXPECT_TRUE(acts({kKeyCtrl, 'N'}));
  EXPECT_TRUE(acts({kKeyCtrl, '1'}));
  // Save on the backup page: its menu item and key act alike.
  EXPECT_TRUE(acts({kKeyCtrl, 'S'}));
  // A disabled step button and the hidden ones of the job manager.
  frame.EnableStep3(false);
  EXPECT_FALSE(acts({kKeyCtrl, '3'}));
  EXPECT_TRUE(acts({kKeyCtrl, '2'}));
  ASSERT_TRUE(frame.OnPageCommand(32769));
  for (char step = '1'; step <= '6'; ++step) EXPECT_FALSE(acts({kKeyCtrl, step})) << step;
  // On the job manager there is no job to save: off again.
  EXPECT_FALSE(acts({kKeyCtrl, 'S'}));
  EXPECT_TRUE(acts({kKeyAlt, '2'}));
  EXPECT_FALSE(menu.ShortcutActs(FrameShortcuts().size()));
}

}  // namespace
}  // namespace vaultdesk
