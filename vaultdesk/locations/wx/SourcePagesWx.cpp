/*
 * Builds the My Profile page from a caption, a two-tab strip and a splitter, and joins it to the
 * file source page over one document. A tab click goes to the page controller, which moves the
 * tabs back through a selector callback, and m_switching keeps that move from counting as a new
 * click. CFileSourcePagesWx works in a fixed order: profile controllers, file page, profile page,
 * each side handed to m_join once it exists. The page's destructor takes its views out of the
 * document again.
 */
#include "vaultdesk/locations/wx/SourcePagesWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/controls/panes/PaneSplitter.h"
#include "vaultdesk/jobs/AgentMachineList.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {

// Goes through UTF-8 so that the result does not depend on the current locale, as wxString's
// conversion from plain char text would.
wxString SourcePageText(const CString& s) { return wxString::FromUTF8(platform::ToUtf8(s.str())); }

}  // namespace

CBackupMyProfileSourceViewWx::CBackupMyProfileSourceViewWx(wxWindow* parent, CTarvik32Doc& doc,
                                                           vaultdesk::CMyProfileViews& views, IBackupPageSwitch* pages)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "profile source page"), m_views(views) {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  m_page.SetSwitch(pages);
  auto* caption = new wxStaticText(this, 1, SourcePageText(SourceText(803)), wxPoint(15, 0));
  wxFont title = caption->GetFont();
  title.SetPointSize(title.GetPointSize() + 4);
  title.MakeBold();
  caption->SetFont(title);
  // Measured after the larger bold font is set; the extent of the smaller font would leave the
  // caption too narrow for its text.
  caption->SetSize(caption->GetTextExtent(caption->GetLabel()).x + 8, 30);
  m_tabs = new wxNotebook(this, 1218, wxPoint(15, 35), wxSize(-1, 25));
  m_tabs->SetName("Profile source tabs");
  for (int tab = 0; tab < 2; ++tab) {
    // The tabs switch pages of the backup page: their own pages are empty
    // and take no keyboard focus, so Tab goes on from the tabs to the trees.
    auto* empty = new wxPanel(m_tabs, wxID_ANY, wxDefaultPosition, wxSize(0, 0));
    empty->SetCanFocus(false);
    m_tabs->AddPage(empty, SourcePageText(CSourcePageController::TabText(tab)));
  }
  // SetSelection sends a page-changed event, but the handler is bound only further down, so this
  // first selection asks the controller for nothing.
  m_tabs->SetSelection(1);
  // ChangeSelection is the notebook call that sends no page-changed event; m_switching also covers
  // one that arrives while it runs.
  m_page.SetTabSelector([this](int tab) {
    m_switching = true;
    if (m_tabs->GetSelection() != tab) m_tabs->ChangeSelection(static_cast<size_t>(tab));
    m_switching = false;
  });
  m_tabs->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
    // The switch runs from the event loop, after the notebook has finished its own handling. The
    // tab number is copied because the event object is gone by then.
    if (!m_switching) CallAfter([this, tab = event.GetSelection()] { m_page.OnTabChange(tab); });
  });

  m_splitter = new vaultdesk::CPaneSplitter(this, 2, 1, 40, 4, wxID_ANY, wxPoint(0, 55), wxSize(400, 300));
  auto* treePane = new wxPanel(m_splitter);
  auto* listPane = new wxPanel(m_splitter);
  m_splitter->SetPane(0, treePane);
  m_splitter->SetPane(1, listPane);
  m_splitter->SetProportions({35, 65});
  m_views.Create(treePane, listPane);
  Bind(wxEVT_SIZE, &CBackupMyProfileSourceViewWx::OnSize, this);
  // The frame's refresh while this page is on show.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_page.OnRefresh(); }, static_cast<int>(kCmdRefreshSources));
  // Registration has to follow m_views.Create: until that call the tree and list view getters
  // return null.
  doc.AddView(this);
  doc.AddView(m_views.TreeView());
  doc.AddView(m_views.ListView());
}

// This body runs before the wxPanel base destroys the child windows, so the tree and list views
// still exist when they are removed.
CBackupMyProfileSourceViewWx::~CBackupMyProfileSourceViewWx() {
  // The document forgets the views before their windows go with this page.
  if (CDocumentBase* doc = GetDocument()) {
    doc->RemoveView(m_views.TreeView());
    doc->RemoveView(m_views.ListView());
    doc->RemoveView(this);
  }
}

void CBackupMyProfileSourceViewWx::OnSize(wxSizeEvent& event) {
  event.Skip();
  const wxSize client = GetClientSize();
  const int tabHeight = m_tabs ? std::max(25, m_tabs->GetBestSize().y) : 25;
  if (m_tabs) m_tabs->SetSize(15, 35, std::max(client.x - 15, 10), tabHeight);
  if (!m_splitter) return;
  const int tabBottom = 35 + tabHeight;
  // The strip is at least 25 high, which gives tabBottom 60 and passes 53; a strip 34 high gives
  // 69 and passes 62.
  const PageRect r = CSourcePageController::SplitterRect({0, 0, client.x, client.y}, tabBottom > 55 ? tabBottom - 7 : -1);
  // A hidden page may be sized smaller than its header: no negative size.
  m_splitter->SetSize(r.left, r.top, std::max(r.right - r.left, 1), std::max(r.bottom - r.top, 1));
}

CFileSourcePagesWx::CFileSourcePagesWx(wxWindow* parent, CTarvik32Doc& doc, vaultdesk::IShellTypes& types,
                                       vaultdesk::ITypeDescriber* describer, IBackupPageSwitch* pages,
                                       std::function<std::unique_ptr<CLocationTree>()> makeTree,
                                       std::unique_ptr<CAgentMachineList> machines) {
  // The profile controllers first: the file page's first build already
  // tells them of its marks.
  m_profile = std::make_unique<vaultdesk::CMyProfileViews>(*doc.GetSelectionRoot(), doc.m_options.myProfileItems, types,
                                                           describer, nullptr);
  m_profile->SetLiveSide(&m_join.ProfileSide());
  // Must precede the file page's construction, during which marks already pass through m_join to
  // these two controllers.
  m_join.SetProfile(&m_profile->Tree(), &m_profile->List());
  m_filePage = new CBackupSourceViewWx(parent, doc, std::move(makeTree), std::move(machines), &m_join.LiveSide(), pages);
  // Can only follow the construction, since the live tree and list belong to the file page.
  m_join.SetLive(&m_filePage->Tree(), &m_filePage->List());
  m_profilePage = new CBackupMyProfileSourceViewWx(parent, doc, *m_profile, pages);
  m_profilePage->Page().SetProfile(&m_join.LiveSide());
  // The profile panes' refresh (command 32786) reloads the page's panes.
  m_profile->Tree().SetRefreshHandler([page = m_profilePage] { page->Page().OnRefresh(); });
  m_profilePage->Hide();
}

// m_join is declared before m_profile and so is destroyed after it: the live side pointer given to
// the profile controllers stays valid as long as they do.
CFileSourcePagesWx::~CFileSourcePagesWx() = default;
