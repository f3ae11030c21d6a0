// The restore page's side of restore_wizard.sh, without a display: the
// source page's opening of a set (libAuxcore.so of LIBFOLDER, loaded by
// path) until the contents tree lists its first level, every folder then
// expanded in turn, and the set list over the data folder's job files.
// Prints, one a line:
//   restore_open_<n>_first_level_s <t>   version, password, catalog read,
//                                        tree built, first level listed
//   restore_expand_<n>_max_s <t>         the slowest folder's expansion
//   restore_expand_<n>_folders <count>   how many folders were expanded
//   restore_set_list_<jobs>_s <t>        the locator over every job file
//
//   restore_wizard_bench SET LIBFOLDER
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/restore/wizard/SetLocator.h"
#include "vaultdesk/restore/wizard/SetOpening.h"

#include "jobdef/document/Tarvik32Doc.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ListingTree : IBakTreeControl {
  size_t items = 0;
  void DeleteAllItems() override { items = 0; }
  void InsertRootItems(const std::vector<CLocationNode*>& computers) override { items += computers.size(); }
  void InsertChildItems(CLocationNode*, const std::vector<CLocationNode*>& folders) override { items += folders.size(); }
  void ExpandItem(CLocationNode*) override {}
  void SelectItem(CLocationNode*) override {}
  void RefreshItem(CLocationNode*) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: restore_wizard_bench SET LIBFOLDER\n");
    return 2;
  }
  NullUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  CCheckTreeModel model;
  CBakDirView tree;
  CBakFileView files;
  ListingTree control;
  tree.SetCheckModel(&model);
  model.SetObserver(&tree);
  tree.SetFileView(&files);
  tree.SetControl(&control);
  files.SetDirView(&tree);
  vaultdesk::restore::CSetOpener opener(doc, ui, argv[2], true);
  opener.SetTree(&tree);

  const auto start = std::chrono::steady_clock::now();
  if (opener.OpenBackupSet(CString(platform::FromUtf8(argv[1]))) != 1) {
    std::fprintf(stderr, "the set could not be opened\n");
    return 1;
  }
  // The first level: the computers and their drives, as the tree lists them.
  size_t listed = 0;
  for (CLocationNode* computer : tree.TreeChildren(nullptr)) listed += 1 + tree.TreeChildren(computer).size();
  const double first = Since(start);
  const size_t fileCount = tree.GetCatalogNodes().size();

  double slowest = 0;
  size_t folders = 0;
  std::vector<CLocationNode*> pending(tree.TreeChildren(nullptr).begin(), tree.TreeChildren(nullptr).end());
  while (!pending.empty()) {
    CLocationNode* node = pending.back();
    pending.pop_back();
    const auto at = std::chrono::steady_clock::now();
    tree.OnItemExpanding(node);
    tree.OnSelectionChanged(node);
    const std::vector<CLocationNode*>& children = tree.TreeChildren(node);
    const double took = Since(at);
    if (took > slowest) slowest = took;
    ++folders;
    for (CLocationNode* child : children) pending.push_back(child);
  }

  const auto listStart = std::chrono::steady_clock::now();
  vaultdesk::restore::CBackupSetLocator locator(1);
  std::vector<JobStatusRecord*> records;
  const int jobs = locator.Enumerate(records);
  const double list = Since(listStart);

  std::printf("restore_open_%zu_first_level_s %.4f\n", fileCount, first);
  std::printf("restore_open_%zu_first_level_items %zu\n", fileCount, listed);
  std::printf("restore_expand_%zu_max_s %.4f\n", fileCount, slowest);
  std::printf("restore_expand_%zu_folders %zu\n", fileCount, folders);
  std::printf("restore_set_list_%d_s %.4f\n", jobs, list);
  tree.ClearCatalog();
  return 0;
}
