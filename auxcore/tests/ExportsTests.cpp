// The real libAuxcore.so, loaded by its absolute path as its callers load
// it, with every export called over sets that the set-format layer writes
// in a private machine root: catalogs listed and freed, passwords, times and
// versions, files that are no set, the frame of the job entries, and the
// library's dynamic symbol table.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "auxcore/backup/tests/SetReaderSupport.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "common/DataFolder.h"
#include "platform/core/FileTime.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::TempMachineRoot;
using setreader_test::SetBuilder;

namespace {

// Compared as a set with the library's dynamic symbols in the last test, so a new or removed
// export must be changed here too. The order doesn't matter, but the spelling does, including
// "VirifyV4Password", because the names are also looked up with dlsym.
const std::vector<std::string> kExports = {
    "StartLocalBackup",   "StartBackupToCD",      "StartLocalRestore",  "StartRemoteBackup",
    "StartRemoteRestore", "SendMessageDLL",       "GetJobState",        "ExportGetCatalog",
    "ExportGetCatalogEx", "ExportGetCatalogV4",   "DelCatalog",         "ExportGetAccumulateRestore",
    "GetFilePassword",    "GetBackupDateAndTime", "GetBackupFileVersion", "CompareFile",
    "VirifyV4Password",   "MakeFileList",         "GetFileList"};

// One machine root and one load of the library for the whole program: the
// library keeps its own copy of the path tables, read once.
struct Library {
  TempMachineRoot root;
  void* handle = nullptr;

  // The path table must be on disk before the library is loaded and used, or it could read its one
  // copy without the test drives. A failed load leaves `handle` null, which SetUp reports.
  Library() {
    // V: holds the data folder, so that the job entries find their job files.
    root.WritePlatformIni("[drives]\nC=c\nV=var/lib\n");
    fs::create_directories(root.OnC("sets"));
    handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }

  // Gives null for a name that isn't exported. The cast is unchecked, so `Fn` must match the
  // export's real signature.
  template <typename Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(handle, name));
  }
};

Library& Lib() {
  static Library library;
  return library;
}

// Looks up the catalog exports before each test and gives each test a folder of its own under
// C:\sets, so equal file names such as s.QBF in two tests don't meet.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // pointer.
    ASSERT_NE(nullptr, Lib().handle) << dlerror();
    m_getCatalog = Lib().Get<ExportGetCatalogFn>("ExportGetCatalog");
    m_getCatalogEx = Lib().Get<ExportGetCatalogExFn>("ExportGetCatalogEx");
    m_getCatalogV4 = Lib().Get<ExportGetCatalogV4Fn>("ExportGetCatalogV4");
    m_delCatalog = Lib().Get<DelCatalogFn>("DelCatalog");
    m_accumulate = Lib().Get<ExportGetAccumulateRestoreFn>("ExportGetAccumulateRestore");
    m_password = Lib().Get<GetFilePasswordFn>("GetFilePassword");
    m_date = Lib().Get<GetBackupDateAndTimeFn>("GetBackupDateAndTime");
    m_version = Lib().Get<GetBackupFileVersionFn>("GetBackupFileVersion");
    m_makeFileList = Lib().Get<MakeFileListFn>("MakeFileList");
    ASSERT_TRUE(m_getCatalog && m_getCatalogEx && m_getCatalogV4 && m_delCatalog && m_accumulate && m_password &&
                m_date && m_version && m_makeFileList);
    // The test's name doubles as its folder name; renaming a test moves its files.
    m_folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(Lib().root.OnC("sets/" + m_folder));
  }

  // "C:\sets\<test>\<name>" and the Linux file behind it.
  CString Win(const std::string& name) const { return CString(("C:\\sets\\" + m_folder + "\\" + name).c_str()); }
  std::string Linux(const std::string& name) const { return Lib().root.OnC("sets/" + m_folder + "/" + name); }
  void WriteBytes(const std::string& name, const std::vector<BYTE>& bytes) const {
    keepline::testing::WriteWholeFile(Linux(name), std::string(bytes.begin(), bytes.end()));
  }

  // A one-volume set: a computer, two folders and three files.
  void WriteSet(const std::string& name, const CString& password = CString(), const CString& fileName = u"a.txt") {
    // The ASSERT checks below leave only this helper, not the calling test, so a set that can't be
    // written also shows up as later failures in the test.
    SetWriterOptions options;
    options.label = u"Daily";
    options.password = password;
    // The encryption kind is set only along with a password; without one the set stays
    // unencrypted.
    if (!password.IsEmpty()) options.encryptionKind = options.encryptionCopy = kEncryptionAes256;
    SetBuilder set(Win(name), options);
    ASSERT_TRUE(set.ok());
    set.Computer(u"PC01;10.1.2.3");
    set.Folder(u"C:\\data");
    set.File(fileName, 5);
    set.File(u"b.bin", 7);
    set.Folder(u"C:\\other");
    set.File(u"c.txt", 11);
    ASSERT_TRUE(set.Complete());
  }

  // The names go in as given and are not checked against the disk, so tests can name volumes that
  // have moved.
  void WriteDescriptor(const std::string& name, DWORD minorType, std::vector<CString> own,
                       std::vector<CString> chain = {}) const {
    SetDescriptor d;
    d.minorType = minorType;
    d.ownNames = std::move(own);
    d.chainNames = std::move(chain);
    WriteBytes(name, EncodeSetDescriptor(d));
  }

  // Holds copies, so the result can still be compared after DelCatalog has freed the entries.
  struct Listed {
    std::u16string name;
    DWORD kind;
  };
  static std::vector<Listed> List(const CCatalogEntryList* list) {
    std::vector<Listed> out;
    for (const CCatalogEntry* e : *list) out.push_back({e->GetName().str(), e->GetKind()});
    return out;
  }
  // Keeps the list's order and its duplicates; the chain test depends on both.
  static std::vector<std::u16string> FileNames(const CCatalogEntryList* list) {
    std::vector<std::u16string> out;
    for (const CCatalogEntry* e : *list)
      if (e->GetKind() == kEntryKindFile) out.push_back(e->GetName().str());
    return out;
  }

  ExportGetCatalogFn m_getCatalog = nullptr;
  ExportGetCatalogExFn m_getCatalogEx = nullptr;
  ExportGetCatalogV4Fn m_getCatalogV4 = nullptr;
  DelCatalogFn m_delCatalog = nullptr;
  ExportGetAccumulateRestoreFn m_accumulate = nullptr;
  GetFilePasswordFn m_password = nullptr;
  GetBackupDateAndTimeFn m_date = nullptr;
  GetBackupFileVersionFn m_version = nullptr;
  MakeFileListFn m_makeFileList = nullptr;
  std::string m_folder;
};

// Walks the whole life of a catalog: the list is read and the accumulate flag asked while the
// engine lives, then DelCatalog frees both and sets both of the caller's pointers to null.
TEST_F(ExportsTest, TheCatalogOfAVolumeIsListedAndFreed) {
  WriteSet("s.QBF");
  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  ASSERT_EQ(0, m_getCatalog(&list, Win("s.QBF").GetString(), &engine));
  ASSERT_NE(nullptr, list);
  ASSERT_NE(nullptr, engine);

  const std::vector<Listed> listed = List(list);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(kEntryKindComputer, listed.front().kind);
  EXPECT_EQ((std::vector<std::u16string>{u"a.txt", u"b.bin", u"c.txt"}), FileNames(list));
  EXPECT_EQ(0, m_accumulate(&engine));

  EXPECT_EQ(0, m_delCatalog(&list, &engine));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(nullptr, engine);
}

TEST_F(ExportsTest, AnIncrementalDescriptorListsItsWholeChainAndSetsTheAccumulateFlag) {
  WriteSet("x.QBF");
  WriteSet("x.1.QBF", CString(), u"changed.txt");
  WriteDescriptor("x.QBS", kMinorTypeFull, {Win("x.QBF")});
  WriteDescriptor("x.1.QBS", kMinorTypeIncremental, {Win("x.1.QBF")}, {Win("x.QBF"), Win("x.1.QBF")});

  struct Case {
    std::string descriptor;
    int accumulate;
    std::vector<std::u16string> files;
  };
  // The incremental case expects b.bin and c.txt twice, because both volumes contain them: the
  // listing joins the volumes in chain order and doesn't merge equal names. Only a.txt and
  // changed.txt differ between the two sets.
  for (const Case& c : {Case{"x.QBS", 0, {u"a.txt", u"b.bin", u"c.txt"}},
                        Case{"x.1.QBS", 1, {u"a.txt", u"b.bin", u"c.txt", u"changed.txt", u"b.bin", u"c.txt"}}}) {
    SCOPED_TRACE(c.descriptor);
    CCatalogEntryList* list = nullptr;
    CBackupSetEngine* engine = nullptr;
    ASSERT_EQ(0, m_getCatalog(&list, Win(c.descriptor).GetString(), &engine));
    EXPECT_EQ(c.files, FileNames(list));
    EXPECT_EQ(c.accumulate, m_accumulate(&engine));
    EXPECT_EQ(0, m_delCatalog(&list, &engine));
  }
}

TEST_F(ExportsTest, TheVolumeListOfASetComesFromItsDescriptor) {
  WriteSet("x.QBF");
  WriteSet("x.1.QBF");
  // A name of a set that moved: its last component is found beside the descriptor.
  WriteDescriptor("x.1.QBS", kMinorTypeIncremental, {u"\\elsewhere\\x.1.QBF"},
                  {Win("x.QBF"), u"\\elsewhere\\x.1.QBF"});

  // The leftover entry shows that the call replaces the list's contents instead of adding to them.
  std::list<CString> names = {u"stale"};
  ASSERT_EQ(0, m_getCatalogEx(&names, Win("x.1.QBS").GetString()));
  EXPECT_EQ((std::list<CString>{Win("x.QBF"), Win("x.1.QBF")}), names);

  // Asked about a volume rather than a descriptor, the export answers with that volume alone,
  // although x.1.QBF lies beside it.
  ASSERT_EQ(0, m_getCatalogEx(&names, Win("x.QBF").GetString()));
  EXPECT_EQ(std::list<CString>{Win("x.QBF")}, names);

  // On failure the list is emptied too, so the two names from the call before must not remain.
  EXPECT_EQ(static_cast<int>(ERROR_FILE_NOT_FOUND), m_getCatalogEx(&names, Win("none.QBS").GetString()));
  EXPECT_TRUE(names.empty());
}

// A missing descriptor and a damaged one give different codes, 1130 and -1, and in neither case
// may an engine be handed out. The check on the disk guards against an open mode that would create
// the missing file.
TEST_F(ExportsTest, AMissingOrDamagedDescriptorIsRefusedAndNotCreated) {
  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  EXPECT_EQ(1130, m_getCatalog(&list, Win("none.QBS").GetString(), &engine));
  EXPECT_FALSE(fs::exists(Linux("none.QBS")));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(nullptr, engine);

  // A count that promises more names than the file holds.
  std::vector<BYTE> damaged = EncodeSetDescriptor(SetDescriptor{});
  // The default descriptor has no names, so a count of 9 points past the end of the file.
  damaged[24] = 9;
  WriteBytes("damaged.QBS", damaged);
  EXPECT_EQ(-1, m_getCatalog(&list, Win("damaged.QBS").GetString(), &engine));
  EXPECT_EQ(nullptr, engine);
  // The constant counts bytes, and a char16_t takes two, hence the division.
  char16_t buffer[kFilePasswordBufferBytes / 2];
  DWORD length = 50;
  EXPECT_EQ(-1, m_password(Win("damaged.QBS").GetString(), buffer, &length));
}

TEST_F(ExportsTest, AFileThatIsNoSetIsRefusedByEveryReader) {
  // The size is large enough to hold more than a few header bytes, and the repeated value gives no
  // valid block, so each reader has to refuse by its own checks.
  WriteBytes("junk.QBF", std::vector<BYTE>(4096, 0x5A));
  const CString junk = Win("junk.QBF");

  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  EXPECT_EQ(1132, m_getCatalog(&list, junk.GetString(), &engine));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(nullptr, engine);
  EXPECT_EQ(8106, m_makeFileList(nullptr, junk.GetString()));
  // The version export has no error code of its own here: 0 is its answer for a file that isn't a
  // set.
  EXPECT_EQ(0, m_version(junk.GetString()));
  char16_t buffer[kFilePasswordBufferBytes / 2];
  DWORD length = 50;
  EXPECT_EQ(-1, m_password(junk.GetString(), buffer, &length));
  FILETIME time{1, 1};
  EXPECT_EQ(-1, m_date(junk.GetString(), &time));
}

TEST_F(ExportsTest, AVersionFourVolumeListsNothingHereAndGoesToTheVersionFourReader) {
  // Builds a version-5 volume by hand and then changes its version byte, since the trailer builder
  // is the current format's.
  TrailerContent content;
  content.volumePath = Win("old.QBF");
  std::vector<BYTE> bytes(64, 0);
  std::vector<BYTE> trailer;
  ASSERT_TRUE(BuildTrailer(content, bytes.size(), &trailer));
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  // The trailer begins right after the 64 data bytes, so the byte patched is at 64 plus the offset
  // of `version` in the block.
  bytes[bytes.size() - trailer.size() + offsetof(SsetBlock, version)] = 4;
  WriteBytes("old.QBF", bytes);
  const CString old = Win("old.QBF");

  EXPECT_EQ(4, m_version(old.GetString()));
  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  ASSERT_EQ(0, m_getCatalog(&list, old.GetString(), &engine));
  // The call succeeds with a list that exists but has no entries, which differs from the refusals,
  // where the list stays null.
  EXPECT_TRUE(list->IsEmpty());
  EXPECT_EQ(0, m_delCatalog(&list, &engine));

  // The version-4 reader takes its own records there: whatever they hold,
  // the list is handed out, starts with the computer entry, and no engine.
  engine = reinterpret_cast<CBackupSetEngine*>(&bytes);
  // `engine` holds a bogus pointer on entry, so the null found afterwards must have been written
  // by the call. The return code is left unchecked because the records behind the patched version
  // byte aren't real version-4 ones.
  m_getCatalogV4(&list, old.GetString(), &engine);
  EXPECT_EQ(nullptr, engine);
  ASSERT_NE(nullptr, list);
  ASSERT_GE(list->GetCount(), 1u);
  EXPECT_EQ(kEntryKindComputer, list->GetHead()->GetKind());
  EXPECT_EQ(0, m_delCatalog(&list, &engine));
  // With no engine, DelCatalog empties the list but leaves the list object and the caller's
  // pointer, so the test deletes it itself. When an engine came with the list, both pointers are
  // set to null.
  ASSERT_NE(nullptr, list);
  EXPECT_TRUE(list->IsEmpty());
  delete list;

  // There is nowhere to put the result, so the call is refused.
  EXPECT_EQ(-1, m_getCatalogV4(nullptr, old.GetString(), &engine));
  auto verify = Lib().Get<VirifyV4PasswordFn>("VirifyV4Password");
  ASSERT_NE(nullptr, verify);
  EXPECT_NE(0, verify(u"0123456789ABCDEF", u"secret"));
}

// A protected version-4 set: its password text (the digest text of the
// password, behind the set's two name strings) is handed out as stored, and
// the version-4 check matches the right password against it.
TEST_F(ExportsTest, AVersionFourSetHandsOutItsPasswordTextNotItsNames) {
  // 64 characters, which with the closing zero make the 65 bytes expected below.
  const std::string digest = "2BB55716C50F5EA36B72593E691495A358154FF7F9628F40D2967FAF59F99F55";  // "secret"
  auto verify = Lib().Get<VirifyV4PasswordFn>("VirifyV4Password");
  ASSERT_NE(nullptr, verify);
  // The last case makes the name strings long, so that a reader taking the wrong string would
  // return something of a plausible length and be caught by the text comparison.
  struct Case {
    std::string name;
    bool hasPassword;
    std::string string1, string2;
  } cases[] = {
      {"v4plain.qbf", false, "E:\\", "older set"},
      {"v4secret.qbf", true, "E:\\", "older set"},
      {"v4long.qbf", true, std::string(40, 'L'), std::string(24, 'N')},  // strings of 65 bytes, as long as the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v4test::Volume v;
    v.string1 = c.string1;
    v.string2 = c.string2;
    v.hasPassword = c.hasPassword;
    v.password = digest;
    v4test::File f;
    f.name = "E:\\a.txt";
    f.stored = {'h', 'i'};
    f.fileSize = 2;
    v.files = {f};
    WriteBytes(c.name, v.Build());
    const int version = m_version(Win(c.name).GetString());
    // Any version from 1 to 4 will do. The ASSERT stops here because the password checks below
    // hold only for the old format.
    ASSERT_TRUE(version >= 1 && version < 5) << version;
    // Prefilled with a marker, so bytes the call didn't write can't pass for a terminator.
    std::vector<char16_t> buffer(kFilePasswordBufferBytes / 2, u'#');
    DWORD length = 50;
    const int rc = m_password(Win(c.name).GetString(), buffer.data(), &length);
    if (!c.hasPassword) {
      EXPECT_EQ(0, rc);
      // `length` starts at 50, so the 0 shows that the call wrote it.
      EXPECT_EQ(0u, length);
      continue;
    }
    ASSERT_EQ(65, rc);
    EXPECT_EQ(65u, length);
    // The version-4 text has one byte per character, unlike the UTF-16 text of newer sets, so the
    // buffer is read as bytes. The terminator is part of the 65.
    const std::string text(reinterpret_cast<const char*>(buffer.data()), 65);
    EXPECT_EQ(text, digest + std::string(1, '\0'));
    // The check takes UTF-16, so the 64 characters are widened one by one and the terminator is
    // left out.
    const CString stored(std::u16string(text.begin(), text.begin() + 64));
    EXPECT_EQ(0, verify(stored.GetString(), u"secret"));
    // Differs only in the case of the first letter: the match is case-sensitive.
    EXPECT_NE(0, verify(stored.GetString(), u"Secret"));
  }
}

TEST_F(ExportsTest, PasswordsAreHandedOutUpToTheCallersBuffer) {
  // 70 bytes make 24 groups of up to three, and each group becomes four characters: 24 * 4 = 96.
  const CString storedForm(std::u16string(96, u'Q'));  // base64 of the 70-byte scrambled form
  struct Case {
    std::string name;
    CString password;
    int result;  // also the byte count
  };
  // The result counts bytes with the closing zero: "abc" gives (3 + 1) * 2 = 8 and the 96
  // characters give (96 + 1) * 2 = 194. The 101 characters would need 204 bytes and are refused.
  const std::vector<Case> cases = {
      {"plain.QBF", CString(), 0},
      {"short.QBF", u"abc", 8},
      {"stored.QBF", storedForm, 194},
      {"long.QBF", CString(std::u16string(101, u'Z')), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSet(c.name, c.password);
    // A canary behind the caller's buffer shows that nothing is written past it.
    std::vector<char16_t> buffer(kFilePasswordBufferBytes / 2 + 8, u'#');
    // Not a limit on the result: the stored form is expected to return 194 bytes although `length`
    // starts at 50.
    DWORD length = 50;
    EXPECT_EQ(c.result, m_password(Win(c.name).GetString(), buffer.data(), &length));
    // On refusal `length` must be 0, not the size that would have been needed.
    EXPECT_EQ(c.result < 0 ? 0u : static_cast<DWORD>(c.result), length);
    for (size_t i = kFilePasswordBufferBytes / 2; i < buffer.size(); ++i) {
      ASSERT_EQ(u'#', buffer[i]);
    }
    if (c.result > 0) {
      // Building the string from the pointer stops at the first zero, so this also shows that the
      // text was terminated.
      EXPECT_EQ(c.password.str(), std::u16string(buffer.data()));
    }
  }

  // A descriptor answers with the password of its first own volume.
  WriteDescriptor("short.QBS", kMinorTypeFull, {Win("short.QBF"), Win("plain.QBF")});
  char16_t buffer[kFilePasswordBufferBytes / 2] = {};
  DWORD length = 50;
  // The second own volume has no password and would give 0, so 8 can only come from the first.
  EXPECT_EQ(8, m_password(Win("short.QBS").GetString(), buffer, &length));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(buffer));
}

TEST_F(ExportsTest, DateAndVersionOfASetAndOfItsDescriptor) {
  WriteSet("d.QBF");
  WriteDescriptor("d.QBS", kMinorTypeFull, {Win("d.QBF")});
  // The expected time comes from the clock helper of the set-building support, not from the system
  // clock, so the comparison can be exact.
  SYSTEMTIME clock = setreader_test::ClockTime();
  FILETIME expected{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(&clock, &expected));

  // The descriptor has to give the same answers as its volume: the same time, return value and
  // version.
  for (const char* name : {"d.QBF", "d.QBS"}) {
    SCOPED_TRACE(name);
    FILETIME time{};
    EXPECT_EQ(142, m_date(Win(name).GetString(), &time));
    EXPECT_EQ(expected.dwLowDateTime, time.dwLowDateTime);
    EXPECT_EQ(expected.dwHighDateTime, time.dwHighDateTime);
    EXPECT_EQ(5, m_version(Win(name).GetString()));
  }
}

// Covers the ownership rules of DelCatalog: a live engine is freed with or without its list, a
// null engine is no error, and a pointer that isn't a live engine is refused.
TEST_F(ExportsTest, DelCatalogFreesWhatWasHandedOutAndRefusesAnythingElse) {
  WriteSet("s.QBF");
  CCatalogEntryList* list = nullptr;
  CBackupSetEngine* engine = nullptr;
  ASSERT_EQ(0, m_getCatalog(&list, Win("s.QBF").GetString(), &engine));

  // Without the list the engine still goes, and its entries with it.
  CBackupSetEngine* stale = engine;
  CCatalogEntryList* noList = nullptr;
  EXPECT_EQ(0, m_delCatalog(&noList, &engine));
  EXPECT_EQ(nullptr, engine);

  // Freed or foreign engines are refused and left alone.
  EXPECT_EQ(-1, m_delCatalog(nullptr, &stale));
  // A freed pointer must get the neutral answer 0, which means the library has to recognise its
  // live engines without reading through the pointer.
  EXPECT_EQ(0, m_accumulate(&stale));
  // Readable memory that never was an engine, as opposed to the freed one above.
  int foreign = 0;
  auto* notAnEngine = reinterpret_cast<CBackupSetEngine*>(&foreign);
  EXPECT_EQ(-1, m_delCatalog(nullptr, &notAnEngine));
  EXPECT_EQ(0, m_accumulate(&notAnEngine));
  EXPECT_EQ(0, m_accumulate(nullptr));

  CBackupSetEngine* none = nullptr;
  // With neither list nor engine there is nothing to free, and that counts as success.
  EXPECT_EQ(0, m_delCatalog(nullptr, &none));
  EXPECT_EQ(-1, m_getCatalog(nullptr, Win("s.QBF").GetString(), &engine));
}

// Only m.QBF is named in the calls. The change from 0 to 8106 after a broken m.3.QBF appears shows
// that the numbered neighbours are really read.
TEST_F(ExportsTest, MakeFileListReadsTheNumberedVolumesBesideAVolume) {
  WriteSet("m.QBF");
  WriteSet("m.1.QBF");
  WriteSet("m.2.QBF");
  EXPECT_EQ(0, m_makeFileList(nullptr, Win("m.QBF").GetString()));
  WriteBytes("m.3.QBF", std::vector<BYTE>(300, 1));
  EXPECT_EQ(8106, m_makeFileList(nullptr, Win("m.QBF").GetString()));
  auto getFileList = Lib().Get<GetFileListFn>("GetFileList");
  ASSERT_NE(nullptr, getFileList);
  EXPECT_EQ(0, getFileList());
}

// Keeps a copy of the text, so the test doesn't depend on how long the callback's pointer stays
// valid.
struct CompareEvent {
  DWORD event;
  DWORD detail;
  std::u16string text;
};

// `context` must be the event vector given to CompareFile. The eight leading numbers are ignored,
// and a null text becomes an empty string, since a string can't be built from a null pointer.
int RecordCompareEvent(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD event, DWORD detail,
                       const char16_t* text, void* context) {
  static_cast<std::vector<CompareEvent>*>(context)->push_back({event, detail, text ? text : u""});
  return 0;
}

// The folder C:\nowhere has none of the set's files, so each event before the last must be a
// difference with detail 3 under that folder, and the run returns 3 as well.
TEST_F(ExportsTest, CompareReportsFilesMissingOnDiskAndEndsWithTheEndEvent) {
  WriteSet("c.QBF");
  auto compare = Lib().Get<CompareFileFn>("CompareFile");
  ASSERT_NE(nullptr, compare);
  std::vector<CompareEvent> events;
  // None of the set's files is on this disk: each selected one is reported
  // as not opened (detail 3), and the run's status says so.
  const int rc = compare(Win("c.QBF").GetString(), 0, u"C:\\data", u"C:\\nowhere", u"PC01", RecordCompareEvent, &events);
  EXPECT_EQ(3, rc);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(kCompareEventEnd, events.back().event);
  // Stops before the end event. Writing it as i + 1 < size also avoids the wrap-around that size -
  // 1 would give on an empty vector.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(kCompareEventDiffers, events[i].event);
    EXPECT_EQ(3u, events[i].detail);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, events[i].text.rfind(u"C:\\nowhere\\", 0));
  }

  events.clear();
  // A null set path or a null callback is refused before any event is sent, which the empty vector
  // confirms.
  EXPECT_EQ(-1, compare(nullptr, 0, u"", u"", u"", RecordCompareEvent, &events));
  EXPECT_EQ(-1, compare(Win("c.QBF").GetString(), 0, u"", u"", u"", nullptr, &events));
  EXPECT_TRUE(events.empty());
}

// With no service to reach, sending must fail with -1 and the state query must give 0.
TEST_F(ExportsTest, TheJobStateExportsAnswerAtOnceWithoutAService) {
  auto send = Lib().Get<SendMessageDLLFn>("SendMessageDLL");
  auto state = Lib().Get<GetJobStateFn>("GetJobState");
  ASSERT_TRUE(send && state);
  EXPECT_EQ(-1, send(7, 613));
  EXPECT_EQ(0, state(7));
}

// The calling thread's capability sets, read and written directly so that
// only this thread changes.
struct ThreadCaps {
  // A pid of 0 addresses the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface splits each 64-bit set into two 32-bit halves, so the kernel fills
  // two elements. CAP_DAC_READ_SEARCH is number 2, so its bit, 4, is in the first one.
  __user_cap_data_struct data[2]{};

  bool Read() { return syscall(SYS_capget, &header, data) == 0; }
  bool Write() { return syscall(SYS_capset, &header, data) == 0; }
  static constexpr unsigned kBit = 1u << CAP_DAC_READ_SEARCH;
  bool Effective() const { return data[0].effective & kBit; }
  bool Permitted() const { return data[0].permitted & kBit; }
};

// Runs each local job entry twice, once with the right merely permitted and once with it gone, and
// looks at the thread's capabilities and at the reports on disk. The remote entries are only
// expected to answer -1.
TEST_F(ExportsTest, TheJobEntriesCheckTheBackupRightAndAnswerThatTheirJobsCannotRun) {
  ThreadCaps caps;
  ASSERT_TRUE(caps.Read());
  // A thread can't raise a capability that isn't in its permitted set, so without it the first
  // half of the test couldn't succeed.
  if (!caps.Permitted()) GTEST_SKIP() << "the backup right is not held by this process";

  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl context;
  context.commandWord = &word;
  context.logLock = &lock;

  // Jobs that get as far as their reports once the check lets them run: a
  // backup job with no sources and a restore of a real set. The disc job is
  // not carried by this build, so only the raising of the right shows there.
  const auto data = platform::ToLinuxPath(GetAppDataFolder().str());
  ASSERT_TRUE(data.has_value());
  fs::create_directories(*data + "/Jobs");
  WriteSet("rights.QBF");
  // Writes a job that fits the entry under test; any kind other than "restore" gives a backup job
  // without sources.
  auto writeJob = [&](int id, const std::string& kind) {
    std::string xml = "<?xml version=\"1.0\"?>\n<job_def id=\"" + std::to_string(id) + "\" name=\"Rights\" ";
    if (kind == "restore") {
      xml += "major_type=\"restore\" minor_type=\"restore\" replace=\"0\" accumulative_restore=\"0\">\n"
             "<source><host name=\"PC01\" ip=\"10.1.2.3\"><filesystem><node path=\"C:\\data\"/></filesystem>"
             "</host></source>\n<destination host=\"\" ip=\"\"><path value=\"C:\\out\\\"/></destination>\n"
             "<backup_file path=\"" + platform::ToUtf8(Win("rights.QBF").str()) + "\"/>\n";
    } else {
      xml += "major_type=\"standard\" minor_type=\"completed_backup\">\n<source/>\n<destination/>\n";
    }
    xml += "<notification/>\n</job_def>\n";
    keepline::testing::WriteWholeFile(*data + "/Jobs/" + std::to_string(id) + ".bjf", xml);
  };
  // What a job that ran leaves in the reports folder.
  auto ran = [&](int id, const std::string& kind) {
    // A report file is the evidence that a job started, which doesn't depend on the entry's return
    // code. The name joins the job name "Rights" and the id, so it must stay in step with
    // writeJob.
    const std::string reports = *data + "/Reports/";
    if (kind == "restore") return fs::exists(reports + "Restore/Standard/Rights_" + std::to_string(id) + ".txt");
    return fs::exists(reports + "Backup/Standard/Rights_" + std::to_string(id) + "_report");
  };

  struct Entry {
    const char* name;
    bool local;
    const char* kind;  // the job it runs; empty: nothing to observe
    int withId, withoutId;
  };
  // The two runs of an entry use different ids, so a report left by the run with the right can't
  // be mistaken for one from the run without it.
  for (const Entry& e : {Entry{"StartLocalBackup", true, "backup", 21, 22}, Entry{"StartBackupToCD", true, "", 23, 24},
                         Entry{"StartLocalRestore", true, "restore", 25, 26},
                         Entry{"StartRemoteBackup", false, "", 0, 0}, Entry{"StartRemoteRestore", false, "", 0, 0}}) {
    SCOPED_TRACE(e.name);
    if (e.local) {
      // All three local entries are called through this one function type.
      auto start = Lib().Get<StartLocalBackupFn>(e.name);
      ASSERT_NE(nullptr, start);
      const std::string kind = e.kind;
      if (!kind.empty()) {
        writeJob(e.withId, kind);
        writeJob(e.withoutId, kind);
      }
      // Each run on a thread of its own, as the service's workers do.
      bool raised = false, stillWithout = false;
      // Written inside the threads and read only after join, so no lock is needed.
      int withoutRight = 0;
      std::thread([&] {
        // The right is permitted but not in force: the start-up check raises it.
        ThreadCaps t;
        t.Read();
        // Only this thread's effective set changes; the test's main thread keeps its own.
        t.data[0].effective &= ~ThreadCaps::kBit;
        t.Write();
        // The return value isn't checked: the raised right and the report decide this half.
        start(e.withId, &context);
        t.Read();
        raised = t.Effective();
      }).join();
      std::thread([&] {
        // Without the right the check fails and the job never starts.
        ThreadCaps t;
        t.Read();
        t.data[0].effective &= ~ThreadCaps::kBit;
        // Dropping a permitted capability can't be undone by the thread, which is why this run
        // needs a thread that ends afterwards.
        t.data[0].permitted &= ~ThreadCaps::kBit;
        t.Write();
        withoutRight = start(e.withoutId, &context);
        t.Read();
        // Shows that the failed check left the thread without the right in both sets.
        stillWithout = !t.Effective() && !t.Permitted();
      }).join();
      EXPECT_TRUE(raised);
      EXPECT_TRUE(stillWithout);
      EXPECT_EQ(-1, withoutRight);
      if (!kind.empty()) {
        EXPECT_TRUE(ran(e.withId, kind)) << "the job with the right did not run";
        EXPECT_FALSE(ran(e.withoutId, kind)) << "the job without the right ran";
      }
    } else {
      auto start = Lib().Get<StartRemoteBackupFn>(e.name);
      ASSERT_NE(nullptr, start);
      int socket = -1;
      EXPECT_EQ(-1, start(&socket, nullptr, &context));
    }
  }
}

TEST(AuxcoreLibrary, ExportsExactlyItsEntryPoints) {
  // Lists the dynamic symbols that the library itself defines; imported ones are left out by the
  // option.
  const keepline::testing::ProgramResult nm =
      keepline::testing::RunProgram({AUXCORE_NM, "-D", "--defined-only", AUXCORE_LIBRARY});
  ASSERT_EQ(0, nm.exitCode) << nm.output;
  std::set<std::string> defined;
  std::istringstream lines(nm.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line with fewer than three fields is skipped, so only complete symbol lines add a name.
    if (fields >> address >> type >> name) defined.insert(name);
  }
  // Equality works both ways: it fails on a missing export and equally on an internal symbol that
  // became visible.
  EXPECT_EQ(std::set<std::string>(kExports.begin(), kExports.end()), defined) << nm.output;
}

}  // namespace
