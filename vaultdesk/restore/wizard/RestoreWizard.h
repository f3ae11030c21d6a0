// The restore page (the restore wizard's container) without a GUI toolkit:
// the step machine behind the main frame's step buttons, the pages made on
// first use through an injected factory, and the checks before the start
// page. Main thread only.
#pragma once

#include "vaultdesk/restore/RestorePages.h"

#include "jobdef/document/PageViews.h"
#include "platform/core/String.h"

#include <map>
#include <string>
#include <vector>

namespace vaultdesk::restore {

enum class RestoreStep;

inline constexpr UINT kMsgNoSource = 57722;
inline constexpr UINT kMsgNoTarget = 57723;
inline constexpr UINT kMsgOldSetNeedsDrive = 966;
inline constexpr UINT kMsgSystemPartition = 9025;

// The source kinds a source page answers.
inline constexpr int kSourceKindFile = 0;
inline constexpr int kSourceKindImage = 2;

// Step 1's strip of the set kinds.
class CRestoreSourceTypeView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreSourceTypeView, CView)
  virtual void SelectFileSets() = 0;
  virtual void SelectImageSets() = 0;
  // File sets marked again, without acting.
  virtual void Reset() = 0;
};

// What the container asks of a source page beyond the document's view.
class CRestoreSourceStepView : public CRestoreSourceView {
  KEEPLINE_VIEW_CLASS(CRestoreSourceStepView, CRestoreSourceView)
  // 0 file page, 2 image page.
  virtual int SourceKind() = 0;
  // The format version of the last opened set.
  virtual DWORD SetVersion() = 0;
  // A computer node of the catalog tree has a marked file or folder.
  virtual bool HasMarkedFiles() = 0;
  // Image page: gathers the image set panel's chosen nodes; whether the
  // whole set is chosen.
  virtual void CollectSelection() {}
  virtual bool IsWholeSetSelected() { return false; }
  virtual void RefreshPage() = 0;
};

// The main frame's step buttons as the container drives them.
class IRestoreFrame {
 public:
  virtual ~IRestoreFrame() = default;
  virtual bool Exists() = 0;
  virtual int PageType() = 0;
  virtual void SetRestoreStep(int step) = 0;
  virtual int RestoreStepNumber() = 0;
  // Button 1 Step1 .. 5 Reports: state normal, redrawn.
  virtual void SetButtonNormal(int button) = 0;
  virtual void SelectStep(int step) = 0;
  virtual void SetStepNumbers(int step) = 0;
  // The container view's report page (page 2).
  virtual void ShowReportPage() = 0;
};

// Makes the pages (each a visible child of the container, initial update
// run) and shows or hides them.
class IRestorePageFactory {
 public:
  virtual ~IRestorePageFactory() = default;
  virtual CView* MakePage(RestoreStep step) = 0;
  virtual void ShowPage(CView* page, bool shown) = 0;
};

class CRestoreWizard : public CRestoreView, public IRestorePageHost {
  KEEPLINE_VIEW_CLASS(CRestoreWizard, CRestoreView)

 public:
  CRestoreWizard(CTarvik32Doc& document, IUiServices& ui, IRestoreFrame& frame, IRestorePageFactory& pages);

  // IRestorePageHost
  void GoToStep(int step) override;
  CRestoreSourcePage* GetActiveSourceView() override;
  int IsImageRestore() override;

  // CRestoreView
  int ValidateSelection() override;
  CRestoreSourcePage* GetFileSourcePage() override { return Page<CRestoreSourcePage>(FileSourceStep()); }
  CRestoreSourcePage* GetImageSourcePage() override { return Page<CRestoreSourcePage>(ImageSourceStep()); }

  void ShowSourceTypeStep();
  void ShowTargetStep();
  void RefreshPages() override;
  void OnJobLoaded(bool fileRestore) override;
  // The new task command's start of a restore job: no job loaded any more,
  // every page refreshed.
  void StartNewJob();
  // A set file given from outside (the command line): the file sets'
  // source step on show with that set opened in its contents tree.
  void OpenSetFile(const CString& path);
  void SetHostMode(int mode) { hostMode = mode; }

  // The page made for a step, null before its first use.
  CView* FindPage(RestoreStep step) const;

  // The drive letter of the system folder ("<letter>:\Windows\System32" of
  // the drive that maps "/"); 0 when no drive does.
  static char16_t SystemDriveLetter();

 private:
  static RestoreStep FileSourceStep();
  static RestoreStep ImageSourceStep();
  CView* Ensure(RestoreStep step);
  template <typename T>
  T* Page(RestoreStep step) const {
    return dynamic_cast<T*>(FindPage(step));
  }
  CRestoreSourceStepView* ActiveSource() const;
  void HideAllBut(const std::vector<CView*>& shown);
  int Fail(UINT message, int step, int code);

  CTarvik32Doc& m_document;
  IUiServices& m_ui;
  IRestoreFrame& m_frame;
  IRestorePageFactory& m_pages;
  std::map<int, CView*> m_made;
};

}  // namespace vaultdesk::restore
