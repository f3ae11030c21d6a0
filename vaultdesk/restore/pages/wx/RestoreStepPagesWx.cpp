#include "vaultdesk/restore/pages/wx/RestoreStepPagesWx.h"

#include "vaultdesk/app/PageBases.h"
#include "vaultdesk/backup/options/MediaPages.h"
#include "vaultdesk/backup/options/MiscPages.h"
#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/restore/pages/RestoreOptionPage.h"
#include "vaultdesk/restore/pages/RestorePageStrings.h"
#include "vaultdesk/restore/pages/RestoreTargetPage.h"
#include "skinform/wx/RowMenuWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/GrowSizer.h"
#include "skinform/wx/SkinSheet.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/dataview.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/timectrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>

namespace vaultdesk::restore {

using options::CControlSetWx;
using options::ControlSpec;
using options::Ctl;
using options::kNoId;

namespace {

wxString Wx(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str())); }

wxFont BoldOf(const wxWindow& window) {
  wxFont font = window.GetFont();
  font.MakeBold();
  return font;
}

// The controls of a table over CControlSetWx, with the pages' extras.
class CStepControlsWx : public IStartPageControls {
 public:
  explicit CStepControlsWx(wxWindow& parent) : set(parent, BoldOf(parent)) {}
  CString GetText(int id) const override { return set.GetText(id); }
  void SetText(int id, const CString& text) override {
    set.SetText(id, text);
    // A long text wraps inside its box instead of running past the page.
    if (const auto width = wrapWidths.find(id); width != wrapWidths.end())
      if (auto* label = dynamic_cast<wxStaticText*>(set.Find(id))) label->Wrap(width->second);
  }
  int GetCheck(int id) const override { return set.GetCheck(id); }
  void SetCheck(int id, int state) override { set.SetCheck(id, state); }
  void Enable(int id, bool enabled) override { set.Enable(id, enabled); }
  bool IsEnabled(int id) const override { return set.IsEnabled(id); }
  void Show(int id, bool shown) override { set.Show(id, shown); }
  void SetItems(int id, const std::vector<CString>& items) override { set.SetItems(id, items); }
  std::vector<CString> GetItems(int id) const override { return set.GetItems(id); }
  int GetSelection(int id) const override { return set.GetSelection(id); }
  void SetSelection(int id, int index) override { set.SetSelection(id, index); }
  void Focus(int id) override { set.Focus(id); }
  void SetLimitText(int id, int characters) override { set.SetLimitText(id, characters); }
  void SetProgress(int id, int position, int range) override {
    if (auto* gauge = dynamic_cast<wxGauge*>(set.Find(id))) {
      gauge->SetRange(range);
      gauge->SetValue(position);
    }
  }
  CControlSetWx set;
  // Labels whose texts wrap at a width in pixels.
  std::map<int, int> wrapWidths;
};

class COptionControlsWx : public IRestoreOptionControls {
 public:
  explicit COptionControlsWx(wxWindow& parent) : steps(parent) {}
  CString GetText(int id) const override { return steps.GetText(id); }
  void SetText(int id, const CString& text) override { steps.SetText(id, text); }
  int GetCheck(int id) const override { return steps.GetCheck(id); }
  void SetCheck(int id, int state) override { steps.SetCheck(id, state); }
  void Enable(int id, bool enabled) override { steps.Enable(id, enabled); }
  bool IsEnabled(int id) const override { return steps.IsEnabled(id); }
  void Show(int id, bool shown) override { steps.Show(id, shown); }
  void SetItems(int id, const std::vector<CString>& items) override { steps.SetItems(id, items); }
  std::vector<CString> GetItems(int id) const override { return steps.GetItems(id); }
  int GetSelection(int id) const override { return steps.GetSelection(id); }
  void SetSelection(int id, int index) override { steps.SetSelection(id, index); }
  void Focus(int id) override { steps.Focus(id); }
  void SetLimitText(int id, int characters) override { steps.SetLimitText(id, characters); }
  void SetDateTime(int id, const SYSTEMTIME& t) override {
    const wxDateTime when(static_cast<wxDateTime::wxDateTime_t>(t.wDay),
                          static_cast<wxDateTime::Month>(t.wMonth >= 1 && t.wMonth <= 12 ? t.wMonth - 1 : 0),
                          t.wYear ? t.wYear : 2000, t.wHour, t.wMinute, t.wSecond);
    if (!when.IsValid()) return;
    if (auto* date = dynamic_cast<wxDatePickerCtrl*>(steps.set.Find(id))) date->SetValue(when);
    if (auto* time = dynamic_cast<wxTimePickerCtrl*>(steps.set.Find(id))) time->SetValue(when);
  }
  SYSTEMTIME GetDateTime(int id) const override {
    wxDateTime when;
    if (auto* date = dynamic_cast<wxDatePickerCtrl*>(steps.set.Find(id))) when = date->GetValue();
    if (auto* time = dynamic_cast<wxTimePickerCtrl*>(steps.set.Find(id))) when = time->GetValue();
    SYSTEMTIME t{};
    if (!when.IsValid()) return t;
    t.wYear = static_cast<WORD>(when.GetYear());
    t.wMonth = static_cast<WORD>(when.GetMonth() + 1);
    t.wDay = static_cast<WORD>(when.GetDay());
    t.wHour = static_cast<WORD>(when.GetHour());
    t.wMinute = static_cast<WORD>(when.GetMinute());
    t.wSecond = static_cast<WORD>(when.GetSecond());
    return t;
  }
  // The toolkit's pickers follow the user's locale themselves.
  void SetDateTimeFormat(int, const CString&) override {}
  CStepControlsWx steps;
};

// ---------------------------------------------------------------- target

constexpr ControlSpec kTargetControls[] = {
    {1, Ctl::Heading, u"", 7, 6, 320, 12},
    {target_ids::kOriginal, Ctl::RadioGroup, u"Back where each item was backed up from", 14, 26, 300, 10},
    {target_ids::kOther, Ctl::Radio, u"Into another folder:", 14, 42, 100, 10},
    {target_ids::kFolder, Ctl::Edit, u"Target folder", 118, 40, 220, 13},
    {kNoId, Ctl::Label, u"Or choose a folder here or on an agent machine:", 14, 62, 300, 10},
};

// A tree node's item: the node itself.
wxDataViewItem ItemOf(CLocationNode* node) { return wxDataViewItem(node); }
CLocationNode* NodeOf(const wxDataViewItem& item) { return static_cast<CLocationNode*>(item.GetID()); }

// The target tree's nodes as a lazy model: a computer, drive or folder
// shows an expander until it was opened.
class CTargetTreeModel : public wxDataViewModel {
 public:
  explicit CTargetTreeModel(CRestoreTargetTree& tree) : m_tree(tree) {}
  unsigned int GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned int) const override { return "string"; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int) const override {
    CLocationNode* node = NodeOf(item);
    value = node ? Wx(node->Name().IsEmpty() ? node->GetPath() : node->Name()) : wxString();
  }
  bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
  // An agent machine's item is among this computer's network places.
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    return ItemOf(m_tree.ShownParent(NodeOf(item)));
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    CLocationNode* node = NodeOf(item);
    if (!node) return true;
    if (node->IsFileKind()) return false;
    return !m_tree.WasFilled(node) || !m_tree.ShownChildren(node).empty();
  }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    for (CLocationNode* child : m_tree.ShownChildren(item.IsOk() ? NodeOf(item) : nullptr)) children.Add(ItemOf(child));
    return static_cast<unsigned int>(children.size());
  }

 private:
  CRestoreTargetTree& m_tree;
};

class CRestoreTargetWindow : public wxPanel {
 public:
  CRestoreTargetWindow(wxWindow* parent, const RestoreStepContext& context)
      : wxPanel(parent, wxID_ANY), m_controls(*this), m_ui(context.ui ? context.ui : &m_nullUi) {
    SetName(wxString::Format("%d", kSourceId));
    m_controls.set.Make(kTargetControls);
    m_controls.SetText(1, RestorePageString(kTextTargetCaption));
    m_tree = std::make_unique<CRestoreTargetTree>(*m_ui, m_machines);
    m_view = new wxDataViewCtrl(this, wxID_ANY, ConvertDialogToPixels(wxPoint(14, 76)),
                                ConvertDialogToPixels(wxSize(324, 150)), wxDV_SINGLE | wxDV_NO_HEADER);
    m_view->SetName(wxString::Format("%d", target_ids::kTree));
    skinform::SetAccessibleName(m_view, "Places to restore to");
    m_view->AppendTextColumn("Place", 0, wxDATAVIEW_CELL_INERT, FromDIP(420));
    m_model = new CTargetTreeModel(*m_tree);
    m_view->AssociateModel(m_model);
    m_model->DecRef();
    // Opening every level leaves the agent machines among the network
    // places shut: opening one asks for its logon.
    skinform::UseLazyDeepExpand(m_view,
                                [this](const wxDataViewItem& item) { return m_tree->IsRemoteComputer(NodeOf(item)); });
    m_controls.set.Add(target_ids::kTree, m_view);
    m_tree->onRebuilt = [this] {
      // This computer's drives need no logon: listed at once, so it opens
      // like any folder.
      for (const auto& child : m_tree->Root()->Children())
        if (!m_tree->IsRemoteComputer(child.get())) m_tree->OnExpanding(child.get());
      ++m_builds;
      m_open.clear();
      m_current = nullptr;
      m_model->Cleared();
    };
    // The agents' answers come while the tree is on show with this
    // computer: a machine that answered shows among its network places.
    m_tree->SetSearchInBackground(true);
    m_searchTimer.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      if (!m_tree->PollAgentSearch()) m_searchTimer.Stop();
    }, m_searchTimer.GetId());
    m_tree->onSearchBegun = [this] {
      if (!m_searchTimer.IsRunning()) m_searchTimer.Start(50);
    };
    // Drawn again as after any change of the nodes: the machines' items lie
    // below the network places' item, which may be open, shut or not yet
    // listed, and what was open and chosen stays so.
    m_tree->onMachinesAdded = [this](const std::vector<CLocationNode*>&) {
      CallAfter([this] { Redraw(); });
    };
    // Redrawn once the event that changed the nodes is over.
    m_tree->onChildrenChanged = [this](CLocationNode*) {
      CallAfter([this] { Redraw(); });
    };
    // A loaded job's target opened up to after that redraw; the items are
    // made current without being taken as the target. A rebuild in
    // between leaves the nodes gone: nothing is done then.
    m_tree->onExpandNode = [this](CLocationNode* node) {
      CallAfter([this, node, built = m_builds] {
        if (built != m_builds) return;
        // An agent machine's item lies inside the network places' item.
        m_view->ExpandAncestors(ItemOf(node));
        m_view->Expand(ItemOf(node));
      });
    };
    m_tree->onSelectNode = [this](CLocationNode* node) {
      CallAfter([this, node, built = m_builds] {
        if (built != m_builds) return;
        m_current = node;
        m_reselecting = true;
        m_view->Select(ItemOf(node));
        m_view->SetCurrentItem(ItemOf(node));
        m_view->EnsureVisible(ItemOf(node));
        m_reselecting = false;
      });
    };
    m_page = std::make_unique<CRestoreTargetPage>(context, m_controls, *m_tree);
    m_page->enableTree = [this](bool on) { m_view->Enable(on); };
    m_controls.set.onCommand = [this](int id, int code) { m_page->OnCommand(id, code); };
    m_view->Bind(wxEVT_DATAVIEW_ITEM_EXPANDING, [this](wxDataViewEvent& e) {
      if (!m_tree->OnExpanding(NodeOf(e.GetItem()))) e.Veto();
    });
    m_view->Bind(wxEVT_DATAVIEW_ITEM_EXPANDED, [this](wxDataViewEvent& e) { m_open.insert(NodeOf(e.GetItem())); });
    m_view->Bind(wxEVT_DATAVIEW_ITEM_COLLAPSED, [this](wxDataViewEvent& e) { m_open.erase(NodeOf(e.GetItem())); });
    m_view->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& e) {
      if (m_reselecting) return;
      m_current = NodeOf(e.GetItem());
      if (CLocationNode* node = NodeOf(e.GetItem())) m_tree->OnSelected(node);
    });
    m_view->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& e) {
      CLocationNode* node = NodeOf(e.GetItem());
      if (!m_tree->HasContextMenu(node)) return;
      auto* host = static_cast<CHostNode*>(node);
      wxMenu menu;
      menu.Append(static_cast<int>(kTextLogOnAgain), Wx(RestorePageString(kTextLogOnAgain)));
      menu.Append(static_cast<int>(kTextLogOff), Wx(RestorePageString(kTextLogOff)));
      const int chosen = skinform::RowMenuSelection(this, menu);
      if (chosen == static_cast<int>(kTextLogOnAgain)) m_tree->LogOnAgain(host);
      if (chosen == static_cast<int>(kTextLogOff)) m_tree->LogOff(host);
    });
    m_page->Refresh();
    // The tree fills the page below its label, 8 pixels in from the right
    // edge and 10 above the bottom, and the folder's box ends where the
    // tree does, at every size and font.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      e.Skip();
      const wxSize size = GetClientSize();
      const int right = size.x - FromDIP(8);
      const wxPoint at = m_view->GetPosition();
      m_view->SetSize(at.x, at.y, std::max(40, right - at.x), std::max(40, size.y - FromDIP(10) - at.y));
      if (wxWindow* folder = m_controls.set.Find(target_ids::kFolder)) {
        const wxRect box = folder->GetRect();
        folder->SetSize(box.x, box.y, std::max(40, right - box.x), box.height);
      }
    });
  }
  ~CRestoreTargetWindow() override {
    m_searchTimer.Stop();
    // The control lets go of the model before the nodes go.
    m_view->AssociateModel(nullptr);
  }
  CView* View() { return m_page.get(); }

 private:
  // The model's items anew; the toolkit then shows every item shut, so the
  // ones that were open are opened again (parents first) and the current
  // one selected again, or choosing a folder would fold the tree up. Only
  // nodes the tree still holds filled are touched: the others may be gone.
  void Redraw() {
    // What the toolkit reports of its own while the items go and come back
    // is no choice of the user's.
    m_reselecting = true;
    m_model->Cleared();
    // Parents first as shown: an agent machine lies below the network
    // places' item.
    const auto depth = [this](CLocationNode* node) {
      int d = 0;
      for (; node; node = m_tree->ShownParent(node)) ++d;
      return d;
    };
    std::vector<std::pair<int, CLocationNode*>> open;
    for (CLocationNode* node : m_open)
      if (m_tree->WasFilled(node)) open.emplace_back(depth(node), node);
    std::sort(open.begin(), open.end());
    m_open.clear();
    for (const auto& [level, node] : open) {
      m_view->Expand(ItemOf(node));
      m_open.insert(node);
    }
    if (m_current && m_tree->WasFilled(m_current)) {
      m_view->Select(ItemOf(m_current));
      m_view->SetCurrentItem(ItemOf(m_current));
    } else {
      m_current = nullptr;
    }
    m_reselecting = false;
  }

  CStepControlsWx m_controls;
  NullUiServices m_nullUi;
  IUiServices* m_ui;
  CAgentMachineList m_machines;
  std::unique_ptr<CRestoreTargetTree> m_tree;
  wxDataViewCtrl* m_view = nullptr;
  CTargetTreeModel* m_model = nullptr;
  std::unique_ptr<CRestoreTargetPage> m_page;
  unsigned m_builds = 0;
  bool m_reselecting = false;
  std::set<CLocationNode*> m_open;
  CLocationNode* m_current = nullptr;
  wxTimer m_searchTimer;
};

// ---------------------------------------------------------------- options

constexpr ControlSpec kOptionControls[] = {
    {1, Ctl::Heading, u"", 7, 6, 320, 12},
    {5857, Ctl::Heading, u"When a file already exists at the target", 10, 26, 300, 10},
    {option_ids::kReplace1, Ctl::RadioGroup, u"Keep the existing file", 18, 40, 300, 10},
    {option_ids::kReplace2, Ctl::Radio, u"Replace it when the backed-up file is newer", 18, 54, 300, 10},
    {option_ids::kReplace3, Ctl::Radio, u"Always replace it", 18, 68, 300, 10},
    {5858, Ctl::Heading, u"When the restore runs", 10, 88, 300, 10},
    {option_ids::kNow, Ctl::RadioGroup, u"Now", 18, 102, 120, 10},
    {option_ids::kOnce, Ctl::Radio, u"Once, at:", 18, 116, 60, 10},
    {option_ids::kWhenLabel, Ctl::Label, u"Date and time:", 84, 117, 56, 10},
};

class CRestoreOptionWindow : public wxPanel {
 public:
  CRestoreOptionWindow(wxWindow* parent, const RestoreStepContext& context)
      : wxPanel(parent, wxID_ANY), m_controls(*this) {
    SetName(wxString::Format("%d", kSourceId));
    m_controls.steps.set.Make(kOptionControls);
    m_controls.SetText(1, RestorePageString(kTextOptionsCaption));
    auto* date = new wxDatePickerCtrl(this, wxID_ANY, wxDefaultDateTime, ConvertDialogToPixels(wxPoint(144, 114)),
                                      ConvertDialogToPixels(wxSize(70, 14)));
    date->SetName(wxString::Format("%d", option_ids::kDate));
    // The picker lays out its field and buttons only when it is moved or
    // sized, never at its making: made elsewhere and then put in place, its
    // field is not left under its buttons. No lower than its buttons take,
    // and wide enough for a time beside them at the desktop's font.
    auto* time = new wxTimePickerCtrl(this, wxID_ANY, wxDefaultDateTime);
    {
      const wxPoint at = ConvertDialogToPixels(wxPoint(218, 114));
      const wxSize size = ConvertDialogToPixels(wxSize(80, 14));
      time->SetSize(at.x, at.y, size.x, std::max(size.y, time->GetBestSize().y));
    }
    time->SetName(wxString::Format("%d", option_ids::kTime));
    m_controls.steps.set.Add(option_ids::kDate, date);
    m_controls.steps.set.Add(option_ids::kTime, time);
    m_page = std::make_unique<CRestoreOptionPage>(context, m_controls);
    m_controls.steps.set.onCommand = [this](int id, int code) { m_page->OnCommand(id, code); };
    date->Bind(wxEVT_DATE_CHANGED, [this](wxDateEvent&) { m_page->OnCommand(option_ids::kDate, options::kNotifyChanged); });
    time->Bind(wxEVT_TIME_CHANGED, [this](wxDateEvent&) { m_page->OnCommand(option_ids::kTime, options::kNotifyChanged); });
    m_page->Refresh();
  }
  CView* View() { return m_page.get(); }

 private:
  COptionControlsWx m_controls;
  std::unique_ptr<CRestoreOptionPage> m_page;
};

// ---------------------------------------------------------------- start

constexpr ControlSpec kStartControls[] = {
    {kNoId, Ctl::Heading, u"Ready to restore", 7, 6, 320, 12},
    {kNoId, Ctl::Label, u"Job name:", 10, 26, 60, 10},
    {start_ids::kJobName, Ctl::Edit, u"", 74, 24, 260, 13},
    {kNoId, Ctl::Label, u"Restore:", 10, 44, 60, 10},
    {start_ids::kSummary, Ctl::Label, u"", 74, 44, 260, 40},
    {start_ids::kSourceKind, Ctl::Label, u"", 74, 86, 260, 10},
    {kNoId, Ctl::Label, u"To:", 10, 100, 60, 10},
    {start_ids::kTarget, Ctl::Label, u"", 74, 100, 260, 10},
    {kNoId, Ctl::Label, u"When:", 10, 114, 60, 10},
    {start_ids::kSchedule, Ctl::Label, u"", 74, 114, 260, 10},
    {start_ids::kStatus, Ctl::Label, u"", 10, 134, 324, 20},
    {start_ids::kCountDownText, Ctl::Label, u"", 10, 158, 324, 10},
    {start_ids::kStartNow, Ctl::Button, u"Start now", 10, 190, 60, 14},
    {start_ids::kStop, Ctl::Button, u"Stop", 76, 190, 60, 14},
};

std::function<RestoreStartServices(const RestoreStepContext&)>& StartServicesMaker() {
  static std::function<RestoreStartServices(const RestoreStepContext&)> maker;
  return maker;
}

class CWxPageTimer : public IPageTimer {
 public:
  explicit CWxPageTimer(wxEvtHandler& owner) : m_timer(&owner) {}
  void Start(int periodMs) override { m_timer.Start(periodMs); }
  void Stop() override { m_timer.Stop(); }
  wxTimer& Timer() { return m_timer; }

 private:
  wxTimer m_timer;
};

class CRestoreStartWindow : public wxPanel {
 public:
  CRestoreStartWindow(wxWindow* parent, const RestoreStepContext& context)
      : wxPanel(parent, wxID_ANY), m_controls(*this), m_timer(*this) {
    SetName(wxString::Format("%d", kStartId));
    m_controls.set.Make(kStartControls);
    // The status lines wrap inside the page's width.
    m_controls.wrapWidths[start_ids::kStatus] = ConvertDialogToPixels(wxSize(324, 0)).x;
    auto* bar = new wxGauge(this, wxID_ANY, kCountDownTicks, ConvertDialogToPixels(wxPoint(10, 172)),
                            ConvertDialogToPixels(wxSize(324, 10)));
    bar->SetName(wxString::Format("%d", start_ids::kCountDownBar));
    m_controls.set.Add(start_ids::kCountDownBar, bar);
    m_controls.Show(start_ids::kCountDownText, false);
    RestoreStartServices services = StartServicesMaker() ? StartServicesMaker()(context)
                                    : context.ui ? MakeRestoreStartServices(*context.ui, context.programFolder)
                                                 : RestoreStartServices{};
    m_page = std::make_unique<CRestoreStartPage>(context, m_controls, m_timer, std::move(services));
    m_controls.set.onCommand = [this](int id, int code) { m_page->OnCommand(id, code); };
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      // A page hidden with its container (another main page shown) hears
      // no show event of its own: it stops at the next tick.
      if (!IsShownOnScreen()) {
        m_page->OnShow(false);
        return;
      }
      m_page->OnTimer();
    });
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
      e.Skip();
      m_page->OnShow(e.IsShown());
    });
    if (IsShownOnScreen()) m_page->OnShow(true);
  }
  ~CRestoreStartWindow() override { m_timer.Stop(); }
  CView* View() { return m_page.get(); }

 private:
  CStepControlsWx m_controls;
  CWxPageTimer m_timer;
  std::unique_ptr<CRestoreStartPage> m_page;
};

// ---------------------------------------------------------------- sheets

// A page's frame in dialog units: 250 x 120, or larger where its controls
// reach further (the media page's write speed and disc label), so that
// none is cut at the sheet's own size.
struct PageFrame {
  PageFrame(UINT id, std::span<const ControlSpec> specs)
      : owned(id, u"", Extent(specs, 250, true), Extent(specs, 120, false), {}) {
    owned.dialog.style = WS_CHILD;
  }
  static int Extent(std::span<const ControlSpec> specs, int least, bool across) {
    int extent = least;
    for (const ControlSpec& spec : specs) extent = std::max(extent, across ? spec.x + spec.w + 10 : spec.y + spec.h + 7);
    return extent;
  }
  OwnedDialogTemplate owned;
};

class CSheetPageWx : public CBasePropertyPage {
 public:
  CSheetPageWx(const PageFrame& frame, const CString& caption, std::span<const ControlSpec> specs)
      : CBasePropertyPage(frame.owned.dialog, caption), m_specs(specs), m_controls(*this, CreateBoldFont()) {}

  CControlSetWx& Controls() {
    if (!m_made) {
      m_made = true;
      m_controls.Make(m_specs);
      ColourStatics();
      // In a sheet made larger the fields and headings widen; the buttons
      // are the sheet's, at its lower right.
      skinform::GrowChildren(*this, GrowthOf(m_specs), RoomAtLayout());
      Layout();
    }
    return m_controls;
  }
  void SetOnCommand(std::function<void(int, int)> onCommand) { m_controls.onCommand = std::move(onCommand); }

 private:
  static skinform::GrowRules GrowthOf(std::span<const ControlSpec> specs) {
    skinform::GrowRules rules;
    for (const ControlSpec& spec : specs)
      if (spec.id != kNoId && (spec.kind == Ctl::Heading || spec.kind == Ctl::Edit || spec.kind == Ctl::Choice))
        rules.push_back({std::to_string(spec.id), skinform::kGrowWidth});
    return rules;
  }

 private:
  std::span<const ControlSpec> m_specs;
  bool m_made = false;
  CControlSetWx m_controls;
};

constexpr ControlSpec kReportPageControls[] = {
    {option_ids::kReportCheck, Ctl::Check, u"Write a report of the restore", 10, 10, 230, 10},
};

constexpr ControlSpec kMigratePageControls[] = {
    {5780, Ctl::Heading, u"Migration", 10, 6, 230, 10},
    {options::ids::kMigrateCopy, Ctl::RadioGroup, u"Copy the backup sets", 14, 22, 230, 10},
    {options::ids::kMigrateMove, Ctl::Radio, u"Move the backup sets", 14, 36, 230, 10},
};

constexpr ControlSpec kMediaPageControls[] = {
    {options::kIdcMediaHeadings[0], Ctl::Heading, u"Disc", 10, 4, 230, 10},
    {options::kIdcMediaEject, Ctl::Check, u"Eject the disc when the job ends", 14, 16, 230, 10},
    {kNoId, Ctl::Label, u"When the disc already holds data:", 14, 30, 230, 10},
    {options::kIdcMediaAppend, Ctl::RadioGroup, u"Add the backup sets to it", 24, 42, 216, 10},
    {options::kIdcMediaOverwrite, Ctl::Radio, u"Overwrite it", 24, 54, 216, 10},
    {options::kIdcMediaPrompt, Ctl::Radio, u"Ask what to do", 24, 66, 216, 10},
    {options::kIdcMediaHeadings[1], Ctl::Heading, u"Write method", 10, 82, 230, 10},
    {options::kIdcMediaTrackAtOnce, Ctl::RadioGroup, u"Track at once", 14, 94, 110, 10},
    {options::kIdcMediaPacketWriting, Ctl::Radio, u"Packet writing", 130, 94, 110, 10},
    {options::kIdcMediaHeadings[2], Ctl::Heading, u"Drive interface", 10, 110, 230, 10},
    {options::kIdcMediaScsi, Ctl::RadioGroup, u"SCSI", 14, 122, 110, 10},
    {options::kIdcMediaIde, Ctl::Radio, u"IDE", 130, 122, 110, 10},
    {kNoId, Ctl::Label, u"Write speed:", 14, 142, 80, 10},
    {options::kIdcMediaWriteSpeed, Ctl::Choice, u"", 100, 140, 140, 14},
    {kNoId, Ctl::Label, u"Disc label:", 14, 162, 80, 10},
    {options::kIdcMediaDiscLabel, Ctl::Edit, u"", 100, 160, 140, 13},
};

}  // namespace

void SetRestoreStartServicesMaker(std::function<RestoreStartServices(const RestoreStepContext&)> maker) {
  StartServicesMaker() = std::move(maker);
}

int RunRestoreOptionsSheetWx(wxWindow* owner, UINT captionId, RestoreOptionChoice& choice) {
  RestoreOptionChoice edited = choice;
  CRestoreOptionsSheet controller(edited);
  skinform::CSkinPropertySheet sheet(RestorePageString(captionId), owner);
  sheet.SetNoApply(true);
  PageFrame frame(156, kReportPageControls);
  auto* report = new CSheetPageWx(frame, RestorePageString(kTextReportPage), kReportPageControls);
  sheet.AddPage(report);
  sheet.onOk = [&] {
    controller.ApplyReportPage(report->Controls());
    return true;
  };
  sheet.CreateSheet();
  sheet.SetName("restoreoptions");
  controller.InitReportPage(report->Controls());
  if (sheet.DoModal() != skinform::IDOK) return kIdCancel;
  choice = edited;
  return kIdOk;
}

int RunMigrationOptionsSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, MigrationOptionChoice& choice,
                               BackupOptions* documentOptions, platform::CDrive* drive) {
  CMigrationOptionsSheet controller(choice, ui, documentOptions, drive);
  skinform::CSkinPropertySheet sheet(RestorePageString(captionId), owner);
  sheet.SetNoApply(true);
  PageFrame migrateFrame(115, kMigratePageControls), mediaFrame(options::kMediaPageTemplate, kMediaPageControls);
  CSheetPageWx* pages[2] = {
      new CSheetPageWx(migrateFrame, CString(u"Migration"), kMigratePageControls),
      new CSheetPageWx(mediaFrame, CString(u"Media"), kMediaPageControls),
  };
  for (int i = 0; i < 2; ++i) {
    CSheetPageWx* page = pages[i];
    // Told before the page is made: its controls are made on its first showing.
    page->SetOnCommand([&controller, page, i](int id, int code) {
      controller.Page(i).OnCommand(page->Controls(), id, code);
    });
    sheet.AddPage(page);
  }
  bool shown[2] = {false, false};
  auto select = [&](int index) {
    if (index < 0 || index > 1) return false;
    shown[index] = true;
    controller.SelectPage(index, pages[index]->Controls());
    return true;
  };
  sheet.onPageChanging = select;
  sheet.onOk = [&] {
    std::vector<options::IOptionPageControls*> controls;
    for (int i = 0; i < 2; ++i) controls.push_back(shown[i] ? &pages[i]->Controls() : nullptr);
    return controller.Ok(sheet.ActivePage(), controls);
  };
  sheet.CreateSheet();
  sheet.SetName("migrationoptions");
  select(0);
  if (sheet.DoModal() != skinform::IDOK) return kIdCancel;
  choice = controller.Choice();
  return kIdOk;
}

void RegisterRestorePagesWx() {
  RegisterRestoreStepMaker(RestoreStep::FileTarget, [](wxWindow* parent, const RestoreStepContext& context) {
    auto* window = new CRestoreTargetWindow(parent, context);
    return RestoreStepWindow{window, window->View()};
  });
  RegisterRestoreStepMaker(RestoreStep::Options, [](wxWindow* parent, const RestoreStepContext& context) {
    auto* window = new CRestoreOptionWindow(parent, context);
    return RestoreStepWindow{window, window->View()};
  });
  RegisterRestoreStepMaker(RestoreStep::Start, [](wxWindow* parent, const RestoreStepContext& context) {
    auto* window = new CRestoreStartWindow(parent, context);
    return RestoreStepWindow{window, window->View()};
  });
}

}  // namespace vaultdesk::restore
