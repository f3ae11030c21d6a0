// What the destination page's properties panel tells of this computer: its
// name, its network domain, the owner of its home folder, the system's
// description and the processor with the memory size. Read from the
// kernel, /proc and /etc/os-release each time; any thread.
#pragma once

#include "platform/core/String.h"

#include <cstdint>
#include <string>

namespace vaultdesk::backup {

struct ComputerFacts {
  CString name;
  CString workgroup;   // the NIS domain; empty when the machine has none
  CString owner;       // the user who owns the home folder, the computer's first place
  CString system;      // the distribution's name
  CString processor;   // the first processor's model name
  CString memory;      // "<n> MB"
};

ComputerFacts ReadComputerFacts();

// The same read from the files named (for tests): "model name" of a
// /proc/cpuinfo text, "MemTotal" of a /proc/meminfo text, PRETTY_NAME of
// an os-release text.
CString ProcessorOfCpuInfo(const std::string& cpuinfo);
CString MemoryOfMemInfo(const std::string& meminfo);
CString PrettyNameOfOsRelease(const std::string& osRelease);
// The user name of the owner of `folder` (the number when no user has it);
// empty when the folder cannot be read.
CString OwnerOfFolder(const std::string& folder);

}  // namespace vaultdesk::backup
