// Names and paths at the limits of Linux through a file backup and restore
// of the real libAuxcore.so: names of 255 bytes (ASCII and UTF-8 of two,
// three and four bytes a character) and folders nested until the path is
// 4,095 bytes, the longest the kernel takes. The tree is drawn from a seed
// (KEEPLINE_SEED replays one); every item comes back with its bytes, mode,
// owner, write time and user attributes, to its own place and under another
// folder, where the items the longer prefix pushes over the limit are each
// named in the report and the rest come back equal.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/LinuxTreeSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace backupjob_test;
using namespace linuxtree_test;
using keepline::testing::RunProgram;
using roundtrip_test::Call;
using roundtrip_test::Lib;
using roundtrip_test::WriteRestoreJob;

namespace {

// The longest path the kernel takes, in bytes without the closing NUL.
constexpr size_t kLongestPath = PATH_MAX - 1;
constexpr size_t kLongestName = NAME_MAX;

unsigned TestSeed() {
  const char* env = std::getenv("KEEPLINE_SEED");
  return env && *env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261225u;
}

void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A name of exactly `bytes` UTF-8 bytes whose characters are of `width`
// bytes (1 to 4), the last few ASCII where the width does not divide it.
std::string NameOf(std::mt19937& random, size_t bytes, int width) {
  static const char kAscii[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::string name;
  auto ascii = [&] { return static_cast<char32_t>(kAscii[random() % (sizeof kAscii - 1)]); };
  while (name.size() < bytes) {
    const size_t left = bytes - name.size();
    char32_t c = ascii();
    if (width == 2 && left >= 2) c = 0xC0 + random() % 0x40;       // Latin-1 letters
    if (width == 3 && left >= 3) c = 0x4E00 + random() % 0x5000;   // CJK
    if (width == 4 && left >= 4) c = 0x1F300 + random() % 0x200;   // pictographs
    AppendUtf8(&name, c);
  }
  return name;
}

// The Windows form of a Linux path below the machine root (C:).
std::string WindowsOf(const std::string& root, const std::string& linux) {
  std::string out = "C:";
  for (const char c : linux.substr(root.size())) out += c == '/' ? '\\' : c;
  return out;
}

size_t Utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::map<std::string, std::string> UserAttributes(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  EXPECT_GE(n, 0) << path;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.rfind("user.", 0) != 0) continue;
    char value[256];
    const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out[name] = v >= 0 ? std::string(value, static_cast<size_t>(v)) : "?";
  }
  return out;
}

// Each item of `got` as in `expected`, user attributes too.
void ExpectSameItems(const std::string& expectedTop, const std::map<std::string, Seen>& expected,
                     const std::string& gotTop) {
  const auto got = Walk(gotTop);
  ExpectSameAs(expected, got);
  for (const auto& [rel, seen] : expected) {
    if (!got.count(rel)) continue;
    EXPECT_EQ(UserAttributes(expectedTop + "/" + rel), UserAttributes(gotTop + "/" + rel)) << rel;
  }
}

// What the compare of `set` with the folder on disk finds different or
// cannot compare (it ends with an event of its own).
std::vector<std::string> CompareDifferences(const std::u16string& set, const std::u16string& folder) {
  std::vector<std::string> found;
  bool ended = false;
  struct Seen {
    std::vector<std::string>* found;
    bool* ended;
  } seen{&found, &ended};
  auto callback = [](DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD event, DWORD,
                     const char16_t* text, void* context) -> int {
    auto* s = static_cast<Seen*>(context);
    if (event == 0) *s->ended = true;
    if (event == 2 || event == 3) s->found->push_back(text ? platform::ToUtf8(text) : "(no text)");
    return 0;
  };
  EXPECT_NE(Lib().compare, nullptr);
  if (!Lib().compare) return {"no compare"};
  EXPECT_EQ(Lib().compare(set.c_str(), 0, folder.c_str(), folder.c_str(), u"PC1", callback, &seen), 0);
  EXPECT_TRUE(ended);
  return found;
}

// Removes a tree of any depth (rm walks it relative to each folder).
void RemoveTree(const std::string& path) {
  const auto r = RunProgram({"/bin/rm", "-rf", "--", path});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

class LongPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().restore, nullptr);
    m_root = Lib().root.Path();
  }

  // A file of random bytes, mode, write time and a user attribute.
  void MakeFile(const std::string& path, unsigned seed) {
    std::mt19937 random(seed);
    ASSERT_LE(path.size(), kLongestPath);
    WriteBytes(path, NoiseBytes(random() % 3 == 0 ? 0 : random() % 70000, seed));
    ASSERT_EQ(::chmod(path.c_str(), 0600 | (random() % 2 ? 040 : 0) | (random() % 2 ? 004 : 0)), 0) << path;
    const std::string value = "file " + std::to_string(seed);
    ASSERT_EQ(::setxattr(path.c_str(), "user.kl.test", value.data(), value.size(), 0), 0) << path;
    const timespec times[2] = {{1700000000 + static_cast<time_t>(random() % 10000000), 0},
                               {1600000000 + static_cast<time_t>(random() % 10000000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // A folder with a mode and a user attribute of its own: its metadata
  // stream carries them.
  void MakeFolder(const std::string& path, unsigned seed) {
    ASSERT_LE(path.size(), kLongestPath);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path.size() << " " << path;
    const mode_t modes[] = {0700, 0750, 0755, 0711};
    ASSERT_EQ(::chmod(path.c_str(), modes[seed % 4]), 0);
    const std::string value = "folder " + std::to_string(seed);
    ASSERT_EQ(::setxattr(path.c_str(), "user.kl.test", value.data(), value.size(), 0), 0) << path;
  }

  // Backs the folder `name` of the machine root up, with the compare of the
  // set with its source after it; the status text.
  std::string BackUp(int id, const std::string& name, int* rc) {
    fs::create_directories(m_root + "/dest" + std::to_string(id));
    JobSpec job;
    job.id = id;
    job.compare = true;
    job.name = "Long" + std::to_string(id);
    job.sources = {"C:\\" + name};
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    *rc = Call(Lib().backup, id);
    return ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
  }

  std::string Restore(int id, int setId, const std::string& name, const std::string& target, int* rc) {
    const std::string set = "C:\\dest" + std::to_string(setId) + "\\Long" + std::to_string(setId) + ".QBS";
    WriteRestoreJob(m_root, id, set, target, "C:\\" + name, false);
    *rc = Call(Lib().restore, id);
    return ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard" /
                     ("Restore_" + std::to_string(id) + ".txt"));
  }

  std::string m_root;
};

// The tree at the limits goes back to its own place and under C:\out\,
// where the four bytes of "/out" push the items whose paths are longer
// than 4,091 bytes over the limit: each of those is named with the reason,
// nothing of them is written, and every other item comes back equal.
TEST_F(LongPaths, ATreeAtTheLimitsComesBackWholeAndWhatAnotherFolderPushesOverIsNamed) {
  const unsigned seed = TestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KEEPLINE_SEED replays it)");
  std::mt19937 random(seed);
  const std::string src = m_root + "/lp";
  unsigned item = 0;
  MakeFolder(src, ++item);

  // Beside each other at the top: 255-byte names of each width, the
  // shortest of them far over 260 characters as a Windows path.
  for (int width = 1; width <= 4; ++width) {
    MakeFile(src + "/" + NameOf(random, kLongestName, width), ++item);
    MakeFolder(src + "/" + NameOf(random, kLongestName, width), ++item);
  }

  // A chain of folders of random names and widths down to a folder whose
  // path is 3,839 bytes, so that a 255-byte name in it makes 4,095; each
  // folder holds a file whose name fills the path up to somewhere near the
  // limit.
  constexpr size_t kDeepest = kLongestPath - kLongestName - 1;
  std::string at = src;
  size_t longestFolderUnits = 0;
  while (kDeepest - at.size() - 1 > kLongestName) {
    const size_t most = std::min(kLongestName, kDeepest - at.size() - 3);
    const size_t bytes = most - random() % std::min<size_t>(most, 120);
    at += "/" + NameOf(random, bytes, 1 + static_cast<int>(random() % 4));
    MakeFolder(at, ++item);
    const size_t room = std::min(kLongestName, kLongestPath - at.size() - 1);
    MakeFile(at + "/" + NameOf(random, room - random() % std::min<size_t>(room, 40), 1 + static_cast<int>(random() % 4)),
             ++item);
    longestFolderUnits = std::max(longestFolderUnits, Utf16Length(WindowsOf(m_root, at)));
  }
  at += "/" + NameOf(random, kDeepest - at.size() - 1, 1 + static_cast<int>(random() % 4));
  MakeFolder(at, ++item);
  ASSERT_EQ(at.size(), kDeepest);
  ASSERT_GE(longestFolderUnits, 1095u) << "folders whose metadata streams once got lost";
  // In the deepest folder: files whose paths are 4,095 to 4,090 bytes and
  // less; a folder of 4,093 bytes with a file of 4,095; one of 4,080 with
  // files of 4,095 and 4,091.
  for (const size_t total : {4095u, 4094u, 4092u, 4091u, 4090u, 3900u}) {
    MakeFile(at + "/" + NameOf(random, total - at.size() - 1, 1 + static_cast<int>(random() % 4)), ++item);
  }
  const std::string over = at + "/" + NameOf(random, 4093 - at.size() - 1, 1);
  MakeFolder(over, ++item);
  MakeFile(over + "/x", ++item);
  const std::string near = at + "/" + NameOf(random, 4080 - at.size() - 1, 3);
  MakeFolder(near, ++item);
  MakeFile(near + "/" + NameOf(random, 4095 - near.size() - 1, 1), ++item);
  MakeFile(near + "/" + NameOf(random, 4091 - near.size() - 1, 1), ++item);

  const auto source = Walk(src);
  ASSERT_GT(source.size(), 20u);

  int rc = -1;
  const std::string status = BackUp(801, "lp", &rc);
  EXPECT_EQ(rc, 0) << status;
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL022"), std::string::npos) << status;

  // To its own place, the source moved aside (under a name of the same
  // length, so that its paths stay within the limit).
  const std::string kept = m_root + "/lk";
  ASSERT_EQ(::rename(src.c_str(), kept.c_str()), 0);
  std::string report = Restore(802, 801, "lp", "", &rc);
  EXPECT_EQ(rc, 0) << report;
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
  EXPECT_EQ(report.find("KPL136"), std::string::npos) << report;
  ExpectSameItems(kept, source, src);
  // The compare of the set with the restored tree reads the same catalog.
  EXPECT_EQ(CompareDifferences(u"C:\\dest801\\Long801_PC1_C.QBF", u"C:\\lp"), std::vector<std::string>());

  // Under C:\out\: four bytes longer.
  report = Restore(803, 801, "lp", "C:\\out\\", &rc);
  EXPECT_NE(rc, 0) << report;
  std::map<std::string, Seen> fits;
  std::set<std::string> named;
  for (const auto& [rel, seen] : source) {
    if (src.size() + 4 + 1 + rel.size() <= kLongestPath) {
      fits[rel] = seen;
      continue;
    }
    // "KPL021; The File name: " with the item's path, then the reason.
    const std::string line = "KPL021; The File name: " + WindowsOf(m_root, src + "/" + rel) + "\r\nKPL136";
    EXPECT_NE(report.find(line), std::string::npos) << rel.size() << " " << rel;
    named.insert(rel);
  }
  EXPECT_GE(named.size(), 6u);
  size_t lines = 0;
  for (size_t p = report.find("KPL136"); p != std::string::npos; p = report.find("KPL136", p + 1)) ++lines;
  EXPECT_EQ(lines, named.size()) << report;
  EXPECT_EQ(report.find("KPL022"), std::string::npos) << report;
  ExpectSameItems(kept, fits, m_root + "/out/lp");

  RemoveTree(kept);
  RemoveTree(src);
  RemoveTree(m_root + "/out");
}

// A folder's metadata stream at any path length: folders of 1,095 and about
// 1,200 characters keep their mode and attributes through the backup, which
// ends without a failure.
TEST_F(LongPaths, FolderMetadataComesBackAtOneThousandNinetyFiveCharactersAndMore) {
  const std::string src = m_root + "/lpmeta";
  MakeFolder(src, 1);
  std::string at = src;
  std::mt19937 random(TestSeed() + 1);
  unsigned seed = 1;
  for (int level = 0; level < 4; ++level) {
    at += "/" + NameOf(random, 230, 1);
    MakeFolder(at, ++seed);
  }
  const std::string meta = at + "/" + std::string(1095 - Utf16Length(WindowsOf(m_root, at)) - 1, 'm');
  ASSERT_EQ(Utf16Length(WindowsOf(m_root, meta)), 1095u);
  MakeFolder(meta, ++seed);
  MakeFolder(meta + "/" + NameOf(random, 200, 2), ++seed);
  MakeFile(meta + "/in.txt", ++seed);
  const auto source = Walk(src);
  int rc = -1;
  const std::string status = BackUp(811, "lpmeta", &rc);
  EXPECT_EQ(rc, 0) << status;
  EXPECT_EQ(status.find("KPL022"), std::string::npos) << status;
  const std::string report = Restore(812, 811, "lpmeta", "C:\\o\\", &rc);
  EXPECT_EQ(rc, 0) << report;
  ExpectSameItems(src, source, m_root + "/o/lpmeta");
  RemoveTree(src);
  RemoveTree(m_root + "/o");
}

// Items whose paths are over the system's limit (made relative to their
// folder, as nothing else can reach them) cannot be read by path: a file
// of 4,123 bytes and a folder of as many, with a file in it. The backup
// names each with the reason and ends with their failure, stores nothing
// of them, and keeps everything else.
TEST_F(LongPaths, ABackupNamesWhatLiesOverTheSystemsLimit) {
  const std::string src = m_root + "/lpover";
  MakeFolder(src, 1);
  std::string at = src;
  std::mt19937 random(TestSeed() + 2);
  while (at.size() + 1 + kLongestName <= kLongestPath - 100) {
    at += "/" + NameOf(random, kLongestName, 1);
    MakeFolder(at, static_cast<unsigned>(at.size()));
  }
  MakeFile(at + "/kept.txt", 3);
  const std::string folderName = NameOf(random, kLongestName, 1);
  const std::string fileName = NameOf(random, kLongestName, 3);
  ASSERT_GT(at.size() + 1 + kLongestName, kLongestPath);
  const int parent = ::open(at.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  auto writeAt = [](int folder, const std::string& name) {
    const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0) << name;
    EXPECT_EQ(::write(file, "beyond", 6), 6);
    ::close(file);
  };
  writeAt(parent, fileName);
  ASSERT_EQ(::mkdirat(parent, folderName.c_str(), 0755), 0);
  const int folder = ::openat(parent, folderName.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  writeAt(folder, "lost.txt");

  int rc = -1;
  const std::string status = BackUp(821, "lpover", &rc);
  EXPECT_NE(status.find("KPL141"), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  for (const std::string& name : {folderName, fileName}) {
    EXPECT_NE(status.find("KPL021; The File name: " + WindowsOf(m_root, at + "/" + name) +
                          "\r\nKPL022; Status: The filename or extension is too long."),
              std::string::npos)
        << status;
  }

  // Everything within the limit comes back to its place, and nothing else.
  EXPECT_EQ(::unlinkat(folder, "lost.txt", 0), 0);
  ::close(folder);
  EXPECT_EQ(::unlinkat(parent, folderName.c_str(), AT_REMOVEDIR), 0);
  EXPECT_EQ(::unlinkat(parent, fileName.c_str(), 0), 0);
  ::close(parent);
  const auto expected = Walk(src);
  const std::string kept = m_root + "/lpkept";
  ASSERT_EQ(::rename(src.c_str(), kept.c_str()), 0);
  const std::string report = Restore(822, 821, "lpover", "", &rc);
  EXPECT_EQ(rc, 0) << report;
  EXPECT_EQ(report.find("KPL136"), std::string::npos) << report;
  ExpectSameItems(kept, expected, src);
  RemoveTree(kept);
  RemoveTree(src);
}

}  // namespace
