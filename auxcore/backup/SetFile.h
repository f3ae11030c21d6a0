// The file access of the set-format layer: one open volume or descriptor
// (RAII, closed on destruction), random reads for the trailer readers,
// sequential writes for the writer, and the few folder operations the set
// lookups need. Paths are Windows-form. One thread per object.
#pragma once

#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CSetFile : public ISetByteSource {
 public:
  enum class Mode {
    kRead,          // existing only, shared reading
    kCreateAlways,  // read and write, truncated
  };

  CSetFile() = default;
  ~CSetFile() override;
  CSetFile(const CSetFile&) = delete;
  CSetFile& operator=(const CSetFile&) = delete;
  // Takes over the other's open file, its position and gathered bytes; the
  // other is left closed.
  CSetFile(CSetFile&& other) noexcept;

  // False with the Win32 last error set.
  bool Open(const CString& path, Mode mode);
  void Close();
  // Opens the file that `other` has open once more, on a descriptor of its
  // own (its own position and Identity), for reading beside it on another
  // thread: the same file, whatever its name stands for now. False with
  // the Win32 last error set.
  bool OpenSameFile(const CSetFile& other);
  bool IsOpen() const { return m_fd >= 0; }
  // Names this opening of a file: every successful Open gets a value no
  // other opening in the process had; 0 while closed. What was read from
  // one opening is never taken for another's bytes.
  std::uint64_t Identity() const { return m_identity; }

  QWORD Size() const override;
  bool ReadAt(QWORD offset, void* buffer, size_t count) override;
  // Writes all bytes at the current position and moves past them.
  bool Write(const void* data, size_t count);
  // Writes smaller than a quarter of `bytes` gather in a buffer of that
  // size, so that a run of small blocks costs one system call; the buffer
  // goes to the file when full and before any seek, read, sync or close
  // (a failure then shows at that call). For a writer that syncs the file
  // before it closes it. 0: every write goes straight to the file.
  void GatherSmallWrites(size_t bytes);
  // Whether every few MiB of writes are started on their way to the disk
  // by the writing thread (the default). Off for a writer that syncs
  // behind its writes on another thread: that sync starts them without
  // holding up the writes while the disk's queue is full.
  void HintWriteBehind(bool on) { m_hintBehind = on; }
  bool Seek(QWORD position);
  // Writes what the gathering holds to the file now; false with the last
  // error set.
  bool Flush() { return FlushGathered(); }
  QWORD Position() const { return m_position; }
  // Puts what was written on the disk (a sync through the file layer), so
  // that a set reported complete is there after a power cut. False with the
  // Win32 last error when the disk did not take it.
  bool Sync();
  // A sync of what was written to the file so far (not what the gathering
  // still holds), to run on another thread beside this object's writes:
  // it keeps the descriptor, so it may outlive this object's hold of the
  // file (a volume handed on to its closing), as long as the descriptor
  // stays open until it has run. Answers 0 or the errno.
  std::function<int()> SyncWrittenLater() const;

  static bool Exists(const CString& path);
  static bool Rename(const CString& from, const CString& to);
  static bool Delete(const CString& path);
  // Syncs the folder that holds `path`: the names that renames gave its
  // files are on the disk too.
  static bool SyncFolderOf(const CString& path);
  // The same in two steps: the folder opened (false with the last error
  // set), then synced and closed by whichever thread (it closes `fd`
  // whatever the answer).
  static bool OpenFolderOf(const CString& path, int* fd);
  static bool SyncAndCloseFolder(int fd);
  // The file names in a folder ("C:\dest\" or "C:\dest").
  static bool ListFolder(const CString& folder, std::vector<CString>* names);
  // Reads a whole file of at most maxBytes; false when it is larger.
  static bool ReadWholeFile(const CString& path, size_t maxBytes, std::vector<BYTE>* out);

 private:
  // Takes a descriptor just opened, at its start.
  void Adopt(int fd);
  // Seeks the descriptor only when it is not there already.
  bool MoveTo(QWORD offset);
  bool WriteThrough(const void* data, size_t count);
  // Writes what the buffer gathered; false with the last error set.
  bool FlushGathered();

  int m_fd = -1;
  std::uint64_t m_identity = 0;
  QWORD m_position = 0;
  QWORD m_fdPosition = 0;  // where the descriptor stands
  QWORD m_writtenBehind = 0;  // the writes before this offset are on their way to the disk
  bool m_hintBehind = true;
  std::unique_ptr<BYTE[]> m_gather;
  size_t m_gatherSize = 0;
  size_t m_gathered = 0;      // bytes in m_gather, from offset m_gatherAt
  QWORD m_gatherAt = 0;
};

// "<path>: <reason>", the system's reason for the thread's last error, for
// the report line of a system call on `path` that failed; the path alone
// when no error is recorded.
CString SystemFailureText(const CString& path);
