// The file-system commands of a connection (Win32_File_List_Model_T): the
// listings of the drives, of a folder and of the network (the UNC table as
// one workgroup, its servers and their shares; nothing is mounted), and
// logon and logoff. Each listing sends the 150 line and then one data line
// per entry (a folder's with the owner of each entry) through `send`; the caller runs it with the logged-on user's
// rights. Stateless functions; any thread.
#pragma once

#include <functional>
#include <string>

namespace peerlist {

using LineSink = std::function<int(const std::string&)>;

// The network provider's name, which starts a network path.
inline constexpr char kNetworkProvider[] = "Microsoft Windows Network";
// The one workgroup of the UNC table.
inline constexpr char kWorkgroup[] = "WORKGROUP";

// Each answers 0, or -1 when a send failed (after the log line, with `peer`).
int ListDrives(const LineSink& send, const char* peer);
// A folder that cannot be listed gets the 550 line instead of the 150 line.
int ListFolder(const LineSink& send, const char* peer, const std::string& path);
int ListNetwork(const LineSink& send, const char* peer, const std::string& path);

// The drive, folder and network lines as the protocol spells them.
std::string DriveLine(char letter, unsigned type, unsigned serial, unsigned flags, const std::string& fileSystem,
                      unsigned long long total, unsigned long long free, const std::string& label);

}  // namespace peerlist
