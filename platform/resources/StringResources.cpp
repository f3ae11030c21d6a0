/*
 * Answers string look-ups by module and id from three layers: the override file of the current
 * language, the neutral LOC file, then the table registered in code. One registry behind a single
 * mutex holds the tables, the parsed override files, the language and a cache of finished answers.
 * A look-up tries the cache first, otherwise walks the layers and stores the outcome, a miss
 * included. Registering a table, setting the language and reloading each call Forget, which
 * empties the cache and moves the generation on, so a look-up under way does not store an outdated
 * answer.
 */
#include "platform/resources/StringResources.h"

#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Table = std::map<UINT, std::u16string>;

// The name becomes part of an override file's name, so the narrow character set also keeps '/' and
// '.' out of that path.
bool ValidModuleName(std::string_view module) {
  if (module.empty() || module.size() > 64) return false;
  // ASCII letters and digits whatever the locale (and without asking it:
  // names are checked on every look-up).
  for (char c : module) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_') return false;
  }
  return true;
}

// Three ASCII letters, upper-cased; anything else is no language, so a
// setting can never make the file name point elsewhere.
std::string NormaliseLanguage(std::string_view language) {
  if (language.size() != 3) return {};
  std::string out;
  for (char c : language) {
    // The cast matters: std::isalpha is undefined for negative values, which a byte above 0x7F is
    // where plain char is signed.
    if (!std::isalpha(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Gives nullopt for a file that cannot be opened or read in full or is larger than `limit`, but an
// empty string for an empty file. The size is checked before the buffer is allocated.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || static_cast<unsigned long long>(size) > limit) return std::nullopt;
  in.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  if (size > 0 && !in.read(data.data(), size)) return std::nullopt;
  return data;
}

std::string LanguageFromPlatformIni() {
  CString value = platform::ReadProfileString(u"resources", u"language", u"",
                                              platform::ConfigFolder() + "/platform.ini");
  return platform::ToUtf8(value.str());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One `<id> "<text>"` line; false when it does not parse.
bool ParseLine(std::string_view line, UINT& id, std::u16string& text) {
  size_t i = 0;
  unsigned long value = 0;
  size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<unsigned long>(line[i] - '0');
    // Tested after each digit, so `value` is at most 65535 before the next step and 65535 * 10 + 9
    // = 655359 cannot overflow, however long the number is.
    if (value > 0xFFFF) return false;
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '"') return false;
  ++i;
  // Plain runs are UTF-8 and are converted as a whole; \uXXXX escapes go in
  // as UTF-16 units, so a surrogate pair written as two escapes survives.
  std::string run;
  text.clear();
  auto flush = [&] {
    text += FromUtf8(run);
    run.clear();
  };
  bool closed = false;
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c != '\\') {
      run += c;
      continue;
    }
    if (i >= line.size()) return false;
    char e = line[i++];
    switch (e) {
      case '\\': run += '\\'; break;
      case '"': run += '"'; break;
      case 'r': run += '\r'; break;
      case 'n': run += '\n'; break;
      case 't': run += '\t'; break;
      case 'u': {
        if (i + 4 > line.size()) return false;
        unsigned unit = 0;
        for (int k = 0; k < 4; ++k) {
          int h = HexValue(line[i + k]);
          if (h < 0) return false;
          unit = unit * 16 + static_cast<unsigned>(h);
        }
        i += 4;
        flush();
        text += static_cast<char16_t>(unit);
        break;
      }
      default:
        return false;
    }
  }
  if (!closed) return false;
  flush();
  std::string_view rest = TrimView(line.substr(i));
  if (!rest.empty() && rest.front() != '#') return false;
  // Set only once the whole line is accepted, while `text` may hold part of a refused line;
  // ParseStringFile drops both on false.
  id = static_cast<UINT>(value);
  return true;
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Table> builtIn;
  // Override tables by "<Module><LANG>"; a null entry is a file that is
  // missing or unreadable.
  std::unordered_map<std::string, std::shared_ptr<const Table>> overrides;
  std::string languageOverride;
  bool languageOverridden = false;
  // The configured language, read once (environment, then platform.ini).
  std::optional<std::string> configuredLanguage;
  // Answers already found, by module and id (a miss as nullopt): status
  // lines load a few strings per file, and a search builds names and takes
  // the tables each time. Emptied, and `generation` moved on, whenever what
  // the answers come from changes.
  std::vector<std::pair<std::string, std::unordered_map<UINT, std::optional<CString>>>> resolved;
  std::uint64_t generation = 0;

  void Forget() {
    resolved.clear();
    ++generation;
  }
  // Compares names without building a std::string and adds an empty map for a new module. The
  // reference points into a vector, so adding another module or calling Forget invalidates it; use
  // it only while the mutex stays held.
  std::unordered_map<UINT, std::optional<CString>>& ResolvedOf(std::string_view module) {
    for (auto& [name, answers] : resolved) {
      if (name == module) return answers;
    }
    return resolved.emplace_back(std::string(module), std::unordered_map<UINT, std::optional<CString>>{}).second;
  }
};

// Built on first use, so a StringTableRegistration in another library can register during static
// initialisation, whichever library is initialised first.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::shared_ptr<const Table> LoadOverride(const std::string& fileBase) {
  auto text = ReadSmallFile(StringResourceFolder() + "/" + fileBase + ".strings", kMaxStringFileBytes);
  if (!text) return nullptr;
  auto table = std::make_shared<Table>();
  ParseStringFile(*text, *table);
  return table;
}

// Called with the registry's mutex held.
std::shared_ptr<const Table> OverrideTable(Registry& r, const std::string& fileBase) {
  auto it = r.overrides.find(fileBase);
  if (it != r.overrides.end()) return it->second;
  auto table = LoadOverride(fileBase);
  // A null table is stored too, so a missing file is not tried again until ReloadStringResources
  // clears the map.
  r.overrides.emplace(fileBase, table);
  return table;
}

}  // namespace

void RegisterStringTable(std::string_view module, std::span<const StringResource> table) {
  if (!ValidModuleName(module)) return;
  Table copy;
  for (const auto& entry : table) {
    // An entry with null text is left out and so counts as missing, not as an empty text.
    if (entry.text) copy[entry.id] = entry.text;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.builtIn[std::string(module)] = std::move(copy);
  r.Forget();
}

std::string ResourceLanguage() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.languageOverridden) return r.languageOverride;
  if (!r.configuredLanguage) {
    const char* env = std::getenv("KEEPLINE_LANG");
    // Only an unset or empty variable falls back to platform.ini. A value such as "DE" does not:
    // it normalises to an empty string, and that is what is remembered.
    r.configuredLanguage = NormaliseLanguage(env && *env ? std::string(env) : LanguageFromPlatformIni());
  }
  return *r.configuredLanguage;
}

void SetResourceLanguage(std::string_view language) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  // The flag follows the raw argument, so "DE" still overrides the configured language, with an
  // empty one.
  r.languageOverridden = !language.empty();
  r.languageOverride = NormaliseLanguage(language);
  r.Forget();
}

std::string StringResourceFolder() { return platform::UnderMachineRoot("usr/share/keepline"); }

bool FindResourceString(std::string_view module, UINT id, CString& out) {
  out.Empty();
  if (!ValidModuleName(module)) return false;
  Registry& r = TheRegistry();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    auto& answers = r.ResolvedOf(module);
    auto known = answers.find(id);
    if (known != answers.end()) {
      if (!known->second) return false;
      out = *known->second;
      return true;
    }
    generation = r.generation;
  }
  // ResourceLanguage locks the same non-recursive mutex, so the lock above must be released by
  // now.
  const std::string language = ResourceLanguage();
  const std::string name(module);
  std::lock_guard<std::mutex> guard(r.mutex);
  // Kept only if nothing changed since the look-up above began.
  auto keep = [&](std::optional<CString> answer) {
    // If Forget ran between the two locks, this caller still gets its answer but the cache does
    // not.
    if (r.generation == generation) r.ResolvedOf(module)[id] = std::move(answer);
  };
  for (const std::string& suffix : {language, std::string("LOC")}) {
    // Without a language the name would be the bare module, so only the LOC file is tried.
    if (suffix.empty()) continue;
    auto table = OverrideTable(r, name + suffix);
    if (!table) continue;
    auto hit = table->find(id);
    if (hit != table->end()) {
      out = CString(hit->second);
      keep(out);
      return true;
    }
  }
  auto mod = r.builtIn.find(name);
  if (mod == r.builtIn.end()) {
    // An unknown module is remembered as a miss as well; a later RegisterStringTable clears it
    // through Forget.
    keep(std::nullopt);
    return false;
  }
  auto hit = mod->second.find(id);
  if (hit == mod->second.end()) {
    keep(std::nullopt);
    return false;
  }
  out = CString(hit->second);
  keep(out);
  return true;
}

CString LoadResourceString(std::string_view module, UINT id) {
  CString text;
  FindResourceString(module, id, text);
  return text;
}

// Registered tables and a language set by SetResourceLanguage survive; files, environment and
// platform.ini are read again when next needed.
void ReloadStringResources() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.overrides.clear();
  r.configuredLanguage.reset();
  r.Forget();
}

std::size_t ParseStringFile(std::string_view text, std::map<UINT, std::u16string>& out) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    // A byte order mark left in place would make the first line start with neither a digit nor
    // '#', so it would be skipped as malformed.
    text.remove_prefix(3);
  }
  std::size_t skipped = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = TrimView(line);
    if (line.empty() || line.front() == '#') continue;
    UINT id = 0;
    std::u16string value;
    if (ParseLine(line, id, value)) {
      out[id] = std::move(value);
    } else {
      ++skipped;
    }
  }
  return skipped;
}

}  // namespace platform
