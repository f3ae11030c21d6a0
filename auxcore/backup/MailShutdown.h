// Ending the console user's mail program before a backup that saves its mail
// data, as the program keeps its store files open: the first mail program
// process of that user is found among the running processes, the user gets
// the count-down notice through the prompt program, and the process is ended
// once the notice is confirmed or runs out. Stateless; runs on the job's
// thread and changes that thread's identity (see ShutDownMailClient).
#pragma once

#include "platform/core/String.h"

#include <sys/types.h>

inline constexpr char16_t kMailProgramName[] = u"OUTLOOK.EXE";

// Leaves the console user's identity, handles the first mail program process
// of the console user (no prompt when there is none; answer 1 ends it, any
// other answer leaves it running) and takes the console user's identity
// again, except when the process list cannot be read. Nothing is reported.
void ShutDownMailClient();

// The first process, in process-id order, whose program (its executable's
// name or its process name, ignoring case) is the mail program and whose
// real, effective, saved and file-system uids are all `owner`; 0 when none.
pid_t FindMailClientProcess(uid_t owner);
