/*
 * Builds the windows for file versions, file search, the FTP login and the progress of long work.
 * The state and the rules sit in models; the code here hands them what the user typed or clicked
 * and then shows their answers. The two lists read their rows directly from a model, so a change
 * of rows must be followed by Reset or the list shows old ones. The first three windows are modal,
 * and whoever calls their Make function owns the form. The progress window is not modal: it runs
 * the event loop for a moment at each step, which is when a click on Cancel gets through.
 */
#include "vaultdesk/tools/files/wx/FileToolsWx.h"
#include "skinform/wx/LayoutDialog.h"

#include "platform/resources/DialogLayouts.h"
#include "skinform/wx/ColumnFitWx.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"
#include "vaultdesk/tools/files/FileToolLayouts.h"
#include "vaultdesk/tools/files/FileVersions.h"
#include "vaultdesk/tools/files/FtpConnect.h"
#include "vaultdesk/tools/files/ProgressModel.h"

#include <dlfcn.h>

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

namespace vaultdesk::tools {
namespace {

using skinform::CSkinForm;

// Goes through UTF-8, which both string types can be turned into without loss.
CString FromWx(const wxString& s) { return CString(platform::FromUtf8(s.utf8_string())); }
wxString Wx(const CString& s) { return WxText(s); }

// The layout lives as long as the dialog made from it.
struct LayoutHolder {
  // Takes ownership of the template passed in.
  explicit LayoutHolder(OwnedDialogTemplate* layout) : m_ownedLayout(layout) {}
  std::unique_ptr<OwnedDialogTemplate> m_ownedLayout;
};

// LayoutHolder has to be the first base: bases are built in this order and destroyed in reverse,
// so the template exists before CSkinForm gets its reference and is freed after it.
class ToolForm : private LayoutHolder, public CSkinForm {
 public:
  ToolForm(OwnedDialogTemplate* layout, wxWindow* parent, const char* name, long extraStyle = 0)
      : LayoutHolder(layout), CSkinForm(m_ownedLayout->dialog, parent, extraStyle) {
    SetName(name);
  }
  // Positions and sizes here are in the layout's dialog units and are turned into pixels for this
  // form's font.
  wxPoint At(int x, int y) { return skinform::ContentPoint(*this, x, y); }
  wxSize Size(int w, int h) { return skinform::DialogUnitsSize(*this, w, h); }
  // Models and views that live with the dialog.
  std::vector<std::shared_ptr<void>> keep;
};

// The place is in dialog units. The form is the list's parent and so deletes it; the pointer
// returned is only for use. The window name is the id in decimal, the same naming as for the other
// added controls.
wxDataViewCtrl* MakeList(ToolForm& form, int id, int x, int y, int w, int h, const wxString& spoken) {
  auto* list = new wxDataViewCtrl(&form, id, form.At(x, y), form.Size(w, h), wxDV_SINGLE | wxDV_ROW_LINES,
                                  wxDefaultValidator, std::to_string(id));
  // The theme's own background: a colour set on the list keeps its native
  // check boxes from drawing their state.
  skinform::SetDataViewAccessibleName(list, spoken);
  return list;
}

// A combo box's typing field is a widget of its own inside it: named too.
void NameComboEntry(wxComboBox* combo, const char* name) {
  using GetChild = void* (*)(void*);
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  // The toolkit's functions are looked up once, by name, in the libraries already loaded, so
  // nothing here needs their headers or links to them. If one is not found, the function returns
  // and the field just stays without a name.
  static const auto getChild = reinterpret_cast<GetChild>(::dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
  static const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto setName = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!combo || !getChild || !getAccessible || !setName || !combo->GetHandle()) return;
  if (void* entry = getChild(combo->GetHandle()))
    if (void* accessible = getAccessible(entry)) setName(accessible, name);
}

// ------------------------------------------------------------ file versions

class VersionRows : public wxDataViewVirtualListModel {
 public:
  // Holds only a reference: the model must outlive these rows. The form and the click handler each
  // keep a share of it.
  explicit VersionRows(CFileVersionsModel& model) : m_model(model) {}
  void GetValueByRow(wxVariant& value, unsigned row, unsigned column) const override {
    const auto& rows = m_model.Rows();
    // The list may still ask for a row that is gone after the rows shrank; the value is then left
    // as it was.
    if (row >= rows.size()) return;
    const FileVersionRow& r = rows[row];
    value = column == 0 ? Wx(r.name) : column == 1 ? wxString::FromUTF8(r.version) : Wx(r.dateText);
  }
  bool SetValueByRow(const wxVariant&, unsigned, unsigned) override { return false; }
  // Counted from the model at each call, so rows loaded before the list is connected are there
  // without a Reset.
  unsigned GetCount() const override { return static_cast<unsigned>(m_model.Rows().size()); }

 private:
  CFileVersionsModel& m_model;
};

// The header's sort arrow shows the model's header image of each column.
void ShowSortArrows(wxDataViewCtrl* list, const std::array<int, 3>& images) {
  for (unsigned i = 0; i < list->GetColumnCount() && i < images.size(); ++i) {
    wxDataViewColumn* column = list->GetColumn(i);
    // Only the sorted column has an image, so the others drop their arrow; the check on IsSortKey
    // keeps from unsetting a column that has none.
    if (images[i] == kHeaderImageAscending || images[i] == kHeaderImageDescending)
      column->SetSortOrder(images[i] == kHeaderImageAscending);
    else if (column->IsSortKey())
      column->UnsetAsSortKey();
  }
}

}  // namespace

CSkinForm* MakeFileVersionsDialog(wxWindow* parent, const std::string& programFolder, const CString& titleLine) {
  FileToolLayout layout = FileVersionsLayout();
  // release hands the template to the form and leaves layout.layout null, but layout.added and
  // layout.growth are still read further down, so layout has to stay.
  auto* form = new ToolForm(layout.layout.release(), parent, "fileversions", wxRESIZE_BORDER);
  form->SetTitle("File Versions");
  form->SetText(kIdVersionTitle, titleLine);
  auto model = std::make_shared<CFileVersionsModel>();
  model->Load(programFolder);
  // The list must be the first added control of this layout; here it is taken by position and not
  // by id.
  const AddedControl& at = layout.added[0];
  wxDataViewCtrl* list = MakeList(*form, at.id, at.x, at.y, at.width, at.height, "File versions");
  // The pointer holds the reference that new gave, and the list takes one of its own.
  wxObjectDataPtr<VersionRows> rows(new VersionRows(*model));
  list->AssociateModel(rows.get());
  // Each pair is a width and a title, and its index is the model column that GetValueByRow and the
  // header click get back.
  const auto columns = CFileVersionsModel::Columns();
  for (unsigned i = 0; i < columns.size(); ++i)
    list->AppendTextColumn(Wx(columns[i].second), i, wxDATAVIEW_CELL_INERT, columns[i].first, wxALIGN_NOT,
                           wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE);
  // The model sorts, not the list: the click turns the order in the model, Reset makes the list
  // read the rows again, and the arrows follow last, from the new mode. The handler holds shares
  // of model and rows, so both last as long as the list can send the event.
  list->Bind(wxEVT_DATAVIEW_COLUMN_HEADER_CLICK, [model, list, rows](wxDataViewEvent& e) {
    model->OnColumnClick(static_cast<int>(e.GetDataViewColumn()->GetModelColumn()));
    rows->Reset(static_cast<unsigned>(model->Rows().size()));
    ShowSortArrows(list, model->HeaderImages());
  });
  // Cancel empties the model before the dialog ends.
  form->OnButton(2, [form, model] {
    model->Clear();
    form->EndDialog(skinform::IDCANCEL);
  });
  form->keep.push_back(model);
  form->AllowGrowth(layout.growth);
  return form;
}

void RunFileVersionsDialog(wxWindow* parent, const std::string& programFolder, const CString& titleLine) {
  // The form is deleted on return, after the modal loop has ended.
  std::unique_ptr<CSkinForm> form(MakeFileVersionsDialog(parent, programFolder, titleLine));
  form->DoModal();
}

// -------------------------------------------------------------- file search

namespace {

class SearchRows : public wxDataViewIndexListModel {
 public:
  explicit SearchRows(CFileSearchModel& model) : m_model(model) {}
  // The check box and six text columns. Column 0 must be of type bool, since the toggle column
  // below draws that type.
  unsigned GetColumnCount() const override { return 7; }
  wxString GetColumnType(unsigned column) const override { return column == 0 ? "bool" : "string"; }
  void GetValueByRow(wxVariant& value, unsigned row, unsigned column) const override {
    const auto& rows = m_model.Rows();
    if (row >= rows.size()) return;
    const FileSearchRow& r = rows[row];
    switch (column) {
      // The box shows a partly checked row as checked: a click unchecks it.
      case 0: value = r.check != RowCheck::kUnchecked; return;
      case 1: value = Wx(r.name); return;
      case 2: value = Wx(r.folder); return;
      case 3: value = Wx(r.size); return;
      case 4: value = Wx(r.type); return;
      case 5: value = Wx(r.modified); return;
      default: value = Wx(r.state); return;
    }
  }
  // The row's box toggled (a click on it or the space bar).
  bool SetValueByRow(const wxVariant&, unsigned row, unsigned column) override {
    // The value offered by the list is ignored, because ToggleCheck works from the row's own
    // state, which has a partly checked form that a bool cannot carry. Returning true tells the
    // list that the row has changed.
    if (column != 0) return false;
    m_model.ToggleCheck(row);
    return true;
  }

 private:
  CFileSearchModel& m_model;
};

}  // namespace

CSkinForm* MakeFileSearchDialog(wxWindow* parent, IFileSearchHost& host, SearchTypeName typeName) {
  FileToolLayout layout = FileSearchLayout();
  // Finds an added control by its id, so the order in the layout does not matter; an unknown id
  // gives an empty place at 0, 0. It refers to the local layout, so it must not be stored in a
  // handler.
  const auto place = [&layout](int id) {
    for (const AddedControl& c : layout.added)
      if (c.id == id) return c;
    return AddedControl{id, 0, 0, 0, 0};
  };
  auto* form = new ToolForm(layout.layout.release(), parent, "filesearch", wxRESIZE_BORDER);
  form->SetTitle("Find Files");
  // The model works on the caller's host, which therefore has to outlive the form.
  auto model = std::make_shared<CFileSearchModel>(host, SystemLocalTime, std::move(typeName));
  const AddedControl patternAt = place(kIdSearchPattern), folderAt = place(kIdSearchFolderEdit),
                     listAt = place(kIdSearchList);
  // Without wxTE_PROCESS_ENTER the combo box would not send the Enter event that starts a search
  // below.
  auto* pattern = new wxComboBox(form, kIdSearchPattern, "*.*", form->At(patternAt.x, patternAt.y),
                                 form->Size(patternAt.width, patternAt.height), 0, nullptr,
                                 wxCB_DROPDOWN | wxTE_PROCESS_ENTER, wxDefaultValidator, std::to_string(kIdSearchPattern));
  skinform::SetAccessibleName(pattern, "File name pattern");
  NameComboEntry(pattern, "File name pattern");
  auto* folder = new wxTextCtrl(form, kIdSearchFolderEdit, "", form->At(folderAt.x, folderAt.y),
                                form->Size(folderAt.width, folderAt.height), 0,
                                wxDefaultValidator, std::to_string(kIdSearchFolderEdit));
  skinform::SetAccessibleName(folder, "Restore folder");
  wxDataViewCtrl* list = MakeList(*form, listAt.id, listAt.x, listAt.y, listAt.width, listAt.height, "Files found");
  wxObjectDataPtr<SearchRows> rows(new SearchRows(*model));
  list->AssociateModel(rows.get());
  // The native box of each row, then the six columns (model columns 1 to 6).
  const auto columns = CFileSearchModel::Columns();
  list->AppendToggleColumn("Restore", 0, wxDATAVIEW_CELL_ACTIVATABLE, 60, wxALIGN_CENTER);
  // Text column i is model column i + 1, because the box comes first. The last one, i = 5, cannot
  // be sorted.
  for (unsigned i = 0; i < columns.size(); ++i)
    list->AppendTextColumn(Wx(columns[i].second), i + 1, wxDATAVIEW_CELL_INERT, columns[i].first, wxALIGN_NOT,
                           wxDATAVIEW_COL_RESIZABLE | (i < 5 ? wxDATAVIEW_COL_SORTABLE : 0));
  // Each column at least as wide as its header needs, so that no title
  // ("Restore", "Selection") is cut.
  // (The toolkit answers 0 for a width until the list is on the screen.)
  for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
    wxDataViewColumn* column = list->GetColumn(i);
    // The box is not in Columns(), so the width of list column i stands at i - 1, and the box
    // brings its own 60.
    const int own = i == 0 ? 60 : columns[i - 1].first;
    column->SetWidth(std::max(own, skinform::TitleWidth(*list, *column)));
  }

  // Brings the window in line with the model and has to run after each change to the results or
  // the restore choice. It captures by value, since the handlers keep copies of it after this
  // function has returned.
  auto refresh = [form, model, rows, folder] {
    rows->Reset(static_cast<unsigned>(model->Rows().size()));
    form->SetText(kIdSearchCount, model->CountText());
    const bool shown = model->FolderControlsShown();
    folder->Show(shown);
    if (wxWindow* browse = form->Control<wxWindow>(kIdSearchBrowse)) browse->Show(shown);
    // A control shown again takes its place in the window as it is now.
    form->Layout();
  };
  // Comes before the model is asked which controls to show.
  model->Start();
  if (wxWindow* clear = form->Control<wxWindow>(kIdSearchClear)) clear->Hide();
  if (wxWindow* options = form->Control<wxWindow>(kIdSearchRestoreOptions)) options->Show(model->RestoreOptionsShown());
  if (auto* own = form->Control<wxRadioButton>(kIdSearchOwnPlace)) {
    // SetValue sends no event, so this marks the button without calling ChooseOwnPlace.
    own->SetValue(true);
    own->Bind(wxEVT_RADIOBUTTON, [model, refresh](wxCommandEvent&) {
      model->ChooseOwnPlace();
      refresh();
    });
  }
  if (auto* other = form->Control<wxRadioButton>(kIdSearchOtherFolder))
    other->Bind(wxEVT_RADIOBUTTON, [model, refresh](wxCommandEvent&) {
      model->ChooseOtherFolder();
      refresh();
    });
  auto search = [model, pattern, refresh] {
    const CString text = FromWx(pattern->GetValue());
    // The list of patterns grows only if the search added one. With three known, a new pattern
    // makes four and is appended to the combo box; when the count stays at three, nothing is
    // added, so the box gets no duplicate.
    const std::size_t known = model->Patterns().size();
    {
      // The inner block ends the busy cursor before the results are shown.
      wxBusyCursor busy;
      model->Search(text);
    }
    if (model->Patterns().size() > known) pattern->Append(Wx(text));
    refresh();
  };
  form->OnButton(1, search);
  // Enter in the pattern field does the same as button 1.
  pattern->Bind(wxEVT_TEXT_ENTER, [search](wxCommandEvent&) { search(); });
  form->OnButton(kIdSearchClear, [model, refresh] {
    model->ClearResults();
    refresh();
  });
  // Typing alone does not reach the model: a folder counts once this button is pressed or one is
  // picked in the chooser.
  form->OnButton(kIdSearchApplyFolder, [model, folder] { model->ApplyFolder(FromWx(folder->GetValue())); });
  form->OnButton(kIdSearchBrowse, [form, model, folder] {
    wxDirDialog chooser(form, "Choose the folder to restore to", folder->GetValue());
    // A cancelled chooser leaves both the field and the model as they were.
    if (chooser.ShowModal() != wxID_OK) return;
    folder->SetValue(chooser.GetPath());
    model->ApplyFolder(FromWx(chooser.GetPath()));
  });
  form->OnButton(kIdSearchRestoreOptions, [model] { model->ShowRestoreOptions(); });
  form->OnButton(2, [form] { form->EndDialog(skinform::IDCANCEL); });
  list->Bind(wxEVT_DATAVIEW_COLUMN_HEADER_CLICK, [model, rows](wxDataViewEvent& e) {
    // Undoes the shift by one: list column 1 is the model's sort column 0. The box's header gives
    // -1 and sorts nothing.
    const int column = static_cast<int>(e.GetDataViewColumn()->GetModelColumn()) - 1;
    if (column < 0) return;
    model->OnColumnClick(column);
    rows->Reset(static_cast<unsigned>(model->Rows().size()));
  });
  form->AllowGrowth(layout.growth);
  // The first refresh comes after the growth rules are set, as it also lays out the form. It shows
  // the starting count and hides the folder controls if the model does not want them.
  refresh();
  form->keep.push_back(model);
  return form;
}

void RunFileSearchDialog(wxWindow* parent, IFileSearchHost& host, SearchTypeName typeName) {
  std::unique_ptr<CSkinForm> form(MakeFileSearchDialog(parent, host, std::move(typeName)));
  form->DoModal();
}

// -------------------------------------------------------------- FTP connect

CSkinForm* MakeFtpConnectDialog(wxWindow* parent, IUiServices& ui, const FtpConnectRequest& initial,
                                FtpConnectRequest* result) {
  // The form takes over this template. It holds the labels and buttons only; the fields are added
  // below at x = 62, just right of the labels, which end at 60. The widest reach 62 + 128 = 190 of
  // the 200 units.
  auto* layout = new OwnedDialogTemplate(
      300, u"FTP Server", 200, 112,
      {{kNoControlId, DialogControlKind::Static, u"Server:", 10, 10, 50, 10, kControlStyle, 0},
       {kNoControlId, DialogControlKind::Static, u"Port:", 10, 28, 50, 10, kControlStyle, 0},
       {kNoControlId, DialogControlKind::Static, u"User name:", 10, 46, 50, 10, kControlStyle, 0},
       {kNoControlId, DialogControlKind::Static, u"Password:", 10, 64, 50, 10, kControlStyle, 0},
       {1, DialogControlKind::DefaultButton, u"OK", 40, 90, 50, 14, kToolButtonStyle, 0},
       {2, DialogControlKind::Button, u"Cancel", 110, 90, 50, 14, kToolButtonStyle, 0}});
  auto* form = new ToolForm(layout, parent, "ftpconnect");
  form->SetTitle("FTP Server");
  auto model = std::make_shared<CFtpConnectModel>(ui, initial);
  // Each field starts 2 units above its label and is 12 high, so that the two lines of text meet.
  auto edit = [form](int id, const CString& value, int y, int w, const wxString& spoken, long style = 0) {
    auto* box = new wxTextCtrl(form, id, Wx(value), form->At(62, y), form->Size(w, 12), style, wxDefaultValidator,
                               std::to_string(id));
    skinform::SetAccessibleName(box, spoken);
    return box;
  };
  // The Tab key follows the order of creation, so these four lines also set the way through the
  // fields.
  auto* host = edit(kIdFtpHost, initial.host, 8, 128, "Server");
  auto* port = edit(kIdFtpPort, model->PortText(), 26, 40, "Port");
  auto* user = edit(kIdFtpUser, initial.user, 44, 128, "User name");
  auto* password = edit(kIdFtpPassword, initial.password, 62, 128, "Password", wxTE_PASSWORD);
  // Filled in at once, so the caller has defined values even if neither button is pressed. The
  // pointer may be null; if given, its target must outlive the form.
  if (result) *result = model->Result();
  // OnOk tries the login itself and tells the user what went wrong. On false the dialog stays open
  // with the typed values, ready for another try.
  form->OnButton(1, [=] {
    if (!model->OnOk(FromWx(host->GetValue()), FromWx(port->GetValue()), FromWx(user->GetValue()),
                     FromWx(password->GetValue())))
      return;
    // Copied before the dialog ends, because the caller reads it as soon as the modal loop
    // returns.
    if (result) *result = model->Result();
    form->EndDialog(skinform::IDOK);
  });
  form->OnButton(2, [=] {
    // Only the flag is cleared; RunFtpConnectDialogWx does not pass the other values on in this
    // case.
    if (result) result->connected = false;
    form->EndDialog(skinform::IDCANCEL);
  });
  if (wxWindow* ok = form->Control<wxWindow>(1)) ok->SetFocus();
  form->keep.push_back(model);
  return form;
}

int RunFtpConnectDialogWx(wxWindow* parent, IUiServices& ui, FtpConnectRequest& request) {
  // The dialog writes to a copy, so after a cancel the caller's host, port, user and password are
  // unchanged and only connected turns false. The request is replaced as a whole when OK was the
  // answer and the login succeeded.
  FtpConnectRequest result = request;
  std::unique_ptr<CSkinForm> form(MakeFtpConnectDialog(parent, ui, request, &result));
  const int answer = form->DoModal();
  form.reset();
  if (answer != skinform::IDOK || !result.connected) {
    request.connected = false;
    return kIdCancel;
  }
  request = result;
  return kIdOk;
}

// ----------------------------------------------------------------- progress

namespace {

// While the work lets the windows see their input, keys do nothing: only
// the mouse may act (Cancel, moving the window).
class KeysHeldBack : public wxEventFilter {
 public:
  // The filter sees the events of every window in the program, not just the progress window, so it
  // must exist only for the short time the loop runs.
  KeysHeldBack() { wxEvtHandler::AddFilter(this); }
  ~KeysHeldBack() override { wxEvtHandler::RemoveFilter(this); }
  int FilterEvent(wxEvent& event) override {
    const wxEventType type = event.GetEventType();
    // Event_Processed ends the event here, before any window gets it; Event_Skip lets it take its
    // usual way.
    if (type == wxEVT_KEY_DOWN || type == wxEVT_KEY_UP || type == wxEVT_CHAR || type == wxEVT_CHAR_HOOK)
      return Event_Processed;
    return Event_Skip;
  }
};

class ProgressDialog : public IUiServices::IProgress {
 public:
  ProgressDialog(wxWindow* owner, IUiServices& ui, int kind, const CString& title)
      : m_model(ui, kind),
        m_layout(147, u"Progress", 220, 76,
                 {{1032, DialogControlKind::Static, u"", 10, 30, 200, 10, kControlStyle, 0},
                  {2, DialogControlKind::Button, u"Cancel", 85, 56, 50, 14, kToolButtonStyle, 0}}),
        m_form(new CSkinForm(m_layout.dialog, owner)) {
    m_form->SetName("progress");
    // A caller's title wins; an empty one gives way to the title of the kind.
    m_form->SetTitle(Wx(title.IsEmpty() ? m_model.TitleText() : title));
    // The kind's animation: the toolkit's own busy indicator.
    m_animation = new wxActivityIndicator(m_form, kIdProgressAnimation, skinform::ContentPoint(*m_form, 100, 6),
                                          skinform::DialogUnitsSize(*m_form, 20, 20), 0, "1009");
    m_animation->Start();
    // The skin's bar, its percentage written over it.
    m_gauge = new skinform::CTVProgressCtrl(m_form, kIdProgressBar, skinform::ContentPoint(*m_form, 10, 42),
                                            skinform::DialogUnitsSize(*m_form, 200, 8), false, wxBORDER_SIMPLE);
    m_gauge->SetName("1411");
    m_form->OnButton(2, [this] { m_model.OnCancel(); });
    // Closing the window asks the same question; the window stays until
    // its owner ends the work.
    m_form->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
      // A forced close cannot be vetoed, and Veto may only be called on one that can.
      if (e.CanVeto()) e.Veto();
      m_model.OnCancel();
    });
    CentreOnOwner(*m_form);
    // Show returns at once, so the work can go on while the window is up.
    m_form->Show();
  }
  ~ProgressDialog() override { m_form->Destroy(); }
  // Returns true while the work may go on and false after a confirmed cancel; the caller must stop
  // by itself. A step without a total returns true straight away, without moving the bar or
  // running events.
  bool SetProgress(QWORD done, QWORD total) override {
    if (!m_model.Update(done, total)) return true;
    if (m_model.BarReset()) {
      m_gauge->SetRange32(0, 100);
      m_gauge->SetPos(0);
    } else {
      m_gauge->SetPos(m_model.Percent());
    }
    // Lets only painting and input through; timers and other events wait, so they cannot break
    // into the work. A click on Cancel is handled inside this call, question included, so the
    // return below already knows the answer. With no loop active, the window is just repainted.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
      KeysHeldBack keys;
      loop->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT);
    }
    m_form->Update();
    return m_model.Result() != kProgressCancelled;
  }
  void SetText(const CString& text) override { m_form->SetText(1032, text); }

 private:
  CProgressModel m_model;
  // Members are built in the order declared here, so the layout has to stand before the form that
  // is made from it.
  OwnedDialogTemplate m_layout;
  CSkinForm* m_form;
  wxActivityIndicator* m_animation = nullptr;
  skinform::CTVProgressCtrl* m_gauge = nullptr;
};

}  // namespace

// The window is up when this returns and goes when the caller drops the pointer.
std::unique_ptr<IUiServices::IProgress> OpenProgressDialog(wxWindow* owner, IUiServices& ui, int kind,
                                                           const CString& title) {
  return std::make_unique<ProgressDialog>(owner, ui, kind, title);
}

}  // namespace vaultdesk::tools
