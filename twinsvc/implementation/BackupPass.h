// A scheduled (or requested) backup pass: copies every selected file of a
// job's sources into its destination, up to kLanes copies in flight at once
// (so the dispatcher's work overlaps the I/O), with revisions, catalog
// pairs, progress in the status block and a job log of its own. The block
// names the file started last, with that file's counts; every copy's bytes
// count in the pass's total. The transfer manager finds the pass's copies by
// their destinations as it finds continuous copies, so a change of a file
// under way restarts, retargets or abandons that copy, and a file whose
// continuous copy is under way is left to it. Files whose copy is unchanged
// are skipped; the walk enters no symbolic link and no folder it has already
// seen (by device and inode). Its catalog pairs are committed in batches
// (also the pairs of unchanged copies, so a pair a crash lost is made
// again), the batch closed at the latest kBatchMs after it opened and always
// when the pass ends, however it ends; a pair is recorded only for a
// finished copy, and the pass ends only once every copy has ended. It holds
// one place of the transfer manager for its whole duration. Created by its
// job; runs on the dispatcher thread once begun; stop may come from any
// thread through the manager.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/AsynchFileTransfer.h"

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace twinsvc {

class Job;
struct DirectoryEntry;

class Asynch_Backup_Transfer_T : public Backup_Pass {
 public:
  // Copies of one pass in flight at once: the continuous copies' limit.
  static constexpr size_t kLanes = Transfer_Manager::kMaxRunning;

  Asynch_Backup_Transfer_T(Job& job, Completion_Port_Dispatcher& dispatcher, Transfer_Manager& manager);
  ~Asynch_Backup_Transfer_T() override;

  int begin() override;
  void stop(bool finish) override;

  DWORD file_count() const { return m_fileCount; }
  std::uint64_t byte_total() const { return m_byteTotal; }
  DWORD failed_files() const { return m_failures; }
  bool stopped() const { return m_stop; }

 private:
  struct Item {
    CString directory;   // the record's folder
    CString name;        // relative to it, may hold subfolders
    std::uint64_t size;
    std::string linux;   // the source's Linux form, as listed (empty for a UNC one)
    bool link = false;   // a symbolic link: its copy is a link of the same text
    // A file of several names: its identity, and the item holding the
    // group's first name this pass met (nullptr: this is it, or a single name).
    std::pair<dev_t, ino_t> identity{};
    std::uint64_t names = 1;
    const Item* first = nullptr;
  };
  // One copy slot of the pass; its ends and progress go to the pass.
  class Lane : public Asynch_File_Transfer_T {
   public:
    Lane(Asynch_Backup_Transfer_T& pass, bool compressed, Completion_Port_Dispatcher& d)
        : Asynch_File_Transfer_T(compressed, d), m_pass(pass) {}
    void on_finished() override { m_pass.OnFinished(*this); }
    void on_opened() override { m_pass.OnOpened(*this); }
    void on_progress(DWORD error, DWORD bytes) override { m_pass.OnProgress(*this, error, bytes); }

    bool busy = false;
    const Item* item = nullptr;  // the file of the copy under way

   private:
    Asynch_Backup_Transfer_T& m_pass;
  };
  // Closes the open batch of catalog pairs when its time is up.
  class Batch_Timer : public Timer_Handler {
   public:
    explicit Batch_Timer(Asynch_Backup_Transfer_T& pass) : m_pass(pass) {}
    void handle_timeout(DWORD, DWORD) override;

   private:
    Asynch_Backup_Transfer_T& m_pass;
  };
  struct FolderListing;
  // Lists the job's sources into m_items and m_byteTotal.
  void Collect();
  void ListFolder(const DirectoryEntry& record, bool unc, const std::string& top, const std::string& rel,
                  FolderListing& out) const;
  // work(0) .. work(count - 1), on more threads when count is large; each
  // helper acts as `owner` (when given) and for `path` as the calling
  // thread does.
  static void ForEachInParallel(size_t count, const CString& path, const std::shared_ptr<const Job_Owner>& owner,
                                const std::function<void(size_t)>& work);
  void RecordPair(const CString& source, const CString& copy);
  // Counts a link or later name made at once (result `e`), as a copy or as
  // a failure with its log line.
  void CountMirrored(const CString& source, const CString& copy, DWORD e);
  void CloseBatch();
  // Starts copies into the free lanes while files are left.
  void Walk();
  bool AnyBusy() const;
  // Ends the pass once nothing runs and nothing is left to start.
  void EndIfDone();
  void OnFinished(Lane& lane);
  void OnOpened(Lane& lane);
  void OnProgress(Lane& lane, DWORD error, DWORD bytes);
  // Whether the owner may still write into the destination and read every
  // source top (the pass's copies are made from `lane`'s root).
  bool OwnerKeepsRights(const Lane& lane) const;
  void End();
  // The later names of the pass's files of several names, linked to their
  // group's first copy once every copy of the pass has ended.
  void LinkLaterNames();

  Job& m_job;
  Completion_Port_Dispatcher& m_dispatcher;
  Transfer_Manager& m_manager;
  std::vector<std::unique_ptr<Lane>> m_lanes;
  bool m_walking = false;
  const Lane* m_shown = nullptr;  // whose file the status block shows
  Batch_Timer m_batchTimer{*this};
  std::deque<Item> m_items;  // grows without moving what it holds
  std::deque<Item> m_laterLinks;  // later names of files of several names
  std::vector<std::pair<CString, CString>> m_folders;  // the folders the pass met (record folder, name)
  void SetAsideLinksInFolderPlaces();
  size_t m_next = 0;
  bool m_stop = false;
  bool m_ended = false;
  Logger m_log;
  bool m_hasLog = false;
  DWORD m_fileCount = 0;
  DWORD m_failures = 0;
  std::uint64_t m_byteTotal = 0;
  // Whose rights the pass reads and writes with (nullptr: the service's),
  // and why its listing left something out.
  std::shared_ptr<const Job_Owner> m_owner;
  DWORD m_collectError = 0;
};

}  // namespace twinsvc
