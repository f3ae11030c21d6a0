// The My Profile folders, the shell helper with its locators, and the
// profile tree and list, in a fake home (HOME and the XDG variables on a
// temporary machine root) that holds Thunderbird, Evolution, Firefox and
// font folders. The live folder tree is a recording stand-in that answers
// marks by path.
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/ProfileLiveSelection.h"
#include "vaultdesk/locations/ProfileViews.h"
#include "vaultdesk/locations/ShellHelper.h"

#include "vaultdesk/locations/tests/ProfileTestSupport.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vaultdesk {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ScopedEnvVar;

using profile_test::ProfileHomeTest;
using profile_test::U8;
using profile_test::W;
using profile_test::Write;

class NameTypes : public ITypeDescriber {
 public:
  CString Describe(const CString& name, bool directory) override {
    if (directory) return CString(u"Folder");
    const int dot = name.ReverseFind(u'.');
    return dot < 0 ? CString(u"File") : name.Mid(dot + 1) + u" file";
  }
};

// The live folder tree and file list as the profile views see them.
class FakeLive : public IProfileLiveSide {
 public:
  std::map<std::u16string, int> marks;  // lower-case path -> state
  std::vector<std::pair<std::string, int>> mirrored, listRows;
  std::vector<std::string> revealed, selected;

  int StateOfPath(const CString& path) override {
    CString l = path;
    l.MakeLower();
    auto it = marks.find(l.str());
    return it == marks.end() ? kProfileUnchecked : it->second;
  }
  void Mark(const CString& path, int state) {
    CString l = path;
    l.MakeLower();
    marks[l.str()] = state;
  }
  void MirrorFromProfile(const CString& path, int state) override {
    mirrored.emplace_back(U8(path), state);
    Mark(path, state);
  }
  void RevealPath(const CString& path) override { revealed.push_back(U8(path)); }
  void SelectPath(const CString& folder) override { selected.push_back(U8(folder)); }
  void SetListRowsByPath(const CString& path, int state) override { listRows.emplace_back(U8(path), state); }
};

class RecordingTreeView : public IProfileTreeView {
 public:
  int resets = 0, stateChanges = 0;
  std::vector<CProfileNode*> selects;
  void OnTreeReset() override { ++resets; }
  void OnChildrenAdded(CProfileNode*) override {}
  void OnStatesChanged() override { ++stateChanges; }
  void OnSelectRequested(CProfileNode* node, bool) override { selects.push_back(node); }
};

// ------------------------------------------------------------ folder tables

TEST_F(ProfileHomeTest, SpecialAndProfileFoldersComeFromTheHomeAndTheXdgFiles) {
  using platform::ProfileFolder;
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlDesktopDirectory), home + "/Desk top");
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlPersonal), home + "/Docs");
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlAppData), home + "/.config");
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlLocalAppData), home + "/.local/share");
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlFonts), home + "/.local/share/fonts");
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlProfile), home);
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlProfiles), home);
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlNetHood), "");
  EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlFavorites), "");

  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::Outlook), home + "/.local/share/evolution/mail");
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::AddressBook), home + "/.local/share/evolution/addressbook");
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::MailStore), home + "/.thunderbird/k2x.default/Mail/Local Folders");
  // The installation's default wins over an old profile section.
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::Favorites), home + "/.mozilla/firefox/ff9.default-release");
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::Fonts), home + "/.local/share/fonts");
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::ProfileFolder), home);
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::NetHood), "");

  // The XDG base folders move everything below them; relative values are ignored.
  const std::string elsewhere = Root().OnC("xdg");
  Write(elsewhere + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/papers\"\nXDG_DESKTOP_DIR=\"relative/no\"\n");
  {
    ScopedEnvVar config("XDG_CONFIG_HOME", (elsewhere + "/config").c_str());
    ScopedEnvVar data("XDG_DATA_HOME", (elsewhere + "/data/").c_str());
    EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlPersonal), "/srv/papers");
    EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlDesktopDirectory), home + "/Desktop");
    EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlAppData), elsewhere + "/config");
    EXPECT_EQ(platform::SpecialFolderPath(platform::kCsidlLocalAppData), elsewhere + "/data");
    EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::Outlook), elsewhere + "/data/evolution/mail");
    // No fonts under the new data folder: the older ~/.fonts.
    EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::Fonts), home + "/.fonts");
  }
  {
    ScopedEnvVar config("XDG_CONFIG_HOME", "not/absolute");
    EXPECT_EQ(platform::XdgConfigHome(), home + "/.config");
  }
  {
    ScopedEnvVar noHome("HOME", nullptr);
    EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::MailStore), "");
    EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::ProfileFolder), "");
  }
}

TEST_F(ProfileHomeTest, MozillaProfilesIniRules) {
  const std::string base = Root().OnC("moz");
  struct Case {
    const char* ini;
    const char* expected;  // under base, "" none, or absolute when it starts with '/'
  } cases[] = {
      {"[Profile0]\nPath=a.default\nIsRelative=1\nDefault=1\n", "a.default"},
      {"[profile1]\npath=b.default\ndefault=1\n", "b.default"},  // names without regard to case; relative by default
      {"[Profile0]\nPath=a.default\nIsRelative=1\n", ""},           // no default profile
      {"[Profile0]\nPath=../../etc\nIsRelative=1\nDefault=1\n", ""}, // ".." refused
      {"[Profile0]\nPath=x/../../y\nIsRelative=1\nDefault=1\n", ""},
      {"[Profile0]\nPath=\nDefault=1\n", ""},
      {"[Profile0]\nPath=/abs/p\nIsRelative=1\nDefault=1\n", ""},    // a relative entry must be relative
      {"[Profile0]\nPath=/abs/p\nIsRelative=0\nDefault=1\n", "/abs/p"},
      {"[Install1]\nDefault=../up\n[Profile0]\nPath=c.default\nDefault=1\n", "c.default"},
      {"[Install1]\nDefault=i.default\n", "i.default"},
      {"[Profile0]\nPath=odd..name\nDefault=1\n", "odd..name"},   // only a whole ".." component is refused
  };
  for (const Case& c : cases) {
    Write(base + "/profiles.ini", c.ini);
    std::string want = c.expected;
    if (!want.empty() && want[0] != '/') want = base + "/" + want;
    EXPECT_EQ(platform::MozillaDefaultProfile(base), want) << c.ini;
  }
  fs::remove(base + "/profiles.ini");
  EXPECT_EQ(platform::MozillaDefaultProfile(base), "");
}

TEST_F(ProfileHomeTest, FavouritesFallBackToChromiumAndTheMailStoreNeedsADefaultProfile) {
  using platform::ProfileFolder;
  fs::remove_all(home + "/.mozilla");
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::Favorites), home + "/.config/chromium/Default");
  ProfileItemRecord r;
  EXPECT_FALSE(LocateFavoritesItem(*helper, r));
  fs::create_directories(home + "/.config/chromium/Default");
  EXPECT_TRUE(LocateFavoritesItem(*helper, r));
  EXPECT_EQ(U8(r.path), "C:\\home\\u\\.config\\chromium\\Default");

  Write(home + "/.thunderbird/profiles.ini", "[Profile0]\nIsRelative=1\nPath=k2x.default\n");
  EXPECT_EQ(platform::ProfileFolderPath(ProfileFolder::MailStore), "");
  r.path = u"left over";
  EXPECT_FALSE(LocateMailStoreItem(*helper, r));
  EXPECT_EQ(r, ProfileItemRecord{});
}

// ------------------------------------------------------------ locators

TEST_F(ProfileHomeTest, LocatorsFillIconNameAndWindowsPathOrNothing) {
  struct Case {
    ProfileKey key;
    const char* path;  // under the home; nullptr: not found
    const char* name;
  } cases[] = {
      {ProfileKey::Outlook, ".local\\share\\evolution\\mail", "mail"},
      {ProfileKey::MyDocuments, "Docs", "Docs"},
      {ProfileKey::ProfileFolder, "", "u"},
      {ProfileKey::MailStore, ".thunderbird\\k2x.default\\Mail\\Local Folders", "Local Folders"},
      {ProfileKey::Favorites, ".mozilla\\firefox\\ff9.default-release", "ff9.default-release"},
      {ProfileKey::Fonts, ".local\\share\\fonts", "fonts"},
      {ProfileKey::NetHood, nullptr, ""},
      {ProfileKey::AddressBook, ".local\\share\\evolution\\addressbook", "addressbook"},
      {ProfileKey::Desktop, "Desk top", "Desk top"},
  };
  for (const Case& c : cases) {
    ProfileItemRecord r;
    const bool found = LocateProfileItem(c.key, *helper, r);
    SCOPED_TRACE(U8(CString(ProfileKeyText(c.key))));
    ASSERT_EQ(found, c.path != nullptr);
    if (!found) {
      EXPECT_EQ(r, ProfileItemRecord{});
      continue;
    }
    EXPECT_EQ(U8(r.path), U8(Win(c.path)));
    EXPECT_EQ(U8(r.displayName), c.name);
  }
  // Icons by type: the mail items share the mail icon, fonts and the
  // address book have theirs, the folders the folder icon.
  ProfileItemRecord outlook, mail, fonts, book, docs;
  LocateOutlookItem(*helper, outlook);
  LocateMailStoreItem(*helper, mail);
  LocateFontsItem(*helper, fonts);
  LocateAddressBookItem(*helper, book);
  LocateMyDocumentsItem(*helper, docs);
  const auto& icons = helper->Icons().Icons();
  EXPECT_EQ(outlook.icon, mail.icon);
  EXPECT_EQ(icons.at(static_cast<size_t>(mail.icon)).front(), "message-rfc822");
  EXPECT_EQ(icons.at(static_cast<size_t>(fonts.icon)).front(), "font-ttf");
  EXPECT_EQ(icons.at(static_cast<size_t>(book.icon)).front(), "text-vcard");
  EXPECT_EQ(icons.at(static_cast<size_t>(docs.icon)).back(), "folder");

  // A missing folder finds nothing and leaves the record empty.
  fs::remove_all(home + "/.local/share/evolution");
  ProfileItemRecord r{5, u"x", u"y"};
  EXPECT_FALSE(LocateOutlookItem(*helper, r));
  EXPECT_EQ(r, ProfileItemRecord{});
  EXPECT_FALSE(LocateAddressBookItem(*helper, r));
}

TEST_F(ProfileHomeTest, AFolderOnNoDriveOfTheTableIsNotFound) {
  // The home lies outside every drive of the table.
  Root().WritePlatformIni("[drives]\nC=c/home/other\n");
  ProfileItemRecord r;
  EXPECT_FALSE(LocateProfileFolderItem(*helper, r));
  EXPECT_FALSE(LocateMailStoreItem(*helper, r));
  EXPECT_EQ(r, ProfileItemRecord{});
  // Its own drive letter brings it back, in that letter's form.
  Root().WritePlatformIni("[drives]\nC=c/home/other\nH=c/home/u\n");
  EXPECT_TRUE(LocateMailStoreItem(*helper, r));
  EXPECT_EQ(U8(r.path), "H:\\.thunderbird\\k2x.default\\Mail\\Local Folders");
}

// ------------------------------------------------------------ shell helper

TEST_F(ProfileHomeTest, ShellHelperWalksFromTheHomeToTheFixedDrives) {
  const int before = CShellHelper::LiveCount();
  {
    CShellHelper second(types);
    EXPECT_EQ(CShellHelper::LiveCount(), before + 1);
  }
  EXPECT_EQ(CShellHelper::LiveCount(), before);

  fs::create_directories(Root().Under("d/data"));
  fs::create_directories(Root().Under("stick"));
  Root().WritePlatformIni("[drives]\nC=c\nD=d\nR=stick;removable\nG=;optical=" + Root().Under("discs") +
                          "\nF=;image=" + Root().Under("f.img") + "\nQ=missing\n");
  fs::create_directory_symlink(home + "/Docs", home + "/link-to-docs");

  const ShellItemRecord* root = helper->AddDesktopRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, ShellItemRecord::kDesktop);
  EXPECT_EQ(U8(root->path), "C:\\home\\u");
  EXPECT_EQ(helper->NextRecord(), root);
  EXPECT_EQ(helper->NextRecord(), nullptr);

  ASSERT_EQ(helper->EnumChildren(*root), 0);
  std::vector<std::string> names;
  ShellItemRecord computer;
  while (const ShellItemRecord* r = helper->NextRecord()) {
    names.push_back(U8(r->name));
    if (r->kind == ShellItemRecord::kComputer) computer = *r;
  }
  EXPECT_EQ(helper->NextRecord(), nullptr);
  // The computer first; hidden folders too; a link to a folder is no folder.
  const std::vector<std::string> want = {"Computer", ".config", ".local", ".mozilla", ".thunderbird", "Desk top", "Docs"};
  EXPECT_EQ(names, want);

  ASSERT_EQ(helper->EnumChildren(computer), 0);
  std::vector<std::string> drives;
  while (const ShellItemRecord* r = helper->NextRecord()) drives.push_back(U8(r->path));
  EXPECT_EQ(drives, (std::vector<std::string>{"C:\\", "D:\\"}));

  ShellItemRecord missing;
  missing.path = u"C:\\home\\u\\nowhere";
  EXPECT_NE(helper->EnumChildren(missing), 0);
  EXPECT_EQ(helper->NextRecord(), nullptr);
}

// ------------------------------------------------------------ the tree

struct ProfileViewsRig {
  ProfileViewsRig(CShellHelper& helper, const std::vector<MyProfileItem>& items) : tree(helper, items), list(helper, tree) {
    tree.SetView(&view);
    tree.SetList(&list);
    tree.SetLiveSide(&live);
    list.SetLiveSide(&live);
    list.SetTypeDescriber(&describer);
  }
  CProfileNode* Top(const std::string& name) {
    for (CProfileNode* n : tree.TopItems())
      if (U8(n->name) == name) return n;
    return nullptr;
  }
  static CProfileNode* Child(CProfileNode* n, const std::string& name) {
    for (auto& c : n->children)
      if (U8(c->name) == name) return c.get();
    return nullptr;
  }
  size_t RowOf(const std::string& name) const {
    for (size_t i = 0; i < list.RowCount(); ++i)
      if (U8(list.Row(i)->name) == name) return i;
    return SIZE_MAX;
  }
  FakeLive live;
  RecordingTreeView view;
  NameTypes describer;
  CProfileTree tree;
  CProfileList list;
};

std::vector<std::string> TopNames(CProfileTree& tree) {
  std::vector<std::string> out;
  for (CProfileNode* n : tree.TopItems()) out.push_back(U8(n->name));
  return out;
}

TEST_F(ProfileHomeTest, TreeItemsFromTheStandardListOrFromTheOptionRecords) {
  std::vector<MyProfileItem> items;
  ProfileViewsRig rig(*helper, items);
  rig.tree.RebuildTree();
  // Seven standard items, sorted by name, no documents.
  EXPECT_EQ(TopNames(rig.tree), (std::vector<std::string>{"addressbook", "Desk top", "ff9.default-release", "fonts",
                                                         "Local Folders", "mail", "u"}));
  for (CProfileNode* n : rig.tree.TopItems()) EXPECT_TRUE(n->hasSubfolders) << U8(n->name);

  // Records: matched by display name (any case), documents shown when named,
  // the Internet settings key adds nothing, missing paths are skipped, other
  // records are folders of their own.
  fs::create_directories(home + "/Projects/2026");
  fs::create_directories(home + "/Flat");
  items = {
      {u"DOCS", Win("Docs")},
      {u"Internet Setting", Win("")},
      {u"Gone", Win("nowhere")},
      {u"", Win("Flat")},
      {u"My projects", Win("Projects")},
      {u"Flat one", Win("Flat")},
      {u"local folders", Win("Flat")},  // a standard name: the standard item, not this path
  };
  rig.tree.RebuildTree();
  EXPECT_EQ(TopNames(rig.tree), (std::vector<std::string>{"Docs", "Flat one", "Local Folders", "My projects"}));
  EXPECT_TRUE(rig.Top("My projects")->hasSubfolders);
  EXPECT_FALSE(rig.Top("Flat one")->hasSubfolders);
  EXPECT_EQ(U8(rig.Top("Local Folders")->path), U8(Win(".thunderbird\\k2x.default\\Mail\\Local Folders")));
  EXPECT_EQ(U8(rig.tree.GetItemDisplayName(ProfileKey::NetHood)), "");
  EXPECT_EQ(U8(rig.tree.GetItemDisplayName(ProfileKey::Fonts)), "fonts");
}

TEST_F(ProfileHomeTest, ChecksMirrorIntoTheLiveTreeAndBack) {
  std::vector<MyProfileItem> items = {{u"Docs", Win("Docs")}, {u"u", Win("")}};
  ProfileViewsRig rig(*helper, items);
  rig.tree.RebuildTree();
  CProfileNode* docs = rig.Top("Docs");
  ASSERT_NE(docs, nullptr);

  // Checking a profile item checks the same folder in the live tree...
  rig.tree.ClickState(docs);
  EXPECT_EQ(docs->state, kProfileChecked);
  ASSERT_FALSE(rig.live.mirrored.empty());
  EXPECT_EQ(rig.live.mirrored.back(), std::make_pair(U8(Win("Docs")), kProfileChecked));
  EXPECT_EQ(rig.tree.Selected(), docs);
  EXPECT_EQ(rig.live.revealed.back(), U8(Win("Docs")));
  // ...and its subfolders, once listed.
  rig.tree.Expand(docs);
  ASSERT_NE(rig.Child(docs, "Sub"), nullptr);
  EXPECT_EQ(rig.Child(docs, "Sub")->state, kProfileChecked);
  // The list shows the folder's entries checked.
  ASSERT_EQ(rig.list.RowCount(), 3u);
  for (size_t i = 0; i < rig.list.RowCount(); ++i) EXPECT_EQ(CProfileList::StateImage(rig.list.Row(i)), 4);

  // The same folder inside another item is worked on at its first place.
  CProfileNode* homeItem = rig.Top("u");
  rig.tree.Expand(homeItem);
  CProfileNode* docsInHome = rig.Child(homeItem, "Docs");
  ASSERT_NE(docsInHome, nullptr);
  const size_t mirroredBefore = rig.live.mirrored.size();
  rig.tree.ClickState(docsInHome);
  EXPECT_EQ(rig.tree.Selected(), docs);
  EXPECT_EQ(rig.live.mirrored.size(), mirroredBefore);
  EXPECT_EQ(docs->state, kProfileChecked);

  // The live tree unchecks a file: the profile tree follows by path, its
  // folder and item become partly checked, and the item is selected.
  rig.live.Mark(Win("Docs\\report.txt"), kProfileUnchecked);
  rig.tree.SetPathState(Win("docs\\REPORT.txt"), kProfileUnchecked);
  EXPECT_EQ(rig.Child(docs, "report.txt")->state, kProfileUnchecked);
  EXPECT_EQ(docs->state, kProfilePartly);
  EXPECT_EQ(rig.tree.Selected(), docs);
  // A path of no item changes nothing.
  rig.tree.SetPathState(W("C:\\elsewhere"), kProfileChecked);
  EXPECT_EQ(rig.tree.Selected(), docs);

  // A check in the list selects the file's folder in the live tree and
  // sets the live list's rows of that path.
  rig.list.ShowNode(docs);
  const size_t report = rig.RowOf("report.txt");
  ASSERT_NE(report, SIZE_MAX);
  EXPECT_EQ(CProfileList::StateImage(rig.list.Row(report)), 3);
  rig.list.ClickRow(report);
  EXPECT_EQ(rig.live.selected.back(), U8(Win("Docs")));
  EXPECT_EQ(rig.live.listRows.back(), std::make_pair(U8(Win("Docs\\report.txt")), kProfileChecked));
  EXPECT_EQ(rig.Child(docs, "report.txt")->state, kProfileChecked);
  EXPECT_EQ(docs->state, kProfileChecked);
  // The live list sets a row by path.
  rig.list.SetRowsByPath(Win("DOCS\\empty.txt"), kProfileUnchecked);
  EXPECT_EQ(CProfileList::StateImage(rig.list.Row(rig.RowOf("empty.txt"))), 3);
  EXPECT_EQ(docs->state, kProfilePartly);
}

TEST_F(ProfileHomeTest, NewNodesAnswerFromTheLiveSelectionAfterARebuild) {
  std::vector<MyProfileItem> items = {{u"Docs", Win("Docs")}};
  ProfileViewsRig rig(*helper, items);
  // The job selects Docs\Sub and Docs\report.txt; Docs is partly checked.
  rig.live.Mark(Win("Docs"), kProfilePartly);
  rig.live.Mark(Win("Docs\\Sub"), kProfileChecked);
  rig.live.Mark(Win("Docs\\report.txt"), kProfileChecked);
  rig.tree.RebuildTree();
  CProfileNode* docs = rig.Top("Docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->state, kProfilePartly);
  rig.tree.Expand(docs);
  EXPECT_EQ(rig.Child(docs, "Sub")->state, kProfileChecked);
  EXPECT_EQ(rig.Child(docs, "report.txt")->state, kProfileChecked);
  EXPECT_EQ(rig.Child(docs, "empty.txt")->state, kProfileUnchecked);
  EXPECT_EQ(docs->state, kProfilePartly);
  rig.tree.Select(docs);
  EXPECT_EQ(CProfileList::StateImage(rig.list.Row(rig.RowOf("report.txt"))), 4);
  EXPECT_EQ(CProfileList::StateImage(rig.list.Row(rig.RowOf("Sub"))), 4);
  EXPECT_EQ(CProfileList::StateImage(rig.list.Row(rig.RowOf("empty.txt"))), 3);
  // A folder never opened in the tree lists its rows from the live selection.
  rig.live.Mark(Win("Docs\\Sub\\deep.txt"), kProfileChecked);
  rig.list.DoubleClick(rig.RowOf("Sub"));
  EXPECT_EQ(U8(rig.list.ShownFolder()), U8(Win("Docs\\Sub")));
  EXPECT_EQ(CProfileList::StateImage(rig.list.Row(rig.RowOf("deep.txt"))), 4);
}

TEST_F(ProfileHomeTest, ListRowsTextsSortingAndDoubleClick) {
  Write(home + "/Docs/big.bin", std::string(1024 * 1024 + 5, 'b'));
  Write(home + "/Docs/kilo.txt", std::string(1024, 'k'));
  Write(home + "/Docs/a1023.txt", std::string(1023, 'k'));
  std::vector<MyProfileItem> items = {{u"Docs", Win("Docs")}};
  ProfileViewsRig rig(*helper, items);
  rig.tree.RebuildTree();
  CProfileNode* docs = rig.Top("Docs");
  rig.tree.Select(docs);
  ASSERT_EQ(rig.list.RowCount(), 6u);
  // Sizes in the desktop's one form; a folder shows none.
  struct SizeCase {
    const char* name;
    const char* size;
  } sizes[] = {{"empty.txt", "0 bytes"}, {"a1023.txt", "1023 bytes"}, {"kilo.txt", "1.0 KB"},
               {"big.bin", "1.0 MB"}, {"Sub", ""}};
  for (const SizeCase& c : sizes) EXPECT_EQ(U8(rig.list.ColumnText(rig.RowOf(c.name), 1)), c.size) << c.name;
  EXPECT_EQ(U8(rig.list.ColumnText(rig.RowOf("report.txt"), 2)), "txt file");
  EXPECT_FALSE(rig.list.ColumnText(rig.RowOf("report.txt"), 3).IsEmpty());

  auto order = [&] {
    std::vector<std::string> out;
    for (size_t i = 0; i < rig.list.RowCount(); ++i) out.push_back(U8(rig.list.Row(i)->name));
    return out;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"Sub", "a1023.txt", "big.bin", "empty.txt", "kilo.txt", "report.txt"}));
  rig.list.ClickColumn(0);  // the same column again: descending, files first
  EXPECT_EQ(rig.list.SortState(), 1);
  EXPECT_EQ(order(), (std::vector<std::string>{"report.txt", "kilo.txt", "empty.txt", "big.bin", "a1023.txt", "Sub"}));
  rig.list.ClickColumn(1);
  EXPECT_EQ(rig.list.SortState(), 2);
  EXPECT_EQ(order(), (std::vector<std::string>{"Sub", "empty.txt", "report.txt", "a1023.txt", "kilo.txt", "big.bin"}));
  rig.list.ClickColumn(2);
  EXPECT_EQ(order().front(), "Sub");
  EXPECT_EQ(order()[1], "big.bin");  // "bin file" before "txt file"

  // Check all, then uncheck all.
  EXPECT_TRUE(rig.list.CanCheckAll());
  EXPECT_FALSE(rig.list.CanUncheckAll());
  rig.list.CheckAll();
  EXPECT_FALSE(rig.list.CanCheckAll());
  EXPECT_EQ(docs->state, kProfileChecked);
  rig.list.UncheckAll();
  EXPECT_EQ(docs->state, kProfileUnchecked);

  // Double-clicking a folder lists it and selects it in the tree; a file does nothing.
  rig.list.DoubleClick(rig.RowOf("report.txt"));
  EXPECT_EQ(U8(rig.list.ShownFolder()), U8(Win("Docs")));
  rig.list.DoubleClick(rig.RowOf("Sub"));
  EXPECT_EQ(U8(rig.list.ShownFolder()), U8(Win("Docs\\Sub")));
  ASSERT_EQ(rig.list.RowCount(), 1u);
  ASSERT_NE(rig.tree.Selected(), nullptr);
  EXPECT_EQ(U8(rig.tree.Selected()->path), U8(Win("Docs\\Sub")));

  // A folder that cannot be listed gives no rows.
  EXPECT_EQ(rig.list.Fill(Win("nowhere")), -1);
  EXPECT_EQ(rig.list.RowCount(), 0u);
}

TEST_F(ProfileHomeTest, BackAfterTwoUpsAndForwardAfterBack) {
  fs::create_directories(home + "/Docs/Sub/Inner");
  std::vector<MyProfileItem> items = {{u"Docs", Win("Docs")}};
  ProfileViewsRig rig(*helper, items);
  rig.tree.RebuildTree();
  CProfileNode* docs = rig.Top("Docs");
  rig.tree.Expand(docs);
  CProfileNode* sub = rig.Child(docs, "Sub");
  rig.tree.Expand(sub);
  CProfileNode* inner = rig.Child(sub, "Inner");
  rig.tree.Select(inner);
  EXPECT_TRUE(rig.tree.CanUp());
  EXPECT_FALSE(rig.tree.CanBack());
  rig.tree.Up();
  EXPECT_EQ(rig.tree.Selected(), sub);
  EXPECT_FALSE(rig.tree.CanBack());
  EXPECT_FALSE(rig.tree.CanForward());
  rig.tree.Up();
  EXPECT_EQ(rig.tree.Selected(), docs);
  EXPECT_TRUE(rig.tree.CanBack());
  EXPECT_FALSE(rig.tree.CanForward());
  rig.tree.Back();
  EXPECT_EQ(rig.tree.Selected(), sub);
  EXPECT_TRUE(rig.tree.CanForward());
  rig.tree.Forward();
  EXPECT_EQ(rig.tree.Selected(), docs);
  // Up from a top item reaches the root item (no node).
  rig.tree.Up();
  EXPECT_EQ(rig.tree.Selected(), nullptr);
  EXPECT_FALSE(rig.tree.CanUp());
  rig.tree.Back();
  EXPECT_EQ(rig.tree.Selected(), docs);
  // The list's up records nothing.
  rig.tree.Select(sub);
  rig.tree.Up(false);
  EXPECT_EQ(rig.tree.Selected(), docs);
  rig.tree.Back();
  EXPECT_EQ(rig.tree.Selected(), sub);
  // A rebuild forgets the history.
  rig.tree.RebuildTree();
  EXPECT_FALSE(rig.tree.CanBack());
  EXPECT_FALSE(rig.tree.CanForward());
}

// The menu of the tree and of the list: each command enabled as it can
// act, and each chosen one doing what its key or click does; refresh goes
// to the page, up, back and forward move the tree (the list's up without
// a history entry).
TEST_F(ProfileHomeTest, TheTreeAndListMenusEnableTheirCommandsAndRunThem) {
  fs::create_directories(home + "/MenuDocs/Sub/Inner");
  std::ofstream(home + "/MenuDocs/Sub/a.txt") << "a";
  std::ofstream(home + "/MenuDocs/Sub/b.txt") << "b";
  std::vector<MyProfileItem> items = {{u"MenuDocs", Win("MenuDocs")}};
  ProfileViewsRig rig(*helper, items);
  int refreshed = 0;
  rig.tree.SetRefreshHandler([&] { ++refreshed; });
  rig.tree.RebuildTree();
  CProfileNode* docs = rig.Top("MenuDocs");
  rig.tree.Expand(docs);
  CProfileNode* sub = rig.Child(docs, "Sub");
  rig.tree.Expand(sub);
  CProfileNode* inner = rig.Child(sub, "Inner");
  using Items = std::vector<BrowseMenuItem>;
  // Check, uncheck, refresh, up, back, forward, with separators between.
  auto menu = [](bool check, bool uncheck, bool up, bool back, bool forward) {
    return Items{{kBrowseCheck, check}, {kBrowseUncheck, uncheck}, {0, false},        {kBrowseRefresh, true},
                 {0, false},            {kBrowseUp, up},           {kBrowseBack, back}, {kBrowseForward, forward}};
  };
  EXPECT_EQ(rig.tree.ContextMenu(), menu(false, false, false, false, false)) << "the root item selected";
  rig.tree.Select(inner);
  EXPECT_EQ(rig.tree.ContextMenu(), menu(true, false, true, false, false));
  rig.tree.OnMenuCommand(kBrowseCheck);
  EXPECT_EQ(inner->state, kProfileChecked);
  EXPECT_EQ(sub->state, kProfilePartly);
  EXPECT_EQ(rig.tree.ContextMenu(), menu(false, true, true, false, false));
  rig.tree.OnMenuCommand(kBrowseUncheck);
  EXPECT_EQ(inner->state, kProfileUnchecked);
  EXPECT_EQ(sub->state, kProfileUnchecked);
  // Up twice, then back becomes available; forward after back.
  rig.tree.OnMenuCommand(kBrowseUp);
  EXPECT_EQ(rig.tree.Selected(), sub);
  EXPECT_EQ(U8(rig.list.ShownFolder()), U8(sub->path));
  EXPECT_EQ(rig.tree.ContextMenu(), menu(true, false, true, false, false));
  rig.tree.OnMenuCommand(kBrowseUp);
  EXPECT_EQ(rig.tree.Selected(), docs);
  EXPECT_EQ(rig.tree.ContextMenu(), menu(true, false, true, true, false));
  rig.tree.OnMenuCommand(kBrowseBack);
  EXPECT_EQ(rig.tree.Selected(), sub);
  EXPECT_EQ(rig.tree.ContextMenu(), menu(true, false, true, false, true));
  rig.tree.OnMenuCommand(kBrowseForward);
  EXPECT_EQ(rig.tree.Selected(), docs);
  // The list's menu: check all and uncheck all over its rows, the tree's
  // navigation, refresh to the page.
  rig.tree.Select(sub);
  std::string names;
  for (size_t i = 0; i < rig.list.RowCount(); ++i) names += U8(rig.list.Row(i)->name) + ";";
  ASSERT_EQ(names, "Inner;a.txt;b.txt;");
  EXPECT_EQ(rig.list.ContextMenu(), menu(true, false, true, true, false));
  rig.list.OnMenuCommand(kBrowseCheck);
  for (size_t i = 0; i < rig.list.RowCount(); ++i) EXPECT_EQ(rig.list.Row(i)->state, kProfileChecked) << i;
  EXPECT_EQ(sub->state, kProfileChecked);
  EXPECT_EQ(rig.list.ContextMenu(), menu(false, true, true, true, false));
  rig.list.OnMenuCommand(kBrowseUncheck);
  for (size_t i = 0; i < rig.list.RowCount(); ++i) EXPECT_EQ(rig.list.Row(i)->state, kProfileUnchecked) << i;
  // The list's up from the inner folder records nothing: the history is
  // still the tree's two ups (sub, then the top item, the current one).
  rig.tree.Select(inner);
  rig.list.OnMenuCommand(kBrowseUp);
  EXPECT_EQ(rig.tree.Selected(), sub);
  rig.list.OnMenuCommand(kBrowseBack);
  EXPECT_EQ(rig.tree.Selected(), sub) << "back goes to the entry before the top item's";
  EXPECT_FALSE(rig.tree.CanBack());
  rig.list.OnMenuCommand(kBrowseForward);
  EXPECT_EQ(rig.tree.Selected(), docs);
  EXPECT_EQ(refreshed, 0);
  rig.list.OnMenuCommand(kBrowseRefresh);
  rig.tree.OnMenuCommand(kBrowseRefresh);
  EXPECT_EQ(refreshed, 2);
  // A disabled command chosen anyway changes nothing.
  rig.tree.Select(nullptr);
  rig.tree.OnMenuCommand(kBrowseUp);
  rig.tree.OnMenuCommand(kBrowseCheck);
  EXPECT_EQ(rig.tree.Selected(), nullptr);
  EXPECT_EQ(docs->state, kProfileUnchecked);
}

TEST_F(ProfileHomeTest, MirroringBothWaysWithTheDocumentsSelectionModel) {
  auto shell = MakeMachineShellNamespace(home, home + "/Desk top");
  CCheckTreeModel model;
  model.AttachShell(shell.get(), nullptr);
  FakeLive views;
  CCheckTreeLiveSide live(model, &views);
  std::vector<MyProfileItem> items = {{u"Docs", Win("Docs")}, {u"u", Win("")}};
  CProfileTree tree(*helper, items);
  CProfileList list(*helper, tree);
  tree.SetList(&list);
  tree.SetLiveSide(&live);
  list.SetLiveSide(&live);
  tree.RebuildTree();
  CProfileNode* docs = nullptr;
  for (CProfileNode* n : tree.TopItems())
    if (U8(n->name) == "Docs") docs = n;
  ASSERT_NE(docs, nullptr);

  // A profile check is the job's selection: the live model collects the folder.
  tree.ClickState(docs);
  EXPECT_EQ(model.CollectCheckedPaths(), std::vector<CString>{Win("Docs\\")});
  EXPECT_EQ(views.revealed.back(), U8(Win("Docs")));
  // A list row unchecked in the profile list unchecks that file in the model.
  list.ShowNode(docs);
  size_t report = SIZE_MAX;
  for (size_t i = 0; i < list.RowCount(); ++i)
    if (U8(list.Row(i)->name) == "report.txt") report = i;
  ASSERT_NE(report, SIZE_MAX);
  list.ClickRow(report);
  EXPECT_EQ(views.selected.back(), U8(Win("Docs")));
  std::vector<CString> paths = model.CollectCheckedPaths();
  std::vector<std::string> got;
  for (const CString& p : paths) got.push_back(U8(p));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{U8(Win("Docs\\Sub\\")), U8(Win("Docs\\empty.txt"))}));

  // After a rebuild the profile views show what the model selects.
  tree.RebuildTree();
  for (CProfileNode* n : tree.TopItems())
    if (U8(n->name) == "Docs") docs = n;
  EXPECT_EQ(docs->state, kProfilePartly);
  tree.Expand(docs);
  for (auto& c : docs->children)
    EXPECT_EQ(c->state, U8(c->name) == "report.txt" ? kProfileUnchecked : kProfileChecked) << U8(c->name);
  // The home item holds Docs: partly checked there too, once read.
  CProfileNode* homeItem = nullptr;
  for (CProfileNode* n : tree.TopItems())
    if (U8(n->name) == "u") homeItem = n;
  ASSERT_NE(homeItem, nullptr);
  EXPECT_EQ(homeItem->state, kProfilePartly);
  // A folder the model never read answers from its nearest read folder.
  EXPECT_EQ(live.StateOfPath(Win("Docs\\Sub\\deep.txt")), kProfileChecked);
  EXPECT_EQ(live.StateOfPath(Win("Desk top")), kProfileUnchecked);
  EXPECT_EQ(live.StateOfPath(W("Q:\\nowhere")), kProfileUnchecked);

  // The live side unchecks the folder: the profile tree follows by path.
  model.SetItemCheck(live.FindItem(Win("Docs"), true), CLocationNode::kUnchecked);
  tree.SetPathState(Win("Docs"), live.StateOfPath(Win("Docs")));
  EXPECT_EQ(docs->state, kProfileUnchecked);
  for (auto& c : docs->children) EXPECT_EQ(c->state, kProfileUnchecked);
  EXPECT_TRUE(model.CollectCheckedPaths().empty());
}

TEST_F(ProfileHomeTest, CheckAllOverThousandsOfFilesReachesTheSelectionModel) {
  const int files = 3000;
  for (int i = 0; i < files; ++i) Write(home + "/Many/file" + std::to_string(i) + ".txt", "x");
  auto shell = MakeMachineShellNamespace(home, home + "/Desk top");
  CCheckTreeModel model;
  model.AttachShell(shell.get(), nullptr);
  CCheckTreeLiveSide live(model);
  std::vector<MyProfileItem> items = {{u"Many", Win("Many")}};
  CProfileTree tree(*helper, items);
  CProfileList list(*helper, tree);
  tree.SetList(&list);
  tree.SetLiveSide(&live);
  list.SetLiveSide(&live);
  tree.RebuildTree();
  ASSERT_EQ(tree.TopItems().size(), 1u);
  CProfileNode* many = tree.TopItems().front();
  tree.Select(many);
  ASSERT_EQ(list.RowCount(), static_cast<size_t>(files));
  list.CheckAll();
  for (size_t i = 0; i < list.RowCount(); ++i) ASSERT_EQ(list.Row(i)->state, kProfileChecked) << i;
  EXPECT_EQ(many->state, kProfileChecked);
  EXPECT_EQ(model.CollectCheckedPaths(), std::vector<CString>{Win("Many\\")});
  // The space bar over two rows unchecks just those two.
  list.SpaceOnRows({0, 1});
  EXPECT_EQ(many->state, kProfilePartly);
  EXPECT_EQ(model.CollectCheckedPaths().size(), static_cast<size_t>(files - 2));
  list.UncheckAll();
  EXPECT_EQ(many->state, kProfileUnchecked);
  EXPECT_TRUE(model.CollectCheckedPaths().empty());

  // The live list checks every row: the profile rows and tree follow.
  std::vector<std::pair<CString, int>> all;
  for (size_t i = 0; i < list.RowCount(); ++i) all.emplace_back(list.Row(i)->path, kProfileChecked);
  all.emplace_back(Win("Many\\not-listed.txt"), kProfileChecked);
  list.SetRowsByPaths(all);
  for (size_t i = 0; i < list.RowCount(); ++i) ASSERT_EQ(list.Row(i)->state, kProfileChecked) << i;
  EXPECT_EQ(many->state, kProfileChecked);
  all.resize(1);
  all[0].second = kProfileUnchecked;
  list.SetRowsByPaths(all);
  EXPECT_EQ(many->state, kProfilePartly);
}

TEST(ProfilePaths, SameAndAncestorRules) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool same, onOneLine;
  } cases[] = {
      {u"C:\\Data", u"c:\\data\\", true, true},
      {u"C:\\Data", u"C:\\Data2", false, false},
      {u"C:\\Data", u"C:\\Data\\x", false, true},
      {u"C:\\Data\\x", u"C:\\DATA", false, true},
      {u"", u"C:\\", false, false},
      {u"C:\\A\\B", u"C:\\A\\C", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileSamePath(c.a, c.b), c.same) << U8(c.a) << " " << U8(c.b);
    EXPECT_EQ(ProfileIsSameOrAncestorPath(c.a, c.b), c.onOneLine) << U8(c.a) << " " << U8(c.b);
  }
}

// A proc file system mounted in the home (as /proc is under a drive of
// the whole machine) lists as an empty folder without subfolders; the
// folder beside it as before.
TEST_F(ProfileHomeTest, APseudoFileSystemListsAsAnEmptyFolder) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "a proc file system of its own needs root";
  const keepline::testing::ScopedProcMount kernel{home + "/kernel"};
  ASSERT_TRUE(kernel.mounted);
  const CString kernelPath = WindowsPathOf(kernel.at);
  ASSERT_FALSE(kernelPath.IsEmpty());
  std::vector<FolderEntry> entries;
  EXPECT_TRUE(ListFolderEntries(kernelPath, &entries));
  EXPECT_TRUE(entries.empty()) << "the kernel's entries are not listed";
  EXPECT_FALSE(HasSubfolders(kernelPath));
  const CString docs = WindowsPathOf(home + "/Docs");
  EXPECT_TRUE(HasSubfolders(docs));
  EXPECT_TRUE(ListFolderEntries(docs, &entries));
  EXPECT_FALSE(entries.empty());
}


}  // namespace
}  // namespace vaultdesk
