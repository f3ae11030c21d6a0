/*
 * Answers class queries by following base links or scanning a table, and reports an object's end
 * to storing archives.
 */
#include "platform/archive/Object.h"

#include <cstring>

namespace archive_detail {
std::atomic<int> g_archivesHoldingObjects{0};
}  // namespace archive_detail

CObject::~CObject() {
  if (archive_detail::g_archivesHoldingObjects.load(std::memory_order_acquire) != 0)
    archive_detail::ForgetStoredObject(this);
}

const CRuntimeClass CObject::classCObject = {"CObject", 0xFFFF, nullptr, nullptr};

// A class counts as derived from itself; a null base gives FALSE.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
    if (c == base) return TRUE;
  return FALSE;
}

const CRuntimeClass* CArchiveClassTable::Find(std::string_view name) const {
  // With duplicate names, the one added first wins.
  for (const CRuntimeClass* c : m_classes)
    if (name == c->m_lpszClassName) return c;
  return nullptr;
}
