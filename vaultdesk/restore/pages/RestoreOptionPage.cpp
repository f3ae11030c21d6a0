/*
 * Ties the restore wizard's option controls to the document, and runs two option sheets over
 * values of their own. The page registers as a view of the document; loading copies the replace
 * mode and schedule into the controls, and control commands write straight back, with no apply
 * step. The sheets work differently: an init or select call fills the controls, and the choice
 * changes when the matching apply call or OK reads them back.
 */
#include "vaultdesk/restore/pages/RestoreOptionPage.h"

#include "jobdef/document/Tarvik32Doc.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace vaultdesk::restore {

using options::kChecked;
using options::kNotifyChanged;
using options::kNotifyClicked;
using options::kUnchecked;

// An exact prefix test: "en_US.UTF-8" gives true, "en_GB.UTF-8" false, and so does having none of
// the variables set.
bool UsesTwelveHourClock() {
  // The first of the variables that decide the time locale, as the C
  // library reads them.
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so the search moves on. With LC_ALL empty and LC_TIME
    // "de_DE.UTF-8", LANG is not consulted.
    if (v && *v) {
      value = v;
      break;
    }
  }
  return value && std::strncmp(value, "en_US", 5) == 0;
}

CRestoreOptionPage::CRestoreOptionPage(const RestoreStepContext& context, IRestoreOptionControls& controls,
                                       std::function<bool()> twelveHour)
    : m_context(context), m_controls(controls), m_twelveHour(std::move(twelveHour)) {
  if (!m_twelveHour) m_twelveHour = UsesTwelveHourClock;
  // The document holds a plain pointer to this page from here on, so it must outlive the page; the
  // destructor takes the pointer out again.
  if (m_context.document) m_context.document->AddView(this);
}

CRestoreOptionPage::~CRestoreOptionPage() {
  if (m_context.document) m_context.document->RemoveView(this);
}

void CRestoreOptionPage::ShowPickers(bool shown) {
  for (int id : {option_ids::kTime, option_ids::kDate, option_ids::kWhenLabel}) m_controls.Show(id, shown);
}

void CRestoreOptionPage::LoadFromDocument() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc) return;
  for (int id : {option_ids::kReplace1, option_ids::kReplace2, option_ids::kReplace3}) m_controls.SetCheck(id, kUnchecked);
  const DWORD replace = doc->m_restore.replace;
  // A stored value other than 2 or 3 shows as the first button, while the document keeps what it
  // had.
  m_controls.SetCheck(replace == 2 ? option_ids::kReplace2 : replace == 3 ? option_ids::kReplace3 : option_ids::kReplace1,
                      kChecked);

  const JobSchedule& s = doc->m_restoreSchedule;
  SYSTEMTIME when{};
  when.wYear = static_cast<WORD>(s.year);
  when.wMonth = static_cast<WORD>(s.month);
  when.wDay = static_cast<WORD>(s.day);
  when.wHour = static_cast<WORD>(s.hour);
  when.wMinute = static_cast<WORD>(s.minute);
  when.wSecond = static_cast<WORD>(s.second);
  // A schedule without a date (never set) shows the current time.
  if (when.wYear == 0 || when.wMonth == 0 || when.wDay == 0) when = doc->LocalNow();
  // Both pickers get the same full value. If the year, month or day was 0, the stored time of day
  // has been replaced along with the date.
  m_controls.SetDateTime(option_ids::kTime, when);
  m_controls.SetDateTime(option_ids::kDate, when);
  m_controls.SetDateTimeFormat(option_ids::kTime,
                               m_twelveHour() ? CString(kTwelveHourTimeFormat) : CString(kTwentyFourHourTimeFormat));
  m_controls.SetDateTimeFormat(option_ids::kDate, CString(kDateFormat));

  // Both buttons are cleared first, so a category other than 1 or 2 leaves neither marked and the
  // pickers as they were.
  m_controls.SetCheck(option_ids::kNow, kUnchecked);
  m_controls.SetCheck(option_ids::kOnce, kUnchecked);
  if (s.category == 1) {
    m_controls.SetCheck(option_ids::kNow, kChecked);
    ShowPickers(false);
  } else if (s.category == 2) {
    m_controls.SetCheck(option_ids::kOnce, kChecked);
    ShowPickers(true);
  }
}

void CRestoreOptionPage::OnCommand(int id, int code) {
  CTarvik32Doc* doc = m_context.document;
  if (!doc) return;
  if (code == kNotifyClicked) {
    switch (id) {
      case option_ids::kReplace1: doc->m_restore.replace = 1; return;
      case option_ids::kReplace2: doc->m_restore.replace = 2; return;
      case option_ids::kReplace3: doc->m_restore.replace = 3; return;
      case option_ids::kNow:
        ShowPickers(false);
        doc->m_restoreSchedule.category = 1;
        return;
      case option_ids::kOnce:
        ShowPickers(true);
        doc->m_restoreSchedule.category = 2;
        return;
      default: break;
    }
  }
  if (code == kNotifyChanged && (id == option_ids::kTime || id == option_ids::kDate)) {
    // Either picker's change reads both: the date fields come from the date picker, the time
    // fields from the time picker, because each one's other half is not what the user set.
    const SYSTEMTIME date = m_controls.GetDateTime(option_ids::kDate);
    const SYSTEMTIME time = m_controls.GetDateTime(option_ids::kTime);
    JobSchedule& s = doc->m_restoreSchedule;
    s.year = date.wYear;
    s.month = date.wMonth;
    s.day = date.wDay;
    s.hour = time.wHour;
    s.minute = time.wMinute;
    s.second = time.wSecond;
  }
}

void CRestoreOptionPage::OnDefaults() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc) return;
  // The reset comes first so that the replace mode set next stands; the reload then brings the
  // controls in line with the document.
  doc->ResetRestoreJob();
  doc->m_restore.replace = 1;
  LoadFromDocument();
}

// ---- the restore options sheet ----

void CRestoreOptionsSheet::InitReportPage(options::IOptionPageControls& controls) {
  controls.SetCheck(option_ids::kReportCheck, m_choice.restoreOption2 == 1 ? kChecked : kUnchecked);
}

void CRestoreOptionsSheet::ApplyReportPage(options::IOptionPageControls& controls) {
  // Unchecked is stored as 2, not 0. A value of 0 therefore opens unchecked and comes back as 2.
  m_choice.restoreOption2 = controls.GetCheck(option_ids::kReportCheck) == kChecked ? 1 : 2;
}

void CRestoreOptionsSheet::InitGeneralPage(options::IOptionPageControls& controls) {
  const int ids[] = {option_ids::kReplace1, option_ids::kReplace2, option_ids::kReplace3};
  // Button i stands for mode i + 1, so mode 3 checks the last one. A mode outside 1 to 3 checks
  // none, and applying that state stores 1.
  for (int i = 0; i < 3; ++i)
    controls.SetCheck(ids[i], m_choice.replace == static_cast<DWORD>(i + 1) ? kChecked : kUnchecked);
}

void CRestoreOptionsSheet::ApplyGeneralPage(options::IOptionPageControls& controls) {
  if (controls.GetCheck(option_ids::kReplace1) == kChecked)
    m_choice.replace = 1;
  else if (controls.GetCheck(option_ids::kReplace2) == kChecked)
    m_choice.replace = 2;
  else if (controls.GetCheck(option_ids::kReplace3) == kChecked)
    m_choice.replace = 3;
  else
    m_choice.replace = 1;
}

// ---- the migration options sheet ----

CMigrationOptionsSheet::CMigrationOptionsSheet(const MigrationOptionChoice& choice, IUiServices& ui,
                                               BackupOptions* documentOptions, platform::CDrive* drive)
    : m_choice(choice),
      m_documentOptions(documentOptions),
      m_drive(drive),
      m_context{m_scratch, ui, kJobKindMigration, {}, nullptr, documentOptions} {
  // The pages are made once the members they work with exist. They are also declared last, so they
  // are destroyed before the context and the values.
  m_migrate = std::make_unique<options::CPageBkOptMigrate>(m_context, m_choice.action);
  m_media = std::make_unique<options::CPageMigOptMedia>(*this, ui);
}

void CMigrationOptionsSheet::SelectPage(int index, options::IOptionPageControls& controls) {
  options::COptionPage& page = Page(index);
  // Controls are initialised once, at the first visit, while activation runs at each visit. The
  // created mark also tells Ok() which pages have something to apply.
  if (!page.Created()) {
    page.MarkCreated();
    page.OnInitDialog(controls);
  }
  page.OnSetActive(controls);
}

bool CMigrationOptionsSheet::Ok(int currentIndex, std::vector<options::IOptionPageControls*> controls) {
  // The vector is indexed by page, and a missing or null entry skips that page. A refusal here
  // returns before any page has applied.
  if (currentIndex >= 0 && currentIndex < PageCount() && controls.size() > static_cast<size_t>(currentIndex) &&
      controls[static_cast<size_t>(currentIndex)] &&
      !Page(currentIndex).OnKillActive(*controls[static_cast<size_t>(currentIndex)]))
    return false;
  // A page that was never opened is passed over, so its values stay as they were copied in. The
  // caller fetches the result through Choice().
  for (int i = 0; i < PageCount(); ++i)
    if (Page(i).Created() && controls.size() > static_cast<size_t>(i) && controls[static_cast<size_t>(i)])
      Page(i).OnApply(*controls[static_cast<size_t>(i)]);
  return true;
}

}  // namespace vaultdesk::restore
