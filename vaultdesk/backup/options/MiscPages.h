// The miscellaneous page of file jobs (open files and their snapshot
// paths, cover printing, virus scan, scripts), the advanced page of
// continuous and image jobs (scripts), the continuous-protection page and
// the migration page.
#pragma once

#include "vaultdesk/backup/options/GeneralPages.h"

namespace vaultdesk::options {

namespace ids {
inline constexpr int kOpenFile = 110, kSnapshotList = 9051, kSnapshotAdd = 9052, kSnapshotRemove = 1386;
inline constexpr int kCoverPrinting = 929, kVirusScan = 112, kScanMode0 = 107, kScanMode1 = 108, kScanMode2 = 109;
inline constexpr int kRetainFullPath = 925, kSyncDeletion = 924;
inline constexpr int kMigrateCopy = 5849, kMigrateMove = 5851;
}  // namespace ids

// True when the cover-printing program is installed: its folder as the
// machine's settings name it holds "Coverforge32.exe". Reads only; a
// missing key is not created.
bool IsCoverPrintingInstalled();

class CPageBkOptStdMisc : public COptionPage {
 public:
  explicit CPageBkOptStdMisc(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

 private:
  OptionPageHooks m_hooks;
  CScriptControls m_scripts{kScriptPreFile, kScriptPostFile};
};

class CPageBkOptImgAdv : public COptionPage {
 public:
  explicit CPageBkOptImgAdv(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

 private:
  OptionPageHooks m_hooks;
  DWORD m_jobKind;
};

class CPageBkOptShadow : public COptionPage {
 public:
  explicit CPageBkOptShadow(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;

 private:
  OptionPageHooks m_hooks;
};

// The migration action lives in the option set's migrationAction here; the
// migration options sheet hosts its own.
class CPageBkOptMigrate : public COptionPage {
 public:
  CPageBkOptMigrate(OptionPageContext& context, DWORD& action);
  explicit CPageBkOptMigrate(OptionPageContext& context) : CPageBkOptMigrate(context, context.options.migrationAction) {}
  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;

 private:
  DWORD& m_action;
};

}  // namespace vaultdesk::options
