#include "vaultdesk/backup/start/wx/StartBackupPageWx.h"

#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/backup/start/wx/TextColorProgressWx.h"
#include "vaultdesk/backup/wx/BackupPagesWx.h"

#include "skinform/wx/SkinControlsWx.h"

#include <wx/dataview.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <algorithm>
#include <memory>

namespace vaultdesk::backup {

namespace {

using vaultdesk::options::ControlSpec;
using vaultdesk::options::Ctl;
using vaultdesk::options::kNoId;

// The page's layout in dialog units.
constexpr ControlSpec kStartLayout[] = {
    {kCtlCaptionJob, Ctl::Heading, u"The job", 10, 6, 380, 10},
    {kNoId, Ctl::Label, u"Job name:", 10, 22, 80, 10},
    {kCtlJobName, Ctl::Edit, u"Job name", 95, 20, 200, 13},
    {kNoId, Ctl::Label, u"Job kind:", 10, 38, 80, 10},
    {kCtlJobKind, Ctl::Label, u"", 95, 38, 200, 10},
    {kNoId, Ctl::Label, u"Schedule:", 10, 51, 80, 10},
    {kCtlSchedule, Ctl::Label, u"", 95, 51, 290, 10},
    {kNoId, Ctl::Label, u"Discs needed:", 10, 64, 80, 10},
    {kCtlDiscs, Ctl::Label, u"", 95, 64, 100, 10},
    {kNoId, Ctl::Label, u"Compression:", 10, 77, 80, 10},
    {kCtlCompression, Ctl::Label, u"", 95, 77, 100, 10},
    {kNoId, Ctl::Label, u"Password:", 200, 77, 70, 10},
    {kCtlPassword, Ctl::Label, u"", 275, 77, 100, 10},
    {kNoId, Ctl::Label, u"File types:", 10, 90, 80, 10},
    {kCtlFilterTypes, Ctl::Label, u"", 95, 90, 200, 10},
    {kNoId, Ctl::Label, u"Filter:", 10, 103, 80, 10},
    {kCtlFilterAction, Ctl::Label, u"", 95, 103, 100, 10},
    {kCtlCaptionSources, Ctl::Heading, u"Sources and destinations", 10, 120, 380, 10},
    {kCtlSources, Ctl::List, u"Sources", 10, 134, 185, 70},
    {kCtlSummaryFrame, Ctl::Label, u"", 205, 134, 185, 1},
    {kCtlDestinations, Ctl::List, u"Destinations", 205, 134, 185, 70},
    {kCtlRevisionFrame, Ctl::Group, u"", 205, 160, 185, 30},
    {kCtlRevisions, Ctl::Label, u"", 210, 170, 175, 12},
    {kCtlStatus, Ctl::Label, u"", 10, 212, 380, 10},
    {kCtlSeconds, Ctl::Label, u"", 265, 228, 20, 10},
    {kCtlStartNow, Ctl::Button, u"Start Now", 290, 225, 50, 15},
    {kCtlStop, Ctl::Button, u"Stop", 345, 225, 45, 15},
};

// The count-down's timer on the toolkit's.
class CWxCountdownTimer : public ICountdownTimer {
 public:
  explicit CWxCountdownTimer(wxEvtHandler& owner) : m_timer(&owner) {}
  void Start(UINT periodMs) override { m_timer.Start(static_cast<int>(periodMs)); }
  void Kill() override { m_timer.Stop(); }

 private:
  wxTimer m_timer;
};

// The table's extent with its margins, in dialog units.
constexpr int kStartLayoutWidth = 400;
constexpr int kStartLayoutHeight = 245;
constexpr double kStartLayoutLeast = 0.6;

// The table is in dialog units of a small dialog font; with a larger
// desktop font it runs past the page and hides the count-down, Start Now
// and Stop. The share of the table's size the page holds, at most 1.
double StartPageScale(wxWindow& page) {
  const wxSize room = page.GetSize();
  const wxSize need = page.ConvertDialogToPixels(wxSize(kStartLayoutWidth, kStartLayoutHeight));
  if (room.x <= 0 || room.y <= 0 || need.x <= 0 || need.y <= 0) return 1.0;
  const double scale = std::min({1.0, static_cast<double>(room.x) / need.x, static_cast<double>(room.y) / need.y});
  // A parent far smaller than the table has not been laid out yet (a test
  // frame being made): the table keeps its size.
  return scale < kStartLayoutLeast ? 1.0 : scale;
}

// The page's font scaled with the table (its controls inherit it); the
// bold one of the headings.
wxFont ScaledStartPageFont(wxWindow& page, double scale) {
  if (scale < 1.0) {
    wxFont font = page.GetFont();
    font.SetFractionalPointSize(std::max(6.0, font.GetFractionalPointSize() * scale));
    page.SetFont(font);
  }
  return wxFont(page.GetFont()).Bold();
}

class CStartBackupPanel : public wxPanel {
 public:
  CStartBackupPanel(wxWindow* parent, const BackupStepContext& context, StartPageServices services)
      : wxPanel(parent, kStartId, wxDefaultPosition, parent->GetClientSize(), wxTAB_TRAVERSAL, "5890"),
        m_scale(StartPageScale(*this)),
        m_controls(*this, ScaledStartPageFont(*this, m_scale)),
        m_timer(*this) {
    m_controls.Make(kStartLayout);
    if (m_scale < 1.0)
      for (wxWindow* child : GetChildren()) {
        const wxRect r = child->GetRect();
        child->SetSize(Scaled(r.x), Scaled(r.y), Scaled(r.width), Scaled(r.height));
      }
    m_page = std::make_unique<CStartBackupPage>(context, m_controls, m_timer, std::move(services));
    const wxPoint at = Pixels(wxPoint(10, 227));
    const wxSize size = Pixels(wxSize(250, 11));
    m_bar = new CTextColorProgressCtrlWx(this, m_page->Countdown(), at, size);
    m_controls.Add(kCtlCountdown, m_bar);
    skinform::SetAccessibleName(m_bar, "Count-down");
    // List boxes on the page's light grey.
    for (int id : {kCtlSources, kCtlDestinations})
      if (wxWindow* list = m_controls.Find(id)) list->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
    m_controls.onCommand = [this](int id, int code) { m_page->OnCommand(id, code); };
    m_page->onLayout = [this](bool revisions) { PlaceDestinations(revisions); };
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_page->OnTimer(); });
    if (context.document) context.document->AddView(m_page.get());
    m_page->OnInitialUpdate();
    // Made hidden: the count-down starts when the backup page shows it.
    wxPanel::Show(false);
  }
  ~CStartBackupPanel() override {
    m_timer.Kill();
    if (CDocumentBase* document = m_page->GetDocument()) document->RemoveView(m_page.get());
  }
  CStartBackupPage* Page() const { return m_page.get(); }
  // The backup page shows and hides its step pages: the count-down starts
  // and stops with it (the toolkit's show event does not come for a child
  // shown before its frame).
  bool Show(bool show = true) override {
    if (!wxPanel::Show(show)) return false;
    m_page->OnShowWindow(show);
    return true;
  }

 private:
  // A continuous job's destination list is short, with its revision line
  // below it in a frame; the others keep the whole height.
  void PlaceDestinations(bool revisions) {
    wxWindow* list = m_controls.Find(kCtlDestinations);
    wxWindow* line = m_controls.Find(kCtlRevisions);
    wxWindow* frame = m_controls.Find(kCtlRevisionFrame);
    if (!list || !line || !frame) return;
    const wxRect r = list->GetRect();
    const wxSize full = Pixels(wxSize(185, 70));
    if (!revisions) {
      list->SetSize(r.x, r.y, r.width, full.y);
      return;
    }
    const int shortList = full.y / 2;
    list->SetSize(r.x, r.y, r.width, shortList);
    const int lineTop = r.y + shortList + Pixels(wxSize(0, 6)).y;
    const int lineHeight = Pixels(wxSize(0, 12)).y;
    line->SetSize(r.x + 4, lineTop, r.width - 8, lineHeight);
    frame->SetSize(r.x, lineTop - 6, r.width, lineHeight + 9);
  }

  int Scaled(int pixels) const { return static_cast<int>(pixels * m_scale + 0.5); }
  wxSize Pixels(const wxSize& units) {
    const wxSize p = ConvertDialogToPixels(units);
    return wxSize(Scaled(p.x), Scaled(p.y));
  }
  wxPoint Pixels(const wxPoint& units) {
    const wxPoint p = ConvertDialogToPixels(units);
    return wxPoint(Scaled(p.x), Scaled(p.y));
  }

  double m_scale = 1.0;
  vaultdesk::options::CControlSetWx m_controls;
  CWxCountdownTimer m_timer;
  std::unique_ptr<CStartBackupPage> m_page;
  CTextColorProgressCtrlWx* m_bar = nullptr;
};

}  // namespace

void RegisterBackupStartPageWx() { RegisterBackupStartPageWx({}); }

void RegisterBackupStartPageWx(std::function<StartPageServices()> services) {
  RegisterBackupStepMaker(kStartId, [services](wxWindow* parent, const BackupStepContext& context) {
    auto* panel = new CStartBackupPanel(parent, context, services ? services() : StartPageServices{});
    return BackupStepWindow{panel, panel->Page()};
  });
}

}  // namespace vaultdesk::backup
