/*
 * Gives the backup page's logic its windows: the logic asks for pages by BackupPage value, and the
 * overrides here create, place, show and focus the matching panels. Two arrays indexed by that
 * value pair each page's window with its document view; a slot is filled on first request and
 * reused afterwards. The file and profile source pages come from one shared object and fill their
 * slots together. The constructor hands the logic its services and adds it to the document; the
 * destructor takes the pages down while the logic still exists.
 */
#include "vaultdesk/backup/wizard/wx/BackupViewWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/backup/wizard/wx/BackupKindStripWx.h"
#include "vaultdesk/backup/wx/BackupPagesWx.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/locations/LocationTree.h"
#include "vaultdesk/locations/wx/SourcePagesWx.h"
#include "vaultdesk/shell/ShellIcons.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <wx/gdicmn.h>
#include <wx/stattext.h>

namespace vaultdesk::backup {

// The file source pages' tab strip switches between them through the page.
class CBackupViewWx::PageSwitch : public IBackupPageSwitch {
 public:
  explicit PageSwitch(CBackupViewLogic& logic) : m_logic(logic) {}
  bool Exists() const override { return true; }
  void SetShowProfileSources(int on) override { m_logic.showProfileSources = on; }
  void ShowProfileSourcePage() override { m_logic.ShowProfileSourcePage(); }
  void ShowFileSourcePage() override { m_logic.ShowFileSourcePage(); }

 private:
  CBackupViewLogic& m_logic;
};

namespace {

// A page no maker is registered for yet.
class PlaceholderView : public CView {};

}  // namespace

CBackupViewWx::CBackupViewWx(wxWindow* parent, CTarvik32Doc& document, IUiServices& ui, IBackupFrame& frame,
                             std::string programFolder, std::function<bool()> continuousRunning)
    : wxPanel(parent, kBackupPageTemplate, wxDefaultPosition, parent ? parent->GetClientSize() : wxDefaultSize,
              wxTAB_TRAVERSAL, "backup-page"),
      m_doc(document),
      m_ui(ui),
      m_programFolder(std::move(programFolder)) {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  CBackupViewLogic::Services services;
  services.document = &document;
  services.ui = &ui;
  services.windows = this;
  services.frame = &frame;
  services.continuousRunning = std::move(continuousRunning);
  // The note is in the page's own letters.
  services.noteLineHeight = [this] { return GetCharHeight(); };
  services.screenDpi = [](int& x, int& y) {
    const wxSize ppi = wxGetDisplayPPI();
    x = ppi.x;
    y = ppi.y;
    // False when either value is not positive, although x and y are already written: 96 by 96
    // gives true, 0 by 0 false.
    return ppi.x > 0 && ppi.y > 0;
  };
  // Made before the switch, which binds to *m_logic, and before the handlers below, which call it.
  m_logic = std::make_unique<CBackupViewLogic>(std::move(services));
  m_switch = std::make_unique<PageSwitch>(*m_logic);
  document.AddView(m_logic.get());
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    m_logic->OnSize();
    event.Skip();
  });
  // The frame's refresh (command 32786) goes to the step page on show
  // below the kind strip.
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
    for (size_t at = 0; at < m_windows.size(); ++at) {
      wxWindow* page = m_windows[at];
      if (at == static_cast<size_t>(BackupPage::KindStrip) || !page || !page->IsShown()) continue;
      wxCommandEvent refresh(wxEVT_MENU, event.GetId());
      // ProcessEventLocally does not climb to the parent. With ordinary processing an unhandled
      // refresh would come back to this handler and loop.
      if (page->GetEventHandler()->ProcessEventLocally(refresh)) return;
    }
  }, 32786);
}

CBackupViewWx::~CBackupViewWx() {
  // The pages and their views go first: they detach from the document and
  // nothing they do on their way out reaches a page already gone.
  DestroyChildren();
  // The source pages were given m_switch, which refers to *m_logic, so they are released before
  // the logic.
  m_sources.reset();
  m_logic.reset();
}

BackupRect CBackupViewWx::ClientRect() {
  const wxSize size = GetClientSize();
  return BackupRect{0, 0, size.x, size.y};
}

void CBackupViewWx::MakeFileSourcePages() {
  // m_sources doubles as the made-once mark; m_types and m_describer are only lent to it and must
  // outlive it.
  if (m_sources) return;
  if (!m_types) m_types = MakeDesktopShellTypes();
  if (!m_describer) m_describer = MakeContentTypeDescriber();
  m_sources = std::make_unique<CFileSourcePagesWx>(this, m_doc, *m_types, m_describer.get(), m_switch.get());
  // A loaded file job's sources are checked in the tree at every rebuild,
  // also the first one when the job was opened before this page was shown.
  CLiveFolderTree& tree = m_sources->FilePage()->Tree();
  // Set before the rebuild below, so that rebuild can already ask it.
  tree.SetChangingLoadedJob([logic = m_logic.get()] { return logic->ChangingLoadedFileJob(); });
  if (m_logic->ChangingLoadedFileJob()) tree.RebuildTree();
  m_sources->FilePage()->SetName(std::to_string(kFileSourceId));
  m_sources->ProfilePage()->SetName(std::to_string(kFileSourceId));
  // Both slots are filled whichever page was asked for, so a later CreatePage for the other one
  // finds its view ready.
  m_windows[static_cast<size_t>(BackupPage::FileSource)] = m_sources->FilePage();
  m_views[static_cast<size_t>(BackupPage::FileSource)] = m_sources->FilePage();
  m_windows[static_cast<size_t>(BackupPage::ProfileSource)] = m_sources->ProfilePage();
  m_views[static_cast<size_t>(BackupPage::ProfileSource)] = m_sources->ProfilePage();
}

CView* CBackupViewWx::CreatePage(BackupPage page, const BackupRect& rect) {
  const size_t at = static_cast<size_t>(page);
  // A page already made is only placed again, not shown; showing it is left to ShowPage.
  if (m_views[at]) {
    // The file source pages come in pairs.
    PlacePage(page, rect);
    return m_views[at];
  }
  const int id = WindowIdOf(page);
  if (page == BackupPage::KindStrip) {
    auto* strip = new CBackupKindStripWx(this, m_doc, m_logic.get());
    m_windows[at] = strip;
    m_views[at] = &strip->Strip();
  } else if (page == BackupPage::FileSource || page == BackupPage::ProfileSource) {
    MakeFileSourcePages();
  } else if (const BackupStepMaker* maker = FindBackupStepMaker(id)) {
    BackupStepContext context{&m_doc, m_logic.get(), &m_ui, m_programFolder};
    const BackupStepWindow made = (*maker)(this, context);
    m_windows[at] = made.window;
    m_views[at] = made.view;
    // Only wx's default panel name is replaced by the id; a name the maker chose stays.
    if (made.window && made.window->GetName() == wxPanelNameStr) made.window->SetName(std::to_string(id));
  }
  if (!m_windows[at]) {
    // No maker yet: an empty page keeps the steps working.
    auto* panel = new wxPanel(this, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, std::to_string(id));
    panel->SetBackgroundColour(GetBackgroundColour());
    m_windows[at] = panel;
    m_placeholders.push_back(std::make_unique<PlaceholderView>());
    m_views[at] = m_placeholders.back().get();
  }
  // A window without a view gets a plain one, so the result is never null and the check at the top
  // recognises the page next time.
  if (!m_views[at]) {
    m_placeholders.push_back(std::make_unique<PlaceholderView>());
    m_views[at] = m_placeholders.back().get();
  }
  PlacePage(page, rect);
  m_windows[at]->Show();
  return m_views[at];
}

void CBackupViewWx::InitialUpdate(BackupPage page) {
  if (page != BackupPage::KindStrip) return;
  // The cast of an empty slot gives null, so nothing happens before the strip is made.
  if (auto* strip = dynamic_cast<CBackupKindStripWx*>(PageWindow(page))) strip->InitialUpdate();
}

void CBackupViewWx::ShowPage(BackupPage page, bool shown) {
  wxWindow* w = PageWindow(page);
  if (!w) return;
  w->Show(shown);
  w->Enable(shown);
}

void CBackupViewWx::PlacePage(BackupPage page, const BackupRect& rect) {
  // BackupRect holds edges, SetSize wants a size: {10, 20, 110, 70} becomes 100 by 50 at 10, 20.
  if (wxWindow* w = PageWindow(page)) w->SetSize(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

void CBackupViewWx::FocusPage(BackupPage page) {
  if (wxWindow* w = PageWindow(page)) w->SetFocus();
}

}  // namespace vaultdesk::backup
