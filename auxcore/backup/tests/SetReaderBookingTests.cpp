// Booking catalog entries during a backup: arguments, cancel, the fields an
// entry gets from the open volume, the status lines, and the room that the
// FILE-record reserve and the shared free space leave.
#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/JobRequestBlock.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/FileHandle.h"
#include "SetReaderSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using setreader_test::SetBuilder;

// The helpers cover both ends of a booking: FindData() makes its input, and StatusText() reads
// back the lines it wrote. A test closes its status handle before it reads the text.
class BookingTest : public setreader_test::MachineRoot {
 protected:
  // Splits the 64-bit size over the two 32-bit fields that the booking has to join again: (5 <<
  // 32) + 9 gives high 5 and low 9. The zeroed struct supplies the name's terminator. The copy has
  // no bound, so a name must be shorter than MAX_PATH.
  WIN32_FIND_DATAW FindData(const char16_t* name, QWORD size) {
    WIN32_FIND_DATAW fd{};
    fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    fd.nFileSizeLow = static_cast<DWORD>(size);
    fd.dwFileAttributes = 0x20;
    for (int i = 0; name[i] != 0; ++i) fd.cFileName[i] = name[i];
    return fd;
  }
  // The status file's text.
  std::u16string StatusText() {
    const std::vector<BYTE> bytes = Bytes("status.txt");
    std::u16string text;
    // Two bytes make one UTF-16 unit, low byte first: 4B 00 gives 'K'. Testing i + 1 drops an odd
    // last byte and also copes with an empty file.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    return text;
  }
};

TEST_F(BookingTest, MissingArgumentsAndCancelBookNothing) {
  SetBuilder set(Win("v.QBF"));
  ASSERT_TRUE(set.ok());
  WIN32_FIND_DATAW fd = FindData(u"a.txt", 1);
  BookingSinkState noWriter;
  BookingJobState noList;
  EXPECT_EQ(kBookingResultMissing, AddCatalogEntry(nullptr, &set.m_job, &fd, u"a.txt", kEntryKindFile));
  EXPECT_EQ(kBookingResultMissing, AddCatalogEntry(&noWriter, &set.m_job, &fd, u"a.txt", kEntryKindFile));
  EXPECT_EQ(kBookingResultMissing, AddCatalogEntry(&set.m_sink, nullptr, &fd, u"a.txt", kEntryKindFile));
  EXPECT_EQ(kBookingResultMissing, AddCatalogEntry(&set.m_sink, &noList, &fd, u"a.txt", kEntryKindFile));
  EXPECT_EQ(kBookingResultMissing, AddCatalogEntry(&set.m_sink, &set.m_job, nullptr, u"a.txt", kEntryKindFile));
  EXPECT_EQ(kBookingResultMissing, MarkEntryUnreadable(nullptr, &set.m_job));
  EXPECT_EQ(kBookingResultMissing, MarkEntryUnreadable(&set.m_sink, &set.m_job));  // no current entry

  DWORD commandWord = kJobCodeFileBackup;
  // The job holds a pointer to the command word, so the local must outlive the bookings, and
  // changing it below reaches the next call without touching the job.
  set.m_job.commandWord = &commandWord;
  EXPECT_EQ(0, AddCatalogEntry(&set.m_sink, &set.m_job, &fd, u"a.txt", kEntryKindFile));
  commandWord = kJobCodeCancel;
  EXPECT_EQ(kBookingResultCancelled, AddCatalogEntry(&set.m_sink, &set.m_job, &fd, u"b.txt", kEntryKindFile));
  // One entry proves both halves: neither the refused calls nor the cancelled one added to the
  // list. The sink's current entry is also still a.txt, so a cancelled booking must not move it.
  EXPECT_EQ(1u, set.Entries().GetCount());
  EXPECT_EQ(set.m_sink.entry->GetPath(), u"a.txt");
}

TEST_F(BookingTest, AnEntryTakesTheOpenVolumesNumberAndPositionAndIsCounted) {
  SetBuilder set(Win("v.QBF"));
  platform::FileHandle status =
      platform::CreateFileW(Win("status.txt").GetString(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
  ASSERT_TRUE(status.IsValid());
  set.m_job.statusFile = &status;

  set.Folder(u"C:\\src");
  set.File(u"one.txt", 40);
  set.Switch();
  // The size needs more than 32 bits, so a lost high half shows. The booking is made directly
  // because File() would allocate and write all 21,474,836,489 bytes.
  WIN32_FIND_DATAW fd = FindData(u"two.txt", (5ull << 32) + 9);
  ASSERT_EQ(0, AddCatalogEntry(&set.m_sink, &set.m_job, &fd, u"two.txt", kEntryKindFile));

  const CCatalogEntry* entry = set.m_sink.entry;
  ASSERT_EQ(entry, set.Entries().GetTail());
  EXPECT_EQ(entry->GetVolumeNumber(), 2);
  // Positions start again at 0 after the switch; in the first volume two.txt would stand at 40,
  // behind the bytes of one.txt.
  EXPECT_EQ(entry->GetVolumePosition(), 0u);
  EXPECT_EQ(entry->GetFileSize(), (5ull << 32) + 9);
  EXPECT_EQ(entry->GetFlags(), kEntryHasData);
  EXPECT_EQ(entry->GetKind(), kEntryKindFile);
  EXPECT_EQ(entry->GetName(), u"two.txt");
  const CCatalogEntry* one = *std::next(set.Entries().begin());
  EXPECT_EQ(one->GetVolumeNumber(), 1);
  EXPECT_EQ(set.m_job.fileCounter, 2u);

  // Only entries with data are counted in the status file.
  status.Close();
  EXPECT_EQ(StatusText(),
            u"KPL020; The File No.: 1\r\nKPL021; The File name: one.txt\r\n"
            u"KPL020; The File No.: 2\r\nKPL021; The File name: two.txt\r\n");
}

TEST_F(BookingTest, TheRecordReserveAndTheSharedFreeSpaceBoundTheRoom) {
  SetWriterOptions options;
  options.label = CString(u"L");
  SetBuilder set(Win("v.QBF"), options);
  std::mutex lock;
  // This is 32 times the 1 << 40 free bytes that SetBuilder's callback reports, so at first the
  // volume's own room is the limit and the sink's room equals the writer's budget.
  LONGLONG shared = 1ll << 45;  // more than the volume's room
  set.m_job.localDestination = true;
  set.m_job.sharedLock = &lock;
  set.m_job.sharedFreeSpace = &shared;

  // A folder's find data names only ".", but its record holds the path.
  const CString folder = u"C:\\a rather long folder path";
  set.Folder(folder);
  // The path has 28 characters, so its record takes 28 * 2 + 116 = 172 bytes. Sized by the "." in
  // the find data it would be 118, and the reserve would fall short.
  const LONGLONG record = folder.GetLength() * 2 + 116;
  EXPECT_EQ(set.Writer().Reserve(), record);
  EXPECT_EQ(shared, (1ll << 45) - record);
  EXPECT_EQ(set.m_sink.room, set.Writer().Budget());

  // The shared budget is the smaller one here.
  shared = 10'000'000'000ll + 20;
  // The record of a one-letter name takes 2 + 116 = 118 bytes, so 10,000,000,020 falls to
  // 9,999,999,902, which is also the room. The 10 data bytes are not taken off here. The numbers
  // exceed 32 bits, so a narrowed value would fail.
  set.File(u"f", 10);
  EXPECT_EQ(shared, 10'000'000'000ll + 20 - (2 + 116));
  EXPECT_EQ(set.m_sink.room, 10'000'000'000ll - 98);

  // Neither the room nor the shared space goes below 0.
  shared = 50;
  // The record needs 118 bytes and 50 are left; the difference of -68 must be held at 0.
  set.File(u"g", 0);
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(set.m_sink.room, 0);
}

TEST_F(BookingTest, AnOverfullVolumeLeavesNoRoom) {
  SetWriterOptions options;
  options.spanSizeMiB = 11;  // just above the trailer's safety bytes
  SetBuilder set(Win("v.QBF"), options);
  set.File(u"big", 1'048'576);
  // The room is worked out at booking, before File() writes the data, so this is still the value
  // for an empty volume. The next booking sees the 1 MiB already written.
  EXPECT_GT(set.m_sink.room, 0);
  set.File(u"next", 0);
  EXPECT_EQ(set.m_sink.room, 0);
}

TEST_F(BookingTest, BookingFromAnAttributeRecord) {
  SetBuilder set(Win("v.QBF"));
  platform::FileHandle status =
      platform::CreateFileW(Win("status.txt").GetString(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
  set.m_job.statusFile = &status;
  EXPECT_EQ(-1, AddCatalogEntryFromRecord(&set.m_sink, &set.m_job, nullptr, u"x", kEntryKindFile));

  FileAttributeRecord record{};
  record.attributes = 0x21;
  record.lastWriteTime = setreader_test::EntryTime(5);
  record.sizeHigh = 1;
  record.sizeLow = 2;
  ASSERT_EQ(0, AddCatalogEntryFromRecord(&set.m_sink, &set.m_job, &record, u"C:\\p", kEntryKindFolder));
  const CCatalogEntry* entry = set.m_sink.entry;
  EXPECT_EQ(entry->GetName(), u"C:\\p");
  EXPECT_EQ(entry->GetPath(), u"C:\\p");
  EXPECT_EQ(entry->GetAttributes(), 0x21u);
  EXPECT_EQ(entry->GetFileSize(), (1ull << 32) + 2);
  EXPECT_EQ(entry->GetLastWriteTime().dwLowDateTime, record.lastWriteTime.dwLowDateTime);
  EXPECT_EQ(entry->GetKind(), kEntryKindFolder);

  // Marking acts on the sink's current entry, so it has to come before the next booking. The flag
  // is added to those already set.
  ASSERT_EQ(0, MarkEntryUnreadable(&set.m_sink, &set.m_job));
  EXPECT_EQ(entry->GetFlags(), kEntryHasData | kEntryUnreadable);
  status.Close();
  EXPECT_EQ(0u, StatusText().find(u"KPL107; Initialize failed!\r\n"));
}


// A set whose catalog outgrows the writer's spill threshold is the same,
// byte for byte in every volume, as the set the writer builds with the
// whole catalog in memory; the spill file is never seen in the folder.
struct SpillCase {
  const char* label;
  // Counted in entries, not bytes: with 2, the third booking is the first to need the spill file.
  // 0 keeps the whole catalog in memory.
  size_t threshold;
  int switchEvery;  // files between volume switches; 0: one volume
  int filesPerFolder = 23;
};

class BookingSpill : public BookingTest, public ::testing::WithParamInterface<SpillCase> {
 protected:
  // Builds a set of folders and files at set/v.QBF and answers every file of
  // the folder by name with its bytes.
  std::map<std::string, std::vector<BYTE>> BuildSet(size_t threshold, int switchEvery, int filesPerFolder,
                                                    bool* spilled) {
    // Both runs must use the same folder and file name, because a volume's trailer stores its path
    // and the volumes are compared byte for byte. Clearing the folder keeps the first run's files
    // out of the second.
    std::filesystem::remove_all(Path("set"));
    std::filesystem::create_directories(Path("set"));
    std::map<std::string, std::vector<BYTE>> files;
    SetBuilder set(Win("set/v.QBF"));
    EXPECT_TRUE(set.ok());
    set.Writer().SetSpillThreshold(threshold);
    set.Computer(u"PC1;10.0.0.1");
    int file = 0;
    for (int folder = 0; folder < 6; ++folder) {
      CString name;
      name.Format(u"C:\\src\\f\u00e4lder %d", folder);
      set.Folder(name);
      for (int i = 0; i < filesPerFolder; ++i, ++file) {
        CString leaf;
        leaf.Format(u"n\u00f6te %d %s.txt", i, folder == 3 ? u"with a longer name that takes room" : u"");
        set.File(leaf, static_cast<QWORD>((i * 37) % 300));
        // The switch follows the last file of a group: with 31 it comes after files 30, 61, 92 and
        // 123, counted from 0 over all folders, so 138 files give 5 volumes.
        if (switchEvery != 0 && file % switchEvery == switchEvery - 1) set.Switch();
      }
      // Checked after each folder while the set is still open, since a spill file could be gone
      // once the set is complete. The name v.QBF.spill has the extension .spill and would fail
      // here.
      for (const auto& e : std::filesystem::directory_iterator(Path("set"))) {
        EXPECT_EQ(e.path().extension(), ".QBF") << e.path() << " is seen beside the volumes";
      }
    }
    EXPECT_TRUE(set.Complete());
    *spilled = set.Writer().SpilledCount() != 0;
    for (const auto& e : std::filesystem::directory_iterator(Path("set"))) {
      files[e.path().filename().string()] = Bytes("set/" + e.path().filename().string());
    }
    return files;
  }
};

TEST_P(BookingSpill, GivesTheSetOfTheInMemoryCatalog) {
  const SpillCase& c = GetParam();
  bool spilled = true;
  const auto inMemory = BuildSet(0, c.switchEvery, c.filesPerFolder, &spilled);
  EXPECT_FALSE(spilled);
  const auto onDisk = BuildSet(c.threshold, c.switchEvery, c.filesPerFolder, &spilled);
  EXPECT_TRUE(spilled) << "the catalog never reached the threshold";
  ASSERT_EQ(onDisk.size(), inMemory.size());
  // Guards the case itself: without at least 3 volumes the comparison would say nothing about
  // spanned sets. Equal counts plus each name found make the two file lists the same.
  EXPECT_GE(inMemory.size(), c.switchEvery == 0 ? 1u : 3u);
  for (const auto& [name, bytes] : inMemory) {
    ASSERT_TRUE(onDisk.count(name)) << name;
    EXPECT_TRUE(onDisk.at(name) == bytes) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, BookingSpill,
                         ::testing::Values(SpillCase{"EveryEntry", 1, 0}, SpillCase{"Batches", 7, 0},
                                           SpillCase{"BatchesOverVolumes", 7, 31},
                                           SpillCase{"OneBatchPerVolume", 40, 50},
                                           // Trailers larger than the writer's output buffer.
                                           SpillCase{"LargeTrailers", 300, 1000, 400}),
                         [](const ::testing::TestParamInfo<SpillCase>& info) { return std::string(info.param.label); });

TEST_F(BookingTest, ASpillThatCannotBeCreatedStopsTheBookingWithAWriteError) {
  SetBuilder set(Win("v.QBF"));
  ASSERT_TRUE(set.ok());
  set.Writer().SetSpillThreshold(2);
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // The volume is already open at this point, so the fault hits the spill file alone. The fault
  // environment is declared before the scope that installs it and so outlives it.
  faults.Fail(platform::FaultOp::Open, Path("v.QBF.spill"), EACCES);
  WIN32_FIND_DATAW fd = FindData(u"a.txt", 1);
  EXPECT_EQ(0, AddCatalogEntry(&set.m_sink, &set.m_job, &fd, u"a.txt", kEntryKindFile));
  EXPECT_EQ(0, AddCatalogEntry(&set.m_sink, &set.m_job, &fd, u"b.txt", kEntryKindFile));
  EXPECT_EQ(kSetResultWriteError, AddCatalogEntry(&set.m_sink, &set.m_job, &fd, u"c.txt", kEntryKindFile));
  EXPECT_EQ(set.Entries().GetCount(), 2u) << "the entries stay in memory";
}

}  // namespace
