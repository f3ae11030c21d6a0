// Test helpers: a private, empty machine root per test (C: is "/", nothing
// in it but what the test saves) and xmllint run as a real process.
#pragma once

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace jobdef_test {

class TempMachineRoot : public keepline::testing::TempMachineRoot {
 public:
  TempMachineRoot() : keepline::testing::TempMachineRoot(Layout::Empty) {}
};

using keepline::testing::FindProgram;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

// Skips the calling test when xmllint is not installed.
#define EXPECT_XMLLINT_ACCEPTS(path)                                                        \
  do {                                                                                      \
    const std::string xmllint = ::jobdef_test::FindProgram("xmllint");                      \
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed";                        \
    const auto lint = ::keepline::testing::RunProgram({xmllint, "--noout", (path)});        \
    EXPECT_EQ(lint.exitCode, 0) << (path) << "\n" << lint.output;                           \
  } while (0)

}  // namespace jobdef_test
