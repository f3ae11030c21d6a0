// The continuous source, filter and schedule step pages without a display:
// the filter text and its way back, the sources over the real shell
// namespace of a private machine root, and the schedule at a fixed clock.
#include "testing/TestSupport.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/backup/steps/ContinuousFilterPage.h"
#include "vaultdesk/backup/steps/SchedulePage.h"
#include "vaultdesk/backup/steps/ShadowSourcePage.h"
#include "vaultdesk/backup/steps/StepStrings.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

// GIO keeps its content-type tables for the life of the process and drops
// the pointers to some of them: those are not ours to free.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __lsan_default_suppressions() { return "leak:libgio-2.0.so\n"; }
#endif
#endif

// Drives the continuous filter, continuous source and schedule pages through control fakes and a
// real document, then checks what lands in the controls, the document and the host. A kit or
// fixture wires document, host and page together and registers the page as a view of the document.
// A test then sets controls, reports clicks or changes through OnCommand, and reads the result
// back. Pages also take state from the host, above all wizardMode, so the mode has to be set
// before a page is reset, loaded or refreshed. The source tests work on real folders under the
// machine root.
void PrintTo(const CString& s, std::ostream* os) { *os << '"' << platform::ToUtf8(s.str()) << '"'; }

using namespace vaultdesk::backup;
using vaultdesk::options::FakeOptionPageControls;
using vaultdesk::options::kChecked;
using vaultdesk::options::kNotifyChanged;
using vaultdesk::options::kNotifyClicked;
using vaultdesk::options::kNotifySelChange;
using vaultdesk::options::kUnchecked;
namespace fs = std::filesystem;

namespace {

// Counts the page switches the tests ask about and answers the rest with nothing. The fields
// wizardMode, showShadowSources and scheduleKindSeen that the tests use come from the base class,
// so they carry state from page to page just as the pages see it.
class FakeHost : public IBackupPageHost {
 public:
  void GoToStep(int step) override { steps.push_back(step); }
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override { ++sourcePageShown; }
  void ShowFilterPage() override { ++filterPageShown; }
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }
  std::vector<int> steps;
  int sourcePageShown = 0, filterPageShown = 0;
};

// The filter page ---------------------------------------------------------

namespace fid = filter_ids;

// Expected texts are put together from the same group table the page uses. A group's text brings
// its own closing "; ", so own patterns are appended without a separator. An id that is in no
// group gives an empty string.
CString Group(int checkId) {
  for (const FilterGroup& g : ContinuousFilterGroups())
    if (g.checkId == checkId) return GroupFilterText(g);
  return {};
}

// Member order matters: doc is given the address of ui, and page is given doc, host, ui and
// controls, so page has to be declared after all of them. It is then also destroyed before them.
struct FilterPageKit {
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  FakeHost host;
  FakeOptionPageControls controls;
  CContinuousFilterPage page{BackupStepContext{&doc, &host, &ui, {}}, controls};
  FilterPageKit() {
    doc.AddView(&page);
    page.OnInitialUpdate();
  }
};

// Makes a round trip: one page builds the text from its boxes, the text is stored in the document,
// and a second page with its own controls has to show the same choice and build the same text
// again.
TEST(ContinuousFilterPageTest, TheFilterTextGoesToTheDocumentAndComesBackAsItWasChosen) {
  struct Case {
    const char* what;
    std::vector<int> groups;
    // Null and an empty string differ here: an empty string checks the box and leaves the field
    // blank, while null never touches the box.
    const char16_t* own;  // null: own patterns unchecked
    bool include;
    CString text;         // what BuildFilterString answers
    // Differs from own where the text is trimmed, as "  *.iso;*.img " comes back as "*.iso;*.img",
    // and where own is empty: nothing was stored for it, so the box comes back unchecked.
    const char16_t* ownBack;  // what the own field shows when loaded (null: unchecked)
  } cases[] = {
      {"nothing chosen", {}, nullptr, true, CString(), nullptr},
      // The last separator stays: the text ends in a blank.
      {"pictures only", {fid::kPictures}, nullptr, true,
       CString(u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psd; "), nullptr},
      {"video and own patterns", {fid::kVideo}, u"  *.iso;*.img ", false, Group(fid::kVideo) + u"*.iso;*.img",
       u"*.iso;*.img"},
      {"own patterns only, semicolons trimmed", {}, u" ;*.abc;*.xyz; ", true, CString(u"*.abc;*.xyz"),
       u"*.abc;*.xyz"},
      {"audio and documents", {fid::kAudio, fid::kDocuments}, nullptr, true, Group(fid::kAudio) + Group(fid::kDocuments),
       nullptr},
      // A group's first extension as an own pattern is not that group.
      {"own patterns holding .mp3", {}, u".mp3", true, CString(u".mp3"), u".mp3"},
      {"own patterns holding .mp3 and .jpg", {}, u".mp3;.jpg", false, CString(u".mp3;.jpg"), u".mp3;.jpg"},
      {"audio and an own .mp3", {fid::kAudio}, u".mp3", true, Group(fid::kAudio) + u".mp3", u".mp3"},
      {"pictures and an own .doc", {fid::kPictures}, u"*.doc", true, Group(fid::kPictures) + u"*.doc", u"*.doc"},
      {"every group and own patterns", {fid::kAudio, fid::kPictures, fid::kVideo, fid::kDocuments}, u"*.bak", false,
       Group(fid::kAudio) + Group(fid::kPictures) + Group(fid::kVideo) + Group(fid::kDocuments) + u"*.bak", u"*.bak"},
      {"own patterns checked but empty", {fid::kVideo}, u"", true, Group(fid::kVideo), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh kit for each case, because only the chosen groups are checked below and marks left
    // from an earlier case would add to the text.
    FilterPageKit kit;
    for (int id : c.groups) kit.controls.SetCheck(id, kChecked);
    if (c.own) {
      kit.controls.SetCheck(fid::kOwnPatterns, kChecked);
      kit.controls.SetText(fid::kOwnPatternsText, c.own);
    }
    kit.controls.SetCheck(fid::kInclude, c.include ? kChecked : kUnchecked);
    kit.controls.SetCheck(fid::kExclude, c.include ? kUnchecked : kChecked);
    // Besides answering the text, this call stores the include or exclude choice: no other call to
    // the page lies between setting the two radios and the check of filterAction below.
    const CString text = kit.page.BuildFilterString();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(kit.doc.m_options.filterAction, c.include ? 1u : 0u);

    // A continuous job being changed shows it again: a page made afresh.
    kit.doc.m_options.filterTypes = text;
    // Separate controls, so that marks seen later can only come from the stored text and not from
    // the first page's boxes. Document and host stay shared.
    FakeOptionPageControls again;
    CContinuousFilterPage loaded(BackupStepContext{&kit.doc, &kit.host, &kit.ui, {}}, again);
    // ResetFilter goes by this mode: when a continuous job is changed it reads the stored filter,
    // for a new one it clears the boxes.
    kit.host.wizardMode = kModeChangeContinuous;
    loaded.ResetFilter();
    // Goes over the whole group table, not just the chosen groups, so a group checked by mistake
    // fails too.
    for (const FilterGroup& g : ContinuousFilterGroups()) {
      const bool chosen = std::find(c.groups.begin(), c.groups.end(), g.checkId) != c.groups.end();
      EXPECT_EQ(again.GetCheck(g.checkId), chosen ? kChecked : kUnchecked) << g.checkId;
    }
    EXPECT_EQ(again.GetCheck(fid::kOwnPatterns), c.ownBack ? kChecked : kUnchecked);
    EXPECT_EQ(again.IsEnabled(fid::kOwnPatternsText), c.ownBack != nullptr);
    EXPECT_EQ(again.GetText(fid::kOwnPatternsText), CString(c.ownBack ? c.ownBack : u""));
    EXPECT_EQ(again.GetCheck(fid::kInclude), c.include ? kChecked : kUnchecked);
    EXPECT_EQ(again.GetCheck(fid::kExclude), c.include ? kUnchecked : kChecked);
    // Building from the loaded boxes has to give the identical text, closing blank included;
    // otherwise opening and storing a job unchanged would alter its filter.
    EXPECT_EQ(loaded.BuildFilterString(), text);
  }
}

// A group box is checked only when the group's whole extension list is present; what matches no
// group goes to the own patterns. ".mp3; .wma" is just a part of the audio list and stays own
// text. With ".psdx" at the end, the text begins like the full pictures list but the last
// extension runs on, so pictures must stay unchecked. ".doc;.xls;" checks no group and loses only
// its closing semicolon.
TEST(ContinuousFilterPageTest, StoredTextsFromElsewhereAreReadByWholeGroups) {
  struct Case {
    const char* what;
    const char16_t* stored;
    std::vector<int> groups;
    // Null means the own patterns box stays unchecked and its field empty, which is also what a
    // stored text of blanks alone has to give.
    const char16_t* own;
  } cases[] = {
      {"last separator trimmed away", u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psd;", {fid::kPictures},
       nullptr},
      {"no separator at all", u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psd", {fid::kPictures}, nullptr},
      {"part of a group is own patterns", u".mp3; .wma", {}, u".mp3; .wma"},
      {"a longer extension after a group's last", u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psdx", {},
       u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psdx"},
      {"groups out of order stay own patterns after the first", u".doc;.xls;", {}, u".doc;.xls"},
      {"blanks only", u"   ", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterPageKit kit;
    kit.doc.m_options.filterTypes = c.stored;
    kit.host.wizardMode = kModeChangeContinuous;
    kit.page.ResetFilter();
    for (const FilterGroup& g : ContinuousFilterGroups()) {
      const bool chosen = std::find(c.groups.begin(), c.groups.end(), g.checkId) != c.groups.end();
      EXPECT_EQ(kit.controls.GetCheck(g.checkId), chosen ? kChecked : kUnchecked) << g.checkId;
    }
    EXPECT_EQ(kit.controls.GetCheck(fid::kOwnPatterns), c.own ? kChecked : kUnchecked);
    EXPECT_EQ(kit.controls.GetText(fid::kOwnPatternsText), CString(c.own ? c.own : u""));
  }
}

TEST(ContinuousFilterPageTest, ANewJobStartsWithoutFilterAndTheOwnPatternsFieldFollowsItsBox) {
  FilterPageKit kit;
  // A job being changed was shown before: a new job forgets it.
  kit.doc.m_options.filterTypes = Group(fid::kAudio) + u"*.x";
  // The opposite of a new job's include, so that the 1 expected further down shows the old choice
  // was replaced.
  kit.doc.m_options.filterAction = 0;
  kit.host.wizardMode = kModeChangeContinuous;
  kit.page.ResetFilter();
  // Stops the test here if the old filter was not loaded, since finding the boxes clear afterwards
  // would then prove nothing.
  ASSERT_EQ(kit.controls.GetCheck(fid::kAudio), kChecked);
  kit.host.wizardMode = kModeNewContinuous;
  // Between the two loads the test changes no state but the mode, and the audio text was put in
  // the document earlier, so it is the mode that makes the page start empty.
  kit.page.OnCommand(kCmdRefreshPage, 0);
  for (int id : {fid::kAudio, fid::kPictures, fid::kVideo, fid::kDocuments, fid::kOwnPatterns, fid::kExclude})
    EXPECT_EQ(kit.controls.GetCheck(id), kUnchecked) << id;
  EXPECT_EQ(kit.controls.GetCheck(fid::kInclude), kChecked);
  EXPECT_FALSE(kit.controls.IsEnabled(fid::kOwnPatternsText));
  EXPECT_EQ(kit.page.BuildFilterString(), CString());
  EXPECT_EQ(kit.doc.m_options.filterAction, 1u);

  // Checking the box enables the field and puts the keyboard there; the
  // text stays when it is unchecked again.
  kit.controls.SetCheck(fid::kOwnPatterns, kChecked);
  // The click is reported by hand after the check is set: it is this notification that makes the
  // page look at the box and enable or disable the field.
  kit.page.OnCommand(fid::kOwnPatterns, kNotifyClicked);
  EXPECT_TRUE(kit.controls.IsEnabled(fid::kOwnPatternsText));
  EXPECT_EQ(kit.controls.focused, fid::kOwnPatternsText);
  kit.controls.SetText(fid::kOwnPatternsText, u"*.abc");
  kit.controls.SetCheck(fid::kOwnPatterns, kUnchecked);
  kit.page.OnCommand(fid::kOwnPatterns, kNotifyClicked);
  EXPECT_FALSE(kit.controls.IsEnabled(fid::kOwnPatternsText));
  EXPECT_EQ(kit.controls.GetText(fid::kOwnPatternsText), CString(u"*.abc"));
  // The field still holds "*.abc", but with its box unchecked the text must not reach the filter.
  EXPECT_EQ(kit.page.BuildFilterString(), CString());

  // The sources button switches to the source page and remembers it.
  kit.page.OnCommand(fid::kShowSources, kNotifyClicked);
  // The host keeps 1 for the source page and 0 for the filter page, which the filter button of the
  // source page sets back.
  EXPECT_EQ(kit.host.showShadowSources, 1);
  EXPECT_EQ(kit.host.sourcePageShown, 1);
  // The document finds the page as its filter view.
  EXPECT_EQ(kit.doc.GetBackupFileFilterView(), &kit.page);
}

// The continuous source page ---------------------------------------------

class ShadowSourcePageTest : public keepline::testing::MachineRootTest {
 protected:
  // The base SetUp comes first because Root() is used right after it. Folders and the platform
  // file are written before the shell namespace is made over them, and the selection is attached
  // last, when both objects it points to exist.
  void SetUp() override {
    MachineRootTest::SetUp();
    c = Root().OnC();
    for (const char* folder : {"home/u/Desktop", "data/sub", "data/other", "srv/share/inside"}) fs::create_directories(c + "/" + folder);
    // The other drives are folders of their own outside C, so a path on one of them cannot be
    // reached through C.
    for (const char* letter : {"d", "e", "r", "t"}) fs::create_directories(Root().Under(letter));
    keepline::testing::WriteWholeFile(c + "/notes.txt", "x");
    // Maps drive letters and one share to folders. D is marked removable. The share \\srv\share
    // points into C's own folder, so whether a source is local has to follow from the path it was
    // chosen by, not from where its files lie.
    Root().WritePlatformIni("[drives]\nC=" + c + "\nD=" + Root().Under("d") + ";removable\nE=" + Root().Under("e") +
                            "\nR=" + Root().Under("r") + "\nT=" + Root().Under("t") + "\n[unc]\n\\\\srv\\share=" + c +
                            "/srv/share\n");
    shell = vaultdesk::MakeMachineShellNamespace(c + "/home/u", c + "/home/u/Desktop");
    types = vaultdesk::MakeContentTypeDescriber();
    selection.AttachShell(shell.get(), types.get());
  }
  // Pages made here share the fixture's document, host and selection, so marks left by one page
  // are there for the next. With the default environment both functions are empty and the page
  // uses the platform's own answers.
  std::unique_ptr<CShadowSourcePage> MakePage(ShadowSourceEnvironment environment = {}) {
    auto page = std::make_unique<CShadowSourcePage>(BackupStepContext{&doc, &host, &ui, {}}, selection,
                                                    std::move(environment));
    doc.AddView(page.get());
    return page;
  }

  std::string c;
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  FakeHost host;
  std::unique_ptr<vaultdesk::IShellNamespace> shell;
  std::unique_ptr<vaultdesk::ITypeDescriber> types;
  // Declared after shell and types, whose raw pointers it is given in SetUp, so it is destroyed
  // before them.
  CCheckTreeModel selection;
};

TEST_F(ShadowSourcePageTest, ANewJobChecksTheDocumentsFolderAndAChangedJobItsOwnSources) {
  // The user's documents folder, named but not made yet: made and checked.
  keepline::testing::ScopedEnvVar docs("XDG_DOCUMENTS_DIR", (c + "/home/u/My Docs").c_str());
  auto page = MakePage();
  int selects = 0;
  // Set before LoadSources, which has to call it exactly once for a load.
  page->onSelectFirstRoot = [&] { ++selects; };
  host.wizardMode = kModeNewContinuous;
  page->LoadSources();
  EXPECT_TRUE(fs::is_directory(c + "/home/u/My Docs"));
  // The host folder comes back as a drive path through the map of C. A checked folder ends in a
  // backslash; a checked file, as notes.txt below, does not.
  EXPECT_EQ(page->CollectCheckedPaths(), std::vector<CString>{CString(u"C:\\home\\u\\My Docs\\")});
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(doc.GetBackupShadowView(), page.get());

  // A continuous job being changed: its sources replace the marks.
  CStringList& loaded = doc.GetLoadedJobItems()->m_continuousSources;
  loaded.AddTail(u"C:\\data\\sub\\");
  loaded.AddTail(u"C:\\notes.txt");
  host.wizardMode = kModeChangeContinuous;
  page->OnCommand(kCmdRefreshPage, 0);
  // Breadth-first: the file at the top before the folder below.
  EXPECT_EQ(page->CollectCheckedPaths(), (std::vector<CString>{CString(u"C:\\notes.txt"), CString(u"C:\\data\\sub\\")}));

  // No documents folder to be told, or one outside every drive: nothing.
  for (std::string folder : {std::string(), std::string("/proc/no-drive-here")}) {
    // The second function of the environment stands in for the lookup of the documents folder. The
    // marks of the changed job are still in the shared selection at this point, so an empty result
    // also shows that the load drops old marks.
    auto none = MakePage({{}, [folder] { return folder; }});
    host.wizardMode = kModeNewJob;
    none->LoadSources();
    EXPECT_TRUE(none->CollectCheckedPaths().empty()) << folder;
  }

  // The filter button switches pages and remembers it.
  host.showShadowSources = 1;
  page->OnCommand(shadow_ids::kShowFilter, kNotifyClicked);
  EXPECT_EQ(host.showShadowSources, 0);
  EXPECT_EQ(host.filterPageShown, 1);
}

TEST_F(ShadowSourcePageTest, ASourceWithoutADriveLetterOrOnANetworkDriveIsNotLocal) {
  // The drive types the platform answers, by letter (R a network drive).
  const std::map<char16_t, UINT> kinds = {{u'C', 3}, {u'D', 2}, {u'E', 5}, {u'R', 4}, {u'T', 6}};
  auto page = MakePage({[&](const CString& root) {
                          // The page has to ask with a bare root of three characters such as
                          // "R:\", not with the whole path of the source.
                          EXPECT_EQ(root.GetLength(), 3);
                          // at() throws for any letter not in the table. A share path starts with
                          // a backslash and has no entry, so the page has to recognise it without
                          // asking for a drive type.
                          return kinds.at(root[0]);
                        },
                        {}});
  // One source that is not local is enough: "C:\data\" with "R:\" gives true although the first is
  // local. No source at all gives false.
  struct Case {
    std::vector<CString> checked;
    bool nonLocal;
  } cases[] = {
      {{}, false},
      {{u"C:\\data\\"}, false},
      {{u"D:\\", u"E:\\", u"T:\\"}, false},
      {{u"C:\\data\\", u"R:\\"}, true},
      {{u"\\\\srv\\share\\inside\\"}, true},
      {{u"C:\\notes.txt", u"\\\\srv\\share\\"}, true},
  };
  for (const Case& k : cases) {
    selection.Refresh(true);
    ASSERT_TRUE(selection.SetCheckedPaths(k.checked).empty());
    EXPECT_EQ(page->HasNonLocalSource(), k.nonLocal) << (k.checked.empty() ? "" : platform::ToUtf8(k.checked.back().str()));
  }

  // The platform's own answers: a plain folder and removable media are
  // local, a share is not.
  auto real = MakePage();
  // D comes from the platform file as removable and still counts as local.
  for (const auto& [path, nonLocal] : {std::pair{u"C:\\data\\", false}, std::pair{u"D:\\", false},
                                       std::pair{u"\\\\srv\\share\\inside\\", true}}) {
    // Refreshing and setting the paths together have to leave no mark of the case before. The loop
    // above ended with a share checked, which would otherwise make the plain folder here count as
    // non-local.
    selection.Refresh(true);
    ASSERT_TRUE(selection.SetCheckedPaths({CString(path)}).empty());
    EXPECT_EQ(real->HasNonLocalSource(), nonLocal) << platform::ToUtf8(path);
  }
}

// The schedule page -------------------------------------------------------

namespace sid = schedule_ids;

// Fills the weekday as well, because the page stores one in the record. The month must be 1 to 12,
// as it indexes the offset table. Milliseconds stay zero.
SYSTEMTIME Time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  // Only Sunday-relative weekdays of the dates the tests use matter.
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so a leap day only shifts the dates that
  // follow it.
  int y = year - (month < 3 ? 1 : 0);
  // For 15 April 2026: 2026 + 506 - 20 + 5 + 5 + 15 = 2537, and 2537 % 7 = 3, a Wednesday with
  // Sunday as 0.
  t.wDayOfWeek = static_cast<WORD>((y + y / 4 - y / 100 + y / 400 + kOffsets[month - 1] + day) % 7);
  return t;
}

// Keeps whatever it is given, without any check of the date: a 31 in April stays until the page
// itself corrects it. A control never set answers an all-zero time.
class FakeDateTimes : public IDateTimeControls {
 public:
  SYSTEMTIME GetDateTime(int id) const override {
    auto it = values.find(id);
    return it == values.end() ? SYSTEMTIME{} : it->second;
  }
  void SetDateTime(int id, const SYSTEMTIME& value) override { values[id] = value; }
  void SetFormat(int id, const CString& format) override { formats[id] = format; }
  std::map<int, SYSTEMTIME> values;
  std::map<int, CString> formats;
};

// Runs the schedule page at a clock that stands still. The page's clock function reads now through
// the captured this, so a kit must stay where it was made, and a test could move the clock by
// changing now.
struct ScheduleKit {
  explicit ScheduleKit(DWORD kind, SYSTEMTIME clock = Time(2026, 4, 15, 10, 20, 30)) : now(clock) {
    // The kind has to be in place before OnInitDialog, since the page opens with the category and
    // the radios of that kind.
    doc.m_jobKind = kind;
    doc.ResetBackupSchedule();
    // The record's defaults on the page's clock.
    JobSchedule& s = doc.m_backupSchedule;
    // The date of a once job and that of a monthly job are separate fields, and both start at
    // today.
    s.year = s.monthlyYear = now.wYear;
    s.month = s.monthlyMonth = now.wMonth;
    s.day = s.monthlyDay = now.wDay;
    s.hour = now.wHour;
    s.minute = now.wMinute;
    s.second = now.wSecond;
    doc.AddView(&page);
    page.OnInitDialog();
  }
  // Categories count from 1 and the radios from 0, so category 3 checks the radio at index 2. All
  // the others are unchecked by hand, and the click then tells the page. A category outside the
  // list would index past its end.
  void Choose(int category) {
    for (size_t i = 0; i < sid::kCategoryRadios.size(); ++i)
      controls.SetCheck(sid::kCategoryRadios[i], static_cast<int>(i) + 1 == category ? kChecked : kUnchecked);
    page.OnCommand(sid::kCategoryRadios[static_cast<size_t>(category - 1)], kNotifyClicked);
  }
  // Reads the control first and changes only hour and minute, so the date and seconds already in
  // it stay. No notification is sent.
  void SetTime(int id, int hour, int minute) {
    SYSTEMTIME t = times.GetDateTime(id);
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    times.SetDateTime(id, t);
  }
  void SetDay(int id, int day) {
    SYSTEMTIME t = times.GetDateTime(id);
    t.wDay = static_cast<WORD>(day);
    times.SetDateTime(id, t);
  }
  // Unlike SetDay, this reports the change, because the page then fits the day control to the
  // length of the month.
  void SetYear(int year) {
    SYSTEMTIME t = times.GetDateTime(sid::kYear);
    t.wYear = static_cast<WORD>(year);
    times.SetDateTime(sid::kYear, t);
    page.OnCommand(sid::kYear, kNotifyChanged);
  }
  // The list counts from 0: April is entry 3.
  void SetMonth(int month) {
    controls.SetSelection(sid::kMonthCombo, month - 1);
    page.OnCommand(sid::kMonthCombo, kNotifySelChange);
  }

  SYSTEMTIME now;
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  FakeHost host;
  FakeOptionPageControls controls;
  FakeDateTimes times;
  // The locale is fixed too, so the start time format does not depend on the machine running the
  // tests.
  CSchedulePage page{BackupStepContext{&doc, &host, &ui, {}}, controls, times,
                     CSchedulePage::Environment{[this] { return now; }, [] { return std::string("de_DE.UTF-8"); }}};
};

// Each case chooses a category, sets its controls and applies once. The message decides which half
// is checked: either the category is stored with no message shown, or exactly one message appears
// and the record stays as it was.
TEST(SchedulePageTest, ApplyingAtAFixedClockStoresWhatTheCategoryNeedsOrRefusesAndKeepsTheRecord) {
  struct Case {
    const char* what;
    DWORD kind;
    SYSTEMTIME clock;
    int category;
    std::function<void(ScheduleKit&)> set;
    UINT message;  // 0: accepted
    std::function<void(const CTarvik32Doc&)> check;
  } cases[] = {
      {"once, 59 seconds in the past", kJobKindFileBackup, Time(2026, 4, 15, 10, 20, 59), 2,
       [](ScheduleKit& k) { k.SetTime(sid::kStartTime, 10, 20); }, 0,
       [](const CTarvik32Doc& d) {
         EXPECT_EQ(d.m_backupSchedule.year, 2026u);
         EXPECT_EQ(d.m_backupSchedule.month, 4u);
         EXPECT_EQ(d.m_backupSchedule.day, 15u);
         EXPECT_EQ(d.m_backupSchedule.hour, 10u);
         EXPECT_EQ(d.m_backupSchedule.minute, 20u);
       }},
      {"once, 60 seconds in the past", kJobKindFileBackup, Time(2026, 4, 15, 10, 21, 0), 2,
       [](ScheduleKit& k) { k.SetTime(sid::kStartTime, 10, 20); }, kMsgStartInPast, nullptr},
      {"once, a day of another year", kJobKindImage, Time(2026, 4, 15, 10, 20, 30), 2,
       [](ScheduleKit& k) {
         // The day comes after year and month, because changing either of those lets the page
         // rewrite the day control.
         k.SetYear(2027);
         k.SetMonth(2);
         k.SetDay(sid::kDay, 3);
         k.SetTime(sid::kStartTime, 7, 5);
       },
       0,
       [](const CTarvik32Doc& d) {
         EXPECT_EQ(d.m_backupSchedule.category, kScheduleOnce);
         EXPECT_EQ(d.m_backupSchedule.year, 2027u);
         EXPECT_EQ(d.m_backupSchedule.month, 2u);
         EXPECT_EQ(d.m_backupSchedule.day, 3u);
         // The weekday stays today's (a Wednesday).
         EXPECT_EQ(d.m_backupSchedule.dayOfWeek, 4u);
         EXPECT_EQ(d.m_backupSchedule.hour, 7u);
       }},
      {"hourly 0:00", kJobKindFileBackup, Time(2026, 4, 15, 10, 20, 30), 3,
       [](ScheduleKit& k) {
         // An interval of no hours and no minutes is refused; a single minute, as in the next
         // case, is enough.
         k.SetTime(sid::kIntervalHours, 0, 0);
         k.SetTime(sid::kIntervalMinutes, 0, 0);
       },
       kMsgNoInterval, nullptr},
      {"hourly 0:01", kJobKindContinuous, Time(2026, 4, 15, 10, 20, 30), 3,
       [](ScheduleKit& k) {
         k.SetTime(sid::kIntervalHours, 0, 0);
         k.SetTime(sid::kIntervalMinutes, 0, 1);
       },
       0, [](const CTarvik32Doc& d) { EXPECT_EQ(d.m_backupSchedule.everyMinute, 1u); }},
      {"hourly 2:30", kJobKindContinuous, Time(2026, 4, 15, 10, 20, 30), 3,
       [](ScheduleKit& k) {
         // Only the interval controls' hour and minute count.
         k.SetTime(sid::kIntervalHours, 2, 59);
         k.SetTime(sid::kIntervalMinutes, 23, 30);
       },
       0,
       [](const CTarvik32Doc& d) {
         EXPECT_EQ(d.m_backupSchedule.everyHour, 2u);
         EXPECT_EQ(d.m_backupSchedule.everyMinute, 30u);
         // As a continuous job's interval word: hours above minutes.
         EXPECT_EQ((d.m_backupSchedule.everyHour << 16) | d.m_backupSchedule.everyMinute, 131102u);
       }},
      {"daily, no weekday", kJobKindFileBackup, Time(2026, 4, 15, 10, 20, 30), 4,
       [](ScheduleKit& k) {
         // The seven weekday boxes have consecutive ids with Sunday first, so an index counts from
         // 0 for Sunday.
         for (int i = 0; i < 7; ++i) k.controls.SetCheck(sid::kFirstWeekdayCheck + i, kUnchecked);
       },
       kMsgNoWeekday, nullptr},
      {"daily, Monday and Friday", kJobKindFileBackup, Time(2026, 4, 15, 10, 20, 30), 4,
       [](ScheduleKit& k) {
         for (int i = 0; i < 7; ++i) k.controls.SetCheck(sid::kFirstWeekdayCheck + i, i == 1 || i == 5 ? kChecked : kUnchecked);
       },
       0,
       [](const CTarvik32Doc& d) {
         bool flags[7];
         for (size_t i = 0; i < 7; ++i) flags[i] = d.m_backupSchedule.weekdays[i] != 0;
         // Bit i stands for day i: Monday is 2 and Friday is 32, together 34 or 0x22.
         EXPECT_EQ(WeekdayMaskFromFlags(flags), 0x22);
       }},
      {"weekly on Thursday", kJobKindImage, Time(2026, 4, 15, 10, 20, 30), 5,
       [](ScheduleKit& k) { k.controls.SetSelection(sid::kWeekdayCombo, 4); }, 0,
       [](const CTarvik32Doc& d) {
         // A weekly job uses the same seven flags as a daily one, with only the chosen day set:
         // entry 4 of the list, Thursday.
         EXPECT_EQ(d.m_backupSchedule.weekdays, (std::array<DWORD, 7>{0, 0, 0, 0, 1, 0, 0}));
       }},
      {"monthly on the 31st", kJobKindFileBackup, Time(2026, 4, 15, 10, 20, 30), 6,
       [](ScheduleKit& k) { k.SetDay(sid::kDay, 31); }, 0,
       [](const CTarvik32Doc& d) {
         // April has 30 days, yet 31 is kept: for a monthly job the day is not fitted to the
         // current month.
         EXPECT_EQ(d.m_backupSchedule.monthlyDay, 31u);
         EXPECT_EQ(d.m_backupSchedule.monthlyMonth, 4u);
       }},
      {"now", kJobKindFileBackup, Time(2026, 4, 15, 10, 20, 30), 1, [](ScheduleKit& k) { k.SetTime(sid::kStartTime, 3, 4); },
       0,
       [](const CTarvik32Doc& d) {
         const JobSchedule& s = d.m_backupSchedule;
         EXPECT_EQ(s.category, kScheduleNow);
         // The stored weekday counts from 1 for Sunday, so Wednesday, 3 in the clock's SYSTEMTIME,
         // becomes 4.
         EXPECT_EQ((std::array<DWORD, 4>{s.year, s.month, s.day, s.dayOfWeek}), (std::array<DWORD, 4>{2026, 4, 15, 4}));
         // 3:04 is hours before the clock's 10:20 and is accepted all the same, so the check for a
         // start in the past does not apply to this category.
         EXPECT_EQ((std::array<DWORD, 2>{s.hour, s.minute}), (std::array<DWORD, 2>{3, 4}));
         // The interval group is the current time for every category but hourly.
         EXPECT_EQ((std::array<DWORD, 3>{s.everyHour, s.everyMinute, s.monthlyDay}), (std::array<DWORD, 3>{10, 20, 15}));
       }},
      {"continuous", kJobKindContinuous, Time(2026, 4, 15, 10, 20, 30), 7, nullptr, 0,
       [](const CTarvik32Doc& d) { EXPECT_EQ(d.m_backupSchedule.category, kScheduleContinuous); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScheduleKit kit(c.kind, c.clock);
    // No case expects 12 here, so a value that was not written anew would show up in the checks of
    // the interval.
    kit.doc.m_backupSchedule.everyHour = 12;
    // Chosen before the case sets its controls, so the case's own values are the last ones written
    // before the schedule is applied.
    kit.Choose(c.category);
    if (c.set) c.set(kit);
    // Copied after the clicks and changes, so the comparison below covers only what ApplySchedule
    // does.
    const JobSchedule before = kit.doc.m_backupSchedule;
    const int accepted = kit.page.ApplySchedule();
    EXPECT_EQ(accepted, c.message == 0 ? 1 : 0);
    if (c.message) {
      EXPECT_EQ(kit.ui.MessageIds(), std::vector<UINT>{c.message});
      // A refusal changes nothing of the record.
      EXPECT_TRUE(kit.doc.m_backupSchedule == before);
    } else {
      EXPECT_TRUE(kit.ui.messages.empty());
      EXPECT_EQ(kit.doc.m_backupSchedule.category, static_cast<DWORD>(c.category));
      if (c.check) c.check(kit.doc);
    }
    // The choice on the page stays after a refusal as well, so the user can correct it there.
    EXPECT_EQ(kit.page.GetCategory(), c.category);
  }
}

// A day past the end of the chosen month is moved to its last day, and it is not moved back when a
// longer month follows.
TEST(SchedulePageTest, TheDayOfAOnceJobStaysInsideTheChosenMonth) {
  ScheduleKit kit(kJobKindFileBackup, Time(2026, 1, 10, 9, 0, 0));
  kit.Choose(kScheduleOnce);
  kit.SetMonth(1);
  kit.SetDay(sid::kDay, 31);
  // Traced from 31 January: April cuts the day to 30, February 2028 to 29 and February 2027 to 28,
  // and March then keeps 28 although it has 31 days.
  struct Step {
    int year, month, day;
  } steps[] = {{2026, 4, 30}, {2028, 2, 29}, {2027, 2, 28}, {2027, 3, 28}};
  for (const Step& s : steps) {
    // The year is touched only when it differs, so a step inside the same year tests the month
    // list alone.
    if (kit.times.GetDateTime(sid::kYear).wYear != s.year) kit.SetYear(s.year);
    kit.SetMonth(s.month);
    const SYSTEMTIME day = kit.times.GetDateTime(sid::kDay);
    EXPECT_EQ(day.wDay, s.day) << s.year << "-" << s.month;
    // For a once job the day control moves along into the chosen month, which is what limits the
    // days it can hold.
    EXPECT_EQ(day.wMonth, s.month);
  }
  // 29 February of a leap year is a day that can be chosen and stored.
  kit.SetYear(2028);
  kit.SetMonth(2);
  kit.SetDay(sid::kDay, 29);
  ASSERT_EQ(kit.page.ApplySchedule(), 1);
  EXPECT_EQ((std::array<DWORD, 3>{kit.doc.m_backupSchedule.year, kit.doc.m_backupSchedule.month,
                                  kit.doc.m_backupSchedule.day}),
            (std::array<DWORD, 3>{2028, 2, 29}));
  // Outside "once" the month list changes no day.
  kit.Choose(kScheduleMonthly);
  kit.SetDay(sid::kDay, 31);
  kit.SetMonth(4);
  EXPECT_EQ(kit.times.GetDateTime(sid::kDay).wDay, 31);
}

TEST(SchedulePageTest, EachJobKindOffersItsCategoriesAndAKindChangeStartsFromTheDefaults) {
  struct Case {
    DWORD kind;
    int category;            // what a new job opens with
    // Control ids of the radios that must be disabled. Every other category radio has to be
    // enabled, which the loop below checks as well.
    std::vector<int> disabled;
    bool backupType;         // the full and incremental radios shown
  } cases[] = {
      {kJobKindFileBackup, kScheduleNow, {5774}, true},
      {kJobKindContinuous, kScheduleContinuous, {5775, 1146}, false},
      {kJobKindImage, kScheduleNow, {5782, 5774}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ScheduleKit kit(c.kind);
    int layouts = 0;
    bool continuousLayout = false;
    // Attached after the kit has run OnInitDialog, so only the LoadSchedule below is counted. The
    // flag is true for a continuous job.
    kit.page.onAdjustLayout = [&](bool up) {
      ++layouts;
      continuousLayout = up;
    };
    kit.page.LoadSchedule();
    EXPECT_EQ(layouts, 1);
    EXPECT_EQ(continuousLayout, c.kind == kJobKindContinuous);
    EXPECT_EQ(kit.page.GetCategory(), c.category);
    for (int radio : sid::kCategoryRadios) {
      const bool off = std::find(c.disabled.begin(), c.disabled.end(), radio) != c.disabled.end();
      EXPECT_EQ(kit.controls.IsEnabled(radio), !off) << radio;
    }
    for (int id : {sid::kFull, sid::kIncremental, sid::kFullLabel, sid::kIncrementalLabel, sid::kBackupTypeGroup})
      EXPECT_EQ(kit.controls.hidden.count(id) == 0, c.backupType) << id;
    // The page has been initialised and loaded again by now, and the list must still hold seven
    // days, not have them added twice.
    EXPECT_EQ(kit.controls.GetItems(sid::kWeekdayCombo).size(), 7u);
    EXPECT_EQ(kit.controls.GetItems(sid::kMonthCombo).at(11), CString(u"December"));
  }

  // Full or incremental goes to the job kind's own field.
  for (DWORD kind : {kJobKindFileBackup, kJobKindImage}) {
    // File and image jobs keep their backup type in separate fields; the field of the other kind
    // has to stay at full.
    ScheduleKit kit(kind);
    kit.controls.SetCheck(sid::kFull, kUnchecked);
    kit.controls.SetCheck(sid::kIncremental, kChecked);
    ASSERT_EQ(kit.page.ApplySchedule(), 1);
    EXPECT_EQ(kind == kJobKindImage ? kit.doc.m_imageBackupType : kit.doc.m_backupType, kBackupTypeIncremental);
    EXPECT_EQ(kind == kJobKindImage ? kit.doc.m_backupType : kit.doc.m_imageBackupType, kBackupTypeFull);
    // And back when the page shows the job again.
    kit.controls.SetCheck(sid::kIncremental, kUnchecked);
    kit.page.LoadSchedule();
    EXPECT_EQ(kit.controls.GetCheck(sid::kIncremental), kChecked);
  }

  // The page was last loaded for a continuous job; a file job now: reset.
  ScheduleKit kit(kJobKindContinuous);
  // Set by hand to say the page has already been loaded for this kind. OnShowWindow compares it
  // with the document's kind, resets the schedule when they differ and then stores the new kind.
  kit.host.scheduleKindSeen = kJobKindContinuous;
  kit.page.OnShowWindow();
  EXPECT_EQ(kit.page.GetCategory(), kScheduleContinuous);
  kit.doc.m_jobKind = kJobKindFileBackup;
  kit.page.OnShowWindow();
  EXPECT_EQ(kit.page.GetCategory(), kScheduleNow);
  EXPECT_EQ(kit.doc.m_backupSchedule.category, kScheduleNow);
  EXPECT_EQ(kit.host.scheduleKindSeen, static_cast<int>(kJobKindFileBackup));
  // The same kind again keeps what the user chose.
  kit.Choose(kScheduleWeekly);
  kit.page.OnShowWindow();
  EXPECT_EQ(kit.page.GetCategory(), kScheduleWeekly);
}

TEST(SchedulePageTest, EachCategoryShowsItsOwnControlsAndTheStoredScheduleComesBack) {
  ScheduleKit kit(kJobKindFileBackup);
  // The fake lists the ids that are hidden; an id missing from that list counts as visible.
  auto shown = [&](int id) { return kit.controls.hidden.count(id) == 0; };
  struct Case {
    int category;
    std::vector<int> visible, invisible;
  } cases[] = {
      {kScheduleNow, {}, {sid::kStartTime, sid::kDay, sid::kWeekdayGroup, sid::kFirstWeekdayCheck, sid::kIntervalHours}},
      {kScheduleOnce, {sid::kStartTime, sid::kDay, sid::kMonthCombo, sid::kYear, sid::kDetailsGroup}, {sid::kIntervalHours, sid::kWeekdayCombo}},
      {kScheduleHourly, {sid::kStartTime, sid::kIntervalHours, sid::kIntervalMinutes, sid::kHoursUnit}, {sid::kDay, sid::kYear}},
      {kScheduleDaily, {sid::kStartTime, sid::kWeekdayGroup, sid::kWeekdayLabel, sid::kFirstWeekdayCheck + 6}, {sid::kDetailsGroup, sid::kDay}},
      {kScheduleWeekly, {sid::kStartTime, sid::kWeekdayCombo, sid::kWeekdayComboLabel}, {sid::kWeekdayGroup, sid::kDay}},
      {kScheduleMonthly, {sid::kStartTime, sid::kDay, sid::kDayLabel, sid::kDayUnit}, {sid::kMonthCombo, sid::kYear}},
  };
  // One kit goes through all categories in turn, so each choice also has to hide what the one
  // before had shown, such as the day and year of a once job when hourly follows.
  for (const Case& c : cases) {
    kit.Choose(c.category);
    for (int id : c.visible) EXPECT_TRUE(shown(id)) << c.category << " " << id;
    for (int id : c.invisible) EXPECT_FALSE(shown(id)) << c.category << " " << id;
  }

  // A stored weekly schedule at 23:45 on Saturday comes back as it was.
  JobSchedule& s = kit.doc.m_backupSchedule;
  // Written straight into the record while the page still shows the monthly category, so
  // everything checked after the load comes from the record.
  s.category = kScheduleWeekly;
  s.year = 2026;
  s.month = 5;
  s.day = 9;
  s.hour = 23;
  s.minute = 45;
  s.weekdays = {0, 0, 0, 0, 0, 0, 1};
  kit.page.LoadSchedule();
  EXPECT_EQ(kit.page.GetCategory(), kScheduleWeekly);
  EXPECT_EQ(kit.controls.GetSelection(sid::kWeekdayCombo), 6);
  // Month 5 of the record is entry 4 of the list, which counts from 0.
  EXPECT_EQ(kit.controls.GetSelection(sid::kMonthCombo), 4);
  EXPECT_EQ(kit.times.GetDateTime(sid::kStartTime).wHour, 23);
  EXPECT_EQ(kit.times.GetDateTime(sid::kStartTime).wMinute, 45);
  // The day control holds the day in December, so that 31 fits.
  EXPECT_EQ(kit.times.GetDateTime(sid::kDay).wMonth, 12);
  // A record of no calendar date loads as today without fault.
  s.month = 13;
  s.day = 0;
  kit.page.LoadSchedule();
  // Month 4 is that of the kit's clock, neither the 13 stored now nor the May loaded before.
  EXPECT_EQ(kit.times.GetDateTime(sid::kStartTime).wMonth, 4);
}

TEST(SchedulePageTest, AnEnglishUnitedStatesTimeLocaleShowsATwelveHourClock) {
  struct Case {
    const char* locale;
    const char16_t* format;
  } cases[] = {
      {"en_US.UTF-8", u"h':'mm':'ss tt"}, {"en_US", u"h':'mm':'ss tt"}, {"en_GB.UTF-8", u"H':'mm':'ss"},
      {"de_DE.UTF-8", u"H':'mm':'ss"},    {"C", u"H':'mm':'ss"},        {"", u"H':'mm':'ss"},
  };
  // Only en_US gives the twelve-hour clock, with or without an encoding after it. Another English
  // locale, "C" and an empty name all get the 24-hour format.
  for (const Case& c : cases) EXPECT_EQ(StartTimeFormat(c.locale), CString(c.format)) << c.locale;
  {
    // With no LC_ALL, LC_TIME has to win over LANG. The inner variable below then puts LC_ALL
    // above both, and being declared later it is destroyed first.
    keepline::testing::ScopedEnvVar all("LC_ALL", nullptr), time("LC_TIME", "en_US.UTF-8"), lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(UserTimeLocale(), "en_US.UTF-8");
    keepline::testing::ScopedEnvVar over("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(UserTimeLocale(), "fr_FR.UTF-8");
  }
  ScheduleKit kit(kJobKindFileBackup);
  // Follows the kit's German locale, which is handed to the page and not read from the
  // environment.
  EXPECT_EQ(kit.times.formats.at(sid::kStartTime), CString(u"H':'mm':'ss"));
  EXPECT_EQ(kit.times.formats.at(sid::kYear), CString(u"yyyy"));
}

}  // namespace
