// The file versions dialog's rows: the version note of this build's own
// programs read back from their ELF sections (and by readelf), crafted and
// cut ELF images and data-file headers, the part-by-part version order and
// the column sort on fixed file times.
#include "platform/core/FileTime.h"
#include "testing/TestSupport.h"
#include "vaultdesk/tools/files/FileVersionInfo.h"
#include "vaultdesk/tools/files/FileVersions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace vaultdesk::tools;

namespace {

// The link leads to the running test binary, so the note is read from a program this build really
// linked and not from a crafted image.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Handed to the model as its time conversion, so that the expected date text is the same in
// whatever time zone the test runs.
std::tm UtcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "fileversions-XXXXXX").string();
    m_path = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(m_path); }
  const fs::path& Path() const { return m_path; }
  // Sets the file's time only after the temporary stream has closed at the end of its statement; a
  // later flush would replace the fixed time with the present one.
  fs::path Write(const std::string& name, const std::string& bytes, std::time_t mtime) const {
    const fs::path file = m_path / name;
    std::ofstream(file, std::ios::binary) << bytes;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
    return file;
  }

 private:
  fs::path m_path;
};

// Writes the low byte first, as a little-endian image needs: Put(image, 58, 64, 2) stores 0x40,
// then 0x00. It overwrites and does not grow the string, so the bytes must already be there.
void Put(std::string& image, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A small 64-bit little-endian ELF image: the header, one note section
// holding `note`, and the section table (a null section and the note).
std::string ElfWithNote(const std::string& note) {
  std::string image(64, '\0');
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape. After the magic come class 2 (64-bit), byte order 1 (little-endian) and version 1.
  std::memcpy(image.data(), "\x7f" "ELF\x02\x01\x01", 7);
  const std::size_t noteAt = image.size();
  image += note;
  while (image.size() % 8) image += '\0';
  const std::size_t table = image.size();
  // Both entries start zeroed, which already makes the first one the null section.
  image.append(2 * 64, '\0');
  Put(image, 40, table, 8);   // e_shoff
  Put(image, 58, 64, 2);      // e_shentsize
  Put(image, 60, 2, 2);       // e_shnum
  // The second entry of the table; its type, file offset and size lie 4, 24 and 32 bytes into it.
  const std::size_t s = table + 64;
  Put(image, s + 4, 7, 4);    // SHT_NOTE
  Put(image, s + 24, noteAt, 8);
  Put(image, s + 32, note.size(), 8);
  return image;
}

std::string Note(const std::string& owner, std::uint32_t type, const std::string& desc) {
  std::string note(12, '\0');
  Put(note, 0, owner.size() + 1, 4);
  Put(note, 4, desc.size(), 4);
  Put(note, 8, type, 4);
  note += owner;
  note += '\0';
  while (note.size() % 4) note += '\0';
  note += desc;
  while (note.size() % 4) note += '\0';
  return note;
}

}  // namespace

TEST(FileVersionNote, ThisProgramCarriesTheBuildVersionAsReadelfShowsIt) {
  const auto version = ReadProgramVersion(SelfPath());
  ASSERT_TRUE(version.has_value()) << "the build gave this program no version note";
  EXPECT_EQ(*version, KEEPLINE_VERSION_TEXT);
  // The note is a real one: readelf lists it under its owner.
  const std::string readelf = keepline::testing::FindProgram("readelf");
  if (readelf.empty()) GTEST_SKIP() << "no readelf";
  const auto shown = keepline::testing::RunProgram({readelf, "-n", SelfPath()});
  EXPECT_NE(shown.output.find("Keepline"), std::string::npos) << shown.output;
}

TEST(FileVersionNote, SharedLibrariesOfTheBuildCarryItToo) {
  EXPECT_EQ(ReadProgramVersion(KEEPLINE_SHARED_LIBRARY).value_or("none"), KEEPLINE_VERSION_TEXT);
}

TEST(FileVersionNote, CraftedAndCutImagesAnswerNothing) {
  // The other owner's note comes first, so the reader has to step over its 24 bytes to find the
  // right one at offset 88. The image is 64 + 24 + 32 = 120 bytes, then the 128-byte table: 248 in
  // all.
  const std::string good = ElfWithNote(Note("Other", 1, "9.9") + Note("Keepline", 1, "5.1.2.3"));
  ASSERT_EQ(VersionNoteOfElfImage(good).value_or(""), "5.1.2.3");
  // Every cut of the image: none may read past its end.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // The section table lies at the end, so even the cut at 247 takes a byte of the note's entry
    // and must give nothing.
    const std::string part = good.substr(0, cut);
    const auto v = VersionNoteOfElfImage(part);
    EXPECT_FALSE(v.has_value()) << "cut at " << cut;
  }
  // The wrapping offset is 2^64 - 11: adding the table's 128 bytes gives 117, which looks like a
  // place inside the image unless the overflow is noticed. A case with zero bytes is patched in
  // the loop, because its place depends on the image's length.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint64_t value;
    int bytes;
  } cases[] = {
      {"section table past the end", 40, 1u << 30, 8},
      {"section table offset wraps", 40, ~std::uint64_t{0} - 10, 8},
      {"huge section count", 60, 0xFFFF, 2},
      {"entry size too small", 58, 8, 2},
      {"note section size past the end", 64 + 0, 0, 0},  // patched below
  };
  for (const auto& c : cases) {
    std::string bad = good;
    if (c.bytes) Put(bad, c.at, c.value, c.bytes);
    else {
      // The table is the last 128 bytes, so it is found from the end; the note's size field then
      // claims 16 MiB.
      const std::size_t table = bad.size() - 128;
      Put(bad, table + 64 + 32, 1u << 24, 8);
    }
    EXPECT_FALSE(VersionNoteOfElfImage(bad).has_value()) << c.what;
  }
  // A note whose lengths overrun its section ends the walk with nothing.
  for (const std::uint64_t field : {std::uint64_t{0}, std::uint64_t{4}}) {
    std::string note = Note("Keepline", 1, "5.1.2.3");
    // Field 0 is the owner's length, field 4 the description's. With the second at 0xFFFFFFF0, the
    // 24 bytes before the description bring a 32-bit sum round to 8, which would seem to fit.
    Put(note, static_cast<std::size_t>(field), 0xFFFFFFF0u, 4);
    EXPECT_FALSE(VersionNoteOfElfImage(ElfWithNote(note)).has_value()) << "field " << field;
  }
  EXPECT_FALSE(VersionNoteOfElfImage(ElfWithNote(Note("Keepline", 2, "5.1.2.3"))).has_value()) << "other type";
  // One letter short of the right owner, so a comparison that accepts a prefix fails here.
  EXPECT_FALSE(VersionNoteOfElfImage(ElfWithNote(Note("Keeplin", 1, "5.1.2.3"))).has_value()) << "other owner";
  EXPECT_FALSE(VersionNoteOfElfImage("MZ\x90\x00 not an ELF file").has_value());
}

TEST(FileVersionNote, DataFileHeaderGivesItsNumber) {
  TempFolder folder;
  struct Case {
    std::size_t size;
    std::int32_t value;
    const char* expected;
  } cases[] = {{140, 1234, "1234"}, {4096, -5, "-5"}, {139, 7, nullptr}, {0, 0, nullptr}};
  // A file of 140 bytes is long enough to give its number, one of 139 is not.
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    // Put needs its bytes to exist, and the empty file has none. A negative number is stored as
    // two's complement: -5 goes in as 0xFFFFFFFB and has to come back as -5.
    if (c.size >= 14) Put(bytes, kDataFileVersionOffset, static_cast<std::uint32_t>(c.value), 4);
    const fs::path file = folder.Write("data.bdb", bytes, 1000);
    const auto v = ReadDataFileVersion(file.string());
    if (c.expected) {
      EXPECT_EQ(v.value_or("none"), c.expected) << c.size;
    } else {
      EXPECT_FALSE(v.has_value()) << c.size;
    }
  }
  EXPECT_FALSE(ReadDataFileVersion((folder.Path() / "missing.bdb").string()).has_value());
  // A folder or a fifo under the name is no data file (and never blocks).
  ASSERT_EQ(mkfifo((folder.Path() / "fifo.bdb").c_str(), 0600), 0);
  // Opening a fifo for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test.
  EXPECT_FALSE(ReadDataFileVersion((folder.Path() / "fifo.bdb").string()).has_value());
  EXPECT_FALSE(ReadProgramVersion((folder.Path() / "fifo.bdb").string()).has_value());
}

TEST(FileVersionOrder, PartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"9.10.0.0", "9.5.0.0", 1},  // not read as the numbers 9.10 < 9.5
      {"10.0.1.5", "9.5.0.0", 1},  {"10.0.1.5", "10.0.1.6", -1}, {"10.0.1.5", "10.0.2.0", -1},
      {"5.0", "5.0.0.0", 0},       {"", "0.0.0.0", 0},           {"1234", "1233.9", 1},
      {"4294967295.1", "4294967295.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // The swapped call has to give the opposite sign, since a sort relies on both directions
    // agreeing.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(FileVersionsModel, ListsTheProgramFilesAndSortsByEachColumn) {
  TempFolder folder;
  std::string data(140, '\0');
  Put(data, kDataFileVersionOffset, 42, 4);
  folder.Write("Keep.bdb", data, 3000);
  folder.Write("x.exe.bak", ElfWithNote(Note("Keepline", 1, "9.10.0.0")), 1000);
  folder.Write("Alpha.dll", ElfWithNote(Note("Keepline", 1, "9.5.0.0")), 4000);
  folder.Write("libzeta.so.5", ElfWithNote(Note("Keepline", 1, "10.0.1.5")), 2000);
  folder.Write("Vaultdesk", ElfWithNote(Note("Keepline", 1, "5.0.0.0")), 5000);
  folder.Write("readme.txt", "text", 6000);
  // Has .so in the middle of its name, so a plain search for that text would list it.
  folder.Write("list.sorted", "text", 6000);
  folder.Write(".dll", "no name before the type", 6000);
  // A folder, left out of the rows although its name ends like a library's.
  fs::create_directory(folder.Path() / "plugins.dll");
  CFileVersionsModel model(UtcTime);
  ASSERT_TRUE(model.Load(folder.Path().string()));
  auto names = [&] {
    std::string out;
    for (const auto& row : model.Rows()) out += platform::ToUtf8(row.name.GetString()) + " ";
    return out;
  };
  // Start: newest first (mode 7).
  EXPECT_EQ(model.SortMode(), 7);
  EXPECT_EQ(names(), "Vaultdesk Alpha.dll Keep.bdb libzeta.so.5 x.exe.bak ");
  for (const auto& row : model.Rows()) {
    if (row.name == u"Keep.bdb") {
      EXPECT_EQ(row.version, "42");
    }
    if (row.name == u"Vaultdesk") {
      // 5000 seconds after the epoch are 1 hour, 23 minutes and 20 seconds.
      EXPECT_EQ(row.dateText, u"01/01/70 01:23:20");
    }
  }

  // The clicks run in turn on one model, so each expected mode depends on the one before. A second
  // click on the same column turns its order round: 9 to 8, 0 to 1, 6 to 7.
  struct Click {
    int column;
    int mode;
    int image;  // of the clicked column; the others show none
    const char* order;
  } clicks[] = {
      {1, 9, kHeaderImageDescending, "Keep.bdb libzeta.so.5 x.exe.bak Alpha.dll Vaultdesk "},
      {1, 8, kHeaderImageAscending, "Vaultdesk Alpha.dll x.exe.bak libzeta.so.5 Keep.bdb "},
      {0, 0, kHeaderImageAscending, "Alpha.dll Keep.bdb libzeta.so.5 Vaultdesk x.exe.bak "},
      {0, 1, kHeaderImageDescending, "x.exe.bak Vaultdesk libzeta.so.5 Keep.bdb Alpha.dll "},
      {2, 6, kHeaderImageAscending, "x.exe.bak libzeta.so.5 Keep.bdb Alpha.dll Vaultdesk "},
      {2, 7, kHeaderImageDescending, "Vaultdesk Alpha.dll Keep.bdb libzeta.so.5 x.exe.bak "},
  };
  for (const auto& c : clicks) {
    model.OnColumnClick(c.column);
    EXPECT_EQ(model.SortMode(), c.mode) << c.column;
    std::array<int, 3> expected{kHeaderImageNone, kHeaderImageNone, kHeaderImageNone};
    expected[static_cast<std::size_t>(c.column)] = c.image;
    EXPECT_EQ(model.HeaderImages(), expected) << "mode " << c.mode;
    EXPECT_EQ(names(), c.order) << "mode " << c.mode;
  }

  // A library's usual name is a link to its versioned file: listed with it.
  fs::create_symlink(folder.Path() / "libzeta.so.5", folder.Path() / "libzeta.so");
  ASSERT_TRUE(model.Load(folder.Path().string()));
  EXPECT_EQ(model.Rows().size(), 6u);
  EXPECT_FALSE(CFileVersionsModel().Load((folder.Path() / "none").string()));
}
