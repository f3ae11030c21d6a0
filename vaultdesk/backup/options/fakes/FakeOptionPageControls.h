// The controls of a page held in maps, for controller tests without a
// display: what a page set is read back, and a test sets what the user
// typed or chose.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"

#include <map>
#include <set>

namespace vaultdesk::options {

// Stands in for real controls by keeping each kind of state in a map or set keyed by control id. A
// page writes through the interface and a test reads the public members, or the other way round.
// No call notifies the page, so a test that changes a check or selection must call OnCommand
// itself. An id that was never set reads as empty, unchecked, unselected, enabled and shown.
class FakeOptionPageControls : public IOptionPageControls {
 public:
  CString GetText(int id) const override {
    auto it = texts.find(id);
    return it == texts.end() ? CString() : it->second;
  }
  void SetText(int id, const CString& text) override {
    CString t = text;
    auto limit = limits.find(id);
    // With a limit of 34, a text of 40 characters keeps its first 34. A missing or zero limit cuts
    // nothing, and text already stored isn't cut when a limit arrives later.
    if (limit != limits.end() && limit->second > 0 && t.GetLength() > limit->second) t = t.Left(limit->second);
    texts[id] = t;
  }
  int GetCheck(int id) const override {
    auto it = checks.find(id);
    return it == checks.end() ? kUnchecked : it->second;
  }
  void SetCheck(int id, int state) override { checks[id] = state; }
  void Enable(int id, bool enabled) override {
    if (enabled) disabled.erase(id);
    else disabled.insert(id);
  }
  bool IsEnabled(int id) const override { return !disabled.count(id); }
  void Show(int id, bool shown) override {
    if (shown) hidden.erase(id);
    else hidden.insert(id);
  }
  void SetItems(int id, const std::vector<CString>& list) override {
    items[id] = list;
    // New items drop the old selection, so a page has to call SetSelection after SetItems.
    selections[id] = -1;
  }
  std::vector<CString> GetItems(int id) const override {
    auto it = items.find(id);
    return it == items.end() ? std::vector<CString>{} : it->second;
  }
  int GetSelection(int id) const override {
    auto it = selections.find(id);
    return it == selections.end() ? -1 : it->second;
  }
  void SetSelection(int id, int index) override { selections[id] = index; }
  void Focus(int id) override { focused = id; }
  void SetLimitText(int id, int characters) override { limits[id] = characters; }
  std::vector<bool> GetItemChecks(int id) const override {
    auto it = itemChecks.find(id);
    return it == itemChecks.end() ? std::vector<bool>{} : it->second;
  }
  void SetItemChecks(int id, const std::vector<bool>& checks) override { itemChecks[id] = checks; }

  std::map<int, CString> texts;
  std::map<int, int> checks;
  // These sets hold the exceptions, so an untouched id counts as enabled and shown.
  std::set<int> disabled, hidden;
  std::map<int, std::vector<CString>> items;
  std::map<int, int> selections;
  std::map<int, int> limits;
  std::map<int, std::vector<bool>> itemChecks;
  int focused = 0;
};

}  // namespace vaultdesk::options
