// The shadow restore against the real Twinsvc on a private bus: a user's
// own job restores a deleted file through the catalog the service hands
// over, pausing the job meanwhile; another user is refused the catalog and
// gets no entry.
#include "twinext/BusShadowJobs.h"
#include "twinext/RestoreWorker.h"
#include "twinext/tests/TwinextTestSupport.h"
#include "twinsvc/tests/ServiceBusSupport.h"

#include "platform/core/String.h"
#include "testing/TestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace service_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;


TEST_F(ServiceBusTest, ShadowRestoreOfAUsersJob) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to make users";
  const platform::UserAccount user = MakeUser("r");
  const platform::UserAccount other = MakeUser("s");
  StartService();
  ::chmod(Root().OnC("").c_str(), 0755);
  const std::string src = UserFolder(user, "home/src");
  const std::string dst = UserFolder(user, "home/dst");
  ::chmod(Root().OnC("home").c_str(), 0755);
  const std::string file = Root().OnC("home/src/report.txt");
  const std::string answer = AsUser(user, [&](Client& c) {
    const std::string j = c.NewJob();
    c.Do(j, "IJob", "put_Name", std::string("mine"));
    c.Do(j, "IJob", "put_Destination", dst);
    c.Do(j, "ISchedule", "put_Category", int32_t{7});
    c.Do(j, "IJob", "put_RetainFullPath", int16_t{0});
    c.Do(j, "IJob", "put_SynchDeletion", int16_t{0});  // a deleted source keeps its copy
    c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource(src)));
    c.Do(j, "IJob", "Activate", int16_t{-1});
    c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    std::ofstream(file) << "protected bytes";
    const std::u16string copy = platform::FromUtf8(dst + "\\src\\report.txt");
    std::unique_ptr<twinext::IShadowJobs> jobs = twinext::ConnectShadowJobs();
    if (!jobs) return std::string("no bus");
    // The copy is made and booked in the catalog by the running job.
    std::unique_ptr<twinext::RestoreContext> context;
    if (!keepline::testing::WaitUntil(
            [&] {
              context = std::make_unique<twinext::RestoreContext>(*jobs);
              return twinext::CollectItems(*context, {copy}, std::chrono::milliseconds(2000));
            },
            15))
      return std::string("no item");
    fs::remove(file);
    twinext_test::RecordingSink sink;
    std::vector<int32_t> states;
    sink.onFile = [&](int) { states.push_back(c.Get<int32_t>(j, "IJob", "get_State")); };
    context->sink = &sink;
    const twinext::RestoreTotals t = twinext::RunRestore(*context);
    std::string out = std::to_string(t.restored) + "/" + std::to_string(t.failed);
    for (int32_t s : states) out += " during " + std::to_string(s);
    out += " after " + std::to_string(c.Get<int32_t>(j, "IJob", "get_State"));
    for (const std::string& l : sink.Lines()) out += " | " + l;
    return out;
  });
  EXPECT_EQ(answer, "1/0 during 1 after 2 | start | job mine | file " + dst + "\\src\\report.txt | done | end 1/0/0")
      << ServiceLog();
  EXPECT_EQ(ReadWholeFile(file), "protected bytes");
  EXPECT_EQ(keepline::testing::RunProgram({"cmp", file, Root().OnC("home/dst/src/report.txt")}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid) << "restored as the user, not by the service";

  // Another user may not have the catalog, and gets no entry.
  EXPECT_EQ(AsUser(other, [&](Client& c) {
              std::string out = c.Error("/Twinsvc/Job/1", "IJob", "OpenCatalog").substr(0, 39);
              std::unique_ptr<twinext::IShadowJobs> jobs = twinext::ConnectShadowJobs();
              twinext::RestoreContext context(*jobs);
              const bool any = twinext::CollectItems(context, {platform::FromUtf8(dst + "\\src\\report.txt")});
              return out + (any ? " entry" : " no entry");
            }),
            "org.freedesktop.DBus.Error.AccessDenied no entry");
}

}  // namespace
}  // namespace service_test
