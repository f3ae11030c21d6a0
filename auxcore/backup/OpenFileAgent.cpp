/*
 * Registers the running program with an open-file component and hands it the paths to protect.
 * Start leaves a user identity the thread may have, starts the component's driver, adds the
 * program and only then stores the pointer. Until that has succeeded, AddPath and Stop do nothing
 * and return 0. Stop, which the destructor also runs, removes the program and releases the
 * component.
 */
#include "auxcore/backup/OpenFileAgent.h"

#include "auxcore/backup/ServiceIdentity.h"
#include "platform/files/FileSystem.h"

#include <syslog.h>

namespace {

// The debugger output of the engine's traces.
void Trace(const char16_t* format, HRESULT hr = 0) {
  CString text;
  text.Format(format, static_cast<int>(hr));
  syslog(LOG_DEBUG, "%s", platform::ToUtf8(text.str()).c_str());
}

}  // namespace

COpenFileAgent::COpenFileAgent() : m_component(nullptr), m_switched(0), m_identity(std::make_unique<CServiceIdentitySwitch>()) {}

COpenFileAgent::~COpenFileAgent() {
  Stop();
}

void COpenFileAgent::SwitchIdentity(bool toService) {
  if (toService) {
    // m_switched is set only when Leave succeeded, so a thread that never left its identity gets
    // no Return.
    if (ThreadHasUserIdentity() && m_identity->Leave()) m_switched = 1;
  } else if (m_switched == 1) {
    m_identity->Return();
    m_switched = 0;
  }
}

int COpenFileAgent::Start() {
  m_switched = 0;
  // COM needs no initialising here: the factory table is in-process.
  SwitchIdentity(true);
  void* object = nullptr;
  if (FAILED(CreateComponentInstance(CLSID_OpenFileComponent, IID_IOpenFileComponent, &object)) || !object) {
    SwitchIdentity(false);
    return -1;
  }
  auto* component = static_cast<IOpenFileComponent*>(object);
  // Failure exits past this point need both steps: Stop cannot release a component not yet stored
  // in m_component.
  auto fail = [&]() {
    component->Release();
    SwitchIdentity(false);
    return -1;
  };
  HRESULT hr = component->StartDriver();
  if (FAILED(hr)) {
    Trace(u"OpenFile: Start driver failed!(%d)\r\n", hr);
    return fail();
  }
  LONG started = 0;
  if (FAILED(component->IsDriverStarted(&started)) || started == 0) {
    Trace(u"OpenFile: Driver is not started!\r\n");
    return fail();
  }
  char16_t program[MAX_PATH] = {};
  const DWORD length = platform::GetModuleFileNameW(nullptr, program, MAX_PATH);
  // A length of MAX_PATH means a truncated path, which would name the wrong program.
  if (length == 0 || length >= MAX_PATH) return fail();
  m_programPath = program;
  hr = component->AddProgram(m_programPath);
  if (FAILED(hr)) {
    Trace(u"OpenFile: Add program failed!(%d)\r\n", hr);
    return fail();
  }
  m_component = component;
  SwitchIdentity(false);
  return 0;
}

int COpenFileAgent::AddPath(const CString& path, bool flag) {
  if (!m_component) return 0;
  // True is passed as -1, as in COM's VARIANT_BOOL.
  return FAILED(m_component->AddProtectedPath(path, flag ? static_cast<SHORT>(-1) : static_cast<SHORT>(0))) ? -1 : 0;
}

int COpenFileAgent::Stop() {
  if (!m_component) return 0;
  m_component->RemoveProgram(m_programPath);
  m_component->Release();
  m_component = nullptr;
  return 0;
}
