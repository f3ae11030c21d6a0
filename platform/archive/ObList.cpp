/*
 * Implements the object list over the shared cells: a POSITION becomes a cell through Cells::C,
 * which throws on null, and the work is done on that cell's data or links. So the head and tail
 * accessors throw on an empty list.
 */
#include "platform/archive/ObList.h"

const CRuntimeClass CObList::classCObList = {"CObList", 0, &CreateObjectOf<CObList>, &CObject::classCObject};

CObject*& CObList::GetHead() { return Cells::C(m_cells.Head())->data; }
CObject* CObList::GetHead() const { return Cells::C(m_cells.Head())->data; }
CObject*& CObList::GetTail() { return Cells::C(m_cells.Tail())->data; }
CObject* CObList::GetTail() const { return Cells::C(m_cells.Tail())->data; }
CObject* CObList::RemoveHead() { return m_cells.Remove(Cells::C(m_cells.Head())); }
CObject* CObList::RemoveTail() { return m_cells.Remove(Cells::C(m_cells.Tail())); }

void CObList::AddHead(CObList* list) {
  // Runs backwards to keep the source's order: {1,2} put before {3} adds 2, then 1, giving
  // {1,2,3}.
  for (auto* c = list->m_cells.Tail(); c; c = c->prev) AddHead(c->data);
}

void CObList::AddTail(CObList* list) {
  for (auto* c = list->m_cells.Head(); c; c = c->next) AddTail(c->data);
}

CObject*& CObList::GetNext(POSITION& pos) {
  auto* c = Cells::C(pos);
  pos = c->next;
  return c->data;
}

CObject* CObList::GetNext(POSITION& pos) const {
  auto* c = Cells::C(pos);
  pos = c->next;
  return c->data;
}

CObject*& CObList::GetPrev(POSITION& pos) {
  auto* c = Cells::C(pos);
  pos = c->prev;
  return c->data;
}

CObject* CObList::GetPrev(POSITION& pos) const {
  auto* c = Cells::C(pos);
  pos = c->prev;
  return c->data;
}

POSITION CObList::InsertBefore(POSITION pos, CObject* element) {
  return pos ? m_cells.InsertBefore(Cells::C(pos), element) : AddHead(element);
}

POSITION CObList::InsertAfter(POSITION pos, CObject* element) {
  return pos ? m_cells.InsertAfter(Cells::C(pos), element) : AddTail(element);
}

// Compares addresses, not contents. Passing the last result as startAfter finds the next
// duplicate.
POSITION CObList::Find(const CObject* element, POSITION startAfter) const {
  for (auto* c = startAfter ? Cells::C(startAfter)->next : m_cells.Head(); c; c = c->next)
    if (c->data == element) return c;
  return nullptr;
}

POSITION CObList::FindIndex(INT_PTR index) const {
  if (index < 0) return nullptr;
  auto* c = m_cells.Head();
  for (; c && index > 0; --index) c = c->next;
  return c;
}

void CObList::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteCount(m_cells.Count());
    for (auto* c = m_cells.Head(); c; c = c->next) ar.WriteObject(c->data);
    return;
  }
  // An element takes at least 2 bytes, the size of a null object's tag.
  size_t count = ar.ReadCount(2);
  size_t appended = 0;
  try {
    for (; appended < count; ++appended) AddTail(ar.ReadObject(&CObject::classCObject));
  } catch (...) {
    // Elements held before the call stay: with 3 held and 2 appended when a read throws, two are
    // deleted from the tail.
    for (; appended > 0; --appended) delete RemoveTail();
    throw;
  }
}
