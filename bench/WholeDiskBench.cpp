// One whole-disk backup job of the machine root's jobs folder, run as the
// backup service runs it (bench/wholedisk_vs_peers.sh).
//   wholedisk_bench JOB_ID
//     prints "<seconds> <result>"; exit 1 when the job does not end with 0.
//   wholedisk_bench --blank-disc DRIVE_FOLDER BLOCKS
//     makes the simulated writer in DRIVE_FOLDER with a blank DVD+R of
//     BLOCKS blocks loaded (the folder is emptied first).
//   wholedisk_bench --restore JOB_ID
//     one whole-disk restore job; prints "<seconds>" (its outcome is in its
//     report).
//   wholedisk_bench --read FILE
//     reads FILE of the disc in the first writer with the disc image reader
//     in 1 MiB pieces; prints "<seconds> <bytes>".
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/disk/DiscImageReaders.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"
#include "platform/optical/SimulatedDrive.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int BlankDisc(const char* folder, const char* blocks) {
  std::filesystem::remove_all(folder);
  platform::SimulatedDrive drive(folder);
  if (drive.Create() != 0 ||
      drive.CreateDisc("dvd", platform::MediumKind::DvdPlusR, static_cast<DWORD>(std::atol(blocks))) != 0 ||
      drive.InsertDisc("dvd") != 0) {
    std::fprintf(stderr, "cannot make the simulated writer in %s\n", folder);
    return 1;
  }
  return 0;
}

int ReadDiscFile(const char* name) {
  platform::CDReader_Init(0x80, nullptr);
  platform::CDrive* drive = platform::CDWriter_GetDrive(0);
  int rc = 1;
  if (drive != nullptr) {
    platform::CNodetree32 session;
    imgcore::CDiscImageReader reader(&session, drive);
    const auto start = std::chrono::steady_clock::now();
    if (reader.Open(CString(name)) == 0) {
      std::vector<BYTE> buffer(1 << 20);
      ULONGLONG total = 0;
      DWORD read = 0;
      while (reader.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &read) == 0 && read != 0) total += read;
      std::printf("%.3f %llu\n", Since(start), static_cast<unsigned long long>(total));
      rc = total == reader.Size() ? 0 : 1;
    }
  }
  platform::CDReader_Deinit();
  if (rc != 0) std::fprintf(stderr, "cannot read %s from the disc\n", name);
  return rc;
}

// A job context of the run's own, as the backup service hands one over.
struct JobFrame {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl context;
  JobFrame() {
    context.commandWord = &word;
    context.logLock = &lock;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--blank-disc") == 0) return BlankDisc(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return ReadDiscFile(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--restore") == 0) {
    RegisterImgcoreStrings();
    const auto start = std::chrono::steady_clock::now();
    CFerrow32Doc doc;
    JobFrame frame;
    const DWORD id = static_cast<DWORD>(std::atoi(argv[2]));
    doc.AttachJobContext(&frame.context, id);
    imgcore::RunWholeDiskRestoreJob(doc, id);
    std::printf("%.3f\n", Since(start));
    return 0;
  }
  if (argc != 2 || argv[1][0] < '0' || argv[1][0] > '9') {
    std::fprintf(stderr, "usage: wholedisk_bench JOB_ID | --restore JOB_ID | --blank-disc FOLDER BLOCKS | --read FILE\n");
    return 2;
  }
  RegisterImgcoreStrings();
  const auto start = std::chrono::steady_clock::now();
  CFerrow32Doc doc;
  JobFrame frame;
  int result = -1;
  imgcore::RunDiskBackupJob(doc, &frame.context, static_cast<DWORD>(std::atoi(argv[1])), &result);
  std::printf("%.3f %d\n", Since(start), result);
  return result == 0 ? 0 : 1;
}
