/*
 * Writes debug trace lines for VSS client code and turns failed COM and Win32 results into
 * readable reports and exceptions. A CallTracer brackets a scope with ENTER and EXIT lines, and
 * its other methods log under the same function name. Their text is formatted with a bound, given
 * a function, file and line prefix by WriteDebugLine, then handed to Emit, which appends to a
 * configured file or falls back to syslog. CheckCom and CheckWin32 also print the failure to
 * stdout before throwing CVssFailure with the code.
 */
#include "imgcore/vssclient/Trace.h"

#include "platform/core/Errors.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// On from the start of the process; nothing turns it off.
constexpr bool kTraceSwitch = true;

struct Name {
  HRESULT code;
  const char16_t* text;
};
// Searched before the platform's own message lookup, so an entry here overrides whatever text the
// platform has for that code.
constexpr Name kNames[] = {
    {0, u"S_OK"},
    {1, u"S_FALSE"},
    {0x00042309, u"VSS_S_ASYNC_PENDING"},
    {0x0004230A, u"VSS_S_ASYNC_FINISHED"},
    {0x0004230B, u"VSS_S_ASYNC_CANCELLED"},
    {static_cast<HRESULT>(0x8000FFFF), u"E_UNEXPECTED"},
    {static_cast<HRESULT>(0x8007000E), u"E_OUTOFMEMORY"},
    {static_cast<HRESULT>(0x80042301), u"VSS_E_BAD_STATE"},
    {static_cast<HRESULT>(0x80042303), u"VSS_E_PROVIDER_ALREADY_REGISTERED"},
    {static_cast<HRESULT>(0x80042304), u"VSS_E_PROVIDER_NOT_REGISTERED"},
    {static_cast<HRESULT>(0x80042306), u"VSS_E_PROVIDER_VETO"},
    {static_cast<HRESULT>(0x80042307), u"VSS_E_PROVIDER_IN_USE"},
    {static_cast<HRESULT>(0x80042308), u"VSS_E_OBJECT_NOT_FOUND"},
    {static_cast<HRESULT>(0x8004230C), u"VSS_E_VOLUME_NOT_SUPPORTED"},
    {static_cast<HRESULT>(0x8004230D), u"VSS_E_OBJECT_ALREADY_EXISTS"},
    {static_cast<HRESULT>(0x8004230E), u"VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER"},
    {static_cast<HRESULT>(0x8004230F), u"VSS_E_UNEXPECTED_PROVIDER_ERROR"},
    {static_cast<HRESULT>(0x80042310), u"VSS_E_CORRUPT_XML_DOCUMENT"},
    {static_cast<HRESULT>(0x80042311), u"VSS_E_INVALID_XML_DOCUMENT"},
    {static_cast<HRESULT>(0x80042312), u"VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED"},
    {static_cast<HRESULT>(0x80042313), u"VSS_E_FLUSH_WRITES_TIMEOUT"},
    {static_cast<HRESULT>(0x80042314), u"VSS_E_HOLD_WRITES_TIMEOUT"},
    {static_cast<HRESULT>(0x80042315), u"VSS_E_UNEXPECTED_WRITER_ERROR"},
    {static_cast<HRESULT>(0x80042316), u"VSS_E_SNAPSHOT_SET_IN_PROGRESS"},
    {static_cast<HRESULT>(0x80042317), u"VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED"},
    {static_cast<HRESULT>(0x80042318), u"VSS_E_WRITER_INFRASTRUCTURE"},
    {static_cast<HRESULT>(0x80042319), u"VSS_E_WRITER_NOT_RESPONDING"},
    {static_cast<HRESULT>(0x8004231A), u"VSS_E_WRITER_ALREADY_SUBSCRIBED"},
    {static_cast<HRESULT>(0x8004231B), u"VSS_E_UNSUPPORTED_CONTEXT"},
    {static_cast<HRESULT>(0x8004231D), u"VSS_E_VOLUME_IN_USE"},
    {static_cast<HRESULT>(0x8004231E), u"VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED"},
    {static_cast<HRESULT>(0x8004231F), u"VSS_E_INSUFFICIENT_STORAGE"},
};
// Adding or removing a table entry breaks the build until this count is changed to match.
static_assert(std::size(kNames) == 32);

std::mutex g_fileLock;

// The size passed includes the terminator, so a path can have at most 1023 UTF-16 units.
std::string TraceFile() {
  char16_t buffer[1024] = {};
  platform::GetPrivateProfileStringW(u"VssClient", u"TraceFile", u"", buffer, 1024,
                                     platform::UnderMachineRoot("etc/keepline/imgcore.ini"));
  return platform::ToUtf8(buffer);
}

// The path is looked up again for each line. An empty path or a failed open sends the line to
// syslog instead, so a bad setting doesn't lose it.
void Emit(const CString& line) {
  const std::string text = platform::ToUtf8(line.str());
  const std::string file = TraceFile();
  if (!file.empty()) {
    // Held from open to close, so threads of this process append whole lines one at a time. Other
    // processes writing the same file are not covered.
    std::lock_guard<std::mutex> lock(g_fileLock);
    if (FILE* f = std::fopen(file.c_str(), "a")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
      return;
    }
  }
  // The text goes through "%s" because traced messages may contain percent signs that syslog would
  // otherwise interpret.
  syslog(LOG_DEBUG, "%s", text.c_str());
}

// Consumes args; the caller keeps the va_start and va_end pair and must not read args again
// afterwards.
CString FormatBounded(const char16_t* format, va_list args) {
  CString message;
  message.FormatV(format, args);
  if (message.GetLength() > 4095) message = message.Left(4095);
  return message;
}

}  // namespace

CString HResult2Text(HRESULT code) {
  for (const Name& n : kNames) {
    if (n.code == code) return CString(n.text);
  }
  std::u16string text = platform::HResultText(code);
  if (text.empty()) return CString(u"<Unknown error code>");
  return CString(text);
}

void WriteDebugLine(const char* file, int line, const CString& function, const CString& message) {
  if (!kTraceSwitch) return;
  std::string name = file ? file : "";
  // Accepts both separators, so "src\a/Trace.cpp" is logged as "Trace.cpp".
  const auto cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  CString composed;
  composed.Format(u"[[%40s @ %10S:%4d]] %s\n", function.GetString(), name.c_str(), line, message.GetString());
  // Keeps the closing newline when cutting: a 1500-unit line becomes 1022 units plus the newline,
  // 1023 in all.
  if (composed.GetLength() > 1023) composed = composed.Left(1022) + u"\n";
  Emit(composed);
}

CallTracer::CallTracer(const char* file, int line, const char16_t* function)
    : m_file(file), m_line(line), m_function(function) {
  CString message;
  message.Format(u"ENTER %s", m_function.GetString());
  WriteDebugLine(m_file, m_line, m_function, message);
}

// Also runs during stack unwinding, so a scope left through CVssFailure still gets its EXIT line.
CallTracer::~CallTracer() {
  CString message;
  message.Format(u"EXIT %s", m_function.GetString());
  WriteDebugLine(m_file, m_line, m_function, message);
}

void CallTracer::Trace(const char* file, int line, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  CString message = FormatBounded(format, args);
  va_end(args);
  WriteDebugLine(file, line, m_function, message);
}

// Stdout receives the message up to 4095 units, while the trace copy is cut further by
// WriteDebugLine's shorter limit.
void CallTracer::Output(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  CString message = FormatBounded(format, args);
  va_end(args);
  std::printf("%s\n", platform::ToUtf8(message.str()).c_str());
  CString line;
  line.Format(u"OUTPUT: %s", message.GetString());
  WriteDebugLine(m_file, m_line, m_function, line);
}

void CallTracer::CheckCom(int line, const char16_t* callText, HRESULT result) {
  Trace(m_file, line, u"Executing COM call '%s'", callText);
  // Positive codes count as success too: VSS_S_ASYNC_PENDING (0x00042309) returns here without a
  // throw.
  if (result >= 0) return;
  Output(u"\nERROR: COM call %s failed.", callText);
  // Going through DWORD first prevents sign extension where long is 64 bits; 0x80042308 would
  // otherwise become 0xffffffff80042308.
  Output(u"- Returned HRESULT = 0x%08lx", static_cast<unsigned long>(static_cast<DWORD>(result)));
  Output(u"- Error text: %s", HResult2Text(result).GetString());
  Output(u"- Please re-run PELICOPY.EXE with the /tracing option to get more details");
  throw CVssFailure{result};
}

void CallTracer::CheckWin32(int line, const char16_t* callText, bool succeeded) {
  if (succeeded) return;
  Trace(m_file, line, u"Executing Win32 call '%s'", callText);
  const DWORD error = platform::GetLastError();
  // Values that are zero or negative as a LONG, such as 0x80042308, are kept as they are. Positive
  // ones are wrapped as HRESULTs: 14 becomes 0x8007000E, which the name table reports as
  // E_OUTOFMEMORY.
  const HRESULT code = static_cast<LONG>(error) <= 0 ? static_cast<HRESULT>(error)
                                                      : static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
  if (error == 0) return;
  Output(u"\nERROR: Win32 call %s failed.", callText);
  Output(u"- GetLastError() == %ld", static_cast<long>(error));
  Output(u"- Error text: %s", HResult2Text(code).GetString());
  Output(u"- Please re-run PELICOPY.EXE with the /tracing option to get more details");
  throw CVssFailure{code};
}
