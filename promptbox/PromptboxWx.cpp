/*
 * Shows the prompt windows with wxWidgets, while models decide what the question dialogs and drive
 * windows say and when they end. Question dialogs run modally and close through EndModal with the
 * model's result. The two drive windows are shown non-modally and run an event loop of their own
 * until the model reports Done(). Handlers and timers pass events to the model, and a refresh
 * copies its state to the controls. m_refresh holds the open drive window's refresh, so that Wait
 * can repaint it while the model is busy; it must be cleared before the window goes.
 */
#include "promptbox/PromptboxWx.h"

#include "resources/promptbox/PromptboxLayouts.h"
#include "skinform/wx/LayoutDialog.h"

#include <wx/activityindicator.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/wx.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

namespace {

wxString Wx(const CString& text) { return WxText(text); }

// The toolkit's window calls, found in the running process (the toolkit is
// loaded with wxWidgets; its headers are not needed for a few calls).
// The window manager's frame counts: a window fits when its frame does.
void FitToolkitWindow(void* window, const wxRect& area) {
  // The four ints match GdkRectangle, which gdk_window_get_frame_extents fills through the
  // pointer, so their order and type must stay.
  struct FrameRect {
    int x, y, width, height;
  };
  using GetSize = void (*)(void*, int*, int*);
  using Resize = void (*)(void*, int, int);
  using Move = void (*)(void*, int, int);
  using GetWindow = void* (*)(void*);
  using FrameExtents = void (*)(void*, FrameRect*);
  // Looked up once per process. A call that is not found stays null; without one of the first
  // three the window is left as it is.
  static const auto getSize = reinterpret_cast<GetSize>(::dlsym(RTLD_DEFAULT, "gtk_window_get_size"));
  static const auto resize = reinterpret_cast<Resize>(::dlsym(RTLD_DEFAULT, "gtk_window_resize"));
  static const auto move = reinterpret_cast<Move>(::dlsym(RTLD_DEFAULT, "gtk_window_move"));
  static const auto getWindow = reinterpret_cast<GetWindow>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  static const auto frameExtents =
      reinterpret_cast<FrameExtents>(::dlsym(RTLD_DEFAULT, "gdk_window_get_frame_extents"));
  if (!window || !getSize || !resize || !move) return;
  int width = 0, height = 0;
  getSize(window, &width, &height);
  int extraWidth = 0, extraHeight = 0;  // the frame around the window's own size
  // Without the frame calls this stands in for the real frame: at the corner of the area, where
  // the clamping below moves nothing.
  FrameRect frame{area.x, area.y, width, height};
  if (getWindow && frameExtents)
    if (void* gdkWindow = getWindow(window)) {
      frameExtents(gdkWindow, &frame);
      // A window 800 wide in a frame 810 wide gives 10; a frame reported smaller than the window
      // counts as 0.
      extraWidth = std::max(0, frame.width - width);
      extraHeight = std::max(0, frame.height - height);
    }
  if (width + extraWidth <= area.width && height + extraHeight <= area.height) {
    // Small enough; a window manager may still have placed part of it off
    // the screen.
    const int x = std::clamp(frame.x, area.x, area.x + area.width - frame.width);
    // The size test above keeps clamp's lower bound from exceeding its upper one, which would be
    // undefined. On an area from 0 to 768 a frame 500 high at y 400 moves up to 268.
    const int y = std::clamp(frame.y, area.y, area.y + area.height - frame.height);
    if (x != frame.x || y != frame.y) move(window, x, y);
    return;
  }
  // Cuts a side down to nine tenths of the area less the frame, and leaves a shorter side alone:
  // an area 1000 wide with 10 of frame gives at most 890.
  width = std::min(width, area.width * 9 / 10 - extraWidth);
  height = std::min(height, area.height * 9 / 10 - extraHeight);
  resize(window, width, height);
  move(window, area.x + (area.width - width - extraWidth) / 2, area.y + (area.height - height - extraHeight) / 2);
}

std::unique_ptr<CLayoutDialog> MakeDialog(UINT templateId, long extraStyle = 0) {
  // Null for an unknown template; the Run methods turn that into -1 or false before they touch the
  // model.
  const DialogTemplate* layout = FindPromptboxTemplate(templateId);
  if (!layout) return nullptr;
  return std::make_unique<CLayoutDialog>(*layout, extraStyle);
}

// The buttons of a message-box style, in order, with their Windows ids.
std::vector<std::pair<int, wxString>> ButtonsOf(UINT style) {
  switch (style & msgbox::kTypeMask) {
    case msgbox::kOkCancel: return {{msgbox::kIdOk, "OK"}, {msgbox::kIdCancel, "Cancel"}};
    case msgbox::kAbortRetryIgnore:
      return {{msgbox::kIdAbort, "&Abort"}, {msgbox::kIdRetry, "&Retry"}, {msgbox::kIdIgnore, "&Ignore"}};
    case msgbox::kYesNoCancel: return {{msgbox::kIdYes, "&Yes"}, {msgbox::kIdNo, "&No"}, {msgbox::kIdCancel, "Cancel"}};
    case msgbox::kYesNo: return {{msgbox::kIdYes, "&Yes"}, {msgbox::kIdNo, "&No"}};
    case msgbox::kRetryCancel: return {{msgbox::kIdRetry, "&Retry"}, {msgbox::kIdCancel, "Cancel"}};
    case msgbox::kCancelTryContinue:
      return {{msgbox::kIdCancel, "Cancel"}, {msgbox::kIdTryAgain, "&Try Again"}, {msgbox::kIdContinue, "&Continue"}};
    default: return {{msgbox::kIdOk, "OK"}};
  }
}

}  // namespace

int CWxPromptViews::MessageBox(const CString& text, const CString& caption, UINT style) {
  const bool topmost = (style & (msgbox::kTopmost | msgbox::kSetForeground)) != 0;
  wxDialog box(nullptr, wxID_ANY, Wx(caption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | (topmost ? wxSTAY_ON_TOP : 0));
  box.SetName("messagebox");
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  wxArtID art;
  switch (style & msgbox::kIconMask) {
    case msgbox::kIconStop: art = wxART_ERROR; break;
    case msgbox::kIconQuestion: art = wxART_QUESTION; break;
    case msgbox::kIconExclamation: art = wxART_WARNING; break;
    case msgbox::kIconInformation: art = wxART_INFORMATION; break;
    default: break;
  }
  if (!art.empty()) row->Add(new wxStaticBitmap(&box, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX)), 0, wxALL, 10);
  // The text is wrapped to two thirds of the screen's width at most; a text
  // taller than the screen leaves room for the buttons and scrolls.
  const wxRect area = WorkArea(nullptr);
  auto* scroll = new wxScrolledWindow(&box, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  scroll->SetName("messagetext");
  auto* label = new wxStaticText(scroll, wxID_ANY, Wx(text));
  // Wrapped before it is measured, as the height depends on the width. An area 1920 wide gives
  // 1920 * 2 / 3 - 80 = 1200, and a narrow one no less than 200.
  label->Wrap(std::max(200, area.width * 2 / 3 - 80));
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(label, 0, wxALL, 0);
  scroll->SetSizer(inner);
  const wxSize textSize = label->GetBestSize();
  // On an area 768 high the text gets up to 608; the rest is left for the title, the buttons and
  // the margins.
  const int roomy = std::max(80, area.height - 160);
  const bool scrolls = textSize.y > roomy;
  scroll->SetMinSize(wxSize(textSize.x + (scrolls ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X) + 4 : 0),
                            std::min(textSize.y, roomy)));
  scroll->SetVirtualSize(textSize);
  scroll->SetScrollRate(0, scrolls ? 10 : 0);
  row->Add(scroll, 1, wxALL | wxALIGN_CENTER_VERTICAL, 10);
  column->Add(row, 1, wxEXPAND);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  const auto list = ButtonsOf(style);
  size_t defaultIndex = (style & msgbox::kDefButtonMask) == msgbox::kDefButton2 ? 1
                        : (style & msgbox::kDefButtonMask) == msgbox::kDefButton3 ? 2 : 0;
  // A style can ask for the third button on a box that has two; the first is used then.
  if (defaultIndex >= list.size()) defaultIndex = 0;
  int answer = 0;
  bool hasCancel = false;
  for (size_t i = 0; i < list.size(); ++i) {
    auto* b = new wxButton(&box, wxID_ANY, list[i].second);
    b->SetName(wxString::Format("%d", list[i].first));
    const int id = list[i].first;
    b->Bind(wxEVT_BUTTON, [&box, &answer, id](wxCommandEvent&) {
      answer = id;
      box.EndModal(id);
    });
    if (i == defaultIndex) {
      b->SetDefault();
      b->SetFocus();
    }
    hasCancel = hasCancel || id == msgbox::kIdCancel;
    buttons->Add(b, 0, wxALL, 5);
  }
  column->Add(buttons, 0, wxALIGN_CENTER | wxBOTTOM, 5);
  box.SetSizerAndFit(column);
  FitToScreen(box);
  // Esc and the close box give Cancel where there is one, OK on a box with OK alone.
  const int escape = hasCancel ? msgbox::kIdCancel : list.size() == 1 ? list[0].first : 0;
  // Esc is left to the handler below, which sets answer before it ends the box.
  box.SetEscapeId(wxID_NONE);
  box.Bind(wxEVT_CHAR_HOOK, [&box, &answer, escape](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE && escape != 0) {
      answer = escape;
      box.EndModal(escape);
      return;
    }
    e.Skip();
  });
  box.Bind(wxEVT_CLOSE_WINDOW, [&box, &answer, escape](wxCloseEvent& e) {
    // A box such as Yes/No has no answer that the close box could stand for, so it stays open
    // until a button is pressed.
    if (escape == 0) {
      e.Veto();
      return;
    }
    answer = escape;
    box.EndModal(escape);
  });
  if (style & msgbox::kSetForeground) {
    box.Show();
    box.Raise();
  }
  box.ShowModal();
  return answer;
}

// Whole seconds, not milliseconds: the difference of two calls is a number of seconds.
ULONGLONG CWxPromptViews::Now() { return static_cast<ULONGLONG>(std::time(nullptr)); }

void CWxPromptViews::Wait(DWORD milliseconds, bool busyCursor) {
  // The window keeps drawing meanwhile, but no timer or input reaches the
  // model that is waiting.
  if (m_refresh) m_refresh();
  std::unique_ptr<wxBusyCursor> cursor(busyCursor ? new wxBusyCursor : nullptr);
  wxStopWatch watch;
  while (watch.Time() < static_cast<long>(milliseconds)) {
    // Handles interface events and leaves the others queued. With no active loop the wait is a
    // plain sleep in steps of 20 ms.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
    wxMilliSleep(20);
  }
}

bool CWxPromptViews::OpenFile(const CString& title, const std::string& initialPath, std::string& chosen) {
  wxString folder, name;
  if (!initialPath.empty()) {
    const size_t slash = initialPath.rfind('/');
    // "/data/old/a.iso" opens the folder "/data/old" with the name "a.iso"; a name without a slash
    // gives an empty folder.
    folder = wxString::FromUTF8(initialPath.substr(0, slash == std::string::npos ? 0 : slash).c_str());
    name = wxString::FromUTF8(initialPath.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
  }
  wxFileDialog dialog(nullptr, Wx(title), folder, name, "*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  dialog.SetName("filedialog");
  // The toolkit's chooser asks for more height than a small screen has:
  // it gets at most the work area, and its list scrolls.
  // The toolkit's chooser sizes itself once shown, taller than a small
  // screen, and the wrapper's own sizing does not reach it: its window is
  // cut to the work area through the toolkit (its list scrolls), for a
  // while, as the chooser may size itself late.
  const wxRect area = WorkArea(nullptr);
  wxTimer fit;
  int looks = 0;
  // Looks every 100 ms, ten times, so for about one second, from the dialog's own modal loop. The
  // handler uses dialog and area by reference, so fit must not outlive them.
  fit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    FitToolkitWindow(dialog.GetHandle(), area);
    if (++looks >= 10) fit.Stop();
  });
  fit.Start(100);
  if (dialog.ShowModal() != wxID_OK) return false;
  chosen = dialog.GetPath().utf8_string();
  return true;
}

namespace {

// The two count-down dialogs: a text refreshed every second, OK and Cancel.
template <class Model, class TextOf>
int RunCountDown(Model& model, UINT templateId, int textId, UINT timerId, TextOf textOf) {
  auto dialog = MakeDialog(templateId);
  if (!dialog) return -1;
  model.OnInitDialog();
  dialog->SetText(textId, textOf(model));
  wxTimer timer;
  // EndModal is allowed only while ShowModal runs, hence the IsModal test. The result stays in the
  // model, and the function returns it from there.
  auto finishIfEnded = [&] {
    if (model.Ended() && dialog->IsModal()) dialog->EndModal(model.Result());
  };
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    model.OnTimer(timerId);
    dialog->SetText(textId, textOf(model));
    finishIfEnded();
  });
  dialog->OnButton(1, [&] { model.OnOK(); finishIfEnded(); });
  dialog->OnButton(2, [&] { model.OnCancel(); finishIfEnded(); });
  dialog->SetEscapeId(wxID_NONE);
  // Esc and the close box both go to OnCancel, and the close event is not passed on, so the dialog
  // closes only once the model has ended.
  dialog->Bind(wxEVT_CHAR_HOOK, [&](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) { model.OnCancel(); finishIfEnded(); return; }
    e.Skip();
  });
  dialog->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent&) { model.OnCancel(); finishIfEnded(); });
  timer.Start(1000);
  dialog->Show();
  dialog->Raise();
  dialog->ShowModal();
  // Stopped before OnDestroy, so that no tick reaches a model that has been taken down.
  timer.Stop();
  if constexpr (requires { model.OnDestroy(); }) model.OnDestroy();
  return model.Result();
}

}  // namespace

int CWxPromptViews::RunTimerClose(DlgTimerClose& model) {
  return RunCountDown(model, DlgTimerClose::kTemplate, DlgTimerClose::kNotice, DlgTimerClose::kTimerId,
                      [](const DlgTimerClose& m) { return m.Notice(); });
}

int CWxPromptViews::RunOverwriteWarning(COverwriteWarningDlg& model) {
  return RunCountDown(model, COverwriteWarningDlg::kTemplate, COverwriteWarningDlg::kSeconds,
                      COverwriteWarningDlg::kTimerId, [](const COverwriteWarningDlg& m) { return m.SecondsText(); });
}

int CWxPromptViews::RunOverwriteOptions(COverwriteOptionsDlg& model) {
  auto dialog = MakeDialog(COverwriteOptionsDlg::kTemplate);
  if (!dialog) return -1;
  model.OnInitDialog();
  dialog->SetText(COverwriteOptionsDlg::kQuestion, model.Question());
  // The Cancel button, Esc and the close box all press 2, so the model sees one kind of cancel.
  auto press = [&](int id) {
    model.OnButton(id);
    if (model.Ended() && dialog->IsModal()) dialog->EndModal(model.Result());
  };
  for (int id : {COverwriteOptionsDlg::kAppend, COverwriteOptionsDlg::kOverwrite, 2})
    dialog->OnButton(id, [&press, id] { press(id); });
  dialog->SetEscapeId(wxID_NONE);
  dialog->Bind(wxEVT_CHAR_HOOK, [&](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) { press(2); return; }
    e.Skip();
  });
  dialog->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent&) { press(2); });
  dialog->Show();
  dialog->Raise();
  dialog->ShowModal();
  return model.Result();
}

bool CWxPromptViews::RunEraseWindow(CPromptEraseDlg& model) {
  auto dialog = MakeDialog(CPromptEraseDlg::kTemplate);
  if (!dialog) return false;
  // Shows the whole state, whatever changed. Setting the radio buttons and the gauge from code
  // sends no event, so nothing calls back into the model. The pointer tests skip a control that
  // the window does not have.
  auto refresh = [&] {
    dialog->SetText(CPromptEraseDlg::kMediumLine, model.MediumLine());
    dialog->SetText(1094, model.RemainingText());
    for (int id : {1093, 1094, 1202})
      if (auto* w = dialog->Control<wxWindow>(id)) w->Show(model.RemainingShown());
    for (int id : {1, 2, 1006, 1091, 1092})
      if (auto* w = dialog->Control<wxWindow>(id)) w->Enable(model.ControlsEnabled());
    if (auto* quick = dialog->Control<wxRadioButton>(1091)) quick->SetValue(model.Quick());
    if (auto* full = dialog->Control<wxRadioButton>(1092)) full->SetValue(!model.Quick());
    if (auto* bar = dialog->Control<wxGauge>(1010)) bar->SetValue(model.ProgressPosition());
    dialog->Update();
  };
  // Set before OnInitDialog, so that a Wait inside the model can already redraw. It refers to
  // local variables of this call and has to be cleared before they go.
  m_refresh = refresh;
  model.OnInitDialog();
  if (auto* list = dialog->Control<wxChoice>(1006)) {
    // The entries keep the order of Drives(), so the position selected in the list is the index
    // that OnSelectDrive takes.
    for (const auto& entry : model.Drives()) list->Append(Wx(entry.text));
    if (!model.Drives().empty()) list->SetSelection(model.SelectedIndex());
    list->Bind(wxEVT_CHOICE, [&, list](wxCommandEvent&) {
      model.OnSelectDrive(list->GetSelection());
      refresh();
    });
  }
  dialog->OnButton(1007, [&] { model.OnEject(); });
  dialog->OnButton(1, [&] { model.Start(); refresh(); });
  // The model decides whether closing ends the erase; the check timer then notices Done() and
  // leaves the loop.
  dialog->OnButton(2, [&] { model.OnClose(); });
  if (auto* quick = dialog->Control<wxRadioButton>(1091))
    quick->Bind(wxEVT_RADIOBUTTON, [&](wxCommandEvent&) { model.OnQuick(); refresh(); });
  if (auto* full = dialog->Control<wxRadioButton>(1092))
    full->Bind(wxEVT_RADIOBUTTON, [&](wxCommandEvent&) { model.OnFull(); refresh(); });
  dialog->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent&) { model.OnClose(); });
  refresh();
  dialog->Show();
  dialog->Raise();
  // Lets the window draw itself before Start, which may keep this thread for a while.
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
  model.Start();
  refresh();

  wxGUIEventLoop loop;
  wxTimer poll;
  poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    model.OnPollTimer();
    refresh();
    if (model.Done()) loop.Exit();
  });
  wxTimer check;  // ends the loop once a button or the close box ended the erase
  // Looks every 200 ms, so an ended erase closes the window without waiting for the next
  // five-second poll.
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (model.Done()) loop.Exit();
  });
  // Start may already have ended the erase; the loop is skipped then, as no timer would be running
  // to end it.
  if (!model.Done()) {
    poll.Start(CPromptEraseDlg::kPollPeriodMs);
    check.Start(200);
    loop.Run();
  }
  poll.Stop();
  check.Stop();
  m_refresh = nullptr;
  model.OnDestroy();
  // Destroy has the toolkit delete the window later, so the pointer gives it up; deleting it here
  // as well would free it twice.
  dialog->Destroy();
  dialog.release();
  return true;
}

bool CWxPromptViews::RunFormatWindow(imgcore::CDiscFormatDlg& model) {
  auto dialog = MakeDialog(imgcore::CDiscFormatDlg::kTemplate);
  if (!dialog) return false;
  auto refresh = [&] {
    dialog->SetText(1032, model.StatusText());
    dialog->SetText(1159, model.ElapsedText());
    if (auto* bar = dialog->Control<wxGauge>(1010)) bar->SetValue(static_cast<int>(model.CurrentPercent()));
    if (auto* cancel = dialog->Control<wxWindow>(2)) cancel->Enable(model.CancelEnabled());
    dialog->Update();
  };
  m_refresh = refresh;
  if (auto* animation = dialog->Control<wxActivityIndicator>(1009)) {
    animation->Show((model.AnimationStyle() & 0x10000000) != 0);
    animation->Start();
  }
  wxGUIEventLoop loop;
  // Ends the loop only if the model has ended after the cancel; otherwise the window stays and the
  // ticks go on.
  auto cancel = [&] {
    model.OnCancel();
    if (model.Done()) loop.Exit();
  };
  dialog->OnButton(2, cancel);
  dialog->SetEscapeId(wxID_NONE);
  dialog->Bind(wxEVT_CHAR_HOOK, [&](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) { cancel(); return; }
    e.Skip();
  });
  dialog->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& e) {
    // The close box acts as the Cancel button; the veto keeps the window until the model has
    // ended.
    e.Veto();
    cancel();
  });
  dialog->Show();
  dialog->Raise();
  // Comes after Show, unlike in the erase window, so the window is already up while the model
  // starts. The model may be done when this returns, and then neither the timer nor the loop is
  // started.
  model.OnInitDialog();
  refresh();
  wxTimer tick;
  tick.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    model.OnTick();
    refresh();
    if (model.Done()) loop.Exit();
  });
  if (!model.Done()) {
    tick.Start(imgcore::CDiscFormatDlg::kTimerPeriodMs);
    loop.Run();
  }
  tick.Stop();
  m_refresh = nullptr;
  model.OnDestroy();
  dialog->Destroy();
  dialog.release();
  return true;
}
