// Loads libAgendaaux.so by absolute path, unloads it and ends: one process
// attach and one process detach of the library.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  // Exported names would show here; the library has none.
  if (::dlsym(library, "AttachProcess") || ::dlsym(library, "DetachProcess") || ::dlsym(library, "RemoveHook"))
    return 3;
  ::dlclose(library);
  return 0;
}
