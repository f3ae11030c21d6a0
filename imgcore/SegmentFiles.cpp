/*
 * Turns paths, set names and segment numbers into open segment files. FindSegmentInFolder is the
 * common search: it reads the tail of each candidate in a folder, and LocateSegmentFile,
 * FindLastSegment and OpenSetSegment rely on it. OpenImageSegment and LocateSegmentFile can stop
 * to ask the user; the others just return a code.
 */
#include "imgcore/SegmentFiles.h"

#include "imgcore/ConsolePrompts.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <cstring>

namespace imgcore {
namespace {

// Does not switch identity itself: its callers hold a JobUserScope and have checked Acting()
// first.
platform::FileHandle OpenRead(const CString& path) {
  return platform::CreateFileW(path.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL);
}

CString SearchPattern(const CString& folder) {
  CString pattern = folder;
  if (pattern.IsEmpty() || pattern[pattern.GetLength() - 1] != u'\\') pattern += u"\\";
  pattern += u"*.QPF";
  return pattern;
}

}  // namespace

CString FolderOf(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? CString() : path.Left(slash + 1);
}

CString FileNameOf(const CString& path) {
  const int slash = path.ReverseFind(u'\\');
  return slash < 0 ? path : path.Mid(slash + 1);
}

DWORD OpenImageSegment(const CString& path, CString& chosen, platform::FileHandle& handle, bool checkFirst,
                       CString* failure) {
  handle = OpenSetFileForReading(path);
  // Taken at once: the question that follows makes errors of its own.
  if (!handle.IsValid() && failure) *failure = path + u": " + CString(platform::LastErrorReason());
  CString name = path;
  if (handle.IsValid()) {
    SegmentTail tail;
    // Any failure to read the trailer counts as 336 here, whatever the cause.
    if (ReadSegmentTail(handle, tail, TailDepth::Trailer) != 0) {
      handle.Close();
      return 336;
    }
    if (!checkFirst || tail.headerOffset != 0) {
      chosen = path;
      return 0;
    }
    // Not the segment that holds the set's header: ask for the one that does.
    const int underscore = name.ReverseFind(u'_');
    // Guesses a name to suggest in the question. At chain position 1, "Set_002.QPF" becomes
    // "Set.QPF"; at position 2, "Set_002_003.QPF" loses "_003" and four more characters and
    // becomes "Set_2.QPF".
    if (underscore >= 0) {
      CString cut = name.Left(underscore);
      if (tail.trailer.chainPosition == 1) {
        name.Format(u"%s.QPF", cut.GetString());
      } else {
        cut = cut.Left(std::max(0, cut.GetLength() - 4));
        name.Format(u"%s_%d.QPF", cut.GetString(), static_cast<int>(tail.trailer.chainPosition));
      }
    }
    name = FileNameOf(name);
    if (tail.trailer.segmentList != 0 && tail.trailer.last != 0) {
      const int dot = name.ReverseFind(u'.');
      CString stem = dot >= 0 ? name.Left(dot) : name;
      name.Format(u"%s_001.QPF", stem.GetString());
    }
    handle.Close();
  }
  CString message;
  message.Format(u"Select drive image backup file name %s", name.GetString());
  // Any answer but 1 counts as cancelling.
  if (PromptMessage(message, kMessageOkCancelInfo, u"Keepline 5") != 1) return 1121;
  CString picked;
  if (PromptFileName(name, picked) != 1) return 1121;
  handle = OpenSetFileForReading(picked);
  if (!handle.IsValid()) return 1130;
  chosen = picked;
  return 0;
}

void ResolveSegmentBesideFirst(const CString& firstPath, CString& segmentPath) {
  JobUserScope user;
  if (!user.Acting()) return;
  // Opened only as a test; the temporary handle closes at once. If neither file opens, segmentPath
  // stays as it was.
  if (OpenRead(segmentPath).IsValid()) return;
  CString candidate = FolderOf(firstPath) + FileNameOf(segmentPath);
  if (OpenRead(candidate).IsValid()) segmentPath = candidate;
}

int FindSegmentInFolder(CString& folder, const std::vector<BYTE>& setName, DWORD number) {
  // The folder is listed and its files read as the job's user, or not at all.
  JobUserScope user;
  if (!user.Acting()) return 0;
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(SearchPattern(folder).GetString(), &data);
  if (!find.IsValid()) return 0;
  CString base = folder;
  if (base.IsEmpty() || base[base.GetLength() - 1] != u'\\') base += u"\\";
  // FindFirstFileW has already filled `data`, so the body runs before the first FindNextFileW. A
  // `continue` jumps to the loop condition and so still moves on to the next file.
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    CString path = base + data.cFileName;
    platform::FileHandle file = OpenRead(path);
    if (!file.IsValid()) continue;
    SegmentTail tail;
    if (ReadSegmentTail(file, tail, TailDepth::Header) != 0) continue;
    if (tail.trailer.segmentNumber != number) continue;
    // Sizes are compared first, which keeps memcmp inside both buffers.
    if (tail.nameBytes.size() != setName.size() ||
        std::memcmp(tail.nameBytes.data(), setName.data(), setName.size()) != 0) {
      continue;
    }
    folder = path;
    return 1;
  } while (platform::FindNextFileW(find, &data));
  return 0;
}

DWORD ReadSegmentSetName(const CString& path, CString& setName, DWORD& number) {
  platform::FileHandle file = OpenSetFileForReading(path);
  if (!file.IsValid()) return 1130;
  SegmentTail tail;
  if (ReadSegmentTail(file, tail, TailDepth::Header) != 0) return 1132;
  number = tail.trailer.segmentNumber;
  setName = tail.SetName();
  return 0;
}

int LocateSegmentFile(CString& path, const std::vector<BYTE>& setName, DWORD number, const CString& message) {
  for (;;) {
    // A picked file serves only to name the folder to search next, so any file beside the wanted
    // segment will do, and a wrong pick just brings the question again.
    CString folder = FolderOf(path);
    if (FindSegmentInFolder(folder, setName, number) == 1) {
      path = folder;
      return 1;
    }
    if (PromptMessage(message, kMessageOkCancelInfo, LoadImgcoreString(kImgIdsCaption)) != 1) return 2;
    CString picked;
    if (PromptFileName(path, picked) != 1) return 2;
    path = picked;
  }
}

DWORD FindLastSegment(CString& path, platform::FileHandle& file, SegmentTail& tail) {
  const CString folder = FolderOf(path);
  // `tail` is replaced on each pass, so the condition tests the newest segment found. From segment
  // 2 of 4 the loop finds 3, then 4, whose `last` of 1 ends it.
  for (DWORD number = tail.trailer.segmentNumber + 1; tail.trailer.last != 1; ++number) {
    if (number > kMaxSegments) return 8106;
    // A fresh copy each time, because the search overwrites it with the file's path.
    CString found = folder;
    if (FindSegmentInFolder(found, tail.nameBytes, number) != 1) return 1130;
    // `file` changes before the checks, so after a failure it may no longer match `path` and
    // `tail`.
    file = OpenSetFileForReading(found);
    if (!file.IsValid()) return 1130;
    SegmentTail next;
    if (DWORD t = ReadSegmentTail(file, next, TailDepth::Full)) return t == 336 ? 8106 : t;
    if (next.nameBytes != tail.nameBytes) return 8106;
    tail = std::move(next);
    path = found;
  }
  return 0;
}

DWORD OpenSetSegment(const CString& lastPath, const SegmentTail& last, DWORD number, platform::FileHandle& file,
                     SegmentTail& tail) {
  file.Close();
  const CString folder = FolderOf(lastPath);
  CString path;
  if (number == last.trailer.segmentNumber) {
    path = lastPath;
  } else if (number >= 1 && number - 1 < last.segmentNames.size()) {
    path = folder + last.segmentNames[number - 1];
  } else {
    return 8106;
  }
  file = OpenSetFileForReading(path);
  if (!file.IsValid()) {
    // The search runs only when the listed file cannot be opened, for instance after a rename.
    CString found = folder;
    if (FindSegmentInFolder(found, last.nameBytes, number) != 1) return 1130;
    file = OpenSetFileForReading(found);
    if (!file.IsValid()) return 1130;
  }
  const DWORD r = ReadSegmentTail(file, tail, TailDepth::Header);
  if (r == 1132) return r;
  // A file opened by its listed name proves itself only here, by the number and set name in its
  // tail.
  if (r != 0 || tail.trailer.segmentNumber != number || tail.nameBytes != last.nameBytes) return 8106;
  return 0;
}

}  // namespace imgcore
