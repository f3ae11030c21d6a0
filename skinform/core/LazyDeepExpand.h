// Opening every level below a tree item without a tree control, the way a
// tree whose items are listed when they open can afford it: breadth first,
// one item per Step(), so that the program's event loop runs between two
// listings and a key or a click in between stops it (Cancel), and at most
// `limit` items per start. What may be opened at all (not a link, not a
// pseudo file system, not a machine without a logon) is the `open` hook's
// to say: an item it keeps shut adds nothing below it.
//
// One object per tree, on the user-interface thread. The items are the
// tree's own handles; the owner cancels before it frees any of them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace skinform {

template <typename Item>
class CLazyDeepExpand {
 public:
  struct Hooks {
    // Opens the item (listing it the first time) and shows it open; false
    // when it stays shut.
    std::function<bool(const Item&)> open;
    // The children of an opened item that may hold more items.
    std::function<std::vector<Item>(const Item&)> children;
    // An item this walk neither opens nor goes below, even when the tree
    // has it listed already (a link listed one level for a stored
    // selection below it). None when empty.
    std::function<bool(const Item&)> keptShut;
  };
  static constexpr std::size_t kDefaultLimit = 2000;

  explicit CLazyDeepExpand(Hooks hooks, std::size_t limit = kDefaultLimit) : m_hooks(std::move(hooks)), m_limit(limit) {}

  // Starts from `from` (anything started before is dropped).
  void Start(const Item& from) {
    m_queue.clear();
    m_queue.push_back(from);
    m_opened = 0;
  }
  // Opens the next item and queues its children: true while items are
  // left to open.
  bool Step() {
    if (m_queue.empty()) return false;
    if (m_opened >= m_limit) {
      m_queue.clear();
      return false;
    }
    const Item at = m_queue.front();
    m_queue.pop_front();
    ++m_opened;
    if (m_hooks.keptShut && m_hooks.keptShut(at)) return !m_queue.empty();
    if (m_hooks.open && m_hooks.open(at) && m_hooks.children)
      for (Item& child : m_hooks.children(at)) m_queue.push_back(std::move(child));
    return !m_queue.empty();
  }
  void Cancel() { m_queue.clear(); }
  bool Running() const { return !m_queue.empty(); }
  // Items opened (or kept shut) since the last start.
  std::size_t Opened() const { return m_opened; }

 private:
  Hooks m_hooks;
  std::size_t m_limit;
  std::deque<Item> m_queue;
  std::size_t m_opened = 0;
};

}  // namespace skinform
