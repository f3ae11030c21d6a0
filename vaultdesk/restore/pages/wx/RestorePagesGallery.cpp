// A test frame for the restore wizard's target, options and start pages,
// made by their registered makers over a job document that restores into
// D:\Restored now. Nothing is saved: the start page's writer refuses. With
// RESTORE_GALLERY_HOOK set to a socket path it answers the window test:
//   TEXT <name>    the label of the window of that name (a control id)
//   SHOWN <name>   1 when that window is shown, else 0
//   BUSY           the container's busy flag
//   STEP <n>       shows page n (0 target, 1 options, 2 start), hides the others
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/restore/pages/wx/RestoreStepPagesWx.h"
#include "vaultdesk/shell/SingleInstance.h"

#include "jobdef/document/Tarvik32Doc.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::restore;

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, platform::ToUtf8(text.str()).c_str());
    return (style & 0x0F) == kMbYesNo ? kIdNo : kIdOk;
  }
};

struct GalleryHost : IRestorePageHost {
  void GoToStep(int) override {}
  CRestoreSourcePage* GetActiveSourceView() override { return nullptr; }
  int IsImageRestore() override { return 0; }
};

// A writer that saves nothing.
struct RefusingWriter : IDocumentJobWriter {
  BOOL WriteFileBackupJob(const CString&) override { return FALSE; }
  BOOL WriteImageBackupJob(const CString&) override { return FALSE; }
  BOOL WriteMigrationJob(const CString&) override { return FALSE; }
  BOOL WriteRestoreJob(const CString&) override { return FALSE; }
  BOOL WriteImageRestoreJob(const CString&) override { return FALSE; }
};

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Restore pages gallery", wxDefaultPosition, wxSize(760, 540)) {
    m_doc = std::make_unique<CTarvik32Doc>(DocumentEnvironment{&m_ui, {}, {}});
    m_doc->ResetRestoreJob();
    m_doc->m_restoreJobName = u"Restore Letters";
    m_doc->m_restoreToOtherLocation = TRUE;
    m_doc->m_restoreTargetFolder = u"D:\\Restored\\";
    m_doc->m_restoreTargetComputer = u"THISPC";
    m_doc->m_restoreSchedule.category = 1;
    SetRestoreStartServicesMaker([](const RestoreStepContext&) {
      RestoreStartServices services;
      services.jobNameExists = [](const CString&, int) { return false; };
      services.writerFactory = [](CTarvik32Doc&) { return std::make_unique<RefusingWriter>(); };
      return services;
    });
    RegisterRestorePagesWx();
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    const RestoreStepContext context{m_doc.get(), &m_host, &m_ui, {}};
    for (RestoreStep step : {RestoreStep::FileTarget, RestoreStep::Options, RestoreStep::Start}) {
      const RestoreStepMaker* maker = FindRestoreStepMaker(step);
      if (!maker) continue;
      RestoreStepWindow made = (*maker)(panel, context);
      made.window->SetMinSize(made.window->ConvertDialogToPixels(wxSize(345, 230)));
      // The container shows one step page at a time.
      m_pages.push_back(made.window);
      made.window->Hide();
      sizer->Add(made.window, 1, wxEXPAND | wxALL, 4);
    }
    panel->SetSizer(sizer);
  }
  // Goes to a step as the container does: one page shown, the others hidden.
  void ShowStep(size_t index) {
    for (size_t i = 0; i < m_pages.size(); ++i)
      if (i != index) m_pages[i]->Hide();
    if (index < m_pages.size()) m_pages[index]->Show();
    m_pages.front()->GetParent()->Layout();
  }
  ~GalleryFrame() override {
    // The windows go before the document they show.
    DestroyChildren();
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    if (verb == "BUSY") return std::to_string(m_host.busy);
    if (verb == "STEP") {
      ShowStep(static_cast<size_t>(std::atoi(name.c_str())));
      return "OK";
    }
    wxWindow* window = name.empty() ? nullptr : wxWindow::FindWindowByName(name, this);
    if (!window) return "MISSING";
    if (verb == "SHOWN") return window->IsShown() ? "1" : "0";
    if (verb == "TEXT") {
      if (auto* edit = dynamic_cast<wxTextCtrl*>(window)) return edit->GetValue().utf8_string();
      return window->GetLabel().utf8_string();
    }
    return "UNKNOWN";
  }

 private:
  GalleryUi m_ui;
  GalleryHost m_host;
  std::unique_ptr<CTarvik32Doc> m_doc;
  std::vector<wxWindow*> m_pages;
};

class RestorePagesGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    m_frame->ShowStep(0);
    if (const char* hook = std::getenv("RESTORE_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::RestorePagesGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
