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

#include "agentshim/Kpl.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct WIN32_FIND_DATAW;

class CLocationNode {
 public:
  // Kinds of item. The upper half is the class: class 1 (0x1xxxx) holds
  // everything of a file system, which the selection walk treats together.
  enum Kind : DWORD {
    kKindNone = 0,
    kKindUnknown = 0xFFFFFFFFu,  // a drive of a type no tree lists
    kKindComputer = 0x1000,
    kKindFsRoot = 0x10000,  // the unnamed root of the network destination tree
    kKindFile = 0x11000,
    kKindFolder = 0x12000,
    kKindFtpFolder = kKindFolder,  // an FTP folder is a folder
    kKindOpticalDrive = 0x13000,
    kKindLocalDrive = 0x14000,  // every drive root of a destination tree or catalogue
    kKindNetworkDrive = 0x14100,
    kKindRemovableDrive = 0x14200,
    kKindNetwork = 0x17000,
    kKindDomain = 0x17100,
    kKindServer = 0x17200,
    kKindShare = 0x17300,
    kKindFtpSite = 0x30000,
  };
  static bool IsFileSystemKind(DWORD kind) { return (kind >> 16) == 1; }
  static bool IsNetworkKind(DWORD kind) { return kind >= kKindNetwork && kind <= kKindShare; }
  enum CheckState : int { kUnchecked = 0, kChecked = 1, kPartlyChecked = 2 };

  CLocationNode() = default;
  CLocationNode(DWORD kind, CString name, CString path);
  // Frees the subtree without recursion: a tree as deep as a catalogue can
  // make (100,000 nested folders) overflows no stack.
  virtual ~CLocationNode();
  CLocationNode(const CLocationNode&) = delete;
  CLocationNode& operator=(const CLocationNode&) = delete;

  void GetName(CString& out) const { out = m_name; }
  const CString& Name() const { return m_name; }
  void SetName(const CString& name) { m_name = name; }
  const CString& GetPath() const { return m_path; }
  void SetPath(const CString& path) { m_path = path; }
  // Rebuilds the path from the parent's; the base keeps it as it is.
  virtual void UpdatePath() {}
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
  // A third text the image restore target list shows.
  const CString& GetInfoText() const { return m_infoText; }
  void SetInfoText(const CString& text) { m_infoText = text; }
  // A catalogue entry's second text; a computer made from a node takes it
  // as its address.
  const CString& GetExtraText() const { return m_extraText; }
  void SetExtraText(const CString& text) { m_extraText = text; }
  bool IsDriveRoot() const { return m_kind == kKindLocalDrive; }
  bool IsFolderKind() const { return m_kind == kKindFolder; }
  bool IsFileKind() const { return m_kind == kKindFile; }

  CLocationNode* GetParent() const { return m_parent; }
  // Takes the child; answers it.
  CLocationNode* AddChild(std::unique_ptr<CLocationNode> child);
  // Hands a child back to the caller (null when it is not one of ours).
  std::unique_ptr<CLocationNode> TakeChild(CLocationNode* child);
  const std::vector<std::unique_ptr<CLocationNode>>& Children() const { return m_children; }
  void RemoveChildren();
  // Puts the children in `order` (the same children, each once; false and
  // nothing changed otherwise). The counts by state stay as they are.
  bool ReorderChildren(const std::vector<CLocationNode*>& order);
  int GetChildCount() const { return static_cast<int>(m_children.size()); }
  // The i-th child; std::out_of_range outside the list (a computer answers
  // null instead).
  virtual CLocationNode* GetChild(int i) const;
  // The place in the parent's list; -1 without a parent.
  int GetIndexInParent() const;

 protected:
  DWORD m_kind = kKindNone;
  CString m_name;
  CString m_path;
  CString m_infoText;
  CString m_extraText;
  int m_check = kUnchecked;
  bool m_hasCheckBox = true;
  CLocationNode* m_parent = nullptr;
  std::vector<std::unique_ptr<CLocationNode>> m_children;
  int m_childStates[3] = {0, 0, 0};

 private:
  static std::vector<std::unique_ptr<CLocationNode>>& ChildListOf(CLocationNode& node);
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
  // A computer from its host name and an IPv4 address, first octet in the
  // highest byte; 0 leaves the address to be resolved from the name.
  CHostNode(const CString& name, std::uint32_t address);
  // A computer made from another node (a catalogue's computer entry): the
  // node's name, its path as host name, its second text as address.
  explicit CHostNode(const CLocationNode& node);
  ~CHostNode() override;

  CLocationNode* GetChild(int i) const override;

  // The agent library's objects (AgentAccess.h). The factory is the
  // library's; the node owns the connection and, for this computer, the
  // local file-system object, and releases them.
  void SetAgentFactory(KPL::Object_Factory* factory) { m_factory = factory; }
  KPL::Object_Factory* GetAgentFactory() const { return m_factory; }
  void SetAgentConnection(KPL::Connection* connection);
  KPL::Connection* GetAgentConnection() const { return m_connection; }
  void SetFileSystemAgent(KPL::Win32_Files* files, bool owned);
  KPL::Win32_Files* GetFileSystemAgent() const { return m_files; }
  // The object's close; -1 without one.
  int CloseFileSystemAgent();
  // A machine that answered the network search: nothing is sent to it
  // before the user opens it.
  bool IsUnverified() const { return m_unverified; }
  void SetUnverified(bool unverified) { m_unverified = unverified; }

  const CString& GetHostName() const { return m_hostName; }
  void SetHostName(const CString& name) { m_hostName = name; }
  const CString& GetUserName() const { return m_user; }
  void SetUserName(const CString& user) { m_user = user; }
  const CString& GetPassword() const { return m_password; }
  void SetPassword(const CString& password) { m_password = password; }
  int GetRememberLogon() const { return m_rememberLogon; }
  void SetRememberLogon(int remember) { m_rememberLogon = remember; }

  // Appends a node the computer now owns to the first selection list;
  // answers the new count.
  int AddSelected(std::unique_ptr<CLocationNode> node);
  // Appends a node someone else owns (a tree item) to the first list;
  // -1 for null.
  int AddSelectedRef(CLocationNode* node);
  // The second list; -1 for null.
  int AddWalkedRef(CLocationNode* node);
  // Takes every occurrence of the node out of the first list.
  void RemoveSelected(CLocationNode* node);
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
  CString m_hostName;
  CString m_user;
  CString m_password;
  int m_rememberLogon = 0;
  KPL::Object_Factory* m_factory = nullptr;
  KPL::Connection* m_connection = nullptr;
  KPL::Win32_Files* m_files = nullptr;
  bool m_filesOwned = false;
  bool m_unverified = false;
  std::vector<CLocationNode*> m_selected;
  std::vector<CLocationNode*> m_walked;
  std::vector<std::unique_ptr<CLocationNode>> m_owned;
};

// The type name of a file or folder by its name ("Text Document", "File
// folder"), as the desktop's MIME lookup answers it; the lists sort and
// show by it. Without a provider: "File folder" and "<EXT> File".
using TypeNameProvider = std::function<CString(const CString& name, bool folder)>;
void SetTypeNameProvider(TypeNameProvider provider);
CString TypeNameOf(const CString& name, bool folder);

// "1023 Byte", "1 KB", "5 MB", "5.00 GB": sizes of files in the lists.
CString FormatNodeSize(std::uint64_t size);
// The size formatter of the drive names ("bytes" below one KB).
CString FormatDriveSize(std::uint64_t size);
// The desktop's texts the location items use, by message number.
CString LocationText(UINT id);

class CFileSystemNode : public CLocationNode {
 public:
  // An empty item of the kind.
  explicit CFileSystemNode(DWORD kind);
  // A path trimmed of blanks: three characters ("C:\") make a drive root,
  // a trailing "\" a folder, anything else a file. The name is the last
  // component (the path itself for a root).
  explicit CFileSystemNode(const CString& path);
  // A named item of the kind (a drive of a destination tree).
  CFileSystemNode(const CString& text, DWORD kind);
  // An entry of an agent's folder listing; a file (the listing makes it a
  // folder by its attribute). The name may fill its array unterminated.
  explicit CFileSystemNode(const KPL::File_Entry& entry);
  // A drive of an agent's drive listing: "<label>(<LETTER>:)" at "<letter>:",
  // the kind from the drive type (kKindUnknown for a type no tree lists).
  explicit CFileSystemNode(const KPL::Drive_Entry& drive);
  // A local folder listing's entry: folder or file, size, the creation
  // date (UTC), unchecked.
  explicit CFileSystemNode(const WIN32_FIND_DATAW& find);
  // A network place (\\SERVER\SHARE, \\SERVER or a domain): named by what
  // follows the server, else the server, else the text; the caller sets
  // the kind.
  static std::unique_ptr<CFileSystemNode> FromNetworkPath(const CString& path, DWORD kind);
  // A folder of an FTP listing: path "/" until the tree links it.
  static std::unique_ptr<CFileSystemNode> FromFtpFolder(const CString& name);

  bool IsDrive() const {
    return m_kind == kKindLocalDrive || m_kind == kKindOpticalDrive || m_kind == kKindNetworkDrive ||
           m_kind == kKindRemovableDrive;
  }
  bool IsFolder() const { return m_kind == kKindFolder; }
  bool IsFile() const { return m_kind == kKindFile; }
  // Hidden (a leading "." or the hidden attribute) or system: the views
  // show such an item greyed.
  bool IsHidden() const {
    return (m_entry.attributes & 0x6) != 0 || (m_name.GetLength() > 0 && m_name[0] == u'.');
  }

  // parent path + "\" + name; drive kinds keep their path.
  void UpdatePath() override;
  // parent path + "/" + name, for the FTP folder tree.
  void UpdateFtpPath();

  std::uint64_t GetSize() const { return m_entry.size; }
  void SetSize(std::uint64_t size) { m_entry.size = size; }
  DWORD GetAttributes() const { return m_entry.attributes; }
  void SetAttributes(DWORD attributes) { m_entry.attributes = attributes; }
  // The date fields as a FILETIME (milliseconds 0); zero when they are not
  // a date.
  FILETIME GetFileTime() const;
  void SetDate(const SYSTEMTIME& time);
  const KPL::File_Entry& GetEntry() const { return m_entry; }
  const KPL::Drive_Entry& GetDrive() const { return m_drive; }
  CString GetSizeText() const;
  CString GetTypeText() const;
  // "MM/DD/YYYY hh:mm AM" on a 12-hour clock (12, not 00, at noon and
  // midnight).
  CString GetDateText() const;

 protected:
  KPL::File_Entry m_entry{};
  KPL::Drive_Entry m_drive{};
};

// A folder shown a second time at the top of its computer (the user's home
// folder, beside the drives that also hold it): it keeps the path it was
// given, and the check model gives it and the same folder inside its drive
// one selection.
class CPlaceNode : public CFileSystemNode {
 public:
  CPlaceNode(const CString& name, const CString& path) : CFileSystemNode(name, kKindFolder) { m_path = path; }
  void UpdatePath() override {}
};

// A drive of an agent's drive listing, named with its sizes:
// "<label>(<letter>:) <total> (<free> free) <file system>".
class CDriveNode : public CLocationNode {
 public:
  explicit CDriveNode(const KPL::Drive_Entry& drive);
  const KPL::Drive_Entry& GetDrive() const { return m_drive; }

 private:
  KPL::Drive_Entry m_drive{};
};

class CFtpSiteNode : public CLocationNode {
 public:
  CFtpSiteNode();
  CFtpSiteNode(const CString& server, const CString& user, const CString& password, DWORD port);
  void GetConnection(CString& server, DWORD& port, CString& user, CString& password) const;
  void SetConnection(const CString& server, DWORD port, const CString& user, const CString& password);
  // The site's own name, kept with it in the site file.
  const CString& GetSiteName() const { return m_siteName; }
  void SetSiteName(const CString& name) { m_siteName = name; }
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
  // Drops every child (the tree fills the site again).
  void ClearChildList() { RemoveChildren(); }

 private:
  CString m_server;
  CString m_user;
  CString m_password;
  DWORD m_port = 21;
  CString m_siteName;
  CString m_unreadablePassword;
};

// What a backup catalogue says of one entry, as the contents trees of
// restore and compare take it.
struct CatalogNodeEntry {
  int type = 0;  // 100 file, 101 folder, 102 computer
  CString path;
  CString secondText;
  std::uint64_t fileSize = 0;
  FILETIME fileTime{};
  FILETIME folderTime{};
};

class CCatalogNode : public CLocationNode {
 public:
  static constexpr int kTypeFile = 100;
  static constexpr int kTypeFolder = 101;
  static constexpr int kTypeComputer = 102;
  static constexpr int kTypeDriveRoot = 0x14000;

  explicit CCatalogNode(const CatalogNodeEntry& entry);
  // A live file or folder, compared with a catalogue's: the last write time.
  explicit CCatalogNode(const WIN32_FIND_DATAW& find);

  // The name for a file, else the last component of the path.
  CString GetDisplayName() const;
  // parent path without one trailing "\" + "\" + name.
  void UpdatePath() override;
  std::uint64_t GetSize() const { return m_size; }
  void SetSize(std::uint64_t size) { m_size = size; }
  std::uint64_t GetTime() const { return m_time; }
  int GetTypeCode() const { return m_type; }
  CString GetSizeText() const { return FormatNodeSize(m_size); }
  // 1 when this node's name begins (any letter case) with the other's
  // followed by "\", else 0.
  int IsInside(const CCatalogNode& other) const;
  // -1, 0 or 1; times less than a second apart are equal.
  int CompareTime(const CCatalogNode& other) const;
  int CompareTimeWith(const CFileSystemNode& node) const;

 private:
  int m_type = 0;
  std::uint64_t m_size = 0;
  std::uint64_t m_time = 0;  // FILETIME ticks
};

// -1, 0 or 1 for two FILETIME tick counts; less than a second apart is 0.
int CompareFileTimes(std::uint64_t a, std::uint64_t b);

// The four orders of the lists: folders before files, then by the key.
// Stable (equal keys keep their order); descending is the exact reverse.
enum class NodeSortKey { kName, kSize, kDate, kType };
void SortNodes(std::vector<CLocationNode*>& nodes, NodeSortKey key, bool descending);
