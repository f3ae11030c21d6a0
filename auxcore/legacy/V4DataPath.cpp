/*
 * Carries one file's stored bytes from the volumes to an output. Run chooses between the explode
 * decoder and a plain pump, and both work through the same Read and Write: Read crosses into the
 * next volume, Write passes the data through the component and on to the output. The two share
 * m_error and m_stop; once either is set, Read returns nothing and Write drops its data, so the
 * loops run out and Run turns the state into one code.
 */
#include "auxcore/legacy/V4DataPath.h"

#include "auxcore/backup/ReportFile.h"
#include "common/DclCodec.h"
#include "platform/core/Errors.h"
#include "platform/streams/BackupStream.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>

namespace {

// The work area given to Run must hold at least this many bytes, since Pump fills it in one read.
constexpr unsigned kPumpSize = 12596;

}  // namespace

DWORD CV4FileOutput::Put(const BYTE* data, DWORD length) {
  // Cleared so that a short write that sets no error is not reported with an older code; it then
  // becomes the cannot-write code.
  platform::SetLastError(0);
  DWORD written = 0;
  if (m_streamKind == 3) {
    if (platform::BackupWrite(m_target, data, length, &written, FALSE, FALSE, &m_context) && written == length)
      return 0;
    const DWORD e = platform::GetLastError();
    return e == ERROR_DISK_FULL ? static_cast<DWORD>(kIdsNotEnoughSpace) : e != 0 ? e : static_cast<DWORD>(kIdsCannotWriteFile);
  }
  if (platform::WriteFile(m_target, data, length, &written) && written == length) return 0;
  return platform::GetLastError() == ERROR_DISK_FULL ? kIdsNotEnoughSpace : kIdsCannotWriteFile;
}

// The closing call releases the backup context. Setting it to null makes a second End, such as the
// destructor's, do nothing.
bool CV4FileOutput::End(bool abort) {
  if (!m_context) return true;
  DWORD done = 0;
  const BOOL ok = platform::BackupWrite(m_target, nullptr, 0, &done, TRUE, FALSE, &m_context);
  m_context = nullptr;
  return abort || ok;
}

unsigned CV4Transfer::ReadThunk(char* buffer, unsigned* size, void* context) {
  return static_cast<CV4Transfer*>(context)->Read(reinterpret_cast<BYTE*>(buffer), *size);
}

void CV4Transfer::WriteThunk(char* buffer, unsigned* size, void* context) {
  static_cast<CV4Transfer*>(context)->Write(reinterpret_cast<BYTE*>(buffer), *size);
}

DWORD CV4Transfer::Run(const V4Entry& entry, QWORD position, QWORD storedSize, BYTE* work) {
  const EsetBlock& eset = m_reader.Eset();
  m_chunk = eset.endMark == 1;
  m_entry = &entry;
  m_position = position;
  m_expectedTotal = entry.dataOffset;
  if (!m_chunk) {
    // The file's bytes in all volumes, and those in this one.
    m_remaining = entry.dataOffset != 0 ? entry.dataOffset : storedSize;
    m_limit = storedSize;
  } else {
    m_remaining = storedSize;
    // In chunk mode this limits the bytes written, not the bytes read.
    m_limit = entry.dataOffset;
  }
  m_consumed = 0;
  unsigned engineResult = 0;
  char* area = reinterpret_cast<char*>(work);
  if (m_chunk || eset.compression == 1) {
    Pump(work);
  } else if (entry.partCount == 0) {
    engineResult = dcl::explode(&ReadThunk, &WriteThunk, area, this);
  } else if (entry.partCount == 1) {
    engineResult = dcl::explode(&ReadThunk, &WriteThunk, area, this);
    if (engineResult == 0) Pump(work);
  } else {
    engineResult = dcl::explode(&ReadThunk, &WriteThunk, area, this);
    if (engineResult == 0) engineResult = dcl::explode(&ReadThunk, &WriteThunk, area, this);
  }
  // A stream that does not decode (bad data, cut short) is damage.
  DWORD code = 0;
  // The transfer's own codes come first, because a read that was refused also makes the decoder
  // report bad data.
  if (m_error != 0) code = m_error;
  else if (m_stop != 0) code = m_stop;
  else if (engineResult != 0) code = kIdsCannotReadFile;
  if (!m_out.End(code != 0) && code == 0) code = platform::GetLastError() != 0 ? platform::GetLastError() : kIdsCannotWriteFile;
  return code;
}

void CV4Transfer::Pump(BYTE* work) {
  for (;;) {
    const unsigned n = Read(work, kPumpSize);
    // Write is called for the empty read too: that is how the component learns that the data has
    // ended.
    Write(work, n);
    if (n == 0) break;
  }
}

bool CV4Transfer::MoveToNextVolume() {
  // This volume's part of the file is used up: the next part is in the next
  // volume under the same name.
  QWORD position = 0, stored = 0;
  const int rc = m_reader.OpenNextVolume(m_entry->ansiName, &position, &stored);
  if (rc != 0) {
    m_stop = static_cast<DWORD>(rc);
    return false;
  }
  m_position = position;
  // In chunk mode m_remaining counts one volume's part; otherwise it counts the whole file and
  // only the part's limit starts anew.
  if (m_chunk) {
    m_remaining = stored;
  } else {
    m_limit = stored;
    m_consumed = 0;
  }
  return true;
}

unsigned CV4Transfer::Read(BYTE* buffer, unsigned requested) {
  // Write takes a zero here as the end of the data, which the flush further down relies on.
  m_lastRead = 0;
  if (IsJobCancelled(m_commandWord)) m_stop = kIdsUserCancelled;
  if (m_stop != 0 || m_error != 0) return 0;
  QWORD size = 0;
  if (!m_chunk) {
    size = std::min<QWORD>(requested, m_remaining);
    if (m_limit >= m_consumed) size = std::min<QWORD>(size, m_limit - m_consumed);
    if (m_remaining != 0 && m_consumed >= m_limit) {
      if (!MoveToNextVolume()) return 0;
      size = std::min<QWORD>({requested, m_remaining, m_limit});
    }
  } else {
    size = std::min<QWORD>(requested, m_remaining);
    if (size == 0 && m_entry->spanCount != 0 && m_outputConsumed < m_expectedTotal) {
      // The part in this volume has ended: the component gives up what it
      // holds, then the next volume's part follows.
      Write(buffer, 0);
      if (m_stop != 0 || m_error != 0) return 0;
      if (!MoveToNextVolume()) return 0;
      m_flushedPart = false;
      size = std::min<QWORD>(requested, m_remaining);
    }
  }
  if (size == 0) return 0;
  if (!m_reader.DataFits(m_position, size) || !m_reader.Volume().ReadAt(m_position, buffer, static_cast<size_t>(size))) {
    m_error = kIdsCannotReadFile;
    return 0;
  }
  m_position += size;
  m_remaining -= size;
  if (!m_chunk) m_consumed += size;
  m_lastRead = static_cast<unsigned>(size);
  m_fileBytes += size;
  return m_lastRead;
}

void CV4Transfer::Write(BYTE* buffer, unsigned size) {
  if (m_stop != 0 || m_error != 0) {
    if (m_transform) m_transform->Reset();
    return;
  }
  const BYTE* out = buffer;
  DWORD outLength = size;
  BYTE* componentOutput = nullptr;
  if (m_transform) {
    const bool final = m_lastRead == 0;
    // A part's end is signalled to the component once; a repeated end is ignored.
    if (final && m_flushedPart) return;
    DWORD produced = 0;
    HRESULT hr = E_FAIL;
    try {
      hr = m_transform->Process(final ? nullptr : buffer, final ? 0 : size, final ? 1 : 0, &componentOutput, &produced);
    } catch (...) {
      hr = E_FAIL;
    }
    if (FAILED(hr)) {
      if (componentOutput) V4FreeComponentMemory(componentOutput);
      m_error = kIdsFatalError;
      return;
    }
    m_flushedPart = final;
    out = componentOutput;
    outLength = componentOutput ? produced : 0;
  }
  if (m_chunk) {
    // No more than the file's length is written, whatever the component gives.
    m_outputConsumed += outLength;
    // With a limit of 1000, 900 bytes already out and 300 new ones, the sum is 200 over, so 100
    // are written and the count stays at 1000.
    if (m_outputConsumed > m_limit) {
      outLength -= static_cast<DWORD>(std::min<QWORD>(outLength, m_outputConsumed - m_limit));
      m_outputConsumed = m_limit;
    }
  }
  if (outLength != 0) {
    const DWORD rc = m_out.Put(out, outLength);
    // These three codes fail the file through m_error, any other stops the transfer through
    // m_stop; Run reports m_error first.
    if (rc == kIdsCannotWriteFile || rc == kIdsCannotReadFile || rc == kIdsFileCheckFailed)
      m_error = rc;
    else if (rc != 0)
      m_stop = rc;
  }
  if (componentOutput) V4FreeComponentMemory(componentOutput);
  if (m_stop == 0 && m_error == 0 && m_status)
    WritePercentLine(*m_status, static_cast<std::int64_t>(m_entry->storedSize), static_cast<std::int64_t>(m_fileBytes),
                     &m_lastPercent);
}
