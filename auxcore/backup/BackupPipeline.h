// The file backup of a group on several threads: the walk runs on a thread
// of its own and hands each item to a pool of workers, which open and read
// it and put its blocks through LZ, AES and the CRC; the group's thread
// books the entries and writes the stored blocks, the walk's report lines
// and the item failures in the walk's order. What the set, the catalog and
// the reports get is therefore what one thread writes from the same tree:
// only the reading and the codecs run ahead and side by side.
//
// Memory stays bounded whatever the files' sizes and number: the walk runs
// at most a fixed number of steps ahead of the writer, and the blocks the
// workers have encoded (or handed out for encoding) and the writer not yet
// taken hold a few MiB, whatever the workers' number; a worker waits when
// they are full. The item the writer takes now
// is held to that budget by its own bytes only (the later items' bytes
// never hold it back), so what waits for the writer stays within a few
// times the budget.
//
// Faults end the job as on one thread: the first non-zero code of a booking
// or of the sink stops the walk (what the walk had met after it is dropped
// unwritten), and what a worker throws is thrown again on the group's thread
// when the writer reaches that item.
#pragma once

#include "auxcore/backup/BackupJobContext.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/SourceWalk.h"

#include <functional>
#include <memory>

class CBackupPipeline : public ISourceWalkTarget {
 public:
  // `direct` is the target the walk has on one thread: the pipeline lets it
  // book entries and store later names of hard links, in order, on the
  // group's thread. `jobId` gives the workers the job's user, as the group's
  // thread has it. Starts the workers; Started() says how many could be.
  CBackupPipeline(BackupWalkState* walk, ISourceWalkTarget* direct, int workers, DWORD jobId);
  // Stops and joins the workers; what was not yet written is dropped.
  ~CBackupPipeline() override;
  CBackupPipeline(const CBackupPipeline&) = delete;
  CBackupPipeline& operator=(const CBackupPipeline&) = delete;

  int Started() const;

  // Runs `body` on the calling thread, one the job started, as the
  // pipeline's own threads run: acting for the job's user with the group
  // thread's identity, and back to the service's afterwards.
  void ActAsItsThread(const std::function<void()>& body) const;

  int BookEntry(const WIN32_FIND_DATAW& record, const CString& path, DWORD kind) override;
  int BookEntryFromRecord(const FileAttributeRecord& record, const CString& name, DWORD kind) override;
  int BackupItem(const CString& path) override;
  int BackupFileIn(const CString& path, const WalkFilePlace& place) override;
  bool WantsPlaces() const override;
  bool ReadsStoredBitsAtOpen() const override;
  // One step: the item's worker opens the file and reads its stored bits,
  // and the group's thread books the entry with them before the item's data.
  int BookFileAtOpen(const WIN32_FIND_DATAW& record, const CString& name, const CString& path,
                     const WalkFilePlace& place) override;
  int BackupHardLink(const CString& path, const CString& first) override;

  // A report step of the walk, run in its place among the items.
  void Report(std::function<void()> step);

  // Runs the walk (`walk` makes the walker's calls into this target and
  // answers its code) on a thread of its own, while this thread books and
  // writes what it hands over, until all is written: 0, or the code that
  // stopped the walk or the writer. What the walk or a worker threw is
  // thrown here. Without a thread to be had, the walk runs on this thread.
  int Run(const std::function<int()>& walk);

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};
