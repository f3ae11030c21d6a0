// The messages of a remote backup or restore connection, shared by the
// backup service, the file engine and the remote backup agent: the 24-byte
// `CommandHeader` that opens every message on the command port, the message
// codes, the layouts of the start, client-name and entry records, the block
// flags and the rooms a receiver keeps for each payload. All integers are
// little-endian, all texts UTF-16LE; lengths are byte counts. Encoders and
// decoders are pure functions over bytes; every decoder checks the length it
// is given before it reads.
//
// CommandHeader: u32 code | u32 flags | u32 length | u16 0 | u16 0 |
// u32 checksum | u32 source bytes. In requests to the service the last four
// words are 0 and ignored; on the data messages of a backup the checksum
// word carries the CRC-32 of the entry's encoded data (last piece, flag 0x20)
// and the source-bytes word the source bytes the piece covers; on the entry
// records of a restore the checksum word carries the recorded checksum.
#pragma once

#include "common/JobContext.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct CommandHeader {
  DWORD code = 0;
  DWORD flags = 0;
  DWORD length = 0;  // payload bytes after the header
  WORD reserved[2] = {0, 0};
  DWORD checksum = 0;
  DWORD sourceBytes = 0;
};
static_assert(sizeof(CommandHeader) == 24);
static_assert(offsetof(CommandHeader, code) == 0);
static_assert(offsetof(CommandHeader, flags) == 4);
static_assert(offsetof(CommandHeader, length) == 8);
static_assert(offsetof(CommandHeader, reserved) == 12);
static_assert(offsetof(CommandHeader, checksum) == 16);
static_assert(offsetof(CommandHeader, sourceBytes) == 20);

inline constexpr size_t kCommandHeaderBytes = 24;

CommandHeader DecodeCommandHeader(const BYTE (&bytes)[kCommandHeaderBytes]);
void EncodeCommandHeader(const CommandHeader& header, BYTE (&bytes)[kCommandHeaderBytes]);

// The codes of the messages after the opening one.
enum RemoteMessageCode : DWORD {
  kRemoteFileEntry = 100,
  kRemoteFolderEntry = 101,
  kRemoteComputerEntry = 102,
  kRemoteFileData = 200,
  kRemoteFolderData = 201,
  kRemoteTotals = 202,
  kRemoteTransferStart = 203,
  kRemoteRestoreRequest = 204,
  kRemoteValueList = 205,
  kRemoteClientName = 206,
  kRemotePreviousSetTime = 207,
  kRemoteResetEntries = 500,
  kRemoteTransferEnd = 501,
  kRemoteTransferEndReply = 600,
  // Service to agent, header only: the opening message is not served; the
  // header's flags word holds the reason (RemoteRefusal), and the service
  // closes the connection after it.
  kRemoteRefused = 601,
  // Service to agent, header only, between TransferEnd and its answer: the
  // set is being completed (closed, checked, described); the agent waits on.
  // Sent every second, so that an agent's receive does not give up on a
  // long completion. The answer is 600 once the set is kept, else 601 with
  // kRefusedNoSet and the result.
  kRemoteStillWorking = 602,
  kRemoteErrorText = 610,
};

// Why the service did not serve an opening message.
enum RemoteRefusal : DWORD {
  kRefusedNotListed = 1,        // the address is not one of the service's remote agents
  kRefusedNoJob = 2,            // no job file of that id in the service's jobs folder
  kRefusedNotASourceHost = 3,   // the address is none of the job's source hosts
  kRefusedWrongPassword = 4,    // not the job's password
  kRefusedWrongUser = 5,        // a local agent of a user who is neither root nor the job's owner
  kRefusedTooManyGuesses = 6,   // wrong passwords came from here: tries are refused for a while
  kRefusedOtherDestination = 7, // a backup that names another destination than the job's
  kRefusedJobRunning = 8,       // the job runs already (or its run takes no more connections)
  kRefusedNoPassword = 9,       // a restore without a password, of a set no password guards, from an agent not known as its owner
};
// Flag of a reason: the service took the job and made no set; the low word
// is the engine's result code (its text in the engine's string table).
inline constexpr DWORD kRefusedNoSet = 0x10000;
// A line a person can act on; a reason this build does not know gives a
// text with its number.
CString RemoteRefusalText(DWORD reason);

// Block flags of FileData and FolderData (the header's flags word).
inline constexpr DWORD kRemoteBlockData = 0x01;
inline constexpr DWORD kRemoteBlockLast = 0x02;
inline constexpr DWORD kRemoteBlockUnreadable = 0x10;
inline constexpr DWORD kRemoteBlockChecksum = 0x20;
inline constexpr DWORD kRemoteBlockCompressed = 0x40;
inline constexpr DWORD kRemoteBlockEnciphered = 0x80;

// The rooms a receiver keeps; a payload above its room is never copied past
// it (the excess is read and dropped).
inline constexpr size_t kClientNameRoom = 2052;
inline constexpr size_t kValueListRoom = 2052;
inline constexpr size_t kEntryRecordRoom = 1068;
inline constexpr size_t kEntryFixedBytes = 44;
inline constexpr size_t kEntryNameRoom = kEntryRecordRoom - kEntryFixedBytes;  // 511 characters and the terminator
inline constexpr size_t kTotalsBytes = 16;
inline constexpr size_t kBackupErrorTextRoom = 2048;
inline constexpr size_t kRestoreErrorTextRoom = 1024;
// A data payload is taken off the connection in chunks of at most this.
inline constexpr size_t kRemoteDataChunk = 1048576;
// Payloads of unknown messages are drained in chunks of at most this.
inline constexpr size_t kRemoteDrainChunk = 65535;

// The opening message of a connection as the service keeps it and the
// engine receives it (the service's `RemoteJobRecord`): the message code at
// 0, 20 bytes the engine does not read, the payload from 24.
inline constexpr size_t kRemoteStartRecordBytes = 2608;
inline constexpr size_t kRemoteStartPayloadOffset = 24;
inline constexpr size_t kMaxRemoteStartPayload = kRemoteStartRecordBytes - kRemoteStartPayloadOffset;
struct RemoteStartRecord {
  BYTE bytes[kRemoteStartRecordBytes] = {};
};
static_assert(sizeof(RemoteStartRecord) == 2608);
// Two words of a restore's record between the service and the engine (no
// agent sees them). At 4 the service's: kRestorePeerIsOwner when the agent
// is local and its socket's owner is root, the service's user or the job's
// owner; a set that no password guards goes only to such an agent. At 8
// the engine's answer: the RemoteRefusal it counts, 0 when it refused
// nothing. At 12 the service's again: kRestoreTriesDelayed while wrong
// tries from the agent's address wait, so that a wrong password of the set
// is answered as the gate answers one of the job (kRefusedTooManyGuesses).
inline constexpr size_t kRestorePeerWordOffset = 4;
inline constexpr size_t kRestoreRefusalWordOffset = 8;
inline constexpr size_t kRestoreDelayWordOffset = 12;
inline constexpr DWORD kRestorePeerIsOwner = 1;
inline constexpr DWORD kRestoreTriesDelayed = 1;

// The payload of TransferStart: u8 major type | u8 minor type | u16
// compression | u16 encryption kind | u16 x3 text byte counts | u32 job id |
// the three texts back to back. Each count includes the text's terminator.
inline constexpr size_t kStartFixedBytes = 16;
// What the engine keeps of the texts, in characters.
inline constexpr int kStartPasswordChars = 49;
inline constexpr int kStartTextChars = 1023;

struct RemoteStart {
  BYTE majorType = 0;
  BYTE minorType = 0;
  WORD compression = 0;
  WORD encryptionKind = 0;
  DWORD jobId = 0;
  CString text1;  // backup: the agent's password; restore: empty (the agent keys the set with its own)
  CString text2;  // backup: the destination path of the set
  CString text3;  // backup: the job name
};

// Encodes the payload (texts with their terminators; an empty text has the
// count 0). Texts are taken whole; the receiver cuts them.
std::vector<BYTE> EncodeRemoteStart(const RemoteStart& start);
// Reads a payload of `size` bytes: texts whose counts run past the payload
// are cut at its end, then text 1 to kStartPasswordChars and texts 2 and 3
// to kStartTextChars characters. False when the fixed part does not fit.
bool DecodeRemoteStart(const BYTE* payload, size_t size, RemoteStart* start);
// The same from a kept start record (code word first, payload at 24).
DWORD RemoteStartCode(const RemoteStartRecord& record);
bool DecodeRemoteStartRecord(const RemoteStartRecord& record, RemoteStart* start);

// The payload of RestoreRequest: u32 job id | u16 byte count of the job's
// password with its terminator (0, or absent, for none) | the password.
std::vector<BYTE> EncodeRestoreRequest(DWORD jobId, const CString& password);
// False when the job id does not fit; the password is cut at the payload's
// end and to kStartPasswordChars characters, as a backup's is.
bool DecodeRestoreRequest(const BYTE* payload, size_t size, DWORD* jobId, CString* password);

// Compares an agent's password with the job's stored one (both cut to
// kStartPasswordChars) in time that does not depend on where they differ.
bool SameRemotePassword(const CString& offered, const CString& stored);

// The payload of ClientName: u16 byte count of the name with terminator |
// u16 drive letter | the name (its terminator may be left out).
struct RemoteClientName {
  char16_t letter = 0;
  CString name;
};
std::vector<BYTE> EncodeRemoteClientName(const RemoteClientName& client);
RemoteClientName DecodeRemoteClientName(const BYTE* payload, size_t size);

// The payload of an entry message: 44 fixed bytes and the name.
struct RemoteEntryRecord {
  DWORD attributes = 0;
  FILETIME creationTime{};
  FILETIME lastAccessTime{};
  FILETIME lastWriteTime{};
  QWORD fileSize = 0;
  DWORD flags = 0;  // restore: the entry's stored flags
  CString name;
};
std::vector<BYTE> EncodeRemoteEntry(const RemoteEntryRecord& entry);
// Reads the name up to its terminator or the end of the payload. False when
// the fixed part does not fit.
bool DecodeRemoteEntry(const BYTE* payload, size_t size, RemoteEntryRecord* entry);

// A whole message: the header (its length set from the payload) and the payload.
std::vector<BYTE> EncodeRemoteMessage(CommandHeader header, const std::vector<BYTE>& payload);

// Little-endian words.
inline DWORD ReadLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
inline WORD ReadLe16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
inline QWORD ReadLe64(const BYTE* p) { return static_cast<QWORD>(ReadLe32(p)) | static_cast<QWORD>(ReadLe32(p + 4)) << 32; }
inline void WriteLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void WriteLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void WriteLe64(BYTE* p, QWORD v) {
  WriteLe32(p, static_cast<DWORD>(v));
  WriteLe32(p + 4, static_cast<DWORD>(v >> 32));
}

// UTF-16LE bytes of a text up to its first zero unit or `size` bytes.
CString DecodeUtf16Text(const BYTE* data, size_t size);
// UTF-16LE bytes of a text with its terminator.
std::vector<BYTE> EncodeUtf16Text(const CString& text);

// One connection of a remote backup run as the service's coordinator keeps
// it, in one array per run in the order the connections joined; the engine
// of each connection reaches the array through its context
// (JobRunControl::clientRecords) and reads the others' finished flags,
// success flags and volume-path buffers. The finished flag
// (control.finished) and the success flag are written by one thread and read
// by others: they go through RemoteFlagStore and RemoteFlagLoad.
// The engine's own type of StartRemoteBackup: a call through any other is undefined.
using RemoteEntryPoint = int (*)(void* connection, RemoteStartRecord* record, JobRunControl* context);
struct RemoteClientRecord {
  RemoteStartRecord* record = nullptr;
  JobRunControl control;
  int socket = -1;
  std::uintptr_t success = 0;  // 1 once the connection's set is complete and the engine answered 0
  RemoteEntryPoint entry = nullptr;
};

// Release and acquire accesses to a flag of a record that other threads read.
void RemoteFlagStore(std::uintptr_t* flag, std::uintptr_t value);
std::uintptr_t RemoteFlagLoad(const std::uintptr_t* flag);

// The volume-path buffer of a connection: 260 UTF-16 units (520 bytes).
inline constexpr size_t kRemoteVolumeBufferChars = 260;
inline constexpr size_t kRemoteVolumeBufferBytes = 520;
