/*
 * Keeps the texts of the utilities tools in one constant table and makes them available by id. A
 * static object registers the table under the module name, and ToolString looks ids up under that
 * same name, so both must go on using kToolStringModule.
 */
#include "vaultdesk/tools/ToolStrings.h"

#include "platform/resources/StringResources.h"

namespace vaultdesk::tools {
namespace {

// The rows are in no numeric order. A changed text must keep its placeholders in kind and order,
// because the arguments are matched by position: 952 with 4.5 and "C:" gives "Total: 4.50 GB
// (C:)".
constexpr platform::StringResource kToolTexts[] = {
    {820, u"Utilities"},
    {77, u"System and drives"},
    {84, u"Optical media and folders"},
    {91, u"Network"},
    {78, u"System Information"},
    {80, u"Drive Information"},
    {32794, u"Create Boot Disc"},
    {1439, u"Print Disc Covers"},
    {1438, u"Test Optical Drive"},
    {88, u"Drive Capabilities"},
    {89, u"Medium Information"},
    {90, u"Erase or Format a Medium"},
    {114, u"Compare Folders"},
    {92, u"Network Adapters"},
    {94, u"Network Connections"},
    // Drive information: values are doubles; 952 to 954 also take the root.
    {952, u"Total: %.2f GB (%s)"},
    {953, u"Total: %.2f MB (%s)"},
    {954, u"Total: %.2f KB (%s)"},
    {956, u"Used: %.2f GB"},
    {957, u"Used: %.2f MB"},
    {958, u"Used: %.2f KB"},
    {959, u"Free: %.2f GB"},
    {960, u"Free: %.2f MB"},
    {961, u"Free: %.2f KB"},
    // Network.
    {51, u"Type the FTP server's host name or address."},
    {60, u"IP Address"},
    {61, u"Subnet Mask"},
    {62, u"Gateway"},
    {63, u"Hardware Address"},
    {64, u"DHCP Server"},
    {66, u"Primary WINS Server"},
    {67, u"Secondary WINS Server"},
    {68, u"Protocol"},
    {69, u"Local Address"},
    {70, u"Remote Address"},
    {71, u"State"},
    // Folder compare.
    {272, u"The result viewer cannot be started (error %d)."},
    {323, u"Choose both folders to compare."},
    {324, u"The folder \"%s\" does not exist. Choose an existing folder."},
    {325, u"The comparison result file cannot be written. Check the free space and the rights of your home folder."},
};

// Must come after the table it refers to. Both have static storage, so the table stays valid as
// long as the registration does.
const platform::StringTableRegistration kToolTextRegistration(kToolStringModule, kToolTexts);

}  // namespace

CString ToolString(UINT id) {
  (void)&kToolTextRegistration;
  return platform::LoadResourceString(kToolStringModule, id);
}

}  // namespace vaultdesk::tools
