// The gallery page of the common controls: a title line and a banner over
// a splitter of three panes (the checked list; the capacity chart with a
// button that has a tip; a note).
#include "vaultdesk/controls/gallery/GalleryPanes.h"

#include "vaultdesk/controls/panes/BannerStatics.h"
#include "vaultdesk/controls/panes/CapacityChart.h"
#include "vaultdesk/controls/panes/CheckedListCtrl.h"
#include "vaultdesk/controls/panes/ControlAccess.h"
#include "vaultdesk/controls/panes/PaneSplitter.h"
#include "vaultdesk/controls/panes/TipCtrl.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <sstream>

namespace vaultdesk {
namespace {

// A banner of our own: a blue band fading right, with magenta corners
// and a magenta notch that let the page show through.
wxImage GalleryBannerImage() {
  const int w = 160, h = 36;
  wxImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each test cuts a triangle from an upper corner: in row 0 they take x 0 to 9 and 150 to
      // 159, in row 9 only x 0 and 159.
      const bool corner = (x + y < 10) || (w - 1 - x + y < 10);
      // The bounds are exclusive, so the notch covers x 121 to 139 and y 13 to 23, which is 19 by
      // 11 pixels.
      const bool notch = x > 120 && x < 140 && y > 12 && y < 24;
      // The band keeps blue at 200, so none of its pixels can equal the magenta; red runs from 40
      // to 119 and green from 90 to 143, within an unsigned char.
      if (corner || notch) image.SetRGB(x, y, 255, 0, 255);
      else image.SetRGB(x, y, static_cast<unsigned char>(40 + x / 2), static_cast<unsigned char>(90 + x / 3), 200);
    }
  return image;
}

// One report line: the name, then x, y, width and height split by blanks, so the name itself must
// hold no blank.
std::string Box(const char* name, const wxRect& r) {
  std::ostringstream out;
  out << name << ' ' << r.x << ' ' << r.y << ' ' << r.width << ' ' << r.height << '\n';
  return out.str();
}

wxRect OnScreen(const wxWindow* w, const wxRect& client) {
  return wxRect(w->ClientToScreen(client.GetPosition()), client.GetSize());
}

// The constructor builds the whole page once; afterwards Report reads the live controls and
// Request changes the title or the chart. The child windows belong to their wx parents, so nothing
// is deleted here.
class CommonControlsPane : public wxPanel, public IGalleryReport {
 public:
  explicit CommonControlsPane(wxWindow* parent)
      : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "common-controls") {
    SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
    m_title = new CColorLineStatic(this, wxID_ANY, "Common controls", wxPoint(10, 8), wxSize(200, 30));
    // The first drawn frame, for the start-up figure.
    m_title->Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
      // Counts the title's paint events; skipping the event lets the control's own paint handler
      // still draw it.
      ++m_paints;
      e.Skip();
    });
    m_banner = new CImageStatic(this, wxID_ANY, GalleryBannerImage(), wxPoint(400, 4));
    m_splitter = new CPaneSplitter(this, 3, 1, 40, 6, wxID_ANY, wxPoint(10, 48), wxSize(700, 320));

    m_list = new CCheckedListCtrl(m_splitter, wxID_ANY, wxDefaultPosition, wxSize(200, 300), "Folders to leave out");
    // Two entries share the text Documents, so text alone does not identify a row; the report
    // tells rows apart by index.
    m_list->SetItems({"Documents", "Music", "Documents", "Pictures"}, {"Pictures"});
    m_splitter->SetPane(0, m_list);

    auto* middle = new wxPanel(m_splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "chart-pane");
    middle->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
    m_chart = new CCapacityChart(middle, wxID_ANY, wxPoint(20, 20), wxSize(160, 80));
    m_chart->SetRange(0, 100);
    // Each click on the button below adds 25 to the current position, so from here the first two
    // clicks give 65 and 90.
    m_chart->SetPos(40);
    m_tipTarget = new wxButton(middle, wxID_ANY, "Capacity", wxPoint(20, 130), wxDefaultSize, 0,
                               wxDefaultValidator, "tip-target");
    m_splitter->SetPane(1, middle);

    auto* right = new wxPanel(m_splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "note-pane");
    right->SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
    new wxStaticText(right, wxID_ANY, "Drag the bars", wxPoint(10, 10));
    m_splitter->SetPane(2, right);

    // The page is the tip's owner: the button reports its moves in the
    // page's coordinates.
    m_tip = new CTipCtrl;
    m_tip->Create(this);
    m_tip->SetEnabled(true);
    SetControlAccessibleDescription(m_tipTarget, kTipText);
    // The button still takes its click while its tip shows.
    m_tipTarget->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_chart->SetPos(m_chart->Model().Position() + 25); });
    m_tipTarget->Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
      e.Skip();
      // The button's position is relative to its pane, which shifts as the splitter's bars move,
      // so the point goes through screen coordinates rather than a fixed offset.
      m_tip->Track(ScreenToClient(m_tipTarget->ClientToScreen(e.GetPosition())), kTipText);
    });
  }

  // Rectangles are in screen pixels as they stand at the moment of the call, so after a drag or a
  // resize the caller must ask again.
  std::string Report() override {
    std::ostringstream out;
    const PaneLayout& layout = m_splitter->Model();
    out << Box("splitter", OnScreen(m_splitter, wxRect(m_splitter->GetClientSize())));
    out << "shares";
    for (int s : layout.Shares()) out << ' ' << s;
    out << "\npanes";
    for (int i = 0; i < layout.PaneCount(); ++i) out << ' ' << layout.PaneLength(i);
    out << '\n';
    // Bars lie between panes, so numbering starts at 1 and three panes give bar1 and bar2.
    for (int k = 1; k < layout.PaneCount(); ++k)
      out << Box(("bar" + std::to_string(k)).c_str(), OnScreen(m_splitter, m_splitter->BarRect(k)));
    out << "drag " << layout.DragBar() << ' ' << layout.DragPosition() << '\n';
    out << Box("tiptarget", OnScreen(m_tipTarget, wxRect(m_tipTarget->GetClientSize())));
    const CTipCtrl* shown = CTipCtrl::ShownTip();
    // The tip counts as shown only when it is both the current tip and visible. Its text comes
    // last because it contains blanks, and is written while hidden too.
    out << "tip " << (shown == m_tip && m_tip->IsShown() ? "shown" : "hidden") << ' ' << m_tip->Model().Text() << '\n';
    if (m_tip->IsShown()) out << Box("tiprect", m_tip->GetScreenRect());
    const auto& entries = m_list->Model().Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      out << "item " << i << ' ' << entries[i].text << ' ' << (entries[i].checked ? "checked" : "unchecked") << ' '
          << (entries[i].selected ? "selected" : "-") << '\n';
      const std::string name = "box" + std::to_string(i);
      out << Box(name.c_str(), OnScreen(m_list, m_list->CheckBoxRect(static_cast<int>(i))));
    }
    out << "chart " << m_chart->Model().Percentage() << ' '
        << m_chart->Model().Primitives({0, 0, m_chart->GetClientSize().x, m_chart->GetClientSize().y}).size() << '\n';
    out << "painted " << m_paints << '\n';
    out << "title " << m_title->GetSize().x << ' ' << m_title->Label()->GetLabel().utf8_string() << '\n';
    const LineRect& line = m_title->Model().Line();
    out << Box("titleline", OnScreen(m_title, wxRect(line.left, line.top, line.Width(), line.Height())));
    out << Box("banner", m_banner->GetScreenRect());
    return out.str();
  }

  // An empty answer means the line is not for this page, and the gallery then offers it elsewhere;
  // a handled line must therefore return some text.
  std::string Request(const std::string& line) override {
    if (line.rfind("TITLE ", 0) == 0) {
      m_title->SetTitle(wxString::FromUTF8(line.substr(6)));
      return "OK";
    }
    if (line.rfind("CHART ", 0) == 0) {
      // CHART 75 asks for position 75; text that does not start with a number reads as 0 and is
      // still answered with OK.
      m_chart->SetPos(std::atoi(line.c_str() + 6));
      return "OK";
    }
    return "";
  }

 private:
  static constexpr const char* kTipText = "The share of the medium in use";
  CColorLineStatic* m_title = nullptr;
  CImageStatic* m_banner = nullptr;
  CPaneSplitter* m_splitter = nullptr;
  CCheckedListCtrl* m_list = nullptr;
  CCapacityChart* m_chart = nullptr;
  wxButton* m_tipTarget = nullptr;
  CTipCtrl* m_tip = nullptr;
  int m_paints = 0;
};

}  // namespace

// This page shows no folder, so the second argument stays unnamed; the parent window owns the
// page.
wxWindow* CreateCommonControlsGalleryPane(wxWindow* parent, const std::string&) {
  return new CommonControlsPane(parent);
}

}  // namespace vaultdesk
