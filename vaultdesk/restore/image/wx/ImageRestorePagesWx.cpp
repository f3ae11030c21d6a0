/*
 * Hosts the partition target page, the disk target page and the image set panel as windows around
 * logic objects that own the disk maps. When the logic reports a new layout, Rebuild destroys the
 * old lists and makes one for each map. A changed tick takes a lighter path: the map's
 * onInvalidate queues an event, and its handler only redraws the marks. The two target pages also
 * join the document as views and leave it when destroyed. RegisterImageRestorePagesWx has to run
 * before the restore steps are looked up, as it supplies their makers.
 */
#include "vaultdesk/restore/image/wx/ImageRestorePagesWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/restore/image/wx/DiskMapListWx.h"

#include <wx/stattext.h>

#include <string>

namespace vaultdesk::restore {

// Carries no data about which map or row changed; receivers redraw all their lists.
wxDEFINE_EVENT(EVT_DISK_MAP_SELECTION, wxCommandEvent);
wxDEFINE_EVENT(EVT_DISK_MAP_HEIGHT, wxCommandEvent);

namespace {


// The source page's image: what the document's source view reports.
CString SelectedImageOf(CTarvik32Doc* document) {
  // Stays empty when there is no document or none of its views is a source view; the first source
  // view found decides.
  CString path;
  if (!document) return path;
  for (CView* view : document->GetViews())
    if (auto* source = dynamic_cast<CRestoreSourceView*>(view)) {
      source->GetSelectedImagePath(path);
      break;
    }
  return path;
}

}  // namespace

// Builds what both target pages share. The caption is not kept in m_labels, so it survives each
// rebuild.
CImageTargetWindowBase::CImageTargetWindowBase(wxWindow* parent, int id)
    : wxScrolledWindow(parent, id, wxDefaultPosition, wxSize(640, 480), wxHSCROLL | wxVSCROLL | wxTAB_TRAVERSAL) {
  SetName(std::to_string(id));
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  SetScrollRate(10, 10);
  // Made here because the derived constructors hand this pointer to their logic pages.
  m_measurer = std::make_unique<CMapTextMeasurerWx>(*this);
  m_caption = new wxStaticText(this, 1, MapText(ImageRestoreString(kImageTargetCaptionId)), wxPoint(15, 10),
                               wxSize(600, 24), wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  m_caption->SetName("1");
  m_caption->SetFont(GetFont().Bold().Scaled(1.3f));
}

CImageTargetWindowBase::~CImageTargetWindowBase() = default;

// Clearing both vectors matters as much as destroying the windows: RefreshMarks walks m_lists and
// would otherwise reach dead lists.
void CImageTargetWindowBase::DestroyWindows() {
  for (wxWindow* w : m_labels) w->Destroy();
  for (wxWindow* w : m_lists) w->Destroy();
  m_labels.clear();
  m_lists.clear();
}

// Replaces all labels and lists, so pointers to earlier lists are invalid afterwards. The maps
// stay with the caller and must outlive the lists made here.
void CImageTargetWindowBase::RebuildWindows(const std::vector<CDiskMapBase*>& maps, const CImageTargetLayout& layout) {
  DestroyWindows();
  for (const auto& label : layout.labels) {
    auto* text = new wxStaticText(this, wxID_ANY, MapText(ImageRestoreString(label.stringId)),
                                  wxPoint(label.rect.left, label.rect.top), wxSize(label.rect.Width(), label.rect.Height()));
    text->SetFont(GetFont().Bold());
    text->SetForegroundColour(wxColour(0x1F, 0x4E, 0x9A));
    m_labels.push_back(text);
  }
  for (CDiskMapBase* map : maps) {
    const int width = map->Width() - 10;
    auto* list = new CDiskMapListWx(this, *map, wxPoint(map->Left(), map->Top()), wxSize(width, std::max(map->Height(), 160)));
    const wxString name = map->Roots().empty() ? wxString("Disk") : MapText(map->Roots().front()->text1.IsEmpty()
                                                                                 ? map->Roots().front()->text2
                                                                                 : map->Roots().front()->text1);
    // The name follows the rule of the list's name column: the root's text1, or its text2 when
    // that is empty. A map without roots is called "Disk".
    list->SetName(name);
    skinform::SetDataViewAccessibleName(list, name);
    // The maps tell the window through its two typed events.
    map->onInvalidate = [this] { QueueEvent(new wxCommandEvent(EVT_DISK_MAP_SELECTION)); };
    m_lists.push_back(list);
  }
  // Uses the same 160 pixel minimum as the lists, or the end of a short last map could not be
  // scrolled to. A map at top 300 with height 120 ends at 460; with a content height of 430 the
  // virtual height is 460 + 20 = 480.
  int bottom = 0;
  for (CDiskMapBase* map : maps) bottom = std::max(bottom, map->Top() + std::max(map->Height(), 160));
  SetVirtualSize(layout.contentWidth + 20, std::max(bottom, layout.contentHeight) + 20);
}

// Reached through a queued event, so the click that changed a tick has returned before its list is
// redrawn. Several queued events only repeat the redraw.
void CImageTargetWindowBase::RefreshMarks() {
  for (CDiskMapListWx* list : m_lists) list->RefreshMarks();
}

// Takes the given disk source, or the system's own when it is null. The order matters: the page is
// built on the disk source and the measurer, so both must exist first.
CImageTargetPartitionPageWx::CImageTargetPartitionPageWx(wxWindow* parent, const RestoreStepContext& context,
                                                         std::unique_ptr<IImageTargetDisks> disks)
    : CImageTargetWindowBase(parent, kSourceId), m_disks(disks ? std::move(disks) : MakeSystemImageTargetDisks()) {
  m_page = std::make_unique<CImageTargetPartitionPage>(context, *m_disks, m_measurer.get());
  if (context.document) context.document->AddView(m_page.get());
  // Set before the OnSize and Refresh calls below, so that a layout change reported by either
  // already builds the lists.
  m_page->onLayoutChanged = [this] { Rebuild(); };
  Bind(EVT_DISK_MAP_SELECTION, [this](wxCommandEvent&) { RefreshMarks(); });
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_page->Refresh(); }, static_cast<int>(kCmdImageTargetRefresh));
  // Skipping the event lets the scrolled window do its own size handling as well, which keeps the
  // scroll bars right.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    const wxSize client = GetClientSize();
    m_page->OnSize(client.GetWidth(), client.GetHeight());
    event.Skip();
  });
  // The page gets a size by hand before its first Refresh, without waiting for a size event.
  const wxSize client = GetClientSize();
  m_page->OnSize(client.GetWidth(), client.GetHeight());
  m_page->Refresh();
}

// The callback goes first, so nothing can start a rebuild in a half-destroyed window. The children
// must go while m_page still lives, because the lists refer to its maps; left to the base class,
// they would be destroyed after the members. The view leaves the document last, before its memory
// is freed.
CImageTargetPartitionPageWx::~CImageTargetPartitionPageWx() {
  m_page->onLayoutChanged = nullptr;
  DestroyChildren();
  if (CDocumentBase* doc = m_page->GetDocument()) doc->RemoveView(m_page.get());
}

void CImageTargetPartitionPageWx::Rebuild() {
  std::vector<CDiskMapBase*> maps;
  for (const auto& map : m_page->Maps()) maps.push_back(map.get());
  // The page itself serves as the layout, giving the label places and content size that belong to
  // these maps.
  RebuildWindows(maps, *m_page);
}

// Set up in the same order as the partition page, for the same reasons. It also takes a function
// for the image path, which lets the page ask for the path when it needs it instead of fixing it
// now.
CImageTargetDiskPageWx::CImageTargetDiskPageWx(wxWindow* parent, const RestoreStepContext& context,
                                               std::function<CString()> imagePath,
                                               std::unique_ptr<IImageTargetDisks> disks)
    : CImageTargetWindowBase(parent, kDiskTargetId), m_disks(disks ? std::move(disks) : MakeSystemImageTargetDisks()) {
  m_page = std::make_unique<CImageTargetDiskPage>(context, *m_disks, std::move(imagePath), m_measurer.get());
  if (context.document) context.document->AddView(m_page.get());
  m_page->onLayoutChanged = [this] { Rebuild(); };
  Bind(EVT_DISK_MAP_SELECTION, [this](wxCommandEvent&) { RefreshMarks(); });
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_page->Refresh(); }, static_cast<int>(kCmdImageTargetRefresh));
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    const wxSize client = GetClientSize();
    m_page->OnSize(client.GetWidth(), client.GetHeight());
    event.Skip();
  });
  const wxSize client = GetClientSize();
  m_page->OnSize(client.GetWidth(), client.GetHeight());
  m_page->Refresh();
}

// Keeps the partition page's order: callback, lists, then view, all while m_page is alive.
CImageTargetDiskPageWx::~CImageTargetDiskPageWx() {
  m_page->onLayoutChanged = nullptr;
  DestroyChildren();
  if (CDocumentBase* doc = m_page->GetDocument()) doc->RemoveView(m_page.get());
}

void CImageTargetDiskPageWx::Rebuild() {
  std::vector<CDiskMapBase*> maps;
  // There is at most one map here. Without one the old list is still removed and only the layout's
  // labels are shown.
  if (m_page->Map()) maps.push_back(m_page->Map());
  RebuildWindows(maps, *m_page);
}

CImageSetPanelWx::CImageSetPanelWx(wxWindow* parent, ImageSetPanelEnvironment environment)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(780, 420)) {
  // Only its disk maps take the keyboard: with no set open Tab passes by.
  m_container.DisableSelfFocus();
  m_measurer = std::make_unique<CMapTextMeasurerWx>(*this);
  // Replaces any measurer the caller set, and must happen before the environment is moved into the
  // panel on the next line.
  environment.measurer = m_measurer.get();
  m_panel = std::make_unique<CImageSetPanel>(std::move(environment));
  // Connected after the panel is built, so there are no lists until it reports a later layout, for
  // example after an image is set.
  m_panel->onLayoutChanged = [this] { Rebuild(); };
  Bind(EVT_DISK_MAP_SELECTION, [this](wxCommandEvent&) {
    for (CDiskMapListWx* list : m_lists) list->RefreshMarks();
  });
}

// The lists refer to maps owned by m_panel, so they are destroyed here, before the members are.
CImageSetPanelWx::~CImageSetPanelWx() {
  m_panel->onLayoutChanged = nullptr;
  DestroyChildren();
}

// Each rebuild connects onInvalidate again for the current maps. Lists are at least 200 pixels
// high, even for a shorter map.
void CImageSetPanelWx::Rebuild() {
  for (wxWindow* w : m_lists) w->Destroy();
  m_lists.clear();
  for (const auto& map : m_panel->Maps()) {
    // Placed at the panel's own top: the hosting page puts the panel where the maps go.
    auto* list = new CDiskMapListWx(this, *map, wxPoint(0, 0), wxSize(map->Width(), std::max(map->Height(), 200)));
    const wxString name = map->Roots().empty() ? wxString("Image set") : MapText(map->Roots().front()->text1);
    list->SetName(name);
    skinform::SetDataViewAccessibleName(list, name);
    map->onInvalidate = [this] { QueueEvent(new wxCommandEvent(EVT_DISK_MAP_SELECTION)); };
    m_lists.push_back(list);
  }
}

// Each maker returns the window together with a pointer to the logic page inside it, so that
// pointer is valid only as long as the window.
void RegisterImageRestorePagesWx(SelectedImageSource selectedImage) {
  RegisterRestoreStepMaker(RestoreStep::PartitionTarget, [](wxWindow* parent, const RestoreStepContext& context) {
    auto* window = new CImageTargetPartitionPageWx(parent, context);
    return RestoreStepWindow{window, &window->Page()};
  });
  // The source is captured by copy because the maker is kept and called after this function has
  // returned.
  RegisterRestoreStepMaker(RestoreStep::DiskTarget, [selectedImage](wxWindow* parent, const RestoreStepContext& context) {
    CTarvik32Doc* document = context.document;
    // Without a given source the image comes from the document's source view. The lookup runs at
    // each call, so a selection made after the page was created is still seen; a null document
    // gives an empty path.
    std::function<CString()> image = selectedImage ? selectedImage : std::function<CString()>([document] {
      return SelectedImageOf(document);
    });
    auto* window = new CImageTargetDiskPageWx(parent, context, image);
    return RestoreStepWindow{window, &window->Page()};
  });
}

}  // namespace vaultdesk::restore
