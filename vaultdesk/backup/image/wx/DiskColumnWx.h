// One disk column of the image pages as a native list: a wxDataViewCtrl
// whose rows are the column's entries (the disk, its volumes below it),
// each with a check mark (partly checked for a disk with some volumes) and
// its second text in a column of its own. A click on a mark, or Space on
// a row, acts as a click on the entry's check icon. Main thread only.
#pragma once

#include "vaultdesk/backup/image/DiskLayoutCtrl.h"

#include "skinform/wx/ColumnFitWx.h"

#include <wx/dataview.h>

#include <memory>

namespace vaultdesk::backup {

class CDiskColumnWx : public wxDataViewCtrl {
 public:
  CDiskColumnWx(wxWindow* parent, CDiskLayoutCtrl& column, const wxPoint& at, const wxSize& size);
  ~CDiskColumnWx() override;

  CDiskLayoutCtrl& Logic() { return m_column; }
  // The entries' marks changed: draw them again.
  void RefreshMarks();
  // Where the entry's row is on the screen; empty when not shown.
  wxRect ScreenRectOf(const CDiskLayoutItem* item);
  wxDataViewItem ItemOf(const CDiskLayoutItem* item) const {
    return wxDataViewItem(const_cast<CDiskLayoutItem*>(item));
  }

 public:
  class Model;

 private:
  CDiskLayoutCtrl& m_column;
  wxObjectDataPtr<Model> m_model;
  std::unique_ptr<skinform::CColumnFitter> m_fit;
};

}  // namespace vaultdesk::backup
