// Real drives through libburn, on its stdio pseudo drives (a file written
// as a writer writes a disc): medium information, sessions burnt
// track-at-once and session-at-once and read by xorriso, block read-back,
// blanking; and the machine's CD drives found in a fixture device list.
#include "platform/optical/Nodetree.h"
#include "platform/optical/tests/OpticalTestRoot.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <tuple>

using namespace platform;
using namespace optical_test;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kDiscBlocks = 10240;  // a 20 MiB "disc"

class BurnDriveTest : public OpticalTest {
 protected:
  void SetUp() override {
    OpticalTest::SetUp();
    // The drive's own folder (the table names none) lies in the test's temporary folder.
    fs::create_directories(m_root + "/tmp");
    m_tmp = std::make_unique<keepline::testing::ScopedEnvVar>("TMPDIR", (m_root + "/tmp").c_str());
    m_runtime = std::make_unique<keepline::testing::ScopedEnvVar>("XDG_RUNTIME_DIR", nullptr);
    fs::create_directories(m_root + "/discs");
    m_disc = m_root + "/discs/w.img";
    NewDisc();
    Root().WritePlatformIni(
        "[drives]\n"
        "C=srv/c\n"
        "D=srv/d\n"
        "E=;optical=var/lib/optical/e\n"
        "W=;burn=stdio:discs/w.img\n");
  }

  // A new blank disc: a file of the disc's size, all zero.
  void NewDisc() {
    fs::remove(m_disc);
    std::ofstream(m_disc, std::ios::binary).close();
    fs::resize_file(m_disc, uint64_t(kDiscBlocks) * kIsoBlock);
  }

  CDriveEx* WriterW() { return Writer('W'); }

  // One session of files (name, seed, bytes) on W:.
  void Burn(CDriveEx* drive, const std::vector<std::tuple<std::u16string, uint32_t, size_t>>& files, BYTE writeMethod,
            int keepOpen = 1) {
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"KEEPLINE", 0, 8, writeMethod, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr,
                               nullptr, nullptr),
              kOptOk);
    for (const auto& [name, seed, bytes] : files) {
      CString n(name.c_str());
      ASSERT_EQ(tree.VP_CreateFile(n, 0, 0, 1, 1), kOptOk);
      auto data = Pattern(bytes, seed);
      for (size_t at = 0; at < data.size();) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size() - at, 100000)), written = 0;
        ASSERT_EQ(tree.VP_WriteFile(data.data() + at, piece, &written), kOptOk);
        at += piece;
      }
      ASSERT_EQ(tree.VP_CloseFile(nullptr), kOptOk);
    }
    ASSERT_EQ(tree.CloseSession(0, 0, keepOpen), kOptOk) << LogText();
  }

  static std::string LogText() {
    char text[512];
    GetLogText(text, sizeof text);
    return text;
  }

  // The files xorriso extracts from the disc file, by name.
  std::map<std::string, std::vector<uint8_t>> Extracted() {
    const std::string out = m_root + "/extracted";
    fs::remove_all(out);
    ProgramResult r =
        RunProgram({"/usr/bin/xorriso", "-osirrox", "on", "-indev", "stdio:" + m_disc, "-extract", "/", out}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::vector<uint8_t>> files;
    std::error_code ec;
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      files[it->path().filename().string()] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  std::string m_disc;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_tmp, m_runtime;
};

TEST_F(BurnDriveTest, APseudoDriveOfTheTableIsAWriterWithABlankMedium) {
  CDriveEx* w = WriterW();
  ASSERT_NE(w, nullptr);
  ASSERT_NE(w->burnDevice(), nullptr);
  EXPECT_EQ(w->burnDevice()->address(), "stdio:" + m_disc);
  DRIVE_INFO info{};
  ASSERT_EQ(w->GetDriveInfo(&info), kOptOk);
  EXPECT_EQ(WORD(info.driveClass), 1);
  EXPECT_NE(std::string(info.name), "");

  DISC_SESSION_TRACK_INFO* dst = new DISC_SESSION_TRACK_INFO{};
  int count = -1;
  ASSERT_EQ(w->GetDiscSessionTrackInfo(dst, nullptr, nullptr, &count, 0), kOptOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DWORD(dst->capacityBlocks), kDiscBlocks);
  EXPECT_EQ(dst->mediumType, kMediumDvdPlusRw);
  EXPECT_EQ(dst->discStatus & kDiscStatusMask, kDiscStatusEmpty);
  delete dst;
  DWORD speeds[8] = {};
  BYTE medium = 0;
  ASSERT_EQ(w->GetAllWriteSpeeds(speeds, 8, &medium), kOptOk);
  EXPECT_GT(speeds[0], 0u);
  EXPECT_EQ(w->SetWriteSpeed(4), kOptOk);
  BYTE maximum = 0, current = 0;
  ASSERT_EQ(w->GetWriteSpeed(&maximum, &current), kOptOk);
  EXPECT_EQ(current, 4);
  // The simulated drive beside it is still there.
  EXPECT_EQ(CDWriter_GetNumDevices(), 2);
}

// Track-at-once, then session-at-once appended: xorriso reads the newest
// session with every file of both, equal to what was written, and the drive
// reads the blocks back as the file holds them.
TEST_F(BurnDriveTest, SessionsBurntTrackAndSessionAtOnceReadBackEqual) {
  CDriveEx* w = WriterW();
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"first.bin", 1, 300000}, {u"second.bin", 2, 5000}}, 0));
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"third.bin", 3, 1234567}}, 1));

  auto files = Extracted();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["first.bin"], Pattern(300000, 1));
  EXPECT_EQ(files["second.bin"], Pattern(5000, 2));
  EXPECT_EQ(files["third.bin"], Pattern(1234567, 3));

  auto* dst = new DISC_SESSION_TRACK_INFO{};
  int count = 0;
  ASSERT_EQ(w->GetDiscSessionTrackInfo(dst, nullptr, nullptr, &count, 0), kOptOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(dst->discStatus & kDiscStatusMask, kDiscStatusAppendable);
  EXPECT_EQ(DWORD(dst->tracks[0].start), 32u);
  EXPECT_GT(DWORD(dst->tracks[1].start), DWORD(dst->tracks[0].start + dst->tracks[0].blocks - 1));
  delete dst;

  CNodetree32 tree;
  DWORD start = 0;
  ULONGLONG size = 0;
  ASSERT_EQ(tree.GetFileCDInfo(w, 16, u"third.bin", &start, &size, nullptr, nullptr), kOptOk);
  EXPECT_EQ(size, 1234567u);
  std::vector<uint8_t> back(size_t(static_cast<DWORD>((size + kIsoBlock - 1) / kIsoBlock)) * kIsoBlock);
  ASSERT_EQ(w->SetBlockSize(kIsoBlock, 0), kOptOk);
  ASSERT_EQ(w->Read(start, back.data(), static_cast<DWORD>((size + kIsoBlock - 1) / kIsoBlock), kIsoBlock, nullptr, 0),
            kOptOk);
  back.resize(size);
  EXPECT_EQ(back, Pattern(1234567, 3));
  std::vector<uint8_t> past(kIsoBlock);
  EXPECT_EQ(w->Read(kDiscBlocks, past.data(), 1, kIsoBlock, nullptr, 0), kOptIllegalRequest);
}

// Blanking leaves a medium that reads as blank, on which a new first
// session shows none of the files before it; a disc that would not hold
// the session is refused before anything is written.
TEST_F(BurnDriveTest, ABlankedMediumTakesAFreshFirstSession) {
  CDriveEx* w = WriterW();
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"old.bin", 4, 70000}}, 0));
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"older.bin", 5, 70000}}, 0));
  ASSERT_EQ(w->Blank(1, 0, 0, 0, nullptr), kOptOk);
  WORD status = 0xFF;
  ASSERT_EQ(w->GetDiscStatus(&status, nullptr), kOptOk);
  EXPECT_EQ(status & kDiscStatusMask, kDiscStatusEmpty);
  // A format of the pseudo drive's DVD+RW leaves it blank as well.
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"formatted.bin", 10, 70000}}, 0));
  ASSERT_EQ(w->FormatUnit(nullptr, 0, 0, 0, 0, nullptr, 0, nullptr), kOptOk);
  ASSERT_EQ(w->GetDiscStatus(&status, nullptr), kOptOk);
  EXPECT_EQ(status & kDiscStatusMask, kDiscStatusEmpty);
  MMC_DISC_INFO info{};
  ASSERT_EQ(w->ReadDiscInfo(&info), kOptOk);
  EXPECT_EQ(info.flags & 3, int(BackgroundFormat::Complete));
  // The same size as the first session: the left-over second session
  // directly after it must not be taken for this disc's.
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"new.bin", 6, 70000}}, 1));
  auto files = Extracted();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files["new.bin"], Pattern(70000, 6));
  int count = 0;
  auto* dst = new DISC_SESSION_TRACK_INFO{};
  ASSERT_EQ(w->GetDiscSessionTrackInfo(dst, nullptr, nullptr, &count, 0), kOptOk);
  delete dst;
  EXPECT_EQ(count, 1);

  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(w, 1, u"BIG", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  CString n(u"big.bin");
  ASSERT_EQ(tree.VP_CreateFile(n, 0, 0, 1, 1), kOptOk);
  auto big = Pattern(size_t(kDiscBlocks) * kIsoBlock, 7);
  DWORD written = 0;
  EXPECT_EQ(tree.VP_WriteFile(big.data(), static_cast<DWORD>(big.size()), &written), kOptNotEnoughSpace);
  EXPECT_EQ(tree.CloseSession(1, 0, 0), kOptOk);
  EXPECT_EQ(Extracted().size(), 1u);
}

// The tray of a pseudo drive: ejected, the drive has no disc until another
// file takes the disc's place (as a person changes discs) or the tray is
// closed on it; a file changed under a drive in use is a new disc too.
TEST_F(BurnDriveTest, ADiscChangedInThePseudoDriveIsTheNewDisc) {
  CDriveEx* w = WriterW();
  ASSERT_NE(w, nullptr);
  auto status = [&] {
    WORD s = 0xFF;
    DWORD rc = w->GetDiscStatus(&s, nullptr);
    return rc == kOptOk ? int(s & kDiscStatusMask) : -int(rc);
  };
  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"a.bin", 8, 4096}}, 0));
  ASSERT_EQ(w->OpenTray(1), kOptOk);
  EXPECT_EQ(w->TestUnitReady(0), kOptNoDisc);
  EXPECT_EQ(status(), -int(kOptNoDisc));
  ASSERT_EQ(w->OpenTray(0), kOptOk);
  EXPECT_EQ(status(), kDiscStatusAppendable);

  ASSERT_EQ(w->OpenTray(1), kOptOk);
  fs::rename(m_disc, m_root + "/discs/w1.img");
  NewDisc();
  EXPECT_EQ(status(), kDiscStatusEmpty);

  ASSERT_NO_FATAL_FAILURE(Burn(w, {{u"b.bin", 9, 4096}}, 0));
  EXPECT_EQ(status(), kDiscStatusAppendable);
  fs::rename(m_disc, m_root + "/discs/w2.img");
  NewDisc();
  EXPECT_EQ(status(), kDiscStatusEmpty);
}

// Entries of the device list that the drive table does not pin: only
// sr<n> that answer as CD drives, by number, on the free letters.
TEST(CdDeviceDiscovery, OnlyCdDrivesOfTheDeviceListJoinOnFreeLetters) {
  keepline::testing::TempMachineRoot root(keepline::testing::TempMachineRoot::Layout::Empty);
  fs::create_directories(root.Path() + "/tmp");
  keepline::testing::ScopedEnvVar tmpdir("TMPDIR", (root.Path() + "/tmp").c_str());
  keepline::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string dev = root.Path() + "/dev";
  fs::create_directories(dev);
  for (const char* name : {"sr0", "sr1", "sr10", "sr2", "sda", "sr", "srx", "sr0p1"})
    std::ofstream(dev + "/" + name).close();
  const std::set<std::string> notCd = {dev + "/sr2"};
  auto probe = [&](const std::string& path) { return notCd.count(path) == 0; };
  EXPECT_EQ(FindCdDevices(dev, probe), (std::vector<std::string>{dev + "/sr0", dev + "/sr1", dev + "/sr10"}));
  // Plain files are no CD drives to the ioctl.
  EXPECT_TRUE(FindCdDevices(dev).empty());

  root.WritePlatformIni("[drives]\nC=/\nD=srv/d\nE=;optical=var/lib/optical/e\nF=;burn=" + dev + "/sr1\n");
  ReloadPathTables();
  SetCdDriveProbe(probe);
  auto table = OpticalDriveTable();
  SetCdDriveProbe({});
  std::vector<std::pair<char, std::string>> got;
  for (const auto& e : table) got.emplace_back(static_cast<char>(e.letter), e.burn);
  EXPECT_EQ(got, (std::vector<std::pair<char, std::string>>{
                     {'E', ""}, {'F', dev + "/sr1"}, {'G', dev + "/sr0"}, {'H', dev + "/sr10"}}));
}

}  // namespace

namespace {

// A real drive whose entry names no folder keeps its lock and staged
// sessions in a folder of the user's own: the same one on every reading of
// the table, closed to others, also when an earlier run left it open; a
// folder of that name that is a link is not taken.
TEST(BurnDriveFolder, AnUnnamedFolderIsTheUsersOwnAndClosedToOthers) {
  keepline::testing::TempMachineRoot root(keepline::testing::TempMachineRoot::Layout::Empty);
  const std::string tmp = root.Path() + "/tmp";
  fs::create_directories(tmp);
  keepline::testing::ScopedEnvVar tmpdir("TMPDIR", tmp.c_str());
  keepline::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  root.WritePlatformIni("[drives]\nC=/\nW=;burn=stdio:discs/w.img\n");
  const std::string own = tmp + "/keepline-optical-" + std::to_string(::getuid());
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  auto folderOfW = [] {
    auto table = OpticalDriveTable();
    return table.size() == 1 ? table[0].folder : std::string("?");
  };
  EXPECT_EQ(folderOfW(), own + "/W");
  EXPECT_EQ(folderOfW(), own + "/W");
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(OpticalDriveTable().at(0).burn, "stdio:" + root.Path() + "/discs/w.img");

  fs::remove_all(own);
  fs::create_directories(tmp + "/elsewhere");
  fs::create_directory_symlink(tmp + "/elsewhere", own);
  const std::string taken = folderOfW();
  EXPECT_EQ(taken.rfind(tmp + "/keepline-optical-", 0), 0u) << taken;
  EXPECT_NE(taken, own + "/W");
  EXPECT_EQ(folderOfW(), taken);
  size_t made = 0;
  for (const auto& e : fs::directory_iterator(tmp)) made += e.path().filename().string().rfind("keepline-optical-", 0) == 0;
  EXPECT_EQ(made, 2u);  // the link and one folder of this process
}

}  // namespace
