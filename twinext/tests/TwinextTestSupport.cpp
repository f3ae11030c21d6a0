/*
 * Stands in for the protection service and for the restore window in tests. FakeJobs hands out
 * small handles that refer back to its job list by index, so a pause through a handle shows up in
 * the list the test holds. Catalogs are written through twinsvc::JobCatalog and can be read back
 * independently with the sqlite3 program. RecordingSink turns its callbacks into text lines under
 * a mutex, because the worker may report from another thread than the one calling Lines.
 */
#include "twinext/tests/TwinextTestSupport.h"

#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"
#include "twinsvc/JobCatalog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace twinext_test {

namespace {

// Keeps an index rather than a pointer, so growth of the jobs vector does not leave it dangling.
// The FakeJobs must outlive the handle, and the list must not shrink below the index.
class FakeShadowJob final : public twinext::IShadowJob {
 public:
  FakeShadowJob(FakeJobs& owner, size_t index) : m_owner(owner), m_index(index) {}
  FakeJob& job() { return m_owner.jobs[m_index]; }
  std::optional<int> Id() override {
    if (job().idFails) return std::nullopt;
    return job().id;
  }
  std::optional<std::u16string> Name() override { return job().name; }
  std::optional<std::u16string> Destination() override { return job().destination; }
  std::optional<int> State() override { return job().state; }
  // The call is recorded before mayPause is looked at, so refused attempts appear in calls too.
  // State 2 is running and 1 is paused.
  bool Activate(bool active) override {
    m_owner.calls.push_back(std::string(active ? "resume " : "pause ") + std::to_string(job().id));
    if (!job().mayPause) return false;
    job().state = active ? 2 : 1;
    return true;
  }
  int OpenCatalog() override {
    if (job().catalog.empty()) return -1;
    return ::open(job().catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }

 private:
  FakeJobs& m_owner;
  size_t m_index;
};

}  // namespace

std::optional<int> FakeJobs::Count() {
  if (!reachable) return std::nullopt;
  return static_cast<int>(jobs.size());
}

// Indexes start at 1. The call is counted and delayed even when the index is out of range.
std::unique_ptr<twinext::IShadowJob> FakeJobs::Item(int index) {
  ++itemCalls;
  if (itemDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(itemDelayMs));
  if (index < 1 || index > static_cast<int>(jobs.size())) return nullptr;
  return std::make_unique<FakeShadowJob>(*this, static_cast<size_t>(index - 1));
}

std::string Utf8(const std::u16string& s) { return platform::ToUtf8(s); }

void RecordingSink::OnStart() {
  std::lock_guard<std::mutex> l(lock);
  lines.push_back("start");
}
void RecordingSink::OnJob(const std::u16string& name) {
  std::lock_guard<std::mutex> l(lock);
  lines.push_back("job " + Utf8(name));
}
void RecordingSink::OnNote(const std::u16string& line) {
  std::lock_guard<std::mutex> l(lock);
  lines.push_back("note " + Utf8(line));
}
// The count is taken under the lock, but onFile runs after its release, so the callback may call
// Lines without deadlocking on the mutex, which is not recursive.
void RecordingSink::OnFile(const std::u16string& copy, bool ok) {
  int n;
  {
    std::lock_guard<std::mutex> l(lock);
    lines.push_back(std::string(ok ? "file " : "failed ") + Utf8(copy));
    n = ++files;
  }
  if (onFile) onFile(n);
}
void RecordingSink::OnJobDone() {
  std::lock_guard<std::mutex> l(lock);
  lines.push_back("done");
}
void RecordingSink::OnEnd(const twinext::RestoreTotals& t) {
  std::lock_guard<std::mutex> l(lock);
  lines.push_back("end " + std::to_string(t.restored) + "/" + std::to_string(t.failed) + "/" +
                  std::to_string(t.skipped) + (t.cancelled ? " cancelled" : ""));
}
std::vector<std::string> RecordingSink::Lines() {
  std::lock_guard<std::mutex> l(lock);
  return lines;
}

// A failed ASSERT leaves this function only; the calling test goes on.
void WriteCatalog(const std::string& linuxPath, const std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
  twinsvc::JobCatalog catalog;
  const std::u16string path = platform::FromUtf8(linuxPath);
  // The catalog layer takes Windows-form paths; a Linux path under C: ("/"
  // in an empty table) or the machine root's C: folder both map.
  std::optional<CString> windows = platform::ToWindowsPath(linuxPath);
  ASSERT_TRUE(windows) << linuxPath;
  ASSERT_EQ(catalog.Open(windows->GetString()), 0) << linuxPath;
  for (const auto& [source, copy] : pairs) {
    std::u16string sf, sn, df, dn;
    twinsvc::SplitCatalogPath(source, sf, sn);
    twinsvc::SplitCatalogPath(copy, df, dn);
    catalog.AddDirectoryPair(sf.c_str(), df.c_str());
    ASSERT_EQ(catalog.AddFilePair(source.c_str(), copy.c_str()), 0) << Utf8(copy);
  }
  ASSERT_EQ(catalog.Close(), 0);
}

std::string Sqlite3(const std::string& linuxPath, const std::string& sql) {
  return keepline::testing::RunProgram({"sqlite3", linuxPath, sql}).output;
}

}  // namespace twinext_test
