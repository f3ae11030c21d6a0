// The items of the desktop application's location trees, without a GUI
// toolkit: CLocationNode (a named item with a path, a kind, a check state
// and owned children), the computer item CHostNode with its two selection
// lists, the file-system item CFileSystemNode and the FTP site item
// CFtpSiteNode. The views draw them; the job document and the job file
// writers and reader work on them.
//
// Ownership: a node owns its children. A computer node's selection lists
// hold nodes it owns (AddSelected) and nodes of a tree that someone else
// owns (AddSelectedRef, as CCheckTreeModel::CollectChecked fills them).
// One tree belongs to the user-interface thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <vector>

class CLocationNode {
 public:
  // Kinds of item. The FTP site's value is the one its item carries in the
  // views; the others only need to differ.
  enum Kind : DWORD {
    kKindNone = 0,
    kKindComputer = 0x10000,
    kKindLocalDrive = 0x10001,
    kKindOpticalDrive = 0x10002,
    kKindNetworkDrive = 0x10003,
    kKindFolder = 0x10004,
    kKindFile = 0x10005,
    kKindFtpSite = 0x30000,
    kKindFtpFolder = 0x30001,
  };
  enum CheckState : int { kUnchecked = 0, kChecked = 1, kPartlyChecked = 2 };

  CLocationNode() = default;
  CLocationNode(DWORD kind, CString name, CString path);
  virtual ~CLocationNode() = default;
  CLocationNode(const CLocationNode&) = delete;
  CLocationNode& operator=(const CLocationNode&) = delete;

  void GetName(CString& out) const { out = m_name; }
  const CString& Name() const { return m_name; }
  void SetName(const CString& name) { m_name = name; }
  const CString& GetPath() const { return m_path; }
  void SetPath(const CString& path) { m_path = path; }
  DWORD GetKind() const { return m_kind; }
  void SetKind(DWORD kind) { m_kind = kind; }
  int GetCheckState() const { return m_check; }
  void SetCheckState(int state) {
    if (m_parent && m_hasCheckBox) m_parent->Recount(m_check, state);
    m_check = state;
  }
  bool HasCheckBox() const { return m_hasCheckBox; }
  void SetHasCheckBox(bool has) {
    if (m_parent && has != m_hasCheckBox) m_parent->Recount(has ? -1 : m_check, has ? m_check : -1);
    m_hasCheckBox = has;
  }
  // How many children with a check box are in `state` (kept by the setters
  // and AddChild, so that a parent's mark follows from its children in one
  // step however many children it has).
  int CountChildren(int state) const { return state >= 0 && state < 3 ? m_childStates[state] : 0; }
  int BoxedChildren() const { return m_childStates[0] + m_childStates[1] + m_childStates[2]; }

  CLocationNode* GetParent() const { return m_parent; }
  // Takes the child; answers it.
  CLocationNode* AddChild(std::unique_ptr<CLocationNode> child);
  const std::vector<std::unique_ptr<CLocationNode>>& Children() const { return m_children; }
  void RemoveChildren() {
    m_children.clear();
    m_childStates[0] = m_childStates[1] = m_childStates[2] = 0;
  }

 protected:
  DWORD m_kind = kKindNone;
  CString m_name;
  CString m_path;
  int m_check = kUnchecked;
  bool m_hasCheckBox = true;
  CLocationNode* m_parent = nullptr;
  std::vector<std::unique_ptr<CLocationNode>> m_children;
  int m_childStates[3] = {0, 0, 0};

 private:
  void Recount(int from, int to) {
    if (from >= 0 && from < 3) --m_childStates[from];
    if (to >= 0 && to < 3) ++m_childStates[to];
  }
};

class CHostNode : public CLocationNode {
 public:
  // A computer from its host name and an address text ("192.168.0.7", or
  // empty when the name is to be resolved when asked).
  CHostNode(const CString& name, const CString& address);

  // Appends a node the computer now owns to the first selection list;
  // answers the new count.
  int AddSelected(std::unique_ptr<CLocationNode> node);
  // Appends a node someone else owns (a tree item) to the first list.
  int AddSelectedRef(CLocationNode* node);
  // The second list: folders that were only partly checked and so walked.
  int AddWalkedRef(CLocationNode* node);
  void ClearSelection();
  const std::vector<CLocationNode*>& GetSelected() const { return m_selected; }
  const std::vector<CLocationNode*>& GetWalked() const { return m_walked; }
  bool HasNoSelection() const { return m_selected.empty() && m_walked.empty(); }

  // The stored address as "%u.%u.%u.%u"; else the host name resolved to its
  // first IPv4 address; else the host name itself.
  void GetAddressText(CString& out) const;
  const CString& GetAddress() const { return m_address; }
  void SetAddress(const CString& address) { m_address = address; }
  // The stored address as four bytes; false when the text is not one.
  bool GetAddressBytes(BYTE out[4]) const;

 private:
  CString m_address;
  std::vector<CLocationNode*> m_selected;
  std::vector<CLocationNode*> m_walked;
  std::vector<std::unique_ptr<CLocationNode>> m_owned;
};

class CFileSystemNode : public CLocationNode {
 public:
  // A three-character path ("C:\") is a drive root, a path ending in "\"
  // a folder, anything else a file. The name is the last component (the
  // path itself for a root).
  explicit CFileSystemNode(const CString& path);
  bool IsDrive() const { return m_kind == kKindLocalDrive || m_kind == kKindOpticalDrive || m_kind == kKindNetworkDrive; }
  bool IsFolder() const { return m_kind == kKindFolder || m_kind == kKindFtpFolder; }
  bool IsFile() const { return m_kind == kKindFile; }
};

class CFtpSiteNode : public CLocationNode {
 public:
  CFtpSiteNode(const CString& server, const CString& user, const CString& password, DWORD port);
  void GetConnection(CString& server, DWORD& port, CString& user, CString& password) const;
  // The stored text of a password that could not be unprotected when the
  // site was loaded: written back as it was, so that a save never destroys
  // it. Empty for a site whose password is known.
  const CString& GetUnreadablePassword() const { return m_unreadablePassword; }
  void SetUnreadablePassword(const CString& stored) { m_unreadablePassword = stored; }
  // A password the user typed replaces any unreadable one.
  void SetPassword(const CString& password) {
    m_password = password;
    m_unreadablePassword.Empty();
  }
  // A folder item under the site ("/backup" or "backup").
  CLocationNode* AddFolder(const CString& folder);

 private:
  CString m_server;
  CString m_user;
  CString m_password;
  DWORD m_port;
  CString m_unreadablePassword;
};
