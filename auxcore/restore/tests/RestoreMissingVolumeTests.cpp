// A set of many small volumes made by the real backup engine, restored
// through libAuxcore.so with one volume taken away or cut short: every file
// that lies wholly in the volumes that are there comes back equal to its
// source, every file that had data in the lost volume is named in the
// report and left out, and the job ends with the volume's error, neither as
// a success nor as cancelled.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace missing_volume_test {
namespace {

using namespace backupjob_test;
using roundtrip_test::Call;
using roundtrip_test::Lib;
using roundtrip_test::WriteRestoreJob;

// The seeds the tests run with; a failure names its seed.
constexpr unsigned kSeeds[] = {20261225, 4242};

// The tree drawn from the seed: nested folders, mostly small files, some of
// a few hundred KiB and a few large enough to span volumes; some names
// recur in several folders. Relative Linux path to contents.
std::map<std::string, std::string> DrawTree(unsigned seed) {
  std::mt19937 gen(seed);
  const std::vector<std::string> folders = {"", "a", "a/b", "a/b/c", "d", "d/e", "f", "g/h/i"};
  std::map<std::string, std::string> files;
  for (int i = 0; i < 340; ++i) {
    const std::string& folder = folders[gen() % folders.size()];
    const unsigned kind = gen() % 100;
    size_t size = kind < 80 ? 100 + gen() % 60000 : kind < 98 ? 60000 + gen() % 240000 : 800000 + gen() % 1200000;
    if (i % 37 == 0) size = 0;
    // A name that several folders have: a file that ends at a volume's end
    // and the next volume's first file may be called alike.
    const std::string name = i % 9 == 0 ? "same.bin" : "f" + std::to_string(i) + ".bin";
    files[(folder.empty() ? "" : folder + "/") + name] = RandomBytes(size, seed + static_cast<unsigned>(i));
  }
  return files;
}

// A file of the set: the volumes that hold its pieces and how many bytes each.
struct Pieces {
  std::vector<std::pair<int, long long>> parts;  // volume, stored size
};

// The files of the set by their relative Linux path below the source, from
// the last volume's records as the independent parser reads them.
std::map<std::string, Pieces> SetFiles(const fs::path& lastVolume, const std::string& sourceWindows, int* volumes) {
  const Fields f = ParseSetFile("volume", lastVolume);
  EXPECT_EQ(Get(f, "bad"), "");
  *volumes = static_cast<int>(Num(f, "eset.volume"));
  std::map<std::string, Pieces> files;
  std::string folder;
  const long long count = Num(f, "records.count");
  for (long long i = 0; i < count; ++i) {
    const std::string key = "records." + std::to_string(i) + ".";
    const long long kind = Num(f, key + "kind");
    const std::string path = Get(f, key + "path");
    if (kind == 101) folder = path;
    if (kind != 100) continue;
    std::string full = folder + "\\" + path;
    if (full.rfind(sourceWindows + "\\", 0) != 0) continue;
    std::string rel = full.substr(sourceWindows.size() + 1);
    for (char& c : rel) c = c == '\\' ? '/' : c;
    files[rel].parts.emplace_back(static_cast<int>(Num(f, key + "volume")), Num(f, key + "stored_size"));
  }
  return files;
}

// The paths the status file names in failure lines (a "File name" line
// followed by a "Status" line).
std::set<std::string> FailureNames(const std::string& status) {
  std::set<std::string> names;
  std::istringstream in(status);
  std::string line, previous;
  const std::string nameTag = "KPL021; The File name: ";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("KPL022; Status: ", 0) == 0 && previous.rfind(nameTag, 0) == 0)
      names.insert(previous.substr(nameTag.size()));
    previous = line;
  }
  return names;
}

std::string Listing(const std::map<std::string, Pieces>& files) {
  std::ostringstream out;
  for (const auto& [rel, p] : files) {
    out << rel << ":";
    for (const auto& [v, s] : p.parts) out << " " << v << "/" << s;
    out << "\n";
  }
  return out.str();
}

// Taken away, cut to half its length, or its SSET block zeroed (the ESET
// still there).
enum class Damage { kRemoved, kCut, kTrailer };

// Volumes by place: 1 the first, kLast the last, kMiddle the middle one,
// others counted from these.
constexpr int kLast = 1000;
constexpr int kMiddle = 2000;

struct Case {
  const char* label;
  std::vector<int> volumes;  // the volumes taken away or cut
  Damage damage;
  int workers;  // the restore job's workers
};

class RestoreMissingVolume : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().restore, nullptr);
    m_root = Lib().root.Path();
  }
  std::string m_root;
};

TEST_P(RestoreMissingVolume, FilesInTheVolumesThatAreThereComeBackAndEachLostFileIsNamed) {
  const unsigned seed = kSeeds[GetParam()];
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::map<std::string, std::string> tree = DrawTree(seed);
  const std::string tag = std::to_string(GetParam());
  const std::string srcName = "srcMissing" + tag;
  const std::string src = m_root + "/" + srcName;
  for (const auto& [rel, data] : tree) WriteAll(src + "/" + rel, data);
  fs::create_directories(m_root + "/destMissing" + tag);
  JobSpec job;
  job.id = 91 + GetParam();
  job.name = "Span";
  job.spanMiB = 11;  // about 1 MB of data per volume
  job.sources = {"C:\\" + srcName};
  job.destination = "C:\\destMissing" + tag + "\\Span.QBS";
  if (GetParam() % 2 == 1) {
    // Compressed and enciphered: the lost pieces are chunks of the codecs.
    job.compression = true;
    job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
    job.keySize = 256;
  }
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, job.id), 0);

  const fs::path dest = m_root + "/destMissing" + tag;
  int volumes = 0;
  const std::map<std::string, Pieces> files = SetFiles(dest / "Span_PC1_C.QBF", "C:\\" + srcName, &volumes);
  ASSERT_GE(volumes, 20) << "the set should span many volumes";
  ASSERT_EQ(files.size(), tree.size()) << Listing(files);
  // On a failure: the tree as the set holds it (volume/stored bytes of each piece).
  SCOPED_TRACE("the set's files:\n" + Listing(files));
  auto volumeFile = [&](int n) {
    if (n == volumes) return dest / "Span_PC1_C.QBF";
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03d.QBF", n);
    return dest / ("Span_PC1_C" + std::string(suffix));
  };

  const Case cases[] = {
      {"first", {1}, Damage::kRemoved, 1},
      {"middle", {kMiddle}, Damage::kRemoved, 4},
      {"two in a row", {kMiddle - 3, kMiddle - 2}, Damage::kRemoved, 4},
      {"two apart", {3, kMiddle + 2}, Damage::kRemoved, 1},
      {"last but one", {kLast - 1}, Damage::kRemoved, 1},
      {"last", {kLast}, Damage::kRemoved, 4},
      {"last two", {kLast - 1, kLast}, Damage::kRemoved, 1},
      {"middle cut short", {kMiddle}, Damage::kCut, 4},
      {"last cut short", {kLast}, Damage::kCut, 1},
      {"last with a damaged trailer", {kLast}, Damage::kTrailer, 1},
  };
  int id = 191 + 20 * GetParam();
  for (const Case& c : cases) {
    std::set<int> gone;
    for (int v : c.volumes)
      gone.insert(v >= kMiddle - 100 ? volumes / 2 + (v - kMiddle) : v >= kLast - 100 ? volumes + (v - kLast) : v);
    int maxThere = volumes;
    while (gone.count(maxThere) != 0) --maxThere;
    std::string goneText;
    for (int v : gone) goneText += " " + std::to_string(v);
    SCOPED_TRACE(std::string(c.label) + ": volumes" + goneText + " of " + std::to_string(volumes) + ", " +
                 std::to_string(c.workers) + " workers");
    for (int k : gone) {
      const fs::path damaged = volumeFile(k);
      const fs::path kept = damaged.string() + ".kept";
      fs::rename(damaged, kept);
      if (c.damage == Damage::kCut) {
        fs::copy_file(kept, damaged);
        fs::resize_file(damaged, fs::file_size(kept) / 2);
      }
      if (c.damage == Damage::kTrailer) {
        std::string bytes = ReadAll(kept);
        ASSERT_GE(bytes.size(), 142u);
        std::uint64_t sset = 0;
        std::memcpy(&sset, bytes.data() + bytes.size() - 142 + 92, 8);
        ASSERT_LE(sset + 158, bytes.size() - 142);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(sset), 158, '\0');
        WriteAll(damaged.string(), bytes);
      }
    }

    const std::string outName = "outMissing" + std::to_string(id);
    WriteRestoreJob(m_root, id, job.destination, "C:\\" + outName + "\\", "C:\\" + srcName, false, c.workers);
    const int rc = Call(Lib().restore, id);
    const fs::path reports = fs::path(DataFolder(m_root)) / "Reports/Restore/Standard";
    const std::string status = ReadUtf16(reports / ("Restore_" + std::to_string(id) + ".txt"));
    const std::string report = ReadUtf16(reports / ("Restore_" + std::to_string(id) + "_report.txt"));
    for (int k : gone) {
      const fs::path damaged = volumeFile(k);
      fs::remove(damaged);
      fs::rename(damaged.string() + ".kept", damaged);
    }

    EXPECT_EQ(rc, -1) << status;
    // The volume's own error, then the error end: not cancelled, not ended well.
    EXPECT_NE(status.find(c.damage != Damage::kRemoved ? "KPL132; The file is not a valid backup volume!"
                                                       : "KPL130; Cannot open file!"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
    EXPECT_EQ(status.find("KPL121"), std::string::npos) << status;
    EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;

    const std::set<std::string> named = FailureNames(status);
    const std::set<std::string> namedInReport = FailureNames(report);
    for (int k : gone) {
      // With the last volume gone, one closed after the highest that is
      // there is named by nothing that is left.
      if (k > maxThere && k != volumes) continue;
      const std::string volumeName = "C:\\destMissing" + tag + "\\" + volumeFile(k).filename().string();
      EXPECT_EQ(named.count(volumeName), 1u) << volumeName << " is not named\n" << status;
      EXPECT_EQ(namedInReport.count(volumeName), 1u) << volumeName << " is not named\n" << report;
    }
    const std::string outTop = m_root + "/" + outName + "/" + srcName;
    int restored = 0, lost = 0;
    for (const auto& [rel, pieces] : files) {
      SCOPED_TRACE(rel);
      bool hit = false, known = false;
      for (const auto& [v, stored] : pieces.parts) {
        if (gone.count(v) != 0 && stored > 0) hit = true;
        // A volume's records are in its own trailer and those after it.
        if (v <= maxThere) known = true;
      }
      std::string windows = "C:\\" + outName + "\\" + srcName + "\\" + rel;
      for (char& ch : windows) ch = ch == '/' ? '\\' : ch;
      const std::string out = outTop + "/" + rel;
      if (!hit) {
        ++restored;
        ASSERT_TRUE(fs::exists(out)) << "lies in intact volumes but was not restored\n" << status;
        EXPECT_EQ(ReadAll(out), tree.at(rel));
        EXPECT_EQ(named.count(windows), 0u) << "restored, yet named as lost";
        continue;
      }
      ++lost;
      EXPECT_FALSE(fs::exists(out)) << "had data in the lost volume, yet is there";
      // A file wholly in the set's last volumes is known to nobody once
      // they are gone.
      if (known) {
        EXPECT_EQ(named.count(windows), 1u) << "lost without a line\n" << status;
        EXPECT_EQ(namedInReport.count(windows), 1u) << "lost without a line in the report\n" << report;
      }
    }
    EXPECT_GT(restored, 0);
    EXPECT_GT(lost, 0);
    // Nothing else is named but the volumes, the files lost and folders
    // whose own data (their metadata) lay in a lost volume.
    const std::string prefix = "C:\\" + outName + "\\" + srcName;
    for (const std::string& name : named) {
      if (name.find(".QBF") != std::string::npos) continue;
      ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
      std::string rel = name.substr(prefix.size());
      for (char& ch : rel) ch = ch == '\\' ? '/' : ch;
      const bool folder = rel.empty() || fs::is_directory(src + rel);
      EXPECT_TRUE(folder || !fs::exists(outTop + rel)) << name << " is named as lost, yet it is there";
      if (!folder) {
        EXPECT_EQ(files.count(rel.substr(1)), 1u) << name;
      }
    }
    ++id;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RestoreMissingVolume, ::testing::Range(0, static_cast<int>(std::size(kSeeds))),
                         [](const auto& info) { return "Seed" + std::to_string(kSeeds[info.param]); });

}  // namespace
}  // namespace missing_volume_test
