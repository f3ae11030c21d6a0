// Satellite string resources: per module, texts by numeric id. A module
// registers its built-in English table; override files for other languages
// (and the neutral "LOC" form) are read from "<root>/usr/share/keepline/".
// All functions are thread-safe; override files are read once per process
// and again after ReloadStringResources().
//
// Override file "<Module><LANG>.strings" (for example "AuxcoreDEU.strings"):
// UTF-8 text, one entry per line, `<id> "<text>"`, the id in decimal
// (0..65535), the text in double quotes with the escapes \\ \" \r \n \t and
// \uXXXX. Blank lines and lines starting with '#' are ignored, and so is a
// line that does not parse; the last entry of an id wins. Files larger than
// kMaxStringFileBytes are ignored as a whole.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct StringResource {
  UINT id;
  const char16_t* text;
};

inline constexpr std::size_t kMaxStringFileBytes = 4u << 20;

// Sets the built-in English table of `module` (a name of letters, digits and
// '_', such as "Auxcore"); a second registration replaces the first. The
// texts are copied.
void RegisterStringTable(std::string_view module, std::span<const StringResource> table);

// For registration at static initialisation in the module's own library.
class StringTableRegistration {
 public:
  StringTableRegistration(std::string_view module, std::span<const StringResource> table) {
    RegisterStringTable(module, table);
  }
};

// The three-letter language whose override files are tried first: the value
// set by SetResourceLanguage, else $KEEPLINE_LANG, else `language` in the
// [resources] section of "<root>/etc/keepline/platform.ini" (read once);
// upper-cased. Empty when none is set or the value is not three letters.
std::string ResourceLanguage();
// Overrides the configured language for this process; empty restores it.
void SetResourceLanguage(std::string_view language);

// "<root>/usr/share/keepline": where the override files live.
std::string StringResourceFolder();

// The text of `id`: from the override file of the language, else from the
// neutral "<Module>LOC.strings", else from the built-in table; empty when
// none of them has it (as LoadString answers 0 for a missing id).
CString LoadResourceString(std::string_view module, UINT id);
// The same, telling a missing id (false) from an empty text.
bool FindResourceString(std::string_view module, UINT id, CString& out);

// Forgets the override files and the configured language read so far (after
// a configuration change or a newly installed file).
void ReloadStringResources();

// Parses the text of an override file into `out`; answers the number of
// lines that were skipped as malformed.
std::size_t ParseStringFile(std::string_view text, std::map<UINT, std::u16string>& out);

}  // namespace platform
