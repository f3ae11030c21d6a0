// The general pages of file and image jobs, and the script controls that
// the image general, advanced and miscellaneous pages share.
#pragma once

#include "vaultdesk/backup/options/OptionPageFactory.h"

namespace vaultdesk::options {

// Control ids of the pages.
namespace ids {
inline constexpr int kCompare = 1034, kTone = 1177, kCompression = 1449, kOutlook = 1356;
inline constexpr int kGeneralFlag1 = 5813, kGeneralFlag2 = 5814, kAfterJob = 5819, kFileSpan = 1447;
inline constexpr int kImageCompression = 6034, kImageVerification = 6035, kImageSpan = 5819;
inline constexpr int kPreScriptCheck = 9055, kPostScriptCheck = 9056, kPreScriptText = 9057, kPostScriptText = 9058;
inline constexpr int kPreScriptBrowse = 9059, kPostScriptBrowse = 9060;
}  // namespace ids

// The span-size list's values, in entry order (0: no spanning).
inline constexpr DWORD kSpanSizes[] = {640, 1024, 2048, 0};

// Fills a span list and selects the entry of `value` (none when no entry
// has it).
void FillSpanList(IOptionPageControls& controls, int id, DWORD value);
// The selected entry's value; `previous` when nothing is selected (an old
// option file's size that no entry has stays as it was).
DWORD SelectedSpan(const IOptionPageControls& controls, int id, DWORD previous);

// The pre-job and post-job command controls over two script slots.
class CScriptControls {
 public:
  CScriptControls(int preSlot, int postSlot) : m_pre(preSlot), m_post(postSlot) {}
  void Load(IOptionPageControls& controls, const BackupOptions& options) const;
  void Store(const IOptionPageControls& controls, BackupOptions& options) const;
  // True when the command was one of the script controls'.
  bool OnCommand(IOptionPageControls& controls, int id, const OptionPageHooks& hooks) const;
  static void EnableByChecks(IOptionPageControls& controls);

 private:
  int m_pre, m_post;
};

class CPageBkOptGeneral : public COptionPage {
 public:
  explicit CPageBkOptGeneral(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;

 private:
  DWORD m_jobKind;
};

class CPageBkOptImgGeneral : public COptionPage {
 public:
  explicit CPageBkOptImgGeneral(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

 private:
  OptionPageHooks m_hooks;
  CScriptControls m_scripts{kScriptPreImage, kScriptPostImage};
};

}  // namespace vaultdesk::options
