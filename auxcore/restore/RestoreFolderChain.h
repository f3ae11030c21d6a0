// The folders a restore writes into, held open: the chosen target folder
// and the chain of folders below it down to the current entry's folder,
// each opened by name relative to its parent without following a link (for
// entries that go back to their stored paths, the entry's own folder). An
// item is then found, made and replaced by name inside its held folder
// (fstatat, openat, mkdirat, renameat), so that no symbolic link below the
// target is followed and nothing lands outside it, at the price of one open
// per folder instead of checks of every component for every file. Names
// below the target folder come from the set and are taken exactly: two
// names that differ only in case are two entries. One object per job run; one thread;
// the checks act with the calling thread's identity.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"
#include "platform/streams/BackupStream.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

// One held folder; closed when the last holder lets go.
class CHeldFolder {
 public:
  CHeldFolder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  ~CHeldFolder();
  CHeldFolder(const CHeldFolder&) = delete;
  CHeldFolder& operator=(const CHeldFolder&) = delete;
  int Fd() const { return m_fd; }
  // Its Linux path when it was opened, for the path layer's name index.
  const std::string& Path() const { return m_path; }
  // Whether files made in it may inherit an ACL (it has a default ACL, or
  // the question has no answer); asked once per folder.
  bool MayGiveAcl();

 private:
  int m_fd;
  std::string m_path;
  int m_givesAcl = -1;  // -1 not asked yet
};

// Where an entry goes: its folder, held, and its name there.
struct RestorePlace {
  std::shared_ptr<CHeldFolder> folder;
  std::string name;       // the existing entry's name on disk, else the name as written
  bool exists = false;
  struct stat st {};      // of the existing entry, not followed
};

class CRestoreFolderChain {
 public:
  explicit CRestoreFolderChain(const CString& targetFolder) : m_targetFolder(targetFolder) {}
  CRestoreFolderChain(const CRestoreFolderChain&) = delete;
  CRestoreFolderChain& operator=(const CRestoreFolderChain&) = delete;

  // Finds the place of `target`, a path that MakeRestoreTarget made for the
  // chain's target folder. makeFolders: the folders on the way that are
  // missing are created. 0, or a Win32 code with the last error set to it:
  // ERROR_ACCESS_DENIED for a symbolic link (also the item itself) or for
  // anything that would lead out of the target folder, ERROR_PATH_NOT_FOUND
  // for a folder on the way that is missing (not made) or is no folder.
  // itemMayBeLink: the entry is itself a link, which replaces a link in
  // its place (the links on the way are refused all the same).
  // findItem false: the item itself is not looked up (place->exists false,
  // place->name the name as written), for a caller that makes it with
  // CreateInPlace and looks only when the name is taken (Examine).
  DWORD Locate(const CString& target, bool makeFolders, RestorePlace* place, bool itemMayBeLink = false,
               bool findItem = true);
  // Looks the place's item up, as Locate does (a link refused unless
  // itemMayBeLink).
  DWORD Examine(RestorePlace* place, bool itemMayBeLink = false);
  // The last Locate refused the target (a link, or a way out of the
  // folder): no other identity would change that.
  bool Refused() const { return m_refused; }

  // A new file in the place's folder under a temporary name: the caller
  // writes it and then Commit()s it over the place's name, or Discard()s
  // it. 0 or a Win32 code (last error set).
  DWORD CreateTemporary(const RestorePlace& place, platform::FileHandle* file, std::string* temporaryName);
  DWORD Commit(const RestorePlace& place, const std::string& temporaryName);
  // A new file made under the place's own name, where no item stands (a
  // name that is taken answers ERROR_FILE_EXISTS and touches nothing): a
  // failed restore then only takes away what it made (DiscardInPlace).
  DWORD CreateInPlace(const RestorePlace& place, platform::FileHandle* file);
  void DiscardInPlace(const RestorePlace& place);
  void Discard(const RestorePlace& place, const std::string& temporaryName);
  // Makes the symbolic link `text` in the place (replacing what stands
  // there, a folder excepted) with the given times, never following it.
  // `owner`: the link's own owner and group, given with fchownat (no
  // follow); where the thread may not give them the link stays its own and
  // *ownershipKept says so.
  DWORD CommitLink(const RestorePlace& place, const std::string& text, const FILETIME& lastAccess,
                   const FILETIME& lastWrite, const std::optional<std::pair<uid_t, gid_t>>& owner = std::nullopt,
                   bool* ownershipKept = nullptr);
  // Makes the place another name of the file at `existing` (linkat),
  // replacing what stands there, a folder excepted.
  DWORD CommitHardLink(const RestorePlace& place, const RestorePlace& existing);
  // Makes the FIFO or device in the place (mknodat: devices need the right
  // to make them), with its mode, owner (where the identity may give it)
  // and times, replacing what stands there, a folder excepted.
  DWORD CommitSpecial(const RestorePlace& place, const platform::SpecialFile& special, const FILETIME& lastAccess,
                      const FILETIME& lastWrite);

  // Opens the folder of the place, making it when it is missing, for
  // writing its stream. created: it did not exist before.
  DWORD OpenFolder(const RestorePlace& place, platform::FileHandle* folder, bool* created);

  // A name for path-based calls on an open handle of ours (attributes),
  // that reaches the very file the handle holds.
  static std::string NameOfHandle(const platform::FileHandle& handle);

 private:
  struct Level {
    std::u16string component;  // as the target path gives it
    std::shared_ptr<CHeldFolder> folder;
  };

  DWORD HoldBase(const CString& base, bool makeFolders);
  // Opens (or makes) `name` below `parent` as a held folder.
  DWORD Descend(const CHeldFolder& parent, const std::u16string& component, bool makeFolders,
                std::shared_ptr<CHeldFolder>* out);
  DWORD Refuse();
  // Finds `component` in `folder` by its exact name.
  static DWORD Find(const CHeldFolder& folder, const std::u16string& component, std::string* name, bool* exists,
                    struct stat* st);

  CString m_targetFolder;
  CString m_baseKey;           // the Windows folder levels[0] holds
  std::vector<Level> m_levels; // [0] the base, then one per component below it
  bool m_refused = false;
};
