// Path, file and folder routines: pure path cases as tables, the rest on
// real files in a private machine root with a drive and a share table.
#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/tests/UtilsTestRoot.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"

#include <sys/stat.h>

namespace {

using utils_test::MachineRoot;
using keepline::testing::WriteWholeFile;

std::vector<CString> Parts(std::initializer_list<const char16_t*> items) {
  std::vector<CString> out;
  for (const char16_t* s : items) out.emplace_back(s);
  return out;
}

// A server keeps its two leading backslashes and a rooted path its single one on the first part,
// so \a\b gives \a and b. Doubled and trailing backslashes yield no empty parts.
TEST(EnginePaths, SplitPathComponents) {
  struct Case {
    const char16_t* path;
    std::vector<CString> parts;
  } cases[] = {
      {u"C:\\a\\\\b\\", Parts({u"C:", u"a", u"b"})},
      {u"\\\\server\\share\\x", Parts({u"\\\\server", u"share", u"x"})},
      {u"\\\\server\\", Parts({u"\\\\server"})},
      {u"C:\\", Parts({u"C:"})},
      {u"", {}},
      {u"\\a\\b", Parts({u"\\a", u"b"})},
      {u"name", Parts({u"name"})},
  };
  for (const Case& c : cases) {
    // The list starts with an entry to show that the split appends to what is there and does not
    // clear it.
    std::vector<CString> parts{CString(u"kept")};
    SplitPathComponents(c.path, parts);
    std::vector<CString> expected{CString(u"kept")};
    expected.insert(expected.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(parts, expected) << platform::ToUtf8(c.path);
  }
}

// 0 means the path is the folder or lies below it, 1 that it does not, and -1 that the folder is
// empty. A match has to end at a component boundary: C:\data is the start of C:\database\x as
// text, yet gives 1.
TEST(EnginePaths, ComparePathPrefix) {
  struct Case {
    const char16_t* folder;
    const char16_t* path;
    int expected;
  } cases[] = {
      {u"C:\\data", u"C:\\database\\x", 1},
      {u"C:\\data", u"C:\\data\\x", 0},
      {u"C:\\data\\", u"C:\\data\\x", 0},
      {u"C:\\data", u"C:\\data", 0},
      {u"C:\\data", u"C:\\dat", 1},
      {u"C:\\Data", u"C:\\data\\x", 1},  // case counts
      {u"", u"C:\\data", -1},
      {u"\\\\nas\\backup", u"\\\\nas\\backup\\set\\a.txt", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComparePathPrefix(c.folder, c.path), c.expected)
        << platform::ToUtf8(c.folder) << " / " << platform::ToUtf8(c.path);
  }
}

// A server alone counts as a root too, and one trailing backslash is allowed. An empty server or
// share name, a second trailing backslash or a further component makes it 0.
TEST(EnginePaths, IsUncShareRoot) {
  struct Case {
    const char16_t* path;
    int expected;
  } cases[] = {
      {u"\\\\server", 1},          {u"\\\\server\\", 1},         {u"\\\\server\\share", 1},
      {u"\\\\server\\share\\", 1}, {u"\\\\server\\share\\dir", 0}, {u"\\\\server\\share\\\\", 0},
      {u"\\\\", 0},                {u"\\\\\\share", 0},           {u"C:\\", 0},
      {u"\\server", 0},            {u"", 0},                      {u"\\\\server\\\\share", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUncShareRoot(c.path), c.expected) << platform::ToUtf8(c.path);
}

TEST(EnginePaths, DiffPathComponentsGivesEveryNewParentPath) {
  struct Case {
    std::vector<CString> oldParts;
    std::vector<CString> newParts;
    const char16_t* prefix;
    std::vector<CString> expected;
  } cases[] = {
      {Parts({u"C:", u"a", u"x"}), Parts({u"C:", u"a", u"b", u"c"}), u"", Parts({u"C:\\a\\b\\", u"C:\\a\\b\\c\\"})},
      {{}, Parts({u"C:", u"a"}), u"", Parts({u"C:\\", u"C:\\a\\"})},
      {Parts({u"C:", u"a"}), Parts({u"C:", u"a"}), u"", {}},
      {Parts({u"C:", u"a", u"b"}), Parts({u"C:", u"a"}), u"", {}},
      {Parts({u"D:"}), Parts({u"C:", u"a"}), u">", Parts({u">C:\\", u">C:\\a\\"})},
      {Parts({u"\\\\nas", u"s"}), Parts({u"\\\\nas", u"s", u"d"}), u"", Parts({u"\\\\nas\\s\\d\\"})},
  };
  for (const Case& c : cases) {
    std::vector<CString> paths;
    DiffPathComponents(c.oldParts, c.newParts, c.prefix, paths);
    EXPECT_EQ(paths, c.expected);
  }
}

TEST(EnginePaths, AddPathEntriesMakesFolderEntriesWithoutTheTrailingBackslash) {
  CCatalogEntryList list;
  AddPathEntries(list, Parts({u"C:\\a\\", u"C:\\a\\b\\", u"C:\\plain"}), 7);
  // Has to stop the test on a wrong count, because the loop below indexes the three expected
  // paths.
  ASSERT_EQ(list.GetCount(), 3u);
  const char16_t* expected[] = {u"C:\\a", u"C:\\a\\b", u"C:\\plain"};
  int i = 0;
  for (CCatalogEntry* entry : list) {
    EXPECT_EQ(entry->GetPath(), CString(expected[i]));
    // The name holds the full path here, not just its last component.
    EXPECT_EQ(entry->GetName(), CString(expected[i]));
    EXPECT_EQ(entry->GetKind(), CCatalogEntry::kKindFolder);
    EXPECT_EQ(entry->GetFlags(), 3u);
    EXPECT_EQ(entry->GetVolumeNumber(), 7);
    EXPECT_EQ(entry->GetFileSize(), 0u);
    EXPECT_EQ(entry->GetStoredSize(), 0u);
    EXPECT_EQ(entry->GetDataOffset(), 0u);
    EXPECT_EQ(entry->GetVolumePosition(), 0u);
    ++i;
  }
  list.DeleteAll();
}

TEST(EnginePaths, SmallTextHelpers) {
  EXPECT_EQ(AppendChar(u"C:\\data", u'\\'), CString(u"C:\\data\\"));
  EXPECT_EQ(AppendChar(u"", u'x'), CString(u"x"));
  EXPECT_TRUE(CompareWithNarrow("Daily", u"Daily"));
  EXPECT_FALSE(CompareWithNarrow("Daily", u"daily"));
  EXPECT_TRUE(CompareWithNarrow("Caf\xe9", u"Caf\u00e9"));  // Windows-1252 text
  EXPECT_TRUE(CompareWithNarrow(nullptr, u""));
  EXPECT_TRUE(IsWindowsNT());
  EXPECT_EQ(GetPathRoot(u"D:\\sets\\x.QBF"), CString(u"D:\\"));
  EXPECT_EQ(GetPathRoot(u"D:"), CString(u"D:\\"));
  EXPECT_EQ(GetPathRoot(u"\\\\nas\\backup\\x"), CString(u"\\\\nas\\backup\\"));
  // The root ends in a backslash even where the path has none there; a path without drive or share
  // has no root and gives an empty text.
  EXPECT_EQ(GetPathRoot(u"\\\\nas\\backup"), CString(u"\\\\nas\\backup\\"));
  EXPECT_EQ(GetPathRoot(u"sets\\x"), CString());
}

TEST(EnginePaths, ModuleDirectoryIsTheProgramsFolder) {
  const CString folder = GetModuleDirectory();
  ASSERT_FALSE(folder.IsEmpty());
  EXPECT_NE(folder[folder.GetLength() - 1], u'\\');
  char16_t buffer[MAX_PATH] = {};
  EXPECT_EQ(GetModuleDirectory(buffer, MAX_PATH), static_cast<DWORD>(folder.GetLength()));
  EXPECT_EQ(CString(buffer), folder);
  // Room for three characters and the NUL, too little for the folder. The call reports 0 and must
  // leave the marker k in place.
  char16_t tiny[4] = {u'k', 0, 0, 0};
  EXPECT_EQ(GetModuleDirectory(tiny, 4), 0u);
  EXPECT_EQ(tiny[0], u'k') << "a buffer that is too small stays as it was";
}

using EngineFiles = MachineRoot;

// Folders count as existing, and upper and lower case do not matter although Linux file names tell
// them apart. An unmapped drive, an unknown share and an empty path are plain 0.
TEST_F(EngineFiles, FileExistsOnDrivesAndShares) {
  WriteWholeFile(OnD("sets/x.QBF"), "v");
  WriteWholeFile(OnShare("set/y.QBF"), "v");
  struct Case {
    const char16_t* path;
    int expected;
  } cases[] = {
      {u"D:\\sets\\x.QBF", 1},     {u"d:\\SETS\\x.qbf", 1},          {u"D:\\sets", 1},
      {u"D:\\sets\\none.QBF", 0}, {u"\\\\nas\\backup\\set\\y.QBF", 1}, {u"\\\\nas\\other\\y.QBF", 0},
      {u"Q:\\x", 0},              {u"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.expected) << platform::ToUtf8(c.path);
}

TEST_F(EngineFiles, ClearArchiveAttributeKeepsTheOtherAttributes) {
  WriteWholeFile(OnD("plain.txt"), "a");
  WriteWholeFile(OnD("hidden.txt"), "a");
  WriteWholeFile(OnD("locked.txt"), "a");
  ASSERT_TRUE(platform::SetFileAttributesW(u"D:\\hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(platform::SetFileAttributesW(u"D:\\locked.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  // A new file has to show the archive bit, or clearing it would prove nothing.
  ASSERT_NE(platform::GetFileAttributesW(u"D:\\plain.txt") & FILE_ATTRIBUTE_ARCHIVE, 0u);

  EXPECT_EQ(ClearArchiveAttribute(u"D:\\plain.txt"), 1);
  // With the archive bit gone no attribute is left, which reads as FILE_ATTRIBUTE_NORMAL, not as
  // 0.
  EXPECT_EQ(platform::GetFileAttributesW(u"D:\\plain.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ClearArchiveAttribute(u"D:\\hidden.txt"), 1);
  EXPECT_EQ(platform::GetFileAttributesW(u"D:\\hidden.txt"), FILE_ATTRIBUTE_HIDDEN);
  // The read-only bit must not stop the change, and must still be there after it.
  EXPECT_EQ(ClearArchiveAttribute(u"D:\\locked.txt"), 1);
  EXPECT_EQ(platform::GetFileAttributesW(u"D:\\locked.txt"), FILE_ATTRIBUTE_READONLY);
  struct stat st {};
  ASSERT_EQ(stat(OnD("locked.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "still read-only on disk";

  EXPECT_EQ(ClearArchiveAttribute(u"D:\\missing.txt"), 0);
}

TEST_F(EngineFiles, FileTimeMatchesFilesAndFolders) {
  WriteWholeFile(OnD("t/a.txt"), "a");
  const FILETIME stamp = platform::UnixToFileTime(1700000000, 0);
  const FILETIME other = platform::UnixToFileTime(1700000001, 0);
  const struct timespec times[2] = {platform::FileTimeToTimespec(stamp), platform::FileTimeToTimespec(stamp)};
  // The file is made before the folder is stamped, since making an entry in a folder moves that
  // folder's own modification time.
  for (const std::string& path : {OnD("t/a.txt"), OnD("t")}) {
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  EXPECT_EQ(FileTimeMatches(u"D:\\t\\a.txt", stamp, CCatalogEntry::kKindFile), 1);
  EXPECT_EQ(FileTimeMatches(u"D:\\t\\a.txt", other, CCatalogEntry::kKindFile), 0);
  EXPECT_EQ(FileTimeMatches(u"D:\\t", stamp, CCatalogEntry::kKindFolder), 1);
  EXPECT_EQ(FileTimeMatches(u"D:\\t", stamp, CCatalogEntry::kKindFile), 0) << "a folder opens only as a folder";
  EXPECT_EQ(FileTimeMatches(u"D:\\t\\none.txt", stamp, CCatalogEntry::kKindFile), 0);
}

TEST_F(EngineFiles, FilePosition64) {
  WriteWholeFile(OnD("p.bin"), std::string(100, 'x'));
  platform::FileHandle h = platform::CreateFileW(u"D:\\p.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(GetFilePosition64(h), 0);
  LARGE_INTEGER to{};
  to.QuadPart = 42;
  ASSERT_TRUE(platform::SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetFilePosition64(h), 42);
  platform::FileHandle closed;
  // A handle that was not opened gives -1, which cannot be mistaken for a real position.
  EXPECT_EQ(GetFilePosition64(closed), -1);
}

// A name is kept as it stands when it has the volume extension and leads to an existing regular
// file; otherwise its last component is put beside the set file. So D:\other\secret.txt becomes
// D:\sets\secret.txt, and the .. steps in the last case vanish with the folders.
TEST_F(EngineFiles, ResolveSiblingPathKeepsOnlyExistingVolumeFiles) {
  WriteWholeFile(OnD("sets/x.QBS"), "d");
  WriteWholeFile(OnD("sets/x_001.QBF"), "v");
  WriteWholeFile(OnD("other/x_002.QBF"), "v");
  WriteWholeFile(OnD("other/secret.txt"), "s");
  std::filesystem::create_directories(OnD("other/folder.QBF"));
  WriteWholeFile(OnShare("spill/x_003.qbf"), "v");
  struct Case {
    const char16_t* name;
    const char16_t* expected;
  } cases[] = {
      {u"\\old\\x_001.QBF", u"D:\\sets\\x_001.QBF"},                            // missing: the sibling
      {u"D:\\other\\x_002.QBF", u"D:\\other\\x_002.QBF"},                       // an existing volume elsewhere
      {u"\\\\nas\\backup\\spill\\x_003.qbf", u"\\\\nas\\backup\\spill\\x_003.qbf"},  // on a share
      {u"D:\\other\\secret.txt", u"D:\\sets\\secret.txt"},                      // not a volume name
      {u"D:\\other\\folder.QBF", u"D:\\sets\\folder.QBF"},                      // a folder
      {u"/old/x_001.QBF", u"D:\\sets\\x_001.QBF"},                              // FTP-style name
      {u"x_001.QBF", u"D:\\sets\\x_001.QBF"},
      {u"D:\\sets\\..\\..\\..\\etc\\x.QBF", u"D:\\sets\\x.QBF"},
  };
  for (const Case& c : cases) {
    CString result(u"before");
    // The result is 0 even where no file lies at the resulting path, as with secret.txt, so 0 does
    // not tell a caller that the volume exists.
    EXPECT_EQ(ResolveSiblingPath(u"D:\\sets\\x.QBS", c.name, result), 0);
    EXPECT_EQ(result, CString(c.expected)) << platform::ToUtf8(c.name);
  }
}

TEST_F(EngineFiles, ResolveSiblingPathDoesNotHandOutDevices) {
  // Even named like a volume, a device node is no volume file.
  std::filesystem::create_directories(OnD("other"));
  // The check has to follow the link to its target: the link's own name ends in .QBF, but
  // /dev/zero could be read without end.
  ASSERT_EQ(symlink("/dev/zero", OnD("other/zero.QBF").c_str()), 0);
  CString result;
  ResolveSiblingPath(u"D:\\sets\\x.QBS", u"D:\\other\\zero.QBF", result);
  EXPECT_EQ(result, CString(u"D:\\sets\\zero.QBF"));
}

TEST_F(EngineFiles, CreateDirectoryTree) {
  WriteWholeFile(OnD("file"), "x");
  struct Case {
    const char16_t* path;
    int expected;
    const char* made;  // Linux path that must be a folder afterwards
  } cases[] = {
      {u"D:\\new\\deep\\er\\folder", 0, "drives/d/new/deep/er/folder"},
      {u"D:\\new\\deep", 0, "drives/d/new/deep"},  // exists already
      {u"D:\\new\\\\double\\", 0, "drives/d/new/double"},
      {u"\\\\nas\\backup\\sets\\2024\\a", 0, "shares/backup/sets/2024/a"},
      {u"\\\\?\\D:\\long\\form", 0, "drives/d/long/form"},
      {u"D:\\file", -1, nullptr},          // a file of that name
      {u"D:\\file\\below", -1, nullptr},   // a file on the way
      {u"Q:\\unmapped\\x", -1, nullptr},
      {u"\\\\nas\\nosuch\\x", -1, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateDirectoryTree(c.path), c.expected) << platform::ToUtf8(c.path);
    if (c.made) {
      EXPECT_TRUE(std::filesystem::is_directory(m_root + "/" + c.made)) << c.made;
    }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(OnD("file")));
}

TEST_F(EngineFiles, CreateDirectoryRecursive) {
  CreateDirectoryRecursive(u"D:\\r\\s\\t");
  EXPECT_TRUE(std::filesystem::is_directory(OnD("r/s/t")));
  CreateDirectoryRecursive(u"D:\\r\\s\\t");  // exists: nothing happens
  EXPECT_TRUE(std::filesystem::is_directory(OnD("r/s/t")));
  CreateDirectoryRecursive(u"\\\\nas\\backup\\u\\v");
  EXPECT_TRUE(std::filesystem::is_directory(OnShare("u/v")));

  WriteWholeFile(OnD("blocker"), "x");
  CreateDirectoryRecursive(u"D:\\blocker\\w");
  EXPECT_TRUE(std::filesystem::is_regular_file(OnD("blocker")));
  CreateDirectoryRecursive(u"Q:\\a\\b");  // unmapped drive: gives up
  // An empty path has no parent to go up to; the test asks only that this call and the one before
  // it return.
  CreateDirectoryRecursive(u"");
}

}  // namespace
