/*
 * Checks a medium, plans how much to write, and erases it by the drive's own blanking or by zero
 * blocks followed by an empty volume. RunEraseJob does this on the calling thread; CEraseRun by
 * default carries the same work to a worker thread. The worker publishes its result under m_mutex,
 * and the owner's OnTick picks it up, joins the thread and settles the state. A process-wide flag
 * admits one working CEraseRun, and a locked pointer leads the blanking callback to the progress
 * record of the blanking that set it.
 */
#include "imgcore/optical/EraseRun.h"

#include "imgcore/optical/ErasableMedium.h"
#include "platform/optical/Drive.h"
#include "platform/optical/EmptyIsoVolume.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace imgcore {
namespace {

constexpr DWORD kEraseBufferBytes = 2u << 20;  // 1,024 blocks
constexpr DWORD kEraseBlocksPerWrite = 1024;

// One working run per process: the drive work of two at once would share
// the drive lock, and the progress of neither would mean anything.
std::atomic<bool> g_eraseRunWorking{false};

// The blanking callback carries no context: the blanking under way tells
// where its progress goes.
struct BlankProgress {
  std::atomic<bool> failed{false};
  std::atomic<DWORD> error{0};
};
// Guards the pointer below and the use of what it points to: Blank clears it under this lock
// before its local record goes away, so a late callback finds null.
std::mutex g_blankMutex;
BlankProgress* g_blankProgress = nullptr;

void OnEraseBlankProgress(platform::SRB_ExecSCSICmd* request) {
  std::lock_guard<std::mutex> lock(g_blankMutex);
  if (!g_blankProgress || !request || request->status != platform::kSrbError) return;
  // The exchange lets the first error through and drops later ones, so the code reported is that
  // of the original failure.
  if (!g_blankProgress->failed.exchange(true)) g_blankProgress->error = request->errorCode;
}

// Waits up to `ms`, returning early once `stop` is set.
void EraseWaitFor(DWORD ms, const std::atomic<bool>* stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Sleeps in slices of at most 20 ms, so a stop during a 500 ms wait is noticed after about one
  // slice instead of at the end.
  while (!(stop && *stop)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

EraseResult WriteEmptyBlocksAndVolume(platform::CDrive& drive, const EraseJob& job) {
  EraseResult result;
  // The trailing parentheses zero the buffer, which the empty blocks and later the volume are
  // written from. nothrow turns a lack of memory into a result with its own stage.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kEraseBufferBytes]());
  if (!buffer) return {false, platform::kOptNoMemory, EraseStage::Memory};
  auto* ex = dynamic_cast<platform::CDriveEx*>(&drive);
  if (!ex) return {false, platform::kOptWrongWritingMethod, EraseStage::Start};
  DWORD rc = ex->CreateCD(0, job.writeSpeed, 0, 1, job.blocksToWrite, 0, 1, nullptr, nullptr,
                          reinterpret_cast<void*>(-1), nullptr, 0, 0);
  if (rc == platform::kOptOk)
    rc = ex->CreateSession(10, 1, 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 1);
  if (rc == platform::kOptOk) rc = ex->CreateTrack(0, 1, 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0);
  // Each step above runs only if the one before it succeeded, so rc holds the first refusal. With
  // rc set, the loop is skipped and the closing branch for failures runs.
  if (rc != platform::kOptOk) result = {false, rc, EraseStage::Start};
  // Any write error ends the empty blocks: a block that could not be
  // written leaves the disc unerased.
  while (rc == platform::kOptOk && result.blocksWritten < job.blocksToWrite) {
    // The last write takes what is left: 2500 blocks go out as 1024, 1024 and 452.
    const DWORD n = std::min(job.blocksToWrite - result.blocksWritten, kEraseBlocksPerWrite);
    rc = ex->WriteCDEmptySectors(buffer.get(), kEraseBufferBytes, n, 2048, 0);
    if (rc != platform::kOptOk) {
      result.error = rc;
      result.stage = EraseStage::Write;
      break;
    }
    // Counted after the write succeeded, so a fault anywhere in the second chunk reports 1024
    // blocks.
    result.blocksWritten += n;
  }
  if (rc == platform::kOptOk) {
    rc = ex->CloseTrack();
    if (rc == platform::kOptOk) rc = ex->CloseSession();
    if (rc == platform::kOptOk) rc = ex->CloseCD();
    // The count is read into the new value before the assignment, so it survives; the 0 before it
    // is the message.
    if (rc != platform::kOptOk) result = {false, rc, EraseStage::Close, 0, result.blocksWritten};
  } else {
    // A failed write still ends the raw writing (nothing when it never
    // began), else the drive refuses every later erase as busy.
    ex->CloseTrack();
    ex->CloseSession();
    ex->CloseCD();
  }
  // rc may also come from a failed start or close, so the flag lets the volume be tried after
  // those too.
  if (rc != platform::kOptOk && !job.volumeAfterWriteFailure) return result;

  std::memset(buffer.get(), 0, 64 * 1024);
  BuildEmptyIsoFileSystem(buffer.get(), job.volumeTime ? job.volumeTime : std::time(nullptr));
  // Keeps the count between 32 blocks, the 64 KiB cleared above, and the 1024 that the buffer
  // holds: 0 becomes 32 and 5000 becomes 1024.
  const DWORD blocks = std::min<DWORD>(std::max<DWORD>(job.volumeBlocks, 32), kEraseBufferBytes / 2048);
  DWORD written = drive.RandomOpen(job.writeSpeed, reinterpret_cast<void*>(-1));
  if (written == platform::kOptOk) written = drive.RandomWrite(0, buffer.get(), blocks, 2048, 0, nullptr);
  // A close that fails may leave the volume unwritten.
  const DWORD closed = drive.RandomClose();
  if (written == platform::kOptOk) written = closed;
  // An earlier failure keeps its stage and code; a volume error is recorded only when nothing
  // failed before it.
  if (written != platform::kOptOk && result.stage == EraseStage::None)
    result = {false, written, EraseStage::Volume, 0, result.blocksWritten};
  // A volume that succeeds after failed blocks does not make the disc erased, because the stage is
  // still set.
  result.erased = result.stage == EraseStage::None;
  return result;
}

EraseResult Blank(platform::CDrive& drive, const EraseJob& job, const std::atomic<bool>* stop) {
  BlankProgress progress;
  {
    // A second blanking at once (outside a run) keeps the first one's receiver.
    std::lock_guard<std::mutex> lock(g_blankMutex);
    if (!g_blankProgress) g_blankProgress = &progress;
  }
  const DWORD rc = drive.Blank(job.quick ? 1 : 0, 0, job.blankSpeed, job.blankMinutes, &OnEraseBlankProgress);
  {
    std::lock_guard<std::mutex> lock(g_blankMutex);
    // Only the call that installed its record removes it; another blanking at the same time must
    // not cut off the first one's reports.
    if (g_blankProgress == &progress) g_blankProgress = nullptr;
  }
  // An error reported by the callback comes before the return code, so its own code and stage
  // reach the owner even if the call itself returned success.
  if (progress.failed) return {false, progress.error.load(), EraseStage::BlankProgress};
  if (rc != platform::kOptOk) return {false, rc, EraseStage::Blank};
  // The drive is ready again once the blanking ended: the disc must be blank then.
  for (;;) {
    platform::MMC_DISC_INFO disc{};
    if (drive.TestUnitReady(0) == platform::kOptOk && drive.ReadDiscInfo(&disc) == platform::kOptOk) {
      // Any state but blank fails at once with error 0, since the drive answered and gave no error
      // code. Only a drive that is not ready, or cannot be read, leads to another question.
      if ((disc.status & platform::kDiscStatusMask) != 0) return {false, 0, EraseStage::Verify};
      return {true};
    }
    if (!job.askUntilReady || (stop && *stop)) return {false, 0, EraseStage::Verify};
    EraseWaitFor(job.readyPollMs, stop);
  }
}

}  // namespace

EraseMediumCheck CheckEraseMedium(platform::CDrive& drive) {
  EraseMediumCheck check;
  // rc is kept in every case, so the owner can tell busy from no disc, which share one verdict.
  check.rc = drive.GetDiscTocInfo(&check.toc);
  if (check.rc == platform::kOptBusy || check.rc == platform::kOptNoDisc)
    check.verdict = EraseMediumVerdict::DriveError;
  else if (check.rc != platform::kOptOk)
    check.verdict = EraseMediumVerdict::NoTableOfContents;
  else if (!(check.toc.discStatus & platform::kDiscStatusErasable))
    check.verdict = EraseMediumVerdict::NotErasable;
  else
    check.verdict = EraseMediumVerdict::Erasable;
  return check;
}

ErasePlan PlanErase(const platform::DISC_TOC_INFO& toc, bool quick) {
  ErasePlan plan;
  plan.formatMode = IsFormatMedium(toc.mediumType);
  plan.blocksToWrite = 333000;
  // Holds for blanked media; the format branch overwrites both sizes. A full format with 10000
  // used and 40000 free blocks writes 50000.
  plan.secondSize = toc.freeBlocks < 333000 ? toc.usedBlocks : 0;
  if (plan.formatMode) {
    plan.secondSize = toc.usedBlocks;
    plan.blocksToWrite = quick ? 1024 : toc.freeBlocks + toc.usedBlocks;
  }
  return plan;
}

EraseResult RunEraseJob(platform::CDrive& drive, const EraseJob& job, const std::atomic<bool>* stop) {
  // A failed open returns before CloseDevice, which pairs with a successful open. The tray is
  // opened after the device is closed, and only for an erased disc.
  if (const DWORD rc = drive.OpenDevice(); rc != platform::kOptOk) return {false, rc, EraseStage::Open};
  EraseResult result = job.formatMode ? WriteEmptyBlocksAndVolume(drive, job) : Blank(drive, job, stop);
  drive.CloseDevice();
  if (result.erased && job.ejectAfter) drive.OpenTray(1);
  return result;
}

CString EraseClockText(DWORD seconds) {
  CString text;
  // Hours are not wrapped at a day: 3725 seconds give 01:02:05 and 90000 give 25:00:00.
  text.Format(u"%02u:%02u:%02u", unsigned(seconds / 3600), unsigned(seconds / 60 % 60), unsigned(seconds % 60));
  return text;
}

CEraseRun::CEraseRun(Options options, Work work) : m_options(options), m_work(std::move(work)) {
  if (!m_work)
    m_work = [](platform::CDrive& drive, const EraseJob& job, const std::atomic<bool>& stop) {
      return RunEraseJob(drive, job, &stop);
    };
}

CEraseRun::~CEraseRun() {
  // The stop only shortens the wait for readiness after blanking; a write or blanking under way
  // runs to its end, and the destructor blocks that long. Destroying a joinable std::thread would
  // end the process.
  m_stop = true;
  Join();
}

bool CEraseRun::AnyRunWorking() { return g_eraseRunWorking.load(); }

void CEraseRun::Join() {
  if (m_worker.joinable()) m_worker.join();
  // The slot is released after the join, so no other run can start while this worker still uses
  // the drive.
  if (m_ownsSlot) {
    g_eraseRunWorking = false;
    m_ownsSlot = false;
  }
}

void CEraseRun::BeginReadyWait() {
  if (m_state == State::Working) return;
  m_state = State::WaitingForDrive;
  m_readyAsks = 0;
}

CEraseRun::Ready CEraseRun::AskReady(platform::CDrive& drive, DWORD* rc) {
  const DWORD answer = drive.TestUnitReady(0);
  if (rc) *rc = answer;
  ++m_readyAsks;
  // The count includes this question: with readyTries at 5, four busy answers return Busy and the
  // fifth returns Failed with the busy code in rc.
  if (answer == platform::kOptBusy && m_readyAsks < m_options.readyTries) return Ready::Busy;
  EndReadyWait();
  return answer == platform::kOptOk ? Ready::Ready : Ready::Failed;
}

void CEraseRun::EndReadyWait() {
  if (m_state == State::WaitingForDrive) m_state = State::Idle;
  m_readyAsks = 0;
}

CEraseRun::StartResult CEraseRun::Start(platform::CDrive& drive, const EraseJob& job, DWORD estimateSeconds,
                                        ULONGLONG now) {
  // A timed-out run still has its worker and cannot start again; a finished one was joined by
  // OnTick and can.
  if (m_state == State::Working || m_worker.joinable()) return StartResult::AlreadyStarted;
  bool expected = false;
  // Test and set are one atomic step, so of two runs starting together only one gets the slot.
  if (!g_eraseRunWorking.compare_exchange_strong(expected, true)) return StartResult::AnotherRunWorks;
  m_ownsSlot = true;
  m_state = State::Working;
  m_estimate = std::max<DWORD>(estimateSeconds, 1);
  m_start = now;
  m_percent = 0;
  m_moved = false;
  m_result = {};
  m_stop = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = false;
  }
  platform::CDrive* d = &drive;
  // The job is copied, but the drive and this run are held by pointer: the drive must outlive the
  // worker, which the destructor waits for.
  m_worker = std::thread([this, d, job] {
    EraseResult result = m_work(*d, job, m_stop);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workResult = result;
    m_finished = true;
    m_ended.notify_all();
  });
  return StartResult::Started;
}

void CEraseRun::UpdateProgress(ULONGLONG now) {
  if (m_state != State::Working) return;
  // `now` is in seconds, as the estimate is. With an estimate of 60 and 45 elapsed, the text is
  // 00:00:15 and the bar 75; past the estimate both keep their last values.
  const DWORD elapsed = now > m_start ? DWORD(now - m_start) : 0;
  if (elapsed > m_estimate) return;
  m_remaining = EraseClockText(m_estimate - elapsed);
  m_percent = int(uint64_t(elapsed) * 100 / m_estimate);
  if (elapsed != 0) m_moved = true;
}

CEraseRun::Tick CEraseRun::OnTick(ULONGLONG now) {
  if (m_state != State::Working) return Tick::Nothing;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    finished = m_finished;
  }
  // Looked at before the time-out, so work that ended late still gives its real result. After the
  // join the worker is gone, and m_workResult can be read without the lock.
  if (finished) {
    Join();
    m_result = m_workResult;
    m_state = m_result.erased ? State::Succeeded : State::Failed;
    return Tick::Finished;
  }
  const DWORD elapsed = now > m_start ? DWORD(now - m_start) : 0;
  // The 64-bit product cannot overflow. An estimate of 60 with factor 4 still waits at 240 seconds
  // and times out at 241.
  if (m_options.timeoutFactor != 0 && uint64_t(elapsed) > uint64_t(m_options.timeoutFactor) * m_estimate) {
    // The drive never finished: the run ends; its worker is waited for when
    // the run goes, and holds the process's run until then.
    m_state = State::TimedOut;
    m_stop = true;
    return Tick::TimedOut;
  }
  UpdateProgress(now);
  return Tick::Progress;
}

bool CEraseRun::WaitForWork(std::chrono::milliseconds limit) {
  if (!m_worker.joinable()) return true;
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate covers work that ended before the wait began. The state does not change here:
  // the run stays Working until OnTick sees the end.
  return m_ended.wait_for(lock, limit, [&] { return m_finished; });
}

}  // namespace imgcore
