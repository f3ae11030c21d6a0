// The snapshot-session object of the SnapAgent library, in the shape of the
// shadow-copy service's backup components: a set is started, volumes are
// added, the snapshots are taken together by the platform's snapshot
// provider, their device names are read, and the backup is completed or
// aborted. Every call answers an HRESULT; asynchronous steps finish before
// they return. Shared by the copies of one CSnapAgent; one thread at a time.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {
class SnapshotProvider;
class SnapshotSet;
}

inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
inline constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
inline constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = static_cast<HRESULT>(0x8004230F);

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

class CVssBackupComponents {
 public:
  // CreateVssBackupComponents over the current snapshot provider.
  static HRESULT Create(std::shared_ptr<CVssBackupComponents>* out);
  explicit CVssBackupComponents(platform::SnapshotProvider& provider);
  ~CVssBackupComponents();

  HRESULT InitializeForBackup();
  HRESULT GatherWriterMetadata(std::unique_ptr<CVssAsync>* async);
  HRESULT StartSnapshotSet(GUID* snapshotSetId);
  // `volume` is a volume path as GetVolumePathNameW gives it.
  HRESULT AddToSnapshotSet(const char16_t* volume, const GUID& provider, GUID* snapshotId);
  HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, bool incremental, bool partialFileSupport);
  HRESULT PrepareForBackup(std::unique_ptr<CVssAsync>* async);
  HRESULT DoSnapshotSet(std::unique_ptr<CVssAsync>* async);
  // The Windows-form folder where the snapshot shows its volume's root.
  HRESULT GetSnapshotProperties(const GUID& snapshotId, std::u16string* deviceName);
  HRESULT BackupComplete(std::unique_ptr<CVssAsync>* async);
  HRESULT AbortBackup();
  HRESULT DeleteSnapshots(const GUID& snapshotSetId);

 private:
  enum class State { Created, Initialized, SetStarted, Taken, Completed, Aborted };
  struct Volume {
    GUID id;
    std::string folder;       // the volume path's Linux folder
    std::string mountPoint;   // the file system it lies on
    std::size_t mountIndex;   // into m_mounts
  };

  platform::SnapshotProvider& m_provider;
  State m_state = State::Created;
  GUID m_setId{};
  std::vector<Volume> m_volumes;
  std::vector<std::string> m_mounts;
  std::unique_ptr<platform::SnapshotSet> m_set;
};

bool operator==(const GUID& a, const GUID& b);
