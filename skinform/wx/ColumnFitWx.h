// A list's columns fitted to it (FitColumns) each time it is resized or
// given other rows, and widened where new rows need it: every title and the
// top rows' texts shown whole where the list has the room. Main thread only.
#pragma once

#include "skinform/core/GrowLayout.h"

#include <wx/dataview.h>
#include <wx/weakref.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace skinform {

class CColumnFitter {
 public:
  // `widths`: the columns' own widths, one for each column appended (the
  // toolkit answers 0 for a width until the list is on the screen).
  CColumnFitter(wxDataViewCtrl& list, std::vector<int> widths) : m_list(&list), m_plan(std::move(widths)) {
    list.Bind(wxEVT_SIZE, &CColumnFitter::OnSize, this);
  }
  ~CColumnFitter() {
    if (wxDataViewCtrl* list = m_list.get()) list->Unbind(wxEVT_SIZE, &CColumnFitter::OnSize, this);
  }
  CColumnFitter(const CColumnFitter&) = delete;
  CColumnFitter& operator=(const CColumnFitter&) = delete;

  // After rows were added or changed (ColumnFitPlan says how far they are
  // fitted).
  void RowsChanged() { Refit(true); }
  // After the list was given other rows (another folder's): the whole fit,
  // as after a resize, so that a listing's widths depend on it alone and not
  // on the listings shown before it or on when the list first had a size.
  void RowsReplaced() { Refit(false); }

  void Refit(bool rowsChanged = false) {
    wxDataViewCtrl* list = m_list.get();
    if (!list || list->GetColumnCount() != m_plan.Columns()) return;
    const unsigned count = list->GetColumnCount();
    bool rows = false;
    const std::vector<int> needed = Needed(*list, &rows);
    std::vector<int> now(count);
    for (unsigned i = 0; i < count; ++i) now[i] = list->GetColumn(i)->GetWidth();
    const std::vector<int> widths = m_plan.Fit(list->GetClientSize().x, now, needed, rows, rowsChanged);
    for (unsigned i = 0; i < widths.size(); ++i)
      if (widths[i] != now[i]) list->GetColumn(i)->SetWidth(widths[i]);
  }

 private:
  void OnSize(wxSizeEvent& event) {
    event.Skip();
    const int width = m_list ? m_list->GetClientSize().x : 0;
    if (width == m_width) return;
    m_width = width;
    Refit();
  }
  // Each column's title and its top rows' texts, with the room of the
  // toolkit's cell padding, the icon and the expander.
  static std::vector<int> Needed(wxDataViewCtrl& list, bool* anyRow) {
    const unsigned count = list.GetColumnCount();
    std::vector<int> needed(count, 0);
    const int pad = list.FromDIP(20), icon = list.FromDIP(20);
    for (unsigned i = 0; i < count; ++i)
      needed[i] = list.GetTextExtent(list.GetColumn(i)->GetTitle()).x + pad;
    wxDataViewModel* model = list.GetModel();
    if (!model) return needed;
    wxDataViewItemArray rows;
    if (auto* flat = dynamic_cast<wxDataViewVirtualListModel*>(model)) {
      const unsigned n = std::min(flat->GetCount(), 64u);
      for (unsigned r = 0; r < n; ++r) rows.push_back(flat->GetItem(r));
    } else {
      // A tree's top rows and their children (a disk and its volumes).
      wxDataViewItemArray top;
      model->GetChildren(wxDataViewItem(), top);
      for (const wxDataViewItem& item : top) {
        if (rows.size() >= 64) break;
        rows.push_back(item);
        wxDataViewItemArray children;
        model->GetChildren(item, children);
        for (const wxDataViewItem& child : children)
          if (rows.size() < 64) rows.push_back(child);
      }
    }
    *anyRow = !rows.empty();
    for (const wxDataViewItem& row : rows) {
      for (unsigned i = 0; i < count; ++i) {
        wxDataViewColumn* column = list.GetColumn(i);
        wxVariant value;
        model->GetValue(value, row, column->GetModelColumn());
        wxString text;
        int extra = pad;
        if (value.GetType() == "wxDataViewIconText") {
          wxDataViewIconText t;
          t << value;
          text = t.GetText();
          extra += icon;
        } else if (value.GetType() == "wxDataViewCheckIconText") {
          wxDataViewCheckIconText t;
          t << value;
          text = t.GetText();
          extra += 2 * icon;
        } else if (value.GetType() == "string") {
          text = value.GetString();
        }
        if (column == list.GetExpanderColumn()) extra += icon;
        if (!text.empty()) needed[i] = std::max(needed[i], list.GetTextExtent(text).x + extra);
      }
    }
    return needed;
  }

  wxWeakRef<wxDataViewCtrl> m_list;
  ColumnFitPlan m_plan;
  int m_width = -1;
};

}  // namespace skinform
