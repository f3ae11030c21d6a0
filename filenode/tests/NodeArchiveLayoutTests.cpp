// Archive layouts of the node classes, spelled out byte by byte from the
// layout tables (never produced by the writer), in both builds.
#include "filenode/tests/NodeTestSupport.h"

#include <memory>
#include <vector>

namespace filenode::testing {
namespace {

// The tests here check the stored form of node lists from both sides. Value tables are turned into
// expected bytes by hand, the same values go into real nodes through their setters, and the bytes
// the list writes must equal the expected ones. The hand-made bytes are then loaded, the getters
// are compared with the tables, and in the small-tree check the loaded list is stored a second
// time. The typed tests do this for 8-bit and UTF-16 strings. Nodes put in a list by hand still
// belong to the test, so it unlinks or frees them before it ends.
struct Fields {
  DWORD num;
  std::string name, shortName, iso, source;
  WORD drive;
  DWORD attr;
  DWORD times[6];
  DWORD sizeHigh, sizeLow, lba, sectors;
  BYTE priority, written;
};

// The array index is one less than the value's number: extra[0] holds value 1. The numbered order
// is not the stored order, see ExBytes.
struct ExFields {
  BYTE select, state2;
  DWORD owner;
  ULONGLONG extra[4];  // values 1 to 4
  WORD dirNum;
  DWORD longLba, longSectors, udfSize;
};

// Appends the fields in stored order, with no padding between them. Apart from the four strings
// this takes 52 bytes; an empty string adds 1 byte in the 8-bit build and 4 in the wide one.
template <class Ch>
std::string BaseBytes(const Fields& f) {
  std::string s = D(f.num) + Str<Ch>(f.name) + Str<Ch>(f.shortName) + Str<Ch>(f.iso) + Str<Ch>(f.source) + W(f.drive) +
                  D(f.attr);
  // Creation, access and write time, with the low half of each before the high half.
  for (DWORD t : f.times) s += D(t);
  return s + D(f.sizeHigh) + D(f.sizeLow) + D(f.lba) + D(f.sectors) + B(f.priority) + B(f.written);
}

template <class Ch>
std::string ExBytes(const Fields& f, const ExFields& x) {
  // Starts with the schema word 3, then the whole base layout, then the extended values. Extra
  // values are stored in the order 3, 1, 2, 4, so kExA with {1, 2, 3, 4} gives 3, 1, 2, 4 in the
  // archive.
  return D(3) + BaseBytes<Ch>(f) + B(x.select) + B(x.state2) + D(x.owner) + Q(x.extra[2]) + Q(x.extra[0]) +
         Q(x.extra[1]) + Q(x.extra[3]) + W(x.dirNum) + D(x.longLba) + D(x.longSectors) + D(x.udfSize);
}

// Copies a table row into a node. The drive type is left out because it has no setter, which is
// why SmallTreeBytes needs a form with drive 3. The short name is set after the long name, so that
// the table's value is the one that stays.
template <class Ch>
void Fill(CFileNodeT<Ch>& n, const Fields& f) {
  n.SetNodeNum(f.num);
  n.SetFileName(S<Ch>(f.name));
  n.SetShortFileName(S<Ch>(f.shortName));
  n.SetISOFileName(S<Ch>(f.iso));
  n.SetSourceFileName(S<Ch>(f.source));
  n.SetFileAttributes(f.attr);
  n.SetCreationTime({f.times[0], f.times[1]});
  n.SetLastAccessTime({f.times[2], f.times[3]});
  n.SetLastWriteTime({f.times[4], f.times[5]});
  // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined. For kB,
  // high 1 and low 5 give 4,294,967,301 bytes.
  n.SetFileSize((static_cast<ULONGLONG>(f.sizeHigh) << 32) | f.sizeLow);
  n.SetLBA(f.lba);
  n.SetSectors(f.sectors);
  n.SetPriority(f.priority);
  n.SetWrittenInCD(f.written);
  // Values that no layout stores: loading must leave them zero.
  n.SetUdfNodeNum(91);
  n.SetUdfLBA(92);
  n.SetUdfSectors(93);
  n.SetTempFile(S<Ch>("tmp"));
  n.SetTempFileNum(94);
  n.SetUdfGap(95);
  n.SetLongSize(96);
}

template <class Ch>
void FillEx(CFileNodeEx1T<Ch>& n, const ExFields& x) {
  n.SetSelectState(x.select);
  n.SetStateByte2(x.state2);
  n.SetOwnerValue(x.owner);
  // The setter counts from 1, the array from 0.
  for (int i = 1; i <= 4; ++i) n.SetExtraValue(i, x.extra[i - 1]);
  n.SetDirNum(x.dirNum);
  n.SetLongLBA(x.longLba);
  n.SetLongSectors(x.longSectors);
  n.SetUdfSize(x.udfSize);
}

// Compares a loaded node with its table row, then checks that the values Fill sets but no layout
// holds are zero.
template <class Ch>
void ExpectFields(CFileNodeT<Ch>* n, const Fields& f) {
  SCOPED_TRACE(f.name);
  EXPECT_EQ(n->GetNodeNum(), f.num);
  EXPECT_EQ(A<Ch>(n->GetFileName()), f.name);
  EXPECT_EQ(A<Ch>(n->GetShortFileName(FALSE)), f.shortName);
  // With no ISO name stored, the getter answers with the short name: kRoot gives "DATA", while kA
  // gives its own "A.TXT;1".
  EXPECT_EQ(A<Ch>(n->GetISOFileName()), f.iso.empty() ? f.shortName : f.iso);
  EXPECT_EQ(A<Ch>(n->GetSourceFileName()), f.source);
  EXPECT_EQ(n->GetSourceDriveType(), f.drive);
  EXPECT_EQ(n->GetFileAttributes(), f.attr);
  EXPECT_EQ(n->GetCreationTime().dwLowDateTime, f.times[0]);
  EXPECT_EQ(n->GetCreationTime().dwHighDateTime, f.times[1]);
  EXPECT_EQ(n->GetLastAccessTime().dwLowDateTime, f.times[2]);
  EXPECT_EQ(n->GetLastAccessTime().dwHighDateTime, f.times[3]);
  EXPECT_EQ(n->GetLastWriteTime().dwLowDateTime, f.times[4]);
  EXPECT_EQ(n->GetLastWriteTime().dwHighDateTime, f.times[5]);
  EXPECT_EQ(n->GetFileSize(), (static_cast<ULONGLONG>(f.sizeHigh) << 32) | f.sizeLow);
  EXPECT_EQ(n->GetLBA(), f.lba);
  EXPECT_EQ(n->GetSectors(), f.sectors);
  EXPECT_EQ(n->GetPriority(), f.priority);
  EXPECT_EQ(n->IsWrittenInCD(), f.written);
  EXPECT_EQ(n->GetUdfNodeNum(), 0u);
  EXPECT_EQ(n->GetUdfLBA(), 0u);
  EXPECT_EQ(n->GetUdfSectors(), 0u);
  EXPECT_TRUE(n->GetTempFile().IsEmpty());
  EXPECT_EQ(n->GetTempFileNum(), 0u);
  EXPECT_EQ(n->GetUdfGap(), 0u);
  EXPECT_EQ(n->GetLongSize(), 0u);
}

// A folder with two files and a subfolder holding one file; the sources
// carry strings of 254, 255 and 65,534 characters (the three length forms).
const Fields kRoot = {1, "Data", "DATA", "", "C:\\Data", 3, 0x10, {11, 12, 13, 14, 15, 16}, 0, 0, 20, 1, 2, 0};
// 254 is the longest length that fits the one-byte form. The 2049 bytes need two sectors of 2048.
const Fields kA = {2, "a.txt", "A.TXT", "A.TXT;1", std::string(254, 'a'), 3, 0x20, {21, 22, 23, 24, 25, 26},
                   0, 2049, 21, 2, 1, 1};
// 255 is the first length written as 0xFF and a word. The size 2^32 + 5 fills 0x200000 sectors and
// begins one more, hence 0x200001.
const Fields kB = {3, "b.txt", "B.TXT", "", std::string(255, 'b'), 2, 0x21, {31, 32, 33, 34, 35, 36}, 1, 5, 22, 0x200001, 3, 0};
// 65,534 is 0xFFFE, the word that marks a wide string after 0xFF, so this length has to take the
// double-word form.
const Fields kSub = {4, "Sub", "SUB", "", std::string(65534, 's'), 5, 0x10, {41, 42, 43, 44, 45, 46}, 0, 0, 23, 1, 2, 0};
const Fields kC = {5, "c.dat", "C.DAT", "", "C:\\Data\\Sub\\c.dat", 3, 0x80, {51, 52, 53, 54, 55, 56}, 0, 7, 24, 1, 2, 1};
// Each extra value repeats a different digit, so two values stored in the wrong order show up at
// once.
const ExFields kExRoot = {1, 2, 0xA1A2A3A4u, {0x1111111111111111ull, 0x2222222222222222ull, 0x3333333333333333ull, 0x4444444444444444ull}, 7, 100, 1, 2048};
const ExFields kExA = {2, 0, 5, {1, 2, 3, 4}, 0, 0, 0, 0};
// Values with bits in the high half catch a swap of the halves or a cut to 32 bits.
const ExFields kExB = {0, 9, 6, {0xFFFFFFFF00000001ull, 0, 0x0000000100000000ull, 0x8000000000000000ull}, 0, 0, 0, 0};
const ExFields kExSub = {1, 1, 7, {5, 6, 7, 8}, 8, 101, 1, 2048};
const ExFields kExC = {0, 0, 0, {0, 0, 0, 0}, 0, 0, 0, 0};

template <class Ch>
class NodeArchiveLayout : public ::testing::Test {};
TYPED_TEST_SUITE(NodeArchiveLayout, Builds);

// Builds the tree with real nodes and hands the root to the caller, who must call FreeChildren
// before the root goes away.
template <class Ch, class NodeT>
std::unique_ptr<NodeT> SmallTree(bool extended) {
  auto make = [&](const Fields& f, const ExFields& x) {
    auto* n = new NodeT;
    Fill<Ch>(*n, f);
    // The choice has to be made at compile time, because FillEx does not accept a base node. A
    // base node gets the values 97 to 100 instead, which its layout does not store, so they must
    // not turn up in the written bytes.
    if constexpr (std::is_same_v<NodeT, CFileNodeEx1T<Ch>>) FillEx<Ch>(*n, x);
    else {
      n->SetDirNum(97);
      n->SetLongLBA(98);
      n->SetLongSectors(99);
      n->SetUdfSize(100);
    }
    return n;
  };
  std::unique_ptr<NodeT> root(make(kRoot, kExRoot));
  // Kept in a variable because kC is added below it later.
  NodeT* sub = make(kSub, kExSub);
  // Added out of order: the children list keeps them in name order.
  EXPECT_EQ(root->AddChild(make(kB, kExB)), kInserted);
  EXPECT_EQ(root->AddChild(sub), kInserted);
  EXPECT_EQ(root->AddChild(make(kA, kExA)), kInserted);
  EXPECT_EQ(sub->AddChild(make(kC, kExC)), kInserted);
  return root;
}

// Drive types have no setter: a built tree has 3 everywhere, while the
// bytes that are loaded carry other values too.
Fields WithDrive(Fields f, WORD drive) {
  f.drive = drive;
  return f;
}

// Spells the tree depth first: a node's body, the count of its children, then the children. With
// otherDrives false the result is what a built tree writes; with true it holds the tables' own
// drive types and serves for loading.
template <class Ch>
std::string SmallTreeBytes(bool extended, bool otherDrives) {
  auto body = [&](const Fields& f, const ExFields& x) {
    const Fields g = otherDrives ? f : WithDrive(f, 3);
    return extended ? ExBytes<Ch>(g, x) : BaseBytes<Ch>(g);
  };
  const std::string cls = NewClass(extended ? "CFileNodeEx1" : "CFileNode");
  // The list holding the root: count 1; the root introduces the class
  // (index 1, the root is object 2); every later node names class 1.
  return W(1) + cls + body(kRoot, kExRoot) + W(3) +               //
         W(0x8001) + body(kA, kExA) + W(0) +                        //
         W(0x8001) + body(kB, kExB) + W(0) +                        //
         W(0x8001) + body(kSub, kExSub) + W(1) +                    //
         W(0x8001) + body(kC, kExC) + W(0);
}

// Stores a built tree, loads the hand-made bytes, checks the nodes and stores them again.
template <class Ch, class NodeT>
void CheckSmallTree(bool extended) {
  SCOPED_TRACE(extended ? "CFileNodeEx1" : "CFileNode");
  auto root = SmallTree<Ch, NodeT>(extended);
  CFileNodeListExT<Ch> list;
  list.AddTail(root.get());
  CArchive ar;
  list.Serialize(ar);
  // The list only borrowed the root, which still belongs to the unique_ptr.
  list.RemoveAll();
  const std::string built = SmallTreeBytes<Ch>(extended, false);
  // Compared inside EXPECT_TRUE so that a failure prints the first difference and not whole
  // strings of over 65,000 characters.
  EXPECT_TRUE(ar.Bytes() == built) << FirstDifference(ar.Bytes(), built);
  root->FreeChildren();

  const std::string expected = SmallTreeBytes<Ch>(extended, true);

  CArchive in(expected, &NodeClassTable<Ch>());
  CFileNodeListExT<Ch> back;
  back.Serialize(in);
  // A load that leaves bytes behind has misread a length or a count.
  EXPECT_EQ(in.Remaining(), 0u);
  ASSERT_EQ(back.GetCount(), 1);
  auto* r = back.NodeAt(back.GetHeadPosition());
  ASSERT_TRUE(r->IsKindOf(extended ? &CFileNodeEx1T<Ch>::classCFileNodeEx1 : &CFileNodeT<Ch>::classCFileNode));
  ExpectFields<Ch>(r, kRoot);
  EXPECT_EQ(r->GetParent(), nullptr);
  auto* kids = r->GetChildListPtr();
  ASSERT_EQ(kids->GetCount(), 3);
  POSITION pos = kids->GetHeadPosition();
  // GetNext moves pos, so the node is read before the step.
  CFileNodeT<Ch>* a = kids->NodeAt(pos);
  kids->GetNext(pos);
  CFileNodeT<Ch>* b = kids->NodeAt(pos);
  kids->GetNext(pos);
  CFileNodeT<Ch>* sub = kids->NodeAt(pos);
  ExpectFields<Ch>(a, kA);
  ExpectFields<Ch>(b, kB);
  ExpectFields<Ch>(sub, kSub);
  for (auto* n : {a, b, sub}) EXPECT_EQ(n->GetParent(), r);
  ASSERT_EQ(sub->GetChildListPtr()->GetCount(), 1);
  CFileNodeT<Ch>* c = sub->GetChildListPtr()->NodeAt(sub->GetChildListPtr()->GetHeadPosition());
  ExpectFields<Ch>(c, kC);
  EXPECT_EQ(c->GetParent(), sub);
  if (extended) {
    auto check = [](CFileNodeT<Ch>* n, const ExFields& x) {
      // The cast relies on the class check of the root above and on the tag 0x8001, which gives
      // the later nodes the root's class.
      auto* e = static_cast<CFileNodeEx1T<Ch>*>(n);
      EXPECT_EQ(e->GetSelectState(), x.select);
      EXPECT_EQ(e->GetStateByte2(), x.state2);
      EXPECT_EQ(e->GetOwnerValue(), x.owner);
      for (int i = 1; i <= 4; ++i) EXPECT_EQ(e->GetExtraValue(i), x.extra[i - 1]) << "extra value " << i;
      EXPECT_EQ(e->GetDirNum(), x.dirNum);
      EXPECT_EQ(e->GetLongLBA(), x.longLba);
      EXPECT_EQ(e->GetLongSectors(), x.longSectors);
      EXPECT_EQ(e->GetUdfSize(), x.udfSize);
    };
    check(r, kExRoot);
    check(b, kExB);
    check(sub, kExSub);
  } else {
    // The base layout has no place for these values, so loaded base nodes must have zeros here.
    for (auto* n : {r, a, b, sub, c}) {
      EXPECT_EQ(n->GetDirNum(), 0);
      EXPECT_EQ(n->GetLongLBA(), 0u);
      EXPECT_EQ(n->GetLongSectors(), 0u);
      EXPECT_EQ(n->GetUdfSize(), 0u);
    }
  }
  // Stored again, the loaded tree gives the same bytes.
  CArchive again;
  // The loaded nodes keep the drive types they were read with, so the result is compared with the
  // loaded bytes and not with those of the built tree.
  back.Serialize(again);
  EXPECT_TRUE(again.Bytes() == expected) << FirstDifference(again.Bytes(), expected);
  back.FreeSubtrees();
}

TYPED_TEST(NodeArchiveLayout, ASmallTreeInBothNodeLayouts) {
  CheckSmallTree<TypeParam, CFileNodeT<TypeParam>>(false);
  CheckSmallTree<TypeParam, CFileNodeEx1T<TypeParam>>(true);
}

TYPED_TEST(NodeArchiveLayout, AListOf70000NodesTakesTheLongCountForm) {
  using Ch = TypeParam;
  constexpr unsigned kCount = 70000;
  CFileNodeListT<Ch> list;
  // 70,000 does not fit a word: the word 0xFFFF announces a double word, here the bytes 70 11 01
  // 00.
  std::string expected = W(0xFFFF) + D(kCount);
  for (unsigned i = 0; i < kCount; ++i) {
    auto* n = new CFileNodeT<Ch>;
    const std::string name = "N" + std::to_string(i);
    n->SetFileName(S<Ch>(name));  // upper case already: no short name is stored
    n->SetNodeNum(i);
    n->SetFileSize(i);
    list.AddTail(n);
    // What a fresh node holds besides the values set above: drive type 3, priority 2 and no short
    // name.
    Fields f{i, name, "", "", "", 3, 0, {0, 0, 0, 0, 0, 0}, 0, i, 0, 0, 2, 0};
    // The first node introduces the class, the rest refer to it as class 1, and the closing zero
    // is the empty child count.
    expected += (i == 0 ? NewClass("CFileNode") : W(0x8001)) + BaseBytes<Ch>(f) + W(0);
  }
  CArchive ar;
  list.Serialize(ar);
  EXPECT_TRUE(ar.Bytes() == expected) << FirstDifference(ar.Bytes(), expected);
  list.RemoveFreeAll();

  CArchive in(expected, &NodeClassTable<Ch>());
  CFileNodeListT<Ch> back;
  back.Serialize(in);
  ASSERT_EQ(back.GetCount(), static_cast<INT_PTR>(kCount));
  EXPECT_EQ(back.NodeAt(back.GetTailPosition())->GetFileSize(), kCount - 1);
  EXPECT_EQ(A<Ch>(back.NodeAt(back.GetTailPosition())->GetFileName()), "N69999");
  back.RenumberNodeNum();
  // Numbering starts at 1, so the tail gets 70,000; a 16-bit number would show 4,464.
  EXPECT_EQ(back.NodeAt(back.GetTailPosition())->GetNodeNum(), kCount) << "node numbers do not wrap at 65,536";
  back.RemoveFreeAll();
}

TYPED_TEST(NodeArchiveLayout, TheExtendedSchemaWordIsReadAndIgnored) {
  using Ch = TypeParam;
  std::string body = ExBytes<Ch>(kC, kExRoot);
  // Overwrites the first four bytes, the schema word 3, and leaves the rest as it was.
  body.replace(0, 4, D(7));
  CArchive in(W(1) + NewClass("CFileNodeEx1") + body + W(0), &NodeClassTable<Ch>());
  CFileNodeListExT<Ch> back;
  back.Serialize(in);
  ASSERT_EQ(back.GetCount(), 1);
  auto* e = static_cast<CFileNodeEx1T<Ch>*>(back.NodeAt(back.GetHeadPosition()));
  ExpectFields<Ch>(e, kC);
  // Value 3 is the first of the extra values in the archive, so a schema word read with the wrong
  // size would shift it.
  EXPECT_EQ(e->GetExtraValue(3), kExRoot.extra[2]);
  EXPECT_EQ(e->GetUdfSize(), 2048u);
  back.FreeSubtrees();
}

// Sends one name from the wide build to the 8-bit build and back. The letter U+00E9 must become
// the single byte E9 and then the same wide character again, which takes a conversion in both
// directions.
TEST(NodeArchiveBuilds, EachBuildReadsTheOthersStrings) {
  CFileNodeListT<char16_t> wideList;
  auto* w = new CFileNodeT<char16_t>;
  w->SetFileName(u"caf\u00e9");
  wideList.AddTail(w);
  CArchive wideAr;
  wideList.Serialize(wideAr);
  wideList.RemoveFreeAll();
  CArchive in(wideAr.Bytes(), &NodeClassTable<char>());
  CFileNodeListT<char> ansiList;
  ansiList.Serialize(in);
  ASSERT_EQ(ansiList.GetCount(), 1);
  EXPECT_EQ(ansiList.NodeAt(ansiList.GetHeadPosition())->GetFileName(), CStringA("caf\xE9"));
  CArchive ansiAr;
  ansiList.Serialize(ansiAr);
  ansiList.RemoveFreeAll();
  CArchive in2(ansiAr.Bytes(), &NodeClassTable<char16_t>());
  CFileNodeListT<char16_t> back;
  back.Serialize(in2);
  EXPECT_EQ(back.NodeAt(back.GetHeadPosition())->GetFileName(), CString(u"caf\u00e9"));
  back.RemoveFreeAll();
}

}  // namespace
}  // namespace filenode::testing
