// Inside the ipc layer only: the object file shared by mappings, mutexes and
// events. ObjectFile owns the descriptor and one mapping of the whole file;
// CreateObjectFile and OpenObjectFile do the checked creation and opening
// that KernelObject.h describes. Not thread-safe per instance.
#pragma once

#include "platform/ipc/KernelObject.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::ipc_detail {

// The header of every object file, byte-exact little-endian:
//   0  u32 magic "KLKO"        4  u16 layout version    6  u16 kind
//   8  u32 state (0 building, 1 ready)                  12 u32 header size (64)
//   16 u64 data size (bytes after the header)           24 40 bytes zero
struct ObjectHeader {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t kind;
  std::uint32_t state;
  std::uint32_t headerSize;
  std::uint64_t dataSize;
  std::uint8_t reserved[40];
};
static_assert(sizeof(ObjectHeader) == 64);
static_assert(offsetof(ObjectHeader, version) == 4);
static_assert(offsetof(ObjectHeader, kind) == 6);
static_assert(offsetof(ObjectHeader, state) == 8);
static_assert(offsetof(ObjectHeader, headerSize) == 12);
static_assert(offsetof(ObjectHeader, dataSize) == 16);

inline constexpr std::uint32_t kObjectMagic = 0x4F4B4C4Bu;  // "KLKO"
inline constexpr std::uint16_t kObjectVersion = 1;
inline constexpr std::uint32_t kStateBuilding = 0;
inline constexpr std::uint32_t kStateReady = 1;

class ObjectFile {
 public:
  ObjectFile() = default;
  ObjectFile(ObjectFile&& other) noexcept { *this = std::move(other); }
  ObjectFile& operator=(ObjectFile&& other) noexcept;
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;
  ~ObjectFile();

  int Fd() const { return m_fd; }
  // The bytes after the header; nullptr when nothing is mapped.
  void* Data() const { return m_base ? static_cast<char*>(m_base) + sizeof(ObjectHeader) : nullptr; }
  std::uint64_t DataSize() const { return m_dataSize; }
  const std::string& Path() const { return m_path; }
  bool Writable() const { return m_writable; }

  void CloseFd();
  // Drops the mapping without unmapping it (a robust mutex still listed by a
  // live thread must stay mapped).
  void AbandonMapping() { m_base = nullptr; }
  // Removes the name when it still refers to this object.
  bool Unlink() const;
  // Whether the mapped header still says what it said when the object was
  // made or opened; a writer the mode admits can overwrite it. `kind` is the
  // object's own. False when nothing is mapped.
  bool HeaderIntact(KernelObjectKind kind) const;

 private:
  friend std::optional<ObjectFile> MapObjectFd(int fd, std::string path, std::uint64_t dataSize, bool writable);
  int m_fd = -1;
  void* m_base = nullptr;
  std::size_t m_length = 0;
  std::uint64_t m_dataSize = 0;
  std::string m_path;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  bool m_writable = false;
};

// Maps the whole object file; owns `fd` only when it succeeds.
std::optional<ObjectFile> MapObjectFd(int fd, std::string path, std::uint64_t dataSize, bool writable);

// Builds the object's data in a temporary file (zero-filled, `init` runs on
// it) and publishes it under the name. When publishing fails after `init`,
// `undo` runs before the temporary file goes. `reused` tells whether
// kOpenOrCreate found an existing object (then neither callback ran).
std::optional<ObjectFile> CreateObjectFile(std::u16string_view name, KernelObjectKind kind, std::uint64_t dataSize,
                                           const CreateOptions& options, const std::function<bool(void*)>& init,
                                           const std::function<void(void*)>& undo, bool& reused);

// Opens and checks an existing object. `dataSize` 0 accepts any size.
std::optional<ObjectFile> OpenObjectFile(std::u16string_view name, KernelObjectKind kind, ObjectAccess access,
                                         const OpenOptions& options, std::uint64_t dataSize);

// Absolute CLOCK_MONOTONIC time `ms` milliseconds from now.
struct timespec DeadlineAfter(DWORD ms);

}  // namespace platform::ipc_detail
