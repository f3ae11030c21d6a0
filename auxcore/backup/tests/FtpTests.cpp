// The FTP destination against a real FTP server (pyftpdlib on 127.0.0.1,
// FtpTestServer.py), in active and passive mode, with servers that refuse,
// drop the connection, die halfway or list odd names.
#include "auxcore/backup/FtpDestination.h"

#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/SetDescriptor.h"
#include "common/JobLog.h"
#include "jobdef/JobPassword.h"
#include "platform/files/Files.h"
#include "resources/auxcore/AuxcoreStrings.h"
#include "platform/paths/PathMap.h"
#include "testing/SpawnLogged.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr char kUser[] = "backup";
constexpr char kPassword[] = "s3cr3t-Pw";

using keepline::testing::ReadWholeFile;

// UTF-16LE file contents as UTF-8, for reading status files and the log.
std::string ReadUtf16(const fs::path& p) {
  // The loop starts at 2 to skip the byte-order mark and joins two bytes at a time, low byte
  // first: 41 00 becomes U+0041. A single byte left at the end is dropped. The casts to unsigned
  // char keep bytes from 80 upwards from being sign-extended into the high half.
  std::string bytes = ReadWholeFile(p);
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return platform::ToUtf8(text);
}

// Start turns each of these into command-line switches of the test server. The defaults give a
// server that permits writing and shows no fault, so a test sets only what it wants to differ.
struct ServerOptions {
  std::string perm = "elradfmwMT";
  bool oddListing = false;
  std::string closeOn;
  bool echo = false;
  std::vector<std::string> faults;  // fault switches of the server, as given
};

// One pyftpdlib process over a folder, stopped by its pid.
class FtpServer {
 public:
  // Also covers a test that ends early on a failed ASSERT, so that no server process outlives its
  // test.
  ~FtpServer() { Stop(); }

  // Returns true only once the port is known, so a client may connect straight afterwards. All
  // files of the server, its log included, lie in the work folder, which must exist. Each wait is
  // 20 ms and there are 500 of them, which gives the server about ten seconds to start.
  bool Start(const fs::path& work, const ServerOptions& options) {
    m_work = work;
    m_root = work / "served";
    // An existing folder is no error here, which lets a test fill the served folder before it
    // starts the server.
    fs::create_directories(m_root);
    std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", m_root.string(), "--user", kUser,
                                     "--password", kPassword, "--perm", options.perm, "--port-file",
                                     (work / "port").string(), "--log", (work / "commands").string(),
                                     "--connections", (work / "connections").string()};
    if (options.oddListing) argv.push_back("--odd-listing");
    if (options.echo) argv.push_back("--echo");
    if (!options.closeOn.empty()) argv.insert(argv.end(), {"--close-on", options.closeOn});
    argv.insert(argv.end(), options.faults.begin(), options.faults.end());
    if (!testing_support::SpawnLogged(std::move(argv), (work / "server.out").string(), &m_pid)) return false;
    // Bounded wait until the server listens and has said on which port.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(work / "port")) {
        m_port = std::stoi(ReadWholeFile(work / "port"));
        return true;
      }
      // A server that exits before it listens is noticed and reaped here, instead of after the
      // whole wait. Its pid is then forgotten, because the system may give that number to another
      // process and Stop would kill it.
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The process may still be running at this point; m_pid stays set so that Stop or the
    // destructor ends it.
    return false;
  }

  // The guard matters beyond a second call: kill with 0 or -1 as the pid would signal a whole
  // group of processes. SIGKILL gives the server no chance to finish a transfer or say goodbye,
  // which the test of a server stopped halfway relies on. The waitpid reaps the process, so it is
  // really gone on return.
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  int Port() const { return m_port; }
  const fs::path& Root() const { return m_root; }
  // The server writes one line for each control connection it accepts, so the line breaks are the
  // count.
  size_t Connections() const {
    const std::string text = ReadWholeFile(m_work / "connections");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Reads the log afresh on each call, so a later call sees the commands sent in between. Besides
  // the commands the log holds the server's own lines starting with FAULT, which the cancel tests
  // wait for.
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(m_work / "commands"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path m_work, m_root;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Counts the lines that begin with the prefix, not the lines equal to it: a prefix of MKD /backup
// also counts MKD /backup/daily. With from set to an earlier size of the log, only lines written
// after that moment count.
size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The same size and seed give the same bytes on each run, as the standard fixes the generator's
// sequence. Content without repeats makes a lost, doubled or swapped piece show in the comparison.
std::vector<BYTE> Pattern(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<BYTE> bytes(size);
  for (auto& b : bytes) b = static_cast<BYTE>(gen());
  return bytes;
}

// Gives each test its own temporary folder, with a machine root and a served folder under it, and
// one server and connection to go with them. Tests that loop over cases call TearDown and SetUp
// themselves to start each case afresh, so both must work in that order any number of times.
class FtpDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/klftp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_work = pattern;
    fs::create_directories(m_work / "machine");
    // The path tables are built from this variable, so it has to be set before they are reloaded.
    setenv("KEEPLINE_ROOT", (m_work / "machine").c_str(), 1);
    platform::ReloadPathTables();
  }
  void TearDown() override {
    // The order counts: the connection is let go while its server still runs, and the server is
    // stopped before its folder is removed, as it could otherwise still write there. Dropping the
    // variable needs a second reload, or later tests would map paths into a folder that is gone.
    m_connection.reset();
    m_server.Stop();
    unsetenv("KEEPLINE_ROOT");
    platform::ReloadPathTables();
    fs::remove_all(m_work);
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the tests go on to
  // assert their connection, and that stops them.
  void StartServer(const ServerOptions& options = {}) { ASSERT_TRUE(m_server.Start(m_work, options)); }

  // The job's connection from the stored form of the password, as the job
  // file holds it.
  std::unique_ptr<CFtpConnection> Connect(bool passive = false, const char* password = kPassword) {
    CString message;
    auto connection = OpenJobFtpConnection(u"127.0.0.1", CString(kUser), EncodePassword(CString(password)),
                                           m_server.Port(), &message, passive);
    // Kept in the fixture because a failed connect returns null, and the text is then the only
    // thing left that tells the reason.
    m_lastMessage = platform::ToUtf8(message.str());
    return connection;
  }

  // Takes the path as UTF-8, since some tests serve names outside ASCII.
  fs::path Served(const std::string& relative) const { return m_server.Root() / fs::u8path(relative); }

  fs::path m_work;
  FtpServer m_server;
  // Declared after the server, so that it is also destroyed before it.
  std::unique_ptr<CFtpConnection> m_connection;
  std::string m_lastMessage;
};

TEST(FtpPaths, ServerFormAndSplits) {
  struct Case {
    const char16_t* path;
    const char16_t* server;
    const char16_t* folder;
    const char16_t* name;
  } cases[] = {
      {u"\\backup\\daily\\set.QBF", u"/backup/daily/set.QBF", u"/backup/daily/", u"set.QBF"},
      {u"backup\\\\set.QBF", u"backup/set.QBF", u"backup/", u"set.QBF"},
      {u"\\\\\\x\\\\\\y.QBF", u"/x/y.QBF", u"/x/", u"y.QBF"},
      {u"set.QBF", u"set.QBF", u"", u"set.QBF"},
      {u"/set.QBF", u"/set.QBF", u"/", u"set.QBF"},
  };
  // Backslashes become slashes and a run of them becomes one, so three, x, three more and y.QBF
  // give /x/y.QBF. A leading separator is kept and none is added, so a relative path stays
  // relative. The split is at the last slash, which stays with the folder: /set.QBF gives / and
  // set.QBF, and a bare name gives an empty folder.
  for (const Case& c : cases) {
    const CString server = ToFtpServerPath(c.path);
    EXPECT_EQ(server, CString(c.server)) << platform::ToUtf8(c.path);
    CString folder, name;
    SplitFtpServerPath(server, folder, name);
    EXPECT_EQ(folder, CString(c.folder));
    EXPECT_EQ(name, CString(c.name));
  }

  struct HeadCase {
    const char16_t* path;
    const char16_t* head;
    const char16_t* rest;
  } heads[] = {
      {u"backup/daily/", u"backup", u"daily/"},
      {u"/backup/daily/", u"/backup", u"daily/"},
      {u"/backup", u"", u"backup"},
      {u"daily", u"(unchanged)", u"daily"},
      {u"/", u"(unchanged)", u"/"},
  };
  // Takes one folder off the front: /backup/daily/ gives /backup and daily/, the leading slash
  // staying with the head. The preset text shows where the head is not written at all: with no
  // slash to split at, as in daily, and for the root alone. A caller must therefore not take the
  // head as set after each call. /backup without a closing slash gives an empty head, which is a
  // different answer.
  for (const HeadCase& c : heads) {
    CString head(u"(unchanged)"), rest;
    SplitFtpPathHead(c.path, head, rest);
    EXPECT_EQ(head, CString(c.head)) << platform::ToUtf8(c.path);
    EXPECT_EQ(rest, CString(c.rest)) << platform::ToUtf8(c.path);
  }

  CString folder, name;
  // Unlike the split of a server path, this one drops the separator from the folder.
  SplitPathAtLastBackslash(u"D:\\Backups\\Daily.QBS", folder, name);
  EXPECT_EQ(folder, CString(u"D:\\Backups"));
  EXPECT_EQ(name, CString(u"Daily.QBS"));
  // Reuses the strings of the call before, which shows that the folder is emptied when there is no
  // backslash.
  SplitPathAtLastBackslash(u"Daily.QBS", folder, name);
  EXPECT_EQ(folder, CString());
  EXPECT_EQ(name, CString(u"Daily.QBS"));
}

// The parameter is true for passive mode and false for active mode.
class FtpModeTest : public FtpDestinationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FtpModeTest, LargeVolumeInPiecesThenListRenameDeleteOverOneConnection) {
  const bool passive = GetParam();
  StartServer();
  m_connection = Connect(passive);
  ASSERT_TRUE(m_connection) << m_lastMessage;

  std::unique_ptr<CFtpFile> file;
  CString message;
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"\\backup\\daily\\set.QBF", &file, &message), 0)
      << platform::ToUtf8(message.str());
  // The odd 12345 bytes keep the volume from ending on a round boundary.
  const std::vector<BYTE> data = Pattern(20 * 1024 * 1024 + 12345, 7);
  for (size_t at = 0; at < data.size();) {
    // Piece sizes vary from 65536 to 73454 bytes, so they fall out of step with the client's
    // buffers: the first piece is 65536 bytes, and the second, at offset 65536, is 65536 + 2184 =
    // 67720. The minimum cuts the last piece to what is left.
    const size_t piece = std::min<size_t>(data.size() - at, 65536 + (at % 7919));
    ASSERT_TRUE(file->Write(data.data() + at, piece)) << platform::ToUtf8(file->LastErrorMessage().str());
    at += piece;
  }
  // The count already covers all data before Close, which still has to fetch the server's final
  // answer.
  EXPECT_EQ(file->BytesTransferred(), data.size());
  ASSERT_EQ(file->Close(), 0) << platform::ToUtf8(file->LastErrorMessage().str());
  file.reset();
  EXPECT_EQ(ReadWholeFile(Served("backup/daily/set.QBF")), std::string(data.begin(), data.end()));

  CString current;
  ASSERT_TRUE(m_connection->GetCurrentDirectory(&current));
  // Opening the volume left the connection in the volume's folder. The rename below uses bare
  // names and depends on this.
  EXPECT_EQ(current, CString(u"/backup/daily"));

  std::vector<CString> names;
  ASSERT_TRUE(m_connection->ListFolder(u"/backup/daily", &names));
  EXPECT_EQ(names, std::vector<CString>{CString(u"set.QBF")});
  ASSERT_TRUE(m_connection->Rename(u"set.QBF", u"set_001.QBF"));
  ASSERT_TRUE(m_connection->ListFolder(u".", &names));
  // The list is replaced by each call, not added to, so the old name must be gone from it.
  EXPECT_EQ(names, std::vector<CString>{CString(u"set_001.QBF")});
  ASSERT_TRUE(m_connection->Remove(u"/backup/daily/set_001.QBF"));
  ASSERT_TRUE(m_connection->ListFolder(u"/backup/daily", &names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs::exists(Served("backup/daily/set_001.QBF")));

  const auto commands = m_server.Commands();
  EXPECT_EQ(CountPrefix(commands, "MKD /backup"), 2u) << "/backup and /backup/daily";
  EXPECT_EQ(CountPrefix(commands, "STOR /backup/daily/set.QBF"), 1u);
  if (passive) {
    // In passive mode the client opens the data connection to a port the server names; in active
    // mode the server connects back to one the client names. Either the extended or the older
    // command will do, hence the sums, but none of the other mode may appear.
    EXPECT_GT(CountPrefix(commands, "EPSV") + CountPrefix(commands, "PASV"), 0u);
    EXPECT_EQ(CountPrefix(commands, "EPRT") + CountPrefix(commands, "PORT"), 0u);
  } else {
    EXPECT_GT(CountPrefix(commands, "EPRT") + CountPrefix(commands, "PORT"), 0u);
    EXPECT_EQ(CountPrefix(commands, "EPSV") + CountPrefix(commands, "PASV"), 0u);
  }
  EXPECT_EQ(m_server.Connections(), 1u) << "every step went over the one control connection";
}

TEST_P(FtpModeTest, ServerStoppedHalfwayGivesTheFtpError) {
  StartServer();
  m_connection = Connect(GetParam());
  ASSERT_TRUE(m_connection) << m_lastMessage;
  std::unique_ptr<CFtpFile> file;
  CString message;
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"/set.QBF", &file, &message), 0);
  const std::vector<BYTE> piece = Pattern(1024 * 1024, 3);
  // This piece is written while the server lives, so the upload is under way when the server is
  // killed.
  ASSERT_TRUE(file->Write(piece.data(), piece.size()));
  m_server.Stop();
  // The kernel's buffers take a few pieces before the reset shows.
  bool failed = false;
  // Offers up to 64 MiB and ends at the first refusal. Whether a Write failed is not asserted,
  // since how much is buffered can vary; Close has to give the error in either case.
  for (int i = 0; i < 64 && !failed; ++i) failed = !file->Write(piece.data(), piece.size());
  EXPECT_EQ(file->Close(), kFtpResultError);
  EXPECT_FALSE(file->LastErrorMessage().IsEmpty());
  file.reset();

  // The connection is unusable by now, and a new open over it must report that with a message and
  // leave no file object behind.
  EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"/next/set.QBF", &file, &message), kFtpResultError);
  EXPECT_FALSE(file);
  EXPECT_FALSE(message.IsEmpty());
  EXPECT_FALSE(Connect(GetParam())) << "nothing listens any more";
}

// The generator names the two runs Active and Passive instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Modes, FtpModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

TEST_F(FtpDestinationTest, TheCurrentFolderIsNotEnteredAgainAndTheRootEndsTheDescent) {
  StartServer();
  m_connection = Connect();
  ASSERT_TRUE(m_connection) << m_lastMessage;
  std::unique_ptr<CFtpFile> file;
  CString message;
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"\\backup\\daily\\first.QBF", &file, &message), 0);
  ASSERT_EQ(file->Close(), 0);

  // The size of the log serves as a mark, so that the counts below leave out the MKD and CWD of
  // the first open.
  const size_t before = m_server.Commands().size();
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"\\backup\\daily\\second.QBF", &file, &message), 0);
  ASSERT_EQ(file->Close(), 0);
  auto commands = m_server.Commands();
  // The connection already stands in the volume's folder, so neither a create nor a change of
  // folder is sent.
  EXPECT_EQ(CountPrefix(commands, "MKD", before) + CountPrefix(commands, "CWD", before), 0u);
  EXPECT_TRUE(fs::exists(Served("backup/daily/second.QBF")));

  // From /backup/daily a file of the root: the descent goes to "/" and stops.
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"\\root.QBF", &file, &message), 0);
  ASSERT_EQ(file->Close(), 0);
  EXPECT_TRUE(fs::exists(Served("root.QBF")));
  CString current;
  m_connection->GetCurrentDirectory(&current);
  EXPECT_EQ(current, CString(u"/"));
}

TEST_F(FtpDestinationTest, ARelativeDestinationLandsInTheFolderItNames) {
  StartServer();
  m_connection = Connect();
  ASSERT_TRUE(m_connection) << m_lastMessage;
  std::unique_ptr<CFtpFile> file;
  CString message;
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"backup\\\\set.QBF", &file, &message), 0);
  ASSERT_EQ(file->Close(), 0);
  EXPECT_TRUE(fs::exists(Served("backup/set.QBF")));
  // A relative path is resolved against the current folder, so entering backup and then storing to
  // the path with backup still in it would land one level too deep. The absence of that folder
  // rules this out.
  EXPECT_FALSE(fs::exists(Served("backup/backup")));
}

TEST_F(FtpDestinationTest, ExistingFoldersWithOddNamesAreFoundAndNotCreatedAgain) {
  for (bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "odd listing" : "plain listing");
    // Each round needs an empty served folder and a server with other options, so the fixture is
    // taken down and set up by hand. The framework's own SetUp comes before the first round and
    // its TearDown cleans up after the last.
    TearDown();
    SetUp();
    fs::create_directories(m_work / "served" / fs::u8path("my backups/Ünïcode ✓"));
    // The temporary stream creates an empty file and closes it at once.
    std::ofstream(m_work / "served" / fs::u8path("my backups/ leading and trailing "));
    ServerOptions options;
    options.oddListing = odd;
    StartServer(options);
    m_connection = Connect();
    ASSERT_TRUE(m_connection) << m_lastMessage;

    std::unique_ptr<CFtpFile> file;
    CString message;
    ASSERT_EQ(OpenFtpVolume(m_connection.get(), CString(u"\\my backups\\Ünïcode ✓\\sub dir\\set.QBF"), &file,
                            &message),
              0)
        << platform::ToUtf8(message.str());
    const std::vector<BYTE> data = Pattern(300000, 11);
    ASSERT_TRUE(file->Write(data.data(), data.size()));
    ASSERT_EQ(file->Close(), 0);
    EXPECT_EQ(ReadWholeFile(Served("my backups/Ünïcode ✓/sub dir/set.QBF")), std::string(data.begin(), data.end()));
    const auto commands = m_server.Commands();
    // Of the three folders in the path only the last is missing. One MKD in all, and that for the
    // full path of the last, shows that the names with a space and with characters outside ASCII
    // were recognised as existing.
    EXPECT_EQ(CountPrefix(commands, "MKD"), 1u);
    EXPECT_EQ(CountPrefix(commands, "MKD /my backups/Ünïcode ✓/sub dir"), 1u);

    std::vector<CString> names;
    ASSERT_TRUE(m_connection->ListFolder(u"/my backups", &names));
    // Blanks at both ends of a name belong to it, so reading the listing must not trim them.
    EXPECT_NE(std::find(names.begin(), names.end(), CString(u" leading and trailing ")), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), CString(u"Ünïcode ✓")), names.end());
    for (const CString& name : names) {
      EXPECT_FALSE(name.IsEmpty());
      EXPECT_NE(name, CString(u"."));
      EXPECT_NE(name, CString(u".."));
      // Names come without any folder part; Find gives a negative result when there is no slash.
      EXPECT_LT(name.Find(u'/'), 0);
    }
    // The folder and the file made above are the two; the odd listing adds two more.
    EXPECT_EQ(names.size(), odd ? 4u : 2u) << "plus a latin-1 name and a very long one";
    EXPECT_FALSE(FtpEntryExists(m_connection.get(), u"/my backups/missing"));
    EXPECT_TRUE(FtpEntryExists(m_connection.get(), u"/my backups/Ünïcode ✓"));
  }
}

TEST_F(FtpDestinationTest, ServerRefusalsGiveTheFtpErrorWithTheServersReasonAndAReportLine) {
  ServerOptions options;
  options.perm = "elr";  // may look, may not write
  fs::create_directories(m_work / "served");
  // A plain file where the path below wants a folder, so the server refuses to enter it.
  std::ofstream(m_work / "served" / "afile") << "x";
  fs::create_directories(m_work / "served" / "kept");
  StartServer(options);
  m_connection = Connect();
  ASSERT_TRUE(m_connection) << m_lastMessage;

  std::unique_ptr<CFtpFile> file;
  CString message;
  EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"\\new\\set.QBF", &file, &message), kFtpResultError);
  EXPECT_FALSE(file);
  const std::string reason = platform::ToUtf8(message.str());
  // The server's reply comes first in the message, code included, so a caller sees the server's
  // own reason.
  EXPECT_EQ(reason.rfind("550", 0), 0u) << reason << " (the refused MKD's answer)";

  // A folder the server will not enter stops the open before any file is made.
  EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"/afile/set.QBF", &file, &message), kFtpResultError);
  // The count takes in both opens so far: each failed on its folder, before a STOR was sent.
  EXPECT_EQ(CountPrefix(m_server.Commands(), "STOR"), 0u);

  EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"/kept/set.QBF", &file, &message), kFtpResultError);
  // This folder exists and can be entered, so the open gets as far as the STOR and is refused
  // there.
  EXPECT_EQ(CountPrefix(m_server.Commands(), "STOR /kept/set.QBF"), 1u);
  EXPECT_FALSE(fs::exists(m_work / "served" / "kept" / "set.QBF"));

  // The report of the failure, in the status file and the job log.
  const fs::path statusPath = m_work / "status.txt";
  const fs::path logPath = m_work / "job.log";
  {
    platform::FileHandle status = platform::CreateFileW(*platform::ToWindowsPath(statusPath.string()),
                                                        GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                        CREATE_ALWAYS, 0);
    ASSERT_TRUE(status.IsValid());
    // Writes the two-byte mark that ReadUtf16 skips when the file is read back.
    WriteUnicodeMark(&status);
    // Declared before the log, which is given its address, so that it is destroyed after it. The
    // block closes the log and the status file before they are read.
    CLogLock lock;
    CJobLog log;
    log.Open(&lock,
             platform::CreateFileW(*platform::ToWindowsPath(logPath.string()),
                                   GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, 0),
             7);
    ReportFtpFailure(&log, &status, message);
  }
  // The same server text goes to both files, behind a numbered prefix here and behind ERROR! in
  // the job log.
  EXPECT_NE(ReadUtf16(statusPath).find("KPL140; ftp error:" + platform::ToUtf8(message.str())), std::string::npos)
      << ReadUtf16(statusPath);
  EXPECT_NE(ReadUtf16(logPath).find("ERROR! " + platform::ToUtf8(message.str())), std::string::npos);
}

TEST_F(FtpDestinationTest, APasswordNeverShowsInAMessage) {
  ServerOptions options;
  options.echo = true;
  StartServer(options);
  EXPECT_FALSE(Connect(false, "wrong-Secret"));
  // Hiding the password must not be done by leaving the message out.
  EXPECT_FALSE(m_lastMessage.empty());
  EXPECT_EQ(m_lastMessage.find("wrong-Secret"), std::string::npos) << m_lastMessage;

  // A server that echoes what it was sent: the echo is masked.
  m_connection = Connect();
  ASSERT_TRUE(m_connection);
  // The password is sent as a folder name that does not exist, so the server's refusal repeats it.
  EXPECT_FALSE(m_connection->SetCurrentDirectory(CString(kPassword)));
  const std::string reason = platform::ToUtf8(m_connection->LastErrorMessage().str());
  EXPECT_EQ(reason.find(kPassword), std::string::npos) << reason;
  // The mask proves that the echo was there and was replaced; without this check a reply with no
  // echo would pass as well.
  EXPECT_NE(reason.find("****"), std::string::npos) << reason;
}

TEST_F(FtpDestinationTest, ControlCharactersInAPathNeverReachTheServer) {
  StartServer();
  std::ofstream(m_work / "served" / "victim") << "x";
  m_connection = Connect();
  ASSERT_TRUE(m_connection);
  std::unique_ptr<CFtpFile> file;
  CString message;
  // A line break ends an FTP command, so this path, sent as it stands, would reach the server as
  // several commands, one of them deleting victim. The open has to fail on the path itself.
  EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"/a\r\nDELE /victim\r\n/set.QBF", &file, &message), kFtpResultError);
  // A lone line feed is refused as well, not only the pair of carriage return and line feed.
  EXPECT_FALSE(m_connection->Remove(u"x\nDELE /victim"));
  EXPECT_TRUE(fs::exists(m_work / "served" / "victim"));
  EXPECT_EQ(CountPrefix(m_server.Commands(), "DELE"), 0u);
}

TEST_F(FtpDestinationTest, ADroppedConnectionGivesTheFtpError) {
  // The server hangs up on the command named: MKD fails the making of the folder, STOR the start
  // of the upload itself. Both have to end alike for the caller.
  for (const char* command : {"MKD", "STOR"}) {
    SCOPED_TRACE(command);
    TearDown();
    SetUp();
    ServerOptions options;
    options.closeOn = command;
    StartServer(options);
    m_connection = Connect();
    ASSERT_TRUE(m_connection) << m_lastMessage;
    std::unique_ptr<CFtpFile> file;
    CString message;
    EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"/folder/set.QBF", &file, &message), kFtpResultError);
    EXPECT_FALSE(file);
    EXPECT_FALSE(message.IsEmpty());
  }
}

TEST_F(FtpDestinationTest, AnUploadNeitherClosedNorKeptIsRemovedFromTheServer) {
  StartServer();
  m_connection = Connect();
  ASSERT_TRUE(m_connection);
  std::unique_ptr<CFtpFile> file;
  CString message;
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"/part.QBF", &file, &message), 0);
  const std::vector<BYTE> data = Pattern(2 * 1024 * 1024, 5);
  ASSERT_TRUE(file->Write(data.data(), data.size()));
  // Destroying the file without a Close counts as giving the upload up, and the destructor removes
  // what has reached the server.
  file.reset();
  EXPECT_FALSE(fs::exists(Served("part.QBF")));

  // The connection goes on serving afterwards.
  ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"/whole.QBF", &file, &message), 0);
  ASSERT_TRUE(file->Write(data.data(), data.size()));
  EXPECT_EQ(file->Close(), 0);
  EXPECT_EQ(fs::file_size(Served("whole.QBF")), data.size());
}

TEST_F(FtpDestinationTest, DescriptorsOfAnIncrementalChainGoThroughTheConnection) {
  StartServer();
  m_connection = Connect();
  ASSERT_TRUE(m_connection);
  // Works over the fixture's connection without owning it, so the connection must live as long as
  // the store is used.
  CFtpSetStore store(m_connection.get());
  // Run 0 writes Daily.QBS itself; run 1 below puts its number in and writes Daily.1.QBS.
  ASSERT_EQ(WriteSetDescriptor({CString(u"/sets/Daily_PC1_C.QBF")}, u"\\sets\\Daily.QBS", 0, 1, kMinorTypeIncremental,
                               &store),
            0)
      << platform::ToUtf8(store.LastErrorMessage().str());
  ASSERT_EQ(WriteSetDescriptor({CString(u"/sets/Daily.1_PC1_C.QBF")}, u"\\sets\\Daily.QBS", 1, 1,
                               kMinorTypeIncremental, &store),
            0)
      << platform::ToUtf8(store.LastErrorMessage().str());
  const std::string second = ReadWholeFile(Served("sets/Daily.1.QBS"));
  SetDescriptor parsed;
  ASSERT_EQ(ParseSetDescriptor(reinterpret_cast<const BYTE*>(second.data()), second.size(), &parsed), 0);
  // Only the run's own volume was passed in for run 1. The first name of the chain was read back
  // from the descriptor of run 0 on the server, and the run's own name comes last.
  EXPECT_EQ(parsed.chainNames,
            (std::vector<CString>{CString(u"/sets/Daily_PC1_C.QBF"), CString(u"/sets/Daily.1_PC1_C.QBF")}));

  // With no earlier descriptor on the server the chain starts with the run
  // (an FTP run looks up no earlier set, so it took every file).
  ASSERT_EQ(WriteSetDescriptor({CString(u"/other/Weekly.3_PC1_C.QBF")}, u"\\other\\Weekly.QBS", 3, 1,
                               kMinorTypeIncremental, &store),
            0);
  const std::string lone = ReadWholeFile(Served("other/Weekly.3.QBS"));
  ASSERT_EQ(ParseSetDescriptor(reinterpret_cast<const BYTE*>(lone.data()), lone.size(), &parsed), 0);
  EXPECT_EQ(parsed.chainNames, (std::vector<CString>{CString(u"/other/Weekly.3_PC1_C.QBF")}));
  std::vector<BYTE> bytes;
  // The limit of 8 bytes is below the descriptor's size, so the read is refused.
  EXPECT_FALSE(store.ReadFile(u"\\sets\\Daily.QBS", 8, &bytes)) << "larger than the caller allows";
}

// A descriptor goes up under a temporary name and takes its own only while
// that is free: a namesake's descriptor stays, and a failed upload leaves
// neither a half descriptor nor its temporary file.
TEST_F(FtpDestinationTest, ADescriptorTakesItsNameOnlyWhenWholeAndOnlyAFreeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    const char* there;  // what the name holds before, null: nothing
    int result;
  } cases[] = {
      {"a free name", {}, nullptr, 0},
      {"a namesake's descriptor", {}, "a namesake's descriptor", -1},
      {"552 at the close", {"--close-answer", "552"}, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ServerOptions options;
    options.faults = c.faults;
    StartServer(options);
    fs::create_directories(Served("sets"));
    // Put straight into the served folder, so it does not show in the command log.
    if (c.there) keepline::testing::WriteWholeFile(Served("sets/Daily.QBS").string(), c.there);
    m_connection = Connect();
    ASSERT_TRUE(m_connection);
    CFtpSetStore store(m_connection.get());
    EXPECT_EQ(WriteSetDescriptor({CString(u"/sets/Daily_PC1_C.QBF")}, u"\\sets\\Daily.QBS", 0, 1, 1, &store),
              c.result);
    // Read from the disk and not through the connection, so the log checked below holds only what
    // the store sent.
    const std::string held = ReadWholeFile(Served("sets/Daily.QBS"));
    if (c.there) {
      EXPECT_EQ(held, c.there);
      EXPECT_NE(platform::ToUtf8(store.LastErrorMessage().str()).find("is taken on the FTP server"), std::string::npos);
    } else if (c.result == 0) {
      SetDescriptor parsed;
      EXPECT_EQ(ParseSetDescriptor(reinterpret_cast<const BYTE*>(held.data()), held.size(), &parsed), 0);
      EXPECT_EQ(CountPrefix(m_server.Commands(), "RNTO /sets/Daily.QBS"), 1u);
      const std::vector<std::string> commands = m_server.Commands();
      // Compares whole lines, because a prefix count would also take in the STOR of the temporary
      // name, which starts the same way and goes on with a dot.
      EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR /sets/Daily.QBS"), 0) << "never stored under its own name";
      EXPECT_EQ(CountPrefix(commands, "STOR /sets/Daily.QBS."), 1u);
    } else {
      EXPECT_FALSE(fs::exists(Served("sets/Daily.QBS")));
      EXPECT_NE(platform::ToUtf8(store.LastErrorMessage().str()).find("552"), std::string::npos);
    }
    // Holds for all cases: after success the upload has been renamed, after a failure it has been
    // removed.
    for (const fs::directory_entry& e : fs::directory_iterator(Served("sets")))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// What earlier runs of a job left in its set's folder: only its own runs'
// first volumes, their uploads and its descriptors' uploads that no
// descriptor of the set names, and its runs' claims. Names are matched
// exactly; a descriptor that cannot be read stops the judgement.
TEST_F(FtpDestinationTest, LeftoversAreOnlyTheJobsOwnRunsFilesThatNoDescriptorNames) {
  StartServer();
  fs::create_directories(Served("sets"));
  auto put = [&](const std::string& name, const std::vector<BYTE>& bytes) {
    keepline::testing::WriteWholeFile(Served("sets/" + name).string(), std::string(bytes.begin(), bytes.end()));
  };
  // Builds the bytes of a valid descriptor from its minor type, the volumes of its own run and the
  // chain of volumes it depends on.
  auto descriptor = [](DWORD minor, std::vector<CString> own, std::vector<CString> chain) {
    SetDescriptor d;
    d.minorType = minor;
    d.ownNames = std::move(own);
    d.chainNames = std::move(chain);
    return EncodeSetDescriptor(d);
  };
  const std::vector<BYTE> volume = Pattern(3000, 5);
  // Named: run 0 by its own descriptor (in the Windows form), run 1 only by
  // the chain of run 2's.
  put("Daily.QBS", descriptor(1, {u"\\sets\\Daily_PC1_C.QBF"}, {}));
  put("Daily.2.QBS",
      descriptor(2, {u"/sets/Daily.2_PC1_C.QBF"}, {u"/sets/Daily.1_PC1_C.QBF", u"/sets/Daily.2_PC1_C.QBF"}));
  // Run 3 has no descriptor, so its volume and both its uploads are left over. The last is an
  // upload of run 2: that run has a descriptor, but the descriptor does not name this file.
  const std::vector<std::string> left = {"Daily.3_PC1_C.QBF", "Daily.3_PC1_C.QBF.77-ab12-0.part",
                                         "Daily.3.QBS.77-ab12-1.part", "Daily.2_PC1_D.QBF.9-0-12.part"};
  // Each name misses by one detail: the first three are named by a descriptor, the next differ in
  // letter case, a leading zero or capitals in the upload's suffix. Then come a further number
  // after the volume, a tail that is not the job's, run 5, other sets' names and an unknown
  // ending.
  const std::vector<std::string> kept = {
      "Daily_PC1_C.QBF",     "Daily.1_PC1_C.QBF",   "Daily.2_PC1_C.QBF",
      "daily.3_PC1_C.QBF",   "Daily.03_PC1_C.QBF",  "Daily.3_PC1_C.QBF.77-XY-0.part",
      "Daily.3_PC1_C.QBF.1", "Daily.3_PC9_Z.QBF",   "Daily.5_PC1_C.QBF",  // run 5 is not the job's
      "Weekly.3_PC1_C.QBF",  "DailyX.3_PC1_C.QBF",  "Daily.3.QBS.bak"};
  for (const std::string& name : left) put(name, volume);
  for (const std::string& name : kept) put(name, volume);
  fs::create_directories(Served("sets/Daily.3.claim"));
  fs::create_directories(Served("sets/Daily.5.claim"));

  m_connection = Connect();
  ASSERT_TRUE(m_connection);
  // Decides which run numbers belong to the job. Run 5 is outside, so its volume and its claim
  // folder must both stay.
  const auto ownRun = [](int run) { return run >= 0 && run <= 3; };
  const std::vector<CString> tails = {u"_PC1_C.QBF", u"_PC1_D.QBF"};
  // The call only reports what it found; the files and claims remain on the server, and the later
  // calls below judge the same folder again.
  FtpLeftovers found = FindFtpLeftovers(m_connection.get(), u"/sets/Daily.QBS", tails, ownRun);
  std::set<std::string> files, claims;
  for (const CString& f : found.files) files.insert(platform::ToUtf8(f.str()));
  for (const CString& c : found.claims) claims.insert(platform::ToUtf8(c.str()));
  std::set<std::string> expected;
  for (const std::string& name : left) expected.insert("/sets/" + name);
  EXPECT_EQ(files, expected);
  EXPECT_EQ(claims, std::set<std::string>{"/sets/Daily.3.claim"});

  // A descriptor of the set that makes no sense may name anything.
  keepline::testing::WriteWholeFile(Served("sets/Daily.4.QBS").string(), "KPL");
  found = FindFtpLeftovers(m_connection.get(), u"/sets/Daily.QBS", tails, ownRun);
  // An unreadable descriptor clears the claims as well as the files, so nothing is offered for
  // deletion on a partial view.
  EXPECT_TRUE(found.files.empty());
  EXPECT_TRUE(found.claims.empty());

  // With no volume of an undescribed run left, only uploads are judged, and
  // no descriptor is read for them.
  fs::remove(Served("sets/Daily.3_PC1_C.QBF"));
  // Run 1 is named only in the chain of run 2 and has no descriptor of its own, so its volume
  // would also make the search read descriptors.
  fs::remove(Served("sets/Daily.1_PC1_C.QBF"));
  // Taken before the search, as earlier searches have already fetched descriptors.
  const size_t reads = CountPrefix(m_server.Commands(), "RETR ");
  found = FindFtpLeftovers(m_connection.get(), u"/sets/Daily.QBS", tails, ownRun);
  files.clear();
  for (const CString& f : found.files) files.insert(platform::ToUtf8(f.str()));
  expected.erase("/sets/Daily.3_PC1_C.QBF");
  // The broken descriptor of run 4 is still there. The uploads are found nevertheless, because it
  // is not read this time.
  EXPECT_EQ(files, expected);
  EXPECT_EQ(CountPrefix(m_server.Commands(), "RETR "), reads);
}



// Short bounds, so that a silent server shows in seconds.
FtpConnectSettings FaultSettings(int port, DWORD perMebibyteMs) {
  FtpConnectSettings settings;
  settings.server = u"127.0.0.1";
  settings.user = CString(kUser);
  settings.password = CString(kPassword);
  settings.port = port;
  settings.connectTimeoutMs = 5000;
  // Bounds the wait for the reply to a command. The stall bound below covers data that the server
  // no longer takes, and the two final-answer values cover the wait after the last byte.
  settings.responseTimeoutMs = 1000;
  settings.stallTimeoutMs = 1500;
  settings.finalAnswerFloorMs = 1000;
  // Left to the caller, since a slow but working server needs far more time here than a test of a
  // silent one wants to spend.
  settings.finalAnswerPerMebibyteMs = perMebibyteMs;
  return settings;
}

std::string Text(UINT id) { return platform::ToUtf8(LoadAuxcoreString(id).str()); }


TEST(FtpFinalAnswer, TheBoundGrowsWithTheSizeSentOverAFloorUpToACap) {
  FtpConnectSettings settings;
  settings.finalAnswerFloorMs = 60000;
  settings.finalAnswerPerMebibyteMs = 120000;
  settings.finalAnswerCapMs = 3600000;
  struct Case {
    QWORD bytes;
    DWORD bound;
  } cases[] = {
      {0, 60000}, {512 * 1024, 120000}, {10 * 1024 * 1024, 1260000}, {QWORD{4} << 30, 3600000},
  };
  // The bound is the floor plus a share for each MiB: 512 KiB gives 60000 + 60000 = 120000, and 10
  // MiB gives 60000 + 1200000 = 1260000. For 4 GiB the sum would be 491580000, so the cap of
  // 3600000 applies.
  for (const Case& c : cases) EXPECT_EQ(FtpFinalAnswerBoundMs(settings, c.bytes), c.bound) << c.bytes;
}

// Each fault of the server during an upload, handled as the backup job does:
// write the volume, close it, and discard it when either failed.
TEST_F(FtpDestinationTest, ServerFaultsDuringAnUploadLeaveNothingOfTheVolume) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    size_t size;
    // The allowance for the last answer. At 10 KiB/s, 30000 bytes take about 2.9 s; with 300000 ms
    // per MiB the bound is 1000 + 8583 ms, which is enough, while 1000 ms per MiB would give only
    // about 1.03 s.
    DWORD perMebibyteMs;
    bool passive;
    bool completes;
    // A case lists two failures where timing decides which shows first. With 100000 bytes, for
    // example, the network may take all the data, and the stall then appears only as a missing
    // answer.
    std::vector<FtpFailure> failures;  // any of these
    UINT text;                         // the message starts with it (0: any)
    const char* reply;                 // the message holds it
  } cases[] = {
      // 10 KiB/s: the last answer comes seconds after the last byte.
      {"slow server", {"--throttle", "10"}, 30000, 300000, false, true, {}, 0, ""},
      {"slow server, passive", {"--throttle", "10"}, 30000, 300000, true, true, {}, 0, ""},
      {"stall, all sent", {"--stall-after", "0"}, 100000, 1000, false, false,
       {FtpFailure::kNoAnswer, FtpFailure::kStalled}, 0, ""},
      {"stall, data waits", {"--stall-after", "65536"}, 24 * 1024 * 1024, 1000, false, false,
       {FtpFailure::kStalled}, kIdsFtpStalled, ""},
      {"552 at the close", {"--close-answer", "552"}, 200000, 1000, false, false, {FtpFailure::kStorageFull},
       kIdsFtpStorageFull, "552"},
      {"452 at the close, passive", {"--close-answer", "452"}, 200000, 1000, true, false,
       {FtpFailure::kStorageFull}, kIdsFtpStorageFull, "452"},
      {"dropped data connection", {"--drop-after", "200000"}, 8 * 1024 * 1024, 1000, false, false,
       {FtpFailure::kTransport, FtpFailure::kRefused}, 0, ""},
      // The server's answer comes on the control connection after it
      // dropped the data: it is read there, not lost to "Failed sending".
      {"552 in mid-transfer", {"--drop-after", "200000", "--drop-answer", "552"}, 8 * 1024 * 1024, 1000, false, false,
       {FtpFailure::kStorageFull}, kIdsFtpStorageFull, "552 Insufficient storage space"},
      {"452 in mid-transfer, passive", {"--drop-after", "200000", "--drop-answer", "452"}, 8 * 1024 * 1024, 1000, true,
       false, {FtpFailure::kStorageFull}, kIdsFtpStorageFull, "452 Insufficient storage space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ServerOptions options;
    options.faults = c.faults;
    StartServer(options);
    FtpConnectSettings settings = FaultSettings(m_server.Port(), c.perMebibyteMs);
    settings.passive = c.passive;
    // Goes past the fixture's Connect helper, which has no way to pass the short bounds.
    m_connection = CFtpConnection::Connect(settings);
    ASSERT_TRUE(m_connection);

    std::unique_ptr<CFtpFile> file;
    CString message;
    // The open succeeds in all cases; the faults strike only once data flows or the upload is
    // closed.
    ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"/sets/Fault_PC1_C.QBF", &file, &message), 0)
        << platform::ToUtf8(message.str());
    const std::vector<BYTE> data = Pattern(c.size, 21);
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += 65536) {
      ok = file->Write(data.data() + at, std::min<size_t>(65536, data.size() - at)) == TRUE;
    }
    // Close is called only after all writes went through. A fault may show in either place, and
    // the checks below do not depend on which.
    if (ok) ok = file->Close() == 0;
    const std::string reason = platform::ToUtf8(file->LastErrorMessage().str());
    if (c.completes) {
      ASSERT_TRUE(ok) << reason;
      file.reset();
      EXPECT_EQ(ReadWholeFile(Served("sets/Fault_PC1_C.QBF")), std::string(data.begin(), data.end()));
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_NE(std::find(c.failures.begin(), c.failures.end(), file->LastFailure()), c.failures.end())
        << static_cast<int>(file->LastFailure()) << " " << reason;
    if (c.text != 0) {
      EXPECT_EQ(reason.rfind(Text(c.text), 0), 0u) << reason;
    }
    EXPECT_NE(reason.find(c.reply), std::string::npos) << reason;
    // A bare report of a failed write would hide the server's or the network's real reason.
    EXPECT_EQ(reason.find("Cannot write"), std::string::npos) << reason;
    // Has to work right after a failure, over the same connection that the failed transfer used.
    EXPECT_EQ(file->Discard(), 0) << platform::ToUtf8(file->LastErrorMessage().str());
    file.reset();
    EXPECT_FALSE(fs::exists(Served("sets/Fault_PC1_C.QBF")));
    // Counted after the file object is gone: its destructor must not send a second DELE for a
    // volume already discarded.
    EXPECT_EQ(CountPrefix(m_server.Commands(), "DELE /sets/Fault_PC1_C.QBF"), 1u);

    // The job's connection serves the next volume afterwards.
    ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"/sets/Next_PC1_C.QBF", &file, &message), 0)
        << platform::ToUtf8(message.str());
  }
}

TEST_F(FtpDestinationTest, AnUnansweredStorHasItsOwnText) {
  for (bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TearDown();
    SetUp();
    ServerOptions options;
    // The server receives the STOR and says nothing, so the one-second response bound of
    // FaultSettings ends the wait.
    options.faults = {"--silent", "STOR"};
    StartServer(options);
    FtpConnectSettings settings = FaultSettings(m_server.Port(), 1000);
    settings.passive = passive;
    m_connection = CFtpConnection::Connect(settings);
    ASSERT_TRUE(m_connection);
    std::unique_ptr<CFtpFile> file;
    CString message;
    EXPECT_EQ(OpenFtpVolume(m_connection.get(), u"/Silent_PC1_C.QBF", &file, &message), kFtpResultError);
    EXPECT_FALSE(file);
    // The whole message is compared, not just its start: there is no server reply that could be
    // added to it.
    EXPECT_EQ(platform::ToUtf8(message.str()), Text(kIdsFtpNoAnswer));
    EXPECT_EQ(m_connection->LastFailure(), FtpFailure::kNoAnswer);
    // The platform's last error is set too, for callers that look there and not at the connection.
    EXPECT_EQ(platform::GetLastError(), kFtpErrorTimeout);
  }
}

// Jobs of one name claim run numbers on one server at the same moment:
// each gets its own, above what the server holds, and a volume takes its
// name only while that name is free.
TEST_F(FtpDestinationTest, NamesakesClaimTheirOwnRunNumbersAndNoSetIsWrittenOver) {
  StartServer();
  fs::create_directories(Served("sets"));
  // The unnumbered names belong to run 0, so the first number free to claim is 1.
  std::ofstream(Served("sets/Twin.QBS")) << "old descriptor";
  std::ofstream(Served("sets/Twin_PC1_C.QBF")) << "old volume";
  constexpr int kJobs = 4;
  std::vector<std::unique_ptr<CFtpConnection>> connections;
  for (int i = 0; i < kJobs; ++i) {
    connections.push_back(Connect(true));
    ASSERT_TRUE(connections.back()) << m_lastMessage;
  }
  // Both vectors have their full size before the threads start, so each thread writes only its own
  // element and nothing is moved under it; no lock is needed. The results are read after the
  // joins.
  std::vector<int> runs(kJobs, -1);
  std::vector<CString> claims(kJobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back(
        [&, i] { runs[i] = ClaimFtpRunNumber(connections[i].get(), u"\\sets\\Twin.QBS", 0, &claims[i]); });
  }
  for (std::thread& t : threads) t.join();
  // Which job gets which number depends on timing. Sorted, the numbers must be 1 to 4 with no gap
  // and no double.
  std::vector<int> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4}));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(platform::ToUtf8(claims[i].str()), "/sets/Twin." + std::to_string(runs[i]) + ".claim");
    // A claim is a folder on the server, named after the set and the run. It stays until it is
    // released below.
    EXPECT_TRUE(fs::is_directory(Served("sets/Twin." + std::to_string(runs[i]) + ".claim")));
    ReleaseFtpRunClaim(connections[i].get(), claims[i]);
    EXPECT_FALSE(fs::exists(Served("sets/Twin." + std::to_string(runs[i]) + ".claim")));
  }
  // A run number is raised past every name of the set, and no other's.
  EXPECT_EQ(HighestFtpRunNumber({u"Twin.QBS", u"Twin.7_PC1_C.QBF.12-ab-0.part", u"Twin.3.QBS", u"Twin.9.claim",
                                 u"Twins.12.QBS", u"Other.20.QBS", u"Twin.x", u"Twin.30.txt"},
                                u"\\sets\\Twin.QBS"),
            9);
  // None of the names belongs to the set, and -1 cannot be mistaken for a run number.
  EXPECT_EQ(HighestFtpRunNumber({u"Other.QBS"}, u"\\sets\\Twin.QBS"), -1);

  // Onto a free name the upload is renamed; onto a taken one it is not.
  CFtpConnection* connection = connections[0].get();
  struct Case {
    const char16_t* volume;
    const char* served;
    int result;
  } cases[] = {{u"\\sets\\Twin.5_PC1_C.QBF", "sets/Twin.5_PC1_C.QBF", 0},
               {u"\\sets\\Twin_PC1_C.QBF", "sets/Twin_PC1_C.QBF", kFtpResultError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    std::unique_ptr<CFtpFile> file;
    CString message;
    // The data first goes up under a temporary name derived from the volume's, so a taken name
    // does not get in the way until the placing.
    ASSERT_EQ(OpenFtpVolume(connection, FtpUploadName(c.volume), &file, &message), 0)
        << platform::ToUtf8(message.str());
    ASSERT_TRUE(file->Write("new volume", 10));
    ASSERT_EQ(file->Close(), 0);
    // Comes after a successful Close, so only a whole volume can take the final name.
    EXPECT_EQ(PlaceFtpVolume(connection, file->Path(), c.volume, &message), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ReadWholeFile(Served(c.served)), "new volume");
    } else {
      EXPECT_NE(platform::ToUtf8(message.str()).find("is taken on the FTP server"), std::string::npos)
          << platform::ToUtf8(message.str());
      EXPECT_EQ(ReadWholeFile(Served(c.served)), "old volume");
      // A refused placing leaves the upload on the server. Discard removes it even though the file
      // was closed without error, and the sweep after the loop would find it otherwise.
      EXPECT_EQ(file->Discard(), 0);
    }
    file.reset();
  }
  for (const auto& e : fs::directory_iterator(Served("sets")))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

// A cancel while the server leaves a command unanswered: the STOR of the
// volume, or the MKD of its folder. The volume's open ends as cancelled,
// not as an FTP error, within the second the cancel is asked in.
TEST_F(FtpDestinationTest, ACancelWhileTheServerLeavesACommandUnansweredEndsTheOpenAsCancelled) {
  struct Case {
    const char* command;
    const char16_t* path;
  } cases[] = {{"STOR", u"/Silent_PC1_C.QBF"}, {"MKD", u"/new/Silent_PC1_C.QBF"}};
  for (const Case& c : cases) {
    for (bool passive : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (passive ? " passive" : " active"));
      TearDown();
      SetUp();
      ServerOptions options;
      options.faults = {"--silent", c.command};
      StartServer(options);
      std::atomic<bool> cancel{false};
      FtpConnectSettings settings = FaultSettings(m_server.Port(), 1000);
      settings.passive = passive;
      settings.responseTimeoutMs = 600000;  // only the cancel ends the wait
      // Polled during the waits of the connection while the canceller thread sets the flag, hence
      // the atomic.
      settings.cancelled = [&cancel] { return cancel.load(); };
      m_connection = CFtpConnection::Connect(settings);
      ASSERT_TRUE(m_connection);
      std::chrono::steady_clock::time_point cancelledAt;
      std::thread canceller([&] {
        // Waits up to ten seconds for the server to log that it has swallowed the command, so the
        // cancel does not come before the wait it is meant to end.
        for (int i = 0; i < 1000; ++i) {
          if (CountPrefix(m_server.Commands(), "FAULT silent") > 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Half a second more lets the open settle into its wait for the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Taken before the flag is set, so an open ended by the cancel cannot carry an earlier
        // time.
        cancelledAt = std::chrono::steady_clock::now();
        cancel = true;
      });
      std::unique_ptr<CFtpFile> file;
      CString message;
      const int rc = OpenFtpVolume(m_connection.get(), c.path, &file, &message);
      const auto endedAt = std::chrono::steady_clock::now();
      // Makes cancelledAt readable here: it is a plain variable written by the other thread.
      canceller.join();
      EXPECT_EQ(rc, kFtpResultCancelled) << platform::ToUtf8(message.str());
      EXPECT_FALSE(file);
      EXPECT_EQ(m_connection->LastFailure(), FtpFailure::kCancelled);
      EXPECT_GE(endedAt, cancelledAt) << "the open ended before the cancel";
      // Two seconds allow for a check of the flag once a second and some delay of the machine.
      EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(2));
    }
  }
}

// A cancel while the server has stopped reading: in the data (a volume
// larger than the network holds) and in the wait for the last answer.
TEST_F(FtpDestinationTest, ACancelDuringAStalledUploadIsHonouredAtOnce) {
  // 24 MiB is more than the network buffers, so the cancel meets a blocked Write. The 100000 bytes
  // can all be handed over, and the cancel then meets the wait inside Close.
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"in the data", 24 * 1024 * 1024}, {"in the last answer", 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ServerOptions options;
    options.faults = {"--stall-after", "0"};
    StartServer(options);
    std::atomic<bool> cancel{false};
    // Bounds far beyond the test's: only the cancel can end the upload.
    FtpConnectSettings settings = FaultSettings(m_server.Port(), 600000);
    settings.stallTimeoutMs = 600000;
    // The floor alone already exceeds the test's length, so the wait for the last answer cannot
    // run out by itself.
    settings.finalAnswerFloorMs = 600000;
    settings.responseTimeoutMs = 600000;
    settings.cancelled = [&cancel] { return cancel.load(); };
    m_connection = CFtpConnection::Connect(settings);
    ASSERT_TRUE(m_connection);
    std::unique_ptr<CFtpFile> file;
    CString message;
    ASSERT_EQ(OpenFtpVolume(m_connection.get(), u"/Cancel_PC1_C.QBF", &file, &message), 0);

    // Lets the canceller stop looking for the stall once the upload is over, so a failing upload
    // does not hold up the join.
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      // Once the server has stopped, and the upload has been waiting a while.
      for (int i = 0; i < 500 && !finished; ++i) {
        if (CountPrefix(m_server.Commands(), "FAULT stall") > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      cancelledAt = std::chrono::steady_clock::now();
      cancel = true;
    });
    const std::vector<BYTE> data = Pattern(c.size, 23);
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += 65536) {
      ok = file->Write(data.data() + at, std::min<size_t>(65536, data.size() - at)) == TRUE;
    }
    if (ok) ok = file->Close() == 0;
    const auto endedAt = std::chrono::steady_clock::now();
    finished = true;
    canceller.join();
    ASSERT_FALSE(ok);
    EXPECT_EQ(file->LastFailure(), FtpFailure::kCancelled);
    EXPECT_EQ(file->Discard(), 0);
    // Measured after Discard, so removing the partial upload counts towards the two seconds as
    // well. The time at which the upload itself ended was noted before that.
    const auto elapsed = std::chrono::steady_clock::now() - cancelledAt;
    EXPECT_GE(endedAt, cancelledAt) << "the upload ended before the cancel";
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << "a cancel is asked for at least once a second";
    file.reset();
    EXPECT_FALSE(fs::exists(Served("Cancel_PC1_C.QBF")));
  }
}

}  // namespace
