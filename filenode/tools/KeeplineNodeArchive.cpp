// KeeplineNodeArchive: stores a Linux folder as a node archive and lists
// one back, in either build of the node library.
//   store [--ansi] <folder> <archive>   a CFileNodeListEx holding the root
//   list [--ansi] <archive>             one line per node: path, tab, D or size
// A bad archive or folder exits 1 with a one-line reason on stderr.
#include "filenode/FileNode.h"
#include "filenode/tools/FolderTree.h"
#include "platform/archive/ArchiveFile.h"
#include "platform/core/Errors.h"
#include "platform/files/FindFile.h"
#include "platform/paths/PathMap.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace filenode;

int Usage() {
  std::fprintf(stderr, "usage: KeeplineNodeArchive store [--ansi] <folder> <archive>\n"
                       "       KeeplineNodeArchive list [--ansi] <archive>\n");
  return 2;
}

// Returns 1 so that callers can end with `return Fail(...)`; a wrong command line goes through
// Usage instead and exits 2.
int Fail(const std::string& reason) {
  std::fprintf(stderr, "KeeplineNodeArchive: %s\n", reason.c_str());
  return 1;
}

template <class Ch>
std::basic_string<Ch> Text(std::u16string_view wide) {
  return FromWide<Ch>(wide);
}

template <class Ch>
int Store(const std::string& folder, const std::string& archive) {
  std::string reason;
  // The callback runs on whichever lister thread met the entry, one call at a time. An entry left
  // out is only a warning: the rest is still stored and the exit code can be 0.
  auto root = BuildFolderTree<Ch>(folder, &reason, [](const std::string& path, const std::string& kept) {
    std::fprintf(stderr, "KeeplineNodeArchive: left out %s: its name differs only in case from %s\n", path.c_str(),
                 kept.c_str());
  });
  if (!root) return Fail(reason);
  CFileNodeListExT<Ch> list;
  list.AddTail(root.get());
  CArchive ar;
  list.Serialize(ar);
  // The list only borrows the root, which the unique_ptr owns, so it lets go of it before the tree
  // is freed. The nodes are already serialized into `ar`, so the tree can go before the file is
  // written.
  list.RemoveAll();
  root->FreeChildren();
  if (platform::StoreArchiveFile(archive, ar, &reason) != ERROR_SUCCESS) return Fail(reason);
  return 0;
}

template <class Ch>
int List(const std::string& archive) {
  std::string bytes, reason;
  if (platform::LoadArchiveFile(archive, &bytes, &reason) != ERROR_SUCCESS) return Fail(reason);
  CFileNodeListExT<Ch> list;
  try {
    CArchive in(bytes, &NodeClassTable<Ch>());
    list.Serialize(in);
    // Leftover bytes make the archive bad even when the list itself read well, and end in the same
    // cleanup as a failed read.
    if (in.Remaining() != 0)
      CArchive::Fail(CArchiveException::generic, std::to_string(in.Remaining()) + " bytes follow the end of the node list");
  } catch (const CArchiveException& e) {
    list.FreeSubtrees();
    return Fail(archive + ": " + e.what());
  }
  std::string out;
  std::vector<CFileNodeT<Ch>*> pending;
  // `pending` is a stack, filled from the tail so that the head comes off first. With children a
  // and b, b is pushed, then a; a and everything below it are printed before b.
  for (POSITION pos = list.GetTailPosition(); pos;) pending.push_back(list.NodeAt(pos)), list.GetPrev(pos);
  while (!pending.empty()) {
    CFileNodeT<Ch>* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    out += ToUtf8Text(ViewOf<Ch>(n->GetFullPathName(0)));
    out += '\t';
    out += n->IsDirNode() ? std::string("D") : std::to_string(n->GetFileSize());
    out += '\n';
    // Writing out past 1 MiB keeps the buffer small however large the tree is.
    if (out.size() > (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
    auto* children = n->GetChildListPtr();
    for (POSITION pos = children->GetTailPosition(); pos;) pending.push_back(children->NodeAt(pos)), children->GetPrev(pos);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  list.FreeSubtrees();
  // A failed flush turns into exit code 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string command = args[0];
  args.erase(args.begin());
  bool ansi = false;
  // The flag counts only right after the command: `list x --ansi` leaves two arguments and ends in
  // Usage.
  if (!args.empty() && args[0] == "--ansi") {
    ansi = true;
    args.erase(args.begin());
  }
  if (command == "store" && args.size() == 2)
    return ansi ? Store<char>(args[0], args[1]) : Store<char16_t>(args[0], args[1]);
  if (command == "list" && args.size() == 1) return ansi ? List<char>(args[0]) : List<char16_t>(args[0]);
  return Usage();
}
