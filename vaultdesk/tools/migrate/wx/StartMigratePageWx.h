// The migration wizard's start page as native wx controls: the summary, the
// job name, the count-down's texts and bar, start now and stop. The page's
// count-down (CMigrationCountdown) decides; a wxTimer only ticks it, and
// the page's show and hide events start and stop it.
#pragma once

#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/tools/migrate/MigrationWizard.h"

#include <wx/panel.h>
#include <wx/timer.h>

#include <functional>
#include <memory>

class wxGauge;

namespace vaultdesk::migrate {

// Control ids of the start page.
inline constexpr int kIdSourceFolder = 57726;
inline constexpr int kIdDestinations = 5870;
inline constexpr int kIdJobName = 5829;
inline constexpr int kIdMode = 5868;
inline constexpr int kIdSchedule = 5872;
inline constexpr int kIdEstimate = 5876;
inline constexpr int kIdStatus = 5884;
inline constexpr int kIdSeconds = 5883;
inline constexpr int kIdStartNow = 5887;
inline constexpr int kIdStop = 5888;
inline constexpr int kIdBar = 5885;
inline constexpr int kStartPageWindowId = 6011;

struct StartPageSummary {
  CString source;
  std::vector<CString> destinations;
  CString jobName;
  DWORD mode = 0;
  DWORD scheduleCategory = kScheduleNow;
  CString estimate;
};

class CStartMigratePageWx : public wxPanel, private ICountdownTimer {
 public:
  // `start` runs StartMigration; `nameChanged` gets every edit of the name.
  CStartMigratePageWx(wxWindow* parent, IUiServices& ui, const StartPageSummary& summary,
                      std::function<void()> start, std::function<void(const CString&)> nameChanged);
  ~CStartMigratePageWx() override;
  // The page's container shows and hides it; the count-down follows. The
  // page is made hidden.
  bool Show(bool show = true) override;

  const CMigrationCountdown& Countdown() const { return *m_countdown; }
  // After a failed write the start path ends the count-down's display with
  // the date (EndWithDate), then calls Redraw.
  CMigrationCountdown& Countdown() { return *m_countdown; }
  void Redraw() { Draw(); }
  options::CControlSetWx& Controls() { return *m_controls; }

 private:
  void Start(unsigned milliseconds) override { m_timer.Start(static_cast<int>(milliseconds)); }
  void Kill() override { m_timer.Stop(); }
  void Draw();

  std::unique_ptr<options::CControlSetWx> m_controls;
  std::unique_ptr<CMigrationCountdown> m_countdown;
  std::function<void(const CString&)> m_nameChanged;
  wxTimer m_timer;
  wxGauge* m_bar = nullptr;
};

}  // namespace vaultdesk::migrate
