#include "vaultcmd/RestoreWriter.h"

#include "auxcore/backup/SnapshotSession.h"
#include "auxcore/restore/RestoreFolderChain.h"
#include "auxcore/restore/RestoreTargetPath.h"
#include "common/LzCodec.h"
#include "common/RemoteTransfer.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "vaultcmd/AgentMessages.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

constexpr LONG kReplaceNever = 1;
constexpr LONG kReplaceUnlessSameTime = 2;
// Plain and enciphered data is taken in pieces of this; an LZ piece is
// taken whole, up to the room of the cipher output buffer.
constexpr size_t kReceivePiece = 65536;

// Sets keep times to the second, so a file restored from one never has the
// sub-second part of its original: the times are compared as the set holds them.
bool SameWriteTime(const struct stat& st, const FILETIME& recorded) {
  return platform::FileTimeToU64(platform::TimespecToFileTime(st.st_mtim)) / platform::kTicksPerSecond ==
         platform::FileTimeToU64(recorded) / platform::kTicksPerSecond;
}

struct FolderTimes {
  CString path;
  FILETIME creation{}, lastAccess{}, lastWrite{};
};

class CRestoreWriter {
 public:
  CRestoreWriter(TransferContext& context, const CString& target, const CString& password)
      : m_context(context), m_target(target), m_password(password), m_chain(target) {
    m_input.resize(m_context.cipherOut.size());
  }
  ~CRestoreWriter() { Finish(true); }

  RestoreEnd Run();
  // Closes what is open and sets the folders' times. aborted: the transfer
  // broke off, so an open file is not whole whatever it got.
  void Finish(bool aborted);
  DWORD Failures() const { return m_failures; }

 private:
  struct Open {
    bool active = false;     // a file or folder is open for its stream
    bool folder = false;
    bool gotData = false;
    bool lastSeen = false;   // its last piece came: later pieces are repeats
    bool failed = false;
    bool withoutBits = false;  // a new file whose attribute bits were not stored
    RestorePlace place;
    std::string temporary;
    CString path;
    FILETIME creation{}, lastAccess{}, lastWrite{};
    std::pair<std::uint64_t, std::uint64_t> identity{};  // the file being written
  };

  RestoreEnd Refuse(const CString& what) {
    AgentMessage(u"ERROR: the backup service sent " + what + u"; the restore ends");
    return RestoreEnd::kRefused;
  }
  RestoreEnd Lost() {
    AgentMessage(u"ERROR: the connection to the backup service failed: " +
                 CString(platform::Win32ErrorText(platform::GetLastError())).TrimRight());
    return RestoreEnd::kConnectionFailed;
  }
  void EntryFailed(const CString& path, DWORD error) {
    ++m_failures;
    CString text(platform::Win32ErrorText(error));
    text.TrimRight();
    AgentMessage(path + u": " + (text.IsEmpty() ? CString(u"cannot be restored") : text));
    if (!m_aborted) SendErrorText(m_context.connection, error, path);
  }

  RestoreEnd ReceiveRecord(const CommandHeader& h);
  void OpenFolder(const RemoteEntryRecord& record);
  void OpenFile(const RemoteEntryRecord& record);
  RestoreEnd ReceiveData(const CommandHeader& h);
  bool Write(const BYTE* data, size_t size);
  bool DecodeLzPayload(const BYTE* data, size_t size);
  void CloseOpen();
  void ResetCipher();
  // `place` made another name of the file this run restored for the
  // stored entry `first`; a name of no file made here finds none.
  DWORD LinkToRestored(const RestorePlace& place, const std::u16string& first);

  TransferContext& m_context;
  CString m_target;
  const CString& m_password;
  CRestoreFolderChain m_chain;
  CSnapshotSession m_writer;
  Open m_open;
  bool m_folderValid = false;  // the last folder record names a place files may go
  CString m_folderPath;        // where its files go
  std::map<std::u16string, FolderTimes> m_folderTimes;
  std::set<std::pair<std::uint64_t, std::uint64_t>> m_madeFiles;  // files this run restored whole
  std::vector<BYTE> m_input;
  DWORD m_failures = 0;
  bool m_finished = false;
  bool m_aborted = false;
};

RestoreEnd CRestoreWriter::Run() {
  CAgentSocket& socket = m_context.connection;
  for (;;) {
    CommandHeader h;
    if (!ReceiveHeader(socket, &h)) return Lost();
    RestoreEnd end = RestoreEnd::kEndOfData;
    switch (h.code) {
      case kRemoteFileEntry:
      case kRemoteFolderEntry: {
        CloseOpen();
        end = ReceiveRecord(h);
        if (end != RestoreEnd::kEndOfData) return end;
        break;
      }
      case kRemoteFileData:
      case kRemoteFolderData:
        end = ReceiveData(h);
        if (end != RestoreEnd::kEndOfData) return end;
        break;
      case kRemoteTransferEnd:
        if (!socket.Drain(h.length)) return Lost();
        Finish(false);
        return RestoreEnd::kEndOfData;
      default:
        if (!socket.Drain(h.length)) return Lost();
        break;
    }
  }
}

RestoreEnd CRestoreWriter::ReceiveRecord(const CommandHeader& h) {
  if (h.length < kEntryFixedBytes || h.length > kEntryRecordRoom) {
    CString what;
    what.Format(u"an entry record of %u bytes", static_cast<unsigned>(h.length));
    return Refuse(what);
  }
  BYTE room[kEntryRecordRoom];
  if (m_context.connection.Receive(room, h.length) != static_cast<int>(h.length)) return Lost();
  const DWORD nameBytes = ReadLe32(room + 40);
  if (nameBytes < 2 || nameBytes % 2 != 0 || nameBytes > h.length - kEntryFixedBytes) {
    CString what;
    what.Format(u"an entry record whose name of %u bytes does not fit its %u bytes", static_cast<unsigned>(nameBytes),
                static_cast<unsigned>(h.length));
    return Refuse(what);
  }
  RemoteEntryRecord record;
  DecodeRemoteEntry(room, kEntryFixedBytes + nameBytes, &record);
  // The name runs to its terminator, which must be its last unit: a NUL
  // inside would cut it to something else.
  const bool whole = static_cast<DWORD>(record.name.GetLength()) * 2 + 2 == nameBytes &&
                     ReadLe16(room + kEntryFixedBytes + nameBytes - 2) == 0;
  if (!whole) {
    if (h.code == kRemoteFolderEntry) m_folderValid = false;
    EntryFailed(record.name + u" (a name with a NUL)", ERROR_INVALID_NAME);
    return RestoreEnd::kEndOfData;
  }
  if (h.code == kRemoteFolderEntry) {
    OpenFolder(record);
  } else {
    OpenFile(record);
  }
  return RestoreEnd::kEndOfData;
}

void CRestoreWriter::OpenFolder(const RemoteEntryRecord& record) {
  m_folderValid = false;
  const CString& name = record.name;
  // A drive root, "C:" or "C:\": nothing is made, its files go to the target.
  const bool root = name.GetLength() >= 2 && name.GetLength() < 4 && name[1] == u':' &&
                    (name.GetLength() == 2 || name[2] == u'\\');
  CString stored = root && name.GetLength() == 2 ? name + u"\\" : name;
  if (!IsPlainStoredPath(stored)) {
    EntryFailed(name + u" (not a folder path of a backup)", ERROR_INVALID_NAME);
    return;
  }
  CString path;
  switch (MakeRestoreTarget(m_target, stored, &path)) {
    case RestorePathResult::kOk:
      break;
    case RestorePathResult::kTooLong:
      EntryFailed(name, ERROR_FILENAME_EXCED_RANGE);
      return;
    case RestorePathResult::kRefused:
      EntryFailed(name + u" (it would leave the target folder)", ERROR_ACCESS_DENIED);
      return;
  }
  m_folderPath = path;
  m_folderValid = true;
  if (root) return;

  RestorePlace place;
  DWORD located = m_chain.Locate(path, false, &place);
  if (located != 0 && located != ERROR_PATH_NOT_FOUND) {
    m_folderValid = false;
    EntryFailed(path, located);
    return;
  }
  const bool exists = located == 0 && place.exists;
  if (exists && !S_ISDIR(place.st.st_mode)) {
    m_folderValid = false;
    EntryFailed(path, ERROR_ALREADY_EXISTS);
    return;
  }
  if (exists && m_context.replaceMode == kReplaceNever) return;
  if (exists && m_context.replaceMode == kReplaceUnlessSameTime && SameWriteTime(place.st, record.lastWriteTime))
    return;
  if (located != 0) {
    located = m_chain.Locate(path, true, &place);
    if (located != 0) {
      m_folderValid = false;
      EntryFailed(path, located);
      return;
    }
  }
  platform::FileHandle handle;
  bool created = false;
  if (DWORD e = m_chain.OpenFolder(place, &handle, &created)) {
    m_folderValid = false;
    EntryFailed(path, e);
    return;
  }
  platform::SetFileAttributesLinux(CRestoreFolderChain::NameOfHandle(handle), record.attributes);
  m_writer.AdoptRestoreTarget(std::move(handle));
  m_open = Open{};
  m_open.active = true;
  m_open.folder = true;
  m_open.path = path;
  m_open.creation = record.creationTime;
  m_open.lastAccess = record.lastAccessTime;
  m_open.lastWrite = record.lastWriteTime;
  ResetCipher();
  if (platform::FileTimeToU64(record.lastWriteTime) != 0)
    m_folderTimes[path.str()] = FolderTimes{path, record.creationTime, record.lastAccessTime, record.lastWriteTime};
}

void CRestoreWriter::OpenFile(const RemoteEntryRecord& record) {
  if (!IsSingleComponentName(record.name)) {
    EntryFailed(record.name + u" (not a single file name)", ERROR_INVALID_NAME);
    return;
  }
  if (!m_folderValid) {
    EntryFailed(record.name + u" (its folder was not restored)", ERROR_PATH_NOT_FOUND);
    return;
  }
  const CString path = m_folderPath.IsEmpty() || m_folderPath[m_folderPath.GetLength() - 1] == u'\\'
                           ? m_folderPath + record.name
                           : m_folderPath + u"\\" + record.name;
  if (!FitsRestoreLimits(path)) {
    EntryFailed(path, ERROR_FILENAME_EXCED_RANGE);
    return;
  }
  RestorePlace place;
  DWORD located = m_chain.Locate(path, false, &place);
  if (located != 0 && located != ERROR_PATH_NOT_FOUND) {
    EntryFailed(path, located);
    return;
  }
  const bool exists = located == 0 && place.exists;
  if (exists && m_context.replaceMode == kReplaceNever) return;
  if (exists && m_context.replaceMode == kReplaceUnlessSameTime && !S_ISDIR(place.st.st_mode) &&
      SameWriteTime(place.st, record.lastWriteTime))
    return;
  if (located != 0 || !place.folder) {
    located = m_chain.Locate(path, true, &place);
    if (located != 0) {
      EntryFailed(path, located);
      return;
    }
  }
  platform::FileHandle handle;
  std::string temporary;
  if (DWORD e = m_chain.CreateTemporary(place, &handle, &temporary)) {
    EntryFailed(path, e);
    return;
  }
  bool stored = false;
  platform::SetNewFileAttributesLinux(handle.Fd(), CRestoreFolderChain::NameOfHandle(handle), record.attributes,
                                      &stored);
  struct stat made {};
  const bool known = ::fstat(handle.Fd(), &made) == 0;
  m_writer.AdoptRestoreTarget(std::move(handle));
  m_open = Open{};
  m_open.active = true;
  if (known) m_open.identity = {static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino)};
  m_open.place = std::move(place);
  m_open.temporary = std::move(temporary);
  m_open.withoutBits = !stored;
  m_open.path = path;
  m_open.creation = record.creationTime;
  m_open.lastAccess = record.lastAccessTime;
  m_open.lastWrite = record.lastWriteTime;
  ResetCipher();
}

void CRestoreWriter::ResetCipher() {
  if (!m_context.hasCipher) return;
  m_context.cipher.Reset();
  const std::u16string& text = m_password.str();
  m_context.cipher.SetKey(text.data(), text.size() * 2, CipherKeyBits(m_context.cipherCode));
}

bool CRestoreWriter::Write(const BYTE* data, size_t size) {
  if (size == 0) return true;
  if (m_writer.WriteStream(data, static_cast<DWORD>(size)) == 0) return true;
  m_open.failed = true;
  EntryFailed(m_open.path, platform::GetLastError());
  return false;
}

// One LZ piece: a chunk, or with the cipher a framed record that holds one;
// a payload may hold several back to back. Every length is checked against
// what arrived and against the buffers before anything is copied.
bool CRestoreWriter::DecodeLzPayload(const BYTE* data, size_t size) {
  TransferContext& c = m_context;
  size_t at = 0;
  while (at < size) {
    const BYTE* chunk = data + at;
    const size_t left = size - at;
    const size_t header = LzChunkHeaderLength(chunk[0]);
    const size_t length = left >= header ? LzChunkLength(chunk) : 0;
    if (length < header || length > left) {
      m_open.failed = true;
      EntryFailed(m_open.path + u" (a record longer than its data message)", ERROR_INVALID_DATA);
      return false;
    }
    const BYTE* lz = chunk;
    size_t lzLength = length;
    if (c.hasCipher) {
      size_t plain = c.cipherOut.size();
      if (!c.cipher.DecryptChunk(chunk, length, true, c.cipherOut.data(), plain)) {
        m_open.failed = true;
        EntryFailed(m_open.path + u" (a damaged cipher record)", ERROR_INVALID_DATA);
        return false;
      }
      lz = c.cipherOut.data();
      lzLength = plain;
    }
    size_t produced = 0;
    if (lzLength != 0) {
      std::fill(c.lzWork.begin(), c.lzWork.end(), BYTE{0});
      produced = LzDecompressBlock(lz, lzLength, c.lzOut.data(), c.lzOut.size(), c.lzWork.data());
      if (produced == 0) {
        m_open.failed = true;
        EntryFailed(m_open.path + u" (a damaged or oversized LZ chunk)", ERROR_INVALID_DATA);
        return false;
      }
    }
    if (!Write(c.lzOut.data(), produced)) return false;
    at += length;
  }
  return true;
}

RestoreEnd CRestoreWriter::ReceiveData(const CommandHeader& h) {
  CAgentSocket& socket = m_context.connection;
  // Data of no open entry, of a failed one, or after the entry's last piece
  // (a peer may repeat that one) is read and dropped.
  if (!m_open.active || m_open.failed || m_open.lastSeen) return socket.Drain(h.length) ? RestoreEnd::kEndOfData : Lost();
  const bool last = (h.flags & (kRemoteBlockData | kRemoteBlockLast)) == (kRemoteBlockData | kRemoteBlockLast);
  m_open.gotData = true;
  TransferContext& c = m_context;
  if (c.compressionCode == kAgentCompressionLz) {
    if (h.length > m_input.size()) {
      CString what;
      what.Format(u"an LZ piece of %u bytes, beyond its buffer", static_cast<unsigned>(h.length));
      return Refuse(what);
    }
    if (h.length != 0 && socket.Receive(m_input.data(), h.length) != static_cast<int>(h.length)) return Lost();
    DecodeLzPayload(m_input.data(), h.length);
  } else {
    QWORD left = h.length;
    do {
      const size_t take = static_cast<size_t>(std::min<QWORD>(left, kReceivePiece));
      if (take != 0 && socket.Receive(m_input.data(), take) != static_cast<int>(take)) return Lost();
      left -= take;
      if (m_open.failed) continue;
      if (c.hasCipher) {
        size_t plain = c.cipherOut.size();
        if (!c.cipher.Decrypt(m_input.data(), take, last && left == 0, c.cipherOut.data(), plain)) {
          m_open.failed = true;
          EntryFailed(m_open.path + u" (a damaged cipher stream)", ERROR_INVALID_DATA);
          continue;
        }
        Write(c.cipherOut.data(), plain);
      } else {
        Write(m_input.data(), take);
      }
    } while (left > 0);
  }
  if (last) {
    m_open.lastSeen = true;
    CloseOpen();
  }
  return RestoreEnd::kEndOfData;
}

// Ends the open entry: a file whose stream is whole (its last piece came,
// or it had no data at all) takes its name; any other is removed.
void CRestoreWriter::CloseOpen() {
  if (!m_open.active) return;
  Open open = std::move(m_open);
  m_open = Open{};
  if (!open.folder) m_writer.SetTargetTimes(&open.creation, &open.lastAccess, &open.lastWrite, open.withoutBits);
  // A link's or a special file's stream says what to make in the file's
  // place; the file written meanwhile only took the stream.
  std::string linkText;
  platform::SpecialFile special;
  std::u16string first;
  const bool link = !open.folder && m_writer.TakeLinkText(&linkText);
  std::optional<std::pair<uid_t, gid_t>> linkOwner;
  uid_t uid = 0;
  gid_t gid = 0;
  if (link && m_writer.TakeLinkOwner(&uid, &gid)) linkOwner = std::make_pair(uid, gid);
  const bool node = !open.folder && !link && m_writer.TakeSpecialFile(&special);
  const bool secondName = !open.folder && !link && !node && m_writer.TakeHardLinkName(&first);
  const bool cut = m_writer.CloseTarget() != 0;
  if (open.folder) return;
  const bool whole = !open.failed && !cut && (open.lastSeen || !open.gotData);
  if (whole) {
    // A later name of a file is linked to the file restored for its first.
    const DWORD e = link         ? m_chain.CommitLink(open.place, linkText, open.lastAccess, open.lastWrite, linkOwner)
                    : node       ? m_chain.CommitSpecial(open.place, special, open.lastAccess, open.lastWrite)
                    : secondName ? LinkToRestored(open.place, first)
                                 : m_chain.Commit(open.place, open.temporary);
    if (e == 0 && !link && !node && !secondName && open.identity.second != 0) m_madeFiles.insert(open.identity);
    if (e != 0 || link || node || secondName) m_chain.Discard(open.place, open.temporary);
    if (e != 0) EntryFailed(open.path, e);
    return;
  }
  m_chain.Discard(open.place, open.temporary);
  if (!open.failed) EntryFailed(open.path + u" (its data ended early)", ERROR_INVALID_DATA);
}

DWORD CRestoreWriter::LinkToRestored(const RestorePlace& place, const std::u16string& first) {
  CString firstTarget;
  if (!IsPlainStoredPath(CString(first)) || MakeRestoreTarget(m_target, CString(first), &firstTarget) != RestorePathResult::kOk)
    return ERROR_INVALID_NAME;
  RestorePlace firstPlace;
  DWORD e = m_chain.Locate(firstTarget, false, &firstPlace);
  // Only a file this run made: a name outside the set, a missing entry or
  // a loop finds none, and nothing is linked out of the target.
  if (e == 0 && (!firstPlace.exists || !S_ISREG(firstPlace.st.st_mode) ||
                 !m_madeFiles.count({static_cast<std::uint64_t>(firstPlace.st.st_dev),
                                     static_cast<std::uint64_t>(firstPlace.st.st_ino)})))
    e = ERROR_FILE_NOT_FOUND;
  if (e != 0) return e;
  return m_chain.CommitHardLink(place, firstPlace);
}

void CRestoreWriter::Finish(bool aborted) {
  if (m_finished) return;
  m_finished = true;
  m_aborted = aborted;
  if (aborted && m_open.active && !m_open.folder) {
    m_open.lastSeen = false;
    m_open.gotData = true;
  }
  CloseOpen();
  // Folder times go last, as the files written into them moved them.
  for (const auto& [key, times] : m_folderTimes) {
    RestorePlace place;
    if (m_chain.Locate(times.path, false, &place) != 0 || !place.exists) continue;
    platform::FileHandle handle;
    bool created = false;
    if (m_chain.OpenFolder(place, &handle, &created) != 0) continue;
    CSnapshotSession folder;
    folder.AdoptRestoreTarget(std::move(handle));
    folder.SetTargetTimes(&times.creation, &times.lastAccess, &times.lastWrite);
    folder.CloseTarget();
  }
  m_folderTimes.clear();
}

}  // namespace

bool IsSingleComponentName(const CString& name) {
  if (name.IsEmpty() || name == u"." || name == u"..") return false;
  for (char16_t c : name.str()) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':') return false;
  }
  return true;
}

RestoreEnd RunRestoreWriter(TransferContext& context, const CString& targetFolder, const CString& password,
                            DWORD* failures) {
  CRestoreWriter writer(context, targetFolder, password);
  const RestoreEnd end = writer.Run();
  writer.Finish(end != RestoreEnd::kEndOfData);
  if (failures) *failures = writer.Failures();
  return end;
}
