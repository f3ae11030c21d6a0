// The road of a file job through the installed package: a backup job of
// SOURCE into SETS and its restore into RESTORED, written with the job XML
// layer and handed to the running scheduler with the installed
// libJobkick.so, on the machine root "/". Exits 0 when both end KPL040 and
// the restored tree equals the source.
//   keepline_package_road SOURCE SETS RESTORED
#include "demo/Road.h"

#include <cstdio>
#include <string>

namespace {

int Failed(const CKeeplineRoad& road, const std::string& what = {}) {
  std::fprintf(stderr, "keepline_package_road: %s\n", what.empty() ? road.Failure().c_str() : what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: keepline_package_road SOURCE SETS RESTORED\n");
    return 2;
  }
  const std::string source = argv[1], sets = argv[2], restored = argv[3];
  CKeeplineRoad road("", "/usr/lib/keepline");
  road.UseInstalledSystem();

  RoadBackupJob backup;
  backup.id = 9001;
  backup.name = "PackageRoad";
  backup.source = source;
  backup.destination = sets;
  if (!road.WriteBackupJob(backup)) return Failed(road);
  const auto knownBackups = road.ReportFolders(backup.id, backup.name, "Backup");
  if (!road.HandOver(backup.id)) return Failed(road);
  const auto backupFolder = road.WaitForEngineStart(backup.id, backup.name, "Backup", knownBackups, 60);
  if (!backupFolder) return Failed(road);
  const auto backupReport = road.WaitForReport(*backupFolder, 120);
  if (!backupReport) return Failed(road);
  if (backupReport->endLine.rfind("KPL040", 0) != 0) return Failed(road, "the backup ended " + backupReport->endLine);

  RoadRestoreJob restore;
  restore.id = 9002;
  restore.name = "PackageRestore";
  restore.set = sets + "/PackageRoad.QBS";
  restore.select = source;
  restore.target = restored;
  if (!road.WriteRestoreJob(restore)) return Failed(road);
  const auto knownRestores = road.ReportFolders(restore.id, restore.name, "Restore");
  if (!road.HandOver(restore.id)) return Failed(road);
  const auto restoreFolder = road.WaitForEngineStart(restore.id, restore.name, "Restore", knownRestores, 60);
  if (!restoreFolder) return Failed(road);
  const auto restoreReport = road.WaitForReport(*restoreFolder, 120);
  if (!restoreReport) return Failed(road);
  if (restoreReport->endLine.rfind("KPL040", 0) != 0) return Failed(road, "the restore ended " + restoreReport->endLine);
  const TreeComparison comparison = CompareRestoredTree(source, restored);
  if (!comparison.same) return Failed(road, "the restored tree differs: " + comparison.difference);
  std::printf("backup and restore through the installed services: KPL040, %zu files equal\n", comparison.files);
  return 0;
}
