// The restore data path: an entry's stored bytes in a data volume turned back
// into the file's backup stream and written into the open target. Per set it
// picks the transforms from the set's blocks (own AES stream, own LZ codec,
// the outside components); per entry it pumps the stored bytes chunk by
// chunk, deciphers, decompresses, keeps the CRC-32 of the stored bytes and
// writes through the target's BackupWrite. Every length read from the set is
// checked against the bytes left and the buffers before it is used. One
// object per job run, used by one thread; with more than one worker the
// own codec's chunks of a large entry are deciphered and decompressed on
// worker threads while the calling thread reads ahead and writes them in
// their order, so that the file, the lines and the log are those of one
// worker. The threads start when a set's first large entry needs them.
#pragma once

#include "auxcore/backup/SetFile.h"
#include "common/AesStream.h"
#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CCatalogEntry;
class CSnapshotSession;

// What one entry's transfer left behind; the walk reports it.
struct RestoreStreamContext {
  CSetFile* volume = nullptr;
  const CCatalogEntry* entry = nullptr;  // set: each write call writes the file's percent line
  BYTE blockMode = 0;       // 10 own codec chunks, 6 outside component, 0 neither
  DWORD chunkSize = 65536;  // raw read size and the largest piece of one BackupWrite
  DWORD errorCode = 0;      // 0, 1132 read failed, 1133 write failed
  DWORD transformStatus = 0;  // 1 when a transform failed
  QWORD position = 0;       // next byte of the volume to read
  QWORD bytesRead = 0;      // stored bytes read for the entry
  QWORD bytesWritten = 0;   // plain bytes handed to BackupWrite for the entry
  int lastPercent = 0;
  DWORD crc = 0;            // CRC-32 of the file's stored bytes so far, over all its pieces
};

class CRestoreDataPath {
 public:
  // The own codec's chunks of this engine hold at most a 256 KiB block; a
  // larger chunk header is damage and is not followed.
  static constexpr size_t kMaxChunk = (1u << 20) + 4096;
  static constexpr size_t kMaxPlainChunk = 1u << 20;

  CRestoreDataPath(CJobLog* log, platform::FileHandle* statusFile);
  ~CRestoreDataPath();
  // Workers for the block transforms: 1 the calling thread alone; 0 (or
  // less) the cores the process may use. Takes effect at the next SetUpSet.
  void SetWorkers(long workers);
  // The workers the job setting gives: itself, or for 0 the cores of
  // sched_getaffinity.
  static unsigned WorkersFor(long setting);
  unsigned Workers() const { return m_workers; }
  CRestoreDataPath(const CRestoreDataPath&) = delete;
  CRestoreDataPath& operator=(const CRestoreDataPath&) = delete;

  // Chooses the transforms from the SSET's encryption kind and the ESET's
  // compression marker and keys the own cipher from the set's password.
  void SetUpSet(WORD encryptionKind, WORD compression, const CString& password);

  // The transforms `other` was last set up with, for a copy of the path
  // that works beside it (a worker of the walk's file pool).
  void SetUpLike(const CRestoreDataPath& other);
  // Log lines go to `lines`, in the order written, instead of the job's log
  // (a worker's lines are written by the walk in the files' order).
  void CaptureLog(std::vector<std::pair<CString, DWORD>>* lines) { m_capture = lines; }
  // A line straight into the job's log.
  void WriteToJobLog(const CString& text, DWORD error) {
    if (m_log) m_log->WriteLine(text, error);
  }
  // Called before each line goes to the job's log.
  void SetBeforeLog(std::function<void()> hook) { m_beforeLog = std::move(hook); }

  // A new file starts: its cipher stream begins with a salt again and its CRC at 0.
  void BeginFile();
  // Pumps one piece of `storedSize` bytes starting at `position` of the
  // volume through the transforms into the writer. Results in Context().
  void PumpStream(CSetFile& volume, const CCatalogEntry* entry, QWORD position, QWORD storedSize,
                  CSnapshotSession& writer);

  // PumpStream over an entry's stored bytes read into memory beforehand
  // (ReadStored), with the same pieces, transforms, results and lines.
  void PumpMemory(const CCatalogEntry* entry, const BYTE* stored, QWORD storedSize, CSnapshotSession& writer);
  // Threads that decode the chunks beside the calling thread, in place of
  // the workers' count.
  void SetDecodeThreads(unsigned threads) { m_decodeThreads = threads; }
  // Reads `count` stored bytes at `offset` of the volume for PumpMemory;
  // false when they cannot be read (nothing is reported: the caller goes
  // the volume's way, which reports it).
  bool ReadStored(CSetFile& volume, QWORD offset, BYTE* buffer, size_t count) {
    return ReadVolume(volume, offset, buffer, count);
  }

  // The file's data has all been pumped: the cipher stream gives up the
  // block it held back for the padding. False when that block does not
  // decipher or cannot be written.
  bool EndFile(CSnapshotSession& writer);

  // The read half: one whole codec chunk in block mode 10, else at most the
  // chunk size; answers the bytes read, 0 on a failure (error code 1132).
  size_t ReadDataPiece(BYTE* buffer, QWORD& remaining);
  // The write half: deciphers, decompresses and writes one call's data.
  void RestoreWriteCallback(BYTE* buffer, size_t length, bool last, CSnapshotSession& writer);

  RestoreStreamContext& Context() { return m_context; }
  // The set needs a component this system does not have.
  bool NeedsMissingComponent() const { return m_missingComponent; }
  bool Enciphered() const { return m_cipher != nullptr; }

 private:
  void Write(const BYTE* data, size_t length, CSnapshotSession& writer);
  // The pipelined form of PumpStream for the own codec's chunks.
  void PumpChunksInParallel(QWORD storedSize, CSnapshotSession& writer);
  // ReadDataPiece without its failure's effects, which the caller applies
  // in the data's order: *failure 0, 1 read failed (lastError), 2 damage.
  // checksum: the piece joins the file's CRC here (else its caller's).
  size_t ReadPiece(BYTE* buffer, QWORD& remaining, int* failure, DWORD* lastError, bool checksum = true);
  // ReadPiece of a large entry's chunks without the window: each chunk is
  // read straight into `buffer` (kChunkHeaderMax bytes more than a chunk
  // holds) together with the next chunk's header, kept in m_ahead. Any
  // read that fails goes through ReadPiece, so its effects are the same.
  size_t ReadChunkAhead(BYTE* buffer, QWORD& remaining, int* failure, DWORD* lastError);
  static constexpr size_t kChunkHeaderMax = 9;
  // The decode threads' form: reads the chunk's first kChunkHeaderMax bytes
  // (at most) into `buffer` and answers its length; *whole false: its rest,
  // from *bodyAt of the volume, is for a decode thread to read. A read that
  // fails goes through ReadPiece.
  size_t ReadChunkHeader(BYTE* buffer, QWORD& remaining, int* failure, DWORD* lastError, bool* whole,
                         QWORD* bodyAt);
  void StartPool();
  void StopPool();
  struct Pool;
  void Fail(const char16_t* text);
  void Log(const CString& text, DWORD error);
  // The piece's bytes: from memory in PumpMemory, else from the volume.
  bool ReadData(QWORD offset, BYTE* buffer, size_t count);
  void PumpPieces(QWORD storedSize, CSnapshotSession& writer);
  // Reads through a window that runs ahead of the data: the small files of
  // a set lie one after the other, so many pieces cost one read. The window
  // belongs to one opening of a volume file (CSetFile::Identity): a volume
  // object closed and opened on the next volume never serves the old bytes.
  bool ReadVolume(CSetFile& volume, QWORD offset, BYTE* buffer, size_t count);

  CJobLog* m_log;
  platform::FileHandle* m_status;
  RestoreStreamContext m_context;
  std::unique_ptr<CAesStream> m_cipher;
  std::vector<BYTE> m_password;  // the key material: the password's UTF-16LE bytes
  int m_keyBits = 0;
  bool m_missingComponent = false;
  // Left uninitialised, so that their pages become resident only as they
  // are used: each is sized for the largest chunk a set may hold, while the
  // chunks of this engine's sets hold a 256 KiB block.
  struct UntouchedBytes {
    std::unique_ptr<BYTE[]> bytes;
    size_t length = 0;
    void Resize(size_t n) {
      if (n == length) return;
      bytes.reset(new BYTE[n]);
      length = n;
    }
    BYTE* data() const { return bytes.get(); }
    size_t size() const { return length; }
  };
  UntouchedBytes m_transfer;
  UntouchedBytes m_decrypted;
  std::vector<BYTE> m_lzWork;
  UntouchedBytes m_lzOut;
  std::vector<BYTE> m_window;     // storage of the window
  BYTE* m_windowData = nullptr;  // its bytes, placed in the storage for the kernel's copy
  size_t m_windowLength = 0;
  std::uint64_t m_windowVolume = 0;  // Identity() of the volume read; 0: the window holds nothing
  QWORD m_windowStart = 0;
  QWORD m_volumeSize = 0;
  unsigned m_workers = 1;
  std::unique_ptr<Pool> m_pool;
  // What SetUpSet was last given, for SetUpLike.
  WORD m_setEncryption = 0;
  WORD m_setCompression = 0;
  CString m_setPassword;
  std::vector<std::pair<CString, DWORD>>* m_capture = nullptr;
  std::function<void()> m_beforeLog;
  const BYTE* m_memory = nullptr;  // PumpMemory's stored bytes
  QWORD m_memorySize = 0;
  unsigned m_decodeThreads = 0;  // 0: as the workers say
  BYTE m_ahead[kChunkHeaderMax] = {};  // the next chunk's first bytes, read with the chunk before
  size_t m_aheadLength = 0;
  QWORD m_aheadAt = 0;  // their place in the volume
  std::uint64_t m_aheadVolume = 0;  // and its opening (CSetFile::Identity)
};
