// The jobs an agent runs for other machines: the spool of received job files
// (a 0700 folder of the service's own under var/lib, names made by mkstemp),
// the reading of a received file (Backup_Restore_Model, ACEXML, no entity
// resolved) and the Job_Manager, which starts the backup program with an
// argument vector [program, file], queues further runs of a running job,
// watches each process through a pidfd on the reactor and deletes each
// file once its process has ended (or when it never runs).
//
// Job_Manager is a process-wide singleton; every access to its table holds
// its recursive mutex (connection threads spawn, kill and list; the
// reactor's thread handles exits).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ACE_Reactor;

namespace peerlist {

// "<root>/var/lib/Peerlist/spool", made (0700, owned by the service) when
// missing; false when it cannot be made or is not the service's own.
bool PrepareSpool(std::string& folder);
const std::string& SpoolFolder();

// What the received file says, read with the ACEXML parser. A document with
// a document type declaration (and so any entity) or in another encoding
// than UTF-8 is refused before parsing. id 0 when no `job_def` was found.
struct JobFileFacts {
  bool parsed = false;
  int id = 0;
  int majorType = 0;  // 1 standard, 2 continuous, 3 image
};
JobFileFacts Backup_Restore_Model(const std::string& path);

// Reads `path` and hands it to the manager; the file is the manager's from
// then on (deleted here when it is not run).
void RunJobFile(const std::string& program, const std::string& path);

class Job_Manager {
 public:
  static Job_Manager& Instance();

  void SetReactor(ACE_Reactor* reactor);
  // Starts `program file`, or queues it behind the running process of the
  // same id; the file is deleted when its run has ended or failed to start.
  int Spawn(const std::string& program, const std::string& file, int id);
  // SIGKILL to the job's running process; -1 (EINVAL) when not in the table.
  int Terminate(int id);
  // {job id, process id} in start order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Jobs();
  // Stops watching; the processes keep running and their files stay.
  void Shutdown();

  // From a process watch on the reactor's thread.
  void Exited(int id, pid_t pid);

 private:
  struct Entry {
    int id = 0;
    pid_t pid = -1;
    std::string program;
    std::string file;                 // the running process's job file
    std::deque<std::string> queued;   // files of further runs
    void* watch = nullptr;
  };
  bool Start(Entry& entry, const std::string& file);
  // Under the lock: the table's part of Spawn and Exited; the watch to
  // register (null: none, kFailed: the start failed).
  void* Enter(const std::string& program, const std::string& file, int id);
  void* Advance(int id, pid_t pid);
  void Watch(void* watch);

  std::recursive_mutex m_lock;
  std::vector<Entry> m_table;
  ACE_Reactor* m_reactor = nullptr;
};

}  // namespace peerlist
