// The old job's selection (selected and excluded nodes) as one sorted list
// of paths without exclusions: a selected folder with excluded items below
// it is replaced by its entries, recursively. Paths are Windows-style, so
// they compare without regard to case, and an exclusion lies below a
// folder only when the folder's path and a backslash start it: an
// unrelated path that merely contains the folder's text leaves the folder
// whole (taken whole, later files in it are backed up too).
#include "jobconv/JobConverter.h"

#include "platform/files/Env.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

using Paths = std::vector<std::string>;

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SamePath(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// `inner` lies below `folder`.
bool LiesBelow(const std::string& inner, const std::string& folder) {
  if (folder.empty() || inner.size() <= folder.size()) return false;
  if (!SamePath(inner.substr(0, folder.size()), folder)) return false;
  return folder.back() == '\\' || inner[folder.size()] == '\\';
}

bool IsExistingFolder(const std::string& path) {
  const std::string linux = jobconv::LinuxPathOf(path);
  struct stat st {};
  return !linux.empty() && ::stat(linux.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Paths CollectPaths(filenode::ansi::CFileNodeListEx& list) {
  Paths paths;
  for (POSITION pos = list.GetHeadPosition(); pos;) {
    filenode::ansi::CFileNode* node = list.NodeAt(pos);
    list.GetNext(pos);
    if (node) paths.push_back(node->GetSourceFileName().str());
  }
  return paths;
}

// Every selected path that is no existing folder goes to the result.
void TakeNonFolderIncludes(Paths& selected, Paths& result) {
  Paths folders;
  for (std::string& path : selected) {
    if (IsExistingFolder(path)) folders.push_back(std::move(path));
    else result.push_back(std::move(path));
  }
  selected.swap(folders);
}

void ExpandIncludedFolder(const std::string& folder, Paths& excluded, Paths& result, int depth) {
  if (excluded.empty()) {
    result.push_back(folder);
    return;
  }
  if (std::none_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return LiesBelow(e, folder); })) {
    result.push_back(folder);
    return;
  }
  std::vector<std::string> names;
  const std::string linux = jobconv::LinuxPathOf(folder);
  // A folder deeper than any path holds is not walked further.
  if (linux.empty() || depth > 256 || platform::CurrentEnv().ReadDir(linux, &names) != 0) {
    result.push_back(folder);
    return;
  }
  std::string base = folder;
  while (!base.empty() && base.back() == '\\') base.pop_back();
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    const std::string entry = base + "\\" + platform::ToCodePage(platform::FileNameFromBytes(name));
    if (excluded.empty()) {
      result.push_back(entry);
      continue;
    }
    bool decided = false;
    for (auto it = excluded.begin(); it != excluded.end(); ++it) {
      if (SamePath(*it, entry)) {
        excluded.erase(it);
        decided = true;
        break;
      }
      if (LiesBelow(*it, entry)) {
        ExpandIncludedFolder(entry, excluded, result, depth + 1);
        decided = true;
        break;
      }
    }
    if (!decided) result.push_back(entry);
  }
}

}  // namespace

void JobConverter::FlattenLegacySelection() {
  Paths selected = CollectPaths(m_selectedItems);
  Paths result;
  if (m_excludedItems.IsEmpty()) {
    result = std::move(selected);
  } else {
    Paths excluded = CollectPaths(m_excludedItems);
    Paths kept;
    for (std::string& path : selected) {
      auto twin = std::find_if(excluded.begin(), excluded.end(), [&](const std::string& e) { return SamePath(e, path); });
      if (twin != excluded.end()) excluded.erase(twin);
      else kept.push_back(std::move(path));
    }
    TakeNonFolderIncludes(kept, result);
    for (const std::string& folder : kept) ExpandIncludedFolder(folder, excluded, result, 0);
  }
  std::sort(result.begin(), result.end());
  for (const std::string& path : result)
    m_sourceHost->AddSelected(std::make_unique<CFileSystemNode>(jobconv::Wide(jobconv::Trimmed(path))));
}
