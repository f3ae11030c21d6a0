// The simulated optical drives behind the drive library: which letters are
// optical drives, and the state of one drive and its discs as files in the
// drive's folder, shared by every process of the machine root. A value;
// each operation takes the drive's file lock for its own duration.
//
// platform.ini marks a letter as an optical drive with an "optical" option
// in [drives]; its folder holds the drive and its discs (a relative folder
// lies under the machine root):
//
//   [drives]
//   E=;optical=var/lib/optical/e
//
// A letter with a "burn" option instead is a real drive through libburn
// (BurnDevice.h): "burn=/dev/sr0", or "burn=stdio:<file>" for a pseudo
// drive writing to that file (a relative file lies under the machine root).
// Its folder, when given, keeps only the drive's lock and the sessions
// being written. Drives /dev/sr* the table does not name join with the next
// free letters, in device order, when their capabilities say they are CD
// drives.
//
// The drive folder:
//   drive.ini        [drive] vendor, product, revision, writer (0 for a drive
//                    that cannot write), tray (open/closed), loaded (disc
//                    name or empty), queue (disc names, comma-separated, the
//                    next disc first), locked, speed (last speed set),
//                    need_full_erase, speed_mask, speed_mask_cdrw,
//                    speed_mask_dvdr, speed_mask_dvdrw (the write-speed masks
//                    the drive information reports: general, rewritable CD,
//                    DVD types 1 and 4, DVD types 2, 3 and 6; one bit per
//                    speed; each missing mask is the default media's),
//                    read_speed (the fastest read in kB/s the
//                    capabilities mode page reports; 0: the drive has no
//                    such page; by default 8448),
//                    profiles (medium names, comma-separated: the media
//                    whose speeds the drive's speed report lists; a disc of
//                    any other medium gets an empty report; empty: every
//                    medium);
//                    [faults] write_block (writes reaching this block fail
//                    with 1014), read_block (reads covering it fail with
//                    1003), busy (queries answer 1002 this many times),
//                    session_busy (session openings answer 416 this
//                    many times);
//                    packet_data, packet_link (files of new sessions are
//                    packet-written: after every packet_data blocks of a
//                    file's data, packet_link link blocks; 0 = contiguous),
//                    random_data, random_link (the same for the session's
//                    random-write file, whose writes report each run of link
//                    blocks as an extent), format_reads (disc-information
//                    reads for which a background format of a DVD+RW or
//                    DVD-RAM keeps running)
//   <disc>.disc      [disc] medium (CD-R, CD-RW, DVD+R, DVD+RW, DVD-R,
//                    DVD-RW, DVD-RAM, BD-R, BD-R-RRM, BD-RE), capacity (blocks of 2048
//                    bytes), state (blank, appendable, closed), formatted,
//                    background_format (DVD+RW, DVD-RAM: 0 none, 1
//                    incomplete, 2 running, 3 complete; by default 3 when
//                    formatted), format_reads (reads left while running),
//                    packets (data+link blocks of its packet-written files),
//                    speeds (write speed factors, comma-separated), sessions
//                    (start+blocks of each burned session, comma-separated)
//   <disc>.iso       the disc's blocks from block 0
//
// Disc names are letters, digits, '.', '_' and '-' only.
#pragma once

#include "platform/core/Win32Types.h"

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// BdR records sequentially, BdRRrm randomly; both are write-once.
enum class MediumKind { CdR, CdRw, DvdPlusR, DvdPlusRw, DvdMinusR, DvdMinusRw, BdR, DvdRam, BdRe, BdRRrm };

// "CD-R" .. "DVD-RW", "DVD-RAM", "BD-R", "BD-R-RRM", "BD-RE"; nullopt for any other text (compared without regard to case).
std::optional<MediumKind> ParseMediumKind(std::string_view text);
const char* MediumKindName(MediumKind kind);
BYTE MediumTypeCode(MediumKind kind);
bool IsRewritable(MediumKind kind);
bool IsDvd(MediumKind kind);
// DVD+RW and DVD-RAM format in the background (MMC disc information byte 7).
bool HasBackgroundFormat(MediumKind kind);
// Write speed factors of a new disc of this kind, ascending.
std::vector<BYTE> DefaultWriteSpeeds(MediumKind kind);

enum class DiscState { Blank, Appendable, Closed };

// Background-format status as READ DISC INFORMATION reports it.
enum class BackgroundFormat : BYTE { None = 0, Incomplete = 1, Running = 2, Complete = 3 };

// Where a file's blocks lie: after every `data` blocks, `link` blocks that
// hold no data. data 0 is a contiguous file.
struct BlockLayout {
  DWORD data = 0;
  DWORD link = 0;

  bool linked() const { return data != 0 && link != 0; }
  // Disc block of the file's logical block, from the file's first block.
  uint64_t Physical(uint64_t logical) const { return linked() ? logical + uint64_t(link) * (logical / data) : logical; }
  // Disc blocks from the first to the last that hold the file's data.
  uint64_t SpanBlocks(uint64_t bytes) const {
    uint64_t blocks = (bytes + 2047) / 2048;
    return blocks == 0 ? 0 : Physical(blocks - 1) + 1;
  }
};

struct DiscSession {
  DWORD start = 0;
  DWORD blocks = 0;
};

struct DiscInfo {
  std::string name;
  MediumKind medium = MediumKind::CdR;
  DWORD capacity = 0;                 // blocks
  DiscState state = DiscState::Blank;
  bool formatted = false;
  BackgroundFormat background = BackgroundFormat::None;  // DVD+RW, DVD-RAM only
  DWORD formatReads = 0;              // disc-information reads left while Running
  BlockLayout packets;                // of the disc's packet-written files
  std::vector<BYTE> speeds;           // write speed factors, ascending
  std::vector<DiscSession> sessions;  // burned sessions in disc order
  // Where a sequential real disc takes its next session (the drive's next
  // writable address); nullopt: the rule below.
  std::optional<DWORD> nextWritable;

  // First block after the last session (0 when blank).
  DWORD UsedBlocks() const;
  // Where the next session starts: 32 on a blank disc, else the end of the
  // last session rounded up to 32 blocks; nullopt on a closed disc.
  std::optional<DWORD> NextSessionStart() const;
};

struct DriveFaults {
  std::optional<DWORD> writeBlock;
  std::optional<DWORD> readBlock;
  std::optional<DWORD> changedBlock;
  DWORD busy = 0;
  DWORD sessionBusy = 0;
};

struct DriveState {
  std::string vendor = "KEEPLINE";
  std::string product = "SIMULATED WRITER";
  std::string revision = "1.00";
  bool writer = true;
  bool trayOpen = false;
  bool locked = false;
  bool needFullErase = false;
  BYTE speed = 0;
  BlockLayout packets;                // of files written in new sessions
  BlockLayout randomLinks;            // of the random-write file
  DWORD formatReads = 0;              // a background format runs for this many reads
  std::string loaded;                 // empty: no disc in the drive
  std::vector<std::string> queue;
  DriveFaults faults;
  // Write-speed masks of the drive information: general, rewritable CD,
  // DVD types 1 and 4, DVD types 2, 3 and 6; nullopt: the default media's.
  std::array<std::optional<DWORD>, 4> speedMasks{};
  std::optional<DWORD> readSpeed;     // kB/s; nullopt: the default
  // The media the drive's speed report knows; empty: every medium.
  std::vector<MediumKind> profiles;
};

struct OpticalDriveEntry {
  char16_t letter = 0;                // 'A'..'Z'
  std::string folder;                 // the drive folder
  std::string burn;                   // libburn address of a real drive; empty: simulated
};

// Letters of [drives] in platform.ini with an "optical" or "burn" option,
// then the CD drives of <machine root>/dev the table does not name, in
// letter order. Read afresh on every call.
std::vector<OpticalDriveEntry> OpticalDriveTable();

// The CD drives among the block devices "sr<n>" of devFolder, by number,
// asked through `isCdDrive` (the CDROM_GET_CAPABILITY ioctl by default).
std::vector<std::string> FindCdDevices(const std::string& devFolder,
                                       const std::function<bool(const std::string&)>& isCdDrive = {});
// Replaces the ioctl probe of OpticalDriveTable (an empty one restores it),
// for a machine root whose device list is a fixture.
void SetCdDriveProbe(std::function<bool(const std::string&)> probe);
std::optional<OpticalDriveEntry> FindOpticalDrive(char16_t letter);

bool IsValidDiscName(std::string_view name);

class SimulatedDrive {
 public:
  explicit SimulatedDrive(std::string folder);

  const std::string& folder() const { return m_folder; }
  std::string ImagePath(const std::string& disc) const;

  // Holds the drive's file lock ("drive.lock", flock) while alive. Not
  // re-entrant: a thread holds at most one lock of a drive at a time.
  class Lock {
   public:
    explicit Lock(const SimulatedDrive& drive);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return m_fd >= 0; }

   private:
    int m_fd = -1;
  };

  // Callers hold the lock around these. A missing drive.ini reads as a
  // drive with a closed tray and no disc; a missing disc file answers
  // kOptNoDisc; damaged values answer kOptDeviceIoError.
  DWORD ReadState(DriveState& state) const;
  DWORD WriteState(const DriveState& state) const;
  DWORD ReadDisc(const std::string& name, DiscInfo& disc) const;
  DWORD WriteDisc(const DiscInfo& disc) const;

  // Set-up and control, each under the lock. Answers kOptOk or a code.
  // Creates the drive folder and drive.ini when missing.
  DWORD Create(const DriveState& state = DriveState());
  // A new blank disc (image and state file); speeds default by medium.
  DWORD CreateDisc(const std::string& name, MediumKind medium, DWORD capacityBlocks);
  // Puts the disc into the drive and closes the tray (the previous disc leaves the drive).
  DWORD InsertDisc(const std::string& name);
  DWORD QueueDisc(const std::string& name);
  // "Insert the next disc": the loaded disc leaves, the head of the queue
  // is loaded and the tray closes. kOptNoDisc when the queue is empty.
  DWORD InsertNextDisc();
  DWORD SetTray(bool open);
  DWORD SetFaults(const DriveFaults& faults);

 private:
  std::string m_folder;
};

}  // namespace platform
