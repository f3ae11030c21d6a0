// The checked list as a native list (wxDataViewCtrl: a GtkTreeView that
// screen readers and the keyboard reach) with a check column and a text
// column, over CheckedListModel. Checking a box selects that entry alone.
#pragma once

#include "vaultdesk/shell/CheckedListModel.h"

#include <wx/dataview.h>

#include <string>
#include <vector>

namespace vaultdesk {

class CCheckedListCtrl : public wxDataViewListCtrl {
  wxDECLARE_CLASS(CCheckedListCtrl);

 public:
  // `name` is also what screen readers call the list.
  CCheckedListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                   const wxString& name = "checked-list");

  int AddUniqueItem(const std::string& text) { return m_model.AddUniqueItem(text); }
  void SetItems(const std::vector<std::string>& all, const std::vector<std::string>& checked) {
    m_model.SetItems(all, checked);
  }
  void GetItems(std::vector<std::string>& all, std::vector<std::string>& checked) const {
    m_model.GetItems(all, checked);
  }
  int GetSelectedIndex() const { return m_model.GetSelectedIndex(); }
  int DeleteSelected() { return m_model.DeleteSelected(); }
  void Clear() { m_model.Clear(); }
  // Entry `index` alone selected and focused (-1: none selected).
  void SelectOnly(int index);
  const CheckedListModel& Model() const { return m_model; }
  // The check box of row `row`, in this control's client coordinates.
  wxRect CheckBoxRect(int row) const;

 private:
  void Sync();
  void OnValueChanged(wxDataViewEvent&);
  void OnSelectionChanged(wxDataViewEvent&);

  CheckedListModel m_model;
  bool m_syncing = false;
};

}  // namespace vaultdesk
