// The client side of agent_list_vs_rsync.sh: loads libAgentshim.so from its
// own folder, connects to an agent on 127.0.0.1, logs on (the password on
// standard input) and lists one folder through list_folder, counting the
// entries and their bytes. Prints "<entries> <bytes>"; exit 0 when the
// listing succeeded.
//
//   agent_list_bench PORT USER WINDOWS-PATH < password
#include "agentshim/Kpl.h"

#include "platform/core/String.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

struct Count : KPL::Sink<KPL::File_Entry> {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  void put(const KPL::File_Entry* e) override {
    ++entries;
    bytes += e->size;
  }
};

std::string OwnFolder() {
  char path[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: agent_list_bench PORT USER WINDOWS-PATH < password\n");
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  const std::string library = OwnFolder() + "/libAgentshim.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "agent_list_bench: %s\n", ::dlerror());
    return 1;
  }
  auto make = reinterpret_cast<MakeObjectFactoryFn>(::dlsym(handle, "make_Object_Factory"));
  KPL::Object_Factory* factory = make ? make() : nullptr;
  auto* connection = factory ? static_cast<KPL::Connection*>(factory->create(2)) : nullptr;
  if (!connection || connection->connect(0x7F000001u, static_cast<unsigned short>(std::stoi(argv[1]))) != 0) {
    std::fprintf(stderr, "agent_list_bench: cannot connect (%d)\n", KPL::LastError());
    return 1;
  }
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  if (!files || files->logon(platform::FromUtf8(argv[2]).c_str(), platform::FromUtf8(password).c_str()) != 0) {
    std::fprintf(stderr, "agent_list_bench: logon failed (%d)\n", KPL::LastError());
    return 1;
  }
  Count count;
  if (files->list_folder(platform::FromUtf8(argv[3]).c_str(), &count) != 0) {
    std::fprintf(stderr, "agent_list_bench: listing failed (%d)\n", KPL::LastError());
    return 1;
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(count.entries),
              static_cast<unsigned long long>(count.bytes));
  connection->release();
  factory->release();
  return 0;
}
