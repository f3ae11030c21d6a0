// The common controls on one window, over a folder given on the command
// line, for the window tests and for looking at them. With
// VAULTDESK_TEST_HOOK=1 the controls answer on
// "<private runtime folder>/ControlsGallery.hook".
#include "vaultdesk/controls/tristate/TriStatePane.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

class GalleryApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 2) {
      std::fprintf(stderr, "usage: ControlsGallery FOLDER\n");
      return false;
    }
    SetAppName("ControlsGallery");
    auto* frame = new wxFrame(nullptr, wxID_ANY, "ControlsGallery", wxDefaultPosition, wxSize(900, 560));
    m_tristate = CreateTriStateGalleryPane(frame, std::filesystem::path(argv[1].ToStdString()));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_tristate, 1, wxEXPAND | wxALL, 6);
    frame->SetSizer(sizer);
    frame->Centre();
    frame->Show();
    // For the start-up benchmark: a line in the named file once the first
    // frame is up and the queue is idle.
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
    std::mutex m;
    std::condition_variable done;
    std::string answer;
    bool ready = false;
    CallAfter([&] {
      std::string text = work();
      std::lock_guard<std::mutex> lock(m);
      answer = std::move(text);
      ready = true;
      done.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return ready; })) return "BUSY";
    return answer;
  }
  void StartHook() {
    const std::string folder = vaultdesk::PrivateRuntimeFolder();
    if (folder.empty()) return;
    m_hook.Start(folder + "/ControlsGallery.hook", [this](const std::string& line) -> std::string {
      std::string answer = OnMainThread([this, line] { return TriStateGalleryHook(m_tristate, line); });
      if (answer.empty()) answer = "unknown\n";
      for (char& c : answer)
        if (c == '\n') c = '\x1e';
      return answer;
    });
  }

  void OnFirstIdle(wxIdleEvent& event) {
    event.Skip();
    Unbind(wxEVT_IDLE, &GalleryApp::OnFirstIdle, this);
    if (FILE* f = std::fopen(m_drawnFile.c_str(), "w")) {
      std::fputs("drawn\n", f);
      std::fclose(f);
    }
  }

  wxWindow* m_tristate = nullptr;
  std::string m_drawnFile;
  vaultdesk::LocalLineServer m_hook;
};

wxIMPLEMENT_APP(GalleryApp);
