// The media pages over the simulated drive library: the speed masks a disc
// picks, the write-speed lists of a CD, a DVD and a busy drive, the drive's
// own speed left as it was, the controls the pages set and store, the speed
// text that reaches the document at once (also through a cancelled sheet),
// and every disc option through the page, the job writer and the engines'
// reader.
#include "vaultdesk/backup/options/MediaPages.h"

#include "auxcore/backup/EngineJobSettings.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "jobdef/document/OptionFiles.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "platform/optical/tests/OpticalTestRoot.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace vaultdesk::options;

constexpr size_t kFixedCount = 16;

DWORD Bits(std::initializer_list<int> speeds) {
  DWORD mask = 0;
  for (int s : speeds) mask |= 1u << (s == 1 ? 0 : s / 2);
  return mask;
}

std::vector<CString> DriveTexts(const CWriteSpeedList& list) {
  std::vector<CString> texts = list.Texts();
  texts.resize(texts.size() - kFixedCount);
  return texts;
}

class MediaSpeedTest : public optical_test::OpticalTest {
 protected:
  std::string Folder() const { return DriveE().folder(); }
  void Change(const std::function<void(DriveState&)>& edit) {
    SimulatedDrive sim = DriveE();
    SimulatedDrive::Lock lock(sim);
    DriveState state;
    ASSERT_EQ(sim.ReadState(state), kOptOk);
    edit(state);
    ASSERT_EQ(sim.WriteState(state), kOptOk);
  }
  void DiscSpeeds(const std::string& name, std::vector<BYTE> speeds) {
    SimulatedDrive sim = DriveE();
    SimulatedDrive::Lock lock(sim);
    DiscInfo disc;
    ASSERT_EQ(sim.ReadDisc(name, disc), kOptOk);
    disc.speeds = std::move(speeds);
    ASSERT_EQ(sim.WriteDisc(disc), kOptOk);
  }
  DriveState State() const {
    SimulatedDrive sim = DriveE();
    SimulatedDrive::Lock lock(sim);
    DriveState state;
    EXPECT_EQ(sim.ReadState(state), kOptOk);
    return state;
  }
};

TEST_F(MediaSpeedTest, TheDiscInTheDrivePicksItsMaskAndABusyDriveGivesTheGeneralOne) {
  const DWORD general = Bits({48, 32, 16}), cdRw = Bits({4, 10, 16, 24}), dvdR = Bits({16, 8, 4}),
              dvdRw = Bits({8, 4, 2});
  Change([&](DriveState& s) { s.speedMasks = {general, cdRw, dvdR, dvdRw}; });
  struct Case {
    const char* what;
    MediumKind medium;
    std::vector<BYTE> speeds;  // empty: the medium's own
    DWORD busy;
    DWORD expected;
  } cases[] = {
      {"CD-R", MediumKind::CdR, {}, 0, general},
      {"DVD+R (type 4)", MediumKind::DvdPlusR, {}, 0, dvdR},
      {"DVD-R (type 1)", MediumKind::DvdMinusR, {}, 0, dvdR},
      {"DVD-RW (type 2)", MediumKind::DvdMinusRw, {}, 0, dvdRw},
      {"DVD-RAM (type 6)", MediumKind::DvdRam, {}, 0, dvdRw},
      {"CD-RW recommended 4 to 24: bits 2 to 15", MediumKind::CdRw, {4, 10, 16, 24}, 0, cdRw & 0xFFFCu},
      {"CD-RW recommended up to 6: bits 0 to 3", MediumKind::CdRw, {2, 6}, 0, cdRw & 0x0Fu},
      {"CD-RW recommended up to 2: 2x alone", MediumKind::CdRw, {2}, 0, 2},
      {"CD-RW recommended 10 to 24: the whole mask", MediumKind::CdRw, {10, 24}, 0, cdRw},
      {"busy twice: the third try reads the DVD", MediumKind::DvdPlusR, {}, 2, dvdR},
      {"busy three times (1002 each): general", MediumKind::DvdPlusR, {}, 3, general},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "disc" + std::to_string(n++);
    LoadNewDisc(name, c.medium, 100000);
    if (!c.speeds.empty()) DiscSpeeds(name, c.speeds);
    Change([&](DriveState& s) { s.faults.busy = c.busy; });
    CDriveEx drive(u'E', Folder());
    EXPECT_EQ(GetMediumSpeedMask(drive), c.expected) << c.what;
    EXPECT_EQ(State().faults.busy, 0u) << c.what;
  }
  // A tiny rewritable-CD mask is taken as it is.
  Change([&](DriveState& s) { s.speedMasks[1] = 3; });
  LoadNewDisc("small", MediumKind::CdRw, 100000);
  CDriveEx drive(u'E', Folder());
  EXPECT_EQ(GetMediumSpeedMask(drive), 3u);

  // A drive.ini whose masks or profiles are damaged is a device error, and
  // the list is left to the fixed texts.
  for (const char* line : {"speed_mask=fast", "speed_mask_dvdrw=-1", "profiles=CD-R,DVD+X"}) {
    keepline::testing::WriteWholeFile(Folder() + "/drive.ini", std::string("[drive]\nloaded=small\n") + line + "\n");
    DRIVE_INFO info{};
    EXPECT_EQ(drive.GetDriveInfo(&info), kOptDeviceIoError) << line;
    CWriteSpeedList list;
    EXPECT_FALSE(list.Fill(&drive, 0)) << line;
    EXPECT_TRUE(list.Entries().empty()) << line;
  }
}

TEST_F(MediaSpeedTest, SpeedListsOfACdADvdAndABusyDriveLeaveTheDriveAtItsSpeed) {
  const CString dvd = u" (DVD)";
  struct Case {
    const char* what;
    MediumKind medium;
    std::vector<std::string> profiles;  // of the drive; empty: every medium
    std::array<std::optional<DWORD>, 4> masks;
    DWORD busy;
    DWORD saved;
    std::vector<CString> texts;
    std::vector<DWORD> values;
    int selected;
  } cases[] = {
      {"CD-R reported by the drive", MediumKind::CdR, {}, {}, 0, 16,
       {vaultdesk::FormatCdSpeed(48, {}), vaultdesk::FormatCdSpeed(32, {}), vaultdesk::FormatCdSpeed(24, {}),
        vaultdesk::FormatCdSpeed(16, {}), vaultdesk::FormatCdSpeed(8, {}), vaultdesk::FormatCdSpeed(4, {})},
       {48, 32, 24, 16, 8, 4}, 3},
      {"DVD+R reported by the drive", MediumKind::DvdPlusR, {}, {}, 0, 0,
       {vaultdesk::FormatDvdSpeed(16, {}), vaultdesk::FormatDvdSpeed(8, {}), vaultdesk::FormatDvdSpeed(4, {}),
        vaultdesk::FormatDvdSpeed(2, {})},
       {16, 8, 4, 2}, 0},
      // Outside the profile list the drive reports nothing: its mask is
      // probed. 24 is not taken; 12 and 1 are what a DVD drive gives
      // between its speeds; 2x is 2.4x on a DVD+R.
      {"DVD+R (profile 10) from the mask", MediumKind::DvdPlusR, {"CD-R"},
       {std::nullopt, std::nullopt, Bits({24, 16, 12, 8, 4, 2, 1}), std::nullopt}, 0, 8,
       {u"16x" + dvd, u"12x" + dvd, u"8x" + dvd, u"4x" + dvd, u"2.4x" + dvd, u"1x" + dvd}, {16, 12, 8, 4, 2, 1}, 2},
      {"CD-R from the mask: 32x has its own text", MediumKind::CdR, {"DVD+R"}, {}, 0, 99,
       {u"48x", u"32x", u"24x", u"16x", u"8x", u"4x"}, {48, 32, 24, 16, 8, 4}, 0},
      // The list's own disc query and the mask's three tries all answer
      // 1002: the general mask, the disc unknown, the speeds the drive takes.
      {"busy drive", MediumKind::DvdPlusRw, {"CD-R"}, {Bits({16, 8, 4}), std::nullopt, std::nullopt, Bits({2})}, 4, 0,
       {u"8x", u"4x"}, {8, 4}, 0},
      // Nothing the mask names is taken: the second pass lists it all.
      {"a mask the disc does not take", MediumKind::DvdPlusRw, {"CD-R"},
       {Bits({16}), std::nullopt, std::nullopt, Bits({16})}, 4, 0, {u"16x"}, {16}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "list" + std::to_string(n++);
    LoadNewDisc(name, c.medium, 100000);
    Change([&](DriveState& s) {
      s.speedMasks = c.masks;
      s.profiles.clear();
      for (const std::string& p : c.profiles) s.profiles.push_back(*ParseMediumKind(p));
      s.faults.busy = c.busy;
      s.speed = 8;
    });
    CDriveEx drive(u'E', Folder());
    CWriteSpeedList list;
    EXPECT_TRUE(list.Fill(&drive, c.saved)) << c.what;
    list.AppendFixedTexts();
    EXPECT_EQ(DriveTexts(list), c.texts) << c.what;
    std::vector<DWORD> values;
    for (const WriteSpeedEntry& e : list.Entries()) values.push_back(e.value);
    values.resize(values.size() - kFixedCount);
    EXPECT_EQ(values, c.values) << c.what;
    EXPECT_EQ(list.Selection(), c.selected) << c.what;
    // The fixed texts follow, each with the value 0.
    ASSERT_EQ(list.Entries().size(), c.texts.size() + kFixedCount) << c.what;
    EXPECT_EQ(list.Entries()[c.texts.size()], (WriteSpeedEntry{u"2x", 0})) << c.what;
    EXPECT_EQ(list.Entries().back(), (WriteSpeedEntry{u"52x", 0})) << c.what;
    EXPECT_EQ(list.FindFixedText(u"2x"), static_cast<int>(c.texts.size())) << c.what;
    const DriveState after = State();
    EXPECT_EQ(after.speed, 8) << c.what << ": the drive keeps the speed it had";
    EXPECT_EQ(after.faults.busy, 0u) << c.what;
  }
  // Without a drive the list stays as it is.
  CWriteSpeedList empty;
  EXPECT_FALSE(empty.Fill(nullptr, 0));
  EXPECT_TRUE(empty.Entries().empty());
}

// The drive list of the application: E: (the simulated writer) and, for
// the cases that ask, a drive that cannot write.
class MediaPageTest : public MediaSpeedTest {
 protected:
  void SetUp() override {
    MediaSpeedTest::SetUp();
    LoadNewDisc("cd", MediumKind::CdR, 300000);
    m_drive = std::make_unique<CDriveEx>(u'E', Folder());
    fs::create_directories(m_root + "/var/lib/optical/f");
    ASSERT_EQ(SimulatedDrive(m_root + "/var/lib/optical/f").Create([] {
      DriveState reader;
      reader.writer = false;
      return reader;
    }()), kOptOk);
    m_reader = std::make_unique<CDriveEx>(u'F', m_root + "/var/lib/optical/f");
  }
  void Drives(std::initializer_list<CDrive*> drives) {
    ui.opticalDrives.clear();
    for (CDrive* d : drives) {
      COpticalDriveEntry entry;
      entry.drive = d;
      ui.opticalDrives.push_back(entry);
    }
  }
  std::unique_ptr<CDriveEx> m_drive, m_reader;
  FakeUiServices ui;
};

TEST_F(MediaPageTest, TheBackupPageShowsTheJobsMembersAndSendsTheSpeedTextToTheDocumentAtOnce) {
  const CString first = vaultdesk::FormatCdSpeed(48, {});
  for (DWORD kind : {kJobKindFileBackup, kJobKindImage}) {
    const bool file = kind == kJobKindFileBackup;
    BackupOptions document;
    BackupOptions sheet;
    DiscOptions& disc = file ? sheet.fileDisc : sheet.imageDisc;
    disc = DiscOptions{kWriteMethodPacket, 0, kContainDataOverwrite, 1, 'i', CString(u" 2x "), CString(u"LABEL")};
    Drives({m_drive.get()});
    CPageBkOptMedia page(sheet, ui, kind, m_drive.get(), &document);
    EXPECT_EQ(page.TemplateId(), 5820u);
    EXPECT_EQ(page.CaptionId(), 393u);
    FakeOptionPageControls c;
    page.OnInitDialog(c);
    const std::vector<CString> items = c.items[kIdcMediaWriteSpeed];
    ASSERT_EQ(items.size(), 6 + kFixedCount);
    EXPECT_EQ(items[0], first);
    // The stored "2x" (trimmed) selects the fixed entry, not the drive's first.
    EXPECT_EQ(c.selections[kIdcMediaWriteSpeed], 6);
    EXPECT_EQ(disc.writeSpeedText, u"2x");
    // What the list selected while filling went to the document's members
    // of this job kind, and only there.
    EXPECT_EQ((file ? document.fileDisc : document.imageDisc).writeSpeedText, first) << kind;
    const BackupOptions untouched;
    EXPECT_EQ(file ? document.imageDisc : document.fileDisc, file ? untouched.imageDisc : untouched.fileDisc) << kind;
    EXPECT_EQ(c.GetCheck(kIdcMediaEject), kChecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaAppend), kUnchecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaOverwrite), kChecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaPrompt), kUnchecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaTrackAtOnce), kChecked) << "always checked when the page opens";
    EXPECT_FALSE(c.IsEnabled(kIdcMediaPacketWriting));
    EXPECT_EQ(c.GetCheck(kIdcMediaScsi), kUnchecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaIde), kChecked);
    EXPECT_EQ(c.limits[kIdcMediaDiscLabel], 16);
    EXPECT_EQ(c.GetText(kIdcMediaDiscLabel), u"LABEL");
    EXPECT_TRUE(c.IsEnabled(kIdcMediaWriteSpeed));

    // The user picks the drive's 16x entry, then a fixed one.
    c.SetSelection(kIdcMediaWriteSpeed, 3);
    page.OnApply(c);
    EXPECT_EQ(disc.maxWriteSpeed, 16u);
    EXPECT_EQ(disc.writeSpeedText, vaultdesk::FormatCdSpeed(16, {}));
    EXPECT_EQ(disc.method, kWriteMethodTrackAtOnce);
    c.SetSelection(kIdcMediaWriteSpeed, static_cast<int>(items.size()) - 1);
    c.SetText(kIdcMediaDiscLabel, u"12345678901234567890");  // typed: the field takes 16
    page.OnApply(c);
    EXPECT_EQ(disc.maxWriteSpeed, 0u);
    EXPECT_EQ(disc.writeSpeedText, u"52x");
    EXPECT_EQ(disc.discName, u"1234567890123456");
  }
}

TEST_F(MediaPageTest, TheStoredSpeedAndTextPickTheSelectionAndTheDrivesDecideTheEnabledState) {
  struct Case {
    const char* what;
    bool drive;                 // the document uses E:
    std::vector<int> listed;    // the application's drives: 0 E:, 1 the reader, 2 an entry without a drive object
    DWORD saved;
    const char16_t* text;
    int selected;
    bool enabled;
  } cases[] = {
      {"saved 0, a text no entry has: the first", true, {0}, 0, u"fast", 0, true},
      {"saved 24, a text no entry has: the 24x entry", true, {0}, 24, u"fast", 2, true},
      {"saved 24, an empty text: the first", true, {0}, 24, u"", 0, true},
      {"saved 24, the fixed 40x text", true, {0}, 24, u"40x", 6 + 12, true},
      {"a fixed text is matched exactly", true, {0}, 24, u"40X", 2, true},
      {"no drive: the fixed texts only", false, {0}, 0, u"8x", 3, true},
      {"no drive and an unknown text: nothing selected", false, {0}, 0, u"fast", -1, true},
      {"only a drive that cannot write: disabled", true, {1, 2}, 0, u"fast", 0, false},
      {"no drive at all: disabled", false, {}, 0, u"", 0, false},
      {"a reader and a writer: enabled", true, {1, 0}, 0, u"", 0, true},
  };
  for (const Case& c : cases) {
    std::vector<CDrive*> drives{m_drive.get(), m_reader.get(), nullptr};
    ui.opticalDrives.clear();
    for (int i : c.listed) {
      COpticalDriveEntry entry;
      entry.drive = drives[i];
      ui.opticalDrives.push_back(entry);
    }
    BackupOptions sheet, document;
    sheet.fileDisc.maxWriteSpeed = c.saved;
    sheet.fileDisc.writeSpeedText = c.text;
    CPageBkOptMedia page(sheet, ui, kJobKindFileBackup, c.drive ? m_drive.get() : nullptr, &document);
    FakeOptionPageControls controls;
    page.OnInitDialog(controls);
    EXPECT_EQ(controls.selections[kIdcMediaWriteSpeed], c.selected) << c.what;
    EXPECT_EQ(controls.IsEnabled(kIdcMediaWriteSpeed), c.enabled) << c.what;
    EXPECT_EQ(controls.items[kIdcMediaWriteSpeed].size(), (c.drive ? 6 : 0) + kFixedCount) << c.what;
    // Without a drive nothing reaches the document.
    if (!c.drive) {
      EXPECT_EQ(document.fileDisc.writeSpeedText, BackupOptions().fileDisc.writeSpeedText) << c.what;
    }
    // No selection: OK keeps the speed as it was.
    if (c.selected < 0) {
      page.OnApply(controls);
      EXPECT_EQ(sheet.fileDisc.writeSpeedText, c.text) << c.what;
    }
  }
}

// The sheet of a job with an optical destination as the desktop opens it
// from the document: the media page over the destination's drive, and the
// options the sheet was opened on given for the speed text. Cancel after
// changing the page keeps that text alone; OK stores every choice.
TEST_F(MediaPageTest, TheSheetsMediaPageStoresItsChoicesOnOkAndACancelKeepsOnlyTheSpeedText) {
  const keepline::testing::ScopedEnvVar home("HOME", m_root.c_str());
  Drives({m_drive.get()});
  const CString first = vaultdesk::FormatCdSpeed(48, {});
  const CString sixteen = vaultdesk::FormatCdSpeed(16, {});
  for (DWORD kind : {kJobKindFileBackup, kJobKindImage}) {
    SCOPED_TRACE(kind);
    const bool file = kind == kJobKindFileBackup;
    CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
    doc.m_jobKind = kind;
    doc.m_destinationDrive = m_drive.get();
    DiscOptions& disc = file ? doc.m_options.fileDisc : doc.m_options.imageDisc;
    disc = DiscOptions{kWriteMethodPacket, 0, kContainDataAppend, 0, 'h', CString(u"2x"), CString(u"OLD")};
    const BackupOptions before = doc.m_options;
    // What the desktop's sheet does: the page visited and changed, then OK
    // (copied back) or Cancel.
    const auto run = [&](bool ok, int speedRow) {
      ui.backupSheetAnswer = ok ? kIdOk : kIdCancel;
      ui.backupSheetEdit = [&, ok, speedRow](BackupOptions& options) {
        OptionPageHooks hooks;
        hooks.destinationDrive = doc.m_destinationDrive;
        CSheetBkOption sheet(options, doc.m_jobKind, ui, hooks, MakeOptionPage, &options);
        ASSERT_EQ(sheet.KindOf(1), OptionPageKind::Media);
        ASSERT_NE(dynamic_cast<CPageBkOptMedia*>(&sheet.Page(1)), nullptr);
        FakeOptionPageControls general, media;
        ASSERT_TRUE(sheet.SelectPage(0, general));
        ASSERT_TRUE(sheet.SelectPage(1, media));
        // The list comes from the destination's drive.
        ASSERT_EQ(media.items[kIdcMediaWriteSpeed].size(), 6 + kFixedCount);
        EXPECT_EQ(media.items[kIdcMediaWriteSpeed][0], first);
        EXPECT_TRUE(media.IsEnabled(kIdcMediaWriteSpeed));
        media.SetCheck(kIdcMediaEject, kChecked);
        media.SetCheck(kIdcMediaAppend, kUnchecked);
        media.SetCheck(kIdcMediaPrompt, kChecked);
        media.SetCheck(kIdcMediaScsi, kUnchecked);
        media.SetCheck(kIdcMediaIde, kChecked);
        media.SetText(kIdcMediaDiscLabel, u"12345678901234567890");
        media.SetSelection(kIdcMediaWriteSpeed, speedRow);
        ASSERT_TRUE(sheet.SelectPage(0, general));
        if (!ok) return;
        ASSERT_TRUE(sheet.Ok());
        sheet.CopyOptionsBack(options);
      };
      doc.OnBackupOptions();
    };

    run(false, 3);
    // The text the list selected when it was filled (the drive's first, as
    // no speed was stored) and nothing else; no option file written.
    BackupOptions expected = before;
    (file ? expected.fileDisc : expected.imageDisc).writeSpeedText = first;
    EXPECT_EQ(doc.m_options, expected);
    EXPECT_FALSE(fs::exists(GetBackupOptionFilePath()));

    run(true, 3);
    EXPECT_EQ(disc.eject, 1);
    EXPECT_EQ(disc.containData, kContainDataAsk);
    EXPECT_EQ(disc.method, kWriteMethodTrackAtOnce);
    EXPECT_EQ(disc.deviceInterface, 'i');
    EXPECT_EQ(disc.discName, u"1234567890123456");
    EXPECT_EQ(disc.maxWriteSpeed, 16u);
    EXPECT_EQ(disc.writeSpeedText, sixteen);
    // The other kind's members stay as they were.
    EXPECT_EQ(file ? doc.m_options.imageDisc : doc.m_options.fileDisc, file ? before.imageDisc : before.fileDisc);
    // OK saved them in the user's option file.
    CTarvik32Doc reread(DocumentEnvironment{&ui, {}, {}});
    reread.LoadBackupOptions();
    EXPECT_EQ(file ? reread.m_options.fileDisc : reread.m_options.imageDisc, disc);
    fs::remove(GetBackupOptionFilePath());
  }
}

class FakeMigrationHost : public IMigrationMediaHost {
 public:
  DiscOptions& MigrationMedia() override { return media; }
  BackupOptions& DocumentOptions() override { return document; }
  CDrive* CurrentDrive() override { return drive; }
  DiscOptions media;
  BackupOptions document;
  CDrive* drive = nullptr;
};

TEST_F(MediaPageTest, TheMigrationPageEditsTheHostsValuesAndShowsTheStoredTextAsItIs) {
  Drives({m_drive.get()});
  for (BYTE method : {kWriteMethodTrackAtOnce, kWriteMethodPacket}) {
    FakeMigrationHost host;
    host.drive = m_drive.get();
    host.media = DiscOptions{method, 32, kContainDataAsk, 0, 'h', CString(u"my speed"), CString(u"MOVED")};
    CPageMigOptMedia page(host, ui);
    FakeOptionPageControls c;
    page.OnInitDialog(c);
    EXPECT_EQ(c.GetCheck(kIdcMediaTrackAtOnce), method == kWriteMethodTrackAtOnce ? kChecked : kUnchecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaPacketWriting), method == kWriteMethodPacket ? kChecked : kUnchecked);
    EXPECT_FALSE(c.IsEnabled(kIdcMediaPacketWriting));
    EXPECT_EQ(c.GetCheck(kIdcMediaPrompt), kChecked);
    EXPECT_EQ(c.GetCheck(kIdcMediaScsi), kChecked);
    EXPECT_EQ(c.GetText(kIdcMediaWriteSpeed), u"my speed");
    EXPECT_EQ(c.selections[kIdcMediaWriteSpeed], 1) << "the saved 32x";
    const CString chosen = vaultdesk::FormatCdSpeed(32, {});
    EXPECT_EQ(host.document.migrationDisc.writeSpeedText, chosen);
    EXPECT_EQ(host.document.fileDisc.writeSpeedText, BackupOptions().fileDisc.writeSpeedText);
    EXPECT_EQ(host.media.writeSpeedText, u"my speed") << "the sheet's values change on OK only";

    c.SetCheck(kIdcMediaPrompt, kUnchecked);
    c.SetCheck(kIdcMediaAppend, kChecked);
    c.SetCheck(kIdcMediaEject, kChecked);
    page.OnApply(c);
    EXPECT_EQ(host.media, (DiscOptions{method, 32, kContainDataAppend, 1, 'h', chosen, CString(u"MOVED")}));
  }
}

// Every disc option of a file job to a disc: set through the page, OK,
// copied back into the document, written by the job writer and read back
// by the engines' reader.
class MediaRoundTripTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
    fs::create_directories(Root().Under("out"));
    // F: of the sample machine is a writer with a blank CD-R.
    SimulatedDrive f(Root().Under("var/lib/optical/f"));
    ASSERT_EQ(f.Create(), kOptOk);
    ASSERT_EQ(f.CreateDisc("blank", MediumKind::CdR, 300000), kOptOk);
    ASSERT_EQ(f.InsertDisc("blank"), kOptOk);
    m_drive = std::make_unique<CDriveEx>(u'F', f.folder());
  }
  void TearDown() override {
    m_home.reset();
    MachineRootTest::TearDown();
  }
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::unique_ptr<CDriveEx> m_drive;
};

TEST_F(MediaRoundTripTest, EveryDiscOptionReachesTheEnginesThroughTheJobFile) {
  using Controls = std::function<void(FakeOptionPageControls&)>;
  auto radio = [](int on) {
    return [on](FakeOptionPageControls& c) {
      for (int id : {kIdcMediaAppend, kIdcMediaOverwrite, kIdcMediaPrompt}) c.SetCheck(id, id == on ? kChecked : kUnchecked);
    };
  };
  struct Row {
    const char* option;
    Controls set;
    std::function<bool(const DiscOptions&)> stored;
    std::function<bool(const EngineJobSettings&)> read;
  } rows[] = {
      {"FileWriteMethod packet writing", [](auto& c) { c.SetCheck(kIdcMediaTrackAtOnce, kUnchecked); },
       [](const DiscOptions& d) { return d.method == kWriteMethodPacket; },
       [](const EngineJobSettings& s) { return s.method == CString(kMethodPacketWriting); }},
      {"FileWriteMethod track at once", [](auto&) {}, [](const DiscOptions& d) { return d.method == 0; },
       [](const EngineJobSettings& s) { return s.method == CString(kMethodTrackAtOnce); }},
      {"FileContainData append", radio(kIdcMediaAppend),
       [](const DiscOptions& d) { return d.containData == kContainDataAppend; },
       [](const EngineJobSettings& s) { return s.containData == CString(kContainDataWordAppend); }},
      {"FileContainData overwrite", radio(kIdcMediaOverwrite),
       [](const DiscOptions& d) { return d.containData == kContainDataOverwrite; },
       [](const EngineJobSettings& s) { return s.containData == CString(kContainDataWordOverwrite); }},
      {"FileContainData prompt (no radio checked)", radio(0),
       [](const DiscOptions& d) { return d.containData == kContainDataAsk; },
       [](const EngineJobSettings& s) { return s.containData == CString(kContainDataWordPrompt); }},
      {"FileEject on", [](auto& c) { c.SetCheck(kIdcMediaEject, kChecked); },
       [](const DiscOptions& d) { return d.eject == 1; }, [](const EngineJobSettings& s) { return s.eject; }},
      {"FileEject off", [](auto& c) { c.SetCheck(kIdcMediaEject, kUnchecked); },
       [](const DiscOptions& d) { return d.eject == 0; }, [](const EngineJobSettings& s) { return !s.eject; }},
      {"DiscLabel", [](auto& c) { c.SetText(kIdcMediaDiscLabel, u"WEEKLY_2026-12"); },
       [](const DiscOptions& d) { return d.discName == u"WEEKLY_2026-12"; },
       [](const EngineJobSettings& s) { return s.discName == u"WEEKLY_2026-12"; }},
  };
  int n = 0;
  for (const Row& row : rows) {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, "file_incremental_disc"));
    CTarvik32Doc& doc = kit.Doc();
    for (COpticalDriveEntry& entry : kit.Ui().opticalDrives)
      if (entry.drivePath == u"F:\\") entry.drive = m_drive.get();
    doc.m_destinationDrive = m_drive.get();
    BackupOptions copy = doc.m_options;
    CPageBkOptMedia page(copy, kit.Ui(), doc);
    FakeOptionPageControls controls;
    page.OnInitDialog(controls);
    row.set(controls);
    page.OnApply(controls);
    EXPECT_TRUE(row.stored(copy.fileDisc)) << row.option;
    doc.m_options = copy;
    const std::string path = Root().Under("out") + "/media" + std::to_string(n++) + ".bjf";
    // Written as a new job would be, without the Save command, which
    // turns a prompt into an overwrite.
    CJobFileWriter writer(doc, kit.Environment());
    ASSERT_EQ(writer.WriteFileBackupJob(CString(FromUtf8(path))), 1)
        << row.option << " " << (kit.Ui().messages.empty() ? "" : ToUtf8(kit.Ui().messages[0].text.str()));
    EngineJobSettings settings;
    CJobDefXml job;
    ASSERT_EQ(LoadEngineJobSettings(CString(FromUtf8(path)), job, settings), 0) << row.option;
    EXPECT_TRUE(row.read(settings)) << row.option << ": method " << ToUtf8(settings.method.str()) << ", contain "
                                    << ToUtf8(settings.containData.str()) << ", name " << ToUtf8(settings.discName.str());
  }
}

}  // namespace
