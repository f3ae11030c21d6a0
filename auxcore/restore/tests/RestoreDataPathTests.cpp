// The restore data path's read window over a set's volumes: one volume
// object closed and opened on the next volume of a spanned set, or on the
// first one again, gives the bytes of the file open now, never what the
// window read ahead of the one before.
#include "auxcore/restore/RestoreDataPath.h"

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SnapshotSession.h"
#include "testing/TestSupport.h"

#include <filesystem>
#include <string>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::WriteWholeFile;

// Takes what the data path writes, in place of a file's backup stream.
class CollectingWriter : public CSnapshotSession {
 public:
  int WriteStream(const BYTE* buffer, DWORD n) override {
    bytes.append(reinterpret_cast<const char*>(buffer), n);
    return 0;
  }
  std::string bytes;
};

std::string Pattern(char first, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 23));
  return s;
}

class RestoreDataPathWindow : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(Root().OnC("dest"));
    m_volumes = {Pattern('a', 8192), Pattern('A', 8192), Pattern('0', 8192)};
    for (size_t i = 0; i < m_volumes.size(); ++i)
      WriteWholeFile(Root().OnC("dest/set." + std::to_string(i + 1) + ".QBF"), m_volumes[i]);
  }
  static CString VolumePath(size_t index) {
    CString path;
    path.Format(u"C:\\dest\\set.%d.QBF", static_cast<int>(index + 1));
    return path;
  }
  std::vector<std::string> m_volumes;
};

TEST_F(RestoreDataPathWindow, AVolumeObjectMovedToAnotherVolumeReadsThatVolumesBytes) {
  struct Step {
    size_t volume;   // which file the one volume object holds now
    QWORD position;  // the piece, small enough to come through the window
    QWORD size;
  };
  // The same places in each volume, so that a window left over from the
  // volume before would answer them; then back to the first volume.
  const Step steps[] = {{0, 100, 300}, {0, 400, 64}, {1, 100, 300}, {1, 4000, 4192},
                        {2, 400, 64},  {0, 100, 300}, {2, 0, 8192}};
  CRestoreDataPath data(nullptr, nullptr);
  data.SetUpSet(0, 0, CString());
  CSetFile volume;
  size_t open = SIZE_MAX;
  for (const Step& step : steps) {
    if (step.volume != open) {
      volume.Close();
      ASSERT_TRUE(volume.Open(VolumePath(step.volume), CSetFile::Mode::kRead));
      open = step.volume;
    }
    CollectingWriter writer;
    data.BeginFile();
    data.PumpStream(volume, nullptr, step.position, step.size, writer);
    EXPECT_EQ(data.Context().errorCode, 0u);
    EXPECT_EQ(writer.bytes, m_volumes[step.volume].substr(step.position, step.size))
        << "volume " << step.volume + 1 << " at " << step.position;
  }

  // Two volume objects open at once each read their own file.
  CSetFile other;
  ASSERT_TRUE(other.Open(VolumePath(1), CSetFile::Mode::kRead));
  EXPECT_NE(other.Identity(), volume.Identity());
  for (CSetFile* file : {&other, &volume}) {
    CollectingWriter writer;
    data.BeginFile();
    data.PumpStream(*file, nullptr, 10, 20, writer);
    EXPECT_EQ(writer.bytes, m_volumes[file == &other ? 1 : open].substr(10, 20));
  }
}

}  // namespace
