/*
 * Keeps one volume of a version-4 set open and answers where an entry's data lies in it.
 * LoadCatalog must come first: it saves the volume names by which later volumes are found. Each
 * volume opened replaces the blocks, strings and path of the one before, so positions hold only
 * for the volume that is open. Data is given out only after its range has been checked against the
 * SSET.
 */
#include "auxcore/legacy/V4SetReader.h"

#include "auxcore/backup/EngineUtils.h"

namespace {

V4Entry FolderEntry(const V4FolderRecord& r, const std::string& name) {
  V4Entry e;
  e.folder = true;
  e.ansiName = name;
  // The added backslash gives folders the same form as the folder prefixes of a job.
  e.name = V4Text(name) + u"\\";
  e.attributes = r.attributes;
  e.lastWrite = V4Time(r.lastWriteTime);
  e.creation = V4Time(r.creationTime);
  e.lastAccess = V4Time(r.lastAccessTime);
  e.volume = r.header.volumeNumber;
  e.spanCount = r.header.pieceCount;
  return e;
}

V4Entry FileEntry(const V4FileRecord& r, const std::string& name) {
  V4Entry e;
  e.ansiName = name;
  e.name = V4Text(name);
  e.attributes = r.attributes;
  e.lastWrite = V4Time(r.lastWriteTime);
  e.creation = V4Time(r.creationTime);
  e.lastAccess = V4Time(r.lastAccessTime);
  e.fileSize = r.header.fileSize;
  e.volumePosition = r.header.volumePosition;
  e.storedSize = r.header.storedSize;
  e.dataOffset = r.header.dataOffset;
  e.volume = r.header.volumeNumber;
  e.spanCount = r.header.pieceCount;
  e.partCount = r.partCount;
  e.rawLength = r.header.reserved62;
  return e;
}

}  // namespace

// The blocks and strings are overwritten even when a later step fails, so the members describe a
// usable volume only after a result of 0. A failure of either read becomes 1132.
int CV4SetReader::OpenVolume(const CString& path) {
  m_volume.Close();
  CString located;
  const int rc = CheckLastVolume(path, &located, &m_volume, false, m_locator);
  if (rc != 0) return rc;
  m_path = located;
  int r = ReadV4Blocks(m_volume, &m_eset, &m_sset);
  if (r == kV4Ok) r = ReadV4Strings(m_volume, m_eset, m_sset, &m_strings);
  if (r != kV4Ok) {
    m_volume.Close();
    return kV4ReadFailed;
  }
  return 0;
}

int CV4SetReader::LoadCatalog(const CString& path, std::vector<V4Entry>* folders, std::vector<V4Entry>* files) {
  const int rc = OpenVolume(path);
  if (rc != 0) return rc;
  // Kept apart from m_strings, which the next opened volume replaces.
  m_setVolumeNames = m_strings.volumeNames;
  std::vector<V4Entry> dirs, list;
  V4Walker walker;
  walker.onFolder = [&](const V4FolderRecord& r, const std::string& name) {
    dirs.push_back(FolderEntry(r, name));
    return true;
  };
  walker.onFile = [&](const V4FileRecord& r, const std::string& name, QWORD) {
    list.push_back(FileEntry(r, name));
    return true;
  };
  if (WalkV4Records(m_volume, m_eset, m_strings.recordsStart, walker) != kV4Ok) {
    m_volume.Close();
    return kV4ReadFailed;
  }
  // The caller's lists are filled only after a complete walk, so a damaged volume leaves them as
  // they were.
  folders->assign(dirs.rbegin(), dirs.rend());
  files->assign(list.rbegin(), list.rend());
  return 0;
}

std::vector<CString> CV4SetReader::VolumeNames() const {
  std::vector<CString> out;
  for (const std::string& n : m_setVolumeNames) out.push_back(V4Text(n));
  return out;
}

bool CV4SetReader::DataFits(QWORD position, QWORD size) const {
  // Subtracting avoids the overflow that position plus size could have. With the SSET at 1000,
  // position 900 takes a size of 100 but not 101.
  return position <= m_eset.ssetPosition && m_eset.ssetPosition - position >= size;
}

int CV4SetReader::OpenVolumeNumber(unsigned number) {
  CString path = m_path;
  // Names count from volume 1. A number outside the list starts with the current path, whose
  // volume number then decides whether the locator is asked.
  if (number >= 1 && number <= m_setVolumeNames.size()) {
    CString resolved;
    ResolveSiblingPath(m_path, V4Text(m_setVolumeNames[number - 1]), resolved);
    path = resolved;
  }
  // A volume of another number is asked for again until the right one is
  // given or the user declines.
  for (int round = 0; round < 64; ++round) {
    // An unreadable volume ends the search; only a readable one with another number leads to a new
    // question. Without a locator that counts as cancelled.
    const int rc = OpenVolume(path);
    if (rc != 0) return rc;
    if (m_eset.volumeNumber == number) return 0;
    m_volume.Close();
    CString picked;
    if (!m_locator || !m_locator->LocateFile(path, &picked)) return kSetResultCancelled;
    path = picked;
  }
  return kSetResultCancelled;
}

int CV4SetReader::FindFileData(const std::string& ansiName, QWORD* position, QWORD* storedSize) {
  bool found = false;
  V4Walker walker;
  walker.onFile = [&](const V4FileRecord& r, const std::string& name, QWORD) {
    // Names are compared byte for byte, case included, and the first match ends the walk.
    if (name != ansiName) return true;
    *position = r.header.volumePosition;
    *storedSize = r.header.storedSize;
    found = true;
    return false;
  };
  if (WalkV4Records(m_volume, m_eset, m_strings.recordsStart, walker) != kV4Ok) return kV4ReadFailed;
  // Another file's data is never taken for this one.
  if (!found || !DataFits(*position, *storedSize)) return kV4ReadFailed;
  return 0;
}

int CV4SetReader::EnsureVolume(unsigned number) {
  // The open test is needed because the number of a closed volume remains in m_eset.
  if (m_volume.IsOpen() && m_eset.volumeNumber == number) return 0;
  return OpenVolumeNumber(number);
}

int CV4SetReader::OpenNextVolume(const std::string& ansiName, QWORD* position, QWORD* storedSize) {
  // Taken from the open volume before it is replaced. Entries hold volume numbers in one byte,
  // hence the limit of 255.
  const unsigned next = static_cast<unsigned>(m_eset.volumeNumber) + 1;
  if (next > 255) return kV4ReadFailed;
  const int rc = OpenVolumeNumber(next);
  if (rc != 0) return rc;
  return FindFileData(ansiName, position, storedSize);
}
