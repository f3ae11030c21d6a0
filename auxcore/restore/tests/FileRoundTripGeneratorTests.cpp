// Round trips of the file engine over trees that no developer chose: a seed
// draws a tree (names of 255 bytes, some of them UTF-8 of two to four bytes
// a character, a path near 4,096 bytes, symbolic links, hard links, sparse
// files, empty files and folders), the real libAuxcore.so backs it up into
// many volumes with each transform (stored, LZ, AES, LZ and AES) and
// restores it; an independent walk (lstat, readlink, inode groups, data
// ranges) compares it with the source. One run loses a middle volume: it
// must end with an error, every file it does restore equal, never success
// over a missing file.
//
// KEEPLINE_ROUNDTRIP_SEEDS=<n>[,<n>...] runs the given seeds instead of the
// fixed list (bench/roundtrip_soak.sh draws new ones).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/LinuxTreeSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"

using namespace backupjob_test;
using linuxtree_test::Seen;
using linuxtree_test::Walk;
using roundtrip_test::Call;
using roundtrip_test::Lib;
using roundtrip_test::WriteRestoreJob;

namespace {

std::uint64_t Pick(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); }

// A name of exactly `bytes` bytes: ASCII with, when `wide`, characters of
// two, three and four bytes in UTF-8.
std::string NameOf(std::mt19937_64& rng, std::size_t bytes, bool wide, const std::string& prefix) {
  static const char kAscii[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=.,";
  static const char* const kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\xD0\x96"};
  std::string name = prefix;
  while (name.size() < bytes) {
    const std::size_t left = bytes - name.size();
    if (wide && rng() % 4 == 0) {
      const std::string w = kWide[rng() % 4];
      if (w.size() <= left) {
        name += w;
        continue;
      }
    }
    name += kAscii[rng() % (sizeof kAscii - 1)];
  }
  return name;
}

std::string Content(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  if (rng() % 2) {
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&s[i], &v, std::min<std::size_t>(8, size - i));
    }
  } else {
    for (std::size_t i = 0; i < size;) {
      const std::string line = "row " + std::to_string(rng() % 100000) + " of a generated tree\n";
      const std::size_t n = std::min(line.size(), size - i);
      std::memcpy(&s[i], line.data(), n);
      i += n;
    }
  }
  return s;
}

struct Tree {
  std::uint64_t seed = 0;
  std::size_t files = 0, links = 0, hardLinks = 0, sparse = 0, empty = 0, longNames = 0;
  std::size_t deepest = 0;  // bytes of the longest restored path
  std::uint64_t bytes = 0;
  int missingTransform = 0;  // the transform whose set loses a middle volume
  bool limits = false;       // names of 255 bytes and paths near 4,096
  std::string Describe() const {
    std::ostringstream out;
    out << "seed " << seed << (limits ? " (at the limits)" : " (short names)") << ": " << files << " files (" << bytes
        << " bytes), " << empty << " empty, " << sparse << " sparse, " << links << " symbolic links, " << hardLinks
        << " hard links, " << longNames << " names of 255 bytes, deepest restored path " << deepest
        << " bytes; a middle volume of transform " << missingTransform << " is removed";
    return out.str();
  }
};

// The tree of the seed below `top`, whose copy will lie `extra` bytes deeper.
Tree MakeTree(std::uint64_t seed, const std::string& top, std::size_t extra) {
  std::mt19937_64 rng(seed * 0x2545F4914F6CDD1Dull + 7);
  Tree t;
  t.seed = seed;
  std::vector<std::string> folders = {""};
  std::vector<std::string> files;
  fs::create_directories(top);
  auto file = [&](const std::string& rel, const std::string& bytes) {
    linuxtree_test::WriteBytes(top + "/" + rel, bytes);
    files.push_back(rel);
    ++t.files;
    t.bytes += bytes.size();
    if (bytes.empty()) ++t.empty;
  };
  // A chain of folders of 255-byte names, ending near the path limit of
  // the restored copy.
  // Half the trees reach the limits of Linux: names of 255 bytes, paths
  // near 4,096; the others keep to names of 100 and paths of 250 bytes.
  t.limits = rng() % 2 == 0;
  const std::size_t nameBytes = t.limits ? 255 : 100;
  const std::size_t limit = t.limits ? 4095 - Pick(rng, 0, 120) : 250;
  const std::size_t base = top.size() + extra;  // the restored copy of `top`
  std::string deep;
  while (true) {
    const std::string name =
        NameOf(rng, t.limits ? 255 : Pick(rng, 10, 60), rng() % 2, "d" + std::to_string(folders.size()) + "-");
    // Room behind it for a leaf of 40 bytes at least.
    if (base + 1 + deep.size() + (deep.empty() ? 0 : 1) + name.size() + 1 + 40 > limit) break;
    deep += (deep.empty() ? "" : "/") + name;
    folders.push_back(deep);
    ++t.longNames;
  }
  fs::create_directories(top + "/" + deep);
  // The last file fills the path to the limit.
  const std::size_t leafBytes = std::min<std::size_t>(nameBytes, limit - (base + 1 + deep.size() + 1));
  file(deep + "/" + NameOf(rng, leafBytes, rng() % 2, "leaf-"), Content(rng, Pick(rng, 0, 5000)));
  t.longNames += leafBytes == 255;
  if (!t.limits) t.longNames = 0;
  t.deepest = base + 1 + deep.size() + 1 + leafBytes;
  // Ordinary folders, some of them empty.
  const int plain = static_cast<int>(Pick(rng, 2, 6));
  for (int i = 0; i < plain; ++i) {
    const std::string parent = folders[Pick(rng, 0, std::min<std::size_t>(folders.size() - 1, 2))];
    const std::string rel = (parent.empty() ? "" : parent + "/") + "folder" + std::to_string(i);
    fs::create_directories(top + "/" + rel);
    folders.push_back(rel);
  }
  auto inFolder = [&](const std::string& name) {
    // Not below the deep chain's end, whose path has no room left.
    std::string parent;
    do parent = folders[Pick(rng, 0, folders.size() - 1)];
    while (parent.size() + name.size() + top.size() + extra + 2 > (t.limits ? 4000 : 250));
    return (parent.empty() ? "" : parent + "/") + name;
  };
  // Files of every size: empty, small, a few MiB that cross volumes.
  const int count = static_cast<int>(Pick(rng, 12, 30));
  for (int i = 0; i < count; ++i) {
    std::size_t size;
    switch (Pick(rng, 0, 6)) {
      case 0:
        size = 0;
        break;
      case 1:
        size = Pick(rng, 1, 100);
        break;
      case 2:
        size = Pick(rng, 1000, 70000);
        break;
      case 3:
        size = Pick(rng, 500000, 3000000);
        break;
      default:
        size = Pick(rng, 1, 400000);
        break;
    }
    const bool longName = rng() % 4 == 0;
    t.longNames += longName && t.limits;
    file(inFolder(longName ? NameOf(rng, nameBytes, true, "f" + std::to_string(i) + "-")
                           : "file" + std::to_string(i) + ".bin"),
         Content(rng, size));
  }
  // Sparse files: data ranges between holes, a hole at the end or not.
  const int sparse = static_cast<int>(Pick(rng, 1, 3));
  for (int i = 0; i < sparse; ++i) {
    const std::string rel = inFolder("sparse" + std::to_string(i) + ".img");
    const long long size = static_cast<long long>(Pick(rng, 1, 64)) << 20;
    const int fd = ::open((top + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << rel;
    const int ranges = static_cast<int>(Pick(rng, 0, 3));
    for (int r = 0; r < ranges; ++r) {
      const std::string bytes = Content(rng, Pick(rng, 1, 16) * 4096);
      const long long at = static_cast<long long>(Pick(rng, 0, static_cast<std::uint64_t>(size) / 4096 - 1)) * 4096;
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    files.push_back(rel);
    ++t.sparse;
  }
  // Hard-link groups of two and three names, across folders.
  const int groups = static_cast<int>(Pick(rng, 1, 3));
  for (int g = 0; g < groups; ++g) {
    const std::string first = files[Pick(rng, 0, files.size() - 1)];
    const int more = static_cast<int>(Pick(rng, 1, 2));
    for (int k = 0; k < more; ++k) {
      const std::string rel = inFolder("hard" + std::to_string(g) + "-" + std::to_string(k));
      struct stat st {};
      if (::lstat((top + "/" + rel).c_str(), &st) == 0) continue;
      EXPECT_EQ(::link((top + "/" + first).c_str(), (top + "/" + rel).c_str()), 0) << rel;
      ++t.hardLinks;
    }
  }
  // Symbolic links: to files and folders, relative and absolute, dangling.
  const int links = static_cast<int>(Pick(rng, 2, 6));
  for (int i = 0; i < links; ++i) {
    const std::string rel = inFolder("link" + std::to_string(i));
    std::string text;
    switch (Pick(rng, 0, 3)) {
      case 0:
        text = "../" + std::string("no/such/target") + std::to_string(i);
        break;
      case 1:
        text = top + "/" + files[Pick(rng, 0, files.size() - 1)];
        break;
      case 2:
        text = "/etc/hostname";
        break;
      default:
        text = files[Pick(rng, 0, files.size() - 1)];
        break;
    }
    if (text.size() >= 4000) text = "short-target";
    EXPECT_EQ(::symlink(text.c_str(), (top + "/" + rel).c_str()), 0) << rel;
    ++t.links;
  }
  t.missingTransform = static_cast<int>(Pick(rng, 0, 3));
  return t;
}

struct Transform {
  const char* name;
  bool lz;
  int bits;  // AES key bits, 0: none
};
const Transform kTransforms[] = {{"stored", false, 0}, {"LZ", true, 0}, {"AES", false, 256}, {"LZ+AES", true, 128}};

// What differs between two walks, a line each; `partial` allows items that
// are not there.
std::string Differences(const std::map<std::string, Seen>& expected, const std::map<std::string, Seen>& got,
                        bool partial, std::size_t* missing) {
  std::string out;
  *missing = 0;
  for (const auto& [rel, s] : expected) {
    auto it = got.find(rel);
    if (it == got.end()) {
      ++*missing;
      if (!partial) out += "    missing: " + rel.substr(0, 300) + "\n";
      continue;
    }
    // An item of a hard-link group that came back partly keeps its bytes.
    Seen a = s, b = it->second;
    if (partial) a.group = b.group = "";
    if (!(a == b)) {
      std::ostringstream line;
      line << "    differs: " << rel.substr(0, 300) << "\n      source   " << s << "\n      restored " << it->second
           << "\n";
      out += line.str();
    }
  }
  for (const auto& [rel, s] : got)
    if (!expected.count(rel)) out += "    extra: " + rel.substr(0, 300) + "\n";
  return out;
}

std::string Codes(const std::string& report) {
  std::istringstream in(report);
  std::string out;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("KPL") == std::string::npos || line.find("KPL0") != std::string::npos) {
      if (line.find("KPL040") == std::string::npos) continue;
    }
    if (++n > 12) break;
    out += "      " + line.substr(0, 300) + "\n";
  }
  return out;
}

class FileRoundTrip : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().restore, nullptr);
    m_root = Lib().root.Path();
  }
  std::string m_root;
};

TEST_P(FileRoundTrip, EachTransformRestoresTheTreeWholeAndAMissingVolumeNeverEndsAsSuccess) {
  const std::uint64_t seed = GetParam();
  const std::string src = "gsrc" + std::to_string(seed);
  // Restores go to "<root>/g<seed>o<n>/<src>/..." (m<n> without a volume): the copy lies that much deeper.
  const std::string outName = "g" + std::to_string(seed) + "o0";
  const Tree tree = MakeTree(seed, m_root + "/" + src, outName.size() + 1);
  ASSERT_FALSE(HasFailure()) << tree.Describe();
  std::printf("%s\n", tree.Describe().c_str());
  const auto expected = Walk(m_root + "/" + src);
  std::string failures;
  for (int t = 0; t < 4; ++t) {
    const Transform& tr = kTransforms[t];
    const int id = static_cast<int>(1000 + (seed % 100000) * 10 + t);
    const std::string dest = "g" + std::to_string(seed) + "d" + std::to_string(t);
    fs::create_directories(m_root + "/" + dest);
    JobSpec job;
    job.id = id;
    job.name = "Gen" + std::to_string(seed) + "t" + std::to_string(t);
    job.compression = tr.lz;
    if (tr.bits) {
      job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
      job.keySize = tr.bits;
    }
    job.spanMiB = 11;  // the engine keeps 10 MiB of each volume in reserve: about 1 MiB of data
    job.sources = {"C:\\" + src};
    job.destination = "C:\\" + dest + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    const int backup = Call(Lib().backup, id);
    const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
    std::printf("seed %llu %s: backup %d\n%s", static_cast<unsigned long long>(seed), tr.name, backup,
                Codes(status).c_str());
    // A backup that left items out is a failure; its set is restored all the same.
    if (backup != 0 || status.find("KPL040") == std::string::npos)
      failures += std::string(tr.name) + ": the backup ended " + std::to_string(backup) + "\n" + Codes(status);
    // The set's volumes in order, and the volumes each item's records lie in.
    const fs::path lastVolume = fs::path(m_root) / dest / (job.name + "_PC1_C.QBF");
    const Fields last = ParseSetFile("volume", lastVolume);
    std::vector<fs::path> volumes;
    for (long long i = 0; i < Num(last, "volume_names.count"); ++i) {
      const std::string name = Get(last, "volume_names." + std::to_string(i));
      volumes.push_back(lastVolume.parent_path() / name.substr(name.rfind('\\') + 1));
    }
    volumes.push_back(lastVolume);
    std::map<std::string, std::set<long long>> volumesOf;
    // The later names of hard-link groups: their records hold the first
    // name's path, not the data.
    std::set<std::string> laterNames;
    const std::string prefix = "C:\\" + src + "\\";
    std::string folder;
    for (long long i = 0; i < Num(last, "records.count"); ++i) {
      const std::string r = "records." + std::to_string(i) + ".";
      const long long kind = Num(last, r + "kind");
      // A folder's record names the folder of the file records after it.
      if (kind == 101) folder = Get(last, r + "path");
      if (kind == 101 || kind == 102) continue;
      std::string path = folder + "\\" + Get(last, r + "path");
      if (path.rfind(prefix, 0) != 0) continue;
      path = path.substr(prefix.size());
      std::replace(path.begin(), path.end(), '\\', '/');
      volumesOf[path].insert(Num(last, r + "volume"));
      if (Num(last, r + "file_kind") == 2) laterNames.insert(path);
    }
    // A set of one or two volumes has no middle one to lose.
    if (volumes.size() < 3 && t == tree.missingTransform)
      std::printf("      only %zu volumes: none is removed\n", volumes.size());

    for (const bool removed : {false, true}) {
      if (removed && (t != tree.missingTransform || volumes.size() < 3)) continue;
      std::string lost;
      const long long lostNumber = static_cast<long long>(volumes.size() + 1) / 2;
      if (removed) {
        lost = volumes[lostNumber - 1].string();
        fs::remove(lost);
      }
      // The restored copy must lie no deeper than the tree was made for: a
      // name longer than outName would put the deepest file past the
      // system's path limit, which the restore rightly refuses.
      const std::string out = "g" + std::to_string(seed) + (removed ? "m" : "o") + std::to_string(t);
      EXPECT_LE(out.size(), outName.size());
      const int rid = id + (removed ? 500000 : 200000);
      WriteRestoreJob(m_root, rid, job.destination, "C:\\" + out + "\\", "C:\\" + src, false);
      const int rc = Call(Lib().restore, rid);
      const std::string report = ReadUtf16(fs::path(DataFolder(m_root)) / "Reports/Restore/Standard" /
                                           ("Restore_" + std::to_string(rid) + ".txt"));
      const bool success = rc == 0 && report.find("KPL040") != std::string::npos;
      const std::string restored = m_root + "/" + out + "/" + src;
      std::size_t missing = 0;
      const std::string diff =
          fs::exists(restored) ? Differences(expected, Walk(restored), !success || removed, &missing) : std::string();
      if (!fs::exists(restored)) missing = expected.size();
      std::printf("seed %llu %s%s: restore %d, %s, %zu of %zu items missing\n%s", static_cast<unsigned long long>(seed),
                  tr.name, removed ? " without a middle volume" : "", rc, success ? "KPL040" : "error", missing,
                  expected.size(), Codes(report).c_str());
      std::string wrong = diff;
      if (removed) {
        if (success) wrong += "    a volume was missing, yet the restore ended KPL040\n";
        if (report.find("KPL121") != std::string::npos) wrong += "    nobody cancelled, yet the restore says so\n";
        // Each file whose records all lie in the volumes that are there comes back.
        const auto got = fs::exists(restored) ? Walk(restored) : std::map<std::string, Seen>{};
        std::size_t kept = 0, lostFiles = 0;
        for (const auto& [rel, seen] : expected) {
          if (seen.kind == "dir") continue;
          auto it = volumesOf.find(rel);
          if (it == volumesOf.end() || it->second.count(lostNumber)) {
            ++lostFiles;
            continue;
          }
          // A later name is made as a link to its group's first name, the one
          // name of the group whose records hold the data: when that data lay
          // in the lost volume, the later name cannot come back either, and
          // the restore must name it.
          if (laterNames.count(rel)) {
            std::vector<std::string> firsts;
            std::istringstream names(seen.group);
            for (std::string name; std::getline(names, name, ';');)
              if (!name.empty() && volumesOf.count(name) && !laterNames.count(name)) firsts.push_back(name);
            if (firsts.size() == 1 && volumesOf[firsts[0]].count(lostNumber)) {
              ++lostFiles;
              std::string named = "\\" + rel + "\r\n";
              std::replace(named.begin(), named.end(), '/', '\\');
              if (!got.count(rel) && report.find(named) == std::string::npos)
                wrong += "    not named as lost, though its first name's data was lost: " + rel.substr(0, 200) + "\n";
              continue;
            }
          }
          if (!got.count(rel)) ++kept;
          if (!got.count(rel) && kept <= 5)
            wrong += "    not restored, though in intact volumes: " + rel.substr(0, 200) + "\n";
        }
        if (kept > 5) wrong += "    ... " + std::to_string(kept) + " such files in all\n";
        std::printf("      %zu items lie in the lost volume %lld\n", lostFiles, lostNumber);
      }
      if (!removed && !success && wrong.empty())
        wrong += "    the restore of a whole set ended with an error, " + std::to_string(missing) + " of " +
                 std::to_string(expected.size()) + " items missing\n";
      if (!wrong.empty())
        failures += std::string(tr.name) + (removed ? " without " + fs::path(lost).filename().string() : "") + ", " +
                    (success ? "KPL040" : "error " + std::to_string(rc)) + ":\n" + Codes(report) +
                    wrong.substr(0, 6000);
      fs::remove_all(m_root + "/" + out);
    }
    fs::remove_all(m_root + "/" + dest);
  }
  fs::remove_all(m_root + "/" + src);
  EXPECT_EQ(failures, "") << tree.Describe() << "\nreplay: KEEPLINE_ROUNDTRIP_SEEDS=" << seed
                          << " auxcore_file_roundtrip_tests";
}

// The CI list covers every dimension (see bench/roundtrip_soak.sh for more).
std::vector<std::uint64_t> Seeds() {
  if (const char* given = std::getenv("KEEPLINE_ROUNDTRIP_SEEDS")) {
    std::vector<std::uint64_t> seeds;
    std::istringstream in(given);
    for (std::string one; std::getline(in, one, ',');)
      if (!one.empty()) seeds.push_back(std::stoull(one));
    return seeds;
  }
  // 9819500401 loses the data of a hard link's first name with the middle
  // volume, while the later name's record lies in a volume that is there.
  return {1, 2, 3, 4, 7, 10, 9819500401};
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileRoundTrip, ::testing::ValuesIn(Seeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
