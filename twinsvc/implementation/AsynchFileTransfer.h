// Copies of files into a job's destination, on the dispatcher's
// asynchronous I/O: 64 KiB reads, each followed by a write of the data
// (plain) or of its deflated form (gzip: one RFC 1952 member written by us,
// 10 header bytes, raw deflate, CRC-32 and size), one I/O outstanding per
// transfer, every step started by the completion of the one before on the
// dispatcher thread, so the dispatcher never blocks on a file. Even the
// opening of both files is a request of the I/O threads (and a small plain
// file is copied and closed by that same request), so that a pass of many
// small files keeps both the dispatcher and the I/O threads busy; the
// rename into place stays on the dispatcher, ordered with the deletes and
// renames of the job's changes. A copy is written
// under a temporary name beside its place and renamed over the old copy
// only when whole, with the source's times (and, plain, its attributes):
// a copy that fails or is abandoned leaves the old copy as it was and no
// temporary file. A busy destination is retried on a timer a bounded
// number of times. The Transfer_Manager runs at most 8 transfers at once
// and queues the rest, first in first out; its lists are guarded by its
// lock, a transfer's own fields are touched only on the dispatcher thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/DestinationRoot.h"

#include <zlib.h>

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace twinsvc {

// Runs `call` on the dispatcher thread (at once when already on it).
void run_on_dispatcher(Completion_Port_Dispatcher& dispatcher, std::function<void()> call);

class Asynch_File_Transfer_T : public Timer_Handler {
 public:
  static constexpr DWORD kBufferSize = 65536;
  static constexpr DWORD kOutputSize = 16384;

  enum State : int {
    kIdle = 0,
    kWaitingRetry = 1,
    kOpening = 2,  // the I/O threads open the files
    kReading = 3,
    kWritingData = 4,
    kRestart = 5,
    kEndOfSource = 6,
    kFinishing = 7,
    kWritingHeader = 8,
    kWritingTrailer = 9,
    kCancelled = 10,
  };

  Asynch_File_Transfer_T(bool compressed, Completion_Port_Dispatcher& dispatcher);
  ~Asynch_File_Transfer_T() override;
  Asynch_File_Transfer_T(const Asynch_File_Transfer_T&) = delete;
  Asynch_File_Transfer_T& operator=(const Asynch_File_Transfer_T&) = delete;

  // Dispatcher thread. 0 when the copy is under way (the files are opened
  // by the I/O threads: a failure to open ends the copy, as any failure
  // does, through on_progress and on_finished), -1 with the last error when
  // it could not begin.
  virtual int start();
  // finish false: marks the copy cancelled; its next completion or timer
  // ends it. finish true: ends it now, or as soon as its I/O returns.
  virtual int cancel(bool finish);
  const CString& source() const { return m_source; }
  // `linux`, when given, is the path's Linux form as the caller has just
  // resolved it (a local path only): the copy does not look it up again.
  void set_source(const CString& path, std::string linux = {}) {
    m_source = path;
    m_sourceLinux = std::move(linux);
  }
  // `linux`: the Linux form of target(), as for the source.
  void set_destination(const CString& path, std::string linux = {}) {
    m_destination = path;
    m_targetKnown = std::move(linux);
  }
  // The mapped destination (without ".gz").
  const CString& destination() const { return m_destination; }
  // The job's destination: the copy's folder is then reached from it
  // without following a link (a destination outside it fails with 5).
  void set_root(std::shared_ptr<const Destination_Root> root) { m_root = std::move(root); }
  const std::shared_ptr<const Destination_Root>& root() const { return m_root; }
  // The file the copy becomes: the destination, with ".gz" for gzip.
  CString target() const;
  int restart();
  // Called once when a copy has ended in any way.
  virtual void on_finished();
  // Called when the files are open and the copy goes ahead, before its
  // first progress.
  virtual void on_opened();

  // A checked start asks a checker first, on the I/O thread that opens the
  // files, so that what a pass learns of each destination costs the
  // dispatcher nothing. The checker touches nothing but its arguments; it
  // answers kCheckCopy (with `targetLinux`, the target's Linux form, set or
  // left empty) or why the copy is not made: the copy then ends at once,
  // with check_result() telling why.
  enum Check : int { kCheckCopy = 0, kCheckUnchanged = 1, kCheckRevise = 2 };
  using Checker = std::function<int(const CString& source, const std::string& sourceLinux, const CString& destination,
                                    const CString& target, std::string& targetLinux)>;
  // Set before the first start.
  void set_checker(Checker checker) { m_checker = std::move(checker); }
  // Whether the starts from now on check first.
  void set_check(bool check) { m_check = check; }
  // What the last start's check found; kCheckCopy when it did not check.
  int check_result() const { return m_checkResult; }
  // (0, bytes) after each write; (error, 0) on each failure.
  virtual void on_progress(DWORD error, DWORD bytes);

  void handle_timeout(DWORD due_low, DWORD due_high) override;

  bool compressed() const { return m_gzip; }
  int state() const { return m_state; }
  std::uint64_t source_size() const { return m_sourceSize; }
  std::uint64_t destination_written() const { return m_destOffset; }
  // Whether the last copy ended whole and in place.
  bool succeeded() const { return m_succeeded; }
  // The error of the last failed copy, 0 when none.
  DWORD last_error() const { return m_error; }

 protected:
  Completion_Port_Dispatcher& dispatcher() { return m_dispatcher; }

 private:
  class Key : public Completion_Handler {
   public:
    enum Kind { kSource, kDestination, kOpen };
    Key(Asynch_File_Transfer_T& t, Kind kind) : m_t(t), m_kind(kind) {}
    void handle_completion(DWORD error, DWORD bytes, void* overlapped) override;

   private:
    Asynch_File_Transfer_T& m_t;
    Kind m_kind;
  };
  // An open by the I/O threads: what it opens, copied at the start (a
  // retarget may change the copy's names meanwhile), and what came of it.
  struct Opening {
    CString source, target;
    std::string sourceLinux, targetKnown;
    std::shared_ptr<const Destination_Root> root;
    CString destination;  // for the check
    bool check = false;
    int checkResult = kCheckCopy;
    // A failure: its error, its message and whether that names the source.
    const char16_t* format = nullptr;
    bool onSource = false;
    bool busy = false;  // the destination is busy (with the error)
    // A small plain file copied by the open itself: the bytes written,
    // whether a read met the end, and whether the temporary file is whole,
    // sealed (times, attributes) and closed.
    DWORD copied = 0;
    bool endOfFile = false;
    bool sealed = false;
  };

  // I/O thread: opens the source and the temporary file (the copy's own
  // fields, which the dispatcher leaves alone meanwhile); the error.
  DWORD OpenFiles(DWORD& bytes);
  DWORD OpenSource(Opening& o);
  DWORD OpenDestination(Opening& o);
  DWORD CopySmallFile(Opening& o);
  void OnOpened(DWORD error, DWORD bytes);
  // Gives the whole temporary file the source's times (and, plain, its
  // attributes) and closes it: 0 or the errno.
  int SealTemporary(bool associated);
  // Takes back the request under way, when it has not begun.
  void CancelIo();
  void Read();
  void OnRead(DWORD error, DWORD bytes);
  void Write();
  void OnWrite(DWORD error, DWORD bytes);
  void Finish();
  void WriteOut(const void* data, DWORD bytes);
  void Fail(DWORD error, const char16_t* format, const char16_t* path);
  void End();
  void StartOver();
  void CloseFiles(bool keepTemporary);
  void DiscardTemporary();

  Completion_Port_Dispatcher& m_dispatcher;
  bool m_gzip;
  CString m_source;
  CString m_destination;
  std::string m_sourceLinux;  // known Linux forms, or empty
  std::string m_targetKnown;
  std::uint64_t m_sourceSize = 0;
  uid_t m_sourceUid = 0;
  gid_t m_sourceGid = 0;
  mode_t m_sourceMode = 0600;
  DWORD m_sourceAttributes = 0;
  FILETIME m_sourceAccess{};
  FILETIME m_sourceWrite{};
  std::unique_ptr<unsigned char[]> m_buffer;
  DWORD m_dataStart = 0;
  DWORD m_dataEnd = 0;
  int m_state = kIdle;
  bool m_pending = false;  // one read or write is outstanding
  bool m_failed = false;
  bool m_succeeded = false;
  DWORD m_error = 0;
  int m_retries = 0;

  platform::FileHandle m_in;
  OVERLAPPED m_inOverlapped{};
  std::uint64_t m_sourceOffset = 0;
  Key m_inKey{*this, Key::kSource};

  platform::FileHandle m_out;
  OVERLAPPED m_outOverlapped{};
  std::uint64_t m_destOffset = 0;
  Key m_outKey{*this, Key::kDestination};
  std::shared_ptr<const Destination_Root> m_root;
  int m_folderFd = -1;  // the copy's folder, held while the copy runs
  std::string m_folderLinux, m_finalName, m_tempName;
  std::string m_targetLinux;
  std::string m_tempLinux;

  Opening m_opening;
  Checker m_checker;
  bool m_check = false;
  int m_checkResult = kCheckCopy;
  bool m_openPending = false;  // m_opening and the files are the I/O thread's
  OVERLAPPED m_openOverlapped{};
  Key m_openKey{*this, Key::kOpen};

  z_stream m_zstream{};
  bool m_zActive = false;
  uLong m_crc = 0;
  std::uint32_t m_count = 0;
  int m_zResult = Z_OK;
  std::unique_ptr<unsigned char[]> m_output;
  DWORD m_outputUsed = 0;
  unsigned char m_small[10] = {};
};

// What a scheduled pass is to the manager: started when it gets a place,
// told to stop, ended by itself (Part of the job runtime).
class Backup_Pass {
 public:
  virtual ~Backup_Pass() = default;
  virtual int begin() = 0;
  virtual void stop(bool finish) = 0;
};

class Transfer_Manager {
 public:
  static constexpr size_t kMaxRunning = 8;

  explicit Transfer_Manager(Completion_Port_Dispatcher& dispatcher) : m_dispatcher(dispatcher) {}
  static Transfer_Manager& instance();

  // A new continuous copy, started at once or queued; 0. With `root`, the
  // copy and any delete for it stay inside that destination.
  // `whole`, when given, runs on the dispatcher once the copy has ended
  // whole (not when it failed or was dropped).
  int copy(const CString& source, const CString& destination, bool compressed,
           std::shared_ptr<const Destination_Root> root = nullptr, std::function<void()> whole = nullptr);
  // A pass takes a place for its whole duration; 0.
  int run_pass(Backup_Pass* pass);
  void register_running(Asynch_File_Transfer_T* transfer);
  void finished(Asynch_File_Transfer_T* transfer);
  void pass_finished(Backup_Pass* pass);
  // 0 running (restarted), 0 waiting (left), -1 none.
  int restart_for(const CString& destination);
  // 0 running (cancelled, its partial copy goes), 1 waiting (ended), -1 none.
  int drop_for(const CString& destination);
  // 0 found (a running one restarts on the new names), -1 none.
  int retarget(const CString& newSource, const CString& oldDestination, const CString& newDestination);
  void stop_pass(Backup_Pass* pass);
  // A pass's own copies, under way in its place: the lookups by
  // destination find them as running, so a change of a file a pass is
  // copying restarts that copy rather than starting another beside it.
  void pass_copy_started(Asynch_File_Transfer_T* transfer);
  void pass_copy_ended(Asynch_File_Transfer_T* transfer);
  // Whether a copy to `destination` runs or waits.
  bool holds(const CString& destination);

  size_t running_count();
  size_t waiting_count();
  // True when no transfer runs or waits.
  bool idle();

  // Busy destinations: the wait between tries and how many tries.
  static void set_retry(DWORD delayMs, int tries);
  static DWORD retry_delay();
  static int retry_tries();

 private:
  struct Entry {
    Asynch_File_Transfer_T* transfer = nullptr;
    Backup_Pass* pass = nullptr;
  };
  void StartNext();
  void StartEntry(const Entry& entry);
  Asynch_File_Transfer_T* Find(std::list<Entry>& list, const CString& destination);
  // A continuous copy or a pass's copy under way to `destination`.
  Asynch_File_Transfer_T* FindRunning(const CString& destination);

  Completion_Port_Dispatcher& m_dispatcher;
  std::recursive_mutex m_lock;
  std::list<Entry> m_running;
  std::list<Entry> m_waiting;
  std::list<Entry> m_passCopies;  // in their pass's place, not counted apart
};

}  // namespace twinsvc
