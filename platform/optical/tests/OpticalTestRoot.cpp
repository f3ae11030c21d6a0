#include "platform/optical/tests/OpticalTestRoot.h"

#include "platform/paths/PathMap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace platform;
namespace fs = std::filesystem;

namespace optical_test {

void OpticalTest::SetUp() {
  char tmpl[] = "/tmp/kpl-optical-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  m_root = tmpl;
  setenv("KEEPLINE_ROOT", m_root.c_str(), 1);
  fs::create_directories(m_root + "/etc/keepline");
  fs::create_directories(m_root + "/srv/d");
  std::ofstream(m_root + "/etc/keepline/platform.ini") << "[drives]\n"
                                                          "C=srv/c\n"
                                                          "D=srv/d\n"
                                                          "E=;optical=var/lib/optical/e\n";
  ReloadPathTables();
  ASSERT_EQ(DriveE().Create(), kOptOk);
}

void OpticalTest::TearDown() {
  if (m_inited) CDReader_Deinit();
  ASSERT_EQ(CDReader_GetNumDevices(), 0) << "a test left the drive library initialised";
  std::error_code ec;
  fs::remove_all(m_root, ec);
  unsetenv("KEEPLINE_ROOT");
  ReloadPathTables();
}

SimulatedDrive OpticalTest::DriveE() const { return SimulatedDrive(m_root + "/var/lib/optical/e"); }

void OpticalTest::LoadNewDisc(const std::string& name, MediumKind kind, DWORD capacity) {
  ASSERT_EQ(DriveE().CreateDisc(name, kind, capacity), kOptOk);
  ASSERT_EQ(DriveE().InsertDisc(name), kOptOk);
}

CDriveEx* OpticalTest::WriterE() {
  if (!m_inited) {
    CDReader_Init(128, nullptr);
    CDWriterEx_Init(128, 0);
    m_inited = true;
  }
  for (int i = 0; i < CDWriter_GetNumDevices(); ++i) {
    CDrive* d = CDWriter_GetDrive(i);
    DRIVE_INFO info{};
    if (d && d->GetDriveInfo(&info) == kOptOk && info.driveLetter == 'E') return static_cast<CDriveEx*>(d);
  }
  return nullptr;
}

DiscInfo OpticalTest::Disc(const std::string& name) const {
  DiscInfo disc;
  EXPECT_EQ(DriveE().ReadDisc(name, disc), kOptOk);
  return disc;
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace optical_test
