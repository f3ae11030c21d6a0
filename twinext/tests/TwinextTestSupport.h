// Jobs for the shadow restore's tests: fake jobs whose catalogs are written
// by the continuous protection service's own catalog code, and a sink that
// records what the restore window would show.
#pragma once

#include "twinext/RestoreWorker.h"
#include "twinext/ShadowJobs.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace twinext_test {

struct FakeJob {
  int id = 1;
  std::u16string name = u"job";
  std::u16string destination;  // Windows form
  int state = 2;
  std::string catalog;         // Linux path of its catalog file ("" none)
  bool mayPause = true;
  bool idFails = false;
};

class FakeJobs final : public twinext::IShadowJobs {
 public:
  std::vector<FakeJob> jobs;
  bool reachable = true;
  std::vector<std::string> calls;  // "pause 1", "resume 1"
  int itemCalls = 0;
  // Each Item call takes this long (a slow service).
  int itemDelayMs = 0;

  std::optional<int> Count() override;
  std::unique_ptr<twinext::IShadowJob> Item(int index) override;
};

class RecordingSink final : public twinext::IRestoreSink {
 public:
  void OnStart() override;
  void OnJob(const std::u16string& name) override;
  void OnNote(const std::u16string& line) override;
  void OnFile(const std::u16string& copy, bool ok) override;
  void OnJobDone() override;
  void OnEnd(const twinext::RestoreTotals& totals) override;
  std::vector<std::string> Lines();

  std::mutex lock;
  std::vector<std::string> lines;
  // Called on the worker's thread at every OnFile (e.g. to cancel).
  std::function<void(int files)> onFile;
  int files = 0;
};

// Writes pairs (source, copy) into the catalog at `linuxPath` with the
// service's catalog code; folder pairs are added as the service adds them.
void WriteCatalog(const std::string& linuxPath, const std::vector<std::pair<std::u16string, std::u16string>>& pairs);
// Runs the sqlite3 program on the catalog and answers its output.
std::string Sqlite3(const std::string& linuxPath, const std::string& sql);

std::string Utf8(const std::u16string& s);

}  // namespace twinext_test
