// The Save command's routing to the writers, the option sheets' commands
// and the system error box, with the scripted windows and a fake writer.
#include "jobdef/document/tests/DocumentTestSupport.h"

#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/fakes/FakePageViews.h"
#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jobdoc_test {
namespace {

// One record per writer call, so a test can tell which of the five write methods ran, with which
// path, and in what state the document was.
struct WriteCall {
  std::string kind;
  CString path;
  // Sampled while the write is running. The flag is down again once the command returns, so a test
  // that looked only afterwards could not tell whether the writer had seen it.
  bool saveFlagSet;
};

// Stands in for the real writers and touches no disk. It keeps a reference to the fixture's list,
// so the records survive the writer, which the factory hands over as a unique_ptr.
class RecordingWriter : public IDocumentJobWriter {
 public:
  RecordingWriter(CTarvik32Doc& doc, std::vector<WriteCall>& calls) : m_doc(doc), m_calls(calls) {}
  BOOL WriteFileBackupJob(const CString& path) override { return Note("file backup", path); }
  BOOL WriteImageBackupJob(const CString& path) override { return Note("image backup", path); }
  BOOL WriteMigrationJob(const CString& path) override { return Note("migration", path); }
  BOOL WriteRestoreJob(const CString& path) override { return Note("restore", path); }
  BOOL WriteImageRestoreJob(const CString& path) override { return Note("image restore", path); }

 private:
  // Shared by the five overrides, which differ only in the kind they pass. It reports TRUE each
  // time, so these tests cover routing and not a failed write.
  BOOL Note(const char* kind, const CString& path) {
    m_calls.push_back(WriteCall{kind, path, m_doc.IsSaveCommand() != 0});
    return TRUE;
  }
  CTarvik32Doc& m_doc;
  std::vector<WriteCall>& m_calls;
};

class SaveRoutingTest : public DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    doc = MakeDocument();
    doc->OnNewDocument();
    // The lambda captures the fixture, so the factory is usable only while the fixture lives. Each
    // writer it makes appends to the same list.
    doc->SetJobWriterFactory([this](CTarvik32Doc& d) {
      ++writersMade;
      return std::make_unique<RecordingWriter>(d, calls);
    });
    doc->AddView(&backup);
    doc->AddView(&restore);
    doc->AddView(&migrate);
  }
  void TearDown() override {
    // The document is declared before the views, so left to the destructor it would go after them
    // while they are still registered with it. Resetting it here reverses that order.
    doc.reset();
    DocumentTest::TearDown();
  }

  std::unique_ptr<CTarvik32Doc> doc;
  FakeBackupView backup;
  FakeRestoreView restore;
  FakeMigrateView migrate;
  std::vector<WriteCall> calls;
  int writersMade = 0;
};

TEST_F(SaveRoutingTest, EachPageAndJobKindReachesItsWriterWithTheChosenPath) {
  struct Case {
    const char* name;
    int page;
    DWORD jobKind;
    int imageRestore;
    const char* writer;
  };
  // On the backup page the job kind picks the writer. On the restore page the view's imageRestore
  // value does: the continuous kind with 0 still gives a plain restore, and the file backup kind
  // with 1 gives an image restore.
  const Case cases[] = {
      {"file backup", kPageBackup, kJobKindFileBackup, 0, "file backup"},
      {"image backup", kPageBackup, kJobKindImage, 0, "image backup"},
      {"file restore", kPageRestore, kJobKindContinuous, 0, "restore"},
      {"image restore", kPageRestore, kJobKindFileBackup, 1, "image restore"},
      {"migration", kPageMigration, kJobKindImage, 0, "migration"},
  };
  for (const Case& c : cases) {
    // One document serves all the rows, so the list has to start empty for the size check of 1 to
    // hold.
    calls.clear();
    ui.pageType = c.page;
    doc->m_jobKind = c.jobKind;
    restore.imageRestore = c.imageRestore;
    ui.savePaths.push_back(CString(u"C:\\Jobs\\saved.bjf"));
    ASSERT_TRUE(doc->OnCmdMsg(kCmdFileSave)) << c.name;
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].kind, c.writer) << c.name;
    EXPECT_EQ(calls[0].path, CString(u"C:\\Jobs\\saved.bjf")) << c.name;
    EXPECT_TRUE(calls[0].saveFlagSet) << c.name << ": the writer sees the Save flag";
    EXPECT_FALSE(doc->IsSaveCommand()) << c.name << ": the flag does not outlive the command";
  }
  // The totals follow the table: two backup rows, two restore rows and one migration row, one
  // check per save. They are read before the Save As below adds another backup command.
  EXPECT_EQ(backup.validateCalls, 2);
  EXPECT_EQ(restore.validateCalls, 2);
  EXPECT_EQ(migrate.validateCalls, 1);

  // Save As takes the same road.
  calls.clear();
  // The loop ended on the migration page with the image kind, so both values are set again.
  ui.pageType = kPageBackup;
  doc->m_jobKind = kJobKindFileBackup;
  ui.savePaths.push_back(CString(u"D:\\other.bjf"));
  ASSERT_TRUE(doc->OnCmdMsg(kCmdFileSaveAs));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, CString(u"D:\\other.bjf"));
}

TEST_F(SaveRoutingTest, TheSaveDialogAsksForAJobFile) {
  doc->m_jobKind = kJobKindFileBackup;
  ui.savePaths.push_back(CString(u"C:\\a.bjf"));
  doc->OnCmdMsg(kCmdFileSave);
  ASSERT_EQ(ui.saveRequests.size(), 1u);
  const SaveFileRequest& r = ui.saveRequests[0];
  EXPECT_EQ(r.title, LoadDeskString(104));
  // Equality alone would also pass if the string failed to load on both sides.
  EXPECT_FALSE(r.title.IsEmpty());
  EXPECT_EQ(r.filter, CString(u"Job Files (*.bjf)|*.bjf|All Files(*.*)|*.*||"));
  EXPECT_EQ(r.defaultName, CString(u"Untitled.BJF"));
  EXPECT_TRUE(r.overwritePrompt);
  EXPECT_TRUE(r.pathMustExist);
}

TEST_F(SaveRoutingTest, AContinuousJobShowsItsMessageAndWritesNothing) {
  ui.pageType = kPageBackup;
  doc->m_jobKind = kJobKindContinuous;
  // The command counts as handled even though it ends in a message instead of a file.
  ASSERT_TRUE(doc->OnCmdMsg(kCmdFileSave));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{57718});
  EXPECT_FALSE(ui.messages[0].text.IsEmpty());
  EXPECT_TRUE(ui.saveRequests.empty()) << "no path is asked for";
  EXPECT_FALSE(doc->IsSaveCommand());
}

TEST_F(SaveRoutingTest, AnObjectingCheckOrACancelledDialogStopsTheCommand) {
  struct Case {
    const char* name;
    int page;
    DWORD jobKind;
    // Points at the result of the view that should object, or is null in the rows where the dialog
    // is cancelled instead.
    int* validate;
    bool cancelDialog;
  };
  // A result of 0 lets the save go on; this nonzero value stops it.
  int objection = 3;
  const Case cases[] = {
      {"backup check objects", kPageBackup, kJobKindFileBackup, &backup.validateResult, false},
      {"image backup check objects", kPageBackup, kJobKindImage, &backup.validateResult, false},
      {"restore check objects", kPageRestore, kJobKindFileBackup, &restore.validateResult, false},
      {"migration check objects", kPageMigration, kJobKindFileBackup, &migrate.validateResult, false},
      {"backup dialog cancelled", kPageBackup, kJobKindFileBackup, nullptr, true},
      {"restore dialog cancelled", kPageRestore, kJobKindFileBackup, nullptr, true},
      {"migration dialog cancelled", kPageMigration, kJobKindFileBackup, nullptr, true},
  };
  for (const Case& c : cases) {
    ui.pageType = c.page;
    doc->m_jobKind = c.jobKind;
    // Clears the objection left by the previous row, which would otherwise leak into the next one.
    backup.validateResult = restore.validateResult = migrate.validateResult = 0;
    if (c.validate) *c.validate = objection;
    // The requests pile up over the rows, so the difference is checked: the four objecting rows
    // add none, the three cancelled ones add one each.
    const size_t dialogsBefore = ui.saveRequests.size();
    // An empty path is how the scripted dialog reports a cancel.
    if (c.cancelDialog) ui.savePaths.push_back(CString());
    doc->OnCmdMsg(kCmdFileSave);
    EXPECT_TRUE(calls.empty()) << c.name;
    EXPECT_EQ(ui.saveRequests.size(), dialogsBefore + (c.cancelDialog ? 1 : 0))
        << c.name << ": an objecting check asks for no path";
    EXPECT_FALSE(doc->IsSaveCommand()) << c.name;
  }
}

TEST_F(SaveRoutingTest, OtherJobKindsAndAMissingPageViewWriteNothing) {
  ui.pageType = kPageBackup;
  // This kind has no writer on the backup page, and unlike the continuous kind it brings up no
  // message either.
  doc->m_jobKind = kJobKindMigration;
  doc->OnCmdMsg(kCmdFileSave);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(ui.saveRequests.empty());
  EXPECT_TRUE(ui.messages.empty());

  doc->RemoveView(&restore);
  ui.pageType = kPageRestore;
  // A path is ready, so the save stops because the view is gone and not for want of an answer.
  ui.savePaths.push_back(CString(u"C:\\r.bjf"));
  doc->OnCmdMsg(kCmdFileSave);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(ui.saveRequests.empty());
}

TEST_F(SaveRoutingTest, WithoutWritersTheCommandDoesNothing) {
  doc->SetJobWriterFactory(nullptr);
  // With a factory this kind shows a message without writing anything, so silence here proves that
  // the missing factory ends the command before the kind is looked at.
  doc->m_jobKind = kJobKindContinuous;
  doc->OnCmdMsg(kCmdFileSave);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(doc->OnCmdMsg(1));  // no such command
}

TEST_F(SaveRoutingTest, TheRestoreOptionsSheetStoresChangedValuesAndRefreshesTheView) {
  FakeRestoreOptionView optionView;
  doc->AddView(&optionView);
  ASSERT_TRUE(doc->OnCmdMsg(kCmdRestoreOptions));  // confirmed unchanged
  EXPECT_EQ(ui.sheetCaptions, std::vector<UINT>{156});
  EXPECT_EQ(optionView.refreshCalls, 0);

  // The same edit is applied in both runs below, so only the sheet's answer decides whether the
  // values reach the document.
  ui.restoreSheetEdit = [](RestoreOptionChoice& c) {
    c.replace = 2;
    c.restoreOption3 = 1;
  };
  ui.restoreSheetAnswer = kIdCancel;
  doc->OnCmdMsg(kCmdRestoreOptions);
  EXPECT_EQ(doc->m_restore.replace, 1u) << "a cancelled sheet changes nothing";
  ui.restoreSheetAnswer = kIdOk;
  doc->OnCmdMsg(kCmdRestoreOptions);
  EXPECT_EQ(doc->m_restore.replace, 2u);
  // The edit leaves this option alone, so it has to come through the accepted sheet unchanged.
  EXPECT_EQ(doc->m_restore.restoreOption2, 2u);
  EXPECT_EQ(doc->m_restore.restoreOption3, 1u);
  // One refresh over three commands: neither the unchanged sheet nor the cancelled one caused any.
  EXPECT_EQ(optionView.refreshCalls, 1);
}

TEST_F(SaveRoutingTest, TheSystemErrorBoxShowsTheCodeAndItsTextOrAnEmptyWarning) {
  ShowSystemErrorMessage(ui, ERROR_ACCESS_DENIED);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].style, kMbIconError);
  const std::string text = platform::ToUtf8(ui.messages[0].text.str());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // ERROR_ACCESS_DENIED is 5.
  EXPECT_EQ(text.rfind("Error 5:\n", 0), 0u) << text;
  // Only the presence of further text is checked, since the system's wording depends on its
  // language.
  EXPECT_GT(text.size(), std::string("Error 5:\n").size());

  // A code with no system text: the box still appears, but as a warning with an empty body.
  ShowSystemErrorMessage(ui, 0x7FFF1234u);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].style, kMbIconWarning);
  EXPECT_TRUE(ui.messages[1].text.IsEmpty());
}

TEST_F(SaveRoutingTest, TheSaveModifiedCheckNeverAsksAndNotesAChangedDestination) {
  EXPECT_TRUE(doc->SaveModified());
  EXPECT_FALSE(doc->m_destinationChanged) << "the flag of the application is off";
  ui.compareDestinationFlag = TRUE;
  // The two paths differ in case only, so they count as the same destination.
  doc->m_rememberedDestination = CString(u"E:\\Backup\\Daily");
  doc->m_options.backupFileName = CString(u"e:\\backup\\daily");
  EXPECT_TRUE(doc->SaveModified());
  EXPECT_FALSE(doc->m_destinationChanged) << "compared without regard to case";
  doc->m_options.backupFileName = CString(u"F:\\Daily");
  EXPECT_TRUE(doc->SaveModified());
  EXPECT_TRUE(doc->m_destinationChanged);
  // The note has to mention the remembered drive E:, not just the new one on F:.
  EXPECT_NE(doc->m_destinationChangedText.Find(u"E:"), -1);
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace jobdoc_test
