// Native wx controls made from a layout table (dialog units) on any window,
// reached by control id through IOptionPageControls: the thin views of the
// option pages and of the wizards' step pages draw their controllers with
// it. Commands reach `onCommand` as the controllers expect them: clicks of
// buttons, check boxes and radio buttons, edits' text changes (not those
// the controller makes), and selection changes of lists and drop-downs.
// Main thread only.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"

#include <wx/font.h>
#include <wx/string.h>

#include <functional>
#include <map>
#include <span>

class wxWindow;

namespace vaultdesk::options {

enum class Ctl { Check, Radio, RadioGroup, Edit, Password, Choice, CheckList, List, Button, Label, Heading, Group };

struct ControlSpec {
  int id;
  Ctl kind;
  // The caption; for a field, its name for screen readers when no label
  // before it says it.
  const char16_t* text;
  int x, y, w, h;  // dialog units
};

// A control the controller never reads (a label without an id).
inline constexpr int kNoId = -1;

class CControlSetWx : public IOptionPageControls {
 public:
  // Controls go on `parent`; headings and group boxes take `boldFont`.
  CControlSetWx(wxWindow& parent, const wxFont& boldFont) : m_parent(parent), m_bold(boldFont) {}

  // Makes the table's controls, each moved down by `dy` dialog units.
  void Make(std::span<const ControlSpec> specs, int dy = 0);
  void Make(const ControlSpec& spec, int dy = 0);
  // A control the view made itself, reached by `id` like the others.
  void Add(int id, wxWindow* control);
  wxWindow* Find(int id) const;

  std::function<void(int id, int code)> onCommand;

  CString GetText(int id) const override;
  void SetText(int id, const CString& text) override;
  int GetCheck(int id) const override;
  void SetCheck(int id, int state) override;
  void Enable(int id, bool enabled) override;
  bool IsEnabled(int id) const override;
  void Show(int id, bool shown) override;
  void SetItems(int id, const std::vector<CString>& items) override;
  std::vector<CString> GetItems(int id) const override;
  int GetSelection(int id) const override;
  void SetSelection(int id, int index) override;
  void Focus(int id) override;
  void SetLimitText(int id, int characters) override;
  std::vector<bool> GetItemChecks(int id) const override;
  void SetItemChecks(int id, const std::vector<bool>& checks) override;
  int AddUniqueItem(int id, const CString& text) override;
  int DeleteSelected(int id) override;

 private:
  struct Quiet {
    explicit Quiet(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~Quiet() { m_flag = m_was; }
    bool& m_flag;
    bool m_was;
  };
  void Command(int id, int code) {
    if (onCommand && !m_quiet) onCommand(id, code);
  }

  wxWindow& m_parent;
  wxFont m_bold;
  bool m_quiet = false;
  wxString m_lastLabel;
  std::map<int, wxWindow*> m_native;
};

}  // namespace vaultdesk::options
