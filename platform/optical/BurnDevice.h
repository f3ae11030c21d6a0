// A real optical drive through libburn: a writer such as /dev/sr0, or a
// libburn "stdio:<file>" pseudo drive that writes to a file as a writer
// would. The drive library's objects stand on it for drives of the table
// with a libburn address; the simulated drive stays for everything else.
//
// The disc's sessions: on write-once and sequential media (CD-R, CD-RW,
// DVD-R, DVD-RW sequential, DVD+R, BD-R) the drive's table of contents; on
// overwritable media (DVD+RW, DVD-RAM, BD-RE, DVD-RW restricted overwrite,
// stdio files) the chain of ISO 9660 sessions from block 32 on, each found
// from the one before by its size, as the session writer lays them out.
// A stdio pseudo drive holds a DVD+RW, formatted; its capacity is the size
// of its file when that is not empty (a new "disc" is a file of that size),
// else the room of the file system.
//
// Threading: one object serves one caller at a time (its own mutex); the
// library of libburn is started with the first object and ended with the
// last. libburn runs its writes on threads of its own, joined before a call
// returns.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/optical/SimulatedDrive.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace burn {
struct burn_drive;
struct burn_drive_info;
}  // namespace burn

namespace platform {

struct BurnMedium {
  MediumKind medium = MediumKind::CdR;
  bool overwritable = false;
  DWORD capacity = 0;  // blocks of 2048 bytes
  DiscState state = DiscState::Blank;
  bool formatted = false;
  std::vector<DiscSession> sessions;
  std::optional<DWORD> nextWritable;  // where a new session starts; nullopt: none can
  std::vector<BYTE> speeds;           // write speed factors, ascending
};

class BurnDevice {
 public:
  explicit BurnDevice(std::string address);
  ~BurnDevice();
  BurnDevice(const BurnDevice&) = delete;
  BurnDevice& operator=(const BurnDevice&) = delete;

  const std::string& address() const { return m_address; }

  // The drive's identity; kOptOpenDeviceFailed when it cannot be grabbed.
  DWORD Identity(std::string& vendor, std::string& product, std::string& revision, bool& writer);
  // kOptNoDisc without a medium (or with the tray open).
  DWORD Medium(BurnMedium& medium);

  // kOptIllegalRequest past the medium's capacity, kOptMediumError when
  // the blocks cannot be read.
  DWORD Read(DWORD first, void* buffer, DWORD count);
  // Blocks written in place: overwritable media only (kOptWrongWritingMethod else).
  DWORD WriteInPlace(DWORD first, const void* buffer, DWORD count);
  // The blocks [start, end) of `fd` (which holds the disc's blocks from 0)
  // written as one track of one session, track-at-once or session-at-once;
  // `keepOpen` leaves a sequential disc appendable. On overwritable media
  // the superblock copy (blocks 0..31 of fd) follows.
  DWORD WriteSession(int fd, DWORD start, DWORD end, bool sessionAtOnce, bool keepOpen);
  // Closes the last session and the disc of a sequential medium.
  DWORD CloseDisc();
  // A rewritable medium made blank; `format` formats one that can be.
  DWORD Blank(bool format);
  // In 1000 bytes per second, 0 for the drive's fastest.
  DWORD SetWriteSpeed(int kilobytesPerSecond);
  // 1 ejects (the drive is given up; a disc shows again once the tray is
  // closed by hand, or, on a pseudo drive, once another file is in its
  // place), 0 loads.
  DWORD Tray(bool open);

  // Whether the disc was ejected and no disc has come in since.
  bool trayOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return EjectedLocked();
  }

  static std::string LastMessage();

 private:
  DWORD Ready();          // with m_mutex held: the medium's drive grabbed, or kOptNoDisc
  DWORD Grab(bool load);  // with m_mutex held; load pulls the tray in
  bool EjectedLocked();   // with m_mutex held
  std::pair<unsigned long long, unsigned long long> StdioIdentity() const;
  void Release(bool eject);                    // with m_mutex held
  DWORD WaitIdle();                            // with m_mutex held: kOptOk when the job went well
  DWORD ZeroBlocks(DWORD first, DWORD count);  // with m_mutex held
  DWORD ReadLocked(DWORD first, void* buffer, DWORD count);
  DWORD MediumLocked(BurnMedium& medium);

  std::mutex m_mutex;
  std::string m_address;
  burn::burn_drive_info* m_info = nullptr;
  burn::burn_drive* m_drive = nullptr;
  bool m_ejected = false;
  std::pair<unsigned long long, unsigned long long> m_stdioIdentity{0, 0};
  bool m_known = false;  // identity below read from the drive
  std::string m_vendor, m_product, m_revision;
  bool m_writer = false;
  int m_speed = 0;
  std::optional<DWORD> m_capacity;  // of the medium since the last look at it
};

// Whether the entry's libburn address names a stdio pseudo drive.
bool IsStdioBurnAddress(std::string_view address);

// Sessions of an overwritable medium found by their ISO 9660 descriptors
// from block 32 on; `read` reads whole blocks and answers false past the end.
std::vector<DiscSession> ScanIsoSessionChain(const std::function<bool(DWORD, void*, DWORD)>& read, DWORD capacity);

}  // namespace platform
