// The file-node library: CFileNode, one file or folder of a tree (a source
// selection, a disc being laid out, a catalog read back from an archive),
// its ordered children list CFileNodeList, the extended selection node
// CFileNodeEx1, the audio node CMp3FileNodeEx and CFileNodeListEx. One
// source builds both character types: filenode::ansi holds the 8-bit build
// (names in the ANSI code page, the job converter's), filenode::wide the
// UTF-16 build (the desktop application's); they archive under the same
// class names and are kept apart by their class tables.
//
// Ownership: a list holds pointers and destroys nothing, except through
// RemoveFreeAll; subtrees are destroyed with DeleteNode, DeleteChild or
// FreeSubtree. A tree belongs to one thread at a time.
#pragma once

#include "filenode/NameFunctions.h"
#include "filenode/NodeMemory.h"
#include "filenode/NodeText.h"
#include "platform/archive/Archive.h"
#include "platform/archive/ObList.h"
#include "platform/core/Win32Types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace filenode {

template <class Ch>
class CFileNodeT;

namespace detail {

// Text a node keeps without a string object of its own: the characters in
// one heap block of their exact size (none when empty), the length beside.
template <class Ch>
class PackedText {
 public:
  PackedText() = default;
  explicit PackedText(View<Ch> s) { Assign(s); }
  PackedText(const PackedText& o) { Assign(o.Get()); }
  PackedText& operator=(const PackedText& o) {
    if (this != &o) Assign(o.Get());
    return *this;
  }
  ~PackedText() { delete[] m_chars; }
  void Assign(View<Ch> s);
  View<Ch> Get() const { return View<Ch>(m_chars, m_size); }
  bool IsEmpty() const { return m_size == 0; }

 private:
  Ch* m_chars = nullptr;
  size_t m_size = 0;
};

// The folder part of source paths, shared by the nodes of one folder
// (counted, so that a node may outlive the tree it was made in and move
// between threads).
template <class Ch>
class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText& o) : m_block(o.m_block) {
    if (m_block) m_block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText& operator=(const SharedText& o) {
    SharedText copy(o);
    std::swap(m_block, copy.m_block);
    return *this;
  }
  ~SharedText() { Release(); }
  // The same text as the last one this thread assigned shares its block.
  void Assign(View<Ch> s);
  View<Ch> Get() const { return m_block ? View<Ch>(m_block->chars, m_block->size) : View<Ch>(); }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    size_t size = 0;
    Ch* chars = nullptr;
  };
  void Release();
  Block* m_block = nullptr;
};

// A short name as a node answers it: its own text, or the upper case of
// the long name (kept as a mark, not as a second copy of the name).
template <class Ch>
struct NameView {
  View<Ch> text;
  bool upper = false;
  size_t size() const { return text.size(); }
  Ch operator[](size_t i) const { return upper ? UpperChar(text[i]) : text[i]; }
};

}  // namespace detail

// Sort modes of InsertNode.
enum SortMode : int {
  kSortName = 1,        // name, with the duplicate check
  kSortPathTable = 2,   // ISO 9660 path-table order of folders
  kSortPriority = 3,
  kSortLongName = 4,
  kSortExtension = 5,
  kSortSize = 6,        // largest first
  kSortWriteTime = 7,   // newest first
  kSortLBA = 8,
  kSortNodeNum = 9,
  kSortPlayOrder = 12,
  kSortDvdVideo = 13,
  kSortNone = 14,       // at the head
};
// InsertNode results.
inline constexpr int kInserted = 0;
inline constexpr int kDuplicate = 4;

template <class Ch>
class CFileNodeListT : public CObList {
 public:
  using Node = CFileNodeT<Ch>;
  using String = NodeString<Ch>;

  CFileNodeListT() = default;
  explicit CFileNodeListT(int blockSize) : CObList(blockSize) {}
  const CRuntimeClass* GetRuntimeClass() const override { return &classCFileNodeList; }
  static const CRuntimeClass classCFileNodeList;

  // 0 inserted, 4 a duplicate under sort mode 1 (the node is not inserted;
  // the node already there goes to *existing).
  int InsertNode(Node* node, int sortMode, BYTE nameMode, Node** existing = nullptr);
  // Destroys every node of the list (not their children) and empties it.
  void RemoveFreeAll();
  void SetParent(Node* parent);
  int GetDirCount() const;
  int GetFileCount() const;
  int GetPriorityCount(BYTE priority) const;
  // The 0-based position of node, walking from position start; -1 when an
  // empty slot or the end comes first.
  int GetIndex(const Node* node, int start = 0) const;
  Node* FindNode(const String& name, BOOL bySource = FALSE) const;
  Node* FindNode(const Ch* name, BOOL bySource = FALSE) const { return FindNode(String(name), bySource); }
  // The node at path or the first node inside it.
  Node* FindChildNode(const String& path, BOOL bySource = FALSE) const;
  Node* FindChildNode(const Ch* path, BOOL bySource = FALSE) const { return FindChildNode(String(path), bySource); }
  BOOL FindListNode(CFileNodeListT* target, const String& pattern, BOOL bySource = FALSE) const;
  BOOL FindListNode(CFileNodeListT* target, const Ch* pattern, BOOL bySource = FALSE) const {
    return FindListNode(target, String(pattern), bySource);
  }
  // Node numbers 1, 2, 3, ... in list order (32 bits wide, no wrap).
  void RenumberNodeNum();
  ULONGLONG GetLargestRemovableFileSize() const;
  DWORD GetTotalSectors() const { return 0; }

  Node* NodeAt(POSITION pos) const { return static_cast<Node*>(GetAt(pos)); }

  // The count, then each node as an object reference; loading accepts only
  // nodes of this build (from the archive's class table) and, when a node
  // fails, frees the subtrees this call had read before the error goes on.
  void Serialize(CArchive& ar) override;
  // Takes every node (and its subtree) out of the list and destroys it.
  void FreeSubtrees();

 private:
  bool ComesBefore(Node* element, Node* node, int sortMode, BYTE nameMode);
  bool PathTableBefore(Node* element, Node* node, BYTE nameMode);
  bool DvdVideoBefore(Node* element, Node* node);
  // Path-table order asks which of two parents comes first in this list.
  // Walking the list for each question makes an insertion quadratic and a
  // whole order cubic; instead every cell carries an order label and an
  // index finds the first cell of each node. The index is rebuilt when the
  // list changed behind it and kept up to date by InsertNode itself.
  using Cell = typename Cells::Cell;
  void EnsureOrderIndex();
  void NoteInserted(Cell* cell, std::uint64_t versionBefore);
  // The label of the first cell holding `node`, or none.
  bool OrderOf(const CObject* node, std::uint64_t* label);
  // Only lists that were asked for the order carry one.
  struct OrderIndex {
    std::unordered_map<const CObject*, Cell*> cells;
    std::uint64_t version = ~0ull;
  };
  std::unique_ptr<OrderIndex> m_order;
};

template <class Ch>
class CFileNodeListExT : public CFileNodeListT<Ch> {
 public:
  const CRuntimeClass* GetRuntimeClass() const override { return &classCFileNodeListEx; }
  static const CRuntimeClass classCFileNodeListEx;
};

template <class Ch>
class CFileNodeT : public CObject {
  friend class CFileNodeListT<Ch>;

 public:
  using String = NodeString<Ch>;
  using FindData = FindDataOf<Ch>;
  using List = CFileNodeListT<Ch>;

  CFileNodeT();
  CFileNodeT(const FindData& fd, DWORD lba, const Ch* path, CFileNodeT* parent, BYTE priority, BYTE writtenInCD);
  ~CFileNodeT() override = default;
  // Copies the values but no child: two trees never list the same nodes.
  CFileNodeT& operator=(const CFileNodeT& other);
  CFileNodeT(const CFileNodeT&) = delete;
  void ReplaceContent(const CFileNodeT* other);
  // Nodes, of every node class, come from the node memory (NodeMemory.h).
  static void* operator new(size_t bytes) { return detail::NodeAllocate(bytes); }
  static void operator delete(void* p, size_t bytes) noexcept { detail::NodeFree(p, bytes); }

  const CRuntimeClass* GetRuntimeClass() const override { return &classCFileNode; }
  static const CRuntimeClass classCFileNode;
  void Serialize(CArchive& ar) override;
  virtual BOOL UpdateFileInfo();
  virtual BOOL IsMp3FileNode() const { return FALSE; }

  DWORD GetNodeNum() const { return m_nodeNum; }
  void SetNodeNum(DWORD v) { m_nodeNum = v; }
  DWORD GetUdfNodeNum() const { return m_rare ? m_rare->udfNodeNum : 0; }
  void SetUdfNodeNum(DWORD v) { SetRare(&Rare::udfNodeNum, v); }
  String GetFileName() const { return m_fileName; }
  void SetFileName(const String& name);
  void SetFileName(const Ch* name) { SetFileName(String(name)); }
  String GetShortFileName(BOOL iso = FALSE) { return ToString(ShortNameRef(iso)); }
  void SetShortFileName(const String& s) {
    m_shortFileName = s;
    m_shortIsUpperName = false;
  }
  void SetShortFileName(const Ch* s) { SetShortFileName(String(s)); }
  String GetISOFileName() { return ToString(ShortNameRef(TRUE)); }
  // GetShortFileName without the copy (the same storing of an upper-case
  // short name on demand); valid until the node's names change.
  detail::NameView<Ch> ShortNameRef(BOOL iso);
  void SetISOFileName(const String& s) { SetRare(&Rare::isoFileName, s); }
  void SetISOFileName(const Ch* s) { SetISOFileName(String(s)); }
  String GetSourceFileName() const;
  void SetSourceFileName(const String& s) { AssignSource(ViewOf<Ch>(s)); }
  void SetSourceFileName(const Ch* s) { AssignSource(View<Ch>(s ? s : Lit<Ch>("", u""))); }
  WORD GetSourceDriveType() const { return m_sourceDriveType; }
  FILETIME GetCreationTime() const { return m_creationTime; }
  FILETIME GetLastAccessTime() const { return m_lastAccessTime; }
  FILETIME GetLastWriteTime() const { return m_lastWriteTime; }
  void SetCreationTime(const FILETIME& t) { m_creationTime = t; }
  void SetLastAccessTime(const FILETIME& t) { m_lastAccessTime = t; }
  void SetLastWriteTime(const FILETIME& t) { m_lastWriteTime = t; }
  DWORD GetFileAttributes() const { return m_attributes; }
  void SetFileAttributes(DWORD v) { m_attributes = v; }
  ULONGLONG GetFileSize() const { return (static_cast<ULONGLONG>(m_sizeHigh) << 32) | m_sizeLow; }
  void SetFileSize(ULONGLONG v) {
    m_sizeHigh = static_cast<DWORD>(v >> 32);
    m_sizeLow = static_cast<DWORD>(v);
  }
  DWORD GetLBA() const { return m_lba; }
  void SetLBA(DWORD v) { m_lba = v; }
  DWORD GetUdfLBA() const { return m_rare ? m_rare->udfLba : 0; }
  void SetUdfLBA(DWORD v) { SetRare(&Rare::udfLba, v); }
  DWORD GetSectors() const { return m_sectors; }
  void SetSectors(DWORD v) { m_sectors = v; }
  DWORD GetUdfSectors() const { return m_rare ? m_rare->udfSectors : 0; }
  void SetUdfSectors(DWORD v) { SetRare(&Rare::udfSectors, v); }
  BYTE GetPriority() const { return m_priority; }
  void SetPriority(BYTE v) { m_priority = v; }
  BYTE IsWrittenInCD() const { return m_writtenInCD; }
  void SetWrittenInCD(BYTE v) { m_writtenInCD = v; }
  CFileNodeT* GetParent() const { return m_parent; }
  void SetParent(CFileNodeT* p) { m_parent = p; }
  List* GetChildListPtr() { return &m_children; }
  const List* GetChildListPtr() const { return &m_children; }
  WORD GetDirNum() const { return m_dirNum; }
  void SetDirNum(WORD v) { m_dirNum = v; }
  String GetTempFile() const { return m_rare ? m_rare->tempFile : String(); }
  void SetTempFile(const String& s) { SetRare(&Rare::tempFile, s); }
  DWORD GetTempFileNum() const { return m_rare ? m_rare->tempFileNum : 0; }
  void SetTempFileNum(DWORD v) { SetRare(&Rare::tempFileNum, v); }
  DWORD GetLongLBA() const { return m_rare ? m_rare->longLba : 0; }
  void SetLongLBA(DWORD v) { SetRare(&Rare::longLba, v); }
  DWORD GetLongSectors() const { return m_rare ? m_rare->longSectors : 0; }
  void SetLongSectors(DWORD v) { SetRare(&Rare::longSectors, v); }
  ULONGLONG GetLongSize() const { return m_rare ? m_rare->longSize : 0; }
  void SetLongSize(ULONGLONG v) { SetRare(&Rare::longSize, v); }
  DWORD GetUdfSize() const { return m_rare ? m_rare->udfSize : 0; }
  void SetUdfSize(DWORD v) { SetRare(&Rare::udfSize, v); }
  DWORD GetUdfGap() const { return m_rare ? m_rare->udfGap : 0; }
  void SetUdfGap(DWORD v) { SetRare(&Rare::udfGap, v); }

  BOOL IsDirNode() const { return (m_attributes & 0x10) != 0; }
  BOOL IsRootDirNode() const { return m_parent == nullptr; }
  BOOL IsAncestor(const CFileNodeT* n) const;
  int GetLevelNumber() const;

  // 0 inserted (the child's parent is this node), 4 a node of that name is
  // already there (reported through existing; the child stays the caller's).
  int AddChild(CFileNodeT* child, CFileNodeT** existing = nullptr);
  void DeleteChild(CFileNodeT* child);
  // Destroys the children's subtrees; a node with a parent is then taken
  // out of its parent's list and destroyed itself, a root stays alive.
  void DeleteNode();
  // Destroys the children's subtrees; this node stays.
  void FreeChildren();
  BOOL HasChildNamed(const String& name, const CFileNodeT* except = nullptr) const;
  CFileNodeT* FindChildNode(const String& name) const;
  CFileNodeT* FindChildNode(const Ch* name) const { return FindChildNode(String(name)); }
  CFileNodeT* FindNode(const String& path);
  CFileNodeT* FindNode(const Ch* path) { return FindNode(String(path)); }
  ULONGLONG GetTotalFiles() const;
  ULONGLONG GetTotalDirs() const;
  ULONGLONG GetTotalFileSize() const;

  // The path from the root down to this node: long names (nameMode 0 or
  // above 2), short names (1) or ISO names (2), joined by backslashes.
  String GetFullPathName(BYTE nameMode = 0);
  // The same into a buffer of `size` characters (cut to fit, terminated).
  void GetFullPathName(Ch* out, size_t size, BYTE nameMode = 0);

  // Part of the name functions: collisions, short names, directory sizes.
  BOOL CheckDupFileName(CFileNodeT* other, BYTE nameMode);
  BOOL IsShortFileNameExist(const String& name, const CFileNodeT* except, BOOL iso);
  WORD DirRecordSize(BYTE nameMode, BYTE xaMode, BOOL extra);
  WORD LongDirRecordSize(BYTE xaMode, BOOL extra);
  DWORD DirDescriptorSize(BOOL joliet, BYTE nameMode, BYTE xaMode, BOOL extra);
  DWORD DirDescriptorSize(BYTE nameMode, BYTE xaMode) { return DirDescriptorSize(FALSE, nameMode, xaMode, FALSE); }
  DWORD LongDirDescriptorSize(BYTE nameMode, BYTE xaMode) { return DirDescriptorSize(TRUE, nameMode, xaMode, FALSE); }
  DWORD UdfDirFIDSize(BYTE mode);

 protected:
  // The CFileNode items 1 to 15 in both directions (the extended layout
  // puts its own items between them and the children).
  void SerializeBase(CArchive& ar);
  // Loading: the children list, then every child's parent is this node.
  void SerializeChildren(CArchive& ar);

  // A tree holds a node for every file, so a node keeps only what a file
  // from disk has inline: the layout values of disc images, the ISO and
  // temporary names live in a block of their own, made when one is set.
  struct Rare {
    DWORD udfNodeNum = 0;
    DWORD udfLba = 0;
    DWORD udfSectors = 0;
    DWORD tempFileNum = 0;
    DWORD longLba = 0;
    DWORD longSectors = 0;
    DWORD udfSize = 0;
    DWORD udfGap = 0;
    ULONGLONG longSize = 0;
    String isoFileName;
    String workName;
    String tempFile;
  };
  template <class T, class V>
  void SetRare(T Rare::*field, const V& v) {
    if (!m_rare) {
      if (v == V()) return;
      m_rare = std::make_unique<Rare>();
    }
    (*m_rare).*field = v;
  }
  static String ToString(const detail::NameView<Ch>& v);
  // The source path as its folder part (shared with the siblings) and its
  // last component, which is usually the long name and then not kept twice.
  void AssignSource(View<Ch> path);
  View<Ch> SourceLeaf() const { return m_sourceLeafIsName ? ViewOf<Ch>(m_fileName) : m_sourceLeaf.Get(); }
  // Before the long name changes: the source keeps its own last component.
  void DetachSourceLeaf();

  DWORD m_nodeNum = 0;
  WORD m_sourceDriveType = 3;
  WORD m_dirNum = 0;
  DWORD m_attributes = 0;
  String m_fileName;
  String m_shortFileName;
  detail::SharedText<Ch> m_sourcePrefix;
  detail::PackedText<Ch> m_sourceLeaf;
  FILETIME m_creationTime{};
  FILETIME m_lastAccessTime{};
  FILETIME m_lastWriteTime{};
  DWORD m_sizeHigh = 0;
  DWORD m_sizeLow = 0;
  DWORD m_lba = 0;
  DWORD m_sectors = 0;
  BYTE m_priority = 2;
  BYTE m_writtenInCD = 0;
  // The short name is the upper case of the long name (stored on demand,
  // as ShortNameRef does).
  bool m_shortIsUpperName = false;
  bool m_sourceLeafIsName = false;
  CFileNodeT* m_parent = nullptr;
  std::unique_ptr<Rare> m_rare;
  List m_children;

 private:
  void CopyValues(const CFileNodeT& other);
};

template <class Ch>
class CFileNodeEx1T : public CFileNodeT<Ch> {
 public:
  using Base = CFileNodeT<Ch>;
  CFileNodeEx1T() = default;
  CFileNodeEx1T(const typename Base::FindData& fd, DWORD lba, const Ch* path, Base* parent, BYTE priority,
                BYTE writtenInCD)
      : Base(fd, lba, path, parent, priority, writtenInCD) {}
  ~CFileNodeEx1T() override = default;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCFileNodeEx1; }
  static const CRuntimeClass classCFileNodeEx1;
  void Serialize(CArchive& ar) override;

  BYTE GetSelectState() const { return m_selectState; }
  void SetSelectState(BYTE v) { m_selectState = v; }
  BYTE GetStateByte2() const { return m_stateByte2; }
  void SetStateByte2(BYTE v) { m_stateByte2 = v; }
  ULONGLONG GetExtraValue(int which) const { return m_extra[which - 1]; }  // 1 to 4
  void SetExtraValue(int which, ULONGLONG v) { m_extra[which - 1] = v; }
  DWORD GetOwnerValue() const { return m_ownerValue; }
  void SetOwnerValue(DWORD v) { m_ownerValue = v; }

 protected:
  DWORD m_reserved = 0;
  BYTE m_selectState = 0;
  BYTE m_stateByte2 = 0;
  // Every value starts at zero, so that no archive carries stray memory.
  ULONGLONG m_extra[4] = {0, 0, 0, 0};
  DWORD m_ownerValue = 0;
};

template <class Ch>
class CMp3FileNodeExT : public CFileNodeT<Ch> {
 public:
  using String = NodeString<Ch>;
  BOOL IsMp3FileNode() const override { return TRUE; }
  const CRuntimeClass* GetRuntimeClass() const override { return &classCMp3FileNodeEx; }
  static const CRuntimeClass classCMp3FileNodeEx;

  DWORD GetPlayOrder() const { return m_playOrder; }
  void SetPlayOrder(DWORD v) { m_playOrder = v; }
  BOOL IsControlNode() const { return m_controlFlag == 1; }
  void SetControlFlag(BYTE v) { m_controlFlag = v; }
  BYTE GetSourceType() const { return m_sourceType; }
  void SetSourceType(BYTE v) { m_sourceType = v; }
  BYTE GetTargetType() const { return m_targetType; }
  void SetTargetType(BYTE v) { m_targetType = v; }
  BOOL IsConvert() const { return m_convert; }
  String GetConvertedFile() const { return m_convertedFile; }
  void SetConvertedFile(const String& s) { m_convertedFile = s; }

 private:
  DWORD m_playOrder = 0;
  BYTE m_controlFlag = 0;
  BYTE m_sourceType = 0;
  BYTE m_targetType = 0;
  BOOL m_convert = FALSE;
  String m_convertedFile;
};

// The short name of a long name, unique among the children of `folder`
// (when given, `self` excluded): its length, 0 for an empty name (out
// untouched), -1 on refusal.
template <class Ch>
int GenShortFileName(const Ch* longName, Ch* out, int outSize, CFileNodeT<Ch>* folder, CFileNodeT<Ch>* self, BOOL iso);

// The classes an archive of this build may create.
template <class Ch>
const CArchiveClassTable& NodeClassTable();

// The class records are defined once, with the two explicit instantiations
// in FileNode.cpp; every other file refers to those.
extern template const CRuntimeClass CFileNodeT<char>::classCFileNode;
extern template const CRuntimeClass CFileNodeEx1T<char>::classCFileNodeEx1;
extern template const CRuntimeClass CMp3FileNodeExT<char>::classCMp3FileNodeEx;
extern template const CRuntimeClass CFileNodeListT<char>::classCFileNodeList;
extern template const CRuntimeClass CFileNodeListExT<char>::classCFileNodeListEx;
extern template const CRuntimeClass CFileNodeT<char16_t>::classCFileNode;
extern template const CRuntimeClass CFileNodeEx1T<char16_t>::classCFileNodeEx1;
extern template const CRuntimeClass CMp3FileNodeExT<char16_t>::classCMp3FileNodeEx;
extern template const CRuntimeClass CFileNodeListT<char16_t>::classCFileNodeList;
extern template const CRuntimeClass CFileNodeListExT<char16_t>::classCFileNodeListEx;

namespace ansi {
using CFileNode = CFileNodeT<char>;
using CFileNodeList = CFileNodeListT<char>;
using CFileNodeListEx = CFileNodeListExT<char>;
using CFileNodeEx1 = CFileNodeEx1T<char>;
using CMp3FileNodeEx = CMp3FileNodeExT<char>;
inline const CArchiveClassTable& ClassTable() { return NodeClassTable<char>(); }
}  // namespace ansi

namespace wide {
using CFileNode = CFileNodeT<char16_t>;
using CFileNodeList = CFileNodeListT<char16_t>;
using CFileNodeListEx = CFileNodeListExT<char16_t>;
using CFileNodeEx1 = CFileNodeEx1T<char16_t>;
using CMp3FileNodeEx = CMp3FileNodeExT<char16_t>;
inline const CArchiveClassTable& ClassTable() { return NodeClassTable<char16_t>(); }
}  // namespace wide

}  // namespace filenode
