// The filter page of file jobs: four type groups and custom patterns, the
// listed types included or excluded. The page writes the complete type
// list the job file takes.
#pragma once

#include "vaultdesk/backup/options/OptionPageFactory.h"

#include <span>

namespace vaultdesk::options {

namespace ids {
inline constexpr int kFilterAudio = 5834, kFilterPictures = 5835, kFilterVideo = 5836, kFilterDocuments = 5837;
inline constexpr int kFilterCustom = 5833, kFilterCustomText = 5838, kFilterInclude = 5840, kFilterExclude = 5839;
}  // namespace ids

// The extensions of each group, in the order they are written.
std::span<const char16_t* const> FilterGroupExtensions(int group);  // 0 audio, 1 pictures, 2 video, 3 documents

// Group flags and custom patterns recognised in a stored type list: a group
// counts only when every one of its extensions is listed.
void ParseFilterTypes(BackupOptions& options);
// The complete type list from the flags and the custom patterns.
CString BuildFilterTypes(const BackupOptions& options);

class CPageBkOptFilter : public COptionPage {
 public:
  explicit CPageBkOptFilter(OptionPageContext& context);
  void OnInitDialog(IOptionPageControls& controls) override;
  // The custom patterns are checked before the page is left or the sheet
  // closes, so a refusal keeps the sheet open on this page.
  bool OnKillActive(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

 private:
  static void OnCustomCheck(IOptionPageControls& controls);
};

}  // namespace vaultdesk::options
