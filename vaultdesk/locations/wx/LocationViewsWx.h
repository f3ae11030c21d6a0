// The thin wx views of the location trees: native wxDataViewCtrls over lazy
// models of location nodes (children listed when an item is first opened)
// with a three-state check box per item, and the chosen list as a virtual
// list. Every decision is the toolkit-free model's: a view only draws the
// nodes and forwards expansions and clicks.
#pragma once

#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestTreeModel.h"
#include "vaultdesk/locations/FtpTreeModel.h"
#include "vaultdesk/locations/LocationTree.h"

#include <wx/dataview.h>
#include <wx/gauge.h>
#include <wx/panel.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

// The cell of a location item: a three-state box, the kind's icon and the
// text; an item without a box (a computer, a tree's root, a network root,
// a domain or server) is drawn without one and a click or the space bar on
// it does nothing. The model gives such items a wxDataViewIconText value.
class CLocationCellRenderer : public wxDataViewCheckIconTextRenderer {
 public:
  CLocationCellRenderer();
  bool IsCompatibleVariantType(const wxString& type) const override;
  bool SetValue(const wxVariant& value) override;
  bool GetValue(wxVariant& value) const override;
  wxSize GetSize() const override;
  bool Render(wxRect cell, wxDC* dc, int state) override;
  bool ActivateCell(const wxRect& cell, wxDataViewModel* model, const wxDataViewItem& item, unsigned int column,
                    const wxMouseEvent* mouseEvent) override;
#if wxUSE_ACCESSIBILITY
  wxString GetAccessibleDescription() const override;
#endif

 private:
  bool m_boxless = false;
  wxDataViewIconText m_plain;
};

// A lazy tree model over one root node: the root is the one top item;
// files are not shown. The control asks for an item's children just to draw
// its expander, so a node the user has not opened yet answers with one empty
// stand-in row and is listed only when it is opened (Open): nothing goes to
// an FTP site or a found machine before the user opens it.
class CLocationDataModel : public wxDataViewModel {
 public:
  struct Hooks {
    std::function<bool(CLocationNode*)> hasChildren;
    std::function<void(CLocationNode*)> expand;         // lists the node's children once
    std::function<bool(CLocationNode*)> toggle;         // a click on the node's box
    std::function<CString(const CLocationNode*)> text;  // the item's text
    bool rootHidden = false;                            // the root's children are the top items
  };
  CLocationDataModel(CLocationNode* root, Hooks hooks) : m_root(root), m_hooks(std::move(hooks)) {}

  static CLocationNode* NodeOf(const wxDataViewItem& item) { return static_cast<CLocationNode*>(item.GetID()); }
  static wxDataViewItem ItemOf(const CLocationNode* node) { return wxDataViewItem(const_cast<CLocationNode*>(node)); }
  // The item the control knows the node by: the invisible top for a hidden root.
  wxDataViewItem ShownItemOf(const CLocationNode* node) const {
    return m_hooks.rootHidden && node == m_root ? wxDataViewItem(nullptr) : ItemOf(node);
  }
  bool RootHidden() const { return m_hooks.rootHidden; }

  unsigned int GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned int) const override { return "wxDataViewCheckIconText"; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const override;
  bool SetValue(const wxVariant& value, const wxDataViewItem& item, unsigned int column) override;
  wxDataViewItem GetParent(const wxDataViewItem& item) const override;
  bool IsContainer(const wxDataViewItem& item) const override;
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override;

  // The user opens the node: its children are listed (once) and the
  // stand-in row gives way to them.
  void Open(CLocationNode* node);
  bool IsOpened(const CLocationNode* node) const { return m_opened.count(node) != 0; }
  bool IsStandIn(const wxDataViewItem& item) const { return m_standInParent.count(item.GetID()) != 0; }
  // Nodes came and went: nothing but the root counts as opened and the
  // control reads the tree again from the root.
  void Reset();

 private:
  // The nodes' children as the control is to see them.
  void AddShownChildren(CLocationNode* node, wxDataViewItemArray& children) const;
  wxDataViewItem StandInOf(const CLocationNode* node) const;

  CLocationNode* m_root;
  Hooks m_hooks;
  CKindIconMap m_icons;
  std::set<const CLocationNode*> m_opened;
  // One distinct address per stand-in row, and the node it stands under.
  mutable std::map<const CLocationNode*, std::unique_ptr<char>> m_standIns;
  mutable std::map<const void*, const CLocationNode*> m_standInParent;
};

// A destination or FTP tree: the control, its model, and the selection's
// changed marks shown as they happen.
class CLocationTreeView : public wxDataViewCtrl, public ICheckTreeObserver {
 public:
  CLocationTreeView(wxWindow* parent, CDestSelection& selection, CLocationDataModel::Hooks hooks,
                    const wxString& title);
  ~CLocationTreeView() override;
  void OnCheckStateChanged(CLocationNode* node, int state) override;
  // Tells the control of a node the model added.
  void NodeAdded(CLocationNode* node);
  // Opens the item of `node` (its parents first).
  void ExpandNode(CLocationNode* node);
  // The node of an item; null for none and for a stand-in row.
  CLocationNode* NodeOfItem(const wxDataViewItem& item) const;
  // Shows the tree anew after nodes were added, dropped or changed; the
  // root opened and `selected` (when given) selected.
  void Rebuild(CLocationNode* selected = nullptr);
  // The screen rectangle of the node's row, for the window tests.
  wxRect NodeScreenRect(CLocationNode* node);
  CDestSelection& Selection() const { return m_selection; }

 private:
  CDestSelection& m_selection;
  wxObjectDataPtr<CLocationDataModel> m_model;
};

// A destination tree of any kind (local folders, network drives, optical
// and removable drives) over its model, with the properties of the
// selected item below it: captions and values as a list, the usage as a
// gauge.
class CDestTreePanel : public wxPanel {
 public:
  CDestTreePanel(wxWindow* parent, CDestTreeModel& model, const wxString& title);
  CLocationTreeView* Tree() const { return m_tree; }
  // Selects the node's item and shows its properties.
  void SelectNode(CLocationNode* node);
  // The shown properties, "caption=value" a line, then "usage=n" when shown.
  wxString PropertiesText() const;

 private:
  void ShowProperties(CLocationNode* node);

  CDestTreeModel& m_model;
  CLocationTreeView* m_tree;
  wxDataViewListCtrl* m_properties;
  wxGauge* m_usage;
};

// The chosen destinations: "Target n" and the path, as a virtual list.
class CSelListCtrl : public wxDataViewCtrl {
 public:
  CSelListCtrl(wxWindow* parent, CDestSelection& selection);
  // Moves the selected row: 0, or -1 when it cannot move.
  int MoveSelectedUp();
  int MoveSelectedDown();

 private:
  class Model;
  CDestSelection& m_selection;
  wxObjectDataPtr<Model> m_model;
};

// The hooks of a destination tree over its model.
CLocationDataModel::Hooks DestTreeHooks(CDestTreeModel& model);
// The hooks of the FTP tree over its model; `chosen` takes the site data.
CLocationDataModel::Hooks FtpTreeHooks(CFtpTreeModel& model, FtpDestinationFields& chosen);
// The FTP tree's row menu (a right click on an item, the Menu key or
// Shift+F10 on it): new, change and delete site as the model gives them;
// the tree is shown anew after a command and `changed` told the item now
// selected.
void AttachFtpSiteMenu(CLocationTreeView* tree, CFtpTreeModel& model,
                       std::function<void(CLocationNode* selected)> changed = {});
