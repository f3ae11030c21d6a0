// The option pages of the backup options sheet without a GUI toolkit. Each
// page is a controller over the controls of its dialog layout, reached by
// control id through IOptionPageControls; a thin wx page implements that
// interface over its native controls and forwards the events. The sheet
// hands each page the option set it edits (its own copy of the document's
// options) and the services for messages.
//
// The page rules of the sheet: a page is created when the user first
// selects it; on OK the current page is asked to let go (OnKillActive,
// false keeps the sheet open on it) and then every created page applies
// (OnApply), in the order the pages were added. A page never shown stores
// nothing.
#pragma once

#include "jobdef/document/DocumentTypes.h"
#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

namespace vaultdesk::options {

// Check states of buttons.
inline constexpr int kUnchecked = 0;
inline constexpr int kChecked = 1;

// What a page's controller reads and sets of its controls, by control id.
// Ids the page's layout lacks are ignored by setters and read as empty.
class IOptionPageControls {
 public:
  virtual ~IOptionPageControls() = default;
  virtual CString GetText(int id) const = 0;
  virtual void SetText(int id, const CString& text) = 0;
  // Check boxes and radio buttons.
  virtual int GetCheck(int id) const = 0;
  virtual void SetCheck(int id, int state) = 0;
  virtual void Enable(int id, bool enabled) = 0;
  virtual bool IsEnabled(int id) const = 0;
  virtual void Show(int id, bool shown) = 0;
  // Combo boxes and list boxes: the items, the selected index (-1: none).
  virtual void SetItems(int id, const std::vector<CString>& items) = 0;
  virtual std::vector<CString> GetItems(int id) const = 0;
  virtual int GetSelection(int id) const = 0;
  virtual void SetSelection(int id, int index) = 0;
  // Moves the keyboard focus to the control.
  virtual void Focus(int id) = 0;
  // Edit fields: the most characters the user may type (0: no limit).
  virtual void SetLimitText(int id, int characters) = 0;
  // Checked lists: the mark of each item, in item order.
  virtual std::vector<bool> GetItemChecks(int id) const {
    (void)id;
    return {};
  }
  virtual void SetItemChecks(int id, const std::vector<bool>& checks) {
    (void)id;
    (void)checks;
  }
  // Checked lists: the entry of exactly `text` selected alone, appended
  // (unmarked) when there is none; its index.
  virtual int AddUniqueItem(int id, const CString& text);
  // Checked lists: the selected entry deleted, the one before it (the
  // first, when it was the first) selected; its index, -1 when none was
  // selected.
  virtual int DeleteSelected(int id);
};

// The page's commands as the toolkit reports them.
inline constexpr int kNotifyClicked = 0;      // BN_CLICKED
inline constexpr int kNotifyChanged = 0x300;  // EN_CHANGE
inline constexpr int kNotifySelChange = 1;    // CBN_SELCHANGE / LBN_SELCHANGE

class COptionPage {
 public:
  // `options` is the sheet's option set; `ui` shows messages.
  COptionPage(UINT templateId, UINT captionId, UINT helpTopic, BackupOptions& options, IUiServices& ui)
      : m_templateId(templateId), m_captionId(captionId), m_helpTopic(helpTopic), m_options(options), m_ui(ui) {}
  virtual ~COptionPage() = default;
  COptionPage(const COptionPage&) = delete;
  COptionPage& operator=(const COptionPage&) = delete;

  UINT TemplateId() const { return m_templateId; }
  UINT CaptionId() const { return m_captionId; }
  UINT HelpTopic() const { return m_helpTopic; }
  BackupOptions& Options() { return m_options; }
  IUiServices& Ui() { return m_ui; }

  // Once, when the page is first shown: fills the controls from the set.
  virtual void OnInitDialog(IOptionPageControls& controls) { (void)controls; }
  // Each time the page becomes the current one.
  virtual void OnSetActive(IOptionPageControls& controls) { (void)controls; }
  // Before the page is left or the sheet closes with OK; false keeps it.
  virtual bool OnKillActive(IOptionPageControls& controls) {
    (void)controls;
    return true;
  }
  // On OK, for every created page: stores the controls into the set.
  virtual void OnApply(IOptionPageControls& controls) { (void)controls; }
  // A control's command (`code` one of the kNotify values).
  virtual void OnCommand(IOptionPageControls& controls, int id, int code) {
    (void)controls;
    (void)id;
    (void)code;
  }

  // Bookkeeping of the sheet.
  bool Created() const { return m_created; }
  void MarkCreated() { m_created = true; }

 private:
  UINT m_templateId, m_captionId, m_helpTopic;
  BackupOptions& m_options;
  IUiServices& m_ui;
  bool m_created = false;
};

}  // namespace vaultdesk::options
