#include "vaultdesk/backup/steps/wx/StepPagesWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/core/FileTime.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/backup/options/wx/ControlSetWx.h"
#include "vaultdesk/backup/steps/ContinuousFilterPage.h"
#include "vaultdesk/backup/steps/RowFit.h"
#include "vaultdesk/backup/steps/SchedulePage.h"
#include "vaultdesk/backup/steps/ShadowSourcePage.h"
#include "vaultdesk/backup/steps/StepStrings.h"
#include "vaultdesk/controls/tristate/TriStatePane.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/datetime.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/dateevt.h>
#include <wx/timectrl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace vaultdesk::backup {

namespace {

using options::ControlSpec;
using options::Ctl;
using options::CControlSetWx;
using options::kNoId;

wxFont TitleFont(wxWindow* w) {
  wxFont font = w->GetFont();
  font.SetPointSize(font.GetPointSize() + 3);
  font.MakeBold();
  return font;
}

wxFont BoldFont(wxWindow* w) { return w->GetFont().Bold(); }

// The panel of a page: named after its window id, owning its page.
class CStepPanelWx : public wxPanel {
 public:
  CStepPanelWx(wxWindow* parent, int windowId) : wxPanel(parent, wxID_ANY), controls(*this, BoldFont(this)) {
    SetName(wxString::Format("%d", windowId));
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
  }
  ~CStepPanelWx() override { Release(); }
  // The page goes first, and no event of a control reaches it after.
  void Release() {
    controls.onCommand = nullptr;
    page.reset();
  }
  // The controls the page's logic holds outlive it.
  CControlSetWx controls;
  std::unique_ptr<CView> page;
};

void MakeCaption(CStepPanelWx& panel, UINT textId, int x, int y, int w) {
  const wxPoint at = panel.ConvertDialogToPixels(wxPoint(x, y));
  const wxSize size = panel.ConvertDialogToPixels(wxSize(w, 14));
  auto* caption = new wxStaticText(&panel, wxID_ANY, WxText(StepString(textId)), at, size);
  caption->SetFont(TitleFont(&panel));
  panel.controls.Add(shadow_ids::kCaption, caption);
}

// The tables are in dialog units of a small dialog font; with the desktop's
// larger font they run past the page's right edge. A button there moves left
// to end at the edge (the caption beside it ends before it); the other
// controls end at the edge. Worked out from the table's own places each time,
// so a page made small for a moment and then grown gets them back.
class CKeepInsideWidth {
 public:
  void Apply(wxWindow& panel, wxWindow* button, wxWindow* caption, const std::vector<wxWindow*>& others) {
    const int edge = panel.GetClientSize().x - panel.ConvertDialogToPixels(wxSize(4, 0)).x;
    if (edge <= 0) return;
    int captionEnd = edge;
    if (button) {
      const wxRect r = Original(*button);
      const int x = r.GetRight() >= edge ? std::max(0, edge - r.width) : r.x;
      button->SetSize(x, r.y, r.width, r.height);
      captionEnd = x - 4;
    }
    if (caption) Fit(*caption, captionEnd);
    for (wxWindow* child : others)
      if (child && child != button && child != caption) Fit(*child, edge);
  }

 private:
  wxRect Original(wxWindow& w) { return m_table.try_emplace(&w, w.GetRect()).first->second; }
  void Fit(wxWindow& w, int end) {
    const wxRect r = Original(w);
    const int width = r.GetRight() >= end && end > r.x ? end - r.x : r.width;
    w.SetSize(r.x, r.y, width, r.height);
  }
  std::map<wxWindow*, wxRect> m_table;
};

void Attach(const BackupStepContext& context, CView* page) {
  if (context.document) context.document->AddView(page);
}

// The continuous source page ---------------------------------------------

class CShadowSourcePanelWx : public CStepPanelWx {
 public:
  CShadowSourcePanelWx(wxWindow* parent, const BackupStepContext& context) : CStepPanelWx(parent, kShadowSourceId) {
    static constexpr ControlSpec kButtons[] = {
        {shadow_ids::kShowFilter, Ctl::Button, u"File types...", 300, 4, 80, 14},
    };
    controls.Make(kButtons);
    MakeCaption(*this, kTextSourceCaption, 10, 6, 280);
    pane = new CTriStatePane(this, MakeMachineShellNamespace(), MakeContentTypeDescriber());
    // The folders take a third of the width, the files the rest.
    if (wxSizer* sizer = pane->GetSizer()) {
      sizer->GetItem(static_cast<size_t>(0))->SetProportion(1);
      sizer->GetItem(static_cast<size_t>(1))->SetProportion(2);
    }
    const wxColour background(0xFB, 0xFB, 0xFB);
    pane->Tree()->SetBackgroundColour(background);
    pane->List()->SetBackgroundColour(background);
    controls.Add(shadow_ids::kFolderTree, pane->Tree());
    controls.Add(shadow_ids::kFileList, pane->List());
    auto* logic = new CShadowSourcePage(context, pane->Model());
    page.reset(logic);
    Attach(context, logic);
    logic->onSelectFirstRoot = [this] {
      wxDataViewItemArray tops;
      pane->Tree()->GetModel()->GetChildren(wxDataViewItem(nullptr), tops);
      if (tops.empty()) return;
      pane->Tree()->Select(tops[0]);
      // A selection made here sends no event: the list follows by hand.
      if (CShellTreeNode* desktop = pane->Model().GetDesktop()) pane->Model().ShowFolder(desktop, false);
    };
    controls.onCommand = [logic](int id, int code) { logic->OnCommand(id, code); };
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      Layout();
      e.Skip();
    });
    logic->LoadSources();
  }
  bool Layout() override {
    // The tree and list from 50 pixels below the top to the bottom.
    const wxSize client = GetClientSize();
    if (pane) pane->SetSize(0, 50, client.x, std::max(client.y - 50, 0));
    keepInside.Apply(*this, controls.Find(shadow_ids::kShowFilter), controls.Find(shadow_ids::kCaption), {});
    return true;
  }
  CTriStatePane* pane = nullptr;
  CKeepInsideWidth keepInside;
};

// The filter page ---------------------------------------------------------

namespace fid = filter_ids;

constexpr ControlSpec kFilterControls[] = {
    {fid::kShowSources, Ctl::Button, u"Sources...", 300, 4, 80, 14},
    {fid::kLabelTypes, Ctl::Heading, u"Protect these file types", 10, 28, 370, 10},
    {fid::kAudio, Ctl::Check, u"Audio files (.mp3, .wma, .ogg, .wav and others)", 18, 42, 360, 10},
    {fid::kPictures, Ctl::Check, u"Pictures (.jpg, .png, .gif, .psd and others)", 18, 56, 360, 10},
    {fid::kVideo, Ctl::Check, u"Video files (.mpg, .avi, .mov, .mp4 and others)", 18, 70, 360, 10},
    {fid::kDocuments, Ctl::Check, u"Documents (.doc, .xls, .pdf, .txt and others)", 18, 84, 360, 10},
    {fid::kOwnPatterns, Ctl::Check, u"Own patterns (for example *.abc;*.xyz):", 18, 100, 360, 10},
    {fid::kOwnPatternsText, Ctl::Edit, u"", 30, 113, 330, 13},
    {fid::kLabelAction, Ctl::Heading, u"The chosen file types are", 10, 136, 370, 10},
    {fid::kInclude, Ctl::RadioGroup, u"Included: only these types are protected", 18, 150, 360, 10},
    {fid::kExclude, Ctl::Radio, u"Excluded: every other type is protected", 18, 164, 360, 10},
};

class CFilterPanelWx : public CStepPanelWx {
 public:
  CFilterPanelWx(wxWindow* parent, const BackupStepContext& context) : CStepPanelWx(parent, kFilterId) {
    controls.Make(kFilterControls);
    MakeCaption(*this, kTextSourceCaption, 10, 6, 280);
    auto* logic = new CContinuousFilterPage(context, controls);
    page.reset(logic);
    Attach(context, logic);
    controls.onCommand = [logic](int id, int code) { logic->OnCommand(id, code); };
    logic->OnInitialUpdate();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      Layout();
      e.Skip();
    });
  }
  bool Layout() override {
    std::vector<wxWindow*> table;
    for (wxWindow* child : GetChildren()) table.push_back(child);
    keepInside.Apply(*this, controls.Find(fid::kShowSources), controls.Find(shadow_ids::kCaption), table);
    return true;
  }
  CKeepInsideWidth keepInside;
};

// The schedule page -------------------------------------------------------

namespace sid = schedule_ids;

constexpr int kCategoryTop = 66, kBackupTypeTop = 20;

constexpr ControlSpec kScheduleControls[] = {
    {sid::kBackupTypeGroup, Ctl::Group, u"Backup type", 10, kBackupTypeTop, 380, 42},
    {sid::kFull, Ctl::RadioGroup, u"Full", 18, 32, 80, 10},
    {sid::kFullLabel, Ctl::Label, u"", 100, 32, 280, 10},
    {sid::kIncremental, Ctl::Radio, u"Incremental", 18, 46, 80, 10},
    {sid::kIncrementalLabel, Ctl::Label, u"", 100, 46, 280, 10},
    {sid::kCategoryGroup, Ctl::Group, u"Run the job", 10, kCategoryTop, 380, 104},
    {sid::kCategoryRadios[0], Ctl::RadioGroup, u"Now", 18, 80, 84, 10},
    {sid::kCategoryRadios[1], Ctl::Radio, u"Once", 18, 92, 84, 10},
    {sid::kCategoryRadios[2], Ctl::Radio, u"Hourly", 18, 104, 84, 10},
    {sid::kCategoryRadios[3], Ctl::Radio, u"Daily", 18, 116, 84, 10},
    {sid::kCategoryRadios[4], Ctl::Radio, u"Weekly", 18, 128, 84, 10},
    {sid::kCategoryRadios[5], Ctl::Radio, u"Monthly", 18, 140, 84, 10},
    {sid::kCategoryRadios[6], Ctl::Radio, u"Continuously", 18, 152, 84, 10},
    {sid::kDetailsGroup, Ctl::Group, u"When", 108, 76, 278, 60},
    {sid::kWeekdayGroup, Ctl::Group, u"When", 108, 76, 278, 86},
    {sid::kStartLabel, Ctl::Label, u"Start time:", 116, 92, 60, 10},
    {sid::kMonthLabel, Ctl::Label, u"Date:", 116, 112, 60, 10},
    {sid::kMonthCombo, Ctl::Choice, u"Month", 240, 110, 78, 14},
    {sid::kHoursLabel, Ctl::Label, u"Every", 116, 112, 60, 10},
    {sid::kHoursUnit, Ctl::Label, u"hours", 240, 112, 30, 10},
    {sid::kMinutesLabel, Ctl::Label, u"minutes", 334, 112, 40, 10},
    {sid::kWeekdayComboLabel, Ctl::Label, u"Every", 116, 112, 60, 10},
    {sid::kWeekdayCombo, Ctl::Choice, u"Day of the week", 180, 110, 80, 14},
    {sid::kDayLabel, Ctl::Label, u"On day", 116, 112, 60, 10},
    {sid::kDayUnit, Ctl::Label, u"of every month", 240, 112, 80, 10},
    {sid::kWeekdayLabel, Ctl::Label, u"On these days:", 116, 112, 120, 10},
    {sid::kFirstWeekdayCheck + 0, Ctl::Check, u"Sun", 116, 126, 36, 10},
    {sid::kFirstWeekdayCheck + 1, Ctl::Check, u"Mon", 152, 126, 36, 10},
    {sid::kFirstWeekdayCheck + 2, Ctl::Check, u"Tue", 188, 126, 36, 10},
    {sid::kFirstWeekdayCheck + 3, Ctl::Check, u"Wed", 224, 126, 36, 10},
    {sid::kFirstWeekdayCheck + 4, Ctl::Check, u"Thu", 260, 126, 36, 10},
    {sid::kFirstWeekdayCheck + 5, Ctl::Check, u"Fri", 296, 126, 36, 10},
    {sid::kFirstWeekdayCheck + 6, Ctl::Check, u"Sat", 332, 126, 36, 10},
};

// The date and time controls: a native time picker for the start, number
// fields for the day, year, hours and minutes. Each keeps the whole date
// and time it was given and changes only the part it shows.
class CScheduleTimesWx : public IDateTimeControls {
 public:
  explicit CScheduleTimesWx(CControlSetWx& controls) : m_controls(controls) {}
  std::function<void(int id)> onChanged;

  void MakeTime(wxWindow& parent, int id, int x, int y, int w, const wxString& name) {
    const wxPoint at = parent.ConvertDialogToPixels(wxPoint(x, y));
    const wxSize size = parent.ConvertDialogToPixels(wxSize(w, 14));
    // The picker lays out its field and buttons only when it is moved or
    // sized, never at its making: made elsewhere and then put in place, its
    // field is not left under the buttons (on a page nothing moves later,
    // only the buttons showed). No lower than its buttons take.
    auto* picker = new wxTimePickerCtrl(&parent, wxID_ANY, wxDefaultDateTime);
    picker->SetSize(at.x, at.y, size.x, std::max(size.y, picker->GetBestSize().y));
    Keep(id, picker, name);
    picker->Bind(wxEVT_TIME_CHANGED, [this, id](wxDateEvent&) { Changed(id); });
  }
  void MakeNumber(wxWindow& parent, int id, int x, int y, int w, int low, int high, const wxString& name) {
    const wxPoint at = parent.ConvertDialogToPixels(wxPoint(x, y));
    const wxSize size = parent.ConvertDialogToPixels(wxSize(w, 14));
    auto* spin = new wxSpinCtrl(&parent, wxID_ANY, "", at, size, wxSP_ARROW_KEYS, low, high, low);
    // No lower than its buttons take (GTK warns of a spin button below it).
    spin->SetSize(at.x, at.y, size.x, std::max(size.y, spin->GetBestSize().y));
    Keep(id, spin, name);
    spin->Bind(wxEVT_SPINCTRL, [this, id](wxSpinEvent&) { Changed(id); });
  }

  SYSTEMTIME GetDateTime(int id) const override {
    auto it = m_values.find(id);
    if (it == m_values.end()) return SYSTEMTIME{};
    SYSTEMTIME t = it->second;
    wxWindow* w = m_controls.Find(id);
    if (auto* picker = dynamic_cast<wxTimePickerCtrl*>(w)) {
      int h = 0, m = 0, s = 0;
      if (picker->GetTime(&h, &m, &s)) {
        t.wHour = static_cast<WORD>(h);
        t.wMinute = static_cast<WORD>(m);
        t.wSecond = static_cast<WORD>(s);
      }
    } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(w)) {
      const WORD v = static_cast<WORD>(spin->GetValue());
      if (id == sid::kDay) t.wDay = v;
      else if (id == sid::kYear) t.wYear = v;
      else if (id == sid::kIntervalHours) t.wHour = v;
      else if (id == sid::kIntervalMinutes) t.wMinute = v;
    }
    return t;
  }
  void SetDateTime(int id, const SYSTEMTIME& value) override {
    m_values[id] = value;
    wxWindow* w = m_controls.Find(id);
    if (auto* picker = dynamic_cast<wxTimePickerCtrl*>(w)) {
      picker->SetTime(value.wHour, value.wMinute, value.wSecond);
    } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(w)) {
      // The day runs to the end of the month it is in.
      if (id == sid::kDay) spin->SetRange(1, platform::DaysInMonth(value.wYear, value.wMonth));
      const int v = id == sid::kDay ? value.wDay : id == sid::kYear ? value.wYear
                    : id == sid::kIntervalHours ? value.wHour : value.wMinute;
      spin->SetValue(v);
    }
  }
  void SetFormat(int id, const CString& format) override { m_formats[id] = format; }
  CString Format(int id) const {
    auto it = m_formats.find(id);
    return it == m_formats.end() ? CString() : it->second;
  }

 private:
  void Keep(int id, wxWindow* control, const wxString& name) {
    // The window's name is its id (the test hook's); screen readers read
    // what the field holds.
    m_controls.Add(id, control);
    skinform::SetAccessibleName(control, name);
    // The time picker is a text field and buttons inside a panel: the
    // field is what the reader reaches.
    for (wxWindow* part : control->GetChildren()) skinform::SetAccessibleName(part, name);
    SYSTEMTIME now{};
    platform::GetLocalTime(&now);
    m_values[id] = now;
  }
  void Changed(int id) {
    if (onChanged) onChanged(id);
  }
  CControlSetWx& m_controls;
  std::map<int, SYSTEMTIME> m_values;
  std::map<int, CString> m_formats;
};

// The ids below the category group's top, moved up together for a
// continuous job.
bool BelowCategoryTop(int id) {
  return id != sid::kBackupTypeGroup && id != sid::kFull && id != sid::kIncremental && id != sid::kFullLabel &&
         id != sid::kIncrementalLabel && id != shadow_ids::kCaption;
}

class CSchedulePanelWx : public CStepPanelWx {
 public:
  CSchedulePanelWx(wxWindow* parent, const BackupStepContext& context)
      : CStepPanelWx(parent, kScheduleId), times(controls) {
    controls.Make(kScheduleControls);
    MakeCaption(*this, kTextScheduleCaption, 10, 4, 380);
    times.MakeTime(*this, sid::kStartTime, 180, 90, 80, "Start time");
    times.MakeNumber(*this, sid::kDay, 180, 110, 56, 1, 31, "Day");
    times.MakeNumber(*this, sid::kYear, 322, 110, 60, 1970, 2099, "Year");
    times.MakeNumber(*this, sid::kIntervalHours, 180, 110, 56, 0, 23, "Hours");
    times.MakeNumber(*this, sid::kIntervalMinutes, 274, 110, 56, 0, 59, "Minutes");
    home[shadow_ids::kCaption] = controls.Find(shadow_ids::kCaption)->GetRect();
    for (int id : IdsOf()) home[id] = controls.Find(id)->GetRect();
    auto* logic = new CSchedulePage(context, controls, times);
    page.reset(logic);
    Attach(context, logic);
    controls.onCommand = [logic](int id, int code) { logic->OnCommand(id, code); };
    times.onChanged = [logic](int id) { logic->OnCommand(id, options::kNotifyChanged); };
    logic->onAdjustLayout = [this](bool up) { MoveCategoryArea(up); };
    logic->onControlsShown = [this] { FitTable(); };
    logic->OnInitDialog();
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
      if (auto* shown = dynamic_cast<CSchedulePage*>(page.get()); shown && e.IsShown()) shown->OnShowWindow();
      e.Skip();
    });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      FitTable();
      e.Skip();
    });
  }
  ~CSchedulePanelWx() override {
    times.onChanged = nullptr;
    Release();
  }
  CScheduleTimesWx times;

 private:
  std::vector<int> IdsOf() const {
    std::vector<int> ids;
    for (const ControlSpec& spec : kScheduleControls) ids.push_back(spec.id);
    for (int id : {sid::kStartTime, sid::kDay, sid::kYear, sid::kIntervalHours, sid::kIntervalMinutes}) ids.push_back(id);
    return ids;
  }
  // A continuous job has no backup type: the schedule moves up into its place.
  void MoveCategoryArea(bool up) {
    m_up = up;
    FitTable();
  }
  // The table is in dialog units of a small font: at the desktop's it runs
  // past the page, so what is on show is fitted inside it each time, from
  // the table's own places.
  void FitTable() {
    const int dy = m_up ? ConvertDialogToPixels(wxPoint(0, kCategoryTop - kBackupTypeTop)).y : 0;
    std::vector<FitItem> items;
    std::vector<wxWindow*> windows;
    for (const auto& [id, rect] : home) {
      wxWindow* w = controls.Find(id);
      if (!w) continue;
      FitItem item;
      item.id = id;
      item.rect = {rect.x, BelowCategoryTop(id) ? rect.y - dy : rect.y, rect.width, rect.height};
      if (!w->IsShown()) {
        w->SetSize(item.rect.x, item.rect.y, item.rect.w, item.rect.h);
        continue;
      }
      if (dynamic_cast<wxStaticBox*>(w)) item.kind = FitKind::kBox;
      else if (id == shadow_ids::kCaption || id == sid::kFullLabel || id == sid::kIncrementalLabel) item.kind = FitKind::kStretch;
      else item.leastWidth = LeastWidthOf(*w);
      item.withPrevious = id == sid::kMinutesLabel || id == sid::kHoursUnit || id == sid::kDayUnit;
      items.push_back(item);
      windows.push_back(w);
    }
    FitRules rules;
    rules.edge = GetClientSize().x - ConvertDialogToPixels(wxSize(4, 0)).x;
    rules.gap = ConvertDialogToPixels(wxSize(2, 0)).x;
    rules.rowGap = ConvertDialogToPixels(wxSize(0, 3)).y;
    const std::vector<FitRect> placed = FitRowsInside(items, rules);
    for (size_t i = 0; i < placed.size(); ++i) {
      const FitRect& r = placed[i];
      if (windows[i]->GetRect() != wxRect(r.x, r.y, r.w, r.h)) windows[i]->SetSize(r.x, r.y, r.w, r.h);
    }
  }
  // A text needs its words, a box or radio its mark besides (GTK answers
  // the size a control was made with as its best). The fields keep their
  // widths: the time's field is no wider than a time.
  static int LeastWidthOf(wxWindow& w) {
    const int mark = w.ConvertDialogToPixels(wxSize(14, 0)).x;
    if (auto* text = dynamic_cast<wxStaticText*>(&w)) return text->GetTextExtent(text->GetLabel()).x + 4;
    if (auto* box = dynamic_cast<wxCheckBox*>(&w)) return box->GetTextExtent(box->GetLabel()).x + mark;
    if (auto* radio = dynamic_cast<wxRadioButton*>(&w)) return radio->GetTextExtent(radio->GetLabel()).x + mark;
    return 0;
  }
  std::map<int, wxRect> home;
  bool m_up = false;
};

std::string Describe(CStepPanelWx& panel, std::initializer_list<int> ids) {
  std::ostringstream out;
  for (int id : ids) {
    wxWindow* w = panel.controls.Find(id);
    if (!w) continue;
    out << id << " " << (w->IsShown() ? 1 : 0) << " " << (w->IsEnabled() ? 1 : 0) << " " << panel.controls.GetCheck(id)
        << " " << platform::ToUtf8(panel.controls.GetText(id).str()) << "\n";
  }
  return out.str();
}

}  // namespace

BackupStepWindow MakeShadowSourcePageWx(wxWindow* parent, const BackupStepContext& context) {
  auto* panel = new CShadowSourcePanelWx(parent, context);
  return {panel, panel->page.get()};
}

BackupStepWindow MakeFilterPageWx(wxWindow* parent, const BackupStepContext& context) {
  auto* panel = new CFilterPanelWx(parent, context);
  return {panel, panel->page.get()};
}

BackupStepWindow MakeSchedulePageWx(wxWindow* parent, const BackupStepContext& context) {
  auto* panel = new CSchedulePanelWx(parent, context);
  return {panel, panel->page.get()};
}

void RegisterBackupStepPagesWx() {
  RegisterBackupStepMaker(kShadowSourceId, MakeShadowSourcePageWx);
  RegisterBackupStepMaker(kFilterId, MakeFilterPageWx);
  RegisterBackupStepMaker(kScheduleId, MakeSchedulePageWx);
}

std::string StepPageHook(wxWindow* window, const std::string& request) {
  auto* panel = dynamic_cast<CStepPanelWx*>(window);
  if (!panel) return {};
  if (request.rfind("CLICK ", 0) == 0) {
    const int id = std::atoi(request.c_str() + 6);
    wxWindow* w = panel->controls.Find(id);
    if (!w) return "none\n";
    // As a click does: the box or radio changes, then its command.
    if (auto* box = dynamic_cast<wxCheckBox*>(w)) box->SetValue(!box->GetValue());
    if (auto* radio = dynamic_cast<wxRadioButton*>(w)) radio->SetValue(true);
    if (panel->controls.onCommand) panel->controls.onCommand(id, options::kNotifyClicked);
    return "ok\n";
  }
  if (auto* schedule = dynamic_cast<CSchedulePage*>(panel->page.get())) {
    if (request == "APPLY") return std::to_string(schedule->ApplySchedule()) + "\n";
    if (request == "LOAD") {
      schedule->LoadSchedule();
      return "ok\n";
    }
    std::string out = Describe(*panel, {sid::kFull, sid::kIncremental, sid::kCategoryRadios[0], sid::kCategoryRadios[1],
                                        sid::kCategoryRadios[2], sid::kCategoryRadios[3], sid::kCategoryRadios[4],
                                        sid::kCategoryRadios[5], sid::kCategoryRadios[6], sid::kStartTime, sid::kDay,
                                        sid::kYear, sid::kIntervalHours, sid::kWeekdayGroup, sid::kFirstWeekdayCheck});
    out += "format " + platform::ToUtf8(static_cast<CSchedulePanelWx*>(panel)->times.Format(sid::kStartTime).str()) + "\n";
    return out;
  }
  if (auto* filter = dynamic_cast<CContinuousFilterPage*>(panel->page.get())) {
    if (request == "FILTER") return platform::ToUtf8(filter->BuildFilterString().str()) + "\n";
    if (request == "LOAD") {
      filter->ResetFilter();
      return "ok\n";
    }
    return Describe(*panel, {fid::kAudio, fid::kPictures, fid::kVideo, fid::kDocuments, fid::kOwnPatterns,
                             fid::kOwnPatternsText, fid::kInclude, fid::kExclude});
  }
  if (auto* sources = dynamic_cast<CShadowSourcePage*>(panel->page.get())) {
    if (request == "LOAD") {
      sources->LoadSources();
      return "ok\n";
    }
    std::string out;
    for (const CString& path : sources->CollectCheckedPaths()) out += "path " + platform::ToUtf8(path.str()) + "\n";
    out += std::string("nonlocal ") + (sources->HasNonLocalSource() ? "1" : "0") + "\n";
    return out;
  }
  return {};
}

}  // namespace vaultdesk::backup
