#include "vaultdesk/jobs/AgentMachineList.h"

#include "platform/core/Errors.h"
#include "platform/ini/Profile.h"
#include "platform/protect/DataProtection.h"
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr char16_t kAgentSection[] = u"Agent Info";
constexpr char16_t kSealedPrefix[] = u"kpl-protected:";
constexpr int kValueChars = 260;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  unsigned v = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c == '=') {
      if (i + 2 < text.size()) return false;
      ++pad;
      d = 0;
    } else {
      if (pad) return false;
      for (int k = 0; k < 64; ++k) {
        if (kBase64[k] == c) d = k;
      }
      if (d < 0) return false;
    }
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits == 24) {
      bytes.push_back(static_cast<char>((v >> 16) & 0xFF));
      bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(v & 0xFF));
      v = 0;
      bits = 0;
    }
  }
  bytes.resize(bytes.size() - pad);
  return true;
}

CString ReadValue(const CString& key, const std::string& file) {
  char16_t buffer[kValueChars] = {};
  platform::GetPrivateProfileStringW(kAgentSection, key.GetString(), u"", buffer, kValueChars, file);
  CString value(buffer);
  value.Trim();
  return value;
}

std::vector<CString> SplitFields(const CString& value) {
  std::vector<CString> fields;
  int start = 0;
  for (;;) {
    const int bar = value.Find(u'|', start);
    if (bar < 0) {
      fields.push_back(value.Mid(start));
      break;
    }
    fields.push_back(value.Mid(start, bar - start));
    start = bar + 1;
  }
  return fields;
}

bool HasSeparator(const CString& text) { return text.FindOneOf(u"|\r\n") >= 0; }

// The password as stored: sealed for the user; false when sealing failed.
bool SealPassword(const CString& password, CString& stored) {
  std::string sealed;
  if (platform::ProtectData(platform::ToUtf8(password.str()), sealed) != ERROR_SUCCESS) return false;
  stored = CString(kSealedPrefix) + CString(EncodeBase64(sealed).c_str());
  return true;
}

// A stored field opened; `plain` tells a field kept in clear by an older
// version (it is used as it is).
CString OpenPassword(const CString& stored, bool& plain) {
  plain = false;
  const CString prefix(kSealedPrefix);
  if (stored.GetLength() >= prefix.GetLength() && stored.Left(prefix.GetLength()) == prefix) {
    std::string sealed, clear;
    if (DecodeBase64(platform::ToUtf8(stored.Mid(prefix.GetLength()).str()), sealed) &&
        platform::UnprotectData(sealed, clear) == ERROR_SUCCESS) {
      return CString(platform::FromUtf8(clear));
    }
    return {};  // sealed under another key: no password, never the sealed text
  }
  plain = !stored.IsEmpty();
  return stored;
}

}  // namespace

CAgentMachineList::CAgentMachineList(std::string folder) {
  if (folder.empty()) folder = platform::UserConfigFolder();
  m_path = folder + "/kplconfig.ini";
  const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

CString CAgentMachineList::FindAgentMachineKey(const CString& host) const {
  CString wanted = host;
  wanted.Trim();
  for (int n = 1;; ++n) {
    CString key;
    key.Format(u"%s%d", u"machine", n);
    const CString value = ReadValue(key, m_path);
    if (value.IsEmpty()) return key;
    const std::vector<CString> fields = SplitFields(value);
    CString entryHost = fields.size() > 1 ? fields[1] : CString();
    if (entryHost.Trim() == wanted) return key;
  }
}

int CAgentMachineList::LoadAgentMachine(const CString& host, CString& user, CString& password, bool& remember) {
  const CString value = ReadValue(FindAgentMachineKey(host), m_path);
  if (value.IsEmpty()) return 0;
  const std::vector<CString> fields = SplitFields(value);
  CString flag = fields[0];
  user = fields.size() > 2 ? fields[2] : CString();
  bool plain = false;
  password = OpenPassword(fields.size() > 3 ? fields[3] : CString(), plain);
  remember = flag.Trim() == u"1";
  // A password left in clear by an older version is sealed at once.
  if (plain) SaveAgentMachine(host, user, password, remember);
  return 1;
}

BOOL CAgentMachineList::SaveAgentMachine(const CString& host, const CString& user, const CString& password,
                                         bool remember) {
  if (HasSeparator(host) || HasSeparator(user)) return FALSE;
  CString stored;
  if (remember && !password.IsEmpty() && !SealPassword(password, stored)) return FALSE;
  CString value;
  value.Format(u"%s|%s|%s|%s|", remember ? u"1" : u"0", host.GetString(), user.GetString(), stored.GetString());
  return platform::WritePrivateProfileStringW(kAgentSection, FindAgentMachineKey(host).GetString(), value.GetString(),
                                              m_path);
}
