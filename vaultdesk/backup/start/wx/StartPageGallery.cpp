// A test frame for the backup wizard's start page: the page made by its
// registered maker on a stand-in backup page, over a file job of "C:\Data\"
// to "D:\Backups" whose hand-over is recorded instead of sent. Message boxes
// answer Yes. With START_GALLERY_HOOK set to a socket path it answers the
// window test:
//   STATE        "<seconds> <counting> <hand-overs> <jobs page shown>"
//   TEXT <id>    the text of a control of the page
//   ITEMS <id>   the rows of a list of the page, "\x1e" after each
//   BAR          "<position> <accessible label>" of the count-down bar
//   BOX <id>     "x y w h" of a control on the screen; MISSING
//   CONTINUOUS   the job becomes a continuous one keeping 4 revisions, its
//                summary shown again; OK
#include "vaultdesk/backup/start/wx/StartBackupPageWx.h"
#include "vaultdesk/backup/wx/BackupPagesWx.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/shell/SingleInstance.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakePageViews.h"
#include "skinform/wx/MainThreadCall.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/dataview.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::backup;

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, platform::ToUtf8(text.str()).c_str());
    return (style & 0x0F) == kMbYesNo ? kIdYes : kIdOk;
  }
  void ShowPage(UINT command) override { jobsPage += command == kCmdJobsPage ? 1 : 0; }
  int jobsPage = 0;
};

struct GalleryHost : IBackupPageHost {
  void GoToStep(int) override {}
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }
};

class GalleryJobs : public FakeViewBase<CJobsView> {};

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Start page gallery", wxPoint(0, 0), wxSize(800, 560)) {
    DocumentEnvironment env;
    env.ui = &m_ui;
    m_doc = std::make_unique<CTarvik32Doc>(env);
    m_doc->m_jobKind = kJobKindFileBackup;
    m_doc->m_backupJobName = u"Daily Docs";
    m_doc->m_backupSchedule.category = kScheduleDaily;
    m_doc->m_backupSchedule.weekdays = {0, 1, 0, 0, 0, 1, 0};
    m_doc->m_options.filterTypes = u"*.doc;*.xls";
    CCheckTreeModel& tree = *m_doc->GetSelectionRoot();
    auto* host = static_cast<CHostNode*>(tree.GetRoot()->AddChild(std::make_unique<CHostNode>(u"PC1", u"")));
    tree.SetCheck(host->AddChild(std::make_unique<CFileSystemNode>(u"c:\\Data\\")), CLocationNode::kChecked);
    m_destination = std::make_unique<CLocationNode>(CLocationNode::kKindFolder, u"d:\\Backups", u"d:\\Backups");
    m_whereTo.destinations = {m_destination.get()};
    m_doc->AddView(&m_whereTo);
    m_doc->AddView(&m_jobs);
    m_host.wizardMode = kModeNewFile;

    auto* page = new wxPanel(this);
    RegisterBackupStartPageWx([this] {
      StartPageServices services;
      services.writeJob = [this](CTarvik32Doc& doc, DWORD) {
        ++m_handOvers;
        doc.m_jobFilePath = u"V:\\Keepline\\Jobs\\1.bjf";
        return 1;
      };
      services.sendJob = [](const CString&) { return 0; };
      services.deleteJobAndWait = [](int) { return 1; };
      services.jobNameExists = [](const CString&, int) { return false; };
      services.fileExists = [](const CString&) { return true; };
      services.folderSize = [](const CString&) -> ULONGLONG { return 0; };
      return services;
    });
    BackupStepContext context{m_doc.get(), &m_host, &m_ui, {}};
    const BackupStepMaker* maker = FindBackupStepMaker(kStartId);
    const BackupStepWindow made = (*maker)(page, context);
    m_window = made.window;
    m_page = dynamic_cast<CStartBackupPage*>(made.view);
    m_window->SetSize(page->GetClientSize());
    page->Bind(wxEVT_SIZE, [this, page](wxSizeEvent& e) {
      m_window->SetSize(page->GetClientSize());
      e.Skip();
    });
    // As the backup page shows its start page.
    m_window->Show();
    m_page->ShowSummary();
  }
  ~GalleryFrame() override {
    // The page's window goes before the document it is attached to.
    DestroyChildren();
    m_doc->RemoveView(&m_whereTo);
    m_doc->RemoveView(&m_jobs);
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    int id = 0;
    in >> verb >> id;
    if (verb == "STATE") {
      const std::string seconds = U8(Text(kCtlSeconds));
      return (seconds.empty() ? std::string("-1") : seconds) + " " + std::to_string(m_host.countdownActive) + " " +
             std::to_string(m_handOvers) + " " + std::to_string(m_ui.jobsPage);
    }
    if (verb == "TEXT") return U8(Text(id));
    if (verb == "ITEMS") {
      std::string out;
      auto* list = dynamic_cast<wxDataViewListCtrl*>(Find(id));
      for (int row = 0; list && row < list->GetItemCount(); ++row)
        out += std::string(list->GetTextValue(static_cast<unsigned>(row), 0).utf8_str()) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    if (verb == "BAR") {
      wxWindow* bar = Find(kCtlCountdown);
      return std::to_string(m_page->Countdown().GetPos()) + " " + (bar ? std::string(bar->GetLabel().utf8_str()) : "");
    }
    if (verb == "BOX") {
      wxWindow* w = Find(id);
      if (!w || !w->IsShownOnScreen()) return "MISSING";
      const wxPoint at = w->GetScreenPosition();
      const wxSize size = w->GetSize();
      return std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(size.x) + " " +
             std::to_string(size.y);
    }
    if (verb == "CONTINUOUS") {
      m_doc->m_jobKind = kJobKindContinuous;
      m_doc->m_revisionMode = 2;
      m_doc->m_revisionCount = 4;
      m_doc->m_continuousDestination = u"E:\\Copies";
      m_page->ShowSummary();
      return "OK";
    }
    return "UNKNOWN";
  }

 private:
  wxWindow* Find(int id) const { return m_window->FindWindow(wxString::Format("%d", id)); }
  CString Text(int id) const {
    wxWindow* w = Find(id);
    if (!w) return {};
    wxString text = w->GetLabel();
    if (auto* edit = dynamic_cast<wxTextCtrl*>(w)) text = edit->GetValue();
    return CString(platform::FromUtf8(std::string(text.utf8_str())));
  }

  GalleryUi m_ui;
  GalleryHost m_host;
  std::unique_ptr<CTarvik32Doc> m_doc;
  FakeBackupWhereToView m_whereTo;
  GalleryJobs m_jobs;
  std::unique_ptr<CLocationNode> m_destination;
  wxWindow* m_window = nullptr;
  CStartBackupPage* m_page = nullptr;
  int m_handOvers = 0;
};

class StartGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("START_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        return AskMainThread(*this, [this, line] { return m_frame->Answer(line); }, std::chrono::seconds(10));
      });
    }
    return true;
  }
  int OnExit() override {
    m_hook.Stop();
    return 0;
  }

 private:
  GalleryFrame* m_frame = nullptr;
  vaultdesk::LocalLineServer m_hook;
};

}  // namespace gallery

wxIMPLEMENT_APP_NO_MAIN(gallery::StartGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
