/*
 * Builds native wx controls from layout rows and lets page controllers read and change them by
 * number. Making a row puts a window on the parent, names it for screen readers and, when the row
 * has an id, records it in a map and binds its events. Later calls look the id up there and choose
 * their behaviour by the window's runtime class; an id with no window reads as empty, unchecked or
 * unselected. User events leave through one callback, which a quiet flag mutes while the program
 * changes a list. Table order matters, since a caption names the field after it.
 */
#include "vaultdesk/backup/options/wx/ControlSetWx.h"

#include "vaultdesk/controls/panes/CheckedListCtrl.h"
#include "vaultdesk/controls/panes/XpButton.h"

#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <dlfcn.h>

namespace vaultdesk::options {

namespace {

// A list's rows live in a tree view inside its window: the screen reader
// reads the view's name.
void NameWidget(void* widget, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  // Both toolkit functions are looked up by name at run time, once per process, so nothing here
  // links to them. If either is absent, the call returns and the list goes without this name.
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!widget || !getAccessible || !setName) return;
  // The UTF-8 buffer is a temporary that lives until the end of this statement, so the pointer
  // must not be kept for later use.
  if (void* accessible = getAccessible(widget)) setName(accessible, name.utf8_str().data());
}

CString FromWx(const wxString& text) { return CString(platform::FromUtf8(std::string(text.utf8_str()))); }

std::string Utf8(const CString& text) { return platform::ToUtf8(text.str()); }

}  // namespace

void CControlSetWx::Make(std::span<const ControlSpec> specs, int dy) {
  for (const ControlSpec& spec : specs) Make(spec, dy);
}

// The window's name becomes the id in decimal: id 1448 is named "1448". The map holds plain
// pointers and deletes nothing, because the windows belong to their wx parent; no lookup may
// follow their destruction. Adding an id twice leaves the newer window reachable and the older one
// still on the page.
void CControlSetWx::Add(int id, wxWindow* control) {
  control->SetName(wxString::Format("%d", id));
  m_native[id] = control;
}

wxWindow* CControlSetWx::Find(int id) const {
  auto it = m_native.find(id);
  return it == m_native.end() ? nullptr : it->second;
}

// A text field keeps its content in its value, not its label, so that class is tried first. An
// unknown id gives an empty string, which the caller can't tell from an empty field.
CString CControlSetWx::GetText(int id) const {
  wxWindow* w = Find(id);
  if (auto* edit = dynamic_cast<wxTextCtrl*>(w)) return FromWx(edit->GetValue());
  return w ? FromWx(w->GetLabel()) : CString();
}

void CControlSetWx::SetText(int id, const CString& text) {
  wxWindow* w = Find(id);
  if (auto* edit = dynamic_cast<wxTextCtrl*>(w)) {
    // SetValue would send a text event here, and the controller would hear its own change as
    // typing.
    edit->ChangeValue(WxText(text));
  } else if (w) {
    w->SetLabel(WxText(text));
    // A box's or radio button's name for screen readers was set from its
    // text when it was made (empty for one a page names later): it follows.
    if (dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioButton*>(w)) skinform::SetAccessibleName(w, WxText(text));
  }
}

int CControlSetWx::GetCheck(int id) const {
  wxWindow* w = Find(id);
  if (auto* box = dynamic_cast<wxCheckBox*>(w)) return box->GetValue() ? kChecked : kUnchecked;
  if (auto* radio = dynamic_cast<wxRadioButton*>(w)) return radio->GetValue() ? kChecked : kUnchecked;
  // Picture radio buttons are toggle buttons.
  if (auto* toggle = dynamic_cast<wxToggleButton*>(w)) return toggle->GetValue() ? kChecked : kUnchecked;
  return kUnchecked;
}

// Only kChecked sets the mark; any other state clears it.
void CControlSetWx::SetCheck(int id, int state) {
  wxWindow* w = Find(id);
  if (auto* box = dynamic_cast<wxCheckBox*>(w)) box->SetValue(state == kChecked);
  if (auto* radio = dynamic_cast<wxRadioButton*>(w)) {
    // Turning one radio button on clears the rest of its group by itself, so turning off is done
    // only for a button that is on.
    if (state == kChecked) radio->SetValue(true);
    else if (radio->GetValue()) radio->SetValue(false);
  }
  if (auto* toggle = dynamic_cast<wxToggleButton*>(w)) toggle->SetValue(state == kChecked);
}

void CControlSetWx::Enable(int id, bool enabled) {
  if (wxWindow* w = Find(id)) w->Enable(enabled);
}

// wx also answers false while a parent window is disabled, even if this control was left enabled.
bool CControlSetWx::IsEnabled(int id) const {
  wxWindow* w = Find(id);
  return w && w->IsEnabled();
}

void CControlSetWx::Show(int id, bool shown) {
  if (wxWindow* w = Find(id)) w->Show(shown);
}

// Replaces the whole content and leaves nothing marked and nothing selected, whichever kind of
// list the id names. A controller that wants a selection must set it afterwards.
void CControlSetWx::SetItems(int id, const std::vector<CString>& items) {
  if (auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id))) {
    const Quiet quiet(m_quiet);
    std::vector<std::string> all;
    for (const CString& item : items) all.push_back(Utf8(item));
    checkList->Clear();
    checkList->SetItems(all, {});
    checkList->SelectOnly(-1);
    return;
  }
  if (auto* rows = dynamic_cast<wxDataViewListCtrl*>(Find(id))) {
    // The page fills and selects rows itself: no selection event of ours.
    const Quiet quiet(m_quiet);
    rows->DeleteAllItems();
    // A row needs one value per column. With two columns, the first is the box and a row is
    // {false, text}; with one, it is {text}.
    const bool marks = rows->GetColumnCount() > 1;
    for (const CString& item : items) {
      wxVector<wxVariant> row;
      if (marks) row.push_back(wxVariant(false));
      row.push_back(wxVariant(WxText(item)));
      rows->AppendItem(row);
    }
    return;
  }
  if (auto* list = dynamic_cast<wxControlWithItems*>(Find(id))) {
    list->Clear();
    for (const CString& item : items) list->Append(WxText(item));
    // wx sends no event when the program sets this selection, so this branch needs no quiet flag.
    list->SetSelection(wxNOT_FOUND);
  }
}

std::vector<CString> CControlSetWx::GetItems(int id) const {
  std::vector<CString> items;
  if (auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id))) {
    std::vector<std::string> all, checked;
    checkList->GetItems(all, checked);
    for (const std::string& text : all) items.push_back(CString(platform::FromUtf8(text)));
    return items;
  }
  if (auto* rows = dynamic_cast<wxDataViewListCtrl*>(Find(id))) {
    // The text is in the last column: index 1 behind a box column, index 0 when it stands alone.
    // The view must have at least one column.
    const unsigned text = rows->GetColumnCount() - 1;
    for (int i = 0; i < rows->GetItemCount(); ++i) items.push_back(FromWx(rows->GetTextValue(i, text)));
    return items;
  }
  if (auto* list = dynamic_cast<wxControlWithItems*>(Find(id)))
    for (unsigned i = 0; i < list->GetCount(); ++i) items.push_back(FromWx(list->GetString(i)));
  return items;
}

// No selection, an unknown id and a control that isn't a list all give -1, the value of
// wxNOT_FOUND.
int CControlSetWx::GetSelection(int id) const {
  if (auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id))) return checkList->GetSelectedIndex();
  if (auto* rows = dynamic_cast<wxDataViewListCtrl*>(Find(id))) return rows->GetSelectedRow();
  auto* list = dynamic_cast<wxControlWithItems*>(Find(id));
  return list ? list->GetSelection() : -1;
}

void CControlSetWx::SetSelection(int id, int index) {
  if (auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id))) {
    const Quiet quiet(m_quiet);
    // An index outside the list means no selection: with three entries, 2 selects the last and 3
    // becomes -1.
    checkList->SelectOnly(index >= 0 && index < checkList->GetItemCount() ? index : -1);
    return;
  }
  if (auto* rows = dynamic_cast<wxDataViewListCtrl*>(Find(id))) {
    const Quiet quiet(m_quiet);
    rows->UnselectAll();
    if (index >= 0 && index < rows->GetItemCount()) rows->SelectRow(static_cast<unsigned>(index));
    return;
  }
  // Only negative indexes are mapped here; keeping the index below the item count is up to the
  // caller.
  if (auto* list = dynamic_cast<wxControlWithItems*>(Find(id))) list->SetSelection(index < 0 ? wxNOT_FOUND : index);
}

void CControlSetWx::Focus(int id) {
  wxWindow* w = Find(id);
  if (!w) return;
  w->SetFocus();
  // With all the text selected, the next typed character replaces it.
  if (auto* edit = dynamic_cast<wxTextCtrl*>(w)) edit->SelectAll();
}

void CControlSetWx::SetLimitText(int id, int characters) {
  if (auto* edit = dynamic_cast<wxTextCtrl*>(Find(id))) edit->SetMaxLength(static_cast<unsigned long>(characters));
}

// Marks come in the same order as the texts from GetItems, so the two vectors can be walked
// together. Other kinds of control give an empty vector.
std::vector<bool> CControlSetWx::GetItemChecks(int id) const {
  std::vector<bool> checks;
  if (auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id))) {
    for (const CheckedListModel::Entry& e : checkList->Model().Entries()) checks.push_back(e.checked);
    return checks;
  }
  if (auto* rows = dynamic_cast<wxDataViewListCtrl*>(Find(id)))
    for (int i = 0; i < rows->GetItemCount(); ++i) checks.push_back(rows->GetToggleValue(static_cast<unsigned>(i), 0));
  return checks;
}

void CControlSetWx::SetItemChecks(int id, const std::vector<bool>& checks) {
  if (auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id))) {
    // The list takes its marks with its entries: filled anew, the
    // selection kept.
    const Quiet quiet(m_quiet);
    std::vector<std::string> all, checked;
    checkList->GetItems(all, checked);
    checked.clear();
    // Marks are handed over as texts, not positions. For entries A, B, C and checks {true, false},
    // only A is passed as checked; C has no mark given and ends up unchecked.
    for (size_t i = 0; i < all.size() && i < checks.size(); ++i)
      if (checks[i]) checked.push_back(all[i]);
    // Read before Clear, which empties the list that the index refers to.
    const int selected = checkList->GetSelectedIndex();
    checkList->Clear();
    checkList->SetItems(all, checked);
    checkList->SelectOnly(selected);
    return;
  }
  // Here the marks change in place. Rows beyond the end of `checks` keep the mark they had, unlike
  // in the checked list above.
  if (auto* rows = dynamic_cast<wxDataViewListCtrl*>(Find(id)))
    for (int i = 0; i < rows->GetItemCount() && i < static_cast<int>(checks.size()); ++i)
      rows->SetToggleValue(checks[static_cast<size_t>(i)], static_cast<unsigned>(i), 0);
}

// Other kinds of list use the interface's general version. For the checked list the callback stays
// mute, so the calling controller must react to the new entry itself.
int CControlSetWx::AddUniqueItem(int id, const CString& text) {
  auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id));
  if (!checkList) return IOptionPageControls::AddUniqueItem(id, text);
  const Quiet quiet(m_quiet);
  // One entry selected, as the page's other lists keep it.
  checkList->SelectOnly(-1);
  return checkList->AddUniqueItem(Utf8(text));
}

int CControlSetWx::DeleteSelected(int id) {
  auto* checkList = dynamic_cast<CCheckedListCtrl*>(Find(id));
  if (!checkList) return IOptionPageControls::DeleteSelected(id);
  const Quiet quiet(m_quiet);
  return checkList->DeleteSelected();
}

void CControlSetWx::Make(const ControlSpec& spec, int dy) {
  // The shift is added in dialog units, before the conversion to pixels: a row at y 13 made with
  // dy 86 is placed at dialog y 99.
  const wxPoint at = m_parent.ConvertDialogToPixels(wxPoint(spec.x, spec.y + dy));
  const wxSize size = m_parent.ConvertDialogToPixels(wxSize(spec.w, spec.h));
  const wxString text = WxText(spec.text);
  wxWindow* w = nullptr;
  switch (spec.kind) {
    case Ctl::Check: w = new wxCheckBox(&m_parent, wxID_ANY, text, at, size); break;
    // wxRB_GROUP starts a new group, and the plain radio buttons made after it join it until the
    // next group starts. Reordering a table's rows can therefore change which buttons exclude each
    // other.
    case Ctl::RadioGroup: w = new wxRadioButton(&m_parent, wxID_ANY, text, at, size, wxRB_GROUP); break;
    case Ctl::Radio: w = new wxRadioButton(&m_parent, wxID_ANY, text, at, size); break;
    case Ctl::Edit: w = new wxTextCtrl(&m_parent, wxID_ANY, "", at, size); break;
    // Typed passwords are never shown.
    case Ctl::Password: w = new wxTextCtrl(&m_parent, wxID_ANY, "", at, size, wxTE_PASSWORD); break;
    case Ctl::Choice: w = new wxChoice(&m_parent, wxID_ANY, at, size); break;
    case Ctl::CheckList: {
      // The entries with their marks: the checked list (a native list of
      // a box and a text column), named by the caption for screen readers.
      auto* list = new CCheckedListCtrl(&m_parent, wxID_ANY, at, size, text);
      list->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
      w = list;
      break;
    }
    case Ctl::List: {
      // One column under its heading (the caption).
      auto* list = new wxDataViewListCtrl(&m_parent, wxID_ANY, at, size, wxDV_SINGLE);
      list->AppendTextColumn(text, wxDATAVIEW_CELL_INERT, size.x - 8);
      w = list;
      break;
    }
    // The skin's push button: a native button showing the skin's faces.
    case Ctl::Button: w = new CXpButton(&m_parent, wxID_ANY, text, at, size); break;
    case Ctl::Label: w = new wxStaticText(&m_parent, wxID_ANY, text, at, size); break;
    case Ctl::Heading:
      w = new wxStaticText(&m_parent, wxID_ANY, text, at, size);
      w->SetFont(m_bold);
      break;
    case Ctl::Group:
      w = new wxStaticBox(&m_parent, wxID_ANY, text, at, size);
      w->SetFont(m_bold);
      break;
  }
  // Fields take the text that labels them as their name for screen readers.
  switch (spec.kind) {
    case Ctl::Edit:
    case Ctl::Password:
    case Ctl::Choice:
      // A field without text of its own is named by the last caption made: an edit after the label
      // "Port:" is read as "Port:". A field with no label before it needs its own text, or it
      // would take the name of an earlier row.
      skinform::SetAccessibleName(w, text.empty() ? m_lastLabel : text);
      break;
    case Ctl::CheckList: break;  // named when made
    case Ctl::List:
      if (auto* list = dynamic_cast<wxDataViewListCtrl*>(w)) NameWidget(list->GtkGetTreeView(), text);
      break;
    // A button leaves the last label alone, so a "Browse..." between two rows doesn't name the
    // next field.
    case Ctl::Button: break;
    case Ctl::Check:
    case Ctl::Radio:
    case Ctl::RadioGroup:
      skinform::SetAccessibleName(w, text);
      // A box or radio button can label the field after it, as "Run a command before the job" does
      // for its command line.
      m_lastLabel = text;
      break;
    default: m_lastLabel = text; break;
  }
  // This comes after the naming, because a label without an id must still name the next field.
  if (spec.id == kNoId) return;
  Add(spec.id, w);
  const int id = spec.id;
  // The id is copied, since `spec` may be gone when the event arrives. `this` is captured as a
  // pointer, so the set must stay at its address for as long as its windows send events.
  auto clicked = [this, id](wxCommandEvent&) { Command(id, kNotifyClicked); };
  if (spec.kind == Ctl::Check) w->Bind(wxEVT_CHECKBOX, clicked);
  if (spec.kind == Ctl::Radio || spec.kind == Ctl::RadioGroup) w->Bind(wxEVT_RADIOBUTTON, clicked);
  if (spec.kind == Ctl::Button) w->Bind(wxEVT_BUTTON, clicked);
  // ChangeValue sends no text event: only what the user types arrives.
  if (spec.kind == Ctl::Edit || spec.kind == Ctl::Password)
    w->Bind(wxEVT_TEXT, [this, id](wxCommandEvent&) { Command(id, kNotifyChanged); });
  if (spec.kind == Ctl::Choice) w->Bind(wxEVT_CHOICE, [this, id](wxCommandEvent&) { Command(id, kNotifySelChange); });
  if (spec.kind == Ctl::List)
    w->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this, id](wxDataViewEvent&) { Command(id, kNotifySelChange); });
}

}  // namespace vaultdesk::options
