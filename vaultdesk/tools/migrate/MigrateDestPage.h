// The migration wizard's destination page without a GUI toolkit: the kind
// combo (network folders or optical drives) rebuilds the destination tree of
// that kind, and the chosen destinations are the tree's chosen list, in the
// order the user gave them. The wx view draws the combo, the tree and the
// list and forwards the combo's changes and the tree's clicks.
#pragma once

#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestTreeModel.h"

#include <functional>
#include <memory>
#include <vector>

namespace platform {
class CDrive;
}

namespace vaultdesk::migrate {

inline constexpr UINT kTextDestTitle = 815;
inline constexpr int kIdDestKind = 6010;
inline constexpr UINT kTextNetworkFolders = 481;
inline constexpr UINT kTextOpticalDrives = 482;

class CMigrateDestPage {
 public:
  // `opticalDrives` answers the application's optical drives.
  explicit CMigrateDestPage(std::function<std::vector<platform::CDrive*>()> opticalDrives = {},
                            OpticalProbe probe = {});

  // The combo's index: 0 network folders, 1 optical drives; the tree of that
  // kind built anew (what was chosen in the other one is dropped). Command
  // 32786 chooses 0.
  void ChooseKind(int index);
  int Kind() const { return m_kind; }
  CDestTreeModel& Model() { return *m_model; }
  CDestSelection& Selection() { return m_selection; }

  bool ToggleItem(CLocationNode* node) { return m_model->ToggleItem(node); }
  std::vector<CLocationNode*> Chosen() const { return m_selection.GetChosen(); }
  // The chosen destinations' paths, blanks trimmed.
  std::vector<CString> ChosenPaths() const;

 private:
  std::function<std::vector<platform::CDrive*>()> m_opticalDrives;
  OpticalProbe m_probe;
  CDestSelection m_selection;
  std::unique_ptr<CDestTreeModel> m_model;
  int m_kind = 0;
};

}  // namespace vaultdesk::migrate
