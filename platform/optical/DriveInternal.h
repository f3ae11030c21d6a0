// Shared between the drive objects and the session builder: the state of a
// session being written, and the library's registry of live drives. Not
// part of the public interface.
#pragma once

#include "platform/optical/Drive.h"
#include "platform/optical/IsoLayout.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A session open for writing on one drive. File data goes straight to the
// image at the session's write pointer; the directory and the volume
// descriptors are written when the session is burned.
struct OpenDiscSession {
  ~OpenDiscSession();
  // Drops the session: the image gets back its size of before the session.
  void Abandon();

  const CNodetree32* owner = nullptr;
  std::string disc;                 // name of the disc the session is on
  int fd = -1;                      // the disc's image
  long long imageBytesAtOpen = 0;
  DWORD capacity = 0;
  DWORD start = 0;                  // first block of the session
  DWORD next = 0;                   // next free block for data
  std::string volumeId;
  std::vector<IsoFile> earlier;     // files of the earlier sessions
  std::vector<IsoFile> files;       // closed files of this session
  std::optional<IsoFile> current;   // the file open for writing
  DWORD directoryBlocks = 0;        // of earlier + files + current
  bool randomOpen = false;
  bool sessionAtOnce = false;       // a real disc takes it session-at-once, else track-at-once
  DWORD randomStart = 0;
  uint64_t randomBytes = 0;
  BlockLayout packets;              // of the files created in this session
  BlockLayout randomLinks;          // of the random-write file
  std::vector<std::pair<DWORD, DWORD>> pendingLinks;  // link extents not yet handed out
  DWORD bootCatalog = 0;            // El Torito catalog block of the disc (0: none)

  // First block after the open file (or random-write file) so far.
  DWORD CurrentEnd() const;

  void UpdateDirectoryBlocks();
  // Free blocks for data if one more file were created now.
  DWORD FreeBlocksForNextFile() const;
};

// The library's mutex and whether a drive object is still alive.
std::mutex& OpticalLibraryMutex();
bool IsLiveDrive(const CDrive* drive);  // with OpticalLibraryMutex held

void SetOpticalLogText(const std::string& text);

constexpr DWORD BlocksFor(uint64_t bytes) { return static_cast<DWORD>((bytes + kIsoBlock - 1) / kIsoBlock); }

}  // namespace platform
