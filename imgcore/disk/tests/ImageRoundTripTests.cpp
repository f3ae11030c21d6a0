// Round trips of the image engine over layouts that no developer chose: a
// seed draws a volume or an MBR disk (primaries and logical drives, FAT12,
// FAT16, FAT32 and NTFS, one or two FATs, cluster sizes, fill levels up to
// the last cluster, fragmented files, long names, deep folders), Debian's
// tools make and fill it (sfdisk, mkfs.fat, mtools, mkntfs, ntfscp), the
// engine images it through its job entry points and restores it onto
// targets of the same, a larger and a smaller size. Each result is read
// back by fsck.fat -n or ntfsfix -n, sfdisk -J and the files one by one
// (mcopy, ntfscat). A restore passes when it brings every file back equal,
// or when it ends with an error and leaves the target unchanged or holding
// only clean file systems whose files are the source's; success over any
// difference fails.
//
// KEEPLINE_ROUNDTRIP_SEEDS=<n>[,<n>...] runs the given seeds instead of the
// fixed list (bench/roundtrip_soak.sh draws new ones); KEEPLINE_ROUNDTRIP_SPAN
// (MiB) and KEEPLINE_ROUNDTRIP_LZ (0 or 1) replay a seed with another span
// or compression; KEEPLINE_ROUNDTRIP_LIST=1 lists the seeds' layouts only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

#include "common/ConsoleUser.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";

// One file system of a layout: a volume of its own, or a partition.
struct Fs {
  int bits = 16;  // 12, 16, 32; 0 for NTFS
  std::uint64_t start = 0, sectors = 0;
  int clusterSectors = 1;
  int fats = 2;
  int type = 6;   // its MBR entry's type
  int fill = 50;  // percent of the free clusters; 100: up to the last one
  bool fragmented = false, longNames = false;
  bool full = false;  // not a cluster left free
  int depth = 0;
  bool logical = false;
  int number = 0;  // as Linux numbers it
  char letter = 0;
  // Path -> content, as the system's tools read the source back.
  std::map<std::string, std::string> files;
  std::string Name() const { return bits == 0 ? "NTFS" : "FAT" + std::to_string(bits); }
};

struct Layout {
  std::uint64_t seed = 0;
  bool wholeDisk = false;
  std::vector<Fs> parts;  // FS partitions in table order (a volume: one)
  bool other = false;     // a type 83h partition nobody images, after the primaries
  std::uint64_t otherStart = 0, otherSectors = 0;
  std::uint64_t extStart = 0, extSectors = 0;
  std::uint64_t diskSectors = 0;
  bool compression = true;
  int spanMiB = 0;
  std::vector<std::uint64_t> targets;  // target sizes in sectors: same, larger, smaller
  std::vector<int> targetFormat;       // volume targets: 0 blank, 16 FAT16, 1 NTFS

  std::string Describe() const {
    std::ostringstream out;
    out << "seed " << seed << ": " << (wholeDisk ? "disk" : "volume") << " of " << diskSectors << " sectors, "
        << (compression ? "LZ" : "stored") << ", span " << spanMiB << " MiB\n";
    for (const Fs& p : parts) {
      out << "  " << (wholeDisk ? (p.logical ? "logical " : "primary ") : "") << "p" << p.number << " " << p.Name()
          << " type " << std::hex << p.type << std::dec << " start " << p.start << " sectors " << p.sectors
          << " cluster " << p.clusterSectors * 512 << " fats " << p.fats << " fill " << p.fill << "%"
          << (p.full ? " (to the last cluster)" : "") << (p.fragmented ? " fragmented" : "")
          << (p.longNames ? " long-names" : "") << " depth " << p.depth << ", " << p.files.size() << " files\n";
    }
    if (extSectors) out << "  extended start " << extStart << " sectors " << extSectors << "\n";
    if (other) out << "  type 83 start " << otherStart << " sectors " << otherSectors << "\n";
    out << "  targets:";
    for (size_t i = 0; i < targets.size(); ++i)
      out << " " << targets[i] << (targetFormat.empty() ? "" : "/fmt" + std::to_string(targetFormat[i]));
    return out.str();
  }
};

std::uint64_t Pick(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); }
std::uint64_t align8(std::uint64_t s) { return s / 8 * 8; }

// A file system of a random shape and fill.
Fs DrawFs(std::mt19937_64& rng, int bits) {
  Fs f;
  f.bits = bits;
  f.fats = Pick(rng, 0, 3) == 0 ? 1 : 2;
  static const int kFills[] = {5, 30, 60, 90, 100, 100};
  f.fill = kFills[Pick(rng, 0, 5)];
  f.fragmented = Pick(rng, 0, 1) == 1;
  f.longNames = Pick(rng, 0, 1) == 1;
  f.depth = static_cast<int>(Pick(rng, 0, 8));
  auto align = [](std::uint64_t s) { return s / 8 * 8; };
  switch (bits) {
    case 12:
      f.clusterSectors = 1 << Pick(rng, 0, 3);
      f.sectors = align(Pick(rng, std::max<std::uint64_t>(2048, 600u * f.clusterSectors),
                             std::min<std::uint64_t>(4000u * f.clusterSectors, 24576)));
      f.type = 0x01;
      break;
    case 16:
      f.clusterSectors = 1 << Pick(rng, 0, 2);
      f.sectors = align(Pick(rng, std::max<std::uint64_t>(8192, 4600u * f.clusterSectors),
                             std::min<std::uint64_t>(60000u * f.clusterSectors, 81920)));
      f.type = f.sectors < 65536 && Pick(rng, 0, 2) == 0 ? 0x04 : Pick(rng, 0, 1) ? 0x06 : 0x0e;
      break;
    case 32:
      f.clusterSectors = 1;
      f.sectors = align(Pick(rng, 68000, 86000));
      f.type = Pick(rng, 0, 1) ? 0x0b : 0x0c;
      break;
    default:
      f.bits = 0;
      f.clusterSectors = 1 << Pick(rng, 0, 3);
      f.sectors = align(Pick(rng, 8192, 36864));
      f.type = 0x07;
      f.fats = 0;
      f.depth = 0;  // ntfscp makes no folders
      if (f.fill == 100) f.fill = 90;
      break;
  }
  return f;
}

int DrawBits(std::mt19937_64& rng) {
  static const int kBits[] = {12, 16, 32, 0};
  return kBits[Pick(rng, 0, 3)];
}

Layout Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
  Layout l;
  l.seed = seed;
  l.wholeDisk = Pick(rng, 0, 1) == 1;
  l.compression = Pick(rng, 0, 2) != 0;
  static const int kSpans[] = {0, 0, 1, 2};
  l.spanMiB = kSpans[Pick(rng, 0, 3)];
  if (!l.wholeDisk) {
    Fs f = DrawFs(rng, DrawBits(rng));
    f.start = 0;
    l.parts.push_back(f);
    l.diskSectors = f.sectors;
    l.targets = {f.sectors, f.sectors + align8(Pick(rng, 8, f.sectors)),
                 std::max<std::uint64_t>(2048, align8(f.sectors * Pick(rng, 55, 90) / 100))};
    for (int i = 0; i < 3; ++i)
      l.targetFormat.push_back(static_cast<int>(Pick(rng, 0, 2) == 0 ? 0 : Pick(rng, 0, 1) ? 16 : 1));
    return l;
  }
  const int primaries = static_cast<int>(Pick(rng, 1, 3));
  const int logicals = primaries == 3 && Pick(rng, 0, 1) ? 0 : static_cast<int>(Pick(rng, 0, 3));
  l.other = primaries + (logicals ? 1 : 0) < 4 && Pick(rng, 0, 4) == 0;
  int fat32s = 0;
  auto draw = [&]() {
    int bits = DrawBits(rng);
    // One FAT32 per disk keeps the disks small.
    while (bits == 32 && fat32s > 0) bits = DrawBits(rng);
    fat32s += bits == 32;
    return DrawFs(rng, bits);
  };
  std::uint64_t at = 2048;
  int number = 1;
  for (int i = 0; i < primaries; ++i) {
    Fs f = draw();
    f.start = at;
    f.number = number++;
    at = (at + f.sectors + 2047) / 2048 * 2048;
    l.parts.push_back(f);
  }
  if (l.other) {
    l.otherStart = at;
    l.otherSectors = 2048;
    at += 2048;
    ++number;
  }
  std::uint64_t end = at;
  if (logicals) {
    l.extStart = at;
    number = 5;
    for (int i = 0; i < logicals; ++i) {
      Fs f = draw();
      f.logical = true;
      f.start = at + 2048;
      f.number = number++;
      end = f.start + f.sectors;
      at = (end + 2047) / 2048 * 2048;
      l.parts.push_back(f);
    }
    // The extended partition ends with its last drive, or a little after.
    if (Pick(rng, 0, 1)) end += Pick(rng, 1, 4096);
    l.extSectors = end - l.extStart;
  } else {
    end = l.parts.back().start + l.parts.back().sectors;
    if (l.other) end = l.otherStart + l.otherSectors;
  }
  // The disk ends with its last partition, or has room behind it.
  l.diskSectors = Pick(rng, 0, 2) == 0 ? end : end + Pick(rng, 1, 16384);
  std::uint64_t used = 2048;
  for (const Fs& f : l.parts) used += f.sectors * (f.fill + 10) / 100 / 4;  // a rough floor
  l.targets = {l.diskSectors, l.diskSectors + (Pick(rng, 0, 2) == 0 ? 1 : Pick(rng, 2048, 65536)),
               std::max<std::uint64_t>(used, l.diskSectors * Pick(rng, 60, 92) / 100)};
  return l;
}

// Long names of FAT and NTFS: letters, digits, spaces inside, a few signs.
std::string NameOf(std::mt19937_64& rng, std::size_t length, const std::string& prefix) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+";
  std::string name = prefix;
  while (name.size() < length) {
    name += kChars[rng() % (sizeof kChars - 1)];
    if (name.size() + 2 < length && rng() % 17 == 0) name += ' ';
  }
  return name.substr(0, length);
}

std::string Content(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  if (rng() % 2) {
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&s[i], &v, std::min<std::size_t>(8, size - i));
    }
  } else {
    std::string line;
    std::size_t i = 0;
    while (i < size) {
      line = "line " + std::to_string(rng() % 100000) + " of a generated file\n";
      const std::size_t n = std::min(line.size(), size - i);
      std::memcpy(&s[i], line.data(), n);
      i += n;
    }
  }
  return s;
}

std::uint64_t FreeBytes(const std::string& at) {
  const auto r = RunProgram({"/usr/bin/mdir", "-i", at, "::"});
  std::smatch m;
  std::string text = r.output;
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  if (std::regex_search(text, m, std::regex("([0-9]+)bytesfree"))) return std::stoull(m[1]);
  ADD_FAILURE() << r.output;
  return 0;
}

// The bytes of a file as mcopy or ntfscat reads it; the exit code in *ok.
std::string ReadBack(const Fs& f, const std::string& at, const std::string& path, bool* ok) {
  const auto r =
      f.bits == 0 ? RunProgram({"/bin/sh", "-c", "exec /usr/bin/ntfscat -f \"$0\" \"$1\" 2>/dev/null", at, path})
                  : RunProgram({"/bin/sh", "-c", "exec /usr/bin/mcopy -n -i \"$0\" \"::$1\" - 2>/dev/null", at, path});
  *ok = r.exitCode == 0;
  return r.output;
}

// Every name of a volume, its folders too, as the tools list them.
std::string Listing(const Fs& f, const std::string& at) {
  if (f.bits == 0) {
    const auto r = RunProgram({"/bin/sh", "-c", "exec /usr/bin/ntfsls -f -R -a \"$0\" 2>/dev/null", at});
    return r.output;
  }
  return RunProgram({"/usr/bin/mdir", "-/", "-b", "-a", "-i", at, "::"}).output;
}

class ImageRoundTrip : public keepline::testing::MachineRootTest, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    disktest::SetDefaultJobUser();
    fs::create_directories(Data("jobs"));
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Root().Under("work"));
    imgcore::SetDiskLogHook([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(m_logLock);
      m_diskLog += "    | " + line + "\n";
    });
  }
  void TearDown() override {
    imgcore::SetDiskLogHook(nullptr);
    MachineRootTest::TearDown();
  }
  // The disk routines' lines since the last call.
  std::string TakeDiskLog() {
    std::lock_guard<std::mutex> hold(m_logLock);
    std::string out;
    out.swap(m_diskLog);
    if (out.size() > 3000) out = "    | ...\n" + out.substr(out.size() - 3000);
    return out;
  }
  std::mutex m_logLock;
  std::string m_diskLog;

  std::string Data(const std::string& relative) { return Root().Under(std::string(kDataFolder) + "/" + relative); }
  std::string Work(const std::string& name) { return Root().Under("work/" + name); }
  std::string Source() { return Root().Under("source.img"); }
  std::string Target() { return Root().Under("target.img"); }

  // mkfs and the fill of one file system at `f.start` of `image`.
  void MakeFs(const std::string& image, Fs& f, std::mt19937_64& rng) {
    if (f.bits == 0) return MakeNtfs(image, f, rng);
    std::vector<std::string> extra = {"-s", std::to_string(f.clusterSectors), "-f", std::to_string(f.fats)};
    disktest::MakeFat(image, f.start, f.sectors, f.bits, "GEN" + std::to_string(f.number), extra);
    const std::string at = image + "@@" + std::to_string(f.start * 512);
    const std::uint64_t cluster = 512ull * f.clusterSectors;
    // Folders grow by a cluster when their long names fill one: room kept
    // for them, which a fill to the last cluster takes up at the end.
    const std::uint64_t slack = cluster * (2 * f.depth + 8) + 16384;
    std::uint64_t budget = FreeBytes(at) * f.fill / 100;
    budget = budget > slack ? budget - slack : 0;
    std::string script = "set -e\n";
    int n = 0;
    auto put = [&](const std::string& path, const std::string& bytes) {
      const std::string local = Work("put" + std::to_string(n++));
      WriteWholeFile(local, bytes);
      script += "/usr/bin/mcopy -i '" + at + "' '" + local + "' '::" + path + "'\n";
      f.files[path] = bytes;
      const std::uint64_t clusters = (bytes.size() + cluster - 1) / cluster;
      budget = budget > clusters * cluster ? budget - clusters * cluster : 0;
    };
    // Folders, `depth` deep, with long names when the layout asks for them.
    std::vector<std::string> folders = {""};
    for (int d = 0; d < f.depth; ++d) {
      const std::string name = f.longNames && d < 3 ? NameOf(rng, Pick(rng, 20, 60), "Dir" + std::to_string(d) + " ")
                                                    : "D" + std::to_string(d);
      folders.push_back(folders.back() + "/" + name);
      script += "/usr/bin/mmd -i '" + at + "' '::" + folders.back() + "'\n";
      budget = budget > cluster ? budget - cluster : 0;
    }
    const int count = static_cast<int>(Pick(rng, 3, 14));
    for (int i = 0; i < count && budget > 0; ++i) {
      const std::string& folder = folders[Pick(rng, 0, folders.size() - 1)];
      std::string name;
      if (f.longNames && i % 3 == 0) {
        // Up to 255 characters, less what the folder leaves of mtools' path.
        const std::size_t room = folder.size() < 200 ? 255 : 60;
        std::size_t length = Pick(rng, 40, room);
        // mtools grows a folder by one cluster for a new name: with 512-byte
        // clusters (16 entries) a name of more than 15 long-name entries
        // finds "No directory slots" where the folder's last cluster is full.
        if (cluster == 512) length = std::min<std::size_t>(length, 15 * 13);
        name = NameOf(rng, length, "F" + std::to_string(i) + " ");
      } else {
        name = "F" + std::to_string(i) + ".BIN";
      }
      std::uint64_t size;
      switch (Pick(rng, 0, 5)) {
        case 0:
          size = 0;
          break;
        case 1:
          size = Pick(rng, 1, 600);
          break;
        case 2:
          size = cluster * Pick(rng, 1, 4) - Pick(rng, 0, 1);
          break;
        default:
          size = Pick(rng, 1, std::max<std::uint64_t>(1, budget / 2));
          break;
      }
      size = std::min(size, budget);
      put(folder + "/" + name, Content(rng, size));
    }
    disktest::Run({"/bin/sh", "-c", script});
    script = "set -e\n";
    if (f.fragmented && FreeBytes(at) > 16 * cluster) {
      // Files of a few clusters, every other one deleted, then one that
      // fills the holes they left.
      std::vector<std::string> made;
      for (int i = 0; i < 8; ++i) {
        const std::string path = "/FRAG" + std::to_string(i) + ".TMP";
        put(path, Content(rng, cluster * Pick(rng, 1, 3)));
        made.push_back(path);
      }
      disktest::Run({"/bin/sh", "-c", script});
      script = "set -e\n";
      for (size_t i = 0; i < made.size(); i += 2) {
        script += "/usr/bin/mdel -i '" + at + "' '::" + made[i] + "'\n";
        f.files.erase(made[i]);
      }
      disktest::Run({"/bin/sh", "-c", script});
      script = "set -e\n";
      const std::uint64_t room = FreeBytes(at);
      put("/FRAGMENT.BIN", Content(rng, std::min<std::uint64_t>(room, cluster * 12 + 100)));
      disktest::Run({"/bin/sh", "-c", script});
      script = "set -e\n";
    }
    if (f.fill == 100) {
      // The last free cluster too. mcopy refuses a file of all the free
      // bytes at times: then a cluster less, and small files after it.
      disktest::Run({"/bin/sh", "-c", script});
      auto tryPut = [&](const std::string& path, std::uint64_t size) {
        const std::string local = Work("last");
        const std::string bytes = Content(rng, size);
        WriteWholeFile(local, bytes);
        // mcopy may end 0 with the file cut short when the folder took the
        // last cluster first: read it back.
        bool ok = false;
        if (RunProgram({"/usr/bin/mcopy", "-i", at, local, "::" + path}).exitCode != 0 ||
            ReadBack(f, at, path, &ok) != bytes || !ok) {
          RunProgram({"/usr/bin/mdel", "-i", at, "::" + path});
          return false;
        }
        f.files[path] = bytes;
        return true;
      };
      std::uint64_t room = FreeBytes(at);
      for (int i = 0; i < 4 && room > 0 && !tryPut("/LAST.BIN", room - std::min<std::uint64_t>(room, i * cluster));
           ++i) {
      }
      for (int i = 0; i < 4 && (room = FreeBytes(at)) > 0; ++i)
        tryPut("/LAST" + std::to_string(i) + ".BIN", std::min(room, cluster));
      f.full = FreeBytes(at) == 0;
    }
  }

  void MakeNtfs(const std::string& image, Fs& f, std::mt19937_64& rng) {
    const std::string part = Work("ntfs.part");
    disktest::MakeSparseFile(part, f.sectors * 512);
    disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", std::to_string(f.clusterSectors * 512), "-p",
                   std::to_string(f.start), "-H", "255", "-S", "63", "-L", "GEN" + std::to_string(f.number), part});
    const std::uint64_t cluster = 512ull * f.clusterSectors;
    const std::string info = disktest::Run({"/usr/bin/ntfsinfo", "-m", part});
    std::smatch m;
    std::uint64_t freeClusters = 0;
    if (std::regex_search(info, m, std::regex("Free Clusters: ([0-9]+)"))) freeClusters = std::stoull(m[1]);
    // The MFT grows with every record: keep room for it.
    std::uint64_t budget = freeClusters * cluster * f.fill / 100 * 8 / 10;
    std::string script = "set -e\n";
    int n = 0;
    auto put = [&](const std::string& path, const std::string& bytes) {
      const std::string local = Work("nput" + std::to_string(n++));
      WriteWholeFile(local, bytes);
      script += "/usr/sbin/ntfscp '" + part + "' '" + local + "' '" + path + "' 2>/dev/null\n";
      f.files[path] = bytes;
      const std::uint64_t used = (bytes.size() + cluster - 1) / cluster * cluster;
      budget = budget > used ? budget - used : 0;
    };
    const int count = static_cast<int>(Pick(rng, 3, 12));
    std::vector<std::string> names;
    for (int i = 0; i < count && budget > 0; ++i) {
      const std::string name = f.longNames && i % 3 == 0
                                   ? NameOf(rng, Pick(rng, 40, 255), "f" + std::to_string(i) + " ")
                                   : "f" + std::to_string(i) + ".bin";
      std::uint64_t size;
      switch (Pick(rng, 0, 4)) {
        case 0:
          size = Pick(rng, 0, 500);
          break;  // resident in its record
        case 1:
          size = cluster * Pick(rng, 1, 4);
          break;
        default:
          size = Pick(rng, 1, std::max<std::uint64_t>(1, budget / 2));
          break;
      }
      size = std::min(size, budget);
      put("/" + name, Content(rng, size));
      names.push_back("/" + name);
    }
    if (f.fragmented && names.size() > 1 && budget > 4 * cluster) {
      // The first file grows behind the others: a second run.
      const std::string& first = names.front();
      const std::uint64_t size = f.files[first].size();
      script += "/usr/bin/ntfsfallocate -l " + std::to_string(2 * cluster) + " -o " +
                std::to_string((size + cluster - 1) / cluster * cluster) + " '" + part + "' '" + first + "'\n";
    }
    disktest::Run({"/bin/sh", "-c", script});
    disktest::Run({"/usr/bin/dd", "if=" + part, "of=" + image, "bs=1M", "oflag=seek_bytes",
                   "seek=" + std::to_string(f.start * 512), "conv=notrunc,sparse", "status=none"});
    fs::remove(part);
  }

  // The source of the layout, its files as the tools read them back.
  void MakeSource(Layout& l) {
    std::mt19937_64 rng(l.seed ^ 0x5eedf11e);
    disktest::MakeSparseFile(Source(), l.diskSectors * 512);
    if (l.wholeDisk) {
      std::ostringstream table;
      table << "label: dos\nlabel-id: 0x" << std::hex << (0x10000000u | (l.seed & 0xffffff)) << std::dec << "\n";
      for (const Fs& f : l.parts)
        if (!f.logical)
          table << "start=" << f.start << ", size=" << f.sectors << ", type=" << std::hex << f.type << std::dec << "\n";
      if (l.other) table << "start=" << l.otherStart << ", size=" << l.otherSectors << ", type=83\n";
      if (l.extSectors) {
        table << "start=" << l.extStart << ", size=" << l.extSectors << ", type=5\n";
        for (const Fs& f : l.parts)
          if (f.logical)
            table << "start=" << f.start << ", size=" << f.sectors << ", type=" << std::hex << f.type << std::dec
                  << "\n";
      }
      disktest::Sfdisk(Source(), table.str());
      if (l.other) disktest::WriteRange(Source(), l.otherStart * 512, Content(rng, l.otherSectors * 512));
    }
    char letter = 'D';
    for (Fs& f : l.parts) {
      f.letter = letter++;
      MakeFs(Source(), f, rng);
      // The truth is what the tools read back; what the fill wrote must be it.
      const std::string at = FsAt(f, Source());
      for (auto& [path, content] : f.files) {
        bool ok = false;
        const std::string read = ReadBack(f, at, path, &ok);
        EXPECT_TRUE(ok) << "the source's " << path;
        if (read != content && f.bits != 0) ADD_FAILURE() << "the source's " << path << " reads back otherwise";
        content = read;
      }
      f.files[""] = Listing(f, at);  // the listing, kept with the files
    }
  }

  // Where the tools find a file system of `image`.
  std::string FsAt(const Fs& f, const std::string& image) {
    if (f.bits != 0) return image + "@@" + std::to_string(f.start * 512);
    if (f.start == 0) return image;
    const std::string part = Work("src-ntfs-" + std::to_string(f.number) + ".part");
    if (!fs::exists(part)) {
      disktest::Run({"/usr/bin/dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(f.start),
                     "count=" + std::to_string(f.sectors), "conv=sparse", "status=none"});
    }
    return part;
  }

  std::string ReportOf(const std::string& folder) {
    std::string text;
    if (!fs::exists(folder)) return text;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().string().ends_with("_report.txt"))
        text += disktest::Utf16FileText(ReadWholeFile(entry.path().string()));
    if (text.empty())
      for (const auto& entry : fs::directory_iterator(folder))
        return disktest::Utf16FileText(ReadWholeFile(entry.path().string()));
    return text;
  }

  // The report's lines of note: its codes.
  static std::string Codes(const std::string& report) {
    std::istringstream in(report);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("KPL0") != std::string::npos && line.find("KPL040") == std::string::npos) continue;
      if (line.find("KPL") != std::string::npos || line.find("left out") != std::string::npos)
        out += "    " + line + "\n";
    }
    return out;
  }

  JobCommandWord m_word{0};
  CLogLock m_lock;
  JobRunControl m_context;

  void BackUp(const Layout& l) {
    m_context.commandWord = &m_word;
    m_context.logLock = &m_lock;
    const std::string attributes = " compression=\"" + std::string(l.compression ? "1" : "0") + "\" span_size=\"" +
                                   std::to_string(l.spanMiB) + "\"";
    if (l.wholeDisk) {
      std::string ini = "[drives]\nC=c\nV=var/lib\n";
      for (const Fs& f : l.parts)
        ini += std::string(1, f.letter) + "=;disk=0;partition=" + std::to_string(f.number) + "\n";
      Root().WritePlatformIni(ini + "[disks]\n0=" + Source() + "\n");
      WriteWholeFile(Data("jobs/1.bjf"),
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Disk\" major_type=\"image\" "
                     "minor_type=\"completed_backup\"" +
                         attributes +
                         " verification=\"0\"><source><host name=\"local\">"
                         "<filesystem><node hd_number=\"0\"/></filesystem></host></source><destination media=\"\">"
                         "<path value=\"C:\\sets\\Disk.QPS\"/></destination></job_def>\n");
      CFerrow32Doc doc;
      int result = -2;
      ASSERT_EQ(imgcore::RunDiskBackupJob(doc, &m_context, 1, &result), 0);
      ASSERT_EQ(result, 0) << Codes(ReportOf(Data("Reports/Backup/Image/Disk_1_report")));
    } else {
      Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nF=;image=" + Source() + "\n");
      WriteWholeFile(Data("jobs/1.bjf"),
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Vol\" major_type=\"image\"" +
                         attributes +
                         "><destination><path value=\"C:\\sets\\vol.qpf\"/></destination>"
                         "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source>"
                         "</job_def>\n");
      CFerrow32Doc doc;
      doc.AttachJobContext(&m_context, 1);
      const int result = imgcore::RunImageBackupJob(doc, 1);
      ASSERT_EQ(result, 0) << Codes(ReportOf(Data("Reports/Backup/Image/Vol_1_report")));
      ASSERT_TRUE(fs::exists(Root().OnC("sets/vol_f.QPF")));
    }
  }

  // Restores onto a target of `sectors`; the report.
  std::string Restore(const Layout& l, int id, std::uint64_t sectors, int format) {
    disktest::MakeSparseFile(Target(), sectors * 512);
    // A target formatted otherwise, where the tools can.
    if (format == 16) {
      RunProgram({"/usr/sbin/mkfs.fat", "-F", "16", Target()});
    } else if (format == 1) {
      RunProgram({"/usr/sbin/mkntfs", "-Q", "-F", "-q", Target()});
    }
    fs::remove(Work("before.img"));
    disktest::Run({"/bin/cp", "--sparse=always", Target(), Work("before.img")});
    const std::string name = "Back" + std::to_string(id);
    if (l.wholeDisk) {
      Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + Source() + "\n1=" + Target() + "\n");
      WriteWholeFile(Data("jobs/" + std::to_string(id) + ".bjf"),
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) + "\" name=\"" +
                         name +
                         "\" major_type=\"image\" minor_type=\"restore\"><source><host name=\"local\"><filesystem>"
                         "<node path=\"C:\\sets\\Disk.QPS\"/></filesystem></host></source><destination>"
                         "<path hd_number=\"1\"/></destination></job_def>\n");
      CFerrow32Doc doc;
      doc.AttachJobContext(&m_context, static_cast<DWORD>(id));
      EXPECT_EQ(imgcore::RunWholeDiskRestoreJob(doc, static_cast<DWORD>(id)), 0);
    } else {
      Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nF=;image=" + Source() + "\nG=;image=" + Target() + "\n");
      WriteWholeFile(Data("jobs/" + std::to_string(id) + ".bjf"),
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) + "\" name=\"" +
                         name +
                         "\" major_type=\"image\" minor_type=\"restore\"><source><host><filesystem>"
                         "<node path=\"C:\\sets\\vol_f.QPF\"/></filesystem></host></source>"
                         "<destination><path value=\"G:\\\"/></destination></job_def>");
      CFerrow32Doc doc;
      doc.AttachJobContext(&m_context, static_cast<DWORD>(id));
      imgcore::RunImageRestoreJob(doc, static_cast<DWORD>(id));
    }
    return ReportOf(Data("Reports/Restore/Image/" + name + "_" + std::to_string(id) + "_report"));
  }

  // What is wrong with a file system of the target against its source:
  // empty when it is clean and every file equal; `partial` allows files
  // that are not there (an ended restore) but never one that differs.
  std::string CheckFs(const Fs& f, const std::string& part, bool partial) {
    std::string wrong;
    const auto check =
        f.bits == 0 ? RunProgram({"/usr/bin/ntfsfix", "-n", part}) : RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    if (check.exitCode != 0)
      wrong +=
          "    " + std::string(f.bits == 0 ? "ntfsfix" : "fsck.fat") + " -n: " + check.output.substr(0, 600) + "\n";
    int missing = 0;
    for (const auto& [path, content] : f.files) {
      if (path.empty()) continue;
      bool ok = false;
      const std::string read = ReadBack(f, part, path, &ok);
      if (!ok) {
        ++missing;
        if (!partial) wrong += "    missing: " + path + "\n";
      } else if (read != content) {
        wrong += "    differs: " + path + " (" + std::to_string(read.size()) + " bytes, source " +
                 std::to_string(content.size()) + ")\n";
      }
    }
    if (!partial && missing == 0) {
      const std::string listing = Listing(f, part);
      if (listing != f.files.at(""))
        wrong += "    listing differs:\n" + listing.substr(0, 2000) + "\n    source's:\n" +
                 f.files.at("").substr(0, 2000) + "\n";
    }
    return wrong;
  }

  struct Entry {
    std::uint64_t start, size;
    std::string type;
  };
  static std::vector<Entry> Table(const std::string& image) {
    std::vector<Entry> out;
    const auto r = RunProgram({"/usr/sbin/sfdisk", "-J", image});
    const std::regex object("\\{[^{}]*\"node\"[^{}]*\\}");
    auto value = [](const std::string& text, const std::string& key) {
      std::smatch m;
      std::regex_search(text, m, std::regex("\"" + key + "\":\\s*\"?([0-9a-fx]+)"));
      return m.size() > 1 ? m[1].str() : std::string("0");
    };
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), object); it != std::sregex_iterator(); ++it) {
      const std::string text = it->str();
      out.push_back({std::stoull(value(text, "start")), std::stoull(value(text, "size")), value(text, "type")});
    }
    return out;
  }

  bool TargetUnchanged() { return RunProgram({"/usr/bin/cmp", "-s", Target(), Work("before.img")}).exitCode == 0; }

  // The cluster size and data cluster count a FAT boot sector at the start
  // of `image` gives; {0, 0} when it is none.
  static std::pair<std::uint64_t, std::uint64_t> FatClusters(const std::string& image) {
    const std::string b = disktest::ReadRange(image, 0, 512);
    auto le = [&](int at, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
      return v;
    };
    const std::uint64_t bytes = le(11, 2), spc = le(13, 1), reserved = le(14, 2), fats = le(16, 1);
    const std::uint64_t rootSectors = (le(17, 2) * 32 + bytes - 1) / (bytes ? bytes : 1);
    const std::uint64_t fatSectors = le(22, 2) ? le(22, 2) : le(36, 4);
    const std::uint64_t total = le(19, 2) ? le(19, 2) : le(32, 4);
    const std::uint64_t meta = reserved + fats * fatSectors + rootSectors;
    if (bytes != 512 || spc == 0 || fats == 0 || total <= meta) return {0, 0};
    return {spc * bytes, (total - meta) / spc};
  }

  // The target after one restore: empty when the run passes.
  std::string Judge(const Layout& l, const std::string& report, bool sameSize, int format) {
    const bool success = report.find("KPL040") != std::string::npos;
    std::string wrong;
    // The image was just made and checked: it is sound.
    if (report.find("damaged") != std::string::npos) wrong += "    a sound image was called damaged\n";
    // A target of the source's own size takes any sound image, but for one
    // formatted already with the image's file system and cluster size: that
    // format is kept, and when it has fewer clusters than the source (two
    // FATs where the source has one) "Not enough space!" before anything is
    // written is the answer.
    bool keptTooSmall = false;
    if (sameSize && !success && !l.wholeDisk && format != 0 && report.find("KPL101") != std::string::npos) {
      const auto kept = FatClusters(Work("before.img")), source = FatClusters(Source());
      keptTooSmall = kept.first != 0 && kept.first == source.first && kept.second < source.second;
    }
    if (sameSize && !success && !keptTooSmall) wrong += "    a target of the source's own size was refused\n";
    if (!success && TargetUnchanged()) return wrong;
    std::string left;
    if (!l.wholeDisk) {
      left = CheckFs(l.parts[0], Target(), !success);
    } else {
      const auto source = Table(Source()), target = Table(Target());
      if (success) {
        bool same = source.size() == target.size();
        for (size_t i = 0; same && i < source.size(); ++i) same = source[i].type == target[i].type;
        if (!same) left += "    the table's entries differ from the source's\n";
      }
      // Each file system by its place among the data partitions.
      std::vector<Entry> data;
      for (const Entry& e : target)
        if (e.type != "5" && e.type != "f" && e.type != "85") data.push_back(e);
      std::vector<const Fs*> order;
      for (const Fs& f : l.parts)
        if (!f.logical) order.push_back(&f);
      if (l.other) order.push_back(nullptr);
      for (const Fs& f : l.parts)
        if (f.logical) order.push_back(&f);
      if (data.size() != order.size()) {
        left += "    the target's table holds " + std::to_string(data.size()) + " data partitions, the source " +
                std::to_string(order.size()) + "\n";
      } else {
        for (size_t i = 0; i < order.size(); ++i) {
          if (!order[i]) continue;
          const Fs& f = *order[i];
          const std::string part = Work("restored.part");
          fs::remove(part);
          disktest::Run({"/usr/bin/dd", "if=" + Target(), "of=" + part, "bs=512",
                         "skip=" + std::to_string(data[i].start), "count=" + std::to_string(data[i].size),
                         "conv=sparse", "status=none"});
          const std::string w = CheckFs(f, part, !success);
          if (!w.empty())
            left += "  p" + std::to_string(f.number) + " " + f.Name() + " at " + std::to_string(data[i].start) + " (" +
                    std::to_string(data[i].size) + " sectors):\n" + w;
        }
      }
    }
    if (!left.empty() && !success) left = "  the job ended with an error, and the target was left so:\n" + left;
    return wrong + left;
  }
};

TEST_P(ImageRoundTrip, EveryRestoreBringsEachFileBackOrEndsWithAnErrorThatLosesNothingSilently) {
  Layout l = Draw(GetParam());
  // To tell which dimension a failure needs: the seed's layout with
  // another span or compression.
  if (const char* span = std::getenv("KEEPLINE_ROUNDTRIP_SPAN")) l.spanMiB = std::atoi(span);
  if (const char* lz = std::getenv("KEEPLINE_ROUNDTRIP_LZ")) l.compression = std::atoi(lz) != 0;
  if (std::getenv("KEEPLINE_ROUNDTRIP_LIST")) {
    std::printf("%s\n", l.Describe().c_str());
    GTEST_SKIP() << "layout listed only";
  }
  MakeSource(l);
  std::printf("%s\n", l.Describe().c_str());
  ASSERT_FALSE(HasFailure()) << l.Describe();
  BackUp(l);
  ASSERT_FALSE(HasFailure()) << l.Describe();
  static const char* const kWhat[] = {"the same size", "a larger size", "a smaller size"};
  std::string failures;
  for (size_t i = 0; i < l.targets.size(); ++i) {
    const int format = l.targetFormat.empty() ? 0 : l.targetFormat[i];
    TakeDiskLog();
    const std::string report = Restore(l, static_cast<int>(10 + i), l.targets[i], format);
    const std::string diskLog = TakeDiskLog();
    const std::string wrong = Judge(l, report, i == 0, format);
    const bool success = report.find("KPL040") != std::string::npos;
    std::printf("seed %llu onto %s (%llu sectors): %s\n%s", static_cast<unsigned long long>(l.seed), kWhat[i],
                static_cast<unsigned long long>(l.targets[i]), success ? "KPL040" : "error", Codes(report).c_str());
    if (!wrong.empty())
      failures += "onto " + std::string(kWhat[i]) + " (" + std::to_string(l.targets[i]) + " sectors), " +
                  (success ? "KPL040" : "an error") + ":\n" + Codes(report) + wrong + diskLog;
  }
  EXPECT_EQ(failures, "") << l.Describe() << "\nreplay: KEEPLINE_ROUNDTRIP_SEEDS=" << l.seed
                          << " imgcore_image_roundtrip_tests";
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
  return {30, 233, 262, 266, 284, 304, 328, 333, 388};
}

INSTANTIATE_TEST_SUITE_P(Seeds, ImageRoundTrip, ::testing::ValuesIn(Seeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
