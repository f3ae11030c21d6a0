// The fixture of the job document's tests: a private machine root, a home
// folder of its own (the user's option files), a fixed clock and time zone,
// the computer name PC1 and the scripted windows.
#pragma once

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/core/FileTime.h"
#include "testing/TestSupport.h"

#include <memory>
#include <string>

namespace jobdoc_test {

// Central European time: 2008-03-07 08:05:01 UTC is 09:05:01 local.
inline constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class DocumentTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Under("home").c_str());
    m_tz = std::make_unique<keepline::testing::ScopedTz>(kZone);
  }
  void TearDown() override {
    m_tz.reset();
    m_home.reset();
    MachineRootTest::TearDown();
  }

  DocumentEnvironment Environment() {
    DocumentEnvironment env;
    env.ui = &ui;
    env.clock = [this] { return now; };
    env.computerName = [this](CString& out) {
      out = computerName;
      return !computerName.IsEmpty();
    };
    return env;
  }
  std::unique_ptr<CTarvik32Doc> MakeDocument() { return std::make_unique<CTarvik32Doc>(Environment()); }
  std::string OptionFolder() { return Root().Under("home") + "/.config/keepline/Option"; }

  FakeUiServices ui;
  FILETIME now = keepline::testing::UtcFileTime(2008, 3, 7, 8, 5, 1);
  CString computerName = CString(u"PC1");

 private:
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
  std::unique_ptr<keepline::testing::ScopedTz> m_tz;
};

}  // namespace jobdoc_test
