// node_bench <scratch folder> [folders] [files per folder] [runs]
// Makes a tree (1,000 folders of 100 files by default) unless it is there,
// then measures on a warm cache, `runs` times (3 by default) each, in turns:
// find <tree> -printf '%p %s %T@\n' (to /dev/null), building the node tree
// from disk (UTF-16 build), storing it as an archive, loading it back; then
// the memory the tree takes per node and the path-table order (sort mode 2)
// of 10,000 folders. The best run of each is the figure (the machine is
// shared), every run is shown beside it.
#include "filenode/FileNode.h"
#include "filenode/tools/FolderTree.h"
#include "platform/archive/ArchiveFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace filenode;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long MinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::u16string ToWindowsPathOrEmpty(const std::string& linuxPath) {
  char resolved[4096];
  if (!realpath(linuxPath.c_str(), resolved)) return std::u16string();
  auto w = platform::ToWindowsPath(resolved);
  return w ? w->str() : std::u16string();
}

double RunFind(const std::string& tree) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("find", "find", tree.c_str(), "-printf", "%p %s %T@\n", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return Seconds(start);
}

void MakeTree(const std::string& tree, int folders, int files) {
  if (fs::exists(tree + "/.complete")) return;
  fs::remove_all(tree);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = tree + "/group" + std::to_string(d / 100) + "/folder" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) {
      std::ofstream(dir + "/file" + std::to_string(f) + ".dat") << std::string(static_cast<size_t>(f % 7), 'x');
    }
  }
  std::ofstream(tree + "/.complete") << "";
}

// The same walk through the find functions alone, without nodes: the
// share of the build that the file layer takes.
double WalkOnly(const std::string& tree) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::u16string> pending{ToWindowsPathOrEmpty(tree)};
  WIN32_FIND_DATAW fd;
  size_t entries = 0;
  while (!pending.empty()) {
    std::u16string folder = pending.back();
    pending.pop_back();
    platform::FindHandle h = platform::FindFirstFileW((folder + u"\\*").c_str(), &fd);
    if (!h) continue;
    do {
      std::u16string name = fd.cFileName;
      if (name == u"." || name == u"..") continue;
      ++entries;
      if (fd.dwFileAttributes & 0x10) pending.push_back(folder + u"\\" + name);
    } while (platform::FindNextFileW(h, &fd));
  }
  (void)entries;
  return Seconds(start);
}

// 10,000 folders: 100 under the root, 100 under each, handed to the list in
// the order a walk of the tree meets them, then in a shuffled order.
void PathTableOrder() {
  CFileNodeT<char16_t> root;
  root.SetFileName(u"CDROOT");
  root.SetFileAttributes(0x10);
  std::vector<CFileNodeT<char16_t>*> walk;
  for (int a = 0; a < 100; ++a) {
    auto* top = new CFileNodeT<char16_t>;
    top->SetFileName(CString(platform::FromUtf8("T" + std::to_string(1000 + a))));
    top->SetFileAttributes(0x10);
    root.AddChild(top);
    walk.push_back(top);
    for (int b = 0; b < 99; ++b) {
      auto* sub = new CFileNodeT<char16_t>;
      sub->SetFileName(CString(platform::FromUtf8("S" + std::to_string(1000 + b))));
      sub->SetFileAttributes(0x10);
      top->AddChild(sub);
      walk.push_back(sub);
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<CFileNodeT<char16_t>*> order = walk;
    if (pass == 1) {
      // Parents still come before their children, siblings shuffled.
      std::mt19937 random(7);
      std::vector<CFileNodeT<char16_t>*> tops, subs;
      for (auto* n : order) (n->GetLevelNumber() == 2 ? tops : subs).push_back(n);
      std::shuffle(tops.begin(), tops.end(), random);
      std::shuffle(subs.begin(), subs.end(), random);
      order = tops;
      order.insert(order.end(), subs.begin(), subs.end());
    }
    CFileNodeListT<char16_t> list;
    auto start = std::chrono::steady_clock::now();
    list.InsertNode(&root, kSortPathTable, 1);
    for (auto* n : order) list.InsertNode(n, kSortPathTable, 1);
    std::printf("path-table order of %zu folders (%s): %.3f s\n", order.size() + 1,
                pass == 0 ? "walk order" : "shuffled", Seconds(start));
    list.RemoveAll();
  }
  root.FreeChildren();
}

// The best and every figure of a measure taken `runs` times.
struct Runs {
  std::vector<double> seconds;
  double Best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  std::string All() const {
    std::string out;
    for (double s : seconds) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.3f", out.empty() ? "" : " ", s);
      out += b;
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: node_bench <scratch folder> [folders] [files per folder] [runs]\n");
    return 2;
  }
  const std::string scratch = argv[1];
  const int folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int files = argc > 3 ? std::atoi(argv[3]) : 100;
  const int runs = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  const std::string tree = scratch + "/tree";
  const std::string archive = scratch + "/tree.arc";
  MakeTree(tree, folders, files);
  RunFind(tree);  // warm the cache
  std::string reason;

  // find and the build take turns, so that both meet the same load.
  Runs find, build, walk, store, serialise, load, parse;
  unsigned long long nodes = 0;
  double perNode = 0;
  long buildFaults = 0, storeFaults = 0;  // first run: fresh memory, as a process meets it
  size_t archiveBytes = 0;
  for (int run = 0; run < runs; ++run) {
    find.seconds.push_back(RunFind(tree));

    const long rssBefore = RssKiB();
    const long faultsBefore = MinorFaults();
    auto start = std::chrono::steady_clock::now();
    auto root = BuildFolderTree<char16_t>(tree, &reason);
    build.seconds.push_back(Seconds(start));
    if (run == 0) buildFaults = MinorFaults() - faultsBefore;
    if (!root) {
      std::fprintf(stderr, "node_bench: %s\n", reason.c_str());
      return 1;
    }
    nodes = root->GetTotalFiles() + root->GetTotalDirs() + 1;
    if (run == 0) perNode = (RssKiB() - rssBefore) * 1024.0 / static_cast<double>(nodes);
    walk.seconds.push_back(WalkOnly(tree));

    const long storeFaultsBefore = MinorFaults();
    start = std::chrono::steady_clock::now();
    CFileNodeListExT<char16_t> list;
    list.AddTail(root.get());
    {
      CArchive ar;
      list.Serialize(ar);
      serialise.seconds.push_back(Seconds(start));
      if (run == 0) storeFaults = MinorFaults() - storeFaultsBefore;
      if (platform::StoreArchiveFile(archive, ar, &reason) != ERROR_SUCCESS) {
        std::fprintf(stderr, "node_bench: %s\n", reason.c_str());
        return 1;
      }
      archiveBytes = ar.StoredSize();
    }
    store.seconds.push_back(Seconds(start));
    list.RemoveAll();
    root->FreeChildren();
    root.reset();

    start = std::chrono::steady_clock::now();
    std::string bytes;
    CFileNodeListExT<char16_t> back;
    if (platform::LoadArchiveFile(archive, &bytes, &reason) != ERROR_SUCCESS) {
      std::fprintf(stderr, "node_bench: %s\n", reason.c_str());
      return 1;
    }
    {
      CArchive in(bytes, &NodeClassTable<char16_t>());
      back.Serialize(in);
    }
    load.seconds.push_back(Seconds(start));
    back.FreeSubtrees();
    // The same load from bytes already in memory.
    start = std::chrono::steady_clock::now();
    {
      CFileNodeListExT<char16_t> again;
      CArchive in(bytes, &NodeClassTable<char16_t>());
      again.Serialize(in);
      parse.seconds.push_back(Seconds(start));
      again.FreeSubtrees();
    }
  }

  std::printf("tree: %llu nodes in %s; %d runs, best first, then every run\n", nodes, tree.c_str(), runs);
  std::printf("find -printf:     %.3f s (%s)\n", find.Best(), find.All().c_str());
  std::printf("build from disk:  %.3f s (%.2fx find) (%s)\n", build.Best(), build.Best() / find.Best(),
              build.All().c_str());
  std::printf("  of which the find functions alone take %.3f s (%.2fx find) (%s)\n", walk.Best(),
              walk.Best() / find.Best(), walk.All().c_str());
  std::printf("store:            %.3f s (%zu bytes) (%s)\n", store.Best(), archiveBytes, store.All().c_str());
  std::printf("  of which making the bytes %.3f s (%s), the rest writing and flushing\n", serialise.Best(),
              serialise.All().c_str());
  std::printf("load:             %.3f s (%s)\n", load.Best(), load.All().c_str());
  std::printf("  of which reading the bytes into nodes %.3f s (%s)\n", parse.Best(), parse.All().c_str());
  std::printf("memory per node:  %.0f bytes (resident growth while the first tree is held)\n", perNode);
  std::printf("page faults in the first run: %ld building the tree, %ld making the archive's bytes\n", buildFaults,
              storeFaults);
  PathTableOrder();
  return 0;
}
