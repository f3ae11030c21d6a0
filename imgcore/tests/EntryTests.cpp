// The real libImgcore.so, loaded by absolute path: the exports in this
// process, and the job entry points in a stand-in service process whose
// program folder holds the "Logs" folder of the engine's job log.
#include "common/JobContext.h"
#include "imgcore/SetLocation.h"
#include "platform/core/String.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::TempMachineRoot;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kPlatformIni[] = "[drives]\nC=c\nD=var/lib\n";
constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";

std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

// Checks that `bytes` are FF FE and the UTF-16LE form of `pattern`, where
// {D} stands for a report date, {T} for a report time, {S} for the time
// stamp of a log line and {N} for a number; everything else must match
// exactly.
void ExpectUtf16File(const std::string& bytes, const std::string& pattern) {
  ASSERT_GE(bytes.size(), 2u);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::u16string units;
  for (size_t i = 2; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  const std::string text = platform::ToUtf8(units);
  ASSERT_EQ(Utf16Le(platform::FromUtf8(text)), bytes.substr(2)) << "not well-formed UTF-16";
  std::string regex;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "{D}") == 0) {
      regex += "\\d\\d/\\d\\d/\\d\\d";
      i += 2;
    } else if (pattern.compare(i, 3, "{T}") == 0) {
      regex += "\\d{1,2}:\\d\\d:\\d\\d [AP]M";
      i += 2;
    } else if (pattern.compare(i, 3, "{N}") == 0) {
      regex += "\\d+";
      i += 2;
    } else if (pattern.compare(i, 3, "{S}") == 0) {
      regex += "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]";
      i += 2;
    } else {
      if (std::strchr("\\^$.|?*+()[]{}", pattern[i])) regex += '\\';
      regex += pattern[i];
    }
  }
  EXPECT_TRUE(std::regex_match(text, std::regex(regex))) << "file:\n" << text << "\npattern:\n" << pattern;
}

std::string ImageReport(const std::string& jobName, const std::string& closing) {
  return "KPL001; Start Job Report \r\n\r\n"
         "KPL002; Qvr Keepline 5 for Linux 5.5.0.116 \r\n"
         "KPL003; Backup Format: Binary \r\n"
         "KPL004; Backup Type: Imagebackup \r\n"
         "KPL005; Job Name: " + jobName + " \r\n"
         "KPL006; Backup Job Started: {D} {T} \r\n"
         "KPL007; Backup to Disk File: Disk \r\n"
         " \r\n" + closing + "End Job Report \r\n";
}

const std::string kNotStarted = "KPL107; Initialize failed! \r\nKPL100; Error end: {D} {T} \r\n";
const std::string kCancelled = "KPL121; User cancelled: {D} {T} \r\n";

// ---------------------------------------------------------------------------
// The job entry points, run by a stand-in service process.

class ImgcoreJobEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = std::make_unique<TempMachineRoot>();
    m_root->WritePlatformIni(kPlatformIni);
    fs::create_directories(m_root->OnC("Programs/Logs"));
    m_host = m_root->OnC("Programs/imgcore_test_host");
    fs::copy_file(IMGCORE_TEST_HOST, m_host);
    fs::create_directories(Data("jobs"));
    // Nobody is at the test machine's console: jobs act for the machine's
    // default job user, here the test's own (root), so sets are written and
    // the logs hold only the jobs' own lines.
    if (::geteuid() == 0) {
      const std::string users = m_root->Under("etc/keepline/jobusers.ini");
      WriteWholeFile(users, "[job_user]\ndefault=root\n");
      ::chmod(users.c_str(), 0644);
    }
  }
  void TearDown() override { m_root.reset(); }

  std::string Data(const std::string& relative) const { return m_root->Under(std::string(kDataFolder) + "/" + relative); }
  std::string Log() const { return ReadWholeFile(m_root->OnC("Programs/Logs/Vaultsvc.log")); }

  void WriteJob(int id, const std::string& body) {
    WriteWholeFile(Data("jobs/" + std::to_string(id) + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body + "\n");
  }
  int Run(const char* entry, int id, int commandWord = 0) {
    auto result = keepline::testing::RunProgram(
        {m_host, IMGCORE_LIBRARY, entry, std::to_string(id), std::to_string(commandWord)}, 60);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return std::atoi(result.output.c_str());
  }
  std::string ReportFile(const std::string& folder, const std::string& name) {
    return ReadWholeFile(Data("Reports/" + folder + "/" + name));
  }

  std::unique_ptr<TempMachineRoot> m_root;
  std::string m_host;
};

const char kBackupJob[] =
    "<job_def id=\"7\" name=\"Daily\" major_type=\"image\" minor_type=\"completed_backup\" compression=\"1\">"
    "<destination><path value=\"C:\\Images\\job.qpf\"/></destination>"
    "<source><host name=\"local\"><filesystem><node path=\"c:\\\"/><node path=\"E:\\\"/></filesystem></host></source>"
    "</job_def>";

// The job's outcome is told by its report and log only.
TEST_F(ImgcoreJobEntry, BackupWithoutItsJobFileLogsAndAnswersZero) {
  EXPECT_EQ(Run("StartBackup", 7), 0);
  ExpectUtf16File(Log(), "{S} [Auxcore][JOB_ID = 7]: Load xml error![LastError = 2]\r\n");
  EXPECT_FALSE(fs::exists(Data("Reports")));
}

// Neither drive names a raw volume: no volume can be set up.
TEST_F(ImgcoreJobEntry, BackupReportsEveryVolumeWithoutRawVolumeAsNotStarted) {
  WriteJob(7, kBackupJob);
  EXPECT_EQ(Run("StartBackup", 7), 0);
  const std::string folder = "Backup/Image/Daily_7_report";
  for (const char* letter : {"c", "E"}) {
    for (const char* suffix : {".txt", "_report.txt"}) {
      ExpectUtf16File(ReportFile(folder, HostName() + "_" + letter + suffix), ImageReport("Daily", kNotStarted));
    }
  }
  const std::string volumeFailed = "{S} [Auxcore][JOB_ID = 7]: Initailize job failed![LastError = 13]\r\n"
                                   "{S} [Auxcore][JOB_ID = 7]: Initalize job failed![LastError = {N}]\r\n";
  ExpectUtf16File(Log(), volumeFailed + volumeFailed);
  // The next run takes the next report folder.
  EXPECT_EQ(Run("StartBackupToCD", 7), 0);
  EXPECT_TRUE(fs::exists(Data("Reports/" + folder + ".1/" + HostName() + "_c.txt")));
}

// A drive whose raw volume is a FAT image: the stand-in service's call of
// the library images it into the destination folder.
TEST_F(ImgcoreJobEntry, BackupOfARawVolumeWritesItsSetAndEndsItsReportWithSuccess) {
  const std::string image = m_root->Under("fat.img");
  {
    std::ofstream file(image, std::ios::binary);
  }
  fs::resize_file(image, 4u << 20);
  auto tool = keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1", image});
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  WriteWholeFile(m_root->Under("hello.txt"), std::string(3000, 'h'));
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  tool = keepline::testing::RunProgram({"/usr/bin/mcopy", "-i", image, m_root->Under("hello.txt"), "::/hello.txt"});
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  m_root->WritePlatformIni(std::string(kPlatformIni) + "F=;image=" + image + "\n");
  fs::create_directories(m_root->OnC("Images"));
  WriteJob(12, "<job_def id=\"12\" name=\"Raw\" major_type=\"image\" compression=\"1\">"
               "<destination><path value=\"C:\\Images\\raw.qpf\"/></destination>"
               "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source>"
               "</job_def>");
  EXPECT_EQ(Run("StartBackup", 12), 0);
  const std::string report = ReportFile("Backup/Image/Raw_12_report", HostName() + "_f_report.txt");
  EXPECT_NE(report.find(Utf16Le(u"KPL040; Backup Job Ended: ")), std::string::npos) << Log();
  const std::string set = ReadWholeFile(m_root->OnC("Images/raw_f.QPF"));
  ASSERT_GT(set.size(), 52u);
  EXPECT_EQ(set.substr(set.size() - 52, 4), "ESEP");
}

TEST_F(ImgcoreJobEntry, CancelledBackupEndsItsReportWithTheCancelLine) {
  WriteJob(7, kBackupJob);
  EXPECT_EQ(Run("StartBackup", 7, 612), 0);
  ExpectUtf16File(ReportFile("Backup/Image/Daily_7_report", HostName() + "_c_report.txt"),
                  ImageReport("Daily", kCancelled));
  EXPECT_EQ(Log(), "");
}

TEST_F(ImgcoreJobEntry, BackupWithoutDestinationOrSourceLogsWhy) {
  WriteJob(8, "<job_def id=\"8\" name=\"NoDest\"><source/></job_def>");
  EXPECT_EQ(Run("StartBackup", 8), 0);
  WriteJob(9, "<job_def id=\"9\" name=\"NoSource\"><destination><path value=\"C:\\x.qpf\"/></destination></job_def>");
  EXPECT_EQ(Run("StartBackup", 9), 0);
  ExpectUtf16File(Log(), "{S} [Auxcore][JOB_ID = 8]: Destination is empty![LastError = 0]\r\n"
                         "{S} [Auxcore][JOB_ID = 9]: Source is empty![LastError = 0]\r\n");
  // The report folders exist, but no volume was reported.
  EXPECT_TRUE(fs::is_empty(Data("Reports/Backup/Image/NoDest_8_report")));
  EXPECT_TRUE(fs::is_empty(Data("Reports/Backup/Image/NoSource_9_report")));
}

TEST_F(ImgcoreJobEntry, RestoreReportsItsTargetDrive) {
  WriteJob(11, "<job_def id=\"11\" name=\"Back\" major_type=\"image\" minor_type=\"restore\">"
               "<source><host><filesystem><node path=\"C:\\Images\\job_c.QPF\"/></filesystem></host></source>"
               "<destination><path value=\"F:\\\"/></destination></job_def>");
  // The image is not there: the job answers 0 like every job that ran, and
  // its report, named after the target drive, says why, naming the set and
  // the system's reason.
  EXPECT_EQ(Run("StartRestore", 11), 0);
  const std::string wrongImage =
      "KPL125; Wrong image file! C:\\Images\\job_c.QPF: No such file or directory \r\nKPL100; Error end: {D} {T} \r\n";
  ExpectUtf16File(ReportFile("Restore/Image/Back_11_report", HostName() + "_F.txt"), ImageReport("Back", wrongImage));
  ExpectUtf16File(ReportFile("Restore/Image/Back_11_report", HostName() + "_F_report.txt"),
                  ImageReport("Back", wrongImage));
  EXPECT_EQ(Log(), "");

  WriteJob(12, "<job_def id=\"12\" name=\"NoTarget\"><source><host><filesystem><node path=\"C:\\a.QPF\"/></filesystem>"
               "</host></source></job_def>");
  EXPECT_EQ(Run("StartRestore", 12), -1);
  EXPECT_EQ(Run("StartRestore", 13), -1);
  ExpectUtf16File(Log(), "{S} [Auxcore][JOB_ID = 12]: Destination is empty! \r\n[LastError = 0]\r\n"
                         "{S} [Auxcore][JOB_ID = 13]: Load xml error![LastError = 2]\r\n");
}

TEST_F(ImgcoreJobEntry, WholeDiskEntries) {
  // A missing job file: nothing logged, as the log opens only for a loaded job.
  EXPECT_EQ(Run("StartBackupHD", 20), -1);
  EXPECT_EQ(Log(), "");

  WriteJob(21, "<job_def id=\"21\" name=\"Disk\"><destination media=\"\"><path value=\"C:\\d.qps\"/></destination>"
               "</job_def>");
  // A job file without a source names no disk: the report says so, and the
  // entry point answers as it does for every job file that loaded.
  EXPECT_EQ(Run("StartBackupHD", 21), 0);
  ExpectUtf16File(ReportFile("Backup/Image/Disk_21_report", HostName() + ".txt"),
                  "KPL001; Start Job Report \r\n\r\n"
                  "KPL002; Qvr Keepline 5 for Linux 5.5.0.116 \r\n"
                  "KPL003; Backup Format: Binary \r\n"
                  "KPL004; Backup Type: Imagebackup \r\n"
                  "KPL005; Job Name: Disk \r\n"
                  "KPL006; Backup Job Started: {D} {T} \r\n"
                  "KPL007; Backup to Disk File: Disk \r\n"
                  "KPL008; Compression : NO \r\n"
                  "KPL009; Data Encryption: NO \r\n"
                  "KPL125; Wrong image file! \r\n"
                  "KPL100; Error end: {D} {T} \r\n");
  ExpectUtf16File(Log(), "{S} [Auxcore][JOB_ID = 21]: Source is empty![LastError = 15]\r\n"
                         "{S} [Auxcore][JOB_ID = 21]: Whole-disk backup ended with result 1125[LastError = 0]\r\n");

  WriteJob(22, "<job_def id=\"22\" name=\"Whole\"><source><host><filesystem><node path=\"C:\\d.qps\"/></filesystem>"
               "</host></source><destination><path hd_number=\"1\"/></destination></job_def>");
  EXPECT_EQ(Run("StartRestoreHD", 22, 612), 0);
  const std::string opening = "KPL001; Start Job Report \r\n\r\n"
                              "KPL002; Qvr Keepline 5 for Linux 5.5.0.116 \r\n"
                              "KPL003; Backup Format: Binary \r\n"
                              "KPL004; Backup Type: Imagebackup \r\n"
                              "KPL005; Job Name: Whole \r\n"
                              "KPL006; Backup Job Started: {D} {T} \r\n"
                              "KPL007; Backup to Disk File: Disk \r\n";
  ExpectUtf16File(ReportFile("Restore/Image/Whole_22_report", HostName() + ".txt"),
                  opening + kCancelled + "End Job Report \r\n");

  WriteJob(23, "<job_def id=\"23\" name=\"Whole\"><destination><path hd_number=\"1\"/></destination></job_def>");
  EXPECT_EQ(Run("StartRestoreHD", 23), 0);
  ExpectUtf16File(ReportFile("Restore/Image/Whole_23_report", HostName() + ".txt"),
                  opening + "KPL125; Wrong image file! \r\nKPL100; Error end: {D} {T} \r\n");
}

// ---------------------------------------------------------------------------
// The query exports, called in this process. The library keeps the path
// tables it read first, so all of these share one machine root.

TempMachineRoot* g_root = nullptr;
void* g_library = nullptr;

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = new TempMachineRoot();
    g_root->WritePlatformIni(kPlatformIni);
    // The queries read what they are given as the job's user, never as the
    // service: with nobody at the console, the machine's default job user,
    // here the test's own (root).
    if (::geteuid() == 0) {
      const std::string users = g_root->Under("etc/keepline/jobusers.ini");
      WriteWholeFile(users, "[job_user]\ndefault=root\n");
      ::chmod(users.c_str(), 0644);
    }
    g_library = ::dlopen(IMGCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(g_library, nullptr) << ::dlerror();
  }
  // The library stays loaded, as in the service: its process-wide state
  // (texts, path tables) lives until the process ends.
  void TearDown() override { delete g_root; }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

template <typename F>
F Export(const char* name) {
  void* symbol = g_library ? ::dlsym(g_library, name) : nullptr;
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<F>(symbol);
}

using GetFilePasswordFn = int (*)(const char16_t*, char16_t*, DWORD*);

// The tail of an image container segment (or of a whole-disk set file):
// data, header, set name, stored password, trailer.
std::string ImageTail(bool container, const std::u16string& name, const std::u16string& stored, bool withPassword,
                      size_t dataBytes = 100) {
  std::string file(dataBytes, '\x5A');
  const size_t headerOffset = file.size();
  std::string header(container ? 70 : 68, '\0');
  header.replace(0, 4, container ? "SSEP" : "SSEH");
  const size_t nameBytes = name.size() * 2, passwordBytes = withPassword ? stored.size() * 2 : 0;
  header[18] = static_cast<char>(nameBytes), header[19] = static_cast<char>(nameBytes >> 8);
  header[22] = static_cast<char>(passwordBytes), header[23] = static_cast<char>(passwordBytes >> 8);
  file += header + Utf16Le(name);
  if (withPassword) file += Utf16Le(stored);
  std::string trailer(52, '\0');
  trailer.replace(0, 4, container ? "ESEP" : "ESEH");
  for (int i = 0; i < 4; ++i) trailer[8 + i] = static_cast<char>(headerOffset >> (8 * i));
  trailer[14] = 1;
  trailer[20] = withPassword ? 1 : 0;
  trailer[25] = 1;
  return file + trailer;
}

// "secret" as the image writer stores it with the default key: one
// scrambled block of 18 units and a NUL.
const std::u16string kStoredSecret = {0xFEC8, 0xFE36, 0xFF48, 0xFE39, 0xFF46, 0xFEDB, 0xFE17, 0xFEB7, 0xFF37, 0xFE23,
                                      0xFECF, 0xFE3F, 0xFF1B, 0xFEA7, 0xFE5F, 0xFE9F, 0xFF2F, 0xFE73, 0x0000};

TEST(ImgcoreExports, OnlyTheEntryPointsAreExportedAndBackupToCdIsBackup) {
  for (const char* name : {"StartBackup", "StartBackupToCD", "StartRestore", "StartBackupHD", "StartRestoreHD",
                           "GetInfo", "GetQpsInfo", "GetFilePassword", "VerifyRestoreFormat", "FindRestoreFile"}) {
    EXPECT_NE(::dlsym(g_library, name), nullptr) << name;
  }
  EXPECT_EQ(::dlsym(g_library, "StartBackup"), ::dlsym(g_library, "StartBackupToCD"));
  EXPECT_EQ(::dlsym(g_library, "_Z22RegisterImgcoreStringsv"), nullptr);
  EXPECT_EQ(::dlsym(g_library, "_ZN7imgcore16GetAppDataFolderEv"), nullptr);
}

TEST(ImgcoreExports, FilePasswordOfContainersAndDiskSets) {
  auto getPassword = Export<GetFilePasswordFn>("GetFilePassword");
  const std::string folder = g_root->OnC("pw");
  fs::create_directories(folder);
  WriteWholeFile(folder + "/set.QPF", ImageTail(true, u"Set on 03/05/07", kStoredSecret, true));
  WriteWholeFile(folder + "/disk.qps", ImageTail(false, u"Disk", kStoredSecret, true));
  WriteWholeFile(folder + "/open.QPF", ImageTail(true, u"Open", u"", false));
  for (const char16_t* path : {u"C:\\pw\\set.QPF", u"C:\\pw\\disk.qps"}) {
    char16_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    DWORD size = 60;
    EXPECT_EQ(getPassword(path, buffer, &size), 6);
    EXPECT_EQ(std::u16string(buffer), u"secret");
    EXPECT_EQ(buffer[60], u'#');
  }
  // No password: 0, the buffer untouched.
  char16_t buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  DWORD size = 60;
  EXPECT_EQ(getPassword(u"C:\\pw\\open.QPF", buffer, &size), 0);
  EXPECT_EQ(buffer[0], u'#');
  // Below 50 characters nothing is opened.
  size = 49;
  EXPECT_EQ(getPassword(u"C:\\pw\\set.QPF", buffer, &size), -1);
  EXPECT_EQ(getPassword(nullptr, buffer, &size), -1);
  EXPECT_EQ(getPassword(u"C:\\pw\\set.QPF", nullptr, &size), -1);
  EXPECT_EQ(getPassword(u"C:\\pw\\set.QPF", buffer, nullptr), -1);
}

TEST(ImgcoreExports, LongPasswordIsCutToTheBufferWithoutTerminator) {
  auto getPassword = Export<GetFilePasswordFn>("GetFilePassword");
  // 60 characters: three scrambled blocks and six plain units.
  std::u16string plain;
  for (int i = 0; i < 60; ++i) plain += static_cast<char16_t>(u'A' + i % 26);
  const char16_t key[] = u"Qk5m7TzR2wLp9VhX4c";
  std::u16string stored = plain;
  for (size_t i = 0; i < 54; ++i) stored[i] = static_cast<char16_t>(~(stored[i] ^ static_cast<char16_t>(key[i % 18] * 4)));
  stored += u'\0';
  fs::create_directories(g_root->OnC("pw"));
  WriteWholeFile(g_root->OnC("pw/long.QPF"), ImageTail(true, u"L", stored, true));
  char16_t buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  DWORD size = 50;
  EXPECT_EQ(getPassword(u"C:\\pw\\long.QPF", buffer, &size), 50);
  EXPECT_EQ(std::u16string(buffer, 50), plain.substr(0, 50));
  EXPECT_EQ(buffer[50], u'#');
}

TEST(ImgcoreExports, DamagedImagesGiveMinusOne) {
  auto getPassword = Export<GetFilePasswordFn>("GetFilePassword");
  fs::create_directories(g_root->OnC("bad"));
  std::string wrongHeader = ImageTail(true, u"x", kStoredSecret, true);
  wrongHeader[100] = 'X';
  std::string huge = ImageTail(true, u"x", kStoredSecret, true);
  huge[100 + 22] = 0x58, huge[100 + 23] = 0x02;  // 600 bytes of password
  std::string farHeader = ImageTail(true, u"x", kStoredSecret, true);
  farHeader[farHeader.size() - 52 + 21] = 0x7F;  // header offset far past the end
  const std::pair<const char*, std::string> cases[] = {
      {"short", "ESEP"}, {"header", wrongHeader}, {"huge", huge}, {"far", farHeader}, {"empty", ""},
      {"noise", std::string(200, 'q')},
  };
  for (const auto& [name, bytes] : cases) {
    WriteWholeFile(g_root->OnC(std::string("bad/") + name), bytes);
    CString path(u"C:\\bad\\");
    path += CString(name);
    char16_t buffer[64] = {};
    DWORD size = 60;
    EXPECT_EQ(getPassword(path, buffer, &size), -1) << name;
  }
  char16_t buffer[64];
  DWORD size = 60;
  EXPECT_EQ(getPassword(u"C:\\bad\\missing", buffer, &size), -1);
}

TEST(ImgcoreExports, QueriesOfMissingFilesAnswerFailure) {
  auto getInfo = Export<int (*)(const char16_t*, BYTE*)>("GetInfo");
  BYTE info[107];
  std::memset(info, 0xAA, sizeof info);
  EXPECT_EQ(getInfo(u"C:\\nothing.QPF", info), -1);
  EXPECT_EQ(std::count(std::begin(info), std::end(info), 0), 107);
  EXPECT_EQ(getInfo(u"C:\\nothing.QPF", nullptr), -1);

  auto getQps = Export<int (*)(const char16_t*, DiskSetInfo**)>("GetQpsInfo");
  DiskSetInfo* record = reinterpret_cast<DiskSetInfo*>(&info);
  EXPECT_EQ(getQps(u"C:\\nothing.qps", &record), 1131);
  // The record is handed out even when the set file cannot be read.
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(static_cast<DiskSetInfo*>(record)->partitions.empty());
  delete static_cast<DiskSetInfo*>(record);

  auto verify = Export<int (*)(int, const char16_t*)>("VerifyRestoreFormat");
  EXPECT_EQ(verify(3, nullptr), -1);
  EXPECT_EQ(verify(3, u"C:\\nothing.QPF"), -1);

  auto find = Export<int (*)(char16_t*)>("FindRestoreFile");
  EXPECT_EQ(find(nullptr), -1);
  char16_t path[261] = u"C:\\nothing.QPF";
  EXPECT_EQ(find(path), -1);
  EXPECT_EQ(std::u16string(path), u"C:\\nothing.QPF");
}

TEST(ImgcoreExports, JobEntryWithoutContextRunsWithoutLog) {
  auto start = Export<int (*)(JobRunControl*, DWORD)>("StartBackup");
  fs::create_directories(g_root->Under(std::string(kDataFolder) + "/jobs"));
  WriteWholeFile(g_root->Under(std::string(kDataFolder) + "/jobs/31.bjf"),
                 std::string("<?xml version=\"1.0\"?>") + kBackupJob);
  EXPECT_EQ(start(nullptr, 31), 0);
  CLogLock lock;
  JobCommandWord word{kJobCommandCancel};
  JobRunControl context;
  context.commandWord = &word;
  context.logLock = &lock;
  EXPECT_EQ(start(&context, 31), 0);
  const std::string report = g_root->Under(std::string(kDataFolder) + "/Reports/Backup/Image/Daily_31_report.1/" +
                                           HostName() + "_c.txt");
  ExpectUtf16File(ReadWholeFile(report), ImageReport("Daily", kCancelled));
}

}  // namespace
