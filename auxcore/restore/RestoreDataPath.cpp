#include "auxcore/restore/RestoreDataPath.h"

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SnapshotSession.h"
#include "common/Crc32.h"
#include "common/LzCodec.h"
#include "platform/core/Errors.h"


#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr WORD kEncryptionComponent128 = 128;
constexpr WORD kEncryptionComponent192 = 192;
constexpr WORD kEncryptionComponent256 = 256;
// "Class not registered": the outside components are not part of this system.
constexpr DWORD kClassNotRegistered = 0x80040154u;

// The kernel copies from the page cache fastest into a buffer that stands
// at the same place within a page as the file's bytes (about 1.6 GB/s
// against 9 on a buffer 16 bytes past a page): reads go to the place of
// `storage` (kPlaceSlack bytes longer than what it holds) that matches the
// volume offset they start at.
constexpr size_t kPage = 4096;
constexpr size_t kPlaceSlack = 2 * kPage;
BYTE* PlaceIn(BYTE* storage, std::uint64_t offset) {
  const auto address = reinterpret_cast<std::uintptr_t>(storage);
  const std::uintptr_t aligned = (address + kPage - 1) & ~static_cast<std::uintptr_t>(kPage - 1);
  return storage + (aligned - address) + static_cast<size_t>(offset % kPage);
}
BYTE* PlaceFor(std::vector<BYTE>& storage, std::uint64_t offset) { return PlaceIn(storage.data(), offset); }

int OwnCipherBits(WORD kind) {
  switch (kind) {
    case kEncryptionAes128: return 128;
    case kEncryptionAes192: return 192;
    case kEncryptionAes256: return 256;
    default: return 0;
  }
}

}  // namespace

// The workers and the ring of chunks in flight. A slot goes free -> queued
// (read, waiting for a worker) -> done (decoded), and is taken back by the
// calling thread in the order of the chunks.
struct CRestoreDataPath::Pool {
  // A ring buffer left uninitialised: the allocator maps a large one afresh,
  // so its pages become resident only as chunks are written into them, and
  // a ring sized for the largest chunk costs what the chunks use. (A member
  // of the pool, which other files name, so not one of this file's own.)
  struct UntouchedBuffer {
    std::unique_ptr<BYTE[]> bytes;
    size_t size = 0;
    void Allocate(size_t n) {
      bytes.reset(new BYTE[n]);
      size = n;
    }
    BYTE* data() const { return bytes.get(); }
  };
  struct Slot {
    UntouchedBuffer in;
    BYTE* chunk = nullptr;  // where in `in` the chunk was read (PlaceFor)
    size_t inLength = 0;
    UntouchedBuffer out;
    size_t outLength = 0;
    bool ok = false;
    bool done = false;
    QWORD bytesRead = 0;  // of the entry once this chunk was read
    DWORD crc = 0;        // of the chunk's stored bytes, by the worker
    int readFailure = 0;  // set on the slot after the last chunk read: its read failed
    DWORD lastError = 0;
    // False: the worker reads the chunk's rest, bodyLength bytes at bodyAt
    // of the volume, to chunk + (inLength - bodyLength).
    bool whole = true;
    QWORD bodyAt = 0;
    size_t bodyLength = 0;
    QWORD positionBefore = 0, bytesBefore = 0;  // the entry's, before this chunk
  };
  struct Worker {
    // Its own opening of the volume read, while an entry is pumped.
    std::unique_ptr<CSetFile> volume = std::make_unique<CSetFile>();
    std::unique_ptr<CAesStream> cipher;
    // Untouched too: a chunk of a 256 KiB block uses a quarter of it.
    UntouchedBuffer decrypted;
    std::vector<BYTE> lzWork;
    std::thread thread;
  };

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<size_t> queue;
  std::vector<Slot> slots;
  std::vector<Worker> workers;
  bool stop = false;
};

CRestoreDataPath::CRestoreDataPath(CJobLog* log, platform::FileHandle* statusFile) : m_log(log), m_status(statusFile) {}

CRestoreDataPath::~CRestoreDataPath() { StopPool(); }

unsigned CRestoreDataPath::WorkersFor(long setting) {
  return static_cast<unsigned>(ResolveWorkerCount(static_cast<LONG>(setting)));
}

void CRestoreDataPath::SetWorkers(long workers) { m_workers = WorkersFor(workers); }

void CRestoreDataPath::StopPool() {
  if (!m_pool) return;
  {
    std::lock_guard<std::mutex> lock(m_pool->mutex);
    m_pool->stop = true;
  }
  m_pool->work.notify_all();
  for (auto& worker : m_pool->workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  m_pool.reset();
}

void CRestoreDataPath::StartPool() {
  StopPool();
  // Only the own codec's chunks stand alone; one worker is the calling thread.
  // One thread writes what they decode: past a few workers none would be
  // busy, and each costs its buffers (the ring holds 2 MiB a chunk).
  const unsigned workers = m_decodeThreads != 0 ? m_decodeThreads : m_workers > 1 ? std::min(m_workers, 8u) : 0;
  if (workers == 0 || m_context.blockMode != 10 || m_missingComponent) return;
  auto pool = std::make_unique<Pool>();
  pool->slots.resize(static_cast<size_t>(workers) + 2);
  for (auto& slot : pool->slots) {
    // Room for the next chunk's header, read with each chunk (ReadChunkAhead).
    slot.in.Allocate(kMaxChunk + kPlaceSlack + kChunkHeaderMax);
    slot.out.Allocate(kMaxPlainChunk);
  }
  pool->workers.resize(workers);
  for (auto& worker : pool->workers) {
    if (m_keyBits != 0) {
      worker.cipher = std::make_unique<CAesStream>();
      worker.decrypted.Allocate(kMaxChunk + 2 * CAesStream::kBlockLength);
    }
    worker.lzWork.assign(kLzWorkMemorySize, 0);
  }
  Pool* p = pool.get();
  const std::vector<BYTE> password = m_password;
  const int bits = m_keyBits;
  for (auto& worker : pool->workers) {
    Pool::Worker* w = &worker;
    worker.thread = std::thread([p, w, password, bits] {
      for (;;) {
        size_t index = 0;
        {
          std::unique_lock<std::mutex> lock(p->mutex);
          p->work.wait(lock, [&] { return p->stop || !p->queue.empty(); });
          if (p->stop) return;
          index = p->queue.front();
          p->queue.pop_front();
        }
        Pool::Slot& slot = p->slots[index];
        if (!slot.whole &&
            !w->volume->ReadAt(slot.bodyAt, slot.chunk + (slot.inLength - slot.bodyLength), slot.bodyLength)) {
          const DWORD error = platform::GetLastError();
          {
            std::lock_guard<std::mutex> lock(p->mutex);
            slot.readFailure = 1;
            slot.lastError = error;
            slot.done = true;
          }
          p->finished.notify_all();
          continue;
        }
        const BYTE* chunk = slot.chunk;
        size_t chunkLength = slot.inLength;
        const DWORD crc = Crc32Update(0, slot.chunk, slot.inLength);
        bool ok = true;
        if (w->cipher) {
          // Each chunk carries its own salt: a fresh stream per chunk.
          w->cipher->Reset();
          w->cipher->SetKey(password.data(), password.size(), bits);
          size_t out = w->decrypted.size;
          ok = w->cipher->DecryptChunk(slot.chunk, slot.inLength, true, w->decrypted.data(), out);
          chunk = w->decrypted.data();
          chunkLength = out;
        }
        size_t plain = 0;
        if (ok && chunkLength != 0)
          plain = LzDecompressBlock(chunk, chunkLength, slot.out.data(), slot.out.size, w->lzWork.data());
        {
          std::lock_guard<std::mutex> lock(p->mutex);
          slot.ok = ok && plain != 0;
          slot.outLength = plain;
          slot.crc = crc;
          slot.done = true;
        }
        p->finished.notify_all();
      }
    });
  }
  m_pool = std::move(pool);
}

void CRestoreDataPath::SetUpLike(const CRestoreDataPath& other) {
  SetUpSet(other.m_setEncryption, other.m_setCompression, other.m_setPassword);
}

void CRestoreDataPath::SetUpSet(WORD encryptionKind, WORD compression, const CString& password) {
  m_setEncryption = encryptionKind;
  m_setCompression = compression;
  m_setPassword = password;
  m_cipher.reset();
  m_windowVolume = 0;
  m_missingComponent = false;
  m_context.blockMode = 0;
  m_transfer.Resize(kMaxChunk + kPlaceSlack);

  if (encryptionKind == kEncryptionComponent128 || encryptionKind == kEncryptionComponent192 ||
      encryptionKind == kEncryptionComponent256 || compression == kCompressionComponent) {
    m_missingComponent = true;
    CString line;
    line.Format(u"Error %08x: %s\n", kClassNotRegistered, u"Class not registered");
    Log(line, 0);
  }
  if (compression == kCompressionComponent) m_context.blockMode = 6;

  m_keyBits = OwnCipherBits(encryptionKind);
  if (m_keyBits != 0) {
    // Every own-cipher set is keyed from the password's full UTF-16LE bytes,
    // as the backup keys it, whatever its compression marker.
    m_password.clear();
    for (const char16_t ch : password.str()) {
      m_password.push_back(static_cast<BYTE>(ch & 0xFF));
      m_password.push_back(static_cast<BYTE>(ch >> 8));
    }
    m_cipher = std::make_unique<CAesStream>();
    m_decrypted.Resize(kMaxChunk + 2 * CAesStream::kBlockLength);
  }
  if (compression == kCompressionLz) {
    m_context.blockMode = 10;
    m_lzWork.assign(kLzWorkMemorySize, 0);
    m_lzOut.Resize(kMaxPlainChunk);
  }
  BeginFile();
  // The threads and their ring start with the first entry that needs them.
  StopPool();
}

void CRestoreDataPath::BeginFile() {
  m_context.crc = 0;
  if (m_cipher) {
    m_cipher->Reset();
    m_cipher->SetKey(m_password.data(), m_password.size(), m_keyBits);
  }
}

void CRestoreDataPath::PumpStream(CSetFile& volume, const CCatalogEntry* entry, QWORD position, QWORD storedSize,
                                  CSnapshotSession& writer) {
  m_context.volume = &volume;
  m_context.entry = entry;
  m_context.chunkSize = 65536;
  m_context.errorCode = 0;
  m_context.transformStatus = 0;
  m_context.position = position;
  m_context.bytesRead = 0;
  m_context.bytesWritten = 0;
  m_context.lastPercent = 0;
  m_aheadLength = 0;
  if (m_missingComponent) {
    // Its data cannot be decoded here; the entry is reported as not restored.
    m_context.transformStatus = 1;
    return;
  }
  // A large entry of the own codec goes through the workers; a small one
  // is not worth the hand-over.
  if (!m_pool && storedSize > 2 * 65536) StartPool();
  if (m_pool && storedSize > 2 * 65536) {
    PumpChunksInParallel(storedSize, writer);
    return;
  }
  PumpPieces(storedSize, writer);
}

void CRestoreDataPath::PumpMemory(const CCatalogEntry* entry, const BYTE* stored, QWORD storedSize,
                                  CSnapshotSession& writer) {
  m_context.volume = nullptr;
  m_context.entry = entry;
  m_context.chunkSize = 65536;
  m_context.errorCode = 0;
  m_context.transformStatus = 0;
  m_context.position = 0;
  m_context.bytesRead = 0;
  m_context.bytesWritten = 0;
  m_context.lastPercent = 0;
  if (m_missingComponent) {
    m_context.transformStatus = 1;
    return;
  }
  m_memory = stored;
  m_memorySize = storedSize;
  PumpPieces(storedSize, writer);
  m_memory = nullptr;
  m_memorySize = 0;
}

void CRestoreDataPath::PumpPieces(QWORD storedSize, CSnapshotSession& writer) {
  QWORD remaining = storedSize;
  for (;;) {
    BYTE* const buffer = PlaceIn(m_transfer.data(), m_context.position);
    const size_t n = ReadDataPiece(buffer, remaining);
    if (n == 0) {
      if (m_context.errorCode == 0) m_context.errorCode = 1132;
      return;
    }
    const bool last = remaining == 0;
    RestoreWriteCallback(buffer, n, last, writer);
    if (last) return;
  }
}

size_t CRestoreDataPath::ReadDataPiece(BYTE* buffer, QWORD& remaining) {
  int failure = 0;
  DWORD lastError = 0;
  const size_t n = ReadPiece(buffer, remaining, &failure, &lastError);
  // A volume that ends inside the entry's data fails here too.
  if (failure == 1) Log(u"Read file error!", lastError);
  if (failure != 0) m_context.errorCode = 1132;
  return n;
}

size_t CRestoreDataPath::ReadPiece(BYTE* buffer, QWORD& remaining, int* failure, DWORD* lastError, bool checksum) {
  size_t n = 0;
  *failure = 0;
  if (remaining == 0) return 0;
  if (m_context.blockMode == 10) {
    if (!ReadData(m_context.position, buffer, 1)) goto readFailed;
    {
      const size_t header = LzChunkHeaderLength(buffer[0]);
      if (remaining < header || !ReadData(m_context.position + 1, buffer + 1, header - 1)) goto readFailed;
      n = LzChunkLength(buffer);
      // A chunk that claims more than the entry has left, or more than any
      // chunk of this engine holds, is damage: stop before reading it.
      if (n <= header || n > remaining || n > kMaxChunk) {
        *failure = 2;
        return 0;
      }
      if (!ReadData(m_context.position + header, buffer + header, n - header)) goto readFailed;
    }
  } else {
    n = static_cast<size_t>(std::min<QWORD>(remaining, m_context.chunkSize));
    if (!ReadData(m_context.position, buffer, n)) goto readFailed;
  }
  m_context.position += n;
  remaining -= n;
  m_context.bytesRead += n;
  if (checksum) m_context.crc = Crc32Update(m_context.crc, buffer, n);
  return n;

readFailed:
  *failure = 1;
  *lastError = platform::GetLastError();
  return 0;
}

size_t CRestoreDataPath::ReadChunkAhead(BYTE* buffer, QWORD& remaining, int* failure, DWORD* lastError) {
  *failure = 0;
  if (remaining == 0) return 0;
  CSetFile& volume = *m_context.volume;
  const QWORD at = m_context.position;
  // The first chunk's header (or one after a read that went the window's way).
  if (m_aheadLength == 0 || m_aheadAt != at || m_aheadVolume != volume.Identity() || volume.Identity() == 0) {
    m_aheadLength = 0;
    const size_t want = static_cast<size_t>(std::min<QWORD>(kChunkHeaderMax, remaining));
    if (!volume.ReadAt(at, m_ahead, want)) return ReadPiece(buffer, remaining, failure, lastError, false);
    m_aheadLength = want;
    m_aheadAt = at;
    m_aheadVolume = volume.Identity();
  }
  const size_t header = LzChunkHeaderLength(m_ahead[0]);
  // Too few bytes for the header: the window's way says what failed.
  if (header > m_aheadLength) {
    m_aheadLength = 0;
    return ReadPiece(buffer, remaining, failure, lastError, false);
  }
  std::memcpy(buffer, m_ahead, header);
  const size_t n = LzChunkLength(buffer);
  // As ReadPiece: a chunk longer than the entry's rest or any chunk is damage.
  if (n <= header || n > remaining || n > kMaxChunk) {
    *failure = 2;
    return 0;
  }
  // The chunk and the next one's header in one read, straight into the
  // slot; a read that fails goes the window's way again, which fails (or
  // not) as the one-thread path does at this chunk.
  const size_t ahead = static_cast<size_t>(std::min<QWORD>(kChunkHeaderMax, remaining - n));
  if (!volume.ReadAt(at + header, buffer + header, n - header + ahead)) {
    m_aheadLength = 0;
    return ReadPiece(buffer, remaining, failure, lastError, false);
  }
  std::memcpy(m_ahead, buffer + n, ahead);
  m_aheadLength = ahead;
  m_aheadAt = at + n;
  m_context.position += n;
  remaining -= n;
  m_context.bytesRead += n;
  return n;
}

size_t CRestoreDataPath::ReadChunkHeader(BYTE* buffer, QWORD& remaining, int* failure, DWORD* lastError,
                                         bool* whole, QWORD* bodyAt) {
  *failure = 0;
  *whole = true;
  if (remaining == 0) return 0;
  const QWORD at = m_context.position;
  const size_t want = static_cast<size_t>(std::min<QWORD>(kChunkHeaderMax, remaining));
  // A header that does not read whole goes the window's way, which says what failed.
  if (!m_context.volume->ReadAt(at, buffer, want) || LzChunkHeaderLength(buffer[0]) > want)
    return ReadPiece(buffer, remaining, failure, lastError, false);
  const size_t header = LzChunkHeaderLength(buffer[0]);
  const size_t n = LzChunkLength(buffer);
  // As ReadPiece: a chunk longer than the entry's rest or any chunk is damage.
  if (n <= header || n > remaining || n > kMaxChunk) {
    *failure = 2;
    return 0;
  }
  *whole = n <= want;
  *bodyAt = at + want;
  m_context.position += n;
  remaining -= n;
  m_context.bytesRead += n;
  return n;
}

bool CRestoreDataPath::ReadData(QWORD offset, BYTE* buffer, size_t count) {
  if (m_context.volume) return ReadVolume(*m_context.volume, offset, buffer, count);
  // Only the bytes read beforehand: a piece that claims more fails as a
  // volume cut short does.
  if (!m_memory || offset > m_memorySize || count > m_memorySize - offset) {
    platform::SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  if (count != 0) std::memcpy(buffer, m_memory + offset, count);
  return true;
}

bool CRestoreDataPath::ReadVolume(CSetFile& volume, QWORD offset, BYTE* buffer, size_t count) {
  constexpr size_t kWindow = 1u << 20;
  if (count == 0) return true;
  const std::uint64_t identity = volume.Identity();
  if (identity != 0 && m_windowVolume == identity && offset >= m_windowStart && offset - m_windowStart <= m_windowLength &&
      count <= m_windowLength - (offset - m_windowStart)) {
    std::memcpy(buffer, m_windowData + (offset - m_windowStart), count);
    return true;
  }
  // Large pieces, and anything the window cannot hold whole, are read as
  // they are, so that a volume cut short fails just as it did.
  if (identity == 0) return volume.ReadAt(offset, buffer, count);
  if (m_windowVolume != identity) {
    m_volumeSize = volume.Size();
    m_windowVolume = identity;
    m_windowLength = 0;
  }
  if (count >= kWindow / 4 || offset >= m_volumeSize || count > m_volumeSize - offset)
    return volume.ReadAt(offset, buffer, count);
  if (m_window.size() < kWindow + kPlaceSlack) m_window.resize(kWindow + kPlaceSlack);
  m_windowData = PlaceFor(m_window, offset);
  m_windowLength = static_cast<size_t>(std::min<QWORD>(kWindow, m_volumeSize - offset));
  if (!volume.ReadAt(offset, m_windowData, m_windowLength)) {
    m_windowLength = 0;
    return volume.ReadAt(offset, buffer, count);
  }
  m_windowStart = offset;
  std::memcpy(buffer, m_windowData, count);
  return true;
}

void CRestoreDataPath::RestoreWriteCallback(BYTE* buffer, size_t length, bool last, CSnapshotSession& writer) {
  const bool final = length == 0 || last;
  if (m_context.blockMode == 10) {
    const BYTE* chunk = buffer;
    size_t chunkLength = length;
    if (m_cipher) {
      size_t out = m_decrypted.size();
      if (!m_cipher->DecryptChunk(buffer, length, true, m_decrypted.data(), out)) {
        Fail(u"Unknown error");
        return;
      }
      chunk = m_decrypted.data();
      chunkLength = out;
    }
    const size_t plain = chunkLength == 0 ? 0
                                          : LzDecompressBlock(chunk, chunkLength, m_lzOut.data(), m_lzOut.size(),
                                                              m_lzWork.data());
    if (plain == 0) {
      Fail(u"Unknown error");
      return;
    }
    Write(m_lzOut.data(), plain, writer);
  } else if (m_cipher) {
    // One cipher stream runs over all pieces of a file, also across volumes:
    // only the file's end (EndFile) is the stream's final call.
    size_t out = m_decrypted.size();
    if (!m_cipher->Decrypt(buffer, length, length == 0 && final, m_decrypted.data(), out)) {
      Fail(u"Unknown error");
      return;
    }
    if (out != 0) Write(m_decrypted.data(), out, writer);
  } else {
    Write(buffer, length, writer);
  }
  if (m_context.entry && m_status) {
    WritePercentLine(*m_status, static_cast<std::int64_t>(m_context.entry->GetStoredSize()),
                     static_cast<std::int64_t>(m_context.bytesRead), &m_context.lastPercent);
    // A file of many chunks shows its progress as it goes.
    if (!last) CStatusLineBatch::FlushCurrent();
  }
}

void CRestoreDataPath::PumpChunksInParallel(QWORD storedSize, CSnapshotSession& writer) {
  Pool& p = *m_pool;
  const size_t ring = p.slots.size();
  QWORD remaining = storedSize;
  std::uint64_t read = 0, taken = 0;
  bool readEnded = false;
  // The decode threads read the chunks' bytes, each from its own opening of
  // the volume, so that this thread, which writes the file, reads only
  // their headers; without the openings it reads the chunks itself.
  bool theyRead = m_context.volume != nullptr && m_context.volume->Identity() != 0;
  for (auto& worker : p.workers) theyRead = theyRead && worker.volume->OpenSameFile(*m_context.volume);
  // Before it returns: no chunk left with a thread, nor an opening kept.
  struct Settle {
    Pool& p;
    const std::uint64_t& taken;
    const std::uint64_t& read;
    size_t ring;
    ~Settle() {
      {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.finished.wait(lock, [&] {
          for (std::uint64_t i = taken; i < read; ++i)
            if (!p.slots[i % ring].done) return false;
          return true;
        });
      }
      for (auto& worker : p.workers) worker.volume->Close();
    }
  } settle{p, taken, read, ring};
  for (;;) {
    // Read ahead while a slot is free; the reads, the CRC and the volume
    // stay on this thread, in order.
    while (!readEnded && read - taken < ring) {
      Pool::Slot& slot = p.slots[read % ring];
      int failure = 0;
      DWORD lastError = 0;
      // The chunk's checksum comes from its worker and joins the file's in order.
      slot.chunk = PlaceIn(slot.in.data(), m_context.position);
      slot.positionBefore = m_context.position;
      slot.bytesBefore = m_context.bytesRead;
      slot.whole = true;
      QWORD bodyAt = 0;
      const size_t n = theyRead ? ReadChunkHeader(slot.chunk, remaining, &failure, &lastError, &slot.whole, &bodyAt)
                                : ReadChunkAhead(slot.chunk, remaining, &failure, &lastError);
      if (n == 0) {
        // Its effects come when the chunks before it have been written.
        slot.readFailure = failure != 0 ? failure : 3;
        slot.lastError = lastError;
        slot.done = true;
        ++read;
        readEnded = true;
        break;
      }
      slot.inLength = n;
      slot.bodyAt = bodyAt;
      slot.bodyLength = slot.whole ? 0 : static_cast<size_t>(n - (bodyAt - slot.positionBefore));
      slot.bytesRead = m_context.bytesRead;
      slot.readFailure = 0;
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        slot.done = false;
        p.queue.push_back(read % ring);
      }
      p.work.notify_one();
      ++read;
      if (remaining == 0) readEnded = true;
    }
    if (taken == read) return;
    Pool::Slot& slot = p.slots[taken % ring];
    {
      std::unique_lock<std::mutex> lock(p.mutex);
      p.finished.wait(lock, [&] { return slot.done; });
    }
    ++taken;
    if (slot.readFailure == 0) m_context.crc = Crc32Combine(m_context.crc, slot.crc, slot.inLength);
    if (slot.readFailure != 0) {
      // A chunk its thread could not read counts as not read, as when this
      // thread's own read fails.
      m_context.position = slot.positionBefore;
      m_context.bytesRead = slot.bytesBefore;
      // As the one-worker loop ends at a read that gives nothing.
      if (slot.readFailure == 1) Log(u"Read file error!", slot.lastError);
      if (slot.readFailure <= 2 || m_context.errorCode == 0) m_context.errorCode = 1132;
      return;
    }
    const bool last = remaining == 0 && taken == read;
    if (!slot.ok) {
      // As the one-worker callback: the failed chunk writes no percent line.
      Fail(u"Unknown error");
      continue;
    }
    Write(slot.out.data(), slot.outLength, writer);
    if (m_context.entry && m_status) {
      WritePercentLine(*m_status, static_cast<std::int64_t>(m_context.entry->GetStoredSize()),
                       static_cast<std::int64_t>(slot.bytesRead), &m_context.lastPercent);
      if (!last) CStatusLineBatch::FlushCurrent();
    }
    if (last) return;
  }
}

bool CRestoreDataPath::EndFile(CSnapshotSession& writer) {
  if (!m_cipher || m_context.blockMode == 10 || m_missingComponent) return true;
  m_context.errorCode = 0;
  m_context.transformStatus = 0;
  m_context.entry = nullptr;
  RestoreWriteCallback(m_transfer.data(), 0, true, writer);
  return m_context.errorCode == 0 && m_context.transformStatus == 0;
}

void CRestoreDataPath::Write(const BYTE* data, size_t length, CSnapshotSession& writer) {
  // A decoded chunk goes out in one write: pieces of 64 KiB made four calls
  // of a 256 KiB chunk, and the page cache takes larger writes in larger
  // folios.
  constexpr size_t kPiece = kMaxPlainChunk;
  for (size_t done = 0; done < length;) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(length - done, kPiece));
    if (writer.WriteStream(data + done, piece) != 0) m_context.errorCode = 1133;
    done += piece;
  }
  m_context.bytesWritten += length;
}

void CRestoreDataPath::Log(const CString& text, DWORD error) {
  if (m_capture) {
    m_capture->emplace_back(text, error);
    return;
  }
  if (!m_log) return;
  if (m_beforeLog) m_beforeLog();
  m_log->WriteLine(text, error);
}

void CRestoreDataPath::Fail(const char16_t* text) {
  Log(text, 0);
  m_context.transformStatus = 1;
}
