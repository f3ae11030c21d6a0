// Utilities of the shadow copy client: volume names, ids and times as text.
// A drive's unique volume name follows the scheme of the platform's backup
// components (VolumeNameOfDrive): its volume is the raw volume the drive
// table names for that letter.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>

// Raise CVssFailure like the system-call guard when a step fails.
CString GetUniqueVolumeNameForPath(const CString& path);
// The shortest mount point of the volume ("X:\"), or empty.
CString GetDisplayNameForVolume(const CString& volumeName);
CString Guid2WString(const GUID& id);
CString FileTime2Text(const FILETIME& time);
std::string WString2Ansi(const CString& text);

// The drive letter of a unique volume name of this scheme, or 0.
char16_t DriveLetterOfVolumeName(const CString& volumeName);

// A writable buffer over a text for calls that fill a caller's buffer; the
// text takes what was filled in, up to the first zero, when it is released.
class WString2Buffer {
 public:
  explicit WString2Buffer(CString& text, int length = 260);
  ~WString2Buffer();
  operator char16_t*() { return m_buffer.data(); }
  DWORD Length() const { return static_cast<DWORD>(m_buffer.size()); }

 private:
  CString& m_text;
  std::u16string m_buffer;
};
