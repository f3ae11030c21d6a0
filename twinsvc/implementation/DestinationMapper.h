// Where a job's copies and their revisions go. Two mappers: the full-path
// one (computer name and drive letter, or the share, kept under the
// destination) and the short-path one (only the last component of the
// watched folder). revision_path also renumbers and prunes the revisions
// already in the folder. Revisions are found by listing the folder and
// matching "<base>(N)<extension>" literally, never by a pattern built from a
// file name, and they are ordered by N, whatever order the folder lists.
// Mappers hold no mutable state; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "twinsvc/implementation/DestinationRoot.h"

#include <memory>

namespace twinsvc {

class Destination_Mapper {
 public:
  virtual ~Destination_Mapper() = default;
  // The destination of `name` (relative to `watched`, may hold
  // subfolders) under `root`; false with the last error on failure.
  virtual bool map(const char16_t* watched, const char16_t* name, const char16_t* root, CString& out) const = 0;
  // The path the next revision of `name` takes, after the existing ones
  // have been renumbered 1, 2, ... and pruned to leave room under `count`.
  virtual bool revision_path(const char16_t* watched, const char16_t* name, const char16_t* root, DWORD count,
                             CString& out) const = 0;
  // The revision folder of `watched` under `root`.
  virtual bool revision_folder(const char16_t* watched, const char16_t* root, CString& out) const = 0;
};

class Full_Path_Mapper : public Destination_Mapper {
 public:
  Full_Path_Mapper();  // reads the computer name ("default" when there is none)
  explicit Full_Path_Mapper(CString computerName) : m_computer(std::move(computerName)) {}
  bool map(const char16_t* watched, const char16_t* name, const char16_t* root, CString& out) const override;
  bool revision_path(const char16_t* watched, const char16_t* name, const char16_t* root, DWORD count,
                     CString& out) const override;
  bool revision_folder(const char16_t* watched, const char16_t* root, CString& out) const override;
  const CString& computer_name() const { return m_computer; }

 private:
  CString m_computer;
};

class Short_Path_Mapper : public Destination_Mapper {
 public:
  bool map(const char16_t* watched, const char16_t* name, const char16_t* root, CString& out) const override;
  bool revision_path(const char16_t* watched, const char16_t* name, const char16_t* root, DWORD count,
                     CString& out) const override;
  bool revision_folder(const char16_t* watched, const char16_t* root, CString& out) const override;
  // The folder a watched directory takes under the root: its last
  // component, or the drive letter of a drive root.
  static CString component(const char16_t* watched);
};

std::unique_ptr<Destination_Mapper> make_mapper(bool retainFullPath);

// The renumbering step on its own: `base` is the path of the revision
// folder joined with the name's part before its last full stop, and
// `extension` the part from that full stop on (empty when none). Answers
// the number the new revision takes; -1 with the last error when the
// folder cannot be listed for another reason than being absent. With
// `confine`, the folder is reached from that destination without
// following a link.
int renumber_revisions(const CString& base, const CString& extension, DWORD count,
                       const Destination_Root* confine = nullptr);

// Moves `copy` to its next revision (nothing when `count` is 0 or there is
// no copy). 0, or -1 after the log line naming `jobId`. With `confine`,
// the copy, the revision folder and the renumbering are reached from that
// destination without following a link.
int move_to_revision(const Destination_Mapper& mapper, const char16_t* copy, const char16_t* watched,
                     const char16_t* name, const char16_t* root, DWORD count, DWORD jobId,
                     const Destination_Root* confine = nullptr);

}  // namespace twinsvc
