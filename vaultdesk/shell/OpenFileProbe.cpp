#include "vaultdesk/shell/OpenFileProbe.h"

#include "platform/core/Components.h"

namespace vaultdesk {

int IsOpenFileComponentAvailable() {
  // The factory table is in-process: there is no COM to start first.
  void* object = nullptr;
  if (FAILED(CreateComponentInstance(CLSID_OpenFileComponent, IID_IOpenFileComponent, &object)) || !object) return -1;
  auto* component = static_cast<IOpenFileComponent*>(object);
  // The ninth method of the component's table answers whether it works.
  const HRESULT hr = component->StartDriver();
  component->Release();
  return SUCCEEDED(hr) ? 0 : -1;
}

}  // namespace vaultdesk
