// CMemoryFile: a growable in-memory file with a position, for the small
// tables a rebuild keeps while it writes a volume (the target's cluster
// bitmap, a saved MFT record bitmap). Reads stop at the end; writes past the
// end grow it, zero-filled. One thread at a time.
#pragma once

#include "platform/core/Win32Types.h"

#include <algorithm>
#include <cstring>
#include <vector>

class CMemoryFile {
 public:
  // Origin 0 from the start, 1 from the position, 2 from the end.
  ULONGLONG Seek(LONGLONG offset, DWORD origin) {
    const LONGLONG base = origin == 1 ? static_cast<LONGLONG>(m_position)
                          : origin == 2 ? static_cast<LONGLONG>(m_bytes.size())
                                        : 0;
    m_position = static_cast<ULONGLONG>(std::max<LONGLONG>(0, base + offset));
    return m_position;
  }
  DWORD Read(void* buffer, DWORD count) {
    if (m_position >= m_bytes.size()) return 0;
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(count, m_bytes.size() - m_position));
    std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    return n;
  }
  void Write(const void* buffer, DWORD count) {
    if (m_position + count > m_bytes.size()) m_bytes.resize(static_cast<std::size_t>(m_position + count), 0);
    std::memcpy(m_bytes.data() + m_position, buffer, count);
    m_position += count;
  }
  void SetLength(ULONGLONG bytes) { m_bytes.resize(static_cast<std::size_t>(bytes), 0); }
  ULONGLONG GetLength() const { return m_bytes.size(); }
  const std::vector<BYTE>& Bytes() const { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
  ULONGLONG m_position = 0;
};
