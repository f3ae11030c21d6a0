/*
 * Turns a list of files into the ISO 9660 structures of one disc session, and reads such a session
 * back into a list. A session has one flat directory; Rock Ridge entries keep the real names
 * beside the restricted ISO identifiers. WriteIsoSession builds the directory first, because its
 * size fixes the session's end, and only records where file contents lie without writing them.
 * ReadIsoSession goes the other way and checks lengths and extents against the image before using
 * them.
 */
#include "platform/optical/IsoLayout.h"

#include "platform/core/String.h"
#include "platform/optical/OpticalTypes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

namespace platform {

namespace {

// Keeps a damaged size field from causing a huge allocation when a session is read.
constexpr size_t kMaxDirectoryBytes = 16u << 20;
// The boot record's system identifier: bytes the boot format fixes, which
// firmware and disc readers match as they stand.
constexpr char kElTorito[] = "EL TORITO SPECIFICATION";
constexpr char kRripDescriptor[] =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";

void Le16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void Be16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
void Le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }
void Be32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * (3 - i))) & 0xFF; }
void Both16(uint8_t* p, uint16_t v) { Le16(p, v); Be16(p + 2, v); }
void Both32(uint8_t* p, uint32_t v) { Le32(p, v); Be32(p + 4, v); }
// The top byte is widened to unsigned first, since shifting a value of 0x80 or more by 24 would
// overflow an int.
uint32_t GetLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

void RecordingTime(uint8_t* p, int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  // The year is one byte counted from 1900, so dates are held within 1900 to 2155.
  p[0] = static_cast<uint8_t>(std::clamp(tm.tm_year, 0, 255));
  p[1] = tm.tm_mon + 1;
  p[2] = tm.tm_mday;
  p[3] = tm.tm_hour;
  p[4] = tm.tm_min;
  p[5] = tm.tm_sec;
  p[6] = 0;  // UTC
}

// Fields read from a disc may be out of range, so they are clamped before the conversion. The last
// byte is a signed offset from UTC in quarter hours: 4 means one hour ahead, and 3600 seconds are
// taken off.
int64_t FromRecordingTime(const uint8_t* p) {
  struct tm tm {};
  tm.tm_year = p[0];
  tm.tm_mon = std::clamp<int>(p[1], 1, 12) - 1;
  tm.tm_mday = std::clamp<int>(p[2], 1, 31);
  tm.tm_hour = std::min<int>(p[3], 23);
  tm.tm_min = std::min<int>(p[4], 59);
  tm.tm_sec = std::min<int>(p[5], 59);
  int64_t t = timegm(&tm);
  return t - static_cast<int8_t>(p[6]) * 15 * 60;
}

// Sixteen digits and an offset byte: 5 March 2024, 07:08:09 becomes "2024030507080900" and 0 for
// UTC.
void VolumeTime(uint8_t* p, int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  // Room for any int the fields could hold; the first 16 characters are kept.
  char buf[80];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  memcpy(p, buf, 16);
  p[16] = 0;
}

void Spaces(uint8_t* p, size_t n, std::string_view text = {}) {
  memset(p, ' ', n);
  if (!text.empty()) memcpy(p, text.data(), std::min(n, text.size()));
}

// Four bytes of head and four numbers of 8 bytes each (mode, links, uid, gid) make the 36.
std::vector<uint8_t> Px(uint32_t mode, uint32_t links) {
  std::vector<uint8_t> e(36, 0);
  e[0] = 'P'; e[1] = 'X'; e[2] = 36; e[3] = 1;
  Both32(&e[4], mode);
  Both32(&e[12], links);
  return e;  // uid and gid 0
}

std::vector<uint8_t> Tf(int64_t mtime) {
  std::vector<uint8_t> e(12, 0);
  e[0] = 'T'; e[1] = 'F'; e[2] = 12; e[3] = 1; e[4] = 0x02;  // modification time
  RecordingTime(&e[5], mtime);
  return e;
}

// The length is a single byte, and so is that of the whole record. With the longest identifier (32
// bytes) a file's record takes 66 bytes, plus 53 for PX, TF and the NM head, so a name above 135
// UTF-8 bytes would not fit.
std::vector<uint8_t> Nm(const std::string& name) {
  std::vector<uint8_t> e{'N', 'M', static_cast<uint8_t>(5 + name.size()), 1, 0};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// Belongs in the root's "." record only. SP has to come first there, as readers look for it to
// learn that system use entries are present; ER then names Rock Ridge as the extension in use.
std::vector<uint8_t> RootSystemUse() {
  std::vector<uint8_t> su{'S', 'P', 7, 1, 0xBE, 0xEF, 0};
  auto px = Px(040555, 2);
  su.insert(su.end(), px.begin(), px.end());
  std::string_view id = "RRIP_1991A";
  size_t des = sizeof(kRripDescriptor) - 1;
  su.insert(su.end(), {'E', 'R', static_cast<uint8_t>(8 + id.size() + des), 1, static_cast<uint8_t>(id.size()),
                       static_cast<uint8_t>(des), 0, 1});
  su.insert(su.end(), id.begin(), id.end());
  su.insert(su.end(), kRripDescriptor, kRripDescriptor + des);
  return su;
}

std::vector<uint8_t> Record(uint32_t extent, uint32_t size, uint8_t flags, const std::string& id, int64_t mtime,
                            const std::vector<uint8_t>& su) {
  // The system use area must start at an even offset: a 1-byte identifier ends at 34 and needs no
  // pad, a 12-byte one ends at 45 and gets one. The whole record is rounded up to even as well.
  size_t len = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0);
  size_t total = len + su.size() + ((len + su.size()) % 2);
  std::vector<uint8_t> r(total, 0);
  r[0] = static_cast<uint8_t>(total);
  Both32(&r[2], extent);
  Both32(&r[10], size);
  RecordingTime(&r[18], mtime);
  r[25] = flags;
  Both16(&r[28], 1);
  r[32] = static_cast<uint8_t>(id.size());
  memcpy(&r[33], id.data(), id.size());
  memcpy(&r[len], su.data(), su.size());
  return r;
}

// ISO 9660 level 2 identifiers ("NAME.EXT;1", at most 30 characters before
// the version), unique within the directory.
std::vector<std::string> IsoIdentifiers(const std::vector<IsoFile>& files) {
  // The result runs parallel to `files`, and BuildDirectory relies on the shared index.
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const auto& f : files) {
    std::string name = ToUtf8(f.name);
    std::string clean;
    // Works on UTF-8 bytes, so a letter stored in two bytes becomes two underscores.
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 'a' && u <= 'z') clean += static_cast<char>(u - 'a' + 'A');
      else if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.') clean += static_cast<char>(u);
      else clean += '_';
    }
    // Only the last dot separates an extension; earlier ones become underscores, so "a.b.txt"
    // gives the stem "A_B".
    size_t dot = clean.rfind('.');
    std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : clean.substr(dot + 1, 8);
    std::replace(stem.begin(), stem.end(), '.', '_');
    if (stem.empty()) stem = "_";
    size_t room = 30 - 1 - ext.size();
    std::string id;
    // On a clash a counter replaces the end of the stem, keeping the 30-character limit: "a b.txt"
    // and "a_b.txt" become "A_B.TXT" and "A_B~1.TXT".
    for (int n = 0;; ++n) {
      std::string s = stem;
      if (n > 0) {
        std::string tag = "~" + std::to_string(n);
        s = s.substr(0, std::min(s.size(), room - tag.size())) + tag;
      } else {
        s = s.substr(0, std::min(s.size(), room));
      }
      // The dot stays even without an extension: "README" becomes "README.;1".
      id = s + "." + ext;
      if (used.insert(id).second) break;
    }
    out.push_back(id + ";1");
  }
  return out;
}

std::vector<uint8_t> BuildDirectory(const std::vector<IsoFile>& files, DWORD dirStart, DWORD& blocks) {
  auto ids = IsoIdentifiers(files);
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // ISO 9660 wants records ordered by identifier. Indexes are sorted instead of the files, so each
  // file keeps its identifier.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });

  std::vector<std::vector<uint8_t>> records;
  int64_t now = time(nullptr);
  records.push_back(Record(dirStart, 0, 2, std::string(1, '\0'), now, RootSystemUse()));
  // ".." points at the same directory, since the root is its own parent.
  records.push_back(Record(dirStart, 0, 2, std::string(1, '\1'), now, Px(040555, 2)));
  for (size_t i : order) {
    const IsoFile& f = files[i];
    std::vector<uint8_t> su = Px(0100444, 1);
    auto tf = Tf(f.mtime);
    auto nm = Nm(ToUtf8(f.name));
    su.insert(su.end(), tf.begin(), tf.end());
    su.insert(su.end(), nm.begin(), nm.end());
    records.push_back(Record(f.start, static_cast<uint32_t>(f.size), 0, ids[i], f.mtime, su));
  }
  std::vector<uint8_t> dir;
  for (const auto& r : records) {
    size_t inBlock = dir.size() % kIsoBlock;
    // A record may not cross a block boundary. With 2000 bytes used, a 120-byte record starts at
    // 2048 after 48 zeros, which a reader recognises by the zero length byte.
    if (inBlock + r.size() > kIsoBlock) dir.resize(dir.size() + (kIsoBlock - inBlock), 0);
    dir.insert(dir.end(), r.begin(), r.end());
  }
  dir.resize((dir.size() + kIsoBlock - 1) / kIsoBlock * kIsoBlock, 0);
  blocks = static_cast<DWORD>(dir.size() / kIsoBlock);
  // The "." and ".." records carry the directory's own size.
  for (int i = 0; i < 2; ++i) {
    // The first byte of "." is its length, which is also where ".." begins. Both sizes were
    // written as 0, because the total is known only now.
    size_t off = i == 0 ? 0 : dir[0];
    Both32(&dir[off + 10], static_cast<uint32_t>(dir.size()));
  }
  return dir;
}

// The Rock Ridge name in a record's system use area; empty when it has none.
std::string RockRidgeName(const uint8_t* su, size_t n) {
  std::string name;
  size_t i = 0;
  while (i + 4 <= n) {
    uint8_t len = su[i + 2];
    // A length below 4 is no valid entry, and 0 would keep the loop in place forever.
    if (len < 4 || i + len > n) break;
    if (su[i] == 'N' && su[i + 1] == 'M' && len >= 5) {
      // A long name may be spread over several NM entries, so the parts are joined.
      name.append(reinterpret_cast<const char*>(su + i + 5), len - 5);
    }
    i += len;
  }
  return name;
}

}  // namespace

bool WriteImageAt(int fd, const void* data, size_t n, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  // pwrite may take less than asked, so the rest is retried from where it stopped. The
  // descriptor's own file position is not moved.
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

bool ReadImageAt(int fd, void* data, size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    // The end of the file before n bytes counts as a failure; a caller never gets a short read as
    // success.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

bool IsValidIsoName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == 0x7F) return false;
  // The limit counts UTF-8 bytes, not characters, because that is what the NM entry stores.
  std::string utf8 = ToUtf8(name);
  return !utf8.empty() && utf8.size() <= kIsoMaxNameBytes;
}

// Measures by building the real directory, so the answer matches what WriteIsoSession will write.
// The start block changes only values inside the records, not their sizes, so 0 will do.
DWORD IsoDirectoryBlocks(const std::vector<IsoFile>& files) {
  DWORD blocks = 0;
  BuildDirectory(files, 0, blocks);
  return blocks;
}

DWORD ReadIsoSession(int fd, DWORD sessionStart, std::vector<IsoFile>& files, DWORD* bootCatalog) {
  // Cleared before the first check, so a failed fstat leaves no old results behind.
  files.clear();
  if (bootCatalog) *bootCatalog = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kOptDeviceIoError;
  return ReadIsoSession([fd](void* data, size_t n, uint64_t offset) { return ReadImageAt(fd, data, n, offset); },
                        static_cast<uint64_t>(st.st_size), sessionStart, files, bootCatalog);
}

// An error partway through leaves the files read so far in the list, so it is complete only when
// the answer is 0.
DWORD ReadIsoSession(const IsoReader& read, uint64_t imageBytes, DWORD sessionStart, std::vector<IsoFile>& files,
                     DWORD* bootCatalog) {
  files.clear();
  if (bootCatalog) *bootCatalog = 0;
  uint8_t pvd[kIsoBlock];
  // Descriptors begin 16 blocks into the session: byte 32768 for a session at block 0.
  if (!read(pvd, sizeof pvd, (uint64_t(sessionStart) + 16) * kIsoBlock)) return kOptDeviceIoError;
  if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0 || pvd[156] < 34) return kOptDeviceIoError;
  if (bootCatalog) {
    // The boot record is looked for only in the block after the primary descriptor, where
    // WriteIsoSession puts it. Its absence, or a failed read of it, is no error.
    uint8_t boot[kIsoBlock];
    if (read(boot, sizeof boot, (uint64_t(sessionStart) + 17) * kIsoBlock) && boot[0] == 0 &&
        memcmp(boot + 1, "CD001", 5) == 0 && memcmp(boot + 7, kElTorito, sizeof kElTorito - 1) == 0) {
      uint32_t catalog = GetLe32(boot + 71);
      if (catalog != 0 && (uint64_t(catalog) + 1) * kIsoBlock <= imageBytes) *bootCatalog = catalog;
    }
  }
  uint32_t extent = GetLe32(pvd + 156 + 2);
  uint32_t size = GetLe32(pvd + 156 + 10);
  // Computed in 64 bits, so a large extent cannot wrap round and pass the check.
  if (size == 0 || size > kMaxDirectoryBytes || uint64_t(extent) * kIsoBlock + size > imageBytes)
    return kOptDeviceIoError;
  std::vector<uint8_t> dir(size);
  if (!read(dir.data(), dir.size(), uint64_t(extent) * kIsoBlock)) return kOptDeviceIoError;
  size_t pos = 0;
  while (pos < dir.size()) {
    uint8_t len = dir[pos];
    if (len == 0) {  // rest of the block is padding
      pos = (pos / kIsoBlock + 1) * kIsoBlock;
      continue;
    }
    // Checked before other fields are read: at least 34 bytes guarantee that the identifier length
    // and its first byte exist.
    if (len < 34 || pos + len > dir.size() || (pos % kIsoBlock) + len > kIsoBlock) return kOptDeviceIoError;
    const uint8_t* r = &dir[pos];
    uint8_t idLen = r[32];
    if (33u + idLen > len) return kOptDeviceIoError;
    bool special = idLen == 1 && (r[33] == 0 || r[33] == 1);
    uint8_t flags = r[25];
    // The "." and ".." entries, subdirectories (0x02) and records continued in a further extent
    // (0x80) are not listed.
    if (!special && !(flags & 0x02) && !(flags & 0x80)) {
      IsoFile f;
      f.start = GetLe32(r + 2);
      f.size = GetLe32(r + 10);
      f.mtime = FromRecordingTime(r + 18);
      // The same padding rule as in Record.
      size_t suStart = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
      std::string name = suStart < len ? RockRidgeName(r + suStart, len - suStart) : std::string();
      // Without a Rock Ridge name the identifier serves, minus version and trailing dot:
      // "README.;1" becomes "README".
      if (name.empty()) {
        name.assign(reinterpret_cast<const char*>(r + 33), idLen);
        if (size_t semi = name.find(';'); semi != std::string::npos) name.resize(semi);
        if (!name.empty() && name.back() == '.') name.pop_back();
      }
      f.name = FromUtf8(name);
      // One entry reaching past the image or with an unusable name fails the whole session.
      if (uint64_t(f.start) * kIsoBlock + f.size > imageBytes || !IsValidIsoName(f.name)) return kOptDeviceIoError;
      files.push_back(std::move(f));
    }
    pos += len;
  }
  return kOptOk;
}

DWORD WriteBootCatalog(int fd, DWORD catalogBlock, DWORD imageBlock) {
  uint8_t catalog[kIsoBlock] = {};
  catalog[0] = 1;  // validation entry, platform 0 (x86)
  memcpy(catalog + 4, "KEEPLINE", 8);
  catalog[30] = 0x55;
  catalog[31] = 0xAA;
  // The sixteen words of the validation entry sum to 0.
  uint16_t sum = 0;
  // Summed while the checksum field is still 0. A sum of 0x1234 stores 0xEDCC, and the two add up
  // to 0 in 16 bits.
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + (catalog[i] | (catalog[i + 1] << 8)));
  Le16(catalog + 28, static_cast<uint16_t>(0x10000 - sum));
  uint8_t* entry = catalog + 32;
  entry[0] = 0x88;  // bootable, no emulation, load segment 0 (07C0h), system type 0
  // Firmware loads this many 512-byte sectors: 4 make one 2048-byte block.
  Le16(entry + 6, 4);
  Le32(entry + 8, imageBlock);
  return WriteImageAt(fd, catalog, sizeof catalog, uint64_t(catalogBlock) * kIsoBlock) ? kOptOk : kOptWriteError;
}

DWORD WriteIsoSession(int fd, DWORD sessionStart, DWORD dirStart, const std::vector<IsoFile>& files,
                      std::string_view volumeId, DWORD& sessionEnd, DWORD bootCatalog) {
  DWORD dirBlocks = 0;
  std::vector<uint8_t> dir = BuildDirectory(files, dirStart, dirBlocks);
  // Set before anything is written, so the caller has the value even after a write error. A
  // one-block directory at block 100 ends the session at 101.
  sessionEnd = dirStart + dirBlocks;

  std::vector<uint8_t> head(kIsoHeaderBlocks * kIsoBlock, 0);
  uint8_t* pvd = &head[16 * kIsoBlock];
  int64_t now = time(nullptr);
  pvd[0] = 1;
  memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  Spaces(pvd + 8, 32);
  std::string vol;
  // Characters outside these sets are dropped: "My Disc-1" becomes "MY_DISC_1", and a name with
  // nothing left falls back to "CDROM".
  for (char c : volumeId) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') vol += static_cast<char>(u - 'a' + 'A');
    else if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_') vol += static_cast<char>(u);
    else if (u == ' ' || u == '-' || u == '.') vol += '_';
  }
  if (vol.empty()) vol = "CDROM";
  Spaces(pvd + 40, 32, vol.substr(0, 32));
  Both16(pvd + 120, 1);
  Both16(pvd + 124, 1);
  Both16(pvd + 128, kIsoBlock);
  Both32(pvd + 132, 10);
  // A boot record takes S+17; the terminator and path tables follow it.
  const DWORD shift = bootCatalog != 0 ? 1 : 0;
  // For a session at block 0 the tables lie at 18 and 19, or at 19 and 20 with a boot record. The
  // header must therefore span at least 21 blocks.
  Le32(pvd + 140, sessionStart + 18 + shift);
  Be32(pvd + 148, sessionStart + 19 + shift);
  memcpy(pvd + 156, dir.data(), 34);  // the root's "." record without its system use
  // The copied length byte still counts the system use area, which was left out, so it is set back
  // to 34.
  pvd[156] = 34;
  pvd[156 + 32] = 1;
  pvd[156 + 33] = 0;
  Spaces(pvd + 190, 128);
  Spaces(pvd + 318, 128);
  Spaces(pvd + 446, 128);
  Spaces(pvd + 574, 128, "KEEPLINE OPTICAL");
  Spaces(pvd + 702, 37);
  Spaces(pvd + 739, 37);
  Spaces(pvd + 776, 37);
  VolumeTime(pvd + 813, now);
  VolumeTime(pvd + 830, now);
  // Sixteen '0' characters and a zero offset mean that no expiration or effective date is given.
  memset(pvd + 847, '0', 16);
  memset(pvd + 864, '0', 16);
  pvd[881] = 1;

  if (bootCatalog != 0) {
    uint8_t* boot = &head[17 * kIsoBlock];
    boot[0] = 0;
    memcpy(boot + 1, "CD001", 5);
    boot[6] = 1;
    memcpy(boot + 7, kElTorito, sizeof kElTorito - 1);
    Le32(boot + 71, bootCatalog);
  }
  uint8_t* term = &head[(17 + shift) * kIsoBlock];
  term[0] = 255;
  memcpy(term + 1, "CD001", 5);
  term[6] = 1;

  uint8_t* lpath = &head[(18 + shift) * kIsoBlock];
  lpath[0] = 1;
  Le32(lpath + 2, dirStart);
  Le16(lpath + 6, 1);
  uint8_t* mpath = &head[(19 + shift) * kIsoBlock];
  mpath[0] = 1;
  Be32(mpath + 2, dirStart);
  Be16(mpath + 6, 1);

  // The session's own descriptor counts the session's blocks, so that a
  // reader finds the next session after it; the superblock copy counts the
  // whole disc.
  if (!WriteImageAt(fd, dir.data(), dir.size(), uint64_t(dirStart) * kIsoBlock)) return kOptWriteError;
  // The directory is already in place here, so a failure above leaves no new descriptor pointing
  // at a missing one. For a session from block 1000 to 1300 this stores 300, and the copy at block
  // 0 stores 1300.
  Both32(pvd + 80, sessionEnd - sessionStart);
  if (!WriteImageAt(fd, head.data(), head.size(), uint64_t(sessionStart) * kIsoBlock)) return kOptWriteError;
  Both32(pvd + 80, sessionEnd);
  // The first session already lies at block 0 and needs no copy. The copy works unchanged because
  // its block numbers are absolute.
  if (sessionStart != 0 && !WriteImageAt(fd, head.data(), head.size(), 0)) return kOptWriteError;
  // Success is reported only after the system has flushed the image's data to storage.
  if (::fdatasync(fd) != 0) return kOptWriteError;
  return kOptOk;
}

}  // namespace platform
