// A test frame for the My Profile views and the profile items page: the
// profile tree and list over a selection model of this machine (as the
// document keeps it), beside the profile items page. With
// PROFILE_GALLERY_HOOK set to a socket path it answers the window test:
//   ITEMS          the tree's items, "<name> <state>" each, "\x1e" after each
//   ROWS           the list's rows the same way
//   SELECTED       the selection model's checked paths, "\x1e" after each; NONE
//   BOX <name>     "x y w h" on the screen of the tree item's box; MISSING
//   PAGE           the profile items page's rows
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/backup/options/wx/PageBkOptMyProfileWx.h"
#include "vaultdesk/locations/wx/ProfileViewsWx.h"
#include "vaultdesk/shell/ShellNamespace.h"
#include "vaultdesk/shell/SingleInstance.h"

#include "jobdef/document/UiServices.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk;

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::fprintf(stderr, "message %u: %s\n", id, platform::ToUtf8(text.str()).c_str());
    return kIdOk;
  }
};

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "My Profile gallery", wxDefaultPosition, wxSize(1010, 480)) {
    m_shell = MakeMachineShellNamespace();
    m_describer = MakeContentTypeDescriber();
    m_types = MakeDesktopShellTypes();
    m_selection.AttachShell(m_shell.get(), m_describer.get());
    m_views = std::make_unique<CMyProfileViews>(m_selection, m_options.myProfileItems, *m_types, m_describer.get(), nullptr);
    auto* panel = new wxPanel(this);
    auto* treePane = new wxPanel(panel);
    auto* listPane = new wxPanel(panel);
    auto* pagePane = new wxPanel(panel);
    m_views->Create(treePane, listPane);
    m_pageHelper = std::make_unique<CShellHelper>(*m_types);
    m_page = std::make_unique<options::CPageBkOptMyProfile>(m_options, m_ui, *m_pageHelper);
    m_pageWindow = new options::CPageBkOptMyProfileWx(*m_page, *m_pageHelper);
    m_pageWindow->CreatePage(pagePane);
    pagePane->SetMinSize(m_pageWindow->LayoutSize());
    auto* pageSizer = new wxBoxSizer(wxVERTICAL);
    pageSizer->Add(m_pageWindow, 1, wxEXPAND);
    pagePane->SetSizer(pageSizer);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(treePane, 3, wxEXPAND | wxALL, 4);
    sizer->Add(listPane, 4, wxEXPAND | wxALL, 4);
    sizer->Add(pagePane, 0, wxEXPAND | wxALL, 4);
    panel->SetSizer(sizer);
    m_pageWindow->InitPage();
  }
  ~GalleryFrame() override {
    // The windows go before the models they draw.
    DestroyChildren();
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string out;
    if (verb == "ITEMS") {
      for (CProfileNode* n : m_views->Tree().TopItems()) out += U8(n->name) + " " + std::to_string(n->state) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    if (verb == "ROWS") {
      CProfileList& list = m_views->List();
      for (size_t i = 0; i < list.RowCount(); ++i)
        out += U8(list.Row(i)->name) + " " + std::to_string(list.Row(i)->state) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    if (verb == "SELECTED") {
      for (const CString& p : m_selection.CollectCheckedPaths()) out += U8(p) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    if (verb == "BOX") {
      std::string name;
      std::getline(in >> std::ws, name);
      for (CProfileNode* n : m_views->Tree().TopItems()) {
        if (U8(n->name) != name) continue;
        wxDataViewCtrl* c = m_views->TreeView()->Control();
        const wxRect r = c->GetItemRect(wxDataViewItem(n), c->GetColumn(0));
        if (r.IsEmpty()) return "MISSING";
        const wxPoint at = c->GetMainWindow()->ClientToScreen(r.GetPosition());
        return std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(r.width) + " " +
               std::to_string(r.height);
      }
      return "MISSING";
    }
    if (verb == "PAGE") {
      for (const ProfileItemRecord& r : m_page->List().Rows()) out += U8(r.displayName) + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    return "UNKNOWN";
  }

 private:
  static std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

  GalleryUi m_ui;
  BackupOptions m_options;
  std::unique_ptr<IShellNamespace> m_shell;
  std::unique_ptr<ITypeDescriber> m_describer;
  std::unique_ptr<IShellTypes> m_types;
  CCheckTreeModel m_selection;
  std::unique_ptr<CMyProfileViews> m_views;
  std::unique_ptr<CShellHelper> m_pageHelper;
  std::unique_ptr<options::CPageBkOptMyProfile> m_page;
  options::CPageBkOptMyProfileWx* m_pageWindow = nullptr;
};

class ProfileGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("PROFILE_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::ProfileGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
