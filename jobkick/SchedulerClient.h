// The client side of the scheduler command channel: hands one command text
// to the scheduler and waits for its reply. Every exchange holds the
// channel's client lock (a record lock on the scheduler's lock file, which
// also tells the scheduler who is asking) from writing the block until the
// reply, and a process lock for the threads of this process; every wait is
// bounded. The objects are only opened, never created. Any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

struct SchedulerClientTimeouts {
  DWORD lockMs = 70000;   // another client's whole exchange fits in it
  DWORD replyMs = 60000;  // a restart answers after the hand-over
};

// 0 when the scheduler answered, -1 when the command was not delivered:
// no scheduler, a text that does not fit the block, or no reply in time.
int SendSchedulerCommand(const CString& text, const SchedulerClientTimeouts& timeouts = {});

// The text as the block carries it; false when it does not fit 1023 UTF-16
// units and 1023 bytes in the ANSI code page.
bool EncodeCommandText(const CString& text, std::string& bytes);
