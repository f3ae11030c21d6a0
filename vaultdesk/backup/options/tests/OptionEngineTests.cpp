// The engine acts on what the option pages chose: a file job whose password
// and 256-bit key were set on the security page, and whose documents group
// was chosen on the filter page, runs through the real libAuxcore.so
// (StartLocalBackup, loaded by its path as the backup service loads it); its
// set decodes only with that password, and of the source it holds the
// documents (a ".pptx" among them) and nothing else.
#include "vaultdesk/backup/options/FilterPage.h"
#include "vaultdesk/backup/options/SecurityPage.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "jobdef/JobPassword.h"

#include <dlfcn.h>

#include <cstdlib>

namespace {

using namespace backupjob_test;
using namespace vaultdesk::options;

struct EngineLibrary {
  keepline::testing::TempMachineRoot root;
  void* handle = nullptr;
  StartLocalBackupFn start = nullptr;
  EngineLibrary() {
    WriteTestPlatformIni(root.Path());
    handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle) start = reinterpret_cast<StartLocalBackupFn>(dlsym(handle, "StartLocalBackup"));
  }
};

// Loaded once and kept (the library reads its path tables once); the
// machine root's folder goes at exit.
EngineLibrary& Engine() {
  static EngineLibrary* library = [] {
    auto* made = new EngineLibrary();
    static const std::string folder = made->root.Path();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    return made;
  }();
  return *library;
}

TEST(OptionEngine, TheSecurityAndFilterPagesChoicesAreWhatTheBackupDoes) {
  ASSERT_NE(Engine().start, nullptr) << dlerror();
  const std::string root = Engine().root.Path();

  // The user's choices, made on the pages of a file job's sheet.
  NullUiServices ui;
  CSheetBkOption sheet(BackupOptions{}, kJobKindFileBackup, ui);
  FakeOptionPageControls security, filter;
  ASSERT_TRUE(sheet.SelectPage(4, security));
  security.checks[ids::kProtect] = kChecked;
  security.texts[ids::kPassword] = security.texts[ids::kPasswordAgain] = u"Secret-42";
  security.checks[ids::kEncrypt] = kChecked;
  security.selections[ids::kKeySize] = 2;
  ASSERT_TRUE(sheet.SelectPage(3, filter));
  filter.checks[ids::kFilterDocuments] = kChecked;
  ASSERT_TRUE(sheet.Ok());
  BackupOptions options;
  sheet.CopyOptionsBack(options);

  // The job as the job writer turns those options into attributes.
  WriteAll(root + "/srcopt/deck.pptx", RandomBytes(70000, 11));
  WriteAll(root + "/srcopt/notes.txt", TextBytes(5000, 12));
  WriteAll(root + "/srcopt/song.mp3", RandomBytes(9000, 13));
  WriteAll(root + "/srcopt/photo.jpg", RandomBytes(9000, 14));
  fs::create_directories(root + "/destopt");
  JobSpec job;
  job.id = 41;
  job.name = "Options";
  job.compression = options.compression == 3;
  ASSERT_EQ(options.usePassword, 1u);
  ASSERT_EQ(options.encrypt, 1u);
  job.password = platform::ToUtf8(EncodePassword(options.password).str());
  job.keySize = options.keySizeCode == 2 ? 256 : options.keySizeCode == 1 ? 192 : 128;
  job.filterTypes = platform::ToUtf8(options.filterTypes.str());
  job.filterAction = options.filterAction == 1 ? 1 : 0;
  job.sources = {"C:\\srcopt"};
  job.destination = "C:\\destopt\\Options.QBS";
  WriteJob(root, job);
  ASSERT_EQ(job.keySize, 256);
  ASSERT_NE(job.filterTypes.find(".pptx;"), std::string::npos) << job.filterTypes;

  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &word;
  control.logLock = &lock;
  ASSERT_EQ(Engine().start(job.id, &control), 0) << ReadUtf16(ReportFolder(root, job, 0) / "PC1_C.txt");

  const fs::path last = fs::path(root) / "destopt" / "Options_PC1_C.QBF";
  ASSERT_TRUE(fs::exists(last));
  const SetReadBack set = ReadBackSet(last, job.compression, true, EncodePassword(u"Secret-42").str(), 256);
  ASSERT_EQ(set.problem, "");
  const StoredFile* deck = FindFile(set, "C:\\srcopt\\deck.pptx");
  ASSERT_NE(deck, nullptr);
  EXPECT_TRUE(deck->data == RandomBytes(70000, 11));
  EXPECT_NE(FindFile(set, "C:\\srcopt\\notes.txt"), nullptr);
  EXPECT_EQ(FindFile(set, "C:\\srcopt\\song.mp3"), nullptr);
  EXPECT_EQ(FindFile(set, "C:\\srcopt\\photo.jpg"), nullptr);

  // Another password, or the right one differing in case, opens nothing.
  for (const char16_t* wrong : {u"Secret-43", u"secret-42"}) {
    const SetReadBack other = ReadBackSet(last, job.compression, true, EncodePassword(wrong).str(), 256);
    const StoredFile* file = FindFile(other, "C:\\srcopt\\deck.pptx");
    EXPECT_TRUE(!other.problem.empty() || !file || file->data != RandomBytes(70000, 11))
        << platform::ToUtf8(std::u16string(wrong));
  }
}

}  // namespace
