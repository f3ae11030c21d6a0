// The FTP connect dialog's behaviour without a toolkit: host, port, user
// name and password; OK tries a login (active mode) and the dialog ends
// only when it succeeded. The connection is closed again at once: the
// caller reads the values and makes its own. The password is held in
// memory for the caller only, never shown in a message. Main thread only.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/inet/FtpConnection.h"

#include <functional>
#include <memory>

namespace vaultdesk::tools {

// Control ids of the dialog.
inline constexpr int kIdFtpHost = 1023;
inline constexpr int kIdFtpPort = 1024;
inline constexpr int kIdFtpUser = 1025;
inline constexpr int kIdFtpPassword = 1027;
inline constexpr UINT kMsgFtpNoHost = 51;

using FtpConnector = std::function<std::unique_ptr<CFtpConnection>(const FtpConnectSettings&, CString* message)>;

class CFtpConnectModel {
 public:
  // `initial` prefills the fields; `connect` is the login (the real one
  // unless a test gives its own bounds).
  CFtpConnectModel(IUiServices& ui, const FtpConnectRequest& initial, FtpConnector connect = {});

  // OK with the fields as typed (the port as its text): true when the
  // dialog ends (connected); false when it stays, after telling why.
  bool OnOk(const CString& host, const CString& portText, const CString& user, const CString& password);

  bool IsConnected() const { return m_connected; }
  const CString& GetHost() const { return m_request.host; }
  unsigned GetPort() const { return m_request.port; }
  const CString& GetUser() const { return m_request.user; }
  const CString& GetPassword() const { return m_request.password; }
  // The values and the connected flag, for the caller.
  FtpConnectRequest Result() const;
  // The port as the edit shows it ("21").
  CString PortText() const;

 private:
  IUiServices& m_ui;
  FtpConnectRequest m_request;
  FtpConnector m_connect;
  bool m_connected = false;
};

}  // namespace vaultdesk::tools
