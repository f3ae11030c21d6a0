/*
 * Moves the restore page through its steps and decides whether a restore may start. GoToStep makes
 * the pages a step needs through Ensure, shows them and hides the rest; sourceMode decides which
 * source page is active, and that page's kind decides the target page. Step 4 is entered only
 * after ValidateSelection returns 0, and a failure leads back to the step to be corrected. Pages
 * are made on first use and kept in m_made, so code that merely refreshes them must cope with
 * pages not made yet.
 */
#include "vaultdesk/restore/wizard/RestoreWizard.h"

#include "vaultdesk/restore/wizard/RestoreSourcePage.h"
#include "vaultdesk/restore/wizard/RestoreStrings.h"
#include "vaultdesk/restore/wx/RestorePagesWx.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/paths/PathMap.h"

#include <cwctype>

namespace vaultdesk::restore {

CRestoreWizard::CRestoreWizard(CTarvik32Doc& document, IUiServices& ui, IRestoreFrame& frame,
                               IRestorePageFactory& pages)
    : m_document(document), m_ui(ui), m_frame(frame), m_pages(pages) {}

RestoreStep CRestoreWizard::FileSourceStep() { return RestoreStep::FileSource; }
RestoreStep CRestoreWizard::ImageSourceStep() { return RestoreStep::ImageSource; }

// Only looks; it never makes a page. Ensure is the one that does.
CView* CRestoreWizard::FindPage(RestoreStep step) const {
  const auto found = m_made.find(static_cast<int>(step));
  return found == m_made.end() ? nullptr : found->second;
}

CView* CRestoreWizard::Ensure(RestoreStep step) {
  CView*& page = m_made[static_cast<int>(step)];
  // A null result from the factory is not remembered as final: the next call asks again.
  if (!page) page = m_pages.MakePage(step);
  return page;
}

CRestoreSourceStepView* CRestoreWizard::ActiveSource() const {
  if (sourceMode == kSourceFileSets) return Page<CRestoreSourceStepView>(RestoreStep::FileSource);
  if (sourceMode == kSourceImageSets) return Page<CRestoreSourceStepView>(RestoreStep::ImageSource);
  // The placeholder mode has no source page, so callers must handle null; ValidateSelection
  // reports it as no source.
  return nullptr;
}

CRestoreSourcePage* CRestoreWizard::GetActiveSourceView() { return ActiveSource(); }

int CRestoreWizard::IsImageRestore() {
  CRestoreSourceStepView* source = ActiveSource();
  if (!source) return 0;
  const int kind = source->SourceKind();
  return kind == 2 || kind == 3 ? 1 : 0;
}

void CRestoreWizard::HideAllBut(const std::vector<CView*>& shown) {
  for (const auto& [step, page] : m_made) {
    // An entry can be null when the factory made no page.
    if (!page) continue;
    bool keep = false;
    for (CView* s : shown) keep = keep || s == page;
    m_pages.ShowPage(page, keep);
  }
}

void CRestoreWizard::GoToStep(int step) {
  // While the frame is gone or busy is set, the request is dropped without a message, and this
  // includes the jump back made by Fail.
  if (!m_frame.Exists() || busy) return;
  m_frame.SetRestoreStep(step);
  const bool onRestorePage = m_frame.PageType() == kPageRestore;
  switch (step) {
    case 1:
      ShowSourceTypeStep();
      m_frame.SetButtonNormal(2);
      if (onRestorePage) m_frame.SetButtonNormal(5);
      m_frame.SelectStep(1);
      break;
    case 2:
      ShowTargetStep();
      m_frame.SetButtonNormal(1);
      if (onRestorePage) m_frame.SetButtonNormal(5);
      m_frame.SelectStep(2);
      break;
    case 3: {
      CView* options = Ensure(RestoreStep::Options);
      currentStep = kStepOptions;
      HideAllBut({options});
      m_frame.SetButtonNormal(1);
      m_frame.SetButtonNormal(2);
      m_frame.SetButtonNormal(5);
      m_frame.SelectStep(3);
      break;
    }
    case 4: {
      // Fail has by now shown its message and gone to step 1 or 2 through a nested GoToStep, so
      // nothing more may be changed here. The nesting ends there, as those steps do not validate.
      if (ValidateSelection() != 0) return;
      CView* start = Ensure(RestoreStep::Start);
      currentStep = kStepStart;
      HideAllBut({start});
      if (auto* page = dynamic_cast<CRestoreStartView*>(start)) page->Refresh();
      m_frame.SetButtonNormal(1);
      m_frame.SetButtonNormal(2);
      m_frame.SetButtonNormal(5);
      m_frame.SelectStep(4);
      m_frame.SetRestoreStep(1);
      break;
    }
    // The report page belongs to the frame, so no page is made or hidden here.
    case 5:
      m_frame.SetRestoreStep(5);
      currentStep = kStepReports;
      m_frame.ShowReportPage();
      m_frame.SetButtonNormal(1);
      m_frame.SetButtonNormal(2);
      m_frame.SelectStep(5);
      break;
    // Any other number shows the source step, but SelectStep still receives the number as given.
    default:
      ShowSourceTypeStep();
      m_frame.SetButtonNormal(2);
      m_frame.SelectStep(step);
      break;
  }
}

void CRestoreWizard::ShowSourceTypeStep() {
  currentStep = kStepSource;
  CView* strip = Ensure(RestoreStep::SourceType);
  m_frame.SetStepNumbers(1);
  CView* source = nullptr;
  if (sourceMode == kSourceFileSets) source = Ensure(RestoreStep::FileSource);
  else if (sourceMode == kSourceImageSets) source = Ensure(RestoreStep::ImageSource);
  else source = Ensure(RestoreStep::Placeholder);
  HideAllBut({strip, source});
}

void CRestoreWizard::ShowTargetStep() {
  currentStep = kStepTarget;
  CRestoreSourceStepView* source = ActiveSource();
  // Without an active source page the step falls back to the target page for files.
  const int kind = source ? source->SourceKind() : kSourceKindFile;
  CView* target = nullptr;
  if (kind == 2 || kind == 3) {
    source->CollectSelection();
    // A partition image goes onto a partition however much of its chain is
    // chosen (its only file ticks the whole set): the start takes no other
    // target for it.
    CString image;
    source->GetSelectedImagePath(image);
    const bool partitionImage = image.Right(4).CompareNoCase(u".QPF") == 0;
    // A wholly selected "c.QPS" goes to the disk page; with only part of it selected it goes to
    // the partition page. "c.qpf" goes to the partition page in either case.
    target = Ensure(source->IsWholeSetSelected() && !partitionImage ? RestoreStep::DiskTarget
                                                                    : RestoreStep::PartitionTarget);
  } else {
    target = Ensure(RestoreStep::FileTarget);
    if (auto* page = dynamic_cast<CRestoreTargetView*>(target)) page->Refresh();
  }
  HideAllBut({target});
}

// The message comes first, then the step to correct is shown. The code is handed back so that
// ValidateSelection can return it directly.
int CRestoreWizard::Fail(UINT message, int step, int code) {
  ShowRestoreMessage(m_ui, message);
  GoToStep(step);
  return code;
}

// The letter is that of the drive mapped to "/", in upper case: 'c' gives 'C'. 0 means no drive is
// mapped there, and the caller then skips its comparison.
char16_t CRestoreWizard::SystemDriveLetter() {
  for (const platform::DriveEntry& drive : platform::DriveTable())
    if (drive.folder == "/") return static_cast<char16_t>(std::towupper(drive.letter));
  return 0;
}

// Returns 0 when the restore can start, 1 for a missing source, 2 for a missing target, 3 for a
// partition in use and 4 for an old set without a drive folder. Anything but 0 has already been
// reported by Fail.
int CRestoreWizard::ValidateSelection() {
  CRestoreSourceStepView* source = ActiveSource();
  if (!source) return Fail(kMsgNoSource, 1, 1);
  const int kind = source->SourceKind();
  if (kind != 2 && kind != 3) {
    if (!source->HasMarkedFiles()) return Fail(kMsgNoSource, 1, 1);
    auto* target = Page<CRestoreTargetView>(RestoreStep::FileTarget);
    if (!target) return Fail(kMsgNoTarget, 2, 2);
    // Writes the page's choice into the document, so it must come before the two fields are read
    // below.
    target->StoreChoice();
    const bool elsewhere = m_document.m_restoreToOtherLocation != FALSE;
    const CString& folder = m_document.m_restoreTargetFolder;
    if (elsewhere && folder.IsEmpty()) return Fail(kMsgNoTarget, 2, 2);
    // A version 4 set passes with "D:\Restore", whose second character is a colon, and fails with
    // "\\server\x". The length is tested first, so folder[1] is read only when it exists. From
    // version 5 on any non-empty folder will do.
    if (source->SetVersion() < 5 && elsewhere && (folder.GetLength() < 2 || folder[1] != u':'))
      return Fail(kMsgOldSetNeedsDrive, 2, 4);
    return 0;
  }
  CString image;
  source->GetSelectedImagePath(image);
  if (image.IsEmpty()) return Fail(kMsgNoSource, 1, 1);
  // Any case: the image page takes ".qpf" files for partition images too.
  if (image.Right(4).CompareNoCase(u".QPF") == 0) {
    auto* partition = Page<CRestoreImageTargetView>(RestoreStep::PartitionTarget);
    CString root;
    if (partition) partition->GetTargetPartition(root);
    if (!partition || root.IsEmpty()) return Fail(kMsgNoTarget, 2, 2);
    // Writing under a mounted file system destroys it, as it would the running system's.
    if (partition->IsTargetSystemPartition() || !partition->GetTargetMountPoint().IsEmpty())
      return Fail(kMsgSystemPartition, 2, 3);
    const char16_t system = SystemDriveLetter();
    // Compares drive letters in upper case: a target root of "c:\" with system 'C' is refused.
    if (system && static_cast<char16_t>(std::towupper(root[0])) == system) return Fail(kMsgSystemPartition, 2, 3);
    return 0;
  }
  auto* disk = Page<CRestoreImageTargetHDView>(RestoreStep::DiskTarget);
  // A whole-disk page with no disk ticked is no target either.
  if (!disk || disk->GetTargetDiskNumber() < 0) return Fail(kMsgNoTarget, 2, 2);
  return 0;
}

void CRestoreWizard::RefreshPages() {
  // The document is reset before any page refreshes. A loaded job is left in place, and the source
  // pages apply it again.
  if (!jobLoaded) m_document.ResetRestoreJob();
  if (auto* strip = Page<CRestoreSourceTypeView>(RestoreStep::SourceType)) strip->Reset();
  for (RestoreStep step : {RestoreStep::FileSource, RestoreStep::ImageSource})
    if (auto* source = Page<CRestoreSourceStepView>(step)) source->RefreshPage();
  if (auto* options = Page<CRestoreOptionView>(RestoreStep::Options)) options->Refresh();
  if (auto* target = Page<CRestoreTargetView>(RestoreStep::FileTarget)) target->Refresh();
  if (auto* start = Page<CRestoreStartView>(RestoreStep::Start)) start->Refresh();
}

void CRestoreWizard::StartNewJob() {
  // Cleared first, because RefreshPages resets the document only when no job is loaded.
  jobLoaded = 0;
  RefreshPages();
}

void CRestoreWizard::OpenSetFile(const CString& path) {
  auto* strip = dynamic_cast<CRestoreSourceTypeView*>(Ensure(RestoreStep::SourceType));
  if (strip) strip->SelectFileSets();
  // The strip has already done this and shown the step; repeating it covers the case where no
  // strip could be made.
  sourceMode = kSourceFileSets;
  ShowSourceTypeStep();
  if (auto* page = dynamic_cast<CRestoreSourcePageLogic*>(Ensure(RestoreStep::FileSource))) page->OpenChosenSet(path);
}

void CRestoreWizard::OnJobLoaded(bool fileRestore) {
  // Set before any page is touched: the source page's RefreshPage reads it to decide whether to
  // apply the job, also when that page is first made during this call.
  jobLoaded = 1;
  auto* strip = dynamic_cast<CRestoreSourceTypeView*>(Ensure(RestoreStep::SourceType));
  if (auto* options = Page<CRestoreOptionView>(RestoreStep::Options)) options->Refresh();
  if (auto* target = Page<CRestoreTargetView>(RestoreStep::FileTarget)) target->Refresh();
  if (strip) {
    if (fileRestore) strip->SelectFileSets();
    else strip->SelectImageSets();
  }
  sourceMode = fileRestore ? kSourceFileSets : kSourceImageSets;
  // Runs after sourceMode is set, so the page refreshed is the one that matches the loaded job.
  if (auto* source = ActiveSource()) source->RefreshPage();
  if (auto* start = Page<CRestoreStartView>(RestoreStep::Start)) start->Refresh();
}

}  // namespace vaultdesk::restore
