/*
 * Works out what earlier runs left in a destination folder, from file names and from the blocks
 * inside volumes. Run numbers come from names alone: a folder listing is matched against a stem
 * taken from the job's path, and the highest number wins. Times come from contents: the newest
 * descriptor is parsed, its own volume names are resolved to paths, and a volume yields a start
 * time from its label or an end time from its ESET. Calls share no state, and the time readers
 * clear their result before opening a file, so a failed call leaves it zero.
 */
#include "auxcore/backup/SetLookup.h"

#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/FileTime.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <algorithm>
#include <vector>

namespace {

bool EndsWithNoCase(const CString& text, const CString& suffix) {
  return text.GetLength() >= suffix.GetLength() && text.Right(suffix.GetLength()).CompareNoCase(suffix) == 0;
}

bool StartsWithNoCase(const CString& text, const CString& prefix) {
  return text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).CompareNoCase(prefix) == 0;
}

// The run number in `name` = "<stem>.<digits><suffix>", or -1.
long RunNumber(const CString& name, const CString& stem, const CString& suffix) {
  const CString head = stem + u".";
  // The test is <= so that at least one character remains for the digits: "x.QBS" has 5 characters
  // against the 6 of "x." and ".QBS" together, and gives -1.
  if (name.GetLength() <= head.GetLength() + suffix.GetLength()) return -1;
  if (!StartsWithNoCase(name, head) || !EndsWithNoCase(name, suffix)) return -1;
  const CString digits = name.Mid(head.GetLength(), name.GetLength() - head.GetLength() - suffix.GetLength());
  // Nine digits stay below 1,000,000,000, which fits a 32-bit long and the int that
  // FindLatestDescriptor casts the number to.
  if (digits.GetLength() > 9) return -1;
  long number = 0;
  for (int i = 0; i < digits.GetLength(); ++i) {
    const char16_t ch = digits[i];
    // This also keeps the two descriptor kinds apart: with the suffix ".QBS", the map descriptor
    // "x.3_map.QBS" leaves "3_map" here and is refused.
    if (ch < u'0' || ch > u'9') return -1;
    number = number * 10 + (ch - u'0');
  }
  return number;
}

// False for a file that cannot be read, one larger than kMaxDescriptorBytes and one the parser
// refuses; ParseSetDescriptor answers 0 for success.
bool ReadDescriptor(const CString& path, SetDescriptor* descriptor) {
  std::vector<BYTE> bytes;
  if (!CSetFile::ReadWholeFile(path, kMaxDescriptorBytes, &bytes)) return false;
  return ParseSetDescriptor(bytes.data(), bytes.size(), descriptor) == 0;
}

// The start of a set's walk as its label shows it: "<text> on mm/dd/yy at
// h:mm:ss AM" (local time). The text before " on " is the job's and may
// hold " on " or " at " itself, so the date and time are read from the end.
bool ParseLabelTime(const CString& label, SYSTEMTIME* local) {
  const std::u16string_view s(label.GetString(), static_cast<size_t>(label.GetLength()));
  const size_t at = s.rfind(u" at ");
  if (at == std::u16string_view::npos) return false;
  // Searching back from the time passes over an " on " in the job's text: "Look on site on
  // 03/07/24 at 1:05:09 PM" gives the date "03/07/24" and the clock "1:05:09 PM".
  const size_t on = s.rfind(u" on ", at);
  if (on == std::u16string_view::npos) return false;
  const std::u16string_view date = s.substr(on + 4, at - on - 4);
  const std::u16string_view clock = s.substr(at + 4);
  // Takes one to maxDigits digits and leaves pos on the first character not taken. A longer number
  // fails at the check that follows: a year "2024" stops after "20", and p != date.size() then
  // refuses the label.
  auto number = [](std::u16string_view text, size_t* pos, size_t maxDigits, int* value) {
    size_t digits = 0;
    *value = 0;
    while (*pos < text.size() && digits < maxDigits && text[*pos] >= u'0' && text[*pos] <= u'9') {
      *value = *value * 10 + (text[*pos] - u'0');
      ++*pos;
      ++digits;
    }
    return digits > 0;
  };
  auto expect = [](std::u16string_view text, size_t* pos, char16_t ch) {
    if (*pos >= text.size() || text[*pos] != ch) return false;
    ++*pos;
    return true;
  };
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  size_t p = 0;
  if (!number(date, &p, 2, &month) || !expect(date, &p, u'/') || !number(date, &p, 2, &day) ||
      !expect(date, &p, u'/') || !number(date, &p, 2, &year) || p != date.size())
    return false;
  p = 0;
  if (!number(clock, &p, 2, &hour) || !expect(clock, &p, u':') || !number(clock, &p, 2, &minute) ||
      !expect(clock, &p, u':') || !number(clock, &p, 2, &second) || !expect(clock, &p, u' '))
    return false;
  const std::u16string_view half = clock.substr(p);
  if (half != u"AM" && half != u"PM") return false;
  // The day is held only to 31 here, whatever the month; the caller must still test the conversion
  // to FILETIME.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 1 || hour > 12 || minute > 59 || second > 59)
    return false;
  *local = SYSTEMTIME{};
  // Two digits of the year: the labels are written by this engine, after 2000.
  local->wYear = static_cast<WORD>(2000 + year);
  local->wMonth = static_cast<WORD>(month);
  local->wDay = static_cast<WORD>(day);
  // hour % 12 turns 12 into 0 before the half day is added: 12 AM gives 0, 12 PM gives 12 and 1 PM
  // gives 13.
  local->wHour = static_cast<WORD>(hour % 12 + (half == u"PM" ? 12 : 0));
  local->wMinute = static_cast<WORD>(minute);
  local->wSecond = static_cast<WORD>(second);
  return true;
}

}  // namespace

BOOL FindLatestDescriptor(const CString& path, CString* latest) {
  if (!CSetFile::Exists(path) || path.GetLength() < 4) return FALSE;
  // Drops the four characters of the extension, then "_map" if present: "c:\d\x_map.QBS" becomes
  // the prefix "c:\d\x" with the suffix "_map.QBS", so a map descriptor is compared only with
  // other map descriptors.
  CString prefix = path.Left(path.GetLength() - 4);
  const bool map = EndsWithNoCase(prefix, u"_map");
  if (map) prefix = prefix.Left(prefix.GetLength() - 4);
  const CString suffix = map ? CString(u"_map.QBS") : CString(u".QBS");

  std::vector<CString> names;
  int best = -1;
  if (CSetFile::ListFolder(FolderPart(prefix), &names)) {
    const CString stem = FileNamePart(prefix);
    for (const CString& name : names) {
      const int number = static_cast<int>(RunNumber(name, stem, suffix));
      if (number > best) best = number;
    }
  }
  // best is still -1 when no numbered name was found or the folder could not be listed; the given
  // path, known to exist, is then the answer.
  if (best < 0) {
    *latest = path;
  } else {
    latest->Format(map ? u"%s.%d_map.QBS" : u"%s.%d.QBS", prefix.GetString(), best);
  }
  return TRUE;
}

BOOL ReadSetEndTime(const CString& volume, FILETIME* time) {
  *time = FILETIME{};
  CSetFile file;
  if (!file.Open(volume, CSetFile::Mode::kRead)) return FALSE;
  const QWORD size = file.Size();
  // The ESET is read from the last kEsetBlockSize bytes; with a shorter file the unsigned
  // subtraction below would wrap to a huge offset.
  if (size < kEsetBlockSize) return FALSE;
  EsetBlock eset;
  if (!file.ReadAt(size - kEsetBlockSize, &eset, kEsetBlockSize) || !IsBlockType(&eset, "ESET")) return FALSE;
  BYTE packed[kSetTimeBytes];
  std::copy(eset.setTime, eset.setTime + kSetTimeBytes, packed);
  UnpackSetTime(packed, time, 0);
  return TRUE;
}

CString ResolveDescriptorVolume(const CString& descriptor, const CString& name) {
  // Only rooted names may be moved to the descriptor's folder: with the descriptor
  // "D:\sets\x.QBS", a missing "\old\x_C.QBF" becomes "D:\sets\x_C.QBF". A name such as
  // "C:\old\x_C.QBF" is returned as it is, even when no such file exists.
  if (name.IsEmpty() || (name[0] != u'\\' && name[0] != u'/')) return name;
  if (CSetFile::Exists(name)) return name;
  return FolderPart(descriptor) + FileNamePart(name);
}

BOOL ReadDescriptorSetTime(const CString& descriptor, FILETIME* time) {
  *time = FILETIME{};
  SetDescriptor d;
  if (!ReadDescriptor(descriptor, &d) || d.ownNames.empty()) return FALSE;
  if (d.minorType != kMinorTypeIncremental) {
    return ReadSetEndTime(ResolveDescriptorVolume(descriptor, d.ownNames.front()), time);
  }
  BOOL found = FALSE;
  // Each readable volume overwrites the one before, so the last readable one in descriptor order
  // decides; unreadable ones are skipped and do not fail the call.
  for (const CString& name : d.ownNames) {
    FILETIME one{};
    if (ReadSetEndTime(ResolveDescriptorVolume(descriptor, name), &one)) {
      *time = one;
      found = TRUE;
    }
  }
  return found;
}

BOOL ReadSetStartTime(const CString& volume, FILETIME* time) {
  *time = FILETIME{};
  CSetFile file;
  if (!file.Open(volume, CSetFile::Mode::kRead)) return FALSE;
  VolumeTrailer trailer;
  if (ReadVolumeTrailer(file, &trailer, false) != kSetResultOk) return FALSE;
  SYSTEMTIME local{};
  if (!ParseLabelTime(trailer.label, &local)) return FALSE;
  FILETIME start{};
  if (!platform::SystemTimeToFileTime(&local, &start)) return FALSE;
  // The label shows local time; the set keeps the writer's bias with it.
  const std::int64_t biasTicks = static_cast<std::int64_t>(trailer.sset.bias) * 60 * 10000000;
  // UTC is local time plus the bias, in ticks of 100 ns: a bias of 300 minutes is 300 * 60 *
  // 10,000,000 = 180,000,000,000 ticks, so 1:05 PM becomes 6:05 PM. The sum is signed so that a
  // result below zero is refused and does not wrap in the unsigned conversion.
  const std::int64_t utc = static_cast<std::int64_t>(platform::FileTimeToU64(start)) + biasTicks;
  if (utc <= 0) return FALSE;
  start = platform::U64ToFileTime(static_cast<std::uint64_t>(utc));
  BYTE packed[kSetTimeBytes];
  std::copy(trailer.eset.setTime, trailer.eset.setTime + kSetTimeBytes, packed);
  // An end of 0 means the ESET held no valid date. It must not take part in the comparison, where
  // it would come before any start and replace it with 0.
  FILETIME end{};
  UnpackSetTime(packed, &end, 0);
  // A clock set back while the set was written must not move the start past the end.
  const bool endValid = platform::FileTimeToU64(end) != 0;
  *time = endValid && platform::CompareFileTime(&end, &start) < 0 ? end : start;
  return TRUE;
}

BOOL FindPreviousSetTime(const CString& path, FILETIME* time) {
  *time = FILETIME{};
  CString latest;
  if (!FindLatestDescriptor(path, &latest)) return FALSE;
  // Files are compared with the moment the previous run began to walk, not
  // with its end: a file changed while that run was going on, after the
  // walk had read it, must go into the next set. With several groups the
  // earliest start counts.
  SetDescriptor d;
  if (ReadDescriptor(latest, &d)) {
    bool found = false;
    FILETIME earliest{};
    for (const CString& name : d.ownNames) {
      FILETIME one{};
      // A volume without a readable start is left out, so the earliest is taken over the remaining
      // ones; one such volume does not force the fallback to end times.
      if (!ReadSetStartTime(ResolveDescriptorVolume(latest, name), &one)) continue;
      if (!found || platform::CompareFileTime(&one, &earliest) < 0) earliest = one;
      found = true;
    }
    if (found) {
      *time = earliest;
      return TRUE;
    }
  }
  // Sets whose label carries no start time of this engine's form.
  return ReadDescriptorSetTime(latest, time);
}

int ReadSetFormatVersion(const CString& path) {
  CSetFile file;
  if (!file.Open(path, CSetFile::Mode::kRead)) return 0;
  // The extension decides how the file is read: a descriptor is known by the signature at its
  // start, a volume by its trailer blocks.
  if (EndsWithNoCase(path, u".QBS")) {
    SetDescriptorHeader header;
    if (file.Size() < sizeof header || !file.ReadAt(0, &header, sizeof header)) return 0;
    return std::u16string_view(header.signature, 8) == std::u16string_view(u"KPLV500", 8) ? 5 : 0;
  }
  EsetBlock eset;
  SsetBlock sset;
  if (ReadTrailerBlocks(file, &eset, &sset) != kSetResultOk) return 0;
  int version = sset.version;
  // An SSET with a lower version can still belong to a version 5 set. The first FILE record
  // follows the SSET block and its variable parts (path, label, password, list), so their lengths
  // are added up to find it; of pathBytes only the low 16 bits count.
  if (version < 5) {
    const QWORD records = eset.ssetPosition + kSsetBlockSize + (sset.pathBytes & 0xFFFF) + sset.labelBytes +
                          sset.passwordBytes + sset.listBytes;
    const QWORD esetPosition = file.Size() - kEsetBlockSize;
    FileBlock block;
    // records <= esetPosition has to come first: the lengths come from the file, and the unsigned
    // difference would wrap if they reached past the ESET.
    if (records <= esetPosition && esetPosition - records >= kFileBlockSize &&
        file.ReadAt(records, &block, kFileBlockSize) && IsBlockType(&block, "FILE") &&
        block.kind == kEntryKindComputer) {
      version = 5;
    }
  }
  return version;
}

namespace {

// name = stem + ["." digits] + rest, compared without case: the run number
// (0 without digits) and the rest; false when the name has another stem.
bool SplitRunName(const CString& name, const CString& stem, long* run, CString* rest) {
  // An empty stem would match every name, so it matches none. A name that merely begins with the
  // stem still passes: "xy.QBS" with the stem "x" gives run 0 and the rest "y.QBS", so callers
  // must check the rest.
  if (stem.IsEmpty() || !StartsWithNoCase(name, stem)) return false;
  const CString after = name.Mid(stem.GetLength());
  *run = 0;
  *rest = after;
  if (after.GetLength() < 2 || after[0] != u'.') return true;
  int i = 1;
  long number = 0;
  // At most nine digits are taken, which keeps the number in range. In "x.1234567890.QBS" the
  // tenth stays in the rest as "0.QBS", which no longer equals ".QBS".
  while (i < after.GetLength() && i <= 9 && after[i] >= u'0' && after[i] <= u'9') {
    number = number * 10 + (after[i] - u'0');
    ++i;
  }
  // A dot without digits after it starts the extension, not a run number: "x.QBS" keeps run 0 and
  // the rest ".QBS".
  if (i == 1) return true;
  *run = number;
  *rest = after.Mid(i);
  return true;
}

}  // namespace

// A volume that cannot be opened also gives false.
bool HasWholeTrailer(const CString& volume) {
  CSetFile file;
  if (!file.Open(volume, CSetFile::Mode::kRead)) return false;
  EsetBlock eset;
  SsetBlock sset;
  return ReadTrailerBlocks(file, &eset, &sset) == kSetResultOk;
}

JobSetFiles FindJobSetFiles(const CString& destinationValue, const std::vector<CString>& volumeTails) {
  JobSetFiles found;
  const CString base = MakeVolumeBase(destinationValue);
  // The two stems can differ, because the volume base loses any extension and the descriptor name
  // only ".QBS": "c:\d\job.dat" gives the volume stem "job" and the descriptor stem "job.dat".
  const CString descriptor = MakeDescriptorName(destinationValue, 0);
  const CString folder = FolderPart(base);
  const CString volumeStem = FileNamePart(base);
  const CString descriptorStem = FileNamePart(descriptor.Left(descriptor.GetLength() - 4));
  std::vector<CString> names;
  if (!CSetFile::ListFolder(folder, &names)) return found;
  for (const CString& name : names) {
    long run = 0;
    CString rest;
    // Descriptors are tried first; a name that has the stem but neither descriptor ending goes on
    // to the volume tests below.
    if (SplitRunName(name, descriptorStem, &run, &rest)) {
      const bool temporary = rest.CompareNoCase(u".QBS.tmp") == 0;
      if (temporary || rest.CompareNoCase(u".QBS") == 0) {
        found.highestRun = std::max<int>(found.highestRun, static_cast<int>(run));
        if (temporary) found.unfinished.push_back(folder + name);
        continue;
      }
    }
    if (!SplitRunName(name, volumeStem, &run, &rest)) continue;
    // A catalog spill file that kept its name (where the file system would
    // not let it go while open) goes with its run's volume.
    if (EndsWithNoCase(rest, u".QBF.spill")) {
      // Cuts the 6 characters of ".spill", so that "_PC1_C.QBF.spill" is compared as "_PC1_C.QBF".
      // A spill file does not raise highestRun.
      const CString volumeRest = rest.Left(rest.GetLength() - 6);
      for (const CString& tail : volumeTails) {
        if (volumeRest.CompareNoCase(tail) == 0) {
          found.unfinished.push_back(folder + name);
          break;
        }
      }
      continue;
    }
    // Any volume on this base raises highestRun, also one whose tail is not the job's, so that its
    // run number counts as used. The shortest rest accepted is "_.QBF", 5 characters.
    if (rest.GetLength() < 5 || rest[0] != u'_' || !EndsWithNoCase(rest, u".QBF")) continue;
    found.highestRun = std::max<int>(found.highestRun, static_cast<int>(run));
    bool ownName = false;
    for (const CString& tail : volumeTails) ownName = ownName || rest.CompareNoCase(tail) == 0;
    // The tail is tested first, so only volumes under the job's own first-volume names are opened.
    if (ownName && !HasWholeTrailer(folder + name)) found.unfinished.push_back(folder + name);
  }
  return found;
}
