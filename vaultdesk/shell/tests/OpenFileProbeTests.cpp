// The open-file component probe through the process's factory table.
#include "vaultdesk/shell/OpenFileProbe.h"

#include "platform/core/Components.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the availability probe with a fake component that counts references and driver calls. The
// probe reaches it through the process-wide factory table, where a Registered object holds the
// entry for one case at a time. The answer must be 0 only if both the creation and StartDriver
// succeed.
class ProbedComponent : public IOpenFileComponent {
 public:
  explicit ProbedComponent(HRESULT answer) : m_answer(answer) {}
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return static_cast<ULONG>(++references); }
  // Reaching zero deletes nothing, since the test keeps the component on the stack and reads its
  // counters afterwards.
  ULONG Release() override { return static_cast<ULONG>(--references); }
  HRESULT IsDriverStarted(LONG* started) override {
    *started = 0;
    return S_OK;
  }
  HRESULT StartDriver() override {
    ++driverCalls;
    return m_answer;
  }
  HRESULT AddProgram(const char16_t*) override { return S_OK; }
  HRESULT RemoveProgram(const char16_t*) override { return S_OK; }
  HRESULT AddProtectedPath(const char16_t*, SHORT) override { return S_OK; }
  int references = 0;
  int driverCalls = 0;

 private:
  HRESULT m_answer;
};

// Ties the table entry to a scope. The factory captures locals by reference, so it must be removed
// before they go.
struct Registered {
  explicit Registered(ComponentFactory factory) { RegisterComponentFactory(CLSID_OpenFileComponent, std::move(factory)); }
  ~Registered() { RegisterComponentFactory(CLSID_OpenFileComponent, nullptr); }
};

}  // namespace

TEST(OpenFileProbe, AnswersZeroOnlyWhenTheComponentIsMadeAndItsDriverCallSucceeds) {
  EXPECT_EQ(vaultdesk::IsOpenFileComponentAvailable(), -1) << "no component registered";
  struct Case {
    HRESULT make, driver;
    int expected;
  };
  // S_FALSE is a success code, so the second case still expects 0.
  const Case cases[] = {{S_OK, S_OK, 0}, {S_OK, S_FALSE, 0}, {S_OK, E_FAIL, -1}, {E_OUTOFMEMORY, S_OK, -1}};
  for (const Case& c : cases) {
    ProbedComponent component(c.driver);
    Registered registered([&](const GUID& iid, void** object) -> HRESULT {
      if (std::memcmp(&iid, &IID_IOpenFileComponent, sizeof(GUID)) != 0) return E_NOINTERFACE;
      if (FAILED(c.make)) return c.make;
      // The caller receives a reference of its own and has to release it, which the zero count
      // below confirms.
      component.AddRef();
      *object = static_cast<IOpenFileComponent*>(&component);
      return S_OK;
    });
    EXPECT_EQ(vaultdesk::IsOpenFileComponentAvailable(), c.expected) << std::hex << c.make << " " << c.driver;
    // Nothing is kept: every reference taken was given back.
    EXPECT_EQ(component.references, 0);
    // When creation fails there is no object to call, so the driver count stays 0.
    EXPECT_EQ(component.driverCalls, SUCCEEDED(c.make) ? 1 : 0);
  }
  EXPECT_EQ(vaultdesk::IsOpenFileComponentAvailable(), -1) << "the factory was removed";
}
