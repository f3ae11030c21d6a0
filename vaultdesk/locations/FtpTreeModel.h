// The FTP destination tree without a tree control: the sites of the site
// file under a root item, the server's folders under each site listed when
// the view opens an item, exactly one site or folder chosen, and sites
// added, changed and deleted (the site file saved at once). Every listing
// opens a connection of its own (active mode unless the site says passive)
// and closes it again. The password of a site is never shown: the panel's
// facts are server, user, port and site name.
#pragma once

#include "platform/inet/FtpConnection.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/LocationNode.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

class IUiServices;

// What the job document keeps of the chosen site.
struct FtpDestinationFields {
  CString server;
  DWORD port = 21;
  CString user;
  CString password;
};

// A command of the tree's row menu.
inline constexpr int kFtpMenuNewSite = 1;
inline constexpr int kFtpMenuChangeSite = 2;
inline constexpr int kFtpMenuDeleteSite = 3;

struct FtpTreeMenuItem {
  int command = 0;
  CString text;
  bool enabled = false;
};

// The site editor: fills or changes the site; false when cancelled.
using FtpSiteEditor = std::function<bool(CFtpSiteNode& site, bool isNew)>;

// The application's site editor (caption text 850) as the tree's editor.
FtpSiteEditor SiteEditorOf(IUiServices& ui);

class CFtpTreeModel {
 public:
  CFtpTreeModel(CDestSelection& selection, ILocationMessages* messages, FtpSiteEditor editor,
                IUiServices* ui = nullptr);

  // The root (no check box, text 851) with the sites of the site file;
  // message 1391 when there is none.
  CLocationNode* BuildRoot();
  // The text a view shows for a node: a site shows its server.
  static CString DisplayText(const CLocationNode* node);

  // Lists the site's top folders; when the server cannot be reached the
  // editor is offered and, after OK, the site tried again. 0 or -1.
  int OpenSite(CFtpSiteNode* site);
  // The folders (no files) of the node's folder as its children: 0 or -1
  // (nothing listed) with the reason shown.
  int ListFolder(CLocationNode* node);
  bool IsListed(const CLocationNode* node) const;

  // A click on a box: the node becomes the one chosen item (its site's
  // connection data in `chosen`), or, when it was chosen, nothing is.
  // False for the root.
  bool ToggleNodeCheck(CLocationNode* node, FtpDestinationFields* chosen);

  // The panel's five values: server, user, port, site name and empty.
  std::array<CString, 5> GetSiteInfo(CLocationNode* node) const;

  int NewSite();
  int EditSite(CFtpSiteNode* site);
  // Takes the site out of the tree and the site file: 0, or -1 when it is
  // not one of the tree's sites.
  int DeleteSite(CFtpSiteNode* site);

  // The row menu of a node's item: new site (text 1369) always, change site
  // (1368) and delete site (1396) on a site only.
  static std::vector<FtpTreeMenuItem> MenuOf(const CLocationNode* node);
  // A chosen menu command on the node: NewSite on the root, EditSite or
  // DeleteSite on a site; -1 for a command the node's menu has disabled.
  int RunMenuCommand(int command, CLocationNode* node);

  static CFtpSiteNode* FindSite(CLocationNode* node);
  // A connection to the node's site, for one operation; null with the
  // reason shown.
  std::unique_ptr<CFtpConnection> Connect(CFtpSiteNode* site);

  void SetPassive(bool passive) { m_passive = passive; }

 private:
  bool SaveSites();
  void Forget(CLocationNode* node, bool itself);

  CDestSelection& m_selection;
  ILocationMessages* m_messages;
  FtpSiteEditor m_editor;
  IUiServices* m_ui;
  bool m_passive = false;
  std::vector<const CLocationNode*> m_listed;
};
