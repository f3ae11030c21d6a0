// The restore wizard's options page and the restore and migration option
// sheets, without a GUI toolkit. The page edits the document's replace
// mode and the restore schedule (now, or once at a date and time); the
// restore options sheet edits the report option (its one page on this
// system: the general page's replace mode is on the options page, and the
// advanced page belongs to systems this one is not); the migration sheet
// hosts the backup options' migration and media pages over a copy of the
// document's migration values. Main thread only.
#pragma once

#include "vaultdesk/backup/options/MediaPages.h"
#include "vaultdesk/backup/options/MiscPages.h"
#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/restore/RestorePages.h"

#include <functional>
#include <memory>
#include <vector>

namespace vaultdesk::restore {

namespace option_ids {
inline constexpr int kReplace1 = 1027;
inline constexpr int kReplace2 = 1028;
inline constexpr int kReplace3 = 1029;
inline constexpr int kNow = 5775;
inline constexpr int kOnce = 1146;
inline constexpr int kTime = 6008;
inline constexpr int kDate = 6009;
inline constexpr int kWhenLabel = 1073;
inline constexpr int kReportCheck = 1047;
inline constexpr int kAdvancedCheck = 1046;
}  // namespace option_ids

// The page's "defaults" command.
inline constexpr int kCmdDefaults = 32786;
inline constexpr char16_t kTwelveHourTimeFormat[] = u"h':'mm':'ss tt";
inline constexpr char16_t kTwentyFourHourTimeFormat[] = u"H':'mm':'ss";
inline constexpr char16_t kDateFormat[] = u"MM/dd/yyyy";

// The options page's controls: the option pages' and the two pickers.
class IRestoreOptionControls : public options::IOptionPageControls {
 public:
  // Date and time pickers in local time; the picker shows its part.
  virtual void SetDateTime(int id, const SYSTEMTIME& local) = 0;
  virtual SYSTEMTIME GetDateTime(int id) const = 0;
  virtual void SetDateTimeFormat(int id, const CString& format) = 0;
};

// True when the user's time locale is en_US (the twelve-hour clock).
bool UsesTwelveHourClock();

class CRestoreOptionPage : public CRestoreOptionView {
 public:
  // `twelveHour` answers whether the time picker shows AM and PM (null:
  // the user's locale).
  CRestoreOptionPage(const RestoreStepContext& context, IRestoreOptionControls& controls,
                     std::function<bool()> twelveHour = {});
  ~CRestoreOptionPage() override;

  // Sets every control from the document.
  void Refresh() override { LoadFromDocument(); }
  void LoadFromDocument();
  // A control's command (a picker's change comes as kNotifyChanged).
  void OnCommand(int id, int code);
  // The defaults command: the restore job's defaults, replace mode 1.
  void OnDefaults();

 private:
  void ShowPickers(bool shown);

  RestoreStepContext m_context;
  IRestoreOptionControls& m_controls;
  std::function<bool()> m_twelveHour;
};

// The restore options sheet over a copy of the document's three values.
class CRestoreOptionsSheet {
 public:
  explicit CRestoreOptionsSheet(RestoreOptionChoice& choice) : m_choice(choice) {}
  // The report page's controls when it opens, and on OK.
  void InitReportPage(options::IOptionPageControls& controls);
  void ApplyReportPage(options::IOptionPageControls& controls);
  // The general page (built, never added on this system).
  void InitGeneralPage(options::IOptionPageControls& controls);
  void ApplyGeneralPage(options::IOptionPageControls& controls);

 private:
  RestoreOptionChoice& m_choice;
};

// The migration options sheet: its own copy of the migration values, which
// the two hosted pages read and write; OK copies them back.
class CMigrationOptionsSheet : public options::IMigrationMediaHost {
 public:
  // `documentOptions` receives the media page's speed text at once (null:
  // only the sheet's copy); `drive` is the document's current drive.
  CMigrationOptionsSheet(const MigrationOptionChoice& choice, IUiServices& ui, BackupOptions* documentOptions,
                         platform::CDrive* drive);

  int PageCount() const { return 2; }
  options::COptionPage& Page(int index) { return index == 0 ? static_cast<options::COptionPage&>(*m_migrate) : *m_media; }
  // The page becomes the current one (created on first use).
  void SelectPage(int index, options::IOptionPageControls& controls);
  // OK: the current page lets go, then every created page applies; false
  // keeps the sheet open.
  bool Ok(int currentIndex, std::vector<options::IOptionPageControls*> controls);
  const MigrationOptionChoice& Choice() const { return m_choice; }

  DiscOptions& MigrationMedia() override { return m_choice.disc; }
  BackupOptions& DocumentOptions() override { return m_documentOptions ? *m_documentOptions : m_scratch; }
  platform::CDrive* CurrentDrive() override { return m_drive; }

 private:
  MigrationOptionChoice m_choice;
  BackupOptions m_scratch;
  BackupOptions* m_documentOptions;
  platform::CDrive* m_drive;
  options::OptionPageContext m_context;
  std::unique_ptr<options::CPageBkOptMigrate> m_migrate;
  std::unique_ptr<options::CPageMigOptMedia> m_media;
};

}  // namespace vaultdesk::restore
