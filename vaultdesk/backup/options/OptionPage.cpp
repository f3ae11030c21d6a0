/*
 * Supplies default checked-list operations for controls that keep just rows, marks and a
 * selection. Each operation copies the control into a CheckedListModel, lets the model make the
 * change, and writes the result back, so the rules stay in the model.
 */
#include "vaultdesk/backup/options/OptionPage.h"

#include "vaultdesk/shell/CheckedListModel.h"

// Pages add their sources with target_sources.

namespace vaultdesk::options {
namespace {

// A checked list's entries, marks and selection as the list's own rules
// take them, and back; for controls that keep only rows.
CheckedListModel ListOf(const IOptionPageControls& controls, int id) {
  const std::vector<CString> items = controls.GetItems(id);
  const std::vector<bool> marks = controls.GetItemChecks(id);
  std::vector<std::string> all, checked;
  for (size_t i = 0; i < items.size(); ++i) {
    all.push_back(platform::ToUtf8(items[i].str()));
    // The default GetItemChecks returns an empty vector; the bound check then leaves such entries
    // unmarked.
    if (i < marks.size() && marks[i]) checked.push_back(all.back());
  }
  CheckedListModel list;
  list.SetItems(all, checked);
  const int selected = controls.GetSelection(id);
  list.SetSelection(selected < 0 ? std::vector<int>{} : std::vector<int>{selected});
  return list;
}

void PutBack(IOptionPageControls& controls, int id, const CheckedListModel& list) {
  std::vector<CString> items;
  std::vector<bool> marks;
  for (const CheckedListModel::Entry& e : list.Entries()) {
    items.push_back(CString(platform::FromUtf8(e.text)));
    marks.push_back(e.checked);
  }
  // Items go in first, since marks and selection refer to item positions.
  controls.SetItems(id, items);
  controls.SetItemChecks(id, marks);
  controls.SetSelection(id, list.GetSelectedIndex());
}

}  // namespace

int IOptionPageControls::AddUniqueItem(int id, const CString& text) {
  CheckedListModel list = ListOf(*this, id);
  // Drops the old selection so that the entry found or appended ends up selected alone.
  list.SetSelection({});
  const int index = list.AddUniqueItem(platform::ToUtf8(text.str()));
  PutBack(*this, id, list);
  return index;
}

int IOptionPageControls::DeleteSelected(int id) {
  CheckedListModel list = ListOf(*this, id);
  const int index = list.DeleteSelected();
  // A negative index means nothing was deleted, so the control is not rewritten.
  if (index >= 0) PutBack(*this, id, list);
  return index;
}

}  // namespace vaultdesk::options
