// The contents of a backup set as the restore and compare pages show them:
// the size and date texts of the file lists, the folder tree built from
// crafted catalogues (the edge cases of the views, entries out of place,
// nesting as deep as a catalogue may go) and the file list over it.
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/locations/NodeFormat.h"

#include "platform/core/FileTime.h"
#include "platform/host/HostName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

// The time zone of one test, put back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old, m_had = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) setenv("TZ", m_old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string m_old;
  bool m_had = false;
};

std::uint64_t TicksOfUtc(int year, int month, int day, int hour, int minute) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  FILETIME ft{};
  EXPECT_TRUE(platform::SystemTimeToFileTime(&st, &ft));
  return platform::FileTimeToU64(ft);
}

TEST(NodeFormat, SizesAndLocalDatesOfTheFileListColumns) {
  struct SizeCase {
    std::uint64_t size;
    const char* text;
  } sizes[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1047552, "1023 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1.0 GB"},
      {1073741824, "1.0 GB"},
      {4294967296ULL, "4.0 GB"},
      {5ULL * 1073741824 + 536870912, "5.5 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(c.text, U8(FormatByteSize(c.size))) << c.size;

  ScopedTimeZone berlin("Europe/Berlin");
  struct DateCase {
    std::uint64_t ticks;
    const char* text;
  } dates[] = {
      {TicksOfUtc(2024, 1, 15, 23, 30), "01/16/24 00:30:00"},  // winter: UTC+1, the day moves on
      {TicksOfUtc(2024, 7, 15, 12, 5), "07/15/24 14:05:00"},   // summer: UTC+2
      {TicksOfUtc(2024, 3, 31, 0, 59), "03/31/24 01:59:00"},   // the hour before the spring change
      {TicksOfUtc(2024, 3, 31, 1, 0), "03/31/24 03:00:00"},    // and the instant of it
      {0, ""},
      {0x00000000FFFFFFFFULL, ""},  // a high half of 0
      {0x01DA000000000000ULL, ""},  // a low half of 0
  };
  for (const auto& c : dates) EXPECT_EQ(c.text, U8(FormatFileTimeDate(c.ticks))) << c.ticks;

  CatalogNodeEntry file;
  file.type = CCatalogNode::kTypeFile;
  file.path = u"a.txt";
  file.fileTime = platform::U64ToFileTime(TicksOfUtc(2023, 12, 31, 23, 59));
  const CCatalogNode node(file);
  EXPECT_EQ("01/01/24 00:59:00", U8(FormatNodeDate(&node)));
  EXPECT_EQ("", U8(FormatNodeDate(nullptr)));
  const CHostNode computer(CString(u"PC1"), CString());
  EXPECT_EQ("", U8(FormatNodeDate(&computer)));

  ScopedTimeZone newYork("America/New_York");
  EXPECT_EQ("12/31/23 18:59:00", U8(FormatNodeDate(&node)));
}


// --- The folder tree and the file list over crafted catalogues ---

// One catalogue entry of a table: kind, name, size, UTC ticks, address.
struct Entry {
  DWORD kind;
  const char* name;
  std::uint64_t size = 0;
  std::uint64_t ticks = 0;
  const char* address = "";
};
constexpr DWORD kPc = CCatalogEntry::kKindComputer;
constexpr DWORD kDir = CCatalogEntry::kKindFolder;
constexpr DWORD kFile = CCatalogEntry::kKindFile;

// A list as the engine hands one out; its entries are freed with it.
struct CraftedList {
  CCatalogEntryList list;
  CraftedList() = default;
  explicit CraftedList(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) Add(e.kind, CString(platform::FromUtf8(e.name)), e.size, e.ticks, e.address);
  }
  void Add(DWORD kind, const CString& name, std::uint64_t size = 0, std::uint64_t ticks = 0, const char* address = "") {
    auto* entry = new CCatalogEntry();
    entry->SetKind(kind);
    entry->SetName(name);
    entry->SetPath(name);
    entry->SetAddress(CString(platform::FromUtf8(address)));
    entry->SetFileSize(size);
    entry->SetLastWriteTime(platform::U64ToFileTime(ticks));
    list.AddEntry(entry);
  }
  ~CraftedList() { list.DeleteAll(); }
};

struct RecordingTree : IBakTreeControl {
  std::vector<std::string> calls;
  std::vector<std::vector<CLocationNode*>> inserted;
  void DeleteAllItems() override { calls.push_back("delete-all"); }
  void InsertRootItems(const std::vector<CLocationNode*>& computers) override {
    calls.push_back("roots " + std::to_string(computers.size()));
  }
  void InsertChildItems(CLocationNode* parent, const std::vector<CLocationNode*>& folders) override {
    calls.push_back("insert " + U8(parent->Name()) + " " + std::to_string(folders.size()));
    inserted.push_back(folders);
  }
  void ExpandItem(CLocationNode* node) override { calls.push_back("expand " + U8(node->Name())); }
  void SelectItem(CLocationNode* node) override { calls.push_back("select " + U8(node->Name())); }
  void RefreshItem(CLocationNode*) override { ++refreshed; }
  int refreshed = 0;
};

struct RecordingList : IBakListControl {
  std::size_t rows = 0;
  int counts = 0, redraws = 0, focused = 0;
  std::map<std::size_t, bool> selected;
  void SetRowCount(std::size_t n) override {
    rows = n;
    ++counts;
  }
  void RefreshRows() override { ++redraws; }
  void SetRowSelected(std::size_t row, bool on, bool) override { selected[row] = on; }
  void FocusList() override { ++focused; }
};

// A restore page's catalogue area: the model, both views linked, and the
// drawn controls recorded.
struct ContentsPane {
  CCheckTreeModel model;
  CBakDirView tree;
  CBakFileView list;
  RecordingTree treeControl;
  RecordingList listControl;
  ContentsPane() {
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    tree.SetFileView(&list);
    tree.SetControl(&treeControl);
    list.SetDirView(&tree);
    list.SetControl(&listControl);
  }
  int Load(const std::vector<Entry>& entries) {
    CraftedList crafted(entries);
    return tree.LoadCatalogTree(&crafted.list);
  }
  // The child of `parent` shown as `name`.
  CLocationNode* Child(CLocationNode* parent, const std::string& name) {
    if (!parent) return nullptr;
    for (const auto& c : parent->Children()) {
      const auto* cat = dynamic_cast<const CCatalogNode*>(c.get());
      if ((cat ? U8(cat->GetDisplayName()) : U8(c->Name())) == name) return c.get();
    }
    return nullptr;
  }
  CLocationNode* At(const std::vector<std::string>& names) {
    CLocationNode* at = model.GetRoot();
    for (const std::string& n : names) at = Child(at, n);
    return at;
  }
};

// The node tree as text: one line a node, indented by depth, "name" for
// folders and computers, "name=size" for files, "[drive]" for drive roots;
// children in their order. Walked without recursion.
std::string Dump(const CLocationNode* root) {
  std::ostringstream out;
  std::vector<std::pair<const CLocationNode*, int>> stack;
  for (auto it = root->Children().rbegin(); it != root->Children().rend(); ++it) stack.emplace_back(it->get(), 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    const auto* cat = dynamic_cast<const CCatalogNode*>(node);
    out << std::string(static_cast<std::size_t>(depth), ' ') << U8(cat ? cat->GetDisplayName() : node->Name());
    if (node->GetKind() == CLocationNode::kKindFile) out << "=" << cat->GetSize();
    if (node->GetKind() == CLocationNode::kKindLocalDrive) out << "[drive]";
    out << "\n";
    for (auto it = node->Children().rbegin(); it != node->Children().rend(); ++it) stack.emplace_back(it->get(), depth + 1);
  }
  return out.str();
}

TEST(BackupContents, CataloguesBecomeOneTreeOfComputersFoldersAndFiles) {
  CString local;
  ASSERT_TRUE(platform::GetComputerNameString(local));
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string tree;
    std::size_t skipped = 0;
  } cases[] = {
      {"two computers show two root items",
       {{kPc, "PC1"}, {kDir, "C:\\"}, {kDir, "C:\\a"}, {kFile, "f", 3}, {kPc, "PC2"}, {kDir, "D:\\"}, {kDir, "D:\\b"},
        {kFile, "g", 4}},
       "PC1\n C:[drive]\n  a\n   f=3\nPC2\n D:[drive]\n  b\n   g=4\n"},
      {"a folder repeated in order adds no item; its files join the first",
       {{kPc, "PC1"}, {kDir, "C:\\a"}, {kFile, "f", 1}, {kDir, "C:\\a"}, {kFile, "g", 2}},
       "PC1\n a\n  f=1\n  g=2\n"},
      {"a folder repeated out of order, after another and below it",
       {{kPc, "PC1"}, {kDir, "C:\\"}, {kDir, "C:\\a"}, {kFile, "f", 1}, {kDir, "C:\\b"}, {kDir, "C:\\b\\c"},
        {kFile, "h", 5}, {kDir, "C:\\a"}, {kFile, "g", 2}, {kDir, "C:\\b\\c\\d"}, {kFile, "i", 6}},
       "PC1\n C:[drive]\n  a\n   f=1\n   g=2\n  b\n   c\n    h=5\n    d\n     i=6\n"},
      {"C: and C:\\ are one drive root",
       {{kPc, "PC1"}, {kDir, "C:"}, {kFile, "x", 1}, {kDir, "C:\\"}, {kFile, "y", 2}, {kDir, "c:\\low"}},
       "PC1\n C:[drive]\n  x=1\n  y=2\n  low\n"},
      {"an empty first computer name is this computer's",
       {{kPc, "  "}, {kDir, "C:\\"}},
       U8(local) + "\n C:[drive]\n"},
      {"entries before any computer or folder are skipped",
       {{kFile, "lost", 1}, {kDir, "C:\\nowhere"}, {kPc, "PC1"}, {kFile, "top", 2}, {kDir, "C:\\"}},
       "PC1\n top=2\n C:[drive]\n", 2},
      {"the same computer twice in a row is one; a later one again is another",
       {{kPc, "PC1"}, {kDir, "C:\\a"}, {kPc, "PC1"}, {kFile, "f", 1}, {kPc, "PC2"}, {kPc, "PC1"}, {kDir, "C:\\a"}},
       "PC1\n a\n  f=1\nPC2\nPC1\n a\n"},
      {"names differing in letter case are two folders, each found by its own spelling",
       {{kPc, "PC1"}, {kDir, "C:\\Data"}, {kDir, "C:\\data"}, {kDir, "C:\\Data\\x"}, {kFile, "X.h", 1},
        {kDir, "C:\\data\\x"}, {kFile, "x.h", 2}, {kDir, "C:\\DATA\\y"}},
       "PC1\n Data\n  x\n   X.h=1\n data\n  x\n   x.h=2\n  y\n"},
      {"names are display text: blanks, dots and UTF-8 stay as they are",
       {{kPc, "PC1"}, {kDir, "C:\\"}, {kDir, "C:\\a b "}, {kDir, "C:\\a b"}, {kFile, "..\\..\\etc\\passwd", 7},
        {kDir, "C:\\a b \\Grüße ✓"}, {kFile, " .", 8}},
       "PC1\n C:[drive]\n  a b \n   Grüße ✓\n     .=8\n  a b\n   ..\\..\\etc\\passwd=7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContentsPane pane;
    ASSERT_EQ(0, pane.Load(c.entries));
    EXPECT_EQ(c.tree, Dump(pane.model.GetRoot()));
    EXPECT_EQ(c.skipped, pane.tree.SkippedEntries());
    // Every file once in the catalogue's list of files, in its order, with
    // its folder's path before its name.
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.tree.begin(), c.tree.end(), '=')),
              pane.tree.GetCatalogNodes().size());
    for (CLocationNode* f : pane.tree.GetCatalogNodes())
      EXPECT_EQ(U8(f->GetParent()->GetPath()) + "\\" + U8(f->Name()), U8(f->GetPath()));
  }
}

TEST(BackupContents, DriveRootsTakeTheDriveKindAndIcon) {
  for (const char* name : {"C:", "C:\\", "d:\\"}) {
    SCOPED_TRACE(name);
    ContentsPane pane;
    ASSERT_EQ(0, pane.Load({{kPc, "PC1"}, {kDir, name}, {kDir, "C:\\folder"}}));
    auto* drive = dynamic_cast<CCatalogNode*>(pane.model.GetRoot()->GetChild(0)->GetChild(0));
    ASSERT_NE(nullptr, drive);
    EXPECT_EQ(CCatalogNode::kTypeDriveRoot, drive->GetTypeCode());
    EXPECT_EQ(CLocationNode::kKindLocalDrive, drive->GetKind());
    // The list shows it as a folder.
    pane.tree.OnSelectionChanged(pane.model.GetRoot()->GetChild(0));
    EXPECT_EQ("Folder", U8(pane.list.RowText(0, 2)));
    EXPECT_EQ("", U8(pane.list.RowText(0, 1)));
  }
}

TEST(BackupContents, TheTreeIsMadeLazilyOneSortedFolderAtATime) {
  ContentsPane pane;
  ASSERT_EQ(0, pane.Load({{kPc, "PC1"},
                          {kDir, "C:\\"},
                          {kFile, "z.txt", 1},
                          {kDir, "C:\\beta"},
                          {kDir, "C:\\beta\\inner"},
                          {kDir, "C:\\Alpha"},
                          {kFile, "a.txt", 2},
                          {kDir, "C:\\gamma"},
                          {kPc, "PC2"},
                          {kDir, "E:\\"}}));
  // The computers, then the first one opened; nothing deeper yet.
  EXPECT_EQ((std::vector<std::string>{"delete-all", "roots 2", "insert PC1 1", "expand PC1"}), pane.treeControl.calls);
  CLocationNode* drive = pane.At({"PC1", "C:"});
  ASSERT_NE(nullptr, drive);
  EXPECT_TRUE(pane.tree.HasTreeChildren(drive));
  EXPECT_FALSE(pane.tree.IsExpanded(drive));
  EXPECT_FALSE(pane.tree.HasTreeChildren(pane.At({"PC1", "C:", "gamma"})));
  pane.tree.OnItemExpanding(drive);
  pane.tree.OnItemExpanding(drive);  // opened once
  ASSERT_EQ(2u, pane.treeControl.inserted.size());
  std::vector<std::string> names;
  for (CLocationNode* n : pane.treeControl.inserted.back()) names.push_back(U8(n->Name()));
  // Sorted by the shown name in any letter case; files have no items.
  EXPECT_EQ((std::vector<std::string>{"C:\\Alpha", "C:\\beta", "C:\\gamma"}), names);
  // The list still shows every child, in catalogue order.
  pane.tree.OnSelectionChanged(drive);
  ASSERT_EQ(4u, pane.list.RowCount());
  EXPECT_EQ("z.txt", U8(pane.list.RowText(0, 0)));
  EXPECT_EQ("beta", U8(pane.list.RowText(1, 0)));
  EXPECT_EQ("Alpha", U8(pane.list.RowText(2, 0)));
  EXPECT_EQ("gamma", U8(pane.list.RowText(3, 0)));
  // A header click changes nothing.
  pane.list.OnColumnClick(0);
  EXPECT_EQ("z.txt", U8(pane.list.RowText(0, 0)));
  pane.tree.ClearCatalog();
  EXPECT_EQ(0, pane.model.GetRoot()->GetChildCount());
  EXPECT_EQ(0u, pane.list.RowCount());
  EXPECT_EQ(0u, pane.listControl.rows);
  EXPECT_EQ(-1, pane.tree.LoadCatalogTree(nullptr));
  CBakDirView unlinked;
  CraftedList some({{kPc, "PC1"}});
  EXPECT_EQ(-1, unlinked.LoadCatalogTree(&some.list));
}

TEST(BackupContents, OneComputersSelectionAtATimeByClickCommandRowAndKey) {
  const std::vector<Entry> twoComputers{{kPc, "PC1"}, {kDir, "C:\\"}, {kDir, "C:\\a"}, {kFile, "f", 1},
                                        {kFile, "g", 2}, {kPc, "PC2"},  {kDir, "D:\\"}, {kDir, "D:\\b"},
                                        {kFile, "h", 3}};
  enum class Way { kClick, kCommand, kRow, kSpace };
  for (Way way : {Way::kClick, Way::kCommand, Way::kRow, Way::kSpace}) {
    SCOPED_TRACE(static_cast<int>(way));
    ContentsPane pane;
    ASSERT_EQ(0, pane.Load(twoComputers));
    CLocationNode* a = pane.At({"PC1", "C:", "a"});
    CLocationNode* b = pane.At({"PC2", "D:", "b"});
    auto check = [&](CLocationNode* folder) {
      switch (way) {
        case Way::kClick: pane.tree.ToggleItem(folder); break;
        case Way::kCommand:
          pane.tree.OnSelectionChanged(folder);
          EXPECT_TRUE(pane.tree.IsCommandEnabled(CBakDirView::kCommandCheck));
          EXPECT_FALSE(pane.tree.IsCommandEnabled(CBakDirView::kCommandUncheck));
          pane.tree.OnCommand(CBakDirView::kCommandCheck);
          break;
        case Way::kRow:
        case Way::kSpace: {
          pane.tree.OnSelectionChanged(folder->GetParent());
          std::size_t row = static_cast<std::size_t>(folder->GetIndexInParent());
          if (way == Way::kRow) pane.list.OnStateImageClick(row);
          else pane.list.OnSpaceKey({row});
          break;
        }
      }
    };
    check(a);
    // The whole folder and the folders above it follow, whichever way.
    EXPECT_EQ(CLocationNode::kChecked, pane.At({"PC1", "C:", "a", "f"})->GetCheckState());
    EXPECT_EQ(CLocationNode::kChecked, pane.At({"PC1", "C:"})->GetCheckState());
    EXPECT_EQ(a, pane.tree.GetCurrentNode());
    check(b);
    // Checking under the second computer cleared every mark of the first.
    EXPECT_EQ(CLocationNode::kUnchecked, a->GetCheckState());
    EXPECT_EQ(CLocationNode::kUnchecked, pane.At({"PC1", "C:", "a", "g"})->GetCheckState());
    EXPECT_EQ(CLocationNode::kUnchecked, pane.At({"PC1", "C:"})->GetCheckState());
    EXPECT_EQ(CLocationNode::kChecked, pane.At({"PC2", "D:"})->GetCheckState());
    EXPECT_EQ(b, pane.tree.GetCurrentNode());
    std::vector<CLocationNode*> checked;
    for (CLocationNode* n : pane.model.GetCheckedList())
      if (CBakDirView::FindComputerNode(n)->Name() == u"PC1") checked.push_back(n);
    EXPECT_TRUE(checked.empty());
    // The selection the restore job takes: one computer's.
    auto* pc2 = CBakDirView::FindComputerNode(b);
    pane.model.CollectChecked(pc2);
    ASSERT_EQ(1u, pc2->GetSelected().size());
    EXPECT_EQ(u"D:", pc2->GetSelected().front()->Name());
  }
}

TEST(BackupContents, TheFileListShowsTheSelectedFoldersChildren) {
  ScopedTimeZone berlin("Europe/Berlin");
  ContentsPane pane;
  const std::uint64_t when = TicksOfUtc(2024, 7, 1, 10, 15);
  ASSERT_EQ(0, pane.Load({{kPc, "PC1"},
                          {kDir, "C:\\docs", 0, when},
                          {kFile, "report.TXT", 5 * 1048576ULL, when},
                          {kFile, "empty", 0, 0},
                          {kDir, "C:\\docs\\sub", 0, when},
                          {kFile, "big.iso", 4294967296ULL, when}}));
  CLocationNode* docs = pane.At({"PC1", "docs"});
  pane.tree.OnSelectionChanged(docs);
  EXPECT_EQ(3u, pane.listControl.rows);
  struct Row {
    std::size_t row;
    const char* texts[5];
  } rows[] = {
      {0, {"report.TXT", "5.0 MB", "TXT File", "07/01/24 12:15:00", ""}},
      {1, {"empty", "0 bytes", "File", "", ""}},
      {2, {"sub", "", "Folder", "07/01/24 12:15:00", ""}},
  };
  for (const Row& r : rows)
    for (int column = 0; column < CBakFileView::kColumnCount; ++column)
      EXPECT_EQ(r.texts[column], U8(pane.list.RowText(r.row, column))) << r.row << "," << column;
  EXPECT_EQ("Name", U8(CBakFileView::ColumnTitle(0)));
  EXPECT_EQ(150, CBakFileView::ColumnWidth(3));

  // Row state images are the tree's + 1; the restore list's bitmap is 65.
  EXPECT_EQ(65u, pane.list.StateBitmapId());
  EXPECT_EQ(3, pane.list.RowStateImage(0));
  EXPECT_TRUE(pane.list.IsCommandEnabled(CBakFileView::kCommandCheckAll));
  EXPECT_FALSE(pane.list.IsCommandEnabled(CBakFileView::kCommandUncheckAll));
  pane.list.OnCommand(CBakFileView::kCommandCheckAll);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(4, pane.list.RowStateImage(r));
  EXPECT_EQ(CLocationNode::kChecked, docs->GetCheckState());
  EXPECT_EQ(3, CBakDirView::StateImageOf(docs));
  EXPECT_EQ(1, CBakDirView::StateImageOf(pane.At({"PC1"})));
  pane.list.OnSpaceKey({0});
  EXPECT_EQ(3, pane.list.RowStateImage(0));
  EXPECT_EQ(4, CBakDirView::StateImageOf(docs));  // partly checked
  EXPECT_TRUE(pane.tree.IsCommandEnabled(CBakDirView::kCommandUncheck));
  pane.list.OnCommand(CBakFileView::kCommandUncheckAll);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(3, pane.list.RowStateImage(r));
  EXPECT_EQ(CLocationNode::kUnchecked, docs->GetCheckState());
  EXPECT_GT(pane.listControl.redraws, 0);

  // Refresh from either view's menu: the page reads the set again.
  int reloads = 0;
  pane.tree.SetRefreshHandler([&] { ++reloads; });
  pane.list.OnCommand(CBakFileView::kCommandRefresh);
  pane.tree.OnCommand(CBakDirView::kCommandRefresh);
  EXPECT_EQ(2, reloads);

  // Selecting a row by a node's name, in any letter case.
  CatalogNodeEntry named;
  named.type = CCatalogNode::kTypeFile;
  named.path = u"REPORT.txt";
  const CCatalogNode wanted(named);
  pane.list.SelectItemByName(&wanted);
  EXPECT_EQ((std::map<std::size_t, bool>{{0, true}, {1, false}, {2, false}}), pane.listControl.selected);
  EXPECT_EQ(1, pane.listControl.focused);

  // Revealing a file opens its folders from the top and selects its folder.
  pane.treeControl.calls.clear();
  pane.tree.RevealNode(pane.At({"PC1", "docs", "sub", "big.iso"}));
  EXPECT_EQ((std::vector<std::string>{"expand PC1", "insert C:\\docs 1", "expand C:\\docs",
                                      "expand C:\\docs\\sub", "select C:\\docs\\sub"}),
            std::vector<std::string>(pane.treeControl.calls.begin(), pane.treeControl.calls.end()));
}

TEST(BackupContents, TheCompareListShowsBitmap66AndIgnoresClicksOnIt) {
  ContentsPane pane;
  pane.list.SetCheckBoxes(false);
  ASSERT_EQ(0, pane.Load({{kPc, "PC1"}, {kDir, "C:\\a"}, {kFile, "f", 1}}));
  pane.tree.OnSelectionChanged(pane.At({"PC1", "a"}));
  EXPECT_EQ(66u, pane.list.StateBitmapId());
  pane.list.OnStateImageClick(0);
  EXPECT_EQ(CLocationNode::kUnchecked, pane.At({"PC1", "a", "f"})->GetCheckState());
  pane.list.OnDblClk();
  EXPECT_EQ(CLocationNode::kUnchecked, pane.At({"PC1", "a", "f"})->GetCheckState());
}

// Folders nested 100,000 deep: checking, unchecking, revealing, finding the
// computer, collecting the selection and freeing the tree use no stack of
// that depth. (A catalogue names each folder by its whole path, so one list
// of such depth would hold some 10^10 characters; the tree is built here
// node by node, as the loader links them.)
TEST(BackupContents, HundredThousandNestedFoldersOverflowNoStack) {
  constexpr int kDepth = 100000;
  ContentsPane pane;
  ASSERT_EQ(0, pane.Load({{kPc, "PC1"}, {kDir, "C:\\"}}));
  CLocationNode* at = pane.At({"PC1", "C:"});
  for (int i = 0; i < kDepth; ++i) {
    CatalogNodeEntry e;
    e.type = CCatalogNode::kTypeFolder;
    e.path = u"d";
    at = at->AddChild(std::make_unique<CCatalogNode>(e));
  }
  CatalogNodeEntry f;
  f.type = CCatalogNode::kTypeFile;
  f.path = u"leaf";
  CLocationNode* leaf = at->AddChild(std::make_unique<CCatalogNode>(f));
  CLocationNode* top = pane.At({"PC1", "C:"});
  pane.tree.ToggleItem(top);
  EXPECT_EQ(CLocationNode::kChecked, leaf->GetCheckState());
  pane.tree.ToggleItem(top);
  EXPECT_EQ(CLocationNode::kUnchecked, leaf->GetCheckState());
  pane.tree.OnSelectionChanged(at);
  pane.list.ToggleRow(0);
  EXPECT_EQ(CLocationNode::kChecked, top->GetCheckState());
  EXPECT_EQ(u"PC1", CBakDirView::FindComputerNode(leaf)->Name());
  auto* pc = CBakDirView::FindComputerNode(leaf);
  pane.model.CollectChecked(pc);
  EXPECT_EQ(1u, pc->GetSelected().size());
  pane.tree.RevealNode(leaf);
  EXPECT_EQ(at, pane.tree.GetSelectedNode());
  pane.tree.ClearCatalog();
  EXPECT_EQ(0, pane.model.GetRoot()->GetChildCount());

  // As deep as whole paths in one list allow here (3,000 levels, 18 MB of
  // names): each folder under the one before, a file at the bottom, and a
  // folder of the top level after them all still finds its place.
  constexpr int kListDepth = 3000;
  CraftedList deep;
  deep.Add(kPc, CString(u"PC1"));
  CString path(u"C:");
  deep.Add(kDir, path);
  for (int i = 0; i < kListDepth; ++i) {
    path += u"\\d";
    deep.Add(kDir, path);
  }
  deep.Add(kFile, CString(u"bottom"), 9);
  deep.Add(kDir, CString(u"C:\\second"));
  deep.Add(kFile, CString(u"top"), 1);
  ASSERT_EQ(0, pane.tree.LoadCatalogTree(&deep.list));
  ASSERT_EQ(2u, pane.tree.GetCatalogNodes().size());
  int depth = 0;
  for (CLocationNode* n = pane.tree.GetCatalogNodes().front(); n->GetParent(); n = n->GetParent()) ++depth;
  EXPECT_EQ(kListDepth + 3, depth);  // computer, drive, the folders, the file
  EXPECT_EQ(u"C:\\second\\top", pane.tree.GetCatalogNodes().back()->GetPath());
  EXPECT_EQ(2, pane.At({"PC1", "C:"})->GetChildCount());
}

}  // namespace
