/*
 * Collects the elements of one tag below a parent and serves them by index, searching the tree
 * again only when the document has changed. Init fixes the parent and tag; GetCount and GetItem
 * call Refresh before they look at the items. The shared document's generation counter signals a
 * change: Append raises it, and Refresh compares it with the value at its last search.
 */
#include "jobdef/JobXmlNodeList.h"

#include "jobdef/JobXmlDocument.h"

#include <cstring>

HRESULT CJobXmlNodeList::InitHosts(const CJobXmlElement& parent) { return Init(parent, "host"); }
HRESULT CJobXmlNodeList::InitPaths(const CJobXmlElement& parent) { return Init(parent, "path"); }
HRESULT CJobXmlNodeList::InitNodes(const CJobXmlElement& parent) { return Init(parent, "node"); }

CJobXmlElement CJobXmlNodeList::AppendHost() { return Append("host"); }
CJobXmlElement CJobXmlNodeList::AppendPath() { return Append("path"); }
CJobXmlElement CJobXmlNodeList::AppendNode() { return Append("node"); }

HRESULT CJobXmlNodeList::Init(const CJobXmlElement& parent, const char* tag) {
  m_parent = parent;
  m_tag = tag;
  m_items.clear();
  // The all-ones value stands for "never searched", so the Refresh below cannot take the emptied
  // list for a current one.
  m_generation = ~std::uint64_t{0};
  if (!parent.node()) {
    m_hr = FAILED(parent.GetLastResult()) ? parent.GetLastResult() : E_POINTER;
    return m_hr;
  }
  Refresh();
  m_hr = S_OK;
  return m_hr;
}

void CJobXmlNodeList::Refresh() {
  if (!m_parent.node() || m_generation == m_parent.document()->generation) return;
  m_items.clear();
  ForEachDescendant(pugi::xml_node(m_parent.node()), [&](pugi::xml_node node) {
    if (node.type() == pugi::node_element && m_tag == node.name()) m_items.push_back(node.internal_object());
    return true;
  });
  m_generation = m_parent.document()->generation;
}

CJobXmlElement CJobXmlNodeList::Append(const char* tag) {
  if (!m_parent.node()) {
    // An earlier failure, such as the one Init took from an empty parent, is kept instead of being
    // replaced by E_POINTER.
    m_hr = FAILED(m_hr) ? m_hr : E_POINTER;
    return CJobXmlElement(m_hr);
  }
  pugi::xml_node node = pugi::xml_node(m_parent.node()).append_child(tag);
  if (!node) {
    m_hr = E_OUTOFMEMORY;
    return CJobXmlElement(m_hr);
  }
  // Append leaves m_items alone; the raised counter makes the next GetCount or GetItem search
  // again.
  ++m_parent.document()->generation;
  m_hr = S_OK;
  return CJobXmlElement(m_parent.document(), node.internal_object());
}

LONG CJobXmlNodeList::GetCount() {
  Refresh();
  return static_cast<LONG>(m_items.size());
}

CJobXmlElement CJobXmlNodeList::GetItem(LONG index) {
  Refresh();
  if (!m_parent.node()) {
    m_hr = FAILED(m_hr) ? m_hr : E_POINTER;
    return CJobXmlElement(m_hr);
  }
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) {
    m_hr = E_INVALIDARG;
    return CJobXmlElement(m_hr);
  }
  m_hr = S_OK;
  return CJobXmlElement(m_parent.document(), m_items[static_cast<size_t>(index)]);
}
