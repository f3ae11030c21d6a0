// A disk map as a native list: a wxDataViewCtrl whose rows are the map's
// rows (the root, its partitions or disks below it), each with a tick mark
// (partly ticked for a root with some rows ticked) and its second text in a
// column of its own. A click on a mark, or Space on a row, ticks the row as
// a click on the drawn tick does. Main thread only.
#pragma once

#include "vaultdesk/restore/image/DiskMaps.h"
#include "skinform/wx/ColumnFitWx.h"

#include <wx/dataview.h>

#include <memory>

namespace vaultdesk::restore {

class CDiskMapListWx : public wxDataViewCtrl {
 public:
  CDiskMapListWx(wxWindow* parent, CDiskMapBase& map, const wxPoint& at, const wxSize& size);
  ~CDiskMapListWx() override;

  CDiskMapBase& Logic() { return m_map; }
  // The rows' ticks changed: draw them again.
  void RefreshMarks();
  wxDataViewItem ItemOf(const CDiskLayoutItem* row) const { return wxDataViewItem(const_cast<CDiskLayoutItem*>(row)); }

  class Model;

 private:
  CDiskMapBase& m_map;
  wxObjectDataPtr<Model> m_model;
  std::unique_ptr<skinform::CColumnFitter> m_fit;
};

// Text extents in the maps' two bold sans-serif fonts (13 and 14 pixels).
class CMapTextMeasurerWx : public ITextMeasurer {
 public:
  explicit CMapTextMeasurerWx(wxWindow& window);
  int TextWidth(const CString& text, int font) const override;
  int TextHeight(int font) const override;

 private:
  wxWindow& m_window;
  wxFont m_fonts[2];
};

wxString MapText(const CString& text);

}  // namespace vaultdesk::restore
