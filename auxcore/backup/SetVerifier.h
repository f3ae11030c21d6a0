// Verification of a backup set just written to a folder: every entry's
// stored bytes are read back from the set's volumes and checked against the
// CRC-32 recorded in its FILE record, in the order and pieces they were
// stored; nothing is decompressed or deciphered. The verifier reads the
// volumes' own trailers (what a restore will use), chains one CRC across the
// pieces of an entry that spans volumes, and reports to the group's status
// and report files and the job log. One group thread per verifier.
#pragma once

#include "common/JobLog.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <functional>
#include <memory>

// Answers besides 0: the work buffer cannot be had, a volume does not open
// (after one retry), a volume cannot be read or is damaged, and, when every
// volume was read, entries whose data failed the check. The last answer
// keeps the set (the completion removes sets only for the other codes) and
// its text ends the report as completed with files not backed up.
inline constexpr int kVerifyResultMemory = 1102;
inline constexpr int kVerifyResultOpenError = 1130;
inline constexpr int kVerifyResultReadError = 1132;
inline constexpr int kVerifyResultFilesFailed = 1142;

// The work buffer, allocated once per verification.
inline constexpr size_t kVerifyBufferBytes = 1048576;
// Stored bytes are read in the pieces of the unpacked data path.
inline constexpr size_t kVerifyReadBytes = 65536;

struct SetVerifyContext {
  // The set's last volume (its ESET has the last-volume flag); the earlier
  // volumes come from its volume-name list, each looked for beside it when
  // the stored name is not an existing volume file.
  CString lastVolumePath;
  platform::FileHandle* statusFile = nullptr;
  platform::FileHandle* reportFile = nullptr;
  CJobLog* log = nullptr;
  // Runs before the second attempt to open a volume; the backup job takes
  // the console user's identity here. May be empty.
  std::function<void()> beforeRetry;
};

class CSetVerifier {
 public:
  explicit CSetVerifier(SetVerifyContext context) : m_context(std::move(context)) {}
  CSetVerifier(const CSetVerifier&) = delete;
  CSetVerifier& operator=(const CSetVerifier&) = delete;

  // Writes the opening lines, checks every volume, then the closing line.
  // 0, 1102, 1130, 1132 or 1142 (above); each entry that fails gets
  // "KPL135; File check failed :" with its path in both report files. The
  // caller writes the text of a non-zero answer into the status file and
  // takes it as the job result. An empty volume path answers 0 and writes
  // nothing.
  int VerifySet();

  // Entries compared with their recorded checksum, and those that differed.
  DWORD CheckedEntries() const { return m_checked; }
  DWORD FailedEntries() const { return m_failed; }
  // Stored bytes read back.
  QWORD VerifiedBytes() const { return m_verifiedBytes; }

 private:
  struct Pending;
  int VerifyVolume(const CString& path, bool lastOfSet, Pending* pending);
  void ReportMismatch(const CString& path);

  SetVerifyContext m_context;
  std::unique_ptr<BYTE[]> m_buffer;
  DWORD m_checked = 0;
  DWORD m_failed = 0;
  QWORD m_verifiedBytes = 0;
};
