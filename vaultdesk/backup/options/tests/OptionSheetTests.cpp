// The backup options sheet and its general, security, filter, notification
// and smaller pages over the controls' fake: pages by job kind and the page
// rules, the option file through the document, each page's edge cases, and
// every option from its page through the job file to the engines' reader.
#include "vaultdesk/backup/options/FilterPage.h"
#include "vaultdesk/backup/options/GeneralPages.h"
#include "vaultdesk/backup/options/MiscPages.h"
#include "vaultdesk/backup/options/NotificationPage.h"
#include "vaultdesk/backup/options/OptionPatterns.h"
#include "vaultdesk/backup/options/SecurityPage.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "auxcore/backup/EngineJobSettings.h"
#include "jobdef/JobPassword.h"
#include "jobdef/document/OptionFiles.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "platform/core/Errors.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace vaultdesk::options {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;

CString W(const std::string& utf8) { return CString(platform::FromUtf8(utf8)); }
std::string U(const CString& s) { return platform::ToUtf8(s.str()); }
std::u16string U16(const CString& s) { return s.str(); }

// Gives -1 when the sheet does not show such a page. The search keeps the round-trip rows
// independent of page positions.
int IndexOf(CSheetBkOption& sheet, OptionPageKind kind) {
  for (int i = 0; i < sheet.PageCount(); ++i)
    if (sheet.KindOf(i) == kind) return i;
  return -1;
}

// ------------------------------------------------------------------ the sheet

TEST(OptionSheet, EachJobKindShowsItsPagesInOrder) {
  using K = OptionPageKind;
  // The order matters beyond this test: others select by number, such as 3 for the advanced page
  // of an image job or 0 for the general page of a file job. A kind of 0 gives a sheet without
  // pages.
  const std::map<DWORD, std::vector<K>> expected = {
      {kJobKindFileBackup, {K::General, K::Media, K::MyProfile, K::Filter, K::Security, K::Notification, K::StdMisc}},
      {kJobKindContinuous, {K::Shadow, K::ImgAdv}},
      {kJobKindImage, {K::ImgGeneral, K::Media, K::Security, K::ImgAdv}},
      {kJobKindMigration, {K::Migrate}},
      {0, {}}};
  // Different page classes may share a caption: the three first pages General, Shadow and
  // ImgGeneral use 390, and StdMisc and ImgAdv use 845.
  const std::map<K, UINT> captions = {{K::General, 390},  {K::Media, 393},        {K::MyProfile, 846},
                                      {K::Filter, 842},   {K::Security, 394},     {K::Notification, 848},
                                      {K::StdMisc, 845},  {K::Shadow, 390},       {K::ImgAdv, 845},
                                      {K::ImgGeneral, 390}, {K::Migrate, 844}};
  NullUiServices ui;
  for (const auto& [kind, pages] : expected) {
    CSheetBkOption sheet(BackupOptions{}, kind, ui);
    // ASSERT, not EXPECT, because the loop below indexes `pages` by the sheet's count.
    ASSERT_EQ(sheet.PageCount(), static_cast<int>(pages.size())) << "kind " << kind;
    for (int i = 0; i < sheet.PageCount(); ++i) {
      EXPECT_EQ(sheet.KindOf(i), pages[i]) << "kind " << kind << " page " << i;
      EXPECT_EQ(sheet.Page(i).CaptionId(), captions.at(pages[i])) << "kind " << kind << " page " << i;
    }
  }
  CSheetBkOption ftp(BackupOptions{}, kJobKindFileBackup, ui);
  // Replaces the file job's seven pages by the single server page, which none of the job kinds
  // above lists.
  ftp.ShowFtpPageOnly();
  ASSERT_EQ(ftp.PageCount(), 1);
  EXPECT_EQ(ftp.KindOf(0), K::FtpServer);
  EXPECT_EQ(ftp.Page(0).TemplateId(), 5823u);
}

// A page that records what the sheet asks of it.
class RecordingPage : public COptionPage {
 public:
  // The log is held by reference and shared between pages, so it shows the order of calls across
  // them. It must outlive every page.
  RecordingPage(OptionPageContext& c, std::string name, std::vector<std::string>& log)
      : COptionPage(1, 1, 1, c.options, c.ui), m_name(std::move(name)), m_log(log) {}
  void OnInitDialog(IOptionPageControls&) override { m_log.push_back("init " + m_name); }
  bool OnKillActive(IOptionPageControls&) override {
    // Written before the answer is given, so a refused attempt to leave is recorded too.
    m_log.push_back("kill " + m_name);
    return !refuse;
  }
  void OnApply(IOptionPageControls&) override { m_log.push_back("apply " + m_name); }
  // The test switches this to play a page whose input is not acceptable.
  bool refuse = false;

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

TEST(OptionSheet, PagesAreCreatedOnFirstSelectionAndApplyInSheetOrderAfterTheCurrentLetsGo) {
  NullUiServices ui;
  std::vector<std::string> log;
  // Plain pointers to pages that the sheet owns. They are usable while the sheet lives, and the
  // log and this map are declared first so that they outlast it.
  std::map<OptionPageKind, RecordingPage*> made;
  // This factory takes the place of the real page classes. Pages are named by the number of their
  // kind, so the log reads 9 for image general and 10 for advanced.
  CSheetBkOption sheet(BackupOptions{}, kJobKindImage, ui, {}, [&](OptionPageKind kind, OptionPageContext& c) {
    auto page = std::make_unique<RecordingPage>(c, std::to_string(static_cast<int>(kind)), log);
    made[kind] = page.get();
    return page;
  });
  FakeOptionPageControls a, b, c;
  ASSERT_TRUE(sheet.SelectPage(3, a));  // advanced
  ASSERT_TRUE(sheet.SelectPage(0, b));  // image general
  ASSERT_TRUE(sheet.SelectPage(3, a));  // again: not created twice
  made[OptionPageKind::ImgAdv]->refuse = true;
  // The current page is asked first. As it refuses, the sheet stays on page 3 and page 2 does not
  // become active.
  EXPECT_FALSE(sheet.SelectPage(2, c));
  EXPECT_EQ(sheet.ActivePage(), 3);
  // OK puts the same question to the current page and fails with it.
  EXPECT_FALSE(sheet.Ok());
  made[OptionPageKind::ImgAdv]->refuse = false;
  // Drops the entries of the selections and refusals so far, leaving just those of the successful
  // OK.
  log.clear();
  ASSERT_TRUE(sheet.Ok());
  // The current page lets go, then the created pages apply in sheet order;
  // the two pages never shown store nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"kill 10", "apply 9", "apply 10"}));
}

// The option file is written in the test's own home.
class OptionSheetFileTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    // The option file's path depends on HOME, so this must be in place before a document loads or
    // saves its options.
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
    m_out = Root().Under("out");
    fs::create_directories(m_out);
  }
  void TearDown() override {
    m_home.reset();
    MachineRootTest::TearDown();
  }
  // Lets a separate script take the binary file apart, so a mistake shared by the document's
  // writer and reader would not hide itself.
  std::map<std::string, std::string> ReadOptionFile() {
    const auto run = RunProgram({"/usr/bin/python3", OPTION_FILE_READER, "record", GetBackupOptionFilePath()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::map<std::string, std::string> fields;
    std::istringstream lines(run.output);
    // Splits at the first tab, so a value may contain further tabs; lines without one are ignored.
    // A line of "optionWord1", a tab and "2" becomes the field optionWord1 with the value "2".
    for (std::string line; std::getline(lines, line);)
      if (const size_t tab = line.find('\t'); tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
    return fields;
  }
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::string m_out;
};

// Every option away from its default, as a user's file would hold them.
void EditEverything(BackupOptions& o) {
  o.compare = 1;
  o.tone = 1;
  o.compression = 1;
  o.optionWord1 = 4;
  o.optionWord2 = 1;
  o.outlook = 1;
  o.spanSize = 1024;
  o.imageSpanSize = 777;  // an old file's size that no list entry has
  o.fileDisc.discName = u"Monday";
  o.usePassword = 1;
  o.password = u"secret-one";
  o.filterPictures = 1;
  o.filterCustom = 1;
  o.customTypes = u"*.abc";
  o.sender = u"a.b@example.org";
  o.recipients1 = u"c_d@example.org";
  // This box is checked in a fresh option set, so here 0 is the value that differs. The same holds
  // for retainFullPath below.
  o.openFiles = 0;
  o.virusScan = 1;
  o.virusScanAction = 2;
  o.scriptText[kScriptPostFile] = u"/bin/true";
  o.retainFullPath = 0;
}

// Untouched pages must not normalise or drop what they were not asked to show, and a cancelled
// sheet must leave both the document and the file alone. Both halves run for each job kind, since
// each kind has other pages.
TEST_F(OptionSheetFileTest, OkWithoutVisitingAPageWritesBackTheSameFileAndCancelChangesNothing) {
  for (DWORD kind : {kJobKindFileBackup, kJobKindContinuous, kJobKindImage, kJobKindMigration}) {
    FakeUiServices ui;
    {
      CTarvik32Doc first(DocumentEnvironment{&ui, {}, {}});
      EditEverything(first.m_options);
      ASSERT_TRUE(first.SaveBackupOptions());
      // The file as a document that read it writes it again.
      CTarvik32Doc second(DocumentEnvironment{&ui, {}, {}});
      // Loading may change how a value is stored. Taking the comparison file after one load and
      // save keeps such changes from being blamed on the sheet.
      second.LoadBackupOptions();
      ASSERT_TRUE(second.SaveBackupOptions());
    }
    const std::string before = ReadWholeFile(GetBackupOptionFilePath());
    // The exact size also rules out that the comparisons below succeed on two empty strings from a
    // missing file.
    ASSERT_EQ(before.size(), 7376u);
    CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
    doc.LoadBackupOptions();
    // A copy, because the document's own options are what the sheet may change.
    const BackupOptions loaded = doc.m_options;
    // OK with every page of the kind still unseen.
    ui.backupSheetEdit = [&](BackupOptions& options) {
      CSheetBkOption sheet(options, kind, ui);
      ASSERT_TRUE(sheet.Ok());
      sheet.CopyOptionsBack(options);
    };
    doc.OnBackupOptions();
    EXPECT_EQ(doc.m_options, loaded) << "kind " << kind;
    {
      const std::string after = ReadWholeFile(GetBackupOptionFilePath());
      // Finds the first byte that differs, so a failure reports an offset and the two sizes
      // instead of printing the binary content.
      size_t at = 0;
      while (at < after.size() && at < before.size() && after[at] == before[at]) ++at;
      EXPECT_EQ(at, before.size()) << "kind " << kind << " sizes " << after.size() << " " << before.size();
    }

    // Cancel after pages changed their controls: nothing of it stays.
    ui.backupSheetAnswer = kIdCancel;
    // Neither Ok nor CopyOptionsBack is called, so whatever the pages did stays in the sheet's own
    // options.
    ui.backupSheetEdit = [&](BackupOptions& options) {
      CSheetBkOption sheet(options, kind, ui);
      // The views are allocated one by one, so their addresses stay valid while the vector grows
      // and the sheet still uses the page before.
      std::vector<std::unique_ptr<FakeOptionPageControls>> views;
      for (int i = 0; i < sheet.PageCount(); ++i) {
        views.push_back(std::make_unique<FakeOptionPageControls>());
        // A page may refuse to be left once its boxes flipped; Cancel still leaves all.
        if (!sheet.SelectPage(i, *views.back())) continue;
        // Flips whatever boxes the page filled in, without needing to know which controls it has.
        for (auto& [id, state] : views.back()->checks) state = state ? kUnchecked : kChecked;
      }
    };
    doc.OnBackupOptions();
    EXPECT_EQ(doc.m_options, loaded) << "kind " << kind;
    // Compared inside EXPECT_TRUE so that a difference does not dump both files into the output.
    EXPECT_TRUE(ReadWholeFile(GetBackupOptionFilePath()) == before) << "kind " << kind;
  }
}

// -------------------------------------------------------------- the patterns

TEST(OptionPatterns, AddressListsAndFilePatternsAreCheckedOverBoundedText) {
  // These build the length limit of a single address. The 240 letters and the 13 characters after
  // them make 253; the "g" added in the table makes 254, which is accepted. The second text is one
  // longer and ends at 255, which is refused.
  const std::u16string local240(240, u'a');
  const CString at254 = CString(local240) + u"@example.org.", at255 = at254 + u"x";
  struct Case {
    CString text;
    bool valid;
  };
  const Case addresses[] = {
      {u"a.b_c@mail.example.org;d_e.f@x.example.com", true},
      {u"a.b_c@mail.example.org; d@example.org", false},  // a blank after ";"
      {u"first-last@my-host.example.org", true},
      {u"first+tag@example.org", true},
      {u"-o@example.org", false},  // the mail program would read an option
      {u"a@-host.example.org", false},
      {u"a@localhost", false},  // one label
      {u"a@example..org", false},
      {u"a@example.org;", false},
      {u"a b@example.org", false},
      {u"a@example.org,b@example.org", false},
      {u"", false},
      {at254.Left(253) + u"g", true},
      {at255.Left(254) + u"g", false},
  };
  // Indexes 12 and 13 are the last two rows. Rows added above them shift the numbers, so new rows
  // belong at the end or these indexes must follow.
  ASSERT_EQ(addresses[12].text.GetLength(), 254);
  ASSERT_EQ(addresses[13].text.GetLength(), 255);
  for (const Case& c : addresses) EXPECT_EQ(IsValidAddressList(c.text), c.valid) << U(c.text);
  EXPECT_FALSE(IsValidAddressList(CString(std::u16string(kMaxAddressListChars + 1, u'a'))));

  // "*." and 258 letters are 260 characters, the longest pattern taken; one more letter is
  // refused.
  const CString long260 = CString(u"*.") + CString(std::u16string(258, u'x'));
  // Patterns are joined by ";" with no blank, and each is "*." with one extension. A second dot,
  // as in "*.a.b", or a name in place of the star is refused.
  const Case patterns[] = {
      {u"*.abc;*.x_1", true}, {u"*.abc; *.x", false}, {u"*.abc,*.x", false}, {u"*.", false},   {u"a.abc", false},
      {u"*.a.b", false},      {u"*.mp3", true},       {long260, true},      {long260 + u"x", false},
  };
  for (const Case& c : patterns) EXPECT_EQ(IsValidCustomPatterns(c.text), c.valid) << U(c.text);
}

// ------------------------------------------------------------------ the pages

struct PageKit {
  // The context refers to this kit's options and ui, which is why they are declared before it and
  // why tests can read a page's results from `options`. A copied kit would still have its context
  // pointing at the original.
  explicit PageKit(DWORD kind) : context{options, ui, kind, {}} {}
  BackupOptions options;
  FakeUiServices ui;
  OptionPageContext context;
  FakeOptionPageControls controls;
};

// The length is judged before the match: two equal texts of five characters get 466, while a pair
// of good length that differs in one capital gets 357 and puts the focus on the second edit.
TEST(SecurityPage, PasswordsOfSixToThirtyFourCharactersThatMatchExactlyAreTaken) {
  struct Case {
    std::u16string password, again;
    UINT message;  // 0: taken
    int focus;
  };
  const Case cases[] = {
      {u"abcde", u"abcde", 466, ids::kPassword},
      {u"abcdef", u"abcdef", 0, 0},
      {std::u16string(34, u'p'), std::u16string(34, u'p'), 0, 0},
      {std::u16string(35, u'p'), std::u16string(35, u'p'), 466, ids::kPassword},
      {u"Secret-42", u"secret-42", 357, ids::kPasswordAgain},
      {u"", u"", 466, ids::kPassword},
  };
  for (const Case& c : cases) {
    // A new kit per case, so messages and focus of an earlier case cannot leak into the next.
    PageKit kit(kJobKindFileBackup);
    CPageBkOptSecurity page(kit.context);
    page.OnInitDialog(kit.controls);
    // The edit stops typing at the same 34 characters that the page accepts as its longest
    // password.
    EXPECT_EQ(kit.controls.limits[ids::kPassword], 34);
    kit.controls.checks[ids::kProtect] = kChecked;
    // Changing the fake's map does not tell the page anything. The click has to be sent by hand,
    // and that is what makes the page enable the password edits.
    page.OnCommand(kit.controls, ids::kProtect, kNotifyClicked);
    EXPECT_TRUE(kit.controls.IsEnabled(ids::kPassword));
    // Typed past the edit's limit only through the fake, to check the page.
    kit.controls.texts[ids::kPassword] = CString(c.password);
    kit.controls.texts[ids::kPasswordAgain] = CString(c.again);
    const bool taken = page.OnKillActive(kit.controls);
    EXPECT_EQ(taken, c.message == 0) << U(CString(c.password));
    // A refusal shows exactly one message and an accepted password none.
    EXPECT_EQ(kit.ui.MessageIds(), c.message ? std::vector<UINT>{c.message} : std::vector<UINT>{});
    if (c.message) {
      EXPECT_EQ(kit.controls.focused, c.focus);
    }
    // Applying follows a successful leave; after a refusal there is nothing that may be stored.
    if (!taken) continue;
    page.OnApply(kit.controls);
    EXPECT_EQ(kit.options.usePassword, 1u);
    // The options hold the text as typed. It is changed to its stored form on the way into the job
    // file.
    EXPECT_EQ(kit.options.password, CString(c.password));
  }
}

TEST(SecurityPage, AnImageJobKeepsItsOwnKeySizeAndAStoredPasswordPassesUntouched) {
  PageKit kit(kJobKindImage);
  // The two codes differ so that the selection tells which one was loaded: 1 is the image job's
  // own, 2 belongs to file jobs.
  kit.options.keySizeCode = 2;
  kit.options.imageKeySizeCode = 1;
  kit.options.imageEncrypt = 1;
  kit.options.imagePasswordFlag = 1;
  kit.options.imagePassword = u"image-pass";
  CPageBkOptSecurity page(kit.context);
  page.OnInitDialog(kit.controls);
  EXPECT_EQ(kit.controls.GetSelection(ids::kKeySize), 1);
  // Hidden controls still carry their values, which is how the key size and the encryption flag
  // survive the apply below.
  EXPECT_TRUE(kit.controls.hidden.count(ids::kKeySize) && kit.controls.hidden.count(ids::kEncrypt));
  // The stored password is put into the second edit as well. Otherwise leaving the untouched page
  // would fail as a mismatch.
  EXPECT_EQ(kit.controls.GetText(ids::kPasswordAgain), CString(u"image-pass"));
  ASSERT_TRUE(page.OnKillActive(kit.controls));
  page.OnApply(kit.controls);
  EXPECT_EQ(kit.options.imageKeySizeCode, 1u);
  EXPECT_EQ(kit.options.keySizeCode, 2u);
  EXPECT_EQ(kit.options.imageEncrypt, 1u);
  // Protection off: any text passes unchecked.
  kit.controls.checks[ids::kProtect] = kUnchecked;
  // A single character is far below the minimum, so acceptance shows that the check depends on the
  // box.
  kit.controls.texts[ids::kPassword] = u"x";
  EXPECT_TRUE(page.OnKillActive(kit.controls));
  EXPECT_TRUE(kit.ui.messages.empty());
}

TEST(FilterPage, CustomPatternsAreCheckedWhenThePageIsLeftAndTheTypeListIsBuilt) {
  struct Case {
    std::u16string typed;
    UINT message;
    std::u16string stored;
  };
  // Outer blanks and a closing ";" are removed before the check, but a blank or comma between
  // patterns gives 877. Text with no pattern in it gives 878. The last two rows are 201 and 261
  // characters long; both give 876, so the length is judged before the form, although 261 would
  // also fail as a pattern.
  const Case cases[] = {
      {u"*.abc;*.xyz;", 0, u"*.abc;*.xyz"},
      {u"  *.abc  ", 0, u"*.abc"},
      {u"*.abc; *.xyz", 877, u""},
      {u"*.abc,*.xyz", 877, u""},
      {u"", 878, u""},
      {u";;", 878, u""},
      {u"*.mp3", 0, u"*.mp3"},
      {u"*." + std::u16string(199, u'a'), 876, u""},
      {u"*." + std::u16string(259, u'a'), 876, u""},
  };
  for (const Case& c : cases) {
    PageKit kit(kJobKindFileBackup);
    CPageBkOptFilter page(kit.context);
    page.OnInitDialog(kit.controls);
    kit.controls.checks[ids::kFilterCustom] = kChecked;
    page.OnCommand(kit.controls, ids::kFilterCustom, kNotifyClicked);
    EXPECT_TRUE(kit.controls.IsEnabled(ids::kFilterCustomText));
    kit.controls.texts[ids::kFilterCustomText] = CString(c.typed);
    const bool taken = page.OnKillActive(kit.controls);
    EXPECT_EQ(taken, c.message == 0) << U(CString(c.typed));
    EXPECT_EQ(kit.ui.MessageIds(), c.message ? std::vector<UINT>{c.message} : std::vector<UINT>{}) << U(CString(c.typed));
    if (!taken) continue;
    page.OnApply(kit.controls);
    EXPECT_EQ(kit.options.customTypes, CString(c.stored));
    // The custom list is stored without a closing ";", the built type list with one: "*.abc;*.xyz"
    // becomes "*.abc;*.xyz;".
    EXPECT_EQ(kit.options.filterTypes, CString(c.stored + u";"));
  }
}

TEST(FilterPage, GroupsAreKnownByTheirWholeListAndTheDocumentsGroupWritesPptxWithItsDot) {
  BackupOptions o;
  o.filterDocuments = 1;
  o.filterCustom = 1;
  o.customTypes = u"*.abc";
  // Groups come first, their entries separated by "; ", and the custom patterns close the list.
  // The last six characters are therefore the custom pattern and its ";".
  const CString built = BuildFilterTypes(o);
  EXPECT_NE(built.Find(u".pptx; "), -1);
  EXPECT_EQ(built.Right(6), CString(u"*.abc;"));

  // Stored lists: a custom "*.mp3" stays custom; a whole group comes back
  // as the group (also with the older "pptx" spelling); commas show as ";".
  struct Case {
    std::u16string stored;
    DWORD audio, documents, custom;
    std::u16string customTypes;
  };
  // A group is recognised when its whole list is present. One audio type alone stays custom, and
  // ".doc;.xls;" turns into "*.doc;*.xls" so that the page's own check accepts it. The second row
  // feeds a built list back in and must get the same group and pattern out.
  const Case cases[] = {
      {u"*.mp3;", 0, 0, 1, u"*.mp3"},
      {U16(BuildFilterTypes(o)), 0, 1, 1, u"*.abc"},
      {u".doc; .xls; .ppt; .docx; .xlsx; pptx; .pdf; .adb; .rtf; .xml; .htm; .html; .txt; .pst;", 0, 1, 0, u""},
      {u"", 0, 0, 0, u""},
      // Part of a group: shown as custom patterns the page accepts.
      {u".doc;.xls;", 0, 0, 1, u"*.doc;*.xls"},
  };
  for (const Case& c : cases) {
    PageKit kit(kJobKindFileBackup);
    // Just the combined list is stored here; the group flags and the custom text have to be worked
    // out from it when the page loads.
    kit.options.filterTypes = CString(c.stored);
    CPageBkOptFilter page(kit.context);
    page.OnInitDialog(kit.controls);
    // A page that rejected its own loaded content would trap the user, who changed nothing.
    EXPECT_TRUE(page.OnKillActive(kit.controls)) << "the page as loaded cannot be left: " << U(CString(c.stored));
    EXPECT_EQ(kit.options.filterAudio, c.audio) << U(CString(c.stored));
    EXPECT_EQ(kit.options.filterDocuments, c.documents) << U(CString(c.stored));
    EXPECT_EQ(kit.options.filterCustom, c.custom) << U(CString(c.stored));
    EXPECT_EQ(kit.controls.GetText(ids::kFilterCustomText), CString(c.customTypes)) << U(CString(c.stored));
  }
  PageKit kit(kJobKindFileBackup);
  kit.options.filterCustom = 1;
  // Commas are refused when the page is left, so an old list with them has to be shown with ";" to
  // stay usable.
  kit.options.customTypes = u"*.a,*.b";
  CPageBkOptFilter page(kit.context);
  page.OnInitDialog(kit.controls);
  EXPECT_EQ(kit.controls.GetText(ids::kFilterCustomText), CString(u"*.a;*.b"));
  // Exclude changes the action only.
  kit.controls.checks[ids::kFilterInclude] = kUnchecked;
  kit.controls.checks[ids::kFilterExclude] = kChecked;
  // With the custom box off and no group chosen, nothing is checked on leaving and the built list
  // is empty. The exclude choice is stored as action 0 all the same.
  kit.controls.checks[ids::kFilterCustom] = kUnchecked;
  ASSERT_TRUE(page.OnKillActive(kit.controls));
  page.OnApply(kit.controls);
  EXPECT_EQ(kit.options.filterAction, 0u);
  EXPECT_EQ(kit.options.filterTypes, CString());
}

TEST(NotificationPage, AListThatIsNotValidKeepsThePageWithItsTextAndAValidOneIsStored) {
  PageKit kit(kJobKindFileBackup);
  CPageBkOptNotifi page(kit.context);
  page.OnInitDialog(kit.controls);
  // Empty edits are allowed on this page, although the address check itself refuses an empty text.
  EXPECT_TRUE(page.OnKillActive(kit.controls));  // all three empty
  kit.controls.texts[ids::kMailFrom] = u"a.b@example.org";
  kit.controls.texts[ids::kMailTo] = u"c_d@example.org; e@example.org";
  kit.controls.texts[ids::kMailCc] = u"x@localhost";
  // Both recipient edits are wrong, yet one message appears and the focus goes to the first of
  // them, so the user corrects them one at a time.
  EXPECT_FALSE(page.OnKillActive(kit.controls));
  EXPECT_EQ(kit.ui.MessageIds(), std::vector<UINT>{477});
  EXPECT_EQ(kit.controls.focused, ids::kMailTo);
  // The refused text is left as typed, for the user to correct.
  EXPECT_EQ(kit.controls.GetText(ids::kMailTo), CString(u"c_d@example.org; e@example.org"));
  kit.controls.texts[ids::kMailTo] = u"c_d@example.org;e@mail.example.org";
  // With the first list corrected, the same check now stops at the second.
  EXPECT_FALSE(page.OnKillActive(kit.controls));
  EXPECT_EQ(kit.controls.focused, ids::kMailCc);
  kit.controls.texts[ids::kMailCc] = u"first-last+tag@my-host.example.org";
  ASSERT_TRUE(page.OnKillActive(kit.controls));
  page.OnApply(kit.controls);
  EXPECT_EQ(kit.options.sender, CString(u"a.b@example.org"));
  // The two recipient edits stay apart in the options; they are joined when the job file is
  // written.
  EXPECT_EQ(kit.options.recipients1, CString(u"c_d@example.org;e@mail.example.org"));
  EXPECT_EQ(kit.options.recipients2, CString(u"first-last+tag@my-host.example.org"));
}

TEST(GeneralPages, ListsShowTheirValuesAndASizeNoEntryHasStaysAsItWas) {
  PageKit kit(kJobKindContinuous);
  // For a continuous job a stored 1 leaves the box unchecked, and checking it turns 1 into 3: the
  // page adds 2 and leaves the 1 in place.
  kit.options.compression = 1;
  kit.options.spanSize = 777;
  kit.options.optionWord1 = 3;
  CPageBkOptGeneral page(kit.context);
  page.OnInitDialog(kit.controls);
  EXPECT_EQ(kit.controls.GetCheck(ids::kCompression), kUnchecked);
  EXPECT_FALSE(kit.controls.IsEnabled(ids::kAfterJob));
  // The stored action is one higher than the list position, so 3 shows as entry 2. The list is
  // disabled for this job kind but still shows it.
  EXPECT_EQ(kit.controls.GetSelection(ids::kAfterJob), 2);
  EXPECT_EQ(kit.controls.GetItems(ids::kAfterJob).size(), 5u);
  // No entry stands for 777, so nothing is selected. Applying without a selection must keep the
  // old number and not store that of some entry.
  EXPECT_EQ(kit.controls.GetSelection(ids::kFileSpan), -1);
  kit.controls.checks[ids::kCompression] = kChecked;
  page.OnApply(kit.controls);
  EXPECT_EQ(kit.options.compression, 3u);
  EXPECT_EQ(kit.options.spanSize, 777u);
  EXPECT_EQ(kit.options.optionWord1, 3u);
}

TEST(GeneralPages, TheTwoUnnamedFlagsAreNotShownAndKeepTheirValues) {
  // The four numbers cover the combinations of two flags: the low bit goes to optionWord2 and the
  // next to optionWord3, so 2 means 0 and 1.
  for (const DWORD flags : {0u, 1u, 2u, 3u}) {
    PageKit kit(kJobKindFileBackup);
    kit.options.optionWord2 = flags & 1;
    kit.options.optionWord3 = flags >> 1;
    CPageBkOptGeneral page(kit.context);
    page.OnInitDialog(kit.controls);
    EXPECT_TRUE(kit.controls.hidden.count(ids::kGeneralFlag1)) << flags;
    EXPECT_TRUE(kit.controls.hidden.count(ids::kGeneralFlag2)) << flags;
    EXPECT_FALSE(kit.controls.hidden.count(ids::kCompression)) << flags;
    // Overwrites the options behind the page's back. Applying must put the loaded values back,
    // which proves that the hidden boxes carry them.
    kit.options.optionWord2 = kit.options.optionWord3 = 7;
    page.OnApply(kit.controls);
    EXPECT_EQ(kit.options.optionWord2, flags & 1);
    EXPECT_EQ(kit.options.optionWord3, flags >> 1);
  }
}

TEST(ScriptControls, TheLaterPageInTheSheetWinsAndACancelledBrowseKeepsTheText) {
  NullUiServices ui;
  OptionPageHooks hooks;
  int browses = 0;
  // The expected start path has no blanks although the edit holds some, so the page trims the text
  // before it opens the dialog.
  hooks.browseFile = [&](const CString& initial, CString& chosen) {
    EXPECT_EQ(initial, CString(u"/opt/first"));
    chosen = u"/opt/chosen";
    // The first call answers false, as a cancelled dialog does, and the second true. A path is
    // filled in both times, so the page has to go by the answer and not by the text.
    return ++browses == 2;
  };
  CSheetBkOption sheet(BackupOptions{}, kJobKindImage, ui, hooks);
  FakeOptionPageControls general, advanced;
  ASSERT_TRUE(sheet.SelectPage(0, general));
  general.checks[ids::kPreScriptCheck] = kChecked;
  sheet.Page(0).OnCommand(general, ids::kPreScriptCheck, kNotifyClicked);
  EXPECT_TRUE(general.IsEnabled(ids::kPreScriptBrowse));
  general.texts[ids::kPreScriptText] = u" /opt/first ";
  sheet.Page(0).OnCommand(general, ids::kPreScriptBrowse, kNotifyClicked);
  // Cancelling restores nothing and trims nothing: the blanks typed are still there.
  EXPECT_EQ(general.GetText(ids::kPreScriptText), CString(u" /opt/first "));
  sheet.Page(0).OnCommand(general, ids::kPreScriptBrowse, kNotifyClicked);
  EXPECT_EQ(general.GetText(ids::kPreScriptText), CString(u"/opt/chosen"));
  ASSERT_TRUE(sheet.SelectPage(3, advanced));
  EXPECT_EQ(advanced.GetCheck(ids::kPreScriptCheck), kUnchecked);  // loaded from the set, not the other page
  advanced.checks[ids::kPostScriptCheck] = kChecked;
  advanced.texts[ids::kPostScriptText] = u"/bin/true";
  ASSERT_TRUE(sheet.Ok());
  // Both pages carry the script controls. The general page applies first with its box checked,
  // then the advanced page applies with the same box unchecked, so the switch ends at 0.
  EXPECT_EQ(sheet.Options().scriptSwitch[kScriptPreImage], 0u);
  EXPECT_EQ(sheet.Options().scriptSwitch[kScriptPostImage], 1u);
  EXPECT_EQ(sheet.Options().scriptText[kScriptPostImage], CString(u"/bin/true"));
}

TEST(MiscPages, OpenFilesScanModesAndSnapshotPaths) {
  PageKit kit(kJobKindFileBackup);
  // Scanning is off while action 2 is stored. The page shows mode 0 in that state, and applying
  // replaces the 2 by 0.
  kit.options.virusScan = 0;
  kit.options.virusScanAction = 2;
  kit.options.pathList1 = {CString(u"C:\\A"), CString(u"C:\\B")};
  // The marked entries are a subset of the path list: of A and B, the second is marked.
  kit.options.snapshotGroup = {CString(u"C:\\B")};
  // Captured by reference, so changing it later makes the same hook return another path.
  CString next = u"C:\\A";
  // The hooks are put into the context before the page is built from it.
  kit.context.hooks.browseFile = [&](const CString&, CString& chosen) {
    chosen = next;
    return true;
  };
  CPageBkOptStdMisc page(kit.context);
  page.OnInitDialog(kit.controls);
  // Without the component and the program: disabled, the values still shown.
  EXPECT_FALSE(kit.controls.IsEnabled(ids::kOpenFile));
  EXPECT_FALSE(kit.controls.IsEnabled(ids::kCoverPrinting));
  EXPECT_EQ(kit.controls.GetCheck(ids::kOpenFile), kChecked);
  EXPECT_EQ(kit.controls.GetCheck(ids::kScanMode0), kChecked);
  EXPECT_FALSE(kit.controls.IsEnabled(ids::kScanMode2));
  EXPECT_EQ(kit.controls.GetItemChecks(ids::kSnapshotList), (std::vector<bool>{false, true}));
  page.OnCommand(kit.controls, ids::kSnapshotAdd, kNotifyClicked);  // already listed: selected
  EXPECT_EQ(kit.controls.GetItems(ids::kSnapshotList).size(), 2u);
  EXPECT_EQ(kit.controls.GetSelection(ids::kSnapshotList), 0);
  // A new path is appended unmarked and selected; removing the marked one
  // selects the entry before it.
  next = u" C:\\C ";
  page.OnCommand(kit.controls, ids::kSnapshotAdd, kNotifyClicked);
  EXPECT_EQ(kit.controls.GetSelection(ids::kSnapshotList), 2);
  EXPECT_EQ(kit.controls.GetItemChecks(ids::kSnapshotList), (std::vector<bool>{false, true, false}));
  // Removal works on the selected entry, here the marked B, and not on the marks.
  kit.controls.SetSelection(ids::kSnapshotList, 1);
  page.OnCommand(kit.controls, ids::kSnapshotRemove, kNotifyClicked);
  EXPECT_EQ(kit.controls.GetSelection(ids::kSnapshotList), 0);
  page.OnApply(kit.controls);
  EXPECT_EQ(kit.options.virusScanAction, 0u);
  // The new path is stored without the blanks that the dialog returned around it.
  EXPECT_EQ(kit.options.pathList1, (std::vector<CString>{CString(u"C:\\A"), CString(u"C:\\C")}));
  // The marked entry is gone and the added one was never marked, so the group becomes empty.
  EXPECT_TRUE(kit.options.snapshotGroup.empty());

  kit.controls.checks[ids::kVirusScan] = kChecked;
  page.OnCommand(kit.controls, ids::kVirusScan, kNotifyClicked);
  EXPECT_TRUE(kit.controls.IsEnabled(ids::kScanMode2));
  // The fake does not treat the modes as a radio group. The page itself has to clear the old mode
  // when another is clicked.
  page.OnCommand(kit.controls, ids::kScanMode2, kNotifyClicked);
  EXPECT_EQ(kit.controls.GetCheck(ids::kScanMode0), kUnchecked);
  page.OnApply(kit.controls);
  EXPECT_EQ(kit.options.virusScanAction, 2u);
}

TEST(MiscPages, ContinuousAndMigrationPagesStoreTheirChoices) {
  PageKit kit(kJobKindContinuous);
  // With the component reported as present the open-file box becomes usable, unlike in the test
  // before, which sets no such hook.
  kit.context.hooks.openFileComponentAvailable = [] { return true; };
  CPageBkOptShadow shadow(kit.context);
  shadow.OnInitDialog(kit.controls);
  EXPECT_TRUE(kit.controls.IsEnabled(ids::kOpenFile));
  EXPECT_EQ(kit.controls.GetCheck(ids::kRetainFullPath), kChecked);
  kit.controls.checks[ids::kRetainFullPath] = kUnchecked;
  kit.controls.checks[ids::kSyncDeletion] = kChecked;
  kit.controls.checks[ids::kOpenFile] = kUnchecked;
  shadow.OnApply(kit.controls);
  EXPECT_EQ(kit.options.retainFullPath, 0u);
  EXPECT_EQ(kit.options.syncDeletion, 1u);
  // On this page the open-file box is stored in optionWord6.
  EXPECT_EQ(kit.options.optionWord6, 0u);

  // Fresh controls, so the values left by the first page cannot be mistaken for those of the
  // second.
  FakeOptionPageControls controls;
  CPageBkOptMigrate migrate(kit.context);
  migrate.OnInitDialog(controls);
  EXPECT_EQ(controls.GetCheck(ids::kMigrateCopy), kChecked);
  // No click is sent, so both boxes of the pair are set by hand. Move is stored as 0.
  controls.checks[ids::kMigrateCopy] = kUnchecked;
  controls.checks[ids::kMigrateMove] = kChecked;
  migrate.OnApply(controls);
  EXPECT_EQ(kit.options.migrationAction, 0u);
}

TEST_F(OptionSheetFileTest, CoverPrintingIsOfferedOnlyWhenItsProgramIsWhereTheSettingsSay) {
  const CString key(u"SOFTWARE\\Morvane Holdwerks\\Qvr Coverforge");
  // Two things are needed, the folder named in the settings and the program inside it. They are
  // added one after the other, and the answer must stay false until both are there.
  EXPECT_FALSE(IsCoverPrintingInstalled());
  platform::RegistryKey probe;
  EXPECT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, key, probe),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // the probe made no key
  platform::RegistryKey created;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, key, created), 0u);
  ASSERT_EQ(created.SetString(u"Directory", u"C:\\Cover"), 0u);
  EXPECT_FALSE(IsCoverPrintingInstalled());
  // The test's drive map places C: in the folder "c" under the root, so this is the folder stored
  // above.
  fs::create_directories(Root().Under("c/Cover"));
  // An empty file is enough, since the program's presence is what is tested.
  keepline::testing::WriteWholeFile(Root().Under("c/Cover/Coverforge32.exe"), "");
  EXPECT_TRUE(IsCoverPrintingInstalled());
  // No hook is set in this kit, so the enabled box rests on the installed program alone.
  PageKit kit(kJobKindFileBackup);
  CPageBkOptStdMisc page(kit.context);
  page.OnInitDialog(kit.controls);
  EXPECT_TRUE(kit.controls.IsEnabled(ids::kCoverPrinting));
}

// ------------------------------------------------- from the page to the engines

class OptionRoundTripTest : public OptionSheetFileTest {};

// `set` plays the user and `check` receives both the settings read back and the file, because some
// attributes, such as tone and avscan, are checked in the file itself.
struct RoundTrip {
  const char* option;
  OptionPageKind page;
  std::function<void(FakeOptionPageControls&)> set;
  std::function<void(const EngineJobSettings&, const std::string& file)> check;
};

// An outside tool reads the attribute, so the check does not lean on the code that wrote it. A
// closing newline in the output is cut, or "0" would not compare equal.
std::string XPath(const std::string& file, const std::string& expression) {
  const std::string xmllint = keepline::testing::FindProgram("xmllint");
  EXPECT_FALSE(xmllint.empty()) << "xmllint (libxml2-utils) is not installed";
  std::string out = RunProgram({xmllint, "--xpath", expression, file}).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each row starts from a new sample job and edits one page, so the rows do not depend on each
// other or on their order.
TEST_F(OptionRoundTripTest, EveryOptionSetOnItsPageReachesTheJobFileAndTheEnginesReader) {
  using K = OptionPageKind;
  const std::vector<RoundTrip> rows = {
      {"compare", K::General, [](auto& c) { c.checks[ids::kCompare] = kChecked; },
       [](auto& s, auto&) { EXPECT_TRUE(s.compare); }},
      {"tone", K::General, [](auto& c) { c.checks[ids::kTone] = kUnchecked; },
       [](auto&, auto& f) { EXPECT_EQ(XPath(f, "string(/job_def/@tone)"), "0"); }},
      {"compression", K::General, [](auto& c) { c.checks[ids::kCompression] = kUnchecked; },
       [](auto& s, auto&) { EXPECT_FALSE(s.compression); }},
      {"outlook", K::General, [](auto& c) { c.checks[ids::kOutlook] = kChecked; },
       [](auto& s, auto&) { EXPECT_TRUE(s.outlook); }},
      {"span_size", K::General, [](auto& c) { c.selections[ids::kFileSpan] = 0; },
       [](auto& s, auto&) { EXPECT_EQ(s.spanSize, 640u); }},
      {"password and key_size", K::Security,
       [](auto& c) {
         c.checks[ids::kProtect] = kChecked;
         c.texts[ids::kPassword] = c.texts[ids::kPasswordAgain] = u"Secret-42";
         c.checks[ids::kEncrypt] = kChecked;
         // List position 2 stands for 256, which both key size fields of the settings must report.
         c.selections[ids::kKeySize] = 2;
       },
       [](auto& s, auto& f) {
         // These settings keep the password in its stored form, so it is decoded before it is
         // compared.
         EXPECT_EQ(DecodePassword(s.password), CString(u"Secret-42"));
         EXPECT_EQ(XPath(f, "string(/job_def/@password)").find("Secret"), std::string::npos);
         EXPECT_EQ(s.keySize, 256);
         EXPECT_EQ(s.engineKeySize, 256);
       }},
      {"filter types and action", K::Filter,
       [](auto& c) {
         c.checks[ids::kFilterPictures] = kChecked;
         c.checks[ids::kFilterCustom] = kChecked;
         c.texts[ids::kFilterCustomText] = u"*.abc";
         c.checks[ids::kFilterInclude] = kUnchecked;
         c.checks[ids::kFilterExclude] = kChecked;
       },
       [](auto& s, auto&) {
         // The picture group comes first and the custom pattern last, in the format the filter
         // page builds. Exclude arrives as a false action.
         EXPECT_EQ(s.filterTypes, CString(u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psd; *.abc;"));
         EXPECT_FALSE(s.filterAction);
       }},
      {"notification from and email", K::Notification,
       [](auto& c) {
         c.texts[ids::kMailFrom] = u"a.b@example.org";
         c.texts[ids::kMailTo] = u"c_d@example.org";
         c.texts[ids::kMailCc] = u"e@mail.example.org";
       },
       [](auto& s, auto&) {
         EXPECT_EQ(s.from, CString(u"a.b@example.org"));
         // The settings have one recipient field, so the two edits arrive joined by ";" with the
         // first list in front.
         EXPECT_EQ(s.email, CString(u"c_d@example.org;e@mail.example.org"));
       }},
      {"avscan", K::StdMisc,
       [](auto& c) {
         c.checks[ids::kVirusScan] = kChecked;
         // As no click is sent, the other modes are cleared by hand; two checked modes would leave
         // the choice unclear.
         c.checks[ids::kScanMode0] = c.checks[ids::kScanMode1] = kUnchecked;
         c.checks[ids::kScanMode2] = kChecked;
       },
       [](auto&, auto& f) { EXPECT_EQ(XPath(f, "string(/job_def/@avscan)"), "stop"); }},
      {"open_file", K::StdMisc, [](auto& c) { c.checks[ids::kOpenFile] = kUnchecked; },
       [](auto& s, auto&) {
         EXPECT_FALSE(s.openFile);
         // Without open-file support the snapshot paths are of no use to the engine, and the list
         // must come back empty.
         EXPECT_TRUE(s.snapshotPaths.empty());
       }},
      {"cover_forge", K::StdMisc, [](auto& c) { c.checks[ids::kCoverPrinting] = kChecked; },
       [](auto& s, auto&) { EXPECT_TRUE(s.coverForge); }},
      {"post_job_script", K::StdMisc,
       [](auto& c) {
         c.checks[ids::kPostScriptCheck] = kChecked;
         c.texts[ids::kPostScriptText] = u"/bin/true";
       },
       [](auto& s, auto&) { EXPECT_EQ(s.postJobScript, CString(u"/bin/true")); }},
      {"pre_job_script off", K::StdMisc, [](auto& c) { c.checks[ids::kPreScriptCheck] = kUnchecked; },
       [](auto& s, auto&) { EXPECT_TRUE(s.preJobScript.IsEmpty()); }},
  };
  for (const RoundTrip& row : rows) {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
    CTarvik32Doc& doc = kit.Doc();
    kit.Ui().backupSheetEdit = [&](BackupOptions& options) {
      CSheetBkOption sheet(options, doc.m_jobKind, kit.Ui());
      // The controls live on the lambda's stack and last until OK has read them.
      FakeOptionPageControls controls;
      // A failure here ends the lambda, not the test; the job is then saved without the edit, so
      // the messages name the option.
      ASSERT_TRUE(sheet.SelectPage(IndexOf(sheet, row.page), controls)) << row.option;
      row.set(controls);
      ASSERT_TRUE(sheet.Ok()) << row.option << " " << (kit.Ui().messages.empty() ? "" : U(kit.Ui().messages[0].text));
      sheet.CopyOptionsBack(options);
    };
    doc.OnBackupOptions();
    const std::string path = m_out + "/" + std::to_string(&row - rows.data()) + ".bjf";
    ASSERT_EQ(kit.Save(W(path)), 1) << row.option;
    EngineJobSettings settings;
    CJobDefXml job;
    ASSERT_EQ(LoadEngineJobSettings(W(path), job, settings), 0) << row.option;
    SCOPED_TRACE(row.option);
    row.check(settings, path);
  }
}

// The after-job action is checked in the user's option file, with no job saved. OnBackupOptions
// alone must have written it.
TEST_F(OptionRoundTripTest, TheAfterJobActionReachesTheOptionFile) {
  CSampleKit kit;
  ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
  kit.Ui().backupSheetEdit = [&](BackupOptions& options) {
    CSheetBkOption sheet(options, kJobKindFileBackup, kit.Ui());
    FakeOptionPageControls controls;
    ASSERT_TRUE(sheet.SelectPage(0, controls));
    controls.selections[ids::kAfterJob] = 1;  // shut down
    // This box is hidden on the real page. Setting it in the fake shows that its value is still
    // taken over, here into optionWord2.
    controls.checks[ids::kGeneralFlag1] = kChecked;
    ASSERT_TRUE(sheet.Ok());
    sheet.CopyOptionsBack(options);
  };
  kit.Doc().OnBackupOptions();
  // The second list entry is stored as 2, because the stored action counts from one.
  EXPECT_EQ(kit.Doc().m_options.optionWord1, 2u);
  const auto fields = ReadOptionFile();
  // at() throws when the script did not report the field, so a missing field fails the test
  // instead of passing as empty text.
  EXPECT_EQ(fields.at("optionWord1"), "2");
  EXPECT_EQ(fields.at("optionWord2"), "1");
}

}  // namespace
}  // namespace vaultdesk::options
