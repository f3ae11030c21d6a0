// The listing of version-4 set files: order of roots, folders and files,
// missing folders, bare names, the not-last notice, and damaged volumes.
#include "auxcore/legacy/V4Catalog.h"

#include "auxcore/legacy/tests/V4TestSet.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using keepline::testing::MachineRootTest;
using v4test::Bytes;

// Holds the list that the walk fills and the notices it gives, so each test can look at both after
// the call.
class V4CatalogTest : public MachineRootTest {
 protected:
  // The entries are deleted before the base class takes the machine root down.
  void TearDown() override {
    m_list.DeleteAll();
    MachineRootTest::TearDown();
  }

  // Writes the bytes under the test's C drive and returns the matching Windows path. The name is
  // used in both forms unchanged, so it should be a bare file name without folders.
  CString Put(const std::string& name, const Bytes& bytes) {
    keepline::testing::WriteWholeFile(Root().OnC(name), std::string(bytes.begin(), bytes.end()));
    return CString(u"C:\\") + CString(name.c_str());
  }

  // Writes to set.qbf each time, so a later call replaces the earlier volume. The list is not
  // emptied here: a test that calls this more than once has to do that itself.
  int List(const v4test::Volume& v) {
    return BuildVersion4CatalogWith(m_list, Put("set.qbf", v.Build()),
                                    [this](const CString& m, const CString& c) {
                                      m_notices.push_back(m);
                                      m_caption = c;
                                    });
  }

  // "kind name [location]" per entry, the computer entry as "computer".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const CCatalogEntry* e : m_list) {
      if (e->GetKind() == CCatalogEntry::kKindComputer) {
        out.push_back("computer");
        continue;
      }
      // Files get their location as well, because the name alone would not show which folder they
      // came from. The computer's name is left out above, so no expected list depends on it.
      std::string line = e->GetKind() == CCatalogEntry::kKindFolder ? "D " : "F ";
      line += CStringA(e->GetName()).GetString();
      if (e->GetKind() == CCatalogEntry::kKindFile) line += std::string(" @") + CStringA(e->GetLocation()).GetString();
      out.push_back(line);
    }
    return out;
  }

  CCatalogEntryList m_list;
  std::vector<CString> m_notices;
  CString m_caption;
};

// The recorded length matches the stored bytes, so a record is consistent unless a test damages
// it.
v4test::File FileNamed(const std::string& name, size_t size = 3) {
  v4test::File f;
  f.name = name;
  f.stored.assign(size, 'x');
  f.fileSize = size;
  return f;
}

v4test::Folder FolderNamed(const std::string& name) {
  v4test::Folder d;
  d.name = name;
  return d;
}

TEST_F(V4CatalogTest, RootsFoldersAndFilesComeInTheirOrder) {
  v4test::Volume v;
  v.folders = {FolderNamed("E:\\A"), FolderNamed("E:\\A\\B"), FolderNamed("F:\\X")};
  v.files = {FileNamed("E:\\A\\a1.txt"), FileNamed("E:\\A\\B\\b.txt"), FileNamed("F:\\X\\x.txt"),
             FileNamed("E:\\A\\a2.txt")};
  ASSERT_EQ(0, List(v));
  const std::vector<std::string> want = {"computer",
                                         "D F:\\",
                                         "D F:\\X\\",
                                         "F x.txt @F:\\X\\x.txt",
                                         "D E:\\",
                                         "D E:\\A\\B\\",
                                         "F b.txt @E:\\A\\B\\b.txt",
                                         "D E:\\A\\",
                                         "F a2.txt @E:\\A\\a2.txt",
                                         "F a1.txt @E:\\A\\a1.txt"};
  EXPECT_EQ(Lines(), want);
  EXPECT_TRUE(m_notices.empty());
}

TEST_F(V4CatalogTest, NetworkPathsHaveTheServerAsRoot) {
  v4test::Volume v;
  v.folders = {FolderNamed("\\\\server\\share\\dir")};
  v.files = {FileNamed("\\\\server\\share\\dir\\f.doc")};
  ASSERT_EQ(0, List(v));
  // The server takes the place of a drive root. The share gets no entry of its own, although the
  // folder lies below it.
  const std::vector<std::string> want = {"computer", "D \\\\server\\", "D \\\\server\\share\\dir\\",
                                         "F f.doc @\\\\server\\share\\dir\\f.doc"};
  EXPECT_EQ(Lines(), want);
}

TEST_F(V4CatalogTest, MissingFoldersAreMadeAndBareNamesLeftOut) {
  v4test::Volume v;
  v.folders = {FolderNamed("E:\\A"), FolderNamed("E:\\M")};
  v.files = {FileNamed("E:\\B\\C\\x.txt"), FileNamed("bare.txt")};
  ASSERT_EQ(0, List(v));
  // The missing E:\B\C\ goes in front of the first folder that sorts after
  // it (E:\M\, at the head once both records are read), each missing
  // ancestor in front of its child; the closing root step adds E:\ again.
  const std::vector<std::string> want = {"computer", "D E:\\", "D E:\\", "D E:\\B\\", "D E:\\B\\C\\",
                                         "F x.txt @E:\\B\\C\\x.txt", "D E:\\M\\", "D E:\\A\\"};
  EXPECT_EQ(Lines(), want);
}

TEST_F(V4CatalogTest, EmptySetIsTheComputerAlone) {
  v4test::Volume v;
  // No folders and no files is a valid set and gives 0, unlike the damaged volumes below, where a
  // list with the computer alone comes with -1.
  ASSERT_EQ(0, List(v));
  EXPECT_EQ(Lines(), std::vector<std::string>{"computer"});
}

TEST_F(V4CatalogTest, NotTheLastVolumeIsSaidOnceAndReadOn) {
  v4test::Volume v;
  v.lastVolume = 0;
  v.folders = {FolderNamed("E:\\A")};
  ASSERT_EQ(0, List(v));
  ASSERT_EQ(m_notices.size(), 1u);
  // Compares the first 24 characters only, so the rest of the message may change without breaking
  // the test.
  EXPECT_EQ(m_notices[0].Left(24), CString(u"This file is not the las"));
  EXPECT_EQ(m_caption, CString(u"Qvr Keepline 5"));
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(V4CatalogTest, EachTimeLandsInItsOwnField) {
  v4test::Volume v;
  v4test::Folder d = FolderNamed("E:\\T");
  // Three different times are used, and the file below gets the same three moved round by one
  // field. A reader that mixed up two fields would therefore fail for the folder, the file or
  // both.
  v4test::Time6(2009, 1, 2, 3, 4, 5, d.lastWrite);
  v4test::Time6(2008, 6, 7, 8, 9, 10, d.creation);
  v4test::Time6(2010, 11, 12, 13, 14, 15, d.lastAccess);
  v4test::File f = FileNamed("E:\\T\\t.bin", 9);
  // The times are six-byte arrays, which cannot be assigned, so they are copied.
  std::memcpy(f.lastWrite, d.lastAccess, 6);
  std::memcpy(f.creation, d.lastWrite, 6);
  std::memcpy(f.lastAccess, d.creation, 6);
  f.attributes = 0x21;
  v.folders = {d};
  v.files = {f};
  // The expected values are built as UTC, so the zone has to be UTC while the list is made;
  // another zone could shift the times.
  keepline::testing::ScopedTz tz("UTC");
  ASSERT_EQ(0, List(v));
  const CCatalogEntry* folder = nullptr;
  const CCatalogEntry* file = nullptr;
  for (const CCatalogEntry* e : m_list) {
    // Looked up by its full name, since the list also holds a folder entry for the root E:\.
    if (e->GetName() == CString(u"E:\\T\\")) folder = e;
    if (e->GetKind() == CCatalogEntry::kKindFile) file = e;
  }
  // Both pointers are used below without a check, so the test has to stop here if either entry was
  // not found.
  ASSERT_TRUE(folder && file);
  using keepline::testing::UtcFileTime;
  auto same = [](FILETIME a, FILETIME b) { return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime; };
  EXPECT_TRUE(same(folder->GetLastWriteTime(), UtcFileTime(2009, 1, 2, 3, 4, 5)));
  EXPECT_TRUE(same(folder->GetCreationTime(), UtcFileTime(2008, 6, 7, 8, 9, 10)));
  EXPECT_TRUE(same(folder->GetLastAccessTime(), UtcFileTime(2010, 11, 12, 13, 14, 15)));
  EXPECT_TRUE(same(file->GetLastWriteTime(), UtcFileTime(2010, 11, 12, 13, 14, 15)));
  EXPECT_TRUE(same(file->GetCreationTime(), UtcFileTime(2009, 1, 2, 3, 4, 5)));
  EXPECT_TRUE(same(file->GetLastAccessTime(), UtcFileTime(2008, 6, 7, 8, 9, 10)));
  EXPECT_EQ(file->GetFileSize(), 9u);
  EXPECT_EQ(file->GetAttributes(), 0x21u);
  EXPECT_EQ(folder->GetAttributes(), 0x10u);
}

// One folder and one file spelled out byte by byte, without the test writer.
TEST_F(V4CatalogTest, HandWrittenVolumeReads) {
  Bytes b(5, 'd');  // five data bytes at 0
  // Both helpers write the low byte first. They take offsets and not pointers, because the vector
  // may move its memory each time a record is added.
  auto put16 = [&](size_t at, unsigned v) { b[at] = v & 0xFF; b[at + 1] = (v >> 8) & 0xFF; };
  auto put64 = [&](size_t at, unsigned long long v) { for (int i = 0; i < 8; ++i) b[at + i] = (v >> (8 * i)) & 0xFF; };
  const size_t sset = b.size();
  // The added bytes are zero, so fields that are not set below read as 0. SSET starts at 5 and its
  // strings at 163.
  b.resize(sset + 158);
  std::memcpy(&b[sset], "SSET", 4);
  put16(sset + 94, 2);  // string 1: "a\0"
  put16(sset + 92, 1);  // string 2: "\0"
  b.insert(b.end(), {'a', 0, 0});
  const size_t dirb = b.size();
  b.resize(dirb + 110);
  std::memcpy(&b[dirb], "DIRB", 4);
  // The name length counts the closing zero: four characters and the zero make 5.
  put16(dirb + 106, 5);
  b.insert(b.end(), {'E', ':', '\\', 'Q', 0});
  const size_t file = b.size();
  b.resize(file + 114);
  std::memcpy(&b[file], "FILE", 4);
  // Five, the same as the number of data bytes at the front of the volume.
  put64(file + 18, 5);
  // Eight characters of the path and its closing zero make 9, which is also the count inserted
  // below.
  put16(file + 110, 9);
  const char name[] = "E:\\Q\\z.c";
  b.insert(b.end(), name, name + 9);
  // The position of the next record, so it can be set only after the name is in place: 281 + 114 +
  // 9 = 404, where ESET then begins. Taken before the name was added, it would point at the name
  // itself.
  put64(file + 8, b.size());
  const size_t eset = b.size();
  b.resize(eset + 142);
  std::memcpy(&b[eset], "ESET", 4);
  // The record at the end of the volume leads back to SSET at offset 5; from there the walk goes
  // forward through the folder and the file.
  put64(eset + 92, sset);
  put16(eset + 102, 1);
  ASSERT_EQ(0, BuildVersion4CatalogWith(m_list, Put("hand.qbf", b), [](const CString&, const CString&) {}));
  const std::vector<std::string> want = {"computer", "D E:\\", "D E:\\Q\\", "F z.c @E:\\Q\\z.c"};
  EXPECT_EQ(Lines(), want);
}

TEST_F(V4CatalogTest, DamagedVolumesStopTheWalkWithWhatWasGathered) {
  // The damage is done to the volume description before it is built, so each case differs from a
  // good volume in one value.
  struct Case {
    const char* name;
    std::function<void(v4test::Volume&)> damage;
    size_t entries;  // kept in the list, the computer entry included
  };
  const std::vector<Case> cases = {
      {"folder name length 0", [](v4test::Volume& v) { v.folders[1].nameBytesOverride = 0; }, 3},
      {"folder name length 300", [](v4test::Volume& v) { v.folders[1].nameBytesOverride = 300; }, 3},
      {"file name length 300", [](v4test::Volume& v) { v.files[1].nameBytesOverride = 300; }, 5},
      {"next record backwards", [](v4test::Volume& v) { v.files[0].nextOverride = 10; }, 4},
      {"next record into itself", [](v4test::Volume& v) { v.files[0].nextOverride = 0; }, 4},
      {"no SSET at the position", [](v4test::Volume& v) { v.ssetPositionOverride = 1; }, 1},
      {"SSET past the end", [](v4test::Volume& v) { v.ssetPositionOverride = 1 << 30; }, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    v4test::Volume v;
    v.folders = {FolderNamed("E:\\A"), FolderNamed("E:\\B")};
    v.files = {FileNamed("E:\\A\\1"), FileNamed("E:\\B\\2"), FileNamed("E:\\B\\3")};
    k.damage(v);
    // Without this the entries of the case before would be counted too.
    m_list.DeleteAll();
    // The caller gets the failure and the partial list together; the list is not emptied on
    // damage.
    EXPECT_EQ(-1, List(v));
    EXPECT_EQ(m_list.GetCount(), k.entries);
    EXPECT_EQ(m_list.GetHead()->GetKind(), CCatalogEntry::kKindComputer);
  }
  // No trailer at all, and no file.
  m_list.DeleteAll();
  EXPECT_EQ(-1, BuildVersion4CatalogWith(m_list, Put("plain.txt", Bytes(500, 'p')), nullptr));
  EXPECT_EQ(m_list.GetCount(), 1u);
  m_list.DeleteAll();
  EXPECT_EQ(-1, BuildVersion4CatalogWith(m_list, CString(u"C:\\missing.qbf"), nullptr));
  // Even when the file cannot be found, the computer entry has already been put into the list.
  EXPECT_EQ(m_list.GetCount(), 1u);
}

TEST(V4CatalogPaths, NameParentAndHash) {
  EXPECT_EQ(FileNameFromPath(u"E:\\A\\b.txt"), CString(u"b.txt"));
  // A closing backslash is passed over, so a folder path gives the folder's name and not an empty
  // string.
  EXPECT_EQ(FileNameFromPath(u"E:\\A\\"), CString(u"A"));
  EXPECT_EQ(FileNameFromPath(u"plain"), CString(u"plain"));
  EXPECT_EQ(ParentFolderOf(u"E:\\A\\B\\"), CString(u"E:\\A\\"));
  // A root has no parent and gives an empty string; the same holds for a server, while a share has
  // its server as parent.
  EXPECT_EQ(ParentFolderOf(u"E:\\"), CString());
  EXPECT_EQ(ParentFolderOf(u"\\\\server\\"), CString());
  EXPECT_EQ(ParentFolderOf(u"\\\\server\\share\\"), CString(u"\\\\server\\"));
  // With no characters to add, the starting value comes back unchanged.
  EXPECT_EQ(V4FolderHash(u""), 0xDEADBEEFu);
  // n = 3, s = 1: units 0, 1 and 2.
  EXPECT_EQ(V4FolderHash(u"abc"), 0xDEADBEEFu + 'a' + 'b' + 'c');
  // n = 32, s = 3: indices 0, 3, ..., 27 (ten units).
  const CString p(u"0123456789abcdefghijklmnopqrstuv");
  DWORD want = 0xDEADBEEF;
  // Index 30 is still inside the 32 characters but is not added, since the last index allowed is
  // 32 - 3 = 29. A change of the step or of this bound gives other hash values.
  for (int i = 0; i <= 29; i += 3) want += p[i];
  EXPECT_EQ(V4FolderHash(p), want);
}

}  // namespace
