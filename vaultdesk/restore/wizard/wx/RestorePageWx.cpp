/*
 * Builds the restore wizard's step windows with wxWidgets and ties each one to page logic that
 * takes the decisions. The container creates the wizard once a document and UI services are there;
 * the wizard then asks the page factory for a view per step, and the factory makes the window,
 * records it with its step and has the container lay it out. The wizard reaches the main frame
 * through an adapter over the hooks. User events go from a control to the logic, and the window
 * redraws from the logic's state afterwards. The password dialog at the end is modal and
 * independent of the pages.
 */
#include "vaultdesk/restore/wizard/wx/RestorePageWx.h"
#include "skinform/wx/LayoutDialog.h"
#include "vaultdesk/restore/wizard/wx/ImageSourcePanelWx.h"

#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/controls/panes/ImageRadioButtonWx.h"
#include "vaultdesk/locations/wx/BackupContentsWx.h"
#include "vaultdesk/restore/wizard/RestoreSourcePage.h"
#include "vaultdesk/restore/wizard/RestoreSourceType.h"
#include "vaultdesk/restore/wizard/RestoreStrings.h"
#include "vaultdesk/restore/wx/RestorePagesWx.h"
#include "vaultdesk/shell/MainFrameModel.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "skinform/wx/SkinControlsWx.h"

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>

namespace vaultdesk::restore {

namespace {

// Both conversions name UTF-8 explicitly, because wxWidgets would otherwise read and write narrow
// strings in the current locale's encoding.
wxString Wx(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str())); }
CString FromWxText(const wxString& text) { return CString(platform::FromUtf8(std::string(text.utf8_str()))); }
wxString Text(UINT id) { return Wx(RestoreString(id)); }

// Step 1's strip: the kinds as picture radio buttons (native toggle
// buttons with the skin's faces, one group).
class CSourceTypeWx : public wxPanel {
 public:
  CSourceTypeWx(wxWindow* parent, IRestorePageHost& host, std::function<void()> showSourceStep)
      : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, wxString::Format("%d", kSourceTypeId)),
        m_logic(host, std::move(showSourceStep)) {
    SetBackgroundColour(wxColour(219, 219, 219));
    // The x offsets step by the button width of 219 (120, 339, 558), so neighbouring faces touch
    // without a gap.
    const struct {
      int id;
      const char* text;
      int x;
      UINT normal, chosen;
    } buttons[] = {{kFileSetsButtonId, "File backup sets", 120, 1450, 1451},
                   {kImageSetsButtonId, "Image backups", 339, 1479, 1480},
                   {kSpareKindButtonId, "", 558, 1452, 1453}};
    for (const auto& b : buttons) {
      auto* radio = new CImageRadioButtonWx(this, b.id, b.text, FromDIP(wxPoint(b.x, 6)), FromDIP(wxSize(219, 35)),
                                            kImageButtonRadio, wxString::Format("%d", b.id));
      radio->SetBitmaps(b.normal, b.chosen, 0, 0, 0, 1477);
      radio->SetGroup(&m_group);
      m_buttons[b.id] = radio;
    }
    // A click reaches the strip after the button took its state.
    Bind(wxEVT_TOGGLEBUTTON, [this](wxCommandEvent& event) {
      const auto found = m_buttons.find(event.GetId());
      // Toggle events travel up from child windows, so an id that is not one of the strip's
      // buttons is ignored here.
      if (found == m_buttons.end()) return;
      wxBusyCursor wait;
      m_logic.OnClicked(found->first, found->second->GetCheck() != 0);
    });
    // The third button is hidden but stays in the map and the group, so a mark the logic sets for
    // its id still finds a button.
    m_buttons[kSpareKindButtonId]->Hide();
    // Runs when the logic moves the mark itself; the id it passes is the button's window id.
    m_logic.onMarkChanged = [this](int id) {
      if (auto found = m_buttons.find(id); found != m_buttons.end()) found->second->SetCheck(1);
    };
  }
  CRestoreSourceTypeLogic& Logic() { return m_logic; }

 private:
  CRestoreSourceTypeLogic m_logic;
  CImageRadioGroup m_group;
  std::map<int, CImageRadioButtonWx*> m_buttons;
};

// The source page: the set list, its buttons and dates, and the contents.
class CSourcePageWx : public wxPanel {
 public:
  // Serves both source modes. The mode decides the heading, the accessible name and whether an
  // image panel exists; in file mode m_image stays empty and the logic gets a null link.
  CSourcePageWx(wxWindow* parent, const RestoreStepContext& context, int mode, const RestorePageHooks& hooks)
      : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, wxString::Format("%d", kSourceId)),
        // Image sets show as the panel's disk map where file sets show their contents.
        m_image(mode == kSourceImageSets ? MakeImageSourcePanelWx(this, context) : ImageSourcePanel{}),
        m_logic(context, mode, {}, m_image.link.get()),
        m_controls(*this, GetFont().Bold()) {
    SetBackgroundColour(wxColour(251, 251, 251));
    new wxStaticText(this, wxID_ANY, mode == kSourceFileSets ? "Choose a backup set" : "Choose an image backup",
                     FromDIP(wxPoint(10, 5)), wxDefaultSize, 0, "1");
    m_list = new wxDataViewListCtrl(this, wxID_ANY, FromDIP(wxPoint(8, 30)), FromDIP(wxSize(700, 120)),
                                    wxDV_SINGLE | wxDV_ROW_LINES, wxDefaultValidator);
    // The constructor of wxDataViewListCtrl has no name parameter, so the id that other controls
    // receive as their name is set afterwards.
    m_list->SetName(wxString::Format("%d", kSetListId));
    m_list->AppendToggleColumn("", wxDATAVIEW_CELL_ACTIVATABLE, FromDIP(30));
    const auto& ids = CRestoreFilesList::HeaderIds();
    const auto& widths = CRestoreFilesList::Widths();
    // Starts at 1 because column 0 is the toggle column added above; the heading ids and widths
    // keep an entry for it, so the indexes match the control's columns.
    for (size_t c = 1; c < ids.size(); ++c)
      m_list->AppendTextColumn(Text(ids[c]), wxDATAVIEW_CELL_INERT, FromDIP(widths[c]),
                               c == 3 ? wxALIGN_RIGHT : wxALIGN_LEFT);
    // The column of boxes has no title: screen readers read it, and the
    // list, by name.
    skinform::SetColumnHeaderAccessibleName(m_list, 0, "Open");
    skinform::SetDataViewAccessibleName(m_list, mode == kSourceFileSets ? "Backup sets" : "Image backups");
    m_controls.Add(kSetListId, m_list);
    // The control has already flipped the box when this runs. The logic decides which ticks hold,
    // and DrawList writes them back, which may undo the flip. DrawList's own SetToggleValue calls
    // raise the same event, so without the m_drawing test they would come back as user clicks.
    m_list->Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, [this](wxDataViewEvent& event) {
      const int row = m_list->ItemToRow(event.GetItem());
      if (row == wxNOT_FOUND || m_drawing) return;
      m_logic.OnListClick(row, true);
      DrawList();
    });
    // These positions and sizes are provisional: Place() moves all three controls on every size
    // event.
    static const vaultdesk::options::ControlSpec kControls[] = {
        {kBrowseId, vaultdesk::options::Ctl::Button, u"Browse...", 10, 0, 60, 14},
        {kFindId, vaultdesk::options::Ctl::Button, u"Find files...", 10, 0, 60, 14},
        {kDateBoxId, vaultdesk::options::Ctl::Choice, u"Backup date", 80, 0, 120, 14},
    };
    m_controls.Make(kControls);
    // The logic goes first: OpenFindDialog opens nothing unless the logic already reports its find
    // dialog as open. The redraw comes last because the command may have changed the sets or their
    // ticks.
    m_controls.onCommand = [this](int id, int code) {
      m_logic.OnCommand(id, code);
      if (id == kFindId) OpenFindDialog();
      DrawList();
    };
    // Both views read straight from the logic's tree and file list. The splitter is registered in
    // m_controls under its id so that the logic can reach it like the other controls.
    m_area = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE,
                                  wxString::Format("%d", kCatalogAreaId));
    m_treeView = new CBakDirViewWx(m_area, m_logic.Tree(), "Backup contents");
    m_filesView = new CBakFileViewWx(m_area, m_logic.Files(), "Files of the folder");
    m_area->SplitVertically(m_treeView, m_filesView, FromDIP(240));
    m_controls.Add(kCatalogAreaId, m_area);
    // The keyboard reads the page as it is laid out: Browse on the heading's
    // row, the list, Find and the dates below it, then the set's contents
    // (the disk map of an image set, made first, goes there too).
    if (wxWindow* browse = m_controls.Find(kBrowseId)) browse->MoveBeforeInTabOrder(m_list);
    if (m_image.window) m_image.window->MoveBeforeInTabOrder(m_area);
    m_logic.dialogs.browse = hooks.browse;
    m_logic.dialogs.ftpDownload = hooks.ftpDownload;
    // Covers changes to the list that do not start from one of this window's own handlers.
    m_logic.onListChanged = [this] { DrawList(); };
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
      Place();
      event.Skip();
    });
    // The page factory's ShowPage shows and hides this window; the event passes that on to the
    // logic, and Skip() leaves wxWidgets its own handling.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
      m_logic.OnShow(event.IsShown());
      event.Skip();
    });
    // Comes after the list, the buttons, the dates and the contents area have been added to
    // m_controls, since the logic finds them there by id. The first DrawList then shows whatever
    // sets the logic loaded.
    m_logic.OnInitialUpdate(m_controls);
    m_area->Hide();
    DrawList();
  }
  // Runs while m_logic still exists, which CloseFindDialog calls. The dialog's handlers capture
  // this page, so it has to go with it.
  ~CSourcePageWx() override { CloseFindDialog(); }
  CRestoreSourcePageLogic& Logic() { return m_logic; }

 private:
  // Stacks the page from top to bottom. At 100% scale the list covers 30 to 150 and the next row
  // starts at 156. If the date box asks for 34, the 24-high Find button sits at 161 and the
  // contents start at 156 + 34 + 8 = 198. A page 500 high leaves them 500 - 198 - 8 = 294. The
  // minimum of 10 keeps a very small page from producing negative sizes, of which -1 has a special
  // meaning in wxWidgets.
  void Place() {
    const wxSize size = GetClientSize();
    const int pad = FromDIP(8);
    const int listHeight = FromDIP(120);
    if (wxWindow* browse = m_controls.Find(kBrowseId)) browse->SetSize(size.x - FromDIP(108), FromDIP(4), FromDIP(100), FromDIP(24));
    m_list->SetSize(pad, FromDIP(30), std::max(10, size.x - 2 * pad), listHeight);
    const int below = FromDIP(30) + listHeight + FromDIP(6);
    // The toolkit's drop-down list needs more than a button's height: the
    // row takes what it asks for, so the date is not cut; the button sits
    // in the middle of it.
    wxWindow* dates = m_controls.Find(kDateBoxId);
    const int rowHeight = std::max(FromDIP(24), dates ? dates->GetBestSize().y : 0);
    if (wxWindow* find = m_controls.Find(kFindId))
      find->SetSize(pad, below + (rowHeight - FromDIP(24)) / 2, FromDIP(100), FromDIP(24));
    if (dates) dates->SetSize(pad + FromDIP(110), below, FromDIP(200), rowHeight);
    const int top = below + rowHeight + FromDIP(8);
    m_area->SetSize(pad, top, std::max(10, size.x - 2 * pad), std::max(10, size.y - top - pad));
    // Gets the same rectangle as the contents area, so either one can fill the lower part of the
    // page.
    if (m_image.window) m_image.window->SetSize(pad, top, std::max(10, size.x - 2 * pad), std::max(10, size.y - top - pad));
  }
  // Rebuilds the rows only when their number differs from the logic's list; with 3 rows on both
  // sides it just sets three ticks, which keeps the selection and the scroll position. m_drawing
  // is true throughout, so the change events raised here are not taken for clicks.
  void DrawList() {
    m_drawing = true;
    CRestoreFilesList& rows = m_logic.SetList();
    if (static_cast<int>(m_list->GetItemCount()) != rows.RowCount()) {
      m_list->DeleteAllItems();
      for (int r = 0; r < rows.RowCount(); ++r) {
        wxVector<wxVariant> values;
        values.push_back(wxVariant(rows.Row(r).tick == kSetTickOn));
        // The control wants one value per column, so the tick and texts 1 to 5 must match the
        // columns added in the constructor.
        for (int c = 1; c <= 5; ++c) values.push_back(wxVariant(Wx(rows.Text(r, c))));
        m_list->AppendItem(values, rows.Row(r).value);
      }
    } else {
      for (int r = 0; r < rows.RowCount(); ++r)
        m_list->SetToggleValue(rows.Row(r).tick == kSetTickOn, static_cast<unsigned>(r), 0);
    }
    m_drawing = false;
  }
  // Opens the dialog modeless, so the page stays usable while it is up. A second request does
  // nothing as long as m_find is set. The handlers hold bare pointers to the edit and the button,
  // which live as long as the dialog that owns them.
  void OpenFindDialog() {
    if (m_find || !m_logic.FindDialogOpen()) return;
    m_find = new wxDialog(this, wxID_ANY, "Find files", wxDefaultPosition, FromDIP(wxSize(360, 130)),
                          wxDEFAULT_DIALOG_STYLE, "1464");
    new wxStaticText(m_find, wxID_ANY, "File masks (such as *.doc; *.txt):", FromDIP(wxPoint(10, 10)));
    auto* edit = new wxTextCtrl(m_find, wxID_ANY, "", FromDIP(wxPoint(10, 32)), FromDIP(wxSize(330, 24)),
                                wxTE_PROCESS_ENTER, wxDefaultValidator, wxString::Format("%d", kFindEditId));
    auto* next = new wxButton(m_find, wxID_ANY, "Find next", FromDIP(wxPoint(160, 66)), FromDIP(wxSize(90, 26)), 0,
                              wxDefaultValidator, wxString::Format("%d", kFindNextId));
    auto* close = new wxButton(m_find, wxID_CANCEL, "Close", FromDIP(wxPoint(255, 66)), FromDIP(wxSize(85, 26)), 0,
                               wxDefaultValidator, "2");
    // The search object is fetched on each press because the logic may have none. Focus moves to
    // the button before the search runs, since the search may leave the edit disabled; afterwards
    // both controls follow the state it reports.
    auto findNext = [this, edit, next] {
      CFindFilesSearch* search = m_logic.FindSearch();
      if (!search) return;
      next->SetFocus();
      search->OnFindNext(FromWxText(edit->GetValue()));
      edit->Enable(search->EditEnabled());
      next->Enable(search->FindNextEnabled());
    };
    next->Bind(wxEVT_BUTTON, [findNext](wxCommandEvent&) { findNext(); });
    edit->Bind(wxEVT_TEXT_ENTER, [findNext](wxCommandEvent&) { findNext(); });
    // Both ways out are handled here because wxDialog by default only hides a modeless dialog.
    // m_find would then stay set, and the dialog could not be opened again.
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CloseFindDialog(); });
    m_find->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { CloseFindDialog(); });
    m_find->Move(m_find->GetPosition() - wxPoint(0, FromDIP(70)));
    m_find->Show();
    edit->SetFocus();
  }
  // Called from the dialog's own handlers, which works because Destroy() puts off deleting a
  // top-level window until its events are done. Clearing m_find at once keeps a repeated call from
  // destroying it twice. The logic is told even if no dialog was open.
  void CloseFindDialog() {
    if (m_find) {
      m_find->Destroy();
      m_find = nullptr;
    }
    m_logic.CloseFindDialog();
  }

  ImageSourcePanel m_image;  // before the logic that holds its link
  CRestoreSourcePageLogic m_logic;
  vaultdesk::options::CControlSetWx m_controls;
  wxDataViewListCtrl* m_list = nullptr;
  wxSplitterWindow* m_area = nullptr;
  CBakDirViewWx* m_treeView = nullptr;
  CBakFileViewWx* m_filesView = nullptr;
  // Null while no find dialog is open; the dialog is a child of this page.
  wxDialog* m_find = nullptr;
  // True only while DrawList writes to the list.
  bool m_drawing = false;
};

// A step page nobody has registered yet: an empty panel.
class CEmptyStepView : public CView {};

}  // namespace

// Gives the wizard its view of the main frame. The model is asked for anew on each call, so it may
// appear after this object is made. Without one, reads give neutral answers (page type 0, step 1)
// and changes are dropped.
class CRestorePageWx::Frame : public IRestoreFrame {
 public:
  explicit Frame(const RestorePageHooks& hooks) : m_hooks(hooks) {}
  bool Exists() override { return Model() != nullptr; }
  int PageType() override { return Model() ? Model()->PageType() : 0; }
  void SetRestoreStep(int step) override {
    if (Model()) Model()->restoreStep = static_cast<WORD>(step);
  }
  int RestoreStepNumber() override { return Model() ? Model()->restoreStep : 1; }
  void SetButtonNormal(int button) override {
    if (Model()) Model()->SetButtonState(button, kStepNormal);
  }
  void SelectStep(int step) override {
    if (Model()) Model()->SelectStep(step);
  }
  void SetStepNumbers(int) override {}
  void ShowReportPage() override {
    if (m_hooks.showReportPage) m_hooks.showReportPage();
  }

 private:
  MainFrameModel* Model() { return m_hooks.frameModel ? m_hooks.frameModel() : nullptr; }
  // Refers to the owning page's m_hooks, which is declared before m_frame there and so is
  // destroyed after it.
  const RestorePageHooks& m_hooks;
};

class CRestorePageWx::Pages : public IRestorePageFactory {
 public:
  Pages(CRestorePageWx& owner) : m_owner(owner) {}
  // Makes a new window on each call and returns its view, which is never null. The hooks are read
  // at this moment, so the page gets the document that is current when the step is made.
  CView* MakePage(RestoreStep step) override {
    CTarvik32Doc* doc = m_owner.m_hooks.document ? m_owner.m_hooks.document() : nullptr;
    RestoreStepContext context;
    context.document = doc;
    context.host = m_owner.m_wizard.get();
    context.ui = m_owner.m_hooks.ui;
    context.programFolder = m_owner.m_hooks.programFolder;
    wxWindow* window = nullptr;
    CView* view = nullptr;
    switch (step) {
      case RestoreStep::SourceType: {
        // The strip takes the wizard by reference, so m_wizard must be assigned before this step
        // is made; the wizard cannot ask for it from its own constructor.
        CRestoreWizard* wizard = m_owner.m_wizard.get();
        auto* strip = new CSourceTypeWx(&m_owner, *wizard, [wizard] { wizard->ShowSourceTypeStep(); });
        window = strip;
        view = &strip->Logic();
        break;
      }
      case RestoreStep::FileSource:
      case RestoreStep::ImageSource: {
        auto* page = new CSourcePageWx(&m_owner, context,
                                       step == RestoreStep::FileSource ? kSourceFileSets : kSourceImageSets,
                                       m_owner.m_hooks);
        window = page;
        view = &page->Logic();
        break;
      }
      default:
        // Other steps come from the registry. A maker may leave the window or the view null, and
        // each is then filled in separately below.
        if (const RestoreStepMaker* maker = FindRestoreStepMaker(step)) {
          const RestoreStepWindow made = (*maker)(&m_owner, context);
          window = made.window;
          view = made.view;
        }
        break;
    }
    // An empty panel keeps the wizard working for a step without a window. It is named after the
    // id the step uses: DiskTarget gets its own, while FileTarget, PartitionTarget and Options
    // fall through to kSourceId.
    if (!window) {
      window = new wxPanel(&m_owner, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                           wxString::Format("%d", step == RestoreStep::DiskTarget ? kDiskTargetId
                                                   : step == RestoreStep::Start ? kStartId
                                                   : step == RestoreStep::Placeholder ? kPlaceholderId
                                                                                       : kSourceId));
    }
    // The map below is keyed by view, so each page needs a distinct one; two pages sharing a null
    // key would overwrite each other. m_empty owns these views because the caller only gets a bare
    // pointer.
    if (!view) {
      m_empty.push_back(std::make_unique<CEmptyStepView>());
      view = m_empty.back().get();
    }
    m_windows[view] = {window, step};
    // Must follow the map entry, since LayoutPages sizes just the windows recorded there; the new
    // one has only its default size so far.
    m_owner.LayoutPages();
    window->Show();
    return view;
  }
  // A view that this factory did not make is ignored.
  void ShowPage(CView* page, bool shown) override {
    if (auto found = m_windows.find(page); found != m_windows.end()) found->second.window->Show(shown);
  }
  struct Made {
    wxWindow* window;
    RestoreStep step;
  };
  const std::map<CView*, Made>& Windows() const { return m_windows; }

 private:
  CRestorePageWx& m_owner;
  // Entries are never removed, so each window has to live as long as the container that parents
  // it.
  std::map<CView*, Made> m_windows;
  std::vector<std::unique_ptr<CView>> m_empty;
};

CRestorePageWx::CRestorePageWx(wxWindow* parent, RestorePageHooks hooks)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "restorepage"),
      m_hooks(std::move(hooks)),
      m_frame(std::make_unique<Frame>(m_hooks)),
      m_pages(std::make_unique<Pages>(*this)) {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    LayoutPages();
    event.Skip();
  });
}

// AddView left the document with a bare pointer to the wizard, so it is taken back before m_wizard
// is freed. If the hook no longer gives a document, there is nothing to detach from.
CRestorePageWx::~CRestorePageWx() {
  if (m_wizard) {
    if (CTarvik32Doc* doc = m_hooks.document ? m_hooks.document() : nullptr) doc->RemoveView(m_wizard.get());
  }
}

// Creates the wizard at the first step rather than in the constructor, because the document is
// made after this window. If the document or the UI services are not there yet, nothing is created
// and the next call tries again.
void CRestorePageWx::Ensure() {
  if (m_wizard) return;
  CTarvik32Doc* doc = m_hooks.document ? m_hooks.document() : nullptr;
  if (!doc || !m_hooks.ui) return;
  m_wizard = std::make_unique<CRestoreWizard>(*doc, *m_hooks.ui, *m_frame, *m_pages);
  doc->AddView(m_wizard.get());
}

// Returns the requested step even when no wizard could be made, so the result does not tell
// whether the step was reached.
int CRestorePageWx::GoToStep(int step) {
  Ensure();
  if (m_wizard) m_wizard->GoToStep(step);
  return step;
}

// Sizes hidden pages too, so they fit when shown. With a banner of 40 in an 800 by 600 page at
// 100% scale, the strip takes the top 40 and a source page starts at 45 with a height of 555. The
// remaining steps cover the whole page, strip included. Before the wizard exists, 40 is the
// assumed banner height.
void CRestorePageWx::LayoutPages() {
  if (!m_pages) return;
  const wxSize size = GetClientSize();
  const int banner = FromDIP(m_wizard ? m_wizard->bannerHeight : 40);
  for (const auto& [view, made] : m_pages->Windows()) {
    switch (made.step) {
      case RestoreStep::SourceType: made.window->SetSize(0, 0, size.x, banner); break;
      case RestoreStep::FileSource:
      case RestoreStep::ImageSource:
      case RestoreStep::Placeholder:
        made.window->SetSize(0, banner + FromDIP(5), size.x, std::max(10, size.y - banner - FromDIP(5)));
        break;
      default: made.window->SetSize(0, 0, size.x, size.y); break;
    }
  }
}

// The text leaves only through request.accept; the caller learns just kIdOk or kIdCancel. The
// dialog lives on the stack and deletes its child controls, and the handlers may capture locals by
// reference because ShowModal returns before those go out of scope.
int RunSetPasswordDialogWx(wxWindow* parent, SetPasswordRequest& request) {
  wxDialog dialog(parent, wxID_ANY, "Backup set password", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                  "1351");
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(&dialog, wxID_ANY, "This backup set is protected. Type its password:"), 0, wxALL, 10);
  auto* edit = new wxTextCtrl(&dialog, wxID_ANY, "", wxDefaultPosition, dialog.FromDIP(wxSize(260, -1)),
                              wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "1352");
  edit->SetMaxLength(kSetPasswordMaxChars);
  column->Add(edit, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(&dialog, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "1");
  auto* cancel = new wxButton(&dialog, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "2");
  buttons->Add(ok, 0, wxRIGHT, 8);
  buttons->Add(cancel);
  column->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
  dialog.SetSizerAndFit(column);
  auto tryOk = [&] {
    // A wrong password keeps the dialog open with the text in place.
    if (request.accept && request.accept(FromWxText(edit->GetValue()))) dialog.EndModal(wxID_OK);
  };
  // Handling OK without Skip() replaces wxDialog's own handling, which would close the dialog
  // before the password was accepted. Enter in the edit takes the same path.
  ok->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { tryOk(); });
  edit->Bind(wxEVT_TEXT_ENTER, [&](wxCommandEvent&) { tryOk(); });
  CentreOnOwner(dialog);
  edit->SetFocus();
  return dialog.ShowModal() == wxID_OK ? kIdOk : kIdCancel;
}

}  // namespace vaultdesk::restore
