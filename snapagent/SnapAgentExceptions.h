// The exceptions inside the SnapAgent library; every export catches them
// before it returns. Thrown by value.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

// A COM-style call answered other than S_OK.
struct CComException {
  HRESULT hr;
  CString module;
  int line;
};

struct CSnapAgentException {
  CString message;
};

// Option parsing is not the library's own; callers' handlers may raise it.
struct CParseOptionsException {
  CString message;
};

// The path inside the snapshot is longer than the caller's buffer.
struct CSnapshotPathTooLong {};
