#include "auxcore/backup/VolumeTrailer.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMaxStringArea = 0xFFFF;
// What a streamed trailer gathers before it hands a piece on.
constexpr size_t kStreamPiece = 256 * 1024;

void Append(std::vector<BYTE>* out, const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

// Reads FILE records through one window, so that a trailer of many small
// records costs few reads of the source.
class CTrailerRecordReader::Window {
 public:
  explicit Window(ISetByteSource& source) : m_source(source) {}

  bool ReadAt(QWORD offset, void* buffer, size_t count) {
    if (count > kWindow) return m_source.ReadAt(offset, buffer, count);
    if (offset < m_start || offset + count > m_start + m_window.size()) {
      const QWORD size = m_source.Size();
      if (offset > size || count > size - offset) return false;
      const size_t take = static_cast<size_t>(std::min<QWORD>(kWindow, size - offset));
      m_window.resize(take);
      if (!m_source.ReadAt(offset, m_window.data(), take)) {
        m_window.clear();
        return false;
      }
      m_start = offset;
    }
    std::memcpy(buffer, m_window.data() + (offset - m_start), count);
    return true;
  }

 private:
  static constexpr size_t kWindow = 256 * 1024;
  ISetByteSource& m_source;
  std::vector<BYTE> m_window;
  QWORD m_start = 0;
};

bool CMemoryByteSource::ReadAt(QWORD offset, void* buffer, size_t count) {
  if (offset > m_size || count > m_size - offset) return false;
  if (count != 0) std::memcpy(buffer, m_data + offset, count);
  return true;
}

std::vector<BYTE> EncodeSetString(const CString& text) {
  std::vector<BYTE> out(static_cast<size_t>(text.GetLength() + 1) * 2, 0);
  std::memcpy(out.data(), text.GetString(), static_cast<size_t>(text.GetLength()) * 2);
  return out;
}

std::vector<BYTE> EncodeVolumeNameList(const std::vector<CString>& names) {
  std::vector<BYTE> out;
  for (const CString& name : names) {
    std::vector<BYTE> one = EncodeSetString(name);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

bool BuildTrailer(const TrailerContent& c, QWORD ssetPosition, std::vector<BYTE>* out) {
  const std::vector<BYTE> path = EncodeSetString(c.volumePath);
  const std::vector<BYTE> label = EncodeSetString(c.label);
  const std::vector<BYTE> password = c.password.IsEmpty() ? std::vector<BYTE>() : EncodeSetString(c.password);
  const std::vector<BYTE> list = c.volumeNames.empty() ? std::vector<BYTE>() : EncodeVolumeNameList(c.volumeNames);
  if (path.size() + label.size() + password.size() + list.size() > kMaxStringArea) return false;

  CSetBlockArea area;
  SsetFields f;
  f.compression = c.compression;
  f.encryptionKind = c.encryptionKind;
  f.encryptionCopy = c.encryptionCopy;
  f.volumeNumber = c.volumeNumber;
  f.pathBytes = static_cast<WORD>(path.size());
  f.labelBytes = static_cast<WORD>(label.size());
  f.passwordBytes = static_cast<WORD>(password.size());
  f.listBytes = static_cast<WORD>(list.size());
  f.ssetPosition = ssetPosition;
  std::memcpy(f.setTime, c.setTime, sizeof f.setTime);
  f.bias = c.bias;
  f.lastVolume = c.lastVolume;
  area.MakeSsetBlock(f);

  out->clear();
  Append(out, &area.Sset(), kSsetBlockSize);
  Append(out, path.data(), path.size());
  Append(out, label.data(), label.size());
  Append(out, password.data(), password.size());
  Append(out, list.data(), list.size());

  for (const TrailerEntry& e : c.entries) {
    const std::vector<BYTE> entryPath = EncodeSetString(e.path);
    if (entryPath.size() > 0xFFFF) return false;
    const QWORD next = ssetPosition + out->size() + kFileBlockSize + entryPath.size();
    area.MakeFileBlock(e.fields, next, e.fileSize, e.volumePosition, e.storedSize, e.dataOffset, c.setTime,
                       static_cast<DWORD>(entryPath.size()));
    Append(out, &area.File(), kFileBlockSize);
    Append(out, entryPath.data(), entryPath.size());
  }

  area.MakeEsetBlock(c.compression, c.fileCounter, c.totalStored, ssetPosition, c.volumeNumber,
                     c.lastVolume ? 1 : 0, c.setTime);
  area.SetEsetFlags(!password.empty(), c.lastVolume, !list.empty());
  Append(out, &area.Eset(), kEsetBlockSize);
  return true;
}

bool WriteTrailerStreamed(const TrailerContent& content, QWORD ssetPosition, const TrailerRecordSource& records,
                          const TrailerByteSink& write) {
  // The builder lays out the SSET, its strings and the ESET, which do not
  // depend on the records; the records go between them one at a time, laid
  // out exactly as the builder lays out records it is handed.
  TrailerContent frame;
  frame.compression = content.compression;
  frame.encryptionKind = content.encryptionKind;
  frame.encryptionCopy = content.encryptionCopy;
  frame.volumeNumber = content.volumeNumber;
  frame.bias = content.bias;
  std::memcpy(frame.setTime, content.setTime, sizeof frame.setTime);
  frame.lastVolume = content.lastVolume;
  frame.volumePath = content.volumePath;
  frame.label = content.label;
  frame.password = content.password;
  frame.volumeNames = content.volumeNames;
  frame.fileCounter = content.fileCounter;
  frame.totalStored = content.totalStored;
  std::vector<BYTE> bytes;
  if (!BuildTrailer(frame, ssetPosition, &bytes) || bytes.size() < kEsetBlockSize) {
    platform::SetLastError(ERROR_BUFFER_OVERFLOW);
    return false;
  }
  const auto esetStart = bytes.end() - static_cast<std::ptrdiff_t>(kEsetBlockSize);
  std::vector<BYTE> out(bytes.begin(), esetStart);
  QWORD handedOn = 0;
  CSetBlockArea area;
  auto flush = [&] {
    if (!write(out.data(), out.size())) return false;
    handedOn += out.size();
    out.clear();
    return true;
  };
  auto record = [&](const TrailerEntry& e) {
    const std::vector<BYTE> path = EncodeSetString(e.path);
    if (path.size() > 0xFFFF) {
      platform::SetLastError(ERROR_BUFFER_OVERFLOW);
      return false;
    }
    const QWORD next = ssetPosition + handedOn + out.size() + kFileBlockSize + path.size();
    area.MakeFileBlock(e.fields, next, e.fileSize, e.volumePosition, e.storedSize, e.dataOffset, frame.setTime,
                       static_cast<DWORD>(path.size()));
    Append(&out, &area.File(), kFileBlockSize);
    Append(&out, path.data(), path.size());
    return out.size() < kStreamPiece || flush();
  };
  if (!records(record)) return false;
  out.insert(out.end(), esetStart, bytes.end());
  return flush();
}

CString DecodeSetString(const BYTE* data, size_t size) {
  size_t length = 0;
  while (2 * length + 1 < size && (data[2 * length] | data[2 * length + 1]) != 0) ++length;
  std::u16string text(length, u'\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return CString(std::move(text));
}

std::vector<CString> DecodeVolumeNameList(const BYTE* data, size_t size) {
  std::vector<CString> names;
  CString current;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t ch = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (ch != 0) {
      current.AppendChar(ch);
      continue;
    }
    if (current.IsEmpty()) break;
    names.push_back(current);
    current.Empty();
  }
  if (!current.IsEmpty()) names.push_back(current);
  return names;
}

CString VolumeTrailer::Password() const {
  return DecodeSetString(passwordBytes.data(), passwordBytes.size());
}

int ReadTrailerBlocks(ISetByteSource& source, EsetBlock* eset, SsetBlock* sset) {
  const QWORD size = source.Size();
  if (size < kEsetBlockSize) return kSetResultNotVolume;
  const QWORD esetPosition = size - kEsetBlockSize;
  if (!source.ReadAt(esetPosition, eset, kEsetBlockSize)) return kSetResultReadError;
  if (!IsBlockType(eset, "ESET")) return kSetResultNotVolume;
  if (eset->ssetPosition > esetPosition || esetPosition - eset->ssetPosition < kSsetBlockSize) {
    return kSetResultNotVolume;
  }
  if (!source.ReadAt(eset->ssetPosition, sset, kSsetBlockSize)) return kSetResultReadError;
  if (!IsBlockType(sset, "SSET")) return kSetResultNotVolume;
  return kSetResultOk;
}

int ReadVolumeTrailer(ISetByteSource& source, VolumeTrailer* t, bool withRecords) {
  *t = VolumeTrailer();
  int rc = ReadTrailerBlocks(source, &t->eset, &t->sset);
  if (rc != kSetResultOk) return rc;
  t->esetPosition = source.Size() - kEsetBlockSize;
  const QWORD stringsStart = t->eset.ssetPosition + kSsetBlockSize;
  const QWORD room = t->esetPosition - stringsStart;

  const size_t pathBytes = t->sset.pathBytes & 0xFFFF;
  const size_t labelBytes = t->sset.labelBytes;
  const size_t passwordBytes = t->sset.passwordBytes;
  const size_t listBytes = t->sset.listBytes;
  const size_t stringArea = pathBytes + labelBytes + passwordBytes + listBytes;
  if (stringArea > room) return kSetResultNotVolume;
  if (passwordBytes != 0 && static_cast<size_t>(t->sset.passwordDistance) + passwordBytes > stringArea) {
    return kSetResultNotVolume;
  }
  if (t->eset.spansVolumes == 1 && static_cast<size_t>(t->sset.listDistance) + listBytes > stringArea) {
    return kSetResultNotVolume;
  }

  std::vector<BYTE> strings(stringArea);
  if (stringArea != 0 && !source.ReadAt(stringsStart, strings.data(), stringArea)) return kSetResultReadError;
  t->volumePath = DecodeSetString(strings.data(), pathBytes);
  t->label = DecodeSetString(strings.data() + pathBytes, labelBytes);
  if (passwordBytes != 0) {
    t->hasPassword = true;
    const BYTE* p = strings.data() + t->sset.passwordDistance;
    t->passwordBytes.assign(p, p + passwordBytes);
  }
  if (t->eset.spansVolumes == 1) {
    t->volumeNames = DecodeVolumeNameList(strings.data() + t->sset.listDistance, listBytes);
  }
  t->recordsPosition = stringsStart + stringArea;
  if (!withRecords) return kSetResultOk;

  CTrailerRecordReader reader(source, *t);
  while (!reader.AtEnd()) {
    TrailerRecord record;
    rc = reader.Next(&record);
    if (rc != kSetResultOk) return rc;
    t->records.push_back(std::move(record));
  }
  return kSetResultOk;
}

CTrailerRecordReader::CTrailerRecordReader(ISetByteSource& source, const VolumeTrailer& trailer)
    : m_window(std::make_unique<Window>(source)), m_position(trailer.recordsPosition), m_end(trailer.esetPosition) {}

CTrailerRecordReader::~CTrailerRecordReader() = default;

int CTrailerRecordReader::Next(TrailerRecord* record) {
  if (m_end - m_position < kFileBlockSize) return kSetResultNotVolume;
  FileBlock block;
  if (!m_window->ReadAt(m_position, &block, kFileBlockSize)) return kSetResultReadError;
  if (!IsBlockType(&block, "FILE")) return kSetResultNotVolume;
  const size_t pathBytes = block.pathBytes & 0xFFFF;
  const QWORD pathPosition = m_position + kFileBlockSize;
  if (pathBytes > m_end - pathPosition) return kSetResultNotVolume;
  if (record) {
    m_path.resize(0x10000);
    if (pathBytes != 0 && !m_window->ReadAt(pathPosition, m_path.data(), pathBytes)) return kSetResultReadError;
    record->block = block;
    record->path = DecodeSetString(m_path.data(), pathBytes);
  }
  m_position = pathPosition + pathBytes;
  return kSetResultOk;
}

int CheckTrailerRecords(ISetByteSource& source, const VolumeTrailer& trailer) {
  CTrailerRecordReader reader(source, trailer);
  while (!reader.AtEnd()) {
    const int rc = reader.Next(nullptr);
    if (rc != kSetResultOk) return rc;
  }
  return kSetResultOk;
}

int ReadCheckedTrailer(ISetByteSource& source, VolumeTrailer* trailer) {
  const int rc = ReadVolumeTrailer(source, trailer, false);
  return rc != kSetResultOk ? rc : CheckTrailerRecords(source, *trailer);
}
