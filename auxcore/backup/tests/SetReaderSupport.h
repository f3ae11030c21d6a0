// Test support for the set readers and booking: a private machine root, and
// a set builder that plays the backup's part (books entries, writes their
// data through the set-format layer's volume writer, switches volumes and
// completes the set).
#pragma once

#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace setreader_test {

// A private machine root without a drive table: C: is the Linux root.
class MachineRoot : public keepline::testing::MachineRootTest {
 protected:
  MachineRoot() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    // Win() and Path() build on m_dir, so a derived SetUp() has to run this one before it names
    // files.
    m_dir = Root().Path();
  }

  // The Windows form of a file in the test folder (drive C: is the root).
  CString Win(const std::string& name) const {
    // For a test folder /t/r, "set/v.QBF" becomes C:\t\r\set\v.QBF. Path() gives the Linux form of
    // the same file, so a test can hand one to the code and check the other.
    std::string p = "C:" + m_dir + "/" + name;
    for (char& ch : p) {
      if (ch == '/') ch = '\\';
    }
    return CString(p.c_str());
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  void Write(const std::string& name, const std::vector<BYTE>& bytes) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened reads as an empty vector, so a missing file and an empty one look
  // alike.
  std::vector<BYTE> Bytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
  }

  std::string m_dir;
};

inline SYSTEMTIME ClockTime() {
  SYSTEMTIME st{};
  st.wYear = 2010;
  st.wMonth = 3;
  st.wDayOfWeek = 3;
  st.wDay = 31;
  st.wHour = 18;
  st.wMinute = 3;
  st.wSecond = 32;
  return st;
}

// Takes the place of the writer's clock. A constant time and a bias of 0 keep the clock from
// making two equal sets differ, which the byte comparison in BookingSpill relies on.
inline void FixedClock(SYSTEMTIME* utc, LONG* bias) {
  *utc = ClockTime();
  *bias = 0;
}

// 2009-07-14 10:20:30 UTC.
inline FILETIME EntryTime(int extraSeconds = 0) {
  const ULONGLONG ticks = 128920548300000000ull + static_cast<ULONGLONG>(extraSeconds) * 10000000ull;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Copies an entry by value, so later changes to the entry do not reach the trailer. Name and
// address are not passed on; a reader has to rebuild them from the path.
inline TrailerEntry ToTrailerEntry(const CCatalogEntry& e) {
  TrailerEntry t;
  t.fields.attributes = e.GetAttributes();
  t.fields.creationTime = e.GetCreationTime();
  t.fields.lastAccessTime = e.GetLastAccessTime();
  t.fields.lastWriteTime = e.GetLastWriteTime();
  t.fields.kind = e.GetKind();
  t.fields.flags = e.GetFlags();
  t.fields.checksum = e.GetChecksum();
  t.fields.checksumFlag = e.GetChecksumFlag();
  t.fields.volumeNumber = e.GetVolumeNumber();
  t.fields.pieceCount = e.GetPieceCount();
  t.fields.blockOffset = e.GetBlockOffset();
  t.path = e.GetPath();
  t.fileSize = e.GetFileSize();
  t.volumePosition = e.GetVolumePosition();
  t.storedSize = e.GetStoredSize();
  t.dataOffset = e.GetDataOffset();
  return t;
}

// Writes a set the way the backup does: each booking through
// AddCatalogEntry, each file's data through the volume writer.
class SetBuilder {
 public:
  // The free-space callback reports 1 << 40 bytes for any path, so results do not depend on the
  // real disk. The sink and the job get pointers to the builder's own members, so a builder must
  // stay where it was made.
  explicit SetBuilder(const CString& volumePath, SetWriterOptions options = {})
      : m_writer(std::move(options), [](const CString&, QWORD* free) { *free = 1ull << 40; return true; },
                 FixedClock) {
    m_ok = m_writer.Create(volumePath) == 0;
    m_sink.writer = &m_writer;
    m_job.entries = &m_entries;
  }
  ~SetBuilder() { m_entries.DeleteAll(); }

  bool ok() const { return m_ok; }
  CSetVolumeWriter& Writer() { return m_writer; }
  CCatalogEntryList& Entries() { return m_entries; }

  // Returns the entry that the booking left in the sink; the builder's destructor frees it. On
  // failure it gives nullptr and clears m_ok, which nothing sets again, so a later Complete()
  // fails too.
  CCatalogEntry* Book(const CString& path, DWORD kind, QWORD size = 0, DWORD attributes = 0x10) {
    WIN32_FIND_DATAW fd{};
    fd.dwFileAttributes = attributes;
    fd.ftCreationTime = EntryTime(0);
    fd.ftLastAccessTime = EntryTime(60);
    fd.ftLastWriteTime = EntryTime(120);
    fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    fd.nFileSizeLow = static_cast<DWORD>(size);
    // A folder's find data carries just ".", so the booking has to take the real path from its
    // argument. The loop below stops at MAX_PATH - 1 to keep the zeroed terminator.
    const CString name = kind == kEntryKindFolder ? CString(u".") : path;
    for (int i = 0; i < name.GetLength() && i < MAX_PATH - 1; ++i) fd.cFileName[i] = name[i];
    if (AddCatalogEntry(&m_sink, &m_job, &fd, path, kind) != 0) {
      m_ok = false;
      return nullptr;
    }
    return m_sink.entry;
  }
  CCatalogEntry* Folder(const CString& path) {
    CCatalogEntry* e = Book(path, kEntryKindFolder);
    if (e) e->SetFlags(e->GetFlags() | kEntryPieceComplete);
    return e;
  }
  CCatalogEntry* Computer(const CString& identity) { return Book(identity, kEntryKindComputer, 0, 0); }
  // A file whose `size` bytes are stored as they are.
  CCatalogEntry* File(const CString& name, QWORD size) {
    // Booking comes before the data because the entry takes its volume position at that moment;
    // the other way round it would point behind its own bytes.
    CCatalogEntry* e = Book(name, kEntryKindFile, size, 0x20);
    if (!e) return nullptr;
    std::vector<BYTE> data(static_cast<size_t>(size), static_cast<BYTE>(name.GetLength()));
    if (size != 0 && m_writer.Write(data.data(), data.size()) != 0) m_ok = false;
    e->SetStoredSize(size);
    e->SetDataOffset(size);
    e->SetFlags(e->GetFlags() | kEntryPieceComplete | kEntryChecksum);
    // A made-up value that is not computed from the data: 5 bytes give 0xC0FFEE05.
    e->SetChecksum(0xC0FFEE00u + static_cast<DWORD>(size));
    e->SetChecksumFlag(1);
    return e;
  }

  std::vector<TrailerEntry> TrailerEntries() const {
    std::vector<TrailerEntry> out;
    for (const CCatalogEntry* e : m_entries) out.push_back(ToTrailerEntry(*e));
    return out;
  }
  // The trailer is built from a snapshot of the list. Nothing is removed from the list here, so
  // entries of earlier volumes can go into later trailers as well.
  void Switch() {
    if (m_writer.SwitchVolume(TrailerEntries()) != 0) m_ok = false;
  }
  bool Complete() { return m_ok && m_writer.Complete(TrailerEntries(), m_job.fileCounter, 0) == 0; }

  BookingSinkState m_sink;
  BookingJobState m_job;

 private:
  CSetVolumeWriter m_writer;
  CCatalogEntryList m_entries;
  bool m_ok = false;
};

}  // namespace setreader_test
