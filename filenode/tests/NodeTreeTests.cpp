// Trees of nodes: construction, names, lookups, orders, deletion, and the
// loader's refusals of damaged or hostile archives, in both builds.
#include "filenode/NodeMemory.h"
#include "filenode/tests/NodeTestSupport.h"
#include "testing/TestSupport.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace filenode::testing {
namespace {

// These tests build small trees and lists of nodes in memory and check names, lookups, counts,
// sort orders and copying, then feed damaged archives to the loader and exercise the memory pool
// directly. Most run once with 8-bit and once with UTF-16 strings. Ownership decides the order of
// the closing steps: a node that was inserted belongs to its tree or list, a refused one stays
// with the test, and a list that only borrows nodes is emptied with RemoveAll before their owner
// frees them.
template <class Ch>
class NodeTree : public ::testing::Test {};
TYPED_TEST_SUITE(NodeTree, Builds);

// Makes a node through the setters, so the long name can bring a generated short name with it,
// unlike FromFind. The caller owns the result until a tree or list takes it.
template <class Ch>
CFileNodeT<Ch>* Make(const std::string& name, DWORD attr = 0, ULONGLONG size = 0) {
  auto* n = new CFileNodeT<Ch>;
  n->SetFileName(S<Ch>(name));
  n->SetFileAttributes(attr);
  n->SetFileSize(size);
  return n;
}

// A node built the way the disk walk builds it: names straight from the
// find data, no short name generated.
template <class Ch>
CFileNodeT<Ch>* FromFind(const std::string& name, DWORD attr = 0, ULONGLONG size = 0, const char* path = nullptr) {
  FindDataOf<Ch> fd;
  // Zeroing the whole record also ends the copied name, as the loop below writes no terminator.
  // The name must be shorter than the array.
  std::memset(&fd, 0, sizeof fd);
  for (size_t i = 0; i < name.size(); ++i) fd.cFileName[i] = static_cast<Ch>(name[i]);
  fd.dwFileAttributes = attr;
  fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  fd.nFileSizeLow = static_cast<DWORD>(size);
  std::basic_string<Ch> p;
  if (path) p = std::basic_string<Ch>(path, path + std::strlen(path));
  // Without a path the constructor gets a null pointer, not an empty string. The argument 2 is the
  // priority that the tests read back.
  return new CFileNodeT<Ch>(fd, 0, path ? p.c_str() : nullptr, nullptr, 2, 0);
}

template <class Ch>
std::vector<std::string> Names(const CFileNodeListT<Ch>& list) {
  std::vector<std::string> out;
  // GetNext moves pos on and makes it null after the last node, which ends the loop; that is why
  // the node is fetched first.
  for (POSITION pos = list.GetHeadPosition(); pos;) {
    auto* n = list.NodeAt(pos);
    list.GetNext(pos);
    out.push_back(A<Ch>(n->GetFileName()));
  }
  return out;
}

using V = std::vector<std::string>;

TYPED_TEST(NodeTree, ConstructionFromFindDataCountsSectorsAndTakesTheDriveType) {
  using Ch = TypeParam;
  keepline::testing::TempMachineRoot root;
  // The drive table must be written before the nodes are made, because the constructor takes the
  // drive type from it. Q is left out on purpose for the unmapped case below.
  root.WritePlatformIni("[drives]\nC=c\nE=;optical=discs\nR=r;removable\n");
  struct {
    ULONGLONG size;
    DWORD sectors;
  } cases[] = {{0, 0}, {2048, 1}, {2049, 2}, {1ull << 32, 0x200000}, {(1ull << 43) + 1, 1}};
  for (auto c : cases) {
    std::unique_ptr<CFileNodeT<Ch>> n(FromFind<Ch>("f", 0, c.size));
    EXPECT_EQ(n->GetSectors(), c.sectors) << c.size;
    EXPECT_EQ(n->GetSourceDriveType(), 3) << "no path: a fixed drive";
    EXPECT_EQ(n->GetPriority(), 2);
  }
  std::unique_ptr<CFileNodeT<Ch>> unc(FromFind<Ch>("f", 0, 1, "\\\\host\\share\\f"));
  // The numbers are those of the Windows drive types: 1 no such root, 2 removable, 3 fixed, 4
  // remote, 5 optical.
  EXPECT_EQ(unc->GetSourceDriveType(), 4);
  std::unique_ptr<CFileNodeT<Ch>> fixed(FromFind<Ch>("f", 0, 1, "C:\\f"));
  EXPECT_EQ(fixed->GetSourceDriveType(), 3);
  std::unique_ptr<CFileNodeT<Ch>> none(FromFind<Ch>("f", 0, 1, "Q:\\f"));
  EXPECT_EQ(none->GetSourceDriveType(), 1) << "a letter the drive table does not map";
  std::unique_ptr<CFileNodeT<Ch>> optical(FromFind<Ch>("f", 0, 1, "E:\\f"));
  EXPECT_EQ(optical->GetSourceDriveType(), 5);
  std::unique_ptr<CFileNodeT<Ch>> removable(FromFind<Ch>("f", 0, 1, "R:\\f"));
  EXPECT_EQ(removable->GetSourceDriveType(), 2);
  // A node made without find data starts with the same drive type and priority as one without a
  // path.
  CFileNodeT<Ch> d;
  EXPECT_EQ(d.GetSourceDriveType(), 3);
  EXPECT_EQ(d.GetPriority(), 2);
  CFileNodeEx1T<Ch> e;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(e.GetExtraValue(i), 0u);
  EXPECT_EQ(e.GetOwnerValue(), 0u);
}

TYPED_TEST(NodeTree, ShortNamesOnDemand) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> lower(FromFind<Ch>("Readme.txt"));
  EXPECT_EQ(A<Ch>(lower->GetShortFileName(FALSE)), "README.TXT");
  EXPECT_EQ(A<Ch>(lower->GetISOFileName()), "README.TXT");
  std::unique_ptr<CFileNodeT<Ch>> upper(FromFind<Ch>("README.TXT"));
  EXPECT_EQ(A<Ch>(upper->GetShortFileName(FALSE)), "README.TXT");
  // Nothing was stored for the upper-case name: an archive shows it.
  CArchive ar;
  // The short names were asked for above, before the nodes are stored.
  lower->Serialize(ar);
  CArchive ar2;
  upper->Serialize(ar2);
  // Both long names have ten characters, so the sizes differ only by the stored short name: 10
  // bytes in the 8-bit build and 20 in the wide one.
  EXPECT_EQ(ar.Bytes().size(), ar2.Bytes().size() + Str<Ch>("README.TXT").size() - Str<Ch>("").size());
}

TYPED_TEST(NodeTree, AddChildRefusesANameThatDiffersOnlyInCase) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> root(Make<Ch>("root", 0x10));
  CFileNodeT<Ch>* first = Make<Ch>("REPORT.TXT");
  ASSERT_EQ(root->AddChild(first), kInserted);
  EXPECT_EQ(first->GetParent(), root.get());
  // Held by a unique_ptr because the insertion is expected to fail, which leaves the node with the
  // test.
  std::unique_ptr<CFileNodeT<Ch>> second(Make<Ch>("report.txt"));
  CFileNodeT<Ch>* existing = nullptr;
  EXPECT_EQ(root->AddChild(second.get(), &existing), kDuplicate);
  // On a duplicate the caller is given the node already there, and the refused node gets no
  // parent.
  EXPECT_EQ(existing, first);
  EXPECT_EQ(second->GetParent(), nullptr);
  EXPECT_EQ(root->GetChildListPtr()->GetCount(), 1);
  EXPECT_EQ(root->GetLevelNumber(), 1);
  EXPECT_EQ(first->GetLevelNumber(), 2);
  // Asks whether root is above first. A node does not count as its own ancestor, as the next check
  // shows.
  EXPECT_TRUE(first->IsAncestor(root.get()));
  EXPECT_FALSE(root->IsAncestor(root.get()));
  root->FreeChildren();
}

TYPED_TEST(NodeTree, GeneratedShortNamesAreUniqueAmongSiblings) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> root(Make<Ch>("C:", 0x10));
  // Made without a parent, both get PROGRA~1; inserting the second finds
  // the same short name and generates it again among the root's children.
  CFileNodeT<Ch>* a = Make<Ch>("Program Files", 0x10);
  CFileNodeT<Ch>* b = Make<Ch>("Program Files (x86)", 0x10);
  // With no parent there are no siblings to compare with, so both names end in ~1 without a
  // conflict.
  EXPECT_EQ(A<Ch>(a->GetShortFileName(FALSE)), "PROGRA~1");
  EXPECT_EQ(A<Ch>(b->GetShortFileName(FALSE)), "PROGRA~1");
  ASSERT_EQ(root->AddChild(a), kInserted);
  ASSERT_EQ(root->AddChild(b), kInserted);
  EXPECT_EQ(A<Ch>(b->GetShortFileName(FALSE)), "PROGRA~2");
  EXPECT_EQ(b->GetParent(), root.get());
  EXPECT_EQ(Names<Ch>(*root->GetChildListPtr()), (V{"Program Files", "Program Files (x86)"}));
  // A name given while the node has a parent is unique at once.
  CFileNodeT<Ch>* c = Make<Ch>("x");
  // The parent is set before the name, although the child list does not hold the node yet. Naming
  // can then see PROGRA~1 and PROGRA~2 among the children and choose PROGRA~3.
  c->SetParent(root.get());
  c->SetFileName(S<Ch>("Program Files Extra"));
  EXPECT_EQ(A<Ch>(c->GetShortFileName(FALSE)), "PROGRA~3");
  EXPECT_EQ(root->AddChild(c), kInserted);
  EXPECT_EQ(root->FindNode(S<Ch>("program files (x86)")), b) << "a path below the node, without its own name";
  root->FreeChildren();
}

TYPED_TEST(NodeTree, FindNodeWalksAPathAndFullPathsHaveNoLimit) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> root(Make<Ch>("C:", 0x10));
  CFileNodeT<Ch>* parent = root.get();
  // Grows along with the tree to 2 + 60 * 21 = 1262 characters, a backslash and 20 characters for
  // each level.
  std::string expected = "C:";
  for (int i = 0; i < 60; ++i) {  // 60 names of 20 characters: far beyond 520
    std::string name = "folder-number-" + std::to_string(100000 + i);
    CFileNodeT<Ch>* n = Make<Ch>(name, 0x10);
    ASSERT_EQ(parent->AddChild(n), kInserted);
    parent = n;
    expected += "\\" + name;
  }
  EXPECT_EQ(A<Ch>(parent->GetFullPathName(0)), expected);
  // Dropping the first three characters, "C:\", leaves a path that starts below the root.
  EXPECT_EQ(root->FindNode(S<Ch>(expected.substr(3))), parent);
  EXPECT_EQ(root->FindNode(S<Ch>("C:")), root.get());
  // The names were made in lower case, so this lookup must ignore case.
  CFileNodeT<Ch>* child = root->FindChildNode(S<Ch>("FOLDER-NUMBER-100000"));
  ASSERT_NE(child, nullptr);
  // The first part exists and the second does not: the answer is null, not the last node that
  // matched.
  EXPECT_EQ(root->FindNode(S<Ch>("folder-number-100000\\nothing")), nullptr);
  std::vector<Ch> buffer(10);
  parent->GetFullPathName(buffer.data(), buffer.size(), 0);
  // A buffer of ten holds nine characters and the terminator, so the path is cut to "C:\folder".
  EXPECT_EQ(std::basic_string<Ch>(buffer.data()), std::basic_string<Ch>(expected.begin(), expected.begin() + 9));
  EXPECT_EQ(A<Ch>(child->GetFullPathName(1)), "C~1\\FOLDER~1") << "\":\" has no place in a short name";
  // The root itself is not counted among its folders.
  EXPECT_EQ(root->GetTotalDirs(), 60u);
  root->FreeChildren();
}

TYPED_TEST(NodeTree, DeleteNodeTakesTheNodeOutOfItsParent) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> root(Make<Ch>("root", 0x10));
  CFileNodeT<Ch>* sub = Make<Ch>("sub", 0x10);
  ASSERT_EQ(root->AddChild(sub), kInserted);
  ASSERT_EQ(root->AddChild(Make<Ch>("f1", 0, 10)), kInserted);
  ASSERT_EQ(sub->AddChild(Make<Ch>("f2", 0, 20)), kInserted);
  ASSERT_EQ(sub->AddChild(Make<Ch>("f3", 0, 30)), kInserted);
  EXPECT_EQ(root->GetTotalFiles(), 3u);
  EXPECT_EQ(root->GetTotalDirs(), 1u);
  EXPECT_EQ(root->GetTotalFileSize(), 60u);
  // Deletes sub together with f2 and f3, so neither sub nor its files may be used afterwards. Of
  // the 60 bytes only f1's 10 remain.
  sub->DeleteNode();  // the parent's list no longer holds it
  EXPECT_EQ(Names<Ch>(*root->GetChildListPtr()), (V{"f1"}));
  EXPECT_EQ(root->GetTotalFileSize(), 10u);
  // The root belongs to the unique_ptr, so the call must not delete the root itself, or it would
  // be freed twice.
  root->DeleteNode();  // a root only loses its children
  EXPECT_TRUE(root->GetChildListPtr()->IsEmpty());
  CFileNodeT<Ch>* f = Make<Ch>("f");
  ASSERT_EQ(root->AddChild(f), kInserted);
  std::unique_ptr<CFileNodeT<Ch>> stranger(Make<Ch>("s"));
  // The stranger stays with its unique_ptr, so deleting it here would free it twice.
  root->DeleteChild(stranger.get());  // not a child: nothing happens
  root->DeleteChild(f);
  EXPECT_TRUE(root->GetChildListPtr()->IsEmpty());
}

TYPED_TEST(NodeTree, AssignmentCopiesValuesButNoChildren) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> a(Make<Ch>("a", 0x10, 5));
  ASSERT_EQ(a->AddChild(Make<Ch>("child")), kInserted);
  a->SetDirNum(4);
  a->SetUdfLBA(9);
  CFileNodeT<Ch> b;
  b = *a;
  EXPECT_EQ(A<Ch>(b.GetFileName()), "a");
  EXPECT_EQ(b.GetFileSize(), 5u);
  EXPECT_EQ(b.GetDirNum(), 4);
  EXPECT_EQ(b.GetUdfLBA(), 0u) << "UDF values are not copied";
  // If both nodes listed the child, freeing the two trees would delete it twice.
  EXPECT_TRUE(b.GetChildListPtr()->IsEmpty()) << "two trees never list the same child";
  CFileNodeT<Ch> c;
  c.SetTempFileNum(3);
  // Takes over a's name but leaves the temp file number of the target alone: it stays 3 although a
  // never had one set.
  c.ReplaceContent(a.get());
  EXPECT_EQ(c.GetTempFileNum(), 3u);
  EXPECT_EQ(A<Ch>(c.GetFileName()), "a");
  a->FreeChildren();
}

TYPED_TEST(NodeTree, EverySortMode) {
  using Ch = TypeParam;
  // Inserts the nodes one by one in the given order, since the result for equal keys depends on
  // who comes first. The list owns them from then on, and each block below ends with
  // RemoveFreeAll.
  auto build = [](int mode, std::vector<CFileNodeT<Ch>*> nodes) {
    auto list = std::make_unique<CFileNodeListT<Ch>>();
    for (auto* n : nodes) EXPECT_EQ(list->InsertNode(n, mode, 0), kInserted);
    return list;
  };
  {
    // "b" equals "B" when case is ignored, so the later "b" lands in front of it. In this mode
    // such a pair is accepted, while kSortName below refuses it.
    auto l = build(kSortLongName, {Make<Ch>("B"), Make<Ch>("A"), Make<Ch>("C"), Make<Ch>("b")});
    EXPECT_EQ(Names<Ch>(*l), (V{"A", "b", "B", "C"})) << "a new node goes before an equal key";
    l->RemoveFreeAll();
  }
  {
    auto l = build(kSortSize, {Make<Ch>("s10", 0, 10), Make<Ch>("s30", 0, 30), Make<Ch>("s20", 0, 20)});
    // Largest first.
    EXPECT_EQ(Names<Ch>(*l), (V{"s30", "s20", "s10"}));
    l->RemoveFreeAll();
  }
  {
    auto* old = Make<Ch>("old");
    // The low half comes first in the braces. The newer time has the larger high half, 2 against
    // 1, and a smaller low half, so comparing low halves would give the wrong order.
    old->SetLastWriteTime({100, 1});
    auto* fresh = Make<Ch>("new");
    fresh->SetLastWriteTime({5, 2});
    auto l = build(kSortWriteTime, {old, fresh});
    EXPECT_EQ(Names<Ch>(*l), (V{"new", "old"}));
    l->RemoveFreeAll();
  }
  {
    auto mk = [](const char* name, BYTE p, DWORD num) {
      auto* n = Make<Ch>(name);
      n->SetPriority(p);
      n->SetNodeNum(num);
      // The block address falls as the node number rises, so the two orders tested below must be
      // each other's reverse.
      n->SetLBA(100 - num);
      return n;
    };
    auto l = build(kSortPriority, {mk("p2n1", 2, 1), mk("p1n5", 1, 5), mk("p2n0", 2, 0), mk("p1n2", 1, 2)});
    // Priority decides first, and the node number decides between equal priorities.
    EXPECT_EQ(Names<Ch>(*l), (V{"p1n2", "p1n5", "p2n0", "p2n1"}));
    EXPECT_EQ(l->GetPriorityCount(2), 2);
    CFileNodeListT<Ch> byNum, byLba;
    for (POSITION pos = l->GetHeadPosition(); pos;) {
      auto* n = l->NodeAt(pos);
      // The step is taken before the insertions, which put the same node into two more lists.
      l->GetNext(pos);
      byNum.InsertNode(n, kSortNodeNum, 0);
      byLba.InsertNode(n, kSortLBA, 0);
    }
    EXPECT_EQ(Names<Ch>(byNum), (V{"p2n0", "p2n1", "p1n2", "p1n5"}));
    EXPECT_EQ(Names<Ch>(byLba), (V{"p1n5", "p1n2", "p2n1", "p2n0"}));
    // Both lists only borrow the nodes; l frees them at the end, so these must let go first.
    byNum.RemoveAll();
    byLba.RemoveAll();
    l->RenumberNodeNum();
    EXPECT_EQ(l->NodeAt(l->GetTailPosition())->GetNodeNum(), 4u);
    l->RemoveFreeAll();
  }
  {
    auto l = build(kSortExtension, {Make<Ch>("b.txt"), Make<Ch>("a.doc"), Make<Ch>("a.txt"), Make<Ch>("c")});
    // A name without an extension comes before the rest, and names with the same extension are
    // ordered among themselves.
    EXPECT_EQ(Names<Ch>(*l), (V{"c", "a.doc", "a.txt", "b.txt"}));
    l->RemoveFreeAll();
  }
  {
    auto l = build(kSortNone, {Make<Ch>("1"), Make<Ch>("2"), Make<Ch>("3")});
    // Without a sort mode a node goes to the head, so the list is the reverse of the insertion
    // order.
    EXPECT_EQ(Names<Ch>(*l), (V{"3", "2", "1"}));
    EXPECT_EQ(l->InsertNode(Make<Ch>("u"), 11, 0), kInserted);
    EXPECT_EQ(l->InsertNode(Make<Ch>("v"), 99, 0), kInserted);
    EXPECT_EQ(Names<Ch>(*l), (V{"v", "u", "3", "2", "1"})) << "an unknown mode puts the node at the head";
    l->RemoveFreeAll();
  }
  {
    std::vector<CFileNodeT<Ch>*> nodes;
    for (DWORD order : {3u, 1u, 2u}) {
      // The play order is set on this derived class, while the list handles the nodes through base
      // pointers.
      auto* m = new CMp3FileNodeExT<Ch>;
      m->SetFileName(S<Ch>("t" + std::to_string(order)));
      m->SetPlayOrder(order);
      nodes.push_back(m);
    }
    auto l = build(kSortPlayOrder, nodes);
    EXPECT_EQ(Names<Ch>(*l), (V{"t1", "t2", "t3"}));
    EXPECT_TRUE(l->NodeAt(l->GetHeadPosition())->IsMp3FileNode());
    l->RemoveFreeAll();
  }
  {
    // Name order by short names, byte by byte; report.txt meets REPORT.TXT.
    CFileNodeListT<Ch> l;
    CFileNodeT<Ch>* report = Make<Ch>("REPORT.TXT");
    for (auto* n : {Make<Ch>("b"), report, Make<Ch>("_x"), Make<Ch>("a")}) EXPECT_EQ(l.InsertNode(n, kSortName, 0), kInserted);
    // The short names are upper case, so "_x" comes last: the underscore is 0x5F, above the
    // letters A to Z. By the lower-case long names it would come before "a" (0x61).
    EXPECT_EQ(Names<Ch>(l), (V{"a", "b", "REPORT.TXT", "_x"}));
    std::unique_ptr<CFileNodeT<Ch>> dup(Make<Ch>("report.txt"));
    CFileNodeT<Ch>* existing = nullptr;
    EXPECT_EQ(l.InsertNode(dup.get(), kSortName, 0, &existing), kDuplicate);
    EXPECT_EQ(existing, report);
    EXPECT_EQ(l.GetIndex(report), 2);
    // The second argument is where the search starts. The node sits at index 2, so a search from 3
    // gives -1.
    EXPECT_EQ(l.GetIndex(report, 3), -1);
    l.RemoveFreeAll();
  }
}

TYPED_TEST(NodeTree, PathTableOrder) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> root(Make<Ch>("CDROOT", 0x10));
  auto add = [](CFileNodeT<Ch>* parent, const char* name) {
    auto* n = Make<Ch>(name, 0x10);
    EXPECT_EQ(parent->AddChild(n), kInserted);
    return n;
  };
  auto* b = add(root.get(), "B");
  auto* a = add(root.get(), "A");
  auto* bz = add(b, "Z");
  auto* ay = add(a, "Y");
  auto* ax = add(a, "X");
  auto* axq = add(ax, "Q");
  CFileNodeListT<Ch> list;
  // Parents come first, as a walk of the tree hands them out; siblings in any order.
  for (auto* n : {root.get(), b, a, bz, ay, ax, axq}) list.InsertNode(n, kSortPathTable, 1);
  // Levels come first, then the order of the parents, then the names. X and Y precede Z because
  // their parent A precedes B, and Q is last as the only node on the fourth level.
  EXPECT_EQ(Names<Ch>(list), (V{"CDROOT", "A", "B", "X", "Y", "Z", "Q"}));
  // The tree owns the nodes, so the list lets go of them before they are freed.
  list.RemoveAll();
  root->FreeChildren();
}

TYPED_TEST(NodeTree, DvdVideoOrder) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> ts(Make<Ch>("VIDEO_TS", 0x10));
  // The VIDEO_TS files come first, then the title set; within a group the order is IFO, VOB by
  // number, BUP.
  const V order = {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_0.BUP"};
  CFileNodeListT<Ch> list;
  for (const char* name : {"VTS_01_1.VOB", "VIDEO_TS.BUP", "VTS_01_0.BUP", "VTS_01_0.IFO", "VIDEO_TS.VOB",
                           "VIDEO_TS.IFO", "VTS_01_0.VOB"}) {
    auto* n = Make<Ch>(name);
    // The parent is set without adding the node to its children. The sort needs it to see that the
    // folder is VIDEO_TS, while the list remains the owner and frees the nodes below.
    n->SetParent(ts.get());
    list.InsertNode(n, kSortDvdVideo, 0);
  }
  EXPECT_EQ(Names<Ch>(list), order);
  // Outside VIDEO_TS a node goes after the tail.
  std::unique_ptr<CFileNodeT<Ch>> other(Make<Ch>("AUDIO_TS", 0x10));
  auto* stray = Make<Ch>("A.IFO");
  stray->SetParent(other.get());
  list.InsertNode(stray, kSortDvdVideo, 0);
  EXPECT_EQ(Names<Ch>(list).back(), "A.IFO");
  list.RemoveFreeAll();
}

TYPED_TEST(NodeTree, ListLookupsCountsAndPatterns) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeT<Ch>> root(Make<Ch>("C:", 0x10));
  auto* docs = Make<Ch>("Docs", 0x10);
  ASSERT_EQ(root->AddChild(docs), kInserted);
  auto* readme = Make<Ch>("readme.txt", 0, 7);
  readme->SetSourceFileName(S<Ch>("D:\\src\\readme.txt"));
  ASSERT_EQ(docs->AddChild(readme), kInserted);
  auto* notes = Make<Ch>("notes.TXT", 0, 70);
  ASSERT_EQ(docs->AddChild(notes), kInserted);
  auto* docsx = Make<Ch>("Docsx", 0x10);
  ASSERT_EQ(root->AddChild(docsx), kInserted);

  CFileNodeListT<Ch> all;
  // Docsx comes first on purpose: a search that stopped at a mere prefix match would return it for
  // "C:\Docs\".
  for (auto* n : {static_cast<CFileNodeT<Ch>*>(docsx), docs, readme, notes}) all.AddTail(n);
  EXPECT_EQ(all.GetDirCount(), 2);
  EXPECT_EQ(all.GetFileCount(), 2);
  EXPECT_EQ(all.FindNode(S<Ch>("README.TXT")), readme);
  // With TRUE the search looks at the source path instead of the node's name.
  EXPECT_EQ(all.FindNode(S<Ch>("d:\\SRC\\readme.txt"), TRUE), readme);
  EXPECT_EQ(all.FindChildNode(S<Ch>("C:\\Docs\\")), docs) << "not Docsx, which only begins with the text";
  EXPECT_EQ(all.FindChildNode(S<Ch>("C:\\Docs\\notes.TXT")), notes);
  // A folder given as a source path finds a node whose source lies below it.
  EXPECT_EQ(all.FindChildNode(S<Ch>("D:\\src"), TRUE), readme);
  CFileNodeListT<Ch> found;
  EXPECT_TRUE(all.FindListNode(&found, S<Ch>("*.txt")));
  EXPECT_EQ(Names<Ch>(found), (V{"readme.txt"})) << "extensions compare case-sensitively";
  EXPECT_FALSE(all.FindListNode(&found, S<Ch>("*.doc")));
  found.RemoveAll();
  readme->SetSourceFileName(S<Ch>(""));
  // The nodes in the list have the fixed drive type 3, which does not count here.
  EXPECT_EQ(all.GetLargestRemovableFileSize(), 0u);
  FindDataOf<Ch> fd;
  std::memset(&fd, 0, sizeof fd);
  fd.nFileSizeLow = 99;
  const std::basic_string<Ch> unc = S<Ch>("\\\\h\\s\\x").str();
  auto* remote = new CFileNodeT<Ch>(fd, 0, unc.c_str(), nullptr, 2, 0);
  all.AddTail(remote);
  // A node from a network path, drive type 4, counts as removable for this purpose.
  EXPECT_EQ(all.GetLargestRemovableFileSize(), 99u);
  // The remote node is in no tree, so the test has to delete it itself.
  delete all.RemoveTail();
  all.RemoveAll();
  root->FreeChildren();
}

// Crafted archives: each gives an error, no crash and no leak.
TYPED_TEST(NodeTree, DamagedArchivesAreRefusedAndFreed) {
  using Ch = TypeParam;
  const std::string node = NewClass("CFileNode");
  // A plain folder node as the base layout stores it, without the child count that has to follow.
  // The 24 zero bytes are its three times.
  auto body = [](const std::string& name) {
    return D(0) + Str<Ch>(name) + Str<Ch>("") + Str<Ch>("") + Str<Ch>("") + W(3) + D(0x10) + std::string(24, '\0') +
           D(0) + D(0) + D(0) + D(0) + B(2) + B(0);
  };
  // A chain in which every folder holds one more: a count of 1, the tag of the known class and a
  // body, 100,000 times, closed by a count of 0. A loader that descends by recursion must stop
  // before the stack runs out.
  std::string deep = W(1) + node + body("d");
  for (int i = 0; i < 100000; ++i) deep += W(1) + W(0x8001) + body("d");
  deep += W(0);
  // In the back reference cases the class has number 1 and the first node number 2, so W(2) names
  // that node again: once below its own descendant b, once beside itself. Accepting either would
  // make a loop or a node that is freed twice.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a count of 4,000,000,000 with 10 bytes left", W(0xFFFF) + D(4000000000u) + std::string(10, '\0')},
      {"a string length of 2^31", W(1) + node + D(0) + B(0xFF) + W(0xFFFF) + D(0x80000000u) + "abcd"},
      {"an unknown class", W(1) + NewClass("CFileNodeXX") + body("x") + W(0)},
      {"a list class where a node is expected", W(1) + NewClass("CFileNodeList") + W(0)},
      {"a back reference to an ancestor", W(1) + node + body("a") + W(1) + W(0x8001) + body("b") + W(1) + W(2)},
      {"a node listed twice", W(2) + node + body("a") + W(0) + W(2)},
      {"100,000 nested folders", deep},
      {"the other build's node layout cut short", W(1) + NewClass("CFileNodeEx1") + body("x") + W(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CArchive in(c.bytes, &NodeClassTable<Ch>());
    CFileNodeListExT<Ch> list;
    // Written out instead of EXPECT_THROW so that the message of the exception can be checked too.
    try {
      list.Serialize(in);
      ADD_FAILURE() << "loaded";
    } catch (const CArchiveException& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    // Nothing is freed after this point, so the nodes read before the error must already be gone
    // from the list and from memory.
    EXPECT_TRUE(list.IsEmpty());
  }
}

TYPED_TEST(NodeTree, ATreeArchiveCutAtEveryOffsetFails) {
  using Ch = TypeParam;
  std::unique_ptr<CFileNodeEx1T<Ch>> root(new CFileNodeEx1T<Ch>);
  root->SetFileName(S<Ch>("Data"));
  root->SetFileAttributes(0x10);
  auto* sub = new CFileNodeEx1T<Ch>;
  sub->SetFileName(S<Ch>("Sub"));
  sub->SetFileAttributes(0x10);
  ASSERT_EQ(root->AddChild(sub), kInserted);
  for (const char* n : {"a.txt", "b.txt"}) {
    auto* f = new CFileNodeEx1T<Ch>;
    f->SetFileName(S<Ch>(n));
    ASSERT_EQ(root->AddChild(f), kInserted);
  }
  auto* c = new CFileNodeEx1T<Ch>;
  c->SetFileName(S<Ch>("c.dat"));
  ASSERT_EQ(sub->AddChild(c), kInserted);
  CFileNodeListExT<Ch> list;
  list.AddTail(root.get());
  CArchive ar;
  list.Serialize(ar);
  list.RemoveAll();
  root->FreeChildren();
  // The archive keeps its bytes after the tree is freed, so the reference stays good for the whole
  // loop.
  const std::string& bytes = ar.Bytes();
  // Stops one short of the full size, because the uncut archive would load.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    CArchive in(std::string_view(bytes).substr(0, cut), &NodeClassTable<Ch>());
    CFileNodeListExT<Ch> back;
    EXPECT_THROW(back.Serialize(in), CArchiveException) << cut;
    // A failed load must leave nothing behind for the test to free.
    EXPECT_TRUE(back.IsEmpty());
  }
}

// Siblings made one after another share the folder part of their source
// paths; each node's path must stay its own whatever happens to the others
// or to its own long name.
TYPED_TEST(NodeTree, SourcePathsStayEachNodesOwn) {
  using Ch = TypeParam;
  // a and b have the same folder part, "C:\data\", which makes them the pair that could disturb
  // each other.
  std::unique_ptr<CFileNodeT<Ch>> a(FromFind<Ch>("a.txt", 0, 1, "C:\\data\\a.txt"));
  std::unique_ptr<CFileNodeT<Ch>> b(FromFind<Ch>("b.txt", 0, 1, "C:\\data\\b.txt"));
  // The last part of this path differs from the node's name and the separators are mixed, so the
  // path cannot be rebuilt from the folder and the long name.
  std::unique_ptr<CFileNodeT<Ch>> other(FromFind<Ch>("c.txt", 0, 1, "C:\\data/sub/renamed.txt"));
  std::unique_ptr<CFileNodeT<Ch>> bare(FromFind<Ch>("d", 0, 1, "d"));
  std::unique_ptr<CFileNodeT<Ch>> none(FromFind<Ch>("e", 0, 1));
  // A new long name must not change the source path, even though the path ended in the old name.
  a->SetFileName(S<Ch>("A long new name.txt"));
  b->SetSourceFileName(S<Ch>("D:\\elsewhere\\b.txt"));
  EXPECT_EQ(A<Ch>(a->GetSourceFileName()), "C:\\data\\a.txt");
  EXPECT_EQ(A<Ch>(b->GetSourceFileName()), "D:\\elsewhere\\b.txt");
  EXPECT_EQ(A<Ch>(other->GetSourceFileName()), "C:\\data/sub/renamed.txt");
  EXPECT_EQ(A<Ch>(bare->GetSourceFileName()), "d");
  EXPECT_EQ(A<Ch>(none->GetSourceFileName()), "");

  // A copy keeps the path when the original's name and path change.
  CFileNodeT<Ch> copy;
  // The copy is taken before the original changes, and the copy is renamed in turn further down.
  copy = *other;
  other->SetFileName(S<Ch>("x"));
  other->SetSourceFileName(S<Ch>("C:\\x"));
  EXPECT_EQ(A<Ch>(copy.GetSourceFileName()), "C:\\data/sub/renamed.txt");
  copy.SetFileName(S<Ch>("y"));
  EXPECT_EQ(A<Ch>(copy.GetSourceFileName()), "C:\\data/sub/renamed.txt");

  // Read back from an archive, each node has the path it was stored with.
  CArchive out;
  a->Serialize(out);
  b->Serialize(out);
  CArchive in(out.Bytes(), &NodeClassTable<Ch>());
  CFileNodeT<Ch> ra, rb;
  // Two nodes stored one after the other without a list around them must be read in the same
  // order.
  ra.Serialize(in);
  rb.Serialize(in);
  EXPECT_EQ(A<Ch>(ra.GetSourceFileName()), "C:\\data\\a.txt");
  EXPECT_EQ(A<Ch>(rb.GetSourceFileName()), "D:\\elsewhere\\b.txt");
  EXPECT_EQ(A<Ch>(ra.GetFileName()), "A long new name.txt");
}

// The pool behind the nodes: blocks of one size never overlap (across
// chunks too), are aligned, and a freed block goes to the next request of
// its own size only.
TEST(NodeMemory, BlocksAreDistinctAlignedAndReusedBySize) {
  detail::NodePool pool;
  struct Block {
    unsigned char* p;
    size_t size;
  };
  std::vector<Block> blocks;
  const size_t sizes[] = {1, 8, 16, 17, 224, 272, detail::NodePool::kLargest};
  // Enough of the largest to need several chunks.
  const size_t count = 3 * detail::NodePool::kChunk / detail::NodePool::kLargest;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = sizes[i % std::size(sizes)];
    auto* p = static_cast<unsigned char*>(pool.Allocate(size));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % detail::NodePool::kGrain, 0u);
    // Fills the block to its full size with its own index. The check waits until the last block is
    // made, so a later block that overlaps an earlier one is noticed.
    std::memset(p, static_cast<int>(i & 0xFF), size);
    blocks.push_back({p, size});
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t k = 0; k < blocks[i].size; ++k)
      ASSERT_EQ(blocks[i].p[k], static_cast<unsigned char>(i & 0xFF)) << "block " << i << " was overwritten";

  // The sizes repeat every seven blocks, so block 5 has 272 bytes. A request for 224 belongs to
  // another size class and must not get it.
  pool.Free(blocks[5].p, blocks[5].size);  // 272 bytes
  EXPECT_NE(pool.Allocate(224), blocks[5].p);
  EXPECT_EQ(pool.Allocate(272), blocks[5].p);
  pool.Free(blocks[1].p, 8);
  // Freed last and so handed out first: the request for 3 bytes gets block 0 and the one for 16
  // gets block 1. Sizes from 1 to 16 share one class.
  pool.Free(blocks[0].p, 1);  // the same 16-byte class
  EXPECT_EQ(pool.Allocate(3), blocks[0].p);
  EXPECT_EQ(pool.Allocate(16), blocks[1].p);
}

// The flags of the mapping that holds `p`, as /proc/self/smaps lists them.
std::string MappingFlags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    // A header line begins with "start-end" in hex and has its first colon after the first space,
    // in the device number. Lines such as "Size: 4 kB" have the colon first, so they are not taken
    // for headers.
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' '))
      inside = start <= address && address < end;
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line;
  }
  return "";
}

// The first chunk is touched page by page: a program that makes a few nodes
// keeps a few small pages, not a whole huge page; the chunks after it, which
// only a large tree reaches, are asked for huge pages.
TEST(NodeMemory, HugePagesAreAskedForFromTheSecondChunkOn) {
  detail::NodePool pool;
  void* first = pool.Allocate(64);
  const std::string firstFlags = MappingFlags(first);
  // An empty string would pass the next check without proving anything, so the mapping must be
  // found first.
  ASSERT_NE(firstFlags, "") << "no mapping holds the first node";
  // "hg" is the kernel's mark for a mapping that asked for huge pages. The space in front keeps
  // the search to the start of a flag.
  EXPECT_EQ(firstFlags.find(" hg"), std::string::npos) << firstFlags;
  void* later = nullptr;
  // Runs once more than the number of largest blocks a chunk can hold, so the last block must lie
  // beyond the first chunk.
  for (size_t made = 0; made <= detail::NodePool::kChunk / detail::NodePool::kLargest; ++made)
    later = pool.Allocate(detail::NodePool::kLargest);
  EXPECT_NE(MappingFlags(later).find(" hg"), std::string::npos) << MappingFlags(later);
}

}  // namespace
}  // namespace filenode::testing
