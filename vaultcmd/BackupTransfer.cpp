/*
 * Carries one group of source paths to the service, with the source walker calling back into
 * CBackupSender. Booking an entry sends its record and remembers its kind, which BackupItem and
 * BackupHardLink then use to choose how the data goes out. Pieces pass through Encode into buffers
 * that belong to the TransferContext, so one piece must be sent before the next is encoded. An
 * unreadable entry is counted in the context and the walk goes on, while a failed send sets a flag
 * that RunBackupTransfer checks after each source path.
 */
#include "vaultcmd/BackupTransfer.h"

#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SnapshotSession.h"
#include "auxcore/backup/SourceWalk.h"
#include "platform/streams/BackupStreamFormat.h"
#include "common/Crc32.h"
#include "common/LzCodec.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "vaultcmd/AgentMessages.h"

#include <algorithm>
#include <cstring>

namespace {

// Replies before the reference time that the agent reads and drops, at most.
constexpr int kMaxMessagesBefore207 = 4096;

// Books each entry of the walk as a record on the connection and sends its
// backup stream after it.
class CBackupSender : public ISourceWalkTarget {
 public:
  CBackupSender(TransferContext& context, const AgentJobSettings& job) : m_context(context), m_job(job) {
    // The mode bits are fixed for the whole transfer and go on each data message, with the last
    // and unreadable bits added per piece.
    m_base = kRemoteBlockData | kRemoteBlockChecksum;
    if (context.compressionCode == kAgentCompressionLz) m_base |= kRemoteBlockCompressed;
    if (context.hasCipher) m_base |= kRemoteBlockEnciphered;
  }

  int BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) override {
    RemoteEntryRecord e;
    e.attributes = record.dwFileAttributes;
    e.creationTime = record.ftCreationTime;
    e.lastAccessTime = record.ftLastAccessTime;
    e.lastWriteTime = record.ftLastWriteTime;
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296. A folder is booked
    // with size 0 whatever its record says.
    e.fileSize = kind == kEntryKindFolder ? 0 : (static_cast<QWORD>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
    e.name = path;
    return SendRecord(kind, e);
  }

  int BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) override {
    RemoteEntryRecord e;
    e.attributes = record.attributes;
    e.creationTime = record.creationTime;
    e.lastAccessTime = record.lastAccessTime;
    e.lastWriteTime = record.lastWriteTime;
    e.fileSize = kind == kEntryKindFolder ? 0 : (static_cast<QWORD>(record.sizeHigh) << 32) | record.sizeLow;
    e.name = name;
    return SendRecord(kind, e);
  }

  int BackupItem(const CString& path) override {
    return SendEntryData(path, m_lastKind == kEntryKindFolder ? kRemoteFolderData : kRemoteFileData);
  }

  // A later name of a file whose first name this walk sent: its stream is
  // one BACKUP_LINK record naming that entry, as a local backup stores it,
  // so that the group's data crosses once and comes back as one file.
  int BackupHardLink(const CString& path, const CString& first) override {
    const std::u16string& name = first.str();
    const size_t n = platform::kStreamHeaderSize + 2 * name.size();
    // A link record must fit one piece and the read buffer; a longer name falls back to sending
    // the file's full stream.
    if (m_lastKind == kEntryKindFolder || n > kAgentPieceBytes || n > m_context.readBuffer.size())
      return BackupItem(path);
    BYTE* piece = m_context.readBuffer.data();
    // The stream is put together in the read buffer: a header, then the first name as
    // little-endian UTF-16 without a terminator, so a 10-unit name adds 20 bytes to the header.
    platform::PutStreamHeader(piece, BACKUP_LINK, STREAM_NORMAL_ATTRIBUTE, 2 * name.size(), 0);
    for (size_t i = 0; i < name.size(); ++i)
      platform::PutLe16(piece + platform::kStreamHeaderSize + 2 * i, static_cast<WORD>(name[i]));
    const BYTE* out = nullptr;
    size_t length = 0;
    // The link record is the entire stream, so it is encoded as the last piece. Nothing has been
    // sent yet, so a cipher failure can still fall back to the full data.
    if (!Encode(piece, n, true, &out, &length)) return BackupItem(path);
    CommandHeader h;
    h.code = kRemoteFileData;
    h.flags = m_base | kRemoteBlockLast;
    // The checksum covers the bytes as sent, after compression and cipher, while sourceBytes
    // counts them before.
    h.checksum = Crc32Update(0, out, length);
    h.sourceBytes = static_cast<DWORD>(n);
    return SendAgentMessage(m_context.connection, h, out, length) ? 0 : Failed();
  }

  // A failure of the walk: its text goes to the service, and the entry counts.
  int ReportFailure(const CString& path, DWORD error) {
    // This does not set m_failed: the failure hook in RunBackupTransfer turns a nonzero result
    // into walkFailed instead.
    ++m_context.failures;
    AgentMessage(path + u": " + CString(platform::Win32ErrorText(error)).TrimRight());
    return SendErrorText(m_context.connection, error, path) ? 0 : kAgentConnectionFailed;
  }

  bool ConnectionFailed() const { return m_failed; }

 private:
  int SendRecord(DWORD kind, const RemoteEntryRecord& record) {
    m_lastKind = kind;
    const std::vector<BYTE> payload = EncodeRemoteEntry(record);
    if (!SendAgentMessage(m_context.connection, kind, payload)) return Failed();
    return 0;
  }

  int Failed() {
    m_failed = true;
    return kAgentConnectionFailed;
  }

  // One piece in the transfer's mode: where its bytes are and how many.
  bool Encode(const BYTE* piece, size_t size, bool last, const BYTE** out, size_t* length) {
    TransferContext& c = m_context;
    const bool lz = c.compressionCode == kAgentCompressionLz;
    *out = piece;
    *length = size;
    if (lz) {
      // The work table is cleared for each piece, so no piece depends on an earlier one; the
      // restore clears its own before each chunk too.
      std::fill(c.lzWork.begin(), c.lzWork.end(), BYTE{0});
      *length = size == 0 ? 0 : LzCompressBlock(piece, c.lzOut.data(), size, c.lzWork.data());
      *out = c.lzOut.data();
      if (*length != 0 && c.hasCipher) {
        // The size goes in as the room of the output buffer and comes back as the bytes written.
        // Each compressed piece is sealed as a record of its own, so it is always passed as
        // complete.
        size_t sealed = c.cipherOut.size();
        if (!c.cipher.EncryptChunk(c.lzOut.data(), *length, true, c.cipherOut.data(), sealed)) return false;
        *out = c.cipherOut.data();
        *length = sealed;
      }
    } else if (c.hasCipher) {
      size_t sealed = c.cipherOut.size();
      // Without compression the cipher runs on as one stream over the entry's pieces, so it has to
      // be told which piece is the last.
      if (!c.cipher.Encrypt(piece, size, last, c.cipherOut.data(), sealed)) return false;
      *out = c.cipherOut.data();
      *length = sealed;
    }
    return true;
  }

  int SendEntryData(const CString& path, DWORD code) {
    CAgentSocket& socket = m_context.connection;
    CSnapshotSession session;
    session.SetUseOpenFileComponent(m_job.openFile ? 1 : 0);
    if (session.OpenSource(path) != 0) {
      const DWORD error = platform::GetLastError();
      ++m_context.failures;
      AgentMessage(path + u": " + CString(platform::Win32ErrorText(error)).TrimRight());
      if (!SendErrorText(socket, error, path)) return Failed();
      // An empty piece marked last and unreadable ends the entry. Returning 0 keeps the walk
      // going, since only the entry failed and not the connection.
      CommandHeader h;
      h.code = code;
      h.flags = m_base | kRemoteBlockLast | kRemoteBlockUnreadable;
      return SendAgentMessage(socket, h, nullptr, 0) ? 0 : Failed();
    }
    BYTE* piece = m_context.readBuffer.data();
    DWORD crc = 0;
    for (;;) {
      size_t filled = 0;
      bool end = false;
      bool readError = false;
      // Short reads are gathered until the piece is full. A stream of 300000 bytes goes as 131072,
      // 131072 and 37856 source bytes; one of exactly 262144 shows its end only on a third pass,
      // so a piece with no source bytes carries the last mark.
      while (filled < kAgentPieceBytes) {
        const int got = session.ReadStream(piece + filled, static_cast<DWORD>(kAgentPieceBytes - filled));
        if (got < 0) {
          readError = true;
          end = true;
          break;
        }
        if (got == 0) {
          end = true;
          break;
        }
        filled += static_cast<size_t>(got);
      }
      // The error is saved before Encode and the sends can replace it. Bytes read ahead of a
      // failed read are still encoded and sent with the closing piece.
      DWORD error = readError ? platform::GetLastError() : 0;
      const BYTE* out = nullptr;
      size_t length = 0;
      if (!Encode(piece, filled, end, &out, &length)) {
        // The cipher refused its buffers: the entry ends here as unreadable.
        readError = true;
        end = true;
        error = ERROR_INVALID_DATA;
        length = 0;
      }
      if (readError) {
        ++m_context.failures;
        AgentMessage(path + u": " + CString(platform::Win32ErrorText(error)).TrimRight());
        // The error text goes out before the closing piece, while the service still has this entry
        // open.
        if (!SendErrorText(socket, error, path)) return Failed();
      }
      // A stream that gave the cipher too little for a block waits for more;
      // every entry still ends with a piece marked last, so that the service
      // records where its data ends.
      if (length == 0 && !end) continue;
      // The checksum runs over all encoded pieces of the entry, and only the last message carries
      // it; the earlier ones hold 0.
      crc = Crc32Update(crc, out, length);
      CommandHeader h;
      h.code = code;
      h.flags = m_base | (end ? kRemoteBlockLast : 0) | (readError ? kRemoteBlockUnreadable : 0);
      h.checksum = end ? crc : 0;
      h.sourceBytes = static_cast<DWORD>(filled);
      if (!SendAgentMessage(socket, h, out, length)) return Failed();
      if (end) break;
    }
    session.CloseTarget();
    return 0;
  }

  TransferContext& m_context;
  const AgentJobSettings& m_job;
  DWORD m_base = 0;
  DWORD m_lastKind = kEntryKindFolder;
  bool m_failed = false;
};

bool Connect(TransferContext& context, const AgentJobSettings& job) {
  // The host name is tried first and the IP address only if that fails, so after two attempts the
  // last error is the second one's.
  if (!job.destinationHost.IsEmpty() && context.connection.Connect(job.destinationHost, job.port)) return true;
  return !job.destinationIp.IsEmpty() && context.connection.Connect(job.destinationIp, job.port);
}

// Reads until the reference time; the payloads of other messages are read
// and dropped, so that the stream stays in step.
bool ReceiveReferenceTime(TransferContext& context) {
  CAgentSocket& socket = context.connection;
  for (int i = 0; i < kMaxMessagesBefore207; ++i) {
    CommandHeader h;
    if (!ReceiveHeader(socket, &h)) return false;
    if (h.code != kRemotePreviousSetTime) {
      if (!socket.Drain(h.length)) return false;
      continue;
    }
    BYTE time[8] = {};
    // At most 8 bytes are taken and any rest is drained: 12 bytes give a time and 4 dropped bytes,
    // while a 5-byte payload is read whole and counts as time 0.
    const size_t take = std::min<size_t>(h.length, sizeof time);
    if (take != 0 && socket.Receive(time, take) != static_cast<int>(take)) return false;
    if (!socket.Drain(h.length - take)) return false;
    const QWORD value = take == sizeof time ? ReadLe64(time) : 0;
    // A time of 0 leaves referenceTime unset, and the selection then gets no previous set time.
    if (value != 0) context.referenceTime = platform::U64ToFileTime(value);
    return true;
  }
  // Receiving itself did not fail here, so an error is set for the caller's message.
  platform::SetLastError(ERROR_INVALID_DATA);
  return false;
}

}  // namespace

int RunBackupTransfer(WorkerParameter& worker) {
  TransferContext& context = *worker.context;
  const AgentJobSettings& job = *worker.job;
  if (!context.AllocateBuffers()) {
    AgentMessage(u"ERROR: not enough memory for the transfer buffers");
    return -1;
  }
  context.compressionCode = job.compressionCode;
  context.cipherCode = job.cipherCode;
  context.backupKind = job.minorType;
  if (context.cipherCode != 0) {
    const std::u16string& text = job.password.str();
    // The key is the password's UTF-16 bytes, two per unit, so 8 units give 16 bytes; the cipher
    // code decides the key bits.
    context.cipher.SetKey(text.data(), text.size() * 2, CipherKeyBits(context.cipherCode));
    context.cipher.Init();
    context.hasCipher = true;
  }

  RemoteStart start;
  start.majorType = job.majorType;
  start.minorType = job.minorType;
  start.compression = context.compressionCode;
  start.encryptionKind = context.cipherCode;
  start.jobId = job.id;
  start.text1 = job.password;
  start.text2 = job.destinationPaths.empty() ? CString() : job.destinationPaths.front();
  start.text3 = job.name;
  std::vector<BYTE> opening;
  // The opening is built before connecting, so texts that do not fit end the run without a
  // connection being made.
  if (!EncodeBackupOpening(start, &opening)) {
    AgentMessage(u"ERROR: the password, destination and job name do not fit the opening message");
    return -1;
  }
  if (!Connect(context, job)) {
    AgentMessage(u"ERROR: cannot connect to the backup service at " +
                 (job.destinationHost.IsEmpty() ? job.destinationIp : job.destinationHost) + u": " +
                 CString(platform::Win32ErrorText(platform::GetLastError())).TrimRight());
    return -1;
  }
  auto failed = [&] {
    // The error is saved first because TakeRefusal works on the socket and may change it.
    const DWORD error = platform::GetLastError();
    if (const std::optional<DWORD> reason = TakeRefusal(context.connection)) {
      AgentMessage(RefusalLine(*reason));
    } else {
      AgentMessage(u"ERROR: the connection to the backup service failed: " +
                   CString(platform::Win32ErrorText(error)).TrimRight());
    }
    // Closing comes after TakeRefusal, which may still have to read the reason from this
    // connection.
    context.connection.Close();
    return kAgentConnectionFailed;
  };
  if (!SendAgentMessage(context.connection, kRemoteTransferStart, opening)) return failed();
  std::fill(opening.begin(), opening.end(), BYTE{0});
  // Only minor type 2 waits for a reference time, and it must be in before the selection below is
  // filled.
  if (job.minorType == 2 && !ReceiveReferenceTime(context)) return failed();

  SourceSelection selection;
  selection.includeTypes = job.includeTypes;
  selection.excludeTypes = job.excludeTypes;
  // The selection keeps a pointer to this variable, so it has to outlive both walkers.
  FILETIME reference{};
  if (context.referenceTime) {
    reference = *context.referenceTime;
    selection.previousSetTime = &reference;
  }
  const int runMode = job.minorType == 2 ? kWalkModeIncremental : 1;
  {
    // A first walk without a target only counts. It uses the same selection and mode as the real
    // walk, because the totals are sent ahead of the data.
    CSourceWalker counter(selection, nullptr);
    SourceWalkCounts counts;
    for (const CString& path : worker.paths) counter.CountSourceTree(path, runMode, &counts);
    context.filesCounted = counts.fileCount;
    context.foldersCounted = counts.folderCount;
    context.bytesCounted = counts.byteTotal;
  }
  // The first failed send skips the remaining records. The cast in the totals makes the sum of
  // files and folders a 64-bit one.
  if (!SendAgentMessage(context.connection, kRemoteClientName, EncodeNameRecord(job.computerName, worker.letter)) ||
      !SendAgentMessage(context.connection, kRemoteValueList, EncodeValueList(job.destinationPaths)) ||
      !SendAgentMessage(context.connection, kRemoteTotals,
                        EncodeTotals(static_cast<QWORD>(context.filesCounted) + context.foldersCounted,
                                     context.bytesCounted)) ||
      !SendAgentMessage(context.connection, kRemoteComputerEntry,
                        EncodeComputerRecord(job.computerName, job.computerAddress)))
    return failed();

  CBackupSender sender(context, job);
  bool walkFailed = false;
  CSourceWalker walker(selection, &sender);
  walker.SetFailureHook([&](const CString& path, DWORD error) {
    if (sender.ReportFailure(path, error) != 0) walkFailed = true;
  });
  for (const CString& path : worker.paths) {
    walker.BackupSourceTree(path, runMode);
    // The walk's own result is not used; these two flags tell a lost connection from entries that
    // merely could not be read.
    if (sender.ConnectionFailed() || walkFailed) return failed();
  }
  if (!EndBackupTransfer(context.connection)) return failed();
  context.connection.Close();
  // Entries that failed do not stop the transfer from ending normally, so 1 still means that the
  // service acknowledged the end.
  return context.failures == 0 ? 0 : 1;
}
