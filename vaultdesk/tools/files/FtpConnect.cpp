/*
 * Checks the fields of an FTP login, tries the login and reports whether it worked. OnOk runs in
 * stages, host, port, connection, and the first that fails shows a message and returns false so
 * the dialog stays open. Result then hands over the stored fields with the outcome of the last
 * login tried.
 */
#include "vaultdesk/tools/files/FtpConnect.h"

#include <string>

namespace vaultdesk::tools {

CFtpConnectModel::CFtpConnectModel(IUiServices& ui, const FtpConnectRequest& initial, FtpConnector connect)
    : m_ui(ui), m_request(initial), m_connect(std::move(connect)) {
  if (!m_connect)
    m_connect = [](const FtpConnectSettings& settings, CString* message) { return CFtpConnection::Connect(settings, message); };
  // A flag left over in the caller's request must not pass for a login made here.
  m_request.connected = false;
}

CString CFtpConnectModel::PortText() const {
  return CString(platform::FromUtf8(std::to_string(m_request.port == 0 ? kDefaultFtpPort : m_request.port)));
}

FtpConnectRequest CFtpConnectModel::Result() const {
  FtpConnectRequest result = m_request;
  result.connected = m_connected;
  return result;
}

bool CFtpConnectModel::OnOk(const CString& host, const CString& portText, const CString& user, const CString& password) {
  CString trimmedHost = host;
  trimmedHost.Trim();
  // Stored before the checks, so the getters give the typed values even after a refusal; the port
  // changes only once it has passed.
  m_request.host = trimmedHost;
  m_request.user = user;
  m_request.password = password;
  if (trimmedHost.IsEmpty()) {
    SkinMessageBoxId(m_ui, kMsgFtpNoHost, kMbOk | kMbIconWarning);
    return false;
  }
  // A port that does not fit 16 bits would reach some other port: refused.
  CString portTrimmed = portText;
  portTrimmed.Trim();
  unsigned long port = 0;
  const std::string digits = platform::ToUtf8(portTrimmed.GetString());
  // At most five digits, so stoul cannot throw: "99999" gets through here and fails the range test
  // below, "-1" fails here.
  const bool number = digits.empty() || (digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos);
  if (number && !digits.empty()) port = std::stoul(digits);
  if (!number || port > 65535) {
    SkinMessageBox(m_ui, CString(u"Enter a port number from 1 to 65535 (empty or 0 for the standard port 21)."),
                   kMbOk | kMbIconWarning);
    return false;
  }
  m_request.port = static_cast<unsigned>(port == 0 ? kDefaultFtpPort : port);
  FtpConnectSettings settings;
  settings.server = trimmedHost;
  settings.port = static_cast<int>(m_request.port);
  settings.user = user;
  settings.password = password;
  settings.passive = false;
  CString message;
  std::unique_ptr<CFtpConnection> connection = m_connect(settings, &message);
  if (!connection) {
    // Clears the success of an earlier OK.
    m_connected = false;
    if (message.GetLength() > 1024) message = message.Left(1024);
    SkinMessageBox(m_ui, message.IsEmpty() ? CString(u"The FTP server could not be reached.") : message,
                   kMbOk | kMbIconError);
    return false;
  }
  m_connected = true;
  connection.reset();
  return true;
}

}  // namespace vaultdesk::tools
