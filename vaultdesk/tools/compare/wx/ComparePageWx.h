// The compare page as native wx controls: the set's path, browse button and
// contents (the native tree and list of the backup contents views), the
// original or other location radios and the folder. CComparePage decides;
// this view draws and forwards, and runs the file and folder dialogs.
#pragma once

#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/wx/BackupContentsWx.h"
#include "vaultdesk/tools/compare/ComparePage.h"

#include <wx/panel.h>

#include <memory>

namespace vaultdesk::compare {

class CComparePageWx : public wxPanel {
 public:
  CComparePageWx(wxWindow* parent, IUiServices& ui, ComparePageServices services);
  ~CComparePageWx() override;

  // The main frame's step buttons: the page's step, with the browse button
  // moved beside the field it fills.
  void GoToStep(int step);
  CComparePage& Page() { return *m_page; }
  CBakDirView& Tree() { return m_tree; }
  CCheckTreeModel& Model() { return m_model; }
  CBakDirViewWx* TreeView() { return m_treeView; }
  options::CControlSetWx& Controls() { return *m_controls; }

 private:
  void Browse();
  // The browse button beside the field of the step.
  void PlaceBrowse();

  CCheckTreeModel m_model;
  CBakDirView m_tree;
  CBakFileView m_list;
  std::unique_ptr<options::CControlSetWx> m_controls;
  std::unique_ptr<CComparePage> m_page;
  wxPanel* m_contents = nullptr;
  CBakDirViewWx* m_treeView = nullptr;
  CBakFileViewWx* m_listView = nullptr;
};

}  // namespace vaultdesk::compare
