#include "auxcore/backup/SetDescriptorWriter.h"

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetNaming.h"

int WriteSetDescriptor(const std::vector<CString>& volumeNames, const CString& path, int reportNumber,
                       DWORD majorType, DWORD minorType, ISetRemoteStore* remote) {
  SetDescriptor descriptor;
  descriptor.majorType = majorType;
  descriptor.minorType = minorType;
  descriptor.ownNames = volumeNames;

  if (minorType == kMinorTypeIncremental) {
    if (reportNumber > 0) {
      const CString previousName = MakeDescriptorName(path, reportNumber - 1);
      std::vector<BYTE> bytes;
      const bool read = remote != nullptr ? remote->ReadFile(previousName, kMaxDescriptorBytes, &bytes)
                                          : CSetFile::ReadWholeFile(previousName, kMaxDescriptorBytes, &bytes);
      SetDescriptor previous;
      if (!read || ParseSetDescriptor(bytes.data(), bytes.size(), &previous) != 0) return -1;
      descriptor.chainNames = ChainKeptNames(previous);
    }
    descriptor.chainNames.insert(descriptor.chainNames.end(), volumeNames.begin(), volumeNames.end());
  }

  const std::vector<BYTE> bytes = EncodeSetDescriptor(descriptor);
  const CString name = MakeDescriptorName(path, reportNumber);
  if (remote != nullptr) {
    bool writeFailed = false;
    if (!remote->WriteFile(name, bytes, &writeFailed)) return kDescriptorFtpError;
    return writeFailed ? -1 : 0;
  }
  // A failed run must not leave a half-written descriptor in place of a good one.
  const CString temporary = name + u".tmp";
  CSetFile file;
  if (!file.Open(temporary, CSetFile::Mode::kCreateAlways)) return -1;
  const bool written = file.Write(bytes.data(), bytes.size());
  file.Close();
  if (!written || !CSetFile::Rename(temporary, name)) {
    CSetFile::Delete(temporary);
    return -1;
  }
  return 0;
}
