/*
 * Runs the backup page's steps without a GUI toolkit: it makes each step's page on first need,
 * decides which made pages are visible, and checks the job before the start page. GoToStep is the
 * way in from the step buttons; it calls a Show method, which records the current page, makes the
 * page through Ensure and sets visibility through ActivatePage. The job document is the shared
 * state, and the job kind in it selects the source and destination pages. ValidateSelection reads
 * both the document and the made pages, and on most failures leads back through GoToStep to the
 * step to correct.
 */
#include "vaultdesk/backup/wizard/BackupView.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/files/Volume.h"
#include "vaultdesk/backup/wizard/BackupStrings.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include <algorithm>

namespace vaultdesk::backup {
namespace {

// RowOf indexes the table with the page's enum value, so the rows must keep the order of
// BackupPage. Neither number identifies a page by itself: the file and profile sources share a
// window id, and the file, image and continuous sources share kCurrentSource.
struct PageRow {
  int windowId;
  int currentValue;
  bool stepOne;
};

constexpr PageRow kPageRows[kBackupPageCount] = {
    {kKindStripId, kCurrentKindStrip, true},          // KindStrip
    {kFileSourceId, kCurrentSource, true},            // FileSource
    {kFileSourceId, kCurrentProfileSource, true},     // ProfileSource
    {kImageSourceId, kCurrentSource, true},           // ImageSource
    {kShadowSourceId, kCurrentSource, true},          // ShadowSource
    {kFilterId, kCurrentFilter, true},                // Filter
    {kScheduleId, kCurrentSchedule, false},           // Schedule
    {kWhereToId, kCurrentDestination, false},         // WhereTo
    {kShadowWhereId, kCurrentDestination, false},     // ShadowWhere
    {kStartId, kCurrentStart, false},                 // Start
};

const PageRow& RowOf(BackupPage page) { return kPageRows[static_cast<size_t>(page)]; }

constexpr BackupPage kAllPages[kBackupPageCount] = {
    BackupPage::KindStrip, BackupPage::FileSource, BackupPage::ProfileSource, BackupPage::ImageSource,
    BackupPage::ShadowSource, BackupPage::Filter, BackupPage::Schedule, BackupPage::WhereTo,
    BackupPage::ShadowWhere, BackupPage::Start};

int MulDiv96(int value, int dpi) {
  // Widened to 64 bits so that the product cannot overflow an int. For example, 10 at 120 dpi
  // gives (1200 + 48) / 96 = 13, and -10 gives -13.
  const long long product = static_cast<long long>(value) * dpi;
  // Rounded half away from zero, as the system's MulDiv does.
  return static_cast<int>(product >= 0 ? (product + 48) / 96 : (product - 48) / 96);
}

// A dynamic_cast of null gives null, so a page not yet made and a page of another class both
// answer null, and callers need a single test.
template <class V>
V* As(CView* view) {
  return dynamic_cast<V*>(view);
}

CString PlatformVolumeFileSystem(const CString& root) {
  // One element longer than the 64 passed below, so the zeroed last element still ends a name that
  // fills the rest.
  char16_t name[65] = {};
  if (platform::GetVolumeInformationW(root.GetString(), nullptr, 0, nullptr, nullptr, nullptr, name, 64))
    return CString(name);
  // A drive of raw access (an image file, a device or a partition of a
  // disk) has no mounted file system to ask: its boot sector says.
  const char16_t letter = root.GetLength() > 0 ? root[0] : u'\0';
  // Drive letters count from 1 in either case: "C" and "c" give 3. Anything else gives 0, which
  // skips the probe.
  const int drive = letter >= u'a' && letter <= u'z' ? letter - u'a' + 1 : letter >= u'A' && letter <= u'Z' ? letter - u'A' + 1 : 0;
  std::u16string probed;
  ULONGLONG total = 0;
  if (drive > 0 && imgcore::ProbeDriveVolume(drive, &probed, &total)) return CString(probed.c_str());
  return {};
}

}  // namespace

int WindowIdOf(BackupPage page) { return RowOf(page).windowId; }
int CurrentPageValueOf(BackupPage page) { return RowOf(page).currentValue; }
bool InStepOneGroup(BackupPage page) { return RowOf(page).stepOne; }

// ------------------------------------------------------------------ scaling

void CDpiScale::ReadOnce() {
  if (m_read) return;
  // Set before the screen is asked, so a screen that fails is not asked again at each scaling.
  m_read = true;
  int x = 0, y = 0;
  // A screen that cannot be asked, or answers nonsense, keeps 96.
  if (m_screen && m_screen(x, y) && x > 0 && y > 0) {
    m_dpiX = x;
    m_dpiY = y;
  }
}

int CDpiScale::ScaleX(int value) {
  ReadOnce();
  return MulDiv96(value, m_dpiX);
}

int CDpiScale::ScaleY(int value) {
  ReadOnce();
  return MulDiv96(value, m_dpiY);
}

// Scales the edges, not the width and height, so rectangles that share an edge still share it
// afterwards. A width can therefore differ from its own scaled value: at 144 dpi the edges 1 and 2
// become 2 and 3, a width of 1, while ScaleX(1) is 2.
BackupRect CDpiScale::ScaleRect(const BackupRect& r) {
  return BackupRect{ScaleX(r.left), ScaleY(r.top), ScaleX(r.right), ScaleY(r.bottom)};
}

// --------------------------------------------------------------- the page

CBackupViewLogic::CBackupViewLogic(Services services)
    : m_services(std::move(services)), m_dpi(m_services.screenDpi) {
  // A job file opened before this page was made: the page starts on it.
  if (CTarvik32Doc* doc = m_services.document; doc && doc->m_pendingWizardMode >= 0) {
    wizardMode = doc->m_pendingWizardMode;
    // Taken once: -1 marks the pending mode as used, so a page made later for the same document
    // does not start on it again.
    doc->m_pendingWizardMode = -1;
  }
  // The header's height is settled here, once, while ContinuousUnavailableNote asks for the
  // service's state anew at each call.
  if (!ContinuousRunning()) headerHeight += NoteBand();
}

// Room for the note's two lines plus 2, but at least kNoteBand. A line height of 20 asks for 42;
// without a noteLineHeight service the sum is only 2 and kNoteBand decides if it is larger.
int CBackupViewLogic::NoteBand() const {
  const int line = m_services.noteLineHeight ? m_services.noteLineHeight() : 0;
  return std::max(kNoteBand, 2 * line + 2);
}

// With no continuousRunning service set the answer is true, so no note is shown and no job kind is
// replaced.
bool CBackupViewLogic::ContinuousRunning() const {
  return !m_services.continuousRunning || m_services.continuousRunning();
}

CString CBackupViewLogic::ContinuousUnavailableNote() const {
  return ContinuousRunning() ? CString() : BackupString(kTextContinuousNotRunning);
}

// Switches a new job from continuous protection to a file backup while the service is not running.
// Jobs being changed keep their kind. The schedule is reset too, because the kind strip pairs each
// kind with a schedule category, 7 for continuous and 1 for a file backup.
void CBackupViewLogic::OpenOnAvailableKind() {
  CTarvik32Doc* doc = Doc();
  if (!doc || wizardMode != kModeNewJob || doc->m_jobKind != kJobKindContinuous || ContinuousRunning()) return;
  doc->m_jobKind = kJobKindFileBackup;
  doc->ResetBackupSchedule();
}

bool CBackupViewLogic::ChangingLoadedFileJob() const {
  const CTarvik32Doc* doc = Doc();
  return wizardMode == kModeChangeFile && doc && doc->HasLoadedJobItems();
}

CBackupViewLogic::~CBackupViewLogic() {
  // Keeps the document from holding a pointer to a destroyed view.
  if (GetDocument()) GetDocument()->RemoveView(this);
}

// Without a ui service the document is dereferenced, so one of the two must exist before Message
// or the options sheet is used.
IUiServices& CBackupViewLogic::Ui() const { return m_services.ui ? *m_services.ui : Doc()->Ui(); }

void CBackupViewLogic::Message(UINT id) { Ui().MessageBox(BackupString(id), kMbOk, id); }

// Splits the client area at headerHeight. With a client of 0 to 500, a header of 120 and 96 dpi,
// the strip spans 0 to 110 and a step 1 page 120 to 500, while the other steps get the whole area.
// The clamps keep rectangles from turning inside out: in a client 80 high the step 1 page starts
// at 80 and is empty.
BackupRect CBackupViewLogic::RectOf(BackupPage page) {
  BackupRect r = m_services.windows ? m_services.windows->ClientRect() : BackupRect{};
  // The same places the page's resizing gives, so that a page made on a
  // screen of more than 96 dots per inch is not larger than the page.
  if (page == BackupPage::KindStrip)
    r.bottom = std::max(r.top, headerHeight - m_dpi.ScaleY(10));
  else if (InStepOneGroup(page))
    r.top = std::min(r.bottom, std::max(r.top, headerHeight));
  return r;
}

// Makes the page on first need and afterwards returns the same one. If creation fails the slot
// stays null, so the next call tries again; callers must accept null.
CView* CBackupViewLogic::Ensure(BackupPage page) {
  const size_t at = static_cast<size_t>(page);
  if (!m_pages[at] && m_services.windows) {
    // Stored before InitialUpdate, because the strip's first update runs a radio's handler, which
    // asks its host for ShowSourceTypePage and so comes back here. With the slot still empty, that
    // would make a second strip.
    m_pages[at] = m_services.windows->CreatePage(page, RectOf(page));
    if (m_pages[at]) m_services.windows->InitialUpdate(page);
  }
  return m_pages[at];
}

void CBackupViewLogic::OnSize() {
  if (!m_services.windows) return;
  // Hidden pages are placed as well, so they already have the right size when they are next shown.
  for (BackupPage page : kAllPages)
    if (Page(page)) m_services.windows->PlacePage(page, RectOf(page));
}

// ------------------------------------------------------------------ showing

void CBackupViewLogic::ShowSourceTypePage() {
  currentPage = CurrentPageValueOf(BackupPage::KindStrip);
  // The strip, when first made, checks the document's kind: a new job
  // begun before this page was made opens on a kind that can run.
  if (!Page(BackupPage::KindStrip)) OpenOnAvailableKind();
  Ensure(BackupPage::KindStrip);
  ActivatePage(BackupPage::KindStrip);
}

// The Show methods share one order: record the current page's value, make the page if needed, then
// set which pages are visible. The value is recorded even when no window can be made.
void CBackupViewLogic::ShowFileSourcePage() {
  currentPage = CurrentPageValueOf(BackupPage::FileSource);
  Ensure(BackupPage::FileSource);
  ActivatePage(BackupPage::FileSource);
}

void CBackupViewLogic::ShowProfileSourcePage() {
  currentPage = CurrentPageValueOf(BackupPage::ProfileSource);
  Ensure(BackupPage::ProfileSource);
  ActivatePage(BackupPage::ProfileSource);
  // Ensure makes pages only through m_services.windows, so a page that exists is proof enough that
  // the pointer can be used.
  if (Page(BackupPage::ProfileSource)) m_services.windows->FocusPage(BackupPage::ProfileSource);
}

void CBackupViewLogic::ShowImageSourcePage() {
  currentPage = CurrentPageValueOf(BackupPage::ImageSource);
  Ensure(BackupPage::ImageSource);
  ActivatePage(BackupPage::ImageSource);
}

void CBackupViewLogic::ShowShadowSourcePage() {
  currentPage = CurrentPageValueOf(BackupPage::ShadowSource);
  Ensure(BackupPage::ShadowSource);
  ActivatePage(BackupPage::ShadowSource);
}

void CBackupViewLogic::ShowFilterPage() {
  currentPage = CurrentPageValueOf(BackupPage::Filter);
  Ensure(BackupPage::Filter);
  ActivatePage(BackupPage::Filter);
}

void CBackupViewLogic::ShowSchedulePage() {
  currentPage = CurrentPageValueOf(BackupPage::Schedule);
  Ensure(BackupPage::Schedule);
  ActivatePage(BackupPage::Schedule);
}

void CBackupViewLogic::ShowWhereToPage() {
  currentPage = CurrentPageValueOf(BackupPage::WhereTo);
  Ensure(BackupPage::WhereTo);
  ActivatePage(BackupPage::WhereTo);
  if (Page(BackupPage::WhereTo)) m_services.windows->FocusPage(BackupPage::WhereTo);
}

void CBackupViewLogic::ShowShadowWherePage() {
  currentPage = CurrentPageValueOf(BackupPage::ShadowWhere);
  Ensure(BackupPage::ShadowWhere);
  ActivatePage(BackupPage::ShadowWhere);
  if (Page(BackupPage::ShadowWhere)) m_services.windows->FocusPage(BackupPage::ShadowWhere);
}

void CBackupViewLogic::ShowStartPage() {
  currentPage = CurrentPageValueOf(BackupPage::Start);
  Ensure(BackupPage::Start);
  ActivatePage(BackupPage::Start);
  // Run at each showing, not just when the page is made, so the summary follows changes made in
  // the other steps.
  if (auto* start = As<CStartBackupView>(Page(BackupPage::Start))) start->ShowSummary();
}

void CBackupViewLogic::ActivatePage(BackupPage page) {
  if (InStepOneGroup(page))
    ShowPage(page);
  else
    ShowFullPage(page);
}

// Shows one page over the whole area and hides the rest, the strip included.
void CBackupViewLogic::ShowFullPage(BackupPage page) {
  if (!m_services.windows) return;
  for (BackupPage p : kAllPages)
    if (Page(p)) m_services.windows->ShowPage(p, p == page);
}

// Shows the strip together with at most one step 1 page. Asked for the strip itself, it first
// hides the source pages and then calls the Show method for the document's job kind.
void CBackupViewLogic::ShowPage(BackupPage page) {
  if (m_services.windows) {
    for (BackupPage p : kAllPages) {
      if (!Page(p)) continue;
      const bool shown = p == BackupPage::KindStrip || (InStepOneGroup(p) && p == page);
      m_services.windows->ShowPage(p, shown);
    }
  }
  // Ends the recursion: the source page shown from the switch below comes back through
  // ActivatePage with a page other than the strip and stops here.
  if (page != BackupPage::KindStrip) return;
  if (MainFrameModel* model = m_services.frame ? m_services.frame->Model() : nullptr) {
    // ButtonsNormalExcept covers buttons 1 to 5 only, so button 6 is put back here.
    model->SetButtonState(6, kStepNormal);
    m_services.frame->ButtonsChanged();
  }
  if (!Doc()) return;
  switch (Doc()->m_jobKind) {
    case kJobKindFileBackup:
      if (showProfileSources)
        ShowProfileSourcePage();
      else
        ShowFileSourcePage();
      break;
    case kJobKindContinuous:
      if (auto* strip = As<CBackupSourceTypeView>(Page(BackupPage::KindStrip))) strip->CheckKindRadio();
      if (wizardMode == kModeChangeContinuous) {
        // Each page loads the job being changed when it is first made.
        ShowShadowSourcePage();
        ShowFilterPage();
        ShowShadowWherePage();
      }
      // Has to come last. Each Show call hides the page before it, and ShowShadowWherePage also
      // hides the strip, so this call decides what stays visible and brings the strip back.
      if (showShadowSources)
        ShowShadowSourcePage();
      else
        ShowFilterPage();
      break;
    case kJobKindImage:
      ShowImageSourcePage();
      break;
    default:
      break;
  }
}

// -------------------------------------------------------------------- steps

void CBackupViewLogic::SetStepFields(WORD value) {
  if (MainFrameModel* model = m_services.frame ? m_services.frame->Model() : nullptr)
    model->backupStep = model->spareStep = value;
}

void CBackupViewLogic::ButtonsNormalExcept(int selected) {
  MainFrameModel* model = m_services.frame ? m_services.frame->Model() : nullptr;
  if (!model) return;
  for (int button = 1; button <= 5; ++button) model->SetButtonState(button, button == selected ? kStepCurrent : kStepNormal);
  m_services.frame->ButtonsChanged();
}

// Carries out a step button: 1 sources, 2 destination, 3 schedule, 4 start, 5 report, 6 options.
// It does nothing while a countdown is active or when there is no frame model. Step 4 is the only
// one that validates first.
void CBackupViewLogic::GoToStep(int step) {
  MainFrameModel* model = m_services.frame ? m_services.frame->Model() : nullptr;
  if (!model || countdownActive) return;
  // Any number out of range, such as 0 or 7, opens step 1.
  if (step < 1 || step > 6) step = 1;
  switch (step) {
    case 1:
      ShowSourceTypePage();
      SetStepFields(1);
      ButtonsNormalExcept(1);
      break;
    case 2:
      SetStepFields(2);
      if (Doc() && Doc()->m_jobKind == kJobKindContinuous)
        ShowShadowWherePage();
      else
        ShowWhereToPage();
      ButtonsNormalExcept(2);
      break;
    case 3:
      SetStepFields(3);
      ShowSchedulePage();
      ButtonsNormalExcept(3);
      break;
    case 4:
      // On a failure the start page must not be shown nor button 4 marked, since ValidateSelection
      // may already have moved to the step to correct. A refused schedule or a missing document
      // brings neither message nor move.
      if (ValidateSelection() != kValidOk) return;
      GoToStartPage();
      ButtonsNormalExcept(4);
      break;
    case 5:
      model->backupStep = 5;
      ButtonsNormalExcept(5);
      m_services.frame->ShowReportPage();
      break;
    case 6:
      OnOptions();
      break;
  }
}

// The source limit is checked only if the file source page has been made. The step fields become 1
// and the result is 1 whether or not the start page was shown, so callers cannot tell the two
// apart by the result.
int CBackupViewLogic::GoToStartPage() {
  auto* source = As<CBackupSourceView>(Page(BackupPage::FileSource));
  if (!source || source->CheckSourceLimit()) ShowStartPage();
  SetStepFields(1);
  return 1;
}

void CBackupViewLogic::OnOptions() {
  CTarvik32Doc* doc = Doc();
  if (!doc) return;
  // The sheet edits a copy, so a cancel has nothing to undo, and on OK the document takes all
  // options at once before they are saved.
  BackupOptions copy = doc->m_options;
  if (Ui().RunBackupOptionsSheet(155, copy) != kIdOk) {
    // The media page puts the speed it selects into the sheet's options at
    // once; a cancelled sheet keeps that and nothing else.
    doc->m_options.fileDisc.writeSpeedText = copy.fileDisc.writeSpeedText;
    doc->m_options.imageDisc.writeSpeedText = copy.imageDisc.writeSpeedText;
    return;
  }
  doc->m_options = std::move(copy);
  doc->SaveBackupOptions();
  if (MainFrameModel* model = m_services.frame ? m_services.frame->Model() : nullptr) model->backupStep = 0;
}

// ---------------------------------------------------------------- reloading

void CBackupViewLogic::ReloadFromDocument() {
  CTarvik32Doc* doc = Doc();
  if (!doc) return;
  const int mode = wizardMode;
  if (mode == kModeNewJob) {
    // The reset comes before any page reads the document, and OpenOnAvailableKind after it, since
    // that judges the kind the reset leaves.
    doc->ResetBackupJob();
    OpenOnAvailableKind();
  }
  if (auto* strip = As<CBackupSourceTypeView>(Page(BackupPage::KindStrip))) strip->ShowJobKind();
  if (auto* schedule = As<CBackupScheduleView>(Page(BackupPage::Schedule))) schedule->LoadSchedule();
  auto* whereTo = As<CBackupWhereToView>(Page(BackupPage::WhereTo));
  // The mode selects which groups of pages reload. A new job passes all three tests, while
  // kModeChangeImage reloads only the image source and destination pages besides the strip and
  // schedule. Pages not yet made are skipped.
  if (mode == kModeNewJob || mode == kModeNewContinuous || mode == kModeChangeContinuous) {
    if (auto* filter = As<CBackupFileFilterView>(Page(BackupPage::Filter))) filter->ResetFilter();
    if (auto* shadow = As<CBackupShadowView>(Page(BackupPage::ShadowSource))) shadow->LoadSources();
    if (auto* where = As<CBackupShadowWhereView>(Page(BackupPage::ShadowWhere))) where->LoadFromDocument();
  }
  if (mode == kModeNewJob || mode == kModeNewImage || mode == kModeChangeImage) {
    if (auto* image = As<CWhatToBackupImgView>(Page(BackupPage::ImageSource))) image->Reload();
    if (whereTo) whereTo->LoadFromDocument();
  }
  if (mode == kModeNewJob || mode == kModeNewFile || mode == kModeChangeFile) {
    if (auto* source = As<CBackupSourceView>(Page(BackupPage::FileSource))) source->RefreshPanes();
    if (auto* profile = As<CBackupMyProfileSourceView>(Page(BackupPage::ProfileSource))) profile->OnRefresh();
    if (whereTo) whereTo->LoadFromDocument();
  }
  destinationKindSeen = scheduleKindSeen = static_cast<int>(doc->m_jobKind);
}

void CBackupViewLogic::ResetForNewJob() {
  // Looks at the kind before the reload, which in new job mode resets the document. With the flag
  // cleared, ShowPage picks the file source page instead of the profile page.
  if (Doc() && Doc()->m_jobKind == kJobKindFileBackup) showProfileSources = 0;
  ReloadFromDocument();
}

// ------------------------------------------------------------------ checks

CString CBackupViewLogic::GetVolumeFileSystem(const CString& path) {
  // Takes a bare drive such as "C:" and nothing else: "C:\" or a folder path gives an empty name,
  // which is why ValidateSelection shortens the path first.
  if (path.GetLength() != 2 || path[1] != u':') return {};
  const CString root = path + u"\\";
  CString name = m_services.volumeFileSystem ? m_services.volumeFileSystem(root) : PlatformVolumeFileSystem(root);
  if (name.GetLength() > 64) name = name.Left(64);
  return name;
}

// Checks the job in a fixed order: schedule, sources, destination, then name, and reports one
// failure at a time. It is not a pure test: it applies the schedule page, may show a message and
// may change the step.
int CBackupViewLogic::ValidateSelection() {
  CTarvik32Doc* doc = Doc();
  if (!doc) return kValidNoSource;
  auto* schedule = As<CBackupScheduleView>(Page(BackupPage::Schedule));
  if (schedule && schedule->ApplySchedule() == 0) return kValidScheduleRefused;

  int code = kValidOk;
  switch (doc->m_jobKind) {
    case kJobKindFileBackup: {
      CExplrDirView* tree = doc->GetExplrDirView();
      if (!tree) {
        code = kValidNoSource;
        break;
      }
      std::vector<CHostNode*> roots;
      tree->GetCheckedRoots(roots);
      CString text;
      for (CHostNode* computer : roots) {
        if (!computer) continue;
        if (CCheckTreeModel* model = doc->GetSelectionRoot()) model->CollectChecked(computer);
        for (CLocationNode* item : computer->GetSelected()) {
          if (!item) continue;
          // The text only proves that something is chosen, so both loops stop at the first path
          // that is not blank. A path of blanks trims to nothing and the search goes on.
          text += item->GetPath();
          text.Trim();
          if (!text.IsEmpty()) break;
        }
        if (!text.IsEmpty()) break;
      }
      if (text.IsEmpty()) {
        code = kValidNoSource;
        break;
      }
      auto* where = As<CBackupWhereToView>(Page(BackupPage::WhereTo));
      std::vector<CLocationNode*> chosen;
      if (where) where->GetChosenDestinations(chosen);
      // If the destination page was never opened the list stays empty, which counts as no
      // destination.
      if (chosen.empty()) code = kValidNoDestination;
      break;
    }
    case kJobKindContinuous: {
      auto* shadow = As<CBackupShadowView>(Page(BackupPage::ShadowSource));
      if (!shadow || shadow->CollectCheckedPaths().empty()) {
        // Makes the move to step 1 below open the list of sources; without the flag ShowPage would
        // choose the filter page.
        showShadowSources = 1;
        code = kValidNoSource;
        break;
      }
      auto* where = As<CBackupShadowWhereView>(Page(BackupPage::ShadowWhere));
      if (!where || where->GetDestinationFolder().IsEmpty()) {
        code = kValidNoDestination;
        break;
      }
      // Without the schedule page, the category it would show: the document's.
      const int category = schedule ? schedule->GetCategory() : static_cast<int>(doc->m_backupSchedule.category);
      // Category 7 is the one the strip sets for continuous protection. A source that is not local
      // passes with any other category.
      if (shadow->HasNonLocalSource() && category == 7) code = kValidNetworkContinuous;
      break;
    }
    case kJobKindImage: {
      auto* image = As<CWhatToBackupImgView>(Page(BackupPage::ImageSource));
      if (!image) {
        code = kValidNoSource;
        break;
      }
      std::vector<CLocationNode*> volumes;
      image->GetSelectedVolumes(volumes);
      // An image type of 1 is accepted with no volume chosen.
      if (volumes.empty() && doc->m_imageType != 1) {
        code = kValidNoSource;
        break;
      }
      if (doc->m_imageBackupType == kBackupTypeIncremental) {
        for (CLocationNode* volume : volumes) {
          if (!volume) continue;
          // A volume node may name its drive as "X:" or as its root "X:\".
          CString drive = volume->GetPath();
          if (drive.GetLength() > 2 && drive[1] == u':') drive = drive.Left(2);
          // Linux names FAT file systems "vfat" and "msdos": the test
          // ignores case.
          CString name = GetVolumeFileSystem(drive);
          name.MakeUpper();
          if (name.Find(u"FAT") >= 0) {
            code = kValidFatIncremental;
            break;
          }
        }
        // The break above leaves only the volume loop. Without this second one, an empty
        // destination list would replace kValidFatIncremental.
        if (code != kValidOk) break;
      }
      auto* where = As<CBackupWhereToView>(Page(BackupPage::WhereTo));
      std::vector<CLocationNode*> chosen;
      if (where) where->GetChosenDestinations(chosen);
      if (chosen.empty()) code = kValidNoDestination;
      break;
    }
    default:
      break;
  }
  if (code == kValidOk) {
    // Trims a copy, so the document keeps the name as typed, while a name of blanks alone counts
    // as none.
    CString name = doc->m_backupJobName;
    if (name.Trim().IsEmpty()) code = kValidNoName;
  }

  struct Action {
    int code;
    UINT message;
    int step;
  };
  static constexpr Action kActions[] = {{kValidNoSource, 636, 1},
                                        {kValidNoDestination, 637, 2},
                                        {kValidNoName, 858, 2},
                                        {kValidNetworkContinuous, 887, 3},
                                        {kValidFatIncremental, 1481, 1}};
  // kValidOk has no row and passes silently. The rows lead only to steps 1 to 3, which do not
  // validate, so GoToStep cannot call back into this method; a row for step 4 would loop.
  for (const Action& action : kActions) {
    if (action.code != code) continue;
    Message(action.message);
    GoToStep(action.step);
  }
  return code;
}

// --------------------------------------------------------------- tips, help

CString CBackupViewLogic::ToolTipText(int controlId) const {
  // Stays empty for an id outside the list.
  CString text;
  switch (controlId) {
    case 1002: text = BackupString(20); break;
    case 1004: text = BackupString(17); break;
    case 1005: text = BackupString(18); break;
    case 1006: text = BackupString(19); break;
    case 1049: text = BackupString(21); break;
    case 1211: text = makerAddress; break;
    default: break;
  }
  // The tip's buffer holds 79 characters.
  if (text.GetLength() > 79) text = text.Left(79);
  return text;
}

CView* CBackupViewLogic::HelpTarget() const {
  // kCurrentSource stands for the file, image and continuous source pages alike, so the test does
  // not tell which is open. The answer is the file source page, or null if it was never made.
  return currentPage == kCurrentSource ? Page(BackupPage::FileSource) : nullptr;
}

}  // namespace vaultdesk::backup
