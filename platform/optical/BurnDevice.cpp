/*
 * Drives an optical burner, or a file posing as one under a "stdio:" address, through libburn:
 * identity, medium state, reads, writes, blanking and the tray. Operations take m_mutex and, where
 * they need the disc, go through Ready, which grabs the drive or reports that no disc is in. A
 * grabbed drive can stay held between calls and counts as one user of the process-wide library;
 * Release gives both back. Grab, Release, WaitIdle, ZeroBlocks and the methods ending in Locked
 * expect m_mutex to be held already. Where both locks are needed, g_burnMutex is taken second.
 */
#include "platform/optical/BurnDevice.h"

#include "platform/optical/IsoLayout.h"
#include "platform/optical/OpticalTypes.h"

#include <libburn/libburn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

using namespace burn;

namespace {

// Guards the two variables below for every device in the process. It is not recursive and
// DrainMessages takes it, so DrainMessages must not be called with it held.
std::mutex g_burnMutex;
int g_burnUsers = 0;
std::string g_lastMessage;

// libburn's messages are queued, never printed; the worst of each call is
// kept for the drive library's log text.
void DrainMessages() {
  int code = 0, osErrno = 0;
  char text[BURN_MSGS_MESSAGE_LEN];
  char severity[80];
  std::string last;
  while (burn_msgs_obtain(const_cast<char*>("SORRY"), &code, text, &osErrno, severity) > 0) last = text;
  // A drain that finds nothing keeps the earlier text, so a message survives later calls that went
  // well.
  if (!last.empty()) {
    std::lock_guard<std::mutex> lock(g_burnMutex);
    g_lastMessage = last;
  }
}

bool StartLibrary() {
  // The lock is held across burn_initialize, so a second device cannot start using the library
  // before it is ready. A failed start leaves the count alone and must not be paired with
  // EndLibrary.
  std::lock_guard<std::mutex> lock(g_burnMutex);
  if (g_burnUsers == 0) {
    if (!burn_initialize()) return false;
    burn_msgs_set_severities(const_cast<char*>("SORRY"), const_cast<char*>("NEVER"), const_cast<char*>("keepline: "));
  }
  ++g_burnUsers;
  return true;
}

// Called once for each StartLibrary that returned true; the last user shuts the library down.
void EndLibrary() {
  std::lock_guard<std::mutex> lock(g_burnMutex);
  if (--g_burnUsers == 0) burn_finish();
}

// Frees the options on every way out of the writing methods. A copy would free them twice, so it
// stays a local there.
struct WriteOpts {
  explicit WriteOpts(burn_drive* d) : o(burn_write_opts_new(d)) {}
  ~WriteOpts() {
    if (o) burn_write_opts_free(o);
  }
  burn_write_opts* o;
};

// Tells whether blocks can be rewritten at random. 0xffff is the value callers put in for drive
// role 2, whatever profile libburn reported. Of the two DvdMinusRw profiles in KindOfProfile only
// 0x13 is in this list; 0x14 is handled as a sequential disc.
bool IsOverwritableProfile(int profile) {
  switch (profile) {
    case 0x12:
    case 0x13:
    case 0x1a:
    case 0x2a:
    case 0x43:
    case 0xffff:
      return true;
    default:
      return false;
  }
}

std::optional<MediumKind> KindOfProfile(int profile) {
  switch (profile) {
    case 0x08:
    case 0x09:
      return MediumKind::CdR;  // a pressed CD reads as a closed CD-R
    case 0x0a:
      return MediumKind::CdRw;
    case 0x10:
    case 0x11:
    case 0x15:
    case 0x16:
      return MediumKind::DvdMinusR;
    case 0x12:
      return MediumKind::DvdRam;
    case 0x13:
    case 0x14:
      return MediumKind::DvdMinusRw;
    case 0x1a:
    case 0x2a:
    case 0xffff:
      return MediumKind::DvdPlusRw;
    case 0x1b:
    case 0x2b:
      return MediumKind::DvdPlusR;
    case 0x40:
    case 0x41:
      return MediumKind::BdR;
    case 0x42:
      return MediumKind::BdRRrm;
    case 0x43:
      return MediumKind::BdRe;
    default:
      return std::nullopt;
  }
}

// 1x in 1000 bytes per second.
int SpeedUnit(MediumKind kind) {
  switch (kind) {
    case MediumKind::CdR:
    case MediumKind::CdRw:
      return 176;
    case MediumKind::BdR:
    case MediumKind::BdRe:
    case MediumKind::BdRRrm:
      return 4495;
    default:
      return 1385;
  }
}

// The session's blocks as libburn's track source, read by libburn's
// writing thread. The mutex is what that thread and the caller share: the
// caller takes it once the write has ended, before the source goes.
struct SessionSource {
  // Borrowed from the caller of WriteSession: freeing the source does not close it. The three
  // values below count bytes, and done is relative to offset.
  int fd = -1;
  off_t offset = 0;
  off_t size = 0;
  off_t done = 0;
  std::mutex mutex;
};

// Hands over the next bytes of the session and 0 once all are given. With size 4096 and done 2048,
// a request for 4096 is cut to 2048. A file that ends too early gives -1 rather than 0, so a
// truncated image is an error and not a short session. pread leaves the descriptor's own position
// alone.
int ReadSessionSource(burn_source* source, unsigned char* buffer, int size) {
  auto* s = static_cast<SessionSource*>(source->data);
  std::lock_guard<std::mutex> lock(s->mutex);
  const off_t n = std::min<off_t>(size, s->size - s->done);
  if (n <= 0) return 0;
  const ssize_t got = ::pread(s->fd, buffer, size_t(n), s->offset + s->done);
  if (got <= 0) return -1;
  s->done += got;
  return int(got);
}
off_t SessionSourceSize(burn_source* source) { return static_cast<SessionSource*>(source->data)->size; }
// Accepts the call but keeps the size, which WriteSession fixed from its block range.
int SetSessionSourceSize(burn_source*, off_t) { return 1; }
int CancelSessionSource(burn_source*) { return 1; }
// Runs when the last reference to the source is dropped; libburn then frees the burn_source
// itself.
void FreeSessionSource(burn_source* source) { delete static_cast<SessionSource*>(source->data); }

// An ISO 9660 primary volume descriptor has type 1 followed by the identifier CD001.
bool IsBurnPvd(const BYTE* block) { return block[0] == 1 && std::memcmp(block + 1, "CD001", 5) == 0; }
// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int. The bytes 00 01 00 00 give 256.
DWORD BurnLe32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

}  // namespace

// A shorter address compares unequal and does not throw. StdioIdentity skips these same 6
// characters to get the path.
bool IsStdioBurnAddress(std::string_view address) { return address.substr(0, 6) == "stdio:"; }

std::vector<DiscSession> ScanIsoSessionChain(const std::function<bool(DWORD, void*, DWORD)>& read, DWORD capacity) {
  std::vector<DiscSession> out;
  BYTE block[kIsoBlock];
  // The superblock copy names the end of the newest session: blocks past it
  // are left-overs of an earlier use of the medium.
  if (!read(16, block, 1) || !IsBurnPvd(block)) return out;
  // Byte 80 of the descriptor holds the volume size in blocks, little-endian. It is capped so that
  // a damaged size cannot lead reads past the medium.
  const DWORD end = std::min(BurnLe32(block + 80), capacity);
  DWORD start = kIsoHeaderBlocks;
  while (start < end && read(start + 16, block, 1) && IsBurnPvd(block)) {
    DWORD blocks = BurnLe32(block + 80);
    // A size no larger than the header ends the chain; a size of 0 would otherwise leave an
    // aligned start where it is and loop for good. The sum is made in 64 bits so that it cannot
    // wrap.
    if (blocks <= kIsoHeaderBlocks || uint64_t(start) + blocks > end) break;
    out.push_back(DiscSession{start, blocks});
    // The next session begins at the next multiple of 32: a start of 32 with 100 blocks ends at
    // 132, and the search goes on at 160.
    start = (start + blocks + 31) / 32 * 32;
  }
  return out;
}

BurnDevice::BurnDevice(std::string address) : m_address(std::move(address)) {}

// A device that goes away leaves the tray as it is, but gives up its drive and its use of the
// library.
BurnDevice::~BurnDevice() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Release(false);
}

std::string BurnDevice::LastMessage() {
  std::lock_guard<std::mutex> lock(g_burnMutex);
  return g_lastMessage;
}

// The file behind a stdio pseudo drive: a new file there is a new disc.
std::pair<unsigned long long, unsigned long long> BurnDevice::StdioIdentity() const {
  struct stat st {};
  // A real drive and a missing file both give {0, 0}, so a file that appears later counts as a
  // change.
  if (!IsStdioBurnAddress(m_address) || ::stat(m_address.c_str() + 6, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

bool BurnDevice::EjectedLocked() {
  // A pseudo drive's disc, once ejected, is out until another file takes
  // its place (or the tray is closed on it again).
  if (m_ejected && IsStdioBurnAddress(m_address) && StdioIdentity() != m_stdioIdentity) m_ejected = false;
  return m_ejected;
}

// Brings the drive into a usable state before each operation on the disc, and is cheap when it is
// already held, as Grab then returns at once.
DWORD BurnDevice::Ready() {
  if (IsStdioBurnAddress(m_address)) {
    if (EjectedLocked()) return kOptNoDisc;
    // A new file there is a new disc: the drive is grabbed afresh.
    if (m_drive && StdioIdentity() != m_stdioIdentity) Release(false);
    return Grab(true);
  }
  if (!m_ejected) return Grab(true);
  // After an eject the tray is left as the person leaves it: a disc shows
  // once they have closed it, without the library pulling it in.
  if (DWORD rc = Grab(false)) return rc;
  const burn_disc_status status = burn_disc_get_status(m_drive);
  if (status == BURN_DISC_EMPTY || status == BURN_DISC_UNREADY) {
    // Let go again, because Grab keeps a held drive as it is: only a new grab on the next call can
    // notice a disc put in since.
    Release(false);
    return kOptNoDisc;
  }
  m_ejected = false;
  return kOptOk;
}

DWORD BurnDevice::Grab(bool load) {
  if (m_drive) return kOptOk;
  // Taken before the grab, so a file swapped in while it runs still differs at the next
  // comparison.
  m_stdioIdentity = StdioIdentity();
  if (!StartLibrary()) return kOptOpenDeviceFailed;
  // libburn takes a writable char pointer, so it gets a copy and m_address stays intact.
  std::string address = m_address;
  if (burn_drive_scan_and_grab(&m_info, address.data(), load ? 1 : 0) != 1 || !m_info) {
    DrainMessages();
    m_info = nullptr;
    // Gives back the use taken by StartLibrary, since Release does nothing without m_drive.
    EndLibrary();
    return kOptOpenDeviceFailed;
  }
  m_drive = m_info[0].drive;
  // Copied out once, as m_info is freed at each Release while Identity must still answer
  // afterwards. Role 2 counts as a writer at once; role 1 needs one of the write flags.
  if (!m_known) {
    const burn_drive_info& i = m_info[0];
    m_vendor = i.vendor;
    m_product = i.product;
    m_revision = i.revision;
    const int role = burn_drive_get_drive_role(m_drive);
    m_writer = role == 2 || (role == 1 && (i.write_cdr || i.write_cdrw || i.write_dvdr || i.write_dvdram));
    m_known = true;
  }
  // The speed is kept in m_speed and set again at each grab, as it may have been chosen while no
  // drive was held.
  if (m_speed) burn_drive_set_speed(m_drive, 0, m_speed);
  return kOptOk;
}

void BurnDevice::Release(bool eject) {
  if (!m_drive) return;
  burn_drive_release(m_drive, eject ? 1 : 0);
  burn_drive_info_free(m_info);
  m_drive = nullptr;
  m_info = nullptr;
  // The next grab may find another disc, so Read has to look at the medium again.
  m_capacity.reset();
  // Messages are fetched while the library is still up; EndLibrary may shut it down.
  DrainMessages();
  EndLibrary();
}

DWORD BurnDevice::WaitIdle() {
  // libburn works the job on its own thread; its state is the only signal.
  burn_progress progress{};
  while (burn_drive_get_status(m_drive, &progress) != BURN_DRIVE_IDLE) ::usleep(20000);
  // Idle only says that the job has ended, not that it succeeded, so the result is asked for
  // separately.
  const bool well = burn_drive_wrote_well(m_drive) == 1;
  DrainMessages();
  return well ? kOptOk : kOptWriteError;
}

DWORD BurnDevice::Identity(std::string& vendor, std::string& product, std::string& revision, bool& writer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Known once grabbed: an open tray does not change who the drive is.
  if (!m_known) {
    // After an eject the drive is grabbed without loading, so a question about its identity does
    // not pull the tray in.
    if (DWORD rc = Grab(!m_ejected)) return rc;
  }
  vendor = m_vendor;
  product = m_product;
  revision = m_revision;
  writer = m_writer;
  return kOptOk;
}

DWORD BurnDevice::Medium(BurnMedium& medium) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return MediumLocked(medium);
}

// Separate from Medium because Read needs it with m_mutex already held, and that mutex cannot be
// locked twice.
DWORD BurnDevice::MediumLocked(BurnMedium& medium) {
  medium = BurnMedium();
  // Cleared first and set only at the end, so a look that fails leaves no stale limit for Read.
  m_capacity.reset();
  if (DWORD rc = Ready()) return rc;
  const burn_disc_status status = burn_disc_get_status(m_drive);
  if (status == BURN_DISC_EMPTY || status == BURN_DISC_UNREADY || status == BURN_DISC_UNGRABBED) return kOptNoDisc;
  int profile = 0;
  char profileName[80] = {};
  burn_disc_get_profile(m_drive, &profile, profileName);
  const int role = burn_drive_get_drive_role(m_drive);
  if (role == 2) profile = 0xffff;
  auto kind = KindOfProfile(profile);
  if (!kind || role > 2) {
    std::lock_guard<std::mutex> g(g_burnMutex);
    g_lastMessage = std::string("the medium is not one the drive library writes or reads: ") + profileName;
    return kOptFormatNotSupported;
  }
  medium.medium = *kind;
  medium.overwritable = IsOverwritableProfile(profile);

  int readCapacity = 0;
  if (burn_get_read_capacity(m_drive, &readCapacity, 0) != 1) readCapacity = 0;
  const off_t available = burn_disc_available_space(m_drive, nullptr);
  // Overwritable media report no sessions of their own, so these are found by following the ISO
  // descriptors; other discs are described by their table of contents.
  if (medium.overwritable) {
    if (role == 2) {
      medium.capacity =
          readCapacity > 0 ? DWORD(readCapacity) : DWORD(std::min<off_t>(available / kIsoBlock, 0x7ffffff0));
      medium.formatted = true;
    } else {
      int formatStatus = 0, count = 0;
      off_t size = 0;
      unsigned blockSize = 0;
      if (burn_disc_get_formats(m_drive, &formatStatus, &size, &blockSize, &count) == 1)
        medium.formatted = formatStatus == BURN_FORMAT_IS_FORMATTED;
      medium.capacity = readCapacity > 0 ? DWORD(readCapacity) : DWORD(size / kIsoBlock);
    }
    // Uses ReadLocked and not Read: the mutex is held, and m_capacity, which Read checks against,
    // is not set yet.
    medium.sessions = ScanIsoSessionChain(
        [&](DWORD first, void* buffer, DWORD count) { return ReadLocked(first, buffer, count) == kOptOk; },
        medium.capacity);
    medium.state = medium.sessions.empty() ? DiscState::Blank : DiscState::Appendable;
  } else {
    if (burn_disc* disc = burn_drive_get_disc(m_drive)) {
      int sessionCount = 0;
      burn_session** sessions = burn_disc_get_sessions(disc, &sessionCount);
      for (int s = 0; s < sessionCount; ++s) {
        int trackCount = 0;
        burn_track** tracks = burn_session_get_tracks(sessions[s], &trackCount);
        if (trackCount == 0) continue;
        burn_toc_entry first{}, last{};
        burn_track_get_entry(tracks[0], &first);
        burn_track_get_entry(tracks[trackCount - 1], &last);
        // Without bit 0 the start and length fields used below are not filled in, so such a
        // session is left out.
        if (!(first.extensions_valid & 1) || !(last.extensions_valid & 1)) continue;
        // A session reaches from its first track to the end of its last: tracks starting at 0 and
        // 1000, the last 500 long, give 1500 blocks.
        medium.sessions.push_back(
            DiscSession{DWORD(first.start_lba), DWORD(last.start_lba + last.track_blocks - first.start_lba)});
      }
      burn_disc_free(disc);
    }
    medium.state = status == BURN_DISC_BLANK        ? DiscState::Blank
                   : status == BURN_DISC_APPENDABLE ? DiscState::Appendable
                                                    : DiscState::Closed;
    int lba = 0, nwa = 0;
    if (medium.state != DiscState::Closed && burn_disc_track_lba_nwa(m_drive, nullptr, 0, &lba, &nwa) == 1 &&
        nwa >= 0) {
      medium.nextWritable = DWORD(nwa);
      // Capacity is an absolute end, not the free space: a next writable block of 12000 with
      // 300000 free gives 312000.
      medium.capacity = DWORD(nwa + available / kIsoBlock);
    } else {
      medium.nextWritable = std::nullopt;
      // Nothing more can be written, so the capacity is the larger of the last session's end and
      // what the drive says is readable.
      DWORD used = medium.sessions.empty() ? 0 : medium.sessions.back().start + medium.sessions.back().blocks;
      medium.capacity = std::max(used, DWORD(std::max(readCapacity, 0)));
    }
  }

  burn_speed_descriptor* list = nullptr;
  if (burn_drive_get_speedlist(m_drive, &list) == 1) {
    const int unit = SpeedUnit(medium.medium);
    for (burn_speed_descriptor* s = list; s; s = s->next) {
      // Rounded to the nearest factor, as drives report uneven figures: 700 on a CD gives (700 +
      // 88) / 176 = 4, where plain division would give 3. The factor must fit a BYTE.
      int factor = (s->write_speed + unit / 2) / unit;
      if (s->write_speed > 0 && factor >= 1 && factor <= 255) medium.speeds.push_back(BYTE(factor));
    }
    burn_drive_free_speedlist(&list);
  }
  std::sort(medium.speeds.begin(), medium.speeds.end());
  // unique drops only neighbours that are equal, so it relies on the sort before it.
  medium.speeds.erase(std::unique(medium.speeds.begin(), medium.speeds.end()), medium.speeds.end());
  if (medium.speeds.empty()) medium.speeds = DefaultWriteSpeeds(medium.medium);
  m_capacity = medium.capacity;
  DrainMessages();
  return kOptOk;
}

// Reads without a range check, on a drive that is already grabbed; a short read counts as failed.
// Block numbers are widened to off_t before they are turned into bytes.
DWORD BurnDevice::ReadLocked(DWORD first, void* buffer, DWORD count) {
  if (count == 0) return kOptOk;
  off_t got = 0;
  // bit1: a failed read is the caller's to report; bit2: no retry block by block.
  int rc = burn_read_data(m_drive, off_t(first) * kIsoBlock, static_cast<char*>(buffer), off_t(count) * kIsoBlock, &got,
                          2 | 4);
  DrainMessages();
  return rc == 1 && got == off_t(count) * kIsoBlock ? kOptOk : kOptMediumError;
}

DWORD BurnDevice::Read(DWORD first, void* buffer, DWORD count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (DWORD rc = Ready()) return rc;
  // The medium is looked at once per grab, not for every read.
  if (!m_capacity) {
    BurnMedium medium;
    if (DWORD rc = MediumLocked(medium)) return rc;
  }
  // Added in 64 bits, so a large first plus count cannot wrap round and pass the check.
  if (uint64_t(first) + count > *m_capacity) return kOptIllegalRequest;
  return ReadLocked(first, buffer, count);
}

DWORD BurnDevice::WriteInPlace(DWORD first, const void* buffer, DWORD count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (DWORD rc = Ready()) return rc;
  int profile = 0;
  char name[80];
  burn_disc_get_profile(m_drive, &profile, name);
  if (burn_drive_get_drive_role(m_drive) == 2) profile = 0xffff;
  if (!IsOverwritableProfile(profile)) return kOptWrongWritingMethod;
  // The medium writes whole units of its alignment (32 KiB on DVD, 64 KiB
  // on BD): the blocks around the written ones are read and written back.
  DWORD unit = 1;
  burn_multi_caps* caps = nullptr;
  if (burn_disc_get_multi_caps(m_drive, BURN_WRITE_NONE, &caps, 0) == 1 && caps && caps->start_alignment > kIsoBlock)
    unit = DWORD(caps->start_alignment / kIsoBlock);
  if (caps) burn_disc_free_multi_caps(&caps);
  // With a unit of 16, writing 3 blocks at 20 gives from 16 and to 32: 16 blocks are read, 3
  // replaced and all 16 written.
  const DWORD from = first / unit * unit;
  const DWORD to = (first + count + unit - 1) / unit * unit;
  std::vector<char> data(size_t(to - from) * kIsoBlock);
  // A range that already covers whole units is fully overwritten in the buffer, so the read is
  // skipped.
  if (from != first || to != first + count) {
    if (DWORD rc = ReadLocked(from, data.data(), to - from)) return rc;
  }
  std::memcpy(data.data() + size_t(first - from) * kIsoBlock, buffer, size_t(count) * kIsoBlock);
  const int rc = burn_random_access_write(m_drive, off_t(from) * kIsoBlock, data.data(), off_t(data.size()), 1);
  DrainMessages();
  return rc == 1 ? kOptOk : kOptWriteError;
}

// The caller holds m_mutex, has grabbed the drive and has checked that the medium can be
// overwritten.
DWORD BurnDevice::ZeroBlocks(DWORD first, DWORD count) {
  std::vector<char> zero(size_t(count) * kIsoBlock, 0);
  const int rc = burn_random_access_write(m_drive, off_t(first) * kIsoBlock, zero.data(), off_t(zero.size()), 1);
  DrainMessages();
  return rc == 1 ? kOptOk : kOptWriteError;
}

// Writes blocks start to end, end excluded, from the same block positions in fd, so the file is
// laid out like the disc. On a sequential disc start only picks the place in the file; the drive
// decides where the blocks land.
DWORD BurnDevice::WriteSession(int fd, DWORD start, DWORD end, bool sessionAtOnce, bool keepOpen) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (DWORD rc = Ready()) return rc;
  if (end <= start) return kOptInvalidParameter;
  int profile = 0;
  char name[80];
  burn_disc_get_profile(m_drive, &profile, name);
  if (burn_drive_get_drive_role(m_drive) == 2) profile = 0xffff;
  const bool overwritable = IsOverwritableProfile(profile);

  auto* data = new SessionSource;
  data->fd = fd;
  data->offset = off_t(start) * kIsoBlock;
  data->size = off_t(end - start) * kIsoBlock;
  // libburn frees its sources with free(): this one comes from calloc.
  auto* source = static_cast<burn_source*>(std::calloc(1, sizeof(burn_source)));
  if (!source) {
    delete data;
    return kOptNoMemory;
  }
  // This reference belongs to WriteSession; the track takes its own below. From here on data is
  // freed through the source.
  source->refcount = 1;
  source->get_size = SessionSourceSize;
  source->set_size = SetSessionSourceSize;
  source->free_data = FreeSessionSource;
  source->data = data;
  // calloc left the plain read callback null, which together with version 1 makes libburn call
  // read_xt.
  source->version = 1;
  source->read_xt = ReadSessionSource;
  source->cancel = CancelSessionSource;
  WriteOpts opts(m_drive);
  burn_write_opts_set_write_type(opts.o, sessionAtOnce ? BURN_WRITE_SAO : BURN_WRITE_TAO, BURN_BLOCK_MODE1);
  // Overwritable media have no sessions of their own: the chain of ISO
  // sessions is this library's; a sequential disc stays open on request.
  burn_write_opts_set_multi(opts.o, overwritable ? 0 : (keepOpen ? 1 : 0));
  if (overwritable) burn_write_opts_set_start_byte(opts.o, off_t(start) * kIsoBlock);
  burn_write_opts_set_underrun_proof(opts.o, 1);
  burn_disc* disc = burn_disc_create();
  burn_session* session = burn_session_create();
  burn_track* track = burn_track_create();
  burn_track_define_data(track, 0, 0, 1, BURN_MODE1);
  burn_track_set_source(track, source);
  burn_session_add_track(session, track, BURN_POS_END);
  burn_disc_add_session(disc, session, BURN_POS_END);
  char reasons[BURN_REASONS_LEN] = {};
  DWORD rc = kOptOk;
  // Asked before anything is written, so a refusal leaves the disc untouched and gives a reason
  // for LastMessage.
  if (burn_precheck_write(opts.o, disc, reasons, 0) != 1) {
    std::lock_guard<std::mutex> g(g_burnMutex);
    g_lastMessage = std::string("the drive refuses this write: ") + reasons;
    rc = kOptWrongWritingMethod;
  } else {
    burn_disc_write(opts.o, disc);
    rc = WaitIdle();
    // The guard lives only to the end of this block, because the mutex sits inside data, which is
    // freed with the source a few lines down.
    std::lock_guard<std::mutex> ended(data->mutex);  // the writing thread's last read is done
  }
  burn_track_free(track);
  burn_session_free(session);
  burn_disc_free(disc);
  // Drops the last reference once the track has given up its own, which also deletes data.
  burn_source_free(source);
  if (rc == kOptOk && overwritable) {
    // The superblock copy at 0..31 names the newest session to a reader.
    std::vector<char> head(size_t(kIsoHeaderBlocks) * kIsoBlock);
    // The head is written after the session: if the session fails, the old head stays and still
    // names the older sessions.
    if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
      rc = kOptDeviceIoError;
    else if (burn_random_access_write(m_drive, 0, head.data(), off_t(head.size()), 1) != 1)
      rc = kOptWriteError;
    DrainMessages();
  }
  // The drive tells the new state of a sequential disc after a new grab.
  if (!overwritable) Release(false);
  return rc;
}

DWORD BurnDevice::CloseDisc() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (DWORD rc = Ready()) return rc;
  int profile = 0;
  char name[80];
  burn_disc_get_profile(m_drive, &profile, name);
  // The chain on these media can always be added to by writing a new head, so the call succeeds
  // without touching the disc.
  if (burn_drive_get_drive_role(m_drive) == 2 || IsOverwritableProfile(profile)) return kOptOk;  // nothing to close
  WriteOpts opts(m_drive);
  burn_write_opts_set_write_type(opts.o, BURN_WRITE_TAO, BURN_BLOCK_MODE1);
  // No multi-session means that nothing can be added later. The flag 1 passed below closes the
  // disc even if libburn sees no damage on it.
  burn_write_opts_set_multi(opts.o, 0);
  const int rc = burn_disc_close_damaged(opts.o, 1);
  DrainMessages();
  Release(false);
  return rc == 1 ? kOptOk : kOptWriteError;
}

DWORD BurnDevice::Blank(bool format) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (DWORD rc = Ready()) return rc;
  int profile = 0;
  char name[80];
  burn_disc_get_profile(m_drive, &profile, name);
  const bool stdio = burn_drive_get_drive_role(m_drive) == 2;
  if (stdio) profile = 0xffff;
  DWORD rc = kOptOk;
  // Only these profiles are formatted; on other media the request falls through to the plain
  // blanking below.
  if (format && !stdio && (profile == 0x13 || profile == 0x14 || profile == 0x1a || profile == 0x43)) {
    burn_disc_format(m_drive, 0, 0);
    burn_progress progress{};
    while (burn_drive_get_status(m_drive, &progress) != BURN_DRIVE_IDLE) ::usleep(20000);
    DrainMessages();
    Release(false);
    if (rc == kOptOk) rc = Grab(true);
    // Formatting can change the profile, so it is read again: it decides between zeroing and
    // erasing.
    if (rc == kOptOk) burn_disc_get_profile(m_drive, &profile, name);
  }
  if (rc != kOptOk) return rc;
  // With 32 header blocks this zeroes blocks 0 to 63, which takes in the descriptors at 16 and 48
  // where ScanIsoSessionChain looks.
  if (IsOverwritableProfile(profile)) {
    // As on any overwritable medium: without its superblock and first
    // session's descriptors the medium reads as blank.
    return ZeroBlocks(0, 2 * kIsoHeaderBlocks);
  }
  if (profile != 0x0a && profile != 0x14) return kOptIllegalRequest;  // write-once
  // The 1 asks for a fast erase. The drive is then grabbed anew, so that the status checked at the
  // end is that of the erased disc.
  burn_disc_erase(m_drive, 1);
  burn_progress progress{};
  while (burn_drive_get_status(m_drive, &progress) != BURN_DRIVE_IDLE) ::usleep(20000);
  DrainMessages();
  Release(false);
  if (DWORD g = Grab(true)) return g;
  return burn_disc_get_status(m_drive) == BURN_DISC_BLANK ? kOptOk : kOptWriteError;
}

DWORD BurnDevice::SetWriteSpeed(int kilobytesPerSecond) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Remembered even when no drive is held; Grab applies it later.
  m_speed = kilobytesPerSecond;
  if (m_drive) burn_drive_set_speed(m_drive, 0, kilobytesPerSecond);
  return kOptOk;
}

DWORD BurnDevice::Tray(bool open) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (open) {
    // Ejecting needs a held drive, so one is grabbed without loading first. If that fails, Release
    // does nothing and the tray still counts as open.
    if (!m_drive && !IsStdioBurnAddress(m_address)) Grab(false);
    Release(true);
    m_ejected = true;
    // Records which file was ejected, so that EjectedLocked can tell when another one has taken
    // its place.
    m_stdioIdentity = StdioIdentity();
    return kOptOk;
  }
  m_ejected = false;
  // Closing the tray on a different file is a disc change, so the old grab is dropped before the
  // new one.
  if (m_drive && IsStdioBurnAddress(m_address) && StdioIdentity() != m_stdioIdentity) Release(false);
  return Grab(true);
}

}  // namespace platform
