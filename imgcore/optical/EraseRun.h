// One erase of a rewritable disc, without a toolkit: the medium check, the
// blocks to write, the drive work (the drive's own blanking, or empty
// blocks and then an empty ISO 9660 volume), and the run that carries it:
// the drive work goes to a worker thread of the run's own, and the owner's
// ticks (at a period the owner chooses) move the remaining time and the
// bar, see the end, and end a run that takes far longer than estimated.
// Only one run of the process works at a time; a run waits for its worker
// before it goes. Every text, question and answer stays with the owner.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/OpticalTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {
class CDrive;
}

namespace imgcore {

// What the medium check before an erase found.
enum class EraseMediumVerdict {
  Erasable,
  DriveError,         // busy or no disc: `rc` says which
  NoTableOfContents,  // the table of contents could not be read (`rc`)
  NotErasable,        // a write-once disc
};
struct EraseMediumCheck {
  EraseMediumVerdict verdict = EraseMediumVerdict::DriveError;
  DWORD rc = 0;
  platform::DISC_TOC_INFO toc{};
};
EraseMediumCheck CheckEraseMedium(platform::CDrive& drive);

// How much an erase writes: formatted media get their blocks written (1,024
// for a quick format, the whole disc for a full one), the others are blanked.
struct ErasePlan {
  bool formatMode = false;
  DWORD blocksToWrite = 0;
  DWORD secondSize = 0;  // for the estimate
};
ErasePlan PlanErase(const platform::DISC_TOC_INFO& toc, bool quick);

// The drive work of one erase.
struct EraseJob {
  bool formatMode = false;
  bool quick = true;
  BYTE blankSpeed = 1;
  BYTE blankMinutes = 0;
  DWORD blocksToWrite = 0;
  BYTE writeSpeed = 255;     // of the raw and the random writing
  DWORD volumeBlocks = 32;   // blocks written for the empty volume (at most 1,024)
  // The empty volume is still written after the empty blocks failed.
  bool volumeAfterWriteFailure = false;
  // After blanking, the drive is asked until it answers (every `readyPollMs`);
  // else it is asked once.
  bool askUntilReady = false;
  DWORD readyPollMs = 500;
  bool ejectAfter = false;
  std::time_t volumeTime = 0;  // 0: the time of writing
};

// Where a failed erase stopped.
enum class EraseStage { None, Open, Memory, Start, Write, Close, Volume, Blank, BlankProgress, Verify };
struct EraseResult {
  bool erased = false;
  DWORD error = 0;  // the drive's code, 0 when it gave none
  EraseStage stage = EraseStage::None;
  UINT message = 0;  // an owner's own text id, when its work gives one
  DWORD blocksWritten = 0;
};

// The drive work on the caller's thread. `stop` ends a wait for the drive.
EraseResult RunEraseJob(platform::CDrive& drive, const EraseJob& job, const std::atomic<bool>* stop = nullptr);

// "HH:MM:SS" of a count of seconds.
CString EraseClockText(DWORD seconds);

struct EraseRunOptions {
  int readyTries = 100;     // busy answers asked again, then the busy code stands
  DWORD timeoutFactor = 4;  // past this many estimates the run ends; 0: never
};

class CEraseRun {
 public:
  using Work = std::function<EraseResult(platform::CDrive&, const EraseJob&, const std::atomic<bool>& stop)>;
  using Options = EraseRunOptions;
  enum class State { Idle, WaitingForDrive, Working, Succeeded, Failed, TimedOut };
  enum class Ready { Busy, Ready, Failed };
  enum class StartResult { Started, AnotherRunWorks, AlreadyStarted };
  enum class Tick { Nothing, Progress, Finished, TimedOut };

  // `work` replaces the drive work (RunEraseJob), for an owner's own.
  explicit CEraseRun(Options options = {}, Work work = {});
  // Signals a waiting worker to stop and waits for it.
  ~CEraseRun();
  CEraseRun(const CEraseRun&) = delete;
  CEraseRun& operator=(const CEraseRun&) = delete;

  // The wait for a drive that answers busy: one question per call (a tick),
  // busy up to `readyTries` times. `rc` gets the drive's answer.
  void BeginReadyWait();
  Ready AskReady(platform::CDrive& drive, DWORD* rc = nullptr);
  void EndReadyWait();

  // Starts the drive work on the worker. `estimateSeconds` counts as at least 1.
  StartResult Start(platform::CDrive& drive, const EraseJob& job, DWORD estimateSeconds, ULONGLONG now);
  // The remaining time and the bar at `now`, while working.
  void UpdateProgress(ULONGLONG now);
  // One tick: Finished (once) when the work ended, TimedOut (once) past the
  // time-out; else the progress moves.
  Tick OnTick(ULONGLONG now);
  // Waits (at most `limit`) until the worker ended; true when it has.
  bool WaitForWork(std::chrono::milliseconds limit);
  // Asks a waiting worker to stop waiting for the drive.
  void RequestStop() { m_stop = true; }

  State GetState() const { return m_state; }
  bool Working() const { return m_state == State::Working; }
  // Close and Cancel: everything but a working run (after a failure too).
  bool CanClose() const { return m_state != State::Working; }
  const EraseResult& Result() const { return m_result; }
  DWORD EstimateSeconds() const { return m_estimate; }
  const CString& RemainingText() const { return m_remaining; }
  int Percent() const { return m_percent; }
  // Elapsed time has moved past 0 at least once (the prompt program's bar).
  bool ProgressMoved() const { return m_moved; }
  DWORD BlocksWritten() const { return m_result.blocksWritten; }
  // A run of this process works (for tests and a second owner).
  static bool AnyRunWorking();

 private:
  void Join();

  Options m_options;
  Work m_work;
  State m_state = State::Idle;
  int m_readyAsks = 0;
  ULONGLONG m_start = 0;
  DWORD m_estimate = 1;
  CString m_remaining = u"00:00:00";
  int m_percent = 0;
  bool m_moved = false;
  bool m_ownsSlot = false;
  std::thread m_worker;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_finished = false;      // under m_mutex
  EraseResult m_workResult;     // written by the worker before m_finished
  EraseResult m_result;
};

}  // namespace imgcore
