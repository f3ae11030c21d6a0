// CLineListFile: a text file with a list of lines, three strings and a
// word beside it, owned by the job document (created and destroyed with
// it). What its callers keep in the list and strings is theirs.
// One object belongs to the user-interface thread.
#pragma once

#include "platform/archive/ObList.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/StdioFile.h"

class CLineListFile : public platform::CStdioFile {
 public:
  CLineListFile() : m_lines(10) {}
  ~CLineListFile() override = default;

  // Sets string 0, 1 or 2 from a UTF-16 text; a null text throws
  // std::invalid_argument, as the class library's invalid-argument error.
  void SetString(int which, const char16_t* text);
  const CString& GetString(int which) const;
  POSITION AddLine(const CString& line) { return m_lines.AddTail(line); }
  CStringList& Lines() { return m_lines; }
  DWORD GetWord() const { return m_word; }
  void SetWord(DWORD word) { m_word = word; }

 private:
  CStringList m_lines;
  CString m_strings[3];
  DWORD m_word = 0;
};
