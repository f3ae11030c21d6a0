// The image job's options from their pages through the job file to the
// image engine's own reader, and the scheduler's view of jobs whose options
// were set on the sheet: what it reads stays what the job is.
#include "vaultdesk/backup/options/GeneralPages.h"
#include "vaultdesk/backup/options/MiscPages.h"
#include "vaultdesk/backup/options/SecurityPage.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "agendasvc/JobDefinitionLoader.h"
#include "common/DataFolder.h"
#include "imgcore/ImageJobOptions.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace vaultdesk::options::reader_tests {
namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;

std::string Utf8(const CString& s) { return platform::ToUtf8(s.str()); }

// Returns the position of the first page of that kind, or -1 when the sheet has none. The callers
// hand the result straight to SelectPage, so a row must name a page that its sample's job kind
// shows.
int PageIndex(CSheetBkOption& sheet, OptionPageKind kind) {
  for (int i = 0; i < sheet.PageCount(); ++i)
    if (sheet.KindOf(i) == kind) return i;
  return -1;
}

// Asks xmllint instead of the project's own XML classes, so the attribute is checked as it stands
// in the saved file. An XPath string() of a missing attribute gives empty text, the same as an
// empty attribute; use count() where the two must be told apart.
std::string XmlValue(const std::string& file, const std::string& expression) {
  const std::string xmllint = keepline::testing::FindProgram("xmllint");
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a string.
  EXPECT_FALSE(xmllint.empty()) << "xmllint (libxml2-utils) is not installed";
  std::string out = RunProgram({xmllint, "--xpath", expression, file}).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using PageViews = std::vector<std::unique_ptr<FakeOptionPageControls>>;

class OptionReaderTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The drive map and HOME are set before the data folder is asked for, because the paths below
    // are worked out from them.
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n[eventlog]\nfile=events.log\n");
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Path().c_str());
    m_out = Root().Under("out");
    fs::create_directories(m_out);
    // The data folder is kept in two forms: the drive-letter form with its closing backslash for
    // the scheduler's classes, and the host path for the std::filesystem calls.
    m_dataFolder = GetAppDataFolder() + u"\\";
    m_dataLinux = *platform::ToLinuxPath(m_dataFolder.str());
    fs::create_directories(m_dataLinux + "/Jobs");
    fs::create_directories(m_dataLinux + "/Logs");
  }
  void TearDown() override {
    // HOME goes back to its old value before the base class tears the root down, so it does not
    // point into a root that is already gone.
    m_home.reset();
    MachineRootTest::TearDown();
  }

  // The sample set up, `before` on its document's options, the sheet's
  // pages changed by `edit` and OK, then saved as out/<name>.bjf.
  std::string SaveThroughSheet(CSampleKit& kit, const std::string& sample, const std::string& name,
                               const std::function<void(BackupOptions&)>& before,
                               const std::function<void(CSheetBkOption&, PageViews&)>& edit) {
    EXPECT_TRUE(BuildSampleJob(kit, sample)) << sample;
    CTarvik32Doc& doc = kit.Doc();
    // Runs before the sheet exists, so the pages load these values as if they had been stored
    // earlier.
    if (before) before(doc.m_options);
    // The lambda runs inside OnBackupOptions below, while the locals it captures by reference are
    // still alive. Sheet and views live for that one call.
    kit.Ui().backupSheetEdit = [&](BackupOptions& options) {
      CSheetBkOption sheet(options, doc.m_jobKind, kit.Ui());
      PageViews views;  // the pages hold their views until OK
      if (edit) edit(sheet, views);
      // A failed ASSERT here leaves the lambda alone, not the test. CopyOptionsBack is then
      // skipped and the job is saved with its earlier options, so later failures of the same row
      // may only be a consequence. The first message text is added because it tells why a page
      // refused.
      ASSERT_TRUE(sheet.Ok()) << name << " " << (kit.Ui().messages.empty() ? "" : Utf8(kit.Ui().messages[0].text));
      sheet.CopyOptionsBack(options);
    };
    doc.OnBackupOptions();
    const std::string path = m_out + "/" + name + ".bjf";
    EXPECT_EQ(kit.Save(CString(platform::FromUtf8(path))), 1) << name;
    return path;
  }

  // The scheduler's job of the saved file, placed in the jobs folder under
  // the id the file names.
  std::shared_ptr<CScheduledJob> LoadForScheduler(const std::string& path) {
    CJobDefXml xml;
    EXPECT_TRUE(xml.Load(CString(platform::FromUtf8(path)))) << path;
    // Stays 0 when the root has no readable id, which the check below then reports.
    LONG id = 0;
    GetAttributeInt(xml.GetRoot(), kAttrId, id);
    EXPECT_GT(id, 0) << path;
    // The loader finds a job by its number, so the copy is named after the id and not after the
    // test's file. A second file with the same id replaces the first; without overwrite_existing,
    // copy_file would throw when the target is there.
    fs::copy_file(path, m_dataLinux + "/Jobs/" + std::to_string(id) + ".bjf", fs::copy_options::overwrite_existing);
    CSchedulerLog log(m_dataFolder);
    // The host name and address are fixed values, so the result does not hang on the machine that
    // runs the test.
    CJobDefinitionLoader loader(m_dataFolder, log, LocalHostIdentity{u"workstation7", {u"192.168.10.21"}});
    std::shared_ptr<CScheduledJob> job;
    EXPECT_EQ(loader.LoadJobDefinition(static_cast<DWORD>(id), job), 0) << path;
    return job;
  }

  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::string m_out;
  CString m_dataFolder;
  std::string m_dataLinux;
};

// One row makes one job file: `before` prepares the stored options, `set` plays the user on
// `page`, and `check` looks at what was read back.
struct ImageRow {
  const char* option;
  const char* sample;
  // On the document before the sheet: the options whose page is not part of
  // the sheet yet (the media page) come from the user's option file.
  std::function<void(BackupOptions&)> before;
  OptionPageKind page;
  std::function<void(FakeOptionPageControls&)> set;
  // The path is passed as well, for values that have to be checked in the file itself because the
  // image options do not show them.
  std::function<void(const imgcore::ImageJobOptions&, const std::string& file)> check;
};

// Each row takes the whole way: stored options, page, sheet, saved job file, image reader. A row
// touches one page, so a wrong value points at that page or at the writing and reading of its
// attributes.
TEST_F(OptionReaderTest, EveryImageJobOptionReachesTheImageEnginesReader) {
  using K = OptionPageKind;
  const auto nothing = [](BackupOptions&) {};
  // The two compression rows first store the opposite value. With 0 stored and the box then
  // checked, a true result can only come from the page, not from a value that was already there.
  const std::vector<ImageRow> rows = {
      {"compression on", "image_volumes_disk", [](auto& o) { o.imageCompression = 0; }, K::ImgGeneral,
       [](auto& c) { c.checks[ids::kImageCompression] = kChecked; },
       [](auto& r, auto&) { EXPECT_TRUE(r.compression); }},
      {"compression off", "image_volumes_disk", [](auto& o) { o.imageCompression = 1; }, K::ImgGeneral,
       [](auto& c) { c.checks[ids::kImageCompression] = kUnchecked; },
       [](auto& r, auto&) { EXPECT_FALSE(r.compression); }},
      {"verification off", "image_volumes_disk", nothing, K::ImgGeneral,
       [](auto& c) { c.checks[ids::kImageVerification] = kUnchecked; },
       [](auto& r, auto&) { EXPECT_FALSE(r.verification); }},
      {"verification on", "image_disc", nothing, K::ImgGeneral,
       [](auto& c) { c.checks[ids::kImageVerification] = kChecked; },
       [](auto& r, auto&) { EXPECT_TRUE(r.verification); }},
      {"span size", "image_disc", nothing, K::ImgGeneral, [](auto& c) { c.selections[ids::kImageSpan] = 2; },
       [](auto& r, auto&) { EXPECT_EQ(r.spanSizeMiB, 2048u); }},
      {"password", "image_volumes_disk", nothing, K::Security,
       [](auto& c) {
         c.checks[ids::kProtect] = kChecked;
         // Both edits get the same text, because a mismatch would make the page refuse OK.
         c.texts[ids::kPassword] = c.texts[ids::kPasswordAgain] = u"Secret-42";
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.password, CString(u"Secret-42"));
         // The reader returns the password as typed, yet the attribute must not contain it in
         // plain form.
         EXPECT_EQ(XmlValue(f, "string(/job_def/@password)").find("Secret"), std::string::npos);
       }},
      {"password off", "image_volumes_disk", nothing, K::Security,
       [](auto& c) { c.checks[ids::kProtect] = kUnchecked; },
       [](auto& r, auto& f) {
         EXPECT_TRUE(r.password.IsEmpty());
         // A count of 0 proves that the attribute is left out, not just written empty.
         EXPECT_EQ(XmlValue(f, "count(/job_def/@password)"), "0");
       }},
      // The image page hides the key size and keeps the job's own; the
      // image engine reads none, so the file carries it for the others.
      {"key size kept", "image_volumes_disk",
       [](auto& o) {
         // The two key size codes differ on purpose: the image job's 2 must come out as 256, so
         // writing the file job's 0 by mistake would show.
         o.imageEncrypt = 1;
         o.imageKeySizeCode = 2;
         o.keySizeCode = 0;
       },
       K::Security,
       [](auto& c) {
         c.checks[ids::kProtect] = kChecked;
         c.texts[ids::kPassword] = c.texts[ids::kPasswordAgain] = u"Secret-42";
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.password, CString(u"Secret-42"));
         EXPECT_EQ(XmlValue(f, "string(/job_def/@key_size)"), "256");
       }},
      {"folder destination reads no disc options", "image_volumes_disk",
       [](auto& o) { o.imageDisc = DiscOptions{1, 0, kContainDataOverwrite, 1, 's', CString(), CString(u"X")}; },
       K::ImgGeneral, [](auto&) {},
       [](auto& r, auto&) {
         // The stored disc options are all set away from these results: eject 1, overwrite and a
         // label. The reader must still answer eject 0, no label and "ask", since the destination
         // is a folder.
         EXPECT_FALSE(r.optical);
         EXPECT_EQ(r.eject, 0);
         EXPECT_TRUE(r.discName.IsEmpty());
         EXPECT_EQ(r.containData, imgcore::kDiscAsk);
       }},
      {"track-at-once, append, eject, scsi, label", "image_disc",
       [](auto& o) { o.imageDisc = DiscOptions{0, 0, kContainDataAppend, 1, 's', CString(), CString(u"MONDAY_1")}; },
       K::ImgGeneral, [](auto&) {},
       [](auto& r, auto& f) {
         // The first disc field 0 reads back as no packet writing, the fourth as the eject value,
         // and the letter 's' becomes "scsi" in the file.
         EXPECT_TRUE(r.optical);
         EXPECT_FALSE(r.packetWriting);
         EXPECT_EQ(r.containData, imgcore::kDiscAppend);
         EXPECT_EQ(r.eject, 1);
         EXPECT_TRUE(r.scsi);
         EXPECT_EQ(XmlValue(f, "string(/job_def/@device_interface)"), "scsi");
         EXPECT_EQ(r.discName, CString(u"MONDAY_1"));
       }},
      {"packet writing, overwrite, no eject, ide", "image_disc",
       [](auto& o) { o.imageDisc = DiscOptions{1, 0, kContainDataOverwrite, 0, 'h', CString(), CString(u"SYS")}; },
       K::Security, [](auto&) {},
       [](auto& r, auto& f) {
         // The counterpart of the row before: 1 gives packet writing and 'h' gives "ide". It goes
         // through the security page without an edit, so showing that page must not disturb the
         // disc options.
         EXPECT_TRUE(r.packetWriting);
         EXPECT_EQ(r.containData, imgcore::kDiscOverwrite);
         EXPECT_EQ(r.eject, 0);
         EXPECT_FALSE(r.scsi);
         EXPECT_EQ(XmlValue(f, "string(/job_def/@device_interface)"), "ide");
         EXPECT_EQ(r.discName, CString(u"SYS"));
       }},
      {"post-job script", "image_disc", nothing, K::ImgAdv,
       [](auto& c) {
         c.checks[ids::kPostScriptCheck] = kChecked;
         c.texts[ids::kPostScriptText] = u"/bin/true";
       },
       [](auto& r, auto&) { EXPECT_EQ(r.postJobScript, CString(u"/bin/true")); }},
  };
  for (const ImageRow& row : rows) {
    SCOPED_TRACE(row.option);
    CSampleKit kit;
    // `row` refers to an element of the vector, so the pointer difference is its index; the first
    // row is saved as 0.bjf.
    const std::string path =
        SaveThroughSheet(kit, row.sample, std::to_string(&row - rows.data()), row.before, [&](CSheetBkOption& sheet, PageViews& views) {
          views.push_back(std::make_unique<FakeOptionPageControls>());
          // Selecting the page fills the controls from the options. The row's edits have to come
          // afterwards or the loading would overwrite them.
          ASSERT_TRUE(sheet.SelectPage(PageIndex(sheet, row.page), *views.back()));
          row.set(*views.back());
        });
    CJobDefXml job;
    ASSERT_TRUE(job.Load(CString(platform::FromUtf8(path))));
    const imgcore::ImageJobOptions read = imgcore::ReadImageJobOptions(job);
    row.check(read, path);
    if (read.optical) {
      // The whole-disk road to discs reads the same element.
      const imgcore::OpticalDiscOptions disc = imgcore::ReadOpticalDiscOptions(job);
      EXPECT_EQ(disc.eject, read.eject != 0);
      // The two readers express the same choice in opposite senses, so one is negated.
      EXPECT_EQ(disc.trackAtOnce, !read.packetWriting);
      EXPECT_EQ(disc.discName, read.discName);
      EXPECT_EQ(disc.containData, read.containData);
    }
  }
}

// The general, security and script pages changed and OK: the scheduler
// still reads the job's category, kind, type, state and medium from the file.
TEST_F(OptionReaderTest, TheSchedulerReadsTheSameJobWhateverTheSheetChanged) {
  struct Case {
    const char* sample;
    LONG category;
    const char* type;
    const char* media;
  };
  // The media column is empty for jobs that go to a folder; the disc sample is the one with a
  // medium word.
  const Case cases[] = {
      {"file_full_folder", kCategoryWeekly, "standard", ""},
      {"image_volumes_disk", kCategoryDaily, "image", ""},
      {"image_disc", kCategoryOnce, "image", "optical_disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    CSampleKit plainKit, editedKit;
    // Without `before` and `edit` no page is shown, so this file is the yardstick for the edited
    // one.
    const std::string plain = SaveThroughSheet(plainKit, c.sample, std::string(c.sample) + "-plain", {}, {});
    const std::string edited =
        SaveThroughSheet(editedKit, c.sample, std::string(c.sample) + "-edited", {}, [](CSheetBkOption& sheet, PageViews& views) {
          for (int i = 0; i < sheet.PageCount(); ++i) {
            const OptionPageKind kind = sheet.KindOf(i);
            // The other kinds are passed over and never shown, so they store nothing.
            if (kind != OptionPageKind::General && kind != OptionPageKind::ImgGeneral &&
                kind != OptionPageKind::Security && kind != OptionPageKind::StdMisc && kind != OptionPageKind::ImgAdv)
              continue;
            views.push_back(std::make_unique<FakeOptionPageControls>());
            // Moving on makes the previous page check itself first, so the values set below must
            // be ones their page accepts.
            ASSERT_TRUE(sheet.SelectPage(i, *views.back()));
            auto& v = *views.back();
            switch (kind) {
              case OptionPageKind::General:
                v.checks[ids::kCompression] = v.checks[ids::kCompare] = kChecked;
                v.selections[ids::kFileSpan] = 1;
                break;
              case OptionPageKind::ImgGeneral:
                v.checks[ids::kImageCompression] = v.checks[ids::kImageVerification] = kChecked;
                v.selections[ids::kImageSpan] = 1;
                break;
              case OptionPageKind::Security:
                v.checks[ids::kProtect] = kChecked;
                v.texts[ids::kPassword] = v.texts[ids::kPasswordAgain] = u"Secret-42";
                break;
              case OptionPageKind::StdMisc:
              case OptionPageKind::ImgAdv:
                v.checks[ids::kPostScriptCheck] = kChecked;
                v.texts[ids::kPostScriptText] = u"/bin/true";
                break;
              default: break;
            }
          }
        });
    // Guards the comparison: if the edits had not reached the file, two equal jobs would prove
    // nothing.
    ASSERT_NE(XmlValue(plain, "string(/job_def/@post_job_script)"), XmlValue(edited, "string(/job_def/@post_job_script)"));
    const auto before = LoadForScheduler(plain), after = LoadForScheduler(edited);
    // LoadForScheduler reports a failure but still returns, possibly with an empty pointer, so
    // both are tested before use.
    ASSERT_TRUE(before && after);
    // The unedited job is held to the same table, which shows whether a failure comes from the
    // sheet or from the sample.
    for (const auto& job : {before, after}) {
      EXPECT_EQ(job->GetCategory(), c.category);
      EXPECT_EQ(Utf8(job->GetTypeWord()), c.type);
      EXPECT_EQ(Utf8(job->GetKindWord()), "backup");
      EXPECT_EQ(Utf8(job->GetMediaKind()), c.media);
      EXPECT_EQ(job->GetEnabled(), 1);
    }
    // These values have no column in the table; it is enough that the edited job agrees with the
    // plain one. Of the sources, the number is compared.
    EXPECT_EQ(after->GetJobName(), before->GetJobName());
    EXPECT_EQ(after->GetStartTime(), before->GetStartTime());
    EXPECT_EQ(after->GetSourceNodes().size(), before->GetSourceNodes().size());
  }
}

}  // namespace
}  // namespace vaultdesk::options::reader_tests
