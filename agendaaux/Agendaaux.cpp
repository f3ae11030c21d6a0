// libAgendaaux.so exports nothing: its load and unload are all it does. At
// unload every hook handle that is not 0 is removed and set to 0. Linux has
// no window hooks, so removing one is only forgetting its handle; nothing in
// the system installs them.
#include "agendaaux/IdleHookSection.h"
#include "platform/core/Errors.h"
#include "platform/ipc/SharedMapping.h"

#include <atomic>
#include <cstring>
#include <optional>

namespace {

// Plain pointers: objects with destructors of their own could be torn down
// before the detach below runs at the end of the process.
platform::SharedMapping* g_mapping = nullptr;
platform::MappedView* g_view = nullptr;
IdleHookSection g_private = kIdleHookSectionInitial;

IdleHookSection* Section() { return g_view ? g_view->As<IdleHookSection>() : &g_private; }

void RemoveHook(std::uint32_t& handle) {
  std::atomic_ref<std::uint32_t> word(handle);
  if (word.load() != 0) word.store(0);
}

__attribute__((constructor)) void AttachProcess() {
  auto mapping = platform::SharedMapping::Create(
      kIdleHookSectionName, sizeof(IdleHookSection),
      platform::CreateOptions(platform::CreateDisposition::kOpenOrCreate, 0600));
  if (!mapping) return;
  const bool existed = platform::GetLastError() == ERROR_ALREADY_EXISTS;
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  if (!view) return;
  g_mapping = new platform::SharedMapping(std::move(*mapping));
  g_view = new platform::MappedView(std::move(*view));
  // A new block is zero; the initial values go in once, by its maker.
  if (!existed) std::memcpy(g_view->Data(), &kIdleHookSectionInitial, sizeof kIdleHookSectionInitial);
}

__attribute__((destructor)) void DetachProcess() {
  IdleHookSection* section = Section();
  RemoveHook(section->firstHook);
  RemoveHook(section->secondHook);
  delete g_view;
  g_view = nullptr;
  delete g_mapping;
  g_mapping = nullptr;
}

}  // namespace
