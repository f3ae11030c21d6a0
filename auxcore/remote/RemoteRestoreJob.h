// The remote restore job: the selected entries of a backup set, read volume
// by volume with the local restore's catalog walk, go to the remote backup
// agent over the service's connection as entry records and their stored
// pieces, unchanged (the agent decodes them). The agent must be at one of
// the restore job's source hosts and give every password that guards the
// set; the set's stored password itself is never sent. One object per
// engine call, on the service's worker thread.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Win32Types.h"

#include <vector>

// The message of one catalog entry for a restore: the header (code = the
// entry's kind, length = 44 + name bytes, checksum word = the recorded
// checksum) and the entry record. The message is the header's length plus
// 24 bytes. `flags` and `attributes` are the values to announce.
std::vector<BYTE> FillRemoteEntryRecord(const CCatalogEntry& entry, DWORD flags, DWORD attributes);

// Whether an agent that offered `offered` may have a set: a set with a
// stored password needs that password (an empty offer never matches); a
// set without one needs the restore job's password when the job has one,
// else an agent the service named as the set's local owner. 0, or the
// RemoteRefusal to send.
DWORD JudgeRestoreOffer(const CString& offered, const CString& setPassword, const CString& jobPassword,
                        bool peerIsOwner);
