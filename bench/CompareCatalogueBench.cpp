// The compare page's first step on the display in DISPLAY: a set chosen,
// its catalogue opened through libAuxcore.so into the page's contents tree
// and drawn, as the page does it for a person. Prints, one a line:
//   compare_catalog_<n>_open_drawn_s <t>   OnSetChosen until the tree's
//                                          first level has been drawn
// where <n> is the number of files in the catalogue.
//
//   compare_catalogue_bench SET PROGRAM_FOLDER   (libAuxcore.so in the folder)
#include "vaultdesk/tools/compare/wx/ComparePageWx.h"

#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/core/String.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

class CompareBenchApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 3) {
      std::fprintf(stderr, "usage: compare_catalogue_bench SET PROGRAM_FOLDER\n");
      return false;
    }
    m_set = argv[1].utf8_string();
    const std::string folder = argv[2].utf8_string();
    vaultdesk::compare::ComparePageServices services;
    services.engine = [folder] { return std::make_unique<vaultdesk::compare::CAuxcoreCompare>(folder); };
    m_frame = new wxFrame(nullptr, wxID_ANY, "Compare page bench", wxPoint(0, 0), wxSize(900, 600));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_page = new vaultdesk::compare::CComparePageWx(m_frame, m_ui, std::move(services));
    row->Add(m_page, 1, wxEXPAND);
    m_frame->SetSizer(row);
    m_frame->Show();
    CallAfter([this] { Run(); });
    return true;
  }
  int OnExit() override { return m_failed ? 1 : 0; }

 private:
  // Draws what is pending, as the next frame would.
  void Draw() {
    m_frame->Update();
    Yield(true);
  }

  void Run() {
    for (int i = 0; i < 20; ++i) Draw();
    const auto start = std::chrono::steady_clock::now();
    if (m_page->Page().OnSetChosen(CString(platform::FromUtf8(m_set))) != 1) {
      std::fprintf(stderr, "the compare page did not open the set %s\n", m_set.c_str());
      return Finish(true);
    }
    Draw();
    const double took = SecondsSince(start);
    std::printf("compare_catalog_%zu_open_drawn_s %.4f\n", m_page->Tree().GetCatalogNodes().size(), took);
    std::fflush(stdout);
    Finish(false);
  }

  void Finish(bool failed) {
    m_failed = failed;
    m_frame->Destroy();
    ExitMainLoop();
  }

  std::string m_set;
  FakeUiServices m_ui;
  wxFrame* m_frame = nullptr;
  vaultdesk::compare::CComparePageWx* m_page = nullptr;
  bool m_failed = false;
};

wxIMPLEMENT_APP_NO_MAIN(CompareBenchApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
