// The shadow copy client's own trace: entry and exit lines per operation,
// trace lines per step, output lines (standard output and trace), the two
// guards around the client's calls, and the names of failure codes. The
// debug channel is the file that the setting [VssClient] TraceFile of
// "<root>/etc/keepline/imgcore.ini" names, else syslog at debug level.
// Failures are raised as CVssFailure. No shared state but the switch; any
// thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>

// A failed call, as the client raises it: the signed 32-bit code.
struct CVssFailure {
  HRESULT code;
};

// "S_OK", "VSS_E_BAD_STATE", ... for the codes of the list; else the
// system's text of the code; else "<Unknown error code>".
CString HResult2Text(HRESULT code);

// One debug line: "[[%40s @ %10s:%4d]] %s\n" (the file name after its last
// separator), cut to 1,024 characters, the message to 4,095.
void WriteDebugLine(const char* file, int line, const CString& function, const CString& message);

class CallTracer {
 public:
  CallTracer(const char* file, int line, const char16_t* function);
  ~CallTracer();
  CallTracer(const CallTracer&) = delete;
  CallTracer& operator=(const CallTracer&) = delete;
  void Trace(const char* file, int line, const char16_t* format, ...);
  void Output(const char16_t* format, ...);

  // The service-call guard: a trace line, then on a negative result the
  // error lines, raised. `traceAfter` for the calls whose trace follows them.
  void CheckCom(int line, const char16_t* callText, HRESULT result);
  // The system-call guard: on a zero result the trace line and, when the
  // thread's last error is not 0, the error lines, raised.
  void CheckWin32(int line, const char16_t* callText, bool succeeded);

 private:
  const char* m_file;
  int m_line;
  CString m_function;
};

#define VSS_TRACER(name) CallTracer tracer(__FILE__, __LINE__, name)
#define VSS_COM(call) tracer.CheckCom(__LINE__, u## #call, (call))
