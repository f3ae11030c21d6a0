#include "auxcore/backup/SetLookup.h"

#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/VolumeTrailer.h"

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
  if (name.GetLength() <= head.GetLength() + suffix.GetLength()) return -1;
  if (!StartsWithNoCase(name, head) || !EndsWithNoCase(name, suffix)) return -1;
  const CString digits = name.Mid(head.GetLength(), name.GetLength() - head.GetLength() - suffix.GetLength());
  if (digits.GetLength() > 9) return -1;
  long number = 0;
  for (int i = 0; i < digits.GetLength(); ++i) {
    const char16_t ch = digits[i];
    if (ch < u'0' || ch > u'9') return -1;
    number = number * 10 + (ch - u'0');
  }
  return number;
}

bool ReadDescriptor(const CString& path, SetDescriptor* descriptor) {
  std::vector<BYTE> bytes;
  if (!CSetFile::ReadWholeFile(path, kMaxDescriptorBytes, &bytes)) return false;
  return ParseSetDescriptor(bytes.data(), bytes.size(), descriptor) == 0;
}

}  // namespace

BOOL FindLatestDescriptor(const CString& path, CString* latest) {
  if (!CSetFile::Exists(path) || path.GetLength() < 4) return FALSE;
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
  if (size < kEsetBlockSize) return FALSE;
  EsetBlock eset;
  if (!file.ReadAt(size - kEsetBlockSize, &eset, kEsetBlockSize) || !IsBlockType(&eset, "ESET")) return FALSE;
  BYTE packed[kSetTimeBytes];
  std::copy(eset.setTime, eset.setTime + kSetTimeBytes, packed);
  UnpackSetTime(packed, time, 0);
  return TRUE;
}

CString ResolveDescriptorVolume(const CString& descriptor, const CString& name) {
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
  for (const CString& name : d.ownNames) {
    FILETIME one{};
    if (ReadSetEndTime(ResolveDescriptorVolume(descriptor, name), &one)) {
      *time = one;
      found = TRUE;
    }
  }
  return found;
}

BOOL FindPreviousSetTime(const CString& path, FILETIME* time) {
  *time = FILETIME{};
  CString latest;
  if (!FindLatestDescriptor(path, &latest)) return FALSE;
  return ReadDescriptorSetTime(latest, time);
}

int ReadSetFormatVersion(const CString& path) {
  CSetFile file;
  if (!file.Open(path, CSetFile::Mode::kRead)) return 0;
  if (EndsWithNoCase(path, u".QBS")) {
    SetDescriptorHeader header;
    if (file.Size() < sizeof header || !file.ReadAt(0, &header, sizeof header)) return 0;
    return std::u16string_view(header.signature, 8) == std::u16string_view(u"KPLV500", 8) ? 5 : 0;
  }
  EsetBlock eset;
  SsetBlock sset;
  if (ReadTrailerBlocks(file, &eset, &sset) != kSetResultOk) return 0;
  int version = sset.version;
  if (version < 5) {
    const QWORD records = eset.ssetPosition + kSsetBlockSize + (sset.pathBytes & 0xFFFF) + sset.labelBytes +
                          sset.passwordBytes + sset.listBytes;
    const QWORD esetPosition = file.Size() - kEsetBlockSize;
    FileBlock block;
    if (records <= esetPosition && esetPosition - records >= kFileBlockSize &&
        file.ReadAt(records, &block, kFileBlockSize) && IsBlockType(&block, "FILE") &&
        block.kind == kEntryKindComputer) {
      version = 5;
    }
  }
  return version;
}
