#include "vaultdesk/tools/wx/UtilitiesPageWx.h"

#include "vaultdesk/tools/OutsidePrograms.h"
#include "vaultdesk/tools/SystemInfo.h"
#include "vaultdesk/tools/ToolStrings.h"
#include "vaultdesk/tools/UtilitiesModel.h"
#include "vaultdesk/tools/optical/wx/OpticalDialogsWx.h"

#include "jobdef/document/DeskStrings.h"
#include "vaultdesk/shell/EraseMedia.h"

#include <algorithm>
#include <vector>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/settings.h>
#include <wx/time.h>
#include <wx/utils.h>

namespace vaultdesk::tools {
namespace {

wxString Wx(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str())); }

// The tool image list's pictures: the desktop theme's icons at 48 pixels.
wxBitmap ToolIcon(int icon) {
  static const wxArtID kArt[] = {wxART_INFORMATION, wxART_INFORMATION, wxART_HARDDISK, wxART_CDROM, wxART_CDROM,
                                 wxART_FOLDER_OPEN, wxART_GO_HOME,     wxART_EXECUTABLE_FILE,  wxART_CDROM, wxART_CDROM,
                                 wxART_CDROM,       wxART_CDROM,       wxART_CDROM,    wxART_PRINT, wxART_CDROM};
  const wxArtID id = icon >= 0 && icon < static_cast<int>(std::size(kArt)) ? kArt[icon] : wxART_MISSING_IMAGE;
  wxBitmap bitmap = wxArtProvider::GetBitmap(id, wxART_OTHER, wxSize(48, 48));
  return bitmap.IsOk() ? bitmap : wxArtProvider::GetBitmap(wxART_MISSING_IMAGE, wxART_OTHER, wxSize(48, 48));
}

// The caption cut into the lines the control has room for, with the
// control's font.
class WindowMeasurer : public ITextMeasurer {
 public:
  explicit WindowMeasurer(wxWindow& window) : m_dc(&window) { m_dc.SetFont(window.GetFont()); }
  int Width(const CString& text) override { return m_dc.GetTextExtent(Wx(text)).x; }
  int Height(const CString& text) override { return m_dc.GetTextExtent(Wx(text)).y; }

 private:
  wxClientDC m_dc;
};

class CUtilitiesPage : public wxScrolledWindow {
 public:
  CUtilitiesPage(wxWindow* parent, const UtilitiesPageHooks& hooks)
      : wxScrolledWindow(parent, kUtilitiesFormId, wxDefaultPosition, parent->GetClientSize(),
                         wxHSCROLL | wxVSCROLL | wxTAB_TRAVERSAL, "utilities-view"),
        m_hooks(hooks) {
    SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
    auto* title = new wxStaticText(this, kPageTitleId, Wx(ToolString(kPageTitleText)), wxPoint(10, 10),
                                   wxSize(400, 30), 0, std::to_string(kPageTitleId));
    wxFont bold = title->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    bold.SetPointSize(bold.GetPointSize() + 4);
    title->SetFont(bold);
    std::vector<std::pair<GroupTitle, wxStaticText*>> headings;
    for (const GroupTitle& group : GroupTitles()) {
      auto* heading = new wxStaticText(this, wxID_ANY, Wx(ToolString(group.titleId)),
                                       wxPoint(group.rect.left, group.rect.top + 8),
                                       wxSize(group.rect.Width(), group.rect.Height() - 8), 0,
                                       "group" + std::to_string(group.titleId));
      wxFont font = heading->GetFont();
      font.SetWeight(wxFONTWEIGHT_BOLD);
      heading->SetFont(font);
      headings.emplace_back(group, heading);
    }
    WindowMeasurer measurer(*this);
    // Up to three caption lines in the page's letters: at 120 dots per inch
    // "Erase or Format a Medium" takes three.
    const Rect captionBox = CaptionBoxFor(measurer.Height(CString(u"X")));
    std::vector<std::pair<ToolNode, wxButton*>> buttons;
    int tallest = 0;
    for (const ToolNode& node : ToolNodes()) {
      const wxRect at(node.rect.left, node.rect.top, node.rect.Width(), node.rect.Height());
      // The caption, wrapped as the box below the icon has room for.
      auto wrapped = [&](int narrower) {
        Rect box = captionBox;
        box.right -= narrower;
        wxString caption;
        for (const WrappedLine& line : WrapCaption(ToolString(node.captionId), box, measurer))
          caption += (caption.empty() ? "" : "\n") + Wx(line.text);
        return caption;
      };
      // The caption box is wider than the button, and the toolkit's button
      // keeps a margin round its label: the lines are wrapped in what the
      // button leaves, so no caption is cut ("Network Connections", or any
      // at 120 dots per inch).
      const int room = at.width - FromDIP(16);
      auto* button = new wxButton(this, node.toolId, wrapped(std::max(0, kCaptionRect.Width() - room)),
                                  at.GetPosition(), at.GetSize(), wxBORDER_NONE, wxDefaultValidator,
                                  std::to_string(node.toolId));
      button->SetBitmap(ToolIcon(node.icon), wxTOP);
      button->SetToolTip(Wx(ToolString(node.captionId)));
      // A tool whose outside program is not installed does nothing here:
      // not shown.
      button->Show(ToolAvailable(node.toolId, m_hooks.programFolder));
      button->Bind(wxEVT_BUTTON, [this, id = node.toolId](wxCommandEvent&) { OnTool(id); });
      tallest = std::max(tallest, button->GetBestSize().y);
      buttons.emplace_back(node, button);
    }
    // Controls whose picture and caption need more than the skin's height
    // grow, and the groups below move down with them.
    const int extra = tallest - ToolNodes().front().rect.Height();
    for (const auto& [group, heading] : headings) {
      const Rect r = GrownGroupTitle(group, extra).rect;
      heading->SetSize(r.left, r.top + 8, r.Width(), r.Height() - 8);
    }
    int bottom = 0;
    for (const auto& [node, button] : buttons) {
      const Rect r = GrownToolNode(node, extra).rect;
      button->SetSize(r.left, r.top, r.Width(), r.Height());
      bottom = std::max(bottom, r.bottom);
    }
    SetVirtualSize(WidestRightEdge(), bottom + 10);
    SetScrollRate(10, 10);
  }

 private:
  void OnTool(int toolId) {
    // A double click is two clicks to the native button: the second one
    // within the double-click time starts nothing.
    const wxLongLong now = wxGetLocalTimeMillis();
    const int doubleClickMs = std::max(200, wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC));
    if (toolId == m_lastTool && now - m_lastClick < doubleClickMs) return;
    m_lastTool = toolId;
    m_lastClick = now;
    ToolActions actions;
    actions.systemInfo = [this] {
      // A program the machine names for it starts instead of our window.
      std::string program;
      {
        wxBusyCursor busy;
        program = RegisteredSystemInfoProgram();
      }
      if (program.empty()) RunSystemInfoDialog(this);
      else Start(program, u"Error Executing \"MsInfo32.exe\" !");
    };
    actions.driveInfo = [this] { RunDriveInfoDialog(this); };
    actions.adapters = [this] { RunAdaptersDialog(this); };
    actions.connections = [this] { RunConnectionsDialog(this); };
    actions.folderCompare = [this] { RunFolderCompareDialog(this, m_hooks); };
    actions.bootDisc = [this] {
      if (m_hooks.bootDisc) m_hooks.bootDisc(this);
    };
    // The optical tools over the writers the program found.
    const auto writers = [this] { return m_hooks.writers ? m_hooks.writers() : std::vector<platform::CDrive*>(); };
    actions.driveCapabilities = [this, writers] { RunWriteSpeedDialog(this, writers()); };
    actions.mediumInfo = [this, writers] {
      OpticalDialogHooks optical;
      optical.tell = [this](const CString& text) {
        if (m_hooks.ui) m_hooks.ui->MessageBox(text, kMbOk | kMbIconError, 0);
      };
      optical.erase = m_hooks.eraseMedia;
      RunMediumInfoDialog(this, writers(), nullptr, optical);
    };
    actions.eraseMedia = [this, writers] {
      // The first writer that can erase; with none, message 279.
      const std::vector<platform::CDrive*> list = writers();
      platform::CDrive* drive = vaultdesk::FirstErasableWriter(list);
      if (!drive) {
        if (m_hooks.ui) m_hooks.ui->MessageBox(::LoadDeskString(279), kMbOk, 0);
      } else if (m_hooks.eraseMedia) {
        m_hooks.eraseMedia(this, drive);
      }
    };
    actions.driveTest = [this] { Start(DriveTestProgram(m_hooks.programFolder), u"Error Executing \"Spin Probe\""); };
    actions.coverPrinting = [this] {
      Start(CoverPrintingProgram(m_hooks.programFolder), u"Error Executing \"Coverforge32\"");
    };
    CString host, user, password;
    unsigned port = 0;
    actions.hasDocument = [&] { return m_hooks.ftpSettings && m_hooks.ftpSettings(host, port, user, password); };
    actions.ftpTest = [&] { RunFtpTestDialog(this, m_hooks, host, port, user, password); };
    DispatchTool(toolId, actions, m_hooks.programFolder);
  }
  void Start(const std::string& program, const char16_t* failure) {
    if (!StartProgram({program}) && m_hooks.ui) m_hooks.ui->MessageBox(CString(failure), kMbOk | kMbIconError, 0);
  }

  UtilitiesPageHooks m_hooks;
  int m_lastTool = 0;
  wxLongLong m_lastClick = 0;
};

}  // namespace

wxWindow* CreateUtilitiesPage(wxWindow* container, const UtilitiesPageHooks& hooks) {
  return new CUtilitiesPage(container, hooks);
}

}  // namespace vaultdesk::tools
