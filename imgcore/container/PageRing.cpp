/*
 * Passes fixed-size pages from a writer to a reader through a circular area guarded by one mutex.
 * Bytes put in small pieces gather in a staging page, which enters the ring once full. The staging
 * page is filled outside the lock, so only one thread at a time may put bytes. A side that cannot
 * proceed records how many pages or free slots it wants, and the other side notifies once that
 * many exist.
 */
#include "imgcore/container/PageRing.h"

#include <chrono>
#include <cstring>

CPageRing::CPageRing()
    : m_area(new BYTE[static_cast<std::size_t>(kPages) * kPageBytes]), m_staging(new BYTE[kPageBytes]) {
  std::memset(m_staging.get(), 0, kPageBytes);
}

// One slot stays unused, because equal indices already mean empty: with 8 slots, write 7 and read
// 0 count as full at 7 pages.
bool CPageRing::Full() const { return (m_write + 1) % kPages == m_read; }

// Returns after kPollMs even when the pages have not come, so a caller must try its get again.
void CPageRing::WaitForPages(DWORD pages) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (Held() >= pages) return;
  m_wantPages = pages;
  m_moved.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return Held() >= pages; });
  m_wantPages = 0;
}

void CPageRing::WaitForRoom(DWORD pages) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (kPages - 1 - Held() >= pages) return;
  m_wantRoom = pages;
  m_moved.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return kPages - 1 - Held() >= pages; });
  m_wantRoom = 0;
}

int CPageRing::RingPutPage() { return PutPageFrom(m_staging.get()); }

int CPageRing::PutPageFrom(const BYTE* page) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (Full()) return 0;
    std::memcpy(m_area.get() + static_cast<std::size_t>(m_write) * kPageBytes, page, kPageBytes);
    m_write = (m_write + 1) % kPages;
    // Decided under the lock but signalled after it, so the woken thread does not at once block on
    // the same mutex.
    wake = m_wantPages != 0 && Held() >= m_wantPages;
  }
  if (wake) m_moved.notify_all();
  return 1;
}

int CPageRing::RingGetPage(BYTE* destination) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_moreData.load() == 1 && m_write == m_read) return 0;
    std::memcpy(destination, m_area.get() + static_cast<std::size_t>(m_read) * kPageBytes, kPageBytes);
    m_read = (m_read + 1) % kPages;
    wake = m_wantRoom != 0 && kPages - 1 - Held() >= m_wantRoom;
  }
  if (wake) m_moved.notify_all();
  return 1;
}

int CPageRing::RingGetBytes(BYTE* destination, DWORD count) {
  const DWORD pages = count / kPageBytes;
  for (DWORD p = 0; p < pages; ++p) {
    DWORD attempts = 0;
    while (RingGetPage(destination + static_cast<std::size_t>(p) * kPageBytes) == 0) {
      // The attempts are counted per page, so a slow but steady writer does not use them up.
      if (++attempts >= kGetAttempts) return 0;
      WaitForPages(pages - p);
    }
  }
  return 1;
}

bool CPageRing::PutPageWaiting(const BYTE* page) {
  while (PutPageFrom(page) == 0) {
    // Looked at only after a put found the ring full; with room available the page goes in
    // whatever this flag says.
    if (m_writerAlive.load() != 1) return false;
    WaitForRoom(kRoomPages);
  }
  return true;
}

bool CPageRing::FlushStagingPage() {
  const bool put = PutPageWaiting(m_staging.get());
  m_stagingFill = 0;
  return put;
}

int CPageRing::RingPutBytes(const void* source, DWORD count) {
  const BYTE* from = static_cast<const BYTE*>(source);
  while (count > 0) {
    if (m_stagingFill == 0 && count >= kPageBytes) {
      // A whole page with the staging page empty: copying it there first
      // would only move the same bytes twice.
      PutPageWaiting(from);
      from += kPageBytes;
      count -= kPageBytes;
      continue;
    }
    // With 100 bytes staged, putting a page plus 50 bytes first completes and flushes that page,
    // then leaves 150 staged.
    DWORD n = kPageBytes - m_stagingFill;
    if (n > count) n = count;
    std::memcpy(m_staging.get() + m_stagingFill, from, n);
    m_stagingFill += n;
    from += n;
    count -= n;
    if (m_stagingFill == kPageBytes) FlushStagingPage();
  }
  return 0;
}

void CPageRing::ResetPointers() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_write = 0;
    m_read = 0;
  }
  // An emptied ring has room, so a waiting writer can go on without sitting out its timeout.
  m_moved.notify_all();
}

bool CPageRing::IsEmpty() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_write == m_read;
}

DWORD CPageRing::PagesHeld() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Adding kPages first keeps the unsigned difference from wrapping: with 8 slots, write 2 and
  // read 6 give 4.
  return (m_write + kPages - m_read) % kPages;
}
