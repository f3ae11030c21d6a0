/*
 * Turns a page kind into its resource ids or into a new controller that the caller owns. Some
 * pages take the whole context, others just the members they need. The pages keep references to
 * the context's option set and message services, so both must outlive them.
 */
#include "vaultdesk/backup/options/OptionPageFactory.h"

#include "vaultdesk/backup/options/FilterPage.h"
#include "vaultdesk/backup/options/FtpServerPage.h"
#include "vaultdesk/backup/options/GeneralPages.h"
#include "vaultdesk/backup/options/MediaPages.h"
#include "vaultdesk/backup/options/MiscPages.h"
#include "vaultdesk/backup/options/NotificationPage.h"
#include "vaultdesk/backup/options/PageBkOptMyProfile.h"
#include "vaultdesk/backup/options/SecurityPage.h"

namespace vaultdesk::options {

// Kinds can share a caption and help topic yet differ in template: General and ImgGeneral both use
// 390 and 13, with templates 5815 and 6033. CPageBkOptNotifi passes its three numbers to its base
// itself, so a change here must be made there too.
OptionPageIds PageIdsOf(OptionPageKind kind) {
  switch (kind) {
    case OptionPageKind::General: return {5815, 390, 13};
    case OptionPageKind::Media: return {5820, 393, 14};
    case OptionPageKind::MyProfile: return {5821, 846, 130};
    case OptionPageKind::Filter: return {5822, 842, 131};
    case OptionPageKind::FtpServer: return {5823, 843, 132};
    case OptionPageKind::Security: return {5825, 394, 24};
    case OptionPageKind::Notification: return {9001, 848, 134};
    case OptionPageKind::StdMisc: return {9042, 845, 135};
    case OptionPageKind::Migrate: return {115, 844, 226};
    case OptionPageKind::ImgGeneral: return {6033, 390, 13};
    case OptionPageKind::ImgAdv: return {9063, 845, 135};
    case OptionPageKind::Shadow: return {923, 390, 135};
  }
  return {0, 0, 0};
}

// The ids come from the parameter because the base is built before m_kind is set.
CPlaceholderOptionPage::CPlaceholderOptionPage(OptionPageKind kind, OptionPageContext& context)
    : COptionPage(PageIdsOf(kind).templateId, PageIdsOf(kind).captionId, PageIdsOf(kind).helpTopic, context.options,
                  context.ui),
      m_kind(kind) {}

std::unique_ptr<COptionPage> MakeOptionPage(OptionPageKind kind, OptionPageContext& context) {
  switch (kind) {
    case OptionPageKind::General: return std::make_unique<CPageBkOptGeneral>(context);
    case OptionPageKind::Filter: return std::make_unique<CPageBkOptFilter>(context);
    case OptionPageKind::Security: return std::make_unique<CPageBkOptSecurity>(context);
    case OptionPageKind::Notification: return std::make_unique<CPageBkOptNotifi>(context);
    case OptionPageKind::StdMisc: return std::make_unique<CPageBkOptStdMisc>(context);
    case OptionPageKind::Migrate: return std::make_unique<CPageBkOptMigrate>(context);
    case OptionPageKind::ImgGeneral: return std::make_unique<CPageBkOptImgGeneral>(context);
    case OptionPageKind::ImgAdv: return std::make_unique<CPageBkOptImgAdv>(context);
    case OptionPageKind::Shadow: return std::make_unique<CPageBkOptShadow>(context);
    case OptionPageKind::MyProfile:
      // The real page takes the helper by reference, so null must be caught before the dereference
      // below.
      if (!context.shellHelper) return std::make_unique<CPlaceholderOptionPage>(kind, context);
      return std::make_unique<CPageBkOptMyProfile>(context.options, context.ui, *context.shellHelper);
    case OptionPageKind::FtpServer: {
      // Kept as its own type until the return, because COptionPage has no Sites(). The sites are
      // loaded before the sheet gets the page and can send it any event.
      auto page = std::make_unique<CPageBkOptFtpServer>(context.options, context.ui, context.document);
      LoadFtpSites(page->Sites());
      return page;
    }
    case OptionPageKind::Media:
      return std::make_unique<CPageBkOptMedia>(context.options, context.ui, context.jobKind,
                                               context.hooks.destinationDrive, context.document);
  }
  // Reached just for a value outside the enumeration; the caller then gets null.
  return nullptr;
}

}  // namespace vaultdesk::options
