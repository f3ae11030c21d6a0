/*
 * Carries a backup through its states: Created, Initialized, SetStarted, Taken and Completed, with
 * Aborted reachable from all but Completed. AddToSnapshotSet records each volume either as raw,
 * when its name encodes a drive letter, or as a folder tied to a mount point. DoSnapshotSet then
 * freezes the distinct mounts together through one provider and each raw volume through the other.
 * The object owns what was frozen, and the property calls look it up there until it is released.
 * The work is done inside the calls, so each async object is made with its outcome already known.
 */
#include "platform/snapshot/VssBackupComponents.h"

#include "platform/core/FileTime.h"
#include "platform/host/HostName.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "platform/snapshot/VolumeSnapshot.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <random>

namespace platform {

namespace {
constexpr char16_t kVolumePrefix[] = u"\\\\?\\Volume{4b504c00-0000-0000-0000-0000000000";
constexpr char16_t kHex[] = u"0123456789abcdef";
}  // namespace

// The letter's character code fills the last two hex digits of the name: 'c' becomes 'C', 0x43,
// and the name ends in "43}\".
std::u16string VolumeNameOfDrive(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  std::u16string name = kVolumePrefix;
  name += kHex[(letter >> 4) & 0xF];
  name += kHex[letter & 0xF];
  name += u"}\\";
  return name;
}

// Reverses VolumeNameOfDrive. The two digits may be in either case ("5a" and "5A" both give 'Z'),
// and what follows the brace is not looked at. Answers 0 for every other name, also when the code
// lies outside A to Z.
char16_t DriveOfVolumeName(std::u16string_view volumeName) {
  const std::u16string_view prefix = kVolumePrefix;
  if (volumeName.size() < prefix.size() + 3 || volumeName.substr(0, prefix.size()) != prefix) return 0;
  unsigned code = 0;
  for (char16_t c : volumeName.substr(prefix.size(), 2)) {
    const char16_t* at = std::char_traits<char16_t>::find(kHex, 16, c >= u'A' && c <= u'F' ? c - u'A' + u'a' : c);
    if (!at) return 0;
    code = code * 16 + static_cast<unsigned>(at - kHex);
  }
  if (volumeName[prefix.size() + 2] != u'}') return 0;
  return code >= 'A' && code <= 'Z' ? static_cast<char16_t>(code) : 0;
}

}  // namespace platform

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

std::u16string HostName() { return platform::GetLocalComputerName().str(); }

}  // namespace

// A GUID has no padding between its fields, so comparing the bytes is enough.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The providers current now are kept by reference: installing others later does not affect this
// object, and these must outlive it.
HRESULT CVssBackupComponents::Create(std::shared_ptr<CVssBackupComponents>* out) {
  *out = std::make_shared<CVssBackupComponents>(platform::CurrentSnapshotProvider(),
                                                platform::CurrentVolumeSnapshotProvider());
  return S_OK;
}

CVssBackupComponents::CVssBackupComponents(platform::SnapshotProvider& folders,
                                           platform::VolumeSnapshotProvider& volumes)
    : m_folders(folders), m_volumeProvider(volumes) {}
CVssBackupComponents::~CVssBackupComponents() { Release(); }

// Drops the frozen data but keeps the list of volumes and the state, so later lookups find the
// volume and answer VSS_E_OBJECT_NOT_FOUND. Calling it again does nothing.
void CVssBackupComponents::Release() {
  m_set.reset();
  for (Volume& v : m_volumes) v.frozen.reset();
}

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

HRESULT CVssBackupComponents::GatherWriterStatus(std::unique_ptr<CVssAsync>* async) {
  if (m_state == State::Created) return VSS_E_BAD_STATE;
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::GetWriterStatusCount(UINT* count) {
  *count = 0;
  return S_OK;
}

// No method goes back to Initialized, so an object can start one set only.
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
  Volume v;
  v.id = NewGuid();
  v.original = volume;
  // A name that encodes a drive letter asks for the raw volume; all others are taken as folders.
  if (const char16_t letter = platform::DriveOfVolumeName(volume)) {
    auto raw = platform::RawVolumeOfDrive(letter);
    if (!raw) return VSS_E_VOLUME_NOT_SUPPORTED;
    v.raw = true;
    v.rawVolume = *raw;
  } else {
    auto folder = platform::ToLinuxPath(volume);
    char resolved[PATH_MAX];
    // v.folder must be free of links, because DeviceNameOf cuts the mount point off its front by
    // length.
    if (!folder || !realpath(folder->c_str(), resolved)) return VSS_E_OBJECT_NOT_FOUND;
    auto mount = platform::MountPointOf(resolved);
    if (!mount) return VSS_E_OBJECT_NOT_FOUND;
    if (!m_folders.CanSnapshot(*mount)) return VSS_E_VOLUME_NOT_SUPPORTED;
    std::size_t index = 0;
    while (index < m_mounts.size() && m_mounts[index] != *mount) ++index;
    if (index == m_mounts.size()) m_mounts.push_back(*mount);
    v.folder = resolved;
    v.mountPoint = *mount;
    v.mountIndex = index;
  }
  *snapshotId = v.id;
  m_volumes.push_back(std::move(v));
  return S_OK;
}

// The flags are ignored; only the state is checked.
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
  // The file systems first, together; then each raw volume.
  if (!m_mounts.empty()) {
    std::unique_ptr<platform::SnapshotSet> set;
    // A failed Take comes back as the call's own result, while a set that was not taken gives S_OK
    // with the failure in the async object, so a caller must look at both. Either way the state
    // stays SetStarted.
    if (int e = m_folders.Take(m_mounts, &set)) return HRESULT_FROM_WIN32(platform::Win32FromErrno(e));
    if (!set || !set->Taken()) {
      *async = std::make_unique<CVssAsync>(VSS_E_UNEXPECTED_PROVIDER_ERROR);
      return S_OK;
    }
    m_set = std::move(set);
  }
  for (Volume& v : m_volumes) {
    if (!v.raw) continue;
    // The live provider also answers 0 with an object, so a raw volume that was not frozen passes
    // here; AllFrozen tells the difference.
    if (m_volumeProvider.TakeVolume(v.rawVolume, &v.frozen) != 0 || !v.frozen) {
      // Lets go of the file systems and raw volumes already frozen, so that no partial set is
      // kept.
      Release();
      *async = std::make_unique<CVssAsync>(VSS_E_UNEXPECTED_PROVIDER_ERROR);
      return S_OK;
    }
  }
  platform::GetSystemTimeAsFileTime(&m_created);
  m_state = State::Taken;
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::DeviceNameOf(const Volume& v, std::u16string* deviceName) const {
  if (v.raw) {
    if (!v.frozen) return VSS_E_OBJECT_NOT_FOUND;
    *deviceName = platform::FromUtf8(v.frozen->DevicePath());
    return S_OK;
  }
  if (!m_set) return VSS_E_OBJECT_NOT_FOUND;
  // The volume path may name a folder below its file system's root.
  std::string folder = m_set->Root(v.mountIndex);
  // Under the mount "/srv", "/srv/data/x" leaves "/data/x". The mount "/" is handled apart, since
  // cutting one character would lose the leading slash.
  const std::string below = v.mountPoint == "/" ? (v.folder == "/" ? "" : v.folder) : v.folder.substr(v.mountPoint.size());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A root of "/" is replaced by the part below it, which avoids a double slash.
  folder = folder == "/" && !below.empty() ? below : folder + below;
  auto windows = platform::ToWindowsPath(folder);
  if (!windows) return VSS_E_OBJECT_NOT_FOUND;
  *deviceName = windows->str();
  return S_OK;
}

HRESULT CVssBackupComponents::GetSnapshotProperties(const GUID& snapshotId, std::u16string* deviceName) {
  if (m_state != State::Taken) return VSS_E_BAD_STATE;
  for (const Volume& v : m_volumes)
    if (v.id == snapshotId) return DeviceNameOf(v, deviceName);
  return VSS_E_OBJECT_NOT_FOUND;
}

// Unlike the overload that gives only the device name, this one still answers after
// BackupComplete, and a wrong state counts as not found.
HRESULT CVssBackupComponents::GetSnapshotProperties(const GUID& snapshotId, VssSnapshotProperties* properties) {
  if (m_state != State::Taken && m_state != State::Completed) return VSS_E_OBJECT_NOT_FOUND;
  for (const Volume& v : m_volumes) {
    if (!(v.id == snapshotId)) continue;
    VssSnapshotProperties p;
    // The result is built in a local, so *properties stays untouched when the device name cannot
    // be told.
    if (const HRESULT hr = DeviceNameOf(v, &p.deviceName); FAILED(hr)) return hr;
    p.snapshotId = v.id;
    p.setId = m_setId;
    p.count = static_cast<LONG>(m_volumes.size());
    p.originalVolume = v.original;
    p.created = m_created;
    p.machine = HostName();
    p.attributes = VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE | VSS_VOLSNAP_ATTR_NO_WRITERS |
                   VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE;
    *properties = std::move(p);
    return S_OK;
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT CVssBackupComponents::Query(std::vector<VssSnapshotProperties>* snapshots) {
  snapshots->clear();
  for (const Volume& v : m_volumes) {
    VssSnapshotProperties p;
    // Going through GetSnapshotProperties leaves out volumes already released and gives an empty
    // list before the set is taken.
    if (GetSnapshotProperties(v.id, &p) == S_OK) snapshots->push_back(std::move(p));
  }
  return snapshots->empty() ? S_FALSE : S_OK;
}

// Only the state changes: the snapshots stay until DeleteSnapshots or the destructor, and
// AbortBackup is refused from here on.
HRESULT CVssBackupComponents::BackupComplete(std::unique_ptr<CVssAsync>* async) {
  if (m_state != State::Taken) return VSS_E_BAD_STATE;
  m_state = State::Completed;
  *async = std::make_unique<CVssAsync>(VSS_S_ASYNC_FINISHED);
  return S_OK;
}

HRESULT CVssBackupComponents::AbortBackup() {
  if (m_state == State::Completed) return VSS_E_BAD_STATE;
  Release();
  m_state = State::Aborted;
  return S_OK;
}

// Needs something still held as well as the right id, so a second call for the same set answers
// VSS_E_OBJECT_NOT_FOUND.
HRESULT CVssBackupComponents::DeleteSnapshots(const GUID& snapshotSetId) {
  bool held = m_set != nullptr;
  for (const Volume& v : m_volumes) held = held || v.frozen != nullptr;
  if (!held || !(snapshotSetId == m_setId)) return VSS_E_OBJECT_NOT_FOUND;
  Release();
  return S_OK;
}

// Raw volumes are judged by their own snapshot and folders by the shared set. One live volume
// makes the answer false, and so does an empty list.
bool CVssBackupComponents::AllFrozen() const {
  if (m_state != State::Taken && m_state != State::Completed) return false;
  for (const Volume& v : m_volumes)
    if (v.raw ? !v.frozen || !v.frozen->Taken() : !m_set || !m_set->Taken()) return false;
  return !m_volumes.empty();
}
