// Putting a stored selection (the paths of a job being changed) back into a
// freshly filled tree: each path is walked down from the root, expanding
// the items on the way, and the item at its end is marked as the tree
// marks a click. Every stored path is tried; the ones that cannot be found
// any more are reported together, once, so that the user chooses them again
// before the job is saved (nothing is dropped silently).
//
// The selectors work on the nodes; the tree they fill (a view or a test's
// fake) lists children on demand and shows the message.
#pragma once

#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include <functional>
#include <memory>
#include <vector>

class CDestTreeModel;

class IPathSelectorTree {
 public:
  virtual ~IPathSelectorTree() = default;
  // Lists the node's children when they are not listed yet.
  virtual void ExpandNode(CLocationNode* node) = 0;
  virtual void CollapseNode(CLocationNode* node) {}
  // Makes the node the tree's current item.
  virtual void SelectNode(CLocationNode* node) {}
  virtual void ShowMessage(const CString& text) = 0;
};

class CPathSelector {
 public:
  CPathSelector(IPathSelectorTree& tree, CLocationNode* root);
  virtual ~CPathSelector() = default;
  CPathSelector(const CPathSelector&) = delete;
  CPathSelector& operator=(const CPathSelector&) = delete;

  void SetStoredPaths(std::vector<CString> paths) { m_paths = std::move(paths); }

  // The children of `parent` whose path is `target` ("/" as "\", leading
  // "\" not counted): the one whose last name is spelled exactly, else
  // every one that matches in any letter case, in the tree's order.
  std::vector<CLocationNode*> FindChildren(const CString& target, CLocationNode* parent);
  // The first of FindChildren.
  virtual bool FindChild(const CString& target, CLocationNode* parent, CLocationNode*& out);
  // Walks `path` down from `node`, from character `start` on; through every
  // child FindChildren gives where the selector selects every match.
  virtual bool SelectPath(const CString& path, CLocationNode* node, int start);
  // Every stored path from the root; the missing ones reported once.
  virtual void SelectStoredPaths();
  virtual void MarkFound(CLocationNode* node) = 0;
  virtual void ExpandAndSelect(CLocationNode* node);

  // The stored paths the last run could not find.
  const std::vector<CString>& GetMissing() const { return m_missing; }

 protected:
  // A stored path as this selector walks it.
  virtual CString Prepare(const CString& path) const;
  // A check tree takes every item a path names in any case when none is
  // spelled as stored; a tree that picks one place takes the first.
  virtual bool SelectsEveryMatch() const { return false; }
  void Missing(const CString& path) { m_missing.push_back(path); }
  // Shows the one message for every missing path, when there is one.
  void ReportMissing();

  IPathSelectorTree& m_tree;
  CLocationNode* m_root;
  std::vector<CString> m_paths;
  std::vector<CString> m_missing;
};

// The optical and the local destination trees and the migration source
// tree: the end of a path gets the tree's own click.
class CMarkingPathSelector : public CPathSelector {
 public:
  CMarkingPathSelector(IPathSelectorTree& tree, CLocationNode* root, std::function<void(CLocationNode*)> mark)
      : CPathSelector(tree, root), m_mark(std::move(mark)) {}
  void MarkFound(CLocationNode* node) override {
    if (m_mark) m_mark(node);
  }

 private:
  std::function<void(CLocationNode*)> m_mark;
};

// Optical destination tree: the item at a path is toggled as a click does.
// The destination selectors start from the root the model filled: made
// after Populate.
class CCdrPathSelector : public CMarkingPathSelector {
 public:
  CCdrPathSelector(IPathSelectorTree& tree, CDestTreeModel& model);
};

// Local folder tree (the tools' folder choice).
using CLocalPathSelector = CMarkingPathSelector;
using CMigrateSourcePathSelector = CMarkingPathSelector;

// Network destination tree: paths compared as they are; a component that
// is not found is stepped over.
class CNetworkPathSelector : public CPathSelector {
 public:
  CNetworkPathSelector(IPathSelectorTree& tree, CDestTreeModel& model);
  bool FindChild(const CString& target, CLocationNode* parent, CLocationNode*& out) override;
  bool SelectPath(const CString& path, CLocationNode* node, int start) override;
  void MarkFound(CLocationNode* node) override;

 protected:
  CString Prepare(const CString& path) const override;

 private:
  CDestTreeModel& m_model;
};

// FTP destination tree: the stored folders under the site of a name.
class CFtpPathSelector : public CMarkingPathSelector {
 public:
  using CMarkingPathSelector::CMarkingPathSelector;
  // Takes the top item's child named `site` (exactly) as the site and selects
  // every stored folder below it; an empty path marks the site itself.
  void SelectSite(const CString& site);

 protected:
  CString Prepare(const CString& path) const override;
};

// Trees of computers (the backup source, restore target and restore source
// trees): the stored selection of each computer is put back on the tree's
// computer of the same host name.
class CSelectionPathSelector : public CPathSelector {
 public:
  CSelectionPathSelector(IPathSelectorTree& tree, CLocationNode* root) : CPathSelector(tree, root) {}
  void SetStoredComputers(std::vector<const CHostNode*> computers) { m_computers = std::move(computers); }
  // Every stored path of every stored computer; the missing ones reported
  // once.
  void SelectStoredSelections();

 protected:
  virtual bool SelectComputerPath(const CString& path, CHostNode* computer);
  CHostNode* FindComputer(const CString& hostName) const;

  std::vector<const CHostNode*> m_computers;
};

// Backup source tree: paths are checked through the tree's check model;
// "\\SERVER\SHARE\..." paths are found through the computer's network root.
class CSourcePathSelector : public CSelectionPathSelector {
 public:
  CSourcePathSelector(IPathSelectorTree& tree, CLocationNode* root, CCheckTreeModel& model)
      : CSelectionPathSelector(tree, root), m_model(model) {}
  void MarkFound(CLocationNode* node) override { m_model.SetCheck(node, CLocationNode::kChecked); }
  bool SelectUncPath(const CString& path, CHostNode* computer);

 protected:
  bool SelectsEveryMatch() const override { return true; }
  bool SelectComputerPath(const CString& path, CHostNode* computer) override;

 private:
  CCheckTreeModel& m_model;
};

// Restore target tree: the stored folders are only opened up to.
class CRestoreTargetPathSelector : public CSelectionPathSelector {
 public:
  using CSelectionPathSelector::CSelectionPathSelector;
  void MarkFound(CLocationNode* node) override {}
};

// Restore source (backup contents) tree: checked through the check model;
// trailing "\" of stored paths is not counted.
class CRestoreSourcePathSelector : public CSelectionPathSelector {
 public:
  CRestoreSourcePathSelector(IPathSelectorTree& tree, CLocationNode* root, CCheckTreeModel& model)
      : CSelectionPathSelector(tree, root), m_model(model) {}
  void MarkFound(CLocationNode* node) override { m_model.SetCheck(node, CLocationNode::kChecked); }

 protected:
  bool SelectsEveryMatch() const override { return true; }
  CString Prepare(const CString& path) const override;

 private:
  CCheckTreeModel& m_model;
};
