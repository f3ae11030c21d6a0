// A private machine root for the file layer's tests: C: is "<root>/c" on
// the temporary folder's file system, D: a folder under /dev/shm (another
// file system where the machine has one), E: the whole Linux tree.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::testing {

class FileTestRoot : public keepline::testing::MachineRootTest {
 public:
  FileTestRoot() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  static void WriteText(const std::string& linuxPath, const std::string& text);
  static std::string ReadText(const std::string& linuxPath);

 protected:
  void SetUp() override;
  void TearDown() override;

  // "<root>/c/<relative>" and "<shm>/<relative>".
  std::string COnLinux(const std::string& relative = "") const;
  std::string DOnLinux(const std::string& relative = "") const;
  static bool XattrsWork(const std::string& linuxFolder);

  std::string m_root;
  std::string m_shm;
};

}  // namespace platform::testing
