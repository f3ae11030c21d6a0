// A writer of version-4 volumes for the tests, from the record layout the
// readers document (V4Records.h): the data area, the SSET with its strings,
// the DIRB and FILE records and the ESET. Every field a test may want to
// damage is a plain member. Test-only; the product never writes this format.
#pragma once

#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/legacy/V4Records.h"

#include <cstring>
#include <string>
#include <vector>

namespace v4test {

using Bytes = std::vector<BYTE>;

// Packs a date into the six-byte form of the records through the product's own PackSetTime(). The
// values are not checked here.
inline void Time6(int year, int month, int day, int hour, int minute, int second, BYTE out[6]) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  PackSetTime(st, out);
}

// One DIRB record. The members hold sound values unless an override is set, and the name is
// written in full even when its length field is falsified.
struct Folder {
  std::string name;  // without the trailing backslash
  DWORD attributes = 0x10;
  BYTE lastWrite[6] = {};
  BYTE creation[6] = {};
  BYTE lastAccess[6] = {};
  int nameBytesOverride = -1;  // stored name length field, -1: the real one
};

// One FILE record together with the bytes this volume holds for it. A file spread over volumes
// needs one File in each of them.
struct File {
  std::string name;
  Bytes stored;          // the bytes in this volume's data area
  // Not derived from stored: the two differ for imploded, wrapped or split data, and the test has
  // to set this one.
  QWORD fileSize = 0;
  QWORD dataOffset = 0;  // header 42
  BYTE volume = 1;
  BYTE spanCount = 0;
  DWORD partCount = 0;
  DWORD attributes = 0x20;
  DWORD rawEncryptedLength = 0;
  BYTE lastWrite[6] = {};
  BYTE creation[6] = {};
  BYTE lastAccess[6] = {};
  // Damage: -1 keeps the real values.
  long long nextOverride = -1;
  // Relative to the start of the volume. 0 is a real override, since just negative values mean
  // none.
  long long positionOverride = -1;
  long long storedSizeOverride = -1;
  int nameBytesOverride = -1;
  // Leaves out the NUL and shortens the length field with it, so the record stays consistent in
  // itself.
  bool dropNameNul = false;
};

// The defaults describe a complete single volume with stored data, no password and no list, so a
// test sets just what it is about.
struct Volume {
  std::string string1 = "E:\\";
  std::string string2 = "older set";
  std::string password;
  // Separate from the text, so an empty password can be stored too: it then takes one NUL byte,
  // with a length of 1.
  bool hasPassword = false;
  std::vector<std::string> volumeNames;
  bool hasList = false;
  bool listWithoutNul = false;
  WORD compression = 1;  // 1 stored, 3 component, else DCL
  BYTE streamKind = 2;
  BYTE chunkMode = 0;
  WORD volumeNumber = 1;
  WORD lastVolume = 1;
  WORD keyCode = 0;
  WORD encrypted = 0;
  Bytes leading;  // bytes before the first file's data
  std::vector<Folder> folders;
  std::vector<File> files;
  long long ssetPositionOverride = -1;

  // Lays the volume out front to back. The data goes first because the FILE records and the ESET
  // hold positions that are known only once the earlier parts are written.
  Bytes Build() const {
    Bytes out = leading;
    std::vector<QWORD> positions;
    for (const File& f : files) {
      // Kept for the FILE records, which are written after all the data.
      positions.push_back(out.size());
      out.insert(out.end(), f.stored.begin(), f.stored.end());
    }
    const QWORD ssetPosition = out.size();
    SsetBlock sset{};
    std::memcpy(sset.header.type, "SSET", 4);
    sset.encryptionCopy = keyCode;
    sset.encryptionKind = encrypted;
    // The lengths include the closing NUL that PutText() adds: "E:\" counts as 4.
    sset.pathBytes2 = static_cast<WORD>(string1.size() + 1);
    sset.labelBytes = static_cast<WORD>(string2.size() + 1);
    sset.passwordBytes = hasPassword ? static_cast<WORD>(password.size() + 1) : 0;
    std::string list;
    for (const std::string& n : volumeNames) list += n + '\0';
    // An extra NUL closes the list, so the single name a.qbf makes 7 bytes. listWithoutNul turns
    // the last byte into an x and leaves the length alone.
    list += '\0';
    if (listWithoutNul) list.back() = 'x';
    sset.listBytes = hasList ? static_cast<WORD>(list.size()) : 0;
    sset.version = streamKind;
    Put(out, &sset, sizeof sset);
    PutText(out, string1);
    PutText(out, string2);
    if (hasPassword) PutText(out, password);
    if (hasList) out.insert(out.end(), list.begin(), list.end());
    for (const Folder& d : folders) {
      V4FolderRecord r{};
      std::memcpy(r.header.type, "DIRB", 4);
      r.attributes = d.attributes;
      std::memcpy(r.lastWriteTime, d.lastWrite, 6);
      std::memcpy(r.creationTime, d.creation, 6);
      std::memcpy(r.lastAccessTime, d.lastAccess, 6);
      r.nameBytes = static_cast<WORD>(d.nameBytesOverride >= 0 ? d.nameBytesOverride : d.name.size() + 1);
      Put(out, &r, sizeof r);
      PutText(out, d.name);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const File& f = files[i];
      V4FileRecord r{};
      std::memcpy(r.header.type, "FILE", 4);
      const QWORD start = out.size();
      const QWORD nameBytes = f.name.size() + (f.dropNameNul ? 0 : 1);
      // The position of the record that follows; for the last file this is the ESET.
      r.header.nextPosition = f.nextOverride >= 0 ? static_cast<QWORD>(f.nextOverride)
                                                  : start + kV4FileRecordSize + nameBytes;
      r.header.fileSize = f.fileSize;
      r.header.volumePosition = f.positionOverride >= 0 ? static_cast<QWORD>(f.positionOverride) : positions[i];
      r.header.storedSize = f.storedSizeOverride >= 0 ? static_cast<QWORD>(f.storedSizeOverride) : f.stored.size();
      r.header.dataOffset = f.dataOffset;
      r.header.volumeNumber = f.volume;
      r.header.pieceCount = f.spanCount;
      r.header.reserved62 = f.rawEncryptedLength;
      r.attributes = f.attributes;
      std::memcpy(r.lastWriteTime, f.lastWrite, 6);
      std::memcpy(r.creationTime, f.creation, 6);
      std::memcpy(r.lastAccessTime, f.lastAccess, 6);
      r.partCount = f.partCount;
      // An override changes the field alone. The name below is written at its real length, so the
      // two disagree as the test wants.
      r.nameBytes = static_cast<WORD>(f.nameBytesOverride >= 0 ? f.nameBytesOverride : nameBytes);
      Put(out, &r, sizeof r);
      out.insert(out.end(), f.name.begin(), f.name.end());
      if (!f.dropNameNul) out.push_back(0);
    }
    EsetBlock eset{};
    std::memcpy(eset.header.type, "ESET", 4);
    eset.compression = compression;
    // A reader gets from the end of the volume back to the catalog by this position, which makes
    // it worth falsifying.
    eset.ssetPosition = ssetPositionOverride >= 0 ? static_cast<QWORD>(ssetPositionOverride) : ssetPosition;
    eset.volumeNumber = volumeNumber;
    eset.lastVolume = lastVolume;
    eset.hasPassword = hasPassword ? 1 : 0;
    eset.spansVolumes = hasList ? 1 : 0;
    eset.endMark = chunkMode;
    Put(out, &eset, sizeof eset);
    return out;
  }

 private:
  // Copies the struct's memory as it is, so the layout of the block types is the layout in the
  // file.
  static void Put(Bytes& out, const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    out.insert(out.end(), b, b + n);
  }
  static void PutText(Bytes& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
};

}  // namespace v4test
