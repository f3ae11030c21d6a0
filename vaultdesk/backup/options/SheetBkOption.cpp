/*
 * Runs the option pages over a private copy of the options, so their edits reach the document
 * through CopyOptionsBack, apart from what a page writes directly through the context's document
 * pointer. The constructor prepares the context and then builds the pages of the job kind.
 * SelectPage moves between them and initialises a page on first use. A caller runs Ok and, once it
 * returns true, CopyOptionsBack.
 */
#include "vaultdesk/backup/options/SheetBkOption.h"

#include "vaultdesk/locations/ShellHelper.h"
#include "vaultdesk/shell/ShellIcons.h"

namespace vaultdesk::options {

std::vector<OptionPageKind> PagesOfJobKind(DWORD jobKind) {
  using K = OptionPageKind;
  switch (jobKind) {
    case kJobKindFileBackup:
      return {K::General, K::Media, K::MyProfile, K::Filter, K::Security, K::Notification, K::StdMisc};
    case kJobKindContinuous: return {K::Shadow, K::ImgAdv};
    case kJobKindImage: return {K::ImgGeneral, K::Media, K::Security, K::ImgAdv};
    case kJobKindMigration: return {K::Migrate};
    // An unknown kind gives a sheet without pages: SelectPage refuses every index, and Ok returns
    // true with nothing applied.
    default: return {};
  }
}

CSheetBkOption::CSheetBkOption(const BackupOptions& document, DWORD jobKind, IUiServices& ui, OptionPageHooks hooks,
                               OptionPageMaker maker, BackupOptions* documentOptions)
    : m_options(document), m_context{m_options, ui, jobKind, std::move(hooks)}, m_maker(std::move(maker)) {
  m_context.document = documentOptions;
  // Only the lowest bit is kept: 3 becomes 1 and 2 becomes 0.
  m_options.compare &= 1;
  IShellTypes* types = m_context.hooks.shellTypes;
  if (!types) {
    m_ownTypes = MakeDesktopShellTypes();
    types = m_ownTypes.get();
  }
  m_shellHelper = std::make_unique<CShellHelper>(*types);
  // Has to be set before the loop below, as the maker receives the context when a page is built.
  m_context.shellHelper = m_shellHelper.get();
  for (OptionPageKind kind : PagesOfJobKind(jobKind)) AddPage(kind);
}

void CSheetBkOption::AddPage(OptionPageKind kind) {
  std::unique_ptr<COptionPage> page = m_maker(kind, m_context);
  // The placeholder keeps page indexes in step with PagesOfJobKind when the maker returns null.
  if (!page) page = std::make_unique<CPlaceholderOptionPage>(kind, m_context);
  m_pages.push_back(Entry{kind, std::move(page), nullptr});
}

// The pages go before the helper they use.
CSheetBkOption::~CSheetBkOption() { m_pages.clear(); }

void CSheetBkOption::ShowFtpPageOnly(BackupOptions* document) {
  m_pages.clear();
  // The old index would refer to a removed page, and SelectPage and Ok use it to reach the current
  // one.
  m_active = -1;
  m_context.document = document;
  m_ftpOnly = true;
  AddPage(OptionPageKind::FtpServer);
}

bool CSheetBkOption::SelectPage(int index, IOptionPageControls& controls) {
  if (index < 0 || index >= PageCount()) return false;
  if (index == m_active) return true;
  if (m_active >= 0) {
    Entry& current = m_pages[m_active];
    if (current.controls && !current.page->OnKillActive(*current.controls)) return false;
  }
  Entry& next = m_pages[index];
  next.controls = &controls;
  if (!next.page->Created()) {
    next.page->MarkCreated();
    next.page->OnInitDialog(controls);
  }
  next.page->OnSetActive(controls);
  m_active = index;
  return true;
}

bool CSheetBkOption::Ok() {
  if (m_active >= 0) {
    Entry& current = m_pages[m_active];
    if (current.controls && !current.page->OnKillActive(*current.controls)) return false;
  }
  // The other created pages were already asked when the user left them, so only the current one
  // needed asking above.
  for (Entry& entry : m_pages)
    if (entry.page->Created() && entry.controls) entry.page->OnApply(*entry.controls);
  return true;
}

void CSheetBkOption::CopyOptionsBack(BackupOptions& document) const {
  // The FTP page alone edits nothing but its own fields, which it wrote.
  if (m_ftpOnly) return;
  BackupOptions copy = m_options;
  // The document's own FTP values go into the copy first, because the assignment at the end
  // replaces the whole document.
  copy.ftpServer = document.ftpServer;
  copy.ftpPort = document.ftpPort;
  copy.ftpUser = document.ftpUser;
  copy.ftpPassword = document.ftpPassword;
  document = std::move(copy);
}

}  // namespace vaultdesk::options
