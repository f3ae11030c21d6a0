#include "auxcore/disc/DiscBackupCompletion.h"

#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/disc/DiscVolumeWriter.h"
#include "common/DataFolder.h"
#include "common/PromptClient.h"
#include "common/ReportFolders.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <functional>
#include <new>

namespace {

constexpr size_t kMapNameRoomBytes = 520;

CString FileTitle(const CString& path) {
  CString name = FileNamePart(path);
  const int dot = name.ReverseFind(u'.');
  return dot > 0 ? name.Left(dot) : name;
}

CString MapStem(const CString& mapPath) {
  const int slash = mapPath.ReverseFind(u'\\');
  const int underscore = mapPath.ReverseFind(u'_');
  if (underscore > slash) return mapPath.Left(underscore);
  const int dot = mapPath.ReverseFind(u'.');
  return dot > slash ? mapPath.Left(dot) : mapPath;
}

CString MapName(const CString& mapPath, int runNumber, const char16_t* extension) {
  CString name = MapStem(mapPath);
  if (runNumber > 0) name.AppendFormat(u".%d", runNumber);
  name += u"_map";
  name += extension;
  return name;
}

// Writes a whole file of the service's own under a temporary name and
// renames it into place, so a failed run never leaves half a map file. On
// failure *failure is "<path>: <reason>" of the call that failed.
bool WriteServiceFile(const CString& path, const std::function<bool(CSetFile&)>& fill, bool* created,
                      CString* failure) {
  CServiceIdentitySwitch identity;
  identity.Leave();
  const CString temporary = path + u".tmp";
  CSetFile file;
  *created = file.Open(temporary, CSetFile::Mode::kCreateAlways);
  if (!*created) {
    *failure = SystemFailureText(temporary);
    return false;
  }
  // On the disk, and under its name, before the job reports it.
  const bool written = fill(file) && file.Sync();
  if (!written) *failure = SystemFailureText(temporary);
  file.Close();
  if (!written || !CSetFile::Rename(temporary, path)) {
    const DWORD error = platform::GetLastError();
    if (written) *failure = SystemFailureText(path);
    CSetFile::Delete(temporary);
    platform::SetLastError(error);
    return false;
  }
  if (CSetFile::SyncFolderOf(path)) return true;
  *failure = SystemFailureText(FolderPart(path));
  return false;
}

// " <path>: <reason>" for the closing line of `result` when a failed system
// call on a file ended the job; a disc's own failures have none.
CString SystemDetail(const CDiscJobContext* job, int result) {
  const bool system = result == kIdsCannotCreateFile || result == kIdsCannotWriteFile;
  return system ? FailureDetail(&job->base) : CString();
}

CString EndTimeText() {
  const FILETIME now = platform::Now();
  CString date, time;
  FormatDateText(date, now);
  FormatTimeText(time, now);
  return date + u" " + time;
}

}  // namespace

CString DiscMapDescriptorName(const CString& mapPath, int runNumber) { return MapName(mapPath, runNumber, u".QBS"); }
CString DiscMapCatalogName(const CString& mapPath, int runNumber) { return MapName(mapPath, runNumber, u".QBF"); }

CString DefaultDiscMapPath(const CString& jobName) {
  return GetAppDataFolder() + u"\\" + kBackupStandardReports + u"\\" + jobName + u"_map.QBS";
}

int ReadDiscMapChain(const CString& path, std::vector<CString>* chain) {
  std::vector<BYTE> bytes;
  bool read = false;
  {
    CServiceIdentitySwitch identity;
    identity.Leave();
    read = CSetFile::ReadWholeFile(path, kMaxDescriptorBytes, &bytes);
  }
  if (!read) return -1;
  SetDescriptor previous;
  if (ParseSetDescriptor(bytes.data(), bytes.size(), &previous) != 0 || !previous.signatureValid) return -1;
  for (const auto* list : {&previous.ownNames, &previous.chainNames}) {
    for (const CString& name : *list) {
      if ((static_cast<size_t>(name.GetLength()) + 1) * 2 > kMapNameRoomBytes) return -1;
    }
  }
  *chain = ChainKeptNames(previous);
  return 0;
}

bool FindPreviousDiscSetTime(const CString& mapPath, FILETIME* time) {
  *time = FILETIME{};
  CString latest;
  if (!FindLatestDescriptor(DiscMapDescriptorName(mapPath, 0), &latest)) return false;
  // The map catalog beside the map descriptor holds the run's trailer.
  const CString catalog = latest.Left(latest.GetLength() - 4) + u".QBF";
  if (ReadSetStartTime(catalog, time)) return true;
  return ReadSetEndTime(catalog, time) != FALSE && platform::FileTimeToU64(*time) != 0;
}

int WriteDiscCatalogDescriptor(const CString& discPath, CDiscJobContext* job) {
  CDiscVolumeWriter& writer = *job->writer;
  const CString name = FileTitle(discPath) + u".QBS";
  bool openSession = !writer.SessionOpen();
  if (job->mediumType == 31 && writer.SessionOpen()) {
    if (DWORD rc = writer.CloseSession()) return static_cast<int>(rc);
    openSession = true;
  }
  const CString volume = job->volumeFileName;
  CString created;
  const int opened = writer.OpenFirstDiscVolume(name, &created, job->packetWriting, job->writeSpeed, openSession);
  job->volumeFileName = volume;
  if (opened != 0) return opened;

  SetDescriptor descriptor;
  descriptor.majorType = 1;
  descriptor.minorType = job->setKind;
  descriptor.ownNames = {discPath};
  if (job->setKind == kMinorTypeIncremental) descriptor.chainNames = {discPath};
  const std::vector<BYTE> bytes = EncodeSetDescriptor(descriptor);
  if (DWORD rc = writer.WriteData(bytes.data(), bytes.size())) {
    writer.AbandonSession();
    return static_cast<int>(rc);
  }
  writer.CloseFile(nullptr);
  return static_cast<int>(writer.CloseSession());
}

int WriteDiscMapFiles(const CString& discPath, CDiscJobContext* job) {
  const int n = static_cast<int>(job->base.reportNumber);
  std::vector<CString> chain;
  // The chain goes on from the newest earlier run that left its map; a run
  // that failed left none, and the run after it took its files since the
  // run before.
  for (int earlier = n - 1; earlier >= 0; --earlier) {
    const CString previous = DiscMapDescriptorName(job->mapPath, earlier);
    if (!CSetFile::Exists(previous)) continue;
    if (ReadDiscMapChain(previous, &chain) != 0) {
      job->Log().WriteLine(u"Cannot read the map file " + previous, platform::GetLastError());
      return -1;
    }
    break;
  }
  SetDescriptor map;
  map.majorType = 1;
  map.minorType = job->setKind;
  map.ownNames = {discPath};
  map.chainNames = chain;
  map.chainNames.push_back(discPath);
  bool created = false;
  const std::vector<BYTE> descriptor = EncodeSetDescriptor(map);
  auto writeDescriptor = [&](CSetFile& file) { return file.Write(descriptor.data(), descriptor.size()); };
  CString failure;
  if (!WriteServiceFile(DiscMapDescriptorName(job->mapPath, n), writeDescriptor, &created, &failure)) {
    LogSystemFailure(&job->base, created ? u"Write file error!" : u"Create file error!", failure);
    return -1;
  }

  // The last volume's trailer again, as a file of its own.
  auto writeCatalog = [&](CSetFile& file) {
    return job->writer->WriteTrailer(true, job->volumeFileName, 0,
                                     [&file](const BYTE* data, size_t size) { return file.Write(data, size); });
  };
  if (!WriteServiceFile(DiscMapCatalogName(job->mapPath, n), writeCatalog, &created, &failure)) {
    if (created) {
      LogSystemFailure(&job->base, u"Write file error!", failure);
      SendStatusString(job->StatusFile(), kIdsCannotWriteFile, FailureDetail(&job->base));
      return kDiscResultWriteError;
    }
    LogSystemFailure(&job->base, u"Create file error!", failure);
    return -1;
  }
  return 0;
}

int FinishDiscBackup(DiscSinkState* state, CDiscJobContext* job) {
  if (!state || !job) return kDiscResultMissing;
  int result = job->base.result;
  CDiscVolumeWriter* writer = job->writer.get();
  platform::FileHandle& status = job->StatusFile();
  QWORD storedTotal = 0;
  const bool spanned = writer && writer->Spanned();
  std::vector<CString> allVolumes;
  if (spanned) {
    allVolumes = writer->VolumeNames();
    allVolumes.push_back(job->volumeFileName);
  }

  if (result == 0 && writer) {
    // The trailer lists the volumes closed before it, as every reader of
    // the set format expects; the report lines name the last one too.
    bool written = false;
    try {
      written = writer->WriteTrailer(true, job->volumeFileName, writer->CurrentFileSize(),
                                     [writer](const BYTE* data, size_t size) { return writer->WriteData(data, size) == 0; });
    } catch (const std::bad_alloc&) {
      platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!written) {
      job->Log().WriteLine(u"Write file error!", platform::GetLastError());
      SendStatusString(status, kIdsCannotWriteFile);
      result = kDiscResultWriteError;
    }
  }
  if (writer && writer->SessionOpen()) {
    if (spanned) {
      writer->CloseFile(job->volumeFileName.GetString());
    } else if (result == 0) {
      writer->CloseFile(nullptr);
    }
  }
  CString discPath;
  discPath.Format(u"%c:\\%s", job->driveLetter, job->volumeFileName.GetString());

  if (result == 0 && writer) {
    // The archive marks stay, as in the local job: on this platform the
    // mark is an extended attribute, and writing it moves the files' change
    // time past the set time, so the next incremental run would take every
    // file again.
    storedTotal = writer->StoredTotal();
    SendStatusString(status, kIdsPercent, u"100");
    CString text;
    text.Format(u"%I64d", static_cast<long long>(storedTotal));
    SendStatusString(status, kIdsTotalBytes, text);
    const auto& kinds = job->base.booking.fileKinds;
    WriteFileKindLines(status, kinds.data(), kinds.size());
    WriteFileKindLines(job->base.ReportFile(), kinds.data(), kinds.size());
    if (spanned) {
      CString joined;
      const auto& names = allVolumes;
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) joined += u",";
        joined += names[i];
      }
      SendStatusString(status, kIdsMultiFiles, joined);
    }
    int rc = WriteDiscCatalogDescriptor(discPath, job);
    if (rc == 0 && job->setKind == kMinorTypeIncremental) rc = WriteDiscMapFiles(discPath, job);
    if (rc != 0) result = rc;
    if (job->verify) {
      writer->SetVerifyName(job->volumeFileName);
      writer->VerifyDisc(true);
    }
    if (job->coverPrinting) {
      PromptPrintCover(job->base.jobName, job->Engine().m_mediaName, static_cast<int>(job->volumeNumber),
                       job->base.description);
    }
    // Data that reads back otherwise than it was written: the set is kept,
    // but the job did not complete cleanly.
    if (result == 0 && job->verifyFailed) result = kIdsCompletedNotBackedUp;
    if (job->eject && writer->Drive()) writer->Drive()->OpenTray(1);
  }

  // A failed job leaves the disc as it was before its session.
  if (writer) writer->AbandonSession();
  if (writer && writer->Drive()) writer->Drive()->BlockCommand(static_cast<char>(job->driveLetter), false);
  if (writer) {
    writer->DeleteEntries();
  } else {
    job->Engine().Entries().DeleteAll();
  }
  job->currentEntry = nullptr;
  job->baseSink.booking.entry = nullptr;
  const CString endTime = EndTimeText();

  if (job->base.errorCount != 0 && result == 0) result = kIdsCompletedWithSkipped;
  if (result == 0) {
    SendStatusString(status, kIdsJobEnded, endTime);
  } else if (result == kIdsUserCancelled) {
    SendStatusString(status, kIdsUserCancelled, endTime);
  } else if (result == -1) {
    SendStatusString(status, kIdsErrorEnd, endTime);
  } else {
    SendStatusString(status, static_cast<UINT>(result), SystemDetail(job, result));
    SendStatusString(status, kIdsErrorEnd, endTime);
  }
  SendStatusString(status, kIdsEndJobReport);
  status.Close();
  WriteFileReportFooter(&job->ReportFile(), result, static_cast<std::int64_t>(storedTotal), endTime,
                        spanned ? TRUE : FALSE, allVolumes, SystemDetail(job, result));

  if (job->base.hasMail) {
    LaunchMailNotifier(job->base.mailTo, job->base.mailFrom, job->reportFolder + u"\\" + job->base.computerName +
                                                                 u"_Report.txt", &job->Log());
    job->base.mailTo.Empty();
    job->base.mailFrom.Empty();
    job->base.hasMail = false;
  }
  job->base.destinationList.clear();
  if (job->libraryOpen) {
    // The session object lets go of the drive before the library frees it.
    job->writer.reset();
    platform::CDReader_Deinit();
    platform::CDWriterEx_Deinit();
    job->libraryOpen = false;
  }
  job->base.result = result;
  return result;
}
