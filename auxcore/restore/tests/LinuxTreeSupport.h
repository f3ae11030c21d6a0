// Linux trees for the tests of every file job: the whole tree a Linux
// user keeps (names of every case, links of every kind, hard links, holes,
// a FIFO, a name that is not UTF-8) and an independent walk of what a tree
// holds, compared with the copy `rsync -aHS --numeric-ids` makes of it.
#pragma once

#include "testing/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace linuxtree_test {

// Read in blocks: a character at a time through the stream's iterators is
// slow in test code built without optimisation, and the trees are large.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<size_t>(in.gcount()));
  return bytes;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string NoiseBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// What an independent walk sees of one item: kind, mode, owner, size, write
// time, a link's text, a file's bytes and data ranges, whether it has holes.
struct Seen {
  std::string kind;
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  long long size = 0;
  long long mtime = 0;
  std::string text;  // link text, file bytes (small files), or device numbers
  std::string ranges;
  bool holes = false;
  std::string group;  // the other names of its hard-link group, relative
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.kind << " " << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid << " " << s.size
             << " t" << s.mtime << " [" << s.text.substr(0, 40) << "] " << s.ranges << (s.holes ? " holes" : "")
             << " {" << s.group << "}";
}

inline std::string DataRanges(const std::string& path, long long size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  std::string out;
  off_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    out += std::to_string(data) + "-" + std::to_string(hole) + ",";
    at = hole;
  }
  ::close(fd);
  return out;
}

inline std::map<std::string, Seen> Walk(const std::string& top, bool withTimes = true) {
  std::map<std::string, Seen> seen;
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> groups;
  // Listed by hand, lstat only: a looping link must not stop the walk.
  std::vector<std::string> pending = {""};
  std::vector<std::string> all;
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    DIR* dir = ::opendir((top + "/" + rel).c_str());
    EXPECT_NE(dir, nullptr) << rel;
    if (!dir) continue;
    while (dirent* ent = ::readdir(dir)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      all.push_back(child);
      struct stat st {};
      if (::lstat((top + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending.push_back(child);
    }
    ::closedir(dir);
  }
  for (const std::string& rel : all) {
    const std::string path = top + "/" + rel;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    Seen s;
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mtime = withTimes && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) ? st.st_mtime : 0;
    if (S_ISLNK(st.st_mode)) {
      s.kind = "link";
      s.mode = 0;
      char buffer[PATH_MAX + 1];
      const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
      s.text.assign(buffer, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      s.kind = "dir";
    } else if (S_ISREG(st.st_mode)) {
      s.kind = "file";
      s.size = st.st_size;
      if (st.st_size < (1 << 20)) s.text = ReadBytes(path);
      s.ranges = DataRanges(path, st.st_size);
      s.holes = static_cast<long long>(st.st_blocks) * 512 < st.st_size;
      if (st.st_nlink > 1) groups[{st.st_dev, st.st_ino}].insert(rel);
    } else if (S_ISFIFO(st.st_mode)) {
      s.kind = "fifo";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      s.kind = S_ISCHR(st.st_mode) ? "chr" : "blk";
      s.text = std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    } else {
      s.kind = "other";
    }
    seen[rel] = s;
  }
  for (const auto& [key, names] : groups) {
    std::string all;
    for (const auto& n : names) all += n + ";";
    for (const auto& n : names) seen[n].group = all;
  }
  return seen;
}

inline void ExpectSameAs(const std::map<std::string, Seen>& expected, const std::map<std::string, Seen>& got) {
  for (const auto& [rel, s] : expected) {
    auto it = got.find(rel);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << rel << " " << s;
      continue;
    }
    EXPECT_EQ(it->second, s) << rel;
  }
  for (const auto& [rel, s] : got) {
    if (!expected.count(rel)) ADD_FAILURE() << "extra: " << rel << " " << s;
  }
}

// The copy rsync makes of `source`, the reference of what a restore gives.
inline std::string RsyncCopy(const std::string& source, const std::string& copy) {
  const auto r = keepline::testing::RunProgram({"/usr/bin/rsync", "-aHS", "--numeric-ids", source + "/", copy + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return copy;
}

// rsync finds nothing to change between the source and the restored tree.
inline void ExpectRsyncClean(const std::string& source, const std::string& restored) {
  const auto r =
      keepline::testing::RunProgram({"/usr/bin/rsync", "-aHS", "--numeric-ids", "--dry-run", "--itemize-changes", source + "/", restored + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string changes;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Folders' times follow their last change: what rsync would set again.
    if (line.rfind(".d..t", 0) == 0) continue;
    if (!line.empty()) changes += line + "\n";
  }
  EXPECT_EQ(changes, "");
}

// The whole tree of the issue under `src`: names of every case, relative
// and absolute links to files and folders, a dangling link, one to
// /etc/passwd, a loop, a hard-link group of three across two folders and
// one with a name outside `src`, a 1 GiB file of three data ranges, a file
// that is one hole, a FIFO, a name that is not UTF-8 and a link to it.
inline void MakeLinuxTree(const std::string& src, const std::string& outside) {
  WriteBytes(src + "/case/X.h", "upper");
  WriteBytes(src + "/case/x.h", "lower-longer");
  WriteBytes(src + "/case/X.H", "both upper");
  WriteBytes(src + "/case/Dir/in.txt", "Dir's");
  WriteBytes(src + "/case/dir/in.txt", "dir's");
  WriteBytes(src + "/data/file.txt", "the file\n");
  WriteBytes(src + "/caf\xE9.txt", "latin-1 name\n");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"rel-file", "data/file.txt"}, {"rel-folder", "data"},       {"abs-file", src + "/data/file.txt"},
      {"abs-folder", src + "/data"}, {"dangling", "no/such/thing"}, {"passwd", "/etc/passwd"},
      {"loop", "loop"},              {"to-cafe", "caf\xE9.txt"},
  };
  for (const auto& [name, text] : links) ASSERT_EQ(::symlink(text.c_str(), (src + "/" + name).c_str()), 0) << name;
  WriteBytes(src + "/hard/a/one.bin", NoiseBytes(200000, 21));
  std::filesystem::create_directories(src + "/hard/b");
  ASSERT_EQ(::link((src + "/hard/a/one.bin").c_str(), (src + "/hard/a/two.bin").c_str()), 0);
  ASSERT_EQ(::link((src + "/hard/a/one.bin").c_str(), (src + "/hard/b/three.bin").c_str()), 0);
  WriteBytes(src + "/hard/b/shared.txt", "one name outside the selection");
  ASSERT_EQ(::link((src + "/hard/b/shared.txt").c_str(), outside.c_str()), 0);
  auto sparse = [&](const std::string& name, long long size, const std::vector<std::pair<long long, std::string>>& data) {
    const int fd = ::open((src + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : data)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  const long long gib = 1ll << 30;
  sparse("big.img", gib, {{0, NoiseBytes(8192, 22)}, {300ll << 20, NoiseBytes(65536, 23)}, {gib - 4096, NoiseBytes(4096, 24)}});
  sparse("hole.img", 64ll << 20, {});
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0640), 0);
}

}  // namespace linuxtree_test
