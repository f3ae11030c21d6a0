// VssClient: the image job's shadow copy requester. One per image job,
// created, used and destroyed on the job's thread: Initialize, a snapshot
// set of the job's volume, the device name of its snapshot (a path to the
// frozen copy that the volume reader opens in place of the drive), the
// completion, and the snapshot released when the client is destroyed.
// Snapshots are taken by the platform's backup components
// (platform/snapshot/VssBackupComponents.h) of the drive's raw volume; with the
// live backend nothing is frozen (SnapshotTaken() is false and the device
// name is the live volume: the caller's job log says so). Every failure is
// raised as CVssFailure; the client catches none. Every step is traced
// (Trace.h); nothing goes into the job log or report.
#pragma once

#include "imgcore/vssclient/Trace.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <vector>

class CVssAsync;
class CVssBackupComponents;

inline constexpr DWORD kVssContextPersistent = 0x01;
inline constexpr DWORD kVssContextNoAutoRelease = 0x08;
inline constexpr DWORD kVssContextNoWriters = 0x10;
inline constexpr DWORD kVssContextTransportable = 0x20;
// The engine's context: persistent, no auto-release, no writers.
inline constexpr DWORD kVssEngineContext = 0x19;

class VssClient {
 public:
  VssClient();
  ~VssClient();
  VssClient(const VssClient&) = delete;
  VssClient& operator=(const VssClient&) = delete;

  void Initialize(DWORD context, const CString& xmlDoc, bool restore);
  void CreateSnapshotSet(const std::vector<CString>& volumes, const CString& documentFile,
                         const std::vector<CString>& exclude, const std::vector<CString>& include);
  CString GetLastSnapshotProperties();
  void BackupComplete(bool succeeded);

  bool SnapshotTaken() const;

 private:
  void AddToSnapshotSet(const std::vector<CString>& volumes);
  void DoSnapshotSet();
  void WaitAndCheckForAsyncOperation(CVssAsync& async);
  void CheckSelectedWriterStatus();
  void QuerySnapshotSet(const GUID& setId);

  bool m_comInitialized = false;
  DWORD m_context = 0;
  std::shared_ptr<CVssBackupComponents> m_pVssObject;
  std::vector<GUID> m_snapshotIds;
  GUID m_latestSnapshotSetID{};
};
