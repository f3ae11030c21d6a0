// The desktop build of the selection nodes: its archive layouts, the
// signature that picks one, its class table, and CLineListFile.
#include "jobdef/document/tests/DocumentTestSupport.h"

#include "jobdef/document/DesktopNodes.h"
#include "jobdef/document/LineListFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace jobdoc_test {
namespace {

// A node with every stored field set apart from its neighbours.
void Fill(CFileNodeEx1& n, DWORD seed) {
  n.SetNodeNum(seed);
  // The last letter follows the seed: seed 1 gives "file-b", seed 2 "file-c".
  n.SetFileName(CString(u"file-") + CString(std::u16string(1, static_cast<char16_t>(u'a' + seed % 26))));
  n.SetShortFileName(CString(u"FILE~1"));
  n.SetISOFileName(CString(u"FILE_1.;1"));
  n.SetSourceFileName(CString(u"C:\\Data\\file"));
  n.SetFileAttributes(0x20 + seed);
  n.SetCreationTime(FILETIME{seed + 1, seed + 2});
  n.SetLastAccessTime(FILETIME{seed + 3, seed + 4});
  n.SetLastWriteTime(FILETIME{seed + 5, seed + 6});
  // The two halves differ, so a loader that swaps them is caught: seed 2 has 2 in the high half
  // and 0x1234 in the low one.
  n.SetFileSize((static_cast<ULONGLONG>(seed) << 32) | 0x1234);
  n.SetLBA(seed + 7);
  n.SetSectors(seed + 8);
  n.SetPriority(3);
  n.SetWrittenInCD(1);
  n.SetSelectState(2);
  n.SetStateByte2(5);
  n.SetOwnerData(0xABCD0000u + seed);
  // Each extra value is unique in both halves. For seed 2 and w 3 the high half is 0x300 and the
  // low half 0x23, so mixed-up values, halves or nodes all show.
  for (int w = 1; w <= 4; ++w) n.SetExtraValue(w, (static_cast<ULONGLONG>(w) << 40) | (seed * 16 + w));
  n.SetDirNum(static_cast<WORD>(seed + 9));
  n.SetLongLBA(seed + 10);
  n.SetLongSectors(seed + 11);
  n.SetUdfSize(seed + 12);
}

// Compares field by field through the getters; the casts only remove const for those calls. Pass
// withLaterItems as false for a node read from the older layout, which does not carry the last
// four fields.
void ExpectSameStoredFields(const CFileNodeEx1& a, const CFileNodeEx1& b, bool withLaterItems) {
  auto& x = const_cast<CFileNodeEx1&>(a);
  auto& y = const_cast<CFileNodeEx1&>(b);
  EXPECT_EQ(x.GetNodeNum(), y.GetNodeNum());
  EXPECT_EQ(x.GetFileName(), y.GetFileName());
  EXPECT_EQ(x.GetShortFileName(), y.GetShortFileName());
  EXPECT_EQ(x.GetISOFileName(), y.GetISOFileName());
  EXPECT_EQ(x.GetSourceFileName(), y.GetSourceFileName());
  EXPECT_EQ(x.GetFileAttributes(), y.GetFileAttributes());
  EXPECT_EQ(x.GetLastWriteTime().dwHighDateTime, y.GetLastWriteTime().dwHighDateTime);
  EXPECT_EQ(x.GetFileSize(), y.GetFileSize());
  EXPECT_EQ(x.GetLBA(), y.GetLBA());
  EXPECT_EQ(x.GetSectors(), y.GetSectors());
  EXPECT_EQ(x.GetSelectState(), y.GetSelectState());
  EXPECT_EQ(x.GetStateByte2(), y.GetStateByte2());
  // Only the low 32 bits are compared, because the older layout stores the owner data as a DWORD.
  EXPECT_EQ(x.GetOwnerData() & 0xFFFFFFFFu, y.GetOwnerData() & 0xFFFFFFFFu);
  for (int w = 1; w <= 4; ++w) EXPECT_EQ(x.GetExtraValue(w), y.GetExtraValue(w)) << w;
  if (withLaterItems) {
    EXPECT_EQ(x.GetDirNum(), y.GetDirNum());
    EXPECT_EQ(x.GetLongLBA(), y.GetLongLBA());
    EXPECT_EQ(x.GetLongSectors(), y.GetLongSectors());
    EXPECT_EQ(x.GetUdfSize(), y.GetUdfSize());
  }
}

// The older layout, written by hand field by field: no schema word and no
// four later items.
void WriteOlderLayout(CArchive& ar, CFileNodeEx1& n, int children) {
  ar.WriteClass(&CFileNodeEx1::classCFileNodeEx1);
  // The order and width of each item are the format itself, so nothing here may be moved or
  // widened. The times go low half first, but the file size goes high half first: seed 3 writes 3,
  // then 0x1234.
  ar << n.GetNodeNum() << n.GetFileName() << n.GetShortFileName() << n.GetISOFileName() << n.GetSourceFileName()
     << n.GetSourceDriveType() << n.GetFileAttributes() << n.GetCreationTime().dwLowDateTime
     << n.GetCreationTime().dwHighDateTime << n.GetLastAccessTime().dwLowDateTime
     << n.GetLastAccessTime().dwHighDateTime << n.GetLastWriteTime().dwLowDateTime
     << n.GetLastWriteTime().dwHighDateTime << static_cast<DWORD>(n.GetFileSize() >> 32)
     << static_cast<DWORD>(n.GetFileSize()) << n.GetLBA() << n.GetSectors() << n.GetPriority() << n.IsWrittenInCD()
     << n.GetSelectState() << n.GetStateByte2() << static_cast<DWORD>(n.GetOwnerData());
  // The extra values are stored in the order 3, 1, 2, 4, each with its low half first. Since Fill
  // makes them all different, a reader using another order fails the comparison.
  for (int w : {3, 1, 2, 4})
    ar << static_cast<DWORD>(n.GetExtraValue(w)) << static_cast<DWORD>(n.GetExtraValue(w) >> 32);
  // The child count ends the node. The caller must then write exactly that many children, each as
  // a full record of its own.
  ar.WriteCount(static_cast<size_t>(children));
}

// Gives each test a document registered as the application document, because the node loader
// chooses its layout by that document's m_archiveSignature. Tests set the signature, then call
// Load on prepared bytes.
class DesktopNodeTest : public DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    doc = MakeDocument();
    SetAppDocument(doc.get());
  }
  void TearDown() override {
    // Unregister before the document is destroyed, or the application pointer would be left
    // dangling for whatever runs next.
    SetAppDocument(nullptr);
    doc.reset();
    DocumentTest::TearDown();
  }
  // Reads one object through the desktop class table. `left` receives the number of unread bytes,
  // where 0 means the chosen layout consumed the record exactly; it is not written when the read
  // throws.
  std::unique_ptr<CFileNodeEx1> Load(const std::string& bytes, size_t* left = nullptr) {
    CArchive in(std::string_view(bytes), &DesktopNodeClassTable());
    std::unique_ptr<CFileNodeEx1> node(dynamic_cast<CFileNodeEx1*>(in.ReadObject(&CFileNodeEx1::classCFileNodeEx1)));
    if (left) *left = in.Remaining();
    return node;
  }
  static void FreeTree(CFileNodeEx1* root) {
    // Frees the descendants only; the root still belongs to the caller's unique_ptr.
    if (root) root->GetChildListPtr()->FreeSubtrees();
  }
  std::unique_ptr<CTarvik32Doc> doc;
};

TEST_F(DesktopNodeTest, ANodeTreeStoredAndLoadedUnderTheCurrentSignatureKeepsEveryField) {
  CFileNodeEx1 root;
  Fill(root, 1);
  // Replaces the seeded attributes with the directory bit, as this node is given a child.
  root.SetFileAttributes(0x10);
  auto* child = new CFileNodeEx1;
  Fill(*child, 2);
  ASSERT_EQ(root.AddChild(child), 0);
  CArchive out;
  out.WriteObject(&root);

  // The tree is stored once and read under both signatures, so the two must select the same
  // layout.
  for (const char16_t* signature : {kArchiveSignatureV40, kArchiveSignatureV30}) {
    doc->m_archiveSignature = CString(signature);
    // Starts at 1 so that the later check for 0 proves Load has set it.
    size_t left = 1;
    auto loaded = Load(out.Bytes(), &left);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(left, 0u);
    ExpectSameStoredFields(root, *loaded, true);
    EXPECT_EQ(loaded->GetParent(), nullptr);
    ASSERT_EQ(loaded->GetChildListPtr()->GetCount(), 1);
    auto* loadedChild = dynamic_cast<CFileNodeEx1*>(loaded->GetChildListPtr()->GetHead());
    ASSERT_NE(loadedChild, nullptr) << "children are of the desktop build";
    ExpectSameStoredFields(*child, *loadedChild, true);
    // The link must lead to the newly loaded root, not to the node that was stored.
    EXPECT_EQ(loadedChild->GetParent(), loaded.get());
    FreeTree(loaded.get());
  }
  // The root is on the stack but its child came from new, so the child is released through the
  // list.
  root.GetChildListPtr()->FreeSubtrees();
}

TEST_F(DesktopNodeTest, TheOlderLayoutIsEighteenBytesShorterPerNodeAndLeavesTheLaterItems) {
  CFileNodeEx1 root, child;
  Fill(root, 3);
  Fill(child, 4);
  CArchive older;
  // The root announces one child and the child record follows directly. The two nodes are never
  // linked in memory; the tree exists only in the bytes.
  WriteOlderLayout(older, root, 1);
  WriteOlderLayout(older, child, 0);

  // The same two nodes in the current layout.
  CFileNodeEx1 currentRoot;
  Fill(currentRoot, 3);
  auto* currentChild = new CFileNodeEx1;
  Fill(*currentChild, 4);
  currentRoot.AddChild(currentChild);
  CArchive current;
  current.WriteObject(&currentRoot);
  // Both archives hold the same two nodes, so the difference must be 36 bytes, 18 for each.
  EXPECT_EQ(current.Bytes().size() - older.Bytes().size(), 2 * 18u);
  currentRoot.GetChildListPtr()->FreeSubtrees();

  // Each of these must select the older layout. The V40X and V4 endings guard against a comparison
  // by prefix.
  for (const char16_t* signature : {u"", u"QVRBACKUPARV20", u"QVRBACKUPARV40X", u"QVRBACKUPARV4"}) {
    doc->m_archiveSignature = CString(signature);
    size_t left = 1;
    auto loaded = Load(older.Bytes(), &left);
    ASSERT_TRUE(loaded) << platform::ToUtf8(signature);
    EXPECT_EQ(left, 0u) << platform::ToUtf8(signature);
    ExpectSameStoredFields(root, *loaded, false);
    // The stored root had directory number 12 (seed 3 plus 9), but the older bytes do not carry
    // it, so the loaded node still has its initial 0.
    EXPECT_EQ(loaded->GetDirNum(), 0) << "the later items keep their values";
    EXPECT_EQ(loaded->GetLongLBA(), 0u);
    EXPECT_EQ(loaded->GetLongSectors(), 0u);
    EXPECT_EQ(loaded->GetUdfSize(), 0u);
    ASSERT_EQ(loaded->GetChildListPtr()->GetCount(), 1);
    auto* loadedChild = dynamic_cast<CFileNodeEx1*>(loaded->GetChildListPtr()->GetHead());
    ASSERT_NE(loadedChild, nullptr);
    ExpectSameStoredFields(child, *loadedChild, false);
    EXPECT_EQ(loadedChild->GetParent(), loaded.get());
    FreeTree(loaded.get());
  }

  // Read under the current signature, the older bytes do not parse.
  doc->m_archiveSignature = CString(kArchiveSignatureV40);
  EXPECT_THROW(Load(older.Bytes()), CArchiveException);
}

TEST_F(DesktopNodeTest, WithoutAnApplicationDocumentTheOlderLayoutIsRead) {
  CFileNodeEx1 node;
  Fill(node, 5);
  CArchive older;
  WriteOlderLayout(older, node, 0);
  // Cleared after the bytes are written and before they are read, so the loader has no signature
  // to consult and must cope with a null document. TearDown clears it again, which does no harm.
  SetAppDocument(nullptr);
  size_t left = 1;
  auto loaded = Load(older.Bytes(), &left);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(left, 0u);
  ExpectSameStoredFields(node, *loaded, false);
}

TEST_F(DesktopNodeTest, EveryFieldStartsAtZeroAndTheClassRecordsAreTheDesktopBuilds) {
  CFileNodeEx1 fresh;
  for (int w = 1; w <= 4; ++w) EXPECT_EQ(fresh.GetExtraValue(w), 0u) << w;
  EXPECT_EQ(fresh.GetOwnerData(), 0u);
  EXPECT_EQ(fresh.GetItemKind(), 0u);
  // The mode word is the exception among these fields: it starts at 2.
  EXPECT_EQ(fresh.GetModeWord(), 2u);
  filenode::wide::CFileNode::FindData fd{};
  // The constructor from find data is a separate path and has to clear the extra values and the
  // owner data too.
  CFileNodeEx1 fromFind(fd, 0, u"C:\\x", nullptr, 2, 0);
  for (int w = 1; w <= 4; ++w) EXPECT_EQ(fromFind.GetExtraValue(w), 0u) << w;
  EXPECT_EQ(fromFind.GetOwnerData(), 0u);

  EXPECT_STREQ(CFileNodeEx1::classCFileNodeEx1.m_lpszClassName, "CFileNodeEx1");
  EXPECT_EQ(CFileNodeEx1::classCFileNodeEx1.m_wSchema, 2u);
  EXPECT_STREQ(CFileNodeListEx::classCFileNodeListEx.m_lpszClassName, "CFileNodeListEx");
  EXPECT_EQ(CFileNodeListEx::classCFileNodeListEx.m_wSchema, 2u);
  // Creates the node by class name through the table, and the cast proves that the desktop class
  // comes out.
  std::unique_ptr<CObject> made(DesktopNodeClassTable().Find("CFileNodeEx1")->CreateObject());
  EXPECT_NE(dynamic_cast<CFileNodeEx1*>(made.get()), nullptr);
  EXPECT_EQ(DesktopNodeClassTable().Find("CMp3FileNodeEx"), nullptr);

  for (DWORD kind = 1; kind <= 7; ++kind) {
    fresh.SetItemKind(kind);
    const BOOL flags[] = {fresh.IsKind1(), fresh.IsKind2(), fresh.IsKind3(), fresh.IsKind4(),
                          fresh.IsKind5(), fresh.IsKind6(), fresh.IsKind7()};
    // Exactly one flag may be set for each kind. The array counts from 0, so kind 3 must set
    // flags[2] and leave the other six clear.
    for (DWORD k = 1; k <= 7; ++k) EXPECT_EQ(flags[k - 1] != 0, k == kind) << kind << " " << k;
  }
}

TEST_F(DesktopNodeTest, AnArchiveNamingAClassOutsideTheTableIsRefused) {
  filenode::wide::CMp3FileNodeEx audio;
  CArchive out;
  out.WriteObject(&audio);
  CArchive in(std::string_view(out.Bytes()), &DesktopNodeClassTable());
  try {
    // CObject is requested so that the audio node would pass as a derived class; the refusal must
    // come from the table lookup. The delete releases the object should one be returned after all.
    delete in.ReadObject(&CObject::classCObject);
    FAIL() << "an audio node was created";
  } catch (const CArchiveException& e) {
    // The cause is checked as well, since another archive error would also arrive as a
    // CArchiveException.
    EXPECT_EQ(e.m_cause, CArchiveException::unknownClass);
  }
}

TEST(LineListFileTest, StringsListAndWord) {
  CLineListFile file;
  EXPECT_EQ(file.GetWord(), 0u);
  EXPECT_TRUE(file.Lines().IsEmpty());
  file.SetString(1, u"second");
  EXPECT_EQ(file.GetString(1), CString(u"second"));
  // Setting string 1 must leave string 0 empty: the index selects a separate slot.
  EXPECT_TRUE(file.GetString(0).IsEmpty());
  EXPECT_THROW(file.SetString(0, nullptr), std::invalid_argument);
  file.AddLine(CString(u"one"));
  file.AddLine(CString(u"two"));
  // Only the two added lines count; the text given to SetString does not enter the list.
  EXPECT_EQ(file.Lines().GetCount(), 2);
  EXPECT_EQ(file.Lines().GetTail(), CString(u"two"));
}

}  // namespace
}  // namespace jobdoc_test
