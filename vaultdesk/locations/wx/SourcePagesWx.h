// The backup step's two source pages over one job document, joined: the
// file source page (live folder tree and file list) and the My Profile
// page (profile tree and list) with the same caption and two-tab strip.
// The tab strip asks the backup page container (IBackupPageSwitch) to show
// the other page; checks and selections follow each other by path
// (CSourceProfileJoin). Every page and view is registered with the
// document, so its view finders find them.
#pragma once

#include "vaultdesk/locations/SourceProfileJoin.h"
#include "vaultdesk/locations/wx/LiveBrowseWx.h"
#include "vaultdesk/locations/wx/ProfileViewsWx.h"

#include <wx/notebook.h>
#include <wx/panel.h>

#include <memory>

class CBackupMyProfileSourceViewWx : public wxPanel, public CBackupMyProfileSourceView {
 public:
  // `views` (not owned) get their windows in this page's splitter.
  CBackupMyProfileSourceViewWx(wxWindow* parent, CTarvik32Doc& doc, vaultdesk::CMyProfileViews& views,
                               IBackupPageSwitch* pages);
  ~CBackupMyProfileSourceViewWx() override;

  CSourcePageController& Page() { return m_page; }
  wxNotebook* Tabs() const { return m_tabs; }
  vaultdesk::CMyProfileViews& Views() const { return m_views; }

 private:
  void OnSize(wxSizeEvent& event);

  CSourcePageController m_page{1};
  vaultdesk::CMyProfileViews& m_views;
  wxNotebook* m_tabs = nullptr;
  vaultdesk::CPaneSplitter* m_splitter = nullptr;
  bool m_switching = false;
};

// Both pages as children of `parent`, the My Profile page hidden. The
// owner keeps this object until the parent's children are destroyed.
class CFileSourcePagesWx {
 public:
  CFileSourcePagesWx(wxWindow* parent, CTarvik32Doc& doc, vaultdesk::IShellTypes& types,
                     vaultdesk::ITypeDescriber* describer, IBackupPageSwitch* pages,
                     std::function<std::unique_ptr<CLocationTree>()> makeTree = nullptr,
                     std::unique_ptr<CAgentMachineList> machines = nullptr);
  ~CFileSourcePagesWx();
  CFileSourcePagesWx(const CFileSourcePagesWx&) = delete;
  CFileSourcePagesWx& operator=(const CFileSourcePagesWx&) = delete;

  CBackupSourceViewWx* FilePage() const { return m_filePage; }
  CBackupMyProfileSourceViewWx* ProfilePage() const { return m_profilePage; }
  vaultdesk::CMyProfileViews& Profile() const { return *m_profile; }

 private:
  vaultdesk::CSourceProfileJoin m_join;
  std::unique_ptr<vaultdesk::CMyProfileViews> m_profile;
  CBackupSourceViewWx* m_filePage = nullptr;
  CBackupMyProfileSourceViewWx* m_profilePage = nullptr;
};
