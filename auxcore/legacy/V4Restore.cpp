/*
 * Restores the selected folders and files of a version-4 set along its catalog. The selection
 * marks entries and lists pointers into the file vector, so that vector must stay unchanged until
 * the last file is done. Folders are made first; then each file is written to a temporary and
 * committed after its transfer. A failure of one entry goes to both report files and the loop
 * continues, while a volume that cannot be opened or a cancel ends it. Once both report files
 * exist, every way out passes through one closing part that picks the final text and drops the
 * impersonation.
 */
#include "auxcore/legacy/V4Restore.h"

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/legacy/V4Components.h"
#include "auxcore/legacy/V4DataPath.h"
#include "auxcore/restore/RestoreFallback.h"
#include "auxcore/restore/RestoreFolderChain.h"
#include "auxcore/restore/RestoreSetOpening.h"
#include "auxcore/restore/RestoreTargetPath.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "common/DclCodec.h"
#include "common/ReportName.h"
#include "jobdef/JobDefXml.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/identity/Impersonation.h"
#include "platform/streams/BackupStream.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

constexpr DWORD kAttributeEncrypted = 0x4000;
// Result of a run that restored a file with the encrypted attribute. The file is still committed
// and counted; a later failure or a skipped target replaces this code.
constexpr int kFunctionUnavailable = 416;

// The clock is read once, so the date and the time belong to the same instant even around
// midnight.
CString NowText() {
  FILETIME now{};
  platform::GetSystemTimeAsFileTime(&now);
  CString date, clock;
  FormatDateText(date, now);
  FormatTimeText(clock, now);
  return date + u" " + clock;
}

// An empty prefix matches every text, so a caller with nothing selected must not pass one.
bool StartsWithNoCase(const CString& text, const CString& prefix) {
  return text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).CompareNoCase(prefix) == 0;
}

// ------------------------------------------------------------ selection

bool FindPathPrefix(const std::vector<CString>& list, const CString& path, size_t* position, bool* found) {
  // The position is kept between calls and moves only forward, so the paths must come in the order
  // of the list: a prefix once passed is not tried again.
  if (*position >= list.size()) return false;
  const size_t start = *position;
  for (size_t k = start; k < list.size(); ++k) {
    // The position stays on the matching prefix instead of moving behind it, as the next path may
    // lie in the same folder.
    if (StartsWithNoCase(path, list[k])) {
      *found = true;
      *position = k;
      return true;
    }
  }
  if (start + 1 == list.size() && *found) *position = list.size();
  return false;
}

// A match uses up its list entry and the ones skipped before it, so this list must follow the
// order of the paths too.
bool FindPathExact(const std::vector<CString>& list, const CString& path, size_t* position) {
  for (size_t k = *position; k < list.size(); ++k) {
    if (list[k].CompareNoCase(path) == 0) {
      *position = k + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

// Folders and files are each passed once, which relies on the selection standing in the order of
// the catalog lists. The count and the bytes are added to, not reset, so the caller passes zeros.
int SelectVersion4Entries(const std::vector<CString>& folderSelection, const std::vector<CString>& fileSelection,
                          std::vector<V4Entry>& folders, std::vector<V4Entry>& files, std::list<V4Entry*>* restoreList,
                          QWORD* count, QWORD* bytes, const JobCommandWord* commandWord) {
  restoreList->clear();
  // A blank stands in for a missing selection, because an empty prefix would select every folder.
  CString prefix = folderSelection.empty() ? CString(u" ") : folderSelection.front();
  size_t next = 1;
  bool lastTaken = folderSelection.size() <= 1;
  bool inRun = false;
  for (size_t i = 0; i < folders.size();) {
    if (IsJobCancelled(commandWord)) return kIdsUserCancelled;
    V4Entry& e = folders[i];
    if (StartsWithNoCase(e.name, prefix)) {
      e.selected = true;
      inRun = true;
      ++i;
      continue;
    }
    if (inRun) {
      if (lastTaken || next >= folderSelection.size()) break;
      prefix = folderSelection[next++];
      lastTaken = next >= folderSelection.size();
      inRun = false;
      continue;  // the same entry against the next prefix
    }
    ++i;
  }
  size_t folderPos = 0, filePos = 0;
  bool found = false;
  for (V4Entry& e : files) {
    if (folderPos >= folderSelection.size() && filePos >= fileSelection.size()) break;
    if (IsJobCancelled(commandWord)) return kIdsUserCancelled;
    // Unselected files are listed as well, and the restore skips them by their mark. The catalog
    // gives files in reverse volume order, so adding at the front restores it: 3, 2, 1 becomes 1,
    // 2, 3.
    restoreList->push_front(&e);
    // The exact search runs only when no folder prefix matches, so a file covered by a folder
    // leaves filePos where it is.
    if (FindPathPrefix(folderSelection, e.name, &folderPos, &found) || FindPathExact(fileSelection, e.name, &filePos)) {
      e.selected = true;
      *count += 1;
      *bytes += e.storedSize;
    }
  }
  return 0;
}

bool Version4Target(const CString& restoreTarget, const V4Entry& entry, CString* target) {
  CString name = entry.name;
  // Slashes are converted only for a restore target; without one the stored name reaches the
  // IsPlainStoredPath test unchanged.
  if (!restoreTarget.IsEmpty()) {
    CString slashes;
    for (int i = 0; i < name.GetLength(); ++i) slashes += name[i] == u'/' ? u'\\' : name[i];
    name = slashes;
  }
  // Folders keep no trailing backslash in the target's form.
  CString stored = name;
  if (entry.folder) stored.TrimRight(u'\\');
  if (restoreTarget.IsEmpty() && !IsPlainStoredPath(stored)) return false;
  return MakeRestoreTarget(restoreTarget, stored, target) == RestorePathResult::kOk;
}

int RestoreVersion4Set(CBackupSetEngine& engine, int jobId, IVolumeLocator* locator) {
  CJobUserScope jobUser(static_cast<DWORD>(jobId));
  const CString dataFolder = GetAppDataFolder();
  CString jobFile;
  jobFile.Format(u"%s\\Jobs\\%d.bjf", dataFolder.GetString(), jobId);
  CJobDefXml xml;
  EngineJobSettings settings;
  // No report file exists yet, so this failure is told by the return value alone.
  if (LoadEngineJobSettings(jobFile, xml, settings) != 0) return kIdsInitializeFailed;
  CJobLog& log = engine.JobLog();

  CString restoreTarget = settings.destinationPaths.empty() ? CString() : settings.destinationPaths.front();
  std::vector<CString> folderSelection, fileSelection;
  for (const EngineJobHost& host : settings.sources)
    for (const EngineJobNode& node : host.nodes)
      (node.path.GetLength() > 0 && node.path[node.path.GetLength() - 1] == u'\\' ? folderSelection : fileSelection)
          .push_back(node.path);

  // Element 1 stands for drive A and 26 for Z; element 0 is not set. The target d:\x sets element
  // 4, and a target without a drive letter leaves the table zero.
  BYTE driveTable[27] = {};
  if (restoreTarget.GetLength() >= 2 && restoreTarget[1] == u':') {
    char16_t letter = restoreTarget[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter >= u'A' && letter <= u'Z') driveTable[letter - u'A' + 1] = 1;
  }
  // A failure is logged at once, while the last error is still that of the call, but becomes the
  // result only inside the block below, when the report files can show it.
  const bool impersonated = ImpersonateConsoleUser(driveTable) == 0;
  if (!impersonated) log.WriteLine(kNoJobUserLine, platform::GetLastError());

  // The report files are the service's own, as those of every restore.
  platform::FileHandle& status = engine.m_statusFile;
  platform::FileHandle& report = engine.m_reportFile;
  CString reportPath;
  {
    CServiceIdentitySwitch identity;
    identity.Leave();
    CString statusPath;
    MakeRestoreReportPaths(dataFolder, settings.name, static_cast<unsigned>(jobId), &statusPath, &reportPath);
    status = CreateSharedReportFile(statusPath);
    if (!status.IsValid()) {
      // This return and the next one bypass the closing part, so they must undo the impersonation
      // themselves.
      platform::RevertToSelf();
      return kIdsCannotCreateFile;
    }
    report = CreateSharedReportFile(reportPath);
    if (!report.IsValid()) {
      status.Close();
      platform::RevertToSelf();
      return kIdsCannotCreateFile;
    }
  }
  const CString startText = NowText();
  for (platform::FileHandle* f : {&status, &report}) {
    WriteUnicodeMark(f);
    WriteRestoreOpeningLines(*f, settings.name, startText, false);
  }
  const std::int64_t startTime = static_cast<std::int64_t>(std::time(nullptr));

  int result = 0;
  DWORD failedTargets = 0;
  QWORD restoredBytes = 0;
  std::uint64_t storedDone = 0, sizeDone = 0;
  CV4SetReader reader(locator);
  std::vector<V4Entry> folders, files;
  std::list<V4Entry*> restoreList;

  // Keeps both files in step. The last argument tells whether the code is a platform error or the
  // id of an engine text.
  auto failEntry = [&](const CString& path, DWORD code, BOOL systemError) {
    WriteRestoreFailedLine(status, path, code, systemError);
    WriteRestoreFailedLine(report, path, code, systemError);
  };

  // Runs once. A break leads to the closing lines, so both report files get their ending whatever
  // stopped the work.
  do {
    if (!impersonated) {
      result = kIdsNetworkDrivesFailed;
      break;
    }
    result = reader.LoadCatalog(settings.backupFilePath, &folders, &files);
    if (result != 0) {
      if (result == kSetResultReadError) log.WriteLine(u"Read file error!", platform::GetLastError());
      break;
    }
    QWORD count = 0, bytes = 0;
    result = SelectVersion4Entries(folderSelection, fileSelection, folders, files, &restoreList, &count, &bytes,
                                   engine.CommandWord());
    if (result != 0) break;
    for (platform::FileHandle* f : {&status, &report}) WriteRestoreCountLines(*f, static_cast<LONGLONG>(count), bytes);
    std::uint64_t planned = bytes;

    CRestoreFolderChain chain(restoreTarget);
    for (const V4Entry& d : folders) {
      if (!d.selected) continue;
      CString target;
      // A folder that fails is counted and passed over; the files below it are still tried on
      // their own.
      if (!Version4Target(restoreTarget, d, &target)) {
        ++failedTargets;
        failEntry(d.name, ERROR_ACCESS_DENIED, TRUE);
        continue;
      }
      RestorePlace place;
      DWORD e = 0;
      // The fallback answers only yes or no, so the lambda leaves the error code in e for the
      // report line. The backslash is added back because Version4Target trims it from folders.
      if (!WithServiceFallback([&] { return (e = chain.Locate(target + u"\\", true, &place)) == 0; })) {
        ++failedTargets;
        failEntry(target, e, TRUE);
        continue;
      }
      platform::FileHandle handle;
      bool created = false;
      // Only the opening decides whether the folder counts as failed; the results of setting
      // attributes and times are not checked.
      if (WithServiceFallback([&] { return (e = chain.OpenFolder(place, &handle, &created)) == 0; })) {
        const std::string self = CRestoreFolderChain::NameOfHandle(handle);
        WithServiceFallback([&] { return platform::SetFileAttributesLinux(self, d.attributes) != FALSE; });
        platform::SetFileTime(handle, &d.creation, &d.lastAccess, &d.lastWrite);
      } else {
        ++failedTargets;
        failEntry(target, e, TRUE);
      }
    }

    // The data path: the work area and, in chunk mode, the components.
    std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[std::max<size_t>(32768, dcl::kExplodeWorkSize)]());
    // One buffer serves all files in turn. The nothrow form gives null when memory runs out, so
    // that case also ends with the normal closing lines.
    if (!work) {
      result = kIdsMemoryFailed;
      break;
    }
    // Copies are taken because the reader overwrites its blocks with each volume it opens; the
    // transforms are set up once, from the catalog's volume.
    const EsetBlock eset = reader.Eset();
    const SsetBlock sset = reader.Sset();
    const bool encrypted = sset.encryptionKind != 0;
    CV4Transforms transforms;
    if (eset.endMark == 1 && (encrypted || eset.compression == 3)) {
      std::u16string missing;
      if (FAILED(transforms.SetUp(encrypted, eset.compression, sset.encryptionCopy, reader.Password(), &missing))) {
        SendStatusLine(status, CString(u"Component not available: ") + CString(missing));
        SendStatusLine(report, CString(u"Component not available: ") + CString(missing));
        result = kIdsFatalError;
        break;
      }
    }

    LONGLONG started = 0;
    // The result is not reset between files, so a failure stays the outcome of the run even when
    // later files succeed, and the last failure's code wins.
    for (V4Entry* entry : restoreList) {
      if (engine.IsCancelled()) {
        result = kIdsUserCancelled;
        break;
      }
      if (!entry->selected) continue;
      // Works on a copy, so the reduced stored size does not change the catalog entry. For an
      // encrypted file, 5000 stored bytes with a raw length of 1200 leave 3800; a raw length above
      // the stored size gives 0.
      V4Entry e = *entry;
      if ((e.attributes & kAttributeEncrypted) != 0)
        e.storedSize = e.storedSize >= e.rawLength ? e.storedSize - e.rawLength : 0;
      // The volume where the data starts.
      unsigned startVolume = e.volume;
      // The entry carries the number of the last volume its data reaches: volume 5 with a span
      // count of 3 starts in volume 3. A span count of 0 means that the data lies in the entry's
      // own volume.
      if (e.spanCount != 0) startVolume = e.volume + 1u - e.spanCount;
      // A span count above the volume number would wrap the unsigned subtraction, and volumes
      // count from 1, so both cases are refused before a volume is asked for.
      if (e.spanCount > e.volume || startVolume == 0) {
        result = kIdsCannotReadFile;
        failEntry(e.name, kIdsCannotReadFile, FALSE);
        continue;
      }
      // Without the right volume the run stops instead of going on to the next file. A read error
      // gets no extra line here; the closing part still writes its text.
      int rc = reader.EnsureVolume(startVolume);
      if (rc != 0) {
        if (rc != kSetResultReadError) {
          SendStatusLine(status, LoadAuxcoreString(static_cast<UINT>(rc)));
          SendStatusLine(report, LoadAuxcoreString(static_cast<UINT>(rc)));
        }
        result = rc;
        break;
      }
      QWORD position = e.volumePosition, storedSize = e.storedSize;
      // The catalog's position applies to its own volume, so for a spanned file the position and
      // size are looked up by name in the start volume. Otherwise the catalog's values are checked
      // against the open volume.
      if (e.spanCount != 0) {
        rc = reader.FindFileData(e.ansiName, &position, &storedSize);
      } else if (!reader.DataFits(position, storedSize)) {
        rc = kSetResultReadError;
      }
      // The target is built before rc is examined, so that the failure line can name it.
      CString target;
      if (!Version4Target(restoreTarget, e, &target)) {
        ++failedTargets;
        failEntry(e.name, ERROR_ACCESS_DENIED, TRUE);
        continue;
      }
      if (rc != 0) {
        result = rc;
        failEntry(target, static_cast<DWORD>(rc), FALSE);
        continue;
      }
      RestorePlace place;
      DWORD err = 0;
      if (!WithServiceFallback([&] { return (err = chain.Locate(target, true, &place)) == 0; })) {
        ++failedTargets;
        failEntry(target, err, TRUE);
        continue;
      }
      // A file kept by either replace setting counts as neither restored nor failed.
      if (place.exists) {
        if (settings.replace == 1) continue;
        if (settings.replace == 2 && FileTimeMatches(target, e.lastWrite, 100) != 0) continue;
      }
      platform::FileHandle handle;
      std::string temporary;
      // The data goes to a temporary, so a transfer that fails is discarded without having written
      // to an existing target.
      if (!WithServiceFallback([&] { return (err = chain.CreateTemporary(place, &handle, &temporary)) == 0; })) {
        ++failedTargets;
        failEntry(target, err, TRUE);
        continue;
      }
      // Files are numbered only from here, so skipped and refused ones leave no gaps.
      ++started;
      CString number;
      number.Format(u"%I64d", started);
      SendStatusString(status, kIdsFileNumber, number);
      SendStatusString(status, kIdsFileName, e.name);

      DWORD code = 0;
      {
        // The inner block destroys the transfer and the output before the handle is used for times
        // or closed.
        CV4FileOutput output(handle, reader.Sset().version);
        CV4Transfer transfer(reader, engine.CommandWord(), output, transforms.Active(), &status);
        code = transfer.Run(e, position, storedSize, work.get());
      }
      // A transfer code counts as a failure only for a file with contents; a file of size 0 goes
      // on to the commit.
      if (code != 0 && e.fileSize != 0) {
        result = static_cast<int>(code);
        handle.Close();
        chain.Discard(place, temporary);
        if (code == kIdsUserCancelled) break;
        // Codes from 1000 to 9000 are read as engine texts and the rest as platform errors: 1132
        // is an engine text, 5 a platform error.
        failEntry(target, code, code < 1000 || code > 9000 ? TRUE : FALSE);
        continue;
      }
      // The times are set after the last write, which would otherwise change them, and before the
      // commit, so the file appears with its times in place.
      platform::SetFileTime(handle, &e.creation, &e.lastAccess, &e.lastWrite);
      const std::string self = CRestoreFolderChain::NameOfHandle(handle);
      WithServiceFallback([&] { return platform::SetFileAttributesLinux(self, e.attributes) != FALSE; });
      handle.Close();
      if (!WithServiceFallback([&] { return (err = chain.Commit(place, temporary)) == 0; })) {
        chain.Discard(place, temporary);
        result = static_cast<int>(err);
        failEntry(target, err, TRUE);
        continue;
      }
      // The raw import of encrypted files has no counterpart here.
      if ((e.attributes & kAttributeEncrypted) != 0) result = kFunctionUnavailable;
      restoredBytes += e.fileSize;
      // The progress writer takes a catalog entry, so one is filled with just the name and sizes.
      // The running totals are kept outside the loop and passed by pointer.
      CCatalogEntry progress;
      progress.SetName(e.name);
      progress.SetFileSize(e.fileSize);
      progress.SetStoredSize(storedSize);
      WriteProgressLine(status, 0, &storedDone, &sizeDone, &planned, &progress, &startTime);
    }
    // Failed targets do not change the result at this point, so 100 percent can stand before the
    // text about skipped entries.
    if (result == 0) {
      SendStatusString(status, kIdsPercent, u"100");
      CString total;
      total.Format(u"%I64d", static_cast<long long>(restoredBytes));
      SendStatusString(status, kIdsTotalBytes, total);
    }
  } while (false);

  const CString endText = NowText();
  // Skipped targets outrank every other outcome, a cancel included.
  if (failedTargets > 0) {
    result = kIdsCompletedWithSkipped;
    SendStatusString(status, kIdsCompletedWithSkipped);
    SendStatusString(status, kIdsErrorEnd, endText);
  } else if (result == kIdsUserCancelled) {
    SendStatusString(status, kIdsUserCancelled, endText);
  } else if (result != 0) {
    SendStatusString(status, static_cast<UINT>(result));
    SendStatusString(status, kIdsErrorEnd, endText);
  } else {
    SendStatusString(status, kIdsJobEnded, endText);
  }
  SendStatusString(status, kIdsEndJobReport);
  status.Close();
  // The names are those of the catalog's volume, whichever volume was opened last.
  WriteFileReportFooter(&report, result, static_cast<std::int64_t>(restoredBytes), endText, FALSE,
                        reader.VolumeNames());
  reader.Volume().Close();
  // Comes after the footer, as the mail is given the path of the report file.
  if (!settings.email.IsEmpty()) LaunchMailNotifier(settings.email, settings.from, reportPath, &log);
  platform::RevertToSelf();
  return result;
}
