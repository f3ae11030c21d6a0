// Everything a skinned dialog or property sheet decides without a toolkit:
// its frame parts and content area from the skin ini, the margins it grows
// by, the caption band it is dragged by, its three caption buttons and
// their mouse rules, the frame and buttons composed as block copies, and
// the window's shape cut from the corner images. The views only forward
// sizes and mouse events and carry out what this answers. One thread.
#pragma once

#include "skinform/core/SkinGeometry.h"

#include <array>
#include <optional>
#include <vector>

namespace skinform {

// Window style words of a layout (Win32 values).
inline constexpr DWORD kStyleSysMenu = 0x00080000;      // WS_SYSMENU
inline constexpr DWORD kStyleMinimizeBox = 0x00020000;  // WS_MINIMIZEBOX
inline constexpr DWORD kStyleMinimize = 0x20000000;     // WS_MINIMIZE
inline constexpr DWORD kExStyleContextHelp = 0x00000400;  // WS_EX_CONTEXTHELP

inline constexpr UINT kIdMinimize = 14002;
inline constexpr UINT kIdHelp = 14003;
inline constexpr UINT kIdExit = 14004;

inline constexpr COLORREF kSkinBackground = Rgb(241, 241, 241);
inline constexpr COLORREF kTitleColour = Rgb(0, 0, 128);

enum class SkinWindowKind { Dialog, Sheet };

// What a release on a caption button asks of the window.
enum class CaptionCommand { None, Close, Minimize, ContextHelp };

class CSkinFrame {
 public:
  // Reads the geometry for a window of that kind and styles; `skinImage` is
  // the size of the frame image (empty when it failed to load: the frame
  // parts' own extent stands in as the reference size).
  void Load(SkinWindowKind kind, CSize skinImage, DWORD style, DWORD exStyle);

  // Thickness added on each side (left, top, right, bottom).
  const CRect& Margins() const { return m_margins; }
  // The client size of a window whose layout has `content`.
  CSize GrownClient(CSize content) const;
  // Where the layout's controls move to.
  CPoint ControlOffset() const { return {m_view.Rect().left, m_view.Rect().top}; }
  // The window got client size (cx, cy): the content area and buttons
  // follow, and the caption band is set from the new size.
  void OnSize(int cx, int cy);

  const CRect& SkinRect() const { return m_skin; }
  const CRect& CaptionBand() const { return m_caption; }
  const CRect& ContentArea() const { return m_view.Rect(); }
  CPoint TitlePosition() const { return m_title; }
  const std::array<CButtonRect, 3>& Buttons() const { return m_buttons; }
  CButtonRect& Button(int index) { return m_buttons[static_cast<size_t>(index)]; }
  const CLeftFrame& Left() const { return m_left; }
  const CTopFrame& Top() const { return m_top; }
  const CRightFrame& Right() const { return m_right; }
  const CBottomFrame& Bottom() const { return m_bottom; }

  // Mouse: the rectangles whose look changed; the drag area; the command a
  // release asks for.
  std::vector<CRect> OnMouseMove(CPoint point);
  void OnLButtonDown(CPoint point);
  CaptionCommand OnLButtonUp(CPoint point);
  bool InCaption(CPoint point) const { return m_caption.Contains(point); }
  UINT PressedId() const { return m_pressed; }

  // The four parts in drawing order (left, top, bottom, right), then the
  // buttons, each from its own image.
  void DrawFrame(ISkinCanvas* frameImage, const CRect& client) const;
  void DrawButtons(ISkinCanvas* buttonImage) const;

 private:
  SkinWindowKind m_kind = SkinWindowKind::Dialog;
  CLeftFrame m_left;
  CTopFrame m_top;
  CRightFrame m_right;
  CBottomFrame m_bottom;
  CViewRect m_view;
  CRect m_skin;
  CRect m_margins;
  CRect m_caption;
  CPoint m_title;
  std::array<CButtonRect, 3> m_buttons{CButtonRect(kIdMinimize), CButtonRect(kIdHelp), CButtonRect(kIdExit)};
  UINT m_pressed = 0;
};

// The four corner images' opaque pixels (nothing for one that failed).
struct SkinCorners {
  std::optional<std::vector<CRect>> leftTop, rightTop, leftBottom, rightBottom;
};

// The corners of a skinned window as the skinned windows cut them: black
// within RGB(16, 16, 16) is outside.
SkinCorners CornerRegions(const RgbImage& leftTop, const RgbImage& rightTop, const RgbImage& leftBottom,
                          const RgbImage& rightBottom);

// The window's shape for client size W x H: the whole rectangle less each
// corner box's transparent pixels (the whole box when its image is
// missing). A corner image larger than its box counts only inside the box.
// Rows are joined where they are alike; the rectangles do not overlap.
std::vector<CRect> SkinWindowRegion(int width, int height, const SkinCorners& corners);

}  // namespace skinform
