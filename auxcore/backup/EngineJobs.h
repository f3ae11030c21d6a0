// The jobs and set kinds that the library's exports hand their work to, one
// function each, so that each can be built in a source of its own without
// touching the exports. The engine's own job methods are declared with
// CBackupSetEngine. Each runs on the caller's thread.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "common/JobContext.h"
#include "platform/core/String.h"

// The local backup job of Jobs\<id>.bjf: 0 when the job file could be
// loaded (whatever the backup gave), -1 when the job could not run.
int RunLocalBackupJob(int jobId, JobRunControl* context);

// The disc backup job: 0 once it ran, -1 when the job file, the report
// folder, the set-up or the completion failed, or the job could not run.
int RunDiscBackupJob(int jobId, JobRunControl* context);

// Appends the catalog of a version-4 set file to the list, computer entry
// included: 0 when the catalog was read, -1 when it was not.
int BuildVersion4Catalog(CCatalogEntryList& list, const CString& setFile);

// The password check of version-4 sets: 0 when the typed password matches
// the stored text, any other value when it does not or cannot be checked.
int VerifyVersion4Password(const CString& storedText, const CString& typedPassword);

// The stored password text of a version-4 volume, its bytes as stored (the
// text that stands behind the SSET's two strings when the ESET says the set
// has one): 0 with length 0 when it has none, else the byte count, also in
// the length; -1 when the volume cannot be read, the text reaches past the
// area before the ESET, or it does not fit `capacity`.
int ReadVersion4Password(const CString& volumePath, void* buffer, size_t capacity, DWORD* length);
