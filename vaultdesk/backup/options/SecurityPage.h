// The security page: password protection and, for file jobs, encryption
// with its key size. A file job edits the file members, every other kind
// the image members.
#pragma once

#include "vaultdesk/backup/options/OptionPageFactory.h"

namespace vaultdesk::options {

namespace ids {
inline constexpr int kProtect = 1195, kPassword = 1129, kPasswordAgain = 1130;
inline constexpr int kPasswordLabel = 1187, kPasswordAgainLabel = 1188;
inline constexpr int kEncrypt = 1196, kKeySize = 1185, kKeySizeLabel = 1191, kSecurityFrame = 1248;
}  // namespace ids

inline constexpr int kMinPasswordChars = 6;
inline constexpr int kMaxPasswordChars = 34;

class CPageBkOptSecurity : public COptionPage {
 public:
  explicit CPageBkOptSecurity(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  bool OnKillActive(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

 private:
  static void OnProtectCheck(IOptionPageControls& controls);
  static void OnEncryptCheck(IOptionPageControls& controls);
  DWORD m_jobKind;
};

}  // namespace vaultdesk::options
