// A one-column list of texts with a check box before each: the owner fills
// it from two lists (all entries, checked entries) and reads the same two
// back. Entries are told apart by their exact text (case counts).
// Selection is a set; focus is one entry or none.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vaultdesk {

class CheckedListModel {
 public:
  struct Entry {
    std::string text;
    bool checked = false;
    bool selected = false;
  };

  // Selects and focuses the entry with exactly `text`, appended when there
  // is none. Its index.
  int AddUniqueItem(const std::string& text);
  // Every text of `all` once, in order; an entry is checked when its text
  // is in `checked`.
  void SetItems(const std::vector<std::string>& all, const std::vector<std::string>& checked);
  void GetItems(std::vector<std::string>& all, std::vector<std::string>& checked) const;
  // The first selected entry, or -1.
  int GetSelectedIndex() const;
  // Deletes the first selected entry and gives its index (-1 when none
  // was selected); the entry before it (the first, when it was the first)
  // becomes selected and focused.
  int DeleteSelected();
  // No entries (the owner fills the list anew).
  void Clear();

  // The user set an entry's box: a checked entry becomes the only
  // selected one, and focused; unchecking leaves the selection.
  void OnCheckClicked(int index, bool checked);
  // The user's own selection in the view.
  void SetSelection(const std::vector<int>& indices);

  const std::vector<Entry>& Entries() const { return m_entries; }
  int Focus() const { return m_focus; }

  // The view follows: rows appended (index) or removed (index), or every
  // row's state changed.
  std::function<void(int)> inserted, removed;
  std::function<void()> changed;

 private:
  int Find(const std::string& text) const;
  void SelectAndFocus(int index);
  void Changed() {
    if (changed) changed();
  }

  std::vector<Entry> m_entries;
  int m_focus = -1;
};

}  // namespace vaultdesk
