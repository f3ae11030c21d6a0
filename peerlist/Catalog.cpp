/*
 * Finds the folder of the loaded library that contains this code, binds the gettext domain to the
 * "locale" folder beside it, and from then on translates log texts; until that binding succeeds,
 * texts are returned unchanged.
 */
#include "peerlist/Catalog.h"

#include <dlfcn.h>
#include <libintl.h>

#include <atomic>
#include <string>

namespace peerlist {

namespace {

constexpr char kDomain[] = "Peerlist";
std::atomic<bool> g_bound{false};

}  // namespace

void BindCatalog() {
  Dl_info self{};
  if (!::dladdr(reinterpret_cast<void*>(&BindCatalog), &self) || !self.dli_fname) return;
  const std::string library = self.dli_fname;
  const std::size_t slash = library.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = library.substr(0, slash) + "/locale";
  if (!::bindtextdomain(kDomain, folder.c_str())) return;
  ::bind_textdomain_codeset(kDomain, "UTF-8");
  // Set last and with release order, so that a thread that reads true also sees the finished
  // binding.
  g_bound.store(true, std::memory_order_release);
}

const char* LogText(const char* text) {
  // dgettext keeps errno, which the "%m" of a log line reads.
  return g_bound.load(std::memory_order_acquire) ? ::dgettext(kDomain, text) : text;
}

}  // namespace peerlist
