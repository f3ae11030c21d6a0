/*
 * Answers the optical drive library's calls for the drives of the table, either from a simulated
 * drive's folder or, for an entry with a libburn address, from a BurnDevice. Most disc queries
 * take the simulated drive's lock, get state and disc through LoadedDisc and fill the caller's
 * record from them. Block reads of a simulated disc use a kept view instead, renewed when the
 * stamps of its files change. Raw writing runs from CreateCD, which empties the disc, through
 * WriteCDEmptySectors to CloseCD. The library functions own the drive objects from the first
 * CDReader_Init to the last CDReader_Deinit, and failures leave their text in one log shared by
 * the drives.
 */
#include "platform/optical/Drive.h"

#include "platform/core/String.h"
#include "platform/optical/DriveInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Guards g_drives and g_initCount. IsLiveDrive and Writers take no lock themselves, so their
// callers must hold this one.
std::mutex g_libraryMutex;
// Inits not yet matched by a deinit; the drives are destroyed when it falls back to zero.
int g_initCount = 0;
// Held by pointer so that the CDrive addresses handed to callers stay the same when CDReader_Init
// adds drives and sorts the vector.
std::vector<std::unique_ptr<CDriveEx>> g_drives;  // by letter

// Separate from the library mutex and held only while the text is copied, so the log can be set
// with a drive's lock held.
std::mutex g_logMutex;
std::string g_logText;

// Bounds one Read or RandomWrite: 65536 blocks of 2048 bytes are 128 MiB.
constexpr DWORD kMaxReadBlocks = 65536;
constexpr BYTE kMaxDriveSpeed = 48;

// Most significant byte first, as MMC records want it: 0x00057E40 becomes 00 05 7E 40.
void PutBe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * (3 - i)));
}

// Bit 0 stands for 1x and bit n for 2n, so the speeds 4, 8 and 16 set bits 2, 4 and 8, which is
// 0x114. An odd speed shares the bit of the even one below it (3 sets bit 1).
DWORD SpeedMask(const std::vector<BYTE>& speeds) {
  DWORD mask = 0;
  for (BYTE s : speeds) {
    int bit = s == 1 ? 0 : s / 2;
    // Speeds from 64 up have no bit in the mask; shifting a 32-bit value by 32 or more would be
    // undefined.
    if (bit < 32) mask |= 1u << bit;
  }
  return mask;
}

// A state other than blank or appendable counts as closed. The erasable flag is added on top, so
// compare the state only after masking.
BYTE StatusByte(const DiscInfo& disc) {
  BYTE status = disc.state == DiscState::Blank      ? kDiscStatusEmpty
                : disc.state == DiscState::Appendable ? kDiscStatusAppendable
                                                      : kDiscStatusClosed;
  if (IsRewritable(disc.medium)) status |= kDiscStatusErasable;
  return status;
}

// Picks the fastest speed not above the request; 0 asks for the fastest. With speeds 4, 8 and 16 a
// request of 10 gives 8, one of 2 gives 4 (the slowest, as nothing fits) and 0 gives 16. Without a
// disc or its speeds the request is only capped at 48.
BYTE EffectiveSpeed(const DiscInfo* disc, BYTE requested) {
  if (!disc || disc->speeds.empty()) return requested == 0 ? kMaxDriveSpeed : std::min(requested, kMaxDriveSpeed);
  if (requested == 0) return disc->speeds.back();
  BYTE best = disc->speeds.front();
  // The last match wins, which is right only because the list is ascending.
  for (BYTE s : disc->speeds)
    if (s <= requested) best = s;
  return best;
}

// The request block lives on this stack, so the callback may use the pointer only until it
// returns. The opcode in cdb[0] tells it which command is meant.
void Notify(OpticalCallback callback, BYTE opcode, BYTE status, DWORD error) {
  if (!callback) return;
  SRB_ExecSCSICmd srb{};
  srb.command = 2;
  srb.status = status;
  srb.cdbLength = 12;
  srb.errorCode = error;
  srb.cdb[0] = opcode;
  callback(&srb);
}

}  // namespace

std::mutex& OpticalLibraryMutex() { return g_libraryMutex; }

// Compares addresses without following them, so a pointer kept from before a deinit can be asked
// about too. The caller holds OpticalLibraryMutex.
bool IsLiveDrive(const CDrive* drive) {
  return drive && std::any_of(g_drives.begin(), g_drives.end(), [&](const auto& d) { return d.get() == drive; });
}

// Replaces the earlier text; GetLogText returns just the latest one.
void SetOpticalLogText(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logText = text;
}

// ---- OpenDiscSession

OpenDiscSession::~OpenDiscSession() {
  // Only closes. Blocks written since the session was opened stay in the image unless Abandon has
  // run, which sets fd to -1 so that nothing is closed twice.
  if (fd >= 0) ::close(fd);
}

// Cuts the image back to its length when the session was opened, dropping what was written since,
// and closes it. A second call finds fd at -1 and does nothing.
void OpenDiscSession::Abandon() {
  if (fd >= 0) {
    if (::ftruncate(fd, imageBytesAtOpen) != 0) {
      // The blocks past the last session are never read as a session; a
      // longer image only costs space.
    }
    ::close(fd);
    fd = -1;
  }
}

// The directory is sized for the files of earlier sessions as well as the new ones and the one
// being written, so this has to run again whenever one of these lists changes.
void OpenDiscSession::UpdateDirectoryBlocks() {
  std::vector<IsoFile> all = earlier;
  all.insert(all.end(), files.begin(), files.end());
  if (current) all.push_back(*current);
  directoryBlocks = IsoDirectoryBlocks(all);
}

// The first block after everything written or in progress. A file being written or a random-access
// file has not moved `next` yet, so its span is worked out from its size so far.
DWORD OpenDiscSession::CurrentEnd() const {
  if (current) return static_cast<DWORD>(current->start + packets.SpanBlocks(current->size));
  if (randomOpen) return static_cast<DWORD>(randomStart + randomLinks.SpanBlocks(randomBytes));
  return next;
}

DWORD OpenDiscSession::FreeBlocksForNextFile() const {
  std::vector<IsoFile> all = earlier;
  all.insert(all.end(), files.begin(), files.end());
  if (current) all.push_back(*current);
  // An empty file with a short name stands for the next one, so that any directory block its
  // record needs is already taken off the answer.
  all.push_back(IsoFile{u"x", 0, 0, 0});
  // Added in 64 bits so that the sum cannot wrap. With a capacity of 1000, an end at 600 and 4
  // directory blocks, 396 are left; a full disc answers 0 rather than a wrapped difference.
  uint64_t used = uint64_t(CurrentEnd()) + IsoDirectoryBlocks(all);
  return used >= capacity ? 0 : static_cast<DWORD>(capacity - used);
}

// ---- CDrive

CDrive::CDrive(char16_t letter, std::string folder, std::string burn)
    : m_sim(std::move(folder)), m_letter(static_cast<char>(letter)) {
  // A non-null m_burn is what the methods below test to choose the real drive. m_sim is built
  // either way, because its lock is taken for real drives too.
  if (!burn.empty()) m_burn = std::make_unique<BurnDevice>(std::move(burn));
}

// The one disc of a real drive: its medium, named so for the session writer.
constexpr const char* kBurnDiscName = "medium";

// For a real drive the state is put together afresh on each call: speed from this object, identity
// and tray from the device. Fields the device does not supply, such as the faults, keep their
// defaults.
DWORD CDrive::ReadState(DriveState& state) const {
  if (!m_burn) return m_sim.ReadState(state);
  state = DriveState();
  state.speed = m_burnSpeed;
  if (DWORD rc = m_burn->Identity(state.vendor, state.product, state.revision, state.writer)) return rc;
  state.trayOpen = m_burn->trayOpen();
  if (!state.trayOpen) state.loaded = kBurnDiscName;  // whether a medium is in: LoadedDisc
  return kOptOk;
}

// A real drive has no state file, so there is nothing to store, and callers need not ask which
// kind of drive they have.
DWORD CDrive::WriteState(const DriveState& state) const {
  if (m_burn) return kOptOk;
  return m_sim.WriteState(state);
}

// For a real drive the changed DiscInfo is simply dropped; the next LoadedDisc describes the
// medium afresh.
DWORD CDrive::WriteDisc(const DiscInfo& disc) const {
  if (m_burn) return kOptOk;
  return m_sim.WriteDisc(disc);
}

// Lists the files of the session starting at block `start`. The ISO reader gets a block-reading
// callback for a real drive and the open image file for a simulated one.
DWORD CDrive::ReadSessionFiles(const DiscInfo& disc, DWORD start, std::vector<IsoFile>& files,
                               DWORD* bootCatalog) const {
  if (m_burn) {
    BurnDevice* device = m_burn.get();
    auto read = [device](void* data, size_t n, uint64_t offset) {
      // The device reads whole blocks only. The offset must therefore lie on a block boundary,
      // while the length is rounded up and the surplus discarded: 100 bytes at offset 34816 read
      // all of block 17 and copy its first 100 bytes.
      if (offset % kIsoBlock != 0) return false;
      std::vector<BYTE> blocks(size_t(BlocksFor(n)) * kIsoBlock);
      if (device->Read(static_cast<DWORD>(offset / kIsoBlock), blocks.data(), BlocksFor(n)) != kOptOk) return false;
      std::memcpy(data, blocks.data(), n);
      return true;
    };
    return ReadIsoSession(read, uint64_t(disc.capacity) * kIsoBlock, start, files, bootCatalog);
  }
  int fd = ::open(m_sim.ImagePath(disc.name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kOptDeviceIoError;
  DWORD rc = ReadIsoSession(fd, start, files, bootCatalog);
  ::close(fd);
  return rc;
}

// Empties a disc: no sessions, blank; a simulated disc's image is cut to nothing.
DWORD CDrive::Erase(DiscInfo& disc, bool formatted) {
  // On a real medium only the sessions and the state of `disc` are brought up to date here; the
  // formatted flag is read from the medium at the next LoadedDisc.
  if (m_burn) {
    if (DWORD rc = m_burn->Blank(formatted)) {
      SetOpticalLogText(BurnDevice::LastMessage());
      return rc;
    }
    disc.sessions.clear();
    disc.state = DiscState::Blank;
    return kOptOk;
  }
  // The image is cut before the record is written, so a failure here leaves the disc's record as
  // it was.
  if (::truncate(m_sim.ImagePath(disc.name).c_str(), 0) != 0) return kOptDeviceIoError;
  disc.sessions.clear();
  disc.state = DiscState::Blank;
  disc.formatted = formatted;
  // A background format and a packet layout belong to the old contents; left in place, they would
  // be taken for those of the empty disc.
  disc.background = BackgroundFormat::None;
  disc.formatReads = 0;
  disc.packets = BlockLayout();
  return m_sim.WriteDisc(disc);
}

CDrive::~CDrive() {
  // A session still open is undone rather than finished: its image goes back to the length it had
  // before.
  if (m_session) m_session->Abandon();
}

// The common first step of the disc methods, called with the simulated drive's lock held. It fills
// `state` and `disc`, or returns kOptNoDisc for an empty drive or an open tray. `state` is already
// filled when kOptNoDisc comes back, and GetWriteSpeed relies on that for the speed.
DWORD CDrive::LoadedDisc(DriveState& state, DiscInfo& disc, bool consumeBusy) const {
  if (m_burn) {
    state = DriveState();
    state.speed = m_burnSpeed;
    if (DWORD rc = m_burn->Identity(state.vendor, state.product, state.revision, state.writer)) return rc;
    BurnMedium medium;
    if (DWORD rc = m_burn->Medium(medium)) return rc;
    state.loaded = kBurnDiscName;
    disc = DiscInfo();
    disc.name = kBurnDiscName;
    disc.medium = medium.medium;
    disc.capacity = medium.capacity;
    disc.state = medium.state;
    disc.formatted = medium.formatted;
    // A real medium is shown here as formatted completely or not at all, never as running or
    // incomplete, so FormatUnit always takes its erasing path for one.
    disc.background =
        HasBackgroundFormat(medium.medium) && medium.formatted ? BackgroundFormat::Complete : BackgroundFormat::None;
    disc.speeds = medium.speeds;
    disc.sessions = medium.sessions;
    disc.nextWritable = medium.nextWritable;
    return kOptOk;
  }
  if (DWORD rc = m_sim.ReadState(state)) return rc;
  // A simulated busy count is used up only by callers that pass consumeBusy; the others look past
  // it. With busy at 2, two such calls answer kOptBusy and the third sees the disc. The lowered
  // count is written back so that it lasts between calls.
  if (consumeBusy && state.faults.busy > 0) {
    --state.faults.busy;
    WriteState(state);
    return kOptBusy;
  }
  if (state.trayOpen || state.loaded.empty()) return kOptNoDisc;
  DWORD rc = m_sim.ReadDisc(state.loaded, disc);
  return rc;
}

// Free blocks of a disc without an open session: room for one more file in
// a new session after the last one.
DWORD CDrive::FreeBlocks(const DiscInfo& disc) const {
  // An open session on this disc knows the blocks it has in progress, which the disc's record does
  // not show yet, so it gives the answer.
  if (m_session && m_session->disc == disc.name) return m_session->FreeBlocksForNextFile();
  auto start = disc.NextSessionStart();
  if (!start) return 0;
  std::vector<IsoFile> files;
  // The directory of a new session also lists the files of the last one, so their number affects
  // the room left. If they cannot be read, the answer is 0 rather than a figure that may be too
  // high.
  if (!disc.sessions.empty() && ReadSessionFiles(disc, disc.sessions.back().start, files) != kOptOk) return 0;
  files.push_back(IsoFile{u"x", 0, 0, 0});
  // Start of the session, its fixed header blocks and its directories, with one made-up entry for
  // the file to come. Summed in 64 bits, as in FreeBlocksForNextFile.
  uint64_t used = uint64_t(*start) + kIsoHeaderBlocks + IsoDirectoryBlocks(files);
  return used >= disc.capacity ? 0 : static_cast<DWORD>(disc.capacity - used);
}

DWORD CDrive::GetFreeBlockCount(DWORD* blocks) {
  if (!blocks) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  *blocks = FreeBlocks(disc);
  return kOptOk;
}

DWORD CDrive::GetDriveInfo(DRIVE_INFO* info) {
  if (!info) return kOptInvalidParameter;
  DriveState state;
  {
    SimulatedDrive::Lock lock(m_sim);
    if (DWORD rc = ReadState(state)) return rc;
  }
  // The lock is already released here; the rest works on the copy in `state`.
  std::memset(info, 0, sizeof *info);
  std::string name = state.vendor + " " + state.product;
  // At most one byte less than the field is copied, so the zero from memset ends the name even
  // when it is cut. The revision is treated the same way.
  std::memcpy(info->name, name.data(), std::min(name.size(), sizeof info->name - 1));
  std::memcpy(info->revision, state.revision.data(), std::min(state.revision.size(), sizeof info->revision - 1));
  info->driveLetter = m_letter;
  // Class 1 is what Writers looks for when it picks the drives for the CDWriter functions.
  info->driveClass = state.writer ? 1 : 10;
  info->modelCode = 1;
  info->canErase = state.writer ? 1 : 0;
  info->driveSetting = m_setting;
  if (state.writer) {
    // A mask set in the drive's state wins over the one derived from the medium's default speeds.
    // The index order is fixed: CD-R, CD-RW, DVD+R, DVD+RW.
    auto mask = [&](size_t i, MediumKind media) { return state.speedMasks[i].value_or(SpeedMask(DefaultWriteSpeeds(media))); };
    info->writeSpeedMask = mask(0, MediumKind::CdR);
    info->cdRwSpeedMask = mask(1, MediumKind::CdRw);
    info->dvdRSpeedMask = mask(2, MediumKind::DvdPlusR);
    info->dvdRwSpeedMask = mask(3, MediumKind::DvdPlusRw);
    info->bdSpeedMask = SpeedMask(DefaultWriteSpeeds(MediumKind::BdRe));
    // The simulated writer has every capability the drive record reports.
    info->capabilityA = info->capabilityB = info->capabilityC = info->capabilityD = 1;
    info->capabilityE = info->capabilityF = info->capabilityG = 1;
  }
  return kOptOk;
}

// Sessions and tracks are counted alike because each session holds one track. The call uses up a
// simulated busy.
DWORD CDrive::GetDiscSessionTrackInfo(DISC_SESSION_TRACK_INFO* info, void*, void*, int* count, int) {
  if (!info) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc, true)) return rc;
  std::memset(info, 0, sizeof *info);
  // Whatever is neither CD-R nor CD-RW is reported in the DVD class, Blu-ray included.
  info->discClass = disc.medium == MediumKind::CdR ? kDiscClassCdR : disc.medium == MediumKind::CdRw ? kDiscClassCdRw : kDiscClassDvd;
  info->usedBlocks = disc.UsedBlocks();
  info->capacityBlocks = disc.capacity;
  info->nextWritable = disc.NextSessionStart().value_or(0);
  info->freeBlocks = FreeBlocks(disc);
  info->sessionCount = static_cast<WORD>(disc.sessions.size());
  info->trackCount = static_cast<WORD>(disc.sessions.size());
  info->mediumType = MediumTypeCode(disc.medium);
  // The table takes kMaxDiscTracks entries at most, while the counts above and *count still give
  // the full number of sessions.
  for (size_t i = 0; i < disc.sessions.size() && i < kMaxDiscTracks; ++i) {
    info->tracks[i].session = static_cast<WORD>(i + 1);
    info->tracks[i].track = static_cast<WORD>(i + 1);
    info->tracks[i].start = disc.sessions[i].start;
    info->tracks[i].blocks = disc.sessions[i].blocks;
    info->tracks[i].mode = 1;  // every simulated session holds one mode-1 data track
    info->tracks[i].flags = kTrackFlagData;
  }
  info->discStatus = StatusByte(disc);
  if (count) *count = static_cast<int>(disc.sessions.size());
  return kOptOk;
}

// Any failure, not just an empty drive, is answered with kMediumNone, since the return value has
// no room for an error code.
BYTE CDrive::GetMediumType(BYTE* type) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  BYTE code = LoadedDisc(state, disc) == kOptOk ? MediumTypeCode(disc.medium) : kMediumNone;
  if (type) *type = code;
  return code;
}

// 16 blocks make one error correction block of a DVD and 32 a fixed packet of a CD-RW. Without a
// readable disc the answer is 32.
BYTE CDrive::GetPacketSizeForKPL() {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (LoadedDisc(state, disc) == kOptOk && IsDvd(disc.medium)) return 16;
  return 32;
}

DWORD CDrive::OpenTray(int open) {
  // Passed on without the simulated drive's lock; BurnDevice has its own mutex.
  if (m_burn) return m_burn->Tray(open != 0);
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  if (DWORD rc = ReadState(state)) return rc;
  // Only the flag changes. The loaded disc stays named in the state, so closing the tray brings
  // the same disc back.
  state.trayOpen = open != 0;
  return WriteState(state);
}

DWORD CDrive::BlockCommand(char letter, bool lockTray) {
  // The letters are compared without regard to case. The casts keep a negative char from being
  // sign-extended into another character.
  if (UpcaseUnit(static_cast<unsigned char>(letter)) != UpcaseUnit(static_cast<unsigned char>(m_letter)))
    return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  if (DWORD rc = ReadState(state)) return rc;
  state.locked = lockTray;
  return WriteState(state);
}

// Just a check that the drive can be locked and its state read. No handle is kept, which is why
// CloseDevice has nothing to undo.
DWORD CDrive::OpenDevice() {
  SimulatedDrive::Lock lock(m_sim);
  if (!lock.held()) return kOptOpenDeviceFailed;
  DriveState state;
  return ReadState(state) == kOptOk ? kOptOk : kOptOpenDeviceFailed;
}

DWORD CDrive::CloseDevice() { return kOptOk; }

DWORD CDrive::SetBlockSize(DWORD blockSize, int) {
  if (blockSize != kIsoBlock) return kOptIllegalRequest;  // data discs have 2048-byte blocks only
  // Read refuses requests whose block size differs from this one.
  m_blockSize = blockSize;
  return kOptOk;
}

// Uses up a simulated busy, so a caller that polls sees the drive become ready after the set
// number of calls.
DWORD CDrive::TestUnitReady(int) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  return LoadedDisc(state, disc, true);
}

CDrive::ReadView::~ReadView() { Drop(); }

// The other fields keep their old values and mean nothing until RefreshReadView fills them again.
void CDrive::ReadView::Drop() {
  if (image >= 0) ::close(image);
  image = -1;
  valid = false;
}

// A missing file is a valid answer, a stamp without `exists`, and can be compared like any other.
// Any other stat error gives nullopt: nothing is known, so no view may be kept on the strength of
// it.
std::optional<CDrive::FileStamp> CDrive::StampOf(const std::string& path) {
  struct stat st {};
  FileStamp stamp;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    return stamp;
  }
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<unsigned long long>(st.st_size);
  // Both times are taken to the nanosecond. The change time also catches a file whose modification
  // time was set back, and the inode one that was replaced by another file.
  stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return stamp;
}

// Parses the drive afresh under its lock. The stamps are taken first, so a
// change after them shows at the next read; answers are not kept when they
// fail, so a drive in trouble is examined on every read as before.
DWORD CDrive::RefreshReadView() {
  // Dropped first, so an error return below leaves no valid view behind.
  m_readView.Drop();
  SimulatedDrive::Lock lock(m_sim);
  auto stateStamp = StampOf(m_sim.folder() + "/drive.ini");
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  std::string discFile = m_sim.folder() + "/" + disc.name + ".disc";
  auto discStamp = StampOf(discFile);
  // Without its image the disc answers an I/O error once the checks of the
  // request have passed; such a view is not kept.
  m_readView.image = ::open(m_sim.ImagePath(disc.name).c_str(), O_RDONLY | O_CLOEXEC);
  // The request checks in Read use these copies, so the faults and the capacity hold until one of
  // the stamps changes.
  m_readView.capacity = disc.capacity;
  m_readView.readFault = state.faults.readBlock;
  m_readView.changedBlock = state.faults.changedBlock;
  m_readView.discFile = std::move(discFile);
  // If one of the three is lacking, the view still serves the read that asked for it, but the next
  // read builds it again, and Drop then closes the image.
  m_readView.valid = stateStamp && discStamp && m_readView.image >= 0;
  if (m_readView.valid) {
    m_readView.state = *stateStamp;
    m_readView.disc = *discStamp;
  }
  return kOptOk;
}

// For a simulated disc, the checks run in this order: read fault, capacity, missing image,
// unwritten area. A request that meets several of these conditions gets the code of the first.
DWORD CDrive::Read(DWORD first, void* buffer, DWORD count, DWORD blockSize, void*, DWORD) {
  if (!buffer || blockSize != m_blockSize || count > kMaxReadBlocks) return kOptInvalidParameter;
  if (count == 0) return kOptOk;
  if (m_burn) {
    DWORD rc = m_burn->Read(first, buffer, count);
    if (rc == kOptMediumError)
      SetOpticalLogText("read of blocks from " + std::to_string(first) + " failed: " + BurnDevice::LastMessage());
    return rc;
  }
  bool current = false;
  if (m_readView.valid) {
    // Two stat calls replace parsing both files on every read, and this path does not take the
    // drive's lock. The state is compared first because it names the loaded disc; discFile means
    // something only while it is unchanged.
    auto stateStamp = StampOf(m_sim.folder() + "/drive.ini");
    current = stateStamp && *stateStamp == m_readView.state;
    if (current) {
      auto discStamp = StampOf(m_readView.discFile);
      current = discStamp && *discStamp == m_readView.disc;
    }
  }
  if (!current) {
    if (DWORD rc = RefreshReadView()) return rc;
  }
  const ReadView& view = m_readView;
  // Written as a difference because first + count could wrap. With the fault at block 105, a read
  // of 8 blocks from 100 fails (5 < 8), while one of 5 blocks ends just before it and passes.
  if (view.readFault && *view.readFault >= first && *view.readFault - first < count) {
    SetOpticalLogText("read of block " + std::to_string(*view.readFault) + " failed");
    return kOptMediumError;
  }
  // The sum is formed in 64 bits, so a start near the top of the DWORD range cannot wrap round to
  // a small number and pass.
  if (uint64_t(first) + count > view.capacity) return kOptIllegalRequest;
  if (view.image < 0) return kOptDeviceIoError;
  // The image can be shorter than the disc's capacity; blocks within the capacity but beyond the
  // image are unwritten and answer an illegal request.
  if (!ReadImageAt(view.image, buffer, size_t(count) * kIsoBlock, uint64_t(first) * kIsoBlock)) {
    SetOpticalLogText("read past the written area at block " + std::to_string(first));
    return kOptIllegalRequest;
  }
  if (view.changedBlock && *view.changedBlock >= first && *view.changedBlock - first < count) {
    // The read still succeeds, but the first byte of the block is inverted (0x41 becomes 0xBE).
    // This simulates data that changed without the drive noticing.
    static_cast<BYTE*>(buffer)[size_t(*view.changedBlock - first) * kIsoBlock] ^= 0xFF;
  }
  return kOptOk;
}

// Builds the MMC disc information record. On a simulated disc with a running background format the
// call also changes the disc, see below.
DWORD CDrive::ReadDiscInfo(MMC_DISC_INFO* info) {
  if (!info) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  std::memset(info, 0, sizeof *info);
  // The length field does not count its own two bytes.
  info->length[1] = sizeof *info - 2;
  BYTE status = StatusByte(disc);
  BYTE lastSessionState = disc.state == DiscState::Closed ? 3 : 0;
  // The state of the last session sits in bits 2 and 3, above the disc state; for a closed disc 3
  // << 2 adds 12.
  info->status = static_cast<BYTE>((status & (kDiscStatusMask | kDiscStatusErasable)) | (lastSessionState << 2));
  BYTE tracks = static_cast<BYTE>(disc.sessions.size());
  // An open disc counts the empty track that a next session would fill: two sessions give 3 while
  // appendable and 2 once closed. A blank disc gives 1, and the maximum below keeps a closed disc
  // without sessions from giving 0.
  BYTE nextTrack = disc.state == DiscState::Closed ? tracks : static_cast<BYTE>(tracks + 1);
  info->firstTrack = 1;
  info->sessionsLsb = std::max<BYTE>(1, nextTrack);
  info->firstTrackLastSession = std::max<BYTE>(1, nextTrack);
  info->lastTrackLastSession = std::max<BYTE>(1, nextTrack);
  if (HasBackgroundFormat(disc.medium)) {
    // A running background format advances with every read of this record.
    if (disc.background == BackgroundFormat::Running) {
      // With formatReads at 2, two reads count down to 0 and still report the format as running;
      // the third turns it complete. The disc is written back each time so that the count goes on
      // across calls.
      if (disc.formatReads == 0) {
        disc.background = BackgroundFormat::Complete;
        disc.formatted = true;
      } else {
        --disc.formatReads;
      }
      if (DWORD rc = WriteDisc(disc)) return rc;
    }
    info->flags = static_cast<BYTE>(disc.background);
  } else {
    info->flags = (disc.formatted && IsDvd(disc.medium) && IsRewritable(disc.medium)) ? 3 : 0;
  }
  PutBe32(info->lastLeadIn, disc.NextSessionStart().value_or(0));
  PutBe32(info->lastLeadOut, disc.capacity);
  return kOptOk;
}

// Tracks 1 to n are the recorded sessions, and n + 1 is the empty track ahead, present unless the
// disc is closed. With two sessions on an appendable disc, 1 and 2 give their extents, 3 the free
// area, and 4 is refused.
DWORD CDrive::ReadTrackInfo(int track, MMC_TRACK_INFO* info) {
  if (!info || track < 1) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  size_t n = disc.sessions.size();
  bool invisible = static_cast<size_t>(track) == n + 1 && disc.state != DiscState::Closed;
  if (static_cast<size_t>(track) > n && !invisible) return kOptIllegalRequest;
  std::memset(info, 0, sizeof *info);
  info->length[1] = sizeof *info - 2;
  info->trackLsb = static_cast<BYTE>(track);
  info->sessionLsb = static_cast<BYTE>(track);
  bool packet = disc.formatted && disc.medium == MediumKind::CdRw;
  info->trackMode = packet ? 7 : 4;
  // The low bits give data mode 1, 0x30 marks fixed packets and 0x40 a blank track, so the empty
  // track of a formatted CD-RW reads 0x71.
  info->dataMode = static_cast<BYTE>(1 | (packet ? 0x30 : 0) | (invisible ? 0x40 : 0));
  if (invisible) {
    DWORD start = *disc.NextSessionStart();
    info->validFlags = 1;
    PutBe32(info->start, start);
    PutBe32(info->nextWritable, start);
    PutBe32(info->freeBlocks, FreeBlocks(disc));
    // A start at or past the capacity gives size 0 instead of a wrapped difference.
    PutBe32(info->size, disc.capacity > start ? disc.capacity - start : 0);
  } else {
    PutBe32(info->start, disc.sessions[track - 1].start);
    PutBe32(info->size, disc.sessions[track - 1].blocks);
  }
  if (packet) PutBe32(info->packetSize, 32);
  return kOptOk;
}

DWORD CDrive::ReadFormatCapacity(FORMAT_CAPACITY_DATA* data, DWORD length) {
  // 12 bytes hold the list header and the current capacity; a shorter buffer is refused.
  if (!data || length < 12) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  FORMAT_CAPACITY_DATA out{};
  // Two descriptors of 8 bytes follow the header: the current capacity and one that can be
  // formatted.
  out.listLength = 16;
  PutBe32(out.currentBlocks, disc.capacity);
  out.currentType = disc.formatted ? 2 : 1;
  out.currentBlockLength[1] = 0x08;  // 2048
  PutBe32(out.descriptors[0].blocks, disc.capacity);
  // The format type takes the upper six bits of its byte, so 0x26 is stored as 0x98.
  out.descriptors[0].formatType = disc.medium == MediumKind::DvdPlusRw ? (0x26 << 2) : 0;
  out.descriptors[0].parameter[1] = 0x08;
  // Built in a local record first, so a short buffer gets the leading part and nothing is written
  // past its length.
  std::memcpy(data, &out, std::min<size_t>(length, sizeof out));
  return kOptOk;
}

DWORD CDrive::GetDiscTocInfo(DISC_TOC_INFO* toc) {
  if (!toc) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc, true)) return rc;
  std::memset(toc, 0, sizeof *toc);
  toc->discStatus = StatusByte(disc);
  toc->firstTrack = 1;
  // At least 1 even on a blank disc, so the track range from firstTrack is never empty;
  // sessionCount shows that nothing is recorded.
  toc->lastTrack = static_cast<BYTE>(std::max<size_t>(1, disc.sessions.size()));
  toc->sessionCount = static_cast<BYTE>(disc.sessions.size());
  for (size_t i = 0; i < disc.sessions.size() && i < 10; ++i) {
    toc->entries[i].session = static_cast<BYTE>(i + 1);
    toc->entries[i].track = static_cast<BYTE>(i + 1);
    toc->entries[i].start = disc.sessions[i].start;
  }
  DWORD used = disc.UsedBlocks();
  // Limited to the capacity so that a disc recorded beyond it shows 0 free blocks instead of a
  // wrapped number.
  toc->freeBlocks = disc.capacity - std::min(used, disc.capacity);
  toc->usedBlocks = used;
  toc->mediumType = MediumTypeCode(disc.medium);
  return kOptOk;
}

DWORD CDrive::GetDiscStatus(WORD* status, int* rewritable) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  if (status) *status = StatusByte(disc);
  // Set for CD-RW alone. Other rewritable media show it only through the erasable flag of the
  // status.
  if (rewritable) *rewritable = disc.medium == MediumKind::CdRw ? 1 : 0;
  return kOptOk;
}

DWORD CDrive::Blank(int, DWORD, BYTE, BYTE, OpticalCallback callback) {
  constexpr BYTE kBlankOpcode = 0xA1;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  // Each check runs only if those before it passed, and the code reaches a single end. A refusal
  // for lack of a disc therefore also gets its log text and its callback.
  DWORD rc = LoadedDisc(state, disc);
  // An open session has its own descriptor on the image and counts on its length; erasing under it
  // would pull both apart.
  if (rc == kOptOk && m_session) rc = kOptBusy;
  if (rc == kOptOk && (!state.writer || !IsRewritable(disc.medium))) rc = kOptIllegalRequest;
  if (rc == kOptOk) rc = Erase(disc, false);
  if (rc != kOptOk) SetOpticalLogText("blank refused (" + std::to_string(rc) + ")");
  Notify(callback, kBlankOpcode, rc == kOptOk ? kSrbComplete : kSrbError, rc);
  return rc;
}

DWORD CDrive::FormatUnit(MMC_WRITE_MODE_PAGE_INFO*, BYTE, int, int, int, const BYTE* parameterList, DWORD length,
                         OpticalCallback callback) {
  constexpr BYTE kFormatOpcode = 4;
  // Refused before anything starts, so the callback is not called. Later failures are reported to
  // it.
  if (length > 0 && !parameterList) return kOptInvalidParameter;
  DWORD rc;
  {
    SimulatedDrive::Lock lock(m_sim);
    DriveState state;
    DiscInfo disc;
    rc = LoadedDisc(state, disc);
    if (rc == kOptOk && m_session) rc = kOptBusy;
    if (rc == kOptOk && (!state.writer || !IsRewritable(disc.medium))) rc = kOptIllegalRequest;
    if (rc == kOptOk && HasBackgroundFormat(disc.medium)) {
      // A format already running is not sent again; an incomplete one is
      // resumed (restart bit, byte 11 bit 0 of the list) and keeps the data.
      const bool restart = length >= 12 && (parameterList[11] & 1) != 0;
      if (disc.background == BackgroundFormat::Running) {
        rc = kOptBusy;
      } else if (!(restart && disc.background == BackgroundFormat::Incomplete)) {
        rc = Erase(disc, m_burn != nullptr);  // a real medium is formatted by the drive
      }
      if (rc == kOptOk) {
        // The count is copied from the drive to the disc, where ReadDiscInfo runs it down. A drive
        // with a count of 0 completes the format at once. A resumed format comes here without
        // Erase, so its sessions are kept.
        disc.formatReads = state.formatReads;
        disc.background = state.formatReads > 0 ? BackgroundFormat::Running : BackgroundFormat::Complete;
        disc.formatted = disc.background == BackgroundFormat::Complete;
        rc = WriteDisc(disc);
      }
    } else if (rc == kOptOk) {
      // Media without a background format are emptied and marked formatted in one step.
      rc = Erase(disc, true);
    }
  }
  if (rc != kOptOk) {
    SetOpticalLogText("format refused (" + std::to_string(rc) + ")");
    Notify(callback, kFormatOpcode, kSrbError, rc);
    return rc;
  }
  // Both notices go out after the lock is released, so the callback may call the drive again.
  // Complete refers to the command; a background format may still be running and is followed
  // through ReadDiscInfo.
  Notify(callback, kFormatOpcode, kSrbPending, 0);
  Notify(callback, kFormatOpcode, kSrbComplete, 0);
  return kOptOk;
}

int CDrive::NeedFullEraseForKPL() {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  // A state that cannot be read counts as no need for a full erase.
  return ReadState(state) == kOptOk && state.needFullErase ? 1 : 0;
}

// Switching test mode off is accepted, as it is never on; switching it on is refused.
DWORD CDrive::ModeSelectTestMode(int on) { return on ? kOptIllegalRequest : kOptOk; }

DWORD CDrive::ModeSensePage(BYTE page, BYTE* buffer, DWORD length) {
  if (!buffer) return kOptInvalidParameter;
  if (page != kModePageCapabilities) return kOptIllegalRequest;
  DriveState state;
  {
    SimulatedDrive::Lock lock(m_sim);
    if (DWORD rc = ReadState(state)) return rc;
  }
  // The default of 8448 is 48 times 176, a 48x CD drive. A stored speed of 0 makes the drive
  // refuse the page.
  DWORD speed = state.readSpeed.value_or(8448);
  if (speed == 0) return kOptIllegalRequest;
  std::array<BYTE, kCapabilitiesPageBytes> data{};
  data[0] = kModePageCapabilities;
  data[1] = static_cast<BYTE>(kCapabilitiesPageBytes - 2);
  data[2] = kCapabilityReadsCdR | kCapabilityReadsCdRw | kCapabilityReadsDvd;
  data[3] = state.writer ? 0x03 : 0x00;  // writes CD-R and CD-RW
  // High byte first: 8448 is 0x2100 and is stored as 0x21, 0x00. The same value goes into bytes 14
  // and 15, so both speed fields agree.
  data[8] = static_cast<BYTE>(speed >> 8);
  data[9] = static_cast<BYTE>(speed);
  data[14] = data[8];
  data[15] = data[9];
  std::memcpy(buffer, data.data(), std::min<DWORD>(length, kCapabilitiesPageBytes));
  return kOptOk;
}

DWORD CDrive::GetMaxWriteSpeed(int, BYTE* speed) {
  BYTE current = 0;
  return GetWriteSpeed(speed, &current);
}

DWORD CDrive::GetWriteSpeed(BYTE* maximum, BYTE* current) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  DWORD rc = LoadedDisc(state, disc);
  // An empty drive is no error here: the maximum is then 48 and the current speed the request
  // capped at that. Other failures are passed on.
  if (rc != kOptOk && rc != kOptNoDisc) return rc;
  const DiscInfo* d = rc == kOptOk ? &disc : nullptr;
  if (maximum) *maximum = d && !d->speeds.empty() ? d->speeds.back() : kMaxDriveSpeed;
  if (current) *current = EffectiveSpeed(d, state.speed);
  return kOptOk;
}

DWORD CDrive::SetWriteSpeed(BYTE speed) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  if (DWORD rc = ReadState(state)) return rc;
  state.speed = speed;
  if (m_burn) {
    // The drive takes its speeds in 1000 bytes per second; 0 is its fastest.
    DiscInfo disc;
    // One speed step is 1385 for DVD and 176 for CD, so 8x gives 11080 on a DVD and 1408 on a CD.
    // Without a readable disc the CD step is used.
    DWORD unit = LoadedDisc(state, disc) == kOptOk && IsDvd(disc.medium) ? 1385 : 176;
    // Kept in this object because a real drive has no state file; ReadState and LoadedDisc put it
    // into the state they build.
    m_burnSpeed = speed;
    return m_burn->SetWriteSpeed(static_cast<int>(speed * unit));
  }
  return WriteState(state);
}

DWORD CDrive::GetAllWriteSpeeds(DWORD* speeds, int count, BYTE* mediumType) {
  if (!speeds || count <= 0) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  // Zeroed first because callers find the end of the list by its first 0.
  std::fill(speeds, speeds + count, 0);
  DWORD unit = IsDvd(disc.medium) ? 1385 : 176;
  // A drive reports speeds only for the media of its profile list; callers
  // then fall back to the speed masks.
  const bool known = state.profiles.empty() ||
                     std::find(state.profiles.begin(), state.profiles.end(), disc.medium) != state.profiles.end();
  int n = 0;
  // Fastest first, and always one entry short of `count` so that the closing 0 stays. Speeds 4, 8
  // and 16 on a CD with count 3 give 2816, 1408, 0.
  for (auto it = disc.speeds.rbegin(); known && it != disc.speeds.rend() && n < count - 1; ++it) speeds[n++] = *it * unit;
  if (mediumType) *mediumType = MediumTypeCode(disc.medium);
  return kOptOk;
}

DWORD CDrive::GetCLVRecSpeed(BYTE* lowest, BYTE* highest) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  // Without speeds, front and back below would have nothing to refer to.
  if (disc.speeds.empty()) return kOptIllegalRequest;
  if (lowest) *lowest = disc.speeds.front();
  if (highest) *highest = disc.speeds.back();
  return kOptOk;
}

DWORD CDrive::BurnProofForKPL(int* supported) {
  if (supported) *supported = 1;
  return kOptOk;
}

// Only checks the disc and sets the flag RandomWrite asks for; no file is opened. An open session
// keeps it out, since both would write to the same image.
DWORD CDrive::RandomOpen(BYTE, void*) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  if (!state.writer || !IsRewritable(disc.medium)) return kOptWrongWritingMethod;
  if (m_session) return kOptBusy;
  m_randomOpen = true;
  return kOptOk;
}

DWORD CDrive::RandomWrite(DWORD block, const void* buffer, DWORD count, DWORD blockSize, int, void*) {
  if (!m_randomOpen || !buffer || blockSize != kIsoBlock || count > kMaxReadBlocks) return kOptInvalidParameter;
  // Settled here because WriteBlocks cannot take an empty write.
  if (count == 0) return kOptOk;
  return WriteBlocks(block, buffer, size_t(count) * kIsoBlock);
}

DWORD CDrive::RandomClose() {
  m_randomOpen = false;
  return kOptOk;
}

// Writes over existing blocks. The conditions are checked under the lock, the data is written
// after it is released.
DWORD CDrive::WriteBlocks(DWORD block, const void* data, size_t bytes) {
  std::string image;
  {
    SimulatedDrive::Lock lock(m_sim);
    DriveState state;
    DiscInfo disc;
    if (DWORD rc = LoadedDisc(state, disc)) return rc;
    // `bytes` must not be 0: the last block would then come out before the first. A partial block
    // counts as a whole one.
    DWORD last = block + BlocksFor(bytes) - 1;
    if (uint64_t(block) + BlocksFor(bytes) > disc.capacity) return kOptIllegalRequest;
    // Unlike the read fault, this one hits every write that reaches the block or lies beyond it.
    // With the fault at 500, blocks 490 to 499 can be written; 8 blocks from 496 fail and are
    // logged at 500, a write at 600 is logged at 600.
    if (state.faults.writeBlock && last >= *state.faults.writeBlock) {
      SetOpticalLogText("write failed at block " + std::to_string(std::max(block, *state.faults.writeBlock)));
      return kOptWriteError;
    }
    image = m_sim.ImagePath(disc.name);
  }
  if (m_burn) {
    if (bytes % kIsoBlock != 0) return kOptInvalidParameter;
    DWORD rc = m_burn->WriteInPlace(block, data, BlocksFor(bytes));
    if (rc != kOptOk)
      SetOpticalLogText("write failed at block " + std::to_string(block) + ": " + BurnDevice::LastMessage());
    return rc;
  }
  // Opened without O_CREAT: a missing image is an error and is not made up here.
  int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return kOptDeviceIoError;
  const bool written = WriteImageAt(fd, data, bytes, uint64_t(block) * kIsoBlock);
  ::close(fd);
  return written ? kOptOk : kOptWriteError;
}

// ---- CDriveEx

CDriveEx::~CDriveEx() = default;

DWORD CDriveEx::GetFreeSpaceForKPL(ULONGLONG& bytes) {
  DWORD blocks = 0;
  if (DWORD rc = GetFreeBlockCount(&blocks)) return rc;
  // Widened before multiplying, since the bytes of a DVD do not fit in 32 bits.
  bytes = ULONGLONG(blocks) * kIsoBlock;
  return kOptOk;
}

// Starts the raw sequence: the disc is emptied but keeps its formatted flag, and writing begins at
// block 0. m_rawOpen is set only after the erase went well, and the later steps refuse to run
// without it.
DWORD CDriveEx::CreateCD(int, BYTE, int, int, DWORD sectors, int, int, void*, void*, void*, void*, int, int) {
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc)) return rc;
  if (!state.writer || !IsRewritable(disc.medium)) return kOptWrongWritingMethod;
  if (m_session || m_rawOpen) return kOptBusy;
  if (sectors > disc.capacity) return kOptNotEnoughSpace;
  if (DWORD rc = Erase(disc, disc.formatted)) return rc;
  m_rawOpen = true;
  m_rawNext = 0;
  return kOptOk;
}

// Only checks that CreateCD came first and that the block size fits; CreateTrack does the same.
DWORD CDriveEx::CreateSession(int, int, DWORD blockSize, int, int, int, int, int, void*, void*, void*, int, void*, int,
                              void*, int, int) {
  return m_rawOpen && blockSize == kIsoBlock ? kOptOk : kOptInvalidParameter;
}

DWORD CDriveEx::CreateTrack(int, int, DWORD blockSize, int, int, int, int, int, void*, void*, void*, int, int) {
  return m_rawOpen && blockSize == kIsoBlock ? kOptOk : kOptInvalidParameter;
}

// Writes zero blocks at m_rawNext, not at the position passed in; the buffer is only checked for
// null and its contents are not used.
DWORD CDriveEx::WriteCDEmptySectors(void* buffer, DWORD, DWORD count, DWORD blockSize, int) {
  if (!m_rawOpen) return kOptInvalidParameter;
  if (!buffer || blockSize != kIsoBlock) return kOptInvalidParameter;
  if (count == 0) return kOptOk;
  std::string image;
  {
    SimulatedDrive::Lock lock(m_sim);
    DriveState state;
    DiscInfo disc;
    if (DWORD rc = LoadedDisc(state, disc)) return rc;
    if (!IsRewritable(disc.medium)) return kOptWrongWritingMethod;
    // Checked against what earlier calls have written, because CreateCD compared only the
    // announced total.
    if (uint64_t(m_rawNext) + count > disc.capacity) return kOptNotEnoughSpace;
    if (state.faults.writeBlock && m_rawNext + count - 1 >= *state.faults.writeBlock) {
      SetOpticalLogText("write failed at block " + std::to_string(std::max(m_rawNext, *state.faults.writeBlock)));
      return kOptWriteError;
    }
    image = m_sim.ImagePath(disc.name);
  }
  if (m_burn) {
    // One zero buffer of at most 512 blocks (1 MiB) serves all rounds: 1200 blocks go out as 512,
    // 512 and 176.
    std::vector<BYTE> zero(size_t(std::min<DWORD>(count, 512)) * kIsoBlock, 0);
    for (DWORD done = 0; done < count;) {
      DWORD n = std::min<DWORD>(count - done, 512);
      if (DWORD rc = m_burn->WriteInPlace(m_rawNext + done, zero.data(), n)) return rc;
      done += n;
    }
    // Moved on only after all the blocks are out, so a failed call leaves the position where it
    // was and can be repeated.
    m_rawNext += count;
    return kOptOk;
  }
  // The image was emptied by CreateCD: growing it gives zero blocks.
  struct stat st {};
  uint64_t end = (uint64_t(m_rawNext) + count) * kIsoBlock;
  if (::stat(image.c_str(), &st) != 0) return kOptDeviceIoError;
  // The file is only ever made longer here; an image already reaching the end is left alone.
  if (static_cast<uint64_t>(st.st_size) < end && ::truncate(image.c_str(), static_cast<off_t>(end)) != 0)
    return kOptWriteError;
  m_rawNext += count;
  return kOptOk;
}

DWORD CDriveEx::CloseTrack() { return m_rawOpen ? kOptOk : kOptInvalidParameter; }

DWORD CDriveEx::CloseSession() { return m_rawOpen ? kOptOk : kOptInvalidParameter; }

DWORD CDriveEx::CloseSession(BYTE mode, int closeDisc, void*) {
  if (mode < 1 || mode > 3) return kOptInvalidParameter;
  SimulatedDrive::Lock lock(m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = LoadedDisc(state, disc, true)) return rc;
  // A blank disc has nothing to close and a closed one cannot be closed again.
  if (disc.state != DiscState::Appendable) return kOptIllegalRequest;
  // Every simulated session is complete once burnt; only closing the disc changes it.
  if (!closeDisc) return kOptOk;
  if (m_burn) {
    DWORD rc = m_burn->CloseDisc();
    if (rc != kOptOk) SetOpticalLogText("closing the disc failed: " + BurnDevice::LastMessage());
    return rc;
  }
  disc.state = DiscState::Closed;
  return WriteDisc(disc);
}

DWORD CDriveEx::CloseCD() {
  if (!m_rawOpen) return kOptInvalidParameter;
  // Only ends the sequence. No session is recorded, so the zeroed disc still counts as blank.
  m_rawOpen = false;
  return kOptOk;
}

// ---- library functions

DWORD CDReader_Init(DWORD, const char*) {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  ++g_initCount;
  // Drives configured since the last init join; objects already handed out stay.
  for (const auto& entry : OpticalDriveTable()) {
    // Drives are recognised by letter alone: an entry whose folder or address changed under a
    // known letter keeps its old object until the last deinit.
    bool known = std::any_of(g_drives.begin(), g_drives.end(),
                             [&](const auto& d) { return d->GetDriveLetter() == static_cast<char>(entry.letter); });
    if (!known) g_drives.push_back(std::make_unique<CDriveEx>(entry.letter, entry.folder, entry.burn));
  }
  // An added drive can shift the indexes of those after it, so an index is good only until the
  // next init, while pointers stay valid.
  std::sort(g_drives.begin(), g_drives.end(),
            [](const auto& a, const auto& b) { return a->GetDriveLetter() < b->GetDriveLetter(); });
  return kOptOk;
}

DWORD CDReader_Deinit() {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  // A deinit too many is ignored rather than taking the count below zero.
  if (g_initCount == 0) return kOptOk;
  // The last deinit destroys the drives: open sessions are abandoned and every pointer handed out
  // becomes invalid.
  if (--g_initCount == 0) g_drives.clear();
  return kOptOk;
}

int CDReader_GetNumDevices() {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  return static_cast<int>(g_drives.size());
}

// The library keeps ownership; the pointer is valid until the last deinit.
CDrive* CDReader_GetDrive(int index) {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  if (index < 0 || static_cast<size_t>(index) >= g_drives.size()) return nullptr;
  return g_drives[static_cast<size_t>(index)].get();
}

namespace {

// Asks each drive anew, so a drive that cannot be read just now is left out and the indexes of the
// others can shift between calls.
std::vector<CDrive*> Writers() {
  std::vector<CDrive*> out;
  for (const auto& d : g_drives) {
    DRIVE_INFO info{};
    if (d->GetDriveInfo(&info) == kOptOk && info.driveClass == 1) out.push_back(d.get());
  }
  return out;
}

}  // namespace

int CDWriter_GetNumDevices() {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  return static_cast<int>(Writers().size());
}

// The index counts writers only: with a reader D and writers E and F, index 0 is E.
CDrive* CDWriter_GetDrive(int index) {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  auto writers = Writers();
  if (index < 0 || static_cast<size_t>(index) >= writers.size()) return nullptr;
  return writers[static_cast<size_t>(index)];
}

DWORD GetErrorCode(const SRB_ExecSCSICmd* request, const DRIVE_INFO*, int, int) {
  if (!request || request->status != kSrbError) return 0;
  // An error without a code of its own becomes 1000, because 0 means that there was no error.
  return request->errorCode ? request->errorCode : 1000;
}

DWORD GetLogText(char* buffer, int size) {
  if (!buffer || size <= 0) return kOptInvalidParameter;
  std::lock_guard<std::mutex> lock(g_logMutex);
  // Leaves room for the closing zero: a log of "abcdef" and a size of 4 give "abc".
  size_t n = std::min(g_logText.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, g_logText.data(), n);
  buffer[n] = '\0';
  return kOptOk;
}

// Shares its count with CDReader_Init, so the drives live until both kinds of init have been
// matched by a deinit.
DWORD CDWriterEx_Init(DWORD flags, DWORD) { return CDReader_Init(flags, nullptr); }

DWORD CDWriterEx_Deinit() { return CDReader_Deinit(); }

}  // namespace platform
