/*
 * Stores and loads the desktop fields of a selection node around the library's own base and child
 * data. Both layouts run through the base, the selection bytes, the owner data, the four extras
 * and the children; the current one adds a leading schema word and four items before the children.
 * The fields carry no tags, so a change to the order on the storing side needs the same change on
 * the loading side.
 */
#include "jobdef/document/DesktopNodes.h"

#include "jobdef/document/Tarvik32Doc.h"

#include <cstring>

const CRuntimeClass CFileNodeEx1::classCFileNodeEx1 = {"CFileNodeEx1", 2, &CreateObjectOf<CFileNodeEx1>,
                                                       &filenode::wide::CFileNode::classCFileNode};
const CRuntimeClass CFileNodeListEx::classCFileNodeListEx = {
    "CFileNodeListEx", 2, &CreateObjectOf<CFileNodeListEx>, &filenode::wide::CFileNodeList::classCFileNodeList};

bool IsCurrentArchiveSignature(const CString& signature) {
  // Over 15 units: the 14 characters and the terminator, so a longer text
  // that starts the same does not match.
  return signature == kArchiveSignatureV30 || signature == kArchiveSignatureV40;
}

CFileNodeEx1::CFileNodeEx1() = default;

CFileNodeEx1::CFileNodeEx1(const Base::FindData& fd, DWORD lba, const char16_t* path, Base* parent, BYTE priority,
                           BYTE writtenInCD)
    : Base(fd, lba, path, parent, priority, writtenInCD) {}

CFileNodeEx1::~CFileNodeEx1() = default;

void CFileNodeEx1::Serialize(CArchive& ar) {
  // Without a document the signature is empty and matches neither constant, so loading takes the
  // older layout.
  const CTarvik32Doc* document = GetAppDocument();
  SerializeWithSignature(ar, document ? document->m_archiveSignature : CString());
}

void CFileNodeEx1::SerializeWithSignature(CArchive& ar, const CString& signature) {
  auto extras = [&](bool storing) {
    // The archive order of the extras is 3, 1, 2, 4, each as low word, then high word. A value of
    // 0x0000000500000002 is written as 2, then 5, and loads as (5 << 32) | 2.
    for (int which : {3, 1, 2, 4}) {
      if (storing) {
        ar << static_cast<DWORD>(m_extra[which - 1]) << static_cast<DWORD>(m_extra[which - 1] >> 32);
      } else {
        DWORD low, high;
        ar >> low >> high;
        m_extra[which - 1] = (static_cast<ULONGLONG>(high) << 32) | low;
      }
    }
  };
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(3);
    SerializeBase(ar);
    ar << m_selectState << m_stateByte2 << static_cast<DWORD>(m_ownerData);
    extras(true);
    ar << m_dirNum << GetLongLBA() << GetLongSectors() << GetUdfSize();
    SerializeChildren(ar);
    return;
  }
  const bool current = IsCurrentArchiveSignature(signature);
  if (current) {
    DWORD schema;
    // Only the current layout has this word; leaving it unread would shift each later field by
    // four bytes.
    ar >> schema;  // read and ignored
  }
  SerializeBase(ar);
  DWORD owner = 0;
  ar >> m_selectState >> m_stateByte2 >> owner;
  m_ownerData = owner;
  extras(false);
  // The older layout ends here; the four later items keep their values.
  if (current) {
    DWORD longLba, longSectors, udfSize;
    ar >> m_dirNum >> longLba >> longSectors >> udfSize;
    SetLongLBA(longLba);
    SetLongSectors(longSectors);
    SetUdfSize(udfSize);
  }
  SerializeChildren(ar);
}

const CArchiveClassTable& DesktopNodeClassTable() {
  static const CArchiveClassTable table{&CFileNodeEx1::classCFileNodeEx1, &CFileNodeListEx::classCFileNodeListEx,
                                        &filenode::wide::CFileNode::classCFileNode,
                                        &filenode::wide::CFileNodeList::classCFileNodeList};
  return table;
}
