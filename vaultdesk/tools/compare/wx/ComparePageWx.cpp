/*
 * Builds the compare page's controls from a table, adds the native tree and list of the set's
 * contents, and hands decisions to CComparePage. Commands from the controls go to that page
 * object, except the browse button's, which opens a file or folder dialog here and passes the
 * chosen path on. Moving to a step and resizing both lay the page out first and then place the
 * browse button, since its position is computed from the field beside it.
 */
#include "vaultdesk/tools/compare/wx/ComparePageWx.h"

#include "skinform/wx/GrowSizer.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

namespace vaultdesk::compare {
namespace {

using options::ControlSpec;
using options::Ctl;
using options::kNoId;

// The two steps share the same area: the set label and the original-location radio both start at y
// 22, the hint and the other-folder radio at y 38. They rely on the page showing one step's
// controls at a time.
constexpr ControlSpec kComparePage[] = {
    {kNoId, Ctl::Heading, u"Compare a backup set with the disk", 7, 4, 300, 12},
    {kIdSetLabel, Ctl::Label, u"Backup set:", 7, 22, 50, 10},
    {kIdSetPath, Ctl::Edit, u"Backup set", 60, 20, 220, 13},
    {kIdBrowse, Ctl::Button, u"Browse...", 285, 20, 50, 14},
    {kIdHint, Ctl::Label, u"Check the folder or file to compare.", 7, 38, 330, 10},
    {kIdOriginal, Ctl::RadioGroup, u"Compare with the original location", 7, 22, 200, 12},
    {kIdOther, Ctl::Radio, u"Compare with another folder:", 7, 38, 200, 12},
    {kIdFolder, Ctl::Edit, u"Folder to compare with", 20, 54, 260, 13},
};

}  // namespace

CComparePageWx::CComparePageWx(wxWindow* parent, IUiServices& ui, ComparePageServices services)
    : wxPanel(parent, kComparePageWindowId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "9000") {
  // Model, tree and list hold each other's addresses, so they are linked as members of this panel
  // before the native views are built on them.
  m_tree.SetCheckModel(&m_model);
  m_model.SetObserver(&m_tree);
  m_tree.SetFileView(&m_list);
  m_list.SetDirView(&m_tree);
  wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  bold.MakeBold();
  m_controls = std::make_unique<options::CControlSetWx>(*this, bold);
  m_controls->Make(kComparePage);
  // The contents: the set's folder tree and the folder's files, native
  // data views side by side below the set's path.
  m_contents = new wxPanel(this, wxID_ANY, ConvertDialogToPixels(wxPoint(7, 52)),
                           ConvertDialogToPixels(wxSize(330, 150)), wxTAB_TRAVERSAL, "57703");
  m_treeView = new CBakDirViewWx(m_contents, m_tree, "Backup contents");
  m_listView = new CBakFileViewWx(m_contents, m_list, "Files of the folder");
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // The proportions give the tree one third and the list two thirds: in a row of 300 pixels, about
  // 100 with the gap included, and 200.
  row->Add(m_treeView, 1, wxEXPAND | wxRIGHT, 4);
  row->Add(m_listView, 2, wxEXPAND);
  m_contents->SetSizer(row);
  m_controls->Add(kIdContents, m_contents);
  // A larger frame gives its room to the contents and the path fields; the
  // browse button follows the field it fills (PlaceBrowse).
  auto* grow = new skinform::CGrowSizer;
  for (int id : {kIdSetPath, kIdFolder, kIdHint})
    if (wxWindow* field = m_controls->Find(id)) grow->AddGrowing(field, skinform::kGrowWidth);
  grow->AddGrowing(m_contents, skinform::kGrowBoth);
  SetSizer(grow);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    Layout();
    PlaceBrowse();
    event.Skip();
  });

  // The page works on the finished control set and must exist before GoToStep or a forwarded
  // command uses it.
  m_page = std::make_unique<CComparePage>(*m_controls, ui, m_tree, std::move(services));
  m_controls->onCommand = [this](int id, int code) {
    if (id == kIdBrowse) {
      Browse();
      return;
    }
    m_page->OnCommand(id, code);
  };
  GoToStep(1);
}

void CComparePageWx::GoToStep(int step) {
  m_page->GoToStep(step);
  // The step's field shown now is grown to the page as the others are.
  Layout();
  PlaceBrowse();
}

void CComparePageWx::PlaceBrowse() {
  if (wxWindow* browse = m_controls->Find(kIdBrowse)) {
    wxWindow* field = m_controls->Find(m_page->Step() == 1 ? kIdSetPath : kIdFolder);
    // With the table's sizes, step 1 gives 60 + 220 + 5 = 285 and step 2 gives 20 + 260 + 5 = 285,
    // both in dialog units; growing fields push the button right.
    if (field) browse->Move(field->GetPosition().x + field->GetSize().x + ConvertDialogToPixels(wxSize(5, 0)).x,
                            field->GetPosition().y);
  }
}

// wxWindow's own destructor would delete the children only after this class's members are gone.
CComparePageWx::~CComparePageWx() {
  // The views go before the models they draw.
  DestroyChildren();
}

void CComparePageWx::Browse() {
  if (m_page->Step() == 1) {
    wxFileDialog dialog(this, "Open a backup set", wxEmptyString, wxEmptyString,
                        "Backup sets (*.qbf;*.QBF;*.qbs;*.QBS)|*.qbf;*.QBF;*.qbs;*.QBS|All files|*",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    // Cancelling leaves the page's current set as it was.
    if (dialog.ShowModal() != wxID_OK) return;
    m_page->OnSetChosen(CString(platform::FromUtf8(dialog.GetPath().utf8_string()).c_str()));
    return;
  }
  wxDirDialog dialog(this, "Choose the folder to compare with", wxEmptyString, wxDD_DIR_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return;
  m_page->OnFolderChosen(CString(platform::FromUtf8(dialog.GetPath().utf8_string()).c_str()));
}

}  // namespace vaultdesk::compare
