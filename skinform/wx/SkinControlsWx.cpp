#include "skinform/wx/SkinControlsWx.h"

#include "skinform/wx/SkinResources.h"

#include <wx/dataview.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>

#include <dlfcn.h>

#include <functional>
#include <mutex>

namespace skinform {

namespace {

COLORREF ToColorRef(const wxColour& c) { return Rgb(c.Red(), c.Green(), c.Blue()); }

std::string& Opener() {
  static std::string opener = "xdg-open";
  return opener;
}

wxBitmap ToBitmap(const RgbImage& image) {
  if (image.Empty()) return wxBitmap();
  RgbImage copy = image;
  wxImage wx(copy.width, copy.height, copy.rgb.data(), true);
  return wxBitmap(wx.Copy());
}

}  // namespace

void SetAccessibleName(wxWindow* window, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!window || !getAccessible || !setName || !window->GetHandle()) return;
  if (void* accessible = getAccessible(window->GetHandle())) setName(accessible, name.utf8_str().data());
}

void SetDataViewAccessibleName(wxDataViewCtrl* control, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!control || !getAccessible || !setName) return;
#ifdef __WXGTK__
  void* view = control->GtkGetTreeView();
#else
  void* view = control->GetHandle();
#endif
  if (!view) return;
  if (void* accessible = getAccessible(view)) setName(accessible, name.utf8_str().data());
}

namespace {

// The cursor row's place among the rows on show (the rows of expanded
// items, in order), as the toolkit's accessible table counts them; -1 when
// it is not on show.
int ShownRow(wxDataViewCtrl& control, const wxDataViewItem& target) {
  wxDataViewModel* model = control.GetModel();
  if (!model || !target.IsOk()) return -1;
  // A list's rows are its model's own (a virtual list lists no children).
  if (model->IsListModel()) return static_cast<int>(static_cast<wxDataViewListModel*>(model)->GetRow(target));
  int row = 0;
  std::function<bool(const wxDataViewItem&)> walk = [&](const wxDataViewItem& parent) {
    wxDataViewItemArray children;
    model->GetChildren(parent, children);
    for (const wxDataViewItem& child : children) {
      if (child == target) return true;
      ++row;
      if (model->IsContainer(child) && control.IsExpanded(child) && walk(child)) return true;
    }
    return false;
  };
  return walk(wxDataViewItem()) ? row : -1;
}

wxString CellText(wxDataViewModel& model, const wxDataViewItem& item, unsigned column) {
  wxVariant value;
  model.GetValue(value, item, column);
  const wxString type = value.GetType();
  if (type == "wxDataViewCheckIconText") {
    wxDataViewCheckIconText text;
    text << value;
    return text.GetText();
  }
  if (type == "wxDataViewIconText") {
    wxDataViewIconText text;
    text << value;
    return text.GetText();
  }
  return type == "string" ? value.GetString() : wxString();
}

void NameCursorRow(wxDataViewCtrl& control) {
  using GetAccessible = void* (*)(void*);
  using RefAt = void* (*)(void*, int, int);
  using SetName = void (*)(void*, const char*);
  using Unref = void (*)(void*);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto refAt = reinterpret_cast<RefAt>(::dlsym(RTLD_DEFAULT, "atk_table_ref_at"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  static const auto unref = reinterpret_cast<Unref>(::dlsym(RTLD_DEFAULT, "g_object_unref"));
  if (!getAccessible || !refAt || !setName || !unref || !control.GetModel()) return;
#ifdef __WXGTK__
  void* view = control.GtkGetTreeView();
#else
  void* view = control.GetHandle();
#endif
  void* table = view ? getAccessible(view) : nullptr;
  const wxDataViewItem item = control.GetCurrentItem();
  const int row = ShownRow(control, item);
  if (!table || row < 0) return;
  for (unsigned column = 0; column < control.GetColumnCount(); ++column) {
    const wxDataViewColumn* shown = control.GetColumn(column);
    if (!shown || shown->IsHidden()) continue;
    const wxString text = CellText(*control.GetModel(), item, shown->GetModelColumn());
    if (text.empty()) continue;
    if (void* cell = refAt(table, row, static_cast<int>(column))) {
      setName(cell, text.utf8_str().data());
      unref(cell);
    }
  }
}

}  // namespace

void NameCursorRowForScreenReaders(wxDataViewCtrl* control) {
  if (!control) return;
  // The tree view's own signal: every move of the cursor (an arrow key
  // moves it without always changing the selection), at once, as a screen
  // reader asks for the row when the key's event is over.
  using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
  static const auto connect = reinterpret_cast<Connect>(::dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
#ifdef __WXGTK__
  void* view = control->GtkGetTreeView();
#else
  void* view = nullptr;
#endif
  if (connect && view) {
    using OnCursor = void (*)(void*, void*);
    const OnCursor onCursor = [](void*, void* data) { NameCursorRow(*static_cast<wxDataViewCtrl*>(data)); };
    connect(view, "cursor-changed", reinterpret_cast<void (*)()>(onCursor), control, nullptr, 0);
  }
  auto onTurn = [control](wxDataViewEvent& event) {
    event.Skip();
    NameCursorRow(*control);
  };
  control->Bind(wxEVT_DATAVIEW_ITEM_EXPANDED, onTurn);
  control->Bind(wxEVT_DATAVIEW_ITEM_COLLAPSED, onTurn);
  control->Bind(wxEVT_SET_FOCUS, [control](wxFocusEvent& event) {
    event.Skip();
    NameCursorRow(*control);
  });
}

void SetAccessibleRole(wxWindow* window, AccessibleRole role) {
  using GetAccessible = void* (*)(void*);
  using SetRole = void (*)(void*, int);
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setRole = reinterpret_cast<SetRole>(::dlsym(RTLD_DEFAULT, "atk_object_set_role"));
  if (!window || !getAccessible || !setRole || !window->GetHandle()) return;
  if (void* accessible = getAccessible(window->GetHandle())) setRole(accessible, static_cast<int>(role));
}

CBitmapButtonEx::CBitmapButtonEx(wxWindow* parent, wxWindowID id, const std::string& up, const std::string& down,
                                 const std::string& focus, const wxString& name, const wxPoint& at) {
  RgbImage upImage, downImage, focusImage;
  LoadSkinImage(up, upImage);
  LoadSkinImage(down, downImage);
  LoadSkinImage(focus, focusImage);
  Create(parent, id, ToBitmap(upImage), at, wxDefaultSize, wxBORDER_NONE);
  if (!downImage.Empty()) SetBitmapPressed(ToBitmap(downImage));
  if (!focusImage.Empty()) SetBitmapFocus(ToBitmap(focusImage));
  SetLabel(name);
  SetAccessibleName(this, name);
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
    if (!HasFocus()) SetFocus();
    e.Skip();
  });
}

wxBitmap CTVButton::Face(const wxSize& size, const wxString& label, const CTVButtonModel::ItemState& state,
                         bool hovered, const wxFont& font) {
  wxBitmap bitmap(std::max(1, size.x), std::max(1, size.y), 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(Wx(Rgb(241, 241, 241))));
  dc.Clear();
  const int edge = 2;
  const CRect rc{edge, edge, size.x - edge, size.y - edge};
  const bool pressed = CTVButtonModel::PressedLook(state);
  for (int y = rc.top; y < CTVButtonModel::FillRowEnd(rc) && y < rc.bottom; ++y) {
    dc.SetPen(wxPen(Wx(CTVButtonModel::RowColour(y, rc, hovered, pressed))));
    dc.DrawLine(rc.left, y, rc.right, y);
  }
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.SetPen(wxPen(Wx(TVButtonPens::outer)));
  dc.DrawRoundedRectangle(0, 0, size.x, size.y, 5);
  CTVButtonModel model;
  if (hovered) {
    model.OnMouseMove();
    model.OnMouseHover();
  }
  const InnerBorder border = model.Border(state);
  if (border != InnerBorder::None) {
    const COLORREF* colours = border == InnerBorder::Orange ? TVButtonPens::orange : TVButtonPens::blue;
    auto line = [&](int side, int x1, int y1, int x2, int y2) {
      dc.SetPen(wxPen(Wx(colours[side]), TVButtonPens::widths[side]));
      dc.DrawLine(x1, y1, x2, y2);
    };
    // Inside the face, as the pens are inside-frame ones.
    line(0, rc.left + 1, rc.bottom - 3, rc.left + 1, rc.top + 2);
    line(2, rc.right - 2, rc.bottom - 3, rc.right - 2, rc.top + 2);
    line(1, rc.left + 2, rc.top + 1, rc.right - 2, rc.top + 1);
    line(3, rc.left + 2, rc.bottom - 1, rc.right - 2, rc.bottom - 1);
  }
  dc.SetFont(font);
  wxString text = label;
  text.Replace("&", "");
  const wxSize extent = dc.GetTextExtent(text);
  const CPoint shift = CTVButtonModel::TextShift(state);
  dc.SetTextForeground(state.disabled ? wxColour(160, 160, 160) : wxColour(0, 0, 0));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText(text, (size.x - extent.x) / 2 + shift.x, (size.y - extent.y) / 2 + shift.y);
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

CTVButton::CTVButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at, const wxSize& size)
    : wxButton(parent, id, label, at, size, wxBU_NOTEXT | wxBU_EXACTFIT | wxBORDER_NONE), m_text(label) {
  // The face fills the button inside the toolkit's own padding.
  m_faceSize = wxSize(std::max(8, size.x - 8), std::max(8, size.y - 8));
  MakeFaces();
  SetSize(size);
  const wxString name = wxControl::RemoveMnemonics(label).Strip(wxString::both);
  SetAccessibleName(this, name);
  SetToolTip(name);
}

void CTVButton::MakeFaces() {
  const wxFont font = GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  const wxString label = m_text;
  using S = CTVButtonModel::ItemState;
  SetBitmap(Face(m_faceSize, label, S{}, false, font));
  SetBitmapFocus(Face(m_faceSize, label, S{true, false, false, false}, false, font));
  SetBitmapCurrent(Face(m_faceSize, label, S{}, true, font));
  SetBitmapPressed(Face(m_faceSize, label, S{true, true, false, false}, true, font));
  SetBitmapDisabled(Face(m_faceSize, label, S{false, false, false, true}, false, font));
}

bool CTVButton::SetFont(const wxFont& font) {
  const bool changed = wxButton::SetFont(font);
  if (!m_faceSize.IsFullySpecified()) return changed;
  MakeFaces();
  return changed;
}

CTVGroupBox::CTVGroupBox(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& at, const wxSize& size)
    : wxStaticBox(parent, id, wxString(), at, size) {
  SetText(title);
  SetCatptionTextColor(m_model.titleText);
}

CTVGroupBox& CTVGroupBox::SetText(const wxString& text) {
  m_model.SetText(CString(text.utf8_str().data()));
  SetLabel(wxString::FromUTF8(platform::ToUtf8(m_model.Title(CString()).str()).c_str()));
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetCatptionTextColor(COLORREF colour) {
  m_model.titleText = colour;
  SetForegroundColour(Wx(colour));
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetBackgroundColor(COLORREF colour) {
  m_model.titleBackground = m_model.clientBackground = colour;
  SetBackgroundColour(Wx(colour));
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetFontBold(bool bold) {
  wxFont font = GetFont();
  font.SetWeight(bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
  SetFont(font);
  Refresh();
  return *this;
}

CTVGroupBox& CTVGroupBox::SetAlignment(DWORD align) {
  m_model.SetAlignment(align);
  SetWindowStyleFlag((GetWindowStyleFlag() & ~(wxALIGN_CENTRE_HORIZONTAL | wxALIGN_RIGHT)) |
                     (align == 1 ? wxALIGN_CENTRE_HORIZONTAL : align == 2 ? wxALIGN_RIGHT : 0));
  Refresh();
  return *this;
}

void CTVHyperLink::SetOpener(const std::string& opener) { Opener() = opener; }

CTVHyperLink::CTVHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                           const wxPoint& at, const wxSize& size)
    : wxHyperlinkCtrl(parent, id, label, url, at, size, wxHL_DEFAULT_STYLE & ~wxHL_CONTEXTMENU) {
  m_model.SetURL(CString(url.utf8_str().data()));
  ApplyColours();
  SetToolTip(url);
  // The click is ours: the toolkit's own opener would take any scheme.
  Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) {
    const std::string opener = Opener();
    m_model.OnClick([&opener](const std::string& address) { return OpenAddress(address, opener); });
    wxHyperlinkCtrl::SetVisited(m_model.GetVisited());
    ApplyColours();
    Refresh();
  });
}

void CTVHyperLink::SetURL(const wxString& url) {
  m_model.SetURL(CString(url.utf8_str().data()));
  wxHyperlinkCtrl::SetURL(url);
  SetToolTip(url);
}

void CTVHyperLink::SetVisited(bool visited) {
  m_model.SetVisited(visited);
  wxHyperlinkCtrl::SetVisited(visited);
  ApplyColours();
}

void CTVHyperLink::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
  m_model.SetColours(link, visited, hover, ToColorRef(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
  ApplyColours();
}

void CTVHyperLink::ApplyColours() {
  SetNormalColour(Wx(m_model.link));
  SetVisitedColour(Wx(m_model.visited));
  SetHoverColour(Wx(m_model.hover));
}

CTVProgressCtrl::CTVProgressCtrl(wxWindow* parent, wxWindowID id, const wxPoint& at, const wxSize& size, bool vertical)
    : wxWindow(parent, id, at, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  m_model.SetWindow(true, size.x, size.y, vertical);
  m_model.redraw = [this](bool now) {
    Refresh(false);
    if (now) Update();
    Announce();
  };
  SetAccessibleRole(this, AccessibleRole::ProgressBar);
  Bind(wxEVT_PAINT, &CTVProgressCtrl::OnPaint, this);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    m_model.OnSize(GetClientSize().x, GetClientSize().y);
    e.Skip();
  });
  Announce();
}

void CTVProgressCtrl::SetRange32(int low, int high) {
  m_model.SetRange32(low, high);
  Refresh(false);
  Announce();
}

void CTVProgressCtrl::SetText(const wxString& text) { m_model.SetText(CString(text.utf8_str().data())); }

void CTVProgressCtrl::Announce() {
  const auto plan = m_model.PaintPlan(0);
  const wxString caption = wxString::FromUTF8(platform::ToUtf8(plan.caption.str()).c_str());
  SetLabel(caption);
  SetAccessibleName(this, caption);
}

void CTVProgressCtrl::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  const wxSize size = GetClientSize();
  dc.SetBackground(wxBrush(Wx(Rgb(241, 241, 241))));
  dc.Clear();
  const auto plan = m_model.PaintPlan(ToColorRef(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
  if (!plan.draw) return;
  auto rect = [](const CRect& r) { return wxRect(r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height())); };
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(Wx(plan.bar)));
  dc.DrawRectangle(rect(plan.filled));
  dc.SetBrush(wxBrush(Wx(plan.background)));
  dc.DrawRectangle(rect(plan.empty));
  if (!plan.text) return;
  const wxString caption = wxString::FromUTF8(platform::ToUtf8(plan.caption.str()).c_str());
  dc.SetFont(GetParent() ? GetParent()->GetFont() : GetFont());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const int align = (plan.format & kDtRight) ? wxALIGN_RIGHT : (plan.format & kDtCenter) ? wxALIGN_CENTRE_HORIZONTAL
                                                                                         : wxALIGN_LEFT;
  const wxRect whole(0, 0, size.x, size.y);
  {
    wxDCClipper clip(dc, rect(plan.filled));
    dc.SetTextForeground(Wx(plan.textOnFilled));
    dc.DrawLabel(caption, whole, align | wxALIGN_CENTRE_VERTICAL);
  }
  {
    wxDCClipper clip(dc, rect(plan.empty));
    dc.SetTextForeground(Wx(plan.textOnEmpty));
    dc.DrawLabel(caption, whole, align | wxALIGN_CENTRE_VERTICAL);
  }
}

CTVStatic::CTVStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& at, const wxSize& size)
    : wxStaticText(parent, id, text, at, size) {
  SetForegroundColour(*wxBLACK);
}

void CTVStatic::SetColorText(COLORREF colour) {
  SetForegroundColour(Wx(colour));
  Refresh();
}

void CTVStatic::SetBkColor(COLORREF colour) {
  SetBackgroundColour(Wx(colour));
  Refresh();
}

}  // namespace skinform
