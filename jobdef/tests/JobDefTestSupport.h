// Test helpers: a private machine root per test, whole-file reads and
// writes, and xmllint run as a real process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace jobdef_test {

// Sets KEEPLINE_ROOT to a fresh folder for the test's lifetime.
class TempMachineRoot {
 public:
  TempMachineRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jobdef-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    const char* previous = std::getenv("KEEPLINE_ROOT");
    if (previous) m_previous = previous, m_hadPrevious = true;
    ::setenv("KEEPLINE_ROOT", m_path.c_str(), 1);
  }
  ~TempMachineRoot() {
    if (m_hadPrevious) ::setenv("KEEPLINE_ROOT", m_previous.c_str(), 1);
    else ::unsetenv("KEEPLINE_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string FindProgram(const char* name) {
  const char* pathList = std::getenv("PATH");
  std::stringstream folders(pathList ? pathList : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// The exit status of `program args...`, or -1 when it could not run.
inline int RunProcess(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Skips the calling test when xmllint is not installed.
#define EXPECT_XMLLINT_ACCEPTS(path)                                              \
  do {                                                                            \
    const std::string xmllint = ::jobdef_test::FindProgram("xmllint");            \
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed";              \
    EXPECT_EQ(::jobdef_test::RunProcess(xmllint, {"--noout", (path)}), 0) << (path); \
  } while (0)

}  // namespace jobdef_test
