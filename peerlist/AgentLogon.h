// Checks a user's password against the local accounts through PAM (service
// "keepline-agent"; its configuration from "<root>/etc/pam.d" when that
// folder exists, else the system's). Stateless; any thread.
#pragma once

#include <string>

namespace peerlist {

struct LogonResult {
  bool ok = false;
  int error = 0;       // the PAM result code when it failed
  std::string text;    // its text
};

// Authenticates and checks the account; the password goes only to PAM.
LogonResult CheckLocalLogon(const std::string& user, const std::string& password);

}  // namespace peerlist
