// Name lookups in large folders through the file layer: a name that does
// not exist yet costs no listing of its folder, while names that another
// process changes are still found without regard to case.
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/tests/FileTestRoot.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FolderIndexTest : public platform::testing::FileTestRoot {
 protected:
  static std::u16string Wide(const std::string& s) { return FromUtf8(s); }
  // Creates a file outside the file layer, as another process would.
  static void MakeBehindTheLayer(const std::string& linux) {
    const int fd = ::open(linux.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << linux;
    ::close(fd);
  }
};

TEST_F(FolderIndexTest, TenThousandNewFilesInOneFolderListItABoundedNumberOfTimes) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Many"));
  const std::uint64_t before = FolderListingCount();
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    const std::u16string name = u"C:\\many\\File" + Wide(std::to_string(i)) + u".TXT";
    FileHandle h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(h.IsValid()) << i << " error " << GetLastError();
  }
  const std::uint64_t listings = FolderListingCount() - before;
  // "many" is looked up without case in C:\ and every new name in Many\:
  // each folder is read once, not once per file.
  EXPECT_LE(listings, 4u);
  // Every name created through the layer is still found in another case.
  for (int i = 0; i < kFiles; i += 997) {
    const auto linux = ToLinuxPath(u"C:\\MANY\\file" + Wide(std::to_string(i)) + u".txt");
    ASSERT_TRUE(linux);
    EXPECT_EQ(*linux, COnLinux("Many/File" + std::to_string(i) + ".TXT"));
  }
  EXPECT_LE(FolderListingCount() - before, 4u);
}

TEST_F(FolderIndexTest, CopiesWrittenUnderTemporaryNamesAndRenamedInPlaceKeepTheIndex) {
  // Eight copies at a time into one folder, each made under a temporary
  // name and renamed over its place, as a backup pass writes them; each
  // change is noted, so the folder is listed only for its first lookup.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Lanes"));
  const std::string folder = COnLinux("Lanes");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Lanes\\First.bin"), COnLinux("Lanes/First.bin"));
  const std::uint64_t before = FolderListingCount();
  for (int round = 0; round < 16; ++round) {
    std::vector<std::string> temps;
    for (int lane = 0; lane < 8; ++lane) {
      const std::string name = "F" + std::to_string(round * 8 + lane) + ".bin";
      // The copy's name is looked up first: a new one, kept as written.
      EXPECT_EQ(*ToLinuxPath(Wide("C:\\Lanes\\" + name)), folder + "/" + name);
      temps.push_back(".#" + name + ".part");
      MakeBehindTheLayer(folder + "/" + temps.back());
      NoteNameAdded(folder, temps.back());
    }
    for (const std::string& temp : temps) {
      const std::string name = temp.substr(2, temp.size() - 7);
      ASSERT_EQ(::rename((folder + "/" + temp).c_str(), (folder + "/" + name).c_str()), 0);
      NoteNameRenamed(folder, temp, name);
    }
  }
  EXPECT_EQ(FolderListingCount() - before, 0u);
  // The renamed names are found in another case, the temporary ones are gone.
  EXPECT_EQ(*ToLinuxPath(u"C:\\LANES\\f77.BIN"), folder + "/F77.bin");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Lanes\\.#F77.BIN.PART"), folder + "/.#F77.BIN.PART");
  EXPECT_EQ(FolderListingCount() - before, 0u);
  // A file renamed over one that exists leaves one entry of that name.
  MakeBehindTheLayer(folder + "/.#F3.bin.part");
  NoteNameAdded(folder, ".#F3.bin.part");
  ASSERT_EQ(::rename((folder + "/.#F3.bin.part").c_str(), (folder + "/F3.bin").c_str()), 0);
  NoteNameRenamed(folder, ".#F3.bin.part", "F3.bin");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Lanes\\f3.bin"), folder + "/F3.bin");
  EXPECT_EQ(FolderListingCount() - before, 0u);
}

TEST_F(FolderIndexTest, ChangesNotedThroughAHeldFolderServeThatFolderOnly) {
  // A copy holds its folder open and notes its changes with that
  // descriptor. The index serves while the name still names that folder;
  // once another folder has taken the name, it is listed afresh.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Held"));
  const std::string folder = COnLinux("Held");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Held\\First.bin"), folder + "/First.bin");
  const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto makeIn = [&](const std::string& name) {
    const int fd = ::openat(held, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    NoteNameAdded(folder, name, held);
  };
  const std::uint64_t before = FolderListingCount();
  makeIn(".#Copy.bin.part");
  ASSERT_EQ(::renameat(held, ".#Copy.bin.part", held, "Copy.bin"), 0);
  NoteNameRenamed(folder, ".#Copy.bin.part", "Copy.bin", held);
  EXPECT_EQ(*ToLinuxPath(u"C:\\HELD\\copy.BIN"), folder + "/Copy.bin");
  EXPECT_EQ(FolderListingCount() - before, 0u);

  // The folder is moved away and another takes its name, with a file of
  // another process in it; a change made through the old descriptor is
  // noted after that.
  ASSERT_EQ(::rename(folder.c_str(), COnLinux("Away").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  MakeBehindTheLayer(folder + "/Other.TXT");
  makeIn("Late.bin");
  ::close(held);
  EXPECT_EQ(*ToLinuxPath(u"C:\\Held\\other.txt"), folder + "/Other.TXT");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Held\\LATE.BIN"), folder + "/LATE.BIN");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Held\\COPY.bin"), folder + "/COPY.bin");
  EXPECT_EQ(*ToLinuxPath(u"C:\\Away\\late.BIN"), COnLinux("Away/Late.bin"));
}

TEST_F(FolderIndexTest, ChangesOfOtherProcessesAndOurOwnAreSeen) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Box"));
  // Index the folder with a first miss.
  EXPECT_EQ(*ToLinuxPath(u"C:\\Box\\Readme.TXT"), COnLinux("Box/Readme.TXT"));

  struct Step {
    const char* what;
    std::function<void()> change;
    const char16_t* lookup;
    std::string expected;  // under C:
  };
  const std::string box = COnLinux("Box");
  const Step steps[] = {
      {"made by another process", [&] { MakeBehindTheLayer(box + "/Outside.dat"); }, u"C:\\box\\OUTSIDE.DAT",
       "Box/Outside.dat"},
      {"made through the layer", [&] {
         FileHandle h = CreateFileW(u"C:\\Box\\Inside.dat", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0);
         ASSERT_TRUE(h.IsValid());
       },
       u"C:\\BOX\\inside.DAT", "Box/Inside.dat"},
      {"deleted through the layer", [&] { ASSERT_TRUE(DeleteFileW(u"C:\\Box\\Inside.dat")); }, u"C:\\Box\\INSIDE.dat",
       "Box/INSIDE.dat"},
      {"renamed by another process", [&] { fs::rename(box + "/Outside.dat", box + "/Moved.dat"); },
       u"C:\\Box\\outside.dat", "Box/outside.dat"},
      {"renamed by another process, new name", [] {}, u"C:\\Box\\MOVED.DAT", "Box/Moved.dat"},
      {"moved through the layer", [&] { ASSERT_TRUE(MoveFileExW(u"C:\\Box\\Moved.dat", u"C:\\Box\\Final.dat", 0)); },
       u"C:\\Box\\FINAL.dat", "Box/Final.dat"},
      {"moved through the layer, old name", [] {}, u"C:\\Box\\moved.dat", "Box/moved.dat"},
      {"folder made through the layer", [&] { ASSERT_TRUE(CreateDirectoryTree(u"C:\\Box\\Sub\\Deeper")); },
       u"C:\\box\\sub\\DEEPER\\x", "Box/Sub/Deeper/x"},
      {"removed by another process", [&] { fs::remove(box + "/Final.dat"); }, u"C:\\Box\\final.DAT", "Box/final.DAT"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const auto linux = ToLinuxPath(s.lookup);
    ASSERT_TRUE(linux);
    EXPECT_EQ(*linux, COnLinux(s.expected));
  }
}

TEST_F(FolderIndexTest, TheFirstOfTwoNamesThatDifferOnlyInCaseIsKeptAfterTheOtherGoes) {
  const std::string folder = COnLinux("Twins");
  fs::create_directories(folder);
  MakeBehindTheLayer(folder + "/Name");
  MakeBehindTheLayer(folder + "/NAME");
  auto found = FindNameNoCase(folder, u"name");
  ASSERT_TRUE(found);
  const std::string other = *found == "Name" ? "NAME" : "Name";
  ASSERT_EQ(::unlink((folder + "/" + *found).c_str()), 0);
  NoteNameRemoved(folder, *found);
  // The index cannot tell which of the two is left: it is read again.
  found = FindNameNoCase(folder, u"name");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, other);
}

}  // namespace
