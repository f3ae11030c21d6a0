/*
 * Builds the modal dialogs of the tools page and fills them from the tool functions, which do the
 * reading and comparing. Each Run function creates its controls, shows the dialog and returns how
 * it was closed, so its handlers may refer to local variables for as long as ShowModal runs. The
 * connection list and the FTP test can take long, so their work goes to a thread and the answer
 * comes back through the GUI event queue. A shared flag, cleared when the function returns, keeps
 * late answers away from controls that are gone.
 */
#include "vaultdesk/tools/wx/UtilitiesPageWx.h"

#include "vaultdesk/tools/DriveInfo.h"
#include "vaultdesk/tools/FolderCompare.h"
#include "vaultdesk/tools/FtpTest.h"
#include "vaultdesk/tools/NetworkInfo.h"
#include "vaultdesk/tools/OutsidePrograms.h"
#include "vaultdesk/tools/SystemInfo.h"
#include "vaultdesk/tools/ToolStrings.h"

#include "skinform/wx/SkinControlsWx.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/dcbuffer.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

namespace vaultdesk::tools {
namespace {

// Texts pass between the tools and wxWidgets as UTF-8. FromUTF8 gives an empty string for bytes
// that are not valid UTF-8, and in a list such a text then shows as "none".
wxString DialogText(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str())); }
wxString DialogText(const std::string& text) { return wxString::FromUTF8(text); }
CString Cs(const wxString& text) { return CString(platform::FromUtf8(text.utf8_string())); }

// The texts must match the list's columns in number and order, because the list looks up a row's
// values by column index.
void AddRow(wxDataViewListCtrl* list, std::initializer_list<wxString> texts) {
  wxVector<wxVariant> row;
  // An empty cell would be read as nothing at all: it says so.
  for (const wxString& t : texts) row.push_back(wxVariant(t.empty() ? wxString("none") : t));
  list->AppendItem(row);
}

// The lowest byte is red, then green, then blue: 0x0000FF is pure red and 0xFF0000 pure blue.
// Reading the number as RRGGBB would swap red and blue.
wxColour FromColorRef(unsigned long c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// With wxID_CANCEL the default handling of wxDialog ends the modal loop, so the button needs no
// handler, and Escape takes the same way. The window belongs to the dialog; the sizer merely
// places it.
wxButton* CloseButton(wxDialog& dialog, wxSizer& sizer) {
  auto* close = new wxButton(&dialog, wxID_CANCEL, "Close", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "2");
  sizer.Add(close, 0, wxALIGN_RIGHT | wxALL, 8);
  dialog.SetEscapeId(wxID_CANCEL);
  return close;
}

// A list named for screen readers by `spoken`.
wxDataViewListCtrl* List(wxWindow* parent, int id, const std::vector<wxString>& columns, int width,
                         const wxString& spoken) {
  auto* list = new wxDataViewListCtrl(parent, id, wxDefaultPosition, wxSize(-1, 90), wxDV_ROW_LINES | wxDV_SINGLE);
  // The window name carries the number, by which a control can be found; the spoken name is set
  // separately for screen readers.
  list->SetName(std::to_string(id));
  skinform::SetDataViewAccessibleName(list, spoken);
  for (const wxString& c : columns) list->AppendTextColumn(c, wxDATAVIEW_CELL_INERT, width);
  return list;
}

// The pie of a drive's use; the legend's texts are native labels beside it.
class CDiskUsagePie : public wxPanel {
 public:
  explicit CDiskUsagePie(wxWindow* parent)
      : wxPanel(parent, kDrivePieId, wxDefaultPosition, wxSize(220, 220), 0, std::to_string(kDrivePieId)) {
    // wxAutoBufferedPaintDC requires this style. It also stops the system from erasing the
    // background first, which would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) { Paint(); });
  }
  // Without sizes the pie falls back to default ones, so the previous drive's slices do not stay
  // on screen. Refresh only asks for a repaint; the drawing follows in Paint.
  void SetSizes(const std::optional<DriveSizes>& sizes) {
    m_sizes = sizes.value_or(DriveSizes{});
    Refresh();
  }

 private:
  void Paint() {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    const wxSize size = GetClientSize();
    // The whole panel holds the pie; the legend lies beside it.
    const Rect client{0, -size.y * 2 / 3, size.x, size.y};
    // The rectangle starts two thirds of the panel's height above the panel: with 220 pixels its
    // top is -440 / 3 = -146. With no pie to draw, the panel stays white.
    const auto pie = PieFor(client, m_sizes);
    if (!pie) return;
    // Draws from one angle to the other, both in radians, counted counterclockwise from three
    // o'clock; wxWidgets wants degrees, so pi / 2 becomes 90. An empty slice has to be skipped,
    // because DrawEllipticArc draws a complete ellipse when start and end are equal. A full turn
    // is drawn as a circle, with a small tolerance for rounding in the angles.
    auto slice = [&](double from, double to, unsigned long colour) {
      if (to - from <= 0) return;
      dc.SetPen(wxPen(FromColorRef(colour)));
      dc.SetBrush(wxBrush(FromColorRef(colour)));
      if (to - from >= 2 * M_PI - 1e-9) {
        dc.DrawCircle(pie->centreX, pie->centreY, pie->radius);
        return;
      }
      dc.DrawEllipticArc(pie->centreX - pie->radius, pie->centreY - pie->radius, 2 * pie->radius, 2 * pie->radius,
                         from * 180 / M_PI, to * 180 / M_PI);
    };
    // The free slice begins where the used one ends. If usedEnd is pi, the used slice covers 0 to
    // 180 degrees and the free one goes on from 180.
    slice(0, pie->usedEnd, kUsedColour);
    slice(pie->usedEnd, pie->freeEnd, kFreeColour);
  }
  DriveSizes m_sizes;
};

wxPanel* Square(wxWindow* parent, unsigned long colour) {
  auto* square = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(13, 13));
  square->SetBackgroundColour(FromColorRef(colour));
  return square;
}

// Runs `work` on a thread of its own and `done` with its answer on the GUI
// thread, unless the dialog has gone by then.
template <typename T>
void OffThread(const std::shared_ptr<std::atomic<bool>>& alive, std::function<T()> work, std::function<void(T)> done) {
  // The thread holds its own reference to the flag, so it can still ask after the dialog has gone.
  // The first check saves a useless post. The second one decides: it runs on the GUI thread, where
  // the dialog is also destroyed, so the dialog cannot vanish between the check and `done`. `work`
  // must not touch controls, and it must not throw, since an exception leaving a thread ends the
  // program.
  std::thread([alive, work = std::move(work), done = std::move(done)] {
    auto answer = std::make_shared<T>(work());
    if (!alive->load() || !wxTheApp) return;  // the dialog, or the program, has gone
    wxTheApp->CallAfter([alive, answer, done] {
      if (alive->load()) done(std::move(*answer));
    });
  }).detach();
}

// Clears the flag on whatever path the owning function returns. Hand out copies of `alive`, not of
// the guard: a copied guard shares the flag and would clear it as soon as the copy is destroyed.
struct AliveGuard {
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~AliveGuard() { alive->store(false); }
};

}  // namespace

int RunDriveInfoDialog(wxWindow* owner) {
  wxDialog dialog(owner, wxID_ANY, "Drive Information", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                  "template164");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* choice = new wxChoice(&dialog, kDriveListId, wxDefaultPosition, wxSize(360, -1), 0, nullptr, 0,
                              wxDefaultValidator, std::to_string(kDriveListId));
  top->Add(choice, 0, wxEXPAND | wxALL, 8);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* pie = new CDiskUsagePie(&dialog);
  row->Add(pie, 0, wxALL, 8);
  auto* legend = new wxFlexGridSizer(2, 6, 6);
  auto* total = new wxStaticText(&dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "total");
  auto* used = new wxStaticText(&dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "used");
  auto* freeText = new wxStaticText(&dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "free");
  // The total has no coloured square. A gap of the square's width, 13, fills its cell and keeps
  // the three texts in one column.
  legend->AddSpacer(13);
  legend->Add(total);
  legend->Add(Square(&dialog, kUsedColour), 0, wxALIGN_CENTER_VERTICAL);
  legend->Add(used);
  legend->Add(Square(&dialog, kFreeColour), 0, wxALIGN_CENTER_VERTICAL);
  legend->Add(freeText);
  row->Add(legend, 1, wxALIGN_CENTER_VERTICAL | wxALL, 8);
  top->Add(row, 1, wxEXPAND);
  CloseButton(dialog, *top);

  const std::vector<DriveItem> drives = ListDrives();
  for (const DriveItem& drive : drives) choice->Append(DialogText(drive.text));
  // Reads the sizes anew at each choice. The index check covers wxNOT_FOUND, which is -1, when
  // nothing is selected. A drive whose sizes cannot be read shows the default sizes in both pie
  // and legend.
  auto show = [&](int index) {
    if (index < 0 || index >= static_cast<int>(drives.size())) return;
    const DriveItem& drive = drives[static_cast<size_t>(index)];
    const std::optional<DriveSizes> sizes = ReadDriveSizes(drive.folder);
    pie->SetSizes(sizes);
    const DriveSizes s = sizes.value_or(DriveSizes{});
    total->SetLabel(DialogText(LegendText(LegendLine::kTotal, s.total, drive.root)));
    used->SetLabel(DialogText(LegendText(LegendLine::kUsed, s.used, drive.root)));
    freeText->SetLabel(DialogText(LegendText(LegendLine::kFree, s.free, drive.root)));
    // The new labels may be longer or shorter than the old ones, so the sizers have to place them
    // again.
    dialog.Layout();
  };
  choice->Bind(wxEVT_CHOICE, [&](wxCommandEvent&) { show(choice->GetSelection()); });
  // SetSelection sends no choice event, so the first drive is shown by a direct call. This comes
  // before the dialog is fitted, which lets the fit measure the real legend texts. With no drives
  // the legend stays empty.
  if (!drives.empty()) {
    choice->SetSelection(0);
    show(0);
  }
  dialog.SetSizerAndFit(top);
  // Sets a least width of 520 and leaves the height open; the Fit after it applies this.
  dialog.SetMinSize(wxSize(520, -1));
  dialog.Fit();
  return dialog.ShowModal();
}

int RunSystemInfoDialog(wxWindow* owner) {
  wxBusyCursor busy;
  wxDialog dialog(owner, wxID_ANY, "System Information", wxDefaultPosition, wxSize(640, 480),
                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "systeminfo");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* list = List(&dialog, 5953, {"Section", "Item", "Value"}, 130, "System information");
  // Column 2 is the value, the longest text. The columns then take 130 + 130 + 360 = 620 of the
  // dialog's 640 pixels.
  list->GetColumn(2)->SetWidth(360);
  for (const InfoLine& line : SystemInformation())
    AddRow(list, {DialogText(line.section), DialogText(line.name), DialogText(line.value)});
  top->Add(list, 1, wxEXPAND | wxALL, 8);
  CloseButton(dialog, *top);
  dialog.SetSizer(top);
  dialog.Layout();
  return dialog.ShowModal();
}

int RunAdaptersDialog(wxWindow* owner) {
  wxDialog dialog(owner, wxID_ANY, "Network Adapters", wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "template132");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* name = new wxStaticText(&dialog, 1328, "", wxDefaultPosition, wxDefaultSize, 0, "1328");
  auto* description = new wxStaticText(&dialog, 1327, "", wxDefaultPosition, wxDefaultSize, 0, "1327");
  top->Add(name, 0, wxLEFT | wxTOP, 8);
  top->Add(description, 0, wxLEFT, 8);
  auto text = [](UINT id) { return DialogText(ToolString(id)); };
  auto* hardware = List(&dialog, 1329, {"Adapter", text(63)}, 230, "Adapters");
  // Each list names the adapter of its row, so rows of adapters without
  // an address still read right.
  auto* addresses = List(&dialog, 1330, {"Adapter", text(60), text(61)}, 150, "Addresses");
  auto* gateways = List(&dialog, 1332, {"Adapter", text(62)}, 230, "Gateways");
  auto* dhcp = List(&dialog, 1333, {"Adapter", text(64)}, 230, "DHCP servers");
  auto* wins = List(&dialog, 1335, {text(66), text(67)}, 230, "WINS servers");
  for (wxWindow* list : {static_cast<wxWindow*>(hardware), static_cast<wxWindow*>(addresses),
                         static_cast<wxWindow*>(gateways), static_cast<wxWindow*>(dhcp), static_cast<wxWindow*>(wins)})
    top->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
  // WINS belongs to Windows networks; Linux keeps no such servers.
  top->Add(new wxStaticText(&dialog, wxID_ANY, "Linux has no WINS servers: the WINS list stays empty.",
                            wxDefaultPosition, wxDefaultSize, 0, "wins-note"),
           0, wxLEFT | wxTOP, 8);
  // An adapter gets a row in the first three lists even when a field is empty, shown as "none".
  // The DHCP list differs: it names just the adapters that have a server.
  for (const Adapter& adapter : Adapters()) {
    name->SetLabel(DialogText(adapter.name));
    description->SetLabel(DialogText(adapter.description));
    AddRow(hardware, {DialogText(adapter.name), DialogText(adapter.hardware)});
    AddRow(addresses, {DialogText(adapter.name), DialogText(adapter.address), DialogText(adapter.mask)});
    AddRow(gateways, {DialogText(adapter.name), DialogText(adapter.gateway)});
    if (!adapter.dhcpServer.empty()) AddRow(dhcp, {DialogText(adapter.name), DialogText(adapter.dhcpServer)});
  }
  CloseButton(dialog, *top);
  dialog.SetSizer(top);
  dialog.SetSize(wxSize(520, 640));
  dialog.Layout();
  return dialog.ShowModal();
}

int RunConnectionsDialog(wxWindow* owner) {
  // Must live as long as the dialog can receive answers, so it belongs to this function and not to
  // a handler.
  AliveGuard guard;
  wxDialog dialog(owner, wxID_ANY, "Network Connections", wxDefaultPosition, wxSize(640, 460),
                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "template163");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto text = [](UINT id) { return DialogText(ToolString(id)); };
  auto* list = List(&dialog, 1328, {text(68), text(69), text(70), text(71)}, 150, "Connections");
  top->Add(list, 1, wxEXPAND | wxALL, 8);
  // The rows the list leaves out are shown, and can be shown after all.
  auto* hide = new wxCheckBox(&dialog, wxID_ANY, DialogText("Hide " + DescribeExclusions(ExclusionTable{})),
                              wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "exclusions");
  // SetValue sends no checkbox event, so this alone loads nothing; the list gets its first rows
  // from the direct call to fill below.
  hide->SetValue(true);
  top->Add(hide, 0, wxLEFT | wxRIGHT, 8);
  auto* status = new wxStaticText(&dialog, wxID_ANY, "Looking up names...", wxDefaultPosition, wxDefaultSize, 0,
                                  "status");
  top->Add(status, 0, wxLEFT | wxTOP, 8);
  CloseButton(dialog, *top);
  dialog.SetSizer(top);
  dialog.Layout();

  // Reads the checkbox here, on the GUI thread, and gives the worker a copy of the table, so the
  // thread touches no control. The answer handler keeps plain pointers to the list and the label,
  // which are valid just while the flag is set.
  auto fill = [&, alive = guard.alive] {
    ExclusionTable table;
    table.enabled = hide->GetValue();
    status->SetLabel("Looking up names...");
    OffThread<std::vector<ConnectionRow>>(
        alive, [table] { return ConnectionRows(ReadConnections(), table, true); },
        [list, status](std::vector<ConnectionRow> rows) {
          // The old rows stay visible during the lookup and go when the new ones are at hand. The
          // count below is of the rows returned for the current table, so ticking the box can
          // lower it.
          list->DeleteAllItems();
          for (const ConnectionRow& r : rows)
            AddRow(list, {DialogText(r.protocol), DialogText(r.local), DialogText(r.remote), DialogText(r.state)});
          status->SetLabel(wxString::Format("%zu connections", rows.size()));
        });
  };
  hide->Bind(wxEVT_CHECKBOX, [&](wxCommandEvent&) { fill(); });
  // The thread may finish before the dialog is up. Its answer then waits in the event queue until
  // the loop inside ShowModal runs it.
  fill();
  return dialog.ShowModal();
}

int RunFolderCompareDialog(wxWindow* owner, const UtilitiesPageHooks& hooks) {
  wxDialog dialog(owner, wxID_ANY, "Compare Folders", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                  "template207");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(3, 6, 6);
  grid->AddGrowableCol(1);
  wxTextCtrl* edits[2] = {};
  const int editIds[2] = {static_cast<int>(kFirstFolderEdit), static_cast<int>(kSecondFolderEdit)};
  const int browseIds[2] = {static_cast<int>(kBrowseFirst), static_cast<int>(kBrowseSecond)};
  const char* labels[2] = {"First folder:", "Second folder:"};
  for (int i = 0; i < 2; ++i) {
    grid->Add(new wxStaticText(&dialog, wxID_ANY, labels[i]), 0, wxALIGN_CENTER_VERTICAL);
    edits[i] = new wxTextCtrl(&dialog, editIds[i], "", wxDefaultPosition, wxSize(320, -1), 0, wxDefaultValidator,
                              std::to_string(editIds[i]));
    grid->Add(edits[i], 1, wxEXPAND);
    auto* browse = new wxButton(&dialog, browseIds[i], "Browse...", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, std::to_string(browseIds[i]));
    grid->Add(browse);
    // The edit field and the index are captured by value, because the loop moves on before a click
    // comes. The picker opens at the folder typed so far, and cancelling it leaves the text as it
    // was.
    browse->Bind(wxEVT_BUTTON, [&dialog, edit = edits[i], labels, i](wxCommandEvent&) {
      wxDirDialog picker(&dialog, labels[i], edit->GetValue());
      if (picker.ShowModal() == wxID_OK) edit->SetValue(picker.GetPath());
    });
  }
  top->Add(grid, 0, wxEXPAND | wxALL, 8);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(&dialog, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "1");
  auto* cancel = new wxButton(&dialog, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "2");
  buttons->Add(ok, 0, wxRIGHT, 6);
  buttons->Add(cancel);
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);
  dialog.SetSizerAndFit(top);
  // Without a ui hook the message is dropped and the code goes on as if it had been shown.
  auto message = [&](const CString& text, UINT style) {
    if (hooks.ui) hooks.ui->MessageBox(text, style, 0);
  };
  // The event is not skipped, so the default closing by OK does not run: the dialog ends just when
  // the check returns 0. Otherwise it stays open after the warning, with both paths still there to
  // correct.
  ok->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
    const std::string first = edits[0]->GetValue().utf8_string(), second = edits[1]->GetValue().utf8_string();
    std::string bad;
    if (const UINT id = CheckCompareFolders(first, second, &bad)) {
      CString text = ToolString(id);
      // Message 324 takes the offending folder as its argument. The format comes from a fresh
      // ToolString call, so the text being written is not also the format being read.
      if (id == 324) text.Format(ToolString(id).GetString(), platform::FromUtf8(bad).c_str());
      message(text, kMbOk | kMbIconWarning);
      return;
    }
    dialog.EndModal(wxID_OK);
  });
  const int answer = dialog.ShowModal();
  if (answer != wxID_OK) return answer;
  // ShowModal has hidden the dialog but not destroyed it, so the fields can still be read here.
  const std::string first = edits[0]->GetValue().utf8_string(), second = edits[1]->GetValue().utf8_string();
  FolderCompareResult result;
  {
    // The inner block ends the busy cursor before a message box can appear.
    wxBusyCursor busy;
    result = RunFolderCompare(first, second, hooks.profileFolder, hooks.programFolder + "/" + kDirdiffLibrary);
  }
  if (!result.written) {
    message(ToolString(325), kMbOk | kMbIconError);
    return answer;
  }
  // The viewer opens for a compare result of 1 alone; other results end without a message once the
  // file is written. If the viewer cannot be started, the user is told, but the return value stays
  // wxID_OK, as it tells how the dialog was closed and not how the compare went.
  if (result.compareResult == 1 && !StartProgram(ViewerCommand(result.resultFile))) {
    CString text;
    text.Format(ToolString(272).GetString(), 0);
    message(text, kMbOk | kMbIconError);
  }
  return answer;
}

int RunFtpTestDialog(wxWindow* owner, const UtilitiesPageHooks& hooks, const CString& host, unsigned port,
                     const CString& user, const CString& password) {
  AliveGuard guard;
  wxDialog dialog(owner, wxID_ANY, "FTP Connection Test", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                  "template165");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, 6, 6);
  grid->AddGrowableCol(1);
  // Adds a label and its edit field as one row of the two-column grid and returns the field, so
  // the handler below can read it.
  auto field = [&](const char* label, unsigned id, const wxString& value, long style) {
    grid->Add(new wxStaticText(&dialog, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    auto* edit = new wxTextCtrl(&dialog, static_cast<int>(id), value, wxDefaultPosition, wxSize(240, -1), style,
                                wxDefaultValidator, std::to_string(id));
    grid->Add(edit, 1, wxEXPAND);
    return edit;
  };
  auto* hostEdit = field("Host:", kFtpHostEdit, DialogText(host), 0);
  // A port of 0 means none was given, so the field starts with 21, the standard FTP port.
  auto* portEdit = field("Port:", kFtpPortEdit, wxString::Format("%u", port ? port : 21u), 0);
  auto* userEdit = field("User name:", kFtpUserEdit, DialogText(user), 0);
  auto* passwordEdit = field("Password:", kFtpPasswordEdit, DialogText(password), wxTE_PASSWORD);
  top->Add(grid, 0, wxEXPAND | wxALL, 8);
  auto* result = new wxStaticText(&dialog, wxID_ANY, "", wxDefaultPosition, wxSize(360, -1), 0, "result");
  top->Add(result, 0, wxLEFT | wxRIGHT, 8);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(&dialog, wxID_OK, "Connect", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "1");
  auto* cancel = new wxButton(&dialog, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "2");
  buttons->Add(ok, 0, wxRIGHT, 6);
  buttons->Add(cancel);
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);
  dialog.SetSizerAndFit(top);
  ok->Bind(wxEVT_BUTTON, [&, alive = guard.alive](wxCommandEvent&) {
    // The values are copied out here because the worker must not read the controls.
    const CString h = Cs(hostEdit->GetValue()), u = Cs(userEdit->GetValue()), p = Cs(passwordEdit->GetValue());
    unsigned long portValue = 0;
    // Text that is not a number, or a number above 65535, falls back to 21: "abc" and "70000" both
    // do, while "2121" is kept.
    if (!portEdit->GetValue().ToULong(&portValue) || portValue > 65535) portValue = 21;
    // Trim changes the string it is called on, so it works on a copy: a host of blanks is refused,
    // while h keeps what was typed.
    if (CString(h).Trim().IsEmpty()) {
      if (hooks.ui) hooks.ui->MessageBox(ToolString(51), kMbOk | kMbIconWarning, 51);
      return;
    }
    ok->SetLabel("Connecting...");
    // Keeps a second test from starting while one runs. The answer handler enables the button
    // again; a return before this point leaves it enabled.
    ok->Disable();
    OffThread<FtpTestOutcome>(
        alive, [h, u, p, portValue] { return RunFtpTest(h, static_cast<unsigned>(portValue), u, p); },
        [ok, result](FtpTestOutcome outcome) {
          // The outcome brings both the message and the button's next label. The dialog stays
          // open, so the user can change a field and connect again.
          result->SetLabel(DialogText(outcome.message));
          ok->SetLabel(DialogText(outcome.buttonText));
          ok->Enable();
        });
  });
  return dialog.ShowModal();
}

}  // namespace vaultdesk::tools
