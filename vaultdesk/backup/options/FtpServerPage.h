// The FTP server page of the backup options sheet: server, port, user
// name, password (and the hidden remote folder) of an FTP destination, the
// list of saved sites, and a connection test. The sheet shows it alone when
// the FTP destination tree creates or edits a site.
//
// Saving and deleting a site write the FTP site file at once, also when the
// sheet is then cancelled. The password is only ever put into the masked
// password field; it is never shown in a message.
#pragma once

#include "jobdef/document/OptionFiles.h"
#include "platform/inet/FtpConnection.h"
#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/locations/LocationNode.h"

#include <functional>
#include <memory>

namespace vaultdesk::options {

namespace ftp_page {
inline constexpr int kTest = 1084;
inline constexpr int kBrowse = 1022;
inline constexpr int kSave = 1385;
inline constexpr int kDelete = 1386;
inline constexpr int kNew = 1387;
inline constexpr int kSites = 1388;
inline constexpr int kServer = 1023;
inline constexpr int kPort = 1024;
inline constexpr int kUser = 1025;
inline constexpr int kPassword = 1027;
inline constexpr int kRemoteFolder = 1028;
}  // namespace ftp_page

class CPageBkOptFtpServer : public COptionPage {
 public:
  // Opens a test connection; the tests replace it.
  using Connector = std::function<std::unique_ptr<CFtpConnection>(const FtpConnectSettings&, CString* message)>;

  // `document` is the job document's options, whose FTP settings OK writes
  // directly; `sites` the saved sites, filled by the sheet.
  CPageBkOptFtpServer(BackupOptions& options, IUiServices& ui, BackupOptions* document = nullptr);

  FtpSiteList& Sites() { return m_sites; }
  // The fields from `site` (before the sheet is shown for an existing one).
  void ReadSite(const CFtpSiteNode& site);
  // The page's fields into `site` (after OK).
  void WriteSite(CFtpSiteNode& site) const;
  void SetConnector(Connector connector) { m_connect = std::move(connector); }

  void OnInitDialog(IOptionPageControls& controls) override;
  bool OnKillActive(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;
  void OnCommand(IOptionPageControls& controls, int id, int code) override;

  const CString& Server() const { return m_server; }
  DWORD Port() const { return m_port; }
  const CString& User() const { return m_user; }
  const CString& RemoteFolder() const { return m_remoteFolder; }
  int ConnectionTested() const { return m_tested; }

 private:
  // The controls into the members; false (with a message) when the port
  // is not a number from 1 to 65535.
  bool ExchangeIn(IOptionPageControls& controls);
  void ExchangeOut(IOptionPageControls& controls) const;
  void FillSiteList(IOptionPageControls& controls) const;
  void OnTestConnection(IOptionPageControls& controls);
  void OnSaveSite(IOptionPageControls& controls);
  void OnDeleteSite(IOptionPageControls& controls);
  void OnNewSite(IOptionPageControls& controls);
  void OnSiteClick(IOptionPageControls& controls);

  BackupOptions* m_document;
  CString m_server;
  DWORD m_port = 21;
  CString m_user;
  CString m_password;
  CString m_remoteFolder;
  int m_tested = 0;
  FtpSiteList m_sites;
  Connector m_connect;
};

}  // namespace vaultdesk::options
