#include "imgcore/vssclient/VssClient.h"

#include "imgcore/VolumeAccess.h"
#include "imgcore/vssclient/Util.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/host/HostName.h"
#include "platform/snapshot/VolumeSnapshot.h"

#include <unistd.h>

#include <cstring>
#include <random>

namespace {

constexpr HRESULT kAsyncFinished = 0x0004230A;
constexpr HRESULT kObjectNotFound = static_cast<HRESULT>(0x80042308);
constexpr HRESULT kBadState = static_cast<HRESULT>(0x80042301);
constexpr HRESULT kVolumeNotSupported = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT kProviderError = static_cast<HRESULT>(0x8004230F);

GUID NewGuid() {
  std::random_device random;
  BYTE bytes[16];
  for (BYTE& b : bytes) b = static_cast<BYTE>(random());
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  return g;
}

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

CString HostName() { return platform::GetLocalComputerName(); }

}  // namespace

// The snapshot properties the client prints and hands out.
struct VolumeSnapshotProperties {
  GUID snapshotId{};
  GUID setId{};
  LONG count = 0;
  CString originalVolume;
  FILETIME created{};
  CString deviceName;
  CString machine;
  DWORD attributes = 0;
  GUID provider{};
};

// The backup components of this system: a set of volume snapshots taken by
// the platform's volume snapshot provider.
class CVolumeBackupComponents {
 public:
  HRESULT InitializeForBackup() { return S_OK; }
  HRESULT SetBackupState(bool, bool, int, bool) { return S_OK; }
  HRESULT StartSnapshotSet(GUID* id) {
    if (m_started) return kBadState;
    m_started = true;
    m_setId = NewGuid();
    *id = m_setId;
    return S_OK;
  }
  HRESULT AddToSnapshotSet(const CString& volume, const GUID&, GUID* id) {
    if (!m_started || m_taken) return kBadState;
    const char16_t letter = DriveLetterOfVolumeName(volume);
    auto raw = letter ? imgcore::RawVolumePath(letter - u'A' + 1) : std::nullopt;
    if (!raw) return kVolumeNotSupported;
    Entry e;
    e.props.snapshotId = NewGuid();
    e.props.setId = m_setId;
    e.props.originalVolume = volume;
    e.raw = *raw;
    *id = e.props.snapshotId;
    m_entries.push_back(std::move(e));
    return S_OK;
  }
  // Takes every snapshot of the set; the status of the finished operation.
  HRESULT DoSnapshotSet(HRESULT* status) {
    if (!m_started || m_taken || m_entries.empty()) return kBadState;
    FILETIME now{};
    platform::GetSystemTimeAsFileTime(&now);
    for (Entry& e : m_entries) {
      if (platform::CurrentVolumeSnapshotProvider().TakeVolume(e.raw, &e.snapshot) != 0 || !e.snapshot) {
        m_entries.clear();
        *status = kProviderError;
        return S_OK;
      }
      e.props.count = static_cast<LONG>(m_entries.size());
      e.props.created = now;
      e.props.deviceName = CString(e.snapshot->DevicePath().c_str());
      e.props.machine = HostName();
      e.props.attributes = kVssContextPersistent | kVssContextNoAutoRelease | kVssContextNoWriters | 0x04;
    }
    m_taken = true;
    *status = kAsyncFinished;
    return S_OK;
  }
  HRESULT GatherWriterStatus(HRESULT* status) {
    *status = kAsyncFinished;
    return S_OK;
  }
  HRESULT GetWriterStatusCount(UINT* count) {
    *count = 0;
    return S_OK;
  }
  HRESULT GetSnapshotProperties(const GUID& id, VolumeSnapshotProperties* props) {
    for (const Entry& e : m_entries) {
      if (Same(e.props.snapshotId, id) && e.snapshot) {
        *props = e.props;
        return S_OK;
      }
    }
    return kObjectNotFound;
  }
  HRESULT Query(std::vector<VolumeSnapshotProperties>* all) {
    all->clear();
    for (const Entry& e : m_entries) {
      if (e.snapshot) all->push_back(e.props);
    }
    return all->empty() ? S_FALSE : S_OK;
  }
  HRESULT DeleteSnapshots(const GUID& setId) {
    if (!m_started || !Same(setId, m_setId)) return kObjectNotFound;
    m_entries.clear();
    return S_OK;
  }
  bool Taken() const {
    for (const Entry& e : m_entries) {
      if (!e.snapshot || !e.snapshot->Taken()) return false;
    }
    return m_taken && !m_entries.empty();
  }

 private:
  struct Entry {
    VolumeSnapshotProperties props;
    std::string raw;
    std::unique_ptr<platform::VolumeSnapshot> snapshot;
  };
  bool m_started = false;
  bool m_taken = false;
  GUID m_setId{};
  std::vector<Entry> m_entries;
};

VssClient::VssClient() = default;

VssClient::~VssClient() {
  if (m_pVssObject) {
    m_pVssObject->DeleteSnapshots(m_latestSnapshotSetID);  // ignored: never started, or gone
    m_pVssObject.reset();
  }
  m_comInitialized = false;
}

bool VssClient::SnapshotTaken() const { return m_pVssObject && m_pVssObject->Taken(); }

void VssClient::Initialize(DWORD context, const CString& xmlDoc, bool restore) {
  VSS_TRACER(u"VssClient::Initialize");
  // No COM here: the apartment is this thread, always ready.
  tracer.CheckCom(__LINE__, u"CoInitialize(NULL)", S_OK);
  m_comInitialized = true;
  m_pVssObject = std::make_unique<CVolumeBackupComponents>();
  tracer.CheckCom(__LINE__, u"CreateVssBackupComponents(&m_pVssObject)", S_OK);
  if (!restore && xmlDoc.IsEmpty()) {
    tracer.CheckCom(__LINE__, u"m_pVssObject->InitializeForBackup()", m_pVssObject->InitializeForBackup());
  }
  m_context = context;
  tracer.CheckCom(__LINE__, u"m_pVssObject->SetBackupState(true, true, VSS_BT_FULL, false)",
                  m_pVssObject->SetBackupState(true, true, 1, false));
}

void VssClient::CreateSnapshotSet(const std::vector<CString>& volumes, const CString& documentFile,
                                  const std::vector<CString>&, const std::vector<CString>&) {
  VSS_TRACER(u"VssClient::CreateSnapshotSet");
  if (!m_pVssObject) throw CVssFailure{kBadState};
  tracer.CheckCom(__LINE__, u"m_pVssObject->StartSnapshotSet(&m_latestSnapshotSetID)",
                  m_pVssObject->StartSnapshotSet(&m_latestSnapshotSetID));
  tracer.Output(u"Creating shadow set %s ...", Guid2WString(m_latestSnapshotSetID).GetString());
  AddToSnapshotSet(volumes);
  DoSnapshotSet();
  (void)documentFile;  // no backup components document is kept on this system
  if ((m_context & kVssContextTransportable) == 0) {
    tracer.Output(u"\nList of created shadow copies: \n");
    QuerySnapshotSet(m_latestSnapshotSetID);
  }
}

void VssClient::AddToSnapshotSet(const std::vector<CString>& volumes) {
  VSS_TRACER(u"VssClient::AddToSnapshotSet");
  for (const CString& volume : volumes) {
    tracer.Output(u"- Adding volume %s [%s] to the shadow set...", volume.GetString(),
                  GetDisplayNameForVolume(volume).GetString());
    GUID id{};
    tracer.CheckCom(__LINE__, u"m_pVssObject->AddToSnapshotSet((LPWSTR)volume.c_str(), GUID_NULL, &SnapshotID)",
                    m_pVssObject->AddToSnapshotSet(volume, GUID{}, &id));
    m_snapshotIds.push_back(id);
  }
}

void VssClient::DoSnapshotSet() {
  VSS_TRACER(u"VssClient::DoSnapshotSet");
  tracer.Output(u"Creating the shadow (DoSnapshotSet) ... ");
  HRESULT status = S_OK;
  tracer.CheckCom(__LINE__, u"m_pVssObject->DoSnapshotSet(&pAsync)", m_pVssObject->DoSnapshotSet(&status));
  WaitAndCheckForAsyncOperation(status);
  CheckSelectedWriterStatus();
  tracer.Output(u"Shadow copy set succesfully created.");
}

void VssClient::WaitAndCheckForAsyncOperation(HRESULT status) {
  VSS_TRACER(u"VssClient::WaitAndCheckForAsyncOperation");
  tracer.Output(u"(Waiting for the asynchronous operation to finish...)");
  // The providers finish before they answer: the wait is already over.
  tracer.CheckCom(__LINE__, u"pAsync->Wait()", S_OK);
  tracer.CheckCom(__LINE__, u"pAsync->QueryStatus(&hrReturned, NULL)", S_OK);
  if (status < 0) {
    tracer.Output(u"Error during the last asynchronous operation.");
    tracer.Output(u"- Returned HRESULT = 0x%08lx", static_cast<unsigned long>(static_cast<DWORD>(status)));
    tracer.Output(u"- Error text: %s", HResult2Text(status).GetString());
    tracer.Output(u"- Please re-run PELICOPY.EXE with the /tracing option to get more details");
    throw CVssFailure{status};
  }
}

void VssClient::CheckSelectedWriterStatus() {
  VSS_TRACER(u"VssClient::CheckSelectedWriterStatus");
  HRESULT status = S_OK;
  tracer.CheckCom(__LINE__, u"m_pVssObject->GatherWriterStatus(&pAsync)", m_pVssObject->GatherWriterStatus(&status));
  WaitAndCheckForAsyncOperation(status);
  UINT writers = 0;
  tracer.CheckCom(__LINE__, u"m_pVssObject->GetWriterStatusCount(&cWriters)",
                  m_pVssObject->GetWriterStatusCount(&writers));
}

void VssClient::QuerySnapshotSet(const GUID& setId) {
  VSS_TRACER(u"VssClient::QuerySnapshotSet");
  const bool all = Same(setId, GUID{});
  if (all) {
    tracer.Output(u"\nQuerying all shadow copies in the system ...\n");
  } else {
    tracer.Output(u"\nQuerying all shadow copies with the SnapshotSetID %s ...\n", Guid2WString(setId).GetString());
  }
  std::vector<VolumeSnapshotProperties> found;
  const HRESULT hr = m_pVssObject->Query(&found);
  tracer.CheckCom(__LINE__,
                  u"Lm_pVssObject->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &pIEnumSnapshots )", hr);
  if (hr == S_FALSE) {
    if (all) tracer.Output(u"\nThere are no shadow copies in the system\n");
    return;
  }
  for (const VolumeSnapshotProperties& p : found) {
    tracer.CheckCom(__LINE__, u"LpIEnumSnapshots->Next( 1, &Prop, &ulFetched )", S_OK);
    if (!all && !Same(p.setId, setId)) continue;
    tracer.Output(u"* SNAPSHOT ID = %s ...", Guid2WString(p.snapshotId).GetString());
    tracer.Output(u"   - Shadow copy Set: %s", Guid2WString(p.setId).GetString());
    tracer.Output(u"   - Original count of shadow copies = %d", static_cast<int>(p.count));
    tracer.Output(u"   - Original Volume name: %s [%s]", p.originalVolume.GetString(),
                  GetDisplayNameForVolume(p.originalVolume).GetString());
    tracer.Output(u"   - Creation Time: %s", FileTime2Text(p.created).GetString());
    tracer.Output(u"   - Shadow copy device name: %s", p.deviceName.GetString());
    tracer.Output(u"   - Originating machine: %s", p.machine.GetString());
    tracer.Output(u"   - Service machine: %s", p.machine.GetString());
    tracer.Output(u"   - Not Exposed");
    tracer.Output(u"   - Provider id: %s", Guid2WString(p.provider).GetString());
    CString attributes;
    if (p.attributes & 0x20) attributes += u" Transportable";
    attributes += (p.attributes & 0x08) ? u" No_Auto_Release" : u" Auto_Release";
    if (p.attributes & 0x01) attributes += u" Persistent";
    if (p.attributes & 0x04) attributes += u" Client_accessible";
    if (p.attributes & 0x10000) attributes += u" Hardware";
    if (p.attributes & 0x10) attributes += u" No_Writers";
    if (p.attributes & 0x80000) attributes += u" Imported";
    if (p.attributes & 0x40000) attributes += u" Plex";
    if (p.attributes & 0x20000) attributes += u" Differential";
    tracer.Output(u"   - Attributes: %s", attributes.GetString());
    tracer.Output(u"");
  }
  tracer.CheckCom(__LINE__, u"LpIEnumSnapshots->Next( 1, &Prop, &ulFetched )", S_OK);
}

CString VssClient::GetLastSnapshotProperties() {
  VSS_TRACER(u"VssClient::GetLastSnapshotProperties");
  if (!m_pVssObject || m_snapshotIds.empty()) throw CVssFailure{E_INVALIDARG};
  VolumeSnapshotProperties props;
  const HRESULT hr = m_pVssObject->GetSnapshotProperties(m_snapshotIds.back(), &props);
  if (hr == kObjectNotFound) {
    tracer.Output(u"\nERROR: there is no snapshot with the given ID");
    throw CVssFailure{E_INVALIDARG};
  }
  tracer.CheckCom(__LINE__, u"m_pVssObject->GetSnapshotProperties(SnapshotID, &Snap)", hr);
  return props.deviceName;
}

void VssClient::BackupComplete(bool succeeded) {
  VSS_TRACER(u"VssClient::BackupComplete");
  if (succeeded) {
    tracer.Output(u"- Mark all writers as succesfully backed up... ");
  } else {
    tracer.Output(u"- Backup failed. Mark all writers as not succesfully backed up... ");
  }
  tracer.Output(u"Completing the backup (BackupComplete) ... ");
  if (!m_pVssObject) throw CVssFailure{kBadState};
  CheckSelectedWriterStatus();
}
