// The backup source tree as a native wxDataViewCtrl: this computer and the
// agent machines found, each item listed when the user first opens it (a
// found machine is connected only then), with the three-state box of the
// check model. The view only draws and forwards: opening, clicks and marks
// are CSourceLocationTree's and CCheckTreeModel's.
#pragma once

#include "vaultdesk/locations/SourceLocationTree.h"
#include "vaultdesk/locations/wx/LocationViewsWx.h"

#include <wx/dataview.h>

class CSourceTreeView : public wxDataViewCtrl, public ICheckTreeObserver {
 public:
  CSourceTreeView(wxWindow* parent, CSourceLocationTree& source, const wxString& title);
  ~CSourceTreeView() override;
  void OnCheckStateChanged(CLocationNode* node, int state) override;
  // Opens the item of `node` (its parents first).
  void ExpandNode(CLocationNode* node);
  // The screen rectangle of the node's row, for the window tests.
  wxRect NodeScreenRect(CLocationNode* node);

 private:
  // Whether the control shows the node's row (opened parents all the way
  // up, and no file).
  bool Shown(const CLocationNode* node) const;

  CSourceLocationTree& m_source;
  wxObjectDataPtr<CLocationDataModel> m_model;
};
