/*
 * Builds catalog entries from find data, keeps the pointer list that holds them, and counts live
 * entries across the process. The counts are atomics because entries may be made and freed on
 * several threads, while an entry or a list itself has no lock.
 */
#include "auxcore/backup/CatalogEntry.h"

#include <atomic>

namespace {

std::atomic<size_t> g_liveEntries{0};
std::atomic<size_t> g_peakEntries{0};

// The name field is a fixed array; a name that fills it has no terminator.
CString FindDataName(const WIN32_FIND_DATAW& findData) {
  const size_t capacity = sizeof findData.cFileName / sizeof findData.cFileName[0];
  size_t n = 0;
  while (n < capacity && findData.cFileName[n] != 0) ++n;
  return CString(std::u16string_view(findData.cFileName, n));
}

}  // namespace

void CCatalogEntryCount::Add() {
  const size_t live = g_liveEntries.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t peak = g_peakEntries.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends when this thread has stored its count or
  // another has stored one at least as high.
  while (live > peak && !g_peakEntries.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

CCatalogEntryCount::~CCatalogEntryCount() { g_liveEntries.fetch_sub(1, std::memory_order_relaxed); }

size_t CCatalogEntryCount::Live() { return g_liveEntries.load(std::memory_order_relaxed); }

size_t CCatalogEntryCount::Peak() { return g_peakEntries.load(std::memory_order_relaxed); }

void CCatalogEntryCount::ResetPeak() { g_peakEntries.store(Live(), std::memory_order_relaxed); }

// The size words are copied, but GetFileSize answers 0 until SetFileSize is called;
// AddCatalogEntry does that after construction.
CCatalogEntry::CCatalogEntry(const WIN32_FIND_DATAW& findData, DWORD ownerNumber, const CString& path)
    : m_name(FindDataName(findData)),
      m_path(path),
      m_ownerNumber(ownerNumber),
      m_creationTime(findData.ftCreationTime),
      m_lastAccessTime(findData.ftLastAccessTime),
      m_lastWriteTime(findData.ftLastWriteTime),
      m_attributes(findData.dwFileAttributes),
      m_sizeHigh(findData.nFileSizeHigh),
      m_sizeLow(findData.nFileSizeLow) {}

int CCatalogEntryList::AddEntry(CCatalogEntry* entry, bool atHead) {
  if (atHead)
    m_entries.push_front(entry);
  else
    m_entries.push_back(entry);
  return 0;
}

CCatalogEntry* CCatalogEntryList::RemoveHead() {
  // Calling front() on an empty list is undefined, hence the null answer. A returned entry is the
  // caller's to delete, as DeleteAll does.
  if (m_entries.empty()) return nullptr;
  CCatalogEntry* entry = m_entries.front();
  m_entries.pop_front();
  return entry;
}

void CCatalogEntryList::DeleteAll() {
  while (!m_entries.empty()) delete RemoveHead();
}
