/*
 * Replaces what a file name cannot hold, unit by unit, keeping its length.
 */
#include "common/ReportName.h"

#include <string_view>

CString ReportNameOfJobName(const CString& jobName) {
  CString name = jobName;
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t ch = name[i];
    if (ch < 0x20 || ch == 0x7F || std::u16string_view(u"\\/:*?\"<>|").find(ch) != std::u16string_view::npos)
      name.SetAt(i, u'_');
  }
  // Without this, a job named ".." would name the parent folder.
  if (!name.IsEmpty() && name.SpanIncluding(u".").GetLength() == name.GetLength())
    name = CString(u'_', name.GetLength());
  return name;
}
