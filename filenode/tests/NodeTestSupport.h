// Helpers of the node library's tests: archive bytes spelled out by hand
// for either build, and the typed-test list of both builds.
#pragma once

#include "filenode/FileNode.h"

#include <gtest/gtest.h>

#include <string>

namespace filenode::testing {

using Builds = ::testing::Types<char, char16_t>;

inline std::string B(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
inline std::string W(unsigned v) { return B(v) + B(v >> 8); }
inline std::string D(unsigned v) { return W(v & 0xFFFF) + W(v >> 16); }
inline std::string Q(unsigned long long v) { return D(static_cast<unsigned>(v)) + D(static_cast<unsigned>(v >> 32)); }

inline std::string LengthForm(size_t n) {
  if (n < 255) return B(static_cast<unsigned>(n));
  if (n < 0xFFFE) return B(0xFF) + W(static_cast<unsigned>(n));
  return B(0xFF) + W(0xFFFF) + D(static_cast<unsigned>(n));
}

// The archive form of an ASCII string in the build's character type.
template <class Ch>
std::string Str(const std::string& ascii) {
  if constexpr (sizeof(Ch) == 1) return LengthForm(ascii.size()) + ascii;
  std::string s = B(0xFF) + W(0xFFFE) + LengthForm(ascii.size());
  for (char c : ascii) s += std::string(1, c) + std::string(1, '\0');
  return s;
}

// The build's string from ASCII.
template <class Ch>
NodeString<Ch> S(const std::string& ascii) {
  return NodeString<Ch>(std::basic_string<Ch>(ascii.begin(), ascii.end()));
}

template <class Ch>
std::string A(const NodeString<Ch>& s) {
  return ToUtf8Text(ViewOf<Ch>(s));
}

inline std::string NewClass(const std::string& name, unsigned schema = 2) {
  return W(0xFFFF) + W(schema) + W(static_cast<unsigned>(name.size())) + name;
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The first byte where two byte strings differ, for readable failures.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "equal";
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ": " + Hex(a.substr(i, 16)) + " vs " + Hex(b.substr(i, 16));
}

}  // namespace filenode::testing
