#include "auxcore/restore/RestoreSetOpening.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetVolumeWriter.h"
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

namespace {

// The first failed system call's file and reason, for the closing lines.
void KeepFailure(RestoreJobState& job, const CString& failure) {
  if (job.failureText.IsEmpty()) job.failureText = failure;
}

}  // namespace

DWORD ListRestoreVolumes(const CString& setPath, bool accumulative, RestoreJobState& job, CJobLog& log,
                         std::vector<CString>* names) {
  if (!EndsWithNoCase(setPath, u".QBS")) {
    names->push_back(setPath);
    return 0;
  }
  // Existing only: a missing descriptor is an error, never a new empty file.
  CSetFile file;
  if (!WithServiceFallback([&] { return file.Open(setPath, CSetFile::Mode::kRead); })) {
    const DWORD error = platform::GetLastError();
    const CString failure = SystemFailureText(setPath);
    KeepFailure(job, failure);
    log.WriteLine(u"Read file error! " + failure + u" ", error);
    SendStatusString(job.statusFile, kIdsCannotOpenFile, u" " + failure);
    return kIdsCannotCreateFile;
  }
  const QWORD size = file.Size();
  std::vector<BYTE> bytes;
  SetDescriptor descriptor;
  bool ok = size <= kMaxDescriptorBytes;
  bool readFailed = false;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    readFailed = size != 0 && !file.ReadAt(0, bytes.data(), bytes.size());
    ok = !readFailed && ParseSetDescriptor(bytes.data(), bytes.size(), &descriptor) == 0;
  }
  if (!ok) {
    const DWORD error = platform::GetLastError();
    // A descriptor too large or not parsed has no system reason.
    const CString failure = readFailed ? SystemFailureText(setPath) : setPath;
    if (readFailed) KeepFailure(job, failure);
    log.WriteLine(u"Read file error! " + failure + u" ", error);
    SendStatusString(job.statusFile, kIdsCannotReadFile, u" " + failure);
    return kIdsCannotReadFile;
  }
  const bool chain = accumulative && descriptor.minorType == kMinorTypeIncremental;
  for (const CString& name : chain ? descriptor.chainNames : descriptor.ownNames) names->push_back(NextTo(setPath, name));
  return 0;
}

namespace {

// A volume that a restore goes on without: the codes of a file that is not
// there (nobody supplied it), is no volume (cut short, overwritten) or cannot
// be read. A cancel, or a lack of memory, is no such code.
bool VolumeUnavailable(int rc) {
  return rc == kSetResultOpenError || rc == kSetResultNotVolume || rc == kSetResultReadError;
}

// Opens `path` as volume `number` of a set (read, its trailer checked).
int OpenSetVolume(const CString& path, WORD number, IVolumeLocator* locator, CSetFile& volume, CString* located,
                  VolumeTrailer* trailer) {
  volume.Close();
  int rc = CheckLastVolume(path, located, &volume, false, locator);
  if (rc == 0) rc = ReadCheckedTrailer(volume, trailer);
  // A file in the volume's place that is some other volume is none of this set's.
  if (rc == 0 && trailer->eset.volumeNumber != number) rc = kSetResultNotVolume;
  if (rc != 0) volume.Close();
  return rc;
}

// The set's last volume is gone: the highest of the volumes that spanning
// closed beside it ("<name>_NNN.QBF") whose trailer reads, with its trailer.
bool FindHighestClosedVolume(const CString& lastPath, CSetFile& volume, CString* located, VolumeTrailer* trailer) {
  for (int number = kMaxSetVolumes - 1; number >= 1; --number) {
    const CString name = MakeClosedVolumeName(lastPath, number);
    if (!CSetFile::Exists(name)) continue;
    volume.Close();
    if (!volume.Open(name, CSetFile::Mode::kRead)) continue;
    if (ReadCheckedTrailer(volume, trailer) == 0 && trailer->eset.volumeNumber == number &&
        !trailer->IsLastVolume()) {
      *located = name;
      return true;
    }
  }
  volume.Close();
  return false;
}

}  // namespace

DWORD OpenRestoreSetAtFirstVolume(const CString& name, IVolumeLocator* locator, CSetFile& volume, CString* located,
                                  VolumeTrailer* trailer, std::vector<CString>* following, CJobLog& log,
                                  RestoreJobState& job) {
  auto fail = [&](int rc) -> DWORD {
    CString detail;
    if (rc == kSetResultReadError) {
      const DWORD error = platform::GetLastError();
      const CString failure = SystemFailureText(located->IsEmpty() ? name : *located);
      KeepFailure(job, failure);
      detail = u" " + failure;
      log.WriteLine(u"Read file error!" + detail + u" ", error);
    }
    SendStatusString(job.statusFile, static_cast<UINT>(rc), detail);
    return static_cast<DWORD>(rc);
  };
  // Where the volumes are found, and whether the set's last volume is gone
  // (its records with it: the set then ends with the highest volume there).
  CString found;
  bool lastMissing = false;
  int rc = CheckLastVolume(name, located, &volume, true, locator);
  if (rc == kSetResultCancelled) return kIdsUserCancelled;
  if (rc == 0) rc = ReadCheckedTrailer(volume, trailer);
  if (rc == 0) {
    found = *located;
  } else if (VolumeUnavailable(rc) && FindHighestClosedVolume(name, volume, &found, trailer)) {
    ReportUnreadableVolume(job, name, rc);
    lastMissing = true;
  } else if (rc == kSetResultReadError || rc == kSetResultNotVolume) {
    return fail(rc);
  } else {
    const DWORD error = platform::GetLastError();
    const CString failure = SystemFailureText(name);
    KeepFailure(job, failure);
    log.WriteLine(u"Create file error! " + failure + u" ", error);
    SendStatusString(job.statusFile, kIdsCannotOpenFile, u" " + failure);
    return kIdsCannotCreateFile;
  }

  CString lastPath = found;
  if (!lastMissing && !trailer->IsLastVolume()) {
    // Only the last volume knows every volume of the set.
    const CString last = trailer->volumeNames.empty() ? CString() : LastVolumeFromListName(trailer->volumeNames.front());
    if (last.IsEmpty()) return fail(kSetResultNotVolume);
    lastPath = NextTo(found, last);
    VolumeTrailer lastTrailer;
    CString lastLocated;
    CSetFile lastVolume;
    rc = CheckLastVolume(lastPath, &lastLocated, &lastVolume, false, locator);
    if (rc == 0) rc = ReadCheckedTrailer(lastVolume, &lastTrailer);
    if (rc == 0 && !lastTrailer.IsLastVolume()) rc = kSetResultNotVolume;
    if (rc == kSetResultCancelled) return kIdsUserCancelled;
    if (rc == 0) {
      *trailer = lastTrailer;
      found = lastLocated;
      lastPath = lastLocated;
    } else if (!VolumeUnavailable(rc)) {
      return fail(rc);
    } else {
      // The volume opened is the best there is, or one closed after it.
      ReportUnreadableVolume(job, lastPath, rc);
      lastMissing = true;
      CString higher;
      VolumeTrailer higherTrailer;
      CSetFile probe;
      if (FindHighestClosedVolume(lastPath, probe, &higher, &higherTrailer) &&
          higherTrailer.eset.volumeNumber > trailer->eset.volumeNumber) {
        *trailer = higherTrailer;
        found = higher;
      }
    }
  }
  volume.Close();

  // Every volume of the set in order, the first one first; an empty name
  // stands for the last volume when it is gone (its line is written).
  std::vector<CString> names;
  if (trailer->eset.spansVolumes == 1) {
    for (const CString& listed : trailer->volumeNames) names.push_back(NextTo(found, listed));
  }
  if (lastMissing) {
    // The list of a closed volume ends with that volume's own name.
    if (names.empty() || static_cast<WORD>(names.size()) != trailer->eset.volumeNumber) return fail(kSetResultNotVolume);
    names.push_back(CString());
  } else {
    if (names.size() + 1 != trailer->eset.volumeNumber) return fail(kSetResultNotVolume);
    names.push_back(found);
  }

  // The walk begins at the first volume that is there; those before it are
  // reported, and their records are read from the first one that is.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].IsEmpty()) continue;
    rc = OpenSetVolume(names[i], static_cast<WORD>(i + 1), locator, volume, located, trailer);
    if (rc == kSetResultCancelled) return kIdsUserCancelled;
    if (rc == kSetResultMemory) return fail(rc);
    if (rc != 0) {
      ReportUnreadableVolume(job, names[i], rc);
      continue;
    }
    following->assign(names.begin() + static_cast<std::ptrdiff_t>(i + 1), names.end());
    return 0;
  }
  // No volume of the set is there: nothing can be restored from it.
  return static_cast<DWORD>(job.volumeError != 0 ? job.volumeError : static_cast<DWORD>(kSetResultNotVolume));
}
