// The thin wx views of a backup's contents: the catalogue's folder tree as a
// native wxDataViewCtrl over a lazy model (an item's folders are asked of
// the controller when the control needs them, sorted once there) and the
// file list as a virtual list (row i is child i of the selected folder).
// Both only draw and forward clicks, keys and menu commands to CBakDirView
// and CBakFileView, which decide.
#pragma once

#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/LocationTree.h"
#include "skinform/wx/ColumnFitWx.h"

#include <wx/dataview.h>

#include <memory>
#include <vector>

class CBakDirViewWx : public wxDataViewCtrl, public IBakTreeControl {
 public:
  CBakDirViewWx(wxWindow* parent, CBakDirView& tree, const wxString& title);
  ~CBakDirViewWx() override;

  // IBakTreeControl.
  void DeleteAllItems() override;
  void InsertRootItems(const std::vector<CLocationNode*>& computers) override;
  void InsertChildItems(CLocationNode* parent, const std::vector<CLocationNode*>& folders) override;
  void ExpandItem(CLocationNode* node) override;
  void SelectItem(CLocationNode* node) override;
  void RefreshItem(CLocationNode* node) override;

  // The screen rectangle of the node's row, for the window tests.
  wxRect NodeScreenRect(CLocationNode* node);

 private:
  class Model;
  void ShowMenu();

  CBakDirView& m_tree;
  wxObjectDataPtr<Model> m_model;
  bool m_redrawQueued = false;
  // The items whose boxes changed since the last redraw.
  std::vector<CLocationNode*> m_changed;
};

class CBakFileViewWx : public wxDataViewCtrl, public IBakListControl {
 public:
  CBakFileViewWx(wxWindow* parent, CBakFileView& list, const wxString& title);
  ~CBakFileViewWx() override;

  // IBakListControl.
  void SetRowCount(std::size_t rows) override;
  void RefreshRows() override;
  void SetRowSelected(std::size_t row, bool selected, bool focused) override;
  void FocusList() override;

  // The screen rectangle of a row's first cell, for the window tests.
  wxRect RowScreenRect(std::size_t row);

 private:
  class Model;
  void ShowMenu();

  CBakFileView& m_list;
  wxObjectDataPtr<Model> m_model;
  std::unique_ptr<skinform::CColumnFitter> m_fit;
};
