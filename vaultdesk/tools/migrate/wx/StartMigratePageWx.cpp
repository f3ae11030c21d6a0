/*
 * Builds the last wizard page from a summary and ties its controls to a count-down object that
 * decides when the job starts. Name edits go straight out through a callback, while the two
 * buttons, the timer's ticks and showing or hiding the page are passed to the count-down. After
 * each of those, Draw copies the count-down's state back into the controls, so the page keeps no
 * progress of its own. The controls must exist before the count-down is first drawn.
 */
#include "vaultdesk/tools/migrate/wx/StartMigratePageWx.h"

#include "vaultdesk/tools/migrate/MigrateTexts.h"

#include <wx/gauge.h>
#include <wx/settings.h>

namespace vaultdesk::migrate {
namespace {

using options::ControlSpec;
using options::Ctl;
using options::kNoId;

constexpr ControlSpec kStartPage[] = {
    {kNoId, Ctl::Heading, u"Start the migration", 7, 4, 280, 12},
    {kNoId, Ctl::Label, u"Source folder:", 7, 22, 70, 10},
    {kIdSourceFolder, Ctl::Label, u"", 80, 22, 230, 10},
    {kNoId, Ctl::Label, u"Destinations:", 7, 36, 70, 10},
    {kIdDestinations, Ctl::Label, u"", 80, 36, 230, 26},
    {kNoId, Ctl::Label, u"Job name:", 7, 66, 70, 10},
    {kIdJobName, Ctl::Edit, u"Job name", 80, 64, 160, 13},
    {kNoId, Ctl::Label, u"Mode:", 7, 82, 70, 10},
    {kIdMode, Ctl::Label, u"", 80, 82, 160, 10},
    {kNoId, Ctl::Label, u"Schedule:", 7, 96, 70, 10},
    {kIdSchedule, Ctl::Label, u"", 80, 96, 160, 10},
    {kNoId, Ctl::Label, u"Estimated seconds:", 7, 110, 70, 10},
    {kIdEstimate, Ctl::Label, u"", 80, 110, 160, 10},
    {kIdStatus, Ctl::Label, u"", 7, 130, 300, 10},
    {kIdSeconds, Ctl::Label, u"", 7, 158, 200, 10},
    {kIdStartNow, Ctl::Button, u"Start now", 7, 174, 60, 14},
    {kIdStop, Ctl::Button, u"Stop", 72, 174, 60, 14},
};

}  // namespace

CStartMigratePageWx::CStartMigratePageWx(wxWindow* parent, IUiServices& ui, const StartPageSummary& summary,
                                         std::function<void()> start,
                                         std::function<void(const CString&)> nameChanged)
    : wxPanel(),
      m_nameChanged(std::move(nameChanged)),
      m_timer(this) {
  // Made hidden: the count-down starts when the container shows the page.
  wxPanel::Show(false);
  // The base is default-constructed and created only here, so the window is already marked hidden
  // when it comes into being. The qualified wxPanel::Show bypasses this class's own Show, which
  // would use the count-down before it exists.
  Create(parent, kStartPageWindowId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "6011");
  wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  bold.MakeBold();
  m_controls = std::make_unique<options::CControlSetWx>(*this, bold);
  m_controls->Make(kStartPage);
  // The bar is not in the kStartPage table, so it is made by hand and then added to the control
  // set. Its range is kTicks, which lets Draw pass the position on unscaled.
  m_bar = new wxGauge(this, kIdBar, CMigrationCountdown::kTicks, ConvertDialogToPixels(wxPoint(7, 144)),
                      ConvertDialogToPixels(wxSize(300, 10)), wxGA_HORIZONTAL, wxDefaultValidator, "5885");
  m_bar->SetName("Count-down");
  m_controls->Add(kIdBar, m_bar);

  m_controls->SetText(kIdSourceFolder, SummaryPath(summary.source));
  m_controls->SetText(kIdDestinations, SummaryDestinations(summary.destinations));
  m_controls->SetText(kIdJobName, summary.jobName);
  m_controls->SetText(kIdMode, MigrateText(ModeTextId(summary.mode)));
  // A text id of 0 means there is no text for this category, and the label stays blank.
  const UINT schedule = ScheduleTextId(summary.scheduleCategory);
  m_controls->SetText(kIdSchedule, schedule ? MigrateText(schedule) : CString());
  m_controls->SetText(kIdEstimate, summary.estimate);

  // The page hands itself over as the timer: the count-down's Start and Kill calls reach m_timer.
  // Its callback draws before it runs `start`, so the page is up to date when the job writing
  // begins.
  m_countdown = std::make_unique<CMigrationCountdown>(ui, static_cast<ICountdownTimer&>(*this), [this, start] {
    Draw();
    if (start) start();
  });
  m_controls->onCommand = [this](int id, int code) {
    if (id == kIdJobName && code == options::kNotifyChanged) {
      // Only the reported name is trimmed, not the edit field: " Weekly " arrives as "Weekly", and
      // a name of blanks arrives empty.
      CString name = m_controls->GetText(kIdJobName);
      name.Trim();
      if (m_nameChanged) m_nameChanged(name);
    } else if (id == kIdStartNow) {
      m_countdown->OnStartNow();
      Draw();
    } else if (id == kIdStop) {
      m_countdown->OnStop();
      Draw();
    }
  };
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    m_countdown->OnTick();
    Draw();
  });
  Draw();
}

CStartMigratePageWx::~CStartMigratePageWx() { m_timer.Stop(); }

// The base returns false when the visibility does not change, so showing a visible page again does
// not restart the count-down.
bool CStartMigratePageWx::Show(bool show) {
  if (!wxPanel::Show(show)) return false;
  // Shown: the count-down starts; hidden: it stops, so no job starts
  // behind the user's back.
  if (show)
    m_countdown->OnShown();
  else
    m_countdown->OnHidden();
  Draw();
  return true;
}

void CStartMigratePageWx::Draw() {
  const CMigrationCountdown::Display& shown = m_countdown->Shown();
  m_controls->SetText(kIdStatus, shown.status);
  m_controls->SetText(kIdSeconds, shown.seconds);
  m_controls->Enable(kIdStop, shown.stopEnabled && m_countdown->Running());
  // Clamped to the gauge's range: a position of -1 draws as 0, and one above kTicks as a full bar.
  m_bar->SetValue(std::max(0, std::min(CMigrationCountdown::kTicks, shown.position)));
}

}  // namespace vaultdesk::migrate
