#include "snapagent/VssBackupComponents.h"

#include "platform/paths/PathMap.h"
#include "platform/snapshot/SnapshotProvider.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <random>

namespace {

GUID NewGuid() {
  std::random_device random;
  GUID g;
  BYTE bytes[16];
  for (BYTE& b : bytes) b = static_cast<BYTE>(random());
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
  std::memcpy(&g, bytes, sizeof g);
  return g;
}

}  // namespace

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

HRESULT CVssBackupComponents::Create(std::shared_ptr<CVssBackupComponents>* out) {
  *out = std::make_shared<CVssBackupComponents>(platform::CurrentSnapshotProvider());
  return S_OK;
}

CVssBackupComponents::CVssBackupComponents(platform::SnapshotProvider& provider) : m_provider(provider) {}
CVssBackupComponents::~CVssBackupComponents() = default;

HRESULT CVssBackupComponents::InitializeForBackup() {
  if (m_state != State::Created) return VSS_E_BAD_STATE;
  m_state = State::Initialized;
  return S_OK;
}

HRESULT CVssBackupComponents::GatherWriterMetadata(std::unique_ptr<CVssAsync>* async) {
  if (m_state != State::Initialized) return VSS_E_BAD_STATE;
  // No writers take part: the provider's snapshots stand on their own.
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::StartSnapshotSet(GUID* snapshotSetId) {
  if (m_state != State::Initialized) return VSS_E_BAD_STATE;
  m_setId = NewGuid();
  *snapshotSetId = m_setId;
  m_state = State::SetStarted;
  return S_OK;
}

HRESULT CVssBackupComponents::AddToSnapshotSet(const char16_t* volume, const GUID&, GUID* snapshotId) {
  if (m_state != State::SetStarted) return VSS_E_BAD_STATE;
  if (!volume) return E_INVALIDARG;
  auto folder = platform::ToLinuxPath(volume);
  char resolved[PATH_MAX];
  if (!folder || !realpath(folder->c_str(), resolved)) return VSS_E_OBJECT_NOT_FOUND;
  auto mount = platform::MountPointOf(resolved);
  if (!mount) return VSS_E_OBJECT_NOT_FOUND;
  if (!m_provider.CanSnapshot(*mount)) return VSS_E_VOLUME_NOT_SUPPORTED;
  std::size_t index = 0;
  while (index < m_mounts.size() && m_mounts[index] != *mount) ++index;
  if (index == m_mounts.size()) m_mounts.push_back(*mount);
  Volume v{NewGuid(), resolved, *mount, index};
  *snapshotId = v.id;
  m_volumes.push_back(std::move(v));
  return S_OK;
}

HRESULT CVssBackupComponents::SetBackupState(bool, bool, bool, bool) {
  return m_state == State::Initialized || m_state == State::SetStarted ? S_OK : VSS_E_BAD_STATE;
}

HRESULT CVssBackupComponents::PrepareForBackup(std::unique_ptr<CVssAsync>* async) {
  if (m_state != State::SetStarted) return VSS_E_BAD_STATE;
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::DoSnapshotSet(std::unique_ptr<CVssAsync>* async) {
  if (m_state != State::SetStarted || m_volumes.empty()) return VSS_E_BAD_STATE;
  std::unique_ptr<platform::SnapshotSet> set;
  if (int e = m_provider.Take(m_mounts, &set)) return HRESULT_FROM_WIN32(platform::Win32FromErrno(e));
  // A set that took no snapshot is no snapshot: the caller must not read
  // the live volume believing it frozen.
  if (!set || !set->Taken()) {
    *async = std::make_unique<CVssAsync>(VSS_E_UNEXPECTED_PROVIDER_ERROR);
    return S_OK;
  }
  m_set = std::move(set);
  m_state = State::Taken;
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::GetSnapshotProperties(const GUID& snapshotId, std::u16string* deviceName) {
  if (m_state != State::Taken || !m_set) return VSS_E_BAD_STATE;
  for (const Volume& v : m_volumes) {
    if (!(v.id == snapshotId)) continue;
    // The volume path may name a folder below its file system's root.
    std::string folder = m_set->Root(v.mountIndex);
    const std::string below = v.mountPoint == "/" ? (v.folder == "/" ? "" : v.folder) : v.folder.substr(v.mountPoint.size());
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder = folder == "/" && !below.empty() ? below : folder + below;
    auto windows = platform::ToWindowsPath(folder);
    if (!windows) return VSS_E_OBJECT_NOT_FOUND;
    *deviceName = windows->str();
    return S_OK;
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT CVssBackupComponents::BackupComplete(std::unique_ptr<CVssAsync>* async) {
  if (m_state != State::Taken) return VSS_E_BAD_STATE;
  m_state = State::Completed;
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::AbortBackup() {
  if (m_state == State::Completed) return VSS_E_BAD_STATE;
  m_set.reset();
  m_state = State::Aborted;
  return S_OK;
}

HRESULT CVssBackupComponents::DeleteSnapshots(const GUID& snapshotSetId) {
  if (!m_set || !(snapshotSetId == m_setId)) return VSS_E_OBJECT_NOT_FOUND;
  m_set.reset();
  return S_OK;
}
