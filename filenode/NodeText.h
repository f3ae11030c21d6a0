// The text of the node library's two builds: the 8-bit build keeps names in
// the ANSI code page (CStringA), the UTF-16 build in CString. These helpers
// give both builds one spelling for upper-casing, comparing without regard
// to case and converting at the edges. Stateless; thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/files/FindFile.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace filenode {

template <class Ch>
struct NodeTraits;

template <>
struct NodeTraits<char> {
  using String = CStringA;
  using FindData = WIN32_FIND_DATAA;
};

template <>
struct NodeTraits<char16_t> {
  using String = CString;
  using FindData = WIN32_FIND_DATAW;
};

template <class Ch>
using NodeString = typename NodeTraits<Ch>::String;
template <class Ch>
using FindDataOf = typename NodeTraits<Ch>::FindData;
template <class Ch>
using View = std::basic_string_view<Ch>;

// Upper case of one character: UTF-16 units as the Windows routines map
// them; 8-bit characters through the ANSI code page (a character whose
// upper case has no single byte there stays as it is).
char UpperChar(char ch);
char16_t UpperChar(char16_t ch);

template <class Ch>
std::basic_string<Ch> Upper(View<Ch> s) {
  std::basic_string<Ch> out(s);
  for (auto& ch : out) ch = UpperChar(ch);
  return out;
}

template <class Ch>
bool EqualNoCase(View<Ch> a, View<Ch> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// Unsigned character-by-character comparison: <0, 0, >0.
template <class Ch>
int CompareOrdinal(View<Ch> a, View<Ch> b) {
  using U = std::make_unsigned_t<Ch>;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    U x = static_cast<U>(a[i]), y = static_cast<U>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

template <class Ch>
View<Ch> ViewOf(const NodeString<Ch>& s) {
  return View<Ch>(s.str());
}

// UTF-16 from the build's text and back (8-bit: the ANSI code page).
inline std::u16string ToWide(std::string_view s) { return platform::FromCodePage(s); }
inline std::u16string ToWide(std::u16string_view s) { return std::u16string(s); }
template <class Ch>
std::basic_string<Ch> FromWide(std::u16string_view s) {
  if constexpr (sizeof(Ch) == 1) return platform::ToCodePage(s);
  else return std::u16string(s);
}
// The build's text as UTF-8, for messages and listings.
inline std::string ToUtf8Text(std::string_view s) { return platform::ToUtf8(platform::FromCodePage(s)); }
inline std::string ToUtf8Text(std::u16string_view s) { return platform::ToUtf8(s); }

template <class Ch>
constexpr const Ch* Lit(const char* ascii, const char16_t* wide) {
  if constexpr (sizeof(Ch) == 1) return ascii;
  else return wide;
}

}  // namespace filenode
