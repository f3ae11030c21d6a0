/*
 * Shows a one-line tip near a resting pointer and takes it away on a key, a press or a move the
 * model judges too far. Track reports a move to the model and starts a one-shot timer; OnTimer
 * asks the model whether and where to show, and Show2 shapes and shows the window. The tips share
 * one group, which knows the shown model, and one event filter, which lives as long as at least
 * one tip does. Track has no effect until Create has succeeded.
 */
#include "vaultdesk/controls/panes/TipCtrl.h"

#include "vaultdesk/controls/panes/ControlAccess.h"

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/eventfilter.h>
#include <wx/log.h>
#include <wx/region.h>
#include <wx/settings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace vaultdesk {
namespace {

TipGroup g_tips;
std::vector<CTipCtrl*> g_all;  // the living tips

int64_t NowMs() {
  // The steady clock does not jump when the system time is set, so a stored deadline keeps its
  // meaning.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

wxFont TipFont() { return wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT); }

// Every key, press and move of the application passes here first.
class TipEventFilter : public wxEventFilter {
 public:
  // The result is Event_Skip on each path: the filter only watches, and the event goes on to its
  // usual handlers.
  int FilterEvent(wxEvent& event) override {
    CTipCtrl* tip = CTipCtrl::ShownTip();
    if (!tip) return Event_Skip;
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_KEY_DOWN || type == wxEVT_KEY_UP || type == wxEVT_CHAR || type == wxEVT_CHAR_HOOK) {
      tip->HideTip();
    } else if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN || type == wxEVT_MIDDLE_DOWN) {
      if (event.GetEventObject() == tip) tip->OnPressOnTip(static_cast<wxMouseEvent&>(event));
      else tip->HideTip();
    } else if (type == wxEVT_MOTION || type == wxEVT_LEAVE_WINDOW) {
      // An event's own position is relative to the window that got it, so the screen position is
      // asked afresh.
      tip->OnPointer(wxGetMousePosition());
    }
    return Event_Skip;
  }
};
TipEventFilter* g_filter = nullptr;

class WxTipScreen : public ITipScreen {
 public:
  explicit WxTipScreen(wxWindow* window) : m_window(window) {}
  TipPoint Cursor() override {
    const wxPoint p = wxGetMousePosition();
    return {p.x, p.y};
  }
  TipPoint TextExtent(const std::string& text) override {
    wxClientDC dc(m_window);
    dc.SetFont(TipFont());
    const wxSize size = dc.GetTextExtent(wxString::FromUTF8(text));
    return {size.x, size.y};
  }
  int ScreenRight() override {
    const wxPoint p = wxGetMousePosition();
    const int index = wxDisplay::GetFromPoint(p);
    const wxRect r = wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetGeometry();
    // GetRight is the last pixel inside: a display from 0 that is 1920 wide gives 1919, and 1920
    // is returned. A pointer on no display falls back to the first one.
    return r.GetRight() + 1;
  }

 private:
  wxWindow* m_window;
};

}  // namespace

CTipCtrl::CTipCtrl() : m_model(g_tips), m_timer(this) {
  g_all.push_back(this);
  if (g_all.size() == 1) {
    g_filter = new TipEventFilter;
    wxEvtHandler::AddFilter(g_filter);
  }
  Bind(wxEVT_TIMER, &CTipCtrl::OnTimer, this);
  Bind(wxEVT_PAINT, &CTipCtrl::OnPaint, this);
}

CTipCtrl::~CTipCtrl() {
  m_timer.Stop();
  m_model.Hide();
  g_all.erase(std::find(g_all.begin(), g_all.end(), this));
  if (g_all.empty()) {
    // The toolkit keeps the bare pointer, so the filter must be taken off its list before it is
    // deleted.
    wxEvtHandler::RemoveFilter(g_filter);
    delete g_filter;
    g_filter = nullptr;
  }
}

CTipCtrl* CTipCtrl::ShownTip() {
  for (CTipCtrl* tip : g_all)
    if (g_tips.Shown() == &tip->m_model) return tip;
  return nullptr;
}

bool CTipCtrl::Create(wxWindow* owner) {
  m_owner = owner;
  m_created = wxPopupWindow::Create(owner, wxBORDER_NONE | wxFRAME_SHAPED);
  if (m_created) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetSize(0, 0, 10, 10);
    SetName("tip");
  }
  return m_created;
}

void CTipCtrl::Track(const wxPoint& point, const wxString& text) {
  if (!m_created || !m_owner) return;
  const bool inside = wxRect(m_owner->GetClientSize()).Contains(point);
  const wxPoint screen = m_owner->ClientToScreen(point);
  // The text and the control under the pointer are kept only when the model asks for a new wait.
  // StartOnce on a running timer starts the wait over.
  if (m_model.Track({screen.x, screen.y}, inside, text.utf8_string(), NowMs())) {
    m_text = text;
    m_tracked = wxFindWindowAtPoint(screen);
    m_timer.StartOnce(TipModel::kShowDelayMs);
  }
}

void CTipCtrl::OnTimer(wxTimerEvent&) {
  const auto deadline = m_model.Deadline();
  if (!deadline) return;
  // The toolkit's timer and our clock may disagree by a tick.
  const int64_t now = NowMs();
  if (now < *deadline) {
    // With a deadline of 1500 and a clock at 1497, the timer runs 3 ms more.
    m_timer.StartOnce(static_cast<int>(*deadline - now));
    return;
  }
  // Asked before the model's OnTimer, which may put this model in the group as the shown one; the
  // earlier tip could not be found after that.
  CTipCtrl* before = ShownTip();
  WxTipScreen screen(this);
  const auto rect = m_model.OnTimer(now, screen);
  if (!rect) {
    // The toolkit may drop the last moves over a native control: a pointer
    // still over the control that asked counts as a move there.
    const wxPoint pointer = wxGetMousePosition();
    if (m_tracked && m_owner && wxFindWindowAtPoint(pointer) == m_tracked) Track(m_owner->ScreenToClient(pointer), m_text);
    return;
  }
  if (before && before != this) before->HideTip();
  Show2(*rect);
}

void CTipCtrl::Show2(const TipRect& r) {
  SetSize(r.left, r.top, r.Width(), r.Height());
  wxRegion region;
  const auto rows = RoundedRowSpans(r.Width(), r.Height(), 10);
  // The outline is built from strips one pixel high. A span's end is exclusive: 3 to 97 adds a
  // strip at x 3 that is 94 wide. Empty rows add nothing.
  for (size_t y = 0; y < rows.size(); ++y)
    if (rows[y].second > rows[y].first)
      region.Union(rows[y].first, static_cast<int>(y), rows[y].second - rows[y].first, 1);
  m_shaped = SetShape(region);
  if (!m_shaped) {
    // A display without shaped windows: the tip stays square.
    static bool logged = false;
    if (!logged) std::fprintf(stderr, "the tip cannot be given rounded corners; it is drawn square\n");
    logged = true;
  }
  Show();
  Raise();
  SetControlAccessibleName(this, m_text);
  Refresh();
}

void CTipCtrl::HideTip() {
  // Stopping the timer also drops a tip that is still waiting to appear.
  m_timer.Stop();
  m_model.Hide();
  if (IsShown()) Hide();
}

void CTipCtrl::OnPointer(const wxPoint& screen) {
  if (m_model.OnPointerMoved({screen.x, screen.y})) Hide();
}

void CTipCtrl::OnPressOnTip(const wxMouseEvent& event) {
  HideTip();
  // A right or middle press only hides the tip; a left press is passed on.
  if (!m_owner || event.GetEventType() != wxEVT_LEFT_DOWN) return;
  // The press goes on to the owner, at the same place.
  auto* press = new wxMouseEvent(event);
  press->SetEventObject(m_owner);
  // A press at (5, 4) on a tip at screen (300, 200) is at (305, 204); for an owner whose client
  // area starts at (100, 50) it becomes (205, 154). QueueEvent then takes ownership of the copy.
  press->SetPosition(m_owner->ScreenToClient(ClientToScreen(event.GetPosition())));
  m_owner->GetEventHandler()->QueueEvent(press);
}

void CTipCtrl::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  const wxSize size = GetClientSize();
  const wxColour back = wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK);
  dc.SetBackground(wxBrush(back));
  dc.Clear();
  dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT)));
  dc.SetBrush(wxBrush(back));
  dc.DrawRoundedRectangle(0, 0, size.x, size.y, 5);
  dc.SetFont(TipFont());
  dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
  dc.SetTextBackground(back);
  dc.DrawText(m_text, 6, 1);
}

}  // namespace vaultdesk
