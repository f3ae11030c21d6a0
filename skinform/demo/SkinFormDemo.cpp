// Shows the skinned windows one at a time: a dialog (with a minimize box,
// "minimizable"), a three-page property sheet, or a dialog with each
// skinned control. With SKINFORM_TEST_HOOK
// naming a file, it appends what a test needs to know, one line each:
// "drawn", the places of the caption buttons, tabs and controls (client
// coordinates), "focus NAME", "pressed NAME", "page N" and "result N".
// The exit code is the dialog's result.
#include "skinform/core/SkinFiles.h"
#include "skinform/core/SkinIni.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"
#include "skinform/wx/SkinSheet.h"

#include <wx/app.h>
#include <wx/wx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The toolkit's libraries keep their caches to the end of the process by
// design; our own code's leaks are still found.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libcairo.so\nleak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\nleak:libdbus-1.so\nleak:libgio-2.0.so\nleak:libharfbuzz.so\n";
}
#endif
#endif

namespace {

using namespace skinform;
using K = DialogControlKind;

constexpr DWORD kOwnerDrawn = kControlStyle | BS_OWNERDRAW;

const DialogControl kDialogControls[] = {
    {1000, K::Static, u"The skin draws this dialog's frame, caption and buttons.", 10, 10, 180, 20, WS_CHILD | WS_VISIBLE, 0},
    {1, K::DefaultButton, u"OK", 84, 58, 50, 16, kOwnerDrawn, 0},
    {2, K::Button, u"Cancel", 140, 58, 50, 16, kOwnerDrawn, 0},
};

// Only the buttons come from the template; RunControls fills the gap between y 26 and y 138 with
// controls of its own. It also looks Apply up by id 3, so a new id here quietly drops the press
// handler and the tab order.
const DialogControl kControlsControls[] = {
    {3, K::Button, u"&Apply", 10, 10, 56, 16, kOwnerDrawn, 0},
    {1, K::DefaultButton, u"OK", 130, 138, 50, 16, kOwnerDrawn, 0},
    {2, K::Button, u"Cancel", 186, 138, 50, 16, kOwnerDrawn, 0},
};

const DialogControl kPage1[] = {
    {1, K::Static, u"General", 8, 6, 150, 10, WS_CHILD | WS_VISIBLE, 0},
    {1101, K::Radio, u"&Compress the backup", 8, 24, 150, 12, kControlStyle, 0},
    {1102, K::Radio, u"&Store as is", 8, 40, 150, 12, kControlStyle, 0},
};
const DialogControl kPage2[] = {
    {1, K::Static, u"Report", 8, 6, 150, 10, WS_CHILD | WS_VISIBLE, 0},
    {kNoControlId, K::Group, u"After the job", 8, 22, 180, 50, WS_CHILD | WS_VISIBLE, 0},
    {1201, K::Radio, u"&Write a report", 16, 36, 150, 12, kControlStyle, 0},
    {1202, K::Radio, u"&No report", 16, 52, 150, 12, kControlStyle, 0},
};
const DialogControl kPage3[] = {
    {1, K::Static, u"Advanced", 8, 6, 150, 10, WS_CHILD | WS_VISIBLE, 0},
    {1301, K::Static, u"Nothing to set on this page yet.", 8, 24, 180, 10, WS_CHILD | WS_VISIBLE, 0},
};

// Sizes are in dialog units. The first two rows share one control list, so an edit to it changes
// both dialogs.
const DialogTemplate kLayouts[] = {
    {9001, u"Skinned dialog", u"MS Shell Dlg", 8, 200, 80, false, kDialogControls, kDialogStyle, 0},
    {9003, u"Minimizable dialog", u"MS Shell Dlg", 8, 200, 80, false, kDialogControls, kDialogStyle | WS_MINIMIZEBOX, 0},
    {9002, u"Skinned controls", u"MS Shell Dlg", 8, 246, 160, false, kControlsControls, kDialogStyle, 0},
    {9101, u"General", u"MS Shell Dlg", 8, 200, 90, false, kPage1, WS_CHILD, 0},
    {9102, u"Report", u"MS Shell Dlg", 8, 200, 90, false, kPage2, WS_CHILD, 0},
    {9103, u"Advanced", u"MS Shell Dlg", 8, 200, 90, false, kPage3, WS_CHILD, 0},
};

FILE* g_hook = nullptr;
int g_exitCode = 0;

// Without an open hook file this does nothing, so callers need no check. The flush lets a test
// read each line while the dialog is still up.
void Hook(const wxString& line) {
  if (!g_hook) return;
  std::fprintf(g_hook, "%s\n", line.utf8_str().data());
  std::fflush(g_hook);
}

wxString Rect(const wxRect& r) { return wxString::Format("%d %d %d %d", r.x, r.y, r.width, r.height); }

// Tells the hook where the caption buttons and the focusable controls
// are, once the window is first drawn, and of every focus change.
void Report(wxTopLevelWindow& window, CSkinChrome& chrome, const wxSize& content) {
  // Shared because the handler outlives this call, and a plain captured copy could not be changed
  // inside a lambda that is not mutable.
  auto once = std::make_shared<bool>(false);
  window.Bind(wxEVT_PAINT, [&window, &chrome, content, once](wxPaintEvent& e) {
    // Skip passes the paint on; without it, handlers bound earlier would not run.
    e.Skip();
    if (*once) return;
    *once = true;
    // Queued until the paint event is finished, so the places are read after the other handlers
    // have run. Window and chrome are captured by reference and must outlive the queued call; the
    // callers keep the window on their stack through the modal loop.
    window.CallAfter([&window, &chrome, content] {
      const auto& f = chrome.Frame();
      Hook(wxString::Format("content %d %d", content.x, content.y));
      Hook(wxString::Format("margins %d %d %d %d", f.Margins().left, f.Margins().top, f.Margins().right,
                            f.Margins().bottom));
      // Paired with f.Buttons() by index, so the order here must follow that container's.
      const char* names[3] = {"minimize", "help", "exit"};
      for (int i = 0; i < 3; ++i) {
        const auto& b = f.Buttons()[static_cast<size_t>(i)];
        Hook(wxString::Format("button %s %d %d %d %d %d", names[i], b.State(), b.Rect().left, b.Rect().top,
                              b.Rect().Width(), b.Rect().Height()));
      }
      Hook(wxString::Format("caption %d", f.CaptionBand().right));
      Hook(wxString::Format("shaped %d", chrome.Shaped() ? 1 : 0));
      for (wxWindow* child : window.GetChildren()) {
        if (auto* tabs = dynamic_cast<CSkinTabStrip*>(child)) {
          // Tab rectangles are relative to the strip; adding its position gives the window's
          // coordinates: a tab at (4, 2) in a strip at (10, 30) is reported at 14 32.
          const auto rects = tabs->TabRects();
          for (size_t i = 0; i < rects.size(); ++i)
            Hook(wxString::Format("tab %zu ", i) + Rect(wxRect(rects[i].GetPosition() + tabs->GetPosition(),
                                                              rects[i].GetSize())));
        }
        // Only direct children are looked at, so a control nested inside a page gets no line here.
        if (child->IsShown() && child->CanAcceptFocus())
          Hook("control " + child->GetName() + " " + Rect(child->GetRect()));
      }
      Hook("drawn");
    });
  });
  // This event travels up from descendants at any depth, so nested controls are reported as well.
  window.Bind(wxEVT_CHILD_FOCUS, [](wxChildFocusEvent& e) {
    if (wxWindow* w = e.GetWindow()) Hook("focus " + w->GetName());
    e.Skip();
  });
}

}  // namespace

// Runs the whole program inside OnInit: the arguments pick a window, it is shown modally, and its
// result is logged and kept for main. The ini path and the layouts are set first, because windows
// are made from a layout id and read the skin when laid out.
class CDemoApp : public wxApp {
 public:
  bool OnInit() override {
    // Append mode keeps the lines of earlier runs. A file that cannot be opened leaves g_hook
    // null, and the demo runs without reporting.
    if (const char* hook = std::getenv("SKINFORM_TEST_HOOK")) g_hook = std::fopen(hook, "a");
    const std::string mode = argc > 1 ? std::string(argv[1].utf8_str().data()) : "dialog";
    // The host hands its skin ini over: ours beside the program, or the
    // one named; "none" keeps the compiled-in defaults.
    std::string ini = SkinFolders(ExecutablePath(), "").front() + "/KPLSkin.ini";
    if (argc > 2) ini = argv[2].utf8_str().data();
    if (ini != "none") SetSkinIniFile(platform::FromUtf8(ini).c_str());
    RegisterSkinLayouts(kLayouts);
    int result = 0;
    if (mode == "dialog") result = RunDialog(9001);
    else if (mode == "minimizable") result = RunDialog(9003);
    else if (mode == "sheet") result = RunSheet();
    else if (mode == "controls") result = RunControls();
    else {
      std::fprintf(stderr, "usage: SkinFormDemo dialog|minimizable|sheet|controls [skin ini]\n");
      result = 64;
    }
    Hook(wxString::Format("result %d", result));
    if (g_hook) std::fclose(g_hook);
    g_exitCode = result;
    return false;  // all shown: no main loop of its own
  }

 private:
  // Dialog units scale with the window's font: with a base of 8 by 16 pixels, 200 x 80 becomes
  // 200*8/4 by 80*16/8, that is 400 x 160.
  static wxSize Content(wxWindow& w, const DialogTemplate& t) { return w.ConvertDialogToPixels(wxSize(t.width, t.height)); }

  int RunDialog(UINT id) {
    CSkinForm dialog(id, nullptr);
    // The handlers go in before the modal loop, or the first paint would be missed.
    Report(dialog, dialog.Chrome(), Content(dialog, *FindSkinLayout(id)));
    return dialog.DoModal();
  }

  int RunSheet() {
    CSkinPropertySheet sheet(CString(u"Skinned sheet"), nullptr, 0);
    sheet.AddPage(new CSkinPropertyPage(9101, CString()));
    sheet.AddPage(new CSkinPropertyPage(9102, CString()));
    sheet.AddPage(new CSkinPropertyPage(9103, CString()));
    // Set ahead of CreateSheet, so a page change during creation would be reported too.
    sheet.onPageChanged = [](int page) { Hook(wxString::Format("page %d", page)); };
    sheet.CreateSheet();
    // The sheet has no layout row of its own, hence "content 0 0" in the hook file.
    Report(sheet, sheet.Chrome(), wxSize(0, 0));
    return sheet.ShowModal();
  }

  int RunControls() {
    CSkinForm dialog(9002, nullptr);
    const CPoint o = dialog.Chrome().Frame().ControlOffset();
    // Positions are shifted by the frame's offset, sizes are not. On an 8 by 16 base, at(10, 32)
    // gives (20, 64) before the shift.
    auto at = [&](int x, int y) { return dialog.ConvertDialogToPixels(wxPoint(x, y)) + wxPoint(o.x, o.y); };
    auto size = [&](int w, int h) { return dialog.ConvertDialogToPixels(wxSize(w, h)); };
    auto* group = new CTVGroupBox(&dialog, wxID_ANY, "Progress", at(10, 32), size(226, 44));
    group->SetName("group");
    auto* bar = new CTVProgressCtrl(&dialog, wxID_ANY, at(18, 48), size(210, 12));
    bar->SetName("progress");
    bar->SetRange32(0, 200);
    bar->SetPos(50);
    auto* label = new CTVStatic(&dialog, wxID_ANY, "A static in the skin's blue.", at(10, 84), size(226, 10));
    label->SetName("static");
    label->SetColorText(Rgb(72, 91, 167));
    auto* link = new CTVHyperLink(&dialog, wxID_ANY, "Open the help pages", "http://127.0.0.1:9/help", at(10, 100));
    link->SetName("link");
    // The flag is read after the click has been handled in full, so the line shows the state the
    // click left behind.
    link->Bind(wxEVT_HYPERLINK, [link](wxHyperlinkEvent& e) {
      e.Skip();
      link->CallAfter([link] { Hook(wxString::Format("visited %d", link->GetVisited() ? 1 : 0)); });
    });
    auto* bitmap = new CBitmapButtonEx(&dialog, wxID_ANY, "DLG_BUTTON", "DLG_BUTTON", "DLG_BUTTON", "Skin bitmap",
                                       at(200, 4));
    bitmap->SetName("bitmap");
    if (auto* apply = dialog.Control<wxWindow>(3)) {
      apply->Bind(wxEVT_BUTTON, [](wxCommandEvent&) { Hook("pressed 3"); });
      // Tab order as the layout reads: the controls made here follow Apply.
      bitmap->MoveAfterInTabOrder(apply);
      link->MoveAfterInTabOrder(bitmap);
    }
    Report(dialog, dialog.Chrome(), Content(dialog, kLayouts[1]));
    return dialog.DoModal();
  }
};

wxIMPLEMENT_APP_NO_MAIN(CDemoApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  // The return value reflects OnInit's false, not the dialog's result, so it is ignored and
  // g_exitCode is used.
  wxEntry(argc, argv);
  return g_exitCode;
}
