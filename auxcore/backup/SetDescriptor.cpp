/*
 * Turns a set descriptor into its stored bytes and back, and picks the names that the next chain
 * inherits. Encoding appends to one growing buffer; parsing moves a CCursor over the bytes, which
 * checks each length against what is left before reading. The first misfit ends the parse with -1.
 */
#include "auxcore/backup/SetDescriptor.h"

#include <cstring>

namespace {

constexpr char16_t kSignature[8] = u"KPLV500";

// Low byte first: 0x01020304 is stored as 04 03 02 01.
void PutDword(std::vector<BYTE>* out, DWORD v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

void PutName(std::vector<BYTE>* out, const CString& name) {
  // Three characters give a length of 8: six bytes of text and the two zero bytes appended below.
  const size_t bytes = static_cast<size_t>(name.GetLength() + 1) * 2;
  PutDword(out, static_cast<DWORD>(bytes));
  const BYTE* p = reinterpret_cast<const BYTE*>(name.GetString());
  out->insert(out->end(), p, p + bytes - 2);
  out->push_back(0);
  out->push_back(0);
}

class CCursor {
 public:
  CCursor(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
  size_t Left() const { return m_size - m_pos; }

  bool Dword(DWORD* v) {
    if (Left() < 4) return false;
    *v = static_cast<DWORD>(m_data[m_pos]) | (static_cast<DWORD>(m_data[m_pos + 1]) << 8) |
         (static_cast<DWORD>(m_data[m_pos + 2]) << 16) | (static_cast<DWORD>(m_data[m_pos + 3]) << 24);
    m_pos += 4;
    return true;
  }

  // A name record; its length must be even, cover the terminator, fit the
  // bytes left and stay below the longest path.
  bool Name(CString* name) {
    DWORD bytes = 0;
    if (!Dword(&bytes)) return false;
    if (bytes < 2 || (bytes & 1) != 0 || bytes > kMaxDescriptorNameBytes || bytes > Left()) return false;
    const BYTE* p = m_data + m_pos;
    if (p[bytes - 2] != 0 || p[bytes - 1] != 0) return false;
    std::u16string text;
    // Stops short of the terminator. A zero character inside ends the text early, yet the cursor
    // still moves by the full length, so the next record is read from its proper start.
    for (DWORD i = 0; i + 2 < bytes; i += 2) {
      const char16_t ch = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (ch == 0) break;
      text.push_back(ch);
    }
    *name = CString(std::move(text));
    m_pos += bytes;
    return true;
  }

  // Reads `count` names, refusing a count that the bytes left cannot hold
  // before anything is reserved.
  bool Names(DWORD count, std::vector<CString>* names) {
    // The smallest record is 6 bytes, a length and a bare terminator, so 60 bytes left allow at
    // most 10 names.
    if (count > Left() / 6) return false;
    names->reserve(names->size() + count);
    for (DWORD i = 0; i < count; ++i) {
      CString name;
      if (!Name(&name)) return false;
      names->push_back(std::move(name));
    }
    return true;
  }

 private:
  const BYTE* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

}  // namespace

std::vector<BYTE> EncodeSetDescriptor(const SetDescriptor& d) {
  std::vector<BYTE> out;
  const BYTE* sig = reinterpret_cast<const BYTE*>(kSignature);
  out.insert(out.end(), sig, sig + kDescriptorSignatureBytes);
  PutDword(&out, d.majorType);
  PutDword(&out, d.minorType);
  PutDword(&out, static_cast<DWORD>(d.ownNames.size()));
  for (const CString& name : d.ownNames) PutName(&out, name);
  // The parser expects a second count only for this type, so chain names in any other descriptor
  // are dropped.
  if (d.minorType == kMinorTypeIncremental) {
    PutDword(&out, static_cast<DWORD>(d.chainNames.size()));
    for (const CString& name : d.chainNames) PutName(&out, name);
  }
  return out;
}

// Clears the result first, but after -1 it may hold the fields and names read so far. A wrong
// signature still returns 0, so callers who care must test signatureValid. Bytes after the last
// expected record are ignored.
int ParseSetDescriptor(const BYTE* data, size_t size, SetDescriptor* out) {
  *out = SetDescriptor();
  if (size < kDescriptorHeaderBytes) return -1;
  out->signatureValid = std::memcmp(data, kSignature, kDescriptorSignatureBytes) == 0;
  CCursor cursor(data + kDescriptorSignatureBytes, size - kDescriptorSignatureBytes);
  DWORD count = 0;
  if (!cursor.Dword(&out->majorType) || !cursor.Dword(&out->minorType) || !cursor.Dword(&count)) return -1;
  if (!cursor.Names(count, &out->ownNames)) return -1;
  if (out->minorType == kMinorTypeIncremental) {
    if (!cursor.Dword(&count) || !cursor.Names(count, &out->chainNames)) return -1;
  }
  return 0;
}

// The parser accepts other minor types too; those pass on no names.
std::vector<CString> ChainKeptNames(const SetDescriptor& previous) {
  if (previous.minorType == kMinorTypeIncremental) return previous.chainNames;
  if (previous.minorType == kMinorTypeFull) return previous.ownNames;
  return {};
}
