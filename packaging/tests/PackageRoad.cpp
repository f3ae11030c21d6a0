// The road of a file job through the installed package: a backup job of
// SOURCE into SETS and its restore into RESTORED, written with the job XML
// layer and handed to the running scheduler with the installed
// libJobkick.so, on the machine root "/". Exits 0 when both end KPL040 and
// the restored tree equals the source.
//   keepline_package_road SOURCE SETS RESTORED
// With --image, a volume image job of drive FROM into SETS and its restore
// onto drive ONTO (letters); exits 0 when both end KPL040 (the files are
// compared by the caller, who may read the devices). With --letter, prints
// the letter the machine gave the partition whose block device is DEVICE
// (run by root: an ordinary user is not told which partitions are empty).
//   keepline_package_road --image FROM SETS ONTO
//   keepline_package_road --letter DEVICE
#include "demo/Road.h"
#include "platform/paths/DiskDiscovery.h"
#include "platform/paths/PathMap.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

int Failed(const CKeeplineRoad& road, const std::string& what = {}) {
  std::fprintf(stderr, "keepline_package_road: %s\n", what.empty() ? road.Failure().c_str() : what.c_str());
  return 1;
}

// The letter of the window onto the partition whose device is `device`; 0
// when no drive is that partition.
char LetterOfPartition(const std::string& device) {
  const std::vector<platform::DiskEntry> disks = platform::DiskTable();
  int disk = -1;
  const platform::DiskPartitionEntry* partition = platform::FindPartitionOfDevice(disks, device, &disk);
  if (!partition) return 0;
  for (const platform::DriveEntry& d : platform::DriveTable())
    if ((d.disk == disk && d.partition == partition->number) || platform::SameDevice(d.device, device))
      return static_cast<char>(d.letter);
  return 0;
}

// A report's KPL lines, one text.
std::string Lines(const RoadReport& report) {
  std::string text;
  for (const std::string& line : report.kplLines) text += "\n  " + line;
  return text;
}

// The report of an image job, once its folder is there and it has ended.
std::optional<RoadReport> ImageReport(CKeeplineRoad& road, const std::string& kind, const std::string& name, int id) {
  const std::string folder = road.DataFolder() + "/Reports/" + kind + "/Image/" + name + "_" + std::to_string(id) +
                             "_report";
  for (int tries = 0; !std::filesystem::exists(folder); ++tries) {
    if (tries == 600) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return road.WaitForReport(folder, 180);
}

int ImageRoad(char source, const std::string& sets, char target) {
  CKeeplineRoad road("", "/usr/lib/keepline");
  road.UseInstalledSystem();

  RoadBackupJob backup;
  backup.id = 9101;
  backup.name = "PackageImage";
  backup.destination = sets;
  backup.volume = source;
  if (!road.WriteBackupJob(backup) || !road.HandOver(backup.id)) return Failed(road);
  const auto backupReport = ImageReport(road, "Backup", backup.name, backup.id);
  if (!backupReport) return Failed(road, "the image backup left no report: " + road.Failure());
  if (backupReport->endLine.rfind("KPL040", 0) != 0)
    return Failed(road, "the image backup ended " + backupReport->endLine + Lines(*backupReport));

  const std::string set = sets + "/" + backup.name + "_" + std::string(1, source) + ".QPF";
  if (!road.WriteImageRestoreJob(9102, "PackageImageBack", set, target) || !road.HandOver(9102)) return Failed(road);
  const auto restoreReport = ImageReport(road, "Restore", "PackageImageBack", 9102);
  if (!restoreReport) return Failed(road, "the image restore left no report: " + road.Failure());
  if (restoreReport->endLine.rfind("KPL040", 0) != 0)
    return Failed(road, "the image restore ended " + restoreReport->endLine + Lines(*restoreReport));
  std::printf("image backup of %c: and its restore onto %c: through the installed services: KPL040\n", source,
              target);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--image" && argv[2][0] && argv[4][0])
    return ImageRoad(argv[2][0], argv[3], argv[4][0]);
  if (argc == 3 && std::string(argv[1]) == "--letter") {
    const char letter = LetterOfPartition(argv[2]);
    if (!letter) {
      std::fprintf(stderr, "keepline_package_road: no drive letter is the partition %s\n", argv[2]);
      return 1;
    }
    std::printf("%c\n", letter);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: keepline_package_road SOURCE SETS RESTORED\n"
                         "       keepline_package_road --image FROM SETS ONTO\n"
                         "       keepline_package_road --letter DEVICE\n");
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
