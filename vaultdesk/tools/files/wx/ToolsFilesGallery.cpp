// A test frame for the file versions and file search dialogs, the FTP
// connect dialog and the progress window, each opened modeless on request
// through a line hook (TOOLS_GALLERY_HOOK): OPEN versions|search|ftp PORT|
// progress, ROWS name id, SET name id text, PRESS name id, RECT name id,
// SHOWN name, MESSAGES, PROGRESS done total, GAUGE. The file versions
// dialog lists TOOLS_GALLERY_FOLDER. Messages are recorded, never shown;
// a Yes/No question answers Yes.
#include "platform/core/FileTime.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/MainThreadCall.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"
#include "vaultdesk/shell/SingleInstance.h"
#include "vaultdesk/tools/files/FileVersions.h"
#include "vaultdesk/tools/files/wx/FileToolsWx.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <map>
#include <sstream>

// One name for the window classes and the application that holds them (a
// member of a file-local type would tie the application to one file).
namespace gallery {

using namespace vaultdesk::tools;

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

// Stands in for the user: a message is logged and answered at once, so no modal box can hold up
// the hook while a dialog waits for a reply.
class GalleryUi : public NullUiServices {
 public:
  int MessageBox(const CString& text, UINT style, UINT id) override {
    // The id comes first so that a test can look for one message by number, as "153 " for the
    // Cancel question.
    messages.push_back(std::to_string(id) + " " + U8(text));
    // The low four bits choose the button set; the mask drops icon and other flags, which would
    // otherwise make the comparison fail.
    return (style & 0x0F) == kMbYesNo ? kIdYes : kIdOk;
  }
  int GetPageType() override { return kPageRestore; }
  std::vector<std::string> messages;
};

// A document's worth of nodes for the search dialog.
class GalleryHost : public IFileSearchHost {
 public:
  GalleryHost() {
    // Counts 0 to 3 for size and time, and is raised only in SetNodeNum, so the node numbers run
    // from 1 to 4.
    DWORD number = 0;
    for (const char16_t* source : {u"C:\\Data\\report.txt", u"C:\\Data\\Photos\\holiday.jpg", u"C:\\Data\\notes.txt",
                                   u"C:\\Data\\budget.ods"}) {
      auto* node = new CFileNodeEx1();
      const CString path(source);
      node->SetFileName(path.Mid(path.ReverseFind(u'\\') + 1));
      node->SetSourceFileName(path);
      // The first file gets 1,234,000 bytes, listed as 1.2 MB, and the third 3,702,000, listed as
      // 3.5 MB; the X11 test expects both texts.
      node->SetFileSize(1000u * (number + 1) * 1234);
      // One day apart from 14 November 2023 UTC, so each date starts with 11/1 as the test
      // expects.
      node->SetLastWriteTime(platform::UnixToFileTime(1700000000 + 86400 * number));
      node->SetNodeNum(++number);
      m_list.AddTail(node);
    }
  }
  ~GalleryHost() override { m_list.FreeSubtrees(); }
  filenode::wide::CFileNodeList* NodeList() override { return &m_list; }
  int PathCheck(const CString&) override { return 1; }
  void OnItemCheckChanged(const CString& source, bool checked) override {
    told.push_back(U8(source) + (checked ? " checked" : " unchecked"));
  }
  void SetRestoreToOtherFolder(bool) override {}
  void SetRestoreFolder(const CString&) override {}
  void ShowRestoreOptions() override {}
  int PageType() override { return kPageRestore; }
  std::vector<std::string> told;

 private:
  filenode::wide::CFileNodeList m_list;
};

// "report.txt" gives "TXT File"; a name without a dot gives " File", with the extension left
// blank.
CString TypeName(const CString& name, bool folder) {
  if (folder) return u"Folder";
  const int dot = name.ReverseFind(u'.');
  CString ext = dot >= 0 ? name.Mid(dot + 1) : CString(u"");
  ext.MakeUpper();
  return ext + u" File";
}

class GalleryFrame : public wxFrame {
 public:
  GalleryFrame() : wxFrame(nullptr, wxID_ANY, "Tools files gallery", wxPoint(0, 0), wxSize(300, 120)) {
    new wxStaticText(this, wxID_ANY, "File and FTP dialogs", wxPoint(10, 10));
  }

  // Runs one hook line on the main thread. Verbs that need no dialog return early; the rest share
  // the lookup of a dialog by name and then of a control by id, so those checks come before the
  // verb itself is known to be valid.
  std::string Answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb;
    if (verb == "OPEN") {
      in >> name;
      if (name == "versions") {
        const char* folder = std::getenv("TOOLS_GALLERY_FOLDER");
        Keep("fileversions", MakeFileVersionsDialog(this, folder ? folder : ".", u"Keepline 5.0.0.0"));
      } else if (name == "search") {
        Keep("filesearch", MakeFileSearchDialog(this, m_host, TypeName));
      } else if (name == "ftp") {
        // Stays 21 when the line ends after "ftp", because the extraction then fails before
        // touching the variable; text that is not a number sets it to 0.
        unsigned port = 21;
        in >> port;
        Keep("ftpconnect", MakeFtpConnectDialog(this, m_ui, FtpConnectRequest{u"127.0.0.1", port, u"backup", u""},
                                                &m_ftpResult));
      } else if (name == "progress") {
        // The new progress window is opened before the assignment deletes the previous progress
        // object.
        m_progress = OpenProgressDialog(this, m_ui, 0);
        m_progress->SetText(u"sets/monday.QBS");
      } else {
        return "UNKNOWN";
      }
      return "OK";
    }
    if (verb == "PROGRESS") {
      unsigned long long done = 0, total = 0;
      in >> done >> total;
      if (!m_progress) return "NONE";
      return m_progress->SetProgress(done, total) ? "GOING" : "CANCELLED";
    }
    if (verb == "GAUGE") {
      auto* gauge = dynamic_cast<skinform::CTVProgressCtrl*>(wxWindow::FindWindowByName("1411"));
      return gauge ? std::to_string(gauge->Model().GetPos()) : "NONE";
    }
    if (verb == "MESSAGES") {
      std::string out;
      // Each entry ends in \x1e instead of a newline, keeping the reply on one line; the test sees
      // a newline in its place.
      for (const auto& m : m_ui.messages) out += m + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    if (verb == "TOLD") {
      std::string out;
      for (const auto& m : m_host.told) out += m + "\x1e";
      return out.empty() ? "NONE" : out;
    }
    if (verb == "FTPRESULT")
      return std::string(m_ftpResult.connected ? "connected " : "not-connected ") + U8(m_ftpResult.host) + " " +
             std::to_string(m_ftpResult.port);
    in >> name;
    auto found = m_dialogs.find(name);
    skinform::CSkinForm* form = found == m_dialogs.end() ? nullptr : found->second;
    // The progress window is not in m_dialogs, so "RECT progress 2" reaches it by its window name.
    if (!form) form = dynamic_cast<skinform::CSkinForm*>(wxWindow::FindWindowByName(name));
    // Answered before the missing-dialog check, so a dialog that was never opened counts as not
    // shown.
    if (verb == "SHOWN") return form && form->IsShown() ? "YES" : "NO";
    if (!form) return "NO DIALOG";
    int id = 0;
    in >> id;
    wxWindow* control = form->Control<wxWindow>(id);
    if (!control) control = form->FindWindow(id);
    if (!control) return "NO CONTROL";
    if (verb == "RECT") {
      // Screen coordinates, because the test moves the real mouse pointer to them.
      const wxPoint at = control->GetScreenPosition();
      const wxSize size = control->GetSize();
      return std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(size.x) + " " +
             std::to_string(size.y);
    }
    if (verb == "SET") {
      std::string text;
      // Takes the rest of the line, so the text may contain spaces; only leading ones are dropped.
      std::getline(in >> std::ws, text);
      if (auto* box = dynamic_cast<wxTextCtrl*>(control)) box->ChangeValue(wxString::FromUTF8(text));
      else if (auto* combo = dynamic_cast<wxComboBox*>(control)) combo->SetValue(wxString::FromUTF8(text));
      else return "NOT TEXT";
      return "OK";
    }
    if (verb == "PRESS") {
      wxCommandEvent click(wxEVT_BUTTON, id);
      click.SetEventObject(control);
      // ProcessEvent returns after the handler has run, so a following ROWS or FTPRESULT already
      // sees the outcome of the press.
      control->GetEventHandler()->ProcessEvent(click);
      return "OK";
    }
    if (verb == "TEXT") return control->GetLabel().utf8_string();
    if (verb == "ROWS") {
      auto* list = dynamic_cast<wxDataViewCtrl*>(control);
      if (!list) return "NOT LIST";
      auto* model = dynamic_cast<wxDataViewListModel*>(list->GetModel());
      std::string out;
      // Rows come in the model's order, which is how a sort by header click becomes visible. The
      // view's column index is also used as the model's, so the two must stay in step.
      for (unsigned row = 0; model && row < model->GetCount(); ++row) {
        for (unsigned column = 0; column < list->GetColumnCount(); ++column) {
          wxVariant value;
          model->GetValueByRow(value, row, column);
          if (value.GetType() == "bool") {
            out += value.GetBool() ? "[x] " : "[ ] ";
            // Skips the separator, so the check box joins the next column: "[x]
            // report.txt|C:\Data|...".
            continue;
          } else {
            out += value.GetString().utf8_string();
          }
          out += column + 1 < list->GetColumnCount() ? "|" : "";
        }
        out += "\x1e";
      }
      return out.empty() ? "EMPTY" : out;
    }
    return "UNKNOWN";
  }

 private:
  void Keep(const std::string& name, skinform::CSkinForm* form) {
    // One dialog per name: opening it again destroys the earlier one.
    if (auto old = m_dialogs.find(name); old != m_dialogs.end()) old->second->Destroy();
    m_dialogs[name] = form;
    form->Show();
  }

  GalleryUi m_ui;
  GalleryHost m_host;
  FtpConnectRequest m_ftpResult;
  // Entries stay after a dialog closes, and SHOWN still calls through them, so closing must hide a
  // dialog and not delete it.
  std::map<std::string, skinform::CSkinForm*> m_dialogs;
  std::unique_ptr<IUiServices::IProgress> m_progress;
};

class ToolsFilesGalleryApp : public wxApp {
 public:
  bool OnInit() override {
    m_frame = new GalleryFrame();
    m_frame->Show();
    if (const char* hook = std::getenv("TOOLS_GALLERY_HOOK"); hook && *hook) {
      m_hook.Start(hook, [this](const std::string& line) {
        // The line is copied into the inner call, which therefore does not depend on the caller's
        // string; the wait for the main thread is limited to 20 seconds.
        return AskMainThread(*this, [this, line] { return m_frame->Answer(line); }, std::chrono::seconds(20));
      });
    }
    return true;
  }
  int OnExit() override {
    // The hook's callback captures this application, so it has to stop before the object goes
    // away.
    m_hook.Stop();
    return 0;
  }

 private:
  GalleryFrame* m_frame = nullptr;
  vaultdesk::LocalLineServer m_hook;
};

}  // namespace gallery

wxIMPLEMENT_APP_NO_MAIN(gallery::ToolsFilesGalleryApp);

int main(int argc, char** argv) {
  // wxIMPLEMENT_APP would do this in its own main; with a handwritten one it must come before
  // wxEntry, to turn off wx assertions in release builds.
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
