#include "auxcore/backup/SetDescriptorWriter.h"

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetNaming.h"
#include "platform/core/Errors.h"

int WriteSetDescriptor(const std::vector<CString>& volumeNames, const CString& path, int reportNumber,
                       DWORD majorType, DWORD minorType, ISetRemoteStore* remote) {
  SetDescriptor descriptor;
  descriptor.majorType = majorType;
  descriptor.minorType = minorType;
  descriptor.ownNames = volumeNames;

  if (minorType == kMinorTypeIncremental) {
    // The chain goes on from the newest earlier descriptor there is: a run
    // that failed or was cancelled left none, and the run after it took its
    // files since that newest set. With none at all the run took every file
    // and the chain starts with it.
    for (int earlier = reportNumber - 1; earlier >= 0; --earlier) {
      const CString previousName = MakeDescriptorName(path, earlier);
      if (remote == nullptr && !CSetFile::Exists(previousName)) continue;
      std::vector<BYTE> bytes;
      const bool read = remote != nullptr ? remote->ReadFile(previousName, kMaxDescriptorBytes, &bytes)
                                          : CSetFile::ReadWholeFile(previousName, kMaxDescriptorBytes, &bytes);
      // A local descriptor that is there but cannot be read may be the one
      // the run's files were chosen against: leaving it out would lose its
      // set from the chain. One that does not parse gave the run no time
      // either, so the run took every file.
      if (!read && remote == nullptr) return -1;
      SetDescriptor previous;
      if (!read || ParseSetDescriptor(bytes.data(), bytes.size(), &previous) != 0) continue;
      descriptor.chainNames = ChainKeptNames(previous);
      break;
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
  // The descriptor is on the disk before its name is, and that name (with
  // the volumes' own, in the same folder) before the set is reported.
  const bool written = file.Write(bytes.data(), bytes.size()) && file.Sync();
  file.Close();
  if (!written || !CSetFile::Rename(temporary, name)) {
    const DWORD error = platform::GetLastError();
    CSetFile::Delete(temporary);
    platform::SetLastError(error);
    return -1;
  }
  return CSetFile::SyncFolderOf(name) ? 0 : -1;
}
