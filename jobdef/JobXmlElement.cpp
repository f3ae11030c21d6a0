/*
 * Reads and writes typed attributes on nodes of the shared pugixml tree and finds or creates child
 * elements. Each access first checks that the wrapper has a node, then converts between UTF-16 and
 * the UTF-8 that the tree stores; numbers go through one digit parser whose callers apply sign and
 * range. The free functions only return their HRESULT, because they take the element as const,
 * while the member functions also keep it in m_hr. Adding an element raises the document's
 * generation, which attribute writes leave alone.
 */
#include "jobdef/JobXmlElement.h"

#include "jobdef/JobXmlDocument.h"
#include "jobdef/JobXmlNodeList.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// An empty wrapper passes on the failure it remembers, so the first cause survives later calls;
// without one the answer is E_POINTER. A wrapper with a node is usable whatever its last result
// says.
HRESULT ElementState(const CJobXmlElement& element) {
  if (element.node()) return S_OK;
  return FAILED(element.GetLastResult()) ? element.GetLastResult() : E_POINTER;
}

pugi::xml_node NodeOf(const CJobXmlElement& element) { return pugi::xml_node(element.node()); }

// XML 1.0 has no form for most control characters nor for U+FFFE/U+FFFF;
// writing them would leave a file that no reader can load again.
std::string ToXmlText(std::u16string_view text) {
  std::u16string clean(text);
  for (char16_t& ch : clean) {
    // Tab, line feed and carriage return are the control characters below 0x20 that XML 1.0
    // allows, so they are kept. One unit replaces one unit, and the length stays the same.
    if ((ch < 0x20 && ch != u'\t' && ch != u'\n' && ch != u'\r') || ch == 0xFFFE || ch == 0xFFFF) ch = 0xFFFD;
  }
  return platform::ToUtf8(clean);
}

// Names are the vocabulary's own ASCII words; anything else would make the
// saved file unreadable, so it is refused before it reaches the tree.
bool IsXmlName(std::u16string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t ch = name[i];
    const bool letter = (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || ch == u'_';
    const bool other = (ch >= u'0' && ch <= u'9') || ch == u'-' || ch == u'.';
    // Digits, "-" and "." are accepted only after the first character: "hd_number" passes, "2nd"
    // does not.
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Base-10 conversion in the manner of strtoull: blanks, a sign, digits up to
// the first non-digit; saturates on overflow; a minus negates modulo 2^64.
ULONGLONG ParseUnsigned(const char* text, bool* negative, bool* overflow) {
  while (IsBlank(*text)) ++text;
  *negative = false;
  *overflow = false;
  // One sign at most is consumed; in "--5" the second "-" ends the number at once and the value is
  // 0.
  if (*text == '+' || *text == '-') {
    *negative = *text == '-';
    ++text;
  }
  ULONGLONG value = 0;
  constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();
  for (; *text >= '0' && *text <= '9'; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    // Tested before multiplying, so the product cannot wrap. With value 1844674407370955161, digit
    // 5 still fits and gives exactly 2^64 - 1, while digit 6 overflows.
    if (value > (kMax - digit) / 10) {
      *overflow = true;
      // At the maximum, each further digit takes this branch again, so the value stays pinned
      // while the rest of the digits are consumed.
      value = kMax;
    } else if (!*overflow) {
      value = value * 10 + digit;
    }
  }
  return value;
}

LONG ParseLong(const char* text) {
  bool negative = false, overflow = false;
  const ULONGLONG magnitude = ParseUnsigned(text, &negative, &overflow);
  constexpr ULONGLONG kMaxPositive = static_cast<ULONGLONG>(std::numeric_limits<LONG>::max());
  if (negative) {
    // The negative range reaches one further than the positive one, so "-2147483648" is converted
    // exactly and only larger magnitudes are clamped.
    if (overflow || magnitude > kMaxPositive + 1) return std::numeric_limits<LONG>::min();
    // Negated in 64 bits, because the magnitude 2147483648 has no positive LONG.
    return static_cast<LONG>(-static_cast<LONGLONG>(magnitude));
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<LONG>::max();
  return static_cast<LONG>(magnitude);
}

ULONGLONG ParseULongLong(const char* text) {
  bool negative = false, overflow = false;
  const ULONGLONG magnitude = ParseUnsigned(text, &negative, &overflow);
  if (overflow) return std::numeric_limits<ULONGLONG>::max();
  // Two's complement negation: "-1" reads as 18446744073709551615. Overflow was handled above and
  // ignores the sign.
  return negative ? (~magnitude + 1) : magnitude;
}

// Common end of the attribute writers. An existing attribute is overwritten in place and a missing
// one is appended, so repeated writes add no duplicates. The element is checked before the name,
// so an empty wrapper reports its own failure even when the name is bad too.
HRESULT SetAttributeText(const CJobXmlElement& element, const char16_t* name, const std::string& text) {
  HRESULT hr = ElementState(element);
  if (FAILED(hr)) return hr;
  if (!name || !IsXmlName(name)) return E_INVALIDARG;
  const std::string attributeName = platform::ToUtf8(name);
  pugi::xml_node node = NodeOf(element);
  pugi::xml_attribute attribute = node.attribute(attributeName.c_str());
  if (!attribute) attribute = node.append_attribute(attributeName.c_str());
  if (!attribute || !attribute.set_value(text.c_str())) return E_OUTOFMEMORY;
  return S_OK;
}

// S_OK with the attribute, S_FALSE when it is missing, or the failure.
HRESULT FindAttribute(const CJobXmlElement& element, const char16_t* name, pugi::xml_attribute& out) {
  HRESULT hr = ElementState(element);
  if (FAILED(hr)) return hr;
  if (!name) return E_INVALIDARG;
  // The name is not checked as it is for writing: a lookup adds nothing to the tree, and a name
  // without a match simply gives S_FALSE.
  out = NodeOf(element).attribute(platform::ToUtf8(name).c_str());
  return out ? S_OK : S_FALSE;
}

}  // namespace

CString CJobXmlElement::GetTagName() const {
  if (!m_node) return CString();
  return CString(platform::FromUtf8(NodeOf(*this).name()));
}

CJobXmlElement CJobXmlElement::GetFilesystem() {
  CJobXmlElement child;
  // The result is kept twice: here for the parent, and in the child, which carries the failure
  // when it comes back empty.
  m_hr = GetOrCreateChildElement(*this, u"filesystem", child);
  return child;
}

CJobXmlNodeList CJobXmlElement::GetHostList() {
  CJobXmlNodeList list;
  m_hr = list.InitHosts(*this);
  return list;
}

CJobXmlNodeList CJobXmlElement::GetPathList() {
  CJobXmlNodeList list;
  m_hr = list.InitPaths(*this);
  return list;
}

CJobXmlNodeList CJobXmlElement::GetNodeList() {
  CJobXmlNodeList list;
  m_hr = list.InitNodes(*this);
  return list;
}

LONG CJobXmlElement::GetHdNumber() {
  // The preset survives both a missing attribute and a failure, because the read writes only on
  // S_OK. Text without digits still reads as 0, not -1.
  LONG number = -1;
  m_hr = GetAttributeInt(*this, u"hd_number", number);
  return number;
}

bool CJobXmlElement::GetEject() {
  LONG value = 0;
  // The value is read as a number, so "1" is true while a word such as "true" has no digits and
  // reads as 0.
  m_hr = GetAttributeInt(*this, u"eject", value);
  return value != 0;
}

HRESULT CJobXmlElement::SetContainData(const CString& text) {
  m_hr = SetAttributeString(*this, u"contain_data", text);
  return m_hr;
}

// Searches before creating, so a second call with the same tag returns the same node. On failure
// `child` is replaced by an empty wrapper holding the returned code, so it never keeps an earlier
// node.
HRESULT GetOrCreateChildElement(const CJobXmlElement& parent, const char16_t* tag, CJobXmlElement& child) {
  if (!parent.node()) {
    child = CJobXmlElement(E_POINTER);
    return E_POINTER;
  }
  if (!tag || !IsXmlName(tag)) {
    child = CJobXmlElement(E_INVALIDARG);
    return E_INVALIDARG;
  }
  const std::string name = platform::ToUtf8(tag);
  pugi::xml_node found;
  // The whole subtree is searched, so a match nested deeper is taken and no direct child is added.
  // Tags are compared with regard to case; returning false ends the walk at the first match.
  ForEachDescendant(NodeOf(parent), [&](pugi::xml_node node) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), name.c_str()) == 0) {
      found = node;
      return false;
    }
    return true;
  });
  if (!found) {
    found = NodeOf(parent).append_child(name.c_str());
    if (!found) {
      child = CJobXmlElement(E_OUTOFMEMORY);
      return E_OUTOFMEMORY;
    }
    // Must follow each append, or child lists would go on using the items they took before.
    ++parent.document()->generation;
  }
  child = CJobXmlElement(parent.document(), found.internal_object());
  return S_OK;
}

HRESULT SetAttributeInt(const CJobXmlElement& element, const char16_t* name, LONG value) {
  return SetAttributeText(element, name, std::to_string(value));
}

HRESULT SetAttributeUInt64(const CJobXmlElement& element, const char16_t* name, ULONGLONG value) {
  return SetAttributeText(element, name, std::to_string(value));
}

HRESULT SetAttributeByte(const CJobXmlElement& element, const char16_t* name, BYTE value) {
  return SetAttributeText(element, name, std::to_string(static_cast<unsigned>(value)));
}

HRESULT SetAttributeString(const CJobXmlElement& element, const char16_t* name, const CString& value) {
  return SetAttributeText(element, name, ToXmlText(value.str()));
}

// A number without a word still succeeds: the attribute is written empty, replacing an earlier
// word.
HRESULT SetAttributeEnum(const JobEnumEntry* table, const CJobXmlElement& element, const char16_t* name, LONG number) {
  if (!table) return E_INVALIDARG;
  const char16_t* word = LookupEnumNumber(table, number);
  return SetAttributeText(element, name, word ? ToXmlText(word) : std::string());
}

HRESULT GetAttributeString(const CJobXmlElement& element, const char16_t* name, CString& out) {
  std::u16string text;
  const HRESULT hr = GetAttributeString(element, name, text);
  // S_FALSE counts as success, so a missing attribute empties `out`; a failure leaves it
  // unchanged.
  if (SUCCEEDED(hr)) out = CString(std::move(text));
  return hr;
}

HRESULT GetAttributeString(const CJobXmlElement& element, const char16_t* name, std::u16string& out) {
  pugi::xml_attribute attribute;
  const HRESULT hr = FindAttribute(element, name, attribute);
  if (hr == S_OK) out = platform::FromUtf8(attribute.value());
  else if (hr == S_FALSE) out.clear();
  return hr;
}

HRESULT GetAttributeInt(const CJobXmlElement& element, const char16_t* name, LONG& out) {
  pugi::xml_attribute attribute;
  const HRESULT hr = FindAttribute(element, name, attribute);
  if (hr == S_OK) out = ParseLong(attribute.value());
  return hr;
}

HRESULT GetAttributeUInt64(const CJobXmlElement& element, const char16_t* name, ULONGLONG& out) {
  pugi::xml_attribute attribute;
  const HRESULT hr = FindAttribute(element, name, attribute);
  if (hr == S_OK) out = ParseULongLong(attribute.value());
  return hr;
}

HRESULT GetAttributeEnum(const JobEnumEntry* table, const CJobXmlElement& element, const char16_t* name, LONG& out) {
  pugi::xml_attribute attribute;
  const HRESULT hr = FindAttribute(element, name, attribute);
  if (FAILED(hr)) return hr;
  // Unlike the other readers, this one treats a missing attribute as an error, so a caller can
  // tell it from an unknown word, which gives S_OK.
  if (hr == S_FALSE) return E_INVALIDARG;
  const std::u16string word = platform::FromUtf8(attribute.value());
  out = LookupEnumWord(table, word.c_str());
  return S_OK;
}

// Words are matched in table order. With {"a", 1} and {"b", 1}, both read as 1, but
// LookupEnumNumber gives back "a", so a later synonym can be read yet is not written.
LONG LookupEnumWord(const JobEnumEntry* table, const char16_t* word) {
  if (!table || !word) return 0;
  const JobEnumEntry* entry = table;
  for (; entry->word; ++entry) {
    if (platform::EqualsNoCase(entry->word, word)) return entry->number;
  }
  // The loop stopped at the terminator, whose number is the answer for an unknown word; the table
  // must therefore end with a null word.
  return entry->number;
}

const char16_t* LookupEnumNumber(const JobEnumEntry* table, LONG number) {
  if (!table) return nullptr;
  for (const JobEnumEntry* entry = table; entry->word; ++entry) {
    if (entry->number == number) return entry->word;
  }
  return nullptr;
}

CString GetHResultText(HRESULT hr) {
  std::u16string text = platform::HResultText(hr);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  if (!text.empty()) return CString(std::move(text));
  const DWORD code = static_cast<DWORD>(hr);
  char buffer[64];
  // Codes from 0x80040201 to 0x8004FFFF are numbered from 0x200, so 0x80040201 gives "IDispatch
  // error #1". 0x80040200 itself falls to the general form.
  if ((code >> 16) == 0x8004u && code > 0x80040200u) {
    std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(code & 0xFFFFu) - 0x200);
  } else {
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
  }
  return CString(buffer);
}
