// What every named kernel object of the layer shares: how a Windows object
// name becomes a file of the machine root, and the options of creating and
// opening one. Free functions and plain option records; thread-safe.
//
// Objects are files under "<root>/run/keepline/ipc/", mapped with mmap:
//   name  = the Windows name without a leading "Global\" or "Local\" (either
//           case; Linux has one session, so both meet in one namespace), every
//           byte of its UTF-8 form outside [A-Za-z0-9_.{}-] written as %XX;
//   file  = name + ".map" (mapping), ".mutex" or ".event", so objects of
//           different kinds never collide.
// "Global\{258FB4BD-2668-46b7-A0CF-B560D0596985}_map" becomes
// "<root>/run/keepline/ipc/{258FB4BD-2668-46b7-A0CF-B560D0596985}_map.map".
// Two machine roots therefore never share an object. An object lives until
// its creator unlinks it or a later creator replaces it (files, not handles,
// keep it: a creator that died leaves it behind for the next one to replace).
//
// Every object file starts with a 64-byte header (magic, layout version,
// kind, state, sizes) that an open checks against the file before trusting
// it. A creator builds the object under a temporary name ("#..." never names
// an object) and publishes it with one rename, so an opener never sees a
// half-made object.
#pragma once

#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class KernelObjectKind { kMapping = 1, kMutex = 2, kEvent = 3 };

enum class ObjectAccess { kRead, kReadWrite };

enum class CreateDisposition {
  // Fail with ERROR_ALREADY_EXISTS when the name exists.
  kCreateNew,
  // Replace an existing object that the caller's effective uid owns; refuse
  // (ERROR_ACCESS_DENIED) one that another uid owns. Holders of the old
  // object keep it; new opens see the new one.
  kCreateAlways,
  // Reuse an existing valid object of the same size that the caller's uid
  // owns (last error ERROR_ALREADY_EXISTS, as CreateFileMapping answers),
  // replace one of ours that is damaged or of another size, refuse another
  // uid's; create it otherwise.
  kOpenOrCreate,
};

struct CreateOptions {
  CreateOptions() = default;
  CreateOptions(CreateDisposition disposition_, mode_t mode_ = 0600, std::optional<gid_t> group_ = std::nullopt)
      : disposition(disposition_), mode(mode_), group(group_) {}

  CreateDisposition disposition = CreateDisposition::kCreateNew;
  // Applied exactly (the umask does not narrow it).
  mode_t mode = 0600;
  // Group given to the object, for a mode such as 0660 that lets one group
  // of users open it.
  std::optional<gid_t> group;
};

struct OpenOptions {
  // The uid that must own the object. Unset: root or the caller's effective
  // uid, which refuses an object planted by any other user.
  std::optional<uid_t> owner;
};

// "<root>/run/keepline/ipc", with root from KEEPLINE_ROOT ("/" when unset).
std::string KernelObjectFolder();

// The file that holds the named object; nullopt (last error
// ERROR_INVALID_NAME or ERROR_FILENAME_EXCED_RANGE) for an empty or overlong
// name.
std::optional<std::string> KernelObjectPath(std::u16string_view windowsName, KernelObjectKind kind);

}  // namespace platform
