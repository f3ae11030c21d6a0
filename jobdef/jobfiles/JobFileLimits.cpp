/*
 * Walks a loaded job document element by element and refuses it at the first value its reader
 * could not hold. The walk checks root and depth itself and hands each attribute to a check that
 * first applies the general text limit and then the matching rows of a table. Rows bound numbers,
 * text lengths, decoded passwords or recipient lists. The first failure stops everything and
 * leaves a sentence in `reason`, which the caller shows to the user. It must run after the
 * document is loaded and before any value is copied out of it.
 */
#include "jobdef/jobfiles/JobFileLimits.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobPassword.h"
#include "jobdef/JobXmlDocument.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace {

enum class Rule { Integer, UInt32, Text, Password, Recipients };

// One row of the table. `tag` and `attribute` pick the values it applies to, and `rule` decides
// how the two bounds are read; attributes without a row are held only to the general text limit.
struct Limit {
  const char* tag;        // element, or nullptr for any
  const char* attribute;
  Rule rule;
  long long low;          // Integer: inclusive range; Text: unused
  long long high;         // Integer, UInt32: inclusive top; Text: units
};

// As the top of a range this refuses nothing, since a LONG cannot exceed it; rows that use it
// really check the lower bound.
constexpr long long kIntMax = std::numeric_limits<LONG>::max();

// The document's fields as the reader fills them. A tag is matched
// wherever it stands, as the layer finds an element among all descendants.
constexpr Limit kLimits[] = {
    {"schedule", "year", Rule::Integer, 1601, 30827},
    {"schedule", "month", Rule::Integer, 1, 12},
    {"schedule", "day", Rule::Integer, 1, 31},
    {"schedule", "hour", Rule::Integer, 0, 23},
    {"schedule", "minute", Rule::Integer, 0, 59},
    {"schedule", "second", Rule::Integer, 0, 59},
    {"schedule", "every_hour", Rule::Integer, 0, kIntMax},
    {"schedule", "every_minute", Rule::Integer, 0, kIntMax},
    {"ftp", "port", Rule::Integer, 0, 65535},
    {"job_def", "span_size", Rule::UInt32, 0, 0xFFFFFFFFll},
    {"job_def", "id", Rule::Integer, 0, kIntMax},
    {"job_def", "replace", Rule::Integer, 0, kIntMax},
    {"migration", "idle_time", Rule::Integer, 0, kIntMax},
    {"migration", "retry_time", Rule::Integer, 0, kIntMax},
    {nullptr, "hd_number", Rule::Integer, -1, kIntMax},
    {"job_def", "pre_job_script", Rule::Text, 0, 259},
    {"job_def", "post_job_script", Rule::Text, 0, 259},
    {"job_def", "password", Rule::Password, 0, 49},
    {"optical_disk", "name", Rule::Text, 0, 255},
    {"optical_disk", "speed", Rule::Text, 0, 49},
    {"notification", "from", Rule::Text, 0, 49},
    {"notification", "email", Rule::Recipients, 0, 49},
};

CString Named(const char* tag, const char* attribute) {
  CString text;
  text.Format(u"the attribute %s of %s", CString(attribute).GetString(), CString(tag).GetString());
  return text;
}

// UTF-16 units of UTF-8 text: every byte that does not continue a sequence
// starts one unit, four-byte sequences two.
size_t Utf16Units(const char* text) {
  // The count works on bytes without converting the text. "é" is C3 A9: the lead byte counts one
  // and the second byte none. An emoji such as F0 9F 98 80 counts two at its lead byte, matching
  // its surrogate pair.
  size_t units = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p & 0xC0) != 0x80) ++units;
    if ((*p & 0xF8) == 0xF0) ++units;
  }
  return units;
}

bool CheckAttribute(const CJobXmlElement& element, const char* tag, pugi::xml_attribute attribute, CString& reason) {
  const char* name = attribute.name();
  const size_t units = Utf16Units(attribute.value());
  // This comes before the table, so it also covers attributes that no row names, and the rules
  // below work on text of bounded length.
  if (units > static_cast<size_t>(kMaxJobFileTextUnits)) {
    reason.Format(u"%s holds %u characters, more than %d", Named(tag, name).GetString(),
                  static_cast<unsigned>(units), kMaxJobFileTextUnits);
    return false;
  }
  for (const Limit& limit : kLimits) {
    // The search does not stop at the first matching row, so an attribute named by several rows
    // must pass all of them.
    if (std::strcmp(limit.attribute, name) != 0) continue;
    if (limit.tag && std::strcmp(limit.tag, tag) != 0) continue;
    const CString attributeName(name);
    switch (limit.rule) {
      case Rule::Integer: {
        LONG value = 0;
        GetAttributeInt(element, attributeName.GetString(), value);
        // Both ends are allowed: an hour of 23 passes and 24 is refused. For "hd_number" the low
        // end is -1, which the reader takes to mean that no disk is named.
        if (value < limit.low || value > limit.high) {
          reason.Format(u"%s holds %d, outside %lld to %lld", Named(tag, name).GetString(), static_cast<int>(value),
                        limit.low, limit.high);
          return false;
        }
        break;
      }
      case Rule::UInt32: {
        ULONGLONG value = 0;
        GetAttributeUInt64(element, attributeName.GetString(), value);
        // Read as 64 bits and compared before anything is narrowed: 4294967296 is refused here,
        // while a cast to 32 bits would have made it 0.
        if (value > static_cast<ULONGLONG>(limit.high)) {
          reason.Format(u"%s holds %s, beyond %lld", Named(tag, name).GetString(),
                        CString(attribute.value()).GetString(), limit.high);
          return false;
        }
        break;
      }
      case Rule::Text:
        if (units > static_cast<size_t>(limit.high)) {
          reason.Format(u"%s holds %u characters, more than %lld", Named(tag, name).GetString(),
                        static_cast<unsigned>(units), limit.high);
          return false;
        }
        break;
      case Rule::Password: {
        // The clear password is never shown; only its length is.
        const CString clear = DecodePassword(CString(attribute.value()));
        // The limit applies to the decoded text, because that is what goes into the document; the
        // stored form may have another length.
        if (clear.GetLength() > limit.high) {
          reason.Format(u"%s holds a password of %d characters, more than %lld", Named(tag, name).GetString(),
                        clear.GetLength(), limit.high);
          return false;
        }
        break;
      }
      case Rule::Recipients: {
        // Read as two lists split at the first ";".
        const std::string_view text(attribute.value());
        const size_t split = text.find(';');
        // Without a ";" `split` is npos, so `first` takes the whole text and `second` stays empty.
        // With "a;b;c" the parts are "a" and "b;c", the same split the reader makes.
        const std::string first(text.substr(0, split));
        const std::string second(split == std::string_view::npos ? std::string_view() : text.substr(split + 1));
        // Each list has its own field, so the longer one decides and not their sum: two lists of
        // 40 characters pass a limit of 49.
        const size_t longest = std::max(Utf16Units(first.c_str()), Utf16Units(second.c_str()));
        if (longest > static_cast<size_t>(limit.high)) {
          reason.Format(u"%s holds a recipient list of %u characters, more than %lld", Named(tag, name).GetString(),
                        static_cast<unsigned>(longest), limit.high);
          return false;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace

bool CheckJobFileLimits(CJobDefXml& xml, CString& reason) {
  const CJobXmlElement root = xml.GetRoot();
  // A missing root is caught first, because the name test and the walk both need a node to start
  // from.
  if (root.IsNull()) {
    reason = u"the file holds no job_def element";
    return false;
  }
  const pugi::xml_node rootNode(root.node());
  if (std::strcmp(rootNode.name(), "job_def") != 0) {
    reason.Format(u"the file's root element is %s, not job_def", CString(rootNode.name()).GetString());
    return false;
  }
  // Without recursion, so that the depth itself cannot exhaust the stack.
  pugi::xml_node current = rootNode;
  // The root counts as depth 1, so an element at depth 16 is accepted and one at 17 is refused.
  int depth = 1;
  for (;;) {
    // Text and comment nodes are stepped over without a check; they carry no attributes.
    if (current.type() == pugi::node_element) {
      if (depth > kMaxJobFileDepth) {
        reason.Format(u"elements are nested more than %d deep", kMaxJobFileDepth);
        return false;
      }
      const CJobXmlElement element(root.document(), current.internal_object());
      for (pugi::xml_attribute attribute : current.attributes()) {
        if (!CheckAttribute(element, current.name(), attribute, reason)) return false;
      }
    }
    if (current.first_child()) {
      current = current.first_child();
      ++depth;
      continue;
    }
    // Climbs from a finished branch until some ancestor has a next sibling. Stopping at the root
    // keeps the walk from going on to nodes beside it, such as a comment after the root element.
    while (current != rootNode && !current.next_sibling()) {
      current = current.parent();
      --depth;
    }
    if (current == rootNode) return true;
    current = current.next_sibling();
  }
}
