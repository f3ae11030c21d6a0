/*
 * Hands out named blocks of shared memory and maps views of them. Create and Open leave the file
 * work to the ipc_detail functions and wrap the ObjectFile they return; MapView then makes a fresh
 * mapping from that object's descriptor, so a view unmaps itself independently of the handle it
 * came from. A failure comes back as an empty optional, with the reason in the last error.
 */
#include "platform/ipc/SharedMapping.h"

#include "platform/core/Errors.h"

#include <sys/mman.h>

#include <utility>

namespace platform {

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    if (m_base) munmap(m_base, m_length);
    m_base = std::exchange(other.m_base, nullptr);
    m_length = std::exchange(other.m_length, 0);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

MappedView::~MappedView() {
  if (m_base) munmap(m_base, m_length);
}

std::optional<SharedMapping> SharedMapping::Create(std::u16string_view name, std::size_t size,
                                                   const CreateOptions& options) {
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  bool reused = false;
  auto file = ipc_detail::CreateObjectFile(name, KernelObjectKind::kMapping, size, options, nullptr, nullptr, reused);
  if (!file) return std::nullopt;
  // The last error is part of a successful result too, so it is saved and put back around the move
  // into the handle.
  DWORD error = GetLastError();
  SharedMapping mapping(std::move(*file));
  SetLastError(error);
  return mapping;
}

std::optional<SharedMapping> SharedMapping::Open(std::u16string_view name, ObjectAccess access,
                                                 const OpenOptions& options, std::size_t expectedSize) {
  auto file = ipc_detail::OpenObjectFile(name, KernelObjectKind::kMapping, access, options, expectedSize);
  if (!file) return std::nullopt;
  return SharedMapping(std::move(*file));
}

std::optional<MappedView> SharedMapping::MapView(ObjectAccess access) const {
  bool writable = access == ObjectAccess::kReadWrite;
  if (m_file.Fd() < 0 || (writable && !m_file.Writable())) {
    SetLastError(m_file.Fd() < 0 ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  // mmap takes only page-aligned offsets, so the mapping starts at 0 and covers the header as
  // well, which m_data then skips: a 20-byte block maps 84 bytes and its data starts at byte 64.
  std::size_t length = sizeof(ipc_detail::ObjectHeader) + Size();
  void* base = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m_file.Fd(), 0);
  if (base == MAP_FAILED) {
    SetLastErrorFromErrno();
    return std::nullopt;
  }
  MappedView view;
  view.m_base = base;
  view.m_length = length;
  view.m_data = static_cast<char*>(base) + sizeof(ipc_detail::ObjectHeader);
  view.m_size = Size();
  return view;
}

}  // namespace platform
