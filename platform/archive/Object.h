// Run-time class records and the base of every archivable object: a class
// record names the class, carries its schema number and, for classes that
// archives may create, the function that makes an empty object. Loading
// creates objects only through a class table that the caller passes, so an
// archive can never make an object of a class its reader did not ask for.
// Records are constants; tables are read-only after construction and may
// be shared between threads.
#pragma once

#include "platform/core/Win32Types.h"

#include <atomic>
#include <initializer_list>
#include <string_view>
#include <vector>

class CArchive;
class CObject;

namespace archive_detail {
// How many storing archives hold object addresses (an object's end has
// nothing to do while none does), and what an object's end does otherwise.
extern std::atomic<int> g_archivesHoldingObjects;
void ForgetStoredObject(const CObject* object) noexcept;
}  // namespace archive_detail

struct CRuntimeClass {
  const char* m_lpszClassName;
  UINT m_wSchema;
  CObject* (*m_pfnCreateObject)();   // null: not creatable by an archive
  const CRuntimeClass* m_pBaseClass;  // null for CObject itself

  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
  BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
 public:
  // Takes the object's address out of every storing archive that wrote it,
  // so that a later object at the same address is not taken for this one.
  virtual ~CObject();
  virtual const CRuntimeClass* GetRuntimeClass() const { return &classCObject; }
  virtual void Serialize(CArchive& ar) {}
  // The two diagnostic operations of the base class; nothing to check here.
  virtual void AssertValid() const {}
  virtual void Dump() const {}

  BOOL IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
  BOOL IsSerializable() const { return GetRuntimeClass()->m_wSchema != 0xFFFF; }

  static const CRuntimeClass classCObject;
};

// The creation function of a class record: `&CreateObjectOf<CMyClass>`.
template <class T>
CObject* CreateObjectOf() {
  return new T;
}

// The classes an archive reader may create, found by their stored names.
// Two classes of the same name (the 8-bit and UTF-16 builds of a node) live
// in different tables.
class CArchiveClassTable {
 public:
  CArchiveClassTable() = default;
  CArchiveClassTable(std::initializer_list<const CRuntimeClass*> classes) : m_classes(classes) {}
  void Add(const CRuntimeClass* cls) { m_classes.push_back(cls); }
  // The class of that exact name, or null.
  const CRuntimeClass* Find(std::string_view name) const;

 private:
  std::vector<const CRuntimeClass*> m_classes;
};
