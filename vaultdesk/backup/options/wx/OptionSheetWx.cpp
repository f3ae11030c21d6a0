/*
 * Runs the backup option sheets as modal windows and draws their pages from fixed layout tables.
 * Each entry point builds a controller, and a shared routine then adds one window page for each
 * controller page, at the same index. Selecting a tab first makes that page's controls if needed,
 * then hands them to the controller, while clicks and edits travel back through a callback to the
 * controller page of that index. The caller gets OK or Cancel; the full options sheet and the
 * single-site sheet write their results back only after OK.
 */
#include "vaultdesk/backup/options/wx/OptionSheetWx.h"

#include "vaultdesk/app/PageBases.h"
#include "vaultdesk/backup/options/FilterPage.h"
#include "vaultdesk/backup/options/FtpServerPage.h"
#include "vaultdesk/backup/options/GeneralPages.h"
#include "vaultdesk/backup/options/MediaPages.h"
#include "vaultdesk/backup/options/MiscPages.h"
#include "vaultdesk/backup/options/NotificationPage.h"
#include "vaultdesk/backup/options/OptionStrings.h"
#include "vaultdesk/backup/options/SecurityPage.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/backup/options/wx/PageBkOptMyProfileWx.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinSheet.h"

#include <memory>
#include <span>

namespace vaultdesk::options {

namespace {

// Several pages share these rows, so y starts at 0 and each page's layout supplies the shift.
// Shifted by 86, the first box sits at y 86 and its edit at 99. The block is 59 units high (45 +
// 14), which has to fit under the page's own rows.
constexpr ControlSpec kScriptControls[] = {
    {ids::kPreScriptCheck, Ctl::Check, u"Run a command before the job", 10, 0, 230, 10},
    {ids::kPreScriptText, Ctl::Edit, u"", 22, 13, 170, 13},
    {ids::kPreScriptBrowse, Ctl::Button, u"Browse...", 196, 13, 50, 14},
    {ids::kPostScriptCheck, Ctl::Check, u"Run a command after the job", 10, 32, 230, 10},
    {ids::kPostScriptText, Ctl::Edit, u"", 22, 45, 170, 13},
    {ids::kPostScriptBrowse, Ctl::Button, u"Browse...", 196, 45, 50, 14},
};

// The two hidden boxes at y 76 and 90 overlap the rows for the end of the job and the volume size.
// That works only while they stay hidden; showing them needs new positions for the rows below.
constexpr ControlSpec kGeneralControls[] = {
    {1448, Ctl::Heading, u"Backup", 10, 6, 230, 10},
    {ids::kCompression, Ctl::Check, u"Compress the backup files", 14, 20, 230, 10},
    {ids::kCompare, Ctl::Check, u"Compare the backup with the source when it ends", 14, 34, 230, 10},
    {ids::kTone, Ctl::Check, u"Play a sound when the job ends", 14, 48, 230, 10},
    {ids::kOutlook, Ctl::Check, u"Close the mail program before the backup", 14, 62, 230, 10},
    // Never shown (the page hides them), made for their values.
    {ids::kGeneralFlag1, Ctl::Check, u"First general option", 14, 76, 230, 10},
    {ids::kGeneralFlag2, Ctl::Check, u"Second general option", 14, 90, 230, 10},
    {kNoId, Ctl::Label, u"After the job:", 14, 80, 80, 10},
    {ids::kAfterJob, Ctl::Choice, u"", 100, 78, 140, 14},
    {kNoId, Ctl::Label, u"Span volumes at:", 14, 100, 80, 10},
    {ids::kFileSpan, Ctl::Choice, u"", 100, 98, 140, 14},
};

// The "Scripts" heading is the last row because the shared script rows follow it: it ends at y 82
// and they start at 86.
constexpr ControlSpec kImageGeneralControls[] = {
    {5780, Ctl::Heading, u"Image", 10, 6, 230, 10},
    {ids::kImageCompression, Ctl::Check, u"Compress the image", 14, 20, 230, 10},
    {ids::kImageVerification, Ctl::Check, u"Verify the image when it is written", 14, 34, 230, 10},
    {kNoId, Ctl::Label, u"Span files at:", 14, 52, 80, 10},
    {ids::kImageSpan, Ctl::Choice, u"", 100, 50, 140, 14},
    {9054, Ctl::Heading, u"Scripts", 10, 72, 230, 10},
};

// The write-speed list is a drop-down the page fills from the drive; the
// disc label takes at most 16 characters (the page sets the limit).
constexpr ControlSpec kMediaControls[] = {
    {kIdcMediaHeadings[0], Ctl::Heading, u"Disc", 10, 4, 230, 10},
    {kIdcMediaEject, Ctl::Check, u"Eject the disc when the job ends", 14, 16, 230, 10},
    {kNoId, Ctl::Label, u"When the disc already holds data:", 14, 30, 230, 10},
    {kIdcMediaAppend, Ctl::RadioGroup, u"Add the backup to it", 24, 42, 216, 10},
    {kIdcMediaOverwrite, Ctl::Radio, u"Overwrite it", 24, 54, 216, 10},
    {kIdcMediaPrompt, Ctl::Radio, u"Ask what to do", 24, 66, 216, 10},
    {kIdcMediaHeadings[1], Ctl::Heading, u"Write method", 10, 82, 230, 10},
    {kIdcMediaTrackAtOnce, Ctl::RadioGroup, u"Track at once", 14, 94, 110, 10},
    {kIdcMediaPacketWriting, Ctl::Radio, u"Packet writing", 130, 94, 110, 10},
    {kIdcMediaHeadings[2], Ctl::Heading, u"Drive interface", 10, 110, 230, 10},
    {kIdcMediaScsi, Ctl::RadioGroup, u"SCSI", 14, 122, 110, 10},
    {kIdcMediaIde, Ctl::Radio, u"IDE", 130, 122, 110, 10},
    {kNoId, Ctl::Label, u"Write speed:", 14, 142, 80, 10},
    {kIdcMediaWriteSpeed, Ctl::Choice, u"", 100, 140, 140, 14},
    {kNoId, Ctl::Label, u"Disc label:", 14, 162, 80, 10},
    {kIdcMediaDiscLabel, Ctl::Edit, u"", 100, 160, 140, 13},
};

// The captions beside the fields have ids here, unlike plain labels on other pages, so the
// controller can reach them as well as the fields. Each still stands directly before its field,
// which takes its screen reader name from it.
constexpr ControlSpec kSecurityControls[] = {
    {ids::kSecurityFrame, Ctl::Group, u"Password protection", 6, 4, 246, 140},
    {ids::kProtect, Ctl::Check, u"Protect the backup with a password", 14, 20, 230, 10},
    {ids::kPasswordLabel, Ctl::Label, u"Password:", 24, 38, 70, 10},
    {ids::kPassword, Ctl::Password, u"", 100, 36, 140, 13},
    {ids::kPasswordAgainLabel, Ctl::Label, u"Confirm the password:", 24, 56, 74, 10},
    {ids::kPasswordAgain, Ctl::Password, u"", 100, 54, 140, 13},
    {ids::kEncrypt, Ctl::Check, u"Encrypt the data", 14, 78, 230, 10},
    {ids::kKeySizeLabel, Ctl::Label, u"Key size:", 24, 96, 70, 10},
    {ids::kKeySize, Ctl::Choice, u"", 100, 94, 140, 14},
};

// The custom types box must stay directly before its edit, which has no text and is named after
// it. The radio pair at the end forms one group, started by the include button.
constexpr ControlSpec kFilterControls[] = {
    {5783, Ctl::Heading, u"File types", 10, 6, 230, 10},
    {ids::kFilterAudio, Ctl::Check, u"Audio files", 14, 20, 110, 10},
    {ids::kFilterPictures, Ctl::Check, u"Pictures", 130, 20, 110, 10},
    {ids::kFilterVideo, Ctl::Check, u"Video files", 14, 34, 110, 10},
    {ids::kFilterDocuments, Ctl::Check, u"Documents", 130, 34, 110, 10},
    {ids::kFilterCustom, Ctl::Check, u"Custom types (for example *.abc;*.xyz):", 14, 50, 230, 10},
    {ids::kFilterCustomText, Ctl::Edit, u"", 26, 63, 214, 13},
    {5784, Ctl::Heading, u"The listed types are", 10, 86, 230, 10},
    {ids::kFilterInclude, Ctl::RadioGroup, u"Included (only they are backed up)", 14, 100, 230, 10},
    {ids::kFilterExclude, Ctl::Radio, u"Excluded (everything else is backed up)", 14, 114, 230, 10},
};

// Each address field follows its own label and is named by it. The closing hint comes after the
// last field, so it names none.
constexpr ControlSpec kNotificationControls[] = {
    {ids::kNotificationHeading, Ctl::Heading, u"Report mail", 10, 6, 230, 10},
    {kNoId, Ctl::Label, u"Sender:", 14, 24, 70, 10},
    {ids::kMailFrom, Ctl::Edit, u"", 90, 22, 150, 13},
    {kNoId, Ctl::Label, u"Recipients:", 14, 44, 70, 10},
    {ids::kMailTo, Ctl::Edit, u"", 90, 42, 150, 13},
    {kNoId, Ctl::Label, u"More recipients:", 14, 64, 74, 10},
    {ids::kMailCc, Ctl::Edit, u"", 90, 62, 150, 13},
    {kNoId, Ctl::Label, u"Separate addresses with \";\".", 14, 84, 230, 10},
};

// The open files box is made without a caption; text set later through the control set also
// updates its screen reader name. The three scan modes form one group on a single row, so their
// widths are tight: the first runs from x 26 to 96 and the next starts at 100.
constexpr ControlSpec kMiscControls[] = {
    {1255, Ctl::Heading, u"Open files", 10, 4, 230, 10},
    {ids::kOpenFile, Ctl::Check, u"", 14, 16, 230, 10},
    {ids::kSnapshotList, Ctl::CheckList, u"Paths to snapshot", 14, 28, 170, 34},
    {ids::kSnapshotAdd, Ctl::Button, u"Add...", 190, 28, 50, 14},
    {ids::kSnapshotRemove, Ctl::Button, u"Remove", 190, 46, 50, 14},
    {ids::kCoverPrinting, Ctl::Check, u"Print a disc cover after the job", 14, 66, 230, 10},
    {ids::kVirusScan, Ctl::Check, u"Scan for viruses:", 14, 78, 80, 10},
    {ids::kScanMode0, Ctl::RadioGroup, u"Skip infected files", 26, 90, 70, 10},
    {ids::kScanMode1, Ctl::Radio, u"Repair them", 100, 90, 60, 10},
    {ids::kScanMode2, Ctl::Radio, u"Stop the job", 164, 90, 70, 10},
};

// Only the heading is special to this page; the rest comes from the shared script rows, placed
// from y 20. The heading's id also occurs in the table above, which is allowed because each page
// has its own control map: ids must be unique within a page only.
constexpr ControlSpec kAdvancedControls[] = {
    {1255, Ctl::Heading, u"Scripts", 10, 6, 230, 10},
};

// The last box starts without a caption, like the one with the same id among the miscellaneous
// rows.
constexpr ControlSpec kShadowControls[] = {
    {ids::kRetainFullPath, Ctl::Check, u"Keep the full source path in the destination", 14, 14, 230, 10},
    {ids::kSyncDeletion, Ctl::Check, u"Delete in the destination what is deleted in the source", 14, 30, 236, 10},
    {ids::kOpenFile, Ctl::Check, u"", 14, 46, 230, 10},
};

// One group of two: the first row starts it and the second joins, so choosing one clears the
// other.
constexpr ControlSpec kMigrateControls[] = {
    {5780, Ctl::Heading, u"Migration", 10, 6, 230, 10},
    {ids::kMigrateCopy, Ctl::RadioGroup, u"Copy the backup sets", 14, 22, 230, 10},
    {ids::kMigrateMove, Ctl::Radio, u"Move the backup sets", 14, 36, 230, 10},
};

// The FTP server's fields beside the saved sites; the remote folder and its
// browse button are there for the page to hide.
constexpr ControlSpec kFtpServerControls[] = {
    {5780, Ctl::Heading, u"Saved sites", 10, 6, 110, 10},
    {ftp_page::kSites, Ctl::List, u"Saved sites", 10, 20, 110, 120},
    {ftp_page::kNew, Ctl::Button, u"New", 10, 146, 34, 14},
    {ftp_page::kSave, Ctl::Button, u"Save", 48, 146, 34, 14},
    {ftp_page::kDelete, Ctl::Button, u"Delete", 86, 146, 34, 14},
    {5783, Ctl::Heading, u"FTP server", 130, 6, 190, 10},
    {kNoId, Ctl::Label, u"Server:", 130, 24, 56, 10},
    {ftp_page::kServer, Ctl::Edit, u"", 190, 22, 130, 13},
    {kNoId, Ctl::Label, u"Port:", 130, 44, 56, 10},
    {ftp_page::kPort, Ctl::Edit, u"", 190, 42, 50, 13},
    {kNoId, Ctl::Label, u"User name:", 130, 64, 56, 10},
    {ftp_page::kUser, Ctl::Edit, u"", 190, 62, 130, 13},
    {kNoId, Ctl::Label, u"Password:", 130, 84, 56, 10},
    {ftp_page::kPassword, Ctl::Password, u"", 190, 82, 130, 13},
    {ftp_page::kRemoteFolder, Ctl::Edit, u"Remote folder", 190, 102, 96, 13},
    {ftp_page::kBrowse, Ctl::Button, u"Browse...", 290, 102, 30, 14},
    {ftp_page::kTest, Ctl::Button, u"Test the connection", 190, 124, 130, 14},
};

struct PageLayout {
  // A view, not a copy. It stays valid because the tables are constants that live as long as the
  // program.
  std::span<const ControlSpec> controls;
  int scriptsAt;  // y of the script controls, or -1
};

// Pairs each page kind with its rows and the place for the script rows. A kind not listed gets an
// empty page, so a new kind needs both a table and a case here.
PageLayout LayoutOf(OptionPageKind kind) {
  switch (kind) {
    case OptionPageKind::General: return {kGeneralControls, -1};
    case OptionPageKind::ImgGeneral: return {kImageGeneralControls, 86};
    case OptionPageKind::Media: return {kMediaControls, -1};
    case OptionPageKind::Security: return {kSecurityControls, -1};
    case OptionPageKind::Filter: return {kFilterControls, -1};
    case OptionPageKind::Notification: return {kNotificationControls, -1};
    // The page's own rows end at y 100. The script rows then run from 106 to 165, inside the 190
    // units of the page frame.
    case OptionPageKind::StdMisc: return {kMiscControls, 106};
    case OptionPageKind::ImgAdv: return {kAdvancedControls, 20};
    case OptionPageKind::Shadow: return {kShadowControls, -1};
    case OptionPageKind::Migrate: return {kMigrateControls, -1};
    case OptionPageKind::FtpServer: return {kFtpServerControls, -1};
    default: return {{}, -1};
  }
}

// The page's frame: an empty layout of the page's size (the controls are
// made by the page itself).
struct PageTemplate {
  // Every thin page gets the same frame of 330 by 190 dialog units, so a table's rows must stay
  // within it: the FTP fields, the widest, end at x 320. WS_CHILD makes the page a child window of
  // the sheet and not a window of its own.
  explicit PageTemplate(UINT id) : owned(id, u"", 330, 190, {}) { owned.dialog.style = WS_CHILD; }
  OwnedDialogTemplate owned;
};

class COptionPageWx : public CBasePropertyPage {
 public:
  // The control set takes a reference to this page while the page is still being constructed. That
  // works because its constructor only stores the reference; it first uses the window when
  // controls are made.
  COptionPageWx(OptionPageKind kind, const PageTemplate& layout, const CString& caption)
      : CBasePropertyPage(layout.owned.dialog, caption), m_kind(kind), m_controls(*this, CreateBoldFont()) {}

  // Made once, when the sheet first shows the page.
  void MakeControls() {
    // Selecting a tab again comes back here. Without the guard, a second set of windows would
    // cover the first and take over its ids, and what the user had entered would be out of the
    // controller's reach.
    if (m_made) return;
    m_made = true;
    const PageLayout layout = LayoutOf(m_kind);
    m_controls.Make(layout.controls);
    // The same control set makes both tables, so the controller reaches the script rows by id like
    // the page's own.
    if (layout.scriptsAt >= 0) m_controls.Make(kScriptControls, layout.scriptsAt);
    ColourStatics();
  }
  CControlSetWx& Controls() { return m_controls; }

 private:
  OptionPageKind m_kind;
  bool m_made = false;
  CControlSetWx m_controls;
};

// The sheet's window over a controller whose pages are set: the profile
// items page drawn by its own window, every other by a thin page.
int RunSheetWindow(wxWindow* owner, UINT captionId, CSheetBkOption& controller) {
  skinform::CSkinPropertySheet sheet(OptionString(captionId), owner);
  sheet.SetNoApply(true);
  // Held by pointer so that the vector can grow without moving a template that a page was built
  // from.
  std::vector<std::unique_ptr<PageTemplate>> layouts;
  // Each page's making of its controls, and the controls the controller reads.
  std::vector<std::function<IOptionPageControls&()>> shown;
  // Each pass adds exactly one entry to `shown` and one page to the sheet, in both branches. This
  // keeps index i the same for the sheet, `shown` and the controller; skipping a page in only one
  // of them would connect tabs to the wrong controller page.
  for (int i = 0; i < controller.PageCount(); ++i) {
    const OptionPageKind kind = controller.KindOf(i);
    // The special window needs both the profile page and a shell helper. Without a helper, the
    // profile page falls through to the thin page below.
    if (auto* profile = dynamic_cast<CPageBkOptMyProfile*>(&controller.Page(i)); profile && controller.ShellHelper()) {
      auto* page = new CPageBkOptMyProfileWx(*profile, *controller.ShellHelper());
      shown.push_back([page]() -> IOptionPageControls& {
        // The page puts the keyboard on its list when first shown; a user
        // moving along the tabs keeps the keyboard on the tabs.
        wxWindow* focused = wxWindow::FindFocus();
        // The focus has to be read before this call, which may move it. It is given back only if
        // it was outside the page: on a tab it returns there, while with no focus at all, or focus
        // already within the page, the page's choice stands.
        page->InitPage();
        if (focused && focused != page && !page->IsDescendant(focused)) focused->SetFocus();
        return page->Controls();
      });
      sheet.AddPage(page);
      continue;
    }
    layouts.push_back(std::make_unique<PageTemplate>(PageIdsOf(kind).templateId));
    auto* page = new COptionPageWx(kind, *layouts.back(), OptionString(controller.Page(i).CaptionId()));
    // The page pointer and index are copied because both change or end with this loop pass. The
    // controller is held by reference and must outlive the window, which it does as the caller's
    // local object.
    page->Controls().onCommand = [&controller, page, i](int id, int code) {
      controller.Page(i).OnCommand(page->Controls(), id, code);
    };
    shown.push_back([page]() -> IOptionPageControls& {
      page->MakeControls();
      return page->Controls();
    });
    sheet.AddPage(page);
  }
  auto select = [&](int index) {
    // An index without a page is refused before anything is made.
    if (index < 0 || index >= static_cast<int>(shown.size())) return false;
    // The argument is evaluated first, so the page's controls exist before the controller starts
    // reading or filling them. The controller's answer is passed back to the sheet.
    return controller.SelectPage(index, shown[static_cast<size_t>(index)]());
  };
  sheet.onPageChanging = select;
  sheet.onOk = [&] { return controller.Ok(); };
  sheet.CreateSheet();
  sheet.SetName("backupoptions");
  // The first page is selected by hand before the modal loop starts, so it has its controls and
  // the controller has a current page when the user sees the sheet. The sheet may ask for page 0
  // again: the controls are still made once.
  select(0);
  // Any result other than OK counts as Cancel.
  return sheet.DoModal() == skinform::IDOK ? kIdOk : kIdCancel;
}

}  // namespace

int RunBackupOptionsSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, BackupOptions& options,
                            DWORD jobKind, OptionPageHooks hooks) {
  // The media page's speed text reaches `options` at once, also on Cancel.
  CSheetBkOption controller(options, jobKind, ui, std::move(hooks), MakeOptionPage, &options);
  if (RunSheetWindow(owner, captionId, controller) != kIdOk) return kIdCancel;
  // Reached only after OK. Until then the edited values stay in the controller, apart from what it
  // writes through the pointer given above.
  controller.CopyOptionsBack(options);
  return kIdOk;
}

int RunFtpServerSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, BackupOptions& options) {
  CSheetBkOption controller(options, kJobKindFileBackup, ui);
  // The controller gets the caller's options by pointer here, and no copying back follows the
  // window; the result tells the caller only how the sheet was closed.
  controller.ShowFtpPageOnly(&options);
  return RunSheetWindow(owner, captionId, controller);
}

int RunFtpSiteSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, CFtpSiteNode& site, bool newSite) {
  // The controller needs an options object, but the site is the only result here, so this one is
  // local and dropped on return.
  BackupOptions options;
  CSheetBkOption controller(options, kJobKindFileBackup, ui);
  controller.ShowFtpPageOnly();
  // The pointer refers to a page the controller owns. It stays usable after the window closes
  // because the controller lives until this function returns.
  auto* page = dynamic_cast<CPageBkOptFtpServer*>(&controller.Page(0));
  // Without an FTP page there is nothing to edit: the call reports Cancel, opens no window and
  // leaves `site` untouched.
  if (!page) return kIdCancel;
  // An existing site is read into the page before the window opens, so its values are there when
  // the controls are first filled. For a new site, whatever `site` holds is ignored and the page
  // keeps its own starting values.
  if (!newSite) page->ReadSite(site);
  if (RunSheetWindow(owner, captionId, controller) != kIdOk) return kIdCancel;
  // After Cancel this is not reached, so the caller's site keeps its old values.
  page->WriteSite(site);
  return kIdOk;
}

}  // namespace vaultdesk::options
