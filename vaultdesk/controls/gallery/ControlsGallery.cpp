// ControlsGallery: the desktop's common controls on one notebook page per
// family, for looking at them and for the window tests. With
// VAULTDESK_TEST_HOOK=1 the shell's test hook listens on
// "<private runtime folder>/ControlsGallery.hook": STATE gives every page's
// report (lines joined by 0x1e); PAGE n shows page n; other lines go to the
// pages. With CONTROLS_GALLERY_DRAWN set, a line is written to that file
// once the first frame is up and the queue is idle (the start benchmark).
// Usage: ControlsGallery [folder shown by the pages that show one]
#include "skinform/wx/MainThreadCall.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/controls/gallery/GalleryPanes.h"
#include "vaultdesk/controls/panes/ControlAccess.h"
#include "vaultdesk/controls/tristate/TriStatePane.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/notebook.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace vaultdesk {
namespace {

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "ControlsGallery", wxDefaultPosition, wxSize(900, 560)) {
    SetName("ControlsGallery");
    m_book = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "gallery-pages");
    SetControlAccessibleName(m_book, "Control families");
  }
  // One page per family: adding a family is one call.
  void AddPane(wxWindow* page, const wxString& title) { m_book->AddPage(page, title); }
  wxNotebook* Book() const { return m_book; }

 private:
  wxNotebook* m_book;
};

class GalleryApp : public wxApp {
 public:
  bool OnInit() override {
    SetAppName("ControlsGallery");
    // Screen readers read the cells our renderers draw, as in the program.
    skinform::ExposeDrawnCells();
    const std::string root = argc > 1 ? std::string(argv[1].utf8_str()) : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/");
    m_frame = new GalleryFrame;
    wxNotebook* book = m_frame->Book();
    m_frame->AddPane(CreateCommonControlsGalleryPane(book, root), "Common controls");
    m_tristate = CreateTriStateGalleryPane(book, std::filesystem::path(root));
    m_frame->AddPane(m_tristate, "Folders and files");
    m_frame->Centre();
    m_frame->Show();
    if (const char* drawn = std::getenv("CONTROLS_GALLERY_DRAWN"); drawn && *drawn) {
      m_drawnFile = drawn;
      Bind(wxEVT_IDLE, &GalleryApp::OnFirstIdle, this);
    }
    if (const char* hook = std::getenv("VAULTDESK_TEST_HOOK"); hook && std::string(hook) == "1") StartHook();
    return true;
  }
  int OnExit() override {
    m_hook.Stop();
    return 0;
  }

 private:
  // Answers on the hook's thread with what the main thread found.
  std::string OnMainThread(std::function<std::string()> work) {
    return AskMainThread(*this, std::move(work), std::chrono::seconds(5));
  }

  std::string Handle(const std::string& line) {
    wxNotebook* book = m_frame->Book();
    if (line == "STATE") {
      std::string out = "page " + std::to_string(book->GetSelection()) + "\n";
      const wxRect frame = m_frame->GetScreenRect();
      out += "frame " + std::to_string(frame.x) + " " + std::to_string(frame.y) + " " + std::to_string(frame.width) +
             " " + std::to_string(frame.height) + "\n";
      for (size_t i = 0; i < book->GetPageCount(); ++i)
        if (auto* report = dynamic_cast<IGalleryReport*>(book->GetPage(i))) out += report->Report();
      return out;
    }
    if (line.rfind("PAGE ", 0) == 0) {
      const int page = std::atoi(line.c_str() + 5);
      if (page < 0 || static_cast<size_t>(page) >= book->GetPageCount()) return "NO SUCH PAGE";
      book->SetSelection(static_cast<size_t>(page));
      return "OK";
    }
    for (size_t i = 0; i < book->GetPageCount(); ++i)
      if (auto* report = dynamic_cast<IGalleryReport*>(book->GetPage(i)))
        if (std::string answer = report->Request(line); !answer.empty()) return answer;
    if (std::string answer = TriStateGalleryHook(m_tristate, line); !answer.empty()) return answer;
    return "UNKNOWN";
  }

  void OnFirstIdle(wxIdleEvent& event) {
    event.Skip();
    Unbind(wxEVT_IDLE, &GalleryApp::OnFirstIdle, this);
    if (FILE* f = std::fopen(m_drawnFile.c_str(), "w")) {
      std::fputs("drawn\n", f);
      std::fclose(f);
    }
  }

  void StartHook() {
    // The checked private folder, never a shared one.
    const std::string folder = PrivateRuntimeFolder();
    if (folder.empty()) return;
    m_hook.Start(folder + "/ControlsGallery.hook", [this](const std::string& line) {
      std::string answer = OnMainThread([this, line] { return Handle(line); });
      for (char& c : answer)
        if (c == '\n') c = '\x1e';
      return answer;
    });
  }

  GalleryFrame* m_frame = nullptr;
  wxWindow* m_tristate = nullptr;
  std::string m_drawnFile;
  LocalLineServer m_hook;
};

}  // namespace
}  // namespace vaultdesk

int main(int argc, char** argv) {
  wxApp::SetInstance(new vaultdesk::GalleryApp);
  return wxEntry(argc, argv);
}
