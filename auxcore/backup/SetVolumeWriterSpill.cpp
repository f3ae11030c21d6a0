/*
 * Turns trailer entries into flat records that gather in a memory buffer and go to the file in
 * large pieces, then rebuilds the entries from the file in the same order. Append fills the buffer
 * and Flush empties it into the file. ForEach flushes first, then parses the file chunk by chunk
 * up to the byte count that Flush keeps. Open must succeed before the first Append.
 */
#include "auxcore/backup/SetVolumeWriterSpill.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

constexpr size_t kSpillChunk = 256 * 1024;

// Records are copied to and from raw bytes with memcpy, which is only valid for trivially copyable
// fields.
static_assert(std::is_trivially_copyable_v<FileBlockFields>);

// One record: the fields as this process holds them, four 64-bit values,
// the path's length in characters and its UTF-16 characters. The file is
// read back only by the process that wrote it.
struct RecordHead {
  FileBlockFields fields;
  QWORD fileSize;
  QWORD volumePosition;
  QWORD storedSize;
  QWORD dataOffset;
  DWORD pathChars;
};

}  // namespace

CTrailerSpill::~CTrailerSpill() {
  m_file.Close();
  if (!m_path.IsEmpty()) CSetFile::Delete(m_path);
}

bool CTrailerSpill::Open(const CString& path) {
  if (!m_file.Open(path, CSetFile::Mode::kCreateAlways)) return false;
  m_path = path;
  // The path is kept only if this delete fails, which leaves the removal to the destructor.
  if (CSetFile::Delete(path)) m_path.Empty();
  return true;
}

bool CTrailerSpill::Flush() {
  if (m_buffer.empty()) return true;
  if (!m_file.Write(m_buffer.data(), m_buffer.size())) return false;
  // Counted only after a write that succeeded, as ForEach takes this as the end of the readable
  // data.
  m_written += m_buffer.size();
  m_buffer.clear();
  return true;
}

bool CTrailerSpill::Append(const TrailerEntry& entry) {
  if (!m_file.IsOpen()) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  RecordHead head{};
  head.fields = entry.fields;
  head.fileSize = entry.fileSize;
  head.volumePosition = entry.volumePosition;
  head.storedSize = entry.storedSize;
  head.dataOffset = entry.dataOffset;
  head.pathChars = static_cast<DWORD>(entry.path.GetLength());
  const size_t pathBytes = static_cast<size_t>(head.pathChars) * sizeof(char16_t);
  const size_t at = m_buffer.size();
  m_buffer.resize(at + sizeof head + pathBytes);
  std::memcpy(m_buffer.data() + at, &head, sizeof head);
  if (pathBytes != 0) std::memcpy(m_buffer.data() + at + sizeof head, entry.path.GetString(), pathBytes);
  ++m_count;
  return m_buffer.size() < kSpillChunk || Flush();
}

bool CTrailerSpill::ForEach(const std::function<bool(const TrailerEntry&)>& each) {
  if (m_count == 0) return true;
  if (!Flush()) return false;
  std::vector<BYTE> chunk;
  size_t used = 0;  // bytes of `chunk` already parsed
  QWORD offset = 0;
  TrailerEntry entry;
  for (size_t done = 0; done < m_count;) {
    const size_t have = chunk.size() - used;
    RecordHead head{};
    size_t need = sizeof head;
    if (have >= sizeof head) {
      // Paths of varying length put heads at offsets not aligned for their 64-bit values, so the
      // head is copied out. A 10-character path makes need sizeof head + 20.
      std::memcpy(&head, chunk.data() + used, sizeof head);
      need += static_cast<size_t>(head.pathChars) * sizeof(char16_t);
    }
    if (have < need) {
      // Keep the part of a record that the last read cut, and read on.
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
      if (offset >= m_written) {
        platform::SetLastError(ERROR_HANDLE_EOF);
        return false;
      }
      // At least the whole record is asked for, so one longer than kSpillChunk still fits; the
      // minimum stops the read at the end of the written data.
      const size_t more = static_cast<size_t>(std::min<QWORD>(std::max(kSpillChunk, need), m_written - offset));
      const size_t old = chunk.size();
      chunk.resize(old + more);
      if (!m_file.ReadAt(offset, chunk.data() + old, more)) return false;
      offset += more;
      continue;
    }
    entry.fields = head.fields;
    entry.fileSize = head.fileSize;
    entry.volumePosition = head.volumePosition;
    entry.storedSize = head.storedSize;
    entry.dataOffset = head.dataOffset;
    std::u16string path(head.pathChars, u'\0');
    if (head.pathChars != 0) std::memcpy(path.data(), chunk.data() + used + sizeof head, need - sizeof head);
    entry.path = CString(path.data(), static_cast<int>(path.size()));
    used += need;
    ++done;
    if (!each(entry)) return false;
  }
  return true;
}
