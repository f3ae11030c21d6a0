/*
 * Wraps SQLite's default VFS in a thin layer that can inject file errors. The first request for
 * the name registers the wrapper, which fills the shared method tables once; afterwards they are
 * only read. Each file opened through it gets a record with the default VFS's own record placed
 * behind it, and the file methods find that inner record and forward to it. Open, read, write,
 * truncate, sync and delete first ask the fault rules, and an injected error is returned without
 * touching the real file.
 */
#include "twinsvc/CatalogVfs.h"

#include "platform/files/Env.h"
#include "platform/files/FaultEnv.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace twinsvc {

namespace {

constexpr const char* kVfsName = "keepline-catalog";

sqlite3_vfs g_vfs;
// Set by Register before the wrapper is registered, so the forwarding functions can use it without
// a null test.
sqlite3_vfs* g_inner = nullptr;
sqlite3_io_methods g_methods;

// Our file: the path it was opened with, then the default VFS's own file
// record, which does the real work.
struct CatalogFile {
  // Must stay the first member: SQLite handles the record as a sqlite3_file and the methods cast
  // that pointer back to CatalogFile.
  sqlite3_file base;
  // Points into the same allocation, just past this struct, so it is not freed separately.
  sqlite3_file* real;
  // Used only to match fault rules. A longer path is cut here, but the default VFS still receives
  // the full name.
  char path[512];
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CatalogFile*>(f)->real; }

// The errno a test's fault rules give the operation, or 0. Only a FaultEnv
// installed as the current Env injects anything.
int Admit(sqlite3_file* f, unsigned op, std::uint64_t bytes) {
  // Looked up at each operation, so a FaultEnv installed after the file was opened still takes
  // effect.
  auto* faults = dynamic_cast<platform::FaultEnv*>(&platform::CurrentEnv());
  if (!faults) return 0;
  return faults->Admit(op, reinterpret_cast<CatalogFile*>(f)->path, bytes);
}

int Close(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  // Null methods mark the file as closed for SQLite.
  f->pMethods = nullptr;
  return rc;
}

int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (Admit(f, platform::FaultOp::Read, 0)) return SQLITE_IOERR_READ;
  // The inner result passes unchanged, including the short-read code by which SQLite learns that
  // the file ended early.
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}

int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  // The code matters to SQLite's caller: an injected ENOSPC on a 4096-byte write becomes
  // SQLITE_FULL, as on a full disk, while EIO becomes a plain write error.
  if (int e = Admit(f, platform::FaultOp::Write, static_cast<std::uint64_t>(amount)))
    return e == ENOSPC || e == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Admit(f, platform::FaultOp::Truncate, 0)) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}

int Sync(sqlite3_file* f, int flags) {
  if (Admit(f, platform::FaultOp::Sync, 0)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}

// From here to Unfetch the calls go straight to the inner file without asking the fault rules.
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
// Content reached through a pointer from here is read from memory and does not pass through Read.
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), offset, p); }

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* ours = reinterpret_cast<CatalogFile*>(file);
  // Stays null until the inner open has succeeded. SQLite calls xClose even after a failed xOpen
  // if the methods are set, so a failure must leave them unset.
  ours->base.pMethods = nullptr;
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  // Zeroed so that the inner record's methods are null too until the default VFS sets them.
  std::memset(ours->real, 0, static_cast<size_t>(g_inner->szOsFile));
  std::snprintf(ours->path, sizeof ours->path, "%s", name ? name : "");
  // SQLite passes a null name for a temporary file, for which there is no path to match against
  // the rules.
  if (name) {
    auto* faults = dynamic_cast<platform::FaultEnv*>(&platform::CurrentEnv());
    if (faults && faults->Admit(platform::FaultOp::Open, ours->path, 0)) return SQLITE_CANTOPEN;
  }
  int rc = g_inner->xOpen(g_inner, name, ours->real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  ours->base.pMethods = &g_methods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  auto* faults = dynamic_cast<platform::FaultEnv*>(&platform::CurrentEnv());
  // The file is still there after an injected failure, because the inner delete is not reached.
  if (faults && name && faults->Admit(platform::FaultOp::Unlink, name, 0)) return SQLITE_IOERR_DELETE;
  return g_inner->xDelete(g_inner, name, syncDir);
}

// The VFS calls pass g_inner rather than the wrapper, since the default VFS expects its own object
// with its own private data.
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_inner->xAccess(g_inner, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) { return g_inner->xFullPathname(g_inner, name, n, out); }
void* DlOpen(sqlite3_vfs*, const char* name) { return g_inner->xDlOpen(g_inner, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_inner->xDlError(g_inner, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_inner->xDlSym(g_inner, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_inner->xDlClose(g_inner, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_inner->xRandomness(g_inner, n, out); }
int Sleep(sqlite3_vfs*, int micro) { return g_inner->xSleep(g_inner, micro); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_inner->xCurrentTime(g_inner, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_inner->xGetLastError ? g_inner->xGetLastError(g_inner, n, out) : 0; }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_inner->xCurrentTimeInt64(g_inner, out); }

bool Register() {
  g_inner = sqlite3_vfs_find(nullptr);
  // Version 2 is the first with xCurrentTimeInt64, which the wrapper forwards without a test.
  if (!g_inner || g_inner->iVersion < 2) return false;
  // Version 3 tells SQLite that the shared-memory and the fetch methods are present, so all of
  // them must be filled in below.
  g_methods.iVersion = 3;
  g_methods.xClose = Close;
  g_methods.xRead = Read;
  g_methods.xWrite = Write;
  g_methods.xTruncate = Truncate;
  g_methods.xSync = Sync;
  g_methods.xFileSize = FileSize;
  g_methods.xLock = Lock;
  g_methods.xUnlock = Unlock;
  g_methods.xCheckReservedLock = CheckReservedLock;
  g_methods.xFileControl = FileControl;
  g_methods.xSectorSize = SectorSize;
  g_methods.xDeviceCharacteristics = DeviceCharacteristics;
  g_methods.xShmMap = ShmMap;
  g_methods.xShmLock = ShmLock;
  g_methods.xShmBarrier = ShmBarrier;
  g_methods.xShmUnmap = ShmUnmap;
  g_methods.xFetch = Fetch;
  g_methods.xUnfetch = Unfetch;

  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes per file, and Open relies on it. If our part takes 528 bytes
  // and the inner record 120, SQLite reserves 648 and the inner record starts at byte 528.
  g_vfs.szOsFile = static_cast<int>(sizeof(CatalogFile)) + g_inner->szOsFile;
  g_vfs.mxPathname = g_inner->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // The 0 keeps the platform's VFS as the default, so only connections that name this one go
  // through it.
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

const char* CatalogVfsName() {
  static std::once_flag once;
  static bool registered = false;
  // Concurrent first callers wait here for one registration. Its outcome is kept, so a failure is
  // not tried again.
  std::call_once(once, [] { registered = Register(); });
  return registered ? kVfsName : nullptr;
}

}  // namespace twinsvc
