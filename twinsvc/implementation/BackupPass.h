// A scheduled (or requested) backup pass: one transfer that copies every
// selected file of a job's sources into its destination, one file after
// the other, with revisions, catalog pairs, progress in the status block
// and a job log of its own. Files whose copy is unchanged are skipped; the
// walk enters no symbolic link and no folder it has already seen (by
// device and inode). Its catalog pairs are committed in batches (also the
// pairs of unchanged copies, so a pair a crash lost is made again), the
// batch closed at the latest kBatchMs after it opened and always when the
// pass ends, however it ends. It holds one place of the transfer manager
// for its whole duration. Created by its job; runs on the dispatcher thread once
// begun; stop may come from any thread through the manager.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/AsynchFileTransfer.h"

#include <set>
#include <utility>
#include <vector>

namespace twinsvc {

class Job;

class Asynch_Backup_Transfer_T : public Asynch_File_Transfer_T, public Backup_Pass {
 public:
  Asynch_Backup_Transfer_T(Job& job, Completion_Port_Dispatcher& dispatcher, Transfer_Manager& manager);
  ~Asynch_Backup_Transfer_T() override;

  int begin() override;
  void stop(bool finish) override;
  void on_finished() override;
  void on_progress(DWORD error, DWORD bytes) override;

  DWORD file_count() const { return m_fileCount; }
  std::uint64_t byte_total() const { return m_byteTotal; }
  DWORD failed_files() const { return m_failures; }
  bool stopped() const { return m_stop; }

 private:
  struct Item {
    CString directory;   // the record's folder
    CString name;        // relative to it, may hold subfolders
    std::uint64_t size;
  };
  // Closes the open batch of catalog pairs when its time is up.
  class Batch_Timer : public Timer_Handler {
   public:
    explicit Batch_Timer(Asynch_Backup_Transfer_T& pass) : m_pass(pass) {}
    void handle_timeout(DWORD, DWORD) override;

   private:
    Asynch_Backup_Transfer_T& m_pass;
  };
  void Collect();
  void RecordPair(const CString& source, const CString& copy);
  void CloseBatch();
  // Starts the next file's copy; false when none is left.
  bool Walk();
  void End();

  Job& m_job;
  Transfer_Manager& m_manager;
  Batch_Timer m_batchTimer{*this};
  std::vector<Item> m_items;
  size_t m_next = 0;
  bool m_stop = false;
  bool m_ended = false;
  Logger m_log;
  bool m_hasLog = false;
  DWORD m_fileCount = 0;
  DWORD m_failures = 0;
  std::uint64_t m_byteTotal = 0;
  std::uint64_t m_fileWritten = 0;
};

}  // namespace twinsvc
