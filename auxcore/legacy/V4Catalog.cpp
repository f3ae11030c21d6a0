/*
 * Builds the ordered entry list for one version-4 set file. ReadVersion4Catalog checks the
 * trailer, reads the strings and walks the records, passing each record to a callback;
 * BuildVersion4CatalogWith supplies callbacks that place entries in a Listing. The walk gives
 * folders before files, so a file can look up its folder's place in the index and go directly
 * behind it. Roots and the computer entry are added in front at the end, and the entry pointers
 * then go to the caller's list.
 */
#include "auxcore/legacy/V4Catalog.h"

#include "auxcore/backup/EngineJobs.h"
#include "common/PromptClient.h"
#include "platform/host/HostName.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <unistd.h>

#include <list>
#include <optional>
#include <unordered_map>

namespace {

constexpr DWORD kNoticeStyle = 0x40 | 0x40000;  // information icon, topmost, OK button

using Entries = std::list<CCatalogEntry*>;
using Position = Entries::iterator;

struct PathHash {
  size_t operator()(const CString& path) const { return V4FolderHash(path); }
};
// Equality is case-sensitive and so is the hash; the two must stay alike, because equal keys have
// to give equal hashes.
struct PathEqual {
  bool operator()(const CString& a, const CString& b) const { return a.Compare(b) == 0; }
};
using FolderIndex = std::unordered_map<CString, Position, PathHash, PathEqual>;

// The index stores list iterators, which stay valid while other entries are inserted; a vector in
// place of the list would break them.
struct Listing {
  Entries entries;
  FolderIndex index;
};

CCatalogEntry* MakeFolder(const CString& name) {
  auto* e = new CCatalogEntry();
  e->SetKind(CCatalogEntry::kKindFolder);
  e->SetName(name);
  return e;
}

// The root part of a path: "X:\" or "\\server\" (first backslash, searched
// from index 2 for a network path); empty when there is none.
CString RootOf(const CString& h) {
  const bool unc = h.GetLength() >= 2 && h[0] == u'\\' && h[1] == u'\\';
  // For "\\srv\share\" the search skips the two leading backslashes, finds the one at index 5 and
  // gives "\\srv\".
  const int k = h.Find(u'\\', unc ? 2 : 0);
  return k < 0 ? CString() : h.Left(k + 1);
}

// Folders are pushed to the front, so a root can go in only once its folders are there. With the
// head "C:\Data\" and the new path "D:\Music\", "C:\" is put in front before the new folder
// follows. With `compare` false the head's root is added whatever the path.
void AddRootBeforeHead(Listing& l, const CString& newPath, bool compare) {
  if (l.entries.empty()) return;
  const CString h = l.entries.front()->GetName();
  if (h.IsEmpty()) return;
  const CString root = RootOf(h);
  if (root.IsEmpty()) return;
  if (compare && newPath.Left(root.GetLength()).CompareNoCase(root) == 0) return;
  l.entries.push_front(MakeFolder(root));
}

// Inserts the folder, then its missing parents before it, and returns the folder's own position,
// not a parent's. For "C:\A\B\" it adds that entry, "C:\A\" before it and "C:\" before that; the
// empty parent of "C:\" ends the recursion. Only the direct neighbour in front is checked for
// being the parent.
std::optional<Position> EnsureFolder(Listing& l, std::optional<Position> before, const CString& path) {
  if (path.IsEmpty()) return std::nullopt;
  const Position pos = l.entries.insert(before ? *before : l.entries.end(), MakeFolder(path));
  l.index[path] = pos;
  const CString parent = ParentFolderOf(path);
  if (pos != l.entries.begin() && (*std::prev(pos))->GetName().Compare(parent) == 0) return pos;
  EnsureFolder(l, pos, parent);
  return pos;
}

void FillTimes(CCatalogEntry* e, DWORD attributes, const BYTE* lastWrite, const BYTE* creation,
               const BYTE* lastAccess) {
  e->SetAttributes(attributes);
  e->SetLastWriteTime(V4Time(lastWrite));
  e->SetCreationTime(V4Time(creation));
  e->SetLastAccessTime(V4Time(lastAccess));
}

void OnFolder(Listing& l, const V4FolderRecord& r, const std::string& ansiName) {
  const CString path = V4Text(ansiName);
  CCatalogEntry* e = MakeFolder(path);
  FillTimes(e, r.attributes, r.lastWriteTime, r.creationTime, r.lastAccessTime);
  e->SetFileSize(0);
  // Must run before the push below, since it compares the new path with the folder added last,
  // which is still the head.
  AddRootBeforeHead(l, path, true);
  l.entries.push_front(e);
  l.index[path] = l.entries.begin();
}

void OnFile(Listing& l, const V4FileRecord& r, const std::string& ansiName) {
  const CString full = V4Text(ansiName);
  const int last = full.ReverseFind(u'\\');
  if (last < 0) return;  // a bare name has no place in the tree
  auto* e = new CCatalogEntry();
  e->SetKind(CCatalogEntry::kKindFile);
  e->SetName(FileNameFromPath(full));
  e->SetLocation(full);
  e->SetFileSize(r.header.fileSize);
  FillTimes(e, r.attributes, r.lastWriteTime, r.creationTime, r.lastAccessTime);
  // The trailing backslash stays on, as the index keys have it: "C:\Data\a.txt" looks up
  // "C:\Data\".
  const CString folder = full.Left(last + 1);
  auto known = l.index.find(folder);
  if (known != l.index.end()) {
    // Directly behind the folder, so the files of one folder end up in the reverse order of their
    // records.
    l.entries.insert(std::next(known->second), e);
    return;
  }
  // No folder record named this folder: it goes before the first folder that sorts after it, or at
  // the end when there is none.
  std::optional<Position> before;
  for (Position it = l.entries.begin(); it != l.entries.end(); ++it) {
    if ((*it)->GetKind() == CCatalogEntry::kKindFolder && (*it)->GetName().Compare(folder) > 0) {
      before = it;
      break;
    }
  }
  const std::optional<Position> at = EnsureFolder(l, before, folder);
  l.entries.insert(at ? std::next(*at) : l.entries.end(), e);
}

CString ComputerName() {
  CString name = platform::GetLocalComputerName();
  if (name.GetLength() > 15) name = name.Left(15);
  return name;
}

}  // namespace

CString FileNameFromPath(const CString& path) {
  CString p = path;
  p.TrimRight(u'\\');
  const int last = p.ReverseFind(u'\\');
  return last < 0 ? p : p.Mid(last + 1);
}

// "C:\A\B\" gives "C:\A\", while "C:\" and "\\srv\" give an empty text, which EnsureFolder needs
// to stop.
CString ParentFolderOf(const CString& path) {
  CString p = path;
  p.TrimRight(u'\\');
  const int last = p.ReverseFind(u'\\');
  if (last < 0) return CString();
  const CString parent = p.Left(last + 1);
  return parent.Compare(u"\\\\") == 0 ? CString() : parent;
}

DWORD V4FolderHash(const CString& path) {
  DWORD h = 0xDEADBEEF;
  const int n = path.GetLength();
  // A length of 40 gives a step of 3 and 13 sampled units; up to 15 units every one counts. Longer
  // paths that differ only between samples collide and are told apart by PathEqual.
  const int s = n / 16 + 1;
  for (int i = 0; i <= n - s; i += s) h += path[i];
  return h;
}

int ReadVersion4Catalog(const CString& path,
                        const std::function<void(const V4FolderRecord&, const std::string&)>& onFolder,
                        const std::function<void(const V4FileRecord&, const std::string&)>& onFile,
                        const V4NoticeFunction& notice) {
  CSetFile file;
  if (!file.Open(path, CSetFile::Mode::kRead)) return -1;
  EsetBlock eset;
  const QWORD size = file.Size();
  // The size is tested first because the unsigned subtraction would wrap on a shorter file.
  if (size < kEsetBlockSize || !file.ReadAt(size - kEsetBlockSize, &eset, kEsetBlockSize) ||
      !IsBlockType(&eset, "ESET"))
    return -1;
  // Only a notice: the listing goes on with this file's records.
  if (eset.lastVolume != 1) {
    const CString message = LoadAuxcoreString(kIdsNotLastVolume);
    const CString caption = LoadAuxcoreString(kIdsCaption);
    if (notice)
      notice(message, caption);
    else
      PromptMessage(message, caption, kNoticeStyle);
  }
  SsetBlock sset;
  if (ReadV4Blocks(file, &eset, &sset, true) != kV4Ok) return -1;
  V4Strings strings;
  if (ReadV4Strings(file, eset, sset, &strings) != kV4Ok) return -1;
  V4Walker walker;
  walker.onFolder = [&](const V4FolderRecord& r, const std::string& name) {
    if (onFolder) onFolder(r, name + "\\");
    // Returning true keeps the walk going; false would end it early with success.
    return true;
  };
  walker.onFile = [&](const V4FileRecord& r, const std::string& name, QWORD) {
    if (onFile) onFile(r, name);
    return true;
  };
  return WalkV4Records(file, eset, strings.recordsStart, walker) == kV4Ok ? 0 : -1;
}

int BuildVersion4CatalogWith(CCatalogEntryList& list, const CString& setFile, const V4NoticeFunction& notice) {
  Listing l;
  const int rc = ReadVersion4Catalog(
      setFile, [&](const V4FolderRecord& r, const std::string& name) { OnFolder(l, r, name); },
      [&](const V4FileRecord& r, const std::string& name) { OnFile(l, r, name); }, notice);
  // No further folder comes to trigger the root of the last group, so it is added here, before the
  // computer entry becomes the head.
  AddRootBeforeHead(l, CString(), false);
  auto* computer = new CCatalogEntry();
  computer->SetKind(CCatalogEntry::kKindComputer);
  computer->SetName(ComputerName());
  l.entries.push_front(computer);
  // Runs after a failed read too. Listing frees its nodes but not the entries they point to.
  for (CCatalogEntry* e : l.entries) list.AddEntry(e);
  return rc;
}

int BuildVersion4Catalog(CCatalogEntryList& list, const CString& setFile) {
  return BuildVersion4CatalogWith(list, setFile, nullptr);
}
