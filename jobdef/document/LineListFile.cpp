/*
 * Guards the three strings beside the line list: an index outside 0 to 2 throws before the array
 * is touched, on writing and reading alike.
 */
#include "jobdef/document/LineListFile.h"

#include <stdexcept>

void CLineListFile::SetString(int which, const char16_t* text) {
  if (!text) throw std::invalid_argument("a line-list string from no text");
  if (which < 0 || which > 2) throw std::invalid_argument("no such line-list string");
  m_strings[which] = CString(text);
}

const CString& CLineListFile::GetString(int which) const {
  if (which < 0 || which > 2) throw std::invalid_argument("no such line-list string");
  return m_strings[which];
}
