/*
 * Records files into one open session of a disc and closes it with a directory that also lists the
 * files of earlier sessions. OpenSession builds an OpenDiscSession and gives it to the drive. Data
 * then goes in either as a named file (VP_CreateFile, VP_WriteFile, VP_CloseFile) or as a nameless
 * run of blocks (VP_Open, VP_Write, VP_Close), one at a time. Both share the cursor s.next, the
 * first free block, which moves on when a file is closed. CloseSession puts the directory at that
 * cursor, burns the blocks when the drive has a burner, and only then enters the session in the
 * disc's record.
 */
#include "platform/optical/Nodetree.h"

#include "platform/optical/Drive.h"
#include "platform/optical/DriveInternal.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

// Names are compared without regard to case, so "Readme.txt" and "README.TXT" count as the same
// file.
bool HasName(const std::vector<IsoFile>& files, std::u16string_view name) {
  return std::any_of(files.begin(), files.end(), [&](const IsoFile& f) { return EqualsNoCase(f.name, name); });
}

// "NAME~n.EXT" for the first n that no file of the disc has.
std::u16string UniqueName(const OpenDiscSession& s, const std::u16string& name) {
  // The last dot splits the name: "a.tar.gz" becomes "a.tar~1.gz", and a name without a dot gets
  // the number at its end.
  size_t dot = name.rfind(u'.');
  std::u16string stem = dot == std::u16string::npos ? name : name.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot);
  for (int n = 1;; ++n) {
    std::u16string candidate = stem + u"~" + FromUtf8(std::to_string(n)) + ext;
    // Both lists count, because the session's directory will hold the earlier files and the new
    // ones side by side.
    if (!HasName(s.earlier, candidate) && !HasName(s.files, candidate)) return candidate;
  }
}

// A closed file ends on a whole block, as on a disc.
bool PadToBlock(int fd, DWORD endBlock) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  off_t end = static_cast<off_t>(uint64_t(endBlock) * kIsoBlock);
  // Grows the file and does not cut it: an image already at or past endBlock keeps its length. The
  // added bytes read as zeros.
  return st.st_size >= end || ::ftruncate(fd, end) == 0;
}

// Upper bound on the slots touched in a caller's array, however large the count passed in.
constexpr int kMaxLinkSlots = 1024;

void ClearLinks(LINK_BLOCK_INFO* links, int count) {
  if (links && count > 0) std::memset(links, 0, sizeof(LINK_BLOCK_INFO) * static_cast<size_t>(std::min(count, kMaxLinkSlots)));
}

// Hands out pending link extents into the caller's slots, oldest first.
void GiveLinks(OpenDiscSession& s, LINK_BLOCK_INFO* links, int count) {
  // Clearing first leaves the slots that get no extent at zero, while a filled slot starts with 1.
  ClearLinks(links, count);
  if (!links || count <= 0) return;
  size_t n = std::min(s.pendingLinks.size(), static_cast<size_t>(std::min(count, kMaxLinkSlots)));
  for (size_t i = 0; i < n; ++i) links[i] = LINK_BLOCK_INFO{1, s.pendingLinks[i].first, s.pendingLinks[i].second};
  // Extents handed out are dropped, so those that did not fit head the queue for the next call.
  s.pendingLinks.erase(s.pendingLinks.begin(), s.pendingLinks.begin() + static_cast<std::ptrdiff_t>(n));
}

// Writes file bytes at a logical offset of a file laid out from block start,
// skipping its link blocks.
bool WriteLaidOut(int fd, DWORD start, const BlockLayout& layout, uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const BYTE*>(data);
  while (size > 0) {
    uint64_t block = offset / kIsoBlock;
    size_t piece = size;
    if (layout.linked()) {
      // One transfer must stop at the packet's end, because link blocks lie between packets. With
      // 32 data blocks per packet, logical block 40 gives (40 / 32 + 1) * 32 = 64, so the piece
      // ends at byte 131072 of the file at the latest.
      uint64_t packetEnd = (block / layout.data + 1) * layout.data * kIsoBlock;  // logical end of this packet
      piece = static_cast<size_t>(std::min<uint64_t>(size, packetEnd - offset));
    }
    // A write may begin inside a block: offset 5000 is logical block 2, 904 bytes in. The block is
    // mapped through the layout and the remainder added afterwards.
    uint64_t at = (uint64_t(start) + layout.Physical(block)) * kIsoBlock + offset % kIsoBlock;
    if (!WriteImageAt(fd, p, piece, at)) return false;
    p += piece;
    offset += piece;
    size -= piece;
  }
  return true;
}

// The runs of link blocks in front of the file's logical blocks from..to-1.
void AddLinkRuns(OpenDiscSession& s, uint64_t from, uint64_t to) {
  const BlockLayout& l = s.randomLinks;
  if (!l.linked()) return;
  // Logical block 0 is left out, so no run is reported in front of the file itself.
  uint64_t k = std::max<uint64_t>(from, 1);
  // Rounds up to the next packet start. With 32 data blocks per packet, 33 becomes 64 and 32 stays
  // 32.
  k = (k + l.data - 1) / l.data * l.data;
  for (; k < to; k += l.data) {
    // The run is the l.link blocks just before the packet's first data block, kept as first and
    // last block, both included. If randomStart is 1000, Physical(k) is 39 and l.link is 7, it is
    // 1032..1038.
    uint64_t first = s.randomStart + l.Physical(k) - l.link;
    s.pendingLinks.emplace_back(static_cast<DWORD>(first), static_cast<DWORD>(first + l.link - 1));
  }
}

// Copies the boot image into the session's first data blocks after its
// El Torito boot catalog; both become files of the disc.
DWORD PlaceBootImage(OpenDiscSession& s, const char16_t* bootImage) {
  std::string path;
  // A name starting with a slash is taken as a Linux path as it stands; others have to be mapped,
  // and fail as not found when they have no mapping.
  if (bootImage[0] == u'/') path = ToUtf8(bootImage);
  else if (auto p = ToLinuxPath(bootImage)) path = *p;
  else return kOptFileNotFound;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetOpticalLogText("the boot image cannot be opened");
    return kOptFileNotFound;
  }
  struct stat st {};
  // Opening a directory for reading succeeds, so the type has to be checked as well as the size.
  // An empty image is refused too.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      uint64_t(st.st_size) > kIsoMaxFileBytes) {
    ::close(in);
    SetOpticalLogText("the boot image is not a file that fits a disc");
    return kOptFormatNotSupported;
  }
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  // The catalog takes one block and the image starts on the very next one.
  const DWORD catalog = s.next, image = s.next + 1;
  std::u16string name = FromUtf8(path.substr(path.rfind('/') + 1));
  if (!IsValidIsoName(name)) name = u"BOOT.IMG";
  // Only the earlier files are checked, as OpenSession calls this before the new session has any
  // files.
  if (HasName(s.earlier, name)) name = UniqueName(s, name);
  std::u16string catalogName = HasName(s.earlier, u"BOOT.CAT") ? UniqueName(s, u"BOOT.CAT") : u"BOOT.CAT";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // A trial list with both new entries, so the space check counts the directory they will need
  // before a byte is written.
  std::vector<IsoFile> all = s.earlier;
  all.push_back(IsoFile{catalogName, catalog, kIsoBlock, now});
  all.push_back(IsoFile{name, image, bytes, now});
  if (uint64_t(image) + BlocksFor(bytes) + IsoDirectoryBlocks(all) > s.capacity) {
    ::close(in);
    SetOpticalLogText("the boot image does not fit the disc");
    return kOptNotEnoughSpace;
  }
  // Copies in pieces of 1 MiB, so the size of the image does not set the memory needed.
  std::vector<BYTE> buffer(1 << 20);
  uint64_t done = 0;
  while (done < bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - done));
    if (!ReadImageAt(in, buffer.data(), want, done) ||
        !WriteImageAt(s.fd, buffer.data(), want, uint64_t(image) * kIsoBlock + done)) {
      ::close(in);
      return kOptWriteError;
    }
    done += want;
  }
  ::close(in);
  if (DWORD rc = WriteBootCatalog(s.fd, catalog, image)) return rc;
  // The two files are listed and s.next moves only after the copy and the catalog have succeeded;
  // an earlier failure leaves both as they were.
  s.files.push_back(all[all.size() - 2]);
  s.files.push_back(all.back());
  s.next = image + BlocksFor(bytes);
  if (!PadToBlock(s.fd, s.next)) return kOptWriteError;
  // A block other than 0 here makes CloseSession pass the catalog on, so that the session gets its
  // boot record.
  s.bootCatalog = catalog;
  return kOptOk;
}

}  // namespace

// A session still open at destruction is abandoned, not finished: its files get no directory. Call
// CloseSession first to keep them.
CNodetree32::~CNodetree32() { CloseSession(1, 0, 0); }

DWORD CNodetree32::OpenSession(CDrive* writer, int, const char16_t* discName, int, BYTE, BYTE writeMethod, int, int,
                               int, int, const char16_t* tempFolder, int, const char16_t* bootImage, int, void*, void*,
                               BYTE* out) {
  // Lock order here is the library mutex first, then the drive's lock. CloseSession, GetFileCDInfo
  // and GetCurrentMediumType do the same; reversing it in one place could deadlock.
  std::lock_guard<std::mutex> libraryLock(OpticalLibraryMutex());
  if (out) *out = 0;
  if (!IsLiveDrive(writer)) return kOptNoRecorder;
  if (m_drive) return kOptBusy;
  auto* drive = static_cast<CDriveEx*>(writer);  // the library hands out CDriveEx objects only
  if (drive->m_session || drive->m_randomOpen) return kOptBusy;

  SimulatedDrive::Lock lock(drive->m_sim);
  DriveState state;
  DiscInfo disc;
  if (DWORD rc = drive->LoadedDisc(state, disc)) return rc;
  if (!state.writer) return kOptNoRecorder;
  if (state.faults.sessionBusy > 0) {
    // The fault is a countdown kept in the drive state: at 2, two calls fail as not ready and the
    // third goes on.
    --state.faults.sessionBusy;
    drive->WriteState(state);
    return kOptMediumNotReady;
  }
  auto start = disc.NextSessionStart();
  if (!start) return kOptIncompatibleSession;

  auto session = std::make_unique<OpenDiscSession>();
  session->owner = this;
  session->disc = disc.name;
  session->capacity = disc.capacity;
  session->start = *start;
  // The header blocks are left free until CloseSession writes them. A session starting at block 64
  // puts its first data at block 96.
  session->next = *start + kIsoHeaderBlocks;
  session->volumeId = discName ? ToUtf8(discName) : std::string();
  session->packets = state.packets;
  session->randomLinks = state.randomLinks;
  session->sessionAtOnce = writeMethod != 0;
  if (drive->m_burn) {
    // A real disc takes the session in one write when it is burnt: until
    // then its blocks wait in a file of their own (at their disc offsets,
    // sparse), in the job's temporary folder when it has one.
    std::string folder = drive->m_sim.folder();
    if (tempFolder && *tempFolder) {
      // A temporary folder that cannot be mapped or written to is no error; the drive's own folder
      // is used instead.
      if (auto path = ToLinuxPath(tempFolder); path && ::access(path->c_str(), W_OK) == 0) folder = *path;
    }
    // O_TMPFILE makes a file without a name, so it vanishes when its descriptor is closed and
    // needs no deleting.
    session->fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (session->fd < 0) {
      SetOpticalLogText("no room for the session in " + folder);
      return kOptDeviceIoError;
    }
    session->imageBytesAtOpen = 0;
  } else {
    session->fd = ::open(drive->m_sim.ImagePath(disc.name).c_str(), O_RDWR | O_CLOEXEC);
    if (session->fd < 0) return kOptDeviceIoError;
    struct stat st {};
    if (::fstat(session->fd, &st) != 0) return kOptDeviceIoError;
    session->imageBytesAtOpen = st.st_size;
  }
  // Only the last session is read, since its directory lists the files of those before it. This
  // also sets bootCatalog when the disc already boots. A blank disc has nothing to read.
  if (!disc.sessions.empty() &&
      drive->ReadSessionFiles(disc, disc.sessions.back().start, session->earlier, &session->bootCatalog) != kOptOk) {
    SetOpticalLogText("the last session of the disc cannot be read");
    return kOptIncompatibleSession;
  }
  // A disc that boots already keeps its boot image: every session carries
  // its boot record on.
  if (bootImage && *bootImage && session->bootCatalog == 0) {
    // Blocks may have been written by now, so failures from here on go through Abandon.
    if (DWORD rc = PlaceBootImage(*session, bootImage)) {
      session->Abandon();
      return rc;
    }
  }
  // The write calls hold directoryBlocks back from the capacity, so it is refreshed whenever a
  // file is added or renamed.
  session->UpdateDirectoryBlocks();
  if (session->FreeBlocksForNextFile() == 0) {
    session->Abandon();
    return kOptNotEnoughSpace;
  }
  // The drive owns the session from here on. It is handed over last, so a failed open leaves the
  // drive without one. m_lastDrive stays set after closing, for GetCurrentMediumType.
  drive->m_session = std::move(session);
  m_drive = drive;
  m_lastDrive = drive;
  return kOptOk;
}

DWORD CNodetree32::VP_CreateFile(CString& name, int, int, int, int) {
  if (!m_drive || !m_drive->m_session) return kOptInvalidParameter;
  OpenDiscSession& s = *m_drive->m_session;
  if (s.current || s.randomOpen) return kOptInvalidParameter;
  if (!IsValidIsoName(name.str())) return kOptInvalidParameter;
  // A name repeated within this session is an error, but one from an earlier session gives a new
  // name: with A.TXT on the disc the file becomes A~1.TXT, and the caller's name is changed to
  // match.
  if (HasName(s.files, name.str())) return kOptFileExists;
  if (s.FreeBlocksForNextFile() == 0) return kOptNotEnoughSpace;
  std::u16string created = HasName(s.earlier, name.str()) ? UniqueName(s, name.str()) : name.str();
  s.current = IsoFile{created, s.next, 0, static_cast<int64_t>(time(nullptr))};
  s.UpdateDirectoryBlocks();
  name = CString(created);
  return kOptOk;
}

DWORD CNodetree32::VP_WriteFile(const void* data, DWORD size, DWORD* written) {
  if (written) *written = 0;
  if (!m_drive || !m_drive->m_session || !m_drive->m_session->current) return kOptInvalidParameter;
  if (size == 0) return kOptOk;
  if (!data) return kOptInvalidParameter;
  OpenDiscSession& s = *m_drive->m_session;
  IsoFile& f = *s.current;
  if (f.size + size > kIsoMaxFileBytes) return kOptNotEnoughSpace;
  // firstBlock holds the first byte of this write, which may be a block already partly filled;
  // endBlock is one past the last block. Both are disc addresses with link blocks counted in.
  DWORD firstBlock = static_cast<DWORD>(f.start + s.packets.Physical(f.size / kIsoBlock));
  DWORD endBlock = static_cast<DWORD>(f.start + s.packets.SpanBlocks(f.size + size));
  if (uint64_t(endBlock) + s.directoryBlocks > s.capacity) {
    SetOpticalLogText("the disc is full");
    return kOptNotEnoughSpace;
  }
  {
    // The state is read anew for each write, so an opened tray or a changed disc is noticed in the
    // middle of a file.
    SimulatedDrive::Lock lock(m_drive->m_sim);
    DriveState state;
    if (DWORD rc = m_drive->ReadState(state)) return rc;
    if (state.trayOpen || state.loaded != s.disc) return kOptNoDisc;
    // The whole write fails before any byte is stored if its last block reaches the faulty one.
    // With the fault at 100, a write to blocks 98..101 reports 100, and one starting at 105
    // reports 105.
    if (state.faults.writeBlock && endBlock - 1 >= *state.faults.writeBlock) {
      SetOpticalLogText("write failed at block " + std::to_string(std::max(firstBlock, *state.faults.writeBlock)));
      return kOptWriteError;
    }
  }
  if (!WriteLaidOut(s.fd, f.start, s.packets, f.size, data, size)) return kOptWriteError;
  // The size grows only after the transfer succeeded, so after a failure the next write starts at
  // the same offset.
  f.size += size;
  if (written) *written = size;
  return kOptOk;
}

ULONGLONG CNodetree32::VP_GetCurrentFileSize() {
  if (!m_drive || !m_drive->m_session || !m_drive->m_session->current) return 0;
  return m_drive->m_session->current->size;
}

DWORD CNodetree32::VP_CloseFile(const char16_t* finalName) {
  if (!m_drive || !m_drive->m_session || !m_drive->m_session->current) return kOptOk;
  OpenDiscSession& s = *m_drive->m_session;
  IsoFile f = *s.current;
  DWORD rc = kOptOk;
  if (finalName && *finalName && !EqualsNoCase(finalName, f.name)) {
    // A refused new name does not lose the file: it is still closed and listed under the name it
    // was created with, and the return value tells of the refusal.
    if (!IsValidIsoName(finalName)) rc = kOptInvalidParameter;
    else if (HasName(s.files, finalName) || HasName(s.earlier, finalName)) rc = kOptFileExists;
    else f.name = finalName;
  } else if (finalName && *finalName) {
    f.name = finalName;  // a change of case only
  }
  // The end is taken while the file is still current; resetting it first would lose the start and
  // size it is worked out from.
  s.next = s.CurrentEnd();
  if (!PadToBlock(s.fd, s.next)) rc = kOptWriteError;
  s.files.push_back(std::move(f));
  s.current.reset();
  s.UpdateDirectoryBlocks();
  return rc;
}

DWORD CNodetree32::VP_Open(DWORD* startAddress) {
  if (!m_drive || !m_drive->m_session || !startAddress) return kOptInvalidParameter;
  OpenDiscSession& s = *m_drive->m_session;
  if (s.current || s.randomOpen) return kOptInvalidParameter;
  if (s.FreeBlocksForNextFile() == 0) return kOptNotEnoughSpace;
  s.randomOpen = true;
  // Data written this way gets no entry in s.files and so none in the directory; the caller has to
  // keep the start block.
  s.randomStart = s.next;
  s.randomBytes = 0;
  s.pendingLinks.clear();
  *startAddress = s.randomStart;
  return kOptOk;
}

DWORD CNodetree32::VP_Write(const void* data, DWORD size, DWORD* written, LINK_BLOCK_INFO* links, int count) {
  // Cleared before any check, so that a failed call does not leave old extents in the caller's
  // slots.
  ClearLinks(links, count);
  if (written) *written = 0;
  if (!m_drive || !m_drive->m_session || !m_drive->m_session->randomOpen) return kOptInvalidParameter;
  if (size == 0) return kOptOk;
  if (!data) return kOptInvalidParameter;
  OpenDiscSession& s = *m_drive->m_session;
  DWORD firstBlock = static_cast<DWORD>(s.randomStart + s.randomLinks.Physical(s.randomBytes / kIsoBlock));
  DWORD endBlock = static_cast<DWORD>(s.randomStart + s.randomLinks.SpanBlocks(s.randomBytes + size));
  if (uint64_t(endBlock) + s.directoryBlocks > s.capacity) return kOptNotEnoughSpace;
  {
    SimulatedDrive::Lock lock(m_drive->m_sim);
    DriveState state;
    if (DWORD rc = m_drive->ReadState(state)) return rc;
    if (state.trayOpen || state.loaded != s.disc) return kOptNoDisc;
    if (state.faults.writeBlock && endBlock - 1 >= *state.faults.writeBlock) {
      SetOpticalLogText("write failed at block " + std::to_string(std::max(firstBlock, *state.faults.writeBlock)));
      return kOptWriteError;
    }
  }
  if (!WriteLaidOut(s.fd, s.randomStart, s.randomLinks, s.randomBytes, data, size)) return kOptWriteError;
  // Only blocks new to this write are looked at, so no run is reported twice. With 32 data blocks
  // per packet, growing from 32 to 65 blocks gives the runs before 32 and 64; growing on from 65
  // to 96 gives none.
  AddLinkRuns(s, BlocksFor(s.randomBytes), BlocksFor(s.randomBytes + size));
  s.randomBytes += size;
  if (written) *written = size;
  // Runs beyond the caller's slots wait for the next VP_Write or for VP_Close.
  GiveLinks(s, links, count);
  return kOptOk;
}

DWORD CNodetree32::VP_Close(LINK_BLOCK_INFO* links, int count) {
  ClearLinks(links, count);
  if (!m_drive || !m_drive->m_session || !m_drive->m_session->randomOpen) return kOptOk;
  OpenDiscSession& s = *m_drive->m_session;
  // The cursor moves before the links are checked, so the blocks stay used even when the close
  // fails.
  s.next = s.CurrentEnd();
  s.randomOpen = false;
  GiveLinks(s, links, count);
  if (!s.pendingLinks.empty()) {
    // More extents than the caller's slots: the file cannot be read back.
    SetOpticalLogText("link extents left over at close");
    s.pendingLinks.clear();
    return kOptInvalidParameter;
  }
  return PadToBlock(s.fd, s.next) ? kOptOk : kOptWriteError;
}

ULONGLONG CNodetree32::VP_GetCurrentSize() {
  if (!m_drive || !m_drive->m_session) return 0;
  const OpenDiscSession& s = *m_drive->m_session;
  // Closed files count in whole blocks, without the header: start 0 and next 42 give 10 blocks, or
  // 20480 bytes. An open file adds its exact bytes.
  ULONGLONG bytes = ULONGLONG(s.next - s.start - kIsoHeaderBlocks) * kIsoBlock;
  if (s.current) bytes += s.current->size;
  if (s.randomOpen) bytes += s.randomBytes;
  return bytes;
}

DWORD CNodetree32::CloseSession(int abandon, int, int keepOpen) {
  std::lock_guard<std::mutex> libraryLock(OpticalLibraryMutex());
  if (!m_drive) return kOptOk;
  CDriveEx* drive = m_drive;
  // Cleared at once, so a second call, such as the destructor's, finds nothing to do.
  m_drive = nullptr;
  // The library may have ended (and freed the drive) before this object.
  if (!IsLiveDrive(drive) || !drive->m_session || drive->m_session->owner != this) return kOptOk;
  // Taking the session out of the drive frees the drive for a new one on every path below,
  // failures included.
  std::unique_ptr<OpenDiscSession> session = std::move(drive->m_session);
  OpenDiscSession& s = *session;
  if (abandon) {
    s.Abandon();
    return kOptOk;
  }
  // A file left open is kept with what was written so far, under the name it was created with.
  if (s.current) {
    s.next = s.CurrentEnd();
    s.files.push_back(*s.current);
    s.current.reset();
  }
  if (s.randomOpen) {
    s.next = s.CurrentEnd();
    s.randomOpen = false;
  }
  // Earlier files go in front of the new ones, so the newest session's directory alone shows the
  // whole disc.
  std::vector<IsoFile> all = s.earlier;
  all.insert(all.end(), s.files.begin(), s.files.end());
  DWORD dirStart = s.next;
  DWORD end = dirStart + IsoDirectoryBlocks(all);

  SimulatedDrive::Lock lock(drive->m_sim);
  DriveState state;
  DiscInfo disc;
  // The disc may have been changed since OpenSession, so its name and capacity are checked again.
  // Each step below runs only while rc is still kOptOk, and one Abandon serves all failures.
  DWORD rc = drive->LoadedDisc(state, disc);
  if (rc == kOptOk && disc.name != s.disc) rc = kOptNoDisc;
  if (rc == kOptOk && end > disc.capacity) rc = kOptNotEnoughSpace;
  if (rc == kOptOk && state.faults.writeBlock && end - 1 >= *state.faults.writeBlock) {
    SetOpticalLogText("write failed at block " + std::to_string(std::max(dirStart, *state.faults.writeBlock)));
    rc = kOptWriteError;
  }
  if (rc == kOptOk) rc = WriteIsoSession(s.fd, s.start, dirStart, all, s.volumeId, end, s.bootCatalog);
  // With a burner the blocks have so far been only in the temporary file; they can go out now that
  // header and directory are complete.
  if (rc == kOptOk && drive->m_burn) {
    rc = drive->m_burn->WriteSession(s.fd, s.start, end, s.sessionAtOnce, keepOpen != 0);
    if (rc != kOptOk) SetOpticalLogText("burning the session failed: " + BurnDevice::LastMessage());
  }
  if (rc != kOptOk) {
    s.Abandon();
    return rc;
  }
  // Entered only after the session is fully written, so a failed one does not show up on the disc.
  // Start 64 and end 110 are stored as a size of 46 blocks.
  disc.sessions.push_back(DiscSession{s.start, end - s.start});
  // Kept with the disc so that GetFileCDInfo can still report the packet layout once the session
  // is closed.
  disc.packets = s.packets;
  disc.state = keepOpen ? DiscState::Appendable : DiscState::Closed;
  return drive->WriteDisc(disc);
}

DWORD CNodetree32::GetFileCDInfo(CDrive* writer, int, const char16_t* name, DWORD* startBlock, ULONGLONG* size,
                                 BYTE* packetBlocks, BYTE* linkBlocks) {
  if (!name || !*name) return kOptInvalidParameter;
  std::lock_guard<std::mutex> libraryLock(OpticalLibraryMutex());
  if (!IsLiveDrive(writer)) return kOptNoRecorder;
  auto* drive = static_cast<CDriveEx*>(writer);
  std::vector<IsoFile> files;
  BlockLayout layout;
  // While this object's own session is open, its directory is not yet on the disc, so the lists in
  // memory are searched. A file still being written is in neither list and is not found.
  if (drive->m_session && drive->m_session->owner == this) {
    layout = drive->m_session->packets;
    files = drive->m_session->earlier;
    files.insert(files.end(), drive->m_session->files.begin(), drive->m_session->files.end());
  } else {
    SimulatedDrive::Lock lock(drive->m_sim);
    DriveState state;
    DiscInfo disc;
    if (DWORD rc = drive->LoadedDisc(state, disc)) return rc;
    if (disc.sessions.empty()) return kOptFileNotFound;
    layout = disc.packets;
    if (DWORD rc = drive->ReadSessionFiles(disc, disc.sessions.back().start, files)) return rc;
  }
  // The newest file of that name wins.
  auto it = std::find_if(files.rbegin(), files.rend(), [&](const IsoFile& f) { return EqualsNoCase(f.name, name); });
  if (it == files.rend()) return kOptFileNotFound;
  if (startBlock) *startBlock = it->start;
  if (size) *size = it->size;
  // Both counts are 0 for a layout without link blocks.
  if (packetBlocks) *packetBlocks = layout.linked() ? static_cast<BYTE>(layout.data) : 0;
  if (linkBlocks) *linkBlocks = layout.linked() ? static_cast<BYTE>(layout.link) : 0;
  return kOptOk;
}

BYTE CNodetree32::GetCurrentMediumType() {
  std::lock_guard<std::mutex> libraryLock(OpticalLibraryMutex());
  // The drive may be gone since the last session, so it is checked before it is used.
  if (!IsLiveDrive(m_lastDrive)) return kMediumNone;
  SimulatedDrive::Lock lock(m_lastDrive->m_sim);
  DriveState state;
  DiscInfo disc;
  if (m_lastDrive->LoadedDisc(state, disc) != kOptOk) return kMediumNone;
  return MediumTypeCode(disc.medium);
}

}  // namespace platform
