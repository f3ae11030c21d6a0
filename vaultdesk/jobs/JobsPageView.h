// The job manager as the document sees it. After a hand-over the start page
// asks it to show a job; the jobs page's window may not exist yet then (it
// is made when first shown), so the request waits here until the page
// takes it.
#pragma once

#include "jobdef/document/PageViews.h"
#include "vaultdesk/jobs/JobMonitor.h"

#include <functional>
#include <optional>

namespace vaultdesk {

// What the jobs page is asked to show: the job `jobId` of `category`, run
// at once when `start`.
struct JobsPageRequest {
  JobTreeCategory category = JobTreeCategory::kNone;
  int jobId = 0;
  bool start = false;
};

// The category and id of the job a job file holds (a file, image or
// migration job); nullopt when the file does not load as one of them.
std::optional<JobsPageRequest> JobOfFile(const CString& path);

class CJobsPageView : public CJobsView {
 public:
  // A continuous job, by the id the protection service gave it.
  void SelectJob(int jobId, bool start) override;
  // A handed-over job file: the job it holds.
  void ShowJobFile(const CString& path) override;

  // The page's handler (empty when the page goes); a request made before
  // the page was there is handed over at once.
  void SetHandler(std::function<void(const JobsPageRequest&)> handler);
  const std::optional<JobsPageRequest>& Pending() const { return m_pending; }

 private:
  void Request(const JobsPageRequest& request);
  std::function<void(const JobsPageRequest&)> m_handler;
  std::optional<JobsPageRequest> m_pending;
};

}  // namespace vaultdesk
