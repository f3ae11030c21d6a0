// The data walk of a whole-disk image, stored or imploded, of one drive of
// the machine root's drive table into one segment file (bench/fs_walk.sh).
//   fs_walk_bench LETTER OUT COMPRESSION   COMPRESSION 1 stored, 3 imploded
// Prints "<seconds> <stream bytes written>"; exit 1 when the walk fails.
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/files/FileHandle.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace imgcore;

int main(int argc, char** argv) {
  if (argc != 4 || argv[1][0] < 'A' || argv[1][0] > 'Z') {
    std::fprintf(stderr, "usage: fs_walk_bench LETTER OUT COMPRESSION\n");
    return 2;
  }
  const UINT drive = static_cast<UINT>(argv[1][0] - 'A' + 1);
  const auto start = std::chrono::steady_clock::now();
  CVolumeAccess volume(drive), fat(drive);
  if (volume.m_valid != 1) return 1;
  CFerrow32Doc doc;
  if (doc.SetVolumeGeometry(&volume) != 0) return 1;
  ImageStreamJob job;
  job.geometry = doc.m_geometry;
  job.driveLetter = static_cast<char16_t>(argv[1][0]);
  job.compression = static_cast<DWORD>(std::atoi(argv[3]));
  job.segmentCapacity = 1ull << 50;
  platform::FileHandle segment = platform::CreateFileLinux(argv[2], GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!segment.IsValid()) return 1;
  DWORD result = 0;
  if (job.geometry.fileSystemCode == 3) {
    volume.Initial(32768);
    CMappedFile mft, bitmap, table;
    ImageStreamOutput output{&segment, &mft, &table, &bitmap};
    result = BackupNtfsVolume(job, output, &volume);
  } else {
    const bool wide = job.geometry.fileSystemCode == 2;
    volume.Initial(job.geometry.clusterBytes);
    fat.Initial(512);
    PrepareFatWalk(job, volume);
    // Measure, fill, then the data walk, as the partition driver runs them.
    result = (wide ? MapFat32Directory : MapFat16Directory)(job, 0, nullptr, nullptr, &volume);
    CMappedFile stream, table, records;
    if (result == 0 && (stream.Create(job.directoryStreamBytes) != 1 || table.Create(job.tableBytes) != 1 ||
                        records.Create(60ull * job.fileOrdinal + 60) != 1)) {
      result = 1102;
    }
    if (result == 0) {
      job.ResetWalk();
      result = (wide ? MapFat32Directory : MapFat16Directory)(job, 0, &stream, &table, &volume);
    }
    if (result == 0) {
      job.ResetWalk();
      ImageStreamOutput output{&segment, &stream, &records, &table};
      result = (wide ? BackupFat32Directory : BackupFat16Directory)(job, CString(), 0, output, &fat, &volume);
    }
  }
  segment.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(job.bytesInSegment));
  return result == 0 ? 0 : 1;
}
