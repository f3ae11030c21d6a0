// Builds a tree of CFileNodeEx1 nodes from a Linux folder through the file
// layer's find functions: the root is named after the folder's last
// component, children join through AddChild (name order with the duplicate
// check). Shared by KeeplineNodeArchive and the node benchmark.
#pragma once

#include "filenode/FileNode.h"
#include "platform/core/Errors.h"
#include "platform/files/FindFile.h"
#include "platform/paths/PathMap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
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

// The tree, or null with the reason; `leftOut` hears of each entry that
// AddChild refused (a name that differs from a sibling's only in case).
template <class Ch>
std::unique_ptr<CFileNodeEx1T<Ch>> BuildFolderTree(
    const std::string& folder, std::string* reason,
    const std::function<void(const std::string& path, const std::string& kept)>& leftOut = {}) {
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
  std::vector<Pending> pending{{root.get(), rootPath}};
  FindDataOf<Ch> fd;
  std::basic_string<Ch> childPath;  // one buffer for every entry's path
  while (!pending.empty()) {
    Pending p = std::move(pending.back());
    pending.pop_back();
    std::basic_string<Ch> prefix = p.path;
    if (prefix.empty() || prefix.back() != Ch('\\')) prefix += Ch('\\');
    platform::FindHandle h = FindFirst<Ch>(prefix + Ch('*'), &fd);
    if (!h) {
      if (platform::GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      *reason = "cannot list " + ToUtf8Text(View<Ch>(p.path)) + ": error " + std::to_string(platform::GetLastError());
      root->FreeChildren();
      return nullptr;
    }
    do {
      const Ch* name = fd.cFileName;
      if (name[0] == Ch('.') && (name[1] == 0 || (name[1] == Ch('.') && name[2] == 0))) continue;
      childPath.assign(prefix).append(name);
      auto* child = new Node(fd, 0, childPath.c_str(), nullptr, 2, 0);
      CFileNodeT<Ch>* existing = nullptr;
      if (p.node->AddChild(child, &existing) != kInserted) {
        if (leftOut)
          leftOut(ToUtf8Text(View<Ch>(childPath)), existing ? ToUtf8Text(ViewOf<Ch>(existing->GetFileName())) : "");
        delete child;
        continue;
      }
      if (child->IsDirNode()) pending.push_back({child, childPath});
    } while (FindNext<Ch>(h, &fd));
  }
  return root;
}

}  // namespace filenode
