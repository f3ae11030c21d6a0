#include "vaultdesk/backup/wizard/wx/BackupKindStripWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/backup/wizard/BackupStrings.h"
#include "vaultdesk/controls/panes/ImageRadioButtonWx.h"

#include <wx/settings.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <string>

namespace vaultdesk::backup {
namespace {

constexpr int kRadioWidth = 190, kRadioHeight = 40;
// Below the radios and the rule under them.
constexpr int kNoteX = 8, kNoteY = 51;

wxString Text(UINT id) { return WxText(BackupString(id)); }

}  // namespace

CBackupKindStripWx::CBackupKindStripWx(wxWindow* parent, CTarvik32Doc& document, IBackupPageHost* host)
    : wxPanel(parent, kKindStripId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, std::to_string(kKindStripId)),
      m_strip(std::make_unique<CBackupKindStrip>(document, host)) {
  SetBackgroundColour(wxColour(0xFB, 0xFB, 0xFB));
  const wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold();
  m_controls = std::make_unique<options::CControlSetWx>(*this, bold);
  struct Radio {
    int id;
    UINT caption;
    CImageRadioButtonWx* button;
  } radios[] = {{kContinuousKindRadio, 6102, nullptr}, {kFileKindRadio, 6101, nullptr}, {kImageKindRadio, 6103, nullptr}};
  // The radios share one width: the skin's, or the widest caption's in the
  // system's letters (at 120 dots per inch "Continuous protection" needs
  // more than the skin's 190 pixels).
  int width = kRadioWidth;
  for (Radio& r : radios) {
    r.button = new CImageRadioButtonWx(this, r.id, Text(r.caption), wxDefaultPosition, wxSize(kRadioWidth, kRadioHeight),
                                       kImageButtonRadio, std::to_string(r.id));
    for (const KindRadioPictures& p : kKindRadioPictures)
      if (p.control == r.id) r.button->SetBitmaps(p.normal, p.chosen, 0, 0, 0, p.mask);
    r.button->SetGroup(&m_group);
    m_controls->Add(r.id, r.button);
    width = std::max(width, r.button->FittingWidth());
  }
  const KindStripLayout layout = LayKindStrip(width, kRadioHeight, 2, width, 2);
  const KindStripPlace places[] = {layout.continuous, layout.file, layout.image};
  for (size_t i = 0; i < std::size(radios); ++i)
    radios[i].button->SetSize(places[i].x, places[i].y, places[i].w, places[i].h);
  // The rule under the strip: from the left edge to the first radio and
  // beyond the last one.
  auto* left = new wxStaticLine(this, kKindStripLabel, wxPoint(layout.label.x, layout.label.y),
                                wxSize(layout.label.w, layout.label.h), wxLI_HORIZONTAL, std::to_string(kKindStripLabel));
  auto* right = new wxStaticLine(this, kKindStripRight, wxPoint(layout.right.x, layout.right.y),
                                 wxSize(layout.right.w, layout.right.h), wxLI_HORIZONTAL, std::to_string(kKindStripRight));
  m_controls->Add(kKindStripLabel, left);
  m_controls->Add(kKindStripRight, right);
  // The note line under the radios, below the rule; the strip fills it in
  // (and shows it) only while continuous protection cannot be had.
  auto* note = new wxStaticText(this, kKindStripNote, "", wxPoint(kNoteX, kNoteY), wxSize(kRadioWidth, 2 * kRadioHeight),
                                wxST_NO_AUTORESIZE, std::to_string(kKindStripNote));
  note->SetForegroundColour(wxColour(160, 32, 32));
  note->Hide();
  m_controls->Add(kKindStripNote, note);
  Bind(wxEVT_SIZE, [this, note](wxSizeEvent& event) {
    const wxSize size = GetClientSize();
    note->SetSize(kNoteX, kNoteY, std::max(10, size.x - 2 * kNoteX), std::max(10, size.y - kNoteY));
    event.Skip();
  });
  // A radio's click reaches the strip after the radio took its state.
  Bind(wxEVT_TOGGLEBUTTON, [this](wxCommandEvent& event) { OnRadio(event.GetId()); });
  document.AddView(m_strip.get());
}

CBackupKindStripWx::~CBackupKindStripWx() {
  if (m_strip->GetDocument()) m_strip->GetDocument()->RemoveView(m_strip.get());
}

void CBackupKindStripWx::InitialUpdate() { m_strip->OnInitialUpdate(*m_controls); }

void CBackupKindStripWx::OnRadio(int id) {
  {
    wxBusyCursor wait;
    m_strip->OnCommand(id, options::kNotifyClicked);
  }
  // The kind's pages were made and shown under the button, which keeps the
  // keyboard; their tab strips took the screen reader's focus report.
  skinform::ReportFocusAgain(this);
}

}  // namespace vaultdesk::backup
