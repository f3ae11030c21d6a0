// An element of a job definition document and the typed attribute calls on
// it. A wrapper shares its document, so it stays valid after the document
// wrapper is gone; it keeps the result of its last call instead of failing
// the caller. One thread at a time.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <string>

namespace pugi {
struct xml_node_struct;
}
struct CJobXmlDocument;
class CJobXmlNodeList;

// One entry of a vocabulary table; a table ends with {nullptr, 0}.
struct JobEnumEntry {
  const char16_t* word;
  LONG number;
};

class CJobXmlElement {
 public:
  CJobXmlElement() = default;
  // An empty wrapper that remembers why it is empty.
  explicit CJobXmlElement(HRESULT failure) : m_hr(failure) {}
  CJobXmlElement(std::shared_ptr<CJobXmlDocument> document, pugi::xml_node_struct* node)
      : m_document(std::move(document)), m_node(node) {}

  bool IsNull() const { return m_node == nullptr; }
  explicit operator bool() const { return m_node != nullptr; }
  bool IsSameNode(const CJobXmlElement& other) const { return m_node && m_node == other.m_node; }
  CString GetTagName() const;

  HRESULT GetLastResult() const { return m_hr; }
  void SetLastResult(HRESULT hr) { m_hr = hr; }

  // The child `filesystem`, created when missing.
  CJobXmlElement GetFilesystem();
  // The `host`, `path` or `node` elements below this one, in document order.
  CJobXmlNodeList GetHostList();
  CJobXmlNodeList GetPathList();
  CJobXmlNodeList GetNodeList();
  // `hd_number`, -1 when missing.
  LONG GetHdNumber();
  HRESULT SetContainData(const CString& text);
  // `optical_disk`'s `eject` is non-zero.
  bool GetEject();

  // For the layer's own calls.
  const std::shared_ptr<CJobXmlDocument>& document() const { return m_document; }
  pugi::xml_node_struct* node() const { return m_node; }

 private:
  std::shared_ptr<CJobXmlDocument> m_document;
  pugi::xml_node_struct* m_node = nullptr;
  HRESULT m_hr = S_OK;
};

// The child of `parent` with that tag: the first element of that tag among
// all descendants in document order, else a new last child. E_POINTER for an
// empty parent, E_INVALIDARG for a null tag or one that is no XML name.
HRESULT GetOrCreateChildElement(const CJobXmlElement& parent, const char16_t* tag, CJobXmlElement& child);

// Attribute writes: decimal text of the value, or the text itself; a name
// that is no XML name gives E_INVALIDARG. Characters
// that XML 1.0 cannot carry are stored as U+FFFD, so the file stays loadable.
HRESULT SetAttributeInt(const CJobXmlElement& element, const char16_t* name, LONG value);
HRESULT SetAttributeUInt64(const CJobXmlElement& element, const char16_t* name, ULONGLONG value);
HRESULT SetAttributeByte(const CJobXmlElement& element, const char16_t* name, BYTE value);
HRESULT SetAttributeString(const CJobXmlElement& element, const char16_t* name, const CString& value);
// Writes the word of the first entry with that number; an empty value when
// no entry has it.
HRESULT SetAttributeEnum(const JobEnumEntry* table, const CJobXmlElement& element, const char16_t* name, LONG number);

// Attribute reads. A missing attribute answers S_FALSE: the text reads
// empty, the numbers keep the caller's value. Numbers are read as the
// C library's base-10 conversions do: leading blanks and a sign allowed,
// stop at the first non-digit, 0 for text without digits; an integer out of
// range is clamped.
HRESULT GetAttributeString(const CJobXmlElement& element, const char16_t* name, CString& out);
HRESULT GetAttributeString(const CJobXmlElement& element, const char16_t* name, std::u16string& out);
HRESULT GetAttributeInt(const CJobXmlElement& element, const char16_t* name, LONG& out);
HRESULT GetAttributeUInt64(const CJobXmlElement& element, const char16_t* name, ULONGLONG& out);
// S_OK with the table number of the word (0 for an unknown word);
// E_INVALIDARG with `out` unchanged when the attribute is missing.
HRESULT GetAttributeEnum(const JobEnumEntry* table, const CJobXmlElement& element, const char16_t* name, LONG& out);
// The number of the first entry whose word equals `word` without regard to
// case; 0 when none does.
LONG LookupEnumWord(const JobEnumEntry* table, const char16_t* word);
// The word written for `number`, or nullptr when the table has none.
const char16_t* LookupEnumNumber(const JobEnumEntry* table, LONG number);

// The text of an HRESULT for messages: the system text without its line
// break, else "IDispatch error #n" for dispatch codes, else
// "Unknown error 0x...".
CString GetHResultText(HRESULT hr);

// The list type the element getters answer.
#include "jobdef/JobXmlNodeList.h"
