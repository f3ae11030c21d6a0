// This computer's name and addresses, in the forms the Windows callers
// expect: the computer name from the kernel's host name, and the first IPv4
// address that resolving a name gives, as dotted text. Stateless and
// thread-safe; every call asks the system again (the name can change).
#pragma once

#include "platform/core/String.h"

namespace platform {

// This computer's name; false (out emptied) when the system has none.
bool GetComputerNameString(CString& out);
// The same as a value, empty when there is none.
CString GetLocalComputerName();
// The first IPv4 address that resolving `host` gives, dotted; empty when
// the name does not resolve to one.
CString ResolveFirstIpv4(const CString& host);
// This computer's first IPv4 address (ResolveFirstIpv4 of its name).
CString GetLocalIpAddresses();

}  // namespace platform
