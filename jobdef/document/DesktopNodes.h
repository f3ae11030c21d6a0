// The desktop application's build of the selection nodes: CFileNodeEx1 and
// CFileNodeListEx over the file-node library's UTF-16 CFileNode and
// CFileNodeList, with the fields the browse views keep on an item and a
// reader for archives of older versions. Which layout an archive is read
// in is decided by the job document's archive signature. Archives of this
// build create objects only from DesktopNodeClassTable(), never from the
// library's own table.
//
// Ownership as in the file-node library: a node owns its children's
// subtrees through DeleteNode and the list helpers. One tree belongs to one
// thread at a time.
#pragma once

#include "filenode/FileNode.h"
#include "platform/archive/Object.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>

// Signatures that select the current archive layout.
inline constexpr char16_t kArchiveSignatureV30[] = u"QVRBACKUPARV30";
inline constexpr char16_t kArchiveSignatureV40[] = u"QVRBACKUPARV40";
// True when `signature` selects the current layout (compared over the 14
// characters and the terminator).
bool IsCurrentArchiveSignature(const CString& signature);

class CFileNodeEx1 : public filenode::wide::CFileNode {
 public:
  using Base = filenode::wide::CFileNode;

  CFileNodeEx1();
  CFileNodeEx1(const Base::FindData& fd, DWORD lba, const char16_t* path, Base* parent, BYTE priority,
               BYTE writtenInCD);
  ~CFileNodeEx1() override;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCFileNodeEx1; }
  static const CRuntimeClass classCFileNodeEx1;
  // Storing writes the current layout; loading reads the layout that the
  // application document's archive signature selects.
  void Serialize(CArchive& ar) override;
  // The same with the signature given (the document's is what Serialize uses).
  void SerializeWithSignature(CArchive& ar, const CString& signature);

  std::uintptr_t GetOwnerData() const { return m_ownerData; }
  void SetOwnerData(std::uintptr_t value) { m_ownerData = value; }
  BYTE GetSelectState() const { return m_selectState; }
  void SetSelectState(BYTE v) { m_selectState = v; }
  BYTE GetStateByte2() const { return m_stateByte2; }
  void SetStateByte2(BYTE v) { m_stateByte2 = v; }
  ULONGLONG GetExtraValue(int which) const { return m_extra[which - 1]; }  // 1 to 4
  void SetExtraValue(int which, ULONGLONG v) { m_extra[which - 1] = v; }
  void SetItemKind(DWORD kind) { m_itemKind = kind; }
  DWORD GetItemKind() const { return m_itemKind; }
  BOOL IsKind1() const { return m_itemKind == 1; }
  BOOL IsKind2() const { return m_itemKind == 2; }
  BOOL IsKind3() const { return m_itemKind == 3; }
  BOOL IsKind4() const { return m_itemKind == 4; }
  BOOL IsKind5() const { return m_itemKind == 5; }
  BOOL IsKind6() const { return m_itemKind == 6; }
  BOOL IsKind7() const { return m_itemKind == 7; }
  DWORD GetModeWord() const { return m_modeWord; }

 private:
  DWORD m_reserved = 0;
  BYTE m_selectState = 0;
  BYTE m_stateByte2 = 0;
  // Every value starts at zero, so that no archive carries stray memory.
  ULONGLONG m_extra[4] = {0, 0, 0, 0};
  std::uintptr_t m_ownerData = 0;
  DWORD m_itemKind = 0;
  DWORD m_modeWord = 2;
  DWORD m_lastWord = 0;
};

class CFileNodeListEx : public filenode::wide::CFileNodeList {
 public:
  const CRuntimeClass* GetRuntimeClass() const override { return &classCFileNodeListEx; }
  static const CRuntimeClass classCFileNodeListEx;
};

// The classes an archive of the desktop build may create: its own
// CFileNodeEx1 and CFileNodeListEx, and the library's CFileNode and
// CFileNodeList of the UTF-16 build.
const CArchiveClassTable& DesktopNodeClassTable();
