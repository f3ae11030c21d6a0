// The drive requests (medium check, DVD-RW preparation, unattended erase) on
// simulated drives, with views that need no display.
#include "imgcore/optical/EraseEstimate.h"
#include "promptbox/OpticalRequests.h"
#include "promptbox/PromptEraseDlg.h"
#include "promptbox/PromptServer.h"
#include "promptbox/tests/PromptboxTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace promptbox_test {
namespace {

// These tests put a disc into a simulated drive E, alter disc or drive state, send one request
// through CPromptServer or a dialog, and then compare the answer code, the recorded messages and
// what is left on the disc. SetDisc and SetDrive prepare the state, and ReadBlocks looks at the
// disc image behind the drive's back. An ASSERT that fails inside one of the void helpers leaves
// only that helper, so the calling test runs on and is still reported as failed.
class DiscRequestTest : public PromptboxTest {
 protected:
  // Reads the whole record, lets the caller change it and writes it back, so fields the caller
  // leaves alone keep their values.
  void SetDisc(const std::string& name, const std::function<void(platform::DiscInfo&)>& change) {
    platform::DiscInfo disc;
    ASSERT_EQ(DriveE().ReadDisc(name, disc), platform::kOptOk);
    change(disc);
    ASSERT_EQ(DriveE().WriteDisc(disc), platform::kOptOk);
  }
  // Same read, change and write for the drive. The lock is held over all three steps, so no other
  // user of the lock can change the state in between and have its change overwritten.
  void SetDrive(const std::function<void(platform::DriveState&)>& change) {
    platform::SimulatedDrive drive = DriveE();
    platform::SimulatedDrive::Lock lock(drive);
    platform::DriveState state;
    ASSERT_EQ(drive.ReadState(state), platform::kOptOk);
    change(state);
    ASSERT_EQ(drive.WriteState(state), platform::kOptOk);
  }
  // Reads raw 2048-byte blocks from the image file, so block 16 starts at byte 32768. It returns a
  // value, so it can only use EXPECT; after a failed open the caller still gets a string of the
  // full length, filled with zeros.
  std::string ReadBlocks(const std::string& disc, DWORD first, DWORD count) {
    std::string bytes(size_t(count) * 2048, '\0');
    int fd = ::open(DiscImage(disc).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), off_t(first) * 2048), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    return bytes;
  }

  // Shared by the servers and dialogs of one test, so messages and calls add up until the test
  // replaces it.
  HeadlessViews m_views;
};

// The answer is 1 for an empty medium and 0 for one that holds data. A formatted disc without a
// session still counts as empty, so it is the session that decides here, not the formatting.
TEST_F(DiscRequestTest, MediumCheckTellsEmptyFromHoldingData) {
  struct Case {
    const char* what;
    platform::MediumKind kind;
    bool session;
    bool formatted;
    int expected;
  } cases[] = {
      {"blank CD-R", platform::MediumKind::CdR, false, false, 1},
      {"formatted empty DVD+RW", platform::MediumKind::DvdPlusRw, false, true, 1},
      {"CD-R with a session", platform::MediumKind::CdR, true, false, 0},
      {"DVD-RW with a session", platform::MediumKind::DvdMinusRw, true, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a disc name of its own, so no session from an earlier case is carried over.
    const std::string name = "disc" + std::to_string(n++);
    LoadDisc(name, c.kind, 10000);
    SetDisc(name, [&](platform::DiscInfo& disc) {
      disc.formatted = c.formatted;
      if (c.formatted) disc.background = platform::BackgroundFormat::Complete;
      if (c.session) {
        disc.sessions.push_back({32, 300});
        disc.state = platform::DiscState::Appendable;
      }
    });
    CPromptServer server(m_views, m_root);
    EXPECT_EQ(server.CheckMedium('E'), c.expected);
  }
  EXPECT_TRUE(m_views.messages.empty());
}

// The busy fault counts answers, not time: three of them use up all the tries and give 1002. The
// waits are added up by the views, 6000 ms for the whole request.
TEST_F(DiscRequestTest, MediumCheckOfABusyDriveGivesUpAfterThreeTries) {
  LoadDisc("cd", platform::MediumKind::CdR, 10000);
  platform::DriveFaults faults;
  faults.busy = 3;
  ASSERT_EQ(DriveE().SetFaults(faults), platform::kOptOk);
  CPromptServer server(m_views, m_root);
  EXPECT_EQ(server.CheckMedium('E'), 1002);
  ASSERT_EQ(m_views.messages.size(), 1u);
  EXPECT_EQ(m_views.messages[0].text, u"Drive is busy!(1002)\r\n");
  EXPECT_EQ(m_views.messages[0].style, msgbox::kIconExclamation);
  EXPECT_EQ(m_views.waitedMs, 6000u);

  // Two busy answers leave the third try to succeed.
  faults.busy = 2;
  ASSERT_EQ(DriveE().SetFaults(faults), platform::kOptOk);
  // The same server is asked again, so an earlier 1002 must not stick. The CD-R has no session,
  // hence 1.
  EXPECT_EQ(server.CheckMedium('E'), 1);
}

// The return value says whether the code counts as a fault, and the text goes into the second
// argument. The two are independent: codes 1 and 2 both carry a KPL number, yet only 1 is a fault,
// while 105 is a fault without such a number.
TEST_F(DiscRequestTest, ErrorTextsComeFromTheStringTable) {
  struct Case {
    DWORD code;
    const char16_t* text;
    BOOL fault;
  } cases[] = {
      {27, u"KPL120; Unknown error!(27)\r\n", TRUE},
      {1002, u"Drive is busy!(1002)\r\n", FALSE},
      {1013, u"This CD is incompatible with the current writing method.(1013)\r\n", TRUE},
      {1015, u"Medium not present.(1015)\r\n", FALSE},
      {2, u"KPL101; Not enough space!(2)\r\n", FALSE},
      {1, u"KPL102; Memory allocation failed!(1)\r\n", TRUE},
      {204, u"The disc is not ready.(204)\r\n", FALSE},
      {105, u"ASPI time out.(105)\r\n", TRUE},
      {17, u"No supported CD-Recorder found.(17)\r\n", TRUE},
  };
  for (const auto& c : cases) {
    CString text;
    EXPECT_EQ(FormatOpticalErrorText(c.code, text, FALSE), c.fault) << c.code;
    EXPECT_EQ(text, c.text) << c.code;
  }
  EXPECT_EQ(OpticalErrorStringId(101), 1120u);
  EXPECT_EQ(OpticalErrorStringId(1000), 436u);
  EXPECT_EQ(OpticalErrorStringId(3), 402u);
}

TEST_F(DiscRequestTest, FormatDiscPreparesADvdRwOnlyAndAnswersTheDialogsResult) {
  for (auto kind : {platform::MediumKind::DvdPlusRw, platform::MediumKind::CdRw, platform::MediumKind::BdRe}) {
    // Comparing with a std::string compares characters even if the name arrives as a C string. The
    // three kinds get the disc names dvd, cd and bd.
    LoadDisc(platform::MediumKindName(kind) == std::string("BD-RE") ? "bd" : kind == platform::MediumKind::CdRw ? "cd" : "dvd", kind, 5000);
    CPromptServer server(m_views, m_root);
    EXPECT_EQ(server.FormatDisc('E'), 0);
  }
  // Other rewritable kinds are answered with 0 before a window is opened.
  EXPECT_TRUE(m_views.calls.empty());

  LoadDisc("rw", platform::MediumKind::DvdMinusRw, 5000);
  {
    CPromptServer server(m_views, m_root);
    EXPECT_EQ(server.FormatDisc('E'), 0);
  }
  EXPECT_EQ(m_views.calls, std::vector<std::string>{"format"});
  platform::DiscInfo disc;
  ASSERT_EQ(DriveE().ReadDisc("rw", disc), platform::kOptOk);
  EXPECT_TRUE(disc.formatted);

  // Cancelled by the user: 201 reaches the engine, which must not write.
  m_views.cancelFormatAtTick = 2;
  // Cancelling asks for confirmation first, so a Yes must be queued; a No would keep the format
  // running.
  m_views.messageAnswers = {msgbox::kIdYes};
  {
    CPromptServer cancelled(m_views, m_root);
    EXPECT_EQ(cancelled.FormatDisc('E'), 201);
  }
  // The views live on through the test, so the cancel is taken back before the next request.
  m_views.cancelFormatAtTick = 0;

  // A drive that stays busy: the query's code, shown and answered.
  platform::DriveFaults faults;
  // One busy answer is enough to end this request with 1002, unlike the medium check, which takes
  // three.
  faults.busy = 1;
  ASSERT_EQ(DriveE().SetFaults(faults), platform::kOptOk);
  CPromptServer server(m_views, m_root);
  EXPECT_EQ(server.FormatDisc('E'), 1002);
  // Earlier steps may have left messages too, such as the cancel question, so only the newest one
  // is compared.
  EXPECT_EQ(m_views.messages.back().text, u"Drive is busy!(1002)\r\n");
}

TEST_F(DiscRequestTest, FormatDiscFailureReachesTheEngine) {
  // A drive that cannot write refuses the format: the dialog fails with 1003.
  LoadDisc("rw", platform::MediumKind::DvdMinusRw, 5000);
  CPromptServer server(m_views, m_root);
  // The lookup has to come before the writer flag is cleared.
  platform::CDrive* drive = FindOpticalDrive('E');
  ASSERT_NE(drive, nullptr);
  SetDrive([](platform::DriveState& s) { s.writer = false; });
  // The writer list no longer has E:, so drive the dialog on the object found.
  imgcore::DiscFormatOptions options;
  options.reportFailedRequest = false;
  imgcore::CDiscFormatDlg dialog(m_views, drive, 2, options);
  // True does not mean that the format succeeded; the outcome is in Result().
  EXPECT_TRUE(m_views.RunFormatWindow(dialog));
  EXPECT_EQ(dialog.Result(), 1003u);
  EXPECT_TRUE(dialog.Done());
  EXPECT_TRUE(m_views.messages.empty());  // the prompt program's form shows nothing
}

// The quick figures fit 4 minutes divided by the speed with the fraction dropped, so speed 3 gives
// 1.
TEST_F(DiscRequestTest, EraseEstimates) {
  struct Case {
    const char* what;
    BYTE speed;
    bool quick;
    DWORD minutes;
  } cases[] = {
      {"full at 4", 4, false, 20}, {"quick at 1", 1, true, 4}, {"quick at 2", 2, true, 2},
      {"quick at 3", 3, true, 1},  {"quick at 4", 4, true, 1},
  };
  LoadDisc("cdrw", platform::MediumKind::CdRw, 20000);
  SetDisc("cdrw", [](platform::DiscInfo& d) { d.speeds = {1, 2, 3, 4}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetDrive([&](platform::DriveState& s) {
      s.speed = c.speed;
      // The dialog takes quick or full from this drive flag during OnInitDialog, which therefore
      // has to run before Quick() is read.
      s.needFullErase = !c.quick;
    });
    CPromptServer server(m_views, m_root);
    platform::CDrive* drive = FindOpticalDrive('E');
    CPromptEraseDlg dialog(m_views, drive);
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.Quick(), c.quick);
    // No window runs this dialog, so the test makes the calls itself: init, start, destroy. The
    // estimate is read after Start.
    dialog.Start();
    EXPECT_EQ(dialog.SpeedFactor(), c.speed);
    EXPECT_EQ(dialog.EstimatedSeconds(), c.minutes * 60);
    EXPECT_FALSE(dialog.WritingMode());
    dialog.OnDestroy();
  }
}

// The unattended rule on the media the simulator cannot reach: formatted
// media, drive models with their own quick-erase time, and a byte of minutes
// that wraps to nothing.
TEST(UnattendedEraseEstimate, FollowsTheRatePerMediumAndNeverReachesZero) {
  // The expected minutes fit blocks divided by blocks a second, cut to whole minutes, plus 2. For
  // the full DVD+RW, 2295104 / 1620 is 1416 seconds, or 23 minutes, giving 25. For the DVD-RAM, 18
  // + 2 is doubled to 40.
  struct Case {
    const char* what;
    imgcore::EraseEstimateInput in;
    // Matches the fourth value of the input in each row; change both together.
    BYTE speed;
    // A byte, which is what the last row is about: 126 + 2 = 128 minutes, doubled to 256, wraps to
    // 0. The seconds are then 1 instead of 0.
    BYTE minutes;
    DWORD seconds;
  } cases[] = {
      {"quick DVD+RW at 2x", {true, true, 3, 2, 0, 1024, 0}, 2, 2, 120},
      {"full DVD+RW at 2x writes 1620 blocks a second", {true, false, 3, 2, 0, 2295104, 0}, 2, 25, 1500},
      {"full DVD-RAM at 3x takes twice as long", {true, false, 6, 3, 0, 2295104, 0}, 3, 40, 2400},
      {"full BD-RE at 2x", {true, false, 33, 2, 0, 12219392, 0}, 2, 47, 2820},
      {"quick on model 106 by the used blocks", {false, true, 13, 4, 106, 333000, 100000}, 4, 7, 420},
      {"quick on model 105, at most 76 minutes", {false, true, 13, 1, 105, 333000, 3000000}, 1, 76, 4560},
      {"doubled minutes wrapping to 0 still count down", {true, false, 6, 1, 0, 5103000, 0}, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const imgcore::EraseEstimate e = imgcore::EstimateErase(c.in, imgcore::UnattendedEraseRule(c.in.mediumType, c.speed));
    EXPECT_EQ(e.minutes, c.minutes);
    EXPECT_EQ(e.seconds, c.seconds);
  }
  // Speed 0 still yields a rate above zero, so dividing a block count by it stays possible.
  EXPECT_EQ(imgcore::UnattendedEraseRate(13, 0), 75);  // a drive that reports no speed
  EXPECT_EQ(imgcore::UnattendedEraseRate(33, 4), 4 * 2247);
  EXPECT_EQ(imgcore::UnattendedEraseRate(24, 8), 8 * 675);
}

TEST_F(DiscRequestTest, UnattendedEraseOfADvdPlusRwLeavesAnEmptyIso9660Volume) {
  LoadDisc("dvd", platform::MediumKind::DvdPlusRw, 4096);
  SetDisc("dvd", [](platform::DiscInfo& d) {
    d.sessions.push_back({32, 600});
    d.state = platform::DiscState::Appendable;
  });
  {
    int fd = ::open(DiscImage("dvd").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The marker must be a byte that the new volume does not contain, or the search for leftovers
    // below would find the volume itself.
    std::string old(600 * 2048, 'x');
    ASSERT_EQ(::pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
    ::close(fd);
  }
  CPromptServer server(m_views, m_root);
  EXPECT_EQ(server.EraseDisc('E'), 0);
  EXPECT_EQ(m_views.calls, std::vector<std::string>{"erase"});
  EXPECT_TRUE(m_views.messages.empty());

  // 1024 blocks reach well past the 600 that were filled with old data.
  const std::string sectors = ReadBlocks("dvd", 0, 1024);
  EXPECT_EQ(sectors.find('x'), std::string::npos) << "old data left on the disc";
  // The literal is split because C and D are hex digits and would be taken into the \x01 escape.
  EXPECT_EQ(sectors.substr(16 * 2048, 6), std::string("\x01" "CD001", 6));
  // The length is given because the text contains zero bytes: 1 + 5 + 1 + 1 + 11 + 1 = 20.
  EXPECT_EQ(sectors.substr(17 * 2048, 20), std::string("\xff" "CD001\x01\x00" "EMPTY MEDIA\0", 20));

  // Independent readers check the volume as a whole, beyond the few bytes compared above. Both
  // isoinfo and xorriso must be installed for this test.
  ProgramResult isoinfo = RunProgram({"isoinfo", "-d", "-i", DiscImage("dvd")});
  EXPECT_EQ(isoinfo.exitCode, 0) << isoinfo.output;
  EXPECT_NE(isoinfo.output.find("CD-ROM is in ISO 9660 format"), std::string::npos) << isoinfo.output;
  EXPECT_NE(isoinfo.output.find("Logical block size is: 2048"), std::string::npos) << isoinfo.output;
  ProgramResult listing = RunProgram({"isoinfo", "-l", "-i", DiscImage("dvd")});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  ProgramResult xorriso = RunProgram({"xorriso", "-indev", DiscImage("dvd"), "-find", "/", "-type", "f"});
  EXPECT_EQ(xorriso.exitCode, 0) << xorriso.output;
  EXPECT_NE(xorriso.output.find("ISO image"), std::string::npos) << xorriso.output;
}

TEST_F(DiscRequestTest, UnattendedEraseOfACdRwBlanksIt) {
  LoadDisc("cdrw", platform::MediumKind::CdRw, 20000);
  SetDisc("cdrw", [](platform::DiscInfo& d) {
    d.sessions.push_back({32, 500});
    // A closed disc takes no further session, so the erase must work without relying on appending.
    d.state = platform::DiscState::Closed;
  });
  CPromptServer server(m_views, m_root);
  EXPECT_EQ(server.EraseDisc('E'), 0);
  platform::DiscInfo disc;
  ASSERT_EQ(DriveE().ReadDisc("cdrw", disc), platform::kOptOk);
  EXPECT_EQ(disc.state, platform::DiscState::Blank);
  EXPECT_TRUE(disc.sessions.empty());
  EXPECT_TRUE(m_views.messages.empty());
  EXPECT_EQ(m_views.erasePollTicks, 1);  // the first tick finds the drive ready
}

TEST_F(DiscRequestTest, EveryFailedEraseEndsTheWindowAndAnswersAFailure) {
  struct Case {
    const char* what;
    platform::MediumKind kind;
    // Only stored here; it runs in the loop once the case's disc is loaded and older faults are
    // cleared.
    std::function<void(DiscRequestTest&)> fault;
    int answer;
    const char16_t* message;
  } cases[] = {
      {"write fault on a DVD+RW", platform::MediumKind::DvdPlusRw,
       [](DiscRequestTest& t) {
         platform::DriveFaults f;
         f.writeBlock = 100;
         ASSERT_EQ(t.DriveE().SetFaults(f), platform::kOptOk);
       },
       1014, u"CD writing error.(1014)\r\n"},
      {"a drive that stays busy", platform::MediumKind::CdRw,
       [](DiscRequestTest& t) {
         platform::DriveFaults f;
         f.busy = 1000;
         ASSERT_EQ(t.DriveE().SetFaults(f), platform::kOptOk);
       },
       1002, u"Drive is busy!(1002)\r\n"},
      {"no disc", platform::MediumKind::CdRw,
       [](DiscRequestTest& t) { ASSERT_EQ(t.DriveE().SetTray(true), platform::kOptOk); }, 1015,
       u"Medium not present.(1015)\r\n"},
      {"a write-once disc", platform::MediumKind::CdR, [](DiscRequestTest&) {}, 1003,
       u"The selected disc is not erasable."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh views, so messages and poll ticks of the previous case are not counted for this one.
    m_views = HeadlessViews();
    LoadDisc("d" + std::to_string(n++), c.kind, 20000);
    // Without this, what is left of the 1000 busy answers would spill into the following cases.
    DriveE().SetFaults({});
    c.fault(*this);
    CPromptServer server(m_views, m_root);
    EXPECT_EQ(server.EraseDisc('E'), c.answer);
    // The window must give up by itself instead of polling until the drive is ready.
    EXPECT_LT(m_views.erasePollTicks, 10);
    ASSERT_FALSE(m_views.messages.empty());
    EXPECT_EQ(m_views.messages.back().text, c.message);
  }
}

TEST_F(DiscRequestTest, EraseWindowListsTheDriveAndDescribesTheMedium) {
  LoadDisc("cdrw", platform::MediumKind::CdRw, 20000);
  SetDisc("cdrw", [](platform::DiscInfo& d) {
    // 32 + 480 = 512 blocks of 2048 bytes are 1048576 bytes, shown below as 1.00 MB.
    d.sessions.push_back({32, 480});
    d.state = platform::DiscState::Appendable;
  });
  CPromptServer server(m_views, m_root);
  CPromptEraseDlg dialog(m_views, FindOpticalDrive('E'));
  dialog.OnInitDialog();
  ASSERT_EQ(dialog.Drives().size(), 1u);
  EXPECT_EQ(dialog.Drives()[0].text, u"KEEPLINE SIMULATED WRITER (1.00) (E:)");
  EXPECT_EQ(dialog.MediumLine().Left(27), u"CD-RW, Recordable, 1.00 MB ");
  EXPECT_NE(dialog.MediumLine().Find(u"Used Space"), -1);
  EXPECT_NE(dialog.MediumLine().Find(u"Free Space"), -1);
  dialog.OnDestroy();

  // A drive that cannot write is left out of the list.
  SetDrive([](platform::DriveState& s) { s.writer = false; });
  // The lookup may return null now that the drive is no writer. The fallback pointer comes from
  // the first dialog, whose list must still hold its entry after OnDestroy.
  CPromptEraseDlg other(m_views, FindOpticalDrive('E') ? FindOpticalDrive('E') : dialog.Drives()[0].drive);
  other.OnInitDialog();
  EXPECT_TRUE(other.Drives().empty());
  other.OnDestroy();
}

TEST_F(DiscRequestTest, EmptyFileSystemFields) {
  // Filled with 0xAA so that a byte the builder fails to set shows up; the checks for 0 at both
  // ends rely on this.
  std::vector<BYTE> buffer(64 * 1024, 0xAA);
  BuildEmptyIsoFileSystem(buffer.data(), 1700000000);  // 2023-11-14 22:13:20 UTC
  const BYTE* pvd = buffer.data() + 16 * 2048;
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(std::memcmp(pvd + 8, "                                ", 32), 0);
  // ISO 9660 stores many numbers twice, low byte first and then high byte first. Block size 2048
  // is 0x0800, hence 00 08 followed by 08 00.
  EXPECT_EQ(pvd[128], 0x00);
  EXPECT_EQ(pvd[129], 0x08);
  EXPECT_EQ(pvd[130], 0x08);
  // The path table has one entry for the root: 8 bytes, a one-byte name and a padding byte. Its
  // two copies lie in sectors 19 and 20.
  EXPECT_EQ(pvd[132], 10);
  EXPECT_EQ(pvd[140], 19);
  EXPECT_EQ(pvd[151], 20);
  const BYTE* root = pvd + 156;
  EXPECT_EQ(root[0], 34);
  EXPECT_EQ(root[2], 18);
  EXPECT_EQ(root[9], 18);
  // The year counts from 1900, so 2023 is stored as 123.
  EXPECT_EQ(root[18], 123);
  EXPECT_EQ(root[19], 11);
  EXPECT_EQ(root[20], 14);
  EXPECT_EQ(root[21], 22);
  EXPECT_EQ(root[25], 2);
  EXPECT_EQ(pvd[812], ' ');
  EXPECT_EQ(pvd[881], 1);  // file structure version
  EXPECT_EQ(pvd[813], 0);
  const BYTE* dir = buffer.data() + 18 * 2048;
  // The name starts at byte 33 of a record. A single 0 stands for the directory itself and a 1 for
  // its parent, in the next 34-byte record.
  EXPECT_EQ(dir[33], 0);
  EXPECT_EQ(dir[34 + 33], 1);
  const BYTE* typeM = buffer.data() + 20 * 2048;
  // High byte first here, so the low byte of root sector 18 is the last of four. The root is its
  // own parent, number 1.
  EXPECT_EQ(typeM[5], 18);
  EXPECT_EQ(typeM[7], 1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[64 * 1024 - 1], 0);
}

}  // namespace
}  // namespace promptbox_test
