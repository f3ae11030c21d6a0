// The contents views' side of browse_views.sh: opens a set through
// libAuxcore.so (beside this program) in the real wx views on the display
// in DISPLAY, and prints, one a line:
//   catalog_<n>_first_level_s <t>   ExportGetCatalog and LoadCatalogTree
//                                   until the first level is drawn
//   catalog_<n>_expand_max_s <t>    then every folder opened in turn, the
//                                   slowest until it is drawn
//   catalog_<n>_folders <count>     how many folders were opened
// where <n> is the number of files in the set.
//
//   browse_contents_bench SET [LIBAUXCORE]
#include "vaultdesk/locations/wx/BackupContentsWx.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

class BenchApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 2) {
      std::fprintf(stderr, "usage: browse_contents_bench SET [LIBAUXCORE]\n");
      return false;
    }
    m_set = argv[1].utf8_string();
    if (argc > 2) m_library = argv[2].utf8_string();
    m_tree.SetCheckModel(&m_model);
    m_model.SetObserver(&m_tree);
    m_tree.SetFileView(&m_list);
    m_list.SetDirView(&m_tree);
    m_frame = new wxFrame(nullptr, wxID_ANY, "Backup contents bench", wxPoint(0, 0), wxSize(900, 600));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_treeView = new CBakDirViewWx(m_frame, m_tree, "Backup contents");
    m_listView = new CBakFileViewWx(m_frame, m_list, "Files");
    row->Add(m_treeView, 1, wxEXPAND);
    row->Add(m_listView, 2, wxEXPAND);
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
    AuxcoreCatalogCalls calls;
    CString why;
    if (!LoadAuxcoreCatalogCalls(m_library, &calls, &why)) {
      std::fprintf(stderr, "%s\n", platform::ToUtf8(why.str()).c_str());
      return Finish(true);
    }
    const auto start = std::chrono::steady_clock::now();
    if (OpenSetContents(calls, CString(platform::FromUtf8(m_set)), m_tree) != 0) {
      std::fprintf(stderr, "the set's catalogue could not be read\n");
      return Finish(true);
    }
    Draw();
    const double first = Since(start);
    // Every folder in tree order, each opened (its parents are already).
    std::vector<CLocationNode*> folders;
    std::vector<CLocationNode*> stack(m_tree.TreeChildren(nullptr).rbegin(), m_tree.TreeChildren(nullptr).rend());
    double slowest = 0;
    std::size_t opened = 0;
    while (!stack.empty()) {
      CLocationNode* node = stack.back();
      stack.pop_back();
      const auto t = std::chrono::steady_clock::now();
      m_treeView->ExpandItem(node);
      Draw();
      slowest = std::max(slowest, Since(t));
      ++opened;
      const auto& children = m_tree.TreeChildren(node);
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    const std::size_t files = m_tree.GetCatalogNodes().size();
    std::printf("catalog_%zu_first_level_s %.4f\n", files, first);
    std::printf("catalog_%zu_expand_max_s %.4f\n", files, slowest);
    std::printf("catalog_%zu_folders %zu\n", files, opened);
    std::fflush(stdout);
    Finish(false);
  }

  void Finish(bool failed) {
    m_failed = failed;
    m_frame->Destroy();
    ExitMainLoop();
  }

  std::string m_set;
  std::string m_library;
  CCheckTreeModel m_model;
  CBakDirView m_tree;
  CBakFileView m_list;
  wxFrame* m_frame = nullptr;
  CBakDirViewWx* m_treeView = nullptr;
  CBakFileViewWx* m_listView = nullptr;
  bool m_failed = false;
};

wxIMPLEMENT_APP_NO_MAIN(BenchApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
