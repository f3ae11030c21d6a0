// What this machine's operating system calls itself, for a person to read:
// the distribution's name from os-release and the kernel's name and
// release, "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
// Read afresh at each call; any thread.
#pragma once

#include "platform/core/String.h"

#include <string>

namespace platform {

// PRETTY_NAME of an os-release text, its quotes taken off; NAME with
// VERSION when it has none; empty when neither is there.
CString PrettyNameOfOsRelease(const std::string& osRelease);
// The description of a system of that os-release text and kernel
// ("Linux", "6.1.0"): the distribution's name, then the kernel's, either
// alone when the other is missing.
CString DescribeSystem(const std::string& osRelease, const std::string& kernel, const std::string& release);
// This machine's: /etc/os-release (else /usr/lib/os-release) and uname.
CString SystemDescription();

}  // namespace platform
