// The tri-state selection over the shell namespace: item identifiers, the
// edge cases of tree and list over the fake namespace, random toggles
// against a brute-force model, and the real provider on a machine root.
#include "testing/MountTableReads.h"
#include "testing/TestSupport.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/Volume.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/shell/ShellNamespaceBase.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>

// GIO keeps its content-type tables for the life of the process and drops
// the pointers to some of them: those are not ours to free.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __lsan_default_suppressions() { return "leak:libgio-2.0.so\n"; }
#endif
#endif

// GoogleTest picks this overload up by argument-dependent lookup when a comparison fails, also for
// the elements of a vector, so it has to stay at global scope beside CString. The quotes make an
// empty string or a trailing blank visible in the message.
void PrintTo(const CString& s, std::ostream* os) { *os << '"' << platform::ToUtf8(s.str()) << '"'; }

using namespace vaultdesk;
using platform::ToUtf8;
namespace fs = std::filesystem;

namespace {

// Short forms for the expected states. N is what the model answers for an item without a check
// box, so it must never be mixed up with U: an item can be unchecked only if it has a box.
constexpr int U = CLocationNode::kUnchecked;
constexpr int C = CLocationNode::kChecked;
constexpr int P = CLocationNode::kPartlyChecked;
constexpr int N = CCheckTreeModel::kNoCheckBox;

// Item identifiers -----------------------------------------------------

ItemIdList Bytes(std::initializer_list<int> b) {
  // The list is of int so that sizes, kinds and character literals can stand side by side in a
  // test; each one is narrowed to a single byte here.
  ItemIdList out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Builds lists of one to three items and takes them apart again. The offsets and sizes expected
// below follow from the layout: items lie one after the other, each led by its own size, and a
// two-byte zero ends the list.
TEST(ShellItemIdTest, ListsAreWalkedWithinTheirBlock) {
  const ItemIdList a = MakeItemId(kIdDrive, u"C"), b = MakeItemId(kIdFolder, u"Data"), c = MakeItemId(kIdFile, u"x");
  const ItemIdList two = *PidlConcat(&a, &b);
  const ItemIdList three = *PidlConcat(&two, &c);
  // Each of the three lists brings its own two-byte terminator and the joined one keeps a single
  // terminator, so two of them, four bytes, fall away.
  ASSERT_EQ(three.size(), a.size() + b.size() + c.size() - 4);
  // The last of three items is the third; without it, two remain.
  EXPECT_EQ(*PidlFindLast(three), a.size() - 2 + b.size() - 2);
  // Dropping the last item must also put the terminator back, or the result would not equal the
  // freshly joined pair byte for byte.
  EXPECT_EQ(*PidlCopyWithoutLast(three), *PidlConcat(&a, &b));
  EXPECT_EQ(LastItemId(three)->name, CString(u"x"));
  // Null and empty lists.
  const ItemIdList empty = EmptyItemIdList();
  // A null operand counts as an empty list as long as the other one is there. Two nulls give no
  // result at all, while two empty lists give an empty list.
  EXPECT_EQ(*PidlConcat(nullptr, &b), b);
  EXPECT_EQ(*PidlConcat(&empty, &empty), empty);
  EXPECT_FALSE(PidlConcat(nullptr, nullptr));
  // In an empty list the answer is offset 0, the place of the terminator itself; having no bytes
  // at all is a failure instead.
  EXPECT_EQ(*PidlFindLast(empty), 0u);
  EXPECT_FALSE(PidlFindLast(nullptr, 0));
  EXPECT_EQ(*PidlCopyWithoutLast(a), empty);
  EXPECT_EQ(SplitItemIdList(three)->size(), 3u);

  // Each block breaks one rule of the walk. A size is two bytes, low byte first, and counts
  // itself: in the first block size 5 covers all five bytes and leaves none for a terminator, and
  // size 2 in the second leaves no room for anything after the size. In the last, the first item
  // is sound, but the second asks for 9 bytes where only 5 are left.
  struct Crafted {
    const char* what;
    ItemIdList bytes;
  } malformed[] = {
      {"no terminator", Bytes({5, 0, 6, 'a', 0})},
      {"size below the header", Bytes({2, 0, 6, 0, 0})},
      {"size past the end", Bytes({40, 0, 6, 'a', 0, 0, 0})},
      {"one byte", Bytes({0})},
      {"empty block", Bytes({})},
      {"second item past the end", Bytes({5, 0, 6, 'a', 0, 9, 0, 7, 0, 0})},
  };
  // Every function has to refuse the block as a whole. The last block matters most here: a walk
  // that gave back what it had read before the bad item would pass its sound first item off as an
  // answer.
  for (const Crafted& m : malformed) {
    SCOPED_TRACE(m.what);
    EXPECT_FALSE(ItemIdListSize(m.bytes.data(), m.bytes.size()));
    EXPECT_FALSE(PidlFindLast(m.bytes));
    EXPECT_FALSE(PidlCopyWithoutLast(m.bytes));
    EXPECT_FALSE(PidlConcat(&m.bytes, &a));
    EXPECT_FALSE(SplitItemIdList(m.bytes));
  }
}

TEST(ShellItemIdTest, NameRecordsGiveTheirText) {
  // Size 9 covers bytes 0 to 8, and the terminator is at 9 and 10. Offset 3 is the n of the name,
  // which ends at the zero at 7. Offset 8 is the z, and the next zero after it is the first byte
  // of the terminator. The block is 11 bytes long, so offset 11 is the first one outside.
  const ItemIdList id = Bytes({9, 0, 6, 'n', 'a', 'm', 'e', 0, 'z', 0, 0});
  // A record holds its type, a wide text, an offset and a narrow text, and the type says which of
  // them counts. The others must be ignored, as the row with type 7 shows by filling both texts
  // and still giving nothing.
  struct Case {
    ShellNameRecord record;
    const char16_t* want;
  } cases[] = {
      {{ShellNameRecord::kWide, u"wide", 0, ""}, u"wide"},
      {{ShellNameRecord::kOffset, CString(), 3, ""}, u"name"},
      {{ShellNameRecord::kOffset, CString(), 8, ""}, u"z"},
      {{ShellNameRecord::kOffset, CString(), 11, ""}, u""},   // past the identifier
      {{ShellNameRecord::kOffset, CString(), 500, ""}, u""},
      {{ShellNameRecord::kNarrow, CString(), 0, "narrow"}, u"narrow"},
      {{7, CString(u"ignored"), 0, "ignored"}, u""},  // an unknown type
  };
  for (const Case& c : cases) EXPECT_EQ(StrRetToString(c.record, id), CString(c.want));
  // An offset whose string has no zero inside the identifier.
  const ItemIdList open = Bytes({'a', 'b'});
  // These two bytes are no proper item list, only raw text without an end. The result is empty
  // rather than the letters found so far, so the search for the zero must stop at the end of the
  // block.
  EXPECT_EQ(StrRetToString({ShellNameRecord::kOffset, CString(), 0, ""}, open), CString(u""));
}

// The fake world ---------------------------------------------------------

struct World {
  // Declared before the model because members are destroyed in reverse order: the model is
  // attached to this namespace by pointer and has to go first.
  CFakeShellNamespace shell;
  CCheckTreeModel model;
  // Lays out the tree the edge cases count on, so a new item here can change their expected path
  // lists and row counts. The homework folder is there to share a prefix with home, and the sizes
  // 0, 1024, 1025 and 3000000 feed the size texts. The model is attached last, when everything is
  // in place; a case that adds a Desktop entry later attaches again.
  World() {
    shell.AddFolder(u"C:\\Data\\Sub");
    shell.AddFile(u"C:\\Data\\a.txt", 1024, 1700000000);
    shell.AddFile(u"C:\\Data\\b.txt", 0, 1700000000);
    shell.AddFile(u"C:\\Data\\Sub\\c.txt", 1025);
    shell.AddFile(u"C:\\Data\\Sub\\d.txt", 1);
    shell.AddFolder(u"C:\\Data\\Empty");
    shell.AddFolder(u"C:\\home\\user\\Notes");
    shell.AddFolder(u"C:\\home\\other");
    shell.AddFile(u"C:\\home\\user\\doc.txt", 2048);
    shell.AddFile(u"C:\\home\\user\\Notes\\n.txt", 10);
    shell.AddFile(u"C:\\homework\\x.txt", 10);
    shell.AddFile(u"C:\\top.txt", 5);
    shell.AddFolder(u"D:\\");
    shell.AddFile(u"D:\\d.txt", 1);
    shell.SetDocuments(u"C:\\home\\user");
    shell.AddFile(u"C:\\home\\user\\todo.txt", 3000000);
    shell.AddDesktopEntry(u"C:\\home\\user\\todo.txt");
    shell.AddServer(u"fs1", u"WORKGROUP");
    shell.AddShare(u"fs1", u"pub");
    shell.AddFile(u"\\\\fs1\\pub\\p.txt", 1);
    shell.AddFile(u"\\\\fs1\\pub\\q.txt", 1);
    model.AttachShell(&shell, nullptr);
  }
  CShellTreeNode* Desktop() { return model.GetDesktop(); }
  CShellTreeNode* Computer() { return model.FindChild(Desktop(), kShellMyComputer); }
  CShellTreeNode* Network() { return model.FindChild(Desktop(), kShellNetwork); }
  // The Desktop's child named `name`.
  CShellTreeNode* OnDesktop(const CString& name) {
    // Children exist only once a folder has been read, so the Desktop is enumerated before it is
    // searched. A name that is not there gives null, which the cases test with ASSERT_NE before
    // going on.
    model.Enumerate(Desktop());
    for (const auto& c : Desktop()->Children())
      if (c->Name() == name) return static_cast<CShellTreeNode*>(c.get());
    return nullptr;
  }
  // The item of a path through My Computer or My Network Places, read on
  // the way.
  CShellTreeNode* Item(const CString& path) {
    std::vector<CShellTreeNode*> walk{Computer(), Network()};
    CShellTreeNode* found = nullptr;
    for (size_t i = 0; i < walk.size() && !found; ++i) {
      // The pointer is copied out of the vector, since the pushes below may move its storage while
      // the children are still being looped over.
      CShellTreeNode* at = walk[i];
      model.Enumerate(at);
      // Children hang on the target, so a row that is a link is followed to the item it stands
      // for.
      for (const auto& c : at->Target()->Children()) {
        auto* child = static_cast<CShellTreeNode*>(c.get());
        CString p = child->GetPath();
        // The whole path is compared before a backslash is added, so a folder is asked for as
        // C:\Data and a drive as C:\. Case is ignored and the first match wins, which makes this
        // helper unfit for names that differ only in case.
        if (p.CompareNoCase(path) == 0) return child;
        if (!p.IsEmpty() && p[p.GetLength() - 1] != u'\\') p += u'\\';
        if (p.IsEmpty() || (path.GetLength() > p.GetLength() && path.Left(p.GetLength()).CompareNoCase(p) == 0))
          walk.push_back(child);
      }
    }
    return found;
  }
  int State(const CString& path) { return CCheckTreeModel::ShellState(Item(path)); }
};

std::vector<CString> Paths(std::initializer_list<const char16_t*> list) {
  std::vector<CString> out;
  for (const char16_t* p : list) out.emplace_back(p);
  return out;
}

// One scenario with its own text, which SCOPED_TRACE shows on failure. The function gets a World
// made just for it, so cases may add, remove or check items freely.
struct EdgeCase {
  const char* name;
  std::function<void(World&)> run;
};

TEST(ShellSelectionTest, EdgeCasesOfTreeAndList) {
  const EdgeCase cases[] = {
      {"a partly checked folder unchecks with everything below; ancestors follow the rule",
       [](World& w) {
         // Data becomes fully checked, then one file two levels down is taken out again. That
         // leaves Sub and Data partly checked.
         w.model.Toggle(w.Item(u"C:\\Data"));
         w.model.Toggle(w.Item(u"C:\\Data\\Sub\\c.txt"));
         EXPECT_EQ(w.State(u"C:\\Data"), P);
         EXPECT_EQ(w.State(u"C:\\Data\\Sub"), P);
         // Toggling a partly checked item unchecks it instead of filling it up. The drive follows
         // to unchecked, as nothing else below it carries a mark.
         EXPECT_EQ(w.model.Toggle(w.Item(u"C:\\Data")), U);
         for (const char16_t* p : {u"C:\\Data\\a.txt", u"C:\\Data\\Sub", u"C:\\Data\\Sub\\c.txt", u"C:\\"})
           EXPECT_EQ(w.State(p), U) << ToUtf8(p);
       }},
      {"a checked folder with one file unchecked: partly checked up to the drive; My Computer has no box",
       [](World& w) {
         w.model.SetItemCheck(w.Item(u"C:\\Data"), C);
         // One unchecked file turns Data and the drive to partly checked, but the chain ends
         // there, since My Computer has no box to show it.
         w.model.Toggle(w.Item(u"C:\\Data\\a.txt"));
         EXPECT_EQ(w.State(u"C:\\Data"), P);
         EXPECT_EQ(w.State(u"C:\\"), P);
         EXPECT_EQ(CCheckTreeModel::ShellState(w.Computer()), N);
         EXPECT_EQ(w.model.Toggle(w.Computer()), N);
         // Toggling My Computer changed nothing. Data itself is not in the list because it is only
         // partly checked; its fully checked children stand for it, folders with a trailing
         // backslash and files without.
         EXPECT_EQ(w.model.CollectCheckedPaths(), Paths({u"C:\\Data\\Sub\\", u"C:\\Data\\b.txt", u"C:\\Data\\Empty\\"}));
       }},
      {"checking My Documents marks the folders made on its way; later ones start partly checked",
       [](World& w) {
         CShellTreeNode* docs = w.OnDesktop(u"Home");
         ASSERT_NE(docs, nullptr);
         w.Computer();
         w.model.Enumerate(w.Computer());  // makes C:\, the deepest folder on the way so far
         EXPECT_EQ(w.model.Toggle(docs), C);
         // The drive turns partly checked although its children have not been read: the mark is
         // derived from the target's path, not from child items.
         EXPECT_EQ(w.State(u"C:\\"), P);
         EXPECT_EQ(w.State(u"C:\\home"), P);        // made later, on the way
         EXPECT_EQ(w.State(u"C:\\homework"), U);    // a longer name is not on the way
         EXPECT_EQ(w.model.CollectCheckedPaths(), Paths({u"C:\\home\\user\\"}));
         // The collect walk reached the link's target through My Computer.
         EXPECT_EQ(w.Item(u"C:\\home\\user"), docs->Target());
       }},
      {"unchecking a Desktop entry inside a checked drive reads down to it",
       [](World& w) {
         CShellTreeNode* docs = w.OnDesktop(u"Home");
         w.model.Enumerate(w.Computer());
         w.model.SetItemCheck(w.Item(u"C:\\"), C);
         // Nothing between the drive and the entry has been read, yet the entry already shows the
         // mark that it inherits from the checked drive.
         EXPECT_EQ(CCheckTreeModel::ShellState(docs), C);
         EXPECT_EQ(w.model.Toggle(docs), U);
         // The target now has a parent, so the folders between it and the drive were read. That is
         // needed because home's other children must keep their marks one by one once home is no
         // longer fully checked.
         ASSERT_NE(docs->Target()->GetParent(), nullptr);
         EXPECT_EQ(w.State(u"C:\\home"), P);
         EXPECT_EQ(w.State(u"C:\\"), P);
         EXPECT_EQ(w.model.CollectCheckedPaths(),
                   Paths({u"C:\\Data\\", u"C:\\homework\\", u"C:\\top.txt", u"C:\\home\\other\\"}));
       }},
      {"unchecking a Desktop entry whose path is gone ends",
       [](World& w) {
         w.shell.AddDesktopEntry(u"C:\\Data\\Gone");
         // Attached again so that the Desktop is read with the entry just added.
         w.model.AttachShell(&w.shell, nullptr);
         CShellTreeNode* gone = w.OnDesktop(u"Gone");
         ASSERT_NE(gone, nullptr);
         w.model.Enumerate(w.Computer());
         w.model.SetItemCheck(w.Item(u"C:\\"), C);
         // Being inside the checked drive, the entry toggles to unchecked. Reading down towards it
         // never meets the name, and the search has to stop there; the target stays without a
         // parent.
         EXPECT_EQ(w.model.Toggle(gone), U);
         EXPECT_EQ(gone->Target()->GetParent(), nullptr);
       }},
      {"a folder named without its trailing backslash is checked when no file has the name",
       [](World& w) {
         // SetCheckedPaths hands back the paths it could not apply, so an empty result means that
         // all were taken. Collecting then writes the folder with its trailing backslash,
         // whichever way it was given.
         EXPECT_TRUE(w.model.SetCheckedPaths(Paths({u"C:\\Data\\Sub"})).empty());
         EXPECT_EQ(w.State(u"C:\\Data\\Sub"), C);
         EXPECT_EQ(w.State(u"C:\\Data"), P);
         EXPECT_EQ(w.model.CollectCheckedPaths(), Paths({u"C:\\Data\\Sub\\"}));
       }},
      {"a bare drive root checks the drive; two characters and unknown forms are refused and reported",
       [](World& w) {
         const auto left = w.model.SetCheckedPaths(Paths({u"  D:\\\r\n", u"C:", u"relative\\x", u"C:\\no\\such.txt"}));
         EXPECT_EQ(w.State(u"D:\\"), C);
         EXPECT_EQ(w.State(u"D:\\d.txt"), C);
         EXPECT_EQ(left, Paths({u"C:", u"relative\\x", u"C:\\no\\such.txt"}));
         // The walk towards C:\no\such.txt went through this drive and must leave no mark behind
         // when it fails.
         EXPECT_EQ(w.State(u"C:\\"), U);
       }},
      {"a share path of a known server is applied; an unknown server is reported",
       [](World& w) {
         // Server names match in any case, and the collected path carries the listed spelling fs1.
         // A server without a share is refused even though the server is known.
         const auto left = w.model.SetCheckedPaths(Paths({u"\\\\FS1\\pub\\p.txt", u"\\\\nobody\\x\\y", u"\\\\fs1"}));
         EXPECT_EQ(left, Paths({u"\\\\nobody\\x\\y", u"\\\\fs1"}));
         EXPECT_EQ(w.model.CollectCheckedPaths(), Paths({u"\\\\fs1\\pub\\p.txt"}));
         // Checking the share takes in q.txt as well, so the single file path gives way to the
         // path of the share.
         w.model.SetItemCheck(w.Item(u"\\\\fs1\\pub"), C);
         EXPECT_EQ(w.model.CollectCheckedPaths(), Paths({u"\\\\fs1\\pub\\"}));
       }},
      {"row texts: sizes in the one unit style, the locale's time, a link row shows its target's",
       [](World& w) {
         // The date text is in local time, so the zone is fixed first: 1700000000 seconds are
         // 22:13:20 on 14 November 2023 in UTC.
         keepline::testing::ScopedTz tz("UTC");
         EXPECT_EQ(w.model.SizeText(w.Item(u"C:\\Data\\a.txt")), CString(u"1.0 KB"));
         EXPECT_EQ(w.model.SizeText(w.Item(u"C:\\Data\\b.txt")), CString(u"0 bytes"));
         // 1025 bytes are 1.001 KB and round to the same text as 1024.
         EXPECT_EQ(w.model.SizeText(w.Item(u"C:\\Data\\Sub\\c.txt")), CString(u"1.0 KB"));
         EXPECT_EQ(w.model.DateText(w.Item(u"C:\\Data\\a.txt")), CString(u"11/14/23 22:13:20"));
         EXPECT_EQ(w.model.SizeText(w.Item(u"C:\\Data")), CString(u""));
         EXPECT_EQ(w.model.SizeText(w.Item(u"C:\\")), CString(u""));
         CShellTreeNode* todo = w.OnDesktop(u"todo.txt");
         ASSERT_NE(todo, nullptr);
         EXPECT_EQ(todo->ShellKind(), kShellFileLink);
         // The text comes from the target: 3000000 divided by 1048576 is 2.86, shown as 2.9.
         EXPECT_EQ(w.model.SizeText(todo), CString(u"2.9 MB"));
       }},
      {"refresh keeps the checked paths, or loses them when asked",
       [](World& w) {
         w.model.SetItemCheck(w.Item(u"C:\\Data\\a.txt"), C);
         w.model.Refresh(false);
         // The state is looked up by path again instead of keeping an item pointer across the
         // refresh.
         EXPECT_EQ(w.State(u"C:\\Data\\a.txt"), C);
         EXPECT_EQ(w.State(u"C:\\Data"), P);
         w.model.Refresh(true);
         EXPECT_TRUE(w.model.CollectCheckedPaths().empty());
       }},
      {"list rows: three selected rows take the first row's new state",
       [](World& w) {
         w.model.ShowFolder(w.Item(u"C:\\Data"), false);
         // Rows: Sub, a.txt, b.txt, Empty in the listing's order.
         ASSERT_EQ(w.model.RowCount(), 4u);
         // Row numbers are looked up by name, so the case does not depend on the order in which
         // the folder lists its items.
         std::map<CString, size_t> row;
         for (size_t i = 0; i < w.model.RowCount(); ++i) row[w.model.Row(i)->Name()] = i;
         w.model.ToggleRow(row[u"Sub"]);
         // The first index given decides: a.txt is unchecked, so the new state is checked for all
         // three. Sub was checked already and stays so; flipping each row by itself would have
         // unchecked it.
         w.model.ToggleRows({row[u"a.txt"], row[u"Sub"], row[u"Empty"]});
         EXPECT_EQ(w.State(u"C:\\Data\\a.txt"), C);
         EXPECT_EQ(w.State(u"C:\\Data\\Sub"), C);
         EXPECT_EQ(w.State(u"C:\\Data\\Empty"), C);
         EXPECT_EQ(w.State(u"C:\\Data"), P);
         // A partly checked folder row unchecks with all below.
         w.model.ToggleRow(row[u"b.txt"]);
         // With b.txt all four children are checked, and the folder becomes checked from that
         // alone, without being toggled itself.
         EXPECT_EQ(w.State(u"C:\\Data"), C);
         w.model.Toggle(w.Item(u"C:\\Data\\Sub\\c.txt"));
         // Sub was partly checked after losing c.txt, so its row goes to unchecked and takes d.txt
         // along.
         EXPECT_EQ(w.model.ToggleRow(row[u"Sub"]), U);
         EXPECT_EQ(w.State(u"C:\\Data\\Sub\\c.txt"), U);
       }},
      {"a selection beginning with rows without a box takes the first row with one",
       [](World& w) {
         w.model.ShowFolder(w.Desktop(), false);
         ASSERT_GE(w.model.RowCount(), 4u);
         EXPECT_EQ(CCheckTreeModel::ShellState(w.model.Row(0)), N);
         // Row 0 has no box and cannot supply a new state. Row 2 has one and is unchecked, so rows
         // 2 and 3 become checked, while row 0 keeps answering that it has no box.
         w.model.ToggleRows({0, 1, 2, 3});
         EXPECT_EQ(CCheckTreeModel::ShellState(w.model.Row(0)), N);
         EXPECT_EQ(CCheckTreeModel::ShellState(w.model.Row(2)), C);
         EXPECT_EQ(CCheckTreeModel::ShellState(w.model.Row(3)), C);
         // A file row shows no folder: the list keeps its folder.
         w.model.ShowFolder(w.model.Row(3), false);
         EXPECT_EQ(w.model.CurrentFolder(), w.Desktop());
       }},
      {"an unreadable or vanished folder shows no children and is read once",
       [](World& w) {
         // Both changes are made before the tree first reads C:\Data, so Sub is listed but cannot
         // be opened, and Empty is never listed at all.
         w.shell.SetUnreadable(u"C:\\Data\\Sub");
         w.shell.Remove(u"C:\\Data\\Empty");
         CShellTreeNode* sub = w.Item(u"C:\\Data\\Sub");
         EXPECT_FALSE(w.model.Enumerate(sub));
         // From here on the count must stand still: the failed read is remembered, and neither a
         // second Enumerate nor showing the folder may ask the namespace again.
         const int reads = w.shell.EnumerateCount();
         EXPECT_FALSE(w.model.Enumerate(sub));
         w.model.ShowFolder(sub, false);
         EXPECT_EQ(w.model.RowCount(), 0u);
         EXPECT_EQ(w.shell.EnumerateCount(), reads);
         // Comes after the count is compared, because Item may read further folders on its walk.
         EXPECT_EQ(w.Item(u"C:\\Data\\Empty"), nullptr);
       }},
      {"two Desktop entries of one path make one link",
       [](World& w) {
         // World has put this path on the Desktop already, so this is the second entry for it.
         w.shell.AddDesktopEntry(u"C:\\home\\user\\todo.txt");
         w.model.AttachShell(&w.shell, nullptr);
         w.model.Enumerate(w.Desktop());
         int links = 0;
         for (const auto& c : w.Desktop()->Children()) links += c->Name() == CString(u"todo.txt");
         EXPECT_EQ(links, 1);
       }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.run(w);
  }
}

// Names that differ only in case are different files: a job's path takes
// the item of its own spelling, and only a spelling no item has takes every
// item of that name in any case. Desktop links too.
TEST(ShellSelectionTest, NamesDifferingInCaseAreSelectedByTheirOwnSpelling) {
  // Three files whose names differ only in case, and two such folders holding files of the same
  // names. Matching that ignores case too early would pick the wrong twin or both.
  auto twins = [](CFakeShellNamespace& shell) {
    for (const char16_t* f : {u"C:\\data\\X.h", u"C:\\data\\x.h", u"C:\\data\\X.H", u"C:\\data\\Dir\\a.txt",
                              u"C:\\data\\Dir\\b.txt", u"C:\\data\\dir\\a.txt", u"C:\\data\\dir\\b.txt"})
      shell.AddFile(f, 1);
  };
  // The paths in applied go in, checked is what collecting gives afterwards, and left is what
  // SetCheckedPaths hands back. For example x.H is the spelling of no file, so it takes X.h, x.h
  // and X.H together, while X.h takes only itself.
  struct Case {
    const char* what;
    std::vector<CString> applied, checked, left;
  } cases[] = {
      {"an exact file name: that file only", Paths({u"C:\\data\\X.h"}), Paths({u"C:\\data\\X.h"}), {}},
      {"the drive letter in any case; the file name exact", Paths({u"c:\\data\\x.h"}), Paths({u"C:\\data\\x.h"}), {}},
      {"a spelling no file has: every file of the name", Paths({u"C:\\data\\x.H"}),
       Paths({u"C:\\data\\X.h", u"C:\\data\\x.h", u"C:\\data\\X.H"}), {}},
      {"an exact folder", Paths({u"C:\\data\\Dir\\"}), Paths({u"C:\\data\\Dir\\"}), {}},
      {"an exact folder named without its backslash", Paths({u"C:\\data\\dir"}), Paths({u"C:\\data\\dir\\"}), {}},
      {"a folder spelling no folder has: both folders", Paths({u"C:\\data\\DIR\\"}),
       Paths({u"C:\\data\\Dir\\", u"C:\\data\\dir\\"}), {}},
      {"a path through a folder spelling none has: walked in both", Paths({u"C:\\data\\DIR\\a.txt"}),
       Paths({u"C:\\data\\Dir\\a.txt", u"C:\\data\\dir\\a.txt"}), {}},
      {"paths through each exact folder stay in it", Paths({u"C:\\data\\Dir\\a.txt", u"C:\\data\\dir\\b.txt"}),
       Paths({u"C:\\data\\Dir\\a.txt", u"C:\\data\\dir\\b.txt"}), {}},
      {"a folder found in another case, the file in it exact", Paths({u"C:\\DATA\\X.H"}), Paths({u"C:\\data\\X.H"}),
       {}},
      {"three spellings of one name beside a missing one",
       Paths({u"C:\\data\\X.H", u"C:\\data\\gone.h", u"C:\\data\\x.h"}), Paths({u"C:\\data\\x.h", u"C:\\data\\X.H"}),
       Paths({u"C:\\data\\gone.h"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFakeShellNamespace shell;
    twins(shell);
    CCheckTreeModel model;
    model.AttachShell(&shell, nullptr);
    // The paths handed back keep the spelling they were given in. In the last case gone.h is
    // returned and the two paths around it are still applied.
    EXPECT_EQ(model.SetCheckedPaths(c.applied), c.left);
    const std::vector<CString> checked = model.CollectCheckedPaths();
    EXPECT_EQ(checked, c.checked);
    // Collected, then applied to a fresh tree: the same items and no more.
    CCheckTreeModel fresh;
    fresh.AttachShell(&shell, nullptr);
    EXPECT_TRUE(fresh.SetCheckedPaths(checked).empty());
    // Collected paths use each item's own spelling, so on the second pass every path hits an exact
    // match and the search in any case never widens the selection.
    EXPECT_EQ(fresh.CollectCheckedPaths(), checked);
  }

  // Desktop entries of two spellings are two links, each to its own file.
  CFakeShellNamespace shell;
  twins(shell);
  // Entries that repeat one path are merged into one link, so merging has to compare the exact
  // spelling, or the second entry would vanish here.
  shell.AddDesktopEntry(u"C:\\data\\X.h");
  shell.AddDesktopEntry(u"C:\\data\\x.h");
  CCheckTreeModel model;
  model.AttachShell(&shell, nullptr);
  model.Enumerate(model.GetDesktop());
  std::vector<CShellTreeNode*> links;
  // The Desktop also holds items that are no file links, such as My Computer; only the links are
  // kept, in the order of their listing.
  for (const auto& c : model.GetDesktop()->Children())
    if (static_cast<CShellTreeNode*>(c.get())->ShellKind() == kShellFileLink)
      links.push_back(static_cast<CShellTreeNode*>(c.get()));
  ASSERT_EQ(links.size(), 2u);
  // Only the second link's file may change. If both links shared one target, the first would turn
  // checked too.
  model.Toggle(links[1]);
  EXPECT_EQ(model.CollectCheckedPaths(), Paths({u"C:\\data\\x.h"}));
  EXPECT_EQ(CCheckTreeModel::ShellState(links[0]), U);
}

// The same model as a location tree (no namespace): the shell calls leave
// its items alone.
TEST(ShellSelectionTest, ALocationTreeKeepsItsItemsWhenAskedForPaths) {
  CCheckTreeModel model;
  // AddChild takes over ownership and returns a plain pointer into the tree, which stays valid as
  // long as the model keeps the item.
  auto* host = static_cast<CHostNode*>(model.GetRoot()->AddChild(std::make_unique<CHostNode>(u"pc", u"")));
  CLocationNode* file = host->AddChild(std::make_unique<CFileSystemNode>(u"C:\\a.txt"));
  model.SetCheck(file, C);
  EXPECT_TRUE(model.CollectCheckedPaths().empty());
  // Without a namespace no path can be resolved, so the whole list comes back as not applied.
  EXPECT_EQ(model.SetCheckedPaths(Paths({u"C:\\b.txt"})), Paths({u"C:\\b.txt"}));
  // Asked to drop the checked paths, yet the marks below must survive: in a tree without a
  // namespace there is nothing to read the items from again.
  model.Refresh(true);
  ASSERT_EQ(model.GetRoot()->Children().size(), 1u);
  // The host is listed as well, after the file, because its only child being checked makes it
  // checked.
  EXPECT_EQ(model.GetCheckedList(), std::vector<CLocationNode*>({file, host}));
  EXPECT_EQ(host->GetCheckState(), C);
}

// Random toggles against a brute-force model ------------------------------

TEST(ShellSelectionTest, RandomTogglesAgreeWithABruteForceModel) {
  // The fixed seed repeats the same run on every platform, as the standard defines the engine's
  // output. The modulo is used for the same reason: the standard distributions may give different
  // numbers from one library to another.
  std::mt19937 random(64);
  CFakeShellNamespace shell;
  std::vector<CString> folders{u"C:\\"};
  for (int i = 0; i < 40; ++i) {
    // Each parent is drawn from the folders made so far, so the tree grows to uneven depth, and
    // some folders stay empty.
    const CString parent = folders[random() % folders.size()];
    // The root ends in a backslash already and the other folders do not, so the separator is added
    // only where it is missing.
    const CString path = parent + (parent[parent.GetLength() - 1] == u'\\' ? u"" : u"\\") + CString(u"f") +
                         CString(std::to_string(i).c_str());
    shell.AddFolder(path);
    folders.push_back(path);
  }
  for (int i = 0; i < 120; ++i) {
    const CString parent = folders[random() % folders.size()];
    // The prefixes f and x and the running number keep every name unique, so no file replaces
    // another item.
    shell.AddFile(parent + (parent[parent.GetLength() - 1] == u'\\' ? u"" : u"\\") + CString(u"x") +
                  CString(std::to_string(i).c_str()) + u".dat", i);
  }
  CCheckTreeModel model;
  model.AttachShell(&shell, nullptr);
  // Everything read: every item of the drive.
  std::vector<CShellTreeNode*> items;
  CShellTreeNode* drive = model.FindChild(model.FindChild(model.GetDesktop(), kShellMyComputer), kShellDrive);
  ASSERT_NE(drive, nullptr);
  // Reads the entire drive before anything is toggled. An item without children counts as a leaf
  // below, and that holds only for folders that have been read.
  for (std::vector<CShellTreeNode*> queue{drive}; !queue.empty();) {
    CShellTreeNode* at = queue.back();
    queue.pop_back();
    items.push_back(at);
    model.Enumerate(at);
    for (const auto& c : at->Children()) queue.push_back(static_cast<CShellTreeNode*>(c.get()));
  }
  // The brute force: leaves carry the truth; a folder is derived from all
  // the leaves below it, looked at afresh each time.
  std::map<CShellTreeNode*, bool> leaf;
  for (CShellTreeNode* item : items)
    if (item->Children().empty()) leaf[item] = false;
  // Kept in a std::function because the lambda calls itself by name. For a leaf it gives just the
  // leaf's own mark.
  std::function<void(CShellTreeNode*, std::vector<bool>*)> leavesBelow = [&](CShellTreeNode* n, std::vector<bool>* out) {
    if (n->Children().empty()) out->push_back(leaf[n]);
    for (const auto& c : n->Children()) leavesBelow(static_cast<CShellTreeNode*>(c.get()), out);
  };
  // No checked leaf gives unchecked, all of them checked, anything between partly checked: 3 of 5
  // is P. A leaf sees only itself and so can never come out as partly checked.
  auto expected = [&](CShellTreeNode* n) {
    std::vector<bool> below;
    leavesBelow(n, &below);
    const auto checked = std::count(below.begin(), below.end(), true);
    return checked == 0 ? U : checked == static_cast<long>(below.size()) ? C : P;
  };
  // Compares every item with the brute force, then the model's list of checked items with the
  // items that really are checked. An ASSERT in here leaves only the lambda, so the caller has to
  // look for the failure itself.
  auto verify = [&](CCheckTreeModel& m, const std::vector<CShellTreeNode*>& all, int step) {
    std::set<CLocationNode*> checked;
    for (CShellTreeNode* item : all) {
      ASSERT_EQ(CCheckTreeModel::ShellState(item), expected(item)) << "step " << step << " " << ToUtf8(item->GetPath().str());
      if (item->GetCheckState() == C) checked.insert(item);
    }
    const auto& list = m.GetCheckedList();
    ASSERT_EQ(std::set<CLocationNode*>(list.begin(), list.end()), checked) << "step " << step;
    // A set hides duplicates, so the sizes are compared as well to catch an item listed twice.
    ASSERT_EQ(list.size(), checked.size());
  };
  for (int step = 0; step < 400; ++step) {
    CShellTreeNode* item = items[random() % items.size()];
    // Taken before the leaves are changed. Only an unchecked item becomes checked; a partly
    // checked one is emptied like a checked one.
    const bool check = expected(item) == U;
    std::vector<CShellTreeNode*> below{item};
    // Walked by index because the vector grows during the loop, which would invalidate iterators.
    for (size_t i = 0; i < below.size(); ++i) {
      if (below[i]->Children().empty()) leaf[below[i]] = check;
      for (const auto& c : below[i]->Children()) below.push_back(static_cast<CShellTreeNode*>(c.get()));
    }
    EXPECT_EQ(model.Toggle(item), check ? C : U);
    verify(model, items, step);
    // Stops at the first step that disagrees; later steps would only repeat the same error.
    if (HasFatalFailure()) return;
  }
  // The paths collected, applied on a fresh selection, give the same marks.
  const std::vector<CString> paths = model.CollectCheckedPaths();
  CCheckTreeModel fresh;
  fresh.AttachShell(&shell, nullptr);
  // This tree has read nothing yet, so applying the paths has to read its own way down to each
  // item.
  EXPECT_TRUE(fresh.SetCheckedPaths(paths).empty());
  EXPECT_EQ(fresh.CollectCheckedPaths(), paths);
  for (CShellTreeNode* item : items) {
    CShellTreeNode* twin = nullptr;
    // Find the twin by path through the fresh tree, reading on the way.
    std::vector<CShellTreeNode*> walk{fresh.FindChild(fresh.GetDesktop(), kShellMyComputer)};
    for (size_t i = 0; i < walk.size() && !twin; ++i) {
      fresh.Enumerate(walk[i]);
      for (const auto& c : walk[i]->Children()) {
        auto* child = static_cast<CShellTreeNode*>(c.get());
        // Equality alone decides the twin. The prefix test beside it adds no backslash, so C:\f1
        // is also walked when C:\f12 is wanted; that costs some reading but cannot give a wrong
        // result.
        if (child->GetPath() == item->GetPath()) twin = child;
        else if (item->GetPath().Left(child->GetPath().GetLength()) == child->GetPath()) walk.push_back(child);
      }
    }
    ASSERT_NE(twin, nullptr) << ToUtf8(item->GetPath().str());
    EXPECT_EQ(CCheckTreeModel::ShellState(twin), CCheckTreeModel::ShellState(item)) << ToUtf8(item->GetPath().str());
  }
}

// The real provider on a machine root --------------------------------------

class MachineShellTest : public keepline::testing::MachineRootTest {};

TEST_F(MachineShellTest, ListsTheMachineAsItIs) {
  keepline::testing::ScopedTz tz("UTC");
  const std::string c = Root().OnC();
  fs::create_directories(c + "/with space/it's");
  fs::create_directories(c + "/naïve ü/deep");
  fs::create_directories(c + "/home/u/Desktop");
  fs::create_directories(c + "/srv/share/inside");
  fs::create_directories(c + "/srv/share/other");
  keepline::testing::WriteWholeFile(c + "/with space/it's/a file.txt", std::string(1025, 'x'));
  keepline::testing::WriteWholeFile(c + "/with space/it's/other.txt", "x");
  keepline::testing::WriteWholeFile(c + "/naïve ü/ß.txt", "x");
  keepline::testing::WriteWholeFile(c + "/.hidden", "x");
  keepline::testing::WriteWholeFile(c + "/marked", "x");
  keepline::testing::WriteWholeFile(c + "/home/u/Desktop/note.txt", "x");
  // Not every file system can store the attribute. Where it fails, the check on this file is left
  // out further down.
  const bool stored = platform::SetFileAttributesLinux(c + "/marked", FILE_ATTRIBUTE_HIDDEN) != FALSE;
  // Links that would trap a walk that follows them: one points back to its own folder, and the
  // next two point at each other and lead nowhere.
  fs::create_directory_symlink(".", c + "/loop");
  fs::create_symlink("b", c + "/a-link");
  fs::create_symlink("a-link", c + "/b");
  // The drive's first entry (a root lists no "." and ".."): a link to the
  // root itself.
  fs::create_directory_symlink(".", c + "/!up");
  timespec times[2] = {{1704207840, 0}, {1704207840, 0}};  // 2024-01-02 15:04 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, (c + "/with space/it's/a file.txt").c_str(), times, 0), 0);
  // Written before the namespace is made. The share points into the same folder tree, so its
  // content is reachable both as C:\srv\share and as \\srv\share.
  Root().WritePlatformIni("[drives]\nC=" + c + "\n[unc]\n\\\\srv\\share=" + c + "/srv/share\n");

  auto shell = MakeMachineShellNamespace(c + "/home/u", c + "/home/u/Desktop");
  auto types = MakeContentTypeDescriber();
  CCheckTreeModel model;
  model.AttachShell(shell.get(), types.get());
  model.Enumerate(model.GetDesktop());
  std::vector<CString> desktop;
  for (const auto& child : model.GetDesktop()->Children()) desktop.push_back(child->Name());
  // The computer by its host name, the network, the home folder.
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays in place: gethostname need
  // not terminate a name that it cuts short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const CString computer(host);
  // The exact order counts: computer, network and home come before the file found in the desktop
  // folder.
  EXPECT_EQ(desktop, Paths({computer.GetString(), u"Network", u"Home", u"note.txt"}));

  CShellTreeNode* drive = model.FindChild(model.FindChild(model.GetDesktop(), kShellMyComputer), kShellDrive);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->GetPath(), CString(u"C:\\"));
  model.Enumerate(drive);
  std::map<CString, CShellTreeNode*> top;
  for (const auto& child : drive->Children()) top[child->Name()] = static_cast<CShellTreeNode*>(child.get());
  for (const char16_t* name : {u"with space", u"naïve ü", u".hidden", u"marked", u"loop", u"a-link", u"b", u"home", u"srv"})
    EXPECT_TRUE(top.count(name)) << ToUtf8(name);
  // Links, the loop among them, are files: never descended.
  for (const char16_t* name : {u"loop", u"a-link", u"b"}) EXPECT_EQ(top[name]->ShellKind(), kShellFile) << ToUtf8(name);
  EXPECT_TRUE(model.TreeChildren(top[u"loop"]).empty());
  // An exclamation mark comes before the dot and the letters, which puts this link in first place.
  // It must be listed like any other link and not be passed over as a dot entry.
  ASSERT_EQ(drive->Children().front()->Name(), CString(u"!up"));
  EXPECT_EQ(top[u"!up"]->ShellKind(), kShellFile);
  // A leading dot is enough to show the item as hidden, without a stored attribute; the file
  // called marked needs the attribute, its name being plain.
  EXPECT_TRUE(top[u".hidden"]->Attributes() & kShellAttrGhosted);
  if (stored) {
    EXPECT_TRUE(top[u"marked"]->Attributes() & kShellAttrGhosted);
  }
  EXPECT_FALSE(top[u"with space"]->Attributes() & kShellAttrGhosted);

  // Names with a space, an apostrophe and non-ASCII letters go to the path
  // list and back.
  CShellTreeNode* apostrophe = model.TreeChildren(top[u"with space"]).at(0);
  model.Enumerate(apostrophe);
  auto* file = static_cast<CShellTreeNode*>(apostrophe->Children().at(0).get());
  EXPECT_EQ(file->GetPath(), CString(u"C:\\with space\\it's\\a file.txt"));
  EXPECT_EQ(model.SizeText(file), CString(u"1.0 KB"));
  EXPECT_EQ(model.DateText(file), CString(u"01/02/24 15:04:00"));
  EXPECT_FALSE(model.TypeText(file).IsEmpty());
  EXPECT_FALSE(model.TypeText(apostrophe).IsEmpty());
  model.SetItemCheck(file, C);
  // Only the folder deep is checked. Its neighbour ß.txt stays unchecked, so the path collected is
  // that of deep and not of the folder above.
  model.SetItemCheck(model.TreeChildren(top[u"naïve ü"]).at(0), C);
  const auto paths = model.CollectCheckedPaths();
  EXPECT_EQ(paths, Paths({u"C:\\naïve ü\\deep\\", u"C:\\with space\\it's\\a file.txt"}));
  CCheckTreeModel again;
  again.AttachShell(shell.get(), types.get());
  EXPECT_TRUE(again.SetCheckedPaths(paths).empty());
  EXPECT_EQ(again.CollectCheckedPaths(), paths);

  // The share table gives the network side.
  EXPECT_TRUE(again.SetCheckedPaths(Paths({u"\\\\srv\\share\\inside\\"})).empty());
  EXPECT_EQ(again.CollectCheckedPaths().back(), CString(u"\\\\srv\\share\\inside\\"));
  // A folder that vanished shows no children.
  fs::remove_all(c + "/naïve ü/deep");
  CCheckTreeModel late;
  late.AttachShell(shell.get(), types.get());
  // A fresh model has no earlier listing to rely on. The parent folder still exists, but the last
  // part is no longer found, so the path comes back as not applied.
  EXPECT_EQ(late.SetCheckedPaths(Paths({u"C:\\naïve ü\\deep\\"})), Paths({u"C:\\naïve ü\\deep\\"}));
}

// A proc file system mounted in the drive (as /proc is when the whole
// machine is drive C:) lists as an empty folder in the shell namespace; the
// folder beside it lists as before.
TEST_F(MachineShellTest, APseudoFileSystemInTheDriveListsNothing) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "a proc file system of its own needs root";
  const std::string c = Root().OnC();
  fs::create_directories(c + "/plain/inner");
  // Bound to a name so that the mount lasts until the end of the test; a temporary would be gone
  // after this statement.
  const keepline::testing::ScopedProcMount kernel{c + "/kernel"};
  ASSERT_TRUE(kernel.mounted);
  Root().WritePlatformIni("[drives]\nC=" + c + "\n");

  // A home and a desktop folder off every drive: the drive's own items only.
  const std::string away = Root().Path() + "/away";
  fs::create_directories(away);
  auto shell = MakeMachineShellNamespace(away, away);
  CCheckTreeModel model;
  model.AttachShell(shell.get(), nullptr);
  CShellTreeNode* drive = model.FindChild(model.FindChild(model.GetDesktop(), kShellMyComputer), kShellDrive);
  ASSERT_NE(drive, nullptr);
  model.Enumerate(drive);
  std::map<CString, CShellTreeNode*> top;
  for (const auto& child : drive->Children()) top[child->Name()] = static_cast<CShellTreeNode*>(child.get());
  ASSERT_TRUE(top.count(u"kernel") && top.count(u"plain"));
  // True tells an empty folder from one that cannot be read, for which Enumerate gives false.
  EXPECT_TRUE(model.Enumerate(top[u"kernel"]));
  EXPECT_TRUE(top[u"kernel"]->Children().empty()) << "the kernel's entries are not listed";
  EXPECT_EQ(model.TreeChildren(top[u"plain"]).size(), 1u);
}

// The type column of each kind of drive, over the fake and the real
// provider: the real one through the drive table and the file system under
// each letter (a FUSE mount is a network drive, tmpfs a RAM disk).
TEST_F(MachineShellTest, EachKindOfDriveShowsItsOwnType) {
  const std::string bindfs = keepline::testing::FindProgram("bindfs");
  const bool canMount = keepline::testing::RunningAsRoot() && !bindfs.empty();
  const std::string share = Root().Under("share"), mounted = Root().Under("n");
  fs::create_directories(share);
  fs::create_directories(mounted);
  fs::create_directories(Root().Under("r"));
  fs::create_directories(Root().Under("g"));
  // Undoes the mount in its destructor, so that a failed ASSERT leaving the test early does not
  // leave it behind. The guard is made before the mount and does nothing unless mounted was set.
  struct Unmount {
    std::string at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) keepline::testing::RunProgram({"fusermount", "-u", at});
    }
  } unmount{mounted};
  if (canMount) unmount.mounted = keepline::testing::RunProgram({bindfs, share, mounted}).exitCode == 0;
  struct statfs shm {};
  // /dev/shm serves as the RAM disk only where statfs reports the expected file system type.
  // Elsewhere drive M is left out of the table, and only the fake provider shows it.
  const bool ramDisk = ::statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x01021994;

  struct Case {
    char16_t letter;
    UINT type;
    std::string drive;  // the drive table's line; empty: this machine cannot give it
    const char16_t* text;
  };
  const Case cases[] = {
      {u'C', DRIVE_FIXED, "C=/", u"Disk"},
      {u'R', DRIVE_REMOVABLE, "R=" + Root().Under("r") + ";removable", u"Removable Disk"},
      {u'G', DRIVE_CDROM, "G=" + Root().Under("g") + ";optical=" + Root().Under("discs"), u"CD Drive"},
      {u'N', DRIVE_REMOTE, unmount.mounted ? "N=" + mounted : std::string(), u"Network Drive"},
      {u'M', DRIVE_RAMDISK, ramDisk ? "M=/dev/shm" : std::string(), u"RAM Disk"},
  };
  // Gives the type text for each drive letter. Both providers go through this same code, so a
  // difference can only come from the provider. Without My Computer the map is empty, and the
  // count checks of the caller fail.
  auto typesShown = [](IShellNamespace* shell) {
    CCheckTreeModel model;
    model.AttachShell(shell, nullptr);
    CShellTreeNode* computer = model.FindChild(model.GetDesktop(), kShellMyComputer);
    std::map<char16_t, CString> shown;
    if (!computer || !model.Enumerate(computer)) return shown;
    for (const auto& c : computer->Children()) {
      auto* drive = static_cast<CShellTreeNode*>(c.get());
      shown[drive->GetPath()[0]] = model.TypeText(drive);
      // A drive row fills only the type column; size and date stay empty for every kind.
      EXPECT_TRUE(model.SizeText(drive).IsEmpty());
      EXPECT_TRUE(model.DateText(drive).IsEmpty());
    }
    return shown;
  };

  CFakeShellNamespace fake;
  std::string table = "[drives]\n";
  for (const Case& c : cases) {
    // The fake gets all the drives, the table only those that this machine can give.
    fake.AddDrive(c.letter, c.type);
    if (!c.drive.empty()) table += c.drive + "\n";
  }
  Root().WritePlatformIni(table);
  auto machine = MakeMachineShellNamespace(Root().Under("home"), Root().Under("desktop"));
  const auto fromFake = typesShown(&fake), fromMachine = typesShown(machine.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    // Asserted first because at() would throw for a missing letter and hide which drive it was.
    ASSERT_TRUE(fromFake.count(c.letter));
    EXPECT_EQ(fromFake.at(c.letter), CString(c.text));
    if (c.drive.empty()) {
      std::cout << "no " << ToUtf8(c.text) << " on this machine: only the fake shows one\n";
      continue;
    }
    ASSERT_TRUE(fromMachine.count(c.letter));
    EXPECT_EQ(fromMachine.at(c.letter), CString(c.text));
  }
}

// A drive's name comes from the mount its folder lies on: listing many
// drives reads the mount table once, not once a drive, and a mount that comes
// or goes renames its drive on the next listing. Other programs mounting
// meanwhile cost a read each, so a few are let pass.
TEST_F(MachineShellTest, ManyDrivesAreNamedFromOneReadOfTheMountTable) {
  // How many extra reads are tolerated because of mounts made by other programs while the test
  // runs.
  constexpr int kElsewhere = 2;
  const std::string bindfs = keepline::testing::FindProgram("bindfs");
  const bool canMount = keepline::testing::RunningAsRoot() && !bindfs.empty();
  std::string table = "[drives]\n";
  // C to Z makes 24 drives, each on a folder of its own, so a read for every drive would go far
  // beyond the limit checked below.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string folder = Root().Under(std::string("drive-") + letter);
    fs::create_directories(folder);
    table += std::string(1, letter) + "=" + folder + "\n";
  }
  Root().WritePlatformIni(table);
  // The network mount is laid over the folder of drive N, so mounting and unmounting it changes
  // that one name and nothing in the drive table.
  const std::string share = Root().Under("share"), network = Root().Under("drive-N");
  fs::create_directories(share);
  struct Unmount {
    std::string at;
    bool mounted = false;
    // Can be called before the end of the test; clearing the flag keeps the destructor from
    // unmounting a second time.
    void Now() {
      if (mounted) keepline::testing::RunProgram({"fusermount", "-u", at});
      mounted = false;
    }
    ~Unmount() { Now(); }
  } unmount{network};
  if (canMount) unmount.mounted = keepline::testing::RunProgram({bindfs, share, network}).exitCode == 0;

  auto shell = MakeMachineShellNamespace(Root().Under("home"), Root().Under("desktop"));
  // Each call builds a new model on the same namespace, so the drives are listed anew and whatever
  // is remembered between calls is held by the namespace, not by the model.
  auto names = [&] {
    CCheckTreeModel model;
    model.AttachShell(shell.get(), nullptr);
    std::vector<CString> shown;
    CShellTreeNode* computer = model.FindChild(model.GetDesktop(), kShellMyComputer);
    if (computer && model.Enumerate(computer))
      for (const auto& c : computer->Children()) shown.push_back(c->Name());
    return shown;
  };
  // A local drive by the name of the folder it maps to.
  auto expected = [&](bool networkDrive) {
    std::vector<CString> out;
    for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
      // Only a mounted N is named by its type and letter; every other drive is called after its
      // folder, such as drive-C.
      if (letter == u'N' && networkDrive) out.push_back(CString(u"Network Drive (N:)"));
      else out.push_back(CString(u"drive-" + std::u16string(1, letter)));
    }
    return out;
  };

  // Set up before the first listing so that its read is counted too.
  keepline::testing::MountTableReads reads;
  EXPECT_EQ(names(), expected(unmount.mounted));
  EXPECT_LE(reads.Count(), 1 + kElsewhere) << "24 drives";
  const int afterFirst = reads.Count();
  EXPECT_EQ(names(), expected(unmount.mounted));
  // The second listing need not read the table at all, so only the tolerated reads of others are
  // allowed on top of the first count.
  EXPECT_LE(reads.Count() - afterFirst, kElsewhere) << "nothing mounted since";
  // Placed here so that the counts above are tested on every machine, and only the part that needs
  // a real mount is skipped.
  if (!unmount.mounted) GTEST_SKIP() << "a network drive of its own needs root and bindfs";
  // The namespace is told nothing of this; it has to notice the changed mount table by itself on
  // the next listing.
  unmount.Now();
  EXPECT_EQ(names(), expected(false)) << "the unmounted drive is a local disk again";
}

// Types come from the shared MIME database, as a file manager names them,
// each with a capital first letter.
TEST(ContentTypeTest, TypesAreTheSharedMimeDatabasesWithACapitalFirstLetter) {
  if (!fs::exists("/usr/share/mime/packages/freedesktop.org.xml")) GTEST_SKIP() << "no shared MIME database";
  auto types = MakeContentTypeDescriber();
  // No such files are created, so the description has to come from the name and the folder flag
  // alone. The upper-case NOTES.TXT shows that the case of the extension does not matter.
  const struct {
    const char16_t* name;
    bool folder;
    const char* type;
  } cases[] = {{u"Docs", true, "Folder"}, {u"a.txt", false, "Plain text document"},
               {u"NOTES.TXT", false, "Plain text document"}, {u"photo.png", false, "PNG image"}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ToUtf8(types->Describe(CString(c.name), c.folder).str()), c.type) << platform::ToUtf8(c.name);
  }
}

}  // namespace
