// The filter page of a continuous job (step 1, beside the source page):
// four fixed groups of file types and a free text of own patterns, either
// included or excluded. The page keeps its choices in its controls; the
// start page takes them as one filter text (BuildFilterString), and a job
// being changed puts its stored text back (LoadFilterString).
//
// The text is the checked groups' extensions in the order audio, pictures,
// video, documents, each followed by "; ", then the own patterns, with ";"
// trimmed from both ends. Reading it back takes each group only when the
// text starts with that group's whole written text, so own patterns that
// name a group's first extension (".mp3" alone) stay own patterns.
//
// Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/options/OptionPage.h"

#include <array>
#include <span>

namespace vaultdesk::backup {

namespace filter_ids {
inline constexpr int kAudio = 5834, kPictures = 5835, kVideo = 5836, kDocuments = 5837;
inline constexpr int kOwnPatterns = 5833, kOwnPatternsText = 5838;
inline constexpr int kExclude = 5839, kInclude = 5840;
inline constexpr int kShowSources = 6016;
inline constexpr int kLabelTypes = 5783, kLabelAction = 5784;
}  // namespace filter_ids

// The refresh command of a page.
inline constexpr int kCmdRefreshPage = 32786;

struct FilterGroup {
  int checkId;
  std::span<const char16_t* const> extensions;
};
// The four groups in the order they are written.
std::span<const FilterGroup> ContinuousFilterGroups();
// A group as the filter text writes it: each extension followed by "; ".
CString GroupFilterText(const FilterGroup& group);

class CContinuousFilterPage : public CBackupFileFilterView {
 public:
  // `controls` are the page's own (not owned, they outlive the page).
  CContinuousFilterPage(const BackupStepContext& context, options::IOptionPageControls& controls);
  // A page attached to the document leaves it.
  ~CContinuousFilterPage() override;
  CContinuousFilterPage(const CContinuousFilterPage&) = delete;
  CContinuousFilterPage& operator=(const CContinuousFilterPage&) = delete;

  // Once, when the page's window exists.
  void OnInitialUpdate() { ResetFilter(); }
  // A control's command (options::kNotify* code), or kCmdRefreshPage.
  void OnCommand(int id, int code);

  // Nothing checked, own patterns emptied and disabled, include chosen;
  // a continuous job being changed then shows its stored filter.
  void ResetFilter() override;
  // The filter text of the choices; stores whether the types are included.
  CString BuildFilterString() override;
  // The document's stored filter text and choice into the controls.
  void LoadFilterString();

 private:
  void OnOwnPatternsCheck();
  void OnShowSources();

  BackupStepContext m_context;
  options::IOptionPageControls& m_controls;
};

}  // namespace vaultdesk::backup
