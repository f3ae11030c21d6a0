// Vaultdesk: one instance per user; "i" opens a job file through the
// document and ends before any window; otherwise start-up in its order,
// then the skinned main frame on the backup page.
#include "skinform/wx/MainThreadCall.h"
#include "skinform/wx/SkinControlsWx.h"
#include "vaultdesk/app/MainFrame.h"
#include "vaultdesk/app/SkinTabCtrl.h"
#include "vaultdesk/app/SkinMessageBox.h"
#include "vaultdesk/app/SmallDialogsWx.h"
#include "vaultdesk/backup/destination/wx/DestinationPagesWx.h"
#include "vaultdesk/backup/image/wx/ImageSourcePageWx.h"
#include "vaultdesk/backup/options/wx/OptionSheetWx.h"
#include "vaultdesk/backup/start/wx/StartBackupPageWx.h"
#include "vaultdesk/backup/steps/wx/StepPagesWx.h"
#include "vaultdesk/jobs/wx/JobPagesWx.h"
#include "vaultdesk/locations/LocationFileTypes.h"
#include "vaultdesk/locations/wx/FtpDialogsWx.h"
#include "vaultdesk/restore/image/wx/ImageRestorePagesWx.h"
#include "vaultdesk/restore/pages/wx/RestoreStepPagesWx.h"
#include "vaultdesk/restore/wizard/wx/RestorePageWx.h"
#include "vaultdesk/shell/Logind.h"
#include "vaultdesk/shell/OpenFileProbe.h"
#include "vaultdesk/shell/OpticalDrives.h"
#include "vaultdesk/shell/SingleInstance.h"
#include "vaultdesk/shell/Startup.h"
#include "vaultdesk/tools/files/CatalogSearch.h"
#include "vaultdesk/tools/files/wx/FileToolsWx.h"
#include "vaultdesk/restore/wizard/OpenedSet.h"
#include "vaultdesk/tools/wx/UtilitiesPageWx.h"
#include "vaultdesk/tools/compare/AgentLogon.h"
#include "vaultdesk/tools/compare/wx/ComparePageWx.h"
#include "vaultdesk/tools/OutsidePrograms.h"
#include "vaultdesk/tools/boot/BootDisc.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/tools/compare/wx/ComparePasswordWx.h"
#include "vaultdesk/tools/migrate/wx/MigratePageWx.h"
#include "vaultdesk/app/TabOrder.h"

#include "common/AdminAccess.h"
#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/backup/wizard/wx/BackupViewWx.h"
#include "jobdef/jobfiles/JobFileReader.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "platform/core/Components.h"
#include "platform/optical/Drive.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"
#include "platform/services/ServiceManager.h"
#include "skinform/core/SkinFiles.h"
#include "skinform/core/SkinIni.h"
#include "skinform/wx/LayoutDialog.h"
#include "skinform/wx/SkinResources.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#ifndef KEEPLINE_VERSION_NOTE
#define KEEPLINE_VERSION_NOTE "5.0"
#endif

namespace vaultdesk {
namespace {

constexpr GUID kProbeClass = {0xE025675F, 0x21F8, 0x4B6B, {0xAD, 0xD7, 0xA5, 0x50, 0xC3, 0x5E, 0xAE, 0x05}};
constexpr GUID kProbeInterface = {0x903128A0, 0x3ED9, 0x41A6, {0xB4, 0x25, 0x58, 0x70, 0x89, 0xF2, 0x2D, 0x4D}};

std::string ProgramFolder() {
  const std::string exe = skinform::ExecutablePath();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

void Log(const std::string& line) { std::fprintf(stderr, "Vaultdesk: %s\n", line.c_str()); }

// The windows' side of the job document: the dialogs later pages bring
// stay the headless stand-ins until then.
class WxUiServices : public NullUiServices {
 public:
  int MessageBox(const CString& text, UINT style, UINT) override {
    // In the log as well: a refusal stays readable after its box is gone.
    std::string line = platform::ToUtf8(text.str());
    for (char& c : line)
      if (c == '\n') c = ' ';
    Log("message: " + line);
    return ShowSkinMessageBox(nullptr, text, style, LoadDeskString(57344));
  }
  int GetPageType() override { return frame ? frame->Model().PageType() : kPageBackup; }
  BYTE GetEjectAfterBackupSetting() override { return settings ? settings->ejectMedia : 1; }
  void ShowPage(UINT command) override {
    if (frame) frame->RunCommand(command);
  }
  // The job writers ask before a job overwrites a disc: 2 when the user
  // cancels.
  int RunEraseMediaDialog(platform::CDrive* drive, bool keepTrayClosed) override {
    if (!drive) return 2;
    const std::vector<platform::CDrive*> list = writers ? writers() : std::vector<platform::CDrive*>{drive};
    return vaultdesk::RunEraseMediaDialog(frame, list, drive, keepTrayClosed) == 1 ? 1 : 2;
  }
  // The FTP destination tree's site editor: the options sheet with its FTP
  // server page alone (the password field masked). A site without a server
  // is a new one: the page keeps its own defaults.
  int RunFtpSiteEditor(UINT captionId, CFtpSiteNode& site) override {
    CString server, user, password;
    DWORD port = 0;
    site.GetConnection(server, port, user, password);
    return options::RunFtpSiteSheetWx(frame, *this, captionId, site, server.IsEmpty());
  }
  // The save dialog of the job commands. The filter comes in the Windows
  // form ("Job Files (*.bjf)|*.bjf|All Files(*.*)|*.*||"): its closing bars
  // go, and "*.*" matches every name as it does there.
  BOOL PromptSaveFile(const SaveFileRequest& request, CString& path) override {
    wxString filter = WxText(request.filter);
    while (filter.EndsWith("|")) filter.RemoveLast();
    filter.Replace("|*.*", "|*");
    long style = wxFD_SAVE;
    if (request.overwritePrompt) style |= wxFD_OVERWRITE_PROMPT;
    wxFileDialog dialog(frame, WxText(request.title), "", WxText(request.defaultName), filter, style);
    if (dialog.ShowModal() != wxID_OK) return FALSE;
    path = CString(platform::FromUtf8(std::string(dialog.GetPath().utf8_str())));
    return TRUE;
  }
  std::unique_ptr<IProgress> OpenProgress(const CString& title) override { return OpenProgressWindow(frame, title); }
  std::unique_ptr<IProgress> OpenKindProgress(int kind) override {
    return tools::OpenProgressDialog(frame, *this, kind);
  }
  // The logon of an agent machine: the skinned pair dialog, the password
  // typed masked.
  int RunLogonDialog(LogonRequest& request) override {
    InfoPairModel pair;
    pair.valueText = request.host;
    pair.userName = request.user;
    pair.remember = request.remember ? 1 : 0;
    if (RunInfoPairDialog(frame, pair) != kIdOk) return kIdCancel;
    request.user = pair.userName;
    request.password = pair.password;
    request.remember = pair.remember != 0;
    return kIdOk;
  }
  // The backup options sheet of the document's job kind.
  int RunBackupOptionsSheet(UINT captionId, BackupOptions& options) override {
    options::OptionPageHooks hooks;
    hooks.openFileComponentAvailable = [] { return vaultdesk::IsOpenFileComponentAvailable() == 0; };
    hooks.browseFile = [this](const CString& initial, CString& chosen) {
      wxFileDialog dialog(frame, "Open", "", WxText(initial), "All Files (*.*)|*", wxFD_OPEN);
      if (dialog.ShowModal() != wxID_OK) return false;
      chosen = CString(platform::FromUtf8(std::string(dialog.GetPath().utf8_str())));
      return true;
    };
    hooks.destinationDrive = destinationDrive ? destinationDrive() : nullptr;
    return options::RunBackupOptionsSheetWx(frame, *this, captionId, options, jobKind ? jobKind() : kJobKindFileBackup,
                                            std::move(hooks));
  }
  // The folder dialog of the destination pages.
  bool BrowseForFolder(const CString& title, CString& path) override {
    return backup::BrowseForFolderWx(frame, title, path);
  }
  // The backup file name dialog of the destination pages, on this
  // computer's name.
  int RunBackupFileNameDialog(const CString& preset, CString& chosen) override {
    return vaultdesk::RunBackupFileNameDialog(frame, JobFileEnvironment{}.ComputerName(), preset, chosen);
  }
  // The restore options sheet (its report page).
  int RunRestoreOptionsSheet(UINT captionId, RestoreOptionChoice& choice) override {
    return restore::RunRestoreOptionsSheetWx(frame, captionId, choice);
  }
  // The migration options sheet: the migration and media pages; the media
  // page's speed text goes into the document's options at once.
  int RunMigrationOptionsSheet(UINT captionId, MigrationOptionChoice& choice) override {
    return restore::RunMigrationOptionsSheetWx(frame, *this, captionId, choice, documentOptions ? documentOptions() : nullptr,
                                               destinationDrive ? destinationDrive() : nullptr);
  }
  // The FTP connect dialog of the restore page's FTP sets: it ends with OK
  // only after a login with the entries succeeded.
  int RunFtpConnectDialog(FtpConnectRequest& request) override {
    return tools::RunFtpConnectDialogWx(frame, *this, request);
  }
  // The set password dialog of the restore page.
  int RunSetPasswordDialog(SetPasswordRequest& request) override {
    return restore::RunSetPasswordDialogWx(frame, request);
  }
  // The compare page's password dialog.
  int RunComparePasswordDialog(int version, const CString& storedPassword) override {
    return compare::RunComparePasswordDialogWx(frame, version, storedPassword, ProgramFolder());
  }
  std::function<DWORD()> jobKind;
  // The document's options (null before the document is made).
  std::function<BackupOptions*()> documentOptions;
  // The optical drive the document's destination names; null without one.
  std::function<platform::CDrive*()> destinationDrive;
  std::function<std::vector<platform::CDrive*>()> writers;
  CMainFrame* frame = nullptr;
  AppSettings* settings = nullptr;
};

// The seams of start-up in this process. Messages go to skinned boxes once
// the toolkit runs, else to the error output.
class Seams : public IStartupSeams {
 public:
  explicit Seams(bool windows) : m_windows(windows) {}
  void ShowMessageId(UINT id) override {
    const CString text = id == kMsgNotAdministrator ? NotAdministratorText(AdministratorsGroupName()) : LoadDeskString(id);
    Log(platform::ToUtf8(text.str()));
    if (m_windows) ShowSkinMessageBox(nullptr, text, 0, LoadDeskString(57344));
  }
  // Already in the log through start-up; a box only with windows.
  void ShowMessage(const CString& text) override {
    if (m_windows) ShowSkinMessageBox(nullptr, text, kMbIconError, LoadDeskString(57344));
  }
  void Log(const std::string& line) override { vaultdesk::Log(line); }
  bool IsAdministrator() override { return ::IsAdministrator(::getuid()); }
  bool OpenThroughDocument(const std::string& file) override {
    const std::optional<CString> path = platform::ToWindowsPath(file);
    // Without windows ("i") the document's messages are log lines: a box
    // would need a display the import does not have.
    CTarvik32Doc document(DocumentEnvironment{m_windows ? static_cast<IUiServices*>(&ui) : &m_headless, {}, {}});
    CJobFileReader reader(document);
    return reader.LoadJobFile(path ? *path : CString(file.c_str())) == 1;
  }
  void BuildDriveLists() override {
    // The drive library holds its drives from here to the end of the run.
    if (platform::CDReader_Init(128, nullptr) != 0) {
      Log("the optical drive library cannot start; no optical drives");
      return;
    }
    m_opticalStarted = true;
    platform::CDWriterEx_Init(128, 0);
    drives = vaultdesk::BuildDriveLists(DriveSettingsFile());
  }
  ~Seams() override {
    if (!m_opticalStarted) return;
    platform::CDWriterEx_Deinit();
    platform::CDReader_Deinit();
  }
  DriveLists drives;
  bool IsServiceRunning(const char16_t* name) override { return platform::IsServiceRunning(name); }
  bool BusNameHasOwner(const std::string& name) override { return SystemBusHasOwner(name); }
  bool ProbeOutsideComponent() override {
    void* object = nullptr;
    const HRESULT hr = CreateComponentInstance(kProbeClass, kProbeInterface, &object);
    if (SUCCEEDED(hr) && object) static_cast<IOpenFileComponent*>(object)->Release();
    return SUCCEEDED(hr);
  }
  WxUiServices ui;

 private:
  bool m_windows;
  bool m_opticalStarted = false;
  HeadlessUiServices m_headless{[](const std::string& line) { vaultdesk::Log(line); }};
};

// The skin ini in the user's private runtime folder, written beside and
// renamed into place, never through a link.
// The skinned windows read it from there; empty when it cannot be written.
std::string WriteSkinIni(const std::string& folder) {
  const std::string source = SkinTextFile("KPLSkin.ini");
  if (folder.empty() || source.empty()) return {};
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string temp = folder + "/.KPLSkinV4.ini.new", target = folder + "/KPLSkinV4.ini";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return {};
  }
  return target;
}

// The skinned tab control over three pages, for the window tests (no page
// of the program uses one yet).
int RunTabsSample(wxWindow* owner) {
  wxDialog dialog(owner, wxID_ANY, "Tabs", wxDefaultPosition, wxSize(430, 300), wxDEFAULT_DIALOG_STYLE, "tabs");
  // Escape and this button close it.
  new wxButton(&dialog, wxID_CANCEL, "Close", wxPoint(330, 220), wxSize(80, 28));
  auto* tabs = new CSkinTabCtrl(&dialog, wxID_ANY, wxPoint(10, 10), wxSize(400, 200), "skintabs");
  for (const char* caption : {"General", "Schedule", "Advanced options"}) {
    auto* page = new wxPanel(tabs->PageParent(), wxID_ANY);
    new wxStaticText(page, wxID_ANY, wxString("The ") + caption + " page", wxPoint(12, 12));
    // Text only: Tab goes on from the tabs.
    page->SetCanFocus(false);
    tabs->AddPage(page, caption);
  }
  int changes = 0;
  tabs->onSelChange = [&](int) { ++changes; };
  CentreOnOwner(dialog);
  tabs->Tabs().front()->SetFocus();
  dialog.ShowModal();
  return 100 + changes;
}

// The test hook's SET: the control named `name` on show in a dialog, set
// as a person would set it (a check box or radio button to "1"/"0", a
// field's text, a list's item by its text), its change event sent.
std::string SetShownControl(const std::string& name, const std::string& value) {
  std::function<wxWindow*(wxWindow*)> find = [&](wxWindow* parent) -> wxWindow* {
    for (wxWindow* child : parent->GetChildren()) {
      if (child->GetName() == name && child->IsShownOnScreen()) return child;
      if (wxWindow* inner = find(child)) return inner;
    }
    return nullptr;
  };
  wxWindow* control = nullptr;
  for (wxWindow* top : wxTopLevelWindows)
    if (auto* dialog = dynamic_cast<wxDialog*>(top); dialog && dialog->IsShown() && !control) control = find(dialog);
  if (!control) return "NOCONTROL";
  if (!control->IsEnabled()) return "DISABLED";
  // A page may move the keyboard on a change (to the field a check box
  // opens); the keyboard stays where the caller put it.
  wxWindow* const focused = wxWindow::FindFocus();
  struct KeepFocus {
    wxWindow* window;
    ~KeepFocus() {
      if (window && wxWindow::FindFocus() != window) window->SetFocus();
    }
  } keepFocus{focused};
  if (auto* box = dynamic_cast<wxCheckBox*>(control)) {
    box->SetValue(value == "1");
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(box->GetValue() ? 1 : 0);
    box->ProcessWindowEvent(event);
  } else if (auto* radio = dynamic_cast<wxRadioButton*>(control)) {
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->ProcessWindowEvent(event);
  } else if (auto* edit = dynamic_cast<wxTextCtrl*>(control)) {
    edit->SetValue(wxString::FromUTF8(value));  // sends the text event
  } else if (auto* choice = dynamic_cast<wxChoice*>(control)) {
    const int index = choice->FindString(wxString::FromUTF8(value));
    if (index == wxNOT_FOUND) return "NOITEM";
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(index);
    choice->ProcessWindowEvent(event);
  } else {
    return "UNSETTABLE";
  }
  return "OK";
}

// A failed wx assertion as one line: "file(line): assert "cond" failed in
// func(): message".
void WriteAssertion(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  std::fprintf(stderr, "%s(%d): assert \"%s\" failed in %s(): %s\n", file.utf8_string().c_str(), line,
               cond.utf8_string().c_str(), func.utf8_string().c_str(), msg.utf8_string().c_str());
  std::fflush(stderr);
}

// Set once the toolkit has started and runs the application.
bool g_toolkitStarted = false;

class VaultdeskApp : public wxApp {
 public:
  VaultdeskApp(std::vector<std::string> argv, SingleInstance& instance) : m_argv(std::move(argv)), m_instance(instance) {}

  bool OnInit() override {
    // The toolkit is up: its messages go to its own boxes again.
    g_toolkitStarted = true;
    delete wxLog::SetActiveTarget(nullptr);
    // Under the test hook a failed wx assertion is written to standard
    // error, where the window tests look, and the program goes on: its box
    // would hold the application with nobody there to answer it.
    if (const char* hook = std::getenv("VAULTDESK_TEST_HOOK"); hook && std::string(hook) == "1")
      wxSetAssertHandler(WriteAssertion);
    SetAppName("Vaultdesk");
    SetClassName("Vaultdesk");
    // Screen readers read the cells our renderers draw.
    skinform::ExposeDrawnCells();
    // And the drop-down list whose button has the keyboard as focused.
    skinform::ExposeDropDownFocus();
    skinform::SetSkinMessageSink([](const CString& text, const CString& title) { ShowSkinMessageBox(nullptr, text, 0, title); });
    m_result = RunStartup(m_argv, ProgramFolder(), CString(KEEPLINE_VERSION_NOTE), m_seams);
    if (!m_result.showFrame) return false;
    // The frame and every skinned dialog read the skin ini written here.
    const std::string skinIni = WriteSkinIni(m_instance.Folder());
    SetSkinIniFile(skinIni.empty() ? nullptr : platform::FromUtf8(skinIni).c_str());
    std::string why;
    if (!m_inhibitor.Take(&why)) Log(why + "; suspend requests are not refused");
    RegisterJobPages();
    // The location items' type names from the desktop's database.
    m_fileTypes = UseDesktopFileTypes();
    // The document comes before the frame: the backup page is made with
    // the frame's pages and attaches to it.
    m_document = std::make_unique<CTarvik32Doc>(DocumentEnvironment{&m_ui, {}, {}});
    // Save and Save As write job files; the image engine that sizes image
    // jobs is loaded from the program's own folder.
    JobFileEnvironment environment;
    environment.store.programFolder = ProgramFolder();
    m_document->SetJobWriterFactory(MakeJobFileWriterFactory(std::move(environment)));
    SetAppDocument(m_document.get());
    m_document->AddView(&m_jobsView);
    m_frame = new CMainFrame(m_result.settings, m_result.notice);
    m_backupFrame.frame = m_frame;
    m_frame->goToStep = [this](int page, int step) {
      if (page == kBackupView && m_backupPage) m_backupPage->Logic().GoToStep(step);
      if (page == kCompareView && m_comparePage) m_comparePage->GoToStep(step);
      if (page == kMigrateView && m_migratePage) m_migratePage->GoToStep(step);
      return step;
    };
    m_frame->newBackupJob = [this] {
      m_document->LoadOptionsOrDefaults();
      // A job opened for editing is let go: the new job replaces none.
      m_editedJobId = 0;
      m_editedRestoreJobId = 0;
      m_editedContinuousJob.clear();
      if (!m_backupPage) return;
      m_backupPage->Logic().wizardMode = backup::kModeNewJob;
      m_backupPage->Logic().ResetForNewJob();
    };
    m_ui.frame = m_frame;
    m_ui.settings = &m_result.settings;
    m_ui.writers = [this] { return m_seams.drives.writers; };
    m_frame->writers = m_ui.writers;
    m_ui.jobKind = [this] { return m_document->m_jobKind; };
    m_ui.documentOptions = [this] { return m_document ? &m_document->m_options : nullptr; };
    m_ui.destinationDrive = [this] { return m_document->m_destinationDrive; };
    m_frame->restoreSteps = [this](int step) { return m_restorePage ? m_restorePage->GoToStep(step) : step; };
    m_frame->newRestoreJob = [this] {
      if (restore::CRestoreWizard* wizard = m_restorePage ? m_restorePage->Wizard() : nullptr) wizard->StartNewJob();
    };
    m_frame->newMigrationJob = [this] {
      if (m_migratePage) m_migratePage->NewJob();
      else if (m_document) m_document->ResetMigrationJob();
    };
    m_frame->documentCommand = [this](UINT command) { return m_document && m_document->OnCmdMsg(command); };
    m_frame->fileSearch = [this] {
      if (!m_document) return;
      // The search looks through the set the restore page opened; before
      // one is open it says so instead of showing a list nothing can fill.
      restore::CRestoreWizard* wizard = m_restorePage ? m_restorePage->Wizard() : nullptr;
      CBakDirView* tree = wizard ? restore::FileSetContents(*wizard) : nullptr;
      if (!tree || !tools::CCatalogSearchHost::HasOpenSet(*tree)) {
        ShowSkinMessageBox(m_frame, tools::NoOpenSetText(), 0, m_result.settings.appTitle);
        return;
      }
      tools::CCatalogSearchHost host(*m_document, *tree);
      tools::RunFileSearchDialog(m_frame, host, [](const CString& name, bool folder) { return TypeNameOf(name, folder); });
    };
    m_frame->openJob = [this](const std::string& file) {
      const std::optional<CString> path = platform::ToWindowsPath(file);
      const CString jobFile = path ? *path : CString(file.c_str());
      CJobFileReader reader(*m_document);
      const int loaded = reader.LoadJobFile(jobFile);
      // Only the scheduler's own file of a backup job names the job its
      // save replaces, and only for this edit; any other file opened is
      // saved as a new job.
      const bool restoreJob = loaded == 1 && reader.LoadedRestoreJob();
      m_editedJobId = loaded == 1 && !restoreJob &&
                              (m_document->m_jobKind == kJobKindFileBackup || m_document->m_jobKind == kJobKindImage)
                          ? migrate::ScheduledJobIdOf(file)
                          : 0;
      // A restore job's kind is a backup kind: its id goes to the restore
      // page only, so a backup job's save never replaces it.
      m_editedRestoreJobId = restoreJob ? migrate::ScheduledJobIdOf(file) : 0;
      // The reader showed the migration page; the page takes the job's
      // folder and destinations, and the job's id for the save.
      if (loaded == 1 && m_document->m_jobKind == kJobKindMigration && m_migratePage &&
          m_document->HasLoadedJobItems()) {
        m_migratePage->EditLoadedJob(migrate::StoredMigrationOf(
            *m_document->GetLoadedJobItems(), migrate::ScheduledJobIdOf(file), migrate::StoredDestinationKind(jobFile)));
      }
      return loaded;
    };
    m_frame->startFlag = m_result.line.start;
    m_frame->backupStartPage = [this] {
      if (m_backupPage) m_backupPage->Logic().GoToStartPage();
    };
    m_frame->Show();
    m_frame->RunCommand(32771);
    if (m_result.line.start) m_frame->RunCommand(57686);
    // Once the frame is on the screen: a message about the file then
    // comes over it, not under it.
    if (!m_result.line.file.empty())
      m_frame->firstPainted = [this] { OpenFileArgument(m_result.line.file); };
    if (const char* hook = std::getenv("VAULTDESK_TEST_HOOK"); hook && std::string(hook) == "1") StartHook();
    return true;
  }

  int OnExit() override {
    m_hook.Stop();
    SetAppDocument(nullptr);
    if (m_result.showFrame) {
      SaveWindowSettings(m_result.settings);
      WriteStatusValue();
    }
    return 0;
  }

  void RaiseFrame() {
    CallAfter([this] {
      if (m_frame) m_frame->RestoreAndRaise();
    });
  }
  int ExitCode() const { return m_result.exitCode; }

 private:
  // Answers on the hook's thread with what the main thread found.
  std::string OnMainThread(std::function<std::string()> work) {
    return AskMainThread(*this, std::move(work), std::chrono::seconds(5));
  }

  // The file of the command line (the file manager's open), into the
  // frame's own document: a backup set on the restore page, any other file
  // as the job it holds. A file that does not load is told about by the
  // reader or the set's opening; the frame stays as it was.
  void OpenFileArgument(const std::string& file) {
    const std::string lower = [&] {
      std::string text = file.size() >= 4 ? file.substr(file.size() - 4) : file;
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    if (lower != ".qbs" && lower != ".qbf") {
      if (m_frame->openJob) m_frame->openJob(file);
      return;
    }
    const std::optional<CString> path = platform::ToWindowsPath(file);
    if (!path) {
      ShowSkinMessageBox(m_frame,
                         CString(platform::FromUtf8(file + " lies on no drive of this computer's drive table.\n"
                                                           "The set was not opened. Copy it to a folder on a drive,\n"
                                                           "then open it on the restore page.")),
                         kMbIconError, m_result.settings.appTitle);
      return;
    }
    m_frame->RunCommand(32772);
    if (restore::CRestoreWizard* wizard = m_restorePage ? m_restorePage->Wizard() : nullptr) wizard->OpenSetFile(*path);
  }

  // The job manager and the reports page.
  void RegisterJobPages() {
    JobPageHooks hooks;
    hooks.ui = &m_ui;
    hooks.programFolder = ProgramFolder();
    hooks.openJob = [this](const std::string& file) { return m_frame && m_frame->openJob ? m_frame->openJob(file) : 0; };
    hooks.openContinuousJob = [this](IJob& job, const std::string& jobObject) {
      if (!m_document) return;
      // The start page writes the change to this object, so the job is
      // changed in the service, not added a second time.
      m_editedContinuousJob = jobObject;
      m_editedJobId = 0;
      m_editedRestoreJobId = 0;
      CJobFileReader reader(*m_document);
      reader.OpenContinuousJob(&job);
    };
    hooks.jobsView = &m_jobsView;
    hooks.afterBackupAction = [this] { return m_document ? static_cast<int>(m_document->m_options.optionWord1) : 1; };
    hooks.confirm = [this](const CString& text) {
      constexpr UINT kYesNo = 4;
      constexpr int kYes = 6;
      return ShowSkinMessageBox(m_frame, text, kYesNo, m_result.settings.appTitle) == kYes;
    };
    RegisterBackupStepPages();
    restore::RestorePageHooks restoreHooks = RestoreHooks();
    // The utilities page, with the current job's FTP settings for its test.
    tools::UtilitiesPageHooks utilities;
    utilities.ui = &m_ui;
    utilities.programFolder = ProgramFolder();
    utilities.profileFolder = platform::ProfileFolderPath(platform::ProfileFolder::ProfileFolder);
    utilities.ftpSettings = [this](CString& host, unsigned& port, CString& user, CString& password) {
      if (!m_document) return false;
      host = m_document->m_options.ftpServer;
      port = static_cast<unsigned>(m_document->m_options.ftpPort);
      user = m_document->m_options.ftpUser;
      password = m_document->m_options.ftpPassword;
      return true;
    };
    utilities.writers = [this] { return m_seams.drives.writers; };
    utilities.eraseMedia = [this](wxWindow* owner, platform::CDrive* drive) {
      vaultdesk::RunEraseMediaDialog(owner, m_seams.drives.writers, drive, false);
    };
    utilities.bootDisc = [this](wxWindow* owner) { CreateBootDisc(owner); };
    SetPageFactory([this, hooks, restoreHooks, utilities](wxWindow* container, int page) -> wxWindow* {
      if (page == kJobsView) return CreateJobsPage(container, hooks);
      if (page == kReportView) return CreateReportsPage(container, hooks);
      if (page == kBackupView && m_document) {
        // The continuous service as start-up found it (the frame's notice).
        const auto& missing = m_result.missingServices;
        const bool continuousRunning =
            std::find(missing.begin(), missing.end(), std::string(kContinuousBusName)) == missing.end();
        m_backupPage = new backup::CBackupViewWx(container, *m_document, m_ui, m_backupFrame, ProgramFolder(),
                                                 [continuousRunning] { return continuousRunning; });
        return m_backupPage;
      }
      if (page == kRestoreView) return m_restorePage = new restore::CRestorePageWx(container, restoreHooks);
      if (page == kUtilitiesView) return tools::CreateUtilitiesPage(container, utilities);
      if (page == kCompareView) return m_comparePage = new compare::CComparePageWx(container, m_ui, CompareServices());
      if (page == kMigrateView && m_document) return m_migratePage = new migrate::CMigratePageWx(container, MigrateHooks());
      return nullptr;
    });
  }

  // The boot disc tool: a writer chosen in the erase dialog's compact form,
  // its job written, handed to the scheduler and shown on the jobs page.
  void CreateBootDisc(wxWindow* owner) {
    if (!m_document) return;
    JobFileEnvironment environment;
    environment.store.programFolder = ProgramFolder();
    tools::BootDiscSteps steps;
    steps.chooseDrive = [this, owner](CString& drive) {
      return RunChooseEraseDriveDialog(owner, m_seams.drives.writers, m_document->GetCurrentDrive(), drive) == 1;
    };
    steps.jobNameExists = [environment](const CString& name) {
      return CJobPaths(environment.DataFolder()).JobNameExists(name);
    };
    steps.writeJob = [environment](CTarvik32Doc& document, const CString& drive) {
      CJobFileWriter writer(document, environment);
      return writer.WriteBootDiscJob(drive);
    };
    steps.sendJob = [this](const CString& jobFile) {
      CJobServiceClient client(m_ui, ProgramFolder());
      return client.SendJob(jobFile);
    };
    steps.showJob = [this](const CString& jobFile) {
      if (CJobsView* jobs = m_document->GetJobsView()) jobs->ShowJobFile(jobFile);
      if (CBackupView* backup = m_document->GetBackupView()) backup->ReloadFromDocument();
      m_ui.ShowPage(backup::kCmdJobsPage);
    };
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    tools::CreateBootDiscJob(*m_document, local, steps);
  }

  // The backup page's step pages register their windows' makers here
  // (each page folder's Register...PagesWx); a page without one shows empty.
  void RegisterBackupStepPages() {
    backup::RegisterBackupStepPagesWx();
    // The optical drives the program found at its start (drives attached
    // later are found at the next start).
    backup::WhereToEnvironment destination;
    destination.opticalDrives = [this] { return m_seams.drives.writers; };
    backup::RegisterBackupDestinationPagesWx(std::move(destination));
    backup::RegisterBackupImagePageWx();
    backup::RegisterBackupStartPageWx([this] {
      backup::StartPageServices services;
      services.editedContinuousJob = [this] { return m_editedContinuousJob; };
      services.editedJobId = [this] { return m_editedJobId; };
      return services;
    });
    restore::RegisterRestorePagesWx();
    restore::SetRestoreStartServicesMaker([this](const restore::RestoreStepContext& context) {
      restore::RestoreStartServices services =
          context.ui ? restore::MakeRestoreStartServices(*context.ui, context.programFolder) : restore::RestoreStartServices{};
      services.editedJobId = [this] { return m_editedRestoreJobId; };
      return services;
    });
    // The whole-disk page restores the image the image source page chose.
    restore::RegisterImageRestorePagesWx([this] {
      CString path;
      CRestoreView* view = m_document ? m_document->GetRestoreView() : nullptr;
      if (auto* page = view ? dynamic_cast<CRestoreSourceView*>(view->GetImageSourcePage()) : nullptr)
        page->GetSelectedImagePath(path);
      return path;
    });
  }

  // The compare page: the set's computer found by the agent search and
  // logged on with the logon dialog's entries, the set's engine beside the
  // program, the log shown in the configured viewer.
  compare::ComparePageServices CompareServices() {
    compare::ComparePageServices services;
    services.agentFor = compare::SearchedAgentMaker(m_ui, DefaultAgentLibraryPath());
    services.engine = [] { return std::make_unique<compare::CAuxcoreCompare>(ProgramFolder()); };
    const std::vector<std::string> viewer = tools::ViewerCommand(std::string());
    if (!viewer.empty() && viewer.front() != "xdg-open") services.viewer = viewer.front();
    return services;
  }

  // The migration wizard: its job handed over, the jobs page shows it.
  migrate::MigratePageHooks MigrateHooks() {
    migrate::MigratePageHooks hooks;
    hooks.ui = &m_ui;
    hooks.document = m_document.get();
    hooks.programFolder = ProgramFolder();
    hooks.frameModel = [this]() -> MainFrameModel* { return m_frame ? &m_frame->Model() : nullptr; };
    hooks.buttonsChanged = [this] {
      if (m_frame) m_frame->StepButtonsChanged();
    };
    hooks.showJob = [this](const CString& file) {
      if (CJobsView* jobs = m_document ? m_document->GetJobsView() : nullptr) jobs->ShowJobFile(file);
      m_ui.ShowPage(backup::kCmdJobsPage);
    };
    hooks.opticalDrives = [this] { return m_seams.drives.writers; };
    return hooks;
  }

  // The restore page: its document and frame are the application's, made
  // after the page's window.
  restore::RestorePageHooks RestoreHooks() {
    restore::RestorePageHooks hooks;
    hooks.ui = &m_ui;
    hooks.programFolder = ProgramFolder();
    hooks.document = [this] { return m_document.get(); };
    hooks.frameModel = [this]() -> MainFrameModel* { return m_frame ? &m_frame->Model() : nullptr; };
    hooks.showReportPage = [this] {
      if (m_frame) m_frame->RunCommand(32791);
    };
    hooks.browse = [this](bool imagePage, CString& path) {
      wxFileDialog dialog(m_frame, "Open", "", "",
                          imagePage ? "Image backups (*.QPS;*.QPF)|*.QPS;*.QPF;*.qps;*.qpf|All Files (*.*)|*"
                                    : "Backup sets (*.QBS;*.QBF)|*.QBS;*.QBF;*.qbs;*.qbf|All Files (*.*)|*",
                          wxFD_OPEN | wxFD_FILE_MUST_EXIST);
      if (dialog.ShowModal() != wxID_OK) return false;
      const std::optional<CString> windows = platform::ToWindowsPath(std::string(dialog.GetPath().utf8_str()));
      if (!windows) return false;
      path = *windows;
      return true;
    };
    // An FTP set comes through the download dialog (its FTP browse button
    // included), under the modeless progress dialog of a download.
    hooks.ftpDownload = [this](FtpDownloadRequest& request, const VolumeLister& volumes, bool& downloaded) {
      struct Messages : ILocationMessages {
        explicit Messages(IUiServices& ui) : ui(ui) {}
        void ShowMessage(const CString& text) override { ui.MessageBox(text, kMbOk | kMbIconWarning, 0); }
        IUiServices& ui;
      } messages(m_ui);
      return RunFtpDownloadDialog(m_frame, m_ui, &messages, request, downloaded, volumes,
                                  [this] { return m_ui.OpenKindProgress(0); });
    };
    return hooks;
  }

  void StartHook() {
    m_hook.Start(m_instance.Folder() + "/QVR_KEEPLINE.hook", [this](const std::string& line) -> std::string {
      if (line == "TREE") {
        std::string tree = OnMainThread([this] {
          std::string lines = m_frame ? m_frame->DescribeTree() : std::string("none\n");
          if (!m_lastSite.empty()) lines += "lastsite " + m_lastSite + "\n";
          return lines;
        });
        // The notice's own lines are one hook line.
        std::string shown = m_result.notice;
        for (char& c : shown) if (c == '\n') c = ' ';
        std::string notice = "notice " + shown + "\n";
        std::string flat = notice + tree + "lastbox " + std::to_string(m_lastBox) + "\n";
        for (char& c : flat) if (c == '\n') c = '\x1e';
        return flat;
      }
      if (line == "WINDOWS") {
        // Every window a person can reach, as a test walks them: "page C T"
        // for each toolbar button C of the skin that shows the page of type
        // T, then "dialog R" for each dialog and property sheet the DIALOG
        // request R opens.
        std::string list = OnMainThread([this] {
          static const std::map<std::string, int> kPageOfTool = {{"32769", 14}, {"32771", 1}, {"32772", 2},
                                                                 {"32773", 3},  {"32766", 15}, {"32767", 16}};
          std::string pages;
          std::istringstream tree(m_frame ? m_frame->DescribeTree() : std::string());
          for (std::string entry; std::getline(tree, entry);) {
            if (entry.rfind("tool ", 0) != 0) continue;
            const std::string command = entry.substr(5, entry.find(' ', 5) - 5);
            if (const auto page = kPageOfTool.find(command); page != kPageOfTool.end())
              pages += "page " + command + " " + std::to_string(page->second) + "\n";
          }
          return pages;
        });
        for (const char* request : {"infopair", "filename", "newtask", "erase", "tabs", "options 1", "ftpoptions",
                                    "ftpsite"})
          list += std::string("dialog ") + request + "\n";
        list += "end\n";
        for (char& c : list) if (c == '\n') c = '\x1e';
        return list;
      }
      if (line.rfind("MESSAGE ", 0) == 0) {
        const UINT type = static_cast<UINT>(std::atoi(line.c_str() + 8));
        const size_t space = line.find(' ', 8);
        const CString text(space == std::string::npos ? "" : line.substr(space + 1).c_str());
        CallAfter([this, type, text] {
          CString unescaped = text;
          unescaped.Replace(u"\\n", u"\n");
          m_lastBox = ShowSkinMessageBox(m_frame, unescaped, type, m_result.settings.appTitle);
        });
        return "OK";
      }
      if (line.rfind("DIALOG ", 0) == 0) {
        const std::string name = line.substr(7);
        CallAfter([this, name] {
          int choice = 0;
          CString chosen;
          InfoPairModel pair;
          pair.valueText = u"agent-1";
          if (name == "infopair") m_lastBox = RunInfoPairDialog(m_frame, pair);
          else if (name == "filename") m_lastBox = RunBackupFileNameDialog(m_frame, u"PC1", u"", chosen);
          else if (name == "newtask") m_lastBox = RunNewTaskDialog(m_frame, choice);
          else if (name == "erase") m_lastBox = RunEraseChoiceDialog(m_frame, choice);
          else if (name.rfind("report ", 0) == 0) m_lastBox = RunReportDialog(m_frame, name.substr(7));
          else if (name == "tabs") m_lastBox = RunTabsSample(m_frame);
          // The two list dialogs of the file tools, over the program's own
          // files and over the job document's file list.
          else if (name == "fileversions") tools::RunFileVersionsDialog(m_frame, ProgramFolder(), u"Keepline");
          else if (name == "filesearch" && m_document) {
            const std::unique_ptr<tools::IFileSearchHost> host = tools::MakeDocumentSearchHost(*m_document);
            tools::RunFileSearchDialog(m_frame, *host,
                                       [](const CString& file, bool folder) { return TypeNameOf(file, folder); });
          }
          else if (name.rfind("options ", 0) == 0 && m_document) {
            // The options command of a job of the kind named.
            m_document->m_jobKind = static_cast<DWORD>(std::atoi(name.c_str() + 8));
            m_document->OnBackupOptions();
            m_lastBox = static_cast<int>(m_document->m_options.optionWord1);
          }
          // The migration's options sheet, over the document's options.
          else if (name == "migrationoptions" && m_document) m_document->ShowMigrationOptionsSheet();
          // The options sheet with the FTP server page alone, over the document's options.
          else if (name == "ftpoptions" && m_document)
            m_lastBox = options::RunFtpServerSheetWx(m_frame, m_ui, 843, m_document->m_options);
          // The FTP destination tree's editor of a saved site; TREE reports
          // the site as it came back.
          else if (name == "ftpsite") {
            CFtpSiteNode site;
            site.SetConnection(u"127.0.0.1", 2121, u"backup", u"");
            m_lastBox = m_ui.RunFtpSiteEditor(850, site);
            CString server, user, password;
            DWORD port = 0;
            site.GetConnection(server, port, user, password);
            m_lastSite = platform::ToUtf8(server.str()) + " " + std::to_string(port) + " " + platform::ToUtf8(user.str());
          }
        });
        return "OK";
      }
      if (line.rfind("OPEN ", 0) == 0) {
        // The open-job command past its file dialog.
        const std::string file = line.substr(5);
        CallAfter([this, file] {
          if (m_frame && m_frame->openJob) m_lastBox = m_frame->openJob(file);
        });
        return "OK";
      }
      if (line.rfind("SET ", 0) == 0) {
        // A control of the dialog on show, named by its id, set through its
        // native control with the event a person's change sends.
        const size_t space = line.find(' ', 4);
        const std::string name = line.substr(4, space == std::string::npos ? std::string::npos : space - 4);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        return OnMainThread([name, value] { return SetShownControl(name, value); });
      }
      if (line.rfind("SHOWJOB ", 0) == 0) {
        // What the start page asks of the job manager after handing a job
        // file over, then the page shown as it shows it.
        const CString file(platform::FromUtf8(line.substr(8)));
        return OnMainThread([this, file]() -> std::string {
          CJobsView* jobs = m_document ? m_document->GetJobsView() : nullptr;
          if (!jobs || !m_frame) return "NONE";
          jobs->ShowJobFile(file);
          m_ui.ShowPage(backup::kCmdJobsPage);
          // NOJOB: the file holds no job the page lists.
          return JobOfFile(file) ? "OK" : "NOJOB";
        });
      }
      if (line.rfind("COMMAND ", 0) == 0) {
        const UINT command = static_cast<UINT>(std::atoi(line.c_str() + 8));
        CallAfter([this, command] {
          if (m_frame) m_frame->RunCommand(command);
        });
        return "OK";
      }
      return "UNKNOWN";
    });
  }

  std::vector<std::string> m_argv;
  SingleInstance& m_instance;
  StartupResult m_result;
  Seams m_seams{true};
  SleepInhibitor m_inhibitor;
  // Pages and steps shown after the windows were made join the Tab order.
  CTabChainKeeper m_tabChains;
  WxUiServices m_ui;
  CMainFrame* m_frame = nullptr;
  restore::CRestorePageWx* m_restorePage = nullptr;
  // The job manager as the document sees it; it outlives the page's window
  // and the document.
  CJobsPageView m_jobsView;
  compare::CComparePageWx* m_comparePage = nullptr;  // owned by the frame's container
  migrate::CMigratePageWx* m_migratePage = nullptr;  // owned by the frame's container
  std::unique_ptr<CTarvik32Doc> m_document;
  // The bus object of the continuous job last opened for editing.
  std::string m_editedContinuousJob;
  // The scheduler's id of the file or image job opened for editing.
  int m_editedJobId = 0;
  // The scheduler's id of the restore job opened for editing.
  int m_editedRestoreJobId = 0;
  // The main frame as the backup page drives it.
  struct BackupFrame : backup::IBackupFrame {
    MainFrameModel* Model() override { return frame ? &frame->Model() : nullptr; }
    void ShowReportPage() override {
      if (frame) frame->ShowContainerPage(kReportView);
    }
    void ButtonsChanged() override {
      if (frame) frame->StepButtonsChanged();
    }
    CMainFrame* frame = nullptr;
  } m_backupFrame;
  backup::CBackupViewWx* m_backupPage = nullptr;  // owned by the frame's container
  std::shared_ptr<CLocationFileTypes> m_fileTypes;
  LocalLineServer m_hook;
  int m_lastBox = 0;
  // The site the last FTP site editor of the hook gave back (main thread).
  std::string m_lastSite;
};

VaultdeskApp* g_app = nullptr;

// What the toolkit was pointed at, for the line that says why no window can show.
std::string DisplaysTried() {
  std::string tried;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (!tried.empty()) tried += ", ";
    tried += std::string(name) + (value && *value ? "=" + std::string(value) : " unset");
  }
  return tried;
}


}  // namespace
}  // namespace vaultdesk

int main(int argc, char** argv) {
  using namespace vaultdesk;
  std::vector<std::string> args(argv, argv + argc);
  SingleInstance instance;
  const SingleInstance::Result held = instance.Acquire([] {
    if (g_app) g_app->RaiseFrame();
  });
  switch (held) {
    case SingleInstance::Result::Raised: return 0;
    case SingleInstance::Result::NoAnswer:
      std::fprintf(stderr, "You cannot have more than one instance of Keepline 5 \nrunning on a computer.\n");
      return 1;
    case SingleInstance::Result::Refused:
      std::fprintf(stderr, "Vaultdesk: %s\n", instance.Error().c_str());
      return 1;
    case SingleInstance::Result::First: break;
  }
  // "i" runs without a display: the file is opened through the document.
  if (ParseCommandLine(args).import) {
    Seams seams(false);
    return RunStartup(args, ProgramFolder(), CString(KEEPLINE_VERSION_NOTE), seams).exitCode;
  }
  // Until the toolkit is up its messages go to standard error: a message box
  // about a display that cannot be opened would need that display, and the
  // toolkit aborts the program trying to make one.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  // Large blocks (decoded skin images, each paint's frame image) are
  // mapped and given back when freed, not left in the heap between smaller
  // ones, where they would stay resident.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  auto* app = new VaultdeskApp(args, instance);
  g_app = app;
  wxApp::SetInstance(app);
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  const int code = wxEntry(wxArgc, wxArgv);
  g_app = nullptr;
  if (!g_toolkitStarted) std::fprintf(stderr, "Vaultdesk: no display: %s (the toolkit could not open it)\n", DisplaysTried().c_str());
  return code;
}
