#include "vaultdesk/tools/boot/BootDisc.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace vaultdesk::tools {
namespace {

using keepline::testing::ReadWholeFile;

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(BootDiscJobName, TheLocalTimeAndASuffixForANameInUse) {
  const struct {
    std::set<std::u16string> taken;
    std::u16string expected;
  } cases[] = {
      {{}, u"CreateBoot_20241201_100559"},
      {{u"CreateBoot_20241201_100559"}, u"CreateBoot_20241201_100559_2"},
      {{u"CreateBoot_20241201_100559", u"CreateBoot_20241201_100559_2"}, u"CreateBoot_20241201_100559_3"},
      {{u"CreateBoot_20241201_100558"}, u"CreateBoot_20241201_100559"},
  };
  for (const auto& c : cases) {
    const CString name = BootDiscJobName(At(2024, 12, 1, 10, 5, 59), [&](const CString& n) {
      return c.taken.count(std::u16string(n.GetString())) != 0;
    });
    EXPECT_EQ(std::u16string(name.GetString()), c.expected);
  }
  EXPECT_EQ(std::u16string(BootDiscJobName(At(2025, 1, 9, 0, 0, 7), {}).GetString()), u"CreateBoot_20250109_000007");
}

class BootDiscTest : public keepline::testing::MachineRootTest {};

// The tool with the real job writer: the job goes to the chosen drive as
// an emergency image of its own name, is handed over and shown; a
// cancelled choice writes and sends nothing.
TEST_F(BootDiscTest, ChosenDriveGivesANewJobHandedOverAndShown) {
  Root().WritePlatformIni("[drives]\nC=/\n");
  FakeUiServices ui;
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  doc.LoadOptionsOrDefaults();
  // A job is being edited: the boot disc must not take its file.
  doc.m_jobId = 7;
  doc.m_backupJobName = u"Weekly";
  const std::string jobFile = Root().OnC("boot.bjf");
  std::vector<std::string> calls;
  CString chosen = u"F:";
  BootDiscSteps steps;
  steps.chooseDrive = [&](CString& drive) {
    calls.push_back("choose");
    drive = chosen;
    return !chosen.IsEmpty();
  };
  steps.jobNameExists = [](const CString& name) { return name == CString(u"CreateBoot_20241201_100559"); };
  steps.writeJob = [&](CTarvik32Doc& document, const CString& drive) {
    calls.push_back("write " + platform::ToUtf8(drive.GetString()) + " id " + std::to_string(document.m_jobId));
    JobFileEnvironment environment;
    environment.computerName = [] { return CString(u"PC1"); };
    environment.firstAddress = [] { return CString(u"127.0.0.1"); };
    environment.resolveAddress = [](const CString&) { return CString(u"127.0.0.1"); };
    CJobFileWriter writer(document, environment);
    return writer.WriteBootDiscJob(drive, *platform::ToWindowsPath(jobFile));
  };
  steps.sendJob = [&](const CString& file) {
    calls.push_back("send " + platform::ToUtf8(file.GetString()));
    return 0;
  };
  steps.showJob = [&](const CString& file) { calls.push_back("show " + platform::ToUtf8(file.GetString())); };

  ASSERT_EQ(CreateBootDiscJob(doc, At(2024, 12, 1, 10, 5, 59), steps), BootDiscResult::HandedOver)
      << (ui.messages.empty() ? std::string() : platform::ToUtf8(ui.messages.front().text.GetString()));
  const std::string windowsFile = platform::ToUtf8(platform::ToWindowsPath(jobFile)->GetString());
  EXPECT_EQ(calls, (std::vector<std::string>{"choose", "write F: id 0", "send " + windowsFile, "show " + windowsFile}));
  const std::string xml = ReadWholeFile(jobFile);
  EXPECT_NE(xml.find("name=\"CreateBoot_20241201_100559_2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("image_type=\"emergency\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<path value=\"F:\\\" />"), std::string::npos) << xml;
  EXPECT_EQ(doc.m_jobKind, kJobKindImage);
  // The boot disc's fixed disc choice does not carry over to the next job.
  EXPECT_FALSE(doc.IsSaveCommand());

  // Cancelled: nothing is written, sent or shown.
  calls.clear();
  chosen.Empty();
  EXPECT_EQ(CreateBootDiscJob(doc, At(2024, 12, 1, 10, 6, 0), steps), BootDiscResult::Cancelled);
  EXPECT_EQ(calls, std::vector<std::string>{"choose"});

  // A scheduler that does not take the job: the file is still shown, the
  // result says it was not handed over.
  chosen = u"F:";
  steps.sendJob = [](const CString&) { return -1; };
  EXPECT_EQ(CreateBootDiscJob(doc, At(2024, 12, 1, 10, 6, 1), steps), BootDiscResult::NotSent);
}

}  // namespace
}  // namespace vaultdesk::tools
