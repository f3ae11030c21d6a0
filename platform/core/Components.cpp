/*
 * Keeps a process-wide list of factory functions keyed by class id: registering replaces or
 * removes an entry, and creating an object looks the entry up and lets it build the object, with
 * one mutex guarding the list.
 */
#include "platform/core/Components.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct FactoryEntry {
  GUID clsid;
  ComponentFactory factory;
};

std::mutex g_componentFactoryLock;
std::vector<FactoryEntry>& ComponentFactories() {
  static std::vector<FactoryEntry> table;
  return table;
}

bool SameClass(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

HRESULT CreateComponentInstance(const GUID& clsid, const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComponentFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_componentFactoryLock);
    for (const FactoryEntry& e : ComponentFactories())
      if (SameClass(e.clsid, clsid)) factory = e.factory;
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  // The factory runs on a copy after the lock is released, so it can itself create or register
  // components without deadlocking on the mutex.
  return factory(iid, object);
}

void RegisterComponentFactory(const GUID& clsid, ComponentFactory factory) {
  std::lock_guard<std::mutex> lock(g_componentFactoryLock);
  auto& table = ComponentFactories();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (SameClass(it->clsid, clsid)) {
      table.erase(it);
      break;
    }
  }
  if (factory) table.push_back({clsid, std::move(factory)});
}
