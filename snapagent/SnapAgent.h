// CSnapAgent, the class that the SnapAgent library exports: it takes a
// snapshot of the volume that holds a path (or of the volumes of several
// paths) through the snapshot provider of the platform layer, hands back the
// path under which the same file is found inside the snapshot, and on
// completion releases the snapshot. Callers construct the object in their
// own memory; one object serves one thread at a time. The log level and the
// output handle are process-wide and not locked.
#pragma once

#include "platform/core/Win32Types.h"

#include <memory>
#include <vector>

class CVssBackupComponents;

// Settings for VssSetting; a field that is 0 leaves the current value.
struct _Vss_Agent_Setting {
  int backupType;    // 2 incremental, any other value full
  int logLevel;      // result lines from 2, detail lines from 4
  int outputHandle;  // a file descriptor that also receives the lines
};
static_assert(sizeof(_Vss_Agent_Setting) == 12);

class CSnapAgent {
 public:
  CSnapAgent();
  // Copies share the snapshot session: the last one to go releases it.
  CSnapAgent(const CSnapAgent& other);
  CSnapAgent& operator=(const CSnapAgent& other);
  // Completes and releases a pending snapshot session.
  virtual ~CSnapAgent();

  void VssSetting(const _Vss_Agent_Setting& setting);
  // which 0: backup type; which 1: log level; other values: nothing.
  void VssSetting(int which, int value);

  // Snapshot of the volume of `path`; `snapshotPath` (may be null) receives
  // the path inside the snapshot and `length` its length in characters. A
  // non-zero `length` on entry is the buffer's room in characters, 0 means
  // MAX_PATH. 0 success; 1 the snapshot could not be made; 2 a bad option;
  // 100 no path, or a path inside the snapshot that does not fit the buffer.
  int VssStartBackup(const char16_t* path, char16_t* snapshotPath, int& length);
  // As VssStartBackup without asking writers to prepare; 99 while a session is open.
  int VssStartBackupNoWriter(const char16_t* path, char16_t* snapshotPath, int& length);
  // One snapshot set for `count` paths; each snapshotPaths[j] (MAX_PATH
  // characters, may be null) receives the path j inside it.
  int VssStartBackup2(const char16_t* const* paths, char16_t* const* snapshotPaths, int count);
  // Ends the session and releases its snapshots; 100 when there is none.
  int VssBackupComplete();

 private:
  struct SnapshotRecord {
    char16_t volumePath[MAX_PATH];
    GUID snapshotId;
  };
  enum class Kind { Writers, NoWriter };

  int StartOne(Kind kind, const char16_t* path, char16_t* snapshotPath, int& length);
  void EntryChecks();
  void ReleaseEarlierSession();
  void Cleanup(bool abort, bool deleteSet, std::shared_ptr<CVssBackupComponents> components, GUID snapshotSetId);
  template <typename Body>
  int Guarded(Body body);

  GUID m_snapshotSetId;
  bool m_snapshotSetMade;
  bool m_abortNeeded;
  int m_backupType;
  int m_sessionOpen;
  std::shared_ptr<CVssBackupComponents> m_components;
  std::vector<SnapshotRecord> m_snapshots;
};
