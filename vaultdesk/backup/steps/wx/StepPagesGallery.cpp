// A test frame for the continuous source, filter and schedule step pages,
// made through their registered makers over one job document, one page
// shown at a time as the backup page shows them (the pages' buttons switch
// between the source and filter pages through the frame). With
// STEPS_GALLERY_HOOK set to a socket path it answers the window test:
//   CURRENT                  the window id of the page shown
//   SHOW <id>                shows that page
//   PAGE <id> <request>      the page's own answer (StepPageHook)
//   RECT <id> <control>      "x y w h" on the screen of a control; MISSING
//   FOCUS                    the name of the window with the keyboard focus
//   SCHEDULE                 the document's "category everyHour everyMinute
//                            weekdays" and the backup type
//   MESSAGES                 the ids of the messages shown, "\x1e" after each
// (Answers of several lines end each line with "\x1e".)
#include "jobdef/document/Tarvik32Doc.h"
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/backup/steps/wx/StepPagesWx.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::backup;

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, platform::ToUtf8(text.str()).c_str());
    ids.push_back(id);
    return kIdOk;
  }
  std::vector<UINT> ids;
};

class GalleryFrame;

class GalleryHost : public IBackupPageHost {
 public:
  explicit GalleryHost(GalleryFrame& frame) : m_frame(frame) {}
  void GoToStep(int) override {}
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override;
  void ShowFilterPage() override;
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }

 private:
  GalleryFrame& m_frame;
};

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Backup steps gallery", wxPoint(20, 20), wxSize(860, 600)), m_host(*this) {
    m_document.ResetBackupJob();  // a continuous job
    if (const char* kind = std::getenv("STEPS_GALLERY_KIND"); kind && *kind) {
      m_document.m_jobKind = static_cast<DWORD>(std::atoi(kind));
      m_document.ResetBackupSchedule();
    }
    m_host.wizardMode = kModeNewContinuous;
    m_host.scheduleKindSeen = static_cast<int>(m_document.m_jobKind);
    RegisterBackupStepPagesWx();
    m_client = new wxPanel(this);
    m_client->SetSizer(new wxBoxSizer(wxVERTICAL));
    ShowPage(kShadowSourceId);
  }
  ~GalleryFrame() override {
    // The pages leave the document before it goes.
    DestroyChildren();
  }

  void ShowPage(int id) {
    auto it = m_pages.find(id);
    if (it == m_pages.end()) {
      const BackupStepMaker* maker = FindBackupStepMaker(id);
      if (!maker) return;
      BackupStepWindow made = (*maker)(m_client, BackupStepContext{&m_document, &m_host, &m_ui, {}});
      m_client->GetSizer()->Add(made.window, 1, wxEXPAND);
      made.window->Hide();
      it = m_pages.emplace(id, made.window).first;
    }
    for (auto& [other, window] : m_pages)
      if (other != id) window->Hide();
    it->second->Show();
    m_current = id;
    m_client->Layout();
    it->second->Layout();
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "CURRENT") return std::to_string(m_current);
    if (verb == "SHOW") {
      int id = 0;
      in >> id;
      ShowPage(id);
      return "ok";
    }
    if (verb == "PAGE") {
      int id = 0;
      in >> id;
      std::string request;
      std::getline(in >> std::ws, request);
      auto it = m_pages.find(id);
      if (it == m_pages.end()) return "MISSING";
      // One answer is one line: "\x1e" ends each of the page's lines.
      std::string answer = StepPageHook(it->second, request);
      for (char& c : answer)
        if (c == '\n') c = '\x1e';
      return answer;
    }
    if (verb == "RECT") {
      int id = 0, control = 0;
      in >> id >> control;
      auto it = m_pages.find(id);
      wxWindow* w = it == m_pages.end() ? nullptr : wxWindow::FindWindowByName(wxString::Format("%d", control), it->second);
      if (!w || !w->IsShownOnScreen()) return "MISSING";
      const wxRect r = w->GetScreenRect();
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    if (verb == "FOCUS") {
      wxWindow* w = wxWindow::FindFocus();
      // A text field's focus may sit in its inner part.
      while (w && !w->GetName().IsNumber()) w = w->GetParent();
      return w ? std::string(w->GetName().utf8_str()) : "NONE";
    }
    if (verb == "SCHEDULE") {
      const JobSchedule& s = m_document.m_backupSchedule;
      std::string days;
      for (DWORD d : s.weekdays) days += d ? '1' : '0';
      return std::to_string(s.category) + " " + std::to_string(s.everyHour) + " " + std::to_string(s.everyMinute) +
             " " + days + " " + std::to_string(m_document.m_backupType);
    }
    if (verb == "MESSAGES") {
      std::string out;
      for (UINT id : m_ui.ids) out += std::to_string(id) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    return "UNKNOWN";
  }

 private:
  GalleryUi m_ui;
  CTarvik32Doc m_document{DocumentEnvironment{&m_ui, {}, {}}};
  GalleryHost m_host;
  wxPanel* m_client = nullptr;
  std::map<int, wxWindow*> m_pages;
  int m_current = 0;
};

void GalleryHost::ShowShadowSourcePage() { m_frame.ShowPage(kShadowSourceId); }
void GalleryHost::ShowFilterPage() { m_frame.ShowPage(kFilterId); }

class StepsGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("STEPS_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::StepsGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
