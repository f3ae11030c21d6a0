#include "platform/identity/ConsoleUser.h"

#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

namespace platform {

ConsoleUserSources ConsoleUserSourcesFromSettings() {
  ConsoleUserSources sources;
  const std::string ini = PlatformIniPath();
  auto read = [&](const char16_t* key, const std::string& fallback) {
    CString value = ReadProfileString(u"identity", key, u"", ini);
    if (value.IsEmpty()) return fallback;
    std::string path = ToUtf8(value.str());
    // As in the path tables, a relative path lies under the machine root.
    return path[0] == '/' ? path : UnderMachineRoot(path);
  };
  sources.logindFolder = read(u"logind", sources.logindFolder);
  CString seat = ReadProfileString(u"identity", u"seat", u"", ini);
  if (!seat.IsEmpty()) sources.seat = ToUtf8(seat.str());
  sources.utmpFile = read(u"utmp", sources.utmpFile);
  sources.procFolder = read(u"proc", sources.procFolder);
  CString programs = ReadProfileString(u"identity", u"console_programs", u"", ini);
  if (programs.IsEmpty()) {
    sources.programNames = DefaultConsoleProgramNames();
  } else {
    int pos = 0;
    for (CString name = programs.Tokenize(u";,", pos); pos >= 0; name = programs.Tokenize(u";,", pos)) {
      name.Trim();
      if (!name.IsEmpty()) sources.programNames.push_back(ToUtf8(name.str()));
    }
  }
  return sources;
}

}  // namespace platform
