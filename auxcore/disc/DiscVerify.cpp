// The read-back verification of the disc volume writer: every entry of the
// volume just closed is read from the disc and its CRC-32 compared with the
// one the pipeline recorded; a file split over volumes is compared once,
// after its last piece, with the CRC chained over all its pieces.
#include "auxcore/backup/ReportFile.h"
#include "auxcore/disc/DiscVolumeWriter.h"
#include "common/Crc32.h"
#include "common/DiscFileReader.h"
#include "common/PromptClient.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <chrono>
#include <new>
#include <thread>

namespace {

constexpr DWORD kPieceBytes = 65536;
constexpr int kOpenTries = 6;
constexpr DWORD kTopmost = 0x40000;

void WriteCheckFailed(CDiscJobContext& job, const CString& name) {
  SendStatusString(job.StatusFile(), kIdsFileCheckFailed, name);
  SendStatusString(job.ReportFile(), kIdsFileCheckFailed, name);
  job.verifyFailed = true;
}

}  // namespace

int CDiscVolumeWriter::VerifyDisc(bool lastOfJob) {
  const size_t count = EntryCount();
  if (!m_job.StatusFile().IsValid() || count == 0) return 0;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kPieceBytes]);
  if (!buffer) {
    m_job.Log().WriteLine(u"Memory locate error!", platform::GetLastError());
    return kDiscResultMemory;
  }
  std::unique_ptr<CDiscFileReader> reader(new (std::nothrow) CDiscFileReader(&m_image, m_drive));
  if (!reader) return kDiscResultMemory;

  DWORD opened = 0;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::seconds(5));
    opened = reader->Open(m_verifyName);
    if (opened == 0 || opened == kDiscResultMemory) break;
  }
  if (opened == kDiscResultMemory) {
    PromptMessage(LoadAuxcoreString(kIdsMemoryFailed), LoadAuxcoreString(kIdsCaption), kTopmost);
    return kDiscResultMemory;
  }
  if (opened != 0) return kDiscResultOpenFailed;

  SendStatusString(m_job.StatusFile(), kIdsFileName, LoadAuxcoreString(kIdsVerifying));
  SendStatusString(m_job.ReportFile(), kIdsStartingVerify);

  const BYTE volume = static_cast<BYTE>(m_job.volumeNumber);
  QWORD volumeStored = 0;
  ForEachEntry([&](const TrailerEntry& e) {
    if (e.fields.volumeNumber == volume) volumeStored += e.storedSize;
    return true;
  });
  QWORD done = 0;
  int lastPercent = 0;
  size_t index = 0;
  // The entries come one at a time (the spilled ones from their file): each
  // is read back from the disc as it comes.
  const bool walked = ForEachEntry([&](const TrailerEntry& e) {
    const bool tail = ++index == count;
    if (e.fields.volumeNumber != volume) return true;
    DWORD crc = 0;
    if (m_pending.active) {
      if (e.path != m_pending.name) {
        if (m_pending.crc != m_pending.recorded) WriteCheckFailed(m_job, m_pending.name);
      } else {
        crc = m_pending.crc;
      }
      m_pending = PendingCheck();
    }
    bool readFailed = false;
    if (e.storedSize != 0) {
      reader->Seek(e.volumePosition);
      QWORD left = e.storedSize;
      while (left > 0) {
        const DWORD want = static_cast<DWORD>(std::min<QWORD>(left, kPieceBytes));
        DWORD got = 0;
        const DWORD rc = reader->Read(buffer.get(), want, &got);
        if (rc != 0) {
          m_job.Log().WriteLine(u"Read data from CD error!", rc);
          readFailed = true;
          break;
        }
        if (got == 0) {
          readFailed = true;
          break;
        }
        crc = Crc32Update(crc, buffer.get(), got);
        done += got;
        left -= got;
        WritePercentLine(m_job.StatusFile(), static_cast<std::int64_t>(volumeStored), static_cast<std::int64_t>(done),
                         &lastPercent);
      }
    }
    if (tail && !lastOfJob) {
      // The file may go on in the next volume: compared after its last piece.
      m_pending.active = true;
      m_pending.crc = readFailed ? ~crc : crc;
      m_pending.recorded = e.fields.checksum;
      m_pending.name = e.path;
      return true;
    }
    if (readFailed || crc != e.fields.checksum) WriteCheckFailed(m_job, e.path);
    return true;
  });
  // A catalog that cannot be read back from its spill file leaves entries
  // unchecked: that is a failed check too.
  if (!walked) {
    m_job.Log().WriteLine(u"Read file error!", platform::GetLastError());
    m_job.verifyFailed = true;
  }
  SendStatusString(m_job.ReportFile(), kIdsVerifyCompleted);
  return 0;
}
