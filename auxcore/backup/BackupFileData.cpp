#include "auxcore/backup/BackupFileData.h"

#include "auxcore/backup/LocalBackupJob.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SnapshotSession.h"
#include "common/Crc32.h"
#include "common/LzCodec.h"
#include "platform/core/Errors.h"
#include "platform/files/FileAttributes.h"
#include "platform/streams/BackupStreamFormat.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <cstring>

namespace {

// The Win32 bit of links and junctions, for file layers that report it.
constexpr DWORD kAttributeReparsePoint = 0x400;

// One block of n bytes through the codecs the walk state names, then into
// the sink. The job's crc runs on over every stored byte of the item.
int ProcessBlock(BackupWalkState* walk, DWORD n, DWORD flags) {
  CBackupJobContext* job = walk->job;
  BlockCodecs codecs{walk->compressionCode != 0, walk->keyCode != 0 ? walk->cipher : nullptr, walk->lzOut,
                     walk->lzWork, walk->cipherOut};
  EncodedBlock block;
  const int rc = EncodeBlock(codecs, walk->readBuffer, n, flags, &block);
  if (rc != 0) {
    job->Log().WriteLine(rc == kIdsCompressFailed ? u"Compress error!" : u"Encrypt error!", block.error);
    return rc;
  }
  if (block.skip) return 0;
  job->crc = Crc32Update(job->crc, block.data, block.length);
  if (walk->blockSink) return walk->blockSink(block.data, static_cast<DWORD>(block.length), flags);
  return WriteDataBlock(walk->sink, job, block.data, static_cast<DWORD>(block.length), flags);
}

}  // namespace

int EncodeBlock(const BlockCodecs& codecs, const BYTE* in, DWORD n, DWORD flags, EncodedBlock* out) {
  BackupFaultPointReached(BackupFaultPoint::kEncodeBlock);
  const bool last = (flags & kBlockLast) != 0;
  const bool compress = codecs.compress;
  const bool encrypt = codecs.cipher != nullptr;
  out->data = in;
  out->length = n;
  out->skip = false;
  out->error = 0;

  if (compress) {
    // The work memory is not cleared per block: the encoder tells its own
    // entries from an earlier block's, so a block's chunk does not depend on
    // what came before it (a 32 KiB clear cost more than a small file's
    // whole encoding).
    out->length = n == 0 ? 0 : LzCompressBlock(in, codecs.lzOut, n, codecs.lzWork);
    out->data = codecs.lzOut;
    if (out->length == 0 && n != 0) {
      out->error = platform::GetLastError();
      return kIdsCompressFailed;
    }
    if (out->length != 0 && encrypt) {
      size_t e = kCipherOutSize;
      if (!codecs.cipher->EncryptChunk(codecs.lzOut, out->length, true, codecs.cipherOut, e)) {
        out->error = platform::GetLastError();
        return kIdsEncryptFailed;
      }
      out->data = codecs.cipherOut;
      out->length = e;
    }
  } else if (encrypt) {
    size_t e = kCipherOutSize;
    if (!codecs.cipher->Encrypt(in, n, last, codecs.cipherOut, e)) {
      out->error = platform::GetLastError();
      return kIdsEncryptFailed;
    }
    out->data = codecs.cipherOut;
    out->length = e;
    // Bytes the cipher holds back until a whole block is there.
    if (out->length == 0 && !last) out->skip = true;
  }
  // An empty compressed block yields no chunk; a last block still reaches
  // the sink with its flags, so that the entry is completed and its CRC
  // recorded also when the size is a multiple of the block size.
  if (out->length == 0 && compress && !last) out->skip = true;
  return 0;
}

DWORD PipelineBaseFlags(const BackupWalkState& walk) {
  DWORD flags = kBlockData | kBlockChecksum;
  if (walk.compressionCode != 0) flags |= kBlockCompressed;
  if (walk.keyCode != 0) flags |= kBlockEnciphered;
  return flags;
}

void WriteItemFailure(CBackupJobContext* job, const CString& path, DWORD error) {
  WriteBackupFailedLine(job->StatusFile(), path, error, error != 0 ? TRUE : FALSE);
  WriteBackupFailedLine(job->ReportFile(), path, error, error != 0 ? TRUE : FALSE);
}

int BackupHardLinkData(const CString& first, BackupWalkState* walk) {
  if (!walk || !walk->job || !walk->sink || !walk->readBuffer) return kSinkResultMissing;
  CBackupJobContext* job = walk->job;
  CStatusLineBatch batch(job->StatusFile());
  job->bytesRead = 0;
  job->lastFilePercent = 0;
  const std::u16string& name = first.str();
  const DWORD n = static_cast<DWORD>(platform::kStreamHeaderSize + 2 * name.size());
  if (n > walk->readBufferSize) return kSinkResultMissing;
  platform::PutStreamHeader(walk->readBuffer, BACKUP_LINK, STREAM_NORMAL_ATTRIBUTE, 2 * name.size(), 0);
  for (size_t i = 0; i < name.size(); ++i)
    platform::PutLe16(walk->readBuffer + platform::kStreamHeaderSize + 2 * i, static_cast<WORD>(name[i]));
  job->crc = 0;
  walk->sink->itemBytes = 0;
  job->bytesRead = n;
  return ProcessBlock(walk, n, PipelineBaseFlags(*walk) | kBlockLast);
}

int BackupFileData(const CString& path, BackupWalkState* walk) {
  if (!walk || !walk->job || !walk->sink || !walk->readBuffer) return kSinkResultMissing;
  CBackupJobContext* job = walk->job;
  // The status lines of a small file go out in one write.
  CStatusLineBatch batch(job->StatusFile());
  CSnapshotSession session;
  job->bytesRead = 0;
  job->lastFilePercent = 0;
  // A drive root has its folder entry but no stream of its own.
  if (path.GetLength() < 4) return 0;

  session.SetUseOpenFileComponent(walk->openFile);
  if (session.OpenSource(path) != 0) {
    const DWORD error = platform::GetLastError();
    const DWORD attributes = platform::GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & kAttributeReparsePoint)) {
      WriteItemFailure(job, path, error);
      ++job->errorCount;
    }
    MarkEntryUnreadable(&walk->sink->booking, &job->booking);
    return 0;
  }

  const DWORD base = PipelineBaseFlags(*walk);
  job->crc = 0;
  walk->sink->itemBytes = 0;
  DWORD offset = 0;
  int rc = 0;
  for (;;) {
    // The block's rest in one call: a read of a file's pages is cheaper in
    // few large calls, and blocks end where they always did.
    const DWORD ask = walk->readBufferSize - offset;
    const int got = session.ReadStream(walk->readBuffer + offset, ask);
    if (got < 0) {
      WriteItemFailure(job, path, platform::GetLastError());
      ++job->errorCount;
      rc = ProcessBlock(walk, offset, base | kBlockSourceIncomplete | kBlockLast);
      break;
    }
    job->bytesRead += static_cast<QWORD>(got);
    if (static_cast<DWORD>(got) == ask) {
      offset += ask;
      if (offset < walk->readBufferSize) continue;
      rc = ProcessBlock(walk, offset, base);
      offset = 0;
      if (rc != 0) break;
      continue;
    }
    rc = ProcessBlock(walk, offset + static_cast<DWORD>(got), base | kBlockLast);
    break;
  }
  session.CloseTarget();
  return rc;
}
