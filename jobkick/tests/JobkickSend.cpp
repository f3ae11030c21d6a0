// A client program for the tests: loads libJobkick.so by absolute path and
// calls one export.
//   JobkickSend <library> [--as <uid>:<gid>] <export> <id> [<state> | <source> <target>]
// Prints the export's result and exits with 0 when it was 0, 10 when -1,
// 2 on a usage or loading error.
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int next = 2;
  if (std::strcmp(argv[next], "--as") == 0 && argc > next + 1) {
    unsigned uid = 0, gid = 0;
    if (std::sscanf(argv[next + 1], "%u:%u", &uid, &gid) != 2) return 2;
    const gid_t groups[] = {gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 2;
    next += 2;
  }
  if (argc < next + 2) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  const std::string name = argv[next];
  const std::int32_t id = std::atoi(argv[next + 1]);
  void* entry = ::dlsym(library, name.c_str());
  if (!entry) return 2;
  std::int32_t result = -1;
  if (name == "changeState") {
    if (argc < next + 3) return 2;
    const std::int32_t state = std::atoi(argv[next + 2]);
    result = reinterpret_cast<std::int32_t (*)(const std::int32_t*, const std::int32_t*)>(entry)(&id, &state);
  } else if (name == "moveJobFileTo" || name == "moveJobFileToW") {
    if (argc < next + 4) return 2;
    const std::u16string source = Wide(argv[next + 2]);
    const std::u16string target = Wide(argv[next + 3]);
    result = reinterpret_cast<std::int32_t (*)(const std::int32_t*, const char16_t*, const char16_t*)>(entry)(
        &id, source.c_str(), target.c_str());
  } else {
    result = reinterpret_cast<std::int32_t (*)(const std::int32_t*)>(entry)(&id);
  }
  std::printf("%d\n", static_cast<int>(result));
  return result == 0 ? 0 : 10;
}
