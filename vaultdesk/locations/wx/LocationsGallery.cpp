// A test frame for the location views: the FTP destination tree and the
// local destination tree side by side, each with its chosen list. With
// LOCATIONS_GALLERY_HOOK set to a socket path it answers the window tests:
//   CHOSEN ftp|local   the chosen list's rows, "\x1e" between them
//   EXPAND ftp|local <path>   opens the item whose node path is <path>
//   RECT ftp|local <path>     "x y w h" of that item's row on the screen
#include "vaultdesk/locations/wx/LocationViewsWx.h"

#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {

struct Messages : ILocationMessages {
  void ShowMessage(const CString& text) override { wxLogMessage("%s", wxString::FromUTF8(platform::ToUtf8(text.str()))); }
};

CLocationNode* FindByPath(CLocationNode* node, const std::string& path) {
  if (!node) return nullptr;
  if (platform::ToUtf8(node->GetPath().str()) == path) return node;
  for (const auto& child : node->Children())
    if (CLocationNode* found = FindByPath(child.get(), path)) return found;
  return nullptr;
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame()
      : wxFrame(nullptr, wxID_ANY, "Locations gallery", wxPoint(40, 40), wxSize(900, 600)),
        m_ftp(m_ftpSelection, &m_messages, nullptr),
        m_local(CDestTreeModel::Kind::kLocal, m_localSelection) {
    m_ftp.BuildRoot();
    m_local.Populate();
    auto* panel = new wxPanel(this);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);
    auto* right = new wxBoxSizer(wxVERTICAL);
    m_ftpTree = new CLocationTreeView(panel, m_ftpSelection, FtpTreeHooks(m_ftp, m_chosen), "FTP sites");
    m_localTree = new CLocationTreeView(panel, m_localSelection, DestTreeHooks(m_local), "Local folders");
    left->Add(m_ftpTree, 3, wxEXPAND | wxALL, 4);
    left->Add(new CSelListCtrl(panel, m_ftpSelection), 1, wxEXPAND | wxALL, 4);
    right->Add(m_localTree, 3, wxEXPAND | wxALL, 4);
    right->Add(new CSelListCtrl(panel, m_localSelection), 1, wxEXPAND | wxALL, 4);
    columns->Add(left, 1, wxEXPAND);
    columns->Add(right, 1, wxEXPAND);
    panel->SetSizer(columns);
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, which, path;
    in >> verb >> which;
    std::getline(in >> std::ws, path);
    CDestSelection& selection = which == "ftp" ? m_ftpSelection : m_localSelection;
    CLocationTreeView* tree = which == "ftp" ? m_ftpTree : m_localTree;
    if (verb == "CHOSEN") {
      std::string rows;
      for (int i = 0; i < static_cast<int>(selection.GetChosen().size()); ++i)
        rows += platform::ToUtf8(selection.RowText(i, 0).str()) + " " + platform::ToUtf8(selection.RowText(i, 1).str()) +
                "\x1e";
      return rows.empty() ? "NONE" : rows;
    }
    CLocationNode* node = FindByPath(selection.GetRoot(), path);
    if (!node) return "MISSING";
    if (verb == "EXPAND") {
      tree->ExpandNode(node);
      return "OK";
    }
    if (verb == "RECT") {
      const wxRect r = tree->NodeScreenRect(node);
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    return "UNKNOWN";
  }

 private:
  Messages m_messages;
  CDestSelection m_ftpSelection;
  CDestSelection m_localSelection;
  FtpDestinationFields m_chosen;
  CFtpTreeModel m_ftp;
  CDestTreeModel m_local;
  CLocationTreeView* m_ftpTree = nullptr;
  CLocationTreeView* m_localTree = nullptr;
};

}  // namespace

class GalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("LOCATIONS_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        // Answered on the main thread, with a bounded wait.
        std::mutex m;
        std::condition_variable done;
        std::string answer;
        bool ready = false;
        CallAfter([&] {
          std::string text = m_frame->Answer(line);
          std::lock_guard<std::mutex> lock(m);
          answer = std::move(text);
          ready = true;
          done.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return ready; })) return std::string("BUSY");
        return answer;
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

wxIMPLEMENT_APP_NO_MAIN(GalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
