// The pages of the backup options sheet by kind, and what a page needs of
// its surroundings besides the option set: the job's kind, the migration
// action it hosts, the open-file and cover-printing probes and the file
// browser of the script controls. The sheet asks MakeOptionPage for each
// page it shows; a page whose surroundings are missing (the profile items
// page without a shell helper) is a placeholder that shows nothing and
// stores nothing.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"

#include <functional>
#include <memory>

namespace platform {
class CDrive;
}
namespace vaultdesk {
class CShellHelper;
class IShellTypes;
}  // namespace vaultdesk

namespace vaultdesk::options {

enum class OptionPageKind {
  General,
  Media,
  MyProfile,
  Filter,
  FtpServer,
  Security,
  Notification,
  StdMisc,
  Migrate,
  ImgGeneral,
  ImgAdv,
  Shadow,
};

struct OptionPageHooks {
  // True when the open-file snapshot component is present and answers.
  std::function<bool()> openFileComponentAvailable;
  // True when the cover-printing program is installed.
  std::function<bool()> coverPrintingInstalled;
  // The open-file dialog: true and the chosen path when the user confirms.
  std::function<bool(const CString& initial, CString& chosen)> browseFile;
  // The MIME types and icon names of the profile items page's shell helper
  // (not owned; it outlives the sheet). Null: the desktop's own.
  IShellTypes* shellTypes = nullptr;
  // The optical drive the job's destination names (not owned; it outlives
  // the sheet), whose speeds the media page lists. Null: no drive.
  platform::CDrive* destinationDrive = nullptr;
};

struct OptionPageContext {
  BackupOptions& options;
  IUiServices& ui;
  DWORD jobKind = 0;
  OptionPageHooks hooks;
  // The profile items page's shell helper, which outlives the pages; null:
  // that page is a placeholder.
  CShellHelper* shellHelper = nullptr;
  // The options the sheet was opened on, which the FTP server page writes
  // directly on OK and the media page's speed list at once (so a cancelled
  // sheet keeps it); null: they write only the sheet's set.
  BackupOptions* document = nullptr;
};

// Template, caption string and help topic of a page kind.
struct OptionPageIds {
  UINT templateId, captionId, helpTopic;
};
OptionPageIds PageIdsOf(OptionPageKind kind);

// A new page of `kind` over the context's option set.
std::unique_ptr<COptionPage> MakeOptionPage(OptionPageKind kind, OptionPageContext& context);

// A page kind without its controller here: it has its ids and stores
// nothing.
class CPlaceholderOptionPage : public COptionPage {
 public:
  CPlaceholderOptionPage(OptionPageKind kind, OptionPageContext& context);
  OptionPageKind Kind() const { return m_kind; }

 private:
  OptionPageKind m_kind;
};

}  // namespace vaultdesk::options
