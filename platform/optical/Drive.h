// The drive library: enumeration of the optical drives of the drive table
// and `CDrive` (drive and disc information, tray, speeds, erase and format,
// block reads, random writes), extended by `CDriveEx` (free space, raw disc
// writing). A drive of the table with a libburn address is a real drive
// (BurnDevice.h), its medium answering for the disc; every other drive is
// simulated by a SimulatedDrive folder. Every answer is a result code of
// OpticalTypes.h, 0 for success, unless said.
//
// Ownership: the library owns the drive objects from the first
// CDReader_Init to the last CDReader_Deinit (the calls nest, so jobs on
// several threads may each init and deinit). Every drive object it hands
// out is a CDriveEx. Threading: one drive object serves one thread at a
// time; the drive's state files are shared under a file lock.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/optical/BurnDevice.h"
#include "platform/optical/IsoLayout.h"
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {

struct OpenDiscSession;
class CNodetree32;

class CDrive {
 public:
  // burn: the libburn address of a real drive; empty for a simulated one.
  CDrive(char16_t letter, std::string folder, std::string burn = std::string());
  virtual ~CDrive();
  CDrive(const CDrive&) = delete;
  CDrive& operator=(const CDrive&) = delete;

  // The drive's own free-block answer: writable blocks of the disc (the
  // same measure as CDriveEx::GetFreeSpaceForKPL, in blocks).
  virtual DWORD GetFreeBlockCount(DWORD* blocks);

  DWORD GetDriveInfo(DRIVE_INFO* info);
  char GetDriveLetter() const { return m_letter; }
  // The drive setting the desktop saves per drive: kept by this object for
  // the run and reported as the last byte of GetDriveInfo's record.
  void SetDriveSetting(BYTE setting) { m_setting = setting; }
  BYTE GetDriveSetting() const { return m_setting; }
  // 0, 1002 while the drive is busy, 1015 without a disc. count = sessions.
  DWORD GetDiscSessionTrackInfo(DISC_SESSION_TRACK_INFO* info, void* callback, void* window, int* count, int flag);
  BYTE GetMediumType(BYTE* type);  // the code, kMediumNone without a disc
  // Packet code of the drive (its packet layout is the packet_data and
  // packet_link setting; GetFileCDInfo reports a file's).
  BYTE GetPacketSizeForKPL();

  // 1 ejects (the disc stays in the open tray), 0 closes the tray.
  DWORD OpenTray(int open);
  // Locks or frees the tray for other programs; an eject by the library
  // itself still works.
  DWORD BlockCommand(char letter, bool lock);

  DWORD OpenDevice();
  DWORD CloseDevice();
  DWORD SetBlockSize(DWORD blockSize, int flag);
  DWORD TestUnitReady(int flag);
  // Whole blocks from first; 1003 when a block cannot be read, 1005 past
  // the written area.
  DWORD Read(DWORD first, void* buffer, DWORD count, DWORD blockSize, void* callback, DWORD timeout);

  // Byte 7 carries the background-format status of a DVD+RW or DVD-RAM;
  // each read of a running format counts down its format_reads.
  DWORD ReadDiscInfo(MMC_DISC_INFO* info);
  DWORD ReadTrackInfo(int track, MMC_TRACK_INFO* info);
  DWORD ReadFormatCapacity(FORMAT_CAPACITY_DATA* data, DWORD length);
  DWORD GetDiscTocInfo(DISC_TOC_INFO* toc);
  DWORD GetDiscStatus(WORD* status, int* rewritable);

  // Erase: a rewritable disc becomes blank; a write-once disc answers 1005.
  // The callback gets the final request block (status kSrbError on failure).
  DWORD Blank(int type, DWORD start, BYTE speed, BYTE minutes, OpticalCallback callback);
  // Format of a rewritable disc: blank and formatted. A DVD+RW or DVD-RAM
  // formats in the background (Running for the drive's format_reads reads,
  // then Complete); 1002 while one runs. The callback gets the request
  // block (operation code 4) once started and once finished.
  DWORD FormatUnit(MMC_WRITE_MODE_PAGE_INFO* writeParameters, BYTE formatCode, int a, int b, int c,
                   const BYTE* parameterList, DWORD length, OpticalCallback callback);
  int NeedFullEraseForKPL();
  // Test writing is not simulated: 0 switches it off, anything else is refused.
  DWORD ModeSelectTestMode(int on);

  // MODE SENSE of page 0x2A only (the capabilities page: reads in byte 2,
  // fastest and current read speed in kB/s big-endian at bytes 8 and 14);
  // fills min(length, 22) bytes. 1005 for another page or a drive without it.
  DWORD ModeSensePage(BYTE page, BYTE* buffer, DWORD length);

  DWORD GetMaxWriteSpeed(int flag, BYTE* speed);
  DWORD GetWriteSpeed(BYTE* maximum, BYTE* current);
  DWORD SetWriteSpeed(BYTE speed);
  // Speeds in KB/s, fastest first, ending at the first 0; mediumType out.
  // Empty (all 0) for a medium outside the drive's profile list.
  DWORD GetAllWriteSpeeds(DWORD* speeds, int count, BYTE* mediumType);
  DWORD GetCLVRecSpeed(BYTE* lowest, BYTE* highest);
  DWORD BurnProofForKPL(int* supported);

  // Raw block writes on a rewritable disc (its sessions are left as they are).
  DWORD RandomOpen(BYTE speed, void* context);
  DWORD RandomWrite(DWORD block, const void* buffer, DWORD count, DWORD blockSize, int flag, void* callback);
  DWORD RandomClose();

  const SimulatedDrive& simulated() const { return m_sim; }
  // The real drive behind this object; null for a simulated drive.
  BurnDevice* burnDevice() const { return m_burn.get(); }

 protected:
  friend class CNodetree32;
  // The loaded disc under the drive lock: kOptNoDisc with an open tray or
  // no disc, kOptBusy while the busy fault lasts (when consumeBusy).
  DWORD LoadedDisc(DriveState& state, DiscInfo& disc, bool consumeBusy = false) const;
  DWORD FreeBlocks(const DiscInfo& disc) const;
  // The drive's settings and identity (a real drive's from the drive).
  DWORD ReadState(DriveState& state) const;
  // Writes of the drive's state and disc records; a real drive keeps them
  // on its medium, so these are no-ops for it.
  DWORD WriteState(const DriveState& state) const;
  DWORD WriteDisc(const DiscInfo& disc) const;
  // The files of the disc's session at `start`.
  DWORD ReadSessionFiles(const DiscInfo& disc, DWORD start, std::vector<IsoFile>& files,
                         DWORD* bootCatalog = nullptr) const;
  // Empties the disc (formatted: as a format leaves it).
  DWORD Erase(DiscInfo& disc, bool formatted);
  DWORD WriteBlocks(DWORD block, const void* data, size_t bytes);

  // What Read saw of the drive at its last successful read: the state, the
  // loaded disc and the identity of both state files then, with the disc's
  // image held open. Every change to those files (by any process or handle)
  // replaces a file or rewrites it, which shows in its stamp; a read whose
  // stamps still match needs neither the lock nor a parse.
  struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct ReadView {
    ~ReadView();
    void Drop();
    bool valid = false;
    FileStamp state, disc;
    std::string discFile;             // the loaded disc's state file
    DWORD capacity = 0;
    std::optional<DWORD> readFault, changedBlock;
    int image = -1;
  };
  // A stamp that never matches when the file cannot be examined.
  static std::optional<FileStamp> StampOf(const std::string& path);
  DWORD RefreshReadView();

  SimulatedDrive m_sim;
  std::unique_ptr<BurnDevice> m_burn;
  ReadView m_readView;
  char m_letter;
  BYTE m_setting = 0;
  BYTE m_burnSpeed = 0;  // the speed last set on a real drive
  DWORD m_blockSize = 2048;
  bool m_randomOpen = false;
  std::unique_ptr<OpenDiscSession> m_session;  // the session a CNodetree32 opened on this drive
};

class CDriveEx : public CDrive {
 public:
  using CDrive::CDrive;
  ~CDriveEx() override;

  // Writable bytes of the disc in the drive: the room for one more file in
  // the open session, or in a new session after the last one; 0 on a closed disc.
  DWORD GetFreeSpaceForKPL(ULONGLONG& bytes);

  // Writing the whole disc from block 0 (a full erase with empty sectors):
  // CreateCD empties a rewritable disc (1013 for a write-once disc), the
  // sectors are written, CloseCD leaves the disc blank.
  DWORD CreateCD(int a, BYTE speed, int b, int c, DWORD sectors, int d, int e, void* callback1, void* callback2,
                 void* context, void* f, int g, int h);
  DWORD CreateSession(int a, int b, DWORD blockSize, int c, int d, int e, int f, int g, void* h, void* i, void* j,
                      int k, void* l, int m, void* n, int o, int p);
  DWORD CreateTrack(int a, int b, DWORD blockSize, int c, int d, int e, int f, int g, void* h, void* i, void* j, int k,
                    int l);
  DWORD WriteCDEmptySectors(void* buffer, DWORD bufferSize, DWORD count, DWORD blockSize, int flag);
  DWORD CloseTrack();
  DWORD CloseSession();
  // Closes the last session of the disc in the drive (the raw writer's form
  // above closes the session it wrote): `closeDisc` non-zero also closes the
  // disc to further sessions. `mode` is the session's close mode (1 to 3).
  // 1005 on a blank or closed disc, 1015 without a disc.
  DWORD CloseSession(BYTE mode, int closeDisc, void* reserved);
  DWORD CloseCD();

 private:
  bool m_rawOpen = false;
  DWORD m_rawNext = 0;
};

// Optidrv32.
DWORD CDReader_Init(DWORD flags, const char* path);
DWORD CDReader_Deinit();
int CDReader_GetNumDevices();
CDrive* CDReader_GetDrive(int index);
int CDWriter_GetNumDevices();
CDrive* CDWriter_GetDrive(int index);
// The code of a failed request block; 0 when it did not fail.
DWORD GetErrorCode(const SRB_ExecSCSICmd* request, const DRIVE_INFO* info, int a, int b);
// The library's last log text (NUL-terminated, cut to size).
DWORD GetLogText(char* buffer, int size);

// OptidrvEx32's entries by ordinal: 1 initialises the writing library, 2
// releases it. The writing library stands on the drive library: 1 also
// brings that up (as CDReader_Init, nesting), 2 ends that use again.
DWORD CDWriterEx_Init(DWORD flags, DWORD reserved);
DWORD CDWriterEx_Deinit();

}  // namespace platform
