// The library's C exports: each frames its call and hands the work to the
// engine, a job or a reader; nothing here outlives a call except the list
// and engine that ExportGetCatalog hands out. No exception leaves an export.
#include "auxcore/AuxcoreExports.h"

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/EngineFrame.h"
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetReader.h"
#include "platform/core/Errors.h"

#include <cstdio>
#include <memory>
#include <type_traits>

// C linkage keeps the names unmangled, so a lookup by plain name finds them; default visibility
// exports them even if the library is built with hidden symbols.
#define AUXCORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs an export's body and answers `failure` when it throws.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) {
  // Whatever the body owns is destroyed while the exception unwinds, before `failure` is returned.
  // Each export picks a value that suits its own results: mostly -1, but 0 for a state or a
  // version and a Win32 code in ExportGetCatalogEx.
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// A local job entry: satellite texts, start-up check, then the job.
template <typename Job>
int RunFramedLocalJob(Job&& job) {
  LoadSatelliteResources();
  // A failed check gives the same -1 as a throw, and the job's body is never entered.
  if (!CheckStartupConditions()) return -1;
  return job();
}

}  // namespace

// Only a job result of exactly -1 is passed on; 3 or -2 would both come back as 0.
AUXCORE_EXPORT int StartLocalBackup(int jobId, JobRunControl* context) {
  return Guarded(-1, [&] {
    // The job's own result reaches the user through its reports and log;
    // -1 here only says that it could not run at all.
    return RunFramedLocalJob([&] { return RunLocalBackupJob(jobId, context) == -1 ? -1 : 0; });
  });
}

// The result of RunDiscBackupJob is dropped, so -1 means a failed start-up check or an exception.
AUXCORE_EXPORT int StartBackupToCD(int jobId, JobRunControl* context) {
  return Guarded(-1, [&] {
    // The job's outcome is in its report files and the job log; the
    // service only learns that the job ran.
    return RunFramedLocalJob([&] {
      RunDiscBackupJob(jobId, context);
      return 0;
    });
  });
}

AUXCORE_EXPORT int StartLocalRestore(int jobId, JobRunControl* context) {
  return Guarded(-1, [&] {
    return RunFramedLocalJob([&] {
      auto engine = std::make_unique<CBackupSetEngine>();
      // The context may be null; the engine then gets a null command word and the log a null lock.
      engine->SetCommandWord(context ? context->commandWord : nullptr);
      // The job log is opened under the job's number before the restore starts, with the caller's
      // lock and an empty file handle.
      engine->JobLog().Open(context ? context->logLock : nullptr, platform::FileHandle(),
                            static_cast<DWORD>(jobId));
      return engine->RunLocalRestore(nullptr, jobId) == 0 ? 0 : -1;
    });
  });
}

// Unlike the local jobs, a remote one runs without CheckStartupConditions. Every non-zero result
// of the engine becomes -1.
AUXCORE_EXPORT int StartRemoteBackup(void* connection, RemoteStartRecord* startRecord, JobRunControl* control) {
  return Guarded(-1, [&] {
    LoadSatelliteResources();
    auto engine = std::make_unique<CBackupSetEngine>();
    return engine->RunRemoteBackup(nullptr, connection, startRecord, control) == 0 ? 0 : -1;
  });
}

AUXCORE_EXPORT int StartRemoteRestore(void* connection, RemoteStartRecord* request, JobRunControl* context) {
  return Guarded(-1, [&] {
    LoadSatelliteResources();
    auto engine = std::make_unique<CBackupSetEngine>();
    return engine->RunRemoteRestore(nullptr, connection, request, context) == 0 ? 0 : -1;
  });
}

AUXCORE_EXPORT int SendMessageDLL(UINT jobId, UINT code) {
  return Guarded(-1, [&] { return ForwardJobCommand(jobId, code); });
}

// A throw answers 0 here, not -1.
AUXCORE_EXPORT int GetJobState(UINT jobId) {
  return Guarded(0, [&] { return ForwardJobQuery(jobId); });
}

// Both outputs are cleared before the arguments are checked, so a failed call leaves no stale
// pointer that could later reach DelCatalog. On success *list points into the engine, not to an
// object of its own: it lives only as long as *engine, and the two go back together.
AUXCORE_EXPORT int ExportGetCatalog(CCatalogEntryList** list, const char16_t* setPath, CBackupSetEngine** engine) {
  if (list) *list = nullptr;
  if (engine) *engine = nullptr;
  if (!list || !engine || !setPath) return -1;
  return Guarded(-1, [&] {
    auto owned = std::make_unique<CBackupSetEngine>();
    const int rc = owned->ReadCatalog(CString(setPath));
    if (rc != 0) {
      std::fputs("get catalog failed!\n", stderr);
      // The entries are deleted explicitly before the engine goes, as in DelCatalog and
      // MakeFileList.
      owned->Entries().DeleteAll();
      return rc;
    }
    // Registers the engine so that DelCatalog and ExportGetAccumulateRestore will accept it. This
    // comes before the outputs are set: if it throws, owned still frees the engine and the caller
    // sees two nulls. The assignments after it cannot throw.
    CBackupSetEngine::HandOut(owned.get());
    *list = &owned->Entries();
    *engine = owned.release();
    return 0;
  });
}

// Failures here are positive Win32 codes, not -1, so a caller must compare with 0 and not test for
// a negative result. Any exception is reported as ERROR_NOT_ENOUGH_MEMORY.
AUXCORE_EXPORT int ExportGetCatalogEx(std::list<CString>* names, const char16_t* setPath) {
  if (!names || !setPath) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  return Guarded(static_cast<int>(ERROR_NOT_ENOUGH_MEMORY),
                 [&] { return static_cast<int>(CBackupSetEngine::ListSetVolumes(CString(setPath), *names)); });
}

AUXCORE_EXPORT int ExportGetCatalogV4(CCatalogEntryList** list, const char16_t* setPath, CBackupSetEngine** engine) {
  // A version-4 catalog has no engine object; the list belongs to the caller.
  if (engine) *engine = nullptr;
  if (!list) return -1;
  *list = nullptr;
  return Guarded(-1, [&] {
    LoadSatelliteResources();
    *list = new CCatalogEntryList();
    // The list is already in the caller's hands while it is filled, so after an error or an
    // exception *list is still set and has to be disposed of.
    return BuildVersion4Catalog(**list, CString(setPath));
  });
}

// Takes back what the catalog exports gave out. The engine is checked first, so a refused call
// changes neither the list nor the engine; a null engine is accepted and only the list is emptied.
AUXCORE_EXPORT int DelCatalog(CCatalogEntryList** list, CBackupSetEngine** engine) {
  CBackupSetEngine* owned = engine ? *engine : nullptr;
  // Only an engine that ExportGetCatalog handed out and that is still out
  // may be deleted; anything else is refused before the list is touched.
  if (owned && !CBackupSetEngine::TakeBack(owned)) return -1;
  CCatalogEntryList* entries = list ? *list : nullptr;
  // A list without an engine, as from ExportGetCatalogV4, is emptied but not deleted, and *list
  // keeps pointing to it.
  if (entries) entries->DeleteAll();
  if (owned) {
    // The engine's own list cannot be reached once it is gone.
    owned->Entries().DeleteAll();
    // Compared while the engine still exists, since its list dies with it. Only a caller's pointer
    // to that very list is cleared; a pointer to another list stays.
    if (entries == &owned->Entries()) *list = nullptr;
    delete owned;
    *engine = nullptr;
  }
  return 0;
}

AUXCORE_EXPORT int ExportGetAccumulateRestore(CBackupSetEngine** engine) {
  // The pointer is looked up among the engines handed out before it is followed, so one already
  // given back answers 0. The same 0 also means an engine that is not accumulating.
  if (!engine || !*engine || !CBackupSetEngine::IsHandedOut(*engine)) return 0;
  return (*engine)->Accumulate() ? 1 : 0;
}

// The length is output only: it does not tell the buffer's size, which must be
// kFilePasswordBufferBytes. It is zeroed first and set only on success, so after a failure it
// reads 0.
AUXCORE_EXPORT int GetFilePassword(const char16_t* setPath, char16_t* buffer, DWORD* length) {
  if (!setPath || !buffer || !length) return -1;
  *length = 0;
  return Guarded(-1, [&] {
    CString volume;
    if (!CBackupSetEngine::PasswordVolumeOf(CString(setPath), &volume)) return -1;
    DWORD bytes = 0;
    // Older sets keep their password text in their own place.
    const int version = ReadSetFormatVersion(volume);
    // Versions 1 to 4 go to ReadVersion4Password; everything else, 0 included, goes to the catalog
    // reader. So 4 takes the first branch and 5 the second.
    const int rc = version >= 1 && version < 5
                       ? ReadVersion4Password(volume, buffer, kFilePasswordBufferBytes, &bytes)
                       : CSetCatalogReader::ReadSetPassword(volume, buffer, kFilePasswordBufferBytes, &bytes);
    // Every negative result becomes -1; zero and positive results reach the caller unchanged.
    if (rc < 0) return -1;
    *length = bytes;
    return rc;
  });
}

AUXCORE_EXPORT int GetBackupDateAndTime(const char16_t* setPath, FILETIME* time) {
  if (!setPath || !time) return -1;
  return Guarded(-1, [&] {
    CString volume;
    // The set path is first resolved to a volume, as in GetFilePassword, and the time is read from
    // that volume.
    if (!CBackupSetEngine::PasswordVolumeOf(CString(setPath), &volume)) return -1;
    return CSetCatalogReader::ReadSetTime(volume, time);
  });
}

// Answers 0 for a null path and for an exception. The path is read as given, without the
// PasswordVolumeOf step that the two exports above take.
AUXCORE_EXPORT int GetBackupFileVersion(const char16_t* setPath) {
  if (!setPath) return 0;
  return Guarded(0, [&] { return ReadSetFormatVersion(CString(setPath)); });
}

AUXCORE_EXPORT int CompareFile(const char16_t* setFile, int wholeChain, const char16_t* backupFolder,
                               const char16_t* diskFolder, const char16_t* computer, CompareCallback callback,
                               void* context) {
  // Only the set file and the callback are checked here. After that the engine's result is
  // returned as it is.
  if (!setFile || !callback) return -1;
  return Guarded(-1, [&] {
    auto engine = std::make_unique<CBackupSetEngine>();
    return engine->Compare(CString(setFile), wholeChain, CString(backupFolder), CString(diskFolder),
                           CString(computer), callback, context);
  });
}

AUXCORE_EXPORT int VirifyV4Password(const char16_t* storedText, const char16_t* typedPassword) {
  return Guarded(-1, [&] { return VerifyVersion4Password(CString(storedText), CString(typedPassword)); });
}

AUXCORE_EXPORT int MakeFileList(void* ignored, const char16_t* volumePath) {
  if (!volumePath) return -1;
  return Guarded(-1, [&] {
    auto engine = std::make_unique<CBackupSetEngine>();
    const int rc = engine->ReadNumberedVolumes(CString(volumePath));
    // The entries read are thrown away; the caller gets only the result code.
    engine->Entries().DeleteAll();
    return rc;
  });
}

// Does no work and reports 0, but the name can still be looked up.
AUXCORE_EXPORT int GetFileList() { return 0; }

// Callers cast a looked-up symbol to the header's type, which no compiler can check. These lines
// compare each definition with that type, so a parameter changed on one side alone stops the
// build.
static_assert(std::is_same_v<decltype(&StartLocalBackup), StartLocalBackupFn>);
static_assert(std::is_same_v<decltype(&StartBackupToCD), StartBackupToCDFn>);
static_assert(std::is_same_v<decltype(&StartLocalRestore), StartLocalRestoreFn>);
static_assert(std::is_same_v<decltype(&StartRemoteBackup), StartRemoteBackupFn>);
static_assert(std::is_same_v<decltype(&StartRemoteRestore), StartRemoteRestoreFn>);
static_assert(std::is_same_v<decltype(&SendMessageDLL), SendMessageDLLFn>);
static_assert(std::is_same_v<decltype(&GetJobState), GetJobStateFn>);
static_assert(std::is_same_v<decltype(&ExportGetCatalog), ExportGetCatalogFn>);
static_assert(std::is_same_v<decltype(&ExportGetCatalogEx), ExportGetCatalogExFn>);
static_assert(std::is_same_v<decltype(&ExportGetCatalogV4), ExportGetCatalogV4Fn>);
static_assert(std::is_same_v<decltype(&DelCatalog), DelCatalogFn>);
static_assert(std::is_same_v<decltype(&ExportGetAccumulateRestore), ExportGetAccumulateRestoreFn>);
static_assert(std::is_same_v<decltype(&GetFilePassword), GetFilePasswordFn>);
static_assert(std::is_same_v<decltype(&GetBackupDateAndTime), GetBackupDateAndTimeFn>);
static_assert(std::is_same_v<decltype(&GetBackupFileVersion), GetBackupFileVersionFn>);
static_assert(std::is_same_v<decltype(&CompareFile), CompareFileFn>);
static_assert(std::is_same_v<decltype(&VirifyV4Password), VirifyV4PasswordFn>);
static_assert(std::is_same_v<decltype(&MakeFileList), MakeFileListFn>);
static_assert(std::is_same_v<decltype(&GetFileList), GetFileListFn>);
