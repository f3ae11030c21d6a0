/*
 * Runs the FTP server page on a working copy of one connection, held in members between the
 * controls and the options. ExchangeIn brings the fields into the members and refuses a bad port;
 * ExchangeOut writes them back. Testing, saving and applying each start with ExchangeIn and stop
 * if it fails, so they act on what is typed now. The saved sites are a second set of data,
 * addressed by list row and written out after each save or delete, while the options change only
 * in OnApply.
 */
#include "vaultdesk/backup/options/FtpServerPage.h"

namespace vaultdesk::options {
namespace {

using namespace ftp_page;

constexpr UINT kTemplate = 5823, kCaption = 843, kHelpTopic = 132;
constexpr UINT kMsgTested = 49, kMsgNoConnection = 50, kMsgNoServerToTest = 51, kMsgNoServerToSave = 1390;

// A port as the user typed it: digits only, 1 to 65535.
bool ParsePort(const CString& text, DWORD& port) {
  CString t = text;
  t.Trim();
  // Five digits at most keep the value at 99999 or less, so the sum can't overflow. "00021" is
  // accepted as 21, while "65536" passes here and fails the range test below.
  if (t.IsEmpty() || t.GetLength() > 5) return false;
  DWORD value = 0;
  for (int i = 0; i < t.GetLength(); ++i) {
    const char16_t c = t[i];
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + static_cast<DWORD>(c - u'0');
  }
  if (value < 1 || value > 65535) return false;
  // Written only on success; a refused text leaves the caller's port untouched.
  port = value;
  return true;
}

CString PortText(DWORD port) {
  CString text;
  text.Format(u"%u", static_cast<unsigned>(port));
  return text;
}

}  // namespace

CPageBkOptFtpServer::CPageBkOptFtpServer(BackupOptions& options, IUiServices& ui, BackupOptions* document)
    : COptionPage(kTemplate, kCaption, kHelpTopic, options, ui),
      m_document(document),
      m_connect([](const FtpConnectSettings& settings, CString* message) {
        // The default connector. SetConnector can replace it, so OnTestConnection goes through
        // m_connect rather than calling CFtpConnection directly.
        return CFtpConnection::Connect(settings, message);
      }) {}

// The site's name carries the remote folder; WriteSite puts it back the same way.
void CPageBkOptFtpServer::ReadSite(const CFtpSiteNode& site) {
  site.GetConnection(m_server, m_port, m_user, m_password);
  m_remoteFolder = site.Name();
}

void CPageBkOptFtpServer::WriteSite(CFtpSiteNode& site) const {
  site.SetConnection(m_server, m_port, m_user, m_password);
  site.SetName(m_remoteFolder);
}

// Row i stands for m_sites[i], and saving, deleting and selecting all rely on that. Rows show the
// server alone, so two accounts on one server look the same.
void CPageBkOptFtpServer::FillSiteList(IOptionPageControls& controls) const {
  std::vector<CString> rows;
  rows.reserve(m_sites.size());
  for (const auto& site : m_sites) {
    CString server, user, password;
    DWORD port = 0;
    site->GetConnection(server, port, user, password);
    rows.push_back(server);
  }
  controls.SetItems(kSites, rows);
}

void CPageBkOptFtpServer::OnInitDialog(IOptionPageControls& controls) {
  FillSiteList(controls);
  controls.Enable(kDelete, false);
  // The folder field is hidden but still in use: ExchangeOut fills it and ExchangeIn reads it
  // back, which is how the folder survives while the page is open.
  controls.Show(kRemoteFolder, false);
  controls.Show(kBrowse, false);
  ExchangeOut(controls);
}

bool CPageBkOptFtpServer::ExchangeIn(IOptionPageControls& controls) {
  DWORD port = 0;
  // The port is parsed before any member is assigned, so a refusal leaves the whole working copy
  // as it was.
  if (!ParsePort(controls.GetText(kPort), port)) {
    // The port must be one a server can listen on; the field keeps what was
    // typed so the user can mend it.
    SkinMessageBox(Ui(), CString(u"Enter a port number from 1 to 65535."), kMbOk | kMbIconWarning);
    controls.Focus(kPort);
    return false;
  }
  m_port = port;
  m_server = controls.GetText(kServer);
  m_user = controls.GetText(kUser);
  m_password = controls.GetText(kPassword);
  m_remoteFolder = controls.GetText(kRemoteFolder);
  return true;
}

void CPageBkOptFtpServer::ExchangeOut(IOptionPageControls& controls) const {
  controls.SetText(kServer, m_server);
  controls.SetText(kPort, PortText(m_port));
  controls.SetText(kUser, m_user);
  controls.SetText(kPassword, m_password);
  controls.SetText(kRemoteFolder, m_remoteFolder);
}

bool CPageBkOptFtpServer::OnKillActive(IOptionPageControls& controls) { return ExchangeIn(controls); }

void CPageBkOptFtpServer::OnApply(IOptionPageControls& controls) {
  // The remote folder isn't among the settings stored below; a caller gets it through WriteSite or
  // RemoteFolder.
  if (!ExchangeIn(controls)) return;
  BackupOptions& set = Options();
  set.ftpServer = m_server;
  set.ftpPort = m_port;
  set.ftpUser = m_user;
  set.ftpPassword = m_password;
  // The document is optional and null by default. When given, it receives the same four settings
  // as the page's own options.
  if (m_document) {
    m_document->ftpServer = m_server;
    m_document->ftpPort = m_port;
    m_document->ftpUser = m_user;
    m_document->ftpPassword = m_password;
  }
}

void CPageBkOptFtpServer::OnCommand(IOptionPageControls& controls, int id, int code) {
  switch (id) {
    case kTest:
      if (code == kNotifyClicked) OnTestConnection(controls);
      break;
    case kSave:
      if (code == kNotifyClicked) OnSaveSite(controls);
      break;
    case kDelete:
      if (code == kNotifyClicked) OnDeleteSite(controls);
      break;
    case kNew:
      if (code == kNotifyClicked) OnNewSite(controls);
      break;
    case kSites:
      // Unlike the buttons, the list reacts to any notification code. OnSiteClick reads the
      // current selection itself, so a repeated call does no harm beyond reloading the fields.
      OnSiteClick(controls);
      break;
    default:
      break;
  }
}

void CPageBkOptFtpServer::OnTestConnection(IOptionPageControls& controls) {
  if (!ExchangeIn(controls)) return;
  if (m_server.IsEmpty()) {
    SkinMessageBoxId(Ui(), kMsgNoServerToTest, kMbOk);
    return;
  }
  FtpConnectSettings settings;
  settings.server = m_server;
  settings.user = m_user;
  settings.password = m_password;
  settings.port = static_cast<int>(m_port);
  settings.passive = false;  // the test asks in active mode, as the backup does by default
  CString message;
  // The connection is a local, released when the handler returns. Success sets m_tested to 1,
  // failure without a text sets it to 0, and failure with a text leaves it alone.
  std::unique_ptr<CFtpConnection> connection = m_connect(settings, &message);
  if (connection) {
    m_tested = 1;
    SkinMessageBoxId(Ui(), kMsgTested, kMbOk);
    return;
  }
  if (!message.IsEmpty()) {
    // The attempt failed with a reason: that text alone (never the
    // password), at most 1024 characters; the earlier result stays.
    SkinMessageBox(Ui(), message.Left(1024), kMbOk | kMbIconError);
    return;
  }
  m_tested = 0;
  SkinMessageBoxId(Ui(), kMsgNoConnection, kMbOk);
}

void CPageBkOptFtpServer::OnSaveSite(IOptionPageControls& controls) {
  if (!ExchangeIn(controls)) return;
  if (m_server.IsEmpty()) {
    SkinMessageBoxId(Ui(), kMsgNoServerToSave, kMbOk);
    return;
  }
  // An empty user name means an anonymous login. The fields are updated too, otherwise the next
  // ExchangeIn would read the empty name back.
  if (m_user.IsEmpty()) {
    m_user = CString(u"anonymous");
    m_password.Empty();
    controls.SetText(kUser, m_user);
    controls.SetText(kPassword, m_password);
  }
  const int row = controls.GetSelection(kSites);
  // Without a valid selection the connection is added as a new site; otherwise it overwrites the
  // selected one. With three sites and no selection, the new one becomes row 3 and is selected.
  if (row < 0 || row >= static_cast<int>(m_sites.size())) {
    // The constructor takes the port last, whereas SetConnection takes it right after the server.
    m_sites.push_back(std::make_unique<CFtpSiteNode>(m_server, m_user, m_password, m_port));
    FillSiteList(controls);
    controls.SetSelection(kSites, static_cast<int>(m_sites.size()) - 1);
  } else {
    // The site keeps its remote folder, which the page does not show.
    m_sites[static_cast<size_t>(row)]->SetConnection(m_server, m_port, m_user, m_password);
    // The rows are filled afresh since the server name may have changed, then the same row is
    // selected again.
    FillSiteList(controls);
    controls.SetSelection(kSites, row);
  }
  controls.Enable(kDelete, true);
  SaveFtpSites(m_sites, &Ui());
}

void CPageBkOptFtpServer::OnDeleteSite(IOptionPageControls& controls) {
  const int row = controls.GetSelection(kSites);
  // Nothing selected: nothing to delete.
  if (row < 0 || row >= static_cast<int>(m_sites.size())) return;
  // The list is refilled right after the erase, because the rows behind the deleted one have all
  // moved up by one.
  m_sites.erase(m_sites.begin() + row);
  FillSiteList(controls);
  controls.Enable(kDelete, false);
  SaveFtpSites(m_sites, &Ui());
}

void CPageBkOptFtpServer::OnNewSite(IOptionPageControls& controls) {
  m_server.Empty();
  m_user.Empty();
  m_password.Empty();
  m_port = 21;
  // Clearing the selection is what makes the next save add a site instead of overwriting the one
  // selected before.
  controls.SetSelection(kSites, -1);
  controls.Enable(kDelete, false);
  ExchangeOut(controls);
}

// Loads the selected site over whatever was typed, without asking. With no valid row the fields go
// back to empty and port 21, the standard FTP port. The remote folder is not taken from the site.
void CPageBkOptFtpServer::OnSiteClick(IOptionPageControls& controls) {
  const int row = controls.GetSelection(kSites);
  const bool selected = row >= 0 && row < static_cast<int>(m_sites.size());
  controls.Enable(kDelete, selected);
  if (!selected) {
    m_server.Empty();
    m_user.Empty();
    m_password.Empty();
    m_port = 21;
  } else {
    m_sites[static_cast<size_t>(row)]->GetConnection(m_server, m_port, m_user, m_password);
  }
  ExchangeOut(controls);
}

}  // namespace vaultdesk::options
