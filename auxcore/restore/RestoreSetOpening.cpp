#include "auxcore/restore/RestoreSetOpening.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/restore/RestoreFallback.h"
#include "common/ReportFolders.h"
#include "common/ReportName.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "resources/auxcore/AuxcoreStrings.h"

namespace {

// A stored volume name as a file to open: the file beside the set's other
// volumes when it is there (a set may have been moved since it was written).
CString NextTo(const CString& reference, const CString& name) {
  CString resolved;
  ResolveSiblingPath(reference, name, resolved);
  return resolved;
}

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString tail(suffix);
  return text.GetLength() >= tail.GetLength() && text.Right(tail.GetLength()).CompareNoCase(tail) == 0;
}

CString SizeText(QWORD bytes) {
  CString text;
  if (bytes > 1048576) text.Format(u"%.2f Mb", static_cast<double>(bytes) / 1048576.0);
  else if (bytes > 1024) text.Format(u"%.2f Kb", static_cast<double>(bytes) / 1024.0);
  else text.Format(u"%I64d Bytes", static_cast<long long>(bytes));
  return text;
}

}  // namespace

void MakeRestoreReportPaths(const CString& dataFolder, const CString& jobName, unsigned id, CString* statusPath,
                            CString* reportPath) {
  CString base;
  base.Format(u"%s\\%s", dataFolder.GetString(), kRestoreStandardReports);
  CreateDirectoryTree(base);
  base.AppendFormat(u"\\%s_%u", ReportNameOfJobName(jobName).GetString(), id);
  *statusPath = base + u".txt";
  *reportPath = base + u"_report.txt";
  for (int n = 1; FileExists(*reportPath) != 0 && n < 100000; ++n) {
    statusPath->Format(u"%s.%d.txt", base.GetString(), n);
    reportPath->Format(u"%s_report.%d.txt", base.GetString(), n);
  }
}

void WriteRestoreOpeningLines(platform::FileHandle& file, const CString& jobName, const CString& startText,
                              bool productLine) {
  SendStatusString(file, kIdsStartJobReport);
  if (productLine) SendStatusString(file, kIdsProductLine);
  SendStatusString(file, kIdsBackupFormat);
  SendStatusString(file, kIdsBackupType, LoadAuxcoreString(kIdsStandard));
  SendStatusString(file, kIdsJobName, jobName);
  SendStatusString(file, kIdsJobStarted, startText);
  SendStatusString(file, kIdsBackupToDisk, LoadAuxcoreString(kIdsDisk));
}

CString WriteRestoreCountLines(platform::FileHandle& file, LONGLONG count, QWORD bytes) {
  CString countText;
  countText.Format(u"%I64d", static_cast<long long>(count));
  const CString sizeText = SizeText(bytes);
  SendStatusString(file, kIdsFileCount, countText);
  SendStatusString(file, kIdsSizeCount, sizeText);
  SendStatusLine(file, CString());
  return sizeText;
}

DWORD ListRestoreVolumes(const CString& setPath, bool accumulative, RestoreJobState& job, CJobLog& log,
                         std::vector<CString>* names) {
  if (!EndsWithNoCase(setPath, u".QBS")) {
    names->push_back(setPath);
    return 0;
  }
  // Existing only: a missing descriptor is an error, never a new empty file.
  CSetFile file;
  if (!WithServiceFallback([&] { return file.Open(setPath, CSetFile::Mode::kRead); })) {
    log.WriteLine(u"Read file error!", platform::GetLastError());
    SendStatusString(job.statusFile, kIdsCannotOpenFile);
    return kIdsCannotCreateFile;
  }
  const QWORD size = file.Size();
  std::vector<BYTE> bytes;
  SetDescriptor descriptor;
  bool ok = size <= kMaxDescriptorBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    ok = (size == 0 || file.ReadAt(0, bytes.data(), bytes.size())) &&
         ParseSetDescriptor(bytes.data(), bytes.size(), &descriptor) == 0;
  }
  if (!ok) {
    log.WriteLine(u"Read file error!", platform::GetLastError());
    SendStatusString(job.statusFile, kIdsCannotReadFile);
    return kIdsCannotReadFile;
  }
  const bool chain = accumulative && descriptor.minorType == kMinorTypeIncremental;
  for (const CString& name : chain ? descriptor.chainNames : descriptor.ownNames) names->push_back(NextTo(setPath, name));
  return 0;
}

DWORD OpenRestoreSetAtFirstVolume(const CString& name, IVolumeLocator* locator, CSetFile& volume, CString* located,
                                  VolumeTrailer* trailer, std::vector<CString>* following, CJobLog& log,
                                  RestoreJobState& job) {
  auto fail = [&](int rc) -> DWORD {
    if (rc == kSetResultReadError) log.WriteLine(u"Read file error!", platform::GetLastError());
    SendStatusString(job.statusFile, static_cast<UINT>(rc));
    return static_cast<DWORD>(rc);
  };
  int rc = CheckLastVolume(name, located, &volume, true, locator);
  if (rc == kSetResultCancelled) return kIdsUserCancelled;
  if (rc == kSetResultReadError || rc == kSetResultNotVolume) return fail(rc);
  if (rc != 0) {
    log.WriteLine(u"Create file error!", platform::GetLastError());
    SendStatusString(job.statusFile, kIdsCannotOpenFile);
    return kIdsCannotCreateFile;
  }
  rc = ReadCheckedTrailer(volume, trailer);
  if (rc != 0) return fail(rc);

  if (!trailer->IsLastVolume()) {
    // Only the last volume knows every volume of the set.
    const CString last = trailer->volumeNames.empty() ? CString() : LastVolumeFromListName(trailer->volumeNames.front());
    if (last.IsEmpty()) return fail(kSetResultNotVolume);
    volume.Close();
    const CString lastPath = NextTo(*located, last);
    rc = CheckLastVolume(lastPath, located, &volume, false, locator);
    if (rc != 0) return fail(rc);
    rc = ReadCheckedTrailer(volume, trailer);
    if (rc != 0) return fail(rc);
    if (!trailer->IsLastVolume()) return fail(kSetResultNotVolume);
  }
  std::vector<CString> names = trailer->eset.spansVolumes == 1 ? trailer->volumeNames : std::vector<CString>();
  if (trailer->eset.volumeNumber != 1) {
    if (names.empty()) return fail(kSetResultNotVolume);
    volume.Close();
    CString first;
    rc = CheckLastVolume(NextTo(*located, names.front()), &first, &volume, false, locator);
    if (rc != 0) return fail(rc);
    rc = ReadCheckedTrailer(volume, trailer);
    if (rc != 0) return fail(rc);
    if (trailer->eset.volumeNumber != 1) return fail(kSetResultNotVolume);
    for (size_t i = 1; i < names.size(); ++i) following->push_back(NextTo(*located, names[i]));
    following->push_back(*located);
  }
  return 0;
}
