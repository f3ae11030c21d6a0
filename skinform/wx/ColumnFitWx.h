// A list's columns fitted to it (FitColumns) each time it is resized or
// given other rows, and widened where new rows need it: every title and the
// top rows' texts shown whole where the list has the room. A column whose
// edge a person drags keeps that width (ColumnFitPlan). Main thread only.
#pragma once

#include "skinform/core/GrowLayout.h"

#include <wx/dataview.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace skinform {

// The width the toolkit's header button of `column` asks to show its title
// whole (0 where the toolkit does not say).
inline int HeaderWidth(wxDataViewColumn& column) {
  using Button = void* (*)(void*);
  using Preferred = void (*)(void*, int*, int*);
  static const auto button = reinterpret_cast<Button>(::dlsym(RTLD_DEFAULT, "gtk_tree_view_column_get_button"));
  static const auto preferred = reinterpret_cast<Preferred>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_preferred_width"));
  void* widget = button && column.GetGtkHandle() ? button(column.GetGtkHandle()) : nullptr;
  if (!widget || !preferred) return 0;
  int least = 0, natural = 0;
  preferred(widget, &least, &natural);
  return natural;
}

// The room `column`'s title takes in the list's header: what the header
// asks, and never less than the text with the header's padding. A column
// narrower than that shows its title cut.
inline int TitleWidth(const wxDataViewCtrl& list, wxDataViewColumn& column) {
  return std::max(list.GetTextExtent(column.GetTitle()).x + list.FromDIP(20), HeaderWidth(column));
}

// What each column of `list` takes to show its title and its top rows'
// texts whole, with the room of the toolkit's cell padding, the icon and
// the expander; `anyRow`: whether the list has rows.
inline std::vector<int> ColumnTextWidths(wxDataViewCtrl& list, bool* anyRow = nullptr) {
  const unsigned count = list.GetColumnCount();
  std::vector<int> needed(count, 0);
  const int pad = list.FromDIP(20), icon = list.FromDIP(20);
  for (unsigned i = 0; i < count; ++i) needed[i] = TitleWidth(list, *list.GetColumn(i));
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
  if (anyRow) *anyRow = !rows.empty();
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

class CColumnFitter {
 public:
  // `widths`: the columns' own widths, one for each column appended (the
  // toolkit answers 0 for a width until the list is on the screen).
  CColumnFitter(wxDataViewCtrl& list, std::vector<int> widths) : m_list(&list), m_plan(std::move(widths)) {
    list.Bind(wxEVT_SIZE, &CColumnFitter::OnSize, this);
  }
  ~CColumnFitter() {
    if (wxDataViewCtrl* list = m_list.get()) {
      list->Unbind(wxEVT_SIZE, &CColumnFitter::OnSize, this);
      // The columns live on with the list: their handlers must not call a
      // fitter that is gone.
      static const auto disconnect =
          reinterpret_cast<void (*)(void*, unsigned long)>(::dlsym(RTLD_DEFAULT, "g_signal_handler_disconnect"));
      if (disconnect)
        for (const auto& watch : m_watches) disconnect(watch->column, watch->handler);
    }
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
    const std::vector<int> needed = ColumnTextWidths(*list, &rows);
    std::vector<int> now(count), titles(count);
    for (unsigned i = 0; i < count; ++i) {
      now[i] = list->GetColumn(i)->GetWidth();
      titles[i] = TitleWidth(*list, *list->GetColumn(i));
    }
    WatchDrags(*list);
    const std::vector<int> widths = m_plan.Fit(list->GetClientSize().x, now, needed, rows, rowsChanged, titles);
    m_set.resize(count);
    for (unsigned i = 0; i < widths.size(); ++i) {
      if (widths[i] == now[i]) continue;
      m_set[i] = widths[i];
      list->GetColumn(i)->SetWidth(widths[i]);
    }
  }

  // What a person's drag of a column's edge tells (the toolkit tells the
  // list nothing of it): `column` is now `width` wide.
  void ColumnWidthChanged(unsigned column, int width) {
    wxDataViewCtrl* list = m_list.get();
    if (!list || column + 1 >= list->GetColumnCount() || width <= 0) return;
    // The fitter's own width arriving, or a width change with no button
    // held over the list (the list resized, the last column filling it):
    // no drag. The last column is the toolkit's to fill, so only the
    // others are kept.
    if (column < m_set.size() && m_set[column] == width) return;
    if (!LeftHeld(*list)) return;
    m_plan.Dragged(column, width);
  }

 private:
  void OnSize(wxSizeEvent& event) {
    event.Skip();
    const int width = m_list ? m_list->GetClientSize().x : 0;
    if (width == m_width) return;
    m_width = width;
    Refit();
  }
  // Whether the left button is held, or was let go just now, as the list's
  // own events tell in their order: GTK gives a dragged column its width at
  // the next layout, after the move, and a busy program handles the last
  // moves and the release together, when the server's answer of where the
  // button is now says it is up. Without the events (another toolkit), the
  // pointer as it is now, over the list.
  bool LeftHeld(wxDataViewCtrl& list) const {
    if (m_eventsWatched)
      return m_pressed || std::chrono::steady_clock::now() - m_releasedAt < std::chrono::milliseconds(300);
    const wxMouseState mouse = wxGetMouseState();
    return mouse.LeftIsDown() && list.GetScreenRect().Contains(mouse.GetPosition());
  }
  // GTK's columns tell their new widths ("notify::width") when a person
  // drags an edge; watched once the list has all its columns.
  struct Watch {
    CColumnFitter* fitter;
    unsigned index;
    void* column;
    unsigned long handler;
  };
  void WatchDrags(wxDataViewCtrl& list) {
    if (!m_watches.empty()) return;
    using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
    using Width = int (*)(void*);
    static const auto connect = reinterpret_cast<Connect>(::dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    static const auto width = reinterpret_cast<Width>(::dlsym(RTLD_DEFAULT, "gtk_tree_view_column_get_width"));
    if (!connect || !width) return;
    static Width widthOf = width;
    for (unsigned i = 0; i < list.GetColumnCount(); ++i) {
      void* column = list.GetColumn(i)->GetGtkHandle();
      if (!column) continue;
      auto watch = std::make_unique<Watch>(Watch{this, i, column, 0});
      const auto notify = [](void* gtkColumn, void*, void* data) {
        auto* w = static_cast<Watch*>(data);
        w->fitter->ColumnWidthChanged(w->index, widthOf(gtkColumn));
      };
      watch->handler = connect(column, "notify::width",
                               reinterpret_cast<void (*)()>(static_cast<void (*)(void*, void*, void*)>(notify)),
                               watch.get(), nullptr, 0);
      m_watches.push_back(std::move(watch));
    }
#ifdef __WXGTK__
    // The tree view's button presses and releases, its header's among them.
    using EventType = int (*)(const void*);
    using EventButton = int (*)(const void*, unsigned*);
    static const auto typeOf = reinterpret_cast<EventType>(::dlsym(RTLD_DEFAULT, "gdk_event_get_event_type"));
    static const auto buttonOf = reinterpret_cast<EventButton>(::dlsym(RTLD_DEFAULT, "gdk_event_get_button"));
    void* view = list.GtkGetTreeView();
    if (!typeOf || !buttonOf || !view) return;
    constexpr int kButtonPress = 4, kButtonRelease = 7;  // GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE
    const auto event = [](void*, void* gdkEvent, void* data) -> int {
      auto* fitter = static_cast<Watch*>(data)->fitter;
      const int type = typeOf(gdkEvent);
      unsigned button = 0;
      if ((type != kButtonPress && type != kButtonRelease) || !buttonOf(gdkEvent, &button) || button != 1) return 0;
      fitter->m_pressed = type == kButtonPress;
      if (type == kButtonRelease) fitter->m_releasedAt = std::chrono::steady_clock::now();
      return 0;  // the toolkit handles it as ever
    };
    auto watch = std::make_unique<Watch>(Watch{this, ~0u, view, 0});
    watch->handler = connect(view, "event",
                             reinterpret_cast<void (*)()>(static_cast<int (*)(void*, void*, void*)>(event)),
                             watch.get(), nullptr, 0);
    m_eventsWatched = watch->handler != 0;
    m_watches.push_back(std::move(watch));
#endif
  }

  wxWeakRef<wxDataViewCtrl> m_list;
  ColumnFitPlan m_plan;
  int m_width = -1;
  std::vector<int> m_set;  // the width the fitter last gave each column
  std::vector<std::unique_ptr<Watch>> m_watches;
  // The left button as the list's events tell it (WatchDrags).
  bool m_eventsWatched = false, m_pressed = false;
  std::chrono::steady_clock::time_point m_releasedAt{};
};

}  // namespace skinform
