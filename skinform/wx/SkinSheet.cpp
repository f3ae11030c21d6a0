/*
 * Builds a property sheet as a borderless wxDialog with a self-drawn tab strip, a book of pages
 * and a row of buttons. Pages are queued by pointer and become windows only in CreateSheet, which
 * needs their sizes before it can size the sheet. The strip holds the selection and calls onSelect
 * when it changes; the sheet's handler then asks onPageChanging and either switches the book or
 * puts the strip back. OK, Cancel, Escape, the caption's close button and the window's close event
 * all meet in End.
 */
#include "skinform/wx/SkinSheet.h"

#include "skinform/wx/GrowSizer.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/settings.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdio>

namespace skinform {

namespace {

// An unknown id is reported on stderr and gets the empty layout instead of failing. That layout is
// static because pages keep a pointer to what is returned here.
const DialogTemplate& PageLayout(UINT id) {
  static const DialogTemplate empty = {0, u"", u"", 8, 200, 100, false, {}, WS_CHILD, 0};
  if (const DialogTemplate* layout = FindSkinLayout(id)) return *layout;
  std::fprintf(stderr, "SkinForm: no layout of page template %u\n", id);
  return empty;
}

constexpr int kTabHeight = 24;
constexpr int kButtonRow = 30;

}  // namespace

CSkinPropertyPage::CSkinPropertyPage(UINT templateId, const CString& caption)
    : CSkinPropertyPage(PageLayout(templateId), caption) {}

// Only the layout's address is kept, so the layout must still exist when CreatePage reads it. An
// empty caption falls back to the layout's own.
CSkinPropertyPage::CSkinPropertyPage(const DialogTemplate& layout, const CString& caption)
    : m_layout(&layout), m_caption(WxText(caption.IsEmpty() ? CString(layout.caption) : caption)) {}

void CSkinPropertyPage::CreatePage(wxWindow* book) {
  Create(book, wxID_ANY);
  SetName(wxString::Format("page%u", m_layout->id));
  SetBackgroundColour(Wx(Rgb(241, 241, 241)));
  // Dialog units depend on the window's font, so the conversion has to follow Create.
  m_size = ConvertDialogToPixels(wxSize(m_layout->width, m_layout->height));
  m_controls = BuildLayoutControls(*this, *m_layout, wxPoint(0, 0));
  // The page's title static (id 1) and its group boxes in the pages' blue.
  if (auto* title = Control<wxWindow>(1)) title->SetForegroundColour(Wx(Rgb(72, 91, 167)));
  for (wxWindow* w : GetChildren())
    if (dynamic_cast<wxStaticBox*>(w)) w->SetForegroundColour(Wx(Rgb(72, 91, 167)));
}

CSkinTabStrip::CSkinTabStrip(wxWindow* parent, const wxPoint& at, const wxSize& size)
    : wxWindow(parent, wxID_ANY, at, size, wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE | wxTAB_TRAVERSAL) {
  SetName("tabs");
  SetAccessibleRole(this, AccessibleRole::PageTabList);
  // wxAutoBufferedPaintDC requires this background style; OnPaint then clears the whole strip
  // itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CSkinTabStrip::OnPaint, this);
  Bind(wxEVT_KEY_DOWN, &CSkinTabStrip::OnKey, this);
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
    SetFocus();
    const auto rects = TabRects();
    for (size_t i = 0; i < rects.size(); ++i)
      if (rects[i].Contains(e.GetPosition())) Select(static_cast<int>(i));
  });
  // The dotted focus rectangle is drawn only while the strip has focus, so gaining or losing it
  // needs a repaint.
  Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) { Refresh(false); e.Skip(); });
  Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) { Refresh(false); e.Skip(); });
}

// Resets the selection to the first tab without calling onSelect, so the owner must bring its book
// into step.
void CSkinTabStrip::SetTabs(std::vector<wxString> captions) {
  m_captions = std::move(captions);
  m_selected = 0;
  Refresh(false);
}

// An index out of range is ignored. The new selection is stored before onSelect runs, so a handler
// that refuses it has to select the old tab again; selecting the current tab only refreshes label
// and accessible name.
void CSkinTabStrip::Select(int index) {
  if (index < 0 || index >= static_cast<int>(m_captions.size())) return;
  const bool changed = index != m_selected;
  m_selected = index;
  SetLabel(m_captions[static_cast<size_t>(index)]);
  SetAccessibleName(this, m_captions[static_cast<size_t>(index)]);
  Refresh(false);
  if (changed && onSelect) onSelect(index);
}

// Lays the tabs out from the left, each as wide as its text plus 24, with 2 pixels between. Texts
// 40 and 60 pixels wide give tabs at x 2 (width 64) and x 68 (width 84). Painting and clicks both
// use this, so they agree.
std::vector<wxRect> CSkinTabStrip::TabRects() const {
  std::vector<wxRect> rects;
  wxClientDC dc(const_cast<CSkinTabStrip*>(this));
  dc.SetFont(GetFont());
  int x = 2;
  for (const auto& caption : m_captions) {
    const int width = dc.GetTextExtent(caption).x + 24;
    rects.emplace_back(x, 2, width, GetClientSize().y - 2);
    x += width + 2;
  }
  return rects;
}

void CSkinTabStrip::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(Wx(Rgb(241, 241, 241))));
  dc.Clear();
  dc.SetFont(GetFont());
  const auto rects = TabRects();
  const wxSize size = GetClientSize();
  dc.SetPen(wxPen(wxColour(128, 128, 128)));
  dc.DrawLine(0, size.y - 1, size.x, size.y - 1);
  for (size_t i = 0; i < rects.size(); ++i) {
    const bool selected = static_cast<int>(i) == m_selected;
    wxRect r = rects[i];
    if (!selected) r.y += 2, r.height -= 2;
    dc.SetPen(wxPen(wxColour(128, 128, 128)));
    dc.SetBrush(wxBrush(selected ? Wx(Rgb(241, 241, 241)) : wxColour(222, 226, 236)));
    // The 4 extra pixels push the rounded lower corners below the strip, where they are clipped,
    // so only the top looks rounded.
    dc.DrawRoundedRectangle(r.x, r.y, r.width, r.height + 4, 3);
    // Paints over the strip's bottom line under the selected tab, so that the tab opens into the
    // page.
    if (selected) {
      dc.SetPen(wxPen(Wx(Rgb(241, 241, 241))));
      dc.DrawLine(r.x + 1, size.y - 1, r.x + r.width - 1, size.y - 1);
    }
    // Page captions centred, in black, on one line.
    dc.SetTextForeground(*wxBLACK);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    dc.DrawLabel(m_captions[i], r, wxALIGN_CENTRE);
    if (selected && HasFocus()) {
      dc.SetPen(wxPen(wxColour(0, 0, 0), 1, wxPENSTYLE_DOT));
      dc.SetBrush(*wxTRANSPARENT_BRUSH);
      dc.DrawRectangle(r.Deflate(3));
    }
  }
}

// Selection wraps round: with 3 tabs and the first selected, Left gives (0 + 3 - 1) % 3 = 2. The
// max keeps the modulo from dividing by zero without tabs, and Select then rejects the index. The
// strip asks for all keys with wxWANTS_CHARS, so Tab must be turned into navigation by hand.
void CSkinTabStrip::OnKey(wxKeyEvent& e) {
  const int count = static_cast<int>(m_captions.size());
  switch (e.GetKeyCode()) {
    case WXK_LEFT: Select((m_selected + count - 1) % std::max(1, count)); return;
    case WXK_RIGHT:
    case WXK_SPACE:
    case WXK_RETURN: Select((m_selected + 1) % std::max(1, count)); return;
    case WXK_TAB:
      Navigate(e.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
      return;
    default: e.Skip();
  }
}

CSkinPropertySheet::CSkinPropertySheet(const CString& caption, wxWindow* parent, UINT firstPage, DWORD style,
                                       DWORD exStyle)
    : m_chrome(*this, SkinWindowKind::Sheet),
      m_caption(WxText(caption)),
      m_first(firstPage),
      m_style(style),
      m_exStyle(exStyle) {
  Create(parent, wxID_ANY, m_caption, wxDefaultPosition, wxDefaultSize,
         wxBORDER_NONE | wxFRAME_SHAPED | wxRESIZE_BORDER);
  SetName("sheet");
}

// Runs once; later calls return at once, so pages, SetNoApply and the callbacks that concern the
// first selection must be set before it.
void CSkinPropertySheet::CreateSheet() {
  if (m_created) return;
  m_created = true;
  // Pages are made first to learn the largest; the content area holds the
  // tab strip, the book and the button row.
  m_book = new wxSimplebook(this, wxID_ANY);
  m_book->SetName("pages");
  m_book->SetBackgroundColour(Wx(Rgb(241, 241, 241)));
  wxSize page(0, 0);
  std::vector<wxString> captions;
  for (auto* p : m_pages) {
    p->CreatePage(m_book);
    m_book->AddPage(p, p->Caption());
    page.x = std::max(page.x, p->LayoutSize().x);
    page.y = std::max(page.y, p->LayoutSize().y);
    captions.push_back(p->Caption());
  }
  // The largest size is known only after the loop above, so this takes a second pass.
  for (auto* p : m_pages) p->SetRoomAtLayout(page);
  const int buttonWidth = 80, gap = 6;
  const int buttons = m_noApply ? 2 : 3;
  // With a largest page of 300 by 200 and three buttons, the width is max(308, 3 * 86 + 6 = 264) =
  // 308 and the height 24 + 200 + 8 + 30 = 262.
  const wxSize content(std::max(page.x + 8, buttons * (buttonWidth + gap) + gap), kTabHeight + page.y + 8 + kButtonRow);
  const wxPoint at = m_chrome.Apply(m_style, m_exStyle, content);
  m_tabs = new CSkinTabStrip(this, at, wxSize(content.x, kTabHeight));
  m_tabs->SetTabs(captions);
  m_book->SetSize(at.x + 4, at.y + kTabHeight + 4, page.x, page.y);
  // Tab order: the strip, the page's controls, then the buttons.
  m_tabs->MoveBeforeInTabOrder(m_book);
  // Right-aligns the row: for a content width of 308, three buttons start at 50, 136 and 222 from
  // its left edge, leaving the 6 pixel gap on the right.
  int x = at.x + content.x - buttons * (buttonWidth + gap);
  const int y = at.y + content.y - kButtonRow + 3;
  struct Button {
    int id;
    const char* label;
  };
  const Button list[3] = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}, {12321, "&Apply"}};
  for (int i = 0; i < buttons; ++i) {
    auto* b = new CTVButton(this, wxID_ANY, list[i].label, wxPoint(x, y), wxSize(buttonWidth, 24));
    b->SetName(wxString::Format("%d", list[i].id));
    const int id = list[i].id;
    if (id == IDOK || id == IDCANCEL)
      b->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) {
        // A page that refuses to let go keeps the sheet open.
        if (id == IDOK && onOk && !onOk()) return;
        End(id);
      });
    if (id == IDOK) b->SetDefault();
    x += buttonWidth + gap;
  }
  // The strip has already moved when this runs. After a refusal, Select(before) enters this
  // handler again, but the book still shows that page, so onPageChanging is not asked twice.
  m_tabs->onSelect = [this](int index) {
    const int before = m_book->GetSelection();
    if (onPageChanging && before != index && !onPageChanging(index)) {
      if (before >= 0) m_tabs->Select(before);
      return;
    }
    m_book->ChangeSelection(static_cast<size_t>(index));
    if (onPageChanged) onPageChanged(index);
  };
  // Clamps the first page: 5 with three pages opens the last, index 2. Without pages the index is
  // 0, which SetActivePage ignores.
  SetActivePage(static_cast<int>(std::min<size_t>(m_first, m_pages.empty() ? 0 : m_pages.size() - 1)));
  m_chrome.MakeCaptionButtons();
  m_chrome.onCommand = [this](CaptionCommand command) {
    if (command == CaptionCommand::Close) End(IDCANCEL);
    else if (command == CaptionCommand::Minimize) Iconize(true);
    else if (command == CaptionCommand::ContextHelp) {
      wxHelpEvent help(wxEVT_HELP, GetId());
      help.SetEventObject(this);
      ProcessWindowEvent(help);
    }
  };
  // Turns off wxDialog's own Escape handling; the hook below ends the sheet instead.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) {
      End(IDCANCEL);
      return;
    }
    e.Skip();
  });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { End(IDCANCEL); });
  // A person may make the sheet larger, never smaller than its layout.
  const wxSize layout = GetClientSize();
  // The client size is read after everything is placed, as it is the base from which the children
  // grow.
  GrowChildren(*this, SheetGrowRules(), layout);
  SetMinClientSize(layout);
  CentreOnOwner(*this);
}

// The book is switched here too, because Select calls nothing when the strip already stands on the
// index, as it does for page 0 after SetTabs.
void CSkinPropertySheet::SetActivePage(int index) {
  if (!m_tabs || index < 0 || index >= static_cast<int>(m_pages.size())) return;
  m_tabs->Select(index);
  m_book->ChangeSelection(static_cast<size_t>(index));
}

int CSkinPropertySheet::DoModal() {
  CreateSheet();
  return ShowModal();
}

// A modeless sheet is only hidden, so its window and pages remain and can be shown again.
void CSkinPropertySheet::End(int result) {
  if (IsModal()) EndModal(result);
  else Show(false);
}

}  // namespace skinform
