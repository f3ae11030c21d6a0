#include "filenode/NodeMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define FILENODE_OWN_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FILENODE_OWN_BLOCKS 1
#endif
#endif

namespace filenode::detail {

void* NodePool::Allocate(std::size_t bytes) {
  const std::size_t size = Round(bytes ? bytes : 1);
  std::lock_guard<std::mutex> lock(m_mutex);
  FreeBlock*& head = m_free[size / kGrain];
  if (head) {
    FreeBlock* block = head;
    head = block->next;
    return block;
  }
  if (static_cast<std::size_t>(m_end - m_next) < size) NewChunk();
  void* p = m_next;
  m_next += size;
  return p;
}

void NodePool::Free(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  auto* block = static_cast<FreeBlock*>(p);
  std::lock_guard<std::mutex> lock(m_mutex);
  FreeBlock*& head = m_free[Round(bytes ? bytes : 1) / kGrain];
  block->next = head;
  head = block;
}

// A chunk on a huge-page boundary, asked for huge pages from the second on:
// a tree of many nodes then costs a fault per 2 MiB rather than per 4 KiB,
// while a program that makes a few nodes only (the desktop's trees at its
// start) keeps the few small pages it touches, not a whole huge page. What
// is left of the current chunk stays unused.
void NodePool::NewChunk() {
  void* area = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + kChunk - 1) & ~static_cast<std::uintptr_t>(kChunk - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  if (const std::uintptr_t tail = start + 2 * kChunk - (aligned + kChunk))
    ::munmap(reinterpret_cast<void*>(aligned + kChunk), tail);
  if (m_chunks++ > 0) ::madvise(reinterpret_cast<void*>(aligned), kChunk, MADV_HUGEPAGE);  // a hint
  m_next = reinterpret_cast<char*>(aligned);
  m_end = m_next + kChunk;
}

#ifdef FILENODE_OWN_BLOCKS

void* NodeAllocate(std::size_t bytes) { return ::operator new(bytes); }
void NodeFree(void* p, std::size_t) noexcept { ::operator delete(p); }

#else

namespace {

// Never destroyed: nodes may be freed by static destructors of any unit.
NodePool& ThePool() {
  static NodePool* pool = new NodePool;
  return *pool;
}

}  // namespace

void* NodeAllocate(std::size_t bytes) {
  if (bytes > NodePool::kLargest) return ::operator new(bytes);
  return ThePool().Allocate(bytes);
}

void NodeFree(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes > NodePool::kLargest) ::operator delete(p);
  else ThePool().Free(p, bytes);
}

#endif

}  // namespace filenode::detail
