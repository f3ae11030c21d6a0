// The version of one of the program's own files, read without running it:
// a program or library of this build carries its version in an ELF note
// ("Keepline", type 1, the text "a.b.c.d") that the build adds to every
// program and shared library; a data file (".bdb") keeps its version
// number as a 32-bit value at byte 10 of its 140-byte header. Every length
// the file gives is checked against the file before it is used, so a cut
// or crafted file answers "no version" and never reads out of bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaultdesk::tools {

inline constexpr char kVersionNoteOwner[] = "Keepline";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::size_t kDataFileHeaderSize = 140;
inline constexpr std::size_t kDataFileVersionOffset = 10;

// The version text of the note in an ELF image held in memory; nothing when
// the bytes are no ELF file, have no such note, or any length is out of
// bounds.
std::optional<std::string> VersionNoteOfElfImage(std::string_view image);
// The same from a file; reads the headers and the note sections only.
std::optional<std::string> ReadProgramVersion(const std::string& path);
// "%d" of the header's version value; nothing when the file cannot be
// opened or is shorter than its header.
std::optional<std::string> ReadDataFileVersion(const std::string& path);

// The four numbers of a version text ("10.0.1.5"); missing or unreadable
// parts count as 0.
std::array<std::uint32_t, 4> VersionParts(std::string_view text);
// Part by part, so that 9.10 sorts after 9.5: <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace vaultdesk::tools
