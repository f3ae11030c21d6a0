// The run state of one disc backup job: the job-run context that the local
// job's pipeline also works on (entries, report files, job log, CRC and
// failed-file count), the disc job's own fields, the data sink's state that
// every sink call prepares again, and the volume writer with its drive and
// disc session. One per job, on the runner's stack; one thread uses it.
#pragma once

#include "auxcore/backup/BackupJobContext.h"
#include "auxcore/backup/LocalDataSink.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <memory>
#include <vector>

class CDiscVolumeWriter;

// Kept out of every volume's room for its trailer; the span size must leave
// room for it and one stored block besides.
inline constexpr QWORD kDiscTrailerReserve = 14000300;
// The largest block the pipeline hands to the sink (an enciphered 256 KiB block).
inline constexpr QWORD kDiscLargestBlock = kCipherOutSize;

// What one call of the disc data sink works with. The listed fields are set
// from the job at every call; the byte counters of the volume and of the
// current entry live on from call to call.
struct DiscSinkState {
  DWORD mode = 0;                       // 1: write file data to the disc
  const BYTE* buffer = nullptr;
  CBackupSetEngine* engine = nullptr;
  CCatalogEntry* entry = nullptr;       // the entry whose data is written
  DWORD volumeNumber = 1;               // stored as a byte; the writer stops before 256
  BYTE pieceByte = 0;
  DWORD volumeChanged = 0;
  QWORD roomLeft = 0;                   // what the current volume may still take
  QWORD entryStart = 0;                 // bytes of the volume before the entry's data
  QWORD bytesInVolume = 0;
  QWORD callBytes = 0;
  QWORD entryDataCounter = 0;           // bytes of the entry in the current volume
  QWORD entryStoredBytes = 0;           // bytes of the entry from its start, over all its volumes
  DWORD lastLength = 0;
  QWORD fileSize = 0;
  const CString* volumeFileName = nullptr;
  const CString* description = nullptr;
  DWORD catalogBytes = 0;
  int result = 0;
  DWORD blockFlags = 0;                 // the pipeline's flags of the current block
  const BYTE* previousBuffer = nullptr;
  CDiscVolumeWriter* writer = nullptr;
};

// The write mode of a disc that holds data.
inline constexpr char16_t kDiscModeAppend = u'e';
inline constexpr char16_t kDiscModeOverwrite = u'f';
inline constexpr char16_t kDiscModeAsk = u'g';

struct CDiscJobContext {
  CDiscJobContext();
  ~CDiscJobContext();
  CDiscJobContext(const CDiscJobContext&) = delete;
  CDiscJobContext& operator=(const CDiscJobContext&) = delete;

  CBackupSetEngine& Engine() { return base.engine; }
  platform::FileHandle& StatusFile() { return base.StatusFile(); }
  platform::FileHandle& ReportFile() { return base.ReportFile(); }
  CJobLog& Log() { return base.Log(); }
  bool IsCancelled() const { return base.IsCancelled(); }

  // Result, job id, failed-file count (errorCount), CRC, key and
  // compression codes, password, job name, description, destination list,
  // mail, computer name, report number, totals and the command word.
  CBackupJobContext base;
  // The current entry for the pipeline's unreadable-file mark.
  LocalSinkState baseSink;

  DWORD volumeNumber = 1;
  WORD discCount = 1;
  DWORD fileNumber = 0;
  char16_t writeMode = kDiscModeAsk;
  DWORD setKind = kRunModeIncremental;
  CString discLabel;
  DWORD writeSpeed = 0;
  BYTE packetWriting = 1;
  bool eject = false;
  bool verify = false;
  bool coverPrinting = false;

  CString volumeFileName;       // the open volume's name on the disc, as created
  CString requestedVolumeName;  // the name every new volume is asked for under
  char16_t driveLetter = 0;
  CString reportFolder;
  CString hostString;
  bool spanFlag = false;
  QWORD spanSizeMiB = 0;

  QWORD freeOnDisc = 0;
  QWORD writtenOnDisc = 0;
  QWORD roomLeft = 0;
  DWORD catalogBytes = 0;
  BYTE mediumType = 0;
  CString tempFolder;
  CString mapPath;

  CCatalogEntry* currentEntry = nullptr;
  QWORD currentFileSize = 0;
  QWORD processedBytes = 0;
  QWORD doneBytes = 0;
  // A verification found stored data that differs from what was written.
  bool verifyFailed = false;
  // The report files exist: every way out runs the completion.
  bool reportsOpen = false;
  bool libraryOpen = false;

  DiscSinkState sink;
  std::unique_ptr<CDiscVolumeWriter> writer;
};
