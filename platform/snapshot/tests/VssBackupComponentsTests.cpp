// One snapshot session over both kinds of volume: a file system frozen by
// the folder provider and a drive's raw volume frozen by the volume
// provider, taken together, named, released together.
#include "platform/core/String.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "platform/snapshot/VolumeSnapshot.h"
#include "platform/snapshot/VssBackupComponents.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using keepline::testing::WriteWholeFile;

namespace {

// One log for both providers and the snapshots they hand out, so takes and releases of either kind
// fall into a single order. They hold it by reference, so it must outlive them all.
struct Calls {
  std::vector<std::string> log;
};

// Freezes nothing: it logs how many file systems were asked for and answers with one fixed folder
// as their frozen root.
class FolderProvider : public platform::SnapshotProvider {
 public:
  FolderProvider(Calls& calls, std::string root) : m_calls(calls), m_root(std::move(root)) {}
  const char* Name() const override { return "folder"; }
  bool CanSnapshot(const std::string&) override { return true; }
  int Take(const std::vector<std::string>& mounts, std::unique_ptr<platform::SnapshotSet>* set) override {
    m_calls.log.push_back("take folders " + std::to_string(mounts.size()));
    *set = std::make_unique<Set>(m_calls, m_root);
    return 0;
  }

 private:
  struct Set : platform::SnapshotSet {
    Set(Calls& c, std::string r) : calls(c), root(std::move(r)) {}
    // Logged from the destructor, so the entry appears exactly when the set's owner lets it go.
    ~Set() override { calls.log.push_back("release folders"); }
    bool Taken() const override { return true; }
    // The index is ignored, which is enough while the test takes a single file system.
    std::string Root(std::size_t) const override { return root; }
    Calls& calls;
    std::string root;
  };
  Calls& m_calls;
  std::string m_root;
};

// Answers a made-up device path, the volume's own plus ".frozen". No such file is created, so the
// name can only be passed on, not read.
class VolumeProvider : public platform::VolumeSnapshotProvider {
 public:
  explicit VolumeProvider(Calls& calls) : m_calls(calls) {}
  const char* Name() const override { return "volume"; }
  int TakeVolume(const std::string& path, std::unique_ptr<platform::VolumeSnapshot>* out) override {
    m_calls.log.push_back("take " + path);
    *out = std::make_unique<Frozen>(m_calls, path + ".frozen");
    return 0;
  }

 private:
  struct Frozen : platform::VolumeSnapshot {
    Frozen(Calls& c, std::string p) : calls(c), path(std::move(p)) {}
    ~Frozen() override { calls.log.push_back("release " + path); }
    bool Taken() const override { return true; }
    const std::string& DevicePath() const override { return path; }
    Calls& calls;
    std::string path;
  };
  Calls& m_calls;
};

class VssComponents : public keepline::testing::MachineRootTest {};

TEST_F(VssComponents, UniqueVolumeNamesCarryTheirDrive) {
  // The letter is raised to upper case before it is coded: 'd' becomes 'D', hexadecimal 44.
  EXPECT_EQ(platform::VolumeNameOfDrive(u'd'), u"\\\\?\\Volume{4b504c00-0000-0000-0000-000000000044}\\");
  EXPECT_EQ(platform::DriveOfVolumeName(platform::VolumeNameOfDrive(u'Z')), u'Z');
  // In turn: a drive path, a name cut off before the letter's code, a code that is not
  // hexadecimal, the code of a lower-case 'a' (61), which VolumeNameOfDrive never writes, and a
  // last group of 13 digits instead of 12.
  for (const char16_t* bad : {u"C:\\", u"\\\\?\\Volume{4b504c00-0000-0000-0000-0000000000", u"\\\\?\\Volume{4b504c00-0000-0000-0000-0000000000zz}\\",
                              u"\\\\?\\Volume{4b504c00-0000-0000-0000-000000000061}\\", u"\\\\?\\Volume{4b504c00-0000-0000-0000-0000000000441}\\"})
    EXPECT_EQ(platform::DriveOfVolumeName(bad), 0) << platform::ToUtf8(bad);
}

TEST_F(VssComponents, AFolderAndARawVolumeAreTakenNamedAndReleasedTogether) {
  const std::string image = Root().Under("d.img");
  WriteWholeFile(image, std::string(4096, 'd'));
  std::filesystem::create_directories(Root().OnC("data"));
  std::filesystem::create_directories(Root().OnC("snap/data"));
  // C: has only a folder and D: only an image, so each drive can be added in just one of the two
  // forms.
  Root().WritePlatformIni("[drives]\nC=c\nD=;image=" + image + "\n");
  Calls calls;
  // The frozen root lies inside C:, so the device name can be given in Windows form, as C:\snap
  // and what follows.
  FolderProvider folders(calls, Root().OnC("snap"));
  VolumeProvider volumes(calls);
  {
    // The inner block ends the session's life before the last count, so that a second release from
    // its destructor would show in the log.
    CVssBackupComponents c(folders, volumes);
    GUID set{}, folder{}, raw{}, none{};
    // A set cannot be started before InitializeForBackup; the refusal leaves the session usable.
    EXPECT_EQ(c.StartSnapshotSet(&set), VSS_E_BAD_STATE);
    ASSERT_EQ(c.InitializeForBackup(), S_OK);
    ASSERT_EQ(c.StartSnapshotSet(&set), S_OK);
    ASSERT_EQ(c.AddToSnapshotSet(u"C:\\data\\", GUID{}, &folder), S_OK);
    ASSERT_EQ(c.AddToSnapshotSet(platform::VolumeNameOfDrive(u'D').c_str(), GUID{}, &raw), S_OK);
    // The refused volume must not join the set: the count read below stays 2.
    EXPECT_EQ(c.AddToSnapshotSet(platform::VolumeNameOfDrive(u'C').c_str(), GUID{}, &none), VSS_E_VOLUME_NOT_SUPPORTED);
    std::unique_ptr<CVssAsync> async;
    ASSERT_EQ(c.DoSnapshotSet(&async), S_OK);
    HRESULT status = S_OK;
    async->QueryStatus(&status);
    // S_OK from DoSnapshotSet is not yet the outcome; the asynchronous object carries that.
    EXPECT_EQ(status, VSS_S_ASYNC_FINISHED);
    EXPECT_TRUE(c.AllFrozen());
    std::u16string device;
    ASSERT_EQ(c.GetSnapshotProperties(folder, &device), S_OK);
    // The folder as the snapshot of its file system shows it.
    const std::string live = std::filesystem::canonical(Root().OnC("data")).string();
    const std::string mount = *platform::MountPointOf(live);
    // The part below the mount moves under the frozen root: with mount /tmp, /tmp/r/data becomes
    // /r/data and then C:\snap\r\data. For the mount "/" the path is kept whole, as cutting one
    // character would lose its leading slash.
    const std::string below = mount == "/" ? live : live.substr(mount.size());
    std::string want = "C:\\snap" + below;
    std::replace(want.begin(), want.end(), '/', '\\');
    EXPECT_EQ(platform::ToUtf8(device), want);
    ASSERT_EQ(c.GetSnapshotProperties(raw, &device), S_OK);
    EXPECT_EQ(platform::ToUtf8(device), image + ".frozen");
    std::vector<VssSnapshotProperties> all;
    ASSERT_EQ(c.Query(&all), S_OK);
    ASSERT_EQ(all.size(), 2u);
    // Query lists snapshots in the order they were added, so the second is the raw volume.
    EXPECT_EQ(all[1].count, 2);
    EXPECT_TRUE(all[1].setId == set);
    EXPECT_EQ(all[1].originalVolume, platform::VolumeNameOfDrive(u'D'));
    ASSERT_EQ(c.BackupComplete(&async), S_OK);
    // Completing the backup releases nothing: the log still holds only the two takes.
    EXPECT_EQ(calls.log, (std::vector<std::string>{"take folders 1", "take " + image}));
    EXPECT_EQ(c.DeleteSnapshots(set), S_OK);
    EXPECT_EQ(c.DeleteSnapshots(set), VSS_E_OBJECT_NOT_FOUND);
    // Deleting the set released both snapshots: 2 takes and 2 releases.
    EXPECT_EQ(calls.log.size(), 4u);
  }
  EXPECT_EQ(calls.log.size(), 4u);  // released once
}

}  // namespace
