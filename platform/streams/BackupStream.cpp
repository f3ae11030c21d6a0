#include "platform/streams/BackupStream.h"

#include "platform/core/Errors.h"
#include "platform/streams/BackupStreamFormat.h"
#include "platform/streams/ExtendedAttributes.h"
#include "platform/streams/FileSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

// The data ranges of a regular file with holes (SEEK_DATA/SEEK_HOLE);
// false for a file without holes, or where the file system cannot tell.
bool SparseRanges(int fd, const struct stat& st, std::vector<std::pair<std::uint64_t, std::uint64_t>>* ranges) {
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size))
    return false;
  const off_t size = st.st_size;
  std::uint64_t inData = 0;
  off_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole from here on
      ranges->clear();
      ::lseek(fd, 0, SEEK_SET);
      return false;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (hole <= data) break;
    ranges->emplace_back(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole - data));
    inData += static_cast<std::uint64_t>(hole - data);
    at = hole;
  }
  ::lseek(fd, 0, SEEK_SET);
  if (inData >= static_cast<std::uint64_t>(size)) {
    ranges->clear();
    return false;
  }
  return true;
}

// On some processors the kernel copies a file's cached pages four or five
// times slower into memory that lies 1 to 31 bytes past the data's place in
// its page, and the records before a file's data put every data byte there
// when the caller's buffer starts on a page (as the backup's do). Such large
// reads go through a scratch buffer placed 64 bytes past the data's place,
// from which the copy on to the caller's buffer is fast.
constexpr std::size_t kBounceFrom = 65536;
constexpr std::size_t kBounceBytes = 262144;

// Data records from this size on have their blocks reserved ahead of the
// writes, this much at a time.
constexpr std::uint64_t kPreallocateFrom = std::uint64_t{1} << 20;
constexpr std::uint64_t kReserveStep = std::uint64_t{64} << 20;

bool CopiesSlowly(const BYTE* to, std::uint64_t filePosition) {
  const std::uintptr_t distance = (reinterpret_cast<std::uintptr_t>(to) - static_cast<std::uintptr_t>(filePosition)) & 4095u;
  return distance >= 1 && distance <= 31;
}

// This thread's scratch, or null when the memory cannot be had.
BYTE* BounceBuffer(std::uint64_t filePosition) {
  struct Delete {
    void operator()(BYTE* p) const { ::operator delete[](p, std::align_val_t{4096}); }
  };
  thread_local std::unique_ptr<BYTE[], Delete> scratch;
  if (!scratch) scratch.reset(new (std::align_val_t{4096}, std::nothrow) BYTE[kBounceBytes + 4096]);
  if (!scratch) return nullptr;
  return scratch.get() + ((filePosition + 64) & 4095u);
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
  if (S_ISLNK(st.st_mode)) {
    // A symbolic link (held by an O_PATH descriptor, never followed) is its
    // text: the reparse record alone.
    std::vector<BYTE> text(kMaxReparseBody + 1);
    const ssize_t n = ::readlinkat(m_file.Fd(), "", reinterpret_cast<char*>(text.data()), text.size());
    if (n < 0) return Win32FromErrno(errno);
    if (static_cast<std::size_t>(n) > kMaxReparseBody) return ERROR_INVALID_DATA;
    text.resize(static_cast<std::size_t>(n));
    m_pieces.push_back({Head(BACKUP_REPARSE_DATA, STREAM_NORMAL_ATTRIBUTE, text.size()), 0});
    m_pieces.push_back({std::move(text), 0});
    if (m_security) {
      // The link's own owner and group (a link has no mode or ACL of its
      // own); a reader that does not know it takes it for a file's record.
      FileSecurity security;
      security.uid = st.st_uid;
      security.gid = st.st_gid;
      security.mode = st.st_mode & 07777;
      std::vector<BYTE> body = EncodeSecurityRecord(security);
      m_pieces.push_back({Head(BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY, body.size()), 0});
      m_pieces.push_back({std::move(body), 0});
    }
    return ERROR_SUCCESS;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    // A FIFO or a device (held by an O_PATH descriptor, never opened for
    // reading): its kind, numbers, owner and mode.
    std::vector<BYTE> body(sizeof(SpecialFileRecord));
    PutLe32(body.data() + offsetof(SpecialFileRecord, magic), kSpecialRecordMagic);
    PutLe16(body.data() + offsetof(SpecialFileRecord, version), kSpecialRecordVersion);
    PutLe16(body.data() + offsetof(SpecialFileRecord, headerSize), sizeof(SpecialFileRecord));
    PutLe32(body.data() + offsetof(SpecialFileRecord, kind), st.st_mode & S_IFMT);
    PutLe32(body.data() + offsetof(SpecialFileRecord, mode), st.st_mode & 07777);
    PutLe32(body.data() + offsetof(SpecialFileRecord, uid), st.st_uid);
    PutLe32(body.data() + offsetof(SpecialFileRecord, gid), st.st_gid);
    PutLe32(body.data() + offsetof(SpecialFileRecord, major), major(st.st_rdev));
    PutLe32(body.data() + offsetof(SpecialFileRecord, minor), minor(st.st_rdev));
    m_pieces.push_back({Head(BACKUP_PROPERTY_DATA, STREAM_NORMAL_ATTRIBUTE, body.size()), 0});
    m_pieces.push_back({std::move(body), 0});
    return ERROR_SUCCESS;
  }
  const bool directory = S_ISDIR(st.st_mode);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (!directory && SparseRanges(m_file.Fd(), st, &ranges)) {
    // Only the data ranges travel, each with its offset; a last empty block
    // at the file's size keeps the hole at its end.
    ranges.emplace_back(static_cast<std::uint64_t>(st.st_size), 0);
    for (const auto& [offset, length] : ranges) {
      std::vector<BYTE> head = Head(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, kSparseOffsetSize + length);
      head.resize(kStreamHeaderSize + kSparseOffsetSize);
      PutLe64(head.data() + kStreamHeaderSize, offset);
      m_pieces.push_back({std::move(head), 0});
      if (length > 0) m_pieces.push_back({{}, length, static_cast<std::int64_t>(offset)});
    }
  } else if (!directory) {
    m_pieces.push_back({Head(BACKUP_DATA, STREAM_NORMAL_ATTRIBUTE, static_cast<std::uint64_t>(st.st_size)), 0});
    m_pieces.push_back({{}, static_cast<std::uint64_t>(st.st_size)});
  }
  ExtendedAttributeList attributes;
  bool noAccessAcl = false;
  if (DWORD e = ReadExtendedAttributes(m_file.Fd(), &attributes, &noAccessAcl,
                                       m_listedNames ? &*m_listedNames : nullptr))
    return e;
  if (!attributes.empty()) {
    std::vector<BYTE> body = EncodeEaRecord(attributes);
    m_pieces.push_back({Head(BACKUP_EA_DATA, STREAM_NORMAL_ATTRIBUTE, body.size()), 0});
    m_pieces.push_back({std::move(body), 0});
  }
  if (m_security) {
    FileSecurity security;
    if (DWORD e = ReadFileSecurity(m_file.Fd(), st, &security, noAccessAcl)) return e;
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
      if (piece.seekTo >= 0) {
        LARGE_INTEGER at;
        at.QuadPart = piece.seekTo;
        if (!SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN)) {
          m_filePosition = ~std::uint64_t{0};
          return GetLastError();
        }
        m_filePosition = static_cast<std::uint64_t>(piece.seekTo);
        piece.seekTo = -1;
      }
      DWORD want = static_cast<DWORD>(std::min<std::uint64_t>({piece.fileBytes, size - *done, 0x40000000u}));
      BYTE* const to = buffer + *done;
      BYTE* into = to;
      if (want >= kBounceFrom && m_filePosition != ~std::uint64_t{0} && CopiesSlowly(to, m_filePosition)) {
        if (BYTE* scratch = BounceBuffer(m_filePosition)) {
          into = scratch;
          want = static_cast<DWORD>(std::min<std::size_t>(want, kBounceBytes));
        }
      }
      DWORD got = 0;
      if (!ReadFile(m_file, into, want, &got)) {
        m_filePosition = ~std::uint64_t{0};
        return GetLastError();
      }
      if (into != to) std::memcpy(to, into, got);
      m_filePosition += got;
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

BackupStreamDecoder::~BackupStreamDecoder() {
  // A data record cut short gives back the blocks reserved past what came.
  if (m_reservedTo != 0 && m_inBody && m_id == BACKUP_DATA && m_remaining > 0) {
    struct stat st;
    // A destructor has no one to tell: a target that refuses the cut keeps
    // the reserved blocks, as a target that cannot reserve never had them.
    if (fstat(m_target.Fd(), &st) == 0 && ::ftruncate(m_target.Fd(), st.st_size) != 0) return;
  }
}

DWORD BackupStreamDecoder::BeginRecord() {
  const DWORD id = GetLe32(m_head + offsetof(WIN32_STREAM_ID, dwStreamId));
  const std::uint64_t size = GetLe64(m_head + offsetof(WIN32_STREAM_ID, Size));
  const DWORD nameSize = GetLe32(m_head + offsetof(WIN32_STREAM_ID, dwStreamNameSize));
  if (id == BACKUP_SPARSE_BLOCK) {
    // Any number of blocks, in order, never beside a data record.
    if (nameSize != 0 || size < kSparseOffsetSize || size > static_cast<std::uint64_t>(INT64_MAX) ||
        (m_seen & (1u << BACKUP_DATA)) || TargetIsDirectory())
      return ERROR_INVALID_DATA;
    m_seen |= 1u << id;
    m_id = id;
    m_remaining = size;
    m_inBody = true;
    m_sparseFill = 0;
    return ERROR_SUCCESS;
  }
  if (id == BACKUP_DATA && (m_seen & (1u << BACKUP_SPARSE_BLOCK))) return ERROR_INVALID_DATA;
  if (id == BACKUP_PROPERTY_DATA && size == sizeof(SpecialFileRecord) && nameSize == 0) {
    // Our special-file record; any other property record is Windows' own.
    if (m_seen & (1u << id)) return ERROR_INVALID_DATA;
  } else if (id == BACKUP_REPARSE_DATA || id == BACKUP_LINK) {
    // A link's text, or the entry a second name shares its file with: kept
    // for the caller, who makes the link in the target's place.
    const std::uint64_t most = id == BACKUP_LINK ? kMaxLinkNameBody : kMaxReparseBody;
    if (nameSize != 0 || size == 0 || size > most || (id == BACKUP_LINK && size % 2 != 0) || (m_seen & (1u << id)))
      return ERROR_INVALID_DATA;
  } else if (id >= BACKUP_ALTERNATE_DATA && id <= BACKUP_TXFS_DATA) {
    return ERROR_NOT_SUPPORTED;
  } else if (id < BACKUP_DATA || id > BACKUP_SECURITY_DATA) {
    return ERROR_INVALID_DATA;
  }
  if (nameSize != 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return ERROR_INVALID_DATA;
  if (m_seen & (1u << id)) return ERROR_INVALID_DATA;
  if (id == BACKUP_DATA && size > 0 && TargetIsDirectory()) return ERROR_INVALID_DATA;
  if (id == BACKUP_DATA) {
    m_reserveData = size >= kPreallocateFrom;
    m_dataWritten = 0;
    m_reservedTo = 0;
  }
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
  if (m_directory < 0)
    m_directory = m_target.IsDirectory() || (!m_target.IsKnownRegular() && IsDirectoryFd(m_target.Fd())) ? 1 : 0;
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
    case BACKUP_SPARSE_BLOCK: {
      // The file reaches at least to the block's end; a hole is left by
      // extending the size, never by writing zeros.
      LARGE_INTEGER current;
      if (!GetFileSizeEx(m_target, &current)) return GetLastError();
      if (static_cast<std::uint64_t>(current.QuadPart) < m_sparseEnd) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<std::int64_t>(m_sparseEnd);
        if (!SetFilePointerEx(m_target, end, nullptr, FILE_BEGIN) || !SetEndOfFile(m_target)) return GetLastError();
      }
      return ERROR_SUCCESS;
    }
    case BACKUP_PROPERTY_DATA: {
      SpecialFile special;
      const BYTE* b = body.data();
      const DWORD kind = GetLe32(b + offsetof(SpecialFileRecord, kind));
      if (GetLe32(b + offsetof(SpecialFileRecord, magic)) != kSpecialRecordMagic) return ERROR_NOT_SUPPORTED;
      if (GetLe16(b + offsetof(SpecialFileRecord, version)) != kSpecialRecordVersion ||
          GetLe16(b + offsetof(SpecialFileRecord, headerSize)) != sizeof(SpecialFileRecord) ||
          (kind != S_IFIFO && kind != S_IFCHR && kind != S_IFBLK) ||
          (GetLe32(b + offsetof(SpecialFileRecord, mode)) & ~07777u) != 0)
        return ERROR_INVALID_DATA;
      special.kind = kind;
      special.mode = GetLe32(b + offsetof(SpecialFileRecord, mode));
      special.uid = GetLe32(b + offsetof(SpecialFileRecord, uid));
      special.gid = GetLe32(b + offsetof(SpecialFileRecord, gid));
      special.major = GetLe32(b + offsetof(SpecialFileRecord, major));
      special.minor = GetLe32(b + offsetof(SpecialFileRecord, minor));
      m_special = special;
      return ERROR_SUCCESS;
    }
    case BACKUP_LINK:
      m_hardLinkName.clear();
      for (std::size_t i = 0; i + 1 < body.size(); i += 2) m_hardLinkName += static_cast<char16_t>(GetLe16(&body[i]));
      if (m_hardLinkName.find(u'\0') != std::u16string::npos) return ERROR_INVALID_DATA;
      return ERROR_SUCCESS;
    case BACKUP_REPARSE_DATA:
      m_linkText.assign(body.begin(), body.end());
      if (m_linkText.find('\0') != std::string::npos) return ERROR_INVALID_DATA;
      return ERROR_SUCCESS;
    case BACKUP_SECURITY_DATA: {
      FileSecurity security;
      if (!DecodeSecurityRecord(body.data(), body.size(), &security)) return ERROR_INVALID_DATA;
      // After a link's text it is the link's owner: kept for the link, never
      // applied to the file that only takes the stream's records.
      if (!m_linkText.empty()) {
        m_linkOwner = std::make_pair(security.uid, security.gid);
        return ERROR_SUCCESS;
      }
      if (!m_security) return ERROR_SUCCESS;
      uid_t uid = 0;
      gid_t gid = 0;
      mode_t mode = 0;
      bool noAcl = false;
      if (!(m_seen & (1u << BACKUP_EA_DATA)) && m_target.KnownOwner(&uid, &gid, &mode, &noAcl)) {
        // A file the caller has just made: its owner and mode are known.
        m_target.ForgetKnownOwner();
        struct stat known {};
        known.st_uid = uid;
        known.st_gid = gid;
        known.st_mode = mode;
        bool kept = false;
        const DWORD e = ApplyFileSecurityKnown(m_target.Fd(), TargetIsDirectory(), security, known, noAcl,
                                               m_keepOwner ? &kept : nullptr);
        m_ownershipKept = m_ownershipKept || kept;
        return e;
      }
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

void BackupStreamDecoder::ReserveAhead(std::size_t chunk) {
  // A large file's blocks reserved a stretch at a time cost the kernel far
  // less than finding room block by block as each write comes. The size
  // still grows only with what is written, so a restore cut short leaves
  // the file as long as its data; a stretch at a time, a damaged length
  // never takes the disk's room from the rest of the restore. A file system
  // without the call, or without the room, leaves the writes to meet it as
  // before; a refusal for want of room may still have reserved a part.
  const std::uint64_t end = m_dataWritten + m_remaining;
  const std::uint64_t to = std::min(end, m_dataWritten + chunk + kReserveStep);
  (void)::fallocate(m_target.Fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_reservedTo),
                    static_cast<off_t>(to - m_reservedTo));
  m_reservedTo = to;
}

DWORD BackupStreamDecoder::BeginSparseData() {
  const std::uint64_t offset = GetLe64(m_sparseHead);
  // Blocks come in order and never overlap; a damaged offset cannot make
  // the file reach beyond what a file may hold.
  if (offset < m_sparseEnd || offset > static_cast<std::uint64_t>(INT64_MAX) - m_remaining) return ERROR_INVALID_DATA;
  m_sparseEnd = offset + m_remaining;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<std::int64_t>(offset);
  if (m_remaining > 0 && !SetFilePointerEx(m_target, at, nullptr, FILE_BEGIN)) return GetLastError();
  return ERROR_SUCCESS;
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
    if (m_id == BACKUP_SPARSE_BLOCK && m_sparseFill < kSparseOffsetSize) {
      const std::size_t k = std::min<std::size_t>(n, kSparseOffsetSize - m_sparseFill);
      std::memcpy(m_sparseHead + m_sparseFill, data + at, k);
      m_sparseFill += k;
      at += k;
      m_remaining -= k;
      if (m_sparseFill == kSparseOffsetSize && (m_error = BeginSparseData()) != 0) break;
      if (m_remaining == 0) m_error = EndRecord();
      continue;
    }
    if (m_id == BACKUP_DATA || m_id == BACKUP_SPARSE_BLOCK) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 0x40000000u));
      if (m_id == BACKUP_DATA && m_reserveData && m_dataWritten + chunk > m_reservedTo) ReserveAhead(chunk);
      if (!WriteFile(m_target, data + at, chunk, &written)) {
        m_error = GetLastError();
        break;
      }
      at += chunk;
      m_remaining -= chunk;
      m_dataWritten += chunk;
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

LPVOID BackupReadContextWithXattrNames(FileHandle& file, BOOL processSecurity, std::string xattrNames) {
  auto* reader = new ReadContext(file, processSecurity != FALSE);
  reader->encoder.UseListedXattrNames(std::move(xattrNames));
  return static_cast<StreamContext*>(reader);
}

bool BackupWriteSpecialFile(LPVOID context, SpecialFile* special) {
  auto* writer = dynamic_cast<WriteContext*>(static_cast<StreamContext*>(context));
  if (!writer || writer->decoder.Finish() != 0 || !writer->decoder.Special()) return false;
  *special = *writer->decoder.Special();
  return true;
}

bool BackupWriteHardLinkName(LPVOID context, std::u16string* name) {
  auto* writer = dynamic_cast<WriteContext*>(static_cast<StreamContext*>(context));
  if (!writer || writer->decoder.Finish() != 0 || writer->decoder.HardLinkName().empty()) return false;
  *name = writer->decoder.HardLinkName();
  return true;
}

bool BackupWriteLinkText(LPVOID context, std::string* text) {
  auto* writer = dynamic_cast<WriteContext*>(static_cast<StreamContext*>(context));
  if (!writer || writer->decoder.Finish() != 0 || !writer->decoder.HasLinkText()) return false;
  *text = writer->decoder.LinkText();
  return true;
}

bool BackupWriteLinkOwner(LPVOID context, uid_t* uid, gid_t* gid) {
  auto* writer = dynamic_cast<WriteContext*>(static_cast<StreamContext*>(context));
  if (!writer || writer->decoder.Finish() != 0 || !writer->decoder.HasLinkText() || !writer->decoder.LinkOwner())
    return false;
  *uid = writer->decoder.LinkOwner()->first;
  *gid = writer->decoder.LinkOwner()->second;
  return true;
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
