// A test frame for the image source page: the page's window over the disk
// and drive tables of the machine root it is started in. With
// IMAGE_GALLERY_HOOK set to a socket path it answers the window test:
//   COLUMNS          per column "<list name>:<mark of each row>" (0 unchecked,
//                    1 checked, 2 partly), "\x1e" after each
//   CHOSEN           "disks <n ...> volumes <path ...>"
//   BOX <col> <row>  "x y w h" on the screen of the row's cell; MISSING
//   FOCUS <col> <row>  selects the row and gives its list the keyboard focus
//   WHOLE <col>      chooses the column's whole disk, as an edited job does
//   PAGE             the page window's name and FOUND when the document finds its view
//   REFRESH          the refresh command, as the menu sends it
#include "jobdef/document/Tarvik32Doc.h"
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/backup/image/wx/DiskColumnWx.h"
#include "vaultdesk/backup/image/wx/ImageSourcePageWx.h"
#include "vaultdesk/backup/wx/BackupPagesWx.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <cstdlib>
#include <memory>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::backup;

class GalleryHost : public IBackupPageHost {
 public:
  void GoToStep(int) override {}
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }
};

int MarkOf(const CDiskLayoutCtrl& column, const CDiskLayoutItem& entry) {
  if (entry.kind == kItemKindDisk) return column.wholeDisk ? 1 : entry.state == kStatePartly ? 2 : 0;
  return entry.state == kStateChecked ? 1 : 0;
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Image source gallery", wxDefaultPosition, wxSize(1000, 640)) {
    m_host.wizardMode = kModeNewImage;
    // Made as the backup page makes it: through the maker the page registers.
    RegisterBackupImagePageWx();
    const BackupStepMaker* maker = FindBackupStepMaker(kImageSourceId);
    const BackupStepWindow step = (*maker)(this, BackupStepContext{&m_doc, &m_host, nullptr, ""});
    m_page = dynamic_cast<CImageSourcePageWx*>(step.window);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_page, 1, wxEXPAND);
    SetSizer(sizer);
  }
  ~GalleryFrame() override { DestroyChildren(); }

  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "COLUMNS") {
      std::string out;
      for (std::size_t i = 0; i < m_page->ColumnCount(); ++i) {
        CDiskColumnWx* list = m_page->Column(i);
        out += list->GetName().utf8_string() + ":";
        for (const auto& disk : list->Logic().Root().children) {
          out += std::to_string(MarkOf(list->Logic(), *disk));
          for (const auto& part : disk->children) out += std::to_string(MarkOf(list->Logic(), *part));
        }
        out += "\x1e";
      }
      return out.empty() ? "NONE" : out;
    }
    if (verb == "PAGE") {
      // The page's window name, and whether the document finds its view.
      const bool found = m_doc.GetWhatToBackupImgView() == &m_page->Page();
      return m_page->GetName().utf8_string() + (found ? " FOUND" : " LOST");
    }
    if (verb == "REFRESH") {
      wxCommandEvent command(wxEVT_MENU, static_cast<int>(kCmdRefreshPage));
      m_page->GetEventHandler()->ProcessEvent(command);
      return "OK";
    }
    if (verb == "CHOSEN") {
      std::vector<int> disks;
      std::vector<CLocationNode*> volumes;
      m_page->Page().GetSelectedDisks(disks);
      m_page->Page().GetSelectedVolumes(volumes);
      std::string out = "disks";
      for (int d : disks) out += " " + std::to_string(d);
      out += " volumes";
      for (auto* v : volumes) out += " " + platform::ToUtf8(v->GetPath().GetString());
      return out;
    }
    std::size_t col = 0, row = 0;
    in >> col >> row;
    CDiskColumnWx* list = m_page->Column(col);
    if (!list) return "MISSING";
    if (verb == "WHOLE") {
      list->Logic().SelectAll(true);
      m_page->Page().OnSelectionChanged(list->Logic());
      return "OK";
    }
    const CDiskLayoutItem* entry = RowOf(list->Logic(), row);
    if (!entry) return "MISSING";
    if (verb == "BOX") {
      list->EnsureVisible(list->ItemOf(entry));
      const wxRect r = list->ScreenRectOf(entry);
      if (r.IsEmpty()) return "MISSING";
      return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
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
  static const CDiskLayoutItem* RowOf(const CDiskLayoutCtrl& column, std::size_t row) {
    if (column.Root().children.empty()) return nullptr;
    const CDiskLayoutItem* disk = column.Root().children[0].get();
    if (row == 0) return disk;
    return row - 1 < disk->children.size() ? disk->children[row - 1].get() : nullptr;
  }

  CTarvik32Doc m_doc;
  GalleryHost m_host;
  CImageSourcePageWx* m_page = nullptr;
};

class ImageSourceGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("IMAGE_GALLERY_HOOK"); hook && *hook) {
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

wxIMPLEMENT_APP_NO_MAIN(gallery::ImageSourceGalleryApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
