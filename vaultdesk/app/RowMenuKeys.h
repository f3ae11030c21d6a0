// The context menu of the row in focus from the keyboard: the Menu key and
// Shift+F10 in a list or tree open the menu a right click on its current
// row opens, in every window of the program, at the row rather than at
// the pointer (as Enter does for a list whose rows' activation opens their
// menu). One filter for the whole program, installed by the main frame for
// its lifetime. Main thread only.
#pragma once

#include <memory>

namespace vaultdesk {

class CRowMenuKeys {
 public:
  CRowMenuKeys();
  ~CRowMenuKeys();
  CRowMenuKeys(const CRowMenuKeys&) = delete;
  CRowMenuKeys& operator=(const CRowMenuKeys&) = delete;

 private:
  struct Filter;
  std::unique_ptr<Filter> m_filter;
};

}  // namespace vaultdesk
