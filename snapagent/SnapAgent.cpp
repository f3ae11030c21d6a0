/*
 * Runs snapshot backup sessions: a start call creates the session object, takes a snapshot of the
 * volumes under the given paths and hands back the matching paths inside the snapshot;
 * VssBackupComplete ends the session and deletes the snapshot set. The helpers report failure by
 * throwing, and Guarded turns that into a return code after undoing the work. What it undoes
 * depends on m_snapshotSetMade and m_abortNeeded, so each step must keep them true to the state
 * reached. The session object outlives the start call in m_components, and m_sessionOpen tells a
 * later start that one is pending.
 */
#include "snapagent/SnapAgent.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "platform/snapshot/VssBackupComponents.h"
#include "platform/streams/BackupRights.h"
#include "snapagent/AgentLog.h"
#include "snapagent/SnapAgentExceptions.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using snapagent::kDetailLevel;
using snapagent::kResultLevel;

namespace {

constexpr char16_t kModule[] = u"SnapAgent.cpp";

// Anything but S_OK throws, other success codes included, so a call that may return one of those
// must not go through here.
void Check(HRESULT hr, int line) {
  if (hr != S_OK) throw CComException{hr, kModule, line};
}
// A macro, so that __LINE__ is the line of the failing call, which Guarded logs.
#define VSS_CHECK(call) Check((call), __LINE__)

// Can throw when the output handle fails, so it belongs inside a Guarded body, where that ends the
// session. Detail swallows the failure and can be used anywhere.
void Step(const char16_t* line) { snapagent::WriteLine(kDetailLevel, line); }
void Detail(const CString& line) { snapagent::WriteLineQuietly(kDetailLevel, line); }

// The snapshot service needs no volume filter on this platform, so the
// check passes at once, as it does on the systems whose shadow copies are
// built in.
bool FilterCheckPasses() { return true; }

// Switches on the backup right for the process's thread; prints the
// failure the way the token adjustment reports it.
bool AssertBackupPrivilege() {
  // Cleared first, so that a code left by an earlier call is not reported as this one's.
  platform::SetLastError(ERROR_SUCCESS);
  if (platform::EnableBackupRights(true)) return true;
  std::printf("AdjustTokenPrivileges for %s failed with %d", "SeBackupPrivilege",
              static_cast<int>(platform::GetLastError()));
  std::fflush(stdout);
  return false;
}

// Waits for a step and checks that it finished.
void Finish(CVssAsync& async, const char16_t* failure) {
  // A successful wait says only that waiting ended; the outcome is in the status, and one other
  // than finished raises `failure`.
  VSS_CHECK(async.Wait());
  HRESULT status = S_OK;
  VSS_CHECK(async.QueryStatus(&status));
  if (status != VSS_S_ASYNC_FINISHED) throw CSnapAgentException{failure};
}

CString VolumePathOf(const char16_t* path) {
  char16_t volume[MAX_PATH] = {};
  if (!platform::GetVolumePathNameW(path, volume, MAX_PATH)) {
    // The system text's trailing line ends are removed to keep the message on one line.
    std::u16string text = platform::Win32ErrorText(platform::GetLastError());
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    CString message;
    message.Format(u"There was an error retrieving the volume name from the path. Path: %s Error: %s", path,
                   text.c_str());
    throw CSnapAgentException{message};
  }
  return volume;
}

// The snapshot's device name, a backslash unless it ends with one, and the
// part of the path after its volume path.
CString SourcePathInSnapshot(const std::u16string& device, const char16_t* path, const CString& volume) {
  CString out(device);
  if (out.IsEmpty() || out[out.GetLength() - 1] != u'\\') out += u'\\';
  const std::u16string_view whole(path);
  out += CString(whole.substr(std::min<std::size_t>(volume.GetLength(), whole.size())));
  return out;
}

// The capacity counts characters with the terminating zero: 259 characters fit a capacity of 260,
// 260 do not. A null buffer means the caller does not want the path, and a path too long leaves
// the buffer untouched.
void CopyOut(const CString& source, char16_t* buffer, int capacity) {
  if (!buffer) return;
  if (source.GetLength() + 1 > capacity) throw CSnapshotPathTooLong{};
  std::memcpy(buffer, source.GetString(), (source.GetLength() + 1) * sizeof(char16_t));
}

}  // namespace

CSnapAgent::CSnapAgent()
    : m_snapshotSetId{}, m_snapshotSetMade(false), m_abortNeeded(true), m_backupType(1), m_sessionOpen(0) {}

// A copy shares the session object through its shared pointer but has its own flags and set id.
CSnapAgent::CSnapAgent(const CSnapAgent& other) = default;
CSnapAgent& CSnapAgent::operator=(const CSnapAgent& other) = default;

// Ends a session the caller left open. Nothing may leave a destructor, hence the catch.
CSnapAgent::~CSnapAgent() {
  try {
    VssBackupComplete();
  } catch (...) {
  }
}

// A zero field keeps the current setting, so log level 0 can be set only through the two-argument
// form. Log level and handle apply to the whole process, not just this agent.
void CSnapAgent::VssSetting(const _Vss_Agent_Setting& setting) {
  if (setting.backupType != 0) m_backupType = setting.backupType;
  if (setting.logLevel != 0) snapagent::SetLogLevel(setting.logLevel);
  if (setting.outputHandle != 0) snapagent::SetOutputHandle(setting.outputHandle);
}

void CSnapAgent::VssSetting(int which, int value) {
  if (which == 0) m_backupType = value;
  else if (which == 1) snapagent::SetLogLevel(value);
}

// Undoes a session as far as the flags ask, aborting before deleting. The results of both calls
// are ignored, as there is nothing further to undo. The pointer comes by value, so m_components
// stays set until a caller resets it.
void CSnapAgent::Cleanup(bool abort, bool deleteSet, std::shared_ptr<CVssBackupComponents> components,
                         GUID snapshotSetId) {
  if (!components) return;
  m_sessionOpen = 0;
  if (abort) components->AbortBackup();
  if (deleteSet) components->DeleteSnapshots(snapshotSetId);
}

// A start while a session is open would leave that session's snapshots
// behind: they are aborted and deleted first.
void CSnapAgent::ReleaseEarlierSession() {
  Cleanup(true, m_snapshotSetMade, m_components, m_snapshotSetId);
  m_components.reset();
}

// Neither check stops a start; a failure is only logged.
void CSnapAgent::EntryChecks() {
  if (!FilterCheckPasses())
    Detail(u"Volsnap not properly set at SYSTEM\\CurrentControlSet\\Control\\Class\\"
           u"{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\UpperFilters.");
  // The process's COM security has nothing to set here: the session
  // objects live in this process.
  if (!AssertBackupPrivilege()) {
    CString line;
    line.Format(u"AssertPrivilege returned error, rc:%d\n", static_cast<int>(platform::GetLastError()));
    Detail(line);
  }
}

// Runs a step sequence and maps what it throws: 1 for a failed call, an agent error or lack of
// memory, 2 for bad options, 100 for a path too long for its buffer. Cleanup comes before logging,
// and the log lines are the quiet kind because an exception thrown inside a handler would escape
// to the caller. Other exception types pass through without cleanup.
template <typename Body>
int CSnapAgent::Guarded(Body body) {
  try {
    return body();
  } catch (const CComException& e) {
    Cleanup(m_abortNeeded, m_snapshotSetMade, m_components, m_snapshotSetId);
    CString line;
    line.Format(u"There was a COM failure 0x%x - %s (%d)", static_cast<unsigned>(e.hr), e.module.GetString(), e.line);
    snapagent::WriteLineQuietly(kResultLevel, line);
    return 1;
  } catch (const CSnapAgentException& e) {
    Cleanup(m_abortNeeded, m_snapshotSetMade, m_components, m_snapshotSetId);
    snapagent::WriteLineQuietly(kResultLevel, e.message);
    return 1;
  } catch (const CParseOptionsException& e) {
    Cleanup(m_abortNeeded, m_snapshotSetMade, m_components, m_snapshotSetId);
    CString line;
    line.Format(u"Error: %s\n", e.message.GetString());
    snapagent::WriteLineQuietly(kResultLevel, line);
    return 2;
  } catch (const CSnapshotPathTooLong&) {
    // The path is known only once the snapshot exists, so the set is normally there to be deleted.
    Cleanup(true, m_snapshotSetMade, m_components, m_snapshotSetId);
    Detail(u"Invalid parameter.");
    return 100;
  } catch (const std::bad_alloc&) {
    Cleanup(m_abortNeeded, m_snapshotSetMade, m_components, m_snapshotSetId);
    return 1;
  }
}

int CSnapAgent::StartOne(Kind kind, const char16_t* path, char16_t* snapshotPath, int& length) {
  if (!path) {
    Detail(u"Invalid parameter.");
    return 100;
  }
  if (m_sessionOpen) {
    Detail(u"Wrong calling sequence, call VssCompleteBackup first.");
    // The two kinds differ here: without writers the open session is left alone and the call
    // refused, with writers it is discarded and the start goes on.
    if (kind == Kind::NoWriter) return 99;
    ReleaseEarlierSession();
  }
  // On entry `length` is the buffer's size in characters, with zero or less standing for MAX_PATH;
  // on success it becomes the path's length without the terminating zero.
  const int capacity = length > 0 ? length : MAX_PATH;
  EntryChecks();
  // Reset only after ReleaseEarlierSession, which needs the old id and flag to delete the earlier
  // set.
  m_snapshotSetId = GUID{};
  m_snapshotSetMade = false;
  m_abortNeeded = true;

  return Guarded([&]() -> int {
    std::unique_ptr<CVssAsync> async;
    Step(u"Calling CreateVssBackupComponents");
    VSS_CHECK(CVssBackupComponents::Create(&m_components));
    Step(u"Calling InitializeForBackup");
    VSS_CHECK(m_components->InitializeForBackup());
    if (kind == Kind::Writers) {
      Step(u"Calling GatherWriterMetadata");
      VSS_CHECK(m_components->GatherWriterMetadata(&async));
      Step(u"Waiting for writer metadata");
      VSS_CHECK(async->Wait());
      Step(u"Calling QueryStatus for GatherWriterMetadata");
      HRESULT status = S_OK;
      VSS_CHECK(async->QueryStatus(&status));
      // Only cancellation is refused at this point; other statuses let the start continue.
      if (status == VSS_S_ASYNC_CANCELLED) throw CSnapAgentException{u"GatherWriterMetadata was cancelled."};
      Step(u"Calling GetWriterMetadataCount");
    } else {
      Step(u"Calling SetBackupState");
      // Without writers the state is set before the set is started, and there is no
      // PrepareForBackup; with writers both come after the volume is added.
      VSS_CHECK(m_components->SetBackupState(true, true, m_backupType == 2, false));
    }
    Step(u"Calling StartSnapshotSet");
    VSS_CHECK(m_components->StartSnapshotSet(&m_snapshotSetId));
    Step(u"Calling GetVolumePathName");
    const CString volume = VolumePathOf(path);
    Step(u"Calling AddToSnapshotSet");
    GUID snapshotId{};
    VSS_CHECK(m_components->AddToSnapshotSet(volume, GUID{}, &snapshotId));
    if (kind == Kind::Writers) {
      Step(u"Calling SetBackupState");
      VSS_CHECK(m_components->SetBackupState(true, false, m_backupType == 2, false));
      Step(u"Calling PrepareForBackup");
      VSS_CHECK(m_components->PrepareForBackup(&async));
      Finish(*async, u"Prepare for backup failed.");
    }
    Step(u"Calling DoSnapshotSet");
    VSS_CHECK(m_components->DoSnapshotSet(&async));
    VSS_CHECK(async->Wait());
    // Set before the status is checked: a failed DoSnapshotSet may have left something behind, and
    // the exception from Finish then makes Guarded delete the set.
    m_snapshotSetMade = true;
    Finish(*async, u"DoSnapshotSet failed.");
    Step(u"Calling GetSnapshotProperties");
    std::u16string device;
    VSS_CHECK(m_components->GetSnapshotProperties(snapshotId, &device));
    Step(u"Calling CalculateSourcePath");
    const CString source = SourcePathInSnapshot(device, path, volume);
    CopyOut(source, snapshotPath, capacity);
    // Reached only when the copy succeeded, so a failed start leaves `length` as it was. It is
    // also filled in when the buffer is null.
    length = source.GetLength();
    // The session counts as open only now that nothing can fail. With the abort flag off, a later
    // failure in VssBackupComplete deletes the set without aborting.
    m_sessionOpen = 1;
    m_abortNeeded = false;
    return 0;
  });
}

int CSnapAgent::VssStartBackup(const char16_t* path, char16_t* snapshotPath, int& length) {
  snapagent::DebugOutput(u"VssStartBackup entry\n");
  return StartOne(Kind::Writers, path, snapshotPath, length);
}

int CSnapAgent::VssStartBackupNoWriter(const char16_t* path, char16_t* snapshotPath, int& length) {
  return StartOne(Kind::NoWriter, path, snapshotPath, length);
}

// Takes one snapshot set over several paths. Each non-null entry of `snapshotPaths` needs room for
// MAX_PATH characters; the array itself may be null. The paths are checked before an open session
// is touched, so a null one changes nothing.
int CSnapAgent::VssStartBackup2(const char16_t* const* paths, char16_t* const* snapshotPaths, int count) {
  if (!paths || count < 0) {
    Detail(u"Invalid parameter.");
    return 100;
  }
  for (int j = 0; j < count; ++j) {
    if (!paths[j]) {
      Detail(u"Invalid parameter.");
      return 100;
    }
  }
  if (m_sessionOpen) {
    Detail(u"Wrong calling sequence, call VssCompleteBackup first.");
    ReleaseEarlierSession();
  }
  EntryChecks();
  m_snapshots.clear();
  m_snapshotSetId = GUID{};
  m_snapshotSetMade = false;
  m_abortNeeded = true;

  return Guarded([&]() -> int {
    std::unique_ptr<CVssAsync> async;
    Step(u"Calling CreateVssBackupComponents");
    VSS_CHECK(CVssBackupComponents::Create(&m_components));
    Step(u"Calling InitializeForBackup");
    VSS_CHECK(m_components->InitializeForBackup());
    Step(u"Calling GatherWriterMetadata");
    VSS_CHECK(m_components->GatherWriterMetadata(&async));
    Step(u"Waiting for writer metadata");
    VSS_CHECK(async->Wait());
    Step(u"Calling QueryStatus for GatherWriterMetadata");
    HRESULT status = S_OK;
    VSS_CHECK(async->QueryStatus(&status));
    if (status == VSS_S_ASYNC_CANCELLED) throw CSnapAgentException{u"GatherWriterMetadata was cancelled."};
    Step(u"Calling StartSnapshotSet");
    VSS_CHECK(m_components->StartSnapshotSet(&m_snapshotSetId));
    Step(u"Calling GetVolumePathName");
    for (int j = 0; j < count; ++j) {
      const CString volume = VolumePathOf(paths[j]);
      SnapshotRecord record{};
      platform::CopyString16(record.volumePath, MAX_PATH, volume.str());
      bool reused = false;
      for (const SnapshotRecord& earlier : m_snapshots) {
        if (std::u16string_view(earlier.volumePath) == std::u16string_view(record.volumePath)) {
          record.snapshotId = earlier.snapshotId;
          reused = true;
          break;
        }
      }
      if (!reused) {
        Step(u"Calling AddToSnapshotSet");
        VSS_CHECK(m_components->AddToSnapshotSet(record.volumePath, GUID{}, &record.snapshotId));
      }
      // Reused or not, every path gets a record, so that m_snapshots[j] belongs to paths[j] in the
      // loop below.
      m_snapshots.push_back(record);
    }
    Step(u"Calling SetBackupState");
    VSS_CHECK(m_components->SetBackupState(true, false, m_backupType == 2, false));
    Step(u"Calling PrepareForBackup");
    VSS_CHECK(m_components->PrepareForBackup(&async));
    Finish(*async, u"Prepare for backup failed.");
    Step(u"Calling DoSnapshotSet");
    VSS_CHECK(m_components->DoSnapshotSet(&async));
    VSS_CHECK(async->Wait());
    m_snapshotSetMade = true;
    Finish(*async, u"DoSnapshotSet failed.");
    Step(u"Calling GetSnapshotProperties");
    for (int j = 0; j < count; ++j) {
      std::u16string device;
      VSS_CHECK(m_components->GetSnapshotProperties(m_snapshots[j].snapshotId, &device));
      Step(u"Calling CalculateSourcePath");
      const CString source = SourcePathInSnapshot(device, paths[j], m_snapshots[j].volumePath);
      // A path too long ends the whole start with 100, though buffers of earlier paths are already
      // filled; they name a snapshot that has been deleted.
      CopyOut(source, snapshotPaths ? snapshotPaths[j] : nullptr, MAX_PATH);
    }
    m_sessionOpen = 1;
    m_abortNeeded = false;
    return 0;
  });
}

// A missing open session is only logged; what stops the call is a missing session object.
int CSnapAgent::VssBackupComplete() {
  if (!m_sessionOpen) Detail(u"Wrong calling sequence, call VssStartBackup first.");
  if (!m_components) {
    Detail(u"Invalid data.");
    return 100;
  }
  return Guarded([&]() -> int {
    // Cleared before the first step that can fail, so that a failed completion does not block the
    // next start.
    m_sessionOpen = 0;
    Step(u"Calling BackupComplete");
    std::unique_ptr<CVssAsync> async;
    VSS_CHECK(m_components->BackupComplete(&async));
    Finish(*async, u"Completion of backup failed.");
    // Deletes the set without aborting, so the paths handed out by the start are of no use after
    // this.
    Cleanup(false, m_snapshotSetMade, m_components, m_snapshotSetId);
    snapagent::WriteLineQuietly(kResultLevel, u"Backup successfully completed.");
    // Makes a second call, or the destructor's, end at the null check above.
    m_components.reset();
    return 0;
  });
}
