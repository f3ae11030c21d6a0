// The shadow-copy service's backup components, in its shape: a set is
// started, volumes are added, the snapshots are taken together, their
// properties (the device name above all) are read, and the backup is
// completed or aborted. Every call answers an HRESULT; asynchronous steps
// finish before they return. One object per snapshot session, one thread at
// a time; the file engine's shadow-copy agent and the image engine's client
// both drive it.
//
// A volume is named in one of two forms, as on Windows:
// - a volume path ("C:\", "C:\mnt\x\", "\\host\share\") as GetVolumePathNameW
//   gives it: the file system it lies on is frozen by the folder snapshot
//   provider (SnapshotProvider.h) and the device name is the Windows-form
//   folder where the snapshot shows that path. A set that froze nothing is
//   a failed DoSnapshotSet: its caller would read the live folder believing
//   it frozen.
// - a unique volume name ("\\?\Volume{...}\", VolumeNameOfDrive): the raw
//   volume the drive table names for that drive is frozen by the volume
//   snapshot provider (VolumeSnapshot.h) and the device name is the Linux
//   path of the frozen copy. The live backend freezes nothing; the set is
//   still taken, AllFrozen() says so, and the caller reports it.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class SnapshotProvider;
class SnapshotSet;
class VolumeSnapshotProvider;
class VolumeSnapshot;

// The unique volume name of a drive's raw volume:
// "\\?\Volume{4b504c00-0000-0000-0000-0000000000LL}\" with LL the drive
// letter's code in hexadecimal.
std::u16string VolumeNameOfDrive(char16_t letter);
// The drive letter of such a name, or 0.
char16_t DriveOfVolumeName(std::u16string_view volumeName);
}  // namespace platform

inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
inline constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
inline constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = static_cast<HRESULT>(0x8004230F);

// Snapshot attributes.
inline constexpr DWORD VSS_VOLSNAP_ATTR_PERSISTENT = 0x01;
inline constexpr DWORD VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE = 0x04;
inline constexpr DWORD VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE = 0x08;
inline constexpr DWORD VSS_VOLSNAP_ATTR_NO_WRITERS = 0x10;

// A finished asynchronous step and the status it ended with.
class CVssAsync {
 public:
  explicit CVssAsync(HRESULT status) : m_status(status) {}
  HRESULT Wait() { return S_OK; }
  HRESULT QueryStatus(HRESULT* status) {
    *status = m_status;
    return S_OK;
  }

 private:
  HRESULT m_status;
};

struct VssSnapshotProperties {
  GUID snapshotId{};
  GUID setId{};
  LONG count = 0;                 // snapshots in the set
  std::u16string originalVolume;  // as it was added
  FILETIME created{};
  std::u16string deviceName;
  std::u16string machine;
  DWORD attributes = 0;
  GUID provider{};
};

class CVssBackupComponents {
 public:
  // CreateVssBackupComponents over the current providers.
  static HRESULT Create(std::shared_ptr<CVssBackupComponents>* out);
  CVssBackupComponents(platform::SnapshotProvider& folders, platform::VolumeSnapshotProvider& volumes);
  ~CVssBackupComponents();

  HRESULT InitializeForBackup();
  HRESULT GatherWriterMetadata(std::unique_ptr<CVssAsync>* async);
  HRESULT GatherWriterStatus(std::unique_ptr<CVssAsync>* async);
  // No writers take part: always 0.
  HRESULT GetWriterStatusCount(UINT* count);
  HRESULT StartSnapshotSet(GUID* snapshotSetId);
  HRESULT AddToSnapshotSet(const char16_t* volume, const GUID& provider, GUID* snapshotId);
  HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, bool incremental, bool partialFileSupport);
  HRESULT PrepareForBackup(std::unique_ptr<CVssAsync>* async);
  HRESULT DoSnapshotSet(std::unique_ptr<CVssAsync>* async);
  HRESULT GetSnapshotProperties(const GUID& snapshotId, std::u16string* deviceName);
  HRESULT GetSnapshotProperties(const GUID& snapshotId, VssSnapshotProperties* properties);
  // The snapshots of the set taken: S_OK, S_FALSE when there are none.
  HRESULT Query(std::vector<VssSnapshotProperties>* snapshots);
  HRESULT BackupComplete(std::unique_ptr<CVssAsync>* async);
  HRESULT AbortBackup();
  HRESULT DeleteSnapshots(const GUID& snapshotSetId);

  // Every volume of the taken set is frozen (false for a raw volume read live).
  bool AllFrozen() const;

 private:
  enum class State { Created, Initialized, SetStarted, Taken, Completed, Aborted };
  struct Volume {
    GUID id{};
    std::u16string original;
    bool raw = false;
    std::string folder;       // folder form: the volume path's Linux folder
    std::string mountPoint;   // folder form: the file system it lies on
    std::size_t mountIndex = 0;  // into m_mounts
    std::string rawVolume;    // raw form: the image file or block device
    std::unique_ptr<platform::VolumeSnapshot> frozen;
  };
  HRESULT DeviceNameOf(const Volume& v, std::u16string* deviceName) const;
  void Release();

  platform::SnapshotProvider& m_folders;
  platform::VolumeSnapshotProvider& m_volumeProvider;
  State m_state = State::Created;
  GUID m_setId{};
  FILETIME m_created{};
  std::vector<Volume> m_volumes;
  std::vector<std::string> m_mounts;
  std::unique_ptr<platform::SnapshotSet> m_set;
};

bool operator==(const GUID& a, const GUID& b);
