/*
 * Drives the backup components through one snapshot set and traces each step. Initialize must come
 * first, since it creates the object that the other steps call; CreateSnapshotSet then starts a
 * set, adds the volumes, runs the set and lists the result. The set's id and the ids of its
 * snapshots are kept in the client, for the device name lookup and for the release in the
 * destructor. A negative result ends the step as a raised CVssFailure.
 */
#include "imgcore/vssclient/VssClient.h"

#include "imgcore/vssclient/Util.h"
#include "platform/core/Errors.h"
#include "platform/snapshot/VssBackupComponents.h"

#include <cstring>

namespace {

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

VssClient::VssClient() = default;

VssClient::~VssClient() {
  // Null when Initialize never got as far as creating the object. The deletion needs the object
  // alive, so it comes before the reset, and its result is dropped because a destructor has nobody
  // to raise to.
  if (m_pVssObject) {
    m_pVssObject->DeleteSnapshots(m_latestSnapshotSetID);  // ignored: never started, or gone
    m_pVssObject.reset();
  }
  m_comInitialized = false;
}

// False before Initialize as well, not only when the volumes were not frozen.
bool VssClient::SnapshotTaken() const { return m_pVssObject && m_pVssObject->AllFrozen(); }

void VssClient::Initialize(DWORD context, const CString& xmlDoc, bool restore) {
  VSS_TRACER(u"VssClient::Initialize");
  // No COM here: the apartment is this thread, always ready.
  tracer.CheckCom(__LINE__, u"CoInitialize(NULL)", S_OK);
  m_comInitialized = true;
  tracer.CheckCom(__LINE__, u"CreateVssBackupComponents(&m_pVssObject)", CVssBackupComponents::Create(&m_pVssObject));
  // Only a plain backup is initialized here: a restore, or a call that brings a document, skips
  // this step.
  if (!restore && xmlDoc.IsEmpty()) {
    tracer.CheckCom(__LINE__, u"m_pVssObject->InitializeForBackup()", m_pVssObject->InitializeForBackup());
  }
  // Kept for CreateSnapshotSet, which tests the transportable bit to decide whether to list the
  // set.
  m_context = context;
  tracer.CheckCom(__LINE__, u"m_pVssObject->SetBackupState(true, true, VSS_BT_FULL, false)",
                  m_pVssObject->SetBackupState(true, true, 1, false));
}

void VssClient::CreateSnapshotSet(const std::vector<CString>& volumes, const CString& documentFile,
                                  const std::vector<CString>&, const std::vector<CString>&) {
  VSS_TRACER(u"VssClient::CreateSnapshotSet");
  // Without this check, a call before Initialize would go through a null pointer.
  if (!m_pVssObject) throw CVssFailure{VSS_E_BAD_STATE};
  // The id filled in here names the set in the trace, filters the listing and tells the destructor
  // what to delete.
  tracer.CheckCom(__LINE__, u"m_pVssObject->StartSnapshotSet(&m_latestSnapshotSetID)",
                  m_pVssObject->StartSnapshotSet(&m_latestSnapshotSetID));
  tracer.Output(u"Creating shadow set %s ...", Guid2WString(m_latestSnapshotSetID).GetString());
  // Volumes can join only between the start of the set and its run, so these two calls cannot
  // change places.
  AddToSnapshotSet(volumes);
  DoSnapshotSet();
  (void)documentFile;  // no backup components document is kept on this system
  // The engine's context 0x19 has no bit 0x20, so its sets are listed.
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
                    m_pVssObject->AddToSnapshotSet(volume.GetString(), GUID{}, &id));
    // Stored only after the guard has passed, so the last element belongs to the last volume
    // accepted. If a later volume fails, the ids before it stay in the list.
    m_snapshotIds.push_back(id);
  }
}

void VssClient::DoSnapshotSet() {
  VSS_TRACER(u"VssClient::DoSnapshotSet");
  tracer.Output(u"Creating the shadow (DoSnapshotSet) ... ");
  std::unique_ptr<CVssAsync> async;
  tracer.CheckCom(__LINE__, u"m_pVssObject->DoSnapshotSet(&pAsync)", m_pVssObject->DoSnapshotSet(&async));
  // A good result above means only that the operation was begun. Its own outcome comes from the
  // async object, and a provider that fails shows up here.
  WaitAndCheckForAsyncOperation(*async);
  CheckSelectedWriterStatus();
  tracer.Output(u"Shadow copy set succesfully created.");
}

void VssClient::WaitAndCheckForAsyncOperation(CVssAsync& async) {
  VSS_TRACER(u"VssClient::WaitAndCheckForAsyncOperation");
  tracer.Output(u"(Waiting for the asynchronous operation to finish...)");
  tracer.CheckCom(__LINE__, u"pAsync->Wait()", async.Wait());
  HRESULT status = S_OK;
  tracer.CheckCom(__LINE__, u"pAsync->QueryStatus(&hrReturned, NULL)", async.QueryStatus(&status));
  // Three results are told apart: that of the wait, that of the status query, and the status of
  // the operation itself, which the guard does not see. 0x8004230F is negative as a signed 32-bit
  // value and raises.
  if (status < 0) {
    tracer.Output(u"Error during the last asynchronous operation.");
    // Through DWORD first: where unsigned long has 64 bits, a negative status would otherwise be
    // sign-extended and print as ffffffff8004230f.
    tracer.Output(u"- Returned HRESULT = 0x%08lx", static_cast<unsigned long>(static_cast<DWORD>(status)));
    tracer.Output(u"- Error text: %s", HResult2Text(status).GetString());
    tracer.Output(u"- Please re-run PELICOPY.EXE with the /tracing option to get more details");
    throw CVssFailure{status};
  }
}

void VssClient::CheckSelectedWriterStatus() {
  VSS_TRACER(u"VssClient::CheckSelectedWriterStatus");
  std::unique_ptr<CVssAsync> async;
  tracer.CheckCom(__LINE__, u"m_pVssObject->GatherWriterStatus(&pAsync)", m_pVssObject->GatherWriterStatus(&async));
  // Gathering is asynchronous too; the count is asked for only once it has ended without failure.
  WaitAndCheckForAsyncOperation(*async);
  UINT writers = 0;
  tracer.CheckCom(__LINE__, u"m_pVssObject->GetWriterStatusCount(&cWriters)",
                  m_pVssObject->GetWriterStatusCount(&writers));
}

void VssClient::QuerySnapshotSet(const GUID& setId) {
  VSS_TRACER(u"VssClient::QuerySnapshotSet");
  // A zero set id stands for every snapshot in the system; CreateSnapshotSet passes the id of the
  // set it has just run.
  const bool all = Same(setId, GUID{});
  if (all) {
    tracer.Output(u"\nQuerying all shadow copies in the system ...\n");
  } else {
    tracer.Output(u"\nQuerying all shadow copies with the SnapshotSetID %s ...\n", Guid2WString(setId).GetString());
  }
  std::vector<VssSnapshotProperties> found;
  const HRESULT hr = m_pVssObject->Query(&found);
  tracer.CheckCom(__LINE__,
                  u"Lm_pVssObject->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &pIEnumSnapshots )", hr);
  // S_FALSE is not negative, so the guard lets it through; it means that nothing was found.
  if (hr == S_FALSE) {
    if (all) tracer.Output(u"\nThere are no shadow copies in the system\n");
    return;
  }
  for (const VssSnapshotProperties& p : found) {
    // The snapshots are already in the vector. This guard only writes the trace line of an
    // enumeration step, also for snapshots skipped below.
    tracer.CheckCom(__LINE__, u"LpIEnumSnapshots->Next( 1, &Prop, &ulFetched )", S_OK);
    if (!all && !Same(p.setId, setId)) continue;
    tracer.Output(u"* SNAPSHOT ID = %s ...", Guid2WString(p.snapshotId).GetString());
    tracer.Output(u"   - Shadow copy Set: %s", Guid2WString(p.setId).GetString());
    tracer.Output(u"   - Original count of shadow copies = %d", static_cast<int>(p.count));
    tracer.Output(u"   - Original Volume name: %s [%s]", p.originalVolume.c_str(),
                  GetDisplayNameForVolume(CString(p.originalVolume.c_str())).GetString());
    tracer.Output(u"   - Creation Time: %s", FileTime2Text(p.created).GetString());
    tracer.Output(u"   - Shadow copy device name: %s", p.deviceName.c_str());
    tracer.Output(u"   - Originating machine: %s", p.machine.c_str());
    tracer.Output(u"   - Service machine: %s", p.machine.c_str());
    tracer.Output(u"   - Not Exposed");
    tracer.Output(u"   - Provider id: %s", Guid2WString(p.provider).GetString());
    CString attributes;
    if (p.attributes & 0x20) attributes += u" Transportable";
    // One of these two words is always present. Each word brings its own leading space, so bits
    // 0x08, 0x01, 0x04 and 0x10 give " No_Auto_Release Persistent Client_accessible No_Writers".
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
  // Stands for the last enumeration step, the one that finds no further element.
  tracer.CheckCom(__LINE__, u"LpIEnumSnapshots->Next( 1, &Prop, &ulFetched )", S_OK);
}

CString VssClient::GetLastSnapshotProperties() {
  VSS_TRACER(u"VssClient::GetLastSnapshotProperties");
  if (!m_pVssObject || m_snapshotIds.empty()) throw CVssFailure{E_INVALIDARG};
  VssSnapshotProperties props;
  const HRESULT hr = m_pVssObject->GetSnapshotProperties(m_snapshotIds.back(), &props);
  // Taken before the guard, so that an unknown id is raised as E_INVALIDARG; other failures keep
  // their own code below.
  if (hr == VSS_E_OBJECT_NOT_FOUND) {
    tracer.Output(u"\nERROR: there is no snapshot with the given ID");
    throw CVssFailure{E_INVALIDARG};
  }
  tracer.CheckCom(__LINE__, u"m_pVssObject->GetSnapshotProperties(SnapshotID, &Snap)", hr);
  return CString(props.deviceName.c_str());
}

void VssClient::BackupComplete(bool succeeded) {
  VSS_TRACER(u"VssClient::BackupComplete");
  // The flag chooses only the output line. Both output lines come before the null check, so the
  // trace shows the attempt even when it is refused.
  if (succeeded) {
    tracer.Output(u"- Mark all writers as succesfully backed up... ");
  } else {
    tracer.Output(u"- Backup failed. Mark all writers as not succesfully backed up... ");
  }
  tracer.Output(u"Completing the backup (BackupComplete) ... ");
  if (!m_pVssObject) throw CVssFailure{VSS_E_BAD_STATE};
  CheckSelectedWriterStatus();
}
