#include "vaultdesk/restore/pages/RestoreStartPage.h"

#include "vaultdesk/restore/pages/RestorePageStrings.h"

#include "jobdef/JobDefXml.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "platform/core/FileTime.h"
#include "platform/paths/ShownPaths.h"
#include "jobdef/document/DeskStrings.h"

#include <algorithm>
#include <cstdlib>

namespace vaultdesk::restore {

using options::kNotifyChanged;
using options::kNotifyClicked;

namespace {

// The leading decimal number of a job file's name; 0 without one.
int LeadingJobId(const CString& fileName) {
  int id = 0;
  for (int i = 0; i < fileName.GetLength(); ++i) {
    const char16_t c = fileName.GetAt(i);
    if (c < u'0' || c > u'9') break;
    id = id * 10 + (c - u'0');
    if (id > 100000000) break;
  }
  return id;
}

bool EndsWithBjf(const CString& name) {
  return name.GetLength() > 4 && name.Right(4).CompareNoCase(CString(u".bjf")) == 0;
}

// "C:\Data" and "C:\Data\" alike: exactly one trailing "\".
CString WithOneBackslash(CString path) {
  path.Trim();
  while (path.GetLength() > 0 && path.GetAt(path.GetLength() - 1) == u'\\') path = path.Left(path.GetLength() - 1);
  return path + u"\\";
}

// Whether `name` is of the form the application names a new job with:
// the computer's name, "_YYYYMMDD_HHMMSS", and maybe "_N" that told it
// apart from a job of the same moment.
bool IsProposedJobName(const CString& name, const CString& computer) {
  const CString head = computer + u"_";
  const int start = head.GetLength();
  if (name.GetLength() < start + 15 || name.Left(start).CompareNoCase(head) != 0) return false;
  auto digits = [&name](int from, int count) {
    if (count <= 0 || from + count > name.GetLength()) return false;
    for (int i = from; i < from + count; ++i)
      if (name.GetAt(i) < u'0' || name.GetAt(i) > u'9') return false;
    return true;
  };
  if (!digits(start, 8) || name.GetAt(start + 8) != u'_' || !digits(start + 9, 6)) return false;
  const int rest = start + 15;
  if (rest == name.GetLength()) return true;
  return name.GetAt(rest) == u'_' && digits(rest + 1, name.GetLength() - rest - 1);
}

// The target folder as a person reads it: a Linux path when it is this
// computer's (another machine's folder is its own to tell).
CString ShownTargetFolder(const CTarvik32Doc& doc) {
  const bool here = doc.m_restoreTargetComputer.IsEmpty() ||
                    doc.m_restoreTargetComputer.CompareNoCase(doc.ComputerName()) == 0;
  return here ? platform::ShownPath(doc.m_restoreTargetFolder.str()) : doc.m_restoreTargetFolder;
}

}  // namespace

bool IsStorableTargetFolder(const CString& folder) {
  if (folder.GetLength() >= 3 && folder.GetAt(1) == u':' && folder.GetAt(2) == u'\\') {
    const char16_t letter = folder.GetAt(0);
    return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
  }
  return folder.GetLength() >= 3 && folder.GetAt(0) == u'\\' && folder.GetAt(1) == u'\\' && folder.GetAt(2) != u'\\';
}

RestoreStartServices MakeRestoreStartServices(IUiServices& ui, std::string programFolder,
                                              JobFileEnvironment environment) {
  RestoreStartServices services;
  const CJobPaths paths(environment.dataFolder ? environment.dataFolder() : CString());
  services.deleteJobAndWait = [&ui, paths, programFolder](int jobId) {
    CSchedulerJobs scheduler(ui, programFolder);
    return DeleteJobAndWait(paths, scheduler, jobId);
  };
  services.jobNameExists = [paths](const CString& name, int exceptId) {
    CString wanted = name;
    wanted.Trim();
    const CString folder = paths.DataFolder() + u"\\Jobs";
    for (const CString& file : FolderNames(folder)) {
      if (!EndsWithBjf(file)) continue;
      // The job being edited keeps its name.
      if (exceptId != 0 && LeadingJobId(file) == exceptId) continue;
      CJobDefXml xml;
      if (!xml.Load(folder + u"\\" + file)) continue;
      CString jobName;
      GetAttributeString(xml.GetRoot(), u"name", jobName);
      jobName.Trim();
      if (jobName.CompareNoCase(wanted) == 0) return true;
    }
    return false;
  };
  services.showJobFile = [](const CString&) {};
  services.sendJob = [&ui, programFolder](const CString& path) {
    CJobServiceClient client(ui, programFolder);
    if (!client.IsLoaded()) return -1;
    return client.SendJob(path);
  };
  if (environment.store.programFolder.empty()) environment.store.programFolder = programFolder;
  services.writerFactory = MakeJobFileWriterFactory(environment);
  return services;
}

CRestoreStartPage::CRestoreStartPage(const RestoreStepContext& context, IStartPageControls& controls,
                                     IPageTimer& timer, RestoreStartServices services)
    : m_context(context), m_controls(controls), m_timer(timer), m_services(std::move(services)) {
  if (m_context.document) m_context.document->AddView(this);
}

CRestoreStartPage::~CRestoreStartPage() {
  m_timer.Stop();
  if (m_context.document) m_context.document->RemoveView(this);
}

int CRestoreStartPage::SourceKind() const {
  return m_context.host && m_context.host->IsImageRestore() ? 2 : 0;
}

void CRestoreStartPage::SetBusy(int busy) {
  if (m_context.host) m_context.host->busy = busy;
}

void CRestoreStartPage::Refresh() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc) return;
  const bool image = SourceKind() != 0;
  CString summary, target;
  CString imagePath;
  if (auto* source = dynamic_cast<CRestoreSourceView*>(doc->GetRestoreSourcePage()); image && source)
    source->GetSelectedImagePath(imagePath);
  if (!image) {
    if (CCheckTreeModel* selection = doc->GetRestoreSelection(); selection && selection->GetRoot()) {
      for (const auto& item : selection->GetRoot()->Children()) {
        auto* host = dynamic_cast<CHostNode*>(item.get());
        if (!host) continue;
        selection->CollectChecked(host);
        for (CLocationNode* entry : host->GetSelected()) {
          if (entry->IsFolderKind() || entry->IsDriveRoot()) entry->SetPath(WithOneBackslash(entry->GetPath()));
          summary += u"(" + host->Name() + u") " + platform::ShownPath(entry->GetPath().str()) + u"\n";
        }
      }
    }
    if (!doc->m_restoreToOtherLocation)
      target = RestorePageString(kTextOriginalPlace);
    else
      target = u"(" + doc->m_restoreTargetComputer + u") " + ShownTargetFolder(*doc);
  } else {
    // The set's file and the target partition as Linux names them: a
    // partition with a folder by that folder, a raw one by its device.
    summary = platform::ShownPath(imagePath.str());
    if (imagePath.GetLength() >= 3 && imagePath.Right(3) == CString(u"QPF")) {
      if (CRestoreImageTargetView* partition = doc->GetRestoreImageTargetView()) partition->GetTargetPartition(target);
      target = platform::ShownPath(target.str());
    } else if (CRestoreImageTargetHDView* disk = doc->GetRestoreImageTargetHDView()) {
      target.Format(u"Hard Disk%d", disk->GetTargetDiskNumber() + 1);
    }
  }
  m_controls.SetText(start_ids::kSummary, summary);
  m_controls.SetText(start_ids::kTarget, target);
  // The name proposed for a new job carries the stamp of the moment the
  // job was begun (the program's start at first), which a job saved since
  // may carry as well: such a name gives way to one no job has.
  const bool loaded = m_context.host && m_context.host->jobLoaded;
  if (!loaded && m_services.jobNameExists && IsProposedJobName(doc->m_restoreJobName, doc->ComputerName()) &&
      m_services.jobNameExists(doc->m_restoreJobName, 0)) {
    const CString stamp = doc->MakeDefaultJobName();
    CString name = stamp;
    for (int n = 2; n < 1000 && m_services.jobNameExists(name, 0); ++n) name.Format(u"%s_%d", stamp.GetString(), n);
    doc->m_restoreJobName = name;
  }
  m_controls.SetText(start_ids::kJobName, doc->m_restoreJobName);
  m_controls.SetText(start_ids::kSourceKind, image ? RestorePageString(kTextImageSet) : CString());
  const DWORD category = doc->m_restoreSchedule.category;
  m_controls.SetText(start_ids::kSchedule, category == 1   ? RestorePageString(kTextScheduleNow)
                                           : category == 2 ? RestorePageString(kTextScheduleOnce)
                                                           : CString());
}

void CRestoreStartPage::BeginCountDown() {
  SetBusy(1);
  Refresh();
  m_position = kCountDownTicks;
  m_timer.Start(kCountDownPeriodMs);
  m_counting = true;
  m_controls.SetProgress(start_ids::kCountDownBar, m_position, kCountDownTicks);
  m_controls.Enable(start_ids::kStop, true);
  m_controls.SetText(start_ids::kStatus, RestorePageString(kTextCountDownHint));
}

void CRestoreStartPage::StopTimer() {
  m_timer.Stop();
  m_counting = false;
}

void CRestoreStartPage::OnShow(bool shown) {
  if (shown) {
    BeginCountDown();
    return;
  }
  // A hidden page never starts a job by itself.
  if (m_counting) {
    StopTimer();
    SetBusy(0);
  }
}

void CRestoreStartPage::OnTimer() {
  if (!m_counting) return;
  m_controls.Show(start_ids::kCountDownText, true);
  if (m_position > 0) {
    --m_position;
    m_controls.SetProgress(start_ids::kCountDownBar, m_position, kCountDownTicks);
    CString text;
    text.Format(RestorePageString(kTextSecondsLeft).GetString(), m_position * 60 / kCountDownTicks);
    m_controls.SetText(start_ids::kCountDownText, text);
    return;
  }
  StopTimer();
  StartRestore();
  m_position = 0;
  m_controls.SetProgress(start_ids::kCountDownBar, 0, kCountDownTicks);
  SetBusy(0);
}

void CRestoreStartPage::ShowStoppedText() {
  SYSTEMTIME now{};
  if (m_context.document)
    now = m_context.document->LocalNow();
  else
    platform::GetLocalTime(&now);
  CString text;
  text.Format(RestorePageString(kTextStopped).GetString(), now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute);
  m_controls.SetText(start_ids::kStatus, text);
  m_controls.Enable(start_ids::kStop, false);
}

void CRestoreStartPage::EnterCancelledState() {
  StopTimer();
  SetBusy(0);
  ShowStoppedText();
}

void CRestoreStartPage::OnCommand(int id, int code) {
  if (id == start_ids::kJobName && code == kNotifyChanged) {
    if (m_context.document) {
      CString name = m_controls.GetText(start_ids::kJobName);
      name.Trim();
      m_context.document->m_restoreJobName = name;
    }
    return;
  }
  if (code != kNotifyClicked) return;
  if (id == start_ids::kStartNow) {
    StopTimer();
    SetBusy(0);
    StartRestore();
  } else if (id == start_ids::kStop) {
    StopTimer();
    SetBusy(0);
    if (!m_context.ui) return;
    if (ShowRestorePageMessage(*m_context.ui, kMsgStopCountDown, kMbYesNo | kMbIconWarning) == kIdYes) {
      ShowStoppedText();
    } else {
      m_timer.Start(kCountDownPeriodMs);
      m_counting = true;
      SetBusy(1);
      m_controls.Enable(start_ids::kStop, true);
    }
  }
}

bool CRestoreStartPage::StartRestore() {
  CTarvik32Doc* doc = m_context.document;
  if (!doc || !m_context.ui) return false;
  IUiServices& ui = *m_context.ui;
  CString name = m_controls.GetText(start_ids::kJobName);
  name.Trim();
  doc->m_restoreJobName = name;
  const bool loaded = m_context.host && m_context.host->jobLoaded;
  const int oldId = loaded && m_services.editedJobId ? std::max(0, m_services.editedJobId()) : 0;

  if (m_services.jobNameExists && m_services.jobNameExists(name, oldId)) {
    ShowRestorePageMessage(ui, kMsgJobNameTaken);
    return false;
  }
  if (IsValidJobName(name) != 0) {
    ShowRestorePageMessage(ui, kMsgJobNameInvalid);
    return false;
  }
  const bool image = SourceKind() != 0;
  // A typed Linux folder that no drive letter maps cannot go into the job.
  if (!image && doc->m_restoreToOtherLocation && !IsStorableTargetFolder(doc->m_restoreTargetFolder)) {
    // A typed folder is named in the message, with the folders that can be used.
    if (doc->m_restoreTargetFolder.IsEmpty()) ShowRestorePageMessage(ui, kMsgChooseTarget);
    else ui.MessageBox(UnmappedPathMessage(doc->m_restoreTargetFolder), kMbOk | kMbIconWarning, kMsgUnmappedPath);
    return false;
  }
  if (image && ShowRestorePageMessage(ui, kMsgConfirmImageRestore, kMbYesNo | kMbIconWarning) != kIdYes) {
    EnterCancelledState();
    return false;
  }
  if (!m_services.writerFactory) {
    EnterCancelledState();
    return false;
  }
  // An edited job is saved as a new one under the next free id (the
  // document's id never names the file written, so no save writes over
  // another job's file); the old one goes only once the scheduler took
  // the new one.
  doc->m_jobId = 0;
  doc->m_jobFilePath.Empty();
  std::unique_ptr<IDocumentJobWriter> writer = m_services.writerFactory(*doc);
  const BOOL saved = image ? writer->WriteImageRestoreJob(CString()) : writer->WriteRestoreJob(CString());
  writer.reset();
  if (!saved || doc->m_jobFilePath.IsEmpty()) {
    // Nothing new was saved: the edited job stays as it was.
    EnterCancelledState();
    return false;
  }
  const CString jobFile = doc->m_jobFilePath;
  if (m_services.showJobFile) m_services.showJobFile(jobFile);
  ui.ShowPage(kCmdJobsPage);
  if (m_services.sendJob && m_services.sendJob(jobFile) != 0) {
    ShowRestorePageMessage(ui, kMsgSchedulerRefused);
    return true;
  }
  if (oldId != 0 && m_services.deleteJobAndWait && m_services.deleteJobAndWait(oldId) == 0)
    ShowRestorePageMessage(ui, kMsgOldJobNotDeleted);
  return true;
}

}  // namespace vaultdesk::restore
