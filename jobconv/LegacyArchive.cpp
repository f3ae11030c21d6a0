// The old job archives: the trailer that the old products appended to their
// job files, found from the end in steps of 256 bytes and read through the
// class library's archive forms. The whole trailer is untrusted: every
// length, count, class tag and reference is checked by the archive layer
// against the bytes left, and any damage fails the read with nothing of
// the job kept.
#include "jobconv/JobConverter.h"

#include "jobdef/JobPassword.h"
#include "platform/archive/Archive.h"

#include <cstring>

namespace {

// Reads a job's settings out of the trailer at the end of an old job file. The path readers load
// the file and note its identity in m_lastRead, then pass the content to the byte readers, which
// do the parsing and can be called alone. FindTrailer gives the start, and the fields are then
// read strictly in stored order, so even unused ones must be consumed to keep the position. The
// version 30 and 40 reader also fills the converter's lists and flattens the selection into the
// source host; the FW reader touches only m_job.
constexpr char kSignature30[] = "QVRBACKUPARV30";
constexpr char kSignature40[] = "QVRBACKUPARV40";
constexpr char kSignatureFw[] = "FWBACKUPARV40";
// No old job file comes near this; a larger one is not read.
constexpr size_t kMaxArchiveBytes = size_t{64} << 20;

// Both separators count, and only the last extension goes: "C:\Old\Daily.v2.x" gives "Daily.v2".
std::string FileTitle(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// Called as a bare statement, this steps over a stored field whose value is not used.
DWORD U32(CArchive& ar) {
  DWORD v = 0;
  ar >> v;
  return v;
}
BYTE U8(CArchive& ar) {
  BYTE v = 0;
  ar >> v;
  return v;
}
// The buffer limits n to 8; the callers pass 1, 2 or 8.
void Skip(CArchive& ar, size_t n) {
  char buffer[8];
  ar.Read(buffer, n);
}

// A scrambled text of the version-40 trailer in its 260-byte buffer.
std::string Unscrambled(const std::string& text, const std::string& key) {
  // The whole buffer is unscrambled, not just the copied bytes, and the text ends at the first
  // byte that decodes to zero. The end cannot be taken from the scrambled form, where a zero byte
  // is ordinary data.
  BYTE buffer[260] = {};
  std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), 259));
  jobconv::UnscrambleLegacyText(buffer, sizeof buffer, key);
  return std::string(reinterpret_cast<const char*>(buffer), ::strnlen(reinterpret_cast<const char*>(buffer), 260));
}

}  // namespace

namespace jobconv {

std::string LegacyTextKey() { return Ansi(JobPasswordKey()); }

// The shift drops the key byte's top two bits: key byte 0x41 becomes 0x04, so a stored 0xBA turns
// into NOT 0xBE, which is 0x41. Applying the function twice restores the input. Bytes after the
// last whole block stay as they are.
void UnscrambleLegacyText(BYTE* buffer, size_t length, const std::string& key) {
  const std::string k = key.empty() ? LegacyTextKey() : key;
  if (k.empty() || !buffer) return;
  std::string shifted(k);
  for (char& c : shifted) c = static_cast<char>(static_cast<BYTE>(c) << 2);
  const size_t blocks = length / shifted.size();
  for (size_t b = 0; b < blocks; ++b) {
    BYTE* block = buffer + b * shifted.size();
    for (size_t i = 0; i < shifted.size(); ++i)
      block[i] = static_cast<BYTE>(~(block[i] ^ static_cast<BYTE>(shifted[i])));
  }
}

// Each candidate is tested one byte further on, because the archive stores a short string as a
// length byte followed by its text; the returned offset is that of the length byte, where reading
// must begin. With 1000 bytes the candidates are 744, 488 and 232. Only the start of the text is
// compared here, so the readers check the complete signature again.
size_t FindTrailer(std::string_view bytes, std::string_view signature1, std::string_view signature2) {
  const size_t length = bytes.size();
  for (size_t k = 1; length > 256 * k; ++k) {
    const size_t at = length - 256 * k;
    const std::string_view rest = bytes.substr(at + 1);
    if (rest.substr(0, signature1.size()) == signature1) return at;
    if (!signature2.empty() && rest.substr(0, signature2.size()) == signature2) return at;
  }
  return std::string_view::npos;
}

}  // namespace jobconv

bool JobConverter::ReadLegacyJobArchive(const std::string& path) {
  std::string bytes;
  if (!jobconv::ReadRegularFile(path, kMaxArchiveBytes, bytes, m_lastRead)) return false;
  return ReadLegacyJobBytes(bytes, path);
}

bool JobConverter::ReadLegacyJobBytes(std::string_view bytes, const std::string& path) {
  const size_t at = jobconv::FindTrailer(bytes, kSignature30, kSignature40);
  if (at == std::string_view::npos) return false;
  // The fields are written straight into m_job while reading, so this copy is what undoes a read
  // that breaks off halfway.
  const LegacyJob before = m_job;
  try {
    CArchive ar(bytes.substr(at), &filenode::ansi::ClassTable());
    LegacyJob& job = m_job;
    const std::string signature = ar.ReadStringA();
    const bool v40 = signature == kSignature40;
    if (!v40 && signature != kSignature30) return false;
    // Only version 40 stores this block. After a version 30 trailer the FTP fields and the first
    // recipient keep what m_job held on entry, which is why the job has to be reset before the
    // read.
    if (v40) {
      U32(ar);
      job.ftpHost = ar.ReadStringA();
      job.ftpPort = U32(ar);
      const std::string user = ar.ReadStringA();
      const std::string password = ar.ReadStringA();
      const std::string recipient = ar.ReadStringA();
      U32(ar);
      Skip(ar, 8);
      const std::string key = jobconv::LegacyTextKey();
      job.ftpUser = Unscrambled(user, key);
      job.ftpPassword = Unscrambled(password, key);
      job.mailRecipient1 = Unscrambled(recipient, key);
    }
    ar.ReadStringA();
    job.destinationPath = ar.ReadStringA();
    // Each replacement has the same length, and the search resumes behind it. The match is
    // case-sensitive.
    for (size_t p = 0; (p = job.destinationPath.find(".QBF", p)) != std::string::npos; p += 4)
      job.destinationPath.replace(p, 4, ".QBS");
    job.jobName = FileTitle(path);
    job.ftpHost = jobconv::Trimmed(job.ftpHost);
    // A nonempty host marks an FTP job, whose destination gets the prefix "/\", so "Set\A.QBS"
    // becomes "/\Set\A.QBS".
    if (!job.ftpHost.empty()) job.destinationPath = "/\\" + job.destinationPath;

    job.legacyNote = ar.ReadStringA();
    const BYTE options = U8(ar);
    job.compareFlag = options & 1;
    job.toneFlag = (options & 0x80) ? 1 : 0;
    job.extraFlag = 0;
    job.extraValue = 0;
    // Bit 5 tells that six more bytes follow here; reading them without the bit, or missing them
    // with it, would shift every later field.
    if (options & 0x20) {
      job.extraFlag = U8(ar);
      job.extraValue = U32(ar);
      U8(ar);
    }
    // Three settings share this value: 0x92 gives compression level 2, encryption flag 1 and key
    // code 2.
    const DWORD packed = U32(ar);
    job.compressionLevel = packed & 3;
    job.encryptionFlag = (packed >> 4) & 1;
    job.keyCode = (packed >> 6) & 3;
    job.backupKind = U32(ar);
    U32(ar);
    Skip(ar, 1);
    job.mediaOption = U8(ar);
    job.passwordFlag = U32(ar);
    job.jobPassword = ar.ReadStringA();
    const char driveLetter = static_cast<char>(U8(ar));
    Skip(ar, 2);
    U32(ar);
    U32(ar);
    Skip(ar, 1);
    U32(ar);
    job.opticalDestination = U32(ar);
    // An FTP destination rules out the drive prefix below, so this must come before that test.
    if (!job.ftpHost.empty()) job.opticalDestination = 0;
    if (job.opticalDestination != 0)
      job.destinationPath = jobconv::Trimmed(std::string(1, driveLetter)) + ":\\" + job.destinationPath;

    // The top bit announces a replacement for opticalDestination, and a nonzero value after it
    // announces one more to step over. The drive prefix has been decided by the earlier value.
    const DWORD marker = U32(ar);
    if (marker & 0x80000000u) {
      job.opticalDestination = U32(ar);
      if (U32(ar) != 0) U32(ar);
    }
    // The four lists follow one another without separators, so their order is part of the format.
    m_selectedItems.Serialize(ar);
    m_excludedItems.Serialize(ar);
    m_auxiliaryList.Serialize(ar);
    m_filterTypeList.Serialize(ar);
  } catch (const CArchiveException&) {
    ClearLists();
    m_job = before;
    return false;
  }
  // Runs only after the complete trailer was read, so a damaged one adds no nodes to the source
  // host.
  FlattenLegacySelection();
  if (m_filterTypeList.IsEmpty()) {
    m_job.filterAction = 0;
  } else {
    m_job.filterAction = 1;
    // Only the first entry of the list becomes the job's filter text.
    m_job.filterTypes = m_filterTypeList.GetHead().str();
  }
  return true;
}

bool JobConverter::ReadFwJobArchive(const std::string& path) {
  std::string bytes;
  if (!jobconv::ReadRegularFile(path, kMaxArchiveBytes, bytes, m_lastRead)) return false;
  return ReadFwJobBytes(bytes, path);
}

// Settings go into a copy that replaces m_job only at the end, so no restore is needed on failure.
// This form stores no objects, hence the archive without a class table.
bool JobConverter::ReadFwJobBytes(std::string_view bytes, const std::string& path) {
  const size_t at = jobconv::FindTrailer(bytes, kSignatureFw);
  if (at == std::string_view::npos) return false;
  // A damaged trailer converts nothing: a job of half-read settings would
  // replace the old one, which is then deleted.
  LegacyJob job = m_job;
  try {
    CArchive ar(bytes.substr(at), nullptr);
    if (ar.ReadStringA() != kSignatureFw) return false;
    job.sourceLabel = ar.ReadStringA();
    job.destinationPath = ar.ReadStringA();
    job.legacyNote = ar.ReadStringA();
    const DWORD drive = U32(ar);
    U32(ar);
    U32(ar);
    U32(ar);
    job.compressionLevel = U32(ar);
    if (job.compressionLevel & 0x10) job.encryptionFlag = 1;
    job.compareFlag = U8(ar) & 1;
    job.toneFlag = U8(ar);
    U32(ar);
    job.passwordFlag = U32(ar);
    job.encryptionFlag = U8(ar);
    job.keyCode = U8(ar);
    job.jobPassword = ar.ReadStringA();
    // The drive is stored as a number counted from 1: 3 + 64 is 67, which gives "C:".
    job.sourceDrive = std::string(1, static_cast<char>(static_cast<BYTE>(drive + 64))) + ":";
  } catch (const CArchiveException&) {
    return false;
  }
  job.jobName = FileTitle(path);
  m_job = job;
  return true;
}
