// A named event as Windows has it: a manual-reset event stays set until
// Reset and releases every waiter; an auto-reset event releases exactly one
// waiter per Set and clears itself. Backed by a flag, a robust mutex and a
// process-shared CLOCK_MONOTONIC condition variable in the object file.
// Move-only handle; any thread may use it.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/ipc/KernelObject.h"
#include "platform/ipc/ObjectFile.h"

#include <optional>
#include <string_view>

namespace platform {

class NamedEvent {
 public:
  // `manualReset` and `initialState` apply to a newly made event only.
  static std::optional<NamedEvent> Create(std::u16string_view name, bool manualReset, bool initialState,
                                          const CreateOptions& options = {});
  // Errors as SharedMapping::Open.
  static std::optional<NamedEvent> Open(std::u16string_view name, const OpenOptions& options = {});

  NamedEvent(NamedEvent&&) noexcept = default;
  NamedEvent& operator=(NamedEvent&&) noexcept = default;

  BOOL Set();
  BOOL Reset();
  // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
  // `timeoutMs` may be INFINITE.
  DWORD Wait(DWORD timeoutMs);

  bool Unlink() const { return m_file.Unlink(); }
  // False once the object's header has been overwritten: openers then refuse
  // the object, so its maker should make it anew.
  bool IsIntact() const { return m_file.HeaderIntact(KernelObjectKind::kEvent); }
  const std::string& Path() const { return m_file.Path(); }

 private:
  explicit NamedEvent(ipc_detail::ObjectFile file) : m_file(std::move(file)) {}
  ipc_detail::ObjectFile m_file;
};

}  // namespace platform
