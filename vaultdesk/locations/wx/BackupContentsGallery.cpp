// A test frame for the contents views: the folder tree and file list of
// the set named in BROWSE_GALLERY_SET (a Windows path under the machine
// root), read through the libAuxcore.so named in BROWSE_GALLERY_AUXCORE.
// With BROWSE_GALLERY_HOOK set to a socket path it answers the window test:
//   LOADED              the load's result ("0", "-1"), PENDING before it
//   ITEMS <path>        the tree items below the node, "\x1e" after each
//   EXPAND <path>       opens the node's item
//   SELECT <path>       selects the node's item (the list shows its children)
//   ROWS                the list's rows: "image|name|size|type|date"
//   ROWRECT <row>       "x y w h" of the row's first cell on the screen
//   STATE <path>        the node's state image
//   ITEMRECT <path>     "x y w h" of the node's tree row on the screen
// A path is a node's path (a computer's name for a computer).
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/locations/wx/BackupContentsWx.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

CLocationNode* FindByPath(CLocationNode* root, const std::string& path) {
  std::vector<CLocationNode*> stack{root};
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    const std::string own = at->GetKind() == CLocationNode::kKindComputer ? U8(at->Name()) : U8(at->GetPath());
    if (at != root && own == path) return at;
    for (const auto& child : at->Children()) stack.push_back(child.get());
  }
  return nullptr;
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Backup contents gallery", wxPoint(10, 10), wxSize(900, 560)) {
    m_tree.SetCheckModel(&m_model);
    m_model.SetObserver(&m_tree);
    m_tree.SetFileView(&m_list);
    m_list.SetDirView(&m_tree);
    auto* panel = new wxPanel(this);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_treeView = new CBakDirViewWx(panel, m_tree, "Backup contents");
    m_listView = new CBakFileViewWx(panel, m_list, "Files of the folder");
    row->Add(m_treeView, 1, wxEXPAND | wxALL, 4);
    row->Add(m_listView, 2, wxEXPAND | wxALL, 4);
    panel->SetSizer(row);
  }

  void Load() {
    AuxcoreCatalogCalls calls;
    CString why;
    const char* library = std::getenv("BROWSE_GALLERY_AUXCORE");
    const char* set = std::getenv("BROWSE_GALLERY_SET");
    if (!LoadAuxcoreCatalogCalls(library ? library : "", &calls, &why)) {
      std::fprintf(stderr, "message: %s\n", U8(why).c_str());
      m_loaded = "-1";
      return;
    }
    const int rc = OpenSetContents(calls, CString(platform::FromUtf8(set ? set : "")), m_tree);
    m_loaded = std::to_string(rc);
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, path;
    in >> verb;
    std::getline(in >> std::ws, path);
    if (verb == "LOADED") return m_loaded.empty() ? "PENDING" : m_loaded;
    if (verb == "ROWS") {
      std::string rows;
      for (std::size_t r = 0; r < m_list.RowCount(); ++r) {
        rows += std::to_string(m_list.RowStateImage(r));
        for (int c = 0; c < 4; ++c) rows += "|" + U8(m_list.RowText(r, c));
        rows += "\x1e";
      }
      return rows.empty() ? "NONE" : rows;
    }
    if (verb == "ROWRECT") {
      const wxRect r = m_listView->RowScreenRect(static_cast<std::size_t>(std::atoi(path.c_str())));
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " + std::to_string(r.height);
    }
    CLocationNode* node = FindByPath(m_model.GetRoot(), path);
    if (!node) return "MISSING";
    if (verb == "ITEMS") {
      std::string items;
      for (CLocationNode* child : m_tree.TreeChildren(node)) items += U8(child->GetPath()) + "\x1e";
      return items.empty() ? "NONE" : items;
    }
    if (verb == "EXPAND") {
      m_treeView->ExpandItem(node);
      return "OK";
    }
    if (verb == "SELECT") {
      m_treeView->SelectItem(node);
      m_tree.OnSelectionChanged(node);
      return "OK";
    }
    if (verb == "STATE") return std::to_string(CBakDirView::StateImageOf(node));
    if (verb == "ITEMRECT") {
      const wxRect r = m_treeView->NodeScreenRect(node);
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " + std::to_string(r.height);
    }
    return "UNKNOWN";
  }

 private:
  CCheckTreeModel m_model;
  CBakDirView m_tree;
  CBakFileView m_list;
  CBakDirViewWx* m_treeView = nullptr;
  CBakFileViewWx* m_listView = nullptr;
  std::string m_loaded;
};

class BrowseGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    m_frame->CallAfter([this] { m_frame->Load(); });
    if (const char* hook = std::getenv("BROWSE_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::BrowseGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
