// Sets that cannot be opened, opened in the restore wizard as a person
// does: a password set with a wrong password typed, a set whose volume was
// cut short, and a set with one bit of its catalogue turned. Each time the
// wizard says why in a message box, nothing is written in the target
// folder or the sets, and the application goes on answering.
#include "integration/desktop/JobRoadDesktop.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::JobRoadDesktop;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

constexpr const char kPassword[] = "Road-Key-3";
const std::string kWrongPassword = "The password is not correct. Type it again, or press Cancel.";
const std::string kUnreadable =
    "The backup set could not be read. Check that its files are complete and readable, then try again.";

// Where a volume's catalogue begins: its first FILE record, after the
// SSET block (found from the ESET at the end) and its strings.
size_t FirstCatalogueRecord(const std::string& volume) {
  auto le = [&](size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(volume[at + static_cast<size_t>(i)]);
    return static_cast<size_t>(v);
  };
  const size_t sset = le(volume.size() - 142 + 92, 8);
  return sset + 158 + le(sset + 88, 4) + le(sset + 92, 2) + le(sset + 96, 2) + le(sset + 127, 2);
}

class DamagedSetFlow : public JobRoadDesktop {
 protected:
  DamagedSetFlow() : JobRoadDesktop("kldmg", "damaged-set") {}

  // A set of the source made by the engine as the user; its volume's path.
  std::string MakeSet(int id, const std::string& name, const std::string& password) {
    RoadBackupJob backup;
    backup.id = id;
    backup.name = name;
    backup.source = Source();
    backup.destination = Sets();
    backup.password = password;
    EXPECT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
    EXPECT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
    const auto folder = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", {}, 60);
    EXPECT_TRUE(folder) << m_road->Failure();
    if (!folder) return {};
    const auto report = m_road->WaitForReport(*folder, 120);
    EXPECT_TRUE(report && report->endLine.rfind("KPL040", 0) == 0) << m_road->Failure();
    for (const auto& entry : fs::directory_iterator(Sets()))
      if (entry.path().extension() == ".QBF" && entry.path().stem().string().rfind(name, 0) == 0)
        return entry.path().string();
    ADD_FAILURE() << "no volume of " << name;
    return {};
  }
  // Every file of the sets folder and the target with its bytes.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    for (const std::string& folder : {Sets(), Root().OnC("restored")})
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[entry.path().string()] = entry.is_regular_file() ? ReadWholeFile(entry.path().string()) : "folder";
    return files;
  }
};

TEST_F(DamagedSetFlow, AWrongPasswordACutVolumeAndATurnedCatalogueBitAreToldAndNothingIsWritten) {
  MakeSet(61, "Locked", kPassword);
  const std::string cut = MakeSet(62, "Cut", "");
  const std::string turned = MakeSet(63, "Turned", "");
  ASSERT_FALSE(cut.empty());
  ASSERT_FALSE(turned.empty());
  {
    // Half of the volume gone, as a copy broken off.
    const std::string bytes = ReadWholeFile(cut);
    ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
  }
  {
    // One bit of the catalogue (the type of its first record), which sits
    // behind the data it lists.
    std::string bytes = ReadWholeFile(turned);
    const size_t at = FirstCatalogueRecord(bytes);
    ASSERT_LT(at, bytes.size() - 142);
    ASSERT_EQ(bytes.substr(at, 4), "FILE");
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    WriteWholeFile(turned, bytes);
  }
  fs::create_directories(Root().OnC("restored"));
  GiveToUser(Root().OnC("restored"));
  const auto before = Files();

  StartDrawn();
  // The wrong password: told, and asked again; Cancel gives up.
  OpenSetInRestoreWizard("Locked");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");
  TypePassword("not-the-key");
  EXPECT_EQ(TakeMessage(), kWrongPassword) << Hook("TREE");
  EXPECT_FALSE(Line("dialog 1351 ").empty()) << "the password is asked again";
  Key("Escape");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");
  EXPECT_TRUE(MessageText().empty()) << MessageText();
  EXPECT_EQ(ShownLine("Backup contents").find("items=1|"), std::string::npos) << Hook("TREE");
  EXPECT_TRUE(Answers());

  // The damaged sets: each told as unreadable, no contents shown.
  for (const char* name : {"Cut", "Turned"}) {
    SCOPED_TRACE(name);
    OpenSetInRestoreWizard(name);
    EXPECT_EQ(TakeMessage(), kUnreadable) << Hook("TREE");
    EXPECT_EQ(ShownLine("Backup contents").find("items=1|"), std::string::npos) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
    Shot(std::string("after-") + name);
    EXPECT_TRUE(Answers());
  }
  EXPECT_EQ(Files(), before) << "opening the sets wrote to them or to the target";
  EXPECT_TRUE(fs::is_empty(Root().OnC("restored")));
}

}  // namespace
