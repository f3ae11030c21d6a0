/*
 * Turns a registered layout into a dialog whose frame, title and caption buttons are painted from
 * the skin's images. The form's constructor creates the native window, lets its chrome size and
 * shape it through Apply, builds the controls at the offset Apply returns, and adds the caption
 * buttons after them. Later a size change goes to the frame model first, and the shape, the button
 * places and the painting follow from it. Caption commands leave the chrome through onCommand, and
 * the form's ways of closing meet in EndDialog, which stores the result that DoModal returns.
 */
#include "skinform/wx/SkinForm.h"

#include "skinform/wx/GrowSizer.h"

#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinResources.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/region.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <dlfcn.h>

#include <cstdio>
#include <map>

namespace skinform {

namespace {

// Built on first use, so layouts can be registered from another file's static initialisers
// whatever order those run in.
std::map<UINT, const DialogTemplate*>& Layouts() {
  static std::map<UINT, const DialogTemplate*> layouts;
  return layouts;
}

// C++ has no arrays of length zero, so this holds one filler entry; the empty layout's span has
// length 0 and never reaches it.
const DialogControl kNoControls[1] = {{kNoControlId, DialogControlKind::Static, u"", 0, 0, 0, 0, 0, 0}};
const DialogTemplate kEmptyLayout = {0, u"", u"", 8, 133, 61, false, std::span<const DialogControl>(kNoControls, 0),
                                     kDialogStyle, 0};

// Never fails: an unknown id gets the static empty layout, so the form's constructor can bind a
// reference to the answer without a check.
const DialogTemplate& LayoutOf(UINT id) {
  if (const DialogTemplate* layout = FindSkinLayout(id)) return *layout;
  std::fprintf(stderr, "SkinForm: no layout of template %u\n", id);
  return kEmptyLayout;
}


// A caption button takes no keyboard focus, as a window manager's does not:
// Tab walks the dialog's own controls and Escape closes it, while a screen
// reader finds the button by its name and presses it.
class CaptionButton : public wxBitmapButton {
 public:
  CaptionButton(wxWindow* parent, const wxBitmap& face, const wxPoint& at, const wxSize& size, const char* name)
      : wxBitmapButton(parent, wxID_ANY, face, at, size, wxBORDER_NONE | wxBU_EXACTFIT, wxDefaultValidator, name) {
    // This keeps the native widget out of the focus order, while the two overrides below give the
    // same answer to wx's own navigation.
    SetCanFocus(false);
  }
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }
};

}  // namespace

// The map keeps the address of each element, not a copy, so the array behind the span must not
// move or go away while an id can still be looked up.
void RegisterSkinLayouts(std::span<const DialogTemplate> layouts) {
  for (const auto& layout : layouts) Layouts()[layout.id] = &layout;
}

const DialogTemplate* FindSkinLayout(UINT id) {
  auto it = Layouts().find(id);
  return it == Layouts().end() ? nullptr : it->second;
}

// Looked up by name, so nothing here links against GDK; a missing symbol or no open display counts
// as no support. The answer is kept for the life of the process, so the first call has to come
// after the toolkit has opened its display.
bool DisplaySupportsShapes() {
  // The toolkit's display, found in the running process (loaded with wx).
  using GetDefault = void* (*)();
  using Supports = int (*)(void*);
  static const bool supported = [] {
    const auto getDefault = reinterpret_cast<GetDefault>(::dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
    const auto supports = reinterpret_cast<Supports>(::dlsym(RTLD_DEFAULT, "gdk_display_supports_shapes"));
    void* display = getDefault ? getDefault() : nullptr;
    const bool yes = display && supports && supports(display) != 0;
    if (!yes) std::fprintf(stderr, "SkinForm: the display cannot shape windows; skinned windows stay rectangular\n");
    return yes;
  }();
  return supported;
}

// A form constructs its chrome before Init calls Create, so only settings and handlers that need
// no native window belong here; sizes wait for Apply. The paint background style leaves the whole
// client area to OnPaint. The handlers keep `this`, so the chrome must stay at its address.
CSkinChrome::CSkinChrome(wxTopLevelWindow& window, SkinWindowKind kind) : m_window(window), m_kind(kind) {
  m_window.SetBackgroundStyle(wxBG_STYLE_PAINT);
  m_window.SetBackgroundColour(Wx(kSkinBackground));
  m_window.Bind(wxEVT_PAINT, &CSkinChrome::OnPaint, this);
  m_window.Bind(wxEVT_SIZE, &CSkinChrome::OnSize, this);
  m_window.Bind(wxEVT_MOTION, &CSkinChrome::OnMotion, this);
  m_window.Bind(wxEVT_LEFT_DOWN, &CSkinChrome::OnLeftDown, this);
  m_window.Bind(wxEVT_LEFT_UP, &CSkinChrome::OnLeftUp, this);
  m_window.Bind(wxEVT_MOUSE_CAPTURE_LOST, &CSkinChrome::OnCaptureLost, this);
}

wxPoint CSkinChrome::Apply(DWORD style, DWORD exStyle, const wxSize& content) {
  const DialogSkinImages& images = SharedDialogImages();
  // The geometry is loaded first because the grown size, the layout of the frame and the control
  // offset are all asked of it afterwards.
  m_frame.Load(m_kind, {images.frame.width, images.frame.height}, style, exStyle);
  const CSize grown = m_frame.GrownClient({content.x, content.y});
  m_window.SetClientSize(grown.cx, grown.cy);
  // Read back rather than assumed: the window may not have got exactly the size asked for, and the
  // frame must match what it has.
  const wxSize client = m_window.GetClientSize();
  m_frame.OnSize(client.x, client.y);
  Reshape();
  const CPoint offset = m_frame.ControlOffset();
  return {offset.x, offset.y};
}

void CSkinChrome::Reshape() {
  // The corners are cut where the window's corners are now: a window made
  // larger is cut again, or its new room would stay outside its shape.
  if (!DisplaySupportsShapes()) return;
  const DialogSkinImages& images = SharedDialogImages();
  const wxSize client = m_window.GetClientSize();
  // Noted before the outcome is known, so a shape that fails is not tried again, with another
  // message, at every later size event of the same size.
  m_shapedSize = client;
  const SkinCorners corners = CornerRegions(images.leftTop, images.rightTop, images.leftBottom, images.rightBottom);
  wxRegion region;
  for (const CRect& r : SkinWindowRegion(client.x, client.y, corners)) region.Union(r.left, r.top, r.Width(), r.Height());
  m_shaped = m_window.SetShape(region);
  if (!m_shaped) {
    std::fprintf(stderr, "SkinForm: the window's shape could not be set\n");
    ShowSkinMessage(CString(u"Region fail"), CString(u"Error"));
  }
}

// Painted from back to front: the background, the frame, the buttons, then the content area over
// whatever the frame left there.
RgbImage CSkinChrome::Compose(const wxSize& size) const {
  const DialogSkinImages& images = SharedDialogImages();
  RgbImage canvas(size.x, size.y, kSkinBackground);
  const CRect client{0, 0, size.x, size.y};
  CPixelCanvas frame(canvas, images.frame);
  m_frame.DrawFrame(&frame, client);
  CPixelCanvas buttons(canvas, images.buttons);
  m_frame.DrawButtons(&buttons);
  // The content's background.
  const CRect& content = m_frame.ContentArea();
  // A window smaller than its frame can give the content area a negative width or height, which is
  // taken as 0.
  RgbImage fill(std::max(0, content.Width()), std::max(0, content.Height()), kSkinBackground);
  CPixelCanvas(canvas, fill).Copy(content.left, content.top, fill.width, fill.height, 0, 0);
  return canvas;
}

void CSkinChrome::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(&m_window);
  const wxSize size = m_window.GetClientSize();
  if (size.x <= 0 || size.y <= 0) return;
  RgbImage canvas = Compose(size);
  // The last argument makes the image borrow the canvas's pixels without freeing them, so the
  // canvas has to outlive it; the bitmap made next holds its own.
  wxImage image(size.x, size.y, canvas.rgb.data(), true);
  wxBitmap bitmap(image);
  {
    // The inner block ends the memory DC, which releases the bitmap before it is drawn to the
    // window. The title and the hook's drawing therefore reach the screen together with the frame.
    wxMemoryDC memory(bitmap);
    const wxString title = m_window.GetTitle();
    if (!title.empty()) {
      memory.SetFont(wxSystemSettings::GetFont(wxSYS_SYSTEM_FONT));
      memory.SetTextForeground(Wx(kTitleColour));
      memory.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
      const CPoint at = m_frame.TitlePosition();
      memory.DrawText(title, at.x, at.y);
    }
    if (onPainted) onPainted(memory);
  }
  dc.DrawBitmap(bitmap, 0, 0);
}

void CSkinChrome::MakeCaptionButtons() {
  // The skin's ids in the frame's order, what each reads and asks.
  struct Kind {
    const char* name;
    const char* reading;
    CaptionCommand command;
  };
  // Matched by index with the frame's Buttons(), so the two orders must stay the same.
  static const Kind kKinds[3] = {{"caption-minimize", "Minimize", CaptionCommand::Minimize},
                                 {"caption-help", "Help", CaptionCommand::ContextHelp},
                                 {"caption-close", "Close", CaptionCommand::Close}};
  const RgbImage& strip = SharedDialogImages().buttons;
  for (size_t i = 0; i < m_captionButtons.size(); ++i) {
    const CButtonRect& b = m_frame.Buttons()[i];
    // A place that already has its button is passed over, so a second call adds only what is
    // absent. Hidden buttons and those without an id or an area get none.
    if (m_captionButtons[i] || b.State() == BUTTON_HIDDEN || b.Id() == 0 || b.Rect().Width() <= 0 ||
        b.Rect().Height() <= 0)
      continue;
    // Each state's face, cut from the skin's strip as the frame paints it.
    const auto face = [&](int state) {
      const CRect& src = b.Source(state);
      RgbImage image(std::max(1, src.Width()), std::max(1, src.Height()), kSkinBackground);
      CPixelCanvas(image, strip).Copy(0, 0, src.Width(), src.Height(), src.left, src.top);
      // The wxImage borrows the local image's pixels; Copy() gives them storage of their own
      // before the local goes.
      return wxBitmap(wxImage(image.width, image.height, image.rgb.data(), true).Copy());
    };
    auto* button = new CaptionButton(&m_window, face(BUTTON_NORMAL), wxPoint(b.Rect().left, b.Rect().top),
                                     wxSize(b.Rect().Width(), b.Rect().Height()), kKinds[i].name);
    button->SetBitmapCurrent(face(BUTTON_HOVER));
    button->SetBitmapPressed(face(BUTTON_CURRENT));
    button->SetBitmapDisabled(face(BUTTON_DISABLED));
    button->SetLabel(kKinds[i].reading);
    SetAccessibleName(button, kKinds[i].reading);
    button->SetToolTip(kKinds[i].reading);
    const CaptionCommand command = kKinds[i].command;
    // onCommand is read at the click, not now, so it may be set or replaced after the buttons are
    // made.
    button->Bind(wxEVT_BUTTON, [this, command](wxCommandEvent&) {
      if (onCommand) onCommand(command);
    });
    m_captionButtons[i] = button;
  }
  PlaceCaptionButtons();
}

// Reads places and states from the frame, so the frame's OnSize must have run for the current
// client size. An edge on the border still counts as inside: in a client 300 wide, a button whose
// right is 300 shows and one at 301 is hidden.
void CSkinChrome::PlaceCaptionButtons() {
  const wxSize client = m_window.GetClientSize();
  for (size_t i = 0; i < m_captionButtons.size(); ++i) {
    wxBitmapButton* button = m_captionButtons[i];
    if (!button) continue;
    const CButtonRect& b = m_frame.Buttons()[i];
    button->SetSize(b.Rect().left, b.Rect().top, b.Rect().Width(), b.Rect().Height());
    // A sheet's buttons lie past its edge, where nothing shows or takes a
    // click: no button there for a screen reader either.
    const bool inside = b.Rect().right <= client.x && b.Rect().bottom <= client.y;
    button->Show(b.State() != BUTTON_HIDDEN && inside);
    button->Enable(b.State() != BUTTON_DISABLED);
  }
}

void CSkinChrome::OnSize(wxSizeEvent& event) {
  const wxSize client = m_window.GetClientSize();
  m_frame.OnSize(client.x, client.y);
  // Cutting the shape again is skipped when the size is the one already cut, and for an empty
  // client area, which would give an empty region.
  if (client != m_shapedSize && client.x > 0 && client.y > 0) Reshape();
  PlaceCaptionButtons();
  m_window.Refresh(false);
  event.Skip();
}

void CSkinChrome::InvalidateRect(const CRect& rect) {
  m_window.RefreshRect(wxRect(rect.left, rect.top, rect.Width(), rect.Height()), false);
}

void CSkinChrome::OnMotion(wxMouseEvent& event) {
  if (m_dragging) {
    // Counted from the start of the drag, so rounding or lost events do not add up. With the
    // window at (100, 50), a press at (120, 60) and the pointer now at (150, 65), the move is (30,
    // 5) and the window goes to (130, 55).
    m_window.Move(m_windowFrom + (wxGetMousePosition() - m_dragFrom));
    return;
  }
  // The frame answers with the areas whose look changed, and only those are painted again.
  for (const CRect& r : m_frame.OnMouseMove({event.GetX(), event.GetY()})) InvalidateRect(r);
  event.Skip();
}

void CSkinChrome::OnLeftDown(wxMouseEvent& event) {
  const CPoint at{event.GetX(), event.GetY()};
  // The frame sees the press first: a pressed id of 0 then means no caption button took it, and
  // only such a press may start a drag.
  m_frame.OnLButtonDown(at);
  if (m_frame.PressedId() == 0 && m_frame.InCaption(at)) {
    m_dragging = true;
    // Screen coordinates, because client coordinates would shift along with the window being
    // dragged.
    m_dragFrom = wxGetMousePosition();
    // From the server: the toolkit's own idea of a top-level window's
    // place may still be the frame-relative one a window manager reported.
    m_windowFrom = m_window.ClientToScreen(wxPoint(0, 0));
    // With the capture, motion and the release still arrive when the pointer runs ahead of the
    // window; without it the drag could miss its end.
    if (!m_window.HasCapture()) m_window.CaptureMouse();
    return;
  }
  event.Skip();
}

void CSkinChrome::OnLeftUp(wxMouseEvent& event) {
  if (m_dragging) {
    m_dragging = false;
    if (m_window.HasCapture()) m_window.ReleaseMouse();
    return;
  }
  // Gives a command only when the release completes a click on a caption button; any other release
  // goes on to the toolkit.
  const CaptionCommand command = m_frame.OnLButtonUp({event.GetX(), event.GetY()});
  if (command != CaptionCommand::None) {
    if (onCommand) onCommand(command);
    return;
  }
  event.Skip();
}

// wx expects a window that captures the mouse to handle this event. The capture is already gone,
// so there is nothing to release.
void CSkinChrome::OnCaptureLost(wxMouseCaptureLostEvent&) { m_dragging = false; }

CSkinForm::CSkinForm(UINT templateId, wxWindow* parent) : CSkinForm(LayoutOf(templateId), parent) {}

// Init runs here, so the layout's controls exist before the body of a derived constructor starts
// and can be looked up there.
CSkinForm::CSkinForm(const DialogTemplate& layout, wxWindow* parent, long extraStyle)
    : CLayoutDialog(layout), m_chrome(*this, SkinWindowKind::Dialog), m_extraStyle(extraStyle) {
  Init(parent);
}

CSkinForm::~CSkinForm() = default;

void CSkinForm::Init(wxWindow* parent) {
  const DialogTemplate& layout = *m_layout;
  // SetShape works only on a window created with wxFRAME_SHAPED, so the style must be given here,
  // before Apply cuts the corners.
  Create(parent, wxID_ANY, WxText(layout.caption), wxDefaultPosition, wxDefaultSize,
         wxBORDER_NONE | wxFRAME_SHAPED | m_extraStyle | (layout.topmost ? wxSTAY_ON_TOP : 0));
  SetName(wxString::Format("template%u", layout.id));
  // Dialog units depend on the window's font, so the conversion has to come after Create.
  const wxSize content = ConvertDialogToPixels(wxSize(layout.width, layout.height));
  const wxPoint offset = m_chrome.Apply(layout.style, layout.exStyle, content);
  m_controls = BuildLayoutControls(*this, layout, offset,
                                   [this](wxWindow* p, const DialogControl& c, const wxPoint& at, const wxSize& size) {
                                     return MakeControl(p, c, at, size);
                                   });
  m_chrome.onCommand = [this](CaptionCommand command) { OnCaptionCommand(command); };
  // Buttons 1 and 2 end the dialog with their ids, Escape with Cancel.
  for (int id : {IDOK, IDCANCEL})
    if (auto* w = Control<wxWindow>(id)) w->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndDialog(id); });
  // Turns off wx's own Escape handling, so the key hook below alone decides and the result is this
  // file's IDCANCEL.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) {
      EndDialog(IDCANCEL);
      return;
    }
    e.Skip();
  });
  // Not skipped, so the default handling does not run: a modeless form is hidden and its object
  // stays.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndDialog(IDCANCEL); });
  m_chrome.MakeCaptionButtons();
  CentreOnOwner(*this);
}

// The client size at the time of the call serves both as the base the rules grow from and as the
// minimum, so call it while the dialog still has its layout's size.
void CSkinForm::AllowGrowth(const GrowRules& rules) {
  const wxSize layout = GetClientSize();
  GrowChildren(*this, rules, layout);
  SetMinClientSize(layout);
}

wxWindow* CSkinForm::MakeControl(wxWindow* parent, const DialogControl& control, const wxPoint& at,
                                 const wxSize& size) {
  const bool button = control.kind == DialogControlKind::Button || control.kind == DialogControlKind::DefaultButton;
  // The button type is a number held in the masked bits, not a flag of its own, so the whole field
  // is compared. The null returned for other controls leaves them to the builder.
  if (button && (control.style & BS_TYPEMASK) == BS_OWNERDRAW) {
    wxString label = WxText(control.text);
    auto* b = new CTVButton(parent, control.id, label, at, size);
    if (control.kind == DialogControlKind::DefaultButton) b->SetDefault();
    return b;
  }
  return nullptr;
}

int CSkinForm::DoModal() {
  // Cleared first, so a form shown a second time cannot return the result of its earlier run.
  m_result = 0;
  ShowModal();
  return m_result;
}

void CSkinForm::EndDialog(int result) {
  // Stored before the modal loop ends, because DoModal reads it as soon as ShowModal returns.
  m_result = result;
  if (IsModal()) EndModal(result);
  else Show(false);
}

void CSkinForm::OnCaptionCommand(CaptionCommand command) {
  switch (command) {
    // Close() raises the close event, whose handler in Init ends the dialog with IDCANCEL.
    case CaptionCommand::Close: Close(); break;
    case CaptionCommand::Minimize: Iconize(true); break;
    case CaptionCommand::ContextHelp:  // never shown on a dialog
    case CaptionCommand::None: break;
  }
}

// Adds the offset the layout's own controls were built with, so both line up. If (10, 10) converts
// to (15, 16) pixels and the offset is (4, 30), the place is (19, 46).
wxPoint ContentPoint(CSkinForm& form, int x, int y) {
  const CPoint offset = form.Chrome().Frame().ControlOffset();
  return form.ConvertDialogToPixels(wxPoint(x, y)) + wxPoint(offset.x, offset.y);
}

wxSize DialogUnitsSize(CSkinForm& form, int w, int h) { return form.ConvertDialogToPixels(wxSize(w, h)); }

}  // namespace skinform
