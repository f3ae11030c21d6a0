#include "vaultdesk/app/MainFrame.h"

#include "vaultdesk/app/Accessibility.h"
#include "vaultdesk/app/NativeMenuBar.h"
#include "vaultdesk/app/RowMenuKeys.h"
#include "skinform/wx/ColumnFitWx.h"
#include "skinform/wx/ToolkitRealized.h"
#include "skinform/wx/RowMenuWx.h"
#include "vaultdesk/app/PageBases.h"
#include "vaultdesk/app/SkinTabCtrl.h"
#include "vaultdesk/app/SkinMessageBox.h"
#include "vaultdesk/app/SmallDialogsWx.h"
#include "vaultdesk/app/TabOrder.h"
#include "vaultdesk/controls/panes/ControlAccess.h"
#include "vaultdesk/controls/panes/TipCtrl.h"
#include "vaultdesk/shell/ButtonPictures.h"
#include "vaultdesk/shell/EraseMedia.h"
#include "vaultdesk/shell/ShellUtilities.h"
#include "vaultdesk/tools/optical/wx/OpticalDialogsWx.h"

#include "jobdef/document/DeskStrings.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/core/SkinFiles.h"
#include "skinform/core/SkinIni.h"
#include "skinform/core/SkinFrame.h"
#include "skinform/wx/SkinForm.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinResources.h"

#include <wx/artprov.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/dcclient.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/region.h>
#include <wx/textctrl.h>
#include <wx/settings.h>
#include <wx/dataview.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vaultdesk {

namespace {

PageFactory& Factory() {
  static PageFactory factory;
  return factory;
}

constexpr int kCaptionHeight = 35;
constexpr int kMenuY = 35, kToolbarY = 60, kContentTop = 96, kBottomBand = 20, kSideBand = 14;
constexpr int kStepColumn = 96;
constexpr int kGrip = 32;
constexpr int kPageTitleId = 1000;
constexpr const char* kPageNames[7] = {"Backup", "Restore", "Reports", "Migration", "Job manager", "Utilities",
                                       "Compare"};

// The frame image's parts keep their size; the tile strips of the bands
// repeat to fill a larger window.
int SourceCoordinate(int at, int size, int skinSize, int tile, int tileLength) {
  if (at < tile || tileLength <= 0) return std::min(at, skinSize - 1);
  const int tail = skinSize - tile - tileLength;
  if (at >= size - tail) return std::max(0, at - (size - skinSize));
  return tile + (at - tile) % tileLength;
}

wxImage CutImage(const wxImage& image, const ToolRect& r) {
  if (!image.IsOk()) return wxImage();
  const wxRect box(r.left, r.top, r.right - r.left, r.bottom - r.top);
  if (box.width <= 0 || box.height <= 0 || box.GetRight() >= image.GetWidth() || box.GetBottom() >= image.GetHeight())
    return wxImage();
  return image.GetSubImage(box);
}

// A symbolic picture in `ink`: its shape (the alpha) kept, every pixel in
// the one colour, as GTK draws symbolic icons in the text's colour.
wxImage Tinted(const wxImage& picture, const wxColour& ink) {
  if (!picture.IsOk() || !picture.HasAlpha()) return picture;
  wxImage out = picture.Copy();
  out.SetRGB(wxRect(0, 0, out.GetWidth(), out.GetHeight()), ink.Red(), ink.Green(), ink.Blue());
  return out;
}

// A button's face with the picture and the label where `at` places them,
// both in `ink`; the pressed look moves them a pixel down and right.
wxBitmap DrawFace(const wxImage& face, const wxImage& picture, const wxString& label, const wxFont& font,
                  const FaceLayout& at, const wxColour& ink, bool pressed) {
  wxBitmap bitmap(face);
  wxMemoryDC dc(bitmap);
  const int shift = pressed ? 1 : 0;
  if (picture.IsOk() && at.picture.w > 0)
    dc.DrawBitmap(wxBitmap(Tinted(picture, ink)), at.picture.x + shift, at.picture.y + shift, true);
  dc.SetFont(font);
  dc.SetTextForeground(ink);
  dc.DrawText(label, at.label.x + shift, at.label.y + shift);
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

// A colour "r,g,b" of the skin ini's menu section.
wxColour SkinColour(const char16_t* key, const wxColour& fallback) {
  const std::string text = platform::ToUtf8(skinform::ReadSkinText(u"Menu", key, u"").str());
  int r = 0, g = 0, b = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d", &r, &g, &b) != 3 || r < 0 || g < 0 || b < 0 || r > 255 || g > 255 ||
      b > 255)
    return fallback;
  return wxColour(static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b));
}

wxImage ToWx(const RgbImage& image) {
  if (image.Empty()) return wxImage();
  wxImage out(image.width, image.height);
  std::copy(image.rgb.begin(), image.rgb.end(), out.GetData());
  return out;
}

// The program's icon centred on the content area's colour, in a box of
// `width` x `height`.
wxBitmap LogoLook(int width, int height) {
  wxImage box(std::max(1, width), std::max(1, height));
  box.SetRGB(wxRect(0, 0, box.GetWidth(), box.GetHeight()), 0xFB, 0xFB, 0xFB);
  RgbImage icon;
  if (skinform::LoadSkinImage("ICON5", icon) && !icon.Empty()) {
    wxImage image(icon.width, icon.height);
    std::copy(icon.rgb.begin(), icon.rgb.end(), image.GetData());
    image.Replace(255, 0, 255, 0xFB, 0xFB, 0xFB);
    const int side = std::min({box.GetWidth() - 4, box.GetHeight() - 4, 48});
    if (side > 0) {
      image.Rescale(side, side, wxIMAGE_QUALITY_HIGH);
      box.Paste(image, (box.GetWidth() - side) / 2, (box.GetHeight() - side) / 2);
    }
  }
  return wxBitmap(box);
}

std::string ProgramFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Starts a program with an argument vector, no shell; it is not waited for
// beyond its start.
bool Launch(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  // Reaped by a thread of its own, so no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// Web pages through the desktop's opener: only web addresses.
void OpenAddress(const CString& address) {
  const std::string url = platform::ToUtf8(address.str());
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    std::fprintf(stderr, "Vaultdesk: not a web address, not opened: %s\n", url.c_str());
    return;
  }
  if (!Launch({"xdg-open", url})) std::fprintf(stderr, "Vaultdesk: xdg-open cannot be started for %s\n", url.c_str());
}

}  // namespace

std::string SkinTextFile(const std::string& name) {
  for (const std::string& folder : skinform::SkinFolders(skinform::ExecutablePath(), KEEPLINE_INSTALL_PREFIX)) {
    const std::string path = folder + "/" + name;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return {};
}

void SetPageFactory(PageFactory factory) { Factory() = std::move(factory); }

CMainFrame::CMainFrame(AppSettings& settings, const std::string& notice)
    : wxFrame(nullptr, wxID_ANY, WxText(settings.appTitle), wxDefaultPosition, wxSize(800, 600),
              wxBORDER_NONE | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX | wxRESIZE_BORDER | wxFRAME_SHAPED,
              "Vaultdesk"),
      m_settings(settings),
      m_model(*this),
      m_jobSkin([](RgbImage& image) { return skinform::LoadSkinImage("JOBSKIN", image); }),
      m_utilSkin([](RgbImage& image) { return skinform::LoadSkinImage("UTILSKIN", image); }) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  skinform::LoadSkinImage("BASESKIN", m_skin);
  for (size_t i = 0; i < 4; ++i) {
    static const char* names[4] = {"LEFTTOP", "RIGHTTOP", "LEFTBOTTOM", "RIGHTBOTTOM"};
    skinform::LoadSkinImage(names[i], m_corners[i]);
  }
  RgbImage icon;
  if (skinform::LoadSkinImage("ICON5", icon)) {
    wxImage image = ToWx(icon);
    image.SetMaskColour(255, 0, 255);
    wxIcon wxicon;
    wxicon.CopyFromBitmap(wxBitmap(image));
    SetIcon(wxicon);
  }
  SetMinSize(wxSize(620, 550));
  m_rowMenuKeys = std::make_unique<CRowMenuKeys>();
  BuildControls();
  m_notice->SetLabel(wxString::FromUTF8(notice));

  int dpiX = 96, dpiY = 96;
  const wxSize ppi = wxGetDisplayPPI();
  if (ppi.x > 0) dpiX = ppi.x;
  if (ppi.y > 0) dpiY = ppi.y;
  if (const char* forced = std::getenv("VAULTDESK_DPI"); forced && std::atoi(forced) > 0) dpiX = dpiY = std::atoi(forced);
  const wxRect screen = WorkArea(this);
  const FrameRect r = InitialPlacement(settings.x, settings.y, settings.width, settings.height, screen.width,
                                       screen.height, dpiX, dpiY);
  SetSize(r.left + screen.x, r.top + screen.y, r.Width(), r.Height());

  Bind(wxEVT_PAINT, &CMainFrame::OnPaint, this);
  Bind(wxEVT_SIZE, &CMainFrame::OnSize, this);
  Bind(wxEVT_LEFT_DOWN, &CMainFrame::OnMouseDown, this);
  Bind(wxEVT_LEFT_UP, &CMainFrame::OnMouseUp, this);
  Bind(wxEVT_MOTION, &CMainFrame::OnMotion, this);
  Bind(wxEVT_LEFT_DCLICK, &CMainFrame::OnDoubleClick, this);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, &CMainFrame::OnCaptureLost, this);
  Bind(wxEVT_CLOSE_WINDOW, &CMainFrame::OnClose, this);
  Layout2();
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::AttachTip(wxWindow* control, const wxString& text) {
  SetControlAccessibleDescription(control, text);
  TrackTip(control, [text] { return text; });
}

void CMainFrame::TrackTip(wxWindow* control, const std::function<wxString()>& text) {
  control->Bind(wxEVT_MOTION, [this, control, text](wxMouseEvent& e) {
    e.Skip();
    m_tip->Track(ScreenToClient(control->ClientToScreen(e.GetPosition())), text());
  });
  // GTK reports no pointer moves to the frame's windows until something has
  // asked where the pointer is (the folder tree does when the pointer
  // crosses it), so a pointer that comes onto a button soon after the start
  // may bring its entry and no move: the entry counts as a move to where
  // the pointer is.
  control->Bind(wxEVT_ENTER_WINDOW, [this, text](wxMouseEvent& e) {
    e.Skip();
    m_tip->Track(ScreenToClient(wxGetMousePosition()), text());
  });
}

void CMainFrame::BuildControls() {
  // The frame's own tip serves the caption and tool buttons.
  m_tip = new CTipCtrl;
  m_tip->Create(this);
  m_tip->SetEnabled(true);
  RgbImage strip;
  if (skinform::LoadSkinImage("BASEBUTTON", strip)) m_buttonStrip = ToWx(strip);
  static const char* const buttonNames[kFrameButtonCount] = {
      "caption-minimize", "caption-maximize", "caption-close", "step1", "step2", "step3", "step4",
      "step5",            "step6",            "logo",          "title", "caption-restore"};
  for (int i = 0; i < kFrameButtonCount; ++i) {
    // The Logo is pressed like the others (the home page in the browser).
    if (!FrameButtons::Operable(i) && i != kBtnLogo) continue;
    const CRect r = m_buttonRects.Place(i);
    auto* b = new wxBitmapButton(this, wxID_ANY, wxBitmap(std::max(1, r.Width()), std::max(1, r.Height())),
                                 wxPoint(r.left, r.top), wxSize(r.Width(), r.Height()), wxBORDER_NONE | wxBU_EXACTFIT,
                                 wxDefaultValidator, buttonNames[i]);
    const int step = FrameButtons::StepOf(i);
    const UINT command = FrameButtons::Command(i);
    // The button's command runs after the click's own handling, as a key's
    // does: a screen reader's press arrives inside its request to the
    // program, and a message box the step shows there (its modal loop)
    // would leave that reader's connection unanswered until it closed.
    b->Bind(wxEVT_BUTTON, [this, step, command](wxCommandEvent&) {
      CallAfter([this, step, command] {
        if (!step) RunCommand(command);
        else PressStep(step);
      });
    });
    m_skinButtons[static_cast<size_t>(i)] = b;
    // The caption buttons' tips are the frame's own; their text follows the
    // button's state (Maximize or Restore Down), set in UpdateButtons.
    if (!step) TrackTip(b, [this, i] { return m_buttonTips[static_cast<size_t>(i)]; });
    if (step) m_stepButtons[static_cast<size_t>(step - 1)] = b;
    // A link, and the pointer says so.
    if (i == kBtnLogo) b->SetCursor(m_handCursor);
  }

  m_menuBar = std::make_unique<CNativeMenuBar>(
      this, [this](UINT command) { return m_menu.State(command); }, [this](UINT command) { RunCommand(command); });
  // The bar's colours from the skin ini's menu section.
  m_menuBar->SetColours(SkinColour(u"BackColor", wxColour(239, 239, 239)), SkinColour(u"TextColor", wxColour(65, 62, 131)));
  InstallShortcuts();

  // The toolbar: its layout lines and four looks from the skin.
  std::vector<CString> lines;
  {
    std::ifstream in(SkinTextFile("TOOLBARINI.txt"));
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      lines.emplace_back(CString(line.c_str()));
    }
  }
  std::array<wxImage, 4> looks;
  const char* names[4] = {"TOOLBARNORMAL", "TOOLBARHOOVER", "TOOLBARDOWN", "TOOLBARDISABLED"};
  for (int i = 0; i < 4; ++i) {
    RgbImage image;
    if (skinform::LoadSkinImage(names[i], image)) looks[static_cast<size_t>(i)] = ToWx(image);
  }
  m_toolbar = std::make_unique<ToolbarModel>(1, looks[0].IsOk() ? looks[0].GetWidth() : 0,
                                             looks[0].IsOk() ? looks[0].GetHeight() : 28, lines);
  // Each button shows the icon theme's picture of its page and its label
  // beside it, all labels in one type: the largest at which each fits.
  std::vector<wxString> labels;
  for (const ToolButton& t : m_toolbar->Buttons()) labels.push_back(WxText(LoadDeskString(t.tooltipId)));
  wxFont labelFont = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  {
    wxBitmap scratch(1, 1);
    wxMemoryDC measure(scratch);
    const auto allFit = [&] {
      measure.SetFont(labelFont);
      for (size_t i = 0; i < labels.size(); ++i) {
        const ToolRect& r = m_toolbar->Buttons()[i].rect;
        const wxSize text = measure.GetTextExtent(labels[i]);
        if (!LayOutFace(FaceArrangement::Beside, r.right - r.left, r.bottom - r.top, kToolbarPictureSize, text.x, text.y).fits)
          return false;
      }
      return true;
    };
    while (!allFit() && labelFont.GetPointSize() > 6) labelFont.SetPointSize(labelFont.GetPointSize() - 1);
    measure.SelectObject(wxNullBitmap);
  }
  for (size_t index = 0; index < m_toolbar->Buttons().size(); ++index) {
    const ToolButton& t = m_toolbar->Buttons()[index];
    const wxSize size(t.rect.right - t.rect.left, t.rect.bottom - t.rect.top);
    const wxString& tip = labels[index];
    const wxImage& picture = Picture(ToolbarPictureName(t.command), kToolbarPictureSize);
    std::array<wxBitmap, 4> faces;
    {
      wxBitmap scratch(1, 1);
      wxMemoryDC measure(scratch);
      measure.SetFont(labelFont);
      const wxSize text = measure.GetTextExtent(tip);
      measure.SelectObject(wxNullBitmap);
      const FaceLayout at =
          LayOutFace(FaceArrangement::Beside, size.x, size.y, picture.IsOk() ? kToolbarPictureSize : 0, text.x, text.y);
      const wxColour ink(36, 46, 92), pale(146, 148, 158);
      for (size_t k = 0; k < 4; ++k) {
        const wxImage face = CutImage(looks[k], t.rect);
        if (face.IsOk()) faces[k] = DrawFace(face, picture, tip, labelFont, at, k == 3 ? pale : ink, k == 2);
      }
    }
    auto* b = new wxBitmapButton(this, wxID_ANY, faces[0], wxDefaultPosition, size, wxBORDER_NONE,
                                 wxDefaultValidator, wxString::Format("tool%u", t.command));
    b->SetBitmapCurrent(faces[1]);
    b->SetBitmapPressed(faces[2]);
    b->SetBitmapDisabled(faces[3]);
    // Screen readers name the button by its label, the tooltip's text; the
    // tip also says the button's key.
    AttachTip(b, wxString::FromUTF8(TipWithKey(tip.utf8_string(), CommandKey(t.command))));
    SetAccessibleName(b, tip);
    const UINT command = t.command;
    // After the click's handling, as the step buttons' commands.
    b->Bind(wxEVT_BUTTON, [this, command](wxCommandEvent&) { CallAfter([this, command] { RunCommand(command); }); });
    m_toolButtons.push_back(b);
    m_toolLooks.push_back(faces);
  }

  m_container = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "container");
  m_container->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  for (int page = 0; page < 7; ++page)
    if (PageMadeWithFrame(page)) MakePage(page);
  m_notice = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE, "notice");
  m_notice->SetForegroundColour(wxColour(160, 32, 32));

  // The keyboard's order: the page first, then the step column, the
  // toolbar, and the caption buttons last (made first, as they are painted
  // first); the menu bar is no stop, F10 and Alt reach it.
  m_container->MoveBeforeInTabOrder(GetChildren().front());
  wxWindow* last = m_container;
  auto next = [&last](wxWindow* w) {
    if (!w) return;
    w->MoveAfterInTabOrder(last);
    last = w;
  };
  for (wxBitmapButton* b : m_stepButtons) next(b);
  for (wxBitmapButton* b : m_toolButtons) next(b);
  next(m_skinButtons[static_cast<size_t>(kBtnLogo)]);
  for (int i : {kBtnMinimize, kBtnMaximize, kBtnRestoreDown, kBtnExit}) next(m_skinButtons[static_cast<size_t>(i)]);
}

wxWindow* CMainFrame::MakePage(int page) {
  wxWindow*& made = m_pages[static_cast<size_t>(page)];
  if (made) return made;
  wxWindow* w = Factory() ? Factory()(m_container, page) : nullptr;
  if (!w) {
    // A placeholder page until its subsystem registers the view.
    static const std::array<DialogControl, 1> title = {
        {{kPageTitleId, DialogControlKind::Static, u"", 10, 10, 200, 12, kControlStyle, 0}}};
    static const DialogTemplate layout = {0, u"", u"MS Shell Dlg", 8, 400, 300, false, title, WS_CHILD, 0};
    auto* view = new CBaseFormView(m_container, layout, wxString::Format("page%d", page));
    if (auto* heading = view->Control<wxWindow>(kPageTitleId)) {
      heading->SetLabel(kPageNames[page]);
      heading->SetFont(view->CreateTitleFont());
      heading->SetName(wxString::Format("page%d-title", page));
      heading->SetSize(view->GetTitleRect(kPageTitleId).GetPosition().x, 10, 300, 28);
    }
    w = view;
  }
  w->Hide();
  // A page made after the frame's layout takes the size the others have.
  w->SetSize(m_container->GetClientSize());
  made = w;
  return made;
}

void CMainFrame::Layout2() {
  const wxSize size = GetClientSize();
  const int w = size.x, h = size.y;
  m_buttonRects.SetNewSize(w, h);
  for (int i = 0; i < kFrameButtonCount; ++i) {
    wxBitmapButton* b = m_skinButtons[static_cast<size_t>(i)];
    if (!b) continue;
    const CRect r = m_buttonRects.Place(i);
    b->SetSize(r.left, r.top, r.Width(), r.Height());
  }
  if (wxWindow* bar = m_menuBar->Window()) {
    // The band between the caption and the toolbar holds the bar.
    const wxSize best = bar->GetBestSize();
    bar->SetSize(kSideBand + 2, kMenuY, best.x, std::min(best.y, kToolbarY - kMenuY));
  }
  for (size_t i = 0; i < m_toolButtons.size() && i < m_toolbar->Buttons().size(); ++i) {
    const ToolRect& r = m_toolbar->Buttons()[i].rect;
    m_toolButtons[i]->SetSize(kSideBand + r.left, kToolbarY + r.top, r.right - r.left, r.bottom - r.top);
  }
  // 18 pixels a line of the notice (the missing services, then the command
  // that starts them), or what its lines take in a larger font (120 dpi).
  const wxString noticeText = m_notice->GetLabel();
  const int noticeLines = 1 + static_cast<int>(std::count(noticeText.begin(), noticeText.end(), '\n'));
  const int noticeHeight = noticeLines * std::max(18, m_notice->GetTextExtent(wxS("Xy")).y);
  m_container->SetSize(kSideBand + kStepColumn, kContentTop, std::max(10, w - 2 * kSideBand - kStepColumn),
                       std::max(10, h - kContentTop - kBottomBand - noticeHeight));
  for (wxWindow* page : m_pages)
    if (page) page->SetSize(m_container->GetClientSize());
  m_notice->SetSize(kSideBand + kStepColumn, h - kBottomBand - noticeHeight, std::max(10, w - 2 * kSideBand - kStepColumn - kGrip),
                    noticeHeight);
}

bool CMainFrame::RunCommand(UINT command) {
  if (m_model.OnPageCommand(command)) {
    const auto changed = m_toolbar->SelectPageButton(m_model.PageType());
    (void)changed;
    UpdateButtons();
    Refresh(false);
    return true;
  }
  switch (command) {
    case 57665: Close(); return true;
    case 57684: Iconize(true); return true;
    case 57683: Maximize(true); return true;
    case 57712: Maximize(false); return true;
    case 922: {
      int choice = 0;
      if (RunNewTaskDialog(this, choice) != 1) return true;
      if (choice != 1 && choice != 2) {
        m_model.backupStep = m_model.restoreStep = 1;
        if (newBackupJob) newBackupJob();
      } else if (choice == 1) {
        m_model.backupStep = m_model.restoreStep = 1;
        if (newRestoreJob) newRestoreJob();
      } else {
        m_model.migrationStep = 1;
        if (newMigrationJob) newMigrationJob();
      }
      RunCommand(choice == 1 ? 32772 : choice == 2 ? 32766 : 32771);
      return true;
    }
    case 1211: OpenAddress(m_settings.homePage); return true;
    case 32806: OpenAddress(m_settings.techSupportPage); return true;
    case 32808: OpenAddress(m_settings.productHomePage); return true;
    case 32809: OpenAddress(m_settings.downloadPage); return true;
    case 32832: OpenAddress(m_settings.faqPage); return true;
    case 32794:
      if (!Launch({"xdg-open", ProgramFolder()})) std::fprintf(stderr, "Vaultdesk: xdg-open cannot be started\n");
      return true;
    case 32840:
      if (!Launch({ProgramFolder() + "/Vaulttray", "-r"})) std::fprintf(stderr, "Vaultdesk: the tray program cannot be started\n");
      return true;
    case 32793:
      ShowSkinMessageBox(this, u"Method OnCompareFiles() is out of date.", 0, m_settings.appTitle);
      return true;
    case 57664: ShowAbout(); return true;
    case 32798:
      if (fileSearch) fileSearch();
      return true;
    case 57601: OpenJobFile(); return true;
    case 57686: GoToStartPage(); return true;
    case 32807:
    case 32819:
      tools::RunWriteSpeedDialog(this, writers ? writers() : std::vector<platform::CDrive*>());
      return true;
    case 32797: {
      // The first writer that can erase; none: message 279.
      const std::vector<platform::CDrive*> list = writers ? writers() : std::vector<platform::CDrive*>();
      platform::CDrive* drive = FirstErasableWriter(list);
      if (!drive) ShowSkinMessageBox(this, LoadDeskString(279), 0, m_settings.appTitle);
      else RunEraseMediaDialog(this, list, drive, false);
      return true;
    }
    case 32812: RunUpdateProgram(); return true;
    case 32786:
      // Refresh is the shown page's: it hands it on to its step on show.
      if (m_shownPage >= 0 && m_pages[static_cast<size_t>(m_shownPage)]) {
        wxCommandEvent refresh(wxEVT_MENU, static_cast<int>(command));
        m_pages[static_cast<size_t>(m_shownPage)]->GetEventHandler()->ProcessEventLocally(refresh);
      }
      return true;
    default:
      if (documentCommand && documentCommand(command)) return true;
      std::fprintf(stderr, "Vaultdesk: command %u is not available yet\n", command);
      return false;
  }
}

void CMainFrame::ShowAbout() {
  RunAboutDialog(this, m_settings.aboutTitle.IsEmpty() ? m_settings.appTitle : m_settings.aboutTitle,
                 m_settings.softwareTitle.IsEmpty() ? m_settings.appTitle : m_settings.softwareTitle,
                 m_settings.version, m_settings.productHomePage, ProgramFolder());
}

// With the "s" switch the backup page is walked through its first three
// steps, a short pause before each, before it shows its start page.
void CMainFrame::GoToStartPage() {
  if (startFlag) {
    for (int step = 1; step <= 3; ++step) {
      wxMilliSleep(200);
      GoToStep(kBackupView, step);
    }
    wxMilliSleep(200);
  }
  if (backupStartPage) backupStartPage();
  UpdateButtons();
}

void CMainFrame::OpenJobFile() {
  wxFileDialog dialog(this, "Open job", wxEmptyString, wxEmptyString, WxText(LoadDeskString(6027)),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return;
  if (openJob) openJob(dialog.GetPath().utf8_string());
}

// The maker's update program, named by the user's settings, gets the drive
// table file; nothing happens without one.
void CMainFrame::RunUpdateProgram() {
  const std::string program = UpdateProgramPath();
  if (program.empty()) return;
  const std::string table = ProgramFolder() + "/Optidrv32.bdb";
  if (!Launch({program, table})) {
    CString text;
    text.Format(LoadDeskString(378).GetString(), CString(program.c_str()).GetString());
    ShowSkinMessageBox(this, text, 0, m_settings.appTitle);
  }
}

void CMainFrame::UpdateButtons() {
  DressSkinButtons();
  for (size_t i = 0; i < m_toolButtons.size(); ++i) {
    const ToolButton& t = m_toolbar->Buttons()[i];
    m_toolButtons[i]->SetBitmapLabel(m_toolLooks[i][t.checked ? 2 : 0]);
  }
}

// Each skin button wears its state images from the button strip; a step
// button's caption is drawn on them and is its name for screen readers.
void CMainFrame::DressSkinButtons() {
  const auto captions = m_model.StepCaptions();
  const bool maximized = IsMaximized();
  for (int i = 0; i < kFrameButtonCount; ++i) {
    wxBitmapButton* b = m_skinButtons[static_cast<size_t>(i)];
    if (!b) continue;
    const CButtonRect& rect = m_buttonRects.At(i);
    const int step = FrameButtons::StepOf(i);
    wxString caption;
    if (step >= 1 && step <= 4 && captions[static_cast<size_t>(step - 1)])
      caption = WxText(LoadDeskString(captions[static_cast<size_t>(step - 1)]));
    else if (step)
      caption = WxText(rect.Tip());
    const int state = step ? m_model.ButtonState(step) : rect.State();
    const UINT captionId = step >= 1 && step <= 4 ? captions[static_cast<size_t>(step - 1)] : 0;
    const wxImage& picture = Picture(step ? StepPictureName(step, captionId) : nullptr, kStepPictureSize);
    std::array<wxBitmap, 4> looks;
    // The skin draws no Logo (its strip place is crossed by Minimize's
    // images): the program's icon on the content's colour stands there, one
    // look for all four states.
    if (i == kBtnLogo) looks.fill(LogoLook(rect.Rect().Width(), rect.Rect().Height()));
    for (int k = 0; k < 4 && i != kBtnLogo; ++k) {
      const CRect& src = rect.Source(k);
      wxImage part;
      if (m_buttonStrip.IsOk() && src.left >= 0 && src.top >= 0 && src.right <= m_buttonStrip.GetWidth() &&
          src.bottom <= m_buttonStrip.GetHeight() && src.Width() > 0 && src.Height() > 0)
        part = m_buttonStrip.GetSubImage(wxRect(src.left, src.top, src.Width(), src.Height()));
      else
        part = wxImage(std::max(1, rect.Rect().Width()), std::max(1, rect.Rect().Height()));
      wxBitmap bitmap(part);
      if (step && !caption.empty()) {
        // The icon theme's picture of the caption above it; a caption that
        // does not fit its button gets a smaller type.
        wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
        if (k == 3) font.MakeBold();
        FaceLayout at;
        {
          wxMemoryDC measure(bitmap);
          const auto place = [&] {
            measure.SetFont(font);
            const wxSize text = measure.GetTextExtent(caption);
            at = LayOutFace(FaceArrangement::Above, bitmap.GetWidth(), bitmap.GetHeight(),
                            picture.IsOk() ? kStepPictureSize : 0, text.x, text.y);
            return at.fits;
          };
          while (!place() && font.GetPointSize() > 6) font.SetPointSize(font.GetPointSize() - 1);
          measure.SelectObject(wxNullBitmap);
        }
        bitmap = DrawFace(part, picture, caption, font, at, k == 1 ? wxColour(226, 226, 232) : *wxWHITE, false);
      }
      looks[static_cast<size_t>(k)] = bitmap;
    }
    const bool current = state == kStepCurrent && step;
    b->SetBitmapLabel(current ? looks[3] : looks[0]);
    b->SetBitmapDisabled(looks[1]);
    // The current step keeps its image under the pointer.
    b->SetBitmapCurrent(current ? looks[3] : looks[2]);
    b->SetBitmapPressed(looks[3]);
    b->SetBitmapFocus(current ? looks[3] : looks[2]);
    const wxString tip = step ? caption
                              : WxText(i == kBtnMaximize || i == kBtnRestoreDown ? m_buttonRects.MaximizeTip(maximized)
                                                                                  : rect.Tip());
    // A disabled step button shows no tip; screen readers still name it.
    if (!step) {
      m_buttonTips[static_cast<size_t>(i)] = tip;
      SetControlAccessibleDescription(b, tip);
    } else if (state == kStepDisabled) {
      b->UnsetToolTip();
    } else {
      b->SetToolTip(wxString::FromUTF8(TipWithKey(tip.utf8_string(), StepKey(step))));
    }
    SetAccessibleName(b, tip);
    b->SetLabel(tip);
    if (step) {
      b->Show(state != kStepHidden);
      b->Enable(state != kStepDisabled);
    } else {
      b->Show(i == kBtnLogo || m_buttonRects.Shown(i, maximized));
    }
  }
}

// The icon theme's picture once per name and size; an empty image when the
// theme has none (the button shows its label alone).
const wxImage& CMainFrame::Picture(const char* name, int size) {
  static const wxImage none;
  if (!name) return none;
  const std::string key = std::string(name) + "/" + std::to_string(size);
  const auto found = m_pictures.find(key);
  if (found != m_pictures.end()) return found->second;
  wxImage image;
  const wxBitmap bitmap = wxArtProvider::GetBitmap(wxString::FromUTF8(name), wxART_OTHER, wxSize(size, size));
  if (bitmap.IsOk()) {
    image = bitmap.ConvertToImage();
    if (image.GetWidth() != size || image.GetHeight() != size) image.Rescale(size, size, wxIMAGE_QUALITY_HIGH);
  }
  return m_pictures.emplace(key, image).first->second;
}

void CMainFrame::InstallShortcuts() {
  m_menuBar->InstallShortcuts([this](size_t index) {
    // A key whose menu item or button is off does nothing.
    if (!m_menu.ShortcutActs(index)) return false;
    const FrameShortcut shortcut = FrameShortcuts()[index];
    // After the key's own handling is over, as a menu item's command runs.
    CallAfter([this, shortcut] {
      if (shortcut.command) RunCommand(shortcut.command);
      else PressStep(shortcut.step);
    });
    return true;
  });
}

void CMainFrame::PressStep(int step) {
  if (step == 5) RunCommand(32791);
  else m_model.OnStepButton(step);
  UpdateButtons();
  // The step's page takes the keyboard once it is on show.
  CallAfter([this] { FocusShownPage(); });
}

void CMainFrame::ShowPage(int page) {
  const bool changed = page != m_shownPage;
  if (page >= 0 && page < 7) MakePage(page);
  for (int i = 0; i < 7; ++i)
    if (m_pages[static_cast<size_t>(i)]) m_pages[static_cast<size_t>(i)]->Show(i == page);
  m_shownPage = page;
  // A page shown starts the keyboard on its first control, after the page
  // has shown its step.
  if (changed) CallAfter([this] { FocusShownPage(); });
}

void CMainFrame::FocusShownPage() {
  if (m_shownPage >= 0 && m_shownPage < 7) FocusFirstControl(m_pages[static_cast<size_t>(m_shownPage)]);
}

bool CMainFrame::IsPageShown(int page) { return m_shownPage == page; }

int CMainFrame::GoToStep(int page, int step) {
  if (page == kRestoreView && restoreSteps) return restoreSteps(step);
  return goToStep ? goToStep(page, step) : step;
}

void CMainFrame::RestoreAndRaise() {
  if (IsIconized()) Iconize(false);
  Show(true);
  Raise();
  RequestUserAttention();
}

wxBitmap CMainFrame::ComposeBackground(const wxSize& size, const RgbImage* left) const {
  wxImage image(size.x, size.y, false);
  unsigned char* out = image.GetData();
  if (left) {
    // The tile strips of the skin ini's top and left frame parts. A column
    // maps to the same skin column on every row, so each row is a few runs
    // of consecutive skin columns, copied whole: pixel by pixel, composing
    // was most of what the program did while it was drawn again and again.
    struct Run {
      int at, from, length;
    };
    std::vector<Run> runs;
    for (int x = 0; x < size.x; ++x) {
      const int sx = SourceCoordinate(x, size.x, m_skin.width, 250, 30);
      if (!runs.empty() && x != kSideBand && runs.back().from + runs.back().length == sx)
        ++runs.back().length;
      else
        runs.push_back({x, sx, 1});
    }
    const size_t outRow = static_cast<size_t>(size.x) * 3;
    for (int y = 0; y < size.y; ++y) {
      const size_t sy = static_cast<size_t>(SourceCoordinate(y, size.y, m_skin.height, 300, 30));
      unsigned char* row = out + outRow * static_cast<size_t>(y);
      for (const Run& run : runs) {
        const RgbImage& from = run.at < kSideBand && y >= kContentTop ? *left : m_skin;
        std::memcpy(row + static_cast<size_t>(run.at) * 3,
                    &from.rgb[(sy * static_cast<size_t>(from.width) + static_cast<size_t>(run.from)) * 3],
                    static_cast<size_t>(run.length) * 3);
      }
    }
  } else {
    image.SetRGB(wxRect(0, 0, size.x, size.y), 62, 84, 142);
  }
  // The content area and the grip.
  const wxRect content(kSideBand, kContentTop, size.x - 2 * kSideBand, size.y - kContentTop - kBottomBand);
  if (content.width > 0 && content.height > 0) image.SetRGB(content, 0xFB, 0xFB, 0xFB);
  return wxBitmap(image);
}

void CMainFrame::OnPaint(wxPaintEvent&) {
  // The toolkit shows the frame late; by its first paint the window exists
  // and the window manager hears that it may maximise and size it.
  if (m_paints++ == 0) {
    AllowWindowManagerActions(this);
    if (firstPainted)
      CallAfter([this] {
        const std::function<void()> painted = std::move(firstPainted);
        firstPainted = nullptr;
        painted();
      });
  }
  wxAutoBufferedPaintDC dc(this);
  const wxSize size = GetClientSize();
  if (size.x <= 0 || size.y <= 0) return;
  // The left part below the caption comes from the page type's image, read
  // when first drawn.
  const int type = m_model.PageType();
  const RgbImage* own = m_skin.Empty() ? nullptr
                        : type == 14   ? &m_jobSkin.Get()
                        : type == 16   ? &m_utilSkin.Get()
                                       : nullptr;
  const RgbImage* left = m_skin.Empty() ? nullptr
                         : own && own->width == m_skin.width && own->height == m_skin.height ? own
                                                                                              : &m_skin;
  // Composed at each paint rather than kept: a picture of the whole frame
  // held between paints costs more memory than composing it costs time.
  dc.DrawBitmap(ComposeBackground(size, left), 0, 0);
  dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold());
  dc.SetTextForeground(*wxWHITE);
  dc.DrawText(GetTitle(), 16, 9);
  dc.SetPen(wxPen(wxColour(120, 130, 160)));
  for (int i = 0; i < 4; ++i)
    dc.DrawLine(size.x - 4 - i * 6, size.y - 4, size.x - 4, size.y - 4 - i * 6);
}

void CMainFrame::Reshape() {
  // The corners are cut as the skinned dialogs' are; a maximised frame
  // stays rectangular.
  if (!skinform::DisplaySupportsShapes()) return;
  const wxSize size = GetClientSize();
  if (IsMaximized()) {
    // The whole rectangle: an empty region leaves the last shape in place.
    SetShape(wxRegion(0, 0, size.x, size.y));
    return;
  }
  const skinform::SkinCorners corners = skinform::CornerRegions(m_corners[0], m_corners[1], m_corners[2], m_corners[3]);
  wxRegion region;
  for (const CRect& r : skinform::SkinWindowRegion(size.x, size.y, corners)) region.Union(r.left, r.top, r.Width(), r.Height());
  SetShape(region);
}

void CMainFrame::OnSize(wxSizeEvent& event) {
  Reshape();
  if (m_container) Layout2();
  // Maximize and RestoreDown trade places when the frame is maximised or
  // restored.
  if (m_container && IsMaximized() != m_wasMaximized) {
    m_wasMaximized = IsMaximized();
    DressSkinButtons();
  }
  Refresh(false);
  event.Skip();
}

void CMainFrame::OnMouseDown(wxMouseEvent& event) {
  const wxSize size = GetClientSize();
  if (event.GetY() < kCaptionHeight && !IsMaximized()) {
    m_drag = Drag::Move;
  } else if (event.GetX() >= size.x - kGrip && event.GetY() >= size.y - kGrip && !IsMaximized() &&
             (event.GetX() - (size.x - kGrip)) + (event.GetY() - (size.y - kGrip)) >= kGrip) {
    m_drag = Drag::Resize;
  } else {
    event.Skip();
    return;
  }
  // Where the button went down, not where the pointer is by now: a busy
  // program reads the press after the pointer has moved on.
  m_dragFrom = ClientToScreen(event.GetPosition());
  m_windowFrom = ClientToScreen(wxPoint(0, 0));
  m_sizeFrom = GetSize();
  if (!HasCapture()) CaptureMouse();
}

void CMainFrame::OnMotion(wxMouseEvent& event) {
  const wxPoint delta = wxGetMousePosition() - m_dragFrom;
  if (m_drag == Drag::Move) {
    Move(m_windowFrom + delta);
  } else if (m_drag == Drag::Resize) {
    SetSize(std::max(620, m_sizeFrom.x + delta.x), std::max(550, m_sizeFrom.y + delta.y));
  } else {
    // The sizing cursor on the grip's lower-right triangle only.
    const wxSize size = GetClientSize();
    const int gx = event.GetX() - (size.x - kGrip), gy = event.GetY() - (size.y - kGrip);
    const bool onGrip = !IsMaximized() && gx >= 0 && gy >= 0 && gx + gy >= kGrip;
    SetCursor(onGrip ? wxCursor(wxCURSOR_SIZENWSE) : wxNullCursor);
    event.Skip();
  }
}

void CMainFrame::OnMouseUp(wxMouseEvent& event) {
  if (m_drag == Drag::None) {
    event.Skip();
    return;
  }
  // The last motions may have been merged away: the release's place wins.
  OnMotion(event);
  m_drag = Drag::None;
  if (HasCapture()) ReleaseMouse();
}

void CMainFrame::OnDoubleClick(wxMouseEvent& event) {
  if (event.GetY() < kCaptionHeight) Maximize(!IsMaximized());
  else event.Skip();
}

void CMainFrame::OnCaptureLost(wxMouseCaptureLostEvent&) { m_drag = Drag::None; }

void CMainFrame::OnClose(wxCloseEvent& event) {
  if (!IsIconized() && !IsMaximized()) {
    const wxPoint at = ClientToScreen(wxPoint(0, 0));
    const wxSize size = GetClientSize();
    m_settings.x = at.x, m_settings.y = at.y, m_settings.width = size.x, m_settings.height = size.y;
  }
  event.Skip();
}

namespace {

// The text a list's cell shows, whatever its renderer's value type.
wxString CellText(wxDataViewModel& model, const wxDataViewItem& item, unsigned column) {
  wxVariant value;
  model.GetValue(value, item, column);
  if (value.GetType() == "wxDataViewCheckIconText") {
    wxDataViewCheckIconText iconText;
    iconText << value;
    return iconText.GetText();
  }
  if (value.GetType() == "wxDataViewIconText") {
    wxDataViewIconText iconText;
    iconText << value;
    return iconText.GetText();
  }
  if (value.GetType() == "bool") return value.GetBool() ? "[x]" : "[ ]";
  if (value.GetType() == "string") return value.GetString();
  return {};
}

// The mark a row's first column shows: 0 none, 1 checked, 2 partly
// checked, "-" for a column without a box.
std::string BoxText(wxDataViewModel& model, const wxDataViewItem& item, unsigned column) {
  wxVariant value;
  model.GetValue(value, item, column);
  if (value.GetType() == "bool") return value.GetBool() ? "1" : "0";
  if (value.GetType() == "wxDataViewCheckIconText") {
    wxDataViewCheckIconText iconText;
    iconText << value;
    const wxCheckBoxState state = iconText.GetCheckedState();
    return state == wxCHK_CHECKED ? "1" : state == wxCHK_UNDETERMINED ? "2" : "0";
  }
  return "-";
}

// The rows at the top of a list or tree. A virtual list's rows are no
// children of its root (the toolkit asks for them by number): its first
// `most` rows.
wxDataViewItemArray TopRows(wxDataViewModel& model, unsigned most) {
  wxDataViewItemArray rows;
  if (auto* list = dynamic_cast<wxDataViewVirtualListModel*>(&model)) {
    for (unsigned row = 0; row < list->GetCount() && row < most; ++row) rows.push_back(list->GetItem(row));
    return rows;
  }
  model.GetChildren(wxDataViewItem(nullptr), rows);
  return rows;
}

// "row list=<name> at=<path> rect=<x,y,w,h> box=<mark> cells=<texts>" for each row a person
// can see or scroll to (a top row, or a row under an expanded one): its
// place on the screen (empty while the list has not laid it out), for
// clicks, the first column's mark, and every column's text joined by "|".
// A few dozen rows a list at most.
// " widths=<w,...> headers=<w,...>": each column's width now and what its
// header asks to show its title whole; a flat list adds " needs=<w,...>",
// what each column takes to show its title and top rows' texts whole (a
// tree's rows are not asked for, as asking may list a folder).
void DescribeColumnWidths(std::ostringstream& out, wxDataViewCtrl& view) {
  out << " widths=";
  for (unsigned column = 0; column < view.GetColumnCount(); ++column)
    out << (column ? "," : "") << view.GetColumn(column)->GetWidth();
  out << " headers=";
  for (unsigned column = 0; column < view.GetColumnCount(); ++column)
    out << (column ? "," : "") << skinform::HeaderWidth(*view.GetColumn(column));
  if (!dynamic_cast<wxDataViewVirtualListModel*>(view.GetModel())) return;
  const std::vector<int> needs = skinform::ColumnTextWidths(view);
  out << " needs=";
  for (size_t column = 0; column < needs.size(); ++column) out << (column ? "," : "") << needs[column];
}

void DescribeRows(std::ostringstream& out, wxDataViewCtrl& view) {
  wxDataViewModel& model = *view.GetModel();
  const std::string name = view.GetName().utf8_string();
  int left = 64;
  std::function<void(const wxDataViewItem&, const std::string&)> rows = [&](const wxDataViewItem& parent,
                                                                            const std::string& path) {
    wxDataViewItemArray children;
    if (parent.IsOk()) model.GetChildren(parent, children);
    else children = TopRows(model, static_cast<unsigned>(left));
    for (size_t i = 0; i < children.size() && left > 0; ++i, --left) {
      const wxDataViewItem& item = children[i];
      const std::string at = path.empty() ? std::to_string(i) : path + "." + std::to_string(i);
      const wxRect r = view.GetColumnCount() ? view.GetItemRect(item, view.GetColumn(0)) : wxRect();
      const wxPoint screen = view.GetMainWindow()->ClientToScreen(r.GetPosition());
      out << "row list=" << name << " at=" << at << " rect=" << (r.IsEmpty() ? 0 : screen.x) << ","
          << (r.IsEmpty() ? 0 : screen.y) << "," << r.width << "," << r.height
          << " box=" << (view.GetColumnCount() ? BoxText(model, item, view.GetColumn(0)->GetModelColumn()) : "-")
          << " cells=";
      for (unsigned column = 0; column < view.GetColumnCount(); ++column)
        out << (column ? "|" : "") << CellText(model, item, view.GetColumn(column)->GetModelColumn()).utf8_string();
      out << "\n";
      if (model.IsContainer(item) && view.IsExpanded(item)) rows(item, at);
    }
  };
  rows(wxDataViewItem(nullptr), {});
}

}  // namespace

std::string CMainFrame::DescribeTree() {
  std::ostringstream out;
  const wxPoint at = ClientToScreen(wxPoint(0, 0));
  const wxSize size = GetSize();
  out << "frame " << at.x << " " << at.y << " " << size.x << " " << size.y << " shown=" << IsShown()
      << " iconized=" << IsIconized() << " active=" << IsActive() << " painted=" << m_paints << "\n";
  out << "pagetype " << m_model.PageType() << "\n";
  out << "page " << m_shownPage << "\n";
  std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
    for (wxWindow* child : w->GetChildren()) {
      if (child == m_tip) continue;  // reported on its own line below
      const wxPoint p = child->GetScreenPosition();
      const wxSize s = child->GetSize();
      out << "window " << child->GetName() << " class=" << wxString(child->GetClassInfo()->GetClassName()).utf8_string()
          << " shown=" << child->IsShownOnScreen() << " enabled=" << child->IsEnabled() << " rect=" << p.x << ","
          << p.y << "," << s.x << "," << s.y;
      // The pointer a window shows when it has one of its own (the Logo's hand).
      if (const wxCursor cursor = child->GetCursor(); cursor.IsOk())
        out << " cursor=" << (cursor.IsSameAs(m_handCursor) ? "hand" : "other");
      // A label of several lines (the notice) stays on the window's line.
      std::string label = child->GetLabel().utf8_string();
      std::replace(label.begin(), label.end(), '\n', ' ');
      out << " text=" << label;
      // A list's or tree's top rows by their first column's text (a long
      // virtual list's first 64 of its count).
      if (auto* view = dynamic_cast<wxDataViewCtrl*>(child); view && view->GetModel()) {
        const wxDataViewItemArray rows = TopRows(*view->GetModel(), 64);
        const auto* list = dynamic_cast<wxDataViewVirtualListModel*>(view->GetModel());
        out << " items=" << (list ? list->GetCount() : rows.size());
        for (const wxDataViewItem& row : rows) {
          wxVariant value;
          view->GetModel()->GetValue(value, row, 0);
          wxString text;
          if (value.GetType() == "wxDataViewCheckIconText") {
            wxDataViewCheckIconText iconText;
            iconText << value;
            text = iconText.GetText();
          } else if (value.GetType() == "wxDataViewIconText") {
            wxDataViewIconText iconText;
            iconText << value;
            text = iconText.GetText();
          } else if (value.GetType() == "string") {
            text = value.GetString();
          } else if (value.GetType() == "bool") {
            wxVariant second;
            if (view->GetColumnCount() > 1) view->GetModel()->GetValue(second, row, 1);
            text = wxString(value.GetBool() ? "[x]" : "[ ]") + (second.GetType() == "string" ? second.GetString() : "");
          }
          out << "|" << text.utf8_string();
        }
      }
      out << "\n";
      // A list not yet realised (the frame shown but not mapped yet) has no
      // rows on the screen to tell.
      if (auto* view = dynamic_cast<wxDataViewCtrl*>(child);
          view && view->GetModel() && child->IsShownOnScreen() && skinform::ToolkitRealized(*view)) {
        // "columns list=<name> widths=<w,...> headers=<w,...>": each column's
        // width now, for a test that drags a column's edge, and what its
        // header asks to show its title whole.
        out << "columns list=" << child->GetName();
        DescribeColumnWidths(out, *view);
        out << "\n";
        DescribeRows(out, *view);
      }
      walk(child);
    }
  };
  walk(this);
  // The dialogs on show, with their controls.
  for (wxWindow* top : wxTopLevelWindows) {
    if (top == this || !top->IsShown()) continue;
    // Where the window manager put a dialog the toolkit learns only from a
    // configure event, which can come late or not at all (its position then
    // reads 0,0 while its controls are placed): the client area's origin is
    // asked of the X server, as each control's is.
    const wxPoint p = top->ClientToScreen(wxPoint(0, 0));
    const wxSize s = top->GetSize();
    out << "dialog " << top->GetName() << " rect=" << p.x << "," << p.y << "," << s.x << "," << s.y
        << " title=" << top->GetLabel().utf8_string() << "\n";
    for (wxWindow* child : top->GetChildren()) {
      // Where each control of the dialog is, for clicks.
      const wxPoint cp = child->GetScreenPosition();
      const wxSize cs = child->GetSize();
      out << "controlrect " << top->GetName() << " " << child->GetName() << " " << cp.x << "," << cp.y << "," << cs.x
          << "," << cs.y << "\n";
      out << "control " << top->GetName() << " " << child->GetName() << " shown=" << child->IsShown();
      if (auto* list = dynamic_cast<wxDataViewCtrl*>(child)) {
        if (auto* model = dynamic_cast<wxDataViewVirtualListModel*>(list->GetModel())) out << " rows=" << model->GetCount();
        DescribeColumnWidths(out, *list);
      }
      if (auto* text = dynamic_cast<wxTextCtrl*>(child)) out << " password=" << text->HasFlag(wxTE_PASSWORD);
      // What a working dialog shows of its progress.
      if (auto* gauge = dynamic_cast<wxGauge*>(child)) out << " value=" << gauge->GetValue();
      if (auto* bar = dynamic_cast<skinform::CTVProgressCtrl*>(child)) out << " value=" << bar->Model().GetPos();
      if (auto* label = dynamic_cast<wxStaticText*>(child)) {
        wxString text = label->GetLabel();
        text.Replace("\n", " ");
        out << " text=" << text.utf8_string();
      }
      if (dynamic_cast<wxAnyButton*>(child)) out << " enabled=" << child->IsEnabled();

      if (auto* tabs = dynamic_cast<CSkinTabCtrl*>(child)) {
        out << " selection=" << tabs->GetCurSel();
        for (wxBitmapToggleButton* tab : tabs->Tabs()) {
          const wxPoint p = tab->GetScreenPosition();
          const wxSize s = tab->GetSize();
          out << "\ntab " << tab->GetName() << " rect=" << p.x << "," << p.y << "," << s.x << "," << s.y
              << " on=" << tab->GetValue();
        }
      }
      out << "\n";
      // What a message or a label of the dialog says, on one line.
      if (auto* label = dynamic_cast<wxStaticText*>(child)) {
        std::string said = label->GetLabel().utf8_string();
        for (size_t at = 0; (at = said.find('\n', at)) != std::string::npos; at += 2) said.replace(at, 1, "\\n");
        out << "controltext " << top->GetName() << " " << child->GetName() << " " << said << "\n";
      }
    }
    // The controls of the dialog's pages, after its own (a name both use
    // finds the dialog's own first).
    std::function<void(wxWindow*)> nested = [&](wxWindow* parent) {
      for (wxWindow* child : parent->GetChildren()) {
        if (child->IsTopLevel()) continue;
        const wxPoint cp = child->GetScreenPosition();
        const wxSize cs = child->GetSize();
        out << "controlrect " << top->GetName() << " " << child->GetName() << " " << cp.x << "," << cp.y << ","
            << cs.x << "," << cs.y << "\n";
        nested(child);
      }
    };
    for (wxWindow* child : top->GetChildren())
      if (!child->IsTopLevel()) nested(child);
    // The skin's own controls of the dialog, at any depth: which one, what
    // it reads and in which colour.
    std::function<void(wxWindow*)> skinned = [&](wxWindow* parent) {
      for (wxWindow* child : parent->GetChildren()) {
        if (child->IsTopLevel()) continue;
        const wxString colour = child->GetForegroundColour().GetAsString(wxC2S_HTML_SYNTAX);
        std::string kind, said;
        if (auto* bar = dynamic_cast<skinform::CTVProgressCtrl*>(child)) {
          kind = "progress value=" + std::to_string(bar->Model().GetPos()) +
                 " showtext=" + std::to_string(bar->Model().ShowText());
          said = bar->GetLabel().utf8_string();
        } else if (dynamic_cast<skinform::CTVGroupBox*>(child)) {
          kind = "group colour=" + colour.utf8_string();
          said = child->GetLabel().utf8_string();
        } else if (dynamic_cast<skinform::CTVStatic*>(child)) {
          kind = "static colour=" + colour.utf8_string();
          said = child->GetLabel().utf8_string();
        } else if (dynamic_cast<skinform::CBitmapButtonEx*>(child)) {
          kind = "bitmapbutton bitmap=" + std::to_string(static_cast<wxBitmapButton*>(child)->GetBitmap().IsOk());
          said = child->GetLabel().utf8_string();
        }
        for (char& c : said)
          if (c == '\n') c = ' ';
        if (!kind.empty())
          out << "skinned " << top->GetName() << " " << child->GetName() << " " << kind << " text=" << said << "\n";
        skinned(child);
      }
    };
    skinned(top);
  }
  out << m_menuBar->Describe();
  for (size_t i = 0; i < m_toolbar->Buttons().size(); ++i)
    out << "tool " << m_toolbar->Buttons()[i].command << " checked=" << m_toolbar->Buttons()[i].checked << "\n";
  for (int b = 1; b <= 6; ++b) out << "step " << b << " state=" << m_model.ButtonState(b) << "\n";
  out << "tip " << (m_tip->TipShown() ? "shown " : "hidden ") << m_tip->Model().Text() << "\n";
  // The context menu of a list or tree on show, with its items' states.
  out << "rowmenu " << skinform::OpenRowMenu() << "\n";
  // The window with the keyboard, and its parent.
  if (wxWindow* focus = wxWindow::FindFocus())
    out << "focus " << focus->GetName() << " class=" << wxString(focus->GetClassInfo()->GetClassName()).utf8_string()
        << " parent=" << (focus->GetParent() ? focus->GetParent()->GetName() : wxString()) << "\n";
  out << "end\n";
  return out.str();
}

}  // namespace vaultdesk
