// The SQLite VFS the job catalogs open their databases through: the
// default VFS of the platform, with every open, read, write, truncate and
// sync first admitted by the file seam (platform/files/FaultEnv.h), so that
// tests can give the catalog a full disk, an I/O error or a failing sync.
// Registered once per process; thread-safe.
#pragma once

namespace twinsvc {

// The VFS name to pass to sqlite3_open_v2; registers it on first use.
// Null when registration failed (the default VFS is then used).
const char* CatalogVfsName();

}  // namespace twinsvc
