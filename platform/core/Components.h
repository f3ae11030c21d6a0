// The in-process factory table of outside components, which stands for
// creating a component by class id: a program registers the factory of a
// component it carries; a caller asks for a class and an interface and
// gets an object with one reference, or REGDB_E_CLASSNOTREG when no
// factory is registered for the class (the component is not installed).
// Thread-safe; one table per process.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"

#include <functional>

using ComponentFactory = std::function<HRESULT(const GUID& iid, void** object)>;
HRESULT CreateComponentInstance(const GUID& clsid, const GUID& iid, void** object);
// Registers (or, with an empty factory, removes) the factory of a class.
void RegisterComponentFactory(const GUID& clsid, ComponentFactory factory);

// The open-file snapshot component, which lets registered programs read
// files that other programs hold open.
// {7D119B5D-5CAC-4A95-972E-BE7594BBA597}
inline constexpr GUID CLSID_OpenFileComponent = {0x7D119B5D, 0x5CAC, 0x4A95,
                                                 {0x97, 0x2E, 0xBE, 0x75, 0x94, 0xBB, 0xA5, 0x97}};
// {14E5E7B2-6586-47EC-BE4E-F8C968B44E6E}
inline constexpr GUID IID_IOpenFileComponent = {0x14E5E7B2, 0x6586, 0x47EC,
                                                {0xBE, 0x4E, 0xF8, 0xC9, 0x68, 0xB4, 0x4E, 0x6E}};

// Its interface as callers use it. Methods are called by their place in
// the function table, so the unused places are kept.
class IOpenFileComponent {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;  // 0
  virtual ULONG AddRef() = 0;                                          // 1
  virtual ULONG Release() = 0;                                         // 2
  virtual HRESULT Unused3() { return E_NOTIMPL; }
  virtual HRESULT Unused4() { return E_NOTIMPL; }
  virtual HRESULT Unused5() { return E_NOTIMPL; }
  virtual HRESULT Unused6() { return E_NOTIMPL; }
  virtual HRESULT IsDriverStarted(LONG* started) = 0;                  // 7
  virtual HRESULT StartDriver() = 0;                                   // 8
  virtual HRESULT Unused9() { return E_NOTIMPL; }
  virtual HRESULT Unused10() { return E_NOTIMPL; }
  virtual HRESULT Unused11() { return E_NOTIMPL; }
  virtual HRESULT Unused12() { return E_NOTIMPL; }
  virtual HRESULT Unused13() { return E_NOTIMPL; }
  virtual HRESULT AddProgram(const char16_t* programPath) = 0;         // 14
  virtual HRESULT RemoveProgram(const char16_t* programPath) = 0;      // 15
  virtual HRESULT Unused16() { return E_NOTIMPL; }
  virtual HRESULT Unused17() { return E_NOTIMPL; }
  virtual HRESULT Unused18() { return E_NOTIMPL; }
  virtual HRESULT AddProtectedPath(const char16_t* path, SHORT protect) = 0;  // 19

 protected:
  ~IOpenFileComponent() = default;
};
