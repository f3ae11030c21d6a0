/*
 * Turns late-bound bus calls into typed ones, and results into errors or log text. LookUpNames
 * maps names to dispatch ids, ArgCount then settles how many arguments there are, and StringArg,
 * NumberArg and BoolArg read them by position with NumberOf as the common conversion. A refused
 * name, count or value leaves through Fail, which throws an sdbus::Error, so callers need no
 * status check. No state is kept between calls.
 */
#include "twinsvc/BusCallHelpers.h"

#include "platform/core/Errors.h"
#include "twinsvc/BusObjects.h"
#include "twinsvc/ComValues.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <cstdio>
#include <cstdlib>

namespace twinsvc::bus {

[[noreturn]] void Fail(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  throw sdbus::Error(kErrorName, text);
}

// Success codes other than S_OK, such as S_FALSE, pass as well, because FAILED looks at the sign
// bit alone.
void Check(HRESULT hr) {
  if (FAILED(hr)) Fail(hr);
}

CString FromBus(const std::string& s) { return CString(platform::FromUtf8(s)); }
std::string ToBus(const CString& s) { return platform::ToUtf8(s.str()); }

// The text a log line shows for a result.
CString ResultText(HRESULT hr) {
  std::u16string text;
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) text = platform::Win32ErrorText(HRESULT_CODE(hr));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  CString out(text);
  if (out.IsEmpty()) {
    const DWORD code = static_cast<DWORD>(hr);
    // For 0x80040205 the low word less 0x200 is 5, giving "IDispatch error #5". The value
    // 0x80040200 itself is excluded and prints as an unknown error.
    if (code >= 0x80040200u && code <= 0x8004FFFFu && (code & 0xFFFFu) != 0x0200u)
      out.Format(u"IDispatch error #%d", static_cast<int>(code & 0xFFFFu) - 0x200);
    else
      out.Format(u"Unknown error 0x%0lX", static_cast<unsigned long>(code));
  }
  return out;
}

bool IsUnc(const CString& p) { return p.GetLength() >= 2 && p[0] == u'\\' && p[1] == u'\\'; }

// Removes a job's file, or a folder standing in its place; failures are
// not acted on.
void DeleteJobPath(const CString& path) {
  if (path.IsEmpty()) return;
  if (remove_file(path) != ERROR_SUCCESS) delete_tree(path);
}

bool SameName(const std::string& a, const char* b) {
  return platform::EqualsNoCase(platform::FromUtf8(a), platform::FromUtf8(b));
}

// Answers one id per name in the order asked. Members are searched before parameters, and a single
// unknown name fails the whole call.
std::vector<int32_t> LookUpNames(const std::vector<std::string>& names, std::initializer_list<NameEntry> members,
                                 std::initializer_list<NameEntry> params, bool accessors) {
  std::vector<int32_t> out;
  for (const std::string& n : names) {
    std::optional<int32_t> found;
    for (const NameEntry& m : members) {
      if (SameName(n, m.name)) found = m.dispid;
      if (!found && accessors && n.size() > 4 &&
          (SameName(n.substr(0, 4), "get_") || SameName(n.substr(0, 4), "put_")) && SameName(n.substr(4), m.name))
        found = m.dispid;
      if (found) break;
    }
    if (!found) {
      for (const NameEntry& p : params)
        if (SameName(n, p.name)) {
          found = p.dispid;
          break;
        }
    }
    if (!found) Fail(kUnknownName);
    out.push_back(*found);
  }
  return out;
}

// The conversions of an argument to a member's type.
std::optional<int64_t> NumberOf(const sdbus::Variant& v) {
  const std::string t = v.peekValueType();
  if (t == "i") return v.get<int32_t>();
  if (t == "u") return v.get<uint32_t>();
  if (t == "n") return v.get<int16_t>();
  if (t == "q") return v.get<uint16_t>();
  if (t == "y") return v.get<uint8_t>();
  if (t == "x") return v.get<int64_t>();
  // True becomes -1, the value of VARIANT_TRUE, so a boolean read as a number matches the variant
  // convention.
  if (t == "b") return v.get<bool>() ? -1 : 0;
  if (t == "s") {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole text has to be a number: "12" converts, while "12a" and an empty string do not.
    if (!s.empty() && end && *end == 0) return n;
  }
  return std::nullopt;
}

// A number is accepted and written in decimal. The index is not checked here, so ArgCount has to
// run first.
std::string StringArg(const std::vector<sdbus::Variant>& args, size_t i) {
  const sdbus::Variant& v = args[i];
  if (v.peekValueType() == "s") return v.get<std::string>();
  if (auto n = NumberOf(v)) return std::to_string(*n);
  Fail(kTypeMismatch);
}

int64_t NumberArg(const std::vector<sdbus::Variant>& args, size_t i) {
  if (auto n = NumberOf(args[i])) return *n;
  Fail(kTypeMismatch);
}

// A VARIANT_BOOL converted the way a variant is: any non-zero value is true.
int16_t BoolArg(const std::vector<sdbus::Variant>& args, size_t i) {
  return NumberArg(args, i) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
}

void ArgCount(const std::vector<sdbus::Variant>& args, size_t n) {
  if (args.size() != n) Fail(kBadParamCount);
}

}  // namespace twinsvc::bus
