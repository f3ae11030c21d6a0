// A test frame for the optical views: the medium information, drive speed
// and erase views side by side over the machine's simulated drives, and a
// test hook (OPTICAL_GALLERY_HOOK) answering TEXT <name>, ROWS, RECT <name>.
#include "platform/optical/Drive.h"
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/shell/SingleInstance.h"
#include "vaultdesk/tools/optical/wx/OpticalPanelsWx.h"

#include <wx/app.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::tools;

// Message boxes go to the log and answer Yes: the window test drives the erase.
struct GalleryHost : IDialogHost {
  int MessageBox(const CString& text, const CString&, UINT style) override {
    std::fprintf(stderr, "message: %s\n", platform::ToUtf8(text.GetString()).c_str());
    // Only the type bits of the style are compared, so icon or default button flags do not change
    // the answer.
    return (style & msgbox::kTypeMask) == msgbox::kYesNo ? msgbox::kIdYes : msgbox::kIdOk;
  }
  ULONGLONG Now() override { return ULONGLONG(std::time(nullptr)); }
  // Returns at once, so a wait asked for by the erase model does not hold up the main thread.
  void Wait(DWORD, bool) override {}
};

std::vector<platform::CDrive*> Drives() {
  std::vector<platform::CDrive*> drives;
  for (int i = 0; i < platform::CDWriter_GetNumDevices(); ++i) drives.push_back(platform::CDWriter_GetDrive(i));
  return drives;
}

class GalleryFrame : public wxFrame {
 public:
  // The erase view starts on the second drive when there is one, and otherwise gets no current
  // drive.
  GalleryFrame()
      : wxFrame(nullptr, wxID_ANY, "Optical gallery", wxDefaultPosition, wxSize(1000, 700)),
        m_medium(Drives(), nullptr),
        m_speed(Drives()),
        m_erase(m_host, Drives(), Drives().size() > 1 ? Drives()[1] : nullptr, false, false) {
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    auto error = [](DWORD rc) { std::fprintf(stderr, "drive error %u\n", unsigned(rc)); };
    // Stands in for the close-session question: it answers that the disc is to be closed too,
    // without opening a modal dialog.
    auto closeDisc = []() -> std::optional<bool> { return true; };
    auto erase = [](platform::CDrive*) { std::fprintf(stderr, "erase asked\n"); };
    m_mediumView = new CMediumInfoPanelWx(this, m_medium, error, closeDisc, erase);
    sizer->Add(m_mediumView, 1, wxEXPAND | wxALL, 6);
    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(new CWriteSpeedPanelWx(this, m_speed), 0, wxEXPAND | wxALL, 6);
    right->Add(new CEraseMediaPanelWx(this, m_erase, [](int result) { std::fprintf(stderr, "erase ended %d\n", result); }),
               0, wxEXPAND | wxALL, 6);
    sizer->Add(right, 1, wxEXPAND);
    SetSizer(sizer);
  }
  // The panels refer to the models, which are members of this frame. Members are destroyed before
  // the wxFrame base deletes its children, so the panels are deleted here while their models still
  // exist.
  ~GalleryFrame() override { DestroyChildren(); }

  // Answers one line of the test hook, a verb and mostly a control name, such as "TEXT 1149" for
  // the medium type. A control that is not found gives MISSING and an unknown verb UNKNOWN.
  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    if (verb == "ROWS") {
      auto* list = dynamic_cast<wxDataViewListCtrl*>(FindWindowByName("1141", this));
      if (!list) return "MISSING";
      std::string out;
      for (int r = 0; r < list->GetItemCount(); ++r) {
        for (unsigned c = 0; c < list->GetColumnCount(); ++c)
          out += std::string(c ? "|" : "") + list->GetTextValue(r, c).utf8_string();
        // Cells are parted by a bar and each row ends with the record separator, so the spaces and
        // brackets in a length such as "1.95 MB (1000)" do not split it.
        out += "\x1e";
      }
      // An empty list answers NONE, which keeps it apart from a list that was not found.
      return out.empty() ? "NONE" : out;
    }
    wxWindow* w = FindWindowByName(name, this);
    if (!w) return "MISSING";
    if (verb == "TEXT") return w->GetLabel().utf8_string();
    if (verb == "RECT") {
      // The answer is in screen coordinates: left, top, width, height.
      const wxRect r = w->GetScreenRect();
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    if (verb == "ENABLED") return w->IsEnabled() ? "1" : "0";
    return "UNKNOWN";
  }

 private:
  // The host comes before the erase model, which is constructed with it; members are built in the
  // order of declaration.
  GalleryHost m_host;
  CMediumInfoModel m_medium;
  CWriteSpeedModel m_speed;
  CEraseMediaModel m_erase;
  CMediumInfoPanelWx* m_mediumView = nullptr;
};

class OpticalGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    // Both lists of drives are set up before the frame is made, because its member initialisers
    // already ask for the drives.
    platform::CDReader_Init(128, nullptr);
    platform::CDWriterEx_Init(128, 0);
    m_frame = new GalleryFrame();
    m_frame->Show();
    // Without the variable, or with an empty one, the gallery runs as a plain window and no server
    // is started.
    if (const char* hook = std::getenv("OPTICAL_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        // Windows may be touched only on the main thread, so the question is handed over to it and
        // the answer awaited for at most ten seconds. The line is captured by value, as the call
        // may run after this handler's argument is gone.
        return AskMainThread(*this, [this, line] { return m_frame->Answer(line); }, std::chrono::seconds(10));
      });
    }
    return true;
  }
  int OnExit() override {
    // The hook stops first, so no question comes in while the drives are shut down in the reverse
    // order of their start.
    m_hook.Stop();
    platform::CDWriterEx_Deinit();
    platform::CDReader_Deinit();
    return 0;
  }

 private:
  GalleryFrame* m_frame = nullptr;
  vaultdesk::LocalLineServer m_hook;
};

}  // namespace gallery

wxIMPLEMENT_APP_NO_MAIN(gallery::OpticalGalleryApp);

int main(int argc, char** argv) {
  // Turns off the wx assertion checks before wxEntry starts the application, so no assert box can
  // halt an unattended run.
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
