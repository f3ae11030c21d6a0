// The backup page of the main window's container (page 0, layout 134): a
// panel on the page colour whose step pages are made on first use, the
// kind strip and the two file source pages by this folder, every other
// page by its maker (FindBackupStepMaker), an empty placeholder panel
// where no maker is registered. The rules are CBackupViewLogic's, which
// the document finds as its backup page. Main thread only.
#pragma once

#include "vaultdesk/backup/wizard/BackupView.h"

#include <wx/panel.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CFileSourcePagesWx;

namespace vaultdesk {
class IShellTypes;
class ITypeDescriber;
}  // namespace vaultdesk

namespace vaultdesk::backup {

inline constexpr int kBackupPageTemplate = 134;

class CBackupViewWx : public wxPanel, private IBackupPageWindows {
 public:
  // `continuousRunning` says whether the continuous protection service
  // runs (null: it does).
  CBackupViewWx(wxWindow* parent, CTarvik32Doc& document, IUiServices& ui, IBackupFrame& frame,
                std::string programFolder, std::function<bool()> continuousRunning = {});
  ~CBackupViewWx() override;

  CBackupViewLogic& Logic() { return *m_logic; }
  // The page's window (null until it was made).
  wxWindow* PageWindow(BackupPage page) const { return m_windows[static_cast<size_t>(page)]; }

 private:
  class PageSwitch;

  CView* CreatePage(BackupPage page, const BackupRect& rect) override;
  void InitialUpdate(BackupPage page) override;
  void ShowPage(BackupPage page, bool shown) override;
  void PlacePage(BackupPage page, const BackupRect& rect) override;
  void FocusPage(BackupPage page) override;
  BackupRect ClientRect() override;
  void MakeFileSourcePages();

  CTarvik32Doc& m_doc;
  IUiServices& m_ui;
  std::string m_programFolder;
  std::unique_ptr<CBackupViewLogic> m_logic;
  std::unique_ptr<PageSwitch> m_switch;
  std::array<wxWindow*, kBackupPageCount> m_windows{};
  std::array<CView*, kBackupPageCount> m_views{};
  std::unique_ptr<IShellTypes> m_types;
  std::unique_ptr<ITypeDescriber> m_describer;
  std::unique_ptr<CFileSourcePagesWx> m_sources;
  // The views of placeholder pages: plain views of no role.
  std::vector<std::unique_ptr<CView>> m_placeholders;
};

}  // namespace vaultdesk::backup
