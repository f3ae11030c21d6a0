/*
 * Checks how a catalogue entry starts out, how it is filled from find data and copied, and who
 * frees the entries a list holds. MakeFindData supplies the input for the filling and copying
 * tests, and ExpectBookkeepingZero checks the fields that such input must leave at zero. The list
 * tests hand over raw pointers: destroying a list frees none of its entries, so a test either
 * calls DeleteAll or deletes them itself. CountedEntry reports each destruction through a counter
 * that belongs to the test.
 */
#include "auxcore/backup/CatalogEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Leaves out the owner number and the size words, because the find-data constructor fills those;
// GetFileSize is a separate field and stays 0 even when the words are 7 and 8.
void ExpectBookkeepingZero(const CCatalogEntry& e) {
  EXPECT_EQ(e.GetFlags(), 0u);
  EXPECT_EQ(e.GetVolumeNumber(), 0);
  EXPECT_EQ(e.GetPieceCount(), 0);
  EXPECT_EQ(e.GetDataOffset(), 0u);
  EXPECT_EQ(e.GetBlockOffset(), 0u);
  EXPECT_EQ(e.GetStoredSize(), 0u);
  EXPECT_EQ(e.GetVolumePosition(), 0u);
  EXPECT_EQ(e.GetFileSize(), 0u);
  EXPECT_EQ(e.GetKind(), 0u);
  EXPECT_EQ(e.GetChecksumFlag(), 0u);
  EXPECT_EQ(e.GetChecksum(), 0u);
  EXPECT_EQ(e.GetTag(), 0);
  EXPECT_EQ(e.GetUserValue(), 0u);
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The times and size words are the distinct numbers 1 to 8, so a constructor that swaps two fields
// fails the comparison. The name must be shorter than cFileName, since the copy has no bound of
// its own.
WIN32_FIND_DATAW MakeFindData(const char16_t* name) {
  WIN32_FIND_DATAW fd;
  std::memset(&fd, 0, sizeof fd);
  fd.dwFileAttributes = 0x20;
  fd.ftCreationTime = {1, 2};
  fd.ftLastAccessTime = {3, 4};
  fd.ftLastWriteTime = {5, 6};
  fd.nFileSizeHigh = 7;
  fd.nFileSizeLow = 8;
  std::u16string_view n(name);
  // The copy writes no terminator; the zeros from memset end the name.
  std::copy(n.begin(), n.end(), fd.cFileName);
  return fd;
}

// Counts its destructions, so tests can tell which entries a list freed.
struct CountedEntry : CCatalogEntry {
  // The counter is borrowed and must outlive the entry.
  explicit CountedEntry(int* deaths) : m_deaths(deaths) {}
  // Runs also when the list deletes through a CCatalogEntry pointer, as the base destructor is
  // virtual.
  ~CountedEntry() override { ++*m_deaths; }
  int* m_deaths;
};

TEST(CatalogEntry, NewEntryIsAllZeroAndEmpty) {
  CCatalogEntry e;
  EXPECT_TRUE(e.GetName().IsEmpty());
  EXPECT_TRUE(e.GetPath().IsEmpty());
  EXPECT_TRUE(e.GetLocation().IsEmpty());
  EXPECT_TRUE(e.GetAddress().IsEmpty());
  EXPECT_EQ(e.GetOwnerNumber(), 0u);
  EXPECT_EQ(e.GetAttributes(), 0u);
  EXPECT_EQ(e.GetSizeHigh(), 0u);
  EXPECT_EQ(e.GetSizeLow(), 0u);
  EXPECT_TRUE(SameTime(e.GetCreationTime(), {0, 0}));
  EXPECT_TRUE(SameTime(e.GetLastAccessTime(), {0, 0}));
  EXPECT_TRUE(SameTime(e.GetLastWriteTime(), {0, 0}));
  ExpectBookkeepingZero(e);
}

TEST(CatalogEntry, FromFindDataTakesNameTimesAndSizeWordsOnly) {
  const WIN32_FIND_DATAW fd = MakeFindData(u"report.txt");
  CCatalogEntry e(fd, 0, CString(u"C:\\Data\\report.txt"));
  EXPECT_EQ(e.GetName(), CString(u"report.txt"));
  EXPECT_EQ(e.GetPath(), CString(u"C:\\Data\\report.txt"));
  EXPECT_EQ(e.GetAttributes(), 0x20u);
  EXPECT_TRUE(SameTime(e.GetCreationTime(), {1, 2}));
  EXPECT_TRUE(SameTime(e.GetLastAccessTime(), {3, 4}));
  EXPECT_TRUE(SameTime(e.GetLastWriteTime(), {5, 6}));
  EXPECT_EQ(e.GetSizeHigh(), 7u);
  EXPECT_EQ(e.GetSizeLow(), 8u);
  ExpectBookkeepingZero(e);
}

TEST(CatalogEntry, FindDataNameFillingTheWholeArrayIsBounded) {
  WIN32_FIND_DATAW fd = MakeFindData(u"");
  // Overwrites the last element too, so no terminator is left and the constructor has to stop at
  // the array's end, after MAX_PATH characters.
  std::fill(std::begin(fd.cFileName), std::end(fd.cFileName), u'x');
  CCatalogEntry e(fd, 0, CString());
  EXPECT_EQ(e.GetName().GetLength(), MAX_PATH);
}

TEST(CatalogEntry, CopyCarriesEveryFieldAndString) {
  CCatalogEntry e(MakeFindData(u"a.bin"), 3, CString(u"p"));
  e.SetLocation(CString(u"D:\\restore"));
  e.SetAddress(CString(u"10.0.0.5"));
  // Needs more than 32 bits, so a copy through a narrower type would come out as 2.
  e.SetFileSize(0x1'0000'0002ull);
  e.SetFlags(CCatalogEntry::kFlagData | CCatalogEntry::kFlagChecksum | CCatalogEntry::kFlagEnciphered);
  e.SetVolumeNumber(255);
  e.SetPieceCount(2);
  e.SetDataOffset(0xFFFF'FFFF'FFFF'FFFFull);
  e.SetBlockOffset(12);
  e.SetStoredSize(1ull << 40);
  e.SetVolumePosition(77);
  e.SetKind(CCatalogEntry::kKindComputer);
  e.SetChecksumFlag(1);
  e.SetChecksum(0xCBF43926u);
  e.SetTag(9);
  e.SetUserValue(10);

  const CCatalogEntry c(e);
  EXPECT_EQ(c.GetName(), CString(u"a.bin"));
  EXPECT_EQ(c.GetPath(), CString(u"p"));
  EXPECT_EQ(c.GetLocation(), CString(u"D:\\restore"));
  EXPECT_EQ(c.GetAddress(), CString(u"10.0.0.5"));
  EXPECT_EQ(c.GetOwnerNumber(), 3u);
  EXPECT_EQ(c.GetAttributes(), 0x20u);
  EXPECT_TRUE(SameTime(c.GetLastWriteTime(), {5, 6}));
  EXPECT_EQ(c.GetSizeHigh(), 7u);
  EXPECT_EQ(c.GetFileSize(), 0x1'0000'0002ull);
  // The three flags set above combine to this value, which also pins their numeric values.
  EXPECT_EQ(c.GetFlags(), 0xA1u);
  EXPECT_EQ(c.GetVolumeNumber(), 255);
  EXPECT_EQ(c.GetPieceCount(), 2);
  EXPECT_EQ(c.GetDataOffset(), 0xFFFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(c.GetBlockOffset(), 12u);
  EXPECT_EQ(c.GetStoredSize(), 1ull << 40);
  EXPECT_EQ(c.GetVolumePosition(), 77u);
  EXPECT_EQ(c.GetKind(), 102u);
  EXPECT_EQ(c.GetChecksumFlag(), 1u);
  EXPECT_EQ(c.GetChecksum(), 0xCBF43926u);
  EXPECT_EQ(c.GetTag(), 9);
  EXPECT_EQ(c.GetUserValue(), 10u);

  // The copy is independent: string getters hand out copies, setters touch one entry.
  CString name = c.GetName();
  // Changes only the string the getter returned; the entry's own name is compared below.
  name += u"-changed";
  e.SetName(CString(u"other"));
  EXPECT_EQ(c.GetName(), CString(u"a.bin"));
}

TEST(CatalogEntryList, AddEntryAppendsOrPutsFirst) {
  CCatalogEntryList list;
  auto* a = new CCatalogEntry;
  auto* b = new CCatalogEntry;
  auto* c = new CCatalogEntry;
  EXPECT_EQ(list.AddEntry(a), 0);
  EXPECT_EQ(list.AddEntry(b), 0);
  EXPECT_EQ(list.AddEntry(c, true), 0);
  ASSERT_EQ(list.GetCount(), 3u);
  std::vector<CCatalogEntry*> order(list.begin(), list.end());
  // a and b were appended in turn, then c went in front of both.
  EXPECT_EQ(order, (std::vector<CCatalogEntry*>{c, a, b}));
  EXPECT_EQ(list.GetHead(), c);
  EXPECT_EQ(list.GetTail(), b);
  list.DeleteAll();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(CatalogEntryList, DeleteAllFreesEveryEntryAndKeepsTheTexts) {
  int deaths = 0;
  CCatalogEntryList list;
  // These 25 entries and the one after the hole make the 26 deaths expected; the null adds none.
  for (int i = 0; i < 25; ++i) list.AddEntry(new CountedEntry(&deaths));
  list.AddEntry(nullptr);  // a hole must not stop the sweep
  list.AddEntry(new CountedEntry(&deaths));
  list.GetStrings().push_back(CString(u"kept"));
  list.DeleteAll();
  EXPECT_EQ(deaths, 26);
  EXPECT_TRUE(list.IsEmpty());
  // The list's strings are kept apart from its entries, and emptying the entries leaves them.
  EXPECT_EQ(list.GetStrings().size(), 1u);
  list.DeleteAll();  // empty again: nothing happens
  EXPECT_EQ(deaths, 26);
}

TEST(CatalogEntryList, DestroyingTheListLeavesTheEntries) {
  int deaths = 0;
  auto* a = new CountedEntry(&deaths);
  auto* b = new CountedEntry(&deaths);
  {
    CCatalogEntryList list;
    list.AddEntry(a);
    list.AddEntry(b, true);
    // With a in two lists, freeing in the destructors would delete it twice.
    CCatalogEntryList second;  // an entry may be listed twice
    second.AddEntry(a);
  }
  EXPECT_EQ(deaths, 0);
  delete a;
  delete b;
  EXPECT_EQ(deaths, 2);
}

}  // namespace
