/*
 * Builds the FTP windows in code: a form from a small template of statics and buttons, with the
 * input controls placed on it afterwards. The three dialogs run modally and do their work in
 * button handlers that write to the caller's objects. The site editor checks the fields and then
 * fills the site. The download dialog opens the browse dialog over a fresh connection, takes the
 * chosen path into its fields, and on OK runs the whole download inside the handler. The progress
 * window keeps that long step responsive by handling input whenever the step reports, and carries
 * a cancel back as the return value.
 */
#include "vaultdesk/locations/wx/FtpDialogsWx.h"

#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"
#include "skinform/wx/TreeKeysWx.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <set>
#include <vector>

namespace {

using skinform::CSkinForm;

constexpr DWORD kFtpButtonStyle = kControlStyle | BS_OWNERDRAW;

// An empty text counts as missing, so a message box built from this is not blank when LocationText
// has nothing for the id.
CString TextOr(UINT id, const char16_t* fallback) {
  CString text = LocationText(id);
  return text.IsEmpty() ? CString(fallback) : text;
}

// Goes through UTF-8 because the two string types differ in character width on some platforms:
// CString holds UTF-16 units here, while wxString may hold 32-bit characters.
CString FromWx(const wxString& s) { return CString(platform::FromUtf8(s.utf8_string())); }

// A layout of statics and buttons 1 and 2; the input controls are made at
// their places by the dialog.
using FtpLayout = OwnedDialogTemplate;
// Takes the same units as the templates, so fields line up with their labels: a label at y 10 has
// its 12-high field at y 8.
wxPoint FtpAt(CSkinForm& form, int x, int y) { return skinform::ContentPoint(form, x, y); }
wxSize FtpSize(CSkinForm& form, int w, int h) { return skinform::DialogUnitsSize(form, w, h); }

// `spoken` is what a screen reader says for the field: the label beside it
// is a separate static that the toolkit does not tie to the field.
wxTextCtrl* Edit(CSkinForm& form, int id, const CString& value, int x, int y, int w, const wxString& spoken,
                 long style = 0) {
  // Control ids past the toolkit's range keep their number as the name only.
  auto* edit = new wxTextCtrl(&form, id < 32767 ? id : wxID_ANY, WxText(value), FtpAt(form, x, y), FtpSize(form, w, 12), style,
                              wxDefaultValidator, std::to_string(id));
  skinform::SetAccessibleName(edit, spoken);
  return edit;
}

// With no `messages` the box is modal over the form, so the caller's next step, such as moving the
// focus to the wrong field, runs after the user has closed it.
void Tell(CSkinForm& form, ILocationMessages* messages, const CString& text) {
  if (messages) {
    messages->ShowMessage(text);
    return;
  }
  wxMessageDialog box(&form, WxText(text), "FTP", wxOK | wxICON_WARNING);
  box.ShowModal();
}

// The progress window: its own Cancel button is looked at each time the
// step reports, with the pending input handled first.
class ProgressWindow : public IUiServices::IProgress {
 public:
  ProgressWindow(wxWindow* owner, const CString& title)
      : m_layout(0, u"Progress", 220, 62,
                 {{1032, DialogControlKind::Static, u"", 10, 8, 200, 10, kControlStyle, 0},
                  {2, DialogControlKind::Button, u"Cancel", 85, 42, 50, 14, kFtpButtonStyle, 0}}),
        m_form(new CSkinForm(m_layout.dialog, owner)) {
    m_form->SetName("progress");
    m_form->SetTitle(WxText(title));
    m_gauge = new wxGauge(m_form, 1033, 100, FtpAt(*m_form, 10, 22), FtpSize(*m_form, 200, 10), wxGA_HORIZONTAL,
                          wxDefaultValidator, "1033");
    // The click does not stop anything itself. It sets a flag that the running step learns of from
    // its next SetProgress.
    m_form->OnButton(2, [this] { m_cancelled = true; });
    // Closing the window is a cancel too; it stays until the step ends.
    m_form->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { m_cancelled = true; });
    // Shown modeless, so the constructor returns and the caller can start the step while the
    // window stays up.
    m_form->Show();
  }
  // The form is a raw pointer owned by this object. Destroy is how the toolkit deletes a top-level
  // window, and the gauge goes with it as its child.
  ~ProgressWindow() override { m_form->Destroy(); }
  bool SetProgress(QWORD done, QWORD total) override {
    // No size known: nothing to show and nothing to ask.
    if (total == 0) return true;
    // Whole percent for a gauge of range 100, rounded down: 1 of 3 gives 33. A `done` past the
    // total, as when a file grew meanwhile, stays at 100 and does not leave the gauge's range.
    m_gauge->SetValue(static_cast<int>(done >= total ? 100 : done * 100 / total));
    // The step runs on the main thread and does not return to the event loop, so without this
    // yield a click on Cancel would stay queued and the window would not repaint. Other kinds of
    // events, such as timers, stay queued. With no active loop just the flag is looked at.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
      loop->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT);
    // False asks the step to stop. The flag is not cleared again, so later reports keep answering
    // false.
    return !m_cancelled;
  }
  void SetText(const CString& text) override { m_form->SetText(1032, text); }

 private:
  // Declared before m_form because members are initialised in this order and the form is built
  // from this template.
  FtpLayout m_layout;
  CSkinForm* m_form;
  wxGauge* m_gauge = nullptr;
  bool m_cancelled = false;
};

}  // namespace

// The site is written in the OK handler alone, after both checks have passed, so leaving by Cancel
// or after a refused entry has changed nothing in it.
int RunFtpSiteEditorDialog(wxWindow* owner, UINT captionId, CFtpSiteNode& site, ILocationMessages* messages) {
  FtpLayout layout(850, u"FTP site", 220, 134,
                   {{kNoControlId, DialogControlKind::Static, u"Site name:", 10, 10, 60, 10, kControlStyle, 0},
                    {kNoControlId, DialogControlKind::Static, u"Server:", 10, 28, 60, 10, kControlStyle, 0},
                    {kNoControlId, DialogControlKind::Static, u"Port:", 10, 46, 60, 10, kControlStyle, 0},
                    {kNoControlId, DialogControlKind::Static, u"User name:", 10, 64, 60, 10, kControlStyle, 0},
                    {kNoControlId, DialogControlKind::Static, u"Password:", 10, 82, 60, 10, kControlStyle, 0},
                    {1, DialogControlKind::DefaultButton, u"OK", 50, 110, 50, 14, kFtpButtonStyle, 0},
                    {2, DialogControlKind::Button, u"Cancel", 120, 110, 50, 14, kFtpButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("ftpsite");
  const CString caption = LocationText(captionId);
  form.SetTitle(WxText(caption.IsEmpty() ? CString(u"FTP site") : caption));
  CString server, user, password;
  // The standard FTP port. A stored port of 0 is shown as 21 as well.
  DWORD port = 21;
  site.GetConnection(server, port, user, password);
  auto* name = Edit(form, 1001, site.Name(), 72, 8, 138, "Site name");
  auto* serverEdit = Edit(form, 1002, server, 72, 26, 138, "Server");
  auto* portEdit = Edit(form, 1003, CString(platform::FromUtf8(std::to_string(port == 0 ? 21 : port))), 72, 44, 40, "Port");
  auto* userEdit = Edit(form, 1004, user, 72, 62, 138, "User name");
  // Typed masked, never filled in from storage.
  auto* passwordEdit = Edit(form, 1005, CString(), 72, 80, 138, "Password", wxTE_PASSWORD);
  serverEdit->SetFocus();
  // The handler captures the locals by reference. That holds because it runs inside DoModal below,
  // while they are still alive.
  form.OnButton(1, [&] {
    const CString newServer = FromWx(serverEdit->GetValue().Strip(wxString::both));
    if (newServer.IsEmpty()) {
      Tell(form, messages, LocationText(51));
      serverEdit->SetFocus();
      return;
    }
    unsigned long newPort = 0;
    // ToULong accepts the text only when all of it is a number, so an empty field and "21x" are
    // refused here just like 0 and 70000.
    if (!portEdit->GetValue().Strip(wxString::both).ToULong(&newPort) || newPort == 0 || newPort > 65535) {
      Tell(form, messages, CString(u"Enter a port number from 1 to 65535."));
      portEdit->SetFocus();
      return;
    }
    // Not stripped like the other fields: a space at either end may belong to the password.
    const wxString typed = passwordEdit->GetValue();
    // Passes back the password read when the dialog opened, so changing the server or the user
    // does not lose it.
    site.SetConnection(newServer, static_cast<DWORD>(newPort), FromWx(userEdit->GetValue().Strip(wxString::both)),
                       password);
    // Must follow SetConnection, which is given the old password and would otherwise put it back
    // over the typed one.
    if (!typed.empty()) site.SetPassword(FromWx(typed));
    // The name the site file keeps with the site.
    site.SetName(FromWx(name->GetValue().Strip(wxString::both)));
    form.EndDialog(skinform::IDOK);
  });
  return form.DoModal() == skinform::IDOK ? kIdOk : kIdCancel;
}

std::unique_ptr<IUiServices::IProgress> OpenProgressWindow(wxWindow* owner, const CString& title) {
  return std::make_unique<ProgressWindow>(owner, title);
}

// The browse tree's model: files and folders, each folder listed once,
// when it is first opened.
class CFtpBrowseTreeView::Model : public wxDataViewModel {
 public:
  explicit Model(CFtpBrowseModel& browse) : m_browse(browse) {}
  // An item's id is the node's address, so nodes must stay alive while the control holds their
  // items. A null node is the control's invisible root, the parent of the server's root.
  static CLocationNode* NodeOf(const wxDataViewItem& item) { return static_cast<CLocationNode*>(item.GetID()); }
  static wxDataViewItem ItemOf(const CLocationNode* node) { return wxDataViewItem(const_cast<CLocationNode*>(node)); }
  unsigned int GetColumnCount() const override { return 1; }
  wxString GetColumnType(unsigned int) const override { return "wxDataViewIconText"; }
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int) const override {
    const CLocationNode* node = NodeOf(item);
    if (!node) return;
    const bool file = node->GetKind() == CLocationNode::kKindFile;
    const wxString icon = node == m_browse.GetRoot() ? "folder-remote" : file ? "text-x-generic" : "folder";
    value << wxDataViewIconText(WxText(node->Name()), wxArtProvider::GetIcon(icon, wxART_OTHER, wxSize(16, 16)));
  }
  bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override {
    const CLocationNode* node = NodeOf(item);
    // The server's root answers the invisible item, which ends the control's climb from a node to
    // the top.
    if (!node || node == m_browse.GetRoot()) return wxDataViewItem(nullptr);
    return ItemOf(node->GetParent());
  }
  bool IsContainer(const wxDataViewItem& item) const override {
    const CLocationNode* node = NodeOf(item);
    if (!node) return true;
    if (node->GetKind() == CLocationNode::kKindFile) return false;
    // A folder not listed yet is taken to have children, so it gets an expander without the server
    // being asked. Once listed, an empty folder loses its container state.
    return !m_listed.count(node) || node->GetChildCount() > 0;
  }
  // This is where opening an item reaches the server: the control asks for children, and Listed
  // fetches them first if needed. The call can therefore last as long as the listing does.
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override {
    CLocationNode* node = NodeOf(item);
    if (!node) {
      if (m_browse.GetRoot()) children.Add(ItemOf(m_browse.GetRoot()));
      return static_cast<unsigned int>(children.size());
    }
    Listed(node);
    for (const auto& child : node->Children()) children.Add(ItemOf(child.get()));
    return static_cast<unsigned int>(children.size());
  }
  // Lists the folder once (the root was listed by the browse model).
  void Listed(CLocationNode* node) const {
    if (m_listed.count(node)) return;
    // Marked before the listing runs, so a nested request for the same folder returns at once, and
    // a folder whose listing brought nothing is not asked for again.
    m_listed.insert(node);
    if (node != m_browse.GetRoot()) m_browse.ListFolder(node);
  }

 private:
  CFtpBrowseModel& m_browse;
  // Mutable because the control asks for children through const methods, and that is what triggers
  // the listing.
  mutable std::set<const CLocationNode*> m_listed;
};

CFtpBrowseTreeView::CFtpBrowseTreeView(wxWindow* parent, wxWindowID id, CFtpBrowseModel& model, const wxPoint& at,
                                       const wxSize& size)
    : wxDataViewCtrl(parent, id, at, size, wxDV_NO_HEADER | wxDV_SINGLE), m_browse(model), m_model(new Model(model)) {
  SetName(std::to_string(id));
  // The control takes its own reference to the model. m_model keeps the one from its creation, so
  // SelectPath can go on using it.
  AssociateModel(m_model.get());
  skinform::UseLazyDeepExpand(this);
  AppendIconTextColumn("Folders", 0, wxDATAVIEW_CELL_INERT, FromDIP(300));
  // When the selection is cleared the item is invalid and the node null, so whoever sets
  // onSelected must expect null.
  Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& e) {
    if (onSelected) onSelected(Model::NodeOf(e.GetItem()));
  });
  // onSelected is still empty during construction, so this first selection is not reported to the
  // dialog.
  if (m_browse.GetRoot()) {
    Expand(Model::ItemOf(m_browse.GetRoot()));
    Select(Model::ItemOf(m_browse.GetRoot()));
  }
}

// Walks the path one name at a time from the root. For "/sets/a.QBS" the first round takes "sets"
// (1 to 5) and the second "a.QBS" (6 to the end). Repeated and trailing slashes are skipped, so
// "/" and an empty path select the root.
bool CFtpBrowseTreeView::SelectPath(const CString& path) {
  CLocationNode* node = m_browse.GetRoot();
  if (!node) return false;
  const std::u16string& p = path.str();
  std::size_t at = 0;
  while (at < p.size()) {
    while (at < p.size() && p[at] == u'/') ++at;
    if (at >= p.size()) break;
    const std::size_t end = p.find(u'/', at);
    const CString part(p.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at));
    // The search below reads the node's children directly, so they must be listed here whether or
    // not the control asks for them on Expand.
    m_model->Listed(node);
    Expand(Model::ItemOf(node));
    CLocationNode* next = nullptr;
    for (const auto& child : node->Children())
      if (child->Name() == part) next = child.get();
    // The folders opened on the way so far stay open.
    if (!next) return false;
    node = next;
    at = end == std::u16string::npos ? p.size() : end;
  }
  EnsureVisible(Model::ItemOf(node));
  Select(Model::ItemOf(node));
  // Called directly, so the listener hears of the node without depending on the control to send an
  // event for a selection made from code.
  if (onSelected) onSelected(node);
  return true;
}

bool RunFtpBrowseDialog(wxWindow* owner, CFtpConnection& connection, int kind, CString& chosen) {
  FtpLayout layout(297, u"Browse FTP Server", 240, 200,
                   {{1, DialogControlKind::DefaultButton, u"OK", 60, 178, 50, 14, kFtpButtonStyle, 0},
                    {2, DialogControlKind::Button, u"Cancel", 130, 178, 50, 14, kFtpButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template297");
  CFtpBrowseModel browse(connection, kind);
  // Must come before the tree is made: the tree's constructor opens and selects the root, and the
  // tree model does not list the root itself.
  browse.Init();
  auto* shown = Edit(form, 57726, CString(u"/"), 10, 8, 220, "Chosen path");
  auto* tree = new CFtpBrowseTreeView(&form, 1227, browse, FtpAt(form, 10, 24), FtpSize(form, 220, 148));
  tree->onSelected = [&](CLocationNode* node) {
    // The field's present text goes in along with the node, so the new path may depend on both.
    // ChangeValue sets it without sending a text event.
    if (node) shown->ChangeValue(WxText(browse.ShownPathAfter(node, FromWx(shown->GetValue()))));
  };
  tree->SetFocus();
  if (form.DoModal() != skinform::IDOK) return false;
  // The result is the field's text, not the tree's selection, so a path typed by hand counts too.
  // On any other ending `chosen` is left alone.
  chosen = FromWx(shown->GetValue());
  return true;
}

int RunFtpDownloadDialog(wxWindow* owner, IUiServices& ui, ILocationMessages* messages, FtpDownloadRequest& request,
                         bool& downloaded, const VolumeLister& volumes,
                         const std::function<std::unique_ptr<IUiServices::IProgress>()>& openProgress) {
  FtpLayout layout(354, u"Download from FTP Server", 260, 84,
                   {{kNoControlId, DialogControlKind::Static, u"FTP file:", 10, 10, 50, 10, kControlStyle, 0},
                    {kNoControlId, DialogControlKind::Static, u"Save as:", 10, 30, 50, 10, kControlStyle, 0},
                    {1, DialogControlKind::DefaultButton, u"OK", 70, 62, 50, 14, kFtpButtonStyle, 0},
                    {2, DialogControlKind::Button, u"Cancel", 140, 62, 50, 14, kFtpButtonStyle, 0}});
  CSkinForm form(layout.dialog, owner);
  form.SetName("template354");
  auto* remote = Edit(form, 1028, request.remotePath, 62, 8, 168, "FTP file");
  auto* local = Edit(form, 1232, request.localPath, 62, 28, 168, "Save as");
  // The skin's browse buttons (bitmaps 371 up and focused, 373 pressed),
  // named for screen readers.
  auto* browseFtp = new skinform::CBitmapButtonEx(&form, 1231, "BROWSE371", "BROWSE373", "BROWSE371",
                                                  "Browse the FTP server", FtpAt(form, 234, 7));
  auto* browseLocal = new skinform::CBitmapButtonEx(&form, 1023, "BROWSE371", "BROWSE373", "BROWSE371",
                                                    "Choose the local file", FtpAt(form, 234, 27));
  browseFtp->SetName("1231");
  browseLocal->SetName("1023");
  browseFtp->SetToolTip("Browse the FTP server");
  browseLocal->SetToolTip("Choose the local file");
  // GetTempPathW returns the length without the terminator, 0 on failure, or the size needed when
  // the buffer is too small. A result that does not fit is turned into an empty string, so both
  // failures look the same to the caller.
  const auto tempFolder = [] {
    std::u16string buffer(MAX_PATH + 1, u'\0');
    const DWORD n = platform::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    buffer.resize(n < buffer.size() ? n : 0);
    return CString(buffer);
  };
  browseFtp->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
    CString message;
    // Each click makes its own connection, released when the handler ends. The download does not
    // use it.
    std::unique_ptr<CFtpConnection> connection = CFtpConnection::Connect(request.site, &message);
    if (!connection) {
      if (messages) messages->ShowMessage(message);
      return;
    }
    CString chosen;
    // Serves the extension test alone, so it is not initialised and lists nothing. A choice
    // without the kind's extension, such as a folder, leaves both fields as they were.
    CFtpBrowseModel kindCheck(*connection, request.kind);
    if (RunFtpBrowseDialog(&form, *connection, request.kind, chosen) && kindCheck.HasKindExtension(chosen)) {
      const int slash = chosen.ReverseFind(u'/');
      // The temporary folder; when this computer's drives do not reach it,
      // the folder already in the field.
      CString folder = tempFolder();
      if (folder.IsEmpty()) {
        const CString before = FromWx(local->GetValue());
        // Keeps the text up to and including the last backslash: "D:\in\a.qbs" gives "D:\in\".
        // Without a backslash ReverseFind gives -1 and the folder stays empty, leaving the bare
        // file name.
        folder = before.Left(before.ReverseFind(u'\\') + 1);
      }
      // The empty check comes first because the last character is read by index.
      if (!folder.IsEmpty() && folder[folder.GetLength() - 1] != u'\\') folder += u"\\";
      remote->ChangeValue(WxText(chosen));
      // For "/sets/a.QBS" the slash is at 5, so "a.QBS" is joined to the folder. Without a slash
      // the index is -1 and the whole text is the name.
      local->ChangeValue(WxText(folder + chosen.Mid(slash + 1)));
    }
  });
  browseLocal->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
    const bool catalogue = request.kind == kFtpKindCatalogue;
    // Both spellings are in each filter because file name patterns are case-sensitive on Linux.
    wxFileDialog save(&form, "Save as", "", "", catalogue ? "Backup sets (*.qbs)|*.qbs;*.QBS" : "Data volumes (*.qbf)|*.qbf;*.QBF",
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (save.ShowModal() != wxID_OK) return;
    // The chosen Linux path in this computer's Windows form.
    if (auto windows = platform::ToWindowsPath(save.GetPath().utf8_string())) local->ChangeValue(WxText(*windows));
  });
  form.OnButton(1, [&] {
    wxBusyCursor wait;
    const CString remotePath = FromWx(remote->GetValue().Strip(wxString::both));
    const CString localPath = FromWx(local->GetValue().Strip(wxString::both));
    if (remotePath.IsEmpty()) {
      Tell(form, messages, TextOr(920, u"Enter the backup file on the FTP server."));
      return;
    }
    if (localPath.IsEmpty()) {
      Tell(form, messages, TextOr(921, u"Enter the local file name."));
      return;
    }
    // Stored only after both checks, so the caller finds in the request the paths the download was
    // really started with.
    request.remotePath = remotePath;
    request.localPath = localPath;
    // The progress window lets input through; none of it reaches this
    // dialog until the download ended.
    form.Disable();
    CFtpDownloader downloader(request.site, messages);
    std::unique_ptr<IUiServices::IProgress> progress =
        openProgress ? openProgress() : ui.OpenProgress(CString(u"Download"));
    // Made from a bare pointer to the window, so `progress` has to outlive the download and is
    // reset only after it.
    const DownloadProgress report = ProgressOf(progress.get());
    // A volume is a single file. Any other kind is fetched as a backup set, which also needs the
    // volume lister.
    if (request.kind == kFtpKindVolume) downloader.DownloadFile(remotePath, localPath, report);
    else downloader.DownloadBackupSet(remotePath, localPath, volumes, report);
    progress.reset();
    form.Enable();
    downloaded = downloader.IsDownloaded();
    // The dialog closes with OK even when the download failed; `downloaded` carries the outcome.
    form.EndDialog(skinform::IDOK);
  });
  // Runs before the handler above, which is only called from DoModal, so closing without a
  // download leaves false.
  downloaded = false;
  return form.DoModal() == skinform::IDOK ? kIdOk : kIdCancel;
}
