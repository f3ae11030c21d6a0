// The names drive letters are shown by, as a Linux file manager shows a
// mounted file system: a local drive by its label or, without one, by the
// name of the folder the drive table maps it to ("USB" for /media/ann/USB,
// "/" for the root); a network
// drive by its share and server as a universal name shows them,
// "share (\\server) (N:)". The computer is shown by its host name. Which mounts of the mount table are network
// drives, and where they come from, is read from their type and source.
// Pure but for NetworkShareOfFolder; any thread.
#pragma once

#include "platform/core/String.h"

#include <optional>
#include <string>
#include <string_view>

namespace vaultdesk {

struct NetworkShare {
  CString server;  // "fs1", "backup.example.org", "::1"; empty when the source names none
  CString path;    // the share and folders below it, "share\sub"; may be empty
};

// The network share a mount of /proc/self/mountinfo reads, from its file
// system type ("nfs", "cifs", "fuse.sshfs", ...) and its source
// ("fs1:/export/home", "//fs1/share", "user@fs1:/srv"); nullopt for a local
// file system (ext4, tmpfs). Every FUSE file system is a network drive, as
// the drive type has it; one over a local folder (bindfs) names no server.
std::optional<NetworkShare> NetworkShareOfMount(std::string_view type, std::string_view source);

// The share behind a Linux folder: the mount it lies on, from the process's
// mount table (read again only when it changed).
std::optional<NetworkShare> NetworkShareOfFolder(const std::string& folder);

// Without a share the local drive's name (LocalDriveName, no label); with
// one "share (\\server) (N:)", the share's last folder first and the rest
// of its universal name in the brackets, or "Network Drive (N:)" when the
// source names no server.
CString DriveDisplayName(const CString& letter, const std::optional<NetworkShare>& share);

// A local drive: its label when it has one, else the name of the Linux
// folder the drive table maps the letter to (FolderShownName), else
// "Disk (X:)".
CString LocalDriveName(const CString& letter, const CString& label = CString());
// A mount folder's name as a file manager shows it: its last component,
// "/" for the root.
CString FolderShownName(const std::string& folder);

// The type name of a drive of GetDriveTypeW's code: "Disk", "Removable
// Disk", "CD Drive", "Network Drive", "RAM Disk"; a code of no drive is a
// local disk's.
CString DriveTypeText(UINT driveType);

// This computer as the location trees and lists show it: its host name,
// "Computer" when it has none.
CString ComputerDisplayName();

}  // namespace vaultdesk
