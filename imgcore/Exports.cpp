// The library's exported entry points and the frame around each: texts,
// a job document of its own, the job context, and a barrier that keeps any
// exception inside the library.
#include "imgcore/ImgcoreExports.h"

#include "common/ConsoleUser.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/SetLocation.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <cstring>
#include <memory>

namespace {

template <typename Body>
int Guarded(int onException, Body body) {
  try {
    return body();
  } catch (...) {
    return onException;
  }
}

// Texts first, then a document of the call's own.
std::unique_ptr<CFerrow32Doc> NewJobDocument() {
  RegisterImgcoreStrings();
  return std::make_unique<CFerrow32Doc>();
}

int RunJob(JobRunControl* context, DWORD jobId, int (*body)(CFerrow32Doc&, DWORD), bool restore) {
  return Guarded(-1, [&] {
    CJobUserScope jobUser(jobId);
    auto doc = NewJobDocument();
    if (restore) doc->m_restoreFlag = 0;
    doc->AttachJobContext(context, jobId);
    return body(*doc, jobId);
  });
}

}  // namespace

extern "C" {

// The job's outcome is told by its report and log only: 0 unless an
// exception reached the entry point.
__attribute__((visibility("default"))) int StartBackup(JobRunControl* context, DWORD jobId) {
  return Guarded(-1, [&] {
    CJobUserScope jobUser(jobId);
    auto doc = NewJobDocument();
    doc->AttachJobContext(context, jobId);
    imgcore::RunImageBackupJob(*doc, jobId);
    return 0;
  });
}

// The optical form of the job is decided by the job file, so both names are one function.
__attribute__((visibility("default"))) int StartBackupToCD(JobRunControl* context, DWORD jobId)
    __attribute__((alias("StartBackup")));

__attribute__((visibility("default"))) int StartRestore(JobRunControl* context, DWORD jobId) {
  return RunJob(context, jobId, imgcore::RunImageRestoreJob, true);
}

__attribute__((visibility("default"))) int StartBackupHD(JobRunControl* context, DWORD jobId) {
  return Guarded(-1, [&] {
    CJobUserScope jobUser(jobId);
    auto doc = NewJobDocument();
    return imgcore::RunDiskBackupJob(*doc, context, jobId);
  });
}

__attribute__((visibility("default"))) int StartRestoreHD(JobRunControl* context, DWORD jobId) {
  return Guarded(-1, [&] {
    CJobUserScope jobUser(jobId);
    auto doc = NewJobDocument();
    doc->AttachJobContext(context, jobId);
    doc->m_volumeDone = doc->m_lastVolume = 0;
    return imgcore::RunWholeDiskRestoreJob(*doc, jobId);
  });
}

__attribute__((visibility("default"))) int GetInfo(const char16_t* imagePath, BYTE* buffer) {
  if (buffer == nullptr) return -1;
  return Guarded(-1, [&] {
    auto doc = NewJobDocument();
    const int result = doc->ReadImageInfo(CString(imagePath ? imagePath : u""));
    std::memcpy(buffer, doc->m_infoRecord.data(), doc->m_infoRecord.size());
    return result;
  });
}

__attribute__((visibility("default"))) int GetQpsInfo(const char16_t* path, DiskSetInfo** record) {
  return Guarded(-1, [&] {
    auto doc = NewJobDocument();
    return static_cast<int>(imgcore::ReadDiskSetInfo(CString(path ? path : u""), record));
  });
}

__attribute__((visibility("default"))) int GetFilePassword(const char16_t* imagePath, char16_t* buffer, DWORD* size) {
  return Guarded(-1, [&] {
    CFerrow32Doc doc;
    return doc.ReadFilePassword(imagePath, buffer, size);
  });
}

__attribute__((visibility("default"))) int VerifyRestoreFormat(int drive, const char16_t* imagePath) {
  if (imagePath == nullptr) return -1;
  return Guarded(-1, [&] {
    auto doc = NewJobDocument();
    return doc->VerifyRestoreTarget(static_cast<DWORD>(drive), CString(imagePath)) == 1 ? 0 : -1;
  });
}

__attribute__((visibility("default"))) int FindRestoreFile(char16_t* path) {
  if (path == nullptr) return -1;
  return Guarded(-1, [&] {
    auto doc = NewJobDocument();
    const CString given(path);
    CString found = given;
    if (doc->FindFirstSegment(found, 1) != 1) return -1;
    if (found.Compare(given) != 0) platform::CopyString16(path, 261, found.str());
    return 0;
  });
}

}  // extern "C"
