// The twelve skin buttons of the main frame without their windows: each
// one's place, state images in the button strip "BASEBUTTON", tip and
// floating from the skin ini (or the built-in defaults), in the frame's
// fixed order, and the rules that pick which of Maximize and RestoreDown
// shows. The views make a native button of each operable one.
#pragma once

#include "skinform/core/SkinGeometry.h"

#include <memory>
#include <vector>

namespace vaultdesk {

enum FrameButtonIndex {
  kBtnMinimize = 0,
  kBtnMaximize,
  kBtnExit,
  kBtnStep1,
  kBtnStep2,
  kBtnStep3,
  kBtnStart,
  kBtnReports,
  kBtnOptions,
  kBtnLogo,
  kBtnTitleName,
  kBtnRestoreDown,
  kFrameButtonCount
};

// The size of the frame image the places refer to.
inline constexpr int kFrameReferenceWidth = 851, kFrameReferenceHeight = 601;

class FrameButtons {
 public:
  // Reads the skin ini that SetSkinIniFile names (defaults without one).
  FrameButtons();

  CButtonRect& At(int index) { return *m_buttons.at(static_cast<size_t>(index)); }
  const CButtonRect& At(int index) const { return *m_buttons.at(static_cast<size_t>(index)); }
  // The command of a button (57684 Minimize ... 57712 RestoreDown).
  static UINT Command(int index);
  // The step (1 to 6) of a step button's index, 0 for any other.
  static int StepOf(int index) { return index >= kBtnStep1 && index <= kBtnOptions ? index - 2 : 0; }
  // A person operates every button but Logo (never drawn) and TitleName
  // (a patch of the caption).
  static bool Operable(int index) { return index != kBtnLogo && index != kBtnTitleName; }

  // Every button follows the new client size; RestoreDown stands where
  // Maximize does.
  void SetNewSize(int cx, int cy);
  // Maximize shows on a restored frame, RestoreDown on a maximised one; the
  // tip of both follows.
  bool Shown(int index, bool maximized) const;
  // The button's place in the client area (RestoreDown at Maximize's left).
  CRect Place(int index) const;
  CString MaximizeTip(bool maximized) const;

 private:
  std::vector<std::unique_ptr<CButtonRect>> m_buttons;
};

}  // namespace vaultdesk
