// The restore itself, run on a worker thread of the restore window: the
// items job by job (each job paused while its files are copied back, and
// resumed afterwards), files before folders, each copy made with the
// process's own rights to a temporary name beside its target and renamed
// over it. Reports through the context's sink, looked up before every call
// (the window may let go at any time).
#pragma once

#include "twinext/RestoreContext.h"

#include <atomic>
#include <string>

namespace twinext {

struct RestoreTotals {
  int restored = 0;
  int failed = 0;
  int skipped = 0;     // catalog rows whose target would leave its place
  bool cancelled = false;
};

class IRestoreSink {
 public:
  virtual ~IRestoreSink() = default;
  virtual void OnStart() = 0;
  virtual void OnJob(const std::u16string& name) = 0;
  // A line of the list that is no restored file (a job left running, a
  // refused row).
  virtual void OnNote(const std::u16string& line) = 0;
  // A copy in the destination was restored (ok) or failed.
  virtual void OnFile(const std::u16string& copy, bool ok) = 0;
  virtual void OnJobDone() = 0;
  virtual void OnEnd(const RestoreTotals& totals) = 0;
};

// Runs the restore of `context`'s items; answers the totals (also given to
// OnEnd). Ends without any sink call when the service cannot be reached.
RestoreTotals RunRestore(RestoreContext& context);

enum class CopyResult { kCopied, kFailed, kCancelled };
// `copy` (a Windows path; "<copy>.gz" is read and unpacked when only that
// exists) to `target`: the target's missing folders made, the bytes
// written to a temporary name beside it (never through a link), mode and
// times kept, renamed over the target. The old target stays whole when
// anything fails; `stop` is looked at between 1 MiB chunks.
inline constexpr size_t kCopyChunk = 1u << 20;
// The target folder the last copy went to, kept open by one caller (the
// worker) so that files of one folder do not find and make it again.
struct CopyFolder {
  CopyFolder() = default;
  ~CopyFolder();
  CopyFolder(const CopyFolder&) = delete;
  CopyFolder& operator=(const CopyFolder&) = delete;
  std::u16string windows;
  std::string linux;
  int fd = -1;
};
CopyResult CopyBack(const std::u16string& copy, const std::u16string& target, const std::atomic<int>& stop,
                    CopyFolder* folder = nullptr);

}  // namespace twinext
