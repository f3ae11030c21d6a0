// The set readers over sets written by the set-format layer: entries loaded
// from one volume and from spanned sets (also with a volume missing or the
// set moved), volumes asked for, files that are no volume, damaged
// trailers, restore counting over descriptors, password and set time.
#include "auxcore/backup/PromptVolumeLocator.h"
#include "auxcore/backup/SetDescriptorWriter.h"
#include "auxcore/backup/SetReader.h"
#include "auxcore/backup/SetTime.h"
#include "SetReaderSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using setreader_test::EntryTime;
using setreader_test::SetBuilder;

// Answers the reader's questions as a test tells it to, and remembers them.
class FakeLocator : public IVolumeLocator {
 public:
  int AskToLocate(const CString& message, const CString& caption) override {
    m_messages.push_back(message);
    m_caption = caption;
    return m_button;
  }
  bool LocateFile(const CString& name, CString* path) override {
    m_asked.push_back(name);
    // An empty pick plays a file dialog closed without a choice; *path is then left as it was.
    if (m_pick.IsEmpty()) return false;
    *path = m_pick;
    return true;
  }
  bool AskContinueWithVolume(const CString& message, const CString&) override {
    m_messages.push_back(message);
    return m_continue;
  }

  // The answer to AskToLocate(): with 1 the reader goes on to LocateFile(), with 2 the user
  // declines, and kLocatorNoAnswer means that nobody answered.
  int m_button = 1;
  CString m_pick;
  bool m_continue = false;
  // Messages of both kinds of question land here in the order asked, so an empty list proves that
  // neither was put.
  std::vector<CString> m_messages;
  std::vector<CString> m_asked;
  CString m_caption;
};

// A copy of an entry's values for checking. List() fills it by position, so the fields must keep
// the order of the getters there.
struct Loaded {
  CString name, path, address;
  DWORD kind, flags;
  QWORD fileSize, storedSize, volumePosition;
  BYTE volumeNumber;
};

class SetReaderTest : public setreader_test::MachineRoot {
 protected:
  // Runs also after a failed ASSERT, so entries that a load left behind are freed in that case
  // too.
  void TearDown() override {
    m_entries.DeleteAll();
    MachineRoot::TearDown();
  }

  std::vector<Loaded> List() const {
    std::vector<Loaded> out;
    for (const CCatalogEntry* e : m_entries) {
      out.push_back({e->GetName(), e->GetPath(), e->GetAddress(), e->GetKind(), e->GetFlags(), e->GetFileSize(),
                     e->GetStoredSize(), e->GetVolumePosition(), e->GetVolumeNumber()});
    }
    return out;
  }
  std::vector<std::u16string> Paths() const {
    std::vector<std::u16string> out;
    for (const CCatalogEntry* e : m_entries) out.push_back(e->GetPath().str());
    return out;
  }

  // A one-volume set: a computer, two folders with files, and a folder
  // whose parent the walk never booked.
  void WriteSimpleSet(const std::string& name) {
    // The sizes 5, 7 and 11 put the files at positions 0, 5 and 12. Seven entries are booked; the
    // parents C: and C:\data\sub are left out, so a load that adds them gives nine.
    SetBuilder set(Win(name));
    set.Computer(u"PC01;10.1.2.3");
    set.Folder(u"C:\\data");
    set.File(u"a.txt", 5);
    set.Folder(u"C:\\data\\sub\\deep");
    set.File(u"b.bin", 7);
    set.Folder(u"C:\\other");
    set.File(u"c.txt", 11);
    ASSERT_TRUE(set.Complete());
  }

  // Three volumes x_001, x_002 and x, one file in each.
  void WriteSpannedSet() {
    // The volumes finished by a switch get the numbers _001 and _002. The one open at Complete()
    // keeps the plain name, so x.QBF is the last volume in the tests below.
    SetBuilder set(Win("x.QBF"));
    set.Computer(u"PC01;10.1.2.3");
    set.Folder(u"C:\\data");
    set.File(u"one.txt", 100);
    set.Switch();
    set.File(u"two.txt", 200);
    set.Switch();
    set.File(u"three.txt", 300);
    ASSERT_TRUE(set.Complete());
    ASSERT_TRUE(fs::exists(Path("x_001.QBF")));
    ASSERT_TRUE(fs::exists(Path("x_002.QBF")));
  }

  CCatalogEntryList m_entries;
  FakeLocator m_locator;
};

TEST_F(SetReaderTest, AVolumeLoadsAsTheEntriesItWasWrittenFrom) {
  WriteSimpleSet("s.QBF");
  CSetCatalogReader reader(m_entries);
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("s.QBF"), false, false));

  // C: and C:\data\sub were not booked and are put in before the first folder that needs them.
  // C:\other adds nothing, since C: is in the list by then.
  const std::vector<std::u16string> expected = {u"PC01;10.1.2.3", u"C:",    u"C:\\data", u"a.txt",
                                                u"C:\\data\\sub",  u"C:\\data\\sub\\deep", u"b.bin",
                                                u"C:\\other",      u"c.txt"};
  EXPECT_EQ(expected, Paths());
  const std::vector<Loaded> e = List();
  ASSERT_EQ(e.size(), expected.size());

  EXPECT_EQ(e[0].kind, kEntryKindComputer);
  EXPECT_EQ(e[0].name, u"PC01");
  EXPECT_EQ(e[0].address, u"10.1.2.3");
  // Parents that the set lacks come before their folder, marked complete.
  for (int i : {1, 4}) {
    EXPECT_EQ(e[i].kind, kEntryKindFolder);
    EXPECT_EQ(e[i].name, e[i].path);
    EXPECT_EQ(e[i].flags, kEntryHasData | kEntryPieceComplete);
  }
  // Records give name = stored path; flags are not carried into the list.
  EXPECT_EQ(e[3].name, u"a.txt");
  EXPECT_EQ(e[3].kind, kEntryKindFile);
  EXPECT_EQ(e[3].flags, 0u);
  EXPECT_EQ(e[3].fileSize, 5u);
  EXPECT_EQ(e[3].storedSize, 5u);
  EXPECT_EQ(e[3].volumePosition, 0u);
  EXPECT_EQ(e[3].volumeNumber, 1);
  // Positions add up the stored sizes that come before: b.bin follows 5 bytes, and c.txt follows 5
  // + 7 = 12.
  EXPECT_EQ(e[6].volumePosition, 5u);
  EXPECT_EQ(e[8].volumePosition, 12u);
  EXPECT_EQ(e[8].storedSize, 11u);

  // Times travel as local 6-byte times and come back as the same UTC times.
  const CCatalogEntry* file = *std::next(m_entries.begin(), 3);
  EXPECT_EQ(file->GetCreationTime().dwLowDateTime, EntryTime(0).dwLowDateTime);
  EXPECT_EQ(file->GetLastAccessTime().dwLowDateTime, EntryTime(60).dwLowDateTime);
  EXPECT_EQ(file->GetLastWriteTime().dwLowDateTime, EntryTime(120).dwLowDateTime);
  EXPECT_EQ(file->GetLastWriteTime().dwHighDateTime, EntryTime(120).dwHighDateTime);
  EXPECT_EQ(file->GetAttributes(), 0x20u);
  EXPECT_EQ(file->GetSizeLow(), 5u);
  // The reader names the volumes before the last one, so a one-volume set has none.
  EXPECT_TRUE(reader.VolumeNames().empty());
}

TEST_F(SetReaderTest, RepeatedRecordsOfOnePathGiveOneEntryUnlessAllBlocksAreAsked) {
  {
    // The walk books a file's parent folder before each selected file.
    SetBuilder set(Win("d.QBF"));
    set.Folder(u"C:\\data");
    set.Folder(u"C:\\data");
    set.File(u"a.txt", 3);
    set.Folder(u"C:\\data");
    set.File(u"a.txt", 3);
    set.File(u"a.txt", 3);
    ASSERT_TRUE(set.Complete());
  }
  CSetCatalogReader reader(m_entries);
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("d.QBF"), false, false));
  // Only neighbours with the same path are merged: data, data, a, data, a, a becomes data, a,
  // data, a, with C: put in front. The later C:\data stays because a file stands between.
  EXPECT_EQ((std::vector<std::u16string>{u"C:", u"C:\\data", u"a.txt", u"C:\\data", u"a.txt"}), Paths());

  m_entries.DeleteAll();
  // With the last argument true the six records stay as they are, and the missing parent C: is
  // still added once.
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("d.QBF"), false, true));
  EXPECT_EQ((std::vector<std::u16string>{u"C:", u"C:\\data", u"C:\\data", u"a.txt", u"C:\\data", u"a.txt",
                                         u"a.txt"}),
            Paths());
}

TEST_F(SetReaderTest, UnreadSourcesAreLeftOutButComputersStay) {
  {
    SetBuilder set(Win("u.QBF"));
    MarkEntryUnreadable(&set.m_sink, &set.m_job);  // nothing booked yet: refused
    set.Computer(u"LONELYHOST");
    // The computer gets the same mark as bad.txt below, yet it stays in the loaded list while the
    // file is left out.
    MarkEntryUnreadable(&set.m_sink, &set.m_job);
    set.Folder(u"C:\\d");
    set.File(u"good.txt", 4);
    set.File(u"bad.txt", 2);
    ASSERT_EQ(0, MarkEntryUnreadable(&set.m_sink, &set.m_job));
    ASSERT_TRUE(set.Complete());
  }
  CSetCatalogReader reader(m_entries);
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("u.QBF"), false, false));
  EXPECT_EQ((std::vector<std::u16string>{u"LONELYHOST", u"C:", u"C:\\d", u"good.txt"}), Paths());
  EXPECT_EQ(List()[0].name, u"LONELYHOST");
  // An identity without a semicolon is all name, and the address falls back to 0.0.0.0.
  EXPECT_EQ(List()[0].address, u"0.0.0.0");
}

TEST_F(SetReaderTest, ASpannedSetLoadsFromAnyVolumeThroughItsLastOne) {
  WriteSpannedSet();
  const std::vector<std::u16string> all = {u"PC01;10.1.2.3", u"C:", u"C:\\data", u"one.txt", u"two.txt",
                                           u"three.txt"};
  for (const char* start : {"x_001.QBF", "x_002.QBF", "x.QBF"}) {
    SCOPED_TRACE(start);
    m_entries.DeleteAll();
    CSetCatalogReader reader(m_entries);
    ASSERT_EQ(0, reader.LoadVolumeEntries(Win(start), false, false));
    EXPECT_EQ(all, Paths());
    // Whichever volume is opened, the names are those before the last one, so x.QBF is not among
    // them.
    EXPECT_EQ((std::vector<CString>{Win("x_001.QBF"), Win("x_002.QBF")}), reader.VolumeNames());
    const std::vector<Loaded> e = List();
    EXPECT_EQ(e[3].volumeNumber, 1);
    EXPECT_EQ(e[4].volumeNumber, 2);
    EXPECT_EQ(e[5].volumeNumber, 3);
    // The position counts within the volume: it is 0 here, not the 300 bytes that one.txt and
    // two.txt take together.
    EXPECT_EQ(e[5].volumePosition, 0u);
  }
}

TEST_F(SetReaderTest, AMissingMiddleVolumeDoesNotStopTheCatalog) {
  WriteSpannedSet();
  fs::remove(Path("x_002.QBF"));
  CSetCatalogReader reader(m_entries, &m_locator);
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("x_001.QBF"), false, false));
  // The entries of all three volumes come from the last one's catalog, so the absent x_002.QBF is
  // not needed and nobody is asked for it.
  EXPECT_EQ(6u, m_entries.GetCount());
  EXPECT_TRUE(m_locator.m_asked.empty());

  // The middle volume itself is asked for, and the user may decline.
  m_entries.DeleteAll();
  m_locator.m_button = 2;
  // Here the missing volume is the one to open, so the reader has to ask. Declining must give the
  // cancel code and leave the list empty.
  EXPECT_EQ(kSetResultCancelled, reader.LoadVolumeEntries(Win("x_002.QBF"), false, false));
  ASSERT_EQ(1u, m_locator.m_messages.size());
  EXPECT_EQ(m_locator.m_messages[0], u"Please locate the file path: " + Win("x_002.QBF") + u".");
  EXPECT_EQ(m_locator.m_caption, u"Qvr Keepline 5");
  EXPECT_EQ(0u, m_entries.GetCount());
}

TEST_F(SetReaderTest, AMissingLastVolumeIsAskedForAndTheUsersFileIsRead) {
  WriteSpannedSet();
  fs::create_directories(Path("moved"));
  fs::rename(Path("x.QBF"), Path("moved/x.QBF"));

  CSetCatalogReader reader(m_entries, &m_locator);
  // The default button agrees to look, but with an empty pick no file is chosen, and that counts
  // as the user's cancel too.
  EXPECT_EQ(kSetResultCancelled, reader.LoadVolumeEntries(Win("x_001.QBF"), false, false));
  ASSERT_EQ(1u, m_locator.m_asked.size());
  EXPECT_EQ(m_locator.m_asked[0], Win("x.QBF"));

  m_locator.m_pick = Win("moved/nothing.QBF");
  // A picked file that does not exist is an open error, not a cancel: the user did answer.
  EXPECT_EQ(kSetResultOpenError, reader.LoadVolumeEntries(Win("x_001.QBF"), false, false));

  m_locator.m_pick = Win("moved/x.QBF");
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("x_001.QBF"), false, false));
  // Six and not more, so nothing of the two failed loads before is left in the list.
  EXPECT_EQ(6u, m_entries.GetCount());

  // Without anybody to ask, or when nobody answers, the volume is not
  // there; it is not the user's cancel.
  m_entries.DeleteAll();
  CSetCatalogReader alone(m_entries);
  EXPECT_EQ(kSetResultOpenError, alone.LoadVolumeEntries(Win("x_001.QBF"), false, false));
  m_locator.m_button = kLocatorNoAnswer;
  // With a good pick in place, the load would succeed if the reader still opened the file dialog
  // after getting no answer.
  m_locator.m_pick = Win("moved/x.QBF");
  const size_t askedBefore = m_locator.m_asked.size();
  EXPECT_EQ(kSetResultOpenError, reader.LoadVolumeEntries(Win("x_001.QBF"), false, false));
  EXPECT_EQ(m_locator.m_asked.size(), askedBefore) << "no file dialog after no answer";
  EXPECT_EQ(0u, m_entries.GetCount());
}

TEST_F(SetReaderTest, AMovedSetFindsItsLastVolumeBesideTheOpenedOne) {
  WriteSpannedSet();
  fs::create_directories(Path("copy"));
  for (const char* name : {"x_001.QBF", "x_002.QBF", "x.QBF"}) {
    fs::copy_file(Path(name), Path(std::string("copy/") + name));
  }
  // The stored list still names the old place: make its last volume differ.
  fs::remove(Path("x.QBF"));
  CSetCatalogReader reader(m_entries, &m_locator);
  // With x.QBF gone from its old place, the copy beside the opened x_001.QBF has to supply the
  // catalog, and it must be found without a question.
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("copy/x_001.QBF"), false, false));
  EXPECT_EQ(6u, m_entries.GetCount());
  EXPECT_TRUE(m_locator.m_asked.empty());
}

TEST_F(SetReaderTest, FilesThatAreNoVolumeAnswer8106AndLoadNothing) {
  WriteSimpleSet("s.QBF");
  const std::vector<BYTE> good = Bytes("s.QBF");
  std::vector<BYTE> text(400, 'x');
  Write("text.QBF", text);
  Write("short.QBF", std::vector<BYTE>(good.end() - 100, good.end()));
  Write("empty.QBF", {});
  // One byte less at the end moves the ESET block away from where it is looked for, as that place
  // is counted back from the end of the file.
  std::vector<BYTE> cut(good.begin(), good.end() - 1);
  Write("cut.QBF", cut);

  CSetCatalogReader reader(m_entries, &m_locator);
  for (const char* name : {"text.QBF", "short.QBF", "empty.QBF", "cut.QBF"}) {
    SCOPED_TRACE(name);
    CSetFile file;
    CString located;
    EXPECT_EQ(kSetResultNotVolume, CheckLastVolume(Win(name), &located, &file, true, &m_locator));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(kSetResultNotVolume, reader.LoadVolumeEntries(Win(name), false, false));
    EXPECT_EQ(0u, m_entries.GetCount());
  }
  // These files exist but are no volumes, so they are refused outright. Asking the user to locate
  // a file is for one that is missing.
  EXPECT_TRUE(m_locator.m_messages.empty());
}

// Damage in every length, distance and position the reader follows.
TEST_F(SetReaderTest, DamagedTrailersAreRejectedCleanly) {
  WriteSimpleSet("s.QBF");
  const std::vector<BYTE> good = Bytes("s.QBF");
  const size_t eset = good.size() - kEsetBlockSize;
  QWORD ssetPosition = 0;
  // Copied with memcpy because the field can lie at any alignment within the byte vector.
  std::memcpy(&ssetPosition, &good[eset + offsetof(EsetBlock, ssetPosition)], 8);
  const size_t sset = static_cast<size_t>(ssetPosition);
  VolumeTrailer trailer;
  // The intact trailer is read once to learn where its first FILE record starts, so that the cases
  // below can hit that record's fields.
  CMemoryByteSource source(good);
  ASSERT_EQ(0, ReadVolumeTrailer(source, &trailer, false));
  const size_t firstRecord = static_cast<size_t>(trailer.recordsPosition);

  struct Damage {
    const char* what;
    size_t offset;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"SSET position past the ESET", eset + offsetof(EsetBlock, ssetPosition), {0xF0, 0xFF, 0xFF, 0, 0, 0, 0, 0}},
      {"SSET position at a data byte", eset + offsetof(EsetBlock, ssetPosition), {3, 0, 0, 0, 0, 0, 0, 0}},
      {"SSET type", sset, {'S', 'S', 'E', 'X'}},
      {"path length beyond the file", sset + offsetof(SsetBlock, pathBytes), {0xFF, 0xFF, 0, 0}},
      {"label length beyond the file", sset + offsetof(SsetBlock, labelBytes), {0xFF, 0xFF}},
      {"FILE type", firstRecord, {'F', 'I', 'L', 'X'}},
      {"FILE path length beyond the ESET", firstRecord + offsetof(FileBlock, pathBytes), {0xF0, 0xFF, 0, 0}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::vector<BYTE> bad = good;
    // Bytes are overwritten in place, so the file keeps its length and the ESET block its
    // position, and a case has just the one fault. Numbers are little-endian: F0 FF FF 00 reads as
    // 16,777,200, far past this small file, while position 3 falls into the data of a.txt.
    std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(d.offset));
    Write("bad.QBF", bad);
    CSetCatalogReader reader(m_entries);
    EXPECT_EQ(kSetResultNotVolume, reader.LoadVolumeEntries(Win("bad.QBF"), false, false));
    EXPECT_EQ(0u, m_entries.GetCount());
    // Both outputs start at values other than 0, so the zeros below prove that a failed load
    // resets them.
    LONGLONG count = -1;
    QWORD bytes = 1;
    EXPECT_EQ(kSetResultNotVolume, reader.LoadRestoreCatalog(Win("bad.QBF"), false, &count, &bytes));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0u, bytes);
  }
}

TEST_F(SetReaderTest, AMapCatalogStandsForItsDataVolume) {
  // The map catalog is the last volume's trailer alone, at position 0.
  TrailerContent content;
  content.volumePath = u"E:\\Daily.QBF";
  content.label = u"E: on 1/1/2010 at 1:00:00 AM";
  TrailerEntry entry;
  entry.fields.kind = kEntryKindFile;
  entry.fields.flags = kEntryHasData;
  entry.fields.volumeNumber = 1;
  entry.path = u"f.txt";
  content.entries.push_back(entry);
  std::vector<BYTE> bytes;
  ASSERT_TRUE(BuildTrailer(content, 0, &bytes));
  Write("Daily_map.QBF", bytes);

  CSetFile file;
  CString located;
  m_locator.m_button = 2;
  // With true, a map catalog is not accepted as the data volume itself. The question names the
  // recorded volume without its folder, so E:\Daily.QBF is asked for as Daily.QBF.
  EXPECT_EQ(kSetResultCancelled, CheckLastVolume(Win("Daily_map.QBF"), &located, &file, true, &m_locator));
  ASSERT_EQ(1u, m_locator.m_messages.size());
  EXPECT_EQ(m_locator.m_messages[0], u"Please locate the file path: Daily.QBF.");

  // Read as a volume of its own, it gives the set's entries.
  EXPECT_EQ(0, CheckLastVolume(Win("Daily_map.QBF"), &located, &file, false, &m_locator));
  EXPECT_EQ(located, Win("Daily_map.QBF"));
  EXPECT_TRUE(file.IsOpen());
  CSetCatalogReader reader(m_entries);
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("Daily_map.QBF"), false, false));
  EXPECT_EQ((std::vector<std::u16string>{u"f.txt"}), Paths());
}

// Runs whose volumes carry no run number (overwrite and ask modes) name
// their maps by run but their volumes alike: the volume asked for is the one
// the map catalog records, and only a map without that record is named
// after its own file.
TEST_F(SetReaderTest, AMapCatalogAsksForTheDataVolumeItRecords) {
  // The first case tells the recorded name from the map's own: Daily.2_map.QBF records Daily.QBF
  // and must ask for that, not for Daily.2.QBF. A recorded folder is dropped, as with
  // E:\Weekly.3.QBF.
  struct Case {
    const char* map;
    const char16_t* recorded;
    const char16_t* asked;
  } cases[] = {
      {"Daily.2_map.QBF", u"Daily.QBF", u"Daily.QBF"},
      {"Daily_map.QBF", u"Daily.1.QBF", u"Daily.1.QBF"},
      {"Weekly.3_map.QBF", u"E:\\Weekly.3.QBF", u"Weekly.3.QBF"},
      {"Old.4_map.QBF", u"", u"Old.4.QBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    TrailerContent content;
    content.volumePath = c.recorded;
    content.label = u"E: on 1/1/2010 at 1:00:00 AM";
    std::vector<BYTE> bytes;
    ASSERT_TRUE(BuildTrailer(content, 0, &bytes));
    Write(c.map, bytes);
    FakeLocator locator;
    locator.m_button = 2;
    CSetFile file;
    CString located;
    EXPECT_EQ(kSetResultCancelled, CheckLastVolume(Win(c.map), &located, &file, true, &locator));
    ASSERT_EQ(1u, locator.m_messages.size());
    EXPECT_EQ(locator.m_messages[0], CString(u"Please locate the file path: ") + c.asked + u".");
  }
}

TEST_F(SetReaderTest, AVolumeThatIsNotLastAndHasNoListNeedsTheUsersConsent) {
  TrailerContent content;
  // The volume is marked as not the last and gets no volume list, so nothing in it tells the
  // reader which file holds the whole catalog.
  content.lastVolume = false;
  content.volumePath = u"C:\\x_001.QBF";
  TrailerEntry entry;
  entry.fields.kind = kEntryKindFile;
  entry.fields.flags = kEntryHasData;
  entry.path = u"f.txt";
  content.entries.push_back(entry);
  std::vector<BYTE> bytes;
  ASSERT_TRUE(BuildTrailer(content, 0, &bytes));
  Write("orphan.QBF", bytes);

  CSetCatalogReader reader(m_entries, &m_locator);
  // FakeLocator refuses by default, and a refused consent has to come back as the user's cancel.
  EXPECT_EQ(kSetResultCancelled, reader.LoadVolumeEntries(Win("orphan.QBF"), false, false));
  ASSERT_EQ(1u, m_locator.m_messages.size());
  EXPECT_EQ(0, m_locator.m_messages[0].Find(u"This file is not the last file"));
  m_locator.m_continue = true;
  // With consent, the volume's own trailer serves as the catalog. It gives f.txt alone, as that
  // path has no parent folder to add.
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("orphan.QBF"), false, false));
  EXPECT_EQ(1u, m_entries.GetCount());
}

TEST_F(SetReaderTest, OpeningWithADialogTakesTheUsersPick) {
  WriteSimpleSet("s.QBF");
  CSetFile file;
  CString located;
  EXPECT_EQ(0, OpenVolumeOrAsk(Win("s.QBF"), &located, &file, &m_locator));
  EXPECT_EQ(located, Win("s.QBF"));
  // The same CSetFile serves the next call, so it is closed in between.
  file.Close();
  m_locator.m_pick = Win("s.QBF");
  EXPECT_EQ(0, OpenVolumeOrAsk(Win("gone.QBF"), &located, &file, &m_locator));
  EXPECT_EQ(located, Win("s.QBF"));
  file.Close();
  // A folder is no file to read, whoever picks it.
  m_locator.m_pick = Win("");
  EXPECT_EQ(kSetResultOpenError, OpenVolumeOrAsk(Win("gone.QBF"), &located, &file, &m_locator));
  m_locator.m_button = 2;
  // m_pick still holds a path here, so the button alone decides, and the result changes from open
  // error to cancel.
  EXPECT_EQ(kSetResultCancelled, OpenVolumeOrAsk(Win("gone.QBF"), &located, &file, &m_locator));

  CSetCatalogReader reader(m_entries, &m_locator);
  m_locator.m_button = 1;
  m_locator.m_pick = Win("s.QBF");
  ASSERT_EQ(0, reader.LoadVolumeEntries(Win("gone.QBF"), true, false));
  // These are the nine entries of s.QBF, the file picked in place of gone.QBF.
  EXPECT_EQ(9u, m_entries.GetCount());
}

TEST_F(SetReaderTest, RestoreCountingFollowsTheSelection) {
  WriteSimpleSet("s.QBF");
  // Worked out on the nine loaded entries, where a selected folder counts itself and what lies
  // under it: C:\data gives 5 entries and 5 + 7 = 12 bytes. C:\other before C:\data gives just 2
  // and 11, because the walk has already gone past C:\data when its turn comes.
  struct Case {
    std::vector<CString> selected;
    LONGLONG count;
    QWORD bytes;
  } cases[] = {
      {{}, 0, 0},
      {{u"C:\\data"}, 5, 12},                    // C:\data, a.txt, sub, deep, b.bin
      {{u"C:\\data\\sub"}, 3, 7},                // sub, deep, b.bin
      {{u"C:\\dat"}, 0, 0},                      // no partial component matches
      {{u"C:\\data\\a.txt"}, 1, 5},              // one selected file
      {{u"C:\\data\\a.txt", u"C:\\other"}, 3, 16},
      {{u"C:\\other", u"C:\\data"}, 2, 11},      // the selection is walked in its order
      {{u"C:\\DATA"}, 0, 0},                     // stored paths keep their case
  };
  CSetCatalogReader reader(m_entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.count));
    // The selection stays in the reader, so it serves both the load and the separate count below.
    reader.SetSelectedPaths(c.selected);
    LONGLONG count = -1;
    QWORD bytes = 0;
    ASSERT_EQ(0, reader.LoadRestoreCatalog(Win("s.QBF"), false, &count, &bytes));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.bytes, bytes);
    EXPECT_EQ(9u, m_entries.GetCount());  // loaded afresh each time
    // Counting alone gives the same and keeps no entry.
    m_entries.DeleteAll();
    count = -1;
    bytes = 0;
    ASSERT_EQ(0, reader.CountRestoreCatalog(Win("s.QBF"), false, &count, &bytes));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.bytes, bytes);
    EXPECT_TRUE(m_entries.IsEmpty());
  }
}

TEST_F(SetReaderTest, RestoreCountingReadsDescriptorsAndTheirChains) {
  WriteSimpleSet("full.QBF");
  {
    SetBuilder set(Win("incr.QBF"));
    set.Folder(u"C:\\data");
    set.File(u"a.txt", 50);
    ASSERT_TRUE(set.Complete());
  }
  ASSERT_EQ(0, WriteSetDescriptor({Win("full.QBF")}, Win("job"), 0, 1, kMinorTypeFull));
  ASSERT_EQ(0, WriteSetDescriptor({Win("incr.QBF")}, Win("job"), 1, 1, kMinorTypeIncremental));
  ASSERT_TRUE(fs::exists(Path("job.1.QBS")));

  CSetCatalogReader reader(m_entries);
  reader.SetSelectedPaths({u"C:\\data"});
  LONGLONG count = 0;
  QWORD bytes = 0;
  ASSERT_EQ(0, reader.LoadRestoreCatalog(Win("job.1.QBS"), false, &count, &bytes));
  // C:\data and a.txt of the incremental set count. The parent C: that the load adds lies outside
  // the selection.
  EXPECT_EQ(2, count);
  EXPECT_EQ(50u, bytes);

  // The chain: the full set's entries, then the incremental set's, each set
  // walked against the whole selection.
  ASSERT_EQ(0, reader.LoadRestoreCatalog(Win("job.1.QBS"), true, &count, &bytes));
  // Nine entries come from full.QBF and three from incr.QBF: C:, C:\data and a.txt. The newer
  // a.txt does not replace the older one, so the sums simply add up: 5 + 2 entries and 12 + 50 =
  // 62 bytes.
  EXPECT_EQ(9u + 3u, m_entries.GetCount());
  EXPECT_EQ(5 + 2, count);
  EXPECT_EQ(12u + 50u, bytes);
  ASSERT_EQ(0, reader.CountRestoreCatalog(Win("job.1.QBS"), true, &count, &bytes));
  EXPECT_EQ(5 + 2, count);
  EXPECT_EQ(12u + 50u, bytes);

  // A missing descriptor is not created, a damaged one is refused, and a
  // volume it names that is gone ends the load with that volume's code.
  EXPECT_EQ(kSetResultOpenError, reader.LoadRestoreCatalog(Win("none.QBS"), false, &count, &bytes));
  EXPECT_FALSE(fs::exists(Path("none.QBS")));
  std::vector<BYTE> broken = Bytes("job.1.QBS");
  // A descriptor cut short gives the read error, unlike a damaged volume, which gives the code for
  // no volume.
  broken.resize(30);
  Write("broken.QBS", broken);
  EXPECT_EQ(kSetResultReadError, reader.LoadRestoreCatalog(Win("broken.QBS"), false, &count, &bytes));
  // The volume goes but job.1.QBS stays intact, so the open error comes from following the
  // descriptor.
  fs::remove(Path("incr.QBF"));
  EXPECT_EQ(kSetResultOpenError, reader.LoadRestoreCatalog(Win("job.1.QBS"), false, &count, &bytes));
}

TEST_F(SetReaderTest, PasswordAndSetTimeComeFromTheTrailer) {
  SetWriterOptions options;
  options.password = u"U2NyYW1ibGVk";
  options.encryptionKind = options.encryptionCopy = kEncryptionAes256;
  {
    SetBuilder set(Win("enc.QBF"), options);
    set.Folder(u"C:\\d");
    ASSERT_TRUE(set.Complete());
  }
  WriteSimpleSet("plain.QBF");

  BYTE buffer[202];
  std::memset(buffer, 0xAA, sizeof buffer);
  DWORD length = 99;
  // A set without a password is no error: the result is 0, and the length must be set from 99 to
  // 0.
  EXPECT_EQ(0, CSetCatalogReader::ReadSetPassword(Win("plain.QBF"), buffer, sizeof buffer, &length));
  EXPECT_EQ(0u, length);

  // The size includes the closing zero: 12 characters give (12 + 1) * 2 = 26 bytes. The byte at
  // index 26 must therefore still hold the fill value 0xAA.
  const int expected = (options.password.GetLength() + 1) * 2;
  EXPECT_EQ(expected, CSetCatalogReader::ReadSetPassword(Win("enc.QBF"), buffer, sizeof buffer, &length));
  EXPECT_EQ(static_cast<DWORD>(expected), length);
  EXPECT_EQ(0, std::memcmp(buffer, options.password.GetString(), static_cast<size_t>(expected)));
  EXPECT_EQ(0xAA, buffer[expected]);

  // A buffer too small for the stored password is never written past.
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(-1, CSetCatalogReader::ReadSetPassword(Win("enc.QBF"), buffer, 10, &length));
  // Even the first byte is unchanged: 10 bytes cannot hold the 26 needed, and no part of the
  // password is copied.
  EXPECT_EQ(0xAA, buffer[0]);
  EXPECT_EQ(-1, CSetCatalogReader::ReadSetPassword(Win("gone.QBF"), buffer, sizeof buffer, &length));

  FILETIME time{};
  // Success returns the size of the ESET block, not 0, and failure returns -1, as the text file at
  // the end shows.
  EXPECT_EQ(static_cast<int>(kEsetBlockSize), CSetCatalogReader::ReadSetTime(Win("enc.QBF"), &time));
  FILETIME expectedTime{};
  // The expected time goes through the same packing, with the bias of 0 that FixedClock() reports,
  // so any precision lost in six bytes is lost on both sides.
  const SYSTEMTIME clock = setreader_test::ClockTime();
  BYTE packed[6];
  PackSetTime(clock, packed);
  ASSERT_TRUE(UnpackSetTime(packed, &expectedTime, 0));
  EXPECT_EQ(expectedTime.dwLowDateTime, time.dwLowDateTime);
  EXPECT_EQ(expectedTime.dwHighDateTime, time.dwHighDateTime);

  // A set time that is no date reads as 0.
  std::vector<BYTE> bytes = Bytes("enc.QBF");
  // The field is reached from the end of the file, since the ESET block is the last thing in a
  // volume.
  std::fill_n(bytes.end() - kEsetBlockSize + offsetof(EsetBlock, setTime), 6, 0);
  Write("notime.QBF", bytes);
  // Starting from 1 proves that the call writes the zeros itself. It still succeeds, so a caller
  // has to check for a time of 0 apart from the result.
  time = FILETIME{1, 1};
  EXPECT_EQ(static_cast<int>(kEsetBlockSize), CSetCatalogReader::ReadSetTime(Win("notime.QBF"), &time));
  EXPECT_EQ(0u, time.dwLowDateTime);
  EXPECT_EQ(0u, time.dwHighDateTime);

  Write("text.QBF", std::vector<BYTE>(300, 'x'));
  EXPECT_EQ(-1, CSetCatalogReader::ReadSetTime(Win("text.QBF"), &time));
  EXPECT_EQ(-1, CSetCatalogReader::ReadSetPassword(Win("text.QBF"), buffer, sizeof buffer, &length));
}

}  // namespace

namespace {

// Inside the service the questions go to the prompt program; with nobody
// to answer them (no console user, or no prompt program) the user declines.
// Nobody answers the service's question: the volume is not there, which
// is not the user's cancel.
TEST_F(SetReaderTest, WithoutAPromptProgramTheServiceSideFindsTheVolumeMissing) {
  CPromptVolumeLocator locator;
  CSetFile file;
  CString located;
  // This runs the real locator instead of FakeLocator. The cancel code here would tell the caller
  // that a user had declined, though nobody was asked with success.
  EXPECT_EQ(kSetResultOpenError, CheckLastVolume(Win("gone.QBF"), &located, &file, false, &locator));
  EXPECT_FALSE(file.IsOpen());
}

}  // namespace
