// The continuous protection service's jobs as the shadow restore uses
// them: the controller's list and, per job, its id, name, destination,
// state, pausing and its catalog (handed over opened, since the catalog
// folder is the service's alone). The bus implementation is in
// BusShadowJobs.h; tests give their own. Failures answer nullopt, false or
// -1; nothing throws.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace twinext {

inline constexpr int kJobStateDeactivated = 1;

class IShadowJob {
 public:
  virtual ~IShadowJob() = default;
  virtual std::optional<int> Id() = 0;
  virtual std::optional<std::u16string> Name() = 0;
  virtual std::optional<std::u16string> Destination() = 0;
  virtual std::optional<int> State() = 0;
  // false when the service refused or failed.
  virtual bool Activate(bool active) = 0;
  // A read-only descriptor of the job's catalog, owned by the caller; -1.
  virtual int OpenCatalog() = 0;
};

class IShadowJobs {
 public:
  virtual ~IShadowJobs() = default;
  // nullopt: the service cannot be reached.
  virtual std::optional<int> Count() = 0;
  // 1-based; null on failure.
  virtual std::unique_ptr<IShadowJob> Item(int index) = 0;
  // Calls made from now on give up at `deadline` (the menu's time budget).
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { (void)deadline; }
};

}  // namespace twinext
