/*
 * Runs one modal dialog per function. Except for the folder chooser, each puts its buttons and
 * statics in a template and then adds its input controls or list to the form, placed in dialog
 * units. The handlers are lambdas that work on the function's locals by reference, and a caller's
 * argument is written only on OK. The report dialog also has a loader, which hands its lines to
 * the main thread through a locked queue.
 */
#include "vaultdesk/app/SmallDialogsWx.h"

#include "vaultdesk/app/Accessibility.h"
#include "vaultdesk/app/SkinMessageBox.h"
#include "vaultdesk/shell/EraseMedia.h"
#include "vaultdesk/tools/files/wx/FileToolsWx.h"

#include "platform/host/SystemName.h"
#include "platform/optical/Drive.h"

#include "jobdef/document/DeskStrings.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/dirdlg.h>
#include <wx/gauge.h>
#include <wx/timer.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>
#include <ctime>
#include <memory>
#include <mutex>

namespace vaultdesk {

namespace {

using skinform::CSkinForm;

constexpr DWORD kButtonStyle = kControlStyle | BS_OWNERDRAW;

CString Title() { return LoadDeskString(57344); }

// A dialog of ours: the layout of buttons 1 and 2 and statics, with the
// input controls made by the caller at their places.
using Layout = OwnedDialogTemplate;
using skinform::ContentPoint;
using skinform::DialogUnitsSize;
wxPoint At(CSkinForm& form, int x, int y) { return ContentPoint(form, x, y); }
wxSize Size(CSkinForm& form, int w, int h) { return DialogUnitsSize(form, w, h); }

// The report's lines as a virtual list: appending a batch costs one reset,
// whatever the number of lines.
class ReportLines : public wxDataViewVirtualListModel {
 public:
  ReportLines() : wxDataViewVirtualListModel(0) {}
  void Append(std::vector<CString>& lines) {
    for (const CString& line : lines) m_lines.push_back(WxText(line));
    // The lines must be in the vector first, as the view may ask for rows as soon as it hears the
    // new count.
    Reset(static_cast<unsigned>(m_lines.size()));
  }
  unsigned GetCount() const override { return static_cast<unsigned>(m_lines.size()); }
  unsigned GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned) const override { return "string"; }
  void GetValueByRow(wxVariant& value, unsigned row, unsigned) const override {
    // A row past the end reads as empty instead of reaching outside the vector.
    value = row < m_lines.size() ? m_lines[row] : wxString();
  }
  // False turns down an edit; the report can only be read.
  bool SetValueByRow(const wxVariant&, unsigned, unsigned) override { return false; }

 private:
  std::vector<wxString> m_lines;
};

}  // namespace

// Asks for a user name and a password. `pair` takes the new values together, once the check has
// passed, so after a refused OK followed by Cancel it is still as it came.
int RunInfoPairDialog(wxWindow* owner, InfoPairModel& pair) {
  Layout layout(1401, u"Log on", 200, 110,
                {{1406, DialogControlKind::Static, u"", 10, 8, 180, 10, kControlStyle, 0},
                 {kNoControlId, DialogControlKind::Static, u"User name:", 10, 24, 60, 10, kControlStyle, 0},
                 {kNoControlId, DialogControlKind::Static, u"Password:", 10, 44, 60, 10, kControlStyle, 0},
                 {1, DialogControlKind::DefaultButton, u"OK", 40, 88, 50, 14, kButtonStyle, 0},
                 {2, DialogControlKind::Button, u"Cancel", 110, 88, 50, 14, kButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template1401");
  CString label;
  // A value of "nas1" reads "Machine : nas1".
  label.Format(u"%s : %s", u"Machine", pair.valueText.GetString());
  form.SetText(1406, label);
  auto* user = new wxTextCtrl(&form, 1402, WxText(pair.userName), At(form, 72, 22), Size(form, 118, 12), 0,
                              wxDefaultValidator, "1402");
  // The password is typed masked and never filled in from storage.
  auto* password = new wxTextCtrl(&form, 1403, "", At(form, 72, 42), Size(form, 118, 12), wxTE_PASSWORD,
                                  wxDefaultValidator, "1403");
  auto* remember = new wxCheckBox(&form, 1408, "Remember the user name and password", At(form, 10, 62),
                                  Size(form, 180, 12), 0, wxDefaultValidator, "1408");
  // Any value but 0 ticks the box; OK stores 1 or 0.
  remember->SetValue(pair.remember != 0);
  SetAccessibleName(user, "User name");
  SetAccessibleName(password, "Password");
  user->SetFocus();
  form.OnButton(1, [&] {
    // The check runs on a copy, so a refused name never reaches `pair`.
    InfoPairModel next = pair;
    next.userName = CString(user->GetValue().utf8_string().c_str());
    // A result other than 0 is the number of the string to show; the dialog then stays open with
    // the focus back on the name.
    if (UINT message = next.CheckOk()) {
      ShowSkinMessageBox(&form, LoadDeskString(message), 0, Title());
      user->SetFocus();
      return;
    }
    pair.userName = next.userName;
    pair.password = CString(password->GetValue().utf8_string().c_str());
    pair.remember = remember->GetValue() ? 1 : 0;
    form.EndDialog(skinform::IDOK);
  });
  return form.DoModal();
}

namespace {
constexpr int kIdAboutSystem = 1171;
}  // namespace

// The statics are empty in the template and get their text here, so the same layout serves
// whatever title, version and home page the caller gives.
int RunAboutDialog(wxWindow* owner, const CString& caption, const CString& softwareTitle, const CString& version,
                   const CString& homePage, const std::string& programFolder) {
  // The system's line may take two lines; the buttons sit below it.
  Layout layout(100, u"About", 220, 110,
                {{1170, DialogControlKind::Static, u"", 10, 10, 200, 12, kControlStyle, 0},
                 {1139, DialogControlKind::Static, u"", 10, 28, 200, 10, kControlStyle, 0},
                 {kIdAboutSystem, DialogControlKind::Static, u"", 10, 62, 200, 20, kControlStyle, 0},
                 {1, DialogControlKind::DefaultButton, u"OK", 50, 88, 50, 14, kButtonStyle, 0},
                 {1084, DialogControlKind::Button, u"File versions...", 110, 88, 60, 14, kButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template100");
  form.SetTitle(WxText(caption));
  form.SetText(1170, softwareTitle);
  // String 38 goes before the version with a space between them: if it reads "Version", then "5.2"
  // gives "Version 5.2".
  CString line = LoadDeskString(38);
  line += u" ";
  line += version;
  form.SetText(1139, line);
  if (auto* title = form.Control<wxWindow>(1170)) {
    title->SetFont(title->GetFont().Bold());
    title->SetName("1170");
  }
  if (auto* versionLine = form.Control<wxWindow>(1139)) versionLine->SetName("1139");
  // The system the program runs on, in its own words.
  form.SetText(kIdAboutSystem, u"For Linux: " + platform::SystemDescription());
  if (auto* system = form.Control<wxWindow>(kIdAboutSystem)) system->SetName("system");
  auto* link = new skinform::CTVHyperLink(&form, 1217, WxText(homePage), WxText(homePage), At(form, 10, 46),
                                          Size(form, 200, 12));
  link->SetName("1217");
  vaultdesk::SetAccessibleName(link, WxText(homePage));
  form.OnButton(1, [&] { form.EndDialog(skinform::IDOK); });
  if (auto* versions = form.Control<wxWindow>(1084)) versions->SetName("1084");
  // The versions of the program's own files, over the About box.
  form.OnButton(1084, [&] {
    // The title and the version in one line, such as "Desk 5.2", for the dialog of file versions.
    CString titleLine = softwareTitle;
    titleLine += u" ";
    titleLine += version;
    tools::RunFileVersionsDialog(&form, programFolder, titleLine);
  });
  // Return answers OK, not the link.
  if (auto* ok = form.Control<wxWindow>(1)) ok->SetFocus();
  return form.DoModal();
}

// The name is typed freely or built from three parts. The model holds the state and the controls
// show it: a radio button or a choice changes the model first, and `sync` then copies the model to
// the controls. On OK the model checks the name and is given `chosen` to fill.
int RunBackupFileNameDialog(wxWindow* owner, const CString& computerName, const CString& preset, CString& chosen) {
  Layout layout(5931, u"Backup file name", 220, 110,
                {{1, DialogControlKind::DefaultButton, u"OK", 50, 88, 50, 14, kButtonStyle, 0},
                 {2, DialogControlKind::Button, u"Cancel", 120, 88, 50, 14, kButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template5931");
  // Read once, so the model is given the time at which the dialog opened, not the time of OK.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  BackupFileNameModel model(computerName, local);
  // Given to the model before the first OnRadio and `sync`, the steps that fill the edit.
  model.presetName = preset;
  auto* free = new wxRadioButton(&form, 5893, "Type a name", At(form, 10, 8), Size(form, 100, 12), wxRB_GROUP,
                                 wxDefaultValidator, "5893");
  auto* built = new wxRadioButton(&form, 5894, "Build the name from", At(form, 10, 26), Size(form, 100, 12), 0,
                                  wxDefaultValidator, "5894");
  const wxArrayString parts = wxSplit("Computer name,Date,Time", ',');
  std::array<wxChoice*, 3> combos{};
  for (int i = 0; i < 3; ++i) {
    // The ids run from 5842 to 5844 and the left edges are 10, 78 and 146: boxes 64 units wide
    // with 4 between them.
    combos[static_cast<size_t>(i)] = new wxChoice(&form, 5842 + i, At(form, 10 + i * 68, 42), Size(form, 64, 14), parts,
                                                  0, wxDefaultValidator, wxString::Format("%d", 5842 + i));
    combos[static_cast<size_t>(i)]->SetSelection(i);
  }
  auto* edit = new wxTextCtrl(&form, 5845, "", At(form, 10, 64), Size(form, 200, 12), 0, wxDefaultValidator, "5845");
  SetAccessibleName(edit, "Backup file name");
  // Copies the model to the controls. SetSelection and ChangeValue send no events, so this cannot
  // set off the handlers that call it. Either the edit or the three boxes can be used, not both.
  auto sync = [&] {
    for (int i = 0; i < 3; ++i) combos[static_cast<size_t>(i)]->SetSelection(model.Part(i));
    for (wxChoice* c : combos) c->Enable(!model.freeName);
    edit->Enable(model.freeName);
    edit->ChangeValue(WxText(model.editText));
  };
  free->SetValue(true);
  // The dialog starts with a typed name. Setting the radio button from code sends no event, so the
  // model has to be told as well.
  model.OnRadio(true);
  sync();
  free->Bind(wxEVT_RADIOBUTTON, [&](wxCommandEvent&) { model.OnRadio(true); sync(); });
  built->Bind(wxEVT_RADIOBUTTON, [&](wxCommandEvent&) { model.OnRadio(false); sync(); });
  // `i` is captured by value, since the loop variable is gone by the time an event comes.
  for (int i = 0; i < 3; ++i)
    combos[static_cast<size_t>(i)]->Bind(wxEVT_CHOICE, [&, i](wxCommandEvent& e) {
      model.Select(i, e.GetSelection());
      sync();
    });
  form.OnButton(1, [&] {
    // The edit has no handler of its own, so the typed text has to be fetched before the check.
    model.editText = CString(edit->GetValue().utf8_string().c_str());
    if (UINT message = model.CheckOk(chosen)) {
      ShowSkinMessageBox(&form, LoadDeskString(message), 0, Title());
      edit->SetFocus();
      return;
    }
    form.EndDialog(skinform::IDOK);
  });
  return form.DoModal();
}

// On OK `choice` becomes 0 for Back up, 1 for Restore or 2 for Migrate backup sets; Cancel leaves
// it alone.
int RunNewTaskDialog(wxWindow* owner, int& choice) {
  Layout layout(5945, u"New task", 160, 90,
                {{1, DialogControlKind::DefaultButton, u"OK", 20, 68, 50, 14, kButtonStyle, 0},
                 {2, DialogControlKind::Button, u"Cancel", 90, 68, 50, 14, kButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template5945");
  std::array<wxRadioButton*, 3> radios{};
  const char* labels[3] = {"Back up", "Restore", "Migrate backup sets"};
  // Only the first button starts a group. The other two join it, so turning one on turns the
  // others off.
  for (int i = 0; i < 3; ++i)
    radios[static_cast<size_t>(i)] = new wxRadioButton(&form, 5942 + i, labels[i], At(form, 12, 8 + i * 18),
                                                       Size(form, 136, 12), i == 0 ? wxRB_GROUP : 0,
                                                       wxDefaultValidator, wxString::Format("%d", 5942 + i));
  radios[0]->SetValue(true);
  radios[0]->SetFocus();
  form.OnButton(1, [&] {
    for (int i = 0; i < 3; ++i)
      if (radios[static_cast<size_t>(i)]->GetValue()) choice = i;
    form.EndDialog(skinform::IDOK);
  });
  return form.DoModal();
}

// On OK `choice` becomes 1 to add to the disc or 2 to erase it first; Cancel leaves it alone.
int RunEraseChoiceDialog(wxWindow* owner, int& choice) {
  Layout layout(9003, u"The disc holds data", 180, 76,
                {{1, DialogControlKind::DefaultButton, u"OK", 30, 54, 50, 14, kButtonStyle, 0},
                 {2, DialogControlKind::Button, u"Cancel", 100, 54, 50, 14, kButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template9003");
  auto* append = new wxRadioButton(&form, 1358, "Add the backup to the disc", At(form, 12, 10), Size(form, 156, 12),
                                   wxRB_GROUP, wxDefaultValidator, "1358");
  // No pointer is kept: the form owns the button, and in a group of two, the first being off means
  // that this one is on.
  new wxRadioButton(&form, 1359, "Erase the disc first", At(form, 12, 28), Size(form, 156, 12), 0, wxDefaultValidator,
                    "1359");
  // Adding is chosen at the start, so a plain OK does not ask for the disc to be erased.
  append->SetValue(true);
  form.OnButton(1, [&] {
    choice = append->GetValue() ? 1 : 2;
    form.EndDialog(skinform::IDOK);
  });
  return form.DoModal();
}

// Opens before the report is fully read and lets the lines follow in batches. The order on the way
// out matters: the loader stops, then the queue is marked dead, and only then do the list's model
// and the form go away.
int RunReportDialog(wxWindow* owner, const std::string& report) {
  Layout layout(840, u"Report", 320, 220,
                {{1, DialogControlKind::DefaultButton, u"OK", 135, 200, 50, 14, kButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template840");
  auto* list = new wxDataViewCtrl(&form, 6025, At(form, 8, 6), Size(form, 304, 188), wxDV_ROW_LINES,
                                  wxDefaultValidator);
  list->SetName("6025");
  // The list takes a reference of its own, and this pointer holds another until the function
  // returns.
  wxObjectDataPtr<ReportLines> model(new ReportLines);
  list->AssociateModel(model.get());
  // Only the file name goes in the heading: "/tmp/a/run.txt" gives "run.txt", and a path with no
  // slash is shown whole.
  const size_t slash = report.rfind('/');
  list->AppendTextColumn("Report Name: " + wxString::FromUTF8(slash == std::string::npos ? report : report.substr(slash + 1)),
                         0, wxDATAVIEW_CELL_INERT, 1000);
  SetAccessibleName(list, "Report");
  // The loader's batches reach the list on the main thread; once the
  // dialog is gone, the loader has been joined and nothing arrives.
  // Batches wait in one queue; one pending call moves whatever has come
  // into the list, so the list is reset once per turn of the main loop,
  // not once per batch.
  struct Queue {
    // Held for each use of the other three fields, which the loader and the main thread share.
    std::mutex m;
    std::vector<CString> lines;
    // True while a call is pending; a batch that comes then only adds its lines.
    bool scheduled = false;
    // Cleared on the way out, so that a call which still runs afterwards leaves the list alone.
    bool alive = true;
  };
  // Shared by the function, the loader's callback and the pending call, so the queue lasts as long
  // as the last of them.
  auto queue = std::make_shared<Queue>();
  {
    ReportLines* lines = model.get();
    ReportLoader loader(
        report,
        [&form, lines, queue](std::vector<CString>&& batch) {
          std::lock_guard<std::mutex> lock(queue->m);
          queue->lines.insert(queue->lines.end(), std::make_move_iterator(batch.begin()),
                              std::make_move_iterator(batch.end()));
          // Batches of 50 and 30 lines that come before the main loop turns make one call, which
          // appends 80.
          if (queue->scheduled) return;
          queue->scheduled = true;
          form.CallAfter([lines, queue] {
            std::vector<CString> taken;
            {
              std::lock_guard<std::mutex> lock(queue->m);
              // Swapped out under the lock and appended outside it, so the loader does not wait
              // while the list is reset.
              taken.swap(queue->lines);
              // Cleared under the same lock as the swap: a batch that comes later schedules a new
              // call, and no line is left behind in the queue.
              queue->scheduled = false;
              if (!queue->alive) return;
            }
            lines->Append(taken);
          });
        },
        {});
    form.OnButton(1, [&] { form.EndDialog(skinform::IDOK); });
    const int result = form.DoModal();
    // Stopped while the form and the queue still exist, since the callback uses both.
    loader.Stop();
    {
      std::lock_guard<std::mutex> lock(queue->m);
      // A call already pending holds a bare pointer to the model, which this flag keeps it from
      // using.
      queue->alive = false;
    }
    return result;
  }
}

// Returns true and changes `path` only when a folder was chosen. The incoming `path` is the folder
// to start in; an empty one leaves the start to the dialog.
bool BrowseForFolder(wxWindow* owner, std::string& path) {
  const CString title = LoadDeskString(143);
  // Fixed words stand in when string 143 comes back empty.
  wxDirDialog dialog(owner, title.IsEmpty() ? wxString("Choose a folder") : WxText(title),
                     path.empty() ? wxString() : wxString::FromUTF8(path), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return false;
  path = dialog.GetPath().utf8_string();
  return true;
}

}  // namespace vaultdesk
