// The file search over the backup set the restore page opened: the
// catalogue's folders and files (the restore page's contents tree) copied
// once into file nodes, searched by the node list's own matching, each hit
// showing the mark it has on the restore page, and a toggle in the search
// marking the catalogue's node as a click in the contents tree does (the
// folders above and the files inside follow). The copies are made when the
// dialog opens and live as long as this host; the restore page's catalogue
// must not be reloaded meanwhile (the dialog is modal). Main thread only.
#pragma once

#include "vaultdesk/tools/files/FileSearch.h"

#include <unordered_map>

class CBakDirView;
class CLocationNode;
class CTarvik32Doc;

namespace vaultdesk::tools {

// What the user is told when the search is asked for before a set is open.
CString NoOpenSetText();

class CCatalogSearchHost : public IFileSearchHost {
 public:
  // `tree` is the restore page's contents tree with its check model.
  CCatalogSearchHost(CTarvik32Doc& document, CBakDirView& tree);
  ~CCatalogSearchHost() override;
  CCatalogSearchHost(const CCatalogSearchHost&) = delete;
  CCatalogSearchHost& operator=(const CCatalogSearchHost&) = delete;

  // Whether the tree holds an opened set's catalogue (a computer at least).
  static bool HasOpenSet(CBakDirView& tree);
  // The catalogue's node a search node stands for; null for another node.
  CLocationNode* CatalogNodeOf(const filenode::wide::CFileNode* node) const;

  filenode::wide::CFileNodeList* NodeList() override { return &m_nodes; }
  int PathCheck(const CString& sourcePath) override;
  void OnItemCheckChanged(const CString& sourcePath, bool checked) override;
  int NodeCheck(filenode::wide::CFileNode& node) override;
  void OnNodeCheckChanged(filenode::wide::CFileNode& node, bool checked) override;
  bool KeepsChecks() const override { return true; }
  void SetRestoreToOtherFolder(bool other) override;
  void SetRestoreFolder(const CString& folder) override;
  void ShowRestoreOptions() override;
  int PageType() override;

 private:
  void Mirror();
  filenode::wide::CFileNode* FindBySource(const CString& sourcePath) const;

  CTarvik32Doc& m_document;
  CBakDirView& m_tree;
  // Owns the copies, folders and files in catalogue order (parents first).
  filenode::wide::CFileNodeList m_nodes;
  std::unordered_map<const filenode::wide::CFileNode*, CLocationNode*> m_catalog;
};

}  // namespace vaultdesk::tools
