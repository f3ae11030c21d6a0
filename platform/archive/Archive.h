// CArchive: the platform's byte form of objects, in memory. A storing
// archive collects bytes in blocks, so that growing never moves what is
// already there (StoreArchiveFile puts them on disk whole); a
// loading archive reads a byte range that the caller keeps alive, strictly:
// every count and length is checked against the bytes left before anything
// is allocated, objects are created only from the caller's class table,
// nesting is bounded and a reference back to an object already read is
// refused, so that no archive can make a shared node or a cycle. Every
// failure throws CArchiveException. One archive belongs to one thread.
//
// Stored form (little-endian, no padding):
//   integers    their bytes, low first
//   count       u16; from 0xFFFF on, the u16 0xFFFF and a u32
//   string      [UTF-16 only: FF FE FF] length, then the characters without
//               a terminator (8-bit: one byte each in the ANSI code page;
//               UTF-16: two bytes each); length: one byte below 255, else
//               FF and a u16 below 0xFFFE, else FF FF FF and a u32
//   object      u16 tag: 0 is null; 0xFFFF introduces a class (u16 schema,
//               u16 name length, the name in 8-bit characters); 0x8000 | n
//               names the class of index n; a smaller tag refers back to the
//               object of that index; 0x7FFF is followed by a u32 for
//               indices from 0x7FFF on (bit 31 set for a class). Classes and
//               objects share one index counter starting at 1; a new class
//               takes its index before its object. The object's own
//               Serialize follows its tag.
#pragma once

#include "platform/archive/Object.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CArchiveException : public std::runtime_error {
 public:
  enum Cause {
    none = 0,
    generic = 1,
    badIndex = 3,        // a tag names no class or object read so far
    badClass = 4,        // a class of the wrong kind where an object is expected
    badSchema = 6,       // a class record with another schema number
    endOfFile = 7,       // the archive ends inside an item
    tooLarge = 8,        // a count or length beyond the bytes left
    tooDeep = 9,         // objects nested beyond kMaxDepth
    sharedObject = 10,   // a reference back to an object already read
    unknownClass = 11,   // a class name that the reader's table does not hold
    badString = 12,      // a length form that is not one of the three
  };
  CArchiveException(Cause cause, const std::string& what) : std::runtime_error(what), m_cause(cause) {}
  Cause m_cause;
};

class CArchive {
 public:
  enum Mode { store = 0, load = 1 };
  // Objects nested deeper than this are refused on loading (a folder tree
  // deeper than any path a file system keeps).
  static constexpr int kMaxDepth = 2048;

  // A storing archive.
  CArchive();
  // A loading archive over `data`, which must outlive the archive; objects
  // are created only from `classes` (null: none at all).
  CArchive(std::string_view data, const CArchiveClassTable* classes);
  // The same over bytes the archive keeps.
  CArchive(std::string&& data, const CArchiveClassTable* classes);
  ~CArchive();
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  BOOL IsStoring() const { return m_mode == store; }
  BOOL IsLoading() const { return m_mode == load; }

  // Storing: the bytes so far, as one string (made when asked for) or as
  // the blocks that hold them, in order.
  const std::string& Bytes() const;
  size_t StoredSize() const { return m_full + static_cast<size_t>(m_cur - m_blockStart); }
  std::vector<std::string_view> StoredBlocks() const;
  // Loading: the read position and the bytes after it.
  size_t Position() const { return m_pos; }
  size_t Remaining() const { return m_in.size() - m_pos; }

  void Write(const void* data, size_t size) {
    if (size <= static_cast<size_t>(m_end - m_cur)) {
      if (size) std::memcpy(m_cur, data, size);
      m_cur += size;
      return;
    }
    WriteAcross(static_cast<const char*>(data), size);
  }
  // Throws endOfFile when fewer than `size` bytes are left.
  void Read(void* data, size_t size);

  CArchive& operator<<(BYTE v) { return Put(v); }
  CArchive& operator<<(WORD v) { return Put(v); }
  CArchive& operator<<(DWORD v) { return Put(v); }
  CArchive& operator<<(LONG v) { return Put(v); }
  CArchive& operator<<(ULONGLONG v) { return Put(v); }
  CArchive& operator<<(LONGLONG v) { return Put(v); }
  CArchive& operator>>(BYTE& v) { return Get(v); }
  CArchive& operator>>(WORD& v) { return Get(v); }
  CArchive& operator>>(DWORD& v) { return Get(v); }
  CArchive& operator>>(LONG& v) { return Get(v); }
  CArchive& operator>>(ULONGLONG& v) { return Get(v); }
  CArchive& operator>>(LONGLONG& v) { return Get(v); }

  // The count form. ReadCount checks that `count * minBytesEach` bytes are
  // left (each element takes at least that many).
  void WriteCount(size_t count);
  size_t ReadCount(size_t minBytesEach);

  // Strings of both character types. Reading converts across: an 8-bit
  // reader takes a UTF-16 string into the ANSI code page, a UTF-16 reader
  // takes an 8-bit string from it.
  void WriteString(std::string_view ansi);
  void WriteString(std::u16string_view text);
  std::string ReadStringA();
  std::u16string ReadStringW();
  CArchive& operator<<(const CStringA& s) { WriteString(std::string_view(s.str())); return *this; }
  CArchive& operator<<(const CString& s) { WriteString(std::u16string_view(s.str())); return *this; }
  CArchive& operator>>(CStringA& s) { s = CStringA(ReadStringA()); return *this; }
  CArchive& operator>>(CString& s) { s = CString(ReadStringW()); return *this; }

  // Writes an object reference and, the first time, the object itself.
  void WriteObject(const CObject* object);
  // Reads an object reference; the object must be of class `expected` or
  // derived from it. The new object belongs to the caller; when its own
  // Serialize fails it is destroyed before the exception goes on (the
  // object's Serialize frees what it had read itself).
  CObject* ReadObject(const CRuntimeClass* expected);
  void WriteClass(const CRuntimeClass* cls);

  // The depth of objects being read (0 outside ReadObject).
  int Depth() const { return m_depth; }

  [[noreturn]] static void Fail(CArchiveException::Cause cause, const std::string& what);

 private:
  template <class T>
  CArchive& Put(T v) {
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
    Write(b, sizeof(T));
    return *this;
  }
  // Storing: the part of a write that does not fit the current block.
  void WriteAcross(const char* data, size_t size);
  // Storing: a new block of at least `atLeast` bytes becomes the current one.
  void NextBlock(size_t atLeast);
  template <class T>
  CArchive& Get(T& v) {
    unsigned char b[sizeof(T)];
    Read(b, sizeof(T));
    std::uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    v = static_cast<T>(x);
    return *this;
  }
  // The length of a string and whether it is UTF-16.
  size_t ReadStringLength(bool* wide);
  void WriteStringLength(size_t length);
  const CRuntimeClass* ReadClassTag(WORD tag, DWORD* index);

  Mode m_mode;
  // Storing: blocks doubling up to kBlockSize (a single larger write gets a
  // block of its own size); bytes [m_blockStart, m_cur) of the last one are
  // used, m_full bytes fill the ones before it. Blocks of kBlockSize and
  // more are mapped on their own, asked for huge pages and made present at
  // once: a large archive then costs a few calls rather than a page fault
  // per 4 KiB.
  static constexpr size_t kBlockSize = size_t{2} << 20;
  struct Block {
    explicit Block(size_t bytes);
    Block(Block&& other) noexcept;
    Block& operator=(Block&&) = delete;
    Block(const Block&) = delete;
    ~Block();
    char* data = nullptr;
    size_t size = 0;   // as allocated
    size_t used = 0;   // set when the block is left
    bool mapped = false;
  };
  std::vector<Block> m_blocks;
  char* m_blockStart = nullptr;
  char* m_cur = nullptr;
  char* m_end = nullptr;
  size_t m_full = 0;
  mutable std::string m_flat;  // Bytes(), made again when more was written
  std::string m_owned;
  std::string_view m_in;
  size_t m_pos = 0;
  const CArchiveClassTable* m_classes = nullptr;
  DWORD m_nextIndex = 1;  // shared by classes and objects, both directions
  std::unordered_map<const CRuntimeClass*, DWORD> m_storedClasses;
  // Storing: the objects written so far, by address. An object's end takes
  // its address out (see ~CObject), so a freed node whose memory holds a new
  // one is never written as a reference back to the old: that lock guards
  // the map against the thread that frees an object. An archive holding
  // addresses is on the list of such archives (m_holding).
  std::unordered_map<const CObject*, DWORD> m_storedObjects;
  std::mutex m_storedObjectsLock;
  bool m_holding = false;
  CArchive* m_prevHolding = nullptr;
  CArchive* m_nextHolding = nullptr;
  friend void archive_detail::ForgetStoredObject(const CObject* object) noexcept;
  // Loading: the class of each index, or null for an object's index.
  std::vector<const CRuntimeClass*> m_loaded;
  int m_depth = 0;
};

template <class Ch>
std::basic_string<Ch> ReadArchiveString(CArchive& ar) {
  if constexpr (sizeof(Ch) == 1) return ar.ReadStringA();
  else return ar.ReadStringW();
}
