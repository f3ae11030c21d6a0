/*
 * Answers catalog questions about a set on disk and keeps the registry of engines given to
 * callers. Catalog loading, volume listing and the password lookup first ask whether the path is a
 * descriptor; if so they parse it with ReadDescriptor and resolve its names against the
 * descriptor's path, else the path itself is the volume. Loaded entries go into the engine's entry
 * list. The registry is shared by the whole process and has its own mutex, while the engine's
 * members have no lock.
 */
#include "auxcore/backup/BackupSetEngine.h"

#include "auxcore/backup/PromptVolumeLocator.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetReader.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/Errors.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace {

std::mutex g_handedOutMutex;
// Holds bare addresses that are compared but not dereferenced, so a pointer to an already deleted
// engine can still be looked up.
std::unordered_set<const void*> g_handedOut;

inline constexpr int kDescriptorUnreadable = -1;

// A descriptor as the catalog exports read it: 0; 1130 when it does not open
// (a missing descriptor is not created); -1 when it cannot be read or does
// not parse. *error gets the system error code of the failure.
int ReadDescriptor(const CString& path, SetDescriptor* out, DWORD* error) {
  *error = ERROR_SUCCESS;
  CSetFile file;
  if (!file.Open(path, CSetFile::Mode::kRead)) {
    *error = platform::GetLastError();
    // ListSetVolumes returns this code as its result, so a failure must not leave 0 here, which
    // would read as success.
    if (*error == ERROR_SUCCESS) *error = ERROR_OPEN_FAILED;
    return kSetResultOpenError;
  }
  const QWORD size = file.Size();
  // The limit is checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxDescriptorBytes) {
    *error = ERROR_INVALID_DATA;
    return kDescriptorUnreadable;
  }
  std::vector<BYTE> bytes(static_cast<size_t>(size));
  if (!bytes.empty() && !file.ReadAt(0, bytes.data(), bytes.size())) {
    *error = platform::GetLastError();
    if (*error == ERROR_SUCCESS) *error = ERROR_READ_FAULT;
    return kDescriptorUnreadable;
  }
  if (ParseSetDescriptor(bytes.data(), bytes.size(), out) != 0) {
    *error = ERROR_INVALID_DATA;
    return kDescriptorUnreadable;
  }
  return 0;
}

// The list a descriptor's set is read from: the whole chain of an
// incremental set, the own volumes of any other.
const std::vector<CString>& CatalogNames(const SetDescriptor& descriptor) {
  // The result refers into the descriptor, which must outlive the loop over it.
  return descriptor.minorType == kMinorTypeIncremental ? descriptor.chainNames : descriptor.ownNames;
}

}  // namespace

bool IsDescriptorPath(const CString& path) {
  return path.GetLength() >= 4 && path.Right(4).CompareNoCase(u".QBS") == 0;
}

CBackupSetEngine::CBackupSetEngine() = default;

CBackupSetEngine::~CBackupSetEngine() {
  m_volume.Close();
  m_jobLog.Close();
  m_entries.RemoveAll();
  m_secondEntries.RemoveAll();
}

int CBackupSetEngine::ReadCatalog(const CString& setPath) {
  m_accumulate = FALSE;
  CPromptVolumeLocator locator;
  CSetCatalogReader reader(m_entries, &locator);
  int rc = 0;
  if (IsDescriptorPath(setPath)) {
    SetDescriptor descriptor;
    DWORD error = 0;
    rc = ReadDescriptor(setPath, &descriptor, &error);
    if (rc != 0) return rc;
    // Set before the volumes load, so the flag stays TRUE even when one of them fails.
    if (descriptor.minorType == kMinorTypeIncremental) m_accumulate = TRUE;
    for (const CString& name : CatalogNames(descriptor)) {
      rc = reader.LoadVolumeEntries(ResolveDescriptorVolume(setPath, name), false, false);
      // Leaves only the loop: the reader's volume names are still stored below, and the failure
      // code is returned after that.
      if (rc != 0) break;
    }
  } else {
    const int version = ReadSetFormatVersion(setPath);
    if (version == 0) return kSetResultReadError;
    if (version >= kSetFormatVersion) rc = reader.LoadVolumeEntries(setPath, false, false);
  }
  m_volumeNames = reader.VolumeNames();
  return rc;
}

DWORD CBackupSetEngine::ListSetVolumes(const CString& setPath, std::list<CString>& names) {
  names.clear();
  if (!IsDescriptorPath(setPath)) {
    names.push_back(setPath);
    return ERROR_SUCCESS;
  }
  SetDescriptor descriptor;
  DWORD error = 0;
  if (ReadDescriptor(setPath, &descriptor, &error) != 0) {
    platform::SetLastError(error);
    return error;
  }
  for (const CString& name : CatalogNames(descriptor)) names.push_back(ResolveDescriptorVolume(setPath, name));
  return ERROR_SUCCESS;
}

bool CBackupSetEngine::PasswordVolumeOf(const CString& setPath, CString* volume) {
  if (!IsDescriptorPath(setPath)) {
    *volume = setPath;
    return true;
  }
  SetDescriptor descriptor;
  DWORD error = 0;
  if (ReadDescriptor(setPath, &descriptor, &error) != 0) {
    platform::SetLastError(error);
    return false;
  }
  // Only the own list counts here, even for an incremental set with a chain, and front() needs it
  // non-empty.
  if (descriptor.ownNames.empty()) {
    platform::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  *volume = ResolveDescriptorVolume(setPath, descriptor.ownNames.front());
  return true;
}

int CBackupSetEngine::ReadNumberedVolumes(const CString& volumePath) {
  CPromptVolumeLocator locator;
  CSetCatalogReader reader(m_entries, &locator);
  int rc = reader.LoadVolumeEntries(volumePath, false, false);
  if (rc != 0) return rc;
  const int dot = volumePath.ReverseFind(u'.');
  const CString base = dot < 0 ? volumePath : volumePath.Left(dot);
  for (int n = 1;; ++n) {
    CString next;
    // For Full.QBF the base is Full, so this tries Full.1.QBF, then Full.2.QBF. The first missing
    // number ends the walk: with 1 and 3 present, 3 is not read.
    next.Format(u"%s.%d.QBF", base.GetString(), n);
    if (!CSetFile::Exists(next)) break;
    rc = reader.LoadVolumeEntries(next, false, false);
    if (rc != 0) return rc;
  }
  return 0;
}

void CBackupSetEngine::HandOut(CBackupSetEngine* engine) {
  std::lock_guard<std::mutex> lock(g_handedOutMutex);
  g_handedOut.insert(engine);
}

bool CBackupSetEngine::IsHandedOut(const void* engine) {
  std::lock_guard<std::mutex> lock(g_handedOutMutex);
  return g_handedOut.count(engine) != 0;
}

bool CBackupSetEngine::TakeBack(const void* engine) {
  std::lock_guard<std::mutex> lock(g_handedOutMutex);
  // Erasing and testing under one lock lets just one of two racing calls get true, so only that
  // caller may delete the engine.
  return g_handedOut.erase(engine) != 0;
}
