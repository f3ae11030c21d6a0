/*
 * Checks that CMappedFile acts as a file of fixed size in both its forms, held in a section or
 * backed by a temporary file. The fixture picks the form through InjectFaults before a store is
 * created, and each parameterised test runs once per form. The last test stands alone and makes
 * the mapping of a window fail.
 */
#include "imgcore/container/MappedFile.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Form { Section, FileBacked };

class MappedFileTest : public keepline::testing::MachineRootTest, public ::testing::WithParamInterface<Form> {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_temp = Root().Under("jobtemp");
    keepline::testing::RunProgram({"/bin/mkdir", "-p", m_temp});
    // The first argument forces the file-backed form. It has to be set before Create, which
    // settles the form.
    CMappedFile::InjectFaults(GetParam() == Form::FileBacked, -1);
  }
  void TearDown() override {
    // The setting belongs to the class, not to one store, so it would carry over into later tests.
    CMappedFile::InjectFaults(false, -1);
    MachineRootTest::TearDown();
  }
  // The folder is set first so that a backing file lands where FilesInTemp counts. The form is
  // checked only on success, because one test expects a refusal.
  int Create(CMappedFile& store, ULONGLONG size) {
    store.SetTemporaryFolder(m_temp);
    int ok = store.Create(size);
    if (ok) {
      EXPECT_EQ(store.IsWindowed(), GetParam() == Form::FileBacked);
    }
    return ok;
  }
  std::size_t FilesInTemp() {
    std::size_t n = 0;
    DIR* d = opendir(m_temp.c_str());
    // If the folder cannot be opened the loop ends at once and the count is 0.
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    if (d) closedir(d);
    return n;
  }
  std::string m_temp;
};

TEST_P(MappedFileTest, BehavesLikeAFileClippedAtItsSize) {
  CMappedFile store;
  // Size zero is refused, and the same object can still be created afterwards.
  EXPECT_EQ(Create(store, 0), 0);
  ASSERT_EQ(Create(store, 10000), 1);
  EXPECT_EQ(store.GetSize(), 10000u);
  EXPECT_EQ(store.GetCapacity() % 4096, 0u);

  // Never written: zeros.
  std::vector<BYTE> got(3000, 0xAA);
  store.Seek(5000, 0);
  EXPECT_EQ(store.Read(got.data(), 3000), 3000u);
  EXPECT_EQ(std::vector<BYTE>(3000, 0), got);

  // A write past the size stores only up to the size.
  std::vector<BYTE> bytes(500, 0x5C);
  EXPECT_EQ(store.Seek(9800, 0), 9800u);
  // Only 10000 - 9800 = 200 bytes fit; the count returned tells the caller so.
  EXPECT_EQ(store.Write(bytes.data(), 500), 200u);
  EXPECT_EQ(store.GetPosition(), 10000u);
  EXPECT_EQ(store.Read(got.data(), 10), 0u);

  EXPECT_EQ(store.SeekToEnd(), 10000u);
  // Origin 2 counts back from the end: 10000 - 200 = 9800.
  EXPECT_EQ(store.Seek(200, 2), 9800u);
  EXPECT_EQ(store.Read(got.data(), 1000), 200u);
  EXPECT_EQ(got[0], 0x5C);
  EXPECT_EQ(got[199], 0x5C);

  store.Close();
  EXPECT_EQ(store.GetSize(), 0u);
  EXPECT_EQ(store.Read(got.data(), 10), 0u);
  EXPECT_EQ(FilesInTemp(), 0u);
}

// Records of 60, 16 and 4 bytes across many windows of the file-backed form
// (a window is 1024 pages), read back whole and in other pieces.
TEST_P(MappedFileTest, TablesWrittenInSmallPiecesAcrossWindowsReadBack) {
  CMappedFile store;
  // With 4096-byte pages a window is 4 MiB, so this size needs four, the last one partly filled.
  // The pieces repeat every 80 bytes and 4 MiB leaves a remainder of 64, so the first 4 MiB mark
  // falls inside a 16-byte piece.
  const ULONGLONG size = 13 * 1024 * 1024 + 123;
  ASSERT_EQ(Create(store, size), 1);
  std::mt19937 random(7);
  std::vector<BYTE> expect(size);
  for (auto& b : expect) b = static_cast<BYTE>(random());
  const DWORD pieces[] = {60, 16, 4};
  ULONGLONG at = 0;
  for (int i = 0; at < size; ++i) {
    DWORD n = pieces[i % 3];
    // Shortens the last piece so that the writes end exactly at the size.
    if (n > size - at) n = static_cast<DWORD>(size - at);
    ASSERT_EQ(store.Write(expect.data() + at, n), n);
    at += n;
  }
  EXPECT_EQ(store.GetPosition(), size);
  std::vector<BYTE> got(size);
  store.SeekToBegin();
  for (ULONGLONG done = 0; done < size;) {
    DWORD n = store.Read(got.data() + done, 65536);
    ASSERT_GT(n, 0u);
    done += n;
  }
  EXPECT_TRUE(got == expect);
  // One read larger than a window.
  store.Seek(1000, 0);
  std::vector<BYTE> big(9 * 1024 * 1024);
  EXPECT_EQ(store.Read(big.data(), static_cast<DWORD>(big.size())), big.size());
  EXPECT_EQ(0, std::memcmp(big.data(), expect.data() + 1000, big.size()));
  EXPECT_FALSE(store.Failed());
}

TEST_P(MappedFileTest, HoldsMoreThanFourGibibytes) {
  CMappedFile store;
  const ULONGLONG size = 5ull << 30;
  ASSERT_EQ(Create(store, size), 1);
  const char mark[] = "past four gibibytes";
  // The 20-byte mark starts 7 bytes before the edge, leaving 13 after it. An offset cut to 32 bits
  // would land near 0.5 GiB instead.
  const ULONGLONG at = (9ull << 29) - 7;  // 4.5 GiB, across a page edge
  store.Seek(at, 0);
  EXPECT_EQ(store.Write(mark, sizeof mark), sizeof mark);
  store.Seek(1, 0);
  char zero[4] = {1, 1, 1, 1};
  EXPECT_EQ(store.Read(zero, 4), 4u);
  EXPECT_EQ(zero[0] | zero[1] | zero[2] | zero[3], 0);
  char got[sizeof mark] = {};
  // The distance from the end is 0.5 GiB + 7, which must lead back to the same place.
  store.Seek(size - at, 2);
  EXPECT_EQ(store.GetPosition(), at);
  EXPECT_EQ(store.Read(got, sizeof got), sizeof got);
  EXPECT_STREQ(got, mark);
  EXPECT_EQ(store.Seek(0, 2), size);
}

INSTANTIATE_TEST_SUITE_P(Forms, MappedFileTest, ::testing::Values(Form::Section, Form::FileBacked),
                         [](const auto& info) { return info.param == Form::Section ? "Section" : "FileBacked"; });

// A window that cannot be mapped loses the write: the store says so, and the
// caller fails its step with out-of-memory.
TEST(MappedFileFaults, AWindowThatCannotBeMappedIsReported) {
  CMappedFile::InjectFaults(true, 1);
  CMappedFile store;
  ASSERT_EQ(store.Create(12 * 1024 * 1024), 1);
  // 6 MiB needs more than one 4 MiB window, so the write cannot finish once a mapping fails.
  std::vector<BYTE> bytes(6 * 1024 * 1024, 0x11);
  const DWORD written = store.Write(bytes.data(), static_cast<DWORD>(bytes.size()));
  // Switched off before the checks, so that later tests start with normal mapping.
  CMappedFile::InjectFaults(false, -1);
  EXPECT_LT(written, bytes.size());
  EXPECT_TRUE(store.Failed());
}

}  // namespace
