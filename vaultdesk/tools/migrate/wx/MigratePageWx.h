// The migration wizard as the application's page: the container shows one
// of its four step pages at a time (schedule, source folder, destinations,
// start) as the main frame's step buttons ask, each page native wx
// controls over its toolkit-free page. The container answers the document
// as its migration views, so the job writer reads the checked folder and
// the chosen destinations from the pages.
#pragma once

#include "jobdef/document/PageViews.h"
#include "jobdef/document/UiServices.h"
#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/tools/migrate/MigrateDestPage.h"
#include "vaultdesk/tools/migrate/MigrateSourcePage.h"
#include "vaultdesk/tools/migrate/MigrationEdit.h"
#include "vaultdesk/tools/migrate/MigrationWizard.h"
#include "vaultdesk/tools/migrate/SchedulePage.h"

#include <wx/dataview.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <functional>
#include <memory>
#include <string>

class CTarvik32Doc;
class CLocationTreeView;
class CSelListCtrl;

namespace platform {
class CDrive;
}

namespace vaultdesk {
class MainFrameModel;
}

namespace vaultdesk::migrate {

class CStartMigratePageWx;

inline constexpr int kScheduleWindowId = 5975;
inline constexpr int kSourceWindowId = 5976;
inline constexpr int kDestWindowId = 5977;
inline constexpr int kContainerWindowId = 5978;

struct MigratePageHooks {
  IUiServices* ui = nullptr;
  CTarvik32Doc* document = nullptr;
  std::string programFolder;
  // The main frame's step buttons.
  std::function<MainFrameModel*()> frameModel;
  std::function<void()> buttonsChanged;
  // After a job was handed over: the jobs page showing its file.
  std::function<void(const CString& jobFile)> showJob;
  std::function<std::vector<platform::CDrive*>()> opticalDrives;
};

// Step 1: schedule, mode, idle and retry times, priority.
class CHowToMigratePageWx : public wxPanel {
 public:
  CHowToMigratePageWx(wxWindow* parent, IUiServices& ui, CTarvik32Doc& document);
  CSchedulePage& Page() { return *m_page; }

 private:
  std::unique_ptr<options::CControlSetWx> m_controls;
  std::unique_ptr<CSchedulePage> m_page;
};

// Step 2: the folder tree and the set files of the selected folder.
class CWhatToMigratePageWx : public wxPanel {
 public:
  // `prepare` puts a stored job's folder into the tree before it is drawn.
  explicit CWhatToMigratePageWx(wxWindow* parent, const std::function<void(CMigrateSourcePage&)>& prepare = {});
  CMigrateSourcePage& Page() { return m_page; }
  CLocationTreeView* Tree() const { return m_tree; }

 private:
  void ShowFiles();
  // The rows' marks, which follow the checked folder.
  void ShowMarks();

  CMigrateSourcePage m_page;
  CLocationTreeView* m_tree = nullptr;
  wxDataViewListCtrl* m_files = nullptr;
};

// Step 3: the destination kind, its tree and the chosen destinations.
class CMigrateDestPageWx : public wxPanel {
 public:
  CMigrateDestPageWx(wxWindow* parent, std::function<std::vector<platform::CDrive*>()> opticalDrives);
  CMigrateDestPage& Page() { return m_page; }
  // A stored job's destinations chosen again in the tree of its kind.
  void Reselect(IUiServices& ui, int kind, const std::vector<CString>& paths);

 private:
  void ChooseKind(int index);
  // The tree made anew after `build` filled the page's model.
  void MakeTree(const std::function<void()>& build);

  CMigrateDestPage m_page;
  std::unique_ptr<options::CControlSetWx> m_controls;
  wxPanel* m_treeArea = nullptr;
  CLocationTreeView* m_tree = nullptr;
  CSelListCtrl* m_chosen = nullptr;
};

class CMigratePageWx : public wxPanel, private IWizardFrame {
 public:
  CMigratePageWx(wxWindow* parent, MigratePageHooks hooks);
  ~CMigratePageWx() override;

  // The main frame's step buttons.
  void GoToStep(int step);
  // A migration job just read from its file for editing: every page made
  // anew from the document and the job's stored folder and destinations.
  // Saving writes a new job and only then deletes the one of `stored.jobId`.
  void EditLoadedJob(StoredMigration stored);
  // A new job of the new task command: the edited job let go (saving
  // deletes nothing), every page from the defaults.
  void NewJob();

 private:
  // The document's views of the wizard.
  struct Container : CMigrateView {
    CMigratePageWx* page = nullptr;
    void RefreshPages() override;
    int ValidateSelection() override;
  };
  struct Source : CWhatToMigrateView {
    CMigratePageWx* page = nullptr;
    CLocationNode* GetSelectedFolderNode() override;
  };
  struct Destination : CMigrateDestView {
    CMigratePageWx* page = nullptr;
    int GetDestinationKind() override;
    void GetChosenDestinations(std::vector<CLocationNode*>& out) override;
  };

  bool Exists() const override;
  void SetButtonNormal(int button) override;
  void SelectStep(int step) override;
  void RememberStep(int step) override;

  void ShowPage(int page);
  void RefreshPages();
  void DropPages();
  CWhatToMigratePageWx* MakeSourcePage();
  CMigrateDestPageWx* MakeDestPage();
  ValidationInput Validation();
  void Start();
  ULONGLONG SetBytes() const;

  MigratePageHooks m_hooks;
  Container m_container;
  Source m_source;
  Destination m_destination;
  std::unique_ptr<CMigrateWizard> m_wizard;
  CHowToMigratePageWx* m_schedulePage = nullptr;
  CWhatToMigratePageWx* m_sourcePage = nullptr;
  CMigrateDestPageWx* m_destPage = nullptr;
  CStartMigratePageWx* m_startPage = nullptr;
  wxBoxSizer* m_sizer = nullptr;
  // The loaded job being edited (id 0 for a new job).
  StoredMigration m_edited;
};

}  // namespace vaultdesk::migrate
