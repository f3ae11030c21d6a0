// CObList, a doubly linked list of CObject pointers, and CStringList, the
// same for strings (CStringListT<char> of 8-bit text, CStringList of
// UTF-16), with the class library's archive forms: the count, then each
// element (an object reference, or a string). A POSITION names one cell;
// it stays valid until that cell is removed. An object list holds
// pointers only: removing cells or destroying the list destroys no object.
// One list belongs to one thread at a time.
#pragma once

#include "platform/archive/Archive.h"
#include "platform/archive/Object.h"
#include "platform/core/String.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

struct __POSITION {};
using POSITION = __POSITION*;

namespace platform {

// The list cells and their links, shared by both list classes.
template <class T>
class LinkedCells {
 public:
  struct Cell : __POSITION {
    Cell* next = nullptr;
    Cell* prev = nullptr;
    T data{};
    std::uint64_t order = 0;  // free for an index kept beside the list
  };

  LinkedCells() = default;
  LinkedCells(const LinkedCells&) = delete;
  LinkedCells& operator=(const LinkedCells&) = delete;
  ~LinkedCells() { Clear(); }

  static Cell* C(POSITION p) {
    if (!p) throw std::invalid_argument("invalid list position");
    return static_cast<Cell*>(p);
  }
  size_t Count() const { return m_count; }
  // Raised by every insertion and removal, so that an index kept beside the
  // list can tell that it is stale.
  std::uint64_t Version() const { return m_version; }
  Cell* Head() const { return m_head; }
  Cell* Tail() const { return m_tail; }

  Cell* InsertAfter(Cell* where, T value) {  // null: at the head
    Cell* c = new Cell;
    c->data = std::move(value);
    c->prev = where;
    c->next = where ? where->next : m_head;
    if (c->next) c->next->prev = c; else m_tail = c;
    if (where) where->next = c; else m_head = c;
    ++m_count;
    ++m_version;
    return c;
  }
  Cell* InsertBefore(Cell* where, T value) {  // null: at the tail
    return InsertAfter(where ? where->prev : m_tail, std::move(value));
  }
  T Remove(Cell* c) {
    if (c->prev) c->prev->next = c->next; else m_head = c->next;
    if (c->next) c->next->prev = c->prev; else m_tail = c->prev;
    T v = std::move(c->data);
    delete c;
    --m_count;
    ++m_version;
    return v;
  }
  void Clear() {
    for (Cell* c = m_head; c;) {
      Cell* n = c->next;
      delete c;
      c = n;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
    ++m_version;
  }

 private:
  Cell* m_head = nullptr;
  Cell* m_tail = nullptr;
  size_t m_count = 0;
  std::uint64_t m_version = 0;
};

}  // namespace platform

class CObList : public CObject {
 public:
  // The block size of the class library's cell allocation; cells are
  // allocated one by one here, which no caller can tell apart.
  explicit CObList(int blockSize = 10) {}
  ~CObList() override = default;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCObList; }
  static const CRuntimeClass classCObList;

  INT_PTR GetCount() const { return static_cast<INT_PTR>(m_cells.Count()); }
  INT_PTR GetSize() const { return GetCount(); }
  BOOL IsEmpty() const { return m_cells.Count() == 0; }

  CObject*& GetHead();
  CObject* GetHead() const;
  CObject*& GetTail();
  CObject* GetTail() const;
  CObject* RemoveHead();
  CObject* RemoveTail();
  POSITION AddHead(CObject* element) { return m_cells.InsertAfter(nullptr, element); }
  POSITION AddTail(CObject* element) { return m_cells.InsertBefore(nullptr, element); }
  void AddHead(CObList* list);
  void AddTail(CObList* list);
  void RemoveAll() { m_cells.Clear(); }

  POSITION GetHeadPosition() const { return m_cells.Head(); }
  POSITION GetTailPosition() const { return m_cells.Tail(); }
  // The element at pos; pos moves on to the next (previous) cell, null at the end.
  CObject*& GetNext(POSITION& pos);
  CObject* GetNext(POSITION& pos) const;
  CObject*& GetPrev(POSITION& pos);
  CObject* GetPrev(POSITION& pos) const;
  CObject*& GetAt(POSITION pos) { return Cells::C(pos)->data; }
  CObject* GetAt(POSITION pos) const { return Cells::C(pos)->data; }
  void SetAt(POSITION pos, CObject* element) { Cells::C(pos)->data = element; }
  void RemoveAt(POSITION pos) { m_cells.Remove(Cells::C(pos)); }
  POSITION InsertBefore(POSITION pos, CObject* element);
  POSITION InsertAfter(POSITION pos, CObject* element);
  // The first cell from `startAfter` (exclusive; null: from the head) that holds `element`.
  POSITION Find(const CObject* element, POSITION startAfter = nullptr) const;
  // The cell at 0-based index, or null.
  POSITION FindIndex(INT_PTR index) const;

  // The count, then each element as an object reference. Loading appends
  // objects of any class in the archive's table; when an element fails,
  // the elements this call appended are destroyed and the error goes on.
  void Serialize(CArchive& ar) override;

 protected:
  using Cells = platform::LinkedCells<CObject*>;
  Cells m_cells;
};

template <class Ch>
class CStringListT : public CObject {
 public:
  using String = std::conditional_t<sizeof(Ch) == 1, CStringA, CString>;

  explicit CStringListT(int blockSize = 10) {}
  const CRuntimeClass* GetRuntimeClass() const override { return &classCStringList; }
  static inline const CRuntimeClass classCStringList = {"CStringList", 0, &CreateObjectOf<CStringListT<Ch>>,
                                                        &CObject::classCObject};

  INT_PTR GetCount() const { return static_cast<INT_PTR>(m_cells.Count()); }
  BOOL IsEmpty() const { return m_cells.Count() == 0; }
  String& GetHead() { return Cells::C(m_cells.Head())->data; }
  String& GetTail() { return Cells::C(m_cells.Tail())->data; }
  String RemoveHead() { return m_cells.Remove(Cells::C(m_cells.Head())); }
  String RemoveTail() { return m_cells.Remove(Cells::C(m_cells.Tail())); }
  POSITION AddHead(const String& s) { return m_cells.InsertAfter(nullptr, s); }
  POSITION AddTail(const String& s) { return m_cells.InsertBefore(nullptr, s); }
  void RemoveAll() { m_cells.Clear(); }
  POSITION GetHeadPosition() const { return m_cells.Head(); }
  POSITION GetTailPosition() const { return m_cells.Tail(); }
  String& GetNext(POSITION& pos) {
    auto* c = Cells::C(pos);
    pos = c->next;
    return c->data;
  }
  String& GetPrev(POSITION& pos) {
    auto* c = Cells::C(pos);
    pos = c->prev;
    return c->data;
  }
  String& GetAt(POSITION pos) { return Cells::C(pos)->data; }
  void SetAt(POSITION pos, const String& s) { Cells::C(pos)->data = s; }
  void RemoveAt(POSITION pos) { m_cells.Remove(Cells::C(pos)); }
  POSITION InsertBefore(POSITION pos, const String& s) { return m_cells.InsertBefore(Cells::C(pos), s); }
  POSITION InsertAfter(POSITION pos, const String& s) { return m_cells.InsertAfter(Cells::C(pos), s); }
  POSITION Find(const String& s, POSITION startAfter = nullptr) const {
    for (auto* c = startAfter ? Cells::C(startAfter)->next : m_cells.Head(); c; c = c->next)
      if (c->data == s) return c;
    return nullptr;
  }
  POSITION FindIndex(INT_PTR index) const {
    if (index < 0) return nullptr;
    auto* c = m_cells.Head();
    for (; c && index > 0; --index) c = c->next;
    return c;
  }

  // The count, then each string (every string takes at least one byte).
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar.WriteCount(m_cells.Count());
      for (auto* c = m_cells.Head(); c; c = c->next) ar << c->data;
      return;
    }
    size_t count = ar.ReadCount(1);
    for (size_t i = 0; i < count; ++i) {
      String s;
      ar >> s;
      AddTail(s);
    }
  }

 private:
  using Cells = platform::LinkedCells<String>;
  Cells m_cells;
};

using CStringList = CStringListT<char16_t>;
using CStringListA = CStringListT<char>;
