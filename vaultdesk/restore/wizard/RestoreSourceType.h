// Step 1's strip of set kinds without a GUI toolkit: the picture buttons
// 5776 (file backup sets), 5781 (image backups) and the always hidden 5777,
// one of them marked; a click on a marked button sets the container's
// source mode and shows step 1 with the matching source page. Main thread
// only.
#pragma once

#include "vaultdesk/restore/wizard/RestoreWizard.h"

#include <functional>

namespace vaultdesk::restore {

inline constexpr int kFileSetsButtonId = 5776;
inline constexpr int kImageSetsButtonId = 5781;
inline constexpr int kSpareKindButtonId = 5777;

class CRestoreSourceTypeLogic : public CRestoreSourceTypeView {
  KEEPLINE_VIEW_CLASS(CRestoreSourceTypeLogic, CRestoreSourceTypeView)

 public:
  // `showSourceStep` is the container's ShowSourceTypeStep.
  CRestoreSourceTypeLogic(IRestorePageHost& host, std::function<void()> showSourceStep)
      : m_host(host), m_showSourceStep(std::move(showSourceStep)) {}

  // First display: the button of the container's mode marked and acted on.
  void OnInitialUpdate();
  // A button's click; `marked` whether it is marked now.
  void OnClicked(int id, bool marked);
  int MarkedButton() const { return m_marked; }
  // Told when the mark moved, for the view to draw.
  std::function<void(int id)> onMarkChanged;

  void SelectFileSets() override;
  void SelectImageSets() override;
  void Reset() override;

 private:
  void Mark(int id);

  IRestorePageHost& m_host;
  std::function<void()> m_showSourceStep;
  int m_marked = kFileSetsButtonId;
};

}  // namespace vaultdesk::restore
