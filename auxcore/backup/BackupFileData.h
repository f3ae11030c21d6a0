// The per-file pipeline of a backup: reads one item's backup stream (data,
// extended attributes, security) through a snapshot session, cuts it into
// blocks of up to 256 KiB, compresses and enciphers each block as the job
// asks, keeps the CRC-32 of the stored bytes and hands every stored block
// to the data sink. Runs on the group's thread with the group's buffers.
#pragma once

#include "auxcore/backup/BackupJobContext.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class CAesStream;

// The codecs of one thread: the walk state's codes with that thread's
// buffers (sizes as BackupJobContext.h gives them) and cipher (null: none).
struct BlockCodecs {
  bool compress = false;
  CAesStream* cipher = nullptr;
  BYTE* lzOut = nullptr;
  BYTE* lzWork = nullptr;
  BYTE* cipherOut = nullptr;
};

// What one block became: its stored bytes (in the input or one of the
// codec buffers), or skip when it stores nothing yet (the cipher holds the
// bytes back, or a compressed block was empty and not the item's last).
struct EncodedBlock {
  const BYTE* data = nullptr;
  size_t length = 0;
  bool skip = false;
  DWORD error = 0;  // the system error of a refused block
};

// One block of n bytes through the codecs: 0, or kIdsCompressFailed /
// kIdsEncryptFailed with out->error. No report line is written here.
int EncodeBlock(const BlockCodecs& codecs, const BYTE* in, DWORD n, DWORD flags, EncodedBlock* out);

// The flags every block of the walk state's codes carries (0x21, 0x61,
// 0xA1 or 0xE1).
DWORD PipelineBaseFlags(const BackupWalkState& walk);

// Stores the item at `path`: 0 (also when the item could not be opened or
// read: it is reported and counted, and its entry marked), else the sink's
// code that stops the group's walk (1121, 1102, 1133, 1101, 1131, 1107,
// or 1103/1104 when a codec refuses a block).
int BackupFileData(const CString& path, BackupWalkState* walk);

// Stores a later name of a file already stored in this set under `first`
// (a hard link): its stream is one BACKUP_LINK record naming that entry.
// Answers as BackupFileData.
int BackupHardLinkData(const CString& first, BackupWalkState* walk);

// The two failure lines of an item in both report files of the group, with
// the system message of `error` (or "Cannot read file!" for 0).
void WriteItemFailure(CBackupJobContext* job, const CString& path, DWORD error);
