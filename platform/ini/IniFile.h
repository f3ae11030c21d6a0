// An ini document with the Windows profile-string rules: sections and keys
// compare without regard to case, values are trimmed and lose one pair of
// enclosing quotes, and edits keep every other line (comments, blank lines,
// unknown text) as it was. A value; no thread affinity. Load and Save deal
// with the file: UTF-8 (with or without BOM) or UTF-16LE with BOM in, the
// same encoding out, replaced through a temporary file and a rename.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniFile {
 public:
  enum class Encoding { Utf8, Utf8Bom, Utf16Le };

  // Files larger than this are refused as damaged (ERROR_INVALID_DATA).
  static constexpr size_t kMaxFileBytes = 16u << 20;

  // ERROR_SUCCESS, or the Win32 code of the failure. A missing file answers
  // ERROR_FILE_NOT_FOUND and leaves an empty document, ready to be written.
  DWORD Load(const std::string& path);
  // Replaces the file atomically; the folder must exist (else ERROR_PATH_NOT_FOUND).
  DWORD Save(const std::string& path) const;

  // Text without a BOM that is not valid UTF-8 is taken in the ANSI code page.
  void Parse(std::string_view bytes);
  std::string Serialize() const;

  // The value as the profile routines answer it (trimmed, quotes removed);
  // nullopt when the section or the key is missing.
  std::optional<CString> GetValue(std::u16string_view section, std::u16string_view key) const;
  CString GetString(std::u16string_view section, std::u16string_view key, std::u16string_view fallback) const;
  // Leading decimal digits with an optional sign; `fallback` for a missing
  // key or an empty value, 0 for a value that does not start with a digit.
  UINT GetInt(std::u16string_view section, std::u16string_view key, INT fallback) const;

  bool HasSection(std::u16string_view section) const;
  std::vector<CString> SectionNames() const;
  std::vector<CString> KeyNames(std::u16string_view section) const;
  // "key=value" per entry line of the section (a line without '=' as it stands).
  std::vector<CString> SectionEntries(std::u16string_view section) const;

  // Replaces the key's line, or adds it at the end of its section (the
  // section is added at the end of the document when missing).
  void SetValue(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  void DeleteKey(std::u16string_view section, std::u16string_view key);
  // Removes the section's header and every line up to the next section.
  void DeleteSection(std::u16string_view section);

  Encoding encoding() const { return m_encoding; }
  void set_encoding(Encoding e) { m_encoding = e; }

 private:
  struct Range {
    size_t header;  // index of the "[name]" line
    size_t end;     // one past the section's last line
  };
  std::vector<Range> FindSections(std::u16string_view section) const;

  std::vector<std::u16string> m_lines;
  Encoding m_encoding = Encoding::Utf8;
  bool m_crlf = true;
};

// The integer rule of GetPrivateProfileInt applied to a text.
UINT ParseProfileInt(std::u16string_view text, INT fallback);

}  // namespace platform
