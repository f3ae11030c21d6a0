// A test frame for the location views: the FTP destination tree, the
// local, network and optical destination trees (the optical drive a
// simulated one in LOCATIONS_GALLERY_OPTICAL), with their chosen lists, and
// the backup source tree of this computer and the agent machines found
// (LOCATIONS_GALLERY_AGENTS "<search port> <agent port>": where the search
// goes and where the agents listen). With
// LOCATIONS_GALLERY_HOOK set to a socket path it answers the window tests:
//   CHOSEN <tree>      the chosen list's rows, "\x1e" between them; <tree>
//                      is ftp, local, net or optical
//   (EXPAND, RECT and STATE also take the tree source; there <path> may be
//   "@<computer name>", "@" alone this computer)
//   STATE source <path>       the item's mark: 0 unchecked, 1 checked, 2 partly
//   SOURCES                   the paths this computer's selection collects
//   EXPAND <tree> <path>      opens the item whose node path is <path>
//   RECT <tree> <path>        "x y w h" of that item's row on the screen
//   PROPS <tree> <path>       selects the item and answers its properties
//                             ("caption=value", then "usage=n", "\x1e" after each)
//   NEWSITE                   opens the site editor for a new site (RESULT
//                             ADDED or CANCELLED once it is closed)
//   DOWNLOAD 0|1              opens the download dialog on the first site
//   RESULT                    "<dialog result> <downloaded> <local path>", PENDING
//   DIALOG                    the name of the dialog on top, NONE
//   SET <id> <text>, GET <id> an edit control of the dialog on top
//   PRESS <id>                presses a button of the dialog on top
//   PICK <path>               selects the item of <path> in the browse tree
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/locations/wx/LocationViewsWx.h"
#include "vaultdesk/locations/wx/FtpDialogsWx.h"
#include "vaultdesk/locations/wx/SourceTreeWx.h"
#include "vaultdesk/locations/LocationFileTypes.h"

#include "skinform/wx/SkinForm.h"

#include "platform/optical/Drive.h"
#include "platform/paths/PathMap.h"

#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <cstdio>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

// Messages go to the error output, which the window test reads.
struct Messages : ILocationMessages {
  void ShowMessage(const CString& text) override { std::fprintf(stderr, "message: %s\n", platform::ToUtf8(text.str()).c_str()); }
};

struct GalleryUi : NullUiServices {
  int MessageBox(const CString& text, UINT style, UINT) override {
    std::fprintf(stderr, "message: %s\n", platform::ToUtf8(text.str()).c_str());
    return NullUiServices::MessageBox(text, style, 0);
  }
  int RunFtpSiteEditor(UINT captionId, CFtpSiteNode& site) override {
    return RunFtpSiteEditorDialog(owner, captionId, site, messages);
  }
  std::unique_ptr<IProgress> OpenProgress(const CString& title) override { return OpenProgressWindow(owner, title); }
  wxWindow* owner = nullptr;
  ILocationMessages* messages = nullptr;
};

// The skinned dialog on top, if any.
skinform::CSkinForm* TopDialog() {
  for (auto it = wxTopLevelWindows.rbegin(); it != wxTopLevelWindows.rend(); ++it)
    if (auto* form = dynamic_cast<skinform::CSkinForm*>(*it); form && form->IsShown()) return form;
  return nullptr;
}

CLocationNode* FindByPath(CLocationNode* node, const std::string& path) {
  if (!node) return nullptr;
  if (platform::ToUtf8(node->GetPath().str()) == path) return node;
  if (path.size() > 1 && path[0] == '@' && node->GetKind() == CLocationNode::kKindComputer &&
      platform::ToUtf8(node->Name().str()) == path.substr(1))
    return node;
  for (const auto& child : node->Children())
    if (CLocationNode* found = FindByPath(child.get(), path)) return found;
  return nullptr;
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame()
      : wxFrame(nullptr, wxID_ANY, "Locations gallery", wxPoint(10, 10), wxSize(1000, 720)),
        m_ftp(m_ftpSelection, &m_messages, SiteEditorOf(m_ui), &m_ui),
        m_local(CDestTreeModel::Kind::kLocal, m_localSelection),
        m_network(CDestTreeModel::Kind::kNetwork, m_networkSelection),
        m_optical(CDestTreeModel::Kind::kOptical, m_opticalSelection) {
    m_ui.owner = this;
    m_ui.messages = &m_messages;
    m_ftp.BuildRoot();
    m_local.Populate();
    m_network.Populate();
    // The optical drive is a simulated one in the folder named here.
    std::vector<platform::CDrive*> drives;
    if (const char* folder = std::getenv("LOCATIONS_GALLERY_OPTICAL"); folder && *folder) {
      m_drive = std::make_unique<platform::CDriveEx>(u'O', folder);
      drives.push_back(m_drive.get());
    }
    m_optical.Populate(drives);
    if (const char* agents = std::getenv("LOCATIONS_GALLERY_AGENTS"); agents && *agents) {
      unsigned search = 0, agentPort = 0;
      if (std::sscanf(agents, "%u %u", &search, &agentPort) == 2) {
        m_source.Tree().Agents()->SetSearch(static_cast<unsigned short>(search), 300);
        m_source.Tree().SetAgentPort(static_cast<unsigned short>(agentPort));
      }
    }
    m_source.Populate(&m_messages);
    auto* panel = new wxPanel(this);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);
    auto* middle = new wxBoxSizer(wxVERTICAL);
    auto* right = new wxBoxSizer(wxVERTICAL);
    m_ftpTree = new CLocationTreeView(panel, m_ftpSelection, FtpTreeHooks(m_ftp, m_chosen), "FTP sites");
    // The local drives' properties are this machine's: the window test
    // reads them after the reference picture is taken.
    m_localPanel = new CDestTreePanel(panel, m_local, "Local folders");
    m_networkPanel = new CDestTreePanel(panel, m_network, "Network drives");
    m_opticalPanel = new CDestTreePanel(panel, m_optical, "Optical and removable drives");
    m_sourceTree = new CSourceTreeView(panel, m_source, "Backup sources");
    left->Add(m_ftpTree, 2, wxEXPAND | wxALL, 4);
    left->Add(new CSelListCtrl(panel, m_ftpSelection), 1, wxEXPAND | wxALL, 4);
    left->Add(m_sourceTree, 2, wxEXPAND | wxALL, 4);
    middle->Add(m_localPanel, 3, wxEXPAND | wxALL, 4);
    middle->Add(new CSelListCtrl(panel, m_localSelection), 1, wxEXPAND | wxALL, 4);
    right->Add(m_networkPanel, 2, wxEXPAND | wxALL, 4);
    right->Add(m_opticalPanel, 3, wxEXPAND | wxALL, 4);
    right->Add(new CSelListCtrl(panel, m_opticalSelection), 1, wxEXPAND | wxALL, 4);
    columns->Add(left, 1, wxEXPAND);
    columns->Add(middle, 1, wxEXPAND);
    columns->Add(right, 1, wxEXPAND);
    panel->SetSizer(columns);
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, which, path;
    in >> verb;
    if (std::string answer; AnswerDialogs(verb, line, answer)) return answer;
    in >> which;
    std::getline(in >> std::ws, path);
    if (verb == "SOURCES") {
      std::string rows;
      for (const auto& computer : m_sourceModel.GetRoot()->Children()) {
        auto* host = static_cast<CHostNode*>(computer.get());
        m_sourceModel.CollectChecked(host);
        for (CLocationNode* n : host->GetSelected()) rows += platform::ToUtf8(n->GetPath().str()) + "\x1e";
      }
      return rows.empty() ? "NONE" : rows;
    }
    if (which == "source") {
      // "@" alone: this computer, the first of them.
      CLocationNode* node = path == "@" && m_sourceModel.GetRoot()->GetChildCount() > 0
                                ? m_sourceModel.GetRoot()->Children().front().get()
                                : FindByPath(m_sourceModel.GetRoot(), path);
      if (!node) return "MISSING";
      if (verb == "EXPAND") {
        m_sourceTree->ExpandNode(node);
        return "OK";
      }
      if (verb == "STATE") return std::to_string(node->GetCheckState());
      if (verb == "RECT") {
        const wxRect r = m_sourceTree->NodeScreenRect(node);
        return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
               std::to_string(r.height);
      }
      return "UNKNOWN";
    }
    CDestTreePanel* dest = which == "net"       ? m_networkPanel
                           : which == "optical" ? m_opticalPanel
                           : which == "local"   ? m_localPanel
                                                : nullptr;
    CLocationTreeView* tree = dest ? dest->Tree() : m_ftpTree;
    CDestSelection& selection = tree->Selection();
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
    if (verb == "PROPS") {
      if (!dest) return "UNKNOWN";
      dest->SelectNode(node);
      std::string text = dest->PropertiesText().utf8_string();
      std::replace(text.begin(), text.end(), '\n', '\x1e');
      return text;
    }
    if (verb == "RECT") {
      const wxRect r = tree->NodeScreenRect(node);
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    return "UNKNOWN";
  }

 private:
  bool AnswerDialogs(const std::string& verb, const std::string& line, std::string& answer) {
    std::istringstream in(line);
    std::string skipped, id, text;
    in >> skipped >> id;
    std::getline(in >> std::ws, text);
    skinform::CSkinForm* top = TopDialog();
    if (verb == "NEWSITE") {
      m_result = "PENDING";
      CallAfter([this] {
        const bool added = m_ftp.NewSite() == 0;
        if (added) m_ftpTree->NodeAdded(m_ftpSelection.GetRoot()->Children().back().get());
        m_result = added ? "ADDED" : "CANCELLED";
      });
      answer = "OK";
    } else if (verb == "DOWNLOAD") {
      auto* site = m_ftpSelection.GetRoot()->GetChildCount() > 0
                       ? static_cast<CFtpSiteNode*>(m_ftpSelection.GetRoot()->Children().front().get())
                       : nullptr;
      if (!site) {
        answer = "MISSING";
        return true;
      }
      m_result = "PENDING";
      auto request = std::make_shared<FtpDownloadRequest>();
      DWORD port = 21;
      site->GetConnection(request->site.server, port, request->site.user, request->site.password);
      request->site.port = static_cast<int>(port);
      request->kind = std::atoi(id.c_str());
      CallAfter([this, request] {
        bool downloaded = false;
        const int rc = RunFtpDownloadDialog(this, m_ui, &m_messages, *request, downloaded, Volumes());
        m_result = std::to_string(rc) + " " + (downloaded ? "1 " : "0 ") + platform::ToUtf8(request->localPath.str());
      });
      answer = "OK";
    } else if (verb == "RESULT") {
      answer = m_result.empty() ? "NONE" : m_result;
    } else if (verb == "DIALOG") {
      answer = top ? top->GetName().utf8_string() : "NONE";
    } else if (verb == "SET" || verb == "GET") {
      auto* edit = top ? dynamic_cast<wxTextCtrl*>(top->FindWindow(id)) : nullptr;
      if (!edit) answer = "MISSING";
      else if (verb == "GET") answer = edit->GetValue().utf8_string();
      else {
        edit->ChangeValue(wxString::FromUTF8(text));
        answer = "OK";
      }
    } else if (verb == "PRESS") {
      wxWindow* button = top ? top->FindWindow(id) : nullptr;
      if (!button) {
        answer = "MISSING";
        return true;
      }
      // Pressed after this answer: the button may open a modal window.
      CallAfter([button] {
        wxCommandEvent press(wxEVT_BUTTON, button->GetId());
        press.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(press);
      });
      answer = "OK";
    } else if (verb == "PICK") {
      auto* tree = top ? dynamic_cast<CFtpBrowseTreeView*>(top->FindWindow("1227")) : nullptr;
      answer = tree && tree->SelectPath(CString(platform::FromUtf8(id))) ? "OK" : "MISSING";
    } else {
      return false;
    }
    return true;
  }

  // The engine's reader of a set's volume names; with
  // LOCATIONS_GALLERY_CATALOGUE_LINES set, a catalogue is a text file that
  // names one volume a line (the engine's library cannot be loaded beside
  // the sanitizer's build of the desktop).
  VolumeLister Volumes() {
    const char* lines = std::getenv("LOCATIONS_GALLERY_CATALOGUE_LINES");
    if (!lines || !*lines) return AuxcoreVolumeLister(&m_messages);
    return [](std::list<CString>* names, const char16_t* catalogue) {
      const std::optional<std::string> path = platform::ToLinuxPath(catalogue);
      std::ifstream in(path ? *path : std::string());
      if (!in) return -1;
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) names->push_back(CString(platform::FromUtf8(line)));
      return 0;
    };
  }

  Messages m_messages;
  GalleryUi m_ui;
  std::string m_result;
  CDestSelection m_ftpSelection;
  CDestSelection m_localSelection;
  FtpDestinationFields m_chosen;
  CFtpTreeModel m_ftp;
  CDestSelection m_networkSelection;
  CDestSelection m_opticalSelection;
  std::unique_ptr<platform::CDriveEx> m_drive;
  CDestTreeModel m_local;
  CDestTreeModel m_network;
  CDestTreeModel m_optical;
  CCheckTreeModel m_sourceModel;
  CSourceLocationTree m_source{m_sourceModel};
  CSourceTreeView* m_sourceTree = nullptr;
  CLocationTreeView* m_ftpTree = nullptr;
  CDestTreePanel* m_localPanel = nullptr;
  CDestTreePanel* m_networkPanel = nullptr;
  CDestTreePanel* m_opticalPanel = nullptr;
};

class GalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_fileTypes = UseDesktopFileTypes();
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("LOCATIONS_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        // Answered on the main thread, with a bounded wait.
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
  std::shared_ptr<CLocationFileTypes> m_fileTypes;
  vaultdesk::LocalLineServer m_hook;
};

}  // namespace gallery

wxIMPLEMENT_APP_NO_MAIN(gallery::GalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
