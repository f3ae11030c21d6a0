/*
 * Drives COpenFileAgent first with no component registered and then against an in-process fake.
 * The fixture registers a factory for the component's class id, so the agent's own creation call
 * reaches FakeComponent, which logs the driver, program and path calls and answers with results
 * the test sets. The tests compare the agent's return codes, the call order and the reference
 * count, which must be back at 0 once the agent lets go.
 */
#include "auxcore/backup/OpenFileAgent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(OpenFileAgentTest, AbsentComponentIsNotRegistered) {
  // Not null on purpose, so that the check below proves the failed call clears the pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateComponentInstance(CLSID_OpenFileComponent, IID_IOpenFileComponent, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  COpenFileAgent agent;
  EXPECT_EQ(agent.Start(), -1);
  EXPECT_FALSE(agent.HasComponent());
  // After a failed start, adding a path and stopping do nothing and report success, so a caller
  // need not test for the component first.
  EXPECT_EQ(agent.AddPath(u"C:\\x", true), 0);
  EXPECT_EQ(agent.Stop(), 0);
}

// A stand-in for the outside component that records the calls it gets.
class FakeComponent : public IOpenFileComponent {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  // Only counts: the fake is a member of the fixture and must not delete itself at 0.
  ULONG Release() override { return --refs; }
  HRESULT IsDriverStarted(LONG* started) override {
    calls.push_back("IsDriverStarted");
    *started = driverStarted;
    return S_OK;
  }
  HRESULT StartDriver() override {
    calls.push_back("StartDriver");
    return startResult;
  }
  HRESULT AddProgram(const char16_t* p) override {
    calls.push_back("AddProgram");
    program = p;
    return addResult;
  }
  HRESULT RemoveProgram(const char16_t* p) override {
    calls.push_back("RemoveProgram");
    return p == program ? S_OK : E_INVALIDARG;
  }
  HRESULT AddProtectedPath(const char16_t* p, SHORT protect) override {
    calls.push_back("AddProtectedPath " + std::to_string(protect));
    return std::u16string(p).empty() ? E_INVALIDARG : S_OK;
  }
  int refs = 0;
  LONG driverStarted = 1;
  HRESULT startResult = S_OK;
  HRESULT addResult = S_OK;
  std::u16string program;
  std::vector<std::string> calls;
};

class RegisteredComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterComponentFactory(CLSID_OpenFileComponent, [this](const GUID& iid, void** object) {
      if (std::memcmp(&iid, &IID_IOpenFileComponent, sizeof(GUID)) != 0) return E_NOINTERFACE;
      // The factory hands out a counted reference, which the agent has to release.
      component.AddRef();
      *object = static_cast<IOpenFileComponent*>(&component);
      return S_OK;
    });
  }
  // The factory holds the fixture's address, so it must go before the fixture does.
  void TearDown() override { RegisterComponentFactory(CLSID_OpenFileComponent, nullptr); }
  FakeComponent component;
};

TEST_F(RegisteredComponentTest, StartedAgentProtectsPathsAndLetsGoOnStop) {
  {
    // The inner scope ends the agent without a call to Stop, so its destructor must remove the
    // program and release the component.
    COpenFileAgent agent;
    ASSERT_EQ(agent.Start(), 0);
    EXPECT_FALSE(component.program.empty());
    EXPECT_EQ(agent.AddPath(u"C:\\data", true), 0);
    EXPECT_EQ(agent.AddPath(u"C:\\other", false), 0);
    EXPECT_EQ(agent.AddPath(u"", true), -1);
    EXPECT_EQ(component.refs, 1);
  }
  EXPECT_EQ(component.refs, 0);
  // True arrives as -1 and false as 0. The refused empty path is logged as well, since the
  // component, not the agent, turns it down.
  EXPECT_EQ(component.calls, (std::vector<std::string>{"StartDriver", "IsDriverStarted", "AddProgram",
                                                        "AddProtectedPath -1", "AddProtectedPath 0",
                                                        "AddProtectedPath -1", "RemoveProgram"}));
}

TEST_F(RegisteredComponentTest, FailedStartKeepsNoComponent) {
  struct Step {
    HRESULT start;
    LONG started;
    HRESULT add;
  };
  // Each step breaks one stage: the driver start, the driver check, then adding the program.
  for (Step s : {Step{E_FAIL, 1, S_OK}, Step{S_OK, 0, S_OK}, Step{S_OK, 1, E_ACCESSDENIED}}) {
    component.startResult = s.start;
    component.driverStarted = s.started;
    component.addResult = s.add;
    COpenFileAgent agent;
    EXPECT_EQ(agent.Start(), -1);
    EXPECT_FALSE(agent.HasComponent());
    // Checked while the agent still exists, so the release must come from Start itself.
    EXPECT_EQ(component.refs, 0);
  }
}

}  // namespace
