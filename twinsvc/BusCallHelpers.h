// What every object of the service's bus layer shares when it serves a
// call: failures as the contract's error, text on the bus as UTF-8, name
// tables for late binding and the conversions of late-bound arguments.
// Used inside the bus objects only; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace twinsvc::bus {

using Lock = std::lock_guard<std::recursive_mutex>;

// Throws "Keepline.Twinsvc.Error" with the result as "0x%08X".
[[noreturn]] void Fail(HRESULT hr);
// Fails for a failing result.
void Check(HRESULT hr);

CString FromBus(const std::string& s);
std::string ToBus(const CString& s);
// The text a log line shows for a result.
CString ResultText(HRESULT hr);
bool IsUnc(const CString& p);
// Removes a job's file, or a folder standing in its place; failures are
// not acted on.
void DeleteJobPath(const CString& path);

// A case-insensitive name table of one interface.
struct NameEntry {
  const char* name;
  int32_t dispid;
};
bool SameName(const std::string& a, const char* b);
// Member names (with "get_"/"put_" accessors when `accessors`) and then
// parameter names; DISP_E_UNKNOWNNAME for any other.
std::vector<int32_t> LookUpNames(const std::vector<std::string>& names, std::initializer_list<NameEntry> members,
                                 std::initializer_list<NameEntry> params, bool accessors);

inline constexpr uint16_t kDispatchMethod = 1, kDispatchGet = 2, kDispatchPut = 4;

// Late-bound arguments converted to a member's type (DISP_E_TYPEMISMATCH
// when they cannot be, DISP_E_BADPARAMCOUNT for a wrong count).
std::optional<int64_t> NumberOf(const sdbus::Variant& v);
std::string StringArg(const std::vector<sdbus::Variant>& args, size_t i);
int64_t NumberArg(const std::vector<sdbus::Variant>& args, size_t i);
// A VARIANT_BOOL converted the way a variant is: any non-zero value is true.
int16_t BoolArg(const std::vector<sdbus::Variant>& args, size_t i);
void ArgCount(const std::vector<sdbus::Variant>& args, size_t n);

}  // namespace twinsvc::bus
