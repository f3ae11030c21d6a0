// BackupRead and BackupWrite on our own encoder and decoder of the backup
// stream records (BackupStreamFormat.h says what each record holds): a file
// read as one byte stream of data, extended attributes and security, and a
// file or folder rebuilt from such a stream. The stream context belongs to
// the caller from the first call until a call with abort TRUE frees it; one
// context serves one handle on one thread. Data goes through the file
// layer's Env; the attribute and security calls go to the descriptor.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A FIFO or device as its stream record describes it.
struct SpecialFile {
  DWORD kind = 0;     // S_IFIFO, S_IFCHR or S_IFBLK
  DWORD mode = 0;     // 07777 bits
  DWORD uid = 0, gid = 0;
  DWORD major = 0, minor = 0;
};

// Produces the stream of one open file or folder in pieces of any size.
class BackupStreamEncoder {
 public:
  BackupStreamEncoder(FileHandle& file, bool processSecurity);

  // Up to `size` bytes into `buffer`; *done == 0 is the end of the stream.
  // 0 or a Win32 code (ERROR_HANDLE_EOF when the file shrank while it was
  // read: the record announced more bytes than it now has).
  DWORD Read(BYTE* buffer, std::size_t size, std::size_t* done);
  // The file's xattr names as the caller listed them after its open
  // (ListExtendedAttributeNames), before the first Read: not listed again.
  void UseListedXattrNames(std::string names) { m_listedNames = std::move(names); }

 private:
  DWORD Prepare();

  struct Piece {
    std::vector<BYTE> bytes;     // a record head or an in-memory body
    std::uint64_t fileBytes = 0; // or this many bytes of the file's data
    std::int64_t seekTo = -1;    // from this offset (a sparse block's data)
  };
  FileHandle& m_file;
  bool m_security;
  bool m_prepared = false;
  std::deque<Piece> m_pieces;
  std::size_t m_offset = 0;      // into m_pieces.front().bytes
  // Where the next read of the file's data starts (a file is read from its
  // start after its open); all ones once unknown, after a failed call.
  std::uint64_t m_filePosition = 0;
  std::optional<std::string> m_listedNames;
};

// Applies a stream, fed in pieces of any size, to an open file or folder.
// Records are checked as they arrive; the first damaged or unsupported one
// stops the decoder, and every later call answers the same error.
class BackupStreamDecoder {
 public:
  BackupStreamDecoder(FileHandle& target, bool processSecurity);
  ~BackupStreamDecoder();
  BackupStreamDecoder(const BackupStreamDecoder&) = delete;
  BackupStreamDecoder& operator=(const BackupStreamDecoder&) = delete;

  // 0 or a Win32 code: ERROR_INVALID_DATA (13) for a damaged record (an
  // unknown stream id, a name where none belongs, a negative or oversized
  // length, a body that does not parse, a record repeated, a link text
  // that is empty, longer than PATH_MAX or holds a NUL), 50 for a valid
  // Windows record this file system cannot hold (alternate data streams,
  // object ids, properties other than our special-file record,
  // transactions), or the
  // error of applying a record. A reparse record is kept (LinkText), not applied.
  DWORD Write(const BYTE* data, std::size_t size);
  // ERROR_INVALID_DATA when the stream ended inside a record (a length that
  // runs beyond the data); else the stored error or 0.
  DWORD Finish() const;
  // The text of a BACKUP_REPARSE_DATA record (a symbolic link), once whole.
  bool HasLinkText() const { return !m_linkText.empty(); }
  const std::string& LinkText() const { return m_linkText; }
  // The link's owner and group, when its stream carries them (a security
  // record after its text; sets made before carry none).
  const std::optional<std::pair<uid_t, gid_t>>& LinkOwner() const { return m_linkOwner; }
  // The entry a BACKUP_LINK record names (a second name of its file).
  const std::u16string& HardLinkName() const { return m_hardLinkName; }
  // The FIFO or device a special-file record describes.
  const std::optional<SpecialFile>& Special() const { return m_special; }
  // The security record leaves an owner or group the thread may not give
  // as it is (ApplyFileSecurityKeepingOwner) instead of failing the stream.
  void KeepRefusedOwnership() { m_keepOwner = true; }
  bool OwnershipKept() const { return m_ownershipKept; }

 private:
  DWORD BeginRecord();
  DWORD BeginSparseData();
  // Reserves the data record's blocks past the next `chunk` bytes.
  void ReserveAhead(std::size_t chunk);
  DWORD EndRecord();
  // Asked of the file system once per stream.
  bool TargetIsDirectory();

  FileHandle& m_target;
  bool m_security;
  DWORD m_error = 0;
  BYTE m_head[20] = {};
  std::size_t m_headFill = 0;
  bool m_inBody = false;
  DWORD m_id = 0;
  std::uint64_t m_remaining = 0;
  std::vector<BYTE> m_body;      // EA and security bodies are applied whole
  unsigned m_seen = 0;           // bit per stream id already restored
  int m_directory = -1;          // -1 not known yet
  std::string m_linkText;
  std::optional<std::pair<uid_t, gid_t>> m_linkOwner;
  std::u16string m_hardLinkName;
  std::optional<SpecialFile> m_special;
  BYTE m_sparseHead[8] = {};     // a sparse block's offset as it arrives
  std::size_t m_sparseFill = 0;
  std::uint64_t m_sparseEnd = 0; // end of the last sparse block
  bool m_keepOwner = false;
  bool m_ownershipKept = false;
  bool m_reserveData = false;    // the data record is large enough to reserve ahead
  std::uint64_t m_dataWritten = 0;
  std::uint64_t m_reservedTo = 0;  // the data's blocks asked for up to here
};

// BackupRead/BackupWrite as the engine calls them. *context is null before
// the first call. abort TRUE ends the stream and frees the context
// (*context null afterwards, also when the call fails). BackupWrite with
// abort TRUE answers FALSE with ERROR_INVALID_DATA when the stream stopped
// inside a record, so that a truncated restore is not taken for a whole one.
BOOL BackupRead(FileHandle& file, BYTE* buffer, DWORD bytesToRead, DWORD* bytesRead, BOOL abort,
                BOOL processSecurity, LPVOID* context);
// A BackupRead context for `file`, made before the first call, whose
// stream takes the file's xattr names from `xattrNames` (as
// ListExtendedAttributeNames gave them just now) instead of listing them
// again. Freed as any other, by BackupRead with abort TRUE.
LPVOID BackupReadContextWithXattrNames(FileHandle& file, BOOL processSecurity, std::string xattrNames);
// The link text of the stream written so far through `context` (a
// BackupWrite context): true when a whole reparse record arrived and the
// stream is not damaged. The caller makes the link; the target handle is
// only the stream's sink for the other records.
bool BackupWriteLinkText(LPVOID context, std::string* text);
// The link's owner and group that the stream carries; false when it
// carries none (a set made before links kept their owner) or no link.
bool BackupWriteLinkOwner(LPVOID context, uid_t* uid, gid_t* gid);
// The same for the entry a BACKUP_LINK record names (its set path).
bool BackupWriteHardLinkName(LPVOID context, std::u16string* name);
// The same for a FIFO or device's record.
bool BackupWriteSpecialFile(LPVOID context, SpecialFile* special);
BOOL BackupWrite(FileHandle& file, const BYTE* buffer, DWORD bytesToWrite, DWORD* bytesWritten, BOOL abort,
                 BOOL processSecurity, LPVOID* context);
// BackupWrite with security for a restore with the restoring user's own
// rights: an owner or group the user may not give is left as the user's
// (BackupStreamDecoder::KeepRefusedOwnership), and *ownershipKept turns
// true once the stream's record has left one. The stream ends with
// BackupWrite's abort call as any other.
BOOL BackupWriteKeepingOwner(FileHandle& file, const BYTE* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                             LPVOID* context, bool* ownershipKept);

}  // namespace platform
