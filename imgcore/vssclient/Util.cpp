/*
 * Maps a path to the unique name of its volume and turns volume names, ids and times into text for
 * the trace. A path is first reduced to its root, then to a drive letter, and the letter to the
 * name; the way back from name to letter gives the display name. Failed lookups raise through the
 * tracer's guard, while the text helpers answer with an empty text.
 */
#include "imgcore/vssclient/Util.h"

#include "imgcore/vssclient/Trace.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "platform/snapshot/VssBackupComponents.h"

#include <algorithm>

WString2Buffer::WString2Buffer(CString& text, int length) : m_text(text), m_buffer(text.str()) {
  // At least one unit more than the text, so a zero always ends it: an empty text gets 260 units,
  // one of 300 gets 301.
  m_buffer.resize(static_cast<std::size_t>(std::max(length, text.GetLength() + 1)), u'\0');
}

WString2Buffer::~WString2Buffer() {
  m_text = CString(m_buffer.c_str());
}

char16_t DriveLetterOfVolumeName(const CString& volumeName) {
  return platform::DriveOfVolumeName(volumeName.str());
}

CString GetUniqueVolumeNameForPath(const CString& path) {
  VSS_TRACER(u"GetUniqueVolumeNameForPath");
  tracer.Trace(__FILE__, __LINE__, u"- Get volume path name for %s ...", path.GetString());
  CString withSlash = path;
  if (withSlash.IsEmpty() || withSlash[withSlash.GetLength() - 1] != u'\\') withSlash += u"\\";
  CString root;
  {
    // The block ends before root is read: root stays empty until the buffer's destructor copies
    // the result back.
    WString2Buffer buffer(root);
    tracer.CheckWin32(__LINE__,
                      u"GetVolumePathNameW((LPCWSTR)path.c_str(), WString2Buffer(volumeRootPath), "
                      u"(DWORD)volumeRootPath.length())",
                      platform::GetVolumePathNameW(withSlash.GetString(), buffer, buffer.Length()) != 0);
  }
  tracer.Trace(__FILE__, __LINE__, u"- Path name: %s ...", root.GetString());
  // A drive's root names its volume; a folder mount or a share has none here.
  const bool drive = root.GetLength() == 3 && root[1] == u':' && root[2] == u'\\';
  // The guard raises only when the last error is not 0, and no system call has failed here to set
  // it.
  if (!drive) platform::SetLastError(ERROR_INVALID_PARAMETER);
  tracer.CheckWin32(__LINE__,
                    u"GetVolumeNameForVolumeMountPointW((LPCWSTR)volumeRootPath.c_str(), WString2Buffer(volumeName), "
                    u"(DWORD)volumeName.length())",
                    drive);
  // Upcased, so that "d:" and "D:" lead to the same name.
  const CString name(platform::VolumeNameOfDrive(platform::UpcaseUnit(root[0])).c_str());
  tracer.Trace(__FILE__, __LINE__, u"- Volume name for path: %s ...", name.GetString());
  tracer.Trace(__FILE__, __LINE__, u"- Unique volume name: %s ...", name.GetString());
  return name;
}

CString GetDisplayNameForVolume(const CString& volumeName) {
  VSS_TRACER(u"GetDisplayNameForVolume");
  const char16_t letter = DriveLetterOfVolumeName(volumeName);
  if (letter == 0) return CString();
  CString root;
  root.Format(u"%c:\\", letter);
  return root;
}

CString Guid2WString(const GUID& id) {
  VSS_TRACER(u"Guid2WString");
  CString text;
  text.Format(u"{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", id.Data1, id.Data2, id.Data3, id.Data4[0],
              id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

CString FileTime2Text(const FILETIME& time) {
  FILETIME local{};
  SYSTEMTIME st{};
  // Either conversion failing gives an empty text.
  if (!platform::FileTimeToLocalFileTime(&time, &local) || !platform::FileTimeToSystemTime(&local, &st)) {
    return CString();
  }
  CString text;
  // Only minutes and seconds are padded: hour 9, minute 7, second 2 read "9:07:02".
  text.Format(u"%d/%d/%04d %d:%02d:%02d", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute, st.wSecond);
  return text;
}

std::string WString2Ansi(const CString& text) { return platform::ToCodePage(text.str()); }
