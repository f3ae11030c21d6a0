// Reading a version-4 set for its restore: the catalog of the volume the
// job names, the move to the volume where an entry's data starts, finding a
// file's data in a volume by name, and the move to the next volume while a
// file's data is read. Holds the open volume and its blocks; one object per
// restore run, one thread. Every position and length from the set is
// checked before use (V4Records.h).
#pragma once

#include "auxcore/backup/SetReader.h"
#include "auxcore/legacy/V4Records.h"

#include <string>
#include <vector>

// One folder or file record as the restore uses it.
struct V4Entry {
  bool folder = false;
  CString name;           // full path; folders end in "\"
  std::string ansiName;   // as stored (folders without the "\")
  DWORD attributes = 0;
  FILETIME lastWrite{}, creation{}, lastAccess{};
  QWORD fileSize = 0;
  QWORD volumePosition = 0;
  QWORD storedSize = 0;
  QWORD dataOffset = 0;
  BYTE volume = 0;
  BYTE spanCount = 0;
  DWORD partCount = 0;
  DWORD rawLength = 0;    // raw encrypted-file stream behind the data
  bool selected = false;
};

class CV4SetReader {
 public:
  explicit CV4SetReader(IVolumeLocator* locator) : m_locator(locator) {}
  CV4SetReader(const CV4SetReader&) = delete;
  CV4SetReader& operator=(const CV4SetReader&) = delete;

  // Opens the volume, reads its blocks, strings and records. Both lists in
  // the reverse of their order in the volume. 0, a code of CheckLastVolume
  // (1121, 1130, 8106), or 1132 for a damaged or unreadable volume.
  int LoadCatalog(const CString& path, std::vector<V4Entry>* folders, std::vector<V4Entry>* files);

  // Makes volume `number` of the set the open one (asking for it while a
  // volume of another number is given). 0, a code of CheckLastVolume, or
  // 1132 when its blocks cannot be read.
  int EnsureVolume(unsigned number);
  // Finds the data of the named file in the open volume: 0, or 1132 when it
  // is not there, does not lie before the volume's SSET or cannot be read.
  int FindFileData(const std::string& ansiName, QWORD* position, QWORD* storedSize);

  // Opens the next volume of the set and finds the file's data there.
  int OpenNextVolume(const std::string& ansiName, QWORD* position, QWORD* storedSize);

  CSetFile& Volume() { return m_volume; }
  const EsetBlock& Eset() const { return m_eset; }
  const SsetBlock& Sset() const { return m_sset; }
  const std::string& Password() const { return m_strings.password; }
  std::vector<CString> VolumeNames() const;
  const CString& VolumePath() const { return m_path; }
  WORD OpenVolumeNumber() const { return m_eset.volumeNumber; }

  // The data of `size` bytes at `position` lies in the open volume before its SSET.
  bool DataFits(QWORD position, QWORD size) const;

 private:
  int OpenVolume(const CString& path);
  int OpenVolumeNumber(unsigned number);

  IVolumeLocator* m_locator;
  CSetFile m_volume;
  CString m_path;
  EsetBlock m_eset{};
  SsetBlock m_sset{};
  V4Strings m_strings;
  std::vector<std::string> m_setVolumeNames;  // of the first catalog read
};
