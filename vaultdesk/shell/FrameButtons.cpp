/*
 * Builds the skin buttons from a table of built-in defaults and then tells which of them show and
 * where they stand. The constructor walks the table once, offers each row to the skin ini as its
 * fallback, and stores the buttons in table order. Shown and Place read them back by that same
 * index, so they reflect the sizes and states the buttons hold at the moment of the call.
 */
#include "vaultdesk/shell/FrameButtons.h"

#include "jobdef/document/DeskStrings.h"

namespace vaultdesk {

namespace {

struct ButtonDefault {
  UINT command;
  const char16_t* section;
  CRect place;  // left, top, width, height
  CPoint image;
  UINT tipId;  // 0: the quoted tip below
  const char16_t* tip;
  int xFloating, yFloating;
  bool disabled;
  bool patch;
};

// The rows must stand in the order of FrameButtonIndex, because Command indexes this table and At
// indexes the list built from it; a row moved without its enumerator gives a button another one's
// command.
const ButtonDefault kDefaults[kFrameButtonCount] = {
    {57684, u"Minimize", {763, 4, 28, 20}, {0, 0}, 383, nullptr, 1, 0, false, false},
    {57683, u"Maximize", {791, 4, 28, 20}, {18, 0}, 334, nullptr, 1, 0, false, false},
    {57665, u"ExitApp", {819, 4, 28, 20}, {37, 0}, 103, nullptr, 1, 0, false, false},
    {1004, u"Step1", {26, 136, 76, 38}, {0, 92}, 53, nullptr, 0, 0, false, false},
    {1005, u"Step2", {26, 187, 76, 38}, {59, 92}, 54, nullptr, 0, 0, false, false},
    {1006, u"Step3", {26, 238, 76, 38}, {118, 92}, 55, nullptr, 0, 0, false, false},
    {1002, u"Start", {26, 289, 76, 38}, {177, 92}, 56, nullptr, 0, 0, false, false},
    {5800, u"Reports", {1, 350, 47, 34}, {236, 92}, 5798, nullptr, 0, 0, false, false},
    {5801, u"Options", {11, 388, 47, 34}, {295, 92}, 5799, nullptr, 0, 0, false, false},
    {1211, u"Logo", {25, 500, 75, 62}, {0, 454}, 59, nullptr, 0, 1, false, true},
    {57344, u"TitleName", {0, -5, 370, 35}, {0, 346}, 57344, nullptr, 0, 0, true, true},
    {57712, u"RestoreDown", {970, 10, 22, 15}, {62, 225}, 0, u"Restore Down", 0, 0, true, false},
};

}  // namespace

UINT FrameButtons::Command(int index) {
  return index >= 0 && index < kFrameButtonCount ? kDefaults[index].command : 0;
}

FrameButtons::FrameButtons() {
  for (const ButtonDefault& d : kDefaults) {
    std::unique_ptr<CButtonRect> b =
        d.patch ? std::make_unique<CBitmapRect>(d.command) : std::make_unique<CButtonRect>(d.command);
    const CString tip = d.tipId ? LoadDeskString(d.tipId) : CString(d.tip);
    CPoint image = d.image;
    if (d.command == 57344) {
      // The title patch: only its tip comes from the ini.
      b->GetCooldinateByRect(d.section, CRect{0, 346, 350, 381}, image, tip.GetString());
    } else {
      b->GetCoordinate(d.section, d.place, image, tip.GetString(), d.xFloating, d.yFloating);
    }
    // TitleName and RestoreDown start disabled. Shown picks RestoreDown by the maximised flag
    // alone, so this state does not keep it from showing.
    if (d.disabled) b->SetState(BUTTON_DISABLED);
    m_buttons.push_back(std::move(b));
  }
  for (auto& b : m_buttons) b->SetOrgSize({kFrameReferenceWidth, kFrameReferenceHeight});
}

void FrameButtons::SetNewSize(int cx, int cy) {
  for (auto& b : m_buttons) b->SetNewSize(cx, cy);
}

// Logo is refused by the first test, while TitleName passes it and is judged by its state. An
// index outside the list makes At throw.
bool FrameButtons::Shown(int index, bool maximized) const {
  if (!Operable(index) && index != kBtnTitleName) return false;
  if (index == kBtnMaximize) return !maximized;
  if (index == kBtnRestoreDown) return maximized;
  return At(index).State() != BUTTON_HIDDEN;
}

CRect FrameButtons::Place(int index) const {
  CRect r = At(index).Rect();
  // Only the left edge moves: with the built-in lefts 970 and 791 the shift is -179, and
  // RestoreDown keeps its own top and size.
  if (index == kBtnRestoreDown) r = r.Offset(At(kBtnMaximize).Rect().left - r.left, 0);
  return r;
}

CString FrameButtons::MaximizeTip(bool maximized) const {
  return maximized ? CString(u"Restore Down") : LoadDeskString(334);
}

}  // namespace vaultdesk
