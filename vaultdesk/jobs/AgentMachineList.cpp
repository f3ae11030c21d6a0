/*
 * Keeps one INI entry per agent host and finds it by reading the numbered keys in turn. Loads and
 * saves both go through FindAgentMachineKey, which gives the host's own key or the first empty
 * one, so an unknown host loads as an empty value and saves as a new entry. Passwords pass through
 * SealPassword on the way out and OpenPassword on the way in, and a load that meets an unsealed
 * one calls the save itself.
 */
#include "vaultdesk/jobs/AgentMachineList.h"

#include "jobdef/document/OptionFiles.h"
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

// A missing key and a blank value both come back empty, which the callers take as "no entry".
CString ReadValue(const CString& key, const std::string& file) {
  char16_t buffer[kValueChars] = {};
  platform::GetPrivateProfileStringW(kAgentSection, key.GetString(), u"", buffer, kValueChars, file);
  CString value(buffer);
  value.Trim();
  return value;
}

// Empty fields keep their place and the result has at least one element, so fields[0] needs no
// check: "1|pc||" gives "1", "pc", "" and "".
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
  // Neither the prefix nor base64 contains "|", so the sealed text cannot split the entry.
  stored = CString(kSealedPrefix) + Base64Of(sealed);
  return true;
}

// A stored field opened; `plain` tells a field kept in clear by an older
// version (it is used as it is).
CString OpenPassword(const CString& stored, bool& plain) {
  plain = false;
  if (IsProtected(stored)) {
    std::string sealed, clear;
    if (FromBase64(stored.Mid(CString(kSealedPrefix).GetLength()), sealed) &&
        platform::UnprotectData(sealed, clear) == ERROR_SUCCESS) {
      return CString(platform::FromUtf8(clear));
    }
    return {};  // sealed under another key: no password, never the sealed text
  }
  // An empty field does not count as plain, or each load of an entry without a password would
  // rewrite the file.
  plain = !stored.IsEmpty();
  return stored;
}

}  // namespace

CAgentMachineList::CAgentMachineList(std::string folder) {
  if (folder.empty()) folder = platform::UserConfigFolder();
  m_path = folder + "/kplconfig.ini";
  // Without O_TRUNC an existing file keeps its entries; O_NOFOLLOW refuses a symbolic link in its
  // place.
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
    // The scan ends at the first empty value, so a gap would hide the entries after it.
    if (value.IsEmpty()) return key;
    const std::vector<CString> fields = SplitFields(value);
    CString entryHost = fields.size() > 1 ? fields[1] : CString();
    if (entryHost.Trim() == wanted) return key;
  }
}

int CAgentMachineList::LoadAgentMachine(const CString& host, CString& user, CString& password, bool& remember) {
  CString address;
  return LoadAgentMachine(host, user, password, remember, address);
}

int CAgentMachineList::LoadAgentMachine(const CString& host, CString& user, CString& password, bool& remember,
                                        CString& address) {
  const CString value = ReadValue(FindAgentMachineKey(host), m_path);
  if (value.IsEmpty()) return 0;
  const std::vector<CString> fields = SplitFields(value);
  CString flag = fields[0];
  user = fields.size() > 2 ? fields[2] : CString();
  bool plain = false;
  password = OpenPassword(fields.size() > 3 ? fields[3] : CString(), plain);
  remember = flag.Trim() == u"1";
  address = fields.size() > 4 ? fields[4] : CString();
  address.Trim();
  // A password left in clear by an older version is sealed at once.
  if (plain) SaveAgentMachine(host, user, password, remember, address);
  // Also the answer when the resealing save failed: the caller has the password either way.
  return 1;
}

BOOL CAgentMachineList::SaveAgentMachine(const CString& host, const CString& user, const CString& password,
                                         bool remember, const CString& address) {
  if (HasSeparator(host) || HasSeparator(user) || HasSeparator(address)) return FALSE;
  CString stored;
  // A password not to be remembered is stored as an empty field; one that cannot be sealed stops
  // the save before the file is touched.
  if (remember && !password.IsEmpty() && !SealPassword(password, stored)) return FALSE;
  CString value;
  // Host "pc1", user "adm", nothing remembered and no address give "0|pc1|adm||".
  value.Format(u"%s|%s|%s|%s|%s", remember ? u"1" : u"0", host.GetString(), user.GetString(), stored.GetString(),
               address.GetString());
  return platform::WritePrivateProfileStringW(kAgentSection, FindAgentMachineKey(host).GetString(), value.GetString(),
                                              m_path);
}
