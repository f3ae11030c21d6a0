/*
 * Puts two backup destination pages into wx panels and registers a maker for each, which hands
 * back the window together with its view object. Each panel makes its controls from a table, then
 * the page object, then the command handlers, and only then calls OnInitDialog, because the
 * handlers go through the page. Commands run from the controls to the page; the destination page
 * answers through IDestinationTreesView and the changed callback of its properties, on which the
 * view rebuilds a tree or list and lays the panel out again. Windows belong to their wx parents
 * and the page object to the view, so both destructors destroy the child windows before the
 * members go.
 */
#include "vaultdesk/backup/destination/wx/DestinationPagesWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/paths/PathMap.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/backup/destination/DestinationStrings.h"
#include "vaultdesk/backup/destination/PropertiesPanelLayout.h"
#include "vaultdesk/backup/destination/ShadowWherePage.h"
#include "vaultdesk/backup/destination/WhereToPage.h"
#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/controls/panes/CapacityChart.h"
#include "vaultdesk/controls/panes/PaneSplitter.h"
#include "vaultdesk/locations/wx/LocationViewsWx.h"

#include <wx/dcclient.h>
#include <wx/utils.h>
#include <wx/dirdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <memory>

namespace vaultdesk::backup {

using options::CControlSetWx;
using options::ControlSpec;
using options::Ctl;
using options::kNoId;

namespace {

// Written in the byte order Rgb expects; with three equal bytes the order makes no difference
// here.
constexpr unsigned kPageBackground = 0xFBFBFB;

// The lowest byte is red, as in a Windows COLORREF, so 0x0000FF gives pure red and 0xFF0000 pure
// blue, the reverse of web notation.
wxColour Rgb(unsigned bgr) { return wxColour(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// Changes a copy of the window's font, so the window itself keeps its normal weight.
wxFont BoldFont(const wxWindow& window) {
  wxFont bold = window.GetFont();
  bold.SetWeight(wxFONTWEIGHT_BOLD);
  return bold;
}

// The page's caption: text 804 at (5, 5) in the title font.
wxStaticText* MakeCaption(wxWindow* page) {
  auto* caption = new wxStaticText(page, wxID_ANY, WxText(DestinationText(804)), page->FromDIP(wxPoint(5, 5)),
                                   page->FromDIP(wxSize(495, 25)), 0, "caption");
  wxFont title = BoldFont(*page);
  // A width of 0 lets the font pick the width that suits the height. FromDIP keeps the text in
  // step with the scaled caption box: 18 units become 36 pixels where one unit is two pixels.
  title.SetPixelSize(wxSize(0, page->FromDIP(18)));
  caption->SetFont(title);
  return caption;
}

// Texts of the table's controls from the page's string table.
void FillTexts(CControlSetWx& controls, std::span<const ControlSpec> specs) {
  for (const ControlSpec& spec : specs) {
    // Fields, choices and lists hold data rather than a caption, and rows with kNoId share one id,
    // so none of them can be given a text by id here.
    if (spec.id == kNoId || spec.kind == Ctl::Edit || spec.kind == Ctl::Choice || spec.kind == Ctl::List) continue;
    const CString text = DestinationText(static_cast<UINT>(spec.id));
    // An id without a string keeps whatever Make gave it, instead of being blanked.
    if (!text.IsEmpty()) controls.SetText(spec.id, text);
  }
}

// ------------------------------------------------------------ destination

constexpr ControlSpec kWhereToControls[] = {
    {kIdDestinationType, Ctl::Choice, u"Destination type", 76, 20, 110, 14},
    {kIdWhereJobGroup, Ctl::Group, u"Job", 4, 0, 300, 60},
    {kIdWhereNameLabel, Ctl::Label, u"Name:", 10, 0, 50, 10},
    {kIdWhereJobName, Ctl::Edit, u"", 64, 0, 200, 14},
    {kIdWhereFileName, Ctl::Button, u"File name...", 268, 0, 30, 14},
    {kIdWhereDescriptionLabel, Ctl::Label, u"Description:", 10, 0, 50, 10},
    {kIdJobDescription, Ctl::Edit, u"", 64, 0, 200, 14},
    {kIdWhereNoteLabel, Ctl::Label, u"", 10, 0, 50, 10},
};

// The places here are provisional, since LayoutPanel sets the real ones. Captions and values must
// keep consecutive ids, because LayoutPanel reaches row n as kIdCaptionFirst + n and kIdValueFirst
// + n for every n below kPanelRows.
constexpr ControlSpec kPanelControls[] = {
    {kIdChosenTitle, Ctl::Heading, u"Chosen destinations", 4, 2, 150, 10},
    {kIdMoveUp, Ctl::Button, u"Up", 0, 0, 30, 14},
    {kIdMoveDown, Ctl::Button, u"Down", 0, 0, 30, 14},
    {kIdPropertiesTitle, Ctl::Heading, u"Properties", 4, 0, 150, 10},
    {kIdCaptionFirst, Ctl::Label, u"", 4, 0, 60, 10},
    {kIdCaptionFirst + 1, Ctl::Label, u"", 4, 0, 60, 10},
    {kIdCaptionFirst + 2, Ctl::Label, u"", 4, 0, 60, 10},
    {kIdCaptionFirst + 3, Ctl::Label, u"", 4, 0, 60, 10},
    {kIdCaptionFirst + 4, Ctl::Label, u"", 4, 0, 60, 10},
    {kIdValueFirst, Ctl::Label, u"", 70, 0, 100, 10},
    {kIdValueFirst + 1, Ctl::Label, u"", 70, 0, 100, 10},
    {kIdValueFirst + 2, Ctl::Label, u"", 70, 0, 100, 10},
    {kIdValueFirst + 3, Ctl::Label, u"", 70, 0, 100, 10},
    {kIdValueFirst + 4, Ctl::Label, u"", 70, 0, 100, 24},
    {kIdLegendFree, Ctl::Label, u"Free", 0, 0, 40, 10},
    {kIdLegendUsed, Ctl::Label, u"Used", 0, 0, 40, 10},
    {kIdEmergencyImage, Ctl::Check, u"Emergency image", 4, 0, 200, 12},
};

// The panel's controls. The usage bar and its legend come and go with the
// item selected; a GTK child hidden and shown again at the same place was
// not drawn again here, so these two stay shown and only draw nothing (the
// legend's texts emptied, the bar painted over) while hidden.
class CPanelControlsWx : public CControlSetWx {
 public:
  using CControlSetWx::CControlSetWx;
  // Handles the two legend texts and the bar itself and passes other ids to the base class. The
  // page can go on calling Show for them as for an ordinary control.
  void Show(int id, bool shown) override {
    if (id == kIdLegendFree || id == kIdLegendUsed) {
      if (wxWindow* legend = Find(id)) legend->SetLabel(shown ? WxText(DestinationText(static_cast<UINT>(id))) : wxString());
      return;
    }
    if (id == kIdUsageBar) {
      m_barHidden = !shown;
      // A repaint is enough to make the change visible: the paint handler the view binds to the
      // chart asks BarHidden each time and draws either the chart or the bare background.
      if (wxWindow* bar = Find(id)) bar->Refresh();
      return;
    }
    CControlSetWx::Show(id, shown);
  }
  bool BarHidden() const { return m_barHidden; }

 private:
  bool m_barHidden = false;
};

// Keeps one destination tree at a time in the first splitter pane, and the chosen list with its
// properties in the second. The page asks for trees, expanded nodes and focus through
// IDestinationTreesView; the view asks the page for selections, models and the panel's layout.
class CBackupWhereToViewWx : public wxPanel, public IDestinationTreesView {
 public:
  // The order of the steps matters: controls, splitter and chart must exist before the page is
  // made from them, and the callbacks must be set before OnInitDialog, which may already use them.
  CBackupWhereToViewWx(wxWindow* parent, const BackupStepContext& context, WhereToEnvironment environment)
      : wxPanel(parent, kWhereToId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "6001"),
        m_controls(*this, BoldFont(*this)) {
    SetBackgroundColour(Rgb(kPageBackground));
    MakeCaption(this);
    m_typeLabel = new wxStaticText(this, wxID_ANY, WxText(DestinationText(6003)) + ":");
    m_controls.Make(kWhereToControls);
    FillTexts(m_controls, kWhereToControls);
    m_splitter = new CPaneSplitter(this, 2, 1, FromDIP(120), FromDIP(5), wxID_ANY, wxDefaultPosition, wxSize(400, 300));
    m_treePane = new wxPanel(m_splitter, wxID_ANY);
    m_treePane->SetSizer(new wxBoxSizer(wxVERTICAL));
    m_panelWindow = new wxPanel(m_splitter, 9009, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "9009");
    m_panelWindow->SetBackgroundColour(Rgb(kPageBackground));
    m_panelControls = std::make_unique<CPanelControlsWx>(*m_panelWindow, BoldFont(*this));
    m_panelControls->Make(kPanelControls);
    FillTexts(*m_panelControls, kPanelControls);
    m_chart = new CCapacityChart(m_panelWindow, kIdUsageBar, wxDefaultPosition, FromDIP(wxSize(60, 90)));
    m_chart->SetRange(0, 100);
    m_chart->SetColors(kUsageBarColour, kUsageBackColour);
    // Once in the control set, the chart is found by id like the table's controls, which Place and
    // Show depend on.
    m_panelControls->Add(kIdUsageBar, m_chart);
    // Bound after the chart's own painter, so asked first: a hidden bar
    // paints only the panel's background.
    m_chart->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
      if (!m_panelControls->BarHidden()) {
        // Skip passes the event on to the chart's own painter; without it the bar would stay
        // undrawn even when shown.
        event.Skip();
        return;
      }
      // A paint handler that does not skip has to create a wxPaintDC, or the window may count as
      // still unpainted and be asked again and again.
      wxPaintDC dc(m_chart);
      dc.SetBackground(wxBrush(m_panelWindow->GetBackgroundColour()));
      dc.Clear();
    });
    m_splitter->SetPane(0, m_treePane);
    m_splitter->SetPane(1, m_panelWindow);
    m_splitter->SetProportions({45, 55});
    // The keyboard reads the page as it is drawn: the destination's list at
    // the top, the tree and the chosen destinations below it, then the job's
    // name at the bottom.
    if (wxWindow* type = m_controls.Find(kIdDestinationType)) m_splitter->MoveAfterInTabOrder(type);

    m_page = std::make_unique<CBackupWhereToPage>(context, m_controls, *m_panelControls, *this, std::move(environment));
    // The document gets a plain pointer; the page stays owned by this view through m_page.
    context.document->AddView(m_page.get());
    // Set before OnInitDialog, so that a selection made during it already brings up its list.
    m_page->Properties().changed = [this] { PanelChanged(); };
    m_controls.onCommand = [this](int id, int code) {
      // Filling a tree may read drives and media.
      std::unique_ptr<wxBusyCursor> busy;
      // Only a change of type gets the busy cursor. The pointer lives until the handler ends, so
      // the cursor stays busy through OnCommand and goes back by itself.
      if (id == kIdDestinationType) busy = std::make_unique<wxBusyCursor>();
      m_page->OnCommand(id, code);
    };
    m_panelControls->onCommand = [this](int id, int code) {
      // The view handles the two move buttons because moving acts on the rows selected in the list
      // control; other panel commands go to the page.
      if (id == kIdMoveUp || id == kIdMoveDown) MoveRow(id == kIdMoveUp);
      else m_page->OnPanelCommand(id, code);
    };
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      DoLayout();
      e.Skip();
    });
    // Dragging the splitter resizes this pane while the page keeps its size, so the panel needs a
    // handler of its own beside DoLayout.
    m_panelWindow->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      LayoutPanel();
      e.Skip();
    });
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
      // The event comes for hiding as well; the page is told only when the window is shown.
      if (e.IsShown()) m_page->OnShowWindow();
      e.Skip();
    });
    m_page->OnInitDialog();
    // Sized only now: the toolkit gives a child room when its size changes.
    SetSize(parent->GetClientSize());
    // Called directly as well, because SetSize may send no size event when the window already has
    // that size.
    DoLayout();
  }

  // Clears the list callback of each of the four selections first, so that a selection changing
  // during the teardown cannot call a list that is gone.
  ~CBackupWhereToViewWx() override {
    // The trees and the list hear of the page's selections: they go first.
    for (int type = 0; type < 4; ++type) m_page->SelectionOf(type).SetListChanged({});
    // Done by hand because the wx base class would destroy the children only after this class's
    // members, and the trees and list were built on selections and models reached through m_page.
    DestroyChildren();
  }

  // The pointer is good only as long as this window lives.
  CView* View() const { return m_page.get(); }

  // ---- IDestinationTreesView ----
  void ShowTree(int type) override {
    // The old tree goes before the new one is made, so the pane never holds two. Destroying a
    // window also takes it out of its sizer, so no separate Detach is needed.
    if (m_tree) m_tree->Destroy();
    m_tree = nullptr;
    // Remembered so that NodeExpanded and FocusTree can tell whether a call concerns the tree on
    // screen.
    m_treeType = type;
    CDestSelection& selection = m_page->SelectionOf(type);
    CLocationDataModel::Hooks hooks;
    // A type without a destination model is the FTP one, whose hooks come from the FTP model
    // instead. The same test further down decides whether the tree gets the site menu.
    if (CDestTreeModel* model = m_page->DestModelOf(type)) hooks = DestTreeHooks(*model);
    else hooks = FtpTreeHooks(m_page->FtpModel(), m_ftpScratch);
    // Set after the hooks are chosen, so toggling an item goes through the page for either kind of
    // model.
    hooks.toggle = [this](CLocationNode* node) { return m_page->ToggleItem(node); };
    static const char* const titles[] = {"Local folders", "Network drives", "Optical and removable drives", "FTP sites"};
    // The clamp keeps the index within the four titles: a type of -1 would take the first and 7
    // the last.
    m_tree = new CLocationTreeView(m_treePane, selection, std::move(hooks), titles[std::clamp(type, 0, 3)]);
    m_tree->SetBackgroundColour(Rgb(kPageBackground));
    m_tree->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& event) {
      // An event without a valid item, as when nothing is selected, has no node to give and is not
      // passed to the page.
      if (event.GetItem().IsOk()) m_page->OnTreeSelection(CLocationDataModel::NodeOf(event.GetItem()));
      event.Skip();
    });
    // Sites are added, changed and deleted from the FTP tree's own menu.
    if (!m_page->DestModelOf(type))
      AttachFtpSiteMenu(m_tree, m_page->FtpModel(),
                        [this](CLocationNode* selected) { m_page->OnFtpSitesChanged(selected); });
    m_treePane->GetSizer()->Add(m_tree, 1, wxEXPAND);
    // Adding a window to a sizer does not place it; without this call the new tree would keep its
    // initial size until the pane is next resized.
    m_treePane->Layout();
  }
  // A call for a type that is not on screen is dropped, since its node belongs to another tree's
  // model. The null test covers the time before the first ShowTree.
  void NodeExpanded(int type, CLocationNode* node) override {
    if (m_tree && type == m_treeType) m_tree->ExpandNode(node);
  }
  void FocusTree(int type) override {
    if (m_tree && type == m_treeType) m_tree->SetFocus();
  }

 private:
  // Runs each time the page reports a change in its properties. A list control is made for one
  // selection, so another selection needs a new control; the same one, or none, keeps the present
  // list, and only the usage bar and the layout are brought up to date.
  void PanelChanged() {
    CBackupWhereProperties& panel = m_page->Properties();
    CDestSelection* selection = panel.Selection();
    if (selection && selection != m_listSelection) {
      if (m_list) {
        // The former selection outlives its list control, so its callback is cleared before the
        // control is destroyed. m_listSelection is set whenever m_list is, so it needs no test of
        // its own.
        m_listSelection->SetListChanged({});
        m_list->Destroy();
      }
      m_listSelection = selection;
      m_list = new CSelListCtrl(m_panelWindow, *selection);
      m_panelControls->Add(kIdChosenList, m_list);
      // The list comes before its buttons on its right, as it is drawn.
      if (wxWindow* up = m_panelControls->Find(kIdMoveUp)) m_list->MoveBeforeInTabOrder(up);
    }
    // The chart's range was set to 0 to 100, so the usage is taken as a percentage.
    m_chart->SetPos(panel.Usage());
    LayoutPanel();
  }

  void MoveRow(bool up) {
    // There is no list until the first selection arrives, and the buttons then do nothing.
    if (!m_list) return;
    if (up) m_list->MoveSelectedUp();
    else m_list->MoveSelectedDown();
  }

  // Takes its numbers in DIPs and converts them here, so callers must not convert them first. An
  // id the set does not hold is passed over.
  void Place(CControlSetWx& controls, int id, int x, int y, int w, int h) {
    if (wxWindow* w_ = controls.Find(id)) w_->SetSize(FromDIP(x), FromDIP(y), FromDIP(w), FromDIP(h));
  }

  // The name group at the bottom, the combo under the caption and the
  // splitter between them.
  void DoLayout() {
    if (!m_splitter) return;
    // Taken back to DIPs because the sums below are in DIPs and are scaled again when placed.
    const wxSize size = ToDIP(GetClientSize());
    const int width = std::max(300, size.x);
    // The group keeps the bottom 100 units. A client area of 600 by 500 gives a groupTop of 400
    // and name and description fields 600 - 190 = 410 wide. Under a width of 300 or a height of
    // 240 the values stop shrinking, and the controls run past the edge instead of collapsing.
    const int groupTop = std::max(140, size.y - 100);
    Place(m_controls, kIdDestinationType, 110, 36, 220, 26);
    m_typeLabel->SetSize(FromDIP(5), FromDIP(41), FromDIP(100), FromDIP(18));
    Place(m_controls, kIdWhereJobGroup, 5, groupTop, width - 10, 96);
    Place(m_controls, kIdWhereNameLabel, 13, groupTop + 22, 90, 20);
    Place(m_controls, kIdWhereJobName, 105, groupTop + 18, width - 190, 26);
    Place(m_controls, kIdWhereFileName, width - 80, groupTop + 18, 70, 26);
    Place(m_controls, kIdWhereDescriptionLabel, 13, groupTop + 56, 90, 20);
    Place(m_controls, kIdJobDescription, 105, groupTop + 52, width - 190, 26);
    Place(m_controls, kIdWhereNoteLabel, 13, groupTop + 78, 90, 15);
    const int top = 36 + 26 + 10;
    // Fills the gap from 72 down to 2 above the group: for a groupTop of 400 that is 400 - 2 - 72
    // = 326 high, and at the least groupTop of 140 still 66.
    m_splitter->SetSize(FromDIP(5), FromDIP(top), FromDIP(width - 10), FromDIP(std::max(60, groupTop - 2 - top)));
  }

  void Place(CControlSetWx& controls, int id, const PanelBox& box) { Place(controls, id, box.x, box.y, box.w, box.h); }

  // The panel's boxes from the pane's own width and height: a narrower
  // pane squeezes the panel instead of pushing it past its edge.
  void LayoutPanel() {
    if (!m_panelWindow || !m_page) return;
    const wxSize size = ToDIP(m_panelWindow->GetClientSize());
    // GetLayout tells what the panel has to show at present, so the boxes depend on the selected
    // item as well as on the size. That is why PanelChanged lays out again even when the pane
    // keeps its size.
    const PropertiesPanelBoxes boxes = LayOutPropertiesPanel(size.x, size.y, m_page->Properties().GetLayout());
    Place(*m_panelControls, kIdChosenTitle, boxes.chosenTitle);
    if (m_list) m_list->SetSize(FromDIP(boxes.list.x), FromDIP(boxes.list.y), FromDIP(boxes.list.w), FromDIP(boxes.list.h));
    Place(*m_panelControls, kIdMoveUp, boxes.moveUp);
    Place(*m_panelControls, kIdMoveDown, boxes.moveDown);
    Place(*m_panelControls, kIdPropertiesTitle, boxes.propertiesTitle);
    for (int row = 0; row < kPanelRows; ++row) {
      Place(*m_panelControls, kIdCaptionFirst + row, boxes.captions[row]);
      Place(*m_panelControls, kIdValueFirst + row, boxes.values[row]);
    }
    Place(*m_panelControls, kIdUsageBar, boxes.usageBar);
    Place(*m_panelControls, kIdLegendFree, boxes.legendFree);
    Place(*m_panelControls, kIdLegendUsed, boxes.legendUsed);
    Place(*m_panelControls, kIdEmergencyImage, boxes.emergency);
    // Repaints the whole pane, so nothing stays behind at the places the controls have left.
    m_panelWindow->Refresh();
  }

  CControlSetWx m_controls;
  wxStaticText* m_typeLabel = nullptr;
  std::unique_ptr<CPanelControlsWx> m_panelControls;
  // This and the window pointers below are plain because wx parents own the windows; only m_tree
  // and m_list are replaced during the view's life.
  CPaneSplitter* m_splitter = nullptr;
  wxPanel* m_treePane = nullptr;
  wxPanel* m_panelWindow = nullptr;
  CCapacityChart* m_chart = nullptr;
  CLocationTreeView* m_tree = nullptr;
  CSelListCtrl* m_list = nullptr;
  CDestSelection* m_listSelection = nullptr;
  // -1 matches no type until ShowTree has run.
  int m_treeType = -1;
  FtpDestinationFields m_ftpScratch;
  // Declared last so that it is destroyed first, while the control sets it was made with still
  // exist.
  std::unique_ptr<CBackupWhereToPage> m_page;
};

// ------------------------------------------------------------ continuous

constexpr ControlSpec kShadowControls[] = {
    {kIdShadowFolderFrame, Ctl::Group, u"Destination folder", 4, 24, 300, 34},
    {kIdShadowFolder, Ctl::Edit, u"Destination folder", 10, 36, 230, 14},
    {kIdBrowseFolder, Ctl::Button, u"Browse...", 244, 36, 56, 14},
    {kIdShadowRevisionFrame, Ctl::Group, u"Revisions", 4, 62, 300, 62},
    {kIdKeepEvery, Ctl::RadioGroup, u"Keep every revision", 10, 74, 200, 12},
    {kIdKeepCount, Ctl::Radio, u"Keep this many revisions:", 10, 90, 120, 12},
    {kIdRevisionCount, Ctl::Edit, u"Revisions to keep", 132, 89, 30, 13},
    {kIdKeepNone, Ctl::Radio, u"Keep no revisions", 10, 106, 200, 12},
    {kIdShadowJobFrame, Ctl::Group, u"Job", 4, 128, 300, 52},
    {kNoId, Ctl::Label, u"Name:", 10, 142, 50, 10},
    {kIdShadowJobName, Ctl::Edit, u"", 64, 140, 180, 14},
    {kIdShadowFileName, Ctl::Button, u"File name...", 248, 140, 52, 14},
    {kNoId, Ctl::Label, u"Description:", 10, 160, 50, 10},
    {kIdShadowDescription, Ctl::Edit, u"", 64, 158, 236, 14},
};

// The places in kShadowControls are final here, so unlike the destination page this one binds no
// size handler.
class CBackupShadowWhereViewWx : public wxPanel {
 public:
  CBackupShadowWhereViewWx(wxWindow* parent, const BackupStepContext& context)
      : wxPanel(parent, kShadowWhereId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "5908"),
        m_controls(*this, BoldFont(*this)) {
    SetBackgroundColour(Rgb(kPageBackground));
    MakeCaption(this);
    m_controls.Make(kShadowControls);
    FillTexts(m_controls, kShadowControls);
    // The count's arrows beside its field.
    wxWindow* count = m_controls.Find(kIdRevisionCount);
    // The rectangle is already in the page's pixels, so the arrows need no scaling: a field at x
    // 200 and 60 wide has its right edge at 259 and the arrows start at 261. The width of -1
    // leaves them their natural width.
    const wxRect at = count->GetRect();
    auto* spin = new wxSpinButton(this, wxID_ANY, wxPoint(at.GetRight() + 2, at.y), wxSize(-1, at.height), wxSP_VERTICAL);
    // The page keeps the count, not the arrows. As each press is vetoed, their own position does
    // not move and so never reaches an end of this range, where one arrow would stop answering.
    spin->SetRange(-1000, 1000);
    // The arrows show no text: read as what they change.
    skinform::SetAccessibleName(spin, "Revisions to keep");
    // Added before the page is made, so the page can find the arrows by id from the start.
    m_controls.Add(kIdRevisionSpin, spin);
    spin->Bind(wxEVT_SPIN_UP, [this](wxSpinEvent& e) {
      m_page->OnSpin(+1);
      e.Veto();
    });
    spin->Bind(wxEVT_SPIN_DOWN, [this](wxSpinEvent& e) {
      m_page->OnSpin(-1);
      e.Veto();
    });
    m_page = std::make_unique<CBackupShadowWherePage>(context, m_controls);
    context.document->AddView(m_page.get());
    m_controls.onCommand = [this](int id, int code) {
      m_page->OnCommand(id, code);
      // The caret goes to the end of a count the page mended.
      if (id == kIdRevisionCount)
        if (auto* edit = dynamic_cast<wxTextCtrl*>(m_controls.Find(id))) edit->SetInsertionPointEnd();
    };
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
      if (e.IsShown()) m_page->OnShowWindow();
      e.Skip();
    });
    m_page->OnInitDialog();
    m_page->OnInitialUpdate();
    SetSize(parent->GetClientSize());
  }
  // As in the destination view, the windows go while m_page and m_controls still exist, so an
  // event sent during the teardown finds both.
  ~CBackupShadowWhereViewWx() override { DestroyChildren(); }
  CView* View() const { return m_page.get(); }

 private:
  CControlSetWx m_controls;
  std::unique_ptr<CBackupShadowWherePage> m_page;
};

}  // namespace

// The path is both the folder to start from and the answer; on cancel it keeps the value it came
// with.
bool BrowseForFolderWx(wxWindow* owner, const CString& title, CString& path) {
  // Opens on the folder given, else the user's home: with no folder GTK
  // opens on "Recent", where a typed folder cannot be chosen.
  std::string start;
  if (!path.IsEmpty())
    if (const std::optional<std::string> local = platform::ToLinuxPath(path.str())) start = *local;
  std::error_code error;
  // With an error code, is_directory answers false instead of throwing, so a folder that is
  // missing or cannot be read leads to the home folder just as an empty path does.
  if (start.empty() || !std::filesystem::is_directory(start, error)) start = std::string(wxGetHomeDir().utf8_str());
  wxDirDialog dialog(owner, WxText(title), wxString::FromUTF8(start), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return false;
  const std::string chosen(dialog.GetPath().utf8_str());
  const std::optional<CString> windows = platform::ToWindowsPath(chosen);
  path = windows ? *windows : CString(platform::FromUtf8(chosen));
  return true;
}

// The makers keep the environment by value and copy it for every view, so each page can take its
// own copy over by moving it, and the caller's object need not live on.
void RegisterBackupDestinationPagesWx(WhereToEnvironment environment) {
  RegisterBackupStepMaker(kWhereToId, [environment](wxWindow* parent, const BackupStepContext& context) {
    // No delete belongs to this new: the wx parent destroys the view, and with it the page that
    // View points to.
    auto* view = new CBackupWhereToViewWx(parent, context, environment);
    return BackupStepWindow{view, view->View()};
  });
  RegisterBackupStepMaker(kShadowWhereId, [](wxWindow* parent, const BackupStepContext& context) {
    auto* view = new CBackupShadowWhereViewWx(parent, context);
    return BackupStepWindow{view, view->View()};
  });
}

}  // namespace vaultdesk::backup
