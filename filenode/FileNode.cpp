// The node classes of both builds, instantiated once each for char and
// char16_t at the end of this file.
#include "filenode/FileNode.h"

#include "platform/files/FindFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace filenode {

// Class records.
template <class Ch>
const CRuntimeClass CFileNodeT<Ch>::classCFileNode = {"CFileNode", 2, &CreateObjectOf<CFileNodeT<Ch>>,
                                                      &CObject::classCObject};
template <class Ch>
const CRuntimeClass CFileNodeListT<Ch>::classCFileNodeList = {"CFileNodeList", 2, &CreateObjectOf<CFileNodeListT<Ch>>,
                                                              &CObList::classCObList};
template <class Ch>
const CRuntimeClass CFileNodeListExT<Ch>::classCFileNodeListEx = {
    "CFileNodeListEx", 2, &CreateObjectOf<CFileNodeListExT<Ch>>, &CFileNodeListT<Ch>::classCFileNodeList};
template <class Ch>
const CRuntimeClass CFileNodeEx1T<Ch>::classCFileNodeEx1 = {"CFileNodeEx1", 2, &CreateObjectOf<CFileNodeEx1T<Ch>>,
                                                            &CFileNodeT<Ch>::classCFileNode};
template <class Ch>
const CRuntimeClass CMp3FileNodeExT<Ch>::classCMp3FileNodeEx = {"CMp3FileNodeEx", 2, nullptr,
                                                                &CFileNodeT<Ch>::classCFileNode};

// The table is a function-local static, so it is built on the first call and not during static
// initialisation, when the order against other units would be open. It lists the four classes
// whose records carry a factory. CMp3FileNodeEx has a null factory and is left out.
template <class Ch>
const CArchiveClassTable& NodeClassTable() {
  static const CArchiveClassTable table{&CFileNodeT<Ch>::classCFileNode, &CFileNodeEx1T<Ch>::classCFileNodeEx1,
                                        &CFileNodeListT<Ch>::classCFileNodeList,
                                        &CFileNodeListExT<Ch>::classCFileNodeListEx};
  return table;
}

namespace {

template <class Ch>
NodeString<Ch> UpperString(const NodeString<Ch>& s) {
  return NodeString<Ch>(Upper<Ch>(ViewOf<Ch>(s)));
}

template <class Ch>
bool EqNoCase(const NodeString<Ch>& a, const NodeString<Ch>& b) {
  return EqualNoCase<Ch>(ViewOf<Ch>(a), ViewOf<Ch>(b));
}

template <class Ch>
int UpperCmp(const NodeString<Ch>& a, const NodeString<Ch>& b) {
  return StringUpperCmp<Ch>(a.GetString(), b.GetString());
}

// Exact comparisons of short names as nodes answer them.
template <class Ch>
bool EqNoCase(const detail::NameView<Ch>& a, const detail::NameView<Ch>& b) {
  // Upper-casing here maps one character to one character, so names of different length cannot
  // match and the loop may index both with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Ch x = a[i], y = b[i];
    if (x != y && UpperChar(x) != UpperChar(y)) return false;
  }
  return true;
}

// An exact comparison against plain text. When the view carries its upper mark, the stored text is
// still in the original case, so it has to be read character by character instead of compared as a
// whole.
template <class Ch>
bool Equal(const detail::NameView<Ch>& a, View<Ch> b) {
  if (!a.upper) return a.text == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <class Ch>
int CompareOrdinal(const detail::NameView<Ch>& a, const detail::NameView<Ch>& b) {
  if (!a.upper && !b.upper) return filenode::CompareOrdinal<Ch>(a.text, b.text);
  using U = std::make_unsigned_t<Ch>;
  // The loop compares characters as unsigned values, so in the char build bytes above 0x7F sort
  // after ASCII instead of before it. When one name is a prefix of the other, the shorter one
  // comes first.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const U x = static_cast<U>(a[i]), y = static_cast<U>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Scratch text for storing a node's composed strings (one per thread).
template <class Ch>
std::basic_string<Ch>& Scratch() {
  // Callers on one thread share this buffer, so its text holds only until the next use on that
  // thread. Its capacity survives between calls, which spares an allocation for each node stored.
  thread_local std::basic_string<Ch> text;
  return text;
}

}  // namespace

// ------------------------------------------------------------ node texts

namespace detail {

// The new copy is made before the old characters are deleted. That lets the argument be a view
// into this very text, and it leaves the old text in place if the allocation throws. Empty text is
// held as a null pointer with size 0.
template <class Ch>
void PackedText<Ch>::Assign(View<Ch> s) {
  Ch* chars = nullptr;
  if (!s.empty()) {
    chars = new Ch[s.size()];
    std::memcpy(chars, s.data(), s.size() * sizeof(Ch));
  }
  delete[] m_chars;
  m_chars = chars;
  m_size = s.size();
}

template <class Ch>
void SharedText<Ch>::Release() {
  // fetch_sub returns the count before the decrement, so the owner that sees 1 is the last and
  // frees the block. The acquire-release order makes the other owners' earlier accesses complete
  // before the delete.
  if (m_block && m_block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete[] m_block->chars;
    delete m_block;
  }
  m_block = nullptr;
}

template <class Ch>
void SharedText<Ch>::Assign(View<Ch> s) {
  // The nodes of one folder are made one after another: the folder part
  // of the last assignment on this thread is offered first.
  thread_local SharedText last;
  // An empty text needs no block, and the remembered one stays as it is for the next node.
  if (s.empty()) {
    Release();
    return;
  }
  // The comparison is by content, so a hundred files from "C:\music\" assigned in a row share one
  // block. The thread's own reference keeps that block alive until a different text is assigned
  // there, even if its nodes are gone.
  if (last.Get() != s) {
    auto* block = new Block;
    block->chars = new Ch[s.size()];
    std::memcpy(block->chars, s.data(), s.size() * sizeof(Ch));
    block->size = s.size();
    // The old block is released only after the copy is complete, since the argument may be a view
    // into it.
    last.Release();
    last.m_block = block;
  }
  *this = last;
}

}  // namespace detail

// ---------------------------------------------------------------- CFileNode

template <class Ch>
NodeString<Ch> CFileNodeT<Ch>::ToString(const detail::NameView<Ch>& v) {
  if (!v.upper) return String(std::basic_string<Ch>(v.text));
  std::basic_string<Ch> s(v.text);
  for (auto& ch : s) ch = UpperChar(ch);
  return String(std::move(s));
}

// Splits the path behind its last slash or backslash. With the file name "a.mp3", "C:\music\a.mp3"
// gives the shared prefix "C:\music\" and a leaf equal to the name, so only a mark is kept and no
// leaf text. The comparison is exact, so a leaf that differs in case is stored. m_fileName must be
// set before this runs.
template <class Ch>
void CFileNodeT<Ch>::AssignSource(View<Ch> path) {
  const size_t cut = path.find_last_of(Lit<Ch>("\\/", u"\\/"));
  const size_t leafAt = cut == View<Ch>::npos ? 0 : cut + 1;
  m_sourcePrefix.Assign(path.substr(0, leafAt));
  const View<Ch> leaf = path.substr(leafAt);
  m_sourceLeafIsName = leaf == ViewOf<Ch>(m_fileName);
  m_sourceLeaf.Assign(m_sourceLeafIsName ? View<Ch>() : leaf);
}

// While the mark is set, the source path borrows its last part from m_fileName. This must run
// before the name changes, or the node would point to a source file under the new name.
template <class Ch>
void CFileNodeT<Ch>::DetachSourceLeaf() {
  if (!m_sourceLeafIsName) return;
  m_sourceLeaf.Assign(ViewOf<Ch>(m_fileName));
  m_sourceLeafIsName = false;
}

template <class Ch>
NodeString<Ch> CFileNodeT<Ch>::GetSourceFileName() const {
  const View<Ch> prefix = m_sourcePrefix.Get(), leaf = SourceLeaf();
  std::basic_string<Ch> s;
  s.reserve(prefix.size() + leaf.size());
  s.append(prefix).append(leaf);
  return String(std::move(s));
}

template <class Ch>
CFileNodeT<Ch>::CFileNodeT() = default;

template <class Ch>
CFileNodeT<Ch>::CFileNodeT(const FindData& fd, DWORD lba, const Ch* path, CFileNodeT* parent, BYTE priority,
                           BYTE writtenInCD) {
  m_fileName = String(fd.cFileName);
  // The alternate name is blank when the file system reports none. The short name then stays empty
  // and ShortNameRef derives one when it is asked.
  if (fd.cAlternateFileName[0]) m_shortFileName = UpperString<Ch>(String(fd.cAlternateFileName));
  // This follows the assignment of m_fileName because AssignSource compares the leaf with it.
  AssignSource(View<Ch>(path ? path : Lit<Ch>("", u"")));
  if (path && *path) {
    // The first three characters are the drive root, such as "C:\", which is what the drive type
    // query takes. Without a path the type is set to 3, the value GetLargestRemovableFileSize
    // passes over.
    std::basic_string<Ch> root(View<Ch>(path).substr(0, 3));
    m_sourceDriveType = static_cast<WORD>(GetDriveTypeOf<Ch>(root.c_str()));
  } else {
    m_sourceDriveType = 3;
  }
  m_attributes = fd.dwFileAttributes;
  m_creationTime = fd.ftCreationTime;
  m_lastAccessTime = fd.ftLastAccessTime;
  m_lastWriteTime = fd.ftLastWriteTime;
  m_sizeHigh = fd.nFileSizeHigh;
  m_sizeLow = fd.nFileSizeLow;
  m_lba = lba;
  // The 64-bit size divided by 2048 and rounded up, done on the two halves: the high half
  // contributes 2^21 sectors per unit. A size of 5000 gives 5000 >> 11 = 2, and the remainder of
  // 904 adds one, so 3.
  m_sectors = (m_sizeHigh << 21 | m_sizeLow >> 11) + ((m_sizeLow & 0x7FF) ? 1 : 0);
  // This records the parent but does not enter the node in the parent's child list; AddChild does
  // that.
  m_parent = parent;
  m_priority = priority;
  m_writtenInCD = writtenInCD;
}

// Copies what describes the file and leaves out what ties the node to its place: parent, children
// and temporary file. operator= adds the parent and the temporary file on top, while
// ReplaceContent uses this alone so that the node stays where it is in the tree.
template <class Ch>
void CFileNodeT<Ch>::CopyValues(const CFileNodeT& o) {
  m_nodeNum = o.m_nodeNum;
  m_fileName = o.m_fileName;
  m_shortFileName = o.m_shortFileName;
  // The mark has to travel with the name, because a marked node keeps no short name text of its
  // own.
  m_shortIsUpperName = o.m_shortIsUpperName;
  // A node without the rare block counts as having empty names, which also clears values this node
  // held before.
  SetRare(&Rare::isoFileName, o.m_rare ? o.m_rare->isoFileName : String());
  SetRare(&Rare::workName, o.m_rare ? o.m_rare->workName : String());
  m_sourcePrefix = o.m_sourcePrefix;
  m_sourceLeaf = o.m_sourceLeaf;
  m_sourceLeafIsName = o.m_sourceLeafIsName;
  m_sourceDriveType = o.m_sourceDriveType;
  m_creationTime = o.m_creationTime;
  m_lastAccessTime = o.m_lastAccessTime;
  m_lastWriteTime = o.m_lastWriteTime;
  m_attributes = o.m_attributes;
  m_sizeHigh = o.m_sizeHigh;
  m_sizeLow = o.m_sizeLow;
  m_lba = o.m_lba;
  m_sectors = o.m_sectors;
  m_priority = o.m_priority;
  m_writtenInCD = o.m_writtenInCD;
  m_dirNum = o.m_dirNum;
  SetLongLBA(o.GetLongLBA());
  SetLongSectors(o.GetLongSectors());
  SetLongSize(o.GetLongSize());
}

template <class Ch>
CFileNodeT<Ch>& CFileNodeT<Ch>::operator=(const CFileNodeT& o) {
  if (this == &o) return *this;
  CopyValues(o);
  m_parent = o.m_parent;
  SetTempFile(o.GetTempFile());
  SetTempFileNum(o.GetTempFileNum());
  return *this;
}

template <class Ch>
void CFileNodeT<Ch>::ReplaceContent(const CFileNodeT* o) {
  if (o && o != this) CopyValues(*o);
}

// The order of the fields is the archive format, so the storing and the loading branch must list
// them alike. Children are not included; the callers write them afterwards, which lets
// CFileNodeEx1 put its own fields in between.
template <class Ch>
void CFileNodeT<Ch>::SerializeBase(CArchive& ar) {
  if (ar.IsStoring()) {
    std::basic_string<Ch>& text = Scratch<Ch>();
    ar << m_nodeNum << m_fileName;
    // The mark has no place in the archive, so the upper-case name is spelled out and a loaded
    // node finds it as ordinary short name text.
    if (m_shortIsUpperName) {
      text.assign(ViewOf<Ch>(m_fileName));
      for (auto& ch : text) ch = UpperChar(ch);
      ar.WriteString(View<Ch>(text));
    } else {
      ar << m_shortFileName;
    }
    ar.WriteString(m_rare ? ViewOf<Ch>(m_rare->isoFileName) : View<Ch>());
    // The split source path is joined again for the archive. The scratch buffer can be reused here
    // because the short name has already been written.
    text.assign(m_sourcePrefix.Get()).append(SourceLeaf());
    ar.WriteString(View<Ch>(text));
    ar << m_sourceDriveType << m_attributes << m_creationTime.dwLowDateTime << m_creationTime.dwHighDateTime
       << m_lastAccessTime.dwLowDateTime << m_lastAccessTime.dwHighDateTime << m_lastWriteTime.dwLowDateTime
       << m_lastWriteTime.dwHighDateTime << m_sizeHigh << m_sizeLow << m_lba << m_sectors << m_priority
       << m_writtenInCD;
  } else {
    String iso, source;
    ar >> m_nodeNum >> m_fileName >> m_shortFileName >> iso >> source >> m_sourceDriveType >> m_attributes >>
        m_creationTime.dwLowDateTime >> m_creationTime.dwHighDateTime >> m_lastAccessTime.dwLowDateTime >>
        m_lastAccessTime.dwHighDateTime >> m_lastWriteTime.dwLowDateTime >> m_lastWriteTime.dwHighDateTime >>
        m_sizeHigh >> m_sizeLow >> m_lba >> m_sectors >> m_priority >> m_writtenInCD;
    // The short name has just been read as text. A mark left over from earlier use would make
    // ShortNameRef ignore it.
    m_shortIsUpperName = false;
    SetISOFileName(iso);
    // The source is split last, since the test for a shared leaf needs the file name read above.
    AssignSource(ViewOf<Ch>(source));
  }
}

template <class Ch>
void CFileNodeT<Ch>::SerializeChildren(CArchive& ar) {
  if (ar.IsStoring()) {
    m_children.Serialize(ar);
    return;
  }
  // The archive holds no parent links. Each loaded node starts without a parent, and the node that
  // owns the list sets the link once its whole list is read. The topmost node therefore ends with
  // none.
  m_parent = nullptr;
  m_children.Serialize(ar);
  m_children.SetParent(this);
}

template <class Ch>
void CFileNodeT<Ch>::Serialize(CArchive& ar) {
  SerializeBase(ar);
  SerializeChildren(ar);
}

// Reads the size, times and attributes again from the source file on disk. If the file cannot be
// found, it returns FALSE before any field has changed.
template <class Ch>
BOOL CFileNodeT<Ch>::UpdateFileInfo() {
  FindData fd;
  platform::FindHandle h;
  const String source = GetSourceFileName();
  if constexpr (sizeof(Ch) == 1) h = platform::FindFirstFileA(source.GetString(), &fd);
  else h = platform::FindFirstFileW(source.GetString(), &fd);
  if (!h) return FALSE;
  // Bit 0x01 is the read-only attribute, and it is set here whatever the file on disk says.
  m_attributes = fd.dwFileAttributes | 0x01;
  m_creationTime = fd.ftCreationTime;
  m_lastAccessTime = fd.ftLastAccessTime;
  m_lastWriteTime = fd.ftLastWriteTime;
  m_sizeHigh = fd.nFileSizeHigh;
  m_sizeLow = fd.nFileSizeLow;
  // A marked short name is turned into stored text before the mark is cleared. In the other order
  // the derived name would no longer come from the mark.
  if (m_shortIsUpperName) {
    m_shortFileName = UpperString<Ch>(ToString(ShortNameRef(FALSE)));
    m_shortIsUpperName = false;
  } else {
    m_shortFileName = UpperString<Ch>(m_shortFileName);
  }
  return TRUE;
}

// Tells whether n lies above this node. The walk starts at the parent, so a node is not its own
// ancestor, and a null argument gives FALSE.
template <class Ch>
BOOL CFileNodeT<Ch>::IsAncestor(const CFileNodeT* n) const {
  for (const CFileNodeT* p = m_parent; p; p = p->m_parent)
    if (p == n) return TRUE;
  return FALSE;
}

// A node without a parent is level 1, its children are level 2 and so on. The path table order
// compares these numbers first.
template <class Ch>
int CFileNodeT<Ch>::GetLevelNumber() const {
  int level = 1;
  for (const CFileNodeT* p = m_parent; p; p = p->m_parent) ++level;
  return level;
}

// The parent link is set only after a successful insert. On kDuplicate the child is not in the
// list, its parent is as before, the caller still owns it, and the clashing node is handed back
// through existing.
template <class Ch>
int CFileNodeT<Ch>::AddChild(CFileNodeT* child, CFileNodeT** existing) {
  int result = m_children.InsertNode(child, kSortName, 0, existing);
  if (result == kInserted) child->m_parent = this;
  return result;
}

// Acts on direct children only; any other pointer is ignored. The entry leaves the list before the
// node is deleted, so the list never holds a dangling pointer, and the subtree is freed first
// because the child owns it.
template <class Ch>
void CFileNodeT<Ch>::DeleteChild(CFileNodeT* child) {
  POSITION pos = m_children.Find(child);
  if (!pos) return;
  m_children.RemoveAt(pos);
  child->FreeChildren();
  delete child;
}

template <class Ch>
void CFileNodeT<Ch>::FreeChildren() {
  m_children.FreeSubtrees();
}

// A node with a parent is unlinked and deletes itself, so the caller must not touch it afterwards.
// A node without a parent only loses its children and stays alive in the hands of its owner.
template <class Ch>
void CFileNodeT<Ch>::DeleteNode() {
  FreeChildren();
  if (!m_parent) return;
  if (POSITION pos = m_parent->m_children.Find(this)) m_parent->m_children.RemoveAt(pos);
  m_parent = nullptr;
  delete this;
}

template <class Ch>
BOOL CFileNodeT<Ch>::HasChildNamed(const String& name, const CFileNodeT* except) const {
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    const CFileNodeT* c = m_children.NodeAt(pos);
    // GetNext moves pos on, so the node is fetched before it. The other list walks here follow the
    // same order.
    m_children.GetNext(pos);
    if (c && c != except && EqNoCase<Ch>(c->m_fileName, name)) return TRUE;
  }
  return FALSE;
}

template <class Ch>
CFileNodeT<Ch>* CFileNodeT<Ch>::FindChildNode(const String& name) const {
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    if (c && EqNoCase<Ch>(c->m_fileName, name)) return c;
  }
  return nullptr;
}

// Walks down one folder per round. For "a\b", the first round finds child "a" and leaves "b"; the
// next finds child "b" and leaves nothing, and the round after that sees the name match and
// returns it. A missing step gives null.
template <class Ch>
CFileNodeT<Ch>* CFileNodeT<Ch>::FindNode(const String& path) {
  CFileNodeT* node = this;
  String rest = path;
  for (;;) {
    if (EqNoCase<Ch>(rest, node->m_fileName)) return node;
    String first, after;
    ExtractFirstFolderName<Ch>(ViewOf<Ch>(rest), first, after);
    CFileNodeT* child = node->FindChildNode(first);
    if (!child) return nullptr;
    node = child;
    // When nothing follows, the name just found is kept as the rest, so that the test at the top
    // of the loop succeeds on the child and ends the walk.
    rest = after.IsEmpty() ? first : after;
  }
}

template <class Ch>
ULONGLONG CFileNodeT<Ch>::GetTotalFiles() const {
  ULONGLONG n = 0;
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    const CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    if (!c) continue;
    // A folder adds its contents but not itself, so an empty folder counts as 0 files.
    // GetTotalDirs does the opposite and adds 1 for each folder below this one.
    if (c->IsDirNode()) n += c->GetTotalFiles();
    else ++n;
  }
  return n;
}

template <class Ch>
ULONGLONG CFileNodeT<Ch>::GetTotalDirs() const {
  ULONGLONG n = 0;
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    const CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    if (c && c->IsDirNode()) n += 1 + c->GetTotalDirs();
  }
  return n;
}

template <class Ch>
ULONGLONG CFileNodeT<Ch>::GetTotalFileSize() const {
  // A file node starts with its own size; a folder's own size field is left out and only what lies
  // below it is summed.
  ULONGLONG n = IsDirNode() ? 0 : GetFileSize();
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    const CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    if (c) n += c->GetTotalFileSize();
  }
  return n;
}

// Picks the first that applies: the ISO name if asked for and set, the marked upper-case name, the
// stored short name, then the long name. "Song" gets marked and reads as "SONG", while "SONG" is
// returned unmarked. The result is a view into the node's strings, so it must not outlive a change
// of the name. Asking can set the mark, which is why this is not const.
template <class Ch>
detail::NameView<Ch> CFileNodeT<Ch>::ShortNameRef(BOOL iso) {
  if (iso && m_rare && !m_rare->isoFileName.IsEmpty()) return {ViewOf<Ch>(m_rare->isoFileName), false};
  if (m_shortIsUpperName) return {ViewOf<Ch>(m_fileName), true};
  if (!m_shortFileName.IsEmpty()) return {ViewOf<Ch>(m_shortFileName), false};
  // The upper-case long name becomes the short name when it differs (the
  // work name of the class library is this comparison's scratch); it is
  // kept as a mark and spelled out where the short name is stored.
  const View<Ch> name = ViewOf<Ch>(m_fileName);
  for (size_t i = 0; i < name.size(); ++i) {
    if (UpperChar(name[i]) != name[i]) {
      m_shortIsUpperName = true;
      return {name, true};
    }
  }
  return {name, false};
}

template <class Ch>
void CFileNodeT<Ch>::SetFileName(const String& name) {
  // The source leaf is detached while the old name is still there to copy. Setting the same name
  // again leaves the shared leaf alone.
  if (name != m_fileName) DetachSourceLeaf();
  m_fileName = name;
  m_shortFileName.Empty();
  m_shortIsUpperName = false;
  // Thirteen characters hold the longest 8.3 name: 8, a dot, 3 and the terminator.
  Ch buffer[13] = {};
  // The parent is passed so that the new short name is unique among its siblings, with this node
  // left out of the test. Without a parent no clash is looked for.
  int n = GenShortFileName<Ch>(name.GetString(), buffer, 13, m_parent, this, FALSE);
  // A short name equal to the long one is not stored, since ShortNameRef falls back to the long
  // name. A failed or empty result takes the same route.
  if (n > 0 && String(buffer) != name) m_shortFileName = String(buffer);
  // An ISO name belongs to the old file name and would otherwise still win in ShortNameRef.
  SetISOFileName(String());
}

// Collects the nodes up to the topmost parent and then joins their names from the top down. Mode 1
// takes short names, mode 2 ISO names and other modes the long names.
template <class Ch>
NodeString<Ch> CFileNodeT<Ch>::GetFullPathName(BYTE nameMode) {
  std::vector<CFileNodeT*> chain;
  for (CFileNodeT* n = this; n; n = n->m_parent) chain.push_back(n);
  std::basic_string<Ch> path;
  for (size_t i = chain.size(); i-- > 0;) {
    CFileNodeT* n = chain[i];
    String name = nameMode == 1 ? n->GetShortFileName(FALSE) : nameMode == 2 ? n->GetShortFileName(TRUE) : n->m_fileName;
    path += ViewOf<Ch>(name);
    // A separator is added between names only, and not behind text that is still empty or already
    // ends in one. A top node "C:\" with child "a" gives "C:\a", and an unnamed top node gives no
    // leading backslash.
    if (i > 0 && !path.empty() && path.back() != Ch('\\')) path += Ch('\\');
  }
  return String(path);
}

template <class Ch>
void CFileNodeT<Ch>::GetFullPathName(Ch* out, size_t size, BYTE nameMode) {
  if (!out || size == 0) return;
  String path = GetFullPathName(nameMode);
  // One place is kept for the terminator, so a path that is too long is cut and still ends
  // properly.
  const size_t n = std::min(static_cast<size_t>(path.GetLength()), size - 1);
  if (n) std::memcpy(out, path.GetString(), n * sizeof(Ch));
  out[n] = Ch(0);
}

// The mode chooses which name is compared, always without regard to case: 1 short, 2 ISO, 255 the
// full source path, and anything else the long name.
template <class Ch>
BOOL CFileNodeT<Ch>::CheckDupFileName(CFileNodeT* other, BYTE nameMode) {
  if (!other) return FALSE;
  switch (nameMode) {
    case 1: return EqNoCase<Ch>(ShortNameRef(FALSE), other->ShortNameRef(FALSE));
    case 2: return EqNoCase<Ch>(ShortNameRef(TRUE), other->ShortNameRef(TRUE));
    case 255: return EqNoCase<Ch>(GetSourceFileName(), other->GetSourceFileName());
    default: return EqNoCase<Ch>(m_fileName, other->m_fileName);
  }
}

template <class Ch>
BOOL CFileNodeT<Ch>::IsShortFileNameExist(const String& name, const CFileNodeT* except, BOOL iso) {
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    // The comparison is exact, so the name has to be given in upper case, as GenShortFileName
    // builds it. Names of children that were not derived yet are derived by this question.
    if (c && c != except && Equal<Ch>(c->ShortNameRef(iso), ViewOf<Ch>(name))) return TRUE;
  }
  return FALSE;
}

namespace {

// Rounds up to the next even number: 41 becomes 42 and 42 stays.
inline unsigned Even(unsigned v) { return (v + 1) & ~1u; }

template <class Ch>
unsigned Utf16Bytes(View<Ch> s) {
  // In the char build the name is converted to UTF-16 first, as the number of code page bytes does
  // not tell the number of units. Each unit takes 2 bytes.
  if constexpr (sizeof(Ch) == 1) return static_cast<unsigned>(platform::FromCodePage(s).size() * 2);
  else return static_cast<unsigned>(s.size() * 2);
}

template <class Ch>
unsigned AnsiLength(View<Ch> s) {
  if constexpr (sizeof(Ch) == 1) return static_cast<unsigned>(s.size());
  else return static_cast<unsigned>(platform::ToCodePage(s).size());
}

}  // namespace

// A record is 33 fixed bytes plus the name, padded to an even length. "SONG.MP3" gives 33 + 8 =
// 41, padded to 42. With xaMode 2 another 14 bytes follow the padding, making 56, and extra adds 2
// at the end.
template <class Ch>
WORD CFileNodeT<Ch>::DirRecordSize(BYTE nameMode, BYTE xaMode, BOOL extra) {
  String name = nameMode == 3 ? m_fileName : GetShortFileName(nameMode == 2);
  unsigned size = 33 + static_cast<unsigned>(name.GetLength());
  if (xaMode == 2) size = Even(size) + 14;
  size = Even(size);
  if (extra) size += 2;
  return static_cast<WORD>(size);
}

template <class Ch>
WORD CFileNodeT<Ch>::LongDirRecordSize(BYTE xaMode, BOOL extra) {
  const unsigned nameBytes = Utf16Bytes<Ch>(ViewOf<Ch>(m_fileName));
  // Files take 4 bytes more than folders. "a.mp3" has 10 name bytes, so a file needs 33 + 10 + 4 =
  // 47, padded to 48. With xaMode 2 it is 47 + 1 + 14 = 62.
  unsigned size = 33 + nameBytes + (IsDirNode() ? 0 : 4);
  if (xaMode == 2) {
    if ((33 + nameBytes) % 2) size += 1;
    size += 14;
  }
  size = Even(size);
  if (extra) size += 2;
  return static_cast<WORD>(size);
}

template <class Ch>
DWORD CFileNodeT<Ch>::DirDescriptorSize(BOOL joliet, BYTE nameMode, BYTE xaMode, BOOL extra) {
  if (!IsDirNode()) return 0;
  // Two fixed entries open each folder. Their size is that of a record with a one-character name:
  // 33 + 1 = 34, or 34 + 14 = 48 with xaMode 2.
  DWORD self = (xaMode == 2 ? 48 : 34) + (extra ? 2 : 0);
  DWORD total = 2 * self;
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    if (!c) continue;
    DWORD record = joliet ? c->LongDirRecordSize(xaMode, extra) : c->DirRecordSize(nameMode, xaMode, extra);
    // A record may not cross a 2048-byte sector boundary. With 2040 bytes used, a record of 42
    // starts at 2048 and the total becomes 2090. One that fills the sector exactly stays in it.
    // The result therefore depends on the order of the children.
    if (total % 2048 + record > 2048) total = (total + 2047) / 2048 * 2048;
    total += record;
  }
  return (total + 2047) / 2048 * 2048;
}

template <class Ch>
DWORD CFileNodeT<Ch>::UdfDirFIDSize(BYTE mode) {
  if (!IsDirNode()) return 0;
  DWORD total = mode == 5 ? 40 : 216;
  for (POSITION pos = m_children.GetHeadPosition(); pos;) {
    CFileNodeT* c = m_children.NodeAt(pos);
    m_children.GetNext(pos);
    if (!c) continue;
    const View<Ch> name = ViewOf<Ch>(c->m_fileName);
    DWORD length = mode == 5 ? AnsiLength<Ch>(name) : Utf16Bytes<Ch>(name);
    // Each entry is 39 bytes plus the name, rounded up to a multiple of 4: a name of 10 bytes
    // gives 49, rounded to 52.
    total += (39 + length + 3) / 4 * 4;
  }
  // A folder whose total stays within one sector needs no separate space and reports 0. Outside
  // mode 5 the total includes 176 bytes that count for this limit only. They are taken off again
  // below, which leaves the same base of 40 that mode 5 starts with.
  if (total <= 2048) return 0;
  if (mode != 5) total -= 176;
  return (total + 2047) / 2048 * 2048;
}

// ------------------------------------------------------------- CFileNodeEx1

template <class Ch>
void CFileNodeEx1T<Ch>::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(3);
    this->SerializeBase(ar);
    ar << m_selectState << m_stateByte2 << m_ownerValue;
    // The four values are stored in the order 3, 1, 2, 4, each as low half and then high half. The
    // loading loop must keep the same order.
    for (int which : {3, 1, 2, 4})
      ar << static_cast<DWORD>(m_extra[which - 1]) << static_cast<DWORD>(m_extra[which - 1] >> 32);
    ar << this->m_dirNum << this->GetLongLBA() << this->GetLongSectors() << this->GetUdfSize();
  } else {
    DWORD schema;
    ar >> schema;  // always 3; any other value reads the same layout
    this->SerializeBase(ar);
    ar >> m_selectState >> m_stateByte2 >> m_ownerValue;
    for (int which : {3, 1, 2, 4}) {
      DWORD low, high;
      ar >> low >> high;
      m_extra[which - 1] = (static_cast<ULONGLONG>(high) << 32) | low;
    }
    DWORD longLba, longSectors, udfSize;
    ar >> this->m_dirNum >> longLba >> longSectors >> udfSize;
    this->SetLongLBA(longLba);
    this->SetLongSectors(longSectors);
    this->SetUdfSize(udfSize);
  }
  // Children come after the fields of this class. Calling the base Serialize instead would put
  // them in the middle and change the layout.
  this->SerializeChildren(ar);
}

// ------------------------------------------------------------ CFileNodeList

template <class Ch>
void CFileNodeListT<Ch>::RemoveFreeAll() {
  while (!this->IsEmpty()) delete this->RemoveHead();
}

template <class Ch>
void CFileNodeListT<Ch>::FreeSubtrees() {
  // Iterative, so that a deep tree cannot exhaust the stack.
  std::vector<Node*> pending;
  while (!this->IsEmpty()) pending.push_back(static_cast<Node*>(this->RemoveHead()));
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    // Null entries are allowed in a list and have nothing to free.
    if (!n) continue;
    // The children are moved to the pending stack before their parent is deleted, because their
    // list is part of that parent.
    CFileNodeListT& children = *n->GetChildListPtr();
    while (!children.IsEmpty()) pending.push_back(static_cast<Node*>(children.RemoveHead()));
    delete n;
  }
}

template <class Ch>
void CFileNodeListT<Ch>::SetParent(Node* parent) {
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    Node* n = NodeAt(pos);
    this->GetNext(pos);
    if (n) n->SetParent(parent);
  }
}

template <class Ch>
int CFileNodeListT<Ch>::GetDirCount() const {
  int n = 0;
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    const Node* node = NodeAt(pos);
    this->GetNext(pos);
    if (node && node->IsDirNode()) ++n;
  }
  return n;
}

template <class Ch>
int CFileNodeListT<Ch>::GetFileCount() const {
  int n = 0;
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    const Node* node = NodeAt(pos);
    this->GetNext(pos);
    if (node && !node->IsDirNode()) ++n;
  }
  return n;
}

template <class Ch>
int CFileNodeListT<Ch>::GetPriorityCount(BYTE priority) const {
  int n = 0;
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    const Node* node = NodeAt(pos);
    this->GetNext(pos);
    if (node && node->GetPriority() == priority) ++n;
  }
  return n;
}

// Returns the position counted from the head of the list, not from start, or -1 when the node is
// not found. A null entry met on the way ends the search with -1 as well.
template <class Ch>
int CFileNodeListT<Ch>::GetIndex(const Node* node, int start) const {
  POSITION pos = this->FindIndex(start);
  for (int i = start; pos; ++i) {
    const CObject* o = this->GetNext(pos);
    if (!o) return -1;
    if (o == node) return i;
  }
  return -1;
}

template <class Ch>
CFileNodeT<Ch>* CFileNodeListT<Ch>::FindNode(const String& name, BOOL bySource) const {
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    Node* n = NodeAt(pos);
    this->GetNext(pos);
    if (n && EqNoCase<Ch>(bySource ? n->GetSourceFileName() : n->GetFileName(), name)) return n;
  }
  return nullptr;
}

// Finds the first node at or below the given path. One trailing backslash is ignored, so
// "C:\music\" and "C:\music" ask the same.
template <class Ch>
CFileNodeT<Ch>* CFileNodeListT<Ch>::FindChildNode(const String& path, BOOL bySource) const {
  View<Ch> want = ViewOf<Ch>(path);
  if (!want.empty() && want.back() == Ch('\\')) want.remove_suffix(1);
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    Node* n = NodeAt(pos);
    this->GetNext(pos);
    if (!n) continue;
    String s = bySource ? n->GetSourceFileName() : n->GetFullPathName(0);
    View<Ch> have = ViewOf<Ch>(s);
    if (have.size() < want.size() || !EqualNoCase<Ch>(have.substr(0, want.size()), want)) continue;
    // A match must end where a path part ends. "C:\music" accepts "C:\music\a.mp3", but "C:\mus"
    // does not, as the next character is "i". Testing the sizes first keeps the index within the
    // text.
    if (have.size() == want.size() || have[want.size()] == Ch('\\')) return n;
  }
  return nullptr;
}

template <class Ch>
BOOL CFileNodeListT<Ch>::FindListNode(CFileNodeListT* target, const String& pattern, BOOL bySource) const {
  BOOL found = FALSE;
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    Node* n = NodeAt(pos);
    this->GetNext(pos);
    if (!n) continue;
    String name = bySource ? n->GetSourceFileName() : n->GetFileName();
    if (PatternMatch<Ch>(pattern.GetString(), name.GetString())) {
      // The target receives the same node pointers, not copies, so the nodes are then in both
      // lists and must be freed through one of them only. With a null target the call just tells
      // whether anything matches.
      if (target) target->InsertNode(n, kSortPriority, 0, nullptr);
      found = TRUE;
    }
  }
  return found;
}

template <class Ch>
void CFileNodeListT<Ch>::RenumberNodeNum() {
  DWORD number = 0;
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    Node* n = NodeAt(pos);
    this->GetNext(pos);
    // Numbers start at 1 and follow the list order. Null entries use up no number.
    if (n) n->SetNodeNum(++number);
  }
}

template <class Ch>
ULONGLONG CFileNodeListT<Ch>::GetLargestRemovableFileSize() const {
  ULONGLONG largest = 0;
  for (POSITION pos = this->GetHeadPosition(); pos;) {
    const Node* n = NodeAt(pos);
    this->GetNext(pos);
    if (n && n->GetSourceDriveType() != 3) largest = std::max(largest, n->GetFileSize());
  }
  return largest;
}

template <class Ch>
void CFileNodeListT<Ch>::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    CObList::Serialize(ar);
    return;
  }
  const size_t count = ar.ReadCount(2);
  // Objects are gathered in a separate list first. If reading throws halfway, the nodes read so
  // far are freed with their subtrees and this list is left as it was. On success they are
  // appended behind what is already here.
  CFileNodeListT loaded;
  try {
    for (size_t i = 0; i < count; ++i)
      loaded.AddTail(static_cast<Node*>(ar.ReadObject(&Node::classCFileNode)));
  } catch (...) {
    loaded.FreeSubtrees();
    throw;
  }
  while (!loaded.IsEmpty()) this->AddTail(loaded.RemoveHead());
}

// Orders folders by depth, then by name under a common parent, and otherwise by the order of their
// parents in this list. The last rule works only when the parents were inserted before their
// children.
template <class Ch>
bool CFileNodeListT<Ch>::PathTableBefore(Node* element, Node* node, BYTE nameMode) {
  const int le = element->GetLevelNumber(), ln = node->GetLevelNumber();
  if (le != ln) return le < ln;
  Node* pe = element->GetParent();
  Node* pn = node->GetParent();
  if (!pe || !pn) return false;
  if (pe == pn) {
    const BYTE mode = nameMode == 0 ? 1 : nameMode;
    String a = element->GetFullPathName(mode), b = node->GetFullPathName(mode);
    // A backslash (0x5C) sorts after digits and capitals, while a blank (0x20) sorts before them.
    // Replacing it makes a folder boundary rank below the characters of a longer name.
    a.Replace(Ch('\\'), Ch(' '));
    b.Replace(Ch('\\'), Ch(' '));
    if (mode <= 2) return CompareOrdinal<Ch>(ViewOf<Ch>(a), ViewOf<Ch>(b)) < 0;
    return UpperCmp<Ch>(a, b) < 0;
  }
  // The element comes first when its parent is met before the node's
  // walking from the head.
  std::uint64_t oe = 0, on = 0;
  const bool haveE = OrderOf(pe, &oe), haveN = OrderOf(pn, &on);
  // A parent that is not in the list has no position: the element is then not placed first. If
  // only the node's parent is unknown, the element comes first.
  if (!haveE) return false;
  return !haveN || oe < on;
}

// Maps each node to its cell and gives the cells rising labels, so that comparing two positions
// needs no walk through the list. It rebuilds only when the list's version has moved on since the
// last build.
template <class Ch>
void CFileNodeListT<Ch>::EnsureOrderIndex() {
  if (!m_order) m_order = std::make_unique<OrderIndex>();
  if (m_order->version == this->m_cells.Version()) return;
  m_order->cells.clear();
  std::uint64_t label = 0;
  for (Cell* c = this->m_cells.Head(); c; c = c->next) {
    c->order = label;
    // Labels are 2^32 apart, which leaves room to label cells inserted later without touching
    // their neighbours.
    label += 1ull << 32;
    m_order->cells.emplace(c->data, c);  // the first cell of a node wins
  }
  m_order->version = this->m_cells.Version();
}

template <class Ch>
bool CFileNodeListT<Ch>::OrderOf(const CObject* node, std::uint64_t* label) {
  EnsureOrderIndex();
  auto it = m_order->cells.find(node);
  // Writing into a cell in place does not show in the version, so a hit is checked against the
  // cell's present data.
  if (it != m_order->cells.end() && it->second->data != node) {
    // A cell was rewritten in place (SetAt): start again.
    m_order->version = ~0ull;
    EnsureOrderIndex();
    it = m_order->cells.find(node);
  }
  if (it == m_order->cells.end()) return false;
  *label = it->second->order;
  return true;
}

// Keeps the order index usable after a single insert instead of rebuilding it. It does so only if
// the index was current just before that insert; otherwise older changes would be hidden by the
// new version number.
template <class Ch>
void CFileNodeListT<Ch>::NoteInserted(Cell* c, std::uint64_t versionBefore) {
  if (!m_order || m_order->version != versionBefore || m_order->cells.empty()) return;
  const std::uint64_t low = c->prev ? c->prev->order : 0;
  const std::uint64_t high = c->next ? c->next->order : ~0ull;
  // A label must fit strictly between its neighbours. The first cell gets label 0 in a rebuild, so
  // an insert in front of it finds no room and forces a relabel.
  if (high - low < 2 || (!c->prev && high == 0)) {
    m_order->version = ~0ull;  // no room between the neighbours: relabel on the next question
    return;
  }
  // The new cell takes the middle: between 0 and 2^32 that is 2^31. Inserting again and again at
  // one spot halves the gap, so after 32 inserts it is down to 1.
  c->order = low + (high - low) / 2;
  auto it = m_order->cells.find(c->data);
  if (it == m_order->cells.end()) m_order->cells.emplace(c->data, c);
  else if (it->second->order > c->order) it->second = c;
  m_order->version = this->m_cells.Version();
}

// Puts folders and files outside VIDEO_TS ahead of the files in VIDEO_TS. Names and extensions are
// compared exactly, so they must be in upper case to be recognised.
template <class Ch>
bool CFileNodeListT<Ch>::DvdVideoBefore(Node* element, Node* node) {
  static const View<Ch> kVideoTs(Lit<Ch>("VIDEO_TS", u"VIDEO_TS"));
  if (element->IsDirNode()) return true;
  if (!node->GetParent() || ViewOf<Ch>(node->GetParent()->GetFileName()) != kVideoTs) return true;
  if (!element->GetParent() || ViewOf<Ch>(element->GetParent()->GetFileName()) != kVideoTs) return false;
  const String en = element->GetFileName(), nn = node->GetFileName();
  PathParts<Ch> e = SplitPath<Ch>(ViewOf<Ch>(en)), n = SplitPath<Ch>(ViewOf<Ch>(nn));
  // The first seven characters name the set a file belongs to: "VTS_01_0.IFO" and "VTS_01_1.VOB"
  // both give "VTS_01_". Different sets are ordered by this part alone.
  const View<Ch> e7 = e.fname.substr(0, 7), n7 = n.fname.substr(0, 7);
  if (e7 != n7) return CompareOrdinal<Ch>(e7, n7) < 0;
  const View<Ch> bup(Lit<Ch>(".BUP", u".BUP")), vob(Lit<Ch>(".VOB", u".VOB")), ifo(Lit<Ch>(".IFO", u".IFO"));
  // Within a set the order is IFO, then VOB by the first eight characters, then BUP: VTS_01_0.IFO,
  // VTS_01_0.VOB, VTS_01_1.VOB, VTS_01_0.BUP.
  if (n.ext == bup) return true;
  if (n.ext == vob && e.ext == ifo) return true;
  if (n.ext == vob && e.ext == vob) return CompareOrdinal<Ch>(e.fname.substr(0, 8), n.fname.substr(0, 8)) < 0;
  return false;
}

// Tells whether the list element e stays ahead of the new node n. In most modes equal keys give
// false, and since InsertNode scans from the tail, the new node then lands in front of its equals.
template <class Ch>
bool CFileNodeListT<Ch>::ComesBefore(Node* e, Node* n, int sortMode, BYTE nameMode) {
  switch (sortMode) {
    case kSortName: {
      if (nameMode <= 2) {
        return CompareOrdinal<Ch>(e->ShortNameRef(nameMode == 2), n->ShortNameRef(nameMode == 2)) < 0;
      }
      return UpperCmp<Ch>(e->m_fileName, n->m_fileName) < 0;
    }
    case kSortPathTable: return PathTableBefore(e, n, nameMode);
    case kSortPriority:
      return e->GetPriority() < n->GetPriority() ||
             (e->GetPriority() == n->GetPriority() && e->GetNodeNum() < n->GetNodeNum());
    case kSortLongName: return UpperCmp<Ch>(e->m_fileName, n->m_fileName) < 0;
    case kSortExtension: {
      const String en = e->GetFileName(), nn = n->GetFileName();
      const std::basic_string<Ch> ee(SplitPath<Ch>(ViewOf<Ch>(en)).ext), ne(SplitPath<Ch>(ViewOf<Ch>(nn)).ext);
      int c = StringUpperCmp<Ch>(ee.c_str(), ne.c_str());
      if (c != 0) return c < 0;
      return UpperCmp<Ch>(en, nn) < 0;
    }
    // Sizes and write times sort downwards, largest and newest first, unlike the other keys.
    case kSortSize: return e->GetFileSize() > n->GetFileSize();
    case kSortWriteTime: {
      auto t = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
      return t(e->GetLastWriteTime()) > t(n->GetLastWriteTime());
    }
    case kSortLBA: return e->GetLBA() < n->GetLBA();
    case kSortNodeNum: return e->GetNodeNum() < n->GetNodeNum();
    case kSortPlayOrder:
      // The casts below are valid only for MP3 nodes, so both are checked first. With any other
      // node the answer is false and the scan goes on.
      if (!e->IsMp3FileNode() || !n->IsMp3FileNode()) return false;
      return static_cast<CMp3FileNodeExT<Ch>*>(e)->GetPlayOrder() < static_cast<CMp3FileNodeExT<Ch>*>(n)->GetPlayOrder();
    case kSortDvdVideo: return DvdVideoBefore(e, n);
    default: return false;
  }
}

// Scans from the tail and inserts behind the first element that comes before the node. With LBAs
// 10, 20, 30 a node of 25 passes 30 and lands behind 20. Input that arrives in order needs just
// one step. The list is assumed to be sorted by the same mode already.
template <class Ch>
int CFileNodeListT<Ch>::InsertNode(Node* node, int sortMode, BYTE nameMode, Node** existing) {
  if (this->IsEmpty()) {
    this->AddTail(node);
    return kInserted;
  }
  if (sortMode == kSortNone) {
    // The order index is not told of this insert. The changed version makes it rebuild on the next
    // question.
    this->AddHead(node);
    return kInserted;
  }
  for (POSITION pos = this->GetTailPosition(); pos;) {
    // GetPrev moves pos on, so the present cell is remembered for InsertAfter.
    POSITION here = pos;
    Node* e = static_cast<Node*>(this->GetPrev(pos));
    if (!e) continue;
    if (sortMode == kSortName) {
      if (e->CheckDupFileName(node, nameMode)) {
        if (existing) *existing = e;
        return kDuplicate;
      }
      // The long names differ but the short or ISO names clash. Setting the node's name again
      // makes it generate a new short name.
      if (nameMode == 0 && (e->CheckDupFileName(node, 1) || e->CheckDupFileName(node, 2))) {
        Node* own = node->GetParent();
        // The node may not have its new parent yet, as AddChild sets it after the insert. It
        // borrows the element's parent so that the new short name is checked against the right
        // folder, and gets its own back afterwards.
        node->SetParent(e->GetParent());
        node->SetFileName(node->GetFileName());
        node->SetParent(own);
      }
    }
    if (ComesBefore(e, node, sortMode, nameMode)) {
      const std::uint64_t before = this->m_cells.Version();
      NoteInserted(static_cast<Cell*>(this->InsertAfter(here, node)), before);
      return kInserted;
    }
  }
  // No element comes before the node, so it becomes the head.
  const std::uint64_t before = this->m_cells.Version();
  NoteInserted(static_cast<Cell*>(this->AddHead(node)), before);
  return kInserted;
}

// ------------------------------------------------------------ short names

namespace {

// Accepts ASCII letters, digits and a fixed set of signs. The dot and the blank are not among
// them: the caller splits at the dot, and TakeShort turns blanks into "_".
template <class Ch>
bool ValidShortChar(Ch c) {
  if (c >= Ch('0') && c <= Ch('9')) return true;
  if (c >= Ch('A') && c <= Ch('Z')) return true;
  if (c >= Ch('a') && c <= Ch('z')) return true;
  switch (c) {
    case Ch('$'): case Ch('%'): case Ch('\''): case Ch('-'): case Ch('_'): case Ch('~'): case Ch('!'):
    case Ch('('): case Ch(')'): case Ch('{'): case Ch('}'): case Ch('^'): case Ch('#'): case Ch('&'):
    case Ch('`'): case Ch('@'):
      return true;
    default:
      return false;
  }
}

// Up to `limit` characters of `part`: valid ones upper-cased, blanks as
// "_", others dropped; *scanned counts what was looked at.
template <class Ch>
std::basic_string<Ch> TakeShort(View<Ch> part, size_t limit, size_t* scanned) {
  std::basic_string<Ch> out;
  size_t i = 0;
  for (; i < part.size() && out.size() < limit; ++i) {
    Ch c = part[i];
    if (ValidShortChar(c)) out += UpperChar(c);
    else if (c == Ch(' ')) out += Ch('_');
  }
  if (scanned) *scanned = i;
  return out;
}

}  // namespace

// Builds an 8.3 name and returns its length, 0 for an empty long name, or -1 when no name can be
// made. With a folder given, the name is also made unique among that folder's children, leaving
// out self.
template <class Ch>
int GenShortFileName(const Ch* longName, Ch* out, int outSize, CFileNodeT<Ch>* folder, CFileNodeT<Ch>* self,
                     BOOL iso) {
  if (outSize < 13 || !out || !longName) return -1;
  const View<Ch> name(longName);
  if (name == View<Ch>(Lit<Ch>(".", u".")) || name == View<Ch>(Lit<Ch>("..", u".."))) return -1;
  if (name.size() >= 256) return -1;
  if (name.empty()) return 0;

  // Leading characters that cannot be used are skipped, so ".profile" has the base "profile" and
  // not an empty base with an extension.
  size_t skip = 0;
  while (skip < name.size() && !ValidShortChar(name[skip])) ++skip;
  // The first dot behind the skipped part divides the name, not the last one. "a.b.c" has the base
  // "A", and the extension takes "b.c" without its dot, giving "A.BC".
  const size_t dot = name.find(Ch('.'), skip);
  const size_t baseEnd = dot == View<Ch>::npos ? name.size() : dot;
  const View<Ch> basePart = name.substr(skip, baseEnd - skip);
  size_t scanned = 0;
  std::basic_string<Ch> base = TakeShort<Ch>(basePart, 8, &scanned);
  // A numbered tail is needed when the base lost something: it ended beyond 8 characters, nothing
  // usable was left, or characters were skipped or dropped. "My Song.mp3" becomes "MY_SONG.MP3"
  // without a tail, while "Long file name.txt" is cut to "LONG_F~1.TXT".
  const bool tail = baseEnd > 8 || base.empty() || base.size() < scanned + skip;
  const Ch tailChar = iso ? Ch('_') : Ch('~');
  std::basic_string<Ch> suffix;
  if (tail) {
    suffix = {tailChar, Ch('1')};
    if (base.size() > 6) base.resize(6);
  }
  std::basic_string<Ch> ext;
  if (dot != View<Ch>::npos) ext = TakeShort<Ch>(name.substr(dot + 1), 3, nullptr);

  auto build = [&] {
    std::basic_string<Ch> r = base + suffix;
    if (!ext.empty()) {
      r += Ch('.');
      r += ext;
    }
    return r;
  };
  std::basic_string<Ch> result = build();
  if (folder) {
    // If the name already carries number 1, the first clash goes on to 2. A name without a tail
    // gets number 1 at its first clash.
    unsigned long counter = tail ? 1 : 0;
    while (folder->IsShortFileNameExist(NodeString<Ch>(result), self, iso)) {
      ++counter;
      // Seven digits and the tail character fill all eight places of the base, so there is no room
      // for a larger number. The output is emptied and the call fails.
      if (counter > 9999999) {
        out[0] = Ch(0);
        return -1;
      }
      // As the number grows, the base gives way: after "LONG_F~9" comes "LONG_~10", so base and
      // tail stay within eight characters.
      suffix.assign(1, tailChar);
      for (char d : std::to_string(counter)) suffix += Ch(d);
      while (!base.empty() && base.size() + suffix.size() > 8) base.pop_back();
      result = build();
    }
  }
  // The result has at most 8 + 1 + 3 = 12 characters, so it and its terminator fit the 13 places
  // demanded at the start.
  std::memcpy(out, result.data(), result.size() * sizeof(Ch));
  out[result.size()] = Ch(0);
  return static_cast<int>(result.size());
}

// The member definitions above are visible in this file only, so each class and function template
// used elsewhere must be instantiated here for both character types. A new one without its two
// lines would fail at link time.
template class detail::PackedText<char>;
template class detail::PackedText<char16_t>;
template class detail::SharedText<char>;
template class detail::SharedText<char16_t>;
template class CFileNodeT<char>;
template class CFileNodeT<char16_t>;
template class CFileNodeEx1T<char>;
template class CFileNodeEx1T<char16_t>;
template class CMp3FileNodeExT<char>;
template class CMp3FileNodeExT<char16_t>;
template class CFileNodeListT<char>;
template class CFileNodeListT<char16_t>;
template class CFileNodeListExT<char>;
template class CFileNodeListExT<char16_t>;
template const CArchiveClassTable& NodeClassTable<char>();
template const CArchiveClassTable& NodeClassTable<char16_t>();
template int GenShortFileName<char>(const char*, char*, int, CFileNodeT<char>*, CFileNodeT<char>*, BOOL);
template int GenShortFileName<char16_t>(const char16_t*, char16_t*, int, CFileNodeT<char16_t>*,
                                        CFileNodeT<char16_t>*, BOOL);

}  // namespace filenode
