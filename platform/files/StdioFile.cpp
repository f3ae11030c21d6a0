/*
 * Reads lines through a 4096-byte buffer over a file handle and writes text straight to that
 * handle. Open calls Close first, so buffer, position and end mark start afresh for each file.
 */
#include "platform/files/StdioFile.h"

namespace platform {

BOOL CStdioFile::Open(const char16_t* path, UINT flags) {
  Close();
  const bool write = (flags & (modeWrite | modeReadWrite)) != 0;
  // modeReadWrite wins over modeWrite; modeRead is 0 and is what remains when neither is set.
  const DWORD access = (flags & modeReadWrite) ? (GENERIC_READ | GENERIC_WRITE) : write ? GENERIC_WRITE : GENERIC_READ;
  const DWORD disposition = (flags & modeCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
  m_file = CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, 0);
  return m_file.IsValid() ? TRUE : FALSE;
}

void CStdioFile::Close() {
  m_file.Close();
  m_buffer.clear();
  m_bufferPos = 0;
  m_eof = false;
}

BOOL CStdioFile::ReadString(CString& line) {
  line.Empty();
  if (!m_file.IsValid()) return FALSE;
  std::string bytes;
  bool any = false;
  for (;;) {
    if (m_bufferPos == m_buffer.size()) {
      if (m_eof) break;
      char chunk[4096];
      DWORD got = 0;
      if (!ReadFile(m_file, chunk, sizeof chunk, &got) || got == 0) {
        m_eof = true;
        break;
      }
      m_buffer.assign(chunk, got);
      m_bufferPos = 0;
    }
    // Tells an empty line from the end: "\n" gives an empty string and TRUE.
    any = true;
    const char c = m_buffer[m_bufferPos++];
    if (c == '\n') break;
    bytes += c;
  }
  if (!any) return FALSE;
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  // Converted once the line is complete, so a character split between two chunks stays whole.
  line = CString(FromUtf8(bytes));
  return TRUE;
}

BOOL CStdioFile::WriteString(const CString& text) {
  if (!m_file.IsValid()) return FALSE;
  const std::string bytes = ToUtf8(text.str());
  DWORD written = 0;
  return WriteFile(m_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written) && written == bytes.size();
}

}  // namespace platform
