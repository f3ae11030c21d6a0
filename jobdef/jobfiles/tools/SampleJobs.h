// The job file tool's built-in world: sample job documents of every kind,
// with the pages, window answers, drive list and mapped share a desktop
// session would give them, all fixed so that the files they make are the
// same on any machine root. A kit is one document with its pages; one
// thread.
//
// The sample machine: computer WORKSTATION7 at 192.168.10.21; optical
// drives E:\ (no media word, capacity unknown) and F:\ ("DVDRW",
// 4.7 GB); drive Z: mapped to the share \\NAS\Backups; the data folder is
// the machine root's.
#pragma once

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakePageViews.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobFileEnvironment.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr char16_t kSampleComputer[] = u"WORKSTATION7";
inline constexpr char16_t kSampleAddress[] = u"192.168.10.21";

// The sample machine's answers.
JobFileEnvironment SampleEnvironment();

class CSampleKit {
 public:
  CSampleKit();
  ~CSampleKit();
  CSampleKit(const CSampleKit&) = delete;
  CSampleKit& operator=(const CSampleKit&) = delete;

  CTarvik32Doc& Doc() { return *m_doc; }
  FakeUiServices& Ui() { return m_ui; }
  JobFileEnvironment& Environment() { return m_environment; }

  // Pages, attached to the document.
  FakeBackupView backupView;
  FakeBackupWhereToView whereTo;
  FakeWhatToBackupImgView imageSource;
  FakeRestoreView restoreView;
  FakeRestoreSourcePage restoreFiles;
  FakeRestoreSourceView restoreImage;
  FakeRestoreImageTargetView partitionTarget;
  FakeRestoreImageTargetHDView diskTarget;
  FakeMigrateView migrateView;
  FakeMigrateDestView migrateDestination;
  FakeWhatToMigrateView migrateSource;
  CCheckTreeModel restoreSelection;

  // A computer at the top of `tree` with the paths checked below it.
  CHostNode* AddSource(CCheckTreeModel& tree, const CString& computer, const CString& address,
                       const std::vector<CString>& paths);
  // A location item the kit keeps (destinations, volumes, folders).
  CLocationNode* Item(const CString& path, DWORD kind = CLocationNode::kKindFolder);

  // Runs the document's Save command for the page and kind the document
  // is set up for, choosing `path`; answers the writer's result as the
  // store saw it (1 saved).
  int Save(const CString& path);
  // The utilities page's boot disc to `drive`, saved to `path`.
  int SaveBootDisc(const CString& drive, const CString& path);

  // What the writer answered on the last Save.
  int lastResult = -1;

 private:
  FakeUiServices m_ui;
  JobFileEnvironment m_environment;
  std::unique_ptr<CTarvik32Doc> m_doc;
  std::vector<std::unique_ptr<CLocationNode>> m_items;
};

// The names of the sample jobs, in the order `samples` writes them.
std::vector<std::string> SampleJobNames();
// Sets the kit's document and pages up as sample `name`; false for an
// unknown name.
bool BuildSampleJob(CSampleKit& kit, const std::string& name);

// Loads `in` into the kit's fresh document, lets the pages take the
// loaded-job items as the wizard pages would, and saves the job as `out`
// (Save As). 1 when saved; 0 with `error` set.
int RereadJobFile(CSampleKit& kit, const CString& in, const CString& out, std::string& error);
