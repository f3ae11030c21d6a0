// The erase run on the simulated writer and a fake clock: the medium check,
// both ways of erasing, a failure, the time-out, the estimate's floor and
// one working run per process.
#include "imgcore/optical/EraseRun.h"
#include "platform/optical/Drive.h"
#include "platform/optical/tests/OpticalTestRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>

using namespace platform;
using namespace optical_test;
using imgcore::CEraseRun;
using imgcore::EraseJob;
using imgcore::EraseStage;

namespace {

// Loads simulated discs and looks at their image files directly, so that a test can compare what
// the run reports with what is on the disc.
class EraseRunTest : public OpticalTest {
 protected:
  void Insert(const std::string& name, MediumKind kind, DWORD capacity, bool written) {
    LoadNewDisc(name, kind, capacity);
    if (!written) return;
    DiscInfo disc;
    ASSERT_EQ(DriveE().ReadDisc(name, disc), kOptOk);
    // A closed session and 600 blocks of 'x' make the disc a used one, whose old data can be
    // recognised after the erase.
    disc.sessions.push_back({32, 600});
    disc.state = DiscState::Closed;
    ASSERT_EQ(DriveE().WriteDisc(disc), kOptOk);
    int fd = ::open(DriveE().ImagePath(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string old(600 * 2048, 'x');
    EXPECT_EQ(::pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
    ::close(fd);
  }
  std::string Blocks(const std::string& name, DWORD first, DWORD count) {
    // Starts as zeros, so the part that a short read does not fill compares as empty blocks.
    std::string bytes(size_t(count) * 2048, '\0');
    int fd = ::open(DriveE().ImagePath(name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      // An emptied disc reads short: its blocks are zero.
      EXPECT_GE(::pread(fd, bytes.data(), bytes.size(), off_t(first) * 2048), 0);
      ::close(fd);
    }
    return bytes;
  }
  bool TrayOpen() {
    DriveState state;
    EXPECT_EQ(DriveE().ReadState(state), kOptOk);
    return state.trayOpen;
  }
  // Ticks on the fake clock until the run has ended, letting the worker
  // finish between ticks.
  CEraseRun::Tick TickToEnd(CEraseRun& run) {
    CEraseRun::Tick tick = CEraseRun::Tick::Nothing;
    for (int i = 0; i < 100 && run.Working(); ++i) {
      // Waiting for the worker first makes the next tick find it finished, so the test depends on
      // no real timing. The limit of 100 rounds keeps a run that never ends from hanging the test.
      EXPECT_TRUE(run.WaitForWork(std::chrono::seconds(30)));
      now += 1;
      tick = run.OnTick(now);
    }
    return tick;
  }
  // The fake clock, in seconds. It moves on from case to case within a test, as each run measures
  // from its own start.
  ULONGLONG now = 1000;
};

// Takes four media from the check to the plan, then tries the ready wait with a drive that
// recovers, one that stays busy and one without a disc.
TEST_F(EraseRunTest, CheckAndPlanFollowTheMedium) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  struct Case {
    const char* what;
    MediumKind kind;
    bool quick;
    imgcore::EraseMediumVerdict verdict;
    bool formatMode;
    DWORD blocks;
  } cases[] = {
      {"CD-RW is blanked", MediumKind::CdRw, true, imgcore::EraseMediumVerdict::Erasable, false, 333000},
      {"quick DVD+RW writes 1,024 blocks", MediumKind::DvdPlusRw, true, imgcore::EraseMediumVerdict::Erasable, true,
       1024},
      {"full DVD+RW writes the whole disc", MediumKind::DvdPlusRw, false, imgcore::EraseMediumVerdict::Erasable, true,
       50000},
      {"CD-R cannot be erased", MediumKind::CdR, true, imgcore::EraseMediumVerdict::NotErasable, false, 333000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The discs are left unwritten with a capacity of 50000, the figure that the full format case
    // expects as free plus used blocks.
    Insert("m" + std::to_string(n++), c.kind, 50000, false);
    const imgcore::EraseMediumCheck check = imgcore::CheckEraseMedium(*drive);
    EXPECT_EQ(check.verdict, c.verdict);
    const imgcore::ErasePlan plan = imgcore::PlanErase(check.toc, c.quick);
    EXPECT_EQ(plan.formatMode, c.formatMode);
    EXPECT_EQ(plan.blocksToWrite, c.blocks);
  }

  // A drive that answers busy is asked again on each call, then the busy
  // code stands; no disc is the drive's 1015.
  DriveFaults faults;
  // Three busy answers are fewer than the five tries allowed below, so the fourth question gets
  // through.
  faults.busy = 3;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  CEraseRun run({5, 4});
  run.BeginReadyWait();
  DWORD rc = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.AskReady(*drive, &rc), CEraseRun::Ready::Busy) << i;
  EXPECT_EQ(run.GetState(), CEraseRun::State::WaitingForDrive);
  EXPECT_EQ(run.AskReady(*drive, &rc), CEraseRun::Ready::Ready);
  EXPECT_EQ(run.GetState(), CEraseRun::State::Idle);
  faults.busy = 100;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  run.BeginReadyWait();
  // Starts at 1 to count the question that ends the loop: four Busy answers and the final one make
  // 5.
  int asks = 1;
  while (run.AskReady(*drive, &rc) == CEraseRun::Ready::Busy) ++asks;
  EXPECT_EQ(asks, 5);
  EXPECT_EQ(rc, kOptBusy);
  ASSERT_EQ(DriveE().SetFaults({}), kOptOk);
  // The open tray makes the drive answer that it has no disc.
  ASSERT_EQ(DriveE().SetTray(true), kOptOk);
  run.BeginReadyWait();
  // Fails on the first question, because only a busy answer is worth asking again.
  EXPECT_EQ(run.AskReady(*drive, &rc), CEraseRun::Ready::Failed);
  EXPECT_EQ(rc, kOptNoDisc);
  const imgcore::EraseMediumCheck none = imgcore::CheckEraseMedium(*drive);
  EXPECT_EQ(none.verdict, imgcore::EraseMediumVerdict::DriveError);
  EXPECT_EQ(none.rc, kOptNoDisc);
}

// Runs whole erases through Start and OnTick, with the real drive work against the simulated
// writer, and checks the result, the tray and the blocks on the disc.
TEST_F(EraseRunTest, BlanksOrWritesAndEndsOnTheTick) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  struct Case {
    const char* what;
    MediumKind kind;
    DWORD faultBlock;        // 0: none
    bool volumeAfterFailure;
    bool eject;
    bool erased;
    EraseStage stage;
    DWORD error;
    // Zero in both fault cases: blocks 500 and 1023 lie in the first write of 1024 blocks, which
    // counts only as a whole.
    DWORD blocksWritten;
    bool volumeWritten;
  } cases[] = {
      {"CD-RW blanked, tray left closed", MediumKind::CdRw, 0, false, false, true, EraseStage::None, 0, 0, false},
      {"CD-RW blanked and ejected", MediumKind::CdRw, 0, false, true, true, EraseStage::None, 0, 0, false},
      {"DVD+RW quick format", MediumKind::DvdPlusRw, 0, false, false, true, EraseStage::None, 0, 1024, true},
      {"a write fault stops the blocks", MediumKind::DvdPlusRw, 500, false, false, false, EraseStage::Write,
       kOptWriteError, 0, false},
      // The drive refuses the volume on the disc left blank; the first error stands.
      {"the volume tried after a fault", MediumKind::DvdPlusRw, 1023, true, false, false, EraseStage::Write,
       kOptWriteError, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "e" + std::to_string(n++);
    Insert(name, c.kind, 20000, true);
    DriveFaults faults;
    // Left at its default for a case without a fault, since 0 in the table means none and not
    // block 0.
    if (c.faultBlock) faults.writeBlock = c.faultBlock;
    ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
    const imgcore::EraseMediumCheck check = imgcore::CheckEraseMedium(*drive);
    ASSERT_EQ(check.verdict, imgcore::EraseMediumVerdict::Erasable);
    const imgcore::ErasePlan plan = imgcore::PlanErase(check.toc, true);
    EraseJob job;
    job.formatMode = plan.formatMode;
    job.blocksToWrite = plan.blocksToWrite;
    job.volumeAfterWriteFailure = c.volumeAfterFailure;
    job.ejectAfter = c.eject;
    job.volumeBlocks = 1024;

    CEraseRun run;
    // The estimate of 60 seconds is far above the few ticks used, so neither the time-out nor the
    // end of the bar comes into play.
    ASSERT_EQ(run.Start(*drive, job, 60, now), CEraseRun::StartResult::Started);
    EXPECT_TRUE(run.Working());
    EXPECT_FALSE(run.CanClose());  // no Cancel while the drive works
    // Refused even if the worker has already ended: the state stays Working until a tick collects
    // the result.
    EXPECT_EQ(run.Start(*drive, job, 60, now), CEraseRun::StartResult::AlreadyStarted);
    EXPECT_EQ(TickToEnd(run), CEraseRun::Tick::Finished);
    EXPECT_EQ(run.GetState(), c.erased ? CEraseRun::State::Succeeded : CEraseRun::State::Failed);
    EXPECT_TRUE(run.CanClose());  // after a failure too
    EXPECT_EQ(run.OnTick(now + 1), CEraseRun::Tick::Nothing);  // Finished comes once
    EXPECT_EQ(run.Result().erased, c.erased);
    EXPECT_EQ(run.Result().stage, c.stage);
    EXPECT_EQ(run.Result().error, c.error);
    EXPECT_EQ(run.BlocksWritten(), c.blocksWritten);
    EXPECT_EQ(TrayOpen(), c.eject && c.erased);
    if (c.eject) {
      // Closes the tray again, so that the next case finds the drive with its disc in place.
      ASSERT_EQ(drive->OpenTray(0), kOptOk);
    }
    const std::string blocks = Blocks(name, 0, 32);
    // Block 17 should hold the ISO 9660 set terminator, type 255 and "CD001", followed by the
    // volume's own text. The literal is split because C and E are hex digits and would be taken
    // into the escapes before them. The length of 20 is given because the text contains zero
    // bytes.
    EXPECT_EQ(blocks.substr(17 * 2048, 20) == std::string("\xff" "CD001\x01\x00" "EMPTY MEDIA\0", 20), c.volumeWritten);
    if (c.erased && !job.formatMode) {
      EXPECT_EQ(Disc(name).state, DiscState::Blank);
    }
    if (c.erased && job.formatMode) {
      // The 32 blocks read lie within the 600 filled with 'x', so any old block left among them
      // shows up.
      EXPECT_EQ(blocks.find('x'), std::string::npos) << "old data left on the disc";
    }
  }

  // A blanking the drive refuses reaches the run through the drive's
  // progress report, with the drive's code.
  Insert("once", MediumKind::CdR, 20000, false);
  // Called without a CEraseRun: a default job is a quick blanking, here of a write-once disc that
  // the drive refuses.
  const imgcore::EraseResult refused = imgcore::RunEraseJob(*drive, EraseJob{});
  EXPECT_FALSE(refused.erased);
  EXPECT_EQ(refused.stage, EraseStage::BlankProgress);
  EXPECT_EQ(refused.error, kOptIllegalRequest);
}

// Uses work that blocks on a promise, so the test decides when a worker ends and can hold a run
// past its time-out.
TEST_F(EraseRunTest, TimeOutFloorAndOneWorkingRun) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocked = [&](CDrive&, const EraseJob&, const std::atomic<bool>&) {
    // Ignores the stop flag, like drive work that cannot be interrupted; only the promise ends it.
    released.wait();
    return imgcore::EraseResult{true};
  };
  // Declared outside the block so that it outlives the first run and can start once that one has
  // gone.
  CEraseRun second;
  {
    CEraseRun first(imgcore::EraseRunOptions{100, 4}, blocked);
    // An estimate of 0 counts as 1 second: the bar never divides by zero.
    ASSERT_EQ(first.Start(*drive, {}, 0, now), CEraseRun::StartResult::Started);
    EXPECT_EQ(first.EstimateSeconds(), 1u);
    EXPECT_TRUE(CEraseRun::AnyRunWorking());
    EXPECT_EQ(second.Start(*drive, {}, 10, now), CEraseRun::StartResult::AnotherRunWorks);
    EXPECT_FALSE(second.Working());

    // The estimate is 1 and the factor 4, so 4 elapsed seconds are still within the limit and 5
    // are past it. From the second step on the text and bar stand still, as they stop at the
    // estimate.
    struct Step {
      ULONGLONG at;
      CEraseRun::Tick tick;
      const char16_t* remaining;
      int percent;
    } steps[] = {
        {now, CEraseRun::Tick::Progress, u"00:00:01", 0},
        {now + 1, CEraseRun::Tick::Progress, u"00:00:00", 100},
        {now + 4, CEraseRun::Tick::Progress, u"00:00:00", 100},  // four estimates are waited for
        {now + 5, CEraseRun::Tick::TimedOut, u"00:00:00", 100},
        {now + 6, CEraseRun::Tick::Nothing, u"00:00:00", 100},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.at - now);
      EXPECT_EQ(first.OnTick(s.at), s.tick);
      EXPECT_EQ(first.RemainingText(), CString(s.remaining));
      EXPECT_EQ(first.Percent(), s.percent);
    }
    EXPECT_EQ(first.GetState(), CEraseRun::State::TimedOut);
    EXPECT_TRUE(first.CanClose());
    // The timed-out run still holds the drive until its worker ended.
    EXPECT_EQ(second.Start(*drive, {}, 10, now), CEraseRun::StartResult::AnotherRunWorks);
    // The worker is still held by the promise, so even a short wait must run out.
    EXPECT_FALSE(first.WaitForWork(std::chrono::milliseconds(1)));
    // Has to come before the block ends: the destructor joins the worker, which would otherwise
    // wait for ever.
    release.set_value();
  }  // the first waits for its worker here
  EXPECT_FALSE(CEraseRun::AnyRunWorking());

  // The second starts now; a run without a time-out waits however long.
  ASSERT_EQ(second.Start(*drive, {}, 10, now), CEraseRun::StartResult::Started);
  ASSERT_TRUE(second.WaitForWork(std::chrono::seconds(30)));
  // Finished says that the work ended, not that it succeeded; the outcome on this drive is not
  // checked here.
  EXPECT_EQ(second.OnTick(now + 1), CEraseRun::Tick::Finished);
  // The promise and its future are declared before the run, so they are still there when its
  // destructor waits for the worker.
  std::promise<void> go;
  std::shared_future<void> went = go.get_future().share();
  CEraseRun patient(imgcore::EraseRunOptions{100, 0}, [&](CDrive&, const EraseJob&, const std::atomic<bool>&) {
    went.wait();
    return imgcore::EraseResult{true};
  });
  ASSERT_EQ(patient.Start(*drive, {}, 1, now), CEraseRun::StartResult::Started);
  // A thousand estimates later the tick still reports progress, because a factor of 0 turns the
  // time-out off.
  EXPECT_EQ(patient.OnTick(now + 1000), CEraseRun::Tick::Progress);
  go.set_value();
  EXPECT_TRUE(patient.WaitForWork(std::chrono::seconds(30)));
  // The result is still collected this late, since the run never left the Working state.
  EXPECT_EQ(patient.OnTick(now + 1001), CEraseRun::Tick::Finished);
}

}  // namespace
