// What the restore pages' tests share: the container as the pages see it,
// the start page's controls and timer, and the options page's pickers.
#pragma once

#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/restore/RestorePages.h"
#include "vaultdesk/restore/pages/RestoreOptionPage.h"
#include "vaultdesk/restore/pages/RestoreStartPage.h"

#include <map>
#include <string>
#include <vector>

namespace restore_pages_test {

inline std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

class TestHost : public vaultdesk::restore::IRestorePageHost {
 public:
  // Only records the request, in call order; no page is shown or hidden by it.
  void GoToStep(int step) override { steps.push_back(step); }
  // Pages run against this host must cope with having no source page.
  CRestoreSourcePage* GetActiveSourceView() override { return nullptr; }
  int IsImageRestore() override { return image; }
  // Set it before the page is shown, and back to 0 when the host outlives the case.
  int image = 0;
  std::vector<int> steps;
};

class StartControls : public vaultdesk::restore::IStartPageControls {
 public:
  // The option pages' fake does the rest.
  CString GetText(int id) const override { return base.GetText(id); }
  void SetText(int id, const CString& text) override { base.SetText(id, text); }
  int GetCheck(int id) const override { return base.GetCheck(id); }
  void SetCheck(int id, int state) override { base.SetCheck(id, state); }
  void Enable(int id, bool enabled) override { base.Enable(id, enabled); }
  bool IsEnabled(int id) const override { return base.IsEnabled(id); }
  void Show(int id, bool shown) override { base.Show(id, shown); }
  void SetItems(int id, const std::vector<CString>& items) override { base.SetItems(id, items); }
  std::vector<CString> GetItems(int id) const override { return base.GetItems(id); }
  int GetSelection(int id) const override { return base.GetSelection(id); }
  void SetSelection(int id, int index) override { base.SetSelection(id, index); }
  void Focus(int id) override { base.Focus(id); }
  void SetLimitText(int id, int characters) override { base.SetLimitText(id, characters); }
  // Keeps just the latest pair for each control: a count-down just shown leaves 100 in both maps,
  // and later ticks overwrite the position.
  void SetProgress(int id, int position, int range) override {
    progress[id] = position;
    ranges[id] = range;
  }
  vaultdesk::options::FakeOptionPageControls base;
  std::map<int, int> progress, ranges;
};

class OptionControls : public vaultdesk::restore::IRestoreOptionControls {
 public:
  CString GetText(int id) const override { return base.GetText(id); }
  void SetText(int id, const CString& text) override { base.SetText(id, text); }
  int GetCheck(int id) const override { return base.GetCheck(id); }
  void SetCheck(int id, int state) override { base.SetCheck(id, state); }
  void Enable(int id, bool enabled) override { base.Enable(id, enabled); }
  bool IsEnabled(int id) const override { return base.IsEnabled(id); }
  void Show(int id, bool shown) override { base.Show(id, shown); }
  void SetItems(int id, const std::vector<CString>& items) override { base.SetItems(id, items); }
  std::vector<CString> GetItems(int id) const override { return base.GetItems(id); }
  int GetSelection(int id) const override { return base.GetSelection(id); }
  void SetSelection(int id, int index) override { base.SetSelection(id, index); }
  void Focus(int id) override { base.Focus(id); }
  void SetLimitText(int id, int characters) override { base.SetLimitText(id, characters); }
  // Stores the whole value, so a date picker and a time picker each carry a part that goes unused:
  // 2007-01-31 and 2024-05-02 23:15 together give 2007-01-31 23:15.
  void SetDateTime(int id, const SYSTEMTIME& local) override { times[id] = local; }
  SYSTEMTIME GetDateTime(int id) const override {
    // Uses find because operator[] would insert and cannot be called on a const map. A picker
    // never set yields an all-zero time, whose month 0 is no real date.
    auto it = times.find(id);
    return it == times.end() ? SYSTEMTIME{} : it->second;
  }
  void SetDateTimeFormat(int id, const CString& format) override { formats[id] = format; }
  vaultdesk::options::FakeOptionPageControls base;
  std::map<int, SYSTEMTIME> times;
  std::map<int, CString> formats;
};

// A timer whose ticks the test delivers.
class FakeTimer : public vaultdesk::restore::IPageTimer {
 public:
  // Starting again while running just replaces the period and counts once more.
  void Start(int periodMs) override {
    running = true;
    period = periodMs;
    ++starts;
  }
  // Leaves period and starts readable afterwards. Ticks are held back only if the test checks
  // running before each OnTimer.
  void Stop() override { running = false; }
  bool running = false;
  int period = 0;
  int starts = 0;
};

}  // namespace restore_pages_test
