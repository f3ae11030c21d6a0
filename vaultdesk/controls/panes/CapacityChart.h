// The capacity cylinder, drawn from CapacityChartModel's primitives through
// a buffered device context. The percentage is its accessible name.
#pragma once

#include "vaultdesk/shell/CapacityChartModel.h"

#include <wx/window.h>

namespace vaultdesk {

class CCapacityChart : public wxWindow {
 public:
  CCapacityChart(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                 const wxString& name = "capacity-chart");
  // Colours as 0x00BBGGRR values; no redraw.
  void SetColors(unsigned first, unsigned second) { m_model.SetColors(first, second); }
  void SetRange(int lower, int upper) { m_model.SetRange(lower, upper); }
  void SetPos(int position);
  const CapacityChartModel& Model() const { return m_model; }

 private:
  void OnPaint(wxPaintEvent&);
  CapacityChartModel m_model;
};

}  // namespace vaultdesk
