// The profile items page of the backup options sheet: the folders the My
// Profile tab of the file backup offers. The user picks folders in the
// folder tree and adds them to the list, removes them, or puts the
// standard items back. On OK the list becomes the option set's profile
// items (in row order) and the profile source page is reloaded.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/backup/options/ProfileItemControls.h"
#include "skinform/core/GrowRules.h"

#include <functional>

namespace vaultdesk::options {

inline constexpr UINT kMyProfilePageTemplate = 5821;
inline constexpr UINT kMyProfilePageCaption = 846;
inline constexpr UINT kMyProfilePageHelp = 130;

inline constexpr int kIdProfileRemove = 1152;
inline constexpr int kIdProfileAdd = 1043;
inline constexpr int kIdProfileStandard = 5938;
inline constexpr int kIdProfileFolderTree = 5831;
inline constexpr int kIdProfileItemList = 5832;
inline constexpr int kIdProfileHeading1 = 5780;
inline constexpr int kIdProfileHeading2 = 5783;

// The views' names, as screen readers read them.
inline constexpr const char* kProfileTreeName = "Folders";
inline constexpr const char* kProfileListName = "Profile items";

// In a larger sheet the item list takes the added width and both views
// the added height (the tree beside the list keeps its width); the list's
// buttons keep under it.
inline skinform::GrowRules ProfilePageGrowth() {
  using namespace skinform;
  return {{kProfileTreeName, kGrowHeight},
          {kProfileListName, kGrowBoth},
          {std::to_string(kIdProfileHeading2), kGrowWidth},
          {std::to_string(kIdProfileAdd), kFollowBottom},
          {std::to_string(kIdProfileRemove), kFollowBottom},
          {std::to_string(kIdProfileStandard), kFollowBottom}};
}

// The longest folder path the option file keeps.
inline constexpr int kMaxProfilePathLength = 259;

// Messages.
inline constexpr UINT kMsgLastProfileItem = 1415;      // the last item cannot be removed
inline constexpr UINT kMsgProfileItemHoldsIt = 1417;   // a listed item already holds the folder (%s)
inline constexpr UINT kMsgProfileItemInside = 1418;    // the folder holds a listed item (%s)

// The folder tree's selected folder, as the page asks it.
class IProfileFolderSelection {
 public:
  virtual ~IProfileFolderSelection() = default;
  // Null when no folder is selected.
  virtual const ShellItemRecord* SelectedFolder() = 0;
};

class CPageBkOptMyProfile : public COptionPage {
 public:
  CPageBkOptMyProfile(BackupOptions& options, IUiServices& ui, CShellHelper& helper);

  void SetFolderSelection(IProfileFolderSelection* selection) { m_selection = selection; }
  // Called after OK stored the list: the backup page shows its profile
  // source page and that page reloads its panes.
  void SetReloadProfileSource(std::function<void()> reload) { m_reload = std::move(reload); }

  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

  // A list row holds the path (any case).
  bool HasProfilePath(const CString& path) const;
  const CProfileItemList& List() const { return m_list; }
  CFolderTreeModel& FolderTree() { return m_tree; }
  int SelectedRow() const { return m_selectedRow; }

 private:
  void OnAddProfileItem(IOptionPageControls& c);
  void OnRemoveProfileItem(IOptionPageControls& c);
  void OnStandardProfileItems(IOptionPageControls& c);
  void ShowRows(IOptionPageControls& c);
  void Message(UINT id, const CString& name);

  CProfileItemList m_list;
  CFolderTreeModel m_tree;
  IProfileFolderSelection* m_selection = nullptr;
  std::function<void()> m_reload;
  int m_selectedRow = 0;
};

}  // namespace vaultdesk::options
