// KeeplineDiskTool: the disk-layout routines of the image engine on the
// machine root's tables, for users and checks.
//   scan                          one line per record of the disk scan
//   save DISK FILE                the disk's partition tables into FILE
//   restore DISK FILE [--resize]  FILE's tables back onto the disk; --resize
//                                 lays the partitions out anew, in proportion
//                                 to their saved sizes, to fit a smaller disk
//   format-fat32 DISK START COUNT an empty FAT32 file system on the sectors
// Exit status 0 exactly when the routine succeeded.
#include "imgcore/disk/Fat32Formatter.h"
#include "imgcore/disk/PartitionTable.h"
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace imgcore;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: KeeplineDiskTool scan\n"
               "       KeeplineDiskTool save DISK FILE\n"
               "       KeeplineDiskTool restore DISK FILE [--resize]\n"
               "       KeeplineDiskTool format-fat32 DISK START COUNT\n");
  return 2;
}

bool Number(const char* text, unsigned long long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *end == 0;
}

// A file named on the command line, in the Windows form the routines take.
bool WindowsPathOf(const std::string& path, CString* out) {
  std::string absolute = path;
  if (absolute.empty()) return false;
  if (absolute.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  auto windows = platform::ToWindowsPath(absolute);
  if (!windows) return false;
  *out = *windows;
  return true;
}

int Scan() {
  CPartitionTable table;
  if (table.ScanDisks() != 0) return 1;
  for (DWORD i = 0; i < table.m_recordCount; ++i) {
    const PartitionRecord& r = table.m_records[i];
    std::string name(r.fileSystemName, sizeof r.fileSystemName);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const char drive = r.driveNumber >= 1 && r.driveNumber <= 26 ? static_cast<char>('A' + r.driveNumber - 1) : '-';
    std::printf("disk=%u start=%u count=%u type=%02x fs=%s drive=%c\n", static_cast<unsigned>(r.disk),
                static_cast<unsigned>(r.startSector), static_cast<unsigned>(r.entry.sectorCount),
                static_cast<unsigned>(r.entry.type), name.c_str(), drive);
  }
  return 0;
}

int Restore(int disk, const CString& file, bool resize) {
  CPartitionTable table;
  if (!resize) return table.RestorePartitionTables(disk, file.str().c_str(), 0) == 0 ? 0 : 1;
  std::vector<PartitionTableEntry> entries;
  if (!table.ReadSavedPartitions(file.str().c_str(), &entries) || entries.empty()) return 1;
  if (table.LoadDiskGeometry(disk) != 1) return 1;
  const ULONGLONG n = CPartitionTable::GetDiskSectorCount(disk);
  ULONGLONG sum = 0;
  for (const auto& e : entries) sum += e.sectorCount;
  const ULONGLONG slack = 63 + 64 * entries.size();
  if (n <= slack || sum == 0) return 1;
  const ULONGLONG room = n - slack;
  std::vector<ShrinkPartition> parts;
  for (const auto& e : entries) {
    const ULONGLONG sectors = sum <= room ? e.sectorCount : e.sectorCount * room / sum;
    parts.push_back({sectors * 512, ClassOfType(e.type) == PartitionClass::Fat32 ? 2u : 0u});
  }
  if (table.ComputeShrunkLayout(static_cast<int>(parts.size()), parts.data(), n) != 1) return 1;
  return table.RestorePartitionTables(disk, file.str().c_str(), 1) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  unsigned long long disk = 0, start = 0, count = 0;
  if (args[0] == "scan" && args.size() == 1) return Scan();
  if (args.size() < 2 || !Number(args[1].c_str(), &disk) || disk > 63) return Usage();
  if (args[0] == "format-fat32" && args.size() == 4) {
    if (!Number(args[2].c_str(), &start) || !Number(args[3].c_str(), &count)) return Usage();
    return FormatFat32(static_cast<int>(disk), start, count) ? 0 : 1;
  }
  CString file;
  if ((args[0] == "save" || args[0] == "restore") && args.size() >= 3 && !WindowsPathOf(args[2], &file)) {
    std::fprintf(stderr, "KeeplineDiskTool: %s lies on no drive of the drive table\n", args[2].c_str());
    return 1;
  }
  if (args[0] == "save" && args.size() == 3) {
    CPartitionTable table;
    return table.SavePartitionTables(static_cast<int>(disk), file.str().c_str()) == 0 ? 0 : 1;
  }
  if (args[0] == "restore" && (args.size() == 3 || (args.size() == 4 && args[3] == "--resize")))
    return Restore(static_cast<int>(disk), file, args.size() == 4);
  return Usage();
}
