// The client of profile_folder_tree.sh. In a home (HOME, the drive table
// of KEEPLINE_ROOT) whose folder "big" holds many sub-folders, prints the
// best of <rounds> rounds, in milliseconds, as "<name> <ms> <entries>":
//   folder_tree_expand   "big" opened in the profile items page's folder
//                        tree: listed, each sub-folder asked for its
//                        expand button and its icon
//   profile_tree_expand  "big" as a profile item opened in the My Profile
//                        tree: every entry a node with its mark
// Usage: profile_bench <rounds>
#include "platform/paths/UserFolders.h"
#include "vaultdesk/backup/options/ProfileItemControls.h"
#include "vaultdesk/locations/ProfileViews.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto types = vaultdesk::MakeDesktopShellTypes();
  const CString big = vaultdesk::WindowsPathOf(platform::UserHomeFolder() + "/big");
  if (big.IsEmpty()) {
    std::fprintf(stderr, "the home is on no drive of the table\n");
    return 1;
  }
  double folderTree = 1e30, profileTree = 1e30;
  size_t folders = 0, nodes = 0;
  for (int r = 0; r < rounds; ++r) {
    vaultdesk::CShellHelper helper(*types);
    {
      vaultdesk::options::CFolderTreeModel tree(helper);
      tree.Initialize();
      vaultdesk::options::CFolderTreeModel::Node* node = nullptr;
      for (auto& c : tree.Root()->children)
        if (c->record.path.CompareNoCase(big) == 0) node = c.get();
      if (!node) {
        std::fprintf(stderr, "no folder \"big\" in the home\n");
        return 1;
      }
      const auto start = std::chrono::steady_clock::now();
      tree.Expand(node);
      folderTree = std::min(folderTree, Ms(std::chrono::steady_clock::now() - start));
      folders = node->children.size();
    }
    {
      const std::vector<MyProfileItem> items = {{u"big", big}};
      vaultdesk::CProfileTree tree(helper, items);
      tree.RebuildTree();
      if (tree.TopItems().empty()) {
        std::fprintf(stderr, "no profile item\n");
        return 1;
      }
      vaultdesk::CProfileNode* node = tree.TopItems().front();
      const auto start = std::chrono::steady_clock::now();
      tree.Expand(node);
      profileTree = std::min(profileTree, Ms(std::chrono::steady_clock::now() - start));
      nodes = node->children.size();
    }
  }
  std::printf("folder_tree_expand %.1f %zu\n", folderTree, folders);
  std::printf("profile_tree_expand %.1f %zu\n", profileTree, nodes);
  return 0;
}
