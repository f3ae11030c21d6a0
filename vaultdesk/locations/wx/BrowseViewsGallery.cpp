// A test frame for the file source page: the page over a job document,
// this computer's drives as the machine's drive table gives them. With
// BROWSE_GALLERY_HOOK set to a socket path it answers the window tests:
//   EXPAND <path>    opens the tree item of a Windows path ("C:\data")
//   RELIST <path>    lists the item's children again (a logon does so)
//   SELECT <path>    selects it (the list shows its children)
//   RECT <path>      "x y w h" of the item's row on the screen
//   STATE <path>     the item's state image (1 none, 2, 3 checked, 4 partly)
//   ROWS             the list's rows, "name state" each, "\x1e" after each
//   TAB              the tab shown; PAGES the page switches asked for
//   SHOWTAB <n>      selects tab n of the page shown, as a click on it does
//   VIEWS            the views the document's finders find (each named
//                    when the finder answers that very view)
//   PROFILE          the My Profile tree's items and the list's rows with
//                    their marks (2 unchecked, 3 checked, 4 partly)
//   COMPUTER         "x y w h" of this computer's row (the first top item)
//   SELECTED         the selected item's path (its name when it has none)
//   LISTED           the paths of the items listed so far, one a line,
//                    without listing anything
//   PROFILEROW       "x y w h" of the My Profile tree's first row
//   MARKED           the paths of the tree's checked items, one a line,
//                    without listing anything
// With BROWSE_GALLERY_JOB=<job file> the page shows that job being
// changed: its sources put back on the tree.
// The My Profile tab shows the profile page in place of the file page.
// With BROWSE_BENCH_SELECT=<path> it selects that folder once the frame is
// on the screen, has the list draw its frame at once, prints
// "live_folder_s <seconds> <rows>" and quits.
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/JobFileReader.h"
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/locations/wx/LiveBrowseWx.h"
#include "vaultdesk/locations/wx/SourcePagesWx.h"
#include "vaultdesk/shell/ShellIcons.h"
#include "vaultdesk/shell/ShellNamespace.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <optional>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT) override {
    std::fprintf(stderr, "message: %s\n", platform::ToUtf8(text.str()).c_str());
    return NullUiServices::MessageBox(text, style, 0);
  }
};

// The backup page container: one of the two source pages shown at a time.
struct GalleryPages : IBackupPageSwitch {
  std::string calls;
  wxWindow* filePage = nullptr;
  wxWindow* profilePage = nullptr;
  bool Exists() const override { return true; }
  void SetShowProfileSources(int on) override { calls += "profile=" + std::to_string(on) + ";"; }
  void ShowProfileSourcePage() override {
    calls += "show profile;";
    Show(profilePage, filePage);
  }
  void ShowFileSourcePage() override {
    calls += "show files;";
    Show(filePage, profilePage);
  }
  static void Show(wxWindow* shown, wxWindow* hidden) {
    if (!shown || !hidden) return;
    hidden->Hide();
    shown->Show();
    shown->GetParent()->Layout();
  }
};

DocumentEnvironment GalleryEnvironment(IUiServices* ui) {
  DocumentEnvironment environment;
  environment.ui = ui;
  return environment;
}

class BrowseFrame : public wxFrame {
 public:
  BrowseFrame() : wxFrame(nullptr, wxID_ANY, "Browse views gallery", wxPoint(10, 10), wxSize(900, 600)), m_doc(GalleryEnvironment(&m_ui)) {
    m_doc.OnNewDocument();
    m_types = vaultdesk::MakeDesktopShellTypes();
    m_describer = vaultdesk::MakeContentTypeDescriber();
    m_sources = std::make_unique<CFileSourcePagesWx>(this, m_doc, *m_types, m_describer.get(), &m_pages);
    m_page = m_sources->FilePage();
    m_pages.filePage = m_page;
    m_pages.profilePage = m_sources->ProfilePage();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_page, 1, wxEXPAND);
    sizer->Add(m_sources->ProfilePage(), 1, wxEXPAND);
    SetSizer(sizer);
  }

  // The page and its panes go before the document they are views of.
  ~BrowseFrame() override { DestroyChildren(); }

  CBackupSourceViewWx* Page() const { return m_page; }

  // The job of the file, as the wizard shows a job being changed.
  bool LoadJob(const std::string& file) {
    CJobFileReader reader(m_doc);
    if (reader.LoadJobFile(CString(platform::FromUtf8(file))) != 1) return false;
    m_page->Tree().SetChangingLoadedJob([] { return true; });
    m_page->Tree().RebuildTree();
    return true;
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, path;
    in >> verb;
    std::getline(in >> std::ws, path);
    CLiveFolderTree& tree = m_page->Tree();
    if (verb == "ROWS") {
      std::string rows;
      CLiveFileList& list = m_page->List();
      for (size_t i = 0; i < list.RowCount(); ++i)
        rows += platform::ToUtf8(list.CellText(i, 0).str()) + " " + std::to_string(list.RowStateImage(i) - 1) + "\x1e";
      return rows.empty() ? "NONE" : rows;
    }
    wxNotebook* tabs = m_page->IsShown() ? m_page->Tabs() : m_sources->ProfilePage()->Tabs();
    if (verb == "TAB") return std::to_string(tabs->GetSelection());
    if (verb == "SHOWTAB") {
      tabs->SetSelection(static_cast<size_t>(std::atoi(path.c_str())));
      return "OK";
    }
    if (verb == "VIEWS") {
      CBackupMyProfileSourceViewWx* profile = m_sources->ProfilePage();
      std::string out;
      auto name = [&out](bool found, const char* what) {
        if (found) out += std::string(out.empty() ? "" : " ") + what;
      };
      name(m_doc.GetBackupSourceView() == m_page, "source");
      name(m_doc.GetExplrDirView() == m_page->TreeView(), "dir");
      name(m_doc.GetExplrFileView() == m_page->ListView(), "file");
      name(m_doc.GetBackupMyProfileSourceView() == profile, "profile");
      name(m_doc.GetExplrMyProfileDirView() == m_sources->Profile().TreeView(), "profile-dir");
      name(m_doc.GetExplrMyProfileFileView() == m_sources->Profile().ListView(), "profile-file");
      return out.empty() ? "NONE" : out;
    }
    if (verb == "PROFILE") {
      std::string out = m_sources->Profile().Describe();
      for (char& c : out)
        if (c == '\n') c = '\x1e';
      return out.empty() ? "NONE" : out;
    }
    if (verb == "PAGES") return m_pages.calls.empty() ? "NONE" : m_pages.calls;
    if (verb == "COMPUTER") {
      const auto& tops = tree.Model().GetRoot()->Children();
      if (tops.empty()) return "MISSING";
      return RectText(m_page->TreeView()->NodeScreenRect(tops.front().get()));
    }
    if (verb == "SELECTED") {
      const CLocationNode* selected = tree.Selected();
      if (!selected) return "NONE";
      return platform::ToUtf8((selected->GetPath().IsEmpty() ? selected->Name() : selected->GetPath()).str());
    }
    // The nodes below the root that `take` names, joined by record marks,
    // going into those `descend` allows.
    const auto joined = [&](auto take, auto descend) {
      std::string out;
      std::vector<const CLocationNode*> stack{tree.Model().GetRoot()};
      while (!stack.empty()) {
        const CLocationNode* at = stack.back();
        stack.pop_back();
        for (const auto& child : at->Children()) {
          if (const std::optional<std::string> taken = take(child.get())) out += *taken + "\x1e";
          if (descend(child.get())) stack.push_back(child.get());
        }
      }
      return out.empty() ? std::string("NONE") : out;
    };
    if (verb == "LISTED") {
      return joined(
          [&](auto* node) -> std::optional<std::string> {
            if (!tree.WasExpanded(node)) return std::nullopt;
            return platform::ToUtf8((node->GetPath().IsEmpty() ? node->Name() : node->GetPath()).str());
          },
          [&](auto* node) { return tree.WasExpanded(node); });
    }
    if (verb == "MARKED") {
      return joined(
          [&](auto* node) -> std::optional<std::string> {
            if (StateImageOf(node) != 3) return std::nullopt;
            return platform::ToUtf8(node->GetPath().str());
          },
          [](auto*) { return true; });
    }
    if (verb == "PROFILEROW") {
      wxDataViewCtrl* profileTree = m_sources->Profile().TreeView() ? m_sources->Profile().TreeView()->Control() : nullptr;
      if (!profileTree || !profileTree->GetModel()) return "MISSING";
      wxDataViewItemArray tops;
      profileTree->GetModel()->GetChildren(wxDataViewItem(nullptr), tops);
      if (tops.empty()) return "MISSING";
      const wxRect inWindow = profileTree->GetItemRect(tops[0], profileTree->GetColumn(0));
      return RectText(wxRect(profileTree->GetMainWindow()->ClientToScreen(inWindow.GetTopLeft()), inWindow.GetSize()));
    }
    CLocationNode* node = tree.FindItemByPath(CString(platform::FromUtf8(path)));
    if (!node) return "MISSING";
    if (verb == "EXPAND") {
      m_page->TreeView()->ExpandItem(node);
      return "OK";
    }
    if (verb == "RELIST") {
      tree.ExpandItem(node);
      return "OK";
    }
    if (verb == "SELECT") {
      tree.SelectPath(CString(platform::FromUtf8(path)));
      return "OK";
    }
    if (verb == "STATE") return std::to_string(StateImageOf(node));
    if (verb == "RECT") {
      const wxRect r = m_page->TreeView()->NodeScreenRect(node);
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " + std::to_string(r.height);
    }
    return "UNKNOWN";
  }

 private:
  static std::string RectText(const wxRect& r) {
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " + std::to_string(r.height);
  }

  GalleryUi m_ui;
  GalleryPages m_pages;
  CTarvik32Doc m_doc;
  std::unique_ptr<vaultdesk::IShellTypes> m_types;
  std::unique_ptr<vaultdesk::ITypeDescriber> m_describer;
  std::unique_ptr<CFileSourcePagesWx> m_sources;
  CBackupSourceViewWx* m_page = nullptr;
};

// A failed wx assertion as one line: "file(line): assert "cond" failed in
// func(): message".
void WriteAssertion(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  std::fprintf(stderr, "%s(%d): assert \"%s\" failed in %s(): %s\n", file.utf8_string().c_str(), line,
               cond.utf8_string().c_str(), func.utf8_string().c_str(), msg.utf8_string().c_str());
  std::fflush(stderr);
}

class BrowseGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    // A failed wx assertion goes to standard error, where the window tests
    // look: its box would hold the frame with nobody there to answer it.
    if (std::getenv("BROWSE_GALLERY_HOOK")) wxSetAssertHandler(WriteAssertion);
    m_frame = new BrowseFrame();
    if (const char* job = std::getenv("BROWSE_GALLERY_JOB"); job && *job && !m_frame->LoadJob(job))
      std::fprintf(stderr, "job not loaded: %s\n", job);
    m_frame->Show();
    if (const char* hook = std::getenv("BROWSE_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        return AskMainThread(*this, [this, line] { return m_frame->Answer(line); }, std::chrono::seconds(10));
      });
    }
    if (const char* folder = std::getenv("BROWSE_BENCH_SELECT"); folder && *folder) {
      m_benchFolder = folder;
      // Once the frame is on the screen: the folder selected until the
      // list's first frame is drawn.
      Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
        event.Skip();
        if (m_benchStarted || !m_frame->IsShownOnScreen()) return;
        m_benchStarted = true;
        CallAfter([this] { BenchSelect(); });
      });
    }
    return true;
  }
  int OnExit() override {
    m_hook.Stop();
    return 0;
  }

 private:
  void BenchSelect() {
    CBackupSourceViewWx* page = m_frame->Page();
    const auto start = std::chrono::steady_clock::now();
    page->Tree().SelectPath(CString(platform::FromUtf8(m_benchFolder)));
    // The list's frame drawn now, not at the toolkit's next frame tick.
    page->ListView()->Refresh();
    page->ListView()->Update();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("live_folder_s %.4f %zu\n", seconds, page->List().RowCount());
    std::fflush(stdout);
    m_frame->Close(true);
  }

  BrowseFrame* m_frame = nullptr;
  vaultdesk::LocalLineServer m_hook;
  std::string m_benchFolder;
  bool m_benchStarted = false;
};

}  // namespace gallery

wxIMPLEMENT_APP_NO_MAIN(gallery::BrowseGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
