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
#include "skinform/wx/MainThreadCall.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <wx/wx.h>
#include <wx/dirdlg.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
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

  // From the worker: lines gather here and reach the list in one change
  // per turn of the event loop, however fast files come.
  void Queue(const wxString& line) {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending += line + "\n";
    if (m_flushQueued) return;
    m_flushQueued = true;
    CallAfter([this] { Flush(); });
  }
  void Flush() {
    wxString lines;
    {
      std::lock_guard<std::mutex> lock(m_pendingLock);
      lines.swap(m_pending);
      m_flushQueued = false;
    }
    if (!lines.empty()) m_list->AppendText(lines);
  }
  void SetStatus(const wxString& text) {
    Flush();
    m_status->SetLabel(text);
  }
  // The test hook's view: the status, OK (enabled, screen rectangle) and
  // the list's lines.
  std::string State() {
    Flush();
    const wxRect ok = m_ok->GetScreenRect();
    std::string out = "status " + m_status->GetLabel().utf8_string() + "\n";
    out += "ok " + std::string(m_ok->IsEnabled() ? "1 " : "0 ") + std::to_string(ok.x) + " " + std::to_string(ok.y) +
           " " + std::to_string(ok.width) + " " + std::to_string(ok.height) + "\n";
    out += m_list->GetValue().utf8_string();
    return out;
  }
  void Ended(const twinext::RestoreTotals& t) {
    Flush();
    // The closing text also when no job was paused by us (one already
    // idle, or one we may not pause): the window says how it ended.
    if (t.failed > 0)
      SetStatus(wxString::Format(Text(kIdsRestoreFailures), t.failed, t.failed + t.restored));
    else if (!t.cancelled)
      SetStatus(Text(kIdsRestoreCompleted));
    m_ok->Enable();
    m_cancel->Disable();
    m_ok->SetFocus();
  }

 private:
  twinext::RestoreContext& m_context;
  QueuedSink m_sink;
  std::thread m_worker;
  bool m_finished = false;
  std::mutex m_pendingLock;
  wxString m_pending;
  bool m_flushQueued = false;
  wxStaticText* m_status;
  wxTextCtrl* m_list;
  wxButton* m_ok;
  wxButton* m_cancel;
};

void QueuedSink::OnJob(const std::u16string& name) {
  const wxString line = wxString::Format(Text(kIdsRestoringJob), Wide(name));
  m_dialog->Queue(line);
}
void QueuedSink::OnNote(const std::u16string& text) {
  m_dialog->Queue(Wide(text));
}
void QueuedSink::OnFile(const std::u16string& copy, bool ok) {
  m_dialog->Queue(ok ? Wide(copy) : wxString::Format(Text(kIdsFileFailed), Wide(copy)));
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
    if (const char* hook = std::getenv("VAULTDESK_TEST_HOOK"); hook && std::string(hook) == "1") StartHook();
    return true;
  }

  int OnExit() override {
    m_hook.Stop();
    m_exiting = true;
    if (m_signals.joinable()) {
      pthread_kill(m_signals.native_handle(), SIGTERM);
      m_signals.join();
    }
    return 0;
  }

 private:
  // The shell's test hook on "<private runtime folder>/ShadowRestore.hook":
  // STATE answers the window's state (lines joined by 0x1e).
  void StartHook() {
    const std::string folder = vaultdesk::PrivateRuntimeFolder();
    if (folder.empty()) return;
    m_hook.Start(folder + "/ShadowRestore.hook", [this](const std::string& line) {
      if (line != "STATE") return std::string("UNKNOWN");
      std::string answer = AskMainThread(
          *this, [this] { return m_dialog ? m_dialog->State() : std::string("closed"); }, std::chrono::seconds(5));
      for (char& c : answer)
        if (c == '\n') c = '\x1e';
      return answer;
    });
  }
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
  vaultdesk::LocalLineServer m_hook;
};

}  // namespace

int main(int argc, char** argv) {
  wxApp::SetInstance(new ShadowRestoreApp());
  return wxEntry(argc, argv);
}
