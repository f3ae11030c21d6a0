// The option files and the FTP site file, read back by an independent
// reader (read_option_file.py, from the offset table of the stored form).
#include "jobdef/document/tests/DocumentTestSupport.h"

#include "jobdef/document/OptionFiles.h"
#include "jobdef/RegularFileRead.h"
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "platform/protect/DataProtection.h"
#include "vaultdesk/locations/LocationNode.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace jobdoc_test {
namespace {

using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

using Fields = std::map<std::string, std::string>;

// Saves options and FTP sites through the document code, then checks the stored bytes with a
// separate reader program, so that a mistake made alike in writing and loading does not go unseen.
// The reader prints one name, a tab and a value per line, and this function turns them into a map;
// looking up a name that was not printed with [] gives an empty text. Other tests go the opposite
// way, putting short, altered or foreign files in place before a load. The tests share the option
// folder under the fixture's private home, and a new document already loads what it finds there,
// so the order of saving and making documents matters.
Fields ReadIndependently(const std::string& kind, const std::string& path) {
  const auto result = RunProgram({"/usr/bin/python3", OPTION_FILE_READER, kind, path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  Fields fields;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return fields;
}

std::string Utf8(const CString& s) { return platform::ToUtf8(s.str()); }

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

class OptionFileTest : public DocumentTest {
 protected:
  std::string BackupFile() { return OptionFolder() + "/BackupOption.BOF"; }
  std::string SiteFile() { return OptionFolder() + "/BackupOption.BOF.ftp"; }

  // A document whose options differ from every default.
  std::unique_ptr<CTarvik32Doc> EditedDocument() {
    auto doc = MakeDocument();
    BackupOptions& o = doc->m_options;
    // Switches that start at 1, such as openFiles and retainFullPath, are turned off below, and
    // switches that start at 0 are turned on, so a save or load that skips one of them shows up.
    o.compare = 1;
    o.tone = 1;
    o.compression = 0;
    o.optionWord2 = 7;
    o.outlook = 1;
    // The values stand in the order method, maximum write speed, contain-data code, eject, device
    // interface, speed text and disc name. The code and the interface are bytes that the reader
    // prints as numbers, so 's' appears as 115.
    o.fileDisc = DiscOptions{1, 16, kContainDataOverwrite, 1, 's', CString(u"8x"), CString(u"Daily disc")};
    o.imageDisc = DiscOptions{1, 8, kContainDataAppend, 1, 'h', CString(u"4x"), CString(u"Image disc")};
    o.ftpServer = CString(u"ftp.example");
    o.ftpPort = 2121;
    o.ftpUser = CString(u"anna");
    // The three passwords are filled so that the tests can show that a save leaves them out of the
    // option file.
    o.ftpPassword = CString(u"ftp-secret");
    o.password = CString(u"job-secret");
    o.secondPassword = CString(u"second-secret");
    o.usePassword = 1;
    o.encrypt = 1;
    o.keySizeCode = 2;
    o.backupFileName = CString(u"Daily");
    o.destinationPath = CString(u"E:\\Backups");
    o.filterAudio = 1;
    o.customTypes = CString(u"abc");
    o.notificationText = CString(u"note");
    o.sender = CString(u"backup@example.org");
    o.recipients1 = CString(u"a@example.org");
    o.recipients2 = CString(u"b@example.org;c@example.org");
    o.optionWord6 = 0;
    o.openFiles = 0;
    o.coverPrinting = 1;
    o.virusScan = 1;
    o.virusScanAction = 2;
    // The six texts differ in their number, so a script stored in the wrong slot is noticed: slot
    // 4 must hold s4.cmd.
    for (int i = 0; i < 6; ++i) o.scriptText[i].Format(u"C:\\Scripts\\s%d.cmd", i);
    o.imageCompression = 0;
    o.imageVerification = 1;
    o.imageSpanSize = 650;
    o.spanSize = 4700;
    o.notificationShort = CString(u"ABC");
    o.retainFullPath = 0;
    o.syncDeletion = 1;
    o.optionWord4 = 4;
    o.optionWord9 = 9;
    o.optionText1 = CString(u"first text");
    o.optionText2 = CString(u"second text");
    // The matching counts are not set here, because the save derives them from the lists.
    o.pathList1 = {CString(u"C:\\Data\\"), CString(u"D:\\Work\\")};
    o.myProfileItems = {MyProfileItem{CString(u"Mail"), CString(u"C:\\Mail\\")},
                        MyProfileItem{CString(u"Favourites"), CString(u"C:\\Fav\\")}};
    return doc;
  }
};

TEST_F(OptionFileTest, TheBackupOptionFileIsTheRecordThenTheEntriesThenTheItems) {
  auto doc = EditedDocument();
  ASSERT_TRUE(doc->SaveBackupOptions());
  // The save also updates the document: the counts now match the lists, 2 and 0.
  EXPECT_EQ(doc->m_options.pathCount1, 2u);
  EXPECT_EQ(doc->m_options.pathCount2, 0u);
  Fields f = ReadIndependently("record", BackupFile());
  // The record takes 7376 bytes, a path entry 260 and an item 1044, so two entries and two items
  // give 7376 + 520 + 2088 = 9984 bytes. Changing one of these sizes makes existing files
  // unreadable.
  EXPECT_EQ(f["size"], std::to_string(7376 + 2 * 260 + 2 * 1044));
  EXPECT_EQ(f["pathCount1"], "2");
  EXPECT_EQ(f["pathCount2"], "0");
  EXPECT_EQ(f["pathList1.0"], "C:\\Data\\");
  EXPECT_EQ(f["pathList1.1"], "D:\\Work\\");
  EXPECT_EQ(f["myProfileItems.count"], "2");
  EXPECT_EQ(f["myProfileItems.1.0"], "Favourites");
  EXPECT_EQ(f["myProfileItems.1.1"], "C:\\Fav\\");
  EXPECT_EQ(f["trailing"], "0");
  EXPECT_EQ(f["unlistedNonZero"], "0");
  // The values are literals rather than taken from the document, so they also fix the number form.
  // For instance, kContainDataOverwrite must be stored as 102 and kContainDataAppend as 101. The
  // migration action is 0 here although the document holds 1, because this file does not carry it.
  const Fields expected = {
      {"compare", "1"}, {"tone", "1"}, {"compression", "0"}, {"optionWord1", "1"}, {"optionWord2", "7"},
      {"outlook", "1"}, {"fileMethod", "1"}, {"fileMaxWriteSpeed", "16"}, {"fileContainData", "102"},
      {"fileEject", "1"}, {"fileDeviceInterface", "115"}, {"fileWriteSpeedText", "8x"},
      {"fileDiscName", "Daily disc"}, {"ftpServer", "ftp.example"}, {"ftpPort", "2121"}, {"ftpUser", "anna"},
      {"backupFileName", "Daily"}, {"destinationPath", "E:\\Backups"}, {"usePassword", "1"}, {"encrypt", "1"},
      {"keySizeCode", "2"}, {"filterAction", "1"}, {"filterAudio", "1"}, {"customTypes", "abc"},
      {"notificationWord", "1"}, {"notificationText", "note"}, {"sender", "backup@example.org"},
      {"recipients1", "a@example.org"}, {"recipients2", "b@example.org;c@example.org"}, {"openFiles", "0"},
      {"virusScan", "1"}, {"virusScanAction", "2"}, {"script4", "C:\\Scripts\\s4.cmd"},
      {"migrationAction", "0"}, {"imageCompression", "0"}, {"imageVerification", "1"},
      {"imageSpanSize", "650"}, {"notificationShort", "ABC"}, {"retainFullPath", "0"}, {"syncDeletion", "1"},
      {"optionWord6", "0"}, {"coverPrinting", "1"}, {"optionWord4", "4"}, {"optionWord9", "9"},
      {"imageMethod", "1"}, {"imageMaxWriteSpeed", "8"}, {"imageContainData", "101"}, {"imageEject", "1"},
      {"imageDeviceInterface", "104"}, {"imageWriteSpeedText", "4x"}, {"imageDiscName", "Image disc"},
      {"optionText1", "first text"}, {"optionText2", "second text"}, {"spanSize", "4700"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(f[name], value) << name;
  // The option file keeps no password.
  for (const char* name : {"ftpPassword", "password", "secondPassword"}) {
    // An empty text alone proves little, since a missing name would look the same and bytes could
    // remain behind a terminator. The zeroFilled answer settles both.
    EXPECT_EQ(f[name], "") << name;
    EXPECT_EQ(f[std::string(name) + ".zeroFilled"], "1") << name;
  }
  // Searches the raw bytes as well, in the UTF-16 form in which texts are stored, so that a
  // password ending up outside its own field would be found too.
  const std::string bytes = ReadWholeFile(BackupFile());
  for (const char* secret : {"ftp-secret", "job-secret", "second-secret"})
    EXPECT_EQ(bytes.find(keepline::testing::Utf16LeFromAscii(secret)), std::string::npos) << secret;
}

// A field keeps one unit for its terminator. The sender field has 50 units, so 60 letters are cut
// to 49; the short notification has 4 and keeps ABC. A path entry of 260 bytes has 130 units and
// keeps 129. An item's 1044 bytes split into 262 units for the name and 260 for the path, which
// leaves 261 and 259.
TEST_F(OptionFileTest, TextsAreCutToTheirFieldLessOneUnit) {
  auto doc = MakeDocument();
  BackupOptions& o = doc->m_options;
  o.sender = CString(Repeat(u's', 60));
  o.notificationShort = CString(u"ABCDEFG");
  o.scriptText[0] = CString(Repeat(u'x', 300));
  o.pathList1 = {CString(Repeat(u'p', 200))};
  o.myProfileItems = {MyProfileItem{CString(Repeat(u'n', 300)), CString(Repeat(u'q', 300))}};
  ASSERT_TRUE(doc->SaveBackupOptions());
  Fields f = ReadIndependently("record", BackupFile());
  EXPECT_EQ(f["sender"], std::string(49, 's'));
  EXPECT_EQ(f["sender.terminated"], "1");
  EXPECT_EQ(f["notificationShort"], "ABC");
  EXPECT_EQ(f["script0"], std::string(259, 'x'));
  EXPECT_EQ(f["pathList1.0"], std::string(129, 'p'));
  EXPECT_EQ(f["myProfileItems.0.0"], std::string(261, 'n'));
  EXPECT_EQ(f["myProfileItems.0.1"], std::string(259, 'q'));
}

// One row per field of the record: the field as the independent reader names
// it and the document's value in the reader's form.
struct OptionRow {
  const char* field;
  std::function<std::string(const BackupOptions&)> value;
};

std::string Num(DWORD v) { return std::to_string(v); }

// The table is built at the first call and then shared. The test below uses a row to compare the
// stored field with the default, the saved, the reloaded and the freshly reset value, so a new
// field of the record needs one row here. A field the reader prints without a row makes that test
// fail, unless it is listed there as not taken.
const std::vector<OptionRow>& OptionTable() {
  static const std::vector<OptionRow> rows = {
      {"compare", [](const BackupOptions& o) { return Num(o.compare); }},
      {"tone", [](const BackupOptions& o) { return Num(o.tone); }},
      {"compression", [](const BackupOptions& o) { return Num(o.compression); }},
      {"optionWord1", [](const BackupOptions& o) { return Num(o.optionWord1); }},
      {"optionWord2", [](const BackupOptions& o) { return Num(o.optionWord2); }},
      {"optionWord3", [](const BackupOptions& o) { return Num(o.optionWord3); }},
      {"outlook", [](const BackupOptions& o) { return Num(o.outlook); }},
      {"fileMethod", [](const BackupOptions& o) { return Num(o.fileDisc.method); }},
      {"fileMaxWriteSpeed", [](const BackupOptions& o) { return Num(o.fileDisc.maxWriteSpeed); }},
      {"fileContainData", [](const BackupOptions& o) { return Num(o.fileDisc.containData); }},
      {"fileEject", [](const BackupOptions& o) { return Num(o.fileDisc.eject); }},
      {"fileDeviceInterface", [](const BackupOptions& o) { return Num(o.fileDisc.deviceInterface); }},
      {"fileWriteSpeedText", [](const BackupOptions& o) { return Utf8(o.fileDisc.writeSpeedText); }},
      {"fileDiscName", [](const BackupOptions& o) { return Utf8(o.fileDisc.discName); }},
      {"ftpServer", [](const BackupOptions& o) { return Utf8(o.ftpServer); }},
      {"ftpPort", [](const BackupOptions& o) { return Num(o.ftpPort); }},
      {"ftpUser", [](const BackupOptions& o) { return Utf8(o.ftpUser); }},
      {"backupFileName", [](const BackupOptions& o) { return Utf8(o.backupFileName); }},
      {"destinationPath", [](const BackupOptions& o) { return Utf8(o.destinationPath); }},
      {"encrypt", [](const BackupOptions& o) { return Num(o.encrypt); }},
      {"keySizeCode", [](const BackupOptions& o) { return Num(o.keySizeCode); }},
      {"filterAction", [](const BackupOptions& o) { return Num(o.filterAction); }},
      {"filterAudio", [](const BackupOptions& o) { return Num(o.filterAudio); }},
      {"filterPictures", [](const BackupOptions& o) { return Num(o.filterPictures); }},
      {"filterVideo", [](const BackupOptions& o) { return Num(o.filterVideo); }},
      {"filterDocuments", [](const BackupOptions& o) { return Num(o.filterDocuments); }},
      {"filterCustom", [](const BackupOptions& o) { return Num(o.filterCustom); }},
      {"customTypes", [](const BackupOptions& o) { return Utf8(o.customTypes); }},
      {"notificationWord", [](const BackupOptions& o) { return Num(o.notificationWord); }},
      {"notificationText", [](const BackupOptions& o) { return Utf8(o.notificationText); }},
      {"sender", [](const BackupOptions& o) { return Utf8(o.sender); }},
      {"recipients1", [](const BackupOptions& o) { return Utf8(o.recipients1); }},
      {"recipients2", [](const BackupOptions& o) { return Utf8(o.recipients2); }},
      {"openFiles", [](const BackupOptions& o) { return Num(o.openFiles); }},
      {"virusScan", [](const BackupOptions& o) { return Num(o.virusScan); }},
      {"virusScanAction", [](const BackupOptions& o) { return Num(o.virusScanAction); }},
      {"script0", [](const BackupOptions& o) { return Utf8(o.scriptText[0]); }},
      {"script1", [](const BackupOptions& o) { return Utf8(o.scriptText[1]); }},
      {"script2", [](const BackupOptions& o) { return Utf8(o.scriptText[2]); }},
      {"script3", [](const BackupOptions& o) { return Utf8(o.scriptText[3]); }},
      {"script4", [](const BackupOptions& o) { return Utf8(o.scriptText[4]); }},
      {"script5", [](const BackupOptions& o) { return Utf8(o.scriptText[5]); }},
      {"imageCompression", [](const BackupOptions& o) { return Num(o.imageCompression); }},
      {"imageVerification", [](const BackupOptions& o) { return Num(o.imageVerification); }},
      {"imageSpanSize", [](const BackupOptions& o) { return Num(o.imageSpanSize); }},
      {"notificationShort", [](const BackupOptions& o) { return Utf8(o.notificationShort); }},
      {"retainFullPath", [](const BackupOptions& o) { return Num(o.retainFullPath); }},
      {"syncDeletion", [](const BackupOptions& o) { return Num(o.syncDeletion); }},
      {"optionWord6", [](const BackupOptions& o) { return Num(o.optionWord6); }},
      {"coverPrinting", [](const BackupOptions& o) { return Num(o.coverPrinting); }},
      {"optionWord4", [](const BackupOptions& o) { return Num(o.optionWord4); }},
      {"optionWord9", [](const BackupOptions& o) { return Num(o.optionWord9); }},
      {"imageMethod", [](const BackupOptions& o) { return Num(o.imageDisc.method); }},
      {"imageMaxWriteSpeed", [](const BackupOptions& o) { return Num(o.imageDisc.maxWriteSpeed); }},
      {"imageContainData", [](const BackupOptions& o) { return Num(o.imageDisc.containData); }},
      {"imageEject", [](const BackupOptions& o) { return Num(o.imageDisc.eject); }},
      {"imageDeviceInterface", [](const BackupOptions& o) { return Num(o.imageDisc.deviceInterface); }},
      {"imageWriteSpeedText", [](const BackupOptions& o) { return Utf8(o.imageDisc.writeSpeedText); }},
      {"imageDiscName", [](const BackupOptions& o) { return Utf8(o.imageDisc.discName); }},
      {"pathCount1", [](const BackupOptions& o) { return Num(o.pathCount1); }},
      {"pathCount2", [](const BackupOptions& o) { return Num(o.pathCount2); }},
      {"optionText1", [](const BackupOptions& o) { return Utf8(o.optionText1); }},
      {"optionText2", [](const BackupOptions& o) { return Utf8(o.optionText2); }},
      {"spanSize", [](const BackupOptions& o) { return Num(o.spanSize); }},
  };
  return rows;
}

TEST_F(OptionFileTest, EveryOptionTheFileHoldsComesBackAndWritesBackByteForByte) {
  BackupOptions written;
  {
    // The writer lives in its own block, so nothing but the file and the copy of its options
    // reaches the documents made later.
    auto writer = EditedDocument();
    BackupOptions& o = writer->m_options;
    // The fields EditedDocument leaves at their defaults.
    o.optionWord1 = 5;
    o.optionWord3 = 3;
    o.filterAction = 0;
    o.filterPictures = 1;
    o.filterVideo = 1;
    o.filterDocuments = 1;
    o.filterCustom = 1;
    o.notificationWord = 0;
    // EditedDocument leaves this at 'h', which is also the default, and the table test demands a
    // value that differs from it.
    o.imageDisc.deviceInterface = 's';
    // One entry in the second list makes pathCount2 non-zero, so this count can be told from its
    // default as well.
    o.pathList2 = {CString(u"F:\\Other\\")};
    ASSERT_TRUE(writer->SaveBackupOptions());
    // Copied after the save, because the save sets the two path counts that the table compares.
    written = o;
  }
  const std::string file = ReadWholeFile(BackupFile());
  Fields f = ReadIndependently("record", BackupFile());
  const BackupOptions defaults;

  // A new document reads the file at its reset; the start-backup page loads
  // it again before it writes a job.
  auto fresh = MakeDocument();
  auto doc = MakeDocument();
  // Construction has already read the file once. Loading again must give the same values and must
  // not add the list entries a second time.
  doc->LoadBackupOptions();
  const BackupOptions& o = doc->m_options;

  std::set<std::string> covered;
  for (const OptionRow& row : OptionTable()) {
    covered.insert(row.field);
    // This has to come before the lookups with [], which would insert an empty value for a missing
    // field and hide a misspelt name.
    ASSERT_TRUE(f.count(row.field)) << row.field;
    // Guards the test data: a field left at its default would come back right even if the load
    // ignored it.
    EXPECT_NE(row.value(defaults), f[row.field]) << row.field << " is not set to a non-default value";
    EXPECT_EQ(row.value(o), f[row.field]) << row.field;
    EXPECT_EQ(row.value(written), f[row.field]) << row.field;
    // The reset empties the backup file name; everything else it takes.
    if (std::string(row.field) != "backupFileName") {
      EXPECT_EQ(row.value(fresh->m_options), f[row.field]) << row.field;
    }
  }
  // Every field the reader knows is in the table, but the password fields
  // and the use-password flag (the file keeps no password) and the migration
  // action (the migration file's).
  for (const auto& [name, value] : f) {
    // Names with a dot are list entries or extra facts about a field, such as pathList1.0 or
    // sender.terminated, and need no row of their own.
    if (name.find('.') != std::string::npos || covered.count(name)) continue;
    static const std::set<std::string> notTaken = {"size",           "unlistedNonZero", "trailing",
                                                   "ftpPassword",    "password",        "secondPassword",
                                                   "usePassword",    "migrationAction"};
    EXPECT_TRUE(notTaken.count(name)) << name << " is missing from the table";
  }
  EXPECT_EQ(o.pathList1, written.pathList1);
  EXPECT_EQ(o.pathList2, written.pathList2);
  EXPECT_EQ(o.myProfileItems, written.myProfileItems);
  EXPECT_EQ(fresh->m_options.myProfileItems, written.myProfileItems);
  // The derived type list follows the loaded groups.
  auto probe = MakeDocument();
  // The type list is not stored, so the expected text is built from the saved groups by the same
  // method and compared with what the load produced.
  probe->m_options = written;
  probe->BuildFilterTypes();
  EXPECT_EQ(o.filterTypes, probe->m_options.filterTypes);
  // The two searches rule out that both texts are equal merely because they are empty.
  EXPECT_NE(o.filterTypes.Find(u".pdf"), -1);
  EXPECT_NE(o.filterTypes.Find(u"abc"), -1);
  // No password comes from the file, so neither does the use-password flag:
  // a job protected by an empty password is one the user never chose. The
  // migration action keeps its default.
  EXPECT_EQ(f["usePassword"], "1");
  EXPECT_EQ(o.usePassword, 0u);
  EXPECT_EQ(fresh->m_options.usePassword, 0u);
  EXPECT_TRUE(o.password.IsEmpty());
  EXPECT_TRUE(o.secondPassword.IsEmpty());
  EXPECT_TRUE(o.ftpPassword.IsEmpty());
  EXPECT_EQ(o.migrationAction, 1u);

  // Written again, the loaded options give the same bytes, but the flag.
  std::string unprotected = file;
  // Byte 1764 belongs to the use-password word, which is 1 in the first file. The load leaves the
  // flag at 0, so this is the one byte in which the new file may differ.
  unprotected[1764] = 0;
  ASSERT_TRUE(doc->SaveBackupOptions());
  EXPECT_TRUE(ReadWholeFile(BackupFile()) == unprotected);
  // With the flag set again the original bytes must return, which shows that nothing else was lost
  // on the way through load and save.
  doc->m_options.usePassword = 1;
  ASSERT_TRUE(doc->SaveBackupOptions());
  EXPECT_TRUE(ReadWholeFile(BackupFile()) == file);

  // A file of an older version with a clear password in a password field:
  // the password is not taken, everything else is, and the next save clears it.
  std::string legacy = file;
  const std::string clear = keepline::testing::Utf16LeFromAscii("old-secret");
  // Puts ten units, 20 bytes, into the password field at 1776. The same number of bytes is
  // replaced, so the fields behind it keep their offsets.
  legacy.replace(1776, clear.size(), clear);
  WriteWholeFile(BackupFile(), legacy);
  auto old = MakeDocument();
  old->LoadBackupOptions();
  EXPECT_TRUE(old->m_options.password.IsEmpty());
  EXPECT_EQ(old->m_options.compression, 0u);
  EXPECT_EQ(old->m_options.spanSize, 4700u);
  ASSERT_TRUE(old->SaveBackupOptions());
  // The flag was dropped at the load and the password field is zero-filled again, so the result
  // matches the copy with the cleared flag rather than the first file.
  EXPECT_TRUE(ReadWholeFile(BackupFile()) == unprotected);
}

TEST_F(OptionFileTest, DamagedFilesLoseNothingAndSizeNothing) {
  // Taken before the first save, because a document made later would load the saved file into its
  // options.
  const BackupOptions defaults = MakeDocument()->m_options;  // no file yet
  auto doc = EditedDocument();
  ASSERT_TRUE(doc->SaveBackupOptions());
  const std::string whole = ReadWholeFile(BackupFile());
  // Stores the low byte first, the order in which the record keeps its numbers.
  auto patchU32 = [](std::string& bytes, size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };

  // Shorter than the record, or no file at all: every default stays, and
  // the file on disk is left as it is.
  WriteWholeFile(BackupFile(), whole.substr(0, 7375));
  doc->LoadOptionsOrDefaults();
  EXPECT_EQ(doc->m_options, defaults);
  EXPECT_EQ(ReadWholeFile(BackupFile()), whole.substr(0, 7375));
  // After the previous load the document already holds the defaults. One changed value shows that
  // the load of an empty file puts them back instead of just returning.
  doc->m_options.compression = 0;
  WriteWholeFile(BackupFile(), std::string());
  doc->LoadOptionsOrDefaults();
  EXPECT_EQ(doc->m_options, defaults);
  std::filesystem::remove(BackupFile());
  doc->LoadOptionsOrDefaults();
  EXPECT_EQ(doc->m_options, defaults);

  // Counts far beyond the bytes left read only the entries that are there;
  // what is left over is less than an item and is dropped.
  std::string huge = whole.substr(0, 7376 + 260 + 100);
  // The offsets 6744 and 6748 hold the two path counts. The file has 360 bytes behind the record:
  // one entry of 260, then 100 that fill neither a second entry nor an item of 1044. Memory
  // reserved from the first count would come to over a terabyte.
  patchU32(huge, 6744, 0xFFFFFFFFu);
  patchU32(huge, 6748, 0x7FFFFFFFu);
  WriteWholeFile(BackupFile(), huge);
  doc->LoadOptionsOrDefaults();
  EXPECT_EQ(doc->m_options.sender, CString(u"backup@example.org"));
  EXPECT_EQ(doc->m_options.pathList1, std::vector<CString>{CString(u"C:\\Data\\")});
  EXPECT_TRUE(doc->m_options.pathList2.empty());
  // The count follows the entries that were really read, not the number in the file, so a later
  // save writes a consistent pair.
  EXPECT_EQ(doc->m_options.pathCount1, 1u);
  EXPECT_TRUE(doc->m_options.myProfileItems.empty());

  // A trailing part of a My Profile item is dropped; an entry and a text
  // without terminator are cut at their last unit.
  std::string cut = whole.substr(0, whole.size() - 10);
  // Fills the first path entry to its last unit, leaving no terminator. The reader of the field
  // has to stop there and not run on into the second entry; it keeps 129 of the 130 units.
  for (size_t i = 0; i < 260; i += 2) {
    cut[7376 + i] = 'z';
    cut[7376 + i + 1] = 0;
  }
  // Does the same to the sender field at 2504, which is 100 bytes or 50 units long, so 49 letters
  // are expected.
  for (size_t i = 0; i < 100; i += 2) {
    cut[2504 + i] = 'm';
    cut[2504 + i + 1] = 0;
  }
  WriteWholeFile(BackupFile(), cut);
  doc->LoadOptionsOrDefaults();
  ASSERT_EQ(doc->m_options.pathList1.size(), 2u);
  EXPECT_EQ(doc->m_options.pathList1[0], CString(Repeat(u'z', 129)));
  EXPECT_EQ(doc->m_options.sender, CString(Repeat(u'm', 49)));
  // The cut takes 10 bytes off the second item, leaving 1034 of its 1044, so it is dropped whole
  // and the first item remains.
  ASSERT_EQ(doc->m_options.myProfileItems.size(), 1u);
  EXPECT_EQ(doc->m_options.myProfileItems[0].displayName, CString(u"Mail"));
}

TEST_F(OptionFileTest, AFailedWriteLeavesTheOldFileAndTellsTheUser) {
  auto doc = EditedDocument();
  ASSERT_TRUE(doc->SaveBackupOptions());
  const std::string before = ReadWholeFile(BackupFile());
  doc->m_options.sender = CString(u"changed@example.org");
  // The three faults hit different steps of a save: writing the data, renaming it into place and
  // syncing it. In each case the old file has to survive.
  for (unsigned op : {platform::FaultOp::Write, platform::FaultOp::Rename, platform::FaultOp::Sync}) {
    // A new fault environment per round keeps the rule of one round from acting in the next, and
    // the scope puts the former environment back at the end of the round.
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    const int rule = faults.Fail(op, OptionFolder(), op == platform::FaultOp::Write ? ENOSPC : EIO);
    ui.messages.clear();
    EXPECT_FALSE(doc->SaveBackupOptions()) << op;
    // Shows that the save reached the faulty call. Without it, a save that failed earlier for
    // another reason would pass as well.
    EXPECT_GT(faults.Hits(rule), 0) << op;
    EXPECT_EQ(ReadWholeFile(BackupFile()), before) << op << ": the old file byte for byte";
    ASSERT_EQ(ui.messages.size(), 1u) << op;
    EXPECT_EQ(ui.messages[0].style, kMbIconError);
    EXPECT_NE(Utf8(ui.messages[0].text).find("BackupOption.BOF"), std::string::npos);
  }
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // The listing runs after the faults are gone. One single name means that the three failed saves
  // each cleaned up behind them.
  platform::RealEnv().ReadDir(OptionFolder(), &names);
  EXPECT_EQ(names, std::vector<std::string>{"BackupOption.BOF"});
}

TEST_F(OptionFileTest, TheMigrationOptionFileHoldsOnlyTheMigrationDiscOptions) {
  auto doc = EditedDocument();
  // The disc record gets values unlike those of the file disc and the image disc, so a save that
  // takes the wrong one of the three is noticed.
  doc->m_options.migrationDisc = DiscOptions{1, 24, kContainDataAsk, 1, 's', CString(u"16x"), CString(u"Moved")};
  doc->m_options.migrationAction = 0;
  ASSERT_TRUE(doc->SaveMigrationOptions());
  Fields f = ReadIndependently("record", OptionFolder() + "/MigrateOption.BOF");
  // The migration file has the same record layout but carries no path entries, although the
  // document has two; the two items follow the record directly. That gives 7376 + 2088 = 9464
  // bytes.
  EXPECT_EQ(f["size"], std::to_string(7376 + 2 * 1044));
  // The migration disc is stored in the fields that hold the file disc in the backup file, so the
  // file name alone tells which of the two is meant.
  EXPECT_EQ(f["fileMethod"], "1");
  EXPECT_EQ(f["fileMaxWriteSpeed"], "24");
  EXPECT_EQ(f["fileContainData"], "103");
  EXPECT_EQ(f["fileEject"], "1");
  EXPECT_EQ(f["fileDeviceInterface"], "115");
  EXPECT_EQ(f["fileWriteSpeedText"], "16x");
  EXPECT_EQ(f["fileDiscName"], "Moved");
  EXPECT_EQ(f["migrationAction"], "0");
  EXPECT_EQ(f["myProfileItems.0.0"], "Mail");
  // Numbers that are left out read as 0 and texts as empty, hence the two accepted forms. The
  // document has non-zero values for several of these, so they must be held back on purpose.
  for (const char* zero : {"compression", "optionWord1", "sender", "ftpServer", "pathCount1", "spanSize",
                           "imageContainData", "notificationShort", "openFiles"})
    EXPECT_TRUE(f[zero] == "0" || f[zero].empty()) << zero << "=" << f[zero];
  EXPECT_EQ(f["unlistedNonZero"], "0");

  // Saved with the other value too, because a 0 alone could also be a field that is not written.
  doc->m_options.migrationAction = 1;
  ASSERT_TRUE(doc->SaveMigrationOptions());
  EXPECT_EQ(ReadIndependently("record", OptionFolder() + "/MigrateOption.BOF")["migrationAction"], "1");
}

TEST_F(OptionFileTest, TheOptionsSheetCommandWritesTheConfirmedOptionsOnly) {
  auto doc = MakeDocument();
  // The scripted sheet makes this edit in both runs below, and only the answer differs. The sender
  // must stay empty after Cancel, so the sheet's edits may not reach the document's options before
  // OK.
  ui.backupSheetEdit = [](BackupOptions& o) { o.sender = CString(u"sheet@example.org"); };
  ui.backupSheetAnswer = kIdCancel;
  ASSERT_TRUE(doc->OnCmdMsg(kCmdBackupOptions));
  EXPECT_TRUE(doc->m_options.sender.IsEmpty());
  std::vector<std::string> names;
  platform::RealEnv().ReadDir(OptionFolder(), &names);
  EXPECT_TRUE(names.empty()) << "a cancelled sheet writes nothing";

  ui.backupSheetAnswer = kIdOk;
  ASSERT_TRUE(doc->OnCmdMsg(kCmdBackupOptions));
  // The caption is recorded for the cancelled sheet as well, hence two entries.
  EXPECT_EQ(ui.sheetCaptions, (std::vector<UINT>{155, 155}));
  EXPECT_EQ(doc->m_options.sender, CString(u"sheet@example.org"));
  EXPECT_EQ(ReadIndependently("record", BackupFile())["sender"], "sheet@example.org");

  // A confirmed migration sheet has two destinations: the settings go to the document's
  // m_migration, while the action goes into the migration option file.
  ui.migrationSheetEdit = [](MigrationOptionChoice& c) {
    c.settings.mode = 1;
    c.action = 0;
  };
  doc->ShowMigrationOptionsSheet();
  EXPECT_EQ(ui.sheetCaptions.back(), 472u);
  EXPECT_EQ(doc->m_migration.mode, 1u);
  EXPECT_EQ(ReadIndependently("record", OptionFolder() + "/MigrateOption.BOF")["migrationAction"], "0");
}

// ------------------------------------------------------------ FTP sites

class FtpSiteFileTest : public OptionFileTest {
 protected:
  // The user name and port 21 are the same for each site made here, so tests compare server,
  // password and name.
  static std::unique_ptr<CFtpSiteNode> Site(const char16_t* server, const char16_t* password, const char16_t* name) {
    auto site = std::make_unique<CFtpSiteNode>(CString(server), CString(u"anna"), CString(password), 21);
    site->SetName(CString(name));
    return site;
  }
  static void PutString(std::string& out, const std::u16string& s) { WriteFileString(out, CString(s)); }
  // Writes a number as four bytes, low byte first. Together with PutString it lets a test lay out
  // a site file by hand, without SaveFtpSites.
  static void PutU32(std::string& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
};

// Runs `body` in a child process and hands back what it returned; false
// when it had not finished within `seconds` (the child is then killed), so
// that a read that waits or never ends fails the test instead of holding it.
bool RunBounded(const std::function<std::string()>& body, int seconds, std::string& out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  // The child works on a copy of the test's memory. Messages and documents changed in the body are
  // invisible to the parent, so the body has to return as text whatever the test wants to check.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // The text goes through the pipe, and the child then leaves with _exit, so it runs neither the
    // rest of the test nor the exit handlers it inherited.
    const std::string text = body();
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  out.clear();
  // One deadline covers the whole run. The time left is worked out again in each round, so a child
  // that sends a little now and then cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ended = false;
  // The parent drains the pipe while the child writes, so a long text cannot block the child on a
  // full pipe. The end is seen because the parent has closed its own writing end; otherwise read
  // would wait on after the child is gone.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    // A timeout and an interrupted wait are treated alike: both go back to the check of the time
    // left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // The kill has to come before waitpid, which would otherwise wait for as long as the child
  // hangs.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The end of the pipe is not enough, because a crash closes it too. A child ended by a signal
  // fails WIFEXITED, and one that exits with an error fails the status check.
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What is not a regular file in the option file's place (a FIFO, a link to
// /dev/zero, a folder) or is beyond the job file limit is refused at once:
// the defaults stay, one error names the path and what it is, and the
// thing itself is left alone. The FTP site file beside it is read the same
// way: its sites stay as they were.
TEST_F(FtpSiteFileTest, WhatIsNotARegularFileIsRefusedAtOnceAndNamed) {
  const BackupOptions defaults = MakeDocument()->m_options;  // no file yet
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* words;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "is a character device, not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); },
       "is a folder, not a regular file"},
      {"beyond the limit",
       [](const std::string& p) {
         WriteWholeFile(p, "x");
         // The size is one byte over the limit, so the check is tested right at its edge.
         ASSERT_EQ(::truncate(p.c_str(), jobdef::kMaxJobFileBytes + 1), 0);  // sparse: no disk used
       },
       "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. For a symbolic link this removes the link and not its
    // target, so /dev/zero is untouched.
    std::filesystem::remove_all(BackupFile());
    std::filesystem::remove_all(SiteFile());
    c.make(BackupFile());
    c.make(SiteFile());
    std::string report;
    // Opening a FIFO for reading normally waits for a writer, and reading /dev/zero does not come
    // to an end. The load therefore runs in the child with a limit of 10 seconds.
    const bool finished = RunBounded(
        [&] {
          auto doc = MakeDocument();  // its own load is refused as well
          // The document's own load has already reported the same thing. Clearing the messages
          // leaves exactly the one error of the explicit load below.
          ui.messages.clear();
          // The changed value makes the comparison with the defaults meaningful: a load that
          // refused the file but left the options alone would report "changed".
          doc->m_options.compression = 0;
          doc->LoadOptionsOrDefaults();
          std::string result = doc->m_options == defaults ? "defaults\n" : "changed\n";
          for (const auto& m : ui.messages) result += std::to_string(m.style) + " " + Utf8(m.text) + "\n";
          FtpSiteList sites;
          // A site already in the list shows whether a refused file empties it. The report then
          // ends in "sites 1 Kept".
          sites.push_back(Site(u"kept.example", u"", u"Kept"));
          LoadFtpSites(sites);
          result += "sites " + std::to_string(sites.size()) + (sites.size() == 1 ? " " + Utf8(sites[0]->Name()) : "");
          return result;
        },
        10, report);
    ASSERT_TRUE(finished) << "the load did not end within 10 s; it said: " << report;
    // The defaults, then one error line, then the site list untouched.
    std::istringstream lines(report);
    std::string kept, message, sites, extra;
    std::getline(lines, kept);
    std::getline(lines, message);
    std::getline(lines, sites);
    EXPECT_EQ(kept, "defaults") << report;
    // Searching backwards from position 0 can match just at the start of the line, so the result 0
    // means that the message begins with this style, path and reason.
    EXPECT_EQ(message.rfind(std::to_string(kMbIconError) + " The backup option file " + BackupFile() + " " + c.words, 0),
              0u)
        << report;
    EXPECT_NE(message.find(". The default options are used."), std::string::npos) << report;
    EXPECT_EQ(sites, "sites 1 Kept") << report;
    EXPECT_FALSE(std::getline(lines, extra)) << report;
    // The thing in the file's place is left as it was.
    std::error_code error;
    // Looks at the entry itself without following a link, so for /dev/zero it is the link that
    // must still be there.
    EXPECT_TRUE(std::filesystem::symlink_status(BackupFile(), error).type() != std::filesystem::file_type::not_found);
  }
  std::filesystem::remove_all(BackupFile());
  std::filesystem::remove_all(SiteFile());
}

TEST_F(FtpSiteFileTest, ZeroSitesGiveAFourByteFileAndNamesTakeTheirUnits) {
  FtpSiteList sites;
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  // An empty list is still written, as a count of zero in four bytes, so it differs from having no
  // file.
  EXPECT_EQ(ReadWholeFile(SiteFile()), std::string(4, '\0'));

  sites.push_back(Site(u"ftp.example", u"", u"0123456789"));
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  Fields f = ReadIndependently("ftp", SiteFile());
  EXPECT_EQ(f["count"], "1");
  EXPECT_EQ(f["sites.0.name"], "0123456789");
  // A string is stored as a four-byte unit count and its UTF-16 units without a terminator: ten
  // digits give 4 + 20 = 24 bytes.
  EXPECT_EQ(f["sites.0.nameBytes"], "24");
  EXPECT_EQ(f["sites.0.password"], "") << "an empty password stays empty";
  EXPECT_EQ(f["trailing"], "0");
}

TEST_F(FtpSiteFileTest, PasswordsAreStoredProtectedAndReadBack) {
  FtpSiteList sites;
  sites.push_back(Site(u"one.example", u"first-secret", u"One"));
  sites.push_back(Site(u"two.example", u"second-secret", u"Two"));
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  const std::string bytes = ReadWholeFile(SiteFile());
  // The searched word is part of both passwords, so one search covers the two sites.
  EXPECT_EQ(bytes.find(keepline::testing::Utf16LeFromAscii("secret")), std::string::npos);
  Fields f = ReadIndependently("ftp", SiteFile());
  // The marker at the start of the stored text is what tells a protected password from an old
  // clear one; the match must be at position 0.
  EXPECT_EQ(f["sites.0.password"].rfind(Utf8(CString(kProtectedPasswordPrefix)), 0), 0u);
  EXPECT_EQ(f["sites.1.server"], "two.example");

  FtpSiteList loaded;
  LoadFtpSites(loaded);
  ASSERT_EQ(loaded.size(), 2u);
  CString server, user, password;
  DWORD port = 0;
  // GetConnection fills its four arguments. The password comes back in its clear form here, so a
  // caller does not deal with the stored one.
  loaded[1]->GetConnection(server, port, user, password);
  EXPECT_EQ(server, CString(u"two.example"));
  EXPECT_EQ(password, CString(u"second-secret"));
  EXPECT_EQ(port, 21u);
  EXPECT_EQ(loaded[1]->Name(), CString(u"Two"));
  EXPECT_EQ(loaded[1]->GetKind(), 0x30000u);
}

TEST_F(FtpSiteFileTest, ALegacyClearPasswordIsProtectedAtTheNextSave) {
  std::string legacy;
  // The file is laid out by hand: the number of sites, then server, port, user, password and name
  // for the site. The password has no marker, so it is taken as clear text.
  PutU32(legacy, 1);
  PutString(legacy, u"old.example");
  PutU32(legacy, 990);
  PutString(legacy, u"bob");
  PutString(legacy, u"clear-secret");
  PutString(legacy, u"Old");
  // Nothing has been saved in this test, so the folder has to be made before a file can be put
  // there.
  std::filesystem::create_directories(OptionFolder());
  WriteWholeFile(SiteFile(), legacy);

  FtpSiteList sites;
  LoadFtpSites(sites);
  ASSERT_EQ(sites.size(), 1u);
  CString server, user, password;
  DWORD port = 0;
  sites[0]->GetConnection(server, port, user, password);
  EXPECT_EQ(password, CString(u"clear-secret"));
  EXPECT_EQ(port, 990u);
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  const std::string saved = ReadWholeFile(SiteFile());
  EXPECT_EQ(saved.find(keepline::testing::Utf16LeFromAscii("clear-secret")), std::string::npos);
  // A second load proves that the converted password can still be opened and was not just removed
  // from the file.
  FtpSiteList again;
  LoadFtpSites(again);
  ASSERT_EQ(again.size(), 1u);
  again[0]->GetConnection(server, port, user, password);
  EXPECT_EQ(password, CString(u"clear-secret"));
}

TEST_F(FtpSiteFileTest, APasswordOfAnotherKeyLoadsEmptyAndIsWrittenBackUnchanged) {
  FtpSiteList sites;
  sites.push_back(Site(u"one.example", u"first-secret", u"One"));
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  // Kept in its stored form, because the clear form can no longer be had once the key is replaced
  // below.
  const std::string stored = ReadIndependently("ftp", SiteFile())["sites.0.password"];
  // Another key: the user's key file is replaced.
  WriteWholeFile(platform::DataProtectionKeyPath(), std::string(32, 'k'));

  // The new key has the right length of 32 bytes but a different content. New passwords can
  // therefore be sealed with it, while the first site's cannot be opened.
  FtpSiteList loaded;
  LoadFtpSites(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  CString server, user, password;
  DWORD port = 0;
  loaded[0]->GetConnection(server, port, user, password);
  EXPECT_TRUE(password.IsEmpty());
  // The added site forces a real change of the file. The unreadable password has to travel through
  // it as stored text, side by side with one sealed under the new key.
  loaded.push_back(Site(u"new.example", u"new-secret", u"New"));
  ASSERT_TRUE(SaveFtpSites(loaded, &ui));
  Fields f = ReadIndependently("ftp", SiteFile());
  EXPECT_EQ(f["sites.0.password"], stored) << "a save never destroys a password it could not read";
  EXPECT_NE(f["sites.1.password"], stored);

  // A password typed anew replaces the unreadable one.
  loaded[0]->SetPassword(CString(u"typed-again"));
  // SetPassword has to drop the retained stored text as well; if the save still preferred it, the
  // typed password would be lost.
  ASSERT_TRUE(SaveFtpSites(loaded, &ui));
  FtpSiteList reread;
  LoadFtpSites(reread);
  reread[0]->GetConnection(server, port, user, password);
  EXPECT_EQ(password, CString(u"typed-again"));
}

TEST_F(FtpSiteFileTest, ACutFileKeepsItsCompleteSitesAndCountsSizeNothing) {
  FtpSiteList sites;
  sites.push_back(Site(u"one.example", u"a", u"One"));
  sites.push_back(Site(u"two.example", u"b", u"Two"));
  sites.push_back(Site(u"three.example", u"c", u"Three"));
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  const std::string whole = ReadWholeFile(SiteFile());

  FtpSiteList loaded;
  loaded.push_back(Site(u"kept.example", u"", u"Kept"));
  // Three bytes are too few for the count of four. The list is then left as it was, whereas a
  // readable count replaces it, as the next step shows.
  WriteWholeFile(SiteFile(), whole.substr(0, 3));
  LoadFtpSites(loaded);
  ASSERT_EQ(loaded.size(), 1u) << "no count: nothing changes";
  EXPECT_EQ(loaded[0]->Name(), CString(u"Kept"));

  // The five missing bytes belong to the name of the third site, the last thing in the file. This
  // site is dropped whole instead of appearing with half a name, and the earlier one called Kept
  // gives way to the two that were read.
  WriteWholeFile(SiteFile(), whole.substr(0, whole.size() - 5));
  LoadFtpSites(loaded);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1]->Name(), CString(u"Two"));

  std::string lying = whole;
  // The count now claims 0xFFFFFFFF sites. Reading goes on until the data ends and gives the three
  // real ones, so the count serves as an upper bound and not as a size to reserve.
  lying[0] = lying[1] = lying[2] = lying[3] = static_cast<char>(0xFF);
  WriteWholeFile(SiteFile(), lying);
  LoadFtpSites(loaded);
  EXPECT_EQ(loaded.size(), 3u);

  // A string count beyond the file ends the reading at that site.
  std::string longString;
  PutU32(longString, 1);
  // The first string claims 0x7FFFFFFF units, which is 0xFFFFFFFE bytes; adding the four bytes of
  // the count in 32 bits would wrap to 2 and pass a careless length check. No site is complete, so
  // the list ends up empty.
  PutU32(longString, 0x7FFFFFFF);
  WriteWholeFile(SiteFile(), longString);
  LoadFtpSites(loaded);
  EXPECT_TRUE(loaded.empty());
}

TEST_F(FtpSiteFileTest, WithoutAUsableKeyNothingIsWrittenInClear) {
  FtpSiteList sites;
  sites.push_back(Site(u"one.example", u"first-secret", u"One"));
  ASSERT_TRUE(SaveFtpSites(sites, &ui));
  const std::string before = ReadWholeFile(SiteFile());
  // A damaged key file (not 32 bytes): nothing can be sealed.
  WriteWholeFile(platform::DataProtectionKeyPath(), "short");
  // The first site would need sealing again as well. The save fails as a whole, so the file keeps
  // its old bytes and does not receive a part of the list.
  sites.push_back(Site(u"two.example", u"second-secret", u"Two"));
  ui.messages.clear();
  EXPECT_FALSE(SaveFtpSites(sites, &ui));
  EXPECT_EQ(ReadWholeFile(SiteFile()), before);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].style, kMbIconError);
  // A site without a password needs no key and is saved.
  FtpSiteList open;
  // The damaged key file is still in place here, so success means that the key is needed only when
  // there is a password to seal.
  open.push_back(Site(u"anon.example", u"", u"Anonymous"));
  EXPECT_TRUE(SaveFtpSites(open, &ui));
}

TEST_F(FtpSiteFileTest, ReadFileStringNeedsTheCountAndEveryUnit) {
  std::string data;
  WriteFileString(data, CString(u"abc"));
  CString text(u"before");
  size_t pos = 0;
  // The result is 1 for a complete string, and the position then stands behind it, at 4 + 6 = 10
  // bytes for abc. That is where the next field would be read.
  EXPECT_EQ(ReadFileString(data, &pos, text), 1);
  EXPECT_EQ(text, CString(u"abc"));
  EXPECT_EQ(pos, data.size());
  pos = 0;
  // Nine bytes leave the last unit one byte short. The result is 0 and the text is emptied, so a
  // caller does not go on with the previous value.
  EXPECT_EQ(ReadFileString(std::string_view(data).substr(0, 9), &pos, text), 0);
  EXPECT_TRUE(text.IsEmpty());
  pos = 0;
  // Three bytes do not even hold the count, which is refused in the same way.
  EXPECT_EQ(ReadFileString(std::string_view(data).substr(0, 3), &pos, text), 0);
}

}  // namespace
}  // namespace jobdoc_test
