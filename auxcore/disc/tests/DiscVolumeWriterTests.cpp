// The disc volume writer against the simulated drive, below the job: the
// bounded retry of a session opening that answers 416, and the stop before a
// 256th volume. The questions go to nobody (no prompt program beside the
// tests), so every question answers -1.
#include "auxcore/disc/DiscJobContext.h"
#include "auxcore/disc/DiscVolumeWriter.h"
#include "auxcore/disc/DiscBackupCompletion.h"
#include "auxcore/disc/DiscDataSink.h"

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "common/Crc32.h"
#include "common/JobLog.h"
#include "common/LogLock.h"
#include "platform/files/FileHandle.h"
#include "platform/optical/tests/OpticalTestRoot.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class DiscVolumeWriterTest : public optical_test::OpticalTest {
 protected:
  void SetUp() override {
    OpticalTest::SetUp();
    fs::create_directories(m_root + "/srv/c/reports");
    m_job.base.Log().Open(&m_lock,
                          platform::CreateFileW(u"C:\\reports\\log", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                CREATE_ALWAYS, 0),
                          7);
    m_job.discLabel = u"Daily";
    m_job.requestedVolumeName = u"Daily.QBF";
    m_job.driveLetter = u'E';
    m_job.writeMode = kDiscModeAppend;
  }
  void TearDown() override {
    m_writer.AbandonSession();
    m_job.base.Log().Close();
    OpticalTest::TearDown();
  }
  void SetSessionBusy(DWORD times) {
    DriveFaults faults;
    faults.sessionBusy = times;
    ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  }
  DriveState State() {
    DriveState state;
    EXPECT_EQ(DriveE().ReadState(state), kOptOk);
    return state;
  }
  std::string LogText() { return keepline::testing::ReadWholeFile(m_root + "/srv/c/reports/log"); }
  // The job's own writer on E:, its report files and its sink, as the set-up leaves them.
  CDiscVolumeWriter& JobWriter() {
    m_job.writer = std::make_unique<CDiscVolumeWriter>(m_job);
    m_job.writer->SetDrive(WriterE());
    for (auto [file, name] : {std::pair{&m_job.StatusFile(), u"C:\\reports\\status"},
                              std::pair{&m_job.ReportFile(), u"C:\\reports\\report"}}) {
      *file = platform::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
      EXPECT_TRUE(file->IsValid());
    }
    m_job.reportsOpen = true;
    m_job.sink = DiscSinkState{};
    m_job.sink.mode = 1;
    m_job.sink.writer = m_job.writer.get();
    return *m_job.writer;
  }
  static bool Has(const std::string& log, const char* line) {
    return log.find(keepline::testing::Utf16LeFromAscii(line)) != std::string::npos;
  }

  CLogLock m_lock;
  CDiscJobContext m_job;
  CDiscVolumeWriter m_writer{m_job};
};

// 416 is asked again at once, twenty times; the next one is a drive that
// cannot tell its medium: the tray opens and the user is asked (text 293).
TEST_F(DiscVolumeWriterTest, A416AnswerIsRetriedTwentyTimesThenAsked) {
  LoadNewDisc("disc1", MediumKind::CdR, 40000);
  m_writer.SetDrive(WriterE());
  ASSERT_NE(m_writer.Drive(), nullptr);

  SetSessionBusy(kDiscBusyRetries);
  CString created;
  EXPECT_EQ(m_writer.OpenFirstDiscVolume(u"Daily.QBF", &created, 1, 0, true), 0);
  EXPECT_TRUE(m_writer.SessionOpen());
  EXPECT_EQ(created, CString(u"Daily.QBF"));
  EXPECT_FALSE(State().trayOpen) << "nobody was asked";
  EXPECT_EQ(State().faults.sessionBusy, 0u);
  m_writer.AbandonSession();

  SetSessionBusy(kDiscBusyRetries + 1);
  EXPECT_EQ(m_writer.OpenFirstDiscVolume(u"Daily.QBF", &created, 1, 0, true), kDiscResultCancelled);
  EXPECT_FALSE(m_writer.SessionOpen());
  EXPECT_TRUE(State().trayOpen) << "the user was asked with the tray open";
  EXPECT_EQ(State().faults.sessionBusy, 0u) << "one opening per answer 416, none after the question";
}

// A volume number is one byte: the change from the 255th volume stops with
// 1122 and leaves the open volume, its entry and the disc as they were; the
// change from the 254th still makes the 255th.
TEST_F(DiscVolumeWriterTest, TheChangeAfterTheTwoHundredAndFiftyFifthVolumeStops) {
  LoadNewDisc("disc1", MediumKind::DvdPlusR, 200000);
  m_writer.SetDrive(WriterE());
  ASSERT_NE(m_writer.Drive(), nullptr);
  CString created;
  ASSERT_EQ(m_writer.OpenFirstDiscVolume(u"Daily.QBF", &created, 1, 0, true), 0);
  ASSERT_EQ(m_writer.WriteData("data", 4), 0u);

  CCatalogEntry entry;
  entry.SetFlags(CCatalogEntry::kFlagData);
  entry.SetVolumeNumber(255);
  entry.SetStoredSize(7);
  DiscSinkState state;
  state.mode = 1;
  state.writer = &m_writer;
  state.entry = &entry;
  state.entryDataCounter = 4;
  state.volumeNumber = kDiscMaxVolumes;
  m_job.volumeNumber = kDiscMaxVolumes;
  EXPECT_EQ(m_writer.ChangeDiscVolume(&state), kDiscResultTooManyVolumes);
  EXPECT_TRUE(Has(LogText(), "The set needs more than 255 volumes!"));
  EXPECT_EQ(state.volumeNumber, kDiscMaxVolumes);
  EXPECT_EQ(entry.GetStoredSize(), 7u) << "the entry is not closed into the volume";
  EXPECT_TRUE(m_writer.VolumeNames().empty());
  EXPECT_FALSE(m_writer.Spanned());
  EXPECT_TRUE(m_writer.SessionOpen());
  EXPECT_EQ(m_writer.CurrentFileSize(), 4u) << "no trailer was written";
  EXPECT_TRUE(Disc("disc1").sessions.empty()) << "nothing was burned";

  // Through the sink's write step the same: the result is kept in the state.
  DWORD length = 4;
  state.roomLeft = 0;
  EXPECT_EQ(WriteDiscVolumeData(reinterpret_cast<const BYTE*>("more"), &length, &state), kDiscResultTooManyVolumes);
  EXPECT_EQ(state.result, kDiscResultTooManyVolumes);
  EXPECT_EQ(m_writer.CurrentFileSize(), 4u) << "the buffer was not written past the stop";

  state.entry = nullptr;
  state.volumeNumber = kDiscMaxVolumes - 1;
  m_job.volumeNumber = kDiscMaxVolumes - 1;
  ASSERT_EQ(m_writer.ChangeDiscVolume(&state), 0);
  EXPECT_EQ(state.volumeNumber, kDiscMaxVolumes);
  ASSERT_EQ(m_writer.VolumeNames().size(), 1u);
  EXPECT_EQ(m_writer.VolumeNames()[0], CString(u"Daily_254.QBF"));
  EXPECT_TRUE(m_writer.SessionOpen()) << "the 255th volume opened in the same session";
}

// The same stop at the job's level: the sink writes the fatal-error line,
// the job ends with it and the error end, and the open session with the
// run's volume is dropped, so the disc gets nothing of the run.
TEST_F(DiscVolumeWriterTest, AJobThatNeedsA256thVolumeEndsWithTheFatalErrorAndBurnsNothing) {
  LoadNewDisc("disc1", MediumKind::DvdPlusR, 200000);
  CDiscVolumeWriter& writer = JobWriter();
  ASSERT_NE(writer.Drive(), nullptr);
  CString created;
  ASSERT_EQ(writer.OpenFirstDiscVolume(u"Daily.QBF", &created, 1, 0, true), 0);
  m_job.volumeNumber = kDiscMaxVolumes;

  WIN32_FIND_DATAW file{};
  file.nFileSizeLow = 8;
  std::copy_n(u"a.bin", 6, file.cFileName);
  ASSERT_EQ(AddDiscCatalogEntry(&m_job.sink, &m_job, &file, u"a.bin", kEntryKindFile), 0);
  // Nothing is left of the volume's room: the block asks for the next volume.
  EXPECT_EQ(WriteDiscDataBlock(&m_job.sink, &m_job, reinterpret_cast<const BYTE*>("8 bytes!"), 8, kBlockLast),
            kDiscResultTooManyVolumes);
  m_job.base.result = kDiscResultTooManyVolumes;
  EXPECT_EQ(FinishDiscBackup(&m_job.sink, &m_job), kDiscResultTooManyVolumes);

  const std::string status = keepline::testing::ReadWholeFile(m_root + "/srv/c/reports/status");
  EXPECT_TRUE(Has(status, "KPL122; Fatal Error!\r\nKPL122; Fatal Error!\r\nKPL100; Error end: "));
  EXPECT_FALSE(Has(status, "KPL040"));
  EXPECT_TRUE(Has(LogText(), "The set needs more than 255 volumes!"));
  EXPECT_FALSE(writer.SessionOpen());
  EXPECT_TRUE(Disc("disc1").sessions.empty()) << "the run's volume was never burned";
  EXPECT_TRUE(m_job.Engine().Entries().IsEmpty());
}

// A catalog of many entries leaves memory for the job's working folder: the
// job never holds more than the threshold, and every entry is still in the
// trailers (the map catalog is the last one's copy), read back by the
// verification of both volumes, and counted in the totals.
TEST_F(DiscVolumeWriterTest, ACatalogOfManyEntriesKeepsFewInMemoryAndEveryOneInTheSet) {
  LoadNewDisc("disc1", MediumKind::DvdPlusR, 200000);
  fs::create_directories(m_root + "/srv/c/reports/temp");
  CDiscVolumeWriter& writer = JobWriter();
  ASSERT_NE(writer.Drive(), nullptr);
  constexpr size_t kThreshold = 16;
  constexpr int kFiles = 120;
  constexpr DWORD kFileBytes = 1500;
  writer.SetSpillThreshold(kThreshold);
  m_job.tempFolder = u"C:\\reports\\temp\\";
  m_job.mapPath = u"C:\\reports\\Daily_map.QBS";
  m_job.verify = true;
  m_job.base.description = u"Daily.QBF on 1/2/2026 at 3:04:05 AM";
  CString created;
  ASSERT_EQ(writer.OpenFirstDiscVolume(u"Daily.QBF", &created, 0, 0, true), 0);
  // Room for about half the files in the first volume; the second takes the rest.
  m_job.freeOnDisc = kDiscTrailerReserve + 100000;

  size_t mostInMemory = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string data(kFileBytes, static_cast<char>('a' + i % 26));
    WIN32_FIND_DATAW file{};
    file.nFileSizeLow = kFileBytes;
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i / 100)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + i / 10 % 10)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u".bin";
    std::copy(name.begin(), name.end(), file.cFileName);
    ASSERT_EQ(AddDiscCatalogEntry(&m_job.sink, &m_job, &file, CString(name.c_str()), kEntryKindFile), 0) << i;
    mostInMemory = std::max(mostInMemory, static_cast<size_t>(m_job.Engine().Entries().GetCount()));
    m_job.base.crc = Crc32Update(0, data.data(), data.size());
    ASSERT_EQ(WriteDiscDataBlock(&m_job.sink, &m_job, reinterpret_cast<const BYTE*>(data.data()), kFileBytes,
                                 kBlockData | kBlockLast | kBlockChecksum),
              0)
        << i;
  }
  EXPECT_LE(mostInMemory, kThreshold + 1);
  EXPECT_GE(writer.SpilledCount(), static_cast<size_t>(kFiles) - kThreshold);
  ASSERT_EQ(m_job.volumeNumber, 2u) << "one volume change among the files";
  EXPECT_EQ(writer.StoredTotal(), static_cast<QWORD>(kFiles) * kFileBytes);

  EXPECT_EQ(FinishDiscBackup(&m_job.sink, &m_job), 0);
  const std::string status = keepline::testing::ReadWholeFile(m_root + "/srv/c/reports/status");
  EXPECT_TRUE(Has(status, "KPL040; Backup Job Ended: "));
  EXPECT_FALSE(Has(status, "KPL135"));
  EXPECT_TRUE(Has(status, ("KPL030; Total bytes after backup: " + std::to_string(kFiles * kFileBytes) + "\r\n").c_str()));
  const std::string report = keepline::testing::ReadWholeFile(m_root + "/srv/c/reports/report");
  size_t verifications = 0;
  for (size_t at = report.find(keepline::testing::Utf16LeFromAscii("KPL133")); at != std::string::npos;
       at = report.find(keepline::testing::Utf16LeFromAscii("KPL133"), at + 1)) {
    ++verifications;
  }
  EXPECT_EQ(verifications, 2u);
  EXPECT_TRUE(fs::is_empty(m_root + "/srv/c/reports/temp")) << "the spill file keeps no name";

  CSetFile map;
  ASSERT_TRUE(map.Open(u"C:\\reports\\Daily_map.QBF", CSetFile::Mode::kRead));
  VolumeTrailer trailer;
  ASSERT_EQ(ReadVolumeTrailer(map, &trailer), 0);
  std::set<std::u16string> paths;
  QWORD stored = 0;
  for (const TrailerRecord& r : trailer.records) {
    paths.insert(r.path.str());
    stored += r.block.header.storedSize;
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles));
  EXPECT_GE(trailer.records.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(stored, static_cast<QWORD>(kFiles) * kFileBytes);
  EXPECT_TRUE(m_job.Engine().Entries().IsEmpty());
}

}  // namespace
