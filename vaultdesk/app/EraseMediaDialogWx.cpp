// The erase and format dialog (template 180 on SkinForm) over
// CEraseMediaModel: the window draws the model and forwards clicks; the
// drive work runs on the model's worker, and a 500 ms timer lets the model
// follow it, so the window keeps drawing and answering while a disc is
// blanked or formatted.
#include "vaultdesk/app/Accessibility.h"
#include "vaultdesk/app/SkinMessageBox.h"
#include "vaultdesk/app/SmallDialogsWx.h"
#include "vaultdesk/tools/optical/EraseMediaModel.h"

#include "jobdef/document/DeskStrings.h"
#include "platform/optical/Drive.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/radiobut.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <ctime>
#include <functional>
#include <memory>

namespace vaultdesk {
namespace {

using skinform::CSkinForm;

constexpr DWORD kEraseButtonStyle = kControlStyle | BS_OWNERDRAW;

wxPoint EraseAt(CSkinForm& form, int x, int y) { return skinform::ContentPoint(form, x, y); }
wxSize EraseSize(CSkinForm& form, int w, int h) { return skinform::DialogUnitsSize(form, w, h); }

// A static of the skin's with its text wrapped to its width.
skinform::CTVStatic* MakeStatic(CSkinForm& form, int id, const wxString& text, int x, int y, int w, int h) {
  auto* label = new skinform::CTVStatic(&form, id, text, EraseAt(form, x, y), EraseSize(form, w, h));
  label->SetName(std::to_string(id));
  return label;
}
void ShowText(skinform::CTVStatic& label, const CString& text) {
  const wxString value = WxText(text);
  if (label.GetLabel() == value) return;
  const int width = label.GetSize().x;
  label.SetLabel(value);
  label.Wrap(width);
  label.SetSize(width, -1);
}

// The model's message boxes as the application's skinned boxes over the
// dialog, under the application's title. While one is up the timers do not
// step the model (a box opened from a tick would otherwise open another).
class EraseFormHost : public IDialogHost {
 public:
  explicit EraseFormHost(CSkinForm& form) : m_form(form) {}
  int MessageBox(const CString& text, const CString&, UINT style) override {
    // The window shows what the model has (the end text, say) while the box is up.
    if (beforeBox) beforeBox();
    ++m_boxes;
    const int answer = ShowSkinMessageBox(&m_form, text, style, LoadDeskString(57344));
    --m_boxes;
    return answer;
  }
  ULONGLONG Now() override { return static_cast<ULONGLONG>(std::time(nullptr)); }
  // Waits with the window's events handled meanwhile.
  void Wait(DWORD milliseconds, bool busyCursor) override {
    std::unique_ptr<wxBusyCursor> busy(busyCursor ? new wxBusyCursor : nullptr);
    wxStopWatch watch;
    while (watch.Time() < static_cast<long>(milliseconds)) {
      if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
      wxMilliSleep(10);
    }
  }
  bool BoxShown() const { return m_boxes > 0; }
  std::function<void()> beforeBox;

 private:
  CSkinForm& m_form;
  int m_boxes = 0;
};

int RunEraseForm(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* drive,
                 bool keepTrayClosed, bool chooseDrive, CString* chosen) {
  // The compact form is the drive list and the status line only.
  const int buttonsAt = chooseDrive ? 58 : 128;
  OwnedDialogTemplate layout(180, u"Erase media", 240, chooseDrive ? 80 : 150,
                             {{1094, DialogControlKind::Static, u"", 14, 102, 212, 10, kControlStyle, 0},
                              {1, DialogControlKind::DefaultButton, chooseDrive ? u"OK" : u"Erase", 60, buttonsAt, 50, 14,
                               kEraseButtonStyle, 0},
                              {2, DialogControlKind::Button, u"Cancel", 130, buttonsAt, 50, 14, kEraseButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template180");
  EraseFormHost host(form);
  tools::CEraseMediaModel model(host, writers, drive, keepTrayClosed, chooseDrive);

  auto* list = new wxChoice(&form, 1006, EraseAt(form, 10, 10), EraseSize(form, 170, 14), 0, nullptr, 0,
                            wxDefaultValidator, "1006");
  vaultdesk::SetAccessibleName(list, "Drive");
  for (const auto& item : model.Drives()) list->Append(WxText(item.text));
  if (model.Selected() >= 0) list->SetSelection(model.Selected());
  auto* eject = new skinform::CBitmapButtonEx(&form, 1007, "EJECT364", "EJECT365", "EJECT365", "Eject",
                                              EraseAt(form, 186, 9));
  eject->SetName("1007");
  eject->SetToolTip("Eject");
  auto* statusLine = MakeStatic(form, 1185, wxString(), 10, 30, 220, 20);
  auto* warning = MakeStatic(form, 1212, "Erasing removes everything on the medium.", 10, 52, 220, 10);
  warning->SetColorText(Rgb(255, 0, 0));
  // The erase kinds, the bar and the time left in the skin's frame.
  auto* group = new skinform::CTVGroupBox(&form, 1241, "Erase", EraseAt(form, 6, 62), EraseSize(form, 228, 56));
  group->SetName("1241");
  group->SetCatptionTextColor(Rgb(0, 0, 255));
  auto* quick = new wxRadioButton(&form, 1091, "Quick erase", EraseAt(form, 14, 74), EraseSize(form, 100, 12),
                                  wxRB_GROUP, wxDefaultValidator, "1091");
  auto* full = new wxRadioButton(&form, 1092, "Full erase", EraseAt(form, 120, 74), EraseSize(form, 100, 12), 0,
                                 wxDefaultValidator, "1092");
  auto* bar = new skinform::CTVProgressCtrl(&form, 1411, EraseAt(form, 14, 89), EraseSize(form, 212, 10), false,
                                          wxBORDER_SIMPLE);
  bar->SetName("1411");
  // The time left says how far it is; the bar shows no text of its own.
  bar->SetShowText(false);
  // The compact form only picks a drive: nothing there erases.
  for (wxWindow* w : {static_cast<wxWindow*>(quick), static_cast<wxWindow*>(full), static_cast<wxWindow*>(bar),
                      static_cast<wxWindow*>(warning), static_cast<wxWindow*>(group), form.Control<wxWindow>(1094)})
    if (w && chooseDrive) w->Hide();

  wxTimer tick(&form);
  wxTimer status(&form);
  bool ended = false;
  // The window as the model has it; the dialog ends once the model is done.
  auto show = [&] {
    if (ended) return;
    ShowText(*statusLine, model.StatusLine());
    // The time left shows from the start of a run on, and stays at its end.
    const bool ran = model.Working() || model.Done() || model.Failed() || model.Percent() > 0;
    form.SetText(1094, ran ? model.RemainingText() : CString());
    bar->SetPos(model.Percent());
    quick->SetValue(model.Quick());
    full->SetValue(!model.Quick());
    const bool idle = model.ControlsEnabled() && !model.Done();
    for (wxWindow* w : {static_cast<wxWindow*>(list), static_cast<wxWindow*>(eject), form.Control<wxWindow>(1)})
      if (w) w->Enable(idle);
    quick->Enable(idle || (model.Working() && model.Quick()));
    full->Enable(idle || (model.Working() && !model.Quick()));
    if (auto* cancel = form.Control<wxWindow>(2)) cancel->Enable(model.CancelEnabled() && !model.Done());
    if (model.Done()) {
      ended = true;
      tick.Stop();
      status.Stop();
      if (chosen) *chosen = model.ChosenDrive();
      form.EndDialog(model.Result());
    }
  };
  host.beforeBox = [&] {
    if (!model.Done()) show();
  };
  auto cancel = [&] {
    // While the drive works the dialog stays: the drive call cannot be stopped.
    if (host.BoxShown() || !model.OnCancel()) return;
    show();
  };
  list->Bind(wxEVT_CHOICE, [&](wxCommandEvent&) {
    model.OnSelectDrive(list->GetSelection());
    show();
  });
  quick->Bind(wxEVT_RADIOBUTTON, [&](wxCommandEvent&) {
    model.OnQuick();
    show();
  });
  full->Bind(wxEVT_RADIOBUTTON, [&](wxCommandEvent&) {
    model.OnFull();
    show();
  });
  eject->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
    model.OnEject();
    show();
  });
  form.OnButton(1, [&] {
    model.OnOk();
    show();
  });
  form.OnButton(2, cancel);
  // Escape and the close box are Cancel, as the model decides it.
  form.Bind(wxEVT_CHAR_HOOK, [&](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) cancel();
    else e.Skip();
  });
  form.Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent&) { cancel(); });
  form.Bind(wxEVT_TIMER, [&](wxTimerEvent& e) {
    if (host.BoxShown() || ended) return;
    if (&e.GetTimer() == &status) {
      if (model.StatusTimerRunning()) model.OnStatusTimer();
    } else {
      model.OnTick();
    }
    show();
  });
  model.OnInitDialog();
  show();
  tick.Start(static_cast<int>(tools::CEraseMediaModel::kTickMs));
  if (!chooseDrive) status.Start(static_cast<int>(tools::CEraseMediaModel::kStatusPeriodMs));
  // Return answers Erase.
  if (auto* ok = form.Control<wxWindow>(1)) ok->SetFocus();
  const int result = form.DoModal();
  tick.Stop();
  status.Stop();
  return result == skinform::IDOK ? skinform::IDOK : skinform::IDCANCEL;
}

}  // namespace

int RunEraseMediaDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* drive,
                        bool keepTrayClosed) {
  return RunEraseForm(owner, writers, drive, keepTrayClosed, false, nullptr);
}

int RunChooseEraseDriveDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* drive,
                              CString& chosen) {
  chosen.Empty();
  return RunEraseForm(owner, writers, drive, true, true, &chosen);
}

}  // namespace vaultdesk
