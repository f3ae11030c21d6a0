/*
 * Answers skin settings from the profile functions, or from the caller's default while no path is
 * stored. The mutex guards only the stored string: a reader copies it and lets go before touching
 * the file, so a slow read holds up no other thread, and a path set meanwhile counts from the next
 * read.
 */
#include "skinform/core/SkinIni.h"

#include "platform/ini/Profile.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::string g_path;

}  // namespace

extern "C" void SetSkinIniFile(const char16_t* path) {
  std::string utf8 = path ? platform::ToUtf8(path) : std::string();
  std::lock_guard<std::mutex> hold(g_lock);
  g_path = std::move(utf8);
}

namespace skinform {

std::string SkinIniPath() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_path;
}

int ReadSkinInt(const char16_t* section, const char16_t* key, int defaultValue) {
  const std::string path = SkinIniPath();
  if (path.empty()) return defaultValue;
  return static_cast<int>(platform::GetPrivateProfileIntW(section, key, defaultValue, path));
}

CString ReadSkinText(const char16_t* section, const char16_t* key, const char16_t* defaultValue) {
  const std::string path = SkinIniPath();
  char16_t buffer[kSkinTextBuffer] = {};
  if (path.empty()) {
    // The default goes through the same buffer as a read value would.
    CString value(defaultValue ? defaultValue : u"");
    // A default of 300 characters is cut to 255, as the terminator takes the last place.
    return value.GetLength() > kSkinTextBuffer - 1 ? value.Left(kSkinTextBuffer - 1) : value;
  }
  platform::GetPrivateProfileStringW(section, key, defaultValue ? defaultValue : u"", buffer, kSkinTextBuffer, path);
  return CString(buffer);
}

}  // namespace skinform
