/*
 * Reads and controls shadow jobs held by a D-Bus service on the system bus, behind the IShadowJobs
 * and IShadowJob interfaces. The first Count or Item asks the service's factory for a controller
 * object, which is then kept; Item turns an index into an object path and wraps it in a job with
 * its own proxy. One connection and its call timeout are shared by the list, the controller and
 * every job. D-Bus errors don't leave these methods: they become nullopt, nullptr, false or -1.
 */
#include "twinext/BusShadowJobs.h"

#include "platform/core/String.h"

#include <sdbus-c++/sdbus-c++.h>
#include <twinsvc/TwinsvcProxy.h>

#include <unistd.h>

#include <algorithm>

namespace twinext {

namespace {

constexpr char kService[] = "Keepline.Twinsvc";
constexpr char kFactory[] = "/Twinsvc";
constexpr std::chrono::seconds kCallTimeout{25};

class FactoryProxy final : public sdbus::ProxyInterfaces<Keepline::Twinsvc::ClassFactory_proxy> {
 public:
  // Registration belongs in the final class's constructor and its undoing in the destructor, so
  // that no message handler meets a half-built or half-destroyed proxy.
  FactoryProxy(sdbus::IConnection& c) : ProxyInterfaces(c, kService, kFactory) { registerProxy(); }
  ~FactoryProxy() { unregisterProxy(); }
};

class ControllerProxy final : public sdbus::ProxyInterfaces<Keepline::Twinsvc::IJobController_proxy> {
 public:
  ControllerProxy(sdbus::IConnection& c, const std::string& path) : ProxyInterfaces(c, kService, path) {
    registerProxy();
  }
  ~ControllerProxy() { unregisterProxy(); }
};

class JobProxy final : public sdbus::ProxyInterfaces<Keepline::Twinsvc::IJob_proxy> {
 public:
  JobProxy(sdbus::IConnection& c, const std::string& path) : ProxyInterfaces(c, kService, path) { registerProxy(); }
  ~JobProxy() { unregisterProxy(); }
};

// Only sdbus::Error is turned into nullopt; other exceptions pass through. `f` must return a
// value, since optional<void> does not exist.
template <typename F>
auto Try(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

class BusJob final : public IShadowJob {
 public:
  BusJob(sdbus::IConnection& c, const std::string& path) : m_proxy(c, path) {}
  std::optional<int> Id() override { return Try([&] { return static_cast<int>(m_proxy.get_Id()); }); }
  std::optional<std::u16string> Name() override { return Try([&] { return platform::FromUtf8(m_proxy.get_Name()); }); }
  std::optional<std::u16string> Destination() override {
    return Try([&] { return platform::FromUtf8(m_proxy.get_Destination()); });
  }
  std::optional<int> State() override { return Try([&] { return static_cast<int>(m_proxy.get_State()); }); }
  bool Activate(bool active) override {
    return Try([&] {
             // The flag travels as a 16-bit integer, -1 for on and 0 for off.
             m_proxy.Activate(active ? int16_t{-1} : int16_t{0});
             return true;
           }).value_or(false);
  }
  int OpenCatalog() override {
    return Try([&] {
             sdbus::UnixFd fd = m_proxy.OpenCatalog();
             // release() gives up ownership, so the descriptor outlives `fd` and the caller has to
             // close it.
             return fd.release();
           }).value_or(-1);
  }

 private:
  JobProxy m_proxy;
};

class BusJobs final : public IShadowJobs {
 public:
  explicit BusJobs(std::unique_ptr<sdbus::IConnection> c) : m_connection(std::move(c)) {
    m_connection->setMethodCallTimeout(kCallTimeout);
  }
  std::optional<int> Count() override {
    if (!Connect()) return std::nullopt;
    return Try([&] { return static_cast<int>(m_controller->Count()); });
  }
  std::unique_ptr<IShadowJob> Item(int index) override {
    if (!Connect()) return nullptr;
    auto path = Try([&] { return std::string(m_controller->Item(index)); });
    if (!path) return nullptr;
    try {
      // The job's proxy refers to this object's connection, so a job must not outlive the BusJobs
      // that gave it.
      return std::make_unique<BusJob>(*m_connection, *path);
    } catch (const sdbus::Error&) {
      return nullptr;
    }
  }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    if (!deadline) {
      m_connection->setMethodCallTimeout(kCallTimeout);
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
    // The time left is measured once, here, and limits each later call: a deadline 3 s ahead gives
    // 3000000 µs, one already past gives 1000. The floor keeps out negative values and zero, which
    // sd-bus takes as its default timeout.
    m_connection->setMethodCallTimeout(std::chrono::microseconds(std::max<std::int64_t>(1000, left.count())));
  }

 private:
  // A failure leaves m_controller empty, so the next call tries again.
  bool Connect() {
    if (m_controller) return true;
    try {
      FactoryProxy factory(*m_connection);
      const std::string path = factory.CreateObject("Twinsvc.JobController");
      m_controller = std::make_unique<ControllerProxy>(*m_connection, path);
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  std::unique_ptr<sdbus::IConnection> m_connection;
  // Declared after the connection so that it is destroyed first, while its connection still
  // exists.
  std::unique_ptr<ControllerProxy> m_controller;
};

}  // namespace

std::unique_ptr<IShadowJobs> ConnectShadowJobs() {
  try {
    return std::make_unique<BusJobs>(sdbus::createSystemBusConnection());
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

}  // namespace twinext
