// The two controls of the profile items page without a toolkit: the list
// of profile items (records with icon, name and folder) and the folder
// tree from the desktop root (the user's home, the computer and its fixed
// drives), filled as the user opens folders. Both rest on the shell
// helper and its locators. User-interface thread.
#pragma once

#include "vaultdesk/locations/ShellHelper.h"

#include "jobdef/document/DocumentTypes.h"

#include <memory>
#include <vector>

namespace vaultdesk::options {

class CProfileItemList {
 public:
  explicit CProfileItemList(CShellHelper& helper) : m_helper(helper) {}

  const std::vector<ProfileItemRecord>& Rows() const { return m_rows; }
  size_t Count() const { return m_rows.size(); }
  // Inserts a copy at `index` (appended when beyond the end); the new row's index.
  size_t InsertProfileItem(size_t index, const ProfileItemRecord& record);
  void DeleteRow(size_t index);
  void DeleteAll() { m_rows.clear(); }
  // The standard items whose folders exist, in the list's order: profile
  // folder, mail store, favourites, fonts, address book, desktop, Outlook data.
  void AddStandardProfileItems();
  // The seven locators' records, found or not, in the locators' order:
  // Outlook data, profile folder, mail store, favourites, fonts, address book, desktop.
  static void CollectStandardItems(CShellHelper& helper, std::vector<ProfileItemRecord>& out);
  // The document's items whose folders exist, in their order; the icon of
  // the standard item of the same display name (any case), else the folder's.
  void FillFromPathList(const std::vector<MyProfileItem>& items);

 private:
  CShellHelper& m_helper;
  std::vector<ProfileItemRecord> m_rows;
};

class CFolderTreeModel {
 public:
  struct Node {
    ShellItemRecord record;
    Node* parent = nullptr;
    bool expandedOnce = false;
    std::vector<std::unique_ptr<Node>> children;
  };

  explicit CFolderTreeModel(CShellHelper& helper) : m_helper(helper) {}
  ~CFolderTreeModel();
  CFolderTreeModel(const CFolderTreeModel&) = delete;
  CFolderTreeModel& operator=(const CFolderTreeModel&) = delete;

  // The desktop root with its folders, opened.
  void Initialize();
  Node* Root() const { return m_root.get(); }
  // Lists a node's folders the first time it is opened; the root was listed by Initialize.
  void Expand(Node* node);
  // Times a folder was enumerated (for tests and diagnostics).
  size_t Enumerations() const { return m_enumerations; }
  // Folder nodes alive in this tree.
  size_t NodeCount() const { return m_nodes; }
  void Clear();

 private:
  void Fill(Node* node);

  CShellHelper& m_helper;
  std::unique_ptr<Node> m_root;
  size_t m_enumerations = 0;
  size_t m_nodes = 0;
};

}  // namespace vaultdesk::options
