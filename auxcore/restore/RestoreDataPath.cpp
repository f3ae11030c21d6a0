#include "auxcore/restore/RestoreDataPath.h"

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SnapshotSession.h"
#include "common/Crc32.h"
#include "common/LzCodec.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr WORD kEncryptionComponent128 = 128;
constexpr WORD kEncryptionComponent192 = 192;
constexpr WORD kEncryptionComponent256 = 256;
// "Class not registered": the outside components are not part of this system.
constexpr DWORD kClassNotRegistered = 0x80040154u;

int OwnCipherBits(WORD kind) {
  switch (kind) {
    case kEncryptionAes128: return 128;
    case kEncryptionAes192: return 192;
    case kEncryptionAes256: return 256;
    default: return 0;
  }
}

}  // namespace

void CRestoreDataPath::SetUpSet(WORD encryptionKind, WORD compression, const CString& password) {
  m_cipher.reset();
  m_windowVolume = 0;
  m_missingComponent = false;
  m_context.blockMode = 0;
  m_transfer.resize(kMaxChunk);

  if (encryptionKind == kEncryptionComponent128 || encryptionKind == kEncryptionComponent192 ||
      encryptionKind == kEncryptionComponent256 || compression == kCompressionComponent) {
    m_missingComponent = true;
    CString line;
    line.Format(u"Error %08x: %s\n", kClassNotRegistered, u"Class not registered");
    if (m_log) m_log->WriteLine(line, 0);
  }
  if (compression == kCompressionComponent) m_context.blockMode = 6;

  m_keyBits = OwnCipherBits(encryptionKind);
  if (m_keyBits != 0) {
    // Every own-cipher set is keyed from the password's full UTF-16LE bytes,
    // as the backup keys it, whatever its compression marker.
    m_password.clear();
    for (const char16_t ch : password.str()) {
      m_password.push_back(static_cast<BYTE>(ch & 0xFF));
      m_password.push_back(static_cast<BYTE>(ch >> 8));
    }
    m_cipher = std::make_unique<CAesStream>();
    m_decrypted.resize(kMaxChunk + 2 * CAesStream::kBlockLength);
  }
  if (compression == kCompressionLz) {
    m_context.blockMode = 10;
    m_lzWork.assign(kLzWorkMemorySize, 0);
    m_lzOut.resize(kMaxPlainChunk);
  }
  BeginFile();
}

void CRestoreDataPath::BeginFile() {
  m_context.crc = 0;
  if (m_cipher) {
    m_cipher->Reset();
    m_cipher->SetKey(m_password.data(), m_password.size(), m_keyBits);
  }
}

void CRestoreDataPath::PumpStream(CSetFile& volume, const CCatalogEntry* entry, QWORD position, QWORD storedSize,
                                  CSnapshotSession& writer) {
  m_context.volume = &volume;
  m_context.entry = entry;
  m_context.chunkSize = 65536;
  m_context.errorCode = 0;
  m_context.transformStatus = 0;
  m_context.position = position;
  m_context.bytesRead = 0;
  m_context.bytesWritten = 0;
  m_context.lastPercent = 0;
  if (m_missingComponent) {
    // Its data cannot be decoded here; the entry is reported as not restored.
    m_context.transformStatus = 1;
    return;
  }
  QWORD remaining = storedSize;
  for (;;) {
    const size_t n = ReadDataPiece(m_transfer.data(), remaining);
    if (n == 0) {
      if (m_context.errorCode == 0) m_context.errorCode = 1132;
      return;
    }
    const bool last = remaining == 0;
    RestoreWriteCallback(m_transfer.data(), n, last, writer);
    if (last) return;
  }
}

size_t CRestoreDataPath::ReadDataPiece(BYTE* buffer, QWORD& remaining) {
  CSetFile& volume = *m_context.volume;
  size_t n = 0;
  if (remaining == 0) return 0;
  if (m_context.blockMode == 10) {
    if (!ReadVolume(volume, m_context.position, buffer, 1)) goto readFailed;
    {
      const size_t header = LzChunkHeaderLength(buffer[0]);
      if (remaining < header || !ReadVolume(volume, m_context.position + 1, buffer + 1, header - 1)) goto readFailed;
      n = LzChunkLength(buffer);
      // A chunk that claims more than the entry has left, or more than any
      // chunk of this engine holds, is damage: stop before reading it.
      if (n <= header || n > remaining || n > kMaxChunk) {
        m_context.errorCode = 1132;
        return 0;
      }
      if (!ReadVolume(volume, m_context.position + header, buffer + header, n - header)) goto readFailed;
    }
  } else {
    n = static_cast<size_t>(std::min<QWORD>(remaining, m_context.chunkSize));
    if (!ReadVolume(volume, m_context.position, buffer, n)) goto readFailed;
  }
  m_context.position += n;
  remaining -= n;
  m_context.bytesRead += n;
  m_context.crc = Crc32Update(m_context.crc, buffer, n);
  return n;

readFailed:
  // A volume that ends inside the entry's data fails here too.
  if (m_log) m_log->WriteLine(u"Read file error!", platform::GetLastError());
  m_context.errorCode = 1132;
  return 0;
}

bool CRestoreDataPath::ReadVolume(CSetFile& volume, QWORD offset, BYTE* buffer, size_t count) {
  constexpr size_t kWindow = 1u << 20;
  if (count == 0) return true;
  const std::uint64_t identity = volume.Identity();
  if (identity != 0 && m_windowVolume == identity && offset >= m_windowStart && offset - m_windowStart <= m_window.size() &&
      count <= m_window.size() - (offset - m_windowStart)) {
    std::memcpy(buffer, m_window.data() + (offset - m_windowStart), count);
    return true;
  }
  // Large pieces, and anything the window cannot hold whole, are read as
  // they are, so that a volume cut short fails just as it did.
  if (identity == 0) return volume.ReadAt(offset, buffer, count);
  if (m_windowVolume != identity) {
    m_volumeSize = volume.Size();
    m_windowVolume = identity;
    m_window.clear();
  }
  if (count >= kWindow / 4 || offset >= m_volumeSize || count > m_volumeSize - offset)
    return volume.ReadAt(offset, buffer, count);
  m_window.resize(static_cast<size_t>(std::min<QWORD>(kWindow, m_volumeSize - offset)));
  if (!volume.ReadAt(offset, m_window.data(), m_window.size())) {
    m_window.clear();
    return volume.ReadAt(offset, buffer, count);
  }
  m_windowStart = offset;
  std::memcpy(buffer, m_window.data(), count);
  return true;
}

void CRestoreDataPath::RestoreWriteCallback(BYTE* buffer, size_t length, bool last, CSnapshotSession& writer) {
  const bool final = length == 0 || last;
  if (m_context.blockMode == 10) {
    const BYTE* chunk = buffer;
    size_t chunkLength = length;
    if (m_cipher) {
      size_t out = m_decrypted.size();
      if (!m_cipher->DecryptChunk(buffer, length, true, m_decrypted.data(), out)) {
        Fail(u"Unknown error");
        return;
      }
      chunk = m_decrypted.data();
      chunkLength = out;
    }
    const size_t plain = chunkLength == 0 ? 0
                                          : LzDecompressBlock(chunk, chunkLength, m_lzOut.data(), m_lzOut.size(),
                                                              m_lzWork.data());
    if (plain == 0) {
      Fail(u"Unknown error");
      return;
    }
    Write(m_lzOut.data(), plain, writer);
  } else if (m_cipher) {
    // One cipher stream runs over all pieces of a file, also across volumes:
    // only the file's end (EndFile) is the stream's final call.
    size_t out = m_decrypted.size();
    if (!m_cipher->Decrypt(buffer, length, length == 0 && final, m_decrypted.data(), out)) {
      Fail(u"Unknown error");
      return;
    }
    if (out != 0) Write(m_decrypted.data(), out, writer);
  } else {
    Write(buffer, length, writer);
  }
  if (m_context.entry && m_status) {
    WritePercentLine(*m_status, static_cast<std::int64_t>(m_context.entry->GetStoredSize()),
                     static_cast<std::int64_t>(m_context.bytesRead), &m_context.lastPercent);
    // A file of many chunks shows its progress as it goes.
    if (!last) CStatusLineBatch::FlushCurrent();
  }
}

bool CRestoreDataPath::EndFile(CSnapshotSession& writer) {
  if (!m_cipher || m_context.blockMode == 10 || m_missingComponent) return true;
  m_context.errorCode = 0;
  m_context.transformStatus = 0;
  m_context.entry = nullptr;
  RestoreWriteCallback(m_transfer.data(), 0, true, writer);
  return m_context.errorCode == 0 && m_context.transformStatus == 0;
}

void CRestoreDataPath::Write(const BYTE* data, size_t length, CSnapshotSession& writer) {
  for (size_t done = 0; done < length;) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(length - done, 65536));
    if (writer.WriteStream(data + done, piece) != 0) m_context.errorCode = 1133;
    done += piece;
  }
  m_context.bytesWritten += length;
}

void CRestoreDataPath::Fail(const char16_t* text) {
  if (m_log) m_log->WriteLine(text, 0);
  m_context.transformStatus = 1;
}
