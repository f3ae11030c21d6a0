// Writing a set's descriptor at the end of a folder or FTP backup, with the
// chain list of an incremental set taken from the newest earlier descriptor.
// One call per set; no shared state.
#pragma once

#include "auxcore/backup/SetDescriptor.h"
#include "platform/core/String.h"

#include <vector>

// A remote destination's file access (the FTP connection of the job).
class ISetRemoteStore {
 public:
  virtual ~ISetRemoteStore() = default;
  // Reads a whole remote file of at most maxBytes.
  virtual bool ReadFile(const CString& path, size_t maxBytes, std::vector<BYTE>* out) = 0;
  // False when the file cannot be opened for writing; the write itself
  // failing is reported through writeFailed.
  virtual bool WriteFile(const CString& path, const std::vector<BYTE>& bytes, bool* writeFailed) = 0;
};

inline constexpr int kDescriptorFtpError = 1140;

// Names the descriptor after `path` and the report number, reads the newest
// earlier one that parses for an incremental run above number 0 (none: the
// chain is this set's own names), and writes it. 0, 1140
// when the FTP file cannot be opened for writing, -1 on any other failure.
int WriteSetDescriptor(const std::vector<CString>& volumeNames, const CString& path, int reportNumber,
                       DWORD majorType, DWORD minorType, ISetRemoteStore* remote = nullptr);
