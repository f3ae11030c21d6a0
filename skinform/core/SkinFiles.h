// Where the skin images of a program are, and the limits a skin file must
// keep: a "SKIN" resource named N is the file N.bmp, N.jpg or N.png in
// "../share/keepline/skin" from the folder of the running executable, else
// in "share/keepline/skin" under the install prefix. Never the current
// folder. Thread-safe.
#pragma once

#include "skinform/core/SkinTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skinform {

inline constexpr int kMaxSkinSide = 4096;
inline constexpr std::uintmax_t kMaxSkinFileBytes = 16u << 20;

// The running executable's path (/proc/self/exe), empty when unknown.
std::string ExecutablePath();
// The folders searched, in order, for an executable at `exePath`.
std::vector<std::string> SkinFolders(const std::string& exePath, const std::string& installPrefix);
// The first file of the name in the folders; none for a name that is not a
// plain resource name (letters, digits, '_') or a file over the size limit.
std::optional<std::string> FindSkinFile(const std::string& name, const std::vector<std::string>& folders);
bool SkinSizeAcceptable(int width, int height);

// An uncompressed 24-bit BMP file; none for any other file.
std::optional<RgbImage> ReadBmp24(const std::string& path);

}  // namespace skinform
