// Migrations onto discs in the simulated writer E: of a private machine
// root, with a throw-away ordinary user at the console. The user's answers
// come from the disc stand-in of the prompt program beside this test, which
// works the drive (medium check, erase, write-mode question, retry) from a
// script. Every disc is read by xorriso and isoinfo, and every file taken
// from it must be cmp-equal to its source.
#include "migrate/tests/MigrateTestSupport.h"

#include "platform/optical/SimulatedDrive.h"

#include <optional>
#include <sstream>

using namespace migrate_test;

namespace {

using keepline::testing::RunProgram;

// Sizes fix where faults land: at 2048 bytes a block the file data of the first two ends at 733
// and 733 + 489 = 1222 blocks, so a limit or fault between those numbers hits the second file.
// Changing a size means redoing the block numbers in the fault cases below.
constexpr size_t kFirst = 1500000;   // 733 blocks
constexpr size_t kSecond = 1000000;  // 489 blocks
constexpr size_t kThird = 2000;

class MigrateDiscTest : public MigrateTest {
 protected:
  // T: holds the temporary folder, where the cover program's settings go.
  std::string MoreDrives() const override { return "E=;optical=var/lib/optical/e\nT=tmp\n"; }
  // The base part runs first because it writes the machine's drive table, including the lines of
  // MoreDrives, and logs the user on. The shared folder goes to that user because the prompt
  // program runs as the console user and leaves its records there.
  void SetUp() override {
    MigrateTest::SetUp();
    ASSERT_FALSE(keepline::testing::FindProgram("xorriso").empty()) << "xorriso is needed to read the discs";
    ASSERT_FALSE(keepline::testing::FindProgram("isoinfo").empty()) << "isoinfo is needed to read the discs";
    fs::create_directories(Root().Under("shared"));
    GiveToUser(Root().Under("shared"));
    ASSERT_EQ(Drive().Create(), 0u);
  }

  // A new object per call over the same folder. The disc and drive state has to live in that
  // folder, since the test, the job and the prompt program each work the drive through objects of
  // their own.
  platform::SimulatedDrive Drive() { return platform::SimulatedDrive(Root().Under("var/lib/optical/e")); }
  std::string Image(const std::string& disc) { return Root().Under("var/lib/optical/e/" + disc + ".iso"); }

  // A new disc in the drive. The prompt program works the drive as the
  // console user, so the drive's folder and images are that user's.
  void Disc(const std::string& name, platform::MediumKind kind, DWORD blocks = 20000) {
    // A disc must exist before it can be inserted. The change of owner comes after both and is
    // repeated for each new disc, because a fresh image made by root would otherwise be closed to
    // the prompt program. Without root there is no second user to give anything to.
    ASSERT_EQ(Drive().CreateDisc(name, kind, blocks), 0u);
    ASSERT_EQ(Drive().InsertDisc(name), 0u);
    if (!AsRoot()) return;
    ASSERT_EQ(::lchown(Drive().folder().c_str(), m_user.uid, m_user.gid), 0);
    for (const auto& e : fs::directory_iterator(Drive().folder()))
      ASSERT_EQ(::lchown(e.path().c_str(), m_user.uid, m_user.gid), 0) << e.path();
  }
  // Reads a disc by name, so it also answers after the job has ejected it. The check is an EXPECT
  // because gtest's ASSERT cannot be used in a function that returns a value.
  platform::DiscInfo DiscState(const std::string& name) {
    platform::DiscInfo disc;
    EXPECT_EQ(Drive().ReadDisc(name, disc), 0u);
    return disc;
  }
  // The lock refers to the drive object, so that object is a named local declared before it; the
  // state is read while the lock is held, and the lock goes first on return.
  platform::DriveState DriveState() {
    platform::DriveState state;
    platform::SimulatedDrive drive = Drive();
    platform::SimulatedDrive::Lock lock(drive);
    EXPECT_EQ(drive.ReadState(state), 0u);
    return state;
  }
  // Faults stay with the drive beyond this call; passing {} clears them.
  void Faults(const platform::DriveFaults& faults) { ASSERT_EQ(Drive().SetFaults(faults), 0u); }
  // Replaces the whole script, so answers left from an earlier job do not carry over. A line is a
  // question word and its answer, as in "busy retry" or "overwrite 102".
  void Script(const std::string& lines) { WriteWholeFile(Root().Under("fixture/disc_script"), lines); }
  // "<type> <question>" per request the prompt program served.
  std::string Asked() {
    // No file means that nothing was asked, which the callers see as an empty string.
    const std::string path = Root().Under("shared/asked");
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }
  // Empties the shared folder, so a cover sheet left by an earlier job goes along with the list of
  // questions.
  void ForgetAsked() {
    for (const auto& e : fs::directory_iterator(Root().Under("shared"))) fs::remove(e.path());
  }

  // The three sets of the job, with their bytes kept aside for the checks.
  std::map<std::string, std::string> PutSets() {
    // Different seeds give the files different bytes, so one stored under another's name fails the
    // compare. The copies under "expected" are needed because a move deletes the sources before
    // the disc is checked.
    const std::map<std::string, std::string> sets = {
        {"A.qbf", Bytes(kFirst, 21)}, {"B.qpf", Bytes(kSecond, 22)}, {"A.QBS", Bytes(kThird, 23)}};
    for (const auto& [name, bytes] : sets) {
      PutFile(Sets() + "/" + name, bytes);
      WriteWholeFile(Root().Under("expected/" + name), bytes);
    }
    return sets;
  }

  // The disc's files as xorriso finds them in its last session; isoinfo
  // must list the same there, and each file xorriso extracts must be
  // cmp-equal to the expected bytes of its name.
  std::vector<std::string> CheckDiscFiles(const std::string& disc) {
    const std::string image = Image(disc);
    const auto found = RunProgram({"xorriso", "-indev", "stdio:" + image, "-find", "/", "-type", "f"});
    EXPECT_EQ(found.exitCode, 0) << found.output;
    std::vector<std::string> files;
    std::istringstream in(found.output);
    // xorriso prints a found file as a quoted path; other lines of its output are skipped. The cut
    // drops the opening quote, the slash and the closing quote: '/A.qbf' has 8 characters, and 5
    // from index 2 give A.qbf.
    for (std::string line; std::getline(in, line);)
      if (line.size() > 3 && line[0] == '\'' && line.back() == '\'') files.push_back(line.substr(2, line.size() - 3));
    // Byte order puts capitals first, so A.QBS comes before A.qbf; expected lists must be written
    // in that order.
    std::sort(files.begin(), files.end());
    const platform::DiscInfo info = DiscState(disc);
    // A disc without a session has no last session to take a start block from.
    if (info.sessions.empty()) return files;
    // isoinfo is pointed at the start of the last session, because an appended session has a file
    // tree of its own that also names the files kept from earlier sessions.
    const auto listed =
        RunProgram({"isoinfo", "-i", image, "-T", std::to_string(info.sessions.back().start), "-R", "-f"});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    const std::string into = Root().Under("extracted/" + disc);
    // Files from an earlier check of a disc of this name must not pass for what is extracted now.
    fs::remove_all(into);
    fs::create_directories(into);
    const auto extracted = RunProgram({"xorriso", "-osirrox", "on", "-indev", "stdio:" + image, "-extract", "/", into});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.output;
    for (const std::string& f : files) {
      EXPECT_NE(listed.output.find("/" + f), std::string::npos) << f << " in " << listed.output;
      const std::string expected = Root().Under("expected/" + f);
      // A file with no bytes kept aside is checked for being listed, not for its content. cmp also
      // exits non-zero when the extracted file is missing, so that fails here too.
      if (!fs::exists(expected)) continue;
      EXPECT_EQ(RunProgram({"cmp", expected, into + "/" + f}).exitCode, 0) << f;
    }
    return files;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(MigrateDiscTest, ACdTakesOneSessionForTheJobAndABdROneSessionPerFile) {
  struct Case {
    platform::MediumKind kind;
    const char* action;
    size_t sessions;
    bool cover;
  };
  // Three files make one session on a CD-R, whether copied or moved, and three on either BD-R
  // kind. The cover is asked for in one case, so the other cases leave no cover sheet to read.
  const Case cases[] = {{platform::MediumKind::CdR, "copy", 1, true},
                        {platform::MediumKind::CdR, "move", 1, false},
                        {platform::MediumKind::BdR, "move", 3, false},
                        {platform::MediumKind::BdRRrm, "move", 3, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::MediumKindName(c.kind) + std::string(" ") + c.action);
    const std::string disc = "d" + std::to_string(++n);
    Disc(disc, c.kind);
    ForgetAsked();
    // Put back for each case, since a move has emptied the folder.
    const auto sets = PutSets();
    DiscOptions options;
    options.eject = true;
    options.cover = c.cover;
    ASSERT_EQ(Run(WriteJob({Sets()}, "E:\\", c.action, "Archive", &options)), 0);

    EXPECT_EQ(DiscState(disc).sessions.size(), c.sessions);
    EXPECT_EQ(DiscState(disc).state, platform::DiscState::Appendable);
    EXPECT_EQ(CheckDiscFiles(disc), (std::vector<std::string>{"A.QBS", "A.qbf", "B.qpf"}));
    for (const auto& [name, bytes] : sets) {
      EXPECT_EQ(fs::exists(Sets() + "/" + name), std::string(c.action) == "copy") << name;
      if (fs::exists(Sets() + "/" + name)) {
        EXPECT_EQ(ReadWholeFile(Sets() + "/" + name), bytes);
      }
    }
    EXPECT_TRUE(DriveState().trayOpen) << "ejected at the end";
    const std::string asked = Asked();
    EXPECT_NE(asked.find("10 medium"), std::string::npos) << asked;
    EXPECT_NE(asked.find("8 prepare"), std::string::npos) << asked;
    // Looks for a question of type 1, the retry question. "10 medium" does not match, because a 0
    // and not a space follows its 1.
    EXPECT_EQ(asked.find("1 "), std::string::npos) << "no question: " << asked;
    if (c.cover) {
      const std::string cover = ReadWholeFile(Root().Under("shared/cover.1"));
      EXPECT_NE(cover.find("type=Migrate"), std::string::npos) << cover;
      EXPECT_NE(cover.find("title=Archive"), std::string::npos) << cover;
      EXPECT_NE(cover.find("author=" + m_user.name), std::string::npos) << cover;
      EXPECT_NE(cover.find("disknumber=Disk 1"), std::string::npos) << cover;
    }
    // The reports of earlier cases stay, so the job numbers its own: case 1 writes the plain name,
    // case 2 ".1", case 4 ".3".
    const std::vector<std::string> report = Report(n == 1 ? "" : "." + std::to_string(n - 1));
    // Guards the index below: the closing line is looked for third from the end, and a shorter
    // report would make the subtraction wrap around.
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[report.size() - 3].rfind(Text(kMigIdsJobEnded), 0), 0u);
    EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsTotalBytes) + std::to_string(kFirst + kSecond + kThird)));
  }
}

TEST_F(MigrateDiscTest, AFailedWriteAFullDiscOrAFailedReadBackKeepsEverySourceNotCheckedOnADisc) {
  struct Case {
    const char* what;
    platform::MediumKind kind;
    DWORD capacity;
    std::optional<DWORD> writeFault, readFault;
    bool firstMoved;  // a BD-R burned and checked the first file's own session
    size_t sessions;
    UINT reason;      // after text 128
  };
  // Block 1100 and the limit of 1200 both lie between 733 and 1222, so the first file fits and the
  // second does not. On a CD-R both share one session, which is then never closed: no sessions and
  // no source deleted. On a BD-R the first file's session is already burned and checked, so that
  // source is gone. Block 400 lies within the first file's 733 blocks and fails the read-back
  // after burning, hence one session but nothing deleted.
  const Case cases[] = {
      {"CD-R write fault in the second file", platform::MediumKind::CdR, 20000, 1100, {}, false, 0, kMigIdsDiscWriteFailed},
      {"CD-R full in the second file", platform::MediumKind::CdR, 1200, {}, {}, false, 0, kMigIdsDiscWriteFailed},
      {"BD-R write fault in the second file", platform::MediumKind::BdR, 20000, 1100, {}, true, 1, kMigIdsDiscWriteFailed},
      {"BD-R full in the second file", platform::MediumKind::BdR, 1200, {}, {}, true, 1, kMigIdsDiscWriteFailed},
      // The session burned, but the first file does not read back.
      {"CD-R read fault in the first file", platform::MediumKind::CdR, 20000, {}, 400, false, 1, kMigIdsCopyDiffers},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disc = "f" + std::to_string(++n);
    Disc(disc, c.kind, c.capacity);
    platform::DriveFaults faults;
    faults.writeBlock = c.writeFault;
    faults.readBlock = c.readFault;
    Faults(faults);
    // Without earlier reports this run's report has the plain name, which Report() reads by
    // default.
    fs::remove_all(ReportFolder());
    const auto sets = PutSets();
    DiscOptions options;
    options.eject = true;
    // An EXPECT, so that a wrong result still reaches the line that clears the faults.
    EXPECT_EQ(Run(WriteJob({Sets()}, "E:\\", "move", "Archive", &options)), -1);
    Faults({});

    EXPECT_EQ(fs::exists(Sets() + "/A.qbf"), !c.firstMoved);
    EXPECT_EQ(ReadWholeFile(Sets() + "/B.qpf"), sets.at("B.qpf"));
    EXPECT_EQ(ReadWholeFile(Sets() + "/A.QBS"), sets.at("A.QBS"));
    EXPECT_EQ(DiscState(disc).sessions.size(), c.sessions);
    if (c.firstMoved) {
      // The session that failed must not hide the one before it: the first file can still be
      // listed and extracted.
      EXPECT_EQ(CheckDiscFiles(disc), std::vector<std::string>{"A.qbf"});
    }
    EXPECT_FALSE(DriveState().trayOpen) << "a failed job leaves the disc in";
    const std::vector<std::string> report = Report();
    EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsFailed) + Text(c.reason)));
    EXPECT_TRUE(HasLineStarting(report, Text(kMigIdsErrorEnd)));
  }
}

TEST_F(MigrateDiscTest, ACancelDuringTheSecondFileOfAMoveKeepsItsSourceAndDoesNotEject) {
  // When the cancel comes, A.qbf is already written. On a CD-R it is in the open session, which is
  // dropped, so its source stays; on a BD-R its own session was burned and checked, so its source
  // is gone.
  const std::pair<platform::MediumKind, bool> media[] = {{platform::MediumKind::CdR, false},
                                                         {platform::MediumKind::BdR, true}};
  int n = 0;
  for (const auto& [kind, firstMoved] : media) {
    SCOPED_TRACE(platform::MediumKindName(kind));
    const std::string disc = "c" + std::to_string(++n);
    Disc(disc, kind);
    fs::remove_all(ReportFolder());
    PutFile(Sets() + "/A.qbf", Bytes(kFirst, 31));
    // Large enough to be read in more than one piece, so that the stop set at the second read
    // falls in the middle of the file.
    PutFile(Sets() + "/B.qbf", Bytes(3500000, 32));
    PutFile(Sets() + "/C.qbf", Bytes(kThird, 33));
    DiscOptions options;
    options.eject = true;
    const CString job = WriteJob({Sets()}, "E:\\", "move", "Archive", &options);
    JobEnv env;
    env.stopReadPath = Sets() + "/B.qbf";
    env.stopAtRead = 2;
    EXPECT_EQ(RunStoppedBy(job, env), 0);
    EXPECT_EQ(fs::exists(Sets() + "/A.qbf"), !firstMoved);
    EXPECT_EQ(ReadWholeFile(Sets() + "/B.qbf"), Bytes(3500000, 32));
    EXPECT_TRUE(fs::exists(Sets() + "/C.qbf"));
    EXPECT_FALSE(DriveState().trayOpen) << "no eject after a cancel";
    EXPECT_EQ(DiscState(disc).sessions.size(), firstMoved ? 1u : 0u);
    const std::vector<std::string> report = Report();
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[report.size() - 3].rfind(Text(kMigIdsCancelled), 0), 0u);
    // B.qbf and C.qbf are still there after the cancel. The new folder must go to the user again,
    // because deleting a file takes write permission on its folder, and the next case moves files
    // out of it.
    fs::remove_all(Sets());
    fs::create_directories(Sets());
    GiveToUser(Sets());
  }
}

TEST_F(MigrateDiscTest, ASessionThatIsNotReadyIsAskedAgainBoundedThenTheUserDecides) {
  // Not ready twice: asked again at once, no question.
  Disc("r1", platform::MediumKind::CdR);
  platform::DriveFaults faults;
  faults.sessionBusy = 2;
  Faults(faults);
  PutSets();
  const DiscOptions plain;
  ASSERT_EQ(Run(WriteJob({Sets()}, "E:\\", "move", "Archive", &plain)), 0);
  EXPECT_EQ(DiscState("r1").sessions.size(), 1u);
  EXPECT_EQ(Asked().find("1 "), std::string::npos) << Asked();
  EXPECT_FALSE(fs::exists(Sets() + "/A.qbf"));

  // Not ready past the bound: the tray opens and the user is asked; Retry
  // closes it, and the next opening takes the disc.
  ForgetAsked();
  fs::create_directories(Root().Under("usr/share/keepline"));
  WriteWholeFile(Root().Under("usr/share/keepline/MigrateLOC.strings"),
                 "134 \"Unable to detect a writable disc in the drive.\"\n");
  platform::ReloadStringResources();
  Script("busy retry\n");
  Disc("r2", platform::MediumKind::CdR);
  // Set again because the first job used up its count. Eleven outlasts the task's own repeats, so
  // the question has to come.
  faults.sessionBusy = 11;
  Faults(faults);
  PutSets();
  ASSERT_EQ(Run(WriteJob({Sets()}, "E:\\", "move", "Archive", &plain)), 0);
  EXPECT_NE(Asked().find("1 busy"), std::string::npos) << Asked();
  EXPECT_EQ(DiscState("r2").sessions.size(), 1u);
  EXPECT_FALSE(fs::exists(Sets() + "/A.qbf"));
  EXPECT_TRUE(HasLineStarting(Report(".1"), Text(kMigIdsJobEnded)));

  // A disc that takes no session, and the user cancels: the job ends as
  // cancelled with every source in place and the tray open.
  ForgetAsked();
  Script("busy cancel\n");
  // Clears the busy count, so that the refusal below comes from the disc alone.
  Faults({});
  Disc("r3", platform::MediumKind::CdR);
  // Changes the state of the disc just made and writes it back. A closed disc takes no further
  // session, so asking again cannot help and the user's answer decides.
  platform::DiscInfo closed = DiscState("r3");
  closed.state = platform::DiscState::Closed;
  ASSERT_EQ(Drive().WriteDisc(closed), 0u);
  const auto sets = PutSets();
  ASSERT_EQ(Run(WriteJob({Sets()}, "E:\\", "move", "Archive", &plain)), 0);
  EXPECT_NE(Asked().find("1 busy"), std::string::npos) << Asked();
  for (const auto& [name, bytes] : sets) EXPECT_EQ(ReadWholeFile(Sets() + "/" + name), bytes) << name;
  // The job did not ask for an eject; the tray was opened for the question, and a cancel does not
  // close it.
  EXPECT_TRUE(DriveState().trayOpen);
  const std::vector<std::string> report = Report(".2");
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[report.size() - 3].rfind(Text(kMigIdsCancelled), 0), 0u);
}

TEST_F(MigrateDiscTest, EachContainDataChoice) {
  struct Case {
    const char* containData;
    const char* script;
    bool keepsOld;
    bool asksChoice;
    bool erases;
  };
  // Of the answers, 102 leads to the erase; 2 and 1 leave the old session and append. Appending
  // gives two sessions with both files in the last one, erasing gives one session with the new
  // file alone.
  const Case cases[] = {
      {"append", "", true, false, false},
      {"overwrite", "", false, false, true},
      {"ask", "overwrite 102\n", false, true, true},
      {"ask", "overwrite 2\n", true, true, false},  // cancelled: the choice stays, the job goes on
      {"ask", "overwrite 1\n", true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.containData) + " " + c.script);
    const std::string disc = "w" + std::to_string(++n);
    // A rewritable disc, since some of the cases erase it.
    Disc(disc, platform::MediumKind::CdRw);
    // An earlier job's session on the disc; a blank disc asks nothing.
    ForgetAsked();
    Script("");
    // A folder apart from the job's own, so that the second job cannot pick up OLD.qbf as a source
    // and hide an erase.
    const std::string old = Root().OnC("old");
    PutFile(old + "/OLD.qbf", Bytes(5000, 40));
    WriteWholeFile(Root().Under("expected/OLD.qbf"), Bytes(5000, 40));
    DiscOptions ask;
    ask.containData = "ask";
    ASSERT_EQ(Run(WriteJob({old}, "E:\\", "copy", "Archive", &ask)), 0);
    ASSERT_EQ(Asked().find("4 "), std::string::npos) << Asked();
    ASSERT_EQ(Asked().find("5 "), std::string::npos) << Asked();

    // From here the list holds the second job's questions alone.
    ForgetAsked();
    Script(c.script);
    PutFile(Sets() + "/NEW.qbf", Bytes(7000, 41));
    WriteWholeFile(Root().Under("expected/NEW.qbf"), Bytes(7000, 41));
    DiscOptions options;
    options.containData = c.containData;
    ASSERT_EQ(Run(WriteJob({Sets()}, "E:\\", "move", "Archive", &options)), 0);
    const std::string asked = Asked();
    EXPECT_EQ(asked.find("4 overwrite") != std::string::npos, c.asksChoice) << asked;
    EXPECT_EQ(asked.find("5 erase") != std::string::npos, c.erases) << asked;
    EXPECT_EQ(CheckDiscFiles(disc), c.keepsOld ? (std::vector<std::string>{"NEW.qbf", "OLD.qbf"})
                                               : std::vector<std::string>{"NEW.qbf"});
    EXPECT_EQ(DiscState(disc).sessions.size(), c.keepsOld ? 2u : 1u);
    EXPECT_FALSE(fs::exists(Sets() + "/NEW.qbf"));
  }
}

TEST_F(MigrateDiscTest, ADiscMoveReadsAndDeletesTheSourcesAsTheJobsUser) {
  if (!AsRoot()) return;  // the job's user is then oneself
  Disc("u1", platform::MediumKind::CdR);
  // The user may read the set but not delete it, nor read the secret one.
  const std::string locked = Root().OnC("locked");
  // Made by root and not given to the user: the file's mode lets the user read it, but deleting
  // depends on the folder, which stays root's.
  fs::create_directories(locked);
  WriteWholeFile(locked + "/L.qbf", Bytes(4000, 50));
  WriteWholeFile(Root().Under("expected/L.qbf"), Bytes(4000, 50));
  ::chmod((locked + "/L.qbf").c_str(), 0644);
  const DiscOptions options;
  // A source that cannot be deleted does not fail the job: the result is still 0, the file is on
  // the disc, and the report says that the source stayed.
  ASSERT_EQ(Run(WriteJob({locked}, "E:\\", "move", "Archive", &options)), 0);
  EXPECT_EQ(CheckDiscFiles("u1"), std::vector<std::string>{"L.qbf"});
  EXPECT_EQ(ReadWholeFile(locked + "/L.qbf"), Bytes(4000, 50));
  EXPECT_TRUE(HasLineStarting(Report(), Text(kMigIdsSourceNotDeleted)));

  Disc("u2", platform::MediumKind::CdR);
  // Had the task read this file with root's rights, the job would succeed and the content would
  // reach the disc; -1 shows that the user's rights applied.
  WriteWholeFile(locked + "/S.qbf", "root's alone");
  ::chmod((locked + "/S.qbf").c_str(), 0600);
  // Leaves S.qbf as the folder's one file, so the failure can come from no other.
  fs::remove(locked + "/L.qbf");
  EXPECT_EQ(Run(WriteJob({locked}, "E:\\", "move", "Archive", &options)), -1);
  EXPECT_EQ(ReadWholeFile(locked + "/S.qbf"), "root's alone");
  EXPECT_TRUE(HasLineStarting(Report(".1"), Text(kMigIdsFailed) + Text(kMigIdsDiscWriteFailed)));
}

}  // namespace
