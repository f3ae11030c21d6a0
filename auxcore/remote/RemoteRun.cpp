/*
 * Gives the remote jobs their settings, their checks on names and addresses, and access to the
 * records that the connections share. Failure shows in the return value: defaults, nullopt, 0,
 * false or null. The two volume buffer functions form a pair: the writer stores a path as
 * little-endian 16-bit units with a zero unit at the end, and the reader stops at that unit or at
 * the buffer's capacity.
 */
#include "auxcore/remote/RemoteRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ini/Profile.h"

#include <algorithm>
#include <climits>
#include <string>

RemoteSettings ReadRemoteSettings() {
  RemoteSettings settings;
  char exe[PATH_MAX] = {};
  // readlink adds no terminator, so n decides how much of the buffer is the path.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return settings;
  std::string ini(exe, static_cast<size_t>(n));
  const size_t slash = ini.rfind('/');
  ini = (slash == std::string::npos ? std::string(".") : ini.substr(0, slash)) + "/Vaultsvc.ini";
  const UINT limit = platform::GetPrivateProfileIntW(u"Vaultsvc", u"RemoteRetryLimit", 3000, ini);
  const UINT wait = platform::GetPrivateProfileIntW(u"Vaultsvc", u"RemoteWaitSeconds", 3600, ini);
  // A value of 0 leaves the default in place, so RemoteRetryLimit=0 still gives 3000 tries.
  if (limit > 0) settings.retryLimit = limit;
  if (wait > 0) settings.waitSeconds = wait;
  return settings;
}

std::optional<CString> SanitizeClientName(const CString& name) {
  // Found anywhere in the name, so "a..b" is turned down as well as "..\x".
  if (name.Find(u"..") >= 0) return std::nullopt;
  std::u16string out = name.str();
  for (char16_t& c : out) {
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|')
      c = u'_';
  }
  return CString(std::move(out));
}

char16_t SanitizeDriveLetter(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  return letter >= u'A' && letter <= u'Z' ? letter : 0;
}

bool SamePassword(const CString& offered, const CString& stored) { return SameRemotePassword(offered, stored); }

bool PeerIsJobHost(int socket, const EngineJobSettings& settings, CString* peerText) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) return false;
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  // Set before the search, so the caller has the address to report even when the answer is false.
  if (peerText) *peerText = CString(dotted);
  for (const EngineJobHost& host : settings.sources) {
    in_addr address{};
    if (::inet_pton(AF_INET, CStringA(host.ip).GetString(), &address) == 1 && address.s_addr == peer.sin_addr.s_addr)
      return true;
  }
  return false;
}

RemoteClientRecord* RunRecords(const JobRunControl* control) {
  return control ? static_cast<RemoteClientRecord*>(control->clientRecords) : nullptr;
}

CString ReadVolumeBuffer(const JobRunControl& control) {
  if (!control.connectionBuffer) return CString();
  std::u16string path;
  for (size_t i = 0; i < kRemoteVolumeBufferChars; ++i) {
    const char16_t unit =
        static_cast<char16_t>(control.connectionBuffer[2 * i] | control.connectionBuffer[2 * i + 1] << 8);
    if (unit == 0) break;
    path.push_back(unit);
  }
  return CString(std::move(path));
}

bool WriteVolumeBuffer(JobRunControl& control, const CString& path) {
  if (!control.connectionBuffer) return true;
  // The terminator needs a unit too: of 260 units a path may fill 259.
  if (static_cast<size_t>(path.GetLength()) >= kRemoteVolumeBufferChars) return false;
  for (int i = 0; i <= path.GetLength(); ++i) {
    const char16_t unit = i < path.GetLength() ? path[i] : 0;
    control.connectionBuffer[2 * i] = static_cast<BYTE>(unit);
    control.connectionBuffer[2 * i + 1] = static_cast<BYTE>(unit >> 8);
  }
  return true;
}
