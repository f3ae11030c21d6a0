/*
 * Turns a single line of an FTP folder listing into an entry with name, folder flag, size and
 * time, or into nothing when the line is not a file or folder it can vouch for. One parser reads
 * the machine listing (MLSD), the other Unix-style LIST lines. Both drop the line end, fill the
 * entry from the fields and pass the name through one shared check last, so the same name rule
 * holds for either format. Nothing is kept between lines.
 */
#include "platform/inet/FtpListing.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Twenty digits are enough for the largest 64-bit value; an empty text is no number.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The caller must have checked the digits first. A value too large for 64 bits, such as twenty
// nines, becomes UINT64_MAX instead of wrapping to a small number.
std::uint64_t Number(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name is checked after conversion, in the form callers will use.
std::optional<FtpEntry> Named(FtpEntry entry, std::string_view utf8) {
  entry.name = CString(platform::FromUtf8(utf8));
  if (!IsPlainFtpName(entry.name.str())) return std::nullopt;
  return entry;
}

}  // namespace

// Refuses names that would lead out of the listed folder or into another one when joined to a
// path, and names with control characters.
bool IsPlainFtpName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
  return true;
}

std::optional<FtpEntry> ParseMlsdLine(std::string_view line) {
  if (line.size() > kMaxFtpListingLine) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The first blank ends the facts, so later blanks belong to the name.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  const std::string_view name = line.substr(space + 1);
  FtpEntry entry;
  bool typed = false;
  while (!facts.empty()) {
    const std::size_t semi = facts.find(';');
    const std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    const std::size_t eq = fact.find('=');
    // A fact without "=" is skipped, as are unknown keys; neither spoils the line.
    if (eq == std::string_view::npos) continue;
    const std::string key = Lower(fact.substr(0, eq));
    const std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      const std::string type = Lower(value);
      if (type == "cdir" || type == "pdir") return std::nullopt;  // the folder itself, its parent
      entry.folder = type == "dir";
      typed = type == "dir" || type == "file";
    } else if (key == "size" && AllDigits(value)) {
      entry.size = Number(value);
    } else if (key == "modify" && value.size() >= 14 && AllDigits(value.substr(0, 14))) {
      // Fixed positions: 20240131120500 gives 2024, 1, 31, 12, 5, 0. A fraction after the 14
      // digits is ignored.
      auto part = [&](std::size_t at, std::size_t n) { return static_cast<WORD>(Number(value.substr(at, n))); };
      entry.time.wYear = part(0, 4);
      entry.time.wMonth = part(4, 2);
      entry.time.wDay = part(6, 2);
      entry.time.wHour = part(8, 2);
      entry.time.wMinute = part(10, 2);
      entry.time.wSecond = part(12, 2);
    }
  }
  if (!typed) return std::nullopt;  // links, devices and the like are not listed
  // Done after the loop because the facts may come in any order.
  if (entry.folder) entry.size = 0;
  return Named(entry, name);
}

std::optional<FtpEntry> ParseListLine(std::string_view line, int thisYear) {
  if (line.size() > kMaxFtpListingLine) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Eight fields, each followed by blanks, then the name as it stands.
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (fields.size() < 8) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    // The line ran out before eight fields, as a "total 12" line does.
    if (pos == start) return std::nullopt;
    fields.push_back(line.substr(start, pos - start));
  }
  if (pos >= line.size() || line[pos] != ' ') return std::nullopt;
  // Skips just one blank, so a name that begins with blanks keeps the others.
  ++pos;
  std::string_view name = line.substr(pos);
  const std::string_view mode = fields[0];
  if (mode.size() != 10 || (mode[0] != 'd' && mode[0] != '-' && mode[0] != 'l')) return std::nullopt;
  if (!AllDigits(fields[1]) || !AllDigits(fields[4])) return std::nullopt;
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month = Lower(fields[5]);
  int monthIndex = 0;
  for (int i = 0; i < 12; ++i)
    if (month == kMonths[i]) monthIndex = i + 1;
  if (monthIndex == 0 || !AllDigits(fields[6])) return std::nullopt;
  const std::uint64_t day = Number(fields[6]);
  // Checked before the cast to WORD, which would turn 65537 into 1.
  if (day < 1 || day > 31) return std::nullopt;
  FtpEntry entry;
  entry.folder = mode[0] == 'd';
  entry.size = entry.folder ? 0 : Number(fields[4]);
  entry.time.wMonth = static_cast<WORD>(monthIndex);
  entry.time.wDay = static_cast<WORD>(day);
  const std::string_view when = fields[7];
  if (when.size() == 5 && when[2] == ':' && AllDigits(when.substr(0, 2)) && AllDigits(when.substr(3, 2))) {
    // A field like "12:05" stands in place of the year, so the caller supplies it.
    entry.time.wYear = static_cast<WORD>(thisYear);
    entry.time.wHour = static_cast<WORD>(Number(when.substr(0, 2)));
    entry.time.wMinute = static_cast<WORD>(Number(when.substr(3, 2)));
    if (entry.time.wHour > 23 || entry.time.wMinute > 59) return std::nullopt;
  } else if (when.size() == 4 && AllDigits(when)) {
    entry.time.wYear = static_cast<WORD>(Number(when));
  } else {
    return std::nullopt;
  }
  if (mode[0] == 'l') {
    // A link to a folder cannot be told from one to a file: it is not
    // listed, as MLSD leaves links out.
    return std::nullopt;
  }
  return Named(entry, name);
}
