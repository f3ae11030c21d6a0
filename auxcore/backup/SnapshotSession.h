// One file or folder streamed as backup stream records: opened as a source
// for the backup (through a shadow copy of its volume, or with the open-file
// component, when another program holds it) or created as the target of a
// restore. The session owns its handle, its pending stream context and the
// shadow-copy agent it made, and releases all three when destroyed. One item
// per session; one thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"
#include "platform/streams/BackupStream.h"

#include <memory>
#include <string>

class CSnapAgent;

class CSnapshotSession {
 public:
  CSnapshotSession();
  virtual ~CSnapshotSession();
  CSnapshotSession(const CSnapshotSession&) = delete;
  CSnapshotSession& operator=(const CSnapshotSession&) = delete;

  // 0 when the item is open for reading its stream, -1 otherwise (the
  // system error is the last error). Encrypted items are not read this way.
  int OpenSource(const CString& path);
  // Makes `source`, a regular file the caller opened for reading (not
  // encrypted, not held by a writer elsewhere, or no shadow copy to be had),
  // the item whose stream is read.
  void AdoptSource(platform::FileHandle source);
  // The same where the caller has listed the file's xattr names just now
  // (platform::ListExtendedAttributeNames): its stream takes them from
  // `xattrNames` instead of listing them again.
  void AdoptSource(platform::FileHandle source, std::string xattrNames);
  // Bytes read (0 at the end of the stream) or -1.
  int ReadStream(BYTE* buffer, DWORD n);
  // 0 when all n bytes were taken, else -1.
  virtual int WriteStream(const BYTE* buffer, DWORD n);
  // Ends a pending stream; 0, or -1 when a restore stream ended inside a
  // record (ERROR_INVALID_DATA). The context is cleared either way.
  int AbortStream();
  // AbortStream when a stream is pending, then closes the handle; 0, or -1
  // with ERROR_INVALID_DATA when the restore stream was cut short.
  int CloseTarget();
  // withoutBits: the target is known to have no stored attribute bits.
  int SetTargetTimes(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite,
                     bool withoutBits = false);
  // 0 when open for writing the stream, -1 otherwise (the last error is kept).
  int OpenRestoreFolder(const CString& path);
  int CreateRestoreFile(const CString& path);
  // Makes `target`, opened by the caller, the item the stream is written into.
  // madeAsThisThread: the caller has just made it with the thread's present
  // identity, so it is the thread's own.
  void AdoptRestoreTarget(platform::FileHandle target, bool madeAsThisThread = false);
  const platform::FileHandle& Target() const { return m_handle; }
  // The symbolic link's text that the stream written so far carries; false
  // when it carries none (the target is an ordinary file or folder).
  bool TakeLinkText(std::string* text) const;
  // The link's owner and group that stream carries, when it carries them.
  bool TakeLinkOwner(uid_t* uid, gid_t* gid) const;
  // The set path of the entry whose file this one is another name of.
  bool TakeHardLinkName(std::u16string* name) const;
  // The FIFO or device the stream describes.
  bool TakeSpecialFile(platform::SpecialFile* special) const;
  // The restore target's stored owner or group was one the user may not
  // give, and the user's was kept (until the next target is opened).
  bool OwnershipKept() const { return m_ownershipKept; }

  // 1 (the default): a source held by another program may be read with the
  // open-file component when no shadow copy can be had.
  void SetUseOpenFileComponent(DWORD use) { m_useOpenFileComponent = use; }
  // The item's path inside the shadow copy, empty when none was taken.
  const char16_t* SnapshotPath() const { return m_snapshotPath; }
  DWORD Attributes() const { return m_attributes; }
  bool IsReading() const { return m_reading == 1; }
  bool HasAgent() const { return m_agent != nullptr; }

 private:
  int OpenRestoreTarget(const CString& path, DWORD disposition, bool clearAttributes);
  static bool NeedsServiceRights(const platform::FileHandle& target);

  DWORD m_useOpenFileComponent;
  char16_t m_snapshotPath[MAX_PATH];
  platform::FileHandle m_handle;
  LPVOID m_streamContext;
  DWORD m_reading;
  DWORD m_attributes;
  // The restore target was opened with the service's rights (an
  // administrator's retry): its data and metadata go in with those rights
  // too, as a handle carries its rights on Windows, while the thread itself
  // keeps the user's identity between the calls.
  bool m_targetAsService = false;
  bool m_keepOwner = false;
  bool m_ownershipKept = false;
  std::unique_ptr<CSnapAgent> m_agent;
};
