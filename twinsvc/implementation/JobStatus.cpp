/*
 * Publishes a job's progress through a shared memory block and keeps its history as lines of text.
 * A writer opens the block with create set and fills it through the setters; a reader opens the
 * same name and gets a read-only view. begin_pass has to come first in a pass, because it clears
 * the error, times and counters that the later steps fill. append_history turns a block into one
 * appended line, and read_last_history parses the last such line back.
 */
#include "twinsvc/implementation/JobStatus.h"

#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/Logger.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace twinsvc {

// Writer and reader both take the name from here, so they meet on the same block for the same id.
CString CContinuousJobStatus::BlockName(DWORD id) {
  CString name;
  name.Format(u"Global\\twinsvc_job_%d", static_cast<int>(id));
  return name;
}

int CContinuousJobStatus::Open(DWORD id, bool create) {
  // Closing first means that a failed Open leaves the object closed instead of still showing the
  // previous job's block.
  Close();
  const CString name = BlockName(id);
  std::optional<platform::SharedMapping> mapping;
  if (create) {
    // Root's alone until the job gives it its readers (its owner's
    // desktop application and the administrators only read it).
    mapping = platform::SharedMapping::Create(name.str(), kBlockSize,
                                              platform::CreateOptions(platform::CreateDisposition::kCreateAlways, 0600));
  } else {
    mapping = platform::SharedMapping::Open(name.str(), platform::ObjectAccess::kRead, {}, kBlockSize);
  }
  if (!mapping) return -1;
  auto view = mapping->MapView(create ? platform::ObjectAccess::kReadWrite : platform::ObjectAccess::kRead);
  // A view smaller than the struct would let block() reach past its end, so it is refused with an
  // error of its own. When there is no view at all, the last error is left as it stands.
  if (!view || view->Size() < kBlockSize) {
    if (view) platform::SetLastError(ERROR_INVALID_DATA);
    return -1;
  }
  // The members are set only after both steps have succeeded. So m_writable is true only together
  // with a view, and the setters rely on that when they use block() without a null check.
  m_mapping = std::move(mapping);
  m_view = std::move(view);
  m_writable = create;
  if (create) {
    // The offset is written after the clearing, which covers it too.
    std::memset(m_view->Data(), 0, kBlockSize);
    block()->path_offset = 64;
  }
  return 0;
}

void CContinuousJobStatus::Close() {
  // The view goes before the mapping it was made from.
  m_view.reset();
  m_mapping.reset();
  m_writable = false;
}

ContinuousJobStatusBlock* CContinuousJobStatus::block() const {
  return m_view ? m_view->As<ContinuousJobStatusBlock>() : nullptr;
}

void CContinuousJobStatus::set_state(DWORD state) {
  if (m_writable) block()->state = state;
}

// 0 means that nothing is open, or that a new block has had no set_state yet.
DWORD CContinuousJobStatus::state() const { return m_view ? block()->state : 0; }

void CContinuousJobStatus::begin_pass(std::uint64_t totalBytes, std::uint64_t start) {
  if (!m_writable) return;
  auto* b = block();
  // Bytes 8 to 27 are error, start and finish; bytes 32 to 63 are the four counters. The path
  // offset and the job state in front of them survive, so the state has to be changed through
  // set_state.
  std::memset(reinterpret_cast<char*>(b) + 8, 0, 20);
  std::memset(reinterpret_cast<char*>(b) + 32, 0, 32);
  b->path[0] = u'\0';
  b->total_bytes = totalBytes;
  b->start = start;
}

void CContinuousJobStatus::set_path(const char16_t* path) {
  if (!m_writable) return;
  auto* b = block();
  size_t n = path ? std::char_traits<char16_t>::length(path) : 0;
  // With at most 2015 units copied, the terminator lands at index 2015 at the latest, the last of
  // the array's 2016. A null path becomes an empty one.
  if (n > kPathChars) n = kPathChars;
  if (n) std::memcpy(b->path, path, n * sizeof(char16_t));
  b->path[n] = u'\0';
}

void CContinuousJobStatus::add_progress(std::uint64_t bytes, std::uint64_t fileSize, std::uint64_t fileWritten) {
  if (!m_writable) return;
  auto* b = block();
  // Only the pass total adds up; the two file values replace the old ones. Two calls with 100 and
  // 50 bytes, and 100 and 150 as fileWritten, leave 150 in both fields.
  b->bytes_written += bytes;
  b->file_size = fileSize;
  b->file_written = fileWritten;
}

void CContinuousJobStatus::add_progress(std::uint64_t bytes) {
  if (m_writable) block()->bytes_written += bytes;
}

void CContinuousJobStatus::set_file(std::uint64_t fileSize, std::uint64_t fileWritten) {
  if (!m_writable) return;
  auto* b = block();
  b->file_size = fileSize;
  b->file_written = fileWritten;
}

void CContinuousJobStatus::set_error(DWORD error) {
  if (m_writable) block()->error = error;
}

void CContinuousJobStatus::end_pass(std::uint64_t finish) {
  if (m_writable) block()->finish = finish;
}

bool append_history(DWORD id, const ContinuousJobStatusBlock& block, const Job_Readers* readers) {
  return append_history_line(id, block.start, block.finish, block.total_bytes, block.error, readers);
}

bool append_history_line(DWORD id, std::uint64_t start, std::uint64_t finish, std::uint64_t total, DWORD error,
                         const Job_Readers* readers) {
  CString path = HistoryPath(id);
  auto linux = path.IsEmpty() ? std::nullopt : platform::ToLinuxPath(path.str());
  int fd = -1;
  if (!linux || platform::CurrentEnv().Open(*linux, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644, &fd) != 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to open backup history file '%s' to write.\n", path.GetString());
    return false;
  }
  // The readers are given access before the line is written.
  if (readers) share_job_file(fd, *readers);
  std::string line = std::to_string(start) + "," + std::to_string(finish) + "," + std::to_string(total) + "," +
                     std::to_string(error) + "\r\n";
  std::size_t done = 0;
  int e = platform::CurrentEnv().Write(fd, line.data(), line.size(), &done);
  platform::CurrentEnv().Close(fd);
  // A short write that reports no error code is treated as a full disk.
  if (e != 0 || done != line.size()) {
    platform::SetLastError(platform::Win32FromErrno(e ? e : ENOSPC));
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to open backup history file '%s' to write.\n", path.GetString());
    return false;
  }
  return true;
}

namespace {

bool ParseU64(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Detects overflow: a product that wrapped no longer divides back to v. For
    // 18446744073709551616, which is 2^64, the last step wraps to 0, and 0 / 10 differs from v.
    // `out` is not touched on failure.
    if (next / 10 != v) return false;
    v = next;
  }
  out = v;
  return true;
}

}  // namespace

std::optional<HistoryEntry> read_last_history(DWORD id) {
  CString path = HistoryPath(id);
  auto linux = path.IsEmpty() ? std::nullopt : platform::ToLinuxPath(path.str());
  if (!linux) return std::nullopt;
  int fd = -1;
  if (int e = platform::CurrentEnv().Open(*linux, O_RDONLY | O_CLOEXEC, 0, &fd)) {
    // A job without a history is an ordinary case, so a missing file or folder gives no log line.
    if (e != ENOENT && e != ENOTDIR) {
      platform::SetLastError(platform::Win32FromErrno(e));
      TWINSVC_LOG(service_logger(), LM_ERROR, u"Failed to open history file '%s', err=%u, %m\n", path.GetString(),
                  platform::GetLastError());
    }
    return std::nullopt;
  }
  std::string current, last;
  bool any = false;
  char buffer[1024];
  for (;;) {
    std::size_t n = 0;
    if (platform::CurrentEnv().Read(fd, buffer, sizeof buffer, &n) != 0 || n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      // Only the latest complete line is kept, so memory use follows the longest line and not the
      // size of the file.
      if (buffer[i] == '\n') {
        last = std::move(current);
        current.clear();
        any = true;
      } else {
        current += buffer[i];
      }
    }
  }
  platform::CurrentEnv().Close(fd);
  // A last line without a line feed still counts.
  if (!current.empty()) {
    last = std::move(current);
    any = true;
  }
  if (!any) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (char c : last) {
    if (c == ',') {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  // The line ends in "\r\n" and was split at the line feed, so the carriage return hangs on the
  // last field and would make ParseU64 refuse it.
  for (auto& f : fields)
    while (!f.empty() && f.back() == '\r') f.pop_back();
  HistoryEntry entry;
  // "10,20,300,5" gives start 10, finish 20 and error 5; the total is not returned. Start and
  // finish are required, while an error that is absent or does not parse stays 0.
  if (fields.size() < 2 || !ParseU64(fields[0], entry.start) || !ParseU64(fields[1], entry.finish)) return std::nullopt;
  if (fields.size() >= 4) {
    std::uint64_t e = 0;
    if (ParseU64(fields[3], e)) entry.error = static_cast<DWORD>(e);
  }
  return entry;
}

}  // namespace twinsvc
