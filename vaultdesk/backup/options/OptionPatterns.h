// What the filter and notification pages accept, checked by hand over
// input whose length is bounded first: no pattern match ever runs over an
// unbounded or backtracking-prone text.
#pragma once

#include "platform/core/String.h"

namespace vaultdesk::options {

// The longest single address (the longest path a mail server takes).
inline constexpr int kMaxAddressChars = 254;
// The longest address list a field takes.
inline constexpr int kMaxAddressListChars = 4096;
// The longest single custom file pattern (a path's length).
inline constexpr int kMaxFilePatternChars = 260;
// The longest custom pattern text the filter page takes.
inline constexpr int kMaxCustomTypesChars = 200;

// One or more addresses separated by ";" without blanks: a local part of
// letters, digits, "_", ".", "+" and "-" (not first: the mail program would
// take it as an option), "@", then two or more dot-separated labels of
// letters, digits, "_" and "-" (not at a label's ends).
bool IsValidAddressList(const CString& text);

// One or more patterns "*.<letters, digits, _>" separated by ";" without
// blanks, each at most kMaxFilePatternChars long.
bool IsValidCustomPatterns(const CString& text);

}  // namespace vaultdesk::options
