/*
 * Carries one group's set from first volume to last report line. SetUpLocalBackup opens the report
 * files, the booking, the writer and the first volume. CompleteLocalSet then writes the closing
 * blocks and totals, and EndLocalSetReport turns job->result into the end lines and removes a
 * failed set. job->result carries the outcome from step to step, while SetCompletion carries
 * volume names and totals past the point where a folder set's writer is destroyed. A non-empty
 * job->volumeName is the sign that a volume has been opened. AbandonLocalBackup is a shorter
 * ending that swallows exceptions.
 */
#include "auxcore/backup/LocalBackupSet.h"

#include "auxcore/backup/EngineJobSettings.h"
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/FtpDestination.h"
#include "auxcore/backup/FtpFile.h"
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/SetVerifier.h"
#include "auxcore/backup/VolumeInfo.h"
#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <functional>

namespace {

// One less than MAX_PATH, because the identity is copied into the cFileName of a find record and
// needs room there for its terminator.
constexpr int kComputerIdentityChars = 259;

// Runs `op` once more with the service's rights when it failed as the
// console user, and only where the user's identity may be left for it.
template <typename Op>
bool WithServiceRetry(Op op) {
  // The first try runs under the identity the thread already has; the switch object is made only
  // after it failed.
  if (op()) return true;
  CServiceIdentitySwitch identity;
  // The permission is asked before Leave, so a refused retry does not touch the thread's identity.
  // If Leave fails, `op` is not run a second time.
  if (!MayRetryAsService() || !identity.Leave()) return false;
  const bool done = op();
  // The identity goes back before the result is handed on, whether or not the second try worked,
  // so the caller continues with the rights it had.
  identity.Return();
  return done;
}

CString VolumeBase(const CString& destinationValue) { return MakeVolumeBase(destinationValue); }

// Copies at most kGroupVolumePathChars - 1 characters and ends them with a zero, so a longer path
// is cut rather than written past the buffer. A null buffer is left alone.
void CopyToBuffer(char16_t* buffer, const CString& text) {
  if (!buffer) return;
  const int chars = std::min<int>(text.GetLength(), kGroupVolumePathChars - 1);
  std::copy_n(text.GetString(), chars, buffer);
  buffer[chars] = 0;
}

// Date and time come from one reading of the clock; two readings around midnight could pair the
// old date with the new time.
CString EndTimeText() {
  const FILETIME now = platform::Now();
  CString date, time;
  FormatDateText(date, now);
  FormatTimeText(time, now);
  return date + u" " + time;
}

// The set's volumes as this run made them: the closed ones and the current.
std::vector<CString> WrittenVolumes(const CBackupJobContext* job) {
  std::vector<CString> names;
  // volumeName is set only after a volume was created, so a failed Create gives an empty list and
  // the clean-up does not delete a file this run did not make. An FTP set has no local volumes to
  // list.
  if (!job->writer || job->IsFtp() || job->volumeName.IsEmpty()) return names;
  names = job->writer->VolumeNames();
  names.push_back(job->writer->VolumePath());
  return names;
}

// An FTP set is one volume that the set writer does not write, so its trailer is built here, with
// volume number 1 and the last-volume mark, and sent behind the data.
int WriteFtpTrailer(CBackupJobContext* job) {
  TrailerContent c;
  c.compression = static_cast<WORD>(job->compressionCode);
  c.encryptionKind = job->keyCode;
  c.encryptionCopy = job->keyCode;
  c.volumeNumber = 1;
  SYSTEMTIME utc{};
  // The same instant gives both the set time and the time zone bias, so the two agree even when
  // the clocks change during the run.
  const FILETIME now = platform::Now();
  platform::FileTimeToSystemTime(&now, &utc);
  c.bias = platform::TimeZoneBiasMinutes(now);
  PackSetTime(utc, c.setTime);
  c.lastVolume = true;
  c.volumePath = job->volumeName;
  c.label = job->description;
  if (job->keyCode != 0) c.password = job->password;
  for (const TrailerEntry& e : MakeTrailerEntries(job->engine.Entries())) {
    // Entries with flags 0 stay out of the trailer, just as CompleteLocalSet leaves them out of
    // the stored total.
    if (e.fields.flags != 0 && e.fields.volumeNumber <= 1) c.entries.push_back(e);
  }
  c.fileCounter = job->booking.fileCounter;
  c.totalStored = job->bytesWritten;
  std::vector<BYTE> bytes;
  // ftpVolumeBytes is the number of data bytes sent so far, which is the position where the
  // trailer begins.
  if (!BuildTrailer(c, job->ftpVolumeBytes, &bytes)) {
    // No system call failed here, so the error code is set by hand: CompleteLocalSet logs the last
    // error along with the write failure.
    platform::SetLastError(ERROR_BUFFER_OVERFLOW);
    return kSinkResultWriteError;
  }
  if (!job->ftpFile->Write(bytes.data(), bytes.size())) return kSinkResultWriteError;
  // A failed Close counts as a failed write, so the volume is not put under its final name.
  return job->ftpFile->Close() == 0 ? 0 : kSinkResultWriteError;
}

// Needs the writer for the path of the last volume, so it has to run before CompleteLocalSet
// releases it. The result is 0 or a code that also serves as string id and job result.
int VerifyWrittenSet(CBackupJobContext* job) {
  SetVerifyContext context;
  context.lastVolumePath = job->writer->VolumePath();
  context.statusFile = &job->StatusFile();
  context.reportFile = &job->ReportFile();
  context.log = &job->Log();
  // Puts the thread back under the console user before the verifier tries again.
  context.beforeRetry = [] { ImpersonateConsoleUser(); };
  CSetVerifier verifier(std::move(context));
  return verifier.VerifySet();
}

// Ends the set-up with a code: the completion writes the set's lines.
int EndSetUp(LocalSinkState* sink, CBackupJobContext* job, int code) {
  // The result is stored first because FinishLocalBackup chooses its lines, and whether to remove
  // volumes, from it. The caller gets the code passed in, even if the completion changes
  // job->result.
  job->result = code;
  FinishLocalBackup(sink, job);
  return code;
}

}  // namespace

CString MakeFirstVolumeName(const CString& destinationValue, DWORD reportNumber, const CString& computerName,
                            const CString& groupName) {
  return MakeVolumeName(VolumeBase(destinationValue), static_cast<int>(reportNumber), {computerName, groupName});
}

// The limits themselves belong to the smaller unit: 1024 gives "1024 Bytes", 1536 gives "1.50 Kb"
// and 1048576 gives "1024.00 Kb".
CString FormatSizeText(QWORD bytes) {
  CString text;
  if (bytes > 1048576) {
    text.Format(u"%.2f Mb", static_cast<double>(bytes) / 1048576.0);
  } else if (bytes > 1024) {
    text.Format(u"%.2f Kb", static_cast<double>(bytes) / 1024.0);
  } else {
    text.Format(u"%I64d Bytes", static_cast<long long>(bytes));
  }
  return text;
}

int SetUpLocalBackup(LocalSinkState* sink, CBackupJobContext* job, const CString& jobFilePath) {
  // Until the status file is opened, failures return their code directly. Later ones go through
  // EndSetUp, which writes the closing lines.
  if (!sink || !job) return kSetUpMissing;
  const int earlier = job->result;

  CJobDefXml document;
  EngineJobSettings settings;
  // The job file is the service's own, in the data folder: it is read with
  // the service's rights, not the job user's.
  CServiceIdentitySwitch asService;
  asService.Leave();
  const int loaded = LoadEngineJobSettings(jobFilePath, document, settings);
  // Read before Return, since switching the identity back may change the last error.
  const DWORD loadError = platform::GetLastError();
  asService.Return();
  if (loaded != 0) {
    job->Log().WriteLine(u"Load xml error!", loadError);
    return kSetUpJobFile;
  }
  job->jobName = settings.name;
  job->hasMail = !settings.email.IsEmpty();
  if (job->hasMail) {
    job->mailTo = settings.email.Left(259);
    job->mailFrom = settings.from.Left(259);
  }
  CString identity;
  // Only the first source names the computer, as "name;ip". Without sources the identity stays
  // empty and the computer entry is still made.
  if (!settings.sources.empty()) identity = settings.sources.front().name + u";" + settings.sources.front().ip;
  identity = identity.Left(kComputerIdentityChars);
  job->destinationList = settings.destinationPaths;
  job->jobId = static_cast<DWORD>(settings.id);
  job->password = settings.password;
  job->ftpHost = settings.ftpHost;
  job->spanSizeMiB = settings.spanSize;
  // Type 1 is a full run; any other value is treated as incremental.
  job->mode = settings.minorType == 1 ? kRunModeFull : kRunModeIncremental;
  job->verify = settings.compare;

  // Counters of an earlier set must not leak into this one: bytesWritten feeds the free-space
  // count and errorCount decides between a clean end and one with skipped files.
  job->volumeNumber = 1;
  job->bytesWritten = job->bytesDone = 0;
  job->crc = 0;
  job->errorCount = 0;
  // Empty means that no volume is open yet. A set-up that ends early then writes no closing blocks
  // and deletes nothing.
  job->volumeName.Empty();
  *sink = LocalSinkState{};
  // The volume write functions store data only in mode 1; in another mode they just note the
  // block.
  sink->mode = 1;
  sink->setEngine = &job->engine;
  sink->description = &job->description;

  if (!job->volumePath) return kSetUpNoBuffer;
  const CString destinationValue = job->destinationList.empty() ? CString() : job->destinationList.front();
  // For now the buffer holds only the base path, which the free-space question below needs. The
  // full volume name replaces it once the limits are known.
  CopyToBuffer(job->volumePath, VolumeBase(destinationValue));
  // This one reading supplies the set's description, the start line and the report header, so that
  // all three show the same start.
  const FILETIME start = platform::Now();
  CString startDate, startTime;
  FormatDateText(startDate, start);
  FormatTimeText(startTime, start);
  job->description = destinationValue + u" on " + startDate + u" at " + startTime;
  // Whole seconds, kept apart from the texts above: the progress lines work out elapsed time and
  // speed from it.
  job->startTime = static_cast<std::int64_t>(std::time(nullptr));

  const CString folder = job->reportFolder ? *job->reportFolder : CString();
  const CString statusPath = folder + u"\\" + job->computerName + u"_" + job->groupName + u".txt";
  job->StatusFile() = CreateServiceReportFile(statusPath);
  if (!job->StatusFile().IsValid()) {
    LogSystemFailure(job, u"Create file error!", SystemFailureText(statusPath));
    return EndSetUp(sink, job, kSetUpCreateError);
  }
  // The mark has to be the first thing in the file, before any line is sent.
  WriteUnicodeMark(&job->StatusFile());
  const CString reportPath = folder + u"\\" + job->computerName + u"_" + job->groupName + u"_Report.txt";
  job->ReportFile() = CreateServiceReportFile(reportPath);
  if (!job->ReportFile().IsValid()) {
    LogSystemFailure(job, u"Create file error!", SystemFailureText(reportPath));
    return EndSetUp(sink, job, kSetUpCreateError);
  }
  WriteUnicodeMark(&job->ReportFile());

  platform::FileHandle& status = job->StatusFile();
  const CString yes = LoadAuxcoreString(kIdsYes), no = LoadAuxcoreString(kIdsNo);
  SendStatusString(status, kIdsStartJobReport);
  SendStatusString(status, kIdsProductLine, u" " + LoadAuxcoreString(kIdsVersion));
  SendStatusString(status, kIdsBackupFormat);
  SendStatusString(status, kIdsBackupType, LoadAuxcoreString(kIdsStandard));
  SendStatusString(status, kIdsJobName, job->jobName);
  SendStatusString(status, kIdsJobStarted, startDate + u" " + startTime);
  SendStatusString(status, kIdsBackupToDisk, LoadAuxcoreString(kIdsDisk));
  SendStatusString(status, kIdsCompression, job->compressionCode != 0 ? yes : no);
  SendStatusString(status, kIdsEncryption, job->keyCode != 0 ? yes : no);
  CString count;
  // The entry and byte totals must be in the job before set-up is called; nothing here counts
  // them.
  count.Format(u"%I64d", static_cast<long long>(job->entryTotal));
  SendStatusString(status, kIdsFileCount, count);
  const CString sizeText = FormatSizeText(job->byteTotal);
  SendStatusString(status, kIdsSizeCount, sizeText);
  SendStatusLine(status, CString());
  WriteFileReportHeader(job->ReportFile(), job->jobName, startDate, startTime, job->compressionCode, job->keyCode,
                        static_cast<std::int64_t>(job->entryTotal), sizeText, 1);

  // The booking's view of the set.
  job->booking.entries = &job->engine.Entries();
  // The booking keeps pointers to the job's entries, command word, files and log rather than
  // copies, so the job must outlive every use of it.
  job->booking.commandWord = reinterpret_cast<const DWORD*>(job->commandWord);
  job->booking.fileCounter = 0;
  job->booking.statusFile = &status;
  job->booking.log = &job->Log();
  job->booking.localDestination = !job->IsFtp();
  job->booking.sharedLock = job->lock;
  job->booking.sharedFreeSpace = job->freeSpace;

  SetWriterOptions options;
  options.label = job->description;
  // A password is handed to the writer only with a key code, so an unencrypted set does not carry
  // one.
  if (job->keyCode != 0) options.password = job->password;
  options.compression = static_cast<WORD>(job->compressionCode);
  options.encryptionKind = job->keyCode;
  options.encryptionCopy = job->keyCode;
  // The writer's option has 32 bits; a larger span size is held at the highest value instead of
  // wrapping round to a small one.
  options.spanSizeMiB = static_cast<DWORD>(std::min<QWORD>(job->spanSizeMiB, 0xFFFFFFFFu));
  if (job->destinationList.size() > 1) {
    // Starts at 1 because the first destination already gives the volume's own name; the others
    // are handed over as folders.
    for (size_t i = 1; i < job->destinationList.size(); ++i) {
      options.destinationFolders.push_back(FolderPart(job->destinationList[i]));
    }
  }
  job->writer = std::make_unique<CSetVolumeWriter>(std::move(options), [](const CString& f, QWORD* bytes) {
    // An unknown amount is reported as a failed question, not as a number, so the writer does not
    // take the marker for real free space.
    const ULONGLONG free = GetFreeSpaceForPath(f);
    if (free == kFreeSpaceUnknown) return false;
    *bytes = free;
    return true;
  });
  // A plain pointer to a writer the job owns. CompleteLocalSet destroys a folder set's writer, so
  // nothing may be booked through the sink after that.
  sink->booking.writer = job->writer.get();
  // A folder destination's catalog waits on disk beside the volumes, so
  // that a tree of millions of files needs no more memory than a small one.
  if (!job->IsFtp()) job->writer->SetSpillThreshold(kCatalogSpillEntries);

  // A failure from before the set-up ends the set only here, when both report files are open and
  // can record it, but no volume has been made.
  if (earlier != 0) return EndSetUp(sink, job, earlier);

  // Data that the set stores whole needs its volumes whatever the run does:
  // a set that cannot number them is refused before a volume is written.
  if (!job->IsFtp() && job->compressionCode == 0 &&
      NeedsTooManyVolumes(job->wholeFileBytes, job->spanSizeMiB, job->description.GetLength())) {
    ReportTooManyVolumes(job);
    return EndSetUp(sink, job, kSetResultTooManyVolumes);
  }

  if (job->IsFtp()) {
    // No free space is measured for a server; a full one shows itself as a failed write.
    job->volumeLimit = LLONG_MAX;
  } else {
    const ULONGLONG free = GetFreeSpaceForPath(CString(job->volumePath));
    // Zero is a real answer and ends the set-up, whereas an unknown amount lets the run go on
    // without a limit.
    if (free == 0) {
      return EndSetUp(sink, job, kSetUpNoSpace);
    }
    LONGLONG limit = free == kFreeSpaceUnknown ? LLONG_MAX : static_cast<LONGLONG>(std::min<ULONGLONG>(free, LLONG_MAX));
    if (job->lock && job->freeSpace && job->freeSpaceSet) {
      // Groups to a folder run at the same time, so testing the mark and setting the budget must
      // happen under one lock. The first group sets the budget; a later one leaves it, as others
      // may have counted writes against it already.
      std::lock_guard<std::mutex> guard(*job->lock);
      if (*job->freeSpaceSet == 0) {
        *job->freeSpace = std::max<LONGLONG>(limit == LLONG_MAX ? LLONG_MAX : limit - kFreeSpaceReserve, 0);
        *job->freeSpaceSet = 1;
      }
    }
    // With a span size of 700, 10 GiB free lowers the limit to 734003200 bytes, while 500 MiB free
    // keeps the free space as the limit.
    if (job->spanSizeMiB != 0 && static_cast<QWORD>(limit) / 1048576 >= job->spanSizeMiB) {
      limit = static_cast<LONGLONG>(job->spanSizeMiB * 1048576);
    }
    job->volumeLimit = limit;
  }

  const CString volume =
      MakeFirstVolumeName(destinationValue, job->reportNumber, job->computerName, job->groupName);
  CopyToBuffer(job->volumePath, volume);

  if (job->IsFtp()) {
    if (!job->ftpConnection) {
      return EndSetUp(sink, job, kSetUpNoConnection);
    }
    CString message;
    // Uploaded under a name of its own: a namesake's set is never written over.
    const int rc = OpenFtpVolume(job->ftpConnection, FtpUploadName(volume), &job->ftpFile, &message);
    // A cancel during the connection is the user's choice, so it ends with the cancel line and not
    // with a server failure.
    if (rc == kFtpResultCancelled) return EndSetUp(sink, job, kIdsUserCancelled);
    if (rc == kFtpResultError) {
      ReportFtpFailure(&job->Log(), &status, message);
      job->ftpFailureText = message;
      return EndSetUp(sink, job, kSetUpFtpError);
    }
    if (rc != 0) return EndSetUp(sink, job, kSetUpCreateError);
    // This is the name the set is to have. The server keeps the file under its upload name until
    // CompleteLocalSet puts it in place.
    job->volumeName = volume;
    job->ftpVolumeBytes = 0;
  } else {
    const bool created = WithServiceRetry([&] { return job->writer->Create(volume) == 0; });
    if (!created) {
      LogSystemFailure(job, u"Create file error!", job->writer->FailureText());
      return EndSetUp(sink, job, kSetUpCreateError);
    }
    // Set only now that the file exists, because from here on the completion treats the volume as
    // this run's own.
    job->volumeName = volume;
  }

  // The record is zeroed and only its name filled, at most MAX_PATH - 1 characters, so the zero
  // behind the copy ends the text.
  WIN32_FIND_DATAW computer{};
  const int chars = std::min(identity.GetLength(), MAX_PATH - 1);
  std::copy_n(identity.GetString(), chars, computer.cFileName);
  AddCatalogEntry(&sink->booking, &job->booking, &computer, identity, kEntryKindComputer);
  return 0;
}

SetCompletion CompleteLocalSet(LocalSinkState* sink, CBackupJobContext* job) {
  (void)sink;
  platform::FileHandle& status = job->StatusFile();
  // A progress line held back by the interval goes out first, so that it cannot appear after the
  // closing lines.
  FlushJobProgress(job);
  const bool ftp = job->IsFtp();
  SetCompletion done;
  QWORD& total = done.totalStored;
  bool& spanning = done.spanning;
  std::vector<CString>& volumeNames = done.volumeNames;

  // Closing blocks are written only for a run without failure that opened a volume; in other cases
  // only the clean-up below takes place.
  if (job->result == 0 && !job->volumeName.IsEmpty()) {
    int rc = 0;
    CString placeFailure;
    if (ftp) {
      rc = job->ftpFile ? WriteFtpTrailer(job) : kSinkResultWriteError;
      // The upload gets its final name only after the trailer was written and Close succeeded, so
      // an unfinished volume does not appear under the set's name.
      if (rc == 0 &&
          PlaceFtpVolume(job->ftpConnection, job->ftpFile->Path(), job->volumeName, &placeFailure,
                         &job->ftpPlacedPath) != 0) {
        rc = kFtpResultError;
      }
    } else {
      rc = job->writer->Complete(MakeTrailerEntries(job->engine.Entries()), job->booking.fileCounter,
                                 job->bytesWritten);
    }
    const FtpFailure ftpFailure = ftp && job->ftpFile ? job->ftpFile->LastFailure() : FtpFailure::kNone;
    // A failed placing is tested first: the upload itself went well then, and the reason is in
    // placeFailure rather than in the file object.
    if (rc == kFtpResultError && !placeFailure.IsEmpty()) {
      ReportFtpFailure(&job->Log(), &status, placeFailure);
      job->ftpFailureText = placeFailure;
      job->result = kIdsFtpError;
    } else if (rc != 0 && ftpFailure == FtpFailure::kCancelled) {
      job->result = kIdsUserCancelled;
    } else if (rc != 0 && ftpFailure != FtpFailure::kNone) {
      // The server's reason, not a local write error: a full server, one
      // that stopped answering after the data, or a broken connection.
      ReportFtpFailure(&job->Log(), &status, job->ftpFile->LastErrorMessage());
      job->ftpFailureText = job->ftpFile->LastErrorMessage();
      job->result = ftpFailure == FtpFailure::kStorageFull ? kIdsNotEnoughSpace : kIdsFtpError;
    } else if (rc != 0) {
      // Must come before the status line: it stores the failure text that FailureDetail adds
      // there.
      LogSystemFailure(job, u"Write file error!", job->writer ? job->writer->FailureText() : CString());
      SendStatusString(status, kIdsCannotWriteFile, FailureDetail(job));
      job->result = kSinkResultWriteError;
    } else {
      int verified = 0;
      // Reading back needs local volumes, so an FTP set is not verified even when the job asks for
      // it.
      if (job->verify && !ftp) {
        verified = VerifyWrittenSet(job);
        if (verified != 0) {
          SendStatusString(status, static_cast<UINT>(verified));
          job->result = verified;
        }
      }
      // A set whose data failed the check keeps its volumes, but its files
      // are not counted as saved.
      // The archive marks stay: on this platform the mark is an extended
      // attribute, and writing it moves the files' change time past the set
      // time, so the next incremental run would take every file again.
      if (verified == 0) {
        SendStatusString(status, kIdsPercent, u"100");
        // Entries moved to the spill file are no longer in the list, so their stored bytes come
        // from the writer and the loop adds those still in memory.
        if (!ftp) total = job->writer->SpilledStoredBytes();
        for (const CCatalogEntry* e : job->engine.Entries()) {
          if (e->GetFlags() != 0) total += e->GetStoredSize();
        }
        CString text;
        text.Format(u"%I64d", static_cast<long long>(total));
        SendStatusString(status, kIdsTotalBytes, text);
        WriteFileKindLines(status, job->booking.fileKinds.data(), job->booking.fileKinds.size());
        WriteFileKindLines(job->ReportFile(), job->booking.fileKinds.data(), job->booking.fileKinds.size());
        if (!ftp && job->writer->Spanning()) {
          spanning = true;
          // The names are copied out because the writer is gone when the report footer needs them.
          volumeNames = job->writer->VolumeNames();
          CString joined;
          for (size_t i = 0; i < volumeNames.size(); ++i) {
            if (i) joined += u",";
            joined += volumeNames[i];
          }
          SendStatusString(status, kIdsMultiFiles, joined);
        }
      }
    }
  }

  // A failure the writer met on a path the walk reported without it (the
  // catalog's spill file) still names it on the closing line.
  if (job->result != 0 && job->failureText.IsEmpty() && job->writer && !ftp)
    job->failureText = job->writer->FailureText();
  // The entries may go only after the trailer, the verification and the total, as the first and
  // last of these read them. The sink's entry pointer is not valid afterwards.
  job->engine.Entries().DeleteAll();
  // Has to be taken while the writer still exists; the list is what lets a failed set be removed
  // after its volume is closed.
  done.writtenVolumes = WrittenVolumes(job);
  // The writer closes its volume on every exit path.
  if (job->writer && !ftp) job->writer.reset();
  return done;
}

void EndLocalSetReport(CBackupJobContext* job, const SetCompletion& completion) {
  platform::FileHandle& status = job->StatusFile();
  const bool ftp = job->IsFtp();
  const QWORD total = completion.totalStored;
  const bool spanning = completion.spanning;
  const std::vector<CString>& volumeNames = completion.volumeNames;
  const std::vector<CString>& written = completion.writtenVolumes;

  const CString endTime = EndTimeText();
  // Files that were skipped do not change job->result by themselves. A result of 0 with errorCount
  // 3, for example, becomes kIdsCompletedWithSkipped here.
  int r = job->result;
  if (job->errorCount == 0 && r == 0) {
    SendStatusString(status, kIdsJobEnded, endTime);
  } else if (r == 0) {
    r = kIdsCompletedWithSkipped;
    SendStatusString(status, static_cast<UINT>(r));
    SendStatusString(status, kIdsErrorEnd, endTime);
  } else if (r == kIdsUserCancelled) {
    SendStatusString(status, kIdsUserCancelled, endTime);
  } else if (r == -1) {
    // -1 has no text of its own, so only the end line with its time is written.
    SendStatusString(status, kIdsErrorEnd, endTime);
  } else {
    // An FTP failure wrote its line with the server's reason when it happened.
    if (r != kIdsFtpError) SendStatusString(status, static_cast<UINT>(r), FailureDetail(job));
    SendStatusString(status, kIdsErrorEnd, endTime);
  }
  // Stored back so that the caller sees the final outcome, including the one for skipped files.
  job->result = r;

  // Results that keep the volumes are 0, completed with skipped files and completed with files not
  // backed up. Every other one removes the set.
  const bool removeSet = r != 0 && r != kIdsCompletedWithSkipped && r != kIdsCompletedNotBackedUp;
  if (removeSet) {
    if (ftp) {
      // A half-sent volume, or one the server did not confirm, is no
      // backup volume: it is removed over a login of its own. One already
      // put in place (its descriptor failed) goes under the name it has.
      CString failure;
      if (!job->ftpPlacedPath.IsEmpty()) {
        if (RemoveFtpFileAgain(job->ftpConnection, job->ftpPlacedPath, &failure) != 0) {
          CString line;
          line.Format(u"ERROR! The volume %s could not be removed from the FTP server: %s",
                      job->ftpPlacedPath.GetString(), failure.GetString());
          job->Log().WriteLine(line, platform::GetLastError());
        }
      } else if (job->ftpFile && job->ftpFile->Discard() != 0) {
        CString line;
        line.Format(u"ERROR! The partial volume %s could not be removed from the FTP server: %s",
                    job->ftpFile->Path().GetString(), job->ftpFile->LastErrorMessage().GetString());
        job->Log().WriteLine(line, platform::GetLastError());
      }
    } else {
      // CompleteLocalSet has released the writer by now, so the volumes are closed before they are
      // deleted.
      for (const CString& name : written) CSetFile::Delete(name);
    }
  }
  // Released only now, as the removal above still needs its path and error message.
  job->ftpFile.reset();

  SendStatusString(status, kIdsEndJobReport);
  status.Close();
  WriteFileReportFooter(&job->ReportFile(), r, static_cast<std::int64_t>(total), endTime, spanning ? TRUE : FALSE,
                        volumeNames, r == kIdsFtpError ? FtpReasonText(job->ftpFailureText) : FailureDetail(job));

  // The mail comes after the footer, since the report it sends should be complete.
  if (job->hasMail) {
    const CString folder = job->reportFolder ? *job->reportFolder : CString();
    // Must be built exactly as in SetUpLocalBackup, or the mail program is given a path at which
    // no report was written.
    const CString report = folder + u"\\" + job->computerName + u"_" + job->groupName + u"_Report.txt";
    LaunchMailNotifier(job->mailTo, job->mailFrom, report, &job->Log());
    job->mailTo.Empty();
    job->mailFrom.Empty();
    // Cleared so that finishing the same job again does not send a second mail.
    job->hasMail = false;
  }
}

void AbandonLocalBackup(CBackupJobContext* job) noexcept {
  std::vector<CString> written;
  try {
    // Building the list needs memory, which may be just what ran out. Each such stage has a try of
    // its own, so a failure in one does not stop the next.
    written = WrittenVolumes(job);
  } catch (...) {
  }
  // Closes the current volume before the files are deleted.
  job->writer.reset();
  for (const CString& name : written) CSetFile::Delete(name);
  try {
    // A volume already in place is removed under its final name; otherwise the upload is discarded
    // under the name it was sent with.
    if (!job->ftpPlacedPath.IsEmpty()) {
      CString failure;
      RemoveFtpFileAgain(job->ftpConnection, job->ftpPlacedPath, &failure);
    } else if (job->ftpFile) {
      job->ftpFile->Discard();
    }
  } catch (...) {
  }
  job->ftpFile.reset();
  try {
    SendStatusString(job->StatusFile(), kIdsErrorEnd, EndTimeText());
    SendStatusString(job->StatusFile(), kIdsEndJobReport);
  } catch (...) {
  }
  job->StatusFile().Close();
  job->ReportFile().Close();
}

void FinishLocalBackup(LocalSinkState* sink, CBackupJobContext* job) {
  // The first half runs to its end as the argument, before the second half starts.
  EndLocalSetReport(job, CompleteLocalSet(sink, job));
}
