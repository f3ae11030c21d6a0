// An item of the shell selection (CCheckTreeModel's shell side): a location
// node with its shell kind, its absolute identifier list, the enumerated
// flag, its file facts and the three row texts made on first use. A link
// (kind bit 0x40000) stands for a target item elsewhere: its children and
// check state are the target's. While the target has no place in the real
// tree yet the link owns it; once enumerating reaches the target's path
// the target moves to its real parent, and both places show one item.
#pragma once

#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <memory>
#include <vector>

class CShellTreeNode : public CLocationNode {
 public:
  CShellTreeNode(DWORD shellKind, vaultdesk::ItemIdList absolute, CString name, CString path, DWORD attributes)
      : CLocationNode(LocationKindOf(shellKind), std::move(name), std::move(path)),
        m_shellKind(shellKind),
        m_absolute(std::move(absolute)),
        m_attributes(attributes) {
    m_hasCheckBox = (shellKind & vaultdesk::kShellContainerBit) == 0;
  }

  DWORD ShellKind() const { return m_shellKind; }
  bool IsLink() const { return (m_shellKind & vaultdesk::kShellLinkBit) != 0; }
  bool IsFileSystem() const { return (m_shellKind & vaultdesk::kShellFileSystemBit) != 0; }
  bool IsContainer() const { return (m_shellKind & vaultdesk::kShellContainerBit) != 0; }
  const vaultdesk::ItemIdList& Pidl() const { return m_absolute; }
  DWORD Attributes() const { return m_attributes; }

  // The item itself, or a link's target.
  CShellTreeNode* Target() { return m_target ? m_target : this; }
  const CShellTreeNode* Target() const { return m_target ? m_target : this; }
  // The links that stand for this item.
  const std::vector<CShellTreeNode*>& Links() const { return m_links; }

  bool IsEnumerated() const { return m_enumerated; }
  bool EnumerateSucceeded() const { return m_enumeratedOk; }

  vaultdesk::ShellFileFacts facts;

 private:
  friend class CCheckTreeModel;
  static DWORD LocationKindOf(DWORD shellKind) {
    switch (shellKind) {
      case vaultdesk::kShellFile: case vaultdesk::kShellFileLink: return kKindFile;
      case vaultdesk::kShellFolder: case vaultdesk::kShellFolderLink: return kKindFolder;
      case vaultdesk::kShellDrive: return kKindLocalDrive;
      default: return kKindNone;
    }
  }

  DWORD m_shellKind;
  vaultdesk::ItemIdList m_absolute;
  DWORD m_attributes;
  bool m_enumerated = false;
  bool m_enumeratedOk = false;
  CShellTreeNode* m_target = nullptr;                // a link's target
  std::unique_ptr<CShellTreeNode> m_ownedTarget;     // the target while it has no place
  std::vector<CShellTreeNode*> m_links;
  bool m_textsMade = false;
  CString m_sizeText, m_dateText, m_typeText;
};
