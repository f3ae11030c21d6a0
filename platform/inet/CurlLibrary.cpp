/*
 * Binds libcurl at run time and hands its entry points out as a table of function pointers. The
 * first call of LoadCurl or Curl goes through Library, whose static runs LoadOnce: open the
 * library, look up each name, then run the global initialisation. The outcome, good or bad, is
 * stored and shared by later callers, so a failed load is not tried again. Callers ask LoadCurl
 * first and use Curl after it answered true.
 */
#include "platform/inet/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace platform::inet {
namespace {

// Outcome of the one load. When ok is false, why holds the reason and functions may be partly
// filled.
struct Loaded {
  CurlFunctions functions{};
  bool ok = false;
  std::string why;
};

// Looks up one symbol and stores it as the pointer type of its table field. On failure out is left
// alone and why names the symbol.
template <typename Function>
bool Find(void* library, const char* name, Function& out, std::string& why) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) {
    why = std::string("libcurl.so.4 has no ") + name;
    return false;
  }
  out = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded LoadOnce() {
  Loaded loaded;
  // Kept for the process's lifetime: its connections may outlive any one
  // caller.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror may return null, and building a std::string from null is undefined, hence the
    // fallback text.
    const char* error = ::dlerror();
    loaded.why = std::string("libcurl.so.4 cannot be loaded: ") + (error ? error : "unknown error");
    return loaded;
  }
  CurlFunctions& f = loaded.functions;
  std::string& why = loaded.why;
  // The && chain stops at the first missing name, so why names that one and the fields after it
  // stay null.
  loaded.ok = Find(library, "curl_global_init", f.global_init, why) && Find(library, "curl_easy_init", f.easy_init, why) &&
              Find(library, "curl_easy_setopt", f.easy_setopt, why) &&
              Find(library, "curl_easy_getinfo", f.easy_getinfo, why) &&
              Find(library, "curl_easy_pause", f.easy_pause, why) && Find(library, "curl_easy_reset", f.easy_reset, why) &&
              Find(library, "curl_easy_cleanup", f.easy_cleanup, why) &&
              Find(library, "curl_easy_strerror", f.easy_strerror, why) &&
              Find(library, "curl_easy_escape", f.easy_escape, why) && Find(library, "curl_free", f.free, why) &&
              Find(library, "curl_multi_init", f.multi_init, why) &&
              Find(library, "curl_multi_add_handle", f.multi_add_handle, why) &&
              Find(library, "curl_multi_remove_handle", f.multi_remove_handle, why) &&
              Find(library, "curl_multi_perform", f.multi_perform, why) &&
              Find(library, "curl_multi_poll", f.multi_poll, why) &&
              Find(library, "curl_multi_info_read", f.multi_info_read, why) &&
              Find(library, "curl_multi_cleanup", f.multi_cleanup, why) &&
              Find(library, "curl_slist_append", f.slist_append, why) &&
              Find(library, "curl_slist_free_all", f.slist_free_all, why) && Find(library, "curl_url", f.url, why) &&
              Find(library, "curl_url_set", f.url_set, why) && Find(library, "curl_url_get", f.url_get, why) &&
              Find(library, "curl_url_cleanup", f.url_cleanup, why);
  // Runs only with a full table, since global_init is itself one of the looked-up pointers.
  if (loaded.ok && f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.ok = false;
    why = "libcurl could not be initialised";
  }
  return loaded;
}

const Loaded& Library() {
  // Initialisation of a function-local static is thread-safe: threads arriving together wait for a
  // single LoadOnce.
  static const Loaded loaded = LoadOnce();
  return loaded;
}

}  // namespace

bool LoadCurl(std::string* why) {
  const Loaded& loaded = Library();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok;
}

const CurlFunctions& Curl() { return Library().functions; }

}  // namespace platform::inet
