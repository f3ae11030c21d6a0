/*
 * Keeps a native two-column list and a CheckedListModel in step, with the model holding the state.
 * Model changes reach the rows through three callbacks set in the constructor, while the user's
 * clicks and selections reach the model through two event handlers. m_syncing is shared by both
 * directions: it is set while code alters the rows, so that the handlers ignore the events this
 * causes.
 */
#include "vaultdesk/controls/panes/CheckedListCtrl.h"

#include "vaultdesk/controls/panes/ControlAccess.h"

namespace vaultdesk {

wxIMPLEMENT_CLASS(CCheckedListCtrl, wxDataViewListCtrl);

CCheckedListCtrl::CCheckedListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                   const wxString& name)
    : wxDataViewListCtrl(parent, id, pos, size, wxDV_NO_HEADER | wxDV_HORIZ_RULES | wxDV_VERT_RULES | wxDV_MULTIPLE) {
  SetName(name);
#ifdef __WXGTK__
  // On GTK the tree view is a widget of its own inside the control, so it needs the name as well.
  SetWidgetAccessibleName(GtkGetTreeView(), name);
#endif
  AppendToggleColumn("", wxDATAVIEW_CELL_ACTIVATABLE, 28, wxALIGN_CENTER);
  AppendTextColumn("", wxDATAVIEW_CELL_INERT, 350, wxALIGN_LEFT);
  m_model.inserted = [this](int index) {
    wxVector<wxVariant> row;
    row.push_back(wxVariant(false));
    row.push_back(wxVariant(wxString::FromUTF8(m_model.Entries()[static_cast<size_t>(index)].text)));
    m_syncing = true;
    // The row is added at the end whatever the index, so rows match entries by number only as long
    // as new entries come last.
    AppendItem(row);
    m_syncing = false;
  };
  m_model.removed = [this](int index) {
    m_syncing = true;
    DeleteItem(static_cast<unsigned>(index));
    m_syncing = false;
  };
  m_model.changed = [this] { Sync(); };
  Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, &CCheckedListCtrl::OnValueChanged, this);
  Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &CCheckedListCtrl::OnSelectionChanged, this);
}

void CCheckedListCtrl::Sync() {
  m_syncing = true;
  const auto& entries = m_model.Entries();
  wxDataViewItemArray selected;
  for (size_t i = 0; i < entries.size(); ++i) {
    const unsigned row = static_cast<unsigned>(i);
    // Only boxes that differ are written, which spares the others a change event.
    if (GetToggleValue(row, 0) != entries[i].checked) SetToggleValue(entries[i].checked, row, 0);
    if (entries[i].selected) selected.push_back(RowToItem(static_cast<int>(row)));
  }
  SetSelections(selected);
  // The focus moves after the selection is set and still under m_syncing, so a selection event it
  // raises is not taken for the user's.
  if (m_model.Focus() >= 0) SetCurrentItem(RowToItem(m_model.Focus()));
  m_syncing = false;
}

void CCheckedListCtrl::OnValueChanged(wxDataViewEvent& event) {
  event.Skip();
  if (m_syncing || event.GetColumn() != 0) return;
  const int row = ItemToRow(event.GetItem());
  if (row < 0) return;
  // The toolkit has already flipped the box by now, so this passes the new state.
  m_model.OnCheckClicked(row, GetToggleValue(static_cast<unsigned>(row), 0));
}

void CCheckedListCtrl::OnSelectionChanged(wxDataViewEvent& event) {
  event.Skip();
  if (m_syncing) return;
  wxDataViewItemArray items;
  GetSelections(items);
  std::vector<int> rows;
  for (const wxDataViewItem& item : items) rows.push_back(ItemToRow(item));
  m_model.SetSelection(rows);
}

void CCheckedListCtrl::SelectOnly(int index) {
  m_model.SetSelection(index < 0 ? std::vector<int>{} : std::vector<int>{index});
  Sync();
  // The model gets the index as it is; only the move of the current item is limited to existing
  // rows.
  if (index >= 0 && index < GetItemCount()) SetCurrentItem(RowToItem(index));
}

wxRect CCheckedListCtrl::CheckBoxRect(int row) const {
  if (row < 0 || row >= GetItemCount()) return wxRect();
  return GetItemRect(RowToItem(row), GetColumn(0));
}

}  // namespace vaultdesk
