// The page ring of a job document: 16 MiB of 4096-byte pages that carry one
// byte stream from exactly one producing thread to exactly one consuming
// thread (the producer queues a segment's blocks and tail, the writer takes
// them out in 256 KiB chunks; a restore runs it the other way). Bytes enter
// through a staging page of the producer's own; the ring moves whole pages.
// One page always stays empty, so the ring holds at most 4095 pages. The
// flags are atomics polled by the other side; every wait sleeps on a
// condition variable for at most 30 ms at a time, woken early once the ring
// holds what the sleeper waits for: a consumer the pages its call still
// needs, a producer room for a writer's chunk. A wake per page would cost
// two thread switches for every 4 KiB carried.
#pragma once

#include "platform/core/Win32Types.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class CPageRing {
 public:
  static constexpr DWORD kPageBytes = 4096;
  static constexpr DWORD kPages = 4096;
  static constexpr DWORD kPollMs = 30;
  static constexpr DWORD kGetAttempts = 32767;
  // Room a producer waits for on a full ring: one 256 KiB chunk.
  static constexpr DWORD kRoomPages = 64;

  CPageRing();
  CPageRing(const CPageRing&) = delete;
  CPageRing& operator=(const CPageRing&) = delete;

  // Producer: the staging page into the ring; 0 when the ring is full.
  int RingPutPage();
  // Consumer: one page into `destination`; 0 when the ring is empty while
  // more data may come. After the stream's end the page at the read pointer
  // is handed out whatever it holds, so the last chunk can be completed.
  int RingGetPage(BYTE* destination);
  // Consumer: count / 4096 pages; 1, or 0 when a page stayed unavailable
  // for 32,767 polls.
  int RingGetBytes(BYTE* destination, DWORD count);
  // Producer: bytes into the staging page, each full page into the ring,
  // waiting while the consumer is alive; with the consumer gone full pages
  // are dropped. Answers 0.
  int RingPutBytes(const void* source, DWORD count);
  // Producer, at a stream's end: a partly filled staging page into the ring
  // (waiting while the consumer is alive). False when it had to be dropped.
  bool FlushStagingPage();
  DWORD StagedBytes() const { return m_stagingFill; }

  // Segment roll-over: the writer puts both pointers back to the first
  // page, the producer its staging page.
  void ResetPointers();
  void ResetStaging() { m_stagingFill = 0; }

  bool IsEmpty();
  DWORD PagesHeld();

  std::atomic<DWORD> m_writerAlive{0};
  std::atomic<DWORD> m_moreData{0};
  std::atomic<DWORD> m_rollOver{0};

 private:
  bool Full() const;
  // One page into the ring; 0 when it is full.
  int PutPageFrom(const BYTE* page);
  // The same, waiting while the consumer is alive; false when it is gone
  // and the page was dropped.
  bool PutPageWaiting(const BYTE* page);
  // Sleeps up to 30 ms or until the ring holds `pages` pages (consumer) or
  // has room for `pages` more (producer).
  void WaitForPages(DWORD pages);
  void WaitForRoom(DWORD pages);
  DWORD Held() const { return (m_write + kPages - m_read) % kPages; }

  std::unique_ptr<BYTE[]> m_area;
  DWORD m_write = 0;
  DWORD m_read = 0;
  std::mutex m_lock;
  std::condition_variable m_moved;
  DWORD m_wantPages = 0;  // what a sleeping consumer waits for; 0 none
  DWORD m_wantRoom = 0;   // what a sleeping producer waits for; 0 none
  std::unique_ptr<BYTE[]> m_staging;
  DWORD m_stagingFill = 0;
};
