// The notification page of file jobs: the report mail's sender and two
// recipient lists.
#pragma once

#include "vaultdesk/backup/options/OptionPageFactory.h"

namespace vaultdesk::options {

namespace ids {
inline constexpr int kMailFrom = 1350, kMailTo = 1343, kMailCc = 1344, kNotificationHeading = 1248;
}  // namespace ids

class CPageBkOptNotifi : public COptionPage {
 public:
  explicit CPageBkOptNotifi(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  // A list that is not valid keeps the page shown with its text, so
  // nothing typed is lost.
  bool OnKillActive(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
};

}  // namespace vaultdesk::options
