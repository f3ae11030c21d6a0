// The engine's client of the open-file snapshot component, an outside
// component that lets registered programs read files that other programs
// hold open. Components are created by class id from the in-process
// factory table (platform/core/Components.h); where the component is not
// installed the table answers REGDB_E_CLASSNOTREG and the agent works
// without it. The job keeps one
// agent for its run; a source open makes one for itself. One thread.
#pragma once

#include "platform/core/Components.h"
#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <memory>

class CServiceIdentitySwitch;

class COpenFileAgent {
 public:
  COpenFileAgent();
  virtual ~COpenFileAgent();
  COpenFileAgent(const COpenFileAgent&) = delete;
  COpenFileAgent& operator=(const COpenFileAgent&) = delete;

  // Starts the component's driver and registers this program; 0 or -1
  // (no component is kept then).
  int Start();
  // Protects `path` (flag true) or not; 0 without a component or on success.
  int AddPath(const CString& path, bool flag);
  // Unregisters the program and lets the component go; 0.
  int Stop();
  // toService true leaves the console user's identity when the thread has
  // it; false takes it again when the agent left it.
  void SwitchIdentity(bool toService);

  bool HasComponent() const { return m_component != nullptr; }

 private:
  IOpenFileComponent* m_component;
  CString m_programPath;
  DWORD m_switched;
  std::unique_ptr<CServiceIdentitySwitch> m_identity;
};
