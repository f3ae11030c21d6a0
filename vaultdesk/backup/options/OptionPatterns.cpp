/*
 * Checks address lists and file patterns by hand with forward scans. The public functions bound
 * the whole text, EachPiece cuts it at semicolons, and one failing piece rejects everything. The
 * pieces are views into the caller's string, so nothing is copied and they hold only during the
 * call.
 */
#include "vaultdesk/backup/options/OptionPatterns.h"

#include <string_view>

namespace vaultdesk::options {
namespace {

bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool IsLocalPart(std::u16string_view s) {
  if (s.empty() || s.front() == u'-') return false;
  for (char16_t c : s)
    if (!IsWordChar(c) && c != u'.' && c != u'+' && c != u'-') return false;
  return true;
}

bool IsDomainLabel(std::u16string_view s) {
  if (s.empty() || s.front() == u'-' || s.back() == u'-') return false;
  for (char16_t c : s)
    if (!IsWordChar(c) && c != u'-') return false;
  return true;
}

bool IsAddress(std::u16string_view s) {
  if (s.empty() || s.size() > static_cast<size_t>(kMaxAddressChars)) return false;
  const size_t at = s.find(u'@');
  // Splits at the first "@"; a second one falls into the domain and fails there as a label
  // character.
  if (at == std::u16string_view::npos || !IsLocalPart(s.substr(0, at))) return false;
  std::u16string_view domain = s.substr(at + 1);
  int labels = 0;
  for (;;) {
    const size_t dot = domain.find(u'.');
    // Without a further dot, the position is npos and substr takes the whole rest, so the last
    // label is checked too. "mail.example.org" counts 3 labels and passes; "localhost" counts 1
    // and fails.
    if (!IsDomainLabel(domain.substr(0, dot))) return false;
    ++labels;
    if (dot == std::u16string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

bool IsFilePattern(std::u16string_view s) {
  // Three is "*." plus one character; the minimum also makes reading s[0] and s[1] valid.
  if (s.size() < 3 || s.size() > static_cast<size_t>(kMaxFilePatternChars)) return false;
  if (s[0] != u'*' || s[1] != u'.') return false;
  for (char16_t c : s.substr(2))
    if (!IsWordChar(c)) return false;
  return true;
}

// Every ";"-separated piece of `text` passes `piece` (an empty piece does not).
template <class Check>
bool EachPiece(std::u16string_view text, Check piece) {
  for (;;) {
    const size_t semi = text.find(u';');
    // After a trailing semicolon the rest is empty and still checked, so "*.abc;" fails.
    if (!piece(text.substr(0, semi))) return false;
    if (semi == std::u16string_view::npos) return true;
    text.remove_prefix(semi + 1);
  }
}

}  // namespace

bool IsValidAddressList(const CString& text) {
  if (text.IsEmpty() || text.GetLength() > kMaxAddressListChars) return false;
  return EachPiece(text.str(), IsAddress);
}

bool IsValidCustomPatterns(const CString& text) {
  if (text.IsEmpty() || text.GetLength() > kMaxAddressListChars) return false;
  return EachPiece(text.str(), IsFilePattern);
}

}  // namespace vaultdesk::options
