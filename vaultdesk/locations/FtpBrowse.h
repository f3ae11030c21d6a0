// Picking a backup file on an FTP server: the server's folders and the
// files of one kind (data volumes ".QBF" or catalogues ".QBS", any letter
// case) as a tree under "/", listed when an item is opened, over a
// connection the caller owns; and the path the dialog shows as the user
// moves through the tree (the file name last shown stays when a folder is
// chosen).
#pragma once

#include "platform/inet/FtpConnection.h"
#include "vaultdesk/locations/LocationNode.h"

#include <memory>

inline constexpr int kFtpKindVolume = 0;     // ".QBF"
inline constexpr int kFtpKindCatalogue = 1;  // ".QBS"

class CFtpBrowseModel {
 public:
  CFtpBrowseModel(CFtpConnection& connection, int kind);

  // The root item "/", listed.
  CLocationNode* Init();
  CLocationNode* GetRoot() const { return m_root.get(); }
  // Lists the folder's sub-folders and the files of the kind, in name
  // order, in place of what it held: the number of folders, -1 when the
  // server refused the listing.
  int ListFolder(CLocationNode* node);
  // The item's path on the server: "/", "/sets", "/sets/a.QBS".
  static CString ItemPath(const CLocationNode* node);
  // Whether the name ends in the kind's extension (any letter case).
  bool HasKindExtension(const CString& name) const;
  // The path shown after the selection moved to `node`, given the text
  // shown before: a file name shown before is kept below a folder.
  CString ShownPathAfter(const CLocationNode* node, const CString& shownBefore) const;

 private:
  CFtpConnection& m_connection;
  int m_kind;
  std::unique_ptr<CLocationNode> m_root;
};
