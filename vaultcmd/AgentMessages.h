// The messages the agent sends and the small exchanges around them, over
// the one CommandHeader and record codecs of common/RemoteTransfer.h: text
// and error-text messages, the records that open a backup (name record,
// value list, totals, computer record), draining of payloads the agent does
// not want, and the end of a backup transfer. Free functions over one
// connection; its thread.
#pragma once

#include "common/RemoteTransfer.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "vaultcmd/AgentSocket.h"

#include <cstddef>
#include <optional>
#include <vector>

// The opening message of a backup is never longer than this.
inline constexpr size_t kMaxBackupOpeningPayload = 536;
// Error texts travel cut to this many characters.
inline constexpr int kMaxErrorTextChars = 4095;
// Payloads the agent does not use are read and dropped in pieces of this.
inline constexpr size_t kAgentDrainChunk = 131072;
// The computer record's name holds at most this many characters.
inline constexpr int kMaxComputerRecordChars = 259;

// Header and payload; false when a send failed.
bool SendAgentMessage(CAgentSocket& socket, const CommandHeader& header, const BYTE* payload, size_t size);
bool SendAgentMessage(CAgentSocket& socket, DWORD code, const std::vector<BYTE>& payload);
// A UTF-16 text without terminator, cut to kMaxErrorTextChars.
bool SendTextMessage(CAgentSocket& socket, DWORD code, const CString& text);
// The system's text for `error` (or "ERROR EXCEPTION" when there is none),
// with `path` in front when given, as an error text (610).
bool SendErrorText(CAgentSocket& socket, DWORD error, const CString& path = CString());

// False also for the service's refusal (601), whose reason TakeRefusal
// then gives.
bool ReceiveHeader(CAgentSocket& socket, CommandHeader* header);
// The reason of the service's refusal of this connection: the one a
// receive met, else one still waiting on the connection (read for at most
// `waitMs`); nullopt when the service sent none.
std::optional<DWORD> TakeRefusal(CAgentSocket& socket, int waitMs = 1000);
// "ERROR: the backup service refused the job: <reason>".
CString RefusalLine(DWORD reason);

// The payloads of the records that open a backup transfer.
// Null when the opening message would be longer than its room.
bool EncodeBackupOpening(const RemoteStart& start, std::vector<BYTE>* payload);
// u16 byte count of the name with terminator, u16 drive letter, the name
// without its terminator.
std::vector<BYTE> EncodeNameRecord(const CString& computer, char16_t letter);
// u32 count, then the values joined with "," and a terminator.
std::vector<BYTE> EncodeValueList(const std::vector<CString>& values);
std::vector<BYTE> EncodeTotals(QWORD entries, QWORD bytes);
// An entry record with every fixed field 0 and "<computer>;<address>".
std::vector<BYTE> EncodeComputerRecord(const CString& computer, const CString& address);

// Sends the end of the data (501) and reads until the acknowledgement
// (600), which the service sends once the set is kept, dropping every other
// message; the wait ends at a failed read (also the service's refusal when
// it made no set, which TakeRefusal then gives) or after `limit` messages
// other than the service's signals that it is still working. True when the
// acknowledgement came.
bool EndBackupTransfer(CAgentSocket& socket, int limit = 4096);
