// The erase and format dialog's model: the estimate rules by table, then
// whole runs on simulated discs with a fake clock and message boxes.
#include "jobdef/document/DeskStrings.h"
#include "platform/optical/tests/OpticalTestRoot.h"
#include "vaultdesk/tools/optical/EraseMediaModel.h"
#include "vaultdesk/tools/optical/OpticalInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

using namespace platform;
using namespace optical_test;
using namespace vaultdesk::tools;

namespace {

class FakeDialogHost : public IDialogHost {
 public:
  int MessageBox(const CString& text, const CString&, UINT style) override {
    texts.push_back(text);
    styles.push_back(style);
    return (style & msgbox::kTypeMask) == msgbox::kYesNo ? (answerYes ? msgbox::kIdYes : msgbox::kIdNo)
                                                         : msgbox::kIdOk;
  }
  ULONGLONG Now() override { return now; }
  void Wait(DWORD, bool) override {}
  bool Shown(const CString& text) const {
    return std::any_of(texts.begin(), texts.end(), [&](const CString& t) { return t.Find(text) >= 0; });
  }
  std::vector<CString> texts;
  std::vector<UINT> styles;
  ULONGLONG now = 1000;
  bool answerYes = true;
};

// Ticks (the clock moving half a second each) until the model leaves the
// working state or 30 s of real time pass.
void TickUntilIdle(CEraseMediaModel& model, FakeDialogHost& host) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    model.OnTick();
    if (!model.Working()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
}

TEST(EraseEstimate, FactorsAndEstimatesAreNeverZero) {
  struct FactorCase {
    bool format;
    BYTE type, speed, factor;
  };
  const FactorCase factors[] = {
      {true, kMediumDvdRam, 5, 9}, {true, kMediumDvdPlusRw, 2, 21}, {true, kMediumDvdPlusRw, 0, 21},
      {true, kMediumBdRe, 4, 36},  {true, kMediumDvdPlusRw, 29, 5},  // 261 kept in 8 bits
      {false, kMediumCdRw, 4, 4},  {false, kMediumCdRw, 0, 1},      // a drive that reports no speed
  };
  for (const auto& c : factors) EXPECT_EQ(EraseSpeedFactor(c.format, c.type, c.speed), c.factor) << int(c.speed);

  struct EstimateCase {
    EraseEstimateInput in;
    DWORD seconds;
  };
  const EstimateCase estimates[] = {
      {{false, true, kMediumCdRw, 1, 0, 333000, 0}, 240},
      {{false, true, kMediumCdRw, 2, 0, 333000, 0}, 120},
      {{false, true, kMediumCdRw, 8, 0, 333000, 0}, 60},
      {{false, true, kMediumCdRw, 1, 105, 333000, 333000}, 76 * 60},
      {{false, true, kMediumCdRw, 1, 107, 333000, 3000000}, 76 * 60},  // at most 76 minutes
      {{false, false, kMediumCdRw, 4, 0, 333000, 0}, 20 * 60},
      {{true, false, kMediumDvdRam, 9, 0, 2295104, 0}, 4 * 15 + 59 * 60 + 195},
      {{true, true, kMediumDvdPlusRw, 0, 0, 1024, 0}, 240},  // factor 0 counts as 1
  };
  for (const auto& c : estimates) EXPECT_EQ(EraseEstimateSeconds(c.in), c.seconds) << c.seconds;
}

class EraseMediaModelTest : public OpticalTest {
 protected:
  void Insert(const std::string& name, MediumKind kind, DWORD capacity = 100000) {
    ASSERT_EQ(DriveE().CreateDisc(name, kind, capacity), kOptOk);
    ASSERT_EQ(DriveE().InsertDisc(name), kOptOk);
  }
  DriveState State() {
    DriveState state;
    EXPECT_EQ(DriveE().ReadState(state), kOptOk);
    return state;
  }
  std::string Image(const std::string& name) { return DriveE().folder() + "/" + name + ".iso"; }
  FakeDialogHost host;
};

TEST_F(EraseMediaModelTest, QuickFormatWritesItsBlocksAndTheEmptyVolume) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  // A write fault at block 1023 stops the quick format and one at block
  // 1024 does not: it writes exactly 1,024 blocks.
  struct Case {
    DWORD faultBlock;
    bool keepTrayClosed;
    bool erased;
  };
  const Case cases[] = {{1023, false, false}, {1024, false, true}, {5000, true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faultBlock);
    const std::string name = "plus" + std::to_string(n++);
    Insert(name, MediumKind::DvdPlusRw);
    DriveFaults faults;
    faults.writeBlock = c.faultBlock;
    ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
    host = FakeDialogHost();
    CEraseMediaModel model(host, {drive}, drive, c.keepTrayClosed, false);
    model.OnInitDialog();
    EXPECT_TRUE(model.Quick());
    EXPECT_NE(model.StatusLine().Find(u"DVD+RW"), -1);
    model.OnOk();
    ASSERT_TRUE(model.Working());
    EXPECT_FALSE(model.ControlsEnabled());
    EXPECT_FALSE(model.CancelEnabled());
    EXPECT_FALSE(model.OnCancel());  // no Cancel while the drive works
    EXPECT_EQ(model.StatusLine(), OpticalText(634));
    TickUntilIdle(model, host);
    ASSERT_FALSE(model.Working());
    if (!c.erased) {
      // The failure is told, Cancel works, and the dialog ends by it.
      EXPECT_TRUE(host.Shown(LoadDeskString(281)));
      EXPECT_TRUE(model.Failed());
      EXPECT_FALSE(model.Done());
      EXPECT_TRUE(model.CancelEnabled());
      EXPECT_TRUE(model.OnCancel());
      EXPECT_EQ(model.Result(), msgbox::kIdCancel);
      continue;
    }
    EXPECT_TRUE(model.Done());
    EXPECT_EQ(model.Result(), msgbox::kIdOk);
    EXPECT_EQ(model.Percent(), 100);
    EXPECT_EQ(ToUtf8(model.RemainingText().GetString()), "00:00:00");
    EXPECT_TRUE(host.Shown(LoadDeskString(280)));
    EXPECT_EQ(State().trayOpen, !c.keepTrayClosed);
    // The empty volume: a descriptor set that isoinfo reads, "EMPTY MEDIA" in block 17.
    std::ifstream image(Image(name), std::ios::binary);
    std::vector<char> block17(2048);
    image.seekg(17 * 2048);
    ASSERT_TRUE(image.read(block17.data(), 2048));
    const char expected[] = "EMPTY MEDIA";  // with its zero, as the prompt program's volume
    EXPECT_EQ(static_cast<unsigned char>(block17[0]), 255);
    EXPECT_EQ(std::string(block17.data() + 1, 5), "CD001");
    EXPECT_EQ(std::string(block17.data() + 8, sizeof expected), std::string(expected, sizeof expected));
    if (HaveProgram("isoinfo")) {
      ProgramResult info = RunProgram({"isoinfo", "-d", "-i", Image(name)});
      EXPECT_EQ(info.exitCode, 0) << info.output;
      EXPECT_NE(info.output.find("Logical block size is: 2048"), std::string::npos) << info.output;
    }
    if (c.keepTrayClosed) {
      ASSERT_EQ(drive->OpenTray(1), kOptOk);
    }
  }
}

TEST_F(EraseMediaModelTest, FullEraseQuestionBusyDriveAndTheCompactForm) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  DriveState state = State();
  state.needFullErase = true;
  ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  Insert("rw", MediumKind::CdRw);

  // A drive that must erase fully: quick asks question 326, Yes means full.
  {
    CEraseMediaModel model(host, {drive}, nullptr, false, false);
    model.OnInitDialog();
    EXPECT_TRUE(host.Shown(LoadDeskString(326)));
    EXPECT_FALSE(model.Quick());
    host.answerYes = false;
    model.OnQuick();
    EXPECT_TRUE(model.Quick());
    // No at question 283 changes nothing.
    model.OnOk();
    EXPECT_FALSE(model.Working());
    EXPECT_TRUE(host.Shown(LoadDeskString(283)));
    EXPECT_TRUE(model.OnCancel());
    EXPECT_EQ(model.Result(), msgbox::kIdCancel);
  }

  // The compact form: a busy drive is asked again on the ticks (the start
  // does not block), then OK answers the drive.
  host = FakeDialogHost();
  DriveFaults faults;
  faults.busy = 3;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  CEraseMediaModel choose(host, {drive}, drive, false, true);
  choose.OnInitDialog();
  choose.OnOk();
  for (int i = 0; i < 10 && !choose.Done(); ++i) choose.OnTick();
  ASSERT_TRUE(choose.Done());
  EXPECT_EQ(choose.Result(), msgbox::kIdOk);
  EXPECT_EQ(ToUtf8(choose.ChosenDrive().GetString()), "E:");
  EXPECT_TRUE(host.texts.empty() || !host.Shown(LoadDeskString(283)));

  // No disc: the compact form shows the drive's error and stays open.
  ASSERT_EQ(drive->OpenTray(1), kOptOk);
  CEraseMediaModel empty(host, {drive}, drive, false, true);
  empty.OnOk();
  for (int i = 0; i < 5; ++i) empty.OnTick();
  EXPECT_FALSE(empty.Done());
  EXPECT_FALSE(host.texts.empty());
}

TEST_F(EraseMediaModelTest, TimeOutEndsTheDialogAndASecondDialogWaitsForTheFirst) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  Insert("rw", MediumKind::CdRw);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto blocked = [&](CDrive&, bool, bool) {
    ++runs;
    released.wait();
    return vaultdesk::EraseOutcome{280, 0};
  };
  FakeDialogHost secondHost;
  CEraseMediaModel second(secondHost, {drive}, drive, false, false, [&](CDrive&, bool, bool) {
    ++runs;
    return vaultdesk::EraseOutcome{280, 0};
  });
  {
    CEraseMediaModel first(host, {drive}, drive, false, false, blocked);
    first.OnInitDialog();
    first.OnOk();
    ASSERT_TRUE(first.Working());
    const DWORD estimate = first.EstimateSeconds();
    EXPECT_GE(estimate, 1u);

    // While the first works, a second dialog refuses to start.
    second.OnOk();
    EXPECT_FALSE(second.Working());
    EXPECT_TRUE(secondHost.Shown(OpticalText(CEraseMediaModel::kAnotherErase)));

    // Half way: the remaining time and the bar follow the clock.
    host.now += estimate / 2;
    first.OnTick();
    EXPECT_EQ(first.Percent(), int(estimate / 2 * 100 / estimate));
    // Four times the estimate is still waited for; past it the dialog ends with 281.
    host.now += 4 * estimate - estimate / 2;
    first.OnTick();
    EXPECT_FALSE(first.Done());
    host.now += 1;
    first.OnTick();
    EXPECT_TRUE(first.Done());
    EXPECT_TRUE(host.Shown(LoadDeskString(281)));
    // Leaving the scope waits for the drive work it started.
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    }).detach();
  }
  EXPECT_EQ(runs.load(), 1);
  // The first has gone: the second starts now.
  second.OnOk();
  ASSERT_TRUE(second.Working());
  TickUntilIdle(second, secondHost);
  EXPECT_TRUE(second.Done());
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
