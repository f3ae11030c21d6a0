// Opening sets the real libAuxcore.so wrote (loaded by path, as the desktop
// loads it): with and without a password, wrong then right, Cancel, the
// edit's limit, an older-format set, the run dates, a missing library and
// a library without an export.
#include "vaultdesk/restore/wizard/SetOpening.h"

#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/restore/wizard/SetLocator.h"
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "jobdef/JobPassword.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using backupjob_test::WriteAll;
using namespace vaultdesk::restore;
using restore_test::MakeSet;
using restore_test::TheEngine;


struct Page {
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  CCheckTreeModel model;
  CBakDirView tree;
  CBakFileView list;
  restore_test::NullTree control;
  CSetOpener opener;
  int areaShown = 0;
  explicit Page(const std::string& folder = AUXCORE_LIBRARY_FOLDER) : opener(doc, ui, folder, true) {
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    tree.SetFileView(&list);
    tree.SetControl(&control);
    list.SetDirView(&tree);
    opener.SetTree(&tree);
    opener.showCatalogArea = [this](bool shown) { areaShown += shown ? 1 : 0; };
  }
};

TEST(SetOpening, ASetWithoutPasswordOpensWithoutTheDialog) {
  ASSERT_NE(nullptr, TheEngine().backup);
  const CString set = MakeSet(41, "");
  Page page;
  EXPECT_EQ(1, page.opener.OpenBackupSet(set));
  EXPECT_TRUE(page.ui.setPasswordDialogs.empty());
  EXPECT_TRUE(page.ui.MessageIds().empty());
  EXPECT_EQ(5u, page.opener.SetVersion());
  EXPECT_EQ(2u, page.tree.GetCatalogNodes().size());
  EXPECT_EQ(1, page.areaShown);
  // A path that is not there opens nothing and says nothing.
  EXPECT_EQ(0, page.opener.OpenBackupSet(CString(u"C:\\dest41\\Gone.QBS")));
  EXPECT_TRUE(page.ui.MessageIds().empty());

  // The same catalog cut short: 489 and an empty tree.
  const std::string folder = TheEngine().root.Path() + "/dest41/";
  fs::copy_file(folder + "Set41.QBS", folder + "Cut.QBS", fs::copy_options::overwrite_existing);
  fs::resize_file(folder + "Cut.QBS", fs::file_size(folder + "Cut.QBS") / 2);
  Page cut;
  EXPECT_EQ(0, cut.opener.OpenBackupSet(CString(u"C:\\dest41\\Cut.QBS")));
  EXPECT_EQ((std::vector<UINT>{kMsgSetReadFailed}), cut.ui.MessageIds());
  EXPECT_TRUE(cut.tree.GetCatalogNodes().empty());
}

TEST(SetOpening, APasswordIsAskedUntilRightOrCancelled) {
  ASSERT_NE(nullptr, TheEngine().backup);
  const std::string password34 = "0123456789abcdefghijklmnopqrstuvwx";
  const CString set = MakeSet(42, password34);

  struct Case {
    const char* what;
    std::vector<std::optional<CString>> typed;
    int result;
    std::vector<UINT> messages;
    size_t nodes;
  } cases[] = {
      {"wrong then right", {CString(u"wrong"), CString(password34.c_str())}, 1, {kMsgWrongPassword}, 2},
      {"cancelled", {std::nullopt}, 0, {}, 0},
      {"wrong then cancelled", {CString(u"Wrong"), std::nullopt}, 0, {kMsgWrongPassword}, 0},
      // The 35th character cannot be typed: the first 34 are the password.
      {"35 characters", {CString((password34 + "y").c_str())}, 1, {}, 2},
      {"case counts", {CString(u"0123456789ABCDEFGHIJKLMNOPQRSTUVWX")}, 0, {kMsgWrongPassword}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    for (const auto& t : c.typed) page.ui.setPasswordTyped.push_back(t);
    EXPECT_EQ(c.result, page.opener.OpenBackupSet(set));
    ASSERT_EQ(1u, page.ui.setPasswordDialogs.size());
    EXPECT_EQ(5u, page.ui.setPasswordDialogs[0].setVersion);
    EXPECT_EQ(platform::ToUtf8(EncodePassword(CString(password34.c_str())).str()),
              platform::ToUtf8(page.ui.setPasswordDialogs[0].storedPassword.str()));
    EXPECT_EQ(c.messages, page.ui.MessageIds());
    EXPECT_EQ(c.nodes, page.tree.GetCatalogNodes().size());
  }
}

TEST(SetOpening, CancellingTheDialogOfAnAccumulativeSetStillSetsReplaceMode3) {
  ASSERT_NE(nullptr, TheEngine().backup);
  MakeSet(45, "incremental 45", "incremental_backup");
  WriteAll(TheEngine().root.Path() + "/src45/later.txt", "later");
  ASSERT_EQ(0, restore_test::RunJob(45));
  const CString latest = LatestNumberedPath(CString(u"C:\\dest45\\Set45.QBS"));
  ASSERT_NE("C:\\dest45\\Set45.QBS", platform::ToUtf8(latest.str()));
  Page page;
  page.doc.m_restore.replace = 1;
  page.ui.setPasswordTyped = {std::nullopt};
  EXPECT_EQ(0, page.opener.OpenBackupSet(latest));
  EXPECT_TRUE(page.ui.MessageIds().empty());
  EXPECT_EQ(1u, page.ui.setPasswordDialogs.size());
  EXPECT_TRUE(page.tree.GetCatalogNodes().empty());
  EXPECT_NE(0u, page.doc.m_accumulativeRestore);
  EXPECT_EQ(3u, page.doc.m_restore.replace);
}

TEST(SetOpening, RunsAreListedByBackupDateAndTheOldestOpened) {
  ASSERT_NE(nullptr, TheEngine().backup);
  const CString set = MakeSet(43, "");
  Page page;
  page.opener.OpenSetFile(set, false);
  ASSERT_FALSE(page.opener.CatalogPaths().empty());
  EXPECT_EQ(page.opener.CatalogPaths().size(), page.opener.DateItems().size());
  EXPECT_EQ(0, page.opener.SelectedDateIndex());
  EXPECT_FALSE(page.opener.DateItems()[0].first.IsEmpty());
  EXPECT_EQ(2u, page.tree.GetCatalogNodes().size());
  // The document names the run that was opened.
  EXPECT_EQ(platform::ToUtf8(page.opener.CatalogPaths()[0].str()), platform::ToUtf8(page.doc.m_backupSetPath.str()));

  // Another extension on the file page: 1353; a lower-case set extension is a set.
  Page other;
  other.opener.OpenSetFile(CString(u"C:\\dest43\\notes.txt"), true);
  EXPECT_EQ((std::vector<UINT>{kMsgNotAFileSet}), other.ui.MessageIds());
  // A set file whose extension is in lower case is a set all the same.
  Page lower;
  const std::string folder = TheEngine().root.Path() + "/dest43/";
  fs::copy_file(folder + "Set43.QBS", folder + "Docs.2.qbs", fs::copy_options::overwrite_existing);
  lower.opener.OpenSetFile(CString(u"C:\\dest43\\Docs.2.qbs"), true);
  EXPECT_TRUE(lower.ui.MessageIds().empty());
  EXPECT_EQ(2u, lower.tree.GetCatalogNodes().size());
}

// Where a volume's catalogue begins: its first FILE record, after the
// SSET block (found from the ESET at the end) and its strings.
size_t FirstCatalogueRecord(const std::string& volume) {
  auto le = [&](size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(volume[at + static_cast<size_t>(i)]);
    return static_cast<size_t>(v);
  };
  const size_t sset = le(volume.size() - 142 + 92, 8);
  return sset + 158 + le(sset + 88, 4) + le(sset + 92, 2) + le(sset + 96, 2) + le(sset + 127, 2);
}

// A set whose volume was cut short or whose catalogue has a bit turned
// gives no run to open: the page says the set could not be read (it used
// to open nothing without a word), and a set opened before it leaves no
// run behind.
TEST(SetOpening, ADamagedSetIsToldAsUnreadableAndOpensNothing) {
  ASSERT_NE(nullptr, TheEngine().backup);
  const struct {
    const char* damage;
    int id;
    std::function<void(std::string&)> change;
    bool dated;  // its backup time can still be read
  } cases[] = {
      {"cut short", 48, [](std::string& bytes) { bytes.resize(bytes.size() / 2); }, false},
      {"a catalogue bit turned", 49, [](std::string& bytes) { bytes[FirstCatalogueRecord(bytes)] ^= 0x10; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    const CString good = MakeSet(c.id + 10, "");
    const CString set = MakeSet(c.id, "");
    const std::string folder = TheEngine().root.Path() + "/dest" + std::to_string(c.id);
    std::string volume;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".QBF") volume = entry.path().string();
    ASSERT_FALSE(volume.empty());
    std::string bytes;
    {
      std::ifstream in(volume, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 600u);
    c.change(bytes);
    WriteAll(volume, bytes);

    Page page;
    page.opener.OpenSetFile(good, false);
    ASSERT_EQ(2u, page.tree.GetCatalogNodes().size());
    page.opener.OpenSetFile(set, false);
    EXPECT_EQ((std::vector<UINT>{kMsgSetReadFailed}), page.ui.MessageIds());
    EXPECT_TRUE(page.tree.GetCatalogNodes().empty());
    EXPECT_EQ(c.dated ? 1u : 0u, page.opener.DateItems().size());
    EXPECT_EQ(c.dated ? 0 : -1, page.opener.SelectedDateIndex());
  }
}

TEST(SetOpening, AnOlderSetGoesThroughTheOldReader) {
  ASSERT_NE(nullptr, TheEngine().backup);
  v4test::Volume volume;
  v4test::Folder folder;
  folder.name = "E:\\old docs";
  v4test::Time6(2004, 5, 6, 7, 8, 9, folder.lastWrite);
  volume.folders = {folder};
  v4test::File file;
  file.name = "E:\\old docs\\note.txt";
  file.stored = {'h', 'i'};
  file.fileSize = 2;
  v4test::Time6(2004, 5, 6, 7, 8, 9, file.lastWrite);
  volume.files = {file};
  const auto bytes = volume.Build();
  WriteAll(TheEngine().root.Path() + "/old/old.QBF", std::string(bytes.begin(), bytes.end()));
  Page page;
  EXPECT_EQ(1, page.opener.OpenBackupSet(CString(u"C:\\old\\old.QBF")));
  EXPECT_LT(page.opener.SetVersion(), 5u);
  EXPECT_EQ(1u, page.tree.GetCatalogNodes().size());
  EXPECT_TRUE(page.ui.setPasswordDialogs.empty());

  // With a password: the engine compares the older form; wrong, then right.
  WriteAll(TheEngine().root.Path() + "/old/pw.txt", "Old Secret");
  const auto digest = keepline::testing::RunProgram({"sha256sum", TheEngine().root.Path() + "/old/pw.txt"});
  ASSERT_EQ(0, digest.exitCode) << digest.output;
  std::string hex = digest.output.substr(0, 64);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  volume.password = hex;
  volume.hasPassword = true;
  const auto locked = volume.Build();
  WriteAll(TheEngine().root.Path() + "/old/locked.QBF", std::string(locked.begin(), locked.end()));
  Page guarded;
  guarded.ui.setPasswordTyped = {CString(u"old secret"), CString(u"Old Secret")};
  EXPECT_EQ(1, guarded.opener.OpenBackupSet(CString(u"C:\\old\\locked.QBF")));
  ASSERT_EQ(1u, guarded.ui.setPasswordDialogs.size());
  EXPECT_LT(guarded.ui.setPasswordDialogs[0].setVersion, 5u);
  EXPECT_EQ(hex, platform::ToUtf8(guarded.ui.setPasswordDialogs[0].storedPassword.str()));
  EXPECT_EQ((std::vector<UINT>{kMsgWrongPassword}), guarded.ui.MessageIds());
  EXPECT_EQ(1u, guarded.tree.GetCatalogNodes().size());
  // A file that is no set at all: 489 and an empty tree.
  WriteAll(TheEngine().root.Path() + "/old/none.QBF", "no set at all");
  Page broken;
  EXPECT_EQ(0, broken.opener.OpenBackupSet(CString(u"C:\\old\\none.QBF")));
  EXPECT_EQ((std::vector<UINT>{kMsgSetReadFailed}), broken.ui.MessageIds());
  EXPECT_TRUE(broken.tree.GetCatalogNodes().empty());
}

TEST(SetOpening, AMissingLibraryOrExportIsNamedAndNothingOpens) {
  const CString set = MakeSet(44, "");
  Page none("/nonexistent/keepline");
  EXPECT_EQ(0, none.opener.OpenBackupSet(set));
  EXPECT_EQ((std::vector<UINT>{kMsgLibraryMissing}), none.ui.MessageIds());
  ASSERT_EQ(1u, none.ui.messages.size());
  EXPECT_NE(std::string::npos, platform::ToUtf8(none.ui.messages[0].text.str()).find("/nonexistent/keepline/libAuxcore.so"));

  Page stub(STUB_AUXCORE_FOLDER);
  EXPECT_EQ(0, stub.opener.OpenBackupSet(set));
  EXPECT_EQ((std::vector<UINT>{kMsgExportMissing}), stub.ui.MessageIds());
  // An older set's password never matches without the library, silently.
  FakeUiServices ui;
  EXPECT_FALSE(CheckSetPassword(ui, "/nonexistent/keepline", CString(u"x"), 4, CString(u"x")));
  EXPECT_TRUE(ui.MessageIds().empty());
}

TEST(SetOpening, ThePasswordBufferIsGivenInBytesAndEveryReadIsFreed) {
  // Any existing file: the recording library does not read it.
  const CString set = MakeSet(46, "");
  void* library = dlopen(RECORDING_AUXCORE_FOLDER "/libAuxcore.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto reset = reinterpret_cast<void (*)(int, int)>(dlsym(library, "RecorderSet"));
  auto length = reinterpret_cast<unsigned (*)()>(dlsym(library, "RecorderPasswordLength"));
  auto frees = reinterpret_cast<int (*)()>(dlsym(library, "RecorderFrees"));
  auto reads = reinterpret_cast<int (*)()>(dlsym(library, "RecorderReads"));
  ASSERT_TRUE(reset && length && frees && reads);
  struct Case {
    int version;
    int catalogResult;
    unsigned bytes;
    std::vector<UINT> messages;
    int opened;
  } cases[] = {{5, 0, kFilePasswordBufferBytes, {}, 0},  // an empty list builds no tree: 489
               {5, kEngineCancelled, kFilePasswordBufferBytes, {}, 0},
               {5, 7, kFilePasswordBufferBytes, {kMsgSetReadFailed}, 0},
               {4, kEngineCancelled, kV4PasswordBufferBytes, {}, 0}};
  cases[0].messages = {kMsgSetReadFailed};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version * 10000 + c.catalogResult);
    reset(c.version, c.catalogResult);
    Page page(RECORDING_AUXCORE_FOLDER);
    EXPECT_EQ(c.opened, page.opener.OpenBackupSet(set));
    EXPECT_EQ(c.bytes, length());
    EXPECT_EQ(c.messages, page.ui.MessageIds());
    EXPECT_EQ(1, reads());
    EXPECT_EQ(1, frees());
  }
  dlclose(library);
}

TEST(SetOpening, TheRunsAreOrderedByTheirWholeBackupTime) {
  const CString set = MakeSet(47, "");
  // Three runs of one set: copies of a real catalog, timed by the library.
  const std::string folder = TheEngine().root.Path() + "/dest47/";
  for (const char* name : {"Set47.1.QBS", "Set47.2.QBS", "Set47.3.QBS"})
    fs::copy_file(folder + "Set47.QBS", folder + name, fs::copy_options::overwrite_existing);
  fs::remove(folder + "Set47.QBS");
  void* library = dlopen(RECORDING_AUXCORE_FOLDER "/libAuxcore.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto reset = reinterpret_cast<void (*)(int, int)>(dlsym(library, "RecorderSet"));
  auto times = reinterpret_cast<void (*)(std::uint64_t, std::uint64_t, std::uint64_t)>(dlsym(library, "RecorderSetTimes"));
  ASSERT_TRUE(reset && times);
  reset(5, kEngineCancelled);
  // 1 March, 5 March and 2 March 2006; the last one's low half is 0, which
  // still makes a time.
  constexpr std::uint64_t kDay = 864000000000ULL;
  const std::uint64_t march1 = 127856160000000000ULL;
  const std::uint64_t march2 = ((march1 + kDay) >> 32) << 32;
  times(march1, march1 + 4 * kDay, march2);
  Page page(RECORDING_AUXCORE_FOLDER);
  page.opener.OpenSetFile(CString(u"C:\\dest47\\Set47.QBS"), false);
  std::vector<std::string> order;
  for (const CString& path : page.opener.CatalogPaths()) order.push_back(platform::ToUtf8(path.str()));
  EXPECT_EQ((std::vector<std::string>{"C:\\dest47\\Set47.1.QBS", "C:\\dest47\\Set47.3.QBS",
                                      "C:\\dest47\\Set47.2.QBS"}),
            order);
  EXPECT_EQ(3u, page.opener.DateItems().size());
  EXPECT_EQ(0, page.opener.SelectedDateIndex());
  // The oldest run is the one opened.
  EXPECT_EQ("C:\\dest47\\Set47.1.QBS", platform::ToUtf8(page.doc.m_backupSetPath.str()));
  dlclose(library);
}

}  // namespace
