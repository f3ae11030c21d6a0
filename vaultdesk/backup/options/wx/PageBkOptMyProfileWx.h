// The profile items page as a window: the folder tree (a wxDataViewCtrl
// over the folder tree control's model, filled as folders open) beside
// the list of profile items (a wxDataViewListCtrl with each item's icon
// and name) and the add, remove and standard-items buttons. It implements
// the page's controls by id over these native controls and forwards every
// command to CPageBkOptMyProfile; nothing here decides anything.
#pragma once

#include "platform/resources/DialogLayouts.h"
#include "vaultdesk/app/PageBases.h"
#include "vaultdesk/backup/options/PageBkOptMyProfile.h"

#include <wx/dataview.h>

#include <map>
#include <memory>

namespace vaultdesk::options {

class CFolderTreeModelWx;

class CPageBkOptMyProfileWx : public vaultdesk::CBasePropertyPage, public IProfileFolderSelection {
 public:
  // `page` is the controller (not owned); `helper` its shell helper.
  CPageBkOptMyProfileWx(CPageBkOptMyProfile& page, CShellHelper& helper);
  ~CPageBkOptMyProfileWx() override;

  // Once the sheet made the page: the tree and list replace their places
  // in the layout and the controller fills them. Runs on first show too.
  void InitPage();
  bool KillActive() { return m_page.OnKillActive(*m_controls); }
  void Apply() { m_page.OnApply(*m_controls); }
  IOptionPageControls& Controls() { return *m_controls; }

  wxDataViewCtrl* FolderTree() const { return m_tree; }
  wxDataViewListCtrl* ItemList() const { return m_list; }

  // IProfileFolderSelection
  const ShellItemRecord* SelectedFolder() override;

  // The layout built in code.
  static const DialogTemplate& PageLayout();

 private:
  class ControlsById;
  friend class ControlsById;
  wxWindow* Find(int id) const;
  void FillList(const std::vector<CString>& items);

  CPageBkOptMyProfile& m_page;
  CShellHelper& m_helper;
  wxDataViewCtrl* m_tree = nullptr;
  wxDataViewListCtrl* m_list = nullptr;
  wxObjectDataPtr<CFolderTreeModelWx> m_treeModel;
  std::map<int, wxBitmapBundle> m_icons;
  std::unique_ptr<IOptionPageControls> m_controls;
  bool m_initialised = false;
};

}  // namespace vaultdesk::options
