/*
 * Turns objects, strings and integers into bytes and back. Storing appends at m_cur inside a list
 * of blocks, while loading moves m_pos through m_in by way of Read, which checks the bounds.
 * WriteObject and ReadObject recurse through each object's Serialize, and both sides must number
 * classes and objects in the same order, since later tags refer to those numbers. Storing archives
 * that remember object addresses also sit on one global list, through which ForgetStoredObject
 * removes an address from their maps.
 */
#include "platform/archive/Archive.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr WORD kNullTag = 0;
constexpr WORD kNewClassTag = 0xFFFF;
constexpr WORD kClassTag = 0x8000;
// Short tags stop below this value because index 0x7FFF would clash: as an object it equals this
// escape, and as a class 0x8000 | 0x7FFF gives 0xFFFF, the new-class tag.
constexpr WORD kBigObjectTag = 0x7FFF;
constexpr DWORD kBigClassTag = 0x80000000u;

// The storing archives that hold object addresses, linked through their
// m_prevHolding and m_nextHolding. Lock order: this lock, then an archive's.
std::mutex g_holdingLock;
CArchive* g_holding = nullptr;

}  // namespace

// Holding the list lock for the whole walk keeps each archive alive meanwhile, as a destructor
// needs the same lock to unlink. The erased object's index is not used again, because m_nextIndex
// does not go back.
void archive_detail::ForgetStoredObject(const CObject* object) noexcept {
  std::lock_guard list(g_holdingLock);
  for (CArchive* ar = g_holding; ar; ar = ar->m_nextHolding) {
    std::lock_guard guard(ar->m_storedObjectsLock);
    ar->m_storedObjects.erase(object);
  }
}

CArchive::CArchive() : m_mode(store) {}

CArchive::~CArchive() {
  // An archive joins the list with its first non-null object, so loading archives and those that
  // stored none leave without taking the lock.
  if (!m_holding) return;
  std::lock_guard list(g_holdingLock);
  if (m_prevHolding) m_prevHolding->m_nextHolding = m_nextHolding;
  else g_holding = m_nextHolding;
  if (m_nextHolding) m_nextHolding->m_prevHolding = m_prevHolding;
  archive_detail::g_archivesHoldingObjects.fetch_sub(1, std::memory_order_release);
}

// m_in may view m_owned here because m_owned is declared first in the class and so is already
// filled. Swapping the two members would leave the view on a string not yet constructed.
CArchive::CArchive(std::string&& data, const CArchiveClassTable* classes)
    : m_mode(load), m_owned(std::move(data)), m_in(m_owned), m_classes(classes) {
  m_loaded.push_back(nullptr);
}

CArchive::CArchive(std::string_view data, const CArchiveClassTable* classes)
    : m_mode(load), m_in(data), m_classes(classes) {
  m_loaded.push_back(nullptr);  // index 0 is the null reference
}

void CArchive::Fail(CArchiveException::Cause cause, const std::string& what) {
  throw CArchiveException(cause, what);
}

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

CArchive::Block::Block(size_t bytes) {
  if (bytes < kBlockSize) {
    // Not value-initialised: only the bytes written are ever read.
    data = new char[bytes];
    size = bytes;
    return;
  }
  // Rounded up to whole multiples of kBlockSize, so a request for 3 MiB gets 4 MiB. The rounded
  // size is kept, and the destructor unmaps exactly that much.
  size = (bytes + kBlockSize - 1) / kBlockSize * kBlockSize;
  // Mapped with room to start on a huge-page boundary, the rest given back.
  void* area = ::mmap(nullptr, size + kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  // With start 0x501000 and a size of 0x200000, aligned is 0x600000: 0xFF000 bytes go back in
  // front and 0x101000 behind, together the extra kBlockSize.
  const std::uintptr_t aligned = (start + kBlockSize - 1) & ~static_cast<std::uintptr_t>(kBlockSize - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  if (const std::uintptr_t tail = start + size + kBlockSize - (aligned + size))
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  data = reinterpret_cast<char*>(aligned);
  mapped = true;
  // Hints, both: huge pages where the kernel has one free, and the whole
  // block made present in one call rather than by a fault per page (a
  // kernel without MADV_POPULATE_WRITE leaves it to the faults).
  ::madvise(data, size, MADV_HUGEPAGE);
  ::madvise(data, size, kPopulateWrite);
}

// Moves happen when m_blocks grows. The bytes stay at their address, so m_blockStart, m_cur, m_end
// and views from StoredBlocks remain valid; clearing other.data keeps the old Block from freeing
// them.
CArchive::Block::Block(Block&& other) noexcept
    : data(other.data), size(other.size), used(other.used), mapped(other.mapped) {
  other.data = nullptr;
}

CArchive::Block::~Block() {
  if (!data) return;
  if (mapped) ::munmap(data, size);
  else delete[] data;
}

void CArchive::NextBlock(size_t atLeast) {
  if (!m_blocks.empty()) {
    // The fill of the block being left must be saved before m_cur moves on, since StoredBlocks and
    // StoredSize have no other record of it.
    m_blocks.back().used = static_cast<size_t>(m_cur - m_blockStart);
    m_full += m_blocks.back().used;
  }
  // Small archives stay small: blocks double from 4 KiB up to kBlockSize.
  const size_t previous = m_blocks.empty() ? 2048 : static_cast<size_t>(m_end - m_blockStart);
  // The first block is 2048 * 2 = 4096 bytes, then 8192 and so on. A larger atLeast wins over the
  // doubling, so the rest of a write fits in one block.
  m_blocks.emplace_back(std::max(std::min(kBlockSize, previous * 2), atLeast));
  m_blockStart = m_cur = m_blocks.back().data;
  m_end = m_blockStart + m_blocks.back().size;
}

void CArchive::WriteAcross(const char* data, size_t size) {
  // Write comes here only when size exceeds the room left, so something remains for the new block.
  // With 4 bytes free, a write of 10 puts 4 here and 6 there. Before the first block both pointers
  // are null and fits is 0.
  const size_t fits = static_cast<size_t>(m_end - m_cur);
  if (fits) {
    std::memcpy(m_cur, data, fits);
    m_cur += fits;
    data += fits;
    size -= fits;
  }
  NextBlock(size);
  std::memcpy(m_cur, data, size);
  m_cur += size;
}

std::vector<std::string_view> CArchive::StoredBlocks() const {
  std::vector<std::string_view> blocks;
  blocks.reserve(m_blocks.size());
  // Blocks already left report their saved fill; the last one is measured from m_cur, as its used
  // is not set yet. Writing i + 1 on the left avoids a wrap when there are no blocks.
  for (size_t i = 0; i + 1 < m_blocks.size(); ++i)
    if (m_blocks[i].used) blocks.emplace_back(m_blocks[i].data, m_blocks[i].used);
  if (m_cur != m_blockStart) blocks.emplace_back(m_blockStart, static_cast<size_t>(m_cur - m_blockStart));
  return blocks;
}

// The reference is to m_flat, so a call after further storing rebuilds the string and changes what
// an earlier caller sees.
const std::string& CArchive::Bytes() const {
  // Storing only appends: the same size means the same bytes.
  if (m_flat.size() != StoredSize()) {
    m_flat.clear();
    m_flat.reserve(StoredSize());
    for (std::string_view block : StoredBlocks()) m_flat.append(block);
  }
  return m_flat;
}

void CArchive::Read(void* data, size_t size) {
  // Checked before anything moves, so a failed read leaves m_pos alone and m_pos never passes the
  // end, which keeps the subtraction in Remaining from wrapping.
  if (size > Remaining())
    Fail(CArchiveException::endOfFile, "the archive ends at byte " + std::to_string(m_in.size()) +
                                           " inside an item that needs " + std::to_string(size) + " bytes at " +
                                           std::to_string(m_pos));
  if (size) std::memcpy(data, m_in.data() + m_pos, size);
  m_pos += size;
}

void CArchive::WriteCount(size_t count) {
  // 65534 is stored as FE FF; 65535 needs the long form, FF FF FF FF 00 00, because 0xFFFF is the
  // escape.
  if (count < 0xFFFF) {
    *this << static_cast<WORD>(count);
  } else {
    *this << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(count);
  }
}

size_t CArchive::ReadCount(size_t minBytesEach) {
  WORD w;
  *this >> w;
  size_t count = w;
  if (w == 0xFFFF) {
    DWORD d;
    *this >> d;
    count = d;
  }
  // Dividing avoids an overflow that count * minBytesEach could have. With 10 bytes left and 4
  // each, 10 / 4 = 2, so a count of 3 is refused. A minBytesEach of 0 turns the check off.
  if (minBytesEach && count > Remaining() / minBytesEach)
    Fail(CArchiveException::tooLarge, "a count of " + std::to_string(count) + " with only " +
                                          std::to_string(Remaining()) + " bytes left");
  return count;
}

void CArchive::WriteStringLength(size_t length) {
  if (length < 255) {
    *this << static_cast<BYTE>(length);
  } else if (length < 0xFFFE) {
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(length);
  } else {
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(length);
  }
}

size_t CArchive::ReadStringLength(bool* wide) {
  *wide = false;
  // The UTF-16 mark only sets the flag and goes round again for the real length: FF FE FF 03 gives
  // wide and 3. A second mark throws, so the loop runs at most twice.
  for (;;) {
    BYTE b;
    *this >> b;
    if (b < 0xFF) return b;
    WORD w;
    *this >> w;
    if (w == 0xFFFE) {
      if (*wide) Fail(CArchiveException::badString, "a string marked as UTF-16 twice");
      *wide = true;
      continue;
    }
    if (w < 0xFFFF) return w;
    DWORD d;
    *this >> d;
    return d;
  }
}

void CArchive::WriteString(std::string_view ansi) {
  WriteStringLength(ansi.size());
  Write(ansi.data(), ansi.size());
}

void CArchive::WriteString(std::u16string_view text) {
  *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFE);
  // The length counts 16-bit units, not bytes; ReadUnits doubles it again.
  WriteStringLength(text.size());
  // Straight into the blocks, as much as fits each time.
  while (!text.empty()) {
    // Whole units that fit the current block. With a single byte left this is 0, and the pair goes
    // through Write, its low byte ending one block and its high byte starting the next.
    size_t units = std::min(text.size(), static_cast<size_t>(m_end - m_cur) / 2);
    if (units == 0) {
      const char pair[2] = {static_cast<char>(text[0] & 0xFF), static_cast<char>(text[0] >> 8)};
      Write(pair, 2);  // across the end of a block
      text.remove_prefix(1);
      continue;
    }
    for (size_t i = 0; i < units; ++i) {
      m_cur[2 * i] = static_cast<char>(text[i] & 0xFF);
      m_cur[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    m_cur += 2 * units;
    text.remove_prefix(units);
  }
}

namespace {

// Runs before the string is allocated, so a false length costs no memory. The 64-bit parameter
// holds twice the largest 32-bit length.
void CheckStringBytes(const CArchive& ar, std::uint64_t bytes) {
  if (bytes > ar.Remaining())
    CArchive::Fail(CArchiveException::tooLarge, "a string of " + std::to_string(bytes) + " bytes with only " +
                                                    std::to_string(ar.Remaining()) + " bytes left");
}

std::u16string ReadUnits(CArchive& ar, size_t length) {
  CheckStringBytes(ar, static_cast<std::uint64_t>(length) * 2);
  std::string bytes(length * 2, '\0');
  ar.Read(bytes.data(), bytes.size());
  std::u16string text(length, u'\0');
  // Bytes 34 12 become 0x1234. The casts to unsigned char stop a byte of 0x80 or more from being
  // sign-extended over the other half.
  for (size_t i = 0; i < length; ++i)
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return text;
}

std::string ReadBytes(CArchive& ar, size_t length) {
  CheckStringBytes(ar, length);
  std::string bytes(length, '\0');
  ar.Read(bytes.data(), length);
  return bytes;
}

}  // namespace

std::string CArchive::ReadStringA() {
  bool wide;
  size_t length = ReadStringLength(&wide);
  // Conversion follows the complete read, so ReadStringA and ReadStringW leave the position at the
  // same byte whichever form is stored.
  if (wide) return platform::ToCodePage(ReadUnits(*this, length));
  return ReadBytes(*this, length);
}

std::u16string CArchive::ReadStringW() {
  bool wide;
  size_t length = ReadStringLength(&wide);
  if (wide) return ReadUnits(*this, length);
  return platform::FromCodePage(ReadBytes(*this, length));
}

void CArchive::WriteClass(const CRuntimeClass* cls) {
  auto it = m_storedClasses.find(cls);
  if (it != m_storedClasses.end()) {
    // Class index 5 is written as the tag 0x8005; index 0x8000 as 0x7FFF followed by the u32
    // 0x80008000.
    if (it->second < kBigObjectTag) {
      *this << static_cast<WORD>(kClassTag | it->second);
    } else {
      *this << kBigObjectTag << static_cast<DWORD>(kBigClassTag | it->second);
    }
    return;
  }
  const size_t nameLength = std::strlen(cls->m_lpszClassName);
  *this << kNewClassTag << static_cast<WORD>(cls->m_wSchema) << static_cast<WORD>(nameLength);
  Write(cls->m_lpszClassName, nameLength);
  // Takes the index that ReadClassTag gives the class when it appends to m_loaded.
  m_storedClasses.emplace(cls, m_nextIndex++);
}

void CArchive::WriteObject(const CObject* object) {
  if (!object) {
    *this << kNullTag;
    return;
  }
  // Joining the list comes before any address enters m_storedObjects, so that ForgetStoredObject
  // can find this archive from the first one on.
  if (!m_holding) {
    std::lock_guard list(g_holdingLock);
    m_nextHolding = g_holding;
    if (g_holding) g_holding->m_prevHolding = this;
    g_holding = this;
    m_holding = true;
    archive_detail::g_archivesHoldingObjects.fetch_add(1, std::memory_order_acq_rel);
  }
  const CRuntimeClass* cls = object->GetRuntimeClass();
  DWORD index = 0;
  {
    // One look-up: a new object takes the index after its class's, when
    // its class is new too.
    std::lock_guard guard(m_storedObjectsLock);
    // In a new archive the first object's class takes 1 and the object 2; a second object of that
    // class takes 3. Writing the first again gives just the tag 2. The lock ends with this block,
    // as the nested WriteObject calls in Serialize take it again.
    const DWORD next = m_nextIndex + (m_storedClasses.count(cls) ? 0 : 1);
    const auto [it, added] = m_storedObjects.try_emplace(object, next);
    // Indices start at 1, so 0 is free to mean that the object is new.
    if (!added) index = it->second;
  }
  if (index != 0) {
    if (index < kBigObjectTag) {
      *this << static_cast<WORD>(index);
    } else {
      *this << kBigObjectTag << index;
    }
    return;
  }
  // Both indices are taken before Serialize runs, so nested objects get later ones and match the
  // value put in the map above. As the address is already there, a cycle ends in a back reference
  // instead of endless recursion, though ReadObject refuses to load it.
  WriteClass(cls);
  ++m_nextIndex;
  // Serialize is not const in the class library's form; storing only reads.
  const_cast<CObject*>(object)->Serialize(*this);
}

// The class that a tag names, or null for an object reference (whose index
// is then in *index); a new class is read and registered.
const CRuntimeClass* CArchive::ReadClassTag(WORD tag, DWORD* index) {
  *index = 0;
  DWORD ref;
  bool isClass;
  if (tag == kNewClassTag) {
    WORD schema, nameLength;
    *this >> schema >> nameLength;
    if (nameLength > Remaining())
      Fail(CArchiveException::endOfFile, "the archive ends inside a class name");
    std::string name(nameLength, '\0');
    Read(name.data(), nameLength);
    // Without a class table the look-up gives null, so each new class is refused as unknown.
    const CRuntimeClass* cls = m_classes ? m_classes->Find(name) : nullptr;
    if (!cls) Fail(CArchiveException::unknownClass, "the archive holds an object of the unknown class \"" + name + "\"");
    if (cls->m_wSchema != schema)
      Fail(CArchiveException::badSchema, "the archive holds class \"" + name + "\" with schema " +
                                             std::to_string(schema) + ", not " + std::to_string(cls->m_wSchema));
    // m_loaded grows by one with each step of m_nextIndex, so its size is always the next free
    // index; the range check below relies on that.
    m_loaded.push_back(cls);
    m_nextIndex++;
    return cls;
  }
  if (tag == kBigObjectTag) {
    DWORD big;
    *this >> big;
    isClass = (big & kBigClassTag) != 0;
    ref = big & ~kBigClassTag;
  } else {
    // Tag 0x8001 names class 1 and tag 0x0002 refers to object 2. The long form splits the same
    // way at bit 31.
    isClass = (tag & kClassTag) != 0;
    ref = tag & ~kClassTag;
  }
  // Slot 0 stands for null and is not a valid reference, so it is refused along with indices not
  // yet reached.
  if (ref == 0 || ref >= m_loaded.size())
    Fail(CArchiveException::badIndex, "the archive refers to index " + std::to_string(ref) + ", which it has not defined");
  if (!isClass) {
    *index = ref;
    return nullptr;
  }
  if (!m_loaded[ref]) Fail(CArchiveException::badIndex, "the archive names object " + std::to_string(ref) + " as a class");
  return m_loaded[ref];
}

CObject* CArchive::ReadObject(const CRuntimeClass* expected) {
  WORD tag;
  *this >> tag;
  if (tag == kNullTag) return nullptr;
  DWORD index;
  const CRuntimeClass* cls = ReadClassTag(tag, &index);
  // Both paths in here throw, so cls is not null below. A null slot in m_loaded means the index is
  // an object's, which tells the two errors apart.
  if (!cls) {
    if (m_loaded[index] != nullptr)
      Fail(CArchiveException::badIndex, "the archive names class " + std::to_string(index) + " as an object");
    Fail(CArchiveException::sharedObject,
         "the archive refers back to object " + std::to_string(index) + ", which is already in the tree");
  }
  if (expected && !cls->IsDerivedFrom(expected))
    Fail(CArchiveException::badClass, std::string("the archive holds a \"") + cls->m_lpszClassName +
                                          "\" where a \"" + expected->m_lpszClassName + "\" is expected");
  // Bounds the recursion, and so the call stack. The outermost object is read at depth 0, so 2048
  // nested objects pass and the next one is refused before it is created.
  if (m_depth >= kMaxDepth)
    Fail(CArchiveException::tooDeep, "the archive nests objects deeper than " + std::to_string(kMaxDepth) + " levels");
  CObject* object = cls->CreateObject();
  if (!object) Fail(CArchiveException::badClass, std::string("the class \"") + cls->m_lpszClassName + "\" cannot be created");
  // The slot is taken before Serialize, as in WriteObject; taking it afterwards would shift the
  // index of each class and object nested inside.
  m_loaded.push_back(nullptr);
  m_nextIndex++;
  ++m_depth;
  try {
    object->Serialize(*this);
  } catch (...) {
    // The depth is restored on failure, but m_pos and the indices taken are not, so reading cannot
    // be retried from the same place.
    --m_depth;
    delete object;
    throw;
  }
  --m_depth;
  return object;
}
