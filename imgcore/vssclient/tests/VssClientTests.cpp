/*
 * Checks the shadow copy client against a recording provider and against real reflink copies. The
 * fixture builds a private machine root where D has a raw image and C has none, sends the trace to
 * a file and installs the fake provider for the whole process. Tests then run the client in the
 * engine's order and compare the provider's calls, the raised codes and the trace text. A derived
 * fixture repeats the reflink case on a mounted btrfs image, which needs root.
 */
#include "imgcore/vssclient/Util.h"
#include "imgcore/vssclient/VssClient.h"
#include "platform/snapshot/VolumeSnapshot.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

// Records what the client asks of the provider; its snapshots are files
// that vanish with them.
class FakeProvider : public platform::VolumeSnapshotProvider {
 public:
  // Writes its release into the owner's list from the destructor, so the provider has to outlive
  // its snapshots. It does: the provider is a fixture member, while the clients are locals of the
  // test bodies.
  struct Snapshot : platform::VolumeSnapshot {
    Snapshot(FakeProvider& owner, std::string path) : m_owner(owner), m_path(std::move(path)) {}
    ~Snapshot() override { m_owner.calls.push_back("release " + m_path); }
    bool Taken() const override { return true; }
    const std::string& DevicePath() const override { return m_path; }
    FakeProvider& m_owner;
    std::string m_path;
  };
  const char* Name() const override { return "fake"; }
  int TakeVolume(const std::string& volume, std::unique_ptr<platform::VolumeSnapshot>* out) override {
    // Recorded before the failure switch is looked at, so a refused request is listed too.
    calls.push_back("take " + volume);
    // Failures are errno values, with the out pointer left untouched; 0 means a snapshot was
    // handed over.
    if (fail) return EIO;
    *out = std::make_unique<Snapshot>(*this, volume + ".frozen");
    return 0;
  }
  std::vector<std::string> calls;
  bool fail = false;
};

class VssClientTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_image = Root().Under("d.img");
    // 65,536 bytes of one letter, so that any later write shows up in a comparison.
    WriteWholeFile(m_image, std::string(1 << 16, 'v'));
    std::filesystem::create_directories(Root().Under("d"));
    std::filesystem::create_directories(Root().OnC());
    // C is a drive without an image, which the failure test uses as a volume that cannot be
    // snapshotted.
    Root().WritePlatformIni("[drives]\nC=c\nD=d;image=" + m_image + "\n");
    m_trace = Root().Under("vss.trace");
    // Has to be in place before a client runs, since the tests read the trace back from this file.
    WriteWholeFile(Root().Under("etc/keepline/imgcore.ini"), "[VssClient]\nTraceFile=" + m_trace + "\n");
    m_previous = platform::SetCurrentVolumeSnapshotProvider(&m_fake);
  }
  void TearDown() override {
    // The provider is shared by the process, so the earlier one goes back before the fixture and
    // its fake are destroyed.
    platform::SetCurrentVolumeSnapshotProvider(m_previous);
    MachineRootTest::TearDown();
  }
  FakeProvider m_fake;
  platform::VolumeSnapshotProvider* m_previous = nullptr;
  std::string m_image, m_trace;
};

TEST_F(VssClientTest, TheEnginesWayTakesOneSnapshotAndReleasesItAtTheEnd) {
  // Without the trailing backslash on purpose: the function has to add it before it looks for the
  // root.
  const CString volume = GetUniqueVolumeNameForPath(u"D:");
  EXPECT_EQ(DriveLetterOfVolumeName(volume), u'D');
  EXPECT_EQ(GetDisplayNameForVolume(volume).str(), u"D:\\");
  {
    VssClient client;
    client.Initialize(kVssEngineContext, CString(), false);
    client.CreateSnapshotSet({volume}, CString(), {}, {});
    EXPECT_EQ(client.GetLastSnapshotProperties().str(), CString((m_image + ".frozen").c_str()).str());
    EXPECT_TRUE(client.SnapshotTaken());
    client.BackupComplete(true);
    // The whole list is compared while the client still lives: exactly one take, and no release
    // even after BackupComplete.
    EXPECT_EQ(m_fake.calls, std::vector<std::string>{"take " + m_image});
  }
  // The block's end destroyed the client, and that is what released the snapshot.
  EXPECT_EQ(m_fake.calls.back(), "release " + m_image + ".frozen");
  const std::string trace = ReadWholeFile(m_trace);
  EXPECT_NE(trace.find("ENTER VssClient::CreateSnapshotSet"), std::string::npos);
  EXPECT_NE(trace.find("EXIT VssClient::CreateSnapshotSet"), std::string::npos);
  EXPECT_NE(trace.find("OUTPUT: Creating shadow set {"), std::string::npos);
  EXPECT_NE(trace.find("Executing COM call 'm_pVssObject->DoSnapshotSet(&pAsync)'"), std::string::npos);
  // Two blanks after the colon: one from the format, one that leads the first word.
  EXPECT_NE(trace.find("- Attributes:  No_Auto_Release Persistent Client_accessible No_Writers"), std::string::npos);
  // "[[%40s @ %10s:%4d]] %s": the function right-aligned in 40 characters.
  EXPECT_NE(trace.find("[[" + std::string(14, ' ') + "GetUniqueVolumeNameForPath @   Util.cpp:"), std::string::npos);
}

TEST_F(VssClientTest, FailuresAreRaisedAfterTheirErrorLines) {
  VssClient client;
  client.Initialize(kVssEngineContext, CString(), false);
  // A drive without a raw volume.
  try {
    client.CreateSnapshotSet({GetUniqueVolumeNameForPath(u"C:\\")}, CString(), {}, {});
    FAIL() << "not raised";
  } catch (const CVssFailure& f) {
    EXPECT_EQ(static_cast<DWORD>(f.code), 0x8004230Cu);
  }
  const std::string trace = ReadWholeFile(m_trace);
  const auto error = trace.find("ERROR: COM call m_pVssObject->AddToSnapshotSet");
  ASSERT_NE(error, std::string::npos);
  EXPECT_NE(trace.find("- Error text: VSS_E_VOLUME_NOT_SUPPORTED"), std::string::npos);
  // The guard writes its error lines before it raises, and the tracer writes the exit line while
  // the stack unwinds.
  EXPECT_GT(trace.find("EXIT VssClient::AddToSnapshotSet"), error);
  // No snapshot: its properties cannot be asked for.
  EXPECT_THROW(client.GetLastSnapshotProperties(), CVssFailure);
  // A path that names no drive's root.
  EXPECT_THROW(GetUniqueVolumeNameForPath(u"\\\\host\\share\\"), CVssFailure);
}

TEST_F(VssClientTest, AProviderThatFailsEndsTheAsynchronousStep) {
  m_fake.fail = true;
  VssClient client;
  client.Initialize(kVssEngineContext, CString(), false);
  try {
    client.CreateSnapshotSet({GetUniqueVolumeNameForPath(u"D:\\")}, CString(), {}, {});
    FAIL() << "not raised";
  } catch (const CVssFailure& f) {
    // This code is the status of the asynchronous operation; the call that began it had succeeded,
    // as the output line checked below confirms.
    EXPECT_EQ(static_cast<DWORD>(f.code), 0x8004230Fu);
  }
  EXPECT_NE(ReadWholeFile(m_trace).find("OUTPUT: Error during the last asynchronous operation."), std::string::npos);
  // The client still holds its components after the failure, so the answer comes from them and not
  // from a null pointer.
  EXPECT_FALSE(client.SnapshotTaken());
}

TEST(VssTrace, CodesHaveTheirNames) {
  EXPECT_EQ(HResult2Text(0).str(), u"S_OK");
  // Codes that are not negative have names in the list too.
  EXPECT_EQ(HResult2Text(0x0004230B).str(), u"VSS_S_ASYNC_CANCELLED");
  EXPECT_EQ(HResult2Text(static_cast<HRESULT>(0x8004231F)).str(), u"VSS_E_INSUFFICIENT_STORAGE");
  // Between two names of the list: no name of its own.
  EXPECT_EQ(HResult2Text(static_cast<HRESULT>(0x8004231C)).str().find(u"VSS_E"), std::u16string::npos);
  EXPECT_EQ(HResult2Text(static_cast<HRESULT>(0x8FFF1234)).str(), u"<Unknown error code>");
  // The text comes from the system, so only its presence is checked, not its wording.
  EXPECT_EQ(HResult2Text(static_cast<HRESULT>(0x80070002)).str().empty(), false);
}

// A reflink copy hides what is written to the volume after it was taken;
// where the file system cannot share blocks the provider says so and the
// default provider reads the live volume, saying that nothing was frozen.
TEST_F(VssClientTest, AReflinkSnapshotHidesLaterWrites) {
  platform::ReflinkVolumeProvider reflink;
  std::unique_ptr<platform::VolumeSnapshot> snapshot;
  const int result = reflink.TakeVolume(m_image, &snapshot);
  // Which branch runs depends on the file system that holds the test's root.
  if (result == 0) {
    ASSERT_TRUE(snapshot->Taken());
    { std::ofstream(m_image, std::ios::binary | std::ios::in | std::ios::out) << "changed"; }
    // The stream above opens for reading and writing, which keeps the file's length, and changes
    // its first 7 bytes; the copy must still be all 'v'.
    EXPECT_EQ(ReadWholeFile(snapshot->DevicePath()), std::string(1 << 16, 'v'));
    const std::string copy = snapshot->DevicePath();
    snapshot.reset();
    EXPECT_FALSE(std::filesystem::exists(copy));
  } else {
    // Only errors that mean blocks cannot be shared here are accepted; another code, such as EIO,
    // fails the test.
    EXPECT_TRUE(result == EOPNOTSUPP || result == EXDEV || result == EINVAL || result == ENOTTY) << result;
    // Null selects the default provider in place of the fake; TearDown puts the earlier one back.
    platform::SetCurrentVolumeSnapshotProvider(nullptr);
    VssClient client;
    client.Initialize(kVssEngineContext, CString(), false);
    client.CreateSnapshotSet({GetUniqueVolumeNameForPath(u"D:\\")}, CString(), {}, {});
    EXPECT_FALSE(client.SnapshotTaken());
    // With nothing frozen, the device name is the path of the live image itself.
    EXPECT_EQ(client.GetLastSnapshotProperties().str(), CString(m_image.c_str()).str());
  }
  // Nothing of this system is left beside the volume, also after a service
  // that died holding a copy.
  WriteWholeFile(Root().Under(".keepline-snapshot-d.img-abc123"), "stale");
  // The planted name carries the image's file name, d.img, and lies in the same folder, so the
  // sweep over the configured drives has to find it.
  platform::RemoveStaleVolumeSnapshotsOfDrives();
  for (const auto& entry : std::filesystem::directory_iterator(Root().Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".keepline-snapshot-"), std::string::npos);
  }
}

// On a file system that shares blocks (a btrfs image mounted through a loop
// device) the reflink branch runs: the copy reads as the volume did, a write
// made afterwards stays out of it, and releasing it leaves nothing behind;
// the default provider takes this way for the engine's client.
class ReflinkVolumeTest : public VssClientTest {
 protected:
  void SetUp() override {
    VssClientTest::SetUp();
    // Skipping here leaves out the test body, but TearDown still runs; m_mounted is still false
    // then, so nothing is unmounted.
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "mounting a loop image needs root";
    const std::string fs = Root().Under("btrfs.img");
    { std::ofstream(fs, std::ios::binary).close(); }
    // 128 << 20 is 134,217,728 bytes; resizing sets the length without writing the data.
    std::filesystem::resize_file(fs, 128 << 20);
    ASSERT_EQ(RunProgram({"/usr/sbin/mkfs.btrfs", "-q", "-f", fs}).exitCode, 0);
    m_mount = Root().Under("shared");
    std::filesystem::create_directories(m_mount);
    const auto mounted = RunProgram({"/bin/mount", "-o", "loop", fs, m_mount});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.output;
    // Set only after the mount has succeeded, so TearDown never unmounts what was not mounted.
    m_mounted = true;
    m_image = m_mount + "/d.img";
    WriteWholeFile(m_image, std::string(1 << 16, 'v'));
    // The base fixture pointed D at an image outside the mount; the drive table is rewritten so
    // that D leads to the one on btrfs.
    Root().WritePlatformIni("[drives]\nC=c\nD=d;image=" + m_image + "\n");
  }
  void TearDown() override {
    // Before the base class takes down the machine root, as the mount point lies inside it.
    if (m_mounted) {
      EXPECT_EQ(RunProgram({"/bin/umount", m_mount}).exitCode, 0);
    }
    VssClientTest::TearDown();
  }
  // Looks in the mounted folder, because copies are made beside the image they belong to.
  std::vector<std::string> CopiesLeft() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(m_mount))
      if (e.path().filename().string().find(".keepline-snapshot-") != std::string::npos) left.push_back(e.path());
    return left;
  }
  // Overwrites the first 7 bytes without truncating: the other 65,529 stay as they were.
  void Scribble() { std::ofstream(m_image, std::ios::binary | std::ios::in | std::ios::out) << "changed"; }
  std::string m_mount;
  bool m_mounted = false;
};

TEST_F(ReflinkVolumeTest, TheCopyHidesWritesMadeAfterItWasTaken) {
  platform::ReflinkVolumeProvider reflink;
  std::unique_ptr<platform::VolumeSnapshot> snapshot;
  // No fallback branch as in the test above: on this file system the copy has to succeed.
  ASSERT_EQ(reflink.TakeVolume(m_image, &snapshot), 0);
  ASSERT_TRUE(snapshot->Taken());
  EXPECT_NE(snapshot->DevicePath(), m_image);
  Scribble();
  EXPECT_EQ(ReadWholeFile(snapshot->DevicePath()).substr(0, 7), "vvvvvvv");
  // Shows that the write did reach the volume, so the unchanged copy is no accident of a lost
  // write.
  EXPECT_EQ(ReadWholeFile(m_image).substr(0, 7), "changed");
  snapshot.reset();
  EXPECT_TRUE(CopiesLeft().empty());

  // From here the default provider serves the client, and it has to choose the reflink way by
  // itself.
  platform::SetCurrentVolumeSnapshotProvider(nullptr);
  {
    VssClient client;
    client.Initialize(kVssEngineContext, CString(), false);
    client.CreateSnapshotSet({GetUniqueVolumeNameForPath(u"D:\\")}, CString(), {}, {});
    ASSERT_TRUE(client.SnapshotTaken());
    const std::string device = platform::ToUtf8(client.GetLastSnapshotProperties().str());
    WriteWholeFile(m_image, std::string(1 << 16, 'w'));
    // The second snapshot was taken after Scribble and before the 'w' write, so it holds "changed"
    // and then 65,536 - 7 = 65,529 times 'v'.
    EXPECT_EQ(ReadWholeFile(device), std::string("changed") + std::string((1 << 16) - 7, 'v'));
    client.BackupComplete(true);
  }
  // Checked after the block, since the copy is deleted when the client is destroyed.
  EXPECT_TRUE(CopiesLeft().empty());
}

}  // namespace
