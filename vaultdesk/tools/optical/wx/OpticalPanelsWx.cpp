/*
 * Builds the medium, speed and erase views and ties their controls to models they hold by
 * reference, which must outlive them. Handlers pass the user's choice to the model; Reload,
 * RefreshFields or ShowModel then copy the model's texts and states back to the controls. The
 * first two views read the drive when they open and on user actions, while the erase view is moved
 * on by timers and reports its end once through a callback. Control ids double as window names, so
 * a control can be found by either.
 */
#include "vaultdesk/tools/optical/wx/OpticalPanelsWx.h"

#include "platform/optical/Drive.h"
#include "skinform/wx/SkinControlsWx.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <string>

namespace vaultdesk::tools {
namespace {

// Goes by way of UTF-8, so the result depends neither on the width of wchar_t nor on the locale.
wxString Wx(const CString& s) { return wxString::FromUTF8(platform::ToUtf8(s.GetString())); }

// The window name is the id in decimal: control 1149 is named "1149".
std::string IdName(int id) { return std::to_string(id); }

// A caption and a value text named by its id, in a two-column grid.
wxStaticText* AddField(wxWindow* parent, wxFlexGridSizer* grid, int id, const wxString& caption) {
  auto* label = new wxStaticText(parent, wxID_ANY, caption);
  auto* value = new wxStaticText(parent, id, "", wxDefaultPosition, wxSize(220, -1), 0, IdName(id));
  grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(value, 1, wxEXPAND);
  return value;
}

wxButton* AddButton(wxWindow* parent, wxSizer* row, int id, const wxString& text) {
  auto* b = new wxButton(parent, id, text, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, IdName(id));
  row->Add(b, 0, wxRIGHT, 6);
  return b;
}

// The skin's eject button: bitmaps 364 (up) and 365 (down and focus).
wxWindow* AddEject(wxWindow* parent, wxSizer* row) {
  auto* b = new skinform::CBitmapButtonEx(parent, 1007, "EJECT364", "EJECT365", "EJECT365", "Eject");
  b->SetName("1007");
  b->SetToolTip("Eject");
  row->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  return b;
}

wxChoice* AddDrives(wxWindow* parent, wxSizer* sizer, const std::vector<wxString>& items, int selected) {
  auto* c = new wxChoice(parent, 1006, wxDefaultPosition, wxSize(320, -1), 0, nullptr, 0, wxDefaultValidator, "1006");
  for (const auto& t : items) c->Append(t);
  // A negative index means that no drive is selected, and the choice is left blank.
  if (selected >= 0) c->SetSelection(selected);
  sizer->Add(c, 0, wxALL, 4);
  return c;
}

}  // namespace

// ---- medium information

CMediumInfoPanelWx::CMediumInfoPanelWx(wxWindow* parent, CMediumInfoModel& model, std::function<void(DWORD)> showError,
                                       std::function<std::optional<bool>()> askCloseDisc,
                                       std::function<void(platform::CDrive*)> erase)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "244"),
      m_model(model),
      m_showError(std::move(showError)),
      m_askCloseDisc(std::move(askCloseDisc)),
      m_erase(std::move(erase)) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  std::vector<wxString> items;
  for (const auto& d : model.Drives()) items.push_back(Wx(d.text));
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  // Both drive rows use the same ids, 1006 and 1007, in each panel, so a search by name has to
  // start from the panel meant when several are on show.
  m_drives = AddDrives(this, top, items, model.Selected());
  AddEject(this, top);
  sizer->Add(top);
  // The box first: it lies under the fields it frames.
  auto* box = new skinform::CTVGroupBox(this, 1244, "Medium", wxDefaultPosition, wxDefaultSize);
  box->SetName("1244");
  auto* grid = new wxFlexGridSizer(2, 4, 8);
  m_fields[1149] = AddField(this, grid, 1149, "Medium type:");
  m_fields[1150] = AddField(this, grid, 1150, "Disc state:");
  m_fields[1151] = AddField(this, grid, 1151, "Erasable:");
  m_fields[1152] = AddField(this, grid, 1152, "Disc size:");
  m_fields[1154] = AddField(this, grid, 1154, "Free space:");
  auto* framed = new wxStaticBoxSizer(box, wxVERTICAL);
  framed->Add(grid, 0, wxALL, 4);
  sizer->Add(framed, 0, wxEXPAND | wxALL, 4);
  m_list = new wxDataViewListCtrl(this, 1141, wxDefaultPosition, wxSize(-1, 140), wxDV_ROW_LINES | wxDV_SINGLE);
  m_list->SetName("1141");
  skinform::SetDataViewAccessibleName(m_list, "Sessions and tracks");
  // The columns come from the model's table of widths and text ids; ShowModel must add its cells
  // in this same order.
  for (auto [width, textId] : CMediumInfoModel::kColumns) m_list->AppendTextColumn(Wx(OpticalText(textId)), wxDATAVIEW_CELL_INERT, width);
  sizer->Add(m_list, 1, wxEXPAND | wxALL, 4);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  AddButton(this, buttons, 1147, "Refresh");
  m_close = AddButton(this, buttons, 1145, "Close session");
  AddButton(this, buttons, 1146, "Erase...");
  sizer->Add(buttons, 0, wxALL, 4);
  SetSizer(sizer);

  m_drives->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    m_model.Select(m_drives->GetSelection());
    Reload(true);
  });
  // Button clicks travel up from the child controls, so one handler on the panel serves them all.
  // Ids it does not know are skipped and go on to the parent.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    switch (e.GetId()) {
      case 1147: Reload(true); break;
      case 1007:
        // Eject clears the model's fields itself, so showing the model is enough. A reload would
        // ask the open drive again and report that there is no disc.
        m_model.Eject();
        ShowModel();
        break;
      case 1145: {
        if (!m_model.SelectedDrive() || !m_askCloseDisc) break;
        std::optional<bool> closeDisc = m_askCloseDisc();
        // Only nullopt is a cancel and leaves the disc untouched; false goes on and closes the
        // session but not the disc.
        if (!closeDisc) break;
        // The busy cursor starts after the question has been answered, so it does not cover that
        // dialog.
        wxBusyCursor wait;
        if (DWORD rc = m_model.CloseSession(*closeDisc); rc && m_showError) m_showError(rc);
        // The view is read again after a failure too, so it shows the state the disc is really in.
        Reload(true);
        break;
      }
      case 1146:
        // The drive passed on may be null when none is selected, so the callback has to check it.
        if (m_erase) m_erase(m_model.SelectedDrive());
        Reload(false);
        break;
      default: e.Skip();
    }
  });
  // The first load is quiet: opening the view on an empty drive leaves the fields blank without an
  // error message.
  Reload(false);
}

// Reads the medium again and shows the result. The model is shown even when the refresh fails,
// since its fields are then cleared, and before the error is reported, so the view behind a
// message is up to date. The inner block ends the busy cursor before that message appears.
void CMediumInfoPanelWx::Reload(bool showErrors) {
  DWORD rc;
  {
    wxBusyCursor wait;
    rc = m_model.Refresh();
  }
  ShowModel();
  if (rc && showErrors && m_showError) m_showError(rc);
}

// Copies the model to the controls without asking the drive. The list is emptied and filled anew,
// so calling this repeatedly adds no duplicate rows.
void CMediumInfoPanelWx::ShowModel() {
  m_fields[1149]->SetLabel(Wx(m_model.MediumType()));
  m_fields[1150]->SetLabel(Wx(m_model.DiscState()));
  m_fields[1151]->SetLabel(Wx(m_model.Erasable()));
  m_fields[1152]->SetLabel(Wx(m_model.DiscSize()));
  m_fields[1154]->SetLabel(Wx(m_model.FreeSpace()));
  m_list->DeleteAllItems();
  for (const TrackRow& r : m_model.Rows()) {
    wxVector<wxVariant> values;
    // AppendItem needs one value for each column, in column order: session, track, mode, form,
    // start, length.
    for (const CString* s : {&r.session, &r.track, &r.mode, &r.form, &r.start, &r.length}) values.push_back(Wx(*s));
    m_list->AppendItem(values);
  }
  m_close->Enable(m_model.CloseSessionEnabled());
  // The new texts differ in length from the old ones, so the grid is laid out again.
  Layout();
}

// ---- drive speeds

CWriteSpeedPanelWx::CWriteSpeedPanelWx(wxWindow* parent, CWriteSpeedModel& model)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "276"), m_model(model) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  std::vector<wxString> items;
  for (const auto& d : model.Drives()) items.push_back(Wx(d.text));
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  m_drives = AddDrives(this, top, items, model.Selected());
  AddEject(this, top);
  sizer->Add(top);
  // The speeds and the capabilities, each in its box (made before the
  // fields it frames, which lie over it).
  auto* speedBox = new skinform::CTVGroupBox(this, 1242, "Speeds", wxDefaultPosition, wxDefaultSize);
  speedBox->SetName("1242");
  auto* speedGrid = new wxFlexGridSizer(2, 4, 8);
  const std::pair<UINT, const char*> speeds[] = {
      {CWriteSpeedModel::kGeneralMask, "Write speeds:"}, {CWriteSpeedModel::kCdRwMask, "Rewritable CD speeds:"},
      {CWriteSpeedModel::kDvdRMask, "Rewritable DVD speeds:"}, {CWriteSpeedModel::kBdMask, "Blu-ray speeds:"}};
  // The model's text ids serve as control ids and as keys of the map, so RefreshFields can fill
  // each field in one loop. A new field needs just a row in one of these tables and a text in the
  // model.
  for (auto [id, caption] : speeds) m_fields[id] = AddField(this, speedGrid, int(id), caption);
  auto* capabilityBox = new skinform::CTVGroupBox(this, 1243, "Capabilities", wxDefaultPosition, wxDefaultSize);
  capabilityBox->SetName("1243");
  auto* grid = new wxFlexGridSizer(2, 4, 8);
  const std::pair<UINT, const char*> fields[] = {
      {CWriteSpeedModel::kFlagE, "Capability E:"}, {CWriteSpeedModel::kFlagG, "Capability G:"},
      {CWriteSpeedModel::kFlagAOrB, "Capability A or B:"}, {CWriteSpeedModel::kFlagA, "Capability A:"},
      {CWriteSpeedModel::kFlagCOrD, "Capability C or D:"}, {CWriteSpeedModel::kFlagF, "Capability F:"},
      {CWriteSpeedModel::kReadSpeed, "Read speed:"}, {CWriteSpeedModel::kReadsCdRw, "Reads CD-RW:"},
      {CWriteSpeedModel::kSettingText, "Writing:"},
  };
  for (auto [id, caption] : fields) m_fields[id] = AddField(this, grid, int(id), caption);
  // Both boxes get the same treatment: a caption in blue and a sizer that frames the grid made for
  // them above.
  for (auto [box, inner] : {std::pair{speedBox, speedGrid}, std::pair{capabilityBox, grid}}) {
    box->SetCatptionTextColor(Rgb(0, 0, 255));
    auto* framed = new wxStaticBoxSizer(box, wxVERTICAL);
    framed->Add(inner, 0, wxALL, 4);
    sizer->Add(framed, 0, wxEXPAND | wxALL, 4);
  }
  SetSizer(sizer);
  m_drives->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    m_model.Select(m_drives->GetSelection());
    RefreshFields();
  });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() != 1007) return e.Skip();
    // The tray is opened straight on the drive and the fields are not read again, so they keep
    // their texts until the next refresh.
    if (platform::CDrive* d = m_model.SelectedDrive()) d->OpenTray(1);
  });
  RefreshFields();
}

// Reads the selected drive and fills the fields. No error is reported: a drive that cannot give
// its capabilities shows up as empty texts.
void CWriteSpeedPanelWx::RefreshFields() {
  {
    wxBusyCursor wait;
    m_model.Refresh();
  }
  for (auto& [id, field] : m_fields) field->SetLabel(Wx(m_model.Text(id)));
  Layout();
}

// ---- erase and format

CEraseMediaPanelWx::CEraseMediaPanelWx(wxWindow* parent, CEraseMediaModel& model, std::function<void(int)> ended)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "180"),
      m_model(model),
      m_ended(std::move(ended)),
      m_tick(this),
      m_statusTimer(this) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  std::vector<wxString> items;
  for (const auto& d : model.Drives()) items.push_back(Wx(d.text));
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  m_drives = AddDrives(this, top, items, model.Selected());
  m_eject = AddButton(this, top, 1007, "Eject");
  sizer->Add(top);
  // The label keeps its width of 440 when the text changes, so a longer or shorter status line
  // does not shift the layout.
  m_status = new wxStaticText(this, 1185, "", wxDefaultPosition, wxSize(440, -1), wxST_NO_AUTORESIZE, "1185");
  sizer->Add(m_status, 0, wxALL, 4);
  auto* kinds = new wxBoxSizer(wxHORIZONTAL);
  // wxRB_GROUP starts a new group here and the full erase button joins it, so choosing one clears
  // the other.
  m_quick = new wxRadioButton(this, 1091, "Quick erase", wxDefaultPosition, wxDefaultSize, wxRB_GROUP,
                              wxDefaultValidator, "1091");
  m_full = new wxRadioButton(this, 1092, "Full erase", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "1092");
  kinds->Add(m_quick, 0, wxRIGHT, 12);
  kinds->Add(m_full);
  sizer->Add(kinds, 0, wxALL, 4);
  // The range of 100 matches the model's Percent, which is set without scaling.
  m_bar = new wxGauge(this, 1411, 100, wxDefaultPosition, wxSize(440, 16), wxGA_HORIZONTAL, wxDefaultValidator, "1411");
  sizer->Add(m_bar, 0, wxALL, 4);
  m_remaining = new wxStaticText(this, 1094, "", wxDefaultPosition, wxDefaultSize, 0, "1094");
  sizer->Add(m_remaining, 0, wxALL, 4);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  m_ok = AddButton(this, buttons, wxID_OK, "Erase");
  // AddButton has named this button after the number behind wxID_OK, so the name is replaced; the
  // same goes for Cancel below.
  m_ok->SetName("1");
  m_cancel = AddButton(this, buttons, wxID_CANCEL, "Cancel");
  m_cancel->SetName("2");
  sizer->Add(buttons, 0, wxALL, 4);
  SetSizer(sizer);

  m_drives->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    m_model.OnSelectDrive(m_drives->GetSelection());
    ShowModel();
  });
  m_quick->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
    m_model.OnQuick();
    ShowModel();
  });
  m_full->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { m_model.OnFull(); });
  // OK and Cancel are handled here and not skipped, so they do not reach an enclosing dialog,
  // which would close on them at once. The model decides when the erase has ended.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() == 1007) m_model.OnEject();
    else if (e.GetId() == wxID_OK) m_model.OnOk();
    else if (e.GetId() == wxID_CANCEL) m_model.OnCancel();
    else return e.Skip();
    ShowModel();
  });
  Bind(wxEVT_TIMER, [this](wxTimerEvent& e) {
    // Both timers have this panel as their owner and arrive here, so they are told apart by
    // address.
    if (&e.GetTimer() == &m_statusTimer) {
      // The model may have ended its status polling while the wx timer still runs; such a tick
      // only redraws.
      if (m_model.StatusTimerRunning()) m_model.OnStatusTimer();
      ShowModel();
    } else {
      Tick();
    }
  });
  // The model is initialised once the controls and handlers exist but before the timers start, so
  // the first tick finds it ready.
  m_model.OnInitDialog();
  m_tick.Start(int(CEraseMediaModel::kTickMs));
  // The status timer is needed only when the model is not in its choose-drive mode; the work timer
  // runs in both.
  if (!m_model.ChooseDriveMode()) m_statusTimer.Start(int(CEraseMediaModel::kStatusPeriodMs));
  ShowModel();
}

// Stops both timers first, so that no timer event is sent to a panel that is being taken apart.
CEraseMediaPanelWx::~CEraseMediaPanelWx() {
  m_tick.Stop();
  m_statusTimer.Stop();
}

// One step of the model's work, followed by a redraw that also notices when the work is done.
void CEraseMediaPanelWx::Tick() {
  m_model.OnTick();
  ShowModel();
}

void CEraseMediaPanelWx::ShowModel() {
  m_status->SetLabel(Wx(m_model.StatusLine()));
  // The remaining time is shown only during the work and after it; before that the line is blank.
  m_remaining->SetLabel(m_model.Working() || m_model.Done() ? Wx(m_model.RemainingText()) : wxString());
  m_bar->SetValue(m_model.Percent());
  // Setting a radio button from code sends no event, so this does not call back into the model.
  m_quick->SetValue(m_model.Quick());
  m_full->SetValue(!m_model.Quick());
  const bool idle = m_model.ControlsEnabled() && !m_model.Done();
  m_ok->Enable(idle);
  m_eject->Enable(idle);
  m_drives->Enable(idle);
  // When the view is not idle, the button of the running kind stays enabled and the other is
  // greyed. During a quick erase, for example, quick stays lit and full is disabled, so the choice
  // remains readable.
  m_quick->Enable(idle || (m_model.Working() && m_model.Quick()));
  m_full->Enable(idle || (m_model.Working() && !m_model.Quick()));
  m_cancel->Enable(m_model.CancelEnabled() && !m_model.Done());
  // Several handlers redraw after the work is done, so the flag keeps the end from being reported
  // twice. It is set before the callback, which may itself cause another redraw, and the timers
  // are stopped by then. The callback comes last, since it may close the window that holds this
  // panel.
  if (m_model.Done() && !m_reported) {
    m_reported = true;
    m_tick.Stop();
    m_statusTimer.Stop();
    if (m_ended) m_ended(m_model.Result());
  }
}

}  // namespace vaultdesk::tools
