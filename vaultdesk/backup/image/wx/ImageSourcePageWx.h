// The image source page's window: the caption, a header over the hard
// disks and one over the removable drives, and one native list per column
// (a wxDataViewCtrl: the disk row with its volumes below it, each with a
// check mark, keyboard and screen readers included), placed where the page
// logic puts its columns and scrolled as one. The logic lives in
// CWhatToBackupImgPage; this window only draws it and forwards checks.
// Main thread only.
#pragma once

#include "vaultdesk/backup/image/WhatToBackupImgPage.h"

#include <wx/scrolwin.h>

#include <memory>
#include <vector>

class wxStaticText;

namespace vaultdesk::backup {

class CDiskColumnWx;

class CImageSourcePageWx : public wxScrolledWindow {
 public:
  // Makes the page's logic on the context; the document finds it as the
  // image source view until the window goes.
  CImageSourcePageWx(wxWindow* parent, const BackupStepContext& context, DiskListingSource source = {});
  ~CImageSourcePageWx() override;

  CWhatToBackupImgPage& Page() { return *m_page; }
  // The native list of column i, or null.
  CDiskColumnWx* Column(std::size_t i) const { return i < m_columns.size() ? m_columns[i] : nullptr; }
  std::size_t ColumnCount() const { return m_columns.size(); }

 private:
  void Rebuild();
  void Changed();
  void DestroyWindows();
  // The columns' and titles' windows where the page's model has them now.
  void PlaceColumns();
  int ListHeight(const CDiskLayoutCtrl& column) const;

  std::unique_ptr<CWhatToBackupImgPage> m_page;
  std::unique_ptr<ITextMeasurer> m_measurer;
  wxStaticText* m_caption = nullptr;
  std::vector<wxWindow*> m_headers;
  std::vector<CDiskColumnWx*> m_columns;
};

// Registers the page's maker (kImageSourceId) with the backup page.
void RegisterBackupImagePageWx();

}  // namespace vaultdesk::backup
