#include "vaultdesk/jobs/wx/JobPagesWx.h"

#include "platform/paths/ShownPaths.h"
#include "vaultdesk/jobs/ContinuousJobs.h"
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobIcons.h"
#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/JobTree.h"
#include "vaultdesk/jobs/ReportPageLayout.h"
#include "vaultdesk/jobs/ReportTree.h"
#include "vaultdesk/jobs/SplitterBar.h"

#include "vaultdesk/shell/Logind.h"
#include "vaultdesk/shell/NotifySound.h"

#include "skinform/core/SkinFiles.h"
#include "skinform/wx/RowMenuWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/ToolkitRealized.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/dataview.h>
#include <wx/dcclient.h>
#include <wx/dcscreen.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>

namespace vaultdesk {

namespace {

wxString Wx(const CString& text) { return wxString(platform::ToUtf8(text.str()).c_str(), wxConvUTF8); }

// A name for the accessible object of a control that shows no text of its
// own, through the toolkit's accessibility layer found in the process.
void NameForScreenReaders(wxWindow* window, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  static const auto get = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto set = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!get || !set || !window->GetHandle()) return;
  void* widget = window->GetHandle();
  // A list's accessible object is its inner tree view, not the scrolled
  // window around it.
  if (auto* list = dynamic_cast<wxDataViewCtrl*>(window)) widget = list->GtkGetTreeView();
  if (void* accessible = widget ? get(widget) : nullptr) set(accessible, name.utf8_str());
}

wxColour Rgb(unsigned bgr) { return wxColour(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

constexpr unsigned kListBackground = 0xFBFBFB;
constexpr unsigned kBarColour = 0xE2B598;
constexpr unsigned kRunningText = 0x0000FF;

// The application's end-time register: runs that ended before the program
// started get no after-job action.
CStatusTextCache& EndTimes() {
  static CStatusTextCache cache(std::time(nullptr));
  return cache;
}

// ---- the skin's pictures of the job manager ----

// Read once, on the GUI thread, from the skin beside the program and cut
// into their images: the kind strips, the banner and the tree's strip,
// magenta masked out. A picture the skin lacks is drawn as nothing.
class CJobPictures {
 public:
  static const CJobPictures& Get() {
    static const CJobPictures pictures;
    return pictures;
  }
  const wxBitmap& Kind(const KindIcon& icon) const {
    static const wxBitmap none;
    const auto found = m_kinds.find(icon.bitmap);
    if (found == m_kinds.end() || icon.image < 0 || icon.image > 1) return none;
    return found->second[static_cast<size_t>(icon.image)];
  }
  const wxBitmap& Banner() const { return m_banner; }
  const wxBitmap& Tree(int image) const {
    static const wxBitmap none;
    return image < 0 || image >= 6 ? none : m_tree[static_cast<size_t>(image)];
  }

 private:
  CJobPictures() {
    const auto folders = skinform::SkinFolders(skinform::ExecutablePath(), KEEPLINE_INSTALL_PREFIX);
    auto load = [&folders](const std::string& name) {
      wxImage image;
      const auto file = skinform::FindSkinFile(name, folders);
      if (!file || !image.LoadFile(wxString::FromUTF8(file->c_str()), wxBITMAP_TYPE_BMP)) return wxImage();
      image.SetMaskColour(255, 0, 255);
      return image;
    };
    for (const char* name : {"JOBKIND949", "JOBKIND927", "JOBKIND950", "JOBKIND951"}) {
      const wxImage strip = load(name);
      for (int i = 0; i < 2; ++i) m_kinds[name][static_cast<size_t>(i)] = Cut(strip, i, kKindIconSide);
    }
    const wxImage banner = load(kBannerBitmap);
    if (banner.IsOk()) m_banner = wxBitmap(banner);
    const wxImage tree = load(kJobTreeBitmap);
    for (int i = 0; i < 6; ++i) m_tree[static_cast<size_t>(i)] = Cut(tree, i, kTreeIconSide);
  }
  static wxBitmap Cut(const wxImage& strip, int image, int side) {
    if (!strip.IsOk() || (image + 1) * side > strip.GetWidth() || strip.GetHeight() < side) return {};
    return wxBitmap(strip.GetSubImage(wxRect(image * side, 0, side, side)));
  }
  std::map<std::string, std::array<wxBitmap, 2>, std::less<>> m_kinds;
  wxBitmap m_banner;
  std::array<wxBitmap, 6> m_tree;
};

// ---- the job list ----

struct JobRow {
  JobRecordRef record;
  JobRecordFields shown;
};

class CJobListModel : public wxDataViewVirtualListModel {
 public:
  CJobListModel() : wxDataViewVirtualListModel(0) {}
  unsigned int GetColumnCount() const override { return 7; }
  wxString GetColumnType(unsigned int col) const override {
    return col == 1 ? "wxDataViewIconText" : col <= 2 ? "long" : "string";
  }
  void GetValueByRow(wxVariant& value, unsigned row, unsigned col) const override {
    if (row >= m_rows.size()) return;
    const JobRecordFields& f = m_rows[row].shown;
    switch (col) {
      case 0:
        value = static_cast<long>(row);
        break;
      case 1: {
        // The state read from the job, not the one drawn before.
        const wxBitmap& bitmap = CJobPictures::Get().Kind(KindIconFor(f));
        wxIcon icon;
        if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
        value << wxDataViewIconText(Wx(listMode == 1 ? f.name : ShownTimeText(f.startTime)), icon);
        break;
      }
      case 2:
        value = static_cast<long>(row);
        break;
      // A path (a continuous job's source, a destination) reads as the
      // Linux folder it names; a summary or "Hard Disk 1" stays as it is.
      case 3:
        value = Wx(platform::ShownPath(f.sourceSummary.str()));
        break;
      case 4:
        value = Wx(platform::ShownPath(f.destination.str()));
        break;
      case 5:
        value = Wx(ShownTimeText(f.endTime));
        break;
      case 6:
        value = (listMode == 0 && row != 0) ? wxString() : Wx(f.description);
        break;
      default:
        break;
    }
  }
  bool SetValueByRow(const wxVariant&, unsigned, unsigned) override { return false; }

  void Clear() {
    m_rows.clear();
    Reset(0);
  }
  void Insert(const JobEvent& event) {
    size_t at = std::min<size_t>(static_cast<size_t>(std::max(0, event.snapshot.rowIndex)), m_rows.size());
    for (size_t i = 0; i < m_rows.size(); ++i) {
      if (m_rows[i].record.get() == event.record.get()) return;
    }
    m_rows.insert(m_rows.begin() + static_cast<long>(at), {event.record, event.snapshot});
    RowInserted(static_cast<unsigned>(at));
  }
  void Update(const JobEvent& event) {
    for (size_t i = 0; i < m_rows.size(); ++i) {
      if (m_rows[i].record.get() != event.record.get()) continue;
      m_rows[i].shown = event.snapshot;
      RowChanged(static_cast<unsigned>(i));
      return;
    }
  }
  // A job enabled or disabled: its row's picture follows at once.
  void ShowState(const JobStatusRecord& record, bool disabled) {
    for (size_t i = 0; i < m_rows.size(); ++i) {
      if (m_rows[i].record.get() != &record) continue;
      m_rows[i].shown.disabled = m_rows[i].shown.drawnDisabled = disabled;
      RowChanged(static_cast<unsigned>(i));
    }
  }
  const JobRow* Row(size_t row) const { return row < m_rows.size() ? &m_rows[row] : nullptr; }
  size_t Count() const { return m_rows.size(); }
  int listMode = 1;

 private:
  std::vector<JobRow> m_rows;
};

void DrawBar(wxDC& dc, const wxRect& rect, int percent, bool withText) {
  if (rect.width <= 4 || rect.height <= 4) return;
  const wxColour frame = Rgb(kBarColour);
  const wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
  dc.SetPen(wxPen(frame, 2));
  dc.SetBrush(wxBrush(window));
  dc.DrawRectangle(rect);
  wxRect inner = rect;
  inner.Deflate(2);
  const int filled = inner.width * std::clamp(percent, 0, 100) / 100;
  if (filled > 0) dc.GradientFillLinear(wxRect(inner.x, inner.y, filled, inner.height), frame, window, wxEAST);
  if (withText) {
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT));
    const wxString text = wxString::Format("%d%%", std::clamp(percent, 0, 100));
    const wxSize size = dc.GetTextExtent(text);
    dc.DrawText(text, inner.x + (inner.width - size.x) / 2, inner.y + (inner.height - size.y) / 2);
  }
}

// The first column's banner and its text, which opens the job menu.
class CJobBannerRenderer : public wxDataViewCustomRenderer, public skinform::IReadableCell {
 public:
  // `clicked` is told of a left click on a row's banner.
  CJobBannerRenderer(const CJobListModel& model, std::function<void(const wxDataViewItem&)> clicked)
      : wxDataViewCustomRenderer("long", wxDATAVIEW_CELL_ACTIVATABLE), m_model(model), m_clicked(std::move(clicked)) {}
  // A click on the banner opens the row's menu, as its text says; the keys
  // keep their own ways to it (the activation's Enter, the Menu key).
  bool ActivateCell(const wxRect&, wxDataViewModel*, const wxDataViewItem& item, unsigned int,
                    const wxMouseEvent* mouse) override {
    if (!mouse || !m_clicked || !RowShowsBanner(m_model.listMode, static_cast<size_t>(m_model.GetRow(item))))
      return false;
    m_clicked(item);
    return true;
  }
  wxString CellReading() const override {
    return m_row < 0 ? wxString() : Wx(BannerCellReading(m_model.listMode, static_cast<size_t>(m_row), JobText(kTextJobBanner)));
  }
  bool SetValue(const wxVariant& value) override {
    m_row = value.GetLong();
    return true;
  }
  bool GetValue(wxVariant& value) const override {
    value = m_row;
    return true;
  }
  wxSize GetSize() const override { return wxSize(115, 70); }
  bool Render(wxRect rect, wxDC* dc, int) override {
    if (m_row < 0 || !RowShowsBanner(m_model.listMode, static_cast<size_t>(m_row))) return true;
    const wxBitmap& banner = CJobPictures::Get().Banner();
    const IconBox box = BannerBox(rect.x, rect.y, rect.width, banner.IsOk() ? banner.GetWidth() : 100,
                                  banner.IsOk() ? banner.GetHeight() : 48);
    if (box.width <= 0) return true;
    wxDCClipper clip(*dc, wxRect(box.x, box.y, box.width, box.height));
    if (banner.IsOk()) dc->DrawBitmap(banner, box.x, box.y, true);
    dc->SetFont(GetOwner()->GetOwner()->GetFont());
    dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    const wxString text = wxControl::Ellipsize(Wx(JobText(kTextJobBanner)), *dc, wxELLIPSIZE_END, box.width - 4);
    const wxSize size = dc->GetTextExtent(text);
    dc->DrawText(text, box.x + (box.width - size.x) / 2, box.y + (box.height - size.y) / 2);
    return true;
  }

 private:
  const CJobListModel& m_model;
  std::function<void(const wxDataViewItem&)> m_clicked;
  long m_row = -1;
};

// The status cell: the status text, and while the job runs its current
// file and the overall and file bars.
class CJobStatusRenderer : public wxDataViewCustomRenderer, public skinform::IReadableCell {
 public:
  explicit CJobStatusRenderer(const CJobListModel& model) : wxDataViewCustomRenderer("long"), m_model(model) {}
  wxString CellReading() const override {
    const JobRow* row = m_model.Row(static_cast<size_t>(m_row));
    return row ? Wx(StatusCellReading(row->shown, JobText(kTextRunning))) : wxString();
  }
  bool SetValue(const wxVariant& value) override {
    m_row = value.GetLong();
    return true;
  }
  bool GetValue(wxVariant& value) const override {
    value = m_row;
    return true;
  }
  wxSize GetSize() const override { return wxSize(150, 70); }
  bool Render(wxRect rect, wxDC* dc, int state) override {
    const JobRow* row = m_model.Row(static_cast<size_t>(m_row));
    if (!row) return true;
    const JobRecordFields& f = row->shown;
    const bool running = f.statusText == JobText(kTextRunning);
    dc->SetFont(GetOwner()->GetOwner()->GetFont());
    dc->SetTextForeground(running ? Rgb(kRunningText) : wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    dc->DrawText(Wx(f.statusText), rect.x + 1, rect.y + 1);
    if (!running) return true;
    wxFont small = dc->GetFont();
    small.SetPixelSize(wxSize(0, 12));
    dc->SetFont(small);
    dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    const wxRect fileLine(rect.x + 1, rect.y + 36, rect.width - 2, 16);
    dc->DrawText(wxControl::Ellipsize(Wx(f.currentFile), *dc, wxELLIPSIZE_START, fileLine.width), fileLine.GetPosition());
    DrawBar(*dc, wxRect(rect.x + 1, rect.y + 18, rect.width - 2, 16), f.percent, true);
    DrawBar(*dc, wxRect(rect.x + 1, rect.y + 54, rect.width - 2, 12), f.filePercent, false);
    (void)state;
    return true;
  }

 private:
  const CJobListModel& m_model;
  long m_row = 0;
};

// ---- a tree of texts on a native list ----

// A tree whose cells are plain text renderers, so screen readers read every
// item (the toolkit's icon-and-text cells expose no text).
class CTextTreeModel : public wxDataViewModel {
 public:
  struct Node {
    wxString text;
    std::unique_ptr<wxClientData> data;
    bool container = false;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
  };
  // With pictures, column 1 is an item's picture, in a column of its own.
  using IconOf = std::function<wxBitmap(const wxClientData*)>;
  explicit CTextTreeModel(IconOf iconOf = {}) : m_iconOf(std::move(iconOf)) {}
  unsigned int GetColumnCount() const override { return m_iconOf ? 2 : 1; }
  wxString GetColumnType(unsigned int col) const override { return col == 1 ? "wxBitmap" : "string"; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int col) const override {
    const Node* node = NodeOf(item);
    if (!node) return;
    if (col == 1) {
      value << (m_iconOf ? m_iconOf(node->data.get()) : wxBitmap());
    } else {
      value = node->text;
    }
  }
  bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    const Node* node = NodeOf(item);
    return node && node->parent != &m_root ? wxDataViewItem(node->parent) : wxDataViewItem();
  }
  // A category shows its picture too, not only its text.
  bool HasContainerColumns(const wxDataViewItem&) const override { return static_cast<bool>(m_iconOf); }
  bool IsContainer(const wxDataViewItem& item) const override {
    const Node* node = NodeOf(item);
    return !node || node->container;
  }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    const Node* node = item.IsOk() ? NodeOf(item) : &m_root;
    if (!node) return 0;
    for (const auto& child : node->children) children.Add(wxDataViewItem(child.get()));
    return static_cast<unsigned int>(node->children.size());
  }
  wxDataViewItem Append(const wxDataViewItem& parent, const wxString& text, bool container, wxClientData* data) {
    Node* raw = Adopt(parent.IsOk() ? NodeOf(parent) : &m_root, MakeNode(text, container, data));
    ItemAdded(parent, wxDataViewItem(raw));
    return wxDataViewItem(raw);
  }
  // An item with children of its own, for ReplaceChildren.
  struct Entry {
    wxString text;
    bool container = false;
    wxClientData* data = nullptr;  // owned by the tree once given
    std::vector<Entry> children;
  };
  // The children of `parent` replaced by `entries`, told item by item;
  // the new items of the first level, in order.
  std::vector<wxDataViewItem> ReplaceChildren(const wxDataViewItem& parent, std::vector<Entry> entries) {
    Node* owner = parent.IsOk() ? NodeOf(parent) : &m_root;
    while (!owner->children.empty()) Delete(wxDataViewItem(owner->children.back().get()));
    std::vector<wxDataViewItem> items;
    for (Entry& entry : entries) items.push_back(Add(parent, std::move(entry)));
    return items;
  }
  void Delete(const wxDataViewItem& item) {
    Node* node = NodeOf(item);
    if (!node) return;
    Node* owner = node->parent;
    const wxDataViewItem parent = owner == &m_root ? wxDataViewItem() : wxDataViewItem(owner);
    auto& siblings = owner->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (it->get() != node) continue;
      std::unique_ptr<Node> gone = std::move(*it);
      siblings.erase(it);
      ItemDeleted(parent, item);
      break;
    }
  }
  // Whether `item` is `ancestor` or lies under it (the root holds all).
  bool Within(const wxDataViewItem& item, const wxDataViewItem& ancestor) const {
    if (!ancestor.IsOk()) return true;
    for (const Node* node = NodeOf(item); node && node != &m_root; node = node->parent)
      if (node == NodeOf(ancestor)) return true;
    return false;
  }
  wxClientData* DataOf(const wxDataViewItem& item) const {
    const Node* node = NodeOf(item);
    return node ? node->data.get() : nullptr;
  }

 private:
  static Node* NodeOf(const wxDataViewItem& item) { return static_cast<Node*>(item.GetID()); }
  static std::unique_ptr<Node> MakeNode(const wxString& text, bool container, wxClientData* data) {
    auto node = std::make_unique<Node>();
    node->text = text;
    node->container = container;
    node->data.reset(data);
    return node;
  }
  static Node* Adopt(Node* owner, std::unique_ptr<Node> node) {
    node->parent = owner;
    owner->children.push_back(std::move(node));
    return owner->children.back().get();
  }
  wxDataViewItem Add(const wxDataViewItem& parent, Entry entry) {
    const wxDataViewItem item = Append(parent, entry.text, entry.container, entry.data);
    for (Entry& child : entry.children) Add(item, std::move(child));
    return item;
  }
  Node m_root;
  IconOf m_iconOf;
};

class CTextTree : public wxDataViewCtrl {
 public:
  CTextTree(wxWindow* parent, wxWindowID id, const wxPoint& at, const wxSize& size, const wxString& name,
            CTextTreeModel::IconOf iconOf = {})
      : wxDataViewCtrl(parent, id, at, size, wxDV_NO_HEADER | wxDV_SINGLE) {
    SetName(name);
    const bool pictures = static_cast<bool>(iconOf);
    m_model = new CTextTreeModel(std::move(iconOf));
    AssociateModel(m_model);
    m_model->DecRef();
    skinform::UseLazyDeepExpand(this);
    // The picture beside the text cell, which screen readers read.
    if (pictures) AppendColumn(new wxDataViewColumn("", new wxDataViewBitmapRenderer("wxBitmap"), 1, 22, wxALIGN_CENTER));
    wxDataViewColumn* texts = new wxDataViewColumn(name, new wxDataViewTextRenderer(), 0, wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT);
    AppendColumn(texts);
    SetExpanderColumn(texts);
  }
  wxDataViewItem AppendContainer(const wxDataViewItem& parent, const wxString& text, wxClientData* data = nullptr) {
    return m_model->Append(parent, text, true, data);
  }
  wxDataViewItem AppendItem(const wxDataViewItem& parent, const wxString& text, wxClientData* data = nullptr) {
    return m_model->Append(parent, text, false, data);
  }
  // The children of `parent` replaced. The deletion of the row under the
  // toolkit's cursor moves its cursor and selection to a neighbouring row
  // (the next category, say) from inside the deletion's notification: a
  // page that took that for a person's choice would show another list and
  // change the tree inside the notification, under rows the toolkit has
  // not let go of. The selection events of the rebuild are the tree's own
  // (Rebuilding() says so); the selection is put back afterwards, on
  // `parent` when it was under it.
  std::vector<wxDataViewItem> ReplaceChildren(const wxDataViewItem& parent,
                                              std::vector<CTextTreeModel::Entry> entries) {
    wxDataViewItem selected = GetSelection();
    if (selected.IsOk() && m_model->Within(selected, parent)) selected = parent;
    const bool outer = !m_rebuilding;
    m_rebuilding = true;
    std::vector<wxDataViewItem> items = m_model->ReplaceChildren(parent, std::move(entries));
    if (selected.IsOk() && GetSelection() != selected) Select(selected);
    if (outer) m_rebuilding = false;
    return items;
  }
  bool Rebuilding() const { return m_rebuilding; }
  void DeleteItem(const wxDataViewItem& item) { m_model->Delete(item); }
  wxClientData* GetItemData(const wxDataViewItem& item) const { return m_model->DataOf(item); }
  void ItemChanged(const wxDataViewItem& item) { m_model->ItemChanged(item); }

 private:
  CTextTreeModel* m_model = nullptr;
  bool m_rebuilding = false;
};

// ---- the splitter bar ----

class CSplitterBarWx : public wxWindow {
 public:
  // A bar for the mouse: Tab passes it by.
  bool AcceptsFocus() const override { return false; }
  CSplitterBarWx(wxWindow* parent, const wxRect& rect, std::function<void(int delta)> moved)
      : wxWindow(parent, 5950, rect.GetPosition(), rect.GetSize(), wxBORDER_NONE, "job-splitter"),
        m_model({rect.x, rect.y, rect.x + rect.width, rect.y + rect.height}), m_moved(std::move(moved)) {
    SetBackgroundColour(Rgb(0xDCDCC8));
    SetCursor(wxCursor(m_model.IsVertical() ? wxCURSOR_SIZEWE : wxCURSOR_SIZENS));
    // A second press soon after the first comes as a double click.
    for (const auto type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_DCLICK}) {
      Bind(type, [this](wxMouseEvent&) {
        m_model.Press();
        if (!HasCapture()) CaptureMouse();
      });
    }
    Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
      if (!m_model.Dragging()) return;
      const wxPoint inParent = GetParent()->ScreenToClient(ClientToScreen(e.GetPosition()));
      m_model.Drag(inParent.x, inParent.y);
    });
    Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
      // The release point counts too: the toolkit may merge the last moves.
      if (m_model.Dragging()) {
        const wxPoint inParent = GetParent()->ScreenToClient(ClientToScreen(e.GetPosition()));
        m_model.Drag(inParent.x, inParent.y);
      }
      if (HasCapture()) ReleaseMouse();
      for (const auto& move : m_model.Release()) {
        m_moved(move.delta);
        break;  // one delta for both neighbours
      }
    });
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { m_model.Release(); });
  }
  CSplitterBarModel& Model() { return m_model; }

 private:
  CSplitterBarModel m_model;
  std::function<void(int)> m_moved;
};

// ---- events from the monitor threads ----

class CJobsPage;

class CGuiEventSink : public IJobEventSink {
 public:
  explicit CGuiEventSink(std::shared_ptr<CJobsPage*> page) : m_page(std::move(page)) {}
  void Post(JobEvent event) override;

 private:
  std::weak_ptr<CJobsPage*> m_page;
};

class CategoryData : public wxClientData {
 public:
  explicit CategoryData(JobTreeCategory c) : category(c) {}
  JobTreeCategory category;
};
class JobData : public wxClientData {
 public:
  explicit JobData(JobRecordRef r) : record(std::move(r)) {}
  JobRecordRef record;
};

class CJobsPage : public wxPanel {
 public:
  CJobsPage(wxWindow* container, const JobPageHooks& hooks)
      : wxPanel(container, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "jobs-page"),
        m_hooks(hooks),
        m_self(std::make_shared<CJobsPage*>(this)),
        m_sink(m_self),
        m_paths(),
        m_scheduler(*hooks.ui, hooks.programFolder),
        m_monitor(m_sink, Services()),
        m_tree(m_monitor, m_paths),
        m_commands(m_paths, m_scheduler, &m_continuous) {
    ReadAfterBackupAction();
    m_tree.loadContinuous = [this] { return m_continuous.Load(); };
    SetBackgroundColour(Rgb(kListBackground));
    m_title = new wxStaticText(this, 1, "Job Manager", wxPoint(10, 8), wxSize(290, 30), 0, "jobs-title");
    wxFont title = GetFont();
    title.SetPixelSize(wxSize(0, 18));
    title.SetWeight(wxFONTWEIGHT_BOLD);
    m_title->SetFont(title);
    m_categories = new CTextTree(this, 5951, wxPoint(0, 50), wxSize(180, 300), "job-categories", TreePicture);
    m_list = new wxDataViewCtrl(this, 5952, wxPoint(185, 50), wxSize(400, 300), wxDV_SINGLE | wxDV_ROW_LINES);
    m_list->SetName("job-list");
    m_model = new CJobListModel();
    m_list->AssociateModel(m_model);
    m_model->DecRef();
    m_list->SetRowHeight(70);
    m_list->SetBackgroundColour(Rgb(kListBackground));
    // The menu opens once the toolkit has done with the click.
    m_list->AppendColumn(new wxDataViewColumn("", new CJobBannerRenderer(*m_model, [this](const wxDataViewItem& item) {
      CallAfter([this, item] { OnListMenu(item); });
    }), 0, 115));
    m_firstColumn = m_list->AppendIconTextColumn("Name", 1, wxDATAVIEW_CELL_INERT, 150);
    m_list->AppendColumn(new wxDataViewColumn("Status", new CJobStatusRenderer(*m_model), 2, 150));
    m_list->AppendTextColumn("Source", 3, wxDATAVIEW_CELL_INERT, 150);
    m_list->AppendTextColumn("Destination", 4, wxDATAVIEW_CELL_INERT, 150);
    m_list->AppendTextColumn("End time", 5, wxDATAVIEW_CELL_INERT, 120);
    m_list->AppendTextColumn("Description", 6, wxDATAVIEW_CELL_INERT, 240);
    // The banner's column shows no title; screen readers read the list by name.
    skinform::SetColumnHeaderAccessibleName(m_list, 0, Wx(JobText(kTextJobBanner)));
    skinform::SetDataViewAccessibleName(m_list, "Jobs");
    m_splitter = new CSplitterBarWx(this, wxRect(180, 50, 5, 300), [this](int delta) {
      m_treeWidth += delta;
      DoLayout();
    });
    m_state = new wxStaticText(this, wxID_ANY, "", wxPoint(0, 0), wxSize(1, 1), 0, "jobs-state");
    m_state->Hide();

    const char16_t* names[] = {u"File backup jobs", u"Continuous jobs", u"Image jobs", u"Migration jobs"};
    for (int i = 0; i < 4; ++i) {
      m_categoryItems[i] = m_categories->AppendContainer(wxDataViewItem(), Wx(CString(names[i])),
                                                         new CategoryData(static_cast<JobTreeCategory>(i)));
    }
    // Wide enough for the categories' names in larger letters (120 dots per
    // inch): the picture and indent before each take about three lines' height.
    for (const char16_t* name : names)
      m_treeWidth = std::max(m_treeWidth, m_categories->GetTextExtent(Wx(CString(name))).x + 3 * m_categories->GetCharHeight());
    m_categories->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& e) { OnTreeSelection(e.GetItem()); });
    m_list->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& e) { OnListMenu(e.GetItem()); });
    m_categories->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& e) { OnTreeMenu(e.GetItem()); });
    m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& e) { OnListMenu(e.GetItem()); });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      DoLayout();
      e.Skip();
    });
    NameForScreenReaders(m_categories, "Job categories");
    NameForScreenReaders(m_list, "Jobs");
    // Made when the page is first shown: the file backup jobs at once.
    m_categories->Select(m_categoryItems[0]);
    ShowCategory(JobTreeCategory::kFile);
    // A job handed over before the page was made is shown now.
    if (m_hooks.jobsView) m_hooks.jobsView->SetHandler([this](const JobsPageRequest& r) { ShowRequested(r); });
  }

  ~CJobsPage() override {
    if (m_hooks.jobsView) m_hooks.jobsView->SetHandler({});
    *m_self = nullptr;
    m_monitor.StopAll();
  }

  // A job the document asks for: its category is shown and its row
  // selected when the row comes; run at once when asked.
  void ShowRequested(const JobsPageRequest& request) {
    if (request.category == JobTreeCategory::kNone) return;
    m_categories->Select(m_categoryItems[static_cast<int>(request.category)]);
    ShowCategory(request.category);
    m_wantedJob = request.jobId;
    SelectWantedRow();
    if (request.start) {
      if (JobStatusRecord* record = m_tree.FindById(request.jobId)) m_commands.Run(*record);
    }
  }
  void SelectWantedRow() {
    if (m_wantedJob == 0 || m_model->listMode != 1) return;
    for (size_t i = 0; i < m_model->Count(); ++i) {
      if (m_model->Row(i)->shown.jobId != m_wantedJob) continue;
      const wxDataViewItem item = m_model->GetItem(static_cast<unsigned>(i));
      m_list->Select(item);
      m_list->EnsureVisible(item);
      m_wantedJob = 0;
      DescribeState();
      return;
    }
  }

  // A category's picture by its place, a job's by its state now.
  static int TreeImageOf(const wxClientData* data) {
    if (auto* category = dynamic_cast<const CategoryData*>(data)) return CategoryTreeImage(category->category);
    if (auto* job = dynamic_cast<const JobData*>(data)) return JobTreeImage(job->record->Snapshot());
    return -1;
  }
  static wxBitmap TreePicture(const wxClientData* data) {
    const int image = TreeImageOf(data);
    return image < 0 ? wxBitmap() : CJobPictures::Get().Tree(image);
  }

  // A job enabled or disabled: its row and its tree item show the state
  // now, without waiting for the monitor's next pass.
  void ShowJobState(JobStatusRecord& record) {
    bool disabled = false;
    record.Update([&disabled](JobRecordFields& f) {
      f.drawnDisabled = f.disabled;
      disabled = f.disabled;
    });
    m_model->ShowState(record, disabled);
    for (const wxDataViewItem& category : m_categoryItems) {
      wxDataViewItemArray items;
      m_categories->GetModel()->GetChildren(category, items);
      for (const wxDataViewItem& item : items) {
        auto* job = dynamic_cast<JobData*>(m_categories->GetItemData(item));
        if (job && job->record.get() == &record) m_categories->ItemChanged(item);
      }
    }
  }

  void OnJobEvent(const JobEvent& event) {
    ReadAfterBackupAction();
    // A row of an earlier load of the list would show twice.
    if ((event.kind == JobEventKind::kMonitorStarted || event.kind == JobEventKind::kUpdate) && !m_tree.Shows(event))
      return;
    switch (event.kind) {
      case JobEventKind::kMonitorStarted:
        if (IsStaleStart(event)) break;
        m_model->Insert(event);
        SelectWantedRow();
        break;
      case JobEventKind::kUpdate:
        m_model->Update(event);
        break;
      case JobEventKind::kCategoryRefresh:
        ShowCategory(event.category);
        break;
      case JobEventKind::kStateChanged:
        if (event.record) ShowJobState(*event.record);
        break;
    }
    DescribeState();
  }

 private:
  JobMonitorServices Services() {
    JobMonitorServices services;
    services.paths = m_paths;
    services.endTimes = &EndTimes();
    services.jobState = AskJobSlot;
    services.pollContinuous = PollContinuousStatus;
    services.pollMs = m_hooks.pollMs;
    auto actions = std::make_shared<CAfterJobActions>(
        m_paths, CAfterJobActions::Hooks{[] {
                                           static NotifySound sound;
                                           sound.Start(1, 500);
                                         },
                                         [choice = m_afterBackup] { return choice->load(); },
                                         [](AfterJobPower power) { RunAfterBackupPower(power); }});
    services.afterJob = [actions](const JobRecordFields& record) { actions->Run(record); };
    return services;
  }

  void DoLayout() {
    const wxSize size = GetClientSize();
    if (size.x < 120) return;
    m_treeWidth = std::clamp(m_treeWidth, 40, std::max(40, size.x - 60));
    const int h = std::max(10, size.y - 50);
    m_categories->SetSize(0, 50, m_treeWidth, h);
    m_splitter->SetSize(m_treeWidth, 50, 5, h);
    m_splitter->Model() = CSplitterBarModel({m_treeWidth, 50, m_treeWidth + 5, 50 + h});
    m_splitter->Model().SetLimits(180, 600, 182);
    m_splitter->Model().Link(5951, SplitSide::kLeftOfBar);
    m_splitter->Model().Link(5952, SplitSide::kRightOfBar);
    m_list->SetSize(m_treeWidth + 5, 50, size.x - m_treeWidth - 5, h);
    DescribeState();
  }

  void ShowCategory(JobTreeCategory category) {
    m_model->Clear();
    m_model->listMode = 1;
    m_firstColumn->SetTitle("Name");
    m_tree.LoadCategory(category);
    const wxDataViewItem parent = m_categoryItems[static_cast<int>(category)];
    std::vector<CTextTreeModel::Entry> jobs;
    for (const JobRecordRef& record : m_tree.Records())
      jobs.push_back({Wx(record->Snapshot().name), false, new JobData(record), {}});
    m_categories->ReplaceChildren(parent, std::move(jobs));
    m_categories->Expand(parent);
    DescribeState();
    // Told once the page is whole: the box's own loop may show another
    // category meanwhile.
    if (category == JobTreeCategory::kContinuous) {
      m_notice = m_continuous.Notice();
      DescribeState();
      if (m_outage.BoxDue(m_notice) && m_hooks.ui) m_hooks.ui->MessageBox(m_notice, kMbIconError, kTextServiceNotRunning);
    }
  }

  void OnTreeSelection(const wxDataViewItem& item) {
    // The tree's own rebuild moves its selection; only a person's choice
    // shows another list.
    if (!item.IsOk() || m_categories->Rebuilding()) return;
    wxClientData* data = m_categories->GetItemData(item);
    if (auto* category = dynamic_cast<CategoryData*>(data)) {
      if (!(m_model->listMode == 1 && m_tree.Category() == category->category && m_model->Count() > 0)) {
        ShowCategory(category->category);
      }
    } else if (auto* job = dynamic_cast<JobData*>(data)) {
      m_model->Clear();
      m_model->listMode = 0;
      m_firstColumn->SetTitle("Start time");
      m_tree.SelectJob(job->record.get());
    }
    DescribeState();
  }

  void OnListMenu(const wxDataViewItem& item) {
    if (!item.IsOk()) return;
    m_list->Select(item);
    const JobRow* row = m_model->Row(m_model->GetRow(item));
    if (!row) return;
    RowMenu rowMenu = RowMenu::kNone;
    if (m_model->listMode == 0) {
      rowMenu = RowMenuFor(row->shown, false, row->shown.majorType == kRecordContinuous);
      if (rowMenu == RowMenu::kNone) return;
    }
    JobStatusRecord& record = *row->record;
    wxMenu menu;
    AppendItems(menu, JobMenuStates(record.Snapshot(), m_commands.IsEnabled(record)));
    const std::vector<MenuItemState> reportItems = ReportRowMenuStates(rowMenu);
    if (!reportItems.empty()) {
      menu.AppendSeparator();
      AppendItems(menu, reportItems);
    }
    JobRecordRef hold = row->record;
    menu.Bind(wxEVT_MENU, [this, hold](wxCommandEvent& e) { RunCommand(static_cast<UINT>(e.GetId()), *hold); });
    ShowMenu(menu, reportItems.empty() ? "row" : "report-row");
  }

  // A category opens its own menu; a job the job menu of its record.
  void OnTreeMenu(const wxDataViewItem& item) {
    if (!item.IsOk()) return;
    wxClientData* data = m_categories->GetItemData(item);
    wxMenu menu;
    if (auto* category = dynamic_cast<CategoryData*>(data)) {
      const JobTreeCategory shown = category->category;
      if (m_tree.Category() != shown || m_model->listMode != 1) ShowCategory(shown);
      AppendItems(menu, CategoryMenuStates(m_tree.Records().size()));
      menu.Bind(wxEVT_MENU, [this, shown](wxCommandEvent& e) { RunCategoryCommand(static_cast<UINT>(e.GetId()), shown); });
      ShowMenu(menu, "category");
    } else if (auto* job = dynamic_cast<JobData*>(data)) {
      JobRecordRef hold = job->record;
      AppendItems(menu, JobMenuStates(hold->Snapshot(), m_commands.IsEnabled(*hold)));
      menu.Bind(wxEVT_MENU, [this, hold](wxCommandEvent& e) { RunCommand(static_cast<UINT>(e.GetId()), *hold); });
      ShowMenu(menu, "job");
    }
  }

  void AppendItems(wxMenu& menu, const std::vector<MenuItemState>& states) {
    static const std::pair<UINT, const char*> labels[] = {
        {kCmdRunNow, "&Run now"},        {kCmdStop, "S&top"},          {kCmdDelete, "&Delete"},
        {kCmdEdit, "&Edit"},             {kCmdToggle, ""},             {kCmdDisableAll, "Disable &all"},
        {kCmdEnableAll, "E&nable all"},  {kCmdSaveReport, "&Save report..."}, {kCmdDeleteLog, "Delete &log"},
        {kCmdRefresh, "Re&fresh"}};
    for (const MenuItemState& state : states) {
      wxString label;
      for (const auto& [id, text] : labels) {
        if (id == state.id) label = text;
      }
      if (!state.text.IsEmpty()) label = Wx(state.text);
      menu.Append(static_cast<int>(state.id), label)->Enable(state.enabled);
    }
  }

  // The test hook reads which menu is open and its items ("+" enabled).
  void ShowMenu(wxMenu& menu, const char* kind) {
    m_lastMenu = std::string("open:") + kind + "[";
    for (const wxMenuItem* item : menu.GetMenuItems()) {
      if (item->IsSeparator()) continue;
      m_lastMenu += std::to_string(item->GetId()) + (item->IsEnabled() ? "+" : "-") + ",";
    }
    m_lastMenu += "]";
    DescribeState();
    skinform::PopupRowMenu(this, menu);
    m_lastMenu = "closed";
    DescribeState();
  }

  void RunCommand(UINT id, JobStatusRecord& record) {
    switch (id) {
      case kCmdRunNow:
        m_commands.Run(record);
        break;
      case kCmdStop:
        m_commands.Stop(record);
        break;
      case kCmdDelete:
        if (!m_hooks.confirm || m_hooks.confirm(JobText(kTextConfirmDelete))) m_commands.Delete(record);
        break;
      case kCmdToggle:
        m_commands.Toggle(record);
        ShowJobState(record);
        break;
      case kCmdEdit:
        if (const CString problem = EditJob(m_paths, m_continuous, record, m_hooks.openJob, m_hooks.openContinuousJob);
            !problem.IsEmpty())
          Tell(problem);
        break;
      case kCmdSaveReport:
        SaveReport(record);
        break;
      case kCmdDeleteLog:
        if (!DeleteJobLog(m_continuous.LogPath(record))) Tell(u"The job's log could not be deleted: refresh and try again.");
        break;
      case kCmdRefresh:
        ReloadShown();
        break;
      default:
        break;
    }
  }

  void RunCategoryCommand(UINT id, JobTreeCategory category) {
    if (id == kCmdRefresh) {
      ShowCategory(category);
      return;
    }
    if (id != kCmdEnableAll && id != kCmdDisableAll) return;
    if (m_tree.Category() != category) ShowCategory(category);
    m_commands.SetAll(m_tree.Records(), id == kCmdEnableAll);
    for (const JobRecordRef& record : m_tree.Records()) ShowJobState(*record);
    DescribeState();
  }

  // The shown list again: the category, or the selected job's reports.
  void ReloadShown() {
    if (m_model->listMode == 1) {
      ShowCategory(m_tree.Category());
      return;
    }
    const wxDataViewItem selected = m_categories->GetSelection();
    if (selected.IsOk()) OnTreeSelection(selected);
  }

  // A continuous job's report is its log; any other row's its report file.
  void SaveReport(JobStatusRecord& record) {
    const JobRecordFields f = record.Snapshot();
    const CString report = f.majorType == kRecordContinuous ? m_continuous.LogPath(record) : f.reportPath;
    if (report.IsEmpty()) {
      Tell(u"This row has no report to save yet.");
      return;
    }
    wxFileDialog dialog(this, "Save report", wxEmptyString, "report.txt", "Text files (*.txt)|*.txt|All files|*",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    std::string error;
    if (!SaveReportCopy(report, dialog.GetPath().utf8_string(), error)) Tell(CString(platform::FromUtf8(error)));
  }

  void Tell(const CString& text) {
    if (m_hooks.ui) m_hooks.ui->MessageBox(text, kMbIconError, 0);
  }

  // What the test hook reads: the list mode and every row as drawn.
  void DescribeState() {
    std::ostringstream out;
    // The notice's lines (the fault, then how to start the service) on one.
    std::string notice = platform::ToUtf8(m_notice.str());
    std::replace(notice.begin(), notice.end(), '\n', ' ');
    out << "mode=" << m_model->listMode << " rows=" << m_model->Count() << " menu=" << m_lastMenu
        << " notice=" << notice;
    // Where the tree's rows are drawn (the middle of each, in the tree), so
    // a test can point at one.
    out << " treerows=";
    // A tree the toolkit has not realised yet has no rows on the screen,
    // and asking for them is a toolkit fault.
    for (const wxDataViewItem& category : m_categoryItems) {
      if (!skinform::ToolkitRealized(*m_categories)) break;
      wxDataViewItemArray items;
      items.push_back(category);
      if (m_categories->IsExpanded(category)) m_categories->GetModel()->GetChildren(category, items);
      for (const wxDataViewItem& item : items) {
        const wxRect rect = m_categories->GetItemRect(item);
        if (rect.height <= 0) continue;
        wxVariant text;
        m_categories->GetModel()->GetValue(text, item, 0);
        out << text.GetString().utf8_string() << "@" << rect.y + rect.height / 2 << "#"
            << TreeImageOf(m_categories->GetItemData(item)) << "|";
      }
    }
    // Where the list's rows are laid out (top and height, in the list).
    out << " listrows=";
    for (size_t i = 0; skinform::ToolkitRealized(*m_list) && i < m_model->Count(); ++i) {
      const wxRect rect = m_list->GetItemRect(m_model->GetItem(static_cast<unsigned>(i)));
      out << rect.y << "+" << rect.height << "|";
    }
    // The tree's selected row by its text.
    wxVariant chosenText;
    if (const wxDataViewItem item = m_categories->GetSelection(); item.IsOk())
      m_categories->GetModel()->GetValue(chosenText, item, 0);
    out << " treeselected=" << chosenText.GetString().utf8_string();
    for (size_t i = 0; i < m_model->Count(); ++i) {
      const JobRecordFields& f = m_model->Row(i)->shown;
      out << " ~ " << i << ": id=" << f.jobId << " name=" << platform::ToUtf8(f.name.str())
          << " status=" << platform::ToUtf8(f.statusText.str()) << " percent=" << f.percent
          << " filepercent=" << f.filePercent << " file=" << platform::ToUtf8(f.currentFile.str())
          << " start=" << platform::ToUtf8(f.startTime.str()) << " end=" << platform::ToUtf8(f.endTime.str())
          << " icon=" << KindIconFor(f).bitmap << "#" << KindIconFor(f).image
          << " banner=" << RowShowsBanner(m_model->listMode, i);
    }
    // The job whose row is selected (0 none).
    const wxDataViewItem selected = m_list->GetSelection();
    const JobRow* chosen = selected.IsOk() ? m_model->Row(m_model->GetRow(selected)) : nullptr;
    out << " selected=" << (chosen ? chosen->shown.jobId : 0);
    m_state->SetLabel(wxString(out.str().c_str(), wxConvUTF8));
  }

  // Read here on the GUI thread from the document's options, taken by the
  // monitor thread that sees a backup end.
  void ReadAfterBackupAction() {
    if (m_hooks.afterBackupAction) m_afterBackup->store(m_hooks.afterBackupAction());
  }

  JobPageHooks m_hooks;
  std::shared_ptr<std::atomic<int>> m_afterBackup = std::make_shared<std::atomic<int>>(1);
  std::shared_ptr<CJobsPage*> m_self;
  CGuiEventSink m_sink;
  CJobPaths m_paths;
  CSchedulerJobs m_scheduler;
  CTwinsvcJobs m_continuous;
  CJobMonitor m_monitor;
  CJobTreeModel m_tree;
  // The job whose row is selected when it comes (0 none).
  int m_wantedJob = 0;
  CJobCommands m_commands;
  wxStaticText* m_title = nullptr;
  wxStaticText* m_state = nullptr;
  CTextTree* m_categories = nullptr;
  wxDataViewCtrl* m_list = nullptr;
  wxDataViewColumn* m_firstColumn = nullptr;
  CJobListModel* m_model = nullptr;
  CSplitterBarWx* m_splitter = nullptr;
  wxDataViewItem m_categoryItems[4];
  int m_treeWidth = 180;
  std::string m_lastMenu = "none";
  CString m_notice;  // why the continuous jobs are not listed
  CServiceOutageNotice m_outage;
};

void CGuiEventSink::Post(JobEvent event) {
  std::weak_ptr<CJobsPage*> page = m_page;
  if (!wxTheApp) return;
  wxTheApp->CallAfter([page, event] {
    if (auto alive = page.lock()) {
      if (*alive) (*alive)->OnJobEvent(event);
    }
  });
}

// ---- the reports page ----

class ReportItemData : public wxClientData {
 public:
  explicit ReportItemData(ReportTreeItem* i) : item(i) {}
  ReportTreeItem* item;
};

class CReportsPage : public wxPanel {
 public:
  CReportsPage(wxWindow* container, const JobPageHooks& hooks)
      : wxPanel(container, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "reports-page"),
        m_hooks(hooks) {
    SetBackgroundColour(Rgb(kListBackground));
    // The caption and the note above the panes.
    m_caption = new wxStaticText(this, 1, Wx(JobText(kReportPageCaptionText)), wxPoint(15, 5), wxSize(400, 25), 0,
                                 "reports-caption");
    wxFont title = GetFont();
    title.SetPixelSize(wxSize(0, 18));
    title.SetWeight(wxFONTWEIGHT_BOLD);
    m_caption->SetFont(title);
    m_note = new wxStaticText(this, kReportPageNoteId, Wx(JobText(kReportPageNoteText)), wxPoint(15, 35),
                              wxSize(400, 30), 0, "5811");
    m_folders = new CTextTree(this, 5953, wxPoint(0, 75), wxSize(kReportTreeInitialWidth, 300), "report-tree");
    m_lines = new wxDataViewListCtrl(this, 5954, wxPoint(305, 75), wxSize(400, 300), wxDV_SINGLE);
    m_lines->SetName("report-lines");
    m_splitter = new CSplitterBarWx(this, wxRect(kReportTreeInitialWidth, 75, 5, 300), [this](int delta) {
      m_treeWidth += delta;
      DoLayout();
    });
    NameForScreenReaders(m_folders, "Reports and logs");
    NameForScreenReaders(m_lines, "Report lines");
    m_state = new wxStaticText(this, wxID_ANY, "", wxPoint(0, 0), wxSize(1, 1), 0, "reports-state");
    m_state->Hide();
    m_folders->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& e) { ShowFile(e.GetItem()); });
    for (const auto type : {wxEVT_DATAVIEW_ITEM_EXPANDED, wxEVT_DATAVIEW_ITEM_COLLAPSED}) {
      m_folders->Bind(type, [this](wxDataViewEvent& e) {
        CallAfter([this] { DescribeState(); });
        e.Skip();
      });
    }
    m_folders->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& e) { OnMenu(e.GetItem()); });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      DoLayout();
      e.Skip();
    });
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
      if (e.IsShown()) Fill();
      e.Skip();
    });
    Fill();
  }

 private:
  // A width below 120 leaves the panes where they were.
  void DoLayout() {
    const wxSize size = GetClientSize();
    ReportPageRects r;
    if (!LayoutReportPage(size.x, size.y, wxScreenDC().GetPPI().y, m_treeWidth, r)) return;
    auto place = [](wxWindow* w, const SplitRect& rect) {
      // -1 is a place here (one pixel past the left edge), not "as it was".
      w->SetSize(rect.left, rect.top, std::max(1, rect.Width()), std::max(1, rect.Height()), wxSIZE_ALLOW_MINUS_ONE);
    };
    m_treeWidth = r.tree.Width();
    place(m_caption, r.caption);
    place(m_note, r.note);
    place(m_folders, r.tree);
    place(m_splitter, r.bar);
    place(m_lines, r.list);
    m_splitter->Model() = CSplitterBarModel(r.bar);
    const int centre = r.bar.left + r.bar.Width() / 2;
    m_splitter->Model().SetLimits(std::max(0, centre - r.splitter.left - 20), std::max(0, r.splitter.right - 20 - centre),
                                  centre);
    m_splitter->Model().Link(5953, SplitSide::kLeftOfBar);
    m_splitter->Model().Link(5954, SplitSide::kRightOfBar);
  }

  void Fill() {
    m_lines->DeleteAllItems();
    m_lines->ClearColumns();
    m_model.Fill();
    CTextTreeModel::Entry root{Wx(m_model.Root().text), true, nullptr, {}};
    for (auto& child : m_model.Root().children) root.children.push_back(EntryOf(*child));
    std::vector<CTextTreeModel::Entry> top;
    top.push_back(std::move(root));
    m_folders->Expand(m_folders->ReplaceChildren(wxDataViewItem(), std::move(top)).front());
    DescribeState();
  }
  // What the test hook reads: where the tree's rows on show are drawn (the
  // middle of each, in the tree) and how many lines the list shows.
  void DescribeState() {
    std::ostringstream out;
    out << "lines=" << m_lines->GetItemCount() << " treerows=";
    std::vector<wxDataViewItem> open{wxDataViewItem()};
    // An unrealised tree has no rows on the screen.
    if (!skinform::ToolkitRealized(*m_folders)) open.clear();
    while (!open.empty()) {
      const wxDataViewItem parent = open.back();
      open.pop_back();
      wxDataViewItemArray children;
      m_folders->GetModel()->GetChildren(parent, children);
      for (const wxDataViewItem& item : children) {
        const wxRect rect = m_folders->GetItemRect(item);
        if (rect.height <= 0) continue;
        wxVariant text;
        m_folders->GetModel()->GetValue(text, item, 0);
        out << text.GetString().utf8_string() << "@" << rect.y + rect.height / 2 << "|";
        if (m_folders->IsExpanded(item)) open.push_back(item);
      }
    }
    m_state->SetLabel(wxString::FromUTF8(out.str().c_str()));
  }
  static CTextTreeModel::Entry EntryOf(ReportTreeItem& item) {
    CTextTreeModel::Entry entry{Wx(item.text), item.folder, new ReportItemData(&item), {}};
    if (item.folder)
      for (auto& child : item.children) entry.children.push_back(EntryOf(*child));
    return entry;
  }
  ReportTreeItem* ItemOf(const wxDataViewItem& item) const {
    auto* data = item.IsOk() ? dynamic_cast<ReportItemData*>(m_folders->GetItemData(item)) : nullptr;
    return data ? data->item : nullptr;
  }
  void ShowFile(const wxDataViewItem& item) {
    if (m_folders->Rebuilding()) return;
    m_lines->DeleteAllItems();
    m_lines->ClearColumns();
    ReportTreeItem* report = ItemOf(item);
    if (!report || report->folder) return;
    const CString path = m_model.FilePath(*report);
    if (!IsReportFileName(report->realName)) return;
    // A picture for errors and warnings, the line's time, its message and
    // the code it carries in the file.
    m_lines->AppendBitmapColumn("", 0, wxDATAVIEW_CELL_INERT, 24);
    // The picture's column shows no title; screen readers read it by name.
    skinform::SetColumnHeaderAccessibleName(m_lines, 0, "Error or warning");
    m_lines->AppendTextColumn("Time", wxDATAVIEW_CELL_INERT, 150);
    m_lines->AppendTextColumn("Report Name: " + Wx(report->realName), wxDATAVIEW_CELL_INERT, 700);
    m_lines->AppendTextColumn("Code", wxDATAVIEW_CELL_INERT, 70);
    const wxBitmap error = wxArtProvider::GetBitmap(wxART_ERROR, wxART_MENU);
    const wxBitmap warning = wxArtProvider::GetBitmap(wxART_WARNING, wxART_MENU);
    const wxBitmap none;
    for (const CString& line : m_model.ReadLines(path)) {
      const ReportLineView view = DescribeReportLine(line);
      wxVector<wxVariant> row;
      wxVariant picture;
      picture << (view.level == ReportLineLevel::kError     ? error
                  : view.level == ReportLineLevel::kWarning ? warning
                                                            : none);
      row.push_back(picture);
      row.push_back(wxVariant(Wx(view.time)));
      row.push_back(wxVariant(Wx(view.text)));
      row.push_back(wxVariant(Wx(view.code)));
      m_lines->AppendItem(row);
    }
    DescribeState();
  }
  void OnMenu(const wxDataViewItem& item) {
    ReportTreeItem* report = ItemOf(item);
    if (!report || report->folder) return;
    wxMenu menu;
    menu.Append(6004, "Delete");
    menu.Bind(wxEVT_MENU, [this, item, report](wxCommandEvent&) {
      if (m_hooks.confirm && !m_hooks.confirm(CString(u"Delete the selected file?"))) return;
      const bool isReport = report->kind == ReportItemKind::kReport;
      m_model.DeleteItem(*report);
      if (isReport) {
        m_folders->DeleteItem(item);
      } else {
        ShowFile(item);
      }
    });
    skinform::PopupRowMenu(this, menu);
  }

  JobPageHooks m_hooks;
  CReportTreeModel m_model;
  wxStaticText* m_caption = nullptr;
  wxStaticText* m_note = nullptr;
  CTextTree* m_folders = nullptr;
  wxDataViewListCtrl* m_lines = nullptr;
  wxStaticText* m_state = nullptr;
  CSplitterBarWx* m_splitter = nullptr;
  int m_treeWidth = kReportTreeInitialWidth;
};

// A page made when it is first shown: a page never visited costs nothing
// and adds nothing to the main loop.
class CLazyPage : public wxPanel {
 public:
  CLazyPage(wxWindow* container, const wxString& name, std::function<wxWindow*(wxWindow*)> make)
      : wxPanel(container, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, name), m_make(std::move(make)) {
    SetBackgroundColour(Rgb(kListBackground));
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
      if (e.IsShown() && !m_page) {
        m_page = m_make(this);
        m_page->SetSize(GetClientSize());
        m_page->Show();
      }
      e.Skip();
    });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      if (m_page) m_page->SetSize(GetClientSize());
      e.Skip();
    });
  }

 private:
  std::function<wxWindow*(wxWindow*)> m_make;
  wxWindow* m_page = nullptr;
};

}  // namespace

wxWindow* CreateJobsPage(wxWindow* container, const JobPageHooks& hooks) {
  return new CLazyPage(container, "jobs-view", [hooks](wxWindow* parent) { return new CJobsPage(parent, hooks); });
}

wxWindow* CreateReportsPage(wxWindow* container, const JobPageHooks& hooks) {
  return new CLazyPage(container, "reports-view", [hooks](wxWindow* parent) { return new CReportsPage(parent, hooks); });
}

}  // namespace vaultdesk
