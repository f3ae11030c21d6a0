#include "auxcore/backup/SnapshotSession.h"

#include "auxcore/backup/BackupPrivilege.h"
#include "auxcore/backup/OpenFileAgent.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/paths/PathMap.h"
#include "platform/streams/BackupStream.h"
#include "snapagent/SnapAgent.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <optional>
#include <string>

namespace {

// A path that begins with a backslash (UNC, or already prefixed) is used as
// it is; any other gets the long-path prefix. No length is set here: the
// limit is the system's, which the open of the Linux path answers with
// ERROR_FILENAME_EXCED_RANGE for a path or name over it.
CString NameForm(const CString& path) {
  return !path.IsEmpty() && path[0] == u'\\' ? path : CString(u"\\\\?\\") + path;
}

DWORD ReadingFlags() { return BackupSemanticsFlag() ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL; }

platform::FileHandle OpenForReading(const char16_t* name) {
  return platform::CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, ReadingFlags());
}

}  // namespace

CSnapshotSession::CSnapshotSession()
    : m_useOpenFileComponent(1), m_snapshotPath{}, m_streamContext(nullptr), m_reading(0), m_attributes(0) {}

CSnapshotSession::~CSnapshotSession() {
  AbortStream();
  m_handle.Close();
  if (m_agent) {
    m_agent->VssBackupComplete();
    m_agent.reset();
  }
}

int CSnapshotSession::OpenSource(const CString& path) {
  AbortStream();
  m_handle.Close();
  CString name;
  // A second open of the session's item reads it from the shadow copy it
  // already has.
  if (m_snapshotPath[0]) name = m_snapshotPath;
  else name = NameForm(path);

  // The name is found once for both the attributes and the open. A name as
  // written that exists is what the case-blind look-up would answer too; its
  // look-up doubles as the check for what the item is.
  struct stat own {};
  bool ownKnown = false;
  std::optional<std::string> linuxName;
  if (!m_snapshotPath[0]) {
    linuxName = platform::ToLinuxPathExact(name.str());
    ownKnown = linuxName && ::lstat(linuxName->c_str(), &own) == 0;
  }
  if (!ownKnown) {
    linuxName = platform::ToLinuxPath(name.str());
    if (!linuxName) return -1;
    ownKnown = !m_snapshotPath[0] && ::lstat(linuxName->c_str(), &own) == 0;
  }
  if (ownKnown &&
      (S_ISLNK(own.st_mode) || S_ISFIFO(own.st_mode) || S_ISCHR(own.st_mode) || S_ISBLK(own.st_mode))) {
    // A symbolic link is read as itself, never followed: its stream is its
    // text. A FIFO or device is never opened for reading (a FIFO would wait
    // for a writer): its stream says what it is.
    const int fd = ::open(linuxName->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      platform::SetLastError(platform::Win32FromErrno(errno));
      return -1;
    }
    m_attributes = S_ISLNK(own.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : FILE_ATTRIBUTE_ARCHIVE;
    m_handle = platform::FileHandle::Adopt(fd, *linuxName, true, false, false);
    m_streamContext = nullptr;
    m_reading = 1;
    m_targetAsService = false;
    return 0;
  }
  m_attributes = platform::GetFileAttributesLinux(*linuxName);
  if (m_attributes == INVALID_FILE_ATTRIBUTES) return -1;
  if (m_attributes & FILE_ATTRIBUTE_ENCRYPTED) {
    platform::SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }

  m_handle = platform::CreateFileLinux(*linuxName, GENERIC_READ, OPEN_EXISTING, ReadingFlags());
  // A file that another program has open for writing is held: it is read
  // from a shadow copy of its volume where one can be had. Without one it
  // is read as it stands, as writers on this system do not keep readers out.
  platform::FileHandle live;
  if (m_handle.IsValid() && !m_snapshotPath[0] && !(m_attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      platform::IsOpenForWritingElsewhere(m_handle.Fd())) {
    live = std::move(m_handle);
    platform::SetLastError(ERROR_SHARING_VIOLATION);
  }
  if (!m_handle.IsValid() && platform::GetLastError() == ERROR_SHARING_VIOLATION) {
    DWORD error = ERROR_SHARING_VIOLATION;
    // Shadow copies need the service's rights; the item inside one is then
    // opened with the user's again, so that it is read with no more rights
    // than the item itself.
    CServiceIdentitySwitch identity;
    identity.Leave();
    bool snapshot = false;
    if (!m_agent) {
      m_agent = std::make_unique<CSnapAgent>();
      int length = MAX_PATH;
      snapshot = m_agent->VssStartBackup(name, m_snapshotPath, length) == 0;
      if (!snapshot) m_snapshotPath[0] = 0;
    }
    identity.Return();
    if (snapshot) {
      m_handle = OpenForReading(m_snapshotPath);
      error = platform::GetLastError();
    }
    if (!m_handle.IsValid() && m_useOpenFileComponent == 1) {
      COpenFileAgent agent;
      agent.Start();
      m_handle = OpenForReading(name);
      error = platform::GetLastError();
      agent.Stop();
    }
    if (!m_handle.IsValid() && live.IsValid()) m_handle = std::move(live);
    platform::SetLastError(m_handle.IsValid() ? ERROR_SUCCESS : error);
  }
  m_streamContext = nullptr;
  m_reading = 1;
  m_targetAsService = false;
  return m_handle.IsValid() ? 0 : -1;
}

void CSnapshotSession::AdoptSource(platform::FileHandle source) {
  AbortStream();
  m_handle = std::move(source);
  m_attributes = FILE_ATTRIBUTE_ARCHIVE;
  m_streamContext = nullptr;
  m_reading = 1;
  m_targetAsService = false;
}

void CSnapshotSession::AdoptSource(platform::FileHandle source, std::string xattrNames) {
  AdoptSource(std::move(source));
  m_streamContext = platform::BackupReadContextWithXattrNames(m_handle, TRUE, std::move(xattrNames));
}

int CSnapshotSession::ReadStream(BYTE* buffer, DWORD n) {
  DWORD read = 0;
  if (platform::BackupRead(m_handle, buffer, n, &read, FALSE, TRUE, &m_streamContext)) return static_cast<int>(read);
  // A file system without some of the streams still gives the others.
  if (platform::GetLastError() == ERROR_NOT_SUPPORTED) return static_cast<int>(read);
  return -1;
}

int CSnapshotSession::WriteStream(const BYTE* buffer, DWORD n) {
  DWORD written = 0;
  CServiceIdentitySwitch identity;
  if (m_targetAsService) identity.Leave();
  // With the user's own rights, an owner or group the user may not give
  // stays the user's: the data and the rest of the metadata still go in.
  if (!m_streamContext) m_keepOwner = !m_targetAsService && platform::IsImpersonating();
  if (m_keepOwner) {
    bool kept = false;
    const BOOL ok = platform::BackupWriteKeepingOwner(m_handle, buffer, n, &written, &m_streamContext, &kept);
    m_ownershipKept = m_ownershipKept || kept;
    if (!ok) return -1;
  } else if (!platform::BackupWrite(m_handle, buffer, n, &written, FALSE, TRUE, &m_streamContext)) {
    return -1;
  }
  return written == n ? 0 : -1;
}

bool CSnapshotSession::TakeLinkText(std::string* text) const {
  return !m_reading && m_streamContext && platform::BackupWriteLinkText(m_streamContext, text);
}

bool CSnapshotSession::TakeLinkOwner(uid_t* uid, gid_t* gid) const {
  return !m_reading && m_streamContext && platform::BackupWriteLinkOwner(m_streamContext, uid, gid);
}

bool CSnapshotSession::TakeSpecialFile(platform::SpecialFile* special) const {
  return !m_reading && m_streamContext && platform::BackupWriteSpecialFile(m_streamContext, special);
}

bool CSnapshotSession::TakeHardLinkName(std::u16string* name) const {
  return !m_reading && m_streamContext && platform::BackupWriteHardLinkName(m_streamContext, name);
}

int CSnapshotSession::AbortStream() {
  if (!m_streamContext) return 0;
  DWORD done = 0;
  CServiceIdentitySwitch identity;
  if (!m_reading && m_targetAsService) identity.Leave();
  const BOOL ok = m_reading ? platform::BackupRead(m_handle, nullptr, 0, &done, TRUE, TRUE, &m_streamContext)
                            : platform::BackupWrite(m_handle, nullptr, 0, &done, TRUE, TRUE, &m_streamContext);
  m_streamContext = nullptr;
  return ok ? 0 : -1;
}

int CSnapshotSession::CloseTarget() {
  const int result = m_streamContext ? AbortStream() : 0;
  const DWORD error = platform::GetLastError();
  m_handle.Close();
  if (result != 0) platform::SetLastError(error);
  return result;
}

int CSnapshotSession::SetTargetTimes(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite,
                                     bool withoutBits) {
  CServiceIdentitySwitch identity;
  if (m_targetAsService) identity.Leave();
  const BOOL ok = withoutBits ? platform::SetFileTimeWithoutBits(m_handle, lastAccess, lastWrite)
                              : platform::SetFileTime(m_handle, creation, lastAccess, lastWrite);
  return ok ? 0 : -1;
}

// A target of someone else's (made by an administrator's retry with the
// service's rights, or a folder the user may enter but does not own) takes
// its stored owner and modes only with the service's rights.
bool CSnapshotSession::NeedsServiceRights(const platform::FileHandle& target) {
  struct stat st {};
  return fstat(target.Fd(), &st) == 0 && st.st_uid != platform::CurrentThreadFsUid() && MayRetryAsService();
}

int CSnapshotSession::OpenRestoreFolder(const CString& path) { return OpenRestoreTarget(path, OPEN_ALWAYS, false); }

int CSnapshotSession::CreateRestoreFile(const CString& path) { return OpenRestoreTarget(path, CREATE_ALWAYS, true); }

void CSnapshotSession::AdoptRestoreTarget(platform::FileHandle target, bool madeAsThisThread) {
  AbortStream();
  m_handle = std::move(target);
  m_streamContext = nullptr;
  m_reading = 0;
  m_ownershipKept = false;
  // A file this thread has just made is its own: nothing to ask.
  m_targetAsService = m_handle.IsValid() && !madeAsThisThread && NeedsServiceRights(m_handle);
}

int CSnapshotSession::OpenRestoreTarget(const CString& path, DWORD disposition, bool clearAttributes) {
  AbortStream();
  m_handle.Close();
  m_reading = 0;
  m_targetAsService = false;
  m_ownershipKept = false;
  const CString name = NameForm(path);
  auto open = [&]() {
    m_handle = platform::CreateFileW(name, GENERIC_WRITE, 0, nullptr, disposition, FILE_FLAG_BACKUP_SEMANTICS);
    if (!m_handle.IsValid()) return false;
    m_targetAsService = !platform::IsImpersonating() || NeedsServiceRights(m_handle);
    return true;
  };
  if (open()) return 0;
  if (platform::GetLastError() == ERROR_ACCESS_DENIED) {
    // The service's rights only for an administrator's job: a plain user
    // must not restore over what the user may not write.
    CServiceIdentitySwitch identity;
    if (MayRetryAsService()) identity.Leave();
    if (clearAttributes) platform::SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
    const bool opened = open();
    const DWORD error = platform::GetLastError();
    identity.Return();
    platform::SetLastError(error);
    if (opened) return 0;
  }
  if (platform::GetLastError() == ERROR_PATH_NOT_FOUND) {
    const int slash = name.ReverseFind(u'\\');
    if (slash > 0 && platform::CreateDirectoryTree(name.Left(slash)) && open()) return 0;
  }
  return -1;
}
