// The capabilities a service process keeps. The backup and scheduler
// services run as root; without systemd nothing else narrows what they hold,
// so each drops, before its dispatcher starts a thread (capabilities belong
// to each thread, and threads take their creator's), every capability that
// none of its jobs needs, from the permitted, effective and inheritable sets
// and the ambient set, and everything outside its bounding list from the
// bounding set, so that no program it starts (a job script, a set-user-ID
// program, the backup service itself) takes them back.
#pragma once

#include "platform/core/Win32Types.h"

#include <linux/capability.h>

#include <initializer_list>

namespace platform {

// What the backup service's jobs need: reading every file (backup), giving
// restored files their owners, modes, set-ID bits and times, restoring
// device nodes, acting as the job's or console user, reading the console
// session's environment, ending a job's programs that run as another user,
// the raw disk's partition re-read and the volume snapshots (LVM's tools,
// which lock their memory while a volume is suspended), and a command port
// below 1024.
inline constexpr std::initializer_list<int> kBackupServiceCapabilities = {
    CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID, CAP_KILL, CAP_SETGID, CAP_SETUID,
    CAP_MKNOD, CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_IPC_LOCK, CAP_NET_BIND_SERVICE};
// What the scheduler's own work needs: job files and reports of every user,
// job scripts run as the console or job user (and ended when they overrun),
// the console session's environment, and its command server's raised
// priority.
inline constexpr std::initializer_list<int> kSchedulerCapabilities = {
    CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_KILL, CAP_SETGID, CAP_SETUID,
    CAP_SYS_PTRACE, CAP_SYS_NICE};
// What the scheduler's bounding set keeps besides: the backup service's, and
// CAP_SETPCAP, with which that service, when a job starts it, narrows its
// own bounding set to its own list.
inline constexpr std::initializer_list<int> kSchedulerBound = {
    CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID, CAP_KILL, CAP_SETGID, CAP_SETUID,
    CAP_MKNOD, CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_IPC_LOCK, CAP_NET_BIND_SERVICE, CAP_SETPCAP};

// Keeps `keep` in the permitted and effective sets (what the process holds
// of them; nothing is gained), clears the inheritable and ambient sets, and
// drops from the bounding set all but `keep` and `bound`. Answers 0, or the
// error of the step that failed; the bounding set is left as it is by a
// process without CAP_SETPCAP, which cannot change it and holds nothing it
// could pass on.
DWORD LimitProcessCapabilities(std::initializer_list<int> keep, std::initializer_list<int> bound = {});

}  // namespace platform
