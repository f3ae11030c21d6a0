#include "auxcore/backup/BackupPipeline.h"

#include "auxcore/backup/BackupFileData.h"
#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SnapshotSession.h"
#include "common/AesStream.h"
#include "common/ConsoleUser.h"
#include "common/Crc32.h"
#include "platform/core/Errors.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/identity/Impersonation.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "platform/snapshot/VolumeSnapshot.h"
#include "platform/streams/ExtendedAttributes.h"
#include "resources/auxcore/AuxcoreStrings.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

// An item below this size is taken in a run with others.
constexpr std::uint64_t kSmallItemBytes = 65536;
// A file at least this large is read with the kernel told so: a larger
// read-ahead window.
constexpr std::uint64_t kSequentialBytes = 1u << 20;
constexpr DWORD kAttributeReparsePoint = 0x400;
// Encoded bytes waiting for the writer (or out for encoding), per worker, and
// at most: the one writer drains them at its own pace, so more workers need
// no more room to keep it busy; every MiB of it is resident.
constexpr size_t kBytesPerWorker = 2u << 20;
constexpr size_t kMaxBudgetBytes = 4u << 20;
// How far the walk may run ahead of the writer: steps (bookings, items,
// report lines) and items.
constexpr size_t kMaxSteps = 2048;
constexpr size_t kItemsPerWorker = 64;
// The walk hands its steps over in groups, one lock for each.
constexpr size_t kWalkBatch = 16;
// One writer takes what the workers encode, within the one budget above:
// past this many the workers only wait for it, each with about 1 MiB of
// codec buffers resident.
constexpr int kMaxWorkers = 16;
// Small items a worker takes at one lock.
constexpr size_t kSmallItemsAtOnce = 8;
// A file at least this large has its blocks encoded by several workers
// (not under AES alone, whose blocks chain one into the next).
constexpr std::uint64_t kSplitBytes = 4u << 20;

// A block's bytes between the stages are handed on, not copied: a block
// that fills most of a stage's buffer takes that buffer along, and the
// stage takes another from its pool. The pools keep a few freed buffers
// for reuse, so a large file does not allocate (and fault in) a buffer per
// block; what they keep beyond the blocks in flight is bounded.
class BlockBufferPool {
 public:
  explicit BlockBufferPool(size_t bytes, size_t place = 0) : m_bytes(bytes), m_place(place) {}
  size_t Bytes() const { return m_bytes; }
  // How many freed buffers are kept; room for them is made here, so that
  // giving one back never allocates.
  void SetKept(size_t kept) {
    m_free.reserve(kept);
    m_kept = kept;
  }
  // A buffer of Bytes(), or null when there is no memory for one.
  PageBuffer Take() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_free.empty()) {
        PageBuffer b = std::move(m_free.back());
        m_free.pop_back();
        return b;
      }
    }
    return NewPageBuffer(m_bytes, m_place);
  }
  void Give(PageBuffer b) noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_free.size() < m_kept) m_free.push_back(std::move(b));
  }

 private:
  std::mutex m_lock;
  std::vector<PageBuffer> m_free;
  size_t m_bytes = 0;
  size_t m_place = 0;
  size_t m_kept = 0;
};

// The stored (or raw) bytes of one block: a pooled buffer taken over whole,
// or a copy of their own.
class BlockBytes {
 public:
  BlockBytes() = default;
  BlockBytes(BlockBytes&& o) noexcept
      : m_pooled(std::move(o.m_pooled)), m_pool(o.m_pool), m_size(o.m_size), m_copy(std::move(o.m_copy)) {
    o.m_pool = nullptr;
    o.m_size = 0;
  }
  BlockBytes& operator=(BlockBytes&& o) noexcept {
    if (this != &o) {
      Reset();
      m_pooled = std::move(o.m_pooled);
      m_pool = o.m_pool;
      m_size = o.m_size;
      m_copy = std::move(o.m_copy);
      o.m_pool = nullptr;
      o.m_size = 0;
    }
    return *this;
  }
  BlockBytes(const BlockBytes&) = delete;
  BlockBytes& operator=(const BlockBytes&) = delete;
  ~BlockBytes() { Reset(); }

  void Assign(const BYTE* p, size_t n) {
    Reset();
    m_copy.assign(p, p + n);
    m_size = n;
  }
  // Takes `buffer` of `pool`, whose first n bytes are the block.
  void Adopt(BlockBufferPool* pool, PageBuffer buffer, size_t n) {
    Reset();
    m_pooled = std::move(buffer);
    m_pool = pool;
    m_size = n;
  }
  void Reset() noexcept {
    if (m_pooled) m_pool->Give(std::move(m_pooled));
    m_pool = nullptr;
    m_copy = std::vector<BYTE>();
    m_size = 0;
  }
  const BYTE* data() const { return m_pooled ? m_pooled.get() : m_copy.data(); }
  size_t size() const { return m_size; }
  // The memory it holds, which the writer's byte budget counts.
  size_t Charge() const { return m_pooled ? m_pool->Bytes() : m_size; }

 private:
  PageBuffer m_pooled;
  BlockBufferPool* m_pool = nullptr;
  size_t m_size = 0;
  std::vector<BYTE> m_copy;
};

// A block's bytes are handed on with their buffer from this much of it.
constexpr size_t kHandOnBytes = kReadBufferSize / 2;

enum class EventKind { kOpened, kOpenFailed, kReadFailed, kBlock, kCodecFailed, kThrown, kEnd };

struct Event {
  EventKind kind = EventKind::kEnd;
  DWORD error = 0;
  bool report = false;    // kOpenFailed: the item gets its failure lines
  int code = 0;           // kCodecFailed
  QWORD bytesRead = 0;    // kBlock, kCodecFailed: the item's bytes read so far
  DWORD crc = 0;          // kBlock: the CRC of the item's stored bytes up to this block's end
  DWORD flags = 0;        // kBlock
  BlockBytes bytes;  // kBlock: the stored bytes
  std::exception_ptr thrown;
  // The first event of an item booked at its open: the attribute bits its
  // entry is booked with.
  bool carriesAttributes = false;
  DWORD attributes = 0;
};

struct ItemWork {
  CString path;
  // Where the walk found a regular file: opened relative to its folder.
  std::optional<WalkFilePlace> place;
  // The entry is booked when the item's first event comes, with the bits
  // that event carries (the file's stored bits, read at its open).
  bool bookAtOpen = false;
  // The worker's own: the bits read at the open, and whether an event
  // carried the bits already.
  std::optional<DWORD> openAttributes;
  bool attributesGiven = false;
  // Guarded by the pipeline's lock.
  std::deque<Event> events;
  // The worker's events not yet handed over: the events of a small item go
  // to the writer together, at one wake-up.
  std::vector<Event> staged;
  size_t queuedBytes = 0;
  // Set under the pipeline's lock; read by its worker without it.
  std::atomic<bool> abandoned{false};
  // A large item whose blocks several workers encode (guarded by the lock):
  // the blocks handed out, the next to hand to the writer, the encoded ones
  // waiting for their turn, the CRC of those handed over, and whether one
  // failed (what follows it is dropped).
  size_t splitPosted = 0;
  size_t splitNext = 0;
  std::map<size_t, std::pair<Event, size_t>> splitDone;  // with what each reserved
  DWORD splitCrc = 0;
  bool splitFailed = false;
  // What its blocks handed out hold until their turn comes (guarded by the
  // lock).
  size_t splitReserved = 0;
};

// One block of a large item, read by the item's worker and encoded by any.
struct SplitBlock {
  std::shared_ptr<ItemWork> item;
  size_t seq = 0;
  BlockBytes raw;
  DWORD flags = 0;
  QWORD bytesRead = 0;
  size_t charge = 0;  // reserved in the byte budget until its turn comes
};

// An item whose whole stream is likely one small block: a worker takes a
// run of them at once and hands their events over together.
bool IsSmallItem(const ItemWork& item) { return !item.place || item.place->size < kSmallItemBytes; }

enum class StepKind { kBook, kBookRecord, kItem, kLink, kReport };

struct Step {
  StepKind kind = StepKind::kReport;
  DWORD entryKind = 0;
  CString path;
  CString other;
  WIN32_FIND_DATAW record{};
  FileAttributeRecord attributes{};
  std::shared_ptr<ItemWork> item;
  std::function<void()> report;
  bool started = false;
  // kItem of a file booked at its open: `record` under `bookName`, once the
  // item's first event gives its attribute bits.
  bool bookAtOpen = false;
  bool booked = false;
  CString bookName;
};

}  // namespace

struct CBackupPipeline::Impl {
  // First, so that they outlive every block that holds one of their buffers.
  BlockBufferPool readPool{kReadBufferSize, kReadBufferPlace};
  BlockBufferPool lzPool{kLzOutSize};
  BlockBufferPool cipherPool{kCipherOutSize};

  // A worker's buffers and its codecs over them.
  struct WorkerBuffers {
    PageBuffer read, lzOut, cipherOut;
    std::unique_ptr<BYTE[]> lzWork;
    BlockCodecs codecs;
  };

  BackupWalkState* walk = nullptr;
  ISourceWalkTarget* direct = nullptr;
  DWORD jobId = 0;
  platform::ThreadIdentity identity;
  bool impersonating = false;

  std::mutex lock;
  // Each side is woken only when it waits (the counts and flags say so):
  // a wake-up is a system call, and a tree of small files has many steps.
  std::condition_variable itemReady;   // workers: an item to take, or the end
  std::condition_variable byteRoom;    // workers: room in the byte budget
  std::condition_variable eventReady;  // writer: an event of the item it waits for
  int idleWorkers = 0;
  int roomWaiters = 0;
  const ItemWork* writerWaitsFor = nullptr;
  std::atomic<bool> writerWaitsForSteps{false};
  bool walkWaits = false;
  std::deque<std::shared_ptr<ItemWork>> pending;
  // Blocks of large items waiting for a worker to encode them; taken
  // before new items.
  std::deque<SplitBlock> splitBlocks;
  // Workers started (the pool grows while the first ones already run).
  std::atomic<size_t> workerCount{0};
  const ItemWork* head = nullptr;     // the item the writer takes now: never held back
  size_t queuedBytes = 0;
  // What the blocks of large items handed out for encoding hold until
  // their turn comes.
  size_t reservedBytes = 0;
  size_t byteBudget = 0;
  // Set under `lock`; read by the workers without it.
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;

  // The walk's steps not yet written, oldest first: the walk adds at the
  // back, the writer takes the front (a deque keeps the front in place).
  // Guarded by `lock`.
  std::deque<Step> steps;
  size_t itemsAhead = 0;
  size_t maxItems = 0;
  bool walkOnItsThread = false;
  bool walkDone = false;
  std::condition_variable stepReady;  // writer: a step, or the walk's end
  std::condition_variable roomReady;  // walk: room for more steps, or a failure
  // The first code that stopped the writer; read by the walk too.
  std::atomic<int> result{0};
  // The walk's steps not yet handed over (the walk's thread alone).
  std::vector<Step> walkBatch;
  // The step the writer works on (the writer alone; null: look again).
  Step* front = nullptr;

  // Whether a shadow copy could be had for files of a device: only then
  // does it matter that another program has a file open for writing.
  std::mutex snapshotLock;
  std::map<std::uint64_t, bool> snapshotByDevice;

  // ---- workers ----

  // Runs `body` on a thread the job started as the pipeline's threads run:
  // the service first, then the job's user with the group thread's
  // identity, and the service again at the end.
  void AsItsThread(const std::function<void()>& body) const {
    platform::BeginServiceThread();
    CJobUserScope jobUser(jobId);
    if (impersonating) platform::ImpersonateIdentity(identity);
    try {
      body();
    } catch (...) {
      platform::RevertToSelf();
      throw;
    }
    platform::RevertToSelf();
  }

  void WorkerMain() {
    WorkerBuffers w;
    w.read = readPool.Take();
    w.lzOut = lzPool.Take();
    w.lzWork.reset(new (std::nothrow) BYTE[kLzWorkSize]());
    w.cipherOut = cipherPool.Take();
    CAesStream cipher;
    const bool buffers = w.read && w.lzOut && w.lzWork && w.cipherOut;
    if (walk->cipher && walk->keyCode != 0) cipher.StartLike(*walk->cipher);
    w.codecs = BlockCodecs{walk->compressionCode != 0, walk->cipher && walk->keyCode != 0 ? &cipher : nullptr,
                           w.lzOut.get(), w.lzWork.get(), w.cipherOut.get()};
    std::vector<std::shared_ptr<ItemWork>> taken;
    for (;;) {
      taken.clear();
      {
        std::unique_lock<std::mutex> guard(lock);
        ++idleWorkers;
        itemReady.wait(guard, [&] { return stopping || !pending.empty() || !splitBlocks.empty(); });
        --idleWorkers;
        if (stopping) break;
        if (!splitBlocks.empty()) {
          SplitBlock block = std::move(splitBlocks.front());
          splitBlocks.pop_front();
          guard.unlock();
          EncodeSplit(block, buffers ? &w : nullptr);
          continue;
        }
        // A run of small items in the walk's order, or one item.
        do {
          taken.push_back(std::move(pending.front()));
          pending.pop_front();
        } while (!pending.empty() && taken.size() < kSmallItemsAtOnce && IsSmallItem(*taken.back()) &&
                 IsSmallItem(*pending.front()));
      }
      for (const std::shared_ptr<ItemWork>& item : taken) {
        try {
          if (!buffers) throw std::bad_alloc();
          Produce(item, w);
        } catch (...) {
          Event e;
          e.kind = EventKind::kThrown;
          e.thrown = std::current_exception();
          Push(*item, std::move(e));
        }
        Event end;
        end.kind = EventKind::kEnd;
        Push(*item, std::move(end));
        if (taken.size() == 1) Flush(*item);
      }
      if (taken.size() > 1) FlushRun(taken);
    }
  }

  bool Abandoned(const ItemWork& item) const { return item.abandoned || stopping; }

  // The bits of an item booked at its open whose open did not read them
  // (it failed, or the item took the way by its path): looked up as the
  // listing would have.
  static DWORD ListedAttributes(const ItemWork& item) {
    const WalkFilePlace& at = *item.place;
    if (!at.storedBitsUnread) return at.attributes;
    try {
      return platform::GetFileAttributesAt(at.folder->Fd(), at.folder->LinuxPath(), at.name, at.listed);
    } catch (const std::bad_alloc&) {
      return at.attributes;  // the job ends on this worker's fault anyway
    }
  }

  // Under the lock: whether n more bytes of the item may wait for the
  // writer. The item the writer takes now is held to the budget by its own
  // bytes alone, so that the later items' bytes never hold it back; a
  // writer slower than the workers would otherwise let a large file's
  // blocks pile up whole.
  bool RoomLocked(const ItemWork& item, size_t n) const {
    if (head == &item) {
      const size_t own = item.queuedBytes + item.splitReserved;
      return own == 0 || own + n <= byteBudget;
    }
    const size_t all = queuedBytes + reservedBytes;
    return all == 0 || all + n <= byteBudget;
  }

  // What a block of a large item holds until it is encoded, which its
  // worker reserves when it hands the block out: the read buffer it is in
  // and the codec buffer it will be handed on in (or a copy of its n
  // bytes). Counting only the n bytes read let the blocks out for encoding
  // and their cipher buffers hold several times the budget.
  size_t SplitCharge(const BlockCodecs& codecs, size_t n) const {
    const size_t out = codecs.cipher ? cipherPool.Bytes() : codecs.compress ? lzPool.Bytes() : n;
    return readPool.Bytes() + std::max(n, out);
  }

  // Stages an event for the writer; a block that is not the item's last
  // goes over at once, so that a large item streams. The first event of an
  // item booked at its open carries the bits of its entry.
  void Push(ItemWork& item, Event e) {
    if (item.bookAtOpen && !item.attributesGiven) {
      item.attributesGiven = true;
      e.carriesAttributes = true;
      e.attributes = item.openAttributes ? *item.openAttributes : ListedAttributes(item);
    }
    const bool stream = e.kind == EventKind::kBlock && !(e.flags & kBlockLast);
    item.staged.push_back(std::move(e));
    if (stream) Flush(item);
  }

  // Hands the staged events to the writer; their blocks wait while the
  // queued bytes are over the budget, unless the item is the one the
  // writer takes now.
  void Flush(ItemWork& item) {
    if (item.staged.empty()) return;
    size_t n = 0;
    for (const Event& e : item.staged) n += e.bytes.Charge();
    std::unique_lock<std::mutex> guard(lock);
    auto room = [&] {
      return stopping || item.abandoned || RoomLocked(item, n);
    };
    if (n != 0 && !room()) {
      ++roomWaiters;
      byteRoom.wait(guard, room);
      --roomWaiters;
    }
    if (!stopping && !item.abandoned) {
      queuedBytes += n;
      item.queuedBytes += n;
      for (Event& e : item.staged) item.events.push_back(std::move(e));
      if (writerWaitsFor == &item) eventReady.notify_one();
    }
    guard.unlock();
    item.staged.clear();
  }

  // Flush for a run of items, at one lock: each in turn, as Flush would.
  void FlushRun(const std::vector<std::shared_ptr<ItemWork>>& run) {
    std::unique_lock<std::mutex> guard(lock);
    for (const std::shared_ptr<ItemWork>& one : run) {
      ItemWork& item = *one;
      if (item.staged.empty()) continue;
      size_t n = 0;
      for (const Event& e : item.staged) n += e.bytes.Charge();
      auto room = [&] {
        return stopping || item.abandoned || RoomLocked(item, n);
      };
      if (n != 0 && !room()) {
        ++roomWaiters;
        byteRoom.wait(guard, room);
        --roomWaiters;
      }
      if (!stopping && !item.abandoned) {
        queuedBytes += n;
        item.queuedBytes += n;
        for (Event& e : item.staged) item.events.push_back(std::move(e));
        if (writerWaitsFor == &item) eventReady.notify_one();
      }
      item.staged.clear();
    }
  }

  bool SnapshotsPossible(const ItemWork& item) {
    const WalkFilePlace& at = *item.place;
    std::lock_guard<std::mutex> guard(snapshotLock);
    auto known = snapshotByDevice.find(at.device);
    if (known != snapshotByDevice.end()) return known->second;
    // As the shadow-copy agent looks: with the service's rights, at the
    // drive's raw volume or at the file system's mount.
    CServiceIdentitySwitch identity;
    identity.Leave();
    bool possible = item.path.GetLength() > 1 && item.path[1] == u':' && platform::RawVolumeOfDrive(item.path[0]);
    if (!possible) {
      const std::optional<std::string> mount = platform::MountPointOf(at.folder->LinuxPath());
      possible = !mount || platform::CurrentSnapshotProvider().CanSnapshot(*mount);
    }
    identity.Return();
    snapshotByDevice.emplace(at.device, possible);
    return possible;
  }

  // A regular file of the walk, opened relative to its folder without
  // following a link: false when the item takes the way by its path (it
  // could not be opened so, it is encrypted, or it is held by a writer
  // where a shadow copy could be had), which also gives every failure its
  // usual error and lines. Where the listing left the file's stored bits
  // unread, its xattr names are listed once here: they tell whether the
  // bits are there to read, and its stream takes them as they are.
  bool OpenInFolder(ItemWork& item, CSnapshotSession& session) {
    if (!item.place || walk->openFile == 1) return false;
    const WalkFilePlace& at = *item.place;
    constexpr DWORD kNotOpenedHere = FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_DIRECTORY;
    if (at.folder->Fd() < 0 || (!at.storedBitsUnread && (at.attributes & kNotOpenedHere))) return false;
    platform::Env& env = platform::CurrentEnv();
    int fd = -1;
    // Not blocking: a FIFO put in the file's place since the listing would
    // otherwise hold the worker until a writer came.
    if (env.OpenAt(at.folder->Fd(), at.folder->LinuxPath(), at.name,
                   O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0, &fd) != 0)
      return false;
    std::string linuxPath = at.folder->LinuxPath();
    if (linuxPath.empty() || linuxPath.back() != '/') linuxPath += '/';
    linuxPath += at.name;
    std::optional<std::string> names;
    if (at.storedBitsUnread) {
      std::string listed;
      const int listError = platform::ListExtendedAttributeNames(fd, &listed);
      if (listError == 0) {
        item.openAttributes = platform::GetFileAttributesFromNames(fd, linuxPath, at.listed, listed);
        names = std::move(listed);
      } else {
        // No names to go by: a file system without xattrs has no bits to
        // read, any other failure leaves them to a read of their own. The
        // stream lists the names again and meets the same answer.
        const bool none = listError == ENOTSUP || listError == EOPNOTSUPP || listError == ENOSYS;
        item.openAttributes = none ? platform::GetFileAttributesFromNames(fd, linuxPath, at.listed, {})
                                   : platform::GetFileAttributesLinux(fd, linuxPath, at.listed);
      }
      if (*item.openAttributes & kNotOpenedHere) {
        env.Close(fd);
        return false;
      }
    }
    if (SnapshotsPossible(item) && platform::IsOpenForWritingElsewhere(fd)) {
      env.Close(fd);
      return false;
    }
    if (at.size >= kSequentialBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    platform::FileHandle file = platform::FileHandle::Adopt(fd, std::move(linuxPath), true, false, false);
    if (names) session.AdoptSource(std::move(file), std::move(*names));
    else session.AdoptSource(std::move(file));
    return true;
  }

  // The encoded block's bytes into `bytes`: a block that fills most of the
  // codec buffer it is in takes that buffer along (the worker takes another
  // from the pool), a smaller one is copied.
  void HandOn(WorkerBuffers& w, const EncodedBlock& out, BlockBytes* bytes) {
    PageBuffer* own = out.data == w.lzOut.get() ? &w.lzOut : out.data == w.cipherOut.get() ? &w.cipherOut : nullptr;
    if (own && out.length >= kHandOnBytes) {
      BlockBufferPool* pool = own == &w.lzOut ? &lzPool : &cipherPool;
      if (PageBuffer fresh = pool->Take()) {
        bytes->Adopt(pool, std::move(*own), out.length);
        *own = std::move(fresh);
        w.codecs.lzOut = w.lzOut.get();
        w.codecs.cipherOut = w.cipherOut.get();
        return;
      }
    }
    bytes->Assign(out.data, out.length);
  }

  // Encodes a block of a large item with this worker's codecs (none: no
  // memory for them) and hands the item's encoded blocks that are next in
  // turn to the writer.
  void EncodeSplit(SplitBlock& block, WorkerBuffers* w) {
    Event e;
    try {
      if (!w) throw std::bad_alloc();
      EncodedBlock out;
      // A block of an item that is dropped is not encoded.
      const int rc = block.item->abandoned || stopping ? 0
                     : EncodeBlock(w->codecs, block.raw.data(), static_cast<DWORD>(block.raw.size()), block.flags, &out);
      if (block.item->abandoned || stopping) {
        e.kind = EventKind::kEnd;
      } else if (rc != 0) {
        e.kind = EventKind::kCodecFailed;
        e.code = rc;
        e.error = out.error;
      } else if (out.skip) {
        e.kind = EventKind::kEnd;  // nothing to hand over
      } else {
        e.kind = EventKind::kBlock;
        e.flags = block.flags;
        HandOn(*w, out, &e.bytes);
      }
    } catch (...) {
      e = Event();
      e.kind = EventKind::kThrown;
      e.thrown = std::current_exception();
    }
    e.bytesRead = block.bytesRead;
    block.raw.Reset();
    ItemWork& item = *block.item;
    std::lock_guard<std::mutex> guard(lock);
    // Reserved while it waits for its turn too; queued (or dropped) then.
    item.splitDone.emplace(block.seq, std::make_pair(std::move(e), block.charge));
    for (auto next = item.splitDone.find(item.splitNext); next != item.splitDone.end();
         next = item.splitDone.find(item.splitNext)) {
      Event ready = std::move(next->second.first);
      reservedBytes -= next->second.second;
      item.splitReserved -= next->second.second;
      item.splitDone.erase(next);
      ++item.splitNext;
      if (item.splitFailed || ready.kind == EventKind::kEnd) continue;
      if (ready.kind != EventKind::kBlock) item.splitFailed = true;
      if (ready.kind == EventKind::kBlock) {
        item.splitCrc = Crc32Update(item.splitCrc, ready.bytes.data(), ready.bytes.size());
        ready.crc = item.splitCrc;
      }
      if (stopping || item.abandoned) continue;
      const size_t n = ready.bytes.Charge();
      queuedBytes += n;
      item.queuedBytes += n;
      item.events.push_back(std::move(ready));
      if (writerWaitsFor == &item) eventReady.notify_one();
    }
    // The item's worker may go on; so may one over the budget.
    if (roomWaiters != 0) byteRoom.notify_all();
  }

  // Hands a full block of a large item out for encoding; waits first while
  // the item has more blocks out than the workers can take or the writer's
  // queue is over its budget (unless the item is the writer's), encoding
  // blocks itself meanwhile.
  // False when the item ends before its end (a block failed, or it was
  // abandoned).
  bool PostSplit(const std::shared_ptr<ItemWork>& item, DWORD n, DWORD flags, QWORD bytesRead, WorkerBuffers& w) {
    SplitBlock block;
    block.item = item;
    // The read buffer goes with the block; the next read goes into another.
    if (PageBuffer fresh = readPool.Take()) {
      block.raw.Adopt(&readPool, std::move(w.read), n);
      w.read = std::move(fresh);
    } else {
      block.raw.Assign(w.read.get(), n);
    }
    block.flags = flags;
    block.bytesRead = bytesRead;
    block.charge = SplitCharge(w.codecs, n);
    const size_t ahead = 2 * workerCount.load();
    std::unique_lock<std::mutex> guard(lock);
    auto room = [&] {
      return stopping || item->abandoned || item->splitFailed ||
             (item->splitPosted - item->splitNext < ahead &&
              RoomLocked(*item, block.charge));
    };
    while (!room()) {
      if (HelpLocked(guard, w)) continue;
      ++roomWaiters;
      byteRoom.wait(guard);
      --roomWaiters;
    }
    if (stopping || item->abandoned || item->splitFailed) return false;
    reservedBytes += block.charge;
    item->splitReserved += block.charge;
    block.seq = item->splitPosted++;
    splitBlocks.push_back(std::move(block));
    if (idleWorkers != 0) itemReady.notify_one();
    return true;
  }

  // Under the lock: encodes one waiting block of a large item, if any.
  bool HelpLocked(std::unique_lock<std::mutex>& guard, WorkerBuffers& w) {
    if (splitBlocks.empty()) return false;
    SplitBlock block = std::move(splitBlocks.front());
    splitBlocks.pop_front();
    guard.unlock();
    EncodeSplit(block, &w);
    guard.lock();
    return true;
  }

  // Waits (encoding blocks meanwhile) until every block handed out for the
  // item went to the writer; its CRC so far, and whether one failed.
  bool DrainSplit(ItemWork& item, WorkerBuffers& w, DWORD* crc) {
    std::unique_lock<std::mutex> guard(lock);
    while (item.splitNext < item.splitPosted && !stopping) {
      if (HelpLocked(guard, w)) continue;
      ++roomWaiters;
      byteRoom.wait(guard);
      --roomWaiters;
    }
    *crc = item.splitCrc;
    return !item.splitFailed;
  }

  // The item's stream as BackupFileData reads it, as events.
  void Produce(const std::shared_ptr<ItemWork>& shared, WorkerBuffers& w) {
    ItemWork& item = *shared;
    const BlockCodecs& codecs = w.codecs;
    // A drive root has its folder entry but no stream of its own.
    if (item.path.GetLength() < 4) return;
    CSnapshotSession session;
    session.SetUseOpenFileComponent(walk->openFile);
    if (!OpenInFolder(item, session) && session.OpenSource(item.path) != 0) {
      Event e;
      e.kind = EventKind::kOpenFailed;
      e.error = platform::GetLastError();
      const DWORD attributes = platform::GetFileAttributesW(item.path);
      e.report = attributes == INVALID_FILE_ATTRIBUTES || !(attributes & kAttributeReparsePoint);
      Push(item, std::move(e));
      return;
    }
    Event opened;
    opened.kind = EventKind::kOpened;
    Push(item, std::move(opened));
    const DWORD base = PipelineBaseFlags(*walk);
    const DWORD size = walk->readBufferSize;
    DWORD crc = 0;
    QWORD bytesRead = 0;
    DWORD offset = 0;
    // False when the item ends here (a codec refused the block).
    auto encode = [&](DWORD n, DWORD flags) {
      EncodedBlock block;
      const int rc = EncodeBlock(codecs, w.read.get(), n, flags, &block);
      if (rc != 0) {
        Event e;
        e.kind = EventKind::kCodecFailed;
        e.code = rc;
        e.error = block.error;
        e.bytesRead = bytesRead;
        Push(item, std::move(e));
        return false;
      }
      if (block.skip) return true;
      crc = Crc32Update(crc, block.data, block.length);
      Event e;
      e.kind = EventKind::kBlock;
      e.flags = flags;
      e.crc = crc;
      e.bytesRead = bytesRead;
      HandOn(w, block, &e.bytes);
      Push(item, std::move(e));
      return true;
    };
    // A large item's full blocks go to any worker; its end (the last block,
    // a read failure) is written here once they are all handed over, so
    // that the events come in the order one worker makes them.
    const bool split = item.place && item.place->size >= kSplitBytes && workerCount.load() > 1 &&
                       (codecs.compress || !codecs.cipher);
    if (split) Flush(item);
    bool splitOpen = split;
    auto endSplit = [&] {
      if (!splitOpen) return true;
      splitOpen = false;
      return DrainSplit(item, w, &crc);
    };
    try {
      for (;;) {
        if (Abandoned(item)) break;
        // As the single-threaded read loop: each block's rest in one call.
        const DWORD ask = size - offset;
        const int got = session.ReadStream(w.read.get() + offset, ask);
        if (got < 0) {
          const DWORD error = platform::GetLastError();
          if (!endSplit()) break;
          Event e;
          e.kind = EventKind::kReadFailed;
          e.error = error;
          Push(item, std::move(e));
          encode(offset, base | kBlockSourceIncomplete | kBlockLast);
          break;
        }
        bytesRead += static_cast<QWORD>(got);
        if (static_cast<DWORD>(got) == ask) {
          offset += ask;
          if (offset < size) continue;
          if (split ? !PostSplit(shared, offset, base, bytesRead, w) : !encode(offset, base)) break;
          offset = 0;
          continue;
        }
        if (!endSplit()) break;
        encode(offset + static_cast<DWORD>(got), base | kBlockLast);
        break;
      }
    } catch (...) {
      // What this worker threw comes after the blocks it handed out.
      endSplit();
      session.CloseTarget();
      throw;
    }
    endSplit();
    session.CloseTarget();
  }

  // ---- the group's thread ----

  void Abandon() {
    std::lock_guard<std::mutex> guard(lock);
    AbandonLocked();
  }

  void AbandonLocked() {
    for (Step& step : steps) {
      if (!step.item) continue;
      step.item->abandoned = true;
      queuedBytes -= step.item->queuedBytes;
      step.item->queuedBytes = 0;
      step.item->events.clear();
    }
    pending.clear();
    head = nullptr;
    itemReady.notify_all();
    byteRoom.notify_all();
  }

  // The writer stops: nothing after this step is written, and the walk
  // hears the code at its next step.
  void Fail(int rc) {
    std::lock_guard<std::mutex> guard(lock);
    result = rc;
    AbandonLocked();
    steps.clear();
    front = nullptr;
    itemsAhead = 0;
    roomReady.notify_all();
  }

  // Takes the item's events as they come; true once it ended. With `wait`
  // it waits for them, else it returns at the first one not there yet.
  bool DrainItem(Step& step, bool wait) {
    CBackupJobContext* job = walk->job;
    ItemWork& item = *step.item;
    bool starting = !step.started;
    if (starting) {
      step.started = true;
      job->bytesRead = 0;
      job->lastFilePercent = 0;
    }
    for (;;) {
      // All the events there are, at one lock.
      std::deque<Event> got;
      {
        std::unique_lock<std::mutex> guard(lock);
        if (starting) {
          starting = false;
          head = &item;
          if (roomWaiters != 0) byteRoom.notify_all();
        }
        if (item.events.empty()) {
          if (!wait) return false;
          writerWaitsFor = &item;
          eventReady.wait(guard, [&] { return !item.events.empty(); });
          writerWaitsFor = nullptr;
        }
        got.swap(item.events);
        queuedBytes -= item.queuedBytes;
        const bool freed = item.queuedBytes != 0;
        item.queuedBytes = 0;
        if (freed && roomWaiters != 0) byteRoom.notify_all();
      }
      for (Event& e : got) {
        if (step.bookAtOpen && !step.booked) {
          // The entry goes before anything of its item, as on one thread.
          step.booked = true;
          if (e.carriesAttributes) step.record.dwFileAttributes = e.attributes;
          if (const int rc = direct->BookEntry(step.record, step.bookName, kEntryKindFile)) {
            Fail(rc);
            return true;
          }
        }
        switch (e.kind) {
          case EventKind::kOpened:
            job->crc = 0;
            walk->sink->itemBytes = 0;
            break;
          case EventKind::kOpenFailed:
            if (e.report) {
              WriteItemFailure(job, item.path, e.error);
              ++job->errorCount;
            }
            MarkEntryUnreadable(&walk->sink->booking, &job->booking);
            break;
          case EventKind::kReadFailed:
            WriteItemFailure(job, item.path, e.error);
            ++job->errorCount;
            break;
          case EventKind::kBlock: {
            job->bytesRead = e.bytesRead;
            job->crc = e.crc;
            const DWORD length = static_cast<DWORD>(e.bytes.size());
            const int rc = walk->blockSink ? walk->blockSink(e.bytes.data(), length, e.flags)
                                           : WriteDataBlock(walk->sink, job, e.bytes.data(), length, e.flags);
            if (rc != 0) {
              Fail(rc);
              return true;
            }
            break;
          }
          case EventKind::kCodecFailed:
            job->bytesRead = e.bytesRead;
            job->Log().WriteLine(e.code == kIdsCompressFailed ? u"Compress error!" : u"Encrypt error!", e.error);
            Fail(e.code);
            return true;
          case EventKind::kThrown: {
            std::exception_ptr thrown = e.thrown;
            Fail(kIdsFatalError);
            std::rethrow_exception(thrown);
          }
          case EventKind::kEnd:
            return true;
        }
      }
    }
  }

  int RunStep(Step& step) {
    switch (step.kind) {
      case StepKind::kBook:
        return direct->BookEntry(step.record, step.path, step.entryKind);
      case StepKind::kBookRecord:
        return direct->BookEntryFromRecord(step.attributes, step.path, step.entryKind);
      case StepKind::kLink:
        return direct->BackupHardLink(step.path, step.other);
      case StepKind::kReport:
        step.report();
        return 0;
      case StepKind::kItem:
        break;
    }
    return 0;
  }

  // Writes the front step: false when it is an item whose data is not all
  // there yet and `wait` is not set (it is taken on later where it stopped).
  bool WriteFront(bool wait) {
    if (!front) {
      std::lock_guard<std::mutex> guard(lock);
      if (steps.empty()) return true;
      front = &steps.front();
    }
    Step* step = front;
    if (step->kind == StepKind::kItem) {
      if (!DrainItem(*step, wait)) return false;
      if (result != 0) return true;
    } else if (const int rc = RunStep(*step)) {
      Fail(rc);
      return true;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (step->kind == StepKind::kItem) {
      --itemsAhead;
      head = nullptr;
    }
    steps.pop_front();
    front = steps.empty() ? nullptr : &steps.front();
    if (walkWaits && WalkMayGoOn()) roomReady.notify_one();
    return true;
  }

  // Under the lock: the walk, held at its limit, may go on.
  bool WalkMayGoOn() const { return steps.size() <= kMaxSteps / 2 && itemsAhead <= maxItems / 2; }

  bool HasSteps() {
    std::lock_guard<std::mutex> guard(lock);
    return !steps.empty();
  }

  // The walk on the group's thread: writes the steps that are ready; with
  // `wait`, waits for the first one's data.
  void Pump(bool wait) {
    // The lines of many small items go out in few writes.
    CStatusLineBatch batch(walk->job->StatusFile());
    while (result == 0 && HasSteps()) {
      if (!WriteFront(wait)) return;
      wait = false;
    }
  }

  // The walk on a thread of its own: the group's thread writes each step
  // as it comes, until the walk ended and all is written or a step failed.
  void Drive() {
    std::optional<CStatusLineBatch> batch;
    while (result == 0) {
      if (!front) {
        std::unique_lock<std::mutex> guard(lock);
        if (steps.empty() && !walkDone) {
          // Lines held for one write go out before the writer waits.
          guard.unlock();
          batch.reset();
          guard.lock();
          writerWaitsForSteps = true;
          stepReady.wait(guard, [&] { return !steps.empty() || walkDone || result != 0; });
          writerWaitsForSteps = false;
        }
        if (result != 0 || steps.empty()) return;
        front = &steps.front();
      }
      if (!batch) batch.emplace(walk->job->StatusFile());
      WriteFront(true);
    }
  }

  // Hands the walk's batch over; waits while the walk is over its limit.
  int FlushWalk() {
    if (walkBatch.empty()) return result;
    std::unique_lock<std::mutex> guard(lock);
    if (result != 0) {
      walkBatch.clear();
      return result;
    }
    size_t items = 0;
    for (Step& step : walkBatch) {
      if (step.kind == StepKind::kItem) {
        pending.push_back(step.item);
        ++itemsAhead;
        ++items;
      }
      steps.push_back(std::move(step));
    }
    walkBatch.clear();
    if (items != 0 && idleWorkers != 0) {
      if (items == 1) itemReady.notify_one();
      else itemReady.notify_all();
    }
    if (writerWaitsForSteps) stepReady.notify_one();
    // Over the limit, the walk waits until the writer has taken half.
    if (steps.size() > kMaxSteps || itemsAhead > maxItems) {
      walkWaits = true;
      roomReady.wait(guard, [&] { return result != 0 || WalkMayGoOn(); });
      walkWaits = false;
    }
    return result;
  }

  int Add(Step step) {
    if (result != 0) return result;
    if (walkOnItsThread) {
      walkBatch.push_back(std::move(step));
      // A writer that waits for steps gets them at once.
      if (walkBatch.size() < kWalkBatch && !writerWaitsForSteps.load(std::memory_order_relaxed)) return result;
      return FlushWalk();
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      if (step.kind == StepKind::kItem) {
        pending.push_back(step.item);
        if (idleWorkers != 0) itemReady.notify_one();
        ++itemsAhead;
      }
      steps.push_back(std::move(step));
    }
    Pump(false);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (result != 0 || (steps.size() <= kMaxSteps && itemsAhead <= maxItems)) break;
      }
      Pump(true);
    }
    return result;
  }

  // Runs `walk` on a thread of its own while this thread writes; on this
  // thread, pumping as it goes, when no thread can be had.
  int Run(const std::function<int()>& walkSteps) {
    int walkResult = 0;
    std::exception_ptr walkThrew;
    std::thread walker;
    walkOnItsThread = true;
    try {
      walker = std::thread([&] {
        AsItsThread([&] {
          // What the walk met before it ended (or threw) is written.
          try {
            walkResult = walkSteps();
            FlushWalk();
          } catch (...) {
            walkThrew = std::current_exception();
            try {
              FlushWalk();
            } catch (...) {
              // The first failure is the one the job reports.
            }
          }
        });
        std::lock_guard<std::mutex> guard(lock);
        walkDone = true;
        stepReady.notify_all();
      });
    } catch (const std::system_error&) {
      walkOnItsThread = false;
    }
    if (!walkOnItsThread) {
      const int rc = walkSteps();
      if (rc != 0 || result != 0) return result != 0 ? result.load() : rc;
      while (result == 0 && HasSteps()) Pump(true);
      return result;
    }
    try {
      Drive();
    } catch (...) {
      // A step threw on this thread: the walk hears it and ends first.
      if (result == 0) Fail(kIdsFatalError);
      walker.join();
      throw;
    }
    if (result != 0) {
      std::lock_guard<std::mutex> guard(lock);
      roomReady.notify_all();
    }
    walker.join();
    if (walkThrew && result == 0) std::rethrow_exception(walkThrew);
    return result != 0 ? result.load() : walkResult;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
      itemReady.notify_all();
      byteRoom.notify_all();
    }
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

CBackupPipeline::CBackupPipeline(BackupWalkState* walk, ISourceWalkTarget* direct, int workers, DWORD jobId)
    : m(std::make_unique<Impl>()) {
  m->walk = walk;
  m->direct = direct;
  m->jobId = jobId;
  m->identity = platform::CurrentThreadIdentity();
  m->impersonating = platform::IsImpersonating();
  const int n = std::clamp(workers, 1, kMaxWorkers);
  m->byteBudget = std::min(kBytesPerWorker * static_cast<size_t>(n), kMaxBudgetBytes);
  m->maxItems = kItemsPerWorker * static_cast<size_t>(n);
  // Freed buffers kept for reuse: as many as the writer's budget and the
  // workers can hold at once. The pool allocates only when none is free, so
  // what it keeps never exceeds what was in flight together.
  for (BlockBufferPool* pool : {&m->readPool, &m->lzPool, &m->cipherPool})
    pool->SetKept(m->byteBudget / pool->Bytes() + 4 * static_cast<size_t>(n) + 4);
  for (int i = 0; i < n; ++i) {
    try {
      m->threads.emplace_back([impl = m.get()] { impl->AsItsThread([impl] { impl->WorkerMain(); }); });
      ++m->workerCount;
    } catch (const std::system_error&) {
      break;  // fewer workers; none: the caller stays on one thread
    }
  }
}

CBackupPipeline::~CBackupPipeline() {
  m->Abandon();
  m->Stop();
}

int CBackupPipeline::Started() const { return static_cast<int>(m->threads.size()); }

void CBackupPipeline::ActAsItsThread(const std::function<void()>& body) const { m->AsItsThread(body); }

int CBackupPipeline::BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) {
  Step step;
  step.kind = StepKind::kBook;
  step.record = record;
  step.path = path;
  step.entryKind = kind;
  return m->Add(std::move(step));
}

int CBackupPipeline::BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) {
  Step step;
  step.kind = StepKind::kBookRecord;
  step.attributes = record;
  step.path = name;
  step.entryKind = kind;
  return m->Add(std::move(step));
}

int CBackupPipeline::BackupItem(const CString& path) {
  Step step;
  step.kind = StepKind::kItem;
  step.item = std::make_shared<ItemWork>();
  step.item->path = path;
  step.path = path;
  return m->Add(std::move(step));
}

int CBackupPipeline::BackupFileIn(const CString& path, const WalkFilePlace& place) {
  Step step;
  step.kind = StepKind::kItem;
  step.item = std::make_shared<ItemWork>();
  step.item->path = path;
  step.item->place = place;
  step.path = path;
  return m->Add(std::move(step));
}

bool CBackupPipeline::WantsPlaces() const { return m->walk->openFile != 1; }

bool CBackupPipeline::ReadsStoredBitsAtOpen() const { return WantsPlaces(); }

int CBackupPipeline::BookFileAtOpen(const WIN32_FIND_DATAW& record, const CString& name, const CString& path,
                                    const WalkFilePlace& place) {
  Step step;
  step.kind = StepKind::kItem;
  step.item = std::make_shared<ItemWork>();
  step.item->path = path;
  step.item->place = place;
  step.item->bookAtOpen = true;
  step.path = path;
  step.bookAtOpen = true;
  step.record = record;
  step.bookName = name;
  return m->Add(std::move(step));
}

int CBackupPipeline::BackupHardLink(const CString& path, const CString& first) {
  Step step;
  step.kind = StepKind::kLink;
  step.path = path;
  step.other = first;
  return m->Add(std::move(step));
}

void CBackupPipeline::Report(std::function<void()> step) {
  Step s;
  s.kind = StepKind::kReport;
  s.report = std::move(step);
  m->Add(std::move(s));
}

int CBackupPipeline::Run(const std::function<int()>& walk) { return m->Run(walk); }
