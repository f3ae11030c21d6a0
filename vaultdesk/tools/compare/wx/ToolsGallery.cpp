// A test frame for the migration wizard's start page and the compare page,
// one shown at a time (the other hidden, as the main frame switches pages).
// TOOLS_GALLERY_AUXCORE names the folder of libAuxcore.so. With
// TOOLS_GALLERY_HOOK set to a socket path it answers the window test:
//   SHOW migrate|compare  shows that page and hides the other
//   COUNTDOWN             "<running> <bar> <seconds text>|<status text>"
//   RECT <id>             "x y w h" on the screen of a control; MISSING
//   TREE                  the shown page's controls: "<id> <shown> <enabled>", "\x1e" after each
//   OPEN <set path>       opens the set on the compare page: its result
//   ITEMS                 the contents tree's top folders' paths
//   CHECK <path>          checks that catalogue node
//   OTHER <folder>        chooses the other location with that folder
//   RUN                   the compare run: the log's path, or NONE
//   STEP <n>              the compare page's step button n
//   MESSAGES              the message ids shown so far
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/shell/SingleInstance.h"
#include "vaultdesk/tools/compare/wx/ComparePageWx.h"
#include "vaultdesk/tools/migrate/wx/StartMigratePageWx.h"

#include "jobdef/document/UiServices.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk;

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }
CString W(const std::string& s) { return CString(platform::FromUtf8(s).c_str()); }

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, U8(text).c_str());
    ids.push_back(id);
    return (style & 0x0F) == kMbYesNo ? kIdYes : kIdOk;
  }
  std::vector<UINT> ids;
};

CLocationNode* FindByPath(CLocationNode* root, const std::string& path) {
  std::vector<CLocationNode*> stack{root};
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    if (at != root && U8(at->GetPath()) == path) return at;
    for (const auto& child : at->Children()) stack.push_back(child.get());
  }
  return nullptr;
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Tools gallery", wxPoint(10, 10), wxSize(760, 560)) {
    auto* panel = new wxPanel(this);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* migrate = new wxButton(panel, wxID_ANY, "Migration");
    auto* compare = new wxButton(panel, wxID_ANY, "Compare");
    buttons->Add(migrate, 0, wxALL, 4);
    buttons->Add(compare, 0, wxALL, 4);
    migrate::StartPageSummary summary;
    summary.source = u"c:\\old sets";
    summary.destinations = {u"n:\\archive", u"e:\\"};
    summary.jobName = u"Move old sets";
    summary.mode = 1;
    summary.scheduleCategory = migrate::kScheduleNow;
    summary.estimate = u"N/A";
    m_migrate = new migrate::CStartMigratePageWx(panel, m_ui, summary, [] { std::fprintf(stderr, "started\n"); },
                                                 [](const CString&) {});
    compare::ComparePageServices services;
    const char* auxcore = std::getenv("TOOLS_GALLERY_AUXCORE");
    const std::string folder = auxcore ? auxcore : "";
    services.engine = [folder] { return std::make_unique<compare::CAuxcoreCompare>(folder); };
    services.viewer = "/bin/true";
    m_compare = new compare::CComparePageWx(panel, m_ui, services);
    auto* pages = new wxBoxSizer(wxVERTICAL);
    pages->Add(buttons, 0);
    pages->Add(m_migrate, 1, wxEXPAND);
    pages->Add(m_compare, 1, wxEXPAND);
    panel->SetSizer(pages);
    m_compare->Hide();
    migrate->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowPage("migrate"); });
    compare->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowPage("compare"); });
  }
  ~GalleryFrame() override { DestroyChildren(); }

  void ShowPage(const std::string& name) {
    const bool migrate = name == "migrate";
    m_migrate->Show(migrate);
    m_compare->Show(!migrate);
    if (!migrate) m_compare->GoToStep(2);
    Layout();
    GetChildren().front()->Layout();
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, rest;
    in >> verb;
    std::getline(in >> std::ws, rest);
    if (verb == "SHOW") {
      ShowPage(rest);
      return "OK";
    }
    if (verb == "COUNTDOWN") {
      const auto& c = m_migrate->Countdown();
      return std::to_string(c.Running() ? 1 : 0) + " " + std::to_string(c.Shown().position) + " " +
             U8(c.Shown().seconds) + "|" + U8(c.Shown().status);
    }
    if (verb == "RECT") {
      const int id = std::atoi(rest.c_str());
      wxWindow* w = m_migrate->IsShown() ? m_migrate->Controls().Find(id) : m_compare->Controls().Find(id);
      if (!w || !w->IsShownOnScreen()) return "MISSING";
      const wxRect r = w->GetScreenRect();
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    if (verb == "TREE") {
      std::string out;
      wxWindow* page = m_migrate->IsShown() ? static_cast<wxWindow*>(m_migrate) : m_compare;
      for (wxWindow* child : page->GetChildren())
        out += child->GetName().utf8_string() + " " + (child->IsShown() ? "1" : "0") + " " +
               (child->IsEnabled() ? "1" : "0") + "\x1e";
      return out;
    }
    if (verb == "STEP") {
      m_compare->GoToStep(std::atoi(rest.c_str()));
      m_compare->Layout();
      return "OK";
    }
    if (verb == "OPEN") return std::to_string(m_compare->Page().OnSetChosen(W(rest)));
    if (verb == "ITEMS") {
      std::string out;
      std::vector<CLocationNode*> stack{m_compare->Model().GetRoot()};
      while (!stack.empty()) {
        CLocationNode* at = stack.back();
        stack.pop_back();
        if (at->GetKind() == CLocationNode::kKindFolder) out += U8(at->GetPath()) + "\x1e";
        for (const auto& child : at->Children()) stack.push_back(child.get());
      }
      return out.empty() ? "NONE" : out;
    }
    if (verb == "CHECK") {
      CLocationNode* node = FindByPath(m_compare->Model().GetRoot(), rest);
      if (!node) return "MISSING";
      m_compare->Tree().ToggleItem(node);
      return U8(m_compare->Tree().GetCurrentNode() ? m_compare->Tree().GetCurrentNode()->GetPath() : CString());
    }
    if (verb == "OTHER") {
      m_compare->Controls().SetCheck(compare::kIdOther, 1);
      m_compare->Page().OnCommand(compare::kIdOther, options::kNotifyClicked);
      m_compare->Controls().SetText(compare::kIdFolder, W(rest));
      return "OK";
    }
    if (verb == "RUN") return m_compare->Page().Run() ? m_compare->Page().LastLog() : "NONE";
    if (verb == "MESSAGES") {
      std::string out;
      for (UINT id : m_ui.ids) out += std::to_string(id) + " ";
      return out.empty() ? "NONE" : out;
    }
    return "UNKNOWN";
  }

 private:
  GalleryUi m_ui;
  migrate::CStartMigratePageWx* m_migrate = nullptr;
  compare::CComparePageWx* m_compare = nullptr;
};

class ToolsGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    m_frame->ShowPage("migrate");
    if (const char* hook = std::getenv("TOOLS_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        return AskMainThread(*this, [this, line] { return m_frame->Answer(line); }, std::chrono::seconds(20));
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

wxIMPLEMENT_APP_NO_MAIN(gallery::ToolsGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
