#include "auxcore/backup/SetVerifier.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "common/Crc32.h"
#include "platform/core/Errors.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

// The piece that ends a volume other than the set's last: its entry goes on
// as the first record of the next volume, and the CRC runs on across both.
struct CSetVerifier::Pending {
  bool active = false;
  CString name;         // the record's path field, to match the continuation
  CString displayPath;  // folder and name, for the report line
  DWORD crc = 0;
};

namespace {

// Where a record's entry lives, for the report line: a file record holds
// only its name and belongs to the folder record before it.
CString DisplayPath(const TrailerRecord& record, const CString& folder) {
  if (record.block.kind != kEntryKindFile || folder.IsEmpty()) return record.path;
  if (folder[folder.GetLength() - 1] == u'\\') return folder + record.path;
  return folder + u"\\" + record.path;
}

bool HasChecksum(const FileBlock& block) {
  return (block.flags & kEntryChecksum) != 0 && block.checksumFlag == 1;
}

}  // namespace

int CSetVerifier::VerifySet() {
  if (m_context.lastVolumePath.IsEmpty()) return 0;
  m_checked = m_failed = 0;
  m_verifiedBytes = 0;

  m_buffer.reset(new (std::nothrow) BYTE[kVerifyBufferBytes]);
  if (!m_buffer) {
    if (m_context.log) m_context.log->WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    return kVerifyResultMemory;
  }

  if (m_context.statusFile) SendStatusString(*m_context.statusFile, kIdsFileName, LoadAuxcoreString(kIdsVerifying));
  if (m_context.reportFile) SendStatusString(*m_context.reportFile, kIdsStartingVerify);

  // The last volume says whether the set spans volumes and names the others.
  std::vector<CString> volumes;
  {
    CSetFile file;
    if (!file.Open(m_context.lastVolumePath, CSetFile::Mode::kRead)) {
      if (m_context.beforeRetry) m_context.beforeRetry();
      if (!file.Open(m_context.lastVolumePath, CSetFile::Mode::kRead)) {
        if (m_context.log) m_context.log->WriteLine(u"Open file error!", platform::GetLastError());
        return kVerifyResultOpenError;
      }
    }
    VolumeTrailer trailer;
    if (ReadVolumeTrailer(file, &trailer, false) != 0 || !trailer.IsLastVolume()) {
      if (m_context.log) m_context.log->WriteLine(u"Read file error!", platform::GetLastError());
      return kVerifyResultReadError;
    }
    if (trailer.eset.spansVolumes == 1) {
      for (const CString& name : trailer.volumeNames) {
        CString resolved;
        ResolveSiblingPath(m_context.lastVolumePath, name, resolved);
        volumes.push_back(resolved);
      }
    }
  }
  volumes.push_back(m_context.lastVolumePath);

  Pending pending;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const int rc = VerifyVolume(volumes[i], i + 1 == volumes.size(), &pending);
    if (rc != 0) return rc;
  }
  // A piece that never found its continuation cannot match its checksum.
  if (pending.active) ReportMismatch(pending.displayPath);

  m_buffer.reset();
  if (m_context.reportFile) SendStatusString(*m_context.reportFile, kIdsVerifyCompleted);
  return m_failed != 0 ? kVerifyResultFilesFailed : 0;
}

int CSetVerifier::VerifyVolume(const CString& path, bool lastOfSet, Pending* pending) {
  CSetFile file;
  if (!file.Open(path, CSetFile::Mode::kRead)) {
    if (m_context.beforeRetry) m_context.beforeRetry();
    if (!file.Open(path, CSetFile::Mode::kRead)) {
      if (m_context.log) m_context.log->WriteLine(u"Open file error!", platform::GetLastError());
      return kVerifyResultOpenError;
    }
  }
  auto readError = [&] {
    if (m_context.log) m_context.log->WriteLine(u"Read file error!", platform::GetLastError());
    return kVerifyResultReadError;
  };
  VolumeTrailer trailer;
  if (ReadVolumeTrailer(file, &trailer, true) != 0) return readError();
  if (trailer.IsLastVolume() != lastOfSet) return readError();

  // Every trailer lists the entries of all volumes up to its own; this
  // volume holds the data of those with its number.
  const BYTE number = static_cast<BYTE>(trailer.eset.volumeNumber);
  const QWORD dataEnd = trailer.eset.ssetPosition;
  std::vector<std::pair<const TrailerRecord*, CString>> own;
  CString folder;
  for (const TrailerRecord& record : trailer.records) {
    if (record.block.kind == kEntryKindFolder) folder = record.path;
    if (record.block.header.volumeNumber == number) own.emplace_back(&record, DisplayPath(record, folder));
  }

  for (size_t i = 0; i < own.size(); ++i) {
    const TrailerRecord& record = *own[i].first;
    const CString& display = own[i].second;
    const SetBlockHeader& header = record.block.header;

    DWORD crc = 0;
    if (i == 0 && pending->active) {
      if (pending->name == record.path) {
        crc = pending->crc;
      } else {
        ReportMismatch(pending->displayPath);
      }
      pending->active = false;
    }

    const QWORD position = header.volumePosition;
    const QWORD size = header.storedSize;
    if (position > dataEnd || size > dataEnd - position) return readError();
    QWORD done = 0;
    int lastPercent = 0;
    while (done < size) {
      const size_t n = static_cast<size_t>(std::min<QWORD>(kVerifyReadBytes, size - done));
      if (!file.ReadAt(position + done, m_buffer.get(), n)) return readError();
      crc = Crc32Update(crc, m_buffer.get(), n);
      done += n;
      m_verifiedBytes += n;
      if (m_context.statusFile)
        WritePercentLine(*m_context.statusFile, static_cast<std::int64_t>(size), static_cast<std::int64_t>(done),
                         &lastPercent);
    }

    if (i + 1 == own.size() && !lastOfSet) {
      pending->active = true;
      pending->name = record.path;
      pending->displayPath = display;
      pending->crc = crc;
      continue;
    }
    if (!HasChecksum(record.block)) continue;
    ++m_checked;
    if (crc != record.block.checksum) ReportMismatch(display);
  }
  return 0;
}

void CSetVerifier::ReportMismatch(const CString& path) {
  ++m_failed;
  for (platform::FileHandle* file : {m_context.statusFile, m_context.reportFile}) {
    if (file) SendStatusString(*file, kIdsFileCheckFailed, path);
  }
}
