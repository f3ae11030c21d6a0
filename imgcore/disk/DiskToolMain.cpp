// KeeplineDiskTool: the disk-layout routines of the image engine on the
// machine root's tables, for users and checks.
//   scan                          one line per record of the disk scan
//   save DISK FILE                the disk's partition tables into FILE
//   restore DISK FILE [--resize]  FILE's tables back onto the disk; --resize
//                                 lays the partitions out anew, in proportion
//                                 to their saved sizes, to fit a smaller disk
//   format-fat32 DISK START COUNT an empty FAT32 file system on the sectors
//   list LETTER                   the streams a whole-disk image of the drive
//                                 would hold: one line per stream ("<record>
//                                 <kind, 2 hex digits> <size> <path>"), then
//                                 "result=<code>"
//   implode IN OUT, explode IN OUT one stream as whole-disk images code it
// FILE is a Linux path or a Windows one ("C:\\x"), both through the drive
// table. Exit status 0 exactly when the routine succeeded; otherwise one line
// on standard error names the rule the request broke (the formatter's
// smallest range, a partition --resize cannot lay out, a disk too small, a
// disk missing from the disk table) or what the routine refused.
#include "common/DclCodec.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/Fat32Formatter.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/PartitionChain.h"
#include "imgcore/disk/PartitionTable.h"
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace imgcore;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: KeeplineDiskTool scan\n"
               "       KeeplineDiskTool save DISK FILE\n"
               "       KeeplineDiskTool restore DISK FILE [--resize]\n"
               "       KeeplineDiskTool format-fat32 DISK START COUNT\n"
               "       KeeplineDiskTool list LETTER\n"
               "       KeeplineDiskTool implode IN OUT\n"
               "       KeeplineDiskTool explode IN OUT\n");
  return 2;
}

bool Number(const char* text, unsigned long long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *end == 0;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "KeeplineDiskTool: %s\n", why.c_str());
  return 1;
}

// A file named on the command line, in the Windows form the routines take:
// a Windows path ("C:\\x", "\\\\host\\share\\x") as it is, for the drive
// table to translate as every other tool's; a Linux path through the table.
bool WindowsPathOf(const std::string& path, CString* out) {
  std::string absolute = path;
  if (absolute.empty()) return false;
  const bool drive = absolute.size() >= 3 && std::isalpha(static_cast<unsigned char>(absolute[0])) &&
                     absolute[1] == ':' && absolute[2] == '\\';
  if (drive || absolute.rfind("\\\\", 0) == 0) {
    const CString windows(platform::FromUtf8(absolute));
    if (!platform::ToLinuxPath(windows.str())) return false;
    *out = windows;
    return true;
  }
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

std::string Sectors(ULONGLONG sectors) {
  char text[80];
  std::snprintf(text, sizeof text, "%llu sectors (%.1f MiB)", static_cast<unsigned long long>(sectors),
                static_cast<double>(sectors) / 2048.0);
  return text;
}

std::string DiskText(int disk) {
  return "disk " + std::to_string(disk) + " is not in the disk table ([disks] of etc/keepline/platform.ini)";
}

// The saved file's own master boot record: the entries --resize will lay out anew.
bool SavedPrimaries(const CString& file, std::vector<PartitionTableEntry>* entries) {
  const auto linux = platform::ToLinuxPath(file.str());
  std::FILE* in = std::fopen(linux->c_str(), "rb");
  if (in == nullptr) return false;
  BYTE sector[512];
  const bool read = std::fread(sector, 1, sizeof sector, in) == sizeof sector;
  std::fclose(in);
  if (!read || !HasBootSignature(sector)) return false;
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(sector, i);
    if (e.type != 0) entries->push_back(e);
  }
  return true;
}

int Restore(int disk, const CString& file, bool resize) {
  CPartitionTable table;
  const std::string name = platform::ToUtf8(file.str());
  ULONGLONG bytes = 0;
  if (!GetPhysicalDriveSize(disk, &bytes)) return Fail(DiskText(disk));
  std::vector<PartitionTableEntry> primaries;
  const auto linux = platform::ToLinuxPath(file.str());
  if (!linux || ::access(linux->c_str(), R_OK) != 0) return Fail(name + " cannot be read");
  if (!SavedPrimaries(file, &primaries)) return Fail(name + " holds no partition tables saved by \"save\"");
  if (!resize) {
    if (table.RestorePartitionTables(disk, file.str().c_str(), 0) == 0) return 0;
    return Fail("the tables of " + name + " were not written back to disk " + std::to_string(disk) +
                " (" + Sectors(bytes / 512) + ")");
  }
  std::vector<PartitionTableEntry> entries;
  if (!table.ReadSavedPartitions(file.str().c_str(), &entries))
    return Fail(name + " cannot be read to the end of its saved tables");
  // The saved blocks end at the first partition whose first sector is no
  // volume's boot sector: a new layout is made only for FAT and NTFS volumes.
  for (const PartitionTableEntry& e : primaries) {
    if (ClassOfType(e.type) == PartitionClass::Extended) continue;
    bool kept = false;
    for (const PartitionTableEntry& k : entries) kept = kept || (k.relativeStart == e.relativeStart && k.type == e.type);
    if (kept) continue;
    char line[240];
    std::snprintf(line, sizeof line,
                  "the saved partition of type %02Xh (start %u, %u sectors) holds no FAT or NTFS volume (no boot "
                  "sector): --resize lays out only FAT and NTFS partitions; restore without --resize onto a disk "
                  "as large",
                  e.type, e.relativeStart, e.sectorCount);
    return Fail(line);
  }
  if (entries.empty()) return Fail(name + " holds no FAT or NTFS partition for --resize to lay out");
  const ULONGLONG n = CPartitionTable::GetDiskSectorCount(disk);
  ULONGLONG sum = 0;
  for (const auto& e : entries) sum += e.sectorCount;
  const ULONGLONG slack = 63 + 64 * entries.size();
  if (table.LoadDiskGeometry(disk) != 1 || n <= slack || sum == 0) {
    return Fail("disk " + std::to_string(disk) + " is too small: its whole cylinders hold " + Sectors(n) +
                ", and " + std::to_string(entries.size()) + " partitions need more than " + Sectors(slack) +
                " (255 heads x 63 sectors make a cylinder)");
  }
  const ULONGLONG room = n - slack;
  std::vector<ShrinkPartition> parts;
  for (const auto& e : entries) {
    const ULONGLONG sectors = sum <= room ? e.sectorCount : e.sectorCount * room / sum;
    parts.push_back({sectors * 512, ClassOfType(e.type) == PartitionClass::Fat32 ? 2u : 0u});
  }
  if (table.ComputeShrunkLayout(static_cast<int>(parts.size()), parts.data(), n) != 1)
    return Fail("the saved partitions do not fit disk " + std::to_string(disk) + " (" + Sectors(n) + ")");
  if (table.RestorePartitionTables(disk, file.str().c_str(), 1) == 0) return 0;
  return Fail("the tables of " + name + " were not written back to disk " + std::to_string(disk));
}

// The rules of the formatter, checked first so that a refusal names the one broken.
int Format(int disk, ULONGLONG start, ULONGLONG count) {
  ULONGLONG bytes = 0;
  if (!GetPhysicalDriveSize(disk, &bytes)) return Fail(DiskText(disk));
  const std::string code = BootCodePath();
  if (std::FILE* in = std::fopen(code.c_str(), "rb")) {
    std::fclose(in);
  } else {
    return Fail("the boot code " + code + " cannot be read");
  }
  Fat32Layout layout;
  if (count > 0xFFFFFFFFu) return Fail(Sectors(count) + " are more than a FAT32 volume can count (4294967295)");
  if (!ComputeFat32Layout(count, &layout)) {
    // The smallest range that holds FAT32's 65,525 clusters of 64 sectors.
    ULONGLONG low = count, high = 0xFFFFFFFFu;
    while (low < high) {
      const ULONGLONG mid = low + (high - low) / 2;
      Fat32Layout probe;
      if (ComputeFat32Layout(mid, &probe)) high = mid;
      else low = mid + 1;
    }
    return Fail(Sectors(count) + " are fewer than FAT32 needs: with 32 KiB clusters the smallest range is " +
                Sectors(low) + " (65525 clusters)");
  }
  const ULONGLONG sectors = bytes / 512;
  if (start + count > sectors) {
    return Fail("sectors " + std::to_string(start) + " to " + std::to_string(start + count - 1) +
                " run past the end of disk " + std::to_string(disk) + ", which has " + Sectors(sectors));
  }
  if (FormatFat32(disk, start, count)) return 0;
  return Fail("the file system was not written to disk " + std::to_string(disk));
}

// The structure walk that measures, then the listing walk, of a FAT or
// NTFS drive: what an optical whole-disk image would burn.
int List(char letter) {
  const UINT drive = static_cast<UINT>(letter - 'A' + 1);
  CVolumeAccess volume(drive), fat(drive);
  if (volume.m_valid != 1) {
    std::fprintf(stderr, "KeeplineDiskTool: drive %c cannot be opened\n", letter);
    return 1;
  }
  CFerrow32Doc doc;
  DWORD result = static_cast<DWORD>(doc.SetVolumeGeometry(&volume));
  ImageStreamJob job;
  job.geometry = doc.m_geometry;
  job.driveLetter = static_cast<char16_t>(letter);
  volume.Initial(512);
  fat.Initial(512);
  if (result == 0 && job.geometry.fileSystemCode == 3) {
    CMappedFile mft, bitmap, table;
    volume.Initial(32768);
    result = ListNtfsVolumeForDisc(job, &mft, &table, &bitmap, &volume);
  } else if (result == 0) {
    const bool wide = job.geometry.fileSystemCode == 2;
    PrepareFatWalk(job, volume);
    result = (wide ? MapFat32Directory : MapFat16Directory)(job, 0, nullptr, nullptr, &volume);
    CMappedFile stream, table;
    if (result == 0 && (stream.Create(job.directoryStreamBytes) != 1 || table.Create(job.tableBytes) != 1)) {
      result = 1102;
    }
    if (result == 0) {
      job.ResetWalk();
      result = (wide ? ListFat32DirectoryForDisc : ListFat16DirectoryForDisc)(job, CString(), 0, &stream, &table,
                                                                              &fat, &volume);
    }
  }
  for (const auto& entry : job.entries) {
    if (entry == nullptr) continue;
    const ImageStreamRecord& r = entry->Record();
    std::printf("%u %02x %llu %s\n", static_cast<unsigned>(r.recordNumber), static_cast<unsigned>(r.kind),
                static_cast<unsigned long long>(r.streamSize), platform::ToUtf8(entry->GetDisplayPath().str()).c_str());
  }
  std::printf("result=%u\n", static_cast<unsigned>(result));
  return result == 0 ? 0 : 1;
}

struct FileIo {
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  bool failed = false;
};

unsigned ReadIn(char* buffer, unsigned* size, void* context) {
  auto* io = static_cast<FileIo*>(context);
  const size_t n = std::fread(buffer, 1, *size, io->in);
  if (n < *size && std::ferror(io->in)) io->failed = true;
  return static_cast<unsigned>(n);
}

void WriteOut(char* buffer, unsigned* size, void* context) {
  auto* io = static_cast<FileIo*>(context);
  if (std::fwrite(buffer, 1, *size, io->out) != *size) io->failed = true;
}

// One stream coded as the image streams code it: type 0, a 1,024-byte dictionary.
int Codec(bool implode, const std::string& in, const std::string& out) {
  FileIo io;
  io.in = std::fopen(in.c_str(), "rb");
  if (io.in == nullptr) {
    std::fprintf(stderr, "KeeplineDiskTool: %s cannot be read\n", in.c_str());
    return 1;
  }
  io.out = std::fopen(out.c_str(), "wb");
  if (io.out == nullptr) {
    std::fclose(io.in);
    std::fprintf(stderr, "KeeplineDiskTool: %s cannot be created\n", out.c_str());
    return 1;
  }
  unsigned result = 0;
  if (implode) {
    const unsigned type = dcl::kBinary, dictionary = 1024;
    result = dcl::implode(ReadIn, WriteOut, &io, &type, &dictionary);
  } else {
    auto work = std::make_unique<char[]>(dcl::kExplodeWorkSize);
    result = dcl::explode(ReadIn, WriteOut, work.get(), &io);
  }
  std::fclose(io.in);
  if (std::fclose(io.out) != 0) io.failed = true;
  if (result != 0 || io.failed) {
    std::fprintf(stderr, "KeeplineDiskTool: %s failed (%u)\n", implode ? "implode" : "explode", result);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  // What the routines say of a refused entry or a failed write is said here too, not only in the system log.
  SetDiskLogHook([](const std::string& line) { std::fprintf(stderr, "KeeplineDiskTool: %s\n", line.c_str()); });
  unsigned long long disk = 0, start = 0, count = 0;
  if (args[0] == "scan" && args.size() == 1) return Scan();
  if (args[0] == "list" && args.size() == 2 && args[1].size() == 1 && args[1][0] >= 'A' && args[1][0] <= 'Z') {
    return List(args[1][0]);
  }
  if ((args[0] == "implode" || args[0] == "explode") && args.size() == 3) {
    return Codec(args[0] == "implode", args[1], args[2]);
  }
  if (args.size() < 2 || !Number(args[1].c_str(), &disk) || disk > 63) return Usage();
  if (args[0] == "format-fat32" && args.size() == 4) {
    if (!Number(args[2].c_str(), &start) || !Number(args[3].c_str(), &count)) return Usage();
    return Format(static_cast<int>(disk), start, count);
  }
  CString file;
  if ((args[0] == "save" || args[0] == "restore") && args.size() >= 3 && !WindowsPathOf(args[2], &file)) {
    std::fprintf(stderr, "KeeplineDiskTool: %s lies on no drive of the drive table\n", args[2].c_str());
    return 1;
  }
  if (args[0] == "save" && args.size() == 3) {
    CPartitionTable table;
    ULONGLONG bytes = 0;
    if (!GetPhysicalDriveSize(static_cast<int>(disk), &bytes)) return Fail(DiskText(static_cast<int>(disk)));
    if (table.SavePartitionTables(static_cast<int>(disk), file.str().c_str()) == 0) return 0;
    return Fail("the tables of disk " + args[1] + " were not saved to " + args[2]);
  }
  if (args[0] == "restore" && (args.size() == 3 || (args.size() == 4 && args[3] == "--resize")))
    return Restore(static_cast<int>(disk), file, args.size() == 4);
  return Usage();
}
