// The `host`, `path` or `node` elements below one parent, as the DOM's tag
// search returns them (all descendants, document order). The list is live:
// it takes its items again after the document changes. Shares the
// document; one thread at a time.
#pragma once

#include "jobdef/JobXmlElement.h"

#include <cstdint>
#include <string>
#include <vector>

class CJobXmlNodeList {
 public:
  CJobXmlNodeList() = default;

  HRESULT InitHosts(const CJobXmlElement& parent);
  HRESULT InitPaths(const CJobXmlElement& parent);
  HRESULT InitNodes(const CJobXmlElement& parent);

  // A new element of the list's tag as the parent's last child.
  CJobXmlElement AppendHost();
  CJobXmlElement AppendPath();
  CJobXmlElement AppendNode();

  LONG GetCount();
  // Item i; an empty wrapper with E_INVALIDARG outside 0..count-1.
  CJobXmlElement GetItem(LONG index);

  HRESULT GetLastResult() const { return m_hr; }
  void SetLastResult(HRESULT hr) { m_hr = hr; }

 private:
  HRESULT Init(const CJobXmlElement& parent, const char* tag);
  CJobXmlElement Append(const char* tag);
  void Refresh();

  CJobXmlElement m_parent;
  std::string m_tag;
  std::vector<pugi::xml_node_struct*> m_items;
  std::uint64_t m_generation = ~std::uint64_t{0};
  HRESULT m_hr = S_OK;
};
