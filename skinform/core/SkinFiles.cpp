/*
 * Locates skin images on disk and decodes uncompressed 24-bit bitmaps into RGB pixels. The
 * executable's path feeds the folder list, and the name search walks that list in order and
 * returns the first match. The bitmap reader takes any path and applies the size limits itself, so
 * it does not rely on the search having run. What cannot be found or decoded is reported as an
 * empty string or no value, and no state is kept between calls.
 */
#include "skinform/core/SkinFiles.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace skinform {

std::string ExecutablePath() {
  // With an error code a failed lookup does not throw; the empty result makes SkinFolders leave
  // out the folder beside the executable.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::vector<std::string> SkinFolders(const std::string& exePath, const std::string& installPrefix) {
  std::vector<std::string> folders;
  if (!exePath.empty()) {
    // The ".." is folded textually: /opt/k/bin/app gives /opt/k/share/keepline/skin.
    const fs::path beside = fs::path(exePath).parent_path() / ".." / "share" / "keepline" / "skin";
    folders.push_back(beside.lexically_normal().string());
  }
  if (!installPrefix.empty()) folders.push_back((fs::path(installPrefix) / "share" / "keepline" / "skin").string());
  return folders;
}

std::optional<std::string> FindSkinFile(const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty()) return std::nullopt;
  // Dots and slashes are refused, so a name cannot lead out of the folder. The cast matters
  // because isalnum is undefined for negative char values.
  for (char ch : name)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return std::nullopt;
  for (const auto& folder : folders) {
    for (const char* extension : {".bmp", ".jpg", ".png"}) {
      const fs::path file = fs::path(folder) / (name + extension);
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) continue;
      const std::uintmax_t size = fs::file_size(file, ec);
      // An oversized match ends the whole search; later extensions and folders are not tried.
      if (ec || size > kMaxSkinFileBytes) return std::nullopt;
      return file.string();
    }
  }
  return std::nullopt;
}

bool SkinSizeAcceptable(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSkinSide && height <= kMaxSkinSide;
}

namespace {

std::uint32_t U32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<RgbImage> ReadBmp24(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxSkinFileBytes || size < 54) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is checked again on the bytes really read, as a file that did not open leaves the
  // vector empty.
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
  const std::uint32_t offset = U32(&bytes[10]);
  const std::int32_t width = static_cast<std::int32_t>(U32(&bytes[18]));
  std::int32_t height = static_cast<std::int32_t>(U32(&bytes[22]));
  if (U16(&bytes[26]) != 1 || U16(&bytes[28]) != 24 || U32(&bytes[30]) != 0) return std::nullopt;
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (!SkinSizeAcceptable(width, height)) return std::nullopt;
  // BMP rows are padded to four bytes: width 5 needs 15 bytes and takes 16.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
  // The offset is compared first so that the unsigned subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < stride * static_cast<size_t>(height)) return std::nullopt;
  RgbImage image(width, height);
  for (int y = 0; y < height; ++y) {
    // Without a negative height the file stores the bottom row first, so y 0 reads file row height
    // - 1.
    const unsigned char* row = &bytes[offset + stride * static_cast<size_t>(topDown ? y : height - 1 - y)];
    // The file holds each pixel as blue, green, red.
    for (int x = 0; x < width; ++x) image.Set(x, y, Rgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]));
  }
  return image;
}

}  // namespace skinform
