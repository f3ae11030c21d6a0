// The backup page without a GUI toolkit: the wizard without Back and Next
// whose steps the main frame's step buttons choose in any order. It makes
// each step page on first use through its page windows, keeps one shown
// (the kind strip stays with the step-1 pages), checks the job before the
// start page and reloads every page from the job document when a job is
// opened or begun. The wx view (wx/BackupViewWx.h) gives it the windows.
//
// Ownership: the pages belong to the page windows; this object keeps
// pointers to their views from their creation to its end. Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/shell/MainFrameModel.h"

#include <array>
#include <functional>

namespace vaultdesk::backup {

// The ten pages of the backup page.
enum class BackupPage : int {
  KindStrip,
  FileSource,
  ProfileSource,
  ImageSource,
  ShadowSource,
  Filter,
  Schedule,
  WhereTo,
  ShadowWhere,
  Start,
};
inline constexpr int kBackupPageCount = 10;

int WindowIdOf(BackupPage page);
int CurrentPageValueOf(BackupPage page);
// The kind strip and the five pages below it.
bool InStepOneGroup(BackupPage page);

struct BackupRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const BackupRect&) const = default;
};

// Turns coordinates laid out for 96 dots per inch into the screen's. The
// first scaling call reads the screen's resolution once; when it cannot be
// read, 96 stays.
class CDpiScale {
 public:
  using ScreenDpi = std::function<bool(int& x, int& y)>;
  explicit CDpiScale(ScreenDpi screen = {}) : m_screen(std::move(screen)) {}
  int ScaleX(int value);
  int ScaleY(int value);
  BackupRect ScaleRect(const BackupRect& rect);
  bool Read() const { return m_read; }
  int DpiX() const { return m_dpiX; }
  int DpiY() const { return m_dpiY; }

 private:
  void ReadOnce();
  ScreenDpi m_screen;
  bool m_read = false;
  int m_dpiX = 96, m_dpiY = 96;
};

// The page windows as the backup page drives them.
class IBackupPageWindows {
 public:
  virtual ~IBackupPageWindows() = default;
  // Makes the page's window as a visible child at `rect` attached to the
  // document; its view (of the page's role class), or null when it cannot be made.
  virtual CView* CreatePage(BackupPage page, const BackupRect& rect) = 0;
  // The page's first update, once the backup page knows the page (a page
  // that shows the backup page again from there finds itself made).
  virtual void InitialUpdate(BackupPage page) { (void)page; }
  // Shown and enabled, or hidden and disabled.
  virtual void ShowPage(BackupPage page, bool shown) = 0;
  virtual void PlacePage(BackupPage page, const BackupRect& rect) = 0;
  virtual void FocusPage(BackupPage page) = 0;
  virtual BackupRect ClientRect() = 0;
};

// The main frame as the backup page drives it.
class IBackupFrame {
 public:
  virtual ~IBackupFrame() = default;
  // Null while there is no main frame.
  virtual MainFrameModel* Model() = 0;
  // The container view's page 2 (the report page).
  virtual void ShowReportPage() = 0;
  // The step buttons' states changed.
  virtual void ButtonsChanged() {}
};

// ValidateSelection's answers.
inline constexpr int kValidOk = 0;
inline constexpr int kValidNoSource = 1;
inline constexpr int kValidNoDestination = 2;
inline constexpr int kValidNoName = 3;
inline constexpr int kValidNetworkContinuous = 5;
inline constexpr int kValidFatIncremental = 6;
inline constexpr int kValidScheduleRefused = 10;

class CBackupViewLogic : public CBackupView, public IBackupPageHost {
 public:
  struct Services {
    CTarvik32Doc* document = nullptr;
    IUiServices* ui = nullptr;
    IBackupPageWindows* windows = nullptr;
    IBackupFrame* frame = nullptr;
    CDpiScale::ScreenDpi screenDpi;
    // The file-system name of a drive root ("X:\\"); empty when it cannot
    // be had. Null: the drive table's volume through the platform layer.
    std::function<CString(const CString& root)> volumeFileSystem;
    // Whether the continuous protection service runs. Null: it does.
    std::function<bool()> continuousRunning;
    // The height of a line of the note's text in pixels (larger letters at
    // 120 dots per inch). Null: the band's own height holds its two lines.
    std::function<int()> noteLineHeight;
  };
  // The band of the kind strip's note line, added to the header while
  // continuous protection cannot be had: at least its two lines.
  static constexpr int kNoteBand = 36;
  int NoteBand() const;
  explicit CBackupViewLogic(Services services);
  ~CBackupViewLogic() override;

  // IBackupPageHost and CBackupView
  void GoToStep(int step) override;
  void ShowSourceTypePage() override;
  void ShowShadowSourcePage() override;
  void ShowFilterPage() override;
  void ReloadFromDocument() override;
  CString GetVolumeFileSystem(const CString& path) override;
  CString ContinuousUnavailableNote() const override;
  int ValidateSelection() override;
  void SetWizardMode(int mode) override { wizardMode = mode; }
  // The file source tree puts a loaded file job's sources back.
  bool ChangingLoadedFileJob() const;

  // Clears the profile-source choice of a file job, then reloads.
  void ResetForNewJob();
  int GoToStartPage();
  void OnOptions();
  void ShowFileSourcePage();
  void ShowProfileSourcePage();
  void ShowImageSourcePage();
  void ShowSchedulePage();
  void ShowWhereToPage();
  void ShowShadowWherePage();
  void ShowStartPage();
  void ActivatePage(BackupPage page);
  void ShowPage(BackupPage page);
  void ShowFullPage(BackupPage page);
  // The client rectangle laid out again (the page's size changed).
  void OnSize();
  // A tip's text for control `id`; empty for a control without one.
  CString ToolTipText(int controlId) const;
  // Where help requests go: the file source page while it is current.
  CView* HelpTarget() const;

  CView* Page(BackupPage page) const { return m_pages[static_cast<size_t>(page)]; }
  CDpiScale& Dpi() { return m_dpi; }
  // The maker's web address shown as control 1211's tip.
  CString makerAddress = u"https://www.example.org/vaultdesk";

 private:
  CTarvik32Doc* Doc() const { return m_services.document; }
  IUiServices& Ui() const;
  // Makes the page on first use; its view, or null.
  CView* Ensure(BackupPage page);
  BackupRect RectOf(BackupPage page);
  void Message(UINT id);
  bool ContinuousRunning() const;
  // A new job of the continuous kind becomes a file backup job while the
  // continuous service is not running.
  void OpenOnAvailableKind();
  void SetStepFields(WORD value);
  void ButtonsNormalExcept(int selected);

  Services m_services;
  CDpiScale m_dpi;
  std::array<CView*, kBackupPageCount> m_pages{};
};

}  // namespace vaultdesk::backup
