// A named mutex as Windows has it: owned by one thread at a time, taken again
// by its owner without blocking (each Wait needs its Release), and handed to
// the next waiter as WAIT_ABANDONED when its owner thread or process ends
// while holding it. Backed by a robust, process-shared, recursive pthread
// mutex in the object file. Move-only handle; any thread may use it.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/ipc/KernelObject.h"
#include "platform/ipc/ObjectFile.h"

#include <optional>
#include <string_view>

namespace platform {

class NamedMutex {
 public:
  // `initialOwner` makes the calling thread own a newly made mutex before any
  // other process can see it (ignored when kOpenOrCreate reuses one).
  static std::optional<NamedMutex> Create(std::u16string_view name, bool initialOwner,
                                          const CreateOptions& options = {});
  // Errors as SharedMapping::Open.
  static std::optional<NamedMutex> Open(std::u16string_view name, const OpenOptions& options = {});

  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;
  ~NamedMutex();

  // WAIT_OBJECT_0, WAIT_ABANDONED (taken from an owner that died: the caller
  // owns it now and should treat the guarded data with care), WAIT_TIMEOUT,
  // or WAIT_FAILED with the last error set. `timeoutMs` may be INFINITE.
  DWORD Wait(DWORD timeoutMs);
  // FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
  BOOL Release();

  bool Unlink() const { return m_file.Unlink(); }
  // False once the object's header has been overwritten: openers then refuse
  // the object, so its maker should make it anew.
  bool IsIntact() const { return m_file.HeaderIntact(KernelObjectKind::kMutex); }
  const std::string& Path() const { return m_file.Path(); }

 private:
  explicit NamedMutex(ipc_detail::ObjectFile file) : m_file(std::move(file)) {}
  ipc_detail::ObjectFile m_file;
};

}  // namespace platform
