// The value forms the service's contract carries: VARIANT_BOOL (only -1 is
// true), DATE (days since 30 December 1899, the time of day as the
// fraction, negative days counting back with a forward fraction), and
// results as HRESULTs. Pure functions; any thread.
#pragma once

#include "platform/core/Win32Types.h"

namespace twinsvc {

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
using DATE = double;

inline bool IsTrue(VARIANT_BOOL v) { return v == VARIANT_TRUE; }
inline VARIANT_BOOL ToVariantBool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// Year 100 to 9999 with a real month, day and time of day; false otherwise.
bool SystemTimeToVariantTime(const SYSTEMTIME& st, DATE& out);
// false for a DATE outside 1 January 100 to 31 December 9999.
bool VariantTimeToSystemTime(DATE date, SYSTEMTIME& out);

// The thread's last error as an HRESULT: a Win32 code gets facility Win32,
// values that already are HRESULTs (negative as signed) pass unchanged,
// and no error at all is E_FAIL (the caller failed).
HRESULT HResultOfLastError();

inline constexpr HRESULT kErrorNoMoreItems = static_cast<HRESULT>(0x80070103);   // HRESULT_FROM_WIN32(259)
inline constexpr HRESULT kDeviceNotAvailable = static_cast<HRESULT>(0x800710DF); // HRESULT_FROM_WIN32(4319)
inline constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154); // REGDB_E_CLASSNOTREG
inline constexpr HRESULT kNoConnection = static_cast<HRESULT>(0x80040200);       // CONNECT_E_NOCONNECTION
inline constexpr HRESULT kAdviseLimit = static_cast<HRESULT>(0x80040201);        // CONNECT_E_ADVISELIMIT
inline constexpr HRESULT kObjectDisconnected = static_cast<HRESULT>(0x80010108); // RPC_E_DISCONNECTED
inline constexpr HRESULT kUnknownName = static_cast<HRESULT>(0x80020006);        // DISP_E_UNKNOWNNAME
inline constexpr HRESULT kMemberNotFound = static_cast<HRESULT>(0x80020003);     // DISP_E_MEMBERNOTFOUND
inline constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80020005);       // DISP_E_TYPEMISMATCH
inline constexpr HRESULT kBadParamCount = static_cast<HRESULT>(0x8002000E);      // DISP_E_BADPARAMCOUNT
inline constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFF);         // E_UNEXPECTED

}  // namespace twinsvc
