// What a backup set holds, as the restore and compare pages show it: the
// folder tree of its catalogue (CBakDirView) and the file list of the folder
// selected there (CBakFileView), without a GUI toolkit. The drawn controls
// implement IBakTreeControl and IBakListControl and forward the user's
// clicks and keys; every decision is made here.
//
// The catalogue is copied once into location nodes (CCatalogNode under one
// CHostNode per computer) below the check model's root, with an index of
// each computer's folders by path; the engine's list can be freed as soon as
// LoadCatalogTree returns. Tree items are made lazily: a folder's folders
// are sorted once, when it is first opened, and handed to the control
// together; files get no tree item and show only in the list. Catalogue
// names are display text: nothing here opens or resolves them as paths.
//
// Ownership: the nodes belong to the check model's root (CCheckTreeModel::
// Reset frees them). The model, the linked views and the controls are not
// owned; the model outlives the folder tree, which is its observer. One
// user-interface thread.
#pragma once

#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include "auxcore/backup/CatalogEntry.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The drawn folder tree, as the controller drives it.
class IBakTreeControl {
 public:
  virtual ~IBakTreeControl() = default;
  virtual void DeleteAllItems() = 0;
  // The computers, as the top items, in catalogue order.
  virtual void InsertRootItems(const std::vector<CLocationNode*>& computers) = 0;
  // The folders of an opened item, sorted by name, all at once.
  virtual void InsertChildItems(CLocationNode* parent, const std::vector<CLocationNode*>& folders) = 0;
  virtual void ExpandItem(CLocationNode* node) = 0;
  virtual void SelectItem(CLocationNode* node) = 0;
  // The item's state image changed.
  virtual void RefreshItem(CLocationNode* node) = 0;
};

// The drawn file list (a virtual list: it asks the controller for rows).
class IBakListControl {
 public:
  virtual ~IBakListControl() = default;
  // Drops every row and shows `rows` rows.
  virtual void SetRowCount(std::size_t rows) = 0;
  // Row states changed: draw the rows again.
  virtual void RefreshRows() = 0;
  virtual void SetRowSelected(std::size_t row, bool selected, bool focused) = 0;
  virtual void FocusList() = 0;
};

class CBakFileView;
class CBackupSetEngine;

class CBakDirView : public ICheckTreeObserver {
 public:
  static constexpr UINT kCommandCheck = 32712;
  static constexpr UINT kCommandUncheck = 32713;
  static constexpr UINT kCommandRefresh = 32786;
  static constexpr UINT kStateBitmap = 130;

  CBakDirView() = default;
  ~CBakDirView() override;
  CBakDirView(const CBakDirView&) = delete;
  CBakDirView& operator=(const CBakDirView&) = delete;

  // The caller also makes this view the model's observer (SetObserver).
  void SetCheckModel(CCheckTreeModel* model) { m_model = model; }
  CCheckTreeModel* GetCheckModel() const { return m_model; }
  void SetFileView(CBakFileView* list) { m_list = list; }
  CBakFileView* GetFileView() const { return m_list; }
  void SetControl(IBakTreeControl* control) { m_control = control; }
  // What command 32786 does: the page reloads the set (message 1225).
  void SetRefreshHandler(std::function<void()> refresh) { m_refresh = std::move(refresh); }

  // Builds the tree of the list's entries: 0, or -1 when there is no list,
  // no model, or the tree could not be built (the model is then empty).
  // The list is only read; the caller frees it (DelCatalog) right after.
  int LoadCatalogTree(const CCatalogEntryList* list);
  // Empties the model and both views (before the next set is loaded).
  void ClearCatalog();
  // The model's current node: the item checked last, null when none is.
  CLocationNode* GetCurrentNode() const;
  // `node` or its first ancestor that is a computer; null when none is.
  static CHostNode* FindComputerNode(CLocationNode* node);
  // The file nodes in catalogue order.
  const std::vector<CLocationNode*>& GetCatalogNodes() const { return m_catalogNodes; }
  // Entries the catalogue held that had no place to go (a file or folder
  // before any computer or folder), skipped by the last load.
  std::size_t SkippedEntries() const { return m_skipped; }
  // Opens every ancestor's item of the node's parent, top down, and
  // selects the parent's item.
  void RevealNode(CLocationNode* node);

  // --- The tree items, made when needed ---

  // The items below `node` (null or the root: the computers); a folder's
  // folders are sorted by name the first time they are asked for.
  const std::vector<CLocationNode*>& TreeChildren(CLocationNode* node);
  // Whether the node's item has an expander: it holds folders.
  bool HasTreeChildren(const CLocationNode* node) const;
  // The item is opened: its sorted folders go to the control, once.
  void OnItemExpanding(CLocationNode* node);
  bool IsExpanded(const CLocationNode* node) const { return m_expanded.count(node) != 0; }
  // The selection moved to the node's item: the list shows its children.
  void OnSelectionChanged(CLocationNode* node);
  CLocationNode* GetSelectedNode() const { return m_selected; }
  // A click on the node's state image.
  void ToggleItem(CLocationNode* node);
  // Commands 32712 (check), 32713 (uncheck) and 32786 (refresh) of the
  // context menu; whether each is enabled for the selected item.
  void OnCommand(UINT id);
  bool IsCommandEnabled(UINT id) const;

  // The state image of a node's item: 1 no box, 2 unchecked, 3 checked,
  // 4 partly checked.
  static int StateImageOf(const CLocationNode* node);
  // The box a node's row draws (2 unchecked, 3 checked, 4 partly checked):
  // its own mark, or for an item without a box of its own (a computer,
  // never a source itself) the mark its contents give it, so the row
  // says what below it is marked. Clicking such a row still does nothing.
  static int ShownBoxOf(const CLocationNode* node);

  // ICheckTreeObserver: marks changed in the model.
  void OnCheckStateChanged(CLocationNode* node, int state) override;

 private:
  friend class CBakFileView;
class CBackupSetEngine;
  int BuildCatalogTree(const CCatalogEntryList& list);
  void ResetViews();
  void SetCheckFrom(CLocationNode* node, int state);
  void RefreshList();

  CCheckTreeModel* m_model = nullptr;
  CBakFileView* m_list = nullptr;
  IBakTreeControl* m_control = nullptr;
  std::function<void()> m_refresh;
  std::vector<CLocationNode*> m_catalogNodes;
  std::vector<CLocationNode*> m_computers;
  std::size_t m_skipped = 0;
  CLocationNode* m_selected = nullptr;
  // Nodes that hold at least one folder; the sorted folders of the nodes
  // asked for; the nodes whose items were opened; the nodes with an item.
  std::unordered_set<const CLocationNode*> m_holdsFolders;
  std::unordered_map<const CLocationNode*, std::vector<CLocationNode*>> m_treeChildren;
  std::unordered_set<const CLocationNode*> m_expanded;
  std::unordered_set<const CLocationNode*> m_shown;
};

class CBakFileView {
 public:
  static constexpr UINT kCommandCheckAll = 32712;
  static constexpr UINT kCommandUncheckAll = 32713;
  static constexpr UINT kCommandRefresh = 32786;
  static constexpr UINT kCheckBitmap = 65;
  static constexpr UINT kNoCheckBitmap = 66;
  static constexpr int kColumnCount = 5;

  void SetDirView(CBakDirView* tree) { m_tree = tree; }
  CBakDirView* GetDirView() const { return m_tree; }
  void SetControl(IBakListControl* control) { m_control = control; }
  // On by default; the compare page's list turns them off: its state
  // images are bitmap 66 and a click on one changes nothing.
  void SetCheckBoxes(bool on) { m_checkBoxes = on; }
  bool HasCheckBoxes() const { return m_checkBoxes; }
  UINT StateBitmapId() const { return m_checkBoxes ? kCheckBitmap : kNoCheckBitmap; }

  // The rows: the children of the tree's selected node, in their order.
  std::size_t RowCount() const;
  CLocationNode* RowNode(std::size_t row) const;
  // Column 0 name, 1 size (not for folders), 2 type, 3 the local
  // last-write time, 4 empty.
  CString RowText(std::size_t row, int column) const;
  // The row's state image: the node's state image + 1.
  int RowStateImage(std::size_t row) const;
  // The column titles (messages 137 to 141) and widths.
  static CString ColumnTitle(int column);
  static int ColumnWidth(int column);

  // The tree's selection changed: the list starts again.
  void Refresh();
  // Flips a row between checked and unchecked with everything below it;
  // rows without a box stay as they are.
  void ToggleRow(std::size_t row);
  // A click on a row's state image (nothing without check boxes).
  void OnStateImageClick(std::size_t row);
  // The space bar: every selected or focused row with a state image flips.
  void OnSpaceKey(const std::vector<std::size_t>& rows);
  // A column header click: the list is not sortable, nothing changes.
  void OnColumnClick(int column) { (void)column; }
  // A double click: nothing (the restore page calls it too).
  void OnDblClk() {}
  // Commands 32712 (check all), 32713 (uncheck all), 32786 (refresh).
  void OnCommand(UINT id);
  bool IsCommandEnabled(UINT id) const;
  // Selects and focuses the rows named like the node (any letter case),
  // deselects the others, then focuses the list.
  void SelectItemByName(const CLocationNode* node);

 private:
  friend class CBakDirView;
  CBakDirView* m_tree = nullptr;
  IBakListControl* m_control = nullptr;
  bool m_checkBoxes = true;
};

// The engine's catalogue calls, found in libAuxcore.so.
struct AuxcoreCatalogCalls {
  int (*getBackupFileVersion)(const char16_t* setPath) = nullptr;
  int (*getCatalog)(CCatalogEntryList** list, const char16_t* setPath, CBackupSetEngine** engine) = nullptr;
  int (*getCatalogV4)(CCatalogEntryList** list, const char16_t* setPath, CBackupSetEngine** engine) = nullptr;
  int (*delCatalog)(CCatalogEntryList** list, CBackupSetEngine** engine) = nullptr;
  bool Complete() const { return getBackupFileVersion && getCatalog && getCatalogV4 && delCatalog; }
};
// Loads the library by its absolute path (empty: "libAuxcore.so" of the
// program's folder) and finds the calls; `why` says what failed.
bool LoadAuxcoreCatalogCalls(const std::string& libraryPath, AuxcoreCatalogCalls* calls, CString* why);

// Reads the set's catalogue (sets of version 4 or lower through the old
// reader, which needs no engine), builds the tree from it and frees the
// list at once: 0, or -1 when the catalogue could not be read or built.
int OpenSetContents(const AuxcoreCatalogCalls& calls, const CString& setPath, CBakDirView& tree);
