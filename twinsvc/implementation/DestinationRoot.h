// A job's destination folder, held open, from which every write into the
// destination walks: a copy's folder, a rename's two folders, a
// revision's folder, a delete's folder are reached from it one component
// at a time (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or
// openat with O_NOFOLLOW per component where the kernel has no openat2),
// never through a link. So a link placed or swapped into the destination
// tree, even between a check and the write, cannot lead a copy, a rename,
// a revision move or a delete outside it. Immutable once made; shared by
// the job and its copies.
#pragma once

#include "platform/core/String.h"
#include "twinsvc/implementation/JobOwner.h"

#include <memory>
#include <optional>
#include <string>

namespace twinsvc {

class Destination_Root {
 public:
  // `linuxPath`: the destination as the drive table maps it (the paths the
  // job computes start with it); the folder it names is opened as it is
  // now, links on the way to it followed once. nullptr with the last error
  // when it cannot be opened. With an `owner` it is opened as the owner,
  // must not itself be a link (ERROR_ACCESS_DENIED) and must be a folder
  // the owner may write into (ERROR_ACCESS_DENIED); every later step from
  // it is then made as the owner too.
  // `windowsPath`: the destination as the job names it, for map().
  static std::shared_ptr<const Destination_Root> open(const std::string& linuxPath,
                                                      std::shared_ptr<const Job_Owner> owner = nullptr,
                                                      CString windowsPath = CString());
  ~Destination_Root();
  Destination_Root(const Destination_Root&) = delete;
  Destination_Root& operator=(const Destination_Root&) = delete;

  const std::string& path() const { return m_path; }
  // The Linux path of `windowsPath`, a copy's, a folder's or a revision's
  // path as the job computes it: at or below the destination (as the job
  // names it, without regard to case) it is the root's path with every
  // name below taken exactly, since those are the names of the sources (on
  // Linux "X.h" and "x.h" are two files, and a copy of one must never be
  // found as the other's). Any other path is mapped as a person's name is.
  std::optional<std::string> map(const CString& windowsPath) const;
  // Whether the owner (the service, without one) may still write into
  // the folder held open, checked on it now.
  bool writable() const;
  // Whose rights the job's file work uses; nullptr for the service's.
  const std::shared_ptr<const Job_Owner>& owner() const { return m_owner; }
  // Whether `linuxPath` lies at or below the root by name (no file is
  // looked at); `relative` gets the part below it.
  bool contains(const std::string& linuxPath, std::string* relative = nullptr) const;
  // A descriptor (O_PATH, close-on-exec) of the folder `linuxFolder` at or
  // below the root, reached without following any link; with `create`,
  // missing folders on the way are made. 0, or an errno: ELOOP for a link
  // on the way, EXDEV for a folder outside the root, ENOENT, ENOTDIR, ...
  // A folder made takes the owner, group and mode of the folder of
  // `sourceFolder` (the source of `linuxFolder`) or of its parents that
  // stands at its place (the same name, as many levels up); one without
  // such a source is 0700 for an owner's job and as the umask gives for
  // the service's. A mode that cannot be given leaves it 0700.
  int open_folder(const std::string& linuxFolder, bool create, int* fd,
                  const std::string* sourceFolder = nullptr) const;
  // The copy `linuxCopy` below the root given the owner, group and mode of
  // its source file `linuxSource` where they differ (a copy made wider
  // than its source before); where the owner cannot be given, its mode is
  // narrowed to the source's. Links are never followed. 0 or an errno.
  int match_source(const std::string& linuxCopy, const std::string& linuxSource) const;
  // The file or folder `linuxPath` below the root removed, a folder with
  // everything in it; links are removed themselves, never followed. 0 or
  // an errno.
  int remove(const std::string& linuxPath) const;
  // `from` renamed to `to`, both below the root (the target's folder made
  // when missing with `createTarget`). 0 or an errno.
  int rename(const std::string& from, const std::string& to, bool replace, bool createTarget) const;

 private:
  Destination_Root(int fd, std::string path, std::shared_ptr<const Job_Owner> owner, CString windows)
      : m_fd(fd), m_path(std::move(path)), m_owner(std::move(owner)), m_windows(std::move(windows)) {}
  int m_fd;
  std::string m_path;
  std::shared_ptr<const Job_Owner> m_owner;
  CString m_windows;
};

// The errno of open_folder as a Windows error: a link or a way out of the
// root is ERROR_ACCESS_DENIED.
unsigned long destination_error(int e);

}  // namespace twinsvc
