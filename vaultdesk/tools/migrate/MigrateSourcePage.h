// The migration wizard's source page without a GUI toolkit: the folder tree
// (this computer with its fixed drives, sub-folders listed when a node is
// opened) where one folder at a time is checked, and the list of the
// backup-set files in the folder last selected. The wx view draws the tree
// and the list and forwards clicks, opened nodes and selections.
#pragma once

#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestTreeModel.h"

#include <memory>
#include <vector>

namespace vaultdesk::migrate {

inline constexpr UINT kTextSourceTitle = 814;

// One backup-set file of the selected folder as the list shows it.
struct SetFileRow {
  CString name;
  CString size;  // FormatByteSize
  CString date;  // FormatNodeDate
  CString path;
  bool checked = false;  // shown checked when its folder is the checked one
};

class CMigrateSourcePage {
 public:
  CMigrateSourcePage();

  // The tree built anew (command 32786 too): nothing checked, the list empty.
  void Rebuild();
  CDestSelection& Selection() { return m_selection; }
  CLocationNode* Root() const { return m_selection.GetRoot(); }
  bool HasChildren(CLocationNode* node) { return m_model.HasChildren(node); }
  int Expand(CLocationNode* node) { return m_model.Expand(node); }

  // A click on a node's box: the node becomes the only checked folder (its
  // ancestors partly checked), or, checked already, nothing is checked.
  // False for a node that takes no mark (the computer).
  bool ToggleItem(CLocationNode* node);
  CLocationNode* CheckedFolder() const { return m_checked; }
  // The checked folder's path; empty when none is checked.
  CString SourceFolder() const;

  // The user selected a folder: its "*.qbf", "*.QBS" and "*.qpf" files are
  // listed, in that order.
  void SelectFolder(CLocationNode* node);
  CLocationNode* SelectedFolder() const { return m_selected; }
  const std::vector<SetFileRow>& Files() const { return m_files; }

 private:
  void Uncheck(CLocationNode* node);

  CDestSelection m_selection;
  CDestTreeModel m_model;
  CLocationNode* m_checked = nullptr;
  CLocationNode* m_selected = nullptr;
  std::vector<SetFileRow> m_files;
};

}  // namespace vaultdesk::migrate
