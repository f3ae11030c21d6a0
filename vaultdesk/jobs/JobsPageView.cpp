/*
 * Passes requests to show a job straight to the page's handler, or keeps the latest one until a
 * handler is set.
 */
#include "vaultdesk/jobs/JobsPageView.h"

#include "vaultdesk/jobs/JobTree.h"

namespace vaultdesk {

std::optional<JobsPageRequest> JobOfFile(const CString& path) {
  // A job file names one kind, so at most one of these tries succeeds.
  for (const int kind : {kRecordFile, kRecordImage, kRecordMigration}) {
    if (const std::optional<JobRecordFields> fields = LoadJobRecord(kind, path)) {
      return JobsPageRequest{CategoryOfKind(kind), fields->jobId, false};
    }
  }
  return std::nullopt;
}

void CJobsPageView::SelectJob(int jobId, bool start) {
  Request({JobTreeCategory::kContinuous, jobId, start});
}

void CJobsPageView::ShowJobFile(const CString& path) {
  // A file that does not load shows the page as it is.
  if (const std::optional<JobsPageRequest> request = JobOfFile(path)) Request(*request);
}

void CJobsPageView::SetHandler(std::function<void(const JobsPageRequest&)> handler) {
  m_handler = std::move(handler);
  if (m_handler && m_pending) {
    // Copied and cleared before the call, so a handler that comes back into this object does not
    // find the same request still pending.
    const JobsPageRequest request = *m_pending;
    m_pending.reset();
    m_handler(request);
  }
}

void CJobsPageView::Request(const JobsPageRequest& request) {
  if (m_handler) {
    m_handler(request);
  } else {
    m_pending = request;
  }
}

}  // namespace vaultdesk
