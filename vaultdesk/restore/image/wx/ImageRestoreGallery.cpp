// A test frame for the image restore pages: the partition target page and
// the disk target page over the disk and drive tables of the machine root it
// is started in, and the image set panel over the image engine library of
// $IMGCORE_FOLDER, each on a page of its own. The disk page takes $GALLERY_IMAGE as the
// image being restored. With IMAGE_RESTORE_GALLERY_HOOK set to a socket path
// it answers the window test:
//   SHOW <page>         shows page 0, 1 or 2
//   MAPS                per list of the tab "<name>:<tick of each row>", "\x1e" after each
//   TEXTS               per list its rows' two texts, "<text1>|<text2>;" each, "\x1e" after each list
//   TARGET              "partition <path> disk <number> <size>"
//   BOX <list> <row>    "x y w h" on the screen of the row's mark cell; MISSING
//   FOCUS <list> <row>  selects the row and gives its list the keyboard focus
//   SET <mode> <path>   shows an image set in the panel
//   PAGES               the pages' window names and FOUND when the document finds their views
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/UiServices.h"
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/restore/image/wx/DiskMapListWx.h"
#include "vaultdesk/restore/image/wx/ImageRestorePagesWx.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>

#include <cstdlib>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::restore;

class GalleryHost : public IRestorePageHost {
 public:
  void GoToStep(int step) override { currentStep = step; }
  CRestoreSourcePage* GetActiveSourceView() override { return nullptr; }
  int IsImageRestore() override { return 1; }
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Image restore gallery", wxDefaultPosition, wxSize(1060, 680)) {
    // Made as the restore page makes them: through the makers the pages register.
    const CString image(platform::FromUtf8(Env("GALLERY_IMAGE")).c_str());
    RegisterImageRestorePagesWx([image] { return image; });
    m_book = new wxSimplebook(this, wxID_ANY);
    const RestoreStepContext context{&m_doc, &m_host, nullptr, ""};
    m_partition = dynamic_cast<CImageTargetPartitionPageWx*>(
        (*FindRestoreStepMaker(RestoreStep::PartitionTarget))(m_book, context).window);
    m_book->AddPage(m_partition, "Partition target");
    m_disk = dynamic_cast<CImageTargetDiskPageWx*>((*FindRestoreStepMaker(RestoreStep::DiskTarget))(m_book, context).window);
    m_book->AddPage(m_disk, "Disk target");
    ImageSetPanelEnvironment env;
    env.document = &m_doc;
    env.programFolder = Env("IMGCORE_FOLDER");
    env.verifyPassword = [](const CString&) { return kIdOk; };
    m_panel = new CImageSetPanelWx(m_book, env);
    m_book->AddPage(m_panel, "Image set");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_book, 1, wxEXPAND);
    SetSizer(sizer);
  }
  ~GalleryFrame() override { DestroyChildren(); }

  const std::vector<CDiskMapListWx*>& Lists() const {
    const int tab = m_book->GetSelection();
    return tab == 0 ? m_partition->Lists() : tab == 1 ? m_disk->Lists() : m_panel->Lists();
  }

  static const CDiskLayoutItem* RowOf(CDiskMapBase& map, std::size_t row) {
    if (map.Roots().empty()) return nullptr;
    const CDiskLayoutItem* root = map.Roots()[0].get();
    if (row == 0) return root;
    return row - 1 < root->children.size() ? root->children[row - 1].get() : nullptr;
  }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "SHOW") {
      int tab = 0;
      in >> tab;
      m_book->SetSelection(static_cast<std::size_t>(tab));
      return "OK";
    }
    if (verb == "MAPS") {
      std::string out;
      for (CDiskMapListWx* list : Lists()) {
        out += list->GetName().utf8_string() + ":";
        for (const auto& root : list->Logic().Roots()) {
          out += std::to_string(root->state);
          for (const auto& child : root->children) out += std::to_string(child->state);
        }
        out += "\x1e";
      }
      return out.empty() ? "NONE" : out;
    }
    if (verb == "TEXTS") {
      std::string out;
      const auto texts = [&](const CDiskLayoutItem& row) {
        out += platform::ToUtf8(row.text1.GetString()) + "|" + platform::ToUtf8(row.text2.GetString()) + ";";
      };
      for (CDiskMapListWx* list : Lists()) {
        for (const auto& root : list->Logic().Roots()) {
          texts(*root);
          for (const auto& child : root->children) texts(*child);
        }
        out += "\x1e";
      }
      return out.empty() ? "NONE" : out;
    }
    if (verb == "TARGET") {
      CString partition;
      m_partition->Page().GetTargetPartition(partition);
      return "partition " + platform::ToUtf8(partition.GetString()) + " disk " +
             std::to_string(m_disk->Page().GetTargetDiskNumber()) + " " + std::to_string(m_disk->Page().GetTargetDiskSize());
    }
    if (verb == "PAGES") {
      const bool found = m_doc.GetRestoreImageTargetView() == &m_partition->Page() &&
                         m_doc.GetRestoreImageTargetHDView() == &m_disk->Page();
      return m_partition->GetName().utf8_string() + " " + m_disk->GetName().utf8_string() + (found ? " FOUND" : " LOST");
    }
    if (verb == "SET") {
      int mode = 0;
      std::string path;
      in >> mode >> path;
      m_panel->Panel().SetImage(CString(platform::FromUtf8(path).c_str()), mode);
      return "OK";
    }
    std::size_t index = 0, row = 0;
    in >> index >> row;
    if (index >= Lists().size()) return "MISSING";
    CDiskMapListWx* list = Lists()[index];
    const CDiskLayoutItem* entry = RowOf(list->Logic(), row);
    if (!entry) return "MISSING";
    if (verb == "BOX") {
      list->EnsureVisible(list->ItemOf(entry));
      const wxRect r = list->GetItemRect(list->ItemOf(entry), list->GetColumn(0));
      if (r.IsEmpty()) return "MISSING";
      const wxPoint at = list->GetMainWindow()->ClientToScreen(r.GetPosition());
      return std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height);
    }
    if (verb == "FOCUS") {
      list->Select(list->ItemOf(entry));
      list->SetFocus();
      return "OK";
    }
    return "UNKNOWN";
  }

 private:
  CTarvik32Doc m_doc;
  GalleryHost m_host;
  wxSimplebook* m_book = nullptr;
  CImageTargetPartitionPageWx* m_partition = nullptr;
  CImageTargetDiskPageWx* m_disk = nullptr;
  CImageSetPanelWx* m_panel = nullptr;
};

class ImageRestoreGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("IMAGE_RESTORE_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::ImageRestoreGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
