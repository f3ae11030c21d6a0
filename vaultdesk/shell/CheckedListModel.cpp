/*
 * Keeps entries in insertion order and reports row changes through optional callbacks. Adding and
 * deleting go through SelectAndFocus, which adds to the selection and never clears it, so only
 * OnCheckClicked and SetSelection drop the selection of entries that stay. Row callbacks run once
 * the row has been added or removed, and the general one after the state has settled.
 */
#include "vaultdesk/shell/CheckedListModel.h"

#include <algorithm>

namespace vaultdesk {

int CheckedListModel::Find(const std::string& text) const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].text == text) return static_cast<int>(i);
  return -1;
}

// The index must be valid; it is not checked here.
void CheckedListModel::SelectAndFocus(int index) {
  m_entries[static_cast<size_t>(index)].selected = true;
  m_focus = index;
}

int CheckedListModel::AddUniqueItem(const std::string& text) {
  int index = Find(text);
  if (index < 0) {
    m_entries.push_back({text, false, false});
    index = static_cast<int>(m_entries.size()) - 1;
    if (inserted) inserted(index);
  }
  SelectAndFocus(index);
  Changed();
  return index;
}

// Adds to what is there: existing entries stay, and a box is only ever set here, not unset. A
// caller wanting just these texts calls Clear first.
void CheckedListModel::SetItems(const std::vector<std::string>& all, const std::vector<std::string>& checked) {
  for (const std::string& text : all) {
    const int index = AddUniqueItem(text);
    // The entry found or added for this text: with a text twice in `all`
    // the positions in `all` no longer match the list's.
    if (std::find(checked.begin(), checked.end(), text) != checked.end())
      m_entries[static_cast<size_t>(index)].checked = true;
  }
  // Needed because the boxes are set after AddUniqueItem has already notified.
  Changed();
}

void CheckedListModel::GetItems(std::vector<std::string>& all, std::vector<std::string>& checked) const {
  all.clear();
  checked.clear();
  for (const Entry& e : m_entries) {
    all.push_back(e.text);
    if (e.checked) checked.push_back(e.text);
  }
}

int CheckedListModel::GetSelectedIndex() const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].selected) return static_cast<int>(i);
  return -1;
}

int CheckedListModel::DeleteSelected() {
  const int index = GetSelectedIndex();
  if (index < 0) return -1;
  m_entries.erase(m_entries.begin() + index);
  if (removed) removed(index);
  // Keeps the focus right when the list is now empty; otherwise the next step moves it.
  if (m_focus == index) m_focus = -1;
  else if (m_focus > index) --m_focus;
  // Deleting row 2 selects row 1; deleting row 0 selects the new row 0.
  if (!m_entries.empty()) SelectAndFocus(std::max(0, index - 1));
  Changed();
  return index;
}

void CheckedListModel::Clear() {
  // Removes from the back, so each reported index is the last row a following view still has.
  while (!m_entries.empty()) {
    m_entries.pop_back();
    if (removed) removed(static_cast<int>(m_entries.size()));
  }
  m_focus = -1;
  Changed();
}

void CheckedListModel::OnCheckClicked(int index, bool checked) {
  if (index < 0 || static_cast<size_t>(index) >= m_entries.size()) return;
  m_entries[static_cast<size_t>(index)].checked = checked;
  if (checked) {
    for (Entry& e : m_entries) e.selected = false;
    SelectAndFocus(index);
  }
  Changed();
}

// Ignores indices out of range, leaves the focus alone and does not call changed.
void CheckedListModel::SetSelection(const std::vector<int>& indices) {
  for (Entry& e : m_entries) e.selected = false;
  for (int i : indices)
    if (i >= 0 && static_cast<size_t>(i) < m_entries.size()) m_entries[static_cast<size_t>(i)].selected = true;
}

}  // namespace vaultdesk
