// What a person sees and types for a path. Jobs, catalogs, option files and
// reports keep the Windows form ("C:\home\ann\Docs", "\\host\share\x");
// every page shows that form as the Linux path it names through the drive
// and UNC tables, and takes a typed Linux path back to the Windows form.
//
// Shown form:
//   a drive with a folder        that folder, then the rest ("C:\home\ann" -> "/home/ann",
//                                "E:\x" -> "/media/ann/USB/x" when E=/media/ann/USB)
//   a share of [unc]             its mount folder, then the rest
//   any other share              "smb://host/share/rest"
//   the root of a raw-only drive the partition or file it reaches, with its file
//                                system's label: "/dev/sdb1 (SYSTEM)" for a window
//                                onto a disk's partition or a device, "/x/f.img (DATA)"
//                                for an image file, the label alone (or "partition 1
//                                of /x/disk.img") for a partition of a disk image;
//                                without a trailing separator
//   anything else                as stored (an unmapped drive, a path below a raw-only
//                                drive's root, an optical drive without a folder,
//                                another machine's own path, a plain name)
// A trailing separator stays a trailing separator.
//
// Typed form:
//   "C:\..." or "\\host\share..."   kept as typed (already the stored form)
//   "smb://host/share/rest"         "\\host\share\rest"
//   "/..."                          through the drive and UNC tables (longest folder wins)
//   "~", "~/..."                    under the home folder
//   anything else                   relative to the home folder: the desktop program is
//                                   started from a launcher, whose working folder means
//                                   nothing to the person typing, while the home folder is
//                                   where the file manager and the file chooser start
// "." and ".." are settled by name; a Linux path that no drive or share
// covers is refused (nullopt). Empty stays empty.
#pragma once

#include "platform/core/String.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The stored (Windows-form) path as a person reads it.
CString ShownPath(std::u16string_view stored);
// The typed path in its stored form; nullopt when no drive or share holds it.
std::optional<CString> StoredPath(std::u16string_view typed);
// The typed path as an absolute Linux path (home and relative forms
// settled), for a message; the text as typed when it is in Windows form.
CString TypedLinuxPath(std::u16string_view typed);
// The Linux folders a typed path may lie in (every drive's and share's
// folder), sorted, each once.
std::vector<std::string> UsableFolders();
// UsableFolders() joined by ", ", for a message.
CString UsableFolderList();

}  // namespace platform
