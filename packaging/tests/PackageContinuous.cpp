// A continuous job through the installed continuous protection service on
// the machine's system bus: an active job watching SOURCE (a folder in
// drive form, "C:\dir") that copies into DESTINATION, then a change to the
// file CHANGED (the Linux path of a file in SOURCE) and a wait until COPY
// (the Linux path where the job's copy belongs) holds the changed bytes.
// Exits 0 when it does within the time allowed; the job is left listed (the
// purge that follows takes it away).
//   keepline_package_continuous SOURCE DESTINATION CHANGED COPY
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr char kName[] = "Keepline.Twinsvc";
constexpr char kController[] = "/Twinsvc/JobController";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One proxy a call: the objects stay this connection's while it lasts.
class Service {
 public:
  explicit Service(sdbus::IConnection& connection) : m_connection(connection) {}
  template <typename R, typename... A>
  R Get(const std::string& path, const std::string& iface, const std::string& method, const A&... args) {
    R result{};
    Proxy(path)->callMethod(method).onInterface("Keepline.Twinsvc." + iface).withArguments(args...).storeResultsTo(result);
    return result;
  }
  template <typename... A>
  void Do(const std::string& path, const std::string& iface, const std::string& method, const A&... args) {
    Proxy(path)->callMethod(method).onInterface("Keepline.Twinsvc." + iface).withArguments(args...);
  }

 private:
  std::unique_ptr<sdbus::IProxy> Proxy(const std::string& path) {
    return sdbus::createProxy(m_connection, kName, path);
  }
  sdbus::IConnection& m_connection;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: keepline_package_continuous SOURCE DESTINATION CHANGED COPY\n");
    return 2;
  }
  const std::string source = argv[1], destination = argv[2], changed = argv[3], copy = argv[4];
  try {
    auto connection = sdbus::createSystemBusConnection();
    Service service(*connection);
    const std::string job =
        service.Get<sdbus::ObjectPath>("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.Job"));
    service.Do(job, "IJob", "put_Name", std::string("PackageContinuous"));
    service.Do(job, "IJob", "put_Destination", destination);
    service.Do(job, "IJob", "put_RetainFullPath", std::int16_t{0});
    service.Do(job, "ISchedule", "put_Category", std::int32_t{1});
    const std::string folder =
        service.Get<sdbus::ObjectPath>("/Twinsvc", "ClassFactory", "CreateObject", std::string("Twinsvc.DirectorySource"));
    service.Do(folder, "IDirectorySource", "put_Path", source);
    service.Do(job, "IDirectoryCollection", "Add", sdbus::ObjectPath(folder));
    service.Do(job, "IJob", "Activate", std::int16_t{-1});
    service.Do(kController, "IJobController", "Add", sdbus::ObjectPath(job));
    const std::int32_t state = service.Get<std::int32_t>(job, "IJob", "get_State");
    if (state != 2) {
      std::fprintf(stderr, "keepline_package_continuous: the job is in state %d, not watching (2)\n", state);
      return 1;
    }
    // A change the watch sees: new bytes, written after the job watches.
    std::ostringstream text;
    text << "changed at " << std::chrono::steady_clock::now().time_since_epoch().count() << "\n";
    {
      std::ofstream out(changed, std::ios::binary | std::ios::app);
      out << text.str();
      if (!out) {
        std::fprintf(stderr, "keepline_package_continuous: cannot write %s\n", changed.c_str());
        return 1;
      }
    }
    const std::string want = ReadAll(changed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadAll(copy) != want) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "keepline_package_continuous: %s does not hold the change after 60 s\n", copy.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "keepline_package_continuous: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  }
  std::printf("the continuous job copied the changed file\n");
  return 0;
}
