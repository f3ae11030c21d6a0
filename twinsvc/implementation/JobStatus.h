// What other processes learn of a continuous job: the status block
// "Global\twinsvc_job_<id>" (4096 bytes, byte-exact, written by the service
// and read by the desktop application) and the backup history, one line per
// finished pass. The service's block is root's and 0644: readers may look,
// nobody else may write. The block has no lock: a reader may see a
// half-written value and reads again at its next poll. Times are FILETIME
// values of the local time.
//
// Block layout (little-endian):
//   0   u32  offset of the path text, always 64
//   4   u32  job state (1 deactivated, 2 active, 3 backing up)
//   8   u32  error of the last failed file of the pass, 0 when none
//   12  u64  start of the current or last pass
//   20  u64  end of the last pass, 0 while one runs
//   28  u32  reserved
//   32  u64  total bytes of the pass
//   40  u64  bytes written so far in the pass
//   48  u64  size of the file being copied
//   56  u64  bytes of that file written so far
//   64  UTF-16 path of the file being copied, terminated (2016 units)
//
// History "<data>\shadow_data\history\<id>.txt": ASCII lines
// "<start>,<end>,<total bytes>,<error>\r\n", decimal.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/ipc/SharedMapping.h"
#include "twinsvc/implementation/JobOwner.h"

#include <cstddef>
#include <optional>
#include <string>

namespace twinsvc {

#pragma pack(push, 1)
struct ContinuousJobStatusBlock {
  DWORD path_offset;
  DWORD state;
  DWORD error;
  std::uint64_t start;   // FILETIME as one value: the field is unaligned
  std::uint64_t finish;
  DWORD reserved;
  std::uint64_t total_bytes;
  std::uint64_t bytes_written;
  std::uint64_t file_size;
  std::uint64_t file_written;
  char16_t path[2016];
};
#pragma pack(pop)
static_assert(sizeof(ContinuousJobStatusBlock) == 4096);
static_assert(offsetof(ContinuousJobStatusBlock, error) == 8);
static_assert(offsetof(ContinuousJobStatusBlock, start) == 12);
static_assert(offsetof(ContinuousJobStatusBlock, finish) == 20);
static_assert(offsetof(ContinuousJobStatusBlock, total_bytes) == 32);
static_assert(offsetof(ContinuousJobStatusBlock, file_written) == 56);
static_assert(offsetof(ContinuousJobStatusBlock, path) == 64);

class CContinuousJobStatus {
 public:
  static constexpr std::size_t kBlockSize = 4096;
  static constexpr std::size_t kPathChars = 2015;  // without the terminator

  // "Global\twinsvc_job_<id>".
  static CString BlockName(DWORD id);

  // create: the service's block (0600 until its readers are given, zeroed,
  // offset 64); else an
  // existing block, read-only. 0, or -1 with the last error.
  int Open(DWORD id, bool create);
  void Close();
  bool is_open() const { return m_view.has_value(); }
  // The block's file, empty when none is open.
  std::string path() const { return m_mapping ? m_mapping->Path() : std::string(); }
  // Null when not open. Writable only for the creator.
  ContinuousJobStatusBlock* block() const;

  // The writers' steps (no-ops when not open).
  void set_state(DWORD state);
  DWORD state() const;
  void begin_pass(std::uint64_t totalBytes, std::uint64_t start);
  void set_path(const char16_t* path);  // cut to kPathChars
  void add_progress(std::uint64_t bytes, std::uint64_t fileSize, std::uint64_t fileWritten);
  // Bytes of the pass only; the file's fields stay.
  void add_progress(std::uint64_t bytes);
  // The file the block names: its size and what is written of it.
  void set_file(std::uint64_t fileSize, std::uint64_t fileWritten);
  void set_error(DWORD error);
  void end_pass(std::uint64_t finish);

 private:
  std::optional<platform::SharedMapping> m_mapping;
  std::optional<platform::MappedView> m_view;
  bool m_writable = false;
};

// Appends the pass's line from the block to the job's history; false (and a
// log line) when the file cannot be written.
// With `readers`, the history file is made theirs (and root's) alone.
bool append_history(DWORD id, const ContinuousJobStatusBlock& block, const Job_Readers* readers = nullptr);
bool append_history_line(DWORD id, std::uint64_t start, std::uint64_t finish, std::uint64_t total, DWORD error,
                         const Job_Readers* readers = nullptr);

struct HistoryEntry {
  std::uint64_t start = 0;
  std::uint64_t finish = 0;
  DWORD error = 0;
};
// The last line of the job's history; nullopt when there is none or it
// does not parse.
std::optional<HistoryEntry> read_last_history(DWORD id);

}  // namespace twinsvc
