// The smallest desktop program of Vaultdesk's kind, the yardstick of
// bench/vaultdesk_start.sh: an 800 x 600 frame with a menu bar, a status bar
// and a few native controls (a list of the data view kind, a text field, a
// choice, a check box, buttons), on the same toolkit and libraries' versions.
// It writes "painted" on standard output once the frame has first drawn
// itself, so the benchmark times its start as it times Vaultdesk's.
#include <wx/wx.h>
#include <wx/dataview.h>

#include <cstdio>

namespace {

class MinimalFrame : public wxFrame {
 public:
  MinimalFrame() : wxFrame(nullptr, wxID_ANY, "Minimal frame", wxDefaultPosition, wxSize(800, 600)) {
    auto* menus = new wxMenuBar;
    auto* file = new wxMenu;
    file->Append(wxID_OPEN);
    file->Append(wxID_EXIT);
    menus->Append(file, "&File");
    SetMenuBar(menus);
    CreateStatusBar();
    SetStatusText("Ready");

    auto* panel = new wxPanel(this);
    auto* list = new wxDataViewListCtrl(panel, wxID_ANY);
    list->AppendTextColumn("Name", wxDATAVIEW_CELL_INERT, 240);
    list->AppendTextColumn("Size", wxDATAVIEW_CELL_INERT, 100);
    list->AppendTextColumn("Modified", wxDATAVIEW_CELL_INERT, 160);
    for (int row = 0; row < 20; ++row) {
      wxVector<wxVariant> values;
      values.push_back(wxString::Format("File %d.txt", row));
      values.push_back(wxString::Format("%d KB", row * 7 + 1));
      values.push_back("2026-01-01 12:00");
      list->AppendItem(values);
    }
    const wxString kinds[] = {"Full", "Incremental", "Differential"};
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxTextCtrl(panel, wxID_ANY, "/home"), 1, wxRIGHT, 6);
    auto* kind = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, kinds);
    kind->SetSelection(0);
    row->Add(kind, 0, wxRIGHT, 6);
    row->Add(new wxCheckBox(panel, wxID_ANY, "Verify"), 0, wxALIGN_CENTER_VERTICAL);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(panel, wxID_BACKWARD, "< &Back"), 0, wxRIGHT, 6);
    buttons->Add(new wxButton(panel, wxID_FORWARD, "&Next >"));
    auto* page = new wxBoxSizer(wxVERTICAL);
    page->Add(row, 0, wxEXPAND | wxALL, 8);
    page->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    page->Add(buttons, 0, wxEXPAND | wxALL, 8);
    panel->SetSizer(page);

    // The panel covers the frame's client area: its first paint is the
    // frame's, the one Vaultdesk's hook counts.
    panel->Bind(wxEVT_PAINT, [this, panel](wxPaintEvent&) {
      wxPaintDC dc(panel);
      if (m_told) return;
      m_told = true;
      CallAfter([] {
        std::puts("painted");
        std::fflush(stdout);
      });
    });
  }

 private:
  bool m_told = false;
};

class MinimalApp : public wxApp {
 public:
  bool OnInit() override {
    (new MinimalFrame)->Show();
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP(MinimalApp);
