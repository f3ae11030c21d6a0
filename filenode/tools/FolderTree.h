// Builds a tree of CFileNodeEx1 nodes from a Linux folder through the file
// layer's find functions: the root is named after the folder's last
// component, children join through AddChild (name order with the duplicate
// check). Shared by KeeplineNodeArchive and the node benchmark.
#pragma once

#include "filenode/FileNode.h"
#include "platform/core/Errors.h"
#include "platform/files/FindFile.h"
#include "platform/paths/PathMap.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace filenode {

template <class Ch>
platform::FindHandle FindFirst(const std::basic_string<Ch>& pattern, FindDataOf<Ch>* fd) {
  if constexpr (sizeof(Ch) == 1) return platform::FindFirstFileA(pattern.c_str(), fd);
  else return platform::FindFirstFileW(pattern.c_str(), fd);
}

template <class Ch>
BOOL FindNext(platform::FindHandle& h, FindDataOf<Ch>* fd) {
  if constexpr (sizeof(Ch) == 1) return platform::FindNextFileA(h, fd);
  else return platform::FindNextFileW(h, fd);
}

// How many threads list folders at once: the processors this process may
// run on, at most kMaxListers (past that the walk waits on the disk and on
// the kernel's directory locks, not on the processors).
inline unsigned ListerCount() {
  constexpr unsigned kMaxListers = 4;
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  return std::clamp(cpus, 1u, kMaxListers);
}

// The tree, or null with the reason; `leftOut` hears of each entry that
// could not join its folder, one call at a time. Names that differ from a
// sibling's only in case join beside it.
//
// Folders are listed by several threads at once, each folder wholly by one
// of them: a folder's children join only its own node, so no node is
// touched by two threads, and AddChild's name order makes the tree the same
// whatever order the folders are listed in.
template <class Ch>
std::unique_ptr<CFileNodeEx1T<Ch>> BuildFolderTree(
    const std::string& folder, std::string* reason,
    const std::function<void(const std::string& path, const std::string& kept)>& leftOut = {},
    unsigned listers = 0) {
  using Node = CFileNodeEx1T<Ch>;
  std::string linuxFolder = folder;
  while (linuxFolder.size() > 1 && linuxFolder.back() == '/') linuxFolder.pop_back();
  char resolved[PATH_MAX];
  if (!realpath(linuxFolder.c_str(), resolved)) {
    *reason = "cannot open the folder " + folder + ": " + std::strerror(errno);
    return nullptr;
  }
  linuxFolder = resolved;
  auto windows = platform::ToWindowsPath(linuxFolder);
  if (!windows) {
    *reason = "the folder " + folder + " lies on no drive of the drive table";
    return nullptr;
  }
  const std::string last = linuxFolder.substr(linuxFolder.rfind('/') + 1);
  const std::basic_string<Ch> rootPath = FromWide<Ch>(windows->str());

  auto root = std::make_unique<Node>();
  root->SetFileName(FromWide<Ch>(platform::FileNameFromBytes(last)).c_str());
  root->SetSourceFileName(rootPath.c_str());
  root->SetFileAttributes(0x10);
  struct Pending {
    CFileNodeT<Ch>* node;
    std::basic_string<Ch> path;
  };

  // The folders still to list; a lister that finds none waits until the
  // others have finished theirs, since those may yet bring new ones.
  std::mutex mutex;
  std::condition_variable more;
  std::vector<Pending> pending{{root.get(), rootPath}};
  unsigned busy = 0;
  bool failed = false;
  std::string failure;
  std::mutex leftOutMutex;

  auto lister = [&] {
    FindDataOf<Ch> fd;
    std::basic_string<Ch> childPath;  // one buffer for every entry's path
    std::vector<Pending> found;
    for (;;) {
      Pending p;
      {
        std::unique_lock<std::mutex> lock(mutex);
        more.wait(lock, [&] { return failed || !pending.empty() || busy == 0; });
        if (failed || pending.empty()) return;
        p = std::move(pending.back());
        pending.pop_back();
        ++busy;
      }
      std::basic_string<Ch> prefix = p.path;
      if (prefix.empty() || prefix.back() != Ch('\\')) prefix += Ch('\\');
      std::string error;
      platform::FindHandle h = FindFirst<Ch>(prefix + Ch('*'), &fd);
      if (!h) {
        if (platform::GetLastError() != ERROR_FILE_NOT_FOUND)
          error = "cannot list " + ToUtf8Text(View<Ch>(p.path)) + ": error " + std::to_string(platform::GetLastError());
      } else {
        do {
          const Ch* name = fd.cFileName;
          if (name[0] == Ch('.') && (name[1] == 0 || (name[1] == Ch('.') && name[2] == 0))) continue;
          childPath.assign(prefix).append(name);
          auto* child = new Node(fd, 0, childPath.c_str(), nullptr, 2, 0);
          CFileNodeT<Ch>* existing = nullptr;
          // A Linux folder may hold names that differ only in case: each is
          // an entry of its own, kept beside the other.
          if (p.node->AddChild(child, &existing) != kInserted && existing &&
              ViewOf<Ch>(existing->GetFileName()) != ViewOf<Ch>(child->GetFileName()) &&
              p.node->GetChildListPtr()->InsertNode(child, kSortLongName, 0) == kInserted) {
            child->SetParent(p.node);
            existing = nullptr;
          }
          if (child->GetParent() != p.node) {
            if (leftOut) {
              std::lock_guard<std::mutex> lock(leftOutMutex);
              leftOut(ToUtf8Text(View<Ch>(childPath)), existing ? ToUtf8Text(ViewOf<Ch>(existing->GetFileName())) : "");
            }
            delete child;
            continue;
          }
          if (child->IsDirNode()) found.push_back({child, childPath});
        } while (FindNext<Ch>(h, &fd));
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        --busy;
        if (!error.empty() && !failed) {
          failed = true;
          failure = std::move(error);
        }
        for (auto& f : found) pending.push_back(std::move(f));
      }
      found.clear();
      more.notify_all();
    }
  };

  if (listers == 0) listers = ListerCount();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < listers; ++i) threads.emplace_back(lister);
  lister();
  for (auto& t : threads) t.join();
  if (failed) {
    *reason = failure;
    root->FreeChildren();
    return nullptr;
  }
  return root;
}

}  // namespace filenode
