// Named shared memory, in place of CreateFileMapping / OpenFileMapping /
// MapViewOfFile: a SharedMapping is the handle of one named block (its size
// fixed at creation), a MappedView one mapping of its bytes. Both are
// move-only RAII values; a view stays valid after its mapping is closed.
// The bytes themselves carry no lock: callers order their own accesses.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/ipc/KernelObject.h"
#include "platform/ipc/ObjectFile.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class MappedView {
 public:
  MappedView() = default;
  MappedView(MappedView&& other) noexcept { *this = std::move(other); }
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView();

  // The block's bytes (the object header is not part of them).
  void* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  template <class T>
  T* As() const {
    return static_cast<T*>(m_data);
  }

 private:
  friend class SharedMapping;
  void* m_base = nullptr;
  std::size_t m_length = 0;
  void* m_data = nullptr;
  std::size_t m_size = 0;
};

class SharedMapping {
 public:
  // A new block of `size` zero bytes, or (kOpenOrCreate) the existing one.
  static std::optional<SharedMapping> Create(std::u16string_view name, std::size_t size,
                                             const CreateOptions& options = {});
  // An existing block; ERROR_FILE_NOT_FOUND when there is none,
  // ERROR_ACCESS_DENIED for one of the wrong owner, ERROR_INVALID_DATA for a
  // damaged one or (with `expectedSize` not 0) one of another size.
  static std::optional<SharedMapping> Open(std::u16string_view name, ObjectAccess access,
                                           const OpenOptions& options = {}, std::size_t expectedSize = 0);

  SharedMapping(SharedMapping&&) noexcept = default;
  SharedMapping& operator=(SharedMapping&&) noexcept = default;

  std::size_t Size() const { return static_cast<std::size_t>(m_file.DataSize()); }
  // Views the whole block; kReadWrite needs a mapping opened for writing
  // (else ERROR_ACCESS_DENIED).
  std::optional<MappedView> MapView(ObjectAccess access) const;
  // Removes the name (when it still names this block) so no later open finds it.
  bool Unlink() const { return m_file.Unlink(); }
  // False once the object's header has been overwritten: openers then refuse
  // the object, so its maker should make it anew.
  bool IsIntact() const { return m_file.HeaderIntact(KernelObjectKind::kMapping); }
  const std::string& Path() const { return m_file.Path(); }

 private:
  explicit SharedMapping(ipc_detail::ObjectFile file) : m_file(std::move(file)) {}
  ipc_detail::ObjectFile m_file;
};

}  // namespace platform
