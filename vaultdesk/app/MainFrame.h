// The main frame on a borderless wxFrame: the skin's frame image painted at
// any size, a caption band that drags the window (double-click maximises),
// the caption buttons, the toolkit's menu bar in the skin's menu band, the
// page toolbar, the six step buttons, the page container with its seven pages,
// the notice line and the 32 x 32 grip. Every rule comes from the shell's
// models; this class forwards events and draws. Main thread only.
#pragma once

#include "vaultdesk/shell/AppSettings.h"
#include "vaultdesk/shell/FrameButtons.h"
#include "vaultdesk/shell/FrameMenu.h"
#include "vaultdesk/shell/MainFrameModel.h"
#include "vaultdesk/shell/ToolbarModel.h"

#include "skinform/core/LazySkinImage.h"
#include "skinform/core/SkinTypes.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/cursor.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class CDrive;
}

namespace vaultdesk {

class CTipCtrl;
class CNativeMenuBar;
class CRowMenuKeys;

// Makes page `page` (0 to 6) inside the container; later subsystems
// register their views here, the rest are placeholders.
// A text file of the skin (its folder beside the program, else under the
// install prefix); empty when there is none.
std::string SkinTextFile(const std::string& name);

using PageFactory = std::function<wxWindow*(wxWindow* container, int page)>;
void SetPageFactory(PageFactory factory);

class CMainFrame : public wxFrame, private IPageHost {
 public:
  CMainFrame(AppSettings& settings, const std::string& notice);
  ~CMainFrame() override;

  MainFrameModel& Model() { return m_model; }
  // Runs a menu, toolbar or page command; false when it is not one.
  bool RunCommand(UINT command);
  // Restores (when minimised) and raises the frame.
  void RestoreAndRaise();
  // The control tree as the test hook reports it.
  std::string DescribeTree();
  // Reads a job file into the document and shows its page (57601 after
  // the file dialog); 1 when it loaded. Set by the application.
  std::function<int(const std::string& path)> openJob;
  // The restore page's steps (set by the application with that page).
  std::function<int(int step)> restoreSteps;
  // The application's writer list (the erase and write-speed commands).
  std::function<std::vector<platform::CDrive*>()> writers;
  // A step of page `page` (the step buttons and the page commands go
  // through it); set by the application for the pages that have steps.
  std::function<int(int page, int step)> goToStep;
  // A new backup job of the new-task command, before the backup page is
  // shown: the document's options and the page start over.
  std::function<void()> newBackupJob;
  // The new task command's restore job: the restore page's pages refreshed.
  std::function<void()> newRestoreJob;
  // The new task command's migration job: the migration page lets a job
  // opened for editing go and starts from the defaults.
  std::function<void()> newMigrationJob;
  // The document's own commands (Save, Save As), for a command the frame
  // does not handle itself; true when the document took it.
  std::function<bool(UINT command)> documentCommand;
  // The "s" switch of the command line: 57686 steps the backup page
  // before its start page.
  bool startFlag = false;
  // The backup page's start page (57686); set by the application.
  std::function<void()> backupStartPage;
  // Called once, at the frame's first paint (it is on the screen).
  std::function<void()> firstPainted;
  // The disc file list (32798): a search of the document's files, run
  // modally. Set by the application.
  std::function<void()> fileSearch;
  // Shows page `page` of the container, as the step pages ask.
  void ShowContainerPage(int page) { ShowPage(page); }
  // The step buttons' states changed in the model.
  void StepButtonsChanged() { UpdateButtons(); }

 private:
  // IPageHost
  bool HasContainer() override { return m_container != nullptr; }
  void ShowPage(int page) override;
  bool IsPageShown(int page) override;
  int GoToStep(int page, int step) override;
  void SetRestoreHostMode(int) override {}

  void BuildControls();
  // The page, made now when it was not made with the frame.
  wxWindow* MakePage(int page);
  // The keyboard to the first control of the page on show.
  void FocusShownPage();
  // Tip `text` over `control` (also its description for screen readers).
  void AttachTip(wxWindow* control, const wxString& text);
  // The frame's tip follows the pointer over `control` (its moves, and its
  // entry), with the text `text` gives then.
  void TrackTip(wxWindow* control, const std::function<wxString()>& text);
  void Layout2();
  void UpdateButtons();
  void Reshape();
  // What a press of step button `step` (1 to 6) does.
  void PressStep(int step);
  // The frame's shortcut keys (FrameShortcuts) in the frame's key table.
  void InstallShortcuts();
  void DressSkinButtons();
  // The icon theme's picture `name` at `size` pixels, loaded once.
  const wxImage& Picture(const char* name, int size);
  void OpenJobFile();
  void GoToStartPage();
  void ShowAbout();
  void RunUpdateProgram();
  void OnPaint(wxPaintEvent&);
  // The frame's skin at this size, with `left` (the page type's image, or
  // none without a skin) on the left band below the caption.
  wxBitmap ComposeBackground(const wxSize& size, const RgbImage* left) const;
  void OnSize(wxSizeEvent&);
  void OnMouseDown(wxMouseEvent&);
  void OnMouseUp(wxMouseEvent&);
  void OnMotion(wxMouseEvent&);
  void OnDoubleClick(wxMouseEvent&);
  void OnCaptureLost(wxMouseCaptureLostEvent&);
  void OnClose(wxCloseEvent&);

  AppSettings& m_settings;
  MainFrameModel m_model;
  RgbImage m_skin;
  // The left band of the jobs and utilities pages, read when first drawn.
  skinform::CLazySkinImage m_jobSkin, m_utilSkin;
  std::array<RgbImage, 4> m_corners;
  std::unique_ptr<ToolbarModel> m_toolbar;
  std::vector<wxBitmapButton*> m_toolButtons;
  // Each toolbar button's four looks (normal, hover, down, disabled): the
  // skin's face with the icon theme's picture and the label drawn on it.
  std::vector<std::array<wxBitmap, 4>> m_toolLooks;
  // The icon theme's pictures the buttons wear, by name and size.
  std::map<std::string, wxImage> m_pictures;
  std::unique_ptr<CNativeMenuBar> m_menuBar;
  std::unique_ptr<CRowMenuKeys> m_rowMenuKeys;
  FrameMenuModel m_menu{m_model, [this] { return writers ? writers().size() : size_t{0}; }};
  // The skin buttons (null for the two patches), their state images from
  // the button strip, and the step buttons among them by step.
  FrameButtons m_buttonRects;
  wxImage m_buttonStrip;
  std::array<wxBitmapButton*, kFrameButtonCount> m_skinButtons{};
  std::array<wxString, kFrameButtonCount> m_buttonTips;
  std::array<wxBitmapButton*, 6> m_stepButtons{};
  wxPanel* m_container = nullptr;
  std::array<wxWindow*, 7> m_pages{};
  wxStaticText* m_notice = nullptr;
  CTipCtrl* m_tip = nullptr;
  // The pointer over the Logo.
  wxCursor m_handCursor{wxCURSOR_HAND};
  enum class Drag { None, Move, Resize } m_drag = Drag::None;
  wxPoint m_dragFrom, m_windowFrom;
  wxSize m_sizeFrom;
  int m_shownPage = -1;
  bool m_wasMaximized = false;
  int m_paints = 0;
};

}  // namespace vaultdesk
