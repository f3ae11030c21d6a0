// The skinned property sheet and its pages on wxWidgets: the sheet has the
// skinned dialog's frame (CSkinChrome) and, in its content area, a tab
// strip of our own drawing over a wxSimplebook of the pages (the toolkit's
// tabs cannot be owner-drawn), then OK, Cancel and Apply. The tab strip
// takes focus; Left and Right, Space and Enter, and clicks switch pages.
// No brush is put on any window class: the sheet colours only its own
// windows. Main thread only.
#pragma once

#include "skinform/wx/SkinForm.h"

#include <wx/panel.h>
#include <wx/simplebook.h>

#include <functional>
#include <vector>

namespace skinform {

class CSkinPropertyPage : public wxPanel {
 public:
  // A page of the registered layout `templateId` with its tab caption.
  CSkinPropertyPage(UINT templateId, const CString& caption);
  CSkinPropertyPage(const DialogTemplate& layout, const CString& caption);
  const wxString& Caption() const { return m_caption; }
  // The page's size in pixels once created.
  wxSize LayoutSize() const { return m_size; }
  // The room the sheet gives its pages at the sheet's layout size (that of
  // its largest page): a page's controls take only what a person adds.
  wxSize RoomAtLayout() const { return m_room.x > 0 ? m_room : m_size; }
  void SetRoomAtLayout(const wxSize& room) { m_room = room; }
  template <class T>
  T* Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : dynamic_cast<T*>(it->second);
  }
  // Made by the sheet inside its book.
  void CreatePage(wxWindow* book);

 private:
  const DialogTemplate* m_layout;
  wxString m_caption;
  wxSize m_size;
  wxSize m_room;
  std::map<int, wxWindow*> m_controls;
};

// The strip of page captions, drawn by us.
class CSkinTabStrip : public wxWindow {
 public:
  CSkinTabStrip(wxWindow* parent, const wxPoint& at, const wxSize& size);
  void SetTabs(std::vector<wxString> captions);
  void Select(int index);
  int Selection() const { return m_selected; }
  std::function<void(int)> onSelect;
  // Each tab's rectangle, for clicks and tests.
  std::vector<wxRect> TabRects() const;

 private:
  void OnPaint(wxPaintEvent&);
  void OnKey(wxKeyEvent&);
  std::vector<wxString> m_captions;
  int m_selected = 0;
};

class CSkinPropertySheet : public wxDialog {
 public:
  CSkinPropertySheet(const CString& caption, wxWindow* parent, UINT firstPage = 0, DWORD style = kDialogStyle,
                     DWORD exStyle = 0);
  // Pages in order, before DoModal; the sheet owns them once made.
  void AddPage(CSkinPropertyPage* page) { m_pages.push_back(page); }
  void SetNoApply(bool noApply) { m_noApply = noApply; }
  // Makes the window (first call), shows it modally; IDOK or IDCANCEL.
  int DoModal();
  // Makes the window for a modeless sheet; Show() then shows it.
  void CreateSheet();
  int ActivePage() const { return m_tabs ? m_tabs->Selection() : -1; }
  void SetActivePage(int index);
  CSkinChrome& Chrome() { return m_chrome; }
  // Told of every page switch (the demo's test hook).
  std::function<void(int)> onPageChanged;
  // Asked before the user's switch to page `index` and before OK closes
  // the sheet; false keeps the current page (and the sheet open).
  std::function<bool(int)> onPageChanging;
  std::function<bool()> onOk;

 private:
  void End(int result);
  CSkinChrome m_chrome;
  wxString m_caption;
  UINT m_first;
  DWORD m_style, m_exStyle;
  bool m_noApply = false;
  bool m_created = false;
  std::vector<CSkinPropertyPage*> m_pages;
  CSkinTabStrip* m_tabs = nullptr;
  wxSimplebook* m_book = nullptr;
};

}  // namespace skinform
