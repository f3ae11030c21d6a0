// CStdioFile: a text file read and written line by line, as the class
// library's buffered text file. Lines are UTF-8 on disk (the Linux form of
// the Windows text file) and CString in the program; "\r\n" and "\n" both
// end a line. Through the file layer, so the Env seam reaches it. One object
// belongs to one thread at a time.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <string>

namespace platform {

class CStdioFile {
 public:
  enum OpenFlags : UINT { modeRead = 0x0000, modeWrite = 0x0001, modeReadWrite = 0x0002, modeCreate = 0x1000 };

  CStdioFile() = default;
  virtual ~CStdioFile() = default;
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  // A Windows-form path; modeCreate empties or creates the file. FALSE
  // (last error set) when it cannot be opened.
  BOOL Open(const char16_t* path, UINT flags);
  void Close();
  bool IsOpen() const { return m_file.IsValid(); }
  // The next line without its end; FALSE at the end of the file.
  BOOL ReadString(CString& line);
  // Writes the text as it is ("\n" ends a line).
  BOOL WriteString(const CString& text);

 private:
  FileHandle m_file;
  std::string m_buffer;
  size_t m_bufferPos = 0;
  bool m_eof = false;
};

}  // namespace platform
