#include "imgcore/SetLocation.h"

#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/SegmentFiles.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/paths/PathMap.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace {

DWORD Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
ULONGLONG Le64(const BYTE* p) { return Le32(p) | (static_cast<ULONGLONG>(Le32(p + 4)) << 32); }

bool ReadExactly(platform::FileHandle& file, void* buffer, DWORD count) {
  DWORD got = 0;
  return platform::ReadFile(file, buffer, count, &got) && got == count;
}

bool SeekTo(platform::FileHandle& file, ULONGLONG offset) {
  return offset <= static_cast<ULONGLONG>(INT64_MAX) &&
         imgcore::SeekFile64(file, static_cast<LONGLONG>(offset), FILE_BEGIN) >= 0;
}

ULONGLONG FileSize(platform::FileHandle& file) {
  LARGE_INTEGER size{};
  return platform::GetFileSizeEx(file, &size) ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}

// Tells the user message `id`: the entry point's message box or, for the
// volume restore, a prompt with the product caption. Both go through the
// prompt program here: the library has no window of its own.
void Tell(int interactive, UINT id, const CString& argument = CString()) {
  CString text = LoadImgcoreString(id);
  if (!argument.IsEmpty()) {
    CString formatted;
    formatted.Format(text.GetString(), argument.GetString());
    text = formatted;
  }
  imgcore::PromptMessage(text, interactive ? 0x10 : imgcore::kMessageError, LoadImgcoreString(kImgIdsCaption));
}

CString SearchPattern(const CString& folder) {
  CString pattern = folder;
  if (pattern.IsEmpty() || pattern[pattern.GetLength() - 1] != u'\\') pattern += u"\\";
  return pattern + u"*.QPF";
}

}  // namespace

int CFerrow32Doc::ReadImageInfo(const CString& imagePath) {
  platform::FileHandle file = imgcore::OpenSetFileForReading(imagePath);
  if (!file.IsValid()) return -1;
  m_segmentList = 0;
  m_segmentNames.clear();
  const ULONGLONG size = FileSize(file);
  if (size < kSegmentTrailerBytes) return -1;
  const ULONGLONG trailerAt = size - kSegmentTrailerBytes;
  if (!SeekTo(file, trailerAt) || !ReadExactly(file, m_segmentTrailer.data(), kSegmentTrailerBytes)) return -1;
  if (std::memcmp(m_segmentTrailer.data(), "ESEP", 4) != 0) return -1;
  const BYTE* t = m_segmentTrailer.data();
  m_offsets32 = t[25] != 1 ? 1 : 0;
  ULONGLONG header = Le32(t + 8);
  if (!m_offsets32) header |= static_cast<ULONGLONG>(Le32(t + 21)) << 32;
  // The tags of header and info record are not checked here (the desktop
  // shows what it finds), but nothing is read outside the tail.
  if (header > trailerAt || trailerAt - header < kSegmentHeaderBytes) return -1;
  if (!SeekTo(file, header) || !ReadExactly(file, m_segmentHeader.data(), kSegmentHeaderBytes)) return -1;
  const BYTE* h = m_segmentHeader.data();
  ULONGLONG at = header + kSegmentHeaderBytes + Le16(h + 18);
  if (t[20] == 1) at += Le16(h + 22);
  if (t[26] == 1) at += Le16(h + 39);
  if (at > trailerAt || trailerAt - at < kInfoRecordBytes) return -1;
  if (!SeekTo(file, at) || !ReadExactly(file, m_infoRecord.data(), kInfoRecordBytes)) return -1;
  return 0;
}

int CFerrow32Doc::FindFirstSegment(CString& path, int interactive) {
  if (path.IsEmpty()) {
    if (interactive) Tell(interactive, 337);
    return 0;
  }
  CString chosen;
  platform::FileHandle file;
  CString failure;
  if (imgcore::OpenImageSegment(path, chosen, file, false, &failure) != 0) {
    // The set the system would not open is named on the job's closing line.
    if (!failure.IsEmpty()) m_failureText = failure;
    return 0;
  }
  SegmentTail tail;
  const DWORD read = ReadSegmentTail(file, tail, TailDepth::Full);
  file.Close();
  if (read == 1132) {
    if (interactive) Tell(interactive, 336); else m_jobLog.WriteLine(u"Read file error!", platform::GetLastError());
    return 0;
  }
  if (read != 0) {
    Tell(interactive, 336);
    return 0;
  }
  std::memcpy(m_segmentTrailer.data(), &tail.trailer, kSegmentTrailerBytes);
  std::memcpy(m_segmentHeader.data(), &tail.header, kSegmentHeaderBytes);
  std::memcpy(m_infoRecord.data(), &tail.info, kInfoRecordBytes);
  m_offsets32 = tail.offsets32 ? 1 : 0;
  const CString setName = tail.SetName();
  if (tail.trailer.last == 1 && tail.trailer.segmentList != 0) {
    for (const CString& name : tail.segmentNames) m_segmentNames.push_back(name);
  }
  // The head of the disk record, for the boot-record restore.
  if (!tail.diskRecord.empty()) {
    m_bootKind = Le32(tail.diskRecord.data() + 13);
    std::memcpy(m_diskSignature.data(), tail.diskRecord.data() + 17, m_diskSignature.size());
  }
  if (tail.headerOffset == 0 || tail.trailer.segmentNumber == 1) return 1;

  {
    // The folder is searched as the job's user, or not at all.
    imgcore::JobUserScope user;
    WIN32_FIND_DATAW data{};
    const CString folder = imgcore::FolderOf(path);
    platform::FindHandle find =
        user.Acting() ? platform::FindFirstFileW(SearchPattern(folder).GetString(), &data) : platform::FindHandle();
    if (!find.IsValid()) {
      Tell(interactive, 1130);
      return 0;
    }
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      CString candidate = folder + data.cFileName;
      CString name;
      DWORD number = 0;
      if (imgcore::ReadSegmentSetName(candidate, name, number) == 0 && number == 1 && name.Compare(setName) == 0) {
        path = candidate;
        return 1;
      }
    } while (platform::FindNextFileW(find, &data));
  }

  CString file_name = imgcore::FileNameOf(path);
  const int dot = file_name.ReverseFind(u'.');
  CString stem = dot >= 0 ? file_name.Left(dot) : file_name;
  const CString extension = dot >= 0 ? file_name.Mid(dot) : CString();
  if (tail.trailer.last != 1) {
    const int underscore = stem.ReverseFind(u'_');
    if (underscore >= 0) stem = stem.Left(underscore);
  }
  const CString expected = stem + u"_001" + extension;
  CString text = LoadImgcoreString(477);
  CString message;
  message.Format(text.GetString(), expected.GetString());
  if (imgcore::PromptMessage(message, interactive ? imgcore::kMessageOkCancelInfo : imgcore::kMessageError,
                             LoadImgcoreString(kImgIdsCaption)) != 1) {
    return 0;
  }
  CString picked;
  if (imgcore::PromptFileName(expected, picked) != 1) return 0;
  path = picked;
  return imgcore::OpenSetFileForReading(path).IsValid() ? 1 : 0;
}

int CFerrow32Doc::IsDiscOfCurrentSet(int ask) {
  const char16_t letter = m_destinationLetter != 0 ? m_destinationLetter : u'E';
  CString pattern;
  pattern.Format(u"%c:\\*.QPF", letter);
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(pattern.GetString(), &data);
  bool ours = false;
  if (find.IsValid()) {
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      CString path;
      path.Format(u"%c:\\%s", letter, data.cFileName);
      // The disc in the writer, which the job writes with the service's
      // rights: only whether it holds this set is read from it.
      platform::FileHandle file = platform::CreateFileW(path.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
      SegmentTail tail;
      if (file.IsValid() && ReadSegmentTail(file, tail, TailDepth::Header) == 0) {
        std::vector<BYTE> mine((static_cast<std::size_t>(m_setName.GetLength()) + 1) * 2, 0);
        std::memcpy(mine.data(), m_setName.GetString(), static_cast<std::size_t>(m_setName.GetLength()) * 2);
        ours = tail.nameBytes == mine;
      }
      break;
    } while (platform::FindNextFileW(find, &data));
  }
  if (ours) return 3;
  if (ask) {
    const int answer = imgcore::PromptOverwriteWarning();
    // Unanswered, the disc is kept as it is and the job asks for a blank one.
    if (answer == -1) {
      m_jobLog.WriteLine(imgcore::kEraseUnansweredLine, ERROR_SUCCESS);
      return kImgIdsInsertBlankDisc;
    }
    if (answer != 1) return 201;
  }
  imgcore::PromptEraseDisc(letter);
  return 0;
}

namespace imgcore {

DWORD ReadDiskSetInfo(const CString& path, DiskSetInfo** record) {
  if (record == nullptr) return 1132;
  auto* info = new DiskSetInfo();
  *record = info;
  platform::FileHandle file = OpenSetFileForReading(path);
  if (!file.IsValid()) return 1131;
  const ULONGLONG size = FileSize(file);
  if (size < 52) return 1132;
  BYTE trailer[52];
  if (!SeekTo(file, size - 52) || !ReadExactly(file, trailer, 52) || std::memcmp(trailer, "ESEH", 4) != 0) {
    return 1132;
  }
  const ULONGLONG headerAt = Le32(trailer + 8) | (static_cast<ULONGLONG>(Le32(trailer + 21)) << 32);
  BYTE header[68];
  if (headerAt > size - 52 || size - 52 - headerAt < 68) return 1132;
  if (!SeekTo(file, headerAt) || !ReadExactly(file, header, 68) || std::memcmp(header, "SSEH", 4) != 0) return 1132;
  const WORD nameBytes = Le16(header + 18);
  const WORD passwordBytes = Le16(header + 22);
  if (nameBytes > 520) return 1132;
  ULONGLONG at = headerAt + 68 + nameBytes + passwordBytes;
  if (at > size - 52) return 1132;
  info->partitionCount = Le16(header + 39);
  info->diskBytes = Le64(header + 43);
  // The partitions lie between the header and the trailer.
  const ULONGLONG end = size - 52;
  for (DWORD p = 0; p < info->partitionCount; ++p) {
    BYTE part[30];
    if (at > end || end - at < 30 || !SeekTo(file, at) || !ReadExactly(file, part, 30)) return 1132;
    at += 30;
    auto element = std::make_unique<PartitionImageInfo>();
    element->imaged = Le32(part);
    element->driveLetter = static_cast<char16_t>(Le16(part + 4));
    element->totalBytes = Le64(part + 6);
    element->usedBytes = Le64(part + 14);
    element->fileSystem = Le32(part + 22);
    const DWORD length = Le32(part + 26);
    if (length > end - at) return 1132;
    if (length == 0) {
      element->path[0] = u' ';
    } else {
      // A path takes at most 259 characters and its NUL: a longer one is
      // refused, as a cut one could name another file.
      const DWORD keep = std::min<DWORD>(length, 260 * 2) & ~1u;
      std::u16string units(keep / 2, u'\0');
      if (!ReadExactly(file, units.data(), keep)) return 1132;
      const auto nul = std::find(units.begin(), units.end(), u'\0');
      if (nul == units.end() && length > 259 * 2) return 1132;
      units.resize(nul - units.begin());
      CString stored(units);
      ResolveSegmentBesideFirst(path, stored);
      platform::CopyString16(element->path, 260, stored.str());
    }
    at += length;
    info->partitions.push_back(element.release());
  }
  return 0;
}

int CollectImageChain(const CString& image, ULONGLONG targetClusters, std::vector<CString>& paths,
                      ULONGLONG& totalBytes) {
  paths.clear();
  totalBytes = 0;
  // A set on an optical drive: the drive table names a disc drive for its letter.
  bool optical = false;
  if (image.GetLength() >= 2 && image[1] == u':') {
    auto drive = platform::FindDrive(image[0]);
    optical = drive && (!drive->optical.empty() || !drive->burn.empty());
  }
  platform::FileHandle file = OpenSetFileForReading(image);
  if (!file.IsValid()) return -1;
  SegmentTail g;
  if (ReadSegmentTail(file, g, TailDepth::Full) != 0) return -1;
  // An earlier segment of a set on disk tells its sizes as they stood when
  // it was cut: the last one beside it has them whole. (Not found, the
  // restore itself reports the missing segment.)
  if (!optical) {
    CString last = image;
    FindLastSegment(last, file, g);
  }
  file.Close();
  totalBytes = g.info.imageBytes;
  // Cluster indexes count from 0: the highest used one needs one more.
  const ULONGLONG needed = g.info.hasBlockTable == 1 ? g.info.highestCluster + 1 : 0;
  if (targetClusters < needed) {
    // NTFS is rebuilt file by file onto the smaller target, from one
    // segment or many.
    if (g.info.fileSystem == 3 && g.trailer.chainPosition == 1) return 0;
    return -2;
  }
  const BYTE type = g.header.backupType;
  if (type == 0 || type == 1) {
    paths.push_back(image);
    return 1;
  }
  const CString folder = FolderOf(image);
  struct Found {
    CString path;
    SegmentTail tail;
  };
  // The last segments of the folder's sets of this chain.
  auto chainMembers = [&](bool lastOnly) {
    std::vector<Found> found;
    JobUserScope user;
    if (!user.Acting()) return found;
    WIN32_FIND_DATAW data{};
    platform::FindHandle find = platform::FindFirstFileW(SearchPattern(folder).GetString(), &data);
    if (!find.IsValid()) return found;
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      Found f{folder + data.cFileName, {}};
      platform::FileHandle h = OpenSetFileForReading(f.path);
      if (!h.IsValid() || ReadSegmentTail(h, f.tail, TailDepth::Full) != 0) continue;
      if (f.tail.trailer.chainStamp != g.trailer.chainStamp) continue;
      if (lastOnly && f.tail.trailer.last != 1) continue;
      found.push_back(std::move(f));
    } while (platform::FindNextFileW(find, &data));
    return found;
  };
  if (type == 2) {
    for (Found& f : chainMembers(false)) {
      if (f.tail.trailer.chainPosition != 1) continue;
      paths.push_back(f.path);
      paths.push_back(image);
      totalBytes = f.tail.info.imageBytes + g.info.imageBytes;
      return 1;
    }
    return -1;
  }
  if (type != 3) return -1;
  const DWORD position = g.trailer.chainPosition;
  if (position < 2 || position > 128) return -1;
  if (optical) {
    if (g.trailer.last != 1) return -1;
    const int underscore = image.ReverseFind(u'_');
    const CString base = underscore >= 0 ? image.Left(underscore) : image;
    paths.push_back(base + u".QPF");
    for (DWORD i = 2; i <= position; ++i) {
      CString slot;
      slot.Format(u"%s_%d.QPF", base.GetString(), static_cast<int>(i));
      paths.push_back(slot);
    }
    totalBytes = 0;
    return 1;
  }
  std::map<DWORD, Found> slots;
  for (Found& f : chainMembers(true)) {
    const DWORD p = f.tail.trailer.chainPosition;
    const bool full = p == 1 && (f.tail.header.backupType == 0 || f.tail.header.backupType == 1);
    const bool member = f.tail.header.backupType == 3 && p >= 2 && p <= position;
    if ((full || member) && slots.find(p) == slots.end()) slots.emplace(p, std::move(f));
  }
  // Every image from the full one to this one must be there: a missing
  // middle image would restore a volume with holes.
  totalBytes = 0;
  for (DWORD p = 1; p <= position; ++p) {
    auto it = slots.find(p);
    if (it == slots.end()) {
      paths.clear();
      totalBytes = 0;
      return -1;
    }
    paths.push_back(it->second.path);
    totalBytes += it->second.tail.info.imageBytes;
  }
  return 1;
}

}  // namespace imgcore
