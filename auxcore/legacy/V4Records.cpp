/*
 * Reads the structure of a version-4 volume from its end: the ESET block closes the file and gives
 * the position of the SSET, behind which come the strings and then the records. ReadV4Blocks comes
 * first, ReadV4Strings then finds where the records start, and WalkV4Records goes on from there.
 * ReadVersion4Password takes a shorter way to one string. Positions and lengths from the file are
 * checked against the start of the ESET before they are used.
 */
#include "auxcore/legacy/V4Records.h"

#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/SetTime.h"

#include <cstring>

// A file that is too short or has no ESET tag is kV4NotVolume; once the tag is found, a bad
// position or a failed read is kV4ReadFailed. *eset may be filled even when the call fails.
int ReadV4Blocks(CSetFile& file, EsetBlock* eset, SsetBlock* sset, bool needSsetTag) {
  const QWORD size = file.Size();
  if (size < kEsetBlockSize) return kV4NotVolume;
  const QWORD esetPosition = size - kEsetBlockSize;
  if (!file.ReadAt(esetPosition, eset, kEsetBlockSize)) return kV4ReadFailed;
  if (!IsBlockType(eset, "ESET")) return kV4NotVolume;
  // The SSET and its strings stand before the ESET.
  if (eset->ssetPosition > esetPosition || esetPosition - eset->ssetPosition < kSsetBlockSize) return kV4ReadFailed;
  if (!file.ReadAt(eset->ssetPosition, sset, kSsetBlockSize)) return kV4ReadFailed;
  if (needSsetTag && !IsBlockType(sset, "SSET")) return kV4ReadFailed;
  return kV4Ok;
}

namespace {

// Reads `n` bytes at *pos into out when they end before `limit`.
bool ReadSpan(CSetFile& file, QWORD* pos, QWORD limit, size_t n, std::string* out) {
  // Compares by subtraction, after making sure it cannot wrap; adding n to a position near the top
  // of the range could overflow. On failure *pos stays where it was.
  if (*pos > limit || limit - *pos < n) return false;
  // A null `out` skips the bytes without reading them.
  if (out) {
    out->resize(n);
    if (n != 0 && !file.ReadAt(*pos, out->data(), n)) return false;
  }
  *pos += n;
  return true;
}

}  // namespace

// The strings have no positions of their own, so each one present must be passed over in order, or
// recordsStart would be wrong.
int ReadV4Strings(CSetFile& file, const EsetBlock& eset, const SsetBlock& sset, V4Strings* out) {
  const QWORD limit = file.Size() - kEsetBlockSize;
  QWORD pos = eset.ssetPosition + kSsetBlockSize;
  out->password.clear();
  out->volumeNames.clear();
  if (!ReadSpan(file, &pos, limit, sset.pathBytes2, nullptr)) return kV4ReadFailed;  // string 1
  if (!ReadSpan(file, &pos, limit, sset.labelBytes, nullptr)) return kV4ReadFailed;  // string 2
  if (eset.hasPassword != 0) {
    if (sset.passwordBytes > kV4MaxString) return kV4ReadFailed;
    std::string password;
    if (!ReadSpan(file, &pos, limit, sset.passwordBytes, &password)) return kV4ReadFailed;
    // Assigning from the C string cuts the password at its first NUL.
    out->password.assign(password.c_str());
  }
  if (eset.spansVolumes != 0) {
    std::string list;
    if (!ReadSpan(file, &pos, limit, sset.listBytes, &list)) return kV4ReadFailed;
    // Names one after another, each ended by its NUL, then one more NUL.
    if (list.size() < 1 || list.back() != '\0') return kV4ReadFailed;
    size_t at = 0;
    // For the names "A.1" and "B.1" the list has 9 bytes: names are taken at 0 and 4, then `at` is
    // 8 and the closing NUL ends the loop.
    while (at + 1 < list.size()) {
      const size_t end = list.find('\0', at);
      if (end == std::string::npos || end == at) break;
      if (end - at > kV4MaxFileName) return kV4ReadFailed;
      out->volumeNames.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  out->recordsStart = pos;
  return kV4Ok;
}

// Returns the number of bytes copied, 0 for a set without a password and -1 for a failure, which
// includes a null or too small buffer. The bytes are copied as stored and no NUL is added.
int ReadVersion4Password(const CString& volumePath, void* buffer, size_t capacity, DWORD* length) {
  if (length) *length = 0;
  CSetFile file;
  if (!file.Open(volumePath, CSetFile::Mode::kRead)) return -1;
  EsetBlock eset{};
  SsetBlock sset{};
  if (ReadV4Blocks(file, &eset, &sset, true) != kV4Ok) return -1;
  if (eset.hasPassword == 0 || sset.passwordBytes == 0) return 0;
  // String 1, string 2, then the password.
  QWORD pos = eset.ssetPosition + kSsetBlockSize;
  const QWORD limit = file.Size() - kEsetBlockSize;
  if (!ReadSpan(file, &pos, limit, sset.pathBytes2, nullptr) || !ReadSpan(file, &pos, limit, sset.labelBytes, nullptr))
    return -1;
  std::string text;
  if (!ReadSpan(file, &pos, limit, sset.passwordBytes, &text)) return -1;
  if (!buffer || text.size() > capacity) return -1;
  std::memcpy(buffer, text.data(), text.size());
  if (length) *length = static_cast<DWORD>(text.size());
  return static_cast<int>(text.size());
}

namespace {

// The name behind a record: 1 to `maxBytes` stored bytes, cut at its NUL.
bool ReadName(CSetFile& file, QWORD pos, QWORD limit, size_t nameBytes, size_t maxBytes, std::string* name) {
  if (nameBytes == 0 || nameBytes > maxBytes) return false;
  if (pos > limit || limit - pos < nameBytes) return false;
  name->resize(nameBytes);
  if (!file.ReadAt(pos, name->data(), nameBytes)) return false;
  // Guarantees an end for strlen: six stored bytes "a.txt" and NUL give "a.txt", and a name stored
  // without its NUL loses its last character.
  name->back() = '\0';
  name->resize(std::strlen(name->c_str()));
  return true;
}

}  // namespace

// Walks the run of DIRB records, then the chain of FILE records. The first header with another tag
// ends the walk with kV4Ok, and so does a callback that returns false.
int WalkV4Records(CSetFile& file, const EsetBlock&, QWORD start, const V4Walker& walker) {
  const QWORD esetPosition = file.Size() - kEsetBlockSize;
  QWORD pos = start;
  SetBlockHeader header;
  auto readHeader = [&]() {
    // A header that would run into the ESET can only be the ESET itself.
    if (pos == esetPosition) return file.ReadAt(pos, &header, kBlockHeaderSize);
    if (pos > esetPosition || esetPosition - pos < kBlockHeaderSize) return false;
    return file.ReadAt(pos, &header, kBlockHeaderSize);
  };
  if (!readHeader()) return kV4ReadFailed;
  std::string name;
  while (IsBlockType(&header, "DIRB")) {
    V4FolderRecord folder;
    // The subtraction cannot wrap, because readHeader succeeds only for a position at or before
    // the ESET.
    if (esetPosition - pos < kV4FolderRecordSize || !file.ReadAt(pos, &folder, kV4FolderRecordSize))
      return kV4ReadFailed;
    if (!ReadName(file, pos + kV4FolderRecordSize, esetPosition, folder.nameBytes, kV4MaxFolderName, &name))
      return kV4ReadFailed;
    if (walker.onFolder && !walker.onFolder(folder, name)) return kV4Ok;
    // Folder records lie back to back, so the next one starts behind this name; file records are
    // linked by nextPosition instead.
    pos += kV4FolderRecordSize + folder.nameBytes;
    if (!readHeader()) return kV4ReadFailed;
  }
  while (IsBlockType(&header, "FILE")) {
    V4FileRecord record;
    if (esetPosition - pos < kV4FileRecordSize || !file.ReadAt(pos, &record, kV4FileRecordSize))
      return kV4ReadFailed;
    if (!ReadName(file, pos + kV4FileRecordSize, esetPosition, record.nameBytes, kV4MaxFileName, &name))
      return kV4ReadFailed;
    // The chain only goes forward: a next position inside or before this
    // record would walk the same records again.
    const QWORD end = pos + kV4FileRecordSize + record.nameBytes;
    if (record.header.nextPosition < end || record.header.nextPosition > esetPosition) return kV4ReadFailed;
    if (walker.onFile && !walker.onFile(record, name, pos)) return kV4Ok;
    // The position may be that of the ESET itself, whose tag is not FILE and so ends the loop.
    pos = record.header.nextPosition;
    if (!readHeader()) return kV4ReadFailed;
  }
  return kV4Ok;
}

FILETIME V4Time(const BYTE stored[6]) {
  FILETIME t{};
  UnpackSetTime(stored, &t, 1);
  return t;
}

CString V4Text(const std::string& ansi) { return CString(platform::FromCodePage(ansi)); }

// The view is made from a plain pointer, so the text is taken up to its first NUL.
std::string V4Ansi(const CString& text) { return platform::ToCodePage(std::u16string_view(text.GetString())); }
