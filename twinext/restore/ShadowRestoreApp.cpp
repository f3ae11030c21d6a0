// ShadowRestore: the restore window the file manager's shadow menu starts
// as "ShadowRestore --original|--other <path>...". It collects the items
// again from the paths (as the user; the menu's answer is not trusted),
// asks for the other folder when told to, and shows the list of restored
// files while a worker thread copies them back. The worker's reports are
// queued to the window (CallAfter) in place of posted messages. Closing
// the window, SIGTERM, SIGINT and SIGHUP stop the worker, which resumes
// the job it paused before it ends (SIGKILL cannot be handled: a job
// paused then stays paused until it is activated again).
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "platform/resources/StringResources.h"
#include "resources/twinext/TwinextStrings.h"
#include "twinext/BusShadowJobs.h"
#include "twinext/RestoreWorker.h"

#include <wx/wx.h>
#include <wx/dirdlg.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr int kIdList = 1000;
constexpr int kIdStatus = 1001;
constexpr std::chrono::seconds kCollectTime{30};

wxString Text(unsigned id) { return wxString(platform::ToUtf8(platform::LoadResourceString("Twinext", id).str())); }
wxString Wide(const std::u16string& s) { return wxString::FromUTF8(platform::ToUtf8(s)); }

class RestoreDialog;

// The worker's side: every call queued to the window.
class QueuedSink final : public twinext::IRestoreSink {
 public:
  explicit QueuedSink(RestoreDialog* dialog) : m_dialog(dialog) {}
  void OnStart() override {}
  void OnJob(const std::u16string& name) override;
  void OnNote(const std::u16string& line) override;
  void OnFile(const std::u16string& copy, bool ok) override;
  void OnJobDone() override;
  void OnEnd(const twinext::RestoreTotals& totals) override;

 private:
  RestoreDialog* m_dialog;
};

class RestoreDialog final : public wxDialog {
 public:
  RestoreDialog(twinext::RestoreContext& context)
      : wxDialog(nullptr, wxID_ANY, Text(kIdsUtilityTitle), wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
        m_context(context),
        m_sink(this) {
    SetName("120");
    m_status = new wxStaticText(this, kIdStatus, Text(kIdsRestoring));
    m_status->SetName(wxString::Format("%d", kIdStatus));
    m_list = new wxTextCtrl(this, kIdList, wxEmptyString, wxDefaultPosition, ConvertDialogToPixels(wxSize(284, 99)),
                            wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxVSCROLL);
    m_list->SetName(wxString::Format("%d", kIdList));
    m_ok = new wxButton(this, wxID_OK, "OK");
    m_cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    m_ok->SetDefault();
    m_ok->Disable();
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(m_ok, 0, wxRIGHT, 8);
    buttons->Add(m_cancel, 0);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_status, 0, wxEXPAND | wxALL, 7);
    sizer->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 7);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 7);
    SetSizerAndFit(sizer);
    m_ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Finish(false); });
    m_cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Finish(true); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Finish(true); });
  }

  void Start() {
    m_context.sink = &m_sink;
    m_worker = std::thread([this] { twinext::RunRestore(m_context); });
  }

  // OK, Cancel, closing and the ending signals: the window lets go of the
  // restore first (no further reports), then stops it and waits for it.
  void Finish(bool stop) {
    if (m_finished) return;
    m_finished = true;
    m_context.sink = nullptr;
    if (stop) m_context.stop = 1;
    if (m_worker.joinable()) m_worker.join();
    Destroy();
  }

  void AddLine(const wxString& line) {
    m_list->AppendText(line + "\n");
  }
  void SetStatus(const wxString& text) { m_status->SetLabel(text); }
  void Ended(const twinext::RestoreTotals& t) {
    if (t.failed > 0)
      SetStatus(wxString::Format(Text(kIdsRestoreFailures), t.failed, t.failed + t.restored));
    m_ok->Enable();
    m_cancel->Disable();
    m_ok->SetFocus();
  }

 private:
  twinext::RestoreContext& m_context;
  QueuedSink m_sink;
  std::thread m_worker;
  bool m_finished = false;
  wxStaticText* m_status;
  wxTextCtrl* m_list;
  wxButton* m_ok;
  wxButton* m_cancel;
};

void QueuedSink::OnJob(const std::u16string& name) {
  const wxString line = wxString::Format(Text(kIdsRestoringJob), Wide(name));
  m_dialog->CallAfter([d = m_dialog, line] { d->AddLine(line); });
}
void QueuedSink::OnNote(const std::u16string& text) {
  const wxString line = Wide(text);
  m_dialog->CallAfter([d = m_dialog, line] { d->AddLine(line); });
}
void QueuedSink::OnFile(const std::u16string& copy, bool ok) {
  const wxString line = ok ? Wide(copy) : wxString::Format(Text(kIdsFileFailed), Wide(copy));
  m_dialog->CallAfter([d = m_dialog, line] { d->AddLine(line); });
}
void QueuedSink::OnJobDone() {
  m_dialog->CallAfter([d = m_dialog] { d->SetStatus(Text(kIdsRestoreCompleted)); });
}
void QueuedSink::OnEnd(const twinext::RestoreTotals& totals) {
  m_dialog->CallAfter([d = m_dialog, totals] { d->Ended(totals); });
}

class ShadowRestoreApp final : public wxApp {
 public:
  bool OnInit() override {
    RegisterTwinextStrings();
    // The ending signals go to one thread of ours, which asks the window
    // to stop the restore; every other thread has them blocked.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signals = std::thread([this, set] {
      int signal = 0;
      sigwait(&set, &signal);
      if (m_exiting) return;
      CallAfter([this] {
        if (m_dialog) m_dialog->Finish(true);
        else ExitMainLoop();
      });
    });

    bool other = false;
    std::vector<std::u16string> paths;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i].utf8_string();
      if (i == 1 && (arg == "--original" || arg == "--other")) {
        other = arg == "--other";
        continue;
      }
      if (i == 1 || arg.empty() || arg[0] != '/') return Usage();
      if (std::optional<CString> w = platform::ToWindowsPath(arg)) paths.push_back(w->str());
    }
    if (argc < 2) return Usage();
    m_jobs = twinext::ConnectShadowJobs();
    if (!m_jobs) return false;
    m_context = std::make_unique<twinext::RestoreContext>(*m_jobs);
    if (!twinext::CollectItems(*m_context, paths, kCollectTime)) return false;
    if (other && !ChooseFolder()) return false;
    m_dialog = new RestoreDialog(*m_context);
    m_dialog->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
      if (e.GetWindow() == m_dialog) m_dialog = nullptr;
      e.Skip();
    });
    m_dialog->Show();
    m_dialog->Start();
    return true;
  }

  int OnExit() override {
    m_exiting = true;
    if (m_signals.joinable()) {
      pthread_kill(m_signals.native_handle(), SIGTERM);
      m_signals.join();
    }
    return 0;
  }

 private:
  bool Usage() {
    fprintf(stderr, "usage: ShadowRestore --original|--other <absolute path>...\n");
    return false;
  }
  // The other folder: a folder the path tables know, or none (cancel).
  bool ChooseFolder() {
    for (;;) {
      wxDirDialog chooser(nullptr, Text(kIdsSelectDestination), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
      if (chooser.ShowModal() != wxID_OK) return false;
      const std::string chosen = chooser.GetPath().utf8_string();
      if (std::optional<CString> w = platform::ToWindowsPath(chosen)) {
        m_context->otherFolder = w->str();
        return true;
      }
      wxMessageBox(wxString::Format(Text(kIdsFolderRefused), chooser.GetPath()), Text(kIdsUtilityTitle),
                   wxOK | wxICON_WARNING);
    }
  }

  std::unique_ptr<twinext::IShadowJobs> m_jobs;
  std::unique_ptr<twinext::RestoreContext> m_context;
  RestoreDialog* m_dialog = nullptr;
  std::thread m_signals;
  std::atomic<bool> m_exiting{false};
};

}  // namespace

int main(int argc, char** argv) {
  wxApp::SetInstance(new ShadowRestoreApp());
  return wxEntry(argc, argv);
}
