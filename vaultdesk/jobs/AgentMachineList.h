// The user's stored logons to agent machines: "kplconfig.ini" in the user's
// configuration folder, section "Agent Info", keys machine1, machine2, ...
// without gaps, each "flag|host|user|password|address" (the address where
// the user confirmed the logon; older entries end after the password). A password is kept only
// when the user asked to remember it, and only sealed for this user
// ("kpl-protected:" and the sealed bytes in base64); a password found in
// clear in an older file is sealed at once. Every call reads or writes the
// file; nothing is kept in memory.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>

class CAgentMachineList {
 public:
  // The file in `folder` (Linux path), created empty (0600) when missing;
  // empty `folder` takes the user's configuration folder.
  explicit CAgentMachineList(std::string folder = {});
  const std::string& Path() const { return m_path; }

  // The key of the host's entry, or the first free key.
  CString FindAgentMachineKey(const CString& host) const;
  // 1 and the entry's fields when the host has one, else 0.
  int LoadAgentMachine(const CString& host, CString& user, CString& password, bool& remember);
  // The same, with the address the logon was confirmed at (the entry's
  // fifth field; empty in an entry of an older version).
  int LoadAgentMachine(const CString& host, CString& user, CString& password, bool& remember, CString& address);
  // Writes the host's entry; FALSE when the write failed, or when the host
  // or the user holds "|", CR or LF (which would split the entry).
  BOOL SaveAgentMachine(const CString& host, const CString& user, const CString& password, bool remember,
                        const CString& address = CString());

 private:
  std::string m_path;
};
