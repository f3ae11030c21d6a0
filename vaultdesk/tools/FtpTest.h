// The FTP connection test without its dialog: one login with the given
// host, port, user name and password, the connection closed right after.
#pragma once

#include "platform/core/String.h"

namespace vaultdesk::tools {

inline constexpr unsigned kFtpHostEdit = 1338, kFtpPortEdit = 1339, kFtpUserEdit = 1340, kFtpPasswordEdit = 1341;

struct FtpTestOutcome {
  bool connected = false;
  UINT messageId = 0;   // 51 for an empty host (no connection is made)
  CString message;      // the failure's text, or the success report
  CString buttonText;   // "Connect": the button offers another try either way
};

// `timeoutMs` bounds the connect and each answer.
FtpTestOutcome RunFtpTest(const CString& host, unsigned port, const CString& user, const CString& password,
                          unsigned timeoutMs = 15000);

}  // namespace vaultdesk::tools
