// The kind strip's window: three picture radio buttons (5776, 5777, 5781)
// in one group on the page colour, a rule under them (1254, 6019), a note
// line below (6020) while continuous protection cannot be had, the
// controller CBackupKindStrip behind them. Main thread only.
#pragma once

#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/backup/wizard/BackupKindStrip.h"
#include "vaultdesk/controls/panes/ImageRadioButton.h"

#include <wx/panel.h>

#include <memory>

namespace vaultdesk {
class CImageRadioButtonWx;
}

namespace vaultdesk::backup {

class CBackupKindStripWx : public wxPanel {
 public:
  // Attached to `document` as its kind strip view; `host` is the backup page.
  CBackupKindStripWx(wxWindow* parent, CTarvik32Doc& document, IBackupPageHost* host);
  ~CBackupKindStripWx() override;

  CBackupKindStrip& Strip() { return *m_strip; }
  // Checks the document's kind and runs its handler (once, after the
  // backup page knows the strip).
  void InitialUpdate();

 private:
  void OnRadio(int id);

  std::unique_ptr<CBackupKindStrip> m_strip;
  std::unique_ptr<options::CControlSetWx> m_controls;
  CImageRadioGroup m_group;
};

}  // namespace vaultdesk::backup
