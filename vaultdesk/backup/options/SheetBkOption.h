// The backup options sheet without a toolkit: its own copy of the
// document's options, the pages of the job's kind (or the FTP page alone),
// and the page rules. A view draws the current page and tells the sheet
// which page the user selects and when OK is pressed.
//
// A page is created (OnInitDialog over its controls) when first selected;
// leaving a page asks it to let go (OnKillActive); OK asks the current page
// to let go, then every created page applies, in sheet order. Pages never
// shown store nothing.
#pragma once

#include "vaultdesk/backup/options/OptionPageFactory.h"

#include <memory>
#include <vector>

namespace vaultdesk::options {

using OptionPageMaker = std::function<std::unique_ptr<COptionPage>(OptionPageKind, OptionPageContext&)>;

// The pages a job kind shows, in order.
std::vector<OptionPageKind> PagesOfJobKind(DWORD jobKind);

class CSheetBkOption {
 public:
  // Copies `document` in and adds the pages of `jobKind`. `documentOptions`
  // (outliving the sheet, usually `document` itself) receives what a page
  // writes at once, whatever the sheet's end: the media page's speed text.
  CSheetBkOption(const BackupOptions& document, DWORD jobKind, IUiServices& ui, OptionPageHooks hooks = {},
                 OptionPageMaker maker = MakeOptionPage, BackupOptions* documentOptions = nullptr);
  CSheetBkOption(const CSheetBkOption&) = delete;
  CSheetBkOption& operator=(const CSheetBkOption&) = delete;
  ~CSheetBkOption();

  // The sheet's option set, which the pages edit.
  BackupOptions& Options() { return m_options; }
  DWORD JobKind() const { return m_context.jobKind; }
  // The profile items page's shell helper, living as long as the sheet.
  CShellHelper* ShellHelper() const { return m_context.shellHelper; }

  int PageCount() const { return static_cast<int>(m_pages.size()); }
  COptionPage& Page(int index) { return *m_pages[index].page; }
  OptionPageKind KindOf(int index) const { return m_pages[index].kind; }
  int ActivePage() const { return m_active; }

  // Every page removed, and the FTP server page added alone. With a
  // `document` (the options the sheet was opened on, outliving the sheet)
  // the page's OK writes its four FTP fields there directly.
  void ShowFtpPageOnly(BackupOptions* document = nullptr);

  // The user selects page `index`, drawn over `controls` (which stay valid
  // while the sheet lives). False when the current page refuses to let go;
  // the sheet then stays on it.
  bool SelectPage(int index, IOptionPageControls& controls);
  // OK: false when the current page refuses to let go (the sheet stays
  // open); else every created page has applied.
  bool Ok();

  // The option set into the document's options (the profile items too):
  // everything but the FTP site fields, which only the FTP page writes.
  // With the FTP page alone, nothing: the page wrote what it edits.
  void CopyOptionsBack(BackupOptions& document) const;

 private:
  struct Entry {
    OptionPageKind kind;
    std::unique_ptr<COptionPage> page;
    IOptionPageControls* controls = nullptr;
  };
  void AddPage(OptionPageKind kind);

  BackupOptions m_options;
  // The profile items page's helper; it outlives every page.
  std::unique_ptr<IShellTypes> m_ownTypes;
  std::unique_ptr<CShellHelper> m_shellHelper;
  OptionPageContext m_context;
  OptionPageMaker m_maker;
  std::vector<Entry> m_pages;
  int m_active = -1;
  bool m_ftpOnly = false;
};

}  // namespace vaultdesk::options
