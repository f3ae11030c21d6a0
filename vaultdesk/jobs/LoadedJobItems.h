// The items of the job last loaded from a job file, kept for the wizard
// pages to preselect: the job name, one item list per page, the restore set
// and target paths, the continuous sources, the FTP site item and the disk
// numbers. The job document creates it on first use and deletes it with
// itself; the job file reader fills it.
//
// Ownership: every list owns its items; a Set call deletes the old items and
// takes the new ones. One object belongs to the user-interface thread.
#pragma once

#include "platform/archive/ObList.h"
#include "platform/core/String.h"
#include "vaultdesk/locations/LocationNode.h"

#include <memory>
#include <vector>

using LocationItemList = std::vector<std::unique_ptr<CLocationNode>>;

class CLoadedJobItems {
 public:
  CLoadedJobItems() = default;
  CLoadedJobItems(const CLoadedJobItems&) = delete;
  CLoadedJobItems& operator=(const CLoadedJobItems&) = delete;

  void SetFileSources(LocationItemList items) { m_fileSources = std::move(items); }
  void SetImageSources(LocationItemList items) { m_imageSources = std::move(items); }
  void SetMigrationSources(LocationItemList items) { m_migrationSources = std::move(items); }
  void SetRestoreSources(LocationItemList items) { m_restoreSources = std::move(items); }
  void SetRestoreTargets(LocationItemList items) { m_restoreTargets = std::move(items); }
  void SetMigrationDestinations(LocationItemList items) { m_migrationDestinations = std::move(items); }
  void SetBackupDestinations(LocationItemList items) { m_backupDestinations = std::move(items); }

  const LocationItemList& GetFileSources() const { return m_fileSources; }
  const LocationItemList& GetImageSources() const { return m_imageSources; }
  const LocationItemList& GetMigrationSources() const { return m_migrationSources; }
  const LocationItemList& GetRestoreSources() const { return m_restoreSources; }
  const LocationItemList& GetRestoreTargets() const { return m_restoreTargets; }
  const LocationItemList& GetMigrationDestinations() const { return m_migrationDestinations; }
  const LocationItemList& GetBackupDestinations() const { return m_backupDestinations; }

  CString m_jobName;
  CString m_restoreSetPath;
  CString m_restoreTargetPath;
  CStringList m_continuousSources;
  std::unique_ptr<CFtpSiteNode> m_ftpSite;
  // -1 when the job names no disk.
  int m_targetDiskNumber = -1;
  int m_imageSourceDiskNumber = -1;
  // The drive kind of the first migration source: 6 remote, 7 otherwise
  // (0 before a migration job was read).
  int m_migrationSourceKind = 0;

 private:
  LocationItemList m_fileSources;
  LocationItemList m_imageSources;
  LocationItemList m_migrationSources;
  LocationItemList m_restoreSources;
  LocationItemList m_restoreTargets;
  LocationItemList m_migrationDestinations;
  LocationItemList m_backupDestinations;
};

// Replaces the target's strings with copies of the source's.
void AssignStringList(CStringList& target, const CStringList& source);
