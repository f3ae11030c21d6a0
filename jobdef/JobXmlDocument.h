// The DOM behind the job XML wrappers: one pugixml document shared by the
// document wrapper and every element and list taken from it, so that a
// wrapper never outlives the nodes it points to. Internal to jobdef; one
// thread at a time, like the wrappers that hold it.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>

struct CJobXmlDocument {
  pugi::xml_document dom;
  // Bumped on every structural change, so that child lists know when to
  // take their items again.
  std::uint64_t generation = 0;
};

using JobXmlDocumentPtr = std::shared_ptr<CJobXmlDocument>;

// Visits the descendants of `start` in document order, without recursion so
// that a deeply nested file cannot exhaust the stack; stops early when
// `visit` answers false.
template <class Visit>
void ForEachDescendant(pugi::xml_node start, Visit visit) {
  pugi::xml_node current = start.first_child();
  while (current) {
    if (!visit(current)) return;
    if (current.first_child()) {
      current = current.first_child();
      continue;
    }
    while (current != start && !current.next_sibling()) current = current.parent();
    if (current == start) return;
    current = current.next_sibling();
  }
}
