// The file versions and file search dialogs' layouts in dialog units, the
// places of the controls their views add to them (the list, the name
// pattern box, the restore folder field), and which controls grow or move
// when a person makes the dialog larger: the list takes the room, the
// fields beside it widen, the buttons and the restore group keep to the
// edges they sit at.
#pragma once

#include "platform/resources/DialogLayouts.h"
#include "skinform/core/GrowRules.h"
#include "vaultdesk/tools/files/FileSearch.h"
#include "vaultdesk/tools/files/FileVersions.h"

#include <memory>
#include <string>
#include <vector>

namespace vaultdesk::tools {

// A control a view makes itself, at its place in dialog units.
struct AddedControl {
  int id;
  int x, y, width, height;
};

struct FileToolLayout {
  std::unique_ptr<OwnedDialogTemplate> layout;
  std::vector<AddedControl> added;
  skinform::GrowRules growth;
};

inline constexpr DWORD kToolButtonStyle = kControlStyle | BS_OWNERDRAW;

inline FileToolLayout FileVersionsLayout() {
  using namespace skinform;
  FileToolLayout t;
  t.layout = std::make_unique<OwnedDialogTemplate>(
      275, u"File Versions", 260, 190,
      std::vector<DialogControl>{{kIdVersionTitle, DialogControlKind::Static, u"", 10, 8, 240, 10, kControlStyle, 0},
                                 {2, DialogControlKind::Button, u"Close", 105, 168, 50, 14, kToolButtonStyle, 0}});
  t.added = {{kIdVersionList, 10, 22, 240, 140}};
  t.growth = {{std::to_string(kIdVersionTitle), kGrowWidth},
              {std::to_string(kIdVersionList), kGrowBoth},
              {"2", kFollowBottom}};
  return t;
}

inline FileToolLayout FileSearchLayout() {
  using namespace skinform;
  FileToolLayout t;
  t.layout = std::make_unique<OwnedDialogTemplate>(
      187, u"Find Files", 420, 250,
      std::vector<DialogControl>{
          {kNoControlId, DialogControlKind::Static, u"Name:", 10, 10, 40, 10, kControlStyle, 0},
          {1, DialogControlKind::DefaultButton, u"Search", 250, 8, 50, 14, kToolButtonStyle, 0},
          {kIdSearchClear, DialogControlKind::Button, u"Clear", 305, 8, 50, 14, kToolButtonStyle, 0},
          {kIdSearchCount, DialogControlKind::Static, u"", 10, 166, 200, 10, kControlStyle, 0},
          {1245, DialogControlKind::Group, u"Restore to", 10, 178, 400, 44, kControlStyle, 0},
          {kIdSearchOwnPlace, DialogControlKind::Radio, u"The files' own place", 18, 190, 120, 10, kControlStyle, 0},
          {kIdSearchOtherFolder, DialogControlKind::Radio, u"Another folder:", 18, 205, 70, 10, kControlStyle, 0},
          {kIdSearchBrowse, DialogControlKind::Button, u"...", 300, 203, 20, 14, kToolButtonStyle, 0},
          {kIdSearchApplyFolder, DialogControlKind::Button, u"Apply", 325, 203, 40, 14, kToolButtonStyle, 0},
          {kIdSearchRestoreOptions, DialogControlKind::Button, u"Options...", 250, 228, 60, 14, kToolButtonStyle, 0},
          {2, DialogControlKind::Button, u"Close", 360, 228, 50, 14, kToolButtonStyle, 0}});
  t.added = {{kIdSearchPattern, 52, 8, 190, 12}, {kIdSearchFolderEdit, 92, 204, 200, 12}, {kIdSearchList, 10, 26, 400, 136}};
  const unsigned corner = kFollowRight | kFollowBottom;
  t.growth = {{std::to_string(kIdSearchPattern), kGrowWidth},
              {"1", kFollowRight},
              {std::to_string(kIdSearchClear), kFollowRight},
              {std::to_string(kIdSearchList), kGrowBoth},
              {std::to_string(kIdSearchCount), kFollowBottom | kGrowWidth},
              {"1245", kFollowBottom | kGrowWidth},
              {std::to_string(kIdSearchOwnPlace), kFollowBottom},
              {std::to_string(kIdSearchOtherFolder), kFollowBottom},
              {std::to_string(kIdSearchFolderEdit), kFollowBottom | kGrowWidth},
              {std::to_string(kIdSearchBrowse), corner},
              {std::to_string(kIdSearchApplyFolder), corner},
              {std::to_string(kIdSearchRestoreOptions), corner},
              {"2", corner}};
  return t;
}

}  // namespace vaultdesk::tools
