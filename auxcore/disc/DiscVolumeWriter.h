// The volume writer of a disc backup set: measures the room on the disc in
// the writer drive, opens disc sessions and volume files through the
// disc-image library, takes the file data from the data sink, and when the
// next buffer would not fit it closes the volume with its trailer (under
// its "_NNN" name), verifies the disc when asked, keeps the session open for
// another volume or asks the user for the next disc, and opens the next
// volume with a continuation entry for the file that goes on. Every
// question to the user goes through the prompt client. Owned by the job's
// run state; the job's thread alone uses it.
#pragma once

#include "auxcore/backup/SetVolumeWriterSpill.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/disc/DiscJobContext.h"
#include "platform/core/MessageBoxCodes.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"

#include <memory>
#include <vector>

inline constexpr int kDiscResultNoSpace = 1101;
inline constexpr int kDiscResultMemory = 1102;
inline constexpr int kDiscResultMissing = 1107;
inline constexpr int kDiscResultTooManyVolumes = 1122;
inline constexpr int kDiscResultCancelled = 1121;
inline constexpr int kDiscResultOpenFailed = 1130;
inline constexpr int kDiscResultWriteError = 1133;
inline constexpr int kDiscResultPrepareFailed = 1137;

inline constexpr DWORD kDiscBlockBytes = 2048;
inline constexpr DWORD kDiscReserveBlocks = 16384;
inline constexpr DWORD kDiscLinkBlocksPerPacket = 7;
inline constexpr QWORD kDiscFreeCeiling = 4294705151ull;
inline constexpr QWORD kDiscMinimumSessionRoom = 33554432ull;
inline constexpr QWORD kDiscSameDiscSlack = 47587502ull;
// A volume number is one byte in the set's records.
inline constexpr DWORD kDiscMaxVolumes = 255;
// Answer 416 of a session opening is tried again this often, then taken as
// a drive that cannot tell its medium.
inline constexpr int kDiscBusyRetries = 20;
inline constexpr DWORD kDiscAnswerBusy = 416;

// Message-box styles and answers of the questions (the suite's own set).
inline constexpr DWORD kMbOkCancel = msgbox::kOkCancel;
inline constexpr DWORD kMbRetryCancel = msgbox::kRetryCancel;
inline constexpr DWORD kMbIconInformation = msgbox::kIconInformation;
inline constexpr DWORD kMbTopmost = msgbox::kTopmost;
inline constexpr int kAnswerOk = msgbox::kIdOk;
inline constexpr int kAnswerRetry = msgbox::kIdRetry;

// The free-space rule: writable blocks less the drive reserve, less the
// link blocks of packet writing, cut at the ceiling. 1101 for a packet size
// of 0 (the drive cannot tell its packets); else 0 with *free.
int DiscFreeSpaceFromBlocks(QWORD blocks, bool packetWriting, BYTE packetSize, QWORD* free);

// The room of the current volume once an entry is booked: free less the
// description, the catalog bytes, what the volume holds and the trailer
// reserve, never below 0, so that the next buffer changes the volume.
QWORD DiscRoomLeft(QWORD freeOnDisc, int descriptionChars, QWORD catalogBytes, QWORD writtenOnDisc);

// A buffer that reaches the room (not only one that passes it) changes the volume.
inline bool DiscBufferChangesVolume(QWORD callBytes, QWORD length, QWORD roomLeft) {
  return callBytes + length >= roomLeft;
}

// Whether a span size (MiB, 0 for none) leaves room for the trailer reserve
// and one stored block.
bool DiscSpanSizeUsable(QWORD spanSizeMiB);

class CDiscVolumeWriter {
 public:
  explicit CDiscVolumeWriter(CDiscJobContext& job);
  ~CDiscVolumeWriter();
  CDiscVolumeWriter(const CDiscVolumeWriter&) = delete;
  CDiscVolumeWriter& operator=(const CDiscVolumeWriter&) = delete;

  void SetDrive(platform::CDrive* drive) { m_drive = drive; }
  platform::CDrive* Drive() const { return m_drive; }
  platform::CNodetree32& Image() { return m_image; }

  BYTE GetMediumType();
  // 0 with the writable bytes of the disc, or 1101.
  int GetDiscFreeSpace(QWORD& free, BYTE packetWriting);
  // Opens a session first when asked, then the volume file; *nameOut is the
  // name the library created it under. 0 or a code.
  int OpenDiscVolume(const CString& name, CString* nameOut, BYTE packetWriting, DWORD speed, bool openSession);
  // The same, asking the user to retry with another disc: 0, 1121 or a code.
  int OpenFirstDiscVolume(const CString& name, CString* nameOut, BYTE packetWriting, DWORD speed,
                          bool openSession);
  // Closes the full volume and opens the next (see the file comment): 0,
  // 1121, 1122 before a 256th volume, or a code.
  int ChangeDiscVolume(DiscSinkState* state);

  // Reads the just-closed volume back and compares every entry's CRC: 0,
  // 1102 or 1130. Differences are report lines and mark the job. The last
  // verification of the job compares every entry, a file's pieces chained.
  int VerifyDisc(bool lastOfJob);

  // Writes to the open volume file: 0 or the library's answer.
  DWORD WriteData(const void* data, size_t size);
  QWORD CurrentFileSize() { return m_image.VP_GetCurrentFileSize(); }
  DWORD CloseFile(const char16_t* finalName) { return m_image.VP_CloseFile(finalName); }
  // Burns the open session and leaves the disc appendable.
  DWORD CloseSession();
  // Drops the open session without burning: the disc stays as it was.
  void AbandonSession();
  bool SessionOpen() const { return m_sessionOpen; }

  QWORD FreeSpace() const { return m_freeSpace; }
  void SetFreeSpace(QWORD free) { m_freeSpace = free; }
  CCatalogEntry* ContinuationEntry() const { return m_continuation; }
  const std::vector<CString>& VolumeNames() const { return m_volumeNames; }
  std::vector<CString>& VolumeNames() { return m_volumeNames; }
  bool Spanned() const { return m_spanned; }
  // The name the next verification opens.
  const CString& VerifyName() const { return m_verifyName; }
  void SetVerifyName(const CString& name) { m_verifyName = name; }

  // Writes the trailer of the open volume through `write`: FILE records for
  // the entries of this volume and the earlier ones, the spilled ones
  // first. *recordBytes (when given) gets the bytes of its FILE records.
  // False with the last error set.
  bool WriteTrailer(bool lastVolume, const CString& volumeName, QWORD ssetPosition, const TrailerByteSink& write,
                    QWORD* recordBytes = nullptr);
  // The stored bytes of every entry with flags.
  QWORD StoredTotal() const;

  // Catalog entries leave memory for a file in the job's temp folder once
  // the job holds `entries` of them (0: all stay in memory).
  void SetSpillThreshold(size_t entries) { m_spillThreshold = entries; }
  size_t SpillThreshold() const { return m_spillThreshold; }
  // Moves every entry of the list to the spill file; called when the next
  // entry is booked, when all of them are finished. False with the last
  // error set; the entries then stay.
  bool SpillEntries();
  // The spill file's path, for the line of its failure.
  CString SpillPath() const;
  size_t SpilledCount() const { return m_spill ? m_spill->Count() : 0; }
  // Every entry of the set in list order, the spilled ones first; false
  // when `each` stops or the spill file cannot be read.
  bool ForEachEntry(const TrailerRecordVisitor& each);
  size_t EntryCount() const;
  // The FILE-record bytes the trailers hold for the entries with flags.
  QWORD CatalogRecordBytes() const;
  // Drops every entry, spilled or not.
  void DeleteEntries();

  // The medium check and the write mode's question before a disc is
  // written: 0, 1121 when the user cancels, or the erase dialog's answer.
  int PrepareDisc(bool* cancelled);

 private:
  int AskForNextDisc();

  CDiscJobContext& m_job;
  platform::CDrive* m_drive = nullptr;
  platform::CNodetree32 m_image;
  bool m_sessionOpen = false;
  QWORD m_freeSpace = 0;
  std::vector<CString> m_volumeNames;
  bool m_spanned = false;
  CString m_verifyName;
  CCatalogEntry* m_continuation = nullptr;
  size_t m_spillThreshold = 0;
  std::unique_ptr<CTrailerSpill> m_spill;
  QWORD m_spilledStored = 0;       // of the spilled entries with flags
  QWORD m_spilledRecordBytes = 0;  // their FILE records

  // A file whose pieces continue on the next volume, for the verification.
  struct PendingCheck {
    bool active = false;
    DWORD crc = 0;
    DWORD recorded = 0;
    CString name;
  } m_pending;
};

// The sink's write step: the whole buffer into the current volume, the
// volume changed first when it would reach the room. 0 or a code, also
// left in state->result.
int WriteDiscVolumeData(const BYTE* buffer, DWORD* length, DiscSinkState* state);
