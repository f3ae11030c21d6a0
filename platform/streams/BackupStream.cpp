#include "platform/streams/BackupStream.h"

#include "platform/core/Errors.h"
#include "platform/streams/BackupStreamFormat.h"
#include "platform/streams/ExtendedAttributes.h"
#include "platform/streams/FileSecurity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::vector<BYTE> Head(DWORD id, DWORD attributes, std::uint64_t size) {
  std::vector<BYTE> head(kStreamHeaderSize);
  PutStreamHeader(head.data(), id, attributes, size, 0);
  return head;
}

bool IsDirectoryFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The context behind the caller's opaque pointer.
class StreamContext {
 public:
  virtual ~StreamContext() = default;
};
class ReadContext : public StreamContext {
 public:
  ReadContext(FileHandle& file, bool security) : encoder(file, security) {}
  BackupStreamEncoder encoder;
};
class WriteContext : public StreamContext {
 public:
  WriteContext(FileHandle& file, bool security) : decoder(file, security) {}
  BackupStreamDecoder decoder;
};

}  // namespace

BackupStreamEncoder::BackupStreamEncoder(FileHandle& file, bool processSecurity)
    : m_file(file), m_security(processSecurity) {}

DWORD BackupStreamEncoder::Prepare() {
  m_prepared = true;
  struct stat st;
  if (fstat(m_file.Fd(), &st) != 0) return Win32FromErrno(errno);
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory) {
    m_pieces.push_back({Head(BACKUP_DATA, STREAM_NORMAL_ATTRIBUTE, static_cast<std::uint64_t>(st.st_size)), 0});
    m_pieces.push_back({{}, static_cast<std::uint64_t>(st.st_size)});
  }
  ExtendedAttributeList attributes;
  if (DWORD e = ReadExtendedAttributes(m_file.Fd(), &attributes)) return e;
  if (!attributes.empty()) {
    std::vector<BYTE> body = EncodeEaRecord(attributes);
    m_pieces.push_back({Head(BACKUP_EA_DATA, STREAM_NORMAL_ATTRIBUTE, body.size()), 0});
    m_pieces.push_back({std::move(body), 0});
  }
  if (m_security) {
    FileSecurity security;
    if (DWORD e = ReadFileSecurity(m_file.Fd(), st, &security)) return e;
    std::vector<BYTE> body = EncodeSecurityRecord(security);
    m_pieces.push_back({Head(BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY, body.size()), 0});
    m_pieces.push_back({std::move(body), 0});
  }
  return ERROR_SUCCESS;
}

DWORD BackupStreamEncoder::Read(BYTE* buffer, std::size_t size, std::size_t* done) {
  *done = 0;
  if (!m_prepared) {
    if (DWORD e = Prepare()) {
      m_pieces.clear();
      return e;
    }
  }
  while (*done < size && !m_pieces.empty()) {
    Piece& piece = m_pieces.front();
    if (piece.fileBytes == 0 && m_offset == piece.bytes.size()) {
      m_pieces.pop_front();
      m_offset = 0;
      continue;
    }
    if (piece.fileBytes > 0) {
      const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>({piece.fileBytes, size - *done, 0x40000000u}));
      DWORD got = 0;
      if (!ReadFile(m_file, buffer + *done, want, &got)) return GetLastError();
      *done += got;
      piece.fileBytes -= got;
      if (got < want) return ERROR_HANDLE_EOF;
      continue;
    }
    const std::size_t n = std::min(size - *done, piece.bytes.size() - m_offset);
    std::memcpy(buffer + *done, piece.bytes.data() + m_offset, n);
    m_offset += n;
    *done += n;
  }
  return ERROR_SUCCESS;
}

BackupStreamDecoder::BackupStreamDecoder(FileHandle& target, bool processSecurity)
    : m_target(target), m_security(processSecurity) {}

DWORD BackupStreamDecoder::BeginRecord() {
  const DWORD id = GetLe32(m_head + offsetof(WIN32_STREAM_ID, dwStreamId));
  const std::uint64_t size = GetLe64(m_head + offsetof(WIN32_STREAM_ID, Size));
  const DWORD nameSize = GetLe32(m_head + offsetof(WIN32_STREAM_ID, dwStreamNameSize));
  if (id >= BACKUP_ALTERNATE_DATA && id <= BACKUP_TXFS_DATA) return ERROR_NOT_SUPPORTED;
  if (id < BACKUP_DATA || id > BACKUP_SECURITY_DATA) return ERROR_INVALID_DATA;
  if (nameSize != 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return ERROR_INVALID_DATA;
  if (m_seen & (1u << id)) return ERROR_INVALID_DATA;
  if (id == BACKUP_DATA && size > 0 && TargetIsDirectory()) return ERROR_INVALID_DATA;
  if (id == BACKUP_EA_DATA && size > kMaxEaBody) return ERROR_INVALID_DATA;
  if (id == BACKUP_SECURITY_DATA && size > kMaxSecurityBody) return ERROR_INVALID_DATA;
  m_seen |= 1u << id;
  m_id = id;
  m_remaining = size;
  m_inBody = true;
  m_body.clear();
  return m_remaining == 0 ? EndRecord() : ERROR_SUCCESS;
}

bool BackupStreamDecoder::TargetIsDirectory() {
  if (m_directory < 0) m_directory = m_target.IsDirectory() || IsDirectoryFd(m_target.Fd()) ? 1 : 0;
  return m_directory == 1;
}

DWORD BackupStreamDecoder::EndRecord() {
  m_inBody = false;
  m_headFill = 0;
  std::vector<BYTE> body;
  body.swap(m_body);
  switch (m_id) {
    case BACKUP_EA_DATA: {
      ExtendedAttributeList list;
      if (!DecodeEaRecord(body.data(), body.size(), &list)) return ERROR_INVALID_DATA;
      return ApplyExtendedAttributes(m_target.Fd(), list);
    }
    case BACKUP_SECURITY_DATA: {
      FileSecurity security;
      if (!DecodeSecurityRecord(body.data(), body.size(), &security)) return ERROR_INVALID_DATA;
      if (!m_security) return ERROR_SUCCESS;
      if (!m_keepOwner) return ApplyFileSecurity(m_target.Fd(), TargetIsDirectory(), security);
      bool kept = false;
      const DWORD e = ApplyFileSecurityKeepingOwner(m_target.Fd(), TargetIsDirectory(), security, &kept);
      m_ownershipKept = m_ownershipKept || kept;
      return e;
    }
    default:
      return ERROR_SUCCESS;
  }
}

DWORD BackupStreamDecoder::Write(const BYTE* data, std::size_t size) {
  std::size_t at = 0;
  while (m_error == 0 && at < size) {
    if (!m_inBody) {
      const std::size_t n = std::min(size - at, kStreamHeaderSize - m_headFill);
      std::memcpy(m_head + m_headFill, data + at, n);
      m_headFill += n;
      at += n;
      if (m_headFill == kStreamHeaderSize) m_error = BeginRecord();
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, size - at));
    if (m_id == BACKUP_DATA) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 0x40000000u));
      if (!WriteFile(m_target, data + at, chunk, &written)) {
        m_error = GetLastError();
        break;
      }
      at += chunk;
      m_remaining -= chunk;
    } else {
      m_body.insert(m_body.end(), data + at, data + at + n);
      at += n;
      m_remaining -= n;
    }
    if (m_remaining == 0) m_error = EndRecord();
  }
  return m_error;
}

DWORD BackupStreamDecoder::Finish() const {
  if (m_error) return m_error;
  return m_inBody || m_headFill != 0 ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

BOOL BackupRead(FileHandle& file, BYTE* buffer, DWORD bytesToRead, DWORD* bytesRead, BOOL abort,
                BOOL processSecurity, LPVOID* context) {
  if (bytesRead) *bytesRead = 0;
  if (!context) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* base = static_cast<StreamContext*>(*context);
  if (abort) {
    delete base;
    *context = nullptr;
    return TRUE;
  }
  if (!file.IsValid() || !bytesRead || (bytesToRead && !buffer)) {
    SetLastError(!file.IsValid() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* reader = dynamic_cast<ReadContext*>(base);
  if (base && !reader) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!reader) {
    reader = new ReadContext(file, processSecurity != FALSE);
    *context = static_cast<StreamContext*>(reader);
  }
  std::size_t done = 0;
  DWORD e = reader->encoder.Read(buffer, bytesToRead, &done);
  *bytesRead = static_cast<DWORD>(done);
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL BackupWrite(FileHandle& file, const BYTE* buffer, DWORD bytesToWrite, DWORD* bytesWritten, BOOL abort,
                 BOOL processSecurity, LPVOID* context) {
  if (bytesWritten) *bytesWritten = 0;
  if (!context) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* base = static_cast<StreamContext*>(*context);
  if (abort) {
    auto* writer = dynamic_cast<WriteContext*>(base);
    const DWORD e = writer ? writer->decoder.Finish() : ERROR_SUCCESS;
    delete base;
    *context = nullptr;
    if (e) {
      SetLastError(e);
      return FALSE;
    }
    return TRUE;
  }
  if (!file.IsValid() || !bytesWritten || (bytesToWrite && !buffer)) {
    SetLastError(!file.IsValid() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* writer = dynamic_cast<WriteContext*>(base);
  if (base && !writer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!writer) {
    writer = new WriteContext(file, processSecurity != FALSE);
    *context = static_cast<StreamContext*>(writer);
  }
  if (DWORD e = writer->decoder.Write(buffer, bytesToWrite)) {
    SetLastError(e);
    return FALSE;
  }
  *bytesWritten = bytesToWrite;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL BackupWriteKeepingOwner(FileHandle& file, const BYTE* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                             LPVOID* context, bool* ownershipKept) {
  if (context && !*context && file.IsValid()) {
    auto* writer = new WriteContext(file, true);
    writer->decoder.KeepRefusedOwnership();
    *context = static_cast<StreamContext*>(writer);
  }
  const BOOL ok = BackupWrite(file, buffer, bytesToWrite, bytesWritten, FALSE, TRUE, context);
  const DWORD e = GetLastError();
  if (auto* writer = context ? dynamic_cast<WriteContext*>(static_cast<StreamContext*>(*context)) : nullptr)
    *ownershipKept = writer->decoder.OwnershipKept();
  SetLastError(e);
  return ok;
}

}  // namespace platform
