// Who administers the services of this machine, and the access that the
// files only they may read get: root and the members of the administrators'
// group ("channel_group" of [scheduler] in platform.ini, "keepline" when the
// key is missing; the scheduler's command channel admits the same group).
// Stateless; any thread.
#pragma once

#include "platform/core/String.h"

#include <sys/types.h>

#include <optional>

// The group the package makes for the administrators, used when platform.ini
// names none.
inline constexpr char16_t kDefaultAdministratorsGroup[] = u"keepline";

// The administrators' group's name as configured.
CString AdministratorsGroupName();

// The administrators' group, or none when the configured group does not exist.
std::optional<gid_t> AdministratorsGroup();

// The group of that name, or none when it is empty or does not exist.
std::optional<gid_t> GroupNamed(const CString& name);

// Root, or a user whose primary or supplementary groups hold the
// administrators' group.
bool IsAdministrator(uid_t uid);

// Gives the open file the owner root, the administrators' group (root's
// group when it does not exist) and mode 0640, and with `reader` a POSIX access-list entry that
// lets that one user read it too (the job's own user, for the files of their
// jobs). Needs the service's rights; false when a step failed (the mode is
// set first, so a failure never leaves the file wider than it was).
bool ShareWithAdministrators(int fd, std::optional<uid_t> reader = std::nullopt);

// The same from a thread that may be working as a user (a job's thread):
// the change is made with the service's rights, and the thread takes its
// user's identity back afterwards.
bool ShareAsService(int fd, std::optional<uid_t> reader);

// For the shared logs, which are opened for every line: root, `group` and
// 0640 given only when the open file has anything else (one fstat when it is
// right). `group` is AdministratorsGroup(), looked up once by the caller.
void KeepForAdministrators(int fd, std::optional<gid_t> group);
