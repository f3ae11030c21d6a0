/*
 * Keeps a row of toggle buttons, a book of pages and a tab model in step. A new page adds its
 * caption, its button and its book page together, so one index serves all three. Rebuild makes a
 * new model from the caption widths and the client size, and Dress then copies the model's
 * rectangles and selection to the buttons and the book. A click, an arrow key or a call from the
 * program goes to the model, whose callback turns the page, dresses the buttons again and tells
 * the listener.
 */
#include "vaultdesk/app/SkinTabCtrl.h"

#include "vaultdesk/app/Accessibility.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>

namespace vaultdesk {

namespace {

constexpr int kTabHeight = 20;
constexpr int kTabPadding = 20;

wxColour FromColorRef(unsigned c) {
  return wxColour(static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>((c >> 8) & 0xFF),
                  static_cast<unsigned char>((c >> 16) & 0xFF));
}

// The pens of the border lines: 0 dark, 1 highlight, 2 shadow.
wxColour PenColour(int pen) { return FromColorRef(pen == 1 ? 0xB79A93 : 0x966E69); }

// A tab's image: its rectangle one pixel in from the image's left (a tab
// at x = 0 would get no border) and two below its top (room for the
// selected and hot tabs' larger shape).
wxBitmap TabImage(const wxString& caption, const wxFont& font, int width, int kind) {
  // Two pixels wider and four higher than the tab. Dress gives the button the same size and moves
  // it by one left and two up, so the tab lands on the model's rectangle.
  wxBitmap bitmap(width + 2, kTabHeight + 4);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(FromColorRef(kTabPageColour)));
  dc.Clear();
  TabRect r{1, 2, width + 1, 2 + kTabHeight};
  TabRect fill = r;
  // For a width of 60 a selected tab fills x 1 to 61 and y 0 to 22, a normal one x 2 to 60 and y 2
  // to 22, and a hot one is as narrow as the normal but starts at y 0.
  if (kind == kTabSelected) {
    fill.top -= 2;
  } else {
    fill.left += 1, fill.right -= 1;
    if (kind == kTabHot) fill.top -= 2;
  }
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(FromColorRef(kind == kTabSelected ? kTabSelectedColour : kTabColour)));
  dc.DrawRectangle(fill.left, fill.top, fill.right - fill.left, fill.bottom - fill.top);
  TabRect border = r;
  if (kind != kTabNormal) border.top -= 2;
  for (const TabLine& line : TabModel::Border(border, kind)) {
    dc.SetPen(wxPen(PenColour(line.pen)));
    dc.DrawLine(line.x1, line.y1, line.x2, line.y2);
  }
  dc.SetFont(font);
  dc.SetTextForeground(FromColorRef(kTabCaptionColour));
  const wxSize text = dc.GetTextExtent(caption);
  // Centred in the tab: a caption of 40 by 14 in a width of 60 is drawn at x 1 + 1 + 10 = 12 and y
  // 2 + 4 + 1 - 2 = 5.
  dc.DrawText(caption, r.left + 1 + (width - text.x) / 2, r.top + 4 + (kTabHeight - 4 - text.y) / 2 - 2);
  // The bitmap has to leave the DC before a button can use it.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

}  // namespace

CSkinTabCtrl::CSkinTabCtrl(wxWindow* parent, wxWindowID id, const wxPoint& at, const wxSize& size,
                           const wxString& name)
    : wxPanel(parent, id, at, size, wxTAB_TRAVERSAL | wxBORDER_NONE, name),
      m_font(wxFontInfo(wxSize(0, 14)).Family(wxFONTFAMILY_SWISS).FaceName("Arial").Bold()) {
  // wxAutoBufferedPaintDC in OnPaint requires this background style.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  m_book = new wxSimplebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "pages");
  m_book->SetBackgroundColour(FromColorRef(kTabPageColour));
  Bind(wxEVT_PAINT, &CSkinTabCtrl::OnPaint, this);
  Bind(wxEVT_SIZE, &CSkinTabCtrl::OnSize, this);
}

void CSkinTabCtrl::AddPage(wxWindow* page, const wxString& caption) {
  page->SetBackgroundColour(FromColorRef(kTabPageColour));
  m_book->AddPage(page, caption);
  m_captions.push_back(caption);
  // The 1 by 1 bitmap only serves until Dress, below, sets the real images.
  auto* tab = new wxBitmapToggleButton(this, wxID_ANY, wxBitmap(1, 1), wxDefaultPosition, wxDefaultSize,
                                       wxBORDER_NONE, wxDefaultValidator, wxString::Format("tab%zu", m_tabs.size()));
  // The handlers keep this index. It stays right because tabs are only added at the end, never
  // moved or removed.
  const int index = static_cast<int>(m_tabs.size());
  tab->SetLabel(caption);
  vaultdesk::SetAccessibleName(tab, caption);
  tab->Bind(wxEVT_TOGGLEBUTTON, [this, index](wxCommandEvent&) { SetCurSel(index); });
  // Left and Right move along the tabs, as in any tab list.
  tab->Bind(wxEVT_KEY_DOWN, [this, index](wxKeyEvent& e) {
    // Counted when the key is pressed, so tabs added later are included.
    const int count = static_cast<int>(m_tabs.size());
    int next = -1;
    // Adding the count keeps the sum from going negative: with 3 tabs, Left on tab 0 gives (0 + 3
    // - 1) % 3 = 2.
    if (e.GetKeyCode() == WXK_LEFT || e.GetKeyCode() == WXK_NUMPAD_LEFT) next = (index + count - 1) % count;
    if (e.GetKeyCode() == WXK_RIGHT || e.GetKeyCode() == WXK_NUMPAD_RIGHT) next = (index + 1) % count;
    if (next < 0) {
      e.Skip();
      return;
    }
    SetCurSel(next);
    // The focus follows the selection, so the next arrow key starts from the new tab.
    m_tabs[static_cast<size_t>(next)]->SetFocus();
  });
  m_tabs.push_back(tab);
  Rebuild();
  Dress();
}

// A new model for the captions and the client size; the selection stays
// without a notice.
void CSkinTabCtrl::Rebuild() {
  // Before the first model GetCurSel gives -1, and the first tab is asked for instead.
  const int selected = std::max(0, GetCurSel());
  std::vector<int> widths;
  wxClientDC dc(this);
  dc.SetFont(m_font);
  for (const wxString& caption : m_captions) widths.push_back(dc.GetTextExtent(caption).x + kTabPadding);
  const wxSize client = GetClientSize();
  // Laid out from x = 1: a tab at 0 would count as scrolled out.
  m_model = std::make_unique<TabModel>(widths, kTabHeight, client.x, client.y, 1);
  // Selected while `changed` is still unset; the other way round, each resize could reach
  // onSelChange.
  m_model->SetCurSel(selected);
  m_model->changed = [this](int tab) {
    // Hidden while the page changes, shown again at once.
    Freeze();
    // ChangeSelection sends no page events, which SetSelection would.
    m_book->ChangeSelection(static_cast<size_t>(tab));
    Dress();
    Thaw();
    Refresh(false);
    // Called last, when the page and the buttons already show the new tab.
    if (onSelChange) onSelChange(tab);
  };
}

void CSkinTabCtrl::SetCurSel(int tab) {
  if (m_model) m_model->SetCurSel(tab);
}

void CSkinTabCtrl::Dress() {
  if (!m_model) return;
  const int selected = m_model->Selection();
  for (size_t i = 0; i < m_tabs.size() && i < m_model->Count(); ++i) {
    const TabRect r = m_model->Rect(i);
    const int width = r.right - r.left;
    wxBitmapToggleButton* tab = m_tabs[i];
    const bool isSelected = static_cast<int>(i) == selected;
    const wxBitmap normal = TabImage(m_captions[i], m_font, width, isSelected ? kTabSelected : kTabNormal);
    // A selected tab has no hot look, so one image serves all its states.
    const wxBitmap hot = isSelected ? normal : TabImage(m_captions[i], m_font, width, kTabHot);
    tab->SetBitmapLabel(normal);
    tab->SetBitmapPressed(normal);
    tab->SetBitmapCurrent(hot);
    tab->SetBitmapFocus(hot);
    // SetValue sends no toggle event, so this does not lead back into SetCurSel.
    tab->SetValue(isSelected);
    tab->SetSize(r.left - 1, r.top - 2, width + 2, kTabHeight + 4);
  }
  const TabRect page = m_model->PageRect();
  // The book lies two pixels inside the frame: a page area of 300 by 200 leaves it 296 by 196. The
  // lower limit of 1 keeps a very small window from asking for a zero or negative size.
  m_book->SetSize(page.left + 2, page.top + 2, std::max(1, page.right - page.left - 4),
                  std::max(1, page.bottom - page.top - 4));
}

void CSkinTabCtrl::OnSize(wxSizeEvent& event) {
  // The model holds the client size, so a resize needs a new one; without pages there is nothing
  // to lay out.
  if (!m_captions.empty()) {
    Rebuild();
    Dress();
  }
  Refresh(false);
  event.Skip();
}

// The page area and its frame; the tabs draw themselves.
void CSkinTabCtrl::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(FromColorRef(kTabPageColour)));
  dc.Clear();
  if (!m_model) return;
  const TabRect page = m_model->PageRect();
  const TabRect selected = m_model->Selection() >= 0 ? m_model->SelectedRect() : TabRect{};
  const int right = page.right - 1, bottom = page.bottom - 1;
  dc.SetPen(wxPen(PenColour(1)));
  dc.DrawLine(page.left, page.top, page.left, bottom);
  // The top edge leaves a gap under the selected tab.
  if (selected.right > selected.left) {
    // For a selected tab from x 61 to 121 the line stops at 61 and goes on from 122.
    dc.DrawLine(page.left, page.top, std::max(page.left, selected.left), page.top);
    dc.DrawLine(selected.right + 1, page.top, right, page.top);
  } else {
    dc.DrawLine(page.left, page.top, right, page.top);
  }
  // Pens 2 and 0 have the same colour, so the shadow and the dark lines differ only in place.
  dc.SetPen(wxPen(PenColour(2)));
  dc.DrawLine(right - 2, page.top + 1, right - 2, bottom - 1);
  dc.DrawLine(page.left + 1, bottom - 1, right - 1, bottom - 1);
  dc.SetPen(wxPen(PenColour(0)));
  // DrawLine leaves out its end point; the + 1 here and below brings in the corner pixel.
  dc.DrawLine(right, page.top, right, bottom + 1);
  dc.DrawLine(page.left, bottom, right + 1, bottom);
}

}  // namespace vaultdesk
