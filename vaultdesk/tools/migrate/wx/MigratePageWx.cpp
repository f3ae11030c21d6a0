/*
 * Builds the migration wizard's pages as wx panels and ties them to the wizard's rules, the
 * document and the main frame's step buttons. A container panel creates its step pages on first
 * use, shows one at a time, and passes steps to CMigrateWizard, which calls back to validate and
 * to show a page. When the start page asks for it, the container runs StartMigration and, once the
 * job has started, drops its pages so the next job begins empty. Null page pointers mean "not made
 * yet", and the data of a job being edited must be stored before the pages that read it are made.
 */
#include "vaultdesk/tools/migrate/wx/MigratePageWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/ImageJobWriters.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "platform/core/String.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/locations/wx/LocationViewsWx.h"
#include "vaultdesk/shell/MainFrameModel.h"
#include "vaultdesk/tools/migrate/MigrateTexts.h"
#include "vaultdesk/tools/migrate/wx/StartMigratePageWx.h"

#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

namespace vaultdesk::migrate {
namespace {

using options::ControlSpec;
using options::Ctl;
using options::kNoId;
using namespace schedule_ids;

// Goes through UTF-8, because the text is held as UTF-16 while the width of a wide character in wx
// depends on the platform.
wxString Wx(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str())); }

// The font is a copy, so making it bold leaves the system's default font as it is.
wxFont BoldFont() {
  wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  bold.MakeBold();
  return bold;
}

// The schedule page's layout; the kinds' controls share the area below
// the radios, each kind showing its own.
constexpr ControlSpec kSchedulePage[] = {
    {kNoId, Ctl::Heading, u"When and how the migration runs", 7, 4, 300, 12},
    {kNow, Ctl::RadioGroup, u"Now", 7, 22, 60, 10},
    {kOnce, Ctl::Radio, u"Once", 7, 34, 60, 10},
    {kHourly, Ctl::Radio, u"Hourly", 7, 46, 60, 10},
    {kDaily, Ctl::Radio, u"Daily", 7, 58, 60, 10},
    {kWeekly, Ctl::Radio, u"Weekly", 7, 70, 60, 10},
    {kMonthly, Ctl::Radio, u"Monthly", 7, 82, 60, 10},
    {kContinuous, Ctl::Radio, u"Continuous", 7, 94, 60, 10},
    {kStartLabel, Ctl::Label, u"Start time:", 80, 22, 50, 10},
    {kStartTime, Ctl::Edit, u"Start time", 132, 20, 40, 13},
    {kStartLabel2, Ctl::Label, u"(hh:mm)", 176, 22, 40, 10},
    {kMonthLabel, Ctl::Label, u"Date:", 80, 40, 50, 10},
    {kMonth, Ctl::Choice, u"Month", 132, 38, 60, 13},
    {kDay, Ctl::Edit, u"Day", 196, 38, 20, 13},
    {kYear, Ctl::Edit, u"Year", 220, 38, 30, 13},
    {kEveryLabel, Ctl::Label, u"Every:", 80, 40, 50, 10},
    {kEveryHours, Ctl::Edit, u"Hours", 132, 38, 20, 13},
    {kHoursLabel, Ctl::Label, u"hours", 156, 40, 26, 10},
    {kEveryMinutes, Ctl::Edit, u"Minutes", 184, 38, 20, 13},
    {kMinutesLabel, Ctl::Label, u"minutes", 208, 40, 30, 10},
    {kWeekdayArea, Ctl::Group, u"Days", 80, 36, 236, 26},
    {kFirstWeekday + 0, Ctl::Check, u"Sun", 84, 47, 32, 10},
    {kFirstWeekday + 1, Ctl::Check, u"Mon", 117, 47, 32, 10},
    {kFirstWeekday + 2, Ctl::Check, u"Tue", 150, 47, 32, 10},
    {kFirstWeekday + 3, Ctl::Check, u"Wed", 183, 47, 32, 10},
    {kFirstWeekday + 4, Ctl::Check, u"Thu", 216, 47, 32, 10},
    {kFirstWeekday + 5, Ctl::Check, u"Fri", 249, 47, 32, 10},
    {kFirstWeekday + 6, Ctl::Check, u"Sat", 282, 47, 32, 10},
    {kWeekdayLabel, Ctl::Label, u"On:", 80, 40, 50, 10},
    {kWeekday, Ctl::Choice, u"Weekday", 132, 38, 70, 13},
    {kMonthlyLabel, Ctl::Label, u"On day:", 80, 56, 50, 10},
    {kMonthlyLabel2, Ctl::Label, u"of every month", 220, 56, 70, 10},
    {kNoId, Ctl::Group, u"Mode", 7, 110, 309, 80},
    {kStandard, Ctl::RadioGroup, u"Standard", 14, 122, 80, 10},
    {kLow, Ctl::Radio, u"Low priority", 14, 134, 80, 10},
    {5864, Ctl::Label, u"Idle time (minutes):", 24, 148, 80, 10},
    {kIdle, Ctl::Edit, u"Idle time (minutes)", 106, 146, 30, 13},
    {5865, Ctl::Label, u"Retry time (minutes):", 24, 162, 80, 10},
    {kRetry, Ctl::Edit, u"Retry time (minutes)", 106, 160, 30, 13},
    {5974, Ctl::Label, u"Priority:", 150, 148, 40, 10},
    {kPriority, Ctl::Choice, u"Priority", 192, 146, 70, 13},
};

// The monthly day shares the once date's day field: it moves beside its
// label when the kind is monthly.
constexpr ControlSpec kMonthlyDayAt{kDay, Ctl::Edit, u"Day", 132, 54, 20, 13};
// Has to match the day row in kSchedulePage, since this is where the field returns when the kind
// changes from monthly to another.
constexpr ControlSpec kOnceDayAt{kDay, Ctl::Edit, u"Day", 196, 38, 20, 13};

// The tree and the list of chosen items are not in this table, because they grow with the window
// and are placed by sizers.
constexpr ControlSpec kDestPage[] = {
    {kNoId, Ctl::Label, u"Destination type:", 7, 22, 70, 10},
    {kIdDestKind, Ctl::Choice, u"Destination type", 80, 20, 120, 13},
};

}  // namespace

// The controls and their list entries have to exist before Load fills them from the document. The
// page object comes before the command handler, which uses it without a check for null.
CHowToMigratePageWx::CHowToMigratePageWx(wxWindow* parent, IUiServices& ui, CTarvik32Doc& document)
    : wxPanel(parent, kScheduleWindowId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "5975") {
  m_controls = std::make_unique<options::CControlSetWx>(*this, BoldFont());
  m_controls->Make(kSchedulePage);
  std::vector<CString> months, weekdays;
  for (const char16_t* m : {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August",
                            u"September", u"October", u"November", u"December"})
    months.emplace_back(m);
  for (const char16_t* d : {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"})
    weekdays.emplace_back(d);
  // The order of the entries carries meaning, as the page works with their positions: January is 0
  // and read back as month 1, and Sunday is weekday 0.
  m_controls->SetItems(kMonth, months);
  m_controls->SetItems(kWeekday, weekdays);
  m_controls->SetItems(kPriority, {CString(u"Normal"), CString(u"Below normal"), CString(u"Lowest")});
  m_page = std::make_unique<CSchedulePage>(*m_controls, ui, document);
  // Moves the one day field between its two places. Monthly puts it at 132, 54, beside "On day:",
  // and other kinds at 196, 38, between month and year. The table counts in dialog units, so the
  // point is converted to pixels first.
  auto placeDay = [this] {
    const ControlSpec& at = m_page->Kind() == kScheduleMonthly ? kMonthlyDayAt : kOnceDayAt;
    if (wxWindow* day = m_controls->Find(kDay)) day->SetPosition(ConvertDialogToPixels(wxPoint(at.x, at.y)));
  };
  // The page handles the command first. Placing the day reads the kind, which would still be the
  // old one if the two calls were swapped.
  m_controls->onCommand = [this, placeDay](int id, int code) {
    m_page->OnCommand(id, code);
    placeDay();
  };
  m_page->Load();
  // Needed once by hand, because a document with a monthly schedule starts with the day field at
  // the once date's place.
  placeDay();
}

// The order matters: the folder tree is built, prepare may check a stored folder in it, and only
// then is the view made and the checked folder looked up. The view therefore starts from the
// finished selection.
CWhatToMigratePageWx::CWhatToMigratePageWx(wxWindow* parent, const std::function<void(CMigrateSourcePage&)>& prepare)
    : wxPanel(parent, kSourceWindowId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "5976") {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  auto* title = new wxStaticText(this, wxID_ANY, Wx(MigrateText(kTextSourceTitle)));
  title->SetFont(BoldFont());
  m_page.Rebuild();
  if (prepare) prepare(m_page);
  CLocationDataModel::Hooks hooks;
  hooks.hasChildren = [this](CLocationNode* n) { return m_page.HasChildren(n); };
  hooks.expand = [this](CLocationNode* n) { m_page.Expand(n); };
  hooks.toggle = [this](CLocationNode* n) {
    const bool toggled = m_page.ToggleItem(n);
    // The marks are refreshed after the current event is done, so the file list is not changed
    // while the tree is still handling the click. Nothing is queued when the toggle was refused.
    if (toggled) CallAfter([this] { ShowMarks(); });
    return toggled;
  };
  // The view works on the page's own selection object, so marks set by prepare or by a click are
  // not held in two places.
  m_tree = new CLocationTreeView(this, m_page.Selection(), hooks, "Source folders");
  m_tree->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  m_files = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE | wxDV_ROW_LINES);
  m_files->SetName("Backup set files");
  skinform::SetAccessibleName(m_files, "Backup set files");
  m_files->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  // The name with its mark, which follows the folder's (the user does not
  // set it here), drawn as the trees draw theirs.
  m_files->AppendColumn(new wxDataViewColumn(
      "Name", new wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_INERT), 0, FromDIP(150), wxALIGN_LEFT,
      wxDATAVIEW_COL_RESIZABLE));
  const char* headings[] = {"Size", "Date", "Path"};
  const int widths[] = {60, 100, 300};
  // These follow the name column in the order in which ShowFiles fills a row; a change here needs
  // the same change there.
  for (int i = 0; i < 3; ++i) m_files->AppendTextColumn(headings[i], wxDATAVIEW_CELL_INERT, FromDIP(widths[i]));
  m_tree->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& event) {
    // Clearing the selection also sends this event, with an invalid item. The page then gets null
    // instead of a node.
    m_page.SelectFolder(event.GetItem().IsOk() ? CLocationDataModel::NodeOf(event.GetItem()) : nullptr);
    ShowFiles();
    event.Skip();
  });
  auto* panes = new wxBoxSizer(wxHORIZONTAL);
  // The tree and the file list share the width 1 to 2, as the paths need the room.
  panes->Add(m_tree, 1, wxEXPAND | wxRIGHT, FromDIP(4));
  panes->Add(m_files, 2, wxEXPAND);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(title, 0, wxALL, FromDIP(8));
  column->Add(panes, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(8));
  SetSizer(column);
  // A stored folder shows opened up to and its set files listed.
  if (CLocationNode* checked = m_page.CheckedFolder()) {
    if (checked->GetParent()) m_tree->ExpandNode(checked->GetParent());
    ShowFiles();
  }
}

namespace {
// Packs mark and name into the single value that the check-icon-text renderer expects in column 0.
wxVariant NameCell(const SetFileRow& row) {
  wxDataViewCheckIconText cell(Wx(row.name));
  cell.SetCheckedState(row.checked ? wxCHK_CHECKED : wxCHK_UNCHECKED);
  wxVariant value;
  value << cell;
  return value;
}
}  // namespace

// Rewrites column 0 in place, which keeps the list's scroll position and selected row. It runs
// some time after the click, so the loop is limited by both the page's rows and the rows on
// display.
void CWhatToMigratePageWx::ShowMarks() {
  const std::vector<SetFileRow>& rows = m_page.Files();
  for (unsigned i = 0; i < rows.size() && i < static_cast<unsigned>(m_files->GetItemCount()); ++i)
    m_files->SetValue(NameCell(rows[i]), i, 0);
}

// Rebuilds the list from scratch, for use when the folder changes. For a changed mark alone,
// ShowMarks is enough.
void CWhatToMigratePageWx::ShowFiles() {
  m_files->DeleteAllItems();
  for (const SetFileRow& row : m_page.Files()) {
    wxVector<wxVariant> values;
    values.push_back(NameCell(row));
    // Size, date and path, in the order of the headings; AppendItem needs one value for each
    // column.
    for (const CString* text : {&row.size, &row.date, &row.path}) values.push_back(wxVariant(Wx(*text)));
    m_files->AppendItem(values);
  }
}

CMigrateDestPageWx::CMigrateDestPageWx(wxWindow* parent, std::function<std::vector<platform::CDrive*>()> opticalDrives)
    : wxPanel(parent, kDestWindowId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "5977"),
      m_page(std::move(opticalDrives)) {
  // This strip has a fixed height for the title and the type box, and the sizer below gives the
  // remaining height to the tree and the chosen list.
  auto* top = new wxPanel(this, wxID_ANY, wxDefaultPosition, ConvertDialogToPixels(wxSize(320, 38)));
  m_controls = std::make_unique<options::CControlSetWx>(*top, BoldFont());
  auto* title = new wxStaticText(top, wxID_ANY, Wx(MigrateText(kTextDestTitle)),
                                 top->ConvertDialogToPixels(wxPoint(7, 4)), top->ConvertDialogToPixels(wxSize(300, 12)));
  title->SetFont(BoldFont());
  m_controls->Make(kDestPage);
  m_controls->SetItems(kIdDestKind, {MigrateText(kTextNetworkFolders), MigrateText(kTextOpticalDrives)});
  m_controls->onCommand = [this](int id, int code) {
    // Other notifications are ignored, as handling them would build the tree again without a
    // change of type.
    if (id == kIdDestKind && code == options::kNotifySelChange) ChooseKind(m_controls->GetSelection(kIdDestKind));
  };
  // The tree gets a panel of its own, so it can be replaced later without losing its place above
  // the chosen list.
  m_treeArea = new wxPanel(this);
  m_treeArea->SetSizer(new wxBoxSizer(wxVERTICAL));
  // Bound to the same selection as the tree, so it survives a change of type while the tree does
  // not.
  m_chosen = new CSelListCtrl(this, m_page.Selection());
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(top, 0, wxEXPAND);
  column->Add(m_treeArea, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(8));
  column->Add(m_chosen, 2, wxEXPAND | wxALL, FromDIP(8));
  SetSizer(column);
  // Comes last because building the tree needs the tree area, the type box and the sizers made
  // above.
  ChooseKind(0);
}

void CMigrateDestPageWx::ChooseKind(int index) {
  MakeTree([this, index] { m_page.ChooseKind(index); });
}

// Puts back the destinations of a stored job. The type and its tree come first, since the paths
// are looked up among the nodes of that type.
void CMigrateDestPageWx::Reselect(IUiServices& ui, int kind, const std::vector<CString>& paths) {
  MakeTree([&] { ReselectDestinations(m_page, ui, kind, paths); });
  // The chosen items shown opened up to.
  for (CLocationNode* node : m_page.Chosen())
    if (node->GetParent()) m_tree->ExpandNode(node->GetParent());
}

// Common to ChooseKind and Reselect: build is the step that changes the page's nodes, and the rest
// replaces the view around it. It is called before this method returns, so callers may capture
// locals by reference.
void CMigrateDestPageWx::MakeTree(const std::function<void()>& build) {
  wxBusyCursor wait;
  // The tree of the old kind goes with the nodes it showed.
  if (m_tree) {
    // This has to come before build, or the view would still point to nodes that build has
    // discarded.
    m_tree->Destroy();
    m_tree = nullptr;
  }
  build();
  // Read back from the page after build, so the box shows the stored type after a Reselect too,
  // not only after the user's own choice.
  m_controls->SetSelection(kIdDestKind, m_page.Kind());
  m_tree = new CLocationTreeView(m_treeArea, m_page.Selection(), DestTreeHooks(m_page.Model()),
                                 m_page.Kind() == 1 ? "Optical drives" : "Network folders");
  m_treeArea->GetSizer()->Add(m_tree, 1, wxEXPAND);
  m_treeArea->Layout();
  // The chosen list stays: it shows the same selection, emptied above.
  Layout();
}

// Registers three small views with the document, through which the document can ask about this
// page, and gives the wizard its hooks. No step page is made yet; that waits for ShowPage or
// EditLoadedJob.
CMigratePageWx::CMigratePageWx(wxWindow* parent, MigratePageHooks hooks)
    : wxPanel(parent, kContainerWindowId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "5978"),
      m_hooks(std::move(hooks)) {
  // The views reach the panel only through this pointer, so it is set before the document learns
  // of them.
  m_container.page = m_source.page = m_destination.page = this;
  m_hooks.document->AddView(&m_container);
  m_hooks.document->AddView(&m_source);
  m_hooks.document->AddView(&m_destination);
  m_sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(m_sizer);
  CMigrateWizard::Hooks wizard;
  wizard.showPage = [this](int page) { ShowPage(page); };
  wizard.validation = [this] { return Validation(); };
  // The null check comes first, as the start page exists only after step 4. A count-down on a
  // hidden page does not block the wizard.
  wizard.countdownRunning = [this] { return m_startPage && m_startPage->IsShown() && m_startPage->Countdown().Running(); };
  // A new wizard starts from the defaults, unless it is made to show a
  // migration job just opened (its name and settings are in the document).
  const CLoadedJobItems* loaded = m_hooks.document->GetLoadedJobItems();
  // A loaded job without migration sources or destinations is not one to show here, so the
  // defaults apply. Having either of the two keeps the document's name and settings.
  if (!loaded || (loaded->GetMigrationSources().empty() && loaded->GetMigrationDestinations().empty()))
    m_hooks.document->ResetMigrationJob();
  // The panel itself serves as the wizard's frame, so the wizard's button calls arrive at
  // SetButtonNormal, SelectStep and RememberStep below.
  m_wizard = std::make_unique<CMigrateWizard>(*m_hooks.ui, *m_hooks.document, static_cast<IWizardFrame&>(*this),
                                              std::move(wizard));
}

// The views are members of this panel, so the document must forget them before they go. This also
// means that the document has to outlive the panel.
CMigratePageWx::~CMigratePageWx() {
  m_hooks.document->RemoveView(&m_destination);
  m_hooks.document->RemoveView(&m_source);
  m_hooks.document->RemoveView(&m_container);
}

void CMigratePageWx::GoToStep(int step) {
  m_wizard->GoToStep(step);
  // Called whatever the wizard decided, because a refused step can still have moved to another one
  // and changed buttons.
  if (m_hooks.buttonsChanged) m_hooks.buttonsChanged();
}

// True only if the hook is set and returns a model. The frame methods ask again on each call
// instead of keeping the pointer.
bool CMigratePageWx::Exists() const { return m_hooks.frameModel && m_hooks.frameModel(); }

void CMigratePageWx::SetButtonNormal(int button) {
  if (MainFrameModel* model = m_hooks.frameModel ? m_hooks.frameModel() : nullptr)
    model->SetButtonState(button, kStepNormal);
}

void CMigratePageWx::SelectStep(int step) {
  MainFrameModel* model = m_hooks.frameModel ? m_hooks.frameModel() : nullptr;
  if (!model) return;
  // Puts the button that was current back to normal before marking the new one, so that at most
  // one of the six is current.
  for (int button = 1; button <= 6; ++button)
    if (model->ButtonState(button) == kStepCurrent) model->SetButtonState(button, kStepNormal);
  model->SetButtonState(step, kStepCurrent);
}

void CMigratePageWx::RememberStep(int step) {
  if (MainFrameModel* model = m_hooks.frameModel ? m_hooks.frameModel() : nullptr)
    model->migrationStep = static_cast<WORD>(step);
}

// Shows one page and hides the others, making it first if needed. The window is frozen meanwhile,
// so hiding, creating and laying out do not flicker.
void CMigratePageWx::ShowPage(int page) {
  Freeze();
  // Pages not made yet are null and skipped.
  for (wxWindow* shown : std::initializer_list<wxWindow*>{m_schedulePage, m_sourcePage, m_destPage, m_startPage})
    if (shown) shown->Show(false);
  wxWindow* target = nullptr;
  switch (page) {
    case 2:
      target = MakeSourcePage();
      break;
    case 3:
      target = MakeDestPage();
      break;
    case 4: {
      // The summary is made anew each time the page is reached.
      if (m_startPage) {
        m_sizer->Detach(m_startPage);
        m_startPage->Destroy();
      }
      StartPageSummary summary;
      // Steps can be skipped, so the source or destination page may not exist; the summary then
      // gets empty values.
      summary.source = m_sourcePage ? m_sourcePage->Page().SourceFolder() : CString();
      summary.destinations = m_destPage ? m_destPage->Page().ChosenPaths() : std::vector<CString>{};
      summary.jobName = m_hooks.document->m_migrationJobName;
      summary.mode = m_hooks.document->m_migration.mode;
      summary.scheduleCategory = m_hooks.document->m_migrationSchedule.category;
      std::vector<COpticalDriveEntry> drives;
      // Only the optical type has drives to estimate for. With network folders the list stays
      // empty and the estimate reads "N/A".
      if (m_destPage && m_destPage->Page().Kind() == 1) drives = m_destPage->Page().Model().GetOpticalMedia();
      summary.estimate = EstimateText(
          summary.destinations, drives, [](const COpticalDriveEntry& e) { return e.descriptions[4]; }, SetBytes());
      m_startPage = new CStartMigratePageWx(
          this, *m_hooks.ui, summary, [this] { CallAfter([this] { Start(); }); },
          [this](const CString& name) { m_hooks.document->m_migrationJobName = name; });
      m_sizer->Add(m_startPage, 1, wxEXPAND);
      target = m_startPage;
      break;
    }
    default:
      // Serves page 1 and any number without a case. The schedule page is kept once made, so
      // entries survive going back and forth.
      if (!m_schedulePage)
        m_sizer->Add(m_schedulePage = new CHowToMigratePageWx(this, *m_hooks.ui, *m_hooks.document), 1, wxEXPAND);
      target = m_schedulePage;
      break;
  }
  Layout();
  Thaw();
  // A box sizer gives hidden windows no space, so the page gets its size only from the layout that
  // follows this call.
  target->Show(true);
  Layout();
}

// Collects what the pages hold at this moment. It is asked anew for each validation, so nothing
// stored here can go stale.
ValidationInput CMigratePageWx::Validation() {
  ValidationInput input;
  // Left empty while the schedule page was never made, which validation takes as passed. The time
  // is read when the save runs, so a once date is compared with the actual moment.
  if (m_schedulePage) input.saveSchedulePage = [this] { return m_schedulePage->Page().Save(LocalNow()); };
  input.sourcePageExists = m_sourcePage != nullptr;
  if (m_sourcePage) input.sourceFolder = m_sourcePage->Page().SourceFolder();
  input.destinationPageExists = m_destPage != nullptr;
  if (m_destPage) input.destinations = m_destPage->Page().ChosenPaths();
  return input;
}

// Without a source page the size is 0, which the estimate shows as 1 for an optical destination.
ULONGLONG CMigratePageWx::SetBytes() const {
  return m_sourcePage ? CMigrationJobWriter::GetBackupSetSize(m_sourcePage->Page().SourceFolder()) : 0;
}

// Returns the existing page if there is one, so the user's choice is kept. After DropPages it
// makes a new one, checking the stored source again if a job is being edited.
CWhatToMigratePageWx* CMigratePageWx::MakeSourcePage() {
  if (m_sourcePage) return m_sourcePage;
  std::function<void(CMigrateSourcePage&)> prepare;
  // Handed to the constructor instead of being run afterwards, so the folder is checked before the
  // tree view is made and shows opened up to it.
  if (m_edited.loaded)
    prepare = [this](CMigrateSourcePage& page) { ReselectSource(page, *m_hooks.ui, m_edited.source); };
  m_sourcePage = new CWhatToMigratePageWx(this, prepare);
  m_sizer->Add(m_sourcePage, 1, wxEXPAND);
  return m_sourcePage;
}

CMigrateDestPageWx* CMigratePageWx::MakeDestPage() {
  if (m_destPage) return m_destPage;
  m_destPage = new CMigrateDestPageWx(this, m_hooks.opticalDrives);
  // The constructor has already built the tree for type 0; this replaces it with the stored type
  // and paths.
  if (m_edited.loaded) m_destPage->Reselect(*m_hooks.ui, m_edited.destinationKind, m_edited.destinations);
  m_sizer->Add(m_destPage, 1, wxEXPAND);
  return m_destPage;
}

// Opens a stored migration job for editing. The old pages go first, as the Make methods would
// otherwise return them with the former choices, and m_edited is set before the new pages read it.
// The document is not reset, since it already holds the job's name and settings.
void CMigratePageWx::EditLoadedJob(StoredMigration stored) {
  DropPages();
  m_edited = std::move(stored);
  // Made now, hidden: the job may be saved without visiting them.
  MakeSourcePage()->Show(false);
  MakeDestPage()->Show(false);
  GoToStep(1);
}

// Clears the edited job first, so that pages made later are not filled with its source and
// destinations.
void CMigratePageWx::NewJob() {
  m_edited = StoredMigration{};
  RefreshPages();
}

// Runs after the count-down or the start button, through the event queue. The name and schedule
// are taken from the document, and the id of an edited job from m_edited.
void CMigratePageWx::Start() {
  CMigrationJobs jobs(*m_hooks.ui, CString(), m_hooks.programFolder);
  const StartResult result = StartMigration(*m_hooks.ui, *m_hooks.document, jobs, m_edited.jobId);
  // No job was written, so the count-down is closed with the date and the page redrawn. The pages
  // and the choices on them stay.
  if (result.outcome == StartResult::kWriteFailed && m_startPage) {
    m_startPage->Countdown().EndWithDate();
    m_startPage->Redraw();
  }
  // Any other outcome keeps the pages and m_edited, so another attempt still counts as an edit of
  // the same job.
  if (result.outcome != StartResult::kStarted) return;
  // The edited job is gone: the next save is a new job again.
  m_edited = StoredMigration{};
  if (m_hooks.showJob) m_hooks.showJob(result.jobFile);
  // This destroys the start page, so nothing after it may use that page.
  RefreshPages();
}

void CMigratePageWx::RefreshPages() {
  // The next job starts from the defaults: nothing checked or chosen, the
  // document's migration job reset; the pages are made anew when shown.
  m_hooks.document->ResetMigrationJob();
  DropPages();
}

void CMigratePageWx::DropPages() {
  // Takes the pointer by reference, so setting it to null changes the member itself. ShowPage and
  // the Make methods rely on that null to build a page anew.
  auto drop = [this](auto*& page) {
    if (!page) return;
    m_sizer->Detach(page);
    page->Destroy();
    page = nullptr;
  };
  drop(m_schedulePage);
  drop(m_sourcePage);
  drop(m_destPage);
  drop(m_startPage);
}

void CMigratePageWx::Container::RefreshPages() { page->RefreshPages(); }

// More than a query: it can save the schedule page into the document and show messages, just as
// when the wizard goes to step 4.
int CMigratePageWx::Container::ValidateSelection() { return migrate::ValidateSelection(*page->m_hooks.ui, page->Validation()); }

// Null both when the source page was never made and when no folder is checked on it.
CLocationNode* CMigratePageWx::Source::GetSelectedFolderNode() {
  return page->m_sourcePage ? page->m_sourcePage->Page().CheckedFolder() : nullptr;
}

// Without a destination page the answer is 0, the type that a new page starts with.
int CMigratePageWx::Destination::GetDestinationKind() { return page->m_destPage ? page->m_destPage->Page().Kind() : 0; }

// Replaces the contents of the list instead of adding to it. The nodes belong to the destination
// page, so they must not be kept past a change of type or a DropPages.
void CMigratePageWx::Destination::GetChosenDestinations(std::vector<CLocationNode*>& out) {
  out = page->m_destPage ? page->m_destPage->Page().Chosen() : std::vector<CLocationNode*>{};
}

}  // namespace vaultdesk::migrate
