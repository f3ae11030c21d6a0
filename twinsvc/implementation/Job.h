// The running side of one continuous protection job. An active job either
// watches its source folders and mirrors each change into its destination
// (schedule "continuous"), or sleeps on a dispatcher timer and runs a full
// backup pass at each scheduled time. It keeps older copies as revisions,
// records copies in the job's catalog, keeps its status block current and
// runs the pre- and post-job scripts around each pass (as the console
// user, their ends arriving as packets). Change, timer and transfer work
// runs on the dispatcher thread; activate, deactivate, start_pass and
// stop_pass may come from any thread and take the job's lock.
//
// Compressed jobs apply revisions, deletes, renames and the unchanged test
// to the real copy ("<mapped name>.gz"; unchanged: the source's size equals
// the size in the gzip trailer and the copy has the source's write time),
// while the catalog keeps the mapped name. A destination inside a source
// (or the reverse), and sources that meet in one folder under the short
// mapper, are refused at activation. Every write into the destination
// (copies, folders, renames, revision moves, deletes) walks from the
// destination folder held open, never through a link, so none can leave
// it, even when a link is swapped in while it runs.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/identity/UserAccount.h"
#include "twinsvc/JobCatalog.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/DestinationMapper.h"
#include "twinsvc/implementation/DestinationRoot.h"
#include "twinsvc/implementation/DirectoryChanges.h"
#include "twinsvc/implementation/DiskMonitor.h"
#include "twinsvc/implementation/JobOwner.h"
#include "twinsvc/implementation/JobStatus.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace twinsvc {

class Transfer_Manager;
class Asynch_Backup_Transfer_T;

class Job : public Directory_Changes_Listener, public Timer_Handler, public Volume_Listener {
 public:
  struct Services {
    Completion_Port_Dispatcher* dispatcher = nullptr;
    Directory_Changes_Manager* watcher = nullptr;
    Transfer_Manager* transfers = nullptr;
    Disk_Monitor* disks = nullptr;
  };
  // The process's own components.
  static Services default_services();

  explicit Job(JobDefinition definition, Services services = default_services());
  ~Job() override;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  int activate();
  int deactivate();
  int start_pass();
  int stop_pass();

  void on_change(DWORD action, const char16_t* watched, const char16_t* name, const char16_t* new_name) override;
  void handle_timeout(DWORD due_low, DWORD due_high) override;
  void on_volume(const char16_t* drive, bool arrived) override;

  void set_retain_full_path(bool retain);
  void resolve_destination();

  const JobDefinition& definition() const { return m_def; }
  JobDefinition& definition() { return m_def; }
  CContinuousJobStatus& status() { return m_status; }
  JobCatalog& catalog() { return m_catalog; }
  const Destination_Mapper& mapper() const { return *m_mapper; }
  bool has_pass();

  // Fired when a pass begins and when it has ended (for the event layer).
  std::function<void()> on_pass_begin;
  std::function<void()> on_pass_end;
  // The user whose job this is, when it is not the administrators': its
  // scripts run as that user instead of the console user.
  std::optional<platform::UserAccount> script_user;
  // The ordinary user whose rights every file access of the job uses
  // (nullopt: the service's, for the administrators' jobs). Its groups are
  // looked up again at every pass.
  void set_file_owner(std::optional<platform::UserAccount> user);
  std::shared_ptr<const Job_Owner> file_owner() const;
  // Who reads the job's log, history and status block beside root.
  void set_readers(Job_Readers readers);
  Job_Readers readers() const;
  // The lock the job's own work takes; whoever changes the definition
  // takes it too.
  std::recursive_mutex& lock() { return m_lock; }

  // The file a copy is kept in: `copy`, with ".gz" for a compressed job.
  CString real_copy(const CString& copy) const;
  // The unchanged test of this job's copies.
  bool unchanged(const CString& copy, const CString& source) const;
  // The same test for a job whose compression is `compressed`, touching
  // nothing of a job (any thread); the second form with the real copy's
  // Linux form known (and the source's, when `sourceLinux` is given).
  // A copy's path is mapped from `root` when it is given (its names exact).
  static bool unchanged_copy(bool compressed, const CString& copy, const CString& source,
                             const Destination_Root* root = nullptr);
  static bool unchanged_copy(bool compressed, const CString& realCopy, const std::string& realLinux,
                             const CString& source, const std::string* sourceLinux);
  bool passes_filter(const char16_t* name) const;
  static bool is_temporary(const char16_t* path);
  // Whether `path` lies under the destination by name; the writes
  // themselves never follow a link (destination_root()).
  bool confined(const CString& path) const;
  // The destination folder held open (made when missing), or nullptr.
  std::shared_ptr<const Destination_Root> destination_root() const;
  // The destination opened anew, and the owner's groups looked up anew:
  // what a pass starts from.
  std::shared_ptr<const Destination_Root> reopen_destination();
  // Looks at `subtree` ("" for all) of `watched` again: copies what changed
  // and, with synch deletion, removes copies whose source is gone.
  void resync(const CString& watched, const CString& subtree);

 private:
  friend class Asynch_Backup_Transfer_T;

  void Added(const CString& watched, const CString& name);
  void Modified(const CString& watched, const CString& name);
  void Removed(const CString& watched, const CString& name);
  void Renamed(const CString& watched, const CString& oldName, const CString& newName);
  bool Selected(const CString& watched, const CString& name) const;
  bool CopyWanted(const CString& src, const CString& dst, const CString& watched, const CString& name) const;
  void Revise(const CString& dst, const CString& watched, const CString& name);
  // Writes into the destination, from its root: a Windows error, or 0.
  // A folder made takes the owner and mode of its source `src`.
  DWORD MakeFolder(const CString& dst, const CString& src) const;
  DWORD RemoveCopy(const CString& dst) const;
  bool MoveCopy(const CString& from, const CString& to) const;
  // A continuous copy, from inside the destination (none without it).
  // `whole`: what follows once it has ended whole.
  void Copy(const CString& src, const CString& dst, std::function<void()> whole = nullptr);
  // The names (watched folder, name) of each file of several names, as the
  // last pass met them, by the source's device and inode: a change through
  // one name reaches the copies of all, and a new name joins their copy.
  using NameGroup = std::vector<std::pair<CString, CString>>;
  std::map<std::pair<dev_t, ino_t>, NameGroup> m_nameGroups;
  void SetNameGroups(std::map<std::pair<dev_t, ino_t>, NameGroup> groups);
  // The group of the source `src` (a file of several names), or null.
  const NameGroup* GroupOf(const CString& src, std::pair<dev_t, ino_t>* identity) const;
  // After the copy of `dst` (from `watched`/`name`) has ended whole: the
  // copies of the file's other names become names of it.
  void RelinkGroup(const CString& watched, const CString& name, const CString& dst);
  // The copy of the symbolic link `src` (`srcLinux` its Linux form when
  // known): a link of the same text at `dst`'s copy, made from the
  // destination's root with the owner's rights, never followed; an old
  // copy of a file goes to its revision first. 0 or a Windows error.
  DWORD MirrorLink(const CString& src, const CString& dst, const CString& watched, const CString& name,
                   const std::string& srcLinux = std::string());
  // `dst`'s copy made another name of `firstDst`'s copy (the two sources
  // are names of one file); an old copy of another file goes to its
  // revision first. 0 or a Windows error.
  DWORD MirrorHardLink(const CString& firstDst, const CString& dst, const CString& watched, const CString& name);
  // A source that was a link and is a folder now: the link's copy, which
  // would stop every write into the folder's copy (no link is followed),
  // goes to its revision first, or away.
  void SetAsideLinkCopy(const CString& dst, const CString& watched, const CString& name);
  int Schedule(bool afterClockChange, ULONGLONG notBefore);
  int CheckLayout();
  void EndOfPass(Asynch_Backup_Transfer_T* pass);
  void HandOver(Asynch_Backup_Transfer_T* pass);

  JobDefinition m_def;
  Services m_services;
  std::unique_ptr<Destination_Mapper> m_mapper;
  CContinuousJobStatus m_status;
  bool m_statusMade = false;
  JobCatalog m_catalog;
  std::recursive_mutex m_lock;
  Asynch_Backup_Transfer_T* m_pass = nullptr;
  bool m_passStopped = false;
  bool m_handedOver = false;
  // Callbacks that outlive the job (script ends) find it expired.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  std::string m_destinationReal;  // resolved root, for the overlap checks
  mutable std::mutex m_rootLock;
  mutable std::shared_ptr<const Destination_Root> m_root;
  std::shared_ptr<const Job_Owner> m_owner;  // under m_rootLock
  Job_Readers m_readers;                     // under m_rootLock
  std::vector<CString> m_watching;
};

}  // namespace twinsvc
