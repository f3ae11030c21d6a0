// The backup transfer of one drive group, on its worker thread: it keys the
// cipher stream, connects to the backup service, sends the opening message,
// takes an incremental run's reference time, counts the group's source
// paths, sends the name record, value list, totals and computer record,
// walks every source path (a record and then the backup stream of each
// folder and file, cut into 128 KiB data messages in the job's mode) and
// ends the transfer. The worker owns its context's connection.
#pragma once

#include "vaultcmd/TransferContext.h"

// 0 when the transfer ended and every entry was sent, 1 when some entries
// could not be read, -1 when the transfer could not start, 257 when the
// connection failed.
int RunBackupTransfer(WorkerParameter& worker);
