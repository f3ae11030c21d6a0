// Memory for the nodes of file trees. A tree holds one node per file, made
// one after another and freed together, so nodes come from large chunks
// (asked for huge pages after the first) with a free list per size instead
// of one heap block each: far fewer pages to touch for the first time, no
// heap header per node. Freed memory stays with the pool for the next tree; chunks are
// never given back. Thread-safe. Under AddressSanitizer every node is a heap
// block of its own, so that a use after free is still caught.
#pragma once

#include <cstddef>
#include <mutex>

namespace filenode::detail {

void* NodeAllocate(std::size_t bytes);
void NodeFree(void* p, std::size_t bytes) noexcept;

// The pool behind them: blocks of up to kLargest bytes, aligned to kGrain.
class NodePool {
 public:
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kLargest = 1024;
  static constexpr std::size_t kChunk = std::size_t{2} << 20;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  // Chunks stay mapped: a pool lives as long as the process.
  ~NodePool() = default;

  void* Allocate(std::size_t bytes);
  // `bytes` as asked for when the block was allocated.
  void Free(void* p, std::size_t bytes) noexcept;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static std::size_t Round(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain * kGrain; }
  void NewChunk();

  std::mutex m_mutex;
  FreeBlock* m_free[kLargest / kGrain + 1] = {};
  char* m_next = nullptr;
  char* m_end = nullptr;
  std::size_t m_chunks = 0;
};

}  // namespace filenode::detail
