// A test frame for the destination pages: the destination page of a file
// job and the continuous destination page, made by their registered makers
// over one job document as the backup page makes them, one shown at a time.
// The folder dialog answers what the window test told it. With
// DESTINATION_GALLERY_HOOK set to a socket path it answers the window test:
//   SHOW where|shadow      shows that page (OK); the continuous page has
//                          a frame of its own
//   WHERE                  "type=<n>" and the chosen rows, "\x1e" after each
//   SHADOW                 "folder=<f>", "count=<n>", "mode=<m>", "name=<job>"
//   RECT <path>            "x y w h" on the screen of the destination tree's
//                          row of the node at <path>; MISSING
//   CTRL <id>              "x y w h" on the screen of the shown page's control
//   FOLDER <path>          the folder dialog's next answer (OK)
//   MESSAGES               the ids of the messages shown, "\x1e" after each
//   REPORTS                opens the reports page (step 5's page) in a frame
//                          of its own; then "ppi <n>" (the screen's) and
//                          "<name> x y w h" of its
//                          caption, note, tree and list in the page, "\x1e"
//                          after each
#include "jobdef/document/Tarvik32Doc.h"
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/backup/destination/ShadowWherePage.h"
#include "vaultdesk/backup/destination/WhereToPage.h"
#include "vaultdesk/backup/destination/wx/DestinationPagesWx.h"
#include "vaultdesk/jobs/wx/JobPagesWx.h"
#include "vaultdesk/locations/wx/LocationViewsWx.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/dataview.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::backup;

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, U8(text).c_str());
    shown.push_back(id);
    return kIdOk;
  }
  bool BrowseForFolder(const CString&, CString& path) override {
    if (answer.IsEmpty()) return false;
    path = answer;
    answer.Empty();
    return true;
  }
  CString answer;
  std::vector<UINT> shown;
};

struct GalleryHost : IBackupPageHost {
  void GoToStep(int) override {}
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }
};

CLocationNode* FindPath(CLocationNode* node, const std::string& path) {
  if (!node) return nullptr;
  if (platform::EqualsNoCase(node->GetPath().str(), platform::FromUtf8(path))) return node;
  for (const auto& child : node->Children())
    if (CLocationNode* found = FindPath(child.get(), path)) return found;
  return nullptr;
}

std::string ScreenRect(wxWindow* w, wxRect r) {
  if (!w || r.IsEmpty()) return "MISSING";
  const wxPoint at = w->ClientToScreen(r.GetPosition());
  return std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(r.width) + " " +
         std::to_string(r.height);
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame()
      : wxFrame(nullptr, wxID_ANY, "Destination pages gallery", wxPoint(10, 10), wxSize(980, 700)),
        m_document(DocumentEnvironment{&m_ui, {}, [](CString& name) {
                                         name = u"PC1";
                                         return true;
                                       }}) {
    m_document.OnNewDocument();
    m_document.m_jobKind = kJobKindFileBackup;
    WhereToEnvironment environment;
    // Fixed facts of "this computer", so the picture is the same on every machine.
    environment.computerFacts = [] {
      ComputerFacts facts;
      facts.name = u"PC1";
      facts.workgroup = u"HOME";
      facts.owner = u"Linux 6.1";
      facts.system = u"Debian GNU/Linux 12";
      facts.processor = u"Test CPU @ 2.0 GHz";
      facts.memory = u"2048 MB";
      return facts;
    };
    RegisterBackupDestinationPagesWx(std::move(environment));
    m_container = new wxPanel(this, wxID_ANY, wxDefaultPosition, GetClientSize());
    m_container->SetSize(GetClientSize());
    m_where = (*FindBackupStepMaker(kWhereToId))(m_container, Context());
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      m_container->SetSize(GetClientSize());
      m_where.window->SetSize(m_container->GetClientSize());
      e.Skip();
    });
  }
  ~GalleryFrame() override { DestroyChildren(); }

  BackupStepContext Context() { return BackupStepContext{&m_document, &m_host, &m_ui, {}}; }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, rest;
    in >> verb;
    std::getline(in >> std::ws, rest);
    if (verb == "SHOW") {
      // The continuous page in a frame of its own, made when first asked
      // for, as the backup page makes its pages on first use.
      const bool showWhere = rest == "where";
      m_host.wizardMode = showWhere ? kModeNewFile : kModeNewJob;
      m_document.m_jobKind = showWhere ? kJobKindFileBackup : kJobKindContinuous;
      if (showWhere) {
        static_cast<CBackupWhereToPage*>(m_where.view)->OnShowWindow();
        return "OK";
      }
      if (!m_shadowFrame) {
        m_shadowFrame = new wxFrame(this, wxID_ANY, "Continuous destination gallery", wxPoint(40, 40), wxSize(700, 520));
        m_shadow = (*FindBackupStepMaker(kShadowWhereId))(m_shadowFrame, Context());
        m_shadowFrame->Show();
      }
      static_cast<CBackupShadowWherePage*>(m_shadow.view)->OnShowWindow();
      return "OK";
    }
    auto* where = static_cast<CBackupWhereToPage*>(m_where.view);
    auto* shadow = static_cast<CBackupShadowWherePage*>(m_shadow.view);
    if (!shadow && verb == "SHADOW") return "NONE";
    if (verb == "WHERE") {
      std::string out = "type=" + std::to_string(where->GetDestinationType()) + "\x1e";
      CDestSelection& selection = where->SelectionOf(where->GetDestinationType());
      for (int i = 0; i < static_cast<int>(selection.GetChosen().size()); ++i)
        out += U8(selection.RowText(i, 0)) + " " + U8(selection.RowText(i, 1)) + "\x1e";
      return out;
    }
    if (verb == "SHADOW") {
      const std::string sep = "\x1e";
      return "folder=" + U8(shadow->GetDestinationFolder()) + sep + "count=" + std::to_string(shadow->GetRevisionCount()) +
             sep + "mode=" + std::to_string(m_document.m_revisionMode) + sep + "name=" + U8(m_document.m_backupJobName) +
             sep;
    }
    if (verb == "RECT") {
      CLocationNode* node = FindPath(where->SelectionOf(where->GetDestinationType()).GetRoot(), rest);
      auto* tree = dynamic_cast<CLocationTreeView*>(wxWindow::FindWindowByName("Local folders", m_where.window));
      if (!node || !tree) return "MISSING";
      const wxRect r = tree->NodeScreenRect(node);
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    if (verb == "CTRL") {
      wxWindow* page = m_shadowFrame ? m_shadow.window : m_where.window;
      wxWindow* control = wxWindow::FindWindowByName(rest, page);
      if (!control) return "MISSING";
      return ScreenRect(control->GetParent(), control->GetRect());
    }
    if (verb == "FOLDER") {
      m_ui.answer = CString(platform::FromUtf8(rest));
      return "OK";
    }
    if (verb == "REPORTS") {
      if (!m_reportsFrame) {
        m_reportsFrame = new wxFrame(this, wxID_ANY, "Reports page gallery", wxPoint(60, 60), wxSize(800, 500));
        vaultdesk::JobPageHooks hooks;
        hooks.ui = &m_ui;
        wxWindow* page = vaultdesk::CreateReportsPage(m_reportsFrame, hooks);
        page->SetSize(m_reportsFrame->GetClientSize());
        // The page makes its parts when it is shown, as the container shows it.
        page->Hide();
        m_reportsFrame->Show();
        page->Show();
        return "OPENED";
      }
      std::string out = "ppi " + std::to_string(wxScreenDC().GetPPI().y) + "\x1e";
      for (const char* name : {"reports-caption", "5811", "report-tree", "report-lines"}) {
        wxWindow* w = wxWindow::FindWindowByName(name, m_reportsFrame);
        if (!w) return std::string("MISSING ") + name;
        const wxRect r = w->GetRect();
        out += std::string(name) + " " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) +
               " " + std::to_string(r.height) + "\x1e";
      }
      return out;
    }
    if (verb == "MESSAGES") {
      std::string out;
      for (UINT id : m_ui.shown) out += std::to_string(id) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    return "UNKNOWN";
  }

 private:
  GalleryUi m_ui;
  GalleryHost m_host;
  CTarvik32Doc m_document;
  wxPanel* m_container = nullptr;
  wxFrame* m_shadowFrame = nullptr;
  wxFrame* m_reportsFrame = nullptr;
  BackupStepWindow m_where, m_shadow;
};

class DestinationGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("DESTINATION_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::DestinationGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
