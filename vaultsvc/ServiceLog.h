// The backup service's own log "Vaultsvc.log" in the data folder's "Logs"
// folder: UTF-16LE lines with a time stamp, opened and closed for every
// line, rotated into "Vaultsvc.log.1" once it has reached the rotation size.
// The caller holds the service lock (CLogLock) around every call; the
// engines append to the same file under that lock through handles of their
// own, which is why a rotation copies the file and cuts it to zero length in
// place instead of renaming it: a handle an engine keeps open for a whole
// job then goes on writing into the new log (it seeks to the end before
// every line and gives an empty file its mark).
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <vector>

class CServiceLog {
 public:
  static constexpr DWORD kDefaultRotationSize = 1048576;

  void SetRotationSize(DWORD bytes) { m_rotationSize = bytes; }
  DWORD RotationSize() const { return m_rotationSize; }

  // Creates the "Logs" folder and the (empty) log file when missing.
  void InitServiceLog();
  // One line "[Y-MM-DD hh:mm:ss] <text>"; the text carries its own CR LF.
  // A line that cannot be written is dropped.
  void WriteServiceLog(const char16_t* text);
  // The same with the text formatted from `format` and one integer.
  void WriteServiceLogInt(const char16_t* format, int value);

  // Windows form of the log file's path, empty when there is no data folder.
  static CString LogPath();
  // The line as written at local time `local`.
  static CString FormatLine(const SYSTEMTIME& local, const char16_t* text);

 private:
  DWORD m_rotationSize = kDefaultRotationSize;
  // Only root and the administrators read the log: it names every job's
  // files. Looked up at InitServiceLog.
  std::optional<gid_t> m_readers;
};

// Refused requests in the log: the first refusal of a peer is written at
// once, the ones after it within the minute only counted, and their count
// written in one line once the minute is over, so no peer can push the job
// lines out of the log by being refused. Peers beyond kMaxPeers share one
// entry. Used under the service lock; times in seconds of a steady clock.
class CRefusalTally {
 public:
  static constexpr std::int64_t kQuietSeconds = 60;
  static constexpr size_t kMaxPeers = 1024;

  // A refused request of `code` from `peer` (its text form): the line to
  // write now, or an empty text when it is only counted.
  CString Note(const std::string& peer, DWORD code, std::int64_t now);
  // The count lines of the peers whose minute is over; forgets peers that
  // stayed quiet for a whole minute.
  std::vector<CString> Due(std::int64_t now);

 private:
  struct Entry {
    std::int64_t lineAt = 0;  // when the last line for the peer was written
    DWORD counted = 0;        // refusals since that line
    DWORD lastCode = 0;
  };
  static CString CountLine(const std::string& peer, const Entry& entry);
  std::map<std::string, Entry> m_peers;
};
