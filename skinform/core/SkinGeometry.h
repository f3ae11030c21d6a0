// The geometry classes of a skinned window: the four frame parts and the
// content area, read from the skin ini's "<Part>_<suffix>" sections; the
// caption buttons with their four stacked state images; the fixed patch;
// the combo box's place. Drawing is a list of 1:1 block copies from the
// skin image to a canvas (a pixel buffer in tests, a device context in the
// views). Values, copied member-wise; one thread at a time.
#pragma once

#include "platform/core/String.h"
#include "skinform/core/SkinTypes.h"

#include <optional>
#include <vector>

// Where the copies go, from one source image.
class ISkinCanvas {
 public:
  virtual ~ISkinCanvas() = default;
  // The source image's size; empty when it is not loaded (nothing is drawn).
  virtual CSize SourceSize() const = 0;
  // Copies w x h pixels from (sx, sy) of the source to (dx, dy), 1:1.
  virtual void Copy(int dx, int dy, int w, int h, int sx, int sy) = 0;
};

// Copies between two pixel buffers; every copy is clipped to both, so a
// rectangle inverted or outside an image reads and writes nothing outside.
class CPixelCanvas : public ISkinCanvas {
 public:
  CPixelCanvas(RgbImage& target, const RgbImage& source) : m_target(target), m_source(source) {}
  CSize SourceSize() const override { return {m_source.width, m_source.height}; }
  void Copy(int dx, int dy, int w, int h, int sx, int sy) override;

 private:
  RgbImage& m_target;
  const RgbImage& m_source;
};

// The window a button belongs to, for redrawing its rectangle.
class ISkinWindow {
 public:
  virtual ~ISkinWindow() = default;
  virtual void InvalidateRect(const CRect& rect) = 0;
};

class CSkinRect {
 public:
  CSkinRect() = default;
  virtual ~CSkinRect() = default;
  CSkinRect(const CSkinRect&) = default;
  CSkinRect& operator=(const CSkinRect&) = default;

  // Paints the part for a window of client rectangle `client`; nothing when
  // the canvas is missing or holds no image.
  virtual void Draw(ISkinCanvas* canvas, const CRect& client) const = 0;
  // Reads the section; the tile size is a default in and the value out.
  virtual void GetCoordinate(const char16_t* section, const CRect& defaultRect, const CPoint& defaultTile,
                             CSize& tileSize);

  const CRect& Rect() const { return m_rect; }
  const CRect& TileRect() const { return m_tile; }
  int TileX() const { return m_tileX; }
  int TileY() const { return m_tileY; }

 protected:
  CRect m_rect;
  CRect m_tile;
  int m_tileX = 0;
  int m_tileY = 0;
};

// The four parts take the section suffix ("DLG", "BASE").
class CLeftFrame : public CSkinRect {
 public:
  void Draw(ISkinCanvas* canvas, const CRect& client) const override;
  void GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                     CSize& tileSize) override;
};

class CTopFrame : public CSkinRect {
 public:
  void Draw(ISkinCanvas* canvas, const CRect& client) const override;
  void GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                     CSize& tileSize) override;
};

class CRightFrame : public CSkinRect {
 public:
  void Draw(ISkinCanvas* canvas, const CRect& client) const override;
  void GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                     CSize& tileSize) override;
};

class CBottomFrame : public CSkinRect {
 public:
  void Draw(ISkinCanvas* canvas, const CRect& client) const override;
  void GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                     CSize& tileSize) override;
};

// The content area; it grows with the window.
class CViewRect {
 public:
  virtual ~CViewRect() = default;
  void GetCoordinate(const char16_t* suffix, const CRect& defaultRect);
  void SetOrgSize(const CSize& size) { m_orgWidth = size.cx; m_orgHeight = size.cy; }
  void SetNewSize(int cx, int cy);
  const CRect& Rect() const { return m_rect; }

 private:
  CRect m_rect;
  int m_orgWidth = 0;
  int m_orgHeight = 0;
};

enum BUTTON_STATE : int {
  BUTTON_NORMAL = 0,
  BUTTON_DISABLED = 1,
  BUTTON_HOVER = 2,
  BUTTON_CURRENT = 3,
  BUTTON_HIDDEN = 4,
};

class CButtonRect {
 public:
  explicit CButtonRect(UINT id) : m_id(id) {}
  virtual ~CButtonRect() = default;
  CButtonRect(const CButtonRect&) = default;
  CButtonRect& operator=(const CButtonRect&) = default;

  // Copies the image of the state to the button's place; nothing in state 4.
  virtual void Draw(ISkinCanvas* canvas) const;
  // `defaultRect` holds left, top, width and height; the image position is
  // a default in and the value out.
  virtual void GetCoordinate(const char16_t* section, const CRect& defaultRect, CPoint& imagePos,
                             const char16_t* defaultTip, int defaultXFloating, int defaultYFloating);
  virtual void GetCooldinateByRect(const char16_t* section, const CRect& source, CPoint& point,
                                   const char16_t* defaultTip);

  void SetOrgSize(const CSize& size) { m_orgWidth = size.cx; m_orgHeight = size.cy; }
  void SetNewSize(int cx, int cy);
  void SetButtonState(ISkinWindow* window, BUTTON_STATE state);
  void SetState(BUTTON_STATE state) { m_state = state; }

  const CRect& Rect() const { return m_rect; }
  const CString& Tip() const { return m_tip; }
  const CRect& Source(int state) const { return m_source[state < 0 || state > 3 ? 0 : state]; }
  BUTTON_STATE State() const { return m_state; }
  UINT Id() const { return m_id; }
  int XFloating() const { return m_xFloating; }
  int YFloating() const { return m_yFloating; }

 protected:
  CRect m_rect;
  CString m_tip;
  CRect m_source[4];
  BUTTON_STATE m_state = BUTTON_NORMAL;
  UINT m_id = 0;
  int m_orgWidth = 0;
  int m_orgHeight = 0;
  int m_xFloating = 0;
  int m_yFloating = 0;
};

// A fixed patch: one image for every visible state.
class CBitmapRect : public CButtonRect {
 public:
  explicit CBitmapRect(UINT id) : CButtonRect(id) {}
  void Draw(ISkinCanvas* canvas) const override;
  void GetCoordinate(const char16_t* section, const CRect& defaultRect, CPoint& imagePos, const char16_t* defaultTip,
                     int defaultXFloating, int defaultYFloating) override;
  void GetCooldinateByRect(const char16_t* section, const CRect& source, CPoint& point,
                           const char16_t* defaultTip) override;
};

// The place of a combo box and of its information line below it; the
// control itself belongs to the view.
class CComboBoxRect {
 public:
  virtual ~CComboBoxRect() = default;
  void GetCoordinate(const char16_t* section, const CRect& defaultRect, int defaultXFloating, int defaultYFloating);
  void SetOrgSize(const CSize& size) { m_orgWidth = size.cx; m_orgHeight = size.cy; }
  void SetNewSize(int cx, int cy);
  // The information line once the control exists: below it, as high as its
  // client area, to the parent's right edge.
  void PlaceInfoLine(int comboClientHeight, int parentClientRight);
  // True when the text changed (the line then needs drawing again).
  bool SetDiscInfoText(const CString& text);

  const CRect& Rect() const { return m_rect; }
  const CRect& InfoLine() const { return m_infoLine; }
  const CString& InfoText() const { return m_info; }
  int LineWidth() const { return m_lineWidth; }

 private:
  CRect m_rect;
  int m_orgWidth = 0;
  int m_orgHeight = 0;
  int m_xFloating = 0;
  int m_yFloating = 0;
  CRect m_infoLine;
  CString m_info;
  int m_lineWidth = 0;
};

// One-pixel-high rectangles covering every pixel whose colour is outside
// [transparent, transparent + tolerance] in some channel, rows top down;
// nothing when the image is empty.
std::optional<std::vector<CRect>> CreateRegionFromBitmap(const RgbImage& image, COLORREF transparent,
                                                         COLORREF tolerance);
