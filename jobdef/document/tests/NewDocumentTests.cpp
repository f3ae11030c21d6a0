// A new job document against the tables of defaults, at a fixed time.
#include "jobdef/document/tests/DocumentTestSupport.h"

#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/fakes/FakePageViews.h"
#include "vaultdesk/locations/CheckTreeModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace jobdoc_test {
namespace {

// Holds a fresh job document to its expected start values and checks the small services it offers:
// default names, filter texts, view lookup, release of its contents and message texts. The fixture
// hands the document its scripted windows, clock and computer name by reference, so a test can
// change them after the document is made and see the next call follow. Tests that expect a reset
// to undo something first set a value different from the default. This helper turns a linked
// string list into a vector, so that content and order are compared in one step.
std::vector<CString> Strings(CStringList& list) {
  std::vector<CString> out;
  for (POSITION pos = list.GetHeadPosition(); pos;) out.push_back(list.GetNext(pos));
  return out;
}

class NewDocumentTest : public DocumentTest {};

// The expected names and times come from the fixture's clock: 08:05:01 UTC is 09:05:01 in the
// fixed zone, which gives 20080307_090501 behind the computer name. The three job names are
// expected to be the same, while the copy of the name stays empty.
TEST_F(NewDocumentTest, JobAndSchedulesFollowTheDefaultTables) {
  auto doc = MakeDocument();
  ASSERT_TRUE(doc->OnNewDocument());

  EXPECT_EQ(doc->m_jobKind, kJobKindContinuous);
  EXPECT_EQ(doc->m_backupJobName, CString(u"PC1_20080307_090501"));
  EXPECT_EQ(doc->m_restoreJobName, CString(u"PC1_20080307_090501"));
  EXPECT_EQ(doc->m_migrationJobName, CString(u"PC1_20080307_090501"));
  EXPECT_TRUE(doc->m_jobNameCopy.IsEmpty());
  EXPECT_TRUE(doc->m_description.IsEmpty());
  EXPECT_EQ(doc->m_backupType, 1u);
  EXPECT_EQ(doc->m_imageBackupType, 1u);
  EXPECT_EQ(doc->m_imageType, 0u);
  EXPECT_EQ(doc->m_imageType2, 0u);
  EXPECT_EQ(doc->m_revisionMode, 3u);
  EXPECT_EQ(doc->m_revisionCount, 1u);
  EXPECT_EQ(doc->m_revisionWord, 0u);
  EXPECT_TRUE(doc->m_archiveSignature.IsEmpty());
  EXPECT_FALSE(doc->IsSaveCommand());

  // 2008-03-07 was a Friday: day of week 6 counting Sunday as 1.
  JobSchedule backup{};
  backup.category = kScheduleContinuous;
  backup.kind1 = 2;
  backup.kind2 = 1;
  backup.year = 2008;
  backup.month = 3;
  backup.day = 7;
  backup.dayOfWeek = 6;
  backup.hour = 9;
  backup.minute = 5;
  backup.second = 1;
  backup.weekdays = {1, 1, 1, 1, 1, 1, 1};
  backup.monthlyYear = 2008;
  backup.monthlyMonth = 3;
  backup.monthlyDay = 7;
  backup.everyHour = 12;
  backup.everyMinute = 0;
  backup.intervalSecond = 1;
  // The expected record starts zeroed, so a field not set above is expected to be zero as well.
  EXPECT_EQ(doc->m_backupSchedule, backup);

  // Copied from the backup schedule, so the weekday flags, monthly date and repeat values are
  // expected here too; just the category and the first kind word differ.
  JobSchedule migration = backup;
  migration.category = kScheduleNow;
  migration.kind1 = 1;
  EXPECT_EQ(doc->m_migrationSchedule, migration);

  // The restore record sets only category, start date and time.
  JobSchedule restore{};
  restore.category = kScheduleNow;
  restore.year = 2008;
  restore.month = 3;
  restore.day = 7;
  restore.hour = 9;
  restore.minute = 5;
  restore.second = 1;
  EXPECT_EQ(doc->m_restoreSchedule, restore);
}

TEST_F(NewDocumentTest, OptionsAndSettingsFollowTheDefaultTables) {
  // Set before the document is made, because the eject value of 1 expected for the three disc
  // records below comes from it.
  ui.ejectSetting = 1;
  auto doc = MakeDocument();
  ASSERT_TRUE(doc->OnNewDocument());
  const BackupOptions& o = doc->m_options;

  struct Word {
    const char* name;
    DWORD value;
    DWORD expected;
  };
  // The table copies the values while it is built, so it has to stand after OnNewDocument. A
  // mismatch is reported by its name and the loop goes on to the next word.
  const Word words[] = {
      {"compare", o.compare, 0},           {"tone", o.tone, 0},
      {"compression", o.compression, 3},   {"option word 1", o.optionWord1, 1},
      {"option word 2", o.optionWord2, 0}, {"option word 3", o.optionWord3, 0},
      {"outlook", o.outlook, 0},           {"option word 4", o.optionWord4, 0},
      {"image compression", o.imageCompression, 1},
      {"image verification", o.imageVerification, 0},
      {"span size", o.spanSize, 0},        {"image span size", o.imageSpanSize, 0},
      {"optical destination", o.opticalDestination, 1},
      {"ftp destination", o.ftpDestination, 0},
      {"ftp port", o.ftpPort, 21},         {"use password", o.usePassword, 0},
      {"encrypt", o.encrypt, 0},           {"key size", o.keySizeCode, 0},
      {"image password flag", o.imagePasswordFlag, 0},
      {"image encrypt", o.imageEncrypt, 0},
      {"image key size", o.imageKeySizeCode, 0},
      {"filter action", o.filterAction, 1},
      {"audio", o.filterAudio, 0},         {"pictures", o.filterPictures, 0},
      {"video", o.filterVideo, 0},         {"documents", o.filterDocuments, 0},
      {"custom", o.filterCustom, 0},       {"notification word", o.notificationWord, 1},
      {"option word 6", o.optionWord6, 1}, {"open files", o.openFiles, 1},
      {"cover printing", o.coverPrinting, 0},
      {"virus scan", o.virusScan, 0},      {"virus scan action", o.virusScanAction, 0},
      {"retain full path", o.retainFullPath, 1},
      {"synchronise deletion", o.syncDeletion, 0},
      {"option word 9", o.optionWord9, 0}, {"migration action", o.migrationAction, 1},
      {"restore replace", doc->m_restore.replace, 1},
      {"restore option 2", doc->m_restore.restoreOption2, 2},
      {"restore option 3", doc->m_restore.restoreOption3, 0},
      {"restore ftp port", doc->m_restore.ftpPort, 21},
      {"migration mode", doc->m_migration.mode, 0},
      {"idle time", doc->m_migration.idleTime, 10},
      {"retry time", doc->m_migration.retryTime, 60},
      {"priority", doc->m_migration.priority, 0},
  };
  for (const Word& w : words) EXPECT_EQ(w.value, w.expected) << w.name;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(o.scriptSwitch[i], 0u) << i;
    EXPECT_TRUE(o.scriptText[i].IsEmpty()) << i;
  }

  struct Disc {
    const char* name;
    const DiscOptions& disc;
    BYTE containData;
    const char16_t* speedText;
  };
  // The letters are stored as byte codes: 'e' is 101 and 'g' is 103, the numbers the option file
  // tests read back for kContainDataAppend and kContainDataAsk. So the image disc starts with a
  // different choice from the other two, and the file disc alone has a speed text.
  const Disc discs[] = {{"file", o.fileDisc, 'e', u"2x"}, {"image", o.imageDisc, 'g', u""},
                        {"migration", o.migrationDisc, 'e', u""}};
  for (const Disc& d : discs) {
    EXPECT_EQ(d.disc.method, 0) << d.name;
    EXPECT_EQ(d.disc.maxWriteSpeed, 0u) << d.name;
    EXPECT_EQ(d.disc.containData, d.containData) << d.name;
    EXPECT_EQ(d.disc.eject, 1) << d.name << ": the application's eject setting";
    EXPECT_EQ(d.disc.deviceInterface, 'h') << d.name;
    EXPECT_EQ(d.disc.writeSpeedText, CString(d.speedText)) << d.name;
    EXPECT_TRUE(d.disc.discName.IsEmpty()) << d.name;
  }

  EXPECT_EQ(o.notificationShort, CString(u"JDT"));
  for (const CString* text : {&o.backupFileName, &o.destinationPath, &o.ftpServer, &o.ftpUser, &o.ftpPassword,
                              &o.password, &o.secondPassword, &o.imagePassword, &o.customTypes, &o.filterTypes,
                              &o.notificationText, &o.sender, &o.recipients1, &o.recipients2, &o.optionText1,
                              &o.optionText2})
    EXPECT_TRUE(text->IsEmpty());
  EXPECT_TRUE(o.pathList1.empty() && o.pathList2.empty() && o.snapshotGroup.empty() && o.extraList.empty());
  EXPECT_TRUE(o.myProfileItems.empty());
  EXPECT_NE(doc->GetSelectionRoot(), nullptr);
  // The loaded items come into being at the first GetLoadedJobItems call, so a new document must
  // report none.
  EXPECT_FALSE(doc->HasLoadedJobItems());
}

TEST_F(NewDocumentTest, EveryNewDocumentStartsFromTheIncludeAndPagefileEntries) {
  // D is mapped to the root folder of the machine, and the pagefile entry therefore names drive D.
  // Without this mapping the entry falls back to C, as the next test shows.
  Root().WritePlatformIni("[drives]\nC=c\nD=/\n");
  auto doc = MakeDocument();
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(Strings(doc->m_includeList), std::vector<CString>{CString(u"*.*")});
  EXPECT_EQ(Strings(doc->m_excludeList), std::vector<CString>{CString(u"D:\\pagefile.sys")});

  // From here the document is changed in both lists, the job kind and a schedule value. The second
  // OnNewDocument has to replace these: if it merely appended, *.doc or the temp folder would
  // still be in the lists.
  doc->m_includeList.AddTail(CString(u"*.doc"));
  doc->m_excludeList.RemoveAll();
  doc->m_excludeList.AddTail(CString(u"C:\\temp\\"));
  doc->m_jobKind = kJobKindFileBackup;
  doc->m_backupSchedule.everyHour = 0;
  // The document's clock reads this member at the time of the call, so the same document sees the
  // new time. The local hour is one ahead of UTC in December, which keeps the date at 31 December
  // and gives 235958 in the name.
  now = keepline::testing::UtcFileTime(2009, 12, 31, 22, 59, 58);  // 23:59:58 local
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(Strings(doc->m_includeList), std::vector<CString>{CString(u"*.*")});
  EXPECT_EQ(Strings(doc->m_excludeList), std::vector<CString>{CString(u"D:\\pagefile.sys")});
  EXPECT_EQ(doc->m_jobKind, kJobKindContinuous);
  EXPECT_EQ(doc->m_backupSchedule.category, kScheduleContinuous);
  EXPECT_EQ(doc->m_backupSchedule.everyHour, 12u);
  EXPECT_EQ(doc->m_backupJobName, CString(u"PC1_20091231_235958"));
}

TEST_F(NewDocumentTest, WithoutAMappingOfTheSystemFolderThePagefileIsOnC) {
  auto doc = MakeDocument();
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(Strings(doc->m_excludeList), std::vector<CString>{CString(u"C:\\pagefile.sys")});
}

TEST_F(NewDocumentTest, OnlyTheFirstRestorePageWordSurvivesANewDocument) {
  auto doc = MakeDocument();
  // Three different non-zero words show which one is kept: 5 stays, while 6 and 7 become 0. The
  // replace word is set to 0 because its default is 1.
  doc->m_restore.pageWords = {5, 6, 7};
  doc->m_restore.replace = 0;
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(doc->m_restore.pageWords[0], 5u);
  EXPECT_EQ(doc->m_restore.pageWords[1], 0u);
  EXPECT_EQ(doc->m_restore.pageWords[2], 0u);
  EXPECT_EQ(doc->m_restore.replace, 1u);
}

TEST_F(NewDocumentTest, DefaultJobNameTakesZeroWithoutAComputerName) {
  // With an empty name the fixture's callback returns false, and the job name then starts with 0.
  // The callback reads the member afresh, so the second call on the same document already finds
  // PC1.
  computerName.Empty();
  auto doc = MakeDocument();
  EXPECT_EQ(doc->MakeDefaultJobName(), CString(u"0_20080307_090501"));
  computerName = CString(u"PC1");
  EXPECT_EQ(doc->MakeDefaultJobName(), CString(u"PC1_20080307_090501"));
}

TEST_F(NewDocumentTest, DeleteContentsFreesTheSelectionAndTheLists) {
  auto doc = MakeDocument();
  doc->OnNewDocument();
  // This list is empty in a new document, so it needs an entry before DeleteContents can be seen
  // to clear it.
  doc->m_options.myProfileItems.push_back(MyProfileItem{CString(u"Mail"), CString(u"C:\\Mail")});
  doc->DeleteContents();
  EXPECT_EQ(doc->GetSelectionRoot(), nullptr);
  EXPECT_TRUE(doc->m_includeList.IsEmpty());
  EXPECT_TRUE(doc->m_excludeList.IsEmpty());
  EXPECT_TRUE(doc->m_options.myProfileItems.empty());
  // A reset makes a new selection root.
  doc->ResetJob();
  EXPECT_NE(doc->GetSelectionRoot(), nullptr);
}

TEST_F(NewDocumentTest, FilterTypesAreBuiltFromTheChosenGroups) {
  struct Case {
    const char* name;
    DWORD audio, pictures, video, documents, custom;
    const char16_t* customText;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"documents only", 0, 0, 0, 1, 0, u"", u".doc;.xls;.pdf;.ppt;.adb;.rtf;.xml;.htm;.html;.txt;.pst;"},
      {"audio and custom abc", 1, 0, 0, 0, 1, u"abc",
       u".mp3; .wma; .ogg; .aac; .au; .ra; .aif; .aiff; .m4a; .wav; .m3u; abc;"},
      {"every group", 1, 1, 1, 1, 1, u"*.x",
       u".mp3; .wma; .ogg; .aac; .au; .ra; .aif; .aiff; .m4a; .wav; .m3u; "
       u".jpg; .jpeg; .tif; .tiff; .gif; .bmp; .png; .tga; .psd; "
       u".mpg; .mpeg; .avi; .mov; .wmv; .asf; .rm; .swf; .dat; .mp4; "
       u".doc;.xls;.pdf;.ppt;.adb;.rtf;.xml;.htm;.html;.txt;.pst;*.x;"},
      {"video ends with its blank trimmed", 0, 0, 1, 0, 0, u"",
       u".mpg; .mpeg; .avi; .mov; .wmv; .asf; .rm; .swf; .dat; .mp4;"},
      {"none", 0, 0, 0, 0, 0, u"", u""},
      {"custom text without groups loses its leading separators", 0, 0, 0, 0, 1, u" ;;abc", u"abc;"},
  };
  // One document serves the whole table, so a case has to set the five switches and the custom
  // text itself. It also shows that the text is rebuilt: the case without groups follows a filled
  // one and must come out empty.
  auto doc = MakeDocument();
  for (const Case& c : cases) {
    BackupOptions& o = doc->m_options;
    o.filterAudio = c.audio;
    o.filterPictures = c.pictures;
    o.filterVideo = c.video;
    o.filterDocuments = c.documents;
    o.filterCustom = c.custom;
    o.customTypes = CString(c.customText);
    // The chosen groups are joined in the order audio, pictures, video, documents, custom, and the
    // custom text gets a closing semicolon. The first three groups put a blank after their
    // separators, so audio with abc gives ".m3u; abc;", while documents with *.x gives
    // ".pst;*.x;". Leading separators and a trailing blank are trimmed, which turns " ;;abc" into
    // "abc;".
    doc->BuildFilterTypes();
    EXPECT_EQ(o.filterTypes, CString(c.expected)) << c.name;
  }
}

TEST_F(NewDocumentTest, ViewFindersMatchTheClassOrOneDerivedFromIt) {
  auto doc = MakeDocument();
  EXPECT_EQ(doc->GetRestoreView(), nullptr);
  FakePlainView<CJobsView> jobs;
  FakeRestoreView restore;
  FakeRestoreSourceView imagePage;
  FakeRestoreSourcePage filePage;
  CCheckTreeModel fileSelection, imageSelection;
  // Two separate selection models let the pointer that comes back tell which of the two pages was
  // asked.
  filePage.selection = &fileSelection;
  imagePage.selection = &imageSelection;
  restore.filePage = &filePage;
  restore.imagePage = &imagePage;
  // The file page is not added: the document reaches it through the restore view, not through its
  // own list of views.
  doc->AddView(&jobs);
  doc->AddView(&imagePage);
  doc->AddView(&restore);
  EXPECT_EQ(doc->GetJobsView(), &jobs);
  EXPECT_EQ(doc->GetRestoreView(), &restore);
  EXPECT_EQ(doc->GetBackupView(), nullptr);
  // The image page derives from the source-page class: one finder for both.
  EXPECT_EQ(doc->FindView(&CRestoreSourcePage::classCRestoreSourcePage), &imagePage);
  // The way to the selection runs through the restore view to its current source page. With
  // imageRestore at its start value that is the file page, and with 1 it is the image page. Once
  // the restore view is removed there is no way left, although the image page is still in the
  // list.
  EXPECT_EQ(doc->GetRestoreSelection(), &fileSelection);
  restore.imageRestore = 1;
  EXPECT_EQ(doc->GetRestoreSourcePage(), &imagePage);
  EXPECT_EQ(doc->GetRestoreSelection(), &imageSelection);
  doc->RemoveView(&restore);
  EXPECT_EQ(doc->GetRestoreView(), nullptr);
  EXPECT_EQ(doc->GetRestoreSelection(), nullptr);
}

TEST_F(NewDocumentTest, TheDocumentRunsWithoutAnyWindowsAndSavesNothingItself) {
  CTarvik32Doc doc;  // the real clock, the real computer name, no windows
  EXPECT_TRUE(doc.OnNewDocument());
  EXPECT_TRUE(doc.OnSaveDocument(CString(u"C:\\x.bjf")));
  EXPECT_TRUE(doc.SaveModified());
  // The real clock and computer name are in use here, so the name can only be checked for not
  // being empty.
  EXPECT_FALSE(doc.m_backupJobName.IsEmpty());
  EXPECT_EQ(CTarvik32Doc::classCTarvik32Doc.m_lpszClassName, std::string("CTarvik32Doc"));
  // The caller takes ownership of the raw pointer. The job kind is already the default although
  // OnNewDocument is not called on this object.
  std::unique_ptr<CTarvik32Doc> created(CTarvik32Doc::CreateObject());
  EXPECT_EQ(created->m_jobKind, kJobKindContinuous);
}

TEST_F(NewDocumentTest, EveryTextTheDocumentAndTheJobFilesShowHasAnEnglishText) {
  // Two of these ids, 155 and 472, are the captions of the backup and migration option sheets in
  // the option file tests. An id without a text gives an empty string, which is what the check of
  // id 1 relies on.
  for (UINT id : {104u, 150u, 155u, 156u, 318u, 471u, 472u, 484u, 488u, 503u, 854u, 857u, 1413u, 57714u, 57716u,
                  57718u, 57719u, 57722u, 57723u})
    EXPECT_FALSE(LoadDeskString(id).IsEmpty()) << id;
  EXPECT_TRUE(LoadDeskString(1).IsEmpty());
}

TEST_F(NewDocumentTest, TheBackupFileNameIsTheJobName) {
  auto doc = MakeDocument();
  doc->m_backupJobName = CString(u"Weekly");
  // The getter also writes: it copies the job name into the options' backupFileName, so calling it
  // changes what the options hold.
  EXPECT_EQ(doc->GetBackupFileName(), CString(u"Weekly"));
  EXPECT_EQ(doc->m_options.backupFileName, CString(u"Weekly"));
  EXPECT_EQ(doc->GetLoadedJobItems(), doc->GetLoadedJobItems()) << "made once, on first use";
  EXPECT_TRUE(doc->HasLoadedJobItems());
}

}  // namespace
}  // namespace jobdoc_test
