// The image restore pages' windows: the partition target page (window id
// 143) and the disk target page (1412), each a scrolled window with a
// native list per disk map; the image set panel's window, for the restore
// source page to host. RegisterImageRestorePagesWx() registers the two
// pages with the restore page. Main thread only.
#pragma once

#include "vaultdesk/restore/image/ImageSetPanel.h"
#include "vaultdesk/restore/image/ImageTargetPages.h"
#include "vaultdesk/restore/wx/RestorePagesWx.h"

#include <wx/event.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>

#include <memory>
#include <vector>

class wxStaticText;

namespace vaultdesk::restore {

class CDiskMapListWx;
class CMapTextMeasurerWx;

// A map's ticks changed; a map's height changed (the page scrolls anew).
wxDECLARE_EVENT(EVT_DISK_MAP_SELECTION, wxCommandEvent);
wxDECLARE_EVENT(EVT_DISK_MAP_HEIGHT, wxCommandEvent);

// What both page windows share: the caption, the labels, the lists.
class CImageTargetWindowBase : public wxScrolledWindow {
 public:
  CImageTargetWindowBase(wxWindow* parent, int id);
  ~CImageTargetWindowBase() override;
  const std::vector<CDiskMapListWx*>& Lists() const { return m_lists; }

 protected:
  void RebuildWindows(const std::vector<CDiskMapBase*>& maps, const CImageTargetLayout& layout);
  void DestroyWindows();
  void RefreshMarks();

  std::unique_ptr<CMapTextMeasurerWx> m_measurer;
  wxStaticText* m_caption = nullptr;
  std::vector<wxWindow*> m_labels;
  std::vector<CDiskMapListWx*> m_lists;
};

class CImageTargetPartitionPageWx : public CImageTargetWindowBase {
 public:
  CImageTargetPartitionPageWx(wxWindow* parent, const RestoreStepContext& context,
                              std::unique_ptr<IImageTargetDisks> disks = nullptr);
  ~CImageTargetPartitionPageWx() override;
  CImageTargetPartitionPage& Page() { return *m_page; }

 private:
  void Rebuild();
  std::unique_ptr<IImageTargetDisks> m_disks;
  std::unique_ptr<CImageTargetPartitionPage> m_page;
};

class CImageTargetDiskPageWx : public CImageTargetWindowBase {
 public:
  CImageTargetDiskPageWx(wxWindow* parent, const RestoreStepContext& context, std::function<CString()> imagePath,
                         std::unique_ptr<IImageTargetDisks> disks = nullptr);
  ~CImageTargetDiskPageWx() override;
  CImageTargetDiskPage& Page() { return *m_page; }

 private:
  void Rebuild();
  std::unique_ptr<IImageTargetDisks> m_disks;
  std::unique_ptr<CImageTargetDiskPage> m_page;
};

// The image set panel's map as a native list, placed by the hosting page.
class CImageSetPanelWx : public wxPanel {
 public:
  CImageSetPanelWx(wxWindow* parent, ImageSetPanelEnvironment environment);
  ~CImageSetPanelWx() override;
  CImageSetPanel& Panel() { return *m_panel; }
  const std::vector<CDiskMapListWx*>& Lists() const { return m_lists; }

 private:
  void Rebuild();
  std::unique_ptr<CMapTextMeasurerWx> m_measurer;
  std::unique_ptr<CImageSetPanel> m_panel;
  std::vector<CDiskMapListWx*> m_lists;
};

// The source page's selected image for the disk page; empty: none.
using SelectedImageSource = std::function<CString()>;
void RegisterImageRestorePagesWx(SelectedImageSource selectedImage = nullptr);

}  // namespace vaultdesk::restore
